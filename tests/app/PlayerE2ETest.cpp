// The player as a person uses it, on a virtual X display with a window manager, heard on a
// PulseAudio null sink: a file loaded into slot 2 through the open dialog (a click on Load, the
// path typed, Return), fired with a click on Play; the window closed through the window manager,
// and the file back in slot 2 at the next start. Then the keys: files in slots 3 and 16, F3
// heard, Escape silencing it, Ctrl+D heard; and every skin picked in the skin chooser. Then the
// sound server killed while a slot plays: the output's error shown, the window usable, and the
// next Play playing once the server is back. Screenshots of the window are kept as test artefacts.
#include "support/CodecFixture.h"
#include "support/PulseNullSink.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 44100;
// Where the window puts things, in its client area (below the menu bar of fixed height).
constexpr int kMenuBar = 22;
constexpr int kSlotX[] = {24, 282, 541, 800};
constexpr int kSlotY[] = {8, 128, 248, 368};

bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

// A program started by the test, ended with it.
class Child {
public:
    // Output goes to `log`; descriptors that are not close-on-exec stay open in the child.
    Child(const std::vector<std::string>& args, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!WaitForExit(5000)) {
                kill(pid_, SIGKILL);
                WaitForExit(5000);
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits for the program to end; its exit status, or nothing when it did not end in time.
    std::optional<int> WaitForExit(int boundMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
        while (pid_ > 0) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
};

// Runs a short command to its end; its standard output, and its status in *status.
std::string Command(const std::vector<std::string>& args, int* status = nullptr) {
    std::string command;
    for (const std::string& arg : args) {
        std::string quoted = "'";
        for (char c : arg)
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += quoted + "' ";
    }
    command += "2>/dev/null";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, got);
        const int result = pclose(pipe);
        if (status != nullptr)
            *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    } else if (status != nullptr) {
        *status = -1;
    }
    return output;
}

// Asks until `ready` holds, up to boundMs.
template <typename Ready> bool WaitFor(Ready ready, int boundMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    while (!ready()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A virtual X display with a window manager; DISPLAY names it from then on.
class Desktop {
public:
    explicit Desktop(const std::string& logFolder) {
        // Only the writing end reaches Xvfb.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        problem_.clear();
        fcntl(fds[1], F_SETFD, 0);
        server_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                 "-screen", "0", "1280x1024x24", "-nolisten",
                                                 "tcp"},
                        logFolder + "/xvfb.log");
        close(fds[1]);
        // Xvfb writes its display number once it accepts clients, then a newline in a second
        // write: the pipe stays open until that has come, or Xvfb dies of the closed pipe.
        std::string number;
        const auto deadline = Clock::now() + 10s;
        while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd ready{fds[0], POLLIN, 0};
            if (poll(&ready, 1, 100) != 1)
                continue;
            char text[16];
            const ssize_t got = read(fds[0], text, sizeof text);
            if (got <= 0)
                break;
            number.append(text, static_cast<std::size_t>(got));
        }
        close(fds[0]);
        number.erase(std::remove(number.begin(), number.end(), '\n'), number.end());
        if (number.empty()) {
            problem_ = "Xvfb gave no display (see xvfb.log)";
            return;
        }
        setenv("DISPLAY", (":" + number).c_str(), 1);
        manager_.emplace(std::vector<std::string>{"openbox"}, logFolder + "/openbox.log");
        int status = -1;
        if (!WaitFor(
                [&] {
                    Command({"wmctrl", "-m"}, &status);
                    return status == 0;
                },
                10000))
            problem_ = "no window manager on display :" + number + " (see openbox.log)";
    }
    // Empty when the desktop is ready, otherwise what is missing.
    const std::string& Problem() const { return problem_; }

private:
    std::optional<Child> server_;
    std::optional<Child> manager_;
    std::string problem_ = "no pipe for Xvfb's display number";
};

// The visible window whose title is exactly `title`, or "".
std::string FindWindow(const std::string& title) {
    std::istringstream found(Command({"xdotool", "search", "--onlyvisible", "--name", title}));
    std::string id;
    std::getline(found, id);
    return id;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry WindowGeometry(const std::string& id) {
    Geometry geometry;
    std::istringstream lines(Command({"xdotool", "getwindowgeometry", "--shell", id}));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const int value = std::atoi(line.c_str() + equals + 1);
        const std::string key = line.substr(0, equals);
        if (key == "X")
            geometry.x = value;
        else if (key == "Y")
            geometry.y = value;
        else if (key == "WIDTH")
            geometry.width = value;
        else if (key == "HEIGHT")
            geometry.height = value;
    }
    return geometry;
}

// Clicks at a point of a window, from its top left corner inside its frame.
void ClickIn(const std::string& window, int x, int y) {
    Command({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
             "click", "1"});
}

// Clicks at a point of the main window's client area.
void ClickAt(const std::string& window, int x, int y) {
    ClickIn(window, x, kMenuBar + y);
}

// A rectangle of the screen as a picture, the pointer parked away from it first.
QImage Grab(const Geometry& window, int x, int y, int width, int height, const std::string& file) {
    Command({"xdotool", "mousemove", "0", "0"});
    const std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                             std::to_string(window.x + x) + "+" +
                             std::to_string(window.y + kMenuBar + y);
    Command({"import", "-window", "root", "-crop", crop, "+repage", file});
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

// A file of the test's artefacts.
std::string Artefact(const std::string& name) {
    const std::filesystem::path folder = TESSARO_ARTEFACTS_DIR;
    std::filesystem::create_directories(folder);
    return (folder / name).string();
}

// The output of the programs the test starts, kept with the screenshots (in a folder of the
// test's own when it names one): the last run's only.
std::string LogFolder(const std::string& folder = "") {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    for (const char* log : {"xvfb.log", "openbox.log", "player.log", "player-heard.wav"})
        std::filesystem::remove(Artefact(prefix + log));
    std::filesystem::create_directories(Artefact(prefix));
    return Artefact(prefix);
}

void KeepScreen(const std::string& name) {
    Command({"import", "-window", "root", Artefact(name)});
}

// A tone on the left and a counting ramp on the right: every frame differs from its
// neighbours, so that a dropped or repeated one shows. Signals of other tones and steps differ
// from each other throughout.
std::vector<int16_t> Signal(int frames, int hz = 441, int step = 7) {
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] =
            static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * hz * i / kRate)));
        samples[2 * i + 1] = static_cast<int16_t>((i * step) % 30011 - 15000);
    }
    return samples;
}

// Where the signal from frame `from` on begins in the recording, or -1.
int64_t FindFrames(const std::vector<int16_t>& recording, const std::vector<int16_t>& signal,
                   int64_t from) {
    const int64_t key = 64;
    const auto first = signal.begin() + 2 * from;
    for (int64_t i = 0; 2 * (i + key) <= static_cast<int64_t>(recording.size()); ++i)
        if (std::equal(first, first + 2 * key, recording.begin() + 2 * i))
            return i;
    return -1;
}

void Keep(const std::string& name, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    std::ofstream out(Artefact(name), std::ios::binary);
    const auto wave = MakeWave(PcmFormat(2, kRate, 16), bytes);
    out.write(reinterpret_cast<const char*>(wave.data()),
              static_cast<std::streamsize>(wave.size()));
}

// What the player needs around it: the programs that drive a desktop, a null sink to hear it,
// a settings store of the test's own, and a virtual display with a window manager.
bool Missing(std::string& why) {
    for (const char* program : {"Xvfb", "openbox", "xdotool", "wmctrl", "import"})
        if (!OnPath(program)) {
            why = std::string(program) + " is not installed (scripts/bootstrap installs it)";
            return true;
        }
    if (!PulseNullSink::Installed()) {
        why = "PulseAudio is not installed (scripts/bootstrap installs it)";
        return true;
    }
    return false;
}

void UseSettingsIn(const TempDir& dir) {
    std::filesystem::create_directories(dir.Path("config"));
    setenv("XDG_CONFIG_HOME", dir.Path("config").c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
}

std::string WaveFile(const TempDir& dir, const std::string& name,
                     const std::vector<int16_t>& signal) {
    return dir.Write(name, MakeWave(PcmFormat(2, kRate, 16), Bytes(signal)));
}

// A window as it shows on the screen.
QImage GrabWindow(const std::string& window, const std::string& file) {
    Command({"import", "-window", window, file});
    return QImage(QString::fromStdString(file)).convertToFormat(QImage::Format_RGB32);
}

// A slot's Play button as it shows on the screen.
QImage GrabPlay(const std::string& window, int slot) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("tessaro-e2e-" + std::to_string(getpid()) + ".png");
    const QImage shot = GrabWindow(window, file.string());
    std::filesystem::remove(file);
    return shot.copy(kSlotX[(slot - 1) % 4], kMenuBar + kSlotY[(slot - 1) / 4], 145, 81);
}

// Loads a file into a slot as a person does: a click on its Load, the path typed into the open
// dialog, Return; done once the slot shows the file's name (the window is then ready for the
// next thing the person does).
::testing::AssertionResult LoadSlot(const std::string& window, int slot, const std::string& file) {
    const QImage before = GrabPlay(window, slot);
    const int column = (slot - 1) % 4, row = (slot - 1) / 4;
    ClickAt(window, kSlotX[column] + 151 + 25, kSlotY[row] + 56 + 12);
    if (!WaitFor([] { return !FindWindow("^Open").empty(); }, 10000))
        return ::testing::AssertionFailure() << "no open dialog for slot " << slot;
    Command({"xdotool", "type", "--delay", "15", file});
    Command({"xdotool", "key", "Return"});
    if (!WaitFor([] { return FindWindow("^Open").empty(); }, 10000))
        return ::testing::AssertionFailure() << "the open dialog stays for slot " << slot;
    QImage shown;
    if (!WaitFor(
            [&] {
                const QImage last = shown;
                shown = GrabPlay(window, slot);
                return !shown.isNull() && shown != before && shown == last;
            },
            10000))
        return ::testing::AssertionFailure() << "slot " << slot << " does not show its file";
    return ::testing::AssertionSuccess();
}

TEST(PlayerE2E, ASlotLoadedAndFiredAsAPersonDoesIsHeardAndIsBackAtTheNextStart) {
    std::string why;
    if (Missing(why))
        GTEST_SKIP() << why;
    ASSERT_EQ(PulseNullSink::EnsureRunning(), "");

    TempDir dir;
    const std::string logs = LogFolder();
    UseSettingsIn(dir);
    const int frames = kRate * 3 / 2;
    const std::vector<int16_t> signal = Signal(frames);
    const std::string file = WaveFile(dir, "slot two.wav", signal);

    Desktop desktop(logs);
    ASSERT_EQ(desktop.Problem(), "");

    std::string window;
    QImage loadedPlay, otherPlay;
    {
        Child player({TESSARO_PLAYER}, logs + "/player.log");
        ASSERT_TRUE(player.Started());
        ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("^Tessaro$")).empty(); }, 20000));
        const Geometry geometry = WindowGeometry(window);
        EXPECT_EQ(geometry.width, 1024);

        // The effect stage off, so that what is heard is the file itself.
        ClickAt(window, 541 + 8, 500 + 10);
        ASSERT_TRUE(LoadSlot(window, 2, file));
        // The caption that Load gave slot 2, once the window has painted where the dialog was:
        // two empty slots look alike, and slot 2 differs from them and from its last look.
        ASSERT_TRUE(WaitFor(
            [&] {
                const QImage before = loadedPlay;
                const QImage first =
                    Grab(geometry, kSlotX[0], kSlotY[0], 145, 81, Artefact("slot1-empty.png"));
                otherPlay =
                    Grab(geometry, kSlotX[2], kSlotY[0], 145, 81, Artefact("slot3-empty.png"));
                loadedPlay =
                    Grab(geometry, kSlotX[1], kSlotY[0], 145, 81, Artefact("slot2-loaded.png"));
                return !first.isNull() && first == otherPlay && loadedPlay != otherPlay &&
                       loadedPlay == before;
            },
            5000))
            << "slot 2 does not show its file";

        ASSERT_EQ(PulseNullSink::Recorder().Start(), "");
        ClickAt(window, kSlotX[1] + 72, kSlotY[0] + 40);
        // The file plays for 1.5 s; the screenshot shows the window at work half way.
        std::this_thread::sleep_for(800ms);
        KeepScreen("player-playing.png");
        std::this_thread::sleep_for(1500ms);
        const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();

        // Heard as it is in the file, but for the first and last millisecond, which fade.
        const int edge = 100;
        const int64_t start = FindFrames(recording, signal, edge);
        if (start < 0)
            Keep("player-heard.wav", recording);
        ASSERT_GE(start, 0) << "slot 2's file was not heard";
        const int64_t compared = std::min<int64_t>(
            frames - 2 * edge, static_cast<int64_t>(recording.size()) / 2 - start);
        EXPECT_EQ(compared, frames - 2 * edge) << "the recording ends early";
        const bool same =
            std::equal(signal.begin() + 2 * edge, signal.begin() + 2 * (edge + compared),
                       recording.begin() + 2 * start);
        if (!same)
            Keep("player-heard.wav", recording);
        EXPECT_TRUE(same) << "what was heard differs from the file";

        // Closed as a desktop closes a window (the main window, not the info window that is
        // still open beside it).
        Command({"wmctrl", "-F", "-c", "Tessaro"});
        const std::optional<int> status = player.WaitForExit(10000);
        ASSERT_TRUE(status.has_value()) << "the window manager's close did not end the player";
        EXPECT_EQ(*status, 0);
    }
    {
        Child player({TESSARO_PLAYER}, logs + "/player.log");
        ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("^Tessaro$")).empty(); }, 20000));
        const Geometry geometry = WindowGeometry(window);
        QImage restored;
        EXPECT_TRUE(WaitFor(
            [&] {
                restored =
                    Grab(geometry, kSlotX[1], kSlotY[0], 145, 81, Artefact("slot2-restarted.png"));
                return restored == loadedPlay;
            },
            5000))
            << "slot 2 does not show its file after a restart";
        KeepScreen("player-restarted.png");
        Command({"wmctrl", "-F", "-c", "Tessaro"});
        const std::optional<int> status = player.WaitForExit(10000);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, 0);
    }
}

// How many frames of the signal, from its frame `from`, the recording holds unbroken from `at`.
int64_t RunLength(const std::vector<int16_t>& recording, int64_t at,
                  const std::vector<int16_t>& signal, int64_t from) {
    int64_t frames = 0;
    while (2 * (at + frames + 1) <= static_cast<int64_t>(recording.size()) &&
           2 * (from + frames + 1) <= static_cast<int64_t>(signal.size()) &&
           recording[static_cast<std::size_t>(2 * (at + frames))] ==
               signal[static_cast<std::size_t>(2 * (from + frames))] &&
           recording[static_cast<std::size_t>(2 * (at + frames) + 1)] ==
               signal[static_cast<std::size_t>(2 * (from + frames) + 1)])
        ++frames;
    return frames;
}

TEST(PlayerE2E, HotKeysFireTheirSlotsEscapeSilencesThemAndEverySkinRestylesTheWindow) {
    std::string why;
    if (Missing(why))
        GTEST_SKIP() << why;
    ASSERT_EQ(PulseNullSink::EnsureRunning(), "");

    TempDir dir;
    const std::string logs = LogFolder("keys");
    UseSettingsIn(dir);
    const int frames = kRate * 3 / 2;
    const std::vector<int16_t> third = Signal(frames, 441, 7), sixteenth = Signal(frames, 660, 13);
    const std::string thirdFile = WaveFile(dir, "slot three.wav", third);
    const std::string sixteenthFile = WaveFile(dir, "slot sixteen.wav", sixteenth);

    Desktop desktop(logs);
    ASSERT_EQ(desktop.Problem(), "");
    Child player({TESSARO_PLAYER}, logs + "/player.log");
    ASSERT_TRUE(player.Started());
    std::string window, info;
    ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("^Tessaro$")).empty(); }, 20000));

    // The info window comes first and stays on top until it is closed.
    ASSERT_TRUE(WaitFor([&] { return !(info = FindWindow("^Programm Info")).empty(); }, 5000));
    KeepScreen("keys/start.png");
    ClickIn(info, 380 - 16 - 37, 228 - 16 - 12); // its Close
    ASSERT_TRUE(WaitFor([] { return FindWindow("^Programm Info").empty(); }, 5000));

    // The effect stage off, so that what is heard is the files themselves.
    ClickAt(window, 541 + 8, 500 + 10);
    ASSERT_TRUE(LoadSlot(window, 3, thirdFile));
    ASSERT_TRUE(LoadSlot(window, 16, sixteenthFile));
    // Keys go to the window that has the keyboard: the main window again once the dialog is
    // gone.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string active = Command({"xdotool", "getactivewindow"});
            active.erase(std::remove(active.begin(), active.end(), '\n'), active.end());
            return active == window;
        },
        5000))
        << "the main window does not get the keyboard back";

    ASSERT_EQ(PulseNullSink::Recorder().Start(), "");
    Command({"xdotool", "key", "F3"});
    // Room for a slow start on a loaded machine: slot 3 (1.5 s) is still sounding at Escape.
    std::this_thread::sleep_for(900ms);
    KeepScreen("keys/f3-playing.png");
    Command({"xdotool", "key", "Escape"});
    std::this_thread::sleep_for(500ms);
    Command({"xdotool", "key", "ctrl+d"});
    std::this_thread::sleep_for(3000ms);
    const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();

    // Slot 3 from its start (but for the first millisecond, which fades in), cut off by Escape
    // part of the way through; silence; then slot 16 whole.
    const int edge = 100;
    const int64_t three = FindFrames(recording, third, edge);
    const int64_t sixteen = FindFrames(recording, sixteenth, edge);
    if (three < 0 || sixteen < 0)
        Keep("keys/heard.wav", recording);
    ASSERT_GE(three, 0) << "F3 did not play slot 3";
    ASSERT_GE(sixteen, 0) << "Ctrl+D did not play slot 16";
    const int64_t heardThree = RunLength(recording, three, third, edge);
    EXPECT_GT(heardThree, kRate / 4) << "slot 3 broke off early";
    EXPECT_LT(heardThree, frames - 2 * edge) << "Escape did not silence slot 3";
    const int64_t cut = three + heardThree;
    ASSERT_GT(sixteen - edge, cut + kRate / 10) << "no silence between Escape and Ctrl+D";
    const auto gap = recording.begin() + 2 * cut;
    const auto next = recording.begin() + 2 * (sixteen - edge);
    EXPECT_EQ(std::count(gap, next, int16_t{0}), next - gap) << "sound after Escape";
    EXPECT_GE(RunLength(recording, sixteen, sixteenth, edge), frames - 2 * edge)
        << "slot 16 was not heard whole";
    if (HasFailure())
        Keep("keys/heard.wav", recording);

    // Every skin, picked in the skin chooser from the menu ("Settings", "Program Skins"), the
    // chooser set beside the window.
    Command({"xdotool", "windowmove", window, "0", "0"});
    ClickIn(window, 78, 11);
    ClickIn(window, 100, 33);
    std::string chooser;
    ASSERT_TRUE(WaitFor([&] { return !(chooser = FindWindow("^Bars preference")).empty(); }, 5000));
    Command({"xdotool", "windowmove", chooser, "1040", "100"});
    QImage last = GrabWindow(window, Artefact("keys/before-skins.png"));
    const char* files[] = {"iTunes.SKN",   "mxskin20.skn", "mxskin15.skn", "mxskin60.skn",
                           "mxskin24.skn", "mxskin28.skn", "mxskin29.SKN", "mxskin30.skn",
                           "mxskin35.skn", "mxskin40.skn", "mxskin47.skn", "mxskin56.skn",
                           "mxskin59.skn", "mxskin67.skn"};
    for (int index = 0; index < 14; ++index) {
        ClickIn(chooser, 45 + 100 * (index / 7), 72 + 30 * (index % 7));
        const std::string file =
            Artefact("keys/skin" + std::to_string(index + 1) + "-" + files[index] + ".png");
        QImage shot;
        // Skin12 is the one in use already; every other one changes the window.
        EXPECT_TRUE(WaitFor(
            [&] {
                shot = GrabWindow(window, file);
                return !shot.isNull() && (index == 11 || shot != last);
            },
            5000))
            << "Skin" << index + 1 << " did not restyle the window";
        last = shot;
    }

    // The program ends when its main window closes, the chooser still open.
    Command({"wmctrl", "-F", "-c", "Tessaro"});
    const std::optional<int> status = player.WaitForExit(10000);
    ASSERT_TRUE(status.has_value()) << "closing the main window did not end the player";
    EXPECT_EQ(*status, 0);
}

// The visible windows whose title is exactly `title`.
std::vector<std::string> FindWindows(const std::string& title) {
    std::istringstream found(Command({"xdotool", "search", "--onlyvisible", "--name", title}));
    std::vector<std::string> ids;
    for (std::string id; std::getline(found, id);)
        if (!id.empty())
            ids.push_back(id);
    return ids;
}

// The streams playing on a sound server.
int PlayingStreams(const PrivatePulseServer& server) {
    const std::string streams =
        Command({"pactl", "--server=" + server.Address(), "list", "short", "sink-inputs"});
    return static_cast<int>(std::count(streams.begin(), streams.end(), '\n'));
}

TEST(PlayerE2E, ASoundServerThatDiesWhilePlayingIsReportedAndTheNextPlayIsHeardOnceItIsBack) {
    std::string why;
    if (Missing(why))
        GTEST_SKIP() << why;
    ASSERT_EQ(PulseNullSink::EnsureRunning(), "");
    PrivatePulseServer server;
    ASSERT_EQ(server.Start(), "");

    TempDir dir;
    const std::string logs = LogFolder("server");
    UseSettingsIn(dir);
    // The player's sound goes to the test's own server, which the test may kill.
    const char* shared = std::getenv("PULSE_SERVER");
    const std::string sharedServer = shared != nullptr ? shared : "";
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    const std::string file = WaveFile(dir, "long.wav", Signal(kRate * 20));

    Desktop desktop(logs);
    ASSERT_EQ(desktop.Problem(), "");
    Child player({TESSARO_PLAYER}, logs + "/player.log");
    if (shared != nullptr)
        setenv("PULSE_SERVER", sharedServer.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    ASSERT_TRUE(player.Started());
    std::string window;
    ASSERT_TRUE(WaitFor([&] { return !(window = FindWindow("^Tessaro$")).empty(); }, 20000));
    ASSERT_TRUE(LoadSlot(window, 1, file));
    ClickAt(window, kSlotX[0] + 72, kSlotY[0] + 40);
    ASSERT_TRUE(WaitFor([&] { return PlayingStreams(server) == 1; }, 10000))
        << "slot 1 does not play on the test's server";

    server.Kill();
    // The output's error in a box of its own, and in the program's output.
    std::vector<std::string> windows;
    ASSERT_TRUE(WaitFor([&] { return (windows = FindWindows("^Tessaro$")).size() == 2; }, 10000))
        << "no error box";
    KeepScreen("server/error.png");
    std::ifstream log(logs + "/player.log");
    const std::string output{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_NE(output.find("tessaro: WaveOut"), std::string::npos) << output;
    const std::string box = windows[0] == window ? windows[1] : windows[0];
    Command({"xdotool", "windowactivate", "--sync", box, "key", "Return"});
    ASSERT_TRUE(WaitFor([&] { return FindWindows("^Tessaro$").size() == 1; }, 5000))
        << "the error box does not close";

    // The server back: the next Play plays on it, and nothing more is reported.
    ASSERT_EQ(server.Start(), "");
    ClickAt(window, kSlotX[0] + 72, kSlotY[0] + 40);
    EXPECT_TRUE(WaitFor([&] { return PlayingStreams(server) == 1; }, 10000))
        << "slot 1 does not play once the server is back";
    std::this_thread::sleep_for(1s); // what would go wrong at once has had its time
    EXPECT_EQ(FindWindows("^Tessaro$").size(), 1u) << "another error box";
    KeepScreen("server/playing-again.png");

    Command({"wmctrl", "-F", "-c", "Tessaro"});
    const std::optional<int> status = player.WaitForExit(10000);
    ASSERT_TRUE(status.has_value()) << "closing the main window did not end the player";
    EXPECT_EQ(*status, 0);
}

} // namespace
