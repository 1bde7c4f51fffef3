// The program's fourteen skin files, in the order of the skin chooser, and where the build puts
// them: in "skins" beside the executable.
#pragma once

#include <QCoreApplication>
#include <QString>

#include <array>
#include <string>

namespace skintest {

inline constexpr std::array<const char*, 14> SkinFiles = {
    "iTunes.SKN",   "mxskin20.skn", "mxskin15.skn", "mxskin60.skn", "mxskin24.skn",
    "mxskin28.skn", "mxskin29.SKN", "mxskin30.skn", "mxskin35.skn", "mxskin40.skn",
    "mxskin47.skn", "mxskin56.skn", "mxskin59.skn", "mxskin67.skn"};

inline std::string SkinPath(const char* file) {
    return (QCoreApplication::applicationDirPath() + "/skins/" + file).toStdString();
}

} // namespace skintest
