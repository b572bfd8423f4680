// dbf check: every problem of a table and its memo file, one per line or as
// one JSON object. Problems are written as they are found, so a table with a
// million of them needs no more memory than one with none.
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/system.h"
#include "platform/platform.h"

namespace {

using dbf::cli::Source;

// Opens the table, measures how much the file holds against what its header counts, then judges
// the field names, the layout and each value of each record read. Every finding goes through one
// Report, which writes it at once and keeps the counts that decide the JSON punctuation, the
// closing line and the exit code. CheckLayout has to run before CheckRecords because its result is
// the number of records to read. Finish comes last, since it closes the JSON object. A table that
// cannot be opened or measured skips all the checks and leaves a single finding, in JSON only.
constexpr std::uint8_t kEndMarker = 0x1A;

// Problems are values, counts, pointers or flags that are wrong or lose
// data (exit 1); notes are departures every reader copes with and that lose
// nothing, such as a missing end marker (listed, exit 0).
bool IsNote(std::string_view kind) {
  return kind == "end_marker_missing" || kind == "end_marker_misplaced" ||
         kind == "bytes_after_end_marker" || kind == "descriptors_terminator" ||
         kind == "integer_digits_in_decimals";
}

// Keeps references to the options and the sink, so both must outlive it. Count is the sum of
// Problems and Notes.
struct Report {
  const DbfCheckOptions& Options;
  DbfSink& Out;
  std::int64_t Count = 0;     // findings written
  std::int64_t Problems = 0;  // of them problems
  std::int64_t Notes = 0;     // of them notes

  // Writes notes as well as problems; IsNote tells them apart. Record 0 and an empty field mean
  // the finding belongs to no single record or field: JSON shows null, the text line leaves that
  // part out. In text, a bad pointer in record 3 of a.dbf reads "a.dbf, record 3, field NOTE:
  // memo_pointer: " and then the detail.
  void Problem(std::string_view kind, std::int64_t record, std::string_view field,
               std::string_view detail) {
    bool note = IsNote(kind);
    if (Options.Json) {
      // The first finding opens the array and each later one puts a comma before itself, so Count
      // may only go up after the finding is written.
      DbfSinkPut(Out, Count == 0 ? "{\"problems\":[\n" : ",\n");
      DbfSinkPut(Out, "{\"kind\":");
      DbfJsonString(Out, kind);
      DbfSinkPut(Out, note ? ",\"level\":\"note\"" : ",\"level\":\"problem\"");
      DbfSinkPut(Out, ",\"record\":");
      DbfSinkPut(Out, record > 0 ? std::to_string(record) : std::string("null"));
      DbfSinkPut(Out, ",\"field\":");
      if (field.empty()) {
        DbfSinkPut(Out, "null");
      } else {
        DbfJsonString(Out, field);
      }
      DbfSinkPut(Out, ",\"detail\":");
      DbfJsonString(Out, detail);
      DbfSinkPut(Out, "}");
    } else {
      std::string line = Options.File;
      if (record > 0) line += ", record " + std::to_string(record);
      if (!field.empty()) {
        line += ", field ";
        line += field;
      }
      line += note ? ": note: " : ": ";
      line += kind;
      line += ": ";
      line += detail;
      line += '\n';
      DbfSinkPut(Out, line);
    }
    ++Count;
    ++(note ? Notes : Problems);
  }

  // Call once, after the last finding. JSON output is closed in every case, while the text form
  // adds a summary only when there are no problems: five records and one note give "no problems in
  // 5 records, 1 note".
  void Finish(std::int64_t records) {
    if (Options.Json) {
      // With no findings, Problem has never opened the array, so it is opened and closed here. The
      // ok flag follows Problems, not Count, so it stays true when there are only notes.
      DbfSinkPut(Out, Count == 0 ? "{\"problems\":[]" : "\n]");
      DbfSinkPut(Out, Problems == 0 ? ",\"ok\":true}\n" : ",\"ok\":false}\n");
    } else if (Problems == 0) {
      std::string line = Options.File + ": no problems in " + std::to_string(records) +
                         (records == 1 ? " record" : " records");
      if (Notes > 0) line += Notes == 1 ? ", 1 note" : ", " + std::to_string(Notes) + " notes";
      DbfSinkPut(Out, line + "\n");
    }
  }
};

// Callers pass the verb along with the noun so that both agree with n: 1 gives "1 byte follows", 0
// and 2 take the plural form.
std::string Plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The header's count against what the file holds: returns the number of
// complete records to read.
std::int64_t CheckLayout(Source& source, const dbf::cli::Extent& extent, Report& report) {
  using dbf::cli::ByteAt;
  DbfTable& table = dbf::cli::Records(source);
  const std::int64_t counted = extent.Counted;
  const std::int64_t complete = extent.Complete;
  const std::int64_t tail = extent.Tail;
  const std::int64_t header = table.HeaderLength;
  const std::int64_t length = table.RecordLength;

  // The subtracted 1 is the marker itself. With 10 records counted, 12 complete, a record length
  // of 20 and a tail of 5, the bytes after the marker are 2 * 20 + 5 - 1 = 44. Returning the count
  // keeps those bytes from being read as records 11 and 12.
  if (extent.MarkerAtCount) {
    // The marker stands where the count says: what follows is not table data.
    std::int64_t after = (complete - counted) * length + tail - 1;
    if (after > 0) {
      report.Problem("bytes_after_end_marker", 0, {},
                     Plural(after, "byte follows", "bytes follow") + " the end marker");
    }
    return counted;
  }
  // Neither branch returns: the end marker is still looked for behind the last complete record,
  // and the result is what the file holds, not what the header claims.
  if (complete < counted) {
    report.Problem("count_exceeds_records", 0, {},
                   "the header counts " + Plural(counted, "record", "records") +
                       ", the file holds " +
                       Plural(complete, "complete record", "complete records"));
  } else if (complete > counted) {
    report.Problem("uncounted_records", 0, {},
                   "the file holds " +
                       Plural(complete - counted, "complete record", "complete records") +
                       " beyond the header's count of " + std::to_string(counted));
  }
  // A tail of 0 leaves no byte behind the last complete record; -1 then stands for "none", as it
  // can never equal the marker.
  int marker = tail > 0 ? ByteAt(table, header + complete * length) : -1;
  if (marker == kEndMarker) {
    // If the header counts 10 and the marker follows record 8, this note comes on top of the
    // count_exceeds_records problem.
    if (complete < counted) {
      report.Problem("end_marker_misplaced", 0, {},
                     "the end marker follows record " + std::to_string(complete) + ", not record " +
                         std::to_string(counted));
    }
    // The tail includes the marker, hence the 1 taken off.
    if (tail > 1) {
      report.Problem("bytes_after_end_marker", 0, {},
                     Plural(tail - 1, "byte follows", "bytes follow") + " the end marker");
    }
  } else {
    // A tail that does not begin with the marker is taken as the start of a cut-off record: 8
    // complete records of length 20 and a tail of 5 report record 9 as ending 5 bytes in. That
    // record is not in the returned number, so its values are not read.
    if (tail > 0) {
      report.Problem("partial_record", complete + 1, {},
                     "the file ends " + Plural(tail, "byte", "bytes") + " into the record of " +
                         std::to_string(length));
    }
    report.Problem("end_marker_missing", 0, {}, "no end marker 0x1A after the last record");
  }
  return complete;
}

// A number the field reads but a careful writer would not have stored: more
// decimals than declared, or more integer digits than its width holds. A
// number whose text fits the field's width but whose integer digits take
// the room its declared decimals leave is a note: common writers store
// 123456 in N(6,2), and every reader reads it.
bool Excess(const DbfField& field, const DbfDecimal& number, std::string& detail,
            std::string_view& kind) {
  if (DbfNumberFitsField(field, number)) return false;
  std::int64_t integerRoom = field.Length - (field.Decimals > 0 ? field.Decimals + 1 : 0);
  std::int64_t integerDigits = number.DigitCount - number.Scale;
  if (number.Scale > field.Decimals) {
    kind = "excess_decimals";
    detail = Plural(number.Scale, "decimal", "decimals") + " where the field declares " +
             std::to_string(field.Decimals);
    return true;
  }
  std::int64_t text = (number.Negative ? 1 : 0) + (integerDigits > 0 ? integerDigits : 1) +
                      (number.Scale > 0 ? number.Scale + 1 : 0);
  kind = text <= field.Length ? "integer_digits_in_decimals" : "excess_integer_digits";
  detail = Plural(integerDigits, "integer digit", "integer digits") + " where the field holds " +
           std::to_string(integerRoom < 0 ? 0 : integerRoom);
  if (text <= field.Length) {
    detail += " beside its " + Plural(field.Decimals, "decimal", "decimals") +
              "; the text fits its " + Plural(field.Length, "byte", "bytes");
  }
  return true;
}

// Reads records 1 to records (those beyond the header's count too: they are
// in the file), reporting a deletion flag that is neither mark, and hands
// each to fields; an unreadable record is reported and ends the reading.
template <typename Fields>
void EachRecord(DbfTable& table, std::int64_t records, Report& report, bool progressOn,
                Fields fields) {
  table.RecordCount = static_cast<std::int32_t>(records);
  dbf::cli::Progress progress;
  dbf::cli::ProgressBegin(progress, progressOn, "checked", records);
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    dbf::cli::ProgressStep(progress, n);
    DbfReadRecord(table, n);
    if (DbfError != 0) {
      report.Problem("unreadable_record", n, {}, dbf::cli::StatusText(DbfError));
      break;
    }
    if (!DbfDeletionFlagIsValid(table)) {
      std::uint8_t flag = table.RecordBuffer[0];
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string byte = "0x";
      byte += kHex[flag >> 4];
      byte += kHex[flag & 0xF];
      report.Problem("deletion_flag", n, {},
                     "deletion flag " + byte + " is neither a space nor '*' (read as live)");
    }
    fields(n);
  }
  dbf::cli::ProgressEnd(progress);
}

// The records of a family table: every value by the family's rules, memos
// included. Its own faults show here: a varying-length field whose stored
// length runs beyond it, a memo of a type its field cannot hold or longer
// than the memo file; a _NullFlags too short for its fields is refused by
// the opener already (unreadable_table).
void CheckFamilyRecords(Source& source, std::int64_t records, Report& report, bool progressOn) {
  DbfFamilyTable& family = source.FamilyTable;
  DbfTable& table = family.Table;
  if (family.Memo.Kind != DbfFamilyMemoKind::None && !family.Memo.File.Available) {
    report.Problem("memo_unavailable", 0, {},
                   "memo file " + family.Memo.Name + " cannot be read: " + family.Memo.OpenReason);
  }
  DbfValue value;
  std::string detail;
  EachRecord(table, records, report, progressOn, [&](std::int32_t n) {
    for (std::size_t c = 0; c < source.Columns.size(); ++c) {
      const DbfFamilyField& field = family.Fields[static_cast<std::size_t>(source.Columns[c])];
      bool memo = DbfFamilyIsMemoType(family.Version, field.Type);
      if (memo && !family.Memo.File.Available) continue;  // said once above
      DbfReadFamilyValue(family, source.CodePage, source.Columns[c], value);
      const std::string& name = source.Names[c];
      if (value.Kind == DbfValueKind::Invalid) {
        detail = dbf::cli::InvalidReason(source, static_cast<int>(c), value);
        std::string_view kind = "invalid_value";
        if (memo) {
          bool type = value.Reason == "binary memo in a text field";
          kind = type ? "memo_type" : "memo_pointer";
        } else if (field.Type == 'V' || field.Type == 'Q') {
          kind = "varying_length";
        }
        report.Problem(kind, n, name, detail);
      } else if (value.Kind == DbfValueKind::Number && (field.Type == 'N' || field.Type == 'F') &&
                 field.Length <= 255) {
        DbfField plain;
        plain.Type = 'N';
        plain.Length = static_cast<std::uint8_t>(field.Length);
        plain.Decimals = field.Decimals;
        std::string_view kind;
        if (Excess(plain, value.Number, detail, kind)) report.Problem(kind, n, name, detail);
      }
    }
  });
}

void CheckRecords(Source& source, std::int64_t records, Report& report, bool progressOn) {
  if (source.Family) return CheckFamilyRecords(source, records, report, progressOn);
  DbfTable& table = source.Table;
  bool memoUsable = !source.MemoWanted || source.Memo.Available;
  if (!memoUsable) {
    report.Problem("memo_unavailable", 0, {},
                   "memo file " + DbfMemoFileName(source.FileName) +
                       " cannot be read: " + dbf::cli::StatusText(source.Memo.OpenError));
  }
  DbfValue value;
  std::string detail;
  EachRecord(table, records, report, progressOn, [&](std::int32_t n) {
    for (std::size_t i = 0; i < table.Fields.size(); ++i) {
      const DbfField& field = table.Fields[i];
      if (field.Type == 'M' && !memoUsable) {
        DbfReadValue(table, source.CodePage, static_cast<int>(i), value);
      } else {
        dbf::cli::ReadField(source, static_cast<int>(i), value);
      }
      const std::string& name = source.Names[i];
      if (value.Kind == DbfValueKind::Invalid) {
        detail = dbf::cli::InvalidReason(source, static_cast<int>(i), value);
        bool memoPointer = value.Code == ErrMemoBeyondEnd || value.Code == ErrMemoUnterminated ||
                           value.Code == ErrMemoTooLong;
        report.Problem(memoPointer ? "memo_pointer" : "invalid_value", n, name, detail);
      } else if (value.Kind == DbfValueKind::Number) {
        std::string_view kind;
        if (Excess(field, value.Number, detail, kind)) report.Problem(kind, n, name, detail);
      }
    }
  });
}

}  // namespace

int DbfCheck(const DbfCheckOptions& options, DbfSink& out, DbfSink& err) {
  Source source;
  Report report{options, out};
  std::string reason;
  int status = dbf::cli::OpenSource(source, options.File, options.Encoding, err, &reason);
  if (status != DbfExitOk) {
    // A script reading the JSON learns why as well.
    if (options.Json) {
      report.Problem("unreadable_table", 0, {}, reason);
      report.Finish(0);
    }
    return status;
  }
  dbf::cli::Extent extent;
  std::int16_t code = dbf::cli::Measure(source, extent);
  if (code != 0) {
    dbf::cli::CloseSource(source);
    reason = "cannot learn the file's size: " + dbf::cli::StatusText(code);
    dbf::cli::Message(err, options.File, 0, {}, reason);
    if (options.Json) {
      report.Problem("unreadable_table", 0, {}, reason);
      report.Finish(0);
    }
    return DbfExitUsage;
  }
  for (std::size_t i = 0; i < source.Names.size(); ++i) {
    int first = DbfRepeatedName(source.Names, i);
    if (first >= 0) {
      report.Problem("duplicate_field_name", 0, source.Names[i],
                     "field " + std::to_string(i + 1) + " has the name of field " +
                         std::to_string(first + 1) +
                         " (names are compared without regard "
                         "to case)");
    }
  }
  if (source.Family && source.FamilyTable.Terminator != 0x0D) {
    int byte = source.FamilyTable.Terminator;
    report.Problem("descriptors_terminator", 0, {},
                   byte < 0 ? std::string("the header ends with the last descriptor, without the "
                                          "terminator 0x0D")
                   : byte == 0 ? std::string("the descriptors end with 0x00, not 0x0D")
                               : std::string("the descriptors end with 0x0A, not 0x0D"));
  }
  std::int64_t records = CheckLayout(source, extent, report);
  if (records > 0x7FFFFFFF) records = 0x7FFFFFFF;
  CheckRecords(source, records, report, options.Progress);
  dbf::cli::CloseSource(source);
  report.Finish(records);
  return report.Problems == 0 ? DbfExitOk : DbfExitProblem;
}
