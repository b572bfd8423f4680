// The family opener and its values: hand-built tables of what no peer
// writes (dBase 7, .fpt files of block size 1 and 64, dBase IV memos, every
// _NullFlags layout), hostile headers and memo files, and the refusals with
// their messages.
#include "family/family.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "family_batch_agreement.h"
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

// One field of a table that MakeTable builds. Length has 16 bits so that a test can ask for more
// than a single length byte holds, and Flags reaches the file in Visual FoxPro versions only. Name
// is copied without a bound, so it must fit the name area: 11 bytes, or 32 in a dBase 7
// descriptor.
struct FieldShape {
  std::string Name;
  char Type;
  std::uint16_t Length;
  std::uint8_t Decimals = 0;
  std::uint8_t Flags = 0;
};

// True for the two version bytes whose header takes 68 bytes and whose descriptors take 48.
// MakeTable and the tests that patch behind the descriptors both rely on it for their offsets.
bool IsDbase7(std::uint8_t version) { return version == 0x04 || version == 0x8C; }
// True for the versions whose header goes on for 263 bytes behind the terminator and whose
// descriptors carry a flags byte.
bool IsVfp(std::uint8_t version) { return version >= 0x30 && version <= 0x32; }

// Header byte offsets every version but dBase II shares.
constexpr std::size_t CountAt = 4;
constexpr std::size_t HeaderLengthAt = 8;
constexpr std::size_t RecordLengthAt = 10;
constexpr std::size_t LanguageDriverAt = 29;

// A table of the version with the fields and records (each the fields'
// bytes, without the deletion flag). A Length above 255 is stored as its low
// byte with the high byte in the decimals byte.
Bytes MakeTable(std::uint8_t version, const std::vector<FieldShape>& fields,
                const std::vector<std::string>& records = {}, std::string_view driver = {}) {
  // The header is the fixed part, the descriptors, one terminator byte and, for Visual FoxPro, the
  // backlink. Three fields give 32 + 3 * 32 + 1 + 263 = 392 bytes in version 0x30 and 68 + 3 * 48
  // + 1 = 213 in version 0x8C. The refusal messages below quote such sums, so a change here
  // changes them.
  std::size_t headerSize = IsDbase7(version) ? 68 : 32;
  std::size_t size = IsDbase7(version) ? 48 : 32;
  std::size_t headerLength = headerSize + size * fields.size() + 1 + (IsVfp(version) ? 263 : 0);
  // Starts at 1 for the deletion flag: fields of 10, 5 and 8 bytes make a record of 24.
  std::size_t recordLength = 1;
  for (const FieldShape& f : fields) recordLength += f.Length;
  Bytes b(headerLength, 0);
  b[0] = version;
  b[1] = 124;
  b[2] = 12;
  b[3] = 24;
  PatchLong(b, CountAt, static_cast<std::uint32_t>(records.size()));
  PatchWord(b, HeaderLengthAt, static_cast<std::uint16_t>(headerLength));
  PatchWord(b, RecordLengthAt, static_cast<std::uint16_t>(recordLength));
  // Byte 32 lies inside the 68-byte dBase 7 header. In the shorter header it is already the first
  // descriptor, so a driver name makes sense for dBase 7 versions only.
  if (!driver.empty()) std::memcpy(b.data() + 32, driver.data(), driver.size());
  std::size_t at = headerSize;
  for (const FieldShape& f : fields) {
    std::memcpy(b.data() + at, f.Name.data(), f.Name.size());
    // In a 48-byte descriptor type, length and decimals stand side by side at 32, 33 and 34. In a
    // 32-byte one the type is at 11, and length and decimals follow at 16 and 17, hence the steps
    // of 1 and 2 against 5 and 6.
    std::size_t typeAt = IsDbase7(version) ? 32 : 11;
    b[at + typeAt] = static_cast<std::uint8_t>(f.Type);
    b[at + typeAt + (IsDbase7(version) ? 1 : 5)] = static_cast<std::uint8_t>(f.Length & 0xFF);
    // A length of 300 is 0x012C: the length byte gets 0x2C (44) and this byte gets 1. The field's
    // own Decimals is dropped in that case.
    std::uint8_t decimals = f.Length > 255 ? static_cast<std::uint8_t>(f.Length >> 8) : f.Decimals;
    b[at + typeAt + (IsDbase7(version) ? 2 : 6)] = decimals;
    if (IsVfp(version)) b[at + 18] = f.Flags;
    at += size;
  }
  // For Visual FoxPro the 263 bytes behind this terminator stay zero from the construction of the
  // buffer, which makes an empty backlink.
  b[at] = 0x0D;
  for (const std::string& r : records) {
    // A record given with the wrong size would shift every record after it, so it is reported here
    // and not as a puzzling value later. The expectation does not stop the build.
    EXPECT_EQ(r.size() + 1, recordLength);
    b.push_back(' ');
    b.insert(b.end(), r.begin(), r.end());
  }
  b.push_back(0x1A);
  return b;
}

// The text form of a 32-bit value with its lowest byte first, built by shifts so that the result
// does not depend on the machine's byte order: 5 becomes 05 00 00 00.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
// As Le32, but byte i goes to place 3 - i, so that 5 becomes 00 00 00 05. dBase 7 values and the
// .fpt headers are built with it.
std::string Be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(3 - i)] = static_cast<char>(v >> (8 * i));
  return s;
}
// The halves are swapped as well as the bytes within them: the low half comes first here and the
// high half first in Be64.
std::string Le64(std::uint64_t v) { return Le32(static_cast<std::uint32_t>(v)) + Le32(v >> 32); }
std::string Be64(std::uint64_t v) { return Be32(v >> 32) + Be32(static_cast<std::uint32_t>(v)); }
// The double's bit pattern, copied with memcpy because reading it through a pointer of another
// type would be undefined behaviour.
std::uint64_t Bits(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return u;
}
// dBase 7's sortable double: a positive number with its sign bit set, a
// negative one with every bit inverted.
std::string Sortable(double d) {
  // 1.5 has the bits 0x3FF8000000000000 and becomes 0xBFF8000000000000; -2.25 has
  // 0xC002000000000000 and becomes 0x3FFDFFFFFFFFFFFF. Compared as plain bytes, the negative
  // number therefore comes first. Zero becomes 0x80 followed by zero bytes.
  std::uint64_t u = Bits(d);
  return Be64((u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63));
}

std::string Hex(std::string_view bytes) {
  std::string s;
  char two[3];
  for (char c : bytes) {
    // Without the cast a byte from 0x80 up would be sign-extended where char is signed, and the
    // three-character buffer would keep just the leading "ff".
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    s += two;
  }
  return s;
}

// One line for an outcome: "null", "invalid: REASON", "int N", "double X",
// "number X", "ts TEXT", "bin HEX", "text [T]", "memo N", "date D", "T"/"F".
std::string Outcome(const DbfValue& v) {
  // Large enough for the ten characters of YYYY-MM-DD and the NUL; snprintf cuts off a year that
  // would not fit.
  char date[16];
  switch (v.Kind) {
    case DbfValueKind::Null:
      return "null";
    case DbfValueKind::Invalid:
      return "invalid: " + v.Reason;
    case DbfValueKind::Integer:
      return "int " + std::to_string(v.Integer);
    case DbfValueKind::Double:
      return "double " + DbfDoubleText(v.Double);
    case DbfValueKind::Number:
      return "number " + DbfDecimalText(v.Number);
    case DbfValueKind::Timestamp:
      return "ts " + DbfTimestampText(v.Date, v.Milliseconds);
    case DbfValueKind::Binary:
      return "bin " + Hex(v.Text);
    case DbfValueKind::Text:
      return "text [" + v.Text + "]";
    case DbfValueKind::Memo:
      return "memo " + std::to_string(v.MemoBlock);
    case DbfValueKind::Date:
      std::snprintf(date, sizeof date, "%04d-%02d-%02d", v.Date.Year, v.Date.Month, v.Date.Day);
      return std::string("date ") + date;
    case DbfValueKind::Logical:
      return v.Logical ? "T" : "F";
  }
  // Reached only by a kind the switch does not name. The switch has no default, which lets a
  // compiler warn when a kind is added to the enumeration and forgotten here.
  return "?";
}

constexpr auto Vfp = DbfFamilyVersion::VisualFoxPro;
constexpr auto D7 = DbfFamilyVersion::Dbase7;
constexpr auto D4 = DbfFamilyVersion::DbaseIV;

// One field value as raw bytes and the Outcome text it must give. Flags stands last with a default
// so that cases without flags can leave it out.
struct ValueCase {
  const char* What;
  DbfFamilyVersion Version;
  char Type;
  std::string Bytes;
  std::string Expected;
  std::uint8_t Flags = 0;
};

// The same letter or the same bytes can mean different things by version: B is a double in Visual
// FoxPro but a memo pointer in dBase IV and 7, and the integer -7 is stored as F9 FF FF FF in one
// and 7F FF FF F9 in the other. Each case therefore goes to DbfReadFamilyBytes with its version,
// and no table file is needed.
TEST(FamilyValue, EachTypeReadsByItsEncoding) {
  const std::uint64_t nan = 0x7FF8000000000000u;
  const std::uint64_t inf = 0x7FF0000000000000u;
  // The two timestamp encodings count days from different starts. Visual FoxPro's T holds a Julian
  // day and the milliseconds of that day: 2460370 and 30599999 are 2024-02-29 and 08:29:59.999.
  // dBase 7's @ counts from ordinal day 0, where day 1 is 0001-01-01, so the same day is 2460370 -
  // 1721425 = 738945, times 86400000 milliseconds. The cases sit on both edges of the years 1 to
  // 9999.
  const std::vector<ValueCase> cases = {
      {"VFP integer, little-endian", Vfp, 'I', Le32(0xFFFFFFF9u), "int -7"},
      {"VFP integer, the smallest", Vfp, 'I', Le32(0x80000000u), "int -2147483648"},
      {"VFP integer of zero bytes is 0, not null", Vfp, 'I', std::string(4, '\0'), "int 0"},
      {"dBase 7 integer, sign bit inverted", D7, 'I', Be32(0x7FFFFFF9u), "int -7"},
      {"dBase 7 integer one", D7, 'I', Be32(0x80000001u), "int 1"},
      {"dBase 7 autoincrement", D7, '+', Be32(0x8000002Au), "int 42"},
      {"VFP double", Vfp, 'B', Le64(Bits(1.5)), "double 1.5"},
      {"VFP double, shortest text", Vfp, 'B', Le64(Bits(0.1)), "double 0.1"},
      {"VFP double NaN", Vfp, 'B', Le64(nan), "invalid: not a finite number"},
      {"VFP double infinity", Vfp, 'B', Le64(inf), "invalid: not a finite number"},
      {"dBase 7 O positive", D7, 'O', Sortable(1.5), "double 1.5"},
      {"dBase 7 O negative", D7, 'O', Sortable(-2.25), "double -2.25"},
      {"dBase 7 O zero", D7, 'O', Sortable(0.0), "double 0"},
      {"currency 18", Vfp, 'Y', Le64(180000), "number 18.0000"},
      {"currency, a ten-thousandth below zero", Vfp, 'Y', Le64(~std::uint64_t{0}),
       "number -0.0001"},
      {"currency zero", Vfp, 'Y', Le64(0), "number 0.0000"},
      {"currency, the smallest", Vfp, 'Y', Le64(std::uint64_t{1} << 63),
       "number -922337203685477.5808"},
      {"datetime with milliseconds", Vfp, 'T', Le32(2460370) + Le32(30599999),
       "ts 2024-02-29T08:29:59.999"},
      {"datetime on a whole second", Vfp, 'T', Le32(2460370) + Le32(30599000),
       "ts 2024-02-29T08:29:59"},
      {"datetime, first day of year 1", Vfp, 'T', Le32(1721426) + Le32(0),
       "ts 0001-01-01T00:00:00"},
      {"datetime, last day of year 9999", Vfp, 'T', Le32(5373484) + Le32(86399999),
       "ts 9999-12-31T23:59:59.999"},
      {"datetime day 0", Vfp, 'T', Le32(0) + Le32(5), "null"},
      {"datetime of spaces", Vfp, 'T', std::string(8, ' '), "null"},
      {"datetime before year 1", Vfp, 'T', Le32(1721425) + Le32(0),
       "invalid: day outside the years 1 to 9999"},
      {"datetime after year 9999", Vfp, 'T', Le32(5373485) + Le32(0),
       "invalid: day outside the years 1 to 9999"},
      {"datetime of 24 hours", Vfp, 'T', Le32(2460370) + Le32(86400000),
       "invalid: time of day beyond 24 hours"},
      // dBase 7's @: one big-endian double of milliseconds from ordinal day 0.
      {"dBase 7 timestamp 1900-01-01", D7, '@', std::string("\x42\xCB\x40\x62\xAA\x88\x00\x00", 8),
       "ts 1900-01-01T00:00:00"},
      {"dBase 7 timestamp 1800-01-01T01:01:01", D7, '@',
       std::string("\x42\xC9\xD1\x04\x5F\x8E\x64\x00", 8), "ts 1800-01-01T01:01:01"},
      {"dBase 7 timestamp with milliseconds", D7, '@', Be64(Bits(738945.0 * 86400000 + 30599999)),
       "ts 2024-02-29T08:29:59.999"},
      {"dBase 7 timestamp, first moment of year 1", D7, '@', Be64(Bits(86400000.0)),
       "ts 0001-01-01T00:00:00"},
      {"dBase 7 timestamp, last millisecond of 9999", D7, '@',
       Be64(Bits(3652059.0 * 86400000 + 86399999)), "ts 9999-12-31T23:59:59.999"},
      {"dBase 7 timestamp zero", D7, '@', Be64(0), "null"},
      {"dBase 7 timestamp of spaces", D7, '@', std::string(8, ' '), "null"},
      {"dBase 7 timestamp on day 0", D7, '@', Be64(Bits(5000.0)),
       "invalid: day outside the years 1 to 9999"},
      {"dBase 7 timestamp after 9999", D7, '@', Be64(Bits(3652060.0 * 86400000)),
       "invalid: day outside the years 1 to 9999"},
      {"dBase 7 timestamp negative", D7, '@', Be64(Bits(-86400000.0)),
       "invalid: a negative count of milliseconds"},
      {"dBase 7 timestamp fractional", D7, '@', Be64(Bits(86400000.5)),
       "invalid: not a whole count of milliseconds"},
      {"dBase 7 timestamp NaN", D7, '@', Be64(nan), "invalid: not a finite number"},
      {"dBase 7 timestamp infinity", D7, '@', Be64(inf), "invalid: not a finite number"},
      {"dBase 7 timestamp, a day number and milliseconds are no such count", D7, '@',
       Be32(2460370) + Be32(30599999), "invalid: not a whole count of milliseconds"},
      {"F reads as N", D4, 'F', "   3.14", "number 3.14"},
      {"F overflow mark", D4, 'F', "****", "invalid: overflow mark"},
      {"C of the family", Vfp, 'C', "ab  ", "text [ab]"},
      {"binary C keeps every byte", Vfp, 'C', std::string("\0a  ", 4), "bin 00612020",
       DbfFieldBinary},
      {"V without _NullFlags is the whole field", Vfp, 'V', "ab  ", "text [ab  ]"},
      {"binary V", Vfp, 'V', "ab", "bin 6162", DbfFieldBinary},
      {"Q is bytes", Vfp, 'Q', std::string("\x01\0", 2), "bin 0100"},
      {"unknown type as raw bytes", Vfp, 'X', "a\x01 ", "bin 610120"},
      {"VFP memo pointer", Vfp, 'M', Le32(5), "memo 5"},
      {"VFP memo pointer 0", Vfp, 'M', Le32(0), "null"},
      {"VFP memo pointer of spaces", Vfp, 'G', "    ", "null"},
      {"ten-digit memo pointer", D4, 'M', "         7", "memo 7"},
      {"dBase IV B is a memo pointer", D4, 'B', "        12", "memo 12"},
      {"dBase 7 B is a memo pointer", D7, 'B', "         3", "memo 3"},
      {"dBase IV G", D4, 'G', "          ", "null"},
      {"D as in dBase III", Vfp, 'D', "20240229", "date 2024-02-29"},
      {"L as in dBase III", Vfp, 'L', "?", "null"},
  };
  DbfCodePage page;
  // One value serves all cases, so anything a read leaves behind from the case before it shows up
  // as a wrong outcome.
  DbfValue value;
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.What);
    // Built by hand in place of a descriptor. Its length comes from the bytes, so a case cannot
    // disagree with itself about the field's size.
    DbfFamilyField field;
    field.Type = c.Type;
    field.Length = static_cast<std::uint16_t>(c.Bytes.size());
    field.Flags = c.Flags;
    DbfReadFamilyBytes(c.Version, field, page, c.Bytes, {}, value);
    EXPECT_EQ(Outcome(value), c.Expected);
    // The global error follows the value: an invalid value sets its own code, and every other
    // kind, null included, must leave 0, even right after an invalid case.
    EXPECT_EQ(DbfError, value.Kind == DbfValueKind::Invalid ? value.Code : 0);
    // Raw spans the whole field as stored, also where the decoded text has lost its trailing
    // blanks or the value is null.
    EXPECT_EQ(value.Raw.size(), c.Bytes.size());
  }
}

// Every _NullFlags layout: a V or Q field takes its length bit, then its
// null bit if it can be null; any other nullable field one null bit; fields
// that cannot be null take none.
TEST(FamilyNullFlags, BitsGoInFieldOrder) {
  TempDir dir;
  std::string path = dir.File("nulls.dbf");
  const std::uint8_t N = DbfFieldNullable;
  // In field order the bits come out as C1 null 0, V1 length 1, V2 length 2 and null 3, N1 null 4,
  // Q1 length 5 and null 6. I1 takes none. Seven bits fit the single byte of _NullFlags; another
  // nullable field would still fit, a second one would not.
  std::vector<FieldShape> fields = {{"C1", 'C', 3, 0, N},
                                    {"V1", 'V', 4},
                                    {"V2", 'V', 4, 0, N},
                                    {"N1", 'N', 3, 0, N},
                                    {"I1", 'I', 4},
                                    {"Q1", 'Q', 3, 0, N},
                                    {"_NullFlags", '0', 1, 0, DbfFieldSystem | DbfFieldBinary}};
  // Builds a record that differs from the others in its last byte only. V1, V2 and Q1 end in 3, 2
  // and 2, which is the used length when the field's length bit is set and plain content when it
  // is clear. The strings with NUL bytes are given with their sizes, since a bare literal would
  // end at the first NUL.
  auto record = [](std::uint8_t flags) {
    return std::string("abc") + "wxy\x03" + std::string("pq\0\x02", 4) + " 12" + Le32(9) +
           std::string("\x01\x02\x02", 3) + std::string(1, static_cast<char>(flags));
  };
  WriteBytes(path,
             MakeTable(0x32, fields,
                       {record(0x00), record(0x01), record(0x02), record(0x04), record(0x08),
                        record(0x0C), record(0x10), record(0x20), record(0x60), record(0x7F)}));
  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  // The bit numbers expected for one field, with -1 for a bit the field does not have.
  struct Bit {
    int Field;
    int NullBit;
    int LengthBit;
  };
  for (Bit b : {Bit{0, 0, -1}, Bit{1, -1, 1}, Bit{2, 3, 2}, Bit{3, 4, -1}, Bit{4, -1, -1},
                Bit{5, 6, 5}, Bit{6, -1, -1}}) {
    // The bit numbers are fixed at the open, before any record is read, so a wrong layout fails
    // here and not as ten confusing records.
    EXPECT_EQ(table.Fields[static_cast<std::size_t>(b.Field)].NullBit, b.NullBit) << b.Field;
    EXPECT_EQ(table.Fields[static_cast<std::size_t>(b.Field)].LengthBit, b.LengthBit) << b.Field;
  }
  // The _NullFlags field stays in Fields at its own index, marked Hidden, so the indexes of the
  // other fields match their descriptors.
  EXPECT_TRUE(table.Fields[6].Hidden);
  EXPECT_EQ(table.NullFlagsField, 6);
  const std::string c = "text [abc]";
  const std::string v1 = "text [wxy\x03]";
  const std::string v1Cut = "text [wxy]";
  // The size 11 counts six characters up to the bracket, the four field bytes with their NUL, and
  // the closing bracket. Without it the expected text would end at the NUL.
  const std::string v2(std::string("text [pq\0\x02]", 11));
  const std::string v2Cut = "text [pq]";
  const std::string n = "number 12";
  const std::string i = "int 9";
  const std::string q = "bin 010202";
  const std::string qCut = "bin 0102";
  const std::string null = "null";
  // Per record (its _NullFlags byte): C1, V1, V2, N1, I1, Q1.
  const std::vector<std::vector<std::string>> expected = {
      {c, v1, v2, n, i, q},                // 0x00
      {null, v1, v2, n, i, q},             // 0x01: C1's null bit
      {c, v1Cut, v2, n, i, q},             // 0x02: V1's length bit
      {c, v1, v2Cut, n, i, q},             // 0x04: V2's length bit
      {c, v1, null, n, i, q},              // 0x08: V2's null bit
      {c, v1, null, n, i, q},              // 0x0C: V2's both bits
      {c, v1, v2, null, i, q},             // 0x10: N1's null bit
      {c, v1, v2, n, i, qCut},             // 0x20: Q1's length bit
      {c, v1, v2, n, i, null},             // 0x60: Q1's both bits
      {null, v1Cut, null, null, i, null},  // 0x7F: every bit
  };
  DbfCodePage page;
  DbfFamilyCodePageOpen(page, table);
  DbfValue value;
  for (std::int32_t r = 1; r <= table.Table.RecordCount; ++r) {
    // DbfReadFamilyValue takes its bytes from the table's record buffer, so the record has to be
    // read before any of its fields.
    DbfReadRecord(table.Table, r);
    ASSERT_TRUE(DbfOk);
    // Stops before field 6, the _NullFlags field itself, for which the expected rows have no
    // column.
    for (int f = 0; f < 6; ++f) {
      DbfReadFamilyValue(table, page, f, value);
      EXPECT_EQ(Outcome(value),
                expected[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(f)])
          << "record " << r << " field " << f;
    }
  }
  DbfFamilyClose(table);
  EXPECT_TRUE(DbfOk);
}

// The nullable flag and the V type ask for bits, but no field holds them. The fields must then
// read as if every bit were clear: V1 ends in a 1 that would cut it to "x" if it were taken as a
// length, and it has to come back with all three bytes.
TEST(FamilyNullFlags, WithoutTheFieldNothingIsNullByFlag) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  WriteBytes(path, MakeTable(0x30, {{"C1", 'C', 2, 0, DbfFieldNullable}, {"V1", 'V', 3}},
                             {std::string("ab") + std::string("x\0\x01", 3)}));
  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  EXPECT_EQ(table.Fields[0].NullBit, -1);
  DbfCodePage page;
  DbfValue value;
  DbfReadRecord(table.Table, 1);
  DbfReadFamilyValue(table, page, 0, value);
  EXPECT_EQ(Outcome(value), "text [ab]");
  DbfReadFamilyValue(table, page, 1, value);
  EXPECT_EQ(Outcome(value), std::string("text [x\0\x01]", 10));  // read whole
  DbfFamilyClose(table);
}

// What is wrong with a table, and the code and the exact message its open must leave.
struct RefusalCase {
  const char* What;
  std::int16_t Code;
  std::string Message;
};

// Hostile headers: each refused with its code and a message naming what was
// found, holding no file afterwards.
TEST(FamilyOpen, RefusalsNameWhatTheyFound) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  std::vector<FieldShape> three = {{"NAME", 'C', 10}, {"QTY", 'N', 5}, {"PRICE", 'N', 8, 2}};
  // Each case patches a fresh, valid table, so a refusal comes from that one change. With these
  // three fields the header is 392 bytes, a record is 24, and the file without records is 393.
  auto vfp = [&] { return MakeTable(0x30, three); };
  std::vector<std::pair<RefusalCase, Bytes>> cases;
  auto add = [&](RefusalCase c, Bytes b) { cases.emplace_back(std::move(c), std::move(b)); };
  {
    Bytes b = vfp();
    Patch(b, 0, 0x7B);
    add({"unknown version", ErrFamilyVersion, "version byte 0x7B is none of the family's"}, b);
  }
  add({"empty file", ErrFamilyHeader, "the file is empty"}, Bytes{});
  {
    Bytes b = vfp();
    CutTo(b, 20);
    add({"cut inside the first 32 bytes", ErrFamilyHeader,
         "the header needs 32 bytes but the file holds 20"},
        b);
  }
  {
    Bytes b = vfp();
    // 32 + 3 * 32 + 1 + 100 = 229, which leaves 100 of the backlink's 263 bytes inside the header.
    // The file itself still holds all of them: it is the header length that counts.
    PatchWord(b, HeaderLengthAt, 32 + 3 * 32 + 1 + 100);
    add({"backlink cut short", ErrFamilyHeader,
         "the header holds 100 bytes behind the descriptors but the backlink needs 263"},
        b);
  }
  {
    Bytes b = vfp();
    // 32 + 2 * 32 + 10 = 106: the third descriptor starts inside the header, at byte 96, and would
    // end at 128.
    PatchWord(b, HeaderLengthAt, 32 + 2 * 32 + 10);
    add({"descriptor overruns the header", ErrFamilyHeader,
         "descriptor 3 runs to byte 128 but the header ends at byte 106"},
        b);
  }
  {
    Bytes b = vfp();
    // The file is 393 bytes long, so no record could start at 5000. The size in the message is
    // taken from the buffer and follows changes to MakeTable.
    PatchWord(b, HeaderLengthAt, 5000);
    add({"header beyond the file", ErrFamilyHeader,
         "the header is 5000 bytes but the file holds " + std::to_string(b.size())},
        b);
  }
  {
    Bytes b = MakeTable(0x8C, three);
    // A 0x00 is accepted as the end where the fields fill the record. These fill 24 of the 25
    // bytes set on the next line, so the byte is read as the start of a fourth descriptor, and
    // that one would end at 68 + 4 * 48 = 260.
    Patch(b, 68 + 3 * 48, 0);          // 0x00, not 0x0D, behind the 48-byte descriptors
    PatchWord(b, RecordLengthAt, 25);  // that the fields do not fill: no end of descriptors
    add({"dBase 7 descriptors ended by 0x00 that do not fill the record", ErrFamilyHeader,
         "descriptor 4 runs to byte 260 but the header ends at byte 213"},
        b);
  }
  {
    Bytes b = MakeTable(0x03, three);
    // Taking the terminator out and setting the header length to 128 makes the header end exactly
    // with the last descriptor. The record length of 25 against the 24 bytes in use is what turns
    // this into a refusal; with 24 the table would open.
    b.erase(b.begin() + 32 + 3 * 32);  // no byte behind the descriptors
    PatchWord(b, HeaderLengthAt, 32 + 3 * 32);
    PatchWord(b, RecordLengthAt, 25);
    add({"dBase III header ending with descriptors that do not fill the record", ErrFamilyHeader,
         "no terminator 0x0D ends the descriptors within the header's 128 bytes"},
        b);
  }
  {
    Bytes b = MakeTable(0x30, three);
    // Removes terminator and backlink, 264 bytes. The record length stays 24, which the fields do
    // fill, so the missing terminator alone is no ground for refusal and the missing backlink is
    // what gets reported.
    b.erase(b.begin() + 32 + 3 * 32, b.begin() + 32 + 3 * 32 + 1 + 263);
    PatchWord(b, HeaderLengthAt, 32 + 3 * 32);  // ends with the descriptors: no backlink
    add({"Visual FoxPro header without terminator and backlink", ErrFamilyHeader,
         "the header holds 0 bytes behind the descriptors but the backlink needs 263"},
        b);
  }
  {
    Bytes b = MakeTable(0x8B, {{"NAME", 'C', 10}, {"QTY", 'N', 5}, {"PRICE", 'N', 0}});
    add({"field of length 0", ErrFamilyField, "field 3 `PRICE` has length 0"}, b);
  }
  {
    Bytes b = MakeTable(0x30, {{"N", 'I', 5}});
    add({"integer of 5 bytes", ErrFamilyField, "field 1 `N` of type I has length 5, not 4"}, b);
  }
  {
    // The control byte in the name must reach the message as the four characters \x01, so that a
    // name from a file cannot put raw control bytes into the output.
    Bytes b = MakeTable(0x30, {{"T\x01", 'T', 4}});
    add({"datetime of 4 bytes, name escaped", ErrFamilyField,
         "field 1 `T\\x01` of type T has length 4, not 8"},
        b);
  }
  {
    Bytes b = MakeTable(0xF5, {{"A", 'C', 100}, {"B", 'N', 19}});
    // One byte less than the deletion flag and the two fields need: 1 + 100 + 19 = 120.
    PatchWord(b, RecordLengthAt, 119);
    add({"fields beyond the record", ErrFamilyField,
         "the fields need 120 bytes but a record holds 119"},
        b);
  }
  {
    Bytes b = vfp();
    // 2^31, the first count that does not fit the signed 32-bit record numbers the tests loop
    // with.
    PatchLong(b, CountAt, 0x80000000u);
    add({"count beyond 2^31 - 1", ErrFamilyHeader,
         "the record count 2147483648 is beyond 2^31 - 1"},
        b);
  }
  {
    std::vector<FieldShape> f;
    // Nine nullable fields need nine bits, one more than the single byte of _NullFlags added below
    // can give.
    for (int i = 0; i < 9; ++i) f.push_back({FieldName(i), 'N', 2, 0, DbfFieldNullable});
    f.push_back({"_NullFlags", '0', 1, 0, DbfFieldSystem});
    add({"_NullFlags too short", ErrFamilyField,
         "the _NullFlags field holds 8 bits but the fields need 9"},
        MakeTable(0x30, f));
  }
  {
    Bytes b = vfp();
    // Shorter than the fixed header part, so no place is left for a descriptor or a terminator,
    // whatever the file holds.
    PatchWord(b, HeaderLengthAt, 20);
    add({"header length below its own bytes", ErrFamilyHeader,
         "the header length 20 leaves no room for the 32 header bytes and the terminator"},
        b);
  }
  // Counted before the first refused open and compared after every one, so a file left open is
  // reported at the case that leaked it.
  int descriptors = OpenDescriptorCount();
  for (const auto& [c, bytes] : cases) {
    SCOPED_TRACE(c.What);
    WriteBytes(path, bytes);
    // A new table for each case: the checks below that nothing is open and that buffer and fields
    // are empty then speak of this refusal alone.
    DbfFamilyTable table;
    DbfFamilyOpen(table, path);
    EXPECT_EQ(DbfError, c.Code);
    EXPECT_FALSE(DbfOk);
    EXPECT_EQ(table.Message, c.Message);
    EXPECT_FALSE(pf::FileIsOpen(table.Table.File));
    EXPECT_TRUE(table.Table.RecordBuffer.empty());
    EXPECT_TRUE(table.Fields.empty());
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
  }
}

// The byte behind the descriptors: real tables hold 0x00 or 0x0A there, or
// end the header with the last descriptor. Where the fields fill the record,
// the table reads as with 0x0D, its records where the header length says.
TEST(FamilyOpen, DescriptorsEndedOtherwiseRead) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  const std::vector<FieldShape> fields = {{"NAME", 'C', 4}, {"QTY", 'N', 3}};
  struct Case {
    const char* What;
    std::uint8_t Version;
    // An int and not a byte, so that -1 stays distinct from the stored values 0x00 to 0xFF. It is
    // compared with the table's Terminator as it stands.
    int Byte;  // behind the descriptors, -1 for none
  };
  const std::vector<Case> cases = {
      {"dBase III, 0x00", 0x03, 0x00},         {"dBase III, 0x0A", 0x03, 0x0A},
      {"dBase III, none", 0x03, -1},           {"dBase III with memo, 0x00", 0x83, 0x00},
      {"dBase 7, 0x00", 0x04, 0x00},           {"dBase 7, none", 0x04, -1},
      {"Visual FoxPro, 0x00", 0x30, 0x00},     {"FoxPro 2, 0x0A", 0xF5, 0x0A},
      {"dBase III, 0x0D as ever", 0x03, 0x0D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes b = MakeTable(c.Version, fields, {"ab   12", "cd    7"});
    // The place of the byte behind two descriptors: 68 + 96 = 164 for dBase 7 and 96 for the
    // others.
    std::size_t at = (IsDbase7(c.Version) ? 68 + 2 * 48 : 32 + 2 * 32);
    if (c.Byte < 0) {
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
      // Taking the byte out moves the records forward by one, so the header length has to shrink
      // with it; otherwise every record would be read one byte late. Visual FoxPro is not tried
      // without the byte, as its header cannot end there: the backlink must follow.
      PatchWord(b, HeaderLengthAt, static_cast<std::uint16_t>(at));
    } else {
      Patch(b, at, static_cast<std::uint8_t>(c.Byte));
    }
    WriteBytes(path, b);
    DbfFamilyTable table;
    DbfFamilyOpen(table, path);
    ASSERT_TRUE(DbfOk) << table.Message;
    EXPECT_EQ(table.Terminator, c.Byte);
    ASSERT_EQ(table.Fields.size(), 2U);
    DbfCodePage page;
    DbfValue value;
    // The second record is read and not the first, so that the start of the records and the record
    // length both have to be right.
    DbfReadRecord(table.Table, 2);
    DbfReadFamilyValue(table, page, 0, value);
    EXPECT_EQ(Outcome(value), "text [cd]");
    DbfReadFamilyValue(table, page, 1, value);
    EXPECT_EQ(Outcome(value), "number 7");
    DbfFamilyClose(table);
  }
}

// A name area of 11 bytes without NUL is an 11-character name; DbfOpen's
// DbfField keeps 10, and DbfFamilyFieldNames gives the whole name of a table
// DbfOpen opened.
TEST(FamilyOpen, NamesFillingTheirElevenBytes) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  WriteBytes(path,
             MakeTable(0x03, {{"DRAINAGE910", 'C', 2}, {"DRAINAGE911", 'N', 3}, {"ID", 'N', 2}},
                       {"ab  1 7"}));
  // The first two names differ in their eleventh character only. Cut to ten they would be the same
  // name, so the family reader has to keep all eleven.
  DbfFamilyTable family;
  DbfFamilyOpen(family, path);
  ASSERT_TRUE(DbfOk) << family.Message;
  ASSERT_EQ(family.Fields.size(), 3U);
  EXPECT_EQ(family.Fields[0].Name.View(), "DRAINAGE910");
  EXPECT_EQ(family.Fields[1].Name.View(), "DRAINAGE911");
  EXPECT_EQ(family.Fields[2].Name.View(), "ID");
  DbfFamilyClose(family);

  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(table.Fields[0].Name.View(), "DRAINAGE91");
  std::vector<std::string> names;
  // Called while the table is still open: the ten characters kept in its Fields are not enough to
  // rebuild the names.
  DbfFamilyFieldNames(table, names);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(names, (std::vector<std::string>{"DRAINAGE910", "DRAINAGE911", "ID"}));
  DbfClose(table);
}

TEST(FamilyOpen, EveryVersionByteOpens) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  struct Case {
    std::uint8_t Byte;
    DbfFamilyVersion Version;
  };
  // Several bytes share one version because some of them also announce a memo file. None of these
  // tables has a memo field, so none needs a memo file beside it in order to open.
  for (Case c :
       {Case{0x03, DbfFamilyVersion::DbaseIII}, Case{0x83, DbfFamilyVersion::DbaseIII},
        Case{0x8B, D4}, Case{0xCB, D4}, Case{0x43, D4}, Case{0x63, D4}, Case{0x04, D7},
        Case{0x8C, D7}, Case{0xF5, DbfFamilyVersion::FoxPro}, Case{0xFB, DbfFamilyVersion::FoxPro},
        Case{0x30, Vfp}, Case{0x31, Vfp}, Case{0x32, Vfp}}) {
    SCOPED_TRACE(static_cast<int>(c.Byte));
    WriteBytes(path, MakeTable(c.Byte, {{"A", 'C', 2}, {"B", 'N', 3}}, {"xy 42"}));
    DbfFamilyTable table;
    DbfFamilyOpen(table, path);
    ASSERT_TRUE(DbfOk) << table.Message;
    EXPECT_EQ(table.Version, c.Version);
    EXPECT_EQ(table.Table.RecordCount, 1);
    DbfCodePage page;
    DbfValue value;
    DbfReadRecord(table.Table, 1);
    DbfReadFamilyValue(table, page, 1, value);
    EXPECT_EQ(Outcome(value), "number 42");
    DbfFamilyClose(table);
    EXPECT_TRUE(DbfOk);
  }
}

// dBase III and II as the table library reads them: the same fields and values.
TEST(FamilyOpen, DbaseIIIAndIIReadAsTheTableLibraryDoes) {
  // Runs both readers over the same files and compares them step by step: counts, header length,
  // record bytes, names, offsets and values. The expectation is the table library's own answer, so
  // this test follows that library when its reading changes.
  TempDir dir;
  std::string three = dir.File("sample.dbf");
  WriteSample(three);
  std::string two = dir.File("two.dbf");
  Bytes v2 = MakeV2({{"NAME", 'C', 5}, {"QTY", 'N', 4, 1}, {"OK", 'L', 1}}, 3);
  // Written out with the flag byte in front, since MakeTable knows no dBase II layout. The third
  // one starts with the mark of a deleted record, which must be read like any other.
  for (std::string_view r : {" abcde 1.5T", " x     -2 F", "*zz   abc?"}) {
    v2.insert(v2.end(), r.begin(), r.end());
  }
  v2.push_back(0x1A);
  WriteBytes(two, v2);
  for (const std::string& path : {three, two}) {
    SCOPED_TRACE(path);
    DbfTable plain;
    OpenTable(plain, path);
    DbfFamilyTable family;
    DbfFamilyOpen(family, path);
    ASSERT_TRUE(DbfOk) << family.Message;
    ASSERT_EQ(family.Fields.size(), plain.Fields.size());
    EXPECT_EQ(family.Table.RecordCount, plain.RecordCount);
    EXPECT_EQ(family.Table.HeaderLength, plain.HeaderLength);
    DbfCodePage page;
    // One code page, opened from the plain table, serves both readers, so a difference in text can
    // come only from how the field is read.
    DbfCodePageOpen(page, plain);
    DbfValue a;
    DbfValue b;
    for (std::int32_t n = 1; n <= plain.RecordCount; ++n) {
      DbfReadRecord(plain, n);
      DbfReadRecord(family.Table, n);
      // The whole buffer is compared, deletion flag included, before any field is decoded. A wrong
      // record position then shows as such and not as a series of wrong values.
      EXPECT_EQ(plain.RecordBuffer, family.Table.RecordBuffer);
      for (std::size_t i = 0; i < plain.Fields.size(); ++i) {
        EXPECT_EQ(family.Fields[i].Name.View(), plain.Fields[i].Name.View());
        EXPECT_EQ(family.Fields[i].Offset, static_cast<std::uint32_t>(plain.Fields[i].Offset));
        DbfReadValue(plain, page, static_cast<int>(i), a);
        DbfReadFamilyValue(family, page, static_cast<int>(i), b);
        EXPECT_EQ(Outcome(a), Outcome(b)) << n << " " << i;
      }
    }
    DbfClose(plain);
    DbfFamilyClose(family);
  }
}

TEST(FamilyOpen, LongCharacterFieldsTakeTheDecimalsByteOnlyWhenTheyAddUp) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  std::string text(299, 'x');
  text += 'y';
  // A record is 1 + 300 + 2 = 303 bytes. By the low length byte alone the fields would give 1 + 44
  // + 2 = 47, so the decimals byte has to be the high byte: 44 + 256 = 300. The lone y at the end
  // proves that the last byte is reached.
  WriteBytes(path, MakeTable(0x03, {{"NAME", 'C', 300}, {"N", 'N', 2}}, {text + " 7"}));
  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  EXPECT_EQ(table.Fields[0].Length, 300);
  EXPECT_EQ(table.Fields[1].Offset, 301u);
  DbfCodePage page;
  DbfValue value;
  DbfReadRecord(table.Table, 1);
  DbfReadFamilyValue(table, page, 0, value);
  EXPECT_EQ(value.Text, text);
  DbfFamilyClose(table);

  // 256 bytes: a length byte of 0, in a version that refuses fields of length 0.
  WriteBytes(path, MakeTable(0xF5, {{"NAME", 'C', 256}}, {std::string(256, 'z')}));
  // The table object is opened again after its close. The length byte of 256 is 0, so the high
  // byte must be taken into account before a length of 0 is refused.
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  EXPECT_EQ(table.Fields[0].Length, 256);
  DbfFamilyClose(table);

  // A stray decimals byte on a C field whose low byte adds up: kept as 10.
  Bytes b = MakeTable(0x03, {{"NAME", 'C', 10}, {"N", 'N', 2}}, {"abcdefghij 7"});
  // Sets the decimals byte of the first field. Read as a high byte it would make the length 266,
  // but 1 + 10 + 2 already equals the record's 13, so the length must stay 10.
  Patch(b, 32 + 17, 1);
  WriteBytes(path, b);
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  EXPECT_EQ(table.Fields[0].Length, 10);
  DbfFamilyClose(table);
}

TEST(FamilyOpen, ManyFieldsAndLongRecords) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  std::vector<FieldShape> fields;
  std::string record;
  // 282 fields of 200 bytes make a record of 56401 bytes. That fits the header's 16-bit length but
  // passes 32767, so lengths and offsets held in a signed 16-bit type would go wrong here.
  for (int i = 0; i < 282; ++i) {
    fields.push_back({FieldName(i), 'C', 200});
    record += std::string(200, static_cast<char>('a' + i % 26));
  }
  WriteBytes(path, MakeTable(0x03, fields, {record}));
  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  EXPECT_EQ(table.Fields.size(), 282u);
  EXPECT_EQ(table.Table.RecordLength, 1 + 282 * 200);
  DbfCodePage page;
  DbfValue value;
  DbfReadRecord(table.Table, 1);
  // The last field starts at offset 1 + 281 * 200 = 56201. Its letter is that of 281 % 26 = 21, a
  // v, so a read from a neighbouring field would show.
  DbfReadFamilyValue(table, page, 281, value);
  EXPECT_EQ(value.Text, std::string(200, static_cast<char>('a' + 281 % 26)));
  DbfFamilyClose(table);
}

TEST(FamilyOpen, Dbase7NamesAndLanguageDriver) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  // Fills the whole name area of a dBase 7 descriptor, with no NUL to end it.
  std::string name(32, 'L');
  // The byte 0x82 is é in CP850, so the text below comes out right only if the page named by the
  // driver is really used. The autoincrement 5 has its sign bit inverted, as dBase 7 integers do.
  std::string record = "\x82t" + Be32(0x80000005u);
  WriteBytes(path, MakeTable(0x04, {{name, 'C', 2}, {"ID", '+', 4}}, {record}, "DB850WE0"));
  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk) << table.Message;
  EXPECT_EQ(table.Fields[0].Name.View(), name);
  EXPECT_EQ(table.LanguageDriverName, "DB850WE0");
  DbfCodePage page;
  // The page is found from the driver name in the header, and Source records that it came from
  // there. The lookups at the end of the test show that an unknown name gives an empty page name
  // and no guess.
  DbfFamilyCodePageOpen(page, table);
  EXPECT_EQ(page.Name, "CP850");
  EXPECT_EQ(page.Source, DbfCodePageSource::DriverName);
  DbfValue value;
  DbfReadRecord(table.Table, 1);
  DbfReadFamilyValue(table, page, 0, value);
  EXPECT_EQ(value.Text, "ét");
  DbfReadFamilyValue(table, page, 1, value);
  EXPECT_EQ(Outcome(value), "int 5");
  DbfFamilyClose(table);
  EXPECT_EQ(DbfFamilyDriverCodePage("DBWINUS0"), "CP1252");
  EXPECT_EQ(DbfFamilyDriverCodePage("DB437US0"), "CP437");
  EXPECT_EQ(DbfFamilyDriverCodePage("FOO"), "");
}

// The family's codes stand in the one numbering: each has its own text, and
// none shares a number or a text with another code.
TEST(FamilyOpen, CodesHaveTextsOfTheirOwn) {
  // A family code added to the numbering has to be added here as well, or its range and its text
  // go unchecked.
  const std::vector<std::int16_t> family = {ErrFamilyVersion, ErrFamilyHeader, ErrFamilyField,
                                            ErrFamilyReadOnly};
  std::set<std::string_view> others;
  for (std::int16_t code = 1; code < 255; ++code) {
    // Collects the texts of the codes outside 150 to 169, the range set aside for the family, so
    // that a text used on both sides is found below.
    if (code < 150 || code > 169) others.insert(DbfStatusText(code));
  }
  std::set<std::string_view> texts;
  for (std::int16_t code : family) {
    EXPECT_GE(code, 150);
    EXPECT_LE(code, 169);
    std::string_view text = DbfStatusText(code);
    EXPECT_NE(text, "Unknown status");
    EXPECT_EQ(others.count(text), 0u) << text;
    texts.insert(text);
  }
  // A set drops duplicates, so equal sizes mean that no two family codes share a text. The line
  // after it picks a number inside the range that has no code yet; giving 160 a meaning needs a
  // change there.
  EXPECT_EQ(texts.size(), family.size());
  EXPECT_EQ(DbfStatusText(160), "Unknown status");
}

TEST(FamilyOpen, WritesAreRefusedBeforeAnythingIsTouched) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  Bytes original = MakeTable(0x30, {{"A", 'C', 2}}, {"xy"});
  WriteBytes(path, original);
  DbfFamilyTable table;
  DbfFamilyOpen(table, path);
  ASSERT_TRUE(DbfOk);
  DbfReadRecord(table.Table, 1);
  // Makes the buffer differ from the file. If one of the four calls below did write, the
  // comparison of the file's bytes at the end would show it.
  table.Table.RecordBuffer[1] = 'Q';
  DbfFamilyWriteRecord(table, 1);
  EXPECT_EQ(DbfError, ErrFamilyReadOnly);
  DbfFamilyAppendRecord(table);
  EXPECT_EQ(DbfError, ErrFamilyReadOnly);
  // The records' own handle refuses too: its file was opened for reading.
  DbfWriteRecord(table.Table, 1);
  // Calling the table library directly goes past the family's own check, so another code arrives:
  // the one for a file that was opened for reading.
  EXPECT_EQ(DbfError, pf::IoAccessDenied);
  DbfAppendRecord(table.Table);
  EXPECT_EQ(DbfError, pf::IoAccessDenied);
  DbfFamilyClose(table);
  EXPECT_TRUE(DbfOk);
  EXPECT_EQ(ReadBytes(path), original);
  EXPECT_EQ(DbfStatusText(ErrFamilyReadOnly), "Table opened for reading only");
}

// ---------------------------------------------------------------------------
// Memo files
// ---------------------------------------------------------------------------

// An .fpt of the block size holding memos at the given blocks: (block, type,
// bytes); a declared length may be given beyond the bytes.
struct FptMemo {
  // DeclaredLength goes into the memo's header in place of the real size when it is 0 or more. It
  // has 64 bits so that the whole 32-bit range of lengths can be declared beside the -1 that means
  // "use the real size".
  std::uint32_t Block;
  std::uint32_t Type;
  std::string Bytes;
  std::int64_t DeclaredLength = -1;
};

// The block size must not be 0, because the next free block is found by dividing by it; a test
// that wants 0 patches the finished bytes. Numbers in this file type have their high byte first,
// unlike those in the table.
Bytes MakeFpt(std::uint16_t blockSize, const std::vector<FptMemo>& memos) {
  Bytes b(512, 0);
  b[6] = static_cast<std::uint8_t>(blockSize >> 8);
  b[7] = static_cast<std::uint8_t>(blockSize & 0xFF);
  for (const FptMemo& m : memos) {
    // Blocks count from the start of the file, header included. With blocks of 64 bytes block 8 is
    // the first behind the 512-byte header; a lower one would overwrite the header.
    std::size_t at = static_cast<std::size_t>(m.Block) * blockSize;
    std::string head =
        Be32(m.Type) + Be32(m.DeclaredLength >= 0 ? static_cast<std::uint32_t>(m.DeclaredLength)
                                                  : static_cast<std::uint32_t>(m.Bytes.size()));
    std::string all = head + m.Bytes;
    // Grows only and fills the gap with zeros, so memos may be given in any order. The last memo
    // is not padded to a full block, and the file ends with its last byte.
    if (b.size() < at + all.size()) b.resize(at + all.size(), 0);
    std::memcpy(b.data() + at, all.data(), all.size());
  }
  // The next free block, rounded up: "abc" at block 8 of 64 bytes ends at 512 + 8 + 3 = 523, and
  // (523 + 63) / 64 gives 9.
  std::uint32_t next = static_cast<std::uint32_t>((b.size() + blockSize - 1) / blockSize);
  std::string n = Be32(next);
  std::memcpy(b.data(), n.data(), 4);
  return b;
}

// A memo pointer as stored in the table and the Outcome text of the field. The pointer's size
// becomes the field's length, so the same struct serves binary pointers of 4 bytes and pointers of
// ten digits.
struct MemoCase {
  const char* What;
  std::string Pointer;  // the M field's 4 bytes
  std::string Expected;
  char Type = 'M';
};

// Writes a table of one field and one record for each case, opens it and reads that field. The
// caller puts the memo file beside the table's path beforehand, and the version decides which kind
// of memo file is looked for. An assertion that fails in here ends this helper only, not the
// calling test.
void ReadMemoCases(const std::string& table, const std::vector<MemoCase>& cases,
                   std::uint8_t version) {
  TempDir dir;
  static_cast<void>(dir);
  for (const MemoCase& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes b = MakeTable(version, {{"NOTE", c.Type, static_cast<std::uint16_t>(c.Pointer.size())}},
                        {c.Pointer});
    WriteBytes(table, b);
    DbfFamilyTable t;
    DbfFamilyOpen(t, table);
    // The open must succeed even where the memo file is missing or broken. Such trouble belongs to
    // the value, as an invalid one with its reason, so the other fields of the table stay
    // readable.
    ASSERT_TRUE(DbfOk) << t.Message;
    DbfCodePage page;
    // The page is named outright, because the tables built here carry no mark for one, and the
    // memo texts hold CP1252 bytes.
    DbfCodePageOpen(page, t.Table, "CP1252");
    DbfValue value;
    DbfReadRecord(t.Table, 1);
    DbfReadFamilyValue(t, page, 0, value);
    EXPECT_EQ(Outcome(value), c.Expected);
    EXPECT_EQ(DbfError, value.Kind == DbfValueKind::Invalid ? value.Code : 0);
    DbfFamilyClose(t);
  }
}

TEST(FamilyMemo, FptOfBlockSizeOneAndSixtyFour) {
  for (std::uint16_t size : {std::uint16_t{1}, std::uint16_t{64}}) {
    SCOPED_TRACE(size);
    TempDir dir;
    // Block numbers depend on the block size while the room between memos stays at 100 bytes or
    // more. Size 1 gives blocks 512, 613 and 714; size 64 gives 8, 10 and 12. Block 1 lies inside
    // the 512-byte header for both.
    std::uint32_t first = 512 / size;  // the first block behind the header
    std::uint32_t second = first + 100 / size + 1;
    std::uint32_t third = second + 100 / size + 1;
    // Text stored in CP1252: the ü is one byte.
    WriteBytes(dir.File("t.fpt"), MakeFpt(size, {{first, 1, "Z\xFCrich"},
                                                 {second, 0, std::string("\x89PNG\0", 5)},
                                                 {third, 1, "short", 5000}}));
    // The memo's type decides together with the field's type: a memo of type 0 is refused in an M
    // field but handed over as bytes by a G field, and a text memo read through a P field keeps
    // its CP1252 byte FC unconverted. The block 0xFFFFFF00 times 64 no longer fits 32 bits.
    ReadMemoCases(
        dir.File("t.dbf"),
        {{"text memo", Le32(first), "text [Zürich]"},
         {"binary memo in a text field", Le32(second), "invalid: binary memo in a text field"},
         {"general field takes the bytes", Le32(second), "bin 89504e4700", 'G'},
         {"text memo read as bytes by a picture field", Le32(first), "bin 5afc72696368", 'P'},
         {"length beyond the file", Le32(third),
          "invalid: memo of 5000 bytes runs past the end of the memo file"},
         {"block inside the header", Le32(1), "invalid: memo block inside the memo file's header"},
         {"block beyond the file", Le32(0xFFFFFF00u), "invalid: memo block beyond the memo file"},
         {"no memo", Le32(0), "null"}},
        0x30);
  }
}

TEST(FamilyMemo, HostileFptHeaders) {
  TempDir dir;
  std::string table = dir.File("t.dbf");
  Bytes zero = MakeFpt(64, {{8, 1, "abc"}});
  // The size is cleared in the finished file, since MakeFpt could not build one with blocks of 0
  // bytes. A reader that multiplied by it would put every memo at the file's start.
  zero[6] = 0;
  zero[7] = 0;
  WriteBytes(dir.File("t.fpt"), zero);
  ReadMemoCases(table, {{"block size 0", Le32(8), "invalid: memo file unavailable: block size 0"}},
                0x30);
  Bytes shortFile = MakeFpt(64, {});
  CutTo(shortFile, 100);
  WriteBytes(dir.File("t.fpt"), shortFile);
  ReadMemoCases(table,
                {{"shorter than its header", Le32(8),
                  "invalid: memo file unavailable: shorter than its header block"}},
                0x30);
  Bytes cut = MakeFpt(64, {{8, 1, "abc"}});
  // Cuts the file at byte 517, which leaves 5 of the 8 bytes that hold the memo's type and length.
  CutTo(cut, 8 * 64 + 5);
  WriteBytes(dir.File("t.fpt"), cut);
  ReadMemoCases(table,
                {{"memo header cut short", Le32(8),
                  "invalid: memo header cut off at the end of the memo file"}},
                0x30);
  // The same pointer, now with no memo file at all. The table still opens and the reason moves
  // into the value.
  std::remove(dir.File("t.fpt").c_str());
  ReadMemoCases(table, {{"missing", Le32(8), "invalid: memo file unavailable: file not found"}},
                0x30);
}

TEST(FamilyMemo, FoundInEitherCaseOfTheExtension) {
  TempDir dir;
  WriteBytes(dir.File("t.FPT"), MakeFpt(64, {{8, 1, "upper"}}));
  ReadMemoCases(dir.File("t.dbf"), {{"beside t.dbf", Le32(8), "text [upper]"}}, 0x30);
  // A different base name, so the t.FPT written above cannot be picked up for this table. On a
  // file system that tells upper from lower case, both spellings have to be tried for either test
  // to pass.
  WriteBytes(dir.File("U.fpt"), MakeFpt(64, {{8, 1, "lower"}}));
  ReadMemoCases(dir.File("U.DBF"), {{"beside U.DBF", Le32(8), "text [lower]"}}, 0x30);
}

// A dBase IV .dbt: the block size at bytes 20-21, memos that carry their
// length behind FF FF 08 00, and blocks without it read as dBase III memos.
TEST(FamilyMemo, DbaseIVMemoFile) {
  TempDir dir;
  // Four full blocks of 1024 bytes and half of a fifth: the header is block 0 and the memos use
  // blocks 1 to 4. Block 9 would start at 9216, beyond the 4608 bytes.
  Bytes dbt(512 + 4 * 1024, 0);
  PatchWord(dbt, 20, 1024);
  // Copies to the start of the block without a bound, so the bytes must fit between there and the
  // end of the buffer.
  auto put = [&](std::size_t block, std::string bytes) {
    std::memcpy(dbt.data() + block * 1024, bytes.data(), bytes.size());
  };
  // The stored length counts the 8 bytes of mark and length as well: 8 + 5 for "hello". So a
  // stored 3 is impossible, and a stored 9000 asks for 8992 bytes of text, the number its message
  // names.
  put(1, std::string("\xFF\xFF\x08\x00", 4) + Le32(8 + 5) + "hello");
  put(2, "old style\x1A\x1A");
  put(3, std::string("\xFF\xFF\x08\x00", 4) + Le32(3));
  put(4, std::string("\xFF\xFF\x08\x00", 4) + Le32(9000));
  WriteBytes(dir.File("t.dbt"), dbt);
  ReadMemoCases(dir.File("t.dbf"),
                {{"with its length", "         1", "text [hello]"},
                 {"without a length", "         2", "text [old style]"},
                 {"length shorter than its start", "         3",
                  "invalid: memo length 3 is shorter than its own 8-byte start"},
                 {"length beyond the file", "         4",
                  "invalid: memo of 8992 bytes runs past the end of the memo file"},
                 {"block 0", "         0", "null"},
                 {"beyond the file", "         9", "invalid: memo block beyond the memo file"},
                 {"binary memo", "         1", "bin 68656c6c6f", 'B'}},
                0x8B);
  // The same memos, but with no block size to find them by. The file has to be written again
  // because the change is made in the buffer only.
  PatchWord(dbt, 20, 0);
  WriteBytes(dir.File("t.dbt"), dbt);
  ReadMemoCases(dir.File("t.dbf"),
                {{"block size 0", "         1", "invalid: memo file unavailable: block size 0"}},
                0x8B);
}

TEST(FamilyMemo, DbaseIIIMemoFileAsTheMemoLayerReadsIt) {
  TempDir dir;
  // Blocks are 512 bytes in this version. Block 1 gets the text, and block 2 stays zero so that a
  // memo without its terminator can be read from it.
  Bytes dbt(512 * 3, 0);
  PatchLong(dbt, 0, 3);
  std::string text = "a dBase III memo\x1A\x1A";
  std::memcpy(dbt.data() + 512, text.data(), text.size());
  WriteBytes(dir.File("t.dbt"), dbt);
  ReadMemoCases(dir.File("t.dbf"),
                {{"memo", "         1", "text [a dBase III memo]"},
                 {"unterminated", "         2",
                  "invalid: memo block ends in NUL padding without a terminator"}},
                0x83);
}

}  // namespace

// ---------------------------------------------------------------------------
// Batch decoding of family tables
// ---------------------------------------------------------------------------

// Every type of each version in many spellings, nullable and not, with a
// memo file, through the batch decoder asking for every output, held row by
// row to DbfReadFamilyValue (tests/family_batch_agreement.h); then the same
// records in runs that start and end anywhere.
TEST(FamilyBatch, AgreesWithTheOneFieldReadOnEveryTypeAndVersion) {
  const std::uint64_t nan = 0x7FF8000000000000u;
  // The values of one field type: one spelling a record, cycled.
  struct Column {
    // Every spelling must be exactly as long as the field, or MakeTable reports the record. Its
    // index is counted from the record number, so a column may have any number of spellings from 1
    // up.
    FieldShape Field;
    std::vector<std::string> Spellings;
  };
  // In this order: a text memo, no memo as 0, no memo as blanks, a binary memo, a block inside the
  // header and one beyond the file. The first and fourth match the blocks 8 and 9 written to the
  // .fpt file below.
  const std::vector<std::string> pointers = {Le32(8), Le32(0), "    ",
                                             Le32(9), Le32(1), Le32(0xFFFFFF00u)};
  // Trailing blanks, nothing but blanks, a NUL beside the byte 0x81, which has no character in
  // CP1252, and two letters outside ASCII.
  const std::vector<std::string> texts = {"ab  ", "    ", std::string("\0a\x81 ", 4), "\xFC\xE9zz"};
  // Nullable and plain fields of the same type stand side by side, because a flag can send a
  // column down another path in the batch decoder. The V spellings also hold a length byte of 9 in
  // a field of 5 bytes, so a stored length longer than the field is decoded too.
  const std::vector<Column> vfp = {
      {{"I", 'I', 4}, {Le32(7), Le32(0xFFFFFFF9u), Le32(0x80000000u), std::string(4, '\0')}},
      {{"IN", 'I', 4, 0, DbfFieldNullable}, {Le32(1), Le32(2)}},
      {{"B", 'B', 8}, {Le64(Bits(0.1)), Le64(Bits(-1e300)), Le64(nan), Le64(0)}},
      {{"BN", 'B', 8, 0, DbfFieldNullable}, {Le64(Bits(2.5))}},
      {{"Y", 'Y', 8, 4},
       {Le64(180000), Le64(~std::uint64_t{0}), Le64(std::uint64_t{1} << 63),
        Le64(0x7FFFFFFFFFFFFFFFu)}},
      {{"T", 'T', 8},
       {Le32(2460370) + Le32(30599999), Le32(0) + Le32(5), std::string(8, ' '),
        Le32(1721425) + Le32(0), Le32(2460370) + Le32(86400000), Le32(5373484) + Le32(86399999)}},
      {{"TN", 'T', 8, 0, DbfFieldNullable}, {Le32(2440588) + Le32(1000)}},
      {{"C", 'C', 4}, texts},
      {{"CN", 'C', 4, 0, DbfFieldNullable}, texts},
      {{"CB", 'C', 4, 0, DbfFieldBinary}, texts},
      {{"V", 'V', 5},
       {std::string("ab\0\0\x02", 5), "abcde", std::string("ab\0\0\x09", 5), std::string(5, '\0')}},
      {{"VN", 'V', 5, 0, DbfFieldNullable},
       {std::string("ab\0\0\x02", 5), std::string("\xFC\0\0\0\x01", 5)}},
      {{"Q", 'Q', 3}, {std::string("a\0\x01", 3), "abc"}},
      {{"N", 'N', 6, 2}, {"  1.50", "      ", "  1,50", "-.5   ", "999999"}},
      {{"NN", 'N', 6, 2, DbfFieldNullable}, {"  2.25"}},
      {{"F", 'F', 20, 3}, {"   12345678901234567", "  1.5e3             "}},
      {{"D", 'D', 8}, {"20240229", "        ", "20230229", "19700101"}},
      {{"DN", 'D', 8, 0, DbfFieldNullable}, {"19991231"}},
      {{"L", 'L', 1}, {"T", "?", "n", "x"}},
      {{"LN", 'L', 1, 0, DbfFieldNullable}, {"t"}},
      {{"M", 'M', 4}, pointers},
      {{"MB", 'M', 4, 0, DbfFieldBinary}, pointers},
      {{"G", 'G', 4}, pointers},
      {{"X", 'X', 3}, {"a\x01 "}},
  };
  const std::vector<Column> dbase7 = {
      {{"I", 'I', 4}, {Be32(0x80000007u), Be32(0x7FFFFFF9u)}},
      {{"P", '+', 4}, {Be32(0x80000001u)}},
      {{"O", 'O', 8}, {Sortable(1.5), Sortable(-2.25), Sortable(0)}},
      {{"AT", '@', 8},
       {Be64(Bits(738945.0 * 86400000 + 30599999)), std::string(8, '\0'), Be64(Bits(-1.0))}},
      {{"B", 'B', 10}, {"         8", "          ", "        99"}},
      {{"M", 'M', 10}, {"         1", "          ", "abc       "}},
      {{"N", 'N', 5, 1}, {"  1.5", "*****"}},
  };
  // dBase IV keeps binary memos in B; FoxPro 2 has ten-digit pointers.
  const std::vector<Column> dbase4 = {
      {{"B", 'B', 10}, {"         8", "          ", "        99"}},
      {{"M", 'M', 10}, {"         1", "         8", "abc       "}},
      {{"F", 'F', 8, 2}, {"  123.45", "        ", "  1e2   "}},
      {{"C", 'C', 3}, {"ab ", "\xFC  "}},
  };
  const std::vector<Column> foxpro = {
      {{"M", 'M', 10}, {"         8", "         9", "          ", "         1"}},
      {{"G", 'G', 10}, {"         9", "         8"}},
      {{"N", 'N', 4}, {"  12", "-1.5"}},
      {{"D", 'D', 8}, {"20240229", "2024022 "}},
  };
  struct Version {
    std::uint8_t Byte;
    const std::vector<Column>* Columns;
  };
  for (const Version& version : {Version{0x30, &vfp}, Version{0x8C, &dbase7},
                                 Version{0x8B, &dbase4}, Version{0xF5, &foxpro}}) {
    SCOPED_TRACE(static_cast<int>(version.Byte));
    std::vector<FieldShape> fields;
    // Counts bits, not fields: one for each nullable field and one more for each V or Q. The
    // Visual FoxPro columns need 8 + 3 = 11, which gives 2 bytes of _NullFlags. One byte too few
    // would make the open refuse the table.
    std::size_t nullable = 0;
    for (const Column& c : *version.Columns) {
      fields.push_back(c.Field);
      nullable += (c.Field.Flags & DbfFieldNullable) != 0 ? 1 : 0;
      nullable += c.Field.Type == 'V' || c.Field.Type == 'Q' ? 1 : 0;
    }
    std::size_t flagBytes = (nullable + 7) / 8;
    if (version.Byte == 0x30) {
      fields.push_back({"_NullFlags", '0', static_cast<std::uint16_t>(flagBytes), 0, 0x05});
    }
    std::vector<std::string> records;
    const std::size_t count = 40;
    for (std::size_t r = 0; r < count; ++r) {
      std::string record;
      for (const Column& c : *version.Columns) {
        record += c.Spellings[(r * 7 + c.Field.Name.size()) % c.Spellings.size()];
      }
      if (version.Byte == 0x30) {
        for (std::size_t b = 0; b < flagBytes; ++b) {
          // Scatters the flag bits but gives the same bytes on every run, so a failing record can
          // be found again. Record 0 has its first byte clear; record 1 has 37 * 157 >> 3 = 726,
          // which is 0xD6 as a byte.
          record += static_cast<char>((r * 37 + b * 11) * 0x9Du >> 3);
        }
      }
      records.push_back(record);
    }
    Bytes table = MakeTable(version.Byte, fields, records);
    // Marks every fifth record as deleted in the finished bytes, since MakeTable writes a blank
    // flag to all. Batch and single read must agree on these rows as on the others.
    for (std::size_t r = 0; r < count; r += 5) {
      std::size_t headerLength = table[HeaderLengthAt] | (table[HeaderLengthAt + 1] << 8);
      std::size_t recordLength = table[RecordLengthAt] | (table[RecordLengthAt + 1] << 8);
      table[headerLength + r * recordLength] = '*';
    }
    TempDir dir;
    WriteBytes(dir.File("t.dbf"), table);
    bool fox = version.Byte == 0x30 || version.Byte == 0xF5;
    if (fox) {
      WriteBytes(dir.File("t.fpt"),
                 MakeFpt(64, {{8, 1, "Z\xFCrich"}, {9, 0, std::string("\x89PNG\0", 5)}}));
    } else {
      // Ten blocks of 512 bytes with the memos at 1 and 8, the blocks the digit pointers above
      // name; 99 is beyond the file. The block size is written for the versions that read it from
      // the header.
      Bytes dbt(512 * 10, 0);
      PatchLong(dbt, 0, 10);
      PatchWord(dbt, 20, 512);
      // The mark, then the length 0x0D = 13, which is the 8-byte start and the five bytes of
      // "memo" with its 0x1A. Copying sizeof text - 1 leaves out the NUL that the literal adds.
      const char text[] = "\xFF\xFF\x08\x00\x0D\x00\x00\x00memo\x1A";
      std::memcpy(dbt.data() + 512, text, sizeof text - 1);
      std::memcpy(dbt.data() + 512 * 8, "bytes\x1A\x1A", 7);
      WriteBytes(dir.File("t.dbt"), dbt);
    }
    DbfFamilyTable t;
    DbfFamilyOpen(t, dir.File("t.dbf"));
    ASSERT_TRUE(DbfOk) << t.Message;
    DbfCodePage page;
    DbfCodePageOpen(page, t.Table, "CP1252");
    // All outputs at once, then text alone and integers alone, so that a decoder which fills one
    // output only as a by-product of another is caught.
    for (std::uint8_t outputs : {std::uint8_t{DbfOutText | DbfOutInt64 | DbfOutDouble},
                                 std::uint8_t{DbfOutText}, std::uint8_t{DbfOutInt64}}) {
      DbfBatch batch;
      // Every field becomes a column, _NullFlags included, so column numbers and field numbers are
      // the same here. The columns must be in the batch before it is prepared.
      for (std::size_t f = 0; f < t.Fields.size(); ++f) {
        DbfBatchAddColumn(batch, static_cast<int>(f), outputs);
      }
      DbfFamilyUseInBatch(batch, t);
      DbfFamilyBatchPrepare(batch, t, page);
      ASSERT_TRUE(DbfOk);
      // Runs of 1, 7 and all records, so that buffers are reused and grow.
      for (std::int32_t run : {1, 7, static_cast<std::int32_t>(count)}) {
        // The last run may reach past the table: with runs of 7 it starts at 36 and asks for
        // records up to 42. The loop below therefore goes by the rows the batch reports and not by
        // the run asked for.
        for (std::int32_t first = 1; first <= static_cast<std::int32_t>(count); first += run) {
          DbfBatchRead(batch, t.Table, first, run);
          ASSERT_TRUE(DbfOk || DbfError == 0);
          for (std::int32_t row = 0; row < batch.Rows; ++row) {
            // Reads the same record singly, as the reference for this row. Row counts from 0
            // within the run while records count from 1, hence first + row.
            DbfReadRecord(t.Table, first + row);
            for (std::size_t c = 0; c < batch.Columns.size(); ++c) {
              // An empty text means agreement; otherwise it says what differs, and the assertion
              // prints it with the record and the run.
              std::string wrong = family_agreement::Disagreement(t, page, batch, c, row);
              ASSERT_EQ(wrong, "") << "record " << first + row << ", run " << run;
            }
          }
        }
      }
    }
    DbfFamilyClose(t);
  }
}

// Kinds as the columns take them: the fast dBase III kinds where no flag can
// make a field null, Family otherwise; and a prepare that does not fit the
// table is refused.
TEST(FamilyBatch, ColumnKindsAndRefusals) {
  TempDir dir;
  WriteBytes(dir.File("t.dbf"),
             MakeTable(0x30,
                       {{"C", 'C', 3},
                        {"CN", 'C', 3, 0, DbfFieldNullable},
                        {"F", 'F', 4},
                        {"I", 'I', 4},
                        {"_NullFlags", '0', 1, 0, 0x05}},
                       {std::string("abc") + "def" + " 1.5" + Le32(3) + "\x01"}));
  DbfFamilyTable t;
  DbfFamilyOpen(t, dir.File("t.dbf"));
  ASSERT_TRUE(DbfOk) << t.Message;
  DbfCodePage page;
  DbfBatch batch;
  for (int f = 0; f < 5; ++f) DbfBatchAddColumn(batch, f, DbfOutText);
  DbfFamilyBatchPrepare(batch, t, page);
  ASSERT_TRUE(DbfOk);
  // By field: C cannot be null and takes the fast text kind, while CN differs from it only in its
  // nullable flag and goes to Family. F is decoded as a number. The integer and the _NullFlags
  // bytes have no dBase III kind.
  const DbfColumnKind kinds[] = {DbfColumnKind::Text, DbfColumnKind::Family, DbfColumnKind::Number,
                                 DbfColumnKind::Family, DbfColumnKind::Family};
  for (int f = 0; f < 5; ++f) EXPECT_EQ(batch.Columns[f].Kind, kinds[f]) << f;
  // Asks for 10 rows of a table with one record, which is no error.
  DbfBatchRead(batch, t.Table, 1, 10);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(batch.Columns[1].Null[0], 1);  // by its flag, whatever its bytes
  EXPECT_EQ(family_agreement::Text(batch.Columns[3], 0), "3");
  EXPECT_EQ(batch.Columns[4].Value, DbfValueKind::Binary);
  // A field beyond the fields, and a batch prepared for another table.
  DbfBatchAddColumn(batch, 5, DbfOutText);
  DbfFamilyBatchPrepare(batch, t, page);
  EXPECT_EQ(DbfError, ErrNoSuchField);
  // The refused prepare also takes away the earlier, successful one: the batch must not go on
  // decoding with columns that no longer match what was prepared.
  DbfBatchRead(batch, t.Table, 1, 1);
  EXPECT_EQ(DbfError, ErrBatchNotPrepared);
  DbfFamilyClose(t);
}
