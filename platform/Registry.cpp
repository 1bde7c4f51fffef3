#include "platform/Registry.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

// The type codes stored beside each value.
constexpr int TypeString = 1;
constexpr int TypeExpandString = 2;
constexpr int TypeBinary = 3;
constexpr int TypeInteger = 4;

// A writer waits this long for another connection's transaction before it gives up.
constexpr int BusyTimeoutMs = 5000;
// Once a writer gave up on a locked store, the writers of the next moments wait only this long:
// the values a close stores must not hold the window for half a minute.
constexpr int BriefWriteWaitMs = 250;
// A reader waits only this long: readers of a store in write-ahead mode wait for nobody unless
// another process locks the whole file, and a start-up reads dozens of values, each of which
// would otherwise hold the window for seconds.
constexpr int ReadBusyTimeoutMs = 100;
// Once a reader found the store locked, the readers of the next moments do not wait for it.
constexpr int64_t LockedPauseMs = 2000;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Until when readers do not wait for a store found locked; any thread may read and note it, and
// a stale value only makes one reader wait once more or once less (relaxed order suffices).
std::atomic<int64_t> lockedUntilMs{0};

int ReadWaitMs() {
    return NowMs() < lockedUntilMs.load(std::memory_order_relaxed) ? 0 : ReadBusyTimeoutMs;
}

void NoteLocked() {
    lockedUntilMs.store(NowMs() + LockedPauseMs, std::memory_order_relaxed);
}

// The same for writers.
std::atomic<int64_t> writeLockedUntilMs{0};

int WriteWaitMs() {
    return NowMs() < writeLockedUntilMs.load(std::memory_order_relaxed) ? BriefWriteWaitMs
                                                                        : BusyTimeoutMs;
}

void NoteWriteLocked() {
    writeLockedUntilMs.store(NowMs() + LockedPauseMs, std::memory_order_relaxed);
}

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

TRegDataType DataType(int storedType) {
    switch (storedType) {
    case TypeString:
        return rdString;
    case TypeExpandString:
        return rdExpandString;
    case TypeInteger:
        return rdInteger;
    case TypeBinary:
        return rdBinary;
    default:
        return rdUnknown;
    }
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('\\', start), path.size());
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '\\';
}

std::string JoinPath(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts)
        joined += (joined.empty() ? "" : "\\") + part;
    return joined;
}

std::array<uint8_t, 8> LittleEndian(uint64_t bits) {
    std::array<uint8_t, 8> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    return bytes;
}

uint64_t FromLittleEndian(const std::vector<uint8_t>& bytes) {
    uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i)
        bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return bits;
}

uint64_t DoubleBits(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double BitsDouble(uint64_t bits) {
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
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

// Ends any statement of the connection that runs past `deadline` (steady clock, milliseconds):
// reading a damaged or planted file must end, whatever it holds.
int StopAtDeadline(void* deadline) {
    return NowMs() > *static_cast<const int64_t*>(deadline) ? 1 : 0;
}

// SQLite's result codes that say this user cannot write the store, rather than that it is busy
// or damaged.
bool IsReadOnly(int result) {
    const int primary = result & 0xFF;
    return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
           primary == SQLITE_AUTH;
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

// Opens an existing store for reading only, where a connection that may write cannot set it
// up (a read-only folder, a full disk: the companion files a store in write-ahead mode needs
// cannot be made): first as one reader among others, which needs the companions to exist; then
// as a file that nothing changes, which sees what the store's own file holds (not what its log
// may hold yet). Reading::AsIs takes only the second way, which creates, locks and changes
// nothing beside the file. Nullptr when neither can read it, or (but with Reading::AnySchema,
// for a salvage) when it holds what this program does not make.
enum class Reading { Ours, AsIs, AnySchema };

sqlite3* OpenForReading(const std::string& path, Reading reading = Reading::Ours) {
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

// --- Damaged stores ------------------------------------------------------------------------------

enum class Health { Healthy, Damaged, Unknown };

// Runs the integrity check on an existing database file. Damage is what SQLite reports as "not
// a database" or "corrupt", or a check that finds faults; anything else (a lock held too long,
// an I/O error) is Unknown and is not taken for damage.
Health Examine(const std::string& path, std::string& reason) {
    sqlite3* raw = nullptr;
    // Read-write, so that a journal left by a crashed writer is rolled back first.
    const int openResult = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
    if (openResult != SQLITE_OK)
        return Health::Unknown;
    Harden(db.get());
    // Closing must not fold the write-ahead log into a damaged file or remove it.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A store that is locked is looked at again by the next connection.
    sqlite3_busy_timeout(db.get(), ReadWaitMs());
    const Statement check = Prepare(db.get(), "PRAGMA integrity_check");
    int result = check ? sqlite3_step(check.get()) : sqlite3_errcode(db.get());
    if (result == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        const std::string first = text ? text : "";
        if (first != "ok") {
            reason = first;
            return Health::Damaged;
        }
        if (SchemaIsOurs(db.get(), reason))
            return Health::Healthy;
        return IsLocked(sqlite3_errcode(db.get())) ? Health::Unknown : Health::Damaged;
    }
    result = sqlite3_errcode(db.get());
    if (result == SQLITE_NOTADB || result == SQLITE_CORRUPT) {
        reason = sqlite3_errmsg(db.get());
        return Health::Damaged;
    }
    // The connection that opens next need not wait for the same lock again.
    if (IsLocked(result))
        NoteLocked();
    return Health::Unknown;
}

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// The companions SQLite keeps beside a database; a journal left beside a fresh database would
// be played into it, so they move aside with the damaged file.
constexpr const char* CompanionSuffixes[] = {"-journal", "-wal", "-shm"};

bool MoveAside(const std::string& path, std::string& target) {
    namespace fs = std::filesystem;
    const std::string stem = path + ".damaged-" + TimeStamp();
    target = stem;
    std::error_code error;
    for (int n = 2; fs::exists(target, error) || fs::exists(target + "-journal", error); ++n)
        target = stem + "-" + std::to_string(n);
    if (std::rename(path.c_str(), target.c_str()) != 0)
        return false;
    for (const char* suffix : CompanionSuffixes) {
        if (fs::exists(path + suffix, error))
            std::rename((path + suffix).c_str(), (target + suffix).c_str());
    }
    return true;
}

// --- Salvage of a damaged store -----------------------------------------------------------------

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)>;

struct ValueFreer {
    void operator()(sqlite3_value* value) const { sqlite3_value_free(value); }
};

struct SalvagedKey {
    std::optional<int64_t> parent; // none for a root
    std::string name;
};

struct SalvagedValue {
    std::string name;
    int type = 0;
    std::unique_ptr<sqlite3_value, ValueFreer> data; // as stored, of whatever kind
};

// The keys that can be read, by id. Rows are read one at a time in the order of their ids, so
// that a damaged page costs only the keys on it: where a row cannot be reached, the next
// readable one is looked for further and further ahead, then the gap is narrowed down again.
std::map<int64_t, SalvagedKey> SalvageKeys(sqlite3* db) {
    std::map<int64_t, SalvagedKey> keys;
    const Statement next = Prepare(
        db, "SELECT id, parent, name FROM registry_keys WHERE id >= ?1 ORDER BY id LIMIT 1");
    if (!next)
        return keys;
    // The first key from `id` on, kept, and its id in `found`.
    enum class Found { Row, End, Unreadable };
    int64_t found = 0;
    auto firstFrom = [&](int64_t id) {
        sqlite3_reset(next.get());
        sqlite3_bind_int64(next.get(), 1, id);
        const int result = sqlite3_step(next.get());
        if (result == SQLITE_DONE)
            return Found::End;
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(next.get(), 2));
        if (result != SQLITE_ROW || name == nullptr)
            return Found::Unreadable;
        found = sqlite3_column_int64(next.get(), 0);
        SalvagedKey key;
        if (sqlite3_column_type(next.get(), 1) != SQLITE_NULL)
            key.parent = sqlite3_column_int64(next.get(), 1);
        key.name = name;
        keys[found] = std::move(key);
        return Found::Row;
    };
    constexpr int64_t kFarthest = int64_t{1} << 40;
    // Ids may be negative in a store made by hand: the first row is looked for from the least.
    for (int64_t from = std::numeric_limits<int64_t>::min();;) {
        Found result = firstFrom(from);
        if (result == Found::Unreadable) {
            // Ahead until a row (or the end) can be reached again...
            int64_t unreadable = from, readable = from;
            for (int64_t step = 1; result == Found::Unreadable; step *= 2) {
                if (step > kFarthest || from > std::numeric_limits<int64_t>::max() - step)
                    return keys;
                readable = from + step;
                result = firstFrom(readable);
                if (result == Found::Unreadable)
                    unreadable = readable;
            }
            // ... then back to the first place from which one can.
            while (readable - unreadable > 1) {
                const int64_t middle = unreadable + (readable - unreadable) / 2;
                if (firstFrom(middle) == Found::Unreadable)
                    unreadable = middle;
                else
                    readable = middle;
            }
            result = firstFrom(readable);
        }
        if (result != Found::Row || found == std::numeric_limits<int64_t>::max())
            break;
        from = found + 1;
    }
    return keys;
}

// The values of a key that can be read: in the order of their names up to the first row that
// cannot be read, then from the last name backwards down to one, so that a damaged page in the
// middle costs only the values on it.
std::vector<SalvagedValue> SalvageValues(sqlite3* db, int64_t key) {
    std::vector<SalvagedValue> values;
    std::set<std::string> seen;
    for (const char* sql : {"SELECT name, type, data FROM registry_values WHERE key = ?1 "
                            "ORDER BY name",
                            "SELECT name, type, data FROM registry_values WHERE key = ?1 "
                            "ORDER BY name DESC"}) {
        const Statement rows = Prepare(db, sql);
        if (!rows)
            continue;
        sqlite3_bind_int64(rows.get(), 1, key);
        while (sqlite3_step(rows.get()) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
            if (name == nullptr)
                break;
            if (!seen.insert(name).second)
                break; // met the values read the other way
            std::unique_ptr<sqlite3_value, ValueFreer> data(
                sqlite3_value_dup(sqlite3_column_value(rows.get(), 2)));
            if (data == nullptr)
                break;
            values.push_back({name, sqlite3_column_int(rows.get(), 1), std::move(data)});
        }
    }
    return values;
}

// Copies what can be read of the damaged store `from` into the store at `to` (made if need be):
// every key whose path to a root can be read, with its values that can be read, as they were
// stored. The number of values copied.
int Salvage(const std::string& from, const std::string& to) {
    const Database damaged(OpenForReading(from, Reading::AnySchema), &sqlite3_close_v2);
    if (!damaged)
        return 0;
    // What the file holds beside our tables is not read at all, and a view standing where a
    // table should be cannot be read through (views are off); a salvage that still runs long
    // (a huge or looping file) ends with what it has after half a minute.
    const int64_t deadline = NowMs() + 30000;
    sqlite3_progress_handler(damaged.get(), 1000, &StopAtDeadline, const_cast<int64_t*>(&deadline));
    const std::map<int64_t, SalvagedKey> keys = SalvageKeys(damaged.get());
    // Only keys below a root: a key whose parent is lost is out of reach. How far below a root
    // each key is (0 for a root), or -1 when it is out of reach.
    std::map<int64_t, int> depths;
    std::function<int(int64_t, int)> depthOf = [&](int64_t id, int guard) {
        if (const auto known = depths.find(id); known != depths.end())
            return known->second;
        const auto key = keys.find(id);
        int depth = -1;
        if (key != keys.end() && guard < 1000) { // a loop of parents is out of reach too
            if (!key->second.parent) {
                if (std::find(std::begin(RootKeys), std::end(RootKeys), id) != std::end(RootKeys))
                    depth = 0;
            } else if (const int above = depthOf(*key->second.parent, guard + 1); above >= 0) {
                depth = above + 1;
            }
        }
        depths[id] = depth;
        return depth;
    };
    // Parents before their children.
    std::vector<std::pair<int, int64_t>> order;
    for (const auto& [id, key] : keys)
        if (const int depth = depthOf(id, 0); depth >= 0)
            order.emplace_back(depth, id);
    std::sort(order.begin(), order.end());

    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(to.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const Database fresh(raw, &sqlite3_close_v2);
    if (opened != SQLITE_OK)
        return 0;
    Harden(fresh.get());
    if (EnsureSchema(fresh.get()) != SQLITE_OK)
        return 0;
    sqlite3_busy_timeout(fresh.get(), BusyTimeoutMs);
    if (sqlite3_exec(fresh.get(), "PRAGMA foreign_keys = ON; BEGIN IMMEDIATE", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        return 0;
    // Ids are copied as they were: only into a store that nothing has written to yet (another
    // process may have started one since the damaged file was moved aside).
    const Statement count = Prepare(fresh.get(), "SELECT count(*) FROM registry_keys");
    if (!count || sqlite3_step(count.get()) != SQLITE_ROW ||
        sqlite3_column_int64(count.get(), 0) != static_cast<int64_t>(std::size(RootKeys))) {
        sqlite3_exec(fresh.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    sqlite3_reset(count.get());
    const Statement insertKey = Prepare(
        fresh.get(), "INSERT OR IGNORE INTO registry_keys(id, parent, name) VALUES(?1, ?2, ?3)");
    const Statement insertValue = Prepare(
        fresh.get(),
        "INSERT OR IGNORE INTO registry_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4)");
    if (!insertKey || !insertValue)
        return 0;
    int copied = 0;
    for (const auto& [depth, id] : order) {
        const SalvagedKey& key = keys.at(id);
        if (!key.parent)
            continue; // a root, there already
        sqlite3_reset(insertKey.get());
        sqlite3_bind_int64(insertKey.get(), 1, id);
        sqlite3_bind_int64(insertKey.get(), 2, *key.parent);
        BindText(insertKey.get(), 3, key.name);
        sqlite3_step(insertKey.get()); // a key that does not fit is left out with its values
    }
    for (const auto& [depth, id] : order) {
        for (const SalvagedValue& value : SalvageValues(damaged.get(), id)) {
            sqlite3_reset(insertValue.get());
            sqlite3_bind_int64(insertValue.get(), 1, id);
            BindText(insertValue.get(), 2, value.name);
            sqlite3_bind_int(insertValue.get(), 3, value.type);
            sqlite3_bind_value(insertValue.get(), 4, value.data.get());
            if (sqlite3_step(insertValue.get()) == SQLITE_DONE && sqlite3_changes(fresh.get()) > 0)
                ++copied;
        }
    }
    if (sqlite3_exec(fresh.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(fresh.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    }
    return copied;
}

// Checks a store once per process, before the first connection to it is opened; a damaged file
// is kept beside under a new name, so that the next connection starts a fresh store.
void CheckStoreOnce(const std::string& path) {
    static std::mutex mutex;
    static std::set<std::string> checked;
    const std::lock_guard lock(mutex);
    if (checked.contains(path))
        return;

    std::string reason;
    Health health = Examine(path, reason);
    if (health == Health::Damaged) {
        // Another process may find the same damage: the one holding the lock moves the file
        // aside, the other then finds the fresh store healthy and leaves it alone.
        const int lockFile = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockFile >= 0)
            flock(lockFile, LOCK_EX);
        health = Examine(path, reason);
        std::string target;
        if (health == Health::Damaged && MoveAside(path, target)) {
            const int salvaged = Salvage(target, path);
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            std::fprintf(stderr,
                         "tessaro: the settings store %s is damaged (%s); it is kept as %s and a "
                         "fresh store is started with the %d values that could be read from it\n",
                         path.c_str(), reason.c_str(), target.c_str(), salvaged);
            health = Health::Healthy;
        }
        if (lockFile >= 0)
            ::close(lockFile);
    }
    if (health == Health::Healthy || !std::filesystem::exists(path))
        checked.insert(path);
}

// Where the store's file, or a companion SQLite keeps beside it, is a link that leads out of
// the settings folder or nowhere: what to say about it; empty when every one of them is a plain
// file, missing, or a link to a file in the same folder. Writing through such a link would give
// another program's database our tables, or make the store somewhere else.
std::string LinkLeadingOut(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path folder = fs::canonical(fs::path(path).parent_path(), error);
    for (const std::string& file : {path, path + "-wal", path + "-shm", path + "-journal"}) {
        if (!fs::is_symlink(fs::symlink_status(file, error)))
            continue;
        const fs::path target = fs::canonical(file, error);
        if (error)
            return file + " is a link to " + fs::read_symlink(file, error).string() +
                   ", which does not exist";
        if (target.parent_path() != folder)
            return file + " is a link to " + target.string() + ", outside the settings folder";
    }
    return {};
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_dir;
    return "/";
}

} // namespace

bool IsPredefinedRootKey(HKEY key) {
    return key >= HKEY_CLASSES_ROOT && key <= HKEY_DYN_DATA;
}

// How long a statement of this object's connection waits for another connection's lock, and
// what it notes when it gives up.
struct TRegistry::LockWait {
    int limitMs = 0;
    bool write = false;
    int64_t sinceMs = 0; // when the statement found the lock

    static int Handler(void* context, int attempt) {
        auto& wait = *static_cast<LockWait*>(context);
        const int64_t now = NowMs();
        if (attempt == 0)
            wait.sinceMs = now;
        const int64_t left = wait.sinceMs + wait.limitMs - now;
        if (left <= 0) {
            if (wait.write)
                NoteWriteLocked();
            else
                NoteLocked();
            return 0;
        }
        // Short naps first: most locks are let go within milliseconds.
        const int64_t napMs = std::min<int64_t>(left, attempt < 4 ? int64_t{1} << attempt : 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(napMs));
        return 1;
    }

    // Called after every commit with the number of pages in the write-ahead log: from 64 pages
    // on, copies the log back into the store and empties it. Copying back alone is not enough:
    // the first connection a process opens reads the whole log to rebuild its index and then
    // knows nothing of what was already copied, so the next writer would append to the log
    // instead of starting it anew, and with one short connection after another the log would
    // grow with every write (and every opening would read all of it). Emptied, it stays under
    // 64 pages. A reader of the moment is not waited for: the log is then copied back as far as
    // it can be, and the next commit empties it.
    static int FoldLog(void* context, sqlite3* db, const char* database, int pages) {
        if (pages < 64)
            return SQLITE_OK;
        sqlite3_busy_handler(db, nullptr, nullptr);
        sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_handler(db, &Handler, context);
        return SQLITE_OK;
    }
};

void TRegistry::WaitForLocks(sqlite3* db, Access access) {
    if (!lockWait_)
        lockWait_ = std::make_unique<LockWait>();
    lockWait_->write = access == Access::Write;
    lockWait_->limitMs = access == Access::Write ? WriteWaitMs() : ReadWaitMs();
    if (lockWaitLimitMs_ >= 0)
        lockWait_->limitMs = std::min(lockWait_->limitMs, lockWaitLimitMs_);
    sqlite3_busy_handler(db, &LockWait::Handler, lockWait_.get());
}

struct TRegistry::StoredValue {
    int type = 0;
    int storage = SQLITE_NULL; // the kind of data SQLite holds for it
    int64_t number = 0;
    std::vector<uint8_t> bytes; // text or binary data
};

void TRegistry::ConnectionCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

TRegistry::TRegistry() = default;
TRegistry::~TRegistry() = default;

std::string TRegistry::StorePath() {
    // A relative or empty XDG_CONFIG_HOME is ignored, as the desktop base directories say.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string base = config && config[0] == '/' ? config : HomeFolder() + "/.config";
    return base + "/tessaro/registry.sqlite";
}

sqlite3* TRegistry::Connection(Access access) {
    if (access == Access::Write && !writeRefusal_.empty()) {
        openError_ = writeRefusal_; // a store this object may not write, found so before
        openFailure_ = TRegFailure::ReadOnly;
        return nullptr;
    }
    if (db_) {
        WaitForLocks(db_.get(), access);
        return db_.get();
    }
    namespace fs = std::filesystem;
    const std::string path = StorePath();
    std::error_code error;
    openFailure_ = TRegFailure::None;
    // Another program's file, or a place outside the settings, behind a link: read what it
    // holds if it is a store of ours, but neither check it (a check may write), set it up nor
    // write to it.
    if (const std::string leads = LinkLeadingOut(path); !leads.empty()) {
        openError_ = writeRefusal_ = leads + "; the store is not written through it";
        openFailure_ = TRegFailure::ReadOnly;
        if (access == Access::Read)
            db_.reset(OpenForReading(path, Reading::AsIs));
        return db_.get();
    }
    if (fs::exists(path, error))
        CheckStoreOnce(path);
    if (access == Access::Read && !fs::exists(path, error)) {
        openError_ = "there is no store " + path;
        return nullptr; // nothing stored yet; a read does not create the store
    }
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder, error);
    if (error) {
        openError_ = "cannot create the folder " + folder.string() + ": " + error.message();
        openFailure_ = TRegFailure::ReadOnly;
        return nullptr;
    }
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (access == Access::Write ? SQLITE_OPEN_CREATE : 0);
    const int result = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
    if (result != SQLITE_OK) {
        openError_ =
            "cannot open " + path + ": " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(result));
        openFailure_ = IsLocked(result)     ? TRegFailure::Locked
                       : IsReadOnly(result) ? TRegFailure::ReadOnly
                                            : TRegFailure::Other;
        if (access == Access::Read)
            db_.reset(OpenForReading(path));
        return db_.get();
    }
    Harden(db.get());
    WaitForLocks(db.get(), access);
    // Setting up stops at the first lock it meets: each statement would wait again, and a
    // store held by another process would cost several waits before anything is read.
    auto lockedOut = [&](int failed) {
        openError_ = "cannot set up " + path + ": " + sqlite3_errstr(failed);
        openFailure_ = TRegFailure::Locked;
        // A store locked by another process is not read around its lock.
        if (access == Access::Read)
            NoteLocked();
        return nullptr;
    };
    // A write-ahead log with the default synchronisation: a commit writes the log without
    // waiting for the disk, so a write costs well under a millisecond instead of tens of them,
    // and a crash (even of the machine) may lose the last writes but never tears the store.
    // Closing leaves the log for the next connection instead of copying it back each time,
    // and a commit that leaves the log 64 pages long or more folds it back (LockWait::FoldLog).
    if (sqlite3_exec(db.get(),
                     "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     "PRAGMA journal_size_limit = 262144",
                     nullptr, nullptr, nullptr) != SQLITE_OK &&
        IsLocked(sqlite3_extended_errcode(db.get())))
        return lockedOut(sqlite3_extended_errcode(db.get()));
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_wal_hook(db.get(), &LockWait::FoldLog, lockWait_.get());
    sqlite3_exec(db.get(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    if (const int failed = EnsureSchema(db.get()); failed != SQLITE_OK) {
        if (IsLocked(failed))
            return lockedOut(failed);
        openError_ = "cannot set up " + path + ": " + sqlite3_errstr(failed);
        openFailure_ = IsReadOnly(failed) ? TRegFailure::ReadOnly : TRegFailure::Other;
        if (access == Access::Read)
            db_.reset(OpenForReading(path));
        return db_.get();
    }
    openError_.clear();
    db_ = std::move(db);
    return db_.get();
}

bool TRegistry::CanRead() {
    std::error_code error;
    return Connection(Access::Read) != nullptr || !std::filesystem::exists(StorePath(), error);
}

void TRegistry::SetRootKey(HKEY key) {
    CloseKey();
    rootKey_ = key;
}

std::optional<int64_t> TRegistry::BaseKey(const std::string& path) const {
    if (currentKey_ && !IsAbsolute(path))
        return currentKey_;
    return CurrentRoot();
}

std::optional<int64_t> TRegistry::CurrentKey() const {
    if (currentKey_)
        return currentKey_;
    return CurrentRoot();
}

std::optional<int64_t> TRegistry::CurrentRoot() const {
    if (!IsPredefinedRootKey(rootKey_))
        return std::nullopt;
    return rootKey_;
}

std::optional<int64_t> TRegistry::FindKey(const std::string& path) {
    std::optional<int64_t> key = BaseKey(path);
    sqlite3* db = key ? Connection(Access::Read) : nullptr;
    if (!db)
        return std::nullopt;
    const Statement find =
        Prepare(db, "SELECT id FROM registry_keys WHERE parent = ?1 AND name = ?2");
    if (!find)
        return std::nullopt;
    for (const auto& part : SplitPath(path)) {
        sqlite3_reset(find.get());
        sqlite3_bind_int64(find.get(), 1, *key);
        BindText(find.get(), 2, part);
        if (sqlite3_step(find.get()) != SQLITE_ROW)
            return std::nullopt;
        key = sqlite3_column_int64(find.get(), 0);
    }
    return key;
}

void TRegistry::NoteWriteFailure(int result) {
    writeFailure_ = IsLocked(result)     ? TRegFailure::Locked
                    : IsReadOnly(result) ? TRegFailure::ReadOnly
                                         : TRegFailure::Other;
    writeFailureReason_ = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(result);
}

std::optional<int64_t> TRegistry::CreateKey(const std::string& path) {
    const std::optional<int64_t> base = BaseKey(path);
    sqlite3* db = base ? Connection(Access::Write) : nullptr;
    if (!db) {
        writeFailure_ = openFailure_ != TRegFailure::None ? openFailure_ : TRegFailure::Other;
        writeFailureReason_ = base ? openError_ : "there is no such root key";
        return std::nullopt;
    }
    // The missing keys of the path are made in one transaction: all of them or none.
    const Statement find =
        Prepare(db, "SELECT id FROM registry_keys WHERE parent = ?1 AND name = ?2");
    const Statement insert = Prepare(db, "INSERT INTO registry_keys(parent, name) VALUES(?1, ?2)");
    // Ids count up and are never reused; a store whose ids reached the largest one (made by
    // hand, or salvaged from one) takes unused ids drawn at random, as SQLite itself does for
    // a table without that rule: a clash with a deleted key's id is as likely as none.
    const Statement exhausted =
        Prepare(db, "SELECT max(coalesce((SELECT max(id) FROM registry_keys), 0),"
                    " coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'registry_keys'), 0))"
                    " = 9223372036854775807");
    const Statement insertAnywhere =
        Prepare(db, "INSERT INTO registry_keys(id, parent, name)"
                    " VALUES(abs(random() % 9223372036854775807), ?1, ?2)");
    if (!find || !insert || !exhausted || !insertAnywhere)
        return std::nullopt;
    if (const int begun = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        begun != SQLITE_OK) {
        NoteWriteFailure(sqlite3_extended_errcode(db));
        return std::nullopt;
    }
    std::optional<int64_t> key = base;
    for (const auto& part : SplitPath(path)) {
        sqlite3_reset(find.get());
        sqlite3_bind_int64(find.get(), 1, *key);
        BindText(find.get(), 2, part);
        if (sqlite3_step(find.get()) == SQLITE_ROW) {
            key = sqlite3_column_int64(find.get(), 0);
            continue;
        }
        sqlite3_reset(exhausted.get());
        const bool anywhere = sqlite3_step(exhausted.get()) == SQLITE_ROW &&
                              sqlite3_column_int(exhausted.get(), 0) != 0;
        sqlite3_stmt* add = anywhere ? insertAnywhere.get() : insert.get();
        int added = SQLITE_CONSTRAINT;
        for (int attempt = 0; attempt < (anywhere ? 8 : 1) && added != SQLITE_DONE; ++attempt) {
            sqlite3_reset(add);
            sqlite3_bind_int64(add, 1, *key);
            BindText(add, 2, part);
            added = sqlite3_step(add);
        }
        if (added != SQLITE_DONE) {
            NoteWriteFailure(sqlite3_extended_errcode(db));
            key.reset();
            break;
        }
        key = sqlite3_last_insert_rowid(db);
    }
    if (key && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        NoteWriteFailure(sqlite3_extended_errcode(db));
        key.reset();
    }
    if (!key) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::nullopt;
    }
    writeFailure_ = TRegFailure::None;
    writeFailureReason_.clear();
    return key;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    // An existing key opens without a write, so it opens in a store that cannot be written too.
    std::optional<int64_t> found = FindKey(key);
    if (!found && canCreate)
        found = CreateKey(key);
    if (!found)
        return false;
    const std::string relative = JoinPath(SplitPath(key));
    if (currentKey_ && !IsAbsolute(key) && !currentPath_.empty())
        currentPath_ += relative.empty() ? "" : "\\" + relative;
    else
        currentPath_ = relative;
    currentKey_ = *found;
    readOnly_ = false;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    if (!OpenKey(key, false))
        return false;
    readOnly_ = true;
    return true;
}

void TRegistry::CloseKey() {
    currentKey_.reset();
    currentPath_.clear();
    readOnly_ = false;
}

bool TRegistry::KeyExists(const std::string& key) {
    return FindKey(key).has_value();
}

std::vector<std::string> TRegistry::Names(const char* sql) {
    std::vector<std::string> names;
    const std::optional<int64_t> key = CurrentKey();
    sqlite3* db = key ? Connection(Access::Read) : nullptr;
    const Statement select = db ? Prepare(db, sql) : nullptr;
    if (!select)
        return names;
    sqlite3_bind_int64(select.get(), 1, *key);
    while (sqlite3_step(select.get()) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.get(), 0));
        names.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0)));
    }
    return names;
}

std::vector<std::string> TRegistry::GetKeyNames() {
    return Names("SELECT name FROM registry_keys WHERE parent = ?1 ORDER BY name");
}

std::vector<std::string> TRegistry::GetValueNames() {
    return Names("SELECT name FROM registry_values WHERE key = ?1 ORDER BY name");
}

bool TRegistry::Lookup(const std::string& name, StoredValue& value) {
    const std::optional<int64_t> key = CurrentKey();
    sqlite3* db = key ? Connection(Access::Read) : nullptr;
    if (!db)
        return false;
    const Statement select =
        Prepare(db, "SELECT type, data FROM registry_values WHERE key = ?1 AND name = ?2");
    if (!select)
        return false;
    sqlite3_bind_int64(select.get(), 1, *key);
    BindText(select.get(), 2, name);
    if (sqlite3_step(select.get()) != SQLITE_ROW)
        return false;
    value.type = sqlite3_column_int(select.get(), 0);
    value.storage = sqlite3_column_type(select.get(), 1);
    if (value.storage == SQLITE_INTEGER) {
        value.number = sqlite3_column_int64(select.get(), 1);
    } else {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(select.get(), 1));
        const int size = sqlite3_column_bytes(select.get(), 1);
        if (data)
            value.bytes.assign(data, data + size);
    }
    return true;
}

bool TRegistry::ValueExists(const std::string& name) {
    StoredValue value;
    return Lookup(name, value);
}

TRegDataType TRegistry::GetDataType(const std::string& name) {
    StoredValue value;
    if (!Lookup(name, value))
        return rdUnknown;
    return DataType(value.type);
}

TRegistry::StoredValue TRegistry::ReadValue(const std::string& name, TRegDataType expected) {
    StoredValue value;
    if (!Lookup(name, value))
        throw ERegistryException("Failed to get data for '" + name + "'");
    const TRegDataType type = DataType(value.type);
    const bool matches = type == expected || (expected == rdString && type == rdExpandString);
    // The data must be of the kind its type is written as: a row left by another program or a
    // damaged page (a number under a string, text under a number) is no value of that type.
    const int storage = type == rdInteger  ? SQLITE_INTEGER
                        : type == rdBinary ? SQLITE_BLOB
                                           : SQLITE_TEXT;
    if (!matches || value.storage != storage)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return value;
}

int32_t TRegistry::ReadInteger(const std::string& name) {
    const int64_t number = ReadValue(name, rdInteger).number;
    // Registry numbers are 32-bit; a wider one was not written as one.
    if (number < INT32_MIN || number > INT32_MAX)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return static_cast<int32_t>(number);
}

bool TRegistry::ReadBool(const std::string& name) {
    return ReadInteger(name) != 0;
}

std::string TRegistry::ReadString(const std::string& name) {
    const StoredValue value = ReadValue(name, rdString);
    return {value.bytes.begin(), value.bytes.end()};
}

std::vector<uint8_t> TRegistry::ReadBinaryData(const std::string& name) {
    return ReadValue(name, rdBinary).bytes;
}

std::size_t TRegistry::ReadBinaryData(const std::string& name, void* buffer, std::size_t size) {
    const std::vector<uint8_t> bytes = ReadBinaryData(name);
    if (bytes.size() > size)
        throw ERegistryException("Failed to get data for '" + name + "'");
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    return bytes.size();
}

std::vector<uint8_t> TRegistry::ReadEightBytes(const std::string& name) {
    std::vector<uint8_t> bytes = ReadBinaryData(name);
    if (bytes.size() != 8)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return bytes;
}

double TRegistry::ReadFloat(const std::string& name) {
    return BitsDouble(FromLittleEndian(ReadEightBytes(name)));
}

Currency TRegistry::ReadCurrency(const std::string& name) {
    return Currency{static_cast<int64_t>(FromLittleEndian(ReadEightBytes(name)))};
}

TDateTime TRegistry::ReadDateTime(const std::string& name) {
    return TDateTime{BitsDouble(FromLittleEndian(ReadEightBytes(name)))};
}

void TRegistry::WriteError(const std::string& name, const std::string& reason, TRegFailure cause) {
    writeFailure_ = cause;
    throw ERegistryException("Failed to set data for '" + name + "': " + reason, cause);
}

void TRegistry::WriteValue(const std::string& name, int type, const void* data, std::size_t size,
                           int64_t number) {
    if (readOnly_)
        WriteError(name, "the key " + currentPath_ + " is open for reading only");
    const std::optional<int64_t> key = CurrentKey();
    if (!key)
        WriteError(name, "there is no such root key");
    sqlite3* db = Connection(Access::Write);
    if (!db)
        WriteError(name, openError_, openFailure_);
    // One statement, so one transaction: the value is stored whole or not at all.
    const Statement upsert = Prepare(db, "INSERT INTO registry_values(key, name, type, data)"
                                         " VALUES(?1, ?2, ?3, ?4) ON CONFLICT(key, name)"
                                         " DO UPDATE SET type = excluded.type,"
                                         " data = excluded.data");
    if (!upsert)
        WriteError(name, sqlite3_errmsg(db));
    sqlite3_bind_int64(upsert.get(), 1, *key);
    BindText(upsert.get(), 2, name);
    sqlite3_bind_int(upsert.get(), 3, type);
    if (type == TypeInteger)
        sqlite3_bind_int64(upsert.get(), 4, number);
    else if (type == TypeBinary)
        sqlite3_bind_blob64(upsert.get(), 4, size ? data : "", size, SQLITE_TRANSIENT);
    else
        sqlite3_bind_text64(upsert.get(), 4, size ? static_cast<const char*>(data) : "", size,
                            SQLITE_TRANSIENT, SQLITE_UTF8);
    if (sqlite3_step(upsert.get()) != SQLITE_DONE) {
        const int failed = sqlite3_extended_errcode(db);
        if (failed == SQLITE_CONSTRAINT_FOREIGNKEY)
            WriteError(name, "the key " + currentPath_ + " was deleted");
        NoteWriteFailure(failed);
        WriteError(name, sqlite3_errmsg(db), writeFailure_);
    }
    writeFailure_ = TRegFailure::None;
    writeFailureReason_.clear();
}

void TRegistry::WriteInteger(const std::string& name, int32_t value) {
    WriteValue(name, TypeInteger, nullptr, 0, value);
}

void TRegistry::WriteBool(const std::string& name, bool value) {
    WriteInteger(name, value ? 1 : 0);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    WriteValue(name, TypeString, value.data(), value.size(), 0);
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
    WriteValue(name, TypeExpandString, value.data(), value.size(), 0);
}

void TRegistry::WriteBinaryData(const std::string& name, const void* buffer, std::size_t size) {
    WriteValue(name, TypeBinary, buffer, size, 0);
}

void TRegistry::WriteFloat(const std::string& name, double value) {
    const auto bytes = LittleEndian(DoubleBits(value));
    WriteBinaryData(name, bytes.data(), bytes.size());
}

void TRegistry::WriteCurrency(const std::string& name, Currency value) {
    const auto bytes = LittleEndian(static_cast<uint64_t>(value.Value));
    WriteBinaryData(name, bytes.data(), bytes.size());
}

void TRegistry::WriteDateTime(const std::string& name, TDateTime value) {
    const auto bytes = LittleEndian(DoubleBits(value.Value));
    WriteBinaryData(name, bytes.data(), bytes.size());
}

bool TRegistry::DeleteValue(const std::string& name) {
    if (!ValueExists(name))
        return false;
    if (readOnly_)
        throw ERegistryException("Failed to delete '" + name + "': the key " + currentPath_ +
                                 " is open for reading only");
    sqlite3* db = Connection(Access::Write);
    const Statement remove =
        db ? Prepare(db, "DELETE FROM registry_values WHERE key = ?1 AND name = ?2") : nullptr;
    if (!remove)
        throw ERegistryException("Failed to delete '" + name +
                                 "': " + (db ? sqlite3_errmsg(db) : openError_));
    sqlite3_bind_int64(remove.get(), 1, *CurrentKey());
    BindText(remove.get(), 2, name);
    if (sqlite3_step(remove.get()) != SQLITE_DONE)
        throw ERegistryException("Failed to delete '" + name + "': " + sqlite3_errmsg(db));
    return sqlite3_changes(db) > 0;
}

bool TRegistry::DeleteKey(const std::string& key) {
    if (SplitPath(key).empty())
        return false;
    const std::optional<int64_t> found = FindKey(key);
    if (!found)
        return false;
    sqlite3* db = Connection(Access::Write);
    const Statement remove = db ? Prepare(db, "DELETE FROM registry_keys WHERE id = ?1") : nullptr;
    if (!remove)
        throw ERegistryException("Failed to delete key " + key + ": " +
                                 (db ? sqlite3_errmsg(db) : openError_));
    // The keys and values below go with it (ON DELETE CASCADE), in the same transaction.
    sqlite3_bind_int64(remove.get(), 1, *found);
    if (sqlite3_step(remove.get()) != SQLITE_DONE)
        throw ERegistryException("Failed to delete key " + key + ": " + sqlite3_errmsg(db));
    return sqlite3_changes(db) > 0;
}
