#pragma once
// The texture files of a model, loaded ahead on several threads while its materials are made one
// after another. Each name is loaded once, in the order in which the materials will ask for the
// names; a material takes its texture when its turn comes, and the lines that the load logged are
// logged then, so the log and the texture list read as if the textures were loaded one after
// another. How many loads hold pixels at once is the texture memory's matter (DecodeRoom).

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/TextureDecodeLog.h"

namespace QUVA {

class AssimpTexture;

class AssimpTextureLoads {
public:
    // Loads one texture by name; null when it cannot be loaded. Logs through TEXTURE_LOG.
    using LoadOne = std::function<std::shared_ptr<AssimpTexture>(const std::string& name)>;

    // Starts loading `names` (distinct, in the order they will be taken) on up to `threads` threads
    // of its own; with 1, or when no thread can be started, each is loaded when taken.
    AssimpTextureLoads(const std::vector<std::string>& names, LoadOne load, std::size_t threads);
    // Lets the loads under way end and joins its threads; loads not begun are dropped.
    ~AssimpTextureLoads();
    AssimpTextureLoads(const AssimpTextureLoads&) = delete;
    AssimpTextureLoads& operator=(const AssimpTextureLoads&) = delete;

    // Whether `name` is one of the names loaded here.
    bool has(const std::string& name) const;

    // The texture of `name` (one of the names; null: it cannot be loaded) once its load has ended,
    // loaded on this thread when no other has begun it. Logs the lines of that load now, also when
    // the name is taken again. Rethrows what the load threw.
    std::shared_ptr<AssimpTexture> take(const std::string& name);

private:
    enum class State { Waiting, Running, Done };
    struct Load {
        std::string name;
        State state = State::Waiting;
        std::shared_ptr<AssimpTexture> texture;
        HeldLog log;
        std::exception_ptr failure;
    };

    void work();     // a thread of its own: loads the next waiting name until none is left
    void run(Load& load);  // with the load marked Running, outside the lock

    LoadOne loadOne_;
    std::vector<Load> loads_;
    std::map<std::string, std::size_t> byName_;
    std::mutex mutex_;                 // guards the states and `next_`, `stopping_`
    std::condition_variable ended_;    // a load is Done
    std::size_t next_ = 0;             // loads before it are not Waiting
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace QUVA
