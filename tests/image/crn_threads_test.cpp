// The CRN encoder's own threads: a failure on any of them (a failed allocation) reaches the
// caller once all have joined, instead of ending the process.

#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "image/CrnCommon.h"

TEST(CrnThreads, AFailingItemIsRethrownAfterEveryThreadJoined) {
    struct Case {
        size_t items;
        size_t failing;  // the item that throws
    };
    // Enough items for several threads; the failure first, in the middle and last.
    const std::vector<Case> cases = {{256, 0}, {256, 128}, {256, 255}, {9, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        std::atomic<size_t> ran{0};
        EXPECT_THROW(QUVA::crn::parallelFor(c.items,
                                            [&](size_t i) {
                                                ++ran;
                                                if (i == c.failing) throw std::bad_alloc();
                                            }),
                     std::bad_alloc);
        EXPECT_GE(ran.load(), 1u);
        EXPECT_LE(ran.load(), c.items);
    }
    // Without a failure every item runs once.
    std::vector<std::atomic<int>> seen(300);
    QUVA::crn::parallelFor(seen.size(), [&](size_t i) { ++seen[i]; });
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}
