// Creating tables: the header bytes, the handle, the caller's array, and
// every refusal with what it leaves behind.
#include <signal.h>
#include <sys/resource.h>

#include "test_support.h"

namespace pf = dbf::platform;

TEST(Create, WritesTheSampleTableByteForByte) {
  TempDir dir;
  WriteSample(dir.File("dbintst.dbf"));
  EXPECT_EQ(ReadBytes(dir.File("dbintst.dbf")), SampleTableBytes());
}

TEST(Create, FillsTheHandleAndRewritesTheCallersArray) {
  TempDir dir;
  DbfTable table;
  auto fields = TestSampleFields();
  fields[0].Decimals = 2;  // a C field's decimals are forced to 0
  // A leftover failure is planted, so the success checked below has to come from DbfCreate itself.
  SetStatus(77, false);
  DbfCreate(table, dir.File("t.dbf"), 3, fields.data());
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(DbfError, 0);
  EXPECT_EQ(table.State, Modified);
  // 32 bytes of header, three descriptors of 32 and the terminator make 129. The record is the
  // deletion flag and 20 + 8 + 16 bytes, 45 in all.
  EXPECT_EQ(table.HeaderLength, 129);
  EXPECT_EQ(table.RecordLength, 45);
  EXPECT_EQ(table.RecordCount, 0);
  EXPECT_EQ(table.LastUpdate, "  /  /  ");
  EXPECT_EQ(table.FieldCount, 3);
  EXPECT_EQ(table.FileName, dir.File("t.dbf").substr(0, 64));
  EXPECT_EQ(table.RecordBuffer, Bytes(45, ' '));
  EXPECT_EQ(table.HeaderImage[0], 0x03);
  EXPECT_FALSE(table.HasMemo);
  // Offsets count from the deletion flag at 0, so the first field is at 1, the next at 1 + 20 = 21
  // and the last at 21 + 8 = 29. The caller's array receives them as well as the handle.
  std::int16_t offsets[3] = {1, 21, 29};
  std::uint8_t decimals[3] = {0, 0, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fields[i].Offset, offsets[i]);
    EXPECT_EQ(fields[i].Decimals, decimals[i]);
    EXPECT_EQ(table.Fields[i].Offset, offsets[i]);
    EXPECT_EQ(table.Fields[i].Name, fields[i].Name);
  }
  // Header and one spare zero byte, nothing else yet.
  Bytes file = ReadBytes(dir.File("t.dbf"));
  ASSERT_EQ(file.size(), 130u);
  EXPECT_EQ(file[128], 0x0D);
  EXPECT_EQ(file[129], 0x00);
  // Descriptors start at byte 32 and take 32 bytes each, with the decimals at byte 17 of each. The
  // third one therefore starts at 96.
  EXPECT_EQ(file[32 + 17], 0);  // CUSTOMER's decimals on disk
  EXPECT_EQ(file[96 + 17], 2);  // AMOUNT's
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
}

struct LayoutCase {
  const char* What;
  std::vector<DescriptorSpec> Fields;
  std::uint8_t Version;
  std::uint16_t HeaderLength;
  std::uint16_t RecordLength;
};

TEST(Create, HeaderLayouts) {
  std::vector<DescriptorSpec> many;
  for (int i = 0; i < 128; ++i) many.push_back({FieldName(i), 'C', 255});
  // The header is 32 bytes, 32 for each field and 1 for the terminator: 33 without fields and 32 +
  // 4096 + 1 = 4129 with 128. An M field turns the version byte into 0x83, and its 10 bytes count
  // in the record: 1 + 10 + 5 = 16.
  const LayoutCase cases[] = {
      {"zero fields", {}, 0x03, 33, 1},
      {"memo field", {{"NOTE", 'M', 10}, {"N", 'N', 5, 1}}, 0x83, 97, 16},
      {"ten-character name and length 255", {{"ABCDEFGHIJ", 'L', 255}}, 0x03, 65, 256},
      {"empty name", {{"", 'D', 8}}, 0x03, 65, 9},
      {"128 fields", many, 0x03, 4129, 1 + 128 * 255},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    std::vector<DbfField> fields;
    for (const auto& f : c.Fields) fields.push_back({f.Name, f.Type, f.Length, f.Decimals, 0});
    DbfTable table;
    DbfCreate(table, dir.File("t.dbf"), static_cast<std::int16_t>(fields.size()), fields.data());
    ASSERT_TRUE(DbfOk) << DbfError;
    EXPECT_EQ(table.HasMemo, c.Version == 0x83);
    EXPECT_EQ(table.HeaderLength, c.HeaderLength);
    EXPECT_EQ(table.RecordLength, c.RecordLength);
    Bytes expected = MakeV3(c.Fields, 0, c.Version);
    expected.push_back(0);  // the spare byte
    EXPECT_EQ(ReadBytes(dir.File("t.dbf")), expected);
    DbfClose(table);
  }
}

struct RefusalCase {
  const char* What;
  std::int16_t Count;
  std::vector<DbfField> Fields;
};

// A refused creation leaves the handle exactly as a fresh one.
void ExpectUntouched(const DbfTable& table) {
  // FileName is left out here, because what it should hold depends on what the test put there
  // before the call.
  EXPECT_EQ(table.State, Closed);
  EXPECT_EQ(table.FieldCount, 0);
  EXPECT_EQ(table.HeaderLength, 0);
  EXPECT_EQ(table.RecordLength, 0);
  EXPECT_FALSE(table.HasMemo);
  EXPECT_TRUE(table.RecordBuffer.empty());
  EXPECT_TRUE(table.Fields.empty());
  EXPECT_FALSE(pf::FileIsOpen(table.File));
}

TEST(Create, RefusesFieldsTheFormatCannotHoldAndCreatesNoFile) {
  // A carriage return at the start of a descriptor would read as the end of the field list, so
  // such a name is refused. The name with the NUL needs its explicit length of 3, or it would end
  // at "A". 129 is one more than the largest count accepted above.
  const RefusalCase cases[] = {
      {"type X", 2, {{"A", 'C', 5, 0, 0}, {"B", 'X', 3, 0, 0}, {"C", 'C', 1, 0, 0}}},
      {"lower-case type", 1, {{"A", 'c', 5, 0, 0}}},
      {"NUL type", 1, {{"A", '\0', 5, 0, 0}}},
      {"name starting with the terminator", 1, {{"\rAB", 'C', 5, 0, 0}}},
      {"name holding a NUL", 1, {{std::string_view("A\0B", 3), 'C', 5, 0, 0}}},
      {"negative count", -1, {{"A", 'C', 5, 0, 0}}},
      {"129 fields", 129, std::vector<DbfField>(129, DbfField{"A", 'C', 1, 0, 0})},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    // The file already there has to survive, which shows that the fields are checked before
    // anything is opened or truncated.
    WriteBytes(dir.File("t.dbf"), BytesOf("keep me"));
    DbfTable table;
    table.FileName = "old.dbf";
    auto fields = c.Fields;
    SetStatus(0, true);
    DbfCreate(table, dir.File("t.dbf"), c.Count, fields.data());
    EXPECT_EQ(DbfError, ErrBadField);
    EXPECT_FALSE(DbfOk);
    EXPECT_EQ(ReadBytes(dir.File("t.dbf")), BytesOf("keep me"));
    EXPECT_EQ(table.FileName, "old.dbf");
    ExpectUntouched(table);
  }
}

TEST(Create, ABadFieldLeavesTheFieldsBehindItUntouched) {
  TempDir dir;
  DbfTable table;
  // Fields are handled in order, and the refused one is already rewritten when its type is
  // rejected. M gets offset 1 and its decimals become 0, F gets 1 + 10 = 11 and 0, and C behind it
  // keeps 99 and 5. After a refusal the caller's array is therefore partly changed, although the
  // handle is not.
  std::vector<DbfField> fields = {{"M", 'M', 10, 3, 0}, {"B", 'F', 3, 4, 0}, {"C", 'C', 1, 5, 99}};
  DbfCreate(table, dir.File("t.dbf"), 3, fields.data());
  EXPECT_EQ(DbfError, ErrBadField);
  ExpectUntouched(table);
  EXPECT_EQ(fields[0].Offset, 1);
  EXPECT_EQ(fields[0].Decimals, 0);
  EXPECT_EQ(fields[1].Offset, 11);
  EXPECT_EQ(fields[1].Decimals, 0);
  EXPECT_EQ(fields[2].Offset, 99);
  EXPECT_EQ(fields[2].Decimals, 5);
}

TEST(Create, TruncatesAnExistingFile) {
  TempDir dir;
  WriteBytes(dir.File("t.dbf"), Bytes(10000, 'x'));
  DbfTable table;
  // With a count of 0 the array may be null. The new file has 32 bytes of header, the terminator
  // and the spare byte: 34.
  DbfCreate(table, dir.File("t.dbf"), 0, nullptr);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(ReadBytes(dir.File("t.dbf")).size(), 34u);
  DbfClose(table);
}

TEST(Create, AFileThatCannotBeCreatedObtainsNothing) {
  TempDir dir;
  WriteBytes(dir.File("plain"), BytesOf("x"));
  struct Case {
    std::string Path;
    std::int16_t Code;
  };
  // A path that leads through a plain file gives a different code from one through a missing
  // directory. The last name is one character beyond the capacity and is refused, not shortened.
  for (const Case& c : {Case{dir.File("plain") + "/t.dbf", pf::IoPathNotFound},
                        Case{dir.File("missing") + "/t.dbf", pf::IoFileNotFound},
                        Case{dir.Path.string(), pf::IoIsDirectory}, Case{"", pf::IoBadName},
                        Case{std::string(pf::FileNameCapacity + 1, 'n'), pf::IoBadName}}) {
    SCOPED_TRACE(c.Path);
    DbfTable table;
    auto fields = TestSampleFields();
    DbfCreate(table, c.Path, 3, fields.data());
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_FALSE(DbfOk);
    EXPECT_EQ(table.FileName, "");
    ExpectUntouched(table);
  }
}

TEST(Create, AFailedHeaderWriteLeavesTheFileAndHoldsNothing) {
  // The value is how many bytes of the header reach the file before the fault: none for -1 and 0,
  // and 50 of its 130 for the last. The partial file stays on disk, but the descriptor and the
  // record buffer are released.
  for (std::int64_t transfer : {-1, 0, 50}) {
    SCOPED_TRACE(transfer);
    TempDir dir;
    int before = OpenDescriptorCount();
    DbfTable table;
    auto fields = TestSampleFields();
    {
      ScopedStepFault fault(pf::FileStep::Write, pf::IoDiskFull, transfer);
      DbfCreate(table, dir.File("t.dbf"), 3, fields.data());
    }
    EXPECT_EQ(DbfError, pf::IoDiskFull);
    EXPECT_EQ(table.State, Closed);
    EXPECT_TRUE(table.RecordBuffer.empty());
    EXPECT_EQ(ReadBytes(dir.File("t.dbf")).size(),
              static_cast<std::size_t>(transfer < 0 ? 0 : transfer));
    EXPECT_EQ(OpenDescriptorCount(), before);
    DbfClose(table);
    // Nothing is left to close after the failure, so closing reports a file that is not open.
    EXPECT_EQ(DbfError, pf::IoFileNotOpen);
  }
}

TEST(Create, AFileSizeLimitFailsTheHeaderWrite) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  auto createUnderLimit = [&path] {
    // By default SIGXFSZ would kill the process at the first write over the limit. Ignored, it
    // lets the write fail with an error that DbfCreate can report.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{0, 0};
    setrlimit(RLIMIT_FSIZE, &limit);
    DbfTable table;
    auto fields = TestSampleFields();
    DbfCreate(table, path, 3, fields.data());
    _exit(DbfError == pf::IoFileTooLarge ? 0 : 1);
  };
  // The limit would stay with the process, so the creation runs in a child and its result comes
  // back as the exit code.
  EXPECT_EXIT(createUnderLimit(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadBytes(path).size(), 0u);
}

TEST(BoundedTexts, KeepTheirFirstCharactersOnEveryStore) {
  DbfTable table;
  std::string tooLong(pf::FileNameCapacity + 1, 'n');
  table.FileName = tooLong;
  EXPECT_EQ(table.FileName.View(), tooLong.substr(0, pf::FileNameCapacity));
  EXPECT_TRUE(table.FileName.Cut);
  table.FileName = "dbintst.dbf";
  EXPECT_EQ(table.FileName, "dbintst.dbf");
  EXPECT_FALSE(table.FileName.Cut);
  // Stores that take the text's own bytes keep them.
  table.FileName = table.FileName.View();
  EXPECT_EQ(table.FileName, "dbintst.dbf");
  table.FileName = table.FileName.View().substr(2);
  EXPECT_EQ(table.FileName, "intst.dbf");
  table.FileName = std::string_view("abc");
  EXPECT_EQ(table.FileName.size(), 3u);
  // A field name keeps 10 characters and the date below 8. What is beyond that is dropped without
  // an error.
  DbfField field{"ELEVENCHARS", 'C', 1, 0, 0};
  EXPECT_EQ(field.Name, "ELEVENCHAR");
  table.LastUpdate = "01/02/0304";
  EXPECT_EQ(table.LastUpdate, "01/02/03");
}

TEST(StatusPair, StartsAtZeroAndFalse) {
  // Runs in a freshly started process so no earlier test has touched the pair.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(DbfError == 0 && !DbfOk ? 0 : 1), testing::ExitedWithCode(0), "");
}
