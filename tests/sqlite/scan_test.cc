// The SQLite module's scans, which read blocks of records and decode the
// columns asked for through the batch decoder: every column of every row as
// the one-value read gives it, writes made between a scan's steps seen by the
// rest of the scan, and a record cut short reported when the scan reaches it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../test_support.h"
#include "sqlite/dbfsqlite.h"
#include "value/value.h"

namespace {

struct Db {
  sqlite3* Handle = nullptr;
  Db() {
    EXPECT_EQ(sqlite3_open(":memory:", &Handle), SQLITE_OK);
    EXPECT_EQ(DbfSqliteRegister(Handle), SQLITE_OK);
  }
  ~Db() { sqlite3_close(Handle); }
  void Run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(Handle, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
  }
};

// A table of every type whose records hold values, nulls and invalid bytes,
// far more records than one block.
void WriteTable(const std::string& path, int records) {
  DbfField fields[] = {{"NAME", 'C', 12, 0, 0},
                       {"QTY", 'N', 22, 0, 0},
                       {"PRICE", 'N', 12, 3, 0},
                       {"BORN", 'D', 8, 0, 0},
                       {"OK", 'L', 1, 0, 0}};
  DbfTable table;
  DbfCreateWithCodePage(table, path, 5, fields, "CP850");
  const char* spellings[][6] = {
      {"ALPHA       ", "caf\x82       ", "            ", "a,b         ", "\xff\xfe        ",
       "x           "},
      {"                    42", "   9223372036854775807", "  99999999999999999999",
       "                      ", "                 1,5  ", "                 -0.00"},
      {"    -1.500  ", "            ", "     1e3    ", "      *** ", "    12.34567", "   0.1     "},
      {"20000229", "19000229", "        ", "00000000", "1999 1 1", "17760704"},
      {"T", "n", "?", "x", " ", "Y"}};
  std::mt19937 random(7);
  for (int n = 0; n < records; ++n) {
    table.RecordBuffer[0] = n % 13 == 4 ? '*' : ' ';
    for (int f = 0; f < 5; ++f) {
      std::string s = spellings[f][random() % 6];
      s.resize(fields[f].Length, ' ');
      std::memcpy(table.RecordBuffer.data() + fields[f].Offset, s.data(), fields[f].Length);
    }
    DbfAppendRecord(table);
  }
  DbfClose(table);
  ASSERT_TRUE(DbfOk);
}

// What the module gives for field f of the record in the handle's buffer,
// from the one-value read, in the form the test compares: "null", "int N",
// "real N" (exact digits) or "text T".
std::string Expected(const DbfTable& table, const DbfCodePage& page, int f) {
  DbfValue value;
  DbfReadValue(table, page, f, value);
  const DbfField& field = table.Fields[static_cast<std::size_t>(f)];
  char text[64];
  switch (value.Kind) {
    case DbfValueKind::Text:
      return "text " + value.Text;
    case DbfValueKind::Number: {
      if (field.Decimals == 0) {
        std::int64_t whole = 0;
        DbfDecimalToInt64(value.Number, whole);
        if (DbfOk) return "int " + std::to_string(whole);
        return "text " + DbfDecimalText(value.Number);
      }
      double real = 0;
      DbfDecimalToDouble(value.Number, real);
      (void)std::snprintf(text, sizeof text, "real %.17g", real);
      return text;
    }
    case DbfValueKind::Date:
      (void)std::snprintf(text, sizeof text, "text %04d-%02d-%02d", value.Date.Year,
                          value.Date.Month, value.Date.Day);
      return text;
    case DbfValueKind::Logical:
      return value.Logical ? "int 1" : "int 0";
    default:
      return "null";
  }
}

std::string Shown(sqlite3_stmt* statement, int column) {
  char text[64];
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return "int " + std::to_string(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      (void)std::snprintf(text, sizeof text, "real %.17g",
                          sqlite3_column_double(statement, column));
      return text;
    case SQLITE_TEXT:
      return "text " +
             std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    default:
      return "null";
  }
}

}  // namespace

// Every column of every row, whichever columns a statement asks for, as the
// one-value read of the same record gives it.
TEST(SqliteScan, EveryColumnAsTheOneValueReadGivesIt) {
  TempDir dir;
  std::string path = dir.File("every.dbf");
  WriteTable(path, 3000);
  DbfTable table;
  OpenTable(table, path);
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  Db db;
  db.Run("CREATE VIRTUAL TABLE t USING dbf('" + path + "', 'deleted=keep')");
  for (const char* columns : {"NAME, QTY, PRICE, BORN, OK", "OK, PRICE", "BORN"}) {
    SCOPED_TRACE(columns);
    std::string sql = std::string("SELECT rowid, ") + columns + " FROM t";
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.Handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    std::vector<int> fields;
    for (int c = 1; c < sqlite3_column_count(statement); ++c) {
      fields.push_back(DbfFindField(table, sqlite3_column_name(statement, c)));
    }
    int rows = 0;
    int wrong = 0;
    while (sqlite3_step(statement) == SQLITE_ROW && wrong < 5) {
      auto n = static_cast<std::int32_t>(sqlite3_column_int64(statement, 0));
      DbfReadRecord(table, n);
      for (std::size_t c = 0; c < fields.size(); ++c) {
        std::string got = Shown(statement, static_cast<int>(c + 1));
        std::string expected = Expected(table, page, fields[c]);
        if (got != expected) {
          ADD_FAILURE() << "record " << n << " column " << c << ": " << got << " against "
                        << expected;
          ++wrong;
        }
      }
      ++rows;
    }
    sqlite3_finalize(statement);
    EXPECT_EQ(rows, 3000);
  }
  DbfClose(table);
}

// Writes between the steps of a scan, on the same connection: records ahead
// of the scan that change, are deleted or are appended are seen as the
// per-record reads saw them, though the scan had read them in its block.
TEST(SqliteScan, WritesBetweenStepsReachTheRestOfTheScan) {
  TempDir dir;
  std::string path = dir.File("live.dbf");
  WriteTable(path, 2000);
  Db db;
  db.Run("CREATE VIRTUAL TABLE t USING dbf('" + path + "')");
  db.Run("UPDATE t SET NAME = 'same' WHERE NAME IS NULL OR NAME <> 'same'");
  sqlite3_stmt* scan = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle, "SELECT rowid, NAME FROM t", -1, &scan, nullptr),
            SQLITE_OK);
  int rows = 0;
  bool changed = false;
  std::int64_t last = 0;
  while (sqlite3_step(scan) == SQLITE_ROW) {
    std::int64_t n = sqlite3_column_int64(scan, 0);
    std::string name = Shown(scan, 1);
    if (n == 3) {
      // Records 6 (same block), 1,900 (a later one) and 7 (deleted), and
      // one appended beyond what the scan was asked for.
      db.Run("UPDATE t SET NAME = 'changed' WHERE rowid IN (6, 1900)");
      db.Run("DELETE FROM t WHERE rowid = 7");
      db.Run("INSERT INTO t(NAME) VALUES ('appended')");
    }
    if (n == 6 || n == 1900) {
      EXPECT_EQ(name, "text changed") << n;
      changed = true;
    } else {
      EXPECT_EQ(name, "text same") << n;
    }
    EXPECT_NE(n, 7);
    last = n;
    ++rows;
  }
  sqlite3_finalize(scan);
  EXPECT_TRUE(changed);
  EXPECT_LE(last, 2000);
}

// A record cut short by the file's end: the rows before it, then the error.
TEST(SqliteScan, ACutRecordFailsWhenTheScanReachesIt) {
  TempDir dir;
  std::string path = dir.File("cut.dbf");
  WriteTable(path, 1500);
  Bytes bytes = ReadBytes(path);
  bytes.resize(bytes.size() - 1 - 5);  // no end marker, the last record cut
  WriteBytes(path, bytes);
  Db db;
  db.Run("CREATE VIRTUAL TABLE t USING dbf('" + path + "', 'deleted=keep')");
  sqlite3_stmt* scan = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle, "SELECT rowid, QTY FROM t", -1, &scan, nullptr),
            SQLITE_OK);
  int rows = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(scan)) == SQLITE_ROW) ++rows;
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_EQ(rows, 1499);
  EXPECT_NE(std::string(sqlite3_errmsg(db.Handle)).find("record 1500"), std::string::npos)
      << sqlite3_errmsg(db.Handle);
  sqlite3_finalize(scan);
}

// Texts go to SQLite nul-terminated, each followed for a moment by a NUL in
// the block's decoded text: a text holding a NUL of its own (data) stays
// whole, in its block and beside the blocks without one, and no text loses
// the first byte of the next row's, at the end of a block either.
TEST(SqliteScan, TextsStayWholeAroundTheirTerminators) {
  TempDir dir;
  std::string path = dir.File("nul.dbf");
  DbfField fields[] = {{"NAME", 'C', 8, 0, 0}, {"CODE", 'C', 6, 0, 0}};
  DbfTable table;
  DbfCreateWithCodePage(table, path, 2, fields, "CP850");
  // 15-byte records: 4,369 to a block, so that 10,000 fill three.
  const std::string names[] = {std::string("ab\0cd   ", 8), "caf\x82    ", "        ", "xyzzy123",
                               std::string("\0lead   ", 8)};
  for (int n = 1; n <= 10000; ++n) {
    table.RecordBuffer[0] = ' ';
    bool nul = n >= 5000 && n < 5010;
    const std::string& name = names[nul ? n % 5 : 1 + n % 3];
    std::string code = std::to_string(n % 1000000);
    code.resize(6, ' ');
    std::memcpy(table.RecordBuffer.data() + fields[0].Offset, name.data(), 8);
    std::memcpy(table.RecordBuffer.data() + fields[1].Offset, code.data(), 6);
    DbfAppendRecord(table);
  }
  DbfClose(table);
  ASSERT_TRUE(DbfOk);
  OpenTable(table, path);
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  Db db;
  db.Run("CREATE VIRTUAL TABLE t USING dbf('" + path + "')");
  for (const char* columns : {"NAME, CODE", "CODE, NAME"}) {
    SCOPED_TRACE(columns);
    std::string sql = std::string("SELECT rowid, ") + columns + " FROM t";
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.Handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    int rows = 0;
    int wrong = 0;
    int nuls = 0;
    while (sqlite3_step(statement) == SQLITE_ROW && wrong < 5) {
      auto n = static_cast<std::int32_t>(sqlite3_column_int64(statement, 0));
      DbfReadRecord(table, n);
      for (int c = 1; c <= 2; ++c) {
        std::string got = Shown(statement, c);
        std::string expected =
            Expected(table, page, DbfFindField(table, sqlite3_column_name(statement, c)));
        if (got != expected) {
          ADD_FAILURE() << "record " << n << " column " << c << ": " << got << " against "
                        << expected;
          ++wrong;
        }
        nuls += got.find('\0') != std::string::npos ? 1 : 0;
      }
      ++rows;
    }
    sqlite3_finalize(statement);
    EXPECT_EQ(rows, 10000);
    EXPECT_EQ(nuls, 4);  // records 5000, 5005 ("ab\0cd") and 5004, 5009 ("\0lead")
  }
  DbfClose(table);
}
