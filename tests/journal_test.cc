// Transactions and the rollback journal: round trips, processes killed at
// every file step and at random moments, every fault of the seam during a
// commit, hot journals and the relock that follows a replaced table.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>

#include "family/family.h"
#include "journal_support.h"
#include "memo/memo.h"
#include "test_support.h"

namespace pf = dbf::platform;

namespace {

constexpr std::int32_t kRecords = 2000;  // about ten pages of table
constexpr std::size_t kTinyBound = 2 * pf::WriteBackPageSize;

using Files = TableFiles;

struct Fixture {
  TempDir Dir;
  std::string Path = Dir.File("t.dbf");
  std::string MemoPath = DbfMemoFileName(Path);
  std::string Journal = DbfJournalFileName(Path);
  Files Read() const { return {ReadBytes(Path), ReadBytes(MemoPath)}; }
  void Write(const Files& files) const {
    WriteBytes(Path, files.Table);
    WriteBytes(MemoPath, files.Memo);
    std::filesystem::remove(Journal);
  }
  bool HasJournal() const { return std::filesystem::exists(Journal); }
};

void PutName(DbfTable& table, const std::string& text) {
  std::string padded = text;
  padded.resize(10, ' ');
  std::memcpy(table.RecordBuffer.data() + 1, padded.data(), 10);
}

// A table of kRecords records with a memo file holding a few memos.
Files MakeBase(const Fixture& f) {
  ScopedDate date(2026, 12, 24);
  DbfField fields[2] = {{"NAME", 'C', 10, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  DbfTable table;
  DbfCreate(table, f.Path, 2, fields);
  EXPECT_TRUE(DbfOk);
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  DbfCodePage page;
  for (std::int32_t i = 1; i <= kRecords; ++i) {
    table.RecordBuffer.assign(table.RecordLength, ' ');
    PutName(table, "R" + std::to_string(i));
    if (i % 500 == 0) DbfWriteMemo(table, memo, page, 1, "memo of " + std::to_string(i));
    DbfAppendRecord(table);
  }
  DbfMemoClose(memo);
  DbfClose(table);
  EXPECT_TRUE(DbfOk);
  return f.Read();
}

// What a transaction does between DbfBegin and DbfCommit; the same steps
// outside a transaction give the state a commit must leave.
using Script = std::function<void(DbfTable&, DbfMemoFile&)>;

void Update(DbfTable& t, std::int32_t n, const std::string& name) {
  DbfReadRecord(t, n);
  PutName(t, name);
  DbfWriteRecord(t, n);
}

void Append(DbfTable& t, const std::string& name) {
  t.RecordBuffer.assign(t.RecordLength, ' ');
  PutName(t, name);
  DbfAppendRecord(t);
}

void Memo(DbfTable& t, DbfMemoFile& m, std::int32_t n, const std::string& text) {
  DbfReadRecord(t, n);
  DbfCodePage page;
  DbfWriteMemo(t, m, page, 1, text);
  DbfWriteRecord(t, n);
}

// Cuts the last records off, as a rollback to a savepoint does.
void CutRecords(DbfTable& t, std::int32_t count) {
  t.RecordCount -= count;
  pf::FileTruncate(t.File, t.HeaderLength + std::int64_t{t.RecordCount} * t.RecordLength);
  t.State = Modified;
}

const Script kInPlace = [](DbfTable& t, DbfMemoFile&) {
  Update(t, 1, "first");
  Update(t, 1000, "middle");
  Update(t, kRecords, "last");
};
// Reads in order fill the read-ahead, which the writes then change.
const Script kSequential = [](DbfTable& t, DbfMemoFile&) {
  for (std::int32_t n = 1; n <= 50; ++n) Update(t, n, "s" + std::to_string(n));
};
const Script kAppends = [](DbfTable& t, DbfMemoFile&) {
  for (int i = 0; i < 50; ++i) Append(t, "new" + std::to_string(i));
};
const Script kMemos = [](DbfTable& t, DbfMemoFile& m) {
  Memo(t, m, 3, "a memo written inside");
  Memo(t, m, 500, std::string(1500, 'x'));  // over three blocks
};
const Script kStamp = [](DbfTable& t, DbfMemoFile&) {
  t.State = Modified;  // only the header's date and count are written
};
const Script kCuts = [](DbfTable& t, DbfMemoFile&) {
  for (int i = 0; i < 30; ++i) Append(t, "gone" + std::to_string(i));
  CutRecords(t, 30 + 200);  // below the length before the transaction
  Update(t, 1, "after cut");
};
const Script kMixed = [](DbfTable& t, DbfMemoFile& m) {
  kInPlace(t, m);
  kMemos(t, m);
  kAppends(t, m);
};
// Many writes over every page, more than a tiny bound keeps.
const Script kLong = [](DbfTable& t, DbfMemoFile& m) {
  for (std::int32_t n = 1; n <= kRecords; n += 3) Update(t, n, "u" + std::to_string(n));
  for (int i = 0; i < 300; ++i) Append(t, "a" + std::to_string(i));
  for (int i = 0; i < 5; ++i) Memo(t, m, 10 + i, "long " + std::to_string(i));
};

void OpenBoth(const Fixture& f, DbfTable& t, DbfMemoFile& m) {
  t.FileName = f.Path;
  DbfOpen(t);
  ASSERT_TRUE(DbfOk) << DbfError;
  DbfMemoOpen(m, t);
  ASSERT_TRUE(DbfOk) << DbfError;
}

// Runs the script outside a transaction: what a commit must leave.
Files Reference(const Fixture& f, const Files& base, const Script& script) {
  ScopedDate date(2027, 1, 2);
  f.Write(base);
  DbfTable t;
  DbfMemoFile m;
  OpenBoth(f, t, m);
  script(t, m);
  DbfMemoClose(m);
  DbfClose(t);
  EXPECT_TRUE(DbfOk);
  return f.Read();
}

// Opens the table as the next user does and reads the files it leaves.
Files Reopened(const Fixture& f) {
  DbfTable t;
  t.FileName = f.Path;
  DbfOpen(t);
  EXPECT_TRUE(DbfOk) << DbfError;
  Files files = f.Read();
  EXPECT_EQ(t.State, Opened);  // nothing left to stamp
  if (DbfOk) DbfClose(t);
  EXPECT_FALSE(f.HasJournal());
  return files;
}

struct Case {
  const char* Name;
  const Script* Steps;
  std::size_t Bound;
};

const Case kCases[] = {
    {"writes in place", &kInPlace, pf::WriteBackDefaultBound},
    {"writes in order", &kSequential, pf::WriteBackDefaultBound},
    {"appends", &kAppends, pf::WriteBackDefaultBound},
    {"memo writes", &kMemos, pf::WriteBackDefaultBound},
    {"a header stamp", &kStamp, pf::WriteBackDefaultBound},
    {"cuts below the old end", &kCuts, pf::WriteBackDefaultBound},
    {"cuts, spilled as it goes", &kCuts, kTinyBound},
    {"all of them", &kMixed, pf::WriteBackDefaultBound},
    {"beyond the spill bound", &kLong, kTinyBound},
};

}  // namespace

// Commit leaves what the same writes leave outside a transaction, rollback
// leaves both files byte for byte as they were; reads inside see the
// transaction's writes.
TEST(Journal, CommitKeepsEveryWriteAndRollbackRestoresBothFiles) {
  Fixture f;
  Files base = MakeBase(f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.Name);
    Files expected = Reference(f, base, *c.Steps);
    ASSERT_NE(expected, base);
    for (bool commit : {true, false}) {
      SCOPED_TRACE(commit ? "commit" : "rollback");
      ScopedDate date(2027, 1, 2);
      f.Write(base);
      DbfTable t;
      DbfMemoFile m;
      OpenBoth(f, t, m);
      DbfTransaction tx;
      tx.SpillBound = c.Bound;
      DbfBegin(t, tx, &m.File);
      ASSERT_TRUE(DbfOk) << DbfError;
      (*c.Steps)(t, m);
      ASSERT_TRUE(DbfOk) << DbfError;
      if (c.Steps == &kInPlace) {
        DbfReadRecord(t, 1000);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(t.RecordBuffer.data()) + 1, 6), "middle");
      }
      // Only a spill writes the files before the commit, and then through
      // the journal.
      EXPECT_EQ(f.HasJournal(), f.Read().Table != base.Table);
      if (commit) {
        DbfCommit(t, tx);
      } else {
        DbfRollback(t, tx);
      }
      ASSERT_TRUE(DbfOk) << DbfError;
      EXPECT_EQ(tx.Store, nullptr);
      EXPECT_FALSE(f.HasJournal());
      // The handle reads what the files hold, its read-ahead included.
      const Bytes& table = (commit ? expected : base).Table;
      for (std::int32_t n : {2, std::min(kRecords - 1, t.RecordCount), t.RecordCount, 1000, 1}) {
        DbfReadRecord(t, n);
        ASSERT_TRUE(DbfOk) << n;
        auto at = static_cast<std::ptrdiff_t>(t.HeaderLength + (n - 1) * t.RecordLength);
        EXPECT_TRUE(std::equal(t.RecordBuffer.begin(), t.RecordBuffer.end(), table.begin() + at))
            << "record " << n;
      }
      DbfMemoClose(m);
      DbfClose(t);
      ASSERT_TRUE(DbfOk) << DbfError;
      Files after = f.Read();
      EXPECT_TRUE(after == (commit ? expected : base));
    }
  }
}

// A transaction that writes nothing creates no journal and syncs nothing:
// even with every sync and create failing, begin and commit succeed.
TEST(Journal, ATransactionWithoutWritesCostsNothing) {
  Fixture f;
  Files base = MakeBase(f);
  DbfTable t;
  DbfMemoFile m;
  OpenBoth(f, t, m);
  for (bool commit : {true, false}) {
    ScopedStepFault sync(pf::FileStep::Sync, pf::IoDeviceFault);
    ScopedStepFault create(pf::FileStep::Create, pf::IoDeviceFault);
    DbfTransaction tx;
    DbfBegin(t, tx, &m.File);
    ASSERT_TRUE(DbfOk);
    DbfReadRecord(t, 7);
    commit ? DbfCommit(t, tx) : DbfRollback(t, tx);
    EXPECT_TRUE(DbfOk) << DbfError;
    EXPECT_FALSE(f.HasJournal());
  }
  DbfMemoClose(m);
  DbfClose(t);
  EXPECT_TRUE(f.Read() == base);
}

// The steps a transaction refuses, and what it refuses them with.
TEST(Journal, RefusesWhatWouldEscapeTheTransaction) {
  Fixture f;
  MakeBase(f);
  DbfTable t;
  DbfMemoFile m;
  OpenBoth(f, t, m);
  DbfTransaction tx;
  DbfCommit(t, tx);
  EXPECT_EQ(DbfError, ErrNoTransaction);
  DbfRollback(t, tx);
  EXPECT_EQ(DbfError, ErrNoTransaction);
  DbfBegin(t, tx, &m.File);
  ASSERT_TRUE(DbfOk);
  DbfTransaction second;
  DbfBegin(t, second, nullptr);
  EXPECT_EQ(DbfError, pf::IoAlreadyOpen);  // the file is in one already
  DbfBegin(t, tx, nullptr);
  EXPECT_EQ(DbfError, pf::IoAlreadyOpen);
  Update(t, 2, "x");
  DbfUnlock(t);
  EXPECT_EQ(DbfError, ErrInTransaction);  // another handle would roll it back
  DbfRelock(t);
  EXPECT_EQ(DbfError, ErrInTransaction);
  DbfClose(t);
  EXPECT_EQ(DbfError, ErrInTransaction);
  DbfCommit(t, tx);
  EXPECT_TRUE(DbfOk);
  DbfUnlock(t);
  ASSERT_TRUE(DbfOk);
  DbfBegin(t, tx, nullptr);
  EXPECT_EQ(DbfError, pf::IoFileInUse);  // parked: its lengths could change
  DbfMemoClose(m);
  DbfRelock(t);
  DbfClose(t);
  EXPECT_TRUE(DbfOk);
}

// ---------------------------------------------------------------------------
// Processes killed mid-transaction, and faults of the seam during a commit.
// ---------------------------------------------------------------------------
namespace {

// The child's transaction: open, begin, the script, commit. Exit 0 when the
// commit succeeded, 1 when anything failed.
int Transaction(const Fixture& f, const Case& c) {
  ScopedDate date(2027, 1, 2);
  DbfTable t;
  DbfMemoFile m;
  t.FileName = f.Path;
  DbfOpen(t);
  if (DbfOk) DbfMemoOpen(m, t);
  if (!DbfOk) return 1;
  DbfTransaction tx;
  tx.SpillBound = c.Bound;
  pf::SetFileFaultHook(KillHook, nullptr);
  DbfBegin(t, tx, &m.File);
  (*c.Steps)(t, m);
  if (DbfOk) DbfCommit(t, tx);
  return DbfOk ? 0 : 1;
}

const Case kSwept[] = {
    {"all of them", &kMixed, pf::WriteBackDefaultBound},
    {"all of them, spilled as they go", &kMixed, kTinyBound},
    {"cuts, spilled as they go", &kCuts, kTinyBound},
};

}  // namespace

// A child is killed (SIGKILL) at its k-th file step from DbfBegin on, for
// every k until one completes; the next opener finds both files as before
// the transaction or as after it, never a mixture, and no journal.
TEST(JournalCrash, KilledAtEveryFileStepLeavesBeforeOrAfter) {
  Fixture f;
  Files base = MakeBase(f);
  for (const Case& c : kSwept) {
    SCOPED_TRACE(c.Name);
    Files expected = Reference(f, base, *c.Steps);
    int befores = 0;
    int afters = 0;
    for (long k = 1;; ++k) {
      ASSERT_LT(k, 100000);
      f.Write(base);
      gKillAt = k;
      gSteps = 0;
      int status = InChild([&] { return Transaction(f, c); });
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(Reopened(f) == expected);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      Files got = Reopened(f);
      ASSERT_TRUE(got == base || got == expected) << "killed at step " << k;
      (got == base ? befores : afters) += 1;
    }
    // The sweep went through the commit point: both sides were seen.
    std::printf("%s: %d before, %d after\n", c.Name, befores, afters);
    EXPECT_GT(befores, 10);
    EXPECT_GT(afters, 0);
  }
}

// The same at random moments of a long transaction that spills as it goes.
TEST(JournalCrash, KilledAtRandomMomentsLeavesBeforeOrAfter) {
  Fixture f;
  Files base = MakeBase(f);
  const Case c = {"long", &kLong, kTinyBound};
  Files expected = Reference(f, base, *c.Steps);
  gKillAt = -1;
  f.Write(base);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(InChild([&] { return Transaction(f, c); }), 0);
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count();
  EXPECT_TRUE(Reopened(f) == expected);
  std::mt19937 random(20261224);
  std::uniform_int_distribution<long> moment(0, whole + whole / 4);
  for (int round = 0; round < 12; ++round) {
    f.Write(base);
    pid_t child = fork();
    if (child == 0) _exit(Transaction(f, c));
    usleep(static_cast<useconds_t>(moment(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    Files got = Reopened(f);
    EXPECT_TRUE(got == base || got == expected) << "round " << round;
  }
}

// Every step of a commit fails in turn (outright, cut to nothing, cut to one
// byte). A commit that reports success left the after state; one that
// failed before the commit point leaves the transaction open, and either
// DbfRollback puts the before state back or, when the process just ends,
// the next opener does. The journal is gone either way.
TEST(JournalCrash, EveryFaultOfACommitLeavesBeforeOrAfter) {
  Fixture f;
  Files base = MakeBase(f);
  struct Fault {
    std::int16_t Code;
    std::int64_t Transfer;
  };
  const Fault faults[] = {{pf::IoDeviceFault, -1}, {pf::IoOk, 0}, {pf::IoDiskFull, 1}};
  const Case& c = kSwept[1];
  Files expected = Reference(f, base, *c.Steps);
  for (const Fault& fault : faults) {
    for (bool rollback : {false, true}) {
      SCOPED_TRACE(std::string(rollback ? "rolled back" : "abandoned") + ", code " +
                   std::to_string(fault.Code) + ", transfer " + std::to_string(fault.Transfer));
      for (long n = 1;; ++n) {
        ASSERT_LT(n, 10000);
        f.Write(base);
        int status = InChild([&] {
          ScopedDate date(2027, 1, 2);
          DbfTable t;
          DbfMemoFile m;
          t.FileName = f.Path;
          DbfOpen(t);
          DbfMemoOpen(m, t);
          DbfTransaction tx;
          tx.SpillBound = c.Bound;
          DbfBegin(t, tx, &m.File);
          (*c.Steps)(t, m);
          if (!DbfOk) return 9;
          bool injected = false;
          {
            ScopedFault seam(n, fault.Code, fault.Transfer);
            DbfCommit(t, tx);
            injected = seam.Injected;
          }
          if (tx.Store == nullptr) return injected ? 5 : 0;  // committed
          if (DbfOk) return 8;                               // success must end the transaction
          if (!rollback) _exit(1);  // no destructor rolls it back: the next opener does
          DbfRollback(t, tx);
          return DbfOk && !std::filesystem::exists(f.Journal) ? 2 : 3;
        });
        ASSERT_TRUE(WIFEXITED(status));
        int code = WEXITSTATUS(status);
        ASSERT_TRUE(code == 0 || code == 5 || code == 1 || code == 2)
            << "step " << n << ": " << code;
        Files got = Reopened(f);
        EXPECT_TRUE(got == (code == 0 || code == 5 ? expected : base)) << "step " << n;
        if (code == 0) break;
      }
    }
  }
}

// Every step of a rollback of a spilled transaction fails in turn: the
// rollback either puts the before state back or, failing, leaves the
// journal for the next opener, who does.
TEST(JournalCrash, EveryFaultOfARollbackLeavesTheBeforeState) {
  Fixture f;
  Files base = MakeBase(f);
  const Case& c = kSwept[1];
  for (std::int64_t transfer : {std::int64_t{-1}, std::int64_t{0}}) {
    SCOPED_TRACE("transfer " + std::to_string(transfer));
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 10000);
      f.Write(base);
      int status = InChild([&] {
        DbfTable t;
        DbfMemoFile m;
        t.FileName = f.Path;
        DbfOpen(t);
        DbfMemoOpen(m, t);
        DbfTransaction tx;
        tx.SpillBound = c.Bound;
        DbfBegin(t, tx, &m.File);
        (*c.Steps)(t, m);
        if (!DbfOk || !std::filesystem::exists(f.Journal)) return 9;
        ScopedFault seam(n, transfer < 0 ? pf::IoDeviceFault : pf::IoOk, transfer);
        DbfRollback(t, tx);
        if (!DbfOk) _exit(1);  // left to the next opener
        return seam.Injected ? 2 : 0;
      });
      ASSERT_TRUE(WIFEXITED(status));
      int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == 1 || code == 2) << "step " << n << ": " << code;
      EXPECT_TRUE(Reopened(f) == base) << "step " << n;
      if (code == 0) break;
    }
  }
}

// ---------------------------------------------------------------------------
// Hot journals.
// ---------------------------------------------------------------------------
namespace {

// Leaves a hot journal: a child spills part of a long transaction and is
// killed before its commit. The files then differ from base.
Files MakeHotJournal(const Fixture& f, const Files& base) {
  f.Write(base);
  gKillAt = -1;
  int status = InChild([&] {
    ScopedDate date(2027, 1, 2);
    DbfTable t;
    DbfMemoFile m;
    t.FileName = f.Path;
    DbfOpen(t);
    DbfMemoOpen(m, t);
    DbfTransaction tx;
    tx.SpillBound = kTinyBound;
    DbfBegin(t, tx, &m.File);
    kLong(t, m);
    kill(getpid(), SIGKILL);
    return 0;
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(f.HasJournal());
  Files hot = f.Read();
  EXPECT_NE(hot.Table, base.Table);
  return hot;
}

struct Entry {
  std::uint32_t Which;
  std::size_t Offset;
  std::size_t Length;
  std::size_t At;  // where it starts in the journal
};

std::uint64_t Le(const Bytes& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

std::vector<Entry> EntriesOf(const Bytes& journal) {
  std::vector<Entry> entries;
  std::size_t at = pf::JournalHeaderSize;
  while (at + pf::JournalEntryHeadSize <= journal.size()) {
    Entry e{static_cast<std::uint32_t>(Le(journal, at, 4)),
            static_cast<std::size_t>(Le(journal, at + 4, 8)),
            static_cast<std::size_t>(Le(journal, at + 12, 4)), at};
    if (at + pf::JournalEntryHeadSize + e.Length + 4 > journal.size()) break;
    entries.push_back(e);
    at += pf::JournalEntryHeadSize + e.Length + 4;
  }
  return entries;
}

}  // namespace

// A handle that cannot write the files or their folder refuses the open
// with ErrHotJournal; the next handle that can puts the before state back.
TEST(HotJournal, IsRefusedByAHandleThatCannotWriteAndRecoveredByOneThatCan) {
  Fixture f;
  Files base = MakeBase(f);
  struct Setting {
    const char* Name;
    bool FilesToNobody;  // else the files are read-only to everyone but root
  };
  for (Setting s : {Setting{"read-only files", false}, Setting{"read-only folder", true}}) {
    SCOPED_TRACE(s.Name);
    Files hot = MakeHotJournal(f, base);
    ASSERT_EQ(chmod(f.Dir.Path.c_str(), 0755), 0);
    for (const std::string& path : {f.Path, f.MemoPath, f.Journal}) {
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      if (s.FilesToNobody) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
    }
    int status = InChild([&] {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 90;
      DbfTable t;
      t.FileName = f.Path;
      DbfOpen(t);
      if (DbfError != ErrHotJournal) return 91;
      if (pf::FileIsOpen(t.File)) return 92;
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(f.HasJournal());
    if (!s.FilesToNobody) {
      EXPECT_TRUE(f.Read() == hot);  // not a byte written
    }
    EXPECT_TRUE(Reopened(f) == base);
  }
}

// A journal whose header is missing, cut or fails its checksum was never
// synced, so no file was written for it: it is removed, the files are left
// as they stand. A torn or failing last entry ends the playback there.
TEST(HotJournal, PlaysBackOnlyWhatWasCompletelyJournaled) {
  Fixture f;
  Files base = MakeBase(f);
  Files hot = MakeHotJournal(f, base);
  Bytes journal = ReadBytes(f.Journal);
  std::vector<Entry> entries = EntriesOf(journal);
  ASSERT_GT(entries.size(), 3u);
  const Entry& last = entries.back();
  struct Broken {
    const char* Name;
    std::function<void(Bytes&)> Break;
    bool HeaderGood;
  };
  const Broken cases[] = {
      {"empty", [](Bytes& j) { j.clear(); }, false},
      {"header cut", [](Bytes& j) { j.resize(20); }, false},
      {"header checksum", [](Bytes& j) { j[40] ^= 1; }, false},
      {"header length changed", [](Bytes& j) { j[24] ^= 1; }, false},
      {"last entry cut", [&](Bytes& j) { j.resize(last.At + pf::JournalEntryHeadSize + 7); }, true},
      {"last entry checksum",
       [&](Bytes& j) {
         j.resize(last.At + pf::JournalEntryHeadSize + last.Length + 4);
         j.back() ^= 0x80;
       },
       true},
      {"last entry byte", [&](Bytes& j) { j[last.At + pf::JournalEntryHeadSize + 3] ^= 0x55; },
       true},
  };
  for (const Broken& b : cases) {
    SCOPED_TRACE(b.Name);
    f.Write(hot);
    Bytes broken = journal;
    broken.resize(last.At + pf::JournalEntryHeadSize + last.Length + 4);
    b.Break(broken);
    WriteBytes(f.Journal, broken);
    Files expected = hot;
    if (b.HeaderGood) {
      // Every entry before the broken one is played back, then both files
      // are cut to their old lengths.
      for (const Entry& e : entries) {
        if (e.At >= last.At) break;
        Bytes& into = e.Which == 0 ? expected.Table : expected.Memo;
        const Bytes& from = e.Which == 0 ? base.Table : base.Memo;
        ASSERT_TRUE(std::equal(
            from.begin() + static_cast<std::ptrdiff_t>(e.Offset),
            from.begin() + static_cast<std::ptrdiff_t>(e.Offset + e.Length),
            journal.begin() + static_cast<std::ptrdiff_t>(e.At + pf::JournalEntryHeadSize)));
        std::copy_n(journal.begin() + static_cast<std::ptrdiff_t>(e.At + pf::JournalEntryHeadSize),
                    e.Length, into.begin() + static_cast<std::ptrdiff_t>(e.Offset));
      }
      expected.Table.resize(base.Table.size());
      expected.Memo.resize(base.Memo.size());
    }
    DbfTable t;
    t.FileName = f.Path;
    DbfOpen(t);
    ASSERT_TRUE(DbfOk || DbfError == ErrNotDbf) << DbfError;
    EXPECT_FALSE(f.HasJournal());
    EXPECT_TRUE(f.Read() == expected);
    if (pf::FileIsOpen(t.File)) pf::FileClose(t.File);
  }
}

// A table created anew over one that left a hot journal removes the
// journal: it describes bytes the new table does not hold.
TEST(HotJournal, IsRemovedWhenTheTableIsCreatedAnew) {
  Fixture f;
  Files base = MakeBase(f);
  MakeHotJournal(f, base);
  DbfField fields[1] = {{"ONLY", 'C', 10, 0, 0}};
  DbfTable t;
  DbfCreate(t, f.Path, 1, fields);
  ASSERT_TRUE(DbfOk) << DbfError;
  EXPECT_FALSE(f.HasJournal());
  Append(t, "abc");
  DbfClose(t);
  Bytes created = ReadBytes(f.Path);
  DbfTable again;
  OpenTable(again, f.Path);
  EXPECT_EQ(again.RecordCount, 1);
  DbfClose(again);
  EXPECT_EQ(ReadBytes(f.Path), created);
}

// Every opener of the library puts a hot journal back before it reads: the
// family opener too, though it only reads.
TEST(HotJournal, IsPlayedBackByTheFamilyOpener) {
  Fixture f;
  Files base = MakeBase(f);
  MakeHotJournal(f, base);
  DbfFamilyTable t;
  DbfFamilyOpen(t, f.Path);
  ASSERT_TRUE(DbfOk) << DbfError << " " << t.Message;
  EXPECT_FALSE(f.HasJournal());
  EXPECT_TRUE(f.Read() == base);
  EXPECT_EQ(t.Table.RecordCount, kRecords);
  DbfFamilyClose(t);
}

// Two openers race for one hot journal: one plays it back, the other waits
// (IoFileInUse) or finds it gone; both see only the before state.
TEST(HotJournal, TwoOpenersRacingSeeOnlyTheBeforeState) {
  Fixture f;
  Files base = MakeBase(f);
  for (int round = 0; round < 5; ++round) {
    MakeHotJournal(f, base);
    auto opener = [&] {
      for (int attempt = 0; attempt < 100000; ++attempt) {
        DbfTable t;
        t.FileName = f.Path;
        DbfOpen(t);
        if (DbfError == pf::IoFileInUse) {
          usleep(50);
          continue;
        }
        if (!DbfOk || t.RecordCount != kRecords) return 1;
        DbfReadRecord(t, 1);
        bool same = ReadBytes(f.Path) == base.Table && ReadBytes(f.MemoPath) == base.Memo;
        DbfClose(t);
        return same ? 0 : 2;
      }
      return 3;
    };
    pid_t a = fork();
    if (a == 0) _exit(opener());
    pid_t b = fork();
    if (b == 0) _exit(opener());
    int sa = 0;
    int sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
    EXPECT_FALSE(f.HasJournal());
  }
}

// ---------------------------------------------------------------------------
// Relock.
// ---------------------------------------------------------------------------

// A parked handle relocked after another writer was killed takes the
// recovered count, so its next append lands behind the recovered records.
TEST(Relock, TakesTheCountRecoveredAfterAKilledWriter) {
  Fixture f;
  MakeBase(f);
  DbfTable a;
  OpenTable(a, f.Path);
  DbfUnlock(a);
  ASSERT_TRUE(DbfOk);
  int status = InChild([&] {
    DbfTable b;
    b.FileName = f.Path;
    DbfOpen(b);
    for (int i = 0; i < 300; ++i) Append(b, "b" + std::to_string(i));
    kill(getpid(), SIGKILL);  // the header still counts kRecords
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  DbfRelock(a);
  ASSERT_TRUE(DbfOk) << DbfError;
  EXPECT_EQ(a.RecordCount, kRecords + 300);
  Append(a, "from a");
  DbfClose(a);
  ASSERT_TRUE(DbfOk);
  DbfTable c;
  OpenTable(c, f.Path);
  EXPECT_EQ(c.RecordCount, kRecords + 301);
  DbfReadRecord(c, kRecords + 300);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c.RecordBuffer.data()) + 1, 4), "b299");
  DbfClose(c);
}

// A table replaced meanwhile (by rename, as an import does, or re-created in
// place) is the one a relocked handle reads: with the same layout it follows
// the new file and writes there; with another it fails with
// ErrTableReplaced and holds nothing to write through. The old file is
// never written.
TEST(Relock, FollowsAReplacedTableOfTheSameLayoutAndRefusesAnother) {
  struct Replacement {
    const char* Name;
    bool SameLayout;
    bool InPlace;
  };
  const Replacement cases[] = {
      {"renamed over, same layout", true, false},
      {"renamed over, another layout", false, false},
      {"re-created in place, another layout", false, true},
  };
  for (const Replacement& r : cases) {
    SCOPED_TRACE(r.Name);
    Fixture f;
    Files base = MakeBase(f);
    std::string old = f.Dir.File("old-inode.dbf");
    ASSERT_EQ(link(f.Path.c_str(), old.c_str()), 0);  // keeps the old file to look at
    DbfTable a;
    OpenTable(a, f.Path);
    DbfUnlock(a);
    ASSERT_TRUE(DbfOk);
    std::string fresh = f.Dir.File("fresh.dbf");
    {
      DbfField same[2] = {{"NAME", 'C', 10, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
      DbfField other[2] = {{"NAME", 'C', 12, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
      DbfTable n;
      DbfCreate(n, fresh, 2, r.SameLayout ? same : other);
      for (int i = 0; i < 5; ++i) Append(n, "n" + std::to_string(i));
      DbfClose(n);
      ASSERT_TRUE(DbfOk);
    }
    Bytes replacement = ReadBytes(fresh);
    if (r.InPlace) {
      WriteBytes(f.Path, replacement);  // same inode, emptied and rewritten
    } else {
      ASSERT_EQ(rename(fresh.c_str(), f.Path.c_str()), 0);
    }
    DbfRelock(a);
    if (r.SameLayout) {
      ASSERT_TRUE(DbfOk) << DbfError;
      EXPECT_EQ(a.RecordCount, 5);
      Update(a, 1, "via a");
      DbfClose(a);
      ASSERT_TRUE(DbfOk);
      DbfTable c;
      OpenTable(c, f.Path);
      DbfReadRecord(c, 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(c.RecordBuffer.data()) + 1, 5), "via a");
      DbfClose(c);
    } else {
      EXPECT_EQ(DbfError, ErrTableReplaced);
      EXPECT_EQ(a.State, Closed);
      EXPECT_FALSE(pf::FileIsOpen(a.File));
      DbfWriteRecord(a, 1);
      EXPECT_EQ(DbfError, pf::IoFileNotOpen);
      DbfClose(a);
      EXPECT_FALSE(DbfOk);
      EXPECT_EQ(ReadBytes(f.Path), replacement);
    }
    if (!r.InPlace) {
      EXPECT_EQ(ReadBytes(old), base.Table);
    }
  }
}
