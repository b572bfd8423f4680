// The memo layer: round trips through a table and its memo file, the rules
// for text it cannot store, where new memos go, and hostile memo files.
#include "memo/memo.h"

#include <filesystem>
#include <utility>

#include "test_support.h"

namespace pf = dbf::platform;

namespace {

// Field numbers follow the order of the descriptors in MemoTable::Create and HostileTable: NAME is
// 0 and NOTES is 1, which makes 2 the first number past the end. Tests that build a table with a
// lone M field pass 0 instead.
constexpr int kName = 0;
constexpr int kNotes = 1;

// Produces block 0 as the tests expect to find it on disk: the next-free number in the first four
// bytes, low byte first, and zeros to the end of the block. Tests compare whole files with it, so
// a stray byte anywhere in the block counts as a difference.
Bytes MemoHeader(std::uint32_t nextFree) {
  Bytes b(DbfMemoBlockSize, 0);
  PatchLong(b, 0, nextFree);
  return b;
}

// The bytes a writer leaves for one memo: text, 0x1A 0x1A, NULs to the block end.
Bytes MemoBlocks(std::string_view text) {
  Bytes b = BytesOf(text);
  b.push_back(0x1A);
  b.push_back(0x1A);
  // Rounds up to whole blocks after the two terminators are in: 510 characters make 512 bytes and
  // stay in one block, 511 make 513 and grow to 1024. Empty text still takes a full block.
  b.resize((b.size() + DbfMemoBlockSize - 1) / DbfMemoBlockSize * DbfMemoBlockSize, 0);
  return b;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Makes text that is easy to tell apart when read from the wrong place. The characters run from
// '!' to 'z', so neither 0x1A nor NUL can occur and the text is storable at any length. The i / 97
// term shifts the 90-character cycle as it goes on, and seed gives each memo its own starting
// point.
std::string Pattern(std::size_t size, std::size_t seed = 0) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('!' + (i * 7 + seed * 13 + i / 97) % 90);
  }
  return text;
}

std::uint32_t NextFreeOf(const Bytes& memoFile) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
  // bit of an int. The caller must pass at least four bytes; nothing here checks the size.
  return static_cast<std::uint32_t>(memoFile[0]) | (static_cast<std::uint32_t>(memoFile[1]) << 8) |
         (static_cast<std::uint32_t>(memoFile[2]) << 16) |
         (static_cast<std::uint32_t>(memoFile[3]) << 24);
}

// A table with a C and an M field, created through the library, with its
// memo file open beside it.
struct MemoTable {
  // Dir has to stay the first member: the initialisers of Path and MemoPath call it, and members
  // are destroyed in reverse order, so it outlives Table and Memo.
  TempDir Dir;
  std::string Path = Dir.File("t.dbf");
  std::string MemoPath = Dir.File("t.dbt");
  DbfTable Table;
  DbfMemoFile Memo;
  DbfCodePage CodePage;

  // The create comes first because it writes the memo file that DbfMemoOpen then opens. A failed
  // ASSERT leaves only this function, so the calling test runs on with whatever state was reached.
  void Create() {
    DbfField fields[] = {{"NAME", 'C', 10, 0, 0}, {"NOTES", 'M', 10, 0, 0}};
    DbfCreate(Table, Path, 2, fields);
    ASSERT_TRUE(DbfOk) << DbfError;
    DbfMemoOpen(Memo, Table);
    ASSERT_TRUE(DbfOk) << DbfError;
  }

  void Reopen() {
    CloseBoth();
    // A fresh DbfTable drops the old record buffer and counts, so what a test reads after this
    // comes from the files. No record is loaded yet; ReadMemoOf or DbfReadRecord must do that
    // first.
    Table = DbfTable{};
    OpenTable(Table, Path);
    DbfMemoOpen(Memo, Table);
    ASSERT_TRUE(DbfOk) << DbfError;
  }

  void CloseBoth() {
    // DbfOk and DbfError describe the latest library call, so each close is checked before the
    // next one overwrites the result.
    DbfMemoClose(Memo);
    EXPECT_TRUE(DbfOk) << DbfError;
    DbfClose(Table);
    EXPECT_TRUE(DbfOk) << DbfError;
  }

  // Writes text as the memo of a new record and returns its block.
  std::uint32_t AppendWithMemo(std::string_view text) {
    // The memo goes to disk and its block number into the record buffer; only the append then
    // writes that buffer as a record. In the other order the new record would carry the pointer
    // the buffer held before.
    DbfWriteMemo(Table, Memo, CodePage, kNotes, text);
    EXPECT_TRUE(DbfOk) << DbfError;
    DbfAppendRecord(Table);
    EXPECT_TRUE(DbfOk) << DbfError;
    DbfValue value;
    // DbfReadValue gets no memo file: the block number comes from the field in the record buffer,
    // which still holds the appended record.
    DbfReadValue(Table, CodePage, kNotes, value);
    return value.MemoBlock;
  }

  // Loads the record into the table's buffer, replacing what was there, and then follows its
  // pointer. The result of DbfReadMemo is not checked here, so callers can look at DbfError for
  // reads that are meant to fail.
  DbfValue ReadMemoOf(std::int32_t record) {
    DbfReadRecord(Table, record);
    EXPECT_TRUE(DbfOk) << DbfError;
    DbfValue value;
    DbfReadMemo(Table, Memo, CodePage, kNotes, value);
    return value;
  }
};

// A table of one record whose M field holds pointer, beside a memo file of
// the given bytes (none when memoFile is null).
struct HostileTable {
  TempDir Dir;
  std::string Path = Dir.File("h.dbf");
  DbfTable Table;
  DbfMemoFile Memo;
  DbfCodePage CodePage;

  // Builds the table byte by byte, since the library would not write such pointers itself. The
  // first eleven bytes of the record are the flag and the ten of NAME. The pointer is appended
  // unpadded, so it must be exactly ten characters long or the end marker lands in the wrong
  // place.
  HostileTable(std::string_view pointer, const Bytes* memoFile) {
    Bytes table = MakeV3({{"NAME", 'C', 10}, {"NOTES", 'M', 10}}, 1, 0x83);
    Append(table, BytesOf(" hostile   "));
    Append(table, BytesOf(pointer));
    table.push_back(0x1A);
    WriteBytes(Path, table);
    if (memoFile != nullptr) WriteBytes(Dir.File("h.dbt"), *memoFile);
    OpenTable(Table, Path);
    DbfReadRecord(Table, 1);
    EXPECT_TRUE(DbfOk);
    // Stays the last call, unchecked, so that DbfError right after construction tells how the memo
    // open went; MemoUnavailable reads it there.
    DbfMemoOpen(Memo, Table);
  }
  // Runs for tables whose memo file never opened as well, which relies on DbfMemoClose accepting a
  // closed memo file. Both files are closed before Dir is destroyed.
  ~HostileTable() {
    DbfMemoClose(Memo);
    DbfClose(Table);
  }
};

}  // namespace

TEST(MemoCreate, TableWithMemoFieldGetsHeaderBlock) {
  MemoTable t;
  t.Create();
  // Block 0 is the header, so an empty memo file is one block long and already names block 1 as
  // the next free one.
  EXPECT_EQ(ReadBytes(t.MemoPath), MemoHeader(1));
  EXPECT_TRUE(t.Memo.Available);
  EXPECT_EQ(t.Memo.NextFree, 1u);
  EXPECT_EQ(t.Memo.Size, 512);
  t.CloseBoth();
}

TEST(MemoCreate, TableWithoutMemoFieldGetsNoMemoFile) {
  TempDir dir;
  DbfTable table;
  std::array<DbfField, 3> fields = TestSampleFields();
  DbfCreate(table, dir.File("s.dbf"), 3, fields.data());
  ASSERT_TRUE(DbfOk);
  DbfClose(table);
  EXPECT_FALSE(std::filesystem::exists(dir.File("s.dbt")));
}

// The memo file is found in the table's case first, then with its extension
// in the other case, then with the whole base name in lower or upper case.
TEST(MemoOpen, MemoFileIsFoundInEitherCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"T.DBF", "T.DBT"}, {"T.DBF", "T.dbt"},         {"T.DBF", "t.dbt"},
      {"t.dbf", "T.DBT"}, {"Mixed.Dbf", "Mixed.dbt"}, {"Mixed.Dbf", "MIXED.DBT"},
  };
  for (const auto& [tableName, memoName] : cases) {
    SCOPED_TRACE(std::string(tableName) + " with " + memoName);
    TempDir dir;
    Bytes table = MakeV3({{"NOTES", 'M', 10}}, 1, 0x83);
    // Eleven characters: the blank flag and the pointer right-aligned in its ten columns, naming
    // the one memo in block 1.
    Append(table, BytesOf("          1"));
    WriteBytes(dir.File(tableName), table);
    Bytes memo = MemoHeader(2);
    Append(memo, MemoBlocks("found"));
    WriteBytes(dir.File(memoName), memo);
    DbfTable t;
    OpenTable(t, dir.File(tableName));
    DbfMemoFile m;
    DbfMemoOpen(m, t);
    ASSERT_TRUE(DbfOk) << DbfError;
    DbfReadRecord(t, 1);
    DbfValue value;
    DbfReadMemo(t, m, DbfCodePage{}, 0, value);
    EXPECT_EQ(value.Kind, DbfValueKind::Text);
    EXPECT_EQ(value.Text, "found");
    DbfMemoClose(m);
    DbfClose(t);
  }
  // A create still writes the memo file in the table's case.
  EXPECT_EQ(DbfMemoFileName("dir/T.DBF"), "dir/T.DBT");
  EXPECT_EQ(DbfMemoFileName("dir/t.dbf"), "dir/t.dbt");
}

// A table named like its own memo file, or one whose memo file name is longer
// than a path may be, has no memo file.
TEST(MemoOpen, NamesThatWouldPointElsewhereAreRefused) {
  TempDir dir;
  // "PATH/nnn.d" of the longest path goes with a "PATH/nnn.dbt" two longer.
  std::string longName(pf::FileNameCapacity - dir.Path.string().size() - 1 - 2, 'n');
  // For x.dbt the memo file name would be the table's own name, and a memo write would go into the
  // table. For the long name the path fills the capacity exactly: directory, separator, the n's
  // and the two characters of ".d"; the .dbt name beside it no longer fits.
  for (const std::string& name : {std::string("x.dbt"), longName + ".d"}) {
    SCOPED_TRACE(name);
    DbfTable table;
    // No file is created and the table is not opened. The refusal must come from the name alone,
    // as IoBadName and not as a file that cannot be found.
    table.FileName = dir.File(name);
    DbfMemoFile memo;
    DbfMemoOpen(memo, table);
    EXPECT_EQ(DbfError, pf::IoBadName);
    EXPECT_FALSE(memo.Available);
    EXPECT_EQ(memo.OpenError, pf::IoBadName);
  }
}

TEST(MemoRoundTrip, LengthsAroundTheBlockBoundary) {
  struct Case {
    std::size_t Length;
    std::uint32_t Blocks;  // blocks the memo takes, terminator included
  };
  // Blocks follows from length plus two terminators, rounded up: 510 + 2 fills one block exactly,
  // 511 + 2 = 513 needs a second, and 102400 + 2 is 200 full blocks and two bytes, so 201. A memo
  // of length 0 still takes a block, which keeps it distinct from a field without a memo.
  const Case cases[] = {{0, 1}, {1, 1}, {510, 1}, {511, 2}, {512, 2}, {100 * 1024, 201}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Length);
    MemoTable t;
    t.Create();
    std::string text = Pattern(c.Length);
    EXPECT_EQ(t.AppendWithMemo(text), 1u);
    EXPECT_EQ(t.Memo.NextFree, 1 + c.Blocks);
    t.Reopen();
    DbfValue value = t.ReadMemoOf(1);
    EXPECT_EQ(value.Kind, DbfValueKind::Text);
    EXPECT_EQ(value.Text, text);
    EXPECT_EQ(value.MemoBlock, 1u);
    t.CloseBoth();

    Bytes memo = ReadBytes(t.MemoPath);
    // The file must end on a block boundary with the padding really written, not just be long
    // enough to hold the text.
    ASSERT_EQ(memo.size(), (1 + c.Blocks) * DbfMemoBlockSize);
    EXPECT_EQ(NextFreeOf(memo), 1 + c.Blocks);
    Bytes expected = MemoHeader(1 + c.Blocks);
    Append(expected, MemoBlocks(text));
    EXPECT_EQ(memo, expected);
    // The field holds the block number right-aligned.
    Bytes table = ReadBytes(t.Path);
    // The table header takes 97 bytes; 11 more skip the flag and NAME, which leaves the ten bytes
    // of NOTES.
    EXPECT_EQ(std::string(table.begin() + 97 + 11, table.begin() + 97 + 21), "         1");
  }
}

TEST(MemoRoundTrip, ManyMemosAndRewrites) {
  MemoTable t;
  t.Create();
  std::vector<std::string> texts;
  std::uint32_t expectedBlock = 1;
  // Lengths run from 0 to 1480 (at i = 40) and start over at 17, so memos of one, two and three
  // blocks follow each other in mixed order.
  for (std::size_t i = 0; i < 60; ++i) {
    texts.push_back(Pattern(i * 37 % 1500, i));
    EXPECT_EQ(t.AppendWithMemo(texts.back()), expectedBlock);
    // The same rounding as in the library, terminators included. Each memo starts right behind the
    // last one, so a single miscounted block makes every later expectation fail.
    expectedBlock += static_cast<std::uint32_t>((texts.back().size() + 2 + 511) / 512);
  }
  EXPECT_EQ(t.Memo.NextFree, expectedBlock);
  t.Reopen();
  // Rewriting a memo stores a new one; the old blocks stay as they were.
  Bytes before = ReadBytes(t.MemoPath);
  DbfReadRecord(t.Table, 7);
  texts[6] = "rewritten";
  // Only the memo file and the record buffer change here. Record 7 on disk keeps its old pointer,
  // and with it a whole old memo, until DbfWriteRecord stores the buffer.
  DbfWriteMemo(t.Table, t.Memo, t.CodePage, kNotes, texts[6]);
  ASSERT_TRUE(DbfOk) << DbfError;
  DbfWriteRecord(t.Table, 7);
  ASSERT_TRUE(DbfOk);
  Bytes after = ReadBytes(t.MemoPath);
  // "rewritten" and its terminators take 11 bytes, hence one more block.
  ASSERT_EQ(after.size(), before.size() + 512);
  // The comparison starts at byte 4 because the next-free number before it is the one thing in the
  // old part of the file that may change.
  EXPECT_TRUE(std::equal(before.begin() + 4, before.end(), after.begin() + 4));
  EXPECT_EQ(NextFreeOf(after), expectedBlock + 1);
  t.Reopen();
  for (std::int32_t n = 1; n <= 60; ++n) {
    DbfValue value = t.ReadMemoOf(n);
    EXPECT_EQ(value.Kind, DbfValueKind::Text) << n;
    EXPECT_EQ(value.Text, texts[static_cast<std::size_t>(n - 1)]) << n;
  }
  t.CloseBoth();
}

TEST(MemoRoundTrip, NullFieldStoresNoMemo) {
  MemoTable t;
  t.Create();
  // A null leaves the pointer blank and allocates nothing, so after the append the memo file is
  // still the bare header with next-free 1.
  DbfWriteNull(t.Table, kNotes);
  DbfAppendRecord(t.Table);
  DbfValue value = t.ReadMemoOf(1);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(value.Kind, DbfValueKind::Null);
  t.CloseBoth();
  EXPECT_EQ(ReadBytes(t.MemoPath), MemoHeader(1));
}

// 0x1A ends a memo and a NUL at a block's end reads as padding, so text
// holding either cannot come back as written: it is refused, and neither the
// record buffer nor the memo file changes.
TEST(MemoWrite, RefusalsChangeNeitherBufferNorFile) {
  struct Case {
    const char* Name;
    std::string Text;
    int Field;
    std::size_t Limit;
    std::int16_t Code;
  };
  // The literal around 0x1A is split because a hex escape takes every hex digit that follows, and
  // the 'a' of "after" is one. The text with a NUL needs its length of 10 spelled out, or the
  // string would end after "nul". 101 characters against a limit of 100 is the smallest excess.
  const Case cases[] = {
      {"0x1A inside",
       std::string("before\x1A"
                   "after"),
       kNotes, DbfMemoDefaultLimit, ErrInvalidValue},
      {"0x1A alone", std::string("\x1A"), kNotes, DbfMemoDefaultLimit, ErrInvalidValue},
      {"NUL inside", std::string("nul\0inside", 10), kNotes, DbfMemoDefaultLimit, ErrInvalidValue},
      {"longer than the limit", Pattern(101), kNotes, 100, ErrMemoTooLong},
      {"C field", "text", kName, DbfMemoDefaultLimit, ErrWrongType},
      {"no such field", "text", 2, DbfMemoDefaultLimit, ErrNoSuchField},
      {"negative field", "text", -1, DbfMemoDefaultLimit, ErrNoSuchField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoTable t;
    t.Create();
    // Gives both sides something to lose: a memo on disk and a buffer that points to it. On an
    // empty pair, a cleared pointer would go unnoticed.
    t.AppendWithMemo("old memo");
    Bytes memoBefore = ReadBytes(t.MemoPath);
    std::vector<std::uint8_t> buffer = t.Table.RecordBuffer;
    t.Memo.Limit = c.Limit;
    DbfWriteMemo(t.Table, t.Memo, t.CodePage, c.Field, c.Text);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_FALSE(DbfOk);
    EXPECT_EQ(t.Table.RecordBuffer, buffer);
    EXPECT_EQ(ReadBytes(t.MemoPath), memoBefore);
    t.CloseBoth();
  }
}

// A block number that needs more digits than the field holds is refused
// before the memo is stored.
TEST(MemoWrite, BlockNumberWiderThanTheField) {
  TempDir dir;
  Bytes table = MakeV3({{"NOTES", 'M', 1}}, 0, 0x83);
  WriteBytes(dir.File("n.dbf"), table);
  Bytes memo = MemoHeader(10);
  // Ten blocks, 0 to 9, put the next memo in block 10, whose two digits do not fit a field of
  // width 1. The file has to be that long, because the place of a new memo follows the real end of
  // the file and not the header's number alone.
  memo.resize(10 * 512, 0);
  WriteBytes(dir.File("n.dbt"), memo);
  DbfTable t;
  OpenTable(t, dir.File("n.dbf"));
  DbfMemoFile m;
  DbfMemoOpen(m, t);
  ASSERT_TRUE(DbfOk);
  DbfWriteMemo(t, m, DbfCodePage{}, 0, "ten");
  EXPECT_EQ(DbfError, ErrValueTooLarge);
  EXPECT_EQ(ReadBytes(dir.File("n.dbt")), memo);
  DbfMemoClose(m);
  DbfClose(t);
}

// A write that fails leaves the record buffer, block 0 and every memo as
// they were; the bytes it may have put behind the end are pointed to by
// nothing, and the next write goes behind them.
TEST(MemoWrite, FailedWriteKeepsBufferAndOldMemo) {
  struct Case {
    const char* Name;
    pf::FileStep Step;
    std::int16_t Code;
    std::int64_t Transfer;
  };
  // Transfer sets how far a failing write gets. The cut to 3 bytes is the case that can leave part
  // of a memo behind the old end, which the size checks below allow for.
  const Case cases[] = {
      {"writes fail", pf::FileStep::Write, pf::IoDiskFull, -1},
      {"writes cut to 3 bytes", pf::FileStep::Write, pf::IoDiskFull, 3},
      {"the size cannot be learnt", pf::FileStep::Size, pf::IoDeviceFault, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MemoTable t;
    t.Create();
    t.AppendWithMemo("old memo");
    Bytes memoBefore = ReadBytes(t.MemoPath);
    std::vector<std::uint8_t> buffer = t.Table.RecordBuffer;
    {
      // The inner scope ends the fault before the checks, since the memo read and the second
      // append below need working file steps.
      ScopedStepFault fault(c.Step, c.Code, c.Transfer);
      DbfWriteMemo(t.Table, t.Memo, t.CodePage, kNotes, Pattern(700));
      EXPECT_EQ(DbfError, c.Code);
    }
    EXPECT_EQ(t.Table.RecordBuffer, buffer);
    Bytes memoAfter = ReadBytes(t.MemoPath);
    ASSERT_GE(memoAfter.size(), memoBefore.size());
    EXPECT_TRUE(std::equal(memoBefore.begin(), memoBefore.end(), memoAfter.begin()));
    EXPECT_EQ(t.ReadMemoOf(1).Text, "old memo");
    std::uint32_t block = t.AppendWithMemo("next");
    // The new memo starts at the first block boundary at or after the end: a file left at 1024
    // bytes gives block 2, one left at 1027 gives (1027 + 511) / 512 = 3. Partial bytes are
    // skipped over, not reused.
    EXPECT_EQ(block, (memoAfter.size() + 511) / 512);
    EXPECT_EQ(t.ReadMemoOf(2).Text, "next");
    t.CloseBoth();
  }
}

TEST(MemoUnavailable, TableReadsAndMemoReadsReportWhy) {
  struct Case {
    const char* Name;
    bool Present;
    Bytes File;
    std::int16_t OpenError;
  };
  // 511 bytes is one short of a header block, the longest file that must still be refused. An
  // empty file that exists is reported differently from a missing one.
  const Case cases[] = {
      {"missing", false, {}, pf::IoFileNotFound},
      {"0 bytes", true, {}, ErrNotMemoFile},
      {"shorter than its header block", true, Bytes(511, 0), ErrNotMemoFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HostileTable h("         1", c.Present ? &c.File : nullptr);
    EXPECT_EQ(DbfError, c.OpenError);
    EXPECT_FALSE(h.Memo.Available);
    EXPECT_EQ(h.Memo.OpenError, c.OpenError);
    EXPECT_FALSE(pf::FileIsOpen(h.Memo.File));
    DbfValue value;
    // A memo file that cannot be opened must not take the other fields with it.
    DbfReadValue(h.Table, h.CodePage, kName, value);
    EXPECT_EQ(value.Kind, DbfValueKind::Text);
    EXPECT_EQ(value.Text, "hostile");
    DbfReadMemo(h.Table, h.Memo, h.CodePage, kNotes, value);
    EXPECT_EQ(DbfError, ErrMemoUnavailable);
    EXPECT_EQ(value.Kind, DbfValueKind::Invalid);
    EXPECT_EQ(value.Code, ErrMemoUnavailable);
    // rfind from position 0 tests for a prefix, which leaves the library free to add the cause
    // after it.
    EXPECT_EQ(value.Reason.rfind("memo file unavailable", 0), 0u) << value.Reason;
    std::vector<std::uint8_t> buffer = h.Table.RecordBuffer;
    DbfWriteMemo(h.Table, h.Memo, h.CodePage, kNotes, "text");
    EXPECT_EQ(DbfError, ErrMemoUnavailable);
    EXPECT_EQ(h.Table.RecordBuffer, buffer);
    // A refused write must not turn the damaged file into a valid one by giving it a header.
    if (c.Present) {
      EXPECT_EQ(ReadBytes(h.Dir.File("h.dbt")), c.File);
    }
  }
}

// Every pointer and memo file of the hostile table, each with its outcome.
TEST(MemoHostile, EachCaseHasItsOutcome) {
  Bytes twoMemos = MemoHeader(3);
  Append(twoMemos, MemoBlocks("first"));
  Append(twoMemos, MemoBlocks("second"));
  Bytes unterminatedAtEnd = MemoHeader(2);
  Append(unterminatedAtEnd, BytesOf("no end here"));
  Bytes paddedThenAnother = MemoHeader(3);
  Append(paddedThenAnother, BytesOf("padded"));
  // The resize fills block 1 with NULs and must come before the append, so that "another" starts
  // at byte 1024, where block 2 begins.
  paddedThenAnother.resize(1024, 0);
  Append(paddedThenAnother, MemoBlocks("another"));
  Bytes singleTerminator = MemoHeader(2);
  Append(singleTerminator, BytesOf("one\x1A"));
  singleTerminator.resize(1024, 0);
  Bytes nulInside = MemoHeader(2);
  Append(nulInside, MemoBlocks(std::string_view("a\0b", 3)));
  Bytes fullBlocksNoEnd = MemoHeader(3);
  Append(fullBlocksNoEnd, BytesOf(std::string(1024, 'x')));
  Bytes spansIntoNext = MemoHeader(3);
  Append(spansIntoNext, MemoBlocks(std::string(600, 'y')));
  Bytes unalignedEnd = MemoHeader(2);
  Append(unalignedEnd, BytesOf("ends\x1A"));
  // The three next-free variants are copies with only the first four bytes changed. Reads must
  // give the same memos from them, since a read goes by the pointer and the file's size, not by
  // that number.
  Bytes nextFreeZero = twoMemos;
  PatchLong(nextFreeZero, 0, 0);
  Bytes nextFreeMax = twoMemos;
  PatchLong(nextFreeMax, 0, 0xFFFFFFFF);
  Bytes nextFreeLow = twoMemos;
  PatchLong(nextFreeLow, 0, 1);

  struct Case {
    const char* Name;
    const char* Pointer;
    const Bytes* File;
    DbfValueKind Kind;
    std::int16_t Code;
    std::string Text;
  };
  const DbfValueKind text = DbfValueKind::Text;
  const DbfValueKind invalid = DbfValueKind::Invalid;
  // Block 3 of a three-block file starts at byte 1536, exactly its size, so it is the first one
  // beyond the end. 4294967295 still fits 32 bits but lies at a byte offset that needs 64, while
  // 9999999999 is no valid block number at all. A pointer of 0 counts as no memo, like a blank
  // one, because block 0 is the header.
  const Case cases[] = {
      {"right-aligned", "         2", &twoMemos, text, 0, "second"},
      {"left-aligned", "1         ", &twoMemos, text, 0, "first"},
      {"zero-filled", "0000000001", &twoMemos, text, 0, "first"},
      {"blank", "          ", &twoMemos, DbfValueKind::Null, 0, ""},
      {"zero", "         0", &twoMemos, DbfValueKind::Null, 0, ""},
      {"garbage", "abc       ", &twoMemos, invalid, ErrInvalidValue, ""},
      {"beyond 32 bits", "9999999999", &twoMemos, invalid, ErrInvalidValue, ""},
      {"inner space", "     1 2  ", &twoMemos, invalid, ErrInvalidValue, ""},
      {"block at the end", "         3", &twoMemos, invalid, ErrMemoBeyondEnd, ""},
      {"block past the end", "      1000", &twoMemos, invalid, ErrMemoBeyondEnd, ""},
      {"largest block number", "4294967295", &twoMemos, invalid, ErrMemoBeyondEnd, ""},
      {"unterminated at the end", "         1", &unterminatedAtEnd, invalid, ErrMemoUnterminated,
       ""},
      {"full blocks to the end", "         1", &fullBlocksNoEnd, invalid, ErrMemoUnterminated, ""},
      {"NUL-padded without terminator", "         1", &paddedThenAnother, invalid,
       ErrMemoUnterminated, ""},
      {"the memo after it", "         2", &paddedThenAnother, text, 0, "another"},
      {"single terminator", "         1", &singleTerminator, text, 0, "one"},
      {"NUL inside is text", "         1", &nulInside, text, 0, std::string("a\0b", 3)},
      {"over two blocks", "         1", &spansIntoNext, text, 0, std::string(600, 'y')},
      {"file ends inside a block", "         1", &unalignedEnd, text, 0, "ends"},
      {"next-free 0", "         2", &nextFreeZero, text, 0, "second"},
      {"next-free 2^32-1", "         1", &nextFreeMax, text, 0, "first"},
      {"next-free below the end", "         2", &nextFreeLow, text, 0, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HostileTable h(c.Pointer, c.File);
    ASSERT_TRUE(h.Memo.Available);
    EXPECT_EQ(h.Memo.Size, static_cast<std::int64_t>(c.File->size()));
    DbfValue value;
    DbfReadMemo(h.Table, h.Memo, h.CodePage, kNotes, value);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_EQ(DbfOk, c.Code == 0);
    EXPECT_EQ(value.Kind, c.Kind);
    EXPECT_EQ(value.Text, c.Text);
    if (c.Kind == invalid) {
      EXPECT_EQ(value.Code, c.Code);
      EXPECT_FALSE(value.Reason.empty());
      // An invalid value keeps the ten bytes of the field unchanged, blanks included, so a report
      // can show what the record really holds.
      EXPECT_EQ(value.Raw, c.Pointer);
    }
  }
}

// The span a checker reports: where each memo lies, where a read stopped.
TEST(MemoHostile, SpansStayInsideTheFileAndTheMemo) {
  // Layout by block: 0 the header, 1 "padded" without a terminator, 2 and 3 the 700 z's with their
  // terminators, 4 the 16 bytes of the tail. The file ends at 2048 + 16 = 2064.
  Bytes file = MemoHeader(4);
  Append(file, BytesOf("padded"));
  file.resize(1024, 0);
  Append(file, MemoBlocks(std::string(700, 'z')));
  Append(file, BytesOf("tail without end"));
  struct Case {
    std::uint32_t Block;
    std::size_t Limit;
    std::int16_t Code;
    std::int64_t Length;
    std::string_view Reason;
  };
  // The limit is inclusive: 700 passes and 699 stops the read after 699 bytes. Block 3 lies in the
  // middle of a memo, which a reader cannot tell, so it yields the remaining 188 characters. For
  // block 1 the padding counts in the length, because only the end of the block shows that no
  // terminator comes.
  const Case cases[] = {
      {1, DbfMemoDefaultLimit, ErrMemoUnterminated, 512,
       "memo block ends in NUL padding without a terminator"},
      {2, DbfMemoDefaultLimit, 0, 700, ""},
      {2, 700, 0, 700, ""},
      {2, 699, ErrMemoTooLong, 699, "memo longer than the limit"},
      {3, DbfMemoDefaultLimit, 0, 700 - 512, ""},
      {4, DbfMemoDefaultLimit, ErrMemoUnterminated, 16,
       "memo reaches the end of the memo file unended"},
      {5, DbfMemoDefaultLimit, ErrMemoBeyondEnd, 0, "memo block beyond the memo file"},
      {0, DbfMemoDefaultLimit, ErrInvalidValue, 0, "memo block 0 is the memo file's header"},
  };
  HostileTable h("          ", &file);
  ASSERT_TRUE(h.Memo.Available);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "block " << c.Block << " limit " << c.Limit);
    h.Memo.Limit = c.Limit;
    std::string bytes;
    DbfMemoSpan span;
    DbfReadMemoBytes(h.Memo, c.Block, bytes, span);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_EQ(span.Code, c.Code);
    EXPECT_EQ(span.Block, c.Block);
    EXPECT_EQ(span.Start, std::int64_t{c.Block} * 512);
    EXPECT_EQ(span.Length, c.Length);
    EXPECT_EQ(span.Reason, c.Reason);
    // Bytes read before the stop are kept on failure too, and agree with the span; for a refused
    // block both are empty.
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), c.Length);
  }
}

// A new memo goes behind the file's real end whatever block 0 says; block 0
// then holds the true next-free number.
TEST(MemoHostile, NewMemosGoBehindTheRealEnd) {
  struct Case {
    const char* Name;
    std::uint32_t NextFree;
    std::size_t FileSize;
    std::uint32_t Block;
  };
  // Block is the file size rounded up to whole blocks: 1536 bytes give 3, and 1124 bytes give
  // (1124 + 511) / 512 = 3 as well, so a torn last block is left alone. A next-free of 9 is not
  // followed either, which would open a gap.
  const Case cases[] = {
      {"as promised", 3, 3 * 512, 3},
      {"next-free 0", 0, 3 * 512, 3},
      {"next-free below the end", 1, 3 * 512, 3},
      {"next-free 2^32-1", 0xFFFFFFFF, 3 * 512, 3},
      {"next-free beyond the end", 9, 3 * 512, 3},
      {"file ends inside a block", 2, 2 * 512 + 100, 3},
      {"header block only", 1, 512, 1},
      {"header block only, next-free 0", 0, 512, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes file = MemoHeader(c.NextFree);
    // The 'o' filler makes an overwrite of old blocks visible; zeros could be mistaken for
    // padding.
    file.resize(c.FileSize, 'o');
    HostileTable h("          ", &file);
    ASSERT_TRUE(h.Memo.Available);
    EXPECT_EQ(h.Memo.NextFree, c.NextFree);
    DbfWriteMemo(h.Table, h.Memo, h.CodePage, kNotes, "new");
    ASSERT_TRUE(DbfOk) << DbfError;
    DbfValue value;
    // The record is not written back. The new pointer is read from the buffer, where DbfWriteMemo
    // put it.
    DbfReadMemo(h.Table, h.Memo, h.CodePage, kNotes, value);
    EXPECT_EQ(value.MemoBlock, c.Block);
    EXPECT_EQ(value.Text, "new");
    Bytes after = ReadBytes(h.Dir.File("h.dbt"));
    EXPECT_EQ(NextFreeOf(after), c.Block + 1);
    EXPECT_EQ(after.size(), (c.Block + 1) * 512u);
    // Everything behind the next-free number, a torn last block included, must survive the write.
    EXPECT_TRUE(std::equal(file.begin() + 4, file.end(), after.begin() + 4));
  }
}

TEST(MemoRead, LimitBoundsWhatAReadReturns) {
  MemoTable t;
  t.Create();
  t.AppendWithMemo(Pattern(2000));
  // Set after the memo is stored, because the same limit also refuses writes. A change takes
  // effect on the next call without reopening the file.
  t.Memo.Limit = 1999;
  DbfValue value = t.ReadMemoOf(1);
  EXPECT_EQ(DbfError, ErrMemoTooLong);
  EXPECT_EQ(value.Kind, DbfValueKind::Invalid);
  t.Memo.Limit = 2000;
  value = t.ReadMemoOf(1);
  EXPECT_EQ(value.Text, Pattern(2000));
  t.CloseBoth();
}

TEST(MemoRead, FieldsThatAreNotMemos) {
  MemoTable t;
  t.Create();
  DbfValue value;
  DbfReadMemo(t.Table, t.Memo, t.CodePage, kName, value);
  EXPECT_EQ(DbfError, ErrWrongType);
  DbfReadMemo(t.Table, t.Memo, t.CodePage, 2, value);
  EXPECT_EQ(DbfError, ErrNoSuchField);
  t.CloseBoth();
}

TEST(MemoClose, ClosesOnceAndOpensAgain) {
  MemoTable t;
  t.Create();
  // A second open is refused and must leave the first one working, so Available stays true beside
  // the error.
  DbfMemoOpen(t.Memo, t.Table);
  EXPECT_EQ(DbfError, pf::IoAlreadyOpen);
  EXPECT_TRUE(t.Memo.Available);
  DbfMemoClose(t.Memo);
  EXPECT_TRUE(DbfOk);
  EXPECT_FALSE(t.Memo.Available);
  // Closing a closed memo file succeeds and does nothing, so cleanup code need not track whether
  // it was open.
  DbfMemoClose(t.Memo);
  EXPECT_TRUE(DbfOk);
  DbfMemoOpen(t.Memo, t.Table);
  EXPECT_TRUE(DbfOk);
  t.CloseBoth();
}

// A next-free write cut after its first byte would leave a number made of
// old and new bytes (255 and 257 give 1, below every live memo): the old
// number is written back.
TEST(MemoWrite, CutNextFreeWriteIsUndone) {
  // 600 characters take two blocks, so next-free goes from 255 to 257: bytes FF 00 become 01 01.
  // Cut after one byte, the file would hold 01 00, which is 1. The file is 255 blocks long so that
  // the new memo really lands at block 255.
  Bytes file = MemoHeader(255);
  file.resize(255 * 512, 'o');
  HostileTable h("          ", &file);
  ASSERT_TRUE(h.Memo.Available);
  {
    // Size, seek, memo write, seek, next-free write: the fifth step is cut.
    ScopedFault fault(5, pf::IoDeviceFault, 1);
    DbfWriteMemo(h.Table, h.Memo, h.CodePage, kNotes, Pattern(600));
    // Guards the step count above: if the library's sequence of file steps changes, the fault hits
    // another step and this test no longer covers the cut header write.
    EXPECT_EQ(fault.InjectedStep, pf::FileStep::Write);
  }
  EXPECT_EQ(DbfError, pf::IoDeviceFault);
  Bytes after = ReadBytes(h.Dir.File("h.dbt"));
  EXPECT_EQ(NextFreeOf(after), 255u);
  EXPECT_EQ(h.Memo.NextFree, 255u);
  // The two blocks of the memo stay behind the old end. No record points to them, so only the
  // number in block 0 has to be undone.
  EXPECT_EQ(after.size(), 257u * 512);
}

// Tools that take no lock may append to a memo file or cut it while it is
// open: every read and write judges the file as it is now.
TEST(MemoRead, FileChangedWhileOpen) {
  Bytes file = MemoHeader(3);
  Append(file, MemoBlocks("first"));
  Append(file, MemoBlocks("second"));
  // The pointer names block 3 before that block exists; the memo appears only when the file grows.
  HostileTable h("         3", &file);
  ASSERT_TRUE(h.Memo.Available);
  std::string memoPath = h.Dir.File("h.dbt");
  Bytes grown = file;
  Append(grown, MemoBlocks("third"));
  WriteBytes(memoPath, grown);
  DbfValue value;
  DbfReadMemo(h.Table, h.Memo, h.CodePage, kNotes, value);
  EXPECT_EQ(value.Text, "third");

  // 600 bytes keep "first" whole, as its terminators end at byte 519, but block 3 at byte 1536 is
  // gone.
  std::filesystem::resize_file(memoPath, 600);
  DbfReadMemo(h.Table, h.Memo, h.CodePage, kNotes, value);
  EXPECT_EQ(value.Code, ErrMemoBeyondEnd);
  std::string bytes;
  DbfMemoSpan span;
  DbfReadMemoBytes(h.Memo, 1, bytes, span);
  EXPECT_EQ(bytes, "first");

  // Less than a header block is left. The new memo must still go to block 1 and not into block 0,
  // and the header's next-free number is written afresh as 2.
  std::filesystem::resize_file(memoPath, 100);
  DbfWriteMemo(h.Table, h.Memo, h.CodePage, kNotes, "new");
  ASSERT_TRUE(DbfOk) << DbfError;
  DbfReadMemo(h.Table, h.Memo, h.CodePage, kNotes, value);
  EXPECT_EQ(value.MemoBlock, 1u);
  EXPECT_EQ(value.Text, "new");
  EXPECT_EQ(NextFreeOf(ReadBytes(memoPath)), 2u);
}

// A batch learns the memo file's size once per block: each decode sees the
// file as it stands when the decode starts, grown or cut, and a row's reason
// agrees with its row.
TEST(MemoRead, BatchLearnsTheSizeForEachBlock) {
  Bytes file = MemoHeader(3);
  Append(file, MemoBlocks("first"));
  Append(file, MemoBlocks("second"));
  HostileTable h("         3", &file);
  ASSERT_TRUE(h.Memo.Available);
  std::string memoPath = h.Dir.File("h.dbt");
  DbfBatch batch;
  // The batch is set up once and used for all four decodes, so a size remembered from this point
  // on would show up as a wrong row below.
  DbfMemoUseInBatch(batch, h.Memo);
  DbfBatchAddColumn(batch, kNotes, DbfOutText);
  DbfBatchPrepare(batch, h.Table, h.CodePage);
  ASSERT_TRUE(DbfOk);
  auto decode = [&] {
    DbfBatchRead(batch, h.Table, 1, 1);
    EXPECT_TRUE(DbfOk) << DbfError;
    const DbfBatchColumn& c = batch.Columns[0];
    DbfValue reason;
    // Asked for straight after the read, while the file is unchanged, so the code it gives must
    // equal the one the column stored for the row.
    DbfBatchReason(batch, 0, 0, reason);
    EXPECT_EQ(reason.Code, c.Code[0]);
    return std::pair<std::int16_t, std::string>(
        c.Code[0], std::string(c.Bytes.data(), static_cast<std::size_t>(c.Offsets[1])));
  };
  using Row = std::pair<std::int16_t, std::string>;
  // The record points to block 3 at byte 1536. It is first missing, then whole after the file
  // grows, then cut to "thi" without a terminator, and at last gone again.
  EXPECT_EQ(decode(), (Row{ErrMemoBeyondEnd, ""}));
  Bytes grown = file;
  Append(grown, MemoBlocks("third"));
  WriteBytes(memoPath, grown);
  EXPECT_EQ(decode(), (Row{0, "third"}));
  std::filesystem::resize_file(memoPath, 3 * 512 + 3);  // within the memo
  EXPECT_EQ(decode(), (Row{ErrMemoUnterminated, ""}));
  std::filesystem::resize_file(memoPath, 600);
  EXPECT_EQ(decode(), (Row{ErrMemoBeyondEnd, ""}));
}

// Memo text is transcoded as C text is: from the page byte 29 names, and
// nothing is guessed when it names none.
TEST(MemoRead, TextIsTranscodedLikeCharacterFields) {
  struct Case {
    const char* Name;
    std::uint8_t LanguageDriver;
    std::string Stored;
    DbfValueKind Kind;
    std::int16_t Code;
    std::string Text;
    std::string Reason;
  };
  // Stored holds the bytes in the memo file and Text the UTF-8 they must become: 0x82 in CP850 and
  // 0xE9 in CP1252 are both é, and 0x80 in CP1252 is the euro sign. Without a code page plain
  // ASCII still passes, and the first byte beyond it makes the value invalid.
  const Case cases[] = {
      {"CP850", 0x02, "caf\x82", DbfValueKind::Text, 0, "caf\xc3\xa9", ""},
      {"CP1252", 0x03, "caf\xe9 \x80", DbfValueKind::Text, 0, "caf\xc3\xa9 \xe2\x82\xac", ""},
      {"CP1252 has no 0x81", 0x03, "a\x81", DbfValueKind::Invalid, ErrNoCharacter, "",
       "no such character in code page CP1252"},
      {"no code page, ASCII", 0x00, "plain", DbfValueKind::Text, 0, "plain", ""},
      {"no code page", 0x00, "caf\xe9", DbfValueKind::Invalid, ErrNoCodePage, "",
       "the table states no code page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    Bytes table = MakeV3({{"NOTES", 'M', 10}}, 1, 0x83);
    Patch(table, 29, c.LanguageDriver);
    Append(table, BytesOf("          1"));
    WriteBytes(dir.File("c.dbf"), table);
    Bytes memo = MemoHeader(2);
    Append(memo, MemoBlocks(c.Stored));
    WriteBytes(dir.File("c.dbt"), memo);
    DbfTable t;
    OpenTable(t, dir.File("c.dbf"));
    DbfCodePage page;
    // The page is taken from the opened table's header, so this has to follow OpenTable.
    DbfCodePageOpen(page, t);
    DbfMemoFile m;
    DbfMemoOpen(m, t);
    DbfReadRecord(t, 1);
    DbfValue value;
    DbfReadMemo(t, m, page, 0, value);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_EQ(value.Kind, c.Kind);
    EXPECT_EQ(value.Text, c.Text);
    if (c.Kind == DbfValueKind::Invalid) {
      EXPECT_EQ(value.Reason, c.Reason);
    }
    // Written back, the text is stored in the same page; what the page
    // cannot hold is refused before anything is written.
    if (c.Kind == DbfValueKind::Text) {
      DbfWriteMemo(t, m, page, 0, c.Text);
      ASSERT_TRUE(DbfOk) << DbfError;
      Bytes after = ReadBytes(dir.File("c.dbt"));
      // The file was two blocks long, so the text written back starts in block 2 at byte 1024.
      // Equal bytes there show that the conversion runs both ways without loss.
      EXPECT_EQ(std::string(after.begin() + 1024, after.begin() + 1024 + c.Stored.size()),
                c.Stored);
    } else {
      Bytes before = ReadBytes(dir.File("c.dbt"));
      // Each text is valid UTF-8 that the table cannot store: é where no code page is named, and
      // U+0081, which CP1252 lacks.
      DbfWriteMemo(t, m, page, 0, c.Code == ErrNoCodePage ? "caf\xc3\xa9" : "\xc2\x81");
      EXPECT_EQ(DbfError, c.Code);
      EXPECT_EQ(ReadBytes(dir.File("c.dbt")), before);
    }
    DbfMemoClose(m);
    DbfClose(t);
  }
}
