// The scan: blocks read by the caller's thread, decoded by workers, handed
// back in record order.
#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace pf = dbf::platform;

namespace {

// Below this many records a run is over before threads pay for starting.
constexpr std::int64_t kParallelRecords = 65536;
// Blocks read ahead beyond one a thread, so that no worker waits for a read.
constexpr std::size_t kSlotsAhead = 2;

// One block on its way: read by the caller's thread, decoded by a worker,
// handed to the caller, then free again.
struct Slot {
  std::size_t Index = 0;
  DbfBatch Batch;
  DbfMemoFile Memo;              // this slot's copy of a dBase III memo file
  DbfFamilyMemoCopy FamilyMemo;  // or of a family table's
  bool HasCopy = false;
  // Filled by each read before a byte of it is used: not initialised.
  std::unique_ptr<std::uint8_t[]> Records;
  std::int32_t First = 0;  // record number of its first record
  std::size_t Want = 0;    // records asked for
  std::size_t Got = 0;     // bytes that came
  DbfScanStop Stop;
  DbfValue StopValue;
  std::int16_t Code = 0;  // why its decode failed
  bool Done = false;      // decoded (guarded by the lock when there are workers)
};

}  // namespace

struct DbfScanState {
  DbfTable* Records = nullptr;
  DbfScanOptions Options;
  int Threads = 0;
  std::size_t PerBlock = 0;
  std::vector<std::unique_ptr<Slot>> Slots;

  std::mutex Lock;
  std::condition_variable Ready;     // a slot in Queue, or Quit
  std::condition_variable Finished;  // a slot is Done, or reading ended
  std::condition_variable Free;      // a slot given back, or Quit
  std::thread ReaderThread;
  std::deque<Slot*> Queue;
  bool Quit = false;
  std::vector<std::thread> Workers;
  // The first record of the earliest block known to hold a stopping value:
  // no block beyond it is read.
  std::atomic<std::int32_t> StopFirst{std::numeric_limits<std::int32_t>::max()};

  std::int32_t Next = 0;      // the first record not yet read
  std::int32_t Last = 0;      // the run's last record
  std::size_t Issued = 0;     // blocks read and handed on
  std::size_t Delivered = 0;  // blocks handed to the caller
  bool Family = false;        // the memo copies are a family table's
  bool Reading = false;
  std::int16_t ReadCode = 0;  // why reading stopped early, at record Next
  bool Started = false;       // the caller asked for a block: reading may begin
  bool Held = false;          // the caller holds the last block delivered
  bool Ended = false;
  std::int16_t EndCode = 0;
  std::int32_t EndRecord = 0;
};

namespace {

bool Wanted(DbfScanRows rows, std::uint8_t deleted) {
  switch (rows) {
    case DbfScanRows::All:
      return true;
    case DbfScanRows::Live:
      return deleted == 0;
    case DbfScanRows::Deleted:
      return deleted != 0;
  }
  return true;
}

// The first invalid value among the rows wanted, in record and then column
// order.
DbfScanStop FirstInvalid(const DbfBatch& batch, DbfScanRows rows) {
  bool any = false;
  for (const DbfBatchColumn& column : batch.Columns) any = any || column.InvalidCount > 0;
  if (!any) return {};
  for (std::int32_t i = 0; i < batch.Rows; ++i) {
    auto row = static_cast<std::size_t>(i);
    if (!Wanted(rows, batch.Deleted[row])) continue;
    for (std::size_t c = 0; c < batch.Columns.size(); ++c) {
      const DbfBatchColumn& column = batch.Columns[c];
      if (column.InvalidCount > 0 && column.Invalid[row] != 0) {
        return {i, static_cast<int>(c)};
      }
    }
  }
  return {};
}

// Decodes a slot's block and runs the caller's work on it; on whichever
// thread holds the slot.
void Work(DbfScanState& state, Slot& slot) {
  slot.Code = 0;
  slot.Stop = {};
  try {
    DbfBatchDecode(slot.Batch, slot.Records.get(), slot.Got / state.Records->RecordLength);
    slot.Code = DbfError;
    if (slot.Code != 0) return;
    if (state.Options.StopAtInvalid) slot.Stop = FirstInvalid(slot.Batch, state.Options.StopRows);
    if (state.Options.Work) {
      DbfScanStop stop = state.Options.Work(slot.Batch, slot.Index);
      if (stop.Row >= 0 && (slot.Stop.Row < 0 || stop.Row < slot.Stop.Row ||
                            (stop.Row == slot.Stop.Row && stop.Column < slot.Stop.Column))) {
        slot.Stop = stop;
      }
    }
    if (slot.Stop.Row >= 0) {
      // The reason from this block's own batch and memo copy, before the
      // slot is read again.
      DbfBatchReason(slot.Batch, static_cast<std::size_t>(slot.Stop.Column), slot.Stop.Row,
                     slot.StopValue);
      std::int32_t first = state.StopFirst.load();
      while (slot.First < first && !state.StopFirst.compare_exchange_weak(first, slot.First)) {
      }
    }
  } catch (...) {
    slot.Code = pf::IoNoMemory;
  }
}

void Worker(DbfScanState& state) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> hold(state.Lock);
      state.Ready.wait(hold, [&] { return state.Quit || !state.Queue.empty(); });
      if (state.Quit) return;
      slot = state.Queue.front();
      state.Queue.pop_front();
    }
    Work(state, *slot);
    std::lock_guard<std::mutex> hold(state.Lock);
    slot->Done = true;
    state.Finished.notify_all();
  }
}

void Reader(DbfScanState& state);

void StopWorkers(DbfScanState& state) {
  {
    std::lock_guard<std::mutex> hold(state.Lock);
    state.Quit = true;
  }
  state.Ready.notify_all();
  state.Free.notify_all();
  if (state.ReaderThread.joinable()) state.ReaderThread.join();
  for (std::thread& worker : state.Workers) worker.join();
  state.Workers.clear();
}

void CloseCopies(DbfScanState& state) {
  for (std::unique_ptr<Slot>& slot : state.Slots) {
    if (!slot->HasCopy) continue;
    DbfMemoClose(state.Family ? slot->FamilyMemo.Memo.File : slot->Memo);
    slot->HasCopy = false;
  }
}

void End(DbfScan& scan, std::int16_t code, std::int32_t record) {
  DbfScanState& state = *scan.State;
  state.Ended = true;
  state.EndCode = code;
  state.EndRecord = record;
}

// count slots copying the model batch, each with a copy of the memo file
// when memoReader; false when a copy cannot be had.
bool MakeSlots(DbfScanState& state, const DbfBatch& batch, std::size_t count, bool memoReader,
               DbfMemoFile* memo, DbfFamilyTable* family) {
  const std::size_t length = state.Records->RecordLength;
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->Index = i;
    slot->Batch = batch;
    if (memoReader) {
      if (family != nullptr) {
        DbfFamilyMemoOpenCopy(*family, slot->FamilyMemo);
        slot->HasCopy = DbfError == 0;
        if (slot->HasCopy) DbfFamilyUseCopyInBatch(slot->Batch, slot->FamilyMemo);
      } else {
        DbfMemoOpenCopy(*memo, slot->Memo);
        slot->HasCopy = DbfError == 0;
        if (slot->HasCopy) DbfMemoUseInBatch(slot->Batch, slot->Memo);
      }
      if (!slot->HasCopy) {
        DbfError = 0;
        return false;
      }
    }
    slot->Records = std::make_unique_for_overwrite<std::uint8_t[]>(
        std::max<std::size_t>(state.PerBlock * length, 1));
    state.Slots.push_back(std::move(slot));
  }
  return true;
}

void Open(DbfScan& scan, DbfTable& records, const DbfBatch& batch, const DbfScanOptions& options,
          DbfMemoFile* memo, DbfFamilyTable* family) {
  DbfScanClose(scan);
  DbfError = 0;
  scan.Block = {};
  scan.FailedRecord = 0;
  try {
    scan.State = std::make_unique<DbfScanState>();
  } catch (...) {
    DbfError = pf::IoNoMemory;
    return;
  }
  DbfScanState& state = *scan.State;
  state.Records = &records;
  state.Options = options;
  if (records.File.Descriptor < 0) {
    End(scan, pf::IoFileNotOpen, 0);
    DbfError = pf::IoFileNotOpen;
    return;
  }
  if (batch.CodePage == nullptr || batch.RecordLength != records.RecordLength) {
    End(scan, ErrBatchNotPrepared, 0);
    DbfError = ErrBatchNotPrepared;
    return;
  }
  const std::size_t length = records.RecordLength;
  std::int32_t first = std::max<std::int32_t>(options.First, 1);
  std::int64_t last = std::min<std::int64_t>(
      static_cast<std::int64_t>(first) + std::max<std::int32_t>(options.Count, 0) - 1,
      records.RecordCount);
  std::int64_t total = length == 0 || last < first ? 0 : last - first + 1;
  state.Next = first;
  state.Last = static_cast<std::int32_t>(std::max<std::int64_t>(last, first - 1));
  state.Reading = total > 0;
  state.PerBlock = options.BlockRecords > 0 ? options.BlockRecords
                   : length == 0            ? 1
                                            : std::max<std::size_t>(1, DbfScanBlockBytes / length);
  state.PerBlock = std::min<std::size_t>(
      state.PerBlock, static_cast<std::size_t>(std::max<std::int64_t>(total, 1)));

  int threads = options.Threads;
  if (threads < 0) {
    auto processors = static_cast<int>(std::thread::hardware_concurrency());
    threads = total >= kParallelRecords ? std::min(processors, DbfScanMostThreads) : 0;
    if (threads < 2) threads = 0;
  }
  threads = std::min(threads, DbfScanMostThreads);
  // One block needs no worker.
  if (total <= static_cast<std::int64_t>(state.PerBlock)) threads = 0;
  const bool memoReader = family != nullptr ? batch.FamilyMemoReader != nullptr
                                            : batch.MemoReader != nullptr && memo != nullptr;
  state.Family = family != nullptr;
  try {
    // Each slot on a worker reads memos through a copy of its own; without
    // every copy, one slot on the caller's thread reads through the model's.
    if (threads > 0 && !MakeSlots(state, batch, static_cast<std::size_t>(threads) + kSlotsAhead,
                                  memoReader, memo, family)) {
      CloseCopies(state);
      state.Slots.clear();
      threads = 0;
    }
    if (threads == 0) MakeSlots(state, batch, 1, false, nullptr, nullptr);
    state.Threads = threads;
    for (int t = 0; t < threads; ++t) {
      state.Workers.emplace_back([&state] { Worker(state); });
    }
    if (threads > 0) state.ReaderThread = std::thread([&state] { Reader(state); });
  } catch (...) {
    StopWorkers(state);
    CloseCopies(state);
    state.Slots.clear();
    End(scan, pf::IoNoMemory, first);
    DbfError = pf::IoNoMemory;
  }
}

// Reads the next block into its slot; false when reading ends (ReadCode
// then says why, 0 at the run's end). Only one thread reads through the
// handle: the caller's without workers, else the scan's reader.
bool ReadOne(DbfScanState& state, Slot& slot, std::int32_t next) {
  const std::size_t length = state.Records->RecordLength;
  slot.Want =
      std::min<std::size_t>(static_cast<std::size_t>(state.Last - next + 1), state.PerBlock);
  slot.Got = 0;
  slot.First = next;
  std::int16_t code = pf::FileSeek(
      state.Records->File, state.Records->HeaderLength + static_cast<std::int64_t>(next - 1) *
                                                             static_cast<std::int64_t>(length));
  if (code == 0) {
    code = pf::FileRead(state.Records->File, slot.Records.get(), slot.Want * length, slot.Got);
  }
  // A block the file ends before has nothing to decode.
  if (code == 0 && slot.Got / length == 0) code = ErrPartialRecord;
  slot.Code = code;
  return code == 0;
}

// After a block is read: where reading goes on, or why it ends.
void Advance(DbfScanState& state, const Slot& slot) {
  if (slot.Code != 0) {
    state.ReadCode = slot.Code;
    state.Reading = false;
    return;
  }
  std::size_t have = slot.Got / state.Records->RecordLength;
  state.Next += static_cast<std::int32_t>(have);
  state.Reading = have == slot.Want && state.Next <= state.Last;
  ++state.Issued;
}

// Without workers: reads and decodes the next block on the caller's thread.
void ReadInline(DbfScanState& state) {
  if (!state.Reading || state.Issued != state.Delivered) return;
  Slot& slot = *state.Slots[0];
  slot.Done = false;
  bool read = ReadOne(state, slot, state.Next);
  Advance(state, slot);
  if (read) {
    Work(state, slot);
    slot.Done = true;
  }
}

// The reader's thread: fills each slot the caller has given back, while
// records remain and no block known to stop the scan lies before them.
void Reader(DbfScanState& state) {
  std::unique_lock<std::mutex> hold(state.Lock);
  for (;;) {
    state.Free.wait(hold, [&] {
      return state.Quit || !state.Reading ||
             (state.Started && state.Issued - state.Delivered < state.Slots.size());
    });
    if (state.Quit || !state.Reading) return;
    if (state.Next > state.StopFirst.load()) {
      state.Reading = false;
      state.Finished.notify_all();
      return;
    }
    Slot& slot = *state.Slots[state.Issued % state.Slots.size()];
    std::int32_t next = state.Next;
    slot.Done = false;
    hold.unlock();
    bool read = ReadOne(state, slot, next);
    hold.lock();
    Advance(state, slot);
    if (read) {
      state.Queue.push_back(&slot);
      state.Ready.notify_one();
    } else {
      state.Finished.notify_all();
    }
  }
}

}  // namespace

DbfScan::DbfScan() = default;
DbfScan::~DbfScan() { DbfScanClose(*this); }

void DbfScanOpen(DbfScan& scan, DbfTable& records, const DbfBatch& batch,
                 const DbfScanOptions& options, DbfMemoFile* memo) {
  Open(scan, records, batch, options, memo, nullptr);
}

void DbfScanOpenFamily(DbfScan& scan, DbfFamilyTable& table, const DbfBatch& batch,
                       const DbfScanOptions& options) {
  Open(scan, table.Table, batch, options, nullptr, &table);
}

bool DbfScanNext(DbfScan& scan) {
  DbfError = 0;
  scan.Block.Batch = nullptr;
  if (!scan.State) {
    DbfError = pf::IoFileNotOpen;
    return false;
  }
  DbfScanState& state = *scan.State;
  if (state.Held || !state.Started) {
    // The slot goes back to the reader (or reading begins: not before, so
    // that Work never runs before the caller has seen DbfScanOpen return).
    std::lock_guard<std::mutex> hold(state.Lock);
    if (state.Held) ++state.Delivered;
    state.Held = false;
    state.Started = true;
    state.Free.notify_all();
  }
  if (state.Ended) {
    DbfError = state.EndCode;
    scan.FailedRecord = state.EndRecord;
    return false;
  }
  if (state.Threads == 0) ReadInline(state);
  std::unique_lock<std::mutex> hold(state.Lock, std::defer_lock);
  if (state.Threads > 0) {
    hold.lock();
    state.Finished.wait(hold, [&] {
      return state.Delivered < state.Issued
                 ? state.Slots[state.Delivered % state.Slots.size()]->Done
                 : !state.Reading;
    });
  }
  if (state.Delivered == state.Issued) {
    End(scan, state.ReadCode, state.ReadCode != 0 ? state.Next : 0);
    DbfError = state.EndCode;
    scan.FailedRecord = state.EndRecord;
    return false;
  }
  Slot& slot = *state.Slots[state.Delivered % state.Slots.size()];
  if (hold.owns_lock()) hold.unlock();
  if (slot.Code != 0) {
    End(scan, slot.Code, slot.First);
    DbfError = slot.Code;
    scan.FailedRecord = slot.First;
    return false;
  }
  state.Held = true;
  scan.Block.Batch = &slot.Batch;
  scan.Block.First = slot.First;
  scan.Block.Slot = slot.Index;
  scan.Block.Stop = slot.Stop;
  scan.Block.StopValue = {};
  if (slot.Stop.Row >= 0) {
    scan.Block.StopValue = std::move(slot.StopValue);
    End(scan, 0, 0);
  } else if (slot.Got / state.Records->RecordLength < slot.Want) {
    End(scan, ErrPartialRecord,
        slot.First + static_cast<std::int32_t>(slot.Got / state.Records->RecordLength));
  }
  return true;
}

int DbfScanThreads(const DbfScan& scan) { return scan.State ? scan.State->Threads : 0; }

std::size_t DbfScanSlots(const DbfScan& scan) {
  return scan.State ? std::max<std::size_t>(scan.State->Slots.size(), 1) : 1;
}

void DbfScanClose(DbfScan& scan) {
  if (!scan.State) return;
  DbfScanState& state = *scan.State;
  StopWorkers(state);
  CloseCopies(state);
  scan.State.reset();
  scan.Block = {};
}
