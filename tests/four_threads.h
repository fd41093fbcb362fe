#pragma once
// A parallelFor for tests: body(0 .. count - 1) on four threads of its own, as the tile pool would
// run it, so that work handed out side by side is checked against the same work done in order.

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace testsupport {

inline void onFourThreads(size_t count, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) body(i);
        });
    for (std::thread& t : threads) t.join();
}

}  // namespace testsupport
