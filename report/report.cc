// The table report: fixed-format lines built in a bounded buffer and written
// to the console one line at a time.
#include "report/report.h"

#include <cstddef>
#include <string_view>

#include "value/value.h"

namespace {

namespace pf = dbf::platform;

// Room for the longest line: the label and a file name of the longest path
// a handle holds, and the line end; anything longer is cut rather than
// overrun.
struct Line {
  char Bytes[16 + dbf::platform::FileNameCapacity + 2];
  std::size_t Size = 0;
};

void Put(Line& line, char c) {
  if (line.Size < sizeof line.Bytes) line.Bytes[line.Size++] = c;
}

void PutText(Line& line, std::string_view text) {
  for (char c : text) Put(line, c);
}

// Bytes that come from a table file. A terminal does not receive the control
// codes that the console shows as nothing (ESC among them) nor DEL (0x7F);
// bell, backspace and carriage return have a meaning of their own there and
// pass.
void PutTableBytes(Line& line, std::string_view bytes) {
  bool filter = pf::ConsoleIsTerminal();
  for (char c : bytes) {
    auto code = static_cast<unsigned char>(c);
    if (filter && ((code < 32 && code != 7 && code != 8 && code != 13) || code == 0x7F)) continue;
    Put(line, c);
  }
}

void PutSpaces(Line& line, int count) {
  for (; count > 0; --count) Put(line, ' ');
}

// A number right-aligned in width; a longer one is written whole.
void PutNumber(Line& line, long long value, int width) {
  char digits[24];
  int count = 0;
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                           : static_cast<unsigned long long>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[count++] = '-';
  PutSpaces(line, width - count);
  while (count > 0) Put(line, digits[--count]);
}

void PutPadded(Line& line, std::string_view text, int width) {
  PutSpaces(line, width - static_cast<int>(text.size()));
  PutText(line, text);
}

void PutPaddedTableBytes(Line& line, std::string_view bytes, int width) {
  PutSpaces(line, width - static_cast<int>(bytes.size()));
  PutTableBytes(line, bytes);
}

void EndLine(Line& line) {
  PutText(line, "\r\n");
  pf::ConsoleWrite(line.Bytes, line.Size);
  line.Size = 0;
}

void ShowLabelled(std::string_view label, long long value) {
  Line line;
  PutText(line, label);
  PutNumber(line, value, 0);
  EndLine(line);
}

// The table library's own codes have their messages; every other code,
// the value layer's included, is shown as an I/O error.
std::string_view ErrorMessage(std::int16_t code) {
  if (code >= ErrNotDbf && code <= ErrPartialRecord) return DbfStatusText(code);
  return "DBF IO Error";
}

// The fields the handle really holds, whatever FieldCount says.
std::size_t HeldFields(const DbfTable& table) {
  std::size_t count = table.FieldCount < 0 ? 0 : static_cast<std::size_t>(table.FieldCount);
  return count < table.Fields.size() ? count : table.Fields.size();
}

}  // namespace

void DbfShowError() {
  Line line;
  PutText(line, ErrorMessage(DbfError));
  EndLine(line);
}

void DbfShowHeader(const DbfTable& table) {
  Line line;
  PutText(line, "Filename:       ");
  PutText(line, table.FileName);
  EndLine(line);
  PutText(line, "Last updated:   ");
  PutText(line, table.LastUpdate);
  EndLine(line);
  ShowLabelled("Records:        ", table.RecordCount);
  ShowLabelled("Record length:  ", table.RecordLength);
  ShowLabelled("Number fields:  ", table.FieldCount);
  PutText(line, "FIELDS:");
  EndLine(line);
  PutPadded(line, "NAME", 12);
  PutPadded(line, "TYPE", 5);
  PutPadded(line, "LENGTH", 7);
  PutPadded(line, "DEC", 4);
  PutPadded(line, "OFF", 4);
  EndLine(line);
  for (std::size_t i = 0; i < HeldFields(table); ++i) {
    const DbfField& field = table.Fields[i];
    PutPaddedTableBytes(line, field.Name, 12);
    PutPaddedTableBytes(line, std::string_view(&field.Type, 1), 5);
    PutNumber(line, field.Length, 7);
    PutNumber(line, field.Decimals, 4);
    PutNumber(line, field.Offset, 4);
    EndLine(line);
  }
}

void DbfShowRecord(DbfTable& table, std::int32_t n) {
  Line line;
  PutText(line, "RECORD: ");
  PutNumber(line, n, 10);
  EndLine(line);
  DbfReadRecord(table, n);
  if (DbfError != 0) {
    DbfShowError();
    return;
  }
  const std::vector<std::uint8_t>& record = table.RecordBuffer;
  const char* bytes = reinterpret_cast<const char*>(record.data());
  for (std::size_t i = 0; i < HeldFields(table); ++i) {
    const DbfField& field = table.Fields[i];
    PutTableBytes(line, field.Name);
    PutText(line, ": ");
    // Only bytes the buffer holds, even if a caller rearranged Fields.
    std::size_t from = field.Offset < 0 ? record.size() : static_cast<std::size_t>(field.Offset);
    if (from > record.size()) from = record.size();
    std::size_t count = field.Length;
    if (count > record.size() - from) count = record.size() - from;
    PutTableBytes(line, std::string_view(bytes + from, count));
    EndLine(line);
  }
}
