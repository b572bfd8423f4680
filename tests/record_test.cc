// Record access: positions, growth, short records and every refusal.
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

// A created table of one 4-byte field holding `records` records "R001"...
void MakeTable(DbfTable& table, const std::string& path, int records) {
  // A record is one mark byte, blank or '*', plus the four bytes of V, so RecordBuffer holds 5
  // bytes and the text starts at index 1.
  DbfField field{"V", 'C', 4, 0, 0};
  DbfCreate(table, path, 1, &field);
  ASSERT_TRUE(DbfOk);
  for (int i = 1; i <= records; ++i) {
    std::string text = "R00" + std::to_string(i);
    // Copies the last four characters, then puts the R back. Record 3 gives "R003" directly;
    // record 12 gives "R0012", cut to "0012" and mended to "R012".
    std::memcpy(table.RecordBuffer.data() + 1, text.data() + text.size() - 4, 4);
    table.RecordBuffer[1] = 'R';
    DbfAppendRecord(table);
    ASSERT_TRUE(DbfOk);
  }
}

std::string Record(const DbfTable& table) {
  return std::string(table.RecordBuffer.begin(), table.RecordBuffer.end());
}

// Copies exactly five bytes, mark included, so the text must have at least five characters and the
// table a record of that length.
void Fill(DbfTable& table, const char* text) { std::memcpy(table.RecordBuffer.data(), text, 5); }

}  // namespace

TEST(Records, AppendsFollowEachOtherAfterTheHeader) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 3);
  Bytes file = ReadBytes(dir.File("t.dbf"));
  // Each append leaves the end marker behind its record.
  ASSERT_EQ(file.size(), 33u + 32 + 15 + 1);
  // The header takes 65 bytes: 32 fixed, 32 for the one field and 1 terminator. An append
  // overwrites the old end marker, so a single 0x1A stands after the last record.
  EXPECT_EQ(std::string(file.begin() + 65, file.end()), " R001 R002 R003\x1A");
  EXPECT_EQ(table.RecordCount, 3);
  DbfClose(table);
}

TEST(Records, ReadAndWriteInPlaceAndBeyondTheEnd) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 3);
  // A stale failure, so that the success expected next shows the read sets the status itself.
  SetStatus(5, false);
  DbfReadRecord(table, 2);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(Record(table), " R002");
  Fill(table, "*NEW2");
  DbfWriteRecord(table, 2);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(table.RecordCount, 3);
  Fill(table, " TEN ");
  DbfWriteRecord(table, 10);  // beyond the end: stored as record 4
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(table.RecordCount, 4);
  DbfReadRecord(table, 3);
  EXPECT_EQ(Record(table), " R003");
  DbfReadRecord(table, 2);
  EXPECT_EQ(Record(table), "*NEW2");
  DbfReadRecord(table, 4);
  EXPECT_EQ(Record(table), " TEN ");
  // A pattern no record holds: if the refused read touched the buffer, the comparison below would
  // show it.
  Fill(table, "xxxxx");
  DbfReadRecord(table, 5);
  EXPECT_EQ(DbfError, ErrBeyondEof);
  EXPECT_FALSE(DbfOk);
  EXPECT_EQ(Record(table), "xxxxx");
  DbfClose(table);
  // Four records of 5 bytes and one marker: the write in place added nothing, and the write to 10
  // left no gap for records 4 to 9.
  EXPECT_EQ(ReadBytes(dir.File("t.dbf")).size(), 65u + 20 + 1);
}

TEST(Records, WritingAnOpenedTableMarksItModified) {
  TempDir dir;
  WriteSample(dir.File("t.dbf"));
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  DbfReadRecord(table, 2);
  EXPECT_EQ(table.State, Opened);
  // Record 2 lies within the count of 3, so this rewrites it: the state changes and the count does
  // not. The read before it left the state alone.
  DbfWriteRecord(table, 2);
  EXPECT_EQ(table.State, Modified);
  EXPECT_EQ(table.RecordCount, 3);
  DbfClose(table);
}

TEST(Records, RecordNumbersBelowOneTouchNoByte) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 2);
  Bytes before = ReadBytes(dir.File("t.dbf"));
  // The last value is the smallest 32-bit integer, written as a difference because 2147483648
  // doesn't fit the type. Taking 1 from it to get an offset would overflow, so the check has to
  // come first.
  for (std::int32_t n : {0, -1, -2147483647 - 1}) {
    SCOPED_TRACE(n);
    Fill(table, "ZZZZZ");
    ScopedFault counter(0);  // counts file steps, fails none
    DbfReadRecord(table, n);
    EXPECT_EQ(DbfError, pf::IoInvalidPosition);
    EXPECT_FALSE(DbfOk);
    DbfWriteRecord(table, n);
    EXPECT_EQ(DbfError, pf::IoInvalidPosition);
    // Zero steps means both calls were refused before a seek, so the position and the read-ahead
    // are untouched as well.
    EXPECT_EQ(counter.Steps, 0);
    EXPECT_EQ(Record(table), "ZZZZZ");
    EXPECT_EQ(table.RecordCount, 2);
  }
  EXPECT_EQ(ReadBytes(dir.File("t.dbf")), before);
  DbfClose(table);
}

TEST(Records, NoRecordNumberBeyondTheSignedRange) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 0);
  // Set by hand to stand at the limit without writing that many records. An append would need
  // number 2147483648, which the signed type can't hold.
  table.RecordCount = 2147483647;
  ScopedFault counter(0);
  DbfAppendRecord(table);
  EXPECT_EQ(DbfError, pf::IoInvalidPosition);
  DbfWriteRecord(table, 2147483647);  // in place is still allowed to try
  // Just the refusal is ruled out; whether the write succeeds is left open. Its offset is 65 + 5 *
  // 2147483646 = 10737418295, far beyond 32 bits.
  EXPECT_NE(DbfError, pf::IoInvalidPosition);
  // Takes the invented count back before the close has to work with it.
  table.RecordCount = 0;
  DbfClose(table);
}

TEST(Records, AFileCutInsideItsLastRecordGivesAPartialRecord) {
  TempDir dir;
  WriteSample(dir.File("t.dbf"));
  Bytes bytes = ReadBytes(dir.File("t.dbf"));
  // The sample's header is 32 + 3 * 32 + 1 = 129 bytes and a record 45, so record 3 starts at 129
  // + 2 * 45 = 219 and keeps 10 of its bytes.
  CutTo(bytes, 219 + 10);
  WriteBytes(dir.File("t.dbf"), bytes);
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  // Fills the buffer with known bytes. The short read of record 3 replaces the first 10, and the
  // rest must still be those of record 2.
  DbfReadRecord(table, 2);
  Bytes second = table.RecordBuffer;
  DbfReadRecord(table, 3);
  EXPECT_EQ(DbfError, ErrPartialRecord);
  EXPECT_EQ(std::string(table.RecordBuffer.begin(), table.RecordBuffer.begin() + 10), " GAMMA    ");
  EXPECT_TRUE(
      std::equal(table.RecordBuffer.begin() + 10, table.RecordBuffer.end(), second.begin() + 10));
  DbfClose(table);
}

TEST(Records, ACountBeyondTheFileReadsAsAPartialRecord) {
  TempDir dir;
  WriteSample(dir.File("t.dbf"));
  Bytes bytes = ReadBytes(dir.File("t.dbf"));
  // The 32-bit record count stands at byte 4 of the header; the file now claims 5 records and
  // holds 3.
  PatchLong(bytes, 4, 5);
  WriteBytes(dir.File("t.dbf"), bytes);
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  DbfReadRecord(table, 4);  // only the end marker stands there
  EXPECT_EQ(DbfError, ErrPartialRecord);
  // Record 5 would start after the end of the file, so no byte arrives. It is still a partial
  // record, because beyond-EOF is decided by the count and not by the file's size.
  DbfReadRecord(table, 5);
  EXPECT_EQ(DbfError, ErrPartialRecord);
  DbfClose(table);
}

TEST(Records, AFailedWriteDoesNotCountARecord) {
  for (pf::FileStep step : {pf::FileStep::Seek, pf::FileStep::Write}) {
    for (std::int64_t transfer : {-1, 3}) {
      // A seek transfers no bytes, so a partial transfer makes sense for the write alone. Three
      // combinations run.
      if (step == pf::FileStep::Seek && transfer >= 0) continue;
      SCOPED_TRACE(static_cast<int>(step) * 10 + static_cast<int>(transfer));
      TempDir dir;
      DbfTable table;
      MakeTable(table, dir.File("t.dbf"), 3);
      DbfClose(table);
      // DbfOpen takes its path from the table. Closing and reopening gives a table in state
      // Opened, so the check below can tell that a failed write doesn't mark it Modified.
      table.FileName = dir.File("t.dbf");
      DbfOpen(table);
      Fill(table, " FOUR");
      {
        ScopedStepFault fault(step, pf::IoDiskFull, transfer);
        DbfWriteRecord(table, 4);
      }
      EXPECT_EQ(DbfError, pf::IoDiskFull);
      EXPECT_FALSE(DbfOk);
      EXPECT_EQ(table.RecordCount, 3);
      EXPECT_EQ(table.State, Opened);
      // The buffer still holds " FOUR" after the failure, so the append needs no new Fill. As the
      // count stayed at 3, it goes to the same place as the failed write.
      DbfAppendRecord(table);  // stores record 4, over any partial bytes
      EXPECT_TRUE(DbfOk);
      EXPECT_EQ(table.RecordCount, 4);
      DbfClose(table);
      // Opening again reads the count from the header, which shows that the 4 reached the file.
      DbfOpen(table);
      EXPECT_EQ(table.RecordCount, 4);
      DbfReadRecord(table, 4);
      EXPECT_EQ(Record(table), " FOUR");
      DbfClose(table);
    }
  }
}

TEST(Records, AReadFailurePassesTheCodeThrough) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 3);
  Fill(table, "ZZZZZ");
  {
    ScopedStepFault fault(pf::FileStep::Read, pf::IoDeviceFault);
    DbfReadRecord(table, 1);
  }
  EXPECT_EQ(DbfError, pf::IoDeviceFault);
  // A read that fails outright leaves the buffer as it was, unlike a short read, which replaces
  // the bytes it got.
  EXPECT_EQ(Record(table), "ZZZZZ");
  DbfClose(table);
}

TEST(Records, AClosedHandleGivesTheNotOpenCode) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 3);
  DbfClose(table);
  DbfReadRecord(table, 1);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
  // Number 5 lies past the count of 3, so this would be an append; as it fails, the count must not
  // move.
  DbfWriteRecord(table, 5);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
  EXPECT_EQ(table.RecordCount, 3);
  DbfTable fresh;
  // The count is checked before the file. A fresh table has 0 records, so number 1 is beyond the
  // end, while the closed table above kept its count of 3 and got as far as the file step.
  DbfReadRecord(fresh, 1);
  EXPECT_EQ(DbfError, ErrBeyondEof);
  DbfAppendRecord(fresh);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

// Reads served from the read-ahead see every write made through the handle.
TEST(Records, ReadsAfterWritesSeeTheWrittenBytes) {
  TempDir dir;
  DbfTable table;
  MakeTable(table, dir.File("t.dbf"), 5);
  for (int n = 1; n <= 5; ++n) DbfReadRecord(table, n);  // sequential: fills the buffer
  Fill(table, " NEW3");
  DbfWriteRecord(table, 3);  // in place, inside the buffered bytes
  Fill(table, " NEW6");
  DbfAppendRecord(table);  // beyond what was buffered
  Fill(table, " NEW7");
  DbfWriteRecord(table, 99);  // beyond the end: record 7
  const char* expected[] = {" R001", " R002", " NEW3", " R004", " R005", " NEW6", " NEW7"};
  for (int n = 1; n <= 7; ++n) {
    DbfReadRecord(table, n);
    ASSERT_TRUE(DbfOk) << n;
    EXPECT_EQ(Record(table), expected[n - 1]) << n;
  }
  DbfClose(table);
  // A second pass through a new open starts without the old buffer, so it shows that the bytes are
  // in the file and not just in the read-ahead.
  table.FileName = dir.File("t.dbf");
  DbfOpen(table);
  for (int n = 1; n <= 7; ++n) {
    DbfReadRecord(table, n);
    EXPECT_EQ(Record(table), expected[n - 1]) << n;
  }
  DbfClose(table);
}
