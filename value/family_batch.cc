// The batch decoder over family tables: which column kind each field takes,
// and the Family columns, whose rows read through DbfReadFamilyBytes (the
// family's one set of rules) and go into the column buffers.
#include <charconv>
#include <cstring>
#include <string>

#include "value/readers.h"
#include "value/value.h"
#include "value/value_internal.h"

namespace pf = dbf::platform;
namespace dv = dbf::value;

namespace {

void Finish() { DbfOk = (DbfError == 0); }

// What a non-null row of a Family column holds, by the field's type.
DbfValueKind ValueOf(DbfFamilyVersion version, const DbfFamilyField& field) {
  if (field.Hidden) return DbfValueKind::Binary;
  if (DbfFamilyIsMemoType(version, field.Type)) {
    bool text = field.Type == 'M' && (field.Flags & DbfFieldBinary) == 0;
    return text ? DbfValueKind::Text : DbfValueKind::Binary;
  }
  switch (field.Type) {
    case 'C':
    case 'V':
      return (field.Flags & DbfFieldBinary) != 0 ? DbfValueKind::Binary : DbfValueKind::Text;
    case 'N':
    case 'F':
    case 'Y':
      return DbfValueKind::Number;
    case 'D':
      return DbfValueKind::Date;
    case 'L':
      return DbfValueKind::Logical;
    case 'I':
    case '+':
      return DbfValueKind::Integer;
    case 'B':
    case 'O':
      return DbfValueKind::Double;
    case 'T':
    case '@':
      return DbfValueKind::Timestamp;
    default:
      return DbfValueKind::Binary;  // Q, and types nobody defines: the bytes
  }
}

// The dBase III kind a field keeps when no flag can make it null: its rows
// read by the same readers DbfReadFamilyBytes calls. Family otherwise.
DbfColumnKind KindOf(DbfFamilyVersion version, const DbfFamilyField& field, char& type) {
  type = field.Type;
  if (field.NullBit >= 0 || field.Hidden || DbfFamilyIsMemoType(version, field.Type)) {
    return DbfColumnKind::Family;
  }
  switch (field.Type) {
    case 'C':
      return (field.Flags & DbfFieldBinary) != 0 ? DbfColumnKind::Family : DbfColumnKind::Text;
    case 'N':
    case 'F':
      type = 'N';
      return DbfColumnKind::Number;
    case 'D':
      return DbfColumnKind::Date;
    case 'L':
      return DbfColumnKind::Logical;
    default:
      return DbfColumnKind::Family;
  }
}

std::string_view NullFlagsOf(const DbfBatch& batch, const std::uint8_t* record) {
  return {reinterpret_cast<const char*>(record) + batch.NullFlagsOffset, batch.NullFlagsLength};
}

// One row of a Family column as DbfReadFamilyValue gives it: the memo read
// when the column asks for text.
void ReadRow(const DbfBatch& batch, const DbfBatchColumn& column, const std::uint8_t* record,
             DbfValue& out) {
  const DbfFamilyField& field = (*batch.FamilyFields)[static_cast<std::size_t>(column.Field)];
  std::string_view bytes(reinterpret_cast<const char*>(record) + column.Offset, column.Length);
  DbfReadFamilyBytes(batch.FamilyVersion, field, *batch.CodePage, bytes, NullFlagsOf(batch, record),
                     out, batch.Options);
  if (out.Kind != DbfValueKind::Memo || (column.Outputs & DbfOutText) == 0) return;
  if (batch.FamilyMemoReader == nullptr) {
    out.Kind = DbfValueKind::Invalid;
    out.Code = ErrMemoUnavailable;
    pf::HeapGuard([&] { out.Reason.assign("memo file unavailable"); });
    return;
  }
  batch.FamilyMemoReader(batch.FamilyMemoContext, *batch.CodePage, column.Field, out);
}

// Milliseconds since 1970-01-01T00:00:00 of a timestamp.
std::int64_t EpochMilliseconds(const DbfValue& value) {
  std::int64_t days = dv::DaysSinceEpoch(value.Date.Year, value.Date.Month, value.Date.Day);
  return days * 86400000 + value.Milliseconds;
}

}  // namespace

void DbfBatchPrepareFamily(DbfBatch& batch, DbfFamilyVersion version,
                           const std::vector<DbfFamilyField>& fields, int nullFlagsField,
                           std::uint16_t recordLength, const DbfCodePage& codePage) {
  DbfError = 0;
  batch.CodePage = nullptr;
  batch.RecordLength = 0;
  batch.Records = nullptr;
  batch.Rows = 0;
  batch.FamilyFields = nullptr;
  auto within = [&](const DbfFamilyField& f) {
    return f.Offset >= 1 && static_cast<std::size_t>(f.Offset) + f.Length <= recordLength;
  };
  std::uint32_t flagsOffset = 0;
  std::uint32_t flagsLength = 0;
  if (nullFlagsField >= 0) {
    if (static_cast<std::size_t>(nullFlagsField) >= fields.size() ||
        !within(fields[static_cast<std::size_t>(nullFlagsField)])) {
      DbfError = ErrNoSuchField;
    } else {
      flagsOffset = fields[static_cast<std::size_t>(nullFlagsField)].Offset;
      flagsLength = fields[static_cast<std::size_t>(nullFlagsField)].Length;
    }
  }
  for (DbfBatchColumn& column : batch.Columns) {
    if (DbfError != 0) break;
    if (column.Field < 0 || static_cast<std::size_t>(column.Field) >= fields.size() ||
        !within(fields[static_cast<std::size_t>(column.Field)])) {
      DbfError = ErrNoSuchField;
      break;
    }
    const DbfFamilyField& field = fields[static_cast<std::size_t>(column.Field)];
    column.Kind = KindOf(version, field, column.Type);
    column.Value = ValueOf(version, field);
    column.Offset = field.Offset;
    column.Length = field.Length;
  }
  if (DbfError == 0) {
    batch.CodePage = &codePage;
    batch.RecordLength = recordLength;
    batch.FamilyFields = &fields;
    batch.FamilyVersion = version;
    batch.NullFlagsOffset = flagsOffset;
    batch.NullFlagsLength = flagsLength;
  }
  Finish();
}

namespace dbf::value {

std::size_t DecodeFamilyColumn(DbfBatch& batch, DbfBatchColumn& column, const std::uint8_t* records,
                               std::size_t rows) {
  const bool text = (column.Outputs & DbfOutText) != 0;
  const bool integer = (column.Outputs & DbfOutInt64) != 0;
  const bool real = (column.Outputs & DbfOutDouble) != 0;
  pf::HeapObtainDefault(column.Int64, integer ? rows : 0);
  pf::HeapObtainDefault(column.Fits, integer ? rows : 0);
  pf::HeapObtainDefault(column.Double, real ? rows : 0);
  std::size_t used = 0;
  auto room = [&](std::size_t size) {
    if (used + size > column.Bytes.size()) {
      std::size_t grown = column.Bytes.size() * 2;
      pf::HeapObtainDefault(column.Bytes, grown > used + size ? grown : used + size);
    }
    return column.Bytes.data() + used;
  };
  auto put = [&](const char* data, std::size_t size) {
    dv::CopyShort(room(size), data, size);
    used += size;
  };
  // Text of a single-byte page goes from the record straight into the
  // arena, by the readers' own trimming and transcoding; a byte the page has
  // no character for is left to the full read, which names it.
  const DbfFamilyField& field = (*batch.FamilyFields)[static_cast<std::size_t>(column.Field)];
  const bool direct = text && !integer && !real && column.Value == DbfValueKind::Text &&
                      field.Type == 'C' && batch.CodePage->SingleByte;
  thread_local DbfValue value;
  char scratch[DbfDecimal::MaxDigits + 8];
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint8_t* record = records + row * batch.RecordLength;
    if (text) column.Offsets[row] = static_cast<std::int64_t>(used);
    if (direct) {
      column.Invalid[row] = 0;
      column.Code[row] = 0;
      if (field.NullBit >= 0 && DbfNullFlagSet(NullFlagsOf(batch, record), field.NullBit)) {
        column.Null[row] = 1;
        continue;
      }
      std::string_view bytes(reinterpret_cast<const char*>(record) + column.Offset, column.Length);
      if (!batch.Options.KeepTrailing) bytes = TrimTrailingBlanks(bytes);
      const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
      char* end =
          DecodeSingleByteInto(*batch.CodePage, in, in + bytes.size(), room(bytes.size() * 3 + 8));
      if (end != nullptr) {
        column.Null[row] = 0;
        used = static_cast<std::size_t>(end - column.Bytes.data());
        continue;
      }
    }
    ReadRow(batch, column, record, value);
    std::int64_t whole = 0;
    bool fits = false;
    double nearest = 0;
    bool isValue = value.Kind != DbfValueKind::Null && value.Kind != DbfValueKind::Invalid;
    column.Null[row] = value.Kind == DbfValueKind::Null ? 1 : 0;
    column.Invalid[row] = value.Kind == DbfValueKind::Invalid ? 1 : 0;
    column.Code[row] = value.Kind == DbfValueKind::Invalid ? value.Code : 0;
    column.InvalidCount += column.Invalid[row];
    switch (isValue ? value.Kind : DbfValueKind::Null) {
      case DbfValueKind::Text:
      case DbfValueKind::Binary:
        if (text) put(value.Text.data(), value.Text.size());
        break;
      case DbfValueKind::Integer: {
        whole = value.Integer;
        fits = true;
        nearest = static_cast<double>(value.Integer);
        std::to_chars_result r = std::to_chars(scratch, scratch + sizeof scratch, whole);
        if (text) put(scratch, static_cast<std::size_t>(r.ptr - scratch));
        break;
      }
      case DbfValueKind::Double: {
        nearest = value.Double;
        std::to_chars_result r = std::to_chars(scratch, scratch + sizeof scratch, nearest);
        if (text) put(scratch, static_cast<std::size_t>(r.ptr - scratch));
        break;
      }
      case DbfValueKind::Number:
        if (text) put(scratch, DbfDecimalText(value.Number, scratch));
        if (integer) fits = DecimalToInt64(value.Number, whole);
        if (real) DbfDecimalToDouble(value.Number, nearest);
        break;
      case DbfValueKind::Timestamp:
        if (text) put(scratch, TimestampChars(value.Date, value.Milliseconds, scratch));
        whole = EpochMilliseconds(value);
        fits = true;
        break;
      case DbfValueKind::Date:
        if (text) put(scratch, DbfDateText(value.Date, scratch));
        whole = DaysSinceEpoch(value.Date.Year, value.Date.Month, value.Date.Day);
        fits = true;
        break;
      case DbfValueKind::Logical:
        whole = value.Logical ? 1 : 0;
        fits = true;
        break;
      case DbfValueKind::Memo:  // a pointer, the column asking for no text
        whole = value.MemoBlock;
        fits = true;
        break;
      case DbfValueKind::Null:
      case DbfValueKind::Invalid:
        break;
    }
    if (integer) {
      column.Int64[row] = fits ? whole : 0;
      column.Fits[row] = fits ? 1 : 0;
    }
    if (real) column.Double[row] = nearest;
  }
  return used;
}

void FamilyColumnReason(const DbfBatch& batch, const DbfBatchColumn& column, std::int32_t row,
                        DbfValue& out) {
  ReadRow(batch, column, batch.Records + static_cast<std::size_t>(row) * batch.RecordLength, out);
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}

}  // namespace dbf::value
