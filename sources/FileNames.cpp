/*
 * Name checks made before a file is opened: its extension, an ASCII upper-case copy, and whether a
 * regular file exists.
 */
#include "sources/FileNames.h"

#include <filesystem>

std::string ExtensionOf(const std::string& name) {
    const std::size_t folder = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    // A dot inside a folder name, as in "a.b/c", gives no extension.
    if (dot == std::string::npos || (folder != std::string::npos && dot < folder))
        return {};
    return name.substr(dot);
}

std::string UpperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool FileExists(const std::string& name) {
    if (name.find('\0') != std::string::npos)
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file(name, error);
}
