// Steps the value module's sources share; not part of the public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "value/value.h"

namespace dbf::value {

// Parses a number (sign, digits, at most one '.', optional exponent; no
// surrounding spaces) into its written-out digits: count digits, the last
// scale of them after the point, the integer part without leading zeros.
// ErrInvalidValue when it is not a number, ErrOutOfRange when more than
// capacity digits would be needed; nothing is written then.
std::int16_t ParseDigits(std::string_view text, bool& negative, char* digits, std::size_t capacity,
                         std::uint16_t& count, std::uint16_t& scale);

enum class DecodeFault : std::uint8_t { None, NoCharacter, Cut, NoCodePage };

// Appends the UTF-8 text of bytes in the code page to out; on a fault out
// keeps the size it had.
DecodeFault Decode(const DbfCodePage& codePage, std::string_view bytes, std::string& out);

// Transcodes UTF-8 into at most capacity bytes of the code page at out and
// sets size. Longer text is ErrValueTooLarge unless cut, which stops at the
// last whole character that fits.
std::int16_t EncodeInto(const DbfCodePage& codePage, std::string_view utf8, char* out,
                        std::size_t capacity, bool cut, std::size_t& size);

// Reads one field of the given type from its bytes into out, whose Text,
// Code and Reason the caller has cleared: the rules of DbfReadValue.
void ReadField(const DbfCodePage& codePage, char type, std::string_view bytes, DbfValue& out,
               const DbfReadOptions& options);

// The readers of the dBase III types over a field's bytes, for the family's
// reader (value/family.cc): each sets Kind and what goes with it; the caller
// has reset out.
void ReadNumberBytes(std::string_view bytes, DbfValue& out);
void ReadDateBytes(std::string_view bytes, DbfValue& out);
void ReadLogicalBytes(std::string_view bytes, DbfValue& out);
void ReadMemoPointerBytes(std::string_view bytes, DbfValue& out);
void ReadCharacterBytes(const DbfCodePage& codePage, std::string_view bytes, DbfValue& out,
                        const DbfReadOptions& options);

// A timestamp's text (DbfTimestampText) into text, which has room for 23
// bytes; returns its length.
std::size_t TimestampChars(const DbfDate& date, std::uint32_t milliseconds, char* text);

// The batch decoder's Family columns (value/family_batch.cc): decodes rows
// rows of the records at records into column, whose Bytes are its own, and
// returns how many of them hold text; and one row's whole value, as
// DbfBatchReason gives it.
std::size_t DecodeFamilyColumn(DbfBatch& batch, DbfBatchColumn& column, const std::uint8_t* records,
                               std::size_t rows);
void FamilyColumnReason(const DbfBatch& batch, const DbfBatchColumn& column, std::int32_t row,
                        DbfValue& out);

}  // namespace dbf::value
