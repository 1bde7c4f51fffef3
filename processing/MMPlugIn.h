// The effect host: a chain link that runs the 16-bit PCM stream through an effect module in a
// shared library (platform/DSPModule.h). It scans a library for its modules, opens them,
// initialises the selected one and hands it every block that passes, in place; a module may
// return fewer or more samples than it was given, and the host re-blocks its output to the sizes
// the chain asks for.
//
// Enabled chooses what is heard. While the host is open and its module initialised, every pulled
// block goes through the module, heard or not, so that the module's delay lines and gain
// followers always follow the stream: switching Enabled crossfades between the input and the
// module's output over 20 ms instead of jumping, and the module never plays out audio it was
// given long ago. A module that has processed audio since it was last started is brought to rest
// at the next Start or Reset: the block layout through its RestartProc, the sample layout (which
// has no restart) by silence fed through it and thrown away until a whole block comes back silent
// (a second at most). Its gain followers are not reset: they carry on from one sound to the next,
// as a broadcast processor does between items.
//
// When no module is initialised the host passes the stream through untouched, as it does when it
// is not open with a 16-bit PCM format or has no library. A module that throws loses that block;
// one that gives nothing back for several blocks in a row gets silence in its place for the rest
// of the pull, so the output is never starved.
//
// Threading: LoadPlugIn, OpenModules, SelectModule, InitModule, RestartModule and UnloadPlugIn run
// on the main thread; BufferLoad and BufferReady on the pulling or pushing thread (the output's
// service thread). They all hold the host's lock, so a module is never quit or replaced while it
// processes, and the module's functions are called by one thread at a time. The state operations
// take it too. Enabled is an atomic read once per pull; setting it never waits.
//
// Allocation: the work blocks are allocated at Open and freed at Close; a pull or push allocates
// nothing (the module's own behaviour aside).
#pragma once

#include "chain/MMDSPObj.h"
#include "platform/DSPModule.h"
#include "platform/SharedLibrary.h"
#include "platform/Threads.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

constexpr int32_t MaxPlugInModules = 100;

// Which records a library's modules are: chosen by the entry point that answered.
enum class TPlugInLayout { Block, Sample };

struct TPlugInEntry {
    std::string Name; // the module's description
    bool Initialized = false;
    TDSPBlockModule* Module = nullptr;   // block layout, while the modules are open
    TDSPSampleModule* Module2 = nullptr; // sample layout, while the modules are open
};

// One scanned library.
struct TPlugInDSP {
    std::string FileName;  // the path it was loaded from (letter case kept)
    TSharedLibrary Handle; // loaded while the modules are open
    std::string Description;
    std::array<TPlugInEntry, MaxPlugInModules> Entries;
    int32_t Count = 0;
    bool Loaded = false; // the modules are open
    TDSPHeader* Header = nullptr;
    TPlugInLayout Layout = TPlugInLayout::Block;
};

class TMMDSPPlugin : public TMMDSPComponent {
public:
    explicit TMMDSPPlugin(TMMComponentOwner* owner);
    ~TMMDSPPlugin() override;
    const char* ClassName() const override { return "TMMDSPPlugin"; }

    // Unloads any library, then scans FileName (a bare name is looked up in the program's
    // folder): true when it offers a header of version 16 or above. The library is unloaded again
    // after the scan. A missing library or one that is not an effect library gives false, and
    // LoadError() then says why (main thread, after the call).
    bool LoadPlugIn(const std::string& FileName);
    const std::string& LoadError() const { return loadError_; }
    // Loads the scanned library again and takes its module records. Nothing without a library or
    // when already open; failure raises EMMPlugInError "Unable to open Module".
    void OpenModules();
    // Selects entry Index of the scanned library; a bad index (or no library) raises
    // EMMPlugInError "Invalid Module index".
    TPlugInDSP* SelectModule(int32_t Index);
    // Opens the modules and initialises the selected one, then restarts it. An entry already
    // initialised is only restarted. Refusal raises EMMPlugInError "Unable to initialise Module".
    void InitModule();
    // Clears the re-blocking state and restarts the initialised selected module; refusal raises
    // EMMPlugInError "Unable to restart Module".
    void RestartModule();
    // Quits every initialised module and unloads the library. Never throws.
    void UnloadPlugIn();
    bool IsLoaded() const;      // a library was scanned
    bool IsInitialized() const; // and its selected entry is initialised
    // The scanned library; main thread, while nothing loads or unloads it.
    TPlugInDSP* PlugIn() const { return plugIn_.get(); }
    int32_t ModuleIndex() const { return moduleIndex_; }

    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void SetEnabled(bool value);
    // Handed to the modules as their parent window when they are opened.
    void SetParentWindow(void* window) { parentWindow_ = window; }
    // Open with a 16-bit PCM format: the work blocks exist.
    bool Ready() const;

    // Refuses a format that is not valid 16-bit PCM with EMMPlugInError "Invalid WaveFormat"
    // (except at design time); an absent format is taken.
    void SetPWaveFormat(const WAVEFORMATEX* format) override;

    void Open() override;
    void Close() override;
    void Start() override;
    void Stop() override;
    void Reset() override;
    void BufferReady(PMMChainHdr lpWaveHdr) override;
    void BufferLoad(PMMChainHdr lpWaveHdr, bool& MoreBuffers) override;

    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;

    // The crossfade of a switch of Enabled, and the most silence that brings a sample-layout
    // module to rest at Start.
    static constexpr int32_t FadeMilliseconds = 20;
    static constexpr int32_t SettleMilliseconds = 1000;

protected:
    void Destroying() override;

private:
    std::string loadError_; // main thread: written by LoadPlugIn, read after it

    // All below: under lock_.
    bool Active() const;
    TPlugInEntry* SelectedEntry() const;
    bool InitEntry(TPlugInEntry& entry, int32_t bytes);
    void SetBlockFormat(TDSPBlockModule* module, int32_t bytes) const;
    void SettleSampleModule(TPlugInEntry& entry);
    // Runs the selected module over bytes at data (room for capacity bytes); the bytes it
    // leaves, whole frames, at most capacity.
    int32_t ProcessBlock(char* data, int32_t bytes, int32_t capacity);
    // Takes the next input block into the work block and its copy, and runs the module over it.
    void Refill(PMMChainHdr request);
    // Forgets the blocks taken from the input and the module's output not yet handed on.
    void ResetStream();
    // A stream begins: the side Enabled chooses is heard from its first frame.
    void StartHeard();
    // Writes frames of the crossfade from the two streams, moving the mix toward target.
    void Crossfade(char* out, const char* wet, const char* dry, int32_t frames, int32_t target);
    void FreeBuffers();

    mutable TMMCriticalSection lock_;
    std::unique_ptr<TPlugInDSP> plugIn_;
    int32_t moduleIndex_ = 0;
    void* parentWindow_ = nullptr;
    // Written by the main thread, read once per pull; it stands alone, so relaxed order is
    // enough.
    std::atomic<bool> enabled_{true};

    bool ready_ = false;
    bool moduleStarted_ = false;
    // The selected module has processed audio since it was initialised or brought to rest.
    bool moduleDirty_ = false;
    int32_t bufferBytes_ = 0; // the work block's length: the buffer size at Open
    int32_t frameBytes_ = 4;
    int32_t fadeFrames_ = 1;
    // The module's output: work_.dwBytesRecorded bytes, workPos_ of them handed on.
    TMMChainHdr work_{};
    int32_t workPos_ = 0;
    bool workMore_ = false;
    bool endOfData_ = false;
    // The input of the last refill as it came, for the crossfade and while not Enabled.
    char* dry_ = nullptr;
    int32_t dryBytes_ = 0;
    int32_t dryPos_ = 0;
    // 0 = the input is heard, fadeFrames_ = the module's output; in between, a crossfade.
    int32_t mix_ = 0;
    bool wasActive_ = false;
    char* pushBlock_ = nullptr; // room for a pushed block and what the module makes of it
};

// Makes "TMMDSPPlugin" known to descriptions of components.
void RegisterPlugInClass();
