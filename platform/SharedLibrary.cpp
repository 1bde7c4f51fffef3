#include "platform/SharedLibrary.h"

#include "platform/ProgramFolders.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// Whose files the program runs code from: root's and its own user's.
bool TrustedOwner(uid_t owner) {
    return owner == 0 || owner == ::geteuid();
}

// "" when only root or the user can change the file or folder at path (what names it).
std::string WriteProblem(const std::string& path, const std::string& what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "the " + what + " " + path + " cannot be examined: " + std::strerror(errno);
    if (!TrustedOwner(info.st_uid))
        return "the " + what + " " + path + " belongs to another user";
    if ((info.st_mode & S_IWOTH) != 0)
        return "the " + what + " " + path + " may be written by every user";
    // Debian gives each user a group of their own; any other group holds other users.
    if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != 0 && info.st_gid != ::getegid())
        return "the " + what + " " + path + " may be written by its group";
    return {};
}

std::string ParentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The path with every link and "." or ".." resolved; "" when it names nothing.
std::string RealPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                           &std::free);
    return real ? std::string(real.get()) : std::string();
}

} // namespace

TSharedLibrary& TSharedLibrary::operator=(TSharedLibrary&& other) noexcept {
    if (this != &other) {
        Free();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

bool TSharedLibrary::Load(const std::string& path) {
    Free();
    error_.clear();
    // A file that is not there is left to the loader, which says so in its own words.
    const std::string real = RealPath(path);
    if (!real.empty()) {
        const std::string problem = LibraryTrustProblem(real);
        if (!problem.empty()) {
            error_ = "not loading " + path + ": " + problem;
            std::fprintf(stderr, "tessaro: %s\n", error_.c_str());
            return false;
        }
    }
    // RTLD_LOCAL: a module's symbols never stand in for the program's or another module's. The
    // resolved path is the one just checked, whatever a link in path names by now.
    handle_ = ::dlopen(real.empty() ? path.c_str() : real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* reason = ::dlerror();
        error_ = reason != nullptr ? reason : "cannot load " + path;
        return false;
    }
    return true;
}

void TSharedLibrary::Free() {
    if (handle_ != nullptr)
        ::dlclose(std::exchange(handle_, nullptr));
}

void* TSharedLibrary::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

std::string LibraryTrustProblem(const std::string& path) {
    const std::string real = RealPath(path);
    if (real.empty())
        return "the library " + path + " cannot be found: " + std::strerror(errno);
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "the library " + real + " is not a file";
    // The folder and its parent: whoever may write the parent may put another folder in its
    // place.
    const std::string folder = ParentOf(real);
    for (const auto& [entry, what] : {std::pair{real, "library"}, std::pair{folder, "folder"},
                                      std::pair{ParentOf(folder), "folder"}}) {
        std::string problem = WriteProblem(entry, what);
        if (!problem.empty())
            return problem;
    }
    return {};
}

std::string ProgramFolder() {
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        return {};
    const std::string executable(path.data(), static_cast<std::size_t>(length));
    const std::size_t slash = executable.rfind('/');
    return slash == std::string::npos ? std::string() : executable.substr(0, slash);
}

std::string ResolveLibraryPath(const std::string& fileName) {
    if (fileName.find('/') != std::string::npos)
        return fileName;
    return ProgramFolders().modules + fileName;
}
