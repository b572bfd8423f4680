// The dbf virtual-table module: dBase tables read and written through the
// table library, its value layer and its memo files.
//
// One handle per virtual table, shared by its cursors. Between statements
// the handle is parked: it holds no lock, so that other connections and
// processes can read and write the file; the first cursor or transaction of
// the next statement takes the lock again and learns the current record
// count. A transaction that writes keeps the lock (raised to exclusive by
// its first write) until it commits or rolls back.
//
// Writes go to the file at once. Before the first write of a transaction the
// header bytes, the end marker and the memo file's next-free number are kept,
// and the old bytes of every record written, so that ROLLBACK (and ROLLBACK
// TO a savepoint, and the end of a failed statement) puts every byte up to
// the end marker back as it was.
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
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbf.h"
#include "memo/memo.h"
#include "platform/platform.h"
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

// Where the open transaction stood when a savepoint was taken.
struct Mark {
  std::size_t UndoEntries = 0;
  std::int32_t RecordCount = 0;
};

struct Table : sqlite3_vtab {
  Table() : sqlite3_vtab{} {}
  std::string Name;  // the virtual table's name, for messages
  std::string Path;
  std::string Encoding;
  bool KeepDeleted = false;
  DbfTable Handle;
  DbfCodePage CodePage;
  DbfMemoFile Memo;
  bool HasMemoFields = false;

  bool Parked = false;  // no lock held; Unpark before touching the file
  int Cursors = 0;      // cursors open
  bool InTransaction = false;
  // The cursor whose record stands in Handle.RecordBuffer, if any.
  Cursor* BufferOwner = nullptr;

  // Undo of the open transaction: what stood before its first write.
  bool Wrote = false;
  bool Synced = false;
  std::array<std::uint8_t, 8> OldHeader{};
  std::array<std::uint8_t, 32> OldHeaderImage{};
  DbfText<8> OldLastUpdate;
  std::int32_t OldCount = 0;
  std::uint64_t OldSize = 0;
  std::uint8_t OldState = Opened;
  // The bytes that stood from the old end of the records on, as far as the
  // transaction's appends have written over them (the end marker, and any
  // bytes a writer left behind it).
  std::int64_t OldEnd = 0;
  std::vector<std::uint8_t> OldTail;
  bool MemoWrote = false;
  // Whether a write was tried on the table or the memo file since: only then
  // is there anything to put back.
  bool Touched = false;
  bool MemoTouched = false;
  std::array<std::uint8_t, 4> OldMemoHeader{};
  std::uint32_t OldMemoNextFree = 0;
  std::uint64_t OldMemoSize = 0;
  // Old bytes of each record written, RecordLength bytes per entry.
  std::vector<std::int32_t> UndoRecords;
  std::vector<std::uint8_t> UndoBytes;
  std::vector<Mark> Savepoints;

  std::vector<std::uint8_t> Before;  // a record's bytes before an UPDATE or DELETE
  std::string Scratch;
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
};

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
  if (table.Parked) return 0;
  table.BufferOwner = nullptr;
  DbfMemoClose(table.Memo);
  // A table that was only read has nothing to flush or sync.
  DbfUnlock(table.Handle);
  if (DbfError == 0) table.Parked = true;
  return DbfError;
}

// Takes the shared lock again and learns the header's current count; the
// memo file is opened again, as another writer may have grown it.
int Unpark(Table& table) {
  if (!table.Parked) return SQLITE_OK;
  DbfRelock(table.Handle);
  std::int16_t status = DbfError;
  if (status == 0) {
    OpenMemo(table);
    // A memo file being written elsewhere is busy, not unreadable.
    if (table.HasMemoFields && table.Memo.OpenError == pf::IoFileInUse) {
      status = pf::IoFileInUse;
      DbfMemoClose(table.Memo);
    }
  }
  // A refused relock holds no lock either.
  if (status != 0) pf::FileUnlock(table.Handle.File);
  if (status == ErrNotDbf) {
    return Fail(table, SQLITE_ERROR,
                table.Path +
                    " was re-created with another layout since it was connected; "
                    "drop and create the virtual table again");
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

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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

// The CREATE TABLE statement that declares the columns; an empty result and
// a message when a field name cannot be a column.
std::string Schema(Table& table, std::string& message) {
  const DbfTable& h = table.Handle;
  std::vector<std::string> names;
  std::string schema = "CREATE TABLE x(";
  for (std::size_t i = 0; i < h.Fields.size(); ++i) {
    std::string_view raw = h.Fields[i].Name.View();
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
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (EqualNoCase(names[j], name)) {
        message = "fields " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                  " are both named " + name;
        return {};
      }
    }
    if (EqualNoCase(name, "_deleted") || EqualNoCase(name, "_invalid")) {
      message =
          "field " + std::to_string(i + 1) + " is named " + name + ", the name of a hidden column";
      return {};
    }
    schema += QuoteIdentifier(name) + " " + DeclaredType(h.Fields[i]) + ", ";
    names.push_back(std::move(name));
  }
  schema += "_deleted INTEGER HIDDEN, _invalid TEXT HIDDEN)";
  return schema;
}

int Connect(sqlite3* db, void* /*aux*/, int argc, const char* const* argv, sqlite3_vtab** vtab,
            char** error) {
  *vtab = nullptr;
  return Guarded([&] {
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
      } else {
        *error = CopyMessage("dbf table " + table->Name + ": unknown argument '" + option +
                             "' (expected 'encoding=NAME' or 'deleted=keep')");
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
    DbfOpen(h);
    if (DbfError != 0) {
      std::int16_t status = DbfError;
      if (pf::FileIsOpen(h.File)) pf::FileClose(h.File);
      *error = CopyMessage("dbf table " + table->Name + ": cannot open " + table->Path + ": " +
                           StatusText(status));
      return ResultCodeOf(status);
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
    std::int16_t status = Park(*table);
    if (status != 0) {
      *error =
          CopyMessage("dbf table " + table->Name + ": " + table->Path + ": " + StatusText(status));
      return ResultCodeOf(status);
    }
    *vtab = table.release();
    return SQLITE_OK;
  });
}

int Disconnect(sqlite3_vtab* vtab) {
  Table* table = &TableOf(vtab);
  int rc = Guarded([&] {
    std::int16_t status = Park(*table);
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
  sqlite3_free(table->zErrMsg);
  delete table;
  return rc;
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

// Costs count records read: a full scan reads every record once, a rowid
// plan one positioned read per record it names.
int BestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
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

int Open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  *out = nullptr;
  Table& table = TableOf(vtab);
  return Guarded([&] {
    int rc = Unpark(table);
    if (rc != SQLITE_OK) return rc;
    auto cursor = std::make_unique<Cursor>();
    ++table.Cursors;
    *out = cursor.release();
    return SQLITE_OK;
  });
}

int Close(sqlite3_vtab_cursor* base) {
  Table& table = TableOf(base);
  Cursor* cursor = &CursorOf(base);
  if (table.BufferOwner == cursor) table.BufferOwner = nullptr;
  delete cursor;
  --table.Cursors;
  return Guarded([&] {
    if (table.Cursors == 0 && !table.InTransaction) {
      std::int16_t status = Park(table);
      if (status != 0) return FailStatus(table, "releasing " + table.Path, status);
    }
    return SQLITE_OK;
  });
}

// Moves to the next record the plan asks for that is visible.
int Advance(Table& table, Cursor& cursor) {
  DbfTable& h = table.Handle;
  std::int64_t last = std::min<std::int64_t>(cursor.Last, h.RecordCount);
  while (cursor.Record < last) {
    ++cursor.Record;
    if (table.BufferOwner != &cursor) {
      SaveOwner(table);
      table.BufferOwner = &cursor;
    }
    cursor.HasSaved = false;
    DbfReadRecord(h, static_cast<std::int32_t>(cursor.Record));
    if (DbfError != 0) {
      std::int16_t status = DbfError;
      table.BufferOwner = nullptr;
      return FailStatus(table, table.Path + ": record " + std::to_string(cursor.Record), status);
    }
    if (table.KeepDeleted || !DbfIsDeleted(h)) return SQLITE_OK;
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

int Filter(sqlite3_vtab_cursor* base, int plan, const char* /*idxStr*/, int argc,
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
      std::array<char, 10> text{};
      int year = value.Date.Year;
      for (int i = 3; i >= 0; --i, year /= 10) {
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + year % 10);
      }
      text[4] = '-';
      text[5] = static_cast<char>('0' + value.Date.Month / 10);
      text[6] = static_cast<char>('0' + value.Date.Month % 10);
      text[7] = '-';
      text[8] = static_cast<char>('0' + value.Date.Day / 10);
      text[9] = static_cast<char>('0' + value.Date.Day % 10);
      sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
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

// The names of the fields of the current record whose bytes are invalid,
// comma-separated; empty when there are none.
void InvalidNames(Table& table, Cursor& cursor, std::string& out) {
  out.clear();
  const DbfTable& h = table.Handle;
  for (std::size_t i = 0; i < h.Fields.size(); ++i) {
    ReadField(table, static_cast<int>(i), cursor.Value);
    if (cursor.Value.Kind != DbfValueKind::Invalid) continue;
    if (!out.empty()) out += ',';
    DbfDecodeText(table.CodePage, h.Fields[i].Name.View(), out);
  }
}

int Column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
  Table& table = TableOf(base);
  Cursor& cursor = CursorOf(base);
  return Guarded([&] {
    // An UPDATE that leaves this column alone: its bytes are not rewritten.
    if (sqlite3_vtab_nochange(context) != 0) return SQLITE_OK;
    Claim(table, cursor);
    const DbfTable& h = table.Handle;
    int fields = static_cast<int>(h.Fields.size());
    if (column < fields) {
      ReadField(table, column, cursor.Value);
      ResultValue(context, h.Fields[static_cast<std::size_t>(column)], cursor.Value);
    } else if (column == fields + DeletedColumn) {
      sqlite3_result_int(context, DbfIsDeleted(h) ? 1 : 0);
    } else if (column == fields + InvalidColumn) {
      InvalidNames(table, cursor, cursor.Text);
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

// Keeps what the first write of a transaction is about to change.
int KeepBeforeFirstWrite(Table& table) {
  if (table.Wrote) return SQLITE_OK;
  DbfTable& h = table.Handle;
  std::size_t got = 0;
  std::int16_t status = ReadBytesAt(h.File, 0, table.OldHeader.data(), table.OldHeader.size(), got);
  if (status == 0 && got != table.OldHeader.size()) status = ErrNotDbf;
  if (status != 0) return FailStatus(table, table.Path + ": reading the header", status);
  table.OldEnd = EndPosition(h);
  table.OldTail.clear();
  std::int64_t size = 0;
  status = pf::FileSize(h.File, size);
  if (status != 0) return FailStatus(table, table.Path + ": learning its size", status);
  table.OldSize = static_cast<std::uint64_t>(size);
  table.OldCount = h.RecordCount;
  table.OldState = h.State;
  table.OldLastUpdate = h.LastUpdate;
  table.OldHeaderImage = h.HeaderImage;
  table.Wrote = true;
  return SQLITE_OK;
}

int KeepMemoBeforeFirstWrite(Table& table) {
  if (table.MemoWrote) return SQLITE_OK;
  std::size_t got = 0;
  std::int16_t status =
      ReadBytesAt(table.Memo.File, 0, table.OldMemoHeader.data(), table.OldMemoHeader.size(), got);
  if (status == 0 && got != table.OldMemoHeader.size()) status = ErrNotMemoFile;
  if (status != 0) return FailStatus(table, "reading the memo file's header", status);
  table.OldMemoNextFree = table.Memo.NextFree;
  std::int64_t size = 0;
  status = pf::FileSize(table.Memo.File, size);
  if (status != 0) return FailStatus(table, "learning the memo file's size", status);
  table.OldMemoSize = static_cast<std::uint64_t>(size);
  table.MemoWrote = true;
  return SQLITE_OK;
}

// Keeps the bytes that the next append will write over, where they were
// there before the transaction.
int KeepTailBeforeAppend(Table& table) {
  DbfTable& h = table.Handle;
  std::int64_t stop = std::min<std::int64_t>(static_cast<std::int64_t>(table.OldSize),
                                             EndPosition(h) + h.RecordLength + 1);
  std::int64_t have = table.OldEnd + static_cast<std::int64_t>(table.OldTail.size());
  if (stop <= have) return SQLITE_OK;
  auto count = static_cast<std::size_t>(stop - have);
  std::size_t at = table.OldTail.size();
  table.OldTail.resize(at + count);
  std::size_t got = 0;
  std::int16_t status = ReadBytesAt(h.File, have, table.OldTail.data() + at, count, got);
  table.OldTail.resize(at + got);
  if (status != 0) return FailStatus(table, table.Path + ": reading behind the records", status);
  return SQLITE_OK;
}

// Keeps the old bytes of record n for the undo.
void KeepRecord(Table& table, std::int32_t n, const std::vector<std::uint8_t>& bytes) {
  table.UndoRecords.push_back(n);
  table.UndoBytes.insert(table.UndoBytes.end(), bytes.begin(), bytes.end());
}

// Puts back every record kept after the first `entries`, newest first, and
// the record count.
int UndoTo(Table& table, std::size_t entries, std::int32_t count) {
  DbfTable& h = table.Handle;
  SaveOwner(table);
  std::size_t length = h.RecordBuffer.size();
  for (std::size_t k = table.UndoRecords.size(); k-- > entries;) {
    std::int32_t n = table.UndoRecords[k];
    if (n > count) continue;  // appended after the mark: dropped with the count
    std::memcpy(h.RecordBuffer.data(), table.UndoBytes.data() + k * length, length);
    DbfWriteRecord(h, n);
    if (DbfError != 0) {
      return FailStatus(table, table.Path + ": undoing record " + std::to_string(n), DbfError);
    }
  }
  table.UndoRecords.resize(entries);
  table.UndoBytes.resize(entries * length);
  h.RecordCount = count;
  return SQLITE_OK;
}

void EndTransaction(Table& table) {
  table.InTransaction = false;
  table.Wrote = false;
  table.Synced = false;
  table.MemoWrote = false;
  table.Touched = false;
  table.MemoTouched = false;
  table.UndoRecords.clear();
  table.UndoBytes.clear();
  table.Savepoints.clear();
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
        DbfWriteNumberText(h, i, TextOf(value));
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

// Fills the buffer with the new values of the columns argv names and writes
// the memos last, after every other value was accepted, so that a refusal
// leaves both files as they were. nochange columns keep their bytes.
int StoreRow(Table& table, sqlite3_value** columns, bool inserting) {
  DbfTable& h = table.Handle;
  int fields = static_cast<int>(h.Fields.size());
  std::vector<int> memos;
  std::string reason;
  for (int i = 0; i < fields; ++i) {
    sqlite3_value* value = columns[i];
    if (!inserting && sqlite3_value_nochange(value) != 0) continue;
    const DbfField& field = h.Fields[static_cast<std::size_t>(i)];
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
  // _invalid is computed from the bytes: it takes nothing.
  sqlite3_value* invalid = columns[fields + InvalidColumn];
  if (inserting ? sqlite3_value_type(invalid) != SQLITE_NULL
                : sqlite3_value_nochange(invalid) == 0) {
    return Fail(table, SQLITE_CONSTRAINT, "_invalid is read-only");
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
  int rc = KeepMemoBeforeFirstWrite(table);
  if (rc != SQLITE_OK) return rc;
  for (int i : memos) {
    table.MemoTouched = true;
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
  return Guarded([&] {
    int rc = Unpark(table);
    if (rc != SQLITE_OK) return rc;
    DbfTable& h = table.Handle;
    int fields = static_cast<int>(h.Fields.size());
    SaveOwner(table);
    bool inserting = argc > 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL;
    if (inserting) {
      if (argc != fields + 4) return Fail(table, SQLITE_INTERNAL, "unexpected column count");
      std::int64_t next = std::int64_t{h.RecordCount} + 1;
      if (sqlite3_value_type(argv[1]) != SQLITE_NULL && sqlite3_value_int64(argv[1]) != next) {
        return Fail(table, SQLITE_CONSTRAINT,
                    "a new record's rowid is its record number, " + std::to_string(next));
      }
      std::memset(h.RecordBuffer.data(), ' ', h.RecordBuffer.size());
      rc = KeepBeforeFirstWrite(table);
      if (rc != SQLITE_OK) return rc;
      rc = StoreRow(table, argv + 2, true);
      if (rc == SQLITE_OK) rc = KeepTailBeforeAppend(table);
      if (rc != SQLITE_OK) return rc;
      table.Touched = true;
      DbfAppendRecord(h);
      if (DbfError != 0) return FailStatus(table, table.Path + ": appending", DbfError);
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
    rc = KeepBeforeFirstWrite(table);
    if (rc != SQLITE_OK) return rc;
    table.Before.assign(h.RecordBuffer.begin(), h.RecordBuffer.end());
    if (argc == 1) {
      DbfMarkDeleted(h, true);
    } else {
      if (argc != fields + 4) return Fail(table, SQLITE_INTERNAL, "unexpected column count");
      rc = StoreRow(table, argv + 2, false);
      if (rc != SQLITE_OK) {
        std::memcpy(h.RecordBuffer.data(), table.Before.data(), h.RecordBuffer.size());
        return rc;
      }
    }
    if (std::memcmp(h.RecordBuffer.data(), table.Before.data(), h.RecordBuffer.size()) == 0) {
      return SQLITE_OK;  // nothing changed: nothing written
    }
    KeepRecord(table, record, table.Before);
    table.Touched = true;
    DbfWriteRecord(h, record);
    if (DbfError != 0) {
      return FailStatus(table, table.Path + ": writing record " + std::to_string(n), DbfError);
    }
    return SQLITE_OK;
  });
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

int Begin(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    int rc = Unpark(table);
    if (rc != SQLITE_OK) return rc;
    EndTransaction(table);
    table.InTransaction = true;
    return SQLITE_OK;
  });
}

// Makes a transaction's writes durable: records appended and then rolled
// back to a savepoint leave bytes behind the end marker, which go; then the
// count, date and end marker are stamped and both files synced.
int MakeDurable(Table& table) {
  if (!table.Touched || table.Synced) return SQLITE_OK;
  DbfTable& h = table.Handle;
  auto keep =
      std::max<std::uint64_t>(table.OldSize, static_cast<std::uint64_t>(EndPosition(h)) + 1);
  std::int16_t status = pf::FileTruncate(h.File, static_cast<std::int64_t>(keep));
  // Bytes that stood behind the old end and that appends rolled back to a
  // savepoint wrote over, beyond the new end marker, are put back.
  std::int64_t from = EndPosition(h) + 1;
  std::int64_t tailEnd = table.OldEnd + static_cast<std::int64_t>(table.OldTail.size());
  if (status == 0 && from < tailEnd) {
    std::int64_t start = std::max(from, table.OldEnd);
    status = WriteBytesAt(h.File, start, table.OldTail.data() + (start - table.OldEnd),
                          static_cast<std::size_t>(tailEnd - start));
  }
  if (status == 0) {
    DbfFlush(h);
    status = DbfError;
  }
  if (status == 0 && table.MemoTouched) status = pf::FileSync(table.Memo.File);
  if (status != 0) return FailStatus(table, table.Path + ": committing", status);
  table.Synced = true;
  return SQLITE_OK;
}

int Sync(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] { return MakeDurable(table); });
}

int Commit(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    int rc = MakeDurable(table);
    EndTransaction(table);
    if (table.Cursors == 0) {
      std::int16_t status = Park(table);
      if (status != 0 && rc == SQLITE_OK) rc = FailStatus(table, table.Path, status);
    }
    return rc;
  });
}

int Rollback(sqlite3_vtab* vtab) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    int rc = SQLITE_OK;
    if (table.Touched && !table.Parked) {
      DbfTable& h = table.Handle;
      rc = UndoTo(table, 0, table.OldCount);
      if (rc == SQLITE_OK) {
        std::int16_t status =
            WriteBytesAt(h.File, 0, table.OldHeader.data(), table.OldHeader.size());
        if (status == 0) {
          status = pf::FileTruncate(h.File, static_cast<std::int64_t>(table.OldSize));
        }
        if (status == 0 && !table.OldTail.empty()) {
          status = WriteBytesAt(h.File, table.OldEnd, table.OldTail.data(), table.OldTail.size());
        }
        if (status != 0) {
          rc = FailStatus(table, table.Path + ": restoring the header", status);
        } else {
          h.HeaderImage = table.OldHeaderImage;
          h.LastUpdate = table.OldLastUpdate;
          h.State = table.OldState;
        }
      }
    }
    if (rc == SQLITE_OK && table.MemoTouched && !table.Parked) {
      std::int16_t status =
          WriteBytesAt(table.Memo.File, 0, table.OldMemoHeader.data(), table.OldMemoHeader.size());
      if (status == 0) {
        status = pf::FileTruncate(table.Memo.File, static_cast<std::int64_t>(table.OldMemoSize));
      }
      if (status != 0) {
        rc = FailStatus(table, "restoring the memo file", status);
      } else {
        table.Memo.NextFree = table.OldMemoNextFree;
        table.Memo.Size = static_cast<std::int64_t>(table.OldMemoSize);
      }
    }
    EndTransaction(table);
    if (table.Cursors == 0) {
      std::int16_t status = Park(table);
      if (status != 0 && rc == SQLITE_OK) rc = FailStatus(table, table.Path, status);
    }
    return rc;
  });
}

Mark CurrentMark(const Table& table) {
  return {table.UndoRecords.size(), table.Handle.RecordCount};
}

int Savepoint(sqlite3_vtab* vtab, int level) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    auto n = static_cast<std::size_t>(std::max(level, 0));
    table.Savepoints.resize(n + 1, CurrentMark(table));
    table.Savepoints[n] = CurrentMark(table);
    return SQLITE_OK;
  });
}

int Release(sqlite3_vtab* vtab, int level) {
  Table& table = TableOf(vtab);
  auto n = static_cast<std::size_t>(std::max(level, 0));
  if (n < table.Savepoints.size()) table.Savepoints.resize(n);
  return SQLITE_OK;
}

int RollbackTo(sqlite3_vtab* vtab, int level) {
  Table& table = TableOf(vtab);
  return Guarded([&] {
    auto n = static_cast<std::size_t>(std::max(level, 0));
    if (n >= table.Savepoints.size() || table.Parked) return SQLITE_OK;
    Mark mark = table.Savepoints[n];
    table.Savepoints.resize(n + 1);
    return UndoTo(table, mark.UndoEntries, mark.RecordCount);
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
    /* xDestroy */ Disconnect,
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

int RegisterModule(sqlite3* db) {
  return sqlite3_create_module_v2(db, "dbf", &Module, nullptr, nullptr);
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
