/*
 * Runs the numbered items of one call on the calling thread plus worker threads started on first
 * need. run publishes the body and count under the mutex and bumps generation_ to wake the
 * workers. Every thread then claims indices from an atomic counter. run returns only after each
 * worker has reported done, and rethrows the first exception caught.
 */
#include "input/WorkerGroup.h"

#include <system_error>

namespace QUVA {

WorkerGroup::WorkerGroup(unsigned threads) : threads_(threads == 0 ? 1 : threads) {}

WorkerGroup::~WorkerGroup() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerGroup::start() {
    // Starts at 1 because the calling thread is the remaining worker.
    for (unsigned i = 1; i < threads_; ++i) {
        try {
            workers_.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            break;  // the items run on the threads there are
        }
    }
}

void WorkerGroup::run(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    if (count > 1 && threads_ > 1 && workers_.empty()) start();
    if (count == 1 || workers_.empty()) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        body_ = &body;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        error_ = nullptr;
        // Only the workers report back; the caller runs takeItems itself.
        pending_ = workers_.size();
        ++generation_;
    }
    wake_.notify_all();
    takeItems();
    std::exception_ptr error;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return pending_ == 0; });
        body_ = nullptr;
        error = error_;
        error_ = nullptr;
    }
    if (error) std::rethrow_exception(error);
}

void WorkerGroup::takeItems() {
    for (;;) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        try {
            (*body_)(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Later exceptions are dropped; the remaining items still run.
            if (!error_) error_ = std::current_exception();
        }
    }
}

void WorkerGroup::workerLoop() {
    std::uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
        }
        takeItems();
        std::lock_guard<std::mutex> lock(mutex_);
        // Until the last worker reports, run cannot return, so body stays alive while any worker
        // calls it.
        if (--pending_ == 0) finished_.notify_one();
    }
}

}  // namespace QUVA
