// The SQLite module's scans, which go through the library's scan (blocks
// read ahead and the columns a statement uses decoded on threads once a
// table is large enough, on the caller's thread below that): every column of
// every row as the one-value read gives it, writes made between a scan's
// steps seen by the rest of the scan, another cursor on the table while a
// scan reads on threads, and a record cut short reported when the scan
// reaches it. Each runs on a table small enough for the caller's thread and
// on one large enough for the scan's threads.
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

// Records of a table the scan reads on the caller's thread, and of one it
// reads and decodes on threads of its own (65,536 records and more).
constexpr int SmallTable = 3000;
constexpr int LargeTable = 100000;

// Fails the test, up to a few times, where the statement's column c does
// not show field `field` of record n as the one-value read gives it.
void ExpectField(DbfTable& table, const DbfCodePage& page, sqlite3_stmt* statement, int c,
                 int field, std::int32_t n, int& wrong) {
  DbfReadRecord(table, n);
  std::string got = Shown(statement, c);
  std::string expected = Expected(table, page, field);
  if (got != expected && wrong++ < 5) {
    ADD_FAILURE() << "record " << n << " column " << c << ": " << got << " against " << expected;
  }
}

}  // namespace

// Every column of every row, whichever columns a statement asks for, as the
// one-value read of the same record gives it.
TEST(SqliteScan, EveryColumnAsTheOneValueReadGivesIt) {
  for (int records : {SmallTable, LargeTable}) {
    SCOPED_TRACE(records);
    TempDir dir;
    std::string path = dir.File("every.dbf");
    WriteTable(path, records);
    DbfTable table;
    OpenTable(table, path);
    DbfCodePage page;
    DbfCodePageOpen(page, table);
    Db db;
    db.Run("CREATE VIRTUAL TABLE t USING dbf('" + path + "', 'deleted=keep')");
    for (const char* columns :
         {"NAME, QTY, PRICE, BORN, OK", "OK, PRICE", "BORN", "QTY, _invalid, NAME, _deleted"}) {
      SCOPED_TRACE(columns);
      std::string sql = std::string("SELECT rowid, ") + columns + " FROM t";
      sqlite3_stmt* statement = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.Handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
      std::vector<int> fields;
      for (int c = 1; c < sqlite3_column_count(statement); ++c) {
        // The hidden columns, from their one-record reads.
        std::string name = sqlite3_column_name(statement, c);
        fields.push_back(name == "_invalid"   ? -1
                         : name == "_deleted" ? -2
                                              : DbfFindField(table, name.c_str()));
      }
      int rows = 0;
      int wrong = 0;
      while (sqlite3_step(statement) == SQLITE_ROW && wrong < 5) {
        auto n = static_cast<std::int32_t>(sqlite3_column_int64(statement, 0));
        DbfReadRecord(table, n);
        for (std::size_t c = 0; c < fields.size(); ++c) {
          std::string got = Shown(statement, static_cast<int>(c + 1));
          std::string expected;
          if (fields[c] == -2) {
            expected = DbfIsDeleted(table) ? "int 1" : "int 0";
          } else if (fields[c] == -1) {
            std::string names;
            for (int f = 0; f < static_cast<int>(table.Fields.size()); ++f) {
              DbfValue value;
              DbfReadValue(table, page, f, value);
              if (value.Kind != DbfValueKind::Invalid) continue;
              names += (names.empty() ? "" : ",") + std::string(table.Fields[f].Name.View());
            }
            expected = names.empty() ? "null" : "text " + names;
          } else {
            expected = Expected(table, page, fields[c]);
          }
          if (got != expected) {
            ADD_FAILURE() << "record " << n << " column " << c << ": " << got << " against "
                          << expected;
            ++wrong;
          }
        }
        ++rows;
      }
      sqlite3_finalize(statement);
      EXPECT_EQ(rows, records);
    }
    DbfClose(table);
  }
}

// Writes between the steps of a scan, on the same connection: records ahead
// of the scan that change, are deleted or are appended are seen as the
// per-record reads saw them, though the scan had read them in its block.
TEST(SqliteScan, WritesBetweenStepsReachTheRestOfTheScan) {
  for (int records : {SmallTable, LargeTable}) {
    SCOPED_TRACE(records);
    TempDir dir;
    std::string path = dir.File("live.dbf");
    WriteTable(path, records);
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
    EXPECT_LE(last, records);
  }
}

// Another cursor on the table while a scan reads and decodes on threads of
// its own, through the same handle: rowid lookups of another statement
// between its steps, then a whole second scan stepped beside it. Every
// value of both, the current row of the first after each lookup included,
// as the one-value read gives it.
TEST(SqliteScan, AScanOnThreadsGivesWayToAnotherCursor) {
  TempDir dir;
  std::string path = dir.File("two.dbf");
  WriteTable(path, LargeTable);
  DbfTable table;
  OpenTable(table, path);
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  const int name = DbfFindField(table, "NAME");
  const int qty = DbfFindField(table, "QTY");
  const int born = DbfFindField(table, "BORN");
  Db db;
  db.Run("CREATE VIRTUAL TABLE t USING dbf('" + path + "', 'deleted=keep')");
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* second = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle, "SELECT rowid, NAME, QTY FROM t", -1, &first, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle, "SELECT QTY, NAME FROM t WHERE rowid = ?", -1, &lookup,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db.Handle, "SELECT rowid, BORN FROM t", -1, &second, nullptr),
            SQLITE_OK);
  int wrong = 0;
  int rows = 0;
  int seconds = 0;
  bool beside = false;
  while (sqlite3_step(first) == SQLITE_ROW && wrong < 5) {
    auto n = static_cast<std::int32_t>(sqlite3_column_int64(first, 0));
    ++rows;
    if (n % 7 == 3) {
      std::int32_t other = (n * 7919) % LargeTable + 1;
      sqlite3_bind_int(lookup, 1, other);
      ASSERT_EQ(sqlite3_step(lookup), SQLITE_ROW);
      ExpectField(table, page, lookup, 0, qty, other, wrong);
      ExpectField(table, page, lookup, 1, name, other, wrong);
      sqlite3_reset(lookup);
    }
    if (n == LargeTable / 2) beside = true;
    if (beside) {
      int rc = sqlite3_step(second);
      if (rc == SQLITE_ROW) {
        ++seconds;
        ExpectField(table, page, second, 1, born,
                    static_cast<std::int32_t>(sqlite3_column_int64(second, 0)), wrong);
      }
    }
    ExpectField(table, page, first, 1, name, n, wrong);
    ExpectField(table, page, first, 2, qty, n, wrong);
  }
  EXPECT_EQ(rows, LargeTable);
  EXPECT_EQ(seconds, LargeTable / 2 + 1);
  sqlite3_finalize(first);
  sqlite3_finalize(lookup);
  sqlite3_finalize(second);
  DbfClose(table);
}

// A record cut short by the file's end: the rows before it, then the error.
TEST(SqliteScan, ACutRecordFailsWhenTheScanReachesIt) {
  for (int records : {1500, LargeTable}) {
    SCOPED_TRACE(records);
    TempDir dir;
    std::string path = dir.File("cut.dbf");
    WriteTable(path, records);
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
    EXPECT_EQ(rows, records - 1);
    EXPECT_NE(std::string(sqlite3_errmsg(db.Handle)).find("record " + std::to_string(records)),
              std::string::npos)
        << sqlite3_errmsg(db.Handle);
    sqlite3_finalize(scan);
  }
}

// Texts go to SQLite nul-terminated, each followed for a moment by a NUL in
// the block's decoded text: a text holding a NUL of its own (data) stays
// whole, in its block and beside the blocks without one, and no text loses
// the first byte of the next row's, at the end of a block either.
TEST(SqliteScan, TextsStayWholeAroundTheirTerminators) {
  for (int records : {10000, LargeTable}) {
    SCOPED_TRACE(records);
    TempDir dir;
    std::string path = dir.File("nul.dbf");
    DbfField fields[] = {{"NAME", 'C', 8, 0, 0}, {"CODE", 'C', 6, 0, 0}};
    DbfTable table;
    DbfCreateWithCodePage(table, path, 2, fields, "CP850");
    // 15-byte records: 4,369 to a block on the caller's thread, so that
    // 10,000 fill three; 100,000 go through the scan's threads.
    const std::string names[] = {std::string("ab\0cd   ", 8), "caf\x82    ", "        ", "xyzzy123",
                                 std::string("\0lead   ", 8)};
    for (int n = 1; n <= records; ++n) {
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
      EXPECT_EQ(rows, records);
      EXPECT_EQ(nuls, 4);  // records 5000, 5005 ("ab\0cd") and 5004, 5009 ("\0lead")
    }
    DbfClose(table);
  }
}
