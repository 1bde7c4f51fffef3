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
    // with the loader's reason in Error(), when it cannot be loaded.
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

// The folder of the running executable, without a trailing "/" ("" when it cannot be found).
std::string ProgramFolder();

// A bare file name ("rev_oru.so") is looked up in the program's folder of effect modules
// (ProgramFolders().modules); a name with a folder part (absolute, or relative to the working
// folder) is taken as it is.
std::string ResolveLibraryPath(const std::string& fileName);
