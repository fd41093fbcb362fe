#pragma once
// Short lists of int32 values (a vertex's corner slots, 3 * face + corner) kept in blocks of one
// pool, each list's values side by side. A walk over a list reads one or two cache lines and then
// loads its faces independently, where a linked list through the faces would wait for each face
// in turn. Lists are addressed by their block's offset, which the owner keeps (-1: no list);
// blocks hold a count, a capacity and the values, in sizes of powers of two, and freed blocks are
// reused by size.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QUVA {

class CornerLists {
public:
    // Drops every list; reserve is a hint of the values to come.
    void clear(std::size_t reserve);
    // A new list of n values, all -1; returns its offset.
    int32_t create(std::size_t n);
    // Frees the list at block (-1: nothing).
    void release(int32_t block);

    int32_t count(int32_t block) const { return block < 0 ? 0 : pool_[std::size_t(block)]; }
    // The values of the list at block, front first; valid until the next create or assign.
    const int32_t* values(int32_t block) const { return pool_.data() + (block < 0 ? 0 : block + kHeader); }
    int32_t* values(int32_t block) { return pool_.data() + (block < 0 ? 0 : block + kHeader); }

    // Removes the first occurrence of value from the list at block, keeping the others' order.
    // False when it is not there.
    bool erase(int32_t block, int32_t value);
    // Makes the list at block hold the n values at from (which must not lie in the pool); returns
    // the list's offset, which changes when the list must grow (block -1: a new list).
    int32_t assign(int32_t block, const int32_t* from, std::size_t n);

private:
    static constexpr int32_t kHeader = 2;  // count, capacity
    static int sizeClass(std::size_t n);

    std::vector<int32_t> pool_;
    std::vector<std::vector<int32_t>> free_;  // freed blocks by size class
};

}  // namespace QUVA
