// The command's writers, CSV reader and schema parser on memory sinks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "dbf/dbf.h"

namespace {

// Runs one writer against an in-memory sink. The flush has to come before Memory is read, because
// the sink buffers what it is given and Memory could otherwise lack the tail or everything.
std::string Collect(void (*write)(DbfSink&, std::string_view), std::string_view text) {
  DbfSink sink;
  write(sink, text);
  DbfSinkFlush(sink);
  return sink.Memory;
}

// One input with the text expected from each of the three writers. The members are views rather
// than C strings so that a case can carry a NUL byte in the middle.
struct EscapeCase {
  std::string_view Input;
  std::string_view Csv;
  std::string_view Json;
  std::string_view Copy;
};

TEST(Writers, EscapeEachFormatsSpecialBytes) {
  using namespace std::string_view_literals;
  // CSV quotes a field only for a comma, quote, LF or CR; tabs, backslashes, control bytes and
  // leading blanks pass bare. JSON escapes every control byte listed, while the COPY writer
  // escapes only backslash, tab, LF and CR. Doubling the backslash also keeps a value of \. from
  // reading as COPY's end-of-data line. The NUL rows need the sv suffix, since a plain literal
  // would be measured only up to its first NUL.
  const EscapeCase cases[] = {
      {"plain", "plain", "\"plain\"", "plain"},
      {"", "", "\"\"", ""},
      {"a,b", "\"a,b\"", "\"a,b\"", "a,b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"line\nnext", "\"line\nnext\"", "\"line\\nnext\"", "line\\nnext"},
      {"cr\rhere", "\"cr\rhere\"", "\"cr\\rhere\"", "cr\\rhere"},
      {"tab\there", "tab\there", "\"tab\\there\"", "tab\\there"},
      {"C:\\dir", "C:\\dir", "\"C:\\\\dir\"", "C:\\\\dir"},
      {"\\.", "\\.", "\"\\\\.\"", "\\\\."},
      {"bell\x07 esc\x1b", "bell\x07 esc\x1b", "\"bell\\u0007 esc\\u001b\"", "bell\x07 esc\x1b"},
      {"nul\0in"sv, "nul\0in"sv, "\"nul\\u0000in\"", "nul\0in"sv},
      {"M\xC3\xBCller \xE2\x82\xAC", "M\xC3\xBCller \xE2\x82\xAC", "\"M\xC3\xBCller \xE2\x82\xAC\"",
       "M\xC3\xBCller \xE2\x82\xAC"},
      {" lead", " lead", "\" lead\"", " lead"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(std::string(c.Input));
    EXPECT_EQ(Collect(DbfCsvText, c.Input), c.Csv);
    EXPECT_EQ(Collect(DbfJsonString, c.Input), c.Json);
    EXPECT_EQ(Collect(DbfCopyText, c.Input), c.Copy);
  }
  // DbfCopyText passes a NUL through unchanged, as the table above shows, so a caller has to ask
  // this question before writing a text for SQL.
  EXPECT_TRUE(DbfCopyHoldsNul("a\0b"sv));
  EXPECT_FALSE(DbfCopyHoldsNul("ab"));
  EXPECT_EQ(Collect(DbfSqlIdentifier, "my \"table\""), "\"my \"\"table\"\"\"");
}

TEST(Writers, TextsLongerThanTheBufferArriveWhole) {
  // A 3 MiB memo of quotes: every piece is escaped, none is lost or cut.
  std::string text(std::size_t{3} << 20, '"');
  // A single odd byte far into the run of quotes makes a lost or repeated piece visible as a
  // shifted offset, not just as a wrong length.
  text[12345] = 'x';
  std::string csv = Collect(DbfCsvText, text);
  // With n = 3,145,728 bytes, the n - 1 quotes double, the x stays one byte and two enclosing
  // quotes are added: 2n + 1 = 6,291,457. It is an ASSERT because the lines below index into the
  // result.
  ASSERT_EQ(csv.size(), 2 * text.size() - 2 + 1 + 2);
  EXPECT_EQ(csv.front(), '"');
  EXPECT_EQ(csv.back(), '"');
  // Skips the opening quote and 12,345 doubled quotes: 1 + 24,690 = 24,691.
  EXPECT_EQ(csv[1 + 2 * 12345], 'x');
  std::string json = Collect(DbfJsonString, text);
  EXPECT_EQ(json.size(), 2 * text.size() - 1 + 2);
}

// Builds a decimal from its digits without a point; scale says how many of them stand behind it,
// so "1250" with scale 2 is 12.50. Nothing checks digits against the capacity of d.Digits, so keep
// the literals short.
DbfDecimal Decimal(bool negative, std::string_view digits, int scale) {
  DbfDecimal d;
  d.Negative = negative;
  d.DigitCount = static_cast<std::uint16_t>(digits.size());
  d.Scale = static_cast<std::uint16_t>(scale);
  for (std::size_t i = 0; i < digits.size(); ++i) d.Digits[i] = digits[i];
  return d;
}

TEST(Writers, ValuesInEachFormat) {
  struct Case {
    DbfValue Value;
    std::string_view Csv, Json, Sql;
  };
  std::vector<Case> cases;
  // One value is reused for every case and only Kind and the matching member are set. Members of
  // earlier cases stay behind, so the writers must choose by Kind alone.
  DbfValue v;
  v.Kind = DbfValueKind::Null;
  cases.push_back({v, "", "null", "\\N"});
  v.Kind = DbfValueKind::Number;
  v.Number = Decimal(false, "1250", 2);
  cases.push_back({v, "12.50", "12.50", "12.50"});
  v.Number = Decimal(true, "5", 1);  // -.5 as stored
  cases.push_back({v, "-0.5", "-0.5", "-0.5"});
  v.Number = Decimal(false, "00", 2);  // -0.00 as stored: integer part empty, no sign
  cases.push_back({v, "0.00", "0.00", "0.00"});
  // No digits at all still has to print as 0, because an empty number would be invalid JSON.
  v.Number = Decimal(false, "", 0);
  cases.push_back({v, "0", "0", "0"});
  v.Number = Decimal(false, "18446744073709551617", 0);  // beyond 64 bits, exact
  cases.push_back({v, "18446744073709551617", "18446744073709551617", "18446744073709551617"});
  v.Kind = DbfValueKind::Date;
  // Year 7 had no 29 February. The writer is expected to pad and print the parts as given; it is
  // no calendar check.
  v.Date = {7, 2, 29};
  cases.push_back({v, "0007-02-29", "\"0007-02-29\"", "0007-02-29"});
  v.Date = {9999, 12, 31};
  cases.push_back({v, "9999-12-31", "\"9999-12-31\"", "9999-12-31"});
  v.Kind = DbfValueKind::Logical;
  v.Logical = true;
  cases.push_back({v, "true", "true", "true"});
  v.Logical = false;
  cases.push_back({v, "false", "false", "false"});
  for (const Case& c : cases) {
    // The expected text is paired with its format here, so the Case members need not follow the
    // enum's order.
    for (auto [format, expected] :
         {std::pair{DbfFormat::Csv, c.Csv}, std::pair{DbfFormat::Jsonl, c.Json},
          std::pair{DbfFormat::Sql, c.Sql}}) {
      DbfSink sink;
      DbfWriteFormatted(sink, format, c.Value);
      DbfSinkFlush(sink);
      EXPECT_EQ(sink.Memory, expected) << static_cast<int>(format);
    }
  }
}

struct CsvCase {
  std::string_view Name;
  std::string_view Input;
  std::vector<std::vector<std::string>> Records;
  std::vector<std::int64_t> Lines;  // line each record starts on
  std::string_view Problem;         // the fault that ends the input, if any
};

TEST(CsvReader, ReadsRfc4180AndNamesItsFaults) {
  const CsvCase cases[] = {
      {"lf", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, {1, 2}, ""},
      {"crlf, no final line end", "a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}, {1, 2}, ""},
      {"bom",
       "\xEF\xBB\xBF"
       "a\n",
       {{"a"}},
       {1},
       ""},
      {"quoted", "\"x,\"\"y\"\"\",\"\"\n", {{"x,\"y\"", ""}}, {1}, ""},
      {"newline inside quotes", "\"a\nb\",c\nd,e\n", {{"a\nb", "c"}, {"d", "e"}}, {1, 3}, ""},
      {"empty fields", ",,\n", {{"", "", ""}}, {1}, ""},
      {"empty line is one empty field", "a\n\nb\n", {{"a"}, {""}, {"b"}}, {1, 2, 3}, ""},
      {"empty input", "", {}, {}, ""},
      {"quote inside unquoted", "a,b\"c\n", {}, {}, "quote inside an unquoted field"},
      {"text after closing quote", "\"a\"b\n", {}, {}, "text after the closing quote of a field"},
      {"unclosed quote",
       "a\n\"open\n",
       {{"a"}},
       {1},
       "quoted field not closed before the end of the input"},
      {"bare carriage return", "a\rb\n", {}, {}, "carriage return without line feed"},
  };
  for (const CsvCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name));
    DbfCsvReader reader;
    // With no descriptor to read from, the reader works on Input alone.
    reader.Descriptor = -1;
    reader.Input = c.Input;
    std::size_t n = 0;
    for (;;) {
      DbfCsvStatus status = DbfCsvRead(reader);
      if (status == DbfCsvStatus::End) {
        EXPECT_TRUE(c.Problem.empty());
        break;
      }
      // A fault ends the loop like the end of input does. If a case expects no fault, its empty
      // Problem makes the comparison fail.
      if (status == DbfCsvStatus::Malformed) {
        EXPECT_EQ(reader.Problem, c.Problem);
        break;
      }
      ASSERT_EQ(status, DbfCsvStatus::Record);
      // Guards the indexing of Records and Lines below against a reader that returns too many
      // records.
      ASSERT_LT(n, c.Records.size());
      // Only the first FieldCount entries are taken, so the test does not depend on the size of
      // Fields itself.
      std::vector<std::string> got(reader.Fields.begin(),
                                   reader.Fields.begin() + static_cast<long>(reader.FieldCount));
      EXPECT_EQ(got, c.Records[n]);
      EXPECT_EQ(reader.RecordLine, c.Lines[n]);
      ++n;
    }
    // Catches a reader that stops early, which the checks inside the loop cannot notice.
    EXPECT_EQ(n, c.Records.size());
  }
}

TEST(Schema, ParsesFieldsAndRefusesWhatTheFormatCannotHold) {
  std::vector<DbfField> fields;
  std::string problem;
  // Mixes uneven blanks, a lower-case type and a lower-case name: types come back in upper case,
  // names as written.
  ASSERT_TRUE(DbfParseSchema("NAME C(30), AMOUNT N(14,2), BORN D, ACTIVE l, NOTE M , n n( 5 )",
                             fields, problem))
      << problem;
  // The loop below indexes want by the parsed count, so a wrong count must stop the test here.
  ASSERT_EQ(fields.size(), 6u);
  struct Want {
    std::string_view Name;
    char Type;
    int Length, Decimals;
  };
  // D, L and M are given without a length and get 8, 1 and 10 from the parser; N(5) gets 0
  // decimals.
  const Want want[] = {{"NAME", 'C', 30, 0},  {"AMOUNT", 'N', 14, 2}, {"BORN", 'D', 8, 0},
                       {"ACTIVE", 'L', 1, 0}, {"NOTE", 'M', 10, 0},   {"n", 'N', 5, 0}};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].Name.View(), want[i].Name);
    EXPECT_EQ(fields[i].Type, want[i].Type);
    EXPECT_EQ(fields[i].Length, want[i].Length);
    EXPECT_EQ(fields[i].Decimals, want[i].Decimals);
  }

  // A message gives the field's position while no valid name has been read, and its name
  // afterwards. N(4,3) fails because 3 exceeds 4 - 2, and "A, a" shows that names are compared
  // without regard to case.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"", "field 1: a name of letters, digits and _ is expected"},
      {"NAME", "field NAME: a type (C, N, D, L or M) is expected"},
      {"NAME C", "field NAME: a C field takes a length of 1 to 255, C(30)"},
      {"NAME C(256)", "field NAME: a C field takes a length of 1 to 255, C(30)"},
      {"NAME C(0)", "field NAME: a C field takes a length of 1 to 255, C(30)"},
      {"A N(4,3)",
       "field A: an N field takes a length of 1 to 255 and decimals at most the length less 2, "
       "N(14,2)"},
      {"A N(4", "field A: a length such as (10) or (14,2) is expected"},
      {"A D(10)", "field A: a D field has the length 8"},
      {"A X", "field A: unknown type X (C, N, D, L or M)"},
      {"ELEVENCHARS C(1)", "field ELEVENCHARS: a name has at most 10 characters"},
      {"A C(1), a C(2)", "field a: the name is given twice"},
      {"A C(1) B C(1)", "field A: a comma or the end of the schema is expected"},
      {"A C(1),", "field 2: a name of letters, digits and _ is expected"},
      {"1A C(1)", "field 1: a name of letters, digits and _ is expected"},
  };
  for (auto [text, reason] : refused) {
    EXPECT_FALSE(DbfParseSchema(text, fields, problem)) << text;
    EXPECT_EQ(problem, reason) << text;
  }
  std::string many;
  // Builds F0 to F128, one field above the limit. Names are short and distinct so that no other
  // rule can refuse the schema first.
  for (int i = 0; i < 129; ++i) many += (i ? ", F" : "F") + std::to_string(i) + " L";
  EXPECT_FALSE(DbfParseSchema(many, fields, problem));
  EXPECT_EQ(problem, "a table holds at most 128 fields");
}

}  // namespace

namespace {

// A table file in the temporary folder, removed at the end of the test.
struct TempTable {
  // The process id keeps test programs running side by side apart. Tests within one process share
  // the name, so each depends on the previous removal.
  std::string Path = (std::filesystem::temp_directory_path() /
                      ("dbf_cli_unit_" + std::to_string(::getpid()) + ".dbf"))
                         .string();
  ~TempTable() { std::filesystem::remove(Path); }
};

}  // namespace

TEST(Check, ATableWithoutFieldsThatTheLibraryWroteChecksClean) {
  TempTable file;
  DbfTable table;
  DbfCreate(table, file.Path, 0, nullptr);
  ASSERT_TRUE(DbfOk) << DbfError;
  // With no fields, a record is just its leading flag byte, the shortest record a table can have.
  for (int i = 0; i < 2; ++i) DbfAppendRecord(table);
  DbfClose(table);
  ASSERT_TRUE(DbfOk) << DbfError;
  DbfCheckOptions options;
  options.File = file.Path;
  options.Json = true;
  DbfSink out;
  DbfSink err;
  EXPECT_EQ(DbfCheck(options, out, err), DbfExitOk);
  DbfSinkFlush(out);
  DbfSinkFlush(err);
  EXPECT_EQ(out.Memory, "{\"problems\":[],\"ok\":true}\n");
  EXPECT_EQ(err.Memory, "");
}

namespace {

// Imports CSV text into a one-column table and returns the exit code. It also expects an empty
// error sink, so it suits only imports that should succeed. Each record is a flag byte and five
// digits, which puts the units digit at RecordBuffer[5].
int ImportCsv(const std::string& out, std::string_view csv) {
  DbfImportOptions options;
  options.Schema = "N N(5,0)";
  options.Out = out;
  DbfCsvReader in;
  in.Descriptor = -1;
  in.Input = csv;
  DbfSink err;
  int code = DbfImport(options, in, err);
  DbfSinkFlush(err);
  EXPECT_EQ(err.Memory, "");
  return code;
}

}  // namespace

// A journal left beside OUT belongs to the table import replaces: played back
// into the new table it would bring back the old one's header and length.
TEST(Import, ReplacingATableFinishesItsInterruptedTransactionFirst) {
  TempTable file;
  std::string journal = DbfJournalFileName(file.Path);
  ASSERT_EQ(ImportCsv(file.Path, "N\n1\n2\n"), DbfExitOk);
  // The transaction is broken off in a child process, so that it can die without any cleanup while
  // the parent goes on testing.
  pid_t child = fork();
  if (child == 0) {
    DbfTable t;
    t.FileName = file.Path;
    DbfOpen(t);
    DbfTransaction tx;
    tx.SpillBound = 1;  // every write reaches the file through the journal
    DbfBegin(t, tx, nullptr);
    DbfReadRecord(t, 1);
    t.RecordBuffer[5] = '5';
    DbfWriteRecord(t, 1);
    // Lengthens the old table well past the new one's three records, so a journal wrongly applied
    // later would show.
    for (int i = 0; i < 50; ++i) DbfAppendRecord(t);
    // SIGKILL cannot be caught: no commit, rollback, close or TempTable destructor runs, and both
    // files stay for the parent.
    kill(getpid(), SIGKILL);
    // Reached only if the kill failed; the parent's WIFSIGNALED check then reports it.
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Without a journal on disk the import below would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(journal));

  ASSERT_EQ(ImportCsv(file.Path, "N\n7\n8\n9\n"), DbfExitOk);
  EXPECT_FALSE(std::filesystem::exists(journal));
  DbfTable t;
  t.FileName = file.Path;
  DbfOpen(t);
  ASSERT_TRUE(DbfOk) << DbfError;
  EXPECT_EQ(t.RecordCount, 3);
  std::string values;
  for (int n = 1; n <= t.RecordCount; ++n) {
    DbfReadRecord(t, n);
    values += static_cast<char>(t.RecordBuffer[5]);
  }
  EXPECT_EQ(values, "789");
  DbfClose(t);
  // TempTable deletes only the table. Removing a journal that is already gone does nothing.
  std::filesystem::remove(journal);
}
