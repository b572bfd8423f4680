// No data lost: refused creations, two handles or processes on one table,
// killed writers, flushes, read-only tables, long paths, large files and
// misuse of the handle.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "report/report.h"
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

// A table of one 4-byte field; Put fills the record buffer.
void CreateTable(DbfTable& table, const std::string& path) {
  DbfField field{"V", 'C', 4, 0, 0};
  DbfCreate(table, path, 1, &field);
  ASSERT_TRUE(DbfOk) << DbfError;
}

void Put(DbfTable& table, const std::string& text) {
  std::memcpy(table.RecordBuffer.data() + 1, text.data(), 4);
}

std::string Get(const DbfTable& table) {
  return std::string(table.RecordBuffer.begin() + 1, table.RecordBuffer.end());
}

// Every record of the table at path, by its text; the test fails when the
// table cannot be read.
std::vector<std::string> Records(const std::string& path) {
  DbfTable table;
  OpenTable(table, path);
  std::vector<std::string> texts;
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    EXPECT_TRUE(DbfOk) << n;
    texts.push_back(Get(table));
  }
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
  return texts;
}

std::string Numbered(char prefix, int i) {
  char text[8];
  std::snprintf(text, sizeof text, "%c%03d", prefix, i % 1000);
  return text;
}

// Runs body in a child process and gives its exit code.
template <typename Body>
int InChild(Body body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace

TEST(Safety, ARefusedCreateLeavesTheOpenTableAlone) {
  TempDir dir;
  DbfTable table;
  CreateTable(table, dir.File("t.dbf"));
  Put(table, "AAAA");
  DbfAppendRecord(table);
  DbfField other[2] = {{"LONGER", 'C', 100, 0, 0}, {"N", 'N', 5, 0, 0}};
  DbfCreate(table, dir.File("other.dbf"), 2, other);
  EXPECT_EQ(DbfError, pf::IoAlreadyOpen);
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.dbf")));
  EXPECT_EQ(table.RecordLength, 5);
  EXPECT_EQ(table.HeaderLength, 65);
  Put(table, "BBBB");
  DbfAppendRecord(table);
  DbfClose(table);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(Records(dir.File("t.dbf")), (std::vector<std::string>{"AAAA", "BBBB"}));
}

// Readers share a table; a writer excludes every other handle, and a step
// that cannot have its lock changes nothing.
TEST(Safety, TwoHandlesNeverWriteOverEachOther) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  DbfTable a;
  CreateTable(a, path);
  DbfTable b;
  b.FileName = path;
  DbfOpen(b);  // a creator holds the table exclusively
  EXPECT_EQ(DbfError, pf::IoFileInUse);
  EXPECT_FALSE(pf::FileIsOpen(b.File));
  Put(a, "A001");
  DbfAppendRecord(a);
  DbfClose(a);

  OpenTable(a, path);
  OpenTable(b, path);
  Bytes before = ReadBytes(path);
  Put(a, "A002");
  DbfAppendRecord(a);  // b reads the table: a may not write
  EXPECT_EQ(DbfError, pf::IoFileInUse);
  EXPECT_EQ(a.RecordCount, 1);
  DbfWriteRecord(a, 1);
  EXPECT_EQ(DbfError, pf::IoFileInUse);
  EXPECT_EQ(ReadBytes(path), before);
  // Another program re-creating the table may not empty it under a reader.
  DbfTable c;
  DbfCreate(c, path, 0, nullptr);
  EXPECT_EQ(DbfError, pf::IoFileInUse);
  EXPECT_EQ(ReadBytes(path), before);
  DbfClose(b);
  DbfAppendRecord(a);  // the last other reader is gone
  EXPECT_TRUE(DbfOk) << DbfError;
  DbfClose(a);
  EXPECT_EQ(Records(path), (std::vector<std::string>{"A001", "A002"}));
}

// Two processes appending a thousand records each, retrying while the other
// holds the table: every record arrives.
TEST(Safety, TwoProcessesAppendingLoseNoRecord) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  {
    DbfTable table;
    CreateTable(table, path);
    Put(table, "S000");
    DbfAppendRecord(table);
    DbfClose(table);
  }
  auto writer = [&path](char prefix) {
    return [&path, prefix] {
      for (int i = 0; i < 1000;) {
        DbfTable table;
        table.FileName = path;
        DbfOpen(table);
        if (DbfError == pf::IoFileInUse) {
          usleep(100);  // the other writer holds the table: let it finish its batch
          continue;
        }
        if (!DbfOk) return 1;
        // Append a batch while this handle holds the table.
        for (int batch = 0; batch < 50 && i < 1000; ++batch) {
          Put(table, Numbered(prefix, i));
          DbfAppendRecord(table);
          if (DbfError == pf::IoFileInUse) break;
          if (!DbfOk) return 2;
          ++i;
        }
        DbfClose(table);
        if (!DbfOk) return 3;
      }
      return 0;
    };
  };
  pid_t children[2];
  const char prefixes[2] = {'X', 'Y'};
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    if (children[k] == 0) _exit(writer(prefixes[k])());
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::vector<std::string> records = Records(path);
  ASSERT_EQ(records.size(), 2001u);
  for (char prefix : prefixes) {
    int seen = 0;
    for (const std::string& r : records) seen += r[0] == prefix;
    EXPECT_EQ(seen, 1000) << prefix;
  }
}

// A writer killed after k appends, before any close: all k records are
// there on reopen, and the next append lands behind them.
TEST(Safety, AKilledWriterLosesNoAppendedRecord) {
  for (int k : {1, 7}) {
    SCOPED_TRACE(k);
    TempDir dir;
    std::string path = dir.File("t.dbf");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      DbfTable table;
      DbfField field{"V", 'C', 4, 0, 0};
      DbfCreate(table, path, 1, &field);
      for (int i = 0; i < k; ++i) {
        std::memcpy(table.RecordBuffer.data() + 1, Numbered('K', i).data(), 4);
        DbfAppendRecord(table);
      }
      char done = DbfOk ? 'y' : 'n';
      (void)!write(ready[1], &done, 1);
      pause();
      _exit(0);
    }
    char done = 0;
    ASSERT_EQ(read(ready[0], &done, 1), 1);
    EXPECT_EQ(done, 'y');
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);

    DbfTable table;
    OpenTable(table, path);
    EXPECT_EQ(table.RecordCount, k);
    EXPECT_EQ(table.State, Modified);  // the close stamps the count
    Put(table, "NEXT");
    DbfAppendRecord(table);
    DbfClose(table);
    ASSERT_TRUE(DbfOk);
    Bytes file = ReadBytes(path);
    EXPECT_EQ(file[4], k + 1);  // the stamped count
    std::vector<std::string> expected;
    for (int i = 0; i < k; ++i) expected.push_back(Numbered('K', i));
    expected.push_back("NEXT");
    EXPECT_EQ(Records(path), expected);
  }
}

// Only a final end marker behind complete records with deletion flags gives
// a larger count; anything else keeps the header's.
TEST(Safety, TheRecoveredCountNeedsCompleteRecordsAndTheMarker) {
  struct Case {
    const char* What;
    std::string Records;  // the bytes after the header
    std::int32_t Count;
  };
  const Case cases[] = {
      {"two live records and the marker", " AAAA BBBB\x1A", 2},
      {"a deleted record", " AAAA*BBBB\x1A", 2},
      {"no marker", " AAAA BBBB", 0},
      {"the marker inside a record", " AAAA BB\x1A", 0},
      {"a flag that is neither", " AAAAXBBBB\x1A", 0},
      {"bytes after the marker", " AAAA\x1A\x1A\x1A\x1A\x1A", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    Bytes file = MakeV3({{"V", 'C', 4}}, 0);
    file.insert(file.end(), c.Records.begin(), c.Records.end());
    WriteBytes(dir.File("t.dbf"), file);
    DbfTable table;
    OpenTable(table, dir.File("t.dbf"));
    EXPECT_EQ(table.RecordCount, c.Count);
    EXPECT_EQ(table.State, c.Count > 0 ? Modified : Opened);
    DbfClose(table);
    EXPECT_TRUE(DbfOk);
  }
}

// A flush stamps the count and date and syncs, without closing.
TEST(Safety, AFlushMakesTheTableCompleteWithoutClosing) {
  TempDir dir;
  ScopedDate date(2026, 12, 22);
  std::string path = dir.File("t.dbf");
  DbfTable table;
  CreateTable(table, path);
  Put(table, "AAAA");
  DbfAppendRecord(table);
  Put(table, "BBBB");
  DbfAppendRecord(table);
  DbfFlush(table);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(table.State, Opened);
  EXPECT_TRUE(pf::FileIsOpen(table.File));
  Bytes file = ReadBytes(path);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{3, 26, 12, 22, 2, 0, 0, 0}));
  EXPECT_EQ(file.size(), 65u + 2 * 5 + 1);
  EXPECT_EQ(file.back(), 0x1A);
  DbfClose(table);
  EXPECT_EQ(ReadBytes(path), file);  // nothing left to write
  DbfFlush(table);
  EXPECT_EQ(DbfError, pf::IoFileNotOpen);
}

// A parked handle lets another handle write, then sees its records.
TEST(Safety, AnUnlockedHandleSeesAnotherWritersRecordsWhenRelocked) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  DbfTable a;
  CreateTable(a, path);
  Put(a, "A001");
  DbfAppendRecord(a);
  DbfUnlock(a);
  ASSERT_TRUE(DbfOk);
  DbfReadRecord(a, 1);
  EXPECT_EQ(DbfError, pf::IoFileInUse);  // not before it is locked again
  DbfTable b;
  OpenTable(b, path);
  EXPECT_EQ(b.RecordCount, 1);
  Put(b, "B001");
  DbfAppendRecord(b);
  DbfRelock(a);
  EXPECT_EQ(DbfError, pf::IoFileInUse);  // b writes
  DbfClose(b);
  DbfRelock(a);
  ASSERT_TRUE(DbfOk) << DbfError;
  EXPECT_EQ(a.RecordCount, 2);
  DbfReadRecord(a, 2);
  EXPECT_EQ(Get(a), "B001");
  DbfClose(a);
  EXPECT_TRUE(DbfOk);
}

// A table the user may only read opens read-only: it is listed, every
// write is refused before touching the file, and an unmodified close works.
TEST(Safety, AReadOnlyTableCanBeRead) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  WriteSample(path);
  ASSERT_EQ(chmod(dir.Path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  Bytes before = ReadBytes(path);
  int code = InChild([&path] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 90;
    DbfTable table;
    table.FileName = path;
    DbfOpen(table);
    if (!DbfOk || !table.File.ReadOnly || table.RecordCount != 3) return 91;
    DbfReadRecord(table, 2);
    if (!DbfOk || table.RecordBuffer[1] != 'B') return 92;
    DbfWriteRecord(table, 2);
    if (DbfError != pf::IoAccessDenied) return 93;
    DbfAppendRecord(table);
    if (DbfError != pf::IoAccessDenied || table.RecordCount != 3) return 94;
    DbfClose(table);
    if (!DbfOk) return 95;
    // A caller that marks it modified anyway still gets it closed.
    DbfOpen(table);
    table.State = Modified;
    DbfClose(table);
    if (DbfError != pf::IoAccessDenied || pf::FileIsOpen(table.File)) return 96;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadBytes(path), before);
}

// The same on a read-only file system: a read-only bind mount, made in a
// mount namespace of the child's own where the system allows one.
TEST(Safety, ATableOnAReadOnlyFileSystemCanBeRead) {
  TempDir dir;
  std::string source = dir.File("source");
  std::string target = dir.File("target");
  std::filesystem::create_directory(source);
  std::filesystem::create_directory(target);
  WriteSample(source + "/t.dbf");
  Bytes before = ReadBytes(source + "/t.dbf");
  int code = InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return 77;
    }
    DbfTable table;
    table.FileName = target + "/t.dbf";
    DbfOpen(table);
    if (!DbfOk || !table.File.ReadOnly) return 91;
    DbfReadRecord(table, 3);
    if (!DbfOk || table.RecordBuffer[1] != 'G') return 92;
    DbfAppendRecord(table);
    if (DbfError != pf::IoAccessDenied) return 93;
    DbfClose(table);
    return DbfOk ? 0 : 94;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace with bind mounts here";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadBytes(source + "/t.dbf"), before);
}

TEST(Safety, LongPathsWorkAndLongerOnesAreRefused) {
  for (std::size_t length : {80u, 300u}) {
    SCOPED_TRACE(length);
    TempDir dir;
    std::string path = dir.Path.string();
    while (path.size() + 1 + 60 + 6 < length) {
      path += "/" + std::string(60, 'd');
      std::filesystem::create_directory(path);
    }
    path += "/" + std::string(length - path.size() - 1 - 4, 't') + ".dbf";
    ASSERT_EQ(path.size(), length);
    WriteSample(path);
    DbfTable table;
    OpenTable(table, path);
    {
      CapturedConsole console;
      DbfShowHeader(table);
      EXPECT_EQ(console.Text.substr(0, 16 + length + 2), "Filename:       " + path + "\r\n");
    }
    DbfClose(table);
  }
  DbfTable table;
  table.FileName = std::string(pf::FileNameCapacity + 1, 'x');
  DbfOpen(table);
  EXPECT_EQ(DbfError, pf::IoBadName);
}

// Positions are 64-bit in every build: an append behind 4 GiB lands there
// and never wraps onto record 1.
TEST(Safety, AnAppendBeyondFourGibibytesLandsThere) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  const std::uint32_t count = 43'000'000;  // records of 100 bytes: 4.3 GB
  Bytes header = MakeV3({{"V", 'C', 99}}, count);
  WriteBytes(path, header);
  std::int64_t end = static_cast<std::int64_t>(header.size()) + std::int64_t{count} * 100;
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(end)), 0);  // sparse
  DbfTable table;
  OpenTable(table, path);
  std::memset(table.RecordBuffer.data() + 1, 'Z', 99);
  DbfAppendRecord(table);
  ASSERT_TRUE(DbfOk) << DbfError;
  DbfReadRecord(table, static_cast<std::int32_t>(count) + 1);
  EXPECT_EQ(table.RecordBuffer[99], 'Z');
  DbfReadRecord(table, 1);
  EXPECT_EQ(table.RecordBuffer[1], 0);  // record 1 untouched
  DbfClose(table);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(end + 100 + 1));
}

// Counts that are no counts and end markers beyond any position the file
// can have: refused, and the handle still closes.
TEST(Safety, NoWriteOutsideTheRecordsAndEveryHandleCloses) {
  TempDir dir;
  std::string path = dir.File("t.dbf");
  WriteSample(path);
  Bytes before = ReadBytes(path);
  DbfTable table;
  OpenTable(table, path);
  table.RecordCount = -1;
  DbfWriteRecord(table, 1);
  EXPECT_EQ(DbfError, pf::IoInvalidPosition);
  DbfAppendRecord(table);
  EXPECT_EQ(DbfError, pf::IoInvalidPosition);
  table.State = Modified;
  DbfClose(table);
  EXPECT_EQ(DbfError, pf::IoInvalidPosition);
  EXPECT_FALSE(pf::FileIsOpen(table.File));
  EXPECT_EQ(ReadBytes(path), before);

  // Record length 65535 and 2^31 - 1 records: the end marker would stand
  // beyond what a file may hold.
  Bytes huge = MakeV3({{"V", 'C', 255}}, 0x7FFFFFFF);
  PatchWord(huge, 10, 65535);
  WriteBytes(path, huge);
  int code = InChild([&path] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    DbfTable t;
    t.FileName = path;
    DbfOpen(t);
    if (!DbfOk) return 90;
    t.State = Modified;
    DbfClose(t);
    if (DbfError != pf::IoFileTooLarge) return 91;
    return pf::FileIsOpen(t.File) || t.State != Closed ? 92 : 0;
  });
  EXPECT_EQ(code, 0);
}
