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
