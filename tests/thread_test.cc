// Threads that each work on their own tables see only their own status codes
// and their own injected faults. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbf/dbf.h"
#include "test_support.h"
#include "value/value.h"

namespace pf = dbf::platform;

namespace {

constexpr int kThreads = 12;
constexpr int kRecords = 300;

// What one thread does, and what it saw that it should not have.
struct Worker {
  int Index = 0;
  std::string Path;
  // Odd threads fail one append's write with their own code, and one read.
  bool Faulty() const { return Index % 2 == 1; }
  int FailedAppend() const { return 17 + Index * 7; }
  std::int16_t FaultCode() const {
    static constexpr std::int16_t kCodes[] = {pf::IoDiskFull, pf::IoDeviceFault, pf::IoNoMemory,
                                              pf::IoFileTooLarge};
    return kCodes[Index % 4];
  }
  std::vector<std::string> Problems;

  void Expect(bool condition, const std::string& what) {
    if (!condition) Problems.push_back(what);
  }

  void Run(std::latch& start) {
    start.arrive_and_wait();
    DbfField fields[] = {{"NAME", 'C', 12, 0, 0}, {"N", 'N', 9, 0, 0}};
    DbfTable table;
    DbfCreate(table, Path, 2, fields);
    Expect(DbfOk && DbfError == 0, "create");
    DbfCodePage none;
    int stored = 0;
    for (int k = 0; k < kRecords; ++k) {
      DbfWriteText(table, none, 0, "t" + std::to_string(Index));
      DbfWriteInteger(table, 1, stored + 1);
      Expect(DbfOk, "value write " + std::to_string(k));
      if (Faulty() && k == FailedAppend()) {
        ScopedStepFault fault(pf::FileStep::Write, FaultCode());
        DbfAppendRecord(table);
        Expect(!DbfOk && DbfError == FaultCode(),
               "injected append fault gave " + std::to_string(DbfError));
        Expect(DbfLastMessage() == pf::IoCodeText(FaultCode()),
               std::string("append fault's message: ") + DbfLastMessage());
        Expect(table.RecordCount == stored, "a failed append was counted");
        continue;
      }
      DbfAppendRecord(table);
      Expect(DbfOk && DbfError == 0,
             "append " + std::to_string(k) + " gave " + std::to_string(DbfError));
      if (DbfOk) ++stored;
    }
    DbfClose(table);
    Expect(DbfOk, "close");

    table.FileName = Path;
    DbfOpen(table);
    Expect(DbfOk && table.RecordCount == stored, "reopen");
    DbfValue value;
    for (int n = 1; n <= table.RecordCount; ++n) {
      DbfReadRecord(table, n);
      Expect(DbfOk, "read " + std::to_string(n));
      DbfReadValue(table, none, 1, value);
      Expect(DbfOk && DbfDecimalText(value.Number) == std::to_string(n),
             "value of " + std::to_string(n));
      DbfReadValue(table, none, 0, value);
      Expect(value.Text == "t" + std::to_string(Index), "text of " + std::to_string(n));
    }
    DbfReadRecord(table, table.RecordCount + 1);
    Expect(DbfError == ErrBeyondEof && !DbfOk, "read beyond the end");
    Expect(DbfLastMessage() == std::string_view("Tried to read beyond EOF"),
           std::string("read beyond the end's message: ") + DbfLastMessage());
    if (Faulty()) {
      ScopedStepFault fault(pf::FileStep::Read, FaultCode());
      DbfReadRecord(table, 1);  // a read that leaves the read-ahead
      DbfReadRecord(table, table.RecordCount);
      Expect(DbfError == FaultCode(), "injected read fault gave " + std::to_string(DbfError));
    }
    // A value step leaves its own code behind on this thread alone.
    DbfReadValue(table, none, 7, value);
    Expect(DbfError == ErrNoSuchField, "no such field");
    Expect(DbfLastMessage() == std::string_view("No such field"),
           std::string("no such field's message: ") + DbfLastMessage());
    DbfClose(table);
    Expect(DbfOk && DbfError == 0, "last close");
    Expect(*DbfLastMessage() == '\0', std::string("message after success: ") + DbfLastMessage());
  }
};

}  // namespace

TEST(Threads, EachThreadSeesItsOwnCodesAndFaults) {
  TempDir dir;
  std::vector<Worker> workers(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    workers[static_cast<std::size_t>(i)].Index = i;
    workers[static_cast<std::size_t>(i)].Path = dir.File("t" + std::to_string(i) + ".dbf");
  }
  for (Worker& worker : workers) threads.emplace_back([&] { worker.Run(start); });
  for (std::thread& thread : threads) thread.join();
  for (const Worker& worker : workers) {
    EXPECT_TRUE(worker.Problems.empty())
        << "thread " << worker.Index << ": " << ::testing::PrintToString(worker.Problems);
  }
  // The main thread's pair was never touched by the workers.
  EXPECT_EQ(DbfError, 0);
}

// The pair starts cleared on a new thread, whatever another thread left.
TEST(Threads, ANewThreadStartsWithAClearPair) {
  SetStatus(ErrBeyondEof, false);
  std::int16_t seen = -1;
  bool ok = true;
  std::string message = "unset";
  std::thread([&] {
    seen = DbfError;
    ok = DbfOk;
    message = DbfLastMessage();
  }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "");
  EXPECT_EQ(DbfError, ErrBeyondEof);
  EXPECT_STREQ(DbfLastMessage(), "Tried to read beyond EOF");
}
