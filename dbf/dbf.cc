// Creating, opening, reading, writing and closing dBase table files.
#include "dbf/dbf.h"

#include <limits>

#include "dbf/format.h"

std::int16_t DbfError = 0;
bool DbfOk = false;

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

void BuildFieldDescriptor(DbfTable& table, DbfField& field, std::uint8_t* slot) {
  std::memcpy(slot, field.Name.Bytes.data(), field.Name.size());
  slot[fmt::TypeOffset] = static_cast<std::uint8_t>(field.Type);
  slot[fmt::V3LengthOffset] = field.Length;
  if (field.Type != 'N') field.Decimals = 0;
  slot[fmt::V3DecimalsOffset] = field.Decimals;
  field.Offset = static_cast<std::int16_t>(table.RecordLength);
  table.RecordLength = static_cast<std::uint16_t>(table.RecordLength + field.Length);
  if (!IsValidType(field.Type) || !IsStorableName(field.Name)) DbfError = ErrBadField;
  if (field.Type == 'M') table.HasMemo = true;
}

void BuildFieldDescriptors(DbfTable& table, DbfField* fields, HeaderBlock& block) {
  table.RecordLength = 1;
  for (std::size_t i = 1; i <= static_cast<std::size_t>(table.FieldCount); ++i) {
    BuildFieldDescriptor(table, fields[i - 1], block.data() + fmt::V3DescriptorSize * i);
    if (DbfError != 0) break;
  }
}

void BuildHeader(DbfTable& table, DbfField* fields, HeaderBlock& block) {
  block.fill(0);
  table.HasMemo = false;
  std::size_t terminatorAt =
      fmt::V3DescriptorSize * (static_cast<std::size_t>(table.FieldCount) + 1);
  block[terminatorAt] = fmt::Terminator;
  table.HeaderLength = static_cast<std::uint16_t>(terminatorAt + 1);
  fmt::PutLeWord(block.data(), fmt::V3HeaderLengthOffset, table.HeaderLength);
  BuildFieldDescriptors(table, fields, block);
  block[0] = table.HasMemo ? fmt::VersionIIIMemo : fmt::VersionIII;
  fmt::PutLeWord(block.data(), fmt::V3RecordLengthOffset, table.RecordLength);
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

void ParseFieldDescriptor(const DbfTable& table, const std::uint8_t* d, DbfField& e,
                          std::int32_t& offset) {
  std::size_t nameLength = 0;
  while (nameLength < e.Name.Bytes.size() - 1 && d[nameLength] != 0) ++nameLength;
  e.Name = std::string_view(reinterpret_cast<const char*>(d), nameLength);
  e.Type = static_cast<char>(d[fmt::TypeOffset]);
  if (table.HeaderImage[0] == fmt::VersionII) {
    e.Length = d[fmt::V2LengthOffset];
    e.Decimals = d[fmt::V2DecimalsOffset];
  } else {
    e.Length = d[fmt::V3LengthOffset];
    e.Decimals = d[fmt::V3DecimalsOffset];
  }
  e.Offset = static_cast<std::int16_t>(offset);
  offset += e.Length;
  if (!IsValidType(e.Type)) DbfError = ErrBadField;
}

// Walks the descriptors from first to the terminator, never past the bytes
// read nor past maxFields descriptors. On success the fields stand in
// working and terminatorAt tells where the terminator was found.
void ParseDescriptors(DbfTable& table, const ReadBlock& block, std::size_t bytesRead,
                      std::size_t first, std::size_t size, std::size_t maxFields,
                      std::array<DbfField, fmt::MaxFields>& working, std::size_t& terminatorAt) {
  std::int32_t offset = 1;
  std::size_t p = first;
  for (;;) {
    if (p >= bytesRead) {
      AbandonOpen(table, ErrNotDbf);  // no terminator within the bytes read
      return;
    }
    if (block[p] == fmt::Terminator) break;
    if (static_cast<std::size_t>(table.FieldCount) == maxFields || p + size > bytesRead) {
      AbandonOpen(table, ErrNotDbf);  // too many descriptors, or one cut short
      return;
    }
    ++table.FieldCount;
    ParseFieldDescriptor(table, block.data() + p,
                         working[static_cast<std::size_t>(table.FieldCount) - 1], offset);
    if (DbfError != 0) {
      AbandonOpen(table, DbfError);
      return;
    }
    p += size;
  }
  terminatorAt = p;
  // Fields that end beyond the record would be read past RecordBuffer.
  if (offset > table.RecordLength) AbandonOpen(table, ErrBadField);
}

void TakeFields(DbfTable& table, const std::array<DbfField, fmt::MaxFields>& working) {
  auto count = static_cast<std::size_t>(table.FieldCount);
  pf::HeapObtain(table.Fields, count, DbfField{});
  for (std::size_t i = 0; i < count; ++i) table.Fields[i] = working[i];
}

void ObtainRecordBuffer(DbfTable& table, const ReadBlock& block) {
  pf::HeapObtain(table.RecordBuffer, table.RecordLength, fmt::LiveRecord);
  table.State = Opened;
  table.FieldCount = 0;
  std::memcpy(table.HeaderImage.data(), block.data(), table.HeaderImage.size());
}

// Obtains the record buffer, parses the descriptors and builds Fields.
void ParseFieldArea(DbfTable& table, const ReadBlock& block, std::size_t bytesRead,
                    std::size_t first, std::size_t size, std::size_t maxFields) {
  ObtainRecordBuffer(table, block);
  std::array<DbfField, fmt::MaxFields> working;
  std::size_t terminatorAt = 0;
  ParseDescriptors(table, block, bytesRead, first, size, maxFields, working, terminatorAt);
  if (DbfError != 0) return;
  // Record 1 may not start inside the descriptors: a write would destroy them.
  if (table.HeaderLength < terminatorAt + 1) {
    AbandonOpen(table, ErrNotDbf);
    return;
  }
  TakeFields(table, working);
}

void ParseHeaderV3(DbfTable& table, const ReadBlock& block, std::size_t bytesRead) {
  if (bytesRead < fmt::V3HeaderSize) {
    CloseAfterRefusal(table, ErrNotDbf);
    return;
  }
  SetLastUpdate(table, block[fmt::V3MonthOffset], block[fmt::V3DayOffset],
                block[fmt::V3YearOffset]);
  std::uint32_t count = fmt::GetLeLong(block.data(), fmt::V3CountOffset);
  if (count > static_cast<std::uint32_t>(MaxRecordNumber)) {
    CloseAfterRefusal(table, ErrNotDbf);  // does not fit the signed record count
    return;
  }
  table.RecordCount = static_cast<std::int32_t>(count);
  table.HeaderLength = fmt::GetLeWord(block.data(), fmt::V3HeaderLengthOffset);
  if (table.HeaderLength >= fmt::HeaderLengthLimit || bytesRead < table.HeaderLength) {
    CloseAfterRefusal(table, ErrNotDbf);
    return;
  }
  table.RecordLength = fmt::GetLeWord(block.data(), fmt::V3RecordLengthOffset);
  ParseFieldArea(table, block, bytesRead, fmt::V3HeaderSize, fmt::V3DescriptorSize, fmt::MaxFields);
}

void ParseHeaderV2(DbfTable& table, const ReadBlock& block, std::size_t bytesRead) {
  if (bytesRead < fmt::V2HeaderSize) {
    CloseAfterRefusal(table, ErrNotDbf);
    return;
  }
  SetLastUpdate(table, block[fmt::V2MonthOffset], block[fmt::V2DayOffset],
                block[fmt::V2YearOffset]);
  table.RecordCount = fmt::GetLeWord(block.data(), fmt::V2CountOffset);
  table.HeaderLength = fmt::V2HeaderLength;
  if (bytesRead < fmt::V2HeaderLength) {
    CloseAfterRefusal(table, ErrNotDbf);
    return;
  }
  table.RecordLength = fmt::GetLeWord(block.data(), fmt::V2RecordLengthOffset);
  ParseFieldArea(table, block, fmt::V2HeaderLength, fmt::V2HeaderSize, fmt::V2DescriptorSize,
                 fmt::V2MaxFields);
  if (DbfError != 0) return;
  table.HasMemo = false;
}

void ReadHeaderBlock(DbfTable& table) {
  ReadBlock block{};
  std::size_t bytesRead = 0;
  DbfError = pf::FileRead(table.File, block.data(), block.size(), bytesRead);
  if (DbfError != 0) return;
  std::uint8_t version = bytesRead > 0 ? block[0] : 0;
  switch (version) {
    case fmt::VersionII:
      ParseHeaderV2(table, block, bytesRead);
      break;
    case fmt::VersionIII:
    case fmt::VersionIIIMemo:
      // HasMemo is set only once the header is long enough to be judged.
      if (bytesRead >= fmt::V3HeaderSize) table.HasMemo = version == fmt::VersionIIIMemo;
      ParseHeaderV3(table, block, bytesRead);
      break;
    default:
      CloseAfterRefusal(table, ErrNotDbf);
      break;
  }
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
  Finish();
}

}  // namespace

void DbfCreate(DbfTable& table, std::string_view fileName, std::int16_t fieldCount,
               DbfField* fields) {
  DbfText<64> keptName(fileName);
  DbfError = 0;
  if (fieldCount < 0 || fieldCount > DbfMaxFields || (fieldCount > 0 && fields == nullptr)) {
    DbfError = ErrBadField;  // the header block holds at most 128 descriptors
    Finish();
    return;
  }
  table.FieldCount = fieldCount;
  HeaderBlock block;
  BuildHeader(table, fields, block);
  if (DbfError != 0) {
    Finish();
    return;
  }
  table.FileName = keptName;
  DbfError = pf::FileBind(table.File, table.FileName);
  if (DbfError == 0) DbfError = pf::FileCreate(table.File);
  if (DbfError == 0) {
    DbfError = pf::FileWrite(table.File, block.data(), table.HeaderLength + 1u);
    // A handle without its header holds nothing: give the file back at once.
    if (DbfError != 0) pf::FileClose(table.File);
  }
  if (DbfError == 0) {
    table.State = Modified;
    table.RecordCount = 0;
    std::memcpy(table.HeaderImage.data(), block.data(), table.HeaderImage.size());
    table.LastUpdate = "  /  /  ";
    pf::HeapObtain(table.RecordBuffer, table.RecordLength, fmt::LiveRecord);
    auto count = static_cast<std::size_t>(fieldCount);
    pf::HeapObtain(table.Fields, count, DbfField{});
    for (std::size_t i = 0; i < count; ++i) table.Fields[i] = fields[i];
  }
  Finish();
}

void DbfOpen(DbfTable& table) {
  DbfError = pf::FileBind(table.File, table.FileName);
  if (DbfError == 0) DbfError = pf::FileOpen(table.File);
  if (DbfError == 0) ReadHeaderBlock(table);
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
  std::int32_t countBefore = table.RecordCount;
  // Record 0 and below would overwrite the header; beyond 2^31 - 1 no number is left.
  if (n < 1 || (n > table.RecordCount && table.RecordCount == MaxRecordNumber)) {
    DbfError = pf::IoInvalidPosition;
  } else if (!HoldsRecordBuffer(table)) {
    DbfError = pf::IoFileNotOpen;
  } else {
    if (n > table.RecordCount) {
      n = table.RecordCount + 1;
      table.RecordCount = n;
    }
    DbfError = pf::FileSeek(table.File, RecordPosition(table, n));
    if (DbfError == 0) {
      DbfError = pf::FileWrite(table.File, table.RecordBuffer.data(), table.RecordLength);
    }
    if (DbfError == 0) {
      table.State = Modified;
    } else {
      table.RecordCount = countBefore;  // a record that was not written is not counted
    }
  }
  Finish();
}

void DbfAppendRecord(DbfTable& table) {
  DbfError = 0;
  if (table.RecordCount == MaxRecordNumber) {
    DbfError = pf::IoInvalidPosition;
    Finish();
    return;
  }
  DbfWriteRecord(table, table.RecordCount + 1);
}

void DbfClose(DbfTable& table) {
  DbfError = 0;
  if (table.State == Modified) {
    RefreshHeader(table);
    if (DbfError == 0) {
      std::int64_t marker = static_cast<std::int64_t>(table.HeaderLength) +
                            static_cast<std::int64_t>(table.RecordCount) * table.RecordLength;
      DbfError = pf::FileSeek(table.File, marker);
    }
    if (DbfError == 0) DbfError = pf::FileWrite(table.File, &fmt::EndMarker, 1);
  }
  if (DbfError == 0) DbfError = pf::FileClose(table.File);
  if (DbfError == 0) {
    table.State = Closed;
    pf::HeapGiveBack(table.RecordBuffer);
    pf::HeapGiveBack(table.Fields);
  }
  Finish();
}

std::string DbfMemoFileName(std::string_view tableFileName) {
  std::size_t slash = tableFileName.rfind('/');
  std::size_t dot = tableFileName.rfind('.');
  bool hasExtension = dot != std::string_view::npos &&
                      (slash == std::string_view::npos || dot > slash + 1);
  std::string_view stem = hasExtension ? tableFileName.substr(0, dot) : tableFileName;
  std::string_view extension = hasExtension ? tableFileName.substr(dot + 1) : std::string_view();
  bool upper = !extension.empty();
  for (char c : extension) {
    if (c >= 'a' && c <= 'z') upper = false;
  }
  std::string name(stem);
  name += upper ? ".DBT" : ".dbt";
  return name;
}
