// Files the program writes where an operator points it, by the command line or the environment
// (a timing log, a monitor log): such a path may name anything, so the file is opened without
// waiting (a FIFO without a reader would hold the program for ever), without following a link
// in its last part, and closed on exec, so that no program started later inherits it.
//
// Threading: any thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

enum class TOutputMode {
    Append,  // what the file holds is kept, lines go after it
    Replace, // the file is emptied first
};

// Opens path for writing: an existing regular file, or a new one (mode 0666 less the umask).
// Throws std::runtime_error with a sentence that names the path when it is a link, a FIFO, a
// device or a folder, cannot be opened, or is the same file (by any name) as one of notSameAs;
// nothing is emptied, and no file is left behind, when it throws.
TFilePtr OpenOutputFile(const std::string& path, TOutputMode mode,
                        const std::vector<std::string>& notSameAs = {});
