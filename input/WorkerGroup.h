#pragma once
// A few threads that run the items of one job after another on the calling thread's behalf: a
// reader hands them the chunks of each window in turn and waits for all of them.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace QUVA {

class WorkerGroup {
public:
    // `threads` in all, the calling thread included (at least 1). Workers start at the first job of
    // more than one item; one that cannot be started is done without.
    explicit WorkerGroup(unsigned threads);
    ~WorkerGroup();
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

    unsigned threads() const { return threads_; }

    // body(0) .. body(count - 1) on the calling thread and the workers, each item once, in no set
    // order; returns when all have finished, rethrowing the first exception a body threw.
    void run(std::size_t count, const std::function<void(std::size_t)>& body);

private:
    void start();
    void workerLoop();
    void takeItems();

    unsigned threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t pending_ = 0;       // workers still in the current job
    std::uint64_t generation_ = 0;  // one per job
    bool stopping_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> workers_;
};

}  // namespace QUVA
