#include "driver/WholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <streambuf>
#include <system_error>
#include <vector>

namespace QUVA {

namespace {

const std::string kTemporaryMark = ".tmp-";

// All of [data, data + size) to the descriptor; false on an error.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// An output stream buffer on a descriptor. It knows its position, so that tellp() of the stream
// gives the bytes written so far.
class DescriptorBuf : public std::streambuf {
public:
    explicit DescriptorBuf(int fd) : fd_(fd), buffer_(kBufferSize) { reset(); }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    // Large blocks (a whole tile) go straight to the file.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(s, n);
        if (!drain() || !writeAll(fd_, s, static_cast<size_t>(n))) return 0;
        flushed_ += n;
        return n;
    }

    int sync() override { return drain() ? 0 : -1; }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (off != 0 || dir != std::ios_base::cur || !(which & std::ios_base::out)) return pos_type(off_type(-1));
        return pos_type(flushed_ + (pptr() - pbase()));
    }

private:
    static constexpr size_t kBufferSize = size_t(1) << 16;

    void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    bool drain() {
        const std::ptrdiff_t n = pptr() - pbase();
        if (n > 0 && !writeAll(fd_, pbase(), static_cast<size_t>(n))) return false;
        flushed_ += n;
        reset();
        return true;
    }

    int fd_;
    std::vector<char> buffer_;
    off_type flushed_ = 0;
};

// The temporary file of one write, beside its target; removed again unless it took the target's
// place. Made new (never an existing file, never through a link).
class Temporary {
public:
    Temporary(const FolderHandle& folder, const std::string& target) : folder_(folder) {
        static std::atomic<unsigned long> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = "." + target + kTemporaryMark + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            fd_ = ::openat(folder_.fd(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST) break;  // EEXIST: left by a killed run of the same id
        }
        made_ = fd_ >= 0;
    }
    ~Temporary() {
        if (fd_ >= 0) ::close(fd_);
        if (made_ && !placed_) ::unlinkat(folder_.fd(), name_.c_str(), 0);
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // A write error that the file system reports late shows here.
    bool close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

    // rename replaces a link of the target's name by the file and leaves the link's target alone.
    bool replace(const std::string& target) {
        placed_ = ::renameat(folder_.fd(), name_.c_str(), folder_.fd(), target.c_str()) == 0;
        return placed_;
    }

private:
    const FolderHandle& folder_;
    std::string name_;
    int fd_ = -1;
    bool made_ = false;
    bool placed_ = false;
};

bool allDigits(const std::string& text, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

WholeFile writeWholeFileIn(const FolderHandle& folder, const std::string& name, bool /*binary*/,
                           const WholeFileWriter& write) {
    if (!folder.isOpen() || name.empty()) return WholeFile::NotOpened;
    // 1. A new temporary file beside the target.
    Temporary temporary(folder, name);
    if (!temporary.isOpen()) return WholeFile::NotOpened;

    // 2. The bytes.
    bool written = false;
    {
        DescriptorBuf buffer(temporary.fd());
        std::ostream out(&buffer);
        write(out);
        out.flush();
        written = static_cast<bool>(out);
    }

    // 3. Complete: into the target's place.
    if (!temporary.close() || !written) return WholeFile::Failed;
    return temporary.replace(name) ? WholeFile::Written : WholeFile::Failed;
}

WholeFile writeWholeFile(const std::string& path, bool binary, const WholeFileWriter& write) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return writeWholeFileIn(openFolder("."), path, binary, write);
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    return writeWholeFileIn(openFolder(folder), path.substr(slash + 1), binary, write);
}

bool isWholeFileTemporary(const std::string& name) {
    // "." NAME ".tmp-" PID "-" N
    if (name.size() < 2 || name[0] != '.') return false;
    const size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string::npos || mark < 2) return false;
    const size_t dash = name.find('-', mark + kTemporaryMark.size());
    return dash != std::string::npos && allDigits(name, mark + kTemporaryMark.size(), dash) &&
           allDigits(name, dash + 1, name.size());
}

void removeWholeFileTemporaries(const std::string& dir, const std::function<bool(const std::string&)>& descend) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code ec;
    // Links to folders are not entered: the iterator follows none unless told to.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        const fs::file_status status = it->symlink_status(typeError);
        if (typeError) continue;
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            if (!descend(name)) it.disable_recursion_pending();
        } else if (fs::is_regular_file(status) && isWholeFileTemporary(name)) {
            found.push_back(it->path());
        }
    }
    for (const fs::path& file : found) {
        std::error_code removeError;
        fs::remove(file, removeError);
    }
}

}  // namespace QUVA
