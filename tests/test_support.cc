#include "test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pf = dbf::platform;

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dbftest.XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  // Resolved, as the library resolves a table's name: a temporary folder
  // reached through a link still names its journals as the library does.
  Path = std::filesystem::canonical(made);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(Path, ignored);
}

std::string TempDir::File(std::string_view name) const { return (Path / name).string(); }

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

namespace {
pf::Date fixedDate;
pf::Date FixedDate() { return fixedDate; }

std::int16_t AppendToString(void* context, const char* bytes, std::size_t count) {
  static_cast<std::string*>(context)->append(bytes, count);
  return pf::IoOk;
}

pf::FileFault NthFault(pf::FileStep step, void* context) {
  auto* plan = static_cast<ScopedFault*>(context);
  if (++plan->Steps != plan->FailAt) return {};
  plan->Injected = true;
  plan->InjectedStep = step;
  return {plan->Code, plan->Transfer};
}

pf::FileFault StepFault(pf::FileStep step, void* context) {
  auto* plan = static_cast<ScopedStepFault*>(context);
  if (step != plan->Step) return {};
  return {plan->Code, plan->Transfer};
}
}  // namespace

ScopedDate::ScopedDate(int year, int month, int day) {
  fixedDate.Year = static_cast<std::int16_t>(year);
  fixedDate.Month = static_cast<std::uint8_t>(month);
  fixedDate.Day = static_cast<std::uint8_t>(day);
  pf::SetDateSource(FixedDate);
}
ScopedDate::~ScopedDate() { pf::SetDateSource(nullptr); }

CapturedConsole::CapturedConsole(bool terminal) {
  Sink.Write = AppendToString;
  Sink.Context = &Text;
  Sink.Terminal = terminal;
  pf::SetConsoleSink(&Sink);
}
CapturedConsole::~CapturedConsole() { pf::SetConsoleSink(nullptr); }

ScopedFault::ScopedFault(long failAt, std::int16_t code, std::int64_t transfer)
    : FailAt(failAt), Code(code), Transfer(transfer) {
  pf::SetFileFaultHook(NthFault, this);
}
ScopedFault::~ScopedFault() { pf::SetFileFaultHook(nullptr, nullptr); }

ScopedStepFault::ScopedStepFault(pf::FileStep step, std::int16_t code, std::int64_t transfer)
    : Step(step), Code(code), Transfer(transfer) {
  pf::SetFileFaultHook(StepFault, this);
}
ScopedStepFault::~ScopedStepFault() { pf::SetFileFaultHook(nullptr, nullptr); }

std::array<DbfField, 3> TestSampleFields() {
  return {{{"CUSTOMER", 'C', 20, 0, 0}, {"DATE", 'D', 8, 0, 0}, {"AMOUNT", 'N', 16, 2, 0}}};
}

static const char* const kRows[3] = {
    "ALPHA               19910801-100.11         ",
    "BETA                199108022000.22         ",
    "GAMMA               19910803330             ",
};

void WriteSample(const std::string& path) {
  ScopedDate date(1991, 8, 1);
  DbfTable table;
  auto fields = TestSampleFields();
  DbfCreate(table, path, 3, fields.data());
  for (const char* row : kRows) {
    std::memcpy(table.RecordBuffer.data() + 1, row, 44);
    DbfAppendRecord(table);
  }
  DbfClose(table);
}

Bytes SampleTableBytes() {
  Bytes b = MakeV3({{"CUSTOMER", 'C', 20}, {"DATE", 'D', 8}, {"AMOUNT", 'N', 16, 2}}, 3);
  b[1] = 91;
  b[2] = 8;
  b[3] = 1;
  for (const char* row : kRows) {
    b.push_back(' ');
    b.insert(b.end(), row, row + 44);
  }
  b.push_back(0x1A);
  return b;
}

Bytes MakeV3(const std::vector<DescriptorSpec>& fields, std::uint32_t records,
             std::uint8_t version) {
  Bytes b(32 * (fields.size() + 1) + 1, 0);
  b[0] = version;
  PatchLong(b, 4, records);
  PatchWord(b, 8, static_cast<std::uint16_t>(b.size()));
  unsigned recordLength = 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint8_t* d = b.data() + 32 * (i + 1);
    std::memcpy(d, fields[i].Name.data(), std::min<std::size_t>(fields[i].Name.size(), 11));
    d[11] = static_cast<std::uint8_t>(fields[i].Type);
    d[16] = fields[i].Length;
    d[17] = fields[i].Decimals;
    recordLength += fields[i].Length;
  }
  PatchWord(b, 10, static_cast<std::uint16_t>(recordLength));
  b[b.size() - 1] = 0x0D;
  return b;
}

Bytes MakeV2(const std::vector<DescriptorSpec>& fields, std::uint16_t records) {
  Bytes b(521, 0);
  b[0] = 0x02;
  PatchWord(b, 1, records);
  unsigned recordLength = 1;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::uint8_t* d = b.data() + 8 + 16 * i;
    std::memcpy(d, fields[i].Name.data(), std::min<std::size_t>(fields[i].Name.size(), 11));
    d[11] = static_cast<std::uint8_t>(fields[i].Type);
    d[12] = fields[i].Length;
    d[15] = fields[i].Decimals;
    recordLength += fields[i].Length;
  }
  PatchWord(b, 6, static_cast<std::uint16_t>(recordLength));
  b[8 + 16 * fields.size()] = 0x0D;
  return b;
}

void Patch(Bytes& bytes, std::size_t offset, std::uint8_t value) { bytes.at(offset) = value; }
void PatchWord(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  Patch(bytes, offset, static_cast<std::uint8_t>(value & 0xFF));
  Patch(bytes, offset + 1, static_cast<std::uint8_t>(value >> 8));
}
void PatchLong(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  PatchWord(bytes, offset, static_cast<std::uint16_t>(value & 0xFFFF));
  PatchWord(bytes, offset + 2, static_cast<std::uint16_t>(value >> 16));
}
void CutTo(Bytes& bytes, std::size_t size) { bytes.resize(size); }

std::string FieldName(int i) {
  std::string name = "F";
  name += std::to_string(i);  // appended, not concatenated: g++ 12 -O3 warns on the latter
  return name;
}

void OpenTable(DbfTable& table, const std::string& path) {
  table.FileName = path;
  DbfOpen(table);
  ASSERT_TRUE(DbfOk) << DbfError;
}

void SetStatus(std::int16_t error, bool ok) {
  DbfError = error;
  DbfOk = ok;
}

int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}
