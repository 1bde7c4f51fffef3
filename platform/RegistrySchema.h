// The statement helpers and the schema of the settings store, shared by the registry, its
// damage check and salvage. Internal to the registry.
//
// Threading: any thread; each call works on the connection it is given.
#pragma once

#include "platform/Registry.h"

#include <sqlite3.h>

#include <memory>
#include <string>

namespace registry_detail {

constexpr HKEY RootKeys[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,     HKEY_LOCAL_MACHINE,
                             HKEY_USERS,        HKEY_PERFORMANCE_DATA, HKEY_CURRENT_CONFIG,
                             HKEY_DYN_DATA};
constexpr const char* RootNames[] = {
    "HKEY_CLASSES_ROOT",     "HKEY_CURRENT_USER",   "HKEY_LOCAL_MACHINE", "HKEY_USERS",
    "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

// user_version of a database whose tables are in place.
constexpr int SchemaVersion = 1;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Statement Prepare(sqlite3* db, const char* sql);
void BindText(sqlite3_stmt* statement, int index, const std::string& text);

// Makes a connection run nothing that a file brings along: no triggers, no views, no functions
// with side effects in the schema, and no way to change the schema behind SQLite's back. The
// store holds data only, so a trigger or view in it was planted and must not run.
void Harden(sqlite3* db);

// Whether the file holds nothing but what this program makes (or nothing yet). `reason` names
// the first object that does not belong.
bool SchemaIsOurs(sqlite3* db, std::string& reason);

bool IsLocked(int result);

// Creates the tables and the root keys of a new store. SQLITE_OK, or the result code of the
// step that failed.
int EnsureSchema(sqlite3* db);

// Opens an existing store for reading only, where a connection that may write cannot set it
// up (a read-only folder, a full disk: the companion files a store in write-ahead mode needs
// cannot be made): first as one reader among others, which needs the companions to exist; then
// as a file that nothing changes, which sees what the store's own file holds (not what its log
// may hold yet). Reading::AsIs takes only the second way, which creates, locks and changes
// nothing beside the file. Nullptr when neither can read it, or (but with Reading::AnySchema,
// for a salvage) when it holds what this program does not make.
enum class Reading { Ours, AsIs, AnySchema };

sqlite3* OpenForReading(const std::string& path, Reading reading = Reading::Ours);

} // namespace registry_detail
