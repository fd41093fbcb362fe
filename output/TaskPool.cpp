#include "output/TaskPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>

#include <glog/logging.h>

namespace QUVA {

TaskPool::TaskPool(size_t threads) : threadCount(std::max<size_t>(1, threads)) {
    for (size_t t = 1; t < threadCount; ++t) {
        try {
            workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error& e) {
            // Fewer workers: the waiting thread does the rest.
            LOG(WARNING) << "worker thread failed: " << e.what();
            break;
        }
    }
}

TaskPool::~TaskPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        queue.clear();
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
}

void TaskPool::submit(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(task));
    }
    wake.notify_one();
}

void TaskPool::wakeAll() {
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_all();
}

void TaskPool::runTask(const std::function<void()>& task) noexcept {
    try {
        task();
    } catch (...) {
        // Tasks keep their failures for whoever waits on them; one that escapes must not end the
        // worker, or the tasks behind it would never run.
        try {
            LOG(ERROR) << "a pool task threw";
        } catch (...) {
        }
    }
}

void TaskPool::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        std::function<void()> task = std::move(queue.back());
        queue.pop_back();
        lock.unlock();
        runTask(task);
        task = nullptr;  // its captures are released outside the lock
        lock.lock();
    }
}

void TaskPool::runUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (done()) return;
        if (queue.empty()) {
            wake.wait(lock);
            continue;
        }
        std::function<void()> task = std::move(queue.back());
        queue.pop_back();
        lock.unlock();
        runTask(task);
        task = nullptr;
        lock.lock();
    }
}

void TaskPool::parallelFor(size_t count, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    if (count == 1 || threadCount == 1 || workers.empty()) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    // Items are claimed one by one; helpers that start after the last claim do nothing, and so
    // never touch `body` once this call has returned.
    struct State {
        std::atomic<size_t> next{0};
        std::atomic<size_t> finished{0};
        std::mutex m;
        std::condition_variable allDone;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    const std::function<void(size_t)>* work = &body;
    auto claim = [state, work, count] {
        for (size_t i = state->next++; i < count; i = state->next++) {
            try {
                (*work)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(state->m);
                if (!state->error) state->error = std::current_exception();
            }
            if (++state->finished == count) {
                std::lock_guard<std::mutex> lock(state->m);
                state->allDone.notify_all();
            }
        }
    };
    const size_t helpers = std::min(count, threadCount) - 1;
    for (size_t h = 0; h < helpers; ++h) {
        try {
            submit(claim);
        } catch (...) {
            break;  // fewer helpers (no memory for the queue): this thread claims the rest
        }
    }
    claim();
    std::unique_lock<std::mutex> lock(state->m);
    state->allDone.wait(lock, [&] { return state->finished.load() == count; });
    if (state->error) std::rethrow_exception(state->error);
}

ParallelFor parallelForOf(TaskPool* pool) {
    if (pool == nullptr) return {};
    return [pool](size_t count, const std::function<void(size_t)>& body) { pool->parallelFor(count, body); };
}

size_t poolThreadsFor(int threadnum) {
    if (threadnum >= 1) return static_cast<size_t>(threadnum);
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace QUVA
