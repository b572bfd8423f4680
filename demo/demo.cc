/*
 * Writes the sample rows and lists them back through one handle, closed between the two passes,
 * each pass gathering failures in a local flag because the next table operation resets DbfOk.
 */
#include "demo/demo.h"

#include <cstring>

#include "report/report.h"

// Offsets start behind the deletion flag at byte 0: 1, then 1 + 20 = 21, then 21 + 8 = 29.
std::array<DbfField, 3> SampleFields() {
  return {{
      {"CUSTOMER", 'C', 20, 0, 1},
      {"DATE", 'D', 8, 0, 21},
      {"AMOUNT", 'N', 16, 2, 29},
  }};
}

bool WriteSampleTable(DbfTable& table, std::array<DbfField, 3>& fields) {
  DbfCreate(table, SampleFileName, static_cast<std::int16_t>(fields.size()), fields.data());
  bool succeeded = DbfOk;
  // Without a created table there is no record buffer to fill.
  if (DbfOk) {
    char row[256];
    for (std::string_view sample : SampleRows) {
      std::memcpy(row, sample.data(), sample.size());
      // Each sample fills bytes 1 to 44, so nothing of the previous row remains and the flag stays
      // a space.
      std::memcpy(table.RecordBuffer.data() + 1, row, sample.size());
      DbfAppendRecord(table);
      succeeded = succeeded && DbfOk;
    }
  }
  DbfClose(table);
  return succeeded && DbfOk;
}

bool ReadSampleTable(DbfTable& table) {
  table.FileName = SampleFileName;
  DbfOpen(table);
  bool succeeded = DbfError == 0;
  if (DbfError != 0) {
    DbfShowError();
  } else {
    DbfShowHeader(table);
    for (std::int32_t n = 1; n <= static_cast<std::int32_t>(SampleRows.size()); ++n) {
      DbfShowRecord(table, n);
      succeeded = succeeded && DbfOk;
    }
  }
  // Needed after a failed open too: an unreadable header leaves the file open.
  DbfClose(table);
  return succeeded && DbfOk;
}

int RunDemo() {
  static DbfTable table;
  std::array<DbfField, 3> fields = SampleFields();
  bool written = WriteSampleTable(table, fields);
  bool read = ReadSampleTable(table);
  return written && read ? 0 : 1;
}
