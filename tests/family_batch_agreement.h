// Holds the batch decoder over family tables to DbfReadFamilyValue: for one
// row of a decoded batch, every buffer the column fills must say what the
// one-field read of the same record (in table.Table.RecordBuffer) says.
// Shared by the differential test and the family fuzz target.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "family/family.h"

namespace family_agreement {

// Row i owns the bytes from Offsets[i] up to Offsets[i + 1], so Offsets needs one entry more than
// there are rows. With offsets 0, 2, 2 row 0 holds two bytes and row 1 is empty.
inline std::string Text(const DbfBatchColumn& column, std::int32_t row) {
  auto i = static_cast<std::size_t>(row);
  return std::string(column.Bytes.data() + column.Offsets[i],
                     static_cast<std::size_t>(column.Offsets[i + 1] - column.Offsets[i]));
}

// Days since 1970-01-01, through the standard calendar.
inline std::int64_t Days(const DbfDate& date) {
  // The date must exist in the calendar. 2024-02-29 gives 19782, and days before 1970 give
  // negative counts.
  std::chrono::year_month_day day{std::chrono::year{date.Year}, std::chrono::month{date.Month},
                                  std::chrono::day{date.Day}};
  return std::chrono::sys_days{day}.time_since_epoch().count();
}

// What is wrong with row `row` of column `c`; empty when the readings agree.
// A memo column that asks for no text is held to the pointer
// DbfReadFamilyBytes gives.
inline std::string Disagreement(DbfFamilyTable& table, const DbfCodePage& page,
                                const DbfBatch& batch, std::size_t c, std::int32_t row) {
  // The caller must have loaded the record that `row` stands for into table.Table.RecordBuffer
  // first, since the single read and the deletion check both work on that buffer.
  const DbfBatchColumn& column = batch.Columns[c];
  auto i = static_cast<std::size_t>(row);
  const bool text = (column.Outputs & DbfOutText) != 0;
  const DbfFamilyField& field = table.Fields[static_cast<std::size_t>(column.Field)];
  DbfValue one;
  // DbfReadFamilyBytes is given no table, so it can only yield the pointer of a memo field, which
  // is what a column without text output holds.
  if (text || !DbfFamilyIsMemoType(table.Version, field.Type)) {
    DbfReadFamilyValue(table, page, column.Field, one, batch.Options);
  } else {
    std::string_view record(reinterpret_cast<const char*>(table.Table.RecordBuffer.data()),
                            table.Table.RecordBuffer.size());
    // Stays empty for a table without a _NullFlags field, and then no flag can make the value
    // null.
    std::string_view flags;
    if (table.NullFlagsField >= 0) {
      const DbfFamilyField& n = table.Fields[static_cast<std::size_t>(table.NullFlagsField)];
      flags = record.substr(n.Offset, n.Length);
    }
    DbfReadFamilyBytes(table.Version, field, page, record.substr(field.Offset, field.Length), flags,
                       one, batch.Options);
  }
  std::string where =
      "field " + std::to_string(column.Field) + " row " + std::to_string(row) + ": ";
  bool invalid = one.Kind == DbfValueKind::Invalid;
  bool null = one.Kind == DbfValueKind::Null;
  // The code of the single read counts only when that read is invalid; for a valid or null row the
  // column must hold code 0.
  if (column.Invalid[i] != (invalid ? 1 : 0) || column.Code[i] != (invalid ? one.Code : 0)) {
    return where + "invalid " + std::to_string(column.Invalid[i]) + " code " +
           std::to_string(column.Code[i]) + ", one read gives code " + std::to_string(one.Code) +
           " " + one.Reason;
  }
  if (column.Null[i] != (null ? 1 : 0)) return where + "null mask";
  if (batch.Deleted[i] != (table.Table.RecordBuffer[0] == '*' ? 1 : 0)) {
    return where + "deletion flag";
  }
  DbfValue asked;
  // The reason is not stored per row in the column's buffers compared here, so it is asked for and
  // must match the single read in kind, code, text and raw bytes; the reason itself is compared
  // for invalid rows.
  DbfBatchReason(batch, c, row, asked);
  if (asked.Kind != one.Kind || asked.Code != one.Code || asked.Text != one.Text ||
      (invalid && asked.Reason != one.Reason) || asked.Raw != one.Raw) {
    return where + "DbfBatchReason gives '" + asked.Reason + "', one read '" + one.Reason + "'";
  }
  // A Family column announces one value kind for all its rows. Null, invalid and memo rows are
  // exempt from matching it.
  if (column.Kind == DbfColumnKind::Family && !invalid && !null && one.Kind != DbfValueKind::Memo &&
      column.Value != one.Kind) {
    return where + "column's value kind";
  }
  const bool integer = (column.Outputs & DbfOutInt64) != 0 && column.Kind != DbfColumnKind::Text &&
                       column.Kind != DbfColumnKind::Unknown;
  const bool real = (column.Outputs & DbfOutDouble) != 0 &&
                    (column.Kind == DbfColumnKind::Number || column.Kind == DbfColumnKind::Family);
  std::string got = text ? Text(column, row) : std::string();
  // Buffers are reused between runs, so a row without a value must show empty text and zeros and
  // not what an earlier run left there.
  if (invalid || null) {
    if (!got.empty()) return where + "text for a null or invalid row";
    if (integer && column.Int64[i] != 0) return where + "a number for a null or invalid row";
    if (real && column.Double[i] != 0) return where + "a double for a null or invalid row";
    return {};
  }
  std::string expected;
  std::int64_t whole = 0;
  // Stays true for kinds that are whole numbers by nature; the cases below clear it where the
  // value has no exact 64-bit integer.
  bool fits = true;
  bool hasDouble = false;
  double nearest = 0;
  char scratch[32];
  switch (one.Kind) {
    case DbfValueKind::Text:
    case DbfValueKind::Binary:
      expected = one.Text;
      fits = false;
      break;
    case DbfValueKind::Integer:
      expected = std::to_string(one.Integer);
      whole = one.Integer;
      hasDouble = true;
      nearest = static_cast<double>(one.Integer);
      break;
    case DbfValueKind::Double:
      expected = DbfDoubleText(one.Double);
      fits = false;
      hasDouble = true;
      nearest = one.Double;
      break;
    case DbfValueKind::Number:
      expected = DbfDecimalText(one.Number);
      // The conversion reports through DbfOk, so `fits` has to be taken before the next library
      // call can change it.
      DbfDecimalToInt64(one.Number, whole);
      fits = DbfOk;
      hasDouble = true;
      DbfDecimalToDouble(one.Number, nearest);
      break;
    case DbfValueKind::Timestamp:
      expected = DbfTimestampText(one.Date, one.Milliseconds);
      // Milliseconds since 1970-01-01: day 0 with 1000 milliseconds gives 1000.
      whole = Days(one.Date) * 86400000 + one.Milliseconds;
      break;
    case DbfValueKind::Date:
      std::snprintf(scratch, sizeof scratch, "%04d-%02d-%02d", one.Date.Year, one.Date.Month,
                    one.Date.Day);
      expected = scratch;
      whole = Days(one.Date);
      break;
    // `expected` stays empty here, so a logical column that asks for text must deliver none.
    case DbfValueKind::Logical:
      whole = one.Logical ? 1 : 0;
      break;
    case DbfValueKind::Memo:
      whole = one.MemoBlock;
      break;
    default:
      break;
  }
  if (text && got != expected) return where + "text '" + got + "', one read '" + expected + "'";
  bool hasFits = column.Kind == DbfColumnKind::Number || column.Kind == DbfColumnKind::Family;
  if (integer && hasFits && column.Fits[i] != (fits ? 1 : 0)) return where + "fits mask";
  if (integer && fits && column.Int64[i] != whole) {
    return where + "integer " + std::to_string(column.Int64[i]) + ", one read " +
           std::to_string(whole);
  }
  // Comparing bits instead of values tells -0.0 from 0.0 and catches a last-digit rounding
  // difference.
  if (real && hasDouble && std::memcmp(&nearest, &column.Double[i], sizeof nearest) != 0) {
    return where + "double of " + expected;
  }
  return {};
}

}  // namespace family_agreement
