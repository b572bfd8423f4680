// The values of the xBase family's further types: binary integers, doubles,
// currency, datetimes, varying-length fields, memo pointers of four bytes,
// binary fields and _NullFlags. The dBase III types read through the value
// layer's own readers (value.cc).
#include <charconv>
#include <cstring>

#include "value/value.h"
#include "value/value_internal.h"

namespace pf = dbf::platform;

namespace {

void Finish() { DbfOk = (DbfError == 0); }

void SetInvalid(DbfValue& out, std::int16_t code, std::string_view reason) {
  out.Kind = DbfValueKind::Invalid;
  out.Code = code;
  pf::HeapGuard([&] { out.Reason.assign(reason); });
}

std::uint32_t LeLong(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]));
  };
  return u(at) | (u(at + 1) << 8) | (u(at + 2) << 16) | (u(at + 3) << 24);
}

std::uint32_t BeLong(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[i]));
  };
  return (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
}

std::uint64_t LeQuad(std::string_view b) {
  return static_cast<std::uint64_t>(LeLong(b, 0)) |
         (static_cast<std::uint64_t>(LeLong(b, 4)) << 32);
}

std::uint64_t BeQuad(std::string_view b) {
  return (static_cast<std::uint64_t>(BeLong(b, 0)) << 32) |
         static_cast<std::uint64_t>(BeLong(b, 4));
}

bool IsBlankBytes(std::string_view bytes) {
  for (char c : bytes) {
    if (c != ' ' && c != '\0') return false;
  }
  return true;
}

// Binary fields have a fixed width; the opener refuses others, and a caller
// who hands in other bytes gets them named.
bool HasWidth(std::string_view bytes, std::size_t width, DbfValue& out) {
  if (bytes.size() == width) return true;
  SetInvalid(out, ErrInvalidValue, width == 4 ? "not 4 bytes wide" : "not 8 bytes wide");
  return false;
}

void SetBinary(std::string_view bytes, DbfValue& out) {
  pf::HeapGuard([&] { out.Text.assign(bytes); });
  out.Kind = DbfValueKind::Binary;
}

// I in Visual FoxPro: little-endian two's complement.
void ReadLittleInteger(std::string_view bytes, DbfValue& out) {
  if (!HasWidth(bytes, 4, out)) return;
  out.Integer = static_cast<std::int32_t>(LeLong(bytes, 0));
  out.Kind = DbfValueKind::Integer;
}

// I and + in dBase 7: big-endian with the sign bit inverted, so that the
// bytes sort as the numbers do.
void ReadSortableInteger(std::string_view bytes, DbfValue& out) {
  if (!HasWidth(bytes, 4, out)) return;
  out.Integer = static_cast<std::int32_t>(BeLong(bytes, 0) ^ 0x80000000u);
  out.Kind = DbfValueKind::Integer;
}

void SetDouble(std::uint64_t bits, DbfValue& out) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  if (value != value || value - value != 0) {
    SetInvalid(out, ErrInvalidValue, "not a finite number");
    return;
  }
  out.Double = value;
  out.Kind = DbfValueKind::Double;
}

// O in dBase 7: big-endian, a positive number with its sign bit set, a
// negative one with every bit inverted.
void ReadSortableDouble(std::string_view bytes, DbfValue& out) {
  if (!HasWidth(bytes, 8, out)) return;
  constexpr std::uint64_t Sign = std::uint64_t{1} << 63;
  std::uint64_t bits = BeQuad(bytes);
  SetDouble((bits & Sign) != 0 ? bits ^ Sign : ~bits, out);
}

// Y: a signed count of ten-thousandths, written out as an exact decimal of
// scale 4.
void ReadCurrency(std::string_view bytes, DbfValue& out) {
  if (!HasWidth(bytes, 8, out)) return;
  auto value = static_cast<std::int64_t>(LeQuad(bytes));
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  char text[24];
  std::to_chars_result result = std::to_chars(text, text + sizeof text, magnitude);
  auto size = static_cast<std::size_t>(result.ptr - text);
  DbfDecimal& n = out.Number;
  // At least the four fraction digits; the integer part has no leading zero.
  std::size_t pad = size < 4 ? 4 - size : 0;
  std::memset(n.Digits.data(), '0', pad);
  std::memcpy(n.Digits.data() + pad, text, size);
  n.DigitCount = static_cast<std::uint16_t>(size + pad);
  n.Digits[n.DigitCount] = '\0';
  n.Scale = 4;
  n.Negative = value < 0;
  out.Kind = DbfValueKind::Number;
}

// Julian day numbers of 0001-01-01 and 9999-12-31.
constexpr std::int64_t FirstDay = 1721426;
constexpr std::int64_t LastDay = 5373484;
constexpr std::uint32_t MillisecondsPerDay = 86400000;

// A Julian day number and milliseconds since midnight.
void SetTimestamp(std::uint32_t day, std::uint32_t milliseconds, DbfValue& out) {
  if (day == 0) {
    out.Kind = DbfValueKind::Null;
    return;
  }
  if (day < FirstDay || day > LastDay) {
    SetInvalid(out, ErrInvalidValue, "day outside the years 1 to 9999");
    return;
  }
  if (milliseconds >= MillisecondsPerDay) {
    SetInvalid(out, ErrInvalidValue, "time of day beyond 24 hours");
    return;
  }
  // The Gregorian date of a Julian day number (Fliegel and Van Flandern).
  std::int64_t l = static_cast<std::int64_t>(day) + 68569;
  std::int64_t n = 4 * l / 146097;
  l -= (146097 * n + 3) / 4;
  std::int64_t i = 4000 * (l + 1) / 1461001;
  l = l - 1461 * i / 4 + 31;
  std::int64_t j = 80 * l / 2447;
  std::int64_t d = l - 2447 * j / 80;
  l = j / 11;
  std::int64_t m = j + 2 - 12 * l;
  std::int64_t y = 100 * (n - 49) + i + l;
  out.Date.Year = static_cast<std::int16_t>(y);
  out.Date.Month = static_cast<std::uint8_t>(m);
  out.Date.Day = static_cast<std::uint8_t>(d);
  out.Milliseconds = milliseconds;
  out.Kind = DbfValueKind::Timestamp;
}

// T: a little-endian Julian day number, then milliseconds since midnight.
void ReadTimestamp(std::string_view bytes, DbfValue& out) {
  if (!HasWidth(bytes, 8, out)) return;
  if (IsBlankBytes(bytes)) {
    out.Kind = DbfValueKind::Null;
    return;
  }
  SetTimestamp(LeLong(bytes, 0), LeLong(bytes, 4), out);
}

// The Julian day number of day 0 of the proleptic Gregorian ordinal count
// (0001-01-01 is ordinal 1).
constexpr std::int64_t OrdinalZero = FirstDay - 1;

// @ in dBase 7: one big-endian double (plain IEEE, not O's sortable form)
// counting milliseconds from ordinal day 0; zero and blank bytes are null.
void ReadDbase7Timestamp(std::string_view bytes, DbfValue& out) {
  if (!HasWidth(bytes, 8, out)) return;
  if (IsBlankBytes(bytes)) {
    out.Kind = DbfValueKind::Null;
    return;
  }
  std::uint64_t bits = BeQuad(bytes);
  double count = 0;
  std::memcpy(&count, &bits, sizeof count);
  if (count == 0) {
    out.Kind = DbfValueKind::Null;
    return;
  }
  // Judged as a double before it is converted: beyond the years 1 to 9999
  // it would not fit an integer.
  constexpr double Last = static_cast<double>(LastDay - OrdinalZero + 1) * MillisecondsPerDay;
  if (count != count || count - count != 0) {
    SetInvalid(out, ErrInvalidValue, "not a finite number");
    return;
  }
  if (count < 0) {
    SetInvalid(out, ErrInvalidValue, "a negative count of milliseconds");
    return;
  }
  if (count >= Last) {
    SetInvalid(out, ErrInvalidValue, "day outside the years 1 to 9999");
    return;
  }
  auto whole = static_cast<std::int64_t>(count);
  if (static_cast<double>(whole) != count) {
    SetInvalid(out, ErrInvalidValue, "not a whole count of milliseconds");
    return;
  }
  std::int64_t day = whole / MillisecondsPerDay;
  if (day < 1) {
    SetInvalid(out, ErrInvalidValue, "day outside the years 1 to 9999");
    return;
  }
  SetTimestamp(static_cast<std::uint32_t>(day + OrdinalZero),
               static_cast<std::uint32_t>(whole % MillisecondsPerDay), out);
}

// A memo pointer: ten digits as in dBase III, or in a field of four bytes a
// little-endian block number; 0 and four spaces are null.
void ReadPointer(std::string_view bytes, DbfValue& out) {
  if (bytes.size() != 4) {
    dbf::value::ReadMemoPointerBytes(bytes, out);
    return;
  }
  std::uint32_t block = LeLong(bytes, 0);
  if (block == 0 || bytes == "    ") {
    out.Kind = DbfValueKind::Null;
    return;
  }
  out.Kind = DbfValueKind::Memo;
  out.MemoBlock = block;
}

// V and Q: the whole field, or, when the field's length bit is set, as many
// bytes as its last byte says.
void ReadVarying(const DbfFamilyField& field, const DbfCodePage& codePage, std::string_view bytes,
                 std::string_view nullFlags, DbfValue& out) {
  if (field.LengthBit >= 0 && DbfNullFlagSet(nullFlags, field.LengthBit)) {
    std::size_t length = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes.back());
    if (bytes.empty() || length > bytes.size() - 1) {
      SetInvalid(out, ErrInvalidValue, "stored length beyond the field");
      return;
    }
    bytes = bytes.substr(0, length);
  }
  if (field.Type == 'Q' || (field.Flags & DbfFieldBinary) != 0) {
    SetBinary(bytes, out);
    return;
  }
  DbfReadOptions keep;
  keep.KeepTrailing = true;  // its length is the text's: nothing is padding
  dbf::value::ReadCharacterBytes(codePage, bytes, out, keep);
}

void ReadByType(DbfFamilyVersion version, const DbfFamilyField& field, const DbfCodePage& codePage,
                std::string_view bytes, std::string_view nullFlags, DbfValue& out,
                const DbfReadOptions& options) {
  if (DbfFamilyIsMemoType(version, field.Type)) {
    ReadPointer(bytes, out);
    return;
  }
  switch (field.Type) {
    case 'N':
    case 'F':
      dbf::value::ReadNumberBytes(bytes, out);
      return;
    case 'D':
      dbf::value::ReadDateBytes(bytes, out);
      return;
    case 'L':
      dbf::value::ReadLogicalBytes(bytes, out);
      return;
    case 'C':
      if ((field.Flags & DbfFieldBinary) != 0) {
        SetBinary(bytes, out);
      } else {
        dbf::value::ReadCharacterBytes(codePage, bytes, out, options);
      }
      return;
    case 'I':
      if (version == DbfFamilyVersion::Dbase7) {
        ReadSortableInteger(bytes, out);
      } else {
        ReadLittleInteger(bytes, out);
      }
      return;
    case '+':
      ReadSortableInteger(bytes, out);
      return;
    case 'B':
      if (HasWidth(bytes, 8, out)) SetDouble(LeQuad(bytes), out);
      return;
    case 'O':
      ReadSortableDouble(bytes, out);
      return;
    case 'Y':
      ReadCurrency(bytes, out);
      return;
    case 'T':
      ReadTimestamp(bytes, out);
      return;
    case '@':
      ReadDbase7Timestamp(bytes, out);
      return;
    case 'V':
    case 'Q':
      ReadVarying(field, codePage, bytes, nullFlags, out);
      return;
    default:
      // A type nobody defines (and _NullFlags itself): its bytes as stored.
      SetBinary(bytes, out);
      return;
  }
}

}  // namespace

bool DbfFamilyIsMemoType(DbfFamilyVersion version, char type) {
  switch (type) {
    case 'M':
    case 'G':
    case 'P':
    case 'W':
      return true;
    case 'B':
      // dBase IV and 7 keep binary memos in B; Visual FoxPro a double.
      return version == DbfFamilyVersion::DbaseIV || version == DbfFamilyVersion::Dbase7;
    default:
      return false;
  }
}

void DbfReadTextBytes(const DbfCodePage& codePage, std::string_view bytes, DbfValue& out) {
  out.Text.clear();
  out.Code = 0;
  out.Reason.clear();
  DbfReadOptions keep;
  keep.KeepTrailing = true;
  dbf::value::ReadCharacterBytes(codePage, bytes, out, keep);
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}

bool DbfNullFlagSet(std::string_view flags, int bit) {
  if (bit < 0 || static_cast<std::size_t>(bit / 8) >= flags.size()) return false;
  return (static_cast<std::uint8_t>(flags[static_cast<std::size_t>(bit / 8)]) >> (bit % 8) & 1) !=
         0;
}

void DbfReadFamilyBytes(DbfFamilyVersion version, const DbfFamilyField& field,
                        const DbfCodePage& codePage, std::string_view bytes,
                        std::string_view nullFlags, DbfValue& out, const DbfReadOptions& options) {
  out.Text.clear();
  out.Code = 0;
  out.Reason.clear();
  out.Raw = bytes;
  out.Kind = DbfValueKind::Null;
  // A set null bit makes the field null whatever its bytes hold.
  if (field.NullBit < 0 || !DbfNullFlagSet(nullFlags, field.NullBit)) {
    ReadByType(version, field, codePage, bytes, nullFlags, out, options);
  }
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}

namespace dbf::value {

std::size_t TimestampChars(const DbfDate& date, std::uint32_t milliseconds, char* text) {
  auto put = [&](std::size_t at, std::size_t count, std::uint32_t n) {
    for (std::size_t i = at + count; i > at; --i) {
      text[i - 1] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
  };
  put(0, 4, static_cast<std::uint32_t>(date.Year));
  text[4] = '-';
  put(5, 2, date.Month);
  text[7] = '-';
  put(8, 2, date.Day);
  text[10] = 'T';
  std::uint32_t seconds = milliseconds / 1000;
  put(11, 2, seconds / 3600);
  text[13] = ':';
  put(14, 2, seconds / 60 % 60);
  text[16] = ':';
  put(17, 2, seconds % 60);
  if (milliseconds % 1000 == 0) return 19;
  text[19] = '.';
  put(20, 3, milliseconds % 1000);
  return 23;
}

}  // namespace dbf::value

std::string DbfTimestampText(const DbfDate& date, std::uint32_t milliseconds) {
  char text[24];
  std::size_t size = dbf::value::TimestampChars(date, milliseconds, text);
  std::string result;
  pf::HeapGuard([&] { result.assign(text, size); });
  return result;
}

std::string DbfDoubleText(double value) {
  char text[32];
  std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  std::string out;
  pf::HeapGuard([&] { out.assign(text, static_cast<std::size_t>(result.ptr - text)); });
  return out;
}
