#pragma once
// Ascending sort of 32-bit integers by their bits (least significant digit first), for the large
// index lists of the splits and clips: equal integers cannot be told apart, so the result is the
// one std::sort gives, in time linear in the count. Short lists go to std::sort.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace QUVA {

namespace integersort {

// Below this many values std::sort is as fast.
constexpr std::size_t kRadixFrom = 1024;

// The order of T as unsigned bits: a signed value with its sign bit flipped.
template <class T>
inline uint32_t orderBits(T v) {
    if constexpr (std::is_signed_v<T>)
        return uint32_t(v) ^ 0x80000000u;
    else
        return uint32_t(v);
}

}  // namespace integersort

template <class T>
void sortIntegers(std::vector<T>& values) {
    static_assert(std::is_integral_v<T> && sizeof(T) == 4, "32-bit integers");
    using integersort::orderBits;
    const std::size_t n = values.size();
    if (n < integersort::kRadixFrom) {
        std::sort(values.begin(), values.end());
        return;
    }
    // Digits of 11, 11 and 10 bits; every count in one pass, and a digit that all values share
    // needs no pass.
    constexpr int kShift[3] = {0, 11, 22};
    constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x3ff};
    std::vector<std::size_t> counts(3 * 2048, 0);
    for (const T v : values) {
        const uint32_t bits = orderBits(v);
        for (int d = 0; d < 3; ++d) ++counts[std::size_t(d) * 2048 + ((bits >> kShift[d]) & kMask[d])];
    }
    std::vector<T> spare(n);
    T* from = values.data();
    T* to = spare.data();
    for (int d = 0; d < 3; ++d) {
        std::size_t* count = counts.data() + std::size_t(d) * 2048;
        if (count[(orderBits(from[0]) >> kShift[d]) & kMask[d]] == n) continue;
        std::size_t offset = 0;
        for (uint32_t k = 0; k <= kMask[d]; ++k) {
            const std::size_t c = count[k];
            count[k] = offset;
            offset += c;
        }
        for (std::size_t i = 0; i < n; ++i) to[count[(orderBits(from[i]) >> kShift[d]) & kMask[d]]++] = from[i];
        std::swap(from, to);
    }
    if (from != values.data()) values.swap(spare);
}

}  // namespace QUVA
