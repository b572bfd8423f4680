// Export's rows: each record of a decoded batch written from its columns in
// the output format, through the same writers that format single values.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"

namespace {

std::string_view NullOf(DbfFormat format) {
  return format == DbfFormat::Jsonl ? "null" : format == DbfFormat::Sql ? "\\N" : "";
}

std::string_view TextOf(const DbfBatchColumn& column, std::size_t row) {
  auto from = static_cast<std::size_t>(column.Offsets[row]);
  auto to = static_cast<std::size_t>(column.Offsets[row + 1]);
  return {column.Bytes.data() + from, to - from};
}

}  // namespace

void DbfRowColumns(DbfBatch& batch, const DbfTable& table, const DbfCodePage& codePage) {
  batch.Columns.clear();
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    DbfBatchAddColumn(batch, static_cast<int>(i),
                      table.Fields[i].Type == 'L' ? DbfOutInt64 : DbfOutText);
  }
  DbfBatchPrepare(batch, table, codePage);
}

void DbfRowPrepare(DbfRowPlan& plan, DbfFormat format, const DbfTable& table,
                   std::vector<std::string> before, std::string_view after) {
  plan.Format = format;
  plan.Before = std::move(before);
  plan.Before.resize(table.Fields.size());
  plan.After = after;
  // Text escapes to at most six bytes per UTF-8 byte (JSON), and a byte of
  // any code page gives at most three UTF-8 bytes; a number's canonical text
  // needs at most 258.
  plan.RecordRoom = plan.After.size() + 16;
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfField& field = table.Fields[i];
    std::size_t room = field.Type == 'C' ? std::size_t{field.Length} * 3 * 6 + 2 : 260;
    plan.RecordRoom += plan.Before[i].size() + room;
  }
}

int DbfWriteRow(const DbfRowPlan& plan, const DbfBatch& batch, std::int32_t row, DbfSink& sink,
                std::int64_t* nulled) {
  auto r = static_cast<std::size_t>(row);
  // Room for the whole record at once: memo text alone may flush inside it.
  char* at = DbfSinkRoom(sink, plan.RecordRoom);
  (void)at;
  const DbfFormat format = plan.Format;
  for (std::size_t i = 0; i < batch.Columns.size(); ++i) {
    const DbfBatchColumn& column = batch.Columns[i];
    DbfSinkPut(sink, plan.Before[i]);
    bool text = column.Kind == DbfColumnKind::Text || column.Kind == DbfColumnKind::Memo;
    bool refused =
        column.Invalid[r] != 0 || (format == DbfFormat::Sql && text && column.Null[r] == 0 &&
                                   DbfCopyHoldsNul(TextOf(column, r)));
    if (refused) {
      if (!plan.InvalidAsNull) return static_cast<int>(i);
      ++nulled[i];
      DbfSinkPut(sink, NullOf(format));
      continue;
    }
    if (column.Null[r] != 0) {
      DbfSinkPut(sink, NullOf(format));
      continue;
    }
    switch (column.Kind) {
      case DbfColumnKind::Text:
      case DbfColumnKind::Memo:
        if (format == DbfFormat::Csv) {
          DbfCsvText(sink, TextOf(column, r));
        } else if (format == DbfFormat::Jsonl) {
          DbfJsonString(sink, TextOf(column, r));
        } else {
          DbfCopyText(sink, TextOf(column, r));
        }
        break;
      case DbfColumnKind::Number:
        DbfSinkPut(sink, TextOf(column, r));
        break;
      case DbfColumnKind::Date:
        if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
        DbfSinkPut(sink, TextOf(column, r));
        if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
        break;
      case DbfColumnKind::Logical:
        DbfSinkPut(sink,
                   column.Int64[r] != 0 ? std::string_view("true") : std::string_view("false"));
        break;
      case DbfColumnKind::Unknown:
        DbfSinkPut(sink, NullOf(format));  // every row of it is invalid
        break;
    }
  }
  DbfSinkPut(sink, plan.After);
  return -1;
}
