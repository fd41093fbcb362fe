// The allocator of the decimation's large arrays: every size holds its values, large blocks start on
// a huge-page boundary, and a size that cannot be allocated throws instead of wrapping around.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "tiling/HugePageAllocator.h"

namespace QUVA {
namespace {

TEST(HugePageAllocator, ArraysOfEverySizeHoldTheirValues) {
    struct Case {
        const char* name;
        size_t count;
        bool pageAligned;
    };
    const size_t mib = size_t(1) << 20;
    const std::vector<Case> cases = {
        {"empty", 0, false},
        {"one value", 1, false},
        {"just below the huge-page limit", mib - 1, false},
        {"at the limit", mib, true},
        {"not a whole number of huge pages", 5 * mib / 2 + 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HugeVector<int32_t> v(c.count);
        for (size_t k = 0; k < v.size(); ++k) v[k] = int32_t(k * 7);
        for (size_t k = 0; k < v.size(); ++k) ASSERT_EQ(v[k], int32_t(k * 7));
        if (c.pageAligned) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (2 * mib), 0u);
        }
        // Growing moves the values into a new block.
        v.push_back(-1);
        EXPECT_EQ(v.back(), -1);
        if (c.count > 0) {
            EXPECT_EQ(v[c.count - 1], int32_t((c.count - 1) * 7));
        }
    }
}

// The vertex records are aligned to half a cache line; so must be every array of them.
TEST(HugePageAllocator, OverAlignedRecordsKeepTheirAlignment) {
    struct alignas(32) Record {
        double p[3];
        int32_t list;
    };
    for (size_t count : {size_t(1), size_t(3), size_t(1000), size_t(200000)}) {
        SCOPED_TRACE(count);
        // Several at once, so that a lucky address does not hide a misaligned one.
        std::vector<HugeVector<Record>> arrays;
        for (int k = 0; k < 8; ++k) arrays.emplace_back(count);
        for (const auto& a : arrays) EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % alignof(Record), 0u);
    }
}

TEST(HugePageAllocator, ImpossibleSizeThrows) {
    HugePageAllocator<double> allocator;
    EXPECT_THROW(allocator.allocate(size_t(-1) / sizeof(double)), std::bad_array_new_length);
    EXPECT_THROW(allocator.allocate(size_t(-1) / sizeof(double) - 10), std::bad_array_new_length);
}

}  // namespace
}  // namespace QUVA
