#include "input/ObjTextWindows.h"

#include <algorithm>
#include <cstring>

#include "input/WorkerGroup.h"

namespace QUVA {
namespace obj {
namespace {

// Whether the physical line whose line end is b[q] continues on the next one: it ends in "\"
// (before one "\r"). The line begins at or after b[0].
bool continuesAt(const char* b, std::size_t q) {
    std::size_t e = q;
    if (e > 0 && b[e - 1] == '\r') --e;
    return e > 0 && b[e - 1] == '\\';
}

// Bytes read past a window's nominal size at once, to find the end of the statement crossing it.
constexpr std::size_t kLookAhead = std::size_t(64) << 10;
// Each worker copies at least this much of a window.
constexpr std::size_t kSliceBytes = std::size_t(1) << 20;

}  // namespace

std::size_t statementEndFrom(const char* b, std::size_t size, std::size_t from, bool atEnd) {
    if (from == 0) return 0;
    for (std::size_t q = from - 1; q < size; ++q) {
        q = static_cast<std::size_t>(findLineEnd(b + q, b + size) - b);
        if (q == size) break;
        if (!continuesAt(b, q)) return q + 1;
    }
    return atEnd ? size : std::string::npos;
}

bool StatementWalker::joined(const char* b, const char* t, const char* e, Statement& s) {
    joined_.assign(b, static_cast<std::size_t>(t - b - 1));
    while (p_ < end_) {
        const char* l = p_;
        e = findLineEnd(l, end_);
        p_ = e < end_ ? e + 1 : end_;
        lines_ += e < end_ ? 1 : 0;
        const char* lt = (e > l && e[-1] == '\r') ? e - 1 : e;
        const bool more = lt > l && lt[-1] == '\\';
        joined_.append(l, static_cast<std::size_t>(lt - l) - (more ? 1 : 0));
        if (!more) break;
    }
    s.text = joined_;
    s.span = static_cast<std::size_t>(e - b);
    s.readable = joined_.data() + joined_.size();
    return true;
}

void WindowReader::reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (buffer_) std::memcpy(bigger.get(), buffer_.get(), capacity_);
    buffer_ = std::move(bigger);
    capacity_ = n;
}

std::size_t WindowReader::fill(std::uint64_t offset, std::size_t at, std::size_t n) {
    // Slices on the workers; a short slice is the end of the text, so what follows it is not kept.
    const std::size_t slices = std::max<std::size_t>(1, std::min<std::size_t>(workers_.threads(), n / kSliceBytes));
    const std::size_t step = (n + slices - 1) / slices;
    std::vector<std::size_t> got(slices, 0);
    workers_.run(slices, [&](std::size_t i) {
        const std::size_t from = i * step;
        const std::size_t len = std::min(step, n - std::min(n, from));
        if (len) got[i] = src_.readAt(offset + from, buffer_.get() + at + from, len);
    });
    std::size_t total = 0;
    for (std::size_t i = 0; i < slices; ++i) {
        total += got[i];
        if (got[i] < std::min(step, n - std::min(n, i * step))) break;
    }
    return total;
}

WindowReader::Cut WindowReader::next(std::uint64_t begin, std::size_t bytes, TextWindow& w) {
    bytes = std::max<std::size_t>(bytes, 1);
    if (const char* data = src_.inPlace()) {
        const std::uint64_t total = src_.inPlaceSize();
        if (begin >= total) return Cut::End;
        const std::size_t avail = static_cast<std::size_t>(total - begin);
        const std::size_t end = avail <= bytes ? avail : statementEndFrom(data + begin, avail, bytes, true);
        w = TextWindow{data + begin, begin, begin + end};
        return Cut::Window;
    }
    reserve(bytes + kLookAhead);
    std::size_t have = fill(begin, 0, bytes + kLookAhead);
    bool atEnd = have < bytes + kLookAhead;
    if (have == 0) return Cut::End;
    std::size_t end = have <= bytes ? have : statementEndFrom(buffer_.get(), have, bytes, atEnd);
    while (end == std::string::npos) {
        // The statement crossing the cut goes on: read further, as long as it may still be one.
        if (have - bytes > kMaxStatement) return Cut::TooLong;
        const std::size_t more = std::max(kLookAhead, have / 2);
        reserve(have + more);
        const std::size_t got = fill(begin + have, have, more);
        const std::size_t scanned = have;
        have += got;
        atEnd = got < more;
        end = statementEndFrom(buffer_.get(), have, scanned, atEnd);
    }
    w = TextWindow{buffer_.get(), begin, begin + end};
    return Cut::Window;
}

bool WindowReader::again(std::uint64_t begin, std::uint64_t end, TextWindow& w) {
    const std::size_t n = static_cast<std::size_t>(end - begin);
    if (const char* data = src_.inPlace()) {
        if (end > src_.inPlaceSize()) return false;
        w = TextWindow{data + begin, begin, end};
        return true;
    }
    reserve(n);
    if (fill(begin, 0, n) < n) return false;
    w = TextWindow{buffer_.get(), begin, end};
    return true;
}

std::vector<std::size_t> cutChunks(const TextWindow& w, std::size_t chunkBytes) {
    chunkBytes = std::max<std::size_t>(chunkBytes, 1);
    const std::size_t size = w.size();
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 1; k < size / chunkBytes + 1; ++k) {
        const std::size_t from = std::max(k * chunkBytes, starts.back());
        if (from >= size) break;
        const std::size_t start = statementEndFrom(w.data, size, from, true);
        if (start == size) break;  // one statement runs to the end of the window
        if (start > starts.back()) starts.push_back(start);
    }
    starts.push_back(size);
    return starts;
}

}  // namespace obj
}  // namespace QUVA
