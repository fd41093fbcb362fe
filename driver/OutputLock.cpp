#include "driver/OutputLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "driver/StringUtils.h"

namespace QUVA {

const char* const kOutputLockName = ".davedudo.lock";

namespace {

std::string describe(int error) { return std::generic_category().message(error); }

bool isLink(const FolderHandle& folder, const char* name) {
    struct stat info;
    return ::fstatat(folder.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// Whether the open file is still the one of that name: a holder that ends removes the file, and a
// run that opened it just before holds a lock on a file nobody else will open again.
bool stillNamed(const FolderHandle& folder, int fd) {
    struct stat opened, named;
    return ::fstat(fd, &opened) == 0 && ::fstatat(folder.fd(), kOutputLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The holder's process id as it wrote it into the file; 0 when it has not (yet).
pid_t readHolder(int fd) {
    char text[32] = {};
    if (::pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
    const long id = std::strtol(text, nullptr, 10);
    return id > 0 ? static_cast<pid_t>(id) : 0;
}

// For the refused run's message only; a failure here changes nothing about the hold.
void writeHolder(int fd) {
    const std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    if (::pwrite(fd, text.data(), text.size(), 0) < 0) return;
}

}  // namespace

OutputLock::~OutputLock() { release(); }

void OutputLock::release() {
    if (fd_ < 0) return;
    // Removed while still held: whoever opens the name afterwards gets a new file.
    ::unlinkat(folder_.fd(), kOutputLockName, 0);
    ::close(fd_);
    fd_ = -1;
}

OutputLock::State OutputLock::acquire(const std::string& folder) {
    release();
    holder_ = 0;
    reason_.clear();

    // 1. The folder, made when missing.
    if (!createDirectories(folder.c_str())) {
        reason_ = "the folder cannot be made";
        return State::Unavailable;
    }
    folder_ = openFolder(folder);
    if (!folder_.isOpen()) {
        reason_ = describe(errno);
        return State::Unavailable;
    }

    // 2. The lock file, taken again when its holder removed it between the open and the lock.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::openat(folder_.fd(), kOutputLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int error = errno;
            if (error == ELOOP && isLink(folder_, kOutputLockName) &&
                ::unlinkat(folder_.fd(), kOutputLockName, 0) == 0)
                continue;
            reason_ = std::string(kOutputLockName) + ": " + describe(error);
            return State::Unavailable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) holder_ = readHolder(fd);
            ::close(fd);
            if (error == EWOULDBLOCK) return State::InUse;
            reason_ = std::string(kOutputLockName) + ": " + describe(error);
            return State::Unavailable;
        }
        if (stillNamed(folder_, fd)) {
            fd_ = fd;
            writeHolder(fd_);
            return State::Held;
        }
        ::close(fd);
    }
    reason_ = std::string(kOutputLockName) + " keeps being replaced";
    return State::Unavailable;
}

}  // namespace QUVA
