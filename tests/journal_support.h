// What the journal tests share: a table and its memo file as bytes, a body
// run in a child process, and a fault hook that kills the process at its
// k-th file step.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "test_support.h"

struct TableFiles {
  Bytes Table;
  Bytes Memo;
  friend bool operator==(const TableFiles& a, const TableFiles& b) {
    return a.Table == b.Table && a.Memo == b.Memo;
  }
};

// Runs body in a child process; its wait status.
inline int InChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

// The process kills itself (SIGKILL) at its gKillAt-th file step once
// KillHook is the thread's fault hook; gSteps counts them.
inline long gKillAt = -1;
inline long gSteps = 0;
inline dbf::platform::FileFault KillHook(dbf::platform::FileStep, void*) {
  if (++gSteps == gKillAt) kill(getpid(), SIGKILL);
  return {};
}
