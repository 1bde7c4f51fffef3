// Where the program's own files lie, found from the folder of its executable. A build tree keeps
// everything beside the executable; an installed program lies in PREFIX/bin with its effect
// modules in PREFIX/lib/tessaro and its skins and manual in PREFIX/share/tessaro. The installed
// layout is taken when its data folder is there, so that either tree runs where it lies.
//
// Threading: any thread; reads the file system.
#pragma once

#include <string>

struct TProgramFolders {
    std::string modules; // the effect modules, ending in "/"
    std::string data;    // "skins" and the manual, ending in "/"
};

// The folders of a program whose executable lies in executableFolder (with or without a
// trailing "/").
TProgramFolders ProgramFoldersOf(const std::string& executableFolder);

// The folders of the running program.
TProgramFolders ProgramFolders();
