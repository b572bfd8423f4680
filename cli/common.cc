#include "cli/common.h"

#include <cstdio>
#include <string>

#include "cli/system.h"
#include "dbf/dbf.h"
#include "memo/memo.h"
#include "platform/platform.h"
#include "value/value.h"

namespace dbf::cli {

std::string Shown(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown = "\"";
  for (char c : bytes) {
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

void DecodeNames(Source& source) {
  source.Names.clear();
  for (const DbfField& field : source.Table.Fields) {
    std::string name;
    std::string_view bytes = field.Name.View();
    DbfDecodeText(source.CodePage, bytes, name);
    if (DbfError != 0) {
      name.clear();
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
          name += c;
        } else {
          name += "\\x";
          name += kHex[byte >> 4];
          name += kHex[byte & 0xF];
        }
      }
    }
    source.Names.push_back(std::move(name));
  }
}

}  // namespace

int OpenSource(Source& source, const std::string& fileName, const std::string& encoding,
               DbfSink& err) {
  source.FileName = fileName;
  if (fileName.size() > dbf::platform::FileNameCapacity) {
    // The handle keeps 64 characters of a name: it would open another path.
    Message(err, fileName, 0, {}, "file name longer than 64 characters");
    return DbfExitUsage;
  }
  source.Table.FileName = fileName;
  DbfOpen(source.Table);
  if (DbfError != 0) {
    std::int16_t code = DbfError;
    if (dbf::platform::FileIsOpen(source.Table.File)) DbfClose(source.Table);
    Message(err, fileName, 0, {}, "cannot read the table: " + StatusText(code));
    return DbfExitUsage;
  }
  DbfCodePageOpen(source.CodePage, source.Table, encoding);
  if (DbfError != 0) {
    std::int16_t code = DbfError;
    DbfClose(source.Table);
    Message(err, fileName, 0, {}, "code page " + encoding + " cannot be used: " + StatusText(code));
    return DbfExitUsage;
  }
  source.MemoWanted = source.Table.HasMemo;
  for (const DbfField& field : source.Table.Fields) {
    if (field.Type == 'M') source.MemoWanted = true;
  }
  if (source.MemoWanted) DbfMemoOpen(source.Memo, source.Table);
  DecodeNames(source);
  return DbfExitOk;
}

void CloseSource(Source& source) {
  if (source.Memo.Available) DbfMemoClose(source.Memo);
  if (dbf::platform::FileIsOpen(source.Table.File)) DbfClose(source.Table);
}

void ReadField(Source& source, int i, DbfValue& value) {
  if (source.Table.Fields[static_cast<std::size_t>(i)].Type == 'M') {
    DbfReadMemo(source.Table, source.Memo, source.CodePage, i, value);
  } else {
    DbfReadValue(source.Table, source.CodePage, i, value);
  }
}

void ProgressBegin(Progress& progress, bool enabled, std::string_view verb, std::int64_t total) {
  progress.Enabled = enabled;
  progress.Verb = verb;
  progress.Total = total;
  progress.Start = enabled ? SteadySeconds() : 0;
  progress.Last = progress.Start;
  progress.Shown = false;
}

void ProgressShow(Progress& progress, std::int64_t done) {
  double now = SteadySeconds();
  // Quiet for the first second, then four times a second.
  if (now - progress.Start < 1.0 || now - progress.Last < 0.25) return;
  progress.Last = now;
  char line[160];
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
  if (size > 0) {
    (void)WriteAll(2, line,
                   static_cast<std::size_t>(size) < sizeof line ? static_cast<std::size_t>(size)
                                                                : sizeof line - 1);
  }
  progress.Shown = true;
}

void ProgressEnd(Progress& progress) {
  if (!progress.Shown) return;
  std::string blank = "\r" + std::string(78, ' ') + "\r";
  (void)WriteAll(2, blank.data(), blank.size());
  progress.Shown = false;
}

std::string TemporaryName(const std::string& target, std::string_view extension) {
  std::size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string name = folder + ".dbf" + std::to_string(ProcessId());
  name += extension;
  return name;
}

}  // namespace dbf::cli
