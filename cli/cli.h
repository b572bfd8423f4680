// The dbf command: info, export, import and check of dBase tables.
//
// Each subcommand is a function that takes its options, an output sink and
// an error sink and returns the exit code, so tests run them in-process on
// memory sinks and main runs them on the standard descriptors. Data goes to
// the output sink, messages (one line each, naming the file, record and
// field) to the error sink. Nothing throws out of these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "value/value.h"

// Exit codes: scripts can trust them.
inline constexpr int DbfExitOk = 0;       // success, nothing to report
inline constexpr int DbfExitProblem = 1;  // the data holds a problem the command stopped at
inline constexpr int DbfExitUsage = 2;    // a usage error, an unreadable file, a failed write

// ---------------------------------------------------------------------------
// Sinks: bytes gathered in one large buffer and handed on in big blocks, to a
// file descriptor or, when Descriptor is -1, to the string Memory.
// ---------------------------------------------------------------------------
inline constexpr std::size_t DbfSinkCapacity = std::size_t{1} << 20;

struct DbfSinkWriter;  // the thread of a sink that writes in the background

struct DbfSink {
  int Descriptor = -1;
  std::vector<char> Buffer;  // obtained by the first write
  std::size_t Used = 0;
  std::string Memory;  // where a sink without a descriptor collects
  int Error = 0;       // errno of the first failed write; later writes are dropped
  std::shared_ptr<DbfSinkWriter> Writer;  // set by DbfSinkInBackground
};

// Hands the buffered bytes on; false once a write has failed. In the
// background a failure shows at a later flush or at DbfSinkFinish.
bool DbfSinkFlush(DbfSink& sink);
// From now on a thread writes each full buffer to the descriptor while the
// next one fills, so that the copy into the kernel overlaps the work; the
// thread touches nothing but its buffer and the descriptor.
void DbfSinkInBackground(DbfSink& sink);
// Appends bytes the caller gives up: in the background they go to the thread
// whole, without a copy (what is buffered goes first). bytes is left empty.
void DbfSinkPutOwned(DbfSink& sink, std::string&& bytes);
// Hands on what is buffered and waits until every byte is written; false
// once a write has failed.
bool DbfSinkFinish(DbfSink& sink);

// Room for at least count more bytes at Buffer.data() + Used (flushing first
// when needed); count must not exceed DbfSinkCapacity.
inline char* DbfSinkRoom(DbfSink& sink, std::size_t count) {
  if (sink.Buffer.size() - sink.Used < count) {
    if (sink.Buffer.empty()) sink.Buffer.resize(DbfSinkCapacity);
    if (sink.Buffer.size() - sink.Used < count) DbfSinkFlush(sink);
  }
  return sink.Buffer.data() + sink.Used;
}

inline void DbfSinkPut(DbfSink& sink, std::string_view bytes) {
  while (bytes.size() > DbfSinkCapacity / 2) {  // long memos pass in pieces
    DbfSinkPut(sink, bytes.substr(0, DbfSinkCapacity / 2));
    bytes.remove_prefix(DbfSinkCapacity / 2);
  }
  char* at = DbfSinkRoom(sink, bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  sink.Used += bytes.size();
}

inline void DbfSinkPut(DbfSink& sink, char c) {
  *DbfSinkRoom(sink, 1) = c;
  sink.Used += 1;
}

// ---------------------------------------------------------------------------
// Writers: one value in each output format, appended to a sink. The caller
// has judged the value already: Invalid values are never passed (they stop
// the export or become null).
// ---------------------------------------------------------------------------
enum class DbfFormat : std::uint8_t { Csv, Jsonl, Sql };

// CSV (RFC 4180): quoted only where needed (a comma, quote, CR or LF inside);
// null and the empty text are the empty unquoted field.
void DbfCsvText(DbfSink& sink, std::string_view text);
// JSON string with every escape RFC 8259 requires; text must be UTF-8.
void DbfJsonString(DbfSink& sink, std::string_view text);
// PostgreSQL COPY text format: backslash, tab, LF and CR escaped. The text
// must not hold a NUL (DbfCopyHoldsNul tells the caller to judge it first).
void DbfCopyText(DbfSink& sink, std::string_view text);
bool DbfCopyHoldsNul(std::string_view text);
// The count of bytes at the start of text that the format's text writer
// (DbfCsvText, DbfJsonString, DbfCopyText) passes on as they are.
std::size_t DbfPlainRun(std::string_view text, DbfFormat format);
// A PostgreSQL identifier: in double quotes, inner double quotes doubled.
void DbfSqlIdentifier(DbfSink& sink, std::string_view name);

// One value in the format (the family's Integer, Double, Timestamp and Binary
// as export writes them: binary as base64, in SQL as bytea); the separator
// before it is the caller's. Memo and Invalid write as Null.
void DbfWriteFormatted(DbfSink& sink, DbfFormat format, const DbfValue& value);

// Export's rows: the records of a decoded batch (DbfBatchDecode) written
// field by field from its columns, with exactly the output DbfReadValue (or
// DbfReadMemo) and DbfWriteFormatted give for each value. The formatting
// touches no table handle and no status pair, so threads may write rows of
// their own batches at once.
struct DbfRowPlan {
  DbfFormat Format = DbfFormat::Csv;
  std::vector<std::string> Before;  // what precedes each field's value: a separator or a JSON key
  std::string After;                // what ends a record
  std::size_t RecordRoom = 0;       // most bytes one record needs, memo text left out
  bool InvalidAsNull = false;       // invalid values are written as null and counted
};

// Sets the batch's columns to the table's fields in order, each with the
// outputs a row needs (text; the integer of a logical), and prepares it.
void DbfRowColumns(DbfBatch& batch, const DbfTable& table, const DbfCodePage& codePage);
// The same for fields of a family table (columns: indexes into fields, in
// the order written), before DbfBatchPrepareFamily; rooms learns the most
// bytes each takes in a record (memo text and bytes left out: they go
// through the writers).
void DbfFamilyRowColumns(DbfBatch& batch, const std::vector<int>& columns,
                         const std::vector<DbfFamilyField>& fields,
                         std::vector<std::size_t>& rooms);
// Prepares the plan for the table's fields in the format: before holds one
// separator or key per field, after what ends each record.
void DbfRowPrepare(DbfRowPlan& plan, DbfFormat format, const DbfTable& table,
                   std::vector<std::string> before, std::string_view after);
// The same for columns of the given most bytes each (memo text and binary
// values left out).
void DbfRowPrepareRooms(DbfRowPlan& plan, DbfFormat format, const std::vector<std::size_t>& rooms,
                        std::vector<std::string> before, std::string_view after);
// Bytes as base64 (RFC 4648, with padding): its alphabet needs no quotes
// in CSV; JSON's quotes are the caller's.
void DbfBase64(DbfSink& sink, std::string_view bytes);
// Bytes as a PostgreSQL bytea in COPY text: \\x and two hex digits a byte.
void DbfCopyBytea(DbfSink& sink, std::string_view bytes);
// Writes row `row` of the batch (prepared by DbfRowColumns), each field
// after its separator, then the record's end, and returns -1. A value the
// format cannot take as it is (an invalid one; in SQL a text holding a NUL)
// is written as null and counted in nulled (one entry per field) when the
// plan says so; otherwise the row stops there and its field index is
// returned, with the sink's buffer holding part of the record: the caller
// cuts it back.
int DbfWriteRow(const DbfRowPlan& plan, const DbfBatch& batch, std::int32_t row, DbfSink& sink,
                std::int64_t* nulled);

// ---------------------------------------------------------------------------
// CSV input (RFC 4180, LF or CRLF line ends, a leading UTF-8 BOM skipped).
// ---------------------------------------------------------------------------
struct DbfCsvReader {
  int Descriptor = 0;
  std::string_view Input;  // when Descriptor is -1: the whole input
  std::vector<char> Buffer;
  std::size_t Start = 0, End = 0;
  bool AtEof = false;
  bool Started = false;
  int Error = 0;                // errno of a failed read
  std::int64_t Line = 1;        // physical line the next record starts on
  std::int64_t RecordLine = 1;  // line the record just read started on
  std::vector<std::string> Fields;
  std::vector<bool> Quoted;  // whether each field was quoted
  std::size_t FieldCount = 0;
  std::string Problem;  // why the last read failed
};

enum class DbfCsvStatus : std::uint8_t { Record, End, Malformed, ReadFailed };

// Reads the next record into Fields[0..FieldCount). Malformed names the
// fault in Problem (a quote inside an unquoted field, an unclosed quote).
DbfCsvStatus DbfCsvRead(DbfCsvReader& reader);

// ---------------------------------------------------------------------------
// Schemas: "NAME C(30), AMOUNT N(14,2), BORN D, ACTIVE L, NOTE M".
// ---------------------------------------------------------------------------
// Fills fields from the schema text; false with the reason in problem when
// the text is not a schema the format can hold.
bool DbfParseSchema(std::string_view text, std::vector<DbfField>& fields, std::string& problem);

// ---------------------------------------------------------------------------
// The subcommands.
// ---------------------------------------------------------------------------
struct DbfInfoOptions {
  std::string File;
  std::string Encoding;
  bool Json = false;
};
int DbfInfo(const DbfInfoOptions& options, DbfSink& out, DbfSink& err);

enum class DbfDeleted : std::uint8_t { Skip, Keep, Only };

struct DbfExportOptions {
  std::string File;
  DbfFormat Format = DbfFormat::Csv;
  std::string Encoding;
  DbfDeleted Deleted = DbfDeleted::Skip;
  bool InvalidAsNull = false;
  std::string Table;       // SQL table name; the file's base name when empty
  std::string Output;      // a file written under a temporary name, then renamed; empty: out
  bool Progress = false;   // show a progress line on standard error
  bool Uncounted = false;  // also complete records beyond the header's count
};
int DbfExport(const DbfExportOptions& options, DbfSink& out, DbfSink& err);

struct DbfImportOptions {
  std::string Schema;
  std::string Encoding;
  std::string Input;  // empty: the reader's own descriptor
  std::string Out;
  bool Round = false;      // round numbers with more decimals than their field (else refused)
  bool AnyHeader = false;  // take the columns in order whatever the header row names them
  bool Progress = false;
};
int DbfImport(const DbfImportOptions& options, DbfCsvReader& in, DbfSink& err);

struct DbfCheckOptions {
  std::string File;
  std::string Encoding;
  bool Json = false;
  bool Progress = false;
};
int DbfCheck(const DbfCheckOptions& options, DbfSink& out, DbfSink& err);

// Parses the command line and runs the subcommand on the standard
// descriptors. Returns the exit code; nothing escapes it.
int DbfCommandMain(int argc, char** argv);
