// The journal finds its own table whatever name reaches it, and only its
// own: a change of working folder, symbolic and hard links, journals beside
// another file, names near the file system's limit, memo files in another
// case, a failed first spill, and transactions over several tables.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "journal_support.h"
#include "memo/memo.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace pf = dbf::platform;

namespace {

constexpr std::int32_t kRecords = 1500;  // about nine pages of table
constexpr std::size_t kTinyBound = 2 * pf::WriteBackPageSize;

using Files = TableFiles;

Files Read(const std::string& table) {
  return {ReadBytes(table), ReadBytes(DbfMemoFileName(table))};
}

// A table of kRecords records, NAME C(10) and NOTE M, with a few memos.
void MakeTable(const std::string& path, const std::string& memoPath = "") {
  ScopedDate date(2026, 12, 24);
  DbfField fields[2] = {{"NAME", 'C', 10, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  DbfTable table;
  DbfCreate(table, path, 2, fields);
  ASSERT_TRUE(DbfOk) << DbfError;
  DbfMemoFile memo;
  DbfMemoOpen(memo, table);
  ASSERT_TRUE(DbfOk) << DbfError;
  for (std::int32_t n = 1; n <= kRecords; ++n) {
    std::string name = "r" + std::to_string(n);
    name.resize(10, ' ');
    std::memcpy(table.RecordBuffer.data() + 1, name.data(), 10);
    std::memset(table.RecordBuffer.data() + 11, ' ', 10);
    DbfCodePage page;
    if (n % 500 == 0) DbfWriteMemo(table, memo, page, 1, "memo of record " + std::to_string(n));
    DbfAppendRecord(table);
  }
  DbfMemoClose(memo);
  DbfClose(table);
  ASSERT_TRUE(DbfOk) << DbfError;
  if (!memoPath.empty()) fs::rename(DbfMemoFileName(path), memoPath);
}

void PutName(DbfTable& t, const std::string& text) {
  std::string padded = text;
  padded.resize(10, ' ');
  std::memcpy(t.RecordBuffer.data() + 1, padded.data(), 10);
}

std::string NameOf(DbfTable& t, std::int32_t n) {
  DbfReadRecord(t, n);
  if (!DbfOk) return "(error " + std::to_string(DbfError) + ")";
  std::string name(reinterpret_cast<const char*>(t.RecordBuffer.data()) + 1, 10);
  return name.substr(0, name.find_last_not_of(' ') + 1);
}

// Writes records first..last (a page of the table or more, so that a tiny
// bound spills), a memo, and an append.
void Writes(DbfTable& t, DbfMemoFile& m, std::int32_t first = 1, std::int32_t last = kRecords) {
  for (std::int32_t n = first; n <= last; n += 2) {
    DbfReadRecord(t, n);
    PutName(t, "new" + std::to_string(n));
    DbfWriteRecord(t, n);
  }
  if (pf::FileIsOpen(m.File)) {
    DbfCodePage page;
    DbfReadRecord(t, first + 2);
    DbfWriteMemo(t, m, page, 1, std::string(1200, 'm'));
    DbfWriteRecord(t, first + 2);
  }
  PutName(t, "appended");
  DbfAppendRecord(t);
}

// Opens the table by name and its memo file, as a writer does.
void OpenWithMemo(const std::string& name, DbfTable& t, DbfMemoFile& m) {
  t.FileName = name;
  DbfOpen(t);
  if (DbfOk) DbfMemoOpen(m, t);
}

// A child opens the table by name, writes through a spilling transaction
// (records first..last) and is killed before the commit: a hot journal.
void KillMidTransaction(const std::string& name, std::int32_t first = 1,
                        std::int32_t last = kRecords) {
  int status = InChild([&] {
    DbfTable t;
    DbfMemoFile m;
    OpenWithMemo(name, t, m);
    DbfTransaction tx;
    tx.SpillBound = kTinyBound;
    tx.AcceptLinks = true;
    DbfBegin(t, tx, &m.File);
    if (!DbfOk) return 1;
    Writes(t, m, first, last);
    kill(getpid(), SIGKILL);
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
}

// Opens and closes the table by name; DbfError of the open.
std::int16_t Reopen(const std::string& name, std::string* foreign = nullptr) {
  DbfTable t;
  t.FileName = name;
  DbfOpen(t);
  std::int16_t code = DbfError;
  if (foreign != nullptr) *foreign = t.ForeignJournal;
  if (DbfOk) {
    t.State = Opened;  // nothing of the test's is stamped
    DbfClose(t);
  }
  return code;
}

// Keeps the working folder for the test's lifetime.
struct KeptFolder {
  fs::path Saved = fs::current_path();
  ~KeptFolder() { fs::current_path(Saved); }
};

}  // namespace

// After a change of working folder inside a transaction, the commit removes
// the journal it made (not one of that name in the new folder) and the
// transaction stays committed; between transactions a parked handle reopens
// its own file, not one of the same relative name in the new folder.
TEST(JournalNames, AChangeOfFolderFindsTheSameTableAndJournal) {
  TempDir dir;
  KeptFolder kept;
  fs::create_directories(dir.Path / "a");
  fs::create_directories(dir.Path / "b");
  std::string table = (dir.Path / "a" / "t.dbf").string();
  MakeTable(table);
  fs::copy_file(table, dir.Path / "b" / "t.dbf");
  Bytes other = ReadBytes((dir.Path / "b" / "t.dbf").string());
  fs::current_path(dir.Path / "a");
  {
    DbfTable t;
    DbfMemoFile m;
    OpenWithMemo("t.dbf", t, m);
    ASSERT_TRUE(DbfOk);
    DbfTransaction tx;
    tx.SpillBound = kTinyBound;
    DbfBegin(t, tx, &m.File);
    Writes(t, m);
    ASSERT_TRUE(DbfOk) << DbfError;
    ASSERT_TRUE(fs::exists(DbfJournalFileName(table)));
    fs::current_path(dir.Path / "b");
    DbfCommit(t, tx);
    ASSERT_TRUE(DbfOk) << DbfError;
    EXPECT_FALSE(fs::exists(DbfJournalFileName(table)));
    // Parked, then relocked from the other folder: the same file.
    DbfUnlock(t);
    DbfRelock(t);
    ASSERT_TRUE(DbfOk) << DbfError;
    PutName(t, "relocked");
    DbfWriteRecord(t, 2);
    DbfMemoClose(m);
    DbfClose(t);
    ASSERT_TRUE(DbfOk);
  }
  EXPECT_EQ(ReadBytes((dir.Path / "b" / "t.dbf").string()), other);
  EXPECT_FALSE(fs::exists(dir.Path / "b" / "t.dbf-journal"));
  DbfTable t;
  t.FileName = table;
  DbfOpen(t);
  ASSERT_TRUE(DbfOk);
  EXPECT_EQ(NameOf(t, 1), "new1");
  EXPECT_EQ(NameOf(t, 2), "relocked");
  EXPECT_EQ(NameOf(t, kRecords + 1), "appended");
  DbfClose(t);
}

// A commit that cannot remove its journal has not committed: it fails, and
// the rollback puts both files back.
TEST(JournalNames, ACommitWhoseJournalIsGoneFails) {
  TempDir dir;
  std::string table = dir.File("t.dbf");
  MakeTable(table);
  Files base = Read(table);
  DbfTable t;
  DbfMemoFile m;
  OpenWithMemo(table, t, m);
  DbfTransaction tx;
  tx.SpillBound = kTinyBound;
  DbfBegin(t, tx, &m.File);
  Writes(t, m);
  ASSERT_TRUE(DbfOk);
  fs::remove(DbfJournalFileName(table));
  DbfCommit(t, tx);
  EXPECT_EQ(DbfError, pf::IoFileNotFound);
  ASSERT_NE(tx.Store, nullptr);
  DbfRollback(t, tx);
  EXPECT_TRUE(DbfOk) << DbfError;
  DbfMemoClose(m);
  DbfClose(t);
  EXPECT_TRUE(Read(table) == base);
}

// A table reached through a symbolic link in another folder keeps its
// journal beside the real file: openers by either name find it and play it
// back; a hard-linked table is written only when the caller accepts it.
TEST(JournalNames, LinkedNamesFindTheJournalOrAreRefused) {
  TempDir dir;
  fs::create_directories(dir.Path / "data");
  fs::create_directories(dir.Path / "view");
  std::string real = (dir.Path / "data" / "t.dbf").string();
  std::string link = (dir.Path / "view" / "t.dbf").string();
  MakeTable(real);
  Files base = Read(real);
  fs::create_symlink("../data/t.dbf", link);
  for (const std::string& opener : {real, link}) {
    SCOPED_TRACE(opener);
    KillMidTransaction(link);
    EXPECT_TRUE(fs::exists(DbfJournalFileName(real)));
    EXPECT_FALSE(fs::exists(DbfJournalFileName(link)));
    EXPECT_EQ(Reopen(opener), 0);
    EXPECT_FALSE(fs::exists(DbfJournalFileName(real)));
    EXPECT_TRUE(Read(real) == base);
  }

  fs::remove(link);
  fs::create_hard_link(real, link);
  DbfTable t;
  t.FileName = link;
  DbfOpen(t);
  ASSERT_TRUE(DbfOk);
  DbfTransaction tx;
  DbfBegin(t, tx, nullptr);
  EXPECT_EQ(DbfError, ErrLinkedTable);
  EXPECT_EQ(tx.Links, 2u);
  EXPECT_EQ(tx.Store, nullptr);
  EXPECT_EQ(NameOf(t, 1), "r1");  // reads are never refused for it
  tx.AcceptLinks = true;
  DbfBegin(t, tx, nullptr);
  ASSERT_TRUE(DbfOk) << DbfError;
  PutName(t, "linked");
  DbfWriteRecord(t, 1);
  DbfCommit(t, tx);
  EXPECT_TRUE(DbfOk);
  DbfClose(t);
  EXPECT_EQ(ReadBytes(real), ReadBytes(link));
}

// A journal is played back only into the table it was made for: one copied
// beside another table, one left behind by a table replaced by rename, and
// one beside a table rewritten in place (the same file, other first bytes)
// are left alone and named, and no transaction begins beside them.
TEST(JournalIdentity, AJournalOfAnotherFileIsLeftAlone) {
  struct Case {
    const char* Name;
    std::function<void(const std::string& table, const std::string& copy)> Make;
  };
  const Case cases[] = {
      {"copied beside a copy of the table",
       [](const std::string& table, const std::string& copy) {
         fs::copy_file(DbfJournalFileName(table), DbfJournalFileName(copy));
       }},
      {"the table replaced by rename",
       [](const std::string& table, const std::string& copy) {
         fs::rename(copy, table);
         fs::rename(DbfMemoFileName(copy), DbfMemoFileName(table));
       }},
      {"the table rewritten in place", [](const std::string& table, const std::string&) {
         // Written outside the library, in place, as a copy over it would.
         Bytes bytes = ReadBytes(table);
         bytes[1] = 99;
         WriteBytes(table, bytes);
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir;
    std::string table = dir.File("t.dbf");
    std::string copy = dir.File("u.dbf");
    MakeTable(table);
    fs::copy_file(table, copy);
    fs::copy_file(DbfMemoFileName(table), DbfMemoFileName(copy));
    // The transaction leaves the first page alone, so that the table's first
    // bytes on disk are still its own.
    KillMidTransaction(table, 700, kRecords);
    c.Make(table, copy);
    std::string victim = std::string(c.Name).rfind("copied", 0) == 0 ? copy : table;
    Files before = Read(victim);
    std::string foreign;
    EXPECT_EQ(Reopen(victim, &foreign), 0);
    EXPECT_EQ(foreign, DbfJournalFileName(victim));
    EXPECT_TRUE(Read(victim) == before);
    EXPECT_TRUE(fs::exists(DbfJournalFileName(victim)));
    DbfTable t;
    t.FileName = victim;
    DbfOpen(t);
    DbfTransaction tx;
    DbfBegin(t, tx, nullptr);
    EXPECT_EQ(DbfError, ErrForeignJournal);
    DbfClose(t);
  }
}

// A spill that fails before its journal is complete leaves nothing for the
// next opener to play: the rollback removes the journal, and a write made
// after it stays.
TEST(JournalRollback, AFailedFirstSpillLeavesNoJournal) {
  for (pf::FileStep step : {pf::FileStep::Sync, pf::FileStep::Write}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir dir;
    std::string table = dir.File("t.dbf");
    MakeTable(table);
    DbfTable t;
    DbfMemoFile m;
    OpenWithMemo(table, t, m);
    DbfTransaction tx;
    DbfBegin(t, tx, &m.File);
    Writes(t, m);
    ASSERT_TRUE(DbfOk);
    {
      ScopedStepFault fault(step, step == pf::FileStep::Write ? pf::IoDiskFull : pf::IoDeviceFault);
      DbfCommit(t, tx);
      EXPECT_FALSE(DbfOk);
    }
    DbfRollback(t, tx);
    ASSERT_TRUE(DbfOk) << DbfError;
    EXPECT_FALSE(fs::exists(DbfJournalFileName(table)));
    PutName(t, "after");
    DbfAppendRecord(t);
    DbfMemoClose(m);
    DbfClose(t);
    ASSERT_TRUE(DbfOk);
    t.FileName = table;
    DbfOpen(t);
    EXPECT_EQ(t.RecordCount, kRecords + 1);
    EXPECT_EQ(NameOf(t, kRecords + 1), "after");
    EXPECT_EQ(NameOf(t, 1), "r1");
    DbfClose(t);
  }
}

// Tables whose names take the whole of a folder entry have a journal all the
// same (shortened by a fixed rule): they open, and their interrupted
// transactions are rolled back.
TEST(JournalNames, NamesUpToTheEntryLimitHaveAJournal) {
  TempDir dir;
  for (std::size_t length = 246; length <= pf::EntryNameCapacity; ++length) {
    SCOPED_TRACE(length);
    std::string last(length - 4, 'n');
    last += ".dbf";
    std::string table = dir.File(last);
    MakeTable(table);
    Files base = Read(table);
    std::string journal = DbfJournalFileName(table);
    EXPECT_LE(fs::path(journal).filename().string().size(), pf::EntryNameCapacity);
    EXPECT_EQ(journal.find('~') != std::string::npos, length + 8 > pf::EntryNameCapacity);
    KillMidTransaction(table);
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_EQ(Reopen(table), 0);
    EXPECT_TRUE(Read(table) == base);
    EXPECT_FALSE(fs::exists(journal));
    fs::remove(table);
    fs::remove(DbfMemoFileName(table));
  }
}

// Recovery plays the memo file back under the name the table's opener finds
// it by, in whichever case the copy left it.
TEST(JournalRecovery, FindsTheMemoFileInEitherCase) {
  for (const char* memoName : {"t.dbt", "t.DBT", "T.dbt", "T.DBT"}) {
    SCOPED_TRACE(memoName);
    TempDir dir;
    std::string table = dir.File("T.DBF");
    std::string memo = dir.File(memoName);
    MakeTable(table, memo);
    Bytes tableBytes = ReadBytes(table);
    Bytes memoBytes = ReadBytes(memo);
    KillMidTransaction(table);
    EXPECT_NE(ReadBytes(memo), memoBytes);
    EXPECT_EQ(Reopen(table), 0);
    EXPECT_EQ(ReadBytes(table), tableBytes);
    EXPECT_EQ(ReadBytes(memo), memoBytes);
  }
}

// ---------------------------------------------------------------------------
// Several tables in one transaction.
// ---------------------------------------------------------------------------
namespace {

struct Group {
  TempDir Dir;
  std::vector<std::string> Tables;
  std::vector<Files> Base;
  explicit Group(std::size_t count) {
    fs::create_directories(Dir.Path / "sub");
    for (std::size_t i = 0; i < count; ++i) {
      // The last one in another folder: its journal is not beside the others.
      fs::path folder = i + 1 == count && count > 2 ? Dir.Path / "sub" : Dir.Path;
      Tables.push_back((folder / ("t" + std::to_string(i) + ".dbf")).string());
      MakeTable(Tables.back());
      Base.push_back(Read(Tables.back()));
    }
  }
  std::vector<Files> Now() const {
    std::vector<Files> files;
    for (const std::string& t : Tables) files.push_back(Read(t));
    return files;
  }
  void Restore() const {
    for (std::size_t i = 0; i < Tables.size(); ++i) {
      WriteBytes(Tables[i], Base[i].Table);
      WriteBytes(DbfMemoFileName(Tables[i]), Base[i].Memo);
    }
  }
  // Whatever a crash or failure left once every table was opened: no
  // journal, and (unless a crash may have left one that names nothing) no
  // super-journal.
  bool Clean(bool superAllowed = false) const {
    for (const auto& folder : {Dir.Path, Dir.Path / "sub"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.find("-journal") != std::string::npos ||
            (!superAllowed && name.find("-mj") != std::string::npos)) {
          return false;
        }
      }
    }
    return true;
  }
  // Opens every table (recovering each), in order or last first, then
  // reads them.
  std::vector<Files> Reopened(bool lastFirst = false) const {
    for (std::size_t i = 0; i < Tables.size(); ++i) {
      const std::string& t = Tables[lastFirst ? Tables.size() - 1 - i : i];
      EXPECT_EQ(Reopen(t), 0) << t;
    }
    return Now();
  }
};

// Each table gets writes; the tables commit together. Exit 0 on success,
// 1 on a reported failure, with each transaction rolled back by then.
int CommitGroup(const Group& g, bool sweepKill, long faultAt = -1) {
  ScopedDate date(2027, 1, 2);
  std::size_t count = g.Tables.size();
  std::vector<DbfTable> tables(count);
  std::vector<DbfMemoFile> memos(count);
  std::vector<DbfTransaction> txs(count);
  std::vector<DbfCommitPart> parts(count);
  for (std::size_t i = 0; i < count; ++i) {
    tables[i].FileName = g.Tables[i];
    DbfOpen(tables[i]);
    DbfMemoOpen(memos[i], tables[i]);
    txs[i].SpillBound = i == 0 ? kTinyBound : pf::WriteBackDefaultBound;
    DbfBegin(tables[i], txs[i], &memos[i].File);
    Writes(tables[i], memos[i], static_cast<std::int32_t>(i + 1));
    if (!DbfOk) return 9;
    parts[i] = {&tables[i], &txs[i]};
  }
  bool injected = false;
  if (sweepKill) {
    pf::SetFileFaultHook(KillHook, nullptr);
    DbfCommitTogether(parts.data(), count);
    pf::SetFileFaultHook(nullptr, nullptr);
  } else {
    ScopedFault fault(faultAt < 0 ? 1L << 30 : faultAt, pf::IoDiskFull);
    DbfCommitTogether(parts.data(), count);
    injected = fault.Injected;
  }
  bool ok = DbfOk;
  for (std::size_t i = 0; i < count; ++i) {
    if (parts[i].Committed != parts[0].Committed) return 7;  // all alike
    if ((ok || parts[i].Committed) && txs[i].Store != nullptr) return 8;
    if (txs[i].Store != nullptr) DbfRollback(tables[i], txs[i]);
    if (txs[i].Store != nullptr) _exit(3);  // left to the next opener
  }
  if (parts[0].Committed) return injected ? 5 : 0;
  return ok ? 6 : 1;
}

std::vector<Files> Expected(const Group& g) {
  int status = InChild([&] { return CommitGroup(g, false); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<Files> after = g.Now();
  g.Restore();
  return after;
}

}  // namespace

// Every file step of a commit of two and of three tables fails in turn: a
// commit that reports success left every table after it; one that failed
// left every table before it, with no journal or super-journal behind.
TEST(CommitTogether, EveryFaultLeavesEveryTableBeforeOrAfterAlike) {
  for (std::size_t count : {2u, 3u}) {
    SCOPED_TRACE(count);
    Group g(count);
    std::vector<Files> after = Expected(g);
    ASSERT_NE(after, g.Base);
    int failures = 0;
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 1000);
      g.Restore();
      int status = InChild([&] { return CommitGroup(g, false, n); });
      ASSERT_TRUE(WIFEXITED(status));
      int code = WEXITSTATUS(status);
      ASSERT_TRUE(code == 0 || code == 1 || code == 3 || code == 5) << "step " << n << ": " << code;
      std::vector<Files> got = g.Reopened();
      EXPECT_TRUE(got == (code == 0 || code == 5 ? after : g.Base)) << "step " << n;
      EXPECT_TRUE(g.Clean()) << "step " << n;
      if (code == 1) ++failures;
      if (code == 0) break;
    }
    EXPECT_GT(failures, 10);
  }
}

// A process killed at every file step of the commit of two tables leaves,
// once each table has been opened again, both before or both after.
TEST(CommitTogether, KilledAtEveryFileStepLeavesEveryTableBeforeOrAfterAlike) {
  for (std::size_t count : {2u, 3u}) {
    SCOPED_TRACE(count);
    Group g(count);
    std::vector<Files> after = Expected(g);
    int befores = 0;
    int afters = 0;
    for (long k = 1;; ++k) {
      ASSERT_LT(k, 1000);
      g.Restore();
      gKillAt = k;
      gSteps = 0;
      int status = InChild([&] { return CommitGroup(g, true); });
      if (WIFEXITED(status)) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(g.Reopened() == after);
        break;
      }
      ASSERT_TRUE(WIFSIGNALED(status)) << k;
      // Opened in either order: the first opener must not decide for the rest.
      std::vector<Files> got = g.Reopened(k % 2 == 0);
      ASSERT_TRUE(got == g.Base || got == after) << "killed at step " << k;
      EXPECT_TRUE(g.Clean(true)) << "killed at step " << k;
      (got == g.Base ? befores : afters) += 1;
    }
    gKillAt = -1;
    EXPECT_GT(befores, 10);
    EXPECT_GT(afters, 0);
  }
}

// A journal of the first format (a 48-byte header that names no file), left
// by an earlier version of the library, is still played back.
TEST(JournalRecovery, PlaysBackAJournalOfTheFirstFormat) {
  auto crc32 = [](std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
    return pf::JournalChecksum(crc, bytes, count);
  };
  auto put = [](Bytes& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  TempDir dir;
  std::string table = dir.File("t.dbf");
  MakeTable(table);
  Bytes original = ReadBytes(table);
  Bytes page(original.begin(), original.begin() + pf::WriteBackPageSize);
  Bytes changed = original;
  std::memcpy(changed.data() + 100, "CHANGED", 7);
  changed.push_back('*');  // and grown
  WriteBytes(table, changed);
  Bytes journal;
  for (char c : std::string("DBFJRNL1")) journal.push_back(static_cast<std::uint8_t>(c));
  put(journal, 1, 4);
  put(journal, pf::WriteBackPageSize, 4);
  put(journal, 0, 8);  // no memo file; reserved
  put(journal, original.size(), 8);
  put(journal, 0, 8);
  std::uint32_t header = crc32(0, journal.data(), journal.size());
  put(journal, header, 4);
  put(journal, 0, 4);
  std::size_t at = journal.size();
  put(journal, 0, 4);
  put(journal, 0, 8);
  put(journal, page.size(), 4);
  journal.insert(journal.end(), page.begin(), page.end());
  put(journal, crc32(header, journal.data() + at, journal.size() - at), 4);
  WriteBytes(DbfJournalFileName(table), journal);
  EXPECT_EQ(Reopen(table), 0);
  EXPECT_EQ(ReadBytes(table), original);
  EXPECT_FALSE(fs::exists(DbfJournalFileName(table)));
}
