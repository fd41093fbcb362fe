// The vertex numbers a clip's faces name: ascending, distinct, and each one's position, checked
// against sorting the corners, for numbers close together (marked) and far apart (sorted).

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tiling/UsedVertices.h"

namespace QUVA {
namespace {

// A named list of vertex numbers as faces would name them, repeats included.
struct UsedCase {
    const char* name;
    std::vector<int32_t> corners;
};

TEST(UsedVertices, AscendingAndRanksAsSortingTheCorners) {
    std::vector<int32_t> spread, scattered;
    for (int32_t k = 0; k < 3000; ++k) {
        // Values below 20011, with every fifth k lifted by 100000 (k = 5: 39595 % 20011 + 100000 =
        // 119584), which leaves a wide gap between two dense groups.
        spread.push_back((k * 7919) % 20011 + (k % 5 == 0 ? 100000 : 0));
        // 3000 numbers spread below 2000003.
        scattered.push_back(int32_t((int64_t(k) * 7919) % 2000003));
    }
    const std::vector<UsedCase> cases = {
        {"no corner", {}},
        {"one vertex named three times", {5, 5, 5}},
        {"vertex 0 and the ends of a word", {0, 63, 64, 65, 127, 128}},
        {"one word's last bit, far from the first", {1000000, 63, 2}},
        {"repeats in any order", {9, 3, 9, 1, 3, 200, 1, 70}},
        {"a wide spread with gaps", spread},
        {"numbers far apart: sorted, not marked", scattered},
    };
    for (const UsedCase& c : cases) {
        SCOPED_TRACE(c.name);
        UsedVertices used;
        // build is given a function that calls the visitor once per corner; non-negative numbers
        // must succeed.
        ASSERT_TRUE(used.build([&](auto&& visit) {
            for (int32_t v : c.corners) visit(v);
        }));
        // The expected result: the corners sorted, with duplicates removed.
        std::vector<int32_t> sorted = c.corners;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        EXPECT_EQ(used.ascending(), sorted);
        for (size_t k = 0; k < sorted.size(); ++k) ASSERT_EQ(used.rank(sorted[k]), int32_t(k));
        const int32_t top = sorted.empty() ? 70 : sorted.back() + 70;
        // Every number from -3 to 70 past the largest is probed. When the top is at least 5000,
        // the step becomes 37 past 2000, which bounds the scattered case. A number that is not a
        // corner must rank -1.
        for (int32_t v = -3; v <= top; v += (v < 2000 || top < 5000) ? 1 : 37) {
            const auto it = std::lower_bound(sorted.begin(), sorted.end(), v);
            const int32_t expected = (it != sorted.end() && *it == v) ? int32_t(it - sorted.begin()) : -1;
            ASSERT_EQ(used.rank(v), expected) << "vertex " << v;
        }
    }
}

// One negative number fails the whole build and leaves nothing, not even the 4 seen before it.
TEST(UsedVertices, NegativeNumberRefused) {
    UsedVertices used;
    EXPECT_FALSE(used.build([&](auto&& visit) {
        for (int32_t v : {4, -1, 7}) visit(v);
    }));
    EXPECT_TRUE(used.ascending().empty());
    EXPECT_EQ(used.rank(4), -1);
}

}  // namespace
}  // namespace QUVA
