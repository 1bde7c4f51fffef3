// Files written where an operator points the program: regular files only, opened without
// waiting, without following a link, never the same file as one named beside them, and not
// inherited by programs started later.
#include "platform/OutputFile.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Contents that must survive every refusal unchanged.
const std::vector<uint8_t> kKept{'k', 'e', 'p', 't', '\n'};

// Takes the handle by value, so it is dropped when Put returns; the tests read the file back right
// after and rely on that.
void Put(TFilePtr file, const char* text) {
    ASSERT_NE(file, nullptr);
    std::fputs(text, file.get());
}

std::vector<uint8_t> Text(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(OutputFile, ARegularFileIsAppendedToOrReplacedAndANewOneMade) {
    TempDir dir;
    const std::string old = dir.Write("old.log", kKept);
    // Append keeps "kept\n" and adds after it; Replace then empties the file before writing.
    Put(OpenOutputFile(old, TOutputMode::Append), "more\n");
    EXPECT_EQ(ReadFile(old), Text("kept\nmore\n"));
    Put(OpenOutputFile(old, TOutputMode::Replace), "new\n");
    EXPECT_EQ(ReadFile(old), Text("new\n"));
    // Both modes create a file that does not exist yet.
    for (TOutputMode mode : {TOutputMode::Append, TOutputMode::Replace}) {
        const fs::path made = dir.Path(mode == TOutputMode::Append ? "a.log" : "r.log");
        Put(OpenOutputFile(made.string(), mode), "line\n");
        EXPECT_EQ(ReadFile(made), Text("line\n"));
    }
}

TEST(OutputFile, IsNotInheritedByProgramsStartedLater) {
    TempDir dir;
    const TFilePtr file = OpenOutputFile(dir.Path("log").string(), TOutputMode::Append);
    ASSERT_NE(file, nullptr);
    // FD_CLOEXEC set on the descriptor means it is closed across exec.
    EXPECT_NE(::fcntl(::fileno(file.get()), F_GETFD) & FD_CLOEXEC, 0);
}

// Everything else is refused at once with a sentence naming the path, and nothing is emptied,
// written or left behind.
TEST(OutputFile, RefusesWhatIsNoRegularFileOrIsTheFileBesideIt) {
    TempDir dir;
    const std::string target = dir.Write("target.wav", kKept);
    const std::string fifo = dir.Path("fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir.Path("folder"));
    fs::create_symlink(target, dir.Path("link"));
    fs::create_symlink(dir.Path("nowhere"), dir.Path("dangling"));
    // The hard link is the same file as target under another name, so only a check on file
    // identity, not on names, can catch it.
    fs::create_hard_link(target, dir.Path("hard"));

    struct Case {
        const char* what;
        std::string path;
        std::string message;
        // Paths the output must not be the same file as; empty for cases refused on file type
        // alone.
        std::vector<std::string> notSameAs = {};
    };
    // The folder case has an empty message, so only the path is checked. In the last case,
    // folder/../new.wav names new.wav before either exists, so the sameness check must also work
    // for a file not yet made.
    const Case cases[] = {
        {"a FIFO nobody reads", fifo, "FIFO"},
        {"a folder", dir.Path("folder").string(), ""},
        {"a device", "/dev/null", "not a regular file"},
        {"a link to a file", dir.Path("link").string(), "symbolic link"},
        {"a link to nothing", dir.Path("dangling").string(), "symbolic link"},
        {"the file beside it", target, "same file as " + target, {target}},
        {"the file beside it by another name", dir.Path("hard").string(), "same file", {target}},
        {"a new file the other names",
         dir.Path("new.wav").string(),
         "same file",
         {(dir.Path("folder") / ".." / "new.wav").string()}},
    };
    for (const Case& test : cases) {
        for (TOutputMode mode : {TOutputMode::Append, TOutputMode::Replace}) {
            SCOPED_TRACE(std::string(test.what) +
                         (mode == TOutputMode::Append ? ", appending" : ", replacing"));
            try {
                OpenOutputFile(test.path, mode, test.notSameAs);
                // Reached only if no exception was thrown; the catch then checks that the message
                // holds both the path and the reason.
                ADD_FAILURE() << "opened";
            } catch (const std::runtime_error& error) {
                EXPECT_NE(std::string(error.what()).find(test.path), std::string::npos)
                    << error.what();
                EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos)
                    << error.what();
            }
        }
    }
    // After 16 refused attempts, target is unchanged, the dangling link still points at nothing,
    // and new.wav was never created.
    EXPECT_EQ(ReadFile(target), kKept);
    EXPECT_FALSE(fs::exists(dir.Path("nowhere")));
    EXPECT_FALSE(fs::exists(dir.Path("new.wav")));

    // A FIFO with a reader would take the lines: it is refused all the same.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A read-end open with O_NONBLOCK returns at once without a writer, and with a reader present
    // a writer's open no longer blocks. The refusal below must therefore come from the file type.
    ASSERT_GE(reader, 0);
    EXPECT_THROW(OpenOutputFile(fifo, TOutputMode::Append), std::runtime_error);
    ::close(reader);
}

} // namespace
