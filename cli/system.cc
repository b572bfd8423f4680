#include "cli/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace dbf::cli {

int WriteAll(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = ::write(descriptor, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return 0;
}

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

std::int64_t FileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

long ProcessId() { return static_cast<long>(::getpid()); }

void IgnoreBrokenPipe() { (void)::signal(SIGPIPE, SIG_IGN); }

std::string ErrnoText(int error) { return std::strerror(error); }

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace dbf::cli
