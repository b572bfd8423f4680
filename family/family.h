// The rest of the xBase family, read only: dBase IV, dBase 7, FoxPro 2.x and
// Visual FoxPro tables, dBase III tables beyond what DbfOpen takes (F fields,
// more than 128 fields, C fields longer than 255, records up to 65,535
// bytes), and their memo files (.dbt of dBase III and IV, FoxPro's .fpt).
//
// DbfFamilyOpen distrusts every header byte as DbfOpen does: every length and
// count is checked against the bytes read, in arithmetic that cannot
// overflow, before anything is obtained. A refusal leaves its code in
// DbfError and a sentence naming what was found in Message. Records are read
// through the table library (DbfReadRecord(table.Table, n)); values through
// DbfReadFamilyValue. Nothing is ever written: the table's file refuses
// every write (IoAccessDenied), and the family's own write calls refuse with
// ErrFamilyReadOnly before anything is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbf.h"
#include "memo/memo.h"
#include "value/value.h"

// The memo file a family table keeps its memos in.
enum class DbfFamilyMemoKind : std::uint8_t {
  None,      // the table has no memo field
  DbaseIII,  // .dbt of 512-byte blocks, memos ended by 0x1A
  DbaseIV,   // .dbt, its block size in the header, memos with a length
  FoxPro,    // .fpt, big-endian, any block size, typed memos
};

// The memo file of an open family table.
struct DbfFamilyMemo {
  DbfFamilyMemoKind Kind = DbfFamilyMemoKind::None;
  DbfMemoFile File;        // Available, OpenError, Size, Limit, BlockSize
  std::string Name;        // the file found (or looked for)
  std::string OpenReason;  // why it is unavailable, for messages ("block size 0")
};

// An open family table. Table holds the records: its HeaderLength,
// RecordLength, RecordCount, RecordBuffer and file, opened shared and
// read-only; its Fields stay empty, since DbfField cannot hold the family's
// lengths and types: Fields here are the table's.
struct DbfFamilyTable {
  DbfTable Table;
  std::vector<DbfFamilyField> Fields;  // every field in record order, _NullFlags included
  DbfFamilyVersion Version = DbfFamilyVersion::DbaseIII;
  std::uint8_t VersionByte = 0;
  std::uint8_t TableFlags = 0;      // header byte 28 (Visual FoxPro: 0x02 has memo, 0x04 database)
  std::uint8_t LanguageDriver = 0;  // header byte 29 (0 in dBase II)
  std::string LanguageDriverName;   // dBase 7: the header's driver name ("DBWINUS0"), else empty
  int NullFlagsField = -1;          // index of _NullFlags in Fields, -1 for none
  // The byte behind the descriptors: 0x0D, or 0x00 or 0x0A where the fields
  // fill the record already; -1 when the header ends with the descriptors.
  int Terminator = 0x0D;
  DbfFamilyMemo Memo;
  std::string Message;  // why the last open refused: "version byte 0x7B is none of the family's"
};

// Opens the table at fileName. On success the handle holds the records
// (State Opened, RecordCount as the header counts them), the fields, and the
// memo file when the table has memo fields: looked for beside the table as
// .dbt (dBase III, IV, 7) or .fpt (FoxPro), in the table's case of the
// extension and then in the other; a missing or unreadable one leaves
// Memo.File.Available false and its reads invalid (ErrMemoUnavailable),
// and the table opens. Refusals: ErrFamilyVersion for a version byte of no
// table, ErrFamilyHeader for a header whose lengths or counts do not add up
// (cut short, descriptors beyond it, no terminator, a backlink cut short, a
// count beyond 2^31 - 1), ErrFamilyField for a field no table holds (a
// length of 0, a binary type of the wrong width, fields beyond the record,
// _NullFlags too short for its bits), each with Message naming the bytes;
// I/O codes as DbfOpen gives them. A journal an interrupted transaction
// left beside the table is played back first, as DbfOpen does
// (DbfRecoverJournal; ErrHotJournal when this handle cannot). A refused
// open holds no file and no buffer. IoAlreadyOpen, touching nothing, while
// the handle is open.
void DbfFamilyOpen(DbfFamilyTable& table, std::string_view fileName);

// Closes the memo file and the table; nothing is written.
void DbfFamilyClose(DbfFamilyTable& table);

// Chooses the code page as DbfCodePageOpen does (the caller's, the .cpg,
// byte 29), and then dBase 7's language driver name when it names one
// ("DB437US0" CP437, "DB850..." CP850, "DBWIN..." CP1252); codePage.Source
// is then DriverName.
void DbfFamilyCodePageOpen(DbfCodePage& codePage, const DbfFamilyTable& table,
                           std::string_view callerName = {});

// The code page a dBase 7 language driver name names, empty for none.
std::string DbfFamilyDriverCodePage(std::string_view driverName);

// Reads field (an index into Fields) of the record in Table.RecordBuffer by
// the family's rules, memos included: a text memo as UTF-8 Text, a binary
// one (G, P, W, a dBase IV or 7 B, a binary-flagged M) as Binary bytes. Null
// by _NullFlags or a blank spelling; Invalid with its code and reason (a memo
// pointer beyond the memo file, "binary memo in a text field"). DbfError is
// 0 or the invalid value's code; ErrNoSuchField for an index outside Fields.
void DbfReadFamilyValue(DbfFamilyTable& table, const DbfCodePage& codePage, int field,
                        DbfValue& out, const DbfReadOptions& options = {});

// The family's handles are read only: these refuse with ErrFamilyReadOnly
// and touch neither the file nor the record buffer.
void DbfFamilyWriteRecord(DbfFamilyTable& table, std::int32_t n);
void DbfFamilyAppendRecord(DbfFamilyTable& table);

// Batch decoding (value/value.h): prepares batch's columns (indexes into
// table.Fields) for the table, as DbfBatchPrepareFamily does; the table must
// outlive the batch's decodes.
void DbfFamilyBatchPrepare(DbfBatch& batch, const DbfFamilyTable& table,
                           const DbfCodePage& codePage);
// Sets the batch's memo reader to the table's memo file: the memo columns
// that ask for text then hold the memos as DbfReadFamilyValue reads them.
// One thread at a time decodes through it.
void DbfFamilyUseInBatch(DbfBatch& batch, DbfFamilyTable& table);

// A second, read-only handle on an open family table's memo file, for a batch
// decoded on another thread while the table is used on its own: Memo holds
// the copy (DbfMemoOpenCopy), Table the table whose fields it serves, which
// must outlive it. A memo file that is unavailable gives an unavailable copy
// with the same reason. DbfError: why the copy failed.
struct DbfFamilyMemoCopy {
  const DbfFamilyTable* Table = nullptr;
  DbfFamilyMemo Memo;
};
void DbfFamilyMemoOpenCopy(const DbfFamilyTable& table, DbfFamilyMemoCopy& copy);
// As DbfFamilyUseInBatch, through the copy's handle.
void DbfFamilyUseCopyInBatch(DbfBatch& batch, DbfFamilyMemoCopy& copy);

// The names of the fields of a table DbfOpen opened, as the family reads
// them: a name area without NUL is an 11-character name, where DbfField's
// Name keeps 10. Read from the header on the table's file; names holds one
// entry per field of table.Fields. On a failed read (DbfError the I/O code)
// names holds the DbfField names.
void DbfFamilyFieldNames(DbfTable& table, std::vector<std::string>& names);

// The index of the first earlier name that names[i] repeats, compared as
// DbfUniqueNames compares them; -1 when it repeats none.
int DbfRepeatedName(const std::vector<std::string>& names, std::size_t i);

// Field names made unique for consumers whose keys must be (JSON Lines, SQL,
// SQLite columns): names are compared without regard to ASCII case, as the
// table does; a later repeat of a name gets _2, _3, ... (the first free one,
// also free of every other name and of reserved). renamed learns "old as
// new" for each.
std::vector<std::string> DbfUniqueNames(const std::vector<std::string>& names,
                                        const std::vector<std::string>& reserved,
                                        std::vector<std::string>& renamed);

// Whether DbfOpen refuses the open table for what it is rather than for a
// damaged header: a version byte other than dBase II's and III's (0x02,
// 0x03, 0x83), or, when types is true, a field of a type dBase III has not
// (F, I, B, ...). Programs that open with DbfOpen and turn to the family
// opener when it refuses keep DbfOpen's refusal when this is false.
bool DbfFamilyBeyondDbaseIII(const DbfFamilyTable& table, bool types = true);
