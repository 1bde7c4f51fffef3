#include "platform/SharedLibrary.h"

#include "platform/ProgramFolders.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <utility>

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
    // RTLD_LOCAL: a module's symbols never stand in for the program's or another module's.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
