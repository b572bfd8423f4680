// Shared pieces of the fuzz targets: a scratch table path, a console sink
// that discards, and the status-pair invariant.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbf/dbf.h"
#include "platform/platform.h"

inline const std::string& ScratchPath() {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/dbf-fuzz-" + std::to_string(getpid()) + ".dbf";
  }();
  return path;
}

inline std::int16_t DiscardConsole(void*, const char*, std::size_t) { return dbf::platform::IoOk; }

inline void UseDiscardingConsole(bool terminal) {
  static dbf::platform::ConsoleSink sink;
  sink.Write = DiscardConsole;
  sink.Terminal = terminal;
  dbf::platform::SetConsoleSink(&sink);
}

// The status pair is 0/true or a non-zero code/false after every operation.
inline void CheckStatus(const char* after) {
  if ((DbfError == 0) != DbfOk) {
    std::fprintf(stderr, "status pair broken after %s: %d/%d\n", after, DbfError, DbfOk);
    std::abort();
  }
}

#define FUZZ_CHECK(condition)                                                             \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
