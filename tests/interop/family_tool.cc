// The library's side of the family interoperability test (family_test.py):
//   family_tool FILE [CODEPAGE]
// prints the table as JSON: {"version": N, "fields": [[NAME, TYPE, LENGTH,
// DECIMALS, HIDDEN], ...], "records": [{"deleted": B, "values": [V, ...]}]}
// where V is null, ["text", S], ["number", "18.5000"], ["integer", N],
// ["double", "1.5"], ["date", "1999-12-31"], ["timestamp", "...T..."],
// ["logical", B], ["binary", HEX] or ["invalid", CODE, REASON]. A refused
// open prints {"error": CODE, "message": TEXT} and exits 1.
#include <cstdio>
#include <string>
#include <string_view>

#include "family/family.h"

namespace {

void PrintJsonString(std::string_view text) {
  std::putchar('"');
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 would be negative and pass the u < 32 test
    // below.
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '"' || c == '\\') {
      std::printf("\\u%04x", u);
    } else {
      std::putchar(c);  // UTF-8 passes as it is
    }
  }
  std::putchar('"');
}

// Each case but Null leaves its array open, and the shared printf after the switch closes it. Null
// returns early because it stands bare, with no bracket to close.
void PrintValue(const DbfValue& v) {
  char date[16];
  switch (v.Kind) {
    case DbfValueKind::Null:
      std::printf("null");
      return;
    case DbfValueKind::Text:
      std::printf("[\"text\", ");
      PrintJsonString(v.Text);
      break;
    case DbfValueKind::Number:
      // The decimal is quoted so that its trailing zeros survive: a JSON number 18.5000 would be
      // read back as 18.5.
      std::printf("[\"number\", \"%s\"", DbfDecimalText(v.Number).c_str());
      break;
    case DbfValueKind::Integer:
      std::printf("[\"integer\", %lld", static_cast<long long>(v.Integer));
      break;
    case DbfValueKind::Double:
      std::printf("[\"double\", \"%s\"", DbfDoubleText(v.Double).c_str());
      break;
    case DbfValueKind::Date:
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", v.Date.Year, v.Date.Month, v.Date.Day);
      std::printf("[\"date\", \"%s\"", date);
      break;
    case DbfValueKind::Timestamp:
      std::printf("[\"timestamp\", \"%s\"", DbfTimestampText(v.Date, v.Milliseconds).c_str());
      break;
    case DbfValueKind::Logical:
      std::printf("[\"logical\", %s", v.Logical ? "true" : "false");
      break;
    case DbfValueKind::Binary:
      std::printf("[\"binary\", \"");
      // Without the cast a negative char would be widened with its sign, and 0xff would print as
      // ffffffff instead of ff.
      for (char c : v.Text) std::printf("%02x", static_cast<unsigned char>(c));
      std::printf("\"");
      break;
    case DbfValueKind::Memo:
      std::printf("[\"memo\", %u", v.MemoBlock);
      break;
    case DbfValueKind::Invalid:
      std::printf("[\"invalid\", %d, ", v.Code);
      PrintJsonString(v.Reason);
      break;
  }
  std::printf("]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: family_tool FILE [CODEPAGE]\n");
    return 2;
  }
  DbfFamilyTable table;
  DbfFamilyOpen(table, argv[1]);
  // A refused open is a result the test can expect, so it goes to stdout as JSON with exit 1;
  // wrong usage goes to stderr with exit 2.
  if (!DbfOk) {
    std::printf("{\"error\": %d, \"message\": ", DbfError);
    PrintJsonString(table.Message);
    std::printf("}\n");
    return 1;
  }
  DbfCodePage page;
  DbfFamilyCodePageOpen(page, table, argc > 2 ? argv[2] : "");
  std::printf("{\"version\": %d, \"code_page\": ", table.VersionByte);
  PrintJsonString(page.Name);
  std::printf(", \"memo\": %s, \"fields\": [", table.Memo.File.Available ? "true" : "false");
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfFamilyField& f = table.Fields[i];
    std::printf("%s[", i == 0 ? "" : ", ");
    PrintJsonString(f.Name.View());
    std::printf(", \"%c\", %u, %u, %s]", f.Type, f.Length, f.Decimals, f.Hidden ? "true" : "false");
  }
  std::printf("], \"records\": [");
  DbfValue value;
  for (std::int32_t n = 1; n <= table.Table.RecordCount && n > 0; ++n) {
    DbfReadRecord(table.Table, n);
    if (!DbfOk) {
      // The JSON on stdout is left unfinished here, so the reader must look at the exit code
      // before parsing it.
      std::fprintf(stderr, "record %d: %d\n", n, DbfError);
      return 1;
    }
    // Byte 0 of a DBF record is its deletion flag: '*' marks a deleted record, which is still
    // listed with its values.
    std::printf("%s{\"deleted\": %s, \"values\": [", n == 1 ? "" : ", ",
                table.Table.RecordBuffer[0] == '*' ? "true" : "false");
    for (std::size_t i = 0; i < table.Fields.size(); ++i) {
      DbfReadFamilyValue(table, page, static_cast<int>(i), value);
      if (i > 0) std::printf(", ");
      PrintValue(value);
    }
    std::printf("]}");
    // Leaves before ++n, which would overflow std::int32_t if RecordCount were 2147483647.
    if (n == table.Table.RecordCount) break;
  }
  std::printf("]}\n");
  DbfFamilyClose(table);
  return DbfOk ? 0 : 1;
}
