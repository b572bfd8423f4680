// The library's side of the memo interoperability tests, driven by
// memo_interop_test.py:
//   memo_interop_tool write DIR   writes tables with memos; prints what they hold
//   memo_interop_tool dump FILE   prints every C and M field the library reads
// Both print JSON: {"TABLE": [[NAME, MEMO], ...]} where MEMO is the memo's
// text, null for no memo, or {"invalid": CODE, "reason": TEXT}.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memo/memo.h"

namespace {

// The status text is copied into a std::string because %s needs a terminated string. Returning
// false lets callers fail in one statement.
bool Fail(const char* what) {
  std::fprintf(stderr, "%s failed: %d %s\n", what, DbfError,
               std::string(DbfStatusText(DbfError)).c_str());
  return false;
}

void PrintJsonString(std::string_view text) {
  std::putchar('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '"' || c == '\\') {
      std::printf("\\u%04x", u);
    } else {
      std::putchar(c);  // UTF-8 passes as it is
    }
  }
  std::putchar('"');
}

// HasMemo false means a null field, whatever Memo holds. An empty Memo with HasMemo true is
// written as a memo and printed as "" instead of null.
struct Row {
  std::string Name;
  bool HasMemo = true;
  std::string Memo;
};

// Numbered lines ending in CR LF, to show whether line ends survive: 40 lines make 351 bytes.
std::string Lines(std::size_t count) {
  std::string text;
  for (std::size_t i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

// The alphabet repeats every 26 bytes, which does not divide 512, so neighbouring blocks start
// with different letters ('a', then 's') and a lost or swapped block shows.
std::string Repeated(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Writes rows into a new table of NAME C(10) and NOTES M(10); the memo of the
// first row is then rewritten as rewrite when it is not empty.
bool WriteTable(const std::string& path, std::string_view codePage, std::vector<Row>& rows,
                const std::string& rewrite = {}) {
  DbfField fields[] = {{"NAME", 'C', 10, 0, 0}, {"NOTES", 'M', 10, 0, 0}};
  DbfTable table;
  DbfCreateWithCodePage(table, path, 2, fields, codePage);
  if (!DbfOk) return Fail("create");
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  if (!DbfOk) return Fail("code page");
  DbfMemoFile memo;
  // The memo file is opened through the table, so the table must exist and be open first.
  DbfMemoOpen(memo, table);
  if (!DbfOk) return Fail("memo open");
  for (const Row& row : rows) {
    DbfWriteText(table, page, 0, row.Name);
    if (!DbfOk) return Fail("name");
    if (row.HasMemo) {
      DbfWriteMemo(table, memo, page, 1, row.Memo);
    } else {
      DbfWriteNull(table, 1);
    }
    if (!DbfOk) return Fail("memo");
    DbfAppendRecord(table);
    if (!DbfOk) return Fail("append");
  }
  if (!rewrite.empty()) {
    // The buffer still holds the last row appended. Without this read, the write below would put
    // that row's NAME into record 1.
    DbfReadRecord(table, 1);
    DbfWriteMemo(table, memo, page, 1, rewrite);
    // DbfWriteMemo changes the memo field in the record buffer; the record itself must then be
    // written. It is skipped when the memo failed, and the check below reports either failure.
    if (DbfOk) DbfWriteRecord(table, 1);
    if (!DbfOk) return Fail("rewrite");
    // The caller prints these rows as the expected content, so they must show the new memo.
    rows[0].Memo = rewrite;
  }
  DbfMemoClose(memo);
  if (!DbfOk) return Fail("memo close");
  DbfClose(table);
  return DbfOk || Fail("close");
}

// Prints the rows from memory, not from the files: this is what a peer should find when it reads
// them.
void PrintRows(const std::vector<Row>& rows) {
  std::printf("[");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::printf("%s[", i == 0 ? "" : ", ");
    PrintJsonString(rows[i].Name);
    std::printf(", ");
    if (rows[i].HasMemo) {
      PrintJsonString(rows[i].Memo);
    } else {
      std::printf("null");
    }
    std::printf("]");
  }
  std::printf("]");
}

// Writes all three tables before printing anything, so a failure leaves no partial JSON on stdout.
bool WriteAll(const std::string& dir) {
  // 510, 511 and 512 bytes lie around the edge of a 512-byte memo block, where the end marker may
  // need another block; "big" spans 200 blocks of text. The null row comes before "last" to show
  // that a memo after it is still found.
  std::vector<Row> sizes = {
      {"empty", true, ""},
      {"one", true, "x"},
      {"b510", true, Repeated(510)},
      {"b511", true, Repeated(511)},
      {"b512", true, Repeated(512)},
      {"lines", true, Lines(40)},
      {"big", true, Repeated(100 * 1024)},
      {"none", false, ""},
      {"last", true, "after the null"},
  };
  // The first memo grows from 14 to 261 bytes when rewritten; the second must come through
  // unchanged.
  std::vector<Row> rewritten = {{"first", true, "to be replaced"}, {"second", true, "stays"}};
  // Written as UTF-8 bytes; all these characters exist in CP1252, the code page of the table.
  std::vector<Row> latin = {{"cafe", true, "caf\xc3\xa9 cr\xc3\xa8me"},
                            {"euro", true, "\xe2\x82\xac 5, \xc2\xbd price"}};
  // Holds pointers because WriteTable changes rewritten afterwards; copies made here would still
  // print "to be replaced".
  std::vector<std::pair<std::string, std::vector<Row>*>> tables = {
      {"sizes.dbf", &sizes}, {"rewritten.dbf", &rewritten}, {"latin.dbf", &latin}};
  bool ok = WriteTable(dir + "/sizes.dbf", {}, sizes);
  ok = ok && WriteTable(dir + "/rewritten.dbf", {}, rewritten, Lines(30));
  ok = ok && WriteTable(dir + "/latin.dbf", "CP1252", latin);
  if (!ok) return false;
  std::printf("{");
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::printf("%s", i == 0 ? "" : ", ");
    PrintJsonString(tables[i].first);
    std::printf(": ");
    PrintRows(*tables[i].second);
  }
  std::printf("}\n");
  return true;
}

// Prints the C and M fields and skips the other types. A memo that cannot be read becomes an
// object with its code and reason, while a failed record read ends the dump.
bool Dump(const std::string& path) {
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  if (!DbfOk) return Fail("open");
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  if (!DbfOk) return Fail("code page");
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);  // when it fails, each memo reads as unavailable
  std::printf("{");
  PrintJsonString(path);
  std::printf(": [");
  DbfValue value;
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    if (!DbfOk) return Fail("read");
    std::printf("%s[", n == 1 ? "" : ", ");
    for (std::size_t f = 0; f < table.Fields.size(); ++f) {
      char type = table.Fields[f].Type;
      if (type != 'C' && type != 'M') continue;
      if (type == 'C') {
        DbfReadValue(table, page, static_cast<int>(f), value);
      } else {
        // An M field in the record only refers to its text, so reading it needs the memo file as
        // well; a C field is read from the record alone.
        DbfReadMemo(table, memo, page, static_cast<int>(f), value);
      }
      std::printf("%s", f == 0 ? "" : ", ");
      if (value.Kind == DbfValueKind::Text) {
        PrintJsonString(value.Text);
      } else if (value.Kind == DbfValueKind::Null) {
        std::printf("null");
      } else {
        std::printf("{\"invalid\": %d, \"reason\": ", value.Code);
        PrintJsonString(value.Reason);
        std::printf("}");
      }
    }
    std::printf("]");
  }
  std::printf("]}\n");
  DbfMemoClose(memo);
  DbfClose(table);
  return DbfOk || Fail("close");
}

}  // namespace

// Exits with 2 for wrong usage, 1 for a command that failed and 0 for success.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  bool ok = false;
  if (command == "write" && argc == 3) {
    ok = WriteAll(argv[2]);
  } else if (command == "dump" && argc == 3) {
    ok = Dump(argv[2]);
  } else {
    std::fprintf(stderr, "usage: memo_interop_tool write DIR | dump FILE\n");
    return 2;
  }
  return ok ? 0 : 1;
}
