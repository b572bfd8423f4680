// POSIX file layer: positioned reads and writes, a read-ahead for sequential
// reads, and the one mapping from errno to I/O codes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/internal.h"
#include "platform/platform.h"

// Positions are 64-bit everywhere: a 32-bit off_t would wrap an append at
// 4 GiB onto record 1.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");

namespace dbf::platform {
namespace {

using internal::AskFault;
using internal::Part;

// One hook per thread: a thread fails its own steps and no other's.
thread_local FileFaultHook faultHook = nullptr;
thread_local void* faultContext = nullptr;

// Table files never take descriptors 0, 1 or 2: with standard output closed,
// a table opened there would receive the console listing.
int MoveAboveStandard(int descriptor) {
  if (descriptor < 0 || descriptor > 2) return descriptor;
  int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(descriptor);
  errno = saved;
  return moved;
}

int OpenRetrying(const char* name, int flags) {
  int descriptor;
  do {
    descriptor = open(name, flags | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Sets (F_RDLCK, F_WRLCK) or releases (F_UNLCK) the whole-file lock of the
// open file description; 0 or the errno of the failure.
int SetLock(int descriptor, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
  int result;
  do {
    result = fcntl(descriptor, F_OFD_SETLK, &lock);
  } while (result < 0 && errno == EINTR);
  return result < 0 ? errno : 0;
}

// A lock that another handle's lock refuses is "file in use"; EACCES means
// that here, not a missing access right.
std::int16_t LockCode(int error) { return error == EACCES ? IoFileInUse : IoCodeFromErrno(error); }

// An open handle on descriptor at position 0, with no read ahead yet.
void Start(File& file, int descriptor, bool readOnly, FileLock lock) {
  file.Descriptor = descriptor;
  file.ReadOnly = readOnly;
  file.Unsynced = false;
  file.Lock = lock;
  file.Position = 0;
  file.AheadStart = 0;
  file.AheadCount = 0;
  file.NextSequential = -1;
  HeapObtainDefault(file.Ahead, ReadAheadCapacity);
}

std::int16_t OpenWith(File& file, FileStep step, bool exclusive = false) {
  if (FileIsOpen(file)) return IoAlreadyOpen;
  FileFault fault = AskFault(step);
  if (fault.Code != IoOk) return fault.Code;
  if (file.Name[0] == '\0') return IoBadName;
  bool create = step == FileStep::Create;
  // No O_TRUNC: a file is emptied only once its exclusive lock is held.
  int flags = create ? O_RDWR | O_CREAT : O_RDWR;
  if (exclusive) flags |= O_EXCL;
  int descriptor = OpenRetrying(file.Name, flags);
  bool readOnly = false;
  if (descriptor < 0 && !create && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    descriptor = OpenRetrying(file.Name, O_RDONLY);
    readOnly = true;
  }
  descriptor = MoveAboveStandard(descriptor);
  if (descriptor < 0) return IoCodeFromErrno(errno);
  int error = SetLock(descriptor, create ? F_WRLCK : F_RDLCK);
  if (error == 0 && create && ftruncate(descriptor, 0) != 0) error = errno;
  if (error != 0) {
    close(descriptor);
    return LockCode(error);
  }
  Start(file, descriptor, readOnly, create ? FileLock::Exclusive : FileLock::Shared);
  file.Unsynced = create;  // the creation emptied the file
  return IoOk;
}

// Positioned reads until at least `needed` of count bytes came or the file
// ended: one short pread is not yet the end of the file.
std::int16_t ReadFrom(int descriptor, void* data, std::size_t count, std::int64_t position,
                      std::size_t& got, std::size_t needed) {
  got = 0;
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (got < needed) {
    ssize_t result = pread(descriptor, bytes + got, count - got,
                           static_cast<off_t>(position + static_cast<std::int64_t>(got)));
    if (result < 0) {
      if (errno == EINTR) continue;
      return IoCodeFromErrno(errno);
    }
    if (result == 0) break;
    got += static_cast<std::size_t>(result);
  }
  return IoOk;
}

// Every read and write needs a lock: a handle released by FileUnlock must be
// locked again before it touches the file.
std::int16_t NeedLock(const File& file) { return file.Lock == FileLock::None ? IoFileInUse : IoOk; }

// Raises a shared lock to exclusive before the handle's first write.
std::int16_t NeedWriteLock(File& file) {
  if (file.ReadOnly) return IoAccessDenied;
  if (file.Lock == FileLock::None) return IoFileInUse;
  if (file.Lock == FileLock::Exclusive) return IoOk;
  int error = SetLock(file.Descriptor, F_WRLCK);
  if (error != 0) return LockCode(error);
  file.Lock = FileLock::Exclusive;
  return IoOk;
}

// Copies written bytes into the read-ahead where they overlap it.
void KeepAheadCoherent(File& file, std::int64_t position, const std::uint8_t* bytes,
                       std::size_t count) {
  std::int64_t aheadEnd = file.AheadStart + static_cast<std::int64_t>(file.AheadCount);
  std::int64_t writeEnd = position + static_cast<std::int64_t>(count);
  std::int64_t from = position > file.AheadStart ? position : file.AheadStart;
  std::int64_t to = writeEnd < aheadEnd ? writeEnd : aheadEnd;
  if (file.AheadCount > 0 && from < to) {
    std::memcpy(file.Ahead.data() + (from - file.AheadStart), bytes + (from - position),
                static_cast<std::size_t>(to - from));
  }
}

// Writes the first `wanted` bytes of the parts back to back at the position
// with as few pwritev calls as the kernel allows (one, unless it moves fewer
// bytes than asked).
std::int16_t WriteFrom(File& file, std::int64_t position, const Part* parts, int partCount,
                       std::size_t wanted) {
  std::size_t done = 0;
  file.Unsynced = true;  // even a failed write may have moved bytes
  while (done < wanted) {
    // The parts that remain, cut to what is still wanted.
    iovec rest[2];
    int restCount = 0;
    std::size_t skip = done;
    std::size_t left = wanted - done;
    for (int i = 0; i < partCount && left > 0 && restCount < 2; ++i) {
      if (skip >= parts[i].Size) {
        skip -= parts[i].Size;
        continue;
      }
      std::size_t take = parts[i].Size - skip;
      if (take > left) take = left;
      rest[restCount].iov_base =
          const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(parts[i].Data) + skip);
      rest[restCount].iov_len = take;
      ++restCount;
      left -= take;
      skip = 0;
    }
    auto at = static_cast<off_t>(position + static_cast<std::int64_t>(done));
    ssize_t result = restCount == 1 ? pwrite(file.Descriptor, rest[0].iov_base, rest[0].iov_len, at)
                                    : pwritev(file.Descriptor, rest, restCount, at);
    if (result < 0) {
      if (errno == EINTR) continue;
      return IoCodeFromErrno(errno);
    }
    if (result == 0) return IoShortWrite;
    done += static_cast<std::size_t>(result);
  }
  return IoOk;
}

std::size_t PartsSize(const Part* parts, int partCount) {
  std::size_t count = 0;
  for (int i = 0; i < partCount; ++i) count += parts[i].Size;
  return count;
}

// A fault's cut of a transfer of count bytes.
std::size_t Wanted(const FileFault& fault, std::size_t count) {
  if (fault.Transfer >= 0 && static_cast<std::uint64_t>(fault.Transfer) < count) {
    return static_cast<std::size_t>(fault.Transfer);
  }
  return count;
}

// A write at the position: to the store while one is attached, else to the
// file; then the position advances.
std::int16_t WriteParts(File& file, const Part* parts, int partCount) {
  FileFault fault = AskFault(FileStep::Write);
  if (fault.Code != IoOk && fault.Transfer < 0) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  std::int16_t code = NeedWriteLock(file);
  if (code != IoOk) return code;
  std::size_t count = PartsSize(parts, partCount);
  std::size_t wanted = Wanted(fault, count);
  std::int64_t position = file.Position;
  code = file.Store != nullptr ? internal::StoreWrite(file, position, parts, partCount, wanted)
                               : WriteFrom(file, position, parts, partCount, wanted);
  if (code == IoOk && wanted < count) code = fault.Code != IoOk ? fault.Code : IoShortWrite;
  if (code != IoOk) {
    // Part of the bytes may be on disk: forget the buffered copy.
    file.AheadCount = 0;
    return code;
  }
  std::int64_t at = position;
  for (int i = 0; i < partCount; ++i) {
    KeepAheadCoherent(file, at, static_cast<const std::uint8_t*>(parts[i].Data), parts[i].Size);
    at += static_cast<std::int64_t>(parts[i].Size);
  }
  file.Position = position + static_cast<std::int64_t>(count);
  return IoOk;
}

// The folder part of a file name: "." for a bare name, "/" for one at the root.
std::string_view FolderOf(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

// A name as a NUL-terminated path; IoBadName when it cannot be one.
std::int16_t PathOf(std::string_view name, char (&path)[FileNameCapacity + 1]) {
  std::memset(path, 0, sizeof path);
  if (name.empty() || name.size() > FileNameCapacity || name.find('\0') != std::string_view::npos) {
    return IoBadName;
  }
  std::memcpy(path, name.data(), name.size());
  return IoOk;
}

}  // namespace

namespace internal {

FileFault AskFault(FileStep step) {
  if (faultHook == nullptr) return FileFault{};
  return faultHook(step, faultContext);
}

std::int16_t ReadAt(File& file, std::int64_t position, void* data, std::size_t count,
                    std::size_t& got) {
  got = 0;
  FileFault fault = AskFault(FileStep::Read);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  std::size_t wanted = Wanted(fault, count);
  return ReadFrom(file.Descriptor, data, wanted, position, got, wanted);
}

std::int16_t WriteAt(File& file, std::int64_t position, const Part* parts, int partCount) {
  FileFault fault = AskFault(FileStep::Write);
  if (fault.Code != IoOk && fault.Transfer < 0) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  std::int16_t code = NeedWriteLock(file);
  if (code != IoOk) return code;
  std::size_t count = PartsSize(parts, partCount);
  std::size_t wanted = Wanted(fault, count);
  code = WriteFrom(file, position, parts, partCount, wanted);
  if (code == IoOk && wanted < count) code = fault.Code != IoOk ? fault.Code : IoShortWrite;
  return code;
}

std::int16_t CutAt(File& file, std::int64_t size, bool throughStore) {
  FileFault fault = AskFault(FileStep::Write);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  if (size < 0) return IoInvalidPosition;
  std::int16_t code = NeedWriteLock(file);
  if (code != IoOk) return code;
  if (throughStore && file.Store != nullptr) return internal::StoreCut(file, size);
  struct stat status {};
  if (fstat(file.Descriptor, &status) != 0) return IoCodeFromErrno(errno);
  if (static_cast<std::int64_t>(status.st_size) <= size) return IoOk;
  file.Unsynced = true;
  file.AheadCount = 0;  // the buffered bytes may lie beyond the new end
  int result;
  do {
    result = ftruncate(file.Descriptor, static_cast<off_t>(size));
  } while (result < 0 && errno == EINTR);
  return result < 0 ? IoCodeFromErrno(errno) : IoOk;
}

std::int16_t SizeOf(File& file, std::int64_t& size) {
  FileIdentity identity;
  return StatOf(file, size, identity);
}

std::int16_t StatOf(const File& file, std::int64_t& size, FileIdentity& identity) {
  size = 0;
  identity = FileIdentity{};
  FileFault fault = AskFault(FileStep::Size);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  struct stat status {};
  if (fstat(file.Descriptor, &status) != 0) return IoCodeFromErrno(errno);
  size = static_cast<std::int64_t>(status.st_size);
  identity.Device = static_cast<std::uint64_t>(status.st_dev);
  identity.Inode = static_cast<std::uint64_t>(status.st_ino);
  identity.Links = static_cast<std::uint64_t>(status.st_nlink);
  return IoOk;
}

}  // namespace internal

std::int16_t IoCodeFromErrno(int error) {
  switch (error) {
    case 0:
      return IoOtherFault;
    case ENOENT:
      return IoFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return IoPathNotFound;
    case EMFILE:
    case ENFILE:
      return IoTooManyFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
      return IoAccessDenied;
    case EISDIR:
      return IoIsDirectory;
    case ENOSPC:
    case EDQUOT:
      return IoDiskFull;
    case EFBIG:
      return IoFileTooLarge;
    case EIO:
      return IoDeviceFault;
    case EPIPE:
      return IoBrokenPipe;
    case ENOMEM:
      return IoNoMemory;
    case EBADF:
      return IoFileNotOpen;
    case ESPIPE:
    case EINVAL:
      return IoInvalidPosition;
    case EOVERFLOW:
      return IoFileTooLarge;  // the file is too large for the position type
    case EAGAIN:
      return IoFileInUse;
    case EEXIST:
      return IoFileExists;
    default:
      return IoOtherFault;
  }
}

std::string_view IoCodeText(std::int16_t code) {
  switch (code) {
#define DBF_IO_CODE(name, number, python, text) \
  case name:                                    \
    return text;
#define DBF_RUN_TIME_CODE(name, number, python, text, status) \
  case name:                                                  \
    return text;
#include "platform/codes.def"
    default:
      return "I/O fault";
  }
}

void SetFileFaultHook(FileFaultHook hook, void* context) {
  faultHook = hook;
  faultContext = context;
}

File::File(File&& other) noexcept { *this = std::move(other); }

File& File::operator=(File&& other) noexcept {
  if (this == &other) return *this;
  if (Descriptor >= 0) close(Descriptor);
  Descriptor = other.Descriptor;
  std::memcpy(Name, other.Name, sizeof Name);
  ReadOnly = other.ReadOnly;
  Unsynced = other.Unsynced;
  Lock = other.Lock;
  Position = other.Position;
  Ahead = std::move(other.Ahead);
  AheadStart = other.AheadStart;
  AheadCount = other.AheadCount;
  NextSequential = other.NextSequential;
  if (Store != nullptr) internal::StoreDetach(*this);
  Store = other.Store;
  StoreSlot = other.StoreSlot;
  if (Store != nullptr) Store->Files[StoreSlot].Target = this;
  other.Store = nullptr;
  other.Descriptor = -1;
  other.Lock = FileLock::None;
  other.AheadCount = 0;
  return *this;
}

File::~File() {
  if (Store != nullptr) internal::StoreDetach(*this);
  if (Descriptor >= 0) close(Descriptor);
}

bool FileIsOpen(const File& file) { return file.Descriptor >= 0; }

std::int16_t FileBind(File& file, std::string_view name) {
  std::memset(file.Name, 0, sizeof file.Name);
  if (name.empty() || name.size() > FileNameCapacity || name.find('\0') != std::string_view::npos) {
    return IoBadName;
  }
  std::memcpy(file.Name, name.data(), name.size());
  return IoOk;
}

std::int16_t FileOpen(File& file) { return OpenWith(file, FileStep::Open); }

std::int16_t FileCreate(File& file) { return OpenWith(file, FileStep::Create); }

std::int16_t FileCreateNew(File& file) { return OpenWith(file, FileStep::Create, true); }

std::int16_t FileIdentify(const File& file, FileIdentity& identity) {
  std::int64_t size = 0;
  return internal::StatOf(file, size, identity);
}

std::int16_t FileSeek(File& file, std::int64_t position) {
  FileFault fault = AskFault(FileStep::Seek);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  if (position < 0) return IoInvalidPosition;
  file.Position = position;
  return IoOk;
}

std::int16_t FileRead(File& file, void* data, std::size_t count, std::size_t& got) {
  got = 0;
  FileFault fault = AskFault(FileStep::Read);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  if (NeedLock(file) != IoOk) return IoFileInUse;
  if (fault.Transfer >= 0 && static_cast<std::uint64_t>(fault.Transfer) < count) {
    count = static_cast<std::size_t>(fault.Transfer);
  }
  std::int64_t position = file.Position;
  bool sequential = position == file.NextSequential;
  file.NextSequential = position + static_cast<std::int64_t>(count);
  std::int16_t code = IoOk;
  if (count == 0) {
    // nothing to move
  } else if (file.AheadCount > 0 && position >= file.AheadStart &&
             static_cast<std::uint64_t>(position - file.AheadStart) + count <= file.AheadCount) {
    std::memcpy(data, file.Ahead.data() + (position - file.AheadStart), count);
    got = count;
  } else if (sequential && count < file.Ahead.size()) {
    // A read that continues the previous one: fetch a whole buffer at once.
    file.AheadCount = 0;
    fault = AskFault(FileStep::Fill);
    if (fault.Code != IoOk) return fault.Code;
    std::size_t filled = 0;
    // The fill needs only what the caller asked for; the rest is a bonus.
    code = ReadFrom(file.Descriptor, file.Ahead.data(), file.Ahead.size(), position, filled, count);
    if (code != IoOk) return code;
    if (file.Store != nullptr) {
      internal::StoreOverlay(file, position, file.Ahead.data(), file.Ahead.size(), filled);
    }
    file.AheadStart = position;
    file.AheadCount = filled;
    got = filled < count ? filled : count;
    std::memcpy(data, file.Ahead.data(), got);
  } else {
    code = ReadFrom(file.Descriptor, data, count, position, got, count);
    if (code != IoOk) return code;
    if (file.Store != nullptr) {
      internal::StoreOverlay(file, position, static_cast<std::uint8_t*>(data), count, got);
    }
  }
  file.Position = position + static_cast<std::int64_t>(got);
  return IoOk;
}

std::int16_t FileWrite(File& file, const void* data, std::size_t count) {
  Part part{data, count};
  return WriteParts(file, &part, 1);
}

std::int16_t FileWriteWithTail(File& file, const void* data, std::size_t count, const void* tail,
                               std::size_t tailCount) {
  // A record and its end marker are copied side by side and written with one
  // pwrite: a two-part pwritev costs a fifth more than the copy and the call.
  constexpr std::size_t JoinedCapacity = 4096;
  if (count + tailCount <= JoinedCapacity && count + tailCount >= count) {
    std::uint8_t joined[JoinedCapacity];
    if (count > 0) std::memcpy(joined, data, count);
    if (tailCount > 0) std::memcpy(joined + count, tail, tailCount);
    Part part{joined, count + tailCount};
    return WriteParts(file, &part, 1);
  }
  Part parts[2] = {{data, count}, {tail, tailCount}};
  return WriteParts(file, parts, 2);
}

std::int16_t FileSize(File& file, std::int64_t& size) {
  size = 0;
  FileFault fault = AskFault(FileStep::Size);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  if (file.Store != nullptr) {
    size = internal::StoreLength(file);
    return IoOk;
  }
  struct stat status {};
  if (fstat(file.Descriptor, &status) != 0) return IoCodeFromErrno(errno);
  size = static_cast<std::int64_t>(status.st_size);
  return IoOk;
}

std::int16_t FileTruncate(File& file, std::int64_t size) {
  return internal::CutAt(file, size, true);
}

std::int16_t FileSync(File& file) {
  FileFault fault = AskFault(FileStep::Sync);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  if (!file.Unsynced) return IoOk;
  int result;
  do {
    result = fdatasync(file.Descriptor);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return IoCodeFromErrno(errno);
  file.Unsynced = false;
  return IoOk;
}

std::int16_t FileLockShared(File& file) {
  FileFault fault = AskFault(FileStep::Lock);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  int error = SetLock(file.Descriptor, F_RDLCK);
  if (error != 0) return LockCode(error);
  file.Lock = FileLock::Shared;
  return IoOk;
}

std::int16_t FileLockExclusive(File& file) {
  FileFault fault = AskFault(FileStep::Lock);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  return NeedWriteLock(file);
}

std::int16_t FileUnlock(File& file) {
  FileFault fault = AskFault(FileStep::Lock);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  int error = SetLock(file.Descriptor, F_UNLCK);
  if (error != 0) return IoCodeFromErrno(error);
  file.Lock = FileLock::None;
  file.AheadCount = 0;  // another handle may change the file from now on
  return IoOk;
}

std::int16_t FileOpenCopy(const File& file, File& copy) {
  FileFault fault = AskFault(FileStep::Open);
  if (fault.Code != IoOk) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  if (FileIsOpen(copy)) return IoAlreadyOpen;
  if (file.Store != nullptr) return IoFileInUse;
  // A duplicate shares the open file description and so its lock; closing
  // it releases neither.
  int descriptor = fcntl(file.Descriptor, F_DUPFD_CLOEXEC, 3);
  if (descriptor < 0) return IoCodeFromErrno(errno);
  std::memcpy(copy.Name, file.Name, sizeof copy.Name);
  Start(copy, descriptor, true, file.Lock);
  return IoOk;
}

std::int16_t FileClose(File& file) {
  FileFault fault = AskFault(FileStep::Close);
  if (!FileIsOpen(file)) return fault.Code != IoOk ? fault.Code : IoFileNotOpen;
  // The descriptor is released whatever close reports, so a failed close
  // cannot be retried on the same descriptor.
  if (file.Store != nullptr) internal::StoreDetach(file);
  int result = close(file.Descriptor);
  int saved = errno;
  file.Descriptor = -1;
  file.Lock = FileLock::None;
  file.ReadOnly = false;
  file.AheadCount = 0;
  HeapGiveBack(file.Ahead);
  if (fault.Code != IoOk) return fault.Code;
  if (result < 0 && saved != EINTR) return IoCodeFromErrno(saved);
  return IoOk;
}

}  // namespace dbf::platform

namespace dbf::platform {

std::int16_t FileRemove(std::string_view name) {
  FileFault fault = AskFault(FileStep::Remove);
  if (fault.Code != IoOk) return fault.Code;
  char path[FileNameCapacity + 1];
  std::int16_t code = PathOf(name, path);
  if (code != IoOk) return code;
  return unlink(path) == 0 ? IoOk : IoCodeFromErrno(errno);
}

std::int16_t FolderSync(std::string_view fileName) {
  FileFault fault = AskFault(FileStep::FolderSync);
  if (fault.Code != IoOk) return fault.Code;
  char path[FileNameCapacity + 1];
  std::int16_t code = PathOf(FolderOf(fileName), path);
  if (code != IoOk) return code;
  int descriptor = OpenRetrying(path, O_RDONLY | O_DIRECTORY);
  if (descriptor < 0) return IoCodeFromErrno(errno);
  int result;
  do {
    result = fsync(descriptor);
  } while (result < 0 && errno == EINTR);
  int saved = errno;
  close(descriptor);
  // A file system that cannot sync a folder (EINVAL) keeps its entries
  // without it.
  if (result < 0 && saved != EINVAL) return IoCodeFromErrno(saved);
  return IoOk;
}

namespace {

// One stat of a name, asked as an Exists step: IoOk, the I/O code of the
// failure, or IoFileNotFound.
std::int16_t StatName(std::string_view name, struct stat& status) {
  FileFault fault = AskFault(FileStep::Exists);
  if (fault.Code != IoOk) return fault.Code;
  char path[FileNameCapacity + 1];
  std::int16_t code = PathOf(name, path);
  if (code != IoOk) return code;
  return stat(path, &status) == 0 ? IoOk : IoCodeFromErrno(errno);
}

}  // namespace

std::int16_t FileIdentifyName(std::string_view name, FileIdentity& identity) {
  identity = FileIdentity{};
  struct stat status {};
  std::int16_t code = StatName(name, status);
  if (code != IoOk) return code;
  identity.Device = static_cast<std::uint64_t>(status.st_dev);
  identity.Inode = static_cast<std::uint64_t>(status.st_ino);
  identity.Links = static_cast<std::uint64_t>(status.st_nlink);
  return IoOk;
}

std::int16_t ResolveName(std::string_view name, std::string& resolved) {
  FileFault fault = AskFault(FileStep::Exists);
  if (fault.Code != IoOk) return fault.Code;
  char path[FileNameCapacity + 1];
  std::int16_t code = PathOf(name, path);
  if (code != IoOk) return code;
  char* real = realpath(path, nullptr);
  if (real == nullptr) return IoCodeFromErrno(errno);
  std::size_t size = std::strlen(real);
  if (size > FileNameCapacity) code = IoBadName;
  if (code == IoOk) HeapGuard([&] { resolved.assign(real, size); });
  std::free(real);
  return code;
}

std::int16_t FileExists(std::string_view name, bool& exists) {
  struct stat status {};
  std::int16_t code = StatName(name, status);
  exists = code == IoOk;
  return code == IoFileNotFound ? IoOk : code;
}

}  // namespace dbf::platform
