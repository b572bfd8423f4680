// Sweeps the faults over a table with a memo field: for N = 1, 2, ... the
// Nth file step of a create, a memo open, memo writes, appends, a rewrite and
// the closes fails, until a run injects none. After every step, failed or
// not, the pair on disk must be consistent: every record's memo pointer names
// a memo that stands whole in the memo file, below its next-free number. A
// retry once the fault is gone must succeed, and the table read back at the
// end holds exactly what was written.
#include "memo/memo.h"
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

constexpr int kNotes = 1;
constexpr std::size_t kHeaderLength = 97;  // 32 + 2 descriptors + terminator
constexpr std::size_t kRecordLength = 21;  // flag, C(10), M(10)

const std::string kTexts[] = {
    "the first memo",
    std::string(700, 'b'),  // over two blocks
    "the rewritten first memo",
};

// Reads both files as bytes, without the library, and checks every complete
// record's pointer against the memo file.
void ExpectConsistentPair(const std::string& tablePath, const std::string& memoPath) {
  Bytes table = ReadBytes(tablePath);
  Bytes memo = ReadBytes(memoPath);
  if (table.size() < kHeaderLength) return;  // no record can point anywhere yet
  std::uint32_t nextFree = 0;
  if (memo.size() >= 4) {
    nextFree = static_cast<std::uint32_t>(memo[0]) | (static_cast<std::uint32_t>(memo[1]) << 8) |
               (static_cast<std::uint32_t>(memo[2]) << 16) |
               (static_cast<std::uint32_t>(memo[3]) << 24);
  }
  for (std::size_t at = kHeaderLength; at + kRecordLength <= table.size(); at += kRecordLength) {
    if (table[at] != ' ') break;  // the end marker
    std::string pointer(table.begin() + static_cast<std::ptrdiff_t>(at + 11),
                        table.begin() + static_cast<std::ptrdiff_t>(at + 21));
    std::size_t first = pointer.find_first_not_of(' ');
    if (first == std::string::npos) continue;  // no memo yet
    std::uint32_t block = static_cast<std::uint32_t>(std::stoul(pointer.substr(first)));
    SCOPED_TRACE("record at " + std::to_string(at) + " points to block " + std::to_string(block));
    std::size_t start = std::size_t{block} * DbfMemoBlockSize;
    ASSERT_LT(start, memo.size());
    auto end = std::find(memo.begin() + static_cast<std::ptrdiff_t>(start), memo.end(), 0x1A);
    ASSERT_NE(end, memo.end());
    std::string text(memo.begin() + static_cast<std::ptrdiff_t>(start), end);
    EXPECT_NE(std::find(std::begin(kTexts), std::end(kTexts), text), std::end(kTexts)) << text;
    std::size_t lastBlock = (start + text.size() + 1) / DbfMemoBlockSize;
    EXPECT_GT(nextFree, lastBlock);
  }
}

struct Sweep {
  ScopedFault* Fault;
  std::string Path;
  std::string MemoPath;
  DbfTable Table;
  DbfMemoFile Memo;
  DbfCodePage CodePage;

  bool Hit(long stepsBefore) {
    ExpectConsistentPair(Path, MemoPath);
    bool hit = Fault->Injected && Fault->Steps >= Fault->FailAt && stepsBefore < Fault->FailAt;
    if (!hit) {
      EXPECT_TRUE(DbfOk) << "unexpected failure " << DbfError;
      return false;
    }
    return !DbfOk;
  }

  void Create() {
    DbfField fields[] = {{"NAME", 'C', 10, 0, 0}, {"NOTES", 'M', 10, 0, 0}};
    long before = Fault->Steps;
    DbfCreate(Table, Path, 2, fields);
    if (Hit(before)) {
      EXPECT_EQ(Table.State, Closed);
      EXPECT_FALSE(pf::FileIsOpen(Table.File));
      Create();
    }
  }

  void OpenMemo() {
    long before = Fault->Steps;
    DbfMemoOpen(Memo, Table);
    if (Hit(before)) {
      EXPECT_FALSE(Memo.Available);
      EXPECT_EQ(Memo.OpenError, DbfError);
      EXPECT_FALSE(pf::FileIsOpen(Memo.File));
      OpenMemo();
    }
  }

  void WriteMemo(const std::string& text) {
    std::vector<std::uint8_t> buffer = Table.RecordBuffer;
    long before = Fault->Steps;
    DbfWriteMemo(Table, Memo, CodePage, kNotes, text);
    if (Hit(before)) {
      EXPECT_EQ(Table.RecordBuffer, buffer);
      WriteMemo(text);
    }
  }

  void Append() {
    std::int32_t count = Table.RecordCount;
    long before = Fault->Steps;
    DbfAppendRecord(Table);
    if (Hit(before)) {
      EXPECT_EQ(Table.RecordCount, count);
      Append();
    }
  }

  void Rewrite(std::int32_t n) {
    long before = Fault->Steps;
    DbfWriteRecord(Table, n);
    if (Hit(before)) Rewrite(n);
  }

  // The descriptor is released even when its close fails: nothing to retry.
  void CloseMemo() {
    long before = Fault->Steps;
    DbfMemoClose(Memo);
    Hit(before);
    EXPECT_FALSE(Memo.Available);
    EXPECT_FALSE(pf::FileIsOpen(Memo.File));
  }

  void CloseTable() {
    long before = Fault->Steps;
    DbfClose(Table);
    if (!Hit(before)) return;
    if (!pf::FileIsOpen(Table.File)) {
      Table = DbfTable{};
      return;
    }
    EXPECT_EQ(Table.State, Modified);
    CloseTable();
  }

  void Reopen() {
    Table = DbfTable{};
    Table.FileName = Path;
    long before = Fault->Steps;
    DbfOpen(Table);
    if (Hit(before)) {
      if (pf::FileIsOpen(Table.File)) DbfClose(Table);
      Reopen();
    }
  }

  void ReadBack(std::int32_t n, const std::string& text) {
    long before = Fault->Steps;
    DbfReadRecord(Table, n);
    if (Hit(before)) {
      ReadBack(n, text);
      return;
    }
    DbfValue value;
    before = Fault->Steps;
    DbfReadMemo(Table, Memo, CodePage, kNotes, value);
    if (Hit(before)) {
      ReadBack(n, text);
      return;
    }
    EXPECT_EQ(value.Kind, DbfValueKind::Text);
    EXPECT_EQ(value.Text, text);
  }
};

void RunSweep(std::int16_t code, std::int64_t transfer) {
  ScopedDate date(2026, 12, 22);
  for (long n = 1;; ++n) {
    SCOPED_TRACE("fault at step " + std::to_string(n));
    TempDir dir;
    int descriptors = OpenDescriptorCount();
    bool injected;
    {
      ScopedFault fault(n, code, transfer);
      Sweep sweep;
      sweep.Fault = &fault;
      sweep.Path = dir.File("m.dbf");
      sweep.MemoPath = dir.File("m.dbt");
      sweep.Create();
      sweep.OpenMemo();
      sweep.WriteMemo(kTexts[0]);
      sweep.Append();
      sweep.WriteMemo(kTexts[1]);
      sweep.Append();
      sweep.Rewrite(2);  // an in-place write of a record holding a memo pointer
      DbfReadRecord(sweep.Table, 1);
      if (!DbfOk) DbfReadRecord(sweep.Table, 1);
      sweep.WriteMemo(kTexts[2]);
      sweep.Rewrite(1);
      sweep.CloseMemo();
      sweep.CloseTable();
      sweep.Reopen();
      sweep.OpenMemo();
      sweep.ReadBack(1, kTexts[2]);
      sweep.ReadBack(2, kTexts[1]);
      sweep.CloseMemo();
      sweep.CloseTable();
      injected = fault.Injected;
    }
    ExpectConsistentPair(dir.File("m.dbf"), dir.File("m.dbt"));
    EXPECT_EQ(ReadBytes(dir.File("m.dbf")).size(), kHeaderLength + 2 * kRecordLength + 1);
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    if (!injected) break;
    ASSERT_LT(n, 300) << "the sweep does not end";
  }
}

}  // namespace

TEST(MemoFaultSweep, FailingSteps) { RunSweep(pf::IoDiskFull, -1); }
TEST(MemoFaultSweep, ShortTransfers) { RunSweep(pf::IoOk, 1); }
TEST(MemoFaultSweep, FailuresAfterPartialTransfers) { RunSweep(pf::IoDeviceFault, 7); }
