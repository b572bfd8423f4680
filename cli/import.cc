// dbf import: a table from CSV and a schema. The table is written under a
// temporary name beside OUT and renamed onto it only when every value went
// in, so OUT never holds a half-written table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/common.h"
#include "cli/system.h"
#include "memo/memo.h"
#include "platform/platform.h"
#include "value/value.h"

namespace {

using dbf::cli::Message;

// The companion files a table may have beside it, by extension.
constexpr std::string_view kCompanions[] = {".dbt", ".DBT", ".cpg", ".CPG"};

// Cuts the last extension off a path. A dot counts only in the last component and not right after
// a slash: "a.b/c" stays whole because its dot lies before the slash, and "dir/.dbf" stays whole
// because its dot directly follows one. "dir/t.dbf" becomes "dir/t".
std::string Stem(const std::string& name) {
  std::size_t slash = name.rfind('/');
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    return name.substr(0, dot);
  }
  return name;
}

// Whatever Stem cut off, with its dot, or empty when Stem cut nothing. Stem plus Extension
// therefore gives back the name unchanged, in its own letter case.
std::string Extension(const std::string& name) {
  std::string stem = Stem(name);
  return name.substr(stem.size());
}

// Folds the letters A to Z by hand, so the result does not depend on the locale. Other bytes,
// those of UTF-8 sequences included, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The text must be one of the six words as a whole, in either case. Nothing is trimmed, so " true"
// is refused. On false, value is left as it was.
bool ParseLogical(std::string_view text, bool& value) {
  for (std::string_view yes : {"true", "t", "y"}) {
    if (EqualsNoCase(text, yes)) {
      value = true;
      return true;
    }
  }
  for (std::string_view no : {"false", "f", "n"}) {
    if (EqualsNoCase(text, no)) {
      value = false;
      return true;
    }
  }
  return false;
}

// Checks the shape only: ten bytes, dashes at 4 and 7, digits elsewhere. 2023-02-30 passes here;
// whether the day exists is left to DbfWriteDate, whose ErrInvalidValue Store reports as "no such
// date". The date is not touched unless the shape is right.
bool ParseDate(std::string_view text, DbfDate& date) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  constexpr std::size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9};
  for (std::size_t i : kDigits) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto digit = [&](std::size_t i) { return text[i] - '0'; };
  // Four digits give at most 9999 and two give at most 99, so neither cast can lose anything.
  date.Year =
      static_cast<std::int16_t>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
  date.Month = static_cast<std::uint8_t>(digit(5) * 10 + digit(6));
  date.Day = static_cast<std::uint8_t>(digit(8) * 10 + digit(9));
  return true;
}

// Fraction digits up to the last non-zero one: 1.50 has one.
std::size_t SignificantDecimals(const DbfDecimal& number) {
  // Walks back from the last digit, dropping one place of scale for each zero. Digits 150 with
  // scale 2 lose the final 0 and stop at the 5, leaving 1. The test on at ends the walk for a zero
  // whose digits run out before its scale does.
  std::size_t scale = number.Scale;
  std::size_t at = number.DigitCount;
  while (scale > 0 && at > 0 && number.Digits[at - 1] == '0') {
    --scale;
    --at;
  }
  return scale;
}

// Each text is the second half of a sentence: Store puts the shown value in front of it, so a new
// case has to begin with a verb.
std::string CodeText(std::int16_t code, const DbfCodePage& codePage, const DbfField& field) {
  switch (code) {
    case ErrValueTooLarge:
      return "does not fit the field's " + std::to_string(field.Length) + " bytes";
    case ErrNoCharacter:
      return "holds a character that code page " + codePage.Name + " cannot hold";
    case ErrNoCodePage:
      return "holds text beyond ASCII and the table has no code page (name one with --encoding)";
    case ErrInvalidValue:
      // The same code means different things by field type: for text it is the encoding that
      // failed, for the others the value itself.
      return field.Type == 'C' || field.Type == 'M' ? "is not UTF-8 text" : "is not a value";
    default:
      return dbf::cli::StatusText(code);
  }
}

// The state of one import. Run does the work in order: schema, names, lock on OUT, header row,
// temporary table, records, then Publish. Once the temporary files may exist, a failure goes
// through Discard before Run returns, and Publish is reached only after both files were closed
// without an error in DbfError.
struct Import {
  Import(const DbfImportOptions& options, DbfSink& err) : Options(options), Err(err) {}

  // Options and Err are references, so what the caller passed must live as long as the import.
  const DbfImportOptions& Options;
  DbfSink& Err;
  // DbfImport sets this before Run, since the messages about the input begin with it.
  std::string InputName;
  std::string Temporary;
  DbfTable Table;
  DbfCodePage CodePage;
  DbfMemoFile Memo;
  bool HasMemo = false;
  // OUT itself, held with the exclusive lock a writer takes from before the
  // new table is made until it is renamed into place, so that no program
  // writing OUT through the library has its table replaced under it.
  dbf::platform::File Held;
  std::string OutJournal;  // the journal beside OUT, for messages

  // Returns the exit status as well, so that Run can report and leave in one statement.
  int ValueProblem(std::int64_t line, std::string_view column, std::string_view reason) {
    std::string where = InputName + ", line " + std::to_string(line) + ", column ";
    where += column;
    Message(Err, where, 0, {}, reason);
    return DbfExitProblem;
  }

  // Stores one CSV field; the reason in problem when it does not fit or parse.
  bool Store(int i, const std::string& text, bool quoted, std::string& problem) {
    const DbfField& field = Table.Fields[static_cast<std::size_t>(i)];
    // An empty field is stored as null, quoted or not, with one exception: a quoted empty field
    // for a memo goes on to DbfWriteMemo as an empty text.
    if (text.empty() && !(quoted && field.Type == 'M')) {
      DbfWriteNull(Table, i);
      return DbfError == 0;
    }
    switch (field.Type) {
      case 'C':
        DbfWriteText(Table, CodePage, i, text, false);
        break;
      case 'M':
        DbfWriteMemo(Table, Memo, CodePage, i, text);
        break;
      case 'N': {
        DbfDecimal number;
        DbfParseDecimal(text, number);
        // DbfError holds the outcome of the library call just made, so it is read here before
        // DbfWriteDecimal is called.
        if (DbfError != 0) {
          problem = dbf::cli::ShownText(text) + " is not a number";
          return false;
        }
        DbfWriteDecimal(Table, i, number, Options.Round);
        // ErrValueTooLarge covers both too many decimals and too many digits, and only the first
        // is helped by --round. With one decimal in the field, 1.25 has two significant ones and
        // gets the hint; 1.50 has one, so if it is refused the width is to blame and the general
        // message below is used.
        if (DbfError == ErrValueTooLarge && !Options.Round &&
            SignificantDecimals(number) > field.Decimals) {
          problem = dbf::cli::ShownText(text) + " has more decimals than the field's " +
                    std::to_string(field.Decimals) + " (--round rounds it)";
          return false;
        }
        break;
      }
      case 'D': {
        DbfDate date;
        if (!ParseDate(text, date)) {
          problem = dbf::cli::ShownText(text) + " is not a date YYYY-MM-DD";
          return false;
        }
        DbfWriteDate(Table, i, date);
        // Only the invalid date has its own words here. Another error leaves the switch and is
        // reported by the common check below.
        if (DbfError == ErrInvalidValue) {
          problem = dbf::cli::ShownText(text) + " is no such date";
          return false;
        }
        break;
      }
      case 'L': {
        bool value = false;
        if (!ParseLogical(text, value)) {
          problem = dbf::cli::ShownText(text) + " is not a logical (true, false, T, F, Y, N)";
          return false;
        }
        DbfWriteLogical(Table, i, value);
        break;
      }
      default:
        // A type this import cannot fill is turned into an ordinary library error, so that the
        // check after the switch reports it like the rest.
        DbfError = ErrWrongType;
        break;
    }
    // Common end of the cases that left the switch with break: whatever the write left in DbfError
    // becomes the problem text.
    if (DbfError != 0) {
      problem = dbf::cli::ShownText(text) + " " + CodeText(DbfError, CodePage, field);
      return false;
    }
    return true;
  }

  // Removes the temporary table and what was created beside it.
  void Discard() {
    // The handles are closed before the files are removed, the memo before its table. Closing may
    // change DbfError, so callers copy the code they want to report before calling this. The
    // temporary names are forgotten last, when the files have been dealt with.
    if (Memo.Available) DbfMemoClose(Memo);
    if (dbf::platform::FileIsOpen(Table.File)) DbfClose(Table);
    dbf::cli::RemoveFile(Temporary);
    for (std::string_view companion : kCompanions) {
      dbf::cli::RemoveFile(Stem(Temporary) + std::string(companion));
    }
    dbf::cli::ForgetTemporaries();
  }

  // Takes OUT's exclusive lock when OUT exists; false (with the message
  // written) when another handle holds it or it cannot be opened.
  bool LockOut() {
    namespace pf = dbf::platform;
    // Each step runs only while code is still 0, so the first failure is the one reported at the
    // end.
    std::int16_t code = pf::FileBind(Held, Options.Out);
    if (code == 0) code = pf::FileOpen(Held);
    // Held stays closed in this case, which is why Publish asks whether it is open before closing
    // it.
    if (code == pf::IoFileNotFound) return true;  // nothing to replace
    // A file this user may only read is held with the shared lock, which
    // still meets a writer's.
    if (code == 0 && !Held.ReadOnly) code = pf::FileLockExclusive(Held);
    // Played back only once the lock is held, so that no writer can be in the middle of its own
    // transaction on OUT.
    if (code == 0) code = RecoverOutJournal();
    if (code == 0) return true;
    // Closing also gives up a lock already taken; a refused import must not keep other programs
    // out of OUT.
    if (pf::FileIsOpen(Held)) (void)pf::FileClose(Held);
    if (code == ErrHotJournal) {
      Message(Err, Options.Out, 0, {},
              "an interrupted transaction's journal " + OutJournal +
                  " stands beside it and cannot be played back (the table may not be "
                  "written); nothing was replaced");
    } else if (code == pf::IoFileInUse) {
      Message(Err, Options.Out, 0, {},
              "is in use by another program or connection (it holds the table's lock); "
              "nothing was replaced");
    } else {
      Message(Err, Options.Out, 0, {}, "cannot replace: " + dbf::cli::StatusText(code));
    }
    return false;
  }

  // A journal an interrupted transaction left beside OUT belongs to the file
  // about to be replaced: left there, it would stand beside the new table.
  // Playing it back now, under the lock, finishes the old file first; a
  // handle that may not write OUT cannot, and the import is refused
  // (ErrHotJournal) rather than leave it.
  std::int16_t RecoverOutJournal() {
    namespace pf = dbf::platform;
    // DbfRecoverJournal works on a table, so the locked handle is lent to a bare one that has just
    // a name and a file, and is taken back afterwards.
    DbfTable old;
    old.FileName = Options.Out;
    old.File = std::move(Held);
    DbfRecoverJournal(old);
    // Copied at once, because the calls that follow may change DbfError.
    std::int16_t code = DbfError;
    OutJournal = DbfJournalFileName(DbfTablePath(old));
    // A refused recovery closed the file.
    if (pf::FileIsOpen(old.File)) Held = std::move(old.File);
    // The recovery leaves the shared lock; the replacement needs it exclusive.
    if (code == 0 && !Held.ReadOnly) code = pf::FileLockExclusive(Held);
    // A lock that could not be taken again is returned like any other failure, and LockOut then
    // closes Held.
    return code;
  }

  // Moves the finished table and its companions onto OUT; stale companions
  // of an earlier OUT go, or they would be read with the new table.
  int Publish() {
    // Several files are renamed one after another, and an interrupt between two of them would
    // leave new companions beside the old table. The names are forgotten before interrupts are
    // released, since by then they no longer stand for files to clean up. Held is closed after the
    // renames, so the lock covers all of them.
    dbf::cli::HoldInterrupts();
    int status = Rename();
    dbf::cli::ForgetTemporaries();
    if (dbf::platform::FileIsOpen(Held)) (void)dbf::platform::FileClose(Held);
    dbf::cli::ReleaseInterrupts();
    return status;
  }

  // The companions move first and the table last, so a companion that cannot be renamed stops the
  // import while OUT's table file is still the old one.
  int Rename() {
    std::string stem = Stem(Temporary);
    std::string outStem = Stem(Options.Out);
    for (std::string_view companion : kCompanions) {
      std::string from = stem + std::string(companion);
      std::string to = outStem + std::string(companion);
      if (dbf::cli::FileExists(from)) {
        // RenameFile returns 0 or an errno value, which goes straight into the message.
        int error = dbf::cli::RenameFile(from, to);
        if (error != 0) {
          Message(Err, to, 0, {}, "cannot rename into place: " + dbf::cli::ErrnoText(error));
          Discard();
          return DbfExitUsage;
        }
      } else {
        bool otherCase = false;
        for (std::string_view other : kCompanions) {
          if (other != companion && EqualsNoCase(other, companion) &&
              dbf::cli::FileExists(stem + std::string(other))) {
            otherCase = true;
          }
        }
        if (!otherCase) dbf::cli::RemoveFile(to);
      }
    }
    int error = dbf::cli::RenameFile(Temporary, Options.Out);
    if (error != 0) {
      Message(Err, Options.Out, 0, {}, "cannot rename into place: " + dbf::cli::ErrnoText(error));
      Discard();
      return DbfExitUsage;
    }
    return DbfExitOk;
  }

  // Trouble with the options or the files ends in DbfExitUsage, trouble with the CSV's contents in
  // DbfExitProblem. Nothing is created until the header row has been accepted.
  int Run(DbfCsvReader& in) {
    std::vector<DbfField> fields;
    std::string problem;
    if (!DbfParseSchema(Options.Schema, fields, problem)) {
      Message(Err, "--schema", 0, {}, problem);
      return DbfExitUsage;
    }
    // Named this early because the length check below covers both names: OUT may fit while its
    // temporary name does not.
    Temporary = dbf::cli::TemporaryName(Options.Out, Extension(Options.Out));
    if (Options.Out.size() > dbf::platform::FileNameCapacity ||
        Temporary.size() > dbf::platform::FileNameCapacity) {
      Message(Err, Options.Out, 0, {},
              "file name too long (the folder and name take at most 50 characters)");
      return DbfExitUsage;
    }
    // Taken before any input is read, so an OUT that is in use is refused without consuming
    // standard input.
    if (!LockOut()) return DbfExitUsage;
    // The first record is the header and is consumed even with --any-header, so it never becomes
    // data. End at this point means the input held no record at all.
    DbfCsvStatus status = DbfCsvRead(in);
    if (status == DbfCsvStatus::ReadFailed) {
      Message(Err, InputName, 0, {}, "cannot read: " + dbf::cli::ErrnoText(in.Error));
      return DbfExitUsage;
    }
    if (status == DbfCsvStatus::End) {
      Message(Err, InputName, 0, {}, "no header row");
      return DbfExitProblem;
    }
    if (status == DbfCsvStatus::Malformed) {
      Message(Err, InputName + ", line " + std::to_string(in.RecordLine), 0, {}, in.Problem);
      return DbfExitProblem;
    }
    // Must come before the loop below, which indexes the header's fields by the schema's count.
    if (in.FieldCount != fields.size()) {
      Message(Err, InputName + ", line 1", 0, {},
              "the header row has " + std::to_string(in.FieldCount) + " columns, the schema " +
                  std::to_string(fields.size()) + " fields");
      return DbfExitProblem;
    }
    // Columns go into the fields in order: a header that names them
    // otherwise (swapped columns) would put values into the wrong fields.
    for (std::size_t i = 0; i < fields.size() && !Options.AnyHeader; ++i) {
      // Spaces and tabs around a name and the case of ASCII letters do not matter: " name "
      // matches the field NAME.
      if (!EqualsNoCase(Trimmed(in.Fields[i]), fields[i].Name.View())) {
        Message(Err, InputName + ", line 1", 0, {},
                "column " + std::to_string(i + 1) + " is named " +
                    dbf::cli::ShownText(in.Fields[i]) + ", the schema's field " +
                    std::to_string(i + 1) + " " + std::string(fields[i].Name.View()) +
                    " (--any-header takes the columns in order whatever their names)");
        return DbfExitProblem;
      }
    }
    // Registered before the files are created, so that none of them exists at a moment when it is
    // not on the list.
    dbf::cli::RememberTemporary(Temporary);
    for (std::string_view companion : kCompanions) {
      dbf::cli::RememberTemporary(Stem(Temporary) + std::string(companion));
    }
    DbfCreateWithCodePage(Table, Temporary, static_cast<std::int16_t>(fields.size()), fields.data(),
                          Options.Encoding);
    if (DbfError != 0) {
      // Saved before Discard, whose closing calls may overwrite DbfError.
      std::int16_t code = DbfError;
      Discard();
      // A code page nobody knows is the option's fault and not OUT's, so the message names
      // --encoding.
      if (code == ErrUnknownCodePage) {
        Message(Err, "--encoding", 0, {}, "unknown code page " + Options.Encoding);
      } else {
        Message(Err, Options.Out, 0, {}, "cannot create: " + dbf::cli::StatusText(code));
      }
      return DbfExitUsage;
    }
    // Store converts the text of C and M fields through this code page.
    DbfCodePageOpen(CodePage, Table, Options.Encoding);
    for (const DbfField& field : fields) {
      if (field.Type == 'M') HasMemo = true;
    }
    if (HasMemo) {
      // DbfCreate wrote the memo file's header block.
      DbfMemoOpen(Memo, Table);
      // The memo file reports through Available and OpenError instead of DbfError. Discard does
      // not close a memo that is not available.
      if (!Memo.Available) {
        std::int16_t code = Memo.OpenError;
        Discard();
        Message(Err, Options.Out, 0, {},
                "cannot open the memo file: " + dbf::cli::StatusText(code));
        return DbfExitUsage;
      }
    }
    dbf::cli::Progress progress;
    dbf::cli::ProgressBegin(progress, Options.Progress, "imported", 0);
    std::int64_t records = 0;
    for (;;) {
      status = DbfCsvRead(in);
      if (status == DbfCsvStatus::End) break;
      // Neither a record nor the end: the read failed or the CSV is malformed. Both drop the table
      // but differ in exit status.
      if (status != DbfCsvStatus::Record) {
        dbf::cli::ProgressEnd(progress);
        Discard();
        if (status == DbfCsvStatus::ReadFailed) {
          Message(Err, InputName, 0, {}, "cannot read: " + dbf::cli::ErrnoText(in.Error));
          return DbfExitUsage;
        }
        Message(Err, InputName + ", line " + std::to_string(in.RecordLine), 0, {}, in.Problem);
        return DbfExitProblem;
      }
      // Checked for each record, since the loop below reads Fields and Quoted up to the schema's
      // count.
      if (in.FieldCount != fields.size()) {
        dbf::cli::ProgressEnd(progress);
        Discard();
        Message(Err, InputName + ", line " + std::to_string(in.RecordLine), 0, {},
                "the record has " + std::to_string(in.FieldCount) + " columns, the schema " +
                    std::to_string(fields.size()) + " fields");
        return DbfExitProblem;
      }
      // Blanks out the previous record's values. It also sets the first byte, the deletion mark,
      // to a space, which means the record is not deleted.
      std::fill(Table.RecordBuffer.begin(), Table.RecordBuffer.end(), std::uint8_t{' '});
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The first value that cannot be stored ends the import and drops the records already
        // written.
        if (!Store(static_cast<int>(i), in.Fields[i], in.Quoted[i], problem)) {
          dbf::cli::ProgressEnd(progress);
          Discard();
          return ValueProblem(in.RecordLine, fields[i].Name.View(), problem);
        }
      }
      DbfAppendRecord(Table);
      if (DbfError != 0) {
        std::int16_t code = DbfError;
        dbf::cli::ProgressEnd(progress);
        Discard();
        Message(Err, Options.Out, 0, {}, "cannot write: " + dbf::cli::StatusText(code));
        return DbfExitUsage;
      }
      dbf::cli::ProgressStep(progress, ++records);
    }
    dbf::cli::ProgressEnd(progress);
    if (HasMemo) DbfMemoClose(Memo);
    DbfClose(Table);
    // Closing can fail like a write, so it is checked before Publish lets the table take OUT's
    // place.
    if (DbfError != 0) {
      std::int16_t code = DbfError;
      Discard();
      Message(Err, Options.Out, 0, {}, "cannot write: " + dbf::cli::StatusText(code));
      return DbfExitUsage;
    }
    return Publish();
  }
};

}  // namespace

// Settles where the CSV comes from, runs the import and closes what was opened here.
int DbfImport(const DbfImportOptions& options, DbfCsvReader& in, DbfSink& err) {
  Import import(options, err);
  // For standard input the reader's descriptor is left as the caller set it.
  bool standardInput = options.Input.empty() || options.Input == "-";
  import.InputName = standardInput ? "standard input" : options.Input;
  // Tested before anything is opened: publishing would rename the new table over the user's own
  // source.
  if (!standardInput && dbf::cli::SameFile(options.Input, options.Out)) {
    Message(err, options.Out, 0, {}, "the table would replace the CSV it is read from");
    return DbfExitUsage;
  }
  // Stays -1 for standard input, so the close at the end applies only to a file opened here.
  int descriptor = -1;
  if (!standardInput) {
    int error = dbf::cli::OpenForReading(options.Input, descriptor);
    if (error != 0) {
      Message(err, options.Input, 0, {}, "cannot read: " + dbf::cli::ErrnoText(error));
      return DbfExitUsage;
    }
    in.Descriptor = descriptor;
  }
  int status = import.Run(in);
  if (descriptor >= 0) (void)dbf::cli::CloseDescriptor(descriptor);
  return status;
}
