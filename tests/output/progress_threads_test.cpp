// Progress stages of one input's tiling at threadnum 1 and 8: the same stages with the same step
// counts and shares open in both (their order may differ), and the overall percent, sampled
// throughout the threaded run, never falls and never leaves 0..1.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "driver/ProgressHelper.h"
#include "input/AssimpInput.h"
#include "output/SceneOutputConfig.h"
#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace QUVA;

namespace {

using StageRecord = std::tuple<std::string, double, double>;  // name, step count, share

struct Recording {
    std::vector<StageRecord> stages;  // in opening order
    std::vector<double> totals;       // the overall percent, sampled while the input was tiled
    bool tiled = false;
};

// Tiles one input under the task's outer stages, as the task run does, with a reporter that
// records every stage and a thread that samples the overall percent.
Recording tileWithStages(const fs::path& obj, const fs::path& out, int threadnum) {
    Recording r;
    TaskReporter::create("", "stages");  // no server: only the stages matter
    g_taskReporter->setStageObserver([&](const TaskReporter::Stage& s) {
        r.stages.emplace_back(s.name, s.stepcount, s.percentInParent);
    });
    SceneOutputConfig config;
    // As a task file gives it: a number without sign.
    const json task = {{"output", {{"path", out.string()}}}, {"threadnum", static_cast<unsigned>(threadnum)}};
    if (!config.init(task) || config.threadnum != std::min<int>(threadnum, std::thread::hardware_concurrency())) return r;
    std::atomic<bool> working{true};
    std::thread sampler([&] {
        while (working) {
            r.totals.push_back(g_taskReporter->totalPercent());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    {
        ProgressHelper whole("zendrel", 1);
        {
            ProgressHelper inputs("process inputs", 1, 0.95);
            ProgressHelper entry("process input:0", 1);
            auto input = std::make_shared<AssimpInput>();
            bool loaded = false;
            {
                ProgressHelper loadStage("process input:0", 1, 0.2);
                loaded = input->init({{"file", obj.string()}, {"srs", "ENU:39.90691,116.39123"}, {"splitUnit", "octree"}});
            }
            if (loaded) {
                ProgressHelper tileStage("process input:0", 1, 0.8);
                r.tiled = config.writeTileset(input, 0);
            }
        }
        // Sampling ends while the task's stage is open: once it closes the reporter reads 0 (done).
        working = false;
        sampler.join();
    }
    g_taskReporter->setStageObserver(nullptr);
    g_taskReporter.reset();
    return r;
}

}  // namespace

TEST(ProgressThreads, SameStagesAtEveryThreadnumAndThePercentNeverFalls) {
    const fs::path dir = outtest::scratchDir();
    // 200 m across: columns, then quadrants, so that grandchildren run on the pool as well.
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 40;
    spec.cell = 5;
    spec.materials = 3;
    spec.amplitude = 10;
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", spec);

    Recording serial = tileWithStages(obj, dir / "out1", 1);
    Recording threaded = tileWithStages(obj, dir / "out8", 8);
    ASSERT_TRUE(serial.tiled);
    ASSERT_TRUE(threaded.tiled);

    // Tiles below the first level have their own stages in both runs.
    const auto childStages = std::count_if(serial.stages.begin(), serial.stages.end(), [](const StageRecord& s) {
        return std::get<0>(s).rfind("children :0/0/", 0) == 0;
    });
    EXPECT_GT(childStages, 0) << "the tree has no grandchildren";
    std::sort(serial.stages.begin(), serial.stages.end());
    std::sort(threaded.stages.begin(), threaded.stages.end());
    EXPECT_TRUE(serial.stages == threaded.stages);
    for (size_t i = 0; i < std::min(serial.stages.size(), threaded.stages.size()); ++i) {
        if (serial.stages[i] == threaded.stages[i]) continue;
        ADD_FAILURE() << "first difference: " << std::get<0>(serial.stages[i]) << " " << std::get<1>(serial.stages[i])
                      << " " << std::get<2>(serial.stages[i]) << " against " << std::get<0>(threaded.stages[i]) << " "
                      << std::get<1>(threaded.stages[i]) << " " << std::get<2>(threaded.stages[i]);
        break;
    }

    // The sums may differ from a running maximum in their last bits only, never by a tile's share.
    for (const Recording* run : {&serial, &threaded}) {
        ASSERT_GT(run->totals.size(), 10u);
        double highest = 0;
        size_t outOfRange = 0, fell = 0;
        for (double p : run->totals) {
            if (p < 0 || p > 1 + 1e-12) ++outOfRange;
            if (p < highest - 1e-12) ++fell;
            highest = std::max(highest, p);
        }
        EXPECT_EQ(outOfRange, 0u) << "of " << run->totals.size() << " samples";
        EXPECT_EQ(fell, 0u) << "of " << run->totals.size() << " samples";
    }
}
