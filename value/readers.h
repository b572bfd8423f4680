// The read rules of every field type, shared by DbfReadValue and the batch
// decoder so that both give the same outcome from the same bytes; not part
// of the public header. Each reader judges one field's bytes and returns the
// outcome: the kind, and for an invalid one its code and reason.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "value/value.h"
#include "value/value_internal.h"

namespace dbf::value {

struct Outcome {
  DbfValueKind Kind = DbfValueKind::Null;
  std::int16_t Code = 0;    // for Invalid
  std::string_view Reason;  // for Invalid; the code page's name follows when NamePage
  bool NamePage = false;
};

inline Outcome Is(DbfValueKind kind) { return {kind, 0, {}, false}; }

inline Outcome Invalid(std::int16_t code, std::string_view reason) {
  return {DbfValueKind::Invalid, code, reason, false};
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Blank bytes of numeric, date and memo fields: spaces and NULs.
inline bool IsBlank(char c) { return c == ' ' || c == '\0'; }

[[gnu::always_inline]] inline std::string_view TrimTrailingBlanks(std::string_view bytes) {
  std::size_t end = bytes.size();
  // Padding comes in long runs of spaces and NULs: eight bytes at a time,
  // the last byte that is neither found in the word at once.
  constexpr std::uint64_t Spaces = 0x2020202020202020u;
  constexpr std::uint64_t Lows = 0x7F7F7F7F7F7F7F7Fu;
  constexpr std::uint64_t Highs = 0x8080808080808080u;
  // A high bit in each byte of x that is not zero; exact per byte.
  auto nonZero = [](std::uint64_t x) { return (((x & Lows) + Lows) | x) & Highs; };
#if defined(__SSE2__)
  // Sixteen at a time where the vector unit is there; in a field of sixteen
  // bytes or more, the last fewer than sixteen as the first sixteen, whose
  // bytes from end on are blanks already.
  auto keptLanes = [&](std::size_t at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
    __m128i blank =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return ~static_cast<std::uint32_t>(_mm_movemask_epi8(blank)) & 0xFFFFu;
  };
  if (end >= 16) {
    while (end >= 16) {
      std::uint32_t kept = keptLanes(end - 16);
      if (kept != 0) {
        return bytes.substr(0, end - 16 + static_cast<std::size_t>(32 - std::countl_zero(kept)));
      }
      end -= 16;
    }
    std::uint32_t kept = keptLanes(0);
    return bytes.substr(0, static_cast<std::size_t>(32 - std::countl_zero(kept)));
  }
#endif
  std::uint64_t word = 0;
  while (end >= 8) {
    std::memcpy(&word, bytes.data() + end - 8, 8);
    std::uint64_t kept = nonZero(word ^ Spaces) & nonZero(word);
    if (kept != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return bytes.substr(
            0, end - 8 + static_cast<std::size_t>(63 - std::countl_zero(kept)) / 8 + 1);
      }
      break;
    }
    end -= 8;
  }
  while (end > 0 && IsBlank(bytes[end - 1])) --end;
  return bytes.substr(0, end);
}

[[gnu::always_inline]] inline std::string_view TrimLeadingSpaces(std::string_view bytes) {
  std::size_t start = 0;
  // Numbers stand right-aligned behind runs of spaces: eight at a time first.
  constexpr std::uint64_t Spaces = 0x2020202020202020u;
  std::uint64_t word = 0;
  while (start + 8 <= bytes.size()) {
    std::memcpy(&word, bytes.data() + start, 8);
    std::uint64_t other = word ^ Spaces;
    if (other != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        start += static_cast<std::size_t>(std::countr_zero(other)) / 8;
        return bytes.substr(start);
      }
      break;
    }
    start += 8;
  }
  while (start < bytes.size() && bytes[start] == ' ') ++start;
  return bytes.substr(start);
}

inline std::string_view TrimBlanks(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && IsBlank(bytes[start])) ++start;
  return TrimTrailingBlanks(bytes.substr(start));
}

inline bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

inline bool IsRealDate(int year, int month, int day) {
  static constexpr int DaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  if (day <= 28) return true;  // every month has those
  int last = DaysIn[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  return day <= last;
}

// Days from 1970-01-01 to a date of the Gregorian calendar (negative before).
inline std::int64_t DaysSinceEpoch(int year, int month, int day) {
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yearOfEra = y - era * 400;
  int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return std::int64_t{era} * 146097 + dayOfEra - 719468;
}

// The parts of a number in the common spelling of a field: an optional
// '-', digits with at most one '.' and at least one digit. Integer is the
// integer part without its leading zeros, Fraction the digits after the
// point; both point into the text.
struct PlainParts {
  bool Negative = false;  // never set for a zero
  const char* Integer = nullptr;
  std::size_t IntegerCount = 0;
  const char* Fraction = nullptr;
  std::size_t FractionCount = 0;
  // Set by PlainNumberParts: the values of the integer and fraction digits,
  // each exact when it has at most 19 digits.
  bool Valued = false;
  std::uint64_t IntegerValue = 0;
  std::uint64_t FractionValue = 0;
};

// The most digits a 64-bit value holds whatever they are.
inline constexpr std::size_t ValuedDigits = 19;

// The parts of text in the common spelling; false for anything else, which
// the full parser then judges.
[[gnu::always_inline]] inline bool PlainNumberParts(std::string_view text, PlainParts& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  const char* first = p;
  while (p < end && *p == '0') ++p;
  out.Integer = p;
  // The digits' values as they are passed: the callers that want them need
  // no second pass, and DbfReadValue's, which does not, loses them unused.
  std::uint64_t value = 0;
  while (p < end && IsDigit(*p)) value = value * 10 + static_cast<std::uint8_t>(*p++ - '0');
  out.IntegerCount = static_cast<std::size_t>(p - out.Integer);
  out.IntegerValue = value;
  out.Fraction = p;
  out.FractionCount = 0;
  value = 0;
  if (p < end && *p == '.') {
    out.Fraction = ++p;
    while (p < end && IsDigit(*p)) value = value * 10 + static_cast<std::uint8_t>(*p++ - '0');
    out.FractionCount = static_cast<std::size_t>(p - out.Fraction);
    // "." and "-." hold no digit.
    if (out.Fraction - 1 == first && out.FractionCount == 0) return false;
  } else if (p == first) {
    return false;  // no digit at all
  }
  if (p != end) return false;
  out.FractionValue = value;
  out.Valued = true;
  bool zero = out.IntegerCount == 0;
  if (zero && out.FractionCount <= ValuedDigits) {
    zero = value == 0;
  } else {
    for (std::size_t i = 0; i < out.FractionCount && zero; ++i) zero = out.Fraction[i] == '0';
  }
  out.Negative = negative && !zero;
  return true;
}

// The parts of a decimal: its digits, the last Scale of them after the point.
inline PlainParts DecimalParts(const DbfDecimal& value) {
  std::size_t count = value.DigitCount < value.Scale ? value.Scale : value.DigitCount;
  count = count > DbfDecimal::MaxDigits ? DbfDecimal::MaxDigits : count;
  std::size_t scale = value.Scale > count ? count : value.Scale;
  PlainParts parts;
  parts.Negative = value.Negative;
  parts.Integer = value.Digits.data();
  parts.IntegerCount = count - scale;
  parts.Fraction = value.Digits.data() + parts.IntegerCount;
  parts.FractionCount = scale;
  return parts;
}

// Judges the bytes of an N field. A value in the common spelling leaves its
// parts (pointing into bytes) and plain set; any other value is written out
// into number, and its parts point there.
[[gnu::always_inline]] inline Outcome ReadNumberParts(std::string_view bytes, PlainParts& parts,
                                                      DbfDecimal& number, bool& plain) {
  // A number stands right-aligned: its last byte is seldom a blank.
  std::string_view text =
      TrimLeadingSpaces(bytes.empty() || IsBlank(bytes.back()) ? TrimTrailingBlanks(bytes) : bytes);
  plain = false;
  if (text.empty()) return {};
  if (PlainNumberParts(text, parts)) {
    plain = true;
    return Is(DbfValueKind::Number);
  }
  if (text.find_first_not_of("* ") == std::string_view::npos) {
    // The mark of a value that did not fit when it was written: it existed
    // and was lost, so it is not a null.
    return Invalid(ErrInvalidValue, "overflow mark");
  }
  std::int16_t code = ParseDigits(text, number.Negative, number.Digits.data(),
                                  DbfDecimal::MaxDigits, number.DigitCount, number.Scale);
  if (code == ErrOutOfRange) return Invalid(ErrInvalidValue, "out of range");
  if (code != 0) return Invalid(ErrInvalidValue, "not a number");
  number.Digits[number.DigitCount] = '\0';
  parts = DecimalParts(number);
  return Is(DbfValueKind::Number);
}

[[gnu::always_inline]] inline Outcome ReadNumber(std::string_view bytes, DbfDecimal& number) {
  PlainParts parts;
  bool plain = false;
  Outcome outcome = ReadNumberParts(bytes, parts, number, plain);
  if (plain) {
    // A few digits each: a loop, not two library calls.
    char* at = number.Digits.data();
    for (std::size_t i = 0; i < parts.IntegerCount; ++i) *at++ = parts.Integer[i];
    for (std::size_t i = 0; i < parts.FractionCount; ++i) *at++ = parts.Fraction[i];
    std::size_t count = parts.IntegerCount + parts.FractionCount;
    number.Negative = parts.Negative;
    number.DigitCount = static_cast<std::uint16_t>(count);
    number.Scale = static_cast<std::uint16_t>(parts.FractionCount);
    number.Digits[count] = '\0';
  }
  return outcome;
}

[[gnu::always_inline]] inline Outcome ReadDate(std::string_view bytes, DbfDate& date) {
  bool digits = bytes.size() == 8;
  std::uint64_t word = 0;
  if (digits) {
    // Eight digits at once: no byte below '0' or above '9'.
    std::memcpy(&word, bytes.data(), 8);
    constexpr std::uint64_t High = 0x8080808080808080u;
    digits = ((word - 0x3030303030303030u) & ~word & High) == 0 &&
             ((word + 0x4646464646464646u) & High) == 0 && (word & High) == 0;
  }
  bool blank = true;  // spaces, NULs and zeros only
  if (!digits || word == 0x3030303030303030u) {
    for (char c : bytes) blank = blank && (c == '0' || IsBlank(c));
  } else {
    blank = false;
  }
  if (blank) return {};
  if (!digits) return Invalid(ErrInvalidValue, "not a date");
  int year = 0;
  int month = 0;
  int day = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // The digits' values a byte lane each, then each pair's value in the
    // lower lane of the pair: CC, YY, MM, DD.
    std::uint64_t lanes = word - 0x3030303030303030u;
    std::uint64_t pairs = ((lanes * 10) + (lanes >> 8)) & 0x00FF00FF00FF00FFu;
    year = static_cast<int>(pairs & 0xFFu) * 100 + static_cast<int>((pairs >> 16) & 0xFFu);
    month = static_cast<int>((pairs >> 32) & 0xFFu);
    day = static_cast<int>(pairs >> 48);
  } else {
    auto number = [&](std::size_t at, std::size_t count) {
      int n = 0;
      for (std::size_t i = at; i < at + count; ++i) n = n * 10 + (bytes[i] - '0');
      return n;
    };
    year = number(0, 4);
    month = number(4, 2);
    day = number(6, 2);
  }
  if (!IsRealDate(year, month, day)) return Invalid(ErrInvalidValue, "no such date");
  date.Year = static_cast<std::int16_t>(year);
  date.Month = static_cast<std::uint8_t>(month);
  date.Day = static_cast<std::uint8_t>(day);
  return Is(DbfValueKind::Date);
}

[[gnu::always_inline]] inline Outcome ReadLogical(std::string_view bytes, bool& value) {
  // Most logicals are one byte wide: no trimming loop for them.
  std::string_view text =
      bytes.size() == 1 ? bytes.substr(0, IsBlank(bytes[0]) ? 0 : 1) : TrimBlanks(bytes);
  if (text.empty() || text == "?") return {};
  if (text.size() == 1) {
    switch (text[0]) {
      case 'T':
      case 't':
      case 'Y':
      case 'y':
        value = true;
        return Is(DbfValueKind::Logical);
      case 'F':
      case 'f':
      case 'N':
      case 'n':
        value = false;
        return Is(DbfValueKind::Logical);
      default:
        break;
    }
  }
  return Invalid(ErrInvalidValue, "not a logical");
}

inline Outcome ReadMemoPointer(std::string_view bytes, std::uint32_t& block) {
  std::string_view text = TrimBlanks(bytes);
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '0') ++zeros;
  text.remove_prefix(zeros);
  std::uint64_t number = 0;
  bool digits = text.size() <= 10;
  for (char c : text) {
    digits = digits && IsDigit(c);
    if (digits) number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!digits || number > std::numeric_limits<std::uint32_t>::max()) {
    return Invalid(ErrInvalidValue, "not a block number");
  }
  if (number == 0) return {};
  block = static_cast<std::uint32_t>(number);
  return Is(DbfValueKind::Memo);
}

// The outcome of a text decode that failed.
inline Outcome TextFault(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::None:
      break;
    case DecodeFault::NoCodePage:
      return Invalid(ErrNoCodePage, "the table states no code page");
    case DecodeFault::Cut:
      return Invalid(ErrNoCharacter, "character cut off at the end of the field");
    case DecodeFault::NoCharacter:
      return {DbfValueKind::Invalid, ErrNoCharacter, "no such character in code page ", true};
  }
  return Is(DbfValueKind::Text);
}

// Copies count bytes as memcpy does; the few of a number's digits without a
// call, by two copies that may overlap, none reading beyond from + count.
[[gnu::always_inline]] inline void CopyShort(char* to, const char* from, std::size_t count) {
  // A word from the start and one to the end: any count from one word's
  // width to two.
  auto words = [&]<typename Word>(Word) {
    Word head = 0;
    Word tail = 0;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + count - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + count - sizeof tail, &tail, sizeof tail);
  };
  if (count > 16) {
    std::memcpy(to, from, count);
  } else if (count >= 8) {
    words(std::uint64_t{});
  } else if (count >= 4) {
    words(std::uint32_t{});
  } else if (count > 0) {
    char first = from[0];
    char middle = from[count / 2];
    char last = from[count - 1];
    to[0] = first;
    to[count / 2] = middle;
    to[count - 1] = last;
  }
}

// The canonical text of a number of these parts at out: optional '-', the
// integer digits (at least "0"), then '.' and the fraction digits.
[[gnu::always_inline]] inline std::size_t PartsText(const PlainParts& parts, char* out) {
  char* at = out;
  if (parts.Negative) *at++ = '-';
  if (parts.IntegerCount == 0) {
    *at++ = '0';
  } else {
    CopyShort(at, parts.Integer, parts.IntegerCount);
    at += parts.IntegerCount;
  }
  if (parts.FractionCount > 0) {
    *at++ = '.';
    CopyShort(at, parts.Fraction, parts.FractionCount);
    at += parts.FractionCount;
  }
  return static_cast<std::size_t>(at - out);
}

// The canonical text of a decimal at out (room for MaxDigits + 3 bytes).
inline std::size_t DecimalText(const DbfDecimal& value, char* out) {
  return PartsText(DecimalParts(value), out);
}

// The number as a 64-bit integer; false when it has a non-zero fractional
// part or does not fit.
inline bool PartsToInt64(const PlainParts& parts, std::int64_t& out) {
  out = 0;
  if (parts.Valued && parts.FractionCount <= ValuedDigits) {
    if (parts.FractionValue != 0) return false;
  } else {
    for (std::size_t i = 0; i < parts.FractionCount; ++i) {
      if (parts.Fraction[i] != '0') return false;
    }
  }
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t Limit = std::uint64_t{1} << 63;  // |INT64_MIN|
  if (parts.IntegerCount <= 18) {                          // below 10^18: no overflow to watch for
    if (parts.Valued) {
      magnitude = parts.IntegerValue;
    } else {
      for (std::size_t i = 0; i < parts.IntegerCount; ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(parts.Integer[i] - '0');
      }
    }
    out = parts.Negative ? static_cast<std::int64_t>(0 - magnitude)
                         : static_cast<std::int64_t>(magnitude);
    return true;
  }
  for (std::size_t i = 0; i < parts.IntegerCount; ++i) {
    auto digit = static_cast<std::uint64_t>(parts.Integer[i] - '0');
    if (magnitude > (Limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (!parts.Negative && magnitude == Limit) return false;
  out = parts.Negative ? static_cast<std::int64_t>(0 - magnitude)
                       : static_cast<std::int64_t>(magnitude);
  return true;
}

inline bool DecimalToInt64(const DbfDecimal& value, std::int64_t& out) {
  return PartsToInt64(DecimalParts(value), out);
}

// One field of the given type from its bytes into out, whose Text, Code and
// Reason the caller has cleared: the rules of DbfReadValue (ReadField, out of
// line, for the other callers).
[[gnu::always_inline]] inline void ReadFieldInline(const DbfCodePage& codePage, char type,
                                                   std::string_view bytes, DbfValue& out,
                                                   const DbfReadOptions& options) {
  out.Raw = bytes;
  Outcome outcome;
  switch (type) {
    case 'N':
      outcome = ReadNumber(bytes, out.Number);
      break;
    case 'D':
      outcome = ReadDate(bytes, out.Date);
      break;
    case 'L':
      outcome = ReadLogical(bytes, out.Logical);
      break;
    case 'M':
      outcome = ReadMemoPointer(bytes, out.MemoBlock);
      break;
    case 'C':
      outcome = TextFault(
          Decode(codePage, options.KeepTrailing ? bytes : TrimTrailingBlanks(bytes), out.Text));
      break;
    default:
      outcome = Invalid(ErrWrongType, "field type not known");
      break;
  }
  out.Kind = outcome.Kind;
  if (outcome.Kind == DbfValueKind::Invalid) {
    out.Code = outcome.Code;
    out.Reason.assign(outcome.Reason);
    if (outcome.NamePage) out.Reason.append(codePage.Name);
  }
}

// The count of UTF-8 bytes of a DecodeUtf8 entry: its fourth byte in memory.
inline std::uint32_t PackedLength(std::uint32_t packed) {
  if constexpr (std::endian::native == std::endian::little) {
    return packed >> 24;
  } else {
    return packed & 0xFFu;
  }
}

// Transcodes the bytes [in, end) of a single-byte code page to UTF-8 at at,
// which has room for three bytes per byte and eight more; the end of what it
// wrote, or nullptr for a byte the page has no character for.
// Whether every byte of bytes is below 0x80: in a page that decodes those
// as ASCII (AsciiSame), such bytes are their own UTF-8 text, even in a
// multi-byte page, whose lead bytes all lie above.
[[gnu::always_inline]] inline bool AllAscii(std::string_view bytes) {
  std::size_t at = 0;
  std::uint64_t highs = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, 8);
    highs |= word;
  }
  for (; at < bytes.size(); ++at) highs |= static_cast<std::uint8_t>(bytes[at]);
  return (highs & 0x8080808080808080u) == 0;
}

[[gnu::always_inline]] inline char* DecodeSingleByteInto(const DbfCodePage& codePage,
                                                         const std::uint8_t* in,
                                                         const std::uint8_t* end, char* at) {
  const bool ascii = codePage.AsciiSame;
  bool failed = false;
  // Without a branch per byte: an ASCII byte is its own one-byte entry.
  auto step = [&](std::uint8_t b) {
    std::uint32_t packed = codePage.DecodeUtf8[b];
    failed |= packed == 0;
    std::memcpy(at, &packed, 4);  // the bytes beyond the count are overwritten next
    at += PackedLength(packed);
  };
  const std::uint8_t* begin = in;
  while (in < end && !failed) {
    if constexpr (std::endian::native == std::endian::little) {
      auto left = static_cast<std::size_t>(end - in);
      if (ascii && left < 8 && end - begin >= 8) {
        // The last bytes: the text's last eight shifted down to them, so
        // that nothing beyond the text is read.
        std::uint64_t word = 0;
        std::memcpy(&word, end - 8, 8);
        word >>= 8 * (8 - left);
        std::uint64_t high = word & 0x8080808080808080u;
        std::memcpy(at, &word, 8);
        std::size_t plain = high == 0 ? left : static_cast<std::size_t>(std::countr_zero(high)) / 8;
        at += plain;
        in += plain;
        if (in < end) step(*in++);
        continue;
      }
    }
    if (ascii && end - in >= 8) {
      // Eight bytes at a time while they are ASCII; else the ASCII ones before
      // the first other byte at once, then that byte.
      std::uint64_t word = 0;
      std::memcpy(&word, in, 8);
      std::uint64_t high = word & 0x8080808080808080u;
      std::memcpy(at, in, 8);
      if (high == 0) {
        at += 8;
        in += 8;
        continue;
      }
      std::size_t plain = 0;
      if constexpr (std::endian::native == std::endian::little) {
        plain = static_cast<std::size_t>(std::countr_zero(high)) / 8;
      } else {
        plain = static_cast<std::size_t>(std::countl_zero(high)) / 8;
      }
      at += plain;
      in += plain;
    }
    step(*in++);
  }
  return failed ? nullptr : at;
}

}  // namespace dbf::value
