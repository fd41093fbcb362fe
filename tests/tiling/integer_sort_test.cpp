// The index lists' sort against std::sort: the same values in the same order, for lists that skip
// digit passes and lists that need every one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tiling/IntegerSort.h"

using namespace QUVA;

namespace {

template <class T>
void expectAsStdSort(std::vector<T> values, const std::string& name) {
    std::vector<T> expected = values;
    std::sort(expected.begin(), expected.end());
    sortIntegers(values);
    EXPECT_EQ(values, expected) << name;
}

template <class T>
void sortsEveryKindOfList() {
    std::mt19937 random(5);
    const T lowest = std::numeric_limits<T>::min(), highest = std::numeric_limits<T>::max();
    std::uniform_int_distribution<T> any(lowest, highest), few(T(100), T(140)), mid(T(0), T(5000000));
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1023), std::size_t(1024), std::size_t(50000)}) {
        const std::string size = " of " + std::to_string(n);
        std::vector<T> full(n), narrow(n), indices(n), sorted(n), extremes(n);
        for (std::size_t i = 0; i < n; ++i) {
            full[i] = any(random);          // every digit differs
            narrow[i] = few(random);        // the upper digits shared, many repeats
            indices[i] = mid(random);       // face and vertex numbers
            sorted[i] = T(n - i);           // descending
            extremes[i] = i % 3 == 0 ? lowest : i % 3 == 1 ? highest : T(0);
        }
        expectAsStdSort(full, "full range" + size);
        expectAsStdSort(narrow, "narrow range" + size);
        expectAsStdSort(indices, "indices" + size);
        expectAsStdSort(sorted, "descending" + size);
        expectAsStdSort(extremes, "extremes" + size);
        expectAsStdSort(std::vector<T>(n, T(7)), "one value" + size);
    }
}

}  // namespace

TEST(IntegerSort, SignedAsStdSort) { sortsEveryKindOfList<int32_t>(); }

TEST(IntegerSort, UnsignedAsStdSort) { sortsEveryKindOfList<uint32_t>(); }
