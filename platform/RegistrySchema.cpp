#include "platform/RegistrySchema.h"

#include "platform/RegistryLocks.h"

#include <cstring>

namespace registry_detail {

namespace {

// The columns of the two tables as this program makes them: name, declared type, NOT NULL,
// position in the primary key.
struct Column {
    const char* name;
    const char* type;
    int notNull;
    int primaryKey;
};
constexpr Column KeyColumns[] = {
    {"id", "INTEGER", 0, 1}, {"parent", "INTEGER", 0, 0}, {"name", "TEXT", 1, 0}};
constexpr Column ValueColumns[] = {{"key", "INTEGER", 1, 1},
                                   {"name", "TEXT", 1, 2},
                                   {"type", "INTEGER", 1, 0},
                                   {"data", "", 0, 0}};

bool HasColumns(sqlite3* db, const std::string& table, const Column* columns, std::size_t count) {
    const Statement info = Prepare(db, ("PRAGMA table_xinfo(\"" + table + "\")").c_str());
    if (!info)
        return false;
    std::size_t seen = 0;
    while (sqlite3_step(info.get()) == SQLITE_ROW) {
        if (seen == count)
            return false;
        const Column& column = columns[seen++];
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 2));
        if (name == nullptr || type == nullptr || std::strcmp(name, column.name) != 0 ||
            std::strcmp(type, column.type) != 0 ||
            sqlite3_column_int(info.get(), 3) != column.notNull ||
            sqlite3_column_type(info.get(), 4) != SQLITE_NULL ||
            sqlite3_column_int(info.get(), 5) != column.primaryKey ||
            sqlite3_column_int(info.get(), 6) != 0)
            return false;
    }
    return seen == count;
}

} // namespace

Statement Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

// Makes a connection run nothing that a file brings along: no triggers, no views, no functions
// with side effects in the schema, and no way to change the schema behind SQLite's back. The
// store holds data only, so a trigger or view in it was planted and must not run.
void Harden(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

// Whether the file holds nothing but what this program makes (or nothing yet). `reason` names
// the first object that does not belong.
bool SchemaIsOurs(sqlite3* db, std::string& reason) {
    const Statement objects = Prepare(db, "SELECT type, name, tbl_name FROM sqlite_schema");
    if (!objects) {
        reason = sqlite3_errmsg(db);
        return false;
    }
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(objects.get())) == SQLITE_ROW) {
        const auto text = [&](int column) {
            const auto* value =
                reinterpret_cast<const char*>(sqlite3_column_text(objects.get(), column));
            return std::string(value ? value : "");
        };
        const std::string type = text(0), name = text(1), table = text(2);
        bool ours = false;
        if (type == "table" && (name == "registry_keys" || name == "registry_values")) {
            const bool keys = name == "registry_keys";
            if (!HasColumns(db, name, keys ? KeyColumns : ValueColumns,
                            keys ? std::size(KeyColumns) : std::size(ValueColumns))) {
                reason = "its table " + name + " has other columns than this program makes";
                return false;
            }
            ours = true;
        } else if (type == "table" && name == "sqlite_sequence") // kept by AUTOINCREMENT
            ours = true;
        else if (type == "index" && name == "sqlite_autoindex_registry_keys_1") // UNIQUE
            ours = table == "registry_keys";
        if (!ours) {
            reason = "it holds the " + type + " " + name + ", which this program does not make";
            return false;
        }
    }
    if (result != SQLITE_DONE) {
        reason = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool IsLocked(int result) {
    return (result & 0xFF) == SQLITE_BUSY || (result & 0xFF) == SQLITE_LOCKED;
}

// Creates the tables and the root keys of a new store. SQLITE_OK, or the result code of the
// step that failed.
int EnsureSchema(sqlite3* db) {
    {
        const Statement version = Prepare(db, "PRAGMA user_version");
        if (version && sqlite3_step(version.get()) == SQLITE_ROW &&
            sqlite3_column_int(version.get(), 0) >= SchemaVersion)
            return SQLITE_OK;
    }
    std::string sql = "BEGIN IMMEDIATE;"
                      "CREATE TABLE IF NOT EXISTS registry_keys("
                      // Ids are never reused: an object holding a deleted key open must
                      // not write into a key made after it.
                      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                      " parent INTEGER REFERENCES registry_keys(id) ON DELETE CASCADE,"
                      " name TEXT NOT NULL COLLATE NOCASE,"
                      " UNIQUE(parent, name));"
                      "CREATE TABLE IF NOT EXISTS registry_values("
                      " key INTEGER NOT NULL REFERENCES registry_keys(id) ON DELETE CASCADE,"
                      " name TEXT NOT NULL COLLATE NOCASE,"
                      " type INTEGER NOT NULL,"
                      " data,"
                      " PRIMARY KEY(key, name)) WITHOUT ROWID;";
    // The roots are the keys whose ids are their handles; they have no parent.
    for (std::size_t i = 0; i < std::size(RootKeys); ++i)
        sql += "INSERT OR IGNORE INTO registry_keys(id, parent, name) VALUES(" +
               std::to_string(RootKeys[i]) + ", NULL, '" + RootNames[i] + "');";
    sql += "PRAGMA user_version = " + std::to_string(SchemaVersion) + "; COMMIT;";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
        return SQLITE_OK;
    const int failed = sqlite3_extended_errcode(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
}

sqlite3* OpenForReading(const std::string& path, Reading reading) {
    const std::string immutable = "file:" + path + "?immutable=1";
    const std::pair<const char*, int> ways[] = {
        {path.c_str(), SQLITE_OPEN_READONLY},
        {immutable.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI},
    };
    for (std::size_t way = reading == Reading::AsIs ? 1 : 0; way < std::size(ways); ++way) {
        const auto& [name, flags] = ways[way];
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(name, &raw, flags, nullptr);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
        if (opened != SQLITE_OK)
            continue;
        Harden(db.get());
        sqlite3_busy_timeout(db.get(), ReadBusyTimeoutMs);
        const Statement version = Prepare(db.get(), "PRAGMA user_version");
        std::string reason;
        if (version && sqlite3_step(version.get()) == SQLITE_ROW &&
            sqlite3_column_int(version.get(), 0) >= SchemaVersion &&
            (reading == Reading::AnySchema || SchemaIsOurs(db.get(), reason)))
            return db.release();
    }
    return nullptr;
}

} // namespace registry_detail
