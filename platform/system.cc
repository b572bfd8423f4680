// Console, date and the run-time error stop on POSIX.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace dbf::platform {
namespace {

// Routes console bytes to the installed sink or, without one, to standard output, and turns a
// failed write into a run-time error that ends the process. Today likewise prefers an installed
// date source over the system clock. Both overrides are plain unsynchronised globals, and null
// restores the default.
std::int16_t WriteStandardOutput(void*, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t result = write(STDOUT_FILENO, bytes, count);
    if (result < 0) {
      if (errno == EINTR) continue;
      return IoCodeFromErrno(errno);
    }
    if (result == 0) return IoShortWrite;
    bytes += result;
    count -= static_cast<std::size_t>(result);
  }
  return IoOk;
}

const ConsoleSink* consoleSink = nullptr;
int standardTerminal = -1;  // unknown until first asked

Date (*dateSource)() = nullptr;

// Only _exit is called because it is async-signal-safe; exit would run handlers and flush stdio
// inside the signal.
extern "C" void OnBreak(int) { _exit(255); }

}  // namespace

void ConsoleStart() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE and reaches RunTimeStop
  // instead of killing the process silently.
  sigaction(SIGPIPE, &action, nullptr);
  // A run started with interrupts ignored (a background job) keeps ignoring them.
  struct sigaction inherited {};
  sigaction(SIGINT, nullptr, &inherited);
  if (inherited.sa_handler != SIG_IGN) {
    action.sa_handler = OnBreak;
    sigaction(SIGINT, &action, nullptr);
  }
}

void ConsoleWrite(const char* bytes, std::size_t count) {
  std::int16_t code = consoleSink != nullptr
                          ? consoleSink->Write(consoleSink->Context, bytes, count)
                          : WriteStandardOutput(nullptr, bytes, count);
  if (code != IoOk) RunTimeStop(code);
}

bool ConsoleIsTerminal() {
  if (consoleSink != nullptr) return consoleSink->Terminal;
  if (standardTerminal < 0) standardTerminal = isatty(STDOUT_FILENO) != 0 ? 1 : 0;
  return standardTerminal == 1;
}

// Keeps the pointer, not a copy, so the sink must outlive its use.
void SetConsoleSink(const ConsoleSink* sink) { consoleSink = sink; }

Date Today() {
  if (dateSource != nullptr) return dateSource();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  Date date;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 give January 2024; tm_wday is already
  // 0 for Sunday.
  date.Year = static_cast<std::int16_t>(local.tm_year + 1900);
  date.Month = static_cast<std::uint8_t>(local.tm_mon + 1);
  date.Day = static_cast<std::uint8_t>(local.tm_mday);
  date.DayOfWeek = static_cast<std::uint8_t>(local.tm_wday);
  return date;
}

void SetDateSource(Date (*source)()) { dateSource = source; }

void RunTimeStop(int code) {
  char message[96];
  // The precision limits the text to its size, so it needs no terminating zero.
  int length = std::snprintf(message, sizeof message, "Run-time error %d: %.*s\n", code,
                             static_cast<int>(IoCodeText(static_cast<std::int16_t>(code)).size()),
                             IoCodeText(static_cast<std::int16_t>(code)).data());
  if (length > 0) {
    ssize_t ignored = write(STDERR_FILENO, message, static_cast<std::size_t>(length));
    (void)ignored;
  }
  _exit(code);
}

}  // namespace dbf::platform
