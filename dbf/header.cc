// The header parser: every version's layout from format::VersionLayouts,
// both openers' acceptance.
#include "dbf/header.h"

#include <cstdio>
#include <limits>

namespace dbf::header {
namespace {

namespace fmt = dbf::format;
namespace pf = dbf::platform;

constexpr std::uint32_t MaxRecordCount = std::numeric_limits<std::int32_t>::max();

const fmt::VersionLayout* LayoutOf(std::uint8_t versionByte) {
  for (const fmt::VersionLayout& layout : fmt::VersionLayouts) {
    if (layout.VersionByte == versionByte) return &layout;
  }
  return nullptr;
}

template <typename... Args>
void Refuse(Header& out, Refusal refusal, const char* format, Args... args) {
  char text[256];
  static_cast<void>(std::snprintf(text, sizeof text, format, args...));
  out.Refused = refusal;
  pf::HeapGuard([&] { out.Message = text; });
}

void ReadDescriptor(const fmt::VersionLayout& layout, const std::uint8_t* d, Field& field) {
  std::size_t nameLength = 0;
  while (nameLength < layout.NameSize && d[nameLength] != 0) ++nameLength;
  field.Name = std::string_view(reinterpret_cast<const char*>(d), nameLength);
  field.Type = static_cast<char>(d[layout.TypeOffset]);
  field.LengthByte = d[layout.LengthOffset];
  field.Length = field.LengthByte;
  field.Decimals = d[layout.DecimalsOffset];
  if (layout.FlagsOffset != 0) field.Flags = d[layout.FlagsOffset];
  if (layout.AutoIncrementOffset != 0) {
    field.AutoIncrementNext = fmt::GetLeLong(d, layout.AutoIncrementOffset);
  }
  if (layout.AutoStepOffset != 0) field.AutoIncrementStep = d[layout.AutoStepOffset];
}

// The fixed part: version, date, counts and lengths. False on a refusal.
bool ParseFixedPart(const std::uint8_t* bytes, std::size_t size, std::int64_t fileSize, bool table,
                    Header& out) {
  auto fileBytes = static_cast<long long>(fileSize);
  if (size == 0) {
    Refuse(out, Refusal::Header, "the file is empty");
    return false;
  }
  out.VersionByte = bytes[0];
  const fmt::VersionLayout* layout = LayoutOf(bytes[0]);
  if (layout != nullptr && table && !layout->TableOpens) layout = nullptr;
  out.Layout = layout;
  if (layout == nullptr) {
    Refuse(out, Refusal::Version,
           table ? "version byte 0x%02X is neither dBase II's nor dBase III's"
                 : "version byte 0x%02X is none of the family's",
           bytes[0]);
    return false;
  }
  bool fixed = layout->FixedHeaderLength != 0;
  if (size < layout->HeaderSize) {
    if (fixed) {
      Refuse(out, Refusal::Header, "a dBase II header needs %zu bytes but the file holds %lld",
             layout->FixedHeaderLength, fileBytes);
    } else {
      Refuse(out, Refusal::Header, "the header needs %zu bytes but the file holds %lld",
             layout->HeaderSize, fileBytes);
    }
    return false;
  }
  out.Reached = Step::Dated;
  out.Year = bytes[layout->YearOffset];
  out.Month = bytes[layout->MonthOffset];
  out.Day = bytes[layout->DayOffset];
  if (layout->HasTableBytes) {
    out.TableFlags = bytes[28];
    out.LanguageDriver = bytes[fmt::V3LanguageDriverOffset];
  }
  out.RecordCount = layout->CountSize == 2 ? fmt::GetLeWord(bytes, layout->CountOffset)
                                           : fmt::GetLeLong(bytes, layout->CountOffset);
  std::uint32_t headerLength = fixed ? static_cast<std::uint32_t>(layout->FixedHeaderLength)
                                     : fmt::GetLeWord(bytes, fmt::V3HeaderLengthOffset);
  if (!table && !fixed && headerLength < layout->HeaderSize + 1) {
    Refuse(out, Refusal::Header,
           "the header length %u leaves no room for the %zu header bytes and the terminator",
           headerLength, layout->HeaderSize);
    return false;
  }
  if (out.RecordCount > MaxRecordCount) {
    Refuse(out, Refusal::Header, "the record count %u is beyond 2^31 - 1", out.RecordCount);
    return false;
  }
  out.HeaderLength = headerLength;
  out.Reached = Step::Counted;
  if (table && headerLength >= fmt::HeaderLengthLimit) {
    // A signed 16-bit header length, as dBase III writers keep it.
    Refuse(out, Refusal::Header, "the header length %u is beyond %u", headerLength,
           fmt::HeaderLengthLimit - 1);
    return false;
  }
  if (static_cast<std::int64_t>(headerLength) > fileSize) {
    Refuse(out, Refusal::Header, "the header is %u bytes but the file holds %lld", headerLength,
           fileBytes);
    return false;
  }
  if (table && size < headerLength) {
    Refuse(out, Refusal::Header, "the header is %u bytes but a table's header holds at most %zu",
           headerLength, fmt::MaxHeaderLength);
    return false;
  }
  out.RecordLength = fmt::GetLeWord(bytes, layout->RecordLengthOffset);
  return true;
}

// Walks the descriptors from the first to their end, never past limit
// bytes. False on a refusal.
bool WalkDescriptors(const std::uint8_t* bytes, std::size_t limit, bool table, Header& out) {
  const fmt::VersionLayout& layout = *out.Layout;
  std::size_t maxFields = layout.MaxFields != 0 ? layout.MaxFields
                          : table               ? fmt::MaxFields
                                                : std::numeric_limits<std::size_t>::max();
  std::size_t p = layout.HeaderSize;
  // What the fields walked fill of a record, with and without the high
  // length bytes some writers keep in a C field's decimals.
  std::uint64_t plain = 1;
  std::uint64_t wide = 1;
  for (;;) {
    bool filled =
        !table && !out.Fields.empty() && (plain == out.RecordLength || wide == out.RecordLength);
    if (p >= limit) {
      if (filled && layout.End == fmt::EndRule::ByteOrNone) {
        out.Terminator = -1;
        break;
      }
      Refuse(out, Refusal::Header,
             "no terminator 0x0D ends the descriptors within the header's %zu bytes", limit);
      return false;
    }
    if (bytes[p] == fmt::Terminator || (filled && (bytes[p] == 0x00 || bytes[p] == 0x0A))) {
      out.Terminator = bytes[p];
      break;
    }
    if (out.Fields.size() == maxFields) {
      Refuse(out, Refusal::Header, "no terminator 0x0D behind the %zu descriptors %s", maxFields,
             layout.FixedHeaderLength != 0 ? "a dBase II header holds" : "a table holds");
      return false;
    }
    if (p + layout.DescriptorSize > limit) {
      Refuse(out, Refusal::Header,
             "descriptor %zu runs to byte %zu but the header ends at byte %zu",
             out.Fields.size() + 1, p + layout.DescriptorSize, limit);
      return false;
    }
    Field field;
    ReadDescriptor(layout, bytes + p, field);
    pf::HeapGuard([&] { out.Fields.push_back(field); });
    plain += field.Length;
    wide += field.Length + (field.Type == 'C' ? std::uint64_t{field.Decimals} * 256 : 0);
    p += layout.DescriptorSize;
  }
  out.TerminatorAt = p;
  return true;
}

// Lengths and offsets. A C field longer than 255 keeps its length's high
// byte in the decimals byte in some writers: it is read so only when that
// makes the fields add up to the record length exactly, since a C field with
// a stray decimals byte is otherwise common. The table's acceptance keeps
// the length bytes as DbfField holds them; the fit is judged the same.
bool PlaceFields(bool table, Header& out) {
  std::uint64_t plain = 1;  // the deletion flag
  std::uint64_t wide = 1;
  bool anyWide = false;
  for (const Field& f : out.Fields) {
    plain += f.Length;
    if (f.Type == 'C' && f.Decimals != 0) {
      wide += static_cast<std::uint64_t>(f.Decimals) * 256 + f.Length;
      anyWide = true;
    } else {
      wide += f.Length;
    }
  }
  bool useWide = !table && anyWide && wide == out.RecordLength;
  std::uint64_t need = useWide ? wide : plain;
  if (need > out.RecordLength) {
    Refuse(out, Refusal::Field, "the fields need %llu bytes but a record holds %u",
           static_cast<unsigned long long>(need), static_cast<unsigned>(out.RecordLength));
    return false;
  }
  std::uint32_t offset = 1;
  for (Field& f : out.Fields) {
    if (useWide && f.Type == 'C') {
      f.Length = static_cast<std::uint16_t>(f.Decimals * 256 + f.Length);
    }
    f.Offset = offset;
    offset += f.Length;
  }
  return true;
}

}  // namespace

void Parse(const std::uint8_t* bytes, std::size_t size, std::int64_t fileSize,
           Acceptance acceptance, Header& out) {
  out = Header();
  bool table = acceptance == Acceptance::Table;
  if (!ParseFixedPart(bytes, size, fileSize, table, out)) return;
  const fmt::VersionLayout& layout = *out.Layout;
  if (!table && size < out.HeaderLength) {
    out.Wanted = out.HeaderLength;
    return;
  }
  out.Reached = Step::Sized;
  if (layout.DriverNameOffset != 0) {
    std::string_view name(reinterpret_cast<const char*>(bytes + layout.DriverNameOffset),
                          layout.DriverNameSize);
    name = name.substr(0, name.find('\0'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    out.DriverName = name;
  }
  // The table's acceptance walks every byte given (a dBase II header: its
  // fixed length), and refuses a record area that starts inside the
  // descriptors only once they were walked.
  std::size_t limit = table && layout.FixedHeaderLength == 0 ? size : out.HeaderLength;
  if (!WalkDescriptors(bytes, limit, table, out)) return;
  std::size_t end = out.TerminatorAt + (out.Terminator < 0 ? 0 : 1);
  if (!table && out.HeaderLength - end < layout.TrailerSize) {
    Refuse(out, Refusal::Header,
           "the header holds %zu bytes behind the descriptors but the backlink needs %zu",
           out.HeaderLength - end, layout.TrailerSize);
    return;
  }
  if (!PlaceFields(table, out)) return;
  if (table && out.HeaderLength < end) {
    // Record 1 would start inside the descriptors: a write would destroy them.
    Refuse(out, Refusal::Header, "the header length %u ends inside the descriptors at byte %zu",
           out.HeaderLength, end);
    return;
  }
  out.Reached = Step::Done;
}

}  // namespace dbf::header
