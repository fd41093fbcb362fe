// The tile pool: bounded concurrency, every task run, parallelFor inside tasks without deadlock.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/TaskPool.h"

namespace {

// Counts the tasks running at once and the most seen.
struct Concurrency {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    void enter() {
        const int now = ++running;
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
    }
    void leave() { --running; }
};

}  // namespace

// For each pool size, 40 tasks each sleep 2 ms so that they overlap, and the test thread blocks in
// runUntil until all have run. The most seen at once must not exceed the size given to the
// constructor, so the thread waiting in runUntil is counted within that size, as the throwing-task
// test below also assumes.
TEST(TaskPool, RunsEveryTaskWithAtMostItsThreads) {
    for (size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        QUVA::TaskPool pool(threads);
        Concurrency c;
        std::atomic<int> done{0};
        const int n = 40;
        for (int k = 0; k < n; ++k)
            pool.submit([&] {
                c.enter();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                c.leave();
                // The pre-increment returns the new count, so exactly one task sees n and wakes
                // the waiting thread to check its predicate again.
                if (++done == n) pool.wakeAll();
            });
        pool.runUntil([&] { return done.load() == n; });
        EXPECT_EQ(done.load(), n);
        EXPECT_LE(c.most.load(), int(threads));
    }
}

TEST(TaskPool, ParallelForRunsEachIndexOnceAndRethrows) {
    QUVA::TaskPool pool(4);
    std::mutex m;
    std::multiset<size_t> seen;
    Concurrency c;
    // parallelFor returns only when every index has run; the multiset shows any index run twice or
    // skipped, and the mutex guards it because the items run on several threads.
    pool.parallelFor(100, [&](size_t i) {
        c.enter();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        c.leave();
        std::lock_guard<std::mutex> lock(m);
        seen.insert(i);
    });
    ASSERT_EQ(seen.size(), 100u);
    for (size_t i = 0; i < 100; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
    EXPECT_LE(c.most.load(), 4);

    std::atomic<int> ran{0};
    // Item 3 throws, yet parallelFor still runs the other 19 items and rethrows only after all 20
    // have finished.
    EXPECT_THROW(pool.parallelFor(20,
                                  [&](size_t i) {
                                      ++ran;
                                      if (i == 3) throw std::runtime_error("bad item");
                                  }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 20);  // the other items still ran, and all finished before the throw
}

// A tree of tasks in the shape of a tile tree: each node runs a parallelFor, then queues its
// children; the last child to finish completes its parent. Any pool size finishes it.
TEST(TaskPool, TreeOfTasksWithInnerParallelForFinishes) {
    struct Node {
        std::atomic<int> pending{0};
        Node* parent = nullptr;
        std::vector<std::unique_ptr<Node>> children;
    };
    for (size_t threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(threads);
        QUVA::TaskPool pool(threads);
        std::atomic<bool> done{false};
        std::atomic<int> visited{0};
        Node root;
        // Completion climbs the tree: a child decrements its parent's pending count, and the child
        // that brings it to 0 completes the parent in turn. The root, with no parent, ends the run
        // and wakes the waiting thread.
        std::function<void(Node&)> complete = [&](Node& n) {
            if (n.parent == nullptr) {
                done = true;
                pool.wakeAll();
                return;
            }
            if (--n.parent->pending == 0) complete(*n.parent);
        };
        std::function<void(Node&, int)> run = [&](Node& n, int depth) {
            ++visited;
            std::atomic<int> items{0};
            // A parallelFor inside a task: with one thread, or with every thread busy, the pool
            // has to run these items without waiting on a free worker.
            pool.parallelFor(4, [&](size_t) { ++items; });
            EXPECT_EQ(items.load(), 4);
            if (depth == 3) {
                complete(n);
                return;
            }
            for (int k = 0; k < 4; ++k) {
                n.children.push_back(std::make_unique<Node>());
                n.children.back()->parent = &n;
            }
            // Set before any child is queued, so a child that finishes at once cannot decrement
            // the count before it holds 4.
            n.pending = 4;
            for (auto& child : n.children) {
                Node* c = child.get();
                // c and depth are copied into the task because the loop moves on; the Node objects
                // outlive the tasks because root lives until runUntil returns.
                pool.submit([&, c, depth] { run(*c, depth + 1); });
            }
        };
        run(root, 0);
        pool.runUntil([&] { return done.load(); });
        // Depths 0 to 3 with four children per inner node: 1 + 4 + 16 + 64 = 85 nodes.
        EXPECT_EQ(visited.load(), 1 + 4 + 16 + 64);
    }
}

TEST(TaskPool, ThreadsForThreadnum) {
    EXPECT_EQ(QUVA::poolThreadsFor(1), 1u);
    EXPECT_EQ(QUVA::poolThreadsFor(8), 8u);
    // hardware_concurrency may return 0 when the count is unknown, so at least 1 is expected.
    const size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(QUVA::poolThreadsFor(0), hardware);
    EXPECT_EQ(QUVA::poolThreadsFor(-1), hardware);
}

TEST(TaskPool, ATaskThatThrowsDoesNotStopItsWorker) {
    // One worker besides the waiting thread: the tasks after the throwing one must still run.
    QUVA::TaskPool pool(2);
    std::atomic<int> done{0};
    const int n = 10;
    for (int k = 0; k < n; ++k)
        pool.submit([&, k] {
            // Tasks 0, 3, 6 and 9 count themselves before throwing, so done still reaches 10 and
            // the last one wakes the waiting thread.
            if (k % 3 == 0) {
                ++done;
                if (done.load() == n) pool.wakeAll();
                throw std::runtime_error("a task's own failure");
            }
            if (++done == n) pool.wakeAll();
        });
    pool.runUntil([&] { return done.load() == n; });
    EXPECT_EQ(done.load(), n);
}
