// POSIX file layer: positioned reads and writes, a read-ahead for sequential
// reads, and the one mapping from errno to I/O codes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/platform.h"

namespace dbf::platform {
namespace {

FileFaultHook faultHook = nullptr;
void* faultContext = nullptr;

FileFault AskFault(FileStep step) {
  if (faultHook == nullptr) return FileFault{};
  return faultHook(step, faultContext);
}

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

std::int16_t OpenWith(File& file, int flags, FileStep step) {
  if (FileIsOpen(file)) return IoAlreadyOpen;
  FileFault fault = AskFault(step);
  if (fault.Code != IoOk) return fault.Code;
  if (file.Name[0] == '\0') return IoBadName;
  int descriptor;
  do {
    descriptor = open(file.Name, flags | O_CLOEXEC, 0666);
  } while (descriptor < 0 && errno == EINTR);
  descriptor = MoveAboveStandard(descriptor);
  if (descriptor < 0) return IoCodeFromErrno(errno);
  file.Descriptor = descriptor;
  file.Position = 0;
  file.AheadStart = 0;
  file.AheadCount = 0;
  file.NextSequential = -1;
  HeapObtainDefault(file.Ahead, ReadAheadCapacity);
  return IoOk;
}

// One positioned read, retried only when a signal interrupted it.
std::int16_t ReadAt(int descriptor, void* data, std::size_t count, std::int64_t position,
                    std::size_t& got) {
  ssize_t result;
  do {
    result = pread(descriptor, data, count, static_cast<off_t>(position));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return IoCodeFromErrno(errno);
  got = static_cast<std::size_t>(result);
  return IoOk;
}

}  // namespace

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
    case EOVERFLOW:
      return IoInvalidPosition;
    default:
      return IoOtherFault;
  }
}

std::string_view IoCodeText(std::int16_t code) {
  switch (code) {
    case IoOk:
      return "no error";
    case IoFileNotFound:
      return "file not found";
    case IoPathNotFound:
      return "path not found";
    case IoTooManyFiles:
      return "too many open files";
    case IoAccessDenied:
      return "access denied";
    case IoIsDirectory:
      return "is a directory";
    case IoDiskFull:
      return "disk full";
    case IoFileTooLarge:
      return "file too large";
    case IoDeviceFault:
      return "device fault";
    case IoBrokenPipe:
      return "broken pipe";
    case IoNoMemory:
      return "out of kernel memory";
    case IoShortWrite:
      return "short write";
    case IoFileNotOpen:
      return "file not open";
    case IoInvalidPosition:
      return "invalid file position";
    case IoBadName:
      return "invalid file name";
    case IoAlreadyOpen:
      return "file already open";
    case RunTimeHeapExhausted:
      return "heap exhausted";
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
  Position = other.Position;
  Ahead = std::move(other.Ahead);
  AheadStart = other.AheadStart;
  AheadCount = other.AheadCount;
  NextSequential = other.NextSequential;
  other.Descriptor = -1;
  other.AheadCount = 0;
  return *this;
}

File::~File() {
  if (Descriptor >= 0) close(Descriptor);
}

bool FileIsOpen(const File& file) { return file.Descriptor >= 0; }

std::int16_t FileBind(File& file, std::string_view name) {
  if (name.size() > FileNameCapacity) name = name.substr(0, FileNameCapacity);
  std::memset(file.Name, 0, sizeof file.Name);
  if (name.empty() || name.find('\0') != std::string_view::npos) return IoBadName;
  std::memcpy(file.Name, name.data(), name.size());
  return IoOk;
}

std::int16_t FileOpen(File& file) { return OpenWith(file, O_RDWR, FileStep::Open); }

std::int16_t FileCreate(File& file) {
  return OpenWith(file, O_RDWR | O_CREAT | O_TRUNC, FileStep::Create);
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
    code = ReadAt(file.Descriptor, file.Ahead.data(), file.Ahead.size(), position, filled);
    if (code != IoOk) return code;
    file.AheadStart = position;
    file.AheadCount = filled;
    got = filled < count ? filled : count;
    std::memcpy(data, file.Ahead.data(), got);
  } else {
    code = ReadAt(file.Descriptor, data, count, position, got);
    if (code != IoOk) return code;
  }
  file.Position = position + static_cast<std::int64_t>(got);
  return IoOk;
}

std::int16_t FileWrite(File& file, const void* data, std::size_t count) {
  FileFault fault = AskFault(FileStep::Write);
  if (fault.Code != IoOk && fault.Transfer < 0) return fault.Code;
  if (!FileIsOpen(file)) return IoFileNotOpen;
  std::size_t wanted = count;
  if (fault.Transfer >= 0 && static_cast<std::uint64_t>(fault.Transfer) < count) {
    wanted = static_cast<std::size_t>(fault.Transfer);
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::int64_t position = file.Position;
  std::size_t done = 0;
  std::int16_t code = IoOk;
  while (done < wanted) {
    ssize_t result = pwrite(file.Descriptor, bytes + done, wanted - done,
                            static_cast<off_t>(position + static_cast<std::int64_t>(done)));
    if (result < 0) {
      if (errno == EINTR) continue;
      code = IoCodeFromErrno(errno);
      break;
    }
    if (result == 0) {
      code = IoShortWrite;
      break;
    }
    done += static_cast<std::size_t>(result);
  }
  if (code == IoOk && done < count) code = fault.Code != IoOk ? fault.Code : IoShortWrite;
  if (code != IoOk) {
    // Part of the bytes may be on disk: forget the buffered copy.
    file.AheadCount = 0;
    return code;
  }
  // Keep the read-ahead coherent with what now stands in the file.
  std::int64_t aheadEnd = file.AheadStart + static_cast<std::int64_t>(file.AheadCount);
  std::int64_t writeEnd = position + static_cast<std::int64_t>(count);
  std::int64_t from = position > file.AheadStart ? position : file.AheadStart;
  std::int64_t to = writeEnd < aheadEnd ? writeEnd : aheadEnd;
  if (file.AheadCount > 0 && from < to) {
    std::memcpy(file.Ahead.data() + (from - file.AheadStart), bytes + (from - position),
                static_cast<std::size_t>(to - from));
  }
  file.Position = writeEnd;
  return IoOk;
}

std::int16_t FileClose(File& file) {
  FileFault fault = AskFault(FileStep::Close);
  if (!FileIsOpen(file)) return fault.Code != IoOk ? fault.Code : IoFileNotOpen;
  // The descriptor is released whatever close reports, so a failed close
  // cannot be retried on the same descriptor.
  int result = close(file.Descriptor);
  int saved = errno;
  file.Descriptor = -1;
  file.AheadCount = 0;
  HeapGiveBack(file.Ahead);
  if (fault.Code != IoOk) return fault.Code;
  if (result < 0 && saved != EINTR) return IoCodeFromErrno(saved);
  return IoOk;
}

}  // namespace dbf::platform
