// Fuzzed field bytes and values through the value layer. Reads must stay
// inside the field (the field ends where the record buffer's block ends, so
// AddressSanitizer sees any read past it), never turn bytes that are no
// value into one, and agree with an independent reading of the bytes; any
// value a writer accepts must read back as that value, and a refused write
// must leave the record buffer as it was. The batch decoder must give what
// DbfReadValue gives for the same bytes, buffer by buffer.
//
// Input: type, length, decimals, code page, flags, the field's bytes, then
// the value to write.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/batch_agreement.h"
#include "fuzz_support.h"
#include "value/value.h"

namespace {

struct Input {
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;
  std::uint8_t Next() { return At < Size ? Data[At++] : 0; }
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(Data) + At, Size - At);
    At = Size;
    return rest;
  }
};

constexpr const char* PageNames[] = {"", "CP850", "CP1252", "UTF-8", "CP932", "CP866"};
constexpr std::size_t PageCount = sizeof PageNames / sizeof PageNames[0];

const DbfCodePage& Page(std::size_t index) {
  static std::vector<DbfCodePage> pages = [] {
    std::vector<DbfCodePage> built(PageCount);
    DbfTable none;
    none.FileName = "/nonexistent/value-fuzz.dbf";  // no .cpg can stand beside it
    for (std::size_t i = 0; i < PageCount; ++i) {
      DbfCodePageOpen(built[i], none, PageNames[i]);
      FUZZ_CHECK(DbfOk);
    }
    return built;
  }();
  return pages[index];
}

bool IsBlank(char c) { return c == ' ' || c == '\0'; }

std::string_view TrimTrailing(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimTrailing(s);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

bool AllOf(std::string_view s, std::string_view set) {
  return s.find_first_not_of(set) == std::string_view::npos;
}

bool RealDate(int year, int month, int day) {
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 && date.ok();
}

// The nearest double of number text by the standard library, as the
// independent reading of a numeric field; false when it does not take all
// of the text.
bool LibraryDouble(std::string_view text, double& out) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.find_first_of("iInN") != std::string_view::npos) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

void CheckRead(const DbfTable& table, const DbfCodePage& page, const DbfField& field,
               bool keepTrailing) {
  DbfValue value;
  DbfReadValue(table, page, 0, value, DbfReadOptions{keepTrailing});
  CheckStatus("DbfReadValue");
  std::string_view bytes(reinterpret_cast<const char*>(table.RecordBuffer.data()) + 1,
                         field.Length);
  FUZZ_CHECK(value.Raw.data() == bytes.data() && value.Raw.size() == bytes.size());
  if (value.Kind == DbfValueKind::Invalid) {
    FUZZ_CHECK(value.Code != 0 && DbfError == value.Code && !value.Reason.empty());
  } else {
    FUZZ_CHECK(DbfError == 0);
  }
  std::string_view trimmed = Trim(bytes);
  switch (field.Type) {
    case 'N': {
      // What is left without leading spaces and trailing blanks.
      std::string_view body = TrimTrailing(bytes);
      body.remove_prefix(std::min(body.find_first_not_of(' '), body.size()));
      FUZZ_CHECK((value.Kind == DbfValueKind::Null) == body.empty());
      double library = 0;
      bool libraryTakes = !body.empty() && LibraryDouble(body, library);
      if (value.Kind == DbfValueKind::Number) {
        double ours = 0;
        DbfDecimalToDouble(value.Number, ours);
        FUZZ_CHECK(DbfOk && libraryTakes && ours == library);
        DbfDecimal again;
        DbfParseDecimal(DbfDecimalText(value.Number), again);
        FUZZ_CHECK(DbfOk && DbfDecimalText(again) == DbfDecimalText(value.Number));
      } else if (value.Kind == DbfValueKind::Invalid && value.Reason == "not a number") {
        FUZZ_CHECK(!libraryTakes);
      }
      break;
    }
    case 'D':
      if (value.Kind == DbfValueKind::Date) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d%02d%02d", value.Date.Year, value.Date.Month,
                      value.Date.Day);
        FUZZ_CHECK(bytes == text);
        FUZZ_CHECK(RealDate(value.Date.Year, value.Date.Month, value.Date.Day));
      }
      FUZZ_CHECK((value.Kind == DbfValueKind::Null) == AllOf(bytes, std::string_view(" \0"
                                                                                     "0",
                                                                                     3)));
      break;
    case 'L':
      if (value.Kind == DbfValueKind::Logical) {
        FUZZ_CHECK(trimmed.size() == 1 && AllOf(trimmed, "TtYyFfNn"));
        FUZZ_CHECK(value.Logical == AllOf(trimmed, "TtYy"));
      }
      FUZZ_CHECK((value.Kind == DbfValueKind::Null) == (trimmed.empty() || trimmed == "?"));
      break;
    case 'M':
      if (value.Kind == DbfValueKind::Memo) {
        FUZZ_CHECK(!trimmed.empty() && AllOf(trimmed, "0123456789") && value.MemoBlock != 0);
      }
      break;
    case 'C':
      if (value.Kind == DbfValueKind::Text) {
        std::string_view stored = keepTrailing ? bytes : TrimTrailing(bytes);
        // Text is UTF-8 that encodes back to the bytes stored, on every page
        // whose characters have one spelling.
        std::string back;
        DbfEncodeText(page, value.Text, back);
        FUZZ_CHECK(DbfOk);
        if (page.SingleByte || page.Utf8 || page.Name.empty()) FUZZ_CHECK(back == stored);
      } else {
        FUZZ_CHECK(value.Kind == DbfValueKind::Invalid && value.Text.empty());
      }
      break;
    default:
      break;
  }
}

// Expectation after a write: refused and unchanged, or accepted and the
// field reads back as `check` says.
template <typename Check>
void CheckWrite(DbfTable& table, const DbfCodePage& page, const std::vector<std::uint8_t>& before,
                const char* what, Check check) {
  CheckStatus(what);
  if (!DbfOk) {
    FUZZ_CHECK(table.RecordBuffer == before);
    return;
  }
  FUZZ_CHECK(table.RecordBuffer[0] == before[0]);
  DbfValue value;
  DbfReadValue(table, page, 0, value);
  FUZZ_CHECK(DbfOk);
  check(value);
}

// |read - wanted| is within half a unit of the field's last decimal.
bool RoundedFrom(double read, double wanted, int decimals) {
  double half = 0.5 * std::pow(10.0, -decimals);
  return std::fabs(read - wanted) <= half * (1 + 1e-9) + std::fabs(wanted) * 1e-15;
}

void CheckWrites(DbfTable& table, const DbfCodePage& page, const DbfField& field, Input& in) {
  std::uint8_t selector = in.Next();
  std::vector<std::uint8_t> before = table.RecordBuffer;
  std::string payload = in.Rest();
  switch (field.Type) {
    case 'N': {
      if ((selector & 3) == 0) {
        DbfDecimal wanted;
        DbfParseDecimal(payload, wanted);
        bool parsed = DbfOk;
        // An exact number is rounded only when asked; otherwise one that
        // has a non-zero digit beyond the field's decimals is refused.
        bool round = (selector & 4) != 0;
        std::string text = parsed ? DbfDecimalText(wanted) : std::string();
        std::size_t dot = text.find('.');
        bool loses = dot != std::string::npos && dot + 1 + field.Decimals < text.size() &&
                     text.find_first_not_of('0', dot + 1 + field.Decimals) != std::string::npos;
        DbfWriteNumberText(table, 0, payload, round);
        FUZZ_CHECK(parsed || table.RecordBuffer == before);
        FUZZ_CHECK(!parsed || round || !loses || DbfError == ErrValueTooLarge);
        CheckWrite(table, page, before, "DbfWriteNumberText", [&](const DbfValue& v) {
          FUZZ_CHECK(round || !loses);
          FUZZ_CHECK(v.Kind == DbfValueKind::Number && v.Number.Scale == field.Decimals);
          double read = 0;
          double want = 0;
          DbfDecimalToDouble(v.Number, read);
          DbfDecimalToDouble(wanted, want);
          FUZZ_CHECK(RoundedFrom(read, want, field.Decimals));
          if (wanted.Scale <= field.Decimals) {
            // Nothing to round: the very digits come back.
            std::string a = DbfDecimalText(wanted);
            std::string b = DbfDecimalText(v.Number);
            if (wanted.Scale == 0 && field.Decimals > 0) a += '.';
            a.append(field.Decimals - wanted.Scale, '0');
            FUZZ_CHECK(a == b);
          }
        });
      } else if ((selector & 3) == 1) {
        double x = 0;
        std::memcpy(&x, payload.data(), std::min(payload.size(), sizeof x));
        DbfWriteDouble(table, 0, x);
        FUZZ_CHECK(std::isfinite(x) || !DbfOk);
        CheckWrite(table, page, before, "DbfWriteDouble", [&](const DbfValue& v) {
          FUZZ_CHECK(v.Kind == DbfValueKind::Number);
          double read = 0;
          DbfDecimalToDouble(v.Number, read);
          FUZZ_CHECK(RoundedFrom(read, x, field.Decimals));
        });
      } else {
        std::int64_t n = 0;
        std::memcpy(&n, payload.data(), std::min(payload.size(), sizeof n));
        DbfWriteInteger(table, 0, n);
        CheckWrite(table, page, before, "DbfWriteInteger", [&](const DbfValue& v) {
          std::int64_t read = 0;
          DbfDecimalToInt64(v.Number, read);
          FUZZ_CHECK(DbfOk && read == n);
        });
      }
      break;
    }
    case 'C': {
      bool cut = (selector & 1) != 0;
      DbfWriteText(table, page, 0, payload, cut);
      CheckWrite(table, page, before, "DbfWriteText", [&](const DbfValue& v) {
        FUZZ_CHECK(v.Kind == DbfValueKind::Text);
        std::string_view wanted = TrimTrailing(payload);
        if (cut) {
          FUZZ_CHECK(std::string_view(payload).substr(0, v.Text.size()) == v.Text);
        } else {
          FUZZ_CHECK(v.Text == wanted);
        }
      });
      break;
    }
    case 'D': {
      std::uint8_t y0 = selector;
      std::uint8_t y1 = payload.size() > 0 ? static_cast<std::uint8_t>(payload[0]) : 0;
      DbfDate date;
      date.Year = static_cast<std::int16_t>((y1 << 8) | y0);
      date.Month = payload.size() > 1 ? static_cast<std::uint8_t>(payload[1]) : 0;
      date.Day = payload.size() > 2 ? static_cast<std::uint8_t>(payload[2]) : 0;
      DbfWriteDate(table, 0, date);
      FUZZ_CHECK(DbfOk == (RealDate(date.Year, date.Month, date.Day) && field.Length == 8));
      CheckWrite(table, page, before, "DbfWriteDate", [&](const DbfValue& v) {
        FUZZ_CHECK(v.Kind == DbfValueKind::Date && v.Date.Year == date.Year &&
                   v.Date.Month == date.Month && v.Date.Day == date.Day);
      });
      break;
    }
    case 'L': {
      bool b = (selector & 1) != 0;
      DbfWriteLogical(table, 0, b);
      CheckWrite(table, page, before, "DbfWriteLogical", [&](const DbfValue& v) {
        FUZZ_CHECK(v.Kind == DbfValueKind::Logical && v.Logical == b);
      });
      break;
    }
    case 'M': {
      std::uint32_t block = 0;
      std::memcpy(&block, payload.data(), std::min(payload.size(), sizeof block));
      block = (block << 8) | selector;
      DbfWriteMemoBlock(table, 0, block);
      CheckWrite(table, page, before, "DbfWriteMemoBlock", [&](const DbfValue& v) {
        FUZZ_CHECK(v.Kind == DbfValueKind::Memo && v.MemoBlock == block);
      });
      break;
    }
    default:
      break;
  }
  if ((selector & 0x80) != 0) {
    before = table.RecordBuffer;
    DbfWriteNull(table, 0);
    // Text has no null of its own: spaces read as empty text.
    CheckWrite(table, page, before, "DbfWriteNull", [&](const DbfValue& v) {
      FUZZ_CHECK(field.Type == 'C' ? v.Kind == DbfValueKind::Text && v.Text.empty()
                                   : v.Kind == DbfValueKind::Null);
    });
  }
}

// The batch decoder over the record as a block of one, and over the same
// record three times, with each set of outputs: every buffer must say what
// DbfReadValue says (tests/batch_agreement.h).
void CheckBatch(const DbfTable& table, const DbfCodePage& page, bool keepTrailing,
                std::uint8_t outputs) {
  std::vector<std::uint8_t> block;
  for (int i = 0; i < 3; ++i) {
    block.insert(block.end(), table.RecordBuffer.begin(), table.RecordBuffer.end());
  }
  DbfBatch batch;
  batch.Options.KeepTrailing = keepTrailing;
  DbfBatchAddColumn(batch, 0, outputs);
  DbfBatchPrepare(batch, table, page);
  FUZZ_CHECK(DbfOk);
  for (std::size_t count : {std::size_t{1}, std::size_t{3}}) {
    DbfBatchDecode(batch, block.data(), count);
    FUZZ_CHECK(DbfOk && batch.Rows == static_cast<std::int32_t>(count));
    for (std::int32_t row = 0; row < batch.Rows; ++row) {
      std::string wrong = batch_agreement::Disagreement(table, page, nullptr, batch, 0, row);
      if (!wrong.empty()) {
        std::fprintf(stderr, "batch: %s\n", wrong.c_str());
        FUZZ_CHECK(false);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  DbfField field;
  field.Name = "F";
  field.Type = "CDLMN"[in.Next() % 5];
  field.Length = in.Next();
  field.Decimals = field.Type == 'N' ? in.Next() : 0;
  field.Offset = 1;
  const DbfCodePage& page = Page(in.Next() % PageCount);
  bool keepTrailing = (in.Next() & 1) != 0;

  DbfTable table;
  table.Fields.push_back(field);
  table.FieldCount = 1;
  table.RecordLength = static_cast<std::uint16_t>(field.Length + 1);
  // The field ends where the buffer's block ends.
  table.RecordBuffer.resize(table.RecordLength);
  table.RecordBuffer.shrink_to_fit();
  table.RecordBuffer[0] = ' ';
  for (std::size_t i = 1; i < table.RecordBuffer.size(); ++i) table.RecordBuffer[i] = in.Next();

  CheckRead(table, page, field, keepTrailing);
  for (std::uint8_t outputs :
       {DbfOutText | DbfOutInt64 | DbfOutDouble, int{DbfOutText}, DbfOutInt64 | DbfOutDouble}) {
    CheckBatch(table, page, keepTrailing, outputs);
  }
  CheckWrites(table, page, field, in);
  return 0;
}
