// Where the program finds its effect modules, skins and manual: beside its executable in a build
// tree, in the installed folders when it runs from an installed tree.
#include "platform/ProgramFolders.h"
#include "platform/SharedLibrary.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

TEST(ProgramFolders, ABuildTreeKeepsEverythingBesideTheExecutableAnInstalledTreeItsOwnFolders) {
    TempDir root;
    const std::string base = root.Path("").string();
    // A build tree: nothing but the executable's folder.
    fs::create_directories(root.Path("build/app/skins"));
    // An installed tree, and one whose data folder went missing.
    fs::create_directories(root.Path("usr/bin"));
    fs::create_directories(root.Path("usr/lib/tessaro"));
    fs::create_directories(root.Path("usr/share/tessaro/skins"));
    fs::create_directories(root.Path("broken/bin"));
    fs::create_directories(root.Path("broken/lib/tessaro"));

    struct Case {
        std::string executableFolder;
        std::string modules;
        std::string data;
    };
    for (const Case& item : {
             Case{base + "build/app", base + "build/app/", base + "build/app/"},
             Case{base + "build/app/", base + "build/app/", base + "build/app/"},
             Case{base + "usr/bin", base + "usr/lib/tessaro/", base + "usr/share/tessaro/"},
             Case{base + "usr/bin/", base + "usr/lib/tessaro/", base + "usr/share/tessaro/"},
             Case{base + "broken/bin", base + "broken/bin/", base + "broken/bin/"},
         }) {
        const TProgramFolders folders = ProgramFoldersOf(item.executableFolder);
        EXPECT_EQ(folders.modules, item.modules) << item.executableFolder;
        EXPECT_EQ(folders.data, item.data) << item.executableFolder;
    }
}

TEST(ProgramFolders, AnExecutableWhoseFolderIsUnknownNeverLooksInTheWorkingFolder) {
    const TProgramFolders folders = ProgramFoldersOf("");
    EXPECT_EQ(folders.modules, "/");
    EXPECT_EQ(folders.data, "/");
}

// The tree `cmake --install` laid out (TESSARO_INSTALLED_PREFIX, set by the install test): the
// program in it finds the module, the skins and the manual that were installed.
TEST(ProgramFolders, TheInstalledProgramFindsWhatWasInstalled) {
    const char* prefix = std::getenv("TESSARO_INSTALLED_PREFIX");
    if (prefix == nullptr)
        GTEST_SKIP() << "runs after an install, with TESSARO_INSTALLED_PREFIX";
    const fs::path bin = fs::path(prefix) / "bin";
    ASSERT_TRUE(fs::is_regular_file(bin / "tessaro"));
    const TProgramFolders folders = ProgramFoldersOf(bin.string());
    EXPECT_TRUE(fs::is_regular_file(folders.modules + "rev_oru.so")) << folders.modules;
    // Installed as the program installs it, the module is one the loader trusts.
    EXPECT_EQ(LibraryTrustProblem(folders.modules + "rev_oru.so"), "");
    EXPECT_TRUE(fs::is_regular_file(folders.data + "manual.html")) << folders.data;
    // Every skin file of the source tree, with the pictures they share.
    int skins = 0;
    for (const auto& entry : fs::recursive_directory_iterator(TESSARO_SKINS_SOURCE_DIR)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = fs::relative(entry.path(), TESSARO_SKINS_SOURCE_DIR);
        EXPECT_TRUE(fs::is_regular_file(folders.data + "skins/" + relative.string())) << relative;
        ++skins;
    }
    EXPECT_GE(skins, 14);
}

} // namespace
