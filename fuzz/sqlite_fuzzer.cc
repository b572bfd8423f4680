// Any bytes as a (table, memo file) pair, laid out as the memo target takes
// them, opened as an SQLite virtual table: every row and hidden column read,
// rowid lookups and ranges, then a transaction that writes and rolls back,
// which must leave both files byte for byte as they were, and a committed
// append, which must be counted at the next statement. Must never crash,
// leak or read outside a buffer.
//
// Input: byte 0 holds flags (bit 0: no memo file), bytes 1-2 the table's
// length (little-endian); the table's bytes follow, then the memo file's.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "sqlite/dbfsqlite.h"

namespace {

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);
}

// The file's bytes, or "-" when there is no such file.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "-";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs every statement, reading every column of every row; returns whether
// all succeeded, and the first column of the last row in first.
bool Run(sqlite3* db, const char* sql, sqlite3_int64* first = nullptr) {
  bool ok = true;
  while (sql != nullptr && *sql != '\0') {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, &sql) != SQLITE_OK) return false;
    if (statement == nullptr) break;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        (void)sqlite3_column_text(statement, i);
      }
      if (first != nullptr) *first = sqlite3_column_int64(statement, 0);
    }
    if (rc != SQLITE_DONE) ok = false;
    sqlite3_finalize(statement);
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint8_t flags = data[0];
  std::size_t tableSize = data[1] | (std::size_t{data[2]} << 8);
  data += 3;
  size -= 3;
  if (tableSize > size) tableSize = size;
  const std::string& path = ScratchPath();
  const std::string memoPath = DbfMemoFileName(path);
  WriteFile(path, data, tableSize);
  std::remove(memoPath.c_str());
  if ((flags & 1) == 0) WriteFile(memoPath, data + tableSize, size - tableSize);

  sqlite3* db = nullptr;
  FUZZ_CHECK(sqlite3_open(":memory:", &db) == SQLITE_OK);
  FUZZ_CHECK(DbfSqliteRegister(db) == SQLITE_OK);
  std::string create = "CREATE VIRTUAL TABLE h USING dbf('" + path + "')";
  if (Run(db, create.c_str())) {
    Run(db,
        "SELECT *, _deleted, _invalid FROM h LIMIT 5000;"
        "SELECT rowid, * FROM h WHERE rowid IN (1, 2, 3, 70000) OR rowid BETWEEN 5 AND 9;"
        "SELECT count(*) FROM h WHERE rowid > 2 LIMIT 1 OFFSET 1;");
    // Opening may have stamped a recovered count: judge from here on.
    std::string table = Contents(path);
    std::string memo = Contents(memoPath);
    if (!Run(db,
             "BEGIN;"
             "UPDATE h SET _deleted = 1 - _deleted WHERE rowid <= 3;"
             "INSERT INTO h DEFAULT VALUES;"
             "DELETE FROM h WHERE rowid = 2;"
             "ROLLBACK;")) {
      Run(db, "ROLLBACK");
    }
    FUZZ_CHECK(Contents(path) == table);
    FUZZ_CHECK(Contents(memoPath) == memo);
    sqlite3_int64 before = -1;
    sqlite3_int64 after = -1;
    if (Run(db, "SELECT count(*) FROM h", &before) && Run(db, "INSERT INTO h DEFAULT VALUES") &&
        Run(db, "SELECT count(*) FROM h", &after)) {
      FUZZ_CHECK(after == before + 1);
    }
  }
  FUZZ_CHECK(sqlite3_close(db) == SQLITE_OK);
  return 0;
}
