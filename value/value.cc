// Field values: status texts, exact decimals, reading and writing the fields
// of the record in a handle's RecordBuffer, the deletion flag and field names.
#include "value/value.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "value/readers.h"
#include "value/value_internal.h"

namespace pf = dbf::platform;
namespace dv = dbf::value;
using dv::IsDigit;
using dv::IsRealDate;

namespace {

// Reads and writes the fixed-width fields of one record held in memory, and converts exact
// decimals to and from text and machine numbers. A read finds the field's bytes with FieldBytes
// and passes them to the shared rules. A write goes through WritableField; numbers of every source
// are first brought into a WideNumber, which StoreNumber rounds and lays out, while the other
// types place their own bytes. The checks come before the first byte is stored, so a refused write
// leaves the record as it was. The outcome is left in DbfError and DbfOk, which the next call
// overwrites.
void Finish() { DbfOk = (DbfError == 0); }

// The field's bytes in the record buffer, or an empty view and the status
// that says why there are none.
[[gnu::always_inline]] inline std::int16_t FieldBytes(const DbfTable& table, int field,
                                                      std::string_view& bytes) {
  // The negative test has to come first, as the cast would turn -1 into a huge index.
  if (field < 0 || static_cast<std::size_t>(field) >= table.Fields.size()) return ErrNoSuchField;
  const DbfField& f = table.Fields[static_cast<std::size_t>(field)];
  // Fields never reach past the record buffer, even when a caller changed
  // Fields or the handle was closed.
  if (f.Offset < 0 || static_cast<std::size_t>(f.Offset) + f.Length > table.RecordBuffer.size()) {
    return pf::IoFileNotOpen;
  }
  // The view points into the record buffer and is not a copy: a later write to the field or load
  // of a record shows through it, also where a DbfValue keeps it as Raw.
  bytes = std::string_view(
      reinterpret_cast<const char*>(table.RecordBuffer.data()) + static_cast<std::size_t>(f.Offset),
      f.Length);
  return 0;
}

// The field to be written, checked for its type.
std::int16_t WritableField(const DbfTable& table, int field, char type, const DbfField*& out) {
  // The bytes themselves are not needed; FieldBytes is called for its checks, which make
  // FieldStart valid afterwards.
  std::string_view bytes;
  std::int16_t code = FieldBytes(table, field, bytes);
  if (code != 0) return code;
  // Set even when the type does not match, so the returned code decides, not the pointer.
  out = &table.Fields[static_cast<std::size_t>(field)];
  return out->Type == type ? 0 : ErrWrongType;
}

// Checks nothing: use it only after FieldBytes or WritableField has returned 0 for this field.
char* FieldStart(DbfTable& table, const DbfField& f) {
  return reinterpret_cast<char*>(table.RecordBuffer.data()) + static_cast<std::size_t>(f.Offset);
}

// ---------------------------------------------------------------------------
// Writing numbers: the digits are brought to the field's decimals (rounded
// where the caller allows it), then laid out right-aligned.
// ---------------------------------------------------------------------------

// Digits with room for a double written out (at most 309 integer digits or
// 341 fraction digits) and a field's decimals added.
struct WideNumber {
  static constexpr std::size_t Capacity = 1024;
  bool Negative = false;
  std::uint16_t Count = 0;
  // The value is the digits divided by 10^Scale: "1250" with Count 4 and Scale 2 is 12.50. Scale
  // must not exceed Count, since the integer digits are counted as Count - Scale.
  std::uint16_t Scale = 0;
  // Neither initialised nor ended by a NUL; only the first Count characters mean anything.
  char Digits[Capacity];
};

// Adds one unit in the last place.
void Increment(WideNumber& n) {
  // Trailing nines turn to zeros and the digit before them goes up: "1299" becomes "1300". When
  // all are nines, or there is no digit at all, a "1" goes in front: "999" becomes "1000", and 0.7
  // rounded to no decimals goes from "" to "1". Scale stays, so the extra digit lands in the
  // integer part.
  std::size_t i = n.Count;
  while (i > 0 && n.Digits[i - 1] == '9') n.Digits[--i] = '0';
  if (i > 0) {
    ++n.Digits[i - 1];
  } else {
    std::memmove(n.Digits + 1, n.Digits, n.Count);
    n.Digits[0] = '1';
    ++n.Count;
  }
}

// Rounds to `decimals` fraction digits, half away from zero, on the digits.
void RoundTo(WideNumber& n, std::uint16_t decimals) {
  // Too few decimals are filled up with zeros: 12.5 in a field with two decimals becomes "1250"
  // with Scale 2.
  if (n.Scale <= decimals) {
    auto add = static_cast<std::uint16_t>(decimals - n.Scale);
    std::memset(n.Digits + n.Count, '0', add);
    n.Count = static_cast<std::uint16_t>(n.Count + add);
    n.Scale = decimals;
  } else {
    // The first dropped digit alone decides, as half goes away from zero. 12.345 to two decimals
    // keeps 5 - (3 - 2) = 4 digits, "1234"; the next digit is '5', so it becomes "1235", or 12.35.
    auto keep = static_cast<std::uint16_t>(n.Count - (n.Scale - decimals));
    bool up = n.Digits[keep] >= '5';
    n.Count = keep;
    n.Scale = decimals;
    if (up) Increment(n);
  }
  // Only zeros of the integer part go. Those of the fraction hold a place: in "05" with Scale 2
  // none is dropped, or 0.05 would become 0.5.
  std::size_t zeros = 0;
  while (zeros < static_cast<std::size_t>(n.Count - n.Scale) && n.Digits[zeros] == '0') ++zeros;
  std::memmove(n.Digits, n.Digits + zeros, n.Count - zeros);
  n.Count = static_cast<std::uint16_t>(n.Count - zeros);
  // A negative number may round to nothing: -0.004 to two decimals leaves "00", and without this
  // it would be written as "-0.00".
  bool zero = true;
  for (std::size_t i = 0; i < n.Count; ++i) zero = zero && n.Digits[i] == '0';
  if (zero) n.Negative = false;
}

// Whether n has a non-zero digit beyond `decimals` fraction digits: storing
// it in such a field would change its value.
bool LosesDigits(const WideNumber& n, std::uint16_t decimals) {
  if (n.Scale <= decimals) return false;
  // Starts at the first digit the field has no place for. For 12.500 and one decimal that is index
  // 5 - 3 + 1 = 3, where only zeros follow, so nothing is lost; 12.340 has a '4' there.
  for (std::size_t i = std::size_t{n.Count} - n.Scale + decimals; i < n.Count; ++i) {
    if (n.Digits[i] != '0') return true;
  }
  return false;
}

// Brings n to the field's decimals and stores it, or refuses. An exact input
// that would lose a digit is refused unless round is set; trailing zeros
// beyond the decimals lose nothing.
void StoreNumber(DbfTable& table, int field, WideNumber& n, bool round) {
  const DbfField* f = nullptr;
  DbfError = WritableField(table, field, 'N', f);
  if (DbfError != 0) return Finish();
  // Has to come before RoundTo, which drops the very digits this looks at.
  if (!round && LosesDigits(n, f->Decimals)) {
    DbfError = ErrValueTooLarge;
    return Finish();
  }
  RoundTo(n, f->Decimals);
  // 12.5 in N(6,2) has become "1250": two integer digits, size 2 + 3 = 5, stored as one space and
  // "12.50". Zero has no integer digit, yet counts one for the "0" written for it.
  std::size_t integerDigits = n.Count - n.Scale;
  // The leading "0" of a number below one is left out only when the field
  // would not hold it otherwise (".50" in N(3,2)).
  std::size_t size = (n.Negative ? 1u : 0u) + (integerDigits == 0 ? 1u : integerDigits) +
                     (n.Scale > 0 ? n.Scale + 1u : 0u);
  bool leadingZero = integerDigits == 0;
  if (size > f->Length && leadingZero && n.Scale > 0) {
    leadingZero = false;
    --size;
  }
  // After this test Length - size cannot go below zero in the padding that follows.
  if (size > f->Length) {
    DbfError = ErrValueTooLarge;
    return Finish();
  }
  char* at = FieldStart(table, *f);
  std::memset(at, ' ', f->Length - size);
  at += f->Length - size;
  if (n.Negative) *at++ = '-';
  if (integerDigits == 0) {
    if (leadingZero) *at++ = '0';
  } else {
    std::memcpy(at, n.Digits, integerDigits);
    at += integerDigits;
  }
  if (n.Scale > 0) {
    *at++ = '.';
    std::memcpy(at, n.Digits + integerDigits, n.Scale);
  }
  Finish();
}

}  // namespace

namespace dbf::value {

// Takes a whole text of sign, digits, point and exponent, and writes it out as plain digits with a
// scale: "-1.5e3" gives "1500" with scale 0 and negative set. Blanks are refused, so callers trim
// first. A malformed text returns ErrInvalidValue, one needing more than capacity digits
// ErrOutOfRange; in both cases the outputs are untouched. No NUL is added after the digits.
std::int16_t ParseDigits(std::string_view text, bool& negative, char* digits, std::size_t capacity,
                         std::uint16_t& count, std::uint16_t& scale) {
  std::size_t i = 0;
  std::size_t n = text.size();
  bool minus = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) minus = text[i++] == '-';
  std::size_t intStart = i;
  while (i < n && IsDigit(text[i])) ++i;
  std::size_t intEnd = i;
  // With no point in the text both ends stay equal, which makes the fraction empty.
  std::size_t fracStart = i;
  std::size_t fracEnd = i;
  if (i < n && text[i] == '.') {
    fracStart = ++i;
    while (i < n && IsDigit(text[i])) ++i;
    fracEnd = i;
  }
  // One digit on either side is enough: "5." and ".5" pass, "." and "-" do not.
  if (intEnd == intStart && fracEnd == fracStart) return ErrInvalidValue;
  // The exponent saturates far beyond any form that could be written out.
  constexpr std::int64_t ExponentCap = 1000000;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expMinus = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) expMinus = text[i++] == '-';
    std::size_t expStart = i;
    while (i < n && IsDigit(text[i])) {
      // Past the cap the digits are still consumed but no longer counted, so a very long exponent
      // cannot overflow. "1e99999999999" is thus read to its end and then refused as out of range,
      // not as malformed.
      if (exponent < ExponentCap) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == expStart) return ErrInvalidValue;
    if (expMinus) exponent = -exponent;
  }
  // Anything left over, such as a second point or a letter, makes the whole text invalid.
  if (i != n) return ErrInvalidValue;

  // The significant digits: the integer part without its leading zeros,
  // then the fraction; value = mantissa * 10^-(fraction digits - exponent).
  while (intStart < intEnd && text[intStart] == '0') ++intStart;
  // For "007.50" this is "7" with the fraction "50"; for "0.5" it is empty.
  std::string_view intPart = text.substr(intStart, intEnd - intStart);
  std::string_view fracPart = text.substr(fracStart, fracEnd - fracStart);
  std::int64_t length = static_cast<std::int64_t>(intPart.size() + fracPart.size());
  // Negative when the exponent moves the point past the last digit: 12e3 gives 0 - 3 = -3.
  std::int64_t newScale = static_cast<std::int64_t>(fracPart.size()) - exponent;
  // Reads the integer and fraction parts as one run of digits without joining them in a buffer.
  auto mantissa = [&](std::int64_t k) {
    auto u = static_cast<std::size_t>(k);
    return u < intPart.size() ? intPart[u] : fracPart[u - intPart.size()];
  };
  std::int64_t mantissaZeros = 0;  // leading zeros of the mantissa
  while (mantissaZeros < length && mantissa(mantissaZeros) == '0') ++mantissaZeros;
  // Also true for an empty mantissa, as "0" has after its leading zeros are gone; its digit count
  // then comes out as 0.
  bool zero = mantissaZeros == length;

  // Written out: `pad` zeros, then the mantissa from `skip`, then `tail` zeros.
  std::int64_t pad = 0;
  std::int64_t skip = 0;
  std::int64_t tail = 0;
  std::int64_t outScale = 0;
  // 1.5e-3 has the mantissa "15" and newScale 1 + 3 = 4, so two zeros go in front: "0015" with
  // scale 4. For 0.05e1 the mantissa is "05" and newScale 1; one integer digit remains, a zero,
  // and is skipped, leaving "5" with scale 1.
  if (newScale >= 0) {
    outScale = newScale;
    std::int64_t total = length > newScale ? length : newScale;
    pad = total - length;
    std::int64_t integerLength = total - newScale;
    // Leading zeros of the integer part go; they lie within the mantissa.
    skip = mantissaZeros < integerLength ? mantissaZeros : integerLength;
  } else if (zero) {
    skip = length;  // zero times a power of ten stays zero
  } else {
    skip = mantissaZeros;
    // The missing places become zeros: 12e3 is "12" and a tail of 3, so "12000".
    tail = -newScale;
  }
  std::int64_t total = pad + (length - skip) + tail;
  // Tested before anything is written to digits. The capacity must also fit 16 bits, because count
  // and scale are narrowed to that below.
  if (total > static_cast<std::int64_t>(capacity) ||
      outScale > static_cast<std::int64_t>(capacity)) {
    return ErrOutOfRange;
  }
  char* at = digits;
  std::memset(at, '0', static_cast<std::size_t>(pad));
  at += pad;
  for (std::int64_t k = skip; k < length; ++k) *at++ = mantissa(k);
  std::memset(at, '0', static_cast<std::size_t>(tail));
  // A zero carries no sign, so "-0" reads as plain 0.
  negative = minus && !zero;
  count = static_cast<std::uint16_t>(total);
  scale = static_cast<std::uint16_t>(outScale);
  return 0;
}

}  // namespace dbf::value

std::string_view DbfStatusText(std::int16_t code) {
  switch (code) {
#define DBF_STATUS_CASE(name, number, python, text) \
  case name:                                        \
    return text;
#define DBF_RUN_TIME_CODE(name, number, python, text, status) \
  case pf::name:                                              \
    return status;
#define DBF_TABLE_CODE DBF_STATUS_CASE
#define DBF_VALUE_CODE DBF_STATUS_CASE
#define DBF_FAMILY_CODE DBF_STATUS_CASE
#define DBF_BATCH_CODE DBF_STATUS_CASE
#include "platform/codes.def"
#undef DBF_STATUS_CASE
    default:
      break;
  }
  // The I/O codes' texts are the file layer's, as its messages quote them.
  if (code >= 0 && code < ErrNotDbf) return pf::IoCodeText(code);
  return "Unknown status";
}

void DbfParseDecimal(std::string_view text, DbfDecimal& out) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && text[start] == ' ') ++start;
  while (end > start && text[end - 1] == ' ') --end;
  // Parsed into a local first, so out keeps its earlier value when the text is refused.
  DbfDecimal parsed;
  DbfError = dbf::value::ParseDigits(text.substr(start, end - start), parsed.Negative,
                                     parsed.Digits.data(), DbfDecimal::MaxDigits, parsed.DigitCount,
                                     parsed.Scale);
  if (DbfError == 0) {
    // The count may be MaxDigits itself, so the digit array needs one more place for the NUL.
    parsed.Digits[parsed.DigitCount] = '\0';
    out = parsed;
  }
  Finish();
}

// Returns the length and adds no NUL. The digit "5" with scale 1 and the negative sign gives the
// four bytes "-0.5".
std::size_t DbfDecimalText(const DbfDecimal& value, char* out) {
  return dv::DecimalText(value, out);
}

std::string DbfDecimalText(const DbfDecimal& value) {
  // Three bytes beyond the digits: the sign, a "0" before the point, and the point.
  char text[DbfDecimal::MaxDigits + 3];
  std::string result;
  pf::HeapGuard([&] { result.assign(text, DbfDecimalText(value, text)); });
  return result;
}

// Writes exactly ten bytes, year-month-day, without a NUL and without checking that the date
// exists. The year 987 comes out as "0987".
std::size_t DbfDateText(const DbfDate& date, char* out) {
  auto year = static_cast<unsigned>(date.Year);
  out[0] = static_cast<char>('0' + (year / 1000) % 10);
  out[1] = static_cast<char>('0' + (year / 100) % 10);
  out[2] = static_cast<char>('0' + (year / 10) % 10);
  out[3] = static_cast<char>('0' + year % 10);
  out[4] = '-';
  out[5] = static_cast<char>('0' + date.Month / 10);
  out[6] = static_cast<char>('0' + date.Month % 10);
  out[7] = '-';
  out[8] = static_cast<char>('0' + date.Day / 10);
  out[9] = static_cast<char>('0' + date.Day % 10);
  return 10;
}

// A fraction of zeros is no obstacle: 12.00 gives 12. For 12.50, or a number beyond 64 bits, out
// is 0 and the status ErrOutOfRange.
void DbfDecimalToInt64(const DbfDecimal& value, std::int64_t& out) {
  DbfError = dv::DecimalToInt64(value, out) ? 0 : ErrOutOfRange;
  Finish();
}

// Goes through the text because from_chars rounds once, to the nearest double; scaling the digits
// by a power of ten could round more than once. It also does not depend on the locale.
void DbfDecimalToDouble(const DbfDecimal& value, double& out) {
  char text[DbfDecimal::MaxDigits + 3];
  std::size_t size = DbfDecimalText(value, text);
  double parsed = 0;
  std::from_chars_result result = std::from_chars(text, text + size, parsed);
  DbfError = result.ec == std::errc() ? 0 : ErrOutOfRange;
  out = DbfError == 0 ? parsed : 0;
  Finish();
}

int DbfFindField(const DbfTable& table, std::string_view name) {
  // Folds the ASCII letters only; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  DbfError = 0;
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    std::string_view candidate = table.Fields[i].Name;
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k) {
      same = lower(candidate[k]) == lower(name[k]);
    }
    // The first match wins, so a later field of the same name cannot be found by name.
    if (same) {
      Finish();
      return static_cast<int>(i);
    }
  }
  DbfError = ErrNoSuchField;
  Finish();
  return -1;
}

// False also when there is no record buffer, so DbfOk must be looked at to tell that from a record
// that is not deleted.
bool DbfIsDeleted(const DbfTable& table) {
  DbfError = table.RecordBuffer.empty() ? pf::IoFileNotOpen : 0;
  Finish();
  return DbfOk && table.RecordBuffer[0] == '*';
}

// DbfIsDeleted takes any byte but '*' as not deleted; this tells whether the byte is one of the
// two proper marks.
bool DbfDeletionFlagIsValid(const DbfTable& table) {
  DbfError = table.RecordBuffer.empty() ? pf::IoFileNotOpen : 0;
  Finish();
  return DbfOk && (table.RecordBuffer[0] == '*' || table.RecordBuffer[0] == ' ');
}

// Changes the flag in the buffer only; nothing is written to the table file here.
void DbfMarkDeleted(DbfTable& table, bool deleted) {
  DbfError = table.RecordBuffer.empty() ? pf::IoFileNotOpen : 0;
  if (DbfError == 0) table.RecordBuffer[0] = deleted ? '*' : ' ';
  Finish();
}

// Tells beforehand whether a value fits without rounding, and leaves DbfError alone. Expects Scale
// to be no greater than DigitCount. It compares scales and not digits, so 1.50 is turned down for
// a field with one decimal although its last digit is a zero.
bool DbfNumberFitsField(const DbfField& field, const DbfDecimal& value) {
  std::size_t integerDigits = value.DigitCount - value.Scale;
  std::size_t size = (value.Negative ? 1u : 0u) + (integerDigits == 0 ? 1u : integerDigits) +
                     (field.Decimals > 0 ? field.Decimals + 1u : 0u);
  // The same allowance as in StoreNumber: -0.5 in N(4,2) needs 1 + 1 + 3 = 5 bytes, and 4 as
  // "-.50".
  if (size > field.Length && integerDigits == 0 && field.Decimals > 0) --size;
  return field.Type == 'N' && value.Scale <= field.Decimals && size <= field.Length;
}

namespace dbf::value {

void ReadField(const DbfCodePage& codePage, char type, std::string_view bytes, DbfValue& out,
               const DbfReadOptions& options) {
  ReadFieldInline(codePage, type, bytes, out, options);
}

}  // namespace dbf::value

void DbfReadValue(const DbfTable& table, const DbfCodePage& codePage, int field, DbfValue& out,
                  const DbfReadOptions& options) {
  // The shared rules set Code and Reason only for an invalid value, so leftovers of an earlier
  // read must go first. Number, Date and the other typed members are not cleared: only the one
  // that Kind names is meaningful.
  out.Text.clear();
  out.Code = 0;
  out.Reason.clear();
  out.Raw = {};
  out.Kind = DbfValueKind::Null;
  std::string_view bytes;
  // On failure Kind is already Null, so only the status tells a bad field index from a real null.
  DbfError = FieldBytes(table, field, bytes);
  if (DbfError != 0) return Finish();
  // Inline: the call per field is a tenth of a field's cost.
  dv::ReadFieldInline(codePage, table.Fields[static_cast<std::size_t>(field)].Type, bytes, out,
                      options);
  // An invalid value counts as a failed call too: DbfError repeats the code in out.
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}

void DbfWriteNull(DbfTable& table, int field) {
  std::string_view bytes;
  DbfError = FieldBytes(table, field, bytes);
  if (DbfError != 0) return Finish();
  const DbfField& f = table.Fields[static_cast<std::size_t>(field)];
  // A NUL type is refused on its own, whatever ValidFieldTypes holds.
  if (ValidFieldTypes.find(f.Type) == std::string_view::npos || f.Type == '\0') {
    DbfError = ErrWrongType;
    return Finish();
  }
  char* at = FieldStart(table, f);
  // Blanks read back as null for 'N', 'D', 'L' and 'M'. The rule for 'C' has no null outcome, so a
  // text field blanked here does not read back as Null.
  std::memset(at, ' ', f.Length);
  if (f.Type == 'L' && f.Length > 0) at[0] = '?';
  Finish();
}

void DbfWriteText(DbfTable& table, const DbfCodePage& codePage, int field, std::string_view utf8,
                  bool cut) {
  const DbfField* f = nullptr;
  DbfError = WritableField(table, field, 'C', f);
  if (DbfError != 0) return Finish();
  // The field's length is the limit given to EncodeInto, so this must be no smaller than the
  // longest field.
  char encoded[256];
  std::size_t size = 0;
  // Encoded aside first, so text that cannot be stored leaves the field's old bytes in place.
  DbfError = dbf::value::EncodeInto(codePage, utf8, encoded, f->Length, cut, size);
  if (DbfError != 0) return Finish();
  char* at = FieldStart(table, *f);
  std::memcpy(at, encoded, size);
  std::memset(at + size, ' ', f->Length - size);
  Finish();
}

void DbfWriteDecimal(DbfTable& table, int field, const DbfDecimal& value, bool round) {
  WideNumber n;
  n.Negative = value.Negative;
  // The decimal may be filled in by the caller, so both counts are capped before anything is
  // copied by them.
  std::size_t count =
      value.DigitCount > DbfDecimal::MaxDigits ? DbfDecimal::MaxDigits : value.DigitCount;
  std::size_t scale = value.Scale > DbfDecimal::MaxDigits ? DbfDecimal::MaxDigits : value.Scale;
  // A decimal whose scale exceeds its digits is read with zeros in front.
  std::size_t pad = scale > count ? scale - count : 0;
  // The digit "5" with scale 3 gets two zeros and becomes "005", or 0.005. This keeps Count at
  // least as large as Scale, which StoreNumber relies on.
  std::memset(n.Digits, '0', pad);
  std::memcpy(n.Digits + pad, value.Digits.data(), count);
  n.Count = static_cast<std::uint16_t>(count + pad);
  n.Scale = static_cast<std::uint16_t>(scale);
  // Rounding and carrying work on the characters themselves and would make nonsense of anything
  // but digits.
  for (std::size_t i = 0; i < n.Count; ++i) {
    if (!IsDigit(n.Digits[i])) {
      DbfError = ErrInvalidValue;
      return Finish();
    }
  }
  StoreNumber(table, field, n, round);
}

void DbfWriteNumberText(DbfTable& table, int field, std::string_view text, bool round) {
  DbfDecimal value;
  DbfParseDecimal(text, value);
  // DbfParseDecimal has already set both DbfError and DbfOk.
  if (DbfError != 0) return;
  DbfWriteDecimal(table, field, value, round);
}

void DbfWriteInteger(DbfTable& table, int field, std::int64_t value) {
  char text[24];
  // Going by text avoids negating the value, which would overflow for the lowest 64-bit integer.
  // Its text has 20 characters, so both the buffer and the 64 digits allowed below suffice.
  std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  WideNumber n;
  DbfError =
      dbf::value::ParseDigits(std::string_view(text, static_cast<std::size_t>(result.ptr - text)),
                              n.Negative, n.Digits, 64, n.Count, n.Scale);
  if (DbfError != 0) return Finish();
  // An integer has scale 0, so no digit can be lost and round makes no difference.
  StoreNumber(table, field, n, false);
}

void DbfWriteDouble(DbfTable& table, int field, double value) {
  // A finite number minus itself is 0; an infinity minus itself is NaN, which differs from 0.
  if (value != value || value - value != 0) {  // NaN, or an infinity
    DbfError = ErrInvalidValue;
    return Finish();
  }
  char text[64];
  // The shortest text that reads back as the same double, perhaps with an exponent, which
  // ParseDigits accepts. Rounding thus works on those decimal digits: 2.675 is stored as 2.68 with
  // two decimals, although the double lies slightly below 2.675.
  std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
  WideNumber n;
  // 400 digits hold every double written out; rounding may add the field's
  // decimals on top, which the capacity leaves room for.
  DbfError =
      dbf::value::ParseDigits(std::string_view(text, static_cast<std::size_t>(result.ptr - text)),
                              n.Negative, n.Digits, 400, n.Count, n.Scale);
  if (DbfError != 0) return Finish();
  StoreNumber(table, field, n, true);
}

void DbfWriteDate(DbfTable& table, int field, const DbfDate& value) {
  const DbfField* f = nullptr;
  DbfError = WritableField(table, field, 'D', f);
  // Each test runs only while the status is 0, so the first failure is the one reported, and f is
  // not used when the field was not found.
  if (DbfError == 0 && !IsRealDate(value.Year, value.Month, value.Day)) DbfError = ErrInvalidValue;
  if (DbfError == 0 && f->Length != 8) DbfError = ErrValueTooLarge;
  if (DbfError != 0) return Finish();
  char text[8];
  // Fills its places from the right, so short numbers get zeros in front: the year 987 becomes
  // "0987". The date check above keeps the year within four digits.
  auto put = [&](std::size_t at, std::size_t count, int n) {
    for (std::size_t i = at + count; i > at; --i) {
      text[i - 1] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
  };
  put(0, 4, value.Year);
  put(4, 2, value.Month);
  put(6, 2, value.Day);
  std::memcpy(FieldStart(table, *f), text, 8);
  Finish();
}

void DbfWriteLogical(DbfTable& table, int field, bool value) {
  const DbfField* f = nullptr;
  DbfError = WritableField(table, field, 'L', f);
  // A field of no length has no byte for the letter stored below.
  if (DbfError == 0 && f->Length == 0) DbfError = ErrValueTooLarge;
  if (DbfError != 0) return Finish();
  char* at = FieldStart(table, *f);
  // In a field wider than one byte the rest is blank, which ReadLogical trims away.
  std::memset(at, ' ', f->Length);
  at[0] = value ? 'T' : 'F';
  Finish();
}

void DbfWriteMemoBlock(DbfTable& table, int field, std::uint32_t block) {
  const DbfField* f = nullptr;
  DbfError = WritableField(table, field, 'M', f);
  // Block 0 is the memo file's header: no memo starts there.
  if (DbfError == 0 && block == 0) DbfError = ErrInvalidValue;
  if (DbfError != 0) return Finish();
  char text[16];
  std::to_chars_result result = std::to_chars(text, text + sizeof text, block);
  auto size = static_cast<std::size_t>(result.ptr - text);
  // A pointer is not cut: a field of 4 bytes holds blocks up to 9999, and 10 bytes hold every
  // 32-bit number.
  if (size > f->Length) {
    DbfError = ErrValueTooLarge;
    return Finish();
  }
  char* at = FieldStart(table, *f);
  // Right-aligned behind spaces, which ReadMemoPointer trims.
  std::memset(at, ' ', f->Length - size);
  std::memcpy(at + f->Length - size, text, size);
  Finish();
}

namespace dbf::value {

namespace {

// One type's rule (value/readers.h), leaving Raw as the caller set it.
void ReadTyped(const DbfCodePage& codePage, char type, std::string_view bytes, DbfValue& out,
               const DbfReadOptions& options) {
  // ReadFieldInline sets Raw to the bytes it is given, so the caller's view is saved here and put
  // back after.
  std::string_view raw = out.Raw;
  ReadFieldInline(codePage, type, bytes, out, options);
  out.Raw = raw;
}

const DbfCodePage& NoCodePage() {
  static const DbfCodePage none;
  return none;
}

}  // namespace

// This and the functions after it report through out alone and leave DbfError as it is. The caller
// must have cleared Text, Code and Reason, as these are not reset when the value is good.
void ReadNumberBytes(std::string_view bytes, DbfValue& out) {
  ReadTyped(NoCodePage(), 'N', bytes, out, {});
}
void ReadDateBytes(std::string_view bytes, DbfValue& out) {
  ReadTyped(NoCodePage(), 'D', bytes, out, {});
}
void ReadLogicalBytes(std::string_view bytes, DbfValue& out) {
  ReadTyped(NoCodePage(), 'L', bytes, out, {});
}
void ReadMemoPointerBytes(std::string_view bytes, DbfValue& out) {
  ReadTyped(NoCodePage(), 'M', bytes, out, {});
}
// The only one of these that needs the table's real code page and its options: KeepTrailing
// decides whether trailing blanks stay in the text.
void ReadCharacterBytes(const DbfCodePage& codePage, std::string_view bytes, DbfValue& out,
                        const DbfReadOptions& options) {
  ReadTyped(codePage, 'C', bytes, out, options);
}

}  // namespace dbf::value
