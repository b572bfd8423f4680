// The write-back store of a transaction and its rollback journal.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "platform/internal.h"
#include "platform/platform.h"

namespace dbf::platform {
namespace {

using internal::Part;

constexpr auto PageSize = static_cast<std::int64_t>(WriteBackPageSize);
constexpr std::uint8_t Magic[8] = {'D', 'B', 'F', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t FormatVersion = 2;
constexpr std::uint32_t FlagMemo = 1;
constexpr std::size_t ChecksumSize = 4;
// Journal entries and page runs are moved in pieces of this size at most.
constexpr std::size_t StagingSize = std::size_t{1} << 20;

// CRC-32 (the reflected 0xEDB88320 polynomial), eight bytes a step: table k
// gives the remainder of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tables[0][n] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t n = 0; n < 256; ++n) {
      std::uint32_t previous = tables[k - 1][n];
      tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}
constexpr CrcTables Crc = MakeCrcTables();

// The CRC-32 of bytes continued from crc (0 to start).
std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
  crc = ~crc;
  while (count >= 8) {
    std::uint32_t low =
        crc ^
        (static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
    crc = Crc[7][low & 0xFF] ^ Crc[6][(low >> 8) & 0xFF] ^ Crc[5][(low >> 16) & 0xFF] ^
          Crc[4][low >> 24] ^ Crc[3][bytes[4]] ^ Crc[2][bytes[5]] ^ Crc[1][bytes[6]] ^
          Crc[0][bytes[7]];
    bytes += 8;
    count -= 8;
  }
  for (std::size_t i = 0; i < count; ++i) crc = Crc[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Eight lower-case hex digits, the most significant first.
std::string Hex8(std::uint32_t value) {
  char text[8];
  for (int i = 0; i < 8; ++i) text[i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
  return std::string(text, 8);
}

void PutLe(std::uint8_t* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(const std::uint8_t* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

constexpr std::uint32_t FormatVersionV1 = 1;
constexpr std::uint32_t EntrySuper = 2;  // the entry that names a super-journal
constexpr std::uint8_t SuperMagic[8] = {'D', 'B', 'F', 'S', 'U', 'P', 'J', '1'};
constexpr std::uint32_t SuperVersion = 1;
// A super-journal names at most this many journals.
constexpr std::uint32_t SuperMostJournals = 4096;

struct JournalHeader {
  bool Complete = false;  // present and its checksum holds
  std::uint32_t Version = 0;
  std::size_t Size = 0;  // of the header in the file
  bool HasMemo = false;
  std::array<std::int64_t, 2> OriginalLength{};
  std::array<FileIdentity, 2> Identity{};  // version 2 on
  std::array<std::uint8_t, JournalHeadBytes> Head{};
  std::uint32_t Checksum = 0;
};

void BuildHeader(const WriteBack& store, std::uint8_t* out) {
  std::memset(out, 0, JournalHeaderSize);
  std::memcpy(out, Magic, sizeof Magic);
  PutLe(out + 8, FormatVersion, 4);
  PutLe(out + 12, WriteBackPageSize, 4);
  bool memo = store.Files[1].Member;
  PutLe(out + 16, memo ? FlagMemo : 0, 4);
  PutLe(out + 24, static_cast<std::uint64_t>(store.Files[0].OriginalLength), 8);
  PutLe(out + 32, static_cast<std::uint64_t>(memo ? store.Files[1].OriginalLength : 0), 8);
  PutLe(out + 40, store.Files[0].Identity.Device, 8);
  PutLe(out + 48, store.Files[0].Identity.Inode, 8);
  PutLe(out + 56, memo ? store.Files[1].Identity.Device : 0, 8);
  PutLe(out + 64, memo ? store.Files[1].Identity.Inode : 0, 8);
  std::memcpy(out + 72, store.Head.data(), JournalHeadBytes);
  PutLe(out + 104, Crc32(0, out, 104), 4);
}

JournalHeader ParseHeader(const std::uint8_t* in, std::size_t got) {
  JournalHeader header;
  if (got < JournalHeaderSizeV1 || std::memcmp(in, Magic, sizeof Magic) != 0) return header;
  header.Version = static_cast<std::uint32_t>(GetLe(in + 8, 4));
  std::size_t checked = 0;
  if (header.Version == FormatVersionV1) {
    checked = 40;
  } else if (header.Version == FormatVersion && got >= JournalHeaderSize) {
    checked = 104;
  } else {
    return header;
  }
  header.Size = checked + 8;
  header.Checksum = static_cast<std::uint32_t>(GetLe(in + checked, 4));
  if (header.Checksum != Crc32(0, in, checked) || GetLe(in + 12, 4) != WriteBackPageSize) {
    return header;
  }
  std::uint64_t flags = GetLe(in + 16, 4);
  header.HasMemo = (flags & FlagMemo) != 0;
  header.OriginalLength[0] = static_cast<std::int64_t>(GetLe(in + 24, 8));
  header.OriginalLength[1] = static_cast<std::int64_t>(GetLe(in + 32, 8));
  if (header.Version == FormatVersion) {
    for (std::size_t i = 0; i < 2; ++i) {
      header.Identity[i].Device = GetLe(in + 40 + 16 * i, 8);
      header.Identity[i].Inode = GetLe(in + 48 + 16 * i, 8);
    }
    std::memcpy(header.Head.data(), in + 72, JournalHeadBytes);
  }
  header.Complete = header.OriginalLength[0] >= 0 && header.OriginalLength[1] >= 0;
  return header;
}

std::uint32_t HeaderChecksum(const WriteBack& store) {
  std::uint8_t header[JournalHeaderSize];
  BuildHeader(store, header);
  return static_cast<std::uint32_t>(GetLe(header + 104, 4));
}

// Reads count bytes of the journal from its position; got is short only at
// its end (a read that stops before it is a device fault, not a torn entry).
std::int16_t ReadJournal(File& journal, std::uint8_t* data, std::size_t count, std::size_t& got) {
  got = 0;
  std::int64_t start = journal.Position;
  while (got < count) {
    std::size_t part = 0;
    std::int16_t code = FileRead(journal, data + got, count - got, part);
    if (code != IoOk) return code;
    if (part == 0) break;
    got += part;
  }
  if (got < count) {
    std::int64_t size = 0;
    std::int16_t code = FileSize(journal, size);
    if (code != IoOk) return code;
    if (start + static_cast<std::int64_t>(got) < size) return IoDeviceFault;
  }
  return IoOk;
}

// What a pass over a journal's entries found.
struct JournalScan {
  bool CoversHead = false;   // an entry holds the table's first bytes
  std::string SuperJournal;  // the super-journal it names, if any
};

// Plays the entries behind a complete header back into the targets (a
// target that is nullptr takes none of its entries), then cuts each target
// to its original length and syncs it. The journal stands behind its header.
// With both targets nullptr it only reads the entries and tells what it
// found.
std::int16_t PlayEntries(File& journal, const JournalHeader& header,
                         const std::array<File*, 2>& targets, JournalScan* scan = nullptr) {
  std::vector<std::uint8_t> entry;
  HeapObtainDefault(
      entry, JournalEntryHeadSize + std::max(WriteBackPageSize, FileNameCapacity) + ChecksumSize);
  for (;;) {
    std::size_t got = 0;
    std::int16_t code = ReadJournal(journal, entry.data(), JournalEntryHeadSize, got);
    if (code != IoOk) return code;
    if (got < JournalEntryHeadSize) break;
    std::uint64_t file = GetLe(entry.data(), 4);
    auto offset = static_cast<std::int64_t>(GetLe(entry.data() + 4, 8));
    std::uint64_t length = GetLe(entry.data() + 12, 4);
    bool super = file == EntrySuper && header.Version >= FormatVersion;
    // An entry that names anything but original bytes ends the playback.
    if (super) {
      if (offset != 0 || length == 0 || length > FileNameCapacity) break;
    } else {
      if (file > 1 || (file == 1 && !header.HasMemo)) break;
      std::size_t which = file == 1 ? 1 : 0;
      if (length == 0 || length > WriteBackPageSize || offset < 0 ||
          offset > header.OriginalLength[which] - static_cast<std::int64_t>(length)) {
        break;
      }
    }
    auto size = static_cast<std::size_t>(length);
    code = ReadJournal(journal, entry.data() + JournalEntryHeadSize, size + ChecksumSize, got);
    if (code != IoOk) return code;
    if (got < size + ChecksumSize) break;
    std::uint32_t sum = Crc32(header.Checksum, entry.data(), JournalEntryHeadSize + size);
    if (sum != GetLe(entry.data() + JournalEntryHeadSize + size, 4)) break;
    if (super) {
      if (scan != nullptr) {
        HeapGuard([&] {
          scan->SuperJournal.assign(
              reinterpret_cast<const char*>(entry.data() + JournalEntryHeadSize), size);
        });
      }
      continue;
    }
    if (file == 0 && offset == 0 && scan != nullptr) scan->CoversHead = true;
    File* target = targets[file == 1 ? 1 : 0];
    if (target == nullptr) continue;
    Part part{entry.data() + JournalEntryHeadSize, size};
    target->AheadCount = 0;
    code = internal::WriteAt(*target, offset, &part, 1);
    if (code != IoOk) return code;
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] == nullptr) continue;
    std::int16_t code = internal::CutAt(*targets[i], header.OriginalLength[i]);
    if (code == IoOk) code = FileSync(*targets[i]);
    if (code != IoOk) return code;
  }
  return IoOk;
}

std::int16_t ReadHeader(File& journal, JournalHeader& header) {
  std::uint8_t bytes[JournalHeaderSize];
  std::size_t got = 0;
  std::int16_t code = FileSeek(journal, 0);
  if (code == IoOk) code = ReadJournal(journal, bytes, sizeof bytes, got);
  if (code == IoOk) header = ParseHeader(bytes, got);
  // The entries start behind the header, whichever version it is.
  if (code == IoOk && header.Complete) {
    code = FileSeek(journal, static_cast<std::int64_t>(header.Size));
  }
  return code;
}

// Reads a whole small file: at most limit bytes (IoFileTooLarge beyond).
std::int16_t ReadSmallFile(std::string_view name, std::size_t limit,
                           std::vector<std::uint8_t>& out) {
  File file;
  std::int16_t code = FileBind(file, name);
  if (code == IoOk) code = FileOpen(file);
  std::int64_t size = 0;
  if (code == IoOk) code = FileSize(file, size);
  if (code == IoOk && size > static_cast<std::int64_t>(limit)) code = IoFileTooLarge;
  std::size_t got = 0;
  if (code == IoOk) {
    HeapObtainDefault(out, static_cast<std::size_t>(size));
    code = ReadJournal(file, out.data(), out.size(), got);
  }
  if (code == IoOk && got < out.size()) out.resize(got);
  if (FileIsOpen(file)) static_cast<void>(FileClose(file));
  return code;
}

constexpr std::size_t SuperHeadSize = 16;  // magic, version, count

// The journal names a super-journal holds; false when it is not one (cut
// short, or failing its checksum).
bool ParseSuper(const std::vector<std::uint8_t>& bytes, std::vector<std::string>& names) {
  names.clear();
  if (bytes.size() < SuperHeadSize + ChecksumSize ||
      std::memcmp(bytes.data(), SuperMagic, sizeof SuperMagic) != 0 ||
      GetLe(bytes.data() + 8, 4) != SuperVersion) {
    return false;
  }
  std::size_t end = bytes.size() - ChecksumSize;
  if (Crc32(0, bytes.data(), end) != GetLe(bytes.data() + end, 4)) return false;
  std::uint64_t count = GetLe(bytes.data() + 12, 4);
  if (count > SuperMostJournals) return false;
  std::size_t at = SuperHeadSize;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (end - at < 4) return false;
    std::uint64_t length = GetLe(bytes.data() + at, 4);
    at += 4;
    if (length == 0 || length > FileNameCapacity || length > end - at) return false;
    HeapGuard(
        [&] { names.emplace_back(reinterpret_cast<const char*>(bytes.data() + at), length); });
    at += static_cast<std::size_t>(length);
  }
  return at == end;
}

// Removes a super-journal once none of the journals it names is left: a
// journal that still names it needs it to tell whether it is hot. Best
// effort: a super-journal that stays names nothing that exists, and harms
// nothing.
void CleanSuperJournal(std::string_view name) {
  std::vector<std::uint8_t> bytes;
  std::size_t limit = SuperHeadSize + ChecksumSize + SuperMostJournals * (4 + FileNameCapacity);
  if (ReadSmallFile(name, limit, bytes) != IoOk) return;
  std::vector<std::string> names;
  if (!ParseSuper(bytes, names)) return;  // kept: what it names cannot be told
  for (const std::string& journal : names) {
    bool exists = true;
    if (FileExists(journal, exists) != IoOk || exists) return;
  }
  if (FileRemove(name) == IoOk) static_cast<void>(FolderSync(name));
}

// Closes and removes the journal, then syncs its folder: the end of a
// commit or of a rollback.
std::int16_t RemoveJournal(File& journal, std::string_view name) {
  if (FileIsOpen(journal)) static_cast<void>(FileClose(journal));
  std::int16_t code = FileRemove(name);
  if (code == IoFileNotFound) code = IoOk;
  if (code == IoOk) code = FolderSync(name);
  return code;
}

void Detach(WriteBack& store) {
  for (WriteBackFile& file : store.Files) {
    if (file.Target != nullptr) file.Target->Store = nullptr;
    file.Target = nullptr;
    file.Member = false;
    file.Pages.clear();
    HeapGiveBack(file.Journaled);
    HeapGiveBack(file.Pending);
  }
  store.Kept = 0;
  HeapGiveBack(store.Pending);
  if (FileIsOpen(store.Journal)) static_cast<void>(FileClose(store.Journal));
}

// Whether every file that takes part is still attached.
std::int16_t NeedMembers(const WriteBack& store) {
  for (const WriteBackFile& file : store.Files) {
    if (file.Member && file.Target == nullptr) return IoFileNotOpen;
  }
  return IoOk;
}

// Appends staged entries at the journal's pending end.
std::int16_t FlushStaging(WriteBack& store, std::vector<std::uint8_t>& staging,
                          std::int64_t& pending) {
  if (staging.empty()) return IoOk;
  std::int16_t code = FileSeek(store.Journal, pending);
  if (code == IoOk) code = FileWrite(store.Journal, staging.data(), staging.size());
  if (code != IoOk) return code;
  pending += static_cast<std::int64_t>(staging.size());
  staging.clear();
  return IoOk;
}

struct PageRef {
  std::uint8_t Slot = 0;
  std::int64_t Page = 0;
};

// Appends the journal entry of a page's original bytes to out.
void AppendEntry(const WriteBack& store, std::uint8_t slot, std::int64_t start,
                 const std::uint8_t* original, std::size_t length, std::vector<std::uint8_t>& out) {
  std::size_t at = out.size();
  HeapGuard([&] { out.resize(at + JournalEntryHeadSize + length + ChecksumSize); });
  std::uint8_t* entry = out.data() + at;
  PutLe(entry, slot, 4);
  PutLe(entry + 4, static_cast<std::uint64_t>(start), 8);
  PutLe(entry + 12, length, 4);
  std::memcpy(entry + JournalEntryHeadSize, original, length);
  PutLe(entry + JournalEntryHeadSize + length,
        Crc32(HeaderChecksum(store), entry, JournalEntryHeadSize + length), ChecksumSize);
}

// Journals the pending entries and the original bytes of the given pages
// (neither journaled nor pending; read from their files now), syncs the
// journal (creating it with its header first, and then syncing its folder
// too), and only then marks them journaled. Nothing is journaled twice;
// entries of a failed attempt lie beyond JournalEnd and are written over.
std::int16_t JournalPages(WriteBack& store, const std::vector<PageRef>& pages) {
  bool create = !store.JournalStarted;
  if (!create && pages.empty() && store.Pending.empty()) return IoOk;
  std::int16_t code = IoOk;
  std::int64_t pending = store.JournalEnd;
  std::vector<std::uint8_t> staging;
  HeapGuard([&] { staging.reserve(StagingSize + JournalEntryHeadSize + WriteBackPageSize + 4); });
  if (create) {
    if (!FileIsOpen(store.Journal)) {
      // A file of the journal's name that this store did not make is
      // another transaction's journal, or one copied there: never emptied.
      code = FileCreateNew(store.Journal);
      if (code != IoOk) return code;
      store.JournalCreated = true;
    }
    staging.resize(JournalHeaderSize);
    BuildHeader(store, staging.data());
    pending = 0;
  }
  code = FlushStaging(store, staging, pending);
  if (code == IoOk && !store.Pending.empty()) {
    code = FileSeek(store.Journal, pending);
    if (code == IoOk) code = FileWrite(store.Journal, store.Pending.data(), store.Pending.size());
    if (code == IoOk) pending += static_cast<std::int64_t>(store.Pending.size());
  }
  if (code != IoOk) return code;
  std::uint8_t original[WriteBackPageSize];
  for (const PageRef& ref : pages) {
    WriteBackFile& file = store.Files[ref.Slot];
    std::int64_t start = ref.Page * PageSize;
    auto want = static_cast<std::size_t>(std::min(PageSize, file.OriginalLength - start));
    std::size_t got = 0;
    code = internal::ReadAt(*file.Target, start, original, want, got);
    // Bytes of the original length that do not come cannot be journaled.
    if (code == IoOk && got < want) code = IoDeviceFault;
    if (code != IoOk) return code;
    AppendEntry(store, ref.Slot, start, original, got, staging);
    if (staging.size() >= StagingSize) code = FlushStaging(store, staging, pending);
    if (code != IoOk) return code;
  }
  code = FlushStaging(store, staging, pending);
  if (code == IoOk) code = FileSync(store.Journal);
  if (code == IoOk && create) code = FolderSync(store.JournalName);
  if (code != IoOk) return code;
  store.JournalStarted = true;
  store.JournalEnd = pending;
  for (const PageRef& ref : pages) {
    store.Files[ref.Slot].Journaled[static_cast<std::size_t>(ref.Page)] = true;
  }
  if (!store.Pending.empty()) {
    for (WriteBackFile& file : store.Files) {
      for (std::size_t page = 0; page < file.Pending.size(); ++page) {
        if (file.Pending[page]) file.Journaled[page] = true;
      }
      file.Pending.assign(file.Pending.size(), false);
    }
    store.Pending.clear();
  }
  return IoOk;
}

// The pages of a slot from first on that lie below the original length and
// were not journaled yet, kept or not.
void UnjournaledFrom(const WriteBack& store, std::uint8_t slot, std::int64_t first,
                     std::vector<PageRef>& out) {
  const WriteBackFile& file = store.Files[slot];
  auto count = static_cast<std::int64_t>(file.Journaled.size());
  for (std::int64_t page = first; page < count; ++page) {
    auto at = static_cast<std::size_t>(page);
    if (!file.Journaled[at] && !file.Pending[at]) {
      HeapGuard([&] { out.push_back({slot, page}); });
    }
  }
}

// Writes a slot's kept pages to its file, runs of adjacent pages at once.
std::int16_t WritePages(WriteBackFile& file) {
  std::vector<std::uint8_t> staging;
  auto it = file.Pages.begin();
  while (it != file.Pages.end()) {
    std::int64_t first = it->first;
    staging.clear();
    std::int64_t next = first;
    while (it != file.Pages.end() && it->first == next && staging.size() < StagingSize) {
      std::int64_t start = next * PageSize;
      auto size = static_cast<std::size_t>(std::min(PageSize, file.Length - start));
      HeapGuard([&] {
        staging.insert(staging.end(), it->second.begin(),
                       it->second.begin() + static_cast<std::ptrdiff_t>(size));
      });
      ++it;
      ++next;
    }
    Part part{staging.data(), staging.size()};
    std::int16_t code = internal::WriteAt(*file.Target, first * PageSize, &part, 1);
    if (code != IoOk) return code;
    file.DiskLength =
        std::max(file.DiskLength, first * PageSize + static_cast<std::int64_t>(staging.size()));
  }
  return IoOk;
}

// Learns the table's first bytes before the transaction's first write: every
// journal entry's checksum covers the header that holds them, and nothing of
// the transaction has reached the file yet.
std::int16_t EnsureHead(WriteBack& store) {
  if (store.HeadKnown) return IoOk;
  WriteBackFile& table = store.Files[0];
  if (table.Target == nullptr) return IoFileNotOpen;
  auto want =
      static_cast<std::size_t>(std::min<std::int64_t>(JournalHeadBytes, table.OriginalLength));
  std::size_t got = 0;
  store.Head.fill(0);
  std::int16_t code = internal::ReadAt(*table.Target, 0, store.Head.data(), want, got);
  if (code == IoOk && got < want) code = IoDeviceFault;
  if (code == IoOk) store.HeadKnown = true;
  return code;
}

// The page image of a page, made from the file's bytes on its first touch.
std::int16_t TouchPage(WriteBack& store, WriteBackFile& file, std::int64_t page,
                       std::uint8_t*& bytes) {
  auto found = file.Pages.find(page);
  if (found != file.Pages.end()) {
    bytes = found->second.data();
    return IoOk;
  }
  std::vector<std::uint8_t> image;
  HeapObtain(image, WriteBackPageSize, std::uint8_t{0});
  std::int64_t start = page * PageSize;
  if (start < file.DiskLength) {
    auto want = static_cast<std::size_t>(std::min(PageSize, file.DiskLength - start));
    // A page that is not kept reads in the read-ahead as on disk: a record
    // read before its write has usually brought the page in already.
    const File& owner = *file.Target;
    std::int64_t aheadEnd = owner.AheadStart + static_cast<std::int64_t>(owner.AheadCount);
    if (owner.AheadCount > 0 && start >= owner.AheadStart &&
        start + static_cast<std::int64_t>(want) <= aheadEnd) {
      std::memcpy(image.data(), owner.Ahead.data() + (start - owner.AheadStart), want);
    } else {
      std::size_t got = 0;
      std::int16_t code = internal::ReadAt(*file.Target, start, image.data(), want, got);
      if (code == IoOk && got < want) code = IoDeviceFault;  // bytes the file holds did not come
      if (code != IoOk) return code;
    }
  }
  // A page never journaled still holds its original bytes on disk: they
  // are what its entry keeps.
  auto at = static_cast<std::size_t>(page);
  if (at < file.Journaled.size() && !file.Journaled[at] && !file.Pending[at]) {
    auto length = static_cast<std::size_t>(std::min(PageSize, file.OriginalLength - start));
    AppendEntry(store, static_cast<std::uint8_t>(&file - store.Files.data()), start, image.data(),
                length, store.Pending);
    file.Pending[at] = true;
  }
  HeapGuard([&] { bytes = file.Pages.emplace(page, std::move(image)).first->second.data(); });
  store.Kept += WriteBackPageSize;
  return IoOk;
}

}  // namespace

WriteBack::~WriteBack() {
  bool open = false;
  for (const WriteBackFile& file : Files) open = open || file.Target != nullptr;
  if (open && Dirty) static_cast<void>(WriteBackRollback(*this));
  Detach(*this);
}

std::int16_t WriteBackStart(WriteBack& store, std::string_view journalName, File& table,
                            File* memo) {
  if (table.Store != nullptr || (memo != nullptr && memo->Store != nullptr)) return IoAlreadyOpen;
  if (!FileIsOpen(table) || (memo != nullptr && !FileIsOpen(*memo))) return IoFileNotOpen;
  if (journalName.size() > FileNameCapacity) return IoBadName;
  std::int16_t code = FileBind(store.Journal, journalName);
  if (code != IoOk) return code;
  std::memset(store.JournalName, 0, sizeof store.JournalName);
  std::memcpy(store.JournalName, journalName.data(), journalName.size());
  std::array<File*, 2> files = {&table, memo};
  std::array<std::int64_t, 2> lengths{};
  std::array<FileIdentity, 2> identities{};
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i] != nullptr) code = internal::StatOf(*files[i], lengths[i], identities[i]);
    if (code != IoOk) return code;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    WriteBackFile& file = store.Files[i];
    file = WriteBackFile{};
    if (files[i] == nullptr) continue;
    file.Target = files[i];
    file.Member = true;
    file.Identity = identities[i];
    file.OriginalLength = file.Length = file.DiskLength = lengths[i];
    auto pages = static_cast<std::size_t>((lengths[i] + PageSize - 1) / PageSize);
    HeapObtain(file.Journaled, pages, false);
    HeapObtain(file.Pending, pages, false);
    files[i]->Store = &store;
    files[i]->StoreSlot = static_cast<std::uint8_t>(i);
  }
  store.Kept = 0;
  store.Pending.clear();
  store.Dirty = false;
  store.RollingBack = false;
  store.JournalCreated = false;
  store.JournalStarted = false;
  store.JournalEnd = 0;
  store.Head.fill(0);
  store.HeadKnown = false;
  store.SuperJournal.clear();
  return IoOk;
}

std::int16_t WriteBackSpill(WriteBack& store) {
  std::int16_t code = NeedMembers(store);
  if (code != IoOk || store.Kept == 0) return code;
  // Every kept page below its file's original length was journaled or got
  // its pending entry when it was first touched.
  std::vector<PageRef> pages;
  code = JournalPages(store, pages);
  for (WriteBackFile& file : store.Files) {
    if (code == IoOk && file.Target != nullptr) code = WritePages(file);
  }
  if (code != IoOk) return code;
  for (WriteBackFile& file : store.Files) file.Pages.clear();
  store.Kept = 0;
  return IoOk;
}

namespace {

// Everything of a commit before its commit point: the kept pages through
// the journal, each file cut to its final length, both synced.
std::int16_t WriteFinal(WriteBack& store) {
  std::int16_t code = WriteBackSpill(store);
  for (WriteBackFile& file : store.Files) {
    if (code != IoOk || file.Target == nullptr) continue;
    if (file.DiskLength > file.Length) code = internal::CutAt(*file.Target, file.Length);
    if (code == IoOk) code = FileSync(*file.Target);
  }
  return code;
}

bool RandomWord(std::uint32_t& value) {
  return getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value);
}

// Eight hex digits no other transaction of this moment is likely to draw.
std::string RandomHex() {
  std::uint32_t value = 0;
  if (!RandomWord(value)) {
    // No entropy to be had: the clock and the process number differ
    // between transactions that could meet in one folder.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::uint64_t mixed =
        static_cast<std::uint64_t>(now) ^ (static_cast<std::uint64_t>(getpid()) << 32);
    value = Crc32(0, reinterpret_cast<const std::uint8_t*>(&mixed), sizeof mixed);
  }
  return Hex8(value);
}

// Creates, writes and syncs the super-journal naming the stores' journals,
// then syncs its folder. On failure nothing names it: it is removed again.
std::int16_t WriteSuperJournal(const std::vector<WriteBack*>& stores, std::string_view beside,
                               std::string& name) {
  std::vector<std::uint8_t> bytes;
  HeapGuard([&] {
    bytes.assign(SuperMagic, SuperMagic + sizeof SuperMagic);
    bytes.resize(SuperHeadSize);
  });
  PutLe(bytes.data() + 8, SuperVersion, 4);
  PutLe(bytes.data() + 12, stores.size(), 4);
  for (const WriteBack* store : stores) {
    std::size_t length = std::strlen(store->JournalName);
    std::size_t at = bytes.size();
    HeapGuard([&] { bytes.resize(at + 4 + length); });
    PutLe(bytes.data() + at, length, 4);
    std::memcpy(bytes.data() + at + 4, store->JournalName, length);
  }
  std::uint32_t sum = Crc32(0, bytes.data(), bytes.size());
  std::size_t at = bytes.size();
  HeapGuard([&] { bytes.resize(at + ChecksumSize); });
  PutLe(bytes.data() + at, sum, ChecksumSize);
  File file;
  std::int16_t code = IoFileExists;
  for (int attempt = 0; attempt < 8 && code == IoFileExists; ++attempt) {
    name = CompanionName(beside, "-mj" + RandomHex());
    code = FileBind(file, name);
    if (code == IoOk) code = FileCreateNew(file);
  }
  if (code != IoOk) return code;
  code = FileWrite(file, bytes.data(), bytes.size());
  if (code == IoOk) code = FileSync(file);
  std::int16_t closed = FileClose(file);
  if (code == IoOk) code = closed;
  if (code == IoOk) code = FolderSync(name);
  if (code != IoOk) static_cast<void>(FileRemove(name));
  return code;
}

// The entry that names the super-journal, waiting with the store's others.
void AppendSuperEntry(WriteBack& store, const std::string& name) {
  std::size_t at = store.Pending.size();
  HeapGuard([&] { store.Pending.resize(at + JournalEntryHeadSize + name.size() + ChecksumSize); });
  std::uint8_t* entry = store.Pending.data() + at;
  PutLe(entry, EntrySuper, 4);
  PutLe(entry + 4, 0, 8);
  PutLe(entry + 12, name.size(), 4);
  std::copy(name.begin(), name.end(), entry + JournalEntryHeadSize);
  PutLe(entry + JournalEntryHeadSize + name.size(),
        Crc32(HeaderChecksum(store), entry, JournalEntryHeadSize + name.size()), ChecksumSize);
}

}  // namespace

std::int16_t WriteBackCommit(WriteBack& store) {
  if (store.RollingBack) return IoAccessDenied;
  std::int16_t code = NeedMembers(store);
  if (code != IoOk) return code;
  if (!store.Dirty) {
    Detach(store);
    return IoOk;
  }
  code = WriteFinal(store);
  if (code != IoOk) return code;
  if (store.JournalStarted) {
    // Removed while still open: a journal that is not there fails the
    // commit, and the rollback still has it to play back.
    code = FileRemove(store.JournalName);
    if (code != IoOk) return code;
    static_cast<void>(FileClose(store.Journal));
    // The journal is gone: committed, whatever the folder sync says.
    store.JournalStarted = false;
    store.JournalCreated = false;
    Detach(store);
    return FolderSync(store.JournalName);
  }
  Detach(store);
  return IoOk;
}

std::int16_t WriteBackCommitGroup(WriteBack* const* stores, std::size_t count,
                                  std::string_view beside, bool& committed, std::size_t& failed) {
  committed = false;
  failed = count;
  std::vector<WriteBack*> written;
  for (std::size_t i = 0; i < count; ++i) {
    WriteBack& store = *stores[i];
    std::int16_t code = store.RollingBack ? IoAccessDenied : NeedMembers(store);
    if (code != IoOk) {
      failed = i;
      return code;
    }
    if (store.Dirty) HeapGuard([&] { written.push_back(&store); });
  }
  if (written.size() <= 1) {
    std::int16_t code = IoOk;
    for (std::size_t i = 0; i < count; ++i) {
      std::int16_t one = WriteBackCommit(*stores[i]);
      if (one != IoOk && code == IoOk) {
        code = one;
        failed = i;
      }
    }
    // Only the written store can fail before its commit point: it is
    // rolled back, as the stores of a group are.
    committed = written.empty() || written[0]->Files[0].Target == nullptr;
    if (!committed) static_cast<void>(WriteBackRollback(*written[0]));
    return code;
  }
  auto indexOf = [&](const WriteBack* store) {
    for (std::size_t i = 0; i < count; ++i) {
      if (stores[i] == store) return i;
    }
    return count;
  };
  std::string super;
  std::int16_t code = WriteSuperJournal(written, beside, super);
  if (code == IoOk) {
    for (WriteBack* store : written) HeapGuard([&] { store->SuperJournal = super; });
    // Each journal names the super-journal in the same sync that makes it
    // complete: one sync a journal, as for a single commit.
    for (WriteBack* store : written) {
      AppendSuperEntry(*store, super);
      std::vector<PageRef> none;
      code = JournalPages(*store, none);
      if (code != IoOk) {
        failed = indexOf(store);
        break;
      }
    }
  }
  for (WriteBack* store : written) {
    if (code != IoOk) break;
    code = WriteFinal(*store);
    if (code != IoOk) failed = indexOf(store);
  }
  if (code == IoOk) {
    code = FileRemove(super);
    if (code != IoOk) failed = count;
  }
  if (code != IoOk) {
    // Before the commit point: every store as before. The last rollback
    // that leaves none of the journals removes the super-journal.
    for (WriteBack* store : written) static_cast<void>(WriteBackRollback(*store));
    for (std::size_t i = 0; i < count; ++i) {
      if (stores[i]->Files[0].Target != nullptr && !stores[i]->RollingBack) {
        static_cast<void>(WriteBackCommit(*stores[i]));  // unwritten: only detached
      }
    }
    return code;
  }
  committed = true;
  // Committed. Until the folder holds the removal durably, a power cut may
  // bring the super-journal back: every journal must stay until then, or
  // one table would be rolled back and another not.
  code = FolderSync(super);
  for (WriteBack* store : written) {
    // The journals name a super-journal that is gone: one left behind is
    // removed by its next opener, so their removal needs no sync.
    if (code == IoOk) static_cast<void>(FileRemove(store->JournalName));
    static_cast<void>(FileClose(store->Journal));
    store->JournalStarted = false;
    store->JournalCreated = false;
    store->SuperJournal.clear();
    Detach(*store);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (stores[i]->Files[0].Target != nullptr) static_cast<void>(WriteBackCommit(*stores[i]));
  }
  return code;
}

std::int16_t WriteBackRollback(WriteBack& store) {
  store.RollingBack = true;
  store.Pending.clear();  // entries of pages never written
  for (WriteBackFile& file : store.Files) {
    file.Pages.clear();
    file.Pending.assign(file.Pending.size(), false);
    // The read-ahead holds what the transaction wrote.
    if (file.Target != nullptr) file.Target->AheadCount = 0;
  }
  store.Kept = 0;
  std::int16_t code = NeedMembers(store);
  if (code != IoOk) return code;
  if (store.JournalStarted) {
    if (!FileIsOpen(store.Journal)) code = FileOpen(store.Journal);
    JournalHeader header;
    if (code == IoOk) code = ReadHeader(store.Journal, header);
    if (code == IoOk && !header.Complete) code = IoDeviceFault;  // it was synced complete
    std::array<File*, 2> targets = {store.Files[0].Target, store.Files[1].Target};
    if (code == IoOk) code = PlayEntries(store.Journal, header, targets);
    if (code == IoOk) code = RemoveJournal(store.Journal, store.JournalName);
    if (code != IoOk) return code;
    store.JournalStarted = false;
    store.JournalCreated = false;
  } else if (store.JournalCreated) {
    // A journal whose first spill failed holds no page that was written;
    // left there, its next opener would cut away what is written after.
    code = RemoveJournal(store.Journal, store.JournalName);
    if (code != IoOk) return code;
    store.JournalCreated = false;
  }
  if (!store.SuperJournal.empty()) {
    CleanSuperJournal(store.SuperJournal);
    store.SuperJournal.clear();
  }
  Detach(store);
  return IoOk;
}

std::int16_t JournalRecover(std::string_view journalName, File& table, std::string_view memoName) {
  File journal;
  std::int16_t code = FileBind(journal, journalName);
  if (code == IoOk) code = FileOpen(journal);
  if (code == IoFileNotFound) return IoOk;  // another opener recovered it
  JournalHeader header;
  if (code == IoOk) code = ReadHeader(journal, header);
  if (code != IoOk) return code;
  // A journal that was never complete was never followed by a write.
  if (!header.Complete) return RemoveJournal(journal, journalName);
  bool named = header.Version >= FormatVersion;
  FileIdentity identity;
  if (named) {
    code = FileIdentify(table, identity);
    if (code == IoOk && !(identity == header.Identity[0])) code = IoForeignJournal;
  }
  JournalScan scan;
  std::array<File*, 2> none = {nullptr, nullptr};
  if (code == IoOk) code = PlayEntries(journal, header, none, &scan);
  if (code == IoOk && named && !scan.CoversHead) {
    // The table's first bytes were never written in the transaction: a
    // table that differs there is not the one the journal was made for.
    std::array<std::uint8_t, JournalHeadBytes> head{};
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(JournalHeadBytes, header.OriginalLength[0]));
    std::size_t got = 0;
    table.AheadCount = 0;
    code = internal::ReadAt(table, 0, head.data(), want, got);
    if (code == IoOk && (got < want || head != header.Head)) code = IoForeignJournal;
  }
  if (code == IoOk && !scan.SuperJournal.empty()) {
    bool exists = false;
    code = FileExists(scan.SuperJournal, exists);
    // Its super-journal gone, the transaction was committed.
    if (code == IoOk && !exists) return RemoveJournal(journal, journalName);
  }
  File memo;
  std::array<File*, 2> targets = {&table, nullptr};
  if (code == IoOk && header.HasMemo) {
    code = FileBind(memo, memoName);
    if (code == IoOk) code = FileOpen(memo);
    if (code == IoOk) {
      targets[1] = &memo;
      FileIdentity memoIdentity;
      if (named) code = FileIdentify(memo, memoIdentity);
      if (code == IoOk && named && !(memoIdentity == header.Identity[1])) code = IoForeignJournal;
      if (code == IoOk && memo.ReadOnly) code = IoAccessDenied;
    } else if (code == IoFileNotFound) {
      code = IoOk;  // a memo file that was missing stays missing
    }
  }
  if (code == IoOk) code = FileSeek(journal, static_cast<std::int64_t>(header.Size));
  if (code == IoOk) code = PlayEntries(journal, header, targets);
  if (code == IoOk) code = RemoveJournal(journal, journalName);
  if (FileIsOpen(memo)) static_cast<void>(FileClose(memo));
  if (code == IoOk && !scan.SuperJournal.empty()) CleanSuperJournal(scan.SuperJournal);
  return code;
}

std::uint32_t JournalChecksum(std::uint32_t crc, const void* bytes, std::size_t count) {
  return Crc32(crc, static_cast<const std::uint8_t*>(bytes), count);
}

std::string CompanionName(std::string_view fileName, std::string_view suffix) {
  std::size_t slash = fileName.rfind('/');
  std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view last = fileName.substr(base);
  std::string name;
  HeapGuard([&] {
    if (last.size() + suffix.size() <= EntryNameCapacity) {
      name.reserve(fileName.size() + suffix.size());
      name.assign(fileName);
    } else {
      std::size_t keep = EntryNameCapacity - 9 - std::min(suffix.size(), EntryNameCapacity - 9);
      std::uint32_t sum = Crc32(0, reinterpret_cast<const std::uint8_t*>(last.data()), last.size());
      name.assign(fileName.substr(0, base));
      name.append(last.substr(0, keep));
      name += '~';
      name.append(Hex8(sum));
    }
    name.append(suffix);
  });
  return name;
}

namespace internal {

std::int16_t StoreWrite(File& file, std::int64_t position, const Part* parts, int partCount,
                        std::size_t wanted) {
  WriteBack& store = *file.Store;
  if (store.RollingBack) return IoAccessDenied;
  std::int16_t head = EnsureHead(store);
  if (head != IoOk) return head;
  if (store.Kept + store.Pending.size() >= store.Bound) {
    std::int16_t code = WriteBackSpill(store);
    if (code != IoOk) return code;
  }
  WriteBackFile& target = store.Files[file.StoreSlot];
  store.Dirty = true;
  std::int64_t at = position;
  std::size_t left = wanted;
  for (int i = 0; i < partCount && left > 0; ++i) {
    const auto* bytes = static_cast<const std::uint8_t*>(parts[i].Data);
    std::size_t size = std::min(parts[i].Size, left);
    left -= size;
    while (size > 0) {
      std::int64_t page = at / PageSize;
      auto within = static_cast<std::size_t>(at - page * PageSize);
      std::size_t take = std::min(size, WriteBackPageSize - within);
      std::uint8_t* image = nullptr;
      std::int16_t code = TouchPage(store, target, page, image);
      if (code != IoOk) return code;
      std::memcpy(image + within, bytes, take);
      bytes += take;
      size -= take;
      at += static_cast<std::int64_t>(take);
      target.Length = std::max(target.Length, at);
    }
  }
  return IoOk;
}

std::int16_t StoreCut(File& file, std::int64_t size) {
  WriteBack& store = *file.Store;
  if (store.RollingBack) return IoAccessDenied;
  WriteBackFile& target = store.Files[file.StoreSlot];
  if (size >= target.Length) return IoOk;
  std::int16_t head = EnsureHead(store);
  if (head != IoOk) return head;
  store.Dirty = true;
  file.AheadCount = 0;  // the buffered bytes may lie beyond the new end
  // The bytes the cut takes from the file are journaled first.
  if (size < target.OriginalLength) {
    std::vector<PageRef> pages;
    UnjournaledFrom(store, file.StoreSlot, size / PageSize, pages);
    std::int16_t code = JournalPages(store, pages);
    if (code != IoOk) return code;
  }
  std::int64_t first = (size + PageSize - 1) / PageSize;
  for (auto it = target.Pages.lower_bound(first); it != target.Pages.end();) {
    it = target.Pages.erase(it);
    store.Kept -= WriteBackPageSize;
  }
  auto straddling = target.Pages.find(size / PageSize);
  if (straddling != target.Pages.end()) {
    auto within = static_cast<std::size_t>(size % PageSize);
    std::memset(straddling->second.data() + within, 0, WriteBackPageSize - within);
  }
  if (target.DiskLength > size) {
    std::int16_t code = CutAt(file, size);
    if (code != IoOk) return code;
    target.DiskLength = size;
  }
  target.Length = size;
  return IoOk;
}

void StoreOverlay(const File& file, std::int64_t position, std::uint8_t* data, std::size_t capacity,
                  std::size_t& got) {
  const WriteBackFile& target = file.Store->Files[file.StoreSlot];
  std::int64_t end = std::min(position + static_cast<std::int64_t>(capacity), target.Length);
  if (end <= position) {
    got = 0;
    return;
  }
  // A read that stopped before the file's end on disk stays short; one that
  // reached it reads zeros up to the transaction's length, then its pages.
  std::int64_t reached = position + static_cast<std::int64_t>(got);
  if (reached < std::min(end, target.DiskLength)) {
    end = reached;
  } else if (got < static_cast<std::size_t>(end - position)) {
    std::memset(data + got, 0, static_cast<std::size_t>(end - position) - got);
  }
  for (auto it = target.Pages.lower_bound(position / PageSize);
       it != target.Pages.end() && it->first * PageSize < end; ++it) {
    std::int64_t from = std::max(position, it->first * PageSize);
    std::int64_t to = std::min(end, (it->first + 1) * PageSize);
    std::memcpy(data + (from - position), it->second.data() + (from - it->first * PageSize),
                static_cast<std::size_t>(to - from));
  }
  got = static_cast<std::size_t>(std::max<std::int64_t>(end - position, 0));
}

std::int64_t StoreLength(const File& file) { return file.Store->Files[file.StoreSlot].Length; }

void StoreDetach(File& file) {
  file.Store->Files[file.StoreSlot].Target = nullptr;
  file.Store = nullptr;
}

}  // namespace internal
}  // namespace dbf::platform
