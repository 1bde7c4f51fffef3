// Small effect libraries for the host's tests, one source built several times:
//   TEST_LIBRARY_TWO     the sample layout through "winampDSPGetHeader2" only, two modules
//   TEST_LIBRARY_OLD     a header of version 15
//   TEST_LIBRARY_NONE    no entry point at all
//   TEST_LIBRARY_SAMPLE  the sample layout, one module per behaviour (TestModuleKind)
//   TEST_LIBRARY_BLOCK   the block layout through "MMPlugInDSPGetHeader"
// TEST_FIRST_MODULE, with the sample layout, names the behaviour listed first (the one a host
// that always takes module 0 gets); the others follow in their order.
// Each library keeps a log of the calls it received, exported as TestModuleLog for the tests.
#include "tests/processing/TestModules.h"
#include "platform/DSPModule.h"

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <stdexcept>

namespace {

TTestModuleLog moduleLog;

#if defined(TEST_LIBRARY_SAMPLE) || defined(TEST_LIBRARY_TWO)

int Kind(TDSPSampleModule* module);

// The delay module's line: DelayFrames frames of up to two channels.
int16_t delayLine[TestDelayFrames * 2];
int delayAt = 0;

int32_t Init(TDSPSampleModule* module) {
    const int kind = Kind(module);
    ++moduleLog.inits[kind];
    moduleLog.parentWindow = module->ParentWindow;
    moduleLog.libraryHandle = module->LibraryHandle;
    std::fill(std::begin(delayLine), std::end(delayLine), int16_t{0});
    delayAt = 0;
    moduleLog.calls[kind] = 0;
    return kind == TestRefuses ? 1 : 0;
}

void Quit(TDSPSampleModule* module) {
    ++moduleLog.quits[Kind(module)];
}

int32_t Process(TDSPSampleModule* module, int16_t* samples, int32_t frames, int32_t bits,
                int32_t channels, int32_t rate) {
    const int kind = Kind(module);
    const int call = ++moduleLog.calls[kind];
    moduleLog.lastBits = bits;
    moduleLog.lastChannels = channels;
    moduleLog.lastRate = rate;
    switch (kind) {
    case TestHalf: // every other frame
        for (int32_t frame = 0; frame < frames / 2; ++frame)
            std::memmove(samples + frame * channels, samples + 2 * frame * channels,
                         sizeof(int16_t) * static_cast<std::size_t>(channels));
        return frames / 2;
    case TestDouble: // every frame twice
        for (int32_t frame = frames - 1; frame >= 0; --frame) {
            std::memmove(samples + 2 * frame * channels, samples + frame * channels,
                         sizeof(int16_t) * static_cast<std::size_t>(channels));
            std::memmove(samples + (2 * frame + 1) * channels, samples + frame * channels,
                         sizeof(int16_t) * static_cast<std::size_t>(channels));
        }
        return frames * 2;
    case TestThrowsOnce:
        if (call == 2)
            throw std::runtime_error("the module failed");
        return frames;
    case TestThrowsAlways:
        throw std::runtime_error("the module always fails");
    case TestGivesNothing:
        return 0;
    case TestNegative:
        return -frames;
    case TestHuge:
        return 0x7FFFFFFF;
    case TestDelay: // half the level, TestDelayFrames frames late
        for (int32_t frame = 0; frame < frames; ++frame) {
            for (int32_t channel = 0; channel < channels; ++channel) {
                int16_t& slot = delayLine[delayAt * 2 + channel];
                const int16_t in = samples[frame * channels + channel];
                samples[frame * channels + channel] = static_cast<int16_t>(slot / 2);
                slot = in;
            }
            delayAt = (delayAt + 1) % TestDelayFrames;
        }
        return frames;
    case TestRounding:
        std::fesetround(FE_UPWARD);
        return frames;
    default:
        return frames;
    }
}

#endif

#if defined(TEST_LIBRARY_SAMPLE)

TDSPSampleModule modules[TestKindCount];
const char* const names[TestKindCount] = {"identity", "half",     "double", "throws once",
                                          "throws",   "nothing",  "delay",  "rounding",
                                          "refuses",  "negative", "huge"};

#ifndef TEST_FIRST_MODULE
#define TEST_FIRST_MODULE TestIdentity
#endif

int Kind(TDSPSampleModule* module) {
    return static_cast<int>(module - modules);
}

void* GetModule(int32_t index) {
    if (index < 0 || index >= TestKindCount)
        return nullptr;
    const int kind = (index + TEST_FIRST_MODULE) % TestKindCount;
    TDSPSampleModule& module = modules[kind];
    module.DescriptionText = names[kind];
    module.InitProc = Init;
    module.ProcessSamplesProc = Process;
    module.QuitProc = Quit;
    return &module;
}

TDSPHeader header{DSP_MIN_HEADER_VERSION, "Behaviours", GetModule};

#elif defined(TEST_LIBRARY_TWO)

TDSPSampleModule modules[2] = {
    {"First module", nullptr, nullptr, nullptr, Init, Process, Quit},
    {"Second module", nullptr, nullptr, nullptr, Init, Process, Quit},
};

int Kind(TDSPSampleModule*) {
    return TestIdentity;
}

void* GetModule(int32_t index) {
    return index >= 0 && index < 2 ? &modules[index] : nullptr;
}

TDSPHeader header{0x20, "Two modules", GetModule};

#elif defined(TEST_LIBRARY_OLD)

TDSPSampleModule module{"too old", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void* GetModule(int32_t index) {
    return index == 0 ? &module : nullptr;
}

TDSPHeader header{15, "Old", GetModule};

#elif defined(TEST_LIBRARY_BLOCK)

int32_t BlockInit(TDSPBlockModule* module) {
    ++moduleLog.inits[0];
    moduleLog.lastRate = module->SampleRate;
    moduleLog.lastChannels = module->Channels;
    moduleLog.lastBlockSamples = module->BlockSamples;
    return 0;
}

int32_t BlockRestart(TDSPBlockModule* module) {
    ++moduleLog.restarts;
    moduleLog.lastRate = module->SampleRate;
    moduleLog.lastChannels = module->Channels;
    moduleLog.lastBlockSamples = module->BlockSamples;
    return 0;
}

// Turns every sample over, BlockSamples frames at a time.
void BlockProcess(TDSPBlockModule* module, int16_t* samples) {
    ++moduleLog.calls[0];
    for (int32_t i = 0; i < module->BlockSamples * module->Channels; ++i)
        samples[i] = static_cast<int16_t>(-std::max<int>(samples[i], -32767));
}

void BlockQuit(TDSPBlockModule*) {
    ++moduleLog.quits[0];
}

TDSPBlockModule module{"negate",  nullptr,      nullptr,      0,       0,       0,        0,
                       BlockInit, BlockRestart, BlockProcess, nullptr, nullptr, BlockQuit};

void* GetModule(int32_t index) {
    return index == 0 ? &module : nullptr;
}

TDSPHeader header{0x20, "Block", GetModule};

#endif

} // namespace

extern "C" {

TTestModuleLog* TestModuleLog() {
    return &moduleLog;
}

#if defined(TEST_LIBRARY_SAMPLE) || defined(TEST_LIBRARY_TWO) || defined(TEST_LIBRARY_OLD)
TDSPHeader* winampDSPGetHeader2() {
    return &header;
}
#elif defined(TEST_LIBRARY_BLOCK)
TDSPHeader* MMPlugInDSPGetHeader() {
    return &header;
}
#endif
}
