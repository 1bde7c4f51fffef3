#include "platform/RegistryRepair.h"

#include "platform/RegistryLocks.h"
#include "platform/RegistrySchema.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace registry_detail {

namespace {

// Ends any statement of the connection that runs past `deadline` (steady clock, milliseconds):
// reading a damaged or planted file must end, whatever it holds.
int StopAtDeadline(void* deadline) {
    return NowMs() > *static_cast<const int64_t*>(deadline) ? 1 : 0;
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

} // namespace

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

} // namespace registry_detail
