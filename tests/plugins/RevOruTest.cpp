// The shipped module rev_oru.so as the program runs it: loaded by the effect host behind the
// volume stage, with its settings in the registry of a folder of the test's own.
#include "app/Settings.h"
#include "platform/Registry.h"
#include "plugins/rev_oru/EnhancerSettings.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace testsupport;

constexpr int kRate = 44100;
constexpr int kCeiling = 30934; // -0.5 dBFS

// Hands out a signal (full scale = 1.0) on both channels, endlessly.
class SignalSource : public TMMDSPComponent {
public:
    explicit SignalSource(TMMComponentOwner* owner) : TMMDSPComponent(owner) {
        SetPublishedLinks(plOutput);
        const WAVEFORMATEX format = PcmFormat(2, kRate, 16);
        SetPWaveFormat(&format);
    }
    void BufferLoad(PMMChainHdr header, bool& more) override {
        const uint32_t frames = header->dwBufferLength / 4;
        auto* samples = reinterpret_cast<int16_t*>(header->lpData);
        for (uint32_t i = 0; i < frames; ++i) {
            const long value = std::lround(signal(next++) * 32768);
            samples[2 * i] = samples[2 * i + 1] =
                static_cast<int16_t>(std::clamp(value, -32768L, 32767L));
        }
        header->dwBytesRecorded = frames * 4;
        more = true;
    }
    std::function<double(int64_t frame)> signal = [](int64_t) { return 0.0; };
    int64_t next = 0;
};

std::function<double(int64_t)> Tone(double dbfs, double hz = 1000) {
    const double amplitude = std::pow(10.0, dbfs / 20);
    return [=](int64_t frame) {
        return amplitude * std::sin(2 * M_PI * hz * static_cast<double>(frame) / kRate);
    };
}

double RmsDb(const std::vector<int16_t>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return 10 * std::log10(sum / static_cast<double>(to - from) / (32768.0 * 32768.0));
}

int Peak(const std::vector<int16_t>& samples) {
    int peak = 0;
    for (int16_t sample : samples)
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    return peak;
}

struct RevOruTest : ::testing::Test {
    TempDir dir;
    std::string savedConfig;
    bool hadConfig = false;
    TMMComponentOwner owner;
    SignalSource* source = new SignalSource(&owner);
    TMMVolume* volume = new TMMVolume(&owner);
    TMMDSPPlugin* host = new TMMDSPPlugin(&owner);

    void SetUp() override {
        if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
            hadConfig = true;
            savedConfig = config;
        }
        ::setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
        volume->SetInput(source);
        host->SetInput(volume);
        host->SetBufferSize(4096);
        volume->SetBufferSize(4096);
    }
    void TearDown() override {
        owner.DestroyComponents();
        if (hadConfig)
            ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    // As the main window does it at its first show, then the chain opens and starts.
    void Start(bool enabled = true) {
        ASSERT_TRUE(host->LoadPlugIn(REV_ORU_MODULE));
        host->OpenModules();
        host->SelectModule(0);
        host->InitModule();
        host->SetEnabled(enabled);
        host->InitModule();
        volume->Open();
        host->Open();
        volume->Start();
        host->Start();
    }

    // `seconds` of what the chain's output would pull, in its 4096-byte buffers.
    std::vector<int16_t> Pull(double seconds, std::vector<int16_t> heard = {}) {
        const auto blocks = static_cast<int>(std::ceil(seconds * kRate / 1024));
        std::vector<int16_t> block(2048);
        for (int i = 0; i < blocks; ++i) {
            TMMChainHdr header{};
            header.lpData = reinterpret_cast<char*>(block.data());
            header.dwBufferLength = 4096;
            bool more = false;
            host->BufferLoad(&header, more);
            EXPECT_EQ(header.dwBytesRecorded, 4096u);
            heard.insert(heard.end(), block.begin(), block.end());
        }
        return heard;
    }
};

TEST_F(RevOruTest, TheModuleDescribesItselfAsTheProgramShowsIt) {
    ASSERT_TRUE(host->LoadPlugIn(REV_ORU_MODULE));
    EXPECT_EQ(host->PlugIn()->Count, 1);
    EXPECT_EQ(host->PlugIn()->Entries[0].Name, "Compressor/ Limiter/ Enhancer");
}

// A store that cannot take the values the program writes at every start leaves the module
// with its own defaults, and they must be the same values.
TEST_F(RevOruTest, TheModulesOwnDefaultsAreTheValuesTheProgramWrites) {
    const TEnhancerSettings own;
    ASSERT_TRUE(WriteEffectDefaults());
    const TEnhancerSettings written = ReadEnhancerSettings();
    const std::pair<const char*, int TEnhancerSettings::*> fields[] = {
        {"Harm Bass", &TEnhancerSettings::HarmBass},
        {"Harm Bass range", &TEnhancerSettings::HarmBassRange},
        {"Drum Bass", &TEnhancerSettings::DrumBass},
        {"Drum Bass range", &TEnhancerSettings::DrumBassRange},
        {"Harm Treble", &TEnhancerSettings::HarmTreble},
        {"Harm Treble Range", &TEnhancerSettings::HarmTrebleRange},
        {"Ambience", &TEnhancerSettings::Ambience},
        {"Ambience Range", &TEnhancerSettings::AmbienceRange},
        {"Dry Signal", &TEnhancerSettings::DrySignal},
        {"Boosted", &TEnhancerSettings::Boosted},
        {"Volume", &TEnhancerSettings::Volume},
    };
    for (const auto& [name, field] : fields)
        EXPECT_EQ(own.*field, written.*field) << name;
}

TEST_F(RevOruTest, SettingsInTheRegistryChangeWhatItDoes) {
    struct Case {
        const char* what;
        std::function<void()> store;
        double change; // dB, of a -20 dBFS 1 kHz tone
    };
    auto write = [](std::function<void(TRegistry&)> values) {
        return [values] {
            TRegistry registry;
            registry.SetRootKey(HKEY_LOCAL_MACHINE);
            ASSERT_TRUE(registry.OpenKey("Software\\Ioscasoft\\Enhancer\\Version 017", true));
            values(registry);
        };
    };
    const double silent = -1000;
    const Case cases[] = {
        {"the defaults the program writes", [] { WriteEffectDefaults(); }, 0},
        {"no key at all", [] {}, 0},
        {"Volume 30", write([](TRegistry& r) { r.WriteInteger("Volume", 30); }), -12.04},
        {"Volume stored as text", write([](TRegistry& r) { r.WriteString("Volume", "30"); }), 0},
        {"Volume below its range", write([](TRegistry& r) { r.WriteInteger("Volume", -5); }),
         silent},
        {"no dry share and no effect", write([](TRegistry& r) {
             for (const char* name : {"Dry Signal", "Harm Bass", "Drum Bass", "Harm Treble"})
                 r.WriteInteger(name, 0);
         }),
         silent},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        std::filesystem::remove_all(dir.Path("config"));
        item.store();
        source->signal = Tone(-20);
        Start();
        const std::vector<int16_t> heard = Pull(2);
        // The second second, once every follower has settled.
        const std::size_t from = heard.size() / 2;
        if (item.change == silent)
            EXPECT_EQ(Peak(std::vector<int16_t>(heard.begin() + 2 * 1024, heard.end())), 0);
        else
            EXPECT_NEAR(RmsDb(heard, from, heard.size()), -23.01 + item.change, 1.0);
        host->Stop();
        host->Close();
        host->UnloadPlugIn();
    }
}

TEST_F(RevOruTest, NothingPassesTheCeilingWithTheVolumeStageDoubled) {
    WriteEffectDefaults();
    volume->SetVolume(32768);
    struct Case {
        const char* what;
        std::function<double(int64_t)> signal;
    };
    const Case cases[] = {
        {"a full-scale 50 Hz square",
         [](int64_t frame) { return (frame / 441) % 2 == 0 ? 1.0 : -1.0; }},
        {"a full-scale 5 kHz square", [](int64_t frame) { return frame % 9 < 4 ? 1.0 : -1.0; }},
        {"a tone at -6 dBFS, doubled to full scale", Tone(-6, 100)},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        source->signal = item.signal;
        Start();
        EXPECT_LE(Peak(Pull(2)), kCeiling);
        host->Stop();
        host->Close();
    }
    // Silence stays digital silence.
    source->signal = [](int64_t) { return 0.0; };
    Start();
    EXPECT_EQ(Peak(Pull(1)), 0);
}

TEST_F(RevOruTest, SwitchingTheEffectWhilePlayingNeitherClicksNorBringsBackOldGain) {
    WriteEffectDefaults();
    // Two seconds loud enough for the compressor to work, then a quiet tone.
    source->signal = [loud = Tone(-3), quiet = Tone(-20)](int64_t frame) {
        return frame < 2 * kRate ? loud(frame) : quiet(frame);
    };
    Start();
    std::vector<int16_t> heard = Pull(2);
    host->SetEnabled(false);
    heard = Pull(3, std::move(heard));
    host->SetEnabled(true);
    const std::size_t switchedOn = heard.size();
    heard = Pull(0.5, std::move(heard));
    // Quick switches while the quiet tone plays.
    for (int i = 0; i < 6; ++i) {
        host->SetEnabled(i % 2 == 1);
        heard = Pull(0.03, std::move(heard));
    }

    // Right after the fade the quiet tone is at its own level: the compressor kept following the
    // stream while it was not heard instead of starting with the gain of the loud part.
    const std::size_t fade = 2 * kRate * TMMDSPPlugin::FadeMilliseconds / 1000;
    EXPECT_NEAR(RmsDb(heard, switchedOn + fade, switchedOn + fade + 2 * kRate / 20), -23.01, 0.5);
    // No step in the quiet part is steeper than the tone's own (and the harmonics the enhancer
    // adds): a click would be thousands.
    const double toneStep = std::pow(10.0, -20.0 / 20) * 32768 * 2 * M_PI * 1000 / kRate;
    int largestStep = 0;
    for (std::size_t i = 2 * (2 * kRate + 4096); i < heard.size(); ++i)
        largestStep = std::max(largestStep, std::abs(heard[i] - heard[i - 2]));
    EXPECT_LE(largestStep, 1.5 * toneStep);
}

} // namespace
