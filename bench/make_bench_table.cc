// dbf_make_bench_table OUT.dbf [RECORDS [memo|cp932]]: writes the table the
// export benchmarks read (1,000,000 records unless RECORDS says otherwise).
// With memo, NOTE is a memo field holding the same notes in the .dbt; with
// cp932, the table's code page is CP932 (byte 29 = 0x13) and NAME and CITY
// hold Japanese text, so that both take the decoder's other paths.
//
// Fields: ID N(10,0), NAME C(30) in CP850 (byte 29 = 0x02), CITY C(20),
// AMOUNT N(14,2) with some blanks, BORN D with some blanks, ACTIVE L,
// NOTE C(60) (some notes hold commas, quotes and backslashes, so that the
// writers' escaping paths are part of the measure); 1% of the records are
// deleted. The content comes from a fixed pseudo-random sequence, so every
// run writes the same bytes (apart from the header's date).
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dbf/dbf.h"
#include "memo/memo.h"
#include "value/value.h"

namespace {

// A small fixed generator (SplitMix64): the same table on every machine.
struct Sequence {
  std::uint64_t State = 0x9E3779B97F4A7C15ull;
  std::uint64_t Next() {
    State += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = State;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t bound) { return static_cast<std::uint32_t>(Next() % bound); }
};

// CP850 bytes: 0x81 u-umlaut, 0x82 e-acute, 0x84 a-umlaut, 0x87 c-cedilla,
// 0x8A e-grave, 0x94 o-umlaut, 0xA4 n-tilde, 0xE1 sharp s, 0x90 E-acute.
constexpr std::array<std::string_view, 12> kGivenNames = {
    "Anna",    "J\x81rgen", "Fran\x87oise", "Jos\x82", "Bj\x94rn",     "Ana",
    "Ren\x82", "Marie",     "Se\xA4or",     "Peter",   "H\x82l\x8Ane", "Klaus"};
constexpr std::array<std::string_view, 12> kFamilyNames = {"M\x81ller",
                                                           "Garc\xA1"
                                                           "a",
                                                           "Stra\xE1"
                                                           "e",
                                                           "Dupont",
                                                           "\x90tienne",
                                                           "Smith",
                                                           "Kr\x84mer",
                                                           "Nu\xA4"
                                                           "ez",
                                                           "Larsen",
                                                           "Rossi",
                                                           "Schr\x94"
                                                           "der",
                                                           "Novak"};
constexpr std::array<std::string_view, 10> kCities = {"Berlin",  "Z\x81rich", "M\xA0laga", "Paris",
                                                      "K\x94ln", "Oslo",      "Wien",      "Lisboa",
                                                      "Praha",   "Gen\x8Ave"};
// CP932 (Shift JIS) bytes of Japanese names and cities.
constexpr std::array<std::string_view, 4> kJapaneseNames = {
    "\x8E\x52\x93\x63\x20\x91\xBE\x98\x59", "\x8D\xB2\x93\xA1\x20\x89\xD4\x8E\x71",
    "\x97\xE9\x96\xD8\x20\x88\xEA\x98\x59", "\x93\x63\x92\x86\x20\x94\xFC\x8D\xE7"};
constexpr std::array<std::string_view, 4> kJapaneseCities = {
    "\x93\x8C\x8B\x9E", "\x91\xE5\x8D\xE3", "\x96\xBC\x8C\xC3\x89\xAE", "\x8E\x44\x96\x79"};
constexpr std::array<std::string_view, 8> kNotes = {
    "regular customer",
    "pays late, call first",
    "asked for \"express\" delivery",
    "",
    "C:\\orders\\archive",
    "prefers mail; no phone calls after 6 pm, weekends only",
    "new",
    "discount 5%, see contract 2019/114"};

void Put(std::uint8_t* record, const DbfField& field, std::string_view text) {
  std::size_t n = text.size() < field.Length ? text.size() : field.Length;
  std::memset(record + field.Offset, ' ', field.Length);
  std::memcpy(record + field.Offset, text.data(), n);
}

// Right-aligned, as numeric fields are stored.
void PutRight(std::uint8_t* record, const DbfField& field, std::string_view text) {
  std::memset(record + field.Offset, ' ', field.Length);
  std::size_t n = text.size() < field.Length ? text.size() : field.Length;
  std::memcpy(record + field.Offset + (field.Length - n), text.data(), n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    (void)std::fprintf(stderr, "usage: dbf_make_bench_table OUT.dbf [RECORDS [memo|cp932]]\n");
    return 2;
  }
  std::string_view variant = argc == 4 ? argv[3] : "";
  bool memo = variant == "memo";
  bool cp932 = variant == "cp932";
  if (!variant.empty() && !memo && !cp932) {
    (void)std::fprintf(stderr, "dbf_make_bench_table: not a variant: %s\n", argv[3]);
    return 2;
  }
  std::string_view out = argv[1];
  long records = 1000000;
  if (argc >= 3) {
    char* end = nullptr;
    records = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || records < 0 || records > 2147483647L) {
      (void)std::fprintf(stderr, "dbf_make_bench_table: not a record count: %s\n", argv[2]);
      return 2;
    }
  }
  if (out.size() > dbf::platform::FileNameCapacity) {  // a longer name is refused, never cut
    (void)std::fprintf(stderr, "dbf_make_bench_table: name longer than %zu bytes\n",
                       dbf::platform::FileNameCapacity);
    return 2;
  }

  std::array<DbfField, 7> fields = {
      {{"ID", 'N', 10, 0, 0},
       {"NAME", 'C', 30, 0, 0},
       {"CITY", 'C', 20, 0, 0},
       {"AMOUNT", 'N', 14, 2, 0},
       {"BORN", 'D', 8, 0, 0},
       {"ACTIVE", 'L', 1, 0, 0},
       {"NOTE", memo ? 'M' : 'C', memo ? std::uint8_t{10} : std::uint8_t{60}, 0, 0}}};
  DbfTable table;
  DbfCreate(table, out, static_cast<std::int16_t>(fields.size()), fields.data());
  if (!DbfOk) {
    (void)std::fprintf(stderr, "dbf_make_bench_table: %s: cannot create (code %d)\n", argv[1],
                       DbfError);
    return 1;
  }
  // Byte 29, the language driver: 0x02 names CP850, 0x13 CP932.
  const std::uint8_t driver = cp932 ? 0x13 : 0x02;
  std::int16_t io = dbf::platform::FileSeek(table.File, 29);
  if (io == 0) io = dbf::platform::FileWrite(table.File, &driver, 1);
  table.HeaderImage[29] = driver;
  DbfMemoFile notes;
  if (memo) {
    DbfMemoOpen(notes, table);
    if (!notes.Available) io = notes.OpenError;
  }

  Sequence random;
  std::uint8_t* record = table.RecordBuffer.data();
  char text[64];
  for (long n = 1; n <= records && io == 0; ++n) {
    record[0] = random.Below(100) == 0 ? '*' : ' ';
    int size = std::snprintf(text, sizeof text, "%ld", n);
    PutRight(record, fields[0], std::string_view(text, static_cast<std::size_t>(size)));

    std::string name(kGivenNames[random.Below(kGivenNames.size())]);
    name += ' ';
    name += kFamilyNames[random.Below(kFamilyNames.size())];
    std::string_view city = kCities[random.Below(kCities.size())];
    if (cp932) {
      name = kJapaneseNames[name.size() % kJapaneseNames.size()];
      city = kJapaneseCities[city.size() % kJapaneseCities.size()];
    }
    Put(record, fields[1], name);
    Put(record, fields[2], city);

    if (random.Below(20) == 0) {
      PutRight(record, fields[3], "");
    } else {
      std::uint64_t cents = random.Next() % 10000000000ull;
      bool negative = random.Below(10) == 0;
      size = std::snprintf(text, sizeof text, "%s%llu.%02llu", negative ? "-" : "",
                           static_cast<unsigned long long>(cents / 100),
                           static_cast<unsigned long long>(cents % 100));
      PutRight(record, fields[3], std::string_view(text, static_cast<std::size_t>(size)));
    }

    if (random.Below(20) == 0) {
      Put(record, fields[4], "");
    } else {
      size = std::snprintf(text, sizeof text, "%04u%02u%02u", 1920 + random.Below(90),
                           1 + random.Below(12), 1 + random.Below(28));
      Put(record, fields[4], std::string_view(text, static_cast<std::size_t>(size)));
    }

    static constexpr std::string_view kLogicals = "TTTFFY?N";
    record[fields[5].Offset] = static_cast<std::uint8_t>(kLogicals[random.Below(8)]);
    std::string_view note = kNotes[random.Below(kNotes.size())];
    if (memo) {
      // The note's bytes are ASCII: they are stored as they are.
      std::uint32_t block = 0;
      DbfWriteMemoBytes(notes, note, block);
      if (!DbfOk) io = DbfError;
      size = std::snprintf(text, sizeof text, "%u", block);
      PutRight(record, fields[6], std::string_view(text, static_cast<std::size_t>(size)));
    } else {
      Put(record, fields[6], note);
    }

    DbfAppendRecord(table);
    if (!DbfOk) io = DbfError;
  }
  if (memo) DbfMemoClose(notes);
  DbfClose(table);
  if (io != 0 || !DbfOk) {
    (void)std::fprintf(stderr, "dbf_make_bench_table: %s: write failed (code %d)\n", argv[1],
                       io != 0 ? io : DbfError);
    return 1;
  }
  return 0;
}
