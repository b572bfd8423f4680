// The SQL tests' helper, linked with the module and the table library:
//   sqlite_tool dump FILE          the table as the library reads it (JSON)
//   sqlite_tool hostile [--pairs] FOLDER...
//       every file as a virtual table: rows or an error, never a crash, and
//       a rolled-back write leaves both files byte-identical. A plain file is
//       a table, given the next file as its memo file; after --pairs each
//       file is a (table, memo file) pair as the memo fuzz target takes it:
//       byte 0 flags (bit 0: no memo file), bytes 1-2 the table's length.
//   sqlite_tool commit-faults
//       fails each file step of a COMMIT in turn (an error, a torn write,
//       a run of errors into the rollback) through the file layer's fault
//       seam: the COMMIT either succeeds with both files as after it, or
//       fails, SQLite rolls back, and once the connection is closed both
//       files are as before, with no journal left after the next opener.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "platform/platform.h"
#include "sqlite/dbfsqlite.h"

namespace {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Spill(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int Dump(const char* path) {
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  if (DbfError != 0) {
    std::printf("{\"error\": %d}\n", DbfError);
    return 1;
  }
  std::printf("{\"count\": %d, \"records\": [", table.RecordCount);
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    std::printf("%s\"", n > 1 ? ", " : "");
    for (std::uint8_t b : table.RecordBuffer) std::printf("%02x", b);
    std::printf("\"");
  }
  std::printf("]}\n");
  DbfClose(table);
  return 0;
}

struct Outcome {
  int Tables = 0;
  int Opened = 0;
  long Rows = 0;
  int Failed = 0;
  int Changed = 0;
};

// Runs every statement of sql, reading every column of every row; counts
// rows and failures. Returns whether all succeeded.
bool Run(sqlite3* db, const char* sql, Outcome& outcome) {
  const char* rest = sql;
  bool ok = true;
  while (rest != nullptr && *rest != '\0') {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &statement, &rest) != SQLITE_OK) return false;
    if (statement == nullptr) break;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      ++outcome.Rows;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        (void)sqlite3_column_text(statement, i);
      }
    }
    if (rc != SQLITE_DONE) ok = false;
    sqlite3_finalize(statement);
  }
  return ok;
}

struct Input {
  std::filesystem::path Path;
  bool Pair = false;
};

int Hostile(int count, char** arguments) {
  std::vector<Input> inputs;
  bool pairs = false;
  for (int i = 0; i < count; ++i) {
    if (std::string(arguments[i]) == "--pairs") {
      pairs = true;
      continue;
    }
    std::vector<Input> found;
    for (const auto& entry : std::filesystem::directory_iterator(arguments[i])) {
      if (entry.is_regular_file()) found.push_back({entry.path(), pairs});
    }
    std::sort(found.begin(), found.end(),
              [](const Input& a, const Input& b) { return a.Path < b.Path; });
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  Outcome outcome;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string bytes = Slurp(inputs[i].Path);
    std::filesystem::remove("h.dbt");
    if (inputs[i].Pair) {
      if (bytes.size() < 3) continue;
      std::size_t length = static_cast<unsigned char>(bytes[1]) |
                           static_cast<std::size_t>(static_cast<unsigned char>(bytes[2])) << 8;
      length = std::min(length, bytes.size() - 3);
      Spill("h.dbf", bytes.substr(3, length));
      if ((bytes[0] & 1) == 0) Spill("h.dbt", bytes.substr(3 + length));
    } else {
      // Each table goes with the next file as its memo file.
      Spill("h.dbf", bytes);
      Spill("h.dbt", Slurp(inputs[(i + 1) % inputs.size()].Path));
    }
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    DbfSqliteRegister(db);
    ++outcome.Tables;
    if (sqlite3_exec(db, "CREATE VIRTUAL TABLE h USING dbf('h.dbf')", nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      ++outcome.Opened;
      if (!Run(db,
               "SELECT *, _deleted, _invalid FROM h;"
               "SELECT rowid, * FROM h WHERE rowid IN (1, 2, 70000) OR rowid BETWEEN 3 AND 5;"
               "SELECT count(*) FROM h LIMIT 1 OFFSET 0;",
               outcome)) {
        ++outcome.Failed;
      }
      std::string table = Slurp("h.dbf");
      bool hadMemo = std::filesystem::exists("h.dbt");
      std::string memo = hadMemo ? Slurp("h.dbt") : "";
      if (!Run(db,
               "BEGIN; UPDATE h SET _deleted = 1 - _deleted WHERE rowid <= 3;"
               "INSERT INTO h DEFAULT VALUES; ROLLBACK;",
               outcome)) {
        ++outcome.Failed;
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      if (Slurp("h.dbf") != table || std::filesystem::exists("h.dbt") != hadMemo ||
          (hadMemo && Slurp("h.dbt") != memo)) {
        std::printf("rollback changed the files of %s\n", inputs[i].Path.c_str());
        ++outcome.Changed;
      }
    }
    sqlite3_close(db);
  }
  std::printf("%d tables, %d opened, %ld rows, %d with a failed statement, %d changed\n",
              outcome.Tables, outcome.Opened, outcome.Rows, outcome.Failed, outcome.Changed);
  return outcome.Changed == 0 && outcome.Opened > 0 ? 0 : 1;
}

namespace pf = dbf::platform;

// Fails Burst file steps from the one numbered FailAt (counted from
// arming): a burst also fails the first steps of the rollback that follows.
struct Seam {
  bool Armed = false;
  int Step = 0;
  int FailAt = 0;
  int Burst = 1;
  std::int64_t Transfer = -1;
  bool Hit = false;
};

pf::FileFault SeamHook(pf::FileStep step, void* context) {
  auto& seam = *static_cast<Seam*>(context);
  pf::FileFault fault;
  int n = seam.Step++;
  if (!seam.Armed || n < seam.FailAt || n >= seam.FailAt + seam.Burst) return fault;
  seam.Hit = true;
  fault.Code = pf::IoDeviceFault;
  if (step == pf::FileStep::Write) fault.Transfer = seam.Transfer;
  return fault;
}

bool Exec(sqlite3* db, const char* sql, std::string* message = nullptr) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (message != nullptr) *message = error != nullptr ? error : "";
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

struct Files {
  std::string Table;
  std::string Memo;
  bool operator==(const Files& other) const { return Table == other.Table && Memo == other.Memo; }
};

Files Read() { return {Slurp("c.dbf"), Slurp("c.dbt")}; }

// Runs the transaction on fresh copies of the table; when seam is given,
// arms it for the COMMIT. Returns whether the COMMIT succeeded.
bool Transaction(const Files& start, Seam* seam, std::string& message) {
  Spill("c.dbf", start.Table);
  Spill("c.dbt", start.Memo);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  DbfSqliteRegister(db);
  Exec(db, "CREATE VIRTUAL TABLE t USING dbf('c.dbf');");
  Exec(db,
       "BEGIN; UPDATE t SET QTY = QTY + 1, NOTE = 'changed ' || rowid WHERE rowid % 3 = 0;"
       "INSERT INTO t(NAME, QTY, NOTE) VALUES ('new', 1, 'a new memo');");
  if (seam != nullptr) {
    pf::SetFileFaultHook(SeamHook, seam);
    seam->Armed = true;
  }
  bool committed = Exec(db, "COMMIT", &message);
  if (seam != nullptr) {
    seam->Armed = false;
    pf::SetFileFaultHook(nullptr, nullptr);
  }
  sqlite3_close(db);
  return committed;
}

int CommitFaults() {
  // The starting table: 40 records, some memos, made through the module.
  std::filesystem::remove("c.dbf");
  std::filesystem::remove("c.dbt");
  DbfTable table;
  DbfField fields[] = {{"NAME", 'C', 12, 0, 0}, {"QTY", 'N', 6, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  DbfCreate(table, "c.dbf", 3, fields);
  DbfClose(table);
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  DbfSqliteRegister(db);
  Exec(db,
       "CREATE VIRTUAL TABLE t USING dbf('c.dbf');"
       "INSERT INTO t(NAME, QTY, NOTE) SELECT 'row ' || value, value, "
       "CASE WHEN value % 4 = 0 THEN 'memo ' || value END FROM generate_series(1, 40);");
  sqlite3_close(db);
  Files before = Read();
  std::string message;
  if (!Transaction(before, nullptr, message)) {
    std::printf("the transaction fails without faults: %s\n", message.c_str());
    return 1;
  }
  Files after = Read();
  int failures = 0;
  int steps = 0;
  struct Mode {
    std::int64_t Transfer;
    int Burst;
  };
  for (Mode mode : {Mode{-1, 1}, Mode{3, 1}, Mode{-1, 4}}) {
    std::int64_t transfer = mode.Transfer;
    for (int k = 0;; ++k) {
      Seam seam;
      seam.FailAt = k;
      seam.Burst = mode.Burst;
      seam.Transfer = transfer;
      bool committed = Transaction(before, &seam, message);
      if (!seam.Hit) {
        steps = k;
        break;
      }
      Files now = Read();
      // A failed rollback leaves a hot journal for the next opener, which
      // must find both files as before (a commit that succeeded: as after,
      // at once) and leave no journal.
      sqlite3_open(":memory:", &db);
      DbfSqliteRegister(db);
      Exec(db, "CREATE VIRTUAL TABLE t USING dbf('c.dbf'); SELECT count(*) FROM t;");
      sqlite3_close(db);
      Files next = Read();
      bool journal = std::filesystem::exists("c.dbf-journal");
      if (!(committed ? now == after && next == after : next == before) || journal) {
        auto name = [&](const Files& files) {
          return files == before ? "as before" : files == after ? "as after" : "mixed";
        };
        std::printf(
            "fault at COMMIT step %d (transfer %lld, %d steps): %s; files %s, %s after "
            "the next opener; journal %s\n",
            k, static_cast<long long>(transfer), mode.Burst,
            committed ? "committed" : message.c_str(), name(now), name(next),
            journal ? "left" : "gone");
        ++failures;
      }
    }
  }
  std::printf("%d steps of a COMMIT failed in turn, %d wrong outcomes\n", steps, failures);
  return failures == 0 && steps > 5 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "dump" && argc == 3) return Dump(argv[2]);
  if (verb == "hostile" && argc > 2) return Hostile(argc - 2, argv + 2);
  if (verb == "commit-faults" && argc == 2) return CommitFaults();
  std::fprintf(stderr, "usage: sqlite_tool dump FILE | hostile FOLDER... | commit-faults\n");
  return 2;
}
