// What the subcommands share: opening a table with its code page and memo
// file, one-line messages, and the progress line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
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
};

// Opens the table and its memo file. On failure writes the message and
// returns DbfExitUsage (the table cannot be read, or the code page is unknown).
int OpenSource(Source& source, const std::string& fileName, const std::string& encoding,
               DbfSink& err);
void CloseSource(Source& source);

// Reads field i of the record in the buffer, the memo text for M fields.
void ReadField(Source& source, int i, DbfValue& value);

// Bytes made visible for a message: printable ASCII as itself, the rest as
// \xNN, in double quotes.
std::string Shown(std::string_view bytes);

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
