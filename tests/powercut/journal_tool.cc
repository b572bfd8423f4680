// The library side of the power-cut simulation:
//   journal_tool make TABLE RECORDS   a table (NAME C(10), NOTE M) with memos
//   journal_tool update TABLE...      one transaction per table, committed
//                                     together (one table: DbfCommit)
//   journal_tool read TABLE...        opens each table as the next user does
//                                     (a hot journal is played back first)
// Exit 0 on success; a message and 1 otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "memo/memo.h"

namespace {

void PutName(DbfTable& t, const std::string& text) {
  std::string padded = text;
  padded.resize(10, ' ');
  std::memcpy(t.RecordBuffer.data() + 1, padded.data(), 10);
}

int Fail(const char* what, const std::string& table) {
  std::fprintf(stderr, "%s %s: status %d\n", what, table.c_str(), DbfError);
  return 1;
}

int Make(const std::string& name, int records) {
  DbfField fields[2] = {{"NAME", 'C', 10, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  DbfTable t;
  DbfCreate(t, name, 2, fields);
  DbfMemoFile m;
  if (DbfOk) DbfMemoOpen(m, t);
  DbfCodePage page;
  for (int n = 1; DbfOk && n <= records; ++n) {
    PutName(t, "r" + std::to_string(n));
    std::memset(t.RecordBuffer.data() + 11, ' ', 10);
    if (n % 100 == 0) DbfWriteMemo(t, m, page, 1, "memo " + std::to_string(n));
    if (DbfOk) DbfAppendRecord(t);
  }
  if (DbfOk) DbfMemoClose(m);
  if (DbfOk) DbfClose(t);
  return DbfOk ? 0 : Fail("make", name);
}

int Update(const std::vector<std::string>& names) {
  std::size_t count = names.size();
  std::vector<DbfTable> tables(count);
  std::vector<DbfMemoFile> memos(count);
  std::vector<DbfTransaction> txs(count);
  std::vector<DbfCommitPart> parts(count);
  DbfCodePage page;
  for (std::size_t i = 0; i < count; ++i) {
    DbfTable& t = tables[i];
    t.FileName = names[i];
    DbfOpen(t);
    if (DbfOk) DbfMemoOpen(memos[i], t);
    // The first spills as it goes, the others only at the commit.
    txs[i].SpillBound = i == 0 ? 4096 : dbf::platform::WriteBackDefaultBound;
    if (DbfOk) DbfBegin(t, txs[i], &memos[i].File);
    for (std::int32_t n = 1; DbfOk && n <= t.RecordCount; n += 5) {
      DbfReadRecord(t, n);
      PutName(t, "new" + std::to_string(n));
      if (n % 50 == 1) DbfWriteMemo(t, memos[i], page, 1, "new memo " + std::to_string(n));
      if (DbfOk) DbfWriteRecord(t, n);
    }
    PutName(t, "appended");
    if (DbfOk) DbfAppendRecord(t);
    if (!DbfOk) return Fail("update", names[i]);
    parts[i] = {&t, &txs[i]};
  }
  if (count == 1) {
    DbfCommit(tables[0], txs[0]);
  } else {
    DbfCommitTogether(parts.data(), count);
  }
  return DbfOk ? 0 : Fail("commit", names[0]);
}

int Read(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    DbfTable t;
    t.FileName = name;
    DbfOpen(t);
    if (!DbfOk) return Fail("open", name);
    t.State = Opened;  // a recovered count is not stamped: the files stay as found
    DbfClose(t);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string command = argv[1];
  std::vector<std::string> names(argv + 2, argv + argc);
  if (command == "make" && argc == 4) return Make(argv[2], std::atoi(argv[3]));
  if (command == "update") return Update(names);
  if (command == "read") return Read(names);
  return 2;
}
