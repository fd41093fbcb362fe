// The children of a level-1 tile start on the pool while it packs, under a predicted error.
// Whether that work is kept or let go, the tiles, tileset files, progress stages and failures are
// those of the one-thread run, and nothing of the discarded work stays in the output folder.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/SceneOutputConfig.h"
#include "output_test_support.h"
#include "stage_recording.h"
#include "terrain_fixture.h"
#include "tile_checks_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace QUVA;

namespace {

using outtest::StageRecord;

struct Conversion {
    bool tiled = false;
    std::map<std::string, std::string> files;  // every file below the output folder, by path
    std::vector<StageRecord> stages;           // sorted
    std::vector<double> totals;                // the overall percent while the input was tiled
    uint64_t kept = 0, discarded = 0;
};

std::map<std::string, std::string> filesBelow(const fs::path& out) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (e.is_directory()) continue;
        files[fs::relative(e.path(), out).generic_string()] = outtest::readFile(e.path());
    }
    return files;
}

// Tiles one input and writes the tileset, with a reporter that records every stage.
Conversion convert(const fs::path& obj, const fs::path& out, int threadnum, bool speculate, double offset) {
    Conversion r;
    outtest::StageRecording recording = outtest::tileWithStages(
        obj, out, threadnum,
        [&](SceneOutputConfig& config) {
            config.speculateChildren = speculate;
            config.speculationErrorOffset = offset;
        },
        [&](SceneOutputConfig& config, outtest::StageRecording& run) {
            run.tiled = run.tiled && config.postProcess();
            r.kept = config.speculationsKept;
            r.discarded = config.speculationsDiscarded;
        });
    r.tiled = recording.tiled;
    r.stages = std::move(recording.stages);
    std::sort(r.stages.begin(), r.stages.end());
    r.totals = std::move(recording.totals);
    r.files = filesBelow(out);
    return r;
}

}  // namespace

TEST(SpeculativeChildren, KeptOrLetGoTheOutputAndStagesAreTheSerialRuns) {
    const fs::path dir = outtest::scratchDir();
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", outtest::deepTreeTerrain());
    const Conversion serial = convert(obj, dir / "serial", 1, true, 0);
    ASSERT_TRUE(serial.tiled);
    ASSERT_GT(std::count_if(serial.files.begin(), serial.files.end(),
                            [](const auto& f) { return f.first.rfind("0/0/", 0) == 0; }),
              1)
        << "the level-1 tile has no children";
    EXPECT_EQ(serial.kept + serial.discarded, 0u) << "no pool, no speculation";

    struct Case {
        const char* name;
        bool speculate;
        double offset;  // added to the predicted error
        bool kept;
    };
    const Case cases[] = {
        {"prediction holds", true, 0, true},
        {"prediction above the written error", true, 1e6, false},
        {"prediction far below what the children measure", true, -1e6, false},
        {"speculation off", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What a killed run left of its staged children goes too.
        if (c.speculate) {
            const fs::path leftover = dir / c.name / ".speculation-99999-0_0" / "0" / "0";
            fs::create_directories(leftover);
            std::ofstream(leftover / "9.b3dm") << "left by a killed run";
        }
        const Conversion run = convert(obj, dir / c.name, 8, c.speculate, c.offset);
        ASSERT_TRUE(run.tiled);
        EXPECT_EQ(run.kept, c.kept ? 1u : 0u);
        EXPECT_EQ(run.discarded, c.speculate && !c.kept ? 1u : 0u);
        // The same files, byte for byte; no staging folder left behind.
        std::vector<std::string> names, expected;
        for (const auto& f : run.files) names.push_back(f.first);
        for (const auto& f : serial.files) expected.push_back(f.first);
        EXPECT_EQ(names, expected);
        for (const auto& f : serial.files) {
            const auto found = run.files.find(f.first);
            if (found == run.files.end()) continue;
            EXPECT_TRUE(found->second == f.second) << f.first;
        }
        EXPECT_TRUE(run.stages == serial.stages);
        if (c.kept) tilechecks::handOverTileset(dir / c.name / "tileset.json", tilechecks::TileContent::Sample);
        double highest = 0;
        size_t fell = 0;
        for (double p : run.totals) {
            if (p < highest - 1e-12) ++fell;
            highest = std::max(highest, p);
        }
        EXPECT_EQ(fell, 0u) << "of " << run.totals.size() << " samples";
    }

    // Again into a folder that holds the tree already: the staged files go in file by file.
    const Conversion again = convert(obj, dir / cases[0].name, 8, true, 0);
    EXPECT_EQ(again.kept, 1u);
    EXPECT_TRUE(again.files == serial.files);
}

TEST(SpeculativeChildren, LevelOneLeafLetsItGoAndLeavesNothing) {
    // Two untextured triangles: nothing to simplify, the level-1 tile is a leaf.
    const fs::path dir = outtest::scratchDir();
    const fs::path obj = dir / "square.obj";
    std::ofstream(obj) << "v 0 0 0\nv 100 0 0\nv 100 100 0\nv 0 100 0\nf 1 2 3\nf 1 3 4\n";
    const Conversion serial = convert(obj, dir / "serial", 1, true, 0);
    const Conversion threaded = convert(obj, dir / "threaded", 8, true, 0);
    ASSERT_TRUE(serial.tiled);
    ASSERT_TRUE(threaded.tiled);
    EXPECT_EQ(threaded.kept, 0u);
    EXPECT_EQ(threaded.discarded, 1u);
    EXPECT_EQ(threaded.files.size(), 3u) << "one tile, the tileset and the scene tree";
    EXPECT_TRUE(threaded.files == serial.files);
    EXPECT_TRUE(threaded.stages == serial.stages);
}
