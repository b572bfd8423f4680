// Byte layout of dBase table files. All multi-byte numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dbf/dbf.h"

namespace dbf::format {

// Version byte at offset 0.
inline constexpr std::uint8_t VersionII = 0x02;       // dBase II
inline constexpr std::uint8_t VersionIII = 0x03;      // dBase III
inline constexpr std::uint8_t VersionIIIMemo = 0x83;  // dBase III declaring memo fields

inline constexpr std::uint8_t Terminator = 0x0D;  // ends the descriptor area
inline constexpr std::uint8_t EndMarker = 0x1A;   // stands behind the last record
inline constexpr std::uint8_t LiveRecord = 0x20;  // deletion flag of a live record

// dBase III header, 32 bytes.
inline constexpr std::size_t V3YearOffset = 1;           // year modulo 100
inline constexpr std::size_t V3MonthOffset = 2;          // 1..12
inline constexpr std::size_t V3DayOffset = 3;            // 1..31
inline constexpr std::size_t V3CountOffset = 4;          // record count, 32 bits
inline constexpr std::size_t V3HeaderLengthOffset = 8;   // offset of record 1, 16 bits
inline constexpr std::size_t V3RecordLengthOffset = 10;  // bytes per record, 16 bits
inline constexpr std::size_t V3HeaderSize = 32;

// dBase III field descriptor, 32 bytes each from offset 32.
inline constexpr std::size_t V3DescriptorSize = 32;
inline constexpr std::size_t NameAreaSize = 11;      // name and NUL padding
inline constexpr std::size_t TypeOffset = 11;        // type character
inline constexpr std::size_t V3LengthOffset = 16;    // field length
inline constexpr std::size_t V3DecimalsOffset = 17;  // decimal count

// The largest header read or composed: 32 + 128 descriptors + terminator.
inline constexpr std::size_t MaxFields = static_cast<std::size_t>(DbfMaxFields);
inline constexpr std::size_t MaxHeaderLength = V3HeaderSize + MaxFields * V3DescriptorSize + 1;
// Header lengths at or above this do not fit a signed 16-bit number.
inline constexpr std::uint32_t HeaderLengthLimit = 32768;

// dBase II header, 8 bytes, then 16-byte descriptors from offset 8.
inline constexpr std::size_t V2CountOffset = 1;  // record count, 16 bits
inline constexpr std::size_t V2MonthOffset = 3;
inline constexpr std::size_t V2DayOffset = 4;
inline constexpr std::size_t V2YearOffset = 5;          // year modulo 100
inline constexpr std::size_t V2RecordLengthOffset = 6;  // 16 bits
inline constexpr std::size_t V2HeaderSize = 8;
inline constexpr std::size_t V2DescriptorSize = 16;
inline constexpr std::size_t V2LengthOffset = 12;    // field length
inline constexpr std::size_t V2DecimalsOffset = 15;  // decimal count
inline constexpr std::size_t V2MaxFields = 32;
// Fixed dBase II header length: room for 32 descriptors and the terminator.
inline constexpr std::size_t V2HeaderLength = V2HeaderSize + V2MaxFields * V2DescriptorSize + 1;

// The date and count that closing a modified table rewrites.
inline constexpr std::size_t RefreshSize = 8;

// Byte 29 of a dBase III header: the language driver ID.
inline constexpr std::size_t V3LanguageDriverOffset = 29;

// dBase III memo file: 512-byte blocks; block 0 holds the next free block.
inline constexpr std::size_t MemoBlockSize = 512;

// ---------------------------------------------------------------------------
// The layouts of every version the library reads, one row per version byte.
// Only the header parser (dbf/header.h) reads this table; the constants
// above serve the writers, which compose dBase III and II headers.
// ---------------------------------------------------------------------------

// The versions' families, as the family opener names them.
enum class Dialect : std::uint8_t { DbaseII, DbaseIII, DbaseIV, Dbase7, FoxPro, VisualFoxPro };

// What may end the descriptors where the fields already fill the record
// (0x0D ends them always). Real tables of several writers end them with
// 0x00 or 0x0A, or with no byte at all.
enum class EndRule : std::uint8_t {
  ByteOrNone,  // 0x00 or 0x0A, or the header ends with the descriptors
  Byte,        // 0x00 or 0x0A: a fixed header length always leaves a byte
};

// Sizes and offsets first, the bytes behind them: no padding between.
struct VersionLayout {
  std::size_t HeaderSize;          // bytes before the first descriptor
  std::size_t FixedHeaderLength;   // 0: the header length is the word at 8
  std::size_t CountOffset;         // record count
  std::size_t CountSize;           // 2 or 4 bytes
  std::size_t RecordLengthOffset;  // 16 bits
  std::size_t YearOffset;          // year modulo 100
  std::size_t MonthOffset;
  std::size_t DayOffset;
  std::size_t DriverNameOffset;  // dBase 7's language driver name, 0 for none
  std::size_t DriverNameSize;
  std::size_t DescriptorSize;
  std::size_t NameSize;  // the name area: a name runs to a NUL or fills it
  std::size_t TypeOffset;
  std::size_t LengthOffset;
  std::size_t DecimalsOffset;
  std::size_t FlagsOffset;          // 0 for none
  std::size_t AutoIncrementOffset;  // the next value, 32 bits; 0 for none
  std::size_t AutoStepOffset;       // 0 for none
  std::size_t MaxFields;            // 0 for as many as the header holds
  std::size_t TrailerSize;          // bytes the header must hold behind the descriptors
  std::uint8_t VersionByte;
  Dialect Family;
  bool TableOpens;     // DbfOpen's versions: dBase II and III, read-write
  bool HasTableBytes;  // bytes 28 (table flags) and 29 (language driver)
  EndRule End;
};

namespace layouts {
inline constexpr VersionLayout DbaseII{.HeaderSize = V2HeaderSize,
                                       .FixedHeaderLength = V2HeaderLength,
                                       .CountOffset = V2CountOffset,
                                       .CountSize = 2,
                                       .RecordLengthOffset = V2RecordLengthOffset,
                                       .YearOffset = V2YearOffset,
                                       .MonthOffset = V2MonthOffset,
                                       .DayOffset = V2DayOffset,
                                       .DriverNameOffset = 0,
                                       .DriverNameSize = 0,
                                       .DescriptorSize = V2DescriptorSize,
                                       .NameSize = NameAreaSize,
                                       .TypeOffset = TypeOffset,
                                       .LengthOffset = V2LengthOffset,
                                       .DecimalsOffset = V2DecimalsOffset,
                                       .FlagsOffset = 0,
                                       .AutoIncrementOffset = 0,
                                       .AutoStepOffset = 0,
                                       .MaxFields = V2MaxFields,
                                       .TrailerSize = 0,
                                       .VersionByte = VersionII,
                                       .Family = Dialect::DbaseII,
                                       .TableOpens = true,
                                       .HasTableBytes = false,
                                       .End = EndRule::Byte};
inline constexpr VersionLayout DbaseIII{.HeaderSize = V3HeaderSize,
                                        .FixedHeaderLength = 0,
                                        .CountOffset = V3CountOffset,
                                        .CountSize = 4,
                                        .RecordLengthOffset = V3RecordLengthOffset,
                                        .YearOffset = V3YearOffset,
                                        .MonthOffset = V3MonthOffset,
                                        .DayOffset = V3DayOffset,
                                        .DriverNameOffset = 0,
                                        .DriverNameSize = 0,
                                        .DescriptorSize = V3DescriptorSize,
                                        .NameSize = NameAreaSize,
                                        .TypeOffset = TypeOffset,
                                        .LengthOffset = V3LengthOffset,
                                        .DecimalsOffset = V3DecimalsOffset,
                                        .FlagsOffset = 0,
                                        .AutoIncrementOffset = 0,
                                        .AutoStepOffset = 0,
                                        .MaxFields = 0,
                                        .TrailerSize = 0,
                                        .VersionByte = VersionIII,
                                        .Family = Dialect::DbaseIII,
                                        .TableOpens = true,
                                        .HasTableBytes = true,
                                        .End = EndRule::ByteOrNone};

constexpr VersionLayout As(VersionLayout layout, std::uint8_t versionByte, Dialect family,
                           bool tableOpens = false) {
  layout.VersionByte = versionByte;
  layout.Family = family;
  layout.TableOpens = tableOpens;
  return layout;
}

// dBase 7: 68 header bytes (the language driver name), 48-byte descriptors
// with 32-byte names and the autoincrement's next value.
constexpr VersionLayout Dbase7Layout() {
  VersionLayout layout = As(DbaseIII, 0x04, Dialect::Dbase7);
  layout.HeaderSize = 68;
  layout.DriverNameOffset = 32;
  layout.DriverNameSize = 32;
  layout.DescriptorSize = 48;
  layout.NameSize = 32;
  layout.TypeOffset = 32;
  layout.LengthOffset = 33;
  layout.DecimalsOffset = 34;
  layout.AutoIncrementOffset = 40;
  return layout;
}
inline constexpr VersionLayout Dbase7 = Dbase7Layout();

// Visual FoxPro: flags and autoincrement in the descriptor, and the
// database's path (the backlink, 263 bytes) behind the descriptors.
constexpr VersionLayout VisualFoxProLayout() {
  VersionLayout layout = As(DbaseIII, 0x30, Dialect::VisualFoxPro);
  layout.FlagsOffset = 18;
  layout.AutoIncrementOffset = 19;
  layout.AutoStepOffset = 23;
  layout.TrailerSize = 263;
  return layout;
}
inline constexpr VersionLayout VisualFoxPro = VisualFoxProLayout();
}  // namespace layouts

inline constexpr VersionLayout VersionLayouts[] = {
    layouts::DbaseII,
    layouts::DbaseIII,
    layouts::As(layouts::DbaseIII, VersionIIIMemo, Dialect::DbaseIII, true),
    layouts::As(layouts::DbaseIII, 0x8B, Dialect::DbaseIV),
    layouts::As(layouts::DbaseIII, 0xCB, Dialect::DbaseIV),
    layouts::As(layouts::DbaseIII, 0x43, Dialect::DbaseIV),
    layouts::As(layouts::DbaseIII, 0x63, Dialect::DbaseIV),
    layouts::Dbase7,
    layouts::As(layouts::Dbase7, 0x8C, Dialect::Dbase7),
    layouts::As(layouts::DbaseIII, 0xF5, Dialect::FoxPro),
    layouts::As(layouts::DbaseIII, 0xFB, Dialect::FoxPro),
    layouts::VisualFoxPro,
    layouts::As(layouts::VisualFoxPro, 0x31, Dialect::VisualFoxPro),
    layouts::As(layouts::VisualFoxPro, 0x32, Dialect::VisualFoxPro),
};

inline std::uint16_t GetLeWord(const std::uint8_t* block, std::size_t position) {
  return static_cast<std::uint16_t>(block[position] | (block[position + 1] << 8));
}

inline std::uint32_t GetLeLong(const std::uint8_t* block, std::size_t position) {
  return static_cast<std::uint32_t>(block[position]) |
         (static_cast<std::uint32_t>(block[position + 1]) << 8) |
         (static_cast<std::uint32_t>(block[position + 2]) << 16) |
         (static_cast<std::uint32_t>(block[position + 3]) << 24);
}

inline void PutLeWord(std::uint8_t* block, std::size_t position, std::uint32_t value) {
  block[position] = static_cast<std::uint8_t>(value & 0xFF);
  block[position + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

inline void PutLeLong(std::uint8_t* block, std::size_t position, std::uint32_t value) {
  PutLeWord(block, position, value & 0xFFFF);
  PutLeWord(block, position + 2, value >> 16);
}

}  // namespace dbf::format
