// Holds export's rows (the batch decoder and DbfWriteRow) to the one-value
// path (DbfReadValue, DbfReadMemo for M fields, and DbfWriteFormatted) for
// the record in a one-field table's RecordBuffer; and the same for one field
// of a family table (DbfReadFamilyBytes) with its _NullFlags behind it.
// Shared by the differential test and the export fuzz target.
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
inline std::string Compare(DbfBatch& batch, DbfRowPlan* plans, const std::uint8_t* record,
                           const DbfValue& value, Sinks& sinks, int& written) {
  written = 0;
  DbfBatchDecode(batch, record, 1);
  if (!DbfOk || batch.Rows != 1) return "the batch decoder refused the record";
  for (DbfFormat format : {DbfFormat::Csv, DbfFormat::Jsonl, DbfFormat::Sql}) {
    std::string name = "format " + std::to_string(static_cast<int>(format)) + ": ";
    bool refused = value.Kind == DbfValueKind::Invalid ||
                   (format == DbfFormat::Sql && value.Kind == DbfValueKind::Text &&
                    DbfCopyHoldsNul(value.Text));
    for (bool asNull : {false, true}) {
      DbfRowPlan& plan = plans[static_cast<int>(format)];
      plan.InvalidAsNull = asNull;
      std::int64_t nulled = 0;
      int stopped = DbfWriteRow(plan, batch, 0, sinks.Row, &nulled);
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

inline std::string Disagreement(Probe& probe, Sinks& sinks, int& written) {
  DbfValue value;
  if (probe.Table.Fields[0].Type == 'M') {
    DbfReadMemo(probe.Table, probe.Memo, probe.CodePage, 0, value);
  } else {
    DbfReadValue(probe.Table, probe.CodePage, 0, value);
  }
  return Compare(probe.Batch, probe.Plans, probe.Table.RecordBuffer.data(), value, sinks, written);
}

// One field of a family table and, when its flags or type ask for one, a
// _NullFlags byte behind it: Record holds the deletion flag, the field's
// bytes and that byte. No memo file: a memo pointer reads as unavailable.
struct FamilyProbe {
  DbfFamilyVersion Version = DbfFamilyVersion::VisualFoxPro;
  std::vector<DbfFamilyField> Fields;
  int NullFlagsField = -1;
  std::vector<std::uint8_t> Record;
  DbfTable Table;  // for the code page's file name only
  DbfCodePage CodePage;
  DbfBatch Batch;
  DbfRowPlan Plans[3];
};

inline void PrepareFamily(FamilyProbe& probe, DbfFamilyVersion version, DbfFamilyField field,
                          const char* codePage) {
  probe.Version = version;
  field.Offset = 1;
  probe.Fields = {field};
  probe.NullFlagsField = -1;
  bool vfp = version == DbfFamilyVersion::VisualFoxPro;
  if (vfp && (field.Type == 'V' || field.Type == 'Q' || (field.Flags & DbfFieldNullable) != 0)) {
    DbfFamilyField flags;
    flags.Name = "_NullFlags";
    flags.Type = '0';
    flags.Length = 1;
    flags.Offset = 1u + field.Length;
    flags.Hidden = true;
    flags.Flags = DbfFieldSystem | DbfFieldBinary;
    std::int16_t bit = 0;
    if (field.Type == 'V' || field.Type == 'Q') probe.Fields[0].LengthBit = bit++;
    if ((field.Flags & DbfFieldNullable) != 0) probe.Fields[0].NullBit = bit;
    probe.Fields.push_back(flags);
    probe.NullFlagsField = 1;
  }
  std::size_t length = 1u + field.Length + (probe.NullFlagsField >= 0 ? 1u : 0u);
  probe.Record.assign(length, ' ');
  probe.Table.FileName = "/nonexistent-folder/rows.dbf";  // no .cpg beside it
  DbfCodePageOpen(probe.CodePage, probe.Table, codePage);
  std::vector<std::size_t> rooms;
  DbfFamilyRowColumns(probe.Batch, {0}, probe.Fields, rooms);
  DbfBatchPrepareFamily(probe.Batch, version, probe.Fields, probe.NullFlagsField,
                        static_cast<std::uint16_t>(length), probe.CodePage);
  for (DbfFormat format : {DbfFormat::Csv, DbfFormat::Jsonl, DbfFormat::Sql}) {
    DbfRowPrepareRooms(probe.Plans[static_cast<int>(format)], format, rooms, {""}, "");
  }
}

inline std::string FamilyDisagreement(FamilyProbe& probe, Sinks& sinks, int& written) {
  const DbfFamilyField& field = probe.Fields[0];
  std::string_view bytes(reinterpret_cast<const char*>(probe.Record.data()) + 1, field.Length);
  std::string_view flags;
  if (probe.NullFlagsField >= 0) {
    flags =
        std::string_view(reinterpret_cast<const char*>(probe.Record.data()) + 1 + field.Length, 1);
  }
  DbfValue value;
  DbfReadFamilyBytes(probe.Version, field, probe.CodePage, bytes, flags, value);
  if (value.Kind == DbfValueKind::Memo) value.Kind = DbfValueKind::Invalid;  // no memo file
  return Compare(probe.Batch, probe.Plans, probe.Record.data(), value, sinks, written);
}

}  // namespace row_agreement
