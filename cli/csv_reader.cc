// RFC 4180 input for import: one record at a time from a large buffer, so a
// file of any size is read in flat memory.
#include <cstddef>
#include <string>

#include "cli/cli.h"
#include "cli/system.h"

namespace {

// Splits CSV input into fields, one record for each DbfCsvRead call. Peek refills the buffer when
// it runs dry, from the descriptor or, when that is negative, from the in-memory Input; Take then
// consumes the byte Peek showed and counts lines. Position, line number and field strings live in
// the caller's DbfCsvReader and carry over between calls. A failed read also looks like kEnd, so
// Error must be checked to tell it from the real end.
constexpr std::size_t kReadSize = std::size_t{1} << 20;
constexpr int kEnd = -1;

// The next byte without taking it; kEnd at the end of the input.
int Peek(DbfCsvReader& reader) {
  if (reader.Start < reader.End) {
    // The cast keeps byte 0xFF at 255, apart from kEnd at -1.
    return static_cast<unsigned char>(reader.Buffer[reader.Start]);
  }
  if (reader.AtEof || reader.Error != 0) return kEnd;
  if (reader.Descriptor < 0) {
    reader.Buffer.assign(reader.Input.begin(), reader.Input.end());
    reader.Start = 0;
    reader.End = reader.Buffer.size();
    reader.AtEof = true;
  } else {
    if (reader.Buffer.size() < kReadSize) reader.Buffer.resize(kReadSize);
    std::size_t got = 0;
    reader.Error = dbf::cli::ReadSome(reader.Descriptor, reader.Buffer.data(), kReadSize, got);
    reader.Start = 0;
    reader.End = got;
    if (got == 0) reader.AtEof = true;
  }
  if (reader.Start < reader.End) {
    return static_cast<unsigned char>(reader.Buffer[reader.Start]);
  }
  return kEnd;
}

// Call only after Peek has returned a byte, as nothing here checks that Start is below End.
void Take(DbfCsvReader& reader) {
  if (reader.Buffer[reader.Start] == '\n') ++reader.Line;
  ++reader.Start;
}

std::string& NextField(DbfCsvReader& reader) {
  // Entries stay from earlier records for reuse: after five fields, a record of three leaves five
  // entries, and only the first FieldCount are current.
  if (reader.Fields.size() <= reader.FieldCount) {
    reader.Fields.emplace_back();
    reader.Quoted.push_back(false);
  }
  std::string& field = reader.Fields[reader.FieldCount];
  field.clear();
  reader.Quoted[reader.FieldCount] = false;
  ++reader.FieldCount;
  return field;
}

DbfCsvStatus Malformed(DbfCsvReader& reader, const char* problem) {
  reader.Problem = problem;
  return DbfCsvStatus::Malformed;
}

}  // namespace

DbfCsvStatus DbfCsvRead(DbfCsvReader& reader) {
  reader.FieldCount = 0;
  reader.Problem.clear();
  if (!reader.Started) {
    reader.Started = true;
    // A leading byte order mark is no part of the first name.
    if (Peek(reader) == 0xEF && reader.End - reader.Start >= 3 &&
        static_cast<unsigned char>(reader.Buffer[reader.Start + 1]) == 0xBB &&
        static_cast<unsigned char>(reader.Buffer[reader.Start + 2]) == 0xBF) {
      reader.Start += 3;
    }
  }
  // Saved before parsing, because line feeds inside quoted fields advance Line too.
  reader.RecordLine = reader.Line;
  if (Peek(reader) == kEnd) {
    return reader.Error != 0 ? DbfCsvStatus::ReadFailed : DbfCsvStatus::End;
  }
  for (;;) {
    // Runs at least once, so a blank line gives one empty, unquoted field.
    std::string& field = NextField(reader);
    int c = Peek(reader);
    if (c == '"') {
      reader.Quoted[reader.FieldCount - 1] = true;
      Take(reader);
      for (;;) {
        c = Peek(reader);
        if (c == kEnd) {
          if (reader.Error != 0) return DbfCsvStatus::ReadFailed;
          return Malformed(reader, "quoted field not closed before the end of the input");
        }
        Take(reader);
        if (c == '"') {
          // A doubled quote is stored once: "a""b" yields a"b. A single one closes the field.
          if (Peek(reader) != '"') break;
          Take(reader);
        }
        field.push_back(static_cast<char>(c));
      }
      c = Peek(reader);
      if (c != ',' && c != '\r' && c != '\n' && c != kEnd) {
        return Malformed(reader, "text after the closing quote of a field");
      }
    } else {
      while (c != ',' && c != '\r' && c != '\n' && c != kEnd) {
        if (c == '"') return Malformed(reader, "quote inside an unquoted field");
        Take(reader);
        field.push_back(static_cast<char>(c));
        c = Peek(reader);
      }
    }
    if (c == ',') {
      Take(reader);
      // A comma always opens another field, so "a," has two, the second empty.
      continue;
    }
    if (c == '\r') {
      Take(reader);
      if (Peek(reader) != '\n') return Malformed(reader, "carriage return without line feed");
      Take(reader);
    } else if (c == '\n') {
      Take(reader);
    } else if (reader.Error != 0) {
      return DbfCsvStatus::ReadFailed;
    }
    // A last record without a line end also arrives here; the next call returns End.
    return DbfCsvStatus::Record;
  }
}
