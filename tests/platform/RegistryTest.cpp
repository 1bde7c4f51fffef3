/*
 * Tests TRegistry, a store of keys and typed values kept in an SQLite file at
 * XDG_CONFIG_HOME/tessaro/registry.sqlite. The fixture points XDG_CONFIG_HOME at a fresh folder
 * for each test. Tests write through one TRegistry and read through another, so values must reach
 * the file. Several tests also open the file with sqlite3 directly to plant rows, overwrite pages,
 * hold locks or add schema objects. They then check type rules, case-blind names, paths, recovery
 * of damaged stores, links, locking and concurrent writers. Forked children keep a hanging store
 * from hanging the run.
 */
#include "platform/Registry.h"
#include "support/WavFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::TempDir;

namespace {

// Every test gets a store of its own in a fresh XDG_CONFIG_HOME.
class RegistryTest : public ::testing::Test {
protected:
    // Overwrites any XDG_CONFIG_HOME already set, so no test touches the real settings of whoever
    // runs it.
    void SetUp() override { setenv("XDG_CONFIG_HOME", home_.Path("config").c_str(), 1); }
    // Unset again so the variable does not point into this test's folder after it is gone.
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    // The path where the tests expect the store; the test on the configuration folder checks the
    // same layout through StorePath.
    fs::path StoreFile() const { return home_.Path("config") / "tessaro" / "registry.sqlite"; }

    TempDir home_;
};

// Returns the message of an ERegistryException, or "no exception" when none is thrown; other
// exception types pass through.
std::string ReadFailure(const std::function<void()>& read) {
    try {
        read();
    } catch (const ERegistryException& error) {
        return error.what();
    }
    return "no exception";
}

// One value kind: the type GetDataType must report after the round trip, the write, and the checks
// done through a second object.
struct KindCase {
    const char* name;
    TRegDataType type;
    std::function<void(TRegistry&)> write;
    std::function<void(TRegistry&)> check;
};

TEST_F(RegistryTest, EveryValueKindRoundTripsThroughAFreshConnection) {
    // Zeros at both ends and bytes above 0x7F catch a value cut at a zero byte or mangled by sign.
    const std::vector<uint8_t> bytes = {0, 1, 0xFF, 0x80, 0};
    const KindCase cases[] = {
        {"IntMin", rdInteger, [](TRegistry& r) { r.WriteInteger("IntMin", INT32_MIN); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadInteger("IntMin"), INT32_MIN); }},
        {"IntMax", rdInteger, [](TRegistry& r) { r.WriteInteger("IntMax", INT32_MAX); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadInteger("IntMax"), INT32_MAX); }},
        {"True", rdInteger, [](TRegistry& r) { r.WriteBool("True", true); },
         [](TRegistry& r) {
             EXPECT_TRUE(r.ReadBool("True"));
             // A Boolean is stored as an integer, and true reads back as 1.
             EXPECT_EQ(r.ReadInteger("True"), 1);
         }},
        {"False", rdInteger, [](TRegistry& r) { r.WriteBool("False", false); },
         [](TRegistry& r) { EXPECT_FALSE(r.ReadBool("False")); }},
        {"Text", rdString, [](TRegistry& r) { r.WriteString("Text", "/home/ä/jingle 1.mp3"); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadString("Text"), "/home/ä/jingle 1.mp3"); }},
        {"Empty", rdString, [](TRegistry& r) { r.WriteString("Empty", ""); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadString("Empty"), ""); }},
        {"Expand", rdExpandString, [](TRegistry& r) { r.WriteExpandString("Expand", "$HOME/x"); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadString("Expand"), "$HOME/x"); }},
        {"Float", rdBinary, [](TRegistry& r) { r.WriteFloat("Float", -1.0 / 3.0); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadFloat("Float"), -1.0 / 3.0); }},
        {"Currency", rdBinary,
         [](TRegistry& r) { r.WriteCurrency("Currency", Currency{-922337203685477'5807}); },
         [](TRegistry& r) {
             // The literal is INT64_MAX negated, the most negative amount writable without
             // overflow in the literal.
             EXPECT_EQ(r.ReadCurrency("Currency").Value, -922337203685477'5807);
             // The binary form: the 64-bit amount in units of 1/10000, little-endian.
             r.WriteCurrency("Currency", Currency{12'3456}); // 12.3456
             // 12.3456 in units of 1/10000 is 123456 = 0x01E240, which little-endian gives 40 E2
             // 01 and five zeros.
             EXPECT_THAT(r.ReadBinaryData("Currency"),
                         ElementsAre(0x40, 0xE2, 0x01, 0, 0, 0, 0, 0));
         }},
        {"DateTime", rdBinary,
         [](TRegistry& r) { r.WriteDateTime("DateTime", TDateTime{45292.75}); },
         [](TRegistry& r) { EXPECT_EQ(r.ReadDateTime("DateTime").Value, 45292.75); }},
        {"Binary", rdBinary,
         [&](TRegistry& r) { r.WriteBinaryData("Binary", bytes.data(), bytes.size()); },
         [&](TRegistry& r) {
             EXPECT_EQ(r.ReadBinaryData("Binary"), bytes);
             uint8_t buffer[8] = {};
             // A large enough buffer gets all 5 bytes and the count 5; a 4-byte buffer is too
             // small and throws instead of cutting.
             EXPECT_EQ(r.ReadBinaryData("Binary", buffer, sizeof buffer), bytes.size());
             EXPECT_EQ(buffer[2], 0xFF);
             EXPECT_THROW(r.ReadBinaryData("Binary", buffer, 4), ERegistryException);
         }},
        {"NoBytes", rdBinary, [](TRegistry& r) { r.WriteBinaryData("NoBytes", nullptr, 0); },
         [](TRegistry& r) { EXPECT_TRUE(r.ReadBinaryData("NoBytes").empty()); }},
    };
    {
        // The writer is destroyed at the end of this block, before the reader opens the store.
        TRegistry writer;
        ASSERT_TRUE(writer.OpenKey("Kinds", true));
        for (const auto& c : cases)
            c.write(writer);
    }
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKey("Kinds", false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader.GetDataType(c.name), c.type);
        c.check(reader);
    }
}

TEST_F(RegistryTest, ReadsOfAMissingValueOrAnotherTypeThrowWithTheValueName) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Brantis\\Tessaro", true));
    registry.WriteString("Top", "12");
    registry.WriteInteger("Left", 3);
    // Four bytes are too few for the 8-byte float and date, so reading them as those types fails
    // as a type mismatch.
    registry.WriteBinaryData("Short", "abcd", 4);
    const struct {
        const char* name;
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {"string as integer", [&] { registry.ReadInteger("Top"); }, "Invalid data type for 'Top'"},
        {"string as Boolean", [&] { registry.ReadBool("Top"); }, "Invalid data type for 'Top'"},
        {"integer as string", [&] { registry.ReadString("Left"); }, "Invalid data type for 'Left'"},
        {"integer as float", [&] { registry.ReadFloat("Left"); }, "Invalid data type for 'Left'"},
        {"string as binary", [&] { registry.ReadBinaryData("Top"); },
         "Invalid data type for 'Top'"},
        {"4 bytes as float", [&] { registry.ReadFloat("Short"); }, "Invalid data type for 'Short'"},
        {"4 bytes as date", [&] { registry.ReadDateTime("Short"); },
         "Invalid data type for 'Short'"},
        {"missing", [&] { registry.ReadInteger("Gone"); }, "Failed to get data for 'Gone'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadFailure(c.read), c.message) << c.name;
    // A missing value reports rdUnknown rather than throwing.
    EXPECT_EQ(registry.GetDataType("Gone"), rdUnknown);
}

TEST_F(RegistryTest, AStoredRowWhoseDataIsNotOfItsTypeIsNoValueOfThatType) {
    // Rows as another program or a damaged page may leave them: the type code says one thing,
    // the data is another, or a number is wider than a registry number.
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis\\Tessaro", true));
        registry.WriteInteger("Top", 1);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(StoreFile().c_str(), &db), SQLITE_OK);
    // Plants each row under the key that holds Top, found by its name. Each planted row has data
    // of another SQLite storage class than its type code calls for, or the integer 2^40, which is
    // wider than 32 bits.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO registry_values(key, name, type, data) SELECT key, n, t, d"
                           " FROM (SELECT key FROM registry_values WHERE name = 'Top'),"
                           " (SELECT 'Wide' n, 4 t, 1099511627776 d UNION ALL"
                           "  SELECT 'Text number', 4, 'x' UNION ALL"
                           "  SELECT 'Real number', 4, 2.5 UNION ALL"
                           "  SELECT 'No number', 4, NULL UNION ALL"
                           "  SELECT 'Number string', 1, 7 UNION ALL"
                           "  SELECT 'Bytes string', 2, x'2f746d70' UNION ALL"
                           "  SELECT 'Text bytes', 3, '12345678')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    TRegistry registry;
    ASSERT_TRUE(registry.OpenKeyReadOnly("Brantis\\Tessaro"));
    const struct {
        const char* name;
        std::function<void()> read;
    } cases[] = {
        {"Wide", [&] { registry.ReadInteger("Wide"); }},
        {"Wide", [&] { registry.ReadBool("Wide"); }},
        {"Text number", [&] { registry.ReadInteger("Text number"); }},
        {"Real number", [&] { registry.ReadInteger("Real number"); }},
        {"No number", [&] { registry.ReadBool("No number"); }},
        {"Number string", [&] { registry.ReadString("Number string"); }},
        {"Bytes string", [&] { registry.ReadString("Bytes string"); }},
        {"Text bytes", [&] { registry.ReadFloat("Text bytes"); }},
        {"Text bytes", [&] { registry.ReadBinaryData("Text bytes"); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadFailure(c.read), std::string("Invalid data type for '") + c.name + "'")
            << c.name;
    // The bad rows do not spoil reading the good value beside them.
    EXPECT_EQ(registry.ReadInteger("Top"), 1);
}

TEST_F(RegistryTest, NamesCompareWithoutLetterCaseAndKeepTheirFirstSpelling) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Brantis\\Tessaro", true));
    registry.WriteInteger("Top", 1);
    // A leading separator and other letter case open the same key.
    ASSERT_TRUE(registry.OpenKey("\\BRANTIS\\tessaro", true)); // the same key, not a second one
    registry.WriteInteger("TOP", 2);                           // the same value, overwritten
    EXPECT_EQ(registry.ReadInteger("top"), 2);
    EXPECT_TRUE(registry.ValueExists("tOp"));
    // The second write kept the spelling of the first, "Top".
    EXPECT_THAT(registry.GetValueNames(), ElementsAre("Top"));

    registry.CloseKey();
    // With no key open, GetKeyNames lists the keys at the root.
    EXPECT_THAT(registry.GetKeyNames(), ElementsAre("Brantis"));
    ASSERT_TRUE(registry.OpenKey("brantis", false));
    EXPECT_THAT(registry.GetKeyNames(), ElementsAre("Tessaro"));
    EXPECT_TRUE(registry.KeyExists("\\brantis\\TESSARO"));
}

TEST_F(RegistryTest, RelativePathsStartAtTheOpenKeyAndALeadingSeparatorAtTheRoot) {
    TRegistry registry;
    // Separators at both ends are dropped, and the key is created as Software.
    ASSERT_TRUE(registry.OpenKey("\\Software\\", true)); // separators at either end are allowed
    ASSERT_TRUE(registry.OpenKey("Maker\\Product", true));
    EXPECT_EQ(registry.CurrentPath(), "Software\\Maker\\Product");
    registry.WriteInteger("Deep", 1);
    EXPECT_TRUE(registry.KeyExists("\\Software\\Maker\\Product"));
    // Without a leading separator the path counts from the open key, so it looks for
    // Product\Software.
    EXPECT_FALSE(registry.KeyExists("Software")); // relative: below Product

    // A failed open keeps the key that was open.
    EXPECT_FALSE(registry.OpenKey("Missing", false));
    EXPECT_EQ(registry.CurrentPath(), "Software\\Maker\\Product");
    EXPECT_TRUE(registry.ValueExists("Deep"));

    // Without an open key the values live in the root itself.
    registry.CloseKey();
    // After CloseKey, values are written to the root itself, which OpenKey with an empty path then
    // opens.
    registry.WriteInteger("AtRoot", 7);
    EXPECT_FALSE(registry.ValueExists("Deep"));
    ASSERT_TRUE(registry.OpenKey("", false));
    EXPECT_EQ(registry.ReadInteger("AtRoot"), 7);
}

TEST_F(RegistryTest, OpeningWithoutCreateLeavesTheStoreAsItWas) {
    {
        TRegistry registry;
        EXPECT_FALSE(registry.OpenKey("Brantis\\Tessaro", false));
        EXPECT_FALSE(registry.OpenKeyReadOnly("Brantis\\Tessaro"));
        // KeyExists and ValueExists report false rather than failing when there is no store.
        EXPECT_FALSE(registry.KeyExists("Brantis"));
        EXPECT_FALSE(registry.ValueExists("Top"));
    }
    EXPECT_FALSE(fs::exists(StoreFile())); // reads alone create no store

    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Brantis", true));
    EXPECT_TRUE(fs::exists(StoreFile()));
    // Relative to the open key, this looks for the not-yet-existing key Tessaro below it.
    EXPECT_FALSE(registry.OpenKey("Tessaro", false));
    EXPECT_TRUE(registry.GetKeyNames().empty());
}

TEST_F(RegistryTest, AKeyOpenedForReadingRefusesWrites) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Brantis", true));
    registry.WriteInteger("Top", 1);
    ASSERT_TRUE(registry.OpenKeyReadOnly("\\Brantis"));
    EXPECT_EQ(registry.ReadInteger("Top"), 1);
    // A read-only key refuses writes and deletes by throwing, and the stored value stays 1.
    EXPECT_THAT(ReadFailure([&] { registry.WriteInteger("Top", 2); }),
                HasSubstr("Failed to set data for 'Top'"));
    EXPECT_THROW(registry.DeleteValue("Top"), ERegistryException);
    EXPECT_EQ(registry.ReadInteger("Top"), 1);
}

TEST_F(RegistryTest, DeletingAKeyTakesEverythingBelowIt) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("A\\B\\C", true));
    registry.WriteInteger("Deep", 1);
    ASSERT_TRUE(registry.OpenKey("\\A", false));
    registry.WriteInteger("Shallow", 1);
    ASSERT_TRUE(registry.OpenKey("\\Other", true));
    registry.WriteInteger("Kept", 1);

    registry.CloseKey();
    // The lower-case name matches A, and the delete takes B, C and their values with it.
    EXPECT_TRUE(registry.DeleteKey("a"));
    // A second delete of the same key returns false because nothing is left to delete.
    EXPECT_FALSE(registry.DeleteKey("A"));
    EXPECT_FALSE(registry.DeleteKey("\\")); // a root stays
    EXPECT_FALSE(registry.KeyExists("A\\B\\C"));
    // Recreating A\B\C gives an empty key; the old value Deep is gone.
    ASSERT_TRUE(registry.OpenKey("A\\B\\C", true)); // made anew, without the old values
    EXPECT_FALSE(registry.ValueExists("Deep"));
    ASSERT_TRUE(registry.OpenKey("\\Other", false));
    // Value deletion also ignores letter case, and deleting a second time returns false.
    EXPECT_TRUE(registry.DeleteValue("kept"));
    EXPECT_FALSE(registry.DeleteValue("Kept"));
    EXPECT_TRUE(registry.GetValueNames().empty());
}

TEST_F(RegistryTest, AWriteToAKeyDeletedMeanwhileFailsInsteadOfLandingInANewerKey) {
    TRegistry holder;
    ASSERT_TRUE(holder.OpenKey("Brantis\\Old", true));
    TRegistry other;
    // A second object deletes the key that holder still has open and makes a sibling, so holder's
    // open key now names a key that is gone.
    ASSERT_TRUE(other.DeleteKey("Brantis\\Old"));
    ASSERT_TRUE(other.OpenKey("Brantis\\New", true));

    EXPECT_THAT(ReadFailure([&] { holder.WriteInteger("Top", 1); }),
                HasSubstr("the key Brantis\\Old was deleted"));
    // Neither object sees the value: the failed write stored nothing anywhere.
    EXPECT_FALSE(holder.ValueExists("Top"));
    EXPECT_FALSE(other.ValueExists("Top"));
}

TEST_F(RegistryTest, EachRootHoldsItsOwnKeysAndAnUnknownRootHoldsNone) {
    // The roots are consecutive integers from HKEY_CLASSES_ROOT to HKEY_DYN_DATA. Each root stores
    // its own low byte under the same path, so reading back its own number shows that no root sees
    // another's keys.
    for (HKEY root = HKEY_CLASSES_ROOT; root <= HKEY_DYN_DATA; ++root) {
        TRegistry registry;
        registry.SetRootKey(root);
        ASSERT_TRUE(registry.OpenKey("Shared\\Path", true));
        registry.WriteInteger("Root", static_cast<int32_t>(root & 0xFF));
    }
    for (HKEY root = HKEY_CLASSES_ROOT; root <= HKEY_DYN_DATA; ++root) {
        TRegistry registry;
        registry.SetRootKey(root);
        ASSERT_TRUE(registry.OpenKey("Shared\\Path", false));
        EXPECT_EQ(registry.ReadInteger("Root"), static_cast<int32_t>(root & 0xFF));
    }

    TRegistry unknown;
    unknown.SetRootKey(0x12345678);
    // An unknown root is kept as given, but every open, lookup and write under it fails.
    EXPECT_EQ(unknown.RootKey(), 0x12345678u);
    EXPECT_FALSE(unknown.OpenKey("Shared\\Path", true));
    EXPECT_FALSE(unknown.KeyExists("Shared"));
    EXPECT_THROW(unknown.WriteInteger("Root", 1), ERegistryException);
}

TEST_F(RegistryTest, TheStoreFollowsTheConfigurationFolderOfTheEnvironment) {
    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    const struct {
        const char* config;
        fs::path expected;
    } cases[] = {
        {nullptr, home_.Path("home") / ".config/tessaro/registry.sqlite"},
        {"", home_.Path("home") / ".config/tessaro/registry.sqlite"},
        {"relative/folder", home_.Path("home") / ".config/tessaro/registry.sqlite"},
        {"/x/y", "/x/y/tessaro/registry.sqlite"},
    };
    // HOME is saved and restored because setenv changes it for the whole process.
    const char* savedHome = std::getenv("HOME");
    const std::string saved = savedHome ? savedHome : "";
    setenv("HOME", home_.Path("home").c_str(), 1);
    for (const auto& c : cases) {
        if (c.config)
            setenv("XDG_CONFIG_HOME", c.config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // StorePath reads the environment on each call, so every case sees its own setting.
        EXPECT_EQ(TRegistry::StorePath(), c.expected.string()) << (c.config ? c.config : "unset");
    }
    unsetenv("XDG_CONFIG_HOME");
    {
        // The temporary home has no .config folder, so the store's folders must be created on the
        // first opening for writing.
        TRegistry registry; // the folders are made as needed
        ASSERT_TRUE(registry.OpenKey("Brantis", true));
    }
    EXPECT_TRUE(fs::exists(home_.Path("home") / ".config/tessaro/registry.sqlite"));
    if (savedHome)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(RegistryTest, AnUnwritableLocationReadsAsEmptyAndRefusesWrites) {
    // Below a plain file no folder can be made, not even by a superuser.
    std::ofstream(home_.Path("file")) << "x";
    // mkdir below a regular file fails with ENOTDIR for every user.
    setenv("XDG_CONFIG_HOME", (home_.Path("file") / "config").c_str(), 1);
    TRegistry registry;
    EXPECT_FALSE(registry.KeyExists("Brantis"));
    EXPECT_FALSE(registry.OpenKey("Brantis", true));
    EXPECT_FALSE(registry.ValueExists("Top"));
    // Reading a missing value still throws; only the lookups quietly report false.
    EXPECT_THROW(registry.ReadInteger("Top"), ERegistryException);
    EXPECT_THAT(ReadFailure([&] { registry.WriteInteger("Top", 1); }),
                HasSubstr("Failed to set data for 'Top': cannot create the folder"));
}

// Replaces the whole file with the given bytes, in binary mode.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Returns the bytes written so the test can compare them with the copy kept aside.
std::vector<uint8_t> TextFile(const fs::path& path) {
    const std::string text = "this is not a database, only some text";
    WriteFile(path, {text.begin(), text.end()});
    return {text.begin(), text.end()};
}

// A database of some pages with one in the middle overwritten: SQLite still opens it, and only
// the integrity check finds the damage.
std::vector<uint8_t> DamagedPage(const fs::path& path) {
    // 400 rows of 64-character text on 4096-byte pages fill more than four pages.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA page_size = 4096; CREATE TABLE t(x TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 400) INSERT INTO t SELECT printf('%064d', i) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    std::vector<uint8_t> bytes = testsupport::ReadFile(path);
    const std::size_t page = 4096;
    EXPECT_GT(bytes.size(), 4 * page);
    // The first 64 bytes of the fourth page are overwritten with 0xA5; the whole file is returned
    // as damaged.
    std::fill(bytes.begin() + 3 * page, bytes.begin() + 3 * page + 64, 0xA5);
    WriteFile(path, bytes);
    return bytes;
}

// Text, with a write-ahead log beside it that must go with it, not to the fresh store.
std::vector<uint8_t> TextFileWithLog(const fs::path& path) {
    // The log is written first and named after the store with "-wal", as SQLite names it.
    WriteFile(path.string() + "-wal", {1, 2, 3});
    return TextFile(path);
}

TEST_F(RegistryTest, ADamagedStoreIsKeptAsideAndAFreshOneStarted) {
    const struct {
        const char* name;
        std::vector<uint8_t> (*damage)(const fs::path&);
        const char* reason;
        bool withLog;
    } cases[] = {
        {"not a database", TextFile, "not a database", false},
        {"a damaged page", DamagedPage, "", false},
        {"with its log", TextFileWithLog, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and store, overriding the fixture's, because one process
        // checks a given store only once.
        TempDir home;
        setenv("XDG_CONFIG_HOME", home.Path("config").c_str(), 1);
        const fs::path store = home.Path("config") / "tessaro" / "registry.sqlite";
        fs::create_directories(store.parent_path());
        const std::vector<uint8_t> damaged = c.damage(store);

        ::testing::internal::CaptureStderr();
        {
            TRegistry first;
            // The first access finds the damage, moves the file aside and starts a fresh store,
            // which holds no keys.
            EXPECT_FALSE(first.KeyExists("Brantis"));
            ASSERT_TRUE(first.OpenKey("Brantis", true));
            first.WriteInteger("Top", 5);
        }
        TRegistry second; // the check runs once: no second notice
        ASSERT_TRUE(second.OpenKey("Brantis", false));
        EXPECT_EQ(second.ReadInteger("Top"), 5);
        const std::string notice = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(notice, HasSubstr(store.string() + " is damaged"));
        EXPECT_THAT(notice, HasSubstr(c.reason));
        // The notice is exactly one line: its first newline is its last character.
        EXPECT_EQ(notice.find('\n'), notice.size() - 1) << notice;

        // The damaged file under a stamped name, its log (if any) beside it under the same one.
        std::vector<std::string> kept;
        // Collects the file moved aside, leaving out its own -wal and -shm files.
        for (const auto& entry : fs::directory_iterator(store.parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("registry.sqlite.damaged-") && !name.ends_with("-wal") &&
                !name.ends_with("-shm"))
                kept.push_back(entry.path().string());
        }
        ASSERT_EQ(kept.size(), 1u);
        // The copy kept aside holds exactly the damaged bytes, not a repaired version.
        EXPECT_EQ(testsupport::ReadFile(kept[0]), damaged);
        // A log goes along under the same stamped name only when one existed.
        EXPECT_EQ(fs::exists(kept[0] + "-wal"), c.withLog);
        if (c.withLog) {
            EXPECT_EQ(testsupport::ReadFile(kept[0] + "-wal"), std::vector<uint8_t>({1, 2, 3}));
        }
    }
}

// The pages of a table in a database file that hold rows (not the pages that lead to them).
std::vector<int64_t> LeafPages(const fs::path& path, const char* table) {
    // Return codes are not checked; any failure gives an empty list, which the callers' ASSERT_GE
    // catches.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* pages = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' "
                       "ORDER BY pageno",
                       -1, &pages, nullptr);
    sqlite3_bind_text(pages, 1, table, -1, SQLITE_STATIC);
    std::vector<int64_t> found;
    while (sqlite3_step(pages) == SQLITE_ROW)
        found.push_back(sqlite3_column_int64(pages, 0));
    sqlite3_finalize(pages);
    sqlite3_close(db);
    return found;
}

TEST_F(RegistryTest, WhatCanBeReadOfADamagedStoreIsCarriedIntoTheFreshOne) {
    // Keys with long names spread over pages of their own, each holding values of every kind,
    // thirty of them with long string values (so that the values too fill many pages).
    const int keyCount = 40, valueCount = 30;
    // 300-character key names make each key row large, so the keys spread over several leaf pages.
    auto keyName = [](int k) { return "key " + std::to_string(100 + k) + std::string(300, 'k'); };
    auto valueName = [](int k, int v) {
        return "value " + std::to_string(100 + k) + " " + std::to_string(100 + v);
    };
    // 150-character string values make the values table span many pages.
    auto text = [](int k, int v) { return std::to_string(k * 1000 + v) + std::string(150, 't'); };
    const std::vector<uint8_t> bytes = {0, 1, 0xFF, 0x80, 0};
    {
        TRegistry registry;
        for (int k = 0; k < keyCount; ++k) {
            ASSERT_TRUE(registry.OpenKey("\\Brantis\\" + keyName(k), true));
            registry.WriteInteger("number", -k);
            registry.WriteExpandString("expand", "%HOME%/" + std::to_string(k));
            registry.WriteBinaryData("binary", bytes.data(), bytes.size());
            registry.WriteFloat("float", k + 0.25);
            for (int v = 0; v < valueCount; ++v)
                registry.WriteString(valueName(k, v), text(k, v));
        }
    }
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(StoreFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        // A TRUNCATE checkpoint copies the log into the main file and empties it, so every row is
        // in the pages about to be overwritten.
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // A page of keys and a page of values in the middle of their tables overwritten, as a torn
    // write leaves them. What they held is lost; everything else comes back as it was.
    const std::vector<int64_t> keyPages = LeafPages(StoreFile(), "registry_keys");
    const std::vector<int64_t> valuePages = LeafPages(StoreFile(), "registry_values");
    ASSERT_GE(keyPages.size(), 3u);
    ASSERT_GE(valuePages.size(), 3u);
    std::vector<uint8_t> image = testsupport::ReadFile(StoreFile());
    const std::size_t page = 4096;
    std::set<int> lostKeys;
    std::set<std::pair<int, int>> lostValues;
    // The middle leaf page of each table is hit, so pages on both sides survive.
    for (const int64_t damaged :
         {keyPages[keyPages.size() / 2], valuePages[valuePages.size() / 2]}) {
        // Page numbers count from 1, so a page starts at (page - 1) * 4096.
        const auto first = image.begin() + static_cast<std::ptrdiff_t>((damaged - 1) * page);
        // Names are stored as text in the pages, so searching a page's raw bytes shows which keys
        // and values it held and will be lost.
        const std::string held(first, first + page);
        for (int k = 0; k < keyCount; ++k) {
            if (held.find(keyName(k)) != std::string::npos)
                lostKeys.insert(k);
            for (int v = 0; v < valueCount; ++v)
                if (held.find(valueName(k, v)) != std::string::npos)
                    lostValues.insert({k, v});
        }
        // The page is overwritten with a pattern that changes from byte to byte.
        for (std::size_t i = 0; i < page; ++i)
            first[static_cast<std::ptrdiff_t>(i)] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Makes sure the damage hit at least one key and one value.
    ASSERT_FALSE(lostKeys.empty());
    ASSERT_FALSE(lostValues.empty());
    WriteFile(StoreFile(), image);

    ::testing::internal::CaptureStderr();
    TRegistry registry;
    // The first access runs the check, moves the file aside and copies what can be read into the
    // fresh store.
    EXPECT_TRUE(registry.KeyExists("\\Brantis"));
    const std::string notice = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(notice, HasSubstr(" is damaged"));
    int copied = 0;
    for (int k = 0; k < keyCount; ++k) {
        SCOPED_TRACE(k);
        const bool opened = registry.OpenKey("\\Brantis\\" + keyName(k), false);
        // Exactly the keys whose rows were on the overwritten page are missing.
        EXPECT_EQ(opened, !lostKeys.contains(k)) << notice;
        if (!opened)
            continue;
        EXPECT_EQ(registry.ReadInteger("number"), -k);
        EXPECT_EQ(registry.GetDataType("expand"), rdExpandString);
        EXPECT_EQ(registry.ReadString("expand"), "%HOME%/" + std::to_string(k));
        EXPECT_EQ(registry.ReadBinaryData("binary"), bytes);
        EXPECT_EQ(registry.ReadFloat("float"), k + 0.25);
        // Counts the four fixed values of each key that survived, plus each readable string below.
        // Values under a lost key are not counted, and the notice must give exactly this total.
        copied += 4;
        for (int v = 0; v < valueCount; ++v) {
            const bool there = registry.ValueExists(valueName(k, v));
            EXPECT_EQ(there, !lostValues.contains({k, v})) << v;
            if (there) {
                EXPECT_EQ(registry.ReadString(valueName(k, v)), text(k, v));
                ++copied;
            }
        }
    }
    EXPECT_THAT(notice, HasSubstr("with the " + std::to_string(copied) + " values"));
    // The fresh store takes new keys and values beside what came across.
    ASSERT_TRUE(registry.OpenKey("\\Brantis\\New", true));
    // The fresh store also takes new writes, and a second object reads them.
    registry.WriteInteger("Top", 5);
    TRegistry again;
    ASSERT_TRUE(again.OpenKey("\\Brantis\\New", false));
    EXPECT_EQ(again.ReadInteger("Top"), 5);
}

TEST_F(RegistryTest, WritersToAStoreLockedElsewhereGiveUpOnceAndThenQuickly) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis", true));
        registry.WriteInteger("Top", 1);
    }
    // Another connection in a writer's transaction that it does not end.
    sqlite3* holder = nullptr;
    // A raw connection takes the write lock and keeps it: the transaction is never committed.
    ASSERT_EQ(sqlite3_open(StoreFile().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(holder, "BEGIN EXCLUSIVE; CREATE TABLE holder(x)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Brantis", false));
    using Clock = std::chrono::steady_clock;
    // Times one refused write, whose message must mention the lock.
    auto refused = [&](int value) {
        const auto start = Clock::now();
        EXPECT_THAT(ReadFailure([&] { registry.WriteInteger("Top", value); }), HasSubstr("locked"));
        return Clock::now() - start;
    };
    // The first writer waits for the lock as long as a writer may hold it...
    EXPECT_GE(refused(2), std::chrono::seconds(4));
    // ... the next ones, as a close writes its values, only briefly: they do not add up to
    // half a minute.
    Clock::duration more{};
    // Six more refused writes after the first must together take less than 4 seconds.
    for (int value = 3; value < 9; ++value)
        more += refused(value);
    EXPECT_LT(more, std::chrono::seconds(4));
    // Once the lock is let go, the next write is stored, and a reader still finds the value.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    // The rollback lets go of the lock, and the holder table is never created.
    sqlite3_close(holder);
    registry.WriteInteger("Top", 9);
    TRegistry reader;
    ASSERT_TRUE(reader.OpenKey("Brantis", false));
    EXPECT_EQ(reader.ReadInteger("Top"), 9);
}

TEST_F(RegistryTest, TheLogStaysSmallThroughManyShortConnections) {
    // As the program uses the store: a connection for each value read or written.
    for (int i = 0; i < 1500; ++i) {
        // 40 names are used in turn, so the 1500 writes mostly overwrite values already there.
        const std::string name = "value " + std::to_string(i % 40);
        {
            TRegistry writer;
            ASSERT_TRUE(writer.OpenKey("Brantis", true));
            writer.WriteString(name, std::string(300, static_cast<char>('a' + i % 26)));
        }
        TRegistry reader;
        ASSERT_TRUE(reader.OpenKey("Brantis", false));
        ASSERT_EQ(reader.ReadString(name), std::string(300, static_cast<char>('a' + i % 26)));
    }
    // The log is folded back and emptied at 64 pages: it never holds much more.
    std::error_code error;
    // Under 80 pages of 4096 bytes. With 1500 writers and readers, the log would grow well past
    // this if it were never folded back.
    EXPECT_LT(fs::file_size(StoreFile().string() + "-wal", error), 80u * 4096);
    // 40 values of 300 bytes need only a few pages, so the main file stays under 64.
    EXPECT_LT(fs::file_size(StoreFile(), error), 64u * 4096);
}

// Writes `count` values under a key of its own and under keys all writers share, creating the
// shared keys as it goes; true when every write returned.
bool WriteMany(int writer, int count) {
    // Both writers create the same eight Group keys at the same time, which is what the count of
    // shared keys later checks.
    try {
        TRegistry registry;
        for (int i = 0; i < count; ++i) {
            if (!registry.OpenKey("\\Shared\\Group" + std::to_string(i % 8), true))
                return false;
            registry.WriteInteger("Writer" + std::to_string(writer) + "-" + std::to_string(i), i);
            if (!registry.OpenKey("\\Writer" + std::to_string(writer), true))
                return false;
            registry.WriteString("Value" + std::to_string(i), std::to_string(writer * 100000 + i));
        }
        return true;
    } catch (const ERegistryException& error) {
        // The cause goes to stderr, because the result is only true or false.
        std::fprintf(stderr, "writer %d: %s\n", writer, error.what());
        return false;
    }
}

void ExpectEveryWrite(int writers, int count) {
    TRegistry registry;
    for (int writer = 0; writer < writers; ++writer) {
        for (int i = 0; i < count; ++i) {
            const std::string number = std::to_string(i);
            // Every value written by every writer must read back, each under its group and under
            // its writer's own key.
            ASSERT_TRUE(registry.OpenKey("\\Shared\\Group" + std::to_string(i % 8), false));
            ASSERT_EQ(registry.ReadInteger("Writer" + std::to_string(writer) + "-" + number), i);
            ASSERT_TRUE(registry.OpenKey("\\Writer" + std::to_string(writer), false));
            ASSERT_EQ(registry.ReadString("Value" + number), std::to_string(writer * 100000 + i));
        }
    }
    registry.CloseKey();
    ASSERT_TRUE(registry.OpenKey("Shared", false));
    // Exactly eight keys below Shared: simultaneous creation made no second copy of any group.
    EXPECT_EQ(registry.GetKeyNames().size(), 8u); // each shared key made once
}

constexpr int WritesPerWriter = 150;

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    // The children start together when the pipe closes.
    int start[2];
    // The children block on reading the pipe until every write end is closed, so both start
    // writing together.
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (int writer = 0; writer < 2; ++writer) {
        children[writer] = fork();
        ASSERT_GE(children[writer], 0);
        if (children[writer] == 0) {
            // The child closes its own copy of the write end; otherwise its read would never see
            // end of file.
            close(start[1]);
            char byte;
            while (read(start[0], &byte, 1) > 0) {
            }
            // _exit ends the child without running the test framework's exit handlers inherited
            // from the parent.
            _exit(WriteMany(writer, WritesPerWriter) ? 0 : 1);
        }
    }
    close(start[0]);
    // Closing the parent's write end, the last one, releases both children at once.
    close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    ExpectEveryWrite(2, WritesPerWriter);
}

TEST_F(RegistryTest, TwoObjectsOnTwoThreadsWritingAtOnceLoseNothing) {
    bool done[2] = {false, false};
    // Two TRegistry objects in one process, one per thread, each opening its own connection
    // through the same code as in separate processes.
    std::thread other([&] { done[1] = WriteMany(1, WritesPerWriter); });
    done[0] = WriteMany(0, WritesPerWriter);
    other.join();
    EXPECT_TRUE(done[0] && done[1]);
    ExpectEveryWrite(2, WritesPerWriter);
}

// ---- hostile stores -------------------------------------------------------------------------

void RunSql(const fs::path& store, const std::string& sql) {
    // Runs the given SQL on the store through a raw connection and shows SQLite's error message
    // when it fails.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Runs `check` in a child process that is ended after `seconds`: a store that makes the
// registry loop must fail the test, not hang it. The child tells what went wrong on stderr.
void InChildWithin(int seconds, const std::function<std::string()>& check) {
    // Expectations set in a child never reach the parent, so the check reports problems as a
    // string and the exit status carries the result.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // When the alarm goes off, SIGALRM ends the child, which the parent sees as WIFSIGNALED.
        alarm(static_cast<unsigned>(seconds));
        const std::string problem = check();
        if (!problem.empty())
            std::fprintf(stderr, "%s\n", problem.c_str());
        _exit(problem.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "still running after " << seconds << " s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Lists the files moved aside as damaged in the store's folder, without their -wal and -shm files.
std::vector<fs::path> KeptAside(const fs::path& store) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(store.parent_path()))
        if (const std::string name = entry.path().filename().string();
            name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            kept.push_back(entry.path());
    return kept;
}

TEST_F(RegistryTest, SqlPlantedInTheStoreNeverRunsAndTheFileCountsAsDamaged) {
    // An endless query, as a view or trigger body.
    const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                "SELECT i FROM n WHERE i < 0";
    // The recursive query in each case never yields a row and never ends, because no row meets i <
    // 0 and the recursion has no limit.
    const struct {
        const char* what;
        std::string sql;
        // Planted objects that replace a table make the values unreadable; the others leave the
        // original rows readable.
        bool valuesReadable; // whether the stored values can be carried into the fresh store
    } cases[] = {
        {"the values table replaced by an endless view",
         "DROP TABLE registry_values; CREATE VIEW registry_values(key, name, type, data) AS "
         "SELECT i, 'Top', 4, i FROM (" +
             endless + ")",
         false},
        {"the keys table replaced by an endless view",
         "CREATE TABLE keys_kept AS SELECT * FROM registry_keys; DROP TABLE registry_keys;"
         "CREATE VIEW registry_keys(id, parent, name) AS SELECT i, i, 'x' FROM (" +
             endless + ")",
         false},
        {"a trigger that empties the values at each write",
         "CREATE TRIGGER wipe AFTER INSERT ON registry_values BEGIN "
         "DELETE FROM registry_values WHERE name <> NEW.name; END",
         true},
        {"a trigger that never ends",
         "CREATE TRIGGER spin BEFORE INSERT ON registry_values BEGIN SELECT count(*) FROM (" +
             endless + "); END",
         true},
        {"an extra table", "CREATE TABLE extra(x); INSERT INTO extra VALUES(1)", true},
        {"an index we do not make", "CREATE INDEX odd ON registry_values(type)", true},
        {"a values table with another column",
         "ALTER TABLE registry_values ADD COLUMN extra DEFAULT 1", true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        // A store of its own, never opened by this process (a store is checked once).
        TempDir home;
        // A fresh folder per case, with the store first made in a child, so this process has never
        // checked it.
        setenv("XDG_CONFIG_HOME", home.Path("config").c_str(), 1);
        const fs::path store = home.Path("config") / "tessaro" / "registry.sqlite";
        InChildWithin(20, [] {
            TRegistry registry;
            if (!registry.OpenKey("Brantis\\Tessaro", true))
                return std::string("cannot make the store");
            registry.WriteInteger("Top", 7);
            registry.WriteString("0File1", "/music/one.wav");
            return std::string();
        });
        // Plants the object with a raw connection, after the first child has finished.
        RunSql(store, item.sql);
        // The second child must open the key, keep the readable values, and write and read back
        // within 20 seconds, which fails if any planted SQL ran.
        InChildWithin(20, [&item] {
            TRegistry registry;
            if (!registry.OpenKey("Brantis\\Tessaro", true))
                return std::string("the settings key cannot be opened");
            if (item.valuesReadable &&
                (!registry.ValueExists("Top") || registry.ReadInteger("Top") != 7 ||
                 registry.ReadString("0File1") != "/music/one.wav"))
                return std::string("a readable value was lost");
            registry.WriteInteger("Left", 3);
            TRegistry again;
            if (!again.OpenKey("Brantis\\Tessaro", false) || again.ReadInteger("Left") != 3 ||
                (item.valuesReadable && again.ReadInteger("Top") != 7))
                return std::string("a write was not kept whole");
            return std::string();
        });
        // Kept aside as it was found, and a fresh store holding only what this program makes.
        EXPECT_EQ(KeptAside(store).size(), 1u);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* objects = nullptr;
        // Lists every schema object by name. Only the two registry tables and the automatic index
        // and sequence table they bring may exist, so every planted view, trigger, index, table
        // and column is gone.
        sqlite3_prepare_v2(db,
                           "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema "
                           "ORDER BY name)",
                           -1, &objects, nullptr);
        ASSERT_EQ(sqlite3_step(objects), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(objects, 0)),
                     "registry_keys registry_values sqlite_autoindex_registry_keys_1 "
                     "sqlite_sequence");
        sqlite3_finalize(objects);
        sqlite3_close(db);
    }
}

TEST_F(RegistryTest, AStoreLinkedOutOfTheSettingsFolderIsReadButNeverWritten) {
    // A store of ours elsewhere, with a value in it, folded into its file.
    TempDir elsewhere;
    setenv("XDG_CONFIG_HOME", elsewhere.Path("config").c_str(), 1);
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis", true));
        registry.WriteInteger("Top", 7);
    }
    const fs::path ours = elsewhere.Path("config") / "tessaro" / "registry.sqlite";
    // DELETE journal mode keeps this store free of -wal files, so the checks on leftover files
    // below mean something.
    RunSql(ours, "PRAGMA journal_mode = DELETE");
    // Another program's database, in rollback-journal mode.
    const fs::path foreign = elsewhere.Path("other.sqlite");
    RunSql(foreign, "CREATE TABLE notes(x); INSERT INTO notes VALUES('mine')");
    // Back to the fixture's folder, where StoreFile will be the link.
    setenv("XDG_CONFIG_HOME", home_.Path("config").c_str(), 1);
    fs::create_directories(StoreFile().parent_path());

    const struct {
        const char* what;
        fs::path target;
        bool readable; // Top reads as 7 through it
    } cases[] = {
        {"another program's database", foreign, false},
        {"a store of ours in another folder", ours, true},
        {"nothing (a dangling link)", elsewhere.Path("gone/registry.sqlite"), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        fs::remove(StoreFile());
        fs::create_symlink(item.target, StoreFile());
        // The bytes behind the link before the attempt, or nothing when the link points at
        // nothing.
        const std::vector<uint8_t> before =
            fs::exists(item.target) ? testsupport::ReadFile(item.target) : std::vector<uint8_t>{};
        TRegistry registry;
        // Reading goes through the link, but only a store with our tables shows the key.
        EXPECT_EQ(registry.KeyExists("Brantis"), item.readable);
        if (item.readable) {
            ASSERT_TRUE(registry.OpenKey("Brantis", false));
            EXPECT_EQ(registry.ReadInteger("Top"), 7);
        }
        try {
            registry.WriteInteger("Top", 8);
            ADD_FAILURE() << "written through the link";
        } catch (const ERegistryException& error) {
            // The write fails as read-only, and the message names the link.
            EXPECT_EQ(error.Cause(), TRegFailure::ReadOnly);
            EXPECT_THAT(error.what(), HasSubstr("is a link to"));
        }
        TRegistry creator;
        // Creating a key also fails as read-only, and WriteFailure reports why.
        EXPECT_FALSE(creator.OpenKey("Elsewhere", true));
        EXPECT_EQ(creator.WriteFailure(), TRegFailure::ReadOnly);
        // The file behind the link is as it was, and nothing was made beside it.
        if (!before.empty()) {
            EXPECT_TRUE(testsupport::ReadFile(item.target) == before);
        } else {
            EXPECT_FALSE(fs::exists(item.target));
        }
        // No -wal, -shm or journal file may appear beside the target, so nothing was written
        // through the link.
        for (const char* suffix : {"-wal", "-shm", "-journal"})
            EXPECT_FALSE(fs::exists(item.target.string() + suffix)) << suffix;
        // A linked store is not treated as damaged, even when the target is another program's
        // database.
        EXPECT_TRUE(fs::is_symlink(StoreFile())); // not moved aside as damaged
    }

    // A link to a file in the settings folder is the store itself, and is written as usual.
    fs::remove(StoreFile());
    // The relative link "kept.sqlite" resolves inside the settings folder, so it is written like
    // any store.
    fs::copy_file(ours, StoreFile().parent_path() / "kept.sqlite");
    fs::create_symlink("kept.sqlite", StoreFile());
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Brantis", false));
    registry.WriteInteger("Top", 9);
    TRegistry again;
    ASSERT_TRUE(again.OpenKey("Brantis", false));
    EXPECT_EQ(again.ReadInteger("Top"), 9);
}

TEST_F(RegistryTest, KeysWithNegativeOrTheLargestIdsReadAndWriteAsAnyOther) {
    {
        TRegistry registry;
        // Creates the tables and root rows before the rows are edited directly.
        ASSERT_TRUE(registry.OpenKey("Other", true)); // the tables and roots in place
    }
    const struct {
        const char* what;
        int64_t settings; // the id of Brantis\Tessaro
    } cases[] = {
        {"negative", -5},
        {"the largest", std::numeric_limits<int64_t>::max()},
        {"the least", std::numeric_limits<int64_t>::min()},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        // Deletes the keys by name wherever they are, then inserts them again with chosen ids.
        // Brantis gets -9 and, as its parent, the number of HKEY_CURRENT_USER, which the cases use
        // as that root's id. Tessaro gets the case's id; the value row gives key, name, type and
        // data in order.
        RunSql(StoreFile(), "DELETE FROM registry_keys WHERE name IN ('Brantis', 'Tessaro');"
                            "INSERT INTO registry_keys(id, parent, name) VALUES(-9, " +
                                std::to_string(HKEY_CURRENT_USER) + ", 'Brantis'), (" +
                                std::to_string(item.settings) +
                                ", -9, 'Tessaro');"
                                "INSERT INTO registry_values VALUES(" +
                                std::to_string(item.settings) + ", 'Top', 4, 7)");
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis\\Tessaro", false));
        EXPECT_EQ(registry.ReadInteger("Top"), 7);
        EXPECT_THAT(registry.GetValueNames(), ElementsAre("Top"));
        registry.WriteInteger("Left", 3);
        // New keys beside and below the odd ones.
        ASSERT_TRUE(registry.OpenKey("Below", true));
        // A new key below the odd id and, in another object, a new branch beside it must both
        // work.
        registry.WriteInteger("Depth", 1);
        TRegistry other;
        ASSERT_TRUE(other.OpenKey("\\Brantis\\Again\\Deeper", true));
        other.WriteInteger("Depth", 2);
        TRegistry again;
        ASSERT_TRUE(again.OpenKey("Brantis\\Tessaro", false));
        EXPECT_EQ(again.ReadInteger("Left"), 3);
        EXPECT_THAT(again.GetKeyNames(), ElementsAre("Below"));
        ASSERT_TRUE(again.OpenKey("\\Brantis\\Again\\Deeper", false));
        EXPECT_EQ(again.ReadInteger("Depth"), 2);
        // Deletes the branch made in this case, so the next case starts without it.
        ASSERT_TRUE(again.DeleteKey("\\Brantis\\Again"));
    }
    // A store found damaged carries such keys into the fresh one, negative ids too.
    TempDir other;
    setenv("XDG_CONFIG_HOME", other.Path("config").c_str(), 1);
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Other", true));
    }
    const fs::path damaged = other.Path("config") / "tessaro" / "registry.sqlite";
    // The extra table makes the store count as damaged; the rows with negative ids must survive
    // the copy into the fresh store.
    RunSql(damaged, "INSERT INTO registry_keys(id, parent, name) VALUES(-9, " +
                        std::to_string(HKEY_CURRENT_USER) +
                        ", 'Brantis'), (-10, -9, 'Tessaro');"
                        "INSERT INTO registry_values VALUES(-10, 'Top', 4, 7);"
                        "CREATE TABLE extra(x)");
    // In a child, so the damage check runs in a process that has not yet checked this store.
    InChildWithin(20, [] {
        TRegistry registry;
        if (!registry.OpenKey("Brantis\\Tessaro", false) || !registry.ValueExists("Top") ||
            registry.ReadInteger("Top") != 7)
            return std::string("the key with a negative id was not carried over");
        return std::string();
    });
    EXPECT_EQ(KeptAside(damaged).size(), 1u);
}

TEST_F(RegistryTest, AStoreLockedAsAWholeCostsOneWaitToOpen) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis", true));
        registry.WriteInteger("Top", 1);
    }
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(StoreFile().c_str(), &holder), SQLITE_OK);
    // Exclusive locking mode with an open exclusive transaction keeps the whole file locked
    // against every other connection.
    ASSERT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE h(x)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    TRegistry registry;
    // A limit of 300 ms, so the whole open takes well under the 900 ms allowed below.
    registry.SetLockWaitLimit(300);
    EXPECT_FALSE(registry.OpenKey("Brantis\\New", true));
    // The failed open reports the lock as the cause.
    EXPECT_EQ(registry.WriteFailure(), TRegFailure::Locked);
    // One wait of 300 ms for the writer, not one for each statement that sets the store up.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    TRegistry later;
    EXPECT_TRUE(later.OpenKey("Brantis\\New", true));
    // Once the lock is released, a new object creates the key, and WriteFailure is back to None.
    EXPECT_EQ(later.WriteFailure(), TRegFailure::None);
}

} // namespace
