#include "cli/system.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace dbf::cli {

// Of 100 bytes with 60 taken, the next write offers the other 40. After an error some bytes may
// already be out, and the caller is not told how many.
int WriteAll(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = ::write(descriptor, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress and no errno: without this the loop could spin for ever.
    if (written == 0) return EIO;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Returns after one successful read, which may bring fewer bytes than asked. got is also 0 after
// an error, so check the result before taking 0 as the end.
int ReadSome(int descriptor, char* bytes, std::size_t count, std::size_t& got) {
  got = 0;
  for (;;) {
    ssize_t read = ::read(descriptor, bytes, count);
    if (read < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    got = static_cast<std::size_t>(read);
    return 0;
  }
}

bool IsTerminal(int descriptor) { return ::isatty(descriptor) == 1; }

int CreateForWriting(const std::string& path, int& descriptor) {
  descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return descriptor < 0 ? errno : 0;
}

int OpenForReading(const std::string& path, int& descriptor) {
  descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return errno;
  // Opening a directory read-only succeeds, so it is refused here rather than at the first read.
  struct stat info {};
  if (::fstat(descriptor, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(descriptor);
    descriptor = -1;
    return EISDIR;
  }
  return 0;
}

int CloseDescriptor(int descriptor) { return ::close(descriptor) != 0 ? errno : 0; }

int RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
}

void RemoveFile(const std::string& path) { (void)::unlink(path.c_str()); }

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Device and inode number together identify a file, so hard links match as well as symbolic ones;
// a name that cannot be looked up matches nothing.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

namespace {

// The descriptor a path names through the system's descriptor folders
// (/dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N of this process), -1 for none.
// Its link there points at what the descriptor is open on (for a pipe a name
// that exists nowhere), so the descriptor itself must be written.
int DescriptorNamed(const std::string& path) {
  std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (const std::string& folder : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), own}) {
    if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) continue;
    std::string_view digits = std::string_view(path).substr(folder.size());
    if (digits.size() > 9) return -1;
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return ::fcntl(n, F_GETFD) == -1 ? -1 : n;
  }
  return -1;
}

}  // namespace

int InspectOutput(const std::string& path, OutputFile& file) {
  file = OutputFile{};
  file.Path = path;
  // A chain of links ends at the file to replace, or at the name to create.
  for (int hops = 0; hops < 40; ++hops) {
    int open = DescriptorNamed(file.Path);
    if (open >= 0) {
      file.Exists = true;
      file.Special = true;
      file.Descriptor = open;
      return 0;
    }
    struct stat info {};
    if (::lstat(file.Path.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(info.st_mode)) {
      if (::stat(file.Path.c_str(), &info) != 0) return errno;
      file.Exists = true;
      file.Special = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
      if (S_ISDIR(info.st_mode)) return EISDIR;
      file.Linked = S_ISREG(info.st_mode) && info.st_nlink > 1;
      file.Mode = static_cast<unsigned>(info.st_mode & 07777);
      file.Owner = static_cast<long>(info.st_uid);
      file.Group = static_cast<long>(info.st_gid);
      return 0;
    }
    std::array<char, PATH_MAX> target{};
    ssize_t size = ::readlink(file.Path.c_str(), target.data(), target.size() - 1);
    if (size < 0) return errno;
    std::string next(target.data(), static_cast<std::size_t>(size));
    std::size_t slash = file.Path.rfind('/');
    if (next.empty() || next[0] != '/') {
      next.insert(0, slash == std::string::npos ? std::string() : file.Path.substr(0, slash + 1));
    }
    file.Path = next;
  }
  return ELOOP;
}

int OpenForWritingAsIs(const std::string& path, int& descriptor) {
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor < 0 ? errno : 0;
}

int DuplicateForWriting(int open, int& descriptor) {
  descriptor = ::fcntl(open, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return errno;
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
    ::close(descriptor);
    descriptor = -1;
    return EBADF;  // open for reading only
  }
  return 0;
}

// The owner is set before the mode, because a change of owner may clear the set-user-ID and
// set-group-ID bits, which fchmod then puts back.
void AdoptOwnership(int descriptor, const OutputFile& file) {
  if (!file.Exists) return;
  // Who may not give a file away keeps it; the mode is still the old one.
  (void)::fchown(descriptor, static_cast<uid_t>(file.Owner), static_cast<gid_t>(file.Group));
  (void)::fchmod(descriptor, static_cast<mode_t>(file.Mode));
}

int CopyInPlace(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // The source is already open by now, so a missing one leaves the target untouched. This open
  // empties the target, so from and to must be different files.
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    int error = errno;
    ::close(in);
    return error;
  }
  std::array<char, 1 << 16> buffer{};
  int error = 0;
  for (;;) {
    std::size_t got = 0;
    error = ReadSome(in, buffer.data(), buffer.size(), got);
    if (error != 0 || got == 0) break;
    error = WriteAll(out, buffer.data(), got);
    if (error != 0) break;
  }
  ::close(in);
  int closeError = ::close(out) != 0 ? errno : 0;
  return error != 0 ? error : closeError;
}

namespace {

// Paths the interrupt handler removes: fixed storage, since a handler may
// neither allocate nor take a lock.
constexpr std::size_t kMostTemporaries = 8;
constexpr std::size_t kPathRoom = 4096 + 64;
char gTemporaries[kMostTemporaries][kPathRoom];
// Slots below the count hold whole paths, and the handler reads no others.
std::atomic<std::size_t> gTemporaryCount{0};

void OnInterrupt(int signal) {
  // The handler returns before the raised signal ends the process: the
  // interrupted call must find errno as it left it.
  const int saved = errno;
  std::size_t count = gTemporaryCount.load();
  for (std::size_t i = 0; i < count && i < kMostTemporaries; ++i) (void)::unlink(gTemporaries[i]);
  const char* text = nullptr;
  if (count == 0) {
    text = signal == SIGINT ? "dbf: interrupted\n" : "dbf: terminated\n";
  } else {
    text = signal == SIGINT ? "dbf: interrupted; its temporary files are removed, "
                              "nothing was replaced\n"
                            : "dbf: terminated; its temporary files are removed, "
                              "nothing was replaced\n";
  }
  ssize_t written = ::write(2, text, std::strlen(text));
  (void)written;  // nothing more can be done about a message that cannot be written
  // The usual status: ended by this very signal.
  (void)::signal(signal, SIG_DFL);
  (void)::raise(signal);
  errno = saved;
}

void SetInterruptMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  (void)::pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // With both signals blocked during the handler, a second one cannot cut into the clean-up.
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int signal : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    // A signal the caller ignores (nohup, a background job) stays ignored.
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)::sigaction(signal, &action, nullptr);
  }
  (void)::signal(SIGXFSZ, SIG_IGN);
}

void RememberTemporary(const std::string& path) {
  std::size_t count = gTemporaryCount.load();
  // Eight paths fit, each of at most 4159 bytes plus its terminator; the handler does not know of
  // others.
  if (count >= kMostTemporaries || path.size() >= kPathRoom) return;
  std::memcpy(gTemporaries[count], path.c_str(), path.size() + 1);
  gTemporaryCount.store(count + 1);  // the path is whole before the handler may see it
}

void ForgetTemporaries() { gTemporaryCount.store(0); }

void HoldInterrupts() { SetInterruptMask(SIG_BLOCK); }
void ReleaseInterrupts() { SetInterruptMask(SIG_UNBLOCK); }

long ProcessId() { return static_cast<long>(::getpid()); }

void IgnoreBrokenPipe() { (void)::signal(SIGPIPE, SIG_IGN); }

std::string ErrnoText(int error) { return std::strerror(error); }

// The zero point is arbitrary, so only the difference between two calls has a meaning.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace dbf::cli
