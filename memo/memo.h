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
  std::size_t Limit = DbfMemoDefaultLimit;  // longest memo a read returns or a write stores
  // Bytes per block for reads: 512 in dBase III; the family's memo files
  // (family/family.h) set theirs. Writes always use 512-byte blocks.
  std::uint32_t BlockSize = DbfMemoBlockSize;
  std::string Stored;  // internal: the stored bytes of the memo last read or written
  // Internal: the status of the size learnt at the start of a batch's block
  // (0 when Size holds it); the block's memo reads are bounded by it.
  std::int16_t BlockSizeCode = 0;
};

// Where the memo that starts at a block ends, or why it has no end: what a
// checker reports for one pointer.
struct DbfMemoSpan {
  std::uint32_t Block = 0;  // the memo's first block
  std::int64_t Start = 0;   // its first byte in the memo file
  std::int64_t Length = 0;  // stored bytes before the terminator, or read before the stop
  std::int16_t Code = 0;    // 0 when a 0x1A ends it within the file and the limit
  std::string_view Reason;  // why not, for messages ("memo block beyond the memo file")
};

// Opens the memo file of the open table when one stands beside it: the name
// DbfMemoFileName gives, else the same name with its extension in the other
// case (T.DBF with t.dbt, as the .cpg is looked up). A missing
// or unreadable memo file is no failure of the table: Available stays false,
// OpenError says why, and every memo read reports ErrMemoUnavailable.
// DbfError is the reason it is unavailable, 0 when it opened.
void DbfMemoOpen(DbfMemoFile& memo, const DbfTable& table);

// Reads the memo of M field `field` of the record in RecordBuffer as UTF-8
// text, transcoded like C text: Kind Text, MemoBlock its first block. Null
// fields give a Null value; a pointer that is not a block number, a block
// beyond the file, a memo without terminator or longer than Limit give an
// Invalid value with its code in DbfError (ErrMemoUnavailable when the memo
// file is not open). ErrNoSuchField and ErrWrongType for a field index
// outside the fields or a field that is not M.
void DbfReadMemo(const DbfTable& table, DbfMemoFile& memo, const DbfCodePage& codePage, int field,
                 DbfValue& out);

// Stores text as a new memo behind the memo file's real end (the next free
// block when the header's number is right; whatever it says, no memo is
// overwritten and no hole is left), raises the next-free number, then puts
// the block number into the M field of the record in RecordBuffer. The memo
// reaches the file before the field points to it; on failure the record
// buffer is unchanged. Empty text is stored as an empty memo (it reads back
// as empty text); DbfWriteNull stores no memo.
// Text holding U+001A or U+0000 is refused with ErrInvalidValue (see
// DbfWriteMemoBytes), and so is a block number the field is too narrow for
// (ErrValueTooLarge) and text longer than Limit once transcoded
// (ErrMemoTooLong), before anything is written. ErrMemoUnavailable when the
// memo file is not open.
void DbfWriteMemo(DbfTable& table, DbfMemoFile& memo, const DbfCodePage& codePage, int field,
                  std::string_view utf8);

// Makes the memo file's data durable (fdatasync). Writes reach the file in
// order without it; call it before writing the record that points to a new
// memo when the pair must survive a power loss, not only a crash.
// IoFileNotOpen when the memo file is not open.
void DbfMemoFlush(DbfMemoFile& memo);

// Closes the memo file (when open).
void DbfMemoClose(DbfMemoFile& memo);

// Makes copy a second, read-only handle on memo's open file (its lock and
// what memo learnt of it), for reads on another thread while memo is used
// on its own; close it with DbfMemoClose, which leaves memo as it is. A memo
// file that is unavailable gives an unavailable copy with the same reason.
// DbfError: IoFileInUse inside a transaction, or why the copy failed.
void DbfMemoOpenCopy(const DbfMemoFile& memo, DbfMemoFile& copy);

// The stored bytes (not transcoded) of the memo that starts at block, up to
// its first 0x1A. span says where it lies. ErrMemoUnavailable when the memo
// file is not open, ErrInvalidValue for block 0 (the header), ErrMemoBeyondEnd
// for a block at or beyond the file's end, ErrMemoUnterminated for a memo
// that reaches the end of the file or a NUL-padded block end without a 0x1A,
// ErrMemoTooLong past Limit; bytes then holds what was read before the stop.
void DbfReadMemoBytes(DbfMemoFile& memo, std::uint32_t block, std::string& bytes,
                      DbfMemoSpan& span);

// Stores bytes (already in the table's code page) as a new memo behind the
// memo file's real end and raises the next-free number; block learns where it
// starts. Refuses with ErrInvalidValue bytes holding 0x1A (it would end the
// memo) or NUL (it would read back as block padding), with ErrMemoTooLong
// bytes longer than Limit; on any failure block 0 holds the next-free number
// it held, and no existing memo is touched.
void DbfWriteMemoBytes(DbfMemoFile& memo, std::string_view bytes, std::uint32_t& block);

// Makes batch's M columns that ask for text read it from memo, as
// DbfReadMemo reads it (the same checks, reasons and limit). The memo file
// must outlive the batch's decodes; while it does, one thread at a time
// decodes through the batch.
void DbfMemoUseInBatch(DbfBatch& batch, DbfMemoFile& memo);
