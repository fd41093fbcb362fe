#pragma once
// The bytes of an OBJ or MTL file and the logical lines ("statements") they hold: line end "\n" or
// "\r\n", a line ending in "\" continues on the next one, a UTF-8 byte order mark is skipped, UTF-16
// text and statements longer than kMaxStatement end the reading.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "input/RegularFile.h"

namespace QUVA {
namespace obj {

// Where the bytes come from: a regular file or a text in memory.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The next bytes in order; 0 at the end.
    virtual std::size_t read(char* dst, std::size_t n) = 0;
    // Back to the first byte for read().
    virtual bool rewind() = 0;
    // Size of the first read buffer.
    virtual std::size_t bufferHint() const { return std::size_t(1) << 20; }
    // Up to n bytes from `offset`, fewer only at the end (or on a read error). Independent of read()
    // and safe from several threads at once.
    virtual std::size_t readAt(std::uint64_t offset, char* dst, std::size_t n) = 0;
    // The whole text when it is held in memory (read where it lies), else null.
    virtual const char* inPlace() const { return nullptr; }
    virtual std::uint64_t inPlaceSize() const { return 0; }
};

class FileSource : public ByteSource {
public:
    explicit FileSource(StdioFilePtr f) : file_(std::move(f)) {}
    std::size_t read(char* dst, std::size_t n) override;
    bool rewind() override;
    std::size_t readAt(std::uint64_t offset, char* dst, std::size_t n) override;

private:
    StdioFilePtr file_;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(char* dst, std::size_t n) override;
    bool rewind() override {
        pos_ = 0;
        return true;
    }
    std::size_t bufferHint() const override;
    std::size_t readAt(std::uint64_t offset, char* dst, std::size_t n) override;
    const char* inPlace() const override { return data_; }
    std::uint64_t inPlaceSize() const override { return size_; }

private:
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Regular files only (a FIFO or /dev/stdin would block the run); `reason` says why not.
std::unique_ptr<ByteSource> openFileSource(const std::string& path, std::string& reason);

// Longest statement an OBJ or MTL file may have, continuation lines joined. No exporter writes
// such statements; a longer one (a device, a file without line ends, a hostile "v" line) fails the
// import instead of filling memory with its text and its words.
constexpr std::size_t kMaxStatement = std::size_t(16) << 20;

// Why a LineReader stopped before the end of its source.
enum class LineFault { None, TooLong, Utf16 };

// Reads a source chunk by chunk and hands out logical lines. A returned line stays valid until the
// next call.
class LineReader {
public:
    explicit LineReader(ByteSource& src);

    bool next(std::string_view& line);

    // Why the reader ended early (None: it reached the end of its source).
    LineFault fault() const { return fault_; }
    bool failed() const { return fault_ != LineFault::None; }
    // The physical line (from 1) where the last statement handed out, or the faulty one, begins.
    long lineNumber() const { return firstLine_; }

    bool restart();

private:
    bool stop(LineFault why);
    bool physical(std::string_view& out);

    // A byte buffer that is not zero-filled: it is always written before it is read.
    class Buffer {
    public:
        explicit Buffer(std::size_t n) : data_(new char[n]), size_(n) {}
        char* data() { return data_.get(); }
        std::size_t size() const { return size_; }
        // Doubles the buffer, up to `limit` bytes.
        void grow(std::size_t limit);

    private:
        std::unique_ptr<char[]> data_;
        std::size_t size_;
    };

    ByteSource& src_;
    Buffer buf_;
    LineFault fault_ = LineFault::None;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool first_ = true;
    long physicalLines_ = 0;  // physical lines handed out so far
    long firstLine_ = 0;
    std::string joined_;
};

// The reason a reader ended early, for the import's failure message.
std::string faultText(const LineReader& reader);

}  // namespace obj
}  // namespace QUVA
