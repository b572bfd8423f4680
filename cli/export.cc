// dbf export: every record in file order as CSV, JSON Lines or a PostgreSQL
// script, written straight into one large buffer.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/system.h"
#include "platform/platform.h"

namespace {

using dbf::cli::Message;

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// Formatting on several threads pays from a few blocks on; more than four
// threads gain little against the cost of joining their output.
constexpr std::size_t kParallelBlockBytes = std::size_t{4} << 20;
constexpr std::int32_t kParallelRecords = 65536;
constexpr std::size_t kMostThreads = 4;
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
    DbfSinkPut(out, SqlType(source.Table.Fields[i]));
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

// Whether the record goes out under --deleted.
bool Wanted(const DbfExportOptions& options, const std::uint8_t* record) {
  bool deleted = record[0] == '*';
  return options.Deleted == DbfDeleted::Skip   ? !deleted
         : options.Deleted == DbfDeleted::Only ? deleted
                                               : true;
}

// Records [from, to) of a block on the fast path alone, into sink. Returns
// the first record that needs the value layer (nothing of it is written),
// or `to`. It touches no table handle and no status pair, so that several
// threads may run it on parts of one block.
std::size_t FastPart(const DbfFastPlan& plan, const DbfExportOptions& options,
                     const std::string& deletedKey, const std::uint8_t* block, std::size_t length,
                     std::size_t from, std::size_t to, DbfSink& sink) {
  const auto fieldCount = static_cast<int>(plan.Fields.size());
  bool keepDeleted = options.Deleted == DbfDeleted::Keep;
  for (std::size_t k = from; k < to; ++k) {
    const std::uint8_t* record = block + k * length;
    if (!Wanted(options, record)) continue;
    DbfSinkRoom(sink, plan.RecordRoom + 16);  // no flush inside the record
    std::size_t start = sink.Used;
    if (keepDeleted) {
      DbfSinkPut(sink, deletedKey);
      DbfSinkPut(sink, record[0] == '*' ? std::string_view("true") : std::string_view("false"));
    }
    if (DbfFastRecord(plan, record, 0, sink) < fieldCount) {
      sink.Used = start;
      return k;
    }
  }
  return to;
}

int Run(const DbfExportOptions& options, Source& source, DbfSink& out, DbfSink& err) {
  bool keepDeleted = options.Deleted == DbfDeleted::Keep;
  WritePrologue(out, options, source, keepDeleted);
  Layout layout = MakeLayout(options.Format, source, keepDeleted);
  DbfTable& table = source.Table;
  const auto fieldCount = static_cast<int>(table.Fields.size());
  std::vector<std::int64_t> nulled(table.Fields.size(), 0);
  DbfValue value;
  DbfFastPlan plan;
  DbfFastPrepare(plan, options.Format, table, source.CodePage);
  DbfFastSeparators(
      plan,
      std::vector<std::string>(layout.Before.begin() + (keepDeleted ? 1 : 0), layout.Before.end()),
      layout.After);
  const std::string deletedKey = keepDeleted ? layout.Before[0] : std::string();
  dbf::cli::Progress progress;
  dbf::cli::ProgressBegin(progress, options.Progress, "read", table.RecordCount);

  // One record through the fast path and, for the fields it cannot take,
  // the value layer; the exit status when it stops the export, -1 to go on.
  auto oneRecord = [&](const std::uint8_t* record, std::int32_t n) -> int {
    if (!Wanted(options, record)) return -1;
    bool loaded = false;
    std::size_t recordStart = out.Used;
    if (keepDeleted) {
      DbfSinkPut(out, deletedKey);
      DbfSinkPut(out, record[0] == '*' ? std::string_view("true") : std::string_view("false"));
    }
    for (int i = DbfFastRecord(plan, record, 0, out); i < fieldCount;
         i = DbfFastRecord(plan, record, i + 1, out)) {
      // Field i's separator is written; its value needs the value layer.
      if (!loaded) {
        std::memcpy(table.RecordBuffer.data(), record, table.RecordLength);
        loaded = true;
      }
      dbf::cli::ReadField(source, i, value);
      bool invalid = value.Kind == DbfValueKind::Invalid;
      std::string reason;
      if (invalid) {
        reason = dbf::cli::InvalidReason(source, i, value);
      } else if (options.Format == DbfFormat::Sql && value.Kind == DbfValueKind::Text &&
                 DbfCopyHoldsNul(value.Text)) {
        invalid = true;
        reason = "text holds a NUL byte, which PostgreSQL cannot store";
      }
      if (invalid) {
        if (!options.InvalidAsNull) {
          // Only whole records reach the output.
          if (out.Used >= recordStart) out.Used = recordStart;
          dbf::cli::ProgressEnd(progress);
          Message(err, options.File, n, source.Names[static_cast<std::size_t>(i)],
                  "invalid value: " + reason);
          return DbfExitProblem;
        }
        ++nulled[static_cast<std::size_t>(i)];
        value.Kind = DbfValueKind::Null;
      }
      DbfWriteFormatted(out, options.Format, value);
    }
    return -1;
  };

  // Records come in blocks straight from the file; the fast path reads them
  // where they lie. When every field can take it, parts of each block are
  // formatted by several threads at once and joined in order; the first
  // record that needs the value layer ends that for the rest of the export.
  bool parallel = true;
  for (const DbfFastColumn& column : plan.Fields) parallel = parallel && column.Fast;
  std::size_t threads = std::min<std::size_t>(std::thread::hardware_concurrency(), kMostThreads);
  parallel = parallel && threads >= 2 && table.RecordCount >= kParallelRecords;
  const std::size_t length = table.RecordLength;
  const std::size_t blockBytes = parallel ? kParallelBlockBytes : kBlockBytes;
  const std::size_t perBlock = length == 0 ? 0 : std::max<std::size_t>(1, blockBytes / length);
  std::vector<std::uint8_t> block(perBlock * length);
  std::vector<DbfSink> parts(parallel ? threads - 1 : 0);
  std::vector<std::size_t> stops(threads);
  std::int32_t n = 0;
  while (n < table.RecordCount && perBlock > 0 && out.Error == 0) {
    auto want = static_cast<std::size_t>(table.RecordCount - n);
    if (want > perBlock) want = perBlock;
    std::size_t got = 0;
    std::int16_t code = dbf::platform::FileSeek(
        table.File,
        table.HeaderLength + static_cast<std::int64_t>(n) * static_cast<std::int64_t>(length));
    if (code == 0) code = dbf::platform::FileRead(table.File, block.data(), want * length, got);
    if (code != 0) {
      dbf::cli::ProgressEnd(progress);
      Message(err, options.File, n + 1, {}, dbf::cli::StatusText(code));
      return DbfExitUsage;
    }
    std::size_t have = got / length;
    std::size_t k = 0;
    if (parallel && have >= threads) {
      // Part 0 goes straight into out; the others into their own sinks.
      std::size_t share = have / threads;
      std::vector<std::thread> workers;
      for (std::size_t t = 1; t < threads; ++t) {
        std::size_t from = t * share;
        std::size_t to = t + 1 == threads ? have : from + share;
        workers.emplace_back([&, t, from, to] {
          // Nothing may escape a thread: without memory the part is left
          // to the sequential way.
          try {
            stops[t] =
                FastPart(plan, options, deletedKey, block.data(), length, from, to, parts[t - 1]);
            DbfSinkFlush(parts[t - 1]);
          } catch (...) {
            parts[t - 1].Memory.clear();
            parts[t - 1].Used = 0;
            stops[t] = from;
          }
        });
      }
      stops[0] = FastPart(plan, options, deletedKey, block.data(), length, 0, share, out);
      for (std::thread& worker : workers) worker.join();
      // Joined in order up to the first part that stopped early.
      k = stops[0];
      bool whole = k == share;
      for (std::size_t t = 1; t < threads && whole; ++t) {
        DbfSinkPutOwned(out, std::move(parts[t - 1].Memory));
        k = stops[t];
        whole = k == (t + 1 == threads ? have : (t + 1) * share);
      }
      for (DbfSink& part : parts) part.Memory.clear();
      if (!whole) parallel = false;
      n += static_cast<std::int32_t>(k);
      dbf::cli::ProgressShow(progress, n);
    }
    for (; k < have; ++k) {
      ++n;
      dbf::cli::ProgressStep(progress, n);
      int status = oneRecord(block.data() + k * length, n);
      if (status >= 0) return status;
    }
    if (have < want) {
      dbf::cli::ProgressEnd(progress);
      Message(err, options.File, n + 1, {}, dbf::cli::StatusText(ErrPartialRecord));
      return DbfExitProblem;
    }
  }
  dbf::cli::ProgressEnd(progress);
  if (options.Format == DbfFormat::Sql) DbfSinkPut(out, "\\.\nCOMMIT;\n");
  std::int64_t total = 0;
  std::string counts;
  for (std::size_t i = 0; i < nulled.size(); ++i) {
    if (nulled[i] == 0) continue;
    total += nulled[i];
    counts += counts.empty() ? " " : ", ";
    counts += source.Names[i] + " " + std::to_string(nulled[i]);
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
    std::int64_t all = source.Table.RecordCount + uncounted;
    source.Table.RecordCount = static_cast<std::int32_t>(all > 0x7FFFFFFF ? 0x7FFFFFFF : all);
  } else if (uncounted > 0) {
    Message(err, options.File, 0, {},
            std::to_string(uncounted) +
                (uncounted == 1 ? " complete record stands" : " complete records stand") +
                " beyond the header's count of " + std::to_string(source.Table.RecordCount) +
                " and " + (uncounted == 1 ? "is" : "are") + " left out (--uncounted exports " +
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
    std::string memoName =
        source.Memo.Available ? std::string(source.Memo.File.Name) : DbfMemoFileName(options.File);
    if (dbf::cli::SameFile(output.Path, options.File) ||
        dbf::cli::SameFile(output.Path, memoName)) {
      dbf::cli::CloseSource(source);
      Message(err, options.Output, 0, {}, "the output would replace the table it is read from");
      return DbfExitUsage;
    }
    if (output.Special) {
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
