#include "app/Settings.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using testsupport::TempDir;

namespace {

// Every test gets a store of its own in a fresh XDG_CONFIG_HOME.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", home_.Path("config").c_str(), 1); }
    void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

    TempDir home_;
};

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
    for (const auto& c : cases)
        RegWriteValue(kSettingsRoot, kSettingsKey, c.name, c.value);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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
        EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, c.name, c.fallback), c.fallback)
            << c.name;
    }
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, "Missing", int32_t{5}), TRegValue(5));
}

TEST_F(SettingsTest, ReadingCreatesNoKeyAndWritingCreatesIt) {
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{10}), TRegValue(10));
    TRegistry registry;
    EXPECT_FALSE(registry.KeyExists("Brantis"));

    RegWriteValue(kSettingsRoot, kSettingsKey, kValueTop, int32_t{20});
    EXPECT_TRUE(registry.KeyExists("BRANTIS\\tessaro"));
    EXPECT_EQ(RegReadValue(kSettingsRoot, "brantis\\TESSARO", "TOP", int32_t{10}), TRegValue(20));
}

TEST_F(SettingsTest, ARootOutsideThePredefinedOnesMeansTheCurrentUser) {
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

TEST_F(SettingsTest, AnUnwritableStoreGivesDefaultsAndSilentWrites) {
    // Below a plain file no folder can be made, not even by a superuser.
    std::ofstream(home_.Path("file")) << "x";
    setenv("XDG_CONFIG_HOME", (home_.Path("file") / "config").c_str(), 1);
    EXPECT_NO_THROW(RegWriteValue(kSettingsRoot, kSettingsKey, kValueSkin, int32_t{3}));
    EXPECT_EQ(RegReadValue(kSettingsRoot, kSettingsKey, kValueSkin, int32_t{11}), TRegValue(11));
    EXPECT_THROW(WriteEffectDefaults(), ERegistryException);
}

TEST_F(SettingsTest, TheEffectDefaultsAreRewrittenOverWhatTheModuleStored) {
    RegWriteValue(kEffectDefaultsRoot, kEffectDefaultsKey, "Volume", std::string("loud"));
    RegWriteValue(kEffectDefaultsRoot, kEffectDefaultsKey, "Own", int32_t{5});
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
