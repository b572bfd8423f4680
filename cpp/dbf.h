// The C++ API: handles that close themselves, and status values in place of
// the thread's status pair.
//
// A thin layer over the C-style functions (dbf/dbf.h, value/value.h,
// memo/memo.h, family/family.h, scan/scan.h): each call here makes the
// library's calls and turns the status pair they leave into a Status, with
// the library's text for the code and what this layer knows beside it (the
// file, the record, the field). No rule of the format lives here. Nothing
// throws: failures are Status values, and an exhausted heap stops the
// program with run-time error 203, as everywhere in the library.
//
// The status pair (DbfError, DbfOk) is left as the last library call left
// it, except by destructors, which put back what they found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbf/dbf.h"
#include "family/family.h"
#include "memo/memo.h"
#include "scan/scan.h"
#include "value/value.h"

namespace dbf {

// The outcome of one operation: code 0 and no message, or a status code of
// platform/codes.def and a message. Success holds no message and allocates
// nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  // A failure with code (non-zero) and its message. Code 0 gives success.
  Status(std::int16_t code, std::string_view message);
  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;
  ~Status() = default;

  bool Ok() const { return code_ == 0; }
  explicit operator bool() const { return Ok(); }
  std::int16_t Code() const { return code_; }
  // The library's text for the code with what the call knew in front of it
  // ("t.dbf: record 3: Tried to read beyond EOF"); "" on success.
  std::string_view Message() const {
    return message_ ? std::string_view(*message_) : std::string_view();
  }

 private:
  std::int16_t code_ = 0;
  std::unique_ptr<const std::string> message_;
};

// The status the thread's pair holds now: success when DbfError is 0, else
// its code with DbfLastMessage() behind context ("t.dbf: record 3").
Status StatusFromPair(std::string_view context = {});

// A value or the Status that says why there is none. Value() and the
// operators need a Result that is Ok(): asking a failed one for its value is
// a fault of the caller, and stops the program.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failure; a status that is Ok() here is a fault of the caller.
  Result(Status status) : status_(std::move(status)) {  // NOLINT(google-explicit-constructor)
    if (status_.Ok()) std::abort();
  }

  bool Ok() const { return status_.Ok(); }
  explicit operator bool() const { return Ok(); }
  const Status& status() const& { return status_; }
  Status status() && { return std::move(status_); }

  T& Value() & { return (Check(), *value_); }
  const T& Value() const& { return (Check(), *value_); }
  T Value() && { return (Check(), std::move(*value_)); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  T operator*() && { return std::move(*this).Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  // The value, or fallback when the result failed.
  T ValueOr(T fallback) const& { return Ok() ? *value_ : std::move(fallback); }

 private:
  void Check() const {
    if (!value_) std::abort();
  }
  Status status_;
  std::optional<T> value_;
};

// One field of an open table, in record order (a family table's _NullFlags
// included, Hidden: indexes are the library's field indexes).
struct Field {
  std::string Name;  // as stored, up to 11 characters (32 in dBase 7)
  char Type = 'C';
  std::uint16_t Length = 0;
  std::uint8_t Decimals = 0;
  bool Hidden = false;  // a system field (_NullFlags): no value of the table's
};

struct OpenOptions {
  // The code page of the text, overruling the table's .cpg and byte 29.
  std::string CodePage;
};

class Transaction;
class Reader;
struct TableState;

// An open table: a dBase III or II table (DbfOpen), which may be written, or
// any other table of the xBase family (DbfFamilyOpen), read only. It owns
// the table's file, memo file and code page, so it moves but is not copied;
// a moved-from Table is closed. Record steps go through the handle's record
// buffer: Read loads a record into it, the Get calls read its fields, the
// Set calls change them, and Write or Append store it.
//
// The destructor closes the table quietly, rolling back a transaction still
// open: a close that fails there cannot be reported. Call Close() to learn
// whether the table was completed (its date, count and end marker written).
class Table {
 public:
  Table();
  ~Table();
  Table(Table&& other) noexcept;
  Table& operator=(Table&& other) noexcept;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Opens the table at fileName with DbfOpen, and through the family opener
  // when DbfOpen refuses it for its version or header (ErrNotDbf,
  // ErrBadField). When both refuse, the Status has the family opener's code
  // and its sentence naming what it found (DbfOpen's code when the family
  // opener gave none, as for a file cut inside the header). A memo file beside
  // it is opened when the table has memo fields (a missing one leaves the
  // table open and its memo reads invalid).
  static Result<Table> Open(std::string_view fileName, const OpenOptions& options = {});
  // Creates a dBase III table (DbfCreate, or DbfCreateWithCodePage when
  // codePage is given), its memo file with it when a field is M. fields'
  // Offsets are the library's to fill: pass them 0.
  static Result<Table> Create(std::string_view fileName, std::span<const DbfField> fields,
                              std::string_view codePage = {});

  bool IsOpen() const;
  // A family table that DbfOpen does not read: its writes are refused with
  // ErrFamilyReadOnly.
  bool IsFamily() const;
  const std::string& FileName() const;
  std::int32_t RecordCount() const;
  const std::vector<Field>& Fields() const;
  // The index of the field named name, compared without regard to ASCII
  // case; ErrNoSuchField when there is none.
  Result<int> FindField(std::string_view name) const;
  // The code page in use ("" for none).
  std::string_view CodePage() const;

  // Loads record n (from 1) into the record buffer (DbfReadRecord).
  Status Read(std::int32_t n);
  // Stores the record buffer as record n (DbfWriteRecord) or as a new last
  // record (DbfAppendRecord).
  Status Write(std::int32_t n);
  Status Append();
  // Fills the record buffer with a live record of nulls (DbfWriteNull of
  // every field), for an Append of a new record.
  Status ClearRecord();
  Result<bool> IsDeleted() const;
  Status MarkDeleted(bool deleted);

  // The value of a field of the record in the buffer as the library reads
  // it (DbfReadValue, DbfReadMemo for M fields, DbfReadFamilyValue), memo
  // text included. An invalid value is a failure with its code and reason;
  // value then holds it (Kind Invalid, Reason, Raw).
  Status Get(int field, DbfValue& value);
  // Typed reads; nullopt for a null value, ErrWrongType for a value of
  // another kind. Text: C, memo and the family's text fields, as UTF-8.
  Result<std::optional<std::string>> GetText(int field);
  // N, F, Y, I: the exact decimal text ("12.50"); B, O: the shortest text.
  Result<std::optional<std::string>> GetDecimalText(int field);
  // Every number kind as the nearest double.
  Result<std::optional<double>> GetDouble(int field);
  Result<std::optional<DbfDate>> GetDate(int field);
  Result<std::optional<bool>> GetLogical(int field);

  // Typed writes into the record buffer, stored by Write or Append. Each
  // stores exactly the value or refuses and leaves the buffer as it was.
  // SetText writes C fields (cut on a character boundary when cut is set)
  // and M fields (a new memo in the memo file).
  Status SetText(int field, std::string_view utf8, bool cut = false);
  // N fields from decimal text, stored exactly, or rounded half away from
  // zero when round is set (DbfWriteNumberText).
  Status SetDecimalText(int field, std::string_view text, bool round = false);
  Status SetInteger(int field, std::int64_t value);
  Status SetDouble(int field, double value);
  Status SetDate(int field, const DbfDate& value);
  Status SetLogical(int field, bool value);
  Status SetNull(int field);

  // Makes what was written durable without closing (DbfFlush).
  Status Flush();
  // Closes the memo file and the table (DbfClose: the date, count and end
  // marker of a written table). A failure leaves the table open when the
  // library does (a retry may succeed); ErrInTransaction inside a
  // transaction. Closing a closed Table succeeds.
  Status Close();

  // Starts a transaction over the table and its memo file (DbfBegin).
  Result<Transaction> Begin();

  // The library's records, for calls this layer does not wrap: the handle
  // that holds the records (a family table's Table) and the family table
  // (nullptr for a dBase III one). They stay the Table's.
  DbfTable* Records();
  DbfFamilyTable* Family();

 private:
  friend class Transaction;
  friend class Reader;
  friend Status CommitTogether(std::initializer_list<Transaction*> transactions);
  explicit Table(std::shared_ptr<TableState> state);
  std::shared_ptr<TableState> state_;
};

// A transaction over one table (DbfBegin): its writes reach the files all at
// once at Commit, or not at all. One that ends without a commit rolls back
// (quietly, as a destructor must). It may outlive its Table: the Table's
// close rolls it back first, and it then does nothing.
class [[nodiscard]] Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool IsOpen() const;
  // DbfCommit. A failure leaves the transaction open: Rollback it, or let
  // it end.
  Status Commit();
  // DbfRollback, then the memo file is opened again (what it knew is stale).
  Status Rollback();

 private:
  friend class Table;
  friend Status CommitTogether(std::initializer_list<Transaction*> transactions);
  std::weak_ptr<TableState> state_;
  std::uint64_t serial_ = 0;
};

// Commits several tables' transactions as one (DbfCommitTogether): every
// table ends as after its commit or every one as before it. On a failure
// before the commit point every part is rolled back and its memo file opened
// again; the Status names the table whose step failed.
Status CommitTogether(std::initializer_list<Transaction*> transactions);

struct ReaderOptions {
  // The columns, by field name; empty: every field but the hidden ones.
  std::vector<std::string> Columns;
  // What each column fills (DbfOutText, DbfOutInt64, DbfOutDouble).
  std::uint8_t Outputs = DbfOutText;
  // Memo columns asking for text read it from the memo file.
  bool MemoText = true;
  std::int32_t First = 1;
  std::int32_t Count = 0x7FFFFFFF;
  int Threads = DbfScanAutoThreads;  // 0: decode on the caller's thread
  std::size_t BlockRecords = 0;      // 0: as many records as fill 512 KiB
  bool StopAtInvalid = false;        // the first invalid value ends the run with its Status
};

// The library's scan over a table (scan/scan.h): blocks of records decoded
// into column batches, on several threads, handed over in record order. The
// scan reads through the Table's handle on a thread of its own: while a
// Reader is open, a second Reader and the Table's Read, Write, Append and
// Close are refused (IoFileInUse); a Table destroyed meanwhile is closed
// when the Reader ends. Move-only.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  static Result<Reader> Open(Table& table, const ReaderOptions& options = {});

  // The next block: true with Batch() holding it, false at the end of the
  // run; a failed read or a stopping value gives its Status (the stopping
  // value's block is delivered first).
  Result<bool> Next();
  // The block of the last Next that gave true: its Rows, Columns (in the
  // options' order), Deleted; valid until the next Next.
  const DbfBatch& Batch() const;
  // The record number of the block's row 0.
  std::int32_t FirstRecord() const;
  // The threads decoding (0: the caller's).
  int Threads() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dbf
