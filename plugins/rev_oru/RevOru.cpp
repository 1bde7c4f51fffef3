// The shipped effect library, rev_oru.so: one module of the sample layout, the enhancer with its
// compressor and limiter. It reads its settings from the registry when it is initialised.
#include "platform/DSPModule.h"
#include "plugins/rev_oru/Enhancer.h"
#include "plugins/rev_oru/EnhancerSettings.h"

#include <memory>

namespace {

// Made by Init (the only place the module allocates), let go by Quit.
std::unique_ptr<TEnhancer> enhancer;

int32_t Init(TDSPSampleModule*) {
    try {
        if (!enhancer)
            enhancer = std::make_unique<TEnhancer>();
        enhancer->Configure(ReadEnhancerSettings());
        return 0;
    } catch (...) {
        return 1; // no memory, or a registry that cannot be read at all: the host reports it
    }
}

int32_t ProcessSamples(TDSPSampleModule*, int16_t* samples, int32_t frames, int32_t bitsPerSample,
                       int32_t channels, int32_t sampleRate) {
    if (enhancer && bitsPerSample == 16)
        enhancer->Process(samples, frames, channels, sampleRate);
    return frames;
}

void Quit(TDSPSampleModule*) {
    enhancer.reset();
}

TDSPSampleModule module{
    "Compressor/ Limiter/ Enhancer", nullptr, nullptr, nullptr, Init, ProcessSamples, Quit};

void* GetModule(int32_t index) {
    return index == 0 ? &module : nullptr;
}

TDSPHeader header{0x20, "Rev Oru enhancer", GetModule};

} // namespace

extern "C" __attribute__((visibility("default"))) TDSPHeader* winampDSPGetHeader2() {
    return &header;
}
