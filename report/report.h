// Text listings of a table's status, header and records on the console.
//
// The listings neither clear nor set the status pair; DbfShowRecord leaves it
// as its read set it. Each line ends in carriage return and line feed. On a
// terminal, control bytes from the table (names and field contents) are shown
// as nothing, so that a table cannot send control sequences; elsewhere every
// byte is written as stored.
#pragma once

#include <cstdint>

#include "dbf/dbf.h"

// One line: the message for DbfError.
void DbfShowError();

// The header values and the field table of an open table. Lists only the
// fields the handle holds, so a handle whose field table was given back or
// never made lists none.
void DbfShowHeader(const DbfTable& table);

// "RECORD: " with n, then record n read through DbfReadRecord: one line per
// field, or the error line when the read failed.
void DbfShowRecord(DbfTable& table, std::int32_t n);
