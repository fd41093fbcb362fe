// Fault injection: the program runs with an allocator that fails its N-th large allocation
// (tests/faults/fail_nth_alloc.c, preloaded), swept over N, on a small terrain. Whatever fails, a
// run either leaves exactly what a clean run leaves or reports the failure with an error object on
// standard output; a tile that its tileset references is then still the clean run's tile, and no
// empty tile file is left behind.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Allocations from this size count: the tile arrays, images and encoded buffers, not the many
// small strings and nodes.
constexpr long kCountedBytes = 4096;
// The task-server client's threads are spared: ZeroMQ ends the process when its allocations fail
// (by design), which no code of the program can turn into a reported failure.
constexpr const char* kSparedThreads = "ZMQbg,reporter";
// Runs at once (each is a separate process).
constexpr size_t kParallelRuns = 4;

using Files = std::map<std::string, std::string>;  // path below the output folder -> bytes

Files filesBelow(const fs::path& out) {
    Files files;
    if (!fs::exists(out)) return files;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.is_regular_file()) files[fs::relative(e.path(), out).generic_string()] = outtest::readFile(e.path());
    return files;
}

// Every b3dm URI that a tileset file references, sub-tilesets followed.
void referencedTiles(const fs::path& tilesetFile, std::set<std::string>& uris) {
    const json ts = outtest::readJson(tilesetFile);
    std::vector<const json*> open{&ts["root"]};
    while (!open.empty()) {
        const json& tile = *open.back();
        open.pop_back();
        if (tile.contains("content")) {
            const std::string uri = tile["content"]["uri"];
            if (uri.size() > 5 && uri.compare(uri.size() - 5, 5, ".json") == 0)
                referencedTiles(tilesetFile.parent_path() / uri, uris);
            else
                uris.insert(uri);
        }
        if (tile.contains("children"))
            for (const auto& c : tile["children"]) open.push_back(&c);
    }
}

struct FaultRun {
    long failAt = 0;
    int status = -1;       // exit code; -1 when ended by a signal
    std::string out;       // standard output
    long counted = -1;     // large allocations the allocator saw (-1: no report, the run did not end normally)
    bool injected = false; // the failure happened
    Files files;
};

class FaultInjection : public outtest::ProgramTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
#ifndef DAVEDUDO_FAIL_ALLOC
        GTEST_SKIP() << "no fault-injecting allocator in this build (sanitizers)";
#else
        outtest::ProgramTest::SetUp();
        if (IsSkipped()) return;
        // 100 m across, 800 triangles in three textures: one division into quadrants.
        outtest::TerrainSpec spec;
        spec.nx = spec.ny = 20;
        spec.cell = 5;
        spec.materials = 3;
        const fs::path obj = outtest::writeTerrain(dir / "in", "t", spec);
        input = {{"file", obj.string()}, {"srs", "ENU:39.90691,116.39123"}, {"splitUnit", "octree"}};
#endif
    }

    // One run with the N-th large allocation failing (0: none) into its own output folder.
    FaultRun run(long failAt) const {
        FaultRun r;
        r.failAt = failAt;
#ifdef DAVEDUDO_FAIL_ALLOC
        const fs::path runDir = dir / ("run" + std::to_string(failAt));
        fs::remove_all(runDir);
        fs::create_directories(runDir / "log");
        json task = {{"inputs", json::array({input})},
                     {"output", {{"path", (runDir / "out").string()}}},
                     {"threadnum", GetParam()}};
        std::ofstream(runDir / "task.json") << task.dump();
        const fs::path report = runDir / "allocations";
        const std::string command =
            "FAIL_ALLOC_AT=" + std::to_string(failAt) + " FAIL_ALLOC_MIN=" + std::to_string(kCountedBytes) +
            " FAIL_ALLOC_REPORT=" + outtest::quote(report.string()) + " FAIL_ALLOC_SPARE=" + kSparedThreads + " LD_PRELOAD=" + outtest::quote(DAVEDUDO_FAIL_ALLOC) +
            " " + outtest::quote(DAVEDUDO_BINARY) + " --task=" + outtest::quote((runDir / "task.json").string()) +
            " --taskserver=tcp://127.0.0.1:1 --log_dir=" + outtest::quote((runDir / "log").string()) + " 2>/dev/null";
        r.out = outtest::capture(command, &r.status);
        std::ifstream counts(report);
        int injected = 0;
        if (counts >> r.counted >> injected) r.injected = injected != 0;
        r.files = filesBelow(runDir / "out");
#endif
        return r;
    }

    json input;
};

bool reportsError(const std::string& out) { return out.find("{\n    \"error\": ") != std::string::npos; }

// The N of the sweep: the first few, then evenly up to the last counted allocation.
std::vector<long> sweepOf(long count) {
    std::vector<long> ns;
    for (long n = 1; n <= std::min(count, 4L); ++n) ns.push_back(n);
    const long steps = 36;
    for (long s = 1; s <= steps; ++s) ns.push_back(std::max(1L, count * s / steps));
    std::sort(ns.begin(), ns.end());
    ns.erase(std::unique(ns.begin(), ns.end()), ns.end());
    return ns;
}

}  // namespace

TEST_P(FaultInjection, EveryRunMatchesTheCleanRunOrReportsTheFailure) {
    const FaultRun clean = run(0);
    ASSERT_EQ(clean.status, 0);
    ASSERT_FALSE(reportsError(clean.out)) << clean.out;
    ASSERT_GT(clean.counted, 0) << "the allocator was not preloaded";
    ASSERT_TRUE(clean.files.count("tileset.json"));
    ASSERT_GT(clean.files.size(), 5u) << "the terrain was not divided";

    // Several processes at once; each run has its own folders.
    const std::vector<long> ns = sweepOf(clean.counted);
    std::vector<FaultRun> runs;
    for (size_t first = 0; first < ns.size(); first += kParallelRuns) {
        std::vector<std::future<FaultRun>> batch;
        for (size_t i = first; i < std::min(ns.size(), first + kParallelRuns); ++i)
            batch.push_back(std::async(std::launch::async, [this, n = ns[i]] { return run(n); }));
        for (auto& f : batch) runs.push_back(f.get());
    }

    size_t reported = 0;
    for (const FaultRun& r : runs) {
        SCOPED_TRACE("failing allocation " + std::to_string(r.failAt));
        EXPECT_EQ(r.status, 0) << "the program did not end normally";
        EXPECT_NE(r.counted, -1) << "the program did not end normally";
        for (const auto& [path, bytes] : r.files)
            if (fs::path(path).extension() == ".b3dm") {
                EXPECT_FALSE(bytes.empty()) << path << " is left empty";
            }
        if (!reportsError(r.out)) {
            // Unreported: the run must have left exactly the clean run's files.
            EXPECT_TRUE(r.files == clean.files) << "a silently different output; standard output:\n" << r.out;
            continue;
        }
        ++reported;
        EXPECT_TRUE(r.injected) << "a failure reported without one injected:\n" << r.out;
        // Reported: whatever the tileset still references is the clean run's tile, whole.
        if (!r.files.count("tileset.json")) continue;
        const fs::path out = dir / ("run" + std::to_string(r.failAt)) / "out";
        std::set<std::string> uris;
        referencedTiles(out / "tileset.json", uris);
        for (const std::string& uri : uris) {
            SCOPED_TRACE(uri);
            ASSERT_TRUE(r.files.count(uri)) << "referenced, but missing";
            ASSERT_TRUE(clean.files.count(uri));
            EXPECT_TRUE(r.files.at(uri) == clean.files.at(uri)) << "a referenced tile differs from the clean one";
        }
    }
    // The sweep reached the tiling: most failures there are reported.
    EXPECT_GT(reported, runs.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(Threadnum, FaultInjection, ::testing::Values(4, 1),
                         [](const ::testing::TestParamInfo<int>& param) { return "threadnum" + std::to_string(param.param); });
