#pragma once
// Per-vertex lists of corner slots (3 * face + corner, each slot in one list at a time) kept in
// blocks of one pool, a list's values side by side: a walk reads one or two cache lines and then
// loads its faces independently, where a linked list through the faces would wait for each face
// in turn. Lists are addressed by their block's offset, which the owner keeps (-1: no list).
//
// A list keeps its order: values are stored oldest first and walked newest first, so adding at
// the front is an append. A short list stays dense: removing a value moves the ones after it.
// A long one (a vertex shared by very many faces) leaves a hole, found through each slot's
// position, and is compacted once it is more than half holes, so every operation costs O(1)
// amortised whatever the valence. Blocks come in sizes that double; freed blocks are reused by
// size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiling/HugePageAllocator.h"

namespace QUVA {

class CornerLists {
public:
    // Drops every list; slots is the number of corner slots there can be (3 * faces), values a
    // hint of the values to come.
    void clear(std::size_t slots, std::size_t values);
    // A new empty list with room for n values; returns its offset.
    int32_t create(std::size_t n);
    // Frees the list at block (-1: nothing).
    void release(int32_t block);

    // Adds slot at the front of the list at block; returns the list's offset, which changes when
    // the list must grow (block -1: a new list).
    int32_t pushFront(int32_t block, int32_t slot);
    // The same for n slots, each in front of the one before.
    int32_t pushFront(int32_t block, const int32_t* slots, std::size_t n);
    // pushFront into a list with room for it (made by create for at least its values): it stays
    // where it is.
    void pushFrontInPlace(int32_t block, int32_t slot) {
        int32_t* p = pool_.data() + block;
        if (isLong(p)) position_[std::size_t(slot)] = p[kUsed];
        p[kHeader + p[kUsed]++] = slot;
        ++p[kLive];
    }
    // Removes slot from the list at block, which must hold it.
    void erase(int32_t block, int32_t slot);

    // Values in the list at block.
    int32_t size(int32_t block) const { return block < 0 ? 0 : pool_[std::size_t(block) + kLive] & kLiveMask; }
    // Calls fn with each slot of the list at block, front first.
    template <class Fn>
    void forEach(int32_t block, Fn&& fn) const {
        if (block < 0) return;
        const int32_t* p = pool_.data() + block;
        for (int32_t i = p[kUsed]; i-- > 0;) {
            const int32_t s = p[kHeader + i];
            if (s >= 0) fn(s);
        }
    }
    // Where the list at block starts in memory, for prefetching.
    const int32_t* data(int32_t block) const { return pool_.data() + (block < 0 ? 0 : block); }

private:
    // Block header: values stored (holes included); values live, with the block's size class in
    // the top bits.
    static constexpr int32_t kUsed = 0, kLive = 1, kHeader = 2;
    static constexpr int kClassShift = 26;
    static constexpr int32_t kLiveMask = (int32_t(1) << kClassShift) - 1;
    static int sizeClass(std::size_t n);
    // Lists with room for this many values or more keep positions and holes.
    static constexpr int32_t kLongList = 62;
    static constexpr std::size_t kMinBlock = 8;  // header and a regular vertex's six faces
    static int32_t capacity(const int32_t* block) {
        return int32_t((kMinBlock << (block[kLive] >> kClassShift)) - kHeader);
    }
    static bool isLong(const int32_t* block) { return capacity(block) >= kLongList; }
    // Moves the live values of the list at block to its start, in order.
    void compact(int32_t block);
    // Makes room for n more values at the end of the list at block; returns its offset.
    int32_t reserve(int32_t block, std::size_t n);

    HugeVector<int32_t> pool_;
    std::size_t slots_ = 0;
    HugeVector<int32_t> position_;            // per slot of a long list: its index there; made
                                              // with the first long list
    std::vector<std::vector<int32_t>> free_;  // freed blocks by size class
};

}  // namespace QUVA
