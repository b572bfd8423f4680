// The export's fast path against the value layer, and the CSV reader of
// import, on any bytes. Byte 0 picks the field type and the format, byte 1
// the code page and the field's length; the next `length` bytes are the
// field, the rest is CSV input. Whatever the fast path writes must equal
// DbfReadValue + DbfWriteFormatted, and it must leave invalid values (and,
// for SQL, texts holding a NUL) alone; the CSV reader must end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/cli.h"

namespace {

struct Probe {
  DbfTable Table;
  DbfCodePage CodePage;
  DbfFastPlan Plan;
};

// One pair of sinks for every input: each holds a megabyte.
DbfSink& Quick() {
  static DbfSink sink;
  return sink;
}
DbfSink& Slow() {
  static DbfSink sink;
  return sink;
}

constexpr char kTypes[] = {'C', 'N', 'D', 'L', 'M'};
constexpr const char* kPages[] = {"CP850", "", "UTF-8", "CP1252"};

// Plans are built once per type, length, format and code page.
Probe& ProbeFor(char type, std::uint8_t length, DbfFormat format, const char* page) {
  static std::map<std::tuple<char, int, int, std::string>, std::unique_ptr<Probe>> probes;
  auto key = std::make_tuple(type, int{length}, static_cast<int>(format), std::string(page));
  std::unique_ptr<Probe>& probe = probes[key];
  if (probe) return *probe;
  probe = std::make_unique<Probe>();
  DbfField field;
  field.Name = "F";
  field.Type = type;
  field.Length = length;
  field.Decimals = type == 'N' && length > 3 ? static_cast<std::uint8_t>(length % 4) : 0;
  field.Offset = 1;
  probe->Table.Fields = {field};
  probe->Table.FieldCount = 1;
  probe->Table.RecordLength = static_cast<std::uint16_t>(1 + length);
  probe->Table.RecordBuffer.assign(1 + length, ' ');
  probe->Table.FileName = "/nonexistent-folder/fuzz.dbf";
  DbfCodePageOpen(probe->CodePage, probe->Table, page);
  DbfFastPrepare(probe->Plan, format, probe->Table, probe->CodePage);
  DbfFastSeparators(probe->Plan, {""}, "");
  return *probe;
}

std::string Take(DbfSink& sink) {
  DbfSinkFlush(sink);
  std::string bytes;
  bytes.swap(sink.Memory);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  char type = kTypes[data[0] % sizeof kTypes];
  auto format = static_cast<DbfFormat>((data[0] / sizeof kTypes) % 3);
  const char* page = kPages[data[1] % 4];
  std::size_t length = data[1] / 4;  // 0..63
  if (type == 'D') length = 8;
  if (type == 'L') length = 1 + data[1] / 128;
  if (size < 2 + length) return 0;
  Probe& probe = ProbeFor(type, static_cast<std::uint8_t>(length), format, page);

  std::vector<std::uint8_t> record(1 + length, ' ');
  for (std::size_t i = 0; i < length; ++i) record[1 + i] = data[2 + i];
  probe.Table.RecordBuffer = record;
  DbfValue value;
  DbfReadValue(probe.Table, probe.CodePage, 0, value);
  int next = DbfFastRecord(probe.Plan, record.data(), 0, Quick());
  std::string quick = Take(Quick());
  if (next == 1) {
    bool refused = value.Kind == DbfValueKind::Invalid || value.Kind == DbfValueKind::Memo ||
                   (format == DbfFormat::Sql && value.Kind == DbfValueKind::Text &&
                    DbfCopyHoldsNul(value.Text));
    if (refused) {
      std::fprintf(stderr, "fast path took bytes the value layer refuses\n");
      std::abort();
    }
    DbfWriteFormatted(Slow(), format, value);
    if (Take(Slow()) != quick) {
      std::fprintf(stderr, "fast path and value layer differ\n");
      std::abort();
    }
  } else if (!quick.empty()) {
    std::fprintf(stderr, "fast path wrote bytes and then left the field\n");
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
