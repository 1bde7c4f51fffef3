// The level meter's figures: analysis, averaging and curve, decay, gain and mapping, layout,
// Value, and the peak's hold and fall on a tick list stepped by the test.
#include "MonitorFakes.h"

#include "chain/MMMsgs.h"
#include "monitor/MMConect.h"
#include "monitor/MMLevel.h"
#include "processing/MMPCM.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace monitortest;

// Installs a fake periodic timer, so peak falls happen only on Tick. TearDown fails with this
// message if any meter left its tick-list entry behind.
struct LevelTest : ::testing::Test {
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();

    void SetUp() override { platform::SetPeriodicTimerService(timers); }
    void TearDown() override {
        EXPECT_EQ(TickListCount(), 0) << "a meter kept its peak-fall entry";
        platform::SetPeriodicTimerService(nullptr);
    }

    // One 25 ms step of the tick list, n times.
    void Tick(int times = 1) {
        // Each call fires the fake once for one tick-list period.
        for (int i = 0; i < times; ++i)
            timers->Fire(TickListPeriodMs);
    }

    // A meter of that size (with the default bevel of 1 pixel), never shown.
    static std::unique_ptr<TMMLevel> Meter(int width, int height) {
        // The meter has no owner and is never shown. The bevel takes 1 pixel on each side.
        auto meter = std::make_unique<TMMLevel>(nullptr);
        meter->SetBounds(0, 0, width, height);
        return meter;
    }
    // A meter of the main window's slots: 145 x 15, 72 spots all in zone 1.
    static std::unique_ptr<TMMLevel> SlotMeter() {
        // 145 × 15 gives a 143-pixel bar of 72 spots at pitch 2.
        auto meter = Meter(145, 15);
        // Points at 100 keep all 72 spots in zone 1.
        meter->SetPoint1(100);
        meter->SetPoint2(100);
        // A delay of 30 holds the peak for 61 ticks, and speed 1 then lowers it one spot per tick.
        meter->SetPeakDelay(30);
        meter->SetPeakSpeed(1);
        return meter;
    }
};

// A 16-bit mono chunk of 50 frames whose largest magnitude is peak.
std::vector<int16_t> MonoChunk(int peak) {
    // For peak 3000 the chunk holds 49 samples of 1000 and one of −3000, so the largest magnitude
    // comes from the negative sample.
    std::vector<int16_t> samples(50, static_cast<int16_t>(peak / 3));
    samples[17] = static_cast<int16_t>(-peak);
    return samples;
}

// The same chunk is passed each time. The meter reads Samples() frames from it (50 by default).
void Feed(TMMLevel& meter, int peak, int times = 1) {
    const std::vector<int16_t> chunk = MonoChunk(peak);
    for (int i = 0; i < times; ++i)
        meter.ProcessPCMData(chunk.data());
}

// Matches the meter's format to the 16-bit mono chunks that Feed builds.
std::unique_ptr<TMMLevel> Mono16(std::unique_ptr<TMMLevel> meter) {
    meter->SetBitLength(b16Bit);
    meter->SetMode(mMono);
    return meter;
}

// ---- analysis ---------------------------------------------------------------------------------

TEST_F(LevelTest, FindsTheChunkPeakForEveryLayoutOfSamples) {
    struct Case {
        const char* what;
        TMMBits bits;
        TMMMode mode;
        TMMChannel channel;
        int32_t samples;
        int32_t offsetL, offsetR;
        std::vector<uint8_t> data;
        int32_t peak;
    };
    // Copies the 16-bit values into bytes in host order, as ProcessPCMData reads them.
    auto words = [](std::initializer_list<int16_t> values) {
        std::vector<uint8_t> bytes(values.size() * 2);
        std::memcpy(bytes.data(), std::data(values), bytes.size());
        return bytes;
    };
    // The cases imply that each sample's DC offset is subtracted before the magnitude is taken.
    // For example, right stereo gives −10 − (−7) = −3, so the peak is 3. Mono uses the left offset
    // even with chRight, so −3000 − 5 gives 3005. Both channels of 16-bit stereo average the pair,
    // truncating: (1000 − 3000) / 2 = −1000, and (−3 + 0) / 2 = −1. Only the first pair of four
    // channels counts: (−400 − 600) / 2 gives 500.
    const std::vector<Case> cases = {
        {"16 mono", b16Bit, mMono, chBoth, 3, 0, 0, words({100, -3000, 5}), 3000},
        {"16 mono, DC offset", b16Bit, mMono, chRight, 2, 5, 99, words({-3000, 3000}), 3005},
        {"16 mono, last sample unread", b16Bit, mMono, chBoth, 2, 0, 0, words({1, 2, 30000}), 2},
        {"16 stereo left", b16Bit, mStereo, chLeft, 2, 0, 0, words({1000, -3000, -500, 200}), 1000},
        {"16 stereo right", b16Bit, mStereo, chRight, 2, 0, 0, words({1000, -3000, -500, 200}),
         3000},
        {"16 stereo both", b16Bit, mStereo, chBoth, 2, 0, 0, words({1000, -3000, -500, 200}), 1000},
        {"16 stereo both truncates to zero", b16Bit, mStereo, chBoth, 1, 0, 0, words({-3, 0}), 1},
        {"16 stereo right offset", b16Bit, mStereo, chRight, 1, 0, -7, words({0, -10}), 3},
        {"16 four channels, only the first pair", b16Bit, mMultiChannel, chBoth, 2, 0, 0,
         words({100, 300, 32000, 32000, -400, -600, 32000, 32000}), 500},
        {"16 full negative scale", b16Bit, mMono, chBoth, 1, 0, 0, words({-32768}), 32768},
        {"8 mono", b8Bit, mMono, chBoth, 2, 0, 0, {200, 128}, 18432},
        {"8 mono, silence", b8Bit, mMono, chBoth, 2, 0, 0, {128, 128}, 0},
        {"8 mono, full negative", b8Bit, mMono, chLeft, 1, 0, 0, {0}, 32768},
        {"8 mono, DC offset", b8Bit, mMono, chBoth, 1, -2, 0, {126}, 0},
        {"8 stereo left", b8Bit, mStereo, chLeft, 1, 0, 0, {138, 28}, 2560},
        {"8 stereo right", b8Bit, mStereo, chRight, 1, 0, 0, {138, 28}, 25600},
        {"8 stereo both", b8Bit, mStereo, chBoth, 1, 0, 0, {255, 0}, 256},
        {"16 huge DC offset is limited", b16Bit, mMono, chBoth, 1, -1000000, 0, words({0}), 65535},
    };
    for (const Case& c : cases) {
        auto meter = Meter(145, 15);
        meter->SetBitLength(c.bits);
        meter->SetMode(c.mode);
        meter->SetChannel(c.channel);
        meter->SetSamples(c.samples);
        meter->SetDCOffsetL(c.offsetL);
        meter->SetDCOffsetR(c.offsetR);
        // The DC offset reads back exactly as set, including the out-of-range one.
        EXPECT_EQ(meter->DCOffsetL(), c.offsetL);
        meter->ProcessPCMData(c.data.data());
        EXPECT_EQ(meter->LastPeak(), c.peak) << c.what;
    }
}

TEST_F(LevelTest, AveragesTenChunksAndShapesThemByTheCurve) {
    // Filling the window: each chunk shows the mean of the chunks before it.
    {
        auto meter = Mono16(Meter(145, 15));
        std::vector<int32_t> levels;
        for (int peak : {100, 200, 300, 400}) {
            Feed(*meter, peak);
            // Each chunk shows the mean of the chunks before it: after 400 the level is (100 + 200
            // + 300) / 3 = 200. After the first chunk nothing precedes it, so the level is 0.
            levels.push_back(meter->LastLevel());
        }
        EXPECT_EQ(levels, (std::vector<int32_t>{0, 100, 150, 200}));
    }
    // Once it is full every new value passes the curve: ten equal chunks give the curve's value.
    struct Case {
        int peak, shaped;
    };
    // The pairs 32/33 and 229/230 sit on either side of steps in the curve, where one more unit of
    // peak changes the shaped value sharply.
    const std::vector<Case> cases = {
        {0, 0},     {32, 32},     {33, 111},      {229, 354},
        {230, 467}, {1000, 1416}, {10000, 11848}, {32767, 32758},
    };
    for (const Case& c : cases) {
        auto meter = Mono16(Meter(145, 15));
        // Ten chunks of 5000 fill the window first. Ten equal chunks of the peak then replace them
        // all, so the level is the curve's value for that peak.
        Feed(*meter, 5000, TMMCustomLevel::AverageLength);
        Feed(*meter, c.peak, TMMCustomLevel::AverageLength);
        EXPECT_EQ(meter->LastLevel(), c.shaped) << "peak " << c.peak;
    }
}

TEST_F(LevelTest, FullScaleOverflowsAndSilenceFallsToRest) {
    auto meter = Mono16(Meter(145, 15));
    int overflows = 0;
    meter->OnPcmOverflow = [&](TObject* sender) {
        EXPECT_EQ(sender, meter.get());
        ++overflows;
    };
    // Twenty chunks at 32767 raise twenty overflow events, so each full-scale chunk reports once.
    Feed(*meter, 32767, 2 * TMMCustomLevel::AverageLength);
    EXPECT_EQ(overflows, 2 * TMMCustomLevel::AverageLength) << "once per chunk";
    // The curve maps 32767 to 32758, as in the averaging table.
    EXPECT_EQ(meter->LastLevel(), 32758);
    EXPECT_EQ(meter->ShownSpots(), meter->NumSpots()) << "all spots lit";
    // 32766 is below full scale, so it raises no overflow.
    Feed(*meter, 32766);
    EXPECT_EQ(overflows, 2 * TMMCustomLevel::AverageLength);

    // Silence: the window empties chunk by chunk.
    Feed(*meter, 0, TMMCustomLevel::AverageLength - 1);
    EXPECT_GT(meter->LastLevel(), 0);
    Feed(*meter, 0);
    EXPECT_EQ(meter->LastLevel(), 0);
    EXPECT_EQ(meter->ShownSpots(), 0);
}

TEST_F(LevelTest, NeitherAnalysesNorDrawsWhenDisabledOrHidden) {
    auto meter = Mono16(Meter(145, 15));
    meter->SetEnabled(false);
    // A disabled meter doesn't analyse, so LastPeak stays at 0.
    Feed(*meter, 20000);
    EXPECT_EQ(meter->LastPeak(), 0);
    meter->SetEnabled(true);
    // An explicit hide also stops analysis. A meter that was never shown still analyses, as the
    // other tests show.
    meter->hide();
    Feed(*meter, 20000);
    EXPECT_EQ(meter->LastPeak(), 0);
    meter->setVisible(true);
    Feed(*meter, 20000);
    EXPECT_EQ(meter->LastPeak(), 20000);
}

// ---- format ----------------------------------------------------------------------------------

TEST_F(LevelTest, AdoptsValidPcmFormatsAndRefusesOthers) {
    struct Case {
        uint16_t tag, channels, bits;
        uint32_t rate;
        bool valid;
        TMMBits bitLength;
        TMMMode mode;
        int32_t bytesPerStep; // with the default 50 samples
    };
    // Only tag 1 is accepted, with 1, 2 or 4 channels, 8 or 16 bits, and rates from 4000 to 100000
    // inclusive. Bytes per step are 50 × channels × bytes per sample; for example 4 × 2 gives 400.
    const std::vector<Case> cases = {
        {1, 2, 16, 44100, true, b16Bit, mStereo, 200},
        {1, 1, 8, 8000, true, b8Bit, mMono, 50},
        {1, 1, 16, 4000, true, b16Bit, mMono, 100},
        {1, 2, 8, 100000, true, b8Bit, mStereo, 100},
        {1, 4, 16, 48000, true, b16Bit, mMultiChannel, 400},
        {2, 2, 16, 44100, false, b8Bit, mMono, 0},
        {1, 2, 24, 44100, false, b8Bit, mMono, 0},
        {1, 3, 16, 44100, false, b8Bit, mMono, 0},
        {1, 2, 16, 3999, false, b8Bit, mMono, 0},
        {1, 2, 16, 100001, false, b8Bit, mMono, 0},
    };
    for (const Case& c : cases) {
        auto meter = Meter(145, 15);
        meter->SetBitLength(b16Bit);
        meter->SetMode(mStereo);
        WAVEFORMATEX format{};
        // A 24-bit format is built as 16-bit and then given 24 bits, so the refusal comes from the
        // bit count alone.
        MakePCMFormat(format, c.bits == 24 ? 16 : c.bits, c.channels, c.rate);
        format.wFormatTag = c.tag;
        format.wBitsPerSample = c.bits;
        // A refused format throws EMMLevelError and leaves the meter's 16-bit stereo setting in
        // place.
        if (!c.valid) {
            try {
                meter->SetWaveFormat(format);
                ADD_FAILURE() << c.tag << "/" << c.channels << "/" << c.bits << " accepted";
            } catch (const EMMLevelError& error) {
                EXPECT_STREQ(error.what(), "Invalid WaveFormat");
            }
            EXPECT_EQ(meter->BitLength(), b16Bit) << "kept";
            EXPECT_EQ(meter->Mode(), mStereo) << "kept";
            continue;
        }
        meter->SetWaveFormat(format);
        EXPECT_EQ(meter->BitLength(), c.bitLength);
        EXPECT_EQ(meter->Mode(), c.mode);
        EXPECT_EQ(meter->BytesPerStep(), c.bytesPerStep) << c.channels << " x " << c.bits;
    }
    auto meter = Meter(145, 15);
    // A sample count of 0 is raised to 1. A new meter then steps one byte per sample.
    meter->SetSamples(0);
    EXPECT_EQ(meter->Samples(), 1);
    EXPECT_EQ(meter->BytesPerStep(), 1);
}

// ---- showing a level ---------------------------------------------------------------------------

TEST_F(LevelTest, DecayShapesFallingLevels) {
    struct Case {
        const char* what;
        TMMDecayMode mode;
        int decay;
        std::vector<int32_t> shown;
        std::vector<int64_t> levels;
    };
    // Step-up rises at once and then multiplies by the factor each step: 10000 × 0.74989 ≈ 7498.
    // Exponential starts at 10000 × (1 − 0.74989) ≈ 2501. Uniform shows the mean of the last four:
    // 4000/1, /2, /3, /4, then 0 once 4000 leaves the ring.
    const std::vector<Case> cases = {
        {"step up", dmStepUp, 5, {10000, 0, 0, 0, 0, 0}, {10000, 7498, 5623, 4216, 3162, 2371}},
        {"step up rises at once", dmStepUp, 5, {1000, 5000, 0}, {1000, 5000, 3749}},
        {"exponential", dmExponential, 5, {10000, 0, 0, 0}, {2501, 1875, 1406, 1054}},
        {"uniform over 4", dmUniform, 3, {4000, 0, 0, 0, 0}, {4000, 2000, 1333, 1000, 0}},
        {"none", dmNone, 5, {10000, 0}, {10000, 0}},
    };
    for (const Case& c : cases) {
        auto meter = Meter(145, 15);
        meter->SetDecayMode(c.mode);
        meter->SetDecay(c.decay);
        std::vector<int64_t> levels;
        for (int32_t level : c.shown) {
            meter->ShowLevel(level);
            // MappedLevel is the level after decay has been applied.
            levels.push_back(meter->MappedLevel());
        }
        EXPECT_EQ(levels, c.levels) << c.what;
    }
}

TEST_F(LevelTest, DecaySetsFactorAndRing) {
    auto meter = Meter(145, 15);
    // A new meter starts with factor 0.0001 and a ring of one.
    EXPECT_FLOAT_EQ(meter->DecayFactor(), 0.0001f) << "a new meter";
    EXPECT_EQ(meter->RingLength(), 1);
    struct Case {
        int decay;
        float factor;
        int ring;
    };
    // The factor and ring grow with the decay up to 16. A decay of 99 gives the same values as 16,
    // and a decay of 1 gives a factor of 0.01 with a ring of one.
    const std::vector<Case> cases = {
        {5, 0.74989f, 8},   {7, 0.93057f, 12}, {10, 0.99105f, 18},
        {16, 0.99986f, 30}, {1, 0.01f, 1},     {99, 0.99986f, 30},
    };
    for (const Case& c : cases) {
        meter->SetDecay(c.decay);
        EXPECT_NEAR(meter->DecayFactor(), c.factor, 0.000006) << c.decay;
        EXPECT_EQ(meter->RingLength(), c.ring) << c.decay;
    }
    // Changing the decay of a uniform meter starts its ring afresh.
    meter->SetDecayMode(dmUniform);
    meter->SetDecay(3);
    meter->ShowLevel(4000);
    meter->SetDecay(2);
    meter->ShowLevel(1000);
    EXPECT_EQ(meter->MappedLevel(), 1000);
}

TEST_F(LevelTest, MapsLevelsToSpots) {
    struct Case {
        const char* what;
        int width, height; // of the meter, with its 1-pixel bevel
        int sensitivity;
        bool logAmp;
        int32_t level;
        int spots;
    };
    // The log cases fit spots = round(NumSpots × (range − dB below full) / range). For example 72
    // × (70 − 30) / 70 ≈ 41.1 gives 41, and 208 × 22 / 52 = 88. Linear cases fit the span from the
    // bottom threshold (about 582) to 32767: (16384 − 582) / 32185 × 100 ≈ 49.1 gives 49, and 900
    // gives 0.99, which rounds to 1.
    const std::vector<Case> cases = {
        {"-30.0 dB of -70", 145, 15, -70, true, 1036, 41},
        {"-20.77 dB of -70", 145, 15, -70, true, 3000, 51},
        {"-30.0 dB of -52", 417, 16, -52, true, 1036, 88},
        {"-20.77 dB of -52", 417, 16, -52, true, 3000, 125},
        {"below the bottom", 145, 15, -35, true, 10, 0},
        {"half scale, linear", 201, 15, -35, false, 16384, 49},
        {"up to the threshold, linear", 201, 15, -35, false, 582, 0},
        {"just above it", 201, 15, -35, false, 583, 0},
        {"a spot's worth above it", 201, 15, -35, false, 900, 1},
        {"full scale, linear", 201, 15, -35, false, 32767, 100},
    };
    for (const Case& c : cases) {
        auto meter = Meter(c.width, c.height);
        meter->SetSensitivy(c.sensitivity);
        meter->SetLogAmp(c.logAmp);
        meter->ShowLevel(c.level);
        EXPECT_EQ(meter->ShownSpots(), c.spots) << c.what;
    }
    auto meter = Meter(145, 15);
    // Sensitivity is clamped to −90 through −9.
    meter->SetSensitivy(-100);
    EXPECT_EQ(meter->Sensitivy(), -90);
    meter->SetSensitivy(0);
    EXPECT_EQ(meter->Sensitivy(), -9);
}

TEST_F(LevelTest, GainScalesTheLevelAndOverflowsAtTheTop) {
    auto meter = Meter(145, 15);
    // Gain 8 doubles the level, −4 halves it, and −8 gives 0, as the tests below show.
    meter->SetGain(8);
    EXPECT_EQ(meter->Gain(), 8);
    meter->ShowLevel(1000);
    EXPECT_EQ(meter->MappedLevel(), 2000) << "Gain 8 doubles";
    meter->SetGain(33);
    meter->SetGain(-9);
    EXPECT_EQ(meter->Gain(), 8) << "values outside -8..32 change nothing";
    meter->SetGain(-4);
    // −1001 × 0.5 = −500.5 becomes 500: the sign is dropped and the product truncated.
    meter->ShowLevel(-1001);
    EXPECT_EQ(meter->MappedLevel(), 500) << "the sign is dropped and the product truncated";

    int overflows = 0;
    meter->OnGainOverflow = [&](TObject*) { ++overflows; };
    meter->SetGain(32);
    // Full scale doubled at gain 32 goes past the top, so OnGainOverflow fires once and every spot
    // is lit.
    meter->ShowLevel(32767);
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(meter->ShownSpots(), meter->NumSpots());

    // A symmetric meter halves the spot count before the overflow check.
    meter->SetGain(0);
    // At gain 0 a symmetric meter shows full scale as half its spots, and the overflow count stays
    // at 1.
    meter->SetDirection(dirSymetric);
    meter->ShowLevel(32767);
    EXPECT_EQ(meter->ShownSpots(), meter->NumSpots() / 2);
    EXPECT_EQ(overflows, 1);
}

TEST_F(LevelTest, ValueShowsAndReadsPercentOfFullScale) {
    struct Case {
        bool logAmp;
        int written;
        int spots;
        int read;
    };
    // 100 spots; -35 dB at the bottom.
    const std::vector<Case> cases = {
        {true, 50, 83, 50},    {false, 50, 49, 49}, {true, 100, 100, 100},
        {true, 150, 100, 100}, {true, 0, 0, 0},     {false, -5, 0, 0},
        {true, 1, 0, 0},       {true, 2, 3, 2},     {true, 10, 43, 10},
    };
    for (const Case& c : cases) {
        auto meter = Meter(201, 15);
        ASSERT_EQ(meter->NumSpots(), 100);
        meter->SetLogAmp(c.logAmp);
        meter->SetValue(c.written);
        EXPECT_EQ(meter->ShownSpots(), c.spots) << c.written;
        EXPECT_EQ(meter->Value(), c.read) << c.written;
    }
    auto meter = Meter(201, 15);
    meter->SetValue(50);
    EXPECT_EQ(meter->LastLevel(), 16384) << "Round(50 x 32767 / 100), half to even";
    meter->SetGain(-4);
    // Value divides out the gain, so a reading above 100 is possible: a gain of one half gives
    // 101.
    EXPECT_EQ(meter->Value(), 101) << "the level before a gain of one half";
    meter->SetGain(-8);
    EXPECT_EQ(meter->Value(), 0) << "no level shows through a gain of 0";
}

// ---- layout ------------------------------------------------------------------------------------

TEST_F(LevelTest, LaysOutSpotsAndZones) {
    struct Case {
        const char* what;
        int width, height;
        TMMLevelKind kind;
        int spotWidth, spotSpace, point1, point2;
        int spots, margin, zone1, zone2;
    };
    // The layouts fit spots = (length + space) / (width + space), with the margin half the unused
    // length. For example a 198-pixel bar with 4 + 2 gives 200 / 6 = 33, using 196 pixels, so the
    // margin is 1. Zone limits are spots × point / 100, truncated: 28 × 85 / 100 gives 23. Points
    // outside 0 to 100 are clamped, so 101 gives all 72.
    const std::vector<Case> cases = {
        {"slot meter", 145, 15, lkHorizontal, 1, 1, 100, 100, 72, 0, 72, 72},
        {"master meter", 417, 16, lkHorizontal, 1, 1, 50, 99, 208, 0, 104, 205},
        {"defaults", 200, 17, lkHorizontal, 1, 1, 50, 85, 99, 0, 49, 84},
        {"wide spots", 200, 17, lkHorizontal, 4, 2, 50, 85, 33, 1, 16, 28},
        {"margin", 145, 15, lkHorizontal, 4, 1, 50, 85, 28, 2, 14, 23},
        {"vertical", 15, 145, lkVertical, 2, 0, 50, 85, 71, 0, 35, 60},
        {"zones clamp", 145, 15, lkHorizontal, 1, 1, 0, 101, 72, 0, 0, 72},
    };
    for (const Case& c : cases) {
        auto meter = Meter(c.width, c.height);
        meter->SetKind(c.kind);
        meter->SetSpotWidth(c.spotWidth);
        meter->SetSpotSpace(c.spotSpace);
        meter->SetPoint1(c.point1);
        meter->SetPoint2(c.point2);
        EXPECT_EQ(meter->NumSpots(), c.spots) << c.what;
        EXPECT_EQ(meter->Margin(), c.margin) << c.what;
        EXPECT_EQ(meter->Zone1Spots(), c.zone1) << c.what;
        EXPECT_EQ(meter->Zone2Spots(), c.zone2) << c.what;
    }
    // The master meter's bar area.
    auto master = Meter(417, 16);
    // The bar area is the meter inside its 1-pixel bevel: 415 long and 14 thick.
    EXPECT_EQ(master->BarArea(), (TRect{1, 1, 416, 15}));
    EXPECT_EQ(master->BarLength(), 415);
    EXPECT_EQ(master->BarThickness(), 14);
}

TEST_F(LevelTest, NarrowMetersAndClampedSpotsStillWork) {
    auto meter = Meter(145, 15);
    meter->SetSpotWidth(100);
    // The spot width is limited to a third of the 143-pixel bar: 47.
    EXPECT_EQ(meter->SpotWidth(), 47) << "at most a third of the bar";
    meter->SetSpotSpace(11);
    // The spot space is clamped to 0 through 10.
    EXPECT_EQ(meter->SpotSpace(), 10);
    meter->SetSpotSpace(-1);
    EXPECT_EQ(meter->SpotSpace(), 0);
    meter->SetSpotSpace(1);
    // Narrower than one spot plus space: still one spot, the margin negative.
    meter->SetBounds(0, 0, 4, 15);
    EXPECT_EQ(meter->BarLength(), 2);
    EXPECT_EQ(meter->NumSpots(), 1);
    EXPECT_EQ(meter->Margin(), (1 + 2 - 48) / 2);
    // Full scale then lights that one spot.
    meter->ShowLevel(32767);
    EXPECT_EQ(meter->ShownSpots(), 1);
    // Smaller than its bevel: the bar keeps one pixel each way.
    meter->SetBounds(0, 0, 1, 1);
    EXPECT_EQ(meter->BarLength(), 1);
    EXPECT_EQ(meter->BarThickness(), 1);
    EXPECT_EQ(meter->NumSpots(), 1);
}

TEST_F(LevelTest, KindSwapsTheShapeThatDoesNotFit) {
    auto meter = Meter(145, 15);
    // A 145 × 15 meter can't hold a vertical bar, so width and height swap and the spot count
    // stays 72.
    meter->SetKind(lkVertical);
    EXPECT_EQ(meter->width(), 15);
    EXPECT_EQ(meter->height(), 145);
    EXPECT_EQ(meter->NumSpots(), 72);
    meter->SetKind(lkHorizontal);
    EXPECT_EQ(meter->width(), 145);
    // A square keeps its shape; the bar turns.
    meter->SetBounds(0, 0, 40, 40);
    meter->SetSpotWidth(2);
    meter->SetKind(lkVertical);
    EXPECT_EQ(meter->width(), 40);
    EXPECT_EQ(meter->NumSpots(), 13);
}

TEST_F(LevelTest, ResetClearsLevelsPeakAndDecayButNotTheAverage) {
    auto meter = Mono16(SlotMeter());
    meter->SetDecayMode(dmStepUp);
    meter->SetDecay(5);
    Feed(*meter, 8000, 3); // levels 0, 8000, 8000
    ASSERT_GT(meter->ShownSpots(), 0);
    ASSERT_GT(meter->PeakSpot(), 0);
    // ResetData clears the shown level, the peak, its countdown, the last level and the step-up
    // decay's held level.
    meter->ResetData();
    EXPECT_EQ(meter->ShownSpots(), 0);
    EXPECT_EQ(meter->PeakSpot(), 0);
    EXPECT_EQ(meter->PeakCountdown(), 0);
    EXPECT_EQ(meter->LastLevel(), 0);
    meter->ShowLevel(100);
    EXPECT_EQ(meter->MappedLevel(), 100) << "the held level is gone";
    Feed(*meter, 0, 2);
    // The averaging window is untouched. After the reset, two zeros make the level the mean of the
    // four chunks before the last: (3 × 8000 + 0) / 4 = 6000.
    EXPECT_EQ(meter->LastLevel(), 24000 / 4) << "the window still holds the three 8000s";
}

// ---- peak
// ----------------------------------------------------------------------------------------

TEST_F(LevelTest, PeakHoldsThenFallsOnTheTickList) {
    struct Case {
        const char* what;
        int delay, speed;
        // The peak spot after each tick, from a peak at 50 (shown level at 41 below it).
        std::vector<std::pair<int, int>> afterTicks; // (ticks so far, peak spot)
    };
    // With delay 30 the countdown is 61, so the peak holds through tick 60 and falls to 50 at tick
    // 61. It then drops one spot a tick, past the shown 41, reaching 0 after 61 + 51 = 112 ticks.
    // Speed 0 removes the peak when the hold ends. Speed 3 drops one spot every third tick.
    const std::vector<Case> cases = {
        {"main window: held 61 ticks, then a spot a tick",
         30,
         1,
         {{60, 51}, {61, 50}, {62, 49}, {70, 41}, {112, 0}}},
        {"speed 0: vanishes after the hold", 2, 0, {{4, 51}, {5, 0}, {6, 0}}},
        {"speed 3", 0, 3, {{1, 50}, {3, 50}, {4, 49}, {7, 48}}},
        {"delay clamps to 50", 99, 1, {{100, 51}, {101, 50}}},
    };
    for (const Case& c : cases) {
        auto meter = SlotMeter();
        meter->SetSensitivy(-70);
        meter->SetPeakDelay(c.delay);
        meter->SetPeakSpeed(c.speed);
        meter->ShowLevel(3000); // 51 spots
        ASSERT_EQ(meter->PeakSpot(), 51);
        // The countdown is the delay (clamped to 50) × 2 + 1 ticks.
        EXPECT_EQ(meter->PeakCountdown(), std::min(c.delay, 50) * 2 + 1);
        meter->ShowLevel(1036); // 41 spots: the peak stays
        ASSERT_EQ(meter->ShownSpots(), 41);
        int ticks = 0;
        for (const auto& [at, spot] : c.afterTicks) {
            // Fires only the ticks between the previous checkpoint and this one.
            Tick(at - ticks);
            ticks = at;
            EXPECT_EQ(meter->PeakSpot(), spot) << c.what << " after " << at << " ticks";
        }
    }
}

TEST_F(LevelTest, AHigherLevelMovesThePeakAndRestartsTheHold) {
    auto meter = SlotMeter();
    meter->SetSensitivy(-70);
    meter->ShowLevel(1036); // 41
    Tick(40);
    // After 40 ticks the countdown is down to 21. An equal level restarts it at 61.
    meter->ShowLevel(1036); // equal: the hold starts again
    EXPECT_EQ(meter->PeakCountdown(), 61);
    meter->ShowLevel(3000);
    EXPECT_EQ(meter->PeakSpot(), 51);
    meter->ShowLevel(1036);
    EXPECT_EQ(meter->PeakSpot(), 51) << "a lower level leaves the peak";
    // Setting the peak timing restarts the countdown: the next tick lets the peak fall.
    meter->SetPeakSpeed(1);
    EXPECT_EQ(meter->PeakCountdown(), 0);
    Tick(1);
    EXPECT_EQ(meter->PeakSpot(), 50);
}

TEST_F(LevelTest, PeakFallRunsOnlyWhileEnabledWithPeaks) {
    auto meter = SlotMeter();
    // Each meter owns one tick-list entry with a 25 ms interval. SuspendCount counts the reasons
    // the entry is paused.
    PTickEntry entry = meter->PeakEntry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->Interval(), 25);
    EXPECT_EQ(entry->SuspendCount(), 0);

    // Zero peak spots is one reason to suspend. Repeating it doesn't add another.
    meter->SetNumPeaks(0);
    EXPECT_EQ(entry->SuspendCount(), 1);
    meter->ShowLevel(20000);
    EXPECT_EQ(meter->PeakSpot(), 0) << "no peak without peak spots";
    meter->SetNumPeaks(0);
    EXPECT_EQ(entry->SuspendCount(), 1) << "a second 0 does not suspend again";

    // Both reasons, lifted in either order: the entry runs again once neither holds.
    meter->SetEnabled(false);
    EXPECT_EQ(entry->SuspendCount(), 2);
    meter->SetNumPeaks(2);
    EXPECT_EQ(entry->SuspendCount(), 1);
    meter->SetEnabled(true);
    EXPECT_EQ(entry->SuspendCount(), 0) << "enabled with peaks: the fall runs";

    meter->SetEnabled(false);
    meter->SetNumPeaks(0);
    meter->SetEnabled(true);
    EXPECT_EQ(entry->SuspendCount(), 1);
    meter->SetNumPeaks(1);
    EXPECT_EQ(entry->SuspendCount(), 0);

    meter->SetNumPeaks(9);
    // The number of peaks is clamped to 5.
    EXPECT_EQ(meter->NumPeaks(), 5);
    meter->ShowLevel(20000);
    ASSERT_GT(meter->ShownSpots(), 0);
    meter->SetEnabled(false);
    EXPECT_EQ(meter->ShownSpots(), 0) << "disabling clears the meter";
    // Destroying the meter removes its tick-list entry.
    meter.reset();
    EXPECT_EQ(TickListCount(), 0) << "destruction removes the entry";
}

TEST_F(LevelTest, AFallenPeakIsDrawnEvenWithoutNewLevels) {
    auto meter = SlotMeter();
    meter->SetPeakDelay(0);
    meter->ShowLevel(3000);
    // BarDrawings counts drawings of the bar. The fall on a tick only asks the main thread to
    // redraw.
    const uint64_t drawn = meter->BarDrawings();
    Tick(1);
    EXPECT_EQ(meter->BarDrawings(), drawn) << "the fall itself never draws";
    ASSERT_TRUE(PumpUntil([&] { return meter->BarDrawings() == drawn + 1; }));
    // Several falls before the main thread gets to them make one redraw.
    Tick(5);
    ASSERT_TRUE(PumpUntil([&] { return meter->BarDrawings() == drawn + 2; }));
    PumpFor(20);
    EXPECT_EQ(meter->BarDrawings(), drawn + 2);
    // A shown level that comes first draws the fall; the request then draws nothing more.
    Tick(1);
    // A level shown right after the tick draws the fallen peak at once. The queued request then
    // finds nothing left to draw.
    meter->ShowLevel(0);
    EXPECT_EQ(meter->BarDrawings(), drawn + 3);
    PumpFor(20);
    EXPECT_EQ(meter->BarDrawings(), drawn + 3);
}

TEST_F(LevelTest, RedrawsOnlyWhenSpotsOrPeakChange) {
    auto meter = Mono16(SlotMeter());
    meter->SetSensitivy(-70);
    // Thirty chunks fill the window with shaped values, so later equal chunks give the same spot
    // count.
    Feed(*meter, 3000, 30); // the window full of shaped values
    const uint64_t drawn = meter->BarDrawings();
    Feed(*meter, 3000, 50);
    EXPECT_EQ(meter->BarDrawings(), drawn) << "a steady level draws nothing";
    meter->ShowLevel(1036);
    EXPECT_EQ(meter->BarDrawings(), drawn + 1);
    // A repeated level changes no spot, so it doesn't draw. The first 0 clears the bar and draws
    // once; the second 0 doesn't.
    meter->ShowLevel(1036);
    meter->ShowLevel(0);
    meter->ShowLevel(0);
    EXPECT_EQ(meter->BarDrawings(), drawn + 2);
    // Once the peak is removed nothing is lit, so showing 0 again has nothing to clear.
    meter->SetNumPeaks(0);
    const uint64_t withoutPeak = meter->BarDrawings();
    meter->ShowLevel(0);
    EXPECT_EQ(meter->BarDrawings(), withoutPeak) << "nothing lit, nothing to clear";
}

TEST_F(LevelTest, AMeterWithoutATimerIsRefused) {
    // The fake refuses to create a timer, so the meter's constructor throws EOutOfResources. The
    // owner is left with no component.
    timers->refuse = true;
    TMMComponentOwner owner;
    EXPECT_THROW(new TMMLevel(&owner), EOutOfResources);
    EXPECT_TRUE(owner.Components().empty());
}

// The peak falls on the real tick list's thread while the main thread shows levels.
TEST(LevelThread, PeakFallsOnTheTimerThreadWhileLevelsAreShown) {
    // No fake is installed here, so the meter gets the platform's own periodic timer.
    platform::SetPeriodicTimerService(nullptr);
    {
        TMMLevel meter(nullptr);
        // A 20-pixel bar at pitch 2 gives (20 + 1) / 2 = 10 spots.
        meter.SetBounds(0, 0, 22, 15); // 10 spots
        meter.SetPeakDelay(0);
        meter.SetPeakSpeed(1);
        meter.SetValue(100);
        ASSERT_EQ(meter.PeakSpot(), 10);
        int shown = 0;
        // Keeps showing levels from the main thread while the peak falls on the timer, until the
        // peak reaches 0.
        const bool fell = PumpUntil([&] {
            meter.ShowLevel(++shown % 2 == 0 ? 200 : 150); // below the first spot
            return meter.PeakSpot() == 0;
        });
        EXPECT_TRUE(fell);
    }
    // Once the meter is destroyed at the end of its scope, its tick-list entry is gone.
    EXPECT_EQ(TickListCount(), 0);
}

// ---- with the connector and in a description ----------------------------------------------------

// An upstream link that only announces its format.
class FormatSource : public TMMDSPComponent {
public:
    // Publishes only an output link and a wave format, so the connector can take it as input and
    // read that format.
    FormatSource(TMMComponentOwner* owner, const WAVEFORMATEX& format) : TMMDSPComponent(owner) {
        SetPublishedLinks(plOutput);
        SetPWaveFormat(&format);
    }
};

TEST_F(LevelTest, ConnectorFeedsTheMeterItsFormatAndChunks) {
    TMMComponentOwner owner;
    // The classes are registered so Load can create components by class name.
    RegisterLevelClasses();
    RegisterConnectorClass();
    // Creates a master meter, a scale and a connector from property descriptions, with enum values
    // given by name. It then links the connector's Level1 to the meter.
    owner.Load({{
                    {"TMMLevel",
                     "MMLevel17",
                     {{"Width", int64_t{417}},
                      {"Height", int64_t{16}},
                      {"Point1", int64_t{50}},
                      {"Point2", int64_t{99}},
                      {"Sensitivy", int64_t{-52}},
                      {"PeakDelay", int64_t{30}},
                      {"PeakSpeed", int64_t{1}},
                      {"Bar3Color", std::string("clRed")},
                      {"DecayMode", std::string("dmStepUp")},
                      {"Bevel.BevelOuter", std::string("bvLowered")}}},
                    {"TMMLevelScale",
                     "MMLevelScale1",
                     {{"Width", int64_t{417}},
                      {"Height", int64_t{13}},
                      {"ScaleTicks", int64_t{16}},
                      {"Sensitivy", int64_t{-54}},
                      {"Scale.Visible", false}}},
                    {"TMMConnector", "MMConnector1", {}},
                },
                {{"MMConnector1", "Level1", "MMLevel17"}}});
    WAVEFORMATEX cd{};
    MakePCMFormat(cd, 16, 2, 44100);
    auto* source = new FormatSource(&owner, cd);
    auto* meter = owner.Find<TMMLevel>("MMLevel17");
    auto* scale = owner.Find<TMMLevelScale>("MMLevelScale1");
    auto* connector = owner.Find<TMMConnector>("MMConnector1");
    ASSERT_NE(meter, nullptr);
    ASSERT_NE(scale, nullptr);
    EXPECT_EQ(connector->Level1(), meter);
    // The loaded 417 × 16 meter has the same layout as the master meter in the layout test.
    EXPECT_EQ(meter->NumSpots(), 208);
    EXPECT_EQ(meter->Zone2Spots(), 205);
    EXPECT_EQ(meter->DecayMode(), dmStepUp);
    EXPECT_EQ(scale->ScaleTicks(), 16);
    // Unknown enum names are refused, and SetPublishedValue returns false.
    EXPECT_FALSE(meter->SetPublishedValue("Kind", std::string("lkDiagonal")));
    EXPECT_FALSE(meter->SetPublishedValue("Bar1Color", std::string("clChartreuse")));

    // The connector announces its format and hands out 200-byte chunks.
    connector->SetInput(source);
    EXPECT_EQ(meter->BitLength(), b16Bit);
    EXPECT_EQ(meter->Mode(), mStereo);
    EXPECT_EQ(meter->BytesPerStep(), 200);
    connector->SetRealTime(false);
    connector->SetSynchronize(false);
    connector->SetBufferSize(4096);
    connector->Open();
    connector->Start();
    std::vector<int16_t> block(2048);
    // The left channel stays 0, and every 50th frame puts −20000 on the right. So each 200-byte
    // chunk holds one such frame.
    for (std::size_t i = 0; i < block.size(); i += 2)
        block[i + 1] = static_cast<int16_t>(i % 100 == 0 ? -20000 : 10); // the right channel
    connector->CaptureBuffer(block.data(), 4096);
    // The captured buffer reaches the meter asynchronously, so events are pumped until a peak
    // appears.
    ASSERT_TRUE(PumpUntil([&] { return meter->LastPeak() != 0; }));
    EXPECT_EQ(meter->LastPeak(), 10000) << "both channels: (0 - 20000) / 2";

    // A destroyed meter leaves the connector's slot.
    DestroyComponent(meter);
    EXPECT_EQ(connector->Level1(), nullptr);
    connector->Stop();
    connector->Close();
    // Events are pumped after destruction so that posted work can finish.
    owner.DestroyComponents();
    PumpFor(5);
}

} // namespace
