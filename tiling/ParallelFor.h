#pragma once
// How the tiling steps hand independent items to threads: a runner calls body(0 .. count-1) in any
// order, on any threads, and returns when all are done (the tile pool's parallelFor). Without one,
// or with a single item, the items run on the calling thread, in order.

#include <algorithm>
#include <cstddef>
#include <functional>

namespace QUVA {

using ParallelFor = std::function<void(size_t count, const std::function<void(size_t)>& body)>;

// body(i) for every i in 0 .. count-1.
inline void forEachItem(size_t count, const ParallelFor& parallelFor, const std::function<void(size_t)>& body) {
    if (parallelFor && count > 1) {
        parallelFor(count, body);
        return;
    }
    for (size_t i = 0; i < count; ++i) body(i);
}

// body(begin, end) over runs of `chunk` items covering 0 .. count-1, run c being
// [c * chunk, min(count, (c + 1) * chunk)).
inline void forChunks(size_t count, size_t chunk, const ParallelFor& parallelFor,
                      const std::function<void(size_t, size_t)>& body) {
    const size_t chunks = (count + chunk - 1) / chunk;
    forEachItem(chunks, parallelFor, [&](size_t c) { body(c * chunk, std::min(count, (c + 1) * chunk)); });
}

}  // namespace QUVA
