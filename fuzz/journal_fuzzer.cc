// Any bytes as a hot journal beside a valid table and memo file: the next
// opener plays it back, removes it, or leaves it as another file's, and
// never crashes, reads outside a buffer or writes outside the files.
//
// The first byte chooses fix-ups, so that the fuzzer reaches past the
// checksums: bit 0 gives the header its CRC, bit 1 gives every entry its
// CRC, bit 2 writes the table's and memo file's real identity into the
// header (a journal that is the table's own).
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "memo/memo.h"

namespace {

namespace pf = dbf::platform;

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
  return pf::JournalChecksum(crc, bytes, count);
}

void PutLe(std::uint8_t* at, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLe(const std::uint8_t* at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return value;
}

struct Pristine {
  std::string Table;
  std::string Memo;
  std::vector<std::uint8_t> TableBytes;
  std::vector<std::uint8_t> MemoBytes;
};

std::vector<std::uint8_t> Slurp(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return bytes;
  std::uint8_t buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(in);
  return bytes;
}

// Writes bytes over the file in place: the file stays the one a journal names.
void Put(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  FILE* out = std::fopen(path.c_str(), "r+b");
  if (out == nullptr) out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fflush(out);
  if (ftruncate(fileno(out), static_cast<off_t>(bytes.size())) != 0) std::abort();
  std::fclose(out);
}

// A table of a few records over two pages, with two memos.
const Pristine& Made() {
  static const Pristine made = [] {
    Pristine p;
    p.Table = ScratchPath();
    p.Memo = DbfMemoFileName(p.Table);
    DbfField fields[2] = {{"NAME", 'C', 200, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
    DbfTable t;
    DbfCreate(t, p.Table, 2, fields);
    DbfMemoFile m;
    DbfMemoOpen(m, t);
    DbfCodePage page;
    for (int n = 1; n <= 30; ++n) {
      std::memset(t.RecordBuffer.data() + 1, 'a' + n % 26, 200);
      if (n % 10 == 0) DbfWriteMemo(t, m, page, 1, std::string(700, 'm'));
      DbfAppendRecord(t);
    }
    DbfMemoClose(m);
    DbfClose(t);
    FUZZ_CHECK(DbfOk);
    p.TableBytes = Slurp(p.Table);
    p.MemoBytes = Slurp(p.Memo);
    return p;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UseDiscardingConsole(false);
  const Pristine& p = Made();
  Put(p.Table, p.TableBytes);
  Put(p.Memo, p.MemoBytes);
  std::string journalName = DbfJournalFileName(p.Table);
  if (size == 0) return 0;
  std::uint8_t fixes = data[0];
  std::vector<std::uint8_t> journal(data + 1, data + size);
  constexpr std::size_t HeaderSize = pf::JournalHeaderSize;
  if ((fixes & 1) != 0 && journal.size() >= HeaderSize) {
    std::memcpy(journal.data(), "DBFJRNL1", 8);
    if ((fixes & 4) != 0) {
      struct stat table {};
      struct stat memo {};
      if (stat(p.Table.c_str(), &table) == 0 && stat(p.Memo.c_str(), &memo) == 0) {
        PutLe(journal.data() + 40, table.st_dev, 8);
        PutLe(journal.data() + 48, table.st_ino, 8);
        PutLe(journal.data() + 56, memo.st_dev, 8);
        PutLe(journal.data() + 64, memo.st_ino, 8);
      }
    }
    PutLe(journal.data() + 104, Crc32(0, journal.data(), 104), 4);
  }
  if ((fixes & 2) != 0 && journal.size() >= HeaderSize) {
    auto headerCrc = static_cast<std::uint32_t>(GetLe(journal.data() + 104, 4));
    std::size_t at = HeaderSize;
    while (journal.size() - at >= pf::JournalEntryHeadSize + 4) {
      std::size_t length = GetLe(journal.data() + at + 12, 4);
      std::size_t room = journal.size() - at - pf::JournalEntryHeadSize - 4;
      if (length > room) break;
      std::size_t body = pf::JournalEntryHeadSize + length;
      PutLe(journal.data() + at + body, Crc32(headerCrc, journal.data() + at, body), 4);
      at += body + 4;
    }
  }
  Put(journalName, journal);

  DbfTable t;
  t.FileName = p.Table;
  DbfOpen(t);
  CheckStatus("DbfOpen");
  bool left = access(journalName.c_str(), F_OK) == 0;
  if (DbfOk) {
    // Played back and removed, or left as another file's and named.
    FUZZ_CHECK(!left || t.ForeignJournal == journalName);
    for (std::int32_t n = 1; n <= t.RecordCount && n <= 100; ++n) {
      DbfReadRecord(t, n);
      CheckStatus("DbfReadRecord");
    }
    t.State = Opened;
    DbfClose(t);
    CheckStatus("DbfClose");
  } else if (pf::FileIsOpen(t.File)) {
    DbfClose(t);
  }
  // Whatever the journal said, the files keep their names and nothing else
  // beside them was made.
  FUZZ_CHECK(access(p.Table.c_str(), F_OK) == 0);
  std::remove(journalName.c_str());
  return 0;
}
