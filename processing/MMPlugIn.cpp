/*
 * Hosts an effect module from a shared library as a link in the audio chain. LoadPlugIn scans a
 * library and keeps its module names. OpenModules loads the library again and binds each module
 * record, and InitModule initialises and restarts the selected one, while Open allocates the work,
 * dry and push blocks that BufferLoad and BufferReady use. A pull refills the work block from the
 * input, keeps an untouched copy as the dry stream, runs the module over the work block in place
 * and re-blocks the result to the requested size, crossfading between dry and wet when Enabled
 * changes. Every call into a module goes through CallModule.
 */
#include "processing/MMPlugIn.h"

#include "chain/MMMsgs.h"
#include "platform/GlobalMem.h"
#include "processing/MMPCM.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

namespace {

// Messages of the EMMPlugInError exceptions raised by OpenModules, SelectModule, InitModule and
// RestartModule.
const char* const UnableToOpenModule = "Unable to open Module";
const char* const InvalidModuleIndex = "Invalid Module index";
const char* const UnableToInitialiseModule = "Unable to initialise Module";
const char* const UnableToRestartModule = "Unable to restart Module";

// Refills in one pull that may give nothing back before the rest of the pull is silence: a
// module may hold a few blocks back, but one that swallows everything must not starve the output.
constexpr int MaxRefillsWithoutOutput = 8;

// Calls into a module keep the program's floating-point environment: a module may change the
// rounding or the exception masks and leave them so. Exceptions count as failure.
template <typename Call> bool CallModule(Call&& call) {
    std::fenv_t saved;
    std::fegetenv(&saved);
    bool ok = true;
    try {
        call();
    } catch (...) {
        ok = false; // a module's failure is the host's answer, not the program's error
    }
    // Restored after a throw as well as after a normal return, so a failed call leaves no changed
    // rounding mode behind.
    std::fesetenv(&saved);
    return ok;
}

// The entry point of a loaded library in the order the host looks them up, with the layout of
// the modules it gives.
TDSPGetHeaderProc FindEntryPoint(const TSharedLibrary& library, TPlugInLayout& layout) {
    struct Entry {
        const char* name;
        TPlugInLayout layout;
    };
    // Earlier entries win: a library that exports both a block and a sample entry point is taken
    // as block layout.
    static constexpr Entry entries[] = {
        {DSP_ENTRY_BLOCK, TPlugInLayout::Block},
        {DSP_ENTRY_BLOCK_ALT, TPlugInLayout::Block},
        {DSP_ENTRY_SAMPLE, TPlugInLayout::Sample},
    };
    for (const Entry& entry : entries) {
        // layout is written only when a symbol is found; when none is, the caller's initial value
        // stays.
        if (void* symbol = library.Symbol(entry.name)) {
            layout = entry.layout;
            return reinterpret_cast<TDSPGetHeaderProc>(symbol);
        }
    }
    return nullptr;
}

// The library's header when it is one the host takes, else nullptr.
TDSPHeader* CallEntryPoint(TDSPGetHeaderProc entry) {
    TDSPHeader* header = nullptr;
    if (!CallModule([&] { header = entry(); }))
        return nullptr;
    // A null header and one below DSP_MIN_HEADER_VERSION are refused alike, so the caller cannot
    // tell them apart.
    if (header == nullptr || header->Version < DSP_MIN_HEADER_VERSION)
        return nullptr;
    return header;
}

// nullptr when the header has no GetModuleProc, when the call throws, or when the library gives no
// record at that index; any of these ends the scans in LoadPlugIn and OpenModules.
void* ModuleRecord(TDSPHeader* header, int32_t index) {
    void* record = nullptr;
    if (header->GetModuleProc == nullptr ||
        !CallModule([&] { record = header->GetModuleProc(index); }))
        return nullptr;
    return record;
}

// Both layouts begin with the description.
std::string ModuleName(void* record) {
    // Reads the record's first field as a char pointer, whichever layout the record has; a null
    // description becomes an empty name.
    const char* text = *static_cast<const char* const*>(record);
    return text != nullptr ? text : "";
}

bool IsValid16BitPCM(const WAVEFORMATEX* format) {
    return IsValidPCMFormat(format) && format->wBitsPerSample == 16;
}

// memcpy rather than a pointer cast, so a sample may sit at any byte offset in the buffer.
int16_t LoadSample(const char* at) {
    int16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void StoreSample(char* at, int16_t value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace

TMMDSPPlugin::TMMDSPPlugin(TMMComponentOwner* owner) : TMMDSPComponent(owner) {
    SetPublishedLinks(plInput | plOutput);
}

TMMDSPPlugin::~TMMDSPPlugin() = default;

// Unloading first quits the modules; the buffers are then freed under lock_ so no pull or push is
// using them.
void TMMDSPPlugin::Destroying() {
    UnloadPlugIn();
    {
        std::lock_guard lock(lock_);
        FreeBuffers();
    }
    TMMDSPComponent::Destroying();
}

// Registers a factory under the class name, so described components can create the host.
void RegisterPlugInClass() {
    RegisterComponentClass("TMMDSPPlugin", [](TMMComponentOwner* owner) -> TMMComponent* {
        return new TMMDSPPlugin(owner);
    });
}

// ---- the library --------------------------------------------------------------------------

bool TMMDSPPlugin::LoadPlugIn(const std::string& FileName) {
    std::lock_guard lock(lock_);
    // The old record is dropped before the scan, so a failed load leaves no library at all rather
    // than the previous one.
    UnloadPlugIn();
    loadError_.clear();
    const std::string path = ResolveLibraryPath(FileName);
    // After the scan only the names, path and layout are kept in plugIn_; Header and the module
    // pointers stay null until OpenModules loads the library again.
    TSharedLibrary library; // unloaded again when the scan is over, whatever it found
    if (!library.Load(path)) {
        loadError_ = library.Error();
        return false;
    }
    TPlugInLayout layout = TPlugInLayout::Block;
    const TDSPGetHeaderProc entry = FindEntryPoint(library, layout);
    if (entry == nullptr) {
        loadError_ = path + " is no effect module: it offers none of the module entry points";
        return false;
    }
    TDSPHeader* header = CallEntryPoint(entry);
    if (header == nullptr) {
        loadError_ = path + " gives no module header this program can use";
        return false;
    }
    auto record = std::make_unique<TPlugInDSP>();
    record->FileName = path;
    record->Description = header->DescriptionText != nullptr ? header->DescriptionText : "";
    record->Layout = layout;
    // Stops at the first index without a record or at MaxPlugInModules: a library answering
    // indices 0, 1 and 2 gives Count 3.
    while (record->Count < MaxPlugInModules) {
        void* module = ModuleRecord(header, record->Count);
        if (module == nullptr)
            break;
        record->Entries[static_cast<std::size_t>(record->Count++)].Name = ModuleName(module);
    }
    // plugIn_ is replaced only on success, with Loaded still false.
    plugIn_ = std::move(record);
    return true;
}

void TMMDSPPlugin::OpenModules() {
    std::lock_guard lock(lock_);
    // Nothing scanned or already open: nothing to do, so both Open and InitModule may call it.
    if (!plugIn_ || plugIn_->Loaded)
        return;
    TSharedLibrary library;
    TPlugInLayout layout = TPlugInLayout::Block;
    TDSPGetHeaderProc entry = nullptr;
    TDSPHeader* header = nullptr;
    // The entry point is looked up again, and the layout found now is the one stored.
    if (library.Load(plugIn_->FileName) && (entry = FindEntryPoint(library, layout)) != nullptr)
        header = CallEntryPoint(entry);
    if (header == nullptr)
        throw EMMPlugInError(UnableToOpenModule); // the library is freed with `library`
    // Every entry is cleared before binding, so an index the library no longer answers keeps no
    // pointer from before.
    for (TPlugInEntry& item : plugIn_->Entries) {
        item.Initialized = false;
        item.Module = nullptr;
        item.Module2 = nullptr;
    }
    for (int32_t index = 0; index < MaxPlugInModules; ++index) {
        void* module = ModuleRecord(header, index);
        if (module == nullptr)
            break;
        TPlugInEntry& item = plugIn_->Entries[static_cast<std::size_t>(index)];
        if (layout == TPlugInLayout::Sample) {
            auto* record = static_cast<TDSPSampleModule*>(module);
            // Each record gets the parent window and the library handle before InitEntry calls any
            // of its procedures.
            record->ParentWindow = parentWindow_;
            record->LibraryHandle = library.Handle();
            item.Module2 = record;
        } else {
            auto* record = static_cast<TDSPBlockModule*>(module);
            record->ParentWindow = parentWindow_;
            record->LibraryHandle = library.Handle();
            item.Module = record;
        }
    }
    plugIn_->Header = header;
    plugIn_->Layout = layout;
    // The loaded library moves into the record and stays loaded until UnloadPlugIn frees Handle.
    plugIn_->Handle = std::move(library);
    plugIn_->Loaded = true;
}

// Only the index is stored; the entry is neither opened nor initialised here.
TPlugInDSP* TMMDSPPlugin::SelectModule(int32_t Index) {
    std::lock_guard lock(lock_);
    if (!plugIn_ || Index < 0 || Index >= plugIn_->Count)
        throw EMMPlugInError(InvalidModuleIndex);
    moduleIndex_ = Index;
    return plugIn_.get();
}

// nullptr when no library is scanned or moduleIndex_ is out of range, as it is after a library
// with fewer modules replaces one with more.
TPlugInEntry* TMMDSPPlugin::SelectedEntry() const {
    if (!plugIn_ || moduleIndex_ < 0 || moduleIndex_ >= plugIn_->Count)
        return nullptr;
    return &plugIn_->Entries[static_cast<std::size_t>(moduleIndex_)];
}

// Without a format the module is told 22050 Hz mono. BlockSamples counts frames of 16-bit samples:
// a 4096-byte buffer in stereo gives 4096 / (2 * 2) = 1024.
void TMMDSPPlugin::SetBlockFormat(TDSPBlockModule* module, int32_t bytes) const {
    const WAVEFORMATEX* format = GetPWaveFormat();
    module->SampleRate = format != nullptr ? static_cast<int32_t>(format->nSamplesPerSec) : 22050;
    module->Channels = format != nullptr ? format->nChannels : 1;
    module->BlockSamples = bytes / (std::max(module->Channels, 1) * 2);
}

bool TMMDSPPlugin::InitEntry(TPlugInEntry& entry, int32_t bytes) {
    // Already initialised, or no buffer size: the state is returned without calling the module
    // again.
    if (entry.Initialized || bytes <= 0)
        return entry.Initialized;
    int32_t result = -1;
    bool called = false;
    if (TDSPBlockModule* blockModule = entry.Module) {
        SetBlockFormat(blockModule, bytes);
        if (blockModule->InitProc != nullptr)
            called = CallModule([&] { result = blockModule->InitProc(blockModule); });
    } else if (TDSPSampleModule* sampleModule = entry.Module2) {
        if (sampleModule->InitProc != nullptr)
            called = CallModule([&] { result = sampleModule->InitProc(sampleModule); });
    }
    // Initialised only when InitProc exists, returns without throwing and gives 0.
    entry.Initialized = called && result == 0;
    // A fresh initialisation counts as a module at rest, so the next restart of a sample module
    // skips the silence feed.
    if (entry.Initialized)
        moduleDirty_ = false;
    return entry.Initialized;
}

void TMMDSPPlugin::InitModule() {
    std::lock_guard lock(lock_);
    if (SelectedEntry() == nullptr)
        return;
    OpenModules();
    // OpenModules may throw before initialisation is tried.
    if (!InitEntry(*SelectedEntry(), GetBufferSize()))
        throw EMMPlugInError(UnableToInitialiseModule);
    // The restart clears the re-blocking state even for an entry that was already initialised.
    RestartModule();
}

void TMMDSPPlugin::RestartModule() {
    std::lock_guard lock(lock_);
    TPlugInEntry* entry = SelectedEntry();
    if (entry == nullptr || !entry->Initialized)
        return;
    // Stream state is cleared before the module is told anything, so no output from before the
    // restart is handed on.
    ResetStream();
    const int32_t bytes = GetBufferSize();
    // Without a buffer size there is no block layout to give the module, so it is left as it is.
    if (bytes <= 0)
        return;
    if (TDSPBlockModule* blockModule = entry->Module) {
        SetBlockFormat(blockModule, bytes);
        int32_t result = 0; // a module without RestartProc restarts by itself
        if (blockModule->RestartProc != nullptr &&
            !CallModule([&] { result = blockModule->RestartProc(blockModule); }))
            result = -1;
        if (result != 0)
            throw EMMPlugInError(UnableToRestartModule);
        moduleDirty_ = false;
    } else if (entry->Module2 != nullptr) {
        // The sample layout has no restart procedure; silence is fed through it instead.
        SettleSampleModule(*entry);
    }
}

void TMMDSPPlugin::SettleSampleModule(TPlugInEntry& entry) {
    TDSPSampleModule* module = entry.Module2;
    const WAVEFORMATEX* format = GetPWaveFormat();
    // Runs only when the module has processed audio since it last came to rest and the host is
    // open with a 16-bit PCM format.
    if (!moduleDirty_ || !ready_ || module->ProcessSamplesProc == nullptr ||
        !IsValid16BitPCM(format))
        return;
    // At 44100 Hz with 1024-frame blocks, settleFrames is 44100 * 1000 / 1000 = 44100, so at most
    // 44 blocks are fed before fed passes it.
    const int32_t chunkFrames = bufferBytes_ / frameBytes_;
    const int64_t settleFrames =
        static_cast<int64_t>(format->nSamplesPerSec) * SettleMilliseconds / 1000;
    auto* samples = reinterpret_cast<int16_t*>(work_.lpData);
    const auto blockSamples = static_cast<std::size_t>(chunkFrames) * format->nChannels;
    for (int64_t fed = 0; fed < settleFrames && chunkFrames > 0; fed += chunkFrames) {
        // The room a module may fill: twice the block.
        std::memset(work_.lpData, 0, static_cast<std::size_t>(bufferBytes_) * 2);
        int32_t given = 0;
        // A throwing module ends the feed; it is still marked at rest below.
        if (!CallModule([&] {
                given =
                    module->ProcessSamplesProc(module, samples, chunkFrames, 16, format->nChannels,
                                               static_cast<int32_t>(format->nSamplesPerSec));
            }))
            break;
        // Done once a whole block comes back silent: nothing of the last sound is left in the
        // module's lines. This is the Play path, so it ends as soon as it can (usually after
        // two blocks); a module whose tail never falls silent gets the whole second.
        const bool wholeBlock = given >= chunkFrames;
        // A shorter return never ends the feed, even when all its samples are zero.
        if (wholeBlock && std::all_of(samples, samples + blockSamples,
                                      [](int16_t sample) { return sample == 0; }))
            break;
    }
    std::memset(work_.lpData, 0, static_cast<std::size_t>(bufferBytes_) * 2);
    moduleDirty_ = false;
}

void TMMDSPPlugin::UnloadPlugIn() {
    std::lock_guard lock(lock_);
    if (!plugIn_)
        return;
    // QuitProc goes to whichever layout is bound; an entry never initialised is not quit.
    for (TPlugInEntry& entry : plugIn_->Entries) {
        if (entry.Initialized) {
            // A module that fails to quit is still let go.
            if (entry.Module != nullptr && entry.Module->QuitProc != nullptr)
                CallModule([&] { entry.Module->QuitProc(entry.Module); });
            else if (entry.Module2 != nullptr && entry.Module2->QuitProc != nullptr)
                CallModule([&] { entry.Module2->QuitProc(entry.Module2); });
        }
        entry.Initialized = false;
        entry.Module = nullptr;
        entry.Module2 = nullptr;
    }
    plugIn_->Loaded = false;
    plugIn_->Header = nullptr;
    // The library is freed only after every QuitProc has returned.
    plugIn_->Handle.Free();
    plugIn_.reset();
    moduleDirty_ = false;
    // With wasActive_ false, the next active pull starts the stream over from the input side.
    wasActive_ = false;
}

bool TMMDSPPlugin::IsLoaded() const {
    std::lock_guard lock(lock_);
    return plugIn_ != nullptr;
}

bool TMMDSPPlugin::IsInitialized() const {
    std::lock_guard lock(lock_);
    const TPlugInEntry* entry = SelectedEntry();
    return entry != nullptr && entry->Initialized;
}

void TMMDSPPlugin::SetEnabled(bool value) {
    // The next pull reads it and fades toward the side it chooses.
    enabled_.store(value, std::memory_order_relaxed);
}

bool TMMDSPPlugin::Ready() const {
    std::lock_guard lock(lock_);
    return ready_;
}

bool TMMDSPPlugin::Active() const {
    const TPlugInEntry* entry = SelectedEntry();
    // plugIn_ is not null whenever SelectedEntry returned an entry, so the Loaded read follows
    // that check.
    return ready_ && entry != nullptr && plugIn_->Loaded && entry->Initialized;
}

// ---- format and state ---------------------------------------------------------------------

void TMMDSPPlugin::SetPWaveFormat(const WAVEFORMATEX* format) {
    // At design time any format is stored, so a component can be described before a usable one is
    // set.
    if (format != nullptr && !IsDesigning() && !IsValid16BitPCM(format))
        throw EMMPlugInError(LoadResStr(SInvalidWaveFormat));
    TMMDSPComponent::SetPWaveFormat(format);
}

void TMMDSPPlugin::Open() {
    // The base opens first; the blocks are then sized from GetBufferSize and the format.
    TMMDSPComponent::Open();
    std::lock_guard lock(lock_);
    const WAVEFORMATEX* format = GetPWaveFormat();
    // Not 16-bit PCM: ready_ stays false, Active is false and every pull passes the input through.
    if (ready_ || !IsValid16BitPCM(format))
        return;
    const int32_t bytes = GetBufferSize();
    if (bytes <= 0)
        return;
    try {
        work_ = TMMChainHdr{};
        // work_ and pushBlock_ get twice the buffer size so a module that returns more frames than
        // it was given has room; dry_ holds only one input block.
        work_.lpData = static_cast<char*>(GlobalAllocMem(static_cast<std::size_t>(bytes) * 2));
        work_.dwBufferLength = static_cast<uint32_t>(bytes);
        dry_ = static_cast<char*>(GlobalAllocMem(static_cast<std::size_t>(bytes)));
        pushBlock_ = static_cast<char*>(GlobalAllocMem(static_cast<std::size_t>(bytes) * 2));
    } catch (...) {
        // Frees whatever was allocated before the throw; ready_ stays false.
        FreeBuffers();
        throw;
    }
    bufferBytes_ = bytes;
    frameBytes_ = 2 * format->nChannels; // 16-bit samples, whatever nBlockAlign claims
    // FadeMilliseconds in frames, at least 1: 44100 Hz gives 44100 * 20 / 1000 = 882.
    fadeFrames_ = std::max<int32_t>(1, static_cast<int32_t>(format->nSamplesPerSec) *
                                           FadeMilliseconds / 1000);
    ready_ = true;
    ResetStream();
    StartHeard();
    // Opens the scanned library's modules, if any; the selected one is not initialised here.
    OpenModules();
}

void TMMDSPPlugin::FreeBuffers() {
    GlobalFreeTyped(work_.lpData);
    GlobalFreeTyped(dry_);
    GlobalFreeTyped(pushBlock_);
    work_ = TMMChainHdr{};
    bufferBytes_ = 0;
    dryBytes_ = dryPos_ = workPos_ = 0;
}

void TMMDSPPlugin::Close() {
    {
        std::lock_guard lock(lock_);
        if (ready_) {
            ready_ = false;
            FreeBuffers();
        }
    }
    TMMDSPComponent::Close();
}

void TMMDSPPlugin::Start() {
    {
        std::lock_guard lock(lock_);
        ResetStream();
        StartHeard();
        // The module is restarted only on the first Start after construction or a Stop, so
        // repeated Starts do not settle it again.
        if (!moduleStarted_) {
            RestartModule();
            moduleStarted_ = true;
        }
    }
    TMMDSPComponent::Start();
}

void TMMDSPPlugin::Stop() {
    {
        std::lock_guard lock(lock_);
        // The next Start will restart the module.
        moduleStarted_ = false;
    }
    TMMDSPComponent::Stop();
}

void TMMDSPPlugin::Reset() {
    {
        std::lock_guard lock(lock_);
        ResetStream();
        StartHeard();
        // Unlike Start, Reset restarts the module every time.
        RestartModule();
    }
    TMMDSPComponent::Reset();
}

void TMMDSPPlugin::ResetStream() {
    work_.dwBytesRecorded = 0;
    // The loop wrap is cleared too, so one seen before the reset is not passed on.
    work_.dwLoopWrapped = 0;
    workPos_ = 0;
    workMore_ = false;
    endOfData_ = false;
    dryBytes_ = 0;
    dryPos_ = 0;
}

void TMMDSPPlugin::StartHeard() {
    // mix_ starts at its target: the first frame is heard from the side Enabled chooses, with no
    // fade.
    mix_ = enabled_.load(std::memory_order_relaxed) ? fadeFrames_ : 0;
    wasActive_ = true;
}

// ---- blocks -------------------------------------------------------------------------------

int32_t TMMDSPPlugin::ProcessBlock(char* data, int32_t bytes, int32_t capacity) {
    TPlugInEntry* entry = SelectedEntry();
    // Returns the bytes of module output left in data; 0 for no entry, an uninitialised one, no
    // bytes or a throw.
    if (entry == nullptr || !entry->Initialized || bytes <= 0)
        return 0;
    const WAVEFORMATEX* format = GetPWaveFormat();
    const int32_t frameBytes = frameBytes_;
    if (TDSPBlockModule* blockModule = entry->Module) {
        // No ProcessProc: the block passes through as it came.
        if (blockModule->ProcessProc == nullptr)
            return bytes;
        auto* samples = reinterpret_cast<int16_t*>(data);
        // The block module gets no count; the bytes handed back are the ones it was given.
        const bool done = CallModule([&] { blockModule->ProcessProc(blockModule, samples); });
        return done ? bytes : 0;
    }
    TDSPSampleModule* module = entry->Module2;
    if (module == nullptr || module->ProcessSamplesProc == nullptr)
        return bytes;
    int32_t frames = 0;
    // Marked before the call, so a throwing call also makes the next restart settle the module.
    moduleDirty_ = true;
    if (!CallModule([&] {
            frames = module->ProcessSamplesProc(module, reinterpret_cast<int16_t*>(data),
                                                bytes / frameBytes, format->wBitsPerSample,
                                                format->nChannels,
                                                static_cast<int32_t>(format->nSamplesPerSec));
        }))
        return 0;
    // A count beyond the room given (or below nothing) is the module's error; the host never
    // reads past its block.
    frames = std::clamp(frames, 0, capacity / frameBytes);
    // Stereo: frameBytes is 4; with capacity 8192, a module reporting 2000 frames keeps 8000
    // bytes, one reporting 3000 is clamped to 2048 frames.
    return frames * frameBytes;
}

void TMMDSPPlugin::Refill(PMMChainHdr request) {
    work_.dwBytesRecorded = 0;
    // A wrap the base reported on the last load is passed on to this request once.
    if (work_.dwLoopWrapped != 0) {
        request->dwLoopWrapped = MMChainTrue;
        request->dwLoopsLeft = work_.dwLoopsLeft;
        work_.dwLoopWrapped = 0;
    }
    work_.dwLooping = request->dwLooping;
    // The request's loop settings are copied into work_ for the base to follow.
    if (request->dwLooping != 0) {
        work_.dwLoopCount = request->dwLoopCount;
        work_.dwLoopsLeft = request->dwLoopsLeft;
        work_.dwLoopWrapped = 0;
    }
    work_.dwBufferLength = static_cast<uint32_t>(bufferBytes_);
    workMore_ = false;
    TMMDSPComponent::BufferLoad(&work_, workMore_);
    // Clamped to the block and cut to whole frames: 4098 bytes in stereo becomes 4096.
    int32_t got = std::clamp(static_cast<int32_t>(work_.dwBytesRecorded), 0, bufferBytes_);
    got -= got % frameBytes_;
    // An input with no more blocks, or an empty load, ends the data, so BufferLoad stops
    // refilling.
    if (!workMore_ || got == 0)
        endOfData_ = true;
    // The dry copy is taken before ProcessBlock overwrites the work block in place.
    std::memcpy(dry_, work_.lpData, static_cast<std::size_t>(got));
    dryBytes_ = got;
    dryPos_ = 0;
    work_.dwBytesRecorded =
        static_cast<uint32_t>(got > 0 ? ProcessBlock(work_.lpData, got, bufferBytes_ * 2) : 0);
    workPos_ = 0;
}

void TMMDSPPlugin::Crossfade(char* out, const char* wet, const char* dry, int32_t frames,
                             int32_t target) {
    // Samples per frame; all samples of a frame share one weight.
    const int32_t samples = frameBytes_ / 2;
    for (int32_t frame = 0; frame < frames; ++frame) {
        // mix_ steps toward target before the weight is taken, so after fadeFrames_ steps from 0
        // the weight is exactly 1; at 441 of 882 it is 0.5.
        mix_ += mix_ < target ? 1 : -1;
        // A raised cosine: no corner at either end of the fade.
        const double weight =
            0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(mix_) / fadeFrames_);
        for (int32_t sample = 0; sample < samples; ++sample) {
            const int32_t offset = frame * frameBytes_ + sample * 2;
            // Weight 0 gives the dry input, 1 the module's output.
            const double from = LoadSample(dry + offset);
            const double to = LoadSample(wet + offset);
            // A mix of two 16-bit values stays in their range.
            StoreSample(out + offset,
                        static_cast<int16_t>(std::lround(from + (to - from) * weight)));
        }
    }
}

void TMMDSPPlugin::BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) {
    std::lock_guard lock(lock_);
    // Not open or no module initialised: the input passes through untouched, and wasActive_
    // records the gap.
    if (!Active()) {
        wasActive_ = false;
        TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
        return;
    }
    if (!wasActive_) {
        // The module joins a stream already running: what it holds is from another time, and
        // what was heard so far was the input.
        ResetStream();
        mix_ = 0;
        wasActive_ = true;
    }
    lpWaveHdr->dwBytesRecorded = 0;
    // No input link: an empty block, with MoreBuffers left as the caller had it.
    if (Input() == nullptr)
        return;
    // Only whole frames are asked for: a 4098-byte buffer in stereo asks for 4096.
    const int32_t want = static_cast<int32_t>(
        std::min<uint32_t>(lpWaveHdr->dwBufferLength, INT32_MAX) / frameBytes_ * frameBytes_);
    const int32_t target = enabled_.load(std::memory_order_relaxed) ? fadeFrames_ : 0;
    int32_t pos = 0;
    int refillsWithoutOutput = 0;
    while (pos < want) {
        const int32_t wetLeft = static_cast<int32_t>(work_.dwBytesRecorded) - workPos_;
        const int32_t dryLeft = dryBytes_ - dryPos_;
        int32_t count = 0;
        // At rest on one side: a plain copy from that side, as far as it has bytes.
        if (mix_ == target) {
            const bool wet = target != 0;
            count = std::min(want - pos, wet ? wetLeft : dryLeft);
            if (count > 0) {
                std::memcpy(lpWaveHdr->lpData + pos, wet ? work_.lpData + workPos_ : dry_ + dryPos_,
                            static_cast<std::size_t>(count));
            }
        } else {
            // A fade needs frames on both sides; capping at the frames the fade has left makes it
            // end exactly on target, and the rest of the block is copied plainly.
            const int32_t frames = std::min({want - pos, wetLeft, dryLeft}) / frameBytes_;
            const int32_t fadeLeft = std::abs(target - mix_);
            count = std::min(frames, fadeLeft) * frameBytes_;
            if (count > 0) {
                Crossfade(lpWaveHdr->lpData + pos, work_.lpData + workPos_, dry_ + dryPos_,
                          count / frameBytes_, target);
            }
        }
        if (count > 0) {
            // Both streams move on together, so that they stay in step for the next switch.
            workPos_ += std::min(count, wetLeft);
            // Each advance is capped by what that side holds, since the module may give more or
            // fewer bytes than the input.
            dryPos_ += std::min(count, dryLeft);
            pos += count;
            refillsWithoutOutput = 0;
            continue;
        }
        // No bytes left and no more input: the block ends short.
        if (endOfData_)
            break;
        // After MaxRefillsWithoutOutput refills that gave nothing, the rest of the block is
        // silence.
        if (refillsWithoutOutput == MaxRefillsWithoutOutput) {
            std::memset(lpWaveHdr->lpData + pos, 0, static_cast<std::size_t>(want - pos));
            pos = want;
            break;
        }
        Refill(lpWaveHdr);
        ++refillsWithoutOutput;
    }
    // MoreBuffers stays true while the input has more, or the side being heard still holds bytes
    // not handed on.
    const bool left =
        target != 0 ? workPos_ < static_cast<int32_t>(work_.dwBytesRecorded) : dryPos_ < dryBytes_;
    MoreBuffers = workMore_ || left;
    lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(pos);
}

void TMMDSPPlugin::BufferReady(PMMChainHdr lpWaveHdr) {
    {
        std::lock_guard lock(lock_);
        const int32_t bytes = static_cast<int32_t>(lpWaveHdr->dwBytesRecorded);
        // A push is processed only while Enabled and active, and only when it fits one work block;
        // otherwise it goes on untouched.
        if (enabled_.load(std::memory_order_relaxed) && Active() && bytes > 0 &&
            bytes <= bufferBytes_) {
            // Processed aside: the module may return more than the pushed buffer holds.
            std::memcpy(pushBlock_, lpWaveHdr->lpData, static_cast<std::size_t>(bytes));
            // The output is cut to the caller's buffer room in whole frames, so no more than room
            // bytes are copied back.
            const int32_t room = static_cast<int32_t>(
                std::max(lpWaveHdr->dwBufferLength, lpWaveHdr->dwBytesRecorded));
            const int32_t result =
                std::min(ProcessBlock(pushBlock_, bytes - bytes % frameBytes_, bufferBytes_ * 2),
                         room - room % frameBytes_);
            std::memcpy(lpWaveHdr->lpData, pushBlock_, static_cast<std::size_t>(result));
            lpWaveHdr->dwBytesRecorded = static_cast<uint32_t>(result);
        }
    }
    TMMDSPComponent::BufferReady(lpWaveHdr);
}

bool TMMDSPPlugin::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    // Only a bool sets Enabled; any other value goes to the base.
    if (name == "Enabled") {
        if (const auto* flag = std::get_if<bool>(&value)) {
            SetEnabled(*flag);
            return true;
        }
    }
    return TMMDSPComponent::SetPublishedValue(name, value);
}
