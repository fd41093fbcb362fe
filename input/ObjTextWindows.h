#pragma once
// An OBJ text cut for the parallel reader: windows of the text that are read one after another,
// chunks of a window that threads parse at the same time, statements of a chunk. Every cut lies at
// a statement end (after a line end whose line does not continue with "\"), so a chunk holds whole
// statements and reads exactly as the one-thread reader reads them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "input/ObjLineReader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QUVA {

class WorkerGroup;

namespace obj {

// The first statement end at or after `from` in a text that begins with a statement (b[0]) and
// holds `size` bytes: the position after its line end, or `size` when `atEnd` (the text ends
// there). npos when there is none within the bytes.
std::size_t statementEndFrom(const char* b, std::size_t size, std::size_t from, bool atEnd);

// One statement, its continuation lines joined.
struct Statement {
    std::string_view text;
    std::size_t line = 0;  // line ends in the range before it
    std::size_t span = 0;  // bytes from its first to its last character, line ends between included
    // Bytes up to here may be read (never past the range); the byte after the text, when there is
    // one before here, is a line end or "\r".
    const char* readable = nullptr;
};

// The first line end in [p, e), or e.
inline const char* findLineEnd(const char* p, const char* e) {
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    for (; e - p >= 16; p += 16) {
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl));
        if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
    }
#endif
    while (p < e && *p != '\n') ++p;
    return p;
}

// The statements of a byte range that begins at a statement start, as LineReader hands them out.
class StatementWalker {
public:
    StatementWalker(const char* begin, const char* end) : p_(begin), end_(end) {}

    bool next(Statement& s) {
        if (p_ >= end_) return false;
        s.line = lines_;
        const char* b = p_;
        const char* e = findLineEnd(b, end_);
        p_ = e < end_ ? e + 1 : end_;
        lines_ += e < end_ ? 1 : 0;
        const char* t = (e > b && e[-1] == '\r') ? e - 1 : e;
        if (t > b && t[-1] == '\\') return joined(b, t, e, s);
        s.text = std::string_view(b, static_cast<std::size_t>(t - b));
        s.span = static_cast<std::size_t>(e - b);
        s.readable = end_;
        return true;
    }
    // Line ends passed so far.
    std::size_t lines() const { return lines_; }

private:
    // A statement whose first line [b, t) (its line end at e) continues on the next ones.
    bool joined(const char* b, const char* t, const char* e, Statement& s);

    const char* p_;
    const char* end_;
    std::size_t lines_ = 0;
    std::string joined_;
};

// A window of the text in memory: bytes [begin, end) of the text at `data`.
struct TextWindow {
    const char* data = nullptr;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

// Reads windows of a source: in place when it is in memory, else copied by the worker threads.
class WindowReader {
public:
    WindowReader(ByteSource& src, WorkerGroup& workers) : src_(src), workers_(workers) {}

    enum class Cut { Window, End, TooLong };
    // The window from `begin` (a statement start): `bytes` and then to the end of the statement
    // that crosses that size. End: nothing left. TooLong: no statement end within kMaxStatement of
    // the cut, which only the one-thread reader judges.
    Cut next(std::uint64_t begin, std::size_t bytes, TextWindow& w);
    // [begin, end) once more; false when the text no longer holds it.
    bool again(std::uint64_t begin, std::uint64_t end, TextWindow& w);

private:
    // Bytes from `offset` into buffer_ from position `at`: up to n, fewer only at the end.
    std::size_t fill(std::uint64_t offset, std::size_t at, std::size_t n);
    void reserve(std::size_t n);

    ByteSource& src_;
    WorkerGroup& workers_;
    std::unique_ptr<char[]> buffer_;  // not zero-filled: written before it is read
    std::size_t capacity_ = 0;
};

// Cuts a window into chunks of about `chunkBytes`: the start of each non-empty chunk, relative to
// the window, and the window's size at the back.
std::vector<std::size_t> cutChunks(const TextWindow& w, std::size_t chunkBytes);

}  // namespace obj
}  // namespace QUVA
