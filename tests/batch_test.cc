// The batch decoder against DbfReadValue and DbfReadMemo, record by record:
// every type, every code page, every invalid spelling and random bytes, in
// blocks the caller read and in runs read through the handle; and the
// decoder's own refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch_agreement.h"
#include "memo/memo.h"
#include "test_support.h"
#include "value/value.h"

namespace pf = dbf::platform;

namespace {

// The fields of the differential table and, per field, spellings that cover
// its values, its nulls and its invalid forms.
struct Column {
  // Name, type, width and decimals come from the initializer; Layout fills in the offset on its
  // own copy, so this one stays 0.
  DbfField Field;
  // Raw bytes for the field, normally as wide as it is. Records leaves blanks after a shorter one
  // and cuts a longer one to the width.
  std::vector<std::string> Spellings;
};

// Several spellings sit on either side of a limit. In BIG, 9223372036854775807 is the largest
// signed 64-bit integer and 9223372036854775808 is one too many; in BORN, 2000 has a 29 February
// and 1900 has none; in NOTE, 4294967295 is the last number that fits in 32 unsigned bits. ODD has
// a type letter outside the usual ones, so the unknown kind is decoded too.
std::vector<Column> Columns() {
  return {
      {{"TEXT", 'C', 10, 0, 0},
       {"ALPHA     ", "  lead    ", "", "a,b\"c\n   ", std::string("x\0y      ", 10),
        "\xe9t\xe9      ", "\x80\x81\xfe\xff      ", "\x82\xa0\x82\xa2      ", "\x82         ",
        "\xc3\xa9t\xc3\xa9    ", "\xc3         ", std::string(10, '\0'), "tail\x82     "}},
      {{"ONE", 'C', 1, 0, 0}, {"A", " ", "\x82", "\xe9", std::string(1, '\0'), ","}},
      {{"QTY", 'N', 5, 0, 0},
       {"   42", "-0042", "+  7 ", "    -", "  .  ", "1,5  ", "1 2  ", "*****", "  ** ", "nan  ",
        "     ", std::string(5, '\0'), "12\0\0\0", "1e3  ", "-1E+2", "00000", "99999"}},
      {{"AMOUNT", 'N', 12, 3, 0},
       {"   -1234.500", "        .5  ", "       -0.00", " 1.5e-3     ", "  123456789.",
        "           ", "   12.34.5  ", "8.401E+09   ", "  -.        ", "1e999999999 ",
        "  +0000.010 ", "9999999.9999"}},
      {{"BIG", 'N', 22, 0, 0},
       {"   9223372036854775807", "  -9223372036854775808", "   9223372036854775808",
        "  18446744073709551616", "     123456789012345678", "  1234567890123456.789",
        "                     1", "1e20                  ", "   0.1234567890123456789",
        "  9007199254740993.0001"}},
      {{"BORN", 'D', 8, 0, 0},
       {"19991231", "20000229", "19000229", "00010101", "99991231", "19990231", "20241200",
        "1999 1 1", "        ", "00000000", std::string(8, '\0'), "       0", "abcdefgh",
        "19700101", "19691231"}},
      {{"OK", 'L', 1, 0, 0}, {"T", "t", "Y", "y", "F", "f", "N", "n", "?", " ", "x", "1"}},
      {{"NOTE", 'M', 10, 0, 0},
       {"         1", "1         ", "0000000000", "          ", "12345678901", "       abc",
        "4294967295", "4294967296", std::string(10, '\0'), "   00017  "}},
      {{"WIDE", 'L', 3, 0, 0}, {"  T", "T  ", " ? ", "TT ", "   "}},
      {{"ODD", 'X', 4, 0, 0}, {"abcd", "    "}},
  };
}

// A handle of the columns' fields, with its record buffer, as DbfOpen
// leaves one (nothing is read through it).
DbfTable Layout(const std::vector<Column>& columns) {
  DbfTable table;
  // Byte 0 of a record is the deletion flag, so the first field starts at 1. For Columns() the
  // fields start at 1, 11, 12, 17, 29, 51, 59, 60, 70 and 73.
  std::int16_t offset = 1;
  for (const Column& c : columns) {
    DbfField f = c.Field;
    f.Offset = offset;
    offset = static_cast<std::int16_t>(offset + f.Length);
    table.Fields.push_back(f);
  }
  table.FieldCount = static_cast<std::int16_t>(columns.size());
  // After the loop the offset is one past the last field, which is the record length: 73 + 4 = 77
  // for Columns().
  table.RecordLength = static_cast<std::uint16_t>(offset);
  // ExpectAgreement copies whole records into this buffer, so it must hold RecordLength bytes.
  table.RecordBuffer.assign(table.RecordLength, ' ');
  return table;
}

// Records that take each field's spellings in turn, then random ones drawn
// from bytes that make numbers, dates and text of every page.
std::vector<std::uint8_t> Records(const DbfTable& table, const std::vector<Column>& columns,
                                  std::size_t randomCount) {
  // The longest list decides how many spelling records there are, and shorter lists start over.
  // QTY has 17 spellings, so Columns() gives 17 such records before the random ones.
  std::size_t most = 0;
  for (const Column& c : columns) most = std::max(most, c.Spellings.size());
  std::vector<std::uint8_t> block;
  // The fixed seed gives the same records on every run, so a reported row can be reproduced.
  std::mt19937 random(20261224);
  static constexpr char kAlphabet[] = "0123456789 .-+eE*T?F\0\x80\xa0\xe9\x82\xc3,\"";
  // The length is passed explicitly because the alphabet contains a NUL of its own; the - 1 drops
  // only the terminator of the literal.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (std::size_t r = 0; r < most + randomCount; ++r) {
    std::vector<std::uint8_t> record(table.RecordLength, ' ');
    // Mixes the flags: records 3 and 10 (from 0) are deleted, record 5 has '#'. Disagreement
    // expects the Deleted mask to be set for '*' alone, so '#' must count as not deleted. Where
    // both conditions hold, as at 38, '*' wins.
    record[0] = r % 7 == 3 ? '*' : r % 11 == 5 ? '#' : ' ';
    for (std::size_t f = 0; f < columns.size(); ++f) {
      const DbfField& field = table.Fields[f];
      std::uint8_t* at = record.data() + field.Offset;
      if (r < most) {
        const std::string& s = columns[f].Spellings[r % columns[f].Spellings.size()];
        std::memcpy(at, s.data(), std::min<std::size_t>(s.size(), field.Length));
      } else {
        for (std::size_t k = 0; k < field.Length; ++k) {
          at[k] = static_cast<std::uint8_t>(alphabet[random() % alphabet.size()]);
        }
        if (random() % 3 == 0) {  // plain shapes more often
          // A 32-bit draw less 2^30 lies between -1073741824 and 3221225471, so both signs occur.
          // It is right-aligned in the field; when it has too many digits, as it mostly does for
          // the five bytes of QTY, the random bytes stay.
          std::string n = std::to_string(static_cast<std::int64_t>(random()) - (1 << 30));
          if (n.size() <= field.Length) {
            std::memset(at, ' ', field.Length);
            std::memcpy(at + field.Length - n.size(), n.data(), n.size());
          }
        }
      }
    }
    // Records lie end to end with no header or end marker, the form DbfBatchDecode takes; row r
    // starts at r * RecordLength.
    block.insert(block.end(), record.begin(), record.end());
  }
  return block;
}

// Opens a code page by name, with an unopened table that carries only a file name. A failure is
// recorded against the running test, but the page is still returned.
DbfCodePage Page(const char* name) {
  DbfCodePage page;
  DbfTable none;
  none.FileName = "/nonexistent/batch.dbf";
  DbfCodePageOpen(page, none, name);
  EXPECT_TRUE(DbfOk) << name;
  return page;
}

// Every row of every column of a decoded block against the one-field reads.
void ExpectAgreement(DbfTable& table, const DbfCodePage& page, DbfMemoFile* memo,
                     const DbfBatch& batch, const std::uint8_t* block) {
  int failures = 0;
  // Stops after the row that brings the count to five, so one systematic difference doesn't flood
  // the output with thousands of lines.
  for (std::int32_t row = 0; row < batch.Rows && failures < 5; ++row) {
    // The one-field reads take their bytes from RecordBuffer, so the row must be placed there
    // before its columns are compared. This overwrites whatever record the table held, and block
    // must be the very block the batch was decoded from.
    std::memcpy(table.RecordBuffer.data(),
                block + static_cast<std::size_t>(row) * table.RecordLength, table.RecordLength);
    for (std::size_t c = 0; c < batch.Columns.size(); ++c) {
      std::string wrong = batch_agreement::Disagreement(table, page, memo, batch, c, row);
      if (!wrong.empty()) {
        ADD_FAILURE() << page.Name << ": " << wrong;
        ++failures;
      }
    }
  }
}

constexpr std::uint8_t kAll = DbfOutText | DbfOutInt64 | DbfOutDouble;

}  // namespace

// Every type, spelling and code page, trailing blanks dropped and kept, with
// every output and with each one alone.
TEST(BatchDecode, AgreesWithTheOneFieldReadOnEveryTypePageAndSpelling) {
  std::vector<Column> columns = Columns();
  DbfTable table = Layout(columns);
  // Gives 3017 records: the 17 that walk through the spellings, then 3000 random ones.
  std::vector<std::uint8_t> block = Records(table, columns, 3000);
  std::size_t count = block.size() / table.RecordLength;
  for (const char* name : {"", "CP850", "CP1252", "CP437", "CP866", "UTF-8", "CP932", "CP936"}) {
    DbfCodePage page = Page(name);
    for (bool keep : {false, true}) {
      for (std::uint8_t outputs : {kAll, DbfOutText, DbfOutInt64, DbfOutDouble}) {
        DbfBatch batch;
        // Set before DbfBatchPrepare. Disagreement hands the same options to DbfReadValue, so both
        // readings treat trailing blanks alike.
        batch.Options.KeepTrailing = keep;
        for (int f = 0; f < table.FieldCount; ++f) DbfBatchAddColumn(batch, f, outputs);
        DbfBatchPrepare(batch, table, page);
        ASSERT_TRUE(DbfOk);
        DbfBatchDecode(batch, block.data(), count);
        ASSERT_TRUE(DbfOk) << DbfError;
        ASSERT_EQ(batch.Rows, static_cast<std::int32_t>(count));
        // No memo file is attached, so a memo pointer whose text is asked for must come out as
        // ErrMemoUnavailable; without text output its block number is compared instead.
        ExpectAgreement(table, page, nullptr, batch, block.data());
      }
    }
  }
}

// Decoding again into the same batch leaves nothing of the larger decode
// before it, and an empty block is no failure.
TEST(BatchDecode, ReusedBatchesHoldOnlyTheLastDecode) {
  std::vector<Column> columns = Columns();
  DbfTable table = Layout(columns);
  std::vector<std::uint8_t> block = Records(table, columns, 200);
  DbfCodePage page = Page("CP850");
  DbfBatch batch;
  for (int f = 0; f < table.FieldCount; ++f) DbfBatchAddColumn(batch, f, kAll);
  DbfBatchPrepare(batch, table, page);
  DbfBatchDecode(batch, block.data(), block.size() / table.RecordLength);
  // The first decode covers 217 records; this one covers 20 from the middle of the same block, so
  // rows left over from the larger decode would show up in the sizes below.
  const std::uint8_t* tail = block.data() + 150 * table.RecordLength;
  DbfBatchDecode(batch, tail, 20);
  ASSERT_TRUE(DbfOk);
  ASSERT_EQ(batch.Rows, 20);
  for (const DbfBatchColumn& c : batch.Columns) {
    EXPECT_EQ(c.Null.size(), 20u);
    if (!c.Offsets.empty()) {
      // Offsets has one entry more than there are rows, and the last one is the end of the text.
      // Leftover bytes from the first decode would make Bytes longer than that.
      EXPECT_EQ(static_cast<std::size_t>(c.Offsets[20]), c.Bytes.size());
    }
  }
  ExpectAgreement(table, page, nullptr, batch, tail);
  DbfBatchDecode(batch, tail, 0);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(batch.Rows, 0);
  // Even with no rows the closing offset remains, so the rule of rows + 1 entries holds for an
  // empty block.
  EXPECT_EQ(batch.Columns[0].Offsets.size(), 1u);
  EXPECT_TRUE(batch.Columns[0].Bytes.empty());
}

TEST(BatchDecode, RefusesWhatItCannotDecode) {
  // The decoder's codes have texts of their own, unlike any other code's.
  EXPECT_EQ(DbfStatusText(ErrBatchNotPrepared), "Batch not prepared for this table");
  EXPECT_EQ(DbfStatusText(ErrBatchBadBlock), "Block is no run of whole records");
  // Walks the codes 0 to 255 to show that a caller can tell these two refusals from the others by
  // their text alone.
  for (std::int16_t code = 0; code < 256; ++code) {
    if (code == ErrBatchNotPrepared || code == ErrBatchBadBlock) continue;
    EXPECT_NE(DbfStatusText(code), DbfStatusText(ErrBatchNotPrepared)) << code;
    EXPECT_NE(DbfStatusText(code), DbfStatusText(ErrBatchBadBlock)) << code;
  }
  std::vector<Column> columns = Columns();
  DbfTable table = Layout(columns);
  DbfCodePage page = Page("");
  std::vector<std::uint8_t> block(table.RecordLength, ' ');
  DbfBatch batch;
  DbfBatchDecode(batch, block.data(), 1);
  EXPECT_EQ(DbfError, ErrBatchNotPrepared);
  EXPECT_FALSE(DbfOk);
  // The two nearest indexes outside the table: one before the first field and one past the last.
  // Column 0 is valid, so a single bad column has to refuse the whole batch, and the failed
  // prepare must leave it unusable for decoding.
  for (int field : {-1, int{table.FieldCount}}) {
    DbfBatch bad;
    DbfBatchAddColumn(bad, 0, kAll);
    DbfBatchAddColumn(bad, field, kAll);
    DbfBatchPrepare(bad, table, page);
    EXPECT_EQ(DbfError, ErrNoSuchField) << field;
    DbfBatchDecode(bad, block.data(), 1);
    EXPECT_EQ(DbfError, ErrBatchNotPrepared) << field;
  }
  DbfTable shrunk = Layout(columns);
  // QTY is 5 bytes wide and now starts at byte 76 of a 77-byte record, so it would end at 81. The
  // field index is valid, so only a check of the extent can refuse it.
  shrunk.Fields[2].Offset = static_cast<std::int16_t>(shrunk.RecordLength - 1);  // reaches past
  DbfBatch past;
  DbfBatchAddColumn(past, 2, kAll);
  DbfBatchPrepare(past, shrunk, page);
  EXPECT_EQ(DbfError, ErrNoSuchField);
  DbfBatch ok;
  DbfBatchAddColumn(ok, 0, kAll);
  DbfBatchPrepare(ok, table, page);
  // The batch is prepared here, so the null block with a count of 3 is the sole cause of the
  // refusal.
  DbfBatchDecode(ok, nullptr, 3);
  EXPECT_EQ(DbfError, ErrBatchBadBlock);
  DbfValue value;
  // No decode into ok has succeeded, so there is no row to explain and the request itself has to
  // fail.
  DbfBatchReason(ok, 0, 0, value);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

// Runs read through the handle: whole runs, the last short one, a file cut
// inside a record, and positions outside the table; RecordBuffer untouched.
TEST(BatchRead, ReadsRunsThroughTheHandle) {
  TempDir dir;
  std::string path = dir.File("run.dbf");
  DbfField fields[] = {{"NAME", 'C', 12, 0, 0}, {"N", 'N', 9, 2, 0}, {"D", 'D', 8, 0, 0}};
  DbfTable table;
  DbfCreate(table, path, 3, fields);
  DbfCodePage none;
  for (int n = 1; n <= 1000; ++n) {
    DbfWriteText(table, none, 0, "row " + std::to_string(n));
    DbfWriteInteger(table, 1, n * 3);
    // 1 + n % 28 stays within 1 to 28, so each date is valid.
    DbfWriteDate(table, 2, DbfDate{2000, 1, static_cast<std::uint8_t>(1 + n % 28)});
    DbfAppendRecord(table);
  }
  DbfClose(table);
  ASSERT_TRUE(DbfOk);
  Bytes bytes = ReadBytes(path);
  // A record is 1 + 12 + 9 + 8 = 30 bytes, so 20 bytes of record 1000 remain.
  bytes.resize(bytes.size() - 1 - 10);  // no end marker, record 1000 cut
  WriteBytes(path, bytes);

  OpenTable(table, path);
  // The count still includes the cut record, so the shortage comes to light only when the run that
  // contains it is read.
  ASSERT_EQ(table.RecordCount, 1000);
  std::vector<std::uint8_t> buffer = table.RecordBuffer;
  DbfBatch batch;
  for (int f = 0; f < 3; ++f) DbfBatchAddColumn(batch, f, kAll);
  DbfBatchPrepare(batch, table, none);
  std::int32_t seen = 0;
  // Runs start at 1, 257, 513 and 769. The last could hold 1000 - 769 + 1 = 232 records, of which
  // 231 are whole; 3 * 256 + 231 gives the 999 expected below.
  for (std::int32_t first = 1; first <= 999; first += 256) {
    DbfBatchRead(batch, table, first, 256);
    std::int32_t expected = std::min(256, 1000 - first + 1);
    if (first + 255 >= 1000) {
      // The error doesn't void the run: the whole records before the cut are decoded and checked
      // like those of the other runs.
      EXPECT_EQ(DbfError, ErrPartialRecord);
      --expected;  // the cut record is not decoded
    } else {
      ASSERT_TRUE(DbfOk) << DbfError;
    }
    ASSERT_EQ(batch.Rows, expected);
    EXPECT_EQ(batch.FirstRecord, first);
    for (std::int32_t row = 0; row < batch.Rows; ++row) {
      EXPECT_EQ(batch_agreement::Text(batch.Columns[0], row), "row " + std::to_string(first + row));
      EXPECT_EQ(batch.Columns[1].Int64[static_cast<std::size_t>(row)], 3 * (first + row));
    }
    seen += batch.Rows;
  }
  EXPECT_EQ(seen, 999);
  EXPECT_EQ(table.RecordBuffer, buffer);
  struct Refusal {
    std::int32_t First, Count;
    std::int16_t Code;
  };
  // Record numbers start at 1, so 0 is an invalid position, as is a negative count; 1001 is a
  // well-formed position just past the last record and gets a different code.
  for (Refusal r : {Refusal{0, 5, pf::IoInvalidPosition}, Refusal{1, -1, pf::IoInvalidPosition},
                    Refusal{1001, 5, ErrBeyondEof}}) {
    DbfBatchRead(batch, table, r.First, r.Count);
    EXPECT_EQ(DbfError, r.Code) << r.First;
    // The batch still held rows from the call before the first refusal, so a refused read has to
    // clear them rather than leave old data to be taken for new.
    EXPECT_EQ(batch.Rows, 0);
  }
  {
    // Makes the file read fail until the end of this block; the batch must pass the device's code
    // on and hold no rows.
    ScopedStepFault fault(pf::FileStep::Read, pf::IoDeviceFault);
    DbfBatchRead(batch, table, 1, 10);
    EXPECT_EQ(DbfError, pf::IoDeviceFault);
    EXPECT_EQ(batch.Rows, 0);
  }
  DbfTable other = Layout(Columns());
  DbfBatchRead(batch, other, 1, 1);  // prepared for another layout
  EXPECT_EQ(DbfError, ErrBatchNotPrepared);
  DbfClose(table);
}

// Memo text through the memo layer: present, beyond the file, unended, and
// the memo file missing; each row as DbfReadMemo reads it.
TEST(BatchDecode, ReadsMemoTextAsTheMemoLayerDoes) {
  TempDir dir;
  std::string path = dir.File("memo.dbf");
  DbfField fields[] = {{"ID", 'N', 4, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  DbfTable table;
  DbfCodePage page = Page("CP850");
  DbfCreateWithCodePage(table, path, 2, fields, "CP850");
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  ASSERT_TRUE(memo.Available);
  // A null entry means a real memo is written for that record; the others are pointer bytes put
  // into the field as they stand: a block past the end of the file, a blank, and one that is no
  // number.
  const char* pointers[] = {nullptr, nullptr, "      9999", "          ", "       abc", nullptr};
  for (int n = 0; n < 6; ++n) {
    DbfWriteInteger(table, 0, n);
    if (pointers[n] == nullptr) {
      DbfWriteMemo(table, memo, page, 1, "memo \xc3\xa9 " + std::to_string(n));
      ASSERT_TRUE(DbfOk);
    } else {
      std::memcpy(table.RecordBuffer.data() + fields[1].Offset, pointers[n], 10);
    }
    DbfAppendRecord(table);
  }
  DbfClose(table);
  DbfMemoClose(memo);
  // A memo that runs to the end of the file without its terminator.
  Bytes dbt = ReadBytes(DbfMemoFileName(path));
  // The last 512-byte block belongs to the memo of the sixth record, which was written last.
  // Filling it with 'x' removes its terminator and leaves the other memos as they were.
  std::size_t last = dbt.size() - 512;
  std::memset(dbt.data() + last, 'x', 512);
  WriteBytes(DbfMemoFileName(path), dbt);

  // The pass with the memo file present must come first, since the second pass deletes it.
  for (bool missing : {false, true}) {
    if (missing) std::remove(DbfMemoFileName(path).c_str());
    OpenTable(table, path);
    DbfMemoOpen(memo, table);
    DbfBatch batch;
    DbfBatchAddColumn(batch, 0, kAll);
    DbfBatchAddColumn(batch, 1, kAll);
    // Attached before the batch is prepared, and the memo stays open until the rows have been
    // compared, because ExpectAgreement reads through it as well.
    DbfMemoUseInBatch(batch, memo);
    DbfBatchPrepare(batch, table, page);
    // Asks for more records than the table has; the run ends at the sixth without an error.
    DbfBatchRead(batch, table, 1, 100);
    ASSERT_TRUE(DbfOk);
    ASSERT_EQ(batch.Rows, 6);
    // After a read through the handle the raw records are in batch.Block, which supplies the rows
    // for the one-field reads.
    ExpectAgreement(table, page, &memo, batch, batch.Block.data());
    // With the file present the invalid rows are 9999, abc and the unended memo. Without it the
    // two other real memos fail as well, which makes 5. The blank pointer is null, not invalid, in
    // both passes.
    EXPECT_EQ(batch.Columns[1].InvalidCount, missing ? 5 : 3);
    if (!missing) {
      EXPECT_EQ(batch_agreement::Text(batch.Columns[1], 0), "memo \xc3\xa9 0");
    }
    DbfMemoClose(memo);
    DbfClose(table);
  }
}

// Threads decode blocks of one table at once, sharing the table and the
// code page, each with its own batch.
TEST(BatchDecode, ThreadsShareATableAndItsCodePage) {
  std::vector<Column> columns = Columns();
  DbfTable table = Layout(columns);
  std::vector<std::uint8_t> block = Records(table, columns, 4000);
  std::size_t count = block.size() / table.RecordLength;
  DbfCodePage page = Page("CP1252");
  DbfBatch whole;
  for (int f = 0; f < table.FieldCount; ++f) DbfBatchAddColumn(whole, f, kAll);
  DbfBatchPrepare(whole, table, page);
  // Decoded on this thread before the others start, as the reference for the joined parts.
  DbfBatchDecode(whole, block.data(), count);
  constexpr std::size_t kParts = 6;
  // Sized before any thread starts, so the vector never reallocates under the references the
  // threads hold, and each thread writes only its own element.
  std::vector<DbfBatch> parts(kParts);
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < kParts; ++p) {
    // p is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, p] {
      DbfBatch& batch = parts[p];
      for (int f = 0; f < table.FieldCount; ++f) DbfBatchAddColumn(batch, f, kAll);
      DbfBatchPrepare(batch, table, page);
      // Each part ends where the next begins, so no record is skipped or decoded twice even when
      // the count doesn't divide evenly: 4017 records give 0 to 669, 669 to 1339 and so on.
      std::size_t from = count * p / kParts;
      std::size_t to = count * (p + 1) / kParts;
      DbfBatchDecode(batch, block.data() + from * table.RecordLength, to - from);
    });
  }
  for (std::thread& t : threads) t.join();
  // Runs on across the parts, turning row r of a part into its row in the whole decode.
  std::size_t row = 0;
  for (const DbfBatch& batch : parts) {
    for (std::int32_t r = 0; r < batch.Rows; ++r, ++row) {
      for (std::size_t c = 0; c < batch.Columns.size(); ++c) {
        ASSERT_EQ(batch_agreement::Text(batch.Columns[c], r),
                  batch_agreement::Text(whole.Columns[c], static_cast<std::int32_t>(row)));
        ASSERT_EQ(batch.Columns[c].Code[static_cast<std::size_t>(r)], whole.Columns[c].Code[row]);
      }
    }
  }
  // Failures inside the threads aren't asserted there; a part that decoded too few rows shows up
  // here as a short total.
  EXPECT_EQ(row, count);
}
