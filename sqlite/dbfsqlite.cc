// The dbf virtual-table module: dBase tables read and written through the
// table library, its value layer and its memo files.
//
// One handle per virtual table, shared by its cursors. Between statements
// the handle is parked: it holds no lock, so that other connections and
// processes can read and write the file; the first cursor or transaction of
// the next statement takes the lock again (DbfRelock: the current count, a
// killed writer's journal played back, a replaced file followed or refused).
// A transaction keeps the lock until it ends: the shared lock from its
// first read, the exclusive lock from its first write.
//
// Writes go through the table library's journal: the first write of
// SQLite's transaction begins one over the table and its memo file, and
// SQLite's commit is the journal's, so that a process killed at any moment
// leaves both files as they were before the transaction or after it. For
// savepoints and a statement that fails half-way, the module keeps the old
// bytes of what it writes and writes them back through the same transaction.
#include "sqlite/dbfsqlite.h"

#ifdef SQLITE_CORE
#include <sqlite3.h>
#else
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbf.h"
#include "dbf/version.h"
#include "family/family.h"
#include "memo/memo.h"
#include "platform/platform.h"
#include "scan/scan.h"
#include "value/value.h"

namespace {

namespace pf = dbf::platform;

// The hidden columns follow the fields.
constexpr int DeletedColumn = 0;  // offsets from FieldCount
constexpr int InvalidColumn = 1;

// xBestIndex plans, as bits of idxNum; the arguments follow in this order.
constexpr int PlanEqual = 1;
constexpr int PlanAbove = 2;    // rowid > x
constexpr int PlanAtLeast = 4;  // rowid >= x
constexpr int PlanBelow = 8;    // rowid < x
constexpr int PlanAtMost = 16;  // rowid <= x

struct Cursor;
struct Table;

// What the module keeps per connection: the connection, for its busy timeout
// and its transaction state, and its tables, so that a statement of any of
// them can release the locks a finished transaction's reads left held.
struct Connection {
  sqlite3* Db = nullptr;
  std::vector<Table*> Tables;
};

// The old bytes of a range of one of the table's files, put back when the
// transaction rolls back to a savepoint taken before they were written.
struct Undo {
  bool Memo = false;  // the memo file, else the table file
  std::int64_t Position = 0;
  std::size_t Length = 0;  // bytes in UndoBytes, from the sum of those before
};

// Where the open transaction stood when a savepoint was taken.
struct Mark {
  bool Begun = false;  // the journal's transaction had begun
  std::size_t Undos = 0;
  std::size_t UndoBytes = 0;
  std::int32_t RecordCount = 0;
  std::int64_t TableLength = 0;
  std::int64_t MemoLength = 0;
  std::uint32_t MemoNextFree = 0;
};

struct Table : sqlite3_vtab {
  Table() : sqlite3_vtab{} {}
  std::string Name;  // the virtual table's name, for messages
  std::string Path;
  std::string Encoding;
  bool KeepDeleted = false;
  bool AcceptLinks = false;  // 'links=accept': write a table with other hard links
  DbfTable Handle;
  DbfCodePage CodePage;
  DbfMemoFile Memo;
  bool HasMemoFields = false;
  // A table DbfOpen refuses (another version of the xBase family, a type or
  // size dBase III has not) is read through the family opener, read only:
  // Handle then holds its records (moved out of Family.Table), Family its
  // fields and memo file, and Columns the field behind each column (the
  // hidden _NullFlags left out). Nothing is locked: the family's handles
  // never write.
  bool IsFamily = false;
  DbfFamilyTable Family;
  std::vector<int> Columns;
  // Each column's field name as stored: the whole name area, 11 characters
  // where a writer filled it (DbfField keeps 10); and as the column is named.
  std::vector<std::string> RawNames;
  std::vector<std::string> ColumnNames;
  // Why the handle can no longer be used (its file was replaced by one of
  // another layout); empty while it can.
  std::string Lost;

  Connection* Owner = nullptr;
  bool Parked = false;         // no lock held; Unpark before touching the file
  int Cursors = 0;             // cursors open
  bool InTransaction = false;  // between xBegin and xCommit or xRollback
  // The shared lock is kept after a statement that read the table inside an
  // explicit transaction, so that the transaction reads one state.
  bool HeldForReads = false;
  // The cursor whose record stands in Handle.RecordBuffer, if any.
  Cursor* BufferOwner = nullptr;
  // The open cursors, so that a step that uses the handle's file can first
  // stop a scan reading it on another thread (QuietScans).
  std::vector<Cursor*> OpenCursors;

  // The journal's transaction, begun by the first write of SQLite's.
  DbfTransaction Journal;
  bool MemoLocked = false;  // the memo file's write lock was taken
  // The savepoint undo: old bytes of what was written, newest last.
  std::vector<Undo> Undos;
  std::vector<std::uint8_t> UndoBytes;
  std::vector<Mark> Savepoints;  // by SQLite's savepoint level
  Mark Row;                      // where the row being written began
  bool RowMarked = false;

  // Counts the steps that may have written the table file, so that a
  // cursor knows when the records it read ahead may have changed.
  std::uint64_t Writes = 0;

  std::vector<std::uint8_t> Before;  // a record's bytes before an UPDATE or DELETE
  DbfValue Old;                      // a field's value before an UPDATE
  std::string Scratch;
};

// How a field's value comes out of a scan's block: a whole number (INTEGER,
// or its text beyond 64 bits), a double, a logical, a text, a family field
// (whose decoded column says what each row holds), or not from the block at
// all (a dBase III memo, read per record).
enum class Way : std::uint8_t { Whole, Real, Logical, Text, Family, PerRecord };

// Where a field's column for the current block comes from: the scan's batch
// (decoded on its threads) or the field's own batch (decoded here, the first
// time a row asks for the field).
struct Source {
  const DbfBatch* Batch = nullptr;
  std::size_t Column = 0;
};

struct Cursor : sqlite3_vtab_cursor {
  Cursor() : sqlite3_vtab_cursor{} {}
  std::int64_t Record = 0;  // the current record number
  std::int64_t Last = 0;    // the last record number the plan asks for
  bool AtEnd = true;
  // This cursor's record, kept while another cursor uses the table's buffer.
  std::vector<std::uint8_t> Saved;
  bool HasSaved = false;
  DbfValue Value;
  std::string Text;
  // The current block: Records (BlockRows records from BlockFirst on) and
  // their deletion flags. A rowid = x plan reads its record into Reader's
  // own block; every other plan goes through the library's scan, whose
  // batch (Model) holds the columns the statement uses. A field the scan
  // does not decode (a memo, a column the plan did not name) is decoded from
  // the block's records through Fields, the first time a row asks for it.
  DbfBatch Reader;
  DbfScan Scan;
  bool Direct = false;        // the plan is rowid = x: no scan
  bool Scanning = false;      // the block is the scan's
  bool ScanThreaded = false;  // the scan reads and decodes on threads of its own
  // Another cursor or a write used the handle during this cursor's
  // statement: its scans stay on the caller's thread from then on, rather
  // than start threads again only to stop them at the next use.
  bool Shared = false;
  DbfBatch Model;                          // the scan's columns
  std::uint64_t Used = ~std::uint64_t{0};  // the plan's columns (SQLite's colUsed)
  std::vector<int> InScan;                 // per field: its column in Model, or -1
  const std::uint8_t* Records = nullptr;
  const std::uint8_t* Deleted = nullptr;
  std::vector<DbfBatch> Fields;       // one column each; dBase III memos are read per row
  std::vector<std::uint8_t> Decoded;  // per field: NotDecoded or how, for the current block
  std::vector<Source> Sources;        // per field, once decoded for the current block
  // How each field's value comes out of the block, chosen when the scan is
  // prepared, so that Column neither looks the field up nor asks its type.
  std::vector<Way> Ways;
  std::int64_t BlockFirst = 0;  // record number of the block's first row
  std::int32_t BlockRows = 0;
  std::uint64_t BlockWrites = 0;  // the table's Writes when the block was read
  bool Prepared = false;
  bool ModelPrepared = false;
};

// Whether the journal's transaction is open: the table was written since
// SQLite's transaction began.
bool Writing(const Table& table) { return table.Journal.Store != nullptr; }

int RollBackAll(Table& table);

// A rollback that failed (an I/O error while the journal was played back)
// left the journal's transaction open after SQLite's ended: it is retried
// before the table is read or written again.
int FinishRollback(Table& table) {
  if (!Writing(table) || table.InTransaction) return SQLITE_OK;
  return RollBackAll(table);
}

Table& TableOf(sqlite3_vtab* vtab) { return *static_cast<Table*>(vtab); }
Cursor& CursorOf(sqlite3_vtab_cursor* cursor) { return *static_cast<Cursor*>(cursor); }
Table& TableOf(sqlite3_vtab_cursor* cursor) { return TableOf(cursor->pVtab); }

// Runs a callback's body; nothing may be thrown back into SQLite.
template <typename Body>
int Guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
}

int ResultCodeOf(std::int16_t status) {
  if (status == pf::IoFileInUse) return SQLITE_BUSY;
  if (status == pf::IoNoMemory) return SQLITE_NOMEM;
  if (status == pf::IoDiskFull) return SQLITE_FULL;
  return SQLITE_ERROR;
}

std::string StatusText(std::int16_t status) {
  return std::string(DbfStatusText(status)) + " (" + std::to_string(status) + ")";
}

char* CopyMessage(const std::string& message) { return sqlite3_mprintf("%s", message.c_str()); }

int Fail(Table& table, int resultCode, const std::string& message) {
  sqlite3_free(table.zErrMsg);
  table.zErrMsg = CopyMessage("dbf table " + table.Name + ": " + message);
  return resultCode;
}

int FailStatus(Table& table, const std::string& what, std::int16_t status) {
  return Fail(table, ResultCodeOf(status), what + ": " + StatusText(status));
}

// ---------------------------------------------------------------------------
// Parking: no lock between statements.
// ---------------------------------------------------------------------------

void OpenMemo(Table& table) {
  if (table.HasMemoFields) DbfMemoOpen(table.Memo, table.Handle);
}

// Releases every lock; the handle stays usable after Unpark. A table written
// since its last flush is flushed first (count, date, end marker, sync); one
// that was only read has nothing to make durable.
std::int16_t Park(Table& table) {
  table.HeldForReads = false;
  if (table.Parked || table.IsFamily) return 0;
  table.BufferOwner = nullptr;
  DbfMemoClose(table.Memo);
  // A table that was only read has nothing to flush or sync.
  DbfUnlock(table.Handle);
  if (DbfError == 0) table.Parked = true;
  return DbfError;
}

// The connection's busy timeout in milliseconds (PRAGMA busy_timeout, the
// shell's .timeout); 0 when none is set or a busy handler of its own is.
int BusyTimeout(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int timeout = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    timeout = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  return timeout;
}

// Every connection of the process the module is registered on.
std::vector<Connection*>& Connections() {
  static std::vector<Connection*> connections;
  return connections;
}

void ReleaseEndedReads(Connection* connection);

// Runs a step that takes a lock; while another handle holds the table
// (IoFileInUse) it is retried, as SQLite's own busy handler retries its
// locks, until the connection's busy timeout has passed. The holder may be
// another connection of this process whose transaction has ended without
// the module hearing of it: those locks go first.
template <typename Step>
std::int16_t WaitingForLock(const Table& table, Step step) {
  std::int16_t status = step();
  if (status != pf::IoFileInUse || table.Owner == nullptr) return status;
  for (Connection* connection : Connections()) ReleaseEndedReads(connection);
  status = step();
  if (status != pf::IoFileInUse) return status;
  static constexpr std::array<int, 12> Delays = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  int timeout = BusyTimeout(table.Owner->Db);
  int waited = 0;
  for (std::size_t k = 0; status == pf::IoFileInUse && waited < timeout; ++k) {
    int delay = std::min(Delays[std::min(k, Delays.size() - 1)], timeout - waited);
    sqlite3_sleep(delay);
    waited += delay;
    status = step();
  }
  return status;
}

// Takes the shared lock again and learns the header's current count; the
// memo file is opened again, as another writer may have grown it.
int Unpark(Table& table) {
  if (!table.Parked || table.IsFamily) return SQLITE_OK;
  if (!table.Lost.empty()) return Fail(table, SQLITE_ERROR, table.Lost);
  // The relock opens the name anew: it plays back the journal of a writer
  // that was killed, takes the count of records a killed writer appended,
  // and follows a file that replaced the table with the same layout.
  std::int16_t status = WaitingForLock(table, [&] {
    DbfRelock(table.Handle);
    std::int16_t step = DbfError;
    if (step == 0) {
      OpenMemo(table);
      // A memo file being written elsewhere is busy, not unreadable.
      if (table.HasMemoFields && table.Memo.OpenError == pf::IoFileInUse) {
        step = pf::IoFileInUse;
        DbfMemoClose(table.Memo);
      }
    }
    // A refused relock holds no lock either.
    if (step != 0) pf::FileUnlock(table.Handle.File);
    return step;
  });
  if (status == ErrTableReplaced) {
    // The handle let go of the old file: nothing can be written through it.
    DbfMemoClose(table.Memo);
    table.Lost = table.Path +
                 " was replaced by a table of another layout since it was connected; "
                 "drop and create the virtual table again: " +
                 StatusText(status);
    return Fail(table, SQLITE_ERROR, table.Lost);
  }
  if (status == pf::IoFileInUse) {
    return Fail(
        table, SQLITE_BUSY,
        table.Path + " is being written by another connection or process: " + StatusText(status));
  }
  if (status != 0) return FailStatus(table, table.Path, status);
  table.Parked = false;
  return SQLITE_OK;
}

// Releases the locks that reads of an explicit transaction kept, once the
// connection is out of that transaction. SQLite tells a virtual table of the
// end of a transaction only when the table was written in it, so the module
// looks at every statement of its tables (planning, opening a cursor,
// beginning a write): a connection back in autocommit mode has ended it.
void ReleaseEndedReads(Connection* connection) {
  if (connection == nullptr || sqlite3_get_autocommit(connection->Db) == 0) return;
  for (Table* table : connection->Tables) {
    if (table->HeldForReads && !table->InTransaction && table->Cursors == 0) Park(*table);
  }
}

// Parks a table whose statement is done, unless it keeps its lock for the
// explicit transaction the connection is in.
std::int16_t ParkAfterStatement(Table& table) {
  if (table.Owner != nullptr && sqlite3_get_autocommit(table.Owner->Db) == 0) {
    table.HeldForReads = true;
    return 0;
  }
  return Park(table);
}

// ---------------------------------------------------------------------------
// Connecting
// ---------------------------------------------------------------------------

// An argument as written in CREATE VIRTUAL TABLE, without its quotes.
std::string Unquote(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    char quote = text.front();
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      out += text[i];
      if (text[i] == quote && text[i + 1] == quote) ++i;
    }
    return out;
  }
  return std::string(text);
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

const char* DeclaredType(const DbfField& field) {
  switch (field.Type) {
    case 'N':
      return field.Decimals == 0 ? "INTEGER" : "REAL";
    case 'L':
      return "INTEGER";
    default:
      return "TEXT";
  }
}

// The family's types: integers INTEGER, doubles and currency REAL,
// timestamps TEXT in the ISO form, bytes BLOB.
const char* FamilyDeclaredType(const DbfFamilyTable& family, const DbfFamilyField& field) {
  bool binary = (field.Flags & DbfFieldBinary) != 0;
  if (DbfFamilyIsMemoType(family.Version, field.Type)) {
    return field.Type == 'M' && !binary ? "TEXT" : "BLOB";
  }
  switch (field.Type) {
    case 'N':
    case 'F':
      return field.Decimals == 0 ? "INTEGER" : "REAL";
    case 'I':
    case '+':
    case 'L':
      return "INTEGER";
    case 'B':
    case 'O':
    case 'Y':
      return "REAL";
    case 'C':
    case 'V':
      return binary ? "BLOB" : "TEXT";
    case 'D':
    case 'T':
    case '@':
      return "TEXT";
    default:
      return "BLOB";
  }
}

// The CREATE TABLE statement that declares the columns; an empty result and
// a message when a field name cannot be a column. Repeated names (compared
// without regard to case) and names of the hidden columns are renamed as the
// command's export renames them: the first free of _2, _3, ...
std::string Schema(Table& table, std::string& message) {
  const DbfTable& h = table.Handle;
  std::vector<std::string> names;
  std::size_t count = table.IsFamily ? table.Columns.size() : h.Fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view raw = table.RawNames[i];
    std::string name;
    if (raw.empty()) {
      message = "field " + std::to_string(i + 1) + " has no name";
      return {};
    }
    DbfDecodeText(table.CodePage, raw, name);
    if (DbfError != 0) {
      message = "field " + std::to_string(i + 1) +
                " has a name that is not text: " + StatusText(DbfError);
      if (DbfError == ErrNoCodePage) message += "; name its code page with 'encoding=NAME'";
      return {};
    }
    names.push_back(std::move(name));
  }
  std::vector<std::string> renamed;
  names = DbfUniqueNames(names, {"_deleted", "_invalid"}, renamed);
  table.ColumnNames = names;
  for (const std::string& note : renamed) {
    sqlite3_log(SQLITE_WARNING, "dbf table %s: field names repeat; column %s", table.Name.c_str(),
                note.c_str());
  }
  std::string schema = "CREATE TABLE x(";
  for (std::size_t i = 0; i < count; ++i) {
    const DbfFamilyField* family =
        table.IsFamily ? &table.Family.Fields[static_cast<std::size_t>(table.Columns[i])] : nullptr;
    schema += QuoteIdentifier(names[i]) + " " +
              (family != nullptr ? FamilyDeclaredType(table.Family, *family)
                                 : DeclaredType(h.Fields[i])) +
              ", ";
  }
  schema += "_deleted INTEGER HIDDEN, _invalid TEXT HIDDEN)";
  return schema;
}

// The rest of Connect for a table the family opener opened.
int ConnectFamily(sqlite3* db, std::unique_ptr<Table>& table, Connection* connection,
                  sqlite3_vtab** vtab, char** error) {
  DbfFamilyTable& family = table->Family;
  DbfFamilyCodePageOpen(table->CodePage, family, table->Encoding);
  if (DbfError != 0) {
    std::int16_t status = DbfError;
    DbfFamilyClose(family);
    *error = CopyMessage("dbf table " + table->Name + ": encoding '" + table->Encoding +
                         "': " + StatusText(status));
    return SQLITE_ERROR;
  }
  if (family.Memo.Kind != DbfFamilyMemoKind::None && !family.Memo.File.Available) {
    std::string message =
        "memo file " + family.Memo.Name + " cannot be read: " + family.Memo.OpenReason;
    DbfFamilyClose(family);
    *error = CopyMessage("dbf table " + table->Name + ": " + table->Path + ": " + message);
    return SQLITE_ERROR;
  }
  table->IsFamily = true;
  table->Handle = std::move(family.Table);
  for (std::size_t i = 0; i < family.Fields.size(); ++i) {
    if (family.Fields[i].Hidden) continue;
    table->Columns.push_back(static_cast<int>(i));
    table->RawNames.emplace_back(family.Fields[i].Name.View());
  }
  std::string message;
  std::string schema = Schema(*table, message);
  int rc = schema.empty() ? SQLITE_ERROR : sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK) {
    if (!schema.empty()) message = std::string("cannot declare its columns: ") + sqlite3_errmsg(db);
    DbfMemoClose(family.Memo.File);
    DbfClose(table->Handle);
    *error = CopyMessage("dbf table " + table->Name + ": " + table->Path + ": " + message);
    return rc;
  }
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  table->Parked = true;  // and stays so: nothing is locked
  connection->Tables.push_back(table.get());
  *vtab = table.release();
  return SQLITE_OK;
}

int Connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** vtab,
            char** error) {
  *vtab = nullptr;
  return Guarded([&] {
    auto* connection = static_cast<Connection*>(aux);
    ReleaseEndedReads(connection);
    auto table = std::make_unique<Table>();
    table->Name = argc > 2 ? argv[2] : "?";
    if (argc < 4) {
      *error = CopyMessage("dbf table " + table->Name +
                           ": name the table file: USING dbf('file.dbf' [, 'encoding=CP850'] "
                           "[, 'deleted=keep'])");
      return SQLITE_ERROR;
    }
    table->Path = Unquote(argv[3]);
    for (int i = 4; i < argc; ++i) {
      std::string option = Unquote(argv[i]);
      if (option.rfind("encoding=", 0) == 0) {
        table->Encoding = option.substr(9);
      } else if (option == "deleted=keep") {
        table->KeepDeleted = true;
      } else if (option == "deleted=hide") {
        table->KeepDeleted = false;
      } else if (option == "links=accept") {
        table->AcceptLinks = true;
      } else if (option == "links=refuse") {
        table->AcceptLinks = false;
      } else {
        *error = CopyMessage("dbf table " + table->Name + ": unknown argument '" + option +
                             "' (expected 'encoding=NAME', 'deleted=keep' or 'links=accept')");
        return SQLITE_ERROR;
      }
    }
    DbfTable& h = table->Handle;
    h.FileName = table->Path;
    if (table->Path.empty() || h.FileName.View() != table->Path) {
      *error = CopyMessage("dbf table " + table->Name + ": the file name '" + table->Path +
                           "' is empty or longer than " +
                           std::to_string(h.FileName.Bytes.size() - 1) + " characters");
      return SQLITE_ERROR;
    }
    table->Owner = connection;
    std::int16_t opened = WaitingForLock(*table, [&] {
      DbfOpen(h);
      std::int16_t step = DbfError;
      if (step != 0 && pf::FileIsOpen(h.File)) pf::FileClose(h.File);
      return step;
    });
    // The family opener reads what DbfOpen refuses: every other version and
    // dBase III tables beyond its limits. Refused by both, the family's
    // sentence names what it found, as the command and dbfio say it.
    if (opened == ErrNotDbf || opened == ErrBadField) {
      DbfFamilyOpen(table->Family, table->Path);
      if (DbfError == 0) return ConnectFamily(db, table, connection, vtab, error);
      if (!table->Family.Message.empty()) {
        *error = CopyMessage("dbf table " + table->Name + ": cannot open " + table->Path + ": " +
                             table->Family.Message);
        return ResultCodeOf(opened);
      }
    }
    if (opened != 0) {
      std::int16_t status = opened;
      *error = CopyMessage("dbf table " + table->Name + ": cannot open " + table->Path + ": " +
                           StatusText(status));
      return ResultCodeOf(status);
    }
    if (!h.ForeignJournal.empty()) {
      // Read as it stands; writes are refused while the journal is there.
      sqlite3_log(SQLITE_WARNING,
                  "dbf table %s: %s: the journal %s beside it belongs to another file; it was "
                  "left alone",
                  table->Name.c_str(), table->Path.c_str(), h.ForeignJournal.c_str());
    }
    DbfCodePageOpen(table->CodePage, h, table->Encoding);
    if (DbfError != 0) {
      std::int16_t status = DbfError;
      DbfClose(h);
      *error = CopyMessage("dbf table " + table->Name + ": encoding '" + table->Encoding +
                           "': " + StatusText(status));
      return SQLITE_ERROR;
    }
    for (const DbfField& f : h.Fields) table->HasMemoFields = table->HasMemoFields || f.Type == 'M';
    DbfFamilyFieldNames(h, table->RawNames);
    // Without its memo file every memo would read as NULL: refused, naming
    // the file, as the command refuses it. A memo file another writer holds
    // is only busy, and is judged again at each statement.
    if (table->HasMemoFields) {
      OpenMemo(*table);
      std::int16_t why = table->Memo.Available ? 0 : table->Memo.OpenError;
      DbfMemoClose(table->Memo);
      if (why != 0 && why != pf::IoFileInUse) {
        DbfClose(h);
        *error = CopyMessage("dbf table " + table->Name + ": " + table->Path + ": memo file " +
                             DbfMemoFileName(table->Path) + " cannot be read: " + StatusText(why));
        return SQLITE_ERROR;
      }
    }
    std::string message;
    std::string schema = Schema(*table, message);
    if (schema.empty()) {
      DbfClose(h);
      *error = CopyMessage("dbf table " + table->Name + ": " + table->Path + ": " + message);
      return SQLITE_ERROR;
    }
    int rc = sqlite3_declare_vtab(db, schema.c_str());
    if (rc != SQLITE_OK) {
      DbfClose(h);
      *error = CopyMessage("dbf table " + table->Name + ": " + table->Path +
                           ": cannot declare its columns: " + sqlite3_errmsg(db));
      return rc;
    }
    // Only SQL the connection's own user writes may reach a table file: a
    // view or trigger that a database file's schema brings along may not.
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    std::int16_t status = Park(*table);
    if (status != 0) {
      *error =
          CopyMessage("dbf table " + table->Name + ": " + table->Path + ": " + StatusText(status));
      return ResultCodeOf(status);
    }
    connection->Tables.push_back(table.get());
    *vtab = table.release();
    return SQLITE_OK;
  });
}

int Disconnect(sqlite3_vtab* vtab) {
  Table* table = &TableOf(vtab);
  int rc = Guarded([&] {
    // SQLite rolls a connection's transaction back before it closes; a
    // transaction still open here is rolled back too, never committed.
    RollBackAll(*table);
    std::int16_t status = Park(*table);
    if (table->IsFamily) DbfMemoClose(table->Family.Memo.File);
    if (pf::FileIsOpen(table->Handle.File)) {
      DbfClose(table->Handle);
      if (status == 0) status = DbfError;
    }
    if (status != 0) {
      sqlite3_log(SQLITE_IOERR, "dbf table %s: closing %s: %s", table->Name.c_str(),
                  table->Path.c_str(), StatusText(status).c_str());
    }
    return SQLITE_OK;
  });
  if (table->Owner != nullptr) {
    auto& tables = table->Owner->Tables;
    tables.erase(std::remove(tables.begin(), tables.end(), table), tables.end());
  }
  sqlite3_free(table->zErrMsg);
  delete table;
  return rc;
}

// DROP TABLE leaves the file alone. It is refused while the table holds
// writes of the open transaction, as "database table is locked" (SQLite
// passes no message of a refused drop on): SQLite would not ask a dropped
// table to commit or roll them back.
int Destroy(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  if (Writing(table)) {
    sqlite3_log(SQLITE_LOCKED,
                "dbf table %s holds writes of the open transaction: COMMIT or "
                "ROLLBACK before dropping it",
                table.Name.c_str());
    return SQLITE_LOCKED;
  }
  return Disconnect(vtab);
}

// ---------------------------------------------------------------------------
// Planning
// ---------------------------------------------------------------------------

bool HasRecentInterfaces() { return sqlite3_libversion_number() >= 3038000; }

// The integer value of a constant right-hand side, when SQLite can tell it.
bool ConstantBound(sqlite3_index_info* info, int constraint, double& out) {
  if (!HasRecentInterfaces()) return false;
  sqlite3_value* value = nullptr;
  if (sqlite3_vtab_rhs_value(info, constraint, &value) != SQLITE_OK || value == nullptr) {
    return false;
  }
  int type = sqlite3_value_numeric_type(value);
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;
  out = sqlite3_value_double(value);
  return true;
}

// The columns of the table's fields (the family's hidden _NullFlags left out).
std::size_t ColumnCount(const Table& table) {
  return table.IsFamily ? table.Columns.size() : table.Handle.Fields.size();
}

// Costs count records read: a full scan reads every record once, a rowid
// plan one positioned read per record it names.
int BestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    ReleaseEndedReads(table.Owner);
    int equal = -1;
    int lower = -1;
    int upper = -1;
    for (int i = 0; i < info->nConstraint; ++i) {
      const auto& c = info->aConstraint[i];
      if (c.usable == 0 || c.iColumn != -1) continue;
      if (c.op == SQLITE_INDEX_CONSTRAINT_EQ && equal < 0) equal = i;
      bool below = c.op == SQLITE_INDEX_CONSTRAINT_LT || c.op == SQLITE_INDEX_CONSTRAINT_LE;
      bool above = c.op == SQLITE_INDEX_CONSTRAINT_GT || c.op == SQLITE_INDEX_CONSTRAINT_GE;
      if (above && lower < 0) lower = i;
      if (below && upper < 0) upper = i;
    }
    double count = std::max(1, table.Handle.RecordCount);
    int plan = 0;
    int argument = 0;
    bool in = false;
    double rows = count;
    if (equal >= 0) {
      plan = PlanEqual;
      info->aConstraintUsage[equal].argvIndex = ++argument;
      info->aConstraintUsage[equal].omit = 1;
      in = HasRecentInterfaces() && sqlite3_vtab_in(info, equal, -1) != 0;
      info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
      rows = 1;
    } else if (lower >= 0 || upper >= 0) {
      double low = 1;
      double high = count;
      bool known = true;
      if (lower >= 0) {
        bool strict = info->aConstraint[lower].op == SQLITE_INDEX_CONSTRAINT_GT;
        plan |= strict ? PlanAbove : PlanAtLeast;
        info->aConstraintUsage[lower].argvIndex = ++argument;
        double bound = 0;
        if (ConstantBound(info, lower, bound)) {
          low = std::max(low, strict ? std::floor(bound) + 1 : std::ceil(bound));
        } else {
          known = false;
        }
      }
      if (upper >= 0) {
        bool strict = info->aConstraint[upper].op == SQLITE_INDEX_CONSTRAINT_LT;
        plan |= strict ? PlanBelow : PlanAtMost;
        info->aConstraintUsage[upper].argvIndex = ++argument;
        double bound = 0;
        if (ConstantBound(info, upper, bound)) {
          high = std::min(high, strict ? std::ceil(bound) - 1 : std::floor(bound));
        } else {
          known = false;
        }
      }
      // Without constants, guess that a bound keeps half the records.
      rows = known ? std::max(0.0, high - low + 1) : count / ((lower >= 0 && upper >= 0) ? 4 : 2);
    }
    info->idxNum = plan;
    // A scan decodes on its threads only the fields the statement uses,
    // named here for Filter (a mask of SQLite's colUsed, in hex); none named
    // is every field. A rowid = x plan decodes what its rows ask for.
    std::size_t columns = ColumnCount(table);
    std::uint64_t every = columns >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << columns) - 1;
    if (plan != PlanEqual && (info->colUsed & every) != every) {
      info->idxStr = sqlite3_mprintf("%llx", static_cast<unsigned long long>(info->colUsed));
      if (info->idxStr == nullptr) return SQLITE_NOMEM;
      info->needToFreeIdxStr = 1;
    }
    info->estimatedRows = static_cast<sqlite3_int64>(std::max(1.0, rows));
    info->estimatedCost = std::max(1.0, rows) + 1;
    // Every plan visits records in ascending order; an IN list is visited in
    // the order SQLite hands its values over, which it does not promise.
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && info->aOrderBy[0].desc == 0 &&
        !in) {
      info->orderByConsumed = 1;
    }
    return SQLITE_OK;
  });
}

// ---------------------------------------------------------------------------
// Cursors
// ---------------------------------------------------------------------------

// Keeps the record of the buffer's owner before the buffer changes hands.
void SaveOwner(Table& table) {
  Cursor* owner = table.BufferOwner;
  if (owner == nullptr) return;
  owner->Saved.assign(table.Handle.RecordBuffer.begin(), table.Handle.RecordBuffer.end());
  owner->HasSaved = true;
  table.BufferOwner = nullptr;
}

// Makes the table's buffer hold the cursor's current record.
void Claim(Table& table, Cursor& cursor) {
  if (table.BufferOwner == &cursor) return;
  SaveOwner(table);
  if (cursor.HasSaved && cursor.Saved.size() == table.Handle.RecordBuffer.size()) {
    std::memcpy(table.Handle.RecordBuffer.data(), cursor.Saved.data(), cursor.Saved.size());
  }
  table.BufferOwner = &cursor;
}

void QuietScans(Table& table);

int Open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  *out = nullptr;
  Table& table = TableOf(vtab);
  return Guarded([&] {
    ReleaseEndedReads(table.Owner);
    int rc = FinishRollback(table);
    if (rc == SQLITE_OK) rc = Unpark(table);
    if (rc != SQLITE_OK) return rc;
    // This cursor will read through the handle: no scan may read it on
    // another thread meanwhile.
    QuietScans(table);
    auto cursor = std::make_unique<Cursor>();
    table.OpenCursors.push_back(cursor.get());
    ++table.Cursors;
    *out = cursor.release();
    return SQLITE_OK;
  });
}

int Close(sqlite3_vtab_cursor* base) {
  Table& table = TableOf(base);
  Cursor* cursor = &CursorOf(base);
  if (table.BufferOwner == cursor) table.BufferOwner = nullptr;
  std::erase(table.OpenCursors, cursor);
  delete cursor;
  --table.Cursors;
  return Guarded([&] {
    if (table.Cursors == 0 && !table.InTransaction) {
      std::int16_t status = ParkAfterStatement(table);
      if (status != 0) return FailStatus(table, "releasing " + table.Path, status);
    }
    return SQLITE_OK;
  });
}

// Records a block holds when the scan has no threads of its own: 64 KiB of
// them, so that a block read again after each write of a statement costs no
// more than that.
constexpr std::size_t ScanBytes = std::size_t{64} * 1024;

// Whether the plan's column mask names column c (bit 63 stands for every
// column from the 64th on, as in SQLite's colUsed).
bool UsesColumn(std::uint64_t used, std::size_t c) {
  return ((used >> std::min<std::size_t>(c, 63)) & 1U) != 0;
}

// The outputs a field's column fills: text; the whole number, or the
// double, of a number; the logical. A family field's number also as text
// (beyond 64 bits) and its whole value (a memo's block).
std::uint8_t DbaseOutputs(const DbfField& field, Way& way) {
  way = Way::Text;
  if (field.Type == 'N') {
    way = field.Decimals == 0 ? Way::Whole : Way::Real;
    return field.Decimals == 0 ? DbfOutInt64 : DbfOutDouble;
  }
  if (field.Type == 'L') {
    way = Way::Logical;
    return DbfOutInt64;
  }
  if (field.Type == 'M') way = Way::PerRecord;
  return DbfOutText;
}

std::uint8_t FamilyOutputs(const DbfFamilyField& field) {
  // Numbers as their declared type: N and F without decimals INTEGER (their
  // text beyond 64 bits), the others REAL.
  bool whole = (field.Type == 'N' || field.Type == 'F') && field.Decimals == 0;
  return whole ? DbfOutText | DbfOutInt64 : DbfOutText | DbfOutInt64 | DbfOutDouble;
}

// Prepares the cursor's batches for the table's fields: one batch per
// field, decoded here when a row asks for a field the scan does not decode
// (memos among them: a dBase III memo is read per record, a family memo
// through the table's one memo handle, which the scan's threads must not
// share), and a reader with no column for the rowid = x plan's record.
void PrepareScan(Table& table, Cursor& cursor) {
  const std::size_t count = ColumnCount(table);
  cursor.Fields.resize(count);
  cursor.Decoded.assign(count, 0);
  cursor.Sources.assign(count, {});
  cursor.Ways.assign(count, Way::Family);
  auto length = static_cast<std::uint16_t>(table.Handle.RecordLength);
  const DbfFamilyTable& family = table.Family;
  for (std::size_t i = 0; i < count; ++i) {
    DbfBatch& batch = cursor.Fields[i];
    batch.Columns.clear();
    std::uint8_t outputs = 0;
    int field = static_cast<int>(i);
    if (table.IsFamily) {
      field = table.Columns[i];
      const DbfFamilyField& f = family.Fields[static_cast<std::size_t>(field)];
      outputs = FamilyOutputs(f);
      DbfBatchAddColumn(batch, field, outputs);
      DbfFamilyUseInBatch(batch, table.Family);
      DbfBatchPrepareFamily(batch, family.Version, family.Fields, family.NullFlagsField, length,
                            table.CodePage);
    } else {
      outputs = DbaseOutputs(table.Handle.Fields[i], cursor.Ways[i]);
      DbfBatchAddColumn(batch, field, outputs);
      DbfBatchPrepare(batch, table.Handle, table.CodePage);
    }
  }
  cursor.Reader.Columns.clear();
  if (table.IsFamily) {
    DbfBatchPrepareFamily(cursor.Reader, family.Version, family.Fields, family.NullFlagsField,
                          length, table.CodePage);
  } else {
    DbfBatchPrepare(cursor.Reader, table.Handle, table.CodePage);
  }
  cursor.BlockRows = 0;
  cursor.Prepared = true;
  cursor.ModelPrepared = false;
}

// The scan's model, made for the first scan of the plan (a rowid = x plan
// needs none): every column the plan uses except memos.
void PrepareModel(Table& table, Cursor& cursor) {
  const DbfFamilyTable& family = table.Family;
  cursor.InScan.assign(cursor.Fields.size(), -1);
  cursor.Model.Columns.clear();
  for (std::size_t i = 0; i < cursor.Fields.size(); ++i) {
    const DbfBatchColumn& own = cursor.Fields[i].Columns[0];
    bool memo = table.IsFamily
                    ? DbfFamilyIsMemoType(family.Version,
                                          family.Fields[static_cast<std::size_t>(own.Field)].Type)
                    : cursor.Ways[i] == Way::PerRecord;
    if (memo || !UsesColumn(cursor.Used, i)) continue;
    cursor.InScan[i] = static_cast<int>(cursor.Model.Columns.size());
    DbfBatchAddColumn(cursor.Model, own.Field, own.Outputs);
  }
  if (table.IsFamily) {
    DbfBatchPrepareFamily(cursor.Model, family.Version, family.Fields, family.NullFlagsField,
                          static_cast<std::uint16_t>(table.Handle.RecordLength), table.CodePage);
  } else {
    DbfBatchPrepare(cursor.Model, table.Handle, table.CodePage);
  }
  cursor.ModelPrepared = true;
}

// The row of the cursor's current record in its block, or -1.
std::int64_t BlockRow(const Cursor& cursor) {
  std::int64_t row = cursor.Record - cursor.BlockFirst;
  return cursor.Prepared && row >= 0 && row < cursor.BlockRows ? row : -1;
}

// A new block, from record first on: every field's column to be decoded
// again.
void NewBlock(Cursor& cursor, std::int64_t first, std::int32_t rows, const std::uint8_t* records,
              const std::uint8_t* deleted) {
  cursor.BlockFirst = first;
  cursor.BlockRows = rows;
  cursor.Records = records;
  cursor.Deleted = deleted;
  std::fill(cursor.Decoded.begin(), cursor.Decoded.end(), 0);
}

// Reads up to count records from first on into the reader's own block, on
// the caller's thread; DbfError as DbfBatchRead sets it.
void ReadDirect(Table& table, Cursor& cursor, std::int64_t first, std::int64_t count) {
  DbfBatchRead(cursor.Reader, table.Handle, static_cast<std::int32_t>(first),
               static_cast<std::int32_t>(count));
  std::int16_t status = DbfError;
  NewBlock(cursor, first, cursor.Reader.Rows, cursor.Reader.Block.data(),
           cursor.Reader.Deleted.data());
  DbfError = status;
}

// Stops every scan of the table that reads on threads of its own, before
// the caller's thread uses the handle's file (another cursor, a write): the
// scan reads through the same descriptor. Its cursor keeps its current
// record, read again on its own, and goes on from the next one through a
// scan on the caller's thread.
void QuietScans(Table& table) {
  for (Cursor* cursor : table.OpenCursors) {
    cursor->Shared = true;
    if (!cursor->ScanThreaded) continue;
    bool current = !cursor->AtEnd && BlockRow(*cursor) >= 0;
    DbfScanClose(cursor->Scan);
    cursor->Scanning = false;
    cursor->ScanThreaded = false;
    NewBlock(*cursor, 0, 0, nullptr, nullptr);
    if (current) ReadDirect(table, *cursor, cursor->Record, 1);
    DbfError = 0;
  }
}

// Whether a scan may read and decode on threads of its own: only while no
// other cursor and no write can use the handle (QuietScans stops it when
// one comes). A write may come once SQLite has begun a transaction on the
// table.
bool MayUseThreads(const Table& table, const Cursor& cursor) {
  return table.Cursors == 1 && !table.InTransaction && !cursor.Shared;
}

// Moves the cursor's block to the scan's next one, from the current record
// on: the open scan's next block while no write came between, else a new
// scan from here to the plan's last record.
std::int16_t NextScanBlock(Table& table, Cursor& cursor, std::int64_t last) {
  bool open = cursor.Scanning && cursor.BlockWrites == table.Writes &&
              cursor.Record == cursor.BlockFirst + cursor.BlockRows;
  if (!open) {
    if (!cursor.ModelPrepared) PrepareModel(table, cursor);
    DbfScanClose(cursor.Scan);
    DbfScanOptions options;
    options.First = static_cast<std::int32_t>(cursor.Record);
    options.Count = static_cast<std::int32_t>(last - cursor.Record + 1);
    cursor.ScanThreaded = MayUseThreads(table, cursor);
    if (!cursor.ScanThreaded) {
      options.Threads = 0;
      options.BlockRecords = std::max<std::size_t>(1, ScanBytes / table.Handle.RecordLength);
    }
    DbfScanOpen(cursor.Scan, table.Handle, cursor.Model, options);
    cursor.Scanning = true;
    cursor.BlockWrites = table.Writes;
  }
  bool got = DbfScanNext(cursor.Scan);
  std::int16_t status = DbfError;
  if (!got) {
    cursor.Scanning = false;
    cursor.ScanThreaded = false;
    NewBlock(cursor, cursor.Record, 0, nullptr, nullptr);
    std::int32_t failed = cursor.Scan.FailedRecord;
    DbfScanClose(cursor.Scan);
    if (status == 0) status = ErrPartialRecord;  // the run ends before the count
    if (failed > 0) cursor.Record = failed;
    return status;
  }
  const DbfBatch& batch = *cursor.Scan.Block.Batch;
  NewBlock(cursor, cursor.Scan.Block.First, batch.Rows, batch.Records, batch.Deleted.data());
  return 0;
}

// Moves to the next record the plan asks for that is visible.
int Advance(Table& table, Cursor& cursor) {
  DbfTable& h = table.Handle;
  if (!cursor.Prepared) PrepareScan(table, cursor);
  std::int64_t last = std::min<std::int64_t>(cursor.Last, h.RecordCount);
  const std::size_t length = h.RecordLength;
  while (cursor.Record < last) {
    ++cursor.Record;
    std::int64_t row = BlockRow(cursor);
    if (row < 0 || cursor.BlockWrites != table.Writes) {
      // The next block, from this record on: never beyond what the plan
      // asks for, and read again after any write to the table.
      std::int16_t status = 0;
      if (cursor.Direct) {
        std::int64_t count = std::min<std::int64_t>(
            last - cursor.Record + 1,
            static_cast<std::int64_t>(std::max<std::size_t>(1, ScanBytes / length)));
        ReadDirect(table, cursor, cursor.Record, count);
        status = DbfError;
        cursor.BlockWrites = table.Writes;
      } else {
        status = NextScanBlock(table, cursor, last);
      }
      // A record cut short fails when the scan reaches it.
      if (cursor.BlockRows == 0) {
        table.BufferOwner = table.BufferOwner == &cursor ? nullptr : table.BufferOwner;
        if (status == 0) status = ErrPartialRecord;
        return FailStatus(table, table.Path + ": record " + std::to_string(cursor.Record), status);
      }
      row = 0;
    }
    // The record stands in the table's buffer too, for what reads it there.
    if (table.BufferOwner != &cursor) {
      SaveOwner(table);
      table.BufferOwner = &cursor;
    }
    cursor.HasSaved = false;
    std::memcpy(h.RecordBuffer.data(), cursor.Records + static_cast<std::size_t>(row) * length,
                length);
    if (table.KeepDeleted || cursor.Deleted[static_cast<std::size_t>(row)] == 0) {
      return SQLITE_OK;
    }
  }
  cursor.AtEnd = true;
  return SQLITE_OK;
}

// Narrows [low, high] to the record numbers that can satisfy "rowid op value",
// by SQLite's comparison rules: NULL matches nothing, and every number sorts
// below every text and blob.
void Narrow(sqlite3_value* value, int plan, std::int64_t& low, std::int64_t& high) {
  int type = sqlite3_value_numeric_type(value);
  if (type == SQLITE_NULL) {
    high = low - 1;
    return;
  }
  if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
    if (plan == PlanEqual || plan == PlanAbove || plan == PlanAtLeast) high = low - 1;
    return;
  }
  // Record numbers lie within 1..2^31 - 1: clamping far beyond keeps every
  // step below exact and free of overflow.
  constexpr double Far = 1e10;
  double x = std::clamp(sqlite3_value_double(value), -Far, Far);
  if (type == SQLITE_INTEGER) {
    x = static_cast<double>(
        std::clamp<sqlite3_int64>(sqlite3_value_int64(value), -10000000000, 10000000000));
  }
  auto whole = [](double d) { return static_cast<std::int64_t>(d); };
  switch (plan) {
    case PlanEqual:
      if (x != std::floor(x)) {
        high = low - 1;
      } else {
        low = std::max(low, whole(x));
        high = std::min(high, whole(x));
      }
      break;
    case PlanAbove:
      low = std::max(low, whole(std::floor(x)) + 1);
      break;
    case PlanAtLeast:
      low = std::max(low, whole(std::ceil(x)));
      break;
    case PlanBelow:
      high = std::min(high, whole(std::ceil(x)) - 1);
      break;
    case PlanAtMost:
      high = std::min(high, whole(std::floor(x)));
      break;
    default:
      break;
  }
}

int Filter(sqlite3_vtab_cursor* base, int plan, const char* idxStr, int argc,
           sqlite3_value** argv) {
  Table& table = TableOf(base);
  Cursor& cursor = CursorOf(base);
  return Guarded([&] {
    std::int64_t low = 1;
    std::int64_t high = table.Handle.RecordCount;
    int argument = 0;
    for (int bit : {PlanEqual, PlanAbove, PlanAtLeast, PlanBelow, PlanAtMost}) {
      if ((plan & bit) == 0) continue;
      if (argument >= argc) return Fail(table, SQLITE_INTERNAL, "plan without its argument");
      Narrow(argv[argument++], bit, low, high);
    }
    // A scan of the last plan ends here; a rowid = x plan keeps its block,
    // which the next value may fall in.
    if (cursor.Scanning || cursor.ScanThreaded) {
      DbfScanClose(cursor.Scan);
      cursor.Scanning = false;
      cursor.ScanThreaded = false;
      NewBlock(cursor, 0, 0, nullptr, nullptr);
    }
    cursor.Direct = plan == PlanEqual;
    std::uint64_t used = ~std::uint64_t{0};
    if (idxStr != nullptr) used = std::strtoull(idxStr, nullptr, 16);
    if (used != cursor.Used) {
      cursor.Used = used;
      cursor.Prepared = false;
      NewBlock(cursor, 0, 0, nullptr, nullptr);
    }
    if (high < low) {
      cursor.AtEnd = true;
      return SQLITE_OK;
    }
    cursor.Record = low - 1;
    cursor.Last = high;
    cursor.AtEnd = false;
    return Advance(table, cursor);
  });
}

int Next(sqlite3_vtab_cursor* base) {
  Table& table = TableOf(base);
  Cursor& cursor = CursorOf(base);
  return Guarded([&] { return Advance(table, cursor); });
}

int Eof(sqlite3_vtab_cursor* base) { return CursorOf(base).AtEnd ? 1 : 0; }

int Rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = CursorOf(base).Record;
  return SQLITE_OK;
}

// Reads field i of the record in the table's buffer.
void ReadField(Table& table, int field, DbfValue& value) {
  if (table.Handle.Fields[static_cast<std::size_t>(field)].Type == 'M') {
    DbfReadMemo(table.Handle, table.Memo, table.CodePage, field, value);
  } else {
    DbfReadValue(table.Handle, table.CodePage, field, value);
  }
}

// A date as the column shows it, YYYY-MM-DD.
struct DateChars {
  std::array<char, 10> Chars{};
  bool operator==(std::string_view text) const {
    return text == std::string_view(Chars.data(), Chars.size());
  }
};

DateChars DateText(const DbfDate& date) {
  DateChars out;
  DbfDateText(date, out.Chars.data());
  return out;
}

void ResultDecimalText(sqlite3_context* context, const DbfDecimal& number) {
  std::array<char, DbfDecimal::MaxDigits + 8> text{};
  std::size_t size = DbfDecimalText(number, text.data());
  sqlite3_result_text(context, text.data(), static_cast<int>(size), SQLITE_TRANSIENT);
}

void ResultValue(sqlite3_context* context, const DbfField& field, const DbfValue& value) {
  switch (value.Kind) {
    case DbfValueKind::Text:
      sqlite3_result_text(context, value.Text.data(), static_cast<int>(value.Text.size()),
                          SQLITE_TRANSIENT);
      return;
    case DbfValueKind::Number:
      if (field.Decimals == 0) {
        std::int64_t whole = 0;
        DbfDecimalToInt64(value.Number, whole);
        if (DbfError == 0) {
          sqlite3_result_int64(context, whole);
        } else {
          ResultDecimalText(context, value.Number);  // nothing is rounded
        }
      } else {
        double real = 0;
        DbfDecimalToDouble(value.Number, real);
        if (DbfError == 0) {
          sqlite3_result_double(context, real);
        } else {
          ResultDecimalText(context, value.Number);
        }
      }
      return;
    case DbfValueKind::Date: {
      DateChars text = DateText(value.Date);
      sqlite3_result_text(context, text.Chars.data(), static_cast<int>(text.Chars.size()),
                          SQLITE_TRANSIENT);
      return;
    }
    case DbfValueKind::Logical:
      sqlite3_result_int(context, value.Logical ? 1 : 0);
      return;
    case DbfValueKind::Null:
    case DbfValueKind::Memo:
    case DbfValueKind::Invalid:
    // The family's kinds: only family/ reads them, never a dBase III table.
    case DbfValueKind::Integer:
    case DbfValueKind::Double:
    case DbfValueKind::Timestamp:
    case DbfValueKind::Binary:
      sqlite3_result_null(context);
      return;
  }
}

// What Cursor::Decoded says of a field for the current block.
constexpr std::uint8_t NotDecoded = 0;
constexpr std::uint8_t DecodedWithLengths = 1;  // its text holds a NUL, or it has none
constexpr std::uint8_t DecodedTerminable = 2;   // its text holds no NUL, and a NUL follows it
constexpr std::uint8_t DecodedCopied = 3;       // its text holds no NUL; the scan's, not ours

// Finds field `field`'s column for the cursor's block, once per block: the
// scan's, or its own batch's, decoded here. A text column of its own gets a
// NUL behind its last row's text, so that each row's text can be handed
// over nul-terminated (ResultTerminated); the scan's batch is the scan's,
// so its texts are handed over through a nul-terminated copy. Neither when
// a text holds a NUL itself (data, which a terminator would cut short).
std::uint8_t DecodeField(Cursor& cursor, std::size_t field) {
  std::uint8_t& state = cursor.Decoded[field];
  if (state != NotDecoded) return state;
  int k = cursor.Scanning ? cursor.InScan[field] : -1;
  if (k >= 0) {
    const DbfBatch& scanned = *cursor.Scan.Block.Batch;
    cursor.Sources[field] = {&scanned, static_cast<std::size_t>(k)};
    const DbfBatchColumn& column = scanned.Columns[static_cast<std::size_t>(k)];
    state = DecodedWithLengths;
    if ((column.Outputs & DbfOutText) != 0) {
      auto used = static_cast<std::size_t>(column.Offsets[static_cast<std::size_t>(scanned.Rows)]);
      if (used == 0 || std::memchr(column.Bytes.data(), 0, used) == nullptr) state = DecodedCopied;
    }
    return state;
  }
  DbfBatch& batch = cursor.Fields[field];
  DbfBatchDecode(batch, cursor.Records, static_cast<std::size_t>(cursor.BlockRows));
  cursor.Sources[field] = {&batch, 0};
  state = DecodedWithLengths;
  DbfBatchColumn& column = batch.Columns[0];
  if ((column.Outputs & DbfOutText) != 0 && DbfError == 0) {
    std::size_t used = column.Bytes.size();
    if (used == 0 || std::memchr(column.Bytes.data(), 0, used) == nullptr) {
      column.Bytes.push_back('\0');
      state = DecodedTerminable;
    }
  }
  return state;
}

// Hands SQLite the text that starts at `text` and ends where `end` is (the
// first byte behind it, the next row's first byte or the column's final
// NUL), as a nul-terminated copy: SQLite keeps the terminator with its copy,
// where a text given by its length is copied again, through a reallocation,
// by the first reader that asks for it as a C string (the shell, for each
// value it prints). The byte at `end` is put back once SQLite has copied.
void ResultTerminated(sqlite3_context* context, const char* text, char& end) {
  char kept = end;
  end = '\0';
  sqlite3_result_text(context, text, -1, SQLITE_TRANSIENT);
  end = kept;
}

// The names of the fields of the record in the buffer whose bytes are
// invalid, comma-separated; empty when there are none.
void InvalidNames(Table& table, DbfValue& scratch, std::string& out, Cursor* cursor = nullptr) {
  out.clear();
  const DbfTable& h = table.Handle;
  if (table.IsFamily && cursor != nullptr) {
    // The columns of the block's row, each decoded once per block.
    std::int64_t row = BlockRow(*cursor);
    for (std::size_t i = 0; i < table.Columns.size() && row >= 0; ++i) {
      DecodeField(*cursor, i);
      const Source& source = cursor->Sources[i];
      if (source.Batch->Columns[source.Column].Invalid[static_cast<std::size_t>(row)] == 0) {
        continue;
      }
      if (!out.empty()) out += ',';
      out += table.ColumnNames[i];
    }
    return;
  }
  for (std::size_t i = 0; i < h.Fields.size(); ++i) {
    ReadField(table, static_cast<int>(i), scratch);
    if (scratch.Kind != DbfValueKind::Invalid) continue;
    if (!out.empty()) out += ',';
    out += table.ColumnNames[i];
  }
}

// Row r's text of field `field`'s column, as DecodeField found it.
void ResultText(sqlite3_context* context, Cursor& cursor, std::size_t field,
                const DbfBatchColumn& column, std::size_t r, std::uint8_t state) {
  auto from = static_cast<std::size_t>(column.Offsets[r]);
  auto to = static_cast<std::size_t>(column.Offsets[r + 1]);
  const char* text = column.Bytes.data() + from;
  if (state == DecodedTerminable) {
    ResultTerminated(context, text, cursor.Fields[field].Columns[0].Bytes[to]);
  } else if (state == DecodedCopied) {
    cursor.Text.assign(text, to - from);
    sqlite3_result_text(context, cursor.Text.c_str(), -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_result_text(context, text, static_cast<int>(to - from), SQLITE_TRANSIENT);
  }
}

// A family field's value from its decoded column: integers as INTEGER,
// doubles and currency as REAL, timestamps as ISO text, bytes as BLOB.
void ResultFamily(sqlite3_context* context, Cursor& cursor, std::size_t field,
                  const DbfBatchColumn& column, std::size_t r, std::uint8_t state) {
  auto from = static_cast<std::size_t>(column.Offsets[r]);
  auto size = static_cast<int>(column.Offsets[r + 1] - column.Offsets[r]);
  auto text = [&] { ResultText(context, cursor, field, column, r, state); };
  switch (column.Value) {
    case DbfValueKind::Integer:
      sqlite3_result_int64(context, column.Int64[r]);
      return;
    case DbfValueKind::Double:
      sqlite3_result_double(context, column.Double[r]);
      return;
    case DbfValueKind::Number:
      if ((column.Outputs & DbfOutDouble) != 0) {
        sqlite3_result_double(context, column.Double[r]);
      } else if (column.Fits[r] != 0) {
        sqlite3_result_int64(context, column.Int64[r]);
      } else {
        text();
      }
      return;
    case DbfValueKind::Logical:
      sqlite3_result_int(context, column.Int64[r] != 0 ? 1 : 0);
      return;
    case DbfValueKind::Binary:
      sqlite3_result_blob(context, column.Bytes.data() + from, size, SQLITE_TRANSIENT);
      return;
    default:
      text();
      return;
  }
}

// Field `field` of the block's row `r` as ResultValue gives it: the
// field's column is decoded for the whole block the first time it is asked.
// A C or D field, and a field of a type the value layer does not know
// (every row invalid), is a text; an M field is read per record.
void ResultFromBlock(sqlite3_context* context, Cursor& cursor, std::size_t field, std::size_t r) {
  std::uint8_t state = cursor.Decoded[field];
  if (state == NotDecoded) state = DecodeField(cursor, field);
  const Source& source = cursor.Sources[field];
  const DbfBatchColumn& column = source.Batch->Columns[source.Column];
  if ((column.Null[r] | column.Invalid[r]) != 0) {
    sqlite3_result_null(context);
    return;
  }
  switch (cursor.Ways[field]) {
    case Way::Whole:
      if (column.Fits[r] != 0) {
        sqlite3_result_int64(context, column.Int64[r]);
      } else {
        // Beyond 64 bits: the canonical text, from the one-value read.
        DbfBatchReason(*source.Batch, source.Column, static_cast<std::int32_t>(r), cursor.Value);
        ResultDecimalText(context, cursor.Value.Number);
      }
      return;
    case Way::Real:
      sqlite3_result_double(context, column.Double[r]);
      return;
    case Way::Logical:
      sqlite3_result_int(context, column.Int64[r] != 0 ? 1 : 0);
      return;
    case Way::Text:
      ResultText(context, cursor, field, column, r, state);
      return;
    case Way::Family:
      ResultFamily(context, cursor, field, column, r, state);
      return;
    case Way::PerRecord:
      sqlite3_result_null(context);  // Column reads these per record
      return;
  }
}

int Column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  Table& table = TableOf(base);
  Cursor& cursor = CursorOf(base);
  return Guarded([&] {
    // An UPDATE that leaves this column alone: its bytes are not rewritten.
    if (sqlite3_vtab_nochange(context) != 0) return SQLITE_OK;
    Claim(table, cursor);
    std::int64_t row = BlockRow(cursor);
    auto c = static_cast<std::size_t>(column);
    // The fields of a record in the block (the family's memos too: their
    // batch columns read them).
    if (row >= 0 && c < cursor.Ways.size() && cursor.Ways[c] != Way::PerRecord) {
      ResultFromBlock(context, cursor, c, static_cast<std::size_t>(row));
      return SQLITE_OK;
    }
    const DbfTable& h = table.Handle;
    int fields = static_cast<int>(table.IsFamily ? table.Columns.size() : h.Fields.size());
    if (table.IsFamily && column < fields) {
      // Not in a block: no record.
    } else if (column < fields) {
      ReadField(table, column, cursor.Value);
      ResultValue(context, h.Fields[static_cast<std::size_t>(column)], cursor.Value);
    } else if (column == fields + DeletedColumn) {
      sqlite3_result_int(context, DbfIsDeleted(h) ? 1 : 0);
    } else if (column == fields + InvalidColumn) {
      InvalidNames(table, cursor.Value, cursor.Text, &cursor);
      if (cursor.Text.empty()) {
        sqlite3_result_null(context);
      } else {
        sqlite3_result_text(context, cursor.Text.data(), static_cast<int>(cursor.Text.size()),
                            SQLITE_TRANSIENT);
      }
    }
    return SQLITE_OK;
  });
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

std::int16_t ReadBytesAt(pf::File& file, std::int64_t position, std::uint8_t* data,
                         std::size_t count, std::size_t& got) {
  got = 0;
  std::int16_t status = pf::FileSeek(file, position);
  if (status == 0) status = pf::FileRead(file, data, count, got);
  return status;
}

std::int16_t WriteBytesAt(pf::File& file, std::int64_t position, const std::uint8_t* data,
                          std::size_t count) {
  std::int16_t status = pf::FileSeek(file, position);
  if (status == 0) status = pf::FileWrite(file, data, count);
  return status;
}

std::int64_t EndPosition(const DbfTable& h) {
  return h.HeaderLength + std::int64_t{h.RecordCount} * h.RecordLength;
}

int BusyFailure(Table& table, const std::string& what, std::int16_t status) {
  if (status == pf::IoFileInUse) {
    return Fail(
        table, SQLITE_BUSY,
        what + " is being read or written by another connection or process: " + StatusText(status));
  }
  return FailStatus(table, what, status);
}

// Before the first write of SQLite's transaction: the write lock (waited for
// as the connection's busy timeout says) and the journal's transaction over
// the table and its memo file.
int BeginWriting(Table& table) {
  if (Writing(table)) return SQLITE_OK;
  DbfTable& h = table.Handle;
  std::int16_t status = WaitingForLock(table, [&] { return pf::FileLockExclusive(h.File); });
  if (status != 0) return BusyFailure(table, table.Path, status);
  table.Journal.AcceptLinks = table.AcceptLinks;
  DbfBegin(h, table.Journal, table.Memo.Available ? &table.Memo.File : nullptr);
  if (DbfError == ErrLinkedTable) {
    return Fail(table, SQLITE_ERROR,
                table.Path + " has " + std::to_string(table.Journal.Links) +
                    " hard links: a transaction's journal is found only through the name "
                    "written to, so openers through another name could see half a "
                    "transaction; USING dbf('" +
                    table.Path + "', 'links=accept') writes it anyway");
  }
  if (DbfError == ErrForeignJournal) {
    return Fail(table, SQLITE_ERROR,
                table.Path + ": the journal " + h.ForeignJournal +
                    " beside it belongs to another file and is left alone; nothing can be "
                    "written until it is moved away");
  }
  if (DbfError != 0) return FailStatus(table, table.Path + ": beginning a transaction", DbfError);
  return SQLITE_OK;
}

// The memo file's write lock, before the transaction's first memo.
int LockMemo(Table& table) {
  if (table.MemoLocked) return SQLITE_OK;
  std::int16_t status =
      WaitingForLock(table, [&] { return pf::FileLockExclusive(table.Memo.File); });
  if (status != 0) return BusyFailure(table, "its memo file", status);
  table.MemoLocked = true;
  return SQLITE_OK;
}

// Keeps the bytes of [position, position + count) below the file's length
// for the savepoint undo, before a write over them.
int KeepOldBytes(Table& table, bool memo, std::int64_t position, std::size_t count) {
  // Only a savepoint, or the row being written, can roll back to them.
  if (table.Savepoints.empty() && !table.RowMarked) return SQLITE_OK;
  pf::File& file = memo ? table.Memo.File : table.Handle.File;
  std::size_t at = table.UndoBytes.size();
  table.UndoBytes.resize(at + count);
  std::size_t got = 0;
  std::int16_t status = ReadBytesAt(file, position, table.UndoBytes.data() + at, count, got);
  table.UndoBytes.resize(at + got);
  if (status != 0) return FailStatus(table, table.Path + ": keeping old bytes", status);
  if (got > 0) table.Undos.push_back({memo, position, got});
  return SQLITE_OK;
}

// Keeps bytes the caller read before writing over them, as KeepOldBytes.
void KeepBytes(Table& table, bool memo, std::int64_t position, const std::uint8_t* bytes,
               std::size_t count) {
  if (table.Savepoints.empty() && !table.RowMarked) return;
  table.UndoBytes.insert(table.UndoBytes.end(), bytes, bytes + count);
  table.Undos.push_back({memo, position, count});
}

Mark CurrentMark(Table& table) {
  Mark mark;
  mark.Begun = Writing(table);
  if (!mark.Begun) return mark;
  mark.Undos = table.Undos.size();
  mark.UndoBytes = table.UndoBytes.size();
  mark.RecordCount = table.Handle.RecordCount;
  pf::FileSize(table.Handle.File, mark.TableLength);  // the transaction's view: no system call
  if (table.Memo.Available) pf::FileSize(table.Memo.File, mark.MemoLength);
  mark.MemoNextFree = table.Memo.NextFree;
  return mark;
}

// Forgets the savepoint undo and the journal's transaction state.
void EndTransaction(Table& table) {
  table.InTransaction = false;
  table.MemoLocked = false;
  table.Undos.clear();
  table.UndoBytes.clear();
  table.Savepoints.clear();
}

// Rolls the journal's transaction back: both files as they were before its
// first write. The memo file is opened again (its next-free number is stale).
int RollBackAll(Table& table) {
  ++table.Writes;
  table.Undos.clear();
  table.UndoBytes.clear();
  table.MemoLocked = false;
  if (!Writing(table)) return SQLITE_OK;
  SaveOwner(table);
  DbfRollback(table.Handle, table.Journal);
  std::int16_t status = DbfError;
  DbfMemoClose(table.Memo);
  OpenMemo(table);
  if (status != 0) return FailStatus(table, table.Path + ": rolling back", status);
  return SQLITE_OK;
}

// Puts back what was written since the mark, newest first, through the
// journal's transaction, then both files' lengths and the count.
int UndoTo(Table& table, const Mark& mark) {
  ++table.Writes;
  if (!mark.Begun) return RollBackAll(table);
  DbfTable& h = table.Handle;
  SaveOwner(table);
  std::int16_t status = 0;
  std::size_t end = table.UndoBytes.size();
  for (std::size_t k = table.Undos.size(); status == 0 && k-- > mark.Undos;) {
    const Undo& undo = table.Undos[k];
    end -= undo.Length;
    status = WriteBytesAt(undo.Memo ? table.Memo.File : h.File, undo.Position,
                          table.UndoBytes.data() + end, undo.Length);
  }
  if (status == 0) status = pf::FileTruncate(h.File, mark.TableLength);
  if (status == 0 && table.Memo.Available && table.Memo.File.Store != nullptr) {
    status = pf::FileTruncate(table.Memo.File, mark.MemoLength);
    table.Memo.NextFree = mark.MemoNextFree;
    table.Memo.Size = mark.MemoLength;
  }
  if (status != 0) return FailStatus(table, table.Path + ": rolling back to a savepoint", status);
  table.Undos.resize(mark.Undos);
  table.UndoBytes.resize(mark.UndoBytes);
  h.RecordCount = mark.RecordCount;
  return SQLITE_OK;
}

std::int64_t RecordPosition(const DbfTable& h, std::int32_t n) {
  return h.HeaderLength + std::int64_t{n - 1} * h.RecordLength;
}

// Begins writing and marks where the row's writes start, so that a row that
// fails half-way (a memo stored, then a refusal) leaves nothing behind.
int StartRowWrites(Table& table) {
  if (table.RowMarked) return SQLITE_OK;
  int rc = BeginWriting(table);
  if (rc != SQLITE_OK) return rc;
  table.Row = CurrentMark(table);
  table.RowMarked = true;
  return SQLITE_OK;
}

// Undoes what the failed row wrote; returns rc, the row's failure.
int FailRow(Table& table, int rc) {
  if (table.RowMarked) {
    table.RowMarked = false;
    std::string message = table.zErrMsg != nullptr ? table.zErrMsg : "";
    if (UndoTo(table, table.Row) == SQLITE_OK) {
      sqlite3_free(table.zErrMsg);
      table.zErrMsg = CopyMessage(message);
    }
  }
  return rc;
}

// The row is written: what only its own failure needed goes.
void EndRow(Table& table) {
  if (table.RowMarked && table.Savepoints.empty()) {
    table.Undos.resize(table.Row.Undos);
    table.UndoBytes.resize(table.Row.UndoBytes);
  }
  table.RowMarked = false;
}

std::string FieldTitle(const DbfField& field) {
  std::string title =
      std::string(field.Name.View()) + " " + field.Type + "(" + std::to_string(field.Length);
  if (field.Type == 'N') title += "," + std::to_string(field.Decimals);
  return title + ")";
}

std::string_view TextOf(sqlite3_value* value) {
  const unsigned char* text = sqlite3_value_text(value);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// "YYYY-MM-DD" with digits in their places.
bool ParseDate(std::string_view text, DbfDate& date) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  std::size_t starts[3] = {0, 5, 8};
  std::size_t lengths[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = 0; i < lengths[p]; ++i) {
      char c = text[starts[p] + i];
      if (c < '0' || c > '9') return false;
      parts[p] = parts[p] * 10 + (c - '0');
    }
  }
  date.Year = static_cast<std::int16_t>(parts[0]);
  date.Month = static_cast<std::uint8_t>(parts[1]);
  date.Day = static_cast<std::uint8_t>(parts[2]);
  return true;
}

// Stores value into field i of the buffer (not memo fields). Returns 0 or the
// refusal's status with why in reason.
std::int16_t StoreValue(Table& table, int i, sqlite3_value* value, std::string& reason) {
  DbfTable& h = table.Handle;
  const DbfField& field = h.Fields[static_cast<std::size_t>(i)];
  int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) {
    DbfWriteNull(h, i);
    return DbfError;
  }
  switch (field.Type) {
    case 'C':
      if (type == SQLITE_BLOB) break;
      DbfWriteText(h, table.CodePage, i, TextOf(value));
      return DbfError;
    case 'N':
      if (type == SQLITE_INTEGER) {
        DbfWriteInteger(h, i, sqlite3_value_int64(value));
      } else if (type == SQLITE_FLOAT) {
        DbfWriteDouble(h, i, sqlite3_value_double(value));
      } else if (type == SQLITE_TEXT) {
        // Text is an exact decimal: stored digit for digit or refused.
        DbfWriteNumberText(h, i, TextOf(value));
        if (DbfError == ErrValueTooLarge) {
          reason = "text is stored exactly or refused; a REAL value is rounded";
        }
      } else {
        break;
      }
      return DbfError;
    case 'D': {
      if (type != SQLITE_TEXT) {
        reason = "a date is text YYYY-MM-DD";
        return ErrWrongType;
      }
      DbfDate date;
      if (!ParseDate(TextOf(value), date)) {
        reason = "a date is text YYYY-MM-DD";
        return ErrInvalidValue;
      }
      DbfWriteDate(h, i, date);
      return DbfError;
    }
    case 'L': {
      double number =
          type == SQLITE_INTEGER || type == SQLITE_FLOAT ? sqlite3_value_double(value) : -1;
      if (number != 0 && number != 1) {
        reason = "a logical value is 1, 0 or NULL";
        return ErrWrongType;
      }
      DbfWriteLogical(h, i, number == 1);
      return DbfError;
    }
    default:
      break;
  }
  reason = "a " + std::string(1, field.Type) + " field cannot hold a blob";
  return ErrWrongType;
}

std::string Refusal(const DbfField& field, sqlite3_value* value, std::int16_t status,
                    const std::string& reason) {
  std::string shown = sqlite3_value_type(value) == SQLITE_BLOB
                          ? "a blob"
                          : "'" + std::string(TextOf(value).substr(0, 40)) + "'";
  std::string message = FieldTitle(field) + " cannot hold " + shown + ": " + StatusText(status);
  if (!reason.empty()) message += "; " + reason;
  return message;
}

// Whether value is what Column gives for a field that reads as read: an
// UPDATE that writes a column's value back (SET x = x, the columns an
// UPDATE ... FROM passes on) keeps the field's bytes, so that nothing is
// rounded, re-spelt or stored again as a new memo. Invalid bytes read as
// NULL, and a NULL written back keeps them too.
bool SameAsRead(const DbfField& field, const DbfValue& read, sqlite3_value* value) {
  int type = sqlite3_value_type(value);
  switch (read.Kind) {
    case DbfValueKind::Null:
    case DbfValueKind::Memo:
    case DbfValueKind::Invalid:
    // The family's kinds read as NULL here, as in Column.
    case DbfValueKind::Integer:
    case DbfValueKind::Double:
    case DbfValueKind::Timestamp:
    case DbfValueKind::Binary:
      return type == SQLITE_NULL;
    case DbfValueKind::Text:
      return type == SQLITE_TEXT && TextOf(value) == read.Text;
    case DbfValueKind::Logical:
      return type == SQLITE_INTEGER && sqlite3_value_int64(value) == (read.Logical ? 1 : 0);
    case DbfValueKind::Date:
      return type == SQLITE_TEXT && TextOf(value) == DateText(read.Date);
    case DbfValueKind::Number:
      break;
  }
  if (field.Decimals == 0) {
    std::int64_t whole = 0;
    DbfDecimalToInt64(read.Number, whole);
    if (DbfError == 0) return type == SQLITE_INTEGER && sqlite3_value_int64(value) == whole;
  } else {
    double real = 0;
    DbfDecimalToDouble(read.Number, real);
    if (DbfError == 0) return type == SQLITE_FLOAT && sqlite3_value_double(value) == real;
  }
  std::array<char, DbfDecimal::MaxDigits + 8> text{};
  std::size_t size = DbfDecimalText(read.Number, text.data());
  return type == SQLITE_TEXT && TextOf(value) == std::string_view(text.data(), size);
}

// Fills the buffer with the new values of the columns argv names and writes
// the memos last, after every other value was accepted, so that a refusal
// leaves both files as they were. nochange columns keep their bytes.
int StoreRow(Table& table, sqlite3_value** columns, bool inserting) {
  DbfTable& h = table.Handle;
  int fields = static_cast<int>(h.Fields.size());
  std::vector<int> memos;
  std::string reason;
  // _invalid is computed from the bytes: it takes nothing but what it holds.
  sqlite3_value* invalid = columns[fields + InvalidColumn];
  if (inserting || sqlite3_value_nochange(invalid) == 0) {
    table.Scratch.clear();
    if (!inserting) InvalidNames(table, table.Old, table.Scratch);
    bool same = table.Scratch.empty() ? sqlite3_value_type(invalid) == SQLITE_NULL
                                      : sqlite3_value_type(invalid) == SQLITE_TEXT &&
                                            TextOf(invalid) == table.Scratch;
    if (!same) return Fail(table, SQLITE_CONSTRAINT, "_invalid is read-only");
  }
  for (int i = 0; i < fields; ++i) {
    sqlite3_value* value = columns[i];
    if (!inserting && sqlite3_value_nochange(value) != 0) continue;
    const DbfField& field = h.Fields[static_cast<std::size_t>(i)];
    if (!inserting) {
      ReadField(table, i, table.Old);
      if (SameAsRead(field, table.Old, value)) continue;
    }
    if (field.Type == 'M' && sqlite3_value_type(value) != SQLITE_NULL) {
      if (sqlite3_value_type(value) == SQLITE_BLOB) {
        return Fail(table, SQLITE_CONSTRAINT,
                    Refusal(field, value, ErrWrongType, "a memo holds text"));
      }
      memos.push_back(i);
      continue;
    }
    reason.clear();
    std::int16_t status = StoreValue(table, i, value, reason);
    if (status != 0) return Fail(table, SQLITE_CONSTRAINT, Refusal(field, value, status, reason));
  }
  sqlite3_value* deleted = columns[fields + DeletedColumn];
  if (inserting || sqlite3_value_nochange(deleted) == 0) {
    int type = sqlite3_value_type(deleted);
    double flag = type == SQLITE_NULL ? 0 : sqlite3_value_double(deleted);
    if ((type != SQLITE_NULL && type != SQLITE_INTEGER && type != SQLITE_FLOAT) ||
        (flag != 0 && flag != 1)) {
      return Fail(table, SQLITE_CONSTRAINT, "_deleted is 1 or 0");
    }
    DbfMarkDeleted(h, flag == 1);
  }
  if (memos.empty()) return SQLITE_OK;
  // Every memo's text must fit the code page before the first is stored.
  for (int i : memos) {
    table.Scratch.clear();
    DbfEncodeText(table.CodePage, TextOf(columns[i]), table.Scratch);
    if (DbfError != 0) {
      return Fail(table, SQLITE_CONSTRAINT,
                  Refusal(h.Fields[static_cast<std::size_t>(i)], columns[i], DbfError, ""));
    }
  }
  if (!table.Memo.Available) {
    return Fail(
        table, SQLITE_CONSTRAINT,
        "no memo can be stored: " +
            StatusText(table.Memo.OpenError != 0 ? table.Memo.OpenError : ErrMemoUnavailable));
  }
  int rc = StartRowWrites(table);
  if (rc == SQLITE_OK) rc = LockMemo(table);
  if (rc != SQLITE_OK) return rc;
  for (int i : memos) {
    // The next-free number it raises; the memo itself goes behind the end.
    rc = KeepOldBytes(table, true, 0, 4);
    if (rc != SQLITE_OK) return rc;
    DbfWriteMemo(h, table.Memo, table.CodePage, i, TextOf(columns[i]));
    if (DbfError != 0) {
      return Fail(table, ResultCodeOf(DbfError),
                  Refusal(h.Fields[static_cast<std::size_t>(i)], columns[i], DbfError, ""));
    }
  }
  return SQLITE_OK;
}

int Update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  Table& table = TableOf(vtab);
  if (table.IsFamily) {
    // Before anything is touched: the family's tables are read only.
    const char* what = argc == 1                                    ? "DELETE"
                       : sqlite3_value_type(argv[0]) == SQLITE_NULL ? "INSERT"
                                                                    : "UPDATE";
    return Fail(table, SQLITE_READONLY,
                std::string(what) + " refused: " + table.Path +
                    " is a table of the xBase family this module reads but never writes");
  }
  ++table.Writes;
  return Guarded([&] {
    QuietScans(table);
    int rc = Unpark(table);
    if (rc != SQLITE_OK) return rc;
    DbfTable& h = table.Handle;
    int fields = static_cast<int>(h.Fields.size());
    SaveOwner(table);
    table.RowMarked = false;
    bool inserting = argc > 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL;
    if (inserting) {
      if (argc != fields + 4) return Fail(table, SQLITE_INTERNAL, "unexpected column count");
      std::int64_t next = std::int64_t{h.RecordCount} + 1;
      if (sqlite3_value_type(argv[1]) != SQLITE_NULL && sqlite3_value_int64(argv[1]) != next) {
        return Fail(table, SQLITE_CONSTRAINT,
                    "a new record's rowid is its record number, " + std::to_string(next));
      }
      std::memset(h.RecordBuffer.data(), ' ', h.RecordBuffer.size());
      rc = StoreRow(table, argv + 2, true);
      if (rc == SQLITE_OK) rc = StartRowWrites(table);
      // The end marker (and any bytes behind it) that the record covers.
      if (rc == SQLITE_OK) rc = KeepOldBytes(table, false, EndPosition(h), h.RecordLength + 1U);
      if (rc != SQLITE_OK) return FailRow(table, rc);
      DbfAppendRecord(h);
      if (DbfError != 0) {
        return FailRow(table, FailStatus(table, table.Path + ": appending", DbfError));
      }
      EndRow(table);
      *rowid = h.RecordCount;
      return SQLITE_OK;
    }
    std::int64_t n = sqlite3_value_int64(argv[0]);
    if (n < 1 || n > h.RecordCount) {
      return Fail(table, SQLITE_ERROR, "no record " + std::to_string(n));
    }
    auto record = static_cast<std::int32_t>(n);
    if (argc > 1 &&
        (sqlite3_value_type(argv[1]) != SQLITE_INTEGER || sqlite3_value_int64(argv[1]) != n)) {
      return Fail(table, SQLITE_CONSTRAINT, "a record keeps its rowid, its record number");
    }
    DbfReadRecord(h, record);
    if (DbfError != 0) {
      return FailStatus(table, table.Path + ": record " + std::to_string(n), DbfError);
    }
    table.Before.assign(h.RecordBuffer.begin(), h.RecordBuffer.end());
    if (argc == 1) {
      DbfMarkDeleted(h, true);
    } else {
      if (argc != fields + 4) return Fail(table, SQLITE_INTERNAL, "unexpected column count");
      rc = StoreRow(table, argv + 2, false);
      if (rc != SQLITE_OK) {
        std::memcpy(h.RecordBuffer.data(), table.Before.data(), h.RecordBuffer.size());
        return FailRow(table, rc);
      }
    }
    if (std::memcmp(h.RecordBuffer.data(), table.Before.data(), h.RecordBuffer.size()) == 0) {
      EndRow(table);
      return SQLITE_OK;  // nothing changed: nothing written
    }
    rc = StartRowWrites(table);
    if (rc == SQLITE_OK) {
      KeepBytes(table, false, RecordPosition(h, record), table.Before.data(), table.Before.size());
    }
    if (rc != SQLITE_OK) return FailRow(table, rc);
    DbfWriteRecord(h, record);
    if (DbfError != 0) {
      return FailRow(
          table, FailStatus(table, table.Path + ": writing record " + std::to_string(n), DbfError));
    }
    EndRow(table);
    return SQLITE_OK;
  });
}

// ---------------------------------------------------------------------------
// Transactions
//
// SQLite calls xBegin before a statement's first write to the table (every
// statement outside BEGIN ... COMMIT is a transaction of its own), xSync and
// xCommit when its transaction commits and xRollback when it rolls back,
// also for a failed statement outside BEGIN. Inside one it takes a savepoint
// before a statement that may fail half-way and rolls back to it when it
// does, as for SAVEPOINT and ROLLBACK TO; level -1 is the transaction's start.
// ---------------------------------------------------------------------------

int Begin(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    ReleaseEndedReads(table.Owner);
    QuietScans(table);
    int rc = FinishRollback(table);
    if (rc == SQLITE_OK) rc = Unpark(table);
    if (rc != SQLITE_OK) return rc;
    EndTransaction(table);
    table.InTransaction = true;
    return SQLITE_OK;
  });
}

// The journal's commit, before SQLite's own: so that a commit that fails is
// reported, and SQLite rolls back the whole transaction. SQLite syncs each
// table of its transaction in turn; the first sync commits every dbf table
// of the connection that was written in it at once, through one
// super-journal, so that they all commit or none does.
int MakeDurable(Table& table) {
  if (!Writing(table)) return SQLITE_OK;
  std::vector<Table*> written;
  for (Table* other : table.Owner != nullptr ? table.Owner->Tables : std::vector<Table*>{&table}) {
    if (Writing(*other) && other->InTransaction) written.push_back(other);
  }
  if (written.empty()) written.push_back(&table);
  std::vector<DbfCommitPart> parts;
  for (Table* one : written) {
    SaveOwner(*one);
    parts.push_back({&one->Handle, &one->Journal});
  }
  DbfCommitTogether(parts.data(), parts.size());
  std::int16_t status = DbfError;
  if (parts[0].Committed) {
    if (status != 0) {
      // Past the commit point only a folder's sync failed: the writes are
      // committed and cannot be rolled back, so SQLite's own must commit too.
      sqlite3_log(SQLITE_IOERR, "dbf table %s: committed %s, but syncing its folder failed: %s",
                  table.Name.c_str(), table.Path.c_str(), StatusText(status).c_str());
    }
    return SQLITE_OK;
  }
  // Rolled back: every table's memo file is read again (its next-free
  // number is stale); SQLite rolls back the rest of its transaction.
  Table* failed = &table;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ++written[i]->Writes;
    written[i]->Undos.clear();
    written[i]->UndoBytes.clear();
    DbfMemoClose(written[i]->Memo);
    OpenMemo(*written[i]);
    if (parts[i].Failed) failed = written[i];
  }
  std::string message = failed->Path + ": committing";
  if (written.size() > 1) {
    message += " (with " + std::to_string(written.size() - 1) + " other dbf table" +
               (written.size() > 2 ? "s" : "") + " of the transaction, all rolled back)";
  }
  int rc = FailStatus(*failed, message, status);
  if (failed != &table) {
    sqlite3_free(table.zErrMsg);
    table.zErrMsg = CopyMessage(failed->zErrMsg);
  }
  return rc;
}

int Sync(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] { return MakeDurable(table); });
}

// Ends SQLite's transaction and, when no cursor reads on, releases the lock.
int EndAndPark(Table& table, int rc) {
  EndTransaction(table);
  if (table.Cursors == 0 && !Writing(table)) {
    std::int16_t status = Park(table);
    if (status != 0 && rc == SQLITE_OK) rc = FailStatus(table, table.Path, status);
  }
  return rc;
}

int Commit(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    int rc = MakeDurable(table);
    // SQLite's transaction is over even when the journal's commit failed:
    // what it could not commit is rolled back.
    if (rc != SQLITE_OK) RollBackAll(table);
    return EndAndPark(table, rc);
  });
}

int Rollback(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] { return EndAndPark(table, RollBackAll(table)); });
}

int Savepoint(sqlite3_vtab* vtab, int level) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    if (level < 0) return SQLITE_OK;
    auto n = static_cast<std::size_t>(level);
    // Levels taken before the table took part in the transaction saw no write.
    table.Savepoints.resize(n + 1);
    table.Savepoints[n] = CurrentMark(table);
    return SQLITE_OK;
  });
}

int Release(sqlite3_vtab* vtab, int level) {
  Table& table = TableOf(vtab);
  auto n = static_cast<std::size_t>(std::max(level, 0));
  if (n < table.Savepoints.size()) table.Savepoints.resize(n);
  if (table.Savepoints.empty()) {
    table.Undos.clear();
    table.UndoBytes.clear();
  }
  return SQLITE_OK;
}

int RollbackTo(sqlite3_vtab* vtab, int level) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    if (level < 0) {
      table.Savepoints.clear();
      return RollBackAll(table);
    }
    auto n = static_cast<std::size_t>(level);
    if (n >= table.Savepoints.size()) return SQLITE_OK;  // nothing written since
    table.Savepoints.resize(n + 1);
    return UndoTo(table, table.Savepoints[n]);
  });
}

int Rename(sqlite3_vtab* vtab, const char* name) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    table.Name = name;
    return SQLITE_OK;
  });
}

const sqlite3_module Module = {
    /* iVersion */ 2,
    /* xCreate */ Connect,
    /* xConnect */ Connect,
    /* xBestIndex */ BestIndex,
    /* xDisconnect */ Disconnect,
    /* xDestroy */ Destroy,
    /* xOpen */ Open,
    /* xClose */ Close,
    /* xFilter */ Filter,
    /* xNext */ Next,
    /* xEof */ Eof,
    /* xColumn */ Column,
    /* xRowid */ Rowid,
    /* xUpdate */ Update,
    /* xBegin */ Begin,
    /* xSync */ Sync,
    /* xCommit */ Commit,
    /* xRollback */ Rollback,
    /* xFindFunction */ nullptr,
    /* xRename */ Rename,
    /* xSavepoint */ Savepoint,
    /* xRelease */ Release,
    /* xRollbackTo */ RollbackTo,
    /* xShadowName */ nullptr,
};

void ForgetConnection(void* data) {
  auto* connection = static_cast<Connection*>(data);
  auto& connections = Connections();
  connections.erase(std::remove(connections.begin(), connections.end(), connection),
                    connections.end());
  delete connection;
}

// dbf_version(): the library's version, the one the command and dbfio report.
void VersionFunction(sqlite3_context* context, int /*count*/, sqlite3_value** /*values*/) {
  sqlite3_result_text(context, DBF_VERSION, -1, SQLITE_STATIC);
}

int RegisterModule(sqlite3* db) {
  int rc = sqlite3_create_function_v2(db, "dbf_version", 0,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, VersionFunction, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) return SQLITE_NOMEM;
  connection->Db = db;
  try {
    Connections().push_back(connection);
  } catch (const std::bad_alloc&) {
    delete connection;
    return SQLITE_NOMEM;
  }
  // SQLite calls ForgetConnection when the module goes, and also when the
  // registration fails.
  return sqlite3_create_module_v2(db, "dbf", &Module, connection, ForgetConnection);
}

}  // namespace

// The loadable library exports its entry point alone.
#define DBF_SQLITE_EXPORT __attribute__((visibility("default")))

#ifdef SQLITE_CORE
extern "C" DBF_SQLITE_EXPORT int DbfSqliteRegister(sqlite3* db) { return RegisterModule(db); }
#endif

extern "C" DBF_SQLITE_EXPORT int sqlite3_dbfsqlite_init(sqlite3* db, char** errorMessage,
                                                        const sqlite3_api_routines* api) {
#ifndef SQLITE_CORE
  SQLITE_EXTENSION_INIT2(api);
#else
  (void)api;
#endif
  int rc = RegisterModule(db);
  if (rc != SQLITE_OK && errorMessage != nullptr) {
    *errorMessage = sqlite3_mprintf("dbf: cannot register the module: %s", sqlite3_errstr(rc));
  }
  return rc;
}
