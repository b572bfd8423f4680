// The export's fast path: the common, well-formed shapes of field bytes go
// straight from the record buffer into the output, with the value layer's
// rules; everything else (exponents, NULs in numbers, invalid bytes, memo
// pointers, multi-byte code pages) falls back to DbfReadValue. A
// differential test holds the two paths to the same output byte for byte.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace {

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool IsRealDate(int year, int month, int day) {
  static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The output of one byte of C text in the format; Size 0: not on the fast path.
void Expand(DbfFormat format, std::string_view utf8, DbfFastByte& out) {
  out = DbfFastByte{};
  std::string text;
  if (utf8.size() == 1) {
    char c = utf8[0];
    switch (format) {
      case DbfFormat::Csv:
        out.Quote = c == ',' || c == '"' || c == '\n' || c == '\r';
        text = c == '"' ? std::string("\"\"") : std::string(1, c);
        break;
      case DbfFormat::Jsonl: {
        DbfSink sink;
        DbfJsonString(sink, utf8);
        DbfSinkFlush(sink);
        text = sink.Memory.substr(1, sink.Memory.size() - 2);
        break;
      }
      case DbfFormat::Sql: {
        if (c == '\0') return;  // a NUL is the slow path's to judge
        DbfSink sink;
        DbfCopyText(sink, utf8);
        DbfSinkFlush(sink);
        text = sink.Memory;
        break;
      }
    }
  } else {
    text = utf8;
  }
  if (text.empty() || text.size() > sizeof out.Bytes) return;
  std::memcpy(out.Bytes, text.data(), text.size());
  out.Size = static_cast<std::uint8_t>(text.size());
}

// Eight bytes at a time: the word tests below find a byte of a kind in a
// 64-bit word without a branch per byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr std::uint64_t kSpaces = 0x2020202020202020ull;

std::uint64_t Load64(const std::uint8_t* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}
// High bits that mark the bytes of word that are zero (ZeroMask) or below
// limit, at most 128 (BelowMask). Bits above the lowest marked byte may be
// wrong, the lowest is always right: its position is the first such byte.
std::uint64_t ZeroMask(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }
std::uint64_t BelowMask(std::uint64_t word, std::uint8_t limit) {
  return (word - kOnes * limit) & ~word & kHighs;
}

// A high bit in each byte of word that is not zero; exact per byte.
std::uint64_t NonZeroBytes(std::uint64_t word) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  return (((word & kLows) + kLows) | word) & kHighs;
}

// The end of the bytes once trailing spaces and NULs are dropped.
std::size_t TrimBlanks(const std::uint8_t* bytes, std::size_t end) {
  while (end >= 8) {
    std::uint64_t word = Load64(bytes + end - 8);
    std::uint64_t kept = NonZeroBytes(word ^ kSpaces) & NonZeroBytes(word);
    if (kept != 0) return end - 8 + static_cast<std::size_t>(63 - std::countl_zero(kept)) / 8 + 1;
    end -= 8;
  }
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\0')) --end;
  return end;
}

// The first byte from start that is not a space.
std::size_t SkipSpaces(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
  while (start + 8 <= end) {
    std::uint64_t other = NonZeroBytes(Load64(bytes + start) ^ kSpaces);
    if (other != 0) return start + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    start += 8;
  }
  while (start < end && bytes[start] == ' ') ++start;
  return start;
}

// A high bit in each byte of word that is not an ASCII digit; exact per byte.
std::uint64_t NonDigitBytes(std::uint64_t word) {
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
  std::uint64_t offset = word ^ (kOnes * '0');  // digits become 0..9
  return (((offset & kLows) + kOnes * 0x76) | offset) & kHighs;
}

// The end of the run of digits from start. The bytes before start belong to
// the field too, so a short rest is read as the field's last eight bytes.
std::size_t SkipDigits(const std::uint8_t* bytes, std::size_t start, std::size_t end) {
  while (start + 8 <= end) {
    std::uint64_t other = NonDigitBytes(Load64(bytes + start));
    if (other != 0) return start + static_cast<std::size_t>(std::countr_zero(other)) / 8;
    start += 8;
  }
  if (start < end && end >= 8) {
    std::size_t skip = start - (end - 8);  // 1..7 bytes before start
    std::uint64_t other = NonDigitBytes(Load64(bytes + end - 8)) >> (8 * skip);
    return other == 0 ? end : start + static_cast<std::size_t>(std::countr_zero(other)) / 8;
  }
  while (start < end && IsDigit(bytes[start])) ++start;
  return start;
}

// Copies count bytes without a library call for the short runs fields hold:
// two overlapping moves cover any count between one width and twice it.
template <typename Byte>
char* CopyShort(char* at, const Byte* from, std::size_t count) {
  if (count >= 8 && count <= 16) {
    std::memcpy(at, from, 8);
    std::memcpy(at + count - 8, from + count - 8, 8);
  } else if (count >= 4 && count < 8) {
    std::memcpy(at, from, 4);
    std::memcpy(at + count - 4, from + count - 4, 4);
  } else if (count < 4) {
    for (std::size_t i = 0; i < count; ++i) at[i] = static_cast<char>(from[i]);
  } else {
    std::memcpy(at, from, count);
  }
  return at + count;
}

// Each writer puts a field's output at `at` (room reserved by the caller)
// and returns the end of what it wrote, or nullptr when the bytes are not on
// the fast path; a null field writes the format's null.

char* PutNull(const DbfFastPlan& plan, char* at) {
  std::memcpy(at, plan.Null, sizeof plan.Null);
  return at + plan.NullSize;
}

// Canonical text of an N field when its bytes are plain: optional spaces, an
// optional '-', digits with at most one '.', optional spaces.
char* FastNumber(const DbfFastPlan& plan, const std::uint8_t* bytes, std::size_t length, char* at) {
  std::size_t start = SkipSpaces(bytes, 0, length);
  std::size_t end = length;
  while (end > start && bytes[end - 1] == ' ') --end;
  if (start == end) return PutNull(plan, at);
  bool negative = false;
  if (bytes[start] == '-') {
    negative = true;
    ++start;
  }
  std::size_t integerStart = start;
  start = SkipDigits(bytes, start, end);
  std::size_t integerEnd = start;
  std::size_t fractionStart = end;
  if (start < end) {
    if (bytes[start] != '.') return nullptr;
    fractionStart = ++start;
    start = SkipDigits(bytes, start, end);
    if (start != end) return nullptr;
  }
  if (integerEnd == integerStart && end == fractionStart) return nullptr;  // no digit
  while (integerStart < integerEnd && bytes[integerStart] == '0') ++integerStart;
  if (negative) {
    bool zero = integerStart == integerEnd;
    for (std::size_t i = fractionStart; i < end && zero; ++i) zero = bytes[i] == '0';
    if (!zero) *at++ = '-';  // a zero has no sign
  }
  if (integerStart == integerEnd) {
    *at++ = '0';
  } else {
    at = CopyShort(at, bytes + integerStart, integerEnd - integerStart);
  }
  if (end > fractionStart) {
    *at++ = '.';
    at = CopyShort(at, bytes + fractionStart, end - fractionStart);
  }
  return at;
}

char* FastDate(const DbfFastPlan& plan, const std::uint8_t* bytes, std::size_t length, char* at) {
  if (length != 8) return nullptr;
  std::uint64_t word = Load64(bytes);
  if (word == kSpaces) return PutNull(plan, at);
  // Eight ASCII digits: no byte below '0' and none above '9'.
  if ((((word - kOnes * '0') | (word + kOnes * (0x7F - '9'))) & kHighs) != 0) return nullptr;
  int year =
      (bytes[0] - '0') * 1000 + (bytes[1] - '0') * 100 + (bytes[2] - '0') * 10 + (bytes[3] - '0');
  int month = (bytes[4] - '0') * 10 + (bytes[5] - '0');
  int day = (bytes[6] - '0') * 10 + (bytes[7] - '0');
  if (!IsRealDate(year, month, day)) return nullptr;
  bool json = plan.Format == DbfFormat::Jsonl;
  if (json) *at++ = '"';
  std::memcpy(at, bytes, 4);
  at[4] = '-';
  at[5] = static_cast<char>(bytes[4]);
  at[6] = static_cast<char>(bytes[5]);
  at[7] = '-';
  at[8] = static_cast<char>(bytes[6]);
  at[9] = static_cast<char>(bytes[7]);
  at += 10;
  if (json) *at++ = '"';
  return at;
}

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

char* FastLogical(const DbfFastPlan& plan, const std::uint8_t* bytes, std::size_t length,
                  char* at) {
  if (length != 1) return nullptr;
  switch (bytes[0]) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
      std::memcpy(at, kTrue.data(), kTrue.size());
      return at + kTrue.size();
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      std::memcpy(at, kFalse.data(), kFalse.size());
      return at + kFalse.size();
    case ' ':
    case '?':
      return PutNull(plan, at);
    default:
      return nullptr;
  }
}

char* FastText(const DbfFastPlan& plan, const std::uint8_t* bytes, std::size_t length, char* at) {
  std::size_t end = TrimBlanks(bytes, length);
  bool json = plan.Format == DbfFormat::Jsonl;
  if (json) *at++ = '"';
  char* first = at;
  // Whether CSV must quote the field is learnt while copying: only the bytes
  // that fail the word test can ask for it.
  bool quote = false;
  std::size_t i = 0;
  while (i < end) {
    if (plan.WordTests && i + 8 <= end) {
      // Printable ASCII other than the format's special bytes goes as it is;
      // the word is stored whole and the output advances past its plain part.
      std::uint64_t word = Load64(bytes + i);
      std::uint64_t stop = (word & kHighs) | BelowMask(word, 0x20) |
                           ZeroMask(word ^ (kOnes * plan.Special[0])) |
                           ZeroMask(word ^ (kOnes * plan.Special[1]));
      std::size_t plain = stop == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(stop)) / 8;
      std::memcpy(at, &word, sizeof word);
      at += plain;
      i += plain;
      if (plain == 8) continue;
    }
    const DbfFastByte& e = plan.Bytes[bytes[i]];
    if (e.Size == 0) return nullptr;
    quote = quote || e.Quote;
    std::memcpy(at, e.Bytes, sizeof e.Bytes);
    at += e.Size;
    ++i;
  }
  if (quote) {
    std::memmove(first + 1, first, static_cast<std::size_t>(at - first));
    *first = '"';
    ++at;
  }
  if (quote || json) *at++ = '"';
  return at;
}

}  // namespace

void DbfFastPrepare(DbfFastPlan& plan, DbfFormat format, const DbfTable& table,
                    const DbfCodePage& codePage) {
  plan.Format = format;
  // Byte by byte decoding holds for single-byte pages and for none (ASCII).
  plan.TextByByte = codePage.SingleByte || codePage.Name.empty();
  std::string utf8;
  for (int b = 0; b < 256; ++b) {
    plan.Bytes[b] = DbfFastByte{};
    if (!plan.TextByByte) continue;
    utf8.clear();
    char byte = static_cast<char>(b);
    DbfDecodeText(codePage, std::string_view(&byte, 1), utf8);
    if (DbfError == 0) Expand(format, utf8, plan.Bytes[b]);
  }
  // The word tests copy printable ASCII as itself: they hold when the code
  // page gives every such byte as itself and only the format's own special
  // bytes (and, for CSV, line ends) need more.
  plan.Special[0] = format == DbfFormat::Csv ? ',' : format == DbfFormat::Jsonl ? '"' : '\\';
  plan.Special[1] = format == DbfFormat::Csv ? '"' : '\\';
  plan.WordTests = plan.TextByByte;
  for (int b = 0; b < 256; ++b) {
    const DbfFastByte& e = plan.Bytes[b];
    bool special = b == plan.Special[0] || b == plan.Special[1];
    if (b >= 0x20 && b < 0x80 && !special) {
      plan.WordTests =
          plan.WordTests && e.Size == 1 && static_cast<std::uint8_t>(e.Bytes[0]) == b && !e.Quote;
    }
    if (b >= 0x80 && e.Quote) plan.WordTests = false;
  }
  std::string_view null = format == DbfFormat::Jsonl ? "null"
                          : format == DbfFormat::Sql ? "\\N"
                                                     : "";
  std::memcpy(plan.Null, null.data(), null.size());
  plan.NullSize = static_cast<std::uint8_t>(null.size());
  plan.Fields.clear();
  plan.RecordRoom = 0;
  for (const DbfField& field : table.Fields) {
    DbfFastColumn column;
    column.Type = field.Type;
    column.Fast = field.Type == 'N' || field.Type == 'D' || field.Type == 'L' ||
                  (field.Type == 'C' && plan.TextByByte);
    column.Offset = static_cast<std::size_t>(field.Offset);
    column.Length = field.Length;
    // Text may grow to a table entry per byte; every writer may store up to
    // eight bytes beyond what it keeps.
    plan.RecordRoom +=
        (field.Type == 'C' ? column.Length * sizeof(DbfFastByte::Bytes) + 2 : column.Length + 12) +
        16;
    plan.Fields.push_back(column);
  }
}

void DbfFastSeparators(DbfFastPlan& plan, const std::vector<std::string>& before,
                       std::string_view after) {
  for (std::size_t i = 0; i < plan.Fields.size() && i < before.size(); ++i) {
    plan.Fields[i].Before = before[i];
    plan.RecordRoom += before[i].size();
  }
  plan.After = after;
  plan.RecordRoom += after.size();
}

int DbfFastRecord(const DbfFastPlan& plan, const std::uint8_t* record, int from, DbfSink& sink) {
  char* at = DbfSinkRoom(sink, plan.RecordRoom);
  const auto count = static_cast<int>(plan.Fields.size());
  int i = from;
  for (; i < count; ++i) {
    const DbfFastColumn& column = plan.Fields[static_cast<std::size_t>(i)];
    const std::string& before = column.Before;
    if (before.size() == 1) {
      *at++ = before[0];
    } else {
      at = CopyShort(at, before.data(), before.size());
    }
    if (!column.Fast) break;
    const std::uint8_t* bytes = record + column.Offset;
    char* next = nullptr;
    switch (column.Type) {
      case 'C':
        next = FastText(plan, bytes, column.Length, at);
        break;
      case 'N':
        next = FastNumber(plan, bytes, column.Length, at);
        break;
      case 'D':
        next = FastDate(plan, bytes, column.Length, at);
        break;
      case 'L':
        next = FastLogical(plan, bytes, column.Length, at);
        break;
      default:
        break;
    }
    if (next == nullptr) break;
    at = next;
  }
  if (i == count) at = CopyShort(at, plan.After.data(), plan.After.size());
  sink.Used = static_cast<std::size_t>(at - sink.Buffer.data());
  return i;
}
