// The benchmarks' timing log, named by TESSARO_TIMING_LOG: only a regular file (or a new one) is
// written, without following a link, and no program the player starts inherits it.
#include "app/TimingLog.h"
#include "support/WavFixture.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The descriptors of this process open on the file at path.
std::vector<int> DescriptorsOn(const fs::path& path) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target == path)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

std::unique_ptr<TTimingLog> LogAt(const std::string& path) {
    qputenv("TESSARO_TIMING_LOG", path.c_str());
    auto log = TTimingLog::FromEnvironment();
    qunsetenv("TESSARO_TIMING_LOG");
    return log;
}

TEST(TimingLog, AppendsToARegularFileThatProgramsStartedLaterDoNotInherit) {
    TempDir dir;
    const fs::path path = dir.Path("timing.jsonl");
    const auto log = LogAt(path.string());
    ASSERT_NE(log, nullptr);
    const std::vector<int> descriptors = DescriptorsOn(path);
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_NE(::fcntl(descriptors.front(), F_GETFD) & FD_CLOEXEC, 0);
    log->BeginFire(3);
    log->EndFire();
    EXPECT_NE(ReadFile(path).size(), 0u);
}

TEST(TimingLog, RefusesALinkAndAFifoAndTheProgramRunsWithoutIt) {
    TempDir dir;
    const std::vector<uint8_t> kept{'k', 'e', 'p', 't'};
    const std::string target = dir.Write("target", kept);
    fs::create_symlink(target, dir.Path("link"));
    const fs::path fifo = dir.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // With a reader waiting, so that a log that took the FIFO would not hang the test.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(LogAt(dir.Path("link").string()), nullptr);
    EXPECT_EQ(LogAt(fifo.string()), nullptr);
    ::close(reader);
    EXPECT_EQ(ReadFile(target), kept);
}

} // namespace
