// dbflist FILE...: lists the header and every record of each table.
// Exits with 1 when any table cannot be opened or read; each such failure
// also names its file on standard error.
#include <cstdio>
#include <string_view>

#include "dbf/dbf.h"
#include "report/report.h"
#include "value/value.h"

namespace {

void Complain(const char* name, const char* step) {
  std::string_view text = DbfStatusText(DbfError);
  (void)std::fprintf(stderr, "dbflist: %s: %s failed: %.*s (code %d)\n", name, step,
                     static_cast<int>(text.size()), text.data(), static_cast<int>(DbfError));
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    DbfTable table;
    table.FileName = std::string_view(argv[i]);
    DbfOpen(table);
    if (!DbfOk) {
      Complain(argv[i], "open");
      DbfShowError();
      DbfClose(table);  // gives back a file left open by a failed header read
      status = 1;
      continue;
    }
    DbfShowHeader(table);
    // The last record ends the loop: a counter past 2^31 - 1 would overflow.
    for (std::int32_t n = 1; n >= 1 && n <= table.RecordCount; ++n) {
      DbfShowRecord(table, n);
      if (!DbfOk) {
        Complain(argv[i], "read");
        status = 1;
      }
      if (n == table.RecordCount) break;
    }
    DbfClose(table);
    if (!DbfOk) {
      Complain(argv[i], "close");
      status = 1;
    }
  }
  return status;
}
