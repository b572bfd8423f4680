// Opening the xBase family's tables read-only, their fields and _NullFlags
// bits, their memo files, and reading their values.
#include "family/family.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

#include "dbf/header.h"

namespace {

namespace pf = dbf::platform;

// Opens a table of another xBase version behind a DbfTable handle, turns its header into
// DbfFamilyField entries and reads single values from the record that handle holds. DbfFamilyOpen
// runs ParseHeader, which checks the fields and hands out flag bits, and then OpenMemo, which
// needs the version and fields found there. DbfReadFamilyValue slices the field out of the record
// buffer and sends memo pointers on through ResolveMemo, the same route the batch callbacks take.
// Results travel in the shared pair DbfError and DbfOk: the steps set DbfError, and Finish derives
// DbfOk from it before control returns to the caller.
void Finish() { DbfOk = DbfError == 0; }

constexpr std::size_t Dbase7HeaderSize = 68;  // the longest fixed part of a header
constexpr std::size_t MemoHeaderSize = 512;   // every memo file's header block

std::uint16_t LeWord(const std::uint8_t* b) {
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
// Each byte is widened to 32 unsigned bits before its shift, because a byte of 0x80 or more
// shifted by 24 as an int would reach the sign bit. The bytes 08 01 00 00 give 0x0108, or 264.
std::uint32_t LeLong(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint16_t BeWord(const std::uint8_t* b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
std::uint32_t BeLong(const std::uint8_t* b) {
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}

// The switch has no default, so a compiler can warn when a new dialect is not mapped. The return
// after it serves only values outside the enumeration.
DbfFamilyVersion VersionOf(dbf::format::Dialect dialect) {
  switch (dialect) {
    case dbf::format::Dialect::DbaseII:
      return DbfFamilyVersion::DbaseII;
    case dbf::format::Dialect::DbaseIII:
      return DbfFamilyVersion::DbaseIII;
    case dbf::format::Dialect::DbaseIV:
      return DbfFamilyVersion::DbaseIV;
    case dbf::format::Dialect::Dbase7:
      return DbfFamilyVersion::Dbase7;
    case dbf::format::Dialect::FoxPro:
      return DbfFamilyVersion::FoxPro;
    case dbf::format::Dialect::VisualFoxPro:
      return DbfFamilyVersion::VisualFoxPro;
  }
  return DbfFamilyVersion::DbaseIII;
}

// Version and field refusals keep a code of their own; whatever else the parser refuses is
// reported as a header error.
std::int16_t CodeOf(dbf::header::Refusal refusal) {
  switch (refusal) {
    case dbf::header::Refusal::Version:
      return ErrFamilyVersion;
    case dbf::header::Refusal::Field:
      return ErrFamilyField;
    default:
      return ErrFamilyHeader;
  }
}

// A field name as a message shows it: bytes outside printable ASCII as \xNN.
std::string Printable(std::string_view name) {
  std::string text;
  pf::HeapGuard([&] {
    for (char c : name) {
      // Without the cast a char above 0x7F may be negative, and its sign extension would print as
      // \xFFFFFFE9 instead of \xE9.
      auto u = static_cast<std::uint8_t>(c);
      if (u >= 0x20 && u < 0x7F) {
        text += c;
      } else {
        char hex[8];
        static_cast<void>(std::snprintf(hex, sizeof hex, "\\x%02X", u));
        text += hex;
      }
    }
  });
  return text;
}

// The text is cut at 255 characters, which snprintf ends with a zero byte. The arguments go
// through C varargs, so a string must be passed as its c_str().
template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  static_cast<void>(std::snprintf(text, sizeof text, format, args...));
  return text;
}

// Counts fields from 1, as a reader of the message does. The name is joined on outside Format, so
// its length cannot cut the message and a percent sign in it is not taken as a directive.
std::string FieldWords(std::size_t index, const DbfFamilyField& field) {
  return Format("field %zu `", index + 1) + Printable(field.Name.View()) + "`";
}

// A refused open: the file is closed and nothing is held.
void Refuse(DbfFamilyTable& table, std::int16_t code, std::string message) {
  // The message is built by the caller and taken by value, so it may quote a field of this table.
  // Once the fields are given back here, a caller's reference into them is dead, and callers must
  // return at once.
  pf::HeapGuard([&] { table.Message = std::move(message); });
  static_cast<void>(pf::FileClose(table.Table.File));
  pf::HeapGiveBack(table.Fields);
  pf::HeapGiveBack(table.Table.RecordBuffer);
  table.Table.State = Closed;
  // Set last, so that the reason for the refusal is what the caller finds, whatever the close
  // returned.
  DbfError = code;
}

// The width a binary type must have, 0 for the types of any width.
std::size_t FixedWidth(DbfFamilyVersion version, char type) {
  switch (type) {
    case 'I':
    case '+':
      return 4;
    case 'Y':
    case 'T':
    case '@':
    case 'O':
      return 8;
    case 'B':
      return DbfFamilyIsMemoType(version, type) ? 0 : 8;
    default:
      return 0;
  }
}

// Each field's own checks: a width its type can have.
bool CheckFields(DbfFamilyTable& table) {
  bool oldVersion =
      table.Version == DbfFamilyVersion::DbaseIII || table.Version == DbfFamilyVersion::DbaseII;
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfFamilyField& f = table.Fields[i];
    std::size_t width = FixedWidth(table.Version, f.Type);
    if (width != 0 && f.Length != width) {
      Refuse(table, ErrFamilyField,
             FieldWords(i, f) + Format(" of type %c has length %u, not %zu", f.Type,
                                       static_cast<unsigned>(f.Length), width));
      return false;
    }
    // DbfOpen reads dBase III fields of length 0 (as blanks); the later
    // versions never write one.
    if (f.Length == 0 && !oldVersion) {
      Refuse(table, ErrFamilyField, FieldWords(i, f) + " has length 0");
      return false;
    }
  }
  return true;
}

// Hands out the _NullFlags bits in field order: a V or Q field takes its
// length bit, then, if it can be null, its null bit; any other field that can
// be null takes a null bit.
bool AssignNullBits(DbfFamilyTable& table) {
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    DbfFamilyField& f = table.Fields[i];
    if (f.Type == '0') {
      // Every field of type 0 is hidden, whatever the version, but only the first one serves as
      // the source of the flags.
      f.Hidden = true;
      if (table.NullFlagsField < 0) table.NullFlagsField = static_cast<int>(i);
    }
  }
  // Only Visual FoxPro has flags; without a _NullFlags field nothing is null
  // by flag and every V and Q field is read whole.
  if (table.Version != DbfFamilyVersion::VisualFoxPro || table.NullFlagsField < 0) return true;
  int bit = 0;
  // For example, a nullable V field, a plain N field and a nullable C field get length bit 0 and
  // null bit 1, no bit, and null bit 2. The order of the fields and of the two tests decides the
  // numbers, so changing either would read the wrong flags.
  for (DbfFamilyField& f : table.Fields) {
    if (f.Hidden) continue;
    if (f.Type == 'V' || f.Type == 'Q') f.LengthBit = static_cast<std::int16_t>(bit++);
    if ((f.Flags & DbfFieldNullable) != 0) f.NullBit = static_cast<std::int16_t>(bit++);
  }
  const DbfFamilyField& flags = table.Fields[static_cast<std::size_t>(table.NullFlagsField)];
  // The bits handed out must fit the flags field: one byte carries 8, so a ninth bit refuses the
  // table here instead of pointing past the flags when a value is read.
  if (static_cast<std::size_t>(bit) > std::size_t{8} * flags.Length) {
    Refuse(table, ErrFamilyField,
           Format("the _NullFlags field holds %u bits but the fields need %d",
                  static_cast<unsigned>(flags.Length) * 8, bit));
    return false;
  }
  return true;
}

// Reads n bytes at position into out; false when fewer came.
bool ReadAt(pf::File& file, std::int64_t position, void* out, std::size_t n) {
  std::size_t got = 0;
  DbfError = pf::FileSeek(file, position);
  if (DbfError == 0) DbfError = pf::FileRead(file, out, n, got);
  return DbfError == 0 && got == n;
}

// Reads the start of the header, parses it, and parses again over the whole header when the parser
// asks for more bytes through Wanted. The first read has no seek before it, so the file must still
// stand at its start. On failure Refuse has closed the file and DbfError holds the code, which is
// what DbfFamilyOpen tests afterwards.
void ParseHeader(DbfFamilyTable& table, std::int64_t size) {
  namespace hd = dbf::header;
  // The fixed part first: it tells the header's length, read then whole.
  std::array<std::uint8_t, Dbase7HeaderSize> start{};
  // Asks for no more than the file holds: 40 bytes of a 40-byte file, 68 of a longer one, and none
  // when the size is negative.
  std::size_t want = size < static_cast<std::int64_t>(start.size())
                         ? static_cast<std::size_t>(size < 0 ? 0 : size)
                         : start.size();
  std::size_t got = 0;
  DbfError = pf::FileRead(table.Table.File, start.data(), want, got);
  if (DbfError != 0) return Refuse(table, DbfError, "the header cannot be read");
  hd::Header header;
  hd::Parse(start.data(), got, size, hd::Acceptance::Family, header);
  const std::uint8_t* bytes = start.data();
  std::vector<std::uint8_t> whole;
  if (header.Refused == hd::Refusal::None && header.Wanted != 0) {
    // The header length is 16 bits and lies within the file: safe to obtain.
    pf::HeapObtain(whole, header.Wanted, std::uint8_t{0});
    // The seek back to 0 matters, since the first read has moved the file position and the buffer
    // must hold the header from its first byte.
    if (!ReadAt(table.Table.File, 0, whole.data(), whole.size())) {
      if (DbfError != 0) return Refuse(table, DbfError, "the header cannot be read");
      return Refuse(table, ErrFamilyHeader, "the file was cut while its header was read");
    }
    hd::Parse(whole.data(), whole.size(), size, hd::Acceptance::Family, header);
    bytes = whole.data();
  }
  // Filled in before the refusal is tested, so a refused table can still tell its version, flags
  // and language driver.
  if (header.Layout != nullptr) {
    table.Version = VersionOf(header.Layout->Family);
    table.VersionByte = header.VersionByte;
  }
  table.TableFlags = header.TableFlags;
  table.LanguageDriver = header.LanguageDriver;
  if (header.Refused != hd::Refusal::None) {
    return Refuse(table, CodeOf(header.Refused), std::move(header.Message));
  }
  pf::HeapGuard([&] {
    table.LanguageDriverName.assign(header.DriverName.View());
    table.Fields.reserve(header.Fields.size());
    for (const hd::Field& f : header.Fields) {
      DbfFamilyField field;
      field.Name = f.Name.View();
      field.Type = f.Type;
      field.Length = f.Length;
      field.Decimals = f.Decimals;
      field.Offset = f.Offset;
      field.Flags = f.Flags;
      field.AutoIncrementNext = f.AutoIncrementNext;
      field.AutoIncrementStep = f.AutoIncrementStep;
      table.Fields.push_back(field);
    }
  });
  table.Terminator = header.Terminator;
  // The bits come after the widths are checked, and both functions refuse the table themselves.
  // The handle below is marked Opened only when both agree.
  if (!CheckFields(table) || !AssignNullBits(table)) return;

  DbfTable& t = table.Table;
  std::memcpy(t.HeaderImage.data(), bytes,
              std::min<std::size_t>(header.HeaderLength, t.HeaderImage.size()));
  t.HeaderLength = static_cast<std::uint16_t>(header.HeaderLength);
  t.RecordLength = header.RecordLength;
  t.RecordCount = static_cast<std::int32_t>(header.RecordCount);
  // The fields live in table.Fields, with their offsets and flags, so the inner handle counts none
  // of its own.
  t.FieldCount = 0;
  t.State = Opened;
  // Blank until a record is read. Its size is the record length, against which DbfReadFamilyValue
  // checks a field before it looks at the bytes.
  pf::HeapObtain(t.RecordBuffer, header.RecordLength, std::uint8_t{' '});
}

// ---------------------------------------------------------------------------
// Memo files
// ---------------------------------------------------------------------------

DbfFamilyMemoKind MemoKindOf(const DbfFamilyTable& table) {
  bool any = false;
  for (const DbfFamilyField& f : table.Fields) {
    any = any || (!f.Hidden && DbfFamilyIsMemoType(table.Version, f.Type));
  }
  if (!any) return DbfFamilyMemoKind::None;
  switch (table.Version) {
    case DbfFamilyVersion::DbaseII:
    case DbfFamilyVersion::DbaseIII:
      return DbfFamilyMemoKind::DbaseIII;
    case DbfFamilyVersion::DbaseIV:
    case DbfFamilyVersion::Dbase7:
      return DbfFamilyMemoKind::DbaseIV;
    case DbfFamilyVersion::FoxPro:
    case DbfFamilyVersion::VisualFoxPro:
      return DbfFamilyMemoKind::FoxPro;
  }
  return DbfFamilyMemoKind::None;
}

std::int16_t OpenMemoNamed(DbfFamilyMemo& memo, const std::string& name) {
  std::int16_t code = pf::FileBind(memo.File.File, name);
  if (code == 0) code = pf::FileOpen(memo.File.File);
  if (code == 0) memo.File.File.ReadOnly = true;  // nothing is written through the family
  return code;
}

// Learns the block size, by which each memo pointer is later multiplied. On failure DbfError and
// OpenReason are set and BlockSize is left as it was; OpenMemo then closes the file.
void ReadMemoHeader(DbfFamilyMemo& memo) {
  std::array<std::uint8_t, MemoHeaderSize> header{};
  std::size_t got = 0;
  DbfMemoFile& file = memo.File;
  DbfError = pf::FileRead(file.File, header.data(), header.size(), got);
  if (DbfError == 0) DbfError = pf::FileSize(file.File, file.Size);
  if (DbfError != 0) {
    memo.OpenReason = pf::IoCodeText(DbfError);
    return;
  }
  if (got < header.size()) {
    DbfError = ErrNotMemoFile;
    memo.OpenReason = "shorter than its header block";
    return;
  }
  std::uint32_t blockSize = DbfMemoBlockSize;
  // FoxPro stores these numbers high byte first and the others low byte first. The bytes 00 40 at
  // offset 6 thus give blocks of 64 bytes, where the other order would give 16384.
  if (memo.Kind == DbfFamilyMemoKind::FoxPro) {
    file.NextFree = BeLong(header.data());
    blockSize = BeWord(header.data() + 6);
  } else {
    file.NextFree = LeLong(header.data());
    if (memo.Kind == DbfFamilyMemoKind::DbaseIV) blockSize = LeWord(header.data() + 20);
  }
  // With a block size of 0 every pointer would lead to the start of the file.
  if (blockSize == 0) {
    DbfError = ErrNotMemoFile;
    memo.OpenReason = "block size 0";
    return;
  }
  file.BlockSize = blockSize;
}

// Finds, opens and checks the memo file beside the table. A failure is not an error of the table:
// it is kept in OpenError and OpenReason, Available stays false, and each memo read later turns
// Invalid with that reason.
void OpenMemo(DbfFamilyTable& table) {
  DbfFamilyMemo& memo = table.Memo;
  memo.Kind = MemoKindOf(table);
  if (memo.Kind == DbfFamilyMemoKind::None) return;
  // Set before the file is looked for, so it tells that the table has memo fields even when their
  // file cannot be opened.
  table.Table.HasMemo = true;
  std::string_view extension = memo.Kind == DbfFamilyMemoKind::FoxPro ? "fpt" : "dbt";
  std::string name;
  // By the name as given: what the reader names in what it shows.
  std::int16_t code = DbfFindSibling(table.Table.FileName.View(), extension, name);
  // A table named like its memo file has none.
  if (name == table.Table.FileName.View()) {
    code = pf::IoBadName;
  }
  if (code == 0) code = OpenMemoNamed(memo, name);
  pf::HeapGuard([&] { memo.Name = name; });
  DbfError = code;
  if (code != 0) {
    memo.OpenReason = pf::IoCodeText(code);
  } else {
    ReadMemoHeader(memo);
    // The result of the close is dropped so that DbfError still holds why the header was refused;
    // the lines below record it.
    if (DbfError != 0) static_cast<void>(pf::FileClose(memo.File.File));
  }
  memo.File.OpenError = DbfError;
  memo.File.Available = DbfError == 0;
  DbfError = 0;  // the table opens without its memo file
}

// Marks only the value and leaves DbfError alone. The code goes into out.Code, from which
// DbfReadFamilyValue sets the status.
void SetInvalid(DbfValue& out, std::int16_t code, std::string_view reason) {
  out.Kind = DbfValueKind::Invalid;
  out.Code = code;
  out.Text.clear();
  pf::HeapGuard([&] { out.Reason.assign(reason); });
}

// A memo that carries its length: checked against the limit and the file
// before a byte of it is read.
void ReadCounted(DbfMemoFile& file, std::int64_t start, std::uint32_t length, DbfValue& out) {
  // The length comes from the file and may be any 32-bit number, so both tests stand before the
  // resize: a damaged length must not make Stored grow to gigabytes.
  if (length > file.Limit) return SetInvalid(out, ErrMemoTooLong, "memo longer than the limit");
  // The sum is taken in 64 bits, where it cannot wrap. A memo may end exactly at the end of the
  // file: start 520 and length 100 pass when the size is 620 and fail at 619.
  if (start + static_cast<std::int64_t>(length) > file.Size) {
    return SetInvalid(out, ErrMemoUnterminated,
                      Format("memo of %u bytes runs past the end of the memo file", length));
  }
  pf::HeapGuard([&] { file.Stored.resize(length); });
  if (!ReadAt(file.File, start, file.Stored.data(), length)) {
    if (DbfError != 0) return SetInvalid(out, DbfError, pf::IoCodeText(DbfError));
    return SetInvalid(out, ErrMemoUnterminated, "memo runs past the end of the memo file");
  }
  out.Kind = DbfValueKind::Memo;
}

// Reads the memo at out.MemoBlock into the memo file's Stored bytes; leaves
// Kind Memo on success, Invalid otherwise.
void ReadStoredMemo(DbfFamilyMemo& memo, bool binary, DbfValue& out) {
  DbfMemoFile& file = memo.File;
  if (!file.Available) {
    return SetInvalid(out, ErrMemoUnavailable, "memo file unavailable: " + memo.OpenReason);
  }
  // The size is learnt at every read, as for dBase III memos.
  DbfError = pf::FileSize(file.File, file.Size);
  if (DbfError != 0) return SetInvalid(out, DbfError, pf::IoCodeText(DbfError));
  // Widened before the multiplication, so a high block number does not overflow 32 bits. Block 9
  // of 64 bytes starts at 576.
  std::int64_t start = static_cast<std::int64_t>(out.MemoBlock) * file.BlockSize;
  bool dbaseIII = memo.Kind == DbfFamilyMemoKind::DbaseIII;
  // With small blocks a low number points into the 512 header bytes: block 7 of 64 bytes starts at
  // 448 and is refused, block 8 at 512 is the first that passes. The dBase III kind is left to
  // DbfReadMemoBytes.
  if (!dbaseIII && start < static_cast<std::int64_t>(MemoHeaderSize)) {
    return SetInvalid(out, ErrInvalidValue, "memo block inside the memo file's header");
  }
  if (start >= file.Size) {
    return SetInvalid(out, ErrMemoBeyondEnd, "memo block beyond the memo file");
  }
  std::array<std::uint8_t, 8> head{};
  // Not read for dBase III, whose memos carry no length. False with DbfError 0 means that fewer
  // than 8 bytes were left: an error for FoxPro, while a dBase IV block then falls through to the
  // read without a length.
  bool whole = !dbaseIII && ReadAt(file.File, start, head.data(), head.size());
  if (DbfError != 0) return SetInvalid(out, DbfError, pf::IoCodeText(DbfError));
  if (memo.Kind == DbfFamilyMemoKind::FoxPro) {
    if (!whole) {
      return SetInvalid(out, ErrMemoUnterminated,
                        "memo header cut off at the end of the memo file");
    }
    // Type 1 is text; 0 (picture) and 2 (object) are binary.
    if (!binary && BeLong(head.data()) != 1) {
      return SetInvalid(out, ErrInvalidValue, "binary memo in a text field");
    }
    // The second number of the 8-byte start counts the memo's bytes alone, without that start, so
    // it is passed on as it is.
    return ReadCounted(file, start + 8, BeLong(head.data() + 4), out);
  }
  if (memo.Kind == DbfFamilyMemoKind::DbaseIV && whole && head[0] == 0xFF && head[1] == 0xFF &&
      head[2] == 0x08 && head[3] == 0x00) {
    std::uint32_t length = LeLong(head.data() + 4);  // the 8 bytes before the memo included
    // Tested before the subtraction, which would wrap in unsigned arithmetic: a length of 5 would
    // become 4294967293. A stored length of 108 means 100 bytes of memo.
    if (length < 8) {
      return SetInvalid(out, ErrInvalidValue,
                        Format("memo length %u is shorter than its own 8-byte start", length));
    }
    return ReadCounted(file, start + 8, length - 8, out);
  }
  // A block without a length reads as a dBase III memo, up to its 0x1A.
  DbfMemoSpan span;
  DbfReadMemoBytes(file, out.MemoBlock, file.Stored, span);
  if (DbfError != 0) return SetInvalid(out, span.Code, span.Reason);
  out.Kind = DbfValueKind::Memo;
}

// The memo a pointer names, read into out: Text or Binary by the field's
// type, Invalid with the reason otherwise.
void ResolveMemo(DbfFamilyMemo& memo, const DbfCodePage& codePage, const DbfFamilyField& f,
                 DbfValue& out) {
  // Only an M field without the binary flag is decoded through the code page; the bytes of the
  // others are handed over unchanged.
  bool binary = f.Type != 'M' || (f.Flags & DbfFieldBinary) != 0;
  ReadStoredMemo(memo, binary, out);
  if (out.Kind != DbfValueKind::Memo) return;
  if (binary) {
    // Copied, because the next memo read through this file reuses Stored.
    pf::HeapGuard([&] { out.Text.assign(memo.File.Stored); });
    out.Kind = DbfValueKind::Binary;
  } else {
    DbfReadTextBytes(codePage, memo.File.Stored, out);
  }
}

}  // namespace

void DbfFamilyOpen(DbfFamilyTable& table, std::string_view fileName) {
  DbfError = 0;
  // Tested before anything is reset, so a table that is already open keeps its fields and its memo
  // file.
  if (pf::FileIsOpen(table.Table.File)) {
    DbfError = pf::IoAlreadyOpen;
    return Finish();
  }
  // A handle may be used again after a close or a refusal, so whatever the last table left is
  // cleared before the new one is read.
  table.Message.clear();
  table.Fields.clear();
  table.NullFlagsField = -1;
  table.Terminator = dbf::format::Terminator;
  table.TableFlags = 0;
  table.LanguageDriver = 0;
  table.LanguageDriverName.clear();
  table.Memo = DbfFamilyMemo();
  table.Table.HasMemo = false;
  table.Table.FileName = fileName;
  if (table.Table.FileName.Cut) {
    DbfError = pf::IoBadName;  // cut, it would name another file
  } else {
    DbfError = pf::FileBind(table.Table.File, table.Table.FileName);
  }
  if (DbfError == 0) DbfError = pf::FileOpen(table.Table.File);
  if (DbfError != 0) {
    // The code's text is copied into a std::string because %s needs a closing zero byte; the
    // temporary lives until Format has returned.
    table.Message =
        Format("the table cannot be opened: %s", std::string(pf::IoCodeText(DbfError)).c_str());
    return Finish();
  }
  // A table this library wrote may hold an interrupted transaction: it is
  // put back before a byte is read.
  DbfRecoverJournal(table.Table);
  if (DbfError != 0) {
    table.Message = Format("an interrupted transaction cannot be rolled back: %s",
                           std::string(DbfStatusText(DbfError)).c_str());
    return Finish();
  }
  // Set only after the journal has been dealt with, since putting back an interrupted transaction
  // has to write to the table.
  table.Table.File.ReadOnly = true;  // every write through this handle is refused
  std::int64_t size = 0;
  DbfError = pf::FileSize(table.Table.File, size);
  if (DbfError != 0) {
    Refuse(table, DbfError, "the table's size cannot be learnt");
    return Finish();
  }
  ParseHeader(table, size);
  if (DbfError == 0) OpenMemo(table);
  Finish();
}

void DbfFamilyClose(DbfFamilyTable& table) {
  DbfMemoClose(table.Memo.File);
  DbfClose(table.Table);
  // Kept when the close reports an error, so the handle still describes its table.
  if (DbfError == 0) pf::HeapGiveBack(table.Fields);
  Finish();
}

// Takes the code page from the digits after DB: a name starting DB437 gives CP437 and one starting
// DB1252 gives CP1252, while DBWIN stands for CP1252. At most four digits are taken and fewer than
// three give an empty string, which the caller treats as no code page.
std::string DbfFamilyDriverCodePage(std::string_view driverName) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (driverName.size() >= 5 && driverName.substr(0, 2) == "DB") {
    std::string_view rest = driverName.substr(2);
    if (rest.substr(0, 3) == "WIN") return "CP1252";
    std::size_t n = 0;
    while (n < rest.size() && n < 4 && digit(rest[n])) ++n;
    if (n >= 3) return "CP" + std::string(rest.substr(0, n));
  }
  return {};
}

// The driver name is the last resort: it is tried only when the caller's name and the table yield
// no code page. It is opened into a separate object, so a failure leaves codePage as
// DbfCodePageOpen set it.
void DbfFamilyCodePageOpen(DbfCodePage& codePage, const DbfFamilyTable& table,
                           std::string_view callerName) {
  DbfCodePageOpen(codePage, table.Table, callerName);
  if (DbfError != 0 || codePage.Source != DbfCodePageSource::None) return;
  std::string name = DbfFamilyDriverCodePage(table.LanguageDriverName);
  if (name.empty()) return;
  DbfCodePage named;
  DbfCodePageOpen(named, table.Table, name);
  if (DbfError == 0) {
    named.Source = DbfCodePageSource::DriverName;
    codePage = std::move(named);
  }
  DbfError = 0;  // a driver this system cannot convert counts as none
  Finish();
}

// Works on the record that the handle's buffer holds now, so the caller reads the record first. An
// Invalid memo also fails the call, with the value's own code as the status.
void DbfReadFamilyValue(DbfFamilyTable& table, const DbfCodePage& codePage, int field,
                        DbfValue& out, const DbfReadOptions& options) {
  const std::vector<std::uint8_t>& record = table.Table.RecordBuffer;
  auto view = [&](const DbfFamilyField& f, std::string_view& bytes) {
    // Added up as size_t, so offset and length cannot wrap. The test also catches a buffer that is
    // empty or belongs to a shorter record.
    if (static_cast<std::size_t>(f.Offset) + f.Length > record.size()) return false;
    bytes = std::string_view(reinterpret_cast<const char*>(record.data()) + f.Offset, f.Length);
    return true;
  };
  std::string_view bytes;
  std::string_view nullFlags;
  DbfError = 0;
  if (field < 0 || static_cast<std::size_t>(field) >= table.Fields.size()) {
    DbfError = ErrNoSuchField;
  } else if (!view(table.Fields[static_cast<std::size_t>(field)], bytes) ||
             (table.NullFlagsField >= 0 &&
              !view(table.Fields[static_cast<std::size_t>(table.NullFlagsField)], nullFlags))) {
    DbfError = pf::IoFileNotOpen;  // the handle holds no record of this table
  }
  if (DbfError != 0) {
    out.Kind = DbfValueKind::Null;
    // Emptied so that out does not keep a view of bytes from an earlier read.
    out.Raw = {};
    return Finish();
  }
  const DbfFamilyField& f = table.Fields[static_cast<std::size_t>(field)];
  DbfReadFamilyBytes(table.Version, f, codePage, bytes, nullFlags, out, options);
  if (out.Kind != DbfValueKind::Memo) return;
  ResolveMemo(table.Memo, codePage, f, out);
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}

// The batch keeps the table's address, so the table must neither move nor end while the batch uses
// it. Memos are read through the table's own file and Stored buffer, so two threads must not do
// this at once; DbfFamilyUseCopyInBatch gives each a memo file of its own.
void DbfFamilyUseInBatch(DbfBatch& batch, DbfFamilyTable& table) {
  batch.FamilyMemoContext = &table;
  batch.FamilyMemoReader = [](void* context, const DbfCodePage& codePage, int field,
                              DbfValue& out) {
    auto& t = *static_cast<DbfFamilyTable*>(context);
    ResolveMemo(t.Memo, codePage, t.Fields[static_cast<std::size_t>(field)], out);
  };
}

// The copy has its own memo file state but only points to the table for the fields, so the table
// must stay open and in place as long as the copy is used.
void DbfFamilyMemoOpenCopy(const DbfFamilyTable& table, DbfFamilyMemoCopy& copy) {
  copy.Table = &table;
  copy.Memo.Kind = table.Memo.Kind;
  copy.Memo.Name = table.Memo.Name;
  copy.Memo.OpenReason = table.Memo.OpenReason;
  DbfMemoOpenCopy(table.Memo.File, copy.Memo.File);  // sets the status pair
}

void DbfFamilyUseCopyInBatch(DbfBatch& batch, DbfFamilyMemoCopy& copy) {
  batch.FamilyMemoContext = &copy;
  batch.FamilyMemoReader = [](void* context, const DbfCodePage& codePage, int field,
                              DbfValue& out) {
    // The cast must name the type stored in FamilyMemoContext above; a void pointer carries
    // nothing to check it by, so context and reader are set as a pair.
    auto& c = *static_cast<DbfFamilyMemoCopy*>(context);
    ResolveMemo(c.Memo, codePage, c.Table->Fields[static_cast<std::size_t>(field)], out);
  };
}

void DbfFamilyBatchPrepare(DbfBatch& batch, const DbfFamilyTable& table,
                           const DbfCodePage& codePage) {
  DbfBatchPrepareFamily(batch, table.Version, table.Fields, table.NullFlagsField,
                        static_cast<std::uint16_t>(table.Table.RecordLength), codePage);
}

// Starts with the names held in table.Fields and replaces them with those of a fresh parse of the
// header. When that read fails or the header no longer matches, names keeps the first set, so it
// has one entry for each field either way.
void DbfFamilyFieldNames(DbfTable& table, std::vector<std::string>& names) {
  DbfError = 0;
  pf::HeapGuard([&] {
    names.clear();
    for (const DbfField& f : table.Fields) names.emplace_back(f.Name.View());
  });
  if (table.Fields.empty()) return Finish();
  // The header as DbfOpen parsed it, by the same parser: the names whole.
  std::vector<std::uint8_t> header;
  pf::HeapObtain(header, table.HeaderLength, std::uint8_t{0});
  if (!ReadAt(table.File, 0, header.data(), header.size())) {
    if (DbfError == 0) DbfError = ErrPartialRecord;
    return Finish();
  }
  dbf::header::Header parsed;
  dbf::header::Parse(header.data(), header.size(), table.HeaderLength,
                     dbf::header::Acceptance::Table, parsed);
  // A header that changed since the open keeps the names DbfOpen read.
  if (parsed.Reached != dbf::header::Step::Done || parsed.Fields.size() != names.size()) {
    return Finish();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    pf::HeapGuard([&] { names[i].assign(parsed.Fields[i].Name.View()); });
  }
  Finish();
}

namespace {

// A name in upper case, as names are compared.
std::string Folded(std::string_view name) {
  // Only a to z change. Bytes above 0x7F stay as they are, so accented letters in different case
  // count as different names.
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

}  // namespace

// Gives the index of the first earlier name that matches without regard to case, or -1. For ITEM,
// QTY, item and i = 2 it gives 0. The index i must lie within names.
int DbfRepeatedName(const std::vector<std::string>& names, std::size_t i) {
  std::string folded = Folded(names[i]);
  for (std::size_t j = 0; j < i; ++j) {
    if (Folded(names[j]) == folded) return static_cast<int>(j);
  }
  return -1;
}

// Keeps the order and the number of names: the first holder of a name keeps it, and a later one
// gets _2, _3 and so on. For A, a, A_2 the second becomes a_3, since a_2 would take the name of
// the third, and renamed receives "a as a_3".
std::vector<std::string> DbfUniqueNames(const std::vector<std::string>& names,
                                        const std::vector<std::string>& reserved,
                                        std::vector<std::string>& renamed) {
  std::vector<std::string> unique;
  // Strings only: an exhausted heap stops the program, as everywhere here.
  pf::HeapGuard([&] {
    std::vector<std::string> taken;  // folded names in use so far
    taken.reserve(reserved.size() + names.size());
    for (const std::string& name : reserved) taken.push_back(Folded(name));
    auto used = [&](const std::string& folded) {
      for (const std::string& t : taken) {
        if (t == folded) return true;
      }
      return false;
    };
    // A new name must not take the name of a later field either.
    std::vector<std::string> all = taken;
    // This list holds the reserved and the original names, while taken also gathers the names made
    // up on the way. A candidate has to be missing from both.
    for (const std::string& name : names) all.push_back(Folded(name));
    for (const std::string& name : names) {
      std::string folded = Folded(name);
      if (!used(folded)) {
        taken.push_back(folded);
        unique.push_back(name);
        continue;
      }
      for (int n = 2;; ++n) {
        std::string candidate = name;
        candidate += "_" + std::to_string(n);
        std::string foldedCandidate = Folded(candidate);
        bool clash = used(foldedCandidate);
        for (const std::string& a : all) clash = clash || a == foldedCandidate;
        if (clash) continue;
        taken.push_back(foldedCandidate);
        std::string note = name;
        note += " as ";
        note += candidate;
        renamed.push_back(std::move(note));
        unique.push_back(std::move(candidate));
        break;
      }
    }
  });
  return unique;
}

// The version byte decides first: any value but 0x02, 0x03 and 0x83 answers true. With types set,
// one field of a type other than C, N, D, L or M is enough as well, hidden fields included.
bool DbfFamilyBeyondDbaseIII(const DbfFamilyTable& table, bool types) {
  std::uint8_t v = table.VersionByte;
  if (v != 0x02 && v != 0x03 && v != 0x83) return true;
  if (!types) return false;
  for (const DbfFamilyField& f : table.Fields) {
    if (std::string_view("CNDLM").find(f.Type) == std::string_view::npos) return true;
  }
  return false;
}

// Refuses without looking at its arguments, so the answer is the same for a closed table or a
// record number out of range.
void DbfFamilyWriteRecord(DbfFamilyTable&, std::int32_t) {
  DbfError = ErrFamilyReadOnly;
  Finish();
}

void DbfFamilyAppendRecord(DbfFamilyTable&) {
  DbfError = ErrFamilyReadOnly;
  Finish();
}
