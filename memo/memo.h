// Memo files: the text of M fields, kept in 512-byte blocks in the .dbt
// file beside a table.
//
// Operations report through the table library's status pair, as the value
// layer does. Every block number and length read from a memo file is checked
// against the file's size before it is used: a memo is read up to its first
// 0x1A, never past the end of the file, into another memo or beyond the
// caller's limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/dbf.h"
#include "platform/platform.h"
#include "value/value.h"

inline constexpr std::size_t DbfMemoBlockSize = 512;
inline constexpr std::size_t DbfMemoDefaultLimit = std::size_t{16} * 1024 * 1024;

// The memo file of one table; its name comes from DbfMemoFileName (dbf.h).
struct DbfMemoFile {
  dbf::platform::File File;
  bool Available = false;                   // the memo file is open
  std::int16_t OpenError = 0;               // why it is not, when it is not
  std::uint32_t NextFree = 0;               // next-free block number as block 0 holds it
  std::int64_t Size = 0;                    // bytes in the file
  std::size_t Limit = DbfMemoDefaultLimit;  // longest memo a read returns
};

// Opens the memo file of the open table when one stands beside it. A missing
// or unreadable memo file is no failure of the table: Available stays false,
// OpenError says why, and every memo read reports ErrMemoUnavailable.
// DbfError is the reason it is unavailable, 0 when it opened.
void DbfMemoOpen(DbfMemoFile& memo, const DbfTable& table);

// Reads the memo of M field `field` of the record in RecordBuffer as UTF-8
// text, transcoded like C text. Null fields give a Null value; a pointer that
// is not a block number, a block beyond the file, a memo without terminator
// or longer than Limit give an Invalid value with its code in DbfError.
void DbfReadMemo(const DbfTable& table, DbfMemoFile& memo, const DbfCodePage& codePage, int field,
                 DbfValue& out);

// Stores text as a new memo at the next free block (after the file's real
// end when the header's next-free number lies below it), raises the
// next-free number, then puts the block number into the M field of the
// record in RecordBuffer. The memo reaches the file before the field points
// to it; on failure the record buffer is unchanged. Empty text is stored as an
// empty memo (it reads back as empty text); DbfWriteNull stores no memo.
void DbfWriteMemo(DbfTable& table, DbfMemoFile& memo, const DbfCodePage& codePage, int field,
                  std::string_view utf8);

// Closes the memo file (when open).
void DbfMemoClose(DbfMemoFile& memo);
