// Export's rows against the one-value path: for field bytes of every shape,
// what export writes from the batch decoder's columns must be exactly what
// DbfReadValue (DbfReadMemo for memo fields) and DbfWriteFormatted give, and
// it must refuse (or write as null, when asked) exactly the invalid values
// and, for SQL, every text holding a NUL.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "row_agreement.h"

namespace {

using row_agreement::Probe;

void Prepare(Probe& probe, char type, std::uint8_t length, const char* codePage) {
  DbfField field;
  field.Name = "F";
  field.Type = type;
  field.Length = length;
  field.Decimals = type == 'N' && length > 3 ? 2 : 0;
  row_agreement::Prepare(probe, field, codePage);
  ASSERT_EQ(DbfError, 0);
}

// Compares both paths on the bytes; returns in how many formats the value was
// written (not refused).
int Compare(Probe& probe, std::string_view bytes) {
  EXPECT_EQ(bytes.size(), probe.Table.Fields[0].Length);
  if (bytes.size() != probe.Table.Fields[0].Length) return 0;
  probe.Table.RecordBuffer[0] = ' ';
  std::copy(bytes.begin(), bytes.end(), probe.Table.RecordBuffer.begin() + 1);
  static row_agreement::Sinks sinks;
  int written = 0;
  std::string wrong = row_agreement::Disagreement(probe, sinks, written);
  EXPECT_EQ(wrong, "") << "bytes " << testing::PrintToString(std::string(bytes));
  return written;
}

std::string Random(std::mt19937& random, std::string_view alphabet, std::size_t length) {
  std::string bytes(length, ' ');
  for (char& c : bytes) c = alphabet[random() % alphabet.size()];
  return bytes;
}

TEST(ExportRows, NumbersAsTheValueLayerReadsThem) {
  using namespace std::string_view_literals;
  Probe probe;
  Prepare(probe, 'N', 10, "CP850");
  // Values are written in every format; the rest agree with the value layer.
  for (std::string_view plain : {"    123.45", "      -.50", "     -0.00", "0000000012",
                                 "        5.", "          ", "    -007.0", "1234567890"}) {
    EXPECT_EQ(Compare(probe, plain), 3) << plain;
  }
  for (std::string_view other :
       {"  8.401E+5"sv, "     +12.5"sv, "     *****"sv, "      12,5"sv, "         -"sv,
        "         ."sv, "  1.2.3   "sv, "12\0\0\0\0\0\0\0\0"sv, "\0\0\0\0\0\0\0\0\0\0"sv,
        "  1 2     "sv, "      1e999"sv}) {
    Compare(probe, other.substr(0, 10));
  }
  std::mt19937 random(1);
  for (int i = 0; i < 200000; ++i) {
    std::size_t spaces = random() % 10;
    std::string body = Random(random, i % 2 ? "0123456789.-" : "0123456789 -+.eE*\0,a"sv,
                              1 + random() % (10 - spaces));
    std::string bytes = std::string(spaces, ' ') + body;
    bytes.resize(10, ' ');
    Compare(probe, bytes);
  }
}

TEST(ExportRows, DatesLogicalsAndTextAsTheValueLayerReadsThem) {
  using namespace std::string_view_literals;
  std::mt19937 random(2);
  Probe dates;
  Prepare(dates, 'D', 8, "CP850");
  for (std::string_view plain : {"20000229", "17760704", "        ", "00010101", "99991231"}) {
    EXPECT_EQ(Compare(dates, plain), 3) << plain;
  }
  for (std::string_view other : {"19000229"sv, "20241200"sv, "00000000"sv, "1999 1 1"sv,
                                 "\0\0\0\0\0\0\0\0"sv, "2024013:"sv, "2024/1/1"sv}) {
    Compare(dates, other);
  }
  for (int i = 0; i < 100000; ++i) {
    std::string bytes = Random(random, i % 2 ? "0123456789"sv : "0123 \0:/9"sv, 8);
    if (i % 3 == 0)
      bytes = std::to_string(1 + random() % 9999) + "0" + std::to_string(random() % 13);
    bytes.resize(8, '1');
    Compare(dates, bytes);
  }

  Probe logicals;
  Prepare(logicals, 'L', 1, "CP850");
  for (int b = 0; b < 256; ++b) Compare(logicals, std::string(1, static_cast<char>(b)));
  for (std::string_view plain : {"T", "f", "Y", "n", "?", " "}) {
    EXPECT_EQ(Compare(logicals, plain), 3) << plain;
  }

  // Text in single-byte pages, in none (ASCII only), in UTF-8 and in a
  // multi-byte page.
  for (const char* page : {"CP850", "", "CP1252", "UTF-8", "CP932"}) {
    SCOPED_TRACE(page);
    Probe text;
    Prepare(text, 'C', 24, page);
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (int i = 0; i < 100000; ++i) {
      std::string_view alphabet = i % 4 == 0   ? std::string_view(all)
                                  : i % 4 == 1 ? "abc ,\"\\\t\n\r\x01\x7f"sv
                                  : i % 4 == 2 ? "Hello world  \0"sv
                                               : "M\x81ller \x82\x94\xE1 \xA4, \"x\"      "sv;
      Compare(text, Random(random, alphabet, 24));
    }
    if (std::string_view(page) == "CP850") {
      EXPECT_EQ(Compare(text, "M\x81ller, J\x81rgen          "), 3);
      EXPECT_EQ(Compare(text, "say \"hi\"\tC:\\dir         "), 3);
    }
  }
}

// Memo pointers, with the memo file unavailable: a block number is invalid
// on both paths, a blank pointer null.
TEST(ExportRows, MemoPointersAsTheMemoLayerReadsThem) {
  using namespace std::string_view_literals;
  Probe memo;
  Prepare(memo, 'M', 10, "CP850");
  for (std::string_view bytes : {"         7"sv, "          "sv, "0000000000"sv, "       abc"sv,
                                 "\0\0\0\0\0\0\0\0\0\0"sv, "1         "sv}) {
    Compare(memo, bytes);
  }
  EXPECT_EQ(Compare(memo, "          "), 3);
  EXPECT_EQ(Compare(memo, "         7"), 0);
}

}  // namespace

// Every family type, plain and nullable (and binary where a flag makes it
// so), with its null bit clear and set: export's rows against
// DbfReadFamilyBytes and DbfWriteFormatted, on spellings of each type and on
// random bytes. A nullable L once had its text offsets read although it has
// none.
TEST(ExportRows, FamilyFieldsAsTheFamilyReadsThem) {
  struct Kind {
    DbfFamilyVersion Version;
    char Type;
    std::uint16_t Length;
    std::uint8_t Decimals;
    std::uint8_t Flags;
    std::vector<std::string> Spellings;
  };
  using V = DbfFamilyVersion;
  const std::string zero8(8, '\0');
  const std::vector<Kind> kinds = {
      {V::VisualFoxPro, 'C', 6, 0, 0, {"abc   ", "      ", std::string("a\0b   ", 6)}},
      {V::VisualFoxPro, 'C', 4, 0, DbfFieldBinary, {std::string("\0ab\xFF", 4), "    "}},
      {V::VisualFoxPro, 'V', 6, 0, 0, {"abcde\x03", "abcdef", std::string("ab\0\0\0\x09", 6)}},
      {V::VisualFoxPro, 'Q', 4, 0, 0, {std::string("\x01\x02\0\x02", 4), "\xFF\xFF\xFF\xFF"}},
      {V::VisualFoxPro, 'N', 8, 2, 0, {"   12.50", "        ", "   ***  ", "  1e2   "}},
      {V::VisualFoxPro, 'F', 8, 3, 0, {"   1.250", "8.40E+09", "        "}},
      {V::VisualFoxPro, 'D', 8, 0, 0, {"20240229", "        ", "19990231"}},
      {V::VisualFoxPro, 'L', 1, 0, 0, {"T", "f", "?", " ", "x"}},
      {V::VisualFoxPro, 'I', 4, 0, 0, {std::string("\xF9\xFF\xFF\xFF", 4), std::string(4, '\0')}},
      {V::VisualFoxPro, 'Y', 8, 4, 0, {std::string("\x10\x27\0\0\0\0\0\0", 8), zero8}},
      {V::VisualFoxPro,
       'T',
       8,
       0,
       0,
       {std::string("\xD2\x8A\x25\0\x3F\xE6\xD2\x01", 8), zero8, std::string(8, '\xFF')}},
      {V::VisualFoxPro,
       'B',
       8,
       0,
       0,
       {std::string("\x9A\x99\x99\x99\x99\x99\xB9\x3F", 8),
        std::string("\0\0\0\0\0\0\xF8\x7F", 8)}},
      {V::VisualFoxPro, 'M', 4, 0, 0, {std::string(4, '\0'), std::string("\x08\0\0\0", 4)}},
      {V::VisualFoxPro, 'G', 4, 0, 0, {"    ", std::string("\x09\0\0\0", 4)}},
      {V::VisualFoxPro, 'Z', 3, 0, 0, {"abc", std::string(3, '\0')}},
      {V::Dbase7, 'I', 4, 0, 0, {std::string("\x80\0\0\x05", 4)}},
      {V::Dbase7, '+', 4, 0, 0, {std::string("\x80\0\0\x01", 4)}},
      {V::Dbase7, 'O', 8, 0, 0, {std::string("\xBF\xF8\0\0\0\0\0\0", 8), zero8}},
      {V::Dbase7,
       '@',
       8,
       0,
       0,
       {std::string("\x42\xCB\x40\x62\xAA\x88\0\0", 8), zero8, std::string(8, '\xFF')}},
  };
  std::mt19937 random(7);
  static row_agreement::Sinks sinks;
  for (const Kind& kind : kinds) {
    bool vfp = kind.Version == V::VisualFoxPro;
    for (std::uint8_t nullable : {std::uint8_t{0}, DbfFieldNullable}) {
      if (nullable != 0 && !vfp) continue;
      SCOPED_TRACE(std::string(1, kind.Type) + (nullable != 0 ? " nullable" : "") +
                   (kind.Flags != 0 ? " binary" : ""));
      row_agreement::FamilyProbe probe;
      DbfFamilyField field;
      field.Name = "F";
      field.Type = kind.Type;
      field.Length = kind.Length;
      field.Decimals = kind.Decimals;
      field.Flags = static_cast<std::uint8_t>(kind.Flags | nullable);
      row_agreement::PrepareFamily(probe, kind.Version, field, "CP1252");
      ASSERT_EQ(DbfError, 0);
      std::vector<std::string> inputs = kind.Spellings;
      for (int i = 0; i < 2000; ++i) {
        std::string bytes(kind.Length, ' ');
        for (char& c : bytes) c = static_cast<char>(random() % 256);
        inputs.push_back(bytes);
      }
      for (const std::string& bytes : inputs) {
        for (int flags : {0, 1, 2, 3}) {
          std::copy(bytes.begin(), bytes.end(), probe.Record.begin() + 1);
          if (probe.NullFlagsField >= 0) probe.Record.back() = static_cast<std::uint8_t>(flags);
          int written = 0;
          std::string wrong = row_agreement::FamilyDisagreement(probe, sinks, written);
          EXPECT_EQ(wrong, "") << "bytes " << testing::PrintToString(bytes) << " flags " << flags;
          if (!wrong.empty()) return;
        }
      }
    }
  }
}
