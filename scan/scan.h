// The scan: every record of a run read in blocks, decoded into column
// batches on several threads and handed to the caller in record order.
//
// The caller prepares one batch (its columns and outputs, DbfBatchPrepare or
// DbfFamilyBatchPrepare, and a memo reader when it wants memo text); the scan
// gives each of its slots a copy, and each slot its own copy of the memo
// file's handle, so that a block is decoded by one thread through handles no
// other thread touches. The caller's thread reads the blocks (one positioned
// read each) into free slots; workers decode them and run the caller's Work
// on them; DbfScanNext hands them back one at a time, in record order.
//
// Why a pull interface rather than a callback: the caller keeps its own
// thread and its own way of failing (an exception of its own, Python's GIL)
// without anything crossing the library; a slot is read again only after the
// caller asked for the block behind it, so memory stays the slots' whatever
// the table's size and however slow the consumer; and in-order delivery is
// what a writer of rows needs. Work, run on the workers, is there for the
// part of a consumer's work that may go on in any order (formatting rows).
//
// Nothing throws out of the scan: what escapes a decode or Work on a worker
// (no memory) ends the scan at that block with IoNoMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "dbf/dbf.h"
#include "family/family.h"
#include "memo/memo.h"
#include "value/value.h"

// Threads: as many as pay for the run (none below 65,536 records, else one
// a processor up to DbfScanMostThreads).
inline constexpr int DbfScanAutoThreads = -1;
inline constexpr int DbfScanMostThreads = 8;
// Records a block holds when the options name none: as many as fill 512 KiB.
inline constexpr std::size_t DbfScanBlockBytes = std::size_t{512} << 10;

// A value that stops the scan: its row in the block's batch and its column,
// or Row -1 for none.
struct DbfScanStop {
  std::int32_t Row = -1;
  int Column = 0;
};

// Which rows an invalid value stops the scan in (StopAtInvalid).
enum class DbfScanRows : std::uint8_t {
  All,      // every record
  Live,     // records without the deletion flag
  Deleted,  // deleted records only
};

// Runs on a worker thread (on the caller's when the scan has none) once a
// block is decoded: slot is the block's slot (0 to DbfScanSlots - 1; no two
// calls hold the same slot at once), so that Work can keep what it makes per
// slot and the caller take it when the block comes. Returns a value that
// stops the scan, or none. Must not throw.
using DbfScanWork = std::function<DbfScanStop(const DbfBatch& batch, std::size_t slot)>;

struct DbfScanOptions {
  std::int32_t First = 1;                   // the first record (from 1)
  std::int32_t Count = 0x7FFFFFFF;          // records from First on (fewer at RecordCount)
  int Threads = DbfScanAutoThreads;         // 0: decode on the caller's thread, in DbfScanNext
  std::size_t BlockRecords = 0;             // records a block; 0 for DbfScanBlockBytes of them
  bool StopAtInvalid = false;               // the first invalid value stops the scan
  DbfScanRows StopRows = DbfScanRows::All;  // among these rows
  DbfScanWork Work;                         // may be empty
};

// A block handed to the caller, valid until the next DbfScanNext or
// DbfScanClose.
struct DbfScanBlock {
  const DbfBatch* Batch = nullptr;  // Rows decoded records
  std::int32_t First = 0;           // record number of row 0
  std::size_t Slot = 0;             // the slot Work saw it in
  // The value that stops the scan, from this block (Row -1 for none): the
  // first invalid one among StopRows in record and then column order, or
  // Work's when that comes first; StopValue is DbfBatchReason of it, taken
  // from this block's own batch. Nothing after it is delivered.
  DbfScanStop Stop;
  DbfValue StopValue;
};

struct DbfScanState;
struct DbfScan {
  DbfScanBlock Block;
  // When DbfScanNext ends with a failure: the record it failed at (the first
  // record of the read that failed, or the first record the file cuts off).
  std::int32_t FailedRecord = 0;
  std::unique_ptr<DbfScanState> State;
  DbfScan();
  ~DbfScan();  // closes as DbfScanClose does
  DbfScan(const DbfScan&) = delete;
  DbfScan& operator=(const DbfScan&) = delete;
};

// Starts a scan of the run of records the options name through the open
// handle records (a dBase III table, or a family table's Table): batch is
// the prepared model every slot copies; memo, when the model has a memo
// reader (DbfMemoUseInBatch), is the memo file each slot gets a copy of.
// Where a copy cannot be had, the scan decodes on the caller's thread through
// the model's own reader. The handle, the model's table, code page and memo
// file must outlive the scan; nothing else may read through the handle
// meanwhile. Nothing is read and Work does not run before the first
// DbfScanNext, so the caller may size what Work keeps per slot from
// DbfScanSlots in between. DbfError: IoFileNotOpen for a closed handle, ErrBatchNotPrepared
// for a batch not prepared; the scan then delivers nothing.
void DbfScanOpen(DbfScan& scan, DbfTable& records, const DbfBatch& batch,
                 const DbfScanOptions& options, DbfMemoFile* memo = nullptr);
// As DbfScanOpen for a family table: slots of a batch with a family memo
// reader (DbfFamilyUseInBatch) read through copies of the table's memo file.
void DbfScanOpenFamily(DbfScan& scan, DbfFamilyTable& table, const DbfBatch& batch,
                       const DbfScanOptions& options);

// Hands the next block in record order to scan.Block and returns true. At
// the end returns false with DbfError 0: every record of the run delivered,
// or a block with a stopping value delivered before. A failure returns false
// with its code and FailedRecord, after every block before it was delivered:
// the I/O code of a read, ErrPartialRecord where the file ends before the
// run does (the whole records before it were delivered), a decode's code,
// IoNoMemory. Every later call returns the same.
bool DbfScanNext(DbfScan& scan);

// The threads decoding (0: the caller's) and the slots Work may be given.
int DbfScanThreads(const DbfScan& scan);
std::size_t DbfScanSlots(const DbfScan& scan);

// Stops and joins the workers and closes the memo copies; the table's
// handle stays open. A closed scan delivers nothing.
void DbfScanClose(DbfScan& scan);
