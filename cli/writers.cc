// The output formats, one value at a time, straight into the sink's buffer:
// no stream and no allocation per value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "cli/cli.h"
#include "cli/system.h"

bool DbfSinkFlush(DbfSink& sink) {
  if (sink.Used == 0) return sink.Error == 0;
  if (sink.Error == 0) {
    if (sink.Descriptor < 0) {
      sink.Memory.append(sink.Buffer.data(), sink.Used);
    } else {
      sink.Error = dbf::cli::WriteAll(sink.Descriptor, sink.Buffer.data(), sink.Used);
    }
  }
  sink.Used = 0;
  return sink.Error == 0;
}

std::size_t DbfCanonicalDecimal(const DbfDecimal& number, char* out) {
  std::size_t size = 0;
  std::size_t digits = number.DigitCount;
  std::size_t scale = number.Scale <= digits ? number.Scale : digits;
  std::size_t integer = digits - scale;
  if (number.Negative) out[size++] = '-';
  if (integer == 0) {
    out[size++] = '0';
  } else {
    std::memcpy(out + size, number.Digits.data(), integer);
    size += integer;
  }
  if (scale > 0) {
    out[size++] = '.';
    std::memcpy(out + size, number.Digits.data() + integer, scale);
    size += scale;
  }
  return size;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Splits long texts so that each piece's worst-case escaped form fits the
// sink's buffer (six bytes per input byte for JSON).
constexpr std::size_t kPiece = DbfSinkCapacity / 8;

bool CsvNeedsQuotes(std::string_view text) {
  for (char c : text) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

void PutDate(DbfSink& sink, const DbfDate& date) {
  char* at = DbfSinkRoom(sink, 10);
  auto year = static_cast<unsigned>(date.Year);
  at[0] = static_cast<char>('0' + (year / 1000) % 10);
  at[1] = static_cast<char>('0' + (year / 100) % 10);
  at[2] = static_cast<char>('0' + (year / 10) % 10);
  at[3] = static_cast<char>('0' + year % 10);
  at[4] = '-';
  at[5] = static_cast<char>('0' + date.Month / 10);
  at[6] = static_cast<char>('0' + date.Month % 10);
  at[7] = '-';
  at[8] = static_cast<char>('0' + date.Day / 10);
  at[9] = static_cast<char>('0' + date.Day % 10);
  sink.Used += 10;
}

void PutNumber(DbfSink& sink, const DbfDecimal& number) {
  char* at = DbfSinkRoom(sink, DbfDecimal::MaxDigits + 3);
  sink.Used += DbfCanonicalDecimal(number, at);
}

}  // namespace

void DbfCsvText(DbfSink& sink, std::string_view text) {
  if (!CsvNeedsQuotes(text)) {
    DbfSinkPut(sink, text);
    return;
  }
  DbfSinkPut(sink, '"');
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 2);
    char* start = at;
    for (char c : piece) {
      *at++ = c;
      if (c == '"') *at++ = '"';
    }
    sink.Used += static_cast<std::size_t>(at - start);
  }
  DbfSinkPut(sink, '"');
}

void DbfJsonString(DbfSink& sink, std::string_view text) {
  DbfSinkPut(sink, '"');
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 6);
    char* start = at;
    for (char c : piece) {
      auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && c != '"' && c != '\\') {
        *at++ = c;
        continue;
      }
      *at++ = '\\';
      switch (c) {
        case '"':
        case '\\':
          *at++ = c;
          break;
        case '\n':
          *at++ = 'n';
          break;
        case '\r':
          *at++ = 'r';
          break;
        case '\t':
          *at++ = 't';
          break;
        case '\b':
          *at++ = 'b';
          break;
        case '\f':
          *at++ = 'f';
          break;
        default:
          *at++ = 'u';
          *at++ = '0';
          *at++ = '0';
          *at++ = kHex[byte >> 4];
          *at++ = kHex[byte & 0xF];
          break;
      }
    }
    sink.Used += static_cast<std::size_t>(at - start);
  }
  DbfSinkPut(sink, '"');
}

bool DbfCopyHoldsNul(std::string_view text) {
  return std::memchr(text.data(), '\0', text.size()) != nullptr;
}

void DbfCopyText(DbfSink& sink, std::string_view text) {
  while (!text.empty()) {
    std::string_view piece = text.substr(0, kPiece);
    text.remove_prefix(piece.size());
    char* at = DbfSinkRoom(sink, piece.size() * 2);
    char* start = at;
    for (char c : piece) {
      switch (c) {
        case '\\':
          *at++ = '\\';
          *at++ = '\\';
          break;
        case '\t':
          *at++ = '\\';
          *at++ = 't';
          break;
        case '\n':
          *at++ = '\\';
          *at++ = 'n';
          break;
        case '\r':
          *at++ = '\\';
          *at++ = 'r';
          break;
        default:
          *at++ = c;
          break;
      }
    }
    sink.Used += static_cast<std::size_t>(at - start);
  }
}

void DbfSqlIdentifier(DbfSink& sink, std::string_view name) {
  DbfSinkPut(sink, '"');
  for (char c : name) {
    DbfSinkPut(sink, c);
    if (c == '"') DbfSinkPut(sink, '"');
  }
  DbfSinkPut(sink, '"');
}

void DbfWriteFormatted(DbfSink& sink, DbfFormat format, const DbfValue& value) {
  switch (value.Kind) {
    case DbfValueKind::Text:
      if (format == DbfFormat::Csv) {
        DbfCsvText(sink, value.Text);
      } else if (format == DbfFormat::Jsonl) {
        DbfJsonString(sink, value.Text);
      } else {
        DbfCopyText(sink, value.Text);
      }
      return;
    case DbfValueKind::Number:
      PutNumber(sink, value.Number);
      return;
    case DbfValueKind::Date:
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      PutDate(sink, value.Date);
      if (format == DbfFormat::Jsonl) DbfSinkPut(sink, '"');
      return;
    case DbfValueKind::Logical:
      DbfSinkPut(sink, value.Logical ? std::string_view("true") : std::string_view("false"));
      return;
    case DbfValueKind::Null:
    case DbfValueKind::Memo:
    case DbfValueKind::Invalid:
      break;
  }
  if (format == DbfFormat::Jsonl) {
    DbfSinkPut(sink, "null");
  } else if (format == DbfFormat::Sql) {
    DbfSinkPut(sink, "\\N");
  }
}
