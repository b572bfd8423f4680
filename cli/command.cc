// The command line: subcommands and options by CLI11 (Debian's
// libcli11-dev), which reports through exceptions; they are caught here, so
// nothing escapes DbfCommandMain.
#include <CLI/CLI.hpp>
#include <exception>
#include <map>
#include <new>
#include <string>

#include "cli/cli.h"
#include "cli/system.h"
#include "dbf/version.h"

namespace {

constexpr const char* kDescription =
    "Inspect, export, import and check dBase tables (.dbf).\n"
    "Exit codes: 0 success, 1 the data holds a problem, 2 usage error or unreadable file.";

// Shared by info, export and check, where the option overrides how an existing table is read.
// Import has its own wording because there the option picks the code page of the table being
// created.
constexpr const char* kEncodingHelp =
    "Code page of the table's text (CP850, CP1252, UTF-8, ...); overrides the .cpg file and "
    "byte 29";

// Everything the parser fills in. CLI11 keeps references to these members, so the object must stay
// alive and in place from Build until parse has returned. Options whose type is an enum or a
// negated flag arrive as words first and are turned into their final form by Run.
struct Choices {
  DbfInfoOptions Info;
  DbfExportOptions Export;
  DbfImportOptions Import;
  DbfCheckOptions Check;
  // These three words double as the defaults shown in the help text. An option left off the
  // command line keeps its word, so Run maps defaults and typed values by the same path.
  std::string Format = "csv";
  std::string Deleted = "skip";
  std::string Invalid = "error";
};

// Declares the subcommands and ties each option to a member of c. Nothing is read from the command
// line here; the members change when parse runs. A new option needs its member in the options
// struct, and a translation in Run when the member is not of a type CLI11 can fill directly.
void Build(CLI::App& app, Choices& c) {
  app.description(kDescription);
  // Exactly one subcommand must be given, which is what lets Run treat its last branch as check
  // without testing for it.
  app.require_subcommand(1);
  app.set_version_flag("--version", "dbf " DBF_VERSION);
  app.footer("Run dbf SUBCOMMAND --help for the options of one subcommand.");

  CLI::App* info = app.add_subcommand(
      "info", "Show the header, the fields, the code page and the memo file of a table");
  info->add_flag("--json", c.Info.Json, "Print one JSON object");
  info->add_option("--encoding", c.Info.Encoding, kEncodingHelp);
  info->add_option("FILE", c.Info.File, "The table")->required();

  CLI::App* exporting = app.add_subcommand(
      "export", "Write every record in file order as CSV, JSON Lines or a PostgreSQL script");
  // IsMember turns any other word into a parse error, so Run never meets a format it does not
  // know. A format added here needs a matching case there, or it would be exported as CSV.
  exporting
      ->add_option("--format", c.Format,
                   "csv (RFC 4180, header row), jsonl (one JSON object per record) or sql "
                   "(CREATE TABLE and COPY for psql)")
      ->check(CLI::IsMember({"csv", "jsonl", "sql"}))
      ->capture_default_str();
  exporting->add_option("--encoding", c.Export.Encoding, kEncodingHelp);
  exporting
      ->add_option("--deleted", c.Deleted,
                   "Deleted records: skip them, keep them (with a first column _deleted) or "
                   "export only them")
      ->check(CLI::IsMember({"skip", "keep", "only"}))
      ->capture_default_str();
  exporting
      ->add_option("--invalid", c.Invalid,
                   "An invalid value: stop with exit code 1 (error), or export it as null and "
                   "count it on standard error (null)")
      ->check(CLI::IsMember({"error", "null"}))
      ->capture_default_str();
  exporting->add_option("--table", c.Export.Table,
                        "Table name for --format sql (default: the file's base name)");
  exporting->add_option("--output,-o", c.Export.Output,
                        "Write to this file instead of standard output (-: standard output). A "
                        "file is replaced only when the export succeeds, keeping its mode; a "
                        "symbolic link's target is replaced; a FIFO or device is written as it "
                        "is");
  exporting->add_flag("--uncounted", c.Export.Uncounted,
                      "Also export complete records that stand beyond the header's record "
                      "count (a writer stopped before it stamped it); without it they are "
                      "left out and counted on standard error");
  exporting->add_option("FILE", c.Export.File, "The table")->required();

  CLI::App* importing = app.add_subcommand(
      "import", "Create a table from CSV (RFC 4180 with a header row) and a schema");
  importing
      ->add_option("--schema", c.Import.Schema,
                   "The fields in the order of the CSV columns, e.g. \"NAME C(30), AMOUNT "
                   "N(14,2), BORN D, ACTIVE L, NOTE M\"")
      ->required();
  importing->add_option("--encoding", c.Import.Encoding,
                        "Code page of the new table's text (byte 29, or a .cpg file)");
  importing->add_option("--input,-i", c.Import.Input,
                        "Read this CSV file (default, or -: standard input)");
  importing->add_flag("--round", c.Import.Round,
                      "Round a number with more decimals than its field holds, half away from "
                      "zero (default: refuse it)");
  importing->add_flag("--any-header", c.Import.AnyHeader,
                      "Take the CSV columns in the schema's order whatever the header row names "
                      "them (default: the names must be the schema's, in any case)");
  importing->add_option("OUT", c.Import.Out, "The table to create (replaced when it exists)")
      ->required();

  CLI::App* checking = app.add_subcommand(
      "check",
      "Read the whole table and its memo file and report every problem (a value, count, "
      "pointer, flag or name that is wrong or loses data: exit 1) and note (a harmless "
      "departure such as a missing end marker: listed, exit 0)");
  checking->add_flag("--json", c.Check.Json,
                     "Print one JSON object: problems (each with its kind, level, record, field "
                     "and detail) and ok");
  checking->add_option("--encoding", c.Check.Encoding, kEncodingHelp);
  checking->add_option("FILE", c.Check.File, "The table")->required();
}

// Runs the parsed subcommand and returns its exit code. It expects a successful parse, since it
// relies on one subcommand being selected and on the words having passed their checks.
int Run(const CLI::App& app, Choices& c, DbfSink& out, DbfSink& err) {
  // Progress lines go to standard error, so descriptor 2 decides whether they are shown. Output
  // redirected to a file still gets them, while a log that collects standard error does not.
  bool progress = dbf::cli::IsTerminal(2);
  if (app.got_subcommand("info")) return DbfInfo(c.Info, out, err);
  if (app.got_subcommand("export")) {
    // The fallbacks equal the defaults in Choices: csv and skip are reached by not matching the
    // other words.
    c.Export.Format = c.Format == "jsonl" ? DbfFormat::Jsonl
                      : c.Format == "sql" ? DbfFormat::Sql
                                          : DbfFormat::Csv;
    c.Export.Deleted = c.Deleted == "keep"   ? DbfDeleted::Keep
                       : c.Deleted == "only" ? DbfDeleted::Only
                                             : DbfDeleted::Skip;
    c.Export.InvalidAsNull = c.Invalid == "null";
    c.Export.Progress = progress;
    return DbfExport(c.Export, out, err);
  }
  if (app.got_subcommand("import")) {
    c.Import.Progress = progress;
    // The reader starts on standard input and import gets no output sink, because its result is
    // the table named by OUT. A file named by --input travels separately in c.Import.Input.
    DbfCsvReader in;
    in.Descriptor = 0;
    return DbfImport(c.Import, in, err);
  }
  c.Check.Progress = progress;
  return DbfCheck(c.Check, out, err);
}

// Tells whether word names a declared subcommand. The comparison is exact, so "Info" is not found.
bool Known(CLI::App& app, const std::string& word) {
  // The empty filter makes CLI11 list the declared subcommands. Called without an argument it
  // would list those already parsed, which is none at this point, as the check runs before parse.
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == word) return true;
  }
  return false;
}

}  // namespace

int DbfCommandMain(int argc, char** argv) {
  dbf::cli::IgnoreBrokenPipe();
  dbf::cli::InstallInterruptHandlers();
  DbfSink out;
  out.Descriptor = 1;
  DbfSink err;
  err.Descriptor = 2;
  // The unknown-subcommand branch sets no status of its own and relies on this starting value to
  // exit with 2.
  int status = DbfExitUsage;
  try {
    CLI::App app;
    app.name("dbf");
    Choices choices;
    Build(app, choices);
    try {
      // CLI11 would call an unknown word a missing subcommand.
      if (argc > 1 && argv[1][0] != '-' && !Known(app, argv[1])) {
        DbfSinkPut(err, std::string("dbf: unknown subcommand ") + argv[1] +
                            " (dbf --help shows the usage)\n");
      } else {
        // parse reports help and version requests as exceptions too, so Run is reached only for a
        // real subcommand. With no arguments at all it throws as well, since a subcommand is
        // required.
        app.parse(argc, argv);
        status = Run(app, choices, out, err);
      }
    } catch (const CLI::CallForHelp&) {
      // For a request such as dbf export --help, CLI11 hands the call on to the selected
      // subcommand and returns its help. This catch sits inside the block that owns app because it
      // still needs the parser. The help and version types derive from ParseError, so they must be
      // caught before it or they would exit with 2.
      DbfSinkPut(out, app.help());
      status = DbfExitOk;
    } catch (const CLI::CallForAllHelp&) {
      DbfSinkPut(out, app.help("", CLI::AppFormatMode::All));
      status = DbfExitOk;
    } catch (const CLI::CallForVersion& version) {
      // CLI11 carries the version text in the exception's message, without a line end.
      DbfSinkPut(out, std::string(version.what()) + "\n");
      status = DbfExitOk;
    } catch (const CLI::ParseError& error) {
      std::string what = error.what();
      DbfSinkPut(err, "dbf: " + what + " (dbf --help shows the usage)\n");
      status = DbfExitUsage;
    }
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception and so has to be caught first to get its own message.
    DbfSinkPut(err, "dbf: out of memory\n");
    status = DbfExitUsage;
  } catch (const std::exception& error) {
    DbfSinkPut(err, std::string("dbf: ") + error.what() + "\n");
    status = DbfExitUsage;
  }
  DbfSinkFlush(out);
  DbfSinkFlush(err);
  // A failed write turns success into 2, so a script does not take truncated output for a complete
  // one. A status of 1 is kept, as it already reports a problem in the data. The flush above must
  // come first, because short output may not reach the descriptor before it.
  if (out.Error != 0 && status == DbfExitOk) status = DbfExitUsage;
  return status;
}
