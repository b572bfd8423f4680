// dBase tables as SQLite virtual tables.
//
//   CREATE VIRTUAL TABLE t USING dbf('path/table.dbf' [, 'encoding=CP850']
//                                    [, 'deleted=keep']);
//
// One column per field, typed by the value layer; the rowid is the record
// number; hidden columns _deleted (the deletion flag) and _invalid (the names
// of the fields whose bytes are neither a value nor null). INSERT appends,
// UPDATE writes in place, DELETE sets the deletion flag.
//
// The sqlite3 shell loads the module with `.load PATH/libdbfsqlite.so`. A
// program linked with SQLite links the dbfsqlite_core library instead and
// calls DbfSqliteRegister on each connection. The module keeps its
// connections in one process-wide list, so it is used from one thread at a
// time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;
struct sqlite3_api_routines;

// Registers the module "dbf" on db. Returns SQLITE_OK (0) or the SQLite
// result code of the failure. Only in dbfsqlite_core, which calls SQLite
// directly; the loadable library reaches SQLite through the routines the
// loading connection hands to its entry point.
int DbfSqliteRegister(struct sqlite3* db);

// The loadable library's entry point, under SQLite's default name for a file
// named libdbfsqlite.so. Registers the module on db; on failure *errorMessage
// may hold a message obtained with sqlite3_malloc.
int sqlite3_dbfsqlite_init(struct sqlite3* db, char** errorMessage,
                           const struct sqlite3_api_routines* api);

#ifdef __cplusplus
}
#endif
