// The batch decoder: a run of records into column buffers, one column at a
// time, through the read rules DbfReadValue uses (value/readers.h).
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

#include "value/readers.h"
#include "value/value.h"
#include "value/value_internal.h"

namespace pf = dbf::platform;
namespace dv = dbf::value;

namespace {

void Finish() { DbfOk = (DbfError == 0); }

// Powers of ten a double holds exactly.
constexpr double ExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The nearest double of a number, as DbfDecimalToDouble gives it. Up to 15
// digits and 22 fraction digits, the digits and the power of ten are exact
// doubles and one division rounds correctly; anything else is parsed.
double NearestDouble(const dv::PlainParts& parts) {
  std::size_t digits = parts.IntegerCount + parts.FractionCount;
  if (digits <= 15 && parts.FractionCount <= 22) {
    std::int64_t units = 0;
    for (std::size_t i = 0; i < parts.IntegerCount; ++i) {
      units = units * 10 + (parts.Integer[i] - '0');
    }
    for (std::size_t i = 0; i < parts.FractionCount; ++i) {
      units = units * 10 + (parts.Fraction[i] - '0');
    }
    double magnitude = static_cast<double>(units) / ExactPowers[parts.FractionCount];
    return parts.Negative ? -magnitude : magnitude;
  }
  char text[DbfDecimal::MaxDigits + 3];
  std::size_t size = dv::PartsText(parts, text);
  double parsed = 0;
  std::from_chars_result result = std::from_chars(text, text + size, parsed);
  return result.ec == std::errc() ? parsed : 0;
}

// The text arena of one column while a decode fills it: Used bytes of Bytes
// are text, the rest room.
struct Arena {
  DbfBatchColumn& Column;
  std::size_t Used = 0;

  // Room for count more bytes.
  char* Room(std::size_t count) {
    if (Used + count > Column.Bytes.size()) {
      std::size_t grown = Column.Bytes.size() * 2;
      pf::HeapObtainDefault(Column.Bytes, grown > Used + count ? grown : Used + count);
    }
    return Column.Bytes.data() + Used;
  }
  void Advance(char* end) { Used = static_cast<std::size_t>(end - Column.Bytes.data()); }
  void Put(std::string_view text) {
    char* at = Room(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    Used += text.size();
  }
};

// Whether the column fills Int64: it asks, and its kind has an integer.
bool HasInt64(const DbfBatchColumn& column) {
  return (column.Outputs & DbfOutInt64) != 0 && column.Kind != DbfColumnKind::Text &&
         column.Kind != DbfColumnKind::Unknown;
}

// Sizes the column's buffers for rows and says which ones it fills.
void Size(DbfBatchColumn& column, std::size_t rows) {
  pf::HeapObtainDefault(column.Null, rows);
  pf::HeapObtainDefault(column.Invalid, rows);
  pf::HeapObtainDefault(column.Code, rows);
  bool text = (column.Outputs & DbfOutText) != 0;
  bool integer = HasInt64(column);
  bool real = (column.Outputs & DbfOutDouble) != 0 && column.Kind == DbfColumnKind::Number;
  pf::HeapObtainDefault(column.Offsets, text ? rows + 1 : 0);
  if (!text) column.Bytes.clear();
  pf::HeapObtainDefault(column.Int64, integer ? rows : 0);
  pf::HeapObtainDefault(column.Fits,
                        integer && column.Kind == DbfColumnKind::Number ? rows : std::size_t{0});
  pf::HeapObtainDefault(column.Double, real ? rows : 0);
  column.InvalidCount = 0;
}

// What each row of a column gets besides its value.
struct RowWriter {
  DbfBatchColumn& Column;
  bool Text;
  bool Integer;
  bool Real;
  Arena& Bytes;

  void Start(std::size_t row) const {
    if (Text) Column.Offsets[row] = static_cast<std::int64_t>(Bytes.Used);
  }
  // A null or invalid row: no text, zeros.
  void Empty(std::size_t row, std::int16_t code) const {
    Column.Null[row] = code == 0 ? 1 : 0;
    Column.Invalid[row] = code == 0 ? 0 : 1;
    Column.Code[row] = code;
    Column.InvalidCount += code == 0 ? 0 : 1;
    if (Integer) Column.Int64[row] = 0;
    if (Integer && Column.Kind == DbfColumnKind::Number) Column.Fits[row] = 0;
    if (Real) Column.Double[row] = 0;
  }
  void Value(std::size_t row) const {
    Column.Null[row] = 0;
    Column.Invalid[row] = 0;
    Column.Code[row] = 0;
  }
};

// Scratch text for the code pages decoded through the converter.
std::string& Scratch() {
  thread_local std::string scratch;
  return scratch;
}

void DecodeText(DbfBatch& batch, const RowWriter& w, const std::uint8_t* first, std::size_t rows) {
  const DbfCodePage& codePage = *batch.CodePage;
  const DbfBatchColumn& column = w.Column;
  const bool keep = batch.Options.KeepTrailing;
  for (std::size_t row = 0; row < rows; ++row) {
    w.Start(row);
    std::string_view bytes(reinterpret_cast<const char*>(first + row * batch.RecordLength),
                           column.Length);
    if (!keep) bytes = dv::TrimTrailingBlanks(bytes);
    dv::DecodeFault fault = dv::DecodeFault::None;
    if (codePage.SingleByte) {
      const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
      char* end = dv::DecodeSingleByteInto(codePage, in, in + bytes.size(),
                                           w.Bytes.Room(bytes.size() * 3 + 8));
      if (end == nullptr) {
        fault = dv::DecodeFault::NoCharacter;
      } else {
        w.Bytes.Advance(end);
      }
    } else if (codePage.AsciiSame && dv::AllAscii(bytes)) {
      w.Bytes.Put(bytes);  // as dv::Decode gives it, without the copy between
    } else {
      std::string& text = Scratch();
      text.clear();
      fault = dv::Decode(codePage, bytes, text);
      if (fault == dv::DecodeFault::None) w.Bytes.Put(text);
    }
    if (fault == dv::DecodeFault::None) {
      w.Value(row);
    } else {
      w.Empty(row, dv::TextFault(fault).Code);
    }
  }
}

void DecodeNumber(DbfBatch& batch, const RowWriter& w, const std::uint8_t* first,
                  std::size_t rows) {
  DbfBatchColumn& column = w.Column;
  DbfDecimal number;
  dv::PlainParts parts;
  bool plain = false;
  for (std::size_t row = 0; row < rows; ++row) {
    w.Start(row);
    std::string_view bytes(reinterpret_cast<const char*>(first + row * batch.RecordLength),
                           column.Length);
    dv::Outcome outcome = dv::ReadNumberParts(bytes, parts, number, plain);
    if (outcome.Kind != DbfValueKind::Number) {
      w.Empty(row, outcome.Code);
      continue;
    }
    w.Value(row);
    if (w.Text) {
      char* at = w.Bytes.Room(DbfDecimal::MaxDigits + 3);
      w.Bytes.Advance(at + dv::PartsText(parts, at));
    }
    if (w.Integer) column.Fits[row] = dv::PartsToInt64(parts, column.Int64[row]) ? 1 : 0;
    if (w.Real) column.Double[row] = NearestDouble(parts);
  }
}

void DecodeDate(DbfBatch& batch, const RowWriter& w, const std::uint8_t* first, std::size_t rows) {
  DbfBatchColumn& column = w.Column;
  DbfDate date;
  for (std::size_t row = 0; row < rows; ++row) {
    w.Start(row);
    std::string_view bytes(reinterpret_cast<const char*>(first + row * batch.RecordLength),
                           column.Length);
    dv::Outcome outcome = dv::ReadDate(bytes, date);
    if (outcome.Kind != DbfValueKind::Date) {
      w.Empty(row, outcome.Code);
      continue;
    }
    w.Value(row);
    if (w.Text) {
      // The eight digits are the field's own: YYYY-MM-DD from YYYYMMDD.
      char* at = w.Bytes.Room(10);
      std::memcpy(at, bytes.data(), 4);
      at[4] = '-';
      at[5] = bytes[4];
      at[6] = bytes[5];
      at[7] = '-';
      at[8] = bytes[6];
      at[9] = bytes[7];
      w.Bytes.Advance(at + 10);
    }
    if (w.Integer) column.Int64[row] = dv::DaysSinceEpoch(date.Year, date.Month, date.Day);
  }
}

void DecodeLogical(DbfBatch& batch, const RowWriter& w, const std::uint8_t* first,
                   std::size_t rows) {
  DbfBatchColumn& column = w.Column;
  for (std::size_t row = 0; row < rows; ++row) {
    w.Start(row);
    std::string_view bytes(reinterpret_cast<const char*>(first + row * batch.RecordLength),
                           column.Length);
    bool value = false;
    dv::Outcome outcome = dv::ReadLogical(bytes, value);
    if (outcome.Kind != DbfValueKind::Logical) {
      w.Empty(row, outcome.Code);
      continue;
    }
    w.Value(row);
    if (w.Integer) column.Int64[row] = value ? 1 : 0;
  }
}

void DecodeMemo(DbfBatch& batch, const RowWriter& w, const std::uint8_t* first, std::size_t rows) {
  DbfBatchColumn& column = w.Column;
  std::string reason;
  for (std::size_t row = 0; row < rows; ++row) {
    w.Start(row);
    std::string_view bytes(reinterpret_cast<const char*>(first + row * batch.RecordLength),
                           column.Length);
    std::uint32_t block = 0;
    dv::Outcome outcome = dv::ReadMemoPointer(bytes, block);
    if (outcome.Kind != DbfValueKind::Memo) {
      w.Empty(row, outcome.Code);
      continue;
    }
    if (w.Text) {
      std::int16_t code = ErrMemoUnavailable;
      std::string& text = Scratch();
      text.clear();
      if (batch.MemoReader != nullptr) {
        code = batch.MemoReader(batch.MemoContext, *batch.CodePage, block, text, reason);
      }
      if (code != 0) {
        w.Empty(row, code);
        continue;
      }
      w.Bytes.Put(text);
    }
    w.Value(row);
    if (w.Integer) column.Int64[row] = block;
  }
}

}  // namespace

void DbfBatchAddColumn(DbfBatch& batch, int field, std::uint8_t outputs) {
  pf::HeapGuard([&] { batch.Columns.emplace_back(); });
  batch.Columns.back().Field = field;
  batch.Columns.back().Outputs = outputs;
  batch.CodePage = nullptr;  // prepare again
}

void DbfBatchPrepare(DbfBatch& batch, const DbfTable& table, const DbfCodePage& codePage) {
  DbfError = 0;
  batch.CodePage = nullptr;
  batch.RecordLength = 0;
  batch.Records = nullptr;
  batch.Rows = 0;
  batch.FamilyFields = nullptr;
  for (DbfBatchColumn& column : batch.Columns) {
    if (column.Field < 0 || static_cast<std::size_t>(column.Field) >= table.Fields.size()) {
      DbfError = ErrNoSuchField;
      break;
    }
    const DbfField& field = table.Fields[static_cast<std::size_t>(column.Field)];
    // Fields never reach past the record, even when a caller changed Fields.
    if (field.Offset < 1 ||
        static_cast<std::size_t>(field.Offset) + field.Length > table.RecordLength) {
      DbfError = ErrNoSuchField;
      break;
    }
    column.Type = field.Type;
    column.Offset = static_cast<std::uint32_t>(field.Offset);
    column.Length = field.Length;
    switch (field.Type) {
      case 'C':
        column.Kind = DbfColumnKind::Text;
        break;
      case 'N':
        column.Kind = DbfColumnKind::Number;
        break;
      case 'D':
        column.Kind = DbfColumnKind::Date;
        break;
      case 'L':
        column.Kind = DbfColumnKind::Logical;
        break;
      case 'M':
        column.Kind = DbfColumnKind::Memo;
        break;
      default:
        column.Kind = DbfColumnKind::Unknown;
        break;
    }
  }
  if (DbfError == 0) {
    batch.CodePage = &codePage;
    batch.RecordLength = table.RecordLength;
  }
  Finish();
}

void DbfBatchDecode(DbfBatch& batch, const std::uint8_t* records, std::size_t count) {
  DbfError = 0;
  batch.Rows = 0;
  batch.FirstRecord = 0;
  if (batch.CodePage == nullptr || batch.RecordLength == 0) {
    DbfError = ErrBatchNotPrepared;
  } else if ((records == nullptr && count > 0) || count > static_cast<std::size_t>(INT32_MAX)) {
    DbfError = ErrBatchBadBlock;
  }
  if (DbfError != 0) {
    batch.Records = nullptr;
    return Finish();
  }
  batch.Records = records;
  batch.Rows = static_cast<std::int32_t>(count);
  pf::HeapObtainDefault(batch.Deleted, count);
  for (std::size_t row = 0; row < count; ++row) {
    batch.Deleted[row] = records[row * batch.RecordLength] == '*' ? 1 : 0;
  }
  if (batch.MemoStart != nullptr && batch.MemoReader != nullptr) {
    for (const DbfBatchColumn& column : batch.Columns) {
      if (column.Kind == DbfColumnKind::Memo && (column.Outputs & DbfOutText) != 0) {
        batch.MemoStart(batch.MemoContext);
        break;
      }
    }
  }
  for (DbfBatchColumn& column : batch.Columns) {
    Size(column, count);
    Arena arena{column};
    RowWriter w{column, (column.Outputs & DbfOutText) != 0, HasInt64(column),
                (column.Outputs & DbfOutDouble) != 0 && column.Kind == DbfColumnKind::Number,
                arena};
    const std::uint8_t* first = records + column.Offset;
    switch (column.Kind) {
      case DbfColumnKind::Text:
        DecodeText(batch, w, first, count);
        break;
      case DbfColumnKind::Number:
        DecodeNumber(batch, w, first, count);
        break;
      case DbfColumnKind::Date:
        DecodeDate(batch, w, first, count);
        break;
      case DbfColumnKind::Logical:
        DecodeLogical(batch, w, first, count);
        break;
      case DbfColumnKind::Memo:
        DecodeMemo(batch, w, first, count);
        break;
      case DbfColumnKind::Unknown:
        for (std::size_t row = 0; row < count; ++row) {
          w.Start(row);
          w.Empty(row, ErrWrongType);
        }
        break;
      case DbfColumnKind::Family:  // value/family_batch.cc
        arena.Used = dv::DecodeFamilyColumn(batch, column, records, count);
        break;
    }
    if (w.Text) {
      column.Offsets[count] = static_cast<std::int64_t>(arena.Used);
      column.Bytes.resize(arena.Used);
    }
  }
  DbfError = 0;  // the memo reader's steps leave their codes: the rows hold them
  Finish();
}

void DbfBatchRead(DbfBatch& batch, DbfTable& table, std::int32_t first, std::int32_t count) {
  DbfError = 0;
  batch.Rows = 0;
  batch.FirstRecord = 0;
  batch.Records = nullptr;
  if (batch.CodePage == nullptr || batch.RecordLength != table.RecordLength ||
      table.RecordLength == 0) {
    DbfError = ErrBatchNotPrepared;
  } else if (first < 1 || count < 0) {
    DbfError = pf::IoInvalidPosition;
  } else if (first > table.RecordCount) {
    DbfError = ErrBeyondEof;
  }
  if (DbfError != 0) return Finish();
  std::int64_t available = std::int64_t{table.RecordCount} - first + 1;
  std::size_t wanted = static_cast<std::size_t>(count < available ? count : available);
  std::size_t bytes = wanted * table.RecordLength;
  pf::HeapObtainDefault(batch.Block, bytes);
  std::int64_t position =
      std::int64_t{table.HeaderLength} + std::int64_t{first - 1} * table.RecordLength;
  std::size_t got = 0;
  DbfError = pf::FileSeek(table.File, position);
  if (DbfError == 0 && bytes > 0) {
    DbfError = pf::FileRead(table.File, batch.Block.data(), bytes, got);
  }
  if (DbfError != 0) return Finish();
  std::size_t whole = got / table.RecordLength;
  DbfBatchDecode(batch, batch.Block.data(), whole);
  if (DbfError == 0) {
    batch.FirstRecord = first;
    if (whole < wanted) DbfError = ErrPartialRecord;
  }
  Finish();
}

void DbfBatchReason(const DbfBatch& batch, std::size_t column, std::int32_t row, DbfValue& out) {
  out.Text.clear();
  out.Code = 0;
  out.Reason.clear();
  out.Raw = {};
  out.Kind = DbfValueKind::Null;
  DbfError = 0;
  if (batch.Records == nullptr || column >= batch.Columns.size() || row < 0 || row >= batch.Rows) {
    DbfError = pf::IoFileNotOpen;
    return Finish();
  }
  const DbfBatchColumn& c = batch.Columns[column];
  if (c.Kind == DbfColumnKind::Family) return dv::FamilyColumnReason(batch, c, row, out);
  std::string_view bytes(reinterpret_cast<const char*>(batch.Records) +
                             static_cast<std::size_t>(row) * batch.RecordLength + c.Offset,
                         c.Length);
  dv::ReadField(*batch.CodePage, c.Type, bytes, out, batch.Options);
  if (out.Kind == DbfValueKind::Memo && (c.Outputs & DbfOutText) != 0) {
    std::string reason;
    std::int16_t code = ErrMemoUnavailable;
    if (batch.MemoReader != nullptr) {
      code = batch.MemoReader(batch.MemoContext, *batch.CodePage, out.MemoBlock, out.Text, reason);
    } else {
      reason = "memo file unavailable";
    }
    if (code == 0) {
      out.Kind = DbfValueKind::Text;
    } else {
      out.Kind = DbfValueKind::Invalid;
      out.Code = code;
      out.Reason = reason;
    }
  }
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}
