// list_table FILE: opens a table of any xBase version through the C++ API
// and prints its fields and every record, one line each, values separated
// by " | " (null values print as NULL). Exits with 1, naming the failure,
// when the table cannot be opened or a record read.
#include <cstdio>
#include <string>

#include "cpp/dbf.h"

namespace {

int Fail(const dbf::Status& status) {
  (void)std::fprintf(stderr, "list_table: %.*s (code %d)\n",
                     static_cast<int>(status.Message().size()), status.Message().data(),
                     static_cast<int>(status.Code()));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: list_table FILE\n");
    return 2;
  }
  dbf::Result<dbf::Table> opened = dbf::Table::Open(argv[1]);
  if (!opened.Ok()) return Fail(opened.status());
  dbf::Table& table = *opened;
  (void)std::printf("%s: %d records\n", table.FileName().c_str(),
                    static_cast<int>(table.RecordCount()));
  for (const dbf::Field& field : table.Fields()) {
    if (field.Hidden) continue;
    (void)std::printf("field %s %c(%u,%u)\n", field.Name.c_str(), field.Type,
                      static_cast<unsigned>(field.Length), static_cast<unsigned>(field.Decimals));
  }
  DbfValue value;
  for (std::int32_t n = 1; n >= 1 && n <= table.RecordCount(); ++n) {
    if (dbf::Status status = table.Read(n); !status.Ok()) return Fail(status);
    std::string line;
    for (std::size_t i = 0; i < table.Fields().size(); ++i) {
      if (table.Fields()[i].Hidden) continue;
      if (!line.empty()) line += " | ";
      // Text as text, numbers as their exact decimals, dates as YYYY-MM-DD.
      int field = static_cast<int>(i);
      if (dbf::Status status = table.Get(field, value); !status.Ok()) return Fail(status);
      if (value.Kind == DbfValueKind::Null) {
        line += "NULL";
      } else if (value.Kind == DbfValueKind::Text) {
        line += value.Text;
      } else if (value.Kind == DbfValueKind::Date) {
        char date[10];
        line.append(date, DbfDateText(value.Date, date));
      } else if (value.Kind == DbfValueKind::Logical) {
        line += value.Logical ? "true" : "false";
      } else if (value.Kind == DbfValueKind::Timestamp) {
        line += DbfTimestampText(value.Date, value.Milliseconds);
      } else if (value.Kind == DbfValueKind::Binary) {
        line += "<" + std::to_string(value.Text.size()) + " bytes>";
      } else {
        dbf::Result<std::optional<std::string>> number = table.GetDecimalText(field);
        line += number.Ok() && number->has_value() ? **number : "?";
      }
    }
    (void)std::printf("%d: %s\n", static_cast<int>(n), line.c_str());
    if (n == table.RecordCount()) break;  // no counter overflow at 2^31 - 1
  }
  if (dbf::Status status = table.Close(); !status.Ok()) return Fail(status);
  return 0;
}
