// The platform layer: files, console, date, heap and the run-time error stop.
//
// Everything the library needs from the operating system passes through the
// few calls declared here, so that the table code above it includes no system
// header and tests can make any file step fail on purpose (the fault seam).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dbf::platform {

// ---------------------------------------------------------------------------
// I/O codes. Every failure of a file or console step yields one of these.
// They lie within 2..254 so that a run-time error's exit code names the code,
// and avoid 128..131 (the table library's own status codes) and 203 (heap).
// errno is mapped to them in exactly one place, IoCodeFromErrno. The list,
// one comment a code, is platform/codes.def, with every other status code.
// ---------------------------------------------------------------------------
#define DBF_IO_CODE(name, number, python, text) inline constexpr std::int16_t name = number;
#include "platform/codes.def"

// The one place errno values become I/O codes.
std::int16_t IoCodeFromErrno(int error);

// A short description of an I/O code, for messages.
std::string_view IoCodeText(std::int16_t code);

// ---------------------------------------------------------------------------
// Files: byte-granular random access to one file. A seek only records the
// position; the read or write behind it is one positioned system call.
//
// Read-ahead: a read that starts where the previous one ended fills a buffer
// of ReadAheadCapacity bytes with one positioned read; any later read that
// lies wholly inside the last fill is served from memory, whatever its
// position. Writes always go through to the file at once and update the
// buffered bytes they overlap.
//
// Locks: every open file holds a Linux open-file-description lock on the
// whole file, so that two handles (in one process or in two) never write
// over each other: FileOpen takes a shared lock, FileCreate an exclusive one,
// and the first write through a shared handle raises it to exclusive. A step
// that cannot get its lock fails at once with IoFileInUse and changes
// nothing. Readers share a file; a writer excludes every other handle, so the
// read-ahead never holds bytes that another handle has changed since.
// ---------------------------------------------------------------------------
// The longest path a handle holds: what the operating system accepts.
inline constexpr std::size_t FileNameCapacity = 4095;
inline constexpr std::size_t ReadAheadCapacity = std::size_t{64} * 1024;

// Leaves bytes uninitialised when a vector grows: the read-ahead buffer is
// always filled from the file before any byte of it is read.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

enum class FileLock : std::uint8_t { None, Shared, Exclusive };

struct WriteBack;

// Owns its descriptor: it cannot be copied (two owners would close one
// descriptor twice), a move leaves the source not open, and a file still open
// when its object ends is closed then (without what a table's close writes).
struct File {
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  int Descriptor = -1;
  char Name[FileNameCapacity + 1] = {};
  bool ReadOnly = false;  // opened read-only: every write is refused
  bool Unsynced = false;  // written through since the last FileSync
  FileLock Lock = FileLock::None;
  std::int64_t Position = 0;
  // Read-ahead: bytes [AheadStart, AheadStart + AheadCount) of the file.
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> Ahead;
  std::int64_t AheadStart = 0;
  std::size_t AheadCount = 0;
  // Where the next read must start to count as sequential; -1 for none yet.
  std::int64_t NextSequential = -1;
  // The transaction store the file's writes go to (WriteBackStart), and
  // which of its files this one is; nullptr outside a transaction.
  WriteBack* Store = nullptr;
  std::uint8_t StoreSlot = 0;
};

// Binds the file object to a name. An empty name, one holding a NUL byte or
// one longer than FileNameCapacity gives IoBadName (and binds nothing): it
// would name another path.
std::int16_t FileBind(File& file, std::string_view name);
// Opens the existing bound file for reading and writing with a shared lock.
// When reading and writing is refused (access rights, a read-only file
// system), opens it read-only: ReadOnly is then set and every write fails
// with IoAccessDenied before touching the file.
std::int16_t FileOpen(File& file);
// Creates the bound file with an exclusive lock and empties it. A file that
// another handle holds open is neither locked nor emptied: IoFileInUse.
std::int16_t FileCreate(File& file);
// Creates the bound file only when no file of that name exists (IoFileExists
// otherwise, touching nothing), with an exclusive lock. The fault seam sees
// it as a Create step.
std::int16_t FileCreateNew(File& file);
// Moves to an absolute byte position; no system call.
std::int16_t FileSeek(File& file, std::int64_t position);
// Reads up to count bytes at the position and advances it; got learns how
// many came (fewer only at the end of the file). A short read is no failure.
std::int16_t FileRead(File& file, void* data, std::size_t count, std::size_t& got);
// Writes count bytes at the position and advances it. A short write is a
// failure (IoShortWrite, or the error that stopped it). A shared lock is
// raised to exclusive first (IoFileInUse, nothing written, when it cannot be).
std::int16_t FileWrite(File& file, const void* data, std::size_t count);
// Writes count bytes and then tailCount more in one system call, as
// FileWrite does, so that no crash can leave the first part without the tail.
// Up to 4096 bytes in all are joined and written with one pwrite; longer
// ones with one pwritev.
std::int16_t FileWriteWithTail(File& file, const void* data, std::size_t count, const void* tail,
                               std::size_t tailCount);
// The file's size in bytes.
std::int16_t FileSize(File& file, std::int64_t& size);
// Cuts the file to size bytes (a size beyond the end leaves it as it is),
// raising the lock to exclusive first, as a write does.
std::int16_t FileTruncate(File& file, std::int64_t size);
// Makes what this handle wrote durable (fdatasync); a handle that wrote
// nothing since its last sync has nothing to sync and makes no system call.
std::int16_t FileSync(File& file);
// Takes or lowers to a shared lock (IoFileInUse when another handle writes),
// or releases every lock. While a file holds no lock its reads and writes
// fail with IoFileInUse, and its read-ahead is forgotten.
std::int16_t FileLockShared(File& file);
std::int16_t FileUnlock(File& file);
// Raises the lock to exclusive now rather than at the first write.
std::int16_t FileLockExclusive(File& file);
// Closes the file and gives back its read-ahead buffer. The descriptor is
// released even when the close reports a failure.
std::int16_t FileClose(File& file);
bool FileIsOpen(const File& file);
// Opens copy as a second, read-only handle on the open file: the same open
// file and its lock, a position and read-ahead of its own, so that another
// thread may read through it while file is used. The copy must neither lock
// nor unlock (the lock is file's); closing it leaves file and its lock as
// they are. IoFileNotOpen when file is not open, IoAlreadyOpen when copy is,
// IoFileInUse for a file inside a transaction (its reads need the store).
// The fault seam sees it as an Open step.
std::int16_t FileOpenCopy(const File& file, File& copy);

// What tells one file from another whatever name reaches it: the device and
// inode number, and how many names (hard links) it has.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::uint64_t Links = 0;
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.Device == b.Device && a.Inode == b.Inode;
  }
};
// The open file's identity: one fstat. The fault seam sees it as a Size step.
std::int16_t FileIdentify(const File& file, FileIdentity& identity);
// The identity of the file a name reaches: one stat, asked as an Exists step.
std::int16_t FileIdentifyName(std::string_view name, FileIdentity& identity);

// The fault seam. The hook belongs to the thread that sets it: a thread can
// fail its own steps while others run unhindered. When a hook is set, every
// file step of that thread asks it first; a fault
// with a non-zero Code fails the step with that code. Transfer >= 0 cuts a
// read or write to that many bytes: a cut read is a short read, a cut write
// really writes that many bytes and then fails (with Code, or IoShortWrite).
enum class FileStep : std::uint8_t {
  Open,
  Create,
  Seek,
  Read,
  Fill,
  Write,
  Close,
  Size,
  Sync,
  Lock,
  Remove,      // FileRemove
  FolderSync,  // FolderSync
  Exists       // FileExists
};
struct FileFault {
  std::int16_t Code = IoOk;
  std::int64_t Transfer = -1;
};
using FileFaultHook = FileFault (*)(FileStep step, void* context);
void SetFileFaultHook(FileFaultHook hook, void* context);

// Removes the named file (unlink). IoFileNotFound when there is none.
std::int16_t FileRemove(std::string_view name);
// Makes the folder that holds the named file durable (fsync of the folder),
// so that a file created or removed there stays created or removed.
std::int16_t FolderSync(std::string_view fileName);
// Whether a file of that name exists: one stat. A failure other than "no
// such file" is reported and exists is then false.
std::int16_t FileExists(std::string_view name, bool& exists);
// The absolute name of an existing file with every symbolic link resolved
// (realpath), so that a later change of the working folder, or another name
// that reaches the file through a link, finds the same file. The fault seam
// sees it as an Exists step.
std::int16_t ResolveName(std::string_view name, std::string& resolved);

// The longest name of one folder entry the journal's names are kept within.
inline constexpr std::size_t EntryNameCapacity = 255;
// A file that belongs to another: fileName with suffix behind it. When the
// last part of fileName and the suffix together would pass
// EntryNameCapacity bytes, the last part is cut to EntryNameCapacity - 9 -
// suffix.size() bytes and followed by '~' and the CRC-32 of the whole last
// part in eight lower-case hex digits, then the suffix: every opener finds
// the same name, and no table name is too long to have one.
std::string CompanionName(std::string_view fileName, std::string_view suffix);

// ---------------------------------------------------------------------------
// Write-back store and rollback journal: the files of one transaction.
//
// While a store is attached to a file, the file's writes, writes with tail
// and cuts go to the store instead: written bytes are kept in memory pages of
// WriteBackPageSize bytes, and FileRead and FileSize through that file see
// them (the read-ahead included). When the kept bytes pass Bound, and at
// commit, they are spilled: the original bytes of every kept page below the
// file's length at the start that were not journaled yet are appended to the
// journal file, the journal is synced (and, when the spill created it, the
// folder too), and only then are the pages written to their files. So a
// file is changed only while a synced journal holds what the change
// overwrote, and a process killed at any moment leaves each file either as
// it was or restorable from the journal (JournalRecover).
//
// The journal names the files it belongs to: their device and inode numbers
// and the table's first 32 bytes before the transaction. A journal found
// beside a file it does not name (copied there, left behind by a file that
// was replaced, reached through another link) is never played into it.
//
// Journal format, little-endian, fixed-width:
//   header (JournalHeaderSize bytes): magic "DBFJRNL1" (8), format version
//   u32 (2), page size u32, flags u32 (bit 0: the memo file takes part),
//   reserved u32 (0), the table's original length i64, the memo file's
//   original length i64 (0 when it takes no part), the table's device u64
//   and inode u64, the memo file's device u64 and inode u64 (0 when it takes
//   no part), the table's first 32 bytes before the transaction (fewer and
//   zeros behind them for a shorter file), CRC-32 u32 of the bytes before
//   it, reserved u32 (0). Version 1 journals (a 48-byte header: the same up
//   to the memo file's length, then the CRC-32) are still played back.
//   entries, each: file u32 (0 table, 1 memo), offset i64, length u32
//   (1..page size), the original bytes, CRC-32 u32 over the header's CRC,
//   the entry's first 16 bytes and its bytes.
//   A transaction over several stores ends its journal with one entry of
//   file 2: offset 0, the length of the super-journal's name, the name, and
//   the CRC-32 as for the others.
// A journal whose header is cut short or fails its checksum was never
// synced: no file was touched for it. An entry cut short, failing its
// checksum or naming bytes beyond its file's original length ends the
// playback: its pages were never written, since no page is written before
// the entries that hold its original bytes are synced.
//
// Super-journal (one transaction over several stores, WriteBackCommitGroup):
// magic "DBFSUPJ1" (8), format version u32 (1), count u32, then each
// journal's name as length u32 and bytes, then a CRC-32 u32 of all before.
// It is synced before any of its journals names it; its removal is the
// commit point. A journal that names a super-journal is hot while the
// super-journal exists, and was committed once it is gone.
// ---------------------------------------------------------------------------
inline constexpr std::size_t WriteBackPageSize = 4096;
inline constexpr std::size_t WriteBackDefaultBound = std::size_t{8} * 1024 * 1024;
inline constexpr std::size_t JournalHeaderSize = 112;
inline constexpr std::size_t JournalHeaderSizeV1 = 48;
inline constexpr std::size_t JournalEntryHeadSize = 16;
inline constexpr std::size_t JournalHeadBytes = 32;  // the table's bytes a journal keeps

// One file of a transaction.
struct WriteBackFile {
  File* Target = nullptr;           // the file; nullptr when it takes no part
  bool Member = false;              // it takes part (and must stay attached)
  FileIdentity Identity;            // learned at WriteBackStart
  std::int64_t OriginalLength = 0;  // its length at WriteBackStart
  std::int64_t Length = 0;          // its length as the transaction sees it
  std::int64_t DiskLength = 0;      // its length on disk
  // Kept pages by page number: WriteBackPageSize bytes each, as the
  // transaction sees them (bytes beyond Length are zero).
  std::map<std::int64_t, std::vector<std::uint8_t>> Pages;
  std::vector<bool> Journaled;  // by page number below OriginalLength
  std::vector<bool> Pending;    // its original bytes wait in WriteBack::Pending
};

struct WriteBack {
  WriteBack() = default;
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;
  // Detaches its files; a transaction still open is rolled back first, as
  // far as the files let (what it cannot undo, the journal's next opener
  // does).
  ~WriteBack();

  char JournalName[FileNameCapacity + 1] = {};
  File Journal;
  std::array<WriteBackFile, 2> Files;  // the table, the memo file
  std::size_t Bound = WriteBackDefaultBound;
  std::size_t Kept = 0;         // bytes in kept pages
  bool Dirty = false;           // written or cut since the start
  bool RollingBack = false;     // a rollback began: no more writes, no commit
  bool JournalCreated = false;  // this store created the journal file
  bool JournalStarted = false;  // the journal exists with its header synced
  std::int64_t JournalEnd = 0;  // the end of its synced entries
  // The table's first bytes before the transaction, read at its first write.
  std::array<std::uint8_t, JournalHeadBytes> Head{};
  bool HeadKnown = false;
  // The super-journal this store's journal names, once it does; removed by
  // the rollback that leaves none of its journals.
  std::string SuperJournal;
  // Entries built from the original bytes as each page was first touched,
  // not yet in the journal; they count towards Bound.
  std::vector<std::uint8_t> Pending;
};

// Attaches a store to table (and memo, when not nullptr): learns their
// lengths and identities (one fstat each) and binds the journal name;
// writes nothing and takes no lock. IoAlreadyOpen when either file already
// has a store, IoFileNotOpen when one is not open, IoBadName for a journal
// name the file layer cannot hold.
std::int16_t WriteBackStart(WriteBack& store, std::string_view journalName, File& table,
                            File* memo);
// Writes the kept pages through the journal as described above. The
// journal is created only where no file of its name exists (IoFileExists).
std::int16_t WriteBackSpill(WriteBack& store);
// Spills, cuts each file to its final length, syncs both, removes the
// journal (the commit point) and syncs the folder; then detaches. A failure
// before the journal is removed leaves the store attached: roll it back. A
// journal that is no longer where the store made it fails the commit
// (IoFileNotFound): removing nothing cannot commit. A failure of the last
// folder sync is reported with the store detached (the transaction is
// committed).
std::int16_t WriteBackCommit(WriteBack& store);
// Commits the stores as one transaction: every store that was written ends
// as after the commit, or every one as before it, whatever fails and
// wherever the process stops. With one written store it is
// WriteBackCommit. With more, a super-journal beside the file named by
// beside (CompanionName with "-mj" and eight random hex digits) names each
// journal; it is synced, each journal gets its name and is synced, the
// pages are written and the files cut and synced, and the super-journal's
// removal commits all. A failure before that rolls every store back (and,
// when every rollback succeeds, removes the super-journal): committed says
// which way it went. A store whose rollback failed stays attached for
// WriteBackRollback; the others are detached either way. failed learns the
// index of the store whose step failed (count for the super-journal's own).
std::int16_t WriteBackCommitGroup(WriteBack* const* stores, std::size_t count,
                                  std::string_view beside, bool& committed, std::size_t& failed);
// Drops the kept pages; when a journal exists, plays it back, cuts both
// files to their original lengths, syncs them and removes the journal; a
// journal this store created but never completed is only removed. Then
// detaches. A failure leaves the store attached (with no kept pages, every
// write refused): retry, or close the files and let the next opener recover
// them.
std::int16_t WriteBackRollback(WriteBack& store);

// The CRC-32 the journal and the super-journal use (the reflected 0xEDB88320
// polynomial), continued from crc (0 to start): for tools that read or write
// journals.
std::uint32_t JournalChecksum(std::uint32_t crc, const void* bytes, std::size_t count);

// Plays a hot journal back into table (open and exclusively locked) and the
// memo file named memoName (opened here when the journal names it and it
// exists), cuts both to their original lengths, syncs them, removes the
// journal and syncs the folder. A journal that was never complete is only
// removed; one whose super-journal is gone was committed and is only
// removed. A journal that names other files than table and the memo file
// is left as it is: IoForeignJournal. The files are not read otherwise.
std::int16_t JournalRecover(std::string_view journalName, File& table, std::string_view memoName);

// ---------------------------------------------------------------------------
// Character sets: the system's converter between two encodings by name.
// ---------------------------------------------------------------------------
// One open converter; move-only, closed when it ends.
struct Converter {
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  Converter(Converter&& other) noexcept;
  Converter& operator=(Converter&& other) noexcept;
  ~Converter();
  void* Handle = nullptr;  // nullptr while closed
};
enum class Conversion : std::uint8_t {
  Done,        // all of the input converted
  Invalid,     // a byte sequence that is no character of the source, or none of the target
  Incomplete,  // the input ends inside a character
};
// Opens a converter from the encoding named from to the one named to
// (closing what converter held); false when the system has no such pair.
bool ConverterOpen(Converter& converter, const std::string& to, const std::string& from);
void ConverterClose(Converter& converter);
// Converts all of in from the converter's start state, appending to out;
// out is left as it was unless the outcome is Done. A substitution the
// converter would make counts as Invalid.
Conversion ConverterRun(Converter& converter, std::string_view in, std::string& out);

// ---------------------------------------------------------------------------
// Console: lines of text on standard output. Each write is checked as it
// happens; the first that fails stops the program (RunTimeStop with its I/O
// code) and nothing after it is written.
// ---------------------------------------------------------------------------
struct ConsoleSink {
  // Returns IoOk or the I/O code of the failure.
  std::int16_t (*Write)(void* context, const char* bytes, std::size_t count) = nullptr;
  void* Context = nullptr;
  // True when the bytes reach a terminal, which must not receive table bytes
  // that would act as control sequences.
  bool Terminal = false;
};

// Prepares standard output as the console: a closed pipe must report EPIPE
// rather than kill the process, and Ctrl+C ends the program with exit code 255.
void ConsoleStart();
// Writes bytes to the console; a failure stops the program.
void ConsoleWrite(const char* bytes, std::size_t count);
// Whether the console is a terminal.
bool ConsoleIsTerminal();
// Replaces the console by another sink (tests, embedders); nullptr restores
// standard output.
void SetConsoleSink(const ConsoleSink* sink);

// ---------------------------------------------------------------------------
// Date.
// ---------------------------------------------------------------------------
struct Date {
  std::int16_t Year = 0;  // four digits
  std::uint8_t Month = 0;
  std::uint8_t Day = 0;
  std::uint8_t DayOfWeek = 0;  // 0 = Sunday
};
// Today's local date.
Date Today();
// Replaces the clock (tests); nullptr restores the local date.
void SetDateSource(Date (*source)());

// ---------------------------------------------------------------------------
// Run-time error stop and heap.
// ---------------------------------------------------------------------------
// The run-time error's code (platform/codes.def): the heap is exhausted.
#define DBF_RUN_TIME_CODE(name, number, python, text, status) inline constexpr int name = number;
#include "platform/codes.def"

// Writes "Run-time error N" (with a short description) to standard error and
// ends the program with exit code N.
[[noreturn]] void RunTimeStop(int code);

// Runs obtain, which grows a block; an exhausted heap stops the program with
// run-time error 203 instead of throwing.
template <typename Obtain>
void HeapGuard(Obtain obtain) {
  try {
    obtain();
  } catch (const std::bad_alloc&) {
    RunTimeStop(RunTimeHeapExhausted);
  } catch (const std::length_error&) {
    RunTimeStop(RunTimeHeapExhausted);
  }
}

// Obtains count elements, each set to fill.
template <typename T>
void HeapObtain(std::vector<T>& block, std::size_t count, const T& fill) {
  HeapGuard([&] { block.assign(count, fill); });
}

// Obtains count elements left as the element type's default leaves them.
template <typename Vector>
void HeapObtainDefault(Vector& block, std::size_t count) {
  HeapGuard([&] { block.resize(count); });
}

// Gives a block back to the heap.
template <typename Vector>
void HeapGiveBack(Vector& block) {
  Vector().swap(block);
}

}  // namespace dbf::platform
