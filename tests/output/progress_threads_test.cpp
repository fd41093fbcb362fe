// Progress stages of one input's tiling at threadnum 1 and 8: the same stages with the same step
// counts and shares open in both (their order may differ), and the overall percent, sampled
// throughout the threaded run, never falls and never leaves 0..1.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_test_support.h"
#include "stage_recording.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;

using outtest::StageRecord;
using Recording = outtest::StageRecording;
using outtest::tileWithStages;

TEST(ProgressThreads, SameStagesAtEveryThreadnumAndThePercentNeverFalls) {
    const fs::path dir = outtest::scratchDir();
    // Grandchildren run on the pool as well.
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", outtest::deepTreeTerrain());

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
