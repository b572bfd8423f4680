// The C++ API (cpp/dbf.h): statuses that carry the library's code and a
// message naming where, handles that move but never copy and close
// themselves, transactions that roll back unless committed, family tables
// read through the same Table, and the Reader's blocks over threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "cpp/dbf.h"
#include "test_support.h"

namespace {

// Tests address these fields by position, 0 for NAME up to 4 for NOTE, so reordering them breaks
// the numbers used further down. Widths matter too: "item5000" fits NAME's 10 bytes, while the 19
// bytes of "far too long a name" are meant not to.
const DbfField kFields[] = {{"NAME", 'C', 10, 0, 0},
                            {"PRICE", 'N', 8, 2, 0},
                            {"BORN", 'D', 8, 0, 0},
                            {"OK", 'L', 1, 0, 0},
                            {"NOTE", 'M', 10, 0, 0}};

// A table of the fields above with count records: NAME "item<n>",
// PRICE n / 4, and the rest null.
std::string MakeTable(const TempDir& dir, const std::string& name, std::int32_t count) {
  std::string path = dir.File(name);
  dbf::Result<dbf::Table> table = dbf::Table::Create(path, kFields);
  EXPECT_TRUE(table.Ok()) << table.status().Message();
  for (std::int32_t n = 1; n <= count; ++n) {
    // Starts from a blank record, so fields left unset below carry nothing over from the record
    // before.
    EXPECT_TRUE(table->ClearRecord().Ok());
    EXPECT_TRUE(table->SetText(0, "item" + std::to_string(n)).Ok());
    // Quarters need at most two decimals (n = 3 gives 0.75) and are exact in binary, so PRICE
    // stores them without rounding and the Reader test can compare doubles for equality.
    EXPECT_TRUE(table->SetDouble(1, n / 4.0).Ok());
    EXPECT_TRUE(table->Append().Ok());
  }
  // Closed by hand so that a failure shows; the destructor would report nothing. Callers open the
  // file again by its path.
  EXPECT_TRUE(table->Close().Ok());
  return path;
}

// Opens a handle of its own, so the count comes from the file and not from the memory of the
// handle under test. A failed open gives -1, which no real count equals.
std::int32_t CountOnDisk(const std::string& path) {
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  EXPECT_TRUE(table.Ok()) << table.status().Message();
  return table.Ok() ? table->RecordCount() : -1;
}

// Reads record n first, which replaces the table's current record and any unsaved values in it. A
// failed read and a null field both give "<null>"; the expectations tell them apart.
std::string TextOf(dbf::Table& table, std::int32_t n, int field) {
  EXPECT_TRUE(table.Read(n).Ok());
  dbf::Result<std::optional<std::string>> text = table.GetText(field);
  EXPECT_TRUE(text.Ok()) << text.status().Message();
  return text.Ok() && text->has_value() ? **text : "<null>";
}

// Works on copies in the temporary directory, so no test touches the fixtures. The memo file is
// copied beside the table under the same stem, although the returned path names just the .dbf.
std::string Family(const TempDir& dir) {
  WriteBytes(dir.File("family.dbf"), ReadBytes(std::string(DBF_TEST_FIXTURES) + "/family.dbf"));
  WriteBytes(dir.File("family.fpt"), ReadBytes(std::string(DBF_TEST_FIXTURES) + "/family.fpt"));
  return dir.File("family.dbf");
}

TEST(CppStatus, SuccessIsEmptyAndFailureKeepsCodeAndMessage) {
  dbf::Status ok;
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Code(), 0);
  EXPECT_EQ(ok.Message(), "");
  // Code 0 is success whatever text comes with it, so the text is dropped.
  EXPECT_TRUE(dbf::Status(0, "ignored").Message().empty());

  dbf::Status failed(ErrBeyondEof, "t.dbf: record 9: Tried to read beyond EOF");
  dbf::Status copy = failed;
  EXPECT_FALSE(copy.Ok());
  EXPECT_EQ(copy.Code(), ErrBeyondEof);
  EXPECT_EQ(copy.Message(), failed.Message());
  copy = dbf::Status();
  EXPECT_TRUE(copy.Ok());
  EXPECT_EQ(failed.Code(), ErrBeyondEof);  // the copy was its own

  // The pair's code with the library's words for it.
  DbfTable table;
  // The table was never opened, so this read fails and leaves its code in the thread's DbfError.
  // The next line has to follow directly, because another library call could replace that code
  // before StatusFromPair picks it up.
  DbfReadRecord(table, 1);
  dbf::Status fromPair = dbf::StatusFromPair("here");
  EXPECT_EQ(fromPair.Code(), DbfError);
  EXPECT_EQ(fromPair.Message(), std::string("here: ") + DbfLastMessage());
}

TEST(CppStatus, ResultHoldsAValueOrWhyNot) {
  dbf::Result<int> value(7);
  ASSERT_TRUE(value.Ok());
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(value.ValueOr(1), 7);
  dbf::Result<int> failed(dbf::Status(ErrNoSuchField, "no"));
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.status().Code(), ErrNoSuchField);
  EXPECT_EQ(failed.ValueOr(1), 1);
  // Taking the value of a failed Result ends the process. EXPECT_DEATH runs the statement in a
  // child process, so the test itself goes on.
  EXPECT_DEATH((void)failed.Value(), "");
  // A Result made from a success status would hold neither a value nor a reason, so constructing
  // one ends the process as well.
  EXPECT_DEATH((void)dbf::Result<int>(dbf::Status()), "");
}

// Each failure names its code, the library's text and where it happened.
TEST(CppErrors, CarryCodeAndMessage) {
  TempDir dir;
  std::string path = MakeTable(dir, "t.dbf", 3);
  std::string family = Family(dir);
  // The first byte is read as the version: 't' is 0x74, the value the expected message names.
  WriteBytes(dir.File("junk.dbf"), BytesOf("this is no table, it only looks like one"));
  // One failure to provoke and what it must report. The steps run later, in the loop, and capture
  // by reference, so dir, path and family have to outlive the list. The steps that need an open
  // table open it themselves, so no failure carries over into the next case.
  struct Case {
    const char* what;
    std::function<dbf::Status()> step;
    std::int16_t code;
    std::string message;
  };
  std::vector<Case> cases = {
      {"missing file", [&] { return dbf::Table::Open(dir.File("none.dbf")).status(); },
       dbf::platform::IoFileNotFound, dir.File("none.dbf") + ": file not found"},
      {"not a table", [&] { return dbf::Table::Open(dir.File("junk.dbf")).status(); },
       ErrFamilyVersion, dir.File("junk.dbf") + ": version byte 0x74 is none of the family's"},
      {"beyond the end",
       [&] {
         dbf::Result<dbf::Table> t = dbf::Table::Open(path);
         // MakeTable wrote 3 records, so 4 is the first number past the end.
         return t->Read(4);
       },
       ErrBeyondEof, path + ": record 4: Tried to read beyond EOF"},
      {"no such field", [&] { return dbf::Table::Open(path)->FindField("colour").status(); },
       ErrNoSuchField, path + ": field colour: No such field"},
      {"text too long", [&] { return dbf::Table::Open(path)->SetText(0, "far too long a name"); },
       ErrValueTooLarge, path + ": field NAME: Value does not fit its field"},
      {"number into text", [&] { return dbf::Table::Open(path)->SetInteger(0, 5); }, ErrWrongType,
       path + ": field NAME: Value of a kind the field cannot hold"},
      {"invalid bytes",
       [&] {
         dbf::Result<dbf::Table> t = dbf::Table::Open(path);
         // Fills the record buffer and makes 2 the current record, the number that the message
         // must carry.
         EXPECT_TRUE(t->Read(2).Ok());
         DbfTable& raw = *t->Records();
         // Overwrites PRICE's full 8 bytes in the buffer, going around the typed setters. Nothing
         // is written back, so the file keeps its valid value for the cases that follow.
         std::memcpy(raw.RecordBuffer.data() + raw.Fields[1].Offset, "  12x.50", 8);
         return t->GetDouble(1).status();
       },
       ErrInvalidValue, path + ": record 2: field PRICE: Invalid field value: not a number"},
      {"family write", [&] { return dbf::Table::Open(family)->SetInteger(0, 1); },
       ErrFamilyReadOnly, family + ": Table opened for reading only"},
      {"family transaction", [&] { return dbf::Table::Open(family)->Begin().status(); },
       ErrFamilyReadOnly, family + ": Table opened for reading only"},
      {"closed table", [&] { return dbf::Table().Read(1); }, dbf::platform::IoFileNotOpen,
       "file not open"},
  };
  for (const Case& c : cases) {
    dbf::Status status = c.step();
    EXPECT_EQ(status.Code(), c.code) << c.what << ": " << status.Message();
    EXPECT_EQ(status.Message(), c.message) << c.what;
  }
}

// Writes in one scope and reads through a second handle, so the values checked come from the file.
// Record 1 has every field set; record 2 is blank and marked deleted.
TEST(CppTable, TypedValuesRoundTripThroughTheFile) {
  TempDir dir;
  std::string path = dir.File("v.dbf");
  {
    // Code page 850 has both ü and ß, so the name and the memo can come back unchanged.
    dbf::Result<dbf::Table> table = dbf::Table::Create(path, kFields, "CP850");
    ASSERT_TRUE(table.Ok()) << table.status().Message();
    EXPECT_EQ(table->CodePage(), "CP850");
    ASSERT_TRUE(table->SetText(0, "Zürich").Ok());
    // Three decimals do not fit PRICE's two. With the last argument true the value is rounded
    // instead of refused: 12.345 reads back as 12.35.
    ASSERT_TRUE(table->SetDecimalText(1, "12.345", true).Ok());
    ASSERT_TRUE(table->SetDate(2, DbfDate{2024, 2, 29}).Ok());
    ASSERT_TRUE(table->SetLogical(3, true).Ok());
    ASSERT_TRUE(table->SetText(4, "a memo, ß").Ok());
    ASSERT_TRUE(table->Append().Ok());
    ASSERT_TRUE(table->ClearRecord().Ok());
    // The mark goes into the record buffer, so it has to be set before the Append that stores it.
    ASSERT_TRUE(table->MarkDeleted(true).Ok());
    ASSERT_TRUE(table->Append().Ok());
    ASSERT_TRUE(table->Close().Ok());
    EXPECT_FALSE(table->IsOpen());
    EXPECT_TRUE(table->Close().Ok());  // closing a closed table
  }
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  ASSERT_TRUE(table.Ok()) << table.status().Message();
  EXPECT_FALSE(table->IsFamily());
  ASSERT_EQ(table->RecordCount(), 2);
  ASSERT_EQ(table->Fields().size(), 5U);
  EXPECT_EQ(table->Fields()[1].Name, "PRICE");
  // Field names are found without regard to case: "born" finds BORN at position 2.
  EXPECT_EQ(*table->FindField("born"), 2);

  ASSERT_TRUE(table->Read(1).Ok());
  // The first star takes the value out of the Result, the second out of the optional that stands
  // for null. Both must hold something.
  EXPECT_EQ(**table->GetText(0), "Zürich");
  EXPECT_EQ(**table->GetDecimalText(1), "12.35");
  EXPECT_DOUBLE_EQ(**table->GetDouble(1), 12.35);
  DbfDate born = **table->GetDate(2);
  EXPECT_EQ(born.Year, 2024);
  EXPECT_EQ(born.Month, 2);
  EXPECT_EQ(born.Day, 29);
  EXPECT_EQ(**table->GetLogical(3), true);
  EXPECT_EQ(**table->GetText(4), "a memo, ß");
  EXPECT_FALSE(*table->IsDeleted());
  // Asking a C field for a date is an error of kind, reported as a failure and not as null.
  EXPECT_EQ(table->GetDate(0).status().Code(), ErrWrongType);

  ASSERT_TRUE(table->Read(2).Ok());
  EXPECT_TRUE(*table->IsDeleted());
  EXPECT_EQ(*table->GetText(0), std::optional<std::string>(""));  // C has no null
  EXPECT_FALSE(table->GetDouble(1)->has_value());
  EXPECT_FALSE(table->GetDate(2)->has_value());
  EXPECT_FALSE(table->GetLogical(3)->has_value());
  EXPECT_FALSE(table->GetText(4)->has_value());
}

TEST(CppTable, IsMoveOnlyAndClosesOnDestruction) {
  // Checked while compiling. Two copies of a handle would both own one open file or transaction
  // and both try to end it, so ownership can move but not be shared.
  static_assert(!std::is_copy_constructible_v<dbf::Table>);
  static_assert(!std::is_copy_assignable_v<dbf::Table>);
  static_assert(std::is_nothrow_move_constructible_v<dbf::Table>);
  static_assert(std::is_nothrow_move_assignable_v<dbf::Table>);
  static_assert(!std::is_copy_constructible_v<dbf::Transaction>);
  static_assert(std::is_nothrow_move_constructible_v<dbf::Transaction>);
  static_assert(!std::is_copy_constructible_v<dbf::Reader>);
  static_assert(std::is_nothrow_move_constructible_v<dbf::Reader>);

  TempDir dir;
  std::string first = MakeTable(dir, "a.dbf", 1);
  std::string second = MakeTable(dir, "b.dbf", 1);
  {
    dbf::Result<dbf::Table> opened = dbf::Table::Open(first);
    ASSERT_TRUE(opened.Ok());
    dbf::Table table = std::move(*opened);
    // The Result still holds a Table after the move, but a closed one: calls on it answer with a
    // status.
    EXPECT_FALSE(opened->IsOpen());
    EXPECT_EQ(opened->Read(1).Code(), dbf::platform::IoFileNotOpen);
    ASSERT_TRUE(table.IsOpen());
    ASSERT_TRUE(table.Read(1).Ok());
    // Appends the record just read, taking the first file from 1 record to 2. The count is checked
    // on disk once the assignment below has closed this table.
    ASSERT_TRUE(table.Append().Ok());
    // Assigning another table closes this one: its count reaches the file.
    table = std::move(*dbf::Table::Open(second));
    EXPECT_EQ(table.FileName(), second);
    EXPECT_EQ(CountOnDisk(first), 2);
    ASSERT_TRUE(table.Read(1).Ok());
    ASSERT_TRUE(table.Append().Ok());
    // The destructor closes quietly: the thread's pair stays as it was.
    DbfError = ErrBeyondEof;
    DbfOk = false;
  }
  EXPECT_EQ(DbfError, ErrBeyondEof);
  EXPECT_FALSE(DbfOk);
  EXPECT_EQ(CountOnDisk(second), 2);
}

// A family table through the same Table: values of the family's kinds,
// memos from its .fpt, and every write refused.
TEST(CppTable, ReadsAFamilyTable) {
  TempDir dir;
  dbf::Result<dbf::Table> table = dbf::Table::Open(Family(dir));
  ASSERT_TRUE(table.Ok()) << table.status().Message();
  EXPECT_TRUE(table->IsFamily());
  EXPECT_NE(table->Family(), nullptr);
  EXPECT_EQ(table->RecordCount(), 4);
  ASSERT_TRUE(table->Read(1).Ok());
  struct Case {
    const char* field;
    std::string decimal;  // "" for a field read as text
    std::string text;
  };
  // The decimal texts are compared to the last digit, trailing zeros included: price must give
  // 12.3400, not 12.34.
  for (const Case& c :
       {Case{"id", "1", ""}, Case{"price", "12.3400", ""}, Case{"amount", "1234.50", ""},
        Case{"ratio", "0.1", ""}, Case{"name", "", "Müller, Jürgen"},
        Case{"note", "", "first memo\r\nline two, Grüße"}}) {
    dbf::Result<int> field = table->FindField(c.field);
    ASSERT_TRUE(field.Ok()) << c.field;
    if (!c.decimal.empty()) {
      dbf::Result<std::optional<std::string>> decimal = table->GetDecimalText(*field);
      ASSERT_TRUE(decimal.Ok()) << c.field << ": " << decimal.status().Message();
      EXPECT_EQ(**decimal, c.decimal) << c.field;
    } else {
      dbf::Result<std::optional<std::string>> text = table->GetText(*field);
      ASSERT_TRUE(text.Ok()) << c.field << ": " << text.status().Message();
      EXPECT_EQ(**text, c.text) << c.field;
    }
  }
  EXPECT_EQ(**table->GetLogical(*table->FindField("active")), true);
  // value() throws on a null, which fails the test, where a star on an empty optional would be
  // undefined.
  EXPECT_EQ(table->GetDate(*table->FindField("born"))->value().Year, 1999);
  ASSERT_TRUE(table->Read(2).Ok());
  EXPECT_FALSE(table->GetText(*table->FindField("name"))->has_value());  // null by flag
  // The braced list makes all five calls before the loop starts, so each write is refused on its
  // own account.
  for (dbf::Status status : {table->Write(1), table->Append(), table->ClearRecord(),
                             table->MarkDeleted(true), table->SetNull(0)}) {
    EXPECT_EQ(status.Code(), ErrFamilyReadOnly);
  }
  EXPECT_TRUE(table->Close().Ok());
}

// The state of both files as another handle sees them.
struct Seen {
  // -1 when the table could not be opened; firstName then holds the error's text, so a failed open
  // shows up in the comparison.
  std::int32_t count;
  std::string firstName;
  bool operator==(const Seen&) const = default;
};
Seen SeeTable(const std::string& path) {
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  if (!table.Ok()) return {-1, table.status().Message().data()};
  return {table->RecordCount(), TextOf(*table, 1, 0)};
}

// Writes a record, a changed first record and a memo inside the transaction.
void WriteInside(dbf::Table& table) {
  ASSERT_TRUE(table.Read(1).Ok());
  ASSERT_TRUE(table.SetText(0, "changed").Ok());
  // The memo text belongs to the memo file, so a rollback has to undo changes in two files.
  ASSERT_TRUE(table.SetText(4, "a memo written inside").Ok());
  ASSERT_TRUE(table.Write(1).Ok());
  // The buffer still holds the changed record, so this adds a copy of it at the end and the count
  // grows by one.
  ASSERT_TRUE(table.Append().Ok());
}

// Runs the same writes to four different ends. Three must leave the table and memo file as they
// were before; a commit must keep everything.
TEST(CppTransaction, RollsBackUnlessCommitted) {
  enum class End { Destroyed, RolledBack, TableClosedFirst, Committed };
  for (End end : {End::Destroyed, End::RolledBack, End::TableClosedFirst, End::Committed}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir dir;
    std::string path = MakeTable(dir, "t.dbf", 2);
    Seen before = SeeTable(path);
    // Compares the raw memo file, since a leftover memo that no record points to would not show
    // through the table.
    Bytes memoBefore = ReadBytes(dir.File("t.dbt"));
    {
      dbf::Result<dbf::Table> table = dbf::Table::Open(path);
      ASSERT_TRUE(table.Ok());
      // Declared after the table and so destroyed before it: in the Destroyed case the transaction
      // rolls back while its table is still open.
      dbf::Result<dbf::Transaction> tx = table->Begin();
      ASSERT_TRUE(tx.Ok()) << tx.status().Message();
      EXPECT_TRUE(tx->IsOpen());
      WriteInside(*table);
      // Refused while the transaction is open. The table stays open and the changes stay pending
      // for the end chosen below.
      EXPECT_EQ(table->Close().Code(), ErrInTransaction);
      switch (end) {
        case End::Destroyed:
          break;
        case End::RolledBack:
          ASSERT_TRUE(tx->Rollback().Ok());
          EXPECT_EQ(tx->Rollback().Code(), ErrNoTransaction);
          // Reads again through the same handle, which must give the restored record and not the
          // one it wrote.
          EXPECT_EQ(TextOf(*table, 1, 0), "item1");
          break;
        case End::TableClosedFirst: {
          dbf::Table closing = std::move(*table);  // ends here, with tx open
        }
          // The transaction follows the table through the move, and closing the table ended it.
          // The handle outlives that and answers with a status.
          EXPECT_FALSE(tx->IsOpen());
          EXPECT_EQ(tx->Commit().Code(), ErrNoTransaction);
          break;
        case End::Committed:
          ASSERT_TRUE(tx->Commit().Ok());
          EXPECT_FALSE(tx->IsOpen());
          EXPECT_EQ(tx->Commit().Code(), ErrNoTransaction);
          break;
      }
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    if (end == End::Committed) {
      // Two records from MakeTable and one appended inside make 3.
      EXPECT_EQ(SeeTable(path), (Seen{3, "changed"}));
      dbf::Result<dbf::Table> table = dbf::Table::Open(path);
      EXPECT_EQ(TextOf(*table, 1, 4), "a memo written inside");
    } else {
      EXPECT_EQ(SeeTable(path), before);
      EXPECT_EQ(ReadBytes(dir.File("t.dbt")), memoBefore);
    }
  }
}

TEST(CppTransaction, AMemoAfterARollbackReadsBack) {
  TempDir dir;
  std::string path = MakeTable(dir, "t.dbf", 1);
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  dbf::Result<dbf::Transaction> tx = table->Begin();
  WriteInside(*table);
  // The second round puts more records and memos into the same transaction. The rollback has to
  // restore the open handle as well as the files, because the same handle writes the next memo.
  WriteInside(*table);
  ASSERT_TRUE(tx->Rollback().Ok());
  ASSERT_TRUE(table->Read(1).Ok());
  ASSERT_TRUE(table->SetText(4, "after the rollback").Ok());
  ASSERT_TRUE(table->Write(1).Ok());
  ASSERT_TRUE(table->Close().Ok());
  dbf::Result<dbf::Table> again = dbf::Table::Open(path);
  EXPECT_EQ(TextOf(*again, 1, 4), "after the rollback");
  EXPECT_EQ(TextOf(*again, 1, 0), "item1");
}

TEST(CppTransaction, ALaterTransactionIsNotTheEarlierOnes) {
  TempDir dir;
  std::string path = MakeTable(dir, "t.dbf", 1);
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  dbf::Result<dbf::Transaction> first = table->Begin();
  ASSERT_TRUE(first->Commit().Ok());
  dbf::Result<dbf::Transaction> second = table->Begin();
  ASSERT_TRUE(second.Ok());
  WriteInside(*table);
  // The first, ended, must neither roll back nor commit the second.
  EXPECT_EQ(first->Rollback().Code(), ErrNoTransaction);
  { dbf::Transaction ended = std::move(*first); }
  // Destroying the ended handle must not have touched the transaction now open on the same table.
  EXPECT_TRUE(second->IsOpen());
  ASSERT_TRUE(second->Commit().Ok());
  EXPECT_EQ(table->RecordCount(), 2);
  EXPECT_EQ(table->Begin().Ok(), true);  // and ends here, rolling back nothing
}

TEST(CppTransaction, CommitsSeveralTablesTogether) {
  TempDir dir;
  std::string a = MakeTable(dir, "a.dbf", 1);
  std::string b = MakeTable(dir, "b.dbf", 1);
  Seen beforeA = SeeTable(a);
  Seen beforeB = SeeTable(b);
  {
    dbf::Result<dbf::Table> ta = dbf::Table::Open(a);
    dbf::Result<dbf::Table> tb = dbf::Table::Open(b);
    dbf::Result<dbf::Transaction> xa = ta->Begin();
    dbf::Result<dbf::Transaction> xb = tb->Begin();
    WriteInside(*ta);
    WriteInside(*tb);
    // The fault lasts only as long as this lambda, so the closing and reading afterwards run
    // without it.
    dbf::Status failed = [&] {
      ScopedStepFault fault(dbf::platform::FileStep::Sync, dbf::platform::IoDeviceFault);
      return dbf::CommitTogether({&*xa, &*xb});
    }();
    EXPECT_EQ(failed.Code(), dbf::platform::IoDeviceFault);
    EXPECT_NE(failed.Message().find("device fault"), std::string_view::npos) << failed.Message();
    // A failed commit ends both transactions too; there is nothing left to retry or roll back.
    EXPECT_FALSE(xa->IsOpen());
    EXPECT_FALSE(xb->IsOpen());
  }
  // Neither table may keep its half of the failed commit. Both are back at 1 record, which the
  // second attempt below relies on to reach 2.
  EXPECT_EQ(SeeTable(a), beforeA);
  EXPECT_EQ(SeeTable(b), beforeB);
  {
    dbf::Result<dbf::Table> ta = dbf::Table::Open(a);
    dbf::Result<dbf::Table> tb = dbf::Table::Open(b);
    dbf::Result<dbf::Transaction> xa = ta->Begin();
    dbf::Result<dbf::Transaction> xb = tb->Begin();
    WriteInside(*ta);
    WriteInside(*tb);
    ASSERT_TRUE(dbf::CommitTogether({&*xa, &*xb}).Ok());
    // Its transaction ended with the commit above, so it cannot be committed again.
    EXPECT_EQ(dbf::CommitTogether({&*xa}).Code(), ErrNoTransaction);
  }
  EXPECT_EQ(SeeTable(a), (Seen{2, "changed"}));
  EXPECT_EQ(SeeTable(b), (Seen{2, "changed"}));
}

// Every record once, in order, whatever the threads and block sizes.
TEST(CppReader, DeliversEveryRowOnceInOrder) {
  TempDir dir;
  const std::int32_t count = 5000;
  std::string path = MakeTable(dir, "r.dbf", count);
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  ASSERT_TRUE(table.Ok());
  struct Case {
    int threads;
    std::size_t block;
  };
  // The block sizes cover different remainders of 5000: 7 leaves 2 records over (714 blocks make
  // 4998), 4999 leaves 1, and 100 divides evenly into 50 blocks.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{4, 7}, Case{8, 100}, Case{3, 4999}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, blocks of " << c.block);
    dbf::ReaderOptions options;
    // The batch's columns follow this order, not the table's: price is Columns[0] although it is
    // field 1.
    options.Columns = {"price", "name"};
    options.Outputs = DbfOutText | DbfOutDouble;
    options.Threads = c.threads;
    options.BlockRecords = c.block;
    dbf::Result<dbf::Reader> reader = dbf::Reader::Open(*table, options);
    ASSERT_TRUE(reader.Ok()) << reader.status().Message();
    EXPECT_EQ(reader->Threads(), c.threads);
    std::int32_t next = 1;
    for (;;) {
      dbf::Result<bool> more = reader->Next();
      ASSERT_TRUE(more.Ok()) << more.status().Message();
      if (!*more) break;
      const DbfBatch& batch = reader->Batch();
      // next runs on across blocks, so a gap, a repeat or a block out of order fails here or in
      // the row checks.
      ASSERT_EQ(reader->FirstRecord(), next);
      for (std::int32_t i = 0; i < batch.Rows; ++i, ++next) {
        auto row = static_cast<std::size_t>(i);
        ASSERT_EQ(batch.Columns[0].Double[row], next / 4.0);
        const DbfBatchColumn& name = batch.Columns[1];
        // Texts lie end to end in Bytes, and row i spans Offsets[i] up to Offsets[i + 1]. With
        // "item1" and "item2" first, the offsets begin 0, 5, 10. The padding of the field is not
        // part of the text.
        ASSERT_EQ(
            std::string_view(name.Bytes.data() + name.Offsets[row],
                             static_cast<std::size_t>(name.Offsets[row + 1] - name.Offsets[row])),
            "item" + std::to_string(next));
      }
    }
    EXPECT_EQ(next, count + 1);
    // Asking again after the end gives false once more, not an error.
    dbf::Result<bool> after = reader->Next();
    EXPECT_TRUE(after.Ok() && !*after);
  }
}

TEST(CppReader, StopsAtAnInvalidValueOrAFailedRead) {
  TempDir dir;
  std::string path = MakeTable(dir, "r.dbf", 300);
  {
    dbf::Result<dbf::Table> table = dbf::Table::Open(path);
    ASSERT_TRUE(table->Read(123).Ok());
    DbfTable& raw = *table->Records();
    // The x makes PRICE unreadable as a number. Write stores the buffer's bytes as they stand, so
    // the bad value reaches the file for the Reader to find.
    std::memcpy(raw.RecordBuffer.data() + raw.Fields[1].Offset, "  1x.00", 7);
    ASSERT_TRUE(table->Write(123).Ok());
  }
  dbf::Result<dbf::Table> table = dbf::Table::Open(path);
  dbf::ReaderOptions options;
  options.Columns = {"price"};
  options.Threads = 4;
  // Record 123 falls in the third block, 101 to 150. That block is still delivered and the
  // following Next reports the stop, so 50 + 50 + 50 = 150 rows arrive.
  options.BlockRecords = 50;
  options.StopAtInvalid = true;
  {
    // Ends before the next reader reads through the same table: one reader
    // at a time per table, as the Reader's contract says.
    dbf::Result<dbf::Reader> reader = dbf::Reader::Open(*table, options);
    ASSERT_TRUE(reader.Ok());
    std::int32_t delivered = 0;
    dbf::Status stop;
    for (;;) {
      dbf::Result<bool> more = reader->Next();
      if (!more.Ok()) {
        stop = more.status();
        break;
      }
      ASSERT_TRUE(*more) << "the run ended without its stop";
      delivered += reader->Batch().Rows;
    }
    // The scan reads through the table's handle: nothing else may meanwhile.
    EXPECT_EQ(dbf::Reader::Open(*table, options).status().Code(), dbf::platform::IoFileInUse);
    EXPECT_EQ(table->Read(1).Code(), dbf::platform::IoFileInUse);
    EXPECT_EQ(table->Close().Code(), dbf::platform::IoFileInUse);
    EXPECT_EQ(delivered, 150);  // the block holding record 123 came, nothing after it
    EXPECT_EQ(stop.Code(), ErrInvalidValue);
    EXPECT_EQ(stop.Message(),
              path + ": record 123: field PRICE: Invalid field value: not a number");
  }

  EXPECT_TRUE(table->Read(1).Ok());  // the reader has ended
  options.StopAtInvalid = false;
  options.Columns = {"nothing"};
  EXPECT_EQ(dbf::Reader::Open(*table, options).status().Code(), ErrNoSuchField);
  options.Columns = {};
  options.Threads = 0;  // the fault seam is the reading thread's
  dbf::Result<dbf::Reader> all = dbf::Reader::Open(*table, options);
  ASSERT_TRUE(all.Ok());
  // The reader is opened before the fault is set, so the failure hits the reading of records and
  // not Open. Reaching the end without a failure returns success, which the check below rejects.
  dbf::Status failed = [&] {
    ScopedStepFault fault(dbf::platform::FileStep::Read, dbf::platform::IoDeviceFault);
    for (;;) {
      dbf::Result<bool> more = all->Next();
      if (!more.Ok()) return more.status();
      if (!*more) return dbf::Status();
    }
  }();
  EXPECT_EQ(failed.Code(), dbf::platform::IoDeviceFault);
  EXPECT_EQ(failed.Message(), path + ": record 1: device fault");
}

TEST(CppReader, ReadsAFamilyTable) {
  TempDir dir;
  dbf::Result<dbf::Table> table = dbf::Table::Open(Family(dir));
  dbf::ReaderOptions options;
  options.Columns = {"id", "note"};
  options.Outputs = DbfOutText | DbfOutInt64;
  dbf::Result<dbf::Reader> reader = dbf::Reader::Open(*table, options);
  ASSERT_TRUE(reader.Ok()) << reader.status().Message();
  dbf::Result<bool> more = reader->Next();
  ASSERT_TRUE(more.Ok() && *more) << more.status().Message();
  const DbfBatch& batch = reader->Batch();
  // The four records come in a single block, so the second Next below already reports the end.
  ASSERT_EQ(batch.Rows, 4);
  std::vector<std::int64_t> ids(batch.Columns[0].Int64.begin(), batch.Columns[0].Int64.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, -7, 3, 2147483647}));
  const DbfBatchColumn& note = batch.Columns[1];
  // The first text starts at 0, so Offsets[1] is also its length.
  EXPECT_EQ(std::string_view(note.Bytes.data(), static_cast<std::size_t>(note.Offsets[1])),
            "first memo\r\nline two, Grüße");
  dbf::Result<bool> end = reader->Next();
  EXPECT_TRUE(end.Ok() && !*end);
}

}  // namespace
