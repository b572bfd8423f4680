// Holds the batch decoder to DbfReadValue (and DbfReadMemo): for one row of
// a decoded batch, every buffer the column fills must say what the one-field
// read of the same record says. Shared by the differential test and the
// value fuzz target.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "memo/memo.h"
#include "value/value.h"

namespace batch_agreement {

inline std::string Text(const DbfBatchColumn& column, std::int32_t row) {
  auto i = static_cast<std::size_t>(row);
  return std::string(column.Bytes.data() + column.Offsets[i],
                     static_cast<std::size_t>(column.Offsets[i + 1] - column.Offsets[i]));
}

// Days since 1970-01-01, through the standard calendar.
inline std::int64_t Days(const DbfDate& date) {
  std::chrono::year_month_day day{std::chrono::year{date.Year}, std::chrono::month{date.Month},
                                  std::chrono::day{date.Day}};
  return std::chrono::sys_days{day}.time_since_epoch().count();
}

// What is wrong with row `row` of column `c` of batch, whose record is the
// one in table.RecordBuffer; empty when the two readings agree. memo, when
// given, is what DbfReadMemo reads M text from (the batch's memo reader).
inline std::string Disagreement(const DbfTable& table, const DbfCodePage& codePage,
                                DbfMemoFile* memo, const DbfBatch& batch, std::size_t c,
                                std::int32_t row) {
  const DbfBatchColumn& column = batch.Columns[c];
  auto i = static_cast<std::size_t>(row);
  DbfValue one;
  bool memoText = column.Type == 'M' && (column.Outputs & DbfOutText) != 0;
  if (memoText && memo != nullptr) {
    DbfReadMemo(table, *memo, codePage, column.Field, one);
  } else {
    DbfReadValue(table, codePage, column.Field, one, batch.Options);
    if (memoText && one.Kind == DbfValueKind::Memo) {
      one.Kind = DbfValueKind::Invalid;
      one.Code = ErrMemoUnavailable;
      one.Reason = "memo file unavailable";
    }
  }
  std::string where =
      "field " + std::to_string(column.Field) + " row " + std::to_string(row) + ": ";
  bool invalid = one.Kind == DbfValueKind::Invalid;
  bool null = one.Kind == DbfValueKind::Null;
  if (column.Invalid[i] != (invalid ? 1 : 0) || column.Code[i] != (invalid ? one.Code : 0)) {
    return where + "invalid " + std::to_string(column.Invalid[i]) + " code " +
           std::to_string(column.Code[i]) + ", one read gives code " + std::to_string(one.Code);
  }
  if (column.Null[i] != (null ? 1 : 0)) return where + "null mask";
  if (static_cast<std::uint8_t>(batch.Deleted[i]) != (table.RecordBuffer[0] == '*' ? 1 : 0)) {
    return where + "deletion flag";
  }
  // The reason on demand is the one read, whole.
  DbfValue asked;
  DbfBatchReason(batch, c, row, asked);
  if (asked.Kind != one.Kind || asked.Code != one.Code || asked.Text != one.Text ||
      (invalid && asked.Reason != one.Reason) || asked.Raw != one.Raw) {
    return where + "DbfBatchReason gives '" + asked.Reason + "', one read '" + one.Reason + "'";
  }
  bool text = (column.Outputs & DbfOutText) != 0;
  bool integer = (column.Outputs & DbfOutInt64) != 0 && column.Kind != DbfColumnKind::Text &&
                 column.Kind != DbfColumnKind::Unknown;
  bool real = (column.Outputs & DbfOutDouble) != 0 && column.Kind == DbfColumnKind::Number;
  std::string got = text ? Text(column, row) : std::string();
  if (invalid || null) {
    if (!got.empty()) return where + "text for a null or invalid row";
    if (integer && column.Int64[i] != 0) return where + "a number for a null or invalid row";
    return {};
  }
  std::string expected;
  std::int64_t whole = 0;
  bool fits = true;
  switch (one.Kind) {
    case DbfValueKind::Text:
      expected = one.Text;
      whole = one.MemoBlock;  // a memo's text keeps its block
      break;
    case DbfValueKind::Number: {
      expected = DbfDecimalText(one.Number);
      DbfDecimalToInt64(one.Number, whole);
      fits = DbfOk;
      if (real) {
        double nearest = 0;
        DbfDecimalToDouble(one.Number, nearest);
        if (std::memcmp(&nearest, &column.Double[i], sizeof nearest) != 0) {
          return where + "double of " + expected;
        }
      }
      break;
    }
    case DbfValueKind::Date: {
      char iso[16];
      std::snprintf(iso, sizeof iso, "%04d-%02d-%02d", one.Date.Year, one.Date.Month, one.Date.Day);
      expected = iso;
      whole = Days(one.Date);
      break;
    }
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
  if (integer && column.Kind == DbfColumnKind::Number && column.Fits[i] != (fits ? 1 : 0)) {
    return where + "fits mask of " + expected;
  }
  if (integer && fits && column.Int64[i] != whole) {
    return where + "integer " + std::to_string(column.Int64[i]) + ", one read " +
           std::to_string(whole);
  }
  return {};
}

}  // namespace batch_agreement
