#include "driver/FolderHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "driver/StringUtils.h"

namespace QUVA {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

enum class Element { Opened, Link, Failed };

// Whether the name in the folder is a link itself (not what it points at).
bool isLink(const FolderHandle& parent, const std::string& name) {
    struct stat info;
    return ::fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// One element below an open folder, made when missing. A link is reported, never followed.
Element openElement(const FolderHandle& parent, const std::string& name, FolderHandle& out) {
    if (name == "." || name == "..") {
        errno = EINVAL;
        return Element::Failed;
    }
    int fd = ::openat(parent.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        std::lock_guard<std::mutex> lock(createDirectoryMutex);
        // Made by another tile since the open above: it exists, which is all that is needed.
        if (::mkdirat(parent.fd(), name.c_str(), 0777) != 0 && errno != EEXIST) return Element::Failed;
        fd = ::openat(parent.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW);
    }
    if (fd >= 0) {
        out = FolderHandle(fd);
        return Element::Opened;
    }
    // A link refused by O_NOFOLLOW shows as ELOOP, or as ENOTDIR where O_DIRECTORY is tested first.
    const int error = errno;
    if ((error == ELOOP || error == ENOTDIR) && isLink(parent, name)) return Element::Link;
    errno = error;
    return Element::Failed;
}

}  // namespace

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FolderHandle openFolder(const std::string& path) {
    return FolderHandle(::open(path.empty() ? "." : path.c_str(), kFolderFlags));
}

FolderBelow openFolderBelow(const std::string& root, const std::string& relative) {
    FolderBelow result;
    FolderHandle current = openFolder(root);
    if (!current.isOpen() && errno == ENOENT) {
        // The output folder itself is made as its path says, like every folder above it.
        {
            std::lock_guard<std::mutex> lock(createDirectoryMutex);
            createDirectories(root.c_str());
        }
        current = openFolder(root);
    }
    std::string walked = root;
    size_t start = 0;
    while (current.isOpen() && start < relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        walked += "/" + name;
        FolderHandle next;
        const Element element = openElement(current, name, next);
        if (element == Element::Link) {
            result.link = walked;
            return result;
        }
        if (element == Element::Failed) {
            const int error = errno;
            current = FolderHandle();
            errno = error;
            return result;
        }
        current = std::move(next);
    }
    result.folder = std::move(current);
    return result;
}

}  // namespace QUVA
