/*
 * Runs each named load once, either on worker threads that claim waiting loads in list order or on
 * the thread that takes it, and hands each result out with its held log lines. One mutex guards
 * every load's state and the cursor; ended_ wakes takers waiting on a load another thread is
 * running.
 */
#include "input/AssimpTextureLoads.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "input/AssimpTexture.h"

namespace QUVA {

AssimpTextureLoads::AssimpTextureLoads(const std::vector<std::string>& names, LoadOne load, std::size_t threads)
    : loadOne_(std::move(load)), loads_(names.size()) {
    for (std::size_t k = 0; k < names.size(); ++k) {
        loads_[k].name = names[k];
        byName_.emplace(names[k], k);
    }
    if (threads <= 1) return;
    // No more threads than names, so none start with no names; the threads capture this, which the
    // deleted copy operations keep valid.
    const std::size_t count = std::min(threads, names.size());
    for (std::size_t t = 0; t < count; ++t) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // fewer threads: take loads the rest
        }
    }
}

AssimpTextureLoads::~AssimpTextureLoads() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Workers check stopping_ only between loads, so a running load finishes before join
        // returns.
        stopping_ = true;
    }
    for (std::thread& t : threads_) t.join();
}

bool AssimpTextureLoads::has(const std::string& name) const { return byName_.count(name) != 0; }

void AssimpTextureLoads::run(Load& load) {
    try {
        HoldLogLines hold(load.log);
        load.texture = loadOne_(load.name);
    } catch (...) {
        load.failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        load.state = State::Done;
    }
    ended_.notify_all();
}

void AssimpTextureLoads::work() {
    for (;;) {
        Load* load = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (next_ < loads_.size() && loads_[next_].state != State::Waiting) ++next_;
            if (stopping_ || next_ == loads_.size()) return;
            load = &loads_[next_++];
            load->state = State::Running;
        }
        run(*load);
    }
}

std::shared_ptr<AssimpTexture> AssimpTextureLoads::take(const std::string& name) {
    // at() throws std::out_of_range for a name not given to the constructor.
    Load& load = loads_[byName_.at(name)];
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (load.state == State::Waiting) {
            load.state = State::Running;
            lock.unlock();
            run(load);
        } else {
            ended_.wait(lock, [&] { return load.state == State::Done; });
        }
    }
    load.log.write();
    if (load.failure) std::rethrow_exception(load.failure);
    return load.texture;
}

}  // namespace QUVA
