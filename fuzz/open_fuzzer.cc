// Any bytes as a table file: open, list, write in place, append, close.
// Must never crash, leak, hang or read outside a buffer.
#include <cstdint>
#include <cstdio>

#include "fuzz_support.h"
#include "report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = ScratchPath();
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
  UseDiscardingConsole(size > 0 && (data[size - 1] & 1) != 0);

  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  CheckStatus("DbfOpen");
  if (DbfOk) {
    // Modified when the open took the count of records a writer left uncounted.
    FUZZ_CHECK(table.State == Opened || table.State == Modified);
    FUZZ_CHECK(table.RecordBuffer.size() == table.RecordLength);
    FUZZ_CHECK(table.Fields.size() == static_cast<std::size_t>(table.FieldCount));
    for (const DbfField& field : table.Fields) {
      FUZZ_CHECK(field.Offset >= 1 && field.Offset + field.Length <= table.RecordLength);
    }
    DbfShowHeader(table);
    std::int32_t shown = table.RecordCount < 2000 ? table.RecordCount : 2000;
    for (std::int32_t n = 1; n <= shown + 1; ++n) {
      DbfShowRecord(table, n);
      CheckStatus("DbfShowRecord");
    }
    if (table.RecordCount > 0) {
      DbfReadRecord(table, 1);
      DbfWriteRecord(table, 1);
      CheckStatus("DbfWriteRecord");
    }
    if (table.RecordCount < 100000) {
      DbfAppendRecord(table);
      CheckStatus("DbfAppendRecord");
    }
    DbfClose(table);
    CheckStatus("DbfClose");
    // A close that failed for good still closes; one that may be retried
    // leaves the table Modified and open.
    FUZZ_CHECK(DbfOk || table.State == Modified || !dbf::platform::FileIsOpen(table.File));
    if (!DbfOk) return 0;
  } else {
    DbfShowError();
    DbfShowHeader(table);
    DbfShowRecord(table, 1);
    DbfClose(table);  // gives back an open file after a failed header read
    CheckStatus("DbfClose");
  }
  FUZZ_CHECK(!dbf::platform::FileIsOpen(table.File));
  return 0;
}
