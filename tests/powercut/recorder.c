// A recorder for the power-cut simulation, loaded with LD_PRELOAD: every
// write, cut, sync, creation and removal of a file under $DBF_CUT_DIR, with
// the bytes written, is appended to the log $DBF_CUT_LOG. Each record: the
// operation (one byte: W write, T cut, S file sync, D folder sync, C
// creation, U removal), the path's length (u16) and bytes, the offset (i64)
// and length (u64), then for a write its bytes.
// Both the plain and the 64-bit names are defined here, each once.
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static int logDescriptor = -2;
static const char* folder;

static int Ready(void) {
  if (logDescriptor == -2) {
    const char* log = getenv("DBF_CUT_LOG");
    folder = getenv("DBF_CUT_DIR");
    logDescriptor = log != NULL && folder != NULL
                        ? (int)syscall(SYS_openat, AT_FDCWD, log,
                                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)
                        : -1;
  }
  return logDescriptor >= 0;
}

static void Put(const void* data, size_t count) {
  const char* at = data;
  while (count > 0) {
    ssize_t written = syscall(SYS_write, logDescriptor, at, count);
    if (written <= 0) return;
    at += written;
    count -= (size_t)written;
  }
}

static int Inside(const char* path) { return strncmp(path, folder, strlen(folder)) == 0; }

// The path of an open descriptor, when it lies under the folder.
static int PathOf(int descriptor, char* path) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  ssize_t size = readlink(link, path, PATH_MAX - 1);
  if (size < 0) return 0;
  path[size] = 0;
  return Inside(path);
}

static void Record(char op, const char* path, int64_t offset, const void* data, uint64_t length,
                   int withData) {
  uint16_t size = (uint16_t)strlen(path);
  Put(&op, 1);
  Put(&size, 2);
  Put(path, size);
  Put(&offset, 8);
  Put(&length, 8);
  if (withData) Put(data, length);
}

#define REAL(name)                      \
  static __typeof__(name)* real_##name; \
  if (real_##name == NULL) real_##name = dlsym(RTLD_NEXT, #name)

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) {
  REAL(pwrite64);
  ssize_t result = real_pwrite64(fd, data, count, offset);
  char path[PATH_MAX];
  if (result > 0 && Ready() && PathOf(fd, path)) Record('W', path, offset, data, result, 1);
  return result;
}

ssize_t pwritev64(int fd, const struct iovec* parts, int count, off_t offset) {
  REAL(pwritev64);
  ssize_t result = real_pwritev64(fd, parts, count, offset);
  char path[PATH_MAX];
  if (result > 0 && Ready() && PathOf(fd, path)) {
    size_t left = (size_t)result;
    for (int i = 0; i < count && left > 0; ++i) {
      size_t take = parts[i].iov_len < left ? parts[i].iov_len : left;
      Record('W', path, offset, parts[i].iov_base, take, 1);
      offset += (off_t)take;
      left -= take;
    }
  }
  return result;
}

int ftruncate64(int fd, off_t length) {
  REAL(ftruncate64);
  int result = real_ftruncate64(fd, length);
  char path[PATH_MAX];
  if (result == 0 && Ready() && PathOf(fd, path)) Record('T', path, length, NULL, 0, 0);
  return result;
}

// On 64-bit systems the plain names are the same calls.
ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  return pwrite64(fd, data, count, offset);
}
ssize_t pwritev(int fd, const struct iovec* parts, int count, off_t offset) {
  return pwritev64(fd, parts, count, offset);
}
int ftruncate(int fd, off_t length) { return ftruncate64(fd, length); }

static void Synced(int fd) {
  char path[PATH_MAX];
  struct stat status;
  if (Ready() && PathOf(fd, path) && fstat(fd, &status) == 0) {
    Record(S_ISDIR(status.st_mode) ? 'D' : 'S', path, 0, NULL, 0, 0);
  }
}

int fdatasync(int fd) {
  REAL(fdatasync);
  int result = real_fdatasync(fd);
  if (result == 0) Synced(fd);
  return result;
}

int fsync(int fd) {
  REAL(fsync);
  int result = real_fsync(fd);
  if (result == 0) Synced(fd);
  return result;
}

int unlink(const char* name) {
  REAL(unlink);
  char path[PATH_MAX];
  if (realpath(name, path) == NULL) path[0] = 0;
  int result = real_unlink(name);
  if (result == 0 && path[0] != 0 && Ready() && Inside(path)) Record('U', path, 0, NULL, 0, 0);
  return result;
}

static int Opened(int fd, int flags) {
  char path[PATH_MAX];
  if (fd >= 0 && (flags & O_CREAT) != 0 && Ready() && PathOf(fd, path)) {
    Record('C', path, 0, NULL, 0, 0);
  }
  return fd;
}

int open64(const char* name, int flags, ...) {
  REAL(open64);
  va_list list;
  va_start(list, flags);
  mode_t mode = (mode_t)va_arg(list, int);
  va_end(list);
  return Opened(real_open64(name, flags, mode), flags);
}

int open(const char* name, int flags, ...) {
  REAL(open);
  va_list list;
  va_start(list, flags);
  mode_t mode = (mode_t)va_arg(list, int);
  va_end(list);
  return Opened(real_open(name, flags, mode), flags);
}
