/*
 * Opens a table for the subcommands and gives them shared helpers for messages, field names, file
 * measurements and progress lines. OpenSource tries the ordinary opener, falls back to the family
 * opener, and records the outcome in source.Family, which later helpers consult to choose the
 * table they work on. Once the code page is open the field names are decoded, and CloseSource
 * releases what was opened. Library calls report through the shared DbfError, so its value is
 * tested or saved before another call can replace it.
 */
#include "cli/common.h"

#include <cstdio>
#include <string>

#include "cli/system.h"
#include "dbf/dbf.h"
#include "memo/memo.h"
#include "platform/platform.h"
#include "value/value.h"

namespace dbf::cli {

// Quotes raw bytes for a message. Printable ASCII stays as it is; everything else, and the quote
// and backslash themselves, becomes \x and two hex digits, so the result can be read back without
// doubt. The bytes 4A 22 82 give "J\x22\x82".
std::string Shown(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown = "\"";
  for (char c : bytes) {
    // char may be signed, and a byte such as 0x82 would then be negative and index outside kHex
    // after the shift.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
    }
  }
  shown += '"';
  return shown;
}

// Quotes text like Shown but keeps well-formed UTF-8 readable, stopping after 40 characters. An
// escaped byte counts as one character, so the limit bounds what is shown rather than the bytes
// read.
std::string ShownText(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kMost = 40;
  std::string shown = "\"";
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    // Tested only while input remains, so a text of exactly 40 characters ends without the dots.
    if (characters == kMost) {
      shown += "...";
      break;
    }
    auto byte = static_cast<unsigned char>(utf8[i]);
    // The length of a well-formed sequence starting here, 0 for none.
    std::size_t size = byte < 0x80                   ? 1
                       : byte >= 0xC2 && byte < 0xE0 ? 2
                       : byte >= 0xE0 && byte < 0xF0 ? 3
                       : byte >= 0xF0 && byte < 0xF5 ? 4
                                                     : 0;
    // The length is checked before the continuation bytes are read, which keeps a sequence cut off
    // at the end of the text from being read past it.
    if (size > 1) {
      bool whole = i + size <= utf8.size();
      for (std::size_t k = 1; whole && k < size; ++k) {
        whole = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
      }
      // No overlong forms, surrogates or code points beyond U+10FFFF.
      auto second = whole ? static_cast<unsigned char>(utf8[i + 1]) : 0;
      // These lead bytes allow only part of the usual range for the second byte. ED A0 80, a
      // surrogate, fails here: ED is escaped alone, then A0 and 80 each fail as lead bytes, giving
      // \xED\xA0\x80.
      if ((byte == 0xE0 && second < 0xA0) || (byte == 0xED && second >= 0xA0) ||
          (byte == 0xF0 && second < 0x90) || (byte == 0xF4 && second >= 0x90)) {
        whole = false;
      }
      if (!whole) size = 0;
    }
    if (size == 1 && (byte < 0x20 || byte == 0x7F || byte == '"' || byte == '\\')) size = 0;
    if (size == 0) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xF];
      ++i;
    } else {
      shown.append(utf8.substr(i, size));
      i += size;
    }
    ++characters;
  }
  shown += '"';
  return shown;
}

// Builds the reason for an invalid value: the value's own sentence, or the status text when it has
// none, followed by the offending bytes. For a memo text that could not be decoded it quotes
// source.Memo.Stored, so it must be called before another memo is read into the source.
std::string InvalidReason(const Source& source, int field, const DbfValue& value) {
  std::string reason = value.Reason.empty() ? StatusText(value.Code) : value.Reason;
  if (value.Code == ErrNoCodePage) reason += "; name it with --encoding (CP850, CP1252, ...)";
  // Family is tested first because source.Table was refused in that case and its Fields must not
  // be indexed.
  bool memoText = !source.Family &&
                  source.Table.Fields[static_cast<std::size_t>(field)].Type == 'M' &&
                  (value.Code == ErrNoCodePage || value.Code == ErrNoCharacter);
  if (memoText) {
    // The first 60 bytes are enough to recognise a memo that may be very long; the dots stand
    // outside the quotes, so they cannot be taken for stored text.
    std::string_view text = source.Memo.Stored;
    reason += " (memo text " + Shown(text.substr(0, 60));
    if (text.size() > 60) reason += "...";
    reason += ")";
  } else {
    reason += " (bytes " + Shown(value.Raw) + ")";
  }
  return reason;
}

// Writes one message and flushes it at once. Record 0 and an empty field leave their parts out,
// for messages about the whole file. Record 3 and field NAME of a.dbf give "dbf: a.dbf, record 3,
// field NAME: " and the reason.
void Message(DbfSink& err, std::string_view file, std::int64_t record, std::string_view field,
             std::string_view reason) {
  std::string line = "dbf: ";
  line += file;
  if (record > 0) line += ", record " + std::to_string(record);
  if (!field.empty()) {
    line += ", field ";
    line += field;
  }
  line += ": ";
  // One line whatever the reason holds.
  for (char c : reason) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  DbfSinkPut(err, line);
  DbfSinkFlush(err);
}

// The codes named in the switch get wording meant for this command. Of the rest, 1 to 127 are
// treated as input/output codes and all others, 0 included, take the library's text.
std::string StatusText(std::int16_t code) {
  switch (code) {
    case ErrNotDbf:
      return "not a dBase table (unknown version byte, or a header cut short or malformed)";
    case ErrBadField:
      return "a field the format cannot hold, or fields that do not fit the record";
    case ErrBeyondEof:
      return "record beyond the end of the table";
    case ErrPartialRecord:
      return "the file ends inside the record";
    default:
      break;
  }
  if (code > 0 && code < 128) return std::string(dbf::platform::IoCodeText(code));
  return std::string(DbfStatusText(code));
}

namespace {

// Field names as UTF-8. A name's control bytes, and every byte of a name
// the code page cannot decode, are shown as \xNN: names reach terminals
// and must not act on them.
}  // namespace

std::string DecodeName(const DbfCodePage& codePage, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string decoded;
  DbfDecodeText(codePage, bytes, decoded);
  // DbfError is read straight after the decoding it reports on. On failure the raw bytes are shown
  // instead of a partly decoded name: 4E 82 becomes N\x82. On success high bytes belong to UTF-8
  // characters and pass unchanged.
  bool whole = DbfError == 0;
  std::string_view from = whole ? std::string_view(decoded) : bytes;
  std::string name;
  for (char c : from) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || (!whole && byte >= 0x80)) {
      name += "\\x";
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    } else {
      name += c;
    }
  }
  return name;
}

namespace {

// Fills the names shown to the user and needs the code page open. Hidden family fields are
// skipped, so Columns maps each name back to its field: with field 1 of three hidden, Columns is
// 0, 2. For an ordinary table Columns stays empty.
void DecodeNames(Source& source) {
  source.Names.clear();
  source.Columns.clear();
  if (source.Family) {
    const std::vector<DbfFamilyField>& fields = source.FamilyTable.Fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].Hidden) continue;
      source.Names.push_back(DecodeName(source.CodePage, fields[i].Name.View()));
      source.Columns.push_back(static_cast<int>(i));
    }
    return;
  }
  // The whole name, 11 characters where a writer filled the name area.
  std::vector<std::string> names;
  DbfFamilyFieldNames(source.Table, names);
  for (const std::string& name : names) source.Names.push_back(DecodeName(source.CodePage, name));
}

// A journal beside the table that belongs to another file was left alone by
// the opener; the table reads as it stands, but the user should know.
void NoteForeignJournal(DbfSink& err, const std::string& fileName, const DbfTable& table) {
  if (table.ForeignJournal.empty()) return;
  Message(err, fileName, 0, {},
          "note: the journal " + table.ForeignJournal +
              " beside it belongs to another file (copied there, or left by a table that was "
              "replaced); it was left alone and not played back");
}

// A table DbfOpen refused, through the family opener, which reads every
// version and dBase III tables beyond DbfOpen's limits: true when it opened.
bool OpenFamily(Source& source, const std::string& fileName, const std::string& encoding) {
  DbfFamilyOpen(source.FamilyTable, fileName);
  if (DbfError != 0) {
    // A refused open can leave the file open, so it is closed here before the failure is reported.
    if (dbf::platform::FileIsOpen(source.FamilyTable.Table.File)) {
      DbfFamilyClose(source.FamilyTable);
    }
    return false;
  }
  source.Family = true;
  // The table is open whatever this call finds, so the result is still true. The caller has to
  // look at DbfError to learn whether the code page can be used.
  DbfFamilyCodePageOpen(source.CodePage, source.FamilyTable, encoding);
  return true;
}

}  // namespace

// Returns DbfExitOk with the table open and its names decoded, or DbfExitUsage after writing a
// message and closing the table. A caller that passes reason also gets the sentence, without the
// file name in front.
int OpenSource(Source& source, const std::string& fileName, const std::string& encoding,
               DbfSink& err, std::string* reason) {
  source.FileName = fileName;
  source.Table.FileName = fileName;
  DbfOpen(source.Table);
  // Only a refusal of the format leads to the family opener. Other failures, such as a file that
  // cannot be opened, go straight to the report below.
  if (DbfError == ErrNotDbf || DbfError == ErrBadField) {
    // Closing and the second opener can both replace DbfError, so the first refusal is kept for
    // use when the family opener leaves no sentence of its own.
    std::int16_t code = DbfError;
    if (dbf::platform::FileIsOpen(source.Table.File)) DbfClose(source.Table);
    if (OpenFamily(source, fileName, encoding)) {
      if (DbfError != 0) {
        std::int16_t pageCode = DbfError;
        DbfFamilyClose(source.FamilyTable);
        std::string why = "code page " + encoding + " cannot be used: " + StatusText(pageCode);
        Message(err, fileName, 0, {}, why);
        if (reason != nullptr) *reason = why;
        return DbfExitUsage;
      }
      NoteForeignJournal(err, fileName, source.FamilyTable.Table);
      DecodeNames(source);
      return DbfExitOk;
    }
    // The family opener read the header last: its sentence names what it
    // found, the same the module and dbfio give.
    if (!source.FamilyTable.Message.empty()) {
      std::string why = "cannot read the table: " + source.FamilyTable.Message;
      Message(err, fileName, 0, {}, why);
      if (reason != nullptr) *reason = why;
      return DbfExitUsage;
    }
    // Brings the first refusal back, so that the block below reports it.
    DbfError = code;
  }
  if (DbfError != 0) {
    std::int16_t code = DbfError;
    if (dbf::platform::FileIsOpen(source.Table.File)) DbfClose(source.Table);
    std::string why = "cannot read the table: " + StatusText(code);
    Message(err, fileName, 0, {}, why);
    if (reason != nullptr) *reason = why;
    return DbfExitUsage;
  }
  // Opening a table whose writer stopped before its close counts the records
  // it left and would stamp that count at close; the command only reads, so
  // the file stays as it is (check reports the count).
  if (source.Table.State == Modified) source.Table.State = Opened;
  NoteForeignJournal(err, fileName, source.Table);
  DbfCodePageOpen(source.CodePage, source.Table, encoding);
  if (DbfError != 0) {
    std::int16_t code = DbfError;
    DbfClose(source.Table);
    std::string why = "code page " + encoding + " cannot be used: " + StatusText(code);
    Message(err, fileName, 0, {}, why);
    if (reason != nullptr) *reason = why;
    return DbfExitUsage;
  }
  // Either the table's own memo mark or a field of type M is enough, since the two may disagree.
  source.MemoWanted = source.Table.HasMemo;
  for (const DbfField& field : source.Table.Fields) {
    if (field.Type == 'M') source.MemoWanted = true;
  }
  // The outcome is not judged here: a table whose memo file cannot be used still opens, and its
  // other fields stay readable.
  if (source.MemoWanted) DbfMemoOpen(source.Memo, source.Table);
  DecodeNames(source);
  return DbfExitOk;
}

// Returns the byte at the position as 0 to 255, or -1 when it cannot be read, which no byte value
// can equal. It moves the file's position, so a caller reading in sequence must seek again.
int ByteAt(DbfTable& table, std::int64_t position) {
  std::uint8_t byte = 0;
  std::size_t got = 0;
  if (dbf::platform::FileSeek(table.File, position) != 0) return -1;
  if (dbf::platform::FileRead(table.File, &byte, 1, got) != 0 || got != 1) return -1;
  return byte;
}

// Compares what the header counts with what the file holds; returns 0 or the code of the failed
// size query. With a header of 97 bytes, records of 20 and a file of 158, data is 61, Complete 3
// and Tail 1.
std::int16_t Measure(Source& source, Extent& extent) {
  DbfTable& table = Records(source);
  std::int64_t fileSize = 0;
  std::int16_t code = dbf::platform::FileSize(table.File, fileSize);
  if (code != 0) return code;
  // The count comes from the stored header bytes because the opener may have raised RecordCount to
  // include records its writer left uncounted.
  const auto& image = table.HeaderImage;
  bool dbase2 = image[0] == 0x02;
  // dBase II keeps a 16-bit count in bytes 1 and 2, the other versions a 32-bit one in bytes 4 to
  // 7, low byte first: 10 27 00 00 is 10000. The casts keep a high byte of 0x80 or more from
  // shifting into a sign bit.
  extent.Counted = dbase2 ? static_cast<std::int64_t>(image[1] | (image[2] << 8))
                          : static_cast<std::int64_t>(static_cast<std::uint32_t>(image[4]) |
                                                      (static_cast<std::uint32_t>(image[5]) << 8) |
                                                      (static_cast<std::uint32_t>(image[6]) << 16) |
                                                      (static_cast<std::uint32_t>(image[7]) << 24));
  const std::int64_t header = table.HeaderLength;
  const std::int64_t length = table.RecordLength;
  // A file shorter than its header has no data rather than a negative amount, and a record length
  // of 0 below yields no records instead of a division by zero.
  std::int64_t data = fileSize > header ? fileSize - header : 0;
  extent.Complete = length > 0 ? data / length : 0;
  extent.Tail = data - extent.Complete * length;
  // With a count of 2 in the example above, the byte at 97 + 40 = 137 is looked at. Nothing is
  // read unless a complete record lies beyond the count, and a failed read counts as no marker.
  extent.MarkerAtCount =
      extent.Complete > extent.Counted && ByteAt(table, header + extent.Counted * length) == 0x1A;
  return 0;
}

// Counts complete records beyond those the opened table already includes. An end marker at the
// header's count means that what follows is no part of the table, so the answer is 0. With 12
// complete records and a RecordCount of 10 it is 2; a file with fewer records than counted gives
// 0.
std::int64_t Uncounted(const Source& source, const Extent& extent) {
  if (extent.MarkerAtCount) return 0;
  const DbfTable& table = source.Family ? source.FamilyTable.Table : source.Table;
  std::int64_t beyond = extent.Complete - table.RecordCount;
  return beyond > 0 ? beyond : 0;
}

std::vector<std::string> UniqueNames(const std::vector<std::string>& names,
                                     const std::vector<std::string>& reserved,
                                     std::vector<std::string>& renamed) {
  return DbfUniqueNames(names, reserved, renamed);
}

// The memo is closed before the table it was opened from. The checks allow a source without a
// usable memo or whose table is no longer open.
void CloseSource(Source& source) {
  if (source.Family) {
    DbfFamilyClose(source.FamilyTable);
    return;
  }
  if (source.Memo.Available) DbfMemoClose(source.Memo);
  if (dbf::platform::FileIsOpen(source.Table.File)) DbfClose(source.Table);
}

// Serves ordinary tables only, since it looks the type up in source.Table. i must be a valid index
// into its Fields.
void ReadField(Source& source, int i, DbfValue& value) {
  if (source.Table.Fields[static_cast<std::size_t>(i)].Type == 'M') {
    DbfReadMemo(source.Table, source.Memo, source.CodePage, i, value);
  } else {
    DbfReadValue(source.Table, source.CodePage, i, value);
  }
}

// Must precede ProgressShow, which measures from Start. The clock is left alone when progress is
// off, and a total of 0 or less means the size is unknown, so no percentage is shown.
void ProgressBegin(Progress& progress, bool enabled, std::string_view verb, std::int64_t total) {
  progress.Enabled = enabled;
  progress.Verb = verb;
  progress.Total = total;
  progress.Start = enabled ? SteadySeconds() : 0;
  progress.Last = progress.Start;
  progress.Shown = false;
}

void ProgressShow(Progress& progress, std::int64_t done) {
  if (!progress.Enabled) return;
  double now = SteadySeconds();
  // Quiet for the first second, then four times a second.
  if (now - progress.Start < 1.0 || now - progress.Last < 0.25) return;
  progress.Last = now;
  char line[160];
  // The average since the start, not the current speed. At least a second has passed here, so the
  // divisor is never zero. With 5000 of 20000 done after 2 seconds the line shows 25% and 2500
  // records/s.
  double rate = static_cast<double>(done) / (now - progress.Start);
  int size = 0;
  if (progress.Total > 0) {
    size = std::snprintf(line, sizeof line, "\r%lld records %s, %.0f%%, %.0f records/s   ",
                         static_cast<long long>(done), progress.Verb.c_str(),
                         100.0 * static_cast<double>(done) / static_cast<double>(progress.Total),
                         rate);
  } else {
    size = std::snprintf(line, sizeof line, "\r%lld records %s, %.0f records/s   ",
                         static_cast<long long>(done), progress.Verb.c_str(), rate);
  }
  // snprintf returns the length the full line would have needed, which can exceed the buffer. In
  // that case the 159 characters that fit are written, without the closing NUL.
  if (size > 0) {
    (void)WriteAll(2, line,
                   static_cast<std::size_t>(size) < sizeof line ? static_cast<std::size_t>(size)
                                                                : sizeof line - 1);
  }
  progress.Shown = true;
}

// Blanks the progress line and returns to its start, so the next message does not mix with it. A
// second call does nothing, because Shown is cleared.
void ProgressEnd(Progress& progress) {
  if (!progress.Shown) return;
  std::string blank = "\r" + std::string(78, ' ') + "\r";
  (void)WriteAll(2, blank.data(), blank.size());
  progress.Shown = false;
}

// Keeps the temporary file in the target's folder, since a rename cannot cross file systems. For
// /data/out.csv, process 4321 and extension .tmp it gives /data/.dbf4321.tmp; a target without a
// slash stays in the current folder. The target's own file name plays no part in the result.
std::string TemporaryName(const std::string& target, std::string_view extension) {
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = folder + ".dbf" + std::to_string(ProcessId());
  name += extension;
  return name;
}

}  // namespace dbf::cli
