// Export's rows against the one-value path, and the CSV reader of import, on
// any bytes. Byte 0 below 0x80 picks the field type, byte 1 the code page and
// the field's length; the next `length` bytes are the field, the rest is CSV
// input. Byte 0 from 0x80 on picks a family type instead (and whether it is
// nullable or binary), byte 1 the length of the types of any width; the
// field's bytes follow, then its _NullFlags byte. In every format, what export writes from the
// batch decoder's columns must equal DbfReadValue (DbfReadMemo for memo fields) +
// DbfWriteFormatted, and it must refuse, or write as null when asked,
// exactly the invalid values (and, for SQL, texts holding a NUL); the CSV
// reader must end.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../tests/cli/row_agreement.h"
#include "cli/cli.h"

namespace {

constexpr char kTypes[] = {'C', 'N', 'D', 'L', 'M'};
constexpr const char* kPages[] = {"CP850", "", "UTF-8", "CP1252", "CP932", "CP866"};
constexpr std::size_t kPageCount = sizeof kPages / sizeof kPages[0];

// Probes are built once per type, length and code page.
row_agreement::Probe& ProbeFor(char type, std::uint8_t length, const char* page) {
  static std::map<std::tuple<char, int, std::string>, std::unique_ptr<row_agreement::Probe>> probes;
  auto key = std::make_tuple(type, int{length}, std::string(page));
  std::unique_ptr<row_agreement::Probe>& probe = probes[key];
  if (probe) return *probe;
  probe = std::make_unique<row_agreement::Probe>();
  DbfField field;
  field.Name = "F";
  field.Type = type;
  field.Length = length;
  field.Decimals = type == 'N' && length > 3 ? static_cast<std::uint8_t>(length % 4) : 0;
  row_agreement::Prepare(*probe, field, page);
  return *probe;
}

// The family's types, and the width of those that have one (0: any).
struct FamilyKind {
  DbfFamilyVersion Version;
  char Type;
  std::uint16_t Width;
};
constexpr FamilyKind kFamilyKinds[] = {
    {DbfFamilyVersion::VisualFoxPro, 'C', 0}, {DbfFamilyVersion::VisualFoxPro, 'V', 0},
    {DbfFamilyVersion::VisualFoxPro, 'Q', 0}, {DbfFamilyVersion::VisualFoxPro, 'N', 0},
    {DbfFamilyVersion::VisualFoxPro, 'F', 0}, {DbfFamilyVersion::VisualFoxPro, 'D', 8},
    {DbfFamilyVersion::VisualFoxPro, 'L', 1}, {DbfFamilyVersion::VisualFoxPro, 'I', 4},
    {DbfFamilyVersion::VisualFoxPro, 'Y', 8}, {DbfFamilyVersion::VisualFoxPro, 'T', 8},
    {DbfFamilyVersion::VisualFoxPro, 'B', 8}, {DbfFamilyVersion::VisualFoxPro, 'M', 4},
    {DbfFamilyVersion::VisualFoxPro, 'G', 4}, {DbfFamilyVersion::VisualFoxPro, 'Z', 0},
    {DbfFamilyVersion::Dbase7, 'I', 4},       {DbfFamilyVersion::Dbase7, '+', 4},
    {DbfFamilyVersion::Dbase7, 'O', 8},       {DbfFamilyVersion::Dbase7, '@', 8},
    {DbfFamilyVersion::Dbase7, 'M', 10},      {DbfFamilyVersion::FoxPro, 'T', 8},
};
constexpr std::size_t kFamilyKindCount = sizeof kFamilyKinds / sizeof kFamilyKinds[0];

row_agreement::FamilyProbe& FamilyProbeFor(std::size_t kind, std::uint16_t length,
                                           std::uint8_t flags) {
  static std::map<std::tuple<std::size_t, int, int>, std::unique_ptr<row_agreement::FamilyProbe>>
      probes;
  std::unique_ptr<row_agreement::FamilyProbe>& probe = probes[{kind, length, flags}];
  if (probe) return *probe;
  probe = std::make_unique<row_agreement::FamilyProbe>();
  DbfFamilyField field;
  field.Name = "F";
  field.Type = kFamilyKinds[kind].Type;
  field.Length = length;
  field.Decimals =
      field.Type == 'N' || field.Type == 'F' ? static_cast<std::uint8_t>(length % 4) : 0;
  field.Flags = flags;
  row_agreement::PrepareFamily(*probe, kFamilyKinds[kind].Version, field, "CP1252");
  return *probe;
}

void FamilyInput(const std::uint8_t* data, std::size_t size) {
  std::size_t kind = (data[0] & 0x7F) % kFamilyKindCount;
  bool vfp = kFamilyKinds[kind].Version == DbfFamilyVersion::VisualFoxPro;
  auto flags = static_cast<std::uint8_t>(vfp ? (data[0] / 32 % 4) * DbfFieldNullable : 0);
  flags &= DbfFieldNullable | DbfFieldBinary;
  std::uint16_t length = kFamilyKinds[kind].Width;
  if (length == 0) length = static_cast<std::uint16_t>(1 + data[1] % 40);
  if (size < std::size_t{3} + length) return;
  row_agreement::FamilyProbe& probe = FamilyProbeFor(kind, length, flags);
  std::copy(data + 2, data + 2 + length, probe.Record.begin() + 1);
  if (probe.NullFlagsField >= 0) probe.Record.back() = data[2 + length];
  static row_agreement::Sinks sinks;
  int written = 0;
  std::string wrong = row_agreement::FamilyDisagreement(probe, sinks, written);
  if (!wrong.empty()) {
    std::fprintf(stderr, "family export rows and the family's reads differ: %s\n", wrong.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  if (data[0] >= 0x80) {
    FamilyInput(data, size);
    return 0;
  }
  char type = kTypes[data[0] % sizeof kTypes];
  const char* page = kPages[(data[0] / sizeof kTypes) % kPageCount];
  std::size_t length = data[1] / 4;  // 0..63
  if (type == 'D') length = 8;
  if (type == 'L') length = 1 + data[1] / 128;
  if (size < 2 + length) return 0;
  row_agreement::Probe& probe = ProbeFor(type, static_cast<std::uint8_t>(length), page);
  probe.Table.RecordBuffer[0] = data[1] % 4 == 0 ? '*' : ' ';
  for (std::size_t i = 0; i < length; ++i) probe.Table.RecordBuffer[1 + i] = data[2 + i];
  static row_agreement::Sinks sinks;  // one pair for every input
  int written = 0;
  std::string wrong = row_agreement::Disagreement(probe, sinks, written);
  if (!wrong.empty()) {
    std::fprintf(stderr, "export rows and the value layer differ: %s\n", wrong.c_str());
    std::abort();
  }

  DbfCsvReader reader;
  reader.Descriptor = -1;
  reader.Input =
      std::string_view(reinterpret_cast<const char*>(data) + 2 + length, size - 2 - length);
  for (int records = 0; records <= 100000; ++records) {
    if (DbfCsvRead(reader) != DbfCsvStatus::Record) break;
  }
  return 0;
}
