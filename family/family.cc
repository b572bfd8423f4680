// Opening the xBase family's tables read-only, their fields and _NullFlags
// bits, their memo files, and reading their values.
#include "family/family.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

namespace pf = dbf::platform;

void Finish() { DbfOk = DbfError == 0; }

constexpr std::uint8_t Terminator = 0x0D;
constexpr std::size_t BaseHeaderSize = 32;    // every version but dBase II
constexpr std::size_t Dbase7HeaderSize = 68;  // with the language driver name
constexpr std::size_t DriverNameOffset = 32;  // dBase 7: 32 bytes
constexpr std::size_t DriverNameSize = 32;
constexpr std::size_t IIHeaderLength = 521;  // 8 bytes, 32 descriptors, terminator
constexpr std::size_t IIHeaderSize = 8;
constexpr std::size_t IIMaxFields = 32;
constexpr std::size_t BacklinkSize = 263;    // Visual FoxPro: the database's path
constexpr std::size_t MemoHeaderSize = 512;  // every memo file's header block
constexpr std::uint32_t MaxRecordCount = std::numeric_limits<std::int32_t>::max();

std::uint16_t LeWord(const std::uint8_t* b) {
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t LeLong(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint16_t BeWord(const std::uint8_t* b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
std::uint32_t BeLong(const std::uint8_t* b) {
  return (static_cast<std::uint32_t>(b[0]) << 24) | (static_cast<std::uint32_t>(b[1]) << 16) |
         (static_cast<std::uint32_t>(b[2]) << 8) | static_cast<std::uint32_t>(b[3]);
}

// Where a version keeps its descriptors and what they hold.
struct Layout {
  DbfFamilyVersion Version = DbfFamilyVersion::DbaseIII;
  std::size_t HeaderSize = BaseHeaderSize;  // bytes before the first descriptor
  std::size_t DescriptorSize = 32;
  // The name area: a name runs to its first NUL, or fills it (some writers
  // use all 11 bytes).
  std::size_t NameSize = 11;
  std::size_t TypeAt = 11;
  std::size_t LengthAt = 16;
  std::size_t DecimalsAt = 17;
};

bool LayoutOf(std::uint8_t version, Layout& layout) {
  switch (version) {
    case 0x02:
      layout.Version = DbfFamilyVersion::DbaseII;
      layout.HeaderSize = IIHeaderSize;
      layout.DescriptorSize = 16;
      layout.LengthAt = 12;
      layout.DecimalsAt = 15;
      return true;
    case 0x03:
    case 0x83:
      layout.Version = DbfFamilyVersion::DbaseIII;
      return true;
    case 0x8B:
    case 0xCB:
    case 0x43:
    case 0x63:
      layout.Version = DbfFamilyVersion::DbaseIV;
      return true;
    case 0x04:
    case 0x8C:
      layout.Version = DbfFamilyVersion::Dbase7;
      layout.HeaderSize = Dbase7HeaderSize;
      layout.DescriptorSize = 48;
      layout.NameSize = 32;
      layout.TypeAt = 32;
      layout.LengthAt = 33;
      layout.DecimalsAt = 34;
      return true;
    case 0xF5:
    case 0xFB:
      layout.Version = DbfFamilyVersion::FoxPro;
      return true;
    case 0x30:
    case 0x31:
    case 0x32:
      layout.Version = DbfFamilyVersion::VisualFoxPro;
      return true;
    default:
      return false;
  }
}

// A field name as a message shows it: bytes outside printable ASCII as \xNN.
std::string Printable(std::string_view name) {
  std::string text;
  pf::HeapGuard([&] {
    for (char c : name) {
      auto u = static_cast<std::uint8_t>(c);
      if (u >= 0x20 && u < 0x7F) {
        text += c;
      } else {
        char hex[8];
        static_cast<void>(std::snprintf(hex, sizeof hex, "\\x%02X", u));
        text += hex;
      }
    }
  });
  return text;
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char text[256];
  static_cast<void>(std::snprintf(text, sizeof text, format, args...));
  return text;
}

std::string FieldWords(std::size_t index, const DbfFamilyField& field) {
  return Format("field %zu `", index + 1) + Printable(field.Name.View()) + "`";
}

// A refused open: the file is closed and nothing is held.
void Refuse(DbfFamilyTable& table, std::int16_t code, std::string message) {
  pf::HeapGuard([&] { table.Message = std::move(message); });
  static_cast<void>(pf::FileClose(table.Table.File));
  pf::HeapGiveBack(table.Fields);
  pf::HeapGiveBack(table.Table.RecordBuffer);
  table.Table.State = Closed;
  DbfError = code;
}

// The width a binary type must have, 0 for the types of any width.
std::size_t FixedWidth(DbfFamilyVersion version, char type) {
  switch (type) {
    case 'I':
    case '+':
      return 4;
    case 'Y':
    case 'T':
    case '@':
    case 'O':
      return 8;
    case 'B':
      return DbfFamilyIsMemoType(version, type) ? 0 : 8;
    default:
      return 0;
  }
}

void ParseDescriptor(const Layout& layout, const std::uint8_t* d, DbfFamilyField& field) {
  std::size_t nameLength = 0;
  while (nameLength < layout.NameSize && d[nameLength] != 0) ++nameLength;
  field.Name = std::string_view(reinterpret_cast<const char*>(d), nameLength);
  field.Type = static_cast<char>(d[layout.TypeAt]);
  field.Length = d[layout.LengthAt];
  field.Decimals = d[layout.DecimalsAt];
  if (layout.Version == DbfFamilyVersion::VisualFoxPro) {
    field.Flags = d[18];
    field.AutoIncrementNext = LeLong(d + 19);
    field.AutoIncrementStep = d[23];
  } else if (layout.Version == DbfFamilyVersion::Dbase7) {
    field.AutoIncrementNext = LeLong(d + 40);
  }
}

// Lengths and offsets. A C field longer than 255 keeps its length's high
// byte in the decimals byte in some writers: it is read so only when that
// makes the fields add up to the record length exactly, since a C field with
// a stray decimals byte is otherwise common.
bool PlaceFields(DbfFamilyTable& table, std::uint16_t recordLength) {
  std::uint64_t plain = 1;  // the deletion flag
  std::uint64_t wide = 1;
  bool anyWide = false;
  for (const DbfFamilyField& f : table.Fields) {
    plain += f.Length;
    if (f.Type == 'C' && f.Decimals != 0) {
      wide += static_cast<std::uint64_t>(f.Decimals) * 256 + f.Length;
      anyWide = true;
    } else {
      wide += f.Length;
    }
  }
  bool useWide = anyWide && wide == recordLength;
  std::uint64_t need = useWide ? wide : plain;
  if (need > recordLength) {
    Refuse(table, ErrFamilyField,
           Format("the fields need %llu bytes but a record holds %u",
                  static_cast<unsigned long long>(need), static_cast<unsigned>(recordLength)));
    return false;
  }
  std::uint32_t offset = 1;
  for (DbfFamilyField& f : table.Fields) {
    if (useWide && f.Type == 'C') {
      f.Length = static_cast<std::uint16_t>(f.Decimals * 256 + f.Length);
    }
    f.Offset = offset;
    offset += f.Length;
  }
  return true;
}

// Each field's own checks: a width its type can have.
bool CheckFields(DbfFamilyTable& table) {
  bool oldVersion =
      table.Version == DbfFamilyVersion::DbaseIII || table.Version == DbfFamilyVersion::DbaseII;
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    const DbfFamilyField& f = table.Fields[i];
    std::size_t width = FixedWidth(table.Version, f.Type);
    if (width != 0 && f.Length != width) {
      Refuse(table, ErrFamilyField,
             FieldWords(i, f) + Format(" of type %c has length %u, not %zu", f.Type,
                                       static_cast<unsigned>(f.Length), width));
      return false;
    }
    // DbfOpen reads dBase III fields of length 0 (as blanks); the later
    // versions never write one.
    if (f.Length == 0 && !oldVersion) {
      Refuse(table, ErrFamilyField, FieldWords(i, f) + " has length 0");
      return false;
    }
  }
  return true;
}

// Hands out the _NullFlags bits in field order: a V or Q field takes its
// length bit, then, if it can be null, its null bit; any other field that can
// be null takes a null bit.
bool AssignNullBits(DbfFamilyTable& table) {
  for (std::size_t i = 0; i < table.Fields.size(); ++i) {
    DbfFamilyField& f = table.Fields[i];
    if (f.Type == '0') {
      f.Hidden = true;
      if (table.NullFlagsField < 0) table.NullFlagsField = static_cast<int>(i);
    }
  }
  // Only Visual FoxPro has flags; without a _NullFlags field nothing is null
  // by flag and every V and Q field is read whole.
  if (table.Version != DbfFamilyVersion::VisualFoxPro || table.NullFlagsField < 0) return true;
  int bit = 0;
  for (DbfFamilyField& f : table.Fields) {
    if (f.Hidden) continue;
    if (f.Type == 'V' || f.Type == 'Q') f.LengthBit = static_cast<std::int16_t>(bit++);
    if ((f.Flags & DbfFieldNullable) != 0) f.NullBit = static_cast<std::int16_t>(bit++);
  }
  const DbfFamilyField& flags = table.Fields[static_cast<std::size_t>(table.NullFlagsField)];
  if (static_cast<std::size_t>(bit) > std::size_t{8} * flags.Length) {
    Refuse(table, ErrFamilyField,
           Format("the _NullFlags field holds %u bits but the fields need %d",
                  static_cast<unsigned>(flags.Length) * 8, bit));
    return false;
  }
  return true;
}

// Reads n bytes at position into out; false when fewer came.
bool ReadAt(pf::File& file, std::int64_t position, void* out, std::size_t n) {
  std::size_t got = 0;
  DbfError = pf::FileSeek(file, position);
  if (DbfError == 0) DbfError = pf::FileRead(file, out, n, got);
  return DbfError == 0 && got == n;
}

void ParseDescriptors(DbfFamilyTable& table, const Layout& layout,
                      const std::vector<std::uint8_t>& header, std::size_t maxFields,
                      std::uint16_t recordLength) {
  std::size_t headerLength = header.size();
  std::size_t p = layout.HeaderSize;
  // What the fields read so far fill of a record, with and without the high
  // length bytes some writers keep in a C field's decimals.
  std::uint64_t plain = 1;
  std::uint64_t wide = 1;
  for (;;) {
    // Real tables end their descriptors with 0x00 or 0x0A, or with no byte
    // at all; where the fields already fill the record, that is their end.
    bool filled = !table.Fields.empty() && (plain == recordLength || wide == recordLength);
    if (p >= headerLength) {
      if (filled && layout.Version != DbfFamilyVersion::DbaseII) {
        table.Terminator = -1;
        break;
      }
      Refuse(table, ErrFamilyHeader,
             Format("no terminator 0x0D ends the descriptors within the header's %zu bytes",
                    headerLength));
      return;
    }
    if (header[p] == Terminator || (filled && (header[p] == 0x00 || header[p] == 0x0A))) {
      table.Terminator = header[p];
      break;
    }
    if (table.Fields.size() == maxFields) {
      Refuse(table, ErrFamilyHeader,
             Format("no terminator 0x0D behind the %zu descriptors a dBase II header holds",
                    maxFields));
      return;
    }
    if (p + layout.DescriptorSize > headerLength) {
      Refuse(table, ErrFamilyHeader,
             Format("descriptor %zu runs to byte %zu but the header ends at byte %zu",
                    table.Fields.size() + 1, p + layout.DescriptorSize, headerLength));
      return;
    }
    DbfFamilyField field;
    ParseDescriptor(layout, header.data() + p, field);
    pf::HeapGuard([&] { table.Fields.push_back(field); });
    plain += field.Length;
    wide += field.Length + (field.Type == 'C' ? std::uint64_t{field.Decimals} * 256 : 0);
    p += layout.DescriptorSize;
  }
  std::size_t end = p + (table.Terminator < 0 ? 0 : 1);
  if (layout.Version == DbfFamilyVersion::VisualFoxPro && headerLength - end < BacklinkSize) {
    Refuse(table, ErrFamilyHeader,
           Format("the header holds %zu bytes behind the descriptors but the backlink needs %zu",
                  headerLength - end, BacklinkSize));
  }
}

void ParseHeader(DbfFamilyTable& table, std::int64_t size) {
  std::array<std::uint8_t, Dbase7HeaderSize> start{};
  std::size_t want = size < static_cast<std::int64_t>(start.size())
                         ? static_cast<std::size_t>(size < 0 ? 0 : size)
                         : start.size();
  std::size_t got = 0;
  DbfError = pf::FileRead(table.Table.File, start.data(), want, got);
  if (DbfError != 0) return Refuse(table, DbfError, "the header cannot be read");
  if (got == 0) return Refuse(table, ErrFamilyHeader, "the file is empty");
  Layout layout;
  if (!LayoutOf(start[0], layout)) {
    return Refuse(table, ErrFamilyVersion,
                  Format("version byte 0x%02X is none of the family's", start[0]));
  }
  table.Version = layout.Version;
  table.VersionByte = start[0];
  std::uint32_t headerLength = 0;
  std::uint32_t count = 0;
  std::uint16_t recordLength = 0;
  std::size_t maxFields = std::numeric_limits<std::size_t>::max();
  if (layout.Version == DbfFamilyVersion::DbaseII) {
    headerLength = IIHeaderLength;
    if (got < IIHeaderSize) {
      return Refuse(table, ErrFamilyHeader,
                    Format("a dBase II header needs %zu bytes but the file holds %lld",
                           IIHeaderLength, static_cast<long long>(size)));
    }
    count = LeWord(start.data() + 1);
    recordLength = LeWord(start.data() + 6);
    maxFields = IIMaxFields;
  } else {
    if (got < layout.HeaderSize) {
      return Refuse(table, ErrFamilyHeader,
                    Format("the header needs %zu bytes but the file holds %lld", layout.HeaderSize,
                           static_cast<long long>(size)));
    }
    count = LeLong(start.data() + 4);
    headerLength = LeWord(start.data() + 8);
    recordLength = LeWord(start.data() + 10);
    table.TableFlags = start[28];
    table.LanguageDriver = start[29];
    if (headerLength < layout.HeaderSize + 1) {
      return Refuse(table, ErrFamilyHeader,
                    Format("the header length %u leaves no room for the %zu header bytes and the "
                           "terminator",
                           headerLength, layout.HeaderSize));
    }
  }
  if (count > MaxRecordCount) {
    return Refuse(table, ErrFamilyHeader, Format("the record count %u is beyond 2^31 - 1", count));
  }
  if (static_cast<std::int64_t>(headerLength) > size) {
    return Refuse(table, ErrFamilyHeader,
                  Format("the header is %u bytes but the file holds %lld", headerLength,
                         static_cast<long long>(size)));
  }
  // The header length is 16 bits and lies within the file: safe to obtain.
  std::vector<std::uint8_t> header;
  pf::HeapObtain(header, headerLength, std::uint8_t{0});
  if (!ReadAt(table.Table.File, 0, header.data(), header.size())) {
    if (DbfError != 0) return Refuse(table, DbfError, "the header cannot be read");
    return Refuse(table, ErrFamilyHeader, "the file was cut while its header was read");
  }
  if (layout.Version == DbfFamilyVersion::Dbase7) {
    std::string_view name(reinterpret_cast<const char*>(header.data() + DriverNameOffset),
                          DriverNameSize);
    name = name.substr(0, name.find('\0'));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    pf::HeapGuard([&] { table.LanguageDriverName.assign(name); });
  }
  ParseDescriptors(table, layout, header, maxFields, recordLength);
  if (DbfError != 0) return;
  if (!PlaceFields(table, recordLength) || !CheckFields(table) || !AssignNullBits(table)) return;

  DbfTable& t = table.Table;
  std::memcpy(t.HeaderImage.data(), header.data(), std::min(header.size(), t.HeaderImage.size()));
  t.HeaderLength = static_cast<std::uint16_t>(headerLength);
  t.RecordLength = recordLength;
  t.RecordCount = static_cast<std::int32_t>(count);
  t.FieldCount = 0;
  t.State = Opened;
  pf::HeapObtain(t.RecordBuffer, recordLength, std::uint8_t{' '});
}

// ---------------------------------------------------------------------------
// Memo files
// ---------------------------------------------------------------------------

DbfFamilyMemoKind MemoKindOf(const DbfFamilyTable& table) {
  bool any = false;
  for (const DbfFamilyField& f : table.Fields) {
    any = any || (!f.Hidden && DbfFamilyIsMemoType(table.Version, f.Type));
  }
  if (!any) return DbfFamilyMemoKind::None;
  switch (table.Version) {
    case DbfFamilyVersion::DbaseII:
    case DbfFamilyVersion::DbaseIII:
      return DbfFamilyMemoKind::DbaseIII;
    case DbfFamilyVersion::DbaseIV:
    case DbfFamilyVersion::Dbase7:
      return DbfFamilyMemoKind::DbaseIV;
    case DbfFamilyVersion::FoxPro:
    case DbfFamilyVersion::VisualFoxPro:
      return DbfFamilyMemoKind::FoxPro;
  }
  return DbfFamilyMemoKind::None;
}

std::int16_t OpenMemoNamed(DbfFamilyMemo& memo, const std::string& name) {
  std::int16_t code = pf::FileBind(memo.File.File, name);
  if (code == 0) code = pf::FileOpen(memo.File.File);
  if (code == 0) memo.File.File.ReadOnly = true;  // nothing is written through the family
  return code;
}

void ReadMemoHeader(DbfFamilyMemo& memo) {
  std::array<std::uint8_t, MemoHeaderSize> header{};
  std::size_t got = 0;
  DbfMemoFile& file = memo.File;
  DbfError = pf::FileRead(file.File, header.data(), header.size(), got);
  if (DbfError == 0) DbfError = pf::FileSize(file.File, file.Size);
  if (DbfError != 0) {
    memo.OpenReason = pf::IoCodeText(DbfError);
    return;
  }
  if (got < header.size()) {
    DbfError = ErrNotMemoFile;
    memo.OpenReason = "shorter than its header block";
    return;
  }
  std::uint32_t blockSize = DbfMemoBlockSize;
  if (memo.Kind == DbfFamilyMemoKind::FoxPro) {
    file.NextFree = BeLong(header.data());
    blockSize = BeWord(header.data() + 6);
  } else {
    file.NextFree = LeLong(header.data());
    if (memo.Kind == DbfFamilyMemoKind::DbaseIV) blockSize = LeWord(header.data() + 20);
  }
  if (blockSize == 0) {
    DbfError = ErrNotMemoFile;
    memo.OpenReason = "block size 0";
    return;
  }
  file.BlockSize = blockSize;
}

void OpenMemo(DbfFamilyTable& table) {
  DbfFamilyMemo& memo = table.Memo;
  memo.Kind = MemoKindOf(table);
  if (memo.Kind == DbfFamilyMemoKind::None) return;
  table.Table.HasMemo = true;
  std::string_view extension = memo.Kind == DbfFamilyMemoKind::FoxPro ? "fpt" : "dbt";
  std::string name;
  // By the name as given: what the reader names in what it shows.
  std::int16_t code = DbfFindSibling(table.Table.FileName.View(), extension, name);
  // A table named like its memo file has none.
  if (name == table.Table.FileName.View()) {
    code = pf::IoBadName;
  }
  if (code == 0) code = OpenMemoNamed(memo, name);
  pf::HeapGuard([&] { memo.Name = name; });
  DbfError = code;
  if (code != 0) {
    memo.OpenReason = pf::IoCodeText(code);
  } else {
    ReadMemoHeader(memo);
    if (DbfError != 0) static_cast<void>(pf::FileClose(memo.File.File));
  }
  memo.File.OpenError = DbfError;
  memo.File.Available = DbfError == 0;
  DbfError = 0;  // the table opens without its memo file
}

void SetInvalid(DbfValue& out, std::int16_t code, std::string_view reason) {
  out.Kind = DbfValueKind::Invalid;
  out.Code = code;
  out.Text.clear();
  pf::HeapGuard([&] { out.Reason.assign(reason); });
}

// A memo that carries its length: checked against the limit and the file
// before a byte of it is read.
void ReadCounted(DbfMemoFile& file, std::int64_t start, std::uint32_t length, DbfValue& out) {
  if (length > file.Limit) return SetInvalid(out, ErrMemoTooLong, "memo longer than the limit");
  if (start + static_cast<std::int64_t>(length) > file.Size) {
    return SetInvalid(out, ErrMemoUnterminated,
                      Format("memo of %u bytes runs past the end of the memo file", length));
  }
  pf::HeapGuard([&] { file.Stored.resize(length); });
  if (!ReadAt(file.File, start, file.Stored.data(), length)) {
    if (DbfError != 0) return SetInvalid(out, DbfError, pf::IoCodeText(DbfError));
    return SetInvalid(out, ErrMemoUnterminated, "memo runs past the end of the memo file");
  }
  out.Kind = DbfValueKind::Memo;
}

// Reads the memo at out.MemoBlock into the memo file's Stored bytes; leaves
// Kind Memo on success, Invalid otherwise.
void ReadStoredMemo(DbfFamilyMemo& memo, bool binary, DbfValue& out) {
  DbfMemoFile& file = memo.File;
  if (!file.Available) {
    return SetInvalid(out, ErrMemoUnavailable, "memo file unavailable: " + memo.OpenReason);
  }
  // The size is learnt at every read, as for dBase III memos.
  DbfError = pf::FileSize(file.File, file.Size);
  if (DbfError != 0) return SetInvalid(out, DbfError, pf::IoCodeText(DbfError));
  std::int64_t start = static_cast<std::int64_t>(out.MemoBlock) * file.BlockSize;
  bool dbaseIII = memo.Kind == DbfFamilyMemoKind::DbaseIII;
  if (!dbaseIII && start < static_cast<std::int64_t>(MemoHeaderSize)) {
    return SetInvalid(out, ErrInvalidValue, "memo block inside the memo file's header");
  }
  if (start >= file.Size) {
    return SetInvalid(out, ErrMemoBeyondEnd, "memo block beyond the memo file");
  }
  std::array<std::uint8_t, 8> head{};
  bool whole = !dbaseIII && ReadAt(file.File, start, head.data(), head.size());
  if (DbfError != 0) return SetInvalid(out, DbfError, pf::IoCodeText(DbfError));
  if (memo.Kind == DbfFamilyMemoKind::FoxPro) {
    if (!whole) {
      return SetInvalid(out, ErrMemoUnterminated,
                        "memo header cut off at the end of the memo file");
    }
    // Type 1 is text; 0 (picture) and 2 (object) are binary.
    if (!binary && BeLong(head.data()) != 1) {
      return SetInvalid(out, ErrInvalidValue, "binary memo in a text field");
    }
    return ReadCounted(file, start + 8, BeLong(head.data() + 4), out);
  }
  if (memo.Kind == DbfFamilyMemoKind::DbaseIV && whole && head[0] == 0xFF && head[1] == 0xFF &&
      head[2] == 0x08 && head[3] == 0x00) {
    std::uint32_t length = LeLong(head.data() + 4);  // the 8 bytes before the memo included
    if (length < 8) {
      return SetInvalid(out, ErrInvalidValue,
                        Format("memo length %u is shorter than its own 8-byte start", length));
    }
    return ReadCounted(file, start + 8, length - 8, out);
  }
  // A block without a length reads as a dBase III memo, up to its 0x1A.
  DbfMemoSpan span;
  DbfReadMemoBytes(file, out.MemoBlock, file.Stored, span);
  if (DbfError != 0) return SetInvalid(out, span.Code, span.Reason);
  out.Kind = DbfValueKind::Memo;
}

// The memo a pointer names, read into out: Text or Binary by the field's
// type, Invalid with the reason otherwise.
void ResolveMemo(DbfFamilyMemo& memo, const DbfCodePage& codePage, const DbfFamilyField& f,
                 DbfValue& out) {
  bool binary = f.Type != 'M' || (f.Flags & DbfFieldBinary) != 0;
  ReadStoredMemo(memo, binary, out);
  if (out.Kind != DbfValueKind::Memo) return;
  if (binary) {
    pf::HeapGuard([&] { out.Text.assign(memo.File.Stored); });
    out.Kind = DbfValueKind::Binary;
  } else {
    DbfReadTextBytes(codePage, memo.File.Stored, out);
  }
}

}  // namespace

void DbfFamilyOpen(DbfFamilyTable& table, std::string_view fileName) {
  DbfError = 0;
  if (pf::FileIsOpen(table.Table.File)) {
    DbfError = pf::IoAlreadyOpen;
    return Finish();
  }
  table.Message.clear();
  table.Fields.clear();
  table.NullFlagsField = -1;
  table.Terminator = Terminator;
  table.TableFlags = 0;
  table.LanguageDriver = 0;
  table.LanguageDriverName.clear();
  table.Memo = DbfFamilyMemo();
  table.Table.HasMemo = false;
  table.Table.FileName = fileName;
  if (table.Table.FileName.Cut) {
    DbfError = pf::IoBadName;  // cut, it would name another file
  } else {
    DbfError = pf::FileBind(table.Table.File, table.Table.FileName);
  }
  if (DbfError == 0) DbfError = pf::FileOpen(table.Table.File);
  if (DbfError != 0) {
    table.Message =
        Format("the table cannot be opened: %s", std::string(pf::IoCodeText(DbfError)).c_str());
    return Finish();
  }
  // A table this library wrote may hold an interrupted transaction: it is
  // put back before a byte is read.
  DbfRecoverJournal(table.Table);
  if (DbfError != 0) {
    table.Message = Format("an interrupted transaction cannot be rolled back: %s",
                           std::string(DbfStatusText(DbfError)).c_str());
    return Finish();
  }
  table.Table.File.ReadOnly = true;  // every write through this handle is refused
  std::int64_t size = 0;
  DbfError = pf::FileSize(table.Table.File, size);
  if (DbfError != 0) {
    Refuse(table, DbfError, "the table's size cannot be learnt");
    return Finish();
  }
  ParseHeader(table, size);
  if (DbfError == 0) OpenMemo(table);
  Finish();
}

void DbfFamilyClose(DbfFamilyTable& table) {
  DbfMemoClose(table.Memo.File);
  DbfClose(table.Table);
  if (DbfError == 0) pf::HeapGiveBack(table.Fields);
  Finish();
}

std::string DbfFamilyDriverCodePage(std::string_view driverName) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (driverName.size() >= 5 && driverName.substr(0, 2) == "DB") {
    std::string_view rest = driverName.substr(2);
    if (rest.substr(0, 3) == "WIN") return "CP1252";
    std::size_t n = 0;
    while (n < rest.size() && n < 4 && digit(rest[n])) ++n;
    if (n >= 3) return "CP" + std::string(rest.substr(0, n));
  }
  return {};
}

void DbfFamilyCodePageOpen(DbfCodePage& codePage, const DbfFamilyTable& table,
                           std::string_view callerName) {
  DbfCodePageOpen(codePage, table.Table, callerName);
  if (DbfError != 0 || codePage.Source != DbfCodePageSource::None) return;
  std::string name = DbfFamilyDriverCodePage(table.LanguageDriverName);
  if (name.empty()) return;
  DbfCodePage named;
  DbfCodePageOpen(named, table.Table, name);
  if (DbfError == 0) {
    named.Source = DbfCodePageSource::DriverName;
    codePage = std::move(named);
  }
  DbfError = 0;  // a driver this system cannot convert counts as none
  Finish();
}

void DbfReadFamilyValue(DbfFamilyTable& table, const DbfCodePage& codePage, int field,
                        DbfValue& out, const DbfReadOptions& options) {
  const std::vector<std::uint8_t>& record = table.Table.RecordBuffer;
  auto view = [&](const DbfFamilyField& f, std::string_view& bytes) {
    if (static_cast<std::size_t>(f.Offset) + f.Length > record.size()) return false;
    bytes = std::string_view(reinterpret_cast<const char*>(record.data()) + f.Offset, f.Length);
    return true;
  };
  std::string_view bytes;
  std::string_view nullFlags;
  DbfError = 0;
  if (field < 0 || static_cast<std::size_t>(field) >= table.Fields.size()) {
    DbfError = ErrNoSuchField;
  } else if (!view(table.Fields[static_cast<std::size_t>(field)], bytes) ||
             (table.NullFlagsField >= 0 &&
              !view(table.Fields[static_cast<std::size_t>(table.NullFlagsField)], nullFlags))) {
    DbfError = pf::IoFileNotOpen;  // the handle holds no record of this table
  }
  if (DbfError != 0) {
    out.Kind = DbfValueKind::Null;
    out.Raw = {};
    return Finish();
  }
  const DbfFamilyField& f = table.Fields[static_cast<std::size_t>(field)];
  DbfReadFamilyBytes(table.Version, f, codePage, bytes, nullFlags, out, options);
  if (out.Kind != DbfValueKind::Memo) return;
  ResolveMemo(table.Memo, codePage, f, out);
  DbfError = out.Kind == DbfValueKind::Invalid ? out.Code : 0;
  Finish();
}

void DbfFamilyUseInBatch(DbfBatch& batch, DbfFamilyTable& table) {
  batch.FamilyMemoContext = &table;
  batch.FamilyMemoReader = [](void* context, const DbfCodePage& codePage, int field,
                              DbfValue& out) {
    auto& t = *static_cast<DbfFamilyTable*>(context);
    ResolveMemo(t.Memo, codePage, t.Fields[static_cast<std::size_t>(field)], out);
  };
}

void DbfFamilyMemoOpenCopy(const DbfFamilyTable& table, DbfFamilyMemoCopy& copy) {
  copy.Table = &table;
  copy.Memo.Kind = table.Memo.Kind;
  copy.Memo.Name = table.Memo.Name;
  copy.Memo.OpenReason = table.Memo.OpenReason;
  DbfMemoOpenCopy(table.Memo.File, copy.Memo.File);  // sets the status pair
}

void DbfFamilyUseCopyInBatch(DbfBatch& batch, DbfFamilyMemoCopy& copy) {
  batch.FamilyMemoContext = &copy;
  batch.FamilyMemoReader = [](void* context, const DbfCodePage& codePage, int field,
                              DbfValue& out) {
    auto& c = *static_cast<DbfFamilyMemoCopy*>(context);
    ResolveMemo(c.Memo, codePage, c.Table->Fields[static_cast<std::size_t>(field)], out);
  };
}

void DbfFamilyBatchPrepare(DbfBatch& batch, const DbfFamilyTable& table,
                           const DbfCodePage& codePage) {
  DbfBatchPrepareFamily(batch, table.Version, table.Fields, table.NullFlagsField,
                        static_cast<std::uint16_t>(table.Table.RecordLength), codePage);
}

void DbfFamilyFieldNames(DbfTable& table, std::vector<std::string>& names) {
  DbfError = 0;
  pf::HeapGuard([&] {
    names.clear();
    for (const DbfField& f : table.Fields) names.emplace_back(f.Name.View());
  });
  Layout layout;
  if (!LayoutOf(table.HeaderImage[0], layout) || table.Fields.empty()) return Finish();
  std::size_t end = layout.HeaderSize + table.Fields.size() * layout.DescriptorSize;
  if (end > table.HeaderLength) return Finish();  // DbfOpen read them, so never
  std::vector<std::uint8_t> header;
  pf::HeapObtain(header, end, std::uint8_t{0});
  if (!ReadAt(table.File, 0, header.data(), header.size())) {
    if (DbfError == 0) DbfError = ErrPartialRecord;
    return Finish();
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    DbfFamilyField field;
    ParseDescriptor(layout, header.data() + layout.HeaderSize + i * layout.DescriptorSize, field);
    pf::HeapGuard([&] { names[i].assign(field.Name.View()); });
  }
  Finish();
}

namespace {

// A name in upper case, as names are compared.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

}  // namespace

int DbfRepeatedName(const std::vector<std::string>& names, std::size_t i) {
  std::string folded = Folded(names[i]);
  for (std::size_t j = 0; j < i; ++j) {
    if (Folded(names[j]) == folded) return static_cast<int>(j);
  }
  return -1;
}

std::vector<std::string> DbfUniqueNames(const std::vector<std::string>& names,
                                        const std::vector<std::string>& reserved,
                                        std::vector<std::string>& renamed) {
  std::vector<std::string> unique;
  // Strings only: an exhausted heap stops the program, as everywhere here.
  pf::HeapGuard([&] {
    std::vector<std::string> taken;  // folded names in use so far
    taken.reserve(reserved.size() + names.size());
    for (const std::string& name : reserved) taken.push_back(Folded(name));
    auto used = [&](const std::string& folded) {
      for (const std::string& t : taken) {
        if (t == folded) return true;
      }
      return false;
    };
    // A new name must not take the name of a later field either.
    std::vector<std::string> all = taken;
    for (const std::string& name : names) all.push_back(Folded(name));
    for (const std::string& name : names) {
      std::string folded = Folded(name);
      if (!used(folded)) {
        taken.push_back(folded);
        unique.push_back(name);
        continue;
      }
      for (int n = 2;; ++n) {
        std::string candidate = name;
        candidate += "_" + std::to_string(n);
        std::string foldedCandidate = Folded(candidate);
        bool clash = used(foldedCandidate);
        for (const std::string& a : all) clash = clash || a == foldedCandidate;
        if (clash) continue;
        taken.push_back(foldedCandidate);
        std::string note = name;
        note += " as ";
        note += candidate;
        renamed.push_back(std::move(note));
        unique.push_back(std::move(candidate));
        break;
      }
    }
  });
  return unique;
}

bool DbfFamilyBeyondDbaseIII(const DbfFamilyTable& table, bool types) {
  std::uint8_t v = table.VersionByte;
  if (v != 0x02 && v != 0x03 && v != 0x83) return true;
  if (!types) return false;
  for (const DbfFamilyField& f : table.Fields) {
    if (std::string_view("CNDLM").find(f.Type) == std::string_view::npos) return true;
  }
  return false;
}

void DbfFamilyWriteRecord(DbfFamilyTable&, std::int32_t) {
  DbfError = ErrFamilyReadOnly;
  Finish();
}

void DbfFamilyAppendRecord(DbfFamilyTable&) {
  DbfError = ErrFamilyReadOnly;
  Finish();
}
