// Opening: dBase III and dBase II parsing, and one table of hostile headers
// with the status each must give and the handle each must leave.
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

Bytes Sample() { return SampleTableBytes(); }

// Each call overwrites the same t.dbf in the given directory, so a test that opens several images
// in turn closes the handle before the next one if the last open succeeded. The outcome comes back
// through DbfOk, DbfError and the table itself.
void OpenBytes(DbfTable& table, const TempDir& dir, const Bytes& bytes) {
  WriteBytes(dir.File("t.dbf"), bytes);
  table.FileName = dir.File("t.dbf");
  DbfOpen(table);
}

// The second argument counts bytes, not records: 300 records of 45 bytes are passed as 300 * 45.
// The header is taken by value, so the caller's copy keeps its size.
Bytes WithRecords(Bytes header, std::size_t recordBytes) {
  header.insert(header.end(), recordBytes, ' ');
  return header;
}

// Two bytes per field keep the record small even at the limit: 128 fields give 1 + 128 * 2 = 257
// bytes, counting the deletion flag.
std::vector<DescriptorSpec> ManyFields(int count) {
  std::vector<DescriptorSpec> fields;
  for (int i = 0; i < count; ++i) {
    fields.push_back({FieldName(i), 'N', 2, 1});
  }
  return fields;
}

}  // namespace

TEST(Open, TheSampleTable) {
  TempDir dir;
  DbfTable table;
  // Starts from a failed status, so the checks below pass only if the open itself resets both
  // DbfOk and DbfError.
  SetStatus(9, false);
  OpenBytes(table, dir, Sample());
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(DbfError, 0);
  EXPECT_EQ(table.State, Opened);
  EXPECT_EQ(table.LastUpdate, "08/01/91");
  EXPECT_EQ(table.RecordCount, 3);
  // 32 bytes of fixed header, three descriptors of 32 bytes and one terminator byte: 32 + 96 + 1 =
  // 129.
  EXPECT_EQ(table.HeaderLength, 129);
  EXPECT_EQ(table.RecordLength, 45);
  EXPECT_EQ(table.FieldCount, 3);
  EXPECT_FALSE(table.HasMemo);
  ASSERT_EQ(table.Fields.size(), 3u);
  EXPECT_EQ(table.Fields[0].Name, "CUSTOMER");
  EXPECT_EQ(table.Fields[2].Type, 'N');
  EXPECT_EQ(table.Fields[2].Decimals, 2);
  // Offsets count from the start of the record, whose byte 0 is the deletion flag. The first field
  // therefore starts at 1, and its 20 bytes put the second at 21.
  EXPECT_EQ(table.Fields[1].Offset, 21);
  EXPECT_EQ(table.Fields[2].Offset, 29);
  EXPECT_EQ(table.RecordBuffer.size(), 45u);
  EXPECT_TRUE(std::equal(table.HeaderImage.begin(), table.HeaderImage.end(), Sample().begin()));
  DbfReadRecord(table, 3);
  // The + 1 steps over the deletion flag to the first byte of CUSTOMER.
  EXPECT_EQ(std::string(table.RecordBuffer.begin() + 1, table.RecordBuffer.begin() + 6), "GAMMA");
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
}

TEST(Open, HeaderFieldsAndTheYearByte) {
  TempDir dir;
  DbfTable table;
  Bytes b = Sample();
  // Offset 4 holds the 32-bit record count. 300 does not fit in one byte, so a parser that read
  // only the low byte would give 44.
  PatchLong(b, 4, 300);
  Patch(b, 1, 124);  // many writers store years since 1900
  Patch(b, 2, 12);
  Patch(b, 3, 5);
  Patch(b, 0, 0x83);
  // The file needs enough bytes behind the header to back the patched count; the three records of
  // the sample would not cover 300.
  OpenBytes(table, dir, WithRecords(b, 300 * 45));
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(table.RecordCount, 300);
  EXPECT_EQ(table.LastUpdate, "12/05/24");
  EXPECT_TRUE(table.HasMemo);
  DbfClose(table);
  // Covers the formatting extremes: year 0 must keep both digits as 00, while 123 and 200 are cut
  // to 12 and 20 instead of widening the eight-character date.
  Patch(b, 1, 0);
  Patch(b, 2, 123);  // month and day keep their first two digits
  Patch(b, 3, 200);
  OpenBytes(table, dir, b);
  EXPECT_EQ(table.LastUpdate, "12/20/00");
  DbfClose(table);
}

TEST(Open, DbaseIIDescriptors) {
  TempDir dir;
  DbfTable table;
  // Set beforehand to show that a dBase II open clears the flag rather than leaving the value from
  // earlier use.
  table.HasMemo = true;
  Bytes b = MakeV2({{"NAME", 'C', 10}, {"PRICE", 'N', 7, 2}, {"OK", 'L', 1}}, 2);
  // In dBase II the date sits at bytes 3 to 5 as month, day, year, unlike the year-first order at
  // bytes 1 to 3 of dBase III.
  Patch(b, 3, 7);
  Patch(b, 4, 4);
  Patch(b, 5, 85);
  OpenBytes(table, dir, b);  // exactly 521 bytes
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(table.LastUpdate, "07/04/85");
  EXPECT_EQ(table.RecordCount, 2);
  // The dBase II header has a fixed size however few fields are used: 8 bytes, 32 slots of 16
  // bytes and a terminator, 8 + 512 + 1 = 521.
  EXPECT_EQ(table.HeaderLength, 521);
  EXPECT_EQ(table.RecordLength, 19);
  EXPECT_FALSE(table.HasMemo);
  ASSERT_EQ(table.FieldCount, 3);
  EXPECT_EQ(table.Fields[1].Name, "PRICE");
  EXPECT_EQ(table.Fields[1].Length, 7);
  EXPECT_EQ(table.Fields[1].Decimals, 2);
  // One flag byte, 10 for NAME and 7 for PRICE come first, so OK starts at 18 and the record ends
  // at 19.
  EXPECT_EQ(table.Fields[2].Offset, 18);
  DbfClose(table);
}

TEST(Open, AMissingFileLeavesTheHandleAlone) {
  TempDir dir;
  DbfTable table;
  table.FileName = dir.File("missing.dbf");
  table.RecordCount = 42;
  DbfOpen(table);
  EXPECT_EQ(DbfError, pf::IoFileNotFound);
  EXPECT_FALSE(DbfOk);
  EXPECT_EQ(table.RecordCount, 42);
  EXPECT_EQ(table.State, Closed);
}

// Every hostile header: the exact status, and a handle that holds nothing
// (or a usable table when the file opens).
TEST(Open, HostileHeaders) {
  auto sample = [] { return Sample(); };
  // These helpers take the image by value and return the changed copy, so they can be nested and
  // no row of the table affects another.
  auto patched = [](Bytes b, std::size_t at, std::uint8_t v) {
    Patch(b, at, v);
    return b;
  };
  // The rows use it at offset 8 for the header length and at offset 10 for the record length.
  auto word = [](Bytes b, std::size_t at, std::uint16_t v) {
    PatchWord(b, at, v);
    return b;
  };
  auto count = [](Bytes b, std::uint32_t v) {
    PatchLong(b, 4, v);
    return b;
  };
  auto cut = [](Bytes b, std::size_t size) {
    CutTo(b, size);
    return b;
  };
  // The name area is the 11 bytes from 32 to 42, and the type byte follows at 43. An 11-byte name
  // leaves no NUL in the area; a longer one would overwrite the type.
  auto named = [](std::string name) {
    Bytes b = MakeV3({{"X", 'C', 3}});
    std::fill(b.begin() + 32, b.begin() + 43, 0);
    std::copy(name.begin(), name.end(), b.begin() + 32);
    return b;
  };
  Bytes noTerminator = patched(MakeV3({{"A", 'C', 3}}), 64, ' ');
  // Descriptors start at 32, 64, 96 and 128, so a 0x0D at 130 lies two bytes into a fourth slot
  // and cannot end the list.
  Bytes offBoundary = patched(patched(sample(), 128, ' '), 130, 0x0D);
  Bytes tooMany = WithRecords(MakeV3(ManyFields(129)), 0);
  // 4129 is the length for 128 descriptors, 32 + 128 * 32 + 1. Declaring it for 129 of them keeps
  // the length acceptable, so the refusal has to come from the descriptors.
  PatchWord(tooMany, 8, 4129);
  Bytes many = MakeV3(ManyFields(128));
  // One field needs only 65 header bytes; the 4100 added ones carry the file past the declared
  // 4129.
  Bytes wideHeader = word(WithRecords(MakeV3({{"A", 'C', 3}}), 4100), 8, 4129);

  // The state a refusal leaves: Closed (untouched) when it comes before the
  // descriptors, Opened (as after an invalid field) when it comes from them.
  struct Case {
    const char* What;
    Bytes File;
    std::int16_t Code;
    std::uint8_t State;
    // Compared only when Code is 0, so refused rows leave it at its default.
    std::int16_t Fields = 0;
  };
  // Many rows sit on either side of a limit. The sample's header ends at 129, so a cut at 128 is
  // refused. Its fields need 45 bytes, so a record length of 44 fails while 65535 passes. Records
  // start at 129, 174 and 219, so a cut at 250 falls inside the third, and the file still opens.
  // Rows with a header length of 4130 or more get 5000 extra bytes.
  const Case cases[] = {
      {"version 0x00", patched(sample(), 0, 0x00), ErrNotDbf, Closed},
      {"version 0x30", patched(sample(), 0, 0x30), ErrNotDbf, Closed},
      {"version 0x04", patched(sample(), 0, 0x04), ErrNotDbf, Closed},
      {"version 0xF5", patched(sample(), 0, 0xF5), ErrNotDbf, Closed},
      {"version 0xFF", patched(sample(), 0, 0xFF), ErrNotDbf, Closed},
      {"empty file", {}, ErrNotDbf, Closed},
      {"one byte, version 3", {0x03}, ErrNotDbf, Closed},
      {"one byte, version 2", {0x02}, ErrNotDbf, Closed},
      {"31 bytes of dBase III", cut(sample(), 31), ErrNotDbf, Closed},
      {"header shorter than its length", cut(sample(), 100), ErrNotDbf, Closed},
      {"cut right inside the header", cut(sample(), 128), ErrNotDbf, Closed},
      {"header length 32: records over the terminator", word(MakeV3({}), 8, 32), ErrNotDbf, Opened},
      {"header length 33", MakeV3({}), 0, Opened, 0},
      {"header length 4129, file shorter", word(sample(), 8, 4129), ErrNotDbf, Closed},
      {"header length 4129, file long enough", wideHeader, 0, Opened, 1},
      {"header length 4130", word(WithRecords(sample(), 5000), 8, 4130), ErrNotDbf, Closed},
      {"header length 32768", word(WithRecords(sample(), 5000), 8, 32768), ErrNotDbf, Closed},
      {"header length 65535", word(WithRecords(sample(), 5000), 8, 65535), ErrNotDbf, Closed},
      {"header length below the descriptors", word(sample(), 8, 100), ErrNotDbf, Opened},
      // Three complete records before the final end marker: their count is
      // taken, and the close stamps it.
      {"record count 0", count(sample(), 0), 0, Modified, 3},
      {"record count 2^31 - 1", count(sample(), 0x7FFFFFFF), 0, Opened, 3},
      {"record count 2^31", count(sample(), 0x80000000u), ErrNotDbf, Closed},
      {"record count 0xFFFFFFFF", count(sample(), 0xFFFFFFFFu), ErrNotDbf, Closed},
      {"no terminator", noTerminator, ErrNotDbf, Opened},
      {"terminator off a descriptor boundary", offBoundary, ErrBadField, Opened},
      {"128 descriptors", many, 0, Opened, 128},
      {"129 descriptors", tooMany, ErrNotDbf, Opened},
      {"descriptor of type F", patched(sample(), 64 + 11, 'F'), ErrBadField, Opened},
      {"descriptor of type c", patched(sample(), 32 + 11, 'c'), ErrBadField, Opened},
      {"dBase II of 520 bytes", cut(MakeV2({{"A", 'C', 1}}), 520), ErrNotDbf, Closed},
      {"dBase II of 7 bytes", cut(MakeV2({{"A", 'C', 1}}), 7), ErrNotDbf, Closed},
      {"dBase II of 521 bytes", MakeV2({{"A", 'C', 1}}), 0, Opened, 1},
      {"dBase II with 32 fields", MakeV2(ManyFields(32)), 0, Opened, 32},
      {"dBase II without terminator", patched(MakeV2(ManyFields(32)), 520, 0), ErrNotDbf, Opened},
      {"name of 0 bytes", named(""), 0, Opened, 1},
      {"name of 10 bytes", named("ABCDEFGHIJ"), 0, Opened, 1},
      {"name of 11 bytes", named("ABCDEFGHIJK"), 0, Opened, 1},
      {"fields longer than the record", word(sample(), 10, 44), ErrBadField, Opened},
      {"record length 0", word(MakeV3({}), 10, 0), ErrBadField, Opened},
      {"record length 65535", word(sample(), 10, 65535), 0, Opened, 3},
      {"cut inside the last record", cut(sample(), 250), 0, Opened, 3},
      {"count beyond the file", count(cut(sample(), 129), 1000), 0, Opened, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    // Counted before the open and compared after the close, so a descriptor leaked on either path
    // fails the row that caused it.
    int before = OpenDescriptorCount();
    DbfTable table;
    OpenBytes(table, dir, c.File);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_EQ(DbfOk, c.Code == 0);
    EXPECT_EQ(table.State, c.State);
    if (c.Code == 0) {
      EXPECT_EQ(table.FieldCount, c.Fields);
      EXPECT_EQ(table.Fields.size(), static_cast<std::size_t>(c.Fields));
      EXPECT_EQ(table.RecordBuffer.size(), table.RecordLength);
      DbfReadRecord(table, 1);  // whatever it gives, it stays within the buffer
      DbfClose(table);
      EXPECT_TRUE(DbfOk);
    } else {
      EXPECT_FALSE(pf::FileIsOpen(table.File));
      EXPECT_TRUE(table.RecordBuffer.empty());
      EXPECT_TRUE(table.Fields.empty());
      DbfClose(table);
      // A refusal has already closed the file, so a further close must report that nothing is
      // open.
      EXPECT_EQ(DbfError, pf::IoFileNotOpen);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
  }
}

TEST(Open, NamesAreCutAtTheirFirstNulOrAtTen) {
  TempDir dir;
  DbfTable table;
  struct Case {
    std::string Area;
    std::string Name;
  };
  // The explicit length 5 keeps the bytes after the embedded NUL; without it the string would end
  // at AB and the case would test nothing.
  for (const Case& c : {Case{"", ""}, Case{"ABCDEFGHIJ", "ABCDEFGHIJ"},
                        Case{"ABCDEFGHIJK", "ABCDEFGHIJ"}, Case{std::string("AB\0CD", 5), "AB"}}) {
    Bytes b = MakeV3({{"X", 'C', 3}});
    std::fill(b.begin() + 32, b.begin() + 43, 0);
    std::copy(c.Area.begin(), c.Area.end(), b.begin() + 32);
    OpenBytes(table, dir, b);
    ASSERT_TRUE(DbfOk);
    EXPECT_EQ(table.Fields[0].Name, c.Name);
    DbfClose(table);
  }
}

TEST(Open, RefusalsLeaveWhatTheyHadAlreadyParsed) {
  TempDir dir;
  DbfTable table;
  // Recognisable values are planted so that each refusal shows how far parsing got before it
  // stopped.
  table.LastUpdate = "xx/xx/xx";
  table.RecordCount = 77;
  table.HeaderLength = 7;
  table.RecordLength = 8;
  table.HasMemo = true;

  OpenBytes(table, dir, [] {
    Bytes b = Sample();
    b[0] = 0x30;
    return b;
  }());
  EXPECT_EQ(DbfError, ErrNotDbf);
  EXPECT_EQ(table.LastUpdate, "xx/xx/xx");
  EXPECT_EQ(table.RecordCount, 77);
  EXPECT_EQ(table.HeaderLength, 7);
  EXPECT_TRUE(table.HasMemo);

  Bytes shortHeader = Sample();
  CutTo(shortHeader, 100);
  OpenBytes(table, dir, shortHeader);
  EXPECT_EQ(DbfError, ErrNotDbf);
  EXPECT_EQ(table.LastUpdate, "08/01/91");
  EXPECT_EQ(table.RecordCount, 3);
  EXPECT_EQ(table.HeaderLength, 129);
  // The date, count, header length and memo flag are stored before the file proves too short, but
  // the record length is not: it still holds the planted 8.
  EXPECT_EQ(table.RecordLength, 8);
  EXPECT_FALSE(table.HasMemo);
  EXPECT_EQ(table.State, Closed);

  Bytes badField = Sample();
  badField[64 + 11] = 'F';
  badField[2] = 9;
  OpenBytes(table, dir, badField);
  EXPECT_EQ(DbfError, ErrBadField);
  EXPECT_EQ(table.LastUpdate, "09/01/91");
  EXPECT_EQ(table.RecordLength, 45);
  // The bad type is in the second descriptor, at 64 + 11, and the count includes the descriptor
  // that failed.
  EXPECT_EQ(table.FieldCount, 2);
  // State and the file disagree here on purpose: State says Opened although the file is closed and
  // the buffers are empty.
  EXPECT_EQ(table.State, Opened);
  EXPECT_FALSE(pf::FileIsOpen(table.File));
  EXPECT_EQ(table.HeaderImage[2], 9);
  EXPECT_TRUE(table.Fields.empty());
  EXPECT_TRUE(table.RecordBuffer.empty());
  DbfClose(table);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

TEST(Open, AFailedHeaderReadLeavesTheFileOpenForClose) {
  TempDir dir;
  int before = OpenDescriptorCount();
  DbfTable table;
  {
    // The inner block ends the fault before the later read, so that read is refused for want of a
    // buffer and not by the injected error.
    ScopedStepFault fault(pf::FileStep::Read, pf::IoDeviceFault);
    OpenBytes(table, dir, Sample());
  }
  EXPECT_EQ(DbfError, pf::IoDeviceFault);
  EXPECT_TRUE(pf::FileIsOpen(table.File));
  EXPECT_TRUE(table.RecordBuffer.empty());
  DbfReadRecord(table, 1);  // no buffer to read into: refused
  EXPECT_NE(DbfError, 0);
  // Unlike a refusal, a device error leaves the file open, so the caller must close it or the
  // descriptor leaks.
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(Open, AShortHeaderReadIsJudgedByTheBytesRead) {
  TempDir dir;
  DbfTable table;
  // The read reports success but delivers 128 bytes, one short of the 129-byte header, although
  // the file on disk is complete.
  ScopedStepFault fault(pf::FileStep::Read, pf::IoOk, 128);
  OpenBytes(table, dir, Sample());
  EXPECT_EQ(DbfError, ErrNotDbf);
}

TEST(OpenDeathTest, AFailedCloseInARefusalStopsTheProgram) {
  TempDir dir;
  Bytes b = Sample();
  b[0] = 0x30;
  WriteBytes(dir.File("t.dbf"), b);
  std::string path = dir.File("t.dbf");
  auto openWithFailingClose = [&path] {
    ScopedStepFault fault(pf::FileStep::Close, pf::IoDeviceFault);
    DbfTable table;
    table.FileName = path;
    DbfOpen(table);
    // Reached only if DbfOpen returns; exit code 0 then fails the expectation. The lambda runs in
    // the death test's child process, and _exit ends it without the usual exit handlers.
    _exit(0);
  };
  EXPECT_EXIT(openWithFailingClose(), testing::ExitedWithCode(pf::IoDeviceFault),
              "Run-time error 9");
}
