#pragma once
// Sorts by the bits of a key, least significant digit first, in time linear in the count: the
// large index lists of the splits and clips (equal integers cannot be told apart, so the result is
// the one std::sort gives), and the nearest-triangle index's Morton keys.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace QUVA {

// Sorts n records by key(record), an unsigned number of `bits` bits, digit by digit from the least
// significant (11 bits a digit), each pass keeping the order of equal digits: records with equal
// keys stay in the order they came in. A digit that all keys share needs no pass.
template <class T, class Key>
void sortByDigits(T* first, std::size_t n, int bits, Key key) {
    constexpr int kBits = 11;
    constexpr std::size_t kValues = std::size_t(1) << kBits;
    constexpr uint64_t kMask = kValues - 1;
    if (n < 2) return;
    const int digits = (bits + kBits - 1) / kBits;
    // Every digit's counts in one pass.
    std::vector<std::size_t> counts(std::size_t(digits) * kValues, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const uint64_t k = key(first[i]);
        for (int d = 0; d < digits; ++d) ++counts[std::size_t(d) * kValues + ((k >> (d * kBits)) & kMask)];
    }
    std::vector<T> spare(n);
    T* from = first;
    T* to = spare.data();
    for (int d = 0; d < digits; ++d) {
        std::size_t* count = counts.data() + std::size_t(d) * kValues;
        if (count[(key(from[0]) >> (d * kBits)) & kMask] == n) continue;
        std::size_t offset = 0;
        for (std::size_t k = 0; k < kValues; ++k) {
            const std::size_t c = count[k];
            count[k] = offset;
            offset += c;
        }
        for (std::size_t i = 0; i < n; ++i) to[count[(key(from[i]) >> (d * kBits)) & kMask]++] = from[i];
        std::swap(from, to);
    }
    if (from != first) std::copy(from, from + n, first);
}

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
    if (values.size() < integersort::kRadixFrom) {
        std::sort(values.begin(), values.end());
        return;
    }
    sortByDigits(values.data(), values.size(), 32, [](T v) { return uint64_t(integersort::orderBits(v)); });
}

}  // namespace QUVA
