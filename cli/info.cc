// dbf info: what the header says, the code page in use and the memo file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "cli/common.h"

namespace {

using dbf::cli::Source;

std::string Hex(std::uint8_t byte) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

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

std::string_view SourceName(DbfCodePageSource source) {
  switch (source) {
    case DbfCodePageSource::Caller:
      return "--encoding";
    case DbfCodePageSource::Cpg:
      return ".cpg";
    case DbfCodePageSource::LanguageDriver:
      return "byte 29";
    case DbfCodePageSource::None:
      break;
  }
  return "";
}

// The header's date bytes as stored: year byte, month, day.
struct Stamp {
  int Year, Month, Day;
};
Stamp LastUpdate(const DbfTable& table) {
  const auto& image = table.HeaderImage;
  if (image[0] == 0x02) return {image[5], image[3], image[4]};
  return {image[1], image[2], image[3]};
}

std::int64_t CountDeleted(DbfTable& table) {
  std::int64_t deleted = 0;
  for (std::int32_t n = 1; n <= table.RecordCount; ++n) {
    DbfReadRecord(table, n);
    if (DbfError != 0) break;
    if (table.RecordBuffer[0] == '*') ++deleted;
  }
  return deleted;
}

std::string MemoState(const Source& source) {
  if (!source.MemoWanted) return {};
  return source.Memo.Available ? "ok" : "unavailable";
}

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
    DbfSinkPut(out, i == 0 ? "{\"name\":" : ",{\"name\":");
    DbfJsonString(out, source.Names[i]);
    DbfSinkPut(out, ",\"type\":");
    DbfJsonString(out, std::string_view(&field.Type, 1));
    DbfSinkPut(out, ",\"length\":" + std::to_string(field.Length) +
                        ",\"decimals\":" + std::to_string(field.Decimals) +
                        ",\"offset\":" + std::to_string(field.Offset) + "}");
  }
  DbfSinkPut(out, "],\"ldid\":" + std::to_string(source.CodePage.LanguageDriver) + ",\"cpg\":");
  if (source.CodePage.HasCpg) {
    DbfJsonString(out, source.CodePage.Cpg);
  } else {
    DbfSinkPut(out, "null");
  }
  DbfSinkPut(out, ",\"code_page\":");
  if (source.CodePage.Name.empty()) {
    DbfSinkPut(out, "null,\"code_page_source\":null");
  } else {
    DbfJsonString(out, source.CodePage.Name);
    DbfSinkPut(out, ",\"code_page_source\":");
    DbfJsonString(out, SourceName(source.CodePage.Source));
  }
  std::string memo = MemoState(source);
  DbfSinkPut(out, ",\"memo\":");
  if (memo.empty()) {
    DbfSinkPut(out, "null");
  } else {
    DbfJsonString(out, memo);
  }
  DbfSinkPut(out, ",\"deleted\":" + std::to_string(deleted) + "}\n");
}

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
  text += "Byte 29           " + Hex(ldid) +
          (ldid == 0       ? std::string(" (not stated)")
           : named.empty() ? std::string(" (unknown)")
                           : " (" + std::string(named) + ")") +
          "\n";
  text += "Code page file    " +
          (source.CodePage.HasCpg ? dbf::cli::Shown(source.CodePage.Cpg) : std::string("none")) +
          "\n";
  text += "Code page in use  " +
          (source.CodePage.Name.empty()
               ? std::string("none (bytes of 128 and above are not read as text)")
               : source.CodePage.Name + " (from " +
                     std::string(SourceName(source.CodePage.Source)) + ")") +
          "\n";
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
    int size = std::snprintf(line, sizeof line, "%3zu  %-10s  %c     %6u  %8u  %6d\n", i + 1,
                             source.Names[i].c_str(), field.Type, field.Length, field.Decimals,
                             field.Offset);
    if (size > 0) DbfSinkPut(out, std::string_view(line, static_cast<std::size_t>(size)));
  }
}

}  // namespace

int DbfInfo(const DbfInfoOptions& options, DbfSink& out, DbfSink& err) {
  Source source;
  int status = dbf::cli::OpenSource(source, options.File, options.Encoding, err);
  if (status != DbfExitOk) return status;
  std::int64_t deleted = CountDeleted(source.Table);
  if (options.Json) {
    Json(out, source, deleted);
  } else {
    Text(out, source, deleted);
  }
  dbf::cli::CloseSource(source);
  return DbfExitOk;
}
