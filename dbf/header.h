// The one parser of table headers: header bytes and the file's size in, a
// header record or a refusal naming what it found out. No I/O, and nothing
// obtained beyond the record itself, so that it can be fuzzed on its own.
// Both openers use it: DbfOpen with the table's acceptance, the family
// opener with the family's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbf/dbf.h"
#include "dbf/format.h"

namespace dbf::header {

// Which tables and endings a parse accepts.
enum class Acceptance : std::uint8_t {
  // DbfOpen's: dBase II and III, at most 128 fields ended by 0x0D, a header
  // length below 32768, descriptors walked through every byte given (a
  // record area that starts inside them is then refused).
  Table,
  // The family opener's: every version of format::VersionLayouts, the
  // descriptors within the header length, C lengths above 255 where the
  // record says so. The descriptors end at a 0x0D byte; once the fields read
  // so far fill the record exactly, also at a 0x00 or 0x0A byte (writers put
  // those where 0x0D belongs), and, for layouts whose rule allows it, at the
  // header's end with no terminator at all (Header::Terminator -1).
  Family,
};

// Why a parse refused; each opener gives its own code for it.
enum class Refusal : std::uint8_t {
  None,
  Version,  // a version byte of no layout the acceptance takes
  Header,   // lengths, counts or the descriptors' end do not add up
  Field,    // the fields do not fit the record
};

// How far a parse came: what the record holds is known up to that step.
enum class Step : std::uint8_t {
  None,     // nothing but perhaps the version byte
  Dated,    // the layout, the date and the table bytes
  Counted,  // the record count and the header length
  Sized,    // the record length; Fields holds the descriptors walked
  Done,     // the whole header
};

struct Field {
  DbfText<32> Name;  // up to the name area's size (11, 32 in dBase 7)
  char Type = 'C';
  std::uint16_t Length = 0;  // a C field's high byte taken from Decimals where the record says so
  std::uint8_t LengthByte = 0;  // the length byte as stored
  std::uint8_t Decimals = 0;
  std::uint32_t Offset = 0;  // first byte in the record; 1 for the first field
  std::uint8_t Flags = 0;
  std::uint32_t AutoIncrementNext = 0;
  std::uint8_t AutoIncrementStep = 0;
};

struct Header {
  const format::VersionLayout* Layout = nullptr;  // once the version byte is known
  std::uint8_t VersionByte = 0;
  std::uint8_t Year = 0;  // as stored
  std::uint8_t Month = 0;
  std::uint8_t Day = 0;
  std::uint8_t TableFlags = 0;      // byte 28, 0 where the layout has none
  std::uint8_t LanguageDriver = 0;  // byte 29, 0 where the layout has none
  DbfText<32> DriverName;           // dBase 7: up to its NUL, trailing spaces dropped
  std::uint32_t RecordCount = 0;
  std::uint32_t HeaderLength = 0;
  std::uint16_t RecordLength = 0;
  // Bytes the whole header needs when fewer were given (Family only): read
  // that many from the start and parse again. 0 once they were.
  std::size_t Wanted = 0;
  std::vector<Field> Fields;
  std::size_t TerminatorAt = 0;         // where the descriptors end
  int Terminator = format::Terminator;  // the byte there, -1 when the header ends there
  Step Reached = Step::None;
  Refusal Refused = Refusal::None;
  std::string Message;  // what a refusal found: "the record count 2147483648 is beyond 2^31 - 1"
};

// Parses the header in bytes[0..size) of a file of fileSize bytes into out
// (emptied first). Refused is None on success, and then Reached is Done or,
// for Family, Wanted says how many bytes to give next. Every length and count
// is checked against the bytes given and the file's size, in arithmetic
// that cannot overflow, before it is used.
void Parse(const std::uint8_t* bytes, std::size_t size, std::int64_t fileSize,
           Acceptance acceptance, Header& out);

}  // namespace dbf::header
