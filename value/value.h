// Typed field values, the deletion flag and code pages.
//
// The table library moves records as raw bytes; this layer turns the bytes of
// one field of the record in a handle's RecordBuffer into a value and back.
// Every read has one of three outcomes (a value, null, or invalid with its
// reason, the raw bytes kept); every write stores exactly the value asked for
// or refuses with a status and leaves the record buffer unchanged.
//
// Operations report through the table library's status pair (DbfError and
// DbfOk): they clear DbfError on entry and end with DbfOk = (DbfError == 0).
// A read whose outcome is invalid leaves the invalid value's code in DbfError.
// Nothing throws.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbf.h"

// ---------------------------------------------------------------------------
// Status codes of the value and memo layers. Together with the I/O codes,
// the table library's codes and the heap's 203 they form one numbering in
// which no code means two things; platform/codes.def lists every one, with a
// comment each, and DbfStatusText describes every one of them.
// ---------------------------------------------------------------------------
#define DBF_VALUE_CODE(name, number, python, text) inline constexpr std::int16_t name = number;
#include "platform/codes.def"

// A description of any status code, for messages ("Invalid field value"):
// an I/O code's text as IoCodeText gives it, "I/O fault" for a number below
// 128 that is no code, "Unknown status" for any other.
std::string_view DbfStatusText(std::int16_t code);

// One status code as platform/codes.def lists it: its name, its number and
// the Python package's exception class for it (Error, or a subclass).
struct DbfStatusCode {
  std::string_view Name;
  std::int16_t Code = 0;
  std::string_view PythonClass;
};

// Every status code, in the list's order, so that programs can list or map
// them (the Python package's codes and exception classes come from here).
// DbfStatusText gives each one's text.
inline constexpr std::array DbfStatusCodes = {
#define DBF_CODE_ENTRY(name, number, python, text) DbfStatusCode{#name, number, #python},
#define DBF_IO_CODE DBF_CODE_ENTRY
#define DBF_RUN_TIME_CODE(name, number, python, text, status) \
  DBF_CODE_ENTRY(name, number, python, text)
#define DBF_TABLE_CODE DBF_CODE_ENTRY
#define DBF_VALUE_CODE DBF_CODE_ENTRY
#define DBF_FAMILY_CODE DBF_CODE_ENTRY
#define DBF_BATCH_CODE DBF_CODE_ENTRY
#include "platform/codes.def"
#undef DBF_CODE_ENTRY
};

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

// An exact decimal: sign, digits and scale, never a binary floating-point
// number. Digits holds DigitCount ASCII digits, the last Scale of them after
// the decimal point; the integer part has no leading zeros (it may be empty).
// A field of 255 bytes, or an exponent written out, needs at most 255 digits.
struct DbfDecimal {
  static constexpr std::size_t MaxDigits = 255;
  bool Negative = false;  // never set for a zero
  std::uint16_t DigitCount = 0;
  std::uint16_t Scale = 0;
  std::array<char, MaxDigits + 1> Digits{};
};

// Parses a decimal from text in the forms a numeric field may hold (optional
// sign, digits with at most one '.', optional exponent; surrounding spaces
// ignored). ErrInvalidValue when the text is not a number, ErrOutOfRange when
// its written-out form would need more than 255 digits.
void DbfParseDecimal(std::string_view text, DbfDecimal& out);

// The canonical text: optional '-', integer digits without leading zeros (at
// least "0"), then '.' and the fraction digits as stored ("-0.5", "12.50").
std::string DbfDecimalText(const DbfDecimal& value);
// Writes the canonical text into out (at least 258 bytes) and returns its size.
std::size_t DbfDecimalText(const DbfDecimal& value, char* out);

// The value as a 64-bit integer; ErrOutOfRange when it has a non-zero
// fractional part or does not fit (out is then 0).
void DbfDecimalToInt64(const DbfDecimal& value, std::int64_t& out);
// The nearest double; ErrOutOfRange when the value is beyond the double range.
void DbfDecimalToDouble(const DbfDecimal& value, double& out);

struct DbfDate {
  std::int16_t Year = 0;  // 1..9999
  std::uint8_t Month = 0;
  std::uint8_t Day = 0;
};

// The date's text, YYYY-MM-DD, at out (10 bytes); returns 10.
std::size_t DbfDateText(const DbfDate& date, char* out);

enum class DbfValueKind : std::uint8_t {
  Null,     // the field holds no value
  Text,     // C field: Text
  Number,   // N field: Number
  Date,     // D field: Date
  Logical,  // L field: Logical
  Memo,     // M field: MemoBlock, the memo's first block (the memo module reads it)
  Invalid,  // neither a value nor null: Code and Reason tell why, Raw holds the bytes
  // The family's further kinds (family/family.h reads them).
  Integer,    // I and + fields: Integer
  Double,     // B (Visual FoxPro) and O fields: Double, finite
  Timestamp,  // T and @ fields: Date and Milliseconds since midnight
  Binary,  // Q, G, P, W, binary memos, binary-flagged C, M, V, unknown types: Text holds the bytes
};

// One field's value. Reuse one object across reads: its text keeps its
// capacity, so that reading into it needs no allocation once it is grown.
struct DbfValue {
  DbfValueKind Kind = DbfValueKind::Null;
  DbfDecimal Number;
  DbfDate Date;
  bool Logical = false;
  std::uint32_t MemoBlock = 0;
  std::string Text;          // UTF-8
  std::int16_t Code = 0;     // for Invalid: ErrInvalidValue, ErrNoCharacter, ErrNoCodePage, ...
  std::string Reason;        // for Invalid: "not a number", "no such date", ...
  std::string_view Raw;      // the field's bytes in RecordBuffer (until the buffer changes)
  std::int64_t Integer = 0;  // for Integer
  double Double = 0;         // for Double
  std::uint32_t Milliseconds = 0;  // for Timestamp: 0..86,399,999 after midnight
};

// ---------------------------------------------------------------------------
// Code pages
// ---------------------------------------------------------------------------

// LanguageDriver is header byte 29; DriverName dBase 7's language driver
// name (header bytes 32-63), which names the page where byte 29 does not.
enum class DbfCodePageSource : std::uint8_t { None, Caller, Cpg, LanguageDriver, DriverName };

// The code page of one open table and the converters built for it. Built once
// per table by DbfCodePageOpen; single-byte pages are served from tables of
// 256 entries, so that decoding text makes no call into the converter.
struct DbfCodePage {
  std::uint8_t LanguageDriver = 0;  // byte 29 of the header, 0 when not stated
  bool HasCpg = false;              // a .cpg file stands beside the table
  std::string Cpg;                  // its content, trimmed
  DbfCodePageSource Source = DbfCodePageSource::None;
  std::string Name;  // the code page in use ("CP850", "UTF-8"), empty for none
  // Converter state, filled by DbfCodePageOpen.
  bool SingleByte = false;
  bool Utf8 = false;
  std::array<std::uint32_t, 256> Decode{};  // code point per byte; 0xFFFFFFFF for none
  std::string Encode;                       // internal: code point to byte lookup
  // Internal: the UTF-8 bytes of each byte's character in the low three
  // bytes, their count in the top byte (0 for none); and whether bytes below
  // 0x80 are ASCII, so that runs of them are copied as they are.
  std::array<std::uint32_t, 256> DecodeUtf8{};
  bool AsciiSame = false;
};

// Learns byte 29 and the .cpg of the open table and chooses the code page in
// use: the caller's name when given, else the .cpg when it names a page the
// system knows, else byte 29 when it is a known language driver, else none.
// ErrUnknownCodePage when the caller names a page the system cannot convert
// (codePage is then left without one).
void DbfCodePageOpen(DbfCodePage& codePage, const DbfTable& table,
                     std::string_view callerName = {});

// The code page a language driver ID names ("CP850"), empty when unknown.
std::string_view DbfLanguageDriverCodePage(std::uint8_t id);
// The language driver ID of a code page name, 0 when it has none.
std::uint8_t DbfCodePageLanguageDriver(std::string_view name);

// Creates the table as DbfCreate does and records codePage in it: byte 29
// gets the page's language driver ID, and a .cpg is written for UTF-8 and
// pages without an ID. An empty codePage creates exactly what DbfCreate does.
// ErrUnknownCodePage, creating nothing, for a page the system cannot convert.
void DbfCreateWithCodePage(DbfTable& table, std::string_view fileName, std::int16_t fieldCount,
                           DbfField* fields, std::string_view codePage);

// ---------------------------------------------------------------------------
// Fields and the deletion flag
// ---------------------------------------------------------------------------

// The index of the field named name, compared without regard to ASCII case;
// -1 and ErrNoSuchField when there is none.
int DbfFindField(const DbfTable& table, std::string_view name);

// Whether the record in the buffer is marked deleted ('*'). Both give the
// not-open code for a handle without a record buffer.
bool DbfIsDeleted(const DbfTable& table);
// Marks (or unmarks) the record in the buffer deleted; changes byte 0 alone.
void DbfMarkDeleted(DbfTable& table, bool deleted);

// Checks that report what a read accepts but a careful writer would not
// have stored. Whether byte 0 of the record in the buffer is '*' or ' '
// (any other byte reads as live).
bool DbfDeletionFlagIsValid(const DbfTable& table);
// Whether a number read from field keeps to its descriptor: at most
// Decimals fraction digits, and its text as DbfWriteDecimal lays it out fits
// the field's width.
bool DbfNumberFitsField(const DbfField& field, const DbfDecimal& value);

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

struct DbfReadOptions {
  bool KeepTrailing = false;  // C fields: keep trailing spaces and NULs
};

// Reads field (an index into table.Fields) of the record in RecordBuffer.
// DbfError is 0 for a value or null, the invalid value's Code for an invalid
// one, ErrNoSuchField for an index outside the fields, the not-open code when
// the field lies beyond the record buffer. Only the members that go with
// Kind are set. A C field has no null: blank text reads as empty Text.
void DbfReadValue(const DbfTable& table, const DbfCodePage& codePage, int field, DbfValue& out,
                  const DbfReadOptions& options = {});

// Transcodes bytes of the table's code page to UTF-8, appending to out.
// ErrNoCharacter or ErrNoCodePage (out then unchanged) for a byte the page
// cannot give; the memo module decodes memo text through it.
void DbfDecodeText(const DbfCodePage& codePage, std::string_view bytes, std::string& out);
// Transcodes UTF-8 to the table's code page, appending to out. ErrNoCharacter
// for a character the page cannot hold, ErrInvalidValue for text that is not
// UTF-8, ErrNoCodePage for non-ASCII text and no page.
void DbfEncodeText(const DbfCodePage& codePage, std::string_view utf8, std::string& out);

// ---------------------------------------------------------------------------
// Writing: each stores exactly the value or refuses and leaves RecordBuffer
// unchanged. ErrWrongType for a value the field's type cannot hold,
// ErrValueTooLarge for one that does not fit its width.
// ---------------------------------------------------------------------------

// Null: spaces for C, N and D; '?' for L; spaces (no memo) for M.
void DbfWriteNull(DbfTable& table, int field);
// C fields. Text longer than the field is refused unless cut is set; it is
// then cut on a character boundary.
void DbfWriteText(DbfTable& table, const DbfCodePage& codePage, int field, std::string_view utf8,
                  bool cut = false);
// N fields from an exact number, stored exactly or refused: a value with a
// non-zero digit beyond the field's decimals is refused with
// ErrValueTooLarge unless round is set, and then rounded half away from zero
// on the decimal digits (1.005 gives 1.01 in N(5,2)). Trailing zeros beyond
// the decimals lose nothing (1.50 stores 1.5 in N(4,1)). The text form takes
// what DbfParseDecimal takes.
void DbfWriteDecimal(DbfTable& table, int field, const DbfDecimal& value, bool round = false);
void DbfWriteNumberText(DbfTable& table, int field, std::string_view text, bool round = false);
void DbfWriteInteger(DbfTable& table, int field, std::int64_t value);
// A double is an approximation: its shortest decimal that reads back as
// value, always rounded half away from zero to the field's decimals; NaN and
// the infinities are refused with ErrInvalidValue.
void DbfWriteDouble(DbfTable& table, int field, double value);
// D fields: real dates of years 1 to 9999 (ErrInvalidValue otherwise).
void DbfWriteDate(DbfTable& table, int field, const DbfDate& value);
// L fields: 'T' or 'F'.
void DbfWriteLogical(DbfTable& table, int field, bool value);
// M fields: the block number of a memo already stored in the memo file.
void DbfWriteMemoBlock(DbfTable& table, int field, std::uint32_t block);

// ---------------------------------------------------------------------------
// Batch decoding: a run of records and a chosen set of fields into column
// buffers, with the rules of DbfReadValue (the same three outcomes, the same
// canonical texts and reasons), one call per run rather than per field and
// no allocation per record once the buffers have grown.
//
// Each column holds, for the Rows records of the last decode, one entry per
// row in each buffer its Outputs ask for, Arrow-like:
//   Null[i], Invalid[i]  1 or 0: the field holds no value / bytes that are
//                        neither a value nor null (Code[i] says why, and
//                        DbfBatchReason gives the reason and the raw bytes);
//   Text                 UTF-8 of row i at Bytes[Offsets[i]..Offsets[i+1]):
//                        C and memo text, N's canonical text, D as YYYY-MM-DD;
//   Int64                N: the value when it is a whole number that fits (Fits[i]),
//                        D: days since 1970-01-01, L: 1 or 0, M: the memo's block;
//   Double               N: the nearest double.
// A null or invalid row has empty text and zeros. Every buffer is filled for
// every row (nothing left over from an earlier decode).
//
// Threads: a batch touches no handle while it decodes a block the caller
// read, so threads may decode blocks of one table at once, each with its own
// DbfBatch, sharing the table and the code page (which they only read). A
// batch with a memo reader reads the memo file: one thread at a time then.
// ---------------------------------------------------------------------------

// ErrBatchNotPrepared: batch not prepared for this table; ErrBatchBadBlock:
// block not a whole number of records (platform/codes.def).
#define DBF_BATCH_CODE(name, number, python, text) inline constexpr std::int16_t name = number;
#include "platform/codes.def"

// What a column holds. Further kinds (the family's integers, currency,
// datetimes, binary) are added behind these.
enum class DbfColumnKind : std::uint8_t {
  Text,     // C
  Number,   // N
  Date,     // D
  Logical,  // L
  Memo,     // M: block numbers, and the memo's text when the batch has a memo reader
  Unknown,  // a field type the value layer does not know: every row Invalid (ErrWrongType)
  Family,   // a family table's field read by DbfReadFamilyBytes; its Value says what rows hold
};

// Which buffers a column fills (a bit set); Null, Invalid and Code always.
inline constexpr std::uint8_t DbfOutText = 1;    // Offsets and Bytes
inline constexpr std::uint8_t DbfOutInt64 = 2;   // Int64 (and Fits for N); not for C
inline constexpr std::uint8_t DbfOutDouble = 4;  // Double (N)

// A column buffer: it grows without setting its new entries, every one of
// which a decode then fills.
template <typename T>
using DbfColumnBuffer = std::vector<T, dbf::platform::UninitializedAllocator<T>>;

struct DbfBatchColumn {
  // Chosen by the caller before DbfBatchPrepare.
  int Field = -1;  // index into table.Fields
  std::uint8_t Outputs = DbfOutText;
  // Set by DbfBatchPrepare.
  DbfColumnKind Kind = DbfColumnKind::Text;
  // Filled by each decode: Rows entries (Offsets Rows + 1); the buffers an
  // Outputs bit does not ask for are left empty.
  DbfColumnBuffer<std::uint8_t> Null;
  DbfColumnBuffer<std::uint8_t> Invalid;
  DbfColumnBuffer<std::int16_t> Code;  // 0 for a value or null
  DbfColumnBuffer<std::int64_t> Offsets;
  DbfColumnBuffer<char> Bytes;
  DbfColumnBuffer<std::int64_t> Int64;
  DbfColumnBuffer<std::uint8_t> Fits;  // N: Int64 holds the value
  DbfColumnBuffer<double> Double;
  std::int32_t InvalidCount = 0;  // rows of the last decode with Invalid set
  // Family columns: what a row that is neither null nor invalid holds
  // (Integer, Double, Number, Timestamp, Date, Logical, Text or Binary).
  DbfValueKind Value = DbfValueKind::Text;
  // Internal: the field's type and place in the record.
  char Type = 'C';
  std::uint32_t Offset = 0;
  std::uint32_t Length = 0;
};

// Reads the memo that starts at block and appends its text, transcoded from
// codePage to UTF-8, to out; returns 0, or the invalid value's code with
// reason set (out then unchanged). memo/memo.h gives one over a table's memo
// file (DbfMemoUseInBatch).
using DbfMemoTextReader = std::int16_t (*)(void* context, const DbfCodePage& codePage,
                                           std::uint32_t block, std::string& out,
                                           std::string& reason);
// Called once at the start of each decode that reads memo text, before the
// first memo of its block: a reader learns there what it may keep for the
// block (memo/memo.h learns the memo file's size once per block).
using DbfMemoBlockStart = void (*)(void* context);

struct DbfFamilyField;
enum class DbfFamilyVersion : std::uint8_t;
// Reads the memo of field (an index into the family table's fields) whose
// pointer out holds (Kind Memo, MemoBlock) and leaves out as
// DbfReadFamilyValue does: Text, Binary or Invalid. family/family.h gives
// one over a family table (DbfFamilyUseInBatch).
using DbfFamilyMemoReader = void (*)(void* context, const DbfCodePage& codePage, int field,
                                     DbfValue& out);

struct DbfBatch {
  std::vector<DbfBatchColumn> Columns;
  DbfReadOptions Options;
  // Memo text for M columns asking for DbfOutText; without a reader an M
  // column's rows with a block number are Invalid (ErrMemoUnavailable).
  DbfMemoTextReader MemoReader = nullptr;
  DbfMemoBlockStart MemoStart = nullptr;  // may be null
  void* MemoContext = nullptr;
  // Filled by each decode.
  std::int32_t Rows = 0;
  std::int32_t FirstRecord = 0;           // record number of row 0 (DbfBatchRead), else 0
  DbfColumnBuffer<std::uint8_t> Deleted;  // 1 when the record's flag is '*'
  // Internal: the table's layout, the code page, and the records of the
  // last decode (the caller's block, or Block for DbfBatchRead).
  const DbfCodePage* CodePage = nullptr;
  std::uint16_t RecordLength = 0;
  const std::uint8_t* Records = nullptr;
  DbfColumnBuffer<std::uint8_t> Block;
  // Family tables (DbfBatchPrepareFamily): their fields (the caller's, which
  // must outlive the decodes), version and _NullFlags bytes, and the reader
  // of their memos.
  const std::vector<DbfFamilyField>* FamilyFields = nullptr;
  DbfFamilyVersion FamilyVersion{};
  std::uint32_t NullFlagsOffset = 0;
  std::uint32_t NullFlagsLength = 0;  // 0: the table has no _NullFlags
  DbfFamilyMemoReader FamilyMemoReader = nullptr;
  void* FamilyMemoContext = nullptr;
};

// Adds a column for field (an index into table.Fields) filling outputs;
// DbfBatchPrepare then checks it.
void DbfBatchAddColumn(DbfBatch& batch, int field, std::uint8_t outputs = DbfOutText);

// Checks each column's Field against the table and sets its Kind and place;
// keeps a pointer to codePage, which must outlive the batch's decodes.
// ErrNoSuchField (the batch is then not prepared) for a field not in the
// table or one that lies beyond the record.
void DbfBatchPrepare(DbfBatch& batch, const DbfTable& table, const DbfCodePage& codePage);

// Decodes count records laid end to end at records (each RecordLength bytes,
// as they stand in the file). The block must stay unchanged while
// DbfBatchReason may be asked about it. ErrBatchNotPrepared when the batch
// was not prepared. DbfError is 0 when every row was decoded, invalid rows
// included: they are in the masks.
void DbfBatchDecode(DbfBatch& batch, const std::uint8_t* records, std::size_t count);

// Reads up to count records from record first on through the handle (one
// read of the whole run) into the batch's own block and decodes them; Rows
// is how many there were before RecordCount. ErrBeyondEof for first above
// RecordCount, ErrPartialRecord when the file ends inside the run (the whole
// records before it are decoded), the invalid position code for first below
// 1, I/O codes as DbfReadRecord gives them. The handle's RecordBuffer is not
// touched.
void DbfBatchRead(DbfBatch& batch, DbfTable& table, std::int32_t first, std::int32_t count);

// The whole value of one row of a column, as DbfReadValue gives it for that
// record (the reason and raw bytes of an invalid one); for an M column that
// asks for text, as DbfReadMemo gives it (the memo's text or its reason,
// through the batch's memo reader). Sets DbfError as those do; the not-open
// code for a row or column the last decode does not hold.
void DbfBatchReason(const DbfBatch& batch, std::size_t column, std::int32_t row, DbfValue& out);

// ---------------------------------------------------------------------------
// The rest of the xBase family (read). The family's opener (family/family.h)
// reads dBase IV, dBase 7, FoxPro and Visual FoxPro tables; the rules of the
// types they add are here, one small function over a field's bytes and its
// descriptor, so that a loop over many records can call it. N, F, C, D, L and
// memo pointers read by the rules above.
// ---------------------------------------------------------------------------
// ErrFamilyVersion, ErrFamilyHeader, ErrFamilyField, ErrFamilyReadOnly
// (platform/codes.def).
#define DBF_FAMILY_CODE(name, number, python, text) inline constexpr std::int16_t name = number;
#include "platform/codes.def"

// How the version byte says the table's fields and memo pointers are encoded.
enum class DbfFamilyVersion : std::uint8_t {
  DbaseII,       // 0x02
  DbaseIII,      // 0x03, 0x83 (and dBase IV without memo fields)
  DbaseIV,       // 0x8B, 0xCB, 0x43, 0x63
  Dbase7,        // 0x04, 0x8C
  FoxPro,        // 0xF5, 0xFB
  VisualFoxPro,  // 0x30, 0x31, 0x32
};

// Visual FoxPro field flags, descriptor byte 18.
inline constexpr std::uint8_t DbfFieldSystem = 0x01;         // a system field (_NullFlags)
inline constexpr std::uint8_t DbfFieldNullable = 0x02;       // may be null: takes a _NullFlags bit
inline constexpr std::uint8_t DbfFieldBinary = 0x04;         // C, M, V: bytes, never transcoded
inline constexpr std::uint8_t DbfFieldAutoIncrement = 0x08;  // I: the table counts it up

// One field of a family table. Lengths are 16 bits: a C field may be longer
// than 255 and a record holds up to 65,535 bytes.
struct DbfFamilyField {
  DbfText<32> Name;  // up to 10 characters, 32 in dBase 7
  char Type = 'C';
  std::uint16_t Length = 0;
  std::uint8_t Decimals = 0;    // as stored (for a C field longer than 255, its length's high byte)
  std::uint32_t Offset = 0;     // first byte in the record; 1 for the first field
  std::uint8_t Flags = 0;       // Visual FoxPro's flags above; 0 in the other versions
  bool Hidden = false;          // a system field (_NullFlags, type 0): no value of the table's
  std::int16_t NullBit = -1;    // the _NullFlags bit that makes it null, -1 for none
  std::int16_t LengthBit = -1;  // V, Q: the _NullFlags bit saying the last byte holds the length
  std::uint32_t AutoIncrementNext = 0;  // Visual FoxPro and dBase 7 autoincrement fields
  std::uint8_t AutoIncrementStep = 0;   // Visual FoxPro
};

// Reads one field of the family by its bytes: nullFlags holds the record's
// _NullFlags bytes (empty when the table has none). Sets out as
// DbfReadValue does: a value, Null, or Invalid with its code and reason; a
// memo pointer gives Kind Memo and its MemoBlock (the family module reads the
// memo). DbfError is 0 or the invalid value's code.
void DbfReadFamilyBytes(DbfFamilyVersion version, const DbfFamilyField& field,
                        const DbfCodePage& codePage, std::string_view bytes,
                        std::string_view nullFlags, DbfValue& out,
                        const DbfReadOptions& options = {});

// Whether fields of the type hold memo pointers in this version: M, G, P, W,
// and B in dBase IV and 7 (a double in Visual FoxPro).
bool DbfFamilyIsMemoType(DbfFamilyVersion version, char type);

// Text as stored, nothing trimmed, transcoded as C text is: Kind Text, or
// Invalid with the C rules' code and reason. Raw is left as it is. The family
// module reads a text memo through it.
void DbfReadTextBytes(const DbfCodePage& codePage, std::string_view bytes, DbfValue& out);

// Whether bit (from the lowest bit of the first byte on) is set in flags;
// false for a bit beyond them.
bool DbfNullFlagSet(std::string_view flags, int bit);

// The text a timestamp is written out as: YYYY-MM-DDTHH:MM:SS, then .mmm
// only when the milliseconds are not a whole second.
std::string DbfTimestampText(const DbfDate& date, std::uint32_t milliseconds);
// The shortest decimal text that reads back as the double.
std::string DbfDoubleText(double value);

// ---------------------------------------------------------------------------
// Batch decoding of family tables: the columns of DbfBatch above, for the
// fields of a family table (DbfFamilyField), each row by the rules of
// DbfReadFamilyBytes (null by _NullFlags included). A C, N, F, D or L field
// that cannot be null by flag keeps the dBase III kinds (Text, Number, Date,
// Logical: the same readers); every other field is a Family column, whose
// Value says what its rows hold and whose buffers hold:
//   Text    Text: the UTF-8 text (a memo's, through the batch's memo reader);
//           Binary: the bytes as stored; Integer, Double, Number: the
//           canonical decimal (DbfDoubleText for a double); Timestamp:
//           DbfTimestampText; Date: YYYY-MM-DD; Logical: empty;
//   Int64   Integer; Number: the whole value when Fits; Timestamp:
//           milliseconds since 1970-01-01T00:00:00; Date: days since
//           1970-01-01; Logical: 1 or 0; a memo field: its block;
//   Double  Integer, Double, Number: the nearest double.
// ---------------------------------------------------------------------------

// Checks each column's Field against fields (Hidden ones too: they read as
// Binary) and recordLength, and prepares the batch as DbfBatchPrepare does;
// keeps pointers to fields and codePage. ErrNoSuchField for a field not in
// fields or one that lies beyond the record.
void DbfBatchPrepareFamily(DbfBatch& batch, DbfFamilyVersion version,
                           const std::vector<DbfFamilyField>& fields, int nullFlagsField,
                           std::uint16_t recordLength, const DbfCodePage& codePage);
