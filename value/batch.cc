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

// Powers of ten a 64-bit integer holds.
constexpr std::uint64_t IntegerPowers[] = {1u,
                                           10u,
                                           100u,
                                           1000u,
                                           10000u,
                                           100000u,
                                           1000000u,
                                           10000000u,
                                           100000000u,
                                           1000000000u,
                                           10000000000u,
                                           100000000000u,
                                           1000000000000u,
                                           10000000000000u,
                                           100000000000000u,
                                           1000000000000000u};

// The nearest double of a number beyond the exact case below: parsed.
[[gnu::noinline]] double ParsedDouble(const dv::PlainParts& parts) {
  char text[DbfDecimal::MaxDigits + 3];
  std::size_t size = dv::PartsText(parts, text);
  double parsed = 0;
  std::from_chars_result result = std::from_chars(text, text + size, parsed);
  return result.ec == std::errc() ? parsed : 0;
}

// The nearest double of a number, as DbfDecimalToDouble gives it. Up to 15
// digits and 22 fraction digits, the digits and the power of ten are exact
// doubles and one division rounds correctly; anything else is parsed.
[[gnu::always_inline]] inline double NearestDouble(const dv::PlainParts& parts) {
  std::size_t digits = parts.IntegerCount + parts.FractionCount;
  if (digits > 15 || parts.FractionCount > 22) return ParsedDouble(parts);
  std::uint64_t units = 0;
  if (parts.Valued) {
    // Both counts at most 15 here.
    units = parts.IntegerValue * IntegerPowers[parts.FractionCount] + parts.FractionValue;
  } else {
    for (std::size_t i = 0; i < parts.IntegerCount; ++i) {
      units = units * 10 + static_cast<std::uint64_t>(parts.Integer[i] - '0');
    }
    for (std::size_t i = 0; i < parts.FractionCount; ++i) {
      units = units * 10 + static_cast<std::uint64_t>(parts.Fraction[i] - '0');
    }
  }
  double magnitude = static_cast<double>(units) / ExactPowers[parts.FractionCount];
  return parts.Negative ? -magnitude : magnitude;
}

// Grows a column's text bytes to hold need more bytes after used; returns
// where they now start. Out of line: the row loops keep their pointers in
// registers and come here seldom.
[[gnu::noinline]] char* GrowBytes(DbfColumnBuffer<char>& bytes, std::size_t used,
                                  std::size_t need) {
  std::size_t grown = bytes.size() * 2;
  pf::HeapObtainDefault(bytes, grown > used + need ? grown : used + need);
  return bytes.data();
}

// The text bytes of one column while a decode writes them: [Base, At) is
// text, [At, Limit) room. Plain pointers, so that no byte stored through At
// makes the loops load them again.
struct TextOut {
  DbfColumnBuffer<char>& Bytes;
  char* Base;
  char* At;
  char* Limit;

  explicit TextOut(DbfColumnBuffer<char>& bytes)
      : Bytes(bytes), Base(bytes.data()), At(Base), Limit(Base + bytes.size()) {}
  // Room for count more bytes at At.
  [[gnu::always_inline]] void Room(std::size_t count) {
    if (static_cast<std::size_t>(Limit - At) < count) {
      std::size_t used = Used();
      Base = GrowBytes(Bytes, used, count);
      At = Base + used;
      Limit = Base + Bytes.size();
    }
  }
  [[gnu::always_inline]] std::size_t Used() const { return static_cast<std::size_t>(At - Base); }
  void Put(std::string_view text) {
    Room(text.size());
    if (!text.empty()) std::memcpy(At, text.data(), text.size());
    At += text.size();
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
  pf::HeapObtainDefault(column.Int64, integer ? rows : 0);
  pf::HeapObtainDefault(column.Fits,
                        integer && column.Kind == DbfColumnKind::Number ? rows : std::size_t{0});
  pf::HeapObtainDefault(column.Double, real ? rows : 0);
  column.InvalidCount = 0;
}

// The per-row buffers of one column as plain pointers. Null, Invalid and
// Code start out zero for every row (one fill per decode), so that a value
// writes none of them and only null and invalid rows set theirs.
struct Marks {
  std::uint8_t* Null;
  std::uint8_t* Invalid;
  std::int16_t* Code;
  std::int32_t InvalidCount = 0;

  Marks(DbfBatchColumn& column, std::size_t rows)
      : Null(column.Null.data()), Invalid(column.Invalid.data()), Code(column.Code.data()) {
    if (rows > 0) {
      std::memset(Null, 0, rows);
      std::memset(Invalid, 0, rows);
      std::memset(Code, 0, rows * sizeof(std::int16_t));
    }
  }
  // A null row (code 0) or an invalid one.
  [[gnu::always_inline]] void Empty(std::size_t row, std::int16_t code) {
    Null[row] = code == 0 ? 1 : 0;
    Invalid[row] = code == 0 ? 0 : 1;
    Code[row] = code;
    InvalidCount += code == 0 ? 0 : 1;
  }
};

// Scratch text for the code pages decoded through the converter.
std::string& Scratch() {
  thread_local std::string scratch;
  return scratch;
}

// The field's bytes in row of the run whose field starts at first.
[[gnu::always_inline]] inline std::string_view FieldBytes(const std::uint8_t* first,
                                                          std::size_t recordLength,
                                                          std::size_t length, std::size_t row) {
  return {reinterpret_cast<const char*>(first + row * recordLength), length};
}

// C text. Without the text output the bytes are still decoded, for their
// faults, each row over the last one's.
template <bool Text>
void DecodeText(const DbfBatch& batch, DbfBatchColumn& column, Marks& marks, TextOut& out,
                const std::uint8_t* first, std::size_t rows) {
  const DbfCodePage& codePage = *batch.CodePage;
  const bool keep = batch.Options.KeepTrailing;
  const std::size_t recordLength = batch.RecordLength;
  const std::size_t length = column.Length;
  std::int64_t* offsets = Text ? column.Offsets.data() : nullptr;
  out.Room(length * 3 + 8);
  for (std::size_t row = 0; row < rows; ++row) {
    if constexpr (Text) {
      offsets[row] = static_cast<std::int64_t>(out.Used());
    } else {
      out.At = out.Base;
    }
    std::string_view bytes = FieldBytes(first, recordLength, length, row);
    if (!keep) bytes = dv::TrimTrailingBlanks(bytes);
    dv::DecodeFault fault = dv::DecodeFault::None;
    if (codePage.SingleByte) {
      out.Room(length * 3 + 8);
      const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
      char* end = dv::DecodeSingleByteInto(codePage, in, in + bytes.size(), out.At);
      if (end == nullptr) {
        fault = dv::DecodeFault::NoCharacter;
      } else {
        out.At = end;
      }
    } else if (codePage.AsciiSame && dv::AllAscii(bytes)) {
      out.Put(bytes);  // as dv::Decode gives it, without the copy between
    } else {
      std::string& text = Scratch();
      text.clear();
      fault = dv::Decode(codePage, bytes, text);
      if (fault == dv::DecodeFault::None) out.Put(text);
    }
    if (fault != dv::DecodeFault::None) marks.Empty(row, dv::TextFault(fault).Code);
  }
}

template <bool Text, bool Integer, bool Real>
void DecodeNumber(const DbfBatch& batch, DbfBatchColumn& column, Marks& marks, TextOut& out,
                  const std::uint8_t* first, std::size_t rows) {
  const std::size_t recordLength = batch.RecordLength;
  const std::size_t length = column.Length;
  std::int64_t* offsets = Text ? column.Offsets.data() : nullptr;
  std::int64_t* integers = Integer ? column.Int64.data() : nullptr;
  std::uint8_t* fits = Integer ? column.Fits.data() : nullptr;
  double* reals = Real ? column.Double.data() : nullptr;
  DbfDecimal number;
  dv::PlainParts parts;
  bool plain = false;
  for (std::size_t row = 0; row < rows; ++row) {
    if constexpr (Text) offsets[row] = static_cast<std::int64_t>(out.Used());
    std::string_view bytes = FieldBytes(first, recordLength, length, row);
    dv::Outcome outcome = dv::ReadNumberParts(bytes, parts, number, plain);
    if (outcome.Kind != DbfValueKind::Number) {
      marks.Empty(row, outcome.Code);
      if constexpr (Integer) {
        integers[row] = 0;
        fits[row] = 0;
      }
      if constexpr (Real) reals[row] = 0;
      continue;
    }
    if constexpr (Text) {
      out.Room(DbfDecimal::MaxDigits + 3);
      out.At += dv::PartsText(parts, out.At);
    }
    if constexpr (Integer) fits[row] = dv::PartsToInt64(parts, integers[row]) ? 1 : 0;
    if constexpr (Real) reals[row] = NearestDouble(parts);
  }
}

template <bool Text, bool Integer>
void DecodeDate(const DbfBatch& batch, DbfBatchColumn& column, Marks& marks, TextOut& out,
                const std::uint8_t* first, std::size_t rows) {
  const std::size_t recordLength = batch.RecordLength;
  const std::size_t length = column.Length;
  std::int64_t* offsets = Text ? column.Offsets.data() : nullptr;
  std::int64_t* integers = Integer ? column.Int64.data() : nullptr;
  if constexpr (Text) out.Room(rows * 10);  // every row's text at most
  DbfDate date;
  for (std::size_t row = 0; row < rows; ++row) {
    if constexpr (Text) offsets[row] = static_cast<std::int64_t>(out.Used());
    std::string_view bytes = FieldBytes(first, recordLength, length, row);
    dv::Outcome outcome = dv::ReadDate(bytes, date);
    if (outcome.Kind != DbfValueKind::Date) {
      marks.Empty(row, outcome.Code);
      if constexpr (Integer) integers[row] = 0;
      continue;
    }
    if constexpr (Text) {
      // The eight digits are the field's own: YYYY-MM-DD from YYYYMMDD.
      char* at = out.At;
      std::memcpy(at, bytes.data(), 4);
      at[4] = '-';
      at[5] = bytes[4];
      at[6] = bytes[5];
      at[7] = '-';
      at[8] = bytes[6];
      at[9] = bytes[7];
      out.At = at + 10;
    }
    if constexpr (Integer) integers[row] = dv::DaysSinceEpoch(date.Year, date.Month, date.Day);
  }
}

template <bool Text, bool Integer>
void DecodeLogical(const DbfBatch& batch, DbfBatchColumn& column, Marks& marks,
                   const std::uint8_t* first, std::size_t rows) {
  const std::size_t recordLength = batch.RecordLength;
  const std::size_t length = column.Length;
  std::int64_t* integers = Integer ? column.Int64.data() : nullptr;
  if constexpr (Text) {
    // A logical has no text: every row's is empty.
    std::int64_t* offsets = column.Offsets.data();
    std::memset(offsets, 0, rows * sizeof(std::int64_t));
  }
  for (std::size_t row = 0; row < rows; ++row) {
    std::string_view bytes = FieldBytes(first, recordLength, length, row);
    bool value = false;
    dv::Outcome outcome = dv::ReadLogical(bytes, value);
    if (outcome.Kind != DbfValueKind::Logical) {
      marks.Empty(row, outcome.Code);
      if constexpr (Integer) integers[row] = 0;
      continue;
    }
    if constexpr (Integer) integers[row] = value ? 1 : 0;
  }
}

void DecodeMemo(DbfBatch& batch, DbfBatchColumn& column, Marks& marks, TextOut& out,
                const std::uint8_t* first, std::size_t rows) {
  const bool text = (column.Outputs & DbfOutText) != 0;
  const bool integer = HasInt64(column);
  std::string reason;
  for (std::size_t row = 0; row < rows; ++row) {
    if (text) column.Offsets[row] = static_cast<std::int64_t>(out.Used());
    std::string_view bytes = FieldBytes(first, batch.RecordLength, column.Length, row);
    std::uint32_t block = 0;
    dv::Outcome outcome = dv::ReadMemoPointer(bytes, block);
    std::int16_t code = outcome.Code;
    if (outcome.Kind == DbfValueKind::Memo && text) {
      code = ErrMemoUnavailable;
      std::string& memo = Scratch();
      memo.clear();
      if (batch.MemoReader != nullptr) {
        code = batch.MemoReader(batch.MemoContext, *batch.CodePage, block, memo, reason);
      }
      if (code == 0) out.Put(memo);
    }
    if (outcome.Kind != DbfValueKind::Memo || code != 0) {
      marks.Empty(row, code);
      if (integer) column.Int64[row] = 0;
      continue;
    }
    if (integer) column.Int64[row] = block;
  }
}

// One column's rows: a loop for each combination of outputs, so that no row
// tests what its column fills.
void DecodeColumn(DbfBatch& batch, DbfBatchColumn& column, Marks& marks, TextOut& out,
                  const std::uint8_t* first, std::size_t rows) {
  const bool text = (column.Outputs & DbfOutText) != 0;
  const bool integer = HasInt64(column);
  const bool real = (column.Outputs & DbfOutDouble) != 0;
  switch (column.Kind) {
    case DbfColumnKind::Text:
      if (text) return DecodeText<true>(batch, column, marks, out, first, rows);
      return DecodeText<false>(batch, column, marks, out, first, rows);
    case DbfColumnKind::Number: {
      using Loop = void (*)(const DbfBatch&, DbfBatchColumn&, Marks&, TextOut&, const std::uint8_t*,
                            std::size_t);
      static constexpr Loop Loops[8] = {
          DecodeNumber<false, false, false>, DecodeNumber<false, false, true>,
          DecodeNumber<false, true, false>,  DecodeNumber<false, true, true>,
          DecodeNumber<true, false, false>,  DecodeNumber<true, false, true>,
          DecodeNumber<true, true, false>,   DecodeNumber<true, true, true>};
      return Loops[(text ? 4 : 0) + (integer ? 2 : 0) + (real ? 1 : 0)](batch, column, marks, out,
                                                                        first, rows);
    }
    case DbfColumnKind::Date:
      if (text && integer) return DecodeDate<true, true>(batch, column, marks, out, first, rows);
      if (text) return DecodeDate<true, false>(batch, column, marks, out, first, rows);
      if (integer) return DecodeDate<false, true>(batch, column, marks, out, first, rows);
      return DecodeDate<false, false>(batch, column, marks, out, first, rows);
    case DbfColumnKind::Logical:
      if (text && integer) return DecodeLogical<true, true>(batch, column, marks, first, rows);
      if (text) return DecodeLogical<true, false>(batch, column, marks, first, rows);
      if (integer) return DecodeLogical<false, true>(batch, column, marks, first, rows);
      return DecodeLogical<false, false>(batch, column, marks, first, rows);
    case DbfColumnKind::Memo:
      return DecodeMemo(batch, column, marks, out, first, rows);
    case DbfColumnKind::Unknown:
      for (std::size_t row = 0; row < rows; ++row) {
        if (text) column.Offsets[row] = 0;
        marks.Empty(row, ErrWrongType);
      }
      return;
    case DbfColumnKind::Family:  // value/family_batch.cc
      return;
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
  std::uint8_t* deleted = batch.Deleted.data();
  const std::size_t recordLength = batch.RecordLength;
  for (std::size_t row = 0; row < count; ++row) {
    deleted[row] = records[row * recordLength] == '*' ? 1 : 0;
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
    const bool text = (column.Outputs & DbfOutText) != 0;
    // The room the last decode grew is there again at no cost: its bytes
    // are left as they are.
    pf::HeapObtainDefault(column.Bytes, column.Bytes.capacity());
    std::size_t used = 0;
    if (column.Kind == DbfColumnKind::Family) {  // value/family_batch.cc
      used = dv::DecodeFamilyColumn(batch, column, records, count);
    } else {
      Marks marks(column, count);
      TextOut out(column.Bytes);
      DecodeColumn(batch, column, marks, out, records + column.Offset, count);
      column.InvalidCount = marks.InvalidCount;
      used = out.Used();
    }
    if (text) {
      column.Offsets[count] = static_cast<std::int64_t>(used);
      column.Bytes.resize(used);
    } else {
      column.Bytes.clear();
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
