// The listings, byte for byte, through a captured console.
#include "report/report.h"

#include "test_support.h"

namespace pf = dbf::platform;

namespace {

std::string HeaderFor(const std::string& name, const std::string& updated, long records,
                      int recordLength, int fieldCount) {
  // Builds the expected text up to the column titles; callers append the field rows. Lines end in
  // CR LF whatever the platform.
  return "Filename:       " + name + "\r\nLast updated:   " + updated +
         "\r\nRecords:        " + std::to_string(records) +
         "\r\nRecord length:  " + std::to_string(recordLength) +
         "\r\nNumber fields:  " + std::to_string(fieldCount) +
         "\r\nFIELDS:\r\n        NAME TYPE LENGTH DEC OFF\r\n";
}

}  // namespace

TEST(Report, ErrorLines) {
  struct Case {
    std::int16_t Code;
    const char* Line;
  };
  // The four codes 128 to 131 have a line of their own. The rest, including 0, the neighbour 127
  // and the I/O codes, fall back to the general line.
  for (Case c : {Case{0, "DBF IO Error"}, Case{128, "Not a recognised DBase file"},
                 Case{129, "Invalid field"}, Case{130, "Tried to read beyond EOF"},
                 Case{131, "Only part of record could be read"}, Case{127, "DBF IO Error"},
                 Case{pf::IoFileNotFound, "DBF IO Error"}}) {
    CapturedConsole console;
    SetStatus(c.Code, c.Code == 0);
    DbfShowError();
    EXPECT_EQ(console.Text, std::string(c.Line) + "\r\n");
    // Showing an error doesn't clear it: code and flag stay for the caller.
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_EQ(DbfOk, c.Code == 0);
  }
}

TEST(Report, HeaderListings) {
  // Builds a new table per call, since a DbfTable can't be copied; the variant without fields is
  // made by changing a second one.
  auto sample = [] {
    DbfTable table;
    table.FileName = "dbintst.dbf";
    table.LastUpdate = "08/01/91";
    table.RecordCount = 70000;
    table.RecordLength = 45;
    table.FieldCount = 3;
    table.Fields = {
        {"CUSTOMER", 'C', 20, 0, 1}, {"DATE", 'D', 8, 0, 21}, {"AMOUNT", 'N', 16, 2, 29}};
    return table;
  };
  DbfTable wide;
  wide.LastUpdate = "12/31/99";
  wide.RecordCount = -5;
  wide.RecordLength = 65535;
  wide.FieldCount = 2;
  // The offset column is four wide. -32768 needs six characters, so it widens the row and touches
  // the 0 before it instead of being cut.
  wide.Fields = {{"ABCDEFGHIJ", 'M', 255, 255, 1}, {"", 'L', 0, 0, -32768}};
  DbfTable givenBack = sample();
  // FieldCount stays 3 while the field list is empty. The heading still prints 3 and no rows
  // follow, so the rows are driven by the list and not the count.
  givenBack.Fields.clear();
  DbfTable seventyThousand = sample();
  struct Case {
    const char* What;
    // A reference, because the table can't be copied into the case; the three tables must outlive
    // the array.
    const DbfTable& Table;
    std::string Expected;
  };
  const Case cases[] = {
      {"sample, 70000 records", seventyThousand,
       HeaderFor("dbintst.dbf", "08/01/91", 70000, 45, 3) + "    CUSTOMER    C     20   0   1\r\n"
                                                            "        DATE    D      8   0  21\r\n"
                                                            "      AMOUNT    N     16   2  29\r\n"},
      {"widest values", wide,
       HeaderFor("", "12/31/99", -5, 65535, 2) + "  ABCDEFGHIJ    M    255 255   1\r\n"
                                                 "                L      0   0-32768\r\n"},
      {"field table given back", givenBack, HeaderFor("dbintst.dbf", "08/01/91", 70000, 45, 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    CapturedConsole console;
    // An arbitrary status that has to survive: listing a header reports no result of its own.
    SetStatus(77, false);
    DbfShowHeader(c.Table);
    EXPECT_EQ(console.Text, c.Expected);
    EXPECT_EQ(DbfError, 77);
    EXPECT_FALSE(DbfOk);
  }
}

TEST(Report, AJustCreatedTable) {
  TempDir dir;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path);  // so the listed name is the plain "t.dbf"
  DbfTable table;
  auto fields = TestSampleFields();
  DbfCreate(table, "t.dbf", 3, fields.data());
  // The working directory belongs to the whole process, so it is put back before the assertion,
  // which could leave the test early. The open table doesn't need it any more.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(DbfOk);
  CapturedConsole console;
  DbfShowHeader(table);
  // Two appends raise the listed count from 0 to 2 without a close, while the date stays blank.
  DbfAppendRecord(table);
  DbfAppendRecord(table);
  DbfShowHeader(table);
  std::string fieldLines =
      "    CUSTOMER    C     20   0   1\r\n"
      "        DATE    D      8   0  21\r\n"
      "      AMOUNT    N     16   2  29\r\n";
  EXPECT_EQ(console.Text, HeaderFor("t.dbf", "  /  /  ", 0, 45, 3) + fieldLines +
                              HeaderFor("t.dbf", "  /  /  ", 2, 45, 3) + fieldLines);
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
}

TEST(Report, RecordListings) {
  TempDir dir;
  WriteSample(dir.File("t.dbf"));
  DbfTable table;
  OpenTable(table, dir.File("t.dbf"));
  struct Case {
    std::int32_t N;
    std::string Expected;
    std::int16_t Code;
  };
  // The number is right-aligned after "RECORD: ", and the eleven characters of -1234567890 are
  // printed in full. The number line comes first even when the read fails, and an error line then
  // replaces the fields.
  const Case cases[] = {
      {1,
       "RECORD:          1\r\nCUSTOMER: ALPHA               \r\nDATE: 19910801\r\n"
       "AMOUNT: -100.11         \r\n",
       0},
      {4, "RECORD:          4\r\nTried to read beyond EOF\r\n", ErrBeyondEof},
      {-1234567890, "RECORD: -1234567890\r\nDBF IO Error\r\n", pf::IoInvalidPosition},
      {2147483647, "RECORD: 2147483647\r\nTried to read beyond EOF\r\n", ErrBeyondEof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.N);
    CapturedConsole console;
    // Stale values, so that the good record has to set success and the refusals have to replace
    // the 99.
    SetStatus(99, false);
    DbfShowRecord(table, c.N);
    EXPECT_EQ(console.Text, c.Expected);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_EQ(DbfOk, c.Code == 0);
  }
  DbfClose(table);
  CapturedConsole console;
  // The count survives the close, so record 1 passes the range check and fails at the file step,
  // with the general line.
  DbfShowRecord(table, 1);  // the file is no longer open
  EXPECT_EQ(console.Text, "RECORD:          1\r\nDBF IO Error\r\n");
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

TEST(Report, ControlBytesReachATerminalOnlyAsTheConsoleShowsThem) {
  TempDir dir;
  DbfTable table;
  // The name carries an escape byte, so names are tested as well as values. B has length 0 and
  // prints as a name with nothing after it.
  DbfField fields[2] = {{"A\x1b[2J", 'C', 7, 0, 0}, {"B", 'C', 0, 0, 0}};
  DbfCreate(table, dir.File("t.dbf"), 2, fields);
  ASSERT_TRUE(DbfOk);
  // Seven bytes, which fill the first field: escape, ']', '0', bell, backspace, carriage return
  // and delete.
  std::memcpy(table.RecordBuffer.data() + 1, "\x1b]0\a\b\r\x7f", 7);
  DbfAppendRecord(table);
  std::string raw = "RECORD:          1\r\nA\x1b[2J: \x1b]0\a\b\r\x7f\r\nB: \r\n";
  // On a terminal the escape and delete bytes are dropped, while bell, backspace and carriage
  // return pass. What is left of the sequences, such as "[2J", prints as plain text.
  std::string shown = "RECORD:          1\r\nA[2J: ]0\a\b\r\r\nB: \r\n";
  {
    // The flag says whether the captured console acts as a terminal. With false the record's bytes
    // must come through unchanged.
    CapturedConsole file(false);
    DbfShowRecord(table, 1);
    EXPECT_EQ(file.Text, raw);
  }
  {
    CapturedConsole terminal(true);
    DbfShowRecord(table, 1);
    EXPECT_EQ(terminal.Text, shown);
    terminal.Text.clear();
    DbfShowHeader(table);
    // Seven blanks, not eight, stand before the four visible characters: the name was padded to 12
    // while it still had five, and the escape byte was dropped afterwards, on its way to the
    // console.
    EXPECT_NE(terminal.Text.find("\r\n       A[2J    C      7   0   1\r\n"), std::string::npos);
  }
  DbfClose(table);
}
