// Memo reads and writes beside their floor: the positioned reads and writes
// that move the same blocks, with no bounds, transcoding or next-free
// number. A table of DBF_BENCH_MEMOS records (10,000 by default), each with
// a memo of 1,000 bytes, is written once and read in record order.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "memo/memo.h"

namespace {

constexpr std::size_t kMemoLength = 1000;

std::int32_t MemoCount() {
  const char* text = std::getenv("DBF_BENCH_MEMOS");
  return text != nullptr ? std::atoi(text) : 10000;
}

std::string Dir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "dbfmemo.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

std::string Text(std::int32_t n) {
  std::string text(kMemoLength, 'a');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char>('a' + (i + static_cast<std::size_t>(n)) % 26);
  }
  return text;
}

const std::string& TablePath() {
  static std::string path = [] {
    std::string p = Dir() + "/memos.dbf";
    DbfField fields[] = {{"NOTES", 'M', 10, 0, 0}};
    DbfTable table;
    DbfCreate(table, p, 1, fields);
    DbfMemoFile memo;
    DbfMemoOpen(memo, table);
    DbfCodePage page;
    for (std::int32_t n = 1; n <= MemoCount(); ++n) {
      DbfWriteMemo(table, memo, page, 0, Text(n));
      DbfAppendRecord(table);
      if (!DbfOk) std::abort();
    }
    DbfMemoClose(memo);
    DbfClose(table);
    return p;
  }();
  return path;
}

void ReadMemos(benchmark::State& state) {
  DbfTable table;
  table.FileName = TablePath();
  DbfOpen(table);
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  DbfCodePage page;
  DbfCodePageOpen(page, table);
  DbfValue value;
  std::int32_t n = 0;
  for (auto _ : state) {
    n = n % table.RecordCount + 1;
    DbfReadRecord(table, n);
    DbfReadMemo(table, memo, page, 0, value);
    if (value.Text.size() != kMemoLength) std::abort();
    benchmark::DoNotOptimize(value.Text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemoLength));
  DbfMemoClose(memo);
  DbfClose(table);
}

// The floor of a memo read: the blocks of memo n in one pread, the search
// for its terminator and the copy out, at the same positions.
void ReadFloor(benchmark::State& state) {
  int fd = open(DbfMemoFileName(TablePath()).c_str(), O_RDONLY);
  std::vector<char> blocks(2 * DbfMemoBlockSize);
  std::string text;
  std::int64_t n = 0;
  for (auto _ : state) {
    n = n % MemoCount() + 1;
    auto got = pread(fd, blocks.data(), blocks.size(), (1 + 2 * (n - 1)) * 512);
    const void* end = std::memchr(blocks.data(), 0x1A, static_cast<std::size_t>(got));
    const char* begin = blocks.data();
    text.assign(begin, static_cast<const char*>(end));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemoLength));
  close(fd);
}

void WriteMemos(benchmark::State& state) {
  std::string path = Dir() + "/written.dbf";
  DbfField fields[] = {{"NOTES", 'M', 10, 0, 0}};
  DbfTable table;
  DbfCreate(table, path, 1, fields);
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  DbfCodePage page;
  std::string text = Text(1);
  for (auto _ : state) {
    DbfWriteMemo(table, memo, page, 0, text);
    if (!DbfOk) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemoLength));
  DbfMemoClose(memo);
  DbfClose(table);
}

// The same without transcoding: bytes already in the table's code page.
void WriteMemoBytes(benchmark::State& state) {
  std::string path = Dir() + "/bytes.dbf";
  DbfField fields[] = {{"NOTES", 'M', 10, 0, 0}};
  DbfTable table;
  DbfCreate(table, path, 1, fields);
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  std::string text = Text(1);
  std::uint32_t block = 0;
  for (auto _ : state) {
    DbfWriteMemoBytes(memo, text, block);
    if (!DbfOk) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemoLength));
  DbfMemoClose(memo);
  DbfClose(table);
}

// The floor of a memo write: the memo's blocks and the next-free number,
// two pwrites.
void WriteFloor(benchmark::State& state) {
  std::string path = Dir() + "/floor.dbt";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::vector<char> blocks(2 * DbfMemoBlockSize, 0);
  std::memcpy(blocks.data(), Text(1).data(), kMemoLength);
  blocks[kMemoLength] = blocks[kMemoLength + 1] = 0x1A;
  std::uint32_t next = 1;
  for (auto _ : state) {
    if (pwrite(fd, blocks.data(), blocks.size(), std::int64_t{next} * 512) < 0) std::abort();
    next += 2;
    if (pwrite(fd, &next, sizeof next, 0) < 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemoLength));
  close(fd);
}

}  // namespace

BENCHMARK(ReadMemos);
BENCHMARK(ReadFloor);
BENCHMARK(WriteMemos)->Iterations(20000);
BENCHMARK(WriteMemoBytes)->Iterations(20000);
BENCHMARK(WriteFloor)->Iterations(20000);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Dir());
  return 0;
}
