// The scan: blocks decoded on several threads come back in record order,
// Work's per-slot output goes with its own block, a stopping value is
// reported from the block that holds it while later blocks are in flight,
// memos are read on every thread through copies, and a failed read ends the
// scan after every record before it.
#include "scan/scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "batch_agreement.h"
#include "family/family.h"
#include "memo/memo.h"
#include "test_support.h"
#include "value/value.h"

namespace pf = dbf::platform;

namespace {

constexpr int kRecords = 3000;

// ID N(6) = the record number, NAME C(12) "row N"; every seventh record
// deleted; bad[n] replaces record n's ID with its bytes.
void WriteNumbered(const std::string& path, int records,
                   const std::vector<std::pair<int, std::string>>& bad = {}) {
  DbfField fields[] = {{"ID", 'N', 6, 0, 0}, {"NAME", 'C', 12, 0, 0}};
  DbfTable table;
  DbfCreate(table, path, 2, fields);
  DbfCodePage none;
  for (int n = 1; n <= records; ++n) {
    DbfWriteInteger(table, 0, n);
    DbfWriteText(table, none, 1, "row " + std::to_string(n));
    for (const auto& [record, bytes] : bad) {
      if (record == n) std::memcpy(table.RecordBuffer.data() + fields[0].Offset, bytes.data(), 6);
    }
    table.RecordBuffer[0] = n % 7 == 0 ? '*' : ' ';
    DbfAppendRecord(table);
  }
  DbfClose(table);
  ASSERT_TRUE(DbfOk) << DbfError;
}

DbfBatch NumberedBatch(const DbfTable& table, const DbfCodePage& page) {
  DbfBatch batch;
  DbfBatchAddColumn(batch, 0, DbfOutText | DbfOutInt64);
  DbfBatchAddColumn(batch, 1);
  DbfBatchPrepare(batch, table, page);
  return batch;
}

// Spins for a while that depends on the block, so that workers finish out of
// order.
void Stagger(std::int32_t first) {
  volatile std::uint64_t sink = 0;
  for (std::int32_t i = 0; i < (first * 7919) % 20000; ++i)
    sink = sink + static_cast<std::uint64_t>(i);
}

}  // namespace

// Blocks come back contiguous and in order for every thread count and block
// size, each with what Work made of it in its slot.
TEST(BatchScan, DeliversBlocksInRecordOrder) {
  TempDir dir;
  std::string path = dir.File("n.dbf");
  WriteNumbered(path, kRecords);
  DbfTable table;
  OpenTable(table, path);
  DbfCodePage none;
  DbfBatch model = NumberedBatch(table, none);
  struct Case {
    int Threads;
    std::size_t BlockRecords;
    std::int32_t First, Count;
  };
  for (Case c : {Case{0, 0, 1, kRecords}, Case{0, 7, 1, kRecords}, Case{1, 100, 1, kRecords},
                 Case{3, 1, 2990, 50}, Case{3, 64, 1, kRecords}, Case{8, 7, 5, 2000},
                 Case{8, 333, 1, kRecords}, Case{8, 5000, 1, kRecords}, Case{4, 10, 3001, 5},
                 Case{4, 10, 1, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << c.Threads << " threads, blocks of " << c.BlockRecords << ", from " << c.First);
    std::vector<std::int64_t> sums;  // sized once the scan says how many slots it has
    DbfScanOptions options;
    options.Threads = c.Threads;
    options.BlockRecords = c.BlockRecords;
    options.First = c.First;
    options.Count = c.Count;
    options.Work = [&sums](const DbfBatch& batch, std::size_t slot) {
      Stagger(batch.Rows > 0 ? static_cast<std::int32_t>(batch.Columns[0].Int64[0]) : 0);
      std::int64_t sum = 0;
      for (std::int32_t i = 0; i < batch.Rows; ++i)
        sum += batch.Columns[0].Int64[static_cast<std::size_t>(i)];
      sums[slot] = sum;
      return DbfScanStop{};
    };
    DbfScan scan;
    DbfScanOpen(scan, table, model, options);
    ASSERT_TRUE(DbfOk);
    sums.assign(DbfScanSlots(scan), -1);
    std::int32_t next = c.First;
    while (DbfScanNext(scan)) {
      const DbfBatch& batch = *scan.Block.Batch;
      ASSERT_EQ(scan.Block.First, next);
      ASSERT_GT(batch.Rows, 0);
      std::int64_t sum = 0;
      for (std::int32_t i = 0; i < batch.Rows; ++i, ++next) {
        ASSERT_EQ(batch.Columns[0].Int64[static_cast<std::size_t>(i)], next);
        ASSERT_EQ(batch_agreement::Text(batch.Columns[1], i), "row " + std::to_string(next));
        ASSERT_EQ(batch.Deleted[static_cast<std::size_t>(i)], next % 7 == 0 ? 1 : 0);
        sum += next;
      }
      EXPECT_EQ(sums[scan.Block.Slot], sum);
      EXPECT_LT(scan.Block.Stop.Row, 0);
    }
    EXPECT_EQ(DbfError, 0);
    EXPECT_EQ(next, std::min(c.First + c.Count, kRecords + 1));
    EXPECT_FALSE(DbfScanNext(scan));  // the end stays the end
    EXPECT_EQ(DbfError, 0);
  }
  DbfClose(table);
}

// The first invalid value among the rows asked for, or Work's stop when it
// comes first, is reported from its own block with its own bytes (each
// invalid value names its record), and nothing after that block comes.
TEST(BatchScan, StopsAtTheValueFromItsOwnBlock) {
  TempDir dir;
  std::string path = dir.File("bad.dbf");
  // 1400 and 1414 are deleted; 2100 is deleted too, 2101 is not.
  std::vector<std::pair<int, std::string>> bad;
  for (int n : {1400, 1414, 1901, 2100, 2101, 2800}) {
    std::string bytes = "x" + std::to_string(n);
    bytes.resize(6, ' ');
    bad.emplace_back(n, bytes);
  }
  WriteNumbered(path, kRecords, bad);
  DbfTable table;
  OpenTable(table, path);
  DbfCodePage none;
  DbfBatch model = NumberedBatch(table, none);
  struct Case {
    DbfScanRows Rows;
    bool Invalid;
    std::int32_t WorkStopAt;  // Work stops at this record's NAME, 0 for never
    std::int32_t Record;      // where the scan stops, 0 for nowhere
    int Column;
  };
  for (int threads : {0, 2, 8}) {
    for (Case c :
         {Case{DbfScanRows::All, true, 0, 1400, 0}, Case{DbfScanRows::Live, true, 0, 1901, 0},
          Case{DbfScanRows::Deleted, true, 0, 1400, 0},
          Case{DbfScanRows::Live, true, 1500, 1500, 1}, Case{DbfScanRows::All, true, 1400, 1400, 0},
          Case{DbfScanRows::All, false, 2999, 2999, 1}, Case{DbfScanRows::All, false, 0, 0, 0}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, rows " << static_cast<int>(c.Rows)
                                      << ", work at " << c.WorkStopAt);
      DbfScanOptions options;
      options.Threads = threads;
      options.BlockRecords = 50;
      options.StopAtInvalid = c.Invalid;
      options.StopRows = c.Rows;
      options.Work = [&c](const DbfBatch& batch, std::size_t) {
        Stagger(batch.Columns[0].Invalid[0] != 0
                    ? 1
                    : static_cast<std::int32_t>(batch.Columns[0].Int64[0]));
        for (std::int32_t i = 0; i < batch.Rows; ++i) {
          if (batch_agreement::Text(batch.Columns[1], i) == "row " + std::to_string(c.WorkStopAt)) {
            return DbfScanStop{i, 1};
          }
        }
        return DbfScanStop{};
      };
      DbfScan scan;
      DbfScanOpen(scan, table, model, options);
      std::int32_t next = 1;
      std::int32_t stopped = 0;
      while (DbfScanNext(scan)) {
        ASSERT_EQ(stopped, 0) << "a block after the stop";
        ASSERT_EQ(scan.Block.First, next);
        next += scan.Block.Batch->Rows;
        if (scan.Block.Stop.Row < 0) continue;
        stopped = scan.Block.First + scan.Block.Stop.Row;
        EXPECT_EQ(scan.Block.Stop.Column, c.Column);
        const DbfValue& value = scan.Block.StopValue;
        if (c.Column == 0) {
          EXPECT_EQ(value.Kind, DbfValueKind::Invalid);
          EXPECT_EQ(std::string(value.Raw.begin(), value.Raw.end()).substr(0, 5),
                    "x" + std::to_string(stopped));
        } else {
          EXPECT_EQ(value.Text, "row " + std::to_string(stopped));
        }
      }
      EXPECT_EQ(DbfError, 0);
      EXPECT_EQ(stopped, c.Record);
      if (c.Record == 0) {
        EXPECT_EQ(next, kRecords + 1);
      }
    }
  }
  DbfClose(table);
}

// Memo text on every thread, each slot through its own copy of the memo
// file: a dBase III .dbt and a family table's .fpt, row by row as the
// one-value readers read them.
TEST(BatchScan, ReadsMemosOnEveryThread) {
  TempDir dir;
  std::string path = dir.File("memo.dbf");
  DbfField fields[] = {{"ID", 'N', 6, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  DbfCodePage page;
  DbfTable unnamed;
  unnamed.FileName = "/nonexistent/memo.dbf";
  DbfCodePageOpen(page, unnamed, "CP850");
  {
    DbfTable table;
    DbfCreateWithCodePage(table, path, 2, fields, "CP850");
    DbfMemoFile memo;
    DbfMemoOpen(memo, table);
    for (int n = 1; n <= 600; ++n) {
      DbfWriteInteger(table, 0, n);
      DbfWriteMemo(table, memo, page, 1,
                   "memo \xc3\xa9 " + std::string(static_cast<std::size_t>(n % 9) * 70, 'x') +
                       std::to_string(n));
      DbfAppendRecord(table);
    }
    DbfClose(table);
    DbfMemoClose(memo);
    ASSERT_TRUE(DbfOk);
  }
  DbfTable table;
  OpenTable(table, path);
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  DbfBatch model;
  DbfBatchAddColumn(model, 1);
  DbfMemoUseInBatch(model, memo);
  DbfBatchPrepare(model, table, page);

  // The family fixture's records many times over, its memo pointers with them.
  std::string family = dir.File("family.dbf");
  Bytes bytes = ReadBytes(std::string(DBF_TEST_FIXTURES) + "/family.dbf");
  WriteBytes(dir.File("family.fpt"), ReadBytes(std::string(DBF_TEST_FIXTURES) + "/family.fpt"));
  std::size_t header = bytes[8] | (bytes[9] << 8);
  std::size_t length = bytes[10] | (bytes[11] << 8);
  std::uint32_t count = bytes[4] | (bytes[5] << 8);
  Bytes records(bytes.begin() + static_cast<std::ptrdiff_t>(header),
                bytes.begin() + static_cast<std::ptrdiff_t>(header + count * length));
  bytes.resize(header);
  for (int copy = 0; copy < 100; ++copy) bytes.insert(bytes.end(), records.begin(), records.end());
  PatchLong(bytes, 4, count * 100);
  WriteBytes(family, bytes);
  DbfFamilyTable ftable;
  DbfFamilyOpen(ftable, family);
  ASSERT_TRUE(DbfOk) << ftable.Message;
  DbfCodePage fpage;
  DbfFamilyCodePageOpen(fpage, ftable);
  DbfBatch fmodel;
  int memoFields = 0;
  std::vector<int> columns;
  for (std::size_t f = 0; f < ftable.Fields.size(); ++f) {
    if (ftable.Fields[f].Hidden) continue;
    columns.push_back(static_cast<int>(f));
    DbfBatchAddColumn(fmodel, static_cast<int>(f));
    memoFields += DbfFamilyIsMemoType(ftable.Version, ftable.Fields[f].Type) ? 1 : 0;
  }
  ASSERT_GT(memoFields, 0);
  DbfFamilyUseInBatch(fmodel, ftable);
  DbfFamilyBatchPrepare(fmodel, ftable, fpage);

  // The one-value reads go through handles of their own: nothing but the
  // scan reads through the scanned ones meanwhile.
  DbfTable check;
  OpenTable(check, path);
  DbfMemoFile checkMemo;
  DbfMemoOpen(checkMemo, check);
  DbfFamilyTable fcheck;
  DbfFamilyOpen(fcheck, family);
  for (int threads : {0, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    DbfScanOptions options;
    options.Threads = threads;
    options.BlockRecords = 7;
    DbfScan scan;
    DbfScanOpen(scan, table, model, options, &memo);
    std::int32_t next = 1;
    DbfValue one;
    while (DbfScanNext(scan)) {
      const DbfBatch& batch = *scan.Block.Batch;
      for (std::int32_t i = 0; i < batch.Rows; ++i, ++next) {
        DbfReadRecord(check, next);
        DbfReadMemo(check, checkMemo, page, 1, one);
        ASSERT_EQ(batch_agreement::Text(batch.Columns[0], i), one.Text) << next;
      }
    }
    EXPECT_EQ(DbfError, 0);
    EXPECT_EQ(next, 601);

    DbfScan fscan;
    DbfScanOpenFamily(fscan, ftable, fmodel, options);
    next = 1;
    while (DbfScanNext(fscan)) {
      const DbfBatch& batch = *fscan.Block.Batch;
      for (std::int32_t i = 0; i < batch.Rows; ++i, ++next) {
        DbfReadRecord(fcheck.Table, next);
        for (std::size_t c = 0; c < columns.size(); ++c) {
          DbfReadFamilyValue(fcheck, fpage, columns[c], one);
          DbfValue batched;
          DbfBatchReason(batch, c, i, batched);
          ASSERT_EQ(batched.Kind, one.Kind) << next << " " << c;
          ASSERT_EQ(batched.Text, one.Text) << next << " " << c;
          ASSERT_EQ(batched.Code, one.Code) << next << " " << c;
        }
      }
    }
    EXPECT_EQ(DbfError, 0);
    EXPECT_EQ(next, static_cast<std::int32_t>(count * 100 + 1));
  }
  DbfFamilyClose(fcheck);
  DbfMemoClose(checkMemo);
  DbfClose(check);
  DbfFamilyClose(ftable);
  DbfMemoClose(memo);
  DbfClose(table);
}

// A read that fails (the Nth file step, for every N until none is failed)
// or a file that ends early: every record before it comes, in order and
// whole, and then the failure with the record it failed at.
TEST(BatchScan, AReadFailureComesAfterTheRecordsBeforeIt) {
  TempDir dir;
  std::string path = dir.File("n.dbf");
  WriteNumbered(path, 1000);
  DbfCodePage none;
  auto run = [&](DbfTable& table, int threads, std::int32_t& next) {
    DbfBatch model = NumberedBatch(table, none);
    DbfScanOptions options;
    options.Threads = threads;
    options.BlockRecords = 64;
    DbfScan scan;
    DbfScanOpen(scan, table, model, options);
    next = 1;
    while (DbfScanNext(scan)) {
      const DbfBatch& batch = *scan.Block.Batch;
      EXPECT_EQ(scan.Block.First, next);
      for (std::int32_t i = 0; i < batch.Rows; ++i, ++next) {
        EXPECT_EQ(batch.Columns[0].Int64[static_cast<std::size_t>(i)], next);
      }
    }
    std::int16_t code = DbfError;
    if (code != 0) {
      EXPECT_EQ(scan.FailedRecord, next);
    }
    return code;
  };
  for (int threads : {0, 4}) {
    bool injected = true;
    for (long n = 1; injected; ++n) {
      DbfTable table;
      OpenTable(table, path);
      std::int32_t next = 0;
      std::int16_t code = 0;
      {
        ScopedFault fault(n, pf::IoDeviceFault);
        code = run(table, threads, next);
        injected = fault.Injected;
      }
      if (injected) {
        EXPECT_EQ(code, pf::IoDeviceFault) << n;
      } else {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(next, 1001);
      }
      DbfClose(table);
    }
  }
  // Cut inside record 900, and after record 950 of 1000 counted.
  Bytes whole = ReadBytes(path);
  std::size_t header = whole[8] | (whole[9] << 8);
  std::size_t length = whole[10] | (whole[11] << 8);
  for (std::size_t keep : {std::size_t{899} * length + 5, std::size_t{950} * length}) {
    Bytes cut = whole;
    cut.resize(header + keep);
    WriteBytes(path, cut);
    for (int threads : {0, 4}) {
      DbfTable table;
      OpenTable(table, path);
      std::int32_t next = 0;
      EXPECT_EQ(run(table, threads, next), ErrPartialRecord);
      EXPECT_EQ(next, static_cast<std::int32_t>(keep / length) + 1);
      DbfClose(table);
    }
  }
}
