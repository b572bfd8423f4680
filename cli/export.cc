// dbf export: every record in file order as CSV, JSON Lines or a PostgreSQL
// script, written straight into one large buffer.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/system.h"
#include "memo/memo.h"
#include "platform/platform.h"
#include "scan/scan.h"

namespace {

using dbf::cli::Message;

using dbf::cli::Source;

// The SQL table name when --table gives none: the file's base name without
// its extension.
std::string BaseName(const std::string& file) {
  std::size_t slash = file.rfind('/');
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base;
}

// PostgreSQL types that hold every value of the field exactly. Numbers are
// plain numeric: a field may hold more digits than it declares, which
// numeric(p,s) would refuse or round.
std::string SqlType(const DbfField& field) {
  switch (field.Type) {
    case 'N':
      return "numeric";
    case 'D':
      return "date";
    case 'L':
      return "boolean";
    case 'C':
      // A C field of n bytes holds at most n characters in any code page.
      return field.Length > 0 ? "varchar(" + std::to_string(field.Length) + ")" : "text";
    default:
      return "text";
  }
}

// The family's types: integers, doubles, exact currency, timestamps and
// bytes each as the PostgreSQL type that holds them.
std::string FamilySqlType(const DbfFamilyTable& table, const DbfFamilyField& field) {
  bool binary = (field.Flags & DbfFieldBinary) != 0;
  if (DbfFamilyIsMemoType(table.Version, field.Type)) {
    return field.Type == 'M' && !binary ? "text" : "bytea";
  }
  switch (field.Type) {
    case 'N':
    case 'F':
    case 'Y':
      return "numeric";
    case 'D':
      return "date";
    case 'L':
      return "boolean";
    case 'I':
    case '+':
      return "integer";
    case 'B':
    case 'O':
      return "double precision";
    case 'T':
    case '@':
      return "timestamp";
    case 'C':
    case 'V':
      if (binary) return "bytea";
      return "varchar(" + std::to_string(field.Length) + ")";
    default:
      return "bytea";
  }
}

std::string SqlTypeOf(const Source& source, std::size_t i) {
  if (!source.Family) return SqlType(source.Table.Fields[i]);
  const DbfFamilyTable& table = source.FamilyTable;
  return FamilySqlType(table, table.Fields[static_cast<std::size_t>(source.Columns[i])]);
}

// The batch's columns for the exported fields of a family table, and the
// most bytes each takes in a record (memo text and bytes left out: they go
// through the writers).
void FamilyColumns(DbfBatch& batch, Source& source, std::vector<std::size_t>& rooms) {
  const DbfFamilyTable& table = source.FamilyTable;
  DbfFamilyRowColumns(batch, source.Columns, table.Fields, rooms);
  DbfFamilyUseInBatch(batch, source.FamilyTable);
  DbfFamilyBatchPrepare(batch, table, source.CodePage);
}

void WritePrologue(DbfSink& out, const DbfExportOptions& options, const Source& source,
                   bool keepDeleted) {
  if (options.Format == DbfFormat::Csv) {
    bool first = true;
    if (keepDeleted) {
      DbfSinkPut(out, "_deleted");
      first = false;
    }
    for (const std::string& name : source.Names) {
      if (!first) DbfSinkPut(out, ',');
      first = false;
      DbfCsvText(out, name);
    }
    DbfSinkPut(out, "\r\n");
    return;
  }
  if (options.Format != DbfFormat::Sql) return;
  std::string table = options.Table.empty() ? BaseName(options.File) : options.Table;
  DbfSinkPut(out, "SET client_encoding = 'UTF8';\nBEGIN;\nCREATE TABLE ");
  DbfSqlIdentifier(out, table);
  DbfSinkPut(out, " (");
  bool first = true;
  if (keepDeleted) {
    DbfSinkPut(out, "\n  \"_deleted\" boolean");
    first = false;
  }
  for (std::size_t i = 0; i < source.Names.size(); ++i) {
    DbfSinkPut(out, first ? "\n  " : ",\n  ");
    first = false;
    DbfSqlIdentifier(out, source.Names[i]);
    DbfSinkPut(out, ' ');
    DbfSinkPut(out, SqlTypeOf(source, i));
  }
  DbfSinkPut(out, "\n);\nCOPY ");
  DbfSqlIdentifier(out, table);
  if (source.Names.empty() && !keepDeleted) {
    // A table without columns: PostgreSQL takes no empty column list, and
    // each record is an empty line.
    DbfSinkPut(out, " FROM stdin;\n");
    return;
  }
  DbfSinkPut(out, " (");
  first = true;
  if (keepDeleted) {
    DbfSinkPut(out, "\"_deleted\"");
    first = false;
  }
  for (const std::string& name : source.Names) {
    if (!first) DbfSinkPut(out, ", ");
    first = false;
    DbfSqlIdentifier(out, name);
  }
  DbfSinkPut(out, ") FROM stdin;\n");
}

// What goes before each value and after the record, worked out once.
struct Layout {
  std::vector<std::string> Before;  // one per field, the _deleted column first when kept
  std::string After;
};

Layout MakeLayout(DbfFormat format, const Source& source, bool keepDeleted) {
  Layout layout;
  std::vector<std::string> names;
  if (keepDeleted) names.emplace_back("_deleted");
  for (const std::string& name : source.Names) names.push_back(name);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (format == DbfFormat::Jsonl) {
      DbfSink key;
      DbfJsonString(key, names[i]);
      DbfSinkFlush(key);
      layout.Before.push_back((i == 0 ? "{" : ",") + key.Memory + ":");
    } else if (format == DbfFormat::Csv) {
      layout.Before.emplace_back(i == 0 ? "" : ",");
    } else {
      layout.Before.emplace_back(i == 0 ? "" : "\t");
    }
  }
  if (format == DbfFormat::Jsonl) {
    layout.After = names.empty() ? "{}\n" : "}\n";
  } else {
    layout.After = format == DbfFormat::Csv ? "\r\n" : "\n";
  }
  return layout;
}

// Where a part of a block stopped: the row and field of a value the output
// cannot take, or no row.
struct Stop {
  std::int64_t Row = -1;
  int Field = 0;
};

// Rows [from, to) of a decoded batch into sink, whole records only. Returns
// where a value stopped it (nothing of that record is left in the sink). It
// touches no table handle and no status pair, so that several threads may run
// it on batches of their own.
Stop WriteRows(const DbfRowPlan& plan, const DbfExportOptions& options,
               const std::string& deletedKey, const DbfBatch& batch, std::int32_t from,
               std::int32_t to, DbfSink& sink, std::int64_t* nulled) {
  bool keepDeleted = options.Deleted == DbfDeleted::Keep;
  for (std::int32_t k = from; k < to; ++k) {
    bool deleted = batch.Deleted[static_cast<std::size_t>(k)] != 0;
    if (options.Deleted == DbfDeleted::Skip ? deleted
                                            : options.Deleted == DbfDeleted::Only && !deleted) {
      continue;
    }
    DbfSinkRoom(sink, plan.RecordRoom + deletedKey.size() + 8);  // no flush inside the record
    std::size_t start = sink.Used;
    if (keepDeleted) {
      DbfSinkPut(sink, deletedKey);
      DbfSinkPut(sink, deleted ? std::string_view("true") : std::string_view("false"));
    }
    int field = DbfWriteRow(plan, batch, k, sink, nulled);
    if (field >= 0) {
      // Only whole records reach the output.
      if (sink.Used >= start) sink.Used = start;
      return {k, field};
    }
  }
  return {};
}

int Run(const DbfExportOptions& options, Source& source, DbfSink& out, DbfSink& err) {
  bool keepDeleted = options.Deleted == DbfDeleted::Keep;
  WritePrologue(out, options, source, keepDeleted);
  Layout layout = MakeLayout(options.Format, source, keepDeleted);
  DbfTable& table = Records(source);
  const std::size_t fieldCount = source.Names.size();
  DbfRowPlan plan;
  std::vector<std::string> before(layout.Before.begin() + (keepDeleted ? 1 : 0),
                                  layout.Before.end());
  std::vector<std::size_t> rooms;
  if (source.Family) {
    DbfBatch sizes;
    FamilyColumns(sizes, source, rooms);
    DbfRowPrepareRooms(plan, options.Format, rooms, std::move(before), layout.After);
  } else {
    DbfRowPrepare(plan, options.Format, table, std::move(before), layout.After);
  }
  plan.InvalidAsNull = options.InvalidAsNull;
  const std::string deletedKey = keepDeleted ? layout.Before[0] : std::string();
  dbf::cli::Progress progress;
  dbf::cli::ProgressBegin(progress, options.Progress, "read", table.RecordCount);

  // The library's scan reads the blocks and decodes them on its threads,
  // where each block's rows are also formatted into the sink of its slot;
  // the slots' rows then go to the writing thread in record order. Without
  // threads the rows go straight into the output.
  DbfBatch model;
  DbfScanOptions scanOptions;
  std::vector<DbfSink> sinks;
  std::vector<std::vector<std::int64_t>> slotNulled;
  bool direct = true;
  scanOptions.Work = [&](const DbfBatch& batch, std::size_t slot) {
    Stop where;
    // Nothing may escape a thread: without memory the program stops, as
    // it does on the main thread.
    dbf::platform::HeapGuard([&] {
      DbfSink& sink = direct ? out : sinks[slot];
      where =
          WriteRows(plan, options, deletedKey, batch, 0, batch.Rows, sink, slotNulled[slot].data());
      if (!direct) DbfSinkFlush(sink);
    });
    return DbfScanStop{static_cast<std::int32_t>(where.Row), where.Field};
  };
  DbfScan scan;
  if (source.Family) {
    FamilyColumns(model, source, rooms);
    if (DbfError == 0) DbfScanOpenFamily(scan, source.FamilyTable, model, scanOptions);
  } else {
    bool memo = false;
    for (const DbfField& field : table.Fields) memo = memo || field.Type == 'M';
    if (memo) DbfMemoUseInBatch(model, source.Memo);
    DbfRowColumns(model, table, source.CodePage);
    if (DbfError == 0) DbfScanOpen(scan, table, model, scanOptions, memo ? &source.Memo : nullptr);
  }
  if (DbfError != 0) {
    Message(err, options.File, 0, {}, dbf::cli::StatusText(DbfError));
    return DbfExitUsage;
  }
  direct = DbfScanThreads(scan) == 0;
  sinks.resize(direct ? 0 : DbfScanSlots(scan));
  slotNulled.assign(DbfScanSlots(scan), std::vector<std::int64_t>(fieldCount, 0));

  std::vector<std::int64_t> nulled(fieldCount, 0);
  while (out.Error == 0 && DbfScanNext(scan)) {
    const DbfScanBlock& block = scan.Block;
    if (!direct) DbfSinkPutOwned(out, std::move(sinks[block.Slot].Memory));
    std::vector<std::int64_t>& counts = slotNulled[block.Slot];
    for (std::size_t i = 0; i < fieldCount; ++i) {
      nulled[i] += counts[i];
      counts[i] = 0;
    }
    if (block.Stop.Row >= 0) {
      std::int32_t record = block.First + block.Stop.Row;
      std::string reason;
      if (block.StopValue.Kind == DbfValueKind::Invalid) {
        reason = dbf::cli::InvalidReason(source, block.Stop.Column, block.StopValue);
      } else {
        reason = "text holds a NUL byte, which PostgreSQL cannot store";
      }
      dbf::cli::ProgressEnd(progress);
      Message(err, options.File, record, source.Names[static_cast<std::size_t>(block.Stop.Column)],
              "invalid value: " + reason);
      return DbfExitProblem;
    }
    dbf::cli::ProgressShow(progress, block.First - 1 + block.Batch->Rows);
  }
  if (DbfError != 0 && out.Error == 0) {
    dbf::cli::ProgressEnd(progress);
    Message(err, options.File, scan.FailedRecord, {}, dbf::cli::StatusText(DbfError));
    return DbfError == ErrPartialRecord ? DbfExitProblem : DbfExitUsage;
  }
  dbf::cli::ProgressEnd(progress);
  if (options.Format == DbfFormat::Sql) DbfSinkPut(out, "\\.\nCOMMIT;\n");
  std::int64_t total = 0;
  std::string counts;
  for (std::size_t i = 0; i < fieldCount; ++i) {
    std::int64_t count = nulled[i];
    if (count == 0) continue;
    total += count;
    counts += counts.empty() ? " " : ", ";
    counts += source.Names[i] + " " + std::to_string(count);
  }
  if (total > 0) {
    Message(err, options.File, 0, {},
            std::to_string(total) + (total == 1 ? " invalid value" : " invalid values") +
                " exported as null:" + counts);
  }
  return DbfExitOk;
}

}  // namespace

int DbfExport(const DbfExportOptions& options, DbfSink& out, DbfSink& err) {
  Source source;
  int status = dbf::cli::OpenSource(source, options.File, options.Encoding, err);
  if (status != DbfExitOk) return status;
  if (options.Format != DbfFormat::Csv) {
    // JSON keys and SQL columns must differ (CSV headers need not).
    std::vector<std::string> renamed;
    std::vector<std::string> reserved;
    if (options.Deleted == DbfDeleted::Keep) reserved.emplace_back("_deleted");
    source.Names = dbf::cli::UniqueNames(source.Names, reserved, renamed);
    if (!renamed.empty()) {
      std::string list;
      for (const std::string& one : renamed) list += (list.empty() ? "" : ", ") + one;
      Message(err, options.File, 0, {}, "field names repeat; exported " + list);
    }
  }
  // Complete records beyond the header's count, where no end marker closes
  // the counted ones: a writer stopped before it stamped its count.
  dbf::cli::Extent extent;
  std::int64_t uncounted =
      dbf::cli::Measure(source, extent) == 0 ? dbf::cli::Uncounted(source, extent) : 0;
  if (uncounted > 0 && options.Uncounted) {
    DbfTable& records = dbf::cli::Records(source);
    std::int64_t all = records.RecordCount + uncounted;
    records.RecordCount = static_cast<std::int32_t>(all > 0x7FFFFFFF ? 0x7FFFFFFF : all);
  } else if (uncounted > 0) {
    Message(err, options.File, 0, {},
            std::to_string(uncounted) +
                (uncounted == 1 ? " complete record stands" : " complete records stand") +
                " beyond the header's count of " +
                std::to_string(dbf::cli::Records(source).RecordCount) + " and " +
                (uncounted == 1 ? "is" : "are") + " left out (--uncounted exports " +
                (uncounted == 1 ? "it)" : "them)"));
  }

  // "-" is standard output. A FIFO or device is written as it is; a file is
  // written under a temporary name beside it (beside a link's target) and
  // renamed onto it only when the whole export succeeded, keeping its mode
  // and owner; a file with other hard links is then rewritten in place.
  DbfSink file;
  std::string temporary;
  DbfSink* target = &out;
  dbf::cli::OutputFile output;
  const bool toFile = !options.Output.empty() && options.Output != "-";
  if (toFile) {
    int error = dbf::cli::InspectOutput(options.Output, output);
    if (error != 0) {
      dbf::cli::CloseSource(source);
      Message(err, options.Output, 0, {}, "cannot write: " + dbf::cli::ErrnoText(error));
      return DbfExitUsage;
    }
    std::string memoName = source.Family           ? source.FamilyTable.Memo.Name
                           : source.Memo.Available ? std::string(source.Memo.File.Name)
                                                   : DbfMemoFileName(options.File);
    if (dbf::cli::SameFile(output.Path, options.File) ||
        dbf::cli::SameFile(output.Path, memoName)) {
      dbf::cli::CloseSource(source);
      Message(err, options.Output, 0, {}, "the output would replace the table it is read from");
      return DbfExitUsage;
    }
    if (output.Descriptor >= 0) {
      error = dbf::cli::DuplicateForWriting(output.Descriptor, file.Descriptor);
    } else if (output.Special) {
      error = dbf::cli::OpenForWritingAsIs(output.Path, file.Descriptor);
    } else {
      temporary = dbf::cli::TemporaryName(output.Path, ".tmp");
      dbf::cli::RememberTemporary(temporary);
      error = dbf::cli::CreateForWriting(temporary, file.Descriptor);
      if (error == 0) dbf::cli::AdoptOwnership(file.Descriptor, output);
    }
    if (error != 0) {
      dbf::cli::CloseSource(source);
      dbf::cli::ForgetTemporaries();
      Message(err, options.Output, 0, {}, "cannot create: " + dbf::cli::ErrnoText(error));
      return DbfExitUsage;
    }
    target = &file;
  }
  DbfSinkInBackground(*target);
  status = Run(options, source, *target, err);
  dbf::cli::CloseSource(source);
  DbfSinkFinish(*target);
  int error = target->Error;
  if (toFile) {
    int closeError = dbf::cli::CloseDescriptor(file.Descriptor);
    if (error == 0) error = closeError;
  }
  if (!temporary.empty()) {
    dbf::cli::HoldInterrupts();
    if (status == DbfExitOk && error == 0) {
      error = output.Linked ? dbf::cli::CopyInPlace(temporary, output.Path)
                            : dbf::cli::RenameFile(temporary, output.Path);
    }
    if (status != DbfExitOk || error != 0 || output.Linked) dbf::cli::RemoveFile(temporary);
    dbf::cli::ForgetTemporaries();
    dbf::cli::ReleaseInterrupts();
  }
  if (error != 0 && status == DbfExitOk) {
    // A reader that went away (a pager, head) needs no message.
    if (error != EPIPE) {
      Message(err, toFile ? std::string_view(options.Output) : std::string_view("standard output"),
              0, {}, "cannot write: " + dbf::cli::ErrnoText(error));
    }
    status = DbfExitUsage;
  }
  return status;
}
