// Shared helpers for the tests: a temporary directory, file bytes, a fixed
// date, a captured console and the fault seam.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbf.h"

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(std::string_view name) const;
  std::filesystem::path Path;
};

Bytes ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes BytesOf(std::string_view text);

// Fixes the platform's date for its lifetime.
struct ScopedDate {
  ScopedDate(int year, int month, int day);
  ~ScopedDate();
};

// Captures the console for its lifetime.
struct CapturedConsole {
  explicit CapturedConsole(bool terminal = false);
  ~CapturedConsole();
  std::string Text;
  dbf::platform::ConsoleSink Sink;
};

// Fails the Nth file step (counting from 1) with Code, or cuts it to
// Transfer bytes; counts every step it sees.
struct ScopedFault {
  explicit ScopedFault(long failAt, std::int16_t code = dbf::platform::IoDeviceFault,
                       std::int64_t transfer = -1);
  ~ScopedFault();
  long FailAt;
  std::int16_t Code;
  std::int64_t Transfer;
  long Steps = 0;
  bool Injected = false;
  dbf::platform::FileStep InjectedStep{};
};

// Fails every step of one kind while it lives.
struct ScopedStepFault {
  ScopedStepFault(dbf::platform::FileStep step, std::int16_t code, std::int64_t transfer = -1);
  ~ScopedStepFault();
  dbf::platform::FileStep Step;
  std::int16_t Code;
  std::int64_t Transfer;
};

// The sample fields and a table holding the three sample rows.
std::array<DbfField, 3> TestSampleFields();
void WriteSample(const std::string& path);
// The 265-byte sample table as written on 1 August 1991.
Bytes SampleTableBytes();

// Builds dBase III header bytes for fields given as (name, type, length,
// decimals); records follow when given.
struct DescriptorSpec {
  std::string Name;
  char Type;
  std::uint8_t Length;
  std::uint8_t Decimals = 0;
};
Bytes MakeV3(const std::vector<DescriptorSpec>& fields, std::uint32_t records = 0,
             std::uint8_t version = 0x03);
Bytes MakeV2(const std::vector<DescriptorSpec>& fields, std::uint16_t records = 0);

// Sets or cuts bytes of a fixture at a named offset.
void Patch(Bytes& bytes, std::size_t offset, std::uint8_t value);
void PatchWord(Bytes& bytes, std::size_t offset, std::uint16_t value);
void PatchLong(Bytes& bytes, std::size_t offset, std::uint32_t value);
void CutTo(Bytes& bytes, std::size_t size);

// "F0", "F1", ...: names for generated fields.
std::string FieldName(int i);

// Opens the table at path through the handle; the test fails if it cannot.
void OpenTable(DbfTable& table, const std::string& path);

// Resets the status pair to a chosen state, so tests see what an operation set.
void SetStatus(std::int16_t error, bool ok);

// Counts the descriptors this process holds open.
int OpenDescriptorCount();
