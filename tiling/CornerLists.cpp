#include "tiling/CornerLists.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace QUVA {

namespace {

// The smallest block: header and six values (a regular vertex's faces) in 32 bytes.
constexpr std::size_t kMinBlock = 8;

}  // namespace

int CornerLists::sizeClass(std::size_t n) {
    int c = 0;
    for (std::size_t block = kMinBlock; block - kHeader < n; block *= 2) ++c;
    return c;
}

void CornerLists::clear(std::size_t reserve) {
    pool_.clear();
    pool_.reserve(reserve);
    free_.clear();
}

int32_t CornerLists::create(std::size_t n) {
    const int c = sizeClass(n);
    const std::size_t block = kMinBlock << c;
    int32_t off;
    if (std::size_t(c) < free_.size() && !free_[std::size_t(c)].empty()) {
        off = free_[std::size_t(c)].back();
        free_[std::size_t(c)].pop_back();
    } else {
        if (pool_.size() + block > std::size_t(INT32_MAX)) throw std::length_error("vertex-face lists too long");
        off = int32_t(pool_.size());
        pool_.resize(pool_.size() + block);
    }
    int32_t* p = pool_.data() + off;
    p[0] = int32_t(n);
    p[1] = int32_t(block - kHeader);
    std::fill(p + kHeader, p + block, -1);
    return off;
}

void CornerLists::release(int32_t block) {
    if (block < 0) return;
    const int c = sizeClass(std::size_t(pool_[std::size_t(block) + 1]));
    if (free_.size() <= std::size_t(c)) free_.resize(std::size_t(c) + 1);
    free_[std::size_t(c)].push_back(block);
}

bool CornerLists::erase(int32_t block, int32_t value) {
    if (block < 0) return false;
    int32_t* p = pool_.data() + block;
    int32_t* first = p + kHeader;
    int32_t* last = first + p[0];
    int32_t* at = std::find(first, last, value);
    if (at == last) return false;
    std::memmove(at, at + 1, std::size_t(last - at - 1) * sizeof(int32_t));
    --p[0];
    return true;
}

int32_t CornerLists::assign(int32_t block, const int32_t* from, std::size_t n) {
    if (block < 0 || std::size_t(pool_[std::size_t(block) + 1]) < n) {
        release(block);
        block = create(n);
    }
    int32_t* p = pool_.data() + block;
    p[0] = int32_t(n);
    std::copy(from, from + n, p + kHeader);
    return block;
}

}  // namespace QUVA
