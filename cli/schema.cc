// The schema text of import: "NAME C(30), AMOUNT N(14,2), BORN D".
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"

namespace {

// Reads the schema text from left to right without copying it. At is the next unread byte and
// stays within Text, since the bound is tested before each advance.
struct Cursor {
  std::string_view Text;
  std::size_t At = 0;

  void SkipSpaces() {
    while (At < Text.size() && (Text[At] == ' ' || Text[At] == '\t')) ++At;
  }
  // Spaces are skipped even when c does not follow, so a false result may still have moved At past
  // them.
  bool Accept(char c) {
    SkipSpaces();
    if (At < Text.size() && Text[At] == c) {
      ++At;
      return true;
    }
    return false;
  }
  // A decimal number of at most three digits; -1 when there is none.
  int Number() {
    SkipSpaces();
    int value = -1;
    std::size_t digits = 0;
    // Takes up to four digits, one more than allowed, so that a long number is noticed rather than
    // cut: 255 gives 255, while 2555 and 0030 both become 1000, which the range checks of the
    // caller refuse.
    while (At < Text.size() && Text[At] >= '0' && Text[At] <= '9' && digits < 4) {
      value = (value < 0 ? 0 : value * 10) + (Text[At] - '0');
      ++At;
      ++digits;
    }
    return digits > 3 ? 1000 : value;
  }
};

// isalpha and toupper need the value of an unsigned char; a plain char above 127 may be negative,
// hence the casts here and below.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool IsNameByte(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Each turn of the loop takes one field and then a comma or the end, so an empty text or a
// trailing comma fails for want of a name. On false, fields may still hold the fields read before
// the problem.
bool DbfParseSchema(std::string_view text, std::vector<DbfField>& fields, std::string& problem) {
  fields.clear();
  Cursor cursor{text};
  // A dBase record starts with a one-byte deletion mark, so NAME C(30), BORN D needs 1 + 30 + 8 =
  // 39 bytes.
  std::size_t recordLength = 1;
  for (;;) {
    cursor.SkipSpaces();
    std::size_t start = cursor.At;
    while (cursor.At < text.size() && IsNameByte(text[cursor.At])) ++cursor.At;
    std::string_view name = text.substr(start, cursor.At - start);
    std::string where = "field " + std::to_string(fields.size() + 1);
    if (name.empty() || !IsNameStart(name[0])) {
      problem = where + ": a name of letters, digits and _ is expected";
      return false;
    }
    if (name.size() > 10) {
      problem = "field " + std::string(name) + ": a name has at most 10 characters";
      return false;
    }
    for (const DbfField& earlier : fields) {
      if (SameName(earlier.Name.View(), name)) {
        problem = "field " + std::string(name) + ": the name is given twice";
        return false;
      }
    }
    where = "field " + std::string(name);
    cursor.SkipSpaces();
    if (cursor.At >= text.size()) {
      problem = where + ": a type (C, N, D, L or M) is expected";
      return false;
    }
    char type = static_cast<char>(std::toupper(static_cast<unsigned char>(text[cursor.At])));
    ++cursor.At;
    // Stays -1 when no parentheses follow: D, L and M then take their fixed length, while C and N
    // are refused.
    int length = -1;
    int decimals = 0;
    if (cursor.Accept('(')) {
      length = cursor.Number();
      if (cursor.Accept(',')) decimals = cursor.Number();
      if (length < 0 || decimals < 0 || !cursor.Accept(')')) {
        problem = where + ": a length such as (10) or (14,2) is expected";
        return false;
      }
    }
    DbfField field;
    field.Name = name;
    field.Type = type;
    switch (type) {
      case 'C':
        if (length < 1 || length > 255 || decimals != 0) {
          problem = where + ": a C field takes a length of 1 to 255, C(30)";
          return false;
        }
        break;
      case 'N':
        // The two places besides the decimals leave room for a digit and the point: N(3,1) can
        // hold 9.9, N(2,1) is refused.
        if (length < 1 || length > 255 || (decimals > 0 && decimals + 2 > length)) {
          problem = where +
                    ": an N field takes a length of 1 to 255 and decimals at most the length "
                    "less 2, N(14,2)";
          return false;
        }
        break;
      case 'D':
      case 'L':
      case 'M': {
        int fixed = type == 'D' ? 8 : type == 'L' ? 1 : 10;
        if (length == -1) length = fixed;
        if (length != fixed || decimals != 0) {
          problem = where + ": a " + std::string(1, type) + " field has the length " +
                    std::to_string(fixed);
          return false;
        }
        break;
      }
      default:
        problem =
            where + ": unknown type " + std::string(1, text[cursor.At - 1]) + " (C, N, D, L or M)";
        return false;
    }
    // The cases above keep length within 1 to 255 and decimals below it, so neither cast loses
    // bits.
    field.Length = static_cast<std::uint8_t>(length);
    field.Decimals = static_cast<std::uint8_t>(decimals);
    recordLength += static_cast<std::size_t>(length);
    fields.push_back(field);
    if (fields.size() > static_cast<std::size_t>(DbfMaxFields)) {
      problem = "a table holds at most 128 fields";
      return false;
    }
    if (recordLength > 65535) {
      problem = "the fields need more than 65535 bytes per record";
      return false;
    }
    cursor.SkipSpaces();
    if (cursor.At >= text.size()) return true;
    if (!cursor.Accept(',')) {
      problem = where + ": a comma or the end of the schema is expected";
      return false;
    }
  }
}
