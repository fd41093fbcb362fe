#include "input/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QUVA {

void StdioFileCloser::operator()(std::FILE* f) const {
    if (f) std::fclose(f);
}

OpenedFile openRegularFile(const std::string& path) {
    OpenedFile opened;
    // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        opened.reason = std::strerror(errno);
        return opened;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        opened.reason = kNotRegular;
        ::close(fd);
        return opened;
    }
    // Reads of a regular file never block; the flag is cleared all the same for stdio's sake.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        opened.reason = std::strerror(errno);
        ::close(fd);
        return opened;
    }
    opened.file.reset(f);
    opened.size = static_cast<std::uint64_t>(info.st_size);
    return opened;
}

}  // namespace QUVA
