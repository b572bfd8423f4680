// Sweeps the faults: for N = 1, 2, ... the Nth file step of a whole table
// life fails, until a run injects none. Every failure must leave what its
// operation promises, a retry once the fault is gone must succeed, and the
// file left at the end must hold exactly the records written.
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

const char* const kRows[3] = {
    "ALPHA               19910801-100.11         ",
    "BETA                199108022000.22         ",
    "GAMMA               19910803330             ",
};
const char kNewSecond[] = "DELTA               19920229-0.5            ";

struct Sweep {
  ScopedFault* Fault;
  std::string Path;
  DbfTable Table;
  std::array<DbfField, 3> Fields = TestSampleFields();

  // Whether the last operation hit the injected fault; asserts the status.
  bool Hit(long stepsBefore) {
    bool hit = Fault->Injected && Fault->Steps >= Fault->FailAt && stepsBefore < Fault->FailAt;
    if (!hit) {
      EXPECT_TRUE(DbfOk) << "unexpected failure " << DbfError;
      return false;
    }
    // A cut transfer with no code is a short read or a short write.
    if (DbfOk) return false;
    EXPECT_NE(DbfError, 0);
    return true;
  }

  void Create() {
    long before = Fault->Steps;
    DbfCreate(Table, Path, 3, Fields.data());
    if (Hit(before)) {
      EXPECT_EQ(Table.State, Closed);
      EXPECT_TRUE(Table.RecordBuffer.empty());
      EXPECT_FALSE(pf::FileIsOpen(Table.File));
      Create();
    }
  }

  void Append(int row) {
    std::memcpy(Table.RecordBuffer.data() + 1, kRows[row], 44);
    long before = Fault->Steps;
    DbfAppendRecord(Table);
    if (Hit(before)) {
      EXPECT_EQ(Table.RecordCount, row);
      EXPECT_EQ(Table.State, Modified);
      Append(row);
    }
  }

  // Closes, retrying a failed refresh or marker. A failed close of the
  // descriptor itself leaves a complete file and a handle that cannot close.
  void Close() {
    long before = Fault->Steps;
    std::uint8_t state = Table.State;
    DbfClose(Table);
    if (!Hit(before)) return;
    EXPECT_EQ(Table.State, state);
    EXPECT_FALSE(Table.RecordBuffer.empty());
    if (Fault->InjectedStep == pf::FileStep::Close) {
      EXPECT_FALSE(pf::FileIsOpen(Table.File));
      Table = DbfTable{};
      return;
    }
    EXPECT_EQ(Table.State, Modified);
    EXPECT_TRUE(pf::FileIsOpen(Table.File));
    Close();
  }

  void Open() {
    Table = DbfTable{};
    Table.FileName = Path;
    long before = Fault->Steps;
    DbfOpen(Table);
    if (Hit(before)) {
      EXPECT_TRUE(Table.RecordBuffer.empty());
      if (pf::FileIsOpen(Table.File)) {
        // The header could not be read, nor the file's size learnt.
        EXPECT_TRUE(Fault->InjectedStep == pf::FileStep::Read ||
                    Fault->InjectedStep == pf::FileStep::Size);
        DbfClose(Table);
        EXPECT_TRUE(DbfOk);
      }
      Open();
      return;
    }
    // A cut header read still opens when the cut falls behind the header.
    EXPECT_EQ(Table.RecordCount, 3);
  }

  void Read(int n) {
    Bytes before = Table.RecordBuffer;
    long steps = Fault->Steps;
    DbfReadRecord(Table, n);
    if (!Fault->Injected || Fault->Steps < Fault->FailAt || steps >= Fault->FailAt) {
      EXPECT_TRUE(DbfOk) << DbfError;
    } else if (!DbfOk) {
      if (DbfError != ErrPartialRecord) {
        EXPECT_EQ(Table.RecordBuffer, before);
      }
      Read(n);
      return;
    }
    EXPECT_EQ(std::memcmp(Table.RecordBuffer.data() + 1, kRows[n - 1], 44), 0) << n;
  }

  void Write() {
    std::memcpy(Table.RecordBuffer.data() + 1, kNewSecond, 44);
    long before = Fault->Steps;
    DbfWriteRecord(Table, 2);
    if (Hit(before)) {
      EXPECT_EQ(Table.RecordCount, 3);
      EXPECT_EQ(Table.State, Opened);
      Write();
    }
  }
};

Bytes ExpectedFile() {
  Bytes b = SampleTableBytes();
  std::memcpy(b.data() + 129 + 45 + 1, kNewSecond, 44);
  return b;
}

void RunSweep(std::int16_t code, std::int64_t transfer) {
  ScopedDate date(1991, 8, 1);
  for (long n = 1;; ++n) {
    SCOPED_TRACE("fault at step " + std::to_string(n));
    TempDir dir;
    int descriptors = OpenDescriptorCount();
    bool injected;
    {
      ScopedFault fault(n, code, transfer);
      Sweep sweep;
      sweep.Fault = &fault;
      sweep.Path = dir.File("t.dbf");
      sweep.Create();
      for (int row = 0; row < 3; ++row) sweep.Append(row);
      sweep.Close();
      sweep.Open();
      for (int record = 1; record <= 3; ++record) sweep.Read(record);
      sweep.Write();
      sweep.Close();
      injected = fault.Injected;
    }
    EXPECT_EQ(ReadBytes(dir.File("t.dbf")), ExpectedFile());
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
    if (!injected) break;
    ASSERT_LT(n, 200) << "the sweep does not end";
  }
}

}  // namespace

TEST(FaultSweep, FailingSteps) { RunSweep(pf::IoDiskFull, -1); }
TEST(FaultSweep, ShortTransfers) { RunSweep(pf::IoOk, 1); }
TEST(FaultSweep, FailuresAfterPartialTransfers) { RunSweep(pf::IoDeviceFault, 7); }
