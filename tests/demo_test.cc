// The real dbfdemo executable, run in a temporary directory.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>

#include "test_support.h"

namespace pf = dbf::platform;

namespace {

const char kExpected[] =
    "Filename:       dbintst.dbf\r\n"
    "Last updated:   08/01/91\r\n"
    "Records:        3\r\n"
    "Record length:  45\r\n"
    "Number fields:  3\r\n"
    "FIELDS:\r\n"
    "        NAME TYPE LENGTH DEC OFF\r\n"
    "    CUSTOMER    C     20   0   1\r\n"
    "        DATE    D      8   0  21\r\n"
    "      AMOUNT    N     16   2  29\r\n"
    "RECORD:          1\r\n"
    "CUSTOMER: ALPHA               \r\n"
    "DATE: 19910801\r\n"
    "AMOUNT: -100.11         \r\n"
    "RECORD:          2\r\n"
    "CUSTOMER: BETA                \r\n"
    "DATE: 19910802\r\n"
    "AMOUNT: 2000.22         \r\n"
    "RECORD:          3\r\n"
    "CUSTOMER: GAMMA               \r\n"
    "DATE: 19910803\r\n"
    "AMOUNT: 330             \r\n";

enum class Output { Pipe, DevFull, Closed, ClosedPipe, FullPipe };

struct DemoRun {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

struct RunOptions {
  Output Out = Output::Pipe;
  bool FixDate = false;
  bool NoFileSize = false;
  bool Interrupt = false;
  bool IgnoreInterrupt = false;
};

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

DemoRun RunDemo(const TempDir& dir, const RunOptions& options) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  if (options.Out == Output::FullPipe) {
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(out[1], block, sizeof block) > 0) {
    }
    fcntl(out[1], F_SETFL, 0);
  }
  // Nobody reads a closed pipe from the start: closed only after the fork,
  // the child's first lines could still land in the pipe.
  if (options.Out == Output::ClosedPipe) close(out[0]);
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.Path.c_str()) != 0) _exit(120);
    // As at a terminal, whatever the test runner ignores; or as a background job.
    signal(SIGINT, options.IgnoreInterrupt ? SIG_IGN : SIG_DFL);
    dup2(err[1], 2);
    switch (options.Out) {
      case Output::Pipe:
      case Output::FullPipe:
        dup2(out[1], 1);
        break;
      case Output::DevFull:
        dup2(open("/dev/full", O_WRONLY), 1);
        break;
      case Output::Closed:
        close(1);
        break;
      case Output::ClosedPipe:
        dup2(out[1], 1);
        break;
    }
    if (options.Out != Output::ClosedPipe) close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (options.NoFileSize) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{0, 0};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.FixDate) {
      execlp("faketime", "faketime", "1991-08-01 12:00:00", DBFDEMO_PATH, nullptr);
    } else {
      execl(DBFDEMO_PATH, DBFDEMO_PATH, nullptr);
    }
    _exit(121);
  }
  close(out[1]);
  close(err[1]);
  DemoRun run;
  if (options.Interrupt) {
    // It blocks on its first console line, the pipe being full: wait until it
    // sits in that write (system call 1), so the break handler is in place.
    std::string syscallFile = "/proc/" + std::to_string(child) + "/syscall";
    for (int waited = 0; waited < 1000; ++waited) {
      std::ifstream state(syscallFile);
      std::string number;
      state >> number;
      if (number == "1") break;
      usleep(10 * 1000);
    }
    kill(child, SIGINT);
    close(out[0]);
  } else if (options.Out != Output::ClosedPipe) {
    run.Out = ReadAll(out[0]);
    close(out[0]);
  }
  run.Err = ReadAll(err[0]);
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  return run;
}

std::string TodayText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%m/%d/%y", &local);
  return text;
}

}  // namespace

TEST(Demo, ListsTheSampleTableAndWritesItsBytes) {
  TempDir dir;
  WriteBytes(dir.File("dbintst.dbf"), Bytes(1000, 'x'));  // a run recreates the file
  RunOptions options;
  options.FixDate = true;
  DemoRun run = RunDemo(dir, options);
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  EXPECT_EQ(run.Out, kExpected);
  EXPECT_EQ(ReadBytes(dir.File("dbintst.dbf")), SampleTableBytes());
}

TEST(Demo, ShowsTodaysDate) {
  TempDir dir;
  std::string before = TodayText();
  DemoRun run = RunDemo(dir, {});
  std::string after = TodayText();
  EXPECT_EQ(run.ExitCode, 0) << run.Err;
  std::string line = run.Out.substr(0, run.Out.find("\r\nRecords"));
  EXPECT_TRUE(line.ends_with(before) || line.ends_with(after)) << line;
  std::string expected = kExpected;
  EXPECT_EQ(run.Out.size(), expected.size());
}

TEST(Demo, ATableThatCannotBeCreatedFailsTheRun) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("dbintst.dbf"));
  DemoRun run = RunDemo(dir, {});
  EXPECT_EQ(run.Out, "DBF IO Error\r\n");
  EXPECT_EQ(run.ExitCode, 1);
}

TEST(Demo, AHeaderThatCannotBeWrittenFailsTheRun) {
  TempDir dir;
  RunOptions options;
  options.NoFileSize = true;  // output goes through a pipe, which the limit does not bind
  DemoRun run = RunDemo(dir, options);
  EXPECT_EQ(run.Out, "Not a recognised DBase file\r\n");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(std::filesystem::exists(dir.File("dbintst.dbf")));
  EXPECT_EQ(ReadBytes(dir.File("dbintst.dbf")).size(), 0u);
}

TEST(Demo, AFailedConsoleWriteStopsTheRunWithItsCode) {
  struct Case {
    const char* What;
    Output Out;
    int Code;
  };
  for (const Case& c : {Case{"/dev/full", Output::DevFull, pf::IoDiskFull},
                        Case{"closed standard output", Output::Closed, pf::IoFileNotOpen},
                        Case{"closed pipe", Output::ClosedPipe, pf::IoBrokenPipe}}) {
    SCOPED_TRACE(c.What);
    TempDir dir;
    RunOptions options;
    options.Out = c.Out;  // no date wrapper: it would take the closed descriptor itself
    DemoRun run = RunDemo(dir, options);
    EXPECT_EQ(run.ExitCode, c.Code);
    EXPECT_NE(run.Err.find("Run-time error " + std::to_string(c.Code)), std::string::npos)
        << run.Err;
    // The table was written before the listing began, on a descriptor of its own.
    Bytes file = ReadBytes(dir.File("dbintst.dbf"));
    ASSERT_EQ(file.size(), 265u);
    Bytes expected = SampleTableBytes();
    std::copy(file.begin() + 1, file.begin() + 4, expected.begin() + 1);  // today's date
    EXPECT_EQ(file, expected);
  }
}

TEST(Demo, CtrlCEndsTheRunWith255) {
  TempDir dir;
  RunOptions options;
  options.Out = Output::FullPipe;
  options.Interrupt = true;
  DemoRun run = RunDemo(dir, options);
  EXPECT_EQ(run.ExitCode, 255) << run.Err;
  // Started with interrupts ignored, it keeps ignoring them: the closed pipe stops it.
  options.IgnoreInterrupt = true;
  run = RunDemo(dir, options);
  EXPECT_EQ(run.ExitCode, pf::IoBrokenPipe) << run.Err;
}

// The run makes exactly the file system calls the design needs: one create
// with its lock, one header write, one write per record, the refresh and the
// marker, one close; one open with its lock, one size, one header read, the
// record reads (the second one fills
// the read-ahead, which serves the third), one close; and one console write
// per line.
TEST(Demo, MakesOnlyTheSystemCallsTheDesignNeeds) {
  TempDir dir;
  std::string log = dir.File("strace.log");
  // LeakSanitizer cannot run under ptrace: leaks are checked by every other run.
  std::string command =
      "cd '" + dir.Path.string() + "' && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + log +
      "' -e trace=openat,open,creat,read,pread64,write,pwrite64,lseek,close,"
      "pwritev,dup,dup2,dup3,fcntl,ftruncate,fstat,newfstatat '" DBFDEMO_PATH "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> calls;
  std::string tableFd = "none";
  int consoleWrites = 0;
  while (std::getline(in, line)) {
    std::size_t start = line.find(' ');
    std::string call = line.substr(start + 1);
    call = call.substr(call.find_first_not_of(' '));
    std::string name = call.substr(0, call.find('('));
    std::string args = call.substr(call.find('(') + 1);
    std::string result = call.substr(call.rfind('=') + 2);
    if (name == "openat" && call.find("\"dbintst.dbf\"") != std::string::npos) {
      tableFd = result;
      calls.push_back(call.find("O_CREAT") != std::string::npos ? "create" : "open");
      continue;
    }
    if (name == "newfstatat" && call.find("/dbintst.dbf-journal\"") != std::string::npos) {
      // The one look for a journal an interrupted transaction left.
      calls.push_back(call.find("ENOENT") != std::string::npos ? "no journal" : "journal");
      continue;
    }
    std::string fd = args.substr(0, args.find_first_of(",)"));
    if (name == "write" && fd == "1") {
      ++consoleWrites;
    } else if (fd == tableFd) {
      if (name == "close") {
        calls.push_back("close");
        tableFd = "none";
        continue;
      }
      std::string inner = args.substr(0, args.rfind(')'));
      std::size_t last = inner.rfind(", ");
      if (name == "fcntl") {
        // The lock asked for: "fcntl F_RDLCK".
        std::size_t type = inner.find("l_type=");
        calls.push_back(name + " " + inner.substr(type + 7, inner.find(',', type) - type - 7));
      } else if (name == "ftruncate") {
        calls.push_back(name + " " + inner.substr(last + 2));
      } else if (name == "fstat" || name == "newfstatat") {
        calls.push_back("fstat");
      } else if (name == "pwritev") {
        // The bytes of all parts and the position: "pwritev 46@129".
        int total = 0;
        for (std::size_t at = inner.find("iov_len="); at != std::string::npos;
             at = inner.find("iov_len=", at + 1)) {
          total += std::stoi(inner.substr(at + 8));
        }
        calls.push_back(name + " " + std::to_string(total) + "@" + inner.substr(last + 2));
      } else {
        // The last two arguments of a positioned call: "pwrite64 130@0".
        std::size_t before = inner.rfind(", ", last - 1);
        calls.push_back(name + " " + inner.substr(before + 2, last - before - 2) + "@" +
                        inner.substr(last + 2));
      }
    }
  }
  // The lock comes with the open; the creation and the open learn the
  // file's identity (one fstat), so that its journal goes by the file's own
  // absolute name; each append writes its record and the end marker in one
  // pwrite (a pwritev would show up here as a second shape); the open looks
  // once for a journal; the header read takes just the file's 265 bytes.
  const std::vector<std::string> expected = {"create",
                                             "fcntl F_WRLCK",
                                             "ftruncate 0",
                                             "fstat",
                                             "pwrite64 130@0",
                                             "pwrite64 46@129",
                                             "pwrite64 46@174",
                                             "pwrite64 46@219",
                                             "pwrite64 8@0",
                                             "pwrite64 1@264",
                                             "close",
                                             "open",
                                             "fcntl F_RDLCK",
                                             "fstat",
                                             "no journal",
                                             "fstat",
                                             "pread64 265@0",
                                             "pread64 45@129",
                                             "pread64 65536@174",
                                             "close"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(consoleWrites, 22);
}

namespace {
// Runs command in a shell; Out holds its standard output, or its standard
// error when errors is set.
DemoRun RunCommand(const std::string& command, bool errors = false) {
  DemoRun run;
  FILE* pipe = popen((command + (errors ? " 2>&1 >/dev/null" : " 2>/dev/null")).c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Out.append(buffer, n);
  int status = pclose(pipe);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
}  // namespace

TEST(Dbflist, ListsEachTableAndFailsOnOneItCannotOpen) {
  TempDir dir;
  WriteSample(dir.File("dbintst.dbf"));
  WriteBytes(dir.File("text.dbf"), BytesOf("hello, world"));
  std::string list = std::string("cd '") + dir.Path.string() + "' && '" DBFLIST_PATH "'";
  DemoRun run = RunCommand(list + " dbintst.dbf");
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(run.Out, kExpected);
  run = RunCommand(list + " text.dbf dbintst.dbf missing.dbf");
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out,
            std::string("Not a recognised DBase file\r\n") + kExpected + "DBF IO Error\r\n");
  // Every error line on standard error names its file.
  run = RunCommand(list + " text.dbf missing.dbf", true);
  EXPECT_EQ(run.Out,
            "dbflist: text.dbf: open failed: Not a recognised DBase file (code 128)\n"
            "dbflist: missing.dbf: open failed: file not found (code 2)\n");
  // Long names are whole: a 300-character name is that file or none.
  run = RunCommand(list + " " + std::string(300, 'x'));
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Out, "DBF IO Error\r\n");
}

// On a real terminal no escape byte from a table arrives; through a pipe
// every byte arrives as stored.
TEST(Dbflist, ATerminalReceivesNoEscapeFromATable) {
  TempDir dir;
  {
    DbfTable table;
    DbfField fields[1] = {{"A\x1b[2J", 'C', 8, 0, 0}};
    DbfCreate(table, dir.File("esc.dbf"), 1, fields);
    std::memcpy(table.RecordBuffer.data() + 1, "\x1b]2;hi\a!", 8);
    DbfAppendRecord(table);
    DbfClose(table);
    ASSERT_TRUE(DbfOk);
  }
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(slave, 1);
    close(master);
    close(slave);
    execl(DBFLIST_PATH, DBFLIST_PATH, dir.File("esc.dbf").c_str(), nullptr);
    _exit(121);
  }
  close(slave);
  std::string shown;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0)
    shown.append(buffer, static_cast<std::size_t>(n));
  close(master);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
  EXPECT_NE(shown.find("A[2J: ]2;hi\a!"), std::string::npos) << shown;

  DemoRun piped = RunCommand(std::string("'" DBFLIST_PATH "' '") + dir.File("esc.dbf") + "'");
  EXPECT_NE(piped.Out.find("A\x1b[2J: \x1b]2;hi\a!\r\n"), std::string::npos);
}
