// The version of the library and of every program built from it (the dbf
// command, the SQLite module, the Python package dbfio). It is written here
// alone: CMake's project() and the Python package's setup.py read these
// three lines, and the programs report DBF_VERSION.
#pragma once

#define DBF_VERSION_MAJOR 1
#define DBF_VERSION_MINOR 0
#define DBF_VERSION_PATCH 0

#define DBF_VERSION_TEXT_OF(major, minor, patch) #major "." #minor "." #patch
#define DBF_VERSION_TEXT(major, minor, patch) DBF_VERSION_TEXT_OF(major, minor, patch)
// "major.minor.patch", a string literal.
#define DBF_VERSION DBF_VERSION_TEXT(DBF_VERSION_MAJOR, DBF_VERSION_MINOR, DBF_VERSION_PATCH)
