// Fuzzed field arrays into DbfCreate: whenever creation succeeds, the table
// must reopen with the same fields and records; whenever it refuses, some
// field (or the count) must be one the format cannot hold.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"

namespace {

struct Input {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;
  // Gives 0 once the input is used up, so a short input still fills every field; a type left at 0
  // is one Storable rejects.
  std::uint8_t Next() { return At < Size ? Data[At++] : 0; }
};

// Restates the format's limits apart from DbfCreate, so the two can be compared. A leading 0x0D is
// the byte that ends the header's field list; an empty name passes.
bool Storable(const DbfField& field) {
  std::string_view name = field.Name;
  bool nameOk = name.find('\0') == std::string_view::npos &&
                (name.empty() || static_cast<std::uint8_t>(name[0]) != 0x0D);
  return nameOk && field.Type != '\0' && ValidFieldTypes.find(field.Type) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  // Bytes 0 to 3 give counts of -4 to -1, byte 4 gives none, and 255 gives 251. Even 251 fields of
  // 255 bytes make a record of 64006 bytes, which still fits 16 bits.
  auto count = static_cast<std::int16_t>(static_cast<int>(in.Next()) - 4);
  std::vector<DbfField> fields(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (DbfField& field : fields) {
    // 0 to 11 bytes, so a name may fill the array with no terminator; the view carries the length.
    std::size_t nameLength = in.Next() % 12;
    char name[11] = {};
    for (std::size_t i = 0; i < nameLength; ++i) name[i] = static_cast<char>(in.Next());
    field.Name = std::string_view(name, nameLength);
    field.Type = static_cast<char>(in.Next());
    field.Length = in.Next();
    field.Decimals = in.Next();
    field.Offset = static_cast<std::int16_t>(in.Next());
  }
  // Copied before the call because DbfCreate must replace the arbitrary offsets in fields, as
  // checked after reopening.
  std::vector<DbfField> given = fields;
  int records = in.Next() % 6;

  bool expectOk = count >= 0 && count <= DbfMaxFields;
  for (const DbfField& field : given) {
    if (!expectOk) break;
    expectOk = Storable(field);
  }

  const std::string& path = ScratchPath();
  DbfTable table;
  DbfCreate(table, path, count, fields.data());
  CheckStatus("DbfCreate");
  FUZZ_CHECK(DbfOk == expectOk);
  if (!DbfOk) {
    FUZZ_CHECK(DbfError == ErrBadField);
    FUZZ_CHECK(table.RecordBuffer.empty() && !dbf::platform::FileIsOpen(table.File));
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> written;
  for (int r = 0; r < records; ++r) {
    // Byte 0, the deletion mark, is arbitrary too and must come back unchanged.
    for (std::uint8_t& b : table.RecordBuffer) b = in.Next();
    written.push_back(table.RecordBuffer);
    DbfAppendRecord(table);
    FUZZ_CHECK(DbfOk);
  }
  DbfClose(table);
  FUZZ_CHECK(DbfOk);

  DbfTable back;
  back.FileName = path;
  DbfOpen(back);
  FUZZ_CHECK(DbfOk);
  FUZZ_CHECK(back.FieldCount == count);
  FUZZ_CHECK(back.RecordCount == records);
  FUZZ_CHECK(back.HasMemo == table.HasMemo);
  // Offsets start after the deletion mark: lengths 10 and 5 give offsets 1 and 11 and a record
  // length of 16.
  std::int32_t offset = 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const DbfField& f = back.Fields[i];
    FUZZ_CHECK(f.Name == given[i].Name.View());
    FUZZ_CHECK(f.Type == given[i].Type);
    FUZZ_CHECK(f.Length == given[i].Length);
    // Decimals survive only for N fields; other types must read back 0.
    FUZZ_CHECK(f.Decimals == (given[i].Type == 'N' ? given[i].Decimals : 0));
    FUZZ_CHECK(f.Offset == offset && fields[i].Offset == offset);
    offset += f.Length;
  }
  FUZZ_CHECK(back.RecordLength == offset);
  for (int r = 0; r < records; ++r) {
    DbfReadRecord(back, r + 1);
    FUZZ_CHECK(DbfOk && back.RecordBuffer == written[static_cast<std::size_t>(r)]);
  }
  DbfClose(back);
  FUZZ_CHECK(DbfOk);
  return 0;
}
