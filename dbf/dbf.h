// dBase table files: the table handle, field descriptors, status pair and
// the operations that create, open, read, write and close tables.
//
// Every operation reports through the thread's status pair: it clears
// DbfError on entry, stops at the first failing step, leaves that step's code
// in DbfError, and ends with DbfOk = (DbfError == 0). Nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// A text of at most Capacity single-byte characters. Every store keeps the
// first Capacity characters of what it is given, a direct assignment
// included, and Cut tells whether it had to drop any. A store may take the
// text's own bytes (name = name.View().substr(2)).
template <std::size_t Capacity>
struct DbfText {
  DbfText() = default;
  DbfText(const char* text) { Assign(text == nullptr ? std::string_view() : text); }
  DbfText(std::string_view text) { Assign(text); }
  DbfText(const std::string& text) { Assign(text); }
  DbfText& operator=(const char* text) {
    Assign(text == nullptr ? std::string_view() : text);
    return *this;
  }
  DbfText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  DbfText& operator=(const std::string& text) {
    Assign(text);
    return *this;
  }

  void Assign(std::string_view text) {
    Cut = text.size() > Capacity;
    std::size_t size = Cut ? Capacity : text.size();
    // memmove, and zero only behind the copy: the text may overlap Bytes.
    if (size > 0) std::memmove(Bytes.data(), text.data(), size);
    std::memset(Bytes.data() + size, 0, Bytes.size() - size);
    Size = size;
  }
  std::string_view View() const { return std::string_view(Bytes.data(), Size); }
  operator std::string_view() const { return View(); }
  std::size_t size() const { return Size; }
  friend bool operator==(const DbfText& a, std::string_view b) { return a.View() == b; }

  std::array<char, Capacity + 1> Bytes{};  // always NUL-terminated
  std::size_t Size = 0;
  bool Cut = false;  // the last store was longer than Capacity
};

// Handle states.
inline constexpr std::uint8_t Closed = 0;
inline constexpr std::uint8_t Opened = 1;    // open, header on disk current
inline constexpr std::uint8_t Modified = 2;  // created or written: refresh the header on close

// The library's own status codes (platform/codes.def lists them, one comment
// a code). Every other non-zero DbfError is an I/O code passed through from
// the platform's file layer (platform/platform.h).
#define DBF_TABLE_CODE(name, number, python, text) inline constexpr std::int16_t name = number;
#include "platform/codes.def"

// The field types a table may hold: character, date, logical, memo, numeric.
inline constexpr std::string_view ValidFieldTypes = "CDLMN";

// The most fields one table holds.
inline constexpr int DbfMaxFields = 128;
// The most records a dBase II header can count (16 bits).
inline constexpr std::int32_t DbfMaxRecordsII = 65535;

struct DbfField {
  DbfText<10> Name;
  char Type = 'C';
  std::uint8_t Length = 0;
  std::uint8_t Decimals = 0;  // forced to 0 by DbfCreate for every type but N
  std::int16_t Offset = 0;    // first byte of the field in RecordBuffer
};

// The handle of one table. It owns its file, so it can be moved but not
// copied; one that ends while its file is open closes the descriptor without
// refreshing the header: DbfClose is what completes a table.
struct DbfTable {
  // Any path the operating system accepts; a longer one is refused, never cut.
  DbfText<dbf::platform::FileNameCapacity> FileName;
  // The table's absolute name with every link resolved, learned by DbfOpen
  // and DbfCreate: its journal, memo file and re-opening go by it, so that a
  // change of the working folder or another name for the file finds the
  // same ones (DbfTablePath). Empty until then.
  std::string ResolvedName;
  // A journal found beside the table at its opening that belongs to another
  // file: left as it is, named here so that programs can say so; empty when
  // there is none.
  std::string ForeignJournal;
  dbf::platform::File File;
  std::array<std::uint8_t, 32> HeaderImage{};  // first 32 header bytes
  std::uint8_t State = Closed;
  bool HasMemo = false;
  DbfText<8> LastUpdate;  // MM/DD/YY
  std::int32_t RecordCount = 0;
  std::uint16_t HeaderLength = 0;  // file offset of record 1
  std::uint16_t RecordLength = 0;  // bytes per record, deletion flag included
  std::int16_t FieldCount = 0;
  std::vector<DbfField> Fields;
  std::vector<std::uint8_t> RecordBuffer;  // byte 0 is the deletion flag
};

// The status pair: one for each thread, so that threads that work on distinct
// handles never see each other's codes (one handle is used by one thread at a
// time). DbfError is 0 and DbfOk false before a thread's first operation.
// constinit: no thread needs an initialiser call before its first access.
extern constinit thread_local std::int16_t DbfError;
extern constinit thread_local bool DbfOk;

// The words beside DbfError, for callers of these functions that report a
// failure: the text of the thread's last failure, NUL-terminated, as
// DbfStatusText (value/value.h) gives it for the code now in DbfError; ""
// while DbfError is 0. Like the pair, it belongs to the thread: another
// thread's failures never change it. The text is static (it outlives every
// later operation), taken from the one list of codes (platform/codes.def).
const char* DbfLastMessage();

// Creates a dBase III table file (emptying one of that name) from fieldCount
// fields and leaves the handle Modified with RecordCount 0 and a record buffer
// of spaces; a table with an M field also gets its memo file (DbfMemoFileName)
// holding the header block. Writes each field's Offset back into fields, and
// Decimals 0 for every type but N. Fails with ErrBadField, creating no file,
// for a count outside 0..128, a type outside ValidFieldTypes, or a name the
// format cannot give back (one holding a NUL, or starting with the terminator
// byte 0x0D); with IoAlreadyOpen while the handle's file is open and with
// IoBadName for a name longer than FileNameCapacity, touching nothing; with
// IoFileInUse, emptying nothing, while another handle holds the file open;
// with an I/O code when the file cannot be created or its header written
// (the file is then closed again and nothing is obtained). A refused
// creation leaves the handle exactly as it was. A journal left beside the
// name (DbfJournalFileName) is removed once the file is emptied: it belongs
// to the table that was there before.
void DbfCreate(DbfTable& table, std::string_view fileName, std::int16_t fieldCount,
               DbfField* fields);

// Opens the dBase III or dBase II table named by table.FileName and parses its
// header. On success State is Opened and Fields, RecordBuffer are obtained,
// and the handle holds a shared lock: other handles may read the table, none
// may write it. A table the caller may only read opens read-only: its writes
// fail with IoAccessDenied. IoFileInUse while another handle writes the
// table; IoBadName when FileName was cut (a store longer than it holds).
// When complete records stand before a final end marker beyond the header's
// count (a writer stopped before its close), RecordCount is the larger count,
// and a handle that can write it at once is Modified so that its close
// stamps it.
// Before the header is read, a journal that an interrupted transaction left
// (DbfJournalFileName) is played back into the table and its memo file,
// under the exclusive lock (IoFileInUse while another handle reads the
// table: retry later); a handle that cannot write the files or their folder
// refuses the open with ErrHotJournal rather than show half a transaction.
// Refuses with ErrNotDbf a file that is not a table or whose header is cut
// short or malformed, and with ErrBadField one whose field is invalid or whose
// fields do not fit the record; the file is then closed and nothing is held.
// When the header cannot be read at all, the file stays open: DbfClose it.
void DbfOpen(DbfTable& table);

// Loads record n (from 1) into RecordBuffer. ErrBeyondEof for n above
// RecordCount (buffer unchanged); ErrPartialRecord when the file ends inside
// the record (the bytes read stand at the start of the buffer); the invalid
// position code for n below 1.
void DbfReadRecord(DbfTable& table, std::int32_t n);

// Stores RecordBuffer as record n; n beyond the end stores it as record
// RecordCount + 1, with the end marker behind it in the same write. On
// success State is Modified. On failure RecordCount is what it was before
// the call. n below 1, a negative RecordCount, or a record beyond 2^31 - 1
// (beyond 65,535 in a dBase II table) is refused with the invalid position
// code before any file access. The first write raises the handle's lock to
// exclusive: IoFileInUse, nothing written, while another handle has the
// table open. A handle whose RecordBuffer is shorter than RecordLength gives
// the not-open code (13), as does one that was never opened.
void DbfWriteRecord(DbfTable& table, std::int32_t n);

// Stores RecordBuffer as the new last record.
void DbfAppendRecord(DbfTable& table);

// A file that belongs beside a table file: the table's extension (or,
// without one, nothing) is replaced by extension, given in lower case and
// written in upper case when the table's is ("DATA.DBF" with "dbt" gives
// "DATA.DBT"; an extension without letters counts as lower case).
std::string DbfSiblingFileName(std::string_view tableFileName, std::string_view extension);

// The memo file that belongs to a table file (extension dbt).
std::string DbfMemoFileName(std::string_view tableFileName);

// Finds the file of a kind that stands beside a table, whatever case the
// copying left its name in: DbfSiblingFileName's name first, then the same
// with the extension in the other case, then the whole last part of the
// name in lower case, then in upper case, then a lower-case stem with an
// upper-case extension and the reverse (never the table itself). name
// learns the first that exists (IoOk), or DbfSiblingFileName's when none
// does (IoFileNotFound); another I/O code when a look fails.
std::int16_t DbfFindSibling(std::string_view tableFileName, std::string_view extension,
                            std::string& name);

// The name a table's companions go by: ResolvedName once learned, else
// FileName.
std::string_view DbfTablePath(const DbfTable& table);

// Closes the table. A Modified table first gets today's date and its record
// count in the first eight header bytes and the end marker 0x1A behind the
// last record; when either write fails, the table stays Modified and open, so
// a later DbfClose retries. A failure no retry can mend (a negative count, a
// marker beyond any position the file can have, a read-only file) still
// closes the file and reports the code. On success State is Closed and the
// buffers are given back. A handle whose file is not open fails with the
// not-open code; one inside a transaction with ErrInTransaction (commit or
// roll back first).
void DbfClose(DbfTable& table);

// Makes the table durable without closing it: a Modified table gets its date,
// count and end marker as at close, then what the handle wrote is synced
// (fdatasync; a handle that only read makes no system call) and State is
// Opened. The handle keeps its locks.
void DbfFlush(DbfTable& table);

// Parks an open handle between units of work: flushes it, then releases its
// lock, so that other handles may write the table meanwhile. Until
// DbfRelock, its reads and writes fail with IoFileInUse. ErrInTransaction
// inside a transaction (another handle would take its journal for hot).
void DbfUnlock(DbfTable& table);

// Locks a parked handle again: opens the table's name anew as DbfOpen does
// (so a hot journal is played back and a recovered count taken) and takes
// its count, date and state. A file that replaced the old one meanwhile (by
// rename, or re-created in place) is followed when its layout (version,
// header and record length, every field descriptor) is the same; otherwise
// the handle is closed and given back (State Closed, nothing to write
// through) with ErrTableReplaced. On any other failure (IoFileInUse while
// another handle writes the table; ErrNotDbf and the rest of DbfOpen's
// refusals) the handle stays parked, holding no lock. The table's File is a
// new descriptor afterwards. ErrInTransaction inside a transaction.
void DbfRelock(DbfTable& table);

// ---------------------------------------------------------------------------
// Transactions: a rollback journal beside the table.
//
// Outside a transaction every write reaches the file at once (and is durable
// at DbfFlush or DbfClose). Inside one, the table's and its memo file's
// writes are kept in memory and spilled through the journal
// (DbfJournalFileName), so that a process killed at any moment leaves both
// files as they were before DbfBegin or, once DbfCommit removed the journal,
// as they are after it: the next opener of the table (DbfOpen, DbfRelock)
// plays a journal it finds back before it reads anything.
// ---------------------------------------------------------------------------

// The state of one transaction, held by the caller. Move-only; it must not
// outlive the table handle and its memo file while open. One that ends while
// still open rolls its files back as far as it can (the handle's in-memory
// state is then stale: close it).
struct DbfTransaction {
  std::unique_ptr<dbf::platform::WriteBack> Store;  // nullptr when none is open
  // Kept bytes beyond which writes are spilled through the journal before
  // the commit.
  std::size_t SpillBound = dbf::platform::WriteBackDefaultBound;
  // Whether a table with more than one hard link may be written: its
  // journal is named after the name it was opened by, and openers through
  // another name do not find it (they may read half a transaction, or a
  // later writer through that name may have its journal played over).
  bool AcceptLinks = false;
  // The table's link count, learned by DbfBegin (for ErrLinkedTable's message).
  std::uint64_t Links = 0;
  // The handle's state at DbfBegin, put back by DbfRollback.
  std::int32_t RecordCount = 0;
  std::array<std::uint8_t, 32> HeaderImage{};
  std::uint8_t State = Closed;
  DbfText<8> LastUpdate;
};

// The journal of a table file: its name with "-journal" behind it
// (platform::CompanionName: a last part that would pass 255 bytes is
// shortened by a fixed rule, the same for every opener).
std::string DbfJournalFileName(std::string_view tableFileName);

// Plays back a journal that an interrupted transaction left beside the
// table whose File was just opened, as DbfOpen does before it reads the
// header: for openers of their own, which call it before they read a byte.
// Nothing happens when there is none (one stat). ErrHotJournal when the
// handle cannot write the files or their folder, IoFileInUse while another
// handle reads the table; on any failure the file is closed.
void DbfRecoverJournal(DbfTable& table);

// Starts a transaction on an open, locked table and, when memo is not
// nullptr, its memo file (DbfMemoFile::File, open): remembers both files'
// lengths and the handle's RecordCount, HeaderImage, State and LastUpdate.
// Writes nothing and takes no new lock; the first write raises the lock to
// exclusive as outside a transaction. IoFileNotOpen for a table that is not
// open, IoFileInUse for a parked one (DbfUnlock), IoAlreadyOpen when the
// transaction or either file is already in one; ErrForeignJournal while a
// journal of another file stands beside the table; ErrLinkedTable for a
// table with more than one hard link unless transaction.AcceptLinks.
void DbfBegin(DbfTable& table, DbfTransaction& transaction, dbf::platform::File* memo);

// Commits: a Modified table gets its date, count and end marker as DbfFlush
// gives them; the kept writes are spilled through the journal, each file is
// cut to its final length, both are synced, and the journal is removed (the
// commit point) and its folder synced. The handle keeps its lock and is
// Opened. A transaction with no write makes no journal and no sync. When the
// commit fails before the journal is gone, the transaction stays open:
// DbfRollback it (or, after a crash, the next opener rolls it back).
// ErrNoTransaction when none is open.
void DbfCommit(DbfTable& table, DbfTransaction& transaction);

// One transaction over several tables, as DbfCommitTogether takes them.
struct DbfCommitPart {
  DbfTable* Table = nullptr;
  DbfTransaction* Transaction = nullptr;
  bool Failed = false;     // set on the part whose step failed
  bool Committed = false;  // its writes are committed (also when DbfError tells of a late failure)
};

// Commits every part's transaction as one: each Modified table gets its
// date, count and end marker, and then either every table and memo file is
// as after the commit or every one as before it, whatever fails and wherever
// the process stops (a super-journal beside the first part's table names
// every journal; its removal is the commit point). On success each handle is
// Opened and its transaction closed. On a failure before the commit point
// every part is rolled back as DbfRollback does (its handle's state put
// back; the caller re-opens its memo file); a part whose rollback failed
// keeps its transaction open (DbfRollback it, or let the next opener roll it
// back), the others are closed. DbfError is the first failure, and that
// part is marked Failed (none for the super-journal's own). A failure after
// the commit point (the folder sync of the super-journal's removal) is
// reported with every part Committed. Parts whose
// transaction wrote nothing only end. ErrNoTransaction when a part has none
// open; nothing is done then.
void DbfCommitTogether(DbfCommitPart* parts, std::size_t count);

// Rolls back: drops the kept writes; when some were spilled, plays the
// journal back, cuts both files to their original lengths, syncs them and
// removes the journal. Puts back the handle's RecordCount, HeaderImage, State
// and LastUpdate. The caller re-opens its DbfMemoFile afterwards (its
// NextFree and Size are stale). On failure the transaction stays open:
// retry, or close the handle and let the next opener roll it back.
// ErrNoTransaction when none is open.
void DbfRollback(DbfTable& table, DbfTransaction& transaction);
