/*
 * Keeps many growable lists of corner slots in one int32 pool. Each list is a block of a
 * power-of-two size class, whose header holds the count of used values and, in one word, the class
 * above the live count. Released blocks go to per-class free lists and are reused before the pool
 * grows. Long lists mark erased values with -1 holes and track each slot's index in position_,
 * compacting once holes pass half; short lists shift values down instead. Growing copies a list
 * into a new block, so callers must keep the returned offset.
 */
#include "tiling/CornerLists.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace QUVA {

int CornerLists::sizeClass(std::size_t n) {
    int c = 0;
    // Each class doubles the block, so class c holds (kMinBlock << c) - kHeader values.
    for (std::size_t block = kMinBlock; block - kHeader < n; block *= 2) ++c;
    return c;
}

void CornerLists::clear(std::size_t slots, std::size_t values) {
    pool_.clear();
    pool_.reserve(values);
    slots_ = slots;
    position_.clear();
    free_.clear();
}

int32_t CornerLists::create(std::size_t n) {
    // The live count shares a word with the class bits, so it must fit kLiveMask.
    if (n > std::size_t(kLiveMask)) throw std::length_error("vertex-face list too long");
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
    p[kUsed] = 0;
    p[kLive] = int32_t(c) << kClassShift;
    // position_, one entry per slot, is only allocated when the first long list is made.
    if (isLong(p) && position_.empty()) position_.assign(slots_, -1);
    return off;
}

void CornerLists::release(int32_t block) {
    if (block < 0) return;
    const int c = pool_[std::size_t(block) + kLive] >> kClassShift;
    if (free_.size() <= std::size_t(c)) free_.resize(std::size_t(c) + 1);
    free_[std::size_t(c)].push_back(block);
}

void CornerLists::compact(int32_t block) {
    int32_t* p = pool_.data() + block;
    int32_t* values = p + kHeader;
    int32_t kept = 0;
    // Keeps the values' order and rewrites their positions; short lists never hold holes, so only
    // long ones get here.
    for (int32_t i = 0; i < p[kUsed]; ++i) {
        const int32_t s = values[i];
        if (s < 0) continue;
        values[kept] = s;
        position_[std::size_t(s)] = kept++;
    }
    p[kUsed] = kept;
}

int32_t CornerLists::reserve(int32_t block, std::size_t n) {
    if (block < 0) return create(n);
    int32_t* p = pool_.data() + block;
    if (std::size_t(p[kUsed]) + n <= std::size_t(capacity(p))) return block;
    const int32_t live = p[kLive] & kLiveMask;
    if (std::size_t(live) + n <= std::size_t(capacity(p)) && live < p[kUsed]) {
        compact(block);
        return block;
    }
    // Grow: the values, in order, into a block at least twice the size.
    const std::size_t need = std::max(std::size_t(live) + n, std::size_t(capacity(p)) * 2 + kHeader);
    if (p[kUsed] > live) compact(block);
    const int32_t grown = create(need);
    p = pool_.data() + block;  // the pool may have moved
    int32_t* q = pool_.data() + grown;
    const int32_t used = p[kUsed];
    std::memcpy(q + kHeader, p + kHeader, std::size_t(used) * sizeof(int32_t));
    if (isLong(q))
        for (int32_t i = 0; i < used; ++i) position_[std::size_t(q[kHeader + i])] = i;
    q[kUsed] = used;
    // The new header holds the class with a live count of 0, so adding used sets the count.
    q[kLive] += used;
    release(block);
    return grown;
}

int32_t CornerLists::pushFront(int32_t block, int32_t slot) {
    return pushFront(block, &slot, 1);
}

int32_t CornerLists::pushFront(int32_t block, const int32_t* slots, std::size_t n) {
    block = reserve(block, n);
    int32_t* p = pool_.data() + block;
    const bool positions = isLong(p);
    for (std::size_t k = 0; k < n; ++k) {
        if (positions) position_[std::size_t(slots[k])] = p[kUsed];
        p[kHeader + p[kUsed]++] = slots[k];
    }
    p[kLive] += int32_t(n);
    return block;
}

void CornerLists::erase(int32_t block, int32_t slot) {
    int32_t* p = pool_.data() + block;
    int32_t* values = p + kHeader;
    --p[kLive];
    if (!isLong(p)) {
        // A short list stays without holes: the values after slot move down one.
        int32_t at = p[kUsed] - 1;
        while (values[at] != slot) --at;
        std::memmove(values + at, values + at + 1, std::size_t(p[kUsed] - at - 1) * sizeof(int32_t));
        --p[kUsed];
        return;
    }
    int32_t& at = position_[std::size_t(slot)];
    values[at] = -1;
    at = -1;
    // Compacts once holes outnumber live values.
    if ((p[kLive] & kLiveMask) * 2 < p[kUsed]) compact(block);
}

}  // namespace QUVA
