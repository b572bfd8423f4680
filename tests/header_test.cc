// The header parser alone, without a file: hostile headers with both
// acceptances, each giving the refusal and the sentence its opener shows.
#include "dbf/header.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace {

namespace hd = dbf::header;

// What one acceptance should make of a header. Fields is compared only when Refused is None and
// Message only when it is not, so a refusal with an empty Message has just its code and its
// Reached step checked.
struct Outcome {
  hd::Refusal Refused;
  std::string Message;  // empty for an accepted header
  std::size_t Fields = 0;
};

std::vector<DescriptorSpec> ManyFields(int count) {
  std::vector<DescriptorSpec> fields;
  for (int i = 0; i < count; ++i) fields.push_back({FieldName(i), 'N', 2, 1});
  return fields;
}

// Hands the parser the bytes in memory and, separately, the size of the whole file. The table's
// acceptance gets at most MaxHeaderLength bytes, the family's gets all of them, so the two calls
// can differ in input as well as in rules.
hd::Header ParseAs(const Bytes& b, hd::Acceptance acceptance) {
  std::size_t given = acceptance == hd::Acceptance::Table
                          ? std::min(b.size(), dbf::format::MaxHeaderLength)
                          : b.size();
  hd::Header h;
  hd::Parse(b.data(), given, static_cast<std::int64_t>(b.size()), acceptance, h);
  return h;
}

TEST(HeaderParser, HostileHeadersWithBothAcceptances) {
  auto v3 = [](std::vector<DescriptorSpec> fields) { return MakeV3(fields); };
  // Takes the bytes by value, so each row changes its own copy and the shared header stays intact
  // for the next row.
  auto patched = [](Bytes b, std::size_t at, std::uint8_t v) {
    Patch(b, at, v);
    return b;
  };
  auto word = [](Bytes b, std::size_t at, std::uint16_t v) {
    PatchWord(b, at, v);
    return b;
  };
  // One descriptor after the 32-byte fixed part: it fills bytes 32 to 63, the terminator is at
  // byte 64 and the header is 65 bytes long. A record needs 4 bytes, the deletion mark and 3 of
  // text. Offsets and lengths in the rows below follow from this.
  Bytes one = v3({{"A", 'C', 3}});
  Bytes elevenBytes = v3({{"X", 'C', 3}});
  std::string name = "DRAINAGE910";
  // Byte 32 starts the first descriptor's name, and eleven letters fill the name area with no room
  // for a NUL.
  std::copy(name.begin(), name.end(), elevenBytes.begin() + 32);
  // One field more than a table holds: 32 + 129 * 32 + 1 = 4161 bytes against 32 + 128 * 32 + 1 =
  // 4129. When the length is patched to 4129, the last header byte is at 4128, where descriptor
  // 129 begins, so no terminator is found there.
  Bytes many = MakeV3(ManyFields(129));
  // The family reads the width as 44 + 1 * 256 = 300, and with the deletion mark that makes the
  // record length 301.
  Bytes wide = word(v3({{"A", 'C', 44, 1}}), 10, 301);
  Bytes longHeader = word(MakeV3({{"A", 'C', 3}}, 20000), 8, 32768);

  struct Case {
    const char* What;
    Bytes File;
    Outcome Table;
    Outcome Family;
  };
  const Case cases[] = {
      {"empty file",
       {},
       {hd::Refusal::Header, "the file is empty"},
       {hd::Refusal::Header, "the file is empty"}},
      {"version byte of no dBase III table",
       patched(one, 0, 0x30),
       {hd::Refusal::Version, "version byte 0x30 is neither dBase II's nor dBase III's"},
       {hd::Refusal::Header,
        "the header holds 0 bytes behind the descriptors but the backlink needs 263"}},
      {"version byte of no table",
       patched(one, 0, 0x7B),
       {hd::Refusal::Version, "version byte 0x7B is neither dBase II's nor dBase III's"},
       {hd::Refusal::Version, "version byte 0x7B is none of the family's"}},
      {"dBase II of 7 bytes",
       Bytes{0x02, 0, 0, 1, 1, 91, 4},
       {hd::Refusal::Header, "a dBase II header needs 521 bytes but the file holds 7"},
       {hd::Refusal::Header, "a dBase II header needs 521 bytes but the file holds 7"}},
      {"record count 2^31",
       [&] {
         // Copies first, because the lambda captures by reference and later rows still use the
         // unpatched header.
         Bytes b = one;
         PatchLong(b, 4, 0x80000000u);
         return b;
       }(),
       {hd::Refusal::Header, "the record count 2147483648 is beyond 2^31 - 1"},
       {hd::Refusal::Header, "the record count 2147483648 is beyond 2^31 - 1"}},
      {"header length 32768",
       longHeader,
       {hd::Refusal::Header, "the header length 32768 is beyond 32767"},
       {hd::Refusal::Header, "", 1}},
      {"header length inside the descriptors",
       word(one, 8, 40),
       {hd::Refusal::Header, "the header length 40 ends inside the descriptors at byte 65"},
       {hd::Refusal::Header, "descriptor 1 runs to byte 64 but the header ends at byte 40"}},
      {"fields beyond the record",
       word(one, 10, 3),
       {hd::Refusal::Field, "the fields need 4 bytes but a record holds 3"},
       {hd::Refusal::Field, "the fields need 4 bytes but a record holds 3"}},
      {"terminator 0x00 where the fields fill the record",
       patched(one, 64, 0x00),
       {hd::Refusal::Header, "descriptor 2 runs to byte 96 but the header ends at byte 65"},
       {hd::Refusal::None, "", 1}},
      {"129 fields",
       many,
       {hd::Refusal::Header, "the header is 4161 bytes but a table's header holds at most 4129"},
       {hd::Refusal::None, "", 129}},
      {"129 fields in a header of 4129 bytes",
       word(many, 8, 4129),
       {hd::Refusal::Header, "no terminator 0x0D behind the 128 descriptors a table holds"},
       {hd::Refusal::Header, "descriptor 129 runs to byte 4160 but the header ends at byte 4129"}},
      {"11-byte name without NUL",
       elevenBytes,
       {hd::Refusal::None, "", 1},
       {hd::Refusal::None, "", 1}},
      {"C field of 300 bytes", wide, {hd::Refusal::None, "", 1}, {hd::Refusal::None, "", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (auto acceptance : {hd::Acceptance::Table, hd::Acceptance::Family}) {
      bool table = acceptance == hd::Acceptance::Table;
      SCOPED_TRACE(table ? "table" : "family");
      const Outcome& want = table ? c.Table : c.Family;
      hd::Header h = ParseAs(c.File, acceptance);
      EXPECT_EQ(h.Refused, want.Refused);
      if (want.Refused != hd::Refusal::None) {
        // An empty sentence on a refusal means it is not compared here; the one such row has a
        // message that contains the file's size and is checked after the loop.
        if (!want.Message.empty()) {
          EXPECT_EQ(h.Message, want.Message);
        }
        EXPECT_NE(h.Reached, hd::Step::Done);
      } else {
        EXPECT_EQ(h.Reached, hd::Step::Done);
        EXPECT_EQ(h.Fields.size(), want.Fields);
      }
    }
  }
  // The 32768-byte header lies beyond the file of the family's acceptance.
  hd::Header h = ParseAs(longHeader, hd::Acceptance::Family);
  EXPECT_EQ(h.Message,
            "the header is 32768 bytes but the file holds " + std::to_string(longHeader.size()));
}

// What the accepted headers hold: names to the end of their area, the
// high length byte only where the family reads it, where the descriptors end.
TEST(HeaderParser, AcceptedHeadersHoldTheirFields) {
  Bytes eleven = MakeV3({{"X", 'C', 3}});
  std::string name = "DRAINAGE910";
  std::copy(name.begin(), name.end(), eleven.begin() + 32);
  hd::Header h = ParseAs(eleven, hd::Acceptance::Table);
  // Stops the test here if the count is wrong, since the next line indexes the first field.
  ASSERT_EQ(h.Fields.size(), 1u);
  EXPECT_EQ(h.Fields[0].Name, "DRAINAGE910");

  Bytes wide = MakeV3({{"A", 'C', 44, 1}});
  PatchWord(wide, 10, 301);
  h = ParseAs(wide, hd::Acceptance::Table);
  EXPECT_EQ(h.Fields[0].Length, 44);
  h = ParseAs(wide, hd::Acceptance::Family);
  EXPECT_EQ(h.Fields[0].Length, 300);
  // The low byte stays available as stored, even where the full length is 300.
  EXPECT_EQ(h.Fields[0].LengthByte, 44);

  Bytes ended = MakeV3({{"A", 'C', 3}});
  Patch(ended, 64, 0x0A);
  h = ParseAs(ended, hd::Acceptance::Family);
  EXPECT_EQ(h.Terminator, 0x0A);
  EXPECT_EQ(h.TerminatorAt, 64u);

  // Given the fixed part only, the family's acceptance asks for the header.
  Bytes many = MakeV3(ManyFields(129));
  hd::Header part;
  // Calls the parser directly because ParseAs would pass the whole file. Only 68 bytes are given,
  // though the stated file size covers the full header, so the result is a wanted length and not a
  // refusal.
  hd::Parse(many.data(), 68, static_cast<std::int64_t>(many.size()), hd::Acceptance::Family, part);
  EXPECT_EQ(part.Refused, hd::Refusal::None);
  EXPECT_EQ(part.Wanted, 32u + 129 * 32 + 1);
}

}  // namespace
