#include "platform/ProgramFolders.h"

#include "platform/SharedLibrary.h"

#include <filesystem>
#include <system_error>

namespace {

// The installed folders as seen from the executable's folder; the build passes the layout it
// installs.
#ifndef TESSARO_MODULES_FROM_BIN
#define TESSARO_MODULES_FROM_BIN "../lib/tessaro"
#endif
#ifndef TESSARO_DATA_FROM_BIN
#define TESSARO_DATA_FROM_BIN "../share/tessaro"
#endif

std::string FolderText(const std::filesystem::path& folder) {
    std::string text = folder.lexically_normal().string();
    if (text.empty() || text.back() != '/')
        text += '/';
    return text;
}

} // namespace

TProgramFolders ProgramFoldersOf(const std::string& executableFolder) {
    // An executable whose folder cannot be told looks in the root, never in the working folder.
    const std::filesystem::path bin(executableFolder.empty() ? "/" : executableFolder);
    const std::filesystem::path data = bin / TESSARO_DATA_FROM_BIN;
    std::error_code error;
    if (std::filesystem::is_directory(data, error))
        return {FolderText(bin / TESSARO_MODULES_FROM_BIN), FolderText(data)};
    return {FolderText(bin), FolderText(bin)};
}

TProgramFolders ProgramFolders() {
    return ProgramFoldersOf(ProgramFolder());
}
