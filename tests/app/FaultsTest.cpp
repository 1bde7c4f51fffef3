// The main window when things around it fail: slot files that go bad, an output device that
// fails or vanishes, a settings store that is locked, read-only, damaged or on a full disk, an
// effect module that throws or returns nonsense, and files at the edges of what the formats
// hold. Whatever fails, the window reports it (or falls back as designed), stays usable, plays
// the next slot from its start and keeps every stored setting.
#include "WindowFixture.h"

#include "app/Controls.h"
#include "app/Settings.h"
#include "app/Unit1.h"
#include "output/MMWavOut.h"
#include "platform/Registry.h"
#include "platform/WaveOutVirtual.h"
#include "processing/MMPlugIn.h"
#include "sources/MMAudio.h"
#include "support/WavFixture.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QPushButton>
#include <QSlider>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace windowtest;
namespace fs = std::filesystem;

// ---- helpers --------------------------------------------------------------------------------

// Every value of the settings key as text: what a run must never lose.
using Settings = std::map<std::string, std::string>;

Settings StoredSettings() {
    Settings values;
    TRegistry registry;
    if (!registry.OpenKeyReadOnly(kSettingsKey))
        return values;
    for (const std::string& name : registry.GetValueNames()) {
        switch (registry.GetDataType(name)) {
        case rdInteger:
            values[name] = std::to_string(registry.ReadInteger(name));
            break;
        case rdString:
        case rdExpandString:
            values[name] = "\"" + registry.ReadString(name) + "\"";
            break;
        default:
            values[name] = "?";
        }
    }
    return values;
}

// Plays `frames` frames without the refills keeping up being a condition: for outputs that are
// expected to fail on the way.
void Step(TVirtualWaveOutService& device, int64_t frames) {
    for (int64_t played = 0; played < frames; played += 1024) {
        device.Advance(1024);
        platform::ProcessMessages();
    }
}

bool Silent(const std::vector<int16_t>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

// Switches this thread's capabilities that override file permissions (a superuser's) off or
// back on; false when that cannot be done.
bool SetFileCapabilities(bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    const uint32_t mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective =
        on ? data[0].effective | (data[0].permitted & mask) : data[0].effective & ~mask;
    return syscall(SYS_capset, &header, data) == 0;
}

// Makes a file unreadable to this thread: no permission bits, and where the process may read
// any file (root), without the capabilities that let it, for this thread only (the file source
// opens its file on the thread that loads or starts it). Undone with the object.
class Unreadable {
public:
    explicit Unreadable(const fs::path& file) : file_(file) {
        fs::permissions(file_, fs::perms::none);
        if (Readable() && DropFileCapabilities())
            dropped_ = true;
    }
    ~Unreadable() {
        if (dropped_)
            RestoreFileCapabilities();
        std::error_code ignored;
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write, ignored);
    }
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;

    // Whether the file can still be opened for reading here (then the test cannot run).
    bool Readable() const {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

private:
    static bool DropFileCapabilities() { return SetFileCapabilities(false); }
    static void RestoreFileCapabilities() { SetFileCapabilities(true); }

    fs::path file_;
    bool dropped_ = false;
};

// The faults a slot's file may suffer, done to the file at `path`.
enum class FileFault { Deleted, Truncated, Garbage, Unreadable };

const char* Name(FileFault fault) {
    switch (fault) {
    case FileFault::Deleted:
        return "deleted";
    case FileFault::Truncated:
        return "truncated";
    case FileFault::Garbage:
        return "replaced by garbage";
    case FileFault::Unreadable:
        return "unreadable";
    }
    return "?";
}

// Does the fault to the file; an unreadable file stays so while `unreadable` lives.
void Spoil(FileFault fault, const std::string& path, std::optional<Unreadable>& unreadable) {
    switch (fault) {
    case FileFault::Deleted:
        fs::remove(path);
        break;
    case FileFault::Truncated: // its header and 100 frames are left
        fs::resize_file(path, 44 + 100 * 4);
        break;
    case FileFault::Garbage: { // rewritten in place, as a copy gone wrong would leave it
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (int line = 0; line < 1000; ++line)
            out << "not a sound at all, line " << line << "\n";
        break;
    }
    case FileFault::Unreadable:
        unreadable.emplace(path);
        break;
    }
}

// A second connection to the settings store that holds it in an exclusive transaction: a
// writer's (others read on, and wait to write) or, with the file locked as a whole, one that
// shuts out readers too. Let go with Release or the object.
class StoreHolder {
public:
    StoreHolder(bool wholeFile) {
        if (sqlite3_open_v2(TRegistry::StorePath().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK)
            return;
        if (wholeFile)
            Run("PRAGMA locking_mode = EXCLUSIVE");
        held_ = Run("BEGIN EXCLUSIVE") && Run("CREATE TABLE holder(x)") &&
                Run("INSERT INTO holder VALUES(1)");
    }
    ~StoreHolder() { Release(); }
    StoreHolder(const StoreHolder&) = delete;
    StoreHolder& operator=(const StoreHolder&) = delete;

    bool Held() const { return held_; }
    void Release() {
        if (db_ == nullptr)
            return;
        Run("ROLLBACK");
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    bool Run(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// Folds the store's write-ahead log into its file, so that the file holds every value.
void Checkpoint() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(TRegistry::StorePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The settings store's folder made read-only: a read-only mount of it where the process may
// mount (root), else no write permission. Undone with the object.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
        if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mounted_ = true;
            if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                        nullptr) != 0)
                return;
        } else {
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
        }
        const fs::path probe = folder_ / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            fs::remove(probe);
        } else {
            readOnly_ = true;
        }
    }
    ~ReadOnlyFolder() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
        else
            fs::permissions(folder_, fs::perms::owner_all);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool ReadOnly() const { return readOnly_; }

private:
    fs::path folder_;
    bool mounted_ = false;
    bool readOnly_ = false;
};

// Files cannot grow beyond what they hold now, as on a full disk: the process's file size
// limit at the size of the largest file in the folder, the signal it raises ignored (the write
// then fails with an error). Undone with the object.
class FullDisk {
public:
    explicit FullDisk(const fs::path& folder) {
        getrlimit(RLIMIT_FSIZE, &before_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        uintmax_t largest = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            largest = std::max<uintmax_t>(largest, entry.file_size());
        rlimit limit = before_;
        limit.rlim_cur = static_cast<rlim_t>(largest);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FullDisk() {
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, previous_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    rlimit before_{};
    void (*previous_)(int) = nullptr;
};

struct FaultTest : WindowTest {
    // Slot files of bank C, as a run before this one stored them with the other settings.
    std::vector<std::vector<int16_t>> sounds{Ramp(kRate, 1), Ramp(kRate, 2), Ramp(kRate, 3),
                                             Ramp(kRate, 4)};
    std::vector<std::string> paths;

    Settings StoreASetUp() {
        for (std::size_t i = 0; i < sounds.size(); ++i) {
            paths.push_back(Wave("slot" + std::to_string(i + 1) + ".wav", sounds[i]));
            Store(BankFileValueName(2, static_cast<int>(i) + 1), paths.back());
        }
        Store(BankDirectoryValueName(2), files.Path("").parent_path().string());
        Store(kValueLoudness, int32_t{12000});
        Store(kValueLight, true);
        Store(kValueComp, false); // the effect stage passes the files through untouched
        Store(kValueBank, int32_t{2});
        Store(kValueTop, int32_t{40});
        Store(kValueLeft, int32_t{30});
        Store(kValueSkin, int32_t{3});
        return StoredSettings();
    }

    // The window as the stored set-up gives it.
    void ExpectSetUpShown(int count = 4) {
        EXPECT_EQ(Form().TrackBar1()->value(), 12000);
        EXPECT_TRUE(Form().LightBox()->isChecked());
        EXPECT_FALSE(Form().CompressorBox()->isChecked());
        EXPECT_EQ(Form().BankIndex(), 2);
        for (int slot = 1; slot <= count; ++slot) {
            EXPECT_EQ(Form().PlayButton(slot)->text().toStdString(),
                      "slot" + std::to_string(slot) + ".wav")
                << slot;
            EXPECT_EQ(Form().ProgressBar(slot)->Max(), 1000) << slot;
        }
    }

    // Play of `slot` sounds its file (or `sound`) from its start, and reports nothing.
    ::testing::AssertionResult PlaysFromItsStart(int slot,
                                                 const std::vector<int16_t>* sound = nullptr) {
        const std::size_t reported = errors.size();
        device->ClearCapture();
        Click(Form().PlayButton(slot));
        if (!device->DeviceOpen())
            return ::testing::AssertionFailure() << "slot " << slot << " did not start the output";
        PlayFrames(4096);
        if (errors.size() != reported)
            return ::testing::AssertionFailure() << "slot " << slot << ": " << errors.back();
        // The file at the master volume (to within a step), but for the fade at its start.
        const std::vector<int16_t> heard = Heard();
        const std::vector<int16_t>& file =
            sound != nullptr ? *sound : sounds[static_cast<std::size_t>(slot - 1)];
        const int64_t volume = Form().TrackBar1()->value();
        for (std::size_t i = 2 * kFadeFrames; i < 2 * 4096; ++i)
            if (std::abs(heard[i] * int64_t{16384} - file[i] * volume) > 16384)
                return ::testing::AssertionFailure()
                       << "slot " << slot << ": sample " << i << " is " << heard[i];
        return ::testing::AssertionSuccess();
    }

    void Close() {
        QCloseEvent request;
        QApplication::sendEvent(Form().windowHandle(), &request);
    }

    // Closes the window and checks that the store holds `kept`, and where the window stood.
    void CloseKeeping(Settings kept) {
        Close();
        kept[kValueTop] = std::to_string(Form().y());
        kept[kValueLeft] = std::to_string(Form().x());
        EXPECT_EQ(StoredSettings(), kept);
    }
};

// ---- slot files -----------------------------------------------------------------------------

TEST_F(FaultTest, ASlotFileThatWentBadIsReportedAndTheOtherSlotsAreRestoredAndPlay) {
    struct Case {
        FileFault fault;
        const char* message; // at start-up and at Play; none: the slot plays what is left
    };
    const Case cases[] = {
        {FileFault::Deleted, "The file is missing"},
        {FileFault::Truncated, nullptr},
        {FileFault::Garbage, "This is not a valid Audiofile"},
        {FileFault::Unreadable, "This is not a valid Audiofile"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(Name(item.fault));
        errors.clear();
        paths.clear();
        const Settings stored = StoreASetUp();
        std::optional<Unreadable> unreadable;
        Spoil(item.fault, paths[1], unreadable);
        if (unreadable && unreadable->Readable())
            GTEST_SKIP() << "files without read permission can still be read here";
        Start();
        const std::vector<std::string> reported =
            item.message ? std::vector<std::string>{SlotMessage(item.message, 2, 'C', paths[1])}
                         : std::vector<std::string>{};
        EXPECT_EQ(errors, reported);
        // Every other slot is there, and the bad one keeps its name, marked when it cannot play.
        EXPECT_EQ(Form().PlayButton(2)->text(), "slot2.wav");
        EXPECT_EQ(Form().SlotFault(2), item.message ? item.message : "");
        EXPECT_EQ(Form().PlayButton(2)->toolTip().toStdString(),
                  reported.empty() ? "" : reported.front());
        for (int slot : {1, 3, 4}) {
            EXPECT_EQ(Form().PlayButton(slot)->text().toStdString(),
                      "slot" + std::to_string(slot) + ".wav")
                << slot;
            EXPECT_EQ(Form().ProgressBar(slot)->Max(), 1000) << slot;
        }
        EXPECT_TRUE(PlaysFromItsStart(3));

        // Its Play reports the same, or plays what is left of it.
        errors.clear();
        device->ClearCapture();
        Click(Form().PlayButton(2));
        EXPECT_EQ(errors, reported);
        if (item.message == nullptr) {
            PlayFrames(4096);
            const std::vector<int16_t> heard = Heard();
            ASSERT_EQ(heard.size(), 2u * 4096);
            EXPECT_TRUE(Silent(std::vector<int16_t>(heard.begin() + 2 * 100, heard.end())));
        }
        EXPECT_TRUE(PlaysFromItsStart(4));

        // Loaded into another slot, it is reported, and that slot keeps its file (the open
        // dialog itself offers no file that is gone).
        if (item.message != nullptr && item.fault != FileFault::Deleted) {
            errors.clear();
            Load(1, paths[1]);
            EXPECT_EQ(errors,
                      std::vector<std::string>{SlotMessage(item.message, 1, 'C', paths[1])});
            EXPECT_TRUE(PlaysFromItsStart(1));
        }

        CloseKeeping(stored);
        form.reset();
    }
}

TEST_F(FaultTest, ASlotFileThatGoesBadWhilePlayingPlaysOnAndIsReportedAtItsNextPlay) {
    struct Case {
        FileFault fault;
        const char* message; // at the next Play; none: that Play plays what is left
    };
    const Case cases[] = {
        {FileFault::Deleted, "The file is missing"},
        {FileFault::Truncated, nullptr},
        {FileFault::Garbage, "This is not a valid Audiofile"},
        {FileFault::Unreadable, "This is not a valid Audiofile"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(Name(item.fault));
        errors.clear();
        paths.clear();
        const Settings stored = StoreASetUp();
        Start();
        ASSERT_TRUE(PlaysFromItsStart(1));
        std::optional<Unreadable> unreadable;
        Spoil(item.fault, paths[0], unreadable);
        if (unreadable && unreadable->Readable())
            GTEST_SKIP() << "files without read permission can still be read here";
        // What the source holds open plays on; what the file lost is silence.
        PlayFrames(kRate);
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(device->DeviceOpen());

        device->ClearCapture();
        Click(Form().PlayButton(1));
        const std::vector<std::string> reported =
            item.message ? std::vector<std::string>{SlotMessage(item.message, 1, 'C', paths[0])}
                         : std::vector<std::string>{};
        EXPECT_EQ(errors, reported);
        EXPECT_EQ(Form().SlotFault(1), item.message ? item.message : "");
        if (item.message == nullptr) {
            PlayFrames(4096);
            const std::vector<int16_t> heard = Heard();
            ASSERT_EQ(heard.size(), 2u * 4096);
            EXPECT_TRUE(Silent(std::vector<int16_t>(heard.begin() + 2 * 100, heard.end())));
        }
        EXPECT_EQ(Form().PlayButton(1)->text(), "slot1.wav");
        EXPECT_TRUE(PlaysFromItsStart(3));

        CloseKeeping(stored);
        form.reset();
    }
}

// ---- slots that cannot play -----------------------------------------------------------------

// A stored slot file that cannot play shows so before it is fired, and its Play says why and
// which file, instead of starting a silent output. The slot keeps its file, which may come back.
TEST_F(FaultTest, ASlotThatCannotPlayIsMarkedAndItsPlaySaysWhyNamingTheFile) {
    struct Case {
        const char* what;
        std::function<std::string()> make; // the stored path
        const char* reason;
    };
    // "\xEF\xBF\xBD" (the replacement character) stands for the NUL where the name is shown.
    const Case cases[] = {
        {"missing", [&] { return files.Path("gone.wav").string(); }, "The file is missing"},
        {"a folder",
         [&] {
             fs::create_directories(files.Path("folder.wav"));
             return files.Path("folder.wav").string();
         },
         "This is a folder, not an audio file"},
        {"a FIFO",
         [&] {
             const std::string fifo = files.Path("pipe.wav").string();
             if (!fs::exists(fifo)) {
                 EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             }
             return fifo;
         },
         "This is not a regular file (a pipe or a device), so it is not read"},
        {"a device file", [] { return std::string("/dev/zero"); },
         "This is not a regular file (a pipe or a device), so it is not read"},
        {"empty", [&] { return files.Write("empty.wav", {}); }, "The file is empty"},
        // Shown as one file, it would play the file named before the NUL.
        {"a name holding a NUL", [&] { return paths[0] + '\0' + paths[2]; },
         "The file is missing (its name holds a NUL character)"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        errors.clear();
        paths.clear();
        const Settings stored = StoreASetUp();
        const std::string bad = item.make();
        Store(BankFileValueName(2, 2), bad);
        std::string shown = bad;
        if (const std::size_t nul = shown.find('\0'); nul != std::string::npos)
            shown.replace(nul, 1, "\xEF\xBF\xBD");
        const std::string message = SlotMessage(item.reason, 2, 'C', shown);
        Start();
        EXPECT_EQ(errors, std::vector<std::string>{message});
        QPushButton* play = Form().PlayButton(2);
        EXPECT_EQ(play->text().toStdString(), ExtractFileName(shown));
        EXPECT_EQ(Form().SlotFault(2), item.reason);
        EXPECT_EQ(play->toolTip().toStdString(), message);
        EXPECT_TRUE(play->styleSheet().contains("line-through"))
            << play->styleSheet().toStdString();
        EXPECT_EQ(Form().ProgressBar(2)->Max(), 0);
        EXPECT_TRUE(PlaysFromItsStart(3));

        // Play says the same, and nothing sounds, least of all another file.
        errors.clear();
        device->ClearCapture();
        Click(play);
        EXPECT_EQ(errors, std::vector<std::string>{message});
        EXPECT_FALSE(device->DeviceOpen());
        EXPECT_TRUE(Heard().empty());
        EXPECT_EQ(Form().SlotFault(2), item.reason);
        EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 2), "?"), bad);

        // A file that comes back plays, and a Load puts a good file in: either clears the mark.
        errors.clear();
        if (std::string(item.what) == "missing") {
            Wave("gone.wav", sounds[1]);
            EXPECT_TRUE(PlaysFromItsStart(2));
        } else {
            Load(2, paths[1]);
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(play->text(), "slot2.wav");
        }
        EXPECT_EQ(Form().SlotFault(2), "");
        EXPECT_TRUE(play->toolTip().isEmpty());
        EXPECT_FALSE(play->styleSheet().contains("line-through"));
        Close();
        form.reset();
        fs::remove(files.Path("gone.wav"));
    }
}

TEST_F(FaultTest, EverySlotThatCannotPlayIsListedOnceInOneBoxAtStartUpAndAtABankChange) {
    StoreASetUp();
    std::optional<Unreadable> unused;
    Spoil(FileFault::Garbage, paths[1], unused);
    Spoil(FileFault::Deleted, paths[3], unused);
    const std::string empty = files.Write("empty.wav", {});
    Store(BankFileValueName(2, 7), empty);
    const std::string expected = "3 slots of Bank C cannot play:\n\n" +
                                 SlotMessage("This is not a valid Audiofile", 2, 'C', paths[1]) +
                                 "\n\n" + SlotMessage("The file is missing", 4, 'C', paths[3]) +
                                 "\n\n" + SlotMessage("The file is empty", 7, 'C', empty);
    Start();
    EXPECT_EQ(errors, std::vector<std::string>{expected});
    for (int slot : {2, 4, 7})
        EXPECT_FALSE(Form().SlotFault(slot).empty()) << slot;
    EXPECT_TRUE(PlaysFromItsStart(1));
    EXPECT_TRUE(PlaysFromItsStart(3));

    // Bank A holds nothing bad; back in bank C the same box comes once more.
    errors.clear();
    Form().BankGroup()->SetItemIndex(0);
    EXPECT_TRUE(errors.empty());
    for (int slot : {2, 4, 7})
        EXPECT_EQ(Form().SlotFault(slot), "") << slot;
    Form().BankGroup()->SetItemIndex(2);
    EXPECT_EQ(errors, std::vector<std::string>{expected});
}

// ---- the settings store ---------------------------------------------------------------------

TEST_F(FaultTest, AStoreLockedByAnotherConnectionIsReadWhereItCanBeAndNeverOverwritten) {
    struct Case {
        const char* what;
        bool wholeFile; // readers shut out too
    };
    for (const Case& item : {Case{"a writer's transaction", false}, Case{"the whole file", true}}) {
        SCOPED_TRACE(item.what);
        errors.clear();
        paths.clear();
        const Settings stored = StoreASetUp();
        StoreHolder holder(item.wholeFile);
        ASSERT_TRUE(holder.Held());
        Start();
        if (!item.wholeFile) {
            ExpectSetUpShown();
            EXPECT_TRUE(PlaysFromItsStart(2));
        } else {
            // Nothing could be read: the window as designed, which plays all the same. The
            // effect stage is on as its box is; off, it lets the files through untouched.
            EXPECT_EQ(Form().TrackBar1()->value(), 16384);
            EXPECT_EQ(Form().BankIndex(), 0);
            EXPECT_EQ(Form().PlayButton(1)->text(), "Play");
            EXPECT_TRUE(Form().DSPPlugin()->Enabled());
            Click(Form().CompressorBox());
        }
        // The effect module's settings wait to be written; it is set up with the same values.
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_TRUE(Form().DSPPlugin()->IsInitialized());
        holder.Release();
        // Once the store is free again, the bank's slots play what it holds.
        Form().BankGroup()->SetItemIndex(2);
        EXPECT_TRUE(PlaysFromItsStart(1));
        CloseKeeping(stored);
        form.reset();
    }
}

TEST_F(FaultTest, AStoreInAReadOnlyFolderIsReadAndKept) {
    const Settings stored = StoreASetUp();
    {
        ReadOnlyFolder folder(fs::path(TRegistry::StorePath()).parent_path());
        if (!folder.ReadOnly())
            GTEST_SKIP() << "the folder cannot be made read-only here";
        Start();
        ExpectSetUpShown();
        EXPECT_TRUE(PlaysFromItsStart(2));
        // What cannot be stored is still done for this run: a slot plays what it shows.
        form->TrackBar1()->setValue(3000);
        Load(1, paths[3]);
        EXPECT_EQ(Form().PlayButton(1)->text(), "slot4.wav");
        // The bank keeps it for the run: back from another bank, the slot has it still.
        form->BankGroup()->SetItemIndex(0);
        form->BankGroup()->SetItemIndex(2);
        EXPECT_EQ(Form().PlayButton(1)->text(), "slot4.wav");
        EXPECT_TRUE(PlaysFromItsStart(1, &sounds[3]));
        Click(form->ClearButton(3));
        device->ClearCapture();
        Click(form->PlayButton(3));
        PlayFrames(4096);
        EXPECT_TRUE(Silent(Heard()));
        EXPECT_TRUE(errors.empty()) << errors.front();
        Close();
        form.reset();
    }
    EXPECT_EQ(StoredSettings(), stored);
}

TEST_F(FaultTest, AStoreOnAFullDiskKeepsWhatItHeld) {
    const Settings stored = StoreASetUp();
    Checkpoint();
    {
        FullDisk full(fs::path(TRegistry::StorePath()).parent_path());
        Start();
        ExpectSetUpShown();
        EXPECT_TRUE(PlaysFromItsStart(2));
        // Enough changes that the store would have to grow.
        for (int round = 0; round < 20; ++round) {
            Load(1 + round % 4, paths[static_cast<std::size_t>(3 - round % 4)]);
            form->BankGroup()->SetItemIndex(round % 4);
        }
        form->TrackBar1()->setValue(3000);
        EXPECT_TRUE(errors.empty()) << errors.front();
        Close();
        form.reset();
    }
    // Every value is there, as it was or as this run changed it, never torn.
    const Settings after = StoredSettings();
    for (const auto& [name, value] : stored)
        EXPECT_TRUE(after.contains(name)) << name;
    errors.clear();
    Start();
    EXPECT_TRUE(errors.empty());
    ExpectSetUpShown();
}

TEST_F(FaultTest, ADamagedStoreIsKeptAsideWholeAndWhatCanBeReadOfItCarriedOn) {
    StoreASetUp();
    // Much more beside the settings, so that damage can hit other values than theirs.
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis\\Other", true));
        for (int i = 0; i < 400; ++i)
            registry.WriteString("filler " + std::to_string(i), std::string(200, 'f'));
    }
    Checkpoint();
    // A page of filler overwritten, as a torn write leaves it.
    const std::string path = TRegistry::StorePath();
    std::vector<uint8_t> image = ReadFile(path);
    const std::size_t page = 4096;
    std::size_t damaged = 0;
    for (std::size_t at = image.size() / page / 2; at < image.size() / page && !damaged; ++at) {
        const std::string text(image.begin() + at * page, image.begin() + (at + 1) * page);
        if (text.find(std::string(200, 'f')) != std::string::npos &&
            text.find("slot") == std::string::npos && text.find("Loudness") == std::string::npos)
            damaged = at;
    }
    ASSERT_GT(damaged, 0u);
    for (std::size_t i = 0; i < page; ++i)
        image[damaged * page + i] = static_cast<uint8_t>(i * 7 + 3);
    // Found so when the program starts: the store of a user whose store this process never
    // opened.
    TempDir user;
    fs::create_directories(user.Path("tessaro"));
    user.Write("tessaro/registry.sqlite", image);
    setenv("XDG_CONFIG_HOME", user.Path("").c_str(), 1);
    const std::string damagedPath = TRegistry::StorePath();

    Start();
    // A fresh store with everything that could be read of the damaged one: the set-up as it was,
    // usable, and what it stores stays.
    ExpectSetUpShown();
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(PlaysFromItsStart(2));
    Load(1, paths[3]);
    Close();
    EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 1), ""), paths[3]);
    {
        // The filler off the damaged page came across too.
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey("Brantis\\Other", false));
        const std::size_t fillers = registry.GetValueNames().size();
        EXPECT_GT(fillers, 300u);
        EXPECT_LT(fillers, 400u);
    }
    // The damaged file is kept beside the store, byte for byte.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(fs::path(damagedPath).parent_path()))
        if (const std::string name = entry.path().filename().string();
            name.find(".damaged-") != std::string::npos && !name.ends_with("-wal") &&
            !name.ends_with("-shm") && !name.ends_with("-journal"))
            kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(ReadFile(kept[0]) == image);
}

// Runs SQL on the settings store with a connection of its own.
void RunSql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(TRegistry::StorePath().c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The store's file made read-only, to this thread even where it runs as a superuser. Undone
// with the object.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const fs::path& file) : file_(file) {
        fs::permissions(file_, fs::perms::owner_read);
        dropped_ = SetFileCapabilities(false);
        const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
        readOnly_ = fd < 0;
        if (fd >= 0)
            ::close(fd);
    }
    ~ReadOnlyFile() {
        if (dropped_)
            SetFileCapabilities(true);
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool ReadOnly() const { return readOnly_; }

private:
    fs::path file_;
    bool dropped_ = false;
    bool readOnly_ = false;
};

TEST_F(FaultTest, AHostileStoreNeitherHoldsNorEmptiesTheWindow) {
    using Clock = std::chrono::steady_clock;
    // A store that runs what it holds may never let go: the test fails, it does not hang.
    alarm(300);
    const std::string endless = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                "SELECT i FROM n WHERE i < 0";
    // What the store holds once the window closed and the fault is gone.
    enum class After {
        Changed,  // the set-up with what the run changed (volume, position)
        AsStored, // the set-up untouched: the run could not write
        Fresh,    // a fresh store, as the run wrote it
        Empty,    // nothing: the store was never made
    };
    struct Case {
        const char* what;
        bool readable; // the window shows the stored set-up (else its designed state)
        After after;
        // Does the fault; what it returns holds it until the window closed. Nullptr where the
        // fault cannot be made here.
        std::function<std::shared_ptr<void>()> spoil;
    };
    const auto done = [] { return std::make_shared<int>(0); };
    const std::string settingsKey =
        "(SELECT v.id FROM registry_keys v JOIN registry_keys b ON v.parent = b.id "
        "WHERE v.name = 'Tessaro' AND b.name = 'Brantis')";
    const Case cases[] = {
        {"the values table replaced by an endless view", false, After::Fresh,
         [&] {
             RunSql("DROP TABLE registry_values; CREATE VIEW registry_values(key, name, type, "
                    "data) AS SELECT i, 'Loudness', 4, i FROM (" +
                    endless + ")");
             return done();
         }},
        {"a trigger that empties the store at each write", true, After::Changed,
         [&] {
             RunSql("CREATE TRIGGER wipe AFTER INSERT ON registry_values BEGIN "
                    "DELETE FROM registry_values WHERE name <> NEW.name; END;"
                    "CREATE TRIGGER wipe2 AFTER UPDATE ON registry_values BEGIN "
                    "DELETE FROM registry_values WHERE name <> NEW.name; END");
             return done();
         }},
        {"a trigger that never ends", true, After::Changed,
         [&] {
             RunSql("CREATE TRIGGER spin BEFORE INSERT ON registry_values BEGIN "
                    "SELECT count(*) FROM (" +
                    endless + "); END");
             return done();
         }},
        {"a writer's lock held by another program", true, After::AsStored,
         [] { return std::make_shared<StoreHolder>(false); }},
        {"the whole file locked by another program", false, After::AsStored,
         [] { return std::make_shared<StoreHolder>(true); }},
        {"a read-only file", true, After::AsStored,
         [] {
             Checkpoint();
             auto file = std::make_shared<ReadOnlyFile>(TRegistry::StorePath());
             return file->ReadOnly() ? file : nullptr;
         }},
        {"a read-only folder", true, After::AsStored,
         [] {
             auto folder =
                 std::make_shared<ReadOnlyFolder>(fs::path(TRegistry::StorePath()).parent_path());
             return folder->ReadOnly() ? folder : nullptr;
         }},
        {"a link to a store outside the settings folder", true, After::AsStored,
         [&] {
             Checkpoint();
             const fs::path store = TRegistry::StorePath();
             const fs::path moved = store.parent_path().parent_path() / "elsewhere.sqlite";
             for (const char* suffix : {"-wal", "-shm"})
                 fs::remove(store.string() + suffix);
             fs::rename(store, moved);
             fs::create_symlink(moved, store);
             return done();
         }},
        {"a dangling link", false, After::Empty,
         [&] {
             const fs::path store = TRegistry::StorePath();
             for (const char* suffix : {"", "-wal", "-shm"})
                 fs::remove(store.string() + suffix);
             fs::create_symlink(store.parent_path().parent_path() / "gone" / "store.sqlite", store);
             return done();
         }},
        {"a negative id for the settings key", true, After::Changed,
         [&] {
             RunSql("UPDATE registry_keys SET id = -77 WHERE id = " + settingsKey +
                    "; UPDATE registry_values SET key = -77 WHERE key NOT IN "
                    "(SELECT id FROM registry_keys)");
             return done();
         }},
        {"the largest id for the settings key", true, After::Changed,
         [&] {
             RunSql("UPDATE registry_keys SET id = 9223372036854775807 WHERE id = " + settingsKey +
                    "; UPDATE registry_values SET key = 9223372036854775807 "
                    "WHERE key NOT IN (SELECT id FROM registry_keys)");
             return done();
         }},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        // A store of its own, which this process has not looked at yet.
        TempDir home;
        setenv("XDG_CONFIG_HOME", home.Path("").c_str(), 1);
        errors.clear();
        boxes.clear();
        paths.clear();
        const Settings stored = StoreASetUp();
        std::shared_ptr<void> fault = item.spoil();
        if (fault == nullptr)
            continue; // cannot be made here
        const auto started = Clock::now();
        Start();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_TRUE(boxes.empty()) << boxes.front();
        if (item.readable) {
            ExpectSetUpShown();
            EXPECT_TRUE(PlaysFromItsStart(2));
        } else {
            EXPECT_EQ(Form().TrackBar1()->value(), 16384);
            EXPECT_EQ(Form().BankIndex(), 0);
        }
        // The effect stage is set up, and on exactly when its box is ticked.
        EXPECT_TRUE(Form().DSPPlugin()->IsInitialized());
        EXPECT_EQ(Form().DSPPlugin()->Enabled(), Form().CompressorBox()->isChecked());

        Form().TrackBar1()->setValue(3000);
        const auto closing = Clock::now();
        Close();
        EXPECT_LT(Clock::now() - closing, std::chrono::seconds(2));
        Settings changed = stored;
        changed[kValueLoudness] = "3000";
        changed[kValueTop] = std::to_string(Form().y());
        changed[kValueLeft] = std::to_string(Form().x());
        form.reset();
        fault.reset();
        switch (item.after) {
        case After::Changed:
            EXPECT_EQ(StoredSettings(), changed);
            break;
        case After::AsStored:
            EXPECT_EQ(StoredSettings(), stored);
            break;
        case After::Fresh:
            EXPECT_EQ(StoredSettings()[kValueLoudness], "3000");
            break;
        case After::Empty:
            EXPECT_TRUE(StoredSettings().empty());
            EXPECT_FALSE(fs::exists(home.Path("gone")));
            break;
        }
    }
    alarm(0);
}

TEST_F(FaultTest, SettingsThatMeetALockAreStoredOnceItIsFreeAndSaidSoOnce) {
    StoreASetUp();
    StoreHolder holder(false);
    ASSERT_TRUE(holder.Held());
    ::testing::internal::CaptureStderr();
    Start();
    Load(1, paths[3]);
    Load(2, paths[2]);
    // They wait: the effect module's settings, the two slots and the folder of slot 1's file.
    EXPECT_EQ(PendingSettings().size(), std::size(kEffectDefaults) + 3);
    holder.Release();
    // The timer of the main thread stores them without another write.
    EXPECT_TRUE(PumpUntil([] { return PendingSettings().empty(); }, 5000));
    const std::string output = ::testing::internal::GetCapturedStderr();
    std::string said; // the program's own lines, without the platform's
    for (std::size_t at = output.find("tessaro: "); at != std::string::npos;
         at = output.find("tessaro: ", at + 1))
        said += output.substr(at, output.find('\n', at) + 1 - at);
    EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 1), ""), paths[3]);
    EXPECT_EQ(Stored<std::string>(BankFileValueName(2, 2), ""), paths[2]);
    // One line when the store refused them, one when it took them.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_NE(said.find("is locked by another program"), std::string::npos) << said;
    TRegistry registry;
    registry.SetRootKey(kEffectDefaultsRoot);
    ASSERT_TRUE(registry.OpenKey(kEffectDefaultsKey, false));
    EXPECT_EQ(registry.ReadInteger("Volume"), 60);
}

// ---- the output device ----------------------------------------------------------------------

TEST_F(FaultTest, AnOutputThatFailsIsReportedAndTheNextPlaySoundsFromItsStart) {
    struct Case {
        const char* what;
        bool whilePlaying;
        std::function<void(TVirtualWaveOutService&)> fault;
        const char* message; // at Play followed by the slot and its file
    };
    const Case cases[] = {
        {"busy at open", false, [](auto& d) { d.FailNextOpen(MMSYSERR_ALLOCATED); },
         "WaveOutOpen:\n\rThe sound device is busy: another program is using it (The device is "
         "already in use)"},
        {"no such device at open", false, [](auto& d) { d.FailNextOpen(MMSYSERR_BADDEVICEID); },
         "WaveOutOpen:\n\rThere is no sound device to play on (The device identifier is out of "
         "range)"},
        {"a write refused at start", false, [](auto& d) { d.FailNextWrite(MMSYSERR_NOMEM); },
         "WaveOutWrite:\n\rOut of memory"},
        {"a write refused while playing", true, [](auto& d) { d.FailNextWrite(MMSYSERR_NOMEM); },
         "WaveOutWrite:\n\rOut of memory"},
        {"gone while playing", true, [](auto& d) { d.DropDevice(MMSYSERR_NODRIVER); },
         "WaveOutGetPosition:\n\rThe device is no longer available"},
    };
    const Settings stored = StoreASetUp();
    Start();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        errors.clear();
        if (item.whilePlaying) {
            ASSERT_TRUE(PlaysFromItsStart(1));
            item.fault(*device);
            Step(*device, 4096);
        } else {
            item.fault(*device);
            Click(Form().PlayButton(1));
        }
        ASSERT_TRUE(PumpUntil([&] { return !errors.empty() && !device->DeviceOpen(); }));
        EXPECT_EQ(errors, std::vector<std::string>{
                              item.whilePlaying ? std::string(item.message)
                                                : SlotMessage(item.message, 1, 'C', paths[0])});
        EXPECT_EQ(Form().WaveOut()->State(), TMMWaveOut::wosClosed);
        // The window is as it was, and the next Play is heard.
        EXPECT_EQ(Form().CurrentSlot(), 1);
        ExpectSetUpShown();
        errors.clear();
        EXPECT_TRUE(PlaysFromItsStart(2));
        EXPECT_TRUE(PlaysFromItsStart(1));
        Click(Form().StopButton(1));
    }
    CloseKeeping(stored);
}

// ---- the effect module ----------------------------------------------------------------------

// An effect library of the host's tests whose first module (the one the window takes) behaves
// as named.
std::string EffectLibrary(const std::string& behaviour) {
    return std::string(TESSARO_TEST_MODULE_DIR) + "/testmodule-first-" + behaviour + ".so";
}

TEST_F(FaultTest, AnEffectModuleThatFailsNeitherStopsNorBreaksThePlayer) {
    // What the module does to every block it is given; none of it reaches the error box.
    for (const char* behaviour : {"throws", "throwsonce", "nothing", "negative", "huge"}) {
        SCOPED_TRACE(behaviour);
        errors.clear();
        boxes.clear();
        paths.clear();
        const Settings stored = StoreASetUp();
        form = std::make_unique<TForm1>();
        form->SetEffectModule(EffectLibrary(behaviour));
        form->CompressorBox()->setChecked(true);
        Store(kValueComp, true);
        form->show();
        ASSERT_TRUE(form->DSPPlugin()->IsInitialized());
        // The output goes on being fed, whatever comes out of the module.
        Click(form->PlayButton(1));
        PlayFrames(kRate / 2);
        EXPECT_TRUE(device->DeviceOpen());
        // With the effect stage off the file is heard as it is, and the next Play too.
        form->CompressorBox()->setChecked(false);
        EXPECT_TRUE(PlaysFromItsStart(2));
        form->CompressorBox()->setChecked(true);
        Click(form->PlayButton(3));
        PlayFrames(kRate / 4);
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(boxes.empty());
        Settings kept = stored;
        kept[kValueComp] = "1";
        CloseKeeping(kept);
        form.reset();
    }
}

// ---- files at the edges of their formats ----------------------------------------------------

TEST_F(FaultTest, FilesOfNoneOneAndThreeSamplesLoadAndPlayWhatTheyHold) {
    Store(kValueComp, false); // the effect stage passes the files through untouched
    Start();
    // A file with no sound at all is refused as Load refuses any file it cannot play.
    const std::string empty = files.Write("short0.wav", MakeWave(PcmFormat(2, kRate, 16), {}));
    Load(1, empty);
    EXPECT_EQ(errors, std::vector<std::string>{
                          SlotMessage("This is not a valid Audiofile", 1, 'A', empty)});
    EXPECT_EQ(form->PlayButton(1)->text(), "Play");
    EXPECT_FALSE(IsStored(BankFileValueName(0, 1)));
    for (int frames : {1, 3}) {
        SCOPED_TRACE(frames);
        errors.clear();
        const std::string path = Wave("short" + std::to_string(frames) + ".wav",
                                      std::vector<int16_t>(2u * frames, 12345));
        Load(1, path);
        EXPECT_EQ(form->PlayButton(1)->text().toStdString(),
                  "short" + std::to_string(frames) + ".wav");
        EXPECT_EQ(form->ProgressBar(1)->Max(), 0);
        device->ClearCapture();
        Click(form->PlayButton(1));
        PlayFrames(4096);
        // A file shorter than its fades is heard faded, then silence; the output keeps running.
        const std::vector<int16_t> heard = Heard();
        ASSERT_EQ(heard.size(), 2u * 4096);
        for (int i = 0; i < 2 * frames; ++i)
            EXPECT_LE(std::abs(heard[static_cast<std::size_t>(i)]), 12345) << i;
        EXPECT_TRUE(Silent(std::vector<int16_t>(heard.begin() + 2 * frames, heard.end())));
        EXPECT_TRUE(device->DeviceOpen());
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(Stored<std::string>(BankFileValueName(0, 1), ""), path);
    }
    Load(1, Wave("slot1.wav", sounds[0]));
    EXPECT_TRUE(PlaysFromItsStart(1));
}

// A wave file of 16-bit stereo at 44100 Hz whose RIFF and data chunks state the sizes given and
// whose data runs `actual` bytes: zeros, kept sparse, so that files beyond 4 GiB take no room on
// the disk.
std::string SparseWave(const TempDir& dir, const std::string& name, uint32_t riffSize,
                       uint32_t dataSize, uint64_t actual) {
    std::vector<uint8_t> header = MakeWave(PcmFormat(2, kRate, 16), {});
    auto put = [&](std::size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(4, riffSize);
    put(header.size() - 4, dataSize);
    const std::string path = dir.Write(name, header);
    fs::resize_file(path, header.size() + actual);
    return path;
}

TEST_F(FaultTest, AWaveFileBeyondWhatItsSizesCanSayPlaysWhatTheyDoSay) {
    struct Case {
        const char* what;
        uint32_t riffSize, dataSize;
        uint64_t actual;
        int32_t duration; // ms
    };
    const uint64_t fourGiB = uint64_t{1} << 32;
    const uint32_t wrapped = 36 - 4; // the RIFF size of 4 GiB less a frame of data, cut to 32 bits
    // Byte counts are 32-bit signed: 2 GiB less a frame is the most a file plays.
    const int32_t mostPlayed = 12173944;
    const Case cases[] = {
        {"4 GiB less a frame, its RIFF size wrapped", wrapped, 0xFFFFFFFC, fourGiB - 4, mostPlayed},
        // Zeros after the data its size states are more data, not chunks.
        {"4 GiB and 1 s, both sizes wrapped", 176400 + 36, 176400, fourGiB + 176400, mostPlayed},
        {"4 GiB and 1 s, sizes at their largest", 0xFFFFFFFF, 0xFFFFFFFF, fourGiB + 176400,
         mostPlayed},
        {"sizes at their largest over 1 s", 0xFFFFFFFF, 0xFFFFFFFF, 176400, 1000},
        {"3 GiB of data behind a data size of 1 s", 0xFFFFFFFF, 176400, 3 * (fourGiB / 4),
         mostPlayed},
    };
    Store(kValueComp, false); // the effect stage passes the files through untouched
    Start();
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        errors.clear();
        const std::string path =
            SparseWave(files, "large.wav", item.riffSize, item.dataSize, item.actual);
        Load(1, path);
        EXPECT_TRUE(errors.empty());
        EXPECT_EQ(form->PlayButton(1)->text(), "large.wav");
        EXPECT_EQ(form->ProgressBar(1)->Max(), item.duration);
        device->ClearCapture();
        Click(form->PlayButton(1));
        PlayFrames(kRate / 2);
        EXPECT_TRUE(Silent(Heard()));
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(PumpUntil([&] { return form->ProgressBar(1)->Position() > 0; }));
        Click(form->StopButton(1));
        Click(form->ClearButton(1));
        fs::remove(path);
    }
}

TEST_F(FaultTest, AnMp3BehindAHugeTagPlaysAsWithoutIt) {
    const std::vector<uint8_t> mp3 =
        ReadFile(std::string(TESSARO_FIXTURES_DIR) + "/mpeg/l3-44k-stereo.mp3");
    ASSERT_GT(mp3.size(), 10u);
    ASSERT_NE(std::string(mp3.begin(), mp3.begin() + 3), "ID3");
    // A 50 MB tag of padding (sizes in seven-bit bytes), kept sparse on the disk.
    const uint32_t tagBytes = 50u << 20;
    std::vector<uint8_t> tag{'I', 'D', '3', 4, 0, 0};
    for (int shift : {21, 14, 7, 0})
        tag.push_back(static_cast<uint8_t>(tagBytes >> shift & 0x7F));
    const std::string plain = files.Write("plain.mp3", mp3);
    const std::string tagged = files.Write("tagged.mp3", tag);
    {
        std::fstream out(tagged, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(tag.size() + tagBytes));
        out.write(reinterpret_cast<const char*>(mp3.data()),
                  static_cast<std::streamsize>(mp3.size()));
    }
    Store(kValueComp, false);
    Start();
    std::vector<std::vector<int16_t>> heard;
    for (const std::string& path : {plain, tagged}) {
        SCOPED_TRACE(path);
        Load(1, path);
        EXPECT_TRUE(errors.empty());
        EXPECT_GT(form->ProgressBar(1)->Max(), 500);
        device->ClearCapture();
        Click(form->PlayButton(1));
        PlayFrames(kRate / 2);
        heard.push_back(Heard());
    }
    EXPECT_EQ(form->AudioFile(1)->Duration(), form->ProgressBar(1)->Max());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_FALSE(Silent(heard[0]));
    EXPECT_TRUE(heard[0] == heard[1]);
}

} // namespace
