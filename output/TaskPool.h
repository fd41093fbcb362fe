#pragma once
// A pool of worker threads for the tiles of a tile tree: tasks wait in one queue, newest first, so
// a tree is worked depth first and few sub-scenes are open at once. Nothing waits on a queued task:
// tile trees continue from their last finished child, and parallelFor waits only for items that
// are already running, so no thread can block the queue it would have to run.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tiling/ParallelFor.h"

namespace QUVA {

class TaskPool {
public:
    // `threads` threads in all (at least 1): the one that waits in runUntil or parallelFor and
    // threads - 1 workers. A worker that cannot be started is done without.
    explicit TaskPool(size_t threads);
    // Joins the workers; tasks still queued are dropped.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    size_t threads() const { return threadCount; }

    // Queues a task; it runs on a worker or on a thread waiting in runUntil. A task keeps its own
    // failures: one that throws is logged and dropped. Throws (queueing nothing) when the queue
    // cannot grow.
    void submit(std::function<void()> task);

    // Runs queued tasks on the calling thread until `done` holds. `done` is read under the pool's
    // lock: whoever makes it true calls wakeAll afterwards.
    void runUntil(const std::function<bool()>& done);
    void wakeAll();

    // body(0) .. body(count - 1) on the calling thread and on idle workers; returns when all have
    // finished, rethrowing the first exception a body threw.
    void parallelFor(size_t count, const std::function<void(size_t)>& body);

private:
    void workerLoop();
    static void runTask(const std::function<void()>& task) noexcept;

    size_t threadCount = 1;
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::function<void()>> queue;  // taken from the back
    bool stopping = false;
    std::vector<std::thread> workers;
};

// Threads for a task's "threadnum": the value itself, or the hardware threads for 0 or less.
size_t poolThreadsFor(int threadnum);

// The pool's parallelFor as the tiling steps take it; none without a pool.
ParallelFor parallelForOf(TaskPool* pool);

}  // namespace QUVA
