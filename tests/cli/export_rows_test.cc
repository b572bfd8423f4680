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
