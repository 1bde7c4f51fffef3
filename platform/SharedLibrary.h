// Shared libraries loaded at run time (the effect modules), and the program's folder they are
// looked up in.
//
// Threading: any thread; a TSharedLibrary object is used by one thread at a time.
#pragma once

#include <string>

// Owns one reference to a loaded library: the library is unloaded when the last reference goes.
class TSharedLibrary {
public:
    TSharedLibrary() = default;
    ~TSharedLibrary() { Free(); }
    TSharedLibrary(const TSharedLibrary&) = delete;
    TSharedLibrary& operator=(const TSharedLibrary&) = delete;
    TSharedLibrary(TSharedLibrary&& other) noexcept : handle_(other.handle_) {
        other.handle_ = nullptr;
    }
    TSharedLibrary& operator=(TSharedLibrary&& other) noexcept;

    // Loads the library at path (resolving all its symbols now, keeping them to itself). False,
    // with the reason in Error(), when it cannot be loaded or when another user could have put
    // it there (see LibraryTrustProblem); such a refusal is also written to the program's error
    // output, naming the folder.
    bool Load(const std::string& path);
    void Free();
    bool IsLoaded() const { return handle_ != nullptr; }
    // The address of an exported symbol, or nullptr.
    void* Symbol(const char* name) const;
    // What the last failed Load said.
    const std::string& Error() const { return error_; }
    // The loader's handle, as a module record carries it.
    void* Handle() const { return handle_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

// Why a library at path must not be loaded into this process: "" when the file, its folder and
// that folder's parent (after resolving links) are each owned by root or by the user running the
// program, and writable by no other user; else a sentence naming what fails. Code loaded from a
// place another user can write would run as whoever starts the player. A folder with the
// sticky bit still lets others add files, so it counts as writable by them. A group may write
// only when it is the user's own group or root's.
std::string LibraryTrustProblem(const std::string& path);

// The folder of the running executable, without a trailing "/" ("" when it cannot be found).
std::string ProgramFolder();

// A bare file name ("rev_oru.so") is looked up in the program's folder of effect modules
// (ProgramFolders().modules); a name with a folder part (absolute, or relative to the working
// folder) is taken as it is.
std::string ResolveLibraryPath(const std::string& fileName);
