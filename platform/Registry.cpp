#include "platform/Registry.h"

#include "platform/RegistryLocks.h"
#include "platform/RegistryRepair.h"
#include "platform/RegistrySchema.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <unistd.h>

using registry_detail::BindText;
using registry_detail::CheckStoreOnce;
using registry_detail::EnsureSchema;
using registry_detail::Harden;
using registry_detail::IsLocked;
using registry_detail::NoteLocked;
using registry_detail::OpenForReading;
using registry_detail::Prepare;
using registry_detail::Reading;
using registry_detail::Statement;

namespace {

// The type codes stored beside each value.
constexpr int TypeString = 1;
constexpr int TypeExpandString = 2;
constexpr int TypeBinary = 3;
constexpr int TypeInteger = 4;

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

// SQLite's result codes that say this user cannot write the store, rather than that it is busy
// or damaged.
bool IsReadOnly(int result) {
    const int primary = result & 0xFF;
    return primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
           primary == SQLITE_AUTH;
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
