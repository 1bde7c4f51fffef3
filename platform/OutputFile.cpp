/*
 * Opens an operator-given output path, refuses anything but a regular file, and returns a stdio
 * stream over it. It first tries an exclusive create and falls back to opening the existing file.
 * It then checks the file's type and identity through the descriptor, and only then empties a file
 * opened for Replace. Until success, OpenedFile holds the descriptor, so any throw closes it and
 * removes a file this call created.
 */
#include "platform/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace {

std::runtime_error Refusal(const std::string& path, const std::string& why) {
    return std::runtime_error("cannot write " + path + ": " + why);
}

// Closes the descriptor, and removes the file when this open made it, unless released.
class OpenedFile {
public:
    OpenedFile(int fd, std::string path, bool created)
        : fd_(fd), path_(std::move(path)), created_(created) {}
    ~OpenedFile() {
        if (fd_ < 0)
            return;
        ::close(fd_);
        if (created_)
            ::unlink(path_.c_str());
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    int Get() const { return fd_; }
    // Gives up ownership: the destructor then neither closes nor unlinks, so the caller owns fd.
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
    std::string path_;
    bool created_;
};

} // namespace

TFilePtr OpenOutputFile(const std::string& path, TOutputMode mode,
                        const std::vector<std::string>& notSameAs) {
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting for one;
    // O_NOFOLLOW: a link in the last part fails (ELOOP). Not O_TRUNC: nothing is emptied before
    // the checks below.
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                      (mode == TOutputMode::Append ? O_APPEND : 0);
    bool created = true;
    // O_EXCL tells whether this call made the file, so a later refusal unlinks only its own file,
    // never an existing one.
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::open(path.c_str(), flags);
    }
    if (fd < 0) {
        if (errno == ELOOP)
            throw Refusal(path, "it is a symbolic link");
        if (errno == ENXIO)
            throw Refusal(path, "it is a FIFO or a device, not a regular file");
        throw Refusal(path, std::strerror(errno));
    }
    OpenedFile file(fd, path, created);
    // The checks use the opened descriptor, so they apply to the file actually written, not
    // whatever the name names now.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw Refusal(path, std::strerror(errno));
    // Reached when a FIFO already had a reader, since the nonblocking open then succeeds.
    if (S_ISFIFO(info.st_mode))
        throw Refusal(path, "it is a FIFO, not a regular file");
    if (!S_ISREG(info.st_mode))
        throw Refusal(path, "it is not a regular file");
    // Identity is compared by device and inode, which catches hard links and other names; a path
    // that cannot be stat'd is skipped.
    for (const std::string& other : notSameAs) {
        struct stat otherInfo {};
        if (::stat(other.c_str(), &otherInfo) == 0 && otherInfo.st_dev == info.st_dev &&
            otherInfo.st_ino == info.st_ino)
            throw Refusal(path, "it is the same file as " + other);
    }
    // A newly created file is already empty.
    if (mode == TOutputMode::Replace && !created && ::ftruncate(fd, 0) != 0)
        throw Refusal(path, std::strerror(errno));
    std::FILE* stream = ::fdopen(fd, mode == TOutputMode::Append ? "a" : "w");
    if (stream == nullptr)
        throw Refusal(path, std::strerror(errno));
    file.Release();
    return TFilePtr(stream);
}
