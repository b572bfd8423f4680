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
// The file's size in bytes, -1 when it cannot be learnt.
std::int64_t FileSize(const std::string& path);

long ProcessId();
// A closed pipe must report EPIPE to the writer instead of ending the process.
void IgnoreBrokenPipe();
std::string ErrnoText(int error);

// Seconds on a steady clock, for rates and the progress line.
double SteadySeconds();

}  // namespace dbf::cli
