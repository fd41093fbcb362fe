#pragma once
// The distinct vertex numbers that a set of faces names, in ascending order, and the position of
// each in that order. Where the numbers lie close together (a word of 64 vertices per corner or
// fewer): one bit a vertex over the range they span, with the set bits counted before each word,
// so building it sorts nothing and a position costs one lookup. Where they are scattered: the
// numbers sorted, and a position found by binary search.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace QUVA {

class UsedVertices {
public:
    // forEachCorner(visit) calls visit(v) for every corner's vertex number (repeats allowed); it is
    // called twice and must name the same numbers both times. False, and nothing held, when a number
    // is negative.
    template <class ForEachCorner>
    bool build(ForEachCorner&& forEachCorner) {
        int32_t lo = std::numeric_limits<int32_t>::max(), hi = -1;
        bool negative = false;
        std::size_t corners = 0;
        forEachCorner([&](int32_t v) {
            negative = negative || v < 0;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            ++corners;
        });
        ascending_.clear();
        bits_.clear();
        before_.clear();
        if (negative) return false;
        if (hi < lo) return true;  // no corner
        lo_ = lo;
        if ((std::size_t(hi - lo) >> 6) + 1 > corners) {
            ascending_.reserve(corners);
            forEachCorner([&](int32_t v) { ascending_.push_back(v); });
            std::sort(ascending_.begin(), ascending_.end());
            ascending_.erase(std::unique(ascending_.begin(), ascending_.end()), ascending_.end());
            return true;
        }
        bits_.assign((std::size_t(hi - lo) >> 6) + 1, 0);
        forEachCorner([&](int32_t v) { bits_[std::size_t(v - lo_) >> 6] |= uint64_t(1) << ((v - lo_) & 63); });
        before_.resize(bits_.size());
        uint32_t count = 0;
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            before_[w] = count;
            count += uint32_t(__builtin_popcountll(bits_[w]));
        }
        ascending_.reserve(count);
        for (std::size_t w = 0; w < bits_.size(); ++w)
            for (uint64_t word = bits_[w]; word != 0; word &= word - 1)
                ascending_.push_back(lo_ + int32_t(w << 6) + __builtin_ctzll(word));
        return true;
    }

    const std::vector<int32_t>& ascending() const { return ascending_; }

    // The position of v in ascending(), or -1 when no corner names it.
    int32_t rank(int32_t v) const {
        if (bits_.empty()) {
            const auto it = std::lower_bound(ascending_.begin(), ascending_.end(), v);
            return it != ascending_.end() && *it == v ? int32_t(it - ascending_.begin()) : -1;
        }
        if (v < lo_) return -1;
        const std::size_t offset = std::size_t(v - lo_), w = offset >> 6;
        if (w >= bits_.size()) return -1;
        const uint64_t below = bits_[w] & ((uint64_t(1) << (offset & 63)) - 1);
        if (!(bits_[w] >> (offset & 63) & 1)) return -1;
        return int32_t(before_[w] + uint32_t(__builtin_popcountll(below)));
    }

private:
    int32_t lo_ = 0;
    std::vector<uint64_t> bits_;    // bit k: vertex lo_ + k is named; empty for scattered numbers
    std::vector<uint32_t> before_;  // set bits in the words before each word
    std::vector<int32_t> ascending_;
};

}  // namespace QUVA
