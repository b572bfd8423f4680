// The platform layer: I/O codes, file steps, the read-ahead, the run-time
// stop and the heap.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <type_traits>

#include "test_support.h"

namespace pf = dbf::platform;

TEST(IoCodes, StayClearOfStatusAndRunTimeCodes) {
  for (int error = 0; error < 200; ++error) {
    std::int16_t code = pf::IoCodeFromErrno(error);
    EXPECT_GE(code, 2) << error;
    EXPECT_LE(code, 254) << error;
    EXPECT_FALSE(code >= 128 && code <= 131) << error;
    EXPECT_NE(code, 203) << error;
  }
  struct Case {
    int Error;
    std::int16_t Code;
  };
  for (Case c : {Case{ENOENT, pf::IoFileNotFound}, Case{ENOTDIR, pf::IoPathNotFound},
                 Case{EACCES, pf::IoAccessDenied}, Case{EISDIR, pf::IoIsDirectory},
                 Case{ENOSPC, pf::IoDiskFull}, Case{EFBIG, pf::IoFileTooLarge},
                 Case{EPIPE, pf::IoBrokenPipe}, Case{EBADF, pf::IoFileNotOpen},
                 Case{EOVERFLOW, pf::IoFileTooLarge}, Case{EAGAIN, pf::IoFileInUse}}) {
    EXPECT_EQ(pf::IoCodeFromErrno(c.Error), c.Code) << c.Error;
  }
}

TEST(FileLayer, RefusesNamesThatWouldNameAnotherPath) {
  pf::File file;
  EXPECT_EQ(pf::FileBind(file, ""), pf::IoBadName);
  EXPECT_EQ(pf::FileBind(file, std::string_view("a.dbf\0/etc/passwd", 17)), pf::IoBadName);
  EXPECT_EQ(pf::FileOpen(file), pf::IoBadName);
  // Never cut: a longer name would bind a prefix of it, another file.
  EXPECT_EQ(pf::FileBind(file, std::string(pf::FileNameCapacity + 1, 'x')), pf::IoBadName);
  EXPECT_EQ(std::string(file.Name), "");
  EXPECT_EQ(pf::FileBind(file, std::string(pf::FileNameCapacity, 'x')), pf::IoOk);
  EXPECT_EQ(std::string(file.Name), std::string(pf::FileNameCapacity, 'x'));
}

TEST(FileLayer, StepsOnAFileThatIsNotOpenHaveTheirOwnCode) {
  pf::File file;
  char byte = 0;
  std::size_t got = 1;
  EXPECT_EQ(pf::FileSeek(file, 0), pf::IoFileNotOpen);
  EXPECT_EQ(pf::FileRead(file, &byte, 1, got), pf::IoFileNotOpen);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(pf::FileWrite(file, &byte, 1), pf::IoFileNotOpen);
  EXPECT_EQ(pf::FileClose(file), pf::IoFileNotOpen);
}

TEST(FileLayer, OpenAndCreateReportWhatStandsInTheWay) {
  TempDir dir;
  pf::File file;
  ASSERT_EQ(pf::FileBind(file, dir.File("missing.dbf")), pf::IoOk);
  EXPECT_EQ(pf::FileOpen(file), pf::IoFileNotFound);
  WriteBytes(dir.File("plain"), BytesOf("x"));
  ASSERT_EQ(pf::FileBind(file, dir.File("plain") + "/t.dbf"), pf::IoOk);
  EXPECT_EQ(pf::FileCreate(file), pf::IoPathNotFound);
  ASSERT_EQ(pf::FileBind(file, dir.Path.string()), pf::IoOk);
  EXPECT_EQ(pf::FileOpen(file), pf::IoIsDirectory);
  EXPECT_FALSE(pf::FileIsOpen(file));
}

TEST(FileLayer, SeekRefusesNegativePositions) {
  TempDir dir;
  pf::File file;
  pf::FileBind(file, dir.File("t"));
  ASSERT_EQ(pf::FileCreate(file), pf::IoOk);
  EXPECT_EQ(pf::FileSeek(file, -1), pf::IoInvalidPosition);
  EXPECT_EQ(pf::FileCreate(file), pf::IoAlreadyOpen);
  EXPECT_EQ(pf::FileClose(file), pf::IoOk);
}

TEST(FileLayer, WriteFailuresAreReported) {
  pf::File file;
  pf::FileBind(file, "/dev/full");
  ASSERT_EQ(pf::FileOpen(file), pf::IoOk);
  EXPECT_EQ(pf::FileWrite(file, "abc", 3), pf::IoDiskFull);
  EXPECT_EQ(pf::FileClose(file), pf::IoOk);
}

TEST(FileLayerDeathTest, TableFilesNeverTakeTheStandardDescriptors) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  EXPECT_EXIT(
      {
        close(0);
        close(1);
        close(2);
        pf::File file;
        pf::FileBind(file, path);
        int rc = pf::FileCreate(file);
        _exit(rc == 0 && file.Descriptor > 2 && fcntl(0, F_GETFD) < 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The read-ahead must give exactly what plain positioned reads give, in any
// order, while writes through the same file change the bytes underneath.
TEST(ReadAhead, MatchesPlainReadsUnderRandomAccessAndWrites) {
  TempDir dir;
  std::string path = dir.File("t");
  std::mt19937 random(12345);
  Bytes content(300000);
  for (auto& b : content) b = static_cast<std::uint8_t>(random());
  WriteBytes(path, content);
  pf::File file;
  pf::FileBind(file, path);
  ASSERT_EQ(pf::FileOpen(file), pf::IoOk);
  int raw = open(path.c_str(), O_RDONLY);
  ASSERT_GE(raw, 0);
  std::int64_t position = 0;
  for (int step = 0; step < 20000; ++step) {
    int kind = static_cast<int>(random() % 10);
    std::size_t count = 1 + random() % 300;
    if (kind < 6) {
      // sequential
    } else if (kind < 8) {
      position = static_cast<std::int64_t>(random() % (content.size() + 500));
    } else {
      Bytes data(count);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      std::int64_t at = static_cast<std::int64_t>(random() % (content.size() + 400));
      ASSERT_EQ(pf::FileSeek(file, at), pf::IoOk);
      ASSERT_EQ(pf::FileWrite(file, data.data(), data.size()), pf::IoOk);
      if (content.size() < static_cast<std::size_t>(at) + count) content.resize(at + count);
      std::copy(data.begin(), data.end(), content.begin() + at);
      continue;
    }
    Bytes got(count), expected(count);
    std::size_t gotCount = 0;
    ASSERT_EQ(pf::FileSeek(file, position), pf::IoOk);
    ASSERT_EQ(pf::FileRead(file, got.data(), count, gotCount), pf::IoOk);
    ssize_t rawCount = pread(raw, expected.data(), count, position);
    ASSERT_EQ(static_cast<ssize_t>(gotCount), rawCount) << "step " << step;
    got.resize(gotCount);
    expected.resize(gotCount);
    ASSERT_EQ(got, expected) << "step " << step;
    position += static_cast<std::int64_t>(count);
  }
  close(raw);
  EXPECT_EQ(pf::FileClose(file), pf::IoOk);
  EXPECT_TRUE(file.Ahead.empty());
}

TEST(ReadAhead, AFailingFillReportsOnTheReadThatNeededIt) {
  TempDir dir;
  std::string path = dir.File("t");
  WriteBytes(path, Bytes(1000, 7));
  pf::File file;
  pf::FileBind(file, path);
  ASSERT_EQ(pf::FileOpen(file), pf::IoOk);
  std::uint8_t buffer[10];
  std::size_t got = 0;
  ASSERT_EQ(pf::FileRead(file, buffer, 10, got), pf::IoOk);  // not yet sequential: direct
  {
    ScopedStepFault fault(pf::FileStep::Fill, pf::IoDeviceFault);
    EXPECT_EQ(pf::FileRead(file, buffer, 10, got), pf::IoDeviceFault);
  }
  ASSERT_EQ(pf::FileSeek(file, 10), pf::IoOk);
  EXPECT_EQ(pf::FileRead(file, buffer, 10, got), pf::IoOk);
  EXPECT_EQ(got, 10u);
  pf::FileClose(file);
}

TEST(DateLayer, TodayIsTheLocalDate) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  pf::Date today = pf::Today();
  EXPECT_EQ(today.Year, local.tm_year + 1900);
  EXPECT_EQ(today.Month, local.tm_mon + 1);
  EXPECT_EQ(today.Day, local.tm_mday);
}

TEST(RunTimeStopDeathTest, NamesTheNumberAndExitsWithIt) {
  EXPECT_EXIT(pf::RunTimeStop(7), testing::ExitedWithCode(7), "Run-time error 7");
}

TEST(RunTimeStopDeathTest, AnExhaustedHeapStopsWith203) {
  std::vector<std::uint8_t> block;
  EXPECT_EXIT(pf::HeapObtain(block, block.max_size() + 1, std::uint8_t{0}),
              testing::ExitedWithCode(203), "Run-time error 203");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's allocator aborts instead of throwing
  // A 32-bit process may well be granted half its address space: limit it.
  auto obtainHalf = [&block] {
    if (sizeof(void*) == 4) {
      rlimit limit{std::size_t{1} << 30, std::size_t{1} << 30};
      setrlimit(RLIMIT_AS, &limit);
    }
    pf::HeapObtain(block, block.max_size() / 2, std::uint8_t{0});
  };
  EXPECT_EXIT(obtainHalf(), testing::ExitedWithCode(203), "Run-time error 203");
#endif
}

namespace {
std::int16_t FailingSink(void*, const char*, std::size_t) { return pf::IoDiskFull; }
}  // namespace

TEST(ConsoleDeathTest, AFailedWriteStopsTheProgramWithItsCode) {
  pf::ConsoleSink sink;
  sink.Write = FailingSink;
  EXPECT_EXIT(
      {
        pf::SetConsoleSink(&sink);
        pf::ConsoleWrite("x", 1);
        _exit(0);
      },
      testing::ExitedWithCode(pf::IoDiskFull), "Run-time error 7");
}

TEST(FileLayer, AFileOwnsItsDescriptor) {
  static_assert(!std::is_copy_constructible_v<pf::File>);
  static_assert(!std::is_copy_constructible_v<DbfTable>);
  TempDir dir;
  int before = OpenDescriptorCount();
  {
    pf::File file;
    pf::FileBind(file, dir.File("t"));
    ASSERT_EQ(pf::FileCreate(file), pf::IoOk);
    pf::File moved = std::move(file);
    EXPECT_FALSE(pf::FileIsOpen(file));
    EXPECT_TRUE(pf::FileIsOpen(moved));
    EXPECT_EQ(pf::FileWrite(moved, "abc", 3), pf::IoOk);
    EXPECT_EQ(pf::FileWrite(file, "abc", 3), pf::IoFileNotOpen);
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
  }
  // An object that ends with its file open closes the descriptor.
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(ReadBytes(dir.File("t")), BytesOf("abc"));
}

// Cutting a file is a write: it needs the exclusive lock, and a size beyond
// the end changes nothing.
TEST(FileLayer, TruncateCutsOnlyUnderTheWriteLock) {
  TempDir dir;
  std::string path = dir.File("t.bin");
  WriteBytes(path, BytesOf("0123456789"));
  pf::File writer, reader;
  ASSERT_EQ(pf::FileBind(writer, path), pf::IoOk);
  ASSERT_EQ(pf::FileBind(reader, path), pf::IoOk);
  ASSERT_EQ(pf::FileOpen(writer), pf::IoOk);
  ASSERT_EQ(pf::FileOpen(reader), pf::IoOk);
  EXPECT_EQ(pf::FileTruncate(writer, 4), pf::IoFileInUse);  // the reader holds it
  EXPECT_EQ(ReadBytes(path).size(), 10u);
  ASSERT_EQ(pf::FileClose(reader), pf::IoOk);
  EXPECT_EQ(pf::FileTruncate(writer, 20), pf::IoOk);
  EXPECT_EQ(ReadBytes(path).size(), 10u);
  EXPECT_EQ(pf::FileTruncate(writer, 4), pf::IoOk);
  EXPECT_EQ(ReadBytes(path), BytesOf("0123"));
  EXPECT_EQ(pf::FileTruncate(writer, -1), pf::IoInvalidPosition);
  EXPECT_EQ(pf::FileSync(writer), pf::IoOk);
  ASSERT_EQ(pf::FileClose(writer), pf::IoOk);
  EXPECT_EQ(pf::FileTruncate(writer, 0), pf::IoFileNotOpen);
}

// A copy reads on its own position and never writes; the lock is the
// original's, so closing the copy leaves another handle still shut out.
TEST(FileLayer, ACopyReadsUnderTheOriginalsLock) {
  TempDir dir;
  std::string path = dir.File("t.bin");
  WriteBytes(path, BytesOf("0123456789"));
  pf::File original, copy, other;
  ASSERT_EQ(pf::FileBind(original, path), pf::IoOk);
  EXPECT_EQ(pf::FileOpenCopy(original, copy), pf::IoFileNotOpen);
  ASSERT_EQ(pf::FileOpen(original), pf::IoOk);
  {
    ScopedStepFault fault(pf::FileStep::Open, pf::IoDeviceFault);
    EXPECT_EQ(pf::FileOpenCopy(original, copy), pf::IoDeviceFault);
    EXPECT_FALSE(pf::FileIsOpen(copy));
  }
  ASSERT_EQ(pf::FileOpenCopy(original, copy), pf::IoOk);
  EXPECT_EQ(pf::FileOpenCopy(original, copy), pf::IoAlreadyOpen);
  std::uint8_t bytes[4] = {};
  std::size_t got = 0;
  ASSERT_EQ(pf::FileSeek(original, 6), pf::IoOk);
  ASSERT_EQ(pf::FileSeek(copy, 2), pf::IoOk);
  ASSERT_EQ(pf::FileRead(copy, bytes, 3, got), pf::IoOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "234");
  ASSERT_EQ(pf::FileRead(original, bytes, 4, got), pf::IoOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), got), "6789");
  EXPECT_EQ(pf::FileWrite(copy, "x", 1), pf::IoAccessDenied);
  ASSERT_EQ(pf::FileClose(copy), pf::IoOk);
  ASSERT_EQ(pf::FileBind(other, path), pf::IoOk);
  ASSERT_EQ(pf::FileOpen(other), pf::IoOk);
  EXPECT_EQ(pf::FileLockExclusive(other), pf::IoFileInUse);  // the original still holds its lock
  EXPECT_EQ(ReadBytes(path), BytesOf("0123456789"));
}
