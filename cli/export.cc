// dbf export: every record in file order as CSV, JSON Lines or a PostgreSQL
// script, written straight into one large buffer.
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/system.h"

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

int Run(const DbfExportOptions& options, Source& source, DbfSink& out, DbfSink& err) {
  bool keepDeleted = options.Deleted == DbfDeleted::Keep;
  WritePrologue(out, options, source, keepDeleted);
  Layout layout = MakeLayout(options.Format, source, keepDeleted);
  DbfTable& table = source.Table;
  const auto fieldCount = static_cast<int>(table.Fields.size());
  std::vector<std::int64_t> nulled(table.Fields.size(), 0);
  DbfValue value;
  dbf::cli::Progress progress;
  dbf::cli::ProgressBegin(progress, options.Progress, "exported", table.RecordCount);
  const std::string_view* before = nullptr;
  std::vector<std::string_view> beforeViews(layout.Before.begin(), layout.Before.end());
  before = beforeViews.data();
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    dbf::cli::ProgressStep(progress, n);
    DbfReadRecord(table, n);
    if (DbfError != 0) {
      std::int16_t code = DbfError;
      dbf::cli::ProgressEnd(progress);
      Message(err, options.File, n, {}, dbf::cli::StatusText(code));
      return code == ErrPartialRecord ? DbfExitProblem : DbfExitUsage;
    }
    bool deleted = DbfIsDeleted(table);
    if (options.Deleted == DbfDeleted::Skip ? deleted
                                            : (options.Deleted == DbfDeleted::Only && !deleted)) {
      continue;
    }
    std::size_t recordStart = out.Used;
    std::size_t column = 0;
    if (keepDeleted) {
      DbfSinkPut(out, before[column++]);
      DbfSinkPut(out, deleted ? std::string_view("true") : std::string_view("false"));
    }
    for (int i = 0; i < fieldCount; ++i) {
      DbfSinkPut(out, before[column++]);
      dbf::cli::ReadField(source, i, value);
      bool invalid = value.Kind == DbfValueKind::Invalid;
      std::string reason;
      if (invalid) {
        reason = value.Reason.empty() ? dbf::cli::StatusText(value.Code) : value.Reason;
        reason += " (bytes " + dbf::cli::Shown(value.Raw) + ")";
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
    DbfSinkPut(out, layout.After);
    if (out.Error != 0) break;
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

  DbfSink file;
  std::string temporary;
  DbfSink* target = &out;
  if (!options.Output.empty()) {
    temporary = dbf::cli::TemporaryName(options.Output, ".tmp");
    int error = dbf::cli::CreateForWriting(temporary, file.Descriptor);
    if (error != 0) {
      dbf::cli::CloseSource(source);
      Message(err, options.Output, 0, {}, "cannot create: " + dbf::cli::ErrnoText(error));
      return DbfExitUsage;
    }
    target = &file;
  }
  status = Run(options, source, *target, err);
  dbf::cli::CloseSource(source);
  DbfSinkFlush(*target);
  int error = target->Error;
  if (!temporary.empty()) {
    int closeError = dbf::cli::CloseDescriptor(file.Descriptor);
    if (error == 0) error = closeError;
    if (status == DbfExitOk && error == 0) error = dbf::cli::RenameFile(temporary, options.Output);
    if (status != DbfExitOk || error != 0) dbf::cli::RemoveFile(temporary);
  }
  if (error != 0 && status == DbfExitOk) {
    // A reader that went away (a pager, head) needs no message.
    if (error != EPIPE) {
      Message(err, options.Output.empty() ? std::string_view("standard output") : options.Output, 0,
              {}, "cannot write: " + dbf::cli::ErrnoText(error));
    }
    status = DbfExitUsage;
  }
  return status;
}
