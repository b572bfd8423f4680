// The few operating-system calls the command makes beyond the table
// library's file layer: standard descriptors, output files written under a
// temporary name, renames and the terminal test. Every failure is an errno
// value (0 for success); nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dbf::cli {

// Writes all count bytes, retrying after interrupts and partial writes.
int WriteAll(int descriptor, const char* bytes, std::size_t count);
// Reads up to count bytes; got is 0 at the end of the input.
int ReadSome(int descriptor, char* bytes, std::size_t count, std::size_t& got);
bool IsTerminal(int descriptor);

// Creates (or empties) a file for writing; its descriptor in descriptor.
int CreateForWriting(const std::string& path, int& descriptor);
int OpenForReading(const std::string& path, int& descriptor);
// Closes and reports the close's own failure (a delayed write error).
int CloseDescriptor(int descriptor);

int RenameFile(const std::string& from, const std::string& to);
// Removes a file; a missing one is no failure.
void RemoveFile(const std::string& path);
// Whether a regular file of that name exists.
bool FileExists(const std::string& path);
// Whether two names lead to one existing file.
bool SameFile(const std::string& a, const std::string& b);

// What stands at an output path before export replaces it.
struct OutputFile {
  std::string Path;      // where the bytes go: symbolic links followed
  bool Exists = false;   // something stands there
  bool Special = false;  // a FIFO, device or socket: written directly, never replaced
  bool Linked = false;   // a regular file with other hard links: rewritten in place
  unsigned Mode = 0;     // permission bits of the file replaced
  long Owner = -1;       // and its owner and group
  long Group = -1;
  // The path names one of this process's open descriptors (/dev/stdout,
  // /dev/fd/N, /proc/self/fd/N): written through a duplicate of it, as it is.
  int Descriptor = -1;
};
// Follows symbolic links from path (a dangling one names the file to create)
// and learns what stands there.
int InspectOutput(const std::string& path, OutputFile& file);
// Opens a FIFO or device for writing, as it is.
int OpenForWritingAsIs(const std::string& path, int& descriptor);
// A duplicate of one of the process's open descriptors, for writing to it
// where it stands (its offset and flags are the original's).
int DuplicateForWriting(int open, int& descriptor);
// Gives a new file the mode, and where the process may, the owner and group
// of the file it replaces.
void AdoptOwnership(int descriptor, const OutputFile& file);
// Writes the whole of the file from over the file to, in place (for a file
// with other hard links, which a rename would part from them).
int CopyInPlace(const std::string& from, const std::string& to);

// Interrupts. SIGINT and SIGTERM remove the temporary files remembered here,
// say so on standard error and end the process by the same signal; SIGXFSZ
// is ignored, so that a write beyond the file-size limit fails with EFBIG
// and the command removes its file itself and says why.
void InstallInterruptHandlers();
// Remembers a temporary file (at most a few at a time); Forget when it was
// renamed into place or removed.
void RememberTemporary(const std::string& path);
void ForgetTemporaries();
// Holds SIGINT and SIGTERM back while finished files are renamed into
// place, so that an interrupt never leaves a set of files half renamed.
void HoldInterrupts();
void ReleaseInterrupts();

long ProcessId();
// A closed pipe must report EPIPE to the writer instead of ending the process.
void IgnoreBrokenPipe();
std::string ErrnoText(int error);

// Seconds on a steady clock, for rates and the progress line.
double SteadySeconds();

}  // namespace dbf::cli
