// Export's fast path against the value layer: for field bytes of every
// shape, whatever the fast path writes must be exactly what DbfReadValue and
// DbfWriteFormatted give, and it must leave every invalid value (and, for
// SQL, every text holding a NUL) to the value layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace {

struct Probe {
  DbfTable Table;
  DbfCodePage CodePage;
  DbfFastPlan Plans[3];
  DbfSink Quick, Slow;  // reused: a sink's buffer is a megabyte
};

std::string Take(DbfSink& sink) {
  DbfSinkFlush(sink);
  std::string bytes;
  bytes.swap(sink.Memory);
  return bytes;
}

// A one-field table held in memory: the value layer reads RecordBuffer only.
void Prepare(Probe& probe, char type, std::uint8_t length, std::string_view codePage) {
  DbfField field;
  field.Name = "F";
  field.Type = type;
  field.Length = length;
  field.Decimals = type == 'N' && length > 3 ? 2 : 0;
  field.Offset = 1;
  probe.Table.Fields = {field};
  probe.Table.FieldCount = 1;
  probe.Table.RecordLength = static_cast<std::uint16_t>(1 + length);
  probe.Table.RecordBuffer.assign(1 + length, ' ');
  probe.Table.FileName = "/nonexistent-folder/fast.dbf";  // no .cpg beside it
  DbfCodePageOpen(probe.CodePage, probe.Table, codePage);
  ASSERT_EQ(DbfError, 0);
  for (DbfFormat format : {DbfFormat::Csv, DbfFormat::Jsonl, DbfFormat::Sql}) {
    DbfFastPlan& plan = probe.Plans[static_cast<int>(format)];
    DbfFastPrepare(plan, format, probe.Table, probe.CodePage);
    DbfFastSeparators(plan, {""}, "");
  }
}

// Compares both paths on the bytes; returns how many formats took the fast one.
int Compare(Probe& probe, std::string_view bytes) {
  EXPECT_EQ(bytes.size(), probe.Table.Fields[0].Length);
  if (bytes.size() != probe.Table.Fields[0].Length) return 0;
  std::vector<std::uint8_t> record(1 + bytes.size());
  record[0] = ' ';
  std::copy(bytes.begin(), bytes.end(), record.begin() + 1);
  std::copy(record.begin(), record.end(), probe.Table.RecordBuffer.begin());
  DbfValue value;
  DbfReadValue(probe.Table, probe.CodePage, 0, value);
  int fast = 0;
  for (DbfFormat format : {DbfFormat::Csv, DbfFormat::Jsonl, DbfFormat::Sql}) {
    // Exactly the record's bytes, so that a sanitizer sees any read beyond it.
    std::vector<std::uint8_t> exact(record);
    int next = DbfFastRecord(probe.Plans[static_cast<int>(format)], exact.data(), 0, probe.Quick);
    std::string quick = Take(probe.Quick);
    if (next == 0) {
      EXPECT_EQ(quick, "");
      continue;
    }
    ++fast;
    bool refused = value.Kind == DbfValueKind::Invalid ||
                   (format == DbfFormat::Sql && value.Kind == DbfValueKind::Text &&
                    DbfCopyHoldsNul(value.Text));
    EXPECT_FALSE(refused) << "fast path took bytes the value layer refuses: "
                          << testing::PrintToString(std::string(bytes));
    DbfWriteFormatted(probe.Slow, format, value);
    EXPECT_EQ(quick, Take(probe.Slow)) << "format " << static_cast<int>(format) << ", bytes "
                                       << testing::PrintToString(std::string(bytes));
  }
  return fast;
}

std::string Random(std::mt19937& random, std::string_view alphabet, std::size_t length) {
  std::string bytes(length, ' ');
  for (char& c : bytes) c = alphabet[random() % alphabet.size()];
  return bytes;
}

TEST(FastPath, NumbersAsTheValueLayerReadsThem) {
  using namespace std::string_view_literals;
  Probe probe;
  Prepare(probe, 'N', 10, "CP850");
  // Plain shapes must take the fast path; the rest may, if they agree.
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

TEST(FastPath, DatesLogicalsAndTextAsTheValueLayerReadsThem) {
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

  // Text in a single-byte page, in none (ASCII only) and in UTF-8, which the
  // fast path leaves to the value layer.
  for (std::string_view page : {"CP850", "", "CP1252", "UTF-8"}) {
    SCOPED_TRACE(std::string(page));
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
    if (page == "CP850") {
      EXPECT_EQ(Compare(text, "M\x81ller, J\x81rgen          "), 3);
      EXPECT_EQ(Compare(text, "say \"hi\"\tC:\\dir         "), 3);
    }
  }
}

}  // namespace
