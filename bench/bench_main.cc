// Record operations beside their floor (one raw pread/pwrite per record at
// the same positions) and beside shapelib's DBFReadTuple/DBFWriteTuple when
// it is present, all in one run. Each contender makes several passes in
// turn; the counters are medians per record and their ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "family/family.h"
#include "value/value.h"

#ifdef DBF_BENCH_SHAPELIB
#include <shapefil.h>
#endif

// Counting allocator: every operator new in the process is counted.
static std::atomic<long> allocations{0};
// Replaces the global operator new, and the default array form forwards here too, so new[] is
// counted as well. Compare reads the counter before and after a pass and reports the difference.
// Relaxed order is enough because the counter guards no other data.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both the plain and the sized delete
// must hand it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// An odd count gives Median a true middle pass. Compare also divides the allocation total by it.
const int kPasses = 5;

// Read anew on each call, while the shared tables are built once from the first answer, so the
// variable must not change during a run. Text that is no number yields 0 through atoi.
std::int32_t RecordCount() {
  const char* text = std::getenv("DBF_BENCH_RECORDS");
  return text != nullptr ? std::atoi(text) : 1000000;
}

std::string Dir() {
  // The static initializer runs once, so all tables of a process share one folder, and main
  // removes it by calling Dir again.
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "dbfbench.XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::array<DbfField, 3> Fields() {
  // The widths add up to 20 + 8 + 16 = 44, and the deletion flag makes 45 bytes per record. The
  // header takes 32 + 3 * 32 + 1 = 129 bytes. The raw contenders have 45 and 129 written into
  // their offsets, so a change here must be carried over to them.
  return {{{"CUSTOMER", 'C', 20, 0, 0}, {"DATE", 'D', 8, 0, 0}, {"AMOUNT", 'N', 16, 2, 0}}};
}

// The 45-byte sample layout with n records.
std::string MakeSampleTable(const std::string& name, std::int32_t n) {
  std::string path = Dir() + "/" + name;
  DbfTable table;
  auto fields = Fields();
  DbfCreate(table, path, 3, fields.data());
  for (std::int32_t i = 1; i <= n; ++i) {
    // 44 characters and the NUL: formatted beside the buffer, which holds
    // the 44 after its deletion flag and no more.
    char text[64];
    // The three conversions fill exactly the field widths: for i = 1, "1" padded to 20,
    // "19910801", and "1.50" padded to 16.
    std::snprintf(text, sizeof text, "%-20d%08d%-16.2f", i, 19910801, i * 1.5);
    std::memcpy(table.RecordBuffer.data() + 1, text, 44);
    DbfAppendRecord(table);
  }
  DbfClose(table);
  if (!DbfOk) std::abort();
  return path;
}

const std::string& SampleTable() {
  // Built on the first call and then shared by both read benchmarks, so neither may change its
  // records. The build happens before Compare starts and is in no figure.
  static std::string path = MakeSampleTable("sample.dbf", RecordCount());
  return path;
}

double Seconds(const std::function<void()>& body) {
  // steady_clock cannot be set back, so the difference is never negative. The cost of the one
  // std::function call is spread over all operations of the pass.
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's pass order alone. With five values it returns index
// 2 of the sorted list. The list must not be empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One way of doing the work under test. The callbacks mostly capture the benchmark's locals by
// reference, so a Contender must not outlive the function that built it.
struct Contender {
  // Not owned; a string literal here. It becomes part of the counter names, so names must differ
  // within one benchmark.
  const char* Name;
  std::function<void()> Prepare;  // untimed, before each pass
  std::function<void()> Pass;     // timed
  std::function<void()> Finish;   // untimed, after each pass
  // One entry per pass, already divided by the number of operations.
  std::vector<double> NsPerOp;
  // A sum over all passes; Compare divides it at the end.
  long Allocations = 0;
};

// A contender that needs nothing done around its timed pass.
Contender Timed(const char* name, std::function<void()> pass) {
  return {name, nullptr, std::move(pass), nullptr, {}, 0};
}

// Runs the contenders' passes in turn and reports medians and ratios.
void Compare(benchmark::State& state, std::vector<Contender>& contenders, double ops) {
  // The benchmarks are registered with Iterations(1), and the allocation figure below relies on
  // it, since it divides by kPasses alone. The library's own time column covers this whole loop,
  // with all contenders and their untimed steps, so the counters are the figures to read.
  for (auto _ : state) {
    for (int pass = 0; pass < kPasses; ++pass) {
      // The contenders alternate within each pass instead of running all their passes in a row, so
      // a slow drift of the machine or the page cache touches them all alike.
      for (Contender& c : contenders) {
        if (c.Prepare) c.Prepare();
        // Taken after Prepare and compared before Finish, so only the timed pass is charged. The
        // push_back below may allocate, but it comes after the difference is taken.
        long before = allocations.load();
        double seconds = Seconds(c.Pass);
        c.Allocations += allocations.load() - before;
        if (c.Finish) c.Finish();
        // Seconds to nanoseconds per operation: 0.5 s for 1,000,000 records gives 500.
        c.NsPerOp.push_back(seconds * 1e9 / ops);
      }
    }
  }
  // The first contender is the one being judged, so every benchmark must push "ours" first. Only
  // its allocations are reported.
  double ours = Median(contenders[0].NsPerOp);
  state.counters["ours_ns"] = ours;
  state.counters["allocs_per_op"] =
      static_cast<double>(contenders[0].Allocations) / (ops * kPasses);
  for (std::size_t i = 1; i < contenders.size(); ++i) {
    double other = Median(contenders[i].NsPerOp);
    state.counters[std::string(contenders[i].Name) + "_ns"] = other;
    // Below 1 means ours is faster: 300 ns against 200 ns gives 1.5, half as slow again.
    state.counters[std::string("ours/") + contenders[i].Name] = ours / other;
  }
}

std::vector<std::int32_t> Order(std::int32_t n, bool shuffled) {
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  // Record numbers start at 1, so the order holds 1 to n.
  std::iota(order.begin(), order.end(), 1);
  // The fixed seed repeats the same permutation on each run with the same standard library, and
  // all contenders of a benchmark walk the same order.
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// Opens the same file once per contender, through the table, a plain descriptor and shapelib when
// present, and has each visit the records in the same order.
void Reads(benchmark::State& state, bool shuffled) {
  const std::string& path = SampleTable();
  std::int32_t n = RecordCount();
  std::vector<std::int32_t> order = Order(n, shuffled);
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  int fd = open(path.c_str(), O_RDONLY);
  char buffer[64];
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back(Timed("ours", [&] {
    for (std::int32_t r : order) {
      DbfReadRecord(table, r);
      // Adding a byte of the record to sink uses the result. DoNotOptimize on sink after the run
      // keeps the compiler from dropping the work.
      sink += table.RecordBuffer[1];
    }
  }));
  contenders.push_back(Timed("pread", [&] {
    for (std::int32_t r : order) {
      // Record r starts at 129 + (r - 1) * 45, so record 3 is at 219. The cast comes before the
      // multiplication so that large tables do not overflow 32 bits.
      sink += pread(fd, buffer, 45, 129 + static_cast<off_t>(r - 1) * 45);
    }
  }));
#ifdef DBF_BENCH_SHAPELIB
  DBFHandle shp = DBFOpen(path.c_str(), "rb");
  contenders.push_back(Timed("shapelib", [&] {
    // shapelib counts records from 0, hence r - 1.
    for (std::int32_t r : order) sink += DBFReadTuple(shp, r - 1)[1];
  }));
#endif
  Compare(state, contenders, n);
#ifdef DBF_BENCH_SHAPELIB
  DBFClose(shp);
#endif
  benchmark::DoNotOptimize(sink);
  close(fd);
  DbfClose(table);
}

void BM_SequentialRead(benchmark::State& state) { Reads(state, false); }
void BM_ShuffledRead(benchmark::State& state) { Reads(state, true); }

void BM_InPlaceWrite(benchmark::State& state) {
  std::int32_t n = RecordCount();
  // Writes to a table of its own: the passes put the same bytes over every record, which would
  // spoil the shared sample table.
  std::string path = MakeSampleTable("write.dbf", n);
  std::vector<std::int32_t> order = Order(n, false);
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  // Loads record 1 into the table's buffer, which gives the writes below real content.
  DbfReadRecord(table, 1);
  int fd = open(path.c_str(), O_RDWR);
  // A copy of that record, so that pwrite and shapelib write the same bytes without touching the
  // table's buffer.
  std::vector<std::uint8_t> record = table.RecordBuffer;
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back(Timed("ours", [&] {
    for (std::int32_t r : order) DbfWriteRecord(table, r);
  }));
  contenders.push_back(Timed("pwrite", [&] {
    for (std::int32_t r : order) {
      sink += pwrite(fd, record.data(), 45, 129 + static_cast<off_t>(r - 1) * 45);
    }
  }));
#ifdef DBF_BENCH_SHAPELIB
  DBFHandle shp = DBFOpen(path.c_str(), "rb+");
  contenders.push_back(Timed("shapelib", [&] {
    for (std::int32_t r : order) DBFWriteTuple(shp, r - 1, record.data());
  }));
#endif
  Compare(state, contenders, n);
#ifdef DBF_BENCH_SHAPELIB
  DBFClose(shp);
#endif
  benchmark::DoNotOptimize(sink);
  close(fd);
  DbfClose(table);
}

// Appends n records to a new table and closes it, beside the same file
// written with raw pwrite calls.
void BM_AppendThenClose(benchmark::State& state) {
  std::int32_t n = RecordCount();
  std::string path = Dir() + "/append.dbf";
  std::string rawPath = Dir() + "/append-raw.dbf";
  DbfTable table;
  // The floor writes what an append writes: the record and the end marker.
  std::vector<std::uint8_t> header(130, 0), record(46, ' ');
  // The marker sits behind the 45 record bytes. Each append overwrites the marker of the one
  // before and puts down a new one.
  record[45] = 0x1A;
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back({"ours",
                        [&] {
                          // Creating the table anew before each pass keeps it from growing from
                          // pass to pass, and keeps the creation out of the time.
                          auto fields = Fields();
                          DbfCreate(table, path, 3, fields.data());
                        },
                        [&] {
                          for (std::int32_t i = 0; i < n; ++i) DbfAppendRecord(table);
                          // The close is part of the timed pass, so work put off until then is
                          // charged as well.
                          DbfClose(table);
                        },
                        nullptr,
                        {}});
  contenders.push_back(Timed("pwrite", [&] {
    int fd = open(rawPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    sink += pwrite(fd, header.data(), header.size(), 0);
    for (std::int32_t i = 0; i < n; ++i) {
      // Writes 46 bytes but advances by 45: record 0 covers 129 to 173 with its marker at 174,
      // which is where record 1 begins.
      sink += pwrite(fd, record.data(), 46, 129 + static_cast<off_t>(i) * 45);
    }
    // Stands for the header update at close; the record count lies in bytes 4 to 7, within these
    // 8.
    sink += pwrite(fd, header.data(), 8, 0);
    close(fd);
  }));
  Compare(state, contenders, n);
  benchmark::DoNotOptimize(sink);
}

void BM_OpenClose128Fields(benchmark::State& state) {
  std::string path = Dir() + "/wide.dbf";
  {
    std::vector<DbfField> fields;
    for (int i = 0; i < 128; ++i) {
      std::string name = "F";
      name += std::to_string(i);
      fields.push_back({name, 'C', 10, 0, 0});
    }
    DbfTable table;
    DbfCreate(table, path, 128, fields.data());
    DbfAppendRecord(table);
    DbfClose(table);
  }
  // 20,000 opens for the full table; a tiny record count (the sanitizer run) takes a few.
  const int opens = std::clamp(RecordCount() / 50, 20, 20000);
  // The whole header of the wide table: 32 + 128 * 32 + 1 = 4129 bytes.
  char header[4129];
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back(Timed("ours", [&] {
    for (int i = 0; i < opens; ++i) {
      // A new DbfTable for each open, so constructing and destroying it, with its field list,
      // counts as part of the cost.
      DbfTable table;
      table.FileName = path;
      DbfOpen(table);
      DbfClose(table);
    }
  }));
  contenders.push_back(Timed("raw", [&] {
    for (int i = 0; i < opens; ++i) {
      int fd = open(path.c_str(), O_RDWR);
      sink += pread(fd, header, sizeof header, 0);
      close(fd);
    }
  }));
  // The operation here is one open and close, not one record.
  Compare(state, contenders, opens);
  benchmark::DoNotOptimize(sink);
}

// The decode case: C(30), N(10,0), N(14,2), D, L and C(60) in CP850.
std::vector<DbfField> DecodeFields() {
  // The record is 1 + 30 + 10 + 14 + 8 + 1 + 60 = 124 bytes. The decoding loops and the shapelib
  // calls address these fields by index 0 to 5, so their order matters.
  return {{"NAME", 'C', 30, 0, 0}, {"COUNT", 'N', 10, 0, 0}, {"AMOUNT", 'N', 14, 2, 0},
          {"BORN", 'D', 8, 0, 0},  {"ACTIVE", 'L', 1, 0, 0}, {"CITY", 'C', 60, 0, 0}};
}

const std::string& DecodeTable() {
  static std::string path = [] {
    std::string p = Dir() + "/decode.dbf";
    std::int32_t n = RecordCount();
    DbfTable table;
    std::vector<DbfField> fields = DecodeFields();
    DbfCreateWithCodePage(table, p, static_cast<std::int16_t>(fields.size()), fields.data(),
                          "CP850");
    DbfCodePage page;
    // The page is opened from the table just created, and the text writes below need it.
    DbfCodePageOpen(page, table);
    const char* names[] = {"M\u00fcller, J\u00fcrgen", "Pe\u00f1a Nieto", "\u00c5se S\u00f8rensen",
                           "Fran\u00e7ois L\u00e9vesque"};
    const char* cities[] = {"Z\u00fcrich, Bahnhofstra\u00dfe 12", "S\u00e3o Paulo",
                            "K\u00f8benhavn \u00d8, N\u00f8rre All\u00e9 7", "Montr\u00e9al"};
    for (std::int32_t i = 1; i <= n; ++i) {
      // One index picks both name and city, so four fixed pairs repeat through the table.
      auto k = static_cast<std::size_t>(i % 4);
      DbfWriteText(table, page, 0, names[k]);
      DbfWriteInteger(table, 1, i);
      // Negative up to record 3999, zero at 4000 and positive after that, so both signs occur in a
      // large table.
      DbfWriteDouble(table, 2, i * 1.25 - 5000);
      DbfWriteDate(table, 3,
                   {static_cast<std::int16_t>(1950 + i % 60), static_cast<std::uint8_t>(1 + i % 12),
                    static_cast<std::uint8_t>(1 + i % 28)});
      DbfWriteLogical(table, 4, i % 3 == 0);
      DbfWriteText(table, page, 5, cities[k]);
      if (!DbfOk) std::abort();
      DbfAppendRecord(table);
    }
    DbfClose(table);
    if (!DbfOk) std::abort();
    return p;
  }();
  return path;
}

// Every field of every record decoded into one reused DbfValue, beside the
// raw sequential read alone and shapelib's per-field reads.
void BM_DecodeAllFields(benchmark::State& state) {
  const std::string& path = DecodeTable();
  std::int32_t n = RecordCount();
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  // Stops if the table did not come back as CP850, since the figures would then measure another
  // conversion.
  if (!DbfOk || page.Name != "CP850") std::abort();
  DbfValue value;
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back({"ours",
                        [&] { value.Text.reserve(256); },
                        [&] {
                          for (std::int32_t r = 1; r <= n; ++r) {
                            // DbfReadValue takes no record number, so the record has to be read
                            // into the table first.
                            DbfReadRecord(table, r);
                            for (int f = 0; f < 6; ++f) {
                              DbfReadValue(table, page, f, value);
                              sink += static_cast<long>(value.Kind) + value.Text.size();
                            }
                          }
                        },
                        nullptr,
                        {}});
  // Here raw is DbfReadRecord itself and not pread, so the distance between ours and raw is the
  // cost of decoding.
  contenders.push_back(Timed("raw", [&] {
    for (std::int32_t r = 1; r <= n; ++r) {
      DbfReadRecord(table, r);
      sink += table.RecordBuffer[1];
    }
  }));
#ifdef DBF_BENCH_SHAPELIB
  DBFHandle shp = DBFOpen(path.c_str(), "rb");
  contenders.push_back(Timed("shapelib", [&] {
    for (std::int32_t r = 0; r < n; ++r) {
      sink += static_cast<long>(std::strlen(DBFReadStringAttribute(shp, r, 0)));
      sink += DBFReadIntegerAttribute(shp, r, 1);
      sink += static_cast<long>(DBFReadDoubleAttribute(shp, r, 2));
      sink += static_cast<long>(std::strlen(DBFReadStringAttribute(shp, r, 3)));
      sink += static_cast<long>(std::strlen(DBFReadStringAttribute(shp, r, 4)));
      sink += static_cast<long>(std::strlen(DBFReadStringAttribute(shp, r, 5)));
    }
  }));
#endif
  Compare(state, contenders, n);
#ifdef DBF_BENCH_SHAPELIB
  DBFClose(shp);
#endif
  benchmark::DoNotOptimize(sink);
  DbfClose(table);
}

// The same fields of every record through the batch decoder, 8,192 records
// per read: typed columns (text, integers, doubles, days, logicals), and
// every column as text the way export writes it; beside the raw sequential
// read and the per-field DbfReadValue of BM_DecodeAllFields.
void BM_DecodeBatch(benchmark::State& state) {
  const std::string& path = DecodeTable();
  std::int32_t n = RecordCount();
  DbfTable table;
  table.FileName = path;
  DbfOpen(table);
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  if (!DbfOk || page.Name != "CP850") std::abort();
  constexpr std::int32_t kRun = 8192;
  DbfBatch typed;
  const std::uint8_t kinds[] = {DbfOutText,  DbfOutInt64, DbfOutDouble,
                                DbfOutInt64, DbfOutInt64, DbfOutText};
  // The position in kinds is the field index, so the list must follow the order of DecodeFields.
  for (int f = 0; f < 6; ++f) DbfBatchAddColumn(typed, f, kinds[f]);
  // Prepared once, after all columns are added; the passes then reuse the same batch.
  DbfBatchPrepare(typed, table, page);
  DbfBatch text;
  for (int f = 0; f < 6; ++f) DbfBatchAddColumn(text, f, DbfOutText);
  DbfBatchPrepare(text, table, page);
  long sink = 0;
  auto run = [&](DbfBatch& batch) {
    for (std::int32_t r = 1; r >= 1 && r <= n; r += kRun) {
      // Asks for kRun records even when fewer remain. With 1,000,000 records there are 123 reads,
      // and the last starts at 999,425 with 576 left.
      DbfBatchRead(batch, table, r, kRun);
      if (!DbfOk) std::abort();
      for (const DbfBatchColumn& c : batch.Columns) sink += c.InvalidCount + c.Null[0];
    }
  };
  // One run first, so that the buffers have grown before any pass counts
  // allocations.
  run(typed);
  run(text);
  DbfValue value;
  value.Text.reserve(256);
  std::vector<Contender> contenders;
  contenders.push_back(Timed("ours", [&] { run(typed); }));
  contenders.push_back(Timed("raw", [&] {
    for (std::int32_t r = 1; r <= n; ++r) {
      DbfReadRecord(table, r);
      sink += table.RecordBuffer[1];
    }
  }));
  contenders.push_back(Timed("per_field", [&] {
    for (std::int32_t r = 1; r <= n; ++r) {
      DbfReadRecord(table, r);
      for (int f = 0; f < 6; ++f) {
        DbfReadValue(table, page, f, value);
        sink += static_cast<long>(value.Kind) + static_cast<long>(value.Text.size());
      }
    }
  }));
  contenders.push_back(Timed("as_text", [&] { run(text); }));
  Compare(state, contenders, n);
  benchmark::DoNotOptimize(sink);
  DbfClose(table);
}

// The family case: a Visual FoxPro table of I, nullable C(30), Y, T, B,
// N(14,2), D, L and _NullFlags (a twentieth of the names null by flag),
// written byte by byte.
const std::string& FamilyTable() {
  static std::string path = [] {
    std::string p = Dir() + "/family.dbf";
    std::int32_t n = RecordCount();
    struct F {
      const char* Name;
      char Type;
      std::uint8_t Length;
      std::uint8_t Decimals;
      std::uint8_t Flags;
    };
    const F fields[] = {
        {"ID", 'I', 4, 0, 0},    {"NAME", 'C', 30, 0, 2},  {"PRICE", 'Y', 8, 0, 0},
        {"STAMP", 'T', 8, 0, 0}, {"RATIO", 'B', 8, 0, 0},  {"AMOUNT", 'N', 14, 2, 0},
        {"BORN", 'D', 8, 0, 0},  {"ACTIVE", 'L', 1, 0, 0}, {"_NullFlags", '0', 1, 0, 5}};
    const std::size_t count = sizeof fields / sizeof fields[0];
    // 32 + 32 * 9 + 1 + 263 = 584 bytes: the header, nine descriptors, the terminator, and the
    // 263-byte block that Visual FoxPro keeps behind it.
    const std::size_t headerLength = 32 + 32 * count + 1 + 263;
    std::size_t recordLength = 1;
    // Adds up to 83 with the deletion flag. The fixed offsets in the record loop follow from these
    // lengths: ID at 1, NAME at 5, PRICE at 35, STAMP at 43, RATIO at 51, AMOUNT at 59, BORN at
    // 73, ACTIVE at 81 and the null flags at 82.
    for (const F& f : fields) recordLength += f.Length;
    std::vector<std::uint8_t> header(headerLength, 0);
    header[0] = 0x30;
    // Copies the machine's own byte order, which matches the file's on a little-endian machine.
    auto put32 = [](std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, 4); };
    put32(header.data() + 4, static_cast<std::uint32_t>(n));
    // Low byte first: 584 is 0x248, so 0x48 goes here and 0x02 into the next byte.
    header[8] = static_cast<std::uint8_t>(headerLength & 0xFF);
    header[9] = static_cast<std::uint8_t>(headerLength >> 8);
    header[10] = static_cast<std::uint8_t>(recordLength & 0xFF);
    header[11] = static_cast<std::uint8_t>(recordLength >> 8);
    header[29] = 0x03;  // CP1252
    for (std::size_t i = 0; i < count; ++i) {
      std::uint8_t* d = header.data() + 32 + 32 * i;
      // Copies no NUL; the zero-filled header already ends and pads the name.
      std::memcpy(d, fields[i].Name, std::strlen(fields[i].Name));
      d[11] = static_cast<std::uint8_t>(fields[i].Type);
      d[16] = fields[i].Length;
      d[17] = fields[i].Decimals;
      d[18] = fields[i].Flags;
    }
    header[32 + 32 * count] = 0x0D;
    FILE* out = std::fopen(p.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(header.data(), 1, header.size(), out);
    // These are CP1252 bytes. One literal is split after \xF1 because the following "a" would
    // otherwise be read as another hex digit.
    const char* names[] = {"M\xFCller, J\xFCrgen",
                           "Pe\xF1"
                           "a Nieto",
                           "\xC5se S\xF8rensen", "Fran\xE7ois L\xE9vesque"};
    std::vector<char> record(recordLength);
    for (std::int32_t i = 1; i <= n; ++i) {
      char* r = record.data();
      // Blanks the whole record first, which pads NAME and removes the rest of a longer name from
      // the record before.
      std::memset(r, ' ', recordLength);
      put32(reinterpret_cast<std::uint8_t*>(r + 1), static_cast<std::uint32_t>(i));
      const char* name = names[i % 4];
      std::memcpy(r + 5, name, std::strlen(name));
      // A currency value is an integer in ten-thousandths: record 1 stores -4987655, which is
      // -498.7655.
      std::int64_t price = static_cast<std::int64_t>(i) * 12345 - 5000000;
      std::memcpy(r + 35, &price, 8);
      // A datetime is two 32-bit numbers, the Julian day and then the milliseconds since midnight.
      put32(reinterpret_cast<std::uint8_t*>(r + 43),
            2440000u + static_cast<std::uint32_t>(i % 20000));
      put32(reinterpret_cast<std::uint8_t*>(r + 47), static_cast<std::uint32_t>(i % 86400) * 1000);
      double ratio = i / 7.0;
      std::memcpy(r + 51, &ratio, 8);
      // The terminating NUL lands on offset 73, the first byte of BORN, and the NUL of the next
      // line on offset 81, ACTIVE. The fields must therefore be written in this order, each
      // covering the NUL before it.
      std::snprintf(r + 59, 15, "%14.2f", i * 1.25 - 5000);
      std::snprintf(r + 73, 9, "%04d%02d%02d", 1950 + i % 60, 1 + i % 12, 1 + i % 28);
      r[81] = i % 3 == 0 ? 'T' : 'F';
      // Bit 0 marks NAME as null in every twentieth record, although the name's bytes are still
      // written.
      r[82] = i % 20 == 0 ? 1 : 0;
      std::fwrite(r, 1, recordLength, out);
    }
    std::fputc(0x1A, out);
    std::fclose(out);
    return p;
  }();
  return path;
}

// Every field of every record of the family table through DbfReadFamilyValue,
// beside the raw read, the dBase III decode case (compared per byte of
// record, since the records differ in length) and shapelib's per-field reads.
void BM_FamilyDecodeAllFields(benchmark::State& state) {
  std::int32_t n = RecordCount();
  DbfFamilyTable table;
  DbfFamilyOpen(table, FamilyTable());
  DbfCodePage page;
  DbfFamilyCodePageOpen(page, table);
  // Nine fields counting _NullFlags, which the loops below leave out by stopping at 8.
  if (!DbfOk || page.Name != "CP1252" || table.Fields.size() != 9) std::abort();
  DbfTable plain;
  plain.FileName = DecodeTable();
  DbfOpen(plain);
  DbfCodePage plainPage;
  DbfCodePageOpen(plainPage, plain);
  if (!DbfOk) std::abort();
  DbfValue value;
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back({"ours",
                        [&] { value.Text.reserve(256); },
                        [&] {
                          for (std::int32_t r = 1; r <= n; ++r) {
                            DbfReadRecord(table.Table, r);
                            for (int f = 0; f < 8; ++f) {
                              DbfReadFamilyValue(table, page, f, value);
                              sink += static_cast<long>(value.Kind) + value.Text.size();
                            }
                          }
                        },
                        nullptr,
                        {}});
  contenders.push_back(Timed("raw", [&] {
    for (std::int32_t r = 1; r <= n; ++r) {
      DbfReadRecord(table.Table, r);
      sink += table.Table.RecordBuffer[1];
    }
  }));
  // Runs the decoding of BM_DecodeAllFields within this comparison, so both kinds of table are
  // measured under the same conditions.
  contenders.push_back(Timed("dbase3", [&] {
    for (std::int32_t r = 1; r <= n; ++r) {
      DbfReadRecord(plain, r);
      for (int f = 0; f < 6; ++f) {
        DbfReadValue(plain, plainPage, f, value);
        sink += static_cast<long>(value.Kind) + value.Text.size();
      }
    }
  }));
#ifdef DBF_BENCH_SHAPELIB
  DBFHandle shp = DBFOpen(FamilyTable().c_str(), "rb");
  if (shp == nullptr) std::abort();
  contenders.push_back(Timed("shapelib", [&] {
    for (std::int32_t r = 0; r < n; ++r) {
      for (int f = 0; f < 8; ++f) {
        sink += static_cast<long>(std::strlen(DBFReadStringAttribute(shp, r, f)));
      }
    }
  }));
  contenders.push_back(Timed("shapelib_tuple", [&] {
    for (std::int32_t r = 0; r < n; ++r) sink += DBFReadTuple(shp, r)[1];
  }));
#endif
  Compare(state, contenders, n);
#ifdef DBF_BENCH_SHAPELIB
  // The record reads alone: DbfReadRecord against DBFReadTuple.
  state.counters["raw/shapelib_tuple"] =
      state.counters["raw_ns"] / state.counters["shapelib_tuple_ns"];
#endif
  // Per byte of record: the family's 83-byte records against dBase III's 124.
  double oursPerByte = state.counters["ours_ns"] / table.Table.RecordLength;
  // Uses counters that Compare has set, so it must come after it. At 830 ns for 83 bytes and 1240
  // ns for 124, both sides cost 10 ns per byte and the ratio is 1.
  double plainPerByte = state.counters["dbase3_ns"] / plain.RecordLength;
  state.counters["ours_per_byte_ns"] = oursPerByte;
  state.counters["dbase3_per_byte_ns"] = plainPerByte;
  state.counters["ours/dbase3_per_byte"] = oursPerByte / plainPerByte;
#ifdef DBF_BENCH_SHAPELIB
  DBFClose(shp);
#endif
  benchmark::DoNotOptimize(sink);
  DbfFamilyClose(table);
  DbfClose(plain);
}

}  // namespace

// What a durable append costs: each append followed by DbfFlush (stamp the
// header, sync), beside pwrite of the record and the header followed by
// fdatasync, the floor for the same durability.
void BM_AppendFlush(benchmark::State& state) {
  // At most 2,000 records, since every append here waits for a sync.
  std::int32_t n = RecordCount() < 2000 ? RecordCount() : 2000;
  std::string path = Dir() + "/flush.dbf";
  std::string rawPath = Dir() + "/flush-raw.dbf";
  DbfTable table;
  std::vector<std::uint8_t> header(130, 0), record(46, ' ');
  long sink = 0;
  std::vector<Contender> contenders;
  contenders.push_back({"ours",
                        [&] {
                          auto fields = Fields();
                          DbfCreate(table, path, 3, fields.data());
                        },
                        [&] {
                          for (std::int32_t i = 0; i < n; ++i) {
                            DbfAppendRecord(table);
                            DbfFlush(table);
                          }
                        },
                        [&] { DbfClose(table); },
                        {}});
  contenders.push_back(Timed("pwrite+fdatasync", [&] {
    int fd = open(rawPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    sink += pwrite(fd, header.data(), header.size(), 0);
    for (std::int32_t i = 0; i < n; ++i) {
      sink += pwrite(fd, record.data(), 46, 129 + static_cast<off_t>(i) * 45);
      sink += pwrite(fd, header.data(), 8, 0);
      // One sync covers both the record and the header written just before it.
      sink += fdatasync(fd);
    }
    close(fd);
  }));
  Compare(state, contenders, n);
  benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_SequentialRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShuffledRead)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InPlaceWrite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendThenClose)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenClose128Fields)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppendFlush)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAllFields)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBatch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FamilyDecodeAllFields)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after all benchmarks have closed their files, and removes every table made under Dir.
  std::filesystem::remove_all(Dir());
  return 0;
}
