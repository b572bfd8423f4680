// Export's rows against the one-value path, and the CSV reader of import, on
// any bytes. Byte 0 picks the field type, byte 1 the code page and the
// field's length; the next `length` bytes are the field, the rest is CSV
// input. In every format, what export writes from the batch decoder's
// columns must equal DbfReadValue (DbfReadMemo for memo fields) +
// DbfWriteFormatted, and it must refuse, or write as null when asked,
// exactly the invalid values (and, for SQL, texts holding a NUL); the CSV
// reader must end.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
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
