// Feeds arbitrary stored values to the settings store's reading path. Most inputs become rows
// of the settings key in the store's database, each with any type code and any kind of data (a
// number of any width, a real, text or bytes of any length, nothing), as another program or a
// damaged disk may leave them; every row is then read back through RegReadValue with a default
// of every kind, by the key path in several spellings and through several root handles. A value
// stored in the registry form of the default's kind comes back as stored; any other row gives
// the default, of the default's kind, whatever it holds. The other inputs become the whole
// database file, which must be read, moved aside or refused without a crash, and without
// running the views or triggers it may hold (the seeds plant an endless one of each).
#include "app/Settings.h"
#include "platform/Registry.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The type codes the store keeps beside a value: string, expandable string, binary, number.
constexpr int TypeString = 1, TypeExpandString = 2, TypeBinary = 3, TypeInteger = 4;

// The names the program reads, and a few it does not.
constexpr const char* Names[] = {kValueTop,    kValueLeft, kValueLoudness,  kValueLight, kValueComp,
                                 kValueBank,   kValueSkin, kValueDeviceOut, "0File1",    "3File16",
                                 "0Directory", "",         "Brantis",       "x\\y"};

struct Row {
    int type = 0;
    int storage = SQLITE_NULL; // the kind of data SQLite keeps
    int64_t number = 0;
    double real = 0;
    std::string bytes;
};

// A folder of this process holding the store, in memory where the system has such a folder,
// removed at exit. Plain storage, so that it outlives every destructor that runs at exit.
const char* ConfigHome() {
    static char home[4096] = {};
    if (home[0] == '\0') {
        std::error_code error;
        const fs::path base =
            fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        const fs::path folder = base / ("tessaro-fuzz-settings-" + std::to_string(getpid()));
        fs::create_directories(folder, error);
        std::snprintf(home, sizeof home, "%s", folder.c_str());
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(home, ignored);
        });
    }
    return home;
}

void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "settings fuzz: %s\n", what);
        std::abort();
    }
}

// ---- the expected reading ----------------------------------------------------------------------

std::optional<double> EightBytes(const Row& row) {
    if (row.type != TypeBinary || row.storage != SQLITE_BLOB || row.bytes.size() != 8)
        return std::nullopt;
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i)
        bits = bits << 8 | static_cast<uint8_t>(row.bytes[static_cast<size_t>(i)]);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::optional<int64_t> Number(const Row& row) {
    if (row.type != TypeInteger || row.storage != SQLITE_INTEGER ||
        row.number < std::numeric_limits<int32_t>::min() ||
        row.number > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return row.number;
}

template <typename Integer> std::optional<TRegValue> NarrowNumber(const Row& row) {
    const auto number = Number(row);
    if (!number || *number < std::numeric_limits<Integer>::min() ||
        *number > std::numeric_limits<Integer>::max())
        return std::nullopt;
    return TRegValue(static_cast<Integer>(*number));
}

// What RegReadValue must give for a row read with a default of the kind of `fallback`; nullopt
// means the default.
std::optional<TRegValue> Expected(const Row& row, const TRegValue& fallback) {
    switch (fallback.index()) {
    case 0:
        return NarrowNumber<int8_t>(row);
    case 1:
        return NarrowNumber<int16_t>(row);
    case 2:
        return NarrowNumber<int32_t>(row);
    case 3: {
        const auto value = EightBytes(row);
        if (!value ||
            (std::isfinite(*value) && std::fabs(*value) > std::numeric_limits<float>::max()))
            return std::nullopt;
        return TRegValue(static_cast<float>(*value));
    }
    case 4:
        if (const auto value = EightBytes(row))
            return TRegValue(*value);
        return std::nullopt;
    case 5:
        if (const auto value = EightBytes(row)) {
            int64_t bits = 0;
            std::memcpy(&bits, &*value, sizeof bits);
            return TRegValue(Currency{bits});
        }
        return std::nullopt;
    case 6:
        if (const auto value = EightBytes(row))
            return TRegValue(TDateTime{*value});
        return std::nullopt;
    case 7:
        if ((row.type == TypeString || row.type == TypeExpandString) && row.storage == SQLITE_TEXT)
            return TRegValue(row.bytes);
        return std::nullopt;
    case 8:
        if (const auto number = Number(row))
            return TRegValue(*number != 0);
        return std::nullopt;
    }
    return std::nullopt;
}

// Equal, taking two NaNs of the same bits as equal.
bool Same(const TRegValue& a, const TRegValue& b) {
    if (a.index() != b.index())
        return false;
    if (const auto* x = std::get_if<float>(&a))
        return std::memcmp(x, &std::get<float>(b), sizeof(float)) == 0;
    if (const auto* x = std::get_if<double>(&a))
        return std::memcmp(x, &std::get<double>(b), sizeof(double)) == 0;
    if (const auto* x = std::get_if<TDateTime>(&a))
        return std::memcmp(&x->Value, &std::get<TDateTime>(b).Value, sizeof(double)) == 0;
    return a == b;
}

// A default of every kind, none of them a value a row is likely to hold.
const TRegValue Defaults[] = {int8_t{-77}, int16_t{-7777}, int32_t{-777777}, 7.75f,
                              -7.5e-7,     Currency{-777}, TDateTime{-7.25}, std::string("\x7f?"),
                              true};

// The settings key, named as the program names it and in spellings that name the same key.
constexpr const char* KeyPaths[] = {"Brantis\\Tessaro", "brantis\\TESSARO", "\\Brantis\\Tessaro\\",
                                    "Brantis\\\\Tessaro"};
// The program's root, and a handle outside the seven roots, which means the same.
constexpr HKEY Roots[] = {HKEY_CURRENT_USER, 0, 0x80000007, 0xFFFFFFFF};

// ---- stored rows -----------------------------------------------------------------------------

struct Database {
    sqlite3* db = nullptr;
    int64_t key = -1; // the settings key's id
};

// The store with the settings key in it, and a connection of our own to write rows directly.
Database& Store() {
    static Database store = [] {
        Database opened;
        setenv("XDG_CONFIG_HOME", ConfigHome(), 1);
        {
            TRegistry registry;
            Check(registry.OpenKey(kSettingsKey, true), "cannot create the settings key");
            registry.WriteInteger("probe", 1);
        }
        Check(sqlite3_open(TRegistry::StorePath().c_str(), &opened.db) == SQLITE_OK,
              "cannot open the store");
        sqlite3_busy_timeout(opened.db, 5000);
        // Rows written here need not outlive a crash of the machine.
        sqlite3_exec(opened.db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
        sqlite3_stmt* find = nullptr;
        sqlite3_prepare_v2(opened.db, "SELECT key FROM registry_values WHERE name = 'probe'", -1,
                           &find, nullptr);
        Check(sqlite3_step(find) == SQLITE_ROW, "cannot find the settings key");
        opened.key = sqlite3_column_int64(find, 0);
        sqlite3_finalize(find);
        return opened;
    }();
    return store;
}

std::string Folded(const std::string& name) {
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return folded;
}

void FuzzRows(FuzzedDataProvider& input) {
    Database& store = Store();
    setenv("XDG_CONFIG_HOME", ConfigHome(), 1);
    sqlite3_exec(store.db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* clear = nullptr;
    sqlite3_prepare_v2(store.db, "DELETE FROM registry_values WHERE key = ?1", -1, &clear, nullptr);
    sqlite3_bind_int64(clear, 1, store.key);
    Check(sqlite3_step(clear) == SQLITE_DONE, "cannot clear the key");
    sqlite3_finalize(clear);

    // Names compare without regard to the case of ASCII letters: the last row of a name wins.
    std::map<std::string, std::pair<std::string, Row>> rows;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(store.db,
                       "INSERT OR REPLACE INTO registry_values(key, name, type, data)"
                       " VALUES(?1, ?2, ?3, ?4)",
                       -1, &insert, nullptr);
    for (int count = input.ConsumeIntegralInRange(1, 6); count > 0 && input.remaining_bytes() > 0;
         --count) {
        std::string name = input.PickValueInArray(Names);
        if (input.ConsumeBool()) {
            // The program's names are C strings; the store's letter-case comparison ends at a
            // NUL, so names that differ only after one would read as one name.
            name = input.ConsumeRandomLengthString(12);
            name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
        }
        Row row;
        row.type = input.ConsumeBool() ? input.ConsumeIntegralInRange(TypeString, TypeInteger)
                                       : input.ConsumeIntegral<int>();
        row.storage = input.ConsumeIntegralInRange(SQLITE_INTEGER, SQLITE_NULL);
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, store.key);
        sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, row.type);
        switch (row.storage) {
        case SQLITE_INTEGER:
            row.number = input.ConsumeBool() ? input.ConsumeIntegralInRange<int64_t>(-3, 70000)
                                             : input.ConsumeIntegral<int64_t>();
            sqlite3_bind_int64(insert, 4, row.number);
            break;
        case SQLITE_FLOAT:
            row.real = input.ConsumeFloatingPoint<double>();
            // SQLite keeps a NaN as NULL.
            if (std::isnan(row.real))
                row.storage = SQLITE_NULL;
            sqlite3_bind_double(insert, 4, row.real);
            break;
        case SQLITE_TEXT:
            row.bytes = input.ConsumeRandomLengthString(24);
            sqlite3_bind_text(insert, 4, row.bytes.data(), static_cast<int>(row.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        case SQLITE_BLOB:
            row.bytes = input.ConsumeBool() ? input.ConsumeBytesAsString(8)
                                            : input.ConsumeRandomLengthString(24);
            sqlite3_bind_blob(insert, 4, row.bytes.data(), static_cast<int>(row.bytes.size()),
                              SQLITE_TRANSIENT);
            break;
        default:
            sqlite3_bind_null(insert, 4);
            break;
        }
        if (sqlite3_step(insert) == SQLITE_DONE)
            rows[Folded(name)] = {name, row};
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(store.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK,
          "cannot store the rows");

    const char* keyPath = input.PickValueInArray(KeyPaths);
    const HKEY root = input.PickValueInArray(Roots);
    for (const auto& [folded, entry] : rows) {
        const auto& [name, row] = entry;
        for (const TRegValue& fallback : Defaults) {
            const TRegValue read = RegReadValue(root, keyPath, name, fallback);
            const std::optional<TRegValue> expected = Expected(row, fallback);
            Check(read.index() == fallback.index(), "a value came back of another kind");
            if (!Same(read, expected.value_or(fallback))) {
                std::fprintf(stderr,
                             "settings fuzz: '%s' (type %d, data kind %d, number %lld, %zu "
                             "bytes) in '%s' of root %x read with a default of kind %zu: %s\n",
                             name.c_str(), row.type, row.storage,
                             static_cast<long long>(row.number), row.bytes.size(), keyPath, root,
                             fallback.index(),
                             expected ? "not the stored value" : "not the default");
                std::abort();
            }
        }
    }
    // A name with no row gives the default.
    Check(Same(RegReadValue(root, keyPath, "never stored", Defaults[2]), Defaults[2]),
          "a missing value did not give the default");
}

// ---- a whole database file -----------------------------------------------------------------

void FuzzFile(FuzzedDataProvider& input) {
    // A folder of its own, so that the store is looked at as when the program starts.
    static int run = 0;
    const fs::path home = fs::path(ConfigHome()) / ("file-" + std::to_string(run++));
    fs::create_directories(home / "tessaro");
    const std::string image = input.ConsumeRemainingBytesAsString();
    {
        std::ofstream out(home / "tessaro" / "registry.sqlite", std::ios::binary);
        out.write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    for (const char* name : {kValueTop, kValueLight, kValueSkin, "0File1"})
        for (const TRegValue& fallback : Defaults)
            Check(RegReadValue(kSettingsRoot, kSettingsKey, name, fallback).index() ==
                      fallback.index(),
                  "a value came back of another kind");
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueLoudness, int32_t{1234});
    RegReadValue(kSettingsRoot, kSettingsKey, kValueLoudness, int32_t{0});
    std::error_code ignored;
    fs::remove_all(home, ignored);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Inputs that begin as a database file does are one; the others are rows.
    static constexpr char Header[] = "SQLite format 3";
    if (size >= sizeof Header && std::memcmp(data, Header, sizeof Header - 1) == 0)
        FuzzFile(input);
    else
        FuzzRows(input);
    return 0;
}
