#pragma once
// One input tiled as the task run tiles it, under the task's outer progress stages, with a reporter
// that records every stage that opens and a thread that samples the overall percent meanwhile.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/ProgressHelper.h"
#include "input/AssimpInput.h"
#include "output/SceneOutputConfig.h"

namespace outtest {

using StageRecord = std::tuple<std::string, double, double>;  // name, step count, share

struct StageRecording {
    std::vector<StageRecord> stages;  // in opening order
    std::vector<double> totals;       // the overall percent, sampled while the input was tiled
    bool tiled = false;
};

// `configure` changes the configuration once the task has set it up; `finish` runs once the input
// is tiled, still inside the task's stage (for the post-processing, or to read counters).
inline StageRecording tileWithStages(
    const std::filesystem::path& obj, const std::filesystem::path& out, int threadnum,
    const std::function<void(QUVA::SceneOutputConfig&)>& configure = {},
    const std::function<void(QUVA::SceneOutputConfig&, StageRecording&)>& finish = {}) {
    using namespace QUVA;
    StageRecording r;
    TaskReporter::create("", "stages");  // no server: only the stages matter
    g_taskReporter->setStageObserver(
        [&](const TaskReporter::Stage& s) { r.stages.emplace_back(s.name, s.stepcount, s.percentInParent); });
    SceneOutputConfig config;
    // As a task file gives it: a number without sign.
    const nlohmann::json task = {{"output", {{"path", out.string()}}}, {"threadnum", static_cast<unsigned>(threadnum)}};
    const int expected = std::min<int>(threadnum, static_cast<int>(std::thread::hardware_concurrency()));
    if (config.init(task) && config.threadnum == expected) {
        if (configure) configure(config);
        std::atomic<bool> working{true};
        std::thread sampler([&] {
            while (working) {
                r.totals.push_back(g_taskReporter->totalPercent());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        ProgressHelper whole("task", 1);
        {
            ProgressHelper inputs("process inputs", 1, 0.95);
            ProgressHelper entry("process input:0", 1);
            auto input = std::make_shared<AssimpInput>();
            bool loaded = false;
            {
                ProgressHelper loadStage("process input:0", 1, 0.2);
                loaded =
                    input->init({{"file", obj.string()}, {"srs", "ENU:39.90691,116.39123"}, {"splitUnit", "octree"}});
            }
            if (loaded) {
                ProgressHelper tileStage("process input:0", 1, 0.8);
                r.tiled = config.writeTileset(input, 0);
            }
        }
        // Sampling ends while the task's stage is open: once it closes the reporter reads 0 (done).
        working = false;
        sampler.join();
        if (finish) finish(config, r);
    }
    g_taskReporter->setStageObserver(nullptr);
    g_taskReporter.reset();
    return r;
}

}  // namespace outtest
