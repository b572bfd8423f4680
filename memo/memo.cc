// Memo files: opening one beside its table, bounded reads of a memo's text,
// appends behind the file's real end.
#include "memo/memo.h"

#include <array>
#include <cstring>

namespace {

namespace pf = dbf::platform;

constexpr auto BlockSize = static_cast<std::int64_t>(DbfMemoBlockSize);
constexpr std::uint8_t MemoTerminator = 0x1A;
constexpr std::uint32_t MaxBlockNumber = 0xFFFFFFFF;
// Bytes 0..3 of block 0: the next free block, little-endian.
constexpr std::size_t NextFreeSize = 4;

constexpr std::string_view ReasonUnavailable = "memo file unavailable";
constexpr std::string_view ReasonHeaderBlock = "memo block 0 is the memo file's header";
constexpr std::string_view ReasonBeyondEnd = "memo block beyond the memo file";
constexpr std::string_view ReasonUnterminated = "memo reaches the end of the memo file unended";
constexpr std::string_view ReasonPadded = "memo block ends in NUL padding without a terminator";
constexpr std::string_view ReasonTooLong = "memo longer than the limit";

void Finish() { DbfOk = DbfError == 0; }

std::uint32_t GetLeLong(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void PutLeLong(std::uint8_t* bytes, std::uint32_t value) {
  for (std::size_t i = 0; i < NextFreeSize; ++i) {
    bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
  }
}

// The first block behind every byte the file holds.
std::int64_t EndBlock(std::int64_t size) { return (size + BlockSize - 1) / BlockSize; }

void SetSpanFailure(DbfMemoSpan& span, std::int16_t code, std::string_view reason) {
  span.Code = code;
  span.Reason = reason;
  DbfError = code;
}

// Reads the memo block by block into bytes: the first block is one direct
// read, the rest come through the file layer's read-ahead.
void ReadStored(DbfMemoFile& memo, std::string& bytes, DbfMemoSpan& span) {
  std::int64_t position = span.Start;
  std::size_t kept = 0;
  for (;;) {
    std::int64_t left = memo.Size - position;
    if (left <= 0) {
      SetSpanFailure(span, ErrMemoUnterminated, ReasonUnterminated);
      break;
    }
    std::int64_t block = memo.BlockSize == 0 ? BlockSize : memo.BlockSize;
    std::size_t want =
        left < block ? static_cast<std::size_t>(left) : static_cast<std::size_t>(block);
    pf::HeapGuard([&] { bytes.resize(kept + want); });
    std::size_t got = 0;
    DbfError = pf::FileSeek(memo.File, position);
    if (DbfError == 0) DbfError = pf::FileRead(memo.File, bytes.data() + kept, want, got);
    if (DbfError != 0) {
      span.Code = DbfError;
      span.Reason = pf::IoCodeText(DbfError);
      break;
    }
    const void* end = got == 0 ? nullptr : std::memchr(bytes.data() + kept, MemoTerminator, got);
    std::size_t text =
        end == nullptr
            ? got
            : static_cast<std::size_t>(static_cast<const char*>(end) - (bytes.data() + kept));
    if (kept + text > memo.Limit) {
      kept = memo.Limit;
      SetSpanFailure(span, ErrMemoTooLong, ReasonTooLong);
      break;
    }
    kept += text;
    if (end != nullptr) break;
    if (got < want) {
      // The file ended before the size learnt: it was cut meanwhile, and
      // nothing beyond what was read is taken. A cut before the memo's first
      // byte leaves no memo there.
      memo.Size = position + static_cast<std::int64_t>(got);
      if (memo.Size <= span.Start) {
        kept = 0;
        SetSpanFailure(span, ErrMemoBeyondEnd, ReasonBeyondEnd);
      } else {
        SetSpanFailure(span, ErrMemoUnterminated, ReasonUnterminated);
      }
      break;
    }
    position += static_cast<std::int64_t>(got);
    // A block that ends in NUL without a terminator was padded by a writer
    // that left the 0x1A out: what follows is another memo.
    if (position % block == 0 && kept > 0 && bytes[kept - 1] == '\0') {
      SetSpanFailure(span, ErrMemoUnterminated, ReasonPadded);
      break;
    }
  }
  bytes.resize(kept);
  span.Length = static_cast<std::int64_t>(kept);
}

// The terminator and padding written behind a memo's bytes.
struct MemoTail {
  std::array<std::uint8_t, 2 * DbfMemoBlockSize> Bytes{};
  std::size_t Size = 0;
};

void BuildTail(std::size_t length, MemoTail& tail) {
  std::size_t used = (length + 2) % DbfMemoBlockSize;
  tail.Size = 2 + (used == 0 ? 0 : DbfMemoBlockSize - used);
  tail.Bytes.fill(0);
  tail.Bytes[0] = MemoTerminator;
  tail.Bytes[1] = MemoTerminator;
}

// Writes the next-free number; a failed write is undone as far as the file
// lets, so that block 0 never holds a mixture that lies below live memos.
std::int16_t WriteNextFree(DbfMemoFile& memo, std::uint32_t nextFree) {
  std::array<std::uint8_t, NextFreeSize> bytes{};
  PutLeLong(bytes.data(), nextFree);
  std::int16_t code = pf::FileSeek(memo.File, 0);
  if (code == pf::IoOk) code = pf::FileWrite(memo.File, bytes.data(), bytes.size());
  if (code != pf::IoOk) {
    PutLeLong(bytes.data(), memo.NextFree);
    if (pf::FileSeek(memo.File, 0) == pf::IoOk) {
      static_cast<void>(pf::FileWrite(memo.File, bytes.data(), bytes.size()));
    }
  }
  return code;
}

// The block a new memo of length bytes goes to, and the next-free number
// behind it. The file's real end is learnt anew (a tool that takes no lock
// may have appended since): a header whose number lies below it would send
// the memo over live ones, and one that lies beyond it (up to 2^32 - 1)
// would leave a hole the number could not count past.
void PlaceMemo(DbfMemoFile& memo, std::size_t length, std::uint32_t& block,
               std::uint32_t& nextFree) {
  std::int64_t size = 0;
  DbfError = pf::FileSize(memo.File, size);
  if (DbfError != 0) return;
  memo.Size = size;
  // Block 0 is the header, even in a file cut below it since it was opened.
  std::int64_t start = size < BlockSize ? 1 : EndBlock(size);
  auto blocks = static_cast<std::int64_t>((length + 2 + DbfMemoBlockSize - 1) / DbfMemoBlockSize);
  if (start + blocks > static_cast<std::int64_t>(MaxBlockNumber)) {
    DbfError = pf::IoFileTooLarge;  // block numbers are 32 bits
    return;
  }
  block = static_cast<std::uint32_t>(start);
  nextFree = static_cast<std::uint32_t>(start + blocks);
}

// Writes the memo at block, its terminator in the same call, then raises the
// next-free number.
void StoreMemo(DbfMemoFile& memo, std::string_view bytes, std::uint32_t block,
               std::uint32_t nextFree) {
  MemoTail tail;
  BuildTail(bytes.size(), tail);
  DbfError = pf::FileSeek(memo.File, static_cast<std::int64_t>(block) * BlockSize);
  if (DbfError == 0) {
    DbfError =
        pf::FileWriteWithTail(memo.File, bytes.data(), bytes.size(), tail.Bytes.data(), tail.Size);
  }
  if (DbfError != 0) return;  // bytes behind the real end, which no number points to
  memo.Size = static_cast<std::int64_t>(nextFree) * BlockSize;
  DbfError = WriteNextFree(memo, nextFree);
  if (DbfError == 0) memo.NextFree = nextFree;
}

bool HoldsForbiddenByte(std::string_view bytes) {
  return bytes.find(static_cast<char>(MemoTerminator)) != std::string_view::npos ||
         bytes.find('\0') != std::string_view::npos;
}

// Checks the bytes and the file before a write; DbfError says why not.
void CheckWritable(const DbfMemoFile& memo, std::string_view bytes) {
  if (!memo.Available) {
    DbfError = ErrMemoUnavailable;
  } else if (HoldsForbiddenByte(bytes)) {
    DbfError = ErrInvalidValue;
  } else if (bytes.size() > memo.Limit) {
    DbfError = ErrMemoTooLong;
  }
}

std::size_t DigitCount(std::uint32_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// A field index that names an M field; DbfError says why not.
bool IsMemoField(const DbfTable& table, int field) {
  if (field < 0 || static_cast<std::size_t>(field) >= table.Fields.size() ||
      field >= table.FieldCount) {
    DbfError = ErrNoSuchField;
    return false;
  }
  if (table.Fields[static_cast<std::size_t>(field)].Type != 'M') {
    DbfError = ErrWrongType;
    return false;
  }
  return true;
}

void MakeInvalid(DbfValue& out, std::int16_t code, std::string_view reason) {
  out.Kind = DbfValueKind::Invalid;
  out.Code = code;
  pf::HeapGuard([&] { out.Reason.assign(reason); });
  out.Text.clear();
  DbfError = code;
}

void OpenMemoFile(DbfMemoFile& memo, const DbfTable& table) {
  // Tables copied between systems often lose the case of their names
  // (T.DBF beside t.dbt): the finder tries each case the copy may have left.
  std::string name;
  DbfError = DbfFindSibling(DbfTablePath(table), "dbt", name);
  // A table named like its memo file would have its records overwritten.
  if (name == table.FileName.View() || name == DbfTablePath(table)) {
    DbfError = pf::IoBadName;
    return;
  }
  if (DbfError == 0) DbfError = pf::FileBind(memo.File, name);  // IoBadName beyond FileNameCapacity
  if (DbfError == 0) DbfError = pf::FileOpen(memo.File);
  if (DbfError != 0) return;
  std::array<std::uint8_t, DbfMemoBlockSize> header{};
  std::size_t got = 0;
  DbfError = pf::FileRead(memo.File, header.data(), header.size(), got);
  if (DbfError == 0 && got < header.size()) DbfError = ErrNotMemoFile;
  if (DbfError == 0) {
    memo.NextFree = GetLeLong(header.data());
    DbfError = pf::FileSize(memo.File, memo.Size);
  }
  if (DbfError != 0) {
    static_cast<void>(pf::FileClose(memo.File));
    memo.NextFree = 0;
    memo.Size = 0;
  }
}

}  // namespace

void DbfMemoOpen(DbfMemoFile& memo, const DbfTable& table) {
  DbfError = 0;
  if (pf::FileIsOpen(memo.File)) {
    DbfError = pf::IoAlreadyOpen;
    Finish();
    return;
  }
  memo.Available = false;
  memo.NextFree = 0;
  memo.Size = 0;
  OpenMemoFile(memo, table);
  memo.OpenError = DbfError;
  memo.Available = DbfError == 0;
  Finish();
}

namespace {

// DbfReadMemoBytes; learn says whether the size is learnt now, or was learnt
// at the start of the batch's block (BlockSizeCode).
void ReadMemoBytes(DbfMemoFile& memo, std::uint32_t block, std::string& bytes, DbfMemoSpan& span,
                   bool learn) {
  bytes.clear();
  span = DbfMemoSpan{};
  span.Block = block;
  span.Start =
      static_cast<std::int64_t>(block) * (memo.BlockSize == 0 ? BlockSize : memo.BlockSize);
  if (!memo.Available) {
    SetSpanFailure(span, ErrMemoUnavailable, ReasonUnavailable);
  } else if (block == 0) {
    SetSpanFailure(span, ErrInvalidValue, ReasonHeaderBlock);
  } else {
    // The size is learnt at every read, or once for a batch's block: a tool
    // that takes no lock may have appended to the file or cut it since.
    // Reads are bounded by it and by the bytes they get (ReadStored).
    DbfError = learn ? pf::FileSize(memo.File, memo.Size) : memo.BlockSizeCode;
    if (DbfError != 0) {
      SetSpanFailure(span, DbfError, pf::IoCodeText(DbfError));
    } else if (span.Start >= memo.Size) {
      SetSpanFailure(span, ErrMemoBeyondEnd, ReasonBeyondEnd);
    } else {
      ReadStored(memo, bytes, span);
    }
  }
}

}  // namespace

void DbfReadMemoBytes(DbfMemoFile& memo, std::uint32_t block, std::string& bytes,
                      DbfMemoSpan& span) {
  DbfError = 0;
  ReadMemoBytes(memo, block, bytes, span, true);
  Finish();
}

void DbfWriteMemoBytes(DbfMemoFile& memo, std::string_view bytes, std::uint32_t& block) {
  DbfError = 0;
  CheckWritable(memo, bytes);
  std::uint32_t start = 0;
  std::uint32_t nextFree = 0;
  if (DbfError == 0) PlaceMemo(memo, bytes.size(), start, nextFree);
  if (DbfError == 0) StoreMemo(memo, bytes, start, nextFree);
  if (DbfError == 0) block = start;
  Finish();
}

namespace {

// The text of the memo that starts at block, as every memo read gives it: 0
// and its UTF-8 text appended to out, or the invalid value's code and reason
// (out then as it was).
std::int16_t MemoText(DbfMemoFile& memo, const DbfCodePage& codePage, std::uint32_t block,
                      std::string& out, std::string& reason, bool learn) {
  if (!memo.Available) {
    reason = ReasonUnavailable;
    if (memo.OpenError != 0) {
      reason += ": ";
      reason += memo.OpenError == ErrNotMemoFile ? "shorter than its header block"
                                                 : pf::IoCodeText(memo.OpenError);
    }
    return ErrMemoUnavailable;
  }
  DbfMemoSpan span;
  DbfError = 0;
  ReadMemoBytes(memo, block, memo.Stored, span, learn);
  if (DbfError != 0) {
    reason.assign(span.Reason);
    return span.Code;
  }
  DbfDecodeText(codePage, memo.Stored, out);
  std::int16_t code = DbfError;
  if (code == ErrNoCharacter) {
    reason = "no such character in code page " + codePage.Name;
  } else if (code == ErrNoCodePage) {
    reason = "the table states no code page";
  } else if (code != 0) {
    reason = DbfStatusText(code);
  }
  return code;
}

}  // namespace

void DbfReadMemo(const DbfTable& table, DbfMemoFile& memo, const DbfCodePage& codePage, int field,
                 DbfValue& out) {
  DbfError = 0;
  if (!IsMemoField(table, field)) {
    Finish();
    return;
  }
  DbfReadValue(table, codePage, field, out);
  if (DbfError != 0 || out.Kind != DbfValueKind::Memo) {
    Finish();
    return;
  }
  std::string reason;
  out.Text.clear();
  std::int16_t code = MemoText(memo, codePage, out.MemoBlock, out.Text, reason, true);
  if (code != 0) {
    MakeInvalid(out, code, reason);
  } else {
    out.Kind = DbfValueKind::Text;
  }
  DbfError = code;
  Finish();
}

void DbfMemoUseInBatch(DbfBatch& batch, DbfMemoFile& memo) {
  batch.MemoReader = [](void* context, const DbfCodePage& codePage, std::uint32_t block,
                        std::string& out, std::string& reason) {
    return MemoText(*static_cast<DbfMemoFile*>(context), codePage, block, out, reason, false);
  };
  // The block's records were read before this: a memo a writer appended
  // before pointing a record at it lies within the size learnt here.
  batch.MemoStart = [](void* context) {
    auto& file = *static_cast<DbfMemoFile*>(context);
    file.BlockSizeCode = file.Available ? pf::FileSize(file.File, file.Size) : std::int16_t{0};
    file.File.AheadCount = 0;  // bytes buffered before the size was learnt are read again
  };
  batch.MemoContext = &memo;
}

void DbfWriteMemo(DbfTable& table, DbfMemoFile& memo, const DbfCodePage& codePage, int field,
                  std::string_view utf8) {
  DbfError = 0;
  if (!IsMemoField(table, field)) {
    Finish();
    return;
  }
  if (!memo.Available) {
    DbfError = ErrMemoUnavailable;
    Finish();
    return;
  }
  memo.Stored.clear();
  DbfEncodeText(codePage, utf8, memo.Stored);
  if (DbfError == 0) CheckWritable(memo, memo.Stored);
  std::uint32_t block = 0;
  std::uint32_t nextFree = 0;
  if (DbfError == 0) PlaceMemo(memo, memo.Stored.size(), block, nextFree);
  // The field must be able to hold the number before the memo is stored.
  if (DbfError == 0 && DigitCount(block) > table.Fields[static_cast<std::size_t>(field)].Length) {
    DbfError = ErrValueTooLarge;
  }
  if (DbfError == 0) StoreMemo(memo, memo.Stored, block, nextFree);
  if (DbfError == 0) DbfWriteMemoBlock(table, field, block);
  Finish();
}

void DbfMemoFlush(DbfMemoFile& memo) {
  DbfError = pf::FileSync(memo.File);
  Finish();
}

void DbfMemoClose(DbfMemoFile& memo) {
  DbfError = 0;
  if (pf::FileIsOpen(memo.File)) DbfError = pf::FileClose(memo.File);
  memo.Available = false;
  memo.NextFree = 0;
  memo.Size = 0;
  pf::HeapGiveBack(memo.Stored);
  Finish();
}

void DbfMemoOpenCopy(const DbfMemoFile& memo, DbfMemoFile& copy) {
  DbfError = 0;
  copy.Available = false;
  copy.OpenError = memo.OpenError;
  copy.NextFree = memo.NextFree;
  copy.Size = memo.Size;
  copy.Limit = memo.Limit;
  copy.BlockSize = memo.BlockSize;
  copy.BlockSizeCode = memo.BlockSizeCode;
  if (memo.Available) {
    DbfError = pf::FileOpenCopy(memo.File, copy.File);
    copy.Available = DbfError == 0;
  }
  Finish();
}
