// Worker threads for a tile's children: bound on concurrency, oldest joined first, all joined.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/ChildWorkers.h"

namespace {

struct Record {
    std::mutex m;
    std::vector<int> finishedBeforeStart;  // per child: how many children had finished when it started
    std::vector<bool> done;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::vector<size_t> started;  // calls of `started`, in order
};

}  // namespace

TEST(ChildWorkers, ThreeWorkersFiveChildren) {
    const size_t n = 5, bound = 3;
    Record r;
    r.finishedBeforeStart.assign(n, -1);
    r.done.assign(n, false);
    std::vector<std::vector<bool>> doneAtStart(n);
    QUVA::runChildWorkers(
        n, bound,
        [&](size_t k) {
            {
                std::lock_guard<std::mutex> lock(r.m);
                doneAtStart[k] = r.done;
            }
            const int now = ++r.running;
            int prev = r.maxRunning.load();
            while (now > prev && !r.maxRunning.compare_exchange_weak(prev, now)) {
            }
            // The oldest child is the slowest, so only the join order lets child 3 wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(k == 0 ? 60 : 5));
            --r.running;
            std::lock_guard<std::mutex> lock(r.m);
            r.done[k] = true;
        },
        [&](size_t k) { r.started.push_back(k); });

    EXPECT_LE(r.maxRunning.load(), static_cast<int>(bound));
    for (size_t k = 0; k < n; ++k) EXPECT_TRUE(r.done[k]) << k;  // all joined on return
    // Before child 3 starts child 0 is joined; before child 4, child 1.
    EXPECT_TRUE(doneAtStart[3][0]);
    EXPECT_TRUE(doneAtStart[4][0]);
    EXPECT_TRUE(doneAtStart[4][1]);
    // Progress moves after every start but the last.
    EXPECT_EQ(r.started, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ChildWorkers, BoundOfOneRunsOneAtATime) {
    std::atomic<int> running{0}, maxRunning{0};
    std::vector<size_t> order;
    std::mutex m;
    QUVA::runChildWorkers(
        4, 1,
        [&](size_t k) {
            const int now = ++running;
            if (now > maxRunning) maxRunning = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --running;
            std::lock_guard<std::mutex> lock(m);
            order.push_back(k);
        },
        [](size_t) {});
    EXPECT_EQ(maxRunning.load(), 1);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(ChildWorkers, NoChildrenStartsNothing) {
    int calls = 0;
    QUVA::runChildWorkers(0, 4, [&](size_t) { ++calls; }, [&](size_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}
