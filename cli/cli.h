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

struct DbfSink {
  int Descriptor = -1;
  std::vector<char> Buffer;  // obtained by the first write
  std::size_t Used = 0;
  std::string Memory;  // where a sink without a descriptor collects
  int Error = 0;       // errno of the first failed write; later writes are dropped
};

// Hands the buffered bytes on; false once a write has failed.
bool DbfSinkFlush(DbfSink& sink);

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

// Canonical text of an exact decimal, written into out (at least
// DbfDecimal::MaxDigits + 3 bytes); returns its size.
std::size_t DbfCanonicalDecimal(const DbfDecimal& number, char* out);

// CSV (RFC 4180): quoted only where needed (a comma, quote, CR or LF inside);
// null and the empty text are the empty unquoted field.
void DbfCsvText(DbfSink& sink, std::string_view text);
// JSON string with every escape RFC 8259 requires; text must be UTF-8.
void DbfJsonString(DbfSink& sink, std::string_view text);
// PostgreSQL COPY text format: backslash, tab, LF and CR escaped. The text
// must not hold a NUL (DbfCopyHoldsNul tells the caller to judge it first).
void DbfCopyText(DbfSink& sink, std::string_view text);
bool DbfCopyHoldsNul(std::string_view text);
// A PostgreSQL identifier: in double quotes, inner double quotes doubled.
void DbfSqlIdentifier(DbfSink& sink, std::string_view name);

// One value (Null, Text, Number, Date, Logical) in the format; the separator
// before it is the caller's.
void DbfWriteFormatted(DbfSink& sink, DbfFormat format, const DbfValue& value);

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
  std::string Table;      // SQL table name; the file's base name when empty
  std::string Output;     // a file written under a temporary name, then renamed; empty: out
  bool Progress = false;  // show a progress line on standard error
};
int DbfExport(const DbfExportOptions& options, DbfSink& out, DbfSink& err);

struct DbfImportOptions {
  std::string Schema;
  std::string Encoding;
  std::string Input;  // empty: the reader's own descriptor
  std::string Out;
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
