// Holds export's rows (the batch decoder and DbfWriteRow) to the one-value
// path (DbfReadValue, DbfReadMemo for M fields, and DbfWriteFormatted) for
// the record in a one-field table's RecordBuffer. Shared by the differential
// test and the export fuzz target.
#pragma once

#include <cstdint>
#include <string>

#include "cli/cli.h"
#include "memo/memo.h"

namespace row_agreement {

struct Probe {
  DbfTable Table;
  DbfCodePage CodePage;
  DbfMemoFile Memo;  // never opened: memo text is unavailable on both paths
  DbfBatch Batch;
  DbfRowPlan Plans[3];
};

// The two outputs compared; reuse one pair for every probe: a sink's buffer
// is a megabyte.
struct Sinks {
  DbfSink Row, Value;
};

inline std::string Take(DbfSink& sink) {
  DbfSinkFlush(sink);
  std::string bytes;
  bytes.swap(sink.Memory);
  return bytes;
}

// A one-field table held in memory, and the row path prepared for it.
inline void Prepare(Probe& probe, const DbfField& field, const char* codePage) {
  probe.Table.Fields = {field};
  probe.Table.Fields[0].Offset = 1;
  probe.Table.FieldCount = 1;
  probe.Table.RecordLength = static_cast<std::uint16_t>(1 + field.Length);
  probe.Table.RecordBuffer.assign(1u + field.Length, ' ');
  probe.Table.FileName = "/nonexistent-folder/rows.dbf";  // no .cpg beside it
  DbfCodePageOpen(probe.CodePage, probe.Table, codePage);
  DbfMemoUseInBatch(probe.Batch, probe.Memo);
  DbfRowColumns(probe.Batch, probe.Table, probe.CodePage);
  for (DbfFormat format : {DbfFormat::Csv, DbfFormat::Jsonl, DbfFormat::Sql}) {
    DbfRowPrepare(probe.Plans[static_cast<int>(format)], format, probe.Table, {""}, "");
  }
}

// Writes the record in RecordBuffer both ways in each format, with invalid
// values stopping the row and written as null. Returns what differs (empty
// when nothing does); written learns in how many formats the value was
// written rather than refused.
inline std::string Disagreement(Probe& probe, Sinks& sinks, int& written) {
  written = 0;
  DbfValue value;
  if (probe.Table.Fields[0].Type == 'M') {
    DbfReadMemo(probe.Table, probe.Memo, probe.CodePage, 0, value);
  } else {
    DbfReadValue(probe.Table, probe.CodePage, 0, value);
  }
  DbfBatchDecode(probe.Batch, probe.Table.RecordBuffer.data(), 1);
  if (!DbfOk || probe.Batch.Rows != 1) return "the batch decoder refused the record";
  for (DbfFormat format : {DbfFormat::Csv, DbfFormat::Jsonl, DbfFormat::Sql}) {
    std::string name = "format " + std::to_string(static_cast<int>(format)) + ": ";
    bool refused = value.Kind == DbfValueKind::Invalid ||
                   (format == DbfFormat::Sql && value.Kind == DbfValueKind::Text &&
                    DbfCopyHoldsNul(value.Text));
    for (bool asNull : {false, true}) {
      DbfRowPlan& plan = probe.Plans[static_cast<int>(format)];
      plan.InvalidAsNull = asNull;
      std::int64_t nulled = 0;
      int stopped = DbfWriteRow(plan, probe.Batch, 0, sinks.Row, &nulled);
      std::string row = Take(sinks.Row);
      if (refused && !asNull) {
        if (stopped != 0) return name + "a value the one-value path refuses was written";
        continue;
      }
      if (stopped != -1) return name + "a value was refused that the one-value path writes";
      if (nulled != (refused ? 1 : 0)) return name + "the nulled count";
      DbfValue shown = value;
      if (refused) shown.Kind = DbfValueKind::Null;
      DbfWriteFormatted(sinks.Value, format, shown);
      std::string expected = Take(sinks.Value);
      if (row != expected) return name + "row '" + row + "', one value '" + expected + "'";
      if (!asNull) ++written;
    }
  }
  return {};
}

}  // namespace row_agreement
