// The effect host with small effect libraries built for these tests (TestModules.cpp): scanning,
// opening and initialising modules, re-blocking what they return, failing modules, passing the
// stream through, and switching Enabled while the stream runs.
#include "chain/MMMsgs.h"
#include "platform/SharedLibrary.h"
#include "processing/MMPlugIn.h"
#include "support/WavFixture.h"
#include "tests/processing/TestModules.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;

// Builds the path of one built test library from the build-time folder TESSARO_TEST_MODULE_DIR, so
// "two" gives <folder>/testmodule-two.so.
std::string ModulePath(const char* name) {
    return std::string(TESSARO_TEST_MODULE_DIR) + "/testmodule-" + name + ".so";
}

// Keeps a test library loaded for the test's length and reads its log.
class ModuleLog {
public:
    // Opens the library itself before the host does. A second dlopen of the same file shares the
    // loaded image, so the host's calls land in this same log. The extra reference also keeps the
    // log's values alive while the host unloads and reloads the library.
    explicit ModuleLog(const std::string& path) {
        handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw std::runtime_error(::dlerror());
        auto proc = reinterpret_cast<TTestModuleLogProc>(::dlsym(handle_, "TestModuleLog"));
        // The exported TestModuleLog hands back the library's own log, which is then cleared so
        // counts start from zero for this test; the object must therefore be made before the host
        // first loads the library.
        log_ = proc();
        *log_ = TTestModuleLog{};
    }
    // Drops only this object's reference; the host's own load and unload are counted separately by
    // the loader.
    ~ModuleLog() { ::dlclose(handle_); }
    // Copying is barred so that each dlopen is matched by exactly one dlclose.
    ModuleLog(const ModuleLog&) = delete;
    ModuleLog& operator=(const ModuleLog&) = delete;
    // Gives the tests read-only access to the counters and the last values the module was called
    // with.
    const TTestModuleLog* operator->() const { return log_; }

private:
    void* handle_ = nullptr;
    TTestModuleLog* log_ = nullptr;
};

// RTLD_NOLOAD returns a handle only when the file is already mapped, and then it counts as a
// reference, hence the dlclose. It loads nothing itself, so it can check that the host released a
// library.
bool IsResident(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr)
        ::dlclose(handle);
    return handle != nullptr;
}

// A stereo counting ramp: every frame is told apart from its neighbours.
int16_t Ramp(int64_t frame, int channel) {
    // Going through uint16_t wraps the value modulo 65536 before the signed cast, so large frame
    // numbers never overflow; frame 2, channel 1 gives 6 + 12345 = 12351.
    return static_cast<int16_t>(static_cast<uint16_t>(frame * 3 + channel * 12345));
}

// Hands out frames of a signal, endlessly or up to a count.
class SignalSource : public TMMDSPComponent {
public:
    // Publishes only an output link and a fixed format, so the host under test sees it as its
    // upstream input.
    SignalSource(TMMComponentOwner* owner, const WAVEFORMATEX& format) : TMMDSPComponent(owner) {
        SetPublishedLinks(plOutput);
        SetPWaveFormat(&format);
    }
    // Fills as many whole stereo 16-bit frames as the buffer holds, at 4 bytes each. When total is
    // set, the count is cut to what remains; with total 2148 and next 2048, a 4096-byte request
    // gets 100 frames, 400 bytes and more false.
    void BufferLoad(PMMChainHdr header, bool& more) override {
        // Fixed at two to match the stereo format given in the constructor; 4-byte frames below
        // rely on it.
        const int channels = 2;
        int64_t frames = header->dwBufferLength / 4;
        if (total >= 0)
            frames = std::min(frames, total - next);
        auto* samples = reinterpret_cast<int16_t*>(header->lpData);
        for (int64_t i = 0; i < frames; ++i)
            for (int channel = 0; channel < channels; ++channel)
                samples[i * channels + channel] = signal(next + i, channel);
        next += frames;
        header->dwBytesRecorded = static_cast<uint32_t>(frames * 4);
        // The end is reported with the last non-empty block itself, not with a following empty
        // one.
        more = frames > 0 && (total < 0 || next < total);
    }
    // The function that gives each sample; tests swap in Tone to check the delay module and the
    // crossfade.
    std::function<int16_t(int64_t frame, int channel)> signal = Ramp;
    // A limit on the total number of frames produced; -1 means the source never ends.
    int64_t total = -1; // frames; -1: endless
    // The next frame to be produced; tests reset it to start a run again from frame 0.
    int64_t next = 0;
};

// One pull's result: the samples actually recorded and the more flag the host returned.
struct Pulled {
    std::vector<int16_t> samples;
    bool more = false;
};

// Each test gets a fresh owner, source and host, with the host pulling from the source.
struct PlugInTest : ::testing::Test {
    TMMComponentOwner owner;
    SignalSource* source = new SignalSource(&owner, PcmFormat(2, 44100, 16));
    TMMDSPPlugin* host = new TMMDSPPlugin(&owner);

    // 4096 bytes is 1024 stereo 16-bit frames; the block test checks that the module is asked for
    // exactly that block size.
    void SetUp() override {
        host->SetInput(source);
        host->SetBufferSize(4096);
    }

    // As the program does it: load, open, select, initialise; then the chain opens and starts.
    void Play(const std::string& library, int module) {
        // A failing ASSERT here returns only from Play, not from the calling test.
        ASSERT_TRUE(host->LoadPlugIn(library));
        host->OpenModules();
        host->SelectModule(module);
        host->InitModule();
        host->Open();
        host->Start();
    }

    // The buffer is filled with a pattern and given one spare element; only the dwBytesRecorded /
    // 2 samples the host reports are kept, so a 3000-byte pull keeps at most 1500 samples.
    Pulled Pull(uint32_t bytes) {
        std::vector<int16_t> data(bytes / 2 + 1, 0x5555);
        TMMChainHdr header{};
        header.lpData = reinterpret_cast<char*>(data.data());
        header.dwBufferLength = bytes;
        Pulled pulled;
        host->BufferLoad(&header, pulled.more);
        data.resize(header.dwBytesRecorded / 2);
        pulled.samples = std::move(data);
        return pulled;
    }

    // Pulls blocks of `bytes` until the stream ends; every block before the last is full.
    std::vector<int16_t> PullToEnd(uint32_t bytes) {
        std::vector<int16_t> all;
        // The cap makes a stream that never ends fail the test instead of hanging it.
        for (int pulls = 0; pulls < 100000; ++pulls) {
            const Pulled pulled = Pull(bytes);
            all.insert(all.end(), pulled.samples.begin(), pulled.samples.end());
            // An empty block or more false ends the stream, and the final block may be short, so
            // the size check below is made only for blocks that have a successor.
            if (!pulled.more || pulled.samples.empty())
                return all;
            EXPECT_EQ(pulled.samples.size() * 2, bytes) << "pull " << pulls << " not filled";
        }
        ADD_FAILURE() << "the stream did not end";
        return all;
    }
};

// Expands a list of frame numbers into interleaved stereo Ramp samples: {0, 2} gives Ramp(0,0),
// Ramp(0,1), Ramp(2,0), Ramp(2,1).
std::vector<int16_t> RampFrames(const std::vector<int64_t>& frames) {
    std::vector<int16_t> samples;
    for (int64_t frame : frames) {
        samples.push_back(Ramp(frame, 0));
        samples.push_back(Ramp(frame, 1));
    }
    return samples;
}

// Loading only scans: the record keeps the description and module names, while the library is
// unloaded and no module is initialised.
TEST_F(PlugInTest, ScanningListsTheModulesAndLetsTheLibraryGo) {
    const std::string path = ModulePath("two");
    ASSERT_TRUE(host->LoadPlugIn(path));
    EXPECT_FALSE(IsResident(path)) << "the library stayed loaded after the scan";
    ASSERT_TRUE(host->IsLoaded());
    EXPECT_FALSE(host->IsInitialized());
    const TPlugInDSP* plugIn = host->PlugIn();
    EXPECT_EQ(plugIn->Count, 2);
    EXPECT_EQ(plugIn->Description, "Two modules");
    EXPECT_EQ(plugIn->Entries[0].Name, "First module");
    EXPECT_EQ(plugIn->Entries[1].Name, "Second module");
    // Selecting returns the scanned record itself, and the index is stored.
    EXPECT_EQ(host->SelectModule(1), plugIn);
    EXPECT_EQ(host->ModuleIndex(), 1);
    // Both ends are out of range for two modules. Each throws, and the earlier choice of 1 stays
    // in place.
    for (int32_t bad : {2, -1}) {
        try {
            host->SelectModule(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const EMMPlugInError& error) {
            EXPECT_STREQ(error.what(), "Invalid Module index");
        }
    }
    EXPECT_EQ(host->ModuleIndex(), 1);
}

TEST_F(PlugInTest, ALibraryThatIsNoEffectLibraryGivesNoRecord) {
    // One library has a header version that is too old, one has no entry point at all, and one
    // does not exist; each must fail the same way.
    for (const std::string& path : {ModulePath("old"), ModulePath("none"), ModulePath("absent")}) {
        SCOPED_TRACE(path);
        // A good library is loaded first in each round, so the checks below also show that a
        // failed load drops the earlier record.
        ASSERT_TRUE(host->LoadPlugIn(ModulePath("two")));
        // The library loaded before is let go first.
        EXPECT_FALSE(host->LoadPlugIn(path));
        EXPECT_FALSE(host->IsLoaded());
        EXPECT_THROW(host->SelectModule(0), EMMPlugInError);
    }
}

// A name with no folder part is resolved against the folder of the test program, and the record
// keeps the full path.
TEST_F(PlugInTest, ABareNameIsLookedUpInTheProgramsFolder) {
    // The test libraries are built beside this program.
    EXPECT_TRUE(host->LoadPlugIn("testmodule-two.so"));
    EXPECT_EQ(host->PlugIn()->FileName, ModulePath("two"));
}

// A module is code that runs as whoever starts the player: one that another user could have put
// in place (through the file, its folder or that folder's parent) is not loaded, and the reason
// names what another user may write.
TEST_F(PlugInTest, AModuleAnotherUserCouldHavePutThereIsNotLoaded) {
    namespace fs = std::filesystem;
    constexpr uid_t kOtherUser = 65534; // nobody
    constexpr gid_t kOtherGroup = 65534;
    // Two cases need to give a file to another owner, which only root may do; they are skipped
    // otherwise.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        // Changes the layout base/lib/tessaro/rev_oru.so; returns the entry the reason names.
        std::function<fs::path(const fs::path& base)> change;
        bool needsRoot = false;
    };
    // Returns the path it changed, so each case can hand back the entry its reason should name.
    const auto chmod = [](const fs::path& path, mode_t mode) {
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    };
    const Case cases[] = {
        {"the module's folder is writable by every user",
         [&](const fs::path& base) { return chmod(base / "lib/tessaro", 0777); }},
        {"the module's folder is a sticky shared folder",
         [&](const fs::path& base) { return chmod(base / "lib/tessaro", 01777); }},
        {"the folder above it is writable by every user",
         [&](const fs::path& base) { return chmod(base / "lib", 0777); }},
        {"the module itself is writable by every user",
         [&](const fs::path& base) { return chmod(base / "lib/tessaro/rev_oru.so", 0666); }},
        {"the module is a link into a shared folder",
         [&](const fs::path& base) {
             // The module's real file moves into a sticky folder open to all users, and the old
             // name becomes a link to it; the reason must name that folder, not the link.
             fs::create_directory(base / "shared");
             chmod(base / "shared", 01777);
             fs::rename(base / "lib/tessaro/rev_oru.so", base / "shared/rev_oru.so");
             fs::create_symlink(base / "shared/rev_oru.so", base / "lib/tessaro/rev_oru.so");
             return base / "shared";
         }},
        {"the module belongs to another user",
         [&](const fs::path& base) {
             const fs::path module = base / "lib/tessaro/rev_oru.so";
             // A group of -1 leaves the group unchanged, so only the owner moves to the other
             // user.
             EXPECT_EQ(::chown(module.c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
             return module;
         },
         true},
        {"the module's folder is writable by another group",
         [&](const fs::path& base) {
             const fs::path folder = base / "lib/tessaro";
             // An owner of -1 keeps the owner; the folder gets another group and then group write
             // with mode 0775.
             EXPECT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
             return chmod(folder, 0775);
         },
         true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        if (test.needsRoot && !root)
            continue; // only root can give a file away
        // Each case builds its own fresh layout in a new temporary folder, so no earlier change
        // leaks into it.
        TempDir dir;
        const fs::path base = dir.Path("prefix");
        fs::create_directories(base / "lib/tessaro");
        fs::copy_file(ModulePath("two"), base / "lib/tessaro/rev_oru.so");
        const std::string module = (base / "lib/tessaro/rev_oru.so").string();
        // The untouched layout loads first, which shows that each change alone is what makes the
        // same file be refused.
        ASSERT_TRUE(host->LoadPlugIn(module)) << "the private layout";
        const fs::path named = test.change(base);

        EXPECT_FALSE(host->LoadPlugIn(module));
        EXPECT_FALSE(host->IsLoaded());
        // The shared-library loader is checked directly as well, to read the reason it gives.
        TSharedLibrary library;
        EXPECT_FALSE(library.Load(module));
        // The expected path is made canonical because the error names the resolved entry; symlinks
        // in the temporary path would otherwise break the match.
        EXPECT_NE(library.Error().find(fs::canonical(named).string()), std::string::npos)
            << library.Error();
        // The trust check alone must also report a problem for the same module path.
        EXPECT_NE(LibraryTrustProblem(module), "");
    }
}

// The scan releases the library, so the file can be removed afterwards; opening the modules then
// has nothing to load and must fail without initialising anything.
TEST_F(PlugInTest, ALibraryGoneSinceTheScanCannotBeOpened) {
    TempDir dir;
    // In a folder of its own: the temporary folder's parent may be written by every user.
    std::filesystem::create_directory(dir.Path("modules"));
    const std::filesystem::path copy = dir.Path("modules/gone.so");
    std::filesystem::copy_file(ModulePath("two"), copy);
    ASSERT_TRUE(host->LoadPlugIn(copy.string()));
    std::filesystem::remove(copy);
    try {
        host->OpenModules();
        ADD_FAILURE() << "opened";
    } catch (const EMMPlugInError& error) {
        EXPECT_STREQ(error.what(), "Unable to open Module");
    }
    EXPECT_FALSE(host->IsInitialized());
}

TEST_F(PlugInTest, InitialisingTwiceOnlyRestartsAndUnloadingQuits) {
    {
        SCOPED_TRACE("block layout");
        const ModuleLog log(ModulePath("block"));
        // Only the address matters: it is handed to the module and compared in the sample-layout
        // block.
        int window = 0;
        host->SetParentWindow(&window);
        ASSERT_TRUE(host->LoadPlugIn(ModulePath("block")));
        host->SelectModule(0);
        host->InitModule();
        // Before the chain opens: the format held and the buffer size asked for.
        EXPECT_EQ(log->lastRate, 44100);
        EXPECT_EQ(log->lastChannels, 2);
        EXPECT_EQ(log->lastBlockSamples, 1024);
        // The two InitModule calls together give one Init and two Restarts, so a second
        // initialisation restarts the module instead of initialising it again.
        host->InitModule();
        EXPECT_TRUE(host->IsInitialized());
        EXPECT_EQ(log->inits[0], 1);
        EXPECT_EQ(log->restarts, 2);
        // Unloading quits the initialised module once.
        host->UnloadPlugIn();
        EXPECT_EQ(log->quits[0], 1);
        EXPECT_FALSE(host->IsLoaded());
    }
    {
        SCOPED_TRACE("sample layout");
        const ModuleLog log(ModulePath("sample"));
        int window = 0;
        host->SetParentWindow(&window);
        Play(ModulePath("sample"), TestIdentity);
        // An InitModule after Play leaves the sample-layout module's Init count at one.
        host->InitModule();
        EXPECT_EQ(log->inits[TestIdentity], 1);
        EXPECT_EQ(log->parentWindow, &window);
        // The module must also be given a handle to the library it came from.
        EXPECT_NE(log->libraryHandle, nullptr);
        host->UnloadPlugIn();
        EXPECT_EQ(log->quits[TestIdentity], 1);
    }
}

TEST_F(PlugInTest, AModuleThatRefusesToStartIsReported) {
    const ModuleLog log(ModulePath("sample"));
    ASSERT_TRUE(host->LoadPlugIn(ModulePath("sample")));
    // This module's Init returns nonzero, which the host must turn into an error.
    host->SelectModule(TestRefuses);
    try {
        host->InitModule();
        ADD_FAILURE() << "initialised";
    } catch (const EMMPlugInError& error) {
        EXPECT_STREQ(error.what(), "Unable to initialise Module");
    }
    EXPECT_FALSE(host->IsInitialized());
    host->UnloadPlugIn();
    // Quit must be called only for a module whose Init succeeded.
    EXPECT_EQ(log->quits[TestRefuses], 0) << "a module that never started was quit";
}

TEST_F(PlugInTest, TheHostFillsEveryRequestWhateverTheModuleReturns) {
    struct Case {
        const char* library;
        int module;
        std::function<std::vector<int64_t>(int64_t frames)> expected;
    };
    // The identity module returns every frame, 0 to frames - 1.
    auto all = [](int64_t frames) {
        std::vector<int64_t> list;
        for (int64_t frame = 0; frame < frames; ++frame)
            list.push_back(frame);
        return list;
    };
    const Case cases[] = {
        {"sample", TestIdentity, all},
        {"sample", TestHalf,
         [](int64_t frames) {
             std::vector<int64_t> list; // the blocks of 1024 frames hold whole pairs
             for (int64_t frame = 0; frame < frames; frame += 2)
                 list.push_back(frame);
             return list;
         }},
        {"sample", TestDouble,
         [](int64_t frames) {
             // Each input frame comes out twice in a row, so the host must carry the surplus over
             // into later pulls.
             std::vector<int64_t> list;
             for (int64_t frame = 0; frame < frames; ++frame)
                 list.insert(list.end(), {frame, frame});
             return list;
         }},
        {"sample", TestThrowsOnce,
         [](int64_t frames) {
             // The module throws on its second call, which is the second 1024-frame block; the
             // host drops that block and goes on.
             std::vector<int64_t> list; // the second block of 1024 frames is lost
             for (int64_t frame = 0; frame < frames; ++frame)
                 if (frame < 1024 || frame >= 2048)
                     list.push_back(frame);
             return list;
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(testing::Message() << item.library << " module " << item.module);
        // 10000 frames is not a multiple of 1024, so the last work block is short: 10000 - 9 ×
        // 1024 = 784 frames.
        source->total = 10000;
        source->next = 0;
        // Each case loads its library afresh, and Stop and Close below end the run before the next
        // case opens.
        Play(ModulePath(item.library), item.module);
        // Pulls that divide neither the work block nor what the module returns.
        const std::vector<int16_t> heard = PullToEnd(3000);
        const std::vector<int16_t> expected = RampFrames(item.expected(10000));
        // The size is compared first, so a mismatch reports two lengths instead of diffing 20000
        // samples.
        ASSERT_EQ(heard.size(), expected.size());
        EXPECT_TRUE(heard == expected);
        host->Stop();
        host->Close();
    }
}

TEST_F(PlugInTest, ABlockLayoutModuleWorksInPlace) {
    // 5000 frames is four 1024-frame blocks plus 904, so the module also sees a short final block.
    source->total = 5000;
    Play(ModulePath("block"), 0);
    const std::vector<int16_t> heard = PullToEnd(4096);
    ASSERT_EQ(heard.size(), 2u * 5000);
    for (std::size_t i = 0; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], -std::max<int>(Ramp(static_cast<int64_t>(i / 2), i % 2), -32767)) << i;
}

TEST_F(PlugInTest, AModuleThatGivesNothingBackNeverStarvesTheOutput) {
    // Neither module ever returns frames: one throws on every call, the other returns zero.
    for (int module : {TestThrowsAlways, TestGivesNothing}) {
        for (bool enabled : {true, false}) {
            SCOPED_TRACE(testing::Message() << "module " << module << " enabled " << enabled);
            // total stays -1 from the fixture, so the source is endless and every pull must come
            // back full with more true.
            source->next = 0;
            host->SetEnabled(enabled);
            Play(ModulePath("sample"), module);
            for (int pull = 0; pull < 3; ++pull) {
                // The source's position before the pull; with the effect off, the pull must match
                // exactly those 1024 input frames.
                const int64_t first = source->next;
                const Pulled pulled = Pull(4096);
                ASSERT_EQ(pulled.samples.size(), 2048u);
                EXPECT_TRUE(pulled.more);
                // Silence when its output is heard; the input itself when it is not.
                std::vector<int64_t> frames;
                for (int64_t frame = first; frame < first + 1024; ++frame)
                    frames.push_back(frame);
                EXPECT_TRUE(pulled.samples ==
                            (enabled ? std::vector<int16_t>(2048, 0) : RampFrames(frames)));
            }
            host->Stop();
            host->Close();
        }
    }
}

TEST_F(PlugInTest, TheStreamPassesThroughUntouchedWithoutAWorkingModule) {
    struct Case {
        const char* what;
        std::function<void(PlugInTest&)> setUp;
    };
    const Case cases[] = {
        {"no library", [](PlugInTest&) {}},
        {"a module not initialised",
         [](PlugInTest& test) {
             ASSERT_TRUE(test.host->LoadPlugIn(ModulePath("sample")));
             test.host->OpenModules();
             test.host->SelectModule(TestDelay);
         }},
        {"Enabled false",
         [](PlugInTest& test) {
             test.host->SetEnabled(false);
             test.Play(ModulePath("sample"), TestDelay);
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        // Each case starts from no library and Enabled true, whatever the previous case left
        // behind.
        host->UnloadPlugIn();
        host->SetEnabled(true);
        // 2148 frames: an 8192-byte pull takes 2048 of them, and the next pull gets the remaining
        // 100 with more false.
        source->total = 2048 + 100;
        source->next = 0;
        item.setUp(*this);
        // The host is opened and started even with no library loaded, and must then pass the input
        // through.
        host->Open();
        host->Start();
        // Whole blocks with the input's own MoreBuffers: true, then false with the last one.
        const Pulled first = Pull(8192);
        const Pulled last = Pull(8192);
        std::vector<int64_t> frames;
        for (int64_t frame = 0; frame < 2048; ++frame)
            frames.push_back(frame);
        EXPECT_TRUE(first.samples == RampFrames(frames));
        EXPECT_TRUE(first.more);
        frames.clear();
        for (int64_t frame = 2048; frame < 2148; ++frame)
            frames.push_back(frame);
        EXPECT_TRUE(last.samples == RampFrames(frames));
        EXPECT_FALSE(last.more);
        host->Stop();
        host->Close();
    }
}

// Keeps what is pushed to it.
class Sink : public TMMDSPComponent {
public:
    // Publishes only an input link, so the host under test pushes its output here.
    explicit Sink(TMMComponentOwner* owner) : TMMDSPComponent(owner) { SetPublishedLinks(plInput); }
    // Copies just the dwBytesRecorded / 2 samples that the host reports, replacing what an earlier
    // push left.
    void BufferReady(PMMChainHdr header) override {
        const auto* samples = reinterpret_cast<const int16_t*>(header->lpData);
        received.assign(samples, samples + header->dwBytesRecorded / 2);
    }
    std::vector<int16_t> received;
};

TEST_F(PlugInTest, APushedBlockIsProcessedWithinItsOwnBuffer) {
    auto* sink = new Sink(&owner);
    host->SetOutput(sink);
    // Eight stereo frames: 16 samples, 32 bytes.
    const std::vector<int16_t> block = RampFrames({0, 1, 2, 3, 4, 5, 6, 7});
    struct Case {
        const char* library;
        int module;
        bool enabled;
        std::vector<int16_t> expected;
    };
    std::vector<int16_t> negated;
    for (int16_t sample : block)
        negated.push_back(static_cast<int16_t>(-std::max<int>(sample, -32767)));
    const Case cases[] = {
        {"block", 0, true, negated},
        {"block", 0, false, block},
        {"sample", TestHalf, true, RampFrames({0, 2, 4, 6})},
        // Twice the frames do not fit the pushed buffer: what fits is passed on.
        {"sample", TestDouble, true, RampFrames({0, 0, 1, 1, 2, 2, 3, 3})},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(testing::Message() << item.library << " module " << item.module);
        host->SetEnabled(item.enabled);
        Play(ModulePath(item.library), item.module);
        // The buffer holds the block and a guard behind it that must stay untouched.
        std::vector<int16_t> buffer = block;
        // Eight guard samples follow the block but lie outside dwBufferLength, so any write to
        // them is past what the host was given.
        buffer.resize(block.size() + 8, 0x2222);
        TMMChainHdr header{};
        header.lpData = reinterpret_cast<char*>(buffer.data());
        header.dwBufferLength = static_cast<uint32_t>(block.size() * 2);
        header.dwBytesRecorded = header.dwBufferLength;
        // The push path: the host processes the header's data in place and hands the result to the
        // sink.
        host->BufferReady(&header);
        EXPECT_TRUE(sink->received == item.expected);
        for (std::size_t i = block.size(); i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0x2222) << "written past the buffer at " << i;
        host->Stop();
        host->Close();
    }
}

// Stereo and mono 16-bit formats are accepted; 8-bit and 24-bit formats throw.
TEST_F(PlugInTest, OnlySixteenBitPCMIsTaken) {
    struct Case {
        uint16_t bits, channels;
        bool taken;
    };
    for (const Case& item :
         {Case{16, 2, true}, Case{16, 1, true}, Case{8, 2, false}, Case{24, 2, false}}) {
        SCOPED_TRACE(testing::Message() << item.bits << " bits " << item.channels);
        const WAVEFORMATEX format = PcmFormat(item.channels, 44100, item.bits);
        if (item.taken) {
            EXPECT_NO_THROW(host->SetPWaveFormat(&format));
            continue;
        }
        try {
            host->SetPWaveFormat(&format);
            ADD_FAILURE() << "taken";
        } catch (const EMMPlugInError& error) {
            EXPECT_STREQ(error.what(), "Invalid WaveFormat");
        }
    }
    // Without a format the host opens but is not ready, and passes the stream through.
    host->SetPWaveFormat(nullptr);
    Play(ModulePath("sample"), TestDelay);
    EXPECT_FALSE(host->Ready());
    // 40 bytes is ten stereo frames, which must arrive as the unchanged input.
    const Pulled pulled = Pull(40);
    EXPECT_TRUE(pulled.samples == RampFrames({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// The rounding module sets FE_UPWARD inside its call; after the host returns, the program must be
// back at round-to-nearest.
TEST_F(PlugInTest, CallsIntoAModuleKeepTheProgramsRounding) {
    Play(ModulePath("sample"), TestRounding);
    Pull(4096);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

// A tone that is not periodic in whole frames: a module's stale line never matches it.
int16_t Tone(int64_t frame, int) {
    // A 440 Hz sine at 44100 frames per second with an amplitude of 10000. Its steepest step is
    // about 10000 × 2π × 440 / 44100 ≈ 627 per frame.
    return static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 440 * frame / 44100.0)));
}

int16_t Delayed(int64_t frame, int channel) {
    // What the delay module makes of Tone: zeros for TestDelayFrames frames, then the tone at half
    // level, shifted late. The division truncates toward zero, as the module's slot / 2 does.
    return frame < TestDelayFrames
               ? 0
               : static_cast<int16_t>(Tone(frame - TestDelayFrames, channel) / 2);
}

TEST_F(PlugInTest, SwitchingEnabledWhileTheStreamRunsCrossfadesWithoutAJump) {
    source->signal = Tone;
    Play(ModulePath("sample"), TestDelay);
    // Small pulls, so that one switch comes in the middle of the fade of the one before.
    const uint32_t pullBytes = 1000;
    const std::vector<std::pair<int, bool>> switches = {
        {10, false}, {12, true}, {40, false}, {150, true}, {170, false}};
    std::vector<int16_t> heard;
    std::size_t next = 0;
    for (int pull = 0; pull < 200; ++pull) {
        if (next < switches.size() && switches[next].first == pull)
            host->SetEnabled(switches[next++].second);
        const Pulled pulled = Pull(pullBytes);
        // Every pull must be full, even while a fade is running.
        ASSERT_EQ(pulled.samples.size() * 2, pullBytes);
        heard.insert(heard.end(), pulled.samples.begin(), pulled.samples.end());
    }
    // Each sample lies between what the input and the module make of that moment, and no step
    // is steeper than the tone's own (628 per frame at its crest).
    int largestStep = 0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const int64_t frame = static_cast<int64_t>(i / 2);
        const int channel = static_cast<int>(i % 2);
        const int dry = Tone(frame, channel);
        const int wet = Delayed(frame, channel);
        // The ±1 margin allows for rounding when the dry and wet samples are blended.
        ASSERT_GE(heard[i], std::min(dry, wet) - 1) << "frame " << frame;
        ASSERT_LE(heard[i], std::max(dry, wet) + 1) << "frame " << frame;
        // Compares with the same channel one frame earlier, since samples are interleaved.
        if (i >= 2)
            largestStep = std::max(largestStep, std::abs(heard[i] - heard[i - 2]));
    }
    // The bound of 700 leaves a little room over the tone's own 628.
    EXPECT_LE(largestStep, 700);
    // The end is long after the last switch: the input alone.
    for (std::size_t i = heard.size() - 200; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], Tone(static_cast<int64_t>(i / 2), 0)) << i;
}

// A second run after Stop and Close must start with an empty delay line.
TEST_F(PlugInTest, AStartBringsTheModuleToRestAndItIsHeardFromTheFirstFrame) {
    const ModuleLog log(ModulePath("sample"));
    source->signal = Tone;
    Play(ModulePath("sample"), TestDelay);
    for (int pull = 0; pull < 5; ++pull)
        Pull(4096);
    host->Stop();
    host->Close();
    // The next run begins anew: nothing of the last one comes out of the module's line.
    source->next = 0;
    host->Open();
    const int callsBefore = log->calls[TestDelay];
    host->Start();
    // Play waits for this: it ends with the first silent block, not after a second of silence.
    EXPECT_LE(log->calls[TestDelay] - callsBefore, 3);
    // The first pull after Start must be Delayed from frame 0, with the silent lead-in included.
    // This shows that nothing from the earlier run was left in the delay line.
    const Pulled pulled = Pull(4096);
    for (std::size_t i = 0; i < pulled.samples.size(); ++i)
        ASSERT_EQ(pulled.samples[i], Delayed(static_cast<int64_t>(i / 2), 0)) << i;
}

TEST_F(PlugInTest, PullsGoOnWhileTheMainThreadLoadsAndSwitches) {
    source->signal = Tone;
    Play(ModulePath("sample"), TestDelay);
    std::atomic<bool> stop{false};
    std::atomic<int> shortPulls{0}, pulls{0};
    // A second thread pulls 4096-byte blocks without pause while the main thread replaces the
    // module under it.
    std::thread service([&] {
        while (!stop.load()) {
            const Pulled pulled = Pull(4096);
            if (pulled.samples.size() != 2048)
                shortPulls.fetch_add(1);
            pulls.fetch_add(1);
        }
    });
    // Twenty rounds of toggling Enabled, unloading, reloading and initialising. Every third round
    // picks the halving module, so both full and halved module output are in play.
    for (int round = 0; round < 20; ++round) {
        host->SetEnabled(round % 2 == 0);
        host->UnloadPlugIn();
        ASSERT_TRUE(host->LoadPlugIn(ModulePath("sample")));
        host->SelectModule(round % 3 == 0 ? TestHalf : TestDelay);
        host->InitModule();
        EXPECT_TRUE(host->IsInitialized());
    }
    // Waits up to 20 seconds for at least 50 pulls, so that a slow machine is not taken for a
    // stalled host.
    const int64_t deadline = MonotonicMilliseconds() + 20000;
    while (pulls.load() < 50 && MonotonicMilliseconds() < deadline)
        std::this_thread::yield();
    stop.store(true);
    service.join();
    EXPECT_GE(pulls.load(), 50);
    // Every pull must come back full at 2048 samples, even while the module is being unloaded or
    // replaced.
    EXPECT_EQ(shortPulls.load(), 0);
}

} // namespace
