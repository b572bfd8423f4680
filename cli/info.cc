// dbf info: what the header says, the code page in use and the memo file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/common.h"

namespace {

using dbf::cli::Source;

// Two upper-case digits, so 131 gives 0x83. That takes five bytes with the terminator, well within
// the buffer.
std::string Hex(std::uint8_t byte) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Used by Text for plain tables; Json gives the bare number instead.
std::string_view VersionName(std::uint8_t version) {
  switch (version) {
    case 0x02:
      return "dBase II";
    case 0x03:
      return "dBase III";
    case 0x83:
      return "dBase III with memo file";
    default:
      return "unknown";
  }
}

// The family's version bytes in words (DbfOpen takes only the three above).
std::string_view FamilyVersionName(std::uint8_t version) {
  switch (version) {
    case 0x02:
      return "dBase II";
    case 0x03:
      return "dBase III";
    case 0x83:
      return "dBase III with memo file";
    case 0x04:
      return "dBase 7";
    case 0x8C:
      return "dBase 7 with memo file";
    case 0x8B:
      return "dBase IV with memo file";
    case 0xCB:
      return "dBase IV SQL table with memo file";
    case 0x43:
    case 0x63:
      return "dBase IV SQL table";
    case 0xF5:
      return "FoxPro 2 with memo file";
    case 0xFB:
      return "FoxPro";
    case 0x30:
      return "Visual FoxPro";
    case 0x31:
      return "Visual FoxPro with autoincrement fields";
    case 0x32:
      return "Visual FoxPro with varchar or varbinary fields";
    default:
      return "unknown";
  }
}

// A family field's flags in words, comma-separated; empty for none.
std::string FlagWords(const DbfFamilyField& field) {
  // The words come in the order of the add calls below, whatever the bits' values: a nullable
  // binary field gives "nullable,binary". FamilyJson splits the result at the commas again, so no
  // word may contain one.
  std::string words;
  auto add = [&](std::uint8_t bit, std::string_view word) {
    if ((field.Flags & bit) == 0) return;
    if (!words.empty()) words += ",";
    words += word;
  };
  add(DbfFieldSystem, "system");
  add(DbfFieldNullable, "nullable");
  add(DbfFieldBinary, "binary");
  add(DbfFieldAutoIncrement, "autoincrement");
  return words;
}

// Three answers in one string: empty for a table without a memo, "ok" for an opened one,
// "unavailable" for one that could not be opened. JsonTail turns the empty string into null, and
// FamilyText turns it into "none".
std::string FamilyMemoState(const Source& source) {
  const DbfFamilyMemo& memo = source.FamilyTable.Memo;
  if (memo.Kind == DbfFamilyMemoKind::None) return {};
  return memo.File.Available ? "ok" : "unavailable";
}

// The words have to read well after "from" in the text output and also serve as the JSON value.
// Callers ask only when a code page has a name.
std::string_view SourceName(DbfCodePageSource source) {
  switch (source) {
    case DbfCodePageSource::Caller:
      return "--encoding";
    case DbfCodePageSource::Cpg:
      return ".cpg";
    case DbfCodePageSource::LanguageDriver:
      return "byte 29";
    case DbfCodePageSource::DriverName:
      return "the language driver name";
    case DbfCodePageSource::None:
      break;
  }
  return "";
}

// The header's date bytes as stored: year byte, month, day.
struct Stamp {
  // Plain integers, so the bytes print as numbers. No century is added to the year, since the byte
  // alone does not state one: a stored 124 is shown as 124, and the output calls it a year byte.
  int Year, Month, Day;
};
// The position of the date depends on the version byte. With 0x02 the bytes 3 to 5 are month, day
// and year, so 7, 4, 85 gives year 85, month 7, day 4. Otherwise bytes 1 to 3 are year, month and
// day.
Stamp LastUpdate(const DbfTable& table) {
  const auto& image = table.HeaderImage;
  if (image[0] == 0x02) return {image[5], image[3], image[4]};
  return {image[1], image[2], image[3]};
}

// The header keeps no such count, so the records are read one by one, numbered from 1. This
// overwrites the table's record buffer, hence the non-const parameter. A read error ends the loop,
// and the count reached so far is returned.
std::int64_t CountDeleted(DbfTable& table) {
  std::int64_t deleted = 0;
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    if (DbfError != 0) break;
    // The first byte of a record is its deletion mark; the fields follow it.
    if (table.RecordBuffer[0] == '*') ++deleted;
  }
  return deleted;
}

// The counterpart of FamilyMemoState for plain tables, with the same three answers. A memo file
// that cannot be opened is thus reported as a finding and does not stop the command.
std::string MemoState(const Source& source) {
  if (!source.MemoWanted) return {};
  return source.Memo.Available ? "ok" : "unavailable";
}

// What ends info's JSON for every kind of table: the code page, the memo
// file and the deleted records.
void JsonTail(DbfSink& out, const Source& source, const std::string& memo, std::int64_t deleted) {
  // Starts with the bracket that closes the fields array, so the caller must leave that array open
  // after its last field. The closing brace of the whole object is written here too.
  DbfSinkPut(out, "],\"ldid\":" + std::to_string(source.CodePage.LanguageDriver) + ",\"cpg\":");
  // The flag decides and not the text, so a .cpg file with nothing in it is still told apart from
  // a missing one.
  if (source.CodePage.HasCpg) {
    DbfJsonString(out, source.CodePage.Cpg);
  } else {
    DbfSinkPut(out, "null");
  }
  DbfSinkPut(out, ",\"code_page\":");
  // Without a code page there is no source either, so both keys are written as null and stay
  // present for whoever reads the JSON.
  if (source.CodePage.Name.empty()) {
    DbfSinkPut(out, "null,\"code_page_source\":null");
  } else {
    DbfJsonString(out, source.CodePage.Name);
    DbfSinkPut(out, ",\"code_page_source\":");
    DbfJsonString(out, SourceName(source.CodePage.Source));
  }
  DbfSinkPut(out, ",\"memo\":");
  if (memo.empty()) {
    DbfSinkPut(out, "null");
  } else {
    DbfJsonString(out, memo);
  }
  DbfSinkPut(out, ",\"deleted\":" + std::to_string(deleted) + "}\n");
}

// Strings from the table or the command line go through DbfJsonString, which quotes them; numbers
// are appended as they are. The object is left open inside the fields array for JsonTail to
// finish.
void Json(DbfSink& out, const Source& source, std::int64_t deleted) {
  const DbfTable& table = source.Table;
  Stamp stamp = LastUpdate(table);
  std::string text = "{\"file\":";
  DbfSinkPut(out, text);
  DbfJsonString(out, source.FileName);
  text = ",\"version_byte\":" + std::to_string(table.HeaderImage[0]) +
         ",\"last_update\":{\"year_byte\":" + std::to_string(stamp.Year) +
         ",\"month\":" + std::to_string(stamp.Month) + ",\"day\":" + std::to_string(stamp.Day) +
         "},\"records\":" + std::to_string(table.RecordCount) +
         ",\"header_length\":" + std::to_string(table.HeaderLength) +
         ",\"record_length\":" + std::to_string(table.RecordLength) + ",\"fields\":[";
  DbfSinkPut(out, text);
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfField& field = table.Fields[i];
    // The comma goes in front of each field but the first, so none is left hanging after the last.
    DbfSinkPut(out, i == 0 ? "{\"name\":" : ",{\"name\":");
    // Names runs parallel to the table's fields, so the same index serves both.
    DbfJsonString(out, source.Names[i]);
    DbfSinkPut(out, ",\"type\":");
    // The type is a single character with no terminator, so it is passed as a view of length one.
    DbfJsonString(out, std::string_view(&field.Type, 1));
    DbfSinkPut(out, ",\"length\":" + std::to_string(field.Length) +
                        ",\"decimals\":" + std::to_string(field.Decimals) +
                        ",\"offset\":" + std::to_string(field.Offset) + "}");
  }
  JsonTail(out, source, MemoState(source), deleted);
}

// Reports the same facts as Json for a reader. The labels are padded to 18 columns so that the
// values line up; a new label has to keep that width.
void Text(DbfSink& out, const Source& source, std::int64_t deleted) {
  const DbfTable& table = source.Table;
  Stamp stamp = LastUpdate(table);
  std::uint8_t version = table.HeaderImage[0];
  std::string text;
  text += "File              " + source.FileName + "\n";
  text += "Version           " + Hex(version) + " (" + std::string(VersionName(version)) + ")\n";
  text += "Last update       year byte " + std::to_string(stamp.Year) + ", month " +
          std::to_string(stamp.Month) + ", day " + std::to_string(stamp.Day) + "\n";
  text += "Records           " + std::to_string(table.RecordCount) + "\n";
  text += "Deleted           " + std::to_string(deleted) + "\n";
  text += "Header length     " + std::to_string(table.HeaderLength) + "\n";
  text += "Record length     " + std::to_string(table.RecordLength) + "\n";
  std::uint8_t ldid = source.CodePage.LanguageDriver;
  std::string_view named = DbfLanguageDriverCodePage(ldid);
  // Zero means the table states no driver. Any other byte without a known code page is called
  // unknown, and the rest show the code page they stand for.
  text += "Byte 29           " + Hex(ldid) +
          (ldid == 0       ? std::string(" (not stated)")
           : named.empty() ? std::string(" (unknown)")
                           : " (" + std::string(named) + ")") +
          "\n";
  text += "Code page file    " +
          (source.CodePage.HasCpg ? dbf::cli::Shown(source.CodePage.Cpg) : std::string("none")) +
          "\n";
  // This is the code page actually chosen, together with where it came from, and it may differ
  // from what byte 29 or the .cpg file says.
  text += "Code page in use  " +
          (source.CodePage.Name.empty()
               ? std::string("none (bytes of 128 and above are not read as text)")
               : source.CodePage.Name + " (from " +
                     std::string(SourceName(source.CodePage.Source)) + ")") +
          "\n";
  // An unavailable memo is shown with its file name and the reason kept in OpenError, so the user
  // can tell which file was looked for.
  std::string memo = MemoState(source);
  text += "Memo file         " +
          (memo.empty()   ? std::string("none")
           : memo == "ok" ? DbfMemoFileName(source.FileName) + " (opened)"
                          : DbfMemoFileName(source.FileName) + " (unavailable: " +
                                dbf::cli::StatusText(source.Memo.OpenError) + ")") +
          "\n";
  text += "Fields            " + std::to_string(table.Fields.size()) + "\n";
  DbfSinkPut(out, text);
  if (!table.Fields.empty()) DbfSinkPut(out, "  #  Name        Type  Length  Decimals  Offset\n");
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfField& field = table.Fields[i];
    char line[128];
    // The widths match the heading above. The name's width is a minimum counted in bytes, so a
    // longer name, or one with characters of several bytes, shifts its row. With a name of ten
    // bytes or fewer a row takes 48 characters. snprintf returns the length the row needed, so the
    // buffer has to be large enough for the longest one.
    int size = std::snprintf(line, sizeof line, "%3zu  %-10s  %c     %6u  %8u  %6d\n", i + 1,
                             source.Names[i].c_str(), field.Type, field.Length, field.Decimals,
                             field.Offset);
    if (size > 0) DbfSinkPut(out, std::string_view(line, static_cast<std::size_t>(size)));
  }
}

// What a family table's header says: as Text and Json above, with the
// version in words, every field (the hidden _NullFlags too) with its flags,
// and the memo file the family opener found.
void FamilyJson(DbfSink& out, const Source& source, std::int64_t deleted) {
  // Two layers are read here: the date, counts and lengths come from the inner plain table, while
  // the version byte, fields and memo come from the family table around it.
  const DbfFamilyTable& family = source.FamilyTable;
  const DbfTable& table = family.Table;
  Stamp stamp = LastUpdate(table);
  DbfSinkPut(out, "{\"file\":");
  DbfJsonString(out, source.FileName);
  DbfSinkPut(out, ",\"version_byte\":" + std::to_string(family.VersionByte) + ",\"version\":");
  DbfJsonString(out, FamilyVersionName(family.VersionByte));
  DbfSinkPut(out, ",\"last_update\":{\"year_byte\":" + std::to_string(stamp.Year) + ",\"month\":" +
                      std::to_string(stamp.Month) + ",\"day\":" + std::to_string(stamp.Day) +
                      "},\"records\":" + std::to_string(table.RecordCount) +
                      ",\"header_length\":" + std::to_string(table.HeaderLength) +
                      ",\"record_length\":" + std::to_string(table.RecordLength) + ",\"fields\":[");
  for (std::size_t i = 0; i < family.Fields.size(); ++i) {
    const DbfFamilyField& field = family.Fields[i];
    DbfSinkPut(out, i == 0 ? "{\"name\":" : ",{\"name\":");
    // The names are decoded from the table's code page here, as the family's own field list is
    // used instead of the ready-made Names.
    DbfJsonString(out, dbf::cli::DecodeName(source.CodePage, field.Name.View()));
    DbfSinkPut(out, ",\"type\":");
    DbfJsonString(out, std::string_view(&field.Type, 1));
    DbfSinkPut(out, ",\"length\":" + std::to_string(field.Length) +
                        ",\"decimals\":" + std::to_string(field.Decimals) +
                        ",\"offset\":" + std::to_string(field.Offset) + ",\"flags\":[");
    std::string words = FlagWords(field);
    // Splits the flag words into JSON strings. For "nullable,binary" the first comma is at 8, so
    // "nullable" is written and at becomes 9; the next search finds none, the end at 15 takes its
    // place, and at becomes 16, which ends the loop. With no flags the loop does not run and the
    // array stays empty.
    for (std::size_t at = 0, n = 0; at < words.size(); ++n) {
      std::size_t comma = words.find(',', at);
      if (comma == std::string::npos) comma = words.size();
      DbfSinkPut(out, n == 0 ? "" : ",");
      DbfJsonString(out, std::string_view(words).substr(at, comma - at));
      at = comma + 1;
    }
    // This key tells whether the field is hidden. It comes from Hidden and not from the system
    // bit, which shows up among the flags.
    DbfSinkPut(out, std::string("],\"system\":") + (field.Hidden ? "true" : "false") + "}");
  }
  JsonTail(out, source, FamilyMemoState(source), deleted);
}

// Follows Text in labels and layout, so a change to the common rows belongs in both.
void FamilyText(DbfSink& out, const Source& source, std::int64_t deleted) {
  const DbfFamilyTable& family = source.FamilyTable;
  const DbfTable& table = family.Table;
  Stamp stamp = LastUpdate(table);
  std::string text;
  text += "File              " + source.FileName + "\n";
  text += "Version           " + Hex(family.VersionByte) + " (" +
          std::string(FamilyVersionName(family.VersionByte)) + ")\n";
  text += "Last update       year byte " + std::to_string(stamp.Year) + ", month " +
          std::to_string(stamp.Month) + ", day " + std::to_string(stamp.Day) + "\n";
  text += "Records           " + std::to_string(table.RecordCount) + "\n";
  text += "Deleted           " + std::to_string(deleted) + "\n";
  text += "Header length     " + std::to_string(table.HeaderLength) + "\n";
  text += "Record length     " + std::to_string(table.RecordLength) + "\n";
  std::uint8_t ldid = source.CodePage.LanguageDriver;
  std::string_view named = DbfLanguageDriverCodePage(ldid);
  text += "Byte 29           " + Hex(ldid) +
          (ldid == 0       ? std::string(" (not stated)")
           : named.empty() ? std::string(" (unknown)")
                           : " (" + std::string(named) + ")") +
          "\n";
  // The row appears only for a table that carries a driver name, so its absence means there was
  // none.
  if (!family.LanguageDriverName.empty()) {
    text += "Language driver   " + dbf::cli::Shown(family.LanguageDriverName) + "\n";
  }
  text += "Code page file    " +
          (source.CodePage.HasCpg ? dbf::cli::Shown(source.CodePage.Cpg) : std::string("none")) +
          "\n";
  text += "Code page in use  " +
          (source.CodePage.Name.empty()
               ? std::string("none (bytes of 128 and above are not read as text)")
               : source.CodePage.Name + " (from " +
                     std::string(SourceName(source.CodePage.Source)) + ")") +
          "\n";
  // The block size is shown only for a memo that was opened. For one that was not, the family
  // opener's own reason is printed in place of a status code.
  std::string memo = FamilyMemoState(source);
  const DbfFamilyMemo& file = family.Memo;
  text += "Memo file         " +
          (memo.empty()   ? std::string("none")
           : memo == "ok" ? file.Name + " (opened, blocks of " +
                                std::to_string(file.File.BlockSize) + " bytes)"
                          : file.Name + " (unavailable: " + file.OpenReason + ")") +
          "\n";
  text += "Fields            " + std::to_string(family.Fields.size()) + "\n";
  DbfSinkPut(out, text);
  if (!family.Fields.empty()) {
    DbfSinkPut(out, "  #  Name        Type  Length  Decimals  Offset  Flags\n");
  }
  for (std::size_t i = 0; i < family.Fields.size(); ++i) {
    const DbfFamilyField& field = family.Fields[i];
    std::string name = dbf::cli::DecodeName(source.CodePage, field.Name.View());
    std::string words = FlagWords(field);
    char line[160];
    // As in Text, with the flags as a last column and a dash for none. All four flag words with
    // their commas take 36 characters, so a row whose name has ten bytes or fewer needs 86, and
    // the larger buffer leaves room for longer names.
    int size = std::snprintf(line, sizeof line, "%3zu  %-10s  %c     %6u  %8u  %6u  %s\n", i + 1,
                             name.c_str(), field.Type, field.Length, field.Decimals, field.Offset,
                             words.empty() ? "-" : words.c_str());
    if (size > 0) DbfSinkPut(out, std::string_view(line, static_cast<std::size_t>(size)));
  }
}

}  // namespace

// Opens the table, counts, prints in one of four forms and closes. The exit status is DbfExitOk
// once the table has been opened, even when its memo file is unavailable.
int DbfInfo(const DbfInfoOptions& options, DbfSink& out, DbfSink& err) {
  Source source;
  int status = dbf::cli::OpenSource(source, options.File, options.Encoding, err);
  // OpenSource was given err for its messages, so only its status is passed on.
  if (status != DbfExitOk) return status;
  // Counted before printing because it needs a table it may read into, while the printing
  // functions take the source as const.
  std::int64_t deleted = CountDeleted(dbf::cli::Records(source));
  if (source.Family && options.Json) {
    FamilyJson(out, source, deleted);
  } else if (source.Family) {
    FamilyText(out, source, deleted);
  } else if (options.Json) {
    Json(out, source, deleted);
  } else {
    Text(out, source, deleted);
  }
  // Comes after the output, since the printing functions read names, fields and memo state
  // straight from the source.
  dbf::cli::CloseSource(source);
  return DbfExitOk;
}
