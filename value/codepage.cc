// Code pages: which one a table's text is in (caller, .cpg, byte 29), the
// tables built from the system's converter, and transcoding to and from
// UTF-8. The system's converter (the platform's Converter) is the only
// source of what a byte means; no mapping is typed in here.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "value/readers.h"
#include "value/value.h"
#include "value/value_internal.h"

namespace pf = dbf::platform;

namespace {

constexpr std::uint32_t NoCodePoint = 0xFFFFFFFF;
constexpr std::size_t EncodeEntrySize = 4;  // code point in 3 bytes, then the byte
constexpr std::int64_t LanguageDriverOffset = 29;
constexpr std::size_t CpgReadLimit = 256;

void Finish() { DbfOk = (DbfError == 0); }

struct LanguageDriver {
  std::uint8_t Id;
  const char* Name;
};

// Language driver IDs of byte 29 and the pages they name. The first ID of a
// page is the one written for it.
constexpr LanguageDriver LanguageDrivers[] = {
    {0x01, "CP437"},
    {0x02, "CP850"},
    {0x03, "CP1252"},
    {0x04, "MACINTOSH"},
    {0x08, "CP865"},
    {0x09, "CP437"},
    {0x0A, "CP850"},
    {0x0B, "CP437"},
    {0x0D, "CP437"},
    {0x0E, "CP850"},
    {0x0F, "CP437"},
    {0x10, "CP850"},
    {0x11, "CP437"},
    {0x12, "CP850"},
    {0x13, "CP932"},
    {0x14, "CP850"},
    {0x15, "CP437"},
    {0x16, "CP850"},
    {0x17, "CP865"},
    {0x18, "CP437"},
    {0x19, "CP437"},
    {0x1A, "CP850"},
    {0x1B, "CP437"},
    {0x1C, "CP863"},
    {0x1D, "CP850"},
    {0x1F, "CP852"},
    {0x22, "CP852"},
    {0x23, "CP852"},
    {0x24, "CP860"},
    {0x25, "CP850"},
    {0x26, "CP866"},
    {0x37, "CP850"},
    {0x40, "CP852"},
    {0x4D, "CP936"},
    {0x4E, "CP949"},
    {0x4F, "CP950"},
    {0x50, "CP874"},
    {0x57, "CP1252"},
    {0x58, "CP1252"},
    {0x59, "CP1252"},
    {0x64, "CP852"},
    {0x65, "CP866"},
    {0x66, "CP865"},
    {0x67, "CP861"},
    {0x6A, "CP737"},
    {0x6B, "CP857"},
    {0x6C, "CP863"},
    {0x78, "CP950"},
    {0x79, "CP949"},
    {0x7A, "CP936"},
    {0x7B, "CP932"},
    {0x7C, "CP874"},
    {0x7D, "CP1255"},
    {0x7E, "CP1256"},
    {0x86, "CP737"},
    {0x87, "CP852"},
    {0x88, "CP857"},
    {0x96, "MAC-CYRILLIC"},
    {0x97, "MAC-CENTRALEUROPE"},
    {0x98, "MAC-GREEK"},
    {0xC8, "CP1250"},
    {0xC9, "CP1251"},
    {0xCA, "CP1254"},
    {0xCB, "CP1253"},
    {0xCC, "CP1257"},
    // Read, never written: the ID python3-dbf gives UTF-8 tables. A UTF-8
    // table made here gets byte 29 = 0 and a .cpg, as other readers expect.
    {0xF0, "UTF-8"},
};

bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name a code page goes by here (the converter's own name for it), from
// the spellings tables and users give: "ANSI 1251", "cp850", "850",
// "ISO88591", "utf8". Empty when the text names no page.
std::string CanonicalName(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_' || c == '\t') continue;
    key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (key.empty() || key.find('/') != std::string::npos) return {};
  if (key == "UTF8") return "UTF-8";
  if (key == "LATIN1") return "ISO-8859-1";
  if (key == "MACINTOSH" || key == "MACROMAN" || key == "MAC") return "MACINTOSH";
  if (key == "MACCYRILLIC") return "MAC-CYRILLIC";
  if (key == "MACCENTRALEUROPE" || key == "MACLATIN2") return "MAC-CENTRALEUROPE";
  if (key == "MACGREEK") return "MAC-GREEK";
  if (key.rfind("ISO8859", 0) == 0 && AllDigits(key.substr(7)) && key.size() <= 9) {
    return "ISO-8859-" + key.substr(7);
  }
  // Bare digits 8859N are the ISO page (88591 is ISO-8859-1, not CP88591).
  if (key.rfind("8859", 0) == 0 && AllDigits(key.substr(4)) && key.size() <= 6) {
    return "ISO-8859-" + key.substr(4);
  }
  for (std::string_view prefix : {"CP", "ANSI", "OEM", "IBM", "WINDOWS", ""}) {
    if (key.rfind(prefix, 0) == 0 && AllDigits(std::string_view(key).substr(prefix.size()))) {
      std::string digits = key.substr(prefix.size());
      digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
      return "CP" + digits;
    }
  }
  // "OEM" and "ANSI" alone name no page; other names go to the converter as
  // they are, in upper case.
  if (key == "OEM" || key == "ANSI") return {};
  std::string_view trimmed = name;
  trimmed.remove_prefix(std::min(trimmed.find_first_not_of(" \t"), trimmed.size()));
  trimmed.remove_suffix(trimmed.size() - (trimmed.find_last_not_of(" \t") + 1));
  std::string upper;
  for (char c : trimmed) {
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return upper;
}

// Converters of the multi-byte page last used, kept for the thread so that
// a sequence of reads opens them once.
struct Converters {
  std::string Name;
  pf::Converter ToUtf8;
  pf::Converter FromUtf8;
  bool Ready = false;
  void Close() {
    pf::ConverterClose(ToUtf8);
    pf::ConverterClose(FromUtf8);
    Ready = false;
    Name.clear();
  }
  bool Use(const std::string& name) {
    if (Ready && name == Name) return true;
    Close();
    if (!pf::ConverterOpen(ToUtf8, "UTF-8", name) || !pf::ConverterOpen(FromUtf8, name, "UTF-8")) {
      Close();
      return false;
    }
    Ready = true;
    pf::HeapGuard([&] { Name = name; });
    return true;
  }
};

Converters& ThreadConverters() {
  thread_local Converters converters;
  return converters;
}

using pf::Conversion;

// One UTF-8 character at text[at]: its code point and length. Overlong
// forms, surrogates and code points beyond U+10FFFF are not characters.
enum class Utf8Step : std::uint8_t { Char, Bad, Cut };
Utf8Step NextUtf8(std::string_view text, std::size_t at, std::uint32_t& cp, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) {
    cp = lead;
    length = 1;
    return Utf8Step::Char;
  }
  std::uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07u;
    min = 0x10000;
  } else {
    return Utf8Step::Bad;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= text.size()) return Utf8Step::Cut;
    std::uint8_t next = byte(at + k);
    if ((next & 0xC0u) != 0x80) return Utf8Step::Bad;
    cp = (cp << 6) | (next & 0x3Fu);
    // An overlong or out-of-range prefix is bad even before the end is seen.
    if (k == 1 && ((length == 3 && lead == 0xE0 && next < 0xA0) ||
                   (length == 3 && lead == 0xED && next >= 0xA0) ||
                   (length == 4 && lead == 0xF0 && next < 0x90) ||
                   (length == 4 && lead == 0xF4 && next >= 0x90))) {
      return Utf8Step::Bad;
    }
  }
  return cp >= min ? Utf8Step::Char : Utf8Step::Bad;
}

std::size_t PutUtf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether text is UTF-8 from end to end.
bool IsUtf8(std::string_view text) {
  std::uint32_t cp = 0;
  std::size_t length = 0;
  for (std::size_t at = 0; at < text.size(); at += length) {
    if (NextUtf8(text, at, cp, length) != Utf8Step::Char) return false;
  }
  return true;
}

// The byte of a single-byte page for a code point, from the sorted lookup.
bool EncodeByte(const DbfCodePage& page, std::uint32_t cp, char& out) {
  std::size_t low = 0;
  std::size_t high = page.Encode.size() / EncodeEntrySize;
  auto at = [&](std::size_t i) {
    const auto* e = reinterpret_cast<const std::uint8_t*>(page.Encode.data()) + i * EncodeEntrySize;
    return (std::uint32_t{e[0]} << 16) | (std::uint32_t{e[1]} << 8) | e[2];
  };
  while (low < high) {
    std::size_t mid = (low + high) / 2;
    if (at(mid) < cp) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == page.Encode.size() / EncodeEntrySize || at(low) != cp) return false;
  out = page.Encode[low * EncodeEntrySize + 3];
  return true;
}

// Fills the converter state of page for the page named canonical: a
// single-byte page gets its tables, every byte converted once. False when
// the system cannot convert it, or when its space is not byte 0x20 (such a
// page cannot pad a field).
bool Prepare(DbfCodePage& page, const std::string& canonical) {
  page.SingleByte = false;
  page.Utf8 = false;
  page.AsciiSame = false;
  page.Decode.fill(NoCodePoint);
  page.DecodeUtf8.fill(0);
  page.Encode.clear();
  if (canonical.empty()) return false;
  if (canonical == "UTF-8") {
    page.Utf8 = true;
    return true;
  }
  pf::Converter cd;
  if (!pf::ConverterOpen(cd, "UTF-8", canonical)) return false;
  bool multiByte = false;
  std::string out;
  std::size_t learnt = 0;  // bytes learnt before the first that starts a sequence
  for (std::size_t b = 0; b < 256 && !multiByte; ++b) {
    char byte = static_cast<char>(b);
    out.clear();
    Conversion c = pf::ConverterRun(cd, std::string_view(&byte, 1), out);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (c == Conversion::Incomplete) {
      multiByte = true;
    } else if (c == Conversion::Done && !out.empty() &&
               NextUtf8(out, 0, cp, length) == Utf8Step::Char && length == out.size()) {
      page.Decode[b] = cp;
    }
    if (!multiByte) learnt = b + 1;
  }
  pf::ConverterClose(cd);
  if (multiByte) {
    // Each byte below 0x80 is a character of its own and its ASCII one: a
    // text of only such bytes needs no converter.
    page.AsciiSame = learnt >= 0x80;
    for (std::size_t b = 0; b < 0x80 && page.AsciiSame; ++b) {
      page.AsciiSame = page.Decode[b] == b;
    }
    page.Decode.fill(NoCodePoint);
    std::string space;
    bool usable = ThreadConverters().Use(canonical) &&
                  pf::ConverterRun(ThreadConverters().ToUtf8, " ", space) == Conversion::Done &&
                  space == " ";
    return usable;
  }
  if (page.Decode[0x20] != 0x20) return false;
  page.SingleByte = true;
  page.AsciiSame = true;
  for (std::size_t b = 0; b < 256; ++b) {
    if (b < 0x80 && page.Decode[b] != b) page.AsciiSame = false;
    std::uint32_t cp = page.Decode[b];
    if (cp == NoCodePoint) continue;
    char utf8[4];
    std::size_t length = PutUtf8(cp, utf8);
    if (length > 3) return false;  // a single-byte page beyond the first plane: not one of ours
    // In memory order: the UTF-8 bytes, then their count in the fourth byte.
    char image[4] = {utf8[0], length > 1 ? utf8[1] : '\0', length > 2 ? utf8[2] : '\0',
                     static_cast<char>(length)};
    std::memcpy(&page.DecodeUtf8[b], image, 4);
  }
  std::vector<std::pair<std::uint32_t, std::uint8_t>> entries;
  for (std::size_t b = 0; b < 256; ++b) {
    if (page.Decode[b] != NoCodePoint) {
      entries.emplace_back(page.Decode[b], static_cast<std::uint8_t>(b));
    }
  }
  // Sorted by code point, then byte: of two bytes with one character the
  // lower is written.
  std::sort(entries.begin(), entries.end());
  pf::HeapGuard([&] { page.Encode.reserve(entries.size() * EncodeEntrySize); });
  std::uint32_t last = NoCodePoint;
  for (const auto& [cp, byte] : entries) {
    if (cp == last) continue;
    last = cp;
    page.Encode.push_back(static_cast<char>(cp >> 16));
    page.Encode.push_back(static_cast<char>((cp >> 8) & 0xFF));
    page.Encode.push_back(static_cast<char>(cp & 0xFF));
    page.Encode.push_back(static_cast<char>(byte));
  }
  return true;
}

// Binds a file to name unless the file layer would have to shorten it.
std::int16_t BindWhole(pf::File& file, const std::string& name) {
  if (name.size() > pf::FileNameCapacity) return pf::IoPathNotFound;
  return pf::FileBind(file, name);
}

// Reads the .cpg beside the table: whether there is one, and its text
// trimmed of white space (and of a UTF-8 byte order mark).
bool ReadCpg(const DbfTable& table, std::string& text) {
  std::string name;
  if (DbfFindSibling(DbfTablePath(table), "cpg", name) != 0) return false;
  {
    pf::File file;
    if (BindWhole(file, name) != 0 || pf::FileOpen(file) != 0) return false;
    char buffer[CpgReadLimit];
    std::size_t got = 0;
    std::int16_t code = pf::FileRead(file, buffer, sizeof buffer, got);
    pf::FileClose(file);
    if (code != 0) return false;
    std::string_view content(buffer, got);
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
    std::size_t start = content.find_first_not_of(std::string_view(" \t\r\n\0", 5));
    std::size_t end = content.find_last_not_of(std::string_view(" \t\r\n\0", 5));
    content = start == std::string_view::npos ? std::string_view()
                                              : content.substr(start, end - start + 1);
    pf::HeapGuard([&] { text.assign(content); });
    return true;
  }
}

// Writes text as the .cpg beside the table: over the one the finder finds
// when onlyIfPresent (none: nothing is written), else a new one in the case
// of the table's extension.
std::int16_t WriteCpg(std::string_view tableName, std::string_view text, bool onlyIfPresent) {
  std::string name;
  std::int16_t code = DbfFindSibling(tableName, "cpg", name);
  if (onlyIfPresent && code == pf::IoFileNotFound) return 0;
  if (!onlyIfPresent) name = DbfSiblingFileName(tableName, "cpg");
  if (code != 0 && code != pf::IoFileNotFound) return code;
  pf::File file;
  code = BindWhole(file, name);
  if (code == 0) code = pf::FileCreate(file);
  if (code == 0) code = pf::FileWrite(file, text.data(), text.size());
  std::int16_t closed = pf::FileIsOpen(file) ? pf::FileClose(file) : 0;
  return code != 0 ? code : closed;
}

}  // namespace

namespace dbf::value {

DecodeFault Decode(const DbfCodePage& codePage, std::string_view bytes, std::string& out) {
  std::size_t start = out.size();
  if (codePage.SingleByte) {
    // In pieces through a buffer on the stack, each then appended to out,
    // whose capacity a reused value keeps.
    constexpr std::size_t Piece = 256;
    char buffer[Piece * 3 + 8];
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* end = in + bytes.size();
    while (in < end) {
      const std::uint8_t* pieceEnd =
          end - in > static_cast<std::ptrdiff_t>(Piece) ? in + Piece : end;
      char* at = DecodeSingleByteInto(codePage, in, pieceEnd, buffer);
      if (at == nullptr) {
        out.resize(start);
        return DecodeFault::NoCharacter;
      }
      in = pieceEnd;
      pf::HeapGuard([&] { out.append(buffer, static_cast<std::size_t>(at - buffer)); });
    }
    return DecodeFault::None;
  }
  if (codePage.Utf8) {
    std::uint32_t cp = 0;
    std::size_t length = 0;
    for (std::size_t at = 0; at < bytes.size(); at += length) {
      Utf8Step step = NextUtf8(bytes, at, cp, length);
      if (step == Utf8Step::Cut) return DecodeFault::Cut;
      if (step == Utf8Step::Bad) return DecodeFault::NoCharacter;
    }
    pf::HeapGuard([&] { out.append(bytes); });
    return DecodeFault::None;
  }
  if (codePage.Name.empty()) {
    for (char c : bytes) {
      if (static_cast<std::uint8_t>(c) >= 0x80) return DecodeFault::NoCodePage;
    }
    pf::HeapGuard([&] { out.append(bytes); });
    return DecodeFault::None;
  }
  if (codePage.AsciiSame && AllAscii(bytes)) {
    pf::HeapGuard([&] { out.append(bytes); });
    return DecodeFault::None;
  }
  Converters& converters = ThreadConverters();
  if (!converters.Use(codePage.Name)) return DecodeFault::NoCharacter;
  switch (pf::ConverterRun(converters.ToUtf8, bytes, out)) {
    case Conversion::Done:
      return DecodeFault::None;
    case Conversion::Incomplete:
      return DecodeFault::Cut;
    case Conversion::Invalid:
      break;
  }
  return DecodeFault::NoCharacter;
}

std::int16_t EncodeInto(const DbfCodePage& codePage, std::string_view utf8, char* out,
                        std::size_t capacity, bool cut, std::size_t& size) {
  size = 0;
  if (!IsUtf8(utf8)) return ErrInvalidValue;
  bool multiByte = !codePage.SingleByte && !codePage.Utf8 && !codePage.Name.empty();
  Converters* converters = nullptr;
  if (multiByte) {
    converters = &ThreadConverters();
    if (!converters->Use(codePage.Name)) return ErrUnknownCodePage;
  }
  char single = 0;
  std::string piece;
  std::string back;
  // The bytes of one character in the page, or the status that refuses it.
  auto encodeOne = [&](std::string_view character, std::uint32_t cp,
                       std::string_view& bytes) -> std::int16_t {
    if (codePage.Utf8) {
      bytes = character;
    } else if (codePage.SingleByte) {
      if (!EncodeByte(codePage, cp, single)) return ErrNoCharacter;
      bytes = std::string_view(&single, 1);
    } else if (multiByte) {
      // The converter maps some characters to a look-alike (U+00A5 to the
      // backslash of CP932): only a character that comes back is stored.
      piece.clear();
      back.clear();
      if (pf::ConverterRun(converters->FromUtf8, character, piece) != Conversion::Done ||
          pf::ConverterRun(converters->ToUtf8, piece, back) != Conversion::Done ||
          back != character) {
        return ErrNoCharacter;
      }
      bytes = piece;
    } else {
      if (cp >= 0x80) return ErrNoCodePage;
      single = static_cast<char>(cp);
      bytes = std::string_view(&single, 1);
    }
    return 0;
  };
  std::uint32_t cp = 0;
  std::size_t length = 0;
  std::string_view bytes;
  for (std::size_t at = 0; at < utf8.size(); at += length) {
    NextUtf8(utf8, at, cp, length);
    std::int16_t code = encodeOne(utf8.substr(at, length), cp, bytes);
    if (code != 0) return code;
    if (size + bytes.size() > capacity) {
      if (cut) return 0;
      // Every character is still checked, so that a refusal for length
      // never hides one the page cannot hold.
      for (at += length; at < utf8.size(); at += length) {
        NextUtf8(utf8, at, cp, length);
        code = encodeOne(utf8.substr(at, length), cp, bytes);
        if (code != 0) return code;
      }
      return ErrValueTooLarge;
    }
    std::memcpy(out + size, bytes.data(), bytes.size());
    size += bytes.size();
  }
  return 0;
}

}  // namespace dbf::value

std::string_view DbfLanguageDriverCodePage(std::uint8_t id) {
  for (const LanguageDriver& driver : LanguageDrivers) {
    if (driver.Id == id) return driver.Name;
  }
  return {};
}

std::uint8_t DbfCodePageLanguageDriver(std::string_view name) {
  std::string canonical = CanonicalName(name);
  if (canonical == "UTF-8") return 0;
  for (const LanguageDriver& driver : LanguageDrivers) {
    if (canonical == driver.Name) return driver.Id;
  }
  return 0;
}

void DbfCodePageOpen(DbfCodePage& codePage, const DbfTable& table, std::string_view callerName) {
  DbfError = 0;
  codePage = DbfCodePage();
  // dBase II headers have no language driver byte.
  codePage.LanguageDriver = table.HeaderImage[0] == 0x02 ? 0 : table.HeaderImage[29];
  codePage.HasCpg = ReadCpg(table, codePage.Cpg);
  std::string name;
  if (!callerName.empty()) {
    name = CanonicalName(callerName);
    if (Prepare(codePage, name)) {
      codePage.Source = DbfCodePageSource::Caller;
    } else {
      DbfError = ErrUnknownCodePage;
    }
  } else if (codePage.HasCpg && Prepare(codePage, name = CanonicalName(codePage.Cpg))) {
    codePage.Source = DbfCodePageSource::Cpg;
  } else if (Prepare(codePage,
                     name = std::string(DbfLanguageDriverCodePage(codePage.LanguageDriver)))) {
    codePage.Source = DbfCodePageSource::LanguageDriver;
  }
  if (codePage.Source != DbfCodePageSource::None) {
    pf::HeapGuard([&] { codePage.Name = name; });
  } else {
    Prepare(codePage, {});
  }
  Finish();
}

void DbfCreateWithCodePage(DbfTable& table, std::string_view fileName, std::int16_t fieldCount,
                           DbfField* fields, std::string_view codePage) {
  if (codePage.empty()) {
    DbfCreate(table, fileName, fieldCount, fields);
    return;
  }
  std::string name = CanonicalName(codePage);
  DbfCodePage probe;
  if (!Prepare(probe, name)) {
    DbfError = ErrUnknownCodePage;
    return Finish();
  }
  DbfCreate(table, fileName, fieldCount, fields);
  if (DbfError != 0) return;
  std::uint8_t id = DbfCodePageLanguageDriver(name);
  if (id != 0) {
    DbfError = pf::FileSeek(table.File, LanguageDriverOffset);
    if (DbfError == 0) DbfError = pf::FileWrite(table.File, &id, 1);
    if (DbfError == 0) table.HeaderImage[29] = id;
    // A .cpg left from an earlier table of that name would overrule byte
    // 29: it is made to name the same page.
    if (DbfError == 0) DbfError = WriteCpg(DbfTablePath(table), name, true);
  } else {
    DbfError = WriteCpg(DbfTablePath(table), name, false);
  }
  if (DbfError != 0) {
    // As DbfCreate does when its header cannot be written: the handle gives
    // the file back and holds nothing.
    pf::FileClose(table.File);
    table.State = Closed;
    pf::HeapGiveBack(table.RecordBuffer);
    pf::HeapGiveBack(table.Fields);
  }
  Finish();
}

void DbfDecodeText(const DbfCodePage& codePage, std::string_view bytes, std::string& out) {
  switch (dbf::value::Decode(codePage, bytes, out)) {
    case dbf::value::DecodeFault::None:
      DbfError = 0;
      break;
    case dbf::value::DecodeFault::NoCodePage:
      DbfError = ErrNoCodePage;
      break;
    case dbf::value::DecodeFault::NoCharacter:
    case dbf::value::DecodeFault::Cut:
      DbfError = ErrNoCharacter;
      break;
  }
  Finish();
}

void DbfEncodeText(const DbfCodePage& codePage, std::string_view utf8, std::string& out) {
  std::string encoded;
  pf::HeapGuard([&] { encoded.resize(utf8.size() * 4 + 4); });
  std::size_t size = 0;
  DbfError = dbf::value::EncodeInto(codePage, utf8, encoded.data(), encoded.size(), false, size);
  if (DbfError == 0) pf::HeapGuard([&] { out.append(encoded.data(), size); });
  Finish();
}
