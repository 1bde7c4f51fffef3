/*
 * Tests the settings store behind RegReadValue and RegWriteValue: how each value kind is stored
 * and read back, when a read falls back to its default, which key names and roots meet, and how
 * writes behave when the store file cannot be written or is locked. Each test gets its own store
 * because SetUp points XDG_CONFIG_HOME at the fixture's temporary folder before the test body
 * touches any registry, and TearDown removes the variable again. Writes that cannot be stored stay
 * in a pending list, seen through PendingSettings. A later successful write stores them, and
 * FinishSettingWrites names them and empties the list.
 */
#include "app/Settings.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using testsupport::TempDir;

namespace {

// Every test gets a store of its own in a fresh XDG_CONFIG_HOME.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", home_.Path("config").c_str(), 1); }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    TempDir home_;
};

// Opens kSettingsKey with false as the second argument and asks for the stored kind of one value;
// if the key cannot be opened the answer is rdUnknown.
TRegDataType StoredType(const std::string& name) {
    TRegistry registry;
    return registry.OpenKey(kSettingsKey, false) ? registry.GetDataType(name) : rdUnknown;
}

TEST_F(SettingsTest, EveryValueKindRoundTripsInItsRegistryForm) {
    const struct {
        const char* name;
        TRegValue value;
        TRegValue other; // a default of the same kind that differs from the value
        TRegDataType stored;
    } cases[] = {
        {"Int8", int8_t{-128}, int8_t{0}, rdInteger},
        {"Int16", int16_t{32767}, int16_t{0}, rdInteger},
        {"Top", int32_t{-40}, int32_t{0}, rdInteger},
        {"Light", true, false, rdInteger},
        {"Comp", false, true, rdInteger},
        {"Single", 0.1f, 0.0f, rdBinary},
        {"Double", 1e300, 0.0, rdBinary},
        {"Money", Currency{-12'3456}, Currency{}, rdBinary},
        {"When", TDateTime{45292.5}, TDateTime{}, rdBinary},
        {"0File1", std::string("/home/user/Jingles/Intro ä.mp3"), std::string(), rdString},
    };
    // All writes come before any read, so each read also shows that writing the other names left
    // this one alone.
    for (const auto& c : cases)
        RegWriteValue(kSettingsRoot, kSettingsKey, c.name, c.value);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The default always differs from the written value, so equality proves the stored value
        // came back rather than the default. Integers and Booleans are stored as rdInteger;
        // floats, Currency and TDateTime as rdBinary; strings as rdString.
        EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, c.name, c.other), c.value);
        EXPECT_EQ(StoredType(c.name), c.stored);
    }
    // Booleans are the numbers 0 and 1.
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kSettingsKey, false));
    EXPECT_EQ(registry.ReadInteger("Light"), 1);
    EXPECT_EQ(registry.ReadInteger("Comp"), 0);
}

TEST_F(SettingsTest, AValueThatCannotBeReadAsTheDefaultsKindGivesTheDefault) {
    const struct {
        const char* name;
        TRegValue stored;
        TRegValue fallback;
    } cases[] = {
        {"string as integer", std::string("12"), int32_t{77}},
        {"integer as string", int32_t{12}, std::string("/default")},
        {"integer as float", int32_t{12}, 2.5},
        {"float as integer", 2.5, int32_t{77}},
        {"float as Boolean", 2.5, true},
        {"300 as an 8-bit integer", int32_t{300}, int8_t{-1}},
        {"-40000 as a 16-bit integer", int32_t{-40000}, int16_t{-1}},
        {"1e300 as single float", 1e300, 1.5f},
    };
    for (const auto& c : cases) {
        RegWriteValue(kSettingsRoot, kSettingsKey, c.name, c.stored);
        // Out-of-range cases give the default too: 300 exceeds int8's 127, -40000 is below int16's
        // -32768, and 1e300 exceeds a float's largest value of about 3.4e38.
        EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, c.name, c.fallback), c.fallback)
            << c.name;
    }
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, "Missing", int32_t{5}), TRegValue(5));
}

TEST_F(SettingsTest, ReadingCreatesNoKeyAndWritingCreatesIt) {
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{10}), TRegValue(10));
    TRegistry registry;
    // The read above found nothing and left no key behind.
    EXPECT_FALSE(registry.KeyExists("Brantis"));

    RegWriteValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{20});
    // Key and value names match in any letter case, as the mixed spellings here and below show.
    EXPECT_TRUE(registry.KeyExists("BRANTIS\\tessaro"));
    EXPECT_EQ(RegReadValue(kSettingsRoot, "brantis\\TESSARO", "TOP", int32_t{10}), TRegValue(20));
}

TEST_F(SettingsTest, ARootOutsideThePredefinedOnesMeansTheCurrentUser) {
    // 0x12345678 is no predefined root, so it shares the store of kSettingsRoot in both
    // directions. HKEY_LOCAL_MACHINE stays separate, so "Elsewhere" read through the unknown root
    // gives its default of 0.
    const HKEY unknown = 0x12345678;
    RegWriteValue(unknown, kSettingsKey, "Written", int32_t{1});
    RegWriteValue(kSettingsRoot, kSettingsKey, "Read", int32_t{2});
    RegWriteValue(HKEY_LOCAL_MACHINE, kSettingsKey, "Elsewhere", int32_t{3});

    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, "Written", int32_t{0}), TRegValue(1));
    EXPECT_EQ(RegReadValue(unknown, kSettingsKey, "Read", int32_t{0}), TRegValue(2));
    EXPECT_EQ(RegReadValue(unknown, kSettingsKey, "Elsewhere", int32_t{0}), TRegValue(0));
    EXPECT_EQ(RegReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, "Elsewhere", int32_t{0}),
              TRegValue(3));
}

TEST_F(SettingsTest, AnUnwritableStoreGivesDefaultsAndKeepsWritesWaitingWithOneLineSaid) {
    // Below a plain file no folder can be made, not even by a superuser.
    std::ofstream(home_.Path("file")) << "x";
    // The store folder would have to be created below a plain file, so every write here fails.
    setenv("XDG_CONFIG_HOME", (home_.Path("file") / "config").c_str(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(RegWriteValue(kSettingsRoot, kSettingsKey, kValueSkin, int32_t{3}));
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{11}), TRegValue(11));
    EXPECT_FALSE(WriteEffectDefaults());
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueSkin, int32_t{4});
    // A waiting setting reads as it was set, in any spelling of its name.
    EXPECT_EQ(RegReadValue(kSettingsRoot, "brantis\\TESSARO", "Skin", int32_t{11}), TRegValue(4));
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Three failed stores and one failed read together print a single line.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("is read-only"), std::string::npos) << said;
    // The newest value of each, in the order they were first written.
    const std::vector<std::string> waiting = PendingSettings();
    // Skin was written twice but holds one entry with its newest value, 4. It comes first because
    // it was written first, and each effect default adds one entry.
    ASSERT_EQ(waiting.size(), 1 + std::size(kEffectDefaults));
    EXPECT_EQ(waiting.front(), std::string(kSettingsKey) + "\\" + kValueSkin);
    // The end of the run names them, and forgets them.
    ::testing::internal::CaptureStderr();
    // The message spells the name in lower case, as "skin".
    FinishSettingWrites();
    const std::string named = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(named.find("could not be stored"), std::string::npos) << named;
    EXPECT_NE(named.find(std::string(kSettingsKey) + ": skin"), std::string::npos) << named;
    EXPECT_TRUE(PendingSettings().empty());
}

TEST_F(SettingsTest, WritesToALockedStoreWaitBrieflyAndAreStoredOnceItIsFree) {
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{1});
    // Another program holds the whole file.
    sqlite3* holder = nullptr;
    // The second connection takes an exclusive lock and keeps the transaction open, so the
    // program's writes meet a busy database until the ROLLBACK below.
    ASSERT_EQ(sqlite3_open(TRegistry::StorePath().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder,
                           "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE h(x)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    ::testing::internal::CaptureStderr();
    // As a close writes: the effect module's settings and six values.
    WriteEffectDefaults();
    for (int32_t value = 2; value < 8; ++value)
        RegWriteValue(kSettingsRoot, kSettingsKey, kValueTop, value);
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueLeft, int32_t{5});
    // Each blocked write waits only briefly: the effect defaults plus seven writes finish within
    // 1.5 seconds.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    // Top, written six times, holds a single entry and Left holds one, hence two beyond the effect
    // defaults.
    EXPECT_EQ(PendingSettings().size(), std::size(kEffectDefaults) + 2);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The next write takes the waiting ones with it.
    RegWriteValue(kSettingsRoot, kSettingsKey, kValueSkin, int32_t{6});
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(PendingSettings().empty());
    // 7 is the last of the values 2 to 7 that were written while the store was locked.
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{0}), TRegValue(7));
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueLeft, int32_t{0}), TRegValue(5));
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueSkin, int32_t{0}), TRegValue(6));
    EXPECT_EQ(RegReadValue(kEffectDefaultsRoot, kEffectDefaultsKey, "Volume", int32_t{0}),
              TRegValue(60));
    // Two lines for the whole locked stretch, not one for each blocked write.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_NE(said.find("is locked by another program"), std::string::npos) << said;
}

TEST_F(SettingsTest, TheEffectDefaultsAreRewrittenOverWhatTheModuleStored) {
    RegWriteValue(kEffectDefaultsRoot, kEffectDefaultsKey, "Volume", std::string("loud"));
    RegWriteValue(kEffectDefaultsRoot, kEffectDefaultsKey, "Own", int32_t{5});
    // The module's string "Volume" is replaced by its default integer, while "Own", which
    // kEffectDefaults does not name, survives; hence one value beyond the defaults.
    WriteEffectDefaults();
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("Software\\Ioscasoft\\Enhancer\\Version 017", false));
    EXPECT_EQ(registry.GetValueNames().size(), std::size(kEffectDefaults) + 1);
    for (const auto& entry : kEffectDefaults)
        EXPECT_EQ(registry.ReadInteger(entry.Name), entry.Value) << entry.Name;
    EXPECT_EQ(registry.ReadInteger("Own"), 5);
}

} // namespace
