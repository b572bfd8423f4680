// A program built against an installed copy of the library.
#include <cstdio>

#include "dbf/dbf.h"
#include "report/report.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DbfField fields[2] = {{"NAME", 'C', 5, 0, 0}, {"QTY", 'N', 3, 0, 0}};
  DbfTable table;
  DbfCreate(table, argv[1], 2, fields);
  if (!DbfOk) return 1;
  // Rows fill the fields exactly: "apple 12" is "apple" and " 12".
  for (const char* row : {"apple 12", "pear   7"}) {
    // Byte 0, the deletion flag, keeps the blank it got at creation, so the fields start at byte
    // 1.
    for (int i = 0; i < 8; ++i) table.RecordBuffer[1 + i] = static_cast<unsigned char>(row[i]);
    DbfAppendRecord(table);
  }
  DbfClose(table);
  // DbfOpen takes the path from the handle.
  table.FileName = argv[1];
  DbfOpen(table);
  if (!DbfOk) return 1;
  DbfShowRecord(table, 2);
  DbfClose(table);
  return DbfOk ? 0 : 1;
}
