// What the readers ask of a file's name before they open it: its extension, a letter case to
// compare it in, and whether a file of that name is there to be read.
//
// Threading: plain functions without state; any thread.
#pragma once

#include <string>

// The extension with its dot: the text from the last "." behind the last folder separator; empty
// when there is none.
std::string ExtensionOf(const std::string& name);
// The text with the ASCII letters in upper case; other bytes as they are.
std::string UpperCase(std::string text);
// Whether name is a regular file. A name holding a NUL is none: the system reads a name only up
// to the NUL, so it would find another file.
bool FileExists(const std::string& name);
