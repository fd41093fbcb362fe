#pragma once
// Runs the children of a tile on worker threads: started in order, at most `bound` at once,
// the oldest joined first, all joined before returning.

#include <cstddef>
#include <functional>

namespace QUVA {

// work(k) runs on a worker thread for k = 0 .. count-1; started(k) runs on the calling thread
// after child k was started and, when the limit was reached, the oldest worker joined (not after
// the last child). A worker that cannot be started runs on the calling thread instead.
void runChildWorkers(size_t count, size_t bound, const std::function<void(size_t)>& work,
                     const std::function<void(size_t)>& started);

}  // namespace QUVA
