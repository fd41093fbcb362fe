/*
 * Starts one worker thread per child in order, joins the oldest whenever `bound` are running,
 * calls `started` after each child but the last, and joins every thread once the last child is
 * started.
 */
#include "output/ChildWorkers.h"

#include <system_error>
#include <thread>
#include <vector>

#include <glog/logging.h>

namespace QUVA {

void runChildWorkers(size_t count, size_t bound, const std::function<void(size_t)>& work,
                     const std::function<void(size_t)>& started) {
    // A bound of 0 counts as one worker at a time.
    if (bound == 0) bound = 1;
    std::vector<std::thread> running;
    running.reserve(bound);
    for (size_t k = 0; k < count; ++k) {
        try {
            running.emplace_back(work, k);
        } catch (const std::system_error& e) {
            // No thread to be had: do the child here rather than lose it.
            LOG(WARNING) << "worker thread failed: " << e.what();
            work(k);
        }
        // After the last child, all threads are joined here and `started` is not called for it.
        if (k + 1 == count) {
            for (auto& t : running) t.join();
            running.clear();
            break;
        }
        if (running.size() >= bound) {
            running.front().join();
            running.erase(running.begin());
        }
        started(k);
    }
}

}  // namespace QUVA
