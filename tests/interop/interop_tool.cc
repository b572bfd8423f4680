// The library's side of the interoperability tests, driven by
// interop_test.py:
//   interop_tool write DIR          writes the tables the peers must read
//   interop_tool dump FILE          prints what the library reads, as JSON
//   interop_tool rewrite FILE N HEX stores HEX as record N in place and closes
//   interop_tool write-values DIR   writes tables through the value layer
//   interop_tool values FILE [PAGE] prints every value the layer reads, as JSON
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "demo/demo.h"
#include "value/value.h"

namespace {

// Returns false so that callers can write "return Fail(...)" or "DbfOk || Fail(...)". It prints
// the library's current DbfError, so it has to run before another library call replaces that
// status.
bool Fail(const char* what) {
  std::fprintf(stderr, "%s failed: %d\n", what, DbfError);
  return false;
}

// A table of the given fields whose record r holds bytes made by fill(r).
template <typename Fill>
bool WriteTable(const std::string& path, std::vector<DbfField> fields, int records, Fill fill) {
  DbfTable table;
  DbfCreate(table, path, static_cast<std::int16_t>(fields.size()), fields.data());
  if (!DbfOk) return Fail("create");
  for (int r = 1; r <= records; ++r) {
    // fill works directly on the record buffer, which the append then stores. Bytes it does not
    // set stay as the library left them.
    fill(r, table.RecordBuffer);
    DbfAppendRecord(table);
    if (!DbfOk) return Fail("append");
  }
  if (records > 1) {  // one in-place write, as users do
    // The buffer still holds the last record, so record 1 is built again before it is written. The
    // bytes are the same as those appended, so the expected content does not change.
    fill(1, table.RecordBuffer);
    DbfWriteRecord(table, 1);
    if (!DbfOk) return Fail("write");
  }
  DbfClose(table);
  return DbfOk || Fail("close");
}

// Copies the text without a terminator or a bounds check: at + text.size() must not exceed the
// buffer.
void Put(std::vector<std::uint8_t>& buffer, std::size_t at, const std::string& text) {
  std::memcpy(buffer.data() + at, text.data(), text.size());
}

// Fills with spaces up to width, after the text or, with right set, before it as numeric fields
// want: Padded("-13", 6, true) gives three spaces and "-13". Longer text comes back uncut, so
// callers must keep it within the field or Put would run into the next one.
std::string Padded(std::string text, std::size_t width, bool right = false) {
  if (text.size() < width) {
    text = right ? std::string(width - text.size(), ' ') + text
                 : text + std::string(width - text.size(), ' ');
  }
  return text;
}

// Changes into dir first, so the file names below are relative to it. Each table is written only
// if the ones before it succeeded.
bool WriteAll(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return Fail("chdir");
  DbfTable sample;
  auto sampleFields = SampleFields();
  if (!WriteSampleTable(sample, sampleFields)) return Fail("sample");

  // The offsets used in the fill below follow from these lengths, after the flag in byte 0: NAME
  // at 1, BORN at 13, ACTIVE at 21, NOTES at 22, COUNT at 32, PRICE at 38, which makes 48 bytes.
  // Changing a length moves every later offset.
  std::vector<DbfField> types = {{"NAME", 'C', 12, 0, 0},  {"BORN", 'D', 8, 0, 0},
                                 {"ACTIVE", 'L', 1, 0, 0}, {"NOTES", 'M', 10, 0, 0},
                                 {"COUNT", 'N', 6, 0, 0},  {"PRICE", 'N', 10, 3, 0}};
  // One character for each of the five records, taken as logicals[r - 1]; more records would need
  // a longer string.
  const char* logicals = "TFYN?";
  bool ok = WriteTable("all_types.dbf", types, 5, [&](int r, std::vector<std::uint8_t>& b) {
    b[0] = ' ';
    Put(b, 1, Padded("name " + std::to_string(r), 12));
    // Gives a valid YYYYMMDD date while r is a single digit: r = 3 yields 19930313.
    Put(b, 13, "199" + std::to_string(r) + "0" + std::to_string(r) + "1" + std::to_string(r));
    b[21] = static_cast<std::uint8_t>(logicals[r - 1]);
    // Records 2 and 4 hold their own number right-aligned in the memo field; the others hold ten
    // spaces.
    Put(b, 22, Padded(r % 2 == 0 ? std::to_string(r) : "", 10, true));
    // Runs through both signs: -13, -6, 1, 8 and 15.
    Put(b, 32, Padded(std::to_string(r * 7 - 20), 6, true));
    // std::to_string writes six decimals, so the text is cut to six characters: r = 1 gives
    // -1.750000, stored as "-1.750" behind four spaces.
    Put(b, 38, Padded(std::to_string(r * 1.25 - 3).substr(0, 6), 10, true));
  });
  // With no records the fill is not called and the in-place write is skipped, which leaves a table
  // without any records.
  ok = ok && WriteTable("empty.dbf", {{"ONLY", 'C', 5, 0, 0}}, 0, [](int, auto&) {});
  std::vector<DbfField> wide;
  // 128 fields of three bytes and the flag make a record of 385 bytes. The longest name, FIELD128,
  // has eight characters.
  for (int i = 1; i <= 128; ++i) {
    std::string name = "FIELD";
    name += std::to_string(i);
    wide.push_back({name, 'C', 3, 0, 0});
  }
  ok = ok && WriteTable("wide.dbf", wide, 3, [](int r, std::vector<std::uint8_t>& b) {
         // Starts at 1 to leave the deletion flag alone. Adding r shifts the letters from record
         // to record, so byte 1 is 'c' in record 1 and 'd' in record 2.
         for (std::size_t i = 1; i < b.size(); ++i)
           b[i] = static_cast<std::uint8_t>('a' + (i + r) % 26);
       });
  // 100000 records of 21 bytes, about 2.1 MB. The widest values, "100000" and "row100000", still
  // fit their fields of 8 and 12.
  ok = ok && WriteTable("big.dbf", {{"ID", 'N', 8, 0, 0}, {"LABEL", 'C', 12, 0, 0}}, 100000,
                        [](int r, std::vector<std::uint8_t>& b) {
                          Put(b, 1, Padded(std::to_string(r), 8, true));
                          Put(b, 9, Padded("row" + std::to_string(r), 12));
                        });
  return ok;
}

void PrintJsonString(std::string_view text) {
  std::putchar('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u >= 127 || c == '"' || c == '\\') {
      std::printf("\\u%04x", u);
    } else {
      std::putchar(c);
    }
  }
  std::putchar('"');
}

// Prints the header facts and the raw records without decoding any field, so the values stay as
// the file stores them. A failure midway leaves the JSON unfinished, and the exit code tells.
bool Dump(const std::string& path) {
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  if (!DbfOk) return Fail("open");
  std::printf("{\"version\": %d, \"count\": %d, \"header_length\": %d, \"record_length\": %d, ",
              table.HeaderImage[0], table.RecordCount, table.HeaderLength, table.RecordLength);
  std::printf("\"last_update\": ");
  PrintJsonString(table.LastUpdate);
  std::printf(", \"fields\": [");
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfField& f = table.Fields[i];
    std::printf("%s[", i == 0 ? "" : ", ");
    PrintJsonString(f.Name);
    std::printf(", \"%c\", %d, %d, %d]", f.Type, f.Length, f.Decimals, f.Offset);
  }
  std::printf("], \"records\": [");
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    if (!DbfOk) return Fail("read");
    std::printf("%s\"", n == 1 ? "" : ", ");
    // Two digits for each byte, the deletion flag included. This is the form Rewrite takes as HEX.
    for (std::uint8_t b : table.RecordBuffer) std::printf("%02x", b);
    std::printf("\"");
  }
  std::printf("]}\n");
  DbfClose(table);
  return DbfOk || Fail("close");
}

// Decodes HEX over the whole record buffer and writes it as record n, so nothing of the old record
// is read or kept, its deletion flag included.
bool Rewrite(const std::string& path, int n, const std::string& hex) {
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  if (!DbfOk) return Fail("open");
  // HEX must cover the record exactly, flag included: a record of 21 bytes takes 42 digits. A
  // shorter string would leave part of the buffer unset by the loop.
  if (hex.size() != 2u * table.RecordLength) return Fail("record size");
  for (std::size_t i = 0; i < table.RecordLength; ++i) {
    table.RecordBuffer[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  DbfWriteRecord(table, n);
  if (!DbfOk) return Fail("write");
  DbfClose(table);
  return DbfOk || Fail("close");
}

// One row of the value tables: each field written as the natural C++ value,
// or null where the row has none.
struct ValueRow {
  // An empty string is not null: it goes through DbfWriteText, while nullptr goes through
  // DbfWriteNull.
  const char* Name;  // nullptr: null
  // Kept as text, like Ratio, so that the digits reach the library without passing through a
  // double.
  const char* Count;
  double Price;  // NaN: null
  DbfDate Born;  // Year 0: null
  int Active;    // -1: null
  const char* Ratio;
};

// Fills the record buffer field by field through the value layer, then appends it. The field
// numbers 0 to 5 below are positions in fields, so the two must change together.
bool WriteValueTable(const std::string& path, const char* page, const std::vector<ValueRow>& rows) {
  std::vector<DbfField> fields = {{"NAME", 'C', 24, 0, 0},  {"COUNT", 'N', 10, 0, 0},
                                  {"PRICE", 'N', 12, 3, 0}, {"BORN", 'D', 8, 0, 0},
                                  {"ACTIVE", 'L', 1, 0, 0}, {"RATIO", 'N', 20, 10, 0}};
  DbfTable table;
  DbfCreateWithCodePage(table, path, static_cast<std::int16_t>(fields.size()), fields.data(), page);
  if (!DbfOk) return Fail("create");
  DbfCodePage codePage;
  DbfCodePageOpen(codePage, table);
  if (!DbfOk) return Fail("code page");
  for (const ValueRow& row : rows) {
    // Each field's status is checked before the next write can replace it. Once ok is false the
    // later checks are skipped, so only the first failure of a row is reported, though the
    // remaining writes still run.
    auto check = [](const char* what) { return DbfOk || Fail(what); };
    bool ok = true;
    if (row.Name == nullptr) {
      DbfWriteNull(table, 0);
    } else {
      DbfWriteText(table, codePage, 0, row.Name);
    }
    ok = ok && check("text");
    if (row.Count == nullptr) {
      DbfWriteNull(table, 1);
    } else {
      DbfWriteNumberText(table, 1, row.Count);
    }
    ok = ok && check("count");
    // Only NaN differs from itself, so this is the test for a null price.
    if (row.Price != row.Price) {
      DbfWriteNull(table, 2);
    } else {
      DbfWriteDouble(table, 2, row.Price);
    }
    ok = ok && check("price");
    if (row.Born.Year == 0) {
      DbfWriteNull(table, 3);
    } else {
      DbfWriteDate(table, 3, row.Born);
    }
    ok = ok && check("date");
    if (row.Active < 0) {
      DbfWriteNull(table, 4);
    } else {
      DbfWriteLogical(table, 4, row.Active != 0);
    }
    ok = ok && check("logical");
    if (row.Ratio == nullptr) {
      DbfWriteNull(table, 5);
    } else {
      // RATIO keeps ten decimals, while 3.14159265358979 has 14 and -0.00000000001 has 11.
      DbfWriteNumberText(table, 5, row.Ratio, true);  // some rows hold more decimals
    }
    ok = ok && check("ratio");
    // Returns before the append, so a row with a failed field is not stored.
    if (!ok) return false;
    DbfAppendRecord(table);
    if (!DbfOk) return Fail("append");
  }
  DbfClose(table);
  return DbfOk || Fail("close");
}

// Writes nearly the same rows in two code pages. Several values fill their fields: "1234567890"
// and "-999999999" take all ten characters of COUNT, 99999999.999 all twelve of PRICE. The dates
// include a leap day and the years 1 and 9999.
bool WriteValues(const std::string& dir) {
  const double null = std::numeric_limits<double>::quiet_NaN();
  std::vector<ValueRow> latin = {
      {"M\u00fcller \u00f1and\u00fa", "42", -1.5, {2000, 2, 29}, 1, "0.1"},
      {nullptr, nullptr, null, {0, 0, 0}, -1, nullptr},
      {"  leading kept", "-999999999", 1234567.8915, {1, 1, 1}, 0, "3.14159265358979"},
      {"\u00c5se \u00d8rsted \u00df", "1234567890", 99999999.999, {9999, 12, 31}, 1, "-1e-10"},
      {"", "0", 2.675, {1900, 2, 28}, 0, "-0.00000000001"},
  };
  // The copy changes two names to characters CP850 lacks. They take 18 and 12 bytes in UTF-8,
  // within the 24 of NAME. The second replaces the empty name, so that case is left to the CP850
  // table.
  std::vector<ValueRow> unicode = latin;
  unicode[0].Name = "Z\u00fcrich \u20ac \u65e5\u672c";
  unicode[4].Name = "\u041f\u0440\u0438\u0432\u0435\u0442";
  return WriteValueTable(dir + "/values_cp850.dbf", "CP850", latin) &&
         WriteValueTable(dir + "/values_utf8.dbf", "UTF-8", unicode);
}

// JSON text of UTF-8: quotes, backslashes and control bytes escaped, the
// rest as it is.
void PrintJsonUtf8(std::string_view text) {
  std::putchar('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == '"' || c == '\\') {
      std::printf("\\u%04x", u);
    } else {
      std::putchar(c);
    }
  }
  std::putchar('"');
}

// Wraps most kinds in an object with one key, so the reader can tell the text "42" from the number
// 42. Numbers are quoted to keep their digits as written.
void PrintValue(const DbfValue& v) {
  switch (v.Kind) {
    case DbfValueKind::Null:
      std::printf("null");
      break;
    case DbfValueKind::Number:
      std::printf("{\"n\": \"%s\"}", DbfDecimalText(v.Number).c_str());
      break;
    case DbfValueKind::Date:
      std::printf("{\"d\": \"%04d-%02d-%02d\"}", v.Date.Year, v.Date.Month, v.Date.Day);
      break;
    case DbfValueKind::Logical:
      std::printf("%s", v.Logical ? "true" : "false");
      break;
    case DbfValueKind::Text:
      std::printf("{\"t\": ");
      PrintJsonUtf8(v.Text);
      std::printf("}");
      break;
    case DbfValueKind::Memo:
      std::printf("{\"m\": %u}", v.MemoBlock);
      break;
    case DbfValueKind::Invalid:
      std::printf("{\"invalid\": ");
      PrintJsonUtf8(v.Reason);
      std::printf(", \"code\": %d}", v.Code);
      break;
    default:
      std::printf("null");  // the family's kinds: DbfReadValue never gives them
      break;
  }
}

// A field that cannot be decoded does not end the dump: its value has the kind Invalid and is
// printed with its reason and code. A record that cannot be read does end it.
bool DumpValues(const std::string& path, const char* page) {
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  if (!DbfOk) return Fail("open");
  DbfCodePage codePage;
  DbfCodePageOpen(codePage, table, page);
  if (!DbfOk) return Fail("code page");
  std::printf("{\"page\": ");
  PrintJsonUtf8(codePage.Name);
  std::printf(", \"byte29\": %d, \"records\": [", codePage.LanguageDriver);
  DbfValue value;
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    if (!DbfOk) return Fail("read");
    std::printf("%s[", n == 1 ? "" : ", ");
    for (int f = 0; f < table.FieldCount; ++f) {
      DbfReadValue(table, codePage, f, value);
      std::printf("%s", f == 0 ? "" : ", ");
      PrintValue(value);
    }
    std::printf("]");
  }
  std::printf("]}\n");
  DbfClose(table);
  return DbfOk || Fail("close");
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments argv[1] is a null pointer, from which a std::string must not be built.
  std::string command = argc > 1 ? argv[1] : "";
  bool ok = false;
  if (command == "write" && argc == 3) {
    ok = WriteAll(argv[2]);
  } else if (command == "dump" && argc == 3) {
    ok = Dump(argv[2]);
  } else if (command == "rewrite" && argc == 5) {
    ok = Rewrite(argv[2], std::atoi(argv[3]), argv[4]);
  } else if (command == "write-values" && argc == 3) {
    ok = WriteValues(argv[2]);
  } else if (command == "values" && (argc == 3 || argc == 4)) {
    ok = DumpValues(argv[2], argc == 4 ? argv[3] : "");
  } else {
    // ok is still false here, so wrong usage exits with 1, the same code as a failed command.
    std::fprintf(stderr,
                 "usage: interop_tool write DIR | dump FILE | rewrite FILE N HEX |"
                 " write-values DIR | values FILE [PAGE]\n");
  }
  return ok ? 0 : 1;
}
