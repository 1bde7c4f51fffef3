// The registry: a per-user store of keys holding typed values, kept in one SQLite database,
// $XDG_CONFIG_HOME/tessaro/registry.sqlite (~/.config/tessaro/registry.sqlite by default).
//
// Keys form a tree below seven root keys; every root lives in the same per-user database. Key
// paths separate their parts with "\"; a leading "\" starts at the root, any other path starts
// at the key that is open (or at the root when none is). Key and value names compare without
// regard to the letter case of ASCII letters and keep the spelling they were first written with.
// Values are numbers (32-bit), strings, expandable strings or binary data, and keep their type.
//
// Every write is one transaction: a crash or a second writer (another object or process) never
// leaves a torn store, and a write that returns has been stored (a power cut may take back the
// last few writes, never half of one). A writer waits up to a few seconds for another one. A
// database file that is damaged when this process first opens it is renamed aside (with a time
// stamp) and a fresh store is started with every key and value that can still be read from it
// (a damaged page costs what it held). When the store cannot be opened or created, reads find
// nothing and writes throw ERegistryException.
//
// The store holds data only: nothing in the file runs code of its own. Views and triggers are
// switched off on every connection, and a file holding any table, view, trigger or index this
// program does not make (or its own tables with other columns) counts as damaged. A store path
// that is a link leading out of the settings folder (or nowhere) is read, never written: it
// may be another program's file.
//
// Threading: a TRegistry is used by one thread at a time. Separate objects may be used on
// separate threads and in separate processes at once; each opens its own connection on first
// use and keeps it until it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

// A root key handle.
using HKEY = uint32_t;

constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004;
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005;
constexpr HKEY HKEY_DYN_DATA = 0x80000006;

// True for the seven root keys above.
bool IsPredefinedRootKey(HKEY key);

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

// A fixed-point amount with four decimals: Value is the amount times 10 000.
struct Currency {
    int64_t Value = 0;
    friend bool operator==(const Currency&, const Currency&) = default;
};

// A point in time as days since 30 December 1899; the fraction is the time of day.
struct TDateTime {
    double Value = 0;
    friend bool operator==(const TDateTime&, const TDateTime&) = default;
};

// Why a write did not reach the store: Locked when another connection holds it (the same
// write may go through a moment later), ReadOnly when this user cannot write it (a read-only
// file or folder, a store path leading out of the settings folder).
enum class TRegFailure { None, Other, Locked, ReadOnly };

// A read of a missing value or of a value of another type, or a write that failed.
class ERegistryException : public std::runtime_error {
public:
    explicit ERegistryException(const std::string& message, TRegFailure cause = TRegFailure::Other)
        : std::runtime_error(message), cause_(cause) {}
    TRegFailure Cause() const { return cause_; }

private:
    TRegFailure cause_;
};

class TRegistry {
public:
    TRegistry(); // root HKEY_CURRENT_USER, no key open
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return rootKey_; }
    // Closes the open key. A handle that is not one of the seven roots opens no key.
    void SetRootKey(HKEY key);

    // Makes `key` the open key for reading and writing, creating it and the keys above it when
    // canCreate is set. False when it does not exist (or cannot be created); the open key then
    // stays as it was. An empty path opens the root itself.
    bool OpenKey(const std::string& key, bool canCreate);
    // Makes an existing key the open key; writes to it then throw.
    bool OpenKeyReadOnly(const std::string& key);
    // Without an open key the value operations work on the root itself.
    void CloseKey();
    std::string CurrentPath() const { return currentPath_; }

    bool KeyExists(const std::string& key);
    // The names of the keys and of the values directly in the open key (or the root), in the
    // spelling they were created with, sorted without regard to letter case.
    std::vector<std::string> GetKeyNames();
    std::vector<std::string> GetValueNames();
    bool ValueExists(const std::string& name);
    // rdUnknown when the value does not exist.
    TRegDataType GetDataType(const std::string& name);

    // Numbers: 32-bit registry numbers; a Boolean is 0 or 1 (any other number reads as true).
    int32_t ReadInteger(const std::string& name);
    void WriteInteger(const std::string& name, int32_t value);
    bool ReadBool(const std::string& name);
    void WriteBool(const std::string& name, bool value);
    // Reads a string or an expandable string (as stored: nothing is expanded).
    std::string ReadString(const std::string& name);
    void WriteString(const std::string& name, const std::string& value);
    void WriteExpandString(const std::string& name, const std::string& value);
    // Floating point, currency and date-time values are binary values of 8 bytes, little-endian:
    // an IEEE double, a 64-bit integer, an IEEE double.
    double ReadFloat(const std::string& name);
    void WriteFloat(const std::string& name, double value);
    Currency ReadCurrency(const std::string& name);
    void WriteCurrency(const std::string& name, Currency value);
    TDateTime ReadDateTime(const std::string& name);
    void WriteDateTime(const std::string& name, TDateTime value);
    std::vector<uint8_t> ReadBinaryData(const std::string& name);
    // Copies the value into buffer; the number of bytes copied. Throws when it does not fit.
    std::size_t ReadBinaryData(const std::string& name, void* buffer, std::size_t size);
    void WriteBinaryData(const std::string& name, const void* buffer, std::size_t size);

    // False when the value did not exist.
    bool DeleteValue(const std::string& name);
    // Deletes a key with every key and value below it; false when it did not exist. A root
    // cannot be deleted.
    bool DeleteKey(const std::string& key);

    // Whether the store can be read: false when it exists but cannot be opened (another process
    // holds it locked, its file cannot be read), so that a value not found may well be stored.
    bool CanRead();

    // Why the last write, deletion or key creation of this object failed; None after one that
    // succeeded.
    TRegFailure WriteFailure() const { return writeFailure_; }
    // In words: SQLite's or the store's reason.
    const std::string& WriteFailureReason() const { return writeFailureReason_; }

    // The longest each statement of this object waits for another connection's lock, in
    // milliseconds, below what the store's own rules allow (a writer waits up to a few
    // seconds); a negative limit leaves those rules. Setting up a connection stops at the first
    // lock it finds, so opening costs one wait at most.
    void SetLockWaitLimit(int ms) { lockWaitLimitMs_ = ms; }

    // The database file of this user's store (from the environment at the time of the call).
    static std::string StorePath();

private:
    struct StoredValue;
    struct LockWait;
    enum class Access { Read, Write };

    // The connection, opened on first use; nullptr when there is no store to read (Access::Read)
    // or when it cannot be opened (the reason in openError_).
    sqlite3* Connection(Access access);
    // Sets how long the connection's next statements wait for another connection's lock.
    void WaitForLocks(sqlite3* db, Access access);
    // The key a path names from the open key or the root; none when it does not exist. Key ids
    // are any 64-bit numbers: a salvaged or hand-made store may hold negative ones.
    std::optional<int64_t> FindKey(const std::string& path);
    // Creates the missing keys of a path; the key it names, or none when that fails.
    std::optional<int64_t> CreateKey(const std::string& path);
    std::optional<int64_t> BaseKey(const std::string& path) const;
    std::optional<int64_t> CurrentKey() const;
    std::optional<int64_t> CurrentRoot() const;
    bool Lookup(const std::string& name, StoredValue& value);
    std::vector<std::string> Names(const char* sql);
    StoredValue ReadValue(const std::string& name, TRegDataType expected);
    std::vector<uint8_t> ReadEightBytes(const std::string& name);
    void WriteValue(const std::string& name, int type, const void* data, std::size_t size,
                    int64_t number);
    [[noreturn]] void WriteError(const std::string& name, const std::string& reason,
                                 TRegFailure cause = TRegFailure::Other);
    // Notes why a write failed from SQLite's result code.
    void NoteWriteFailure(int result);

    struct ConnectionCloser {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<LockWait> lockWait_; // outlives the connection that calls it
    std::unique_ptr<sqlite3, ConnectionCloser> db_;
    std::string openError_;
    TRegFailure openFailure_ = TRegFailure::None; // why the connection could not be opened
    TRegFailure writeFailure_ = TRegFailure::None;
    std::string writeFailureReason_;
    std::string writeRefusal_; // why this store is never written; empty when it may be
    int lockWaitLimitMs_ = -1;
    HKEY rootKey_ = HKEY_CURRENT_USER;
    std::optional<int64_t> currentKey_; // none: no key open
    std::string currentPath_;
    bool readOnly_ = false;
};
