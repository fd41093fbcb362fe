#pragma once
// Pieces shared by the CRN mip-chain maker and the CRN writer.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QUVA {
namespace crn {

constexpr int kMaxSide = 4096;       // largest level-0 side a CRN file holds
constexpr int kMaxLevels = 16;
constexpr unsigned kMaxThreads = 4;  // threads of its own per texture, this one included

// Runs fn(i) for i in [0, n) on up to kMaxThreads threads and joins them before returning. The
// first exception of any thread (a failed allocation) is rethrown once all have joined; a thread
// that cannot be started leaves its share to the others.
inline void parallelFor(size_t n, const std::function<void(size_t)>& fn) {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = static_cast<unsigned>(std::min<size_t>({kMaxThreads, hw, (n + 7) / 8}));
    if (count <= 1) {
        for (size_t i = 0; i < n; ++i) fn(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto work = [&] {
        try {
            for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
        } catch (...) {
            next = n;  // the others stop at their next item
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    try {
        threads.reserve(count - 1);
        for (unsigned t = 1; t < count; ++t) threads.emplace_back(work);
    } catch (...) {
        // Fewer threads: this one does the rest.
    }
    work();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Levels of the full chain down to 1 x 1, at most kMaxLevels.
inline int levelCount(int w, int h) {
    int n = 1;
    while ((w >> n) > 0 || (h >> n) > 0) ++n;
    return std::min(n, kMaxLevels);
}

inline int levelSide(int side, int level) { return std::max(1, side >> level); }

// Selector index <-> position along the endpoint line.
constexpr int kColourToLinear[4] = {0, 3, 1, 2};
constexpr int kColourFromLinear[4] = {0, 2, 3, 1};
constexpr int kAlphaToLinear[8] = {0, 7, 1, 2, 3, 4, 5, 6};
constexpr int kAlphaFromLinear[8] = {0, 2, 3, 4, 5, 6, 7, 1};

}  // namespace crn
}  // namespace QUVA
