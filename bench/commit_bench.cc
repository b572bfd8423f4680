// The cost of a transaction of N record writes and of its commit, beside
// SQLite's own transaction over a native table holding the same rows
// (rollback journal, synchronous FULL: its defaults). Both commit through
// fdatasync/fsync on the same file system, so the figures compare the
// journals, not the disks. Tables live in DBF_BENCH_DIR (default: the
// current folder).
//
//   build/default/bench/commit_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dbf/dbf.h"

namespace pf = dbf::platform;

namespace {

constexpr std::int32_t kRows = 100000;

std::string Folder() {
  const char* dir = std::getenv("DBF_BENCH_DIR");
  return dir != nullptr ? dir : ".";
}

void PutText(DbfTable& table, const DbfField& field, const std::string& text) {
  std::string padded = text;
  padded.resize(field.Length, ' ');
  std::memcpy(table.RecordBuffer.data() + field.Offset, padded.data(), field.Length);
}

// kRows records of ID N(8), NAME C(30), VALUE N(10,2): 49 bytes each.
std::string MakeTable() {
  std::string path = Folder() + "/commit_bench.dbf";
  DbfField fields[3] = {{"ID", 'N', 8, 0, 0}, {"NAME", 'C', 30, 0, 0}, {"VALUE", 'N', 10, 2, 0}};
  DbfTable table;
  DbfCreate(table, path, 3, fields);
  for (std::int32_t i = 1; i <= kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "%8d", i);
    PutText(table, fields[0], id);
    PutText(table, fields[1], "name " + std::to_string(i));
    PutText(table, fields[2], "    123.45");
    DbfAppendRecord(table);
  }
  DbfClose(table);
  if (!DbfOk) std::abort();
  return path;
}

sqlite3* MakeDatabase() {
  std::string path = Folder() + "/commit_bench.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_exec(db,
               "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, value REAL);"
               "BEGIN;"
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000)"
               "INSERT INTO t SELECT i, 'name ' || i, 123.45 FROM c;"
               "COMMIT;",
               nullptr, nullptr, nullptr);
  return db;
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// N record writes spread over the table in one transaction, then the commit.
void BM_DbfTransaction(benchmark::State& state) {
  static std::string path = MakeTable();
  auto n = static_cast<std::int32_t>(state.range(0));
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  double commitMs = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    DbfTransaction tx;
    DbfBegin(table, tx, nullptr);
    for (std::int32_t k = 0; k < n; ++k) {
      std::int32_t record = 1 + static_cast<std::int32_t>((std::int64_t{k} * kRows) / n);
      DbfReadRecord(table, record);
      PutText(table, table.Fields[1], "updated " + std::to_string(round));
      DbfWriteRecord(table, record);
    }
    auto start = std::chrono::steady_clock::now();
    DbfCommit(table, tx);
    commitMs += Since(start);
    if (!DbfOk) state.SkipWithError("commit failed");
    ++round;
  }
  DbfClose(table);
  state.counters["commit_ms"] = benchmark::Counter(commitMs, benchmark::Counter::kAvgIterations);
}

// The same rows updated in SQLite: BEGIN, N prepared UPDATEs by rowid, COMMIT.
void BM_SqliteTransaction(benchmark::State& state) {
  static sqlite3* db = MakeDatabase();
  auto n = static_cast<std::int32_t>(state.range(0));
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET name = ?1 WHERE id = ?2", -1, &update, nullptr);
  double commitMs = 0;
  std::int64_t round = 0;
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string name = "updated " + std::to_string(round);
    for (std::int32_t k = 0; k < n; ++k) {
      std::int32_t row = 1 + static_cast<std::int32_t>((std::int64_t{k} * kRows) / n);
      sqlite3_bind_text(update, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(update, 2, row);
      sqlite3_step(update);
      sqlite3_reset(update);
    }
    auto start = std::chrono::steady_clock::now();
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("commit failed");
    }
    commitMs += Since(start);
    ++round;
  }
  sqlite3_finalize(update);
  state.counters["commit_ms"] = benchmark::Counter(commitMs, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_DbfTransaction)
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteTransaction)
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
