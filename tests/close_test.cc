// Closing: the 8-byte header refresh for both layouts, the end marker, the
// read-only close, and failures that keep the table open for a retry.
#include <sys/stat.h>

#include "test_support.h"

namespace pf = dbf::platform;

// Three fields give a header of 32 + 3 * 32 + 1 = 129 bytes, so the end marker sits at offset 129
// and the file has 130. The first eight bytes are version, year within the century, month, day and
// a 32-bit count.
TEST(Close, AnEmptyTableGetsDateCountAndMarker) {
  TempDir dir;
  ScopedDate date(2024, 2, 29);
  DbfTable table;
  auto fields = TestSampleFields();
  DbfCreate(table, dir.File("t.dbf"), 3, fields.data());
  // Plants a stale failure status, so the DbfOk check below shows that a successful close resets
  // it.
  SetStatus(3, false);
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(table.State, Closed);
  EXPECT_TRUE(table.RecordBuffer.empty());
  EXPECT_TRUE(table.Fields.empty());
  Bytes file = ReadBytes(dir.File("t.dbf"));
  ASSERT_EQ(file.size(), 130u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{3, 24, 2, 29, 0, 0, 0, 0}));
  EXPECT_EQ(file[129], 0x1A);
}

TEST(Close, SeventyThousandRecordsInBothLayouts) {
  TempDir dir;
  ScopedDate date(1991, 8, 1);
  DbfTable table;
  DbfField field{"X", 'C', 1, 0, 0};
  DbfCreate(table, dir.File("t.dbf"), 1, &field);
  for (int i = 0; i < 70000; ++i) DbfAppendRecord(table);
  DbfClose(table);
  Bytes file = ReadBytes(dir.File("t.dbf"));
  // 70,000 is 0x11170, stored low byte first. It needs the third byte, which a count cut to 16
  // bits would lose.
  EXPECT_EQ(Bytes(file.begin() + 4, file.begin() + 8), (Bytes{0x70, 0x11, 0x01, 0x00}));
  EXPECT_EQ(file.size(), 65u + 70000 * 2 + 1);
  EXPECT_EQ(file.back(), 0x1A);

  // A dBase II header counts in 16 bits: the 65,536th record is refused
  // rather than stored behind a count that would hide it.
  Bytes v2 = MakeV2({{"X", 'C', 1}}, 0);
  WriteBytes(dir.File("ii.dbf"), v2);
  OpenTable(table, dir.File("ii.dbf"));
  // Fills the table to 65,535, the largest count 16 bits can hold; the next append must fail.
  for (int i = 0; i < 65535; ++i) DbfAppendRecord(table);
  ASSERT_TRUE(DbfOk);
  DbfAppendRecord(table);
  EXPECT_EQ(DbfError, pf::IoInvalidPosition);
  DbfWriteRecord(table, 70000);
  EXPECT_EQ(DbfError, pf::IoInvalidPosition);
  // Neither refused call may move the count, or the close would write a wrong header.
  EXPECT_EQ(table.RecordCount, 65535);
  DbfClose(table);
  file = ReadBytes(dir.File("ii.dbf"));
  // This layout orders its bytes differently: version, 16-bit count, month, day, year, then the
  // 16-bit record length.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{2, 0xFF, 0xFF, 8, 1, 91, 2, 0}));
  EXPECT_EQ(file.size(), 521u + 65535 * 2 + 1);
  OpenTable(table, dir.File("ii.dbf"));
  EXPECT_EQ(table.RecordCount, 65535);
  DbfClose(table);
}

TEST(Close, ADbaseIITableKeepsItsRecordLengthBytes) {
  TempDir dir;
  ScopedDate date(2031, 12, 24);
  Bytes v2 = MakeV2({{"NAME", 'C', 10}, {"QTY", 'N', 4, 1}}, 1);
  v2.insert(v2.end(), 15, 'a');
  WriteBytes(dir.File("t.dbf"), v2);
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  // The write marks the table as changed; without it the close would not refresh the header.
  DbfWriteRecord(table, 1);
  DbfClose(table);
  Bytes file = ReadBytes(dir.File("t.dbf"));
  // The record length, 1 + 10 + 4 = 15, lies inside the eight refreshed bytes, so the refresh has
  // to write it back rather than zeros.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{2, 1, 0, 12, 24, 31, 15, 0}));
  EXPECT_TRUE(std::equal(file.begin() + 8, file.begin() + 521, v2.begin() + 8));
  EXPECT_EQ(file.size(), 521u + 15 + 1);
  EXPECT_EQ(file.back(), 0x1A);
}

TEST(Close, AReadOnlyUseLeavesTheFileUntouched) {
  TempDir dir;
  WriteSample(dir.File("t.dbf"));
  Bytes sample = ReadBytes(dir.File("t.dbf"));
  sample.push_back('!');  // bytes behind the marker stay too
  WriteBytes(dir.File("t.dbf"), sample);
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  // Fault number 0 injects nothing; the object just counts file steps from here on, after the
  // open. A needless refresh would raise the count even if it left the same bytes.
  ScopedFault counter(0);
  DbfReadRecord(table, 1);
  DbfReadRecord(table, 3);
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(counter.Steps, 5);  // two seeks, two reads, the close
  EXPECT_EQ(ReadBytes(dir.File("t.dbf")), sample);
}

TEST(Close, MarkerAfterInPlaceWritesDoesNotTruncate) {
  TempDir dir;
  WriteSample(dir.File("t.dbf"));
  Bytes sample = ReadBytes(dir.File("t.dbf"));
  sample.insert(sample.end(), {'x', 'y'});
  WriteBytes(dir.File("t.dbf"), sample);
  // The write causes a header refresh, so the date must match the one in the sample for the files
  // to compare equal.
  ScopedDate date(1991, 8, 1);
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  // Loads the record first, so the write puts back the very bytes it replaces.
  DbfReadRecord(table, 1);
  DbfWriteRecord(table, 1);
  DbfClose(table);
  EXPECT_EQ(ReadBytes(dir.File("t.dbf")), sample);
}

// A failed refresh or marker write keeps the table Modified and open; once
// the fault is gone, a retried close writes a complete, correct file.
TEST(Close, AFailedRefreshOrMarkerIsRetried) {
  struct Case {
    const char* What;
    long FailAt;  // file step of the close: 1 seek, 2 write, 3 seek, 4 write
    // -1 makes the step fail outright; otherwise it is the number of bytes written before it
    // stops, such as 3 of the header's 8.
    std::int64_t Transfer;
  };
  for (const Case& c :
       {Case{"refresh seek", 1, -1}, Case{"refresh write", 2, -1}, Case{"short refresh", 2, 3},
        Case{"marker seek", 3, -1}, Case{"marker write", 4, -1}, Case{"short marker", 4, 0}}) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    DbfTable table;
    auto fields = TestSampleFields();
    DbfCreate(table, dir.File("dbintst.dbf"), 3, fields.data());
    const char* rows[] = {"ALPHA               19910801-100.11         ",
                          "BETA                199108022000.22         ",
                          "GAMMA               19910803330             "};
    for (const char* row : rows) {
      // Byte 0 of the buffer is the record's flag, so the 44 field bytes go in behind it.
      std::memcpy(table.RecordBuffer.data() + 1, row, 44);
      DbfAppendRecord(table);
    }
    ScopedDate date(1991, 8, 1);
    {
      // Set up directly before the close so that step 1 is the close's own first seek. The block
      // ends the fault before the retry.
      ScopedFault fault(c.FailAt, pf::IoDiskFull, c.Transfer);
      DbfClose(table);
      // Shows that the close really reached the chosen step.
      EXPECT_TRUE(fault.Injected);
    }
    EXPECT_EQ(DbfError, pf::IoDiskFull);
    EXPECT_EQ(table.State, Modified);
    EXPECT_TRUE(pf::FileIsOpen(table.File));
    EXPECT_EQ(table.RecordBuffer.size(), 45u);
    DbfClose(table);
    EXPECT_TRUE(DbfOk);
    // Comparing the whole file also proves that a header left half written by the first attempt
    // was overwritten.
    EXPECT_EQ(ReadBytes(dir.File("dbintst.dbf")), SampleTableBytes());
  }
}

TEST(Close, AFailedCloseKeepsTheBuffers) {
  TempDir dir;
  DbfTable table;
  auto fields = TestSampleFields();
  DbfCreate(table, dir.File("t.dbf"), 3, fields.data());
  // Counted while the table is open, hence the expected before - 1 at the end.
  int before = OpenDescriptorCount();
  {
    // Picks the step by its kind, not by its number, so the refresh and marker writes before it
    // succeed.
    ScopedStepFault fault(pf::FileStep::Close, pf::IoDeviceFault);
    DbfClose(table);
  }
  EXPECT_EQ(DbfError, pf::IoDeviceFault);
  EXPECT_EQ(table.State, Modified);
  EXPECT_EQ(table.RecordBuffer.size(), 45u);
  EXPECT_EQ(table.Fields.size(), 3u);
  EXPECT_EQ(OpenDescriptorCount(), before - 1);  // the descriptor is gone all the same
}

TEST(Close, AClosedHandleFailsWithTheNotOpenCode) {
  TempDir dir;
  DbfTable table;
  DbfCreate(table, dir.File("t.dbf"), 0, nullptr);
  DbfClose(table);
  ASSERT_TRUE(DbfOk);
  Bytes file = ReadBytes(dir.File("t.dbf"));
  // The second close must fail without touching the finished file, which is compared with the copy
  // read before it.
  DbfClose(table);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
  EXPECT_FALSE(DbfOk);
  EXPECT_EQ(ReadBytes(dir.File("t.dbf")), file);
  DbfTable fresh;
  DbfClose(fresh);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

TEST(Close, NoDescriptorOutlivesASuccessfulClose) {
  TempDir dir;
  // Taken before WriteSample, so a descriptor leaked there would be noticed as well.
  int before = OpenDescriptorCount();
  WriteSample(dir.File("t.dbf"));
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  DbfClose(table);
  EXPECT_EQ(OpenDescriptorCount(), before);
}
