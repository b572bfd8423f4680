// dbflist FILE...: lists the header and every record of each table.
// Exits with 1 when any table cannot be opened or read.
#include <cstdio>
#include <string_view>

#include "dbf/dbf.h"
#include "report/report.h"

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name.size() > 64) {  // the handle keeps 64 characters: it would open another path
      (void)std::fprintf(stderr, "dbflist: name longer than 64 characters: %s\n", argv[i]);
      status = 1;
      continue;
    }
    DbfTable table;
    table.FileName = name;
    DbfOpen(table);
    if (!DbfOk) {
      DbfShowError();
      DbfClose(table);  // gives back a file left open by a failed header read
      status = 1;
      continue;
    }
    DbfShowHeader(table);
    for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
      DbfShowRecord(table, n);
      if (!DbfOk) status = 1;
    }
    DbfClose(table);
    if (!DbfOk) status = 1;
  }
  return status;
}
