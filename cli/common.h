// What the subcommands share: opening a table with its code page and memo
// file, one-line messages, and the progress line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "family/family.h"
#include "memo/memo.h"
#include "value/value.h"

namespace dbf::cli {

// An open table and what reading its values needs.
struct Source {
  std::string FileName;
  DbfTable Table;
  DbfCodePage CodePage;
  DbfMemoFile Memo;
  bool MemoWanted = false;         // memo-flagged, or holding an M field
  std::vector<std::string> Names;  // field names as UTF-8 (undecodable bytes as \xNN)
  // A table DbfOpen refuses (another version of the family, a type or size
  // dBase III has not) is read through the family opener: Family is set,
  // Table is then empty and FamilyTable.Table holds the records. Names and
  // Columns leave out the hidden _NullFlags; Columns[i] is the index in
  // FamilyTable.Fields of Names[i].
  bool Family = false;
  DbfFamilyTable FamilyTable;
  std::vector<int> Columns;
};

// The handle that holds the records (the family's, for a family table).
inline DbfTable& Records(Source& source) {
  return source.Family ? source.FamilyTable.Table : source.Table;
}

// A field name's bytes as UTF-8 through the code page (undecodable bytes,
// and control bytes, as \\xNN).
std::string DecodeName(const DbfCodePage& codePage, std::string_view bytes);

// Opens the table and its memo file. On failure writes the message (and
// leaves its reason in reason, when given) and returns DbfExitUsage (the
// table cannot be read, or the code page is unknown).
int OpenSource(Source& source, const std::string& fileName, const std::string& encoding,
               DbfSink& err, std::string* reason = nullptr);

// What the table file holds behind its header, by its own bytes: the
// header's count, the complete records and the bytes of a partial one, and
// whether an end marker stands right behind the counted records.
struct Extent {
  std::int64_t Counted = 0;
  std::int64_t Complete = 0;
  std::int64_t Tail = 0;
  bool MarkerAtCount = false;
};
// The I/O code of a failed step, 0 on success.
std::int16_t Measure(Source& source, Extent& extent);
// The raw byte at a position of the table's file; -1 beyond its end.
int ByteAt(DbfTable& table, std::int64_t position);
// Complete records beyond the count the handle took that are table data:
// not behind an end marker that stands where the count says.
std::int64_t Uncounted(const Source& source, const Extent& extent);

// Field names made unique for formats whose keys must be (JSON Lines, SQL):
// names are compared without regard to ASCII case, as the table does; a
// later repeat of a name gets _2, _3, ... (the first free one, also free of
// every other name and of reserved). renamed learns "old as new" for each.
std::vector<std::string> UniqueNames(const std::vector<std::string>& names,
                                     const std::vector<std::string>& reserved,
                                     std::vector<std::string>& renamed);
void CloseSource(Source& source);

// Reads field i of the record in the buffer, the memo text for M fields.
void ReadField(Source& source, int i, DbfValue& value);

// Bytes made visible for a message: printable ASCII as itself, the rest as
// \xNN, in double quotes.
std::string Shown(std::string_view bytes);

// UTF-8 text made visible for a message: its characters as themselves, in
// double quotes; control bytes, quotes, backslashes and bytes that are not
// UTF-8 as \xNN. Longer texts are cut after about 40 characters ("...").
std::string ShownText(std::string_view utf8);

// Why a value read as invalid, with what shows it: the bytes of the field,
// or for a memo whose text cannot be decoded, that text as stored. A table
// without a code page names --encoding.
std::string InvalidReason(const Source& source, int field, const DbfValue& value);

// One line on the error sink: "dbf: FILE, record N, field NAME: reason".
// record 0 and an empty field leave those parts out.
void Message(DbfSink& err, std::string_view file, std::int64_t record, std::string_view field,
             std::string_view reason);

// Why a table or file step failed, in words.
std::string StatusText(std::int16_t code);

// The progress line: shown on standard error only when enabled (standard
// error is a terminal) and the run has lasted more than a second.
struct Progress {
  bool Enabled = false;
  std::string Verb;        // "exported", "imported", "checked"
  std::int64_t Total = 0;  // 0 when unknown
  double Start = 0;
  double Last = 0;
  bool Shown = false;
};
void ProgressBegin(Progress& progress, bool enabled, std::string_view verb, std::int64_t total);
// Called often; looks at the clock every 4096 records.
inline void ProgressStep(Progress& progress, std::int64_t done);
void ProgressShow(Progress& progress, std::int64_t done);
// Clears the line when it was shown.
void ProgressEnd(Progress& progress);

inline void ProgressStep(Progress& progress, std::int64_t done) {
  if (progress.Enabled && (done & 4095) == 0) ProgressShow(progress, done);
}

// A file written under a temporary name in the target's folder and renamed
// onto it at the end, so the target never holds a half-written file.
std::string TemporaryName(const std::string& target, std::string_view extension);

}  // namespace dbf::cli
