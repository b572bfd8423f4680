// Field values: every raw spelling a field may hold and what it reads as,
// every value a writer may be asked to store and the bytes it stores, the
// accessors of exact decimals, the deletion flag, field names and the table
// of status codes.
#include "value/value.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "test_support.h"

namespace pf = dbf::platform;

namespace {

// A handle holding one field of the given shape and a record of spaces, as
// DbfOpen leaves it for a table of that one field.
DbfTable OneField(char type, std::uint8_t length, std::uint8_t decimals = 0) {
  DbfTable table;
  table.Fields.push_back(DbfField{"F", type, length, decimals, 1});
  table.FieldCount = 1;
  table.RecordLength = static_cast<std::uint16_t>(length + 1);
  table.RecordBuffer.assign(length + 1u, ' ');
  return table;
}

std::string Field(const DbfTable& table) {
  return std::string(table.RecordBuffer.begin() + 1, table.RecordBuffer.end());
}

void Store(DbfTable& table, std::string_view raw) {
  ASSERT_EQ(raw.size() + 1, table.RecordBuffer.size());
  std::memcpy(table.RecordBuffer.data() + 1, raw.data(), raw.size());
}

// What a read gives, in one line: "null", "invalid: REASON", or the value
// in its canonical text (numbers), YYYY-MM-DD (dates), T/F, the text in
// brackets, or "memo N".
std::string Outcome(const DbfValue& v) {
  switch (v.Kind) {
    case DbfValueKind::Null:
      return "null";
    case DbfValueKind::Invalid:
      return "invalid: " + v.Reason;
    case DbfValueKind::Number:
      return DbfDecimalText(v.Number);
    case DbfValueKind::Date: {
      char text[16];
      (void)std::snprintf(text, sizeof text, "%04d-%02d-%02d", v.Date.Year, v.Date.Month,
                          v.Date.Day);
      return text;
    }
    case DbfValueKind::Logical:
      return v.Logical ? "T" : "F";
    case DbfValueKind::Text:
      return "[" + v.Text + "]";
    case DbfValueKind::Memo:
      return "memo " + std::to_string(v.MemoBlock);
    default:
      break;  // the family's kinds: tests/family_test.cc
  }
  return "?";
}

struct ReadCase {
  char Type;
  std::string Raw;
  std::string Expected;
  std::uint8_t Decimals = 0;
};

std::string ReadOne(const ReadCase& c, const DbfReadOptions& options = {}) {
  DbfTable table = OneField(c.Type, static_cast<std::uint8_t>(c.Raw.size()), c.Decimals);
  Store(table, c.Raw);
  DbfCodePage none;
  DbfValue value;
  SetStatus(99, true);
  DbfReadValue(table, none, 0, value, options);
  bool invalid = value.Kind == DbfValueKind::Invalid;
  EXPECT_EQ(DbfError, invalid ? value.Code : 0) << c.Raw;
  EXPECT_EQ(DbfOk, !invalid) << c.Raw;
  EXPECT_EQ(invalid, value.Code != 0) << c.Raw;
  // The raw bytes are the field's own, in the record buffer.
  EXPECT_EQ(value.Raw.data(), reinterpret_cast<const char*>(table.RecordBuffer.data()) + 1);
  EXPECT_EQ(value.Raw, c.Raw);
  return Outcome(value);
}

std::string S(const char* text, std::size_t size) { return std::string(text, size); }

}  // namespace

TEST(ValueRead, EverySpellingOfEveryType) {
  const std::vector<ReadCase> cases = {
      // N: nulls, the overflow mark and everything that is not a number.
      {'N', "          ", "null"},
      {'N', S("\0\0\0\0\0", 5), "null"},
      {'N', S("   42\0\0", 7), "42"},
      {'N', "*****", "invalid: overflow mark"},
      {'N', " ** * ", "invalid: overflow mark"},
      {'N', "  1,5", "invalid: not a number"},
      {'N', " 12 3", "invalid: not a number"},
      {'N', "  abc", "invalid: not a number"},
      {'N', "    -", "invalid: not a number"},
      {'N', "    .", "invalid: not a number"},
      {'N', "   +.", "invalid: not a number"},
      {'N', "  nan", "invalid: not a number"},
      {'N', "  inf", "invalid: not a number"},
      {'N', " 1.2.3", "invalid: not a number"},
      {'N', "   --1", "invalid: not a number"},
      {'N', "    1e", "invalid: not a number"},
      {'N', "    e5", "invalid: not a number"},
      {'N', "  1e+", "invalid: not a number"},
      {'N', S("\0  42", 5), "invalid: not a number"},
      {'N', "12*", "invalid: not a number"},
      // Exponents are written out, within bounds.
      {'N', " 8.401E+09", "8401000000"},
      {'N', "   1.5e-3", "0.0015"},
      {'N', "   -25E-1", "-2.5"},
      {'N', "  0.0e-2", "0.000"},
      {'N', "0e999999999", "0"},
      {'N', "1e999999999", "invalid: out of range"},
      {'N', "   1E-300", "invalid: out of range"},
      {'N', "    1E254", "1" + std::string(254, '0')},
      // Digits stay exact however many there are.
      {'N', "9223372036854775807", "9223372036854775807"},
      {'N', "1234567890123456789", "1234567890123456789"},
      {'N', " 123456789012345678901234567890", "123456789012345678901234567890"},
      {'N', " 12.345", "12.345", 2},  // more decimals than declared
      {'N', "12345.6", "12345.6", 1},
      {'N', "   +007", "7"},
      {'N', "  -.5", "-0.5"},
      {'N', "  5.", "5"},
      {'N', "-0.00", "0.00"},
      {'N', "   -0", "0"},
      {'N', "12.50", "12.50", 2},
      {'N', "0007.10", "7.10", 2},
      // D: the 400-year rule, nulls and what is no date.
      {'D', "20000229", "2000-02-29"},
      {'D', "20240229", "2024-02-29"},
      {'D', "19000229", "invalid: no such date"},
      {'D', "20230229", "invalid: no such date"},
      {'D', "19990231", "invalid: no such date"},
      {'D', "19991301", "invalid: no such date"},
      {'D', "20241200", "invalid: no such date"},
      {'D', "00000101", "invalid: no such date"},
      {'D', "00010101", "0001-01-01"},
      {'D', "99991231", "9999-12-31"},
      {'D', "00000000", "null"},
      {'D', "        ", "null"},
      {'D', S("\0\0\0\0\0\0\0\0", 8), "null"},
      {'D', "       0", "null"},
      {'D', "1999 1 1", "invalid: not a date"},
      {'D', "2024-1-1", "invalid: not a date"},
      {'D', " 2024010", "invalid: not a date"},
      {'D', "2024010", "invalid: not a date"},  // a descriptor of the wrong width
      // L: every letter there is, and what is not one.
      {'L', "T", "T"},
      {'L', "t", "T"},
      {'L', "Y", "T"},
      {'L', "y", "T"},
      {'L', "F", "F"},
      {'L', "f", "F"},
      {'L', "N", "F"},
      {'L', "n", "F"},
      {'L', "?", "null"},
      {'L', " ", "null"},
      {'L', S("\0", 1), "null"},
      {'L', "1", "invalid: not a logical"},
      {'L', "X", "invalid: not a logical"},
      {'L', "0", "invalid: not a logical"},
      // C: leading spaces and inner NULs are data; trailing blanks are not.
      {'C', "  lead  ", "[  lead]"},
      {'C', S("a\0b  ", 5), "[" + S("a\0b", 3) + "]"},
      {'C', S("abc\0\0", 5), "[abc]"},
      {'C', S("ab \0 ", 5), "[ab]"},
      {'C', "     ", "[]"},
      {'C', "", "[]"},
      // C fields wide enough for the trimming to go sixteen and eight bytes
      // at a time: the last kept byte on either side of each step's edge.
      {'C', "x" + std::string(39, ' '), "[x]"},
      {'C', std::string(16, 'a') + std::string(16, ' '), "[" + std::string(16, 'a') + "]"},
      {'C', std::string(17, 'b') + S("\0 \0 \0 \0 \0 \0 \0 ", 15),
       "[" + std::string(17, 'b') + "]"},
      {'C', std::string(23, 'c') + S("\0", 1), "[" + std::string(23, 'c') + "]"},
      {'C', std::string(24, 'd') + std::string(8, ' '), "[" + std::string(24, 'd') + "]"},
      {'C', "a" + std::string(20, ' ') + "b" + S("\0\0\0\0\0\0\0\0\0\0", 10),
       "[a" + std::string(20, ' ') + "b]"},
      {'C', S("\0", 1) + std::string(31, ' '), "[]"},
      {'C', std::string(40, 'e'), "[" + std::string(40, 'e') + "]"},
      // M: the memo's first block, or none.
      {'M', "          ", "null"},
      {'M', S("\0\0\0\0\0\0\0\0\0\0", 10), "null"},
      {'M', "0000000000", "null"},
      {'M', "         7", "memo 7"},
      {'M', "7         ", "memo 7"},
      {'M', "0000000012", "memo 12"},
      {'M', "4294967295", "memo 4294967295"},
      {'M', "4294967296", "invalid: not a block number"},
      {'M', "      12ab", "invalid: not a block number"},
      {'M', "     1 2  ", "invalid: not a block number"},
      {'M', "        -1", "invalid: not a block number"},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(ReadOne(c), c.Expected) << c.Type << " '" << c.Raw << "'";
  }
}

TEST(ValueRead, TrailingBlanksOfTextAreKeptWhenAsked) {
  EXPECT_EQ(ReadOne({'C', S("ab \0 ", 5), ""}, DbfReadOptions{true}), "[" + S("ab \0 ", 5) + "]");
}

TEST(ValueRead, NonAsciiTextWithoutACodePageIsNeverGuessed) {
  DbfTable table = OneField('C', 4);
  Store(table, "caf\xE9");
  DbfCodePage none;
  DbfValue value;
  DbfReadValue(table, none, 0, value);
  EXPECT_EQ(value.Kind, DbfValueKind::Invalid);
  EXPECT_EQ(value.Code, ErrNoCodePage);
  EXPECT_EQ(DbfError, ErrNoCodePage);
  EXPECT_EQ(value.Reason, "the table states no code page");
  EXPECT_TRUE(value.Text.empty());
  EXPECT_EQ(value.Raw, "caf\xE9");
}

TEST(ValueRead, FieldsOutsideTheTableOrTheBuffer) {
  DbfTable table = OneField('N', 5);
  DbfCodePage none;
  DbfValue value;
  for (int field : {-1, 1, 1000}) {
    DbfReadValue(table, none, field, value);
    EXPECT_EQ(DbfError, ErrNoSuchField);
    EXPECT_FALSE(DbfOk);
  }
  table.RecordBuffer.clear();  // a closed handle
  DbfReadValue(table, none, 0, value);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
  DbfWriteInteger(table, 0, 1);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

TEST(Decimal, AccessorsReportWhatDoesNotFit) {
  struct Case {
    std::string Text;
    bool IntFits;
    std::int64_t Int;
    double Double;
  };
  const std::vector<Case> cases = {
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max(),
       9.223372036854775807e18},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(),
       -9.223372036854775808e18},
      {"9223372036854775808", false, 0, 9.223372036854775808e18},
      {"-9223372036854775809", false, 0, -9.223372036854775809e18},
      {"12.00", true, 12, 12.0},
      {"-12.50", false, 0, -12.5},
      {"0.000", true, 0, 0.0},
      // 2^53 + 1 lies halfway: the nearest double is the even one, 2^53.
      {"9007199254740993", true, 9007199254740993, 9007199254740992.0},
      {"0.1", false, 0, 0.1},
      {"123456789012345678901234567890", false, 0, 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    DbfDecimal d;
    DbfParseDecimal(c.Text, d);
    ASSERT_TRUE(DbfOk) << c.Text;
    std::int64_t i = 77;
    DbfDecimalToInt64(d, i);
    EXPECT_EQ(DbfOk, c.IntFits) << c.Text;
    EXPECT_EQ(DbfError, c.IntFits ? 0 : ErrOutOfRange) << c.Text;
    EXPECT_EQ(i, c.Int) << c.Text;
    double x = 0;
    DbfDecimalToDouble(d, x);
    EXPECT_TRUE(DbfOk);
    EXPECT_EQ(x, c.Double) << c.Text;
  }
}

TEST(Decimal, ParsingAndItsCanonicalText) {
  struct Case {
    std::string Text;
    std::int16_t Code;
    std::string Canonical;
  };
  const std::vector<Case> cases = {
      {"  -007.50  ", 0, "-7.50"},
      {"+0", 0, "0"},
      {"1e3", 0, "1000"},
      {"", ErrInvalidValue, ""},
      {"1 000", ErrInvalidValue, ""},
      {"1e300", ErrOutOfRange, ""},
      {"\t1", ErrInvalidValue, ""},
  };
  for (const Case& c : cases) {
    DbfDecimal d;
    DbfParseDecimal("42", d);
    DbfParseDecimal(c.Text, d);
    EXPECT_EQ(DbfError, c.Code) << c.Text;
    // A refused text leaves the decimal as it was.
    EXPECT_EQ(DbfDecimalText(d), c.Code == 0 ? c.Canonical : "42") << c.Text;
  }
  DbfDecimal longest;
  DbfParseDecimal("-." + std::string(255, '1'), longest);
  ASSERT_TRUE(DbfOk);
  char text[258];
  EXPECT_EQ(DbfDecimalText(longest, text), 258u);
}

namespace {

struct WriteCase {
  char Type;
  std::uint8_t Length;
  std::uint8_t Decimals;
  std::function<void(DbfTable&)> Write;
  std::int16_t Code;
  std::string Stored;  // the field's bytes afterwards ("" leaves it as it was: all '#')
  const char* Name;
};

}  // namespace

TEST(ValueWrite, EachStoresExactlyOrRefusesAndChangesNothing) {
  using T = DbfTable;
  static const double nan = std::numeric_limits<double>::quiet_NaN();
  static const double inf = std::numeric_limits<double>::infinity();
  const std::vector<WriteCase> cases = {
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 1.005); }, 0, " 1.01", "1.005 up"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 2.675); }, 0, " 2.68", "2.675 up"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, -2.675); }, 0, "-2.68", "away from zero"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 2.674999); }, 0, " 2.67", "down"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 99.995); }, ErrValueTooLarge, "", "99.995"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 123456.789); }, ErrValueTooLarge, "", "wide"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, nan); }, ErrInvalidValue, "", "NaN"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, inf); }, ErrInvalidValue, "", "inf"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, -inf); }, ErrInvalidValue, "", "-inf"},
      {'N', 3, 0, [](T& t) { DbfWriteInteger(t, 0, 1000); }, ErrValueTooLarge, "", "1000"},
      {'N', 3, 0, [](T& t) { DbfWriteInteger(t, 0, 999); }, 0, "999", "999"},
      {'N', 3, 0, [](T& t) { DbfWriteInteger(t, 0, -99); }, 0, "-99", "-99"},
      {'N', 3, 0, [](T& t) { DbfWriteDouble(t, 0, 999.5); }, ErrValueTooLarge, "", "rounds up"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, -0.001); }, 0, " 0.00", "zero has no sign"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, -0.0); }, 0, " 0.00", "negative zero"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 1.5); }, 0, " 1.50", "padded decimals"},
      {'N', 3, 2, [](T& t) { DbfWriteDouble(t, 0, 0.5); }, 0, ".50", "no room for the 0"},
      {'N', 4, 2, [](T& t) { DbfWriteDouble(t, 0, -0.5); }, 0, "-.50", "no room, negative"},
      {'N', 5, 2, [](T& t) { DbfWriteDouble(t, 0, 5e-324); }, 0, " 0.00", "smallest double"},
      {'N', 10, 0, [](T& t) { DbfWriteDouble(t, 0, 1e308); }, ErrValueTooLarge, "", "1e308"},
      {'N', 23, 0, [](T& t) { DbfWriteDouble(t, 0, 1e22); }, 0, "10000000000000000000000",
       "a double written out"},
      {'N', 20, 18, [](T& t) { DbfWriteDouble(t, 0, 0.1); }, 0, "0.100000000000000000",
       "shortest, not the binary expansion"},
      {'N', 20, 0, [](T& t) { DbfWriteInteger(t, 0, std::numeric_limits<std::int64_t>::min()); }, 0,
       "-9223372036854775808", "INT64_MIN"},
      // An exact number is stored exactly or refused; rounding is asked for.
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "1.005"); }, ErrValueTooLarge, "",
       "text with a decimal too many"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "1.005", true); }, 0, " 1.01", "rounded"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "-2.675", true); }, 0, "-2.68",
       "rounded away from zero"},
      {'N', 4, 1, [](T& t) { DbfWriteNumberText(t, 0, "1.50"); }, 0, " 1.5", "trailing zero"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "1.25000000"); }, 0, " 1.25",
       "trailing zeros lose nothing"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "1.2500001"); }, ErrValueTooLarge, "",
       "a far digit is a digit"},
      {'N', 5, 0, [](T& t) { DbfWriteNumberText(t, 0, "12e-1"); }, ErrValueTooLarge, "",
       "exponent leaves decimals"},
      {'N', 5, 0, [](T& t) { DbfWriteNumberText(t, 0, "1200e-2"); }, 0, "   12",
       "exponent leaves none"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "7"); }, 0, " 7.00", "padded"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "999.994", true); }, ErrValueTooLarge, "",
       "rounded, still too wide"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "99.995", true); }, ErrValueTooLarge, "",
       "rounding makes it too wide"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "1,5"); }, ErrInvalidValue, "", "comma"},
      {'N', 5, 2, [](T& t) { DbfWriteNumberText(t, 0, "1e-999"); }, ErrOutOfRange, "", "1e-999"},
      {'N', 12, 0, [](T& t) { DbfWriteNumberText(t, 0, "8.401E+09"); }, 0, "  8401000000",
       "exponent"},
      {'C', 5, 0, [](T& t) { DbfWriteInteger(t, 0, 1); }, ErrWrongType, "", "number into C"},
      {'N', 5, 0, [](T& t) { DbfWriteLogical(t, 0, true); }, ErrWrongType, "", "bool into N"},
      {'N', 5, 0, [](T& t) { DbfWriteInteger(t, 3, 1); }, ErrNoSuchField, "", "no field 3"},
      // Dates: real days of years 1 to 9999.
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {2024, 2, 29});
       },
       0, "20240229", "leap day"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {1, 1, 1});
       },
       0, "00010101", "year 1"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {9999, 12, 31});
       },
       0, "99991231", "year 9999"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {0, 12, 31});
       },
       ErrInvalidValue, "", "year 0"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {10000, 1, 1});
       },
       ErrInvalidValue, "", "10000"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {-5, 1, 1});
       },
       ErrInvalidValue, "", "negative"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {1900, 2, 29});
       },
       ErrInvalidValue, "", "1900"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {2024, 13, 1});
       },
       ErrInvalidValue, "", "month"},
      {'D', 8, 0,
       [](T& t) {
         DbfWriteDate(t, 0, {2024, 4, 31});
       },
       ErrInvalidValue, "", "day"},
      // Logicals and memo pointers.
      {'L', 1, 0, [](T& t) { DbfWriteLogical(t, 0, true); }, 0, "T", "true"},
      {'L', 1, 0, [](T& t) { DbfWriteLogical(t, 0, false); }, 0, "F", "false"},
      {'M', 10, 0, [](T& t) { DbfWriteMemoBlock(t, 0, 17); }, 0, "        17", "block"},
      {'M', 10, 0, [](T& t) { DbfWriteMemoBlock(t, 0, 0); }, ErrInvalidValue, "", "header block"},
      {'M', 4, 0, [](T& t) { DbfWriteMemoBlock(t, 0, 12345); }, ErrValueTooLarge, "", "narrow"},
      // Null for every type.
      {'C', 3, 0, [](T& t) { DbfWriteNull(t, 0); }, 0, "   ", "null C"},
      {'N', 3, 0, [](T& t) { DbfWriteNull(t, 0); }, 0, "   ", "null N"},
      {'D', 8, 0, [](T& t) { DbfWriteNull(t, 0); }, 0, "        ", "null D"},
      {'L', 1, 0, [](T& t) { DbfWriteNull(t, 0); }, 0, "?", "null L"},
      {'M', 10, 0, [](T& t) { DbfWriteNull(t, 0); }, 0, "          ", "null M"},
  };
  for (const WriteCase& c : cases) {
    DbfTable table = OneField(c.Type, c.Length, c.Decimals);
    std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), '#');
    SetStatus(99, false);
    c.Write(table);
    EXPECT_EQ(DbfError, c.Code) << c.Name;
    EXPECT_EQ(DbfOk, c.Code == 0) << c.Name;
    EXPECT_EQ(table.RecordBuffer[0], '#') << c.Name;  // the deletion flag is never touched
    EXPECT_EQ(Field(table), c.Code == 0 ? c.Stored : std::string(c.Length, '#')) << c.Name;
  }
}

TEST(ValueWrite, ADecimalBuiltByHandIsCheckedBeforeItIsStored) {
  DbfTable table = OneField('N', 8, 2);
  std::fill(table.RecordBuffer.begin(), table.RecordBuffer.end(), '#');
  DbfDecimal d;
  d.DigitCount = 3;
  d.Scale = 1;
  std::memcpy(d.Digits.data(), "1x5", 3);
  DbfWriteDecimal(table, 0, d);
  EXPECT_EQ(DbfError, ErrInvalidValue);
  EXPECT_EQ(Field(table), "########");
  // Leading zeros, a negative zero and fewer digits than the scale are
  // still the values they spell.
  std::memcpy(d.Digits.data(), "0075", 4);
  d.DigitCount = 4;
  d.Scale = 2;
  DbfWriteDecimal(table, 0, d);
  EXPECT_EQ(Field(table), "    0.75");
  d.Negative = true;
  std::memcpy(d.Digits.data(), "000", 3);
  d.DigitCount = 3;
  DbfWriteDecimal(table, 0, d);
  EXPECT_EQ(Field(table), "    0.00");
  d.Negative = false;
  d.Digits[0] = '5';
  d.DigitCount = 1;
  d.Scale = 3;
  DbfWriteDecimal(table, 0, d);  // 0.005 has a decimal more than the field
  EXPECT_EQ(DbfError, ErrValueTooLarge);
  EXPECT_EQ(Field(table), "    0.00");
  DbfWriteDecimal(table, 0, d, true);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(Field(table), "    0.01");
}

TEST(ValueWrite, WrittenNumbersReadBackAsTheirRoundedValue) {
  DbfTable table = OneField('N', 12, 3);
  DbfCodePage none;
  DbfValue value;
  for (std::string text : {"-0.0005", "12.3456", "99999999.999", "-1e-3", "7"}) {
    DbfWriteNumberText(table, 0, text, true);
    ASSERT_TRUE(DbfOk) << text;
    DbfReadValue(table, none, 0, value);
    ASSERT_EQ(value.Kind, DbfValueKind::Number) << text;
    EXPECT_TRUE(DbfNumberFitsField(table.Fields[0], value.Number)) << text;
    // Writing what was read stores the same bytes again.
    std::string stored = Field(table);
    DbfWriteDecimal(table, 0, value.Number);
    EXPECT_EQ(Field(table), stored);
  }
  DbfDecimal wider;
  DbfParseDecimal("1.2345", wider);
  EXPECT_FALSE(DbfNumberFitsField(table.Fields[0], wider));
  DbfParseDecimal("123456789012", wider);
  EXPECT_FALSE(DbfNumberFitsField(table.Fields[0], wider));
}

TEST(DeletionFlag, MarkingChangesByteZeroAlone) {
  DbfTable table = OneField('C', 3);
  Store(table, "abc");
  EXPECT_FALSE(DbfIsDeleted(table));
  DbfMarkDeleted(table, true);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(std::string(table.RecordBuffer.begin(), table.RecordBuffer.end()), "*abc");
  EXPECT_TRUE(DbfIsDeleted(table));
  EXPECT_TRUE(DbfDeletionFlagIsValid(table));
  DbfMarkDeleted(table, false);
  EXPECT_EQ(std::string(table.RecordBuffer.begin(), table.RecordBuffer.end()), " abc");
  table.RecordBuffer[0] = '#';  // neither mark: read as live, reported by the check
  EXPECT_FALSE(DbfIsDeleted(table));
  EXPECT_FALSE(DbfDeletionFlagIsValid(table));
  table.RecordBuffer.clear();
  EXPECT_FALSE(DbfIsDeleted(table));
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
  DbfMarkDeleted(table, true);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

TEST(FindField, NamesMatchWithoutRegardToAsciiCase) {
  TempDir dir;
  DbfTable table;
  DbfField fields[] = {{"NAME", 'C', 5, 0, 0}, {"Price", 'N', 5, 2, 0}, {"\xC4X", 'C', 1, 0, 0}};
  DbfCreate(table, dir.File("t.dbf"), 3, fields);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(DbfFindField(table, "name"), 0);
  EXPECT_EQ(DbfFindField(table, "PRICE"), 1);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(DbfFindField(table, "\xC4x"), 2);
  EXPECT_EQ(DbfFindField(table, "\xE4X"), -1);  // only ASCII letters fold
  EXPECT_EQ(DbfError, ErrNoSuchField);
  EXPECT_EQ(DbfFindField(table, "NAM"), -1);
  EXPECT_EQ(DbfFindField(table, "NAMES"), -1);
  EXPECT_EQ(DbfFindField(table, ""), -1);
  DbfClose(table);
}

TEST(StatusText, EveryCodeHasItsOwnNumberAndDescription) {
  const std::vector<std::int16_t> codes = {
      pf::IoFileNotFound,    pf::IoPathNotFound, pf::IoTooManyFiles,
      pf::IoAccessDenied,    pf::IoIsDirectory,  pf::IoDiskFull,
      pf::IoFileTooLarge,    pf::IoDeviceFault,  pf::IoBrokenPipe,
      pf::IoNoMemory,        pf::IoShortWrite,   pf::IoFileNotOpen,
      pf::IoInvalidPosition, pf::IoBadName,      pf::IoAlreadyOpen,
      pf::IoOtherFault,      pf::IoFileInUse,    ErrNotDbf,
      ErrBadField,           ErrBeyondEof,       ErrPartialRecord,
      ErrHotJournal,         ErrTableReplaced,   ErrNoTransaction,
      ErrInTransaction,      ErrInvalidValue,    ErrValueTooLarge,
      ErrNoCharacter,        ErrNoCodePage,      ErrUnknownCodePage,
      ErrNoSuchField,        ErrWrongType,       ErrOutOfRange,
      ErrMemoUnavailable,    ErrMemoBeyondEnd,   ErrMemoUnterminated,
      ErrMemoTooLong,        ErrNotMemoFile,     pf::RunTimeHeapExhausted};
  std::set<std::int16_t> numbers(codes.begin(), codes.end());
  EXPECT_EQ(numbers.size(), codes.size());
  std::set<std::string_view> texts;
  for (std::int16_t code : codes) {
    EXPECT_GE(code, 2);
    EXPECT_LE(code, 254);
    texts.insert(DbfStatusText(code));
  }
  EXPECT_EQ(texts.size(), codes.size());
  EXPECT_EQ(DbfStatusText(ErrNotDbf), "Not a recognised DBase file");
  EXPECT_EQ(DbfStatusText(ErrBadField), "Invalid field");
  EXPECT_EQ(DbfStatusText(ErrBeyondEof), "Tried to read beyond EOF");
  EXPECT_EQ(DbfStatusText(ErrPartialRecord), "Only part of record could be read");
  EXPECT_EQ(DbfStatusText(pf::IoDiskFull), pf::IoCodeText(pf::IoDiskFull));
  EXPECT_EQ(DbfStatusText(ErrInvalidValue), "Invalid field value");
  EXPECT_EQ(DbfStatusText(-3), "Unknown status");
  EXPECT_EQ(DbfStatusText(255), "Unknown status");
}

// The one list of codes (platform/codes.def) against what programs, stored
// outputs and golden files rely on: every code with its number, name, Python
// class and text exactly as they have always been, no code missing from the
// list nor added without its row here, and no two codes sharing a number, a
// name or a text.
TEST(StatusText, TheListGivesEveryCodeItsNameTextAndPythonClass) {
  struct Expected {
    std::int16_t Code;
    std::string_view Name;
    std::string_view PythonClass;
    std::string_view Text;
  };
  const Expected expected[] = {
      {0, "IoOk", "Error", "no error"},
      {2, "IoFileNotFound", "FileNotFound", "file not found"},
      {3, "IoPathNotFound", "Error", "path not found"},
      {4, "IoTooManyFiles", "Error", "too many open files"},
      {5, "IoAccessDenied", "PermissionDenied", "access denied"},
      {6, "IoIsDirectory", "IsADirectory", "is a directory"},
      {7, "IoDiskFull", "Error", "disk full"},
      {8, "IoFileTooLarge", "Error", "file too large"},
      {9, "IoDeviceFault", "Error", "device fault"},
      {10, "IoBrokenPipe", "Error", "broken pipe"},
      {11, "IoNoMemory", "Error", "out of kernel memory"},
      {12, "IoShortWrite", "Error", "short write"},
      {13, "IoFileNotOpen", "Error", "file not open"},
      {14, "IoInvalidPosition", "Error", "invalid file position"},
      {15, "IoBadName", "Error", "invalid file name"},
      {16, "IoAlreadyOpen", "Error", "file already open"},
      {17, "IoOtherFault", "Error", "I/O fault"},
      {18, "IoFileInUse", "InUse", "file in use"},
      {19, "IoFileExists", "Error", "file exists"},
      {20, "IoForeignJournal", "Error", "journal of another file"},
      {203, "RunTimeHeapExhausted", "Error", "Heap exhausted"},
      {128, "ErrNotDbf", "NotATable", "Not a recognised DBase file"},
      {129, "ErrBadField", "NotATable", "Invalid field"},
      {130, "ErrBeyondEof", "Error", "Tried to read beyond EOF"},
      {131, "ErrPartialRecord", "Error", "Only part of record could be read"},
      {145, "ErrHotJournal", "Error", "Interrupted transaction this handle cannot roll back"},
      {146, "ErrTableReplaced", "Error", "Table file replaced by one of another layout"},
      {147, "ErrNoTransaction", "Error", "No transaction open"},
      {148, "ErrInTransaction", "Error", "Not allowed inside a transaction"},
      {149, "ErrForeignJournal", "Error", "A journal of another file stands beside the table"},
      {154, "ErrLinkedTable", "Error", "Table has more than one hard link"},
      {132, "ErrInvalidValue", "Error", "Invalid field value"},
      {133, "ErrValueTooLarge", "Error", "Value does not fit its field"},
      {134, "ErrNoCharacter", "Error", "Character not in the code page"},
      {135, "ErrNoCodePage", "Error", "Non-ASCII text and no code page stated"},
      {136, "ErrUnknownCodePage", "Error", "Code page the system cannot convert"},
      {137, "ErrNoSuchField", "Error", "No such field"},
      {138, "ErrWrongType", "Error", "Value of a kind the field cannot hold"},
      {139, "ErrOutOfRange", "Error", "Number does not fit the type asked for"},
      {140, "ErrMemoUnavailable", "Error", "Memo file unavailable"},
      {141, "ErrMemoBeyondEnd", "Error", "Memo block beyond the end of the memo file"},
      {142, "ErrMemoUnterminated", "Error", "Memo reaches the end of the memo file unended"},
      {143, "ErrMemoTooLong", "Error", "Memo longer than the limit"},
      {144, "ErrNotMemoFile", "Error", "Not a memo file"},
      {150, "ErrFamilyVersion", "Error", "Version byte of no dBase table"},
      {151, "ErrFamilyHeader", "Error", "Table header does not add up"},
      {152, "ErrFamilyField", "Error", "Field descriptor no table can hold"},
      {153, "ErrFamilyReadOnly", "Error", "Table opened for reading only"},
      {170, "ErrBatchNotPrepared", "Error", "Batch not prepared for this table"},
      {171, "ErrBatchBadBlock", "Error", "Block is no run of whole records"},
  };
  std::map<std::int16_t, DbfStatusCode> listed;
  std::set<std::string_view> names;
  std::set<std::string_view> texts;
  for (const DbfStatusCode& code : DbfStatusCodes) {
    EXPECT_TRUE(listed.emplace(code.Code, code).second) << code.Name << " shares its number";
    EXPECT_TRUE(names.insert(code.Name).second) << code.Name;
    EXPECT_TRUE(texts.insert(DbfStatusText(code.Code)).second) << code.Name;
    EXPECT_NE(DbfStatusText(code.Code), "Unknown status") << code.Name;
    EXPECT_TRUE(code.PythonClass == "Error" || code.PythonClass == "NotATable" ||
                code.PythonClass == "InUse" || code.PythonClass == "FileNotFound" ||
                code.PythonClass == "IsADirectory" || code.PythonClass == "PermissionDenied")
        << code.Name << ": " << code.PythonClass;
  }
  EXPECT_EQ(listed.size(), std::size(expected));
  for (const Expected& row : expected) {
    auto found = listed.find(row.Code);
    ASSERT_NE(found, listed.end()) << row.Name;
    EXPECT_EQ(found->second.Name, row.Name);
    EXPECT_EQ(found->second.PythonClass, row.PythonClass) << row.Name;
    EXPECT_EQ(DbfStatusText(row.Code), row.Text) << row.Name;
  }
  // The run-time stop quotes its code's text in lower case, as the file
  // layer's messages quote theirs; a number below 128 that is no code reads
  // as an I/O fault, as the file layer's texts always did.
  EXPECT_EQ(pf::IoCodeText(pf::RunTimeHeapExhausted), "heap exhausted");
  EXPECT_EQ(pf::IoCodeText(1), "I/O fault");
  EXPECT_EQ(DbfStatusText(21), "I/O fault");
  EXPECT_EQ(DbfStatusText(127), "I/O fault");
  EXPECT_EQ(DbfStatusText(155), "Unknown status");
}

// The C-style callers' message is the status text of the code in DbfError,
// for every code of the list and for numbers that are none, and nothing
// while DbfError is 0.
TEST(StatusText, TheLastMessageIsTheTextOfTheCodeInDbfError) {
  std::vector<std::int16_t> numbers = {1, 21, 127, 155, 160, 172, 255, -3};
  for (const DbfStatusCode& code : DbfStatusCodes) numbers.push_back(code.Code);
  for (std::int16_t number : numbers) {
    if (number == 0) continue;
    SetStatus(number, false);
    EXPECT_EQ(std::string_view(DbfLastMessage()), DbfStatusText(number)) << number;
  }
  SetStatus(0, true);
  EXPECT_STREQ(DbfLastMessage(), "");
  // An operation's failure leaves its text there.
  DbfTable table;
  table.FileName = "";
  DbfOpen(table);
  EXPECT_EQ(DbfError, pf::IoBadName);
  EXPECT_STREQ(DbfLastMessage(), "invalid file name");
}
