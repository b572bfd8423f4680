// Creating, opening, reading, writing and closing dBase table files.
#include "dbf/dbf.h"

#include <limits>

#include "dbf/format.h"
#include "dbf/header.h"

constinit thread_local std::int16_t DbfError = 0;
constinit thread_local bool DbfOk = false;

const char* DbfLastMessage() {
  if (DbfError == 0) return "";
  switch (DbfError) {
#define DBF_LAST_MESSAGE_CASE(name, number, python, text) \
  case number:                                            \
    return text;
#define DBF_IO_CODE DBF_LAST_MESSAGE_CASE
#define DBF_RUN_TIME_CODE(name, number, python, text, status) \
  case number:                                                \
    return status;
#define DBF_TABLE_CODE DBF_LAST_MESSAGE_CASE
#define DBF_VALUE_CODE DBF_LAST_MESSAGE_CASE
#define DBF_FAMILY_CODE DBF_LAST_MESSAGE_CASE
#define DBF_BATCH_CODE DBF_LAST_MESSAGE_CASE
#include "platform/codes.def"
#undef DBF_LAST_MESSAGE_CASE
    default:
      // The file layer's text for a number below the table's codes.
      return DbfError > 0 && DbfError < ErrNotDbf ? "I/O fault" : "Unknown status";
  }
}

namespace {

namespace fmt = dbf::format;
namespace pf = dbf::platform;

constexpr std::int32_t MaxRecordNumber = std::numeric_limits<std::int32_t>::max();

bool IsValidType(char type) {
  switch (type) {
    case 'C':
    case 'D':
    case 'L':
    case 'M':
    case 'N':
      return true;
    default:
      return false;
  }
}
static_assert(ValidFieldTypes == "CDLMN", "IsValidType lists the same letters");

// A name the descriptor cannot give back: it would read back cut at the NUL,
// or its first byte would read back as the end of the descriptors.
bool IsStorableName(std::string_view name) {
  return name.find('\0') == std::string_view::npos &&
         (name.empty() || static_cast<std::uint8_t>(name[0]) != fmt::Terminator);
}

// The byte position of record n (n >= 1), in 64 bits so that no length or
// count of a file can wrap it.
std::int64_t RecordPosition(const DbfTable& table, std::int32_t n) {
  return static_cast<std::int64_t>(table.HeaderLength) +
         static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(table.RecordLength);
}

// Whether the handle holds a record buffer to move records through.
bool HoldsRecordBuffer(const DbfTable& table) {
  return table.RecordBuffer.size() >= table.RecordLength && !table.RecordBuffer.empty();
}

void Finish() { DbfOk = DbfError == 0; }

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

using HeaderBlock = std::array<std::uint8_t, fmt::MaxHeaderLength + 1>;

// The layout a creation composes; it reaches the handle only once the file
// is created, so that a refused creation leaves the handle as it was.
struct Layout {
  std::int16_t FieldCount = 0;
  std::uint16_t HeaderLength = 0;
  std::uint16_t RecordLength = 1;  // the deletion flag
  bool HasMemo = false;
};

void BuildFieldDescriptor(Layout& layout, DbfField& field, std::uint8_t* slot) {
  std::memcpy(slot, field.Name.Bytes.data(), field.Name.size());
  slot[fmt::TypeOffset] = static_cast<std::uint8_t>(field.Type);
  slot[fmt::V3LengthOffset] = field.Length;
  if (field.Type != 'N') field.Decimals = 0;
  slot[fmt::V3DecimalsOffset] = field.Decimals;
  field.Offset = static_cast<std::int16_t>(layout.RecordLength);
  layout.RecordLength = static_cast<std::uint16_t>(layout.RecordLength + field.Length);
  if (!IsValidType(field.Type) || !IsStorableName(field.Name)) DbfError = ErrBadField;
  if (field.Type == 'M') layout.HasMemo = true;
}

void BuildHeader(Layout& layout, DbfField* fields, HeaderBlock& block) {
  block.fill(0);
  std::size_t terminatorAt =
      fmt::V3DescriptorSize * (static_cast<std::size_t>(layout.FieldCount) + 1);
  block[terminatorAt] = fmt::Terminator;
  layout.HeaderLength = static_cast<std::uint16_t>(terminatorAt + 1);
  fmt::PutLeWord(block.data(), fmt::V3HeaderLengthOffset, layout.HeaderLength);
  for (std::size_t i = 1; i <= static_cast<std::size_t>(layout.FieldCount); ++i) {
    BuildFieldDescriptor(layout, fields[i - 1], block.data() + fmt::V3DescriptorSize * i);
    if (DbfError != 0) return;
  }
  block[0] = layout.HasMemo ? fmt::VersionIIIMemo : fmt::VersionIII;
  fmt::PutLeWord(block.data(), fmt::V3RecordLengthOffset, layout.RecordLength);
}

// The memo file of a new table with memo fields: its header block, next
// free block 1. Other dBase tools refuse a memo-flagged table without it.
std::int16_t CreateMemoFile(std::string_view tableName) {
  pf::File memo;
  std::int16_t code = pf::FileBind(memo, DbfMemoFileName(tableName));
  if (code == 0) code = pf::FileCreate(memo);
  if (code != 0) return code;
  std::array<std::uint8_t, fmt::MemoBlockSize> block{};
  fmt::PutLeLong(block.data(), 0, 1);
  code = pf::FileWrite(memo, block.data(), block.size());
  std::int16_t closeCode = pf::FileClose(memo);
  return code != 0 ? code : closeCode;
}

// A journal left beside a file that is now emptied and created anew belongs
// to what was there before: played into the new table it would write old
// bytes over new ones.
std::int16_t RemoveStaleJournal(std::string_view tableName) {
  std::int16_t code = pf::FileRemove(DbfJournalFileName(tableName));
  return code == pf::IoFileNotFound || code == pf::IoBadName ? pf::IoOk : code;
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

using ReadBlock = std::array<std::uint8_t, fmt::MaxHeaderLength>;

// Two decimal digits of b; for b of 100 or more its first two digits.
void PutTwoDigits(char* out, std::uint8_t b) {
  if (b >= 100) {
    out[0] = static_cast<char>('0' + b / 100);
    out[1] = static_cast<char>('0' + (b / 10) % 10);
  } else {
    out[0] = static_cast<char>('0' + b / 10);
    out[1] = static_cast<char>('0' + b % 10);
  }
}

// MM/DD/YY; the year byte is taken modulo 100, since many writers store the
// year since 1900 (124 for 2024).
void SetLastUpdate(DbfTable& table, std::uint8_t month, std::uint8_t day, std::uint8_t year) {
  char text[8] = {0, 0, '/', 0, 0, '/', 0, 0};
  PutTwoDigits(text, month);
  PutTwoDigits(text + 3, day);
  PutTwoDigits(text + 6, static_cast<std::uint8_t>(year % 100));
  table.LastUpdate = std::string_view(text, sizeof text);
}

// Closes the file in an error path of the open. Such a close failing is not
// reported through the status pair: it stops the program.
void CloseAfterRefusal(DbfTable& table, std::int16_t code) {
  DbfError = code;
  std::int16_t closeCode = pf::FileClose(table.File);
  if (closeCode != pf::IoOk) pf::RunTimeStop(closeCode);
}

// A refusal after the record buffer was obtained: the buffer is given back
// and the file closed. State keeps the Opened it already says, as on the
// invalid-field path; the handle is not usable and DbfClose reports the
// file not open.
void AbandonOpen(DbfTable& table, std::int16_t code) {
  pf::HeapGiveBack(table.RecordBuffer);
  CloseAfterRefusal(table, code);
}

// The record count a crashed writer left behind. Every append writes its
// record and the end marker in one write, so a file that ends in a marker at
// a record boundary, behind complete records with a live or deleted flag,
// holds that many records even when its header, stamped only at close or
// flush, counts fewer. Taking the larger count keeps a later append from
// overwriting them. Returns the count to use; DbfError on a failed step.
std::int32_t RecoveredCount(DbfTable& table, std::int64_t size, std::int32_t limit) {
  std::int32_t count = table.RecordCount;
  if (table.RecordLength == 0 || count >= limit) return count;
  std::int64_t recordsEnd = size - 1;  // where the end marker stands
  std::int64_t from = RecordPosition(table, count + 1);
  if (recordsEnd < from + table.RecordLength) return count;
  if ((recordsEnd - table.HeaderLength) % table.RecordLength != 0) return count;
  std::int64_t complete = (recordsEnd - table.HeaderLength) / table.RecordLength;
  if (complete > limit) return count;
  std::uint8_t marker = 0;
  std::size_t got = 0;
  DbfError = pf::FileSeek(table.File, recordsEnd);
  if (DbfError == 0) DbfError = pf::FileRead(table.File, &marker, 1, got);
  if (DbfError != 0 || got != 1 || marker != fmt::EndMarker) return count;
  // Each uncounted record must begin with a deletion flag.
  std::array<std::uint8_t, 4096> chunk;
  DbfError = pf::FileSeek(table.File, from);
  for (std::int64_t at = from; DbfError == 0 && at < recordsEnd;) {
    std::size_t want = chunk.size();
    if (static_cast<std::int64_t>(want) > recordsEnd - at) {
      want = static_cast<std::size_t>(recordsEnd - at);
    }
    DbfError = pf::FileRead(table.File, chunk.data(), want, got);
    if (DbfError != 0) return count;
    if (got != want) return count;  // the file shrank meanwhile
    std::int64_t offset = (at - table.HeaderLength) % table.RecordLength;
    std::int64_t first = offset == 0 ? 0 : table.RecordLength - offset;
    for (std::int64_t i = first; i < static_cast<std::int64_t>(want); i += table.RecordLength) {
      std::uint8_t flag = chunk[static_cast<std::size_t>(i)];
      if (flag != fmt::LiveRecord && flag != '*') return count;
    }
    at += static_cast<std::int64_t>(want);
  }
  if (DbfError != 0) return count;
  return static_cast<std::int32_t>(complete);
}

// Takes the recovered count. A handle that can write at once gets State
// Modified, so that its close stamps the count; one that cannot (read-only,
// or another handle reads the table) keeps the count in memory only, and a
// later writer stamps it.
void RecoverCount(DbfTable& table, std::int64_t size) {
  std::int32_t limit = table.HeaderImage[0] == fmt::VersionII ? DbfMaxRecordsII : MaxRecordNumber;
  std::int32_t count = RecoveredCount(table, size, limit);
  if (DbfError != 0) {
    pf::HeapGiveBack(table.Fields);
    AbandonOpen(table, DbfError);
    return;
  }
  if (count == table.RecordCount) return;
  table.RecordCount = count;
  if (pf::FileLockExclusive(table.File) == pf::IoOk) table.State = Modified;
}

// The absolute name of the file that was opened as name, links resolved, or
// empty when it cannot be had (a folder above it that may not be searched):
// the name is then used as given. The resolved name must reach the file
// that is open, or a rename between the open and the look would name the
// journal after another file.
std::string ResolvedNameOf(std::string_view name, const pf::File& file) {
  std::string resolved;
  pf::FileIdentity opened;
  if (pf::FileIdentify(file, opened) != pf::IoOk) return {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    pf::FileIdentity named;
    if (pf::ResolveName(name, resolved) != pf::IoOk) return {};
    if (pf::FileIdentifyName(resolved, named) == pf::IoOk && named == opened) return resolved;
  }
  return {};
}

// Plays back a journal that an interrupted transaction left beside the
// table, before anything of the table is read. A live writer holds the
// exclusive lock until its journal is gone, so a journal seen under the
// shared lock is hot. The handle needs the exclusive lock to put it back
// (another reader: IoFileInUse, retry later) and must be able to write the
// files and their folder (else ErrHotJournal); it lowers to shared again.
// A journal of another file is left alone and named in ForeignJournal; a
// read-only handle can still tell that, as it only reads.
void RecoverJournal(DbfTable& table) {
  table.ForeignJournal.clear();
  if (table.ResolvedName.empty()) table.ResolvedName = ResolvedNameOf(table.FileName, table.File);
  std::string journal = DbfJournalFileName(DbfTablePath(table));
  bool exists = false;
  std::int16_t code = pf::FileExists(journal, exists);
  // A name the file layer cannot hold names no journal: none was written.
  if (code == pf::IoBadName) return;
  if (code == 0 && !exists) return;
  bool writable = !table.File.ReadOnly;
  if (code == 0 && writable) code = pf::FileLockExclusive(table.File);
  std::string memo;
  if (code == 0) {
    code = DbfFindSibling(DbfTablePath(table), "dbt", memo);
    if (code == pf::IoFileNotFound || code == pf::IoBadName) code = 0;
  }
  if (code == 0) {
    code = pf::JournalRecover(journal, table.File, memo);
    if (code == pf::IoForeignJournal) {
      pf::HeapGuard([&] { table.ForeignJournal = journal; });
      code = 0;
    }
    if (code == pf::IoAccessDenied) code = ErrHotJournal;
  }
  if (code == 0 && writable) code = pf::FileLockShared(table.File);
  if (code != 0) CloseAfterRefusal(table, code);
}

void ObtainRecordBuffer(DbfTable& table, const ReadBlock& block) {
  pf::HeapObtain(table.RecordBuffer, table.RecordLength, fmt::LiveRecord);
  table.State = Opened;
  table.FieldCount = 0;
  std::memcpy(table.HeaderImage.data(), block.data(), table.HeaderImage.size());
}

// The fields as DbfField holds them: names of at most 10 characters (a name
// area filled to its 11th byte gives its first 10), one length byte.
void TakeFields(DbfTable& table, const dbf::header::Header& header) {
  auto count = static_cast<std::size_t>(table.FieldCount);
  pf::HeapObtain(table.Fields, count, DbfField{});
  for (std::size_t i = 0; i < count; ++i) {
    const dbf::header::Field& f = header.Fields[i];
    DbfField& e = table.Fields[i];
    e.Name = f.Name.View().substr(0, e.Name.Bytes.size() - 1);
    e.Type = f.Type;
    e.Length = f.LengthByte;
    e.Decimals = f.Decimals;
    e.Offset = static_cast<std::int16_t>(f.Offset);
  }
}

// DbfOpen's acceptance beyond the parser's: the five types of ValidFieldTypes.
// The first field of another type is refused, before anything the parse
// found behind it, as the descriptors are read in order.
std::size_t FirstInvalidField(const dbf::header::Header& header) {
  for (std::size_t i = 0; i < header.Fields.size(); ++i) {
    if (!IsValidType(header.Fields[i].Type)) return i;
  }
  return header.Fields.size();
}

// Reads the header block: as much of the file as the largest header needs,
// and no more than the file holds, so that one read takes it. The handle
// learns what the parse found up to the step it reached, refused or not.
void ReadHeaderBlock(DbfTable& table, std::int64_t size) {
  namespace hd = dbf::header;
  ReadBlock block{};
  std::size_t bytesRead = 0;
  std::size_t want = block.size();
  if (size < static_cast<std::int64_t>(want)) want = static_cast<std::size_t>(size);
  DbfError = pf::FileRead(table.File, block.data(), want, bytesRead);
  if (DbfError != 0) return;
  hd::Header header;
  hd::Parse(block.data(), bytesRead, size, hd::Acceptance::Table, header);
  std::int16_t code = header.Refused == hd::Refusal::Field ? ErrBadField : ErrNotDbf;
  bool dbaseII = header.VersionByte == fmt::VersionII;
  if (header.Reached >= hd::Step::Dated) {
    if (!dbaseII) table.HasMemo = header.VersionByte == fmt::VersionIIIMemo;
    SetLastUpdate(table, header.Month, header.Day, header.Year);
  }
  if (header.Reached >= hd::Step::Counted) {
    table.RecordCount = static_cast<std::int32_t>(header.RecordCount);
    table.HeaderLength = static_cast<std::uint16_t>(header.HeaderLength);
  }
  if (header.Reached < hd::Step::Sized) {
    CloseAfterRefusal(table, code);
    return;
  }
  table.RecordLength = header.RecordLength;
  ObtainRecordBuffer(table, block);
  std::size_t invalid = FirstInvalidField(header);
  if (invalid < header.Fields.size()) {
    table.FieldCount = static_cast<std::int16_t>(invalid + 1);
    AbandonOpen(table, ErrBadField);
    return;
  }
  table.FieldCount = static_cast<std::int16_t>(header.Fields.size());
  if (header.Refused != hd::Refusal::None) {
    AbandonOpen(table, code);
    return;
  }
  TakeFields(table, header);
  if (dbaseII) table.HasMemo = false;
}

// ---------------------------------------------------------------------------
// Closing
// ---------------------------------------------------------------------------

void RefreshHeader(DbfTable& table) {
  pf::Date today = pf::Today();
  auto year = static_cast<std::uint8_t>(((today.Year % 100) + 100) % 100);
  auto& image = table.HeaderImage;
  if (image[0] == fmt::VersionII) {
    image[fmt::V2YearOffset] = year;
    image[fmt::V2MonthOffset] = today.Month;
    image[fmt::V2DayOffset] = today.Day;
    fmt::PutLeWord(image.data(), fmt::V2CountOffset,
                   static_cast<std::uint32_t>(table.RecordCount) & 0xFFFF);
  } else {
    image[fmt::V3YearOffset] = year;
    image[fmt::V3MonthOffset] = today.Month;
    image[fmt::V3DayOffset] = today.Day;
    fmt::PutLeLong(image.data(), fmt::V3CountOffset, static_cast<std::uint32_t>(table.RecordCount));
  }
  DbfError = pf::FileSeek(table.File, 0);
  if (DbfError == 0) DbfError = pf::FileWrite(table.File, image.data(), fmt::RefreshSize);
}

// Stamps date and count into the header and writes the end marker behind
// the last record.
void StampTable(DbfTable& table) {
  if (table.RecordCount < 0) {
    DbfError = pf::IoInvalidPosition;  // not a record count: nothing is stamped
    return;
  }
  RefreshHeader(table);
  if (DbfError == 0) {
    std::int64_t marker = static_cast<std::int64_t>(table.HeaderLength) +
                          static_cast<std::int64_t>(table.RecordCount) * table.RecordLength;
    DbfError = pf::FileSeek(table.File, marker);
  }
  if (DbfError == 0) DbfError = pf::FileWrite(table.File, &fmt::EndMarker, 1);
}

// Failures that a retry of the close cannot mend: an end marker beyond any
// position the file can have, a count that is no count, a read-only file.
bool IsLasting(std::int16_t code) {
  return code == pf::IoInvalidPosition || code == pf::IoFileTooLarge || code == pf::IoAccessDenied;
}

void GiveBackTable(DbfTable& table) {
  table.State = Closed;
  pf::HeapGiveBack(table.RecordBuffer);
  pf::HeapGiveBack(table.Fields);
}

// Whether two handles describe one layout: version, lengths and every
// field descriptor.
bool SameLayout(const DbfTable& a, const DbfTable& b) {
  if (a.HeaderImage[0] != b.HeaderImage[0] || a.HeaderLength != b.HeaderLength ||
      a.RecordLength != b.RecordLength || a.FieldCount != b.FieldCount ||
      a.Fields.size() != b.Fields.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Fields.size(); ++i) {
    const DbfField& x = a.Fields[i];
    const DbfField& y = b.Fields[i];
    if (x.Name.View() != y.Name.View() || x.Type != y.Type || x.Length != y.Length ||
        x.Decimals != y.Decimals || x.Offset != y.Offset) {
      return false;
    }
  }
  return true;
}

}  // namespace

void DbfCreate(DbfTable& table, std::string_view fileName, std::int16_t fieldCount,
               DbfField* fields) {
  DbfError = 0;
  Layout layout;
  layout.FieldCount = fieldCount;
  HeaderBlock block;
  if (pf::FileIsOpen(table.File)) {
    DbfError = pf::IoAlreadyOpen;  // the open table stays as it is
  } else if (fieldCount < 0 || fieldCount > DbfMaxFields || (fieldCount > 0 && fields == nullptr)) {
    DbfError = ErrBadField;  // the header block holds at most 128 descriptors
  } else if (fileName.size() > pf::FileNameCapacity) {
    DbfError = pf::IoBadName;  // cut, it would name another file
  } else {
    BuildHeader(layout, fields, block);
  }
  if (DbfError != 0) {
    Finish();
    return;
  }
  pf::File file;
  DbfError = pf::FileBind(file, fileName);
  if (DbfError == 0) DbfError = pf::FileCreate(file);
  std::string resolved;
  if (DbfError == 0) resolved = ResolvedNameOf(fileName, file);
  if (DbfError == 0) DbfError = RemoveStaleJournal(resolved.empty() ? fileName : resolved);
  if (DbfError == 0 && layout.HasMemo) DbfError = CreateMemoFile(fileName);
  if (DbfError == 0) DbfError = pf::FileWrite(file, block.data(), layout.HeaderLength + 1u);
  if (DbfError != 0) {
    // A handle without its header holds nothing: give the file back at once.
    pf::FileClose(file);
    Finish();
    return;
  }
  table.FileName = fileName;
  table.ResolvedName = std::move(resolved);
  table.ForeignJournal.clear();
  table.File = std::move(file);
  table.FieldCount = layout.FieldCount;
  table.HeaderLength = layout.HeaderLength;
  table.RecordLength = layout.RecordLength;
  table.HasMemo = layout.HasMemo;
  table.State = Modified;
  table.RecordCount = 0;
  std::memcpy(table.HeaderImage.data(), block.data(), table.HeaderImage.size());
  table.LastUpdate = "  /  /  ";
  pf::HeapObtain(table.RecordBuffer, table.RecordLength, fmt::LiveRecord);
  auto count = static_cast<std::size_t>(fieldCount);
  pf::HeapObtain(table.Fields, count, DbfField{});
  for (std::size_t i = 0; i < count; ++i) table.Fields[i] = fields[i];
  Finish();
}

void DbfOpen(DbfTable& table) {
  DbfError = 0;
  if (pf::FileIsOpen(table.File)) {
    DbfError = pf::IoAlreadyOpen;
  } else if (table.FileName.Cut) {
    DbfError = pf::IoBadName;  // the name was longer than the handle holds
  } else {
    DbfError = pf::FileBind(table.File, table.FileName);
  }
  if (DbfError == 0) DbfError = pf::FileOpen(table.File);
  if (DbfError == 0) {
    table.ResolvedName = ResolvedNameOf(table.FileName, table.File);
    RecoverJournal(table);
  }
  std::int64_t size = 0;
  if (DbfError == 0) DbfError = pf::FileSize(table.File, size);
  if (DbfError == 0) ReadHeaderBlock(table, size);
  if (DbfError == 0) RecoverCount(table, size);
  Finish();
}

void DbfReadRecord(DbfTable& table, std::int32_t n) {
  DbfError = 0;
  if (n < 1) {
    DbfError = pf::IoInvalidPosition;  // record 0 and below would read the header
  } else if (n > table.RecordCount) {
    DbfError = ErrBeyondEof;
  } else if (!HoldsRecordBuffer(table)) {
    DbfError = pf::IoFileNotOpen;
  } else {
    DbfError = pf::FileSeek(table.File, RecordPosition(table, n));
    std::size_t got = 0;
    if (DbfError == 0) {
      DbfError = pf::FileRead(table.File, table.RecordBuffer.data(), table.RecordLength, got);
    }
    if (DbfError == 0 && got < table.RecordLength) DbfError = ErrPartialRecord;
  }
  Finish();
}

void DbfWriteRecord(DbfTable& table, std::int32_t n) {
  DbfError = 0;
  bool append = n > table.RecordCount;
  std::int32_t limit = table.HeaderImage[0] == fmt::VersionII ? DbfMaxRecordsII : MaxRecordNumber;
  // Record 0 and below would overwrite the header, and so would any record
  // behind a negative count; beyond the limit the header cannot count it.
  if (n < 1 || table.RecordCount < 0 || (append && table.RecordCount >= limit)) {
    DbfError = pf::IoInvalidPosition;
  } else if (!HoldsRecordBuffer(table)) {
    DbfError = pf::IoFileNotOpen;
  } else {
    if (append) n = table.RecordCount + 1;
    DbfError = pf::FileSeek(table.File, RecordPosition(table, n));
    if (DbfError == 0 && append) {
      // The record and the end marker behind it in one write: the file ends
      // in a marker at a record boundary whenever the process stops.
      DbfError = pf::FileWriteWithTail(table.File, table.RecordBuffer.data(), table.RecordLength,
                                       &fmt::EndMarker, 1);
    } else if (DbfError == 0) {
      DbfError = pf::FileWrite(table.File, table.RecordBuffer.data(), table.RecordLength);
    }
    // A record that was not written is not counted.
    if (DbfError == 0) {
      if (append) table.RecordCount = n;
      table.State = Modified;
    }
  }
  Finish();
}

void DbfAppendRecord(DbfTable& table) {
  DbfError = 0;
  if (table.RecordCount < 0 || table.RecordCount == MaxRecordNumber) {
    DbfError = pf::IoInvalidPosition;
    Finish();
    return;
  }
  DbfWriteRecord(table, table.RecordCount + 1);
}

void DbfClose(DbfTable& table) {
  DbfError = 0;
  if (table.File.Store != nullptr) {
    DbfError = ErrInTransaction;  // commit or roll back first
    Finish();
    return;
  }
  if (table.State == Modified) {
    StampTable(table);
    if (DbfError != 0 && IsLasting(DbfError) && pf::FileIsOpen(table.File)) {
      // Retrying cannot help: close the file and report why nothing was stamped.
      std::int16_t code = DbfError;
      pf::FileClose(table.File);
      GiveBackTable(table);
      DbfError = code;
      Finish();
      return;
    }
  }
  if (DbfError == 0) DbfError = pf::FileClose(table.File);
  if (DbfError == 0) GiveBackTable(table);
  Finish();
}

void DbfFlush(DbfTable& table) {
  DbfError = 0;
  if (!pf::FileIsOpen(table.File)) {
    DbfError = pf::IoFileNotOpen;
  } else {
    if (table.State == Modified) StampTable(table);
    if (DbfError == 0) DbfError = pf::FileSync(table.File);
    if (DbfError == 0 && table.State == Modified) table.State = Opened;
  }
  Finish();
}

void DbfUnlock(DbfTable& table) {
  if (table.File.Store != nullptr) {
    DbfError = ErrInTransaction;  // another handle would see the journal as hot
    Finish();
    return;
  }
  DbfFlush(table);
  if (DbfError == 0) DbfError = pf::FileUnlock(table.File);
  Finish();
}

void DbfRelock(DbfTable& table) {
  DbfError = 0;
  if (table.File.Store != nullptr) {
    DbfError = ErrInTransaction;
  } else if (!pf::FileIsOpen(table.File)) {
    DbfError = pf::IoFileNotOpen;
  } else if (table.File.Lock != pf::FileLock::None) {
    // Its own lock would keep the reopening below from recovering a journal.
    DbfError = pf::FileUnlock(table.File);
  }
  if (DbfError != 0) {
    Finish();
    return;
  }
  // The name is opened anew, as DbfOpen opens it: so a journal is played
  // back, a recovered count taken, and a file that replaced the old one
  // (by rename, or re-created in place) is the one read, never the old.
  DbfTable fresh;
  fresh.FileName = DbfTablePath(table);
  DbfOpen(fresh);
  if (DbfError != 0) {
    if (pf::FileIsOpen(fresh.File)) static_cast<void>(pf::FileClose(fresh.File));
    Finish();
    return;
  }
  if (!SameLayout(table, fresh)) {
    // Nothing the handle holds may write through the old layout.
    static_cast<void>(pf::FileClose(fresh.File));
    static_cast<void>(pf::FileClose(table.File));
    GiveBackTable(table);
    DbfError = ErrTableReplaced;
    Finish();
    return;
  }
  table.File = std::move(fresh.File);
  table.ForeignJournal = std::move(fresh.ForeignJournal);
  table.HeaderImage = fresh.HeaderImage;
  table.RecordCount = fresh.RecordCount;
  table.LastUpdate = fresh.LastUpdate;
  table.State = fresh.State;
  table.HasMemo = fresh.HasMemo;
  Finish();
}

std::string DbfJournalFileName(std::string_view tableFileName) {
  return pf::CompanionName(tableFileName, "-journal");
}

std::string_view DbfTablePath(const DbfTable& table) {
  return table.ResolvedName.empty() ? table.FileName.View() : std::string_view(table.ResolvedName);
}

void DbfRecoverJournal(DbfTable& table) {
  DbfError = 0;
  if (!pf::FileIsOpen(table.File)) {
    DbfError = pf::IoFileNotOpen;
  } else {
    RecoverJournal(table);
  }
  Finish();
}

void DbfBegin(DbfTable& table, DbfTransaction& transaction, pf::File* memo) {
  DbfError = 0;
  if (transaction.Store != nullptr) {
    DbfError = pf::IoAlreadyOpen;
  } else if (!pf::FileIsOpen(table.File)) {
    DbfError = pf::IoFileNotOpen;
  } else if (table.File.Lock == pf::FileLock::None) {
    DbfError = pf::IoFileInUse;  // parked: another handle may write meanwhile
  } else if (!table.ForeignJournal.empty()) {
    DbfError = ErrForeignJournal;  // its name is taken: the journal could not be made
  } else {
    pf::FileIdentity identity;
    DbfError = pf::FileIdentify(table.File, identity);
    transaction.Links = identity.Links;
    if (DbfError == 0 && identity.Links > 1 && !transaction.AcceptLinks) DbfError = ErrLinkedTable;
  }
  if (DbfError == 0) {
    std::unique_ptr<pf::WriteBack> store;
    pf::HeapGuard([&] { store = std::make_unique<pf::WriteBack>(); });
    store->Bound = transaction.SpillBound;
    DbfError =
        pf::WriteBackStart(*store, DbfJournalFileName(DbfTablePath(table)), table.File, memo);
    if (DbfError == 0) {
      transaction.Store = std::move(store);
      transaction.RecordCount = table.RecordCount;
      transaction.HeaderImage = table.HeaderImage;
      transaction.State = table.State;
      transaction.LastUpdate = table.LastUpdate;
    }
  }
  Finish();
}

void DbfCommit(DbfTable& table, DbfTransaction& transaction) {
  DbfError = 0;
  if (transaction.Store == nullptr || table.File.Store != transaction.Store.get()) {
    DbfError = ErrNoTransaction;
    Finish();
    return;
  }
  if (transaction.Store->RollingBack) {
    DbfError = ErrInTransaction;  // a rollback began: only a rollback may end it
    Finish();
    return;
  }
  if (table.State == Modified) StampTable(table);
  if (DbfError == 0) DbfError = pf::WriteBackCommit(*transaction.Store);
  // Once the journal is gone the store lets go of the files: committed.
  if (table.File.Store == nullptr) {
    transaction.Store.reset();
    if (table.State == Modified) table.State = Opened;
  }
  Finish();
}

void DbfCommitTogether(DbfCommitPart* parts, std::size_t count) {
  DbfError = 0;
  std::vector<pf::WriteBack*> stores;
  for (std::size_t i = 0; i < count && DbfError == 0; ++i) {
    DbfCommitPart& part = parts[i];
    part.Failed = false;
    part.Committed = false;
    if (part.Table == nullptr || part.Transaction == nullptr ||
        part.Transaction->Store == nullptr ||
        part.Table->File.Store != part.Transaction->Store.get()) {
      DbfError = ErrNoTransaction;
    } else if (part.Transaction->Store->RollingBack) {
      DbfError = ErrInTransaction;  // a rollback began: only a rollback may end it
    } else {
      pf::HeapGuard([&] { stores.push_back(part.Transaction->Store.get()); });
    }
    if (DbfError != 0) part.Failed = true;
  }
  if (DbfError != 0) {
    Finish();
    return;
  }
  std::int16_t code = 0;
  for (std::size_t i = 0; i < count && code == 0; ++i) {
    DbfTable& table = *parts[i].Table;
    if (table.State == Modified) StampTable(table);
    code = DbfError;
    if (code != 0) parts[i].Failed = true;
  }
  bool committed = false;
  std::size_t failed = count;
  if (code == 0) {
    code = pf::WriteBackCommitGroup(stores.data(), stores.size(), DbfTablePath(*parts[0].Table),
                                    committed, failed);
    if (failed < count) parts[failed].Failed = true;
  } else {
    // A stamp that failed inside the transaction: nothing was committed.
    for (pf::WriteBack* store : stores) static_cast<void>(pf::WriteBackRollback(*store));
  }
  for (std::size_t i = 0; i < count; ++i) {
    DbfTable& table = *parts[i].Table;
    DbfTransaction& transaction = *parts[i].Transaction;
    parts[i].Committed = committed;
    if (!committed) {
      table.RecordCount = transaction.RecordCount;
      table.HeaderImage = transaction.HeaderImage;
      table.State = transaction.State;
      table.LastUpdate = transaction.LastUpdate;
    } else if (table.State == Modified) {
      table.State = Opened;
    }
    // Committed, rolled back or unwritten: the store let go of the files.
    if (table.File.Store == nullptr) transaction.Store.reset();
  }
  DbfError = code;
  Finish();
}

void DbfRollback(DbfTable& table, DbfTransaction& transaction) {
  DbfError = 0;
  if (transaction.Store == nullptr) {
    DbfError = ErrNoTransaction;
    Finish();
    return;
  }
  DbfError = pf::WriteBackRollback(*transaction.Store);
  table.RecordCount = transaction.RecordCount;
  table.HeaderImage = transaction.HeaderImage;
  table.State = transaction.State;
  table.LastUpdate = transaction.LastUpdate;
  if (DbfError == 0) transaction.Store.reset();
  Finish();
}

std::string DbfSiblingFileName(std::string_view tableFileName, std::string_view extension) {
  std::size_t slash = tableFileName.rfind('/');
  std::size_t dot = tableFileName.rfind('.');
  bool hasExtension =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1);
  std::string_view stem = hasExtension ? tableFileName.substr(0, dot) : tableFileName;
  std::string_view own = hasExtension ? tableFileName.substr(dot + 1) : std::string_view();
  // Upper case: a letter, and none of them lower case ("DBF", not "123").
  bool upper = false;
  for (char c : own) {
    if (c >= 'a' && c <= 'z') {
      upper = false;
      break;
    }
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  std::string name;
  pf::HeapGuard([&] {
    name.reserve(stem.size() + 1 + extension.size());
    name.assign(stem);
    name += '.';
    for (char c : extension) {
      bool lower = c >= 'a' && c <= 'z';
      name += upper && lower ? static_cast<char>(c - 'a' + 'A') : c;
    }
  });
  return name;
}

std::string DbfMemoFileName(std::string_view tableFileName) {
  return DbfSiblingFileName(tableFileName, "dbt");
}

std::int16_t DbfFindSibling(std::string_view tableFileName, std::string_view extension,
                            std::string& name) {
  std::string first = DbfSiblingFileName(tableFileName, extension);
  std::size_t slash = first.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = first.size() - extension.size();
  // The stem (0: as it is, 1: lower, 2: upper) and the extension (0: as
  // DbfSiblingFileName gives it, 1: lower, 2: upper, 3: the other case).
  auto recased = [&](int stem, int ext) {
    std::string other = first;
    for (std::size_t i = base; i < other.size(); ++i) {
      int how = i < dot ? stem : ext;
      char& c = other[i];
      bool isUpper = c >= 'A' && c <= 'Z';
      bool isLower = c >= 'a' && c <= 'z';
      if (how == 0) continue;
      bool upper = how == 3 ? isLower : how == 2;
      if (upper && isLower) c = static_cast<char>(c - 'a' + 'A');
      if (!upper && isUpper) c = static_cast<char>(c - 'A' + 'a');
    }
    return other;
  };
  constexpr std::size_t Count = 6;
  std::string candidates[Count];
  pf::HeapGuard([&] {
    candidates[0] = first;
    candidates[1] = recased(0, 3);
    candidates[2] = recased(1, 1);
    candidates[3] = recased(2, 2);
    candidates[4] = recased(1, 2);
    candidates[5] = recased(2, 1);
  });
  for (std::size_t i = 0; i < Count; ++i) {
    const std::string& candidate = candidates[i];
    bool seen = candidate == tableFileName;
    for (std::size_t j = 0; j < i; ++j) seen = seen || candidate == candidates[j];
    if (seen) continue;
    bool exists = false;
    std::int16_t code = pf::FileExists(candidate, exists);
    if (code != pf::IoOk) {
      name = std::move(candidates[0]);
      return code;
    }
    if (exists) {
      name = candidate;
      return pf::IoOk;
    }
  }
  name = std::move(candidates[0]);
  return pf::IoFileNotFound;
}
