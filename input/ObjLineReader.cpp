/*
 * Implements the byte sources and the line reader. FileSource reads a stdio file in order or at an
 * offset with pread, and MemorySource copies out of a caller's buffer. LineReader pulls bytes from
 * either into a growing buffer, cuts physical lines at '\n', drops a trailing '\r', and joins
 * lines that end in a backslash into joined_. The first physical line is refused if it starts with
 * a UTF-16 mark and loses a UTF-8 one. A fault stops the reader; restart() resets every field and
 * rewinds the source.
 */
#include "input/ObjLineReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace QUVA {
namespace obj {

std::size_t FileSource::read(char* dst, std::size_t n) { return std::fread(dst, 1, n, file_.get()); }

bool FileSource::rewind() { return std::fseek(file_.get(), 0, SEEK_SET) == 0; }

// pread leaves the file offset alone, so this does not disturb read(). It loops until n bytes
// arrive and retries a call cut short by a signal (EINTR).
std::size_t FileSource::readAt(std::uint64_t offset, char* dst, std::size_t n) {
    const int fd = fileno(file_.get());
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // the end, or an error, where read() ends as well
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// pos_ only advances by k, and k is at most size_ - pos_, so the subtraction never wraps.
std::size_t MemorySource::read(char* dst, std::size_t n) {
    const std::size_t k = std::min(n, size_ - pos_);
    if (k) std::memcpy(dst, data_ + pos_, k);
    pos_ += k;
    return k;
}

// One byte more than the text, capped at 1 MiB. A 100-byte text gets a 101-byte buffer: the first
// read leaves room, the next read returns 0, and the buffer never has to grow.
std::size_t MemorySource::bufferHint() const { return std::min(size_ + 1, std::size_t(1) << 20); }

std::size_t MemorySource::readAt(std::uint64_t offset, char* dst, std::size_t n) {
    if (offset >= size_) return 0;
    const std::size_t k = std::min<std::size_t>(n, size_ - static_cast<std::size_t>(offset));
    if (k) std::memcpy(dst, data_ + offset, k);
    return k;
}

std::unique_ptr<ByteSource> openFileSource(const std::string& path, std::string& reason) {
    OpenedFile opened = openRegularFile(path);
    if (!opened.file) {
        reason = opened.reason;
        return nullptr;
    }
    return std::make_unique<FileSource>(std::move(opened.file));
}

// At least 64 bytes, so an empty memory text (hint 1) still gets a usable buffer.
LineReader::LineReader(ByteSource& src) : src_(src), buf_(std::max<std::size_t>(src.bufferHint(), 64)) {}

// firstLine_ is taken before joining, so a continued statement reports the line it starts on. "v 1
// \" followed by "2 3" becomes "v 1 2 3". A backslash on the file's last line just ends the
// statement.
bool LineReader::next(std::string_view& line) {
    std::string_view phys;
    if (!physical(phys)) return false;
    firstLine_ = physicalLines_;
    if (phys.empty() || phys.back() != '\\') {
        line = phys;
        return true;
    }
    joined_.assign(phys.data(), phys.size() - 1);
    while (physical(phys)) {
        const bool more = !phys.empty() && phys.back() == '\\';
        joined_.append(phys.data(), phys.size() - (more ? 1 : 0));
        // The joined length is checked after each append, so no statement past kMaxStatement is
        // ever handed out.
        if (joined_.size() > kMaxStatement) return stop(LineFault::TooLong);
        if (!more) break;
    }
    line = joined_;
    return true;
}

bool LineReader::restart() {
    fault_ = LineFault::None;
    pos_ = end_ = 0;
    eof_ = false;
    first_ = true;
    physicalLines_ = firstLine_ = 0;
    joined_.clear();
    return src_.rewind();
}

// Setting eof_ makes every later next() return false. shrink_to_fit frees the joined text.
bool LineReader::stop(LineFault why) {
    fault_ = why;
    eof_ = true;
    pos_ = end_ = 0;
    joined_.clear();
    joined_.shrink_to_fit();
    return false;
}

bool LineReader::physical(std::string_view& out) {
    for (;;) {
        const char* base = buf_.data();
        const void* nl = pos_ < end_ ? std::memchr(base + pos_, '\n', end_ - pos_) : nullptr;
        // A line is complete at a newline, or at the end of the source for a last line without
        // one.
        if (nl || (eof_ && pos_ < end_)) {
            const std::size_t lineEnd = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end_;
            std::size_t len = lineEnd - pos_;
            const char* s = base + pos_;
            pos_ = nl ? lineEnd + 1 : end_;
            ++physicalLines_;
            if (len && s[len - 1] == '\r') --len;
            if (first_) {
                first_ = false;
                // UTF-16 text reads as words of single letters and NUL bytes: say so instead.
                if (len >= 2 && (std::memcmp(s, "\xFE\xFF", 2) == 0 || std::memcmp(s, "\xFF\xFE", 2) == 0)) {
                    firstLine_ = physicalLines_;
                    return stop(LineFault::Utf16);
                }
                if (len >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) {  // UTF-8 byte order mark
                    s += 3;
                    len -= 3;
                }
            }
            out = std::string_view(s, len);
            return true;
        }
        if (eof_) return false;
        // Keep the partial line, make room (a line longer than the buffer grows it), read on.
        if (pos_ > 0) {
            std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        // The buffer is full and holds no newline. It doubles up to kMaxStatement; a full 16 MiB
        // line fails, reported at the line not yet counted.
        if (end_ == buf_.size()) {
            if (buf_.size() >= kMaxStatement) {
                firstLine_ = physicalLines_ + 1;
                return stop(LineFault::TooLong);
            }
            buf_.grow(kMaxStatement);
        }
        const std::size_t got = src_.read(buf_.data() + end_, buf_.size() - end_);
        if (got == 0) eof_ = true;
        end_ += got;
    }
}

// 1 MiB becomes 2 MiB; the size stops at `limit`.
void LineReader::Buffer::grow(std::size_t limit) {
    const std::size_t bigger = std::min(size_ * 2, std::max(limit, size_));
    std::unique_ptr<char[]> data(new char[bigger]);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    size_ = bigger;
}

// The MiB figure is derived from kMaxStatement >> 20, which gives 16.
std::string faultText(const LineReader& reader) {
    if (reader.fault() == LineFault::Utf16) return "UTF-16 text (OBJ and MTL files are read as UTF-8)";
    return "line " + std::to_string(reader.lineNumber()) + ": statement longer than " +
           std::to_string(kMaxStatement >> 20) + " MiB";
}

}  // namespace obj
}  // namespace QUVA
