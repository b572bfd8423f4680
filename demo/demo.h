// The demonstration: writes the sample table "dbintst.dbf" in the current
// directory, reads it back and lists it on the console.
#pragma once

#include <array>
#include <string_view>

#include "dbf/dbf.h"

inline constexpr std::string_view SampleFileName = "dbintst.dbf";

// The three sample fields, as a fresh array (DbfCreate rewrites its Offsets).
std::array<DbfField, 3> SampleFields();

// The three sample rows: customer in 20, date as YYYYMMDD in 8, amount
// left-aligned in 16.
inline constexpr std::array<std::string_view, 3> SampleRows = {
    "ALPHA               19910801-100.11         ",
    "BETA                199108022000.22         ",
    "GAMMA               19910803330             ",
};

// Creates the table, appends the sample rows and closes it. Returns whether
// every step succeeded. When the creation fails no row is written.
bool WriteSampleTable(DbfTable& table, std::array<DbfField, 3>& fields);

// Opens the table again and lists its header and records, or the error line
// when it cannot be opened; then closes it. Returns whether every step
// succeeded.
bool ReadSampleTable(DbfTable& table);

// The whole run; returns the exit code: 0 when every step succeeded, 1 when
// any table operation failed.
int RunDemo();
