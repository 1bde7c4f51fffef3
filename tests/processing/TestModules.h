// What the host's test libraries (TestModules.cpp) offer and log.
#pragma once

#include <cstdint>

// The modules of the behaviours library, by index.
enum TestModuleKind {
    TestIdentity,
    TestHalf,         // returns every other frame
    TestDouble,       // returns every frame twice
    TestThrowsOnce,   // throws on its second block after Init
    TestThrowsAlways, // throws on every block
    TestGivesNothing, // returns no frames
    TestDelay,        // half the level, TestDelayFrames frames late
    TestRounding,     // leaves the rounding mode changed
    TestRefuses,      // InitProc fails
    TestNegative,     // returns a negative count
    TestHuge,         // returns far more frames than it was given
    TestKindCount
};

constexpr int TestDelayFrames = 100;

struct TTestModuleLog {
    int inits[TestKindCount];
    int quits[TestKindCount];
    int calls[TestKindCount];
    int restarts;
    int lastRate, lastChannels, lastBits, lastBlockSamples;
    void* parentWindow;
    void* libraryHandle;
};

extern "C" {
using TTestModuleLogProc = TTestModuleLog* (*)();
}
