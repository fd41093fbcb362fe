// Whole tasks through the built davedudo with unlucky or hostile inputs and output folders: stray
// geometry far from the model, georeferences that cannot be placed, tile writes that fail, an empty
// output path, and a rerun into the folder of an earlier tileset. Each run is a separate process
// whose peak memory is taken from the kernel.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct RunResult {
    int status = -1;
    std::string out;      // standard output
    std::string log;      // the glog INFO file (every severity)
    long peakRssKb = 0;   // of the process, as the kernel counts it
};

RunResult runTask(const fs::path& dir, const json& task) {
    const fs::path taskFile = dir / "task.json";
    const fs::path logDir = dir / "log";
    const fs::path outFile = dir / "stdout.txt";
    fs::create_directories(logDir);
    std::ofstream(taskFile) << task.dump(2);
    const std::vector<std::string> args = {DAVEDUDO_BINARY, "--task=" + taskFile.string(),
                                           "--taskserver=tcp://127.0.0.1:1", "--log_dir=" + logDir.string()};
    RunResult r;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_WRONLY);
        dup2(out, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.peakRssKb = usage.ru_maxrss;
    }
    r.out = outtest::readFile(outFile);
    for (const auto& e : fs::directory_iterator(logDir))
        if (e.path().filename().string().find(".INFO.") != std::string::npos) r.log += outtest::readFile(e.path());
    return r;
}

json input(const fs::path& file, json extra = json::object()) {
    json entry = {{"file", file.string()}, {"splitUnit", "octree"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
    return entry;
}

json taskOf(const std::vector<json>& inputs, const fs::path& out) {
    return {{"inputs", inputs}, {"output", {{"path", out.string()}}}};
}

std::string errorJson(const std::string& message) {
    return "{\n    \"error\": \"" + message + "\"\n}\n";
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A 100 m textured model, optionally with one more triangle at (x, y).
fs::path writeModel(const fs::path& dir, const std::string& name, const double* strayAt = nullptr) {
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 50;
    const fs::path obj = outtest::writeTerrain(dir, name, spec);
    if (strayAt) {
        std::ifstream in(obj);
        std::string line;
        long vertices = 0;
        while (std::getline(in, line))
            if (line.compare(0, 2, "v ") == 0) ++vertices;
        in.close();
        std::ofstream out(obj, std::ios::app);
        char text[256];
        std::snprintf(text, sizeof text, "v %.17g %.17g 0\nv %.17g %.17g 0\nv %.17g %.17g 0\nf %ld %ld %ld\n",
                      strayAt[0], strayAt[1], strayAt[0] + 2, strayAt[1], strayAt[0], strayAt[1] + 2,
                      vertices + 1, vertices + 2, vertices + 3);
        out << text;
    }
    return obj;
}

// Every content URI of a tileset, external tilesets followed.
void collectUris(const fs::path& tilesetFile, std::set<std::string>& uris) {
    const json ts = outtest::readJson(tilesetFile);
    std::function<void(const json&)> walk = [&](const json& tile) {
        if (tile.contains("content")) {
            const std::string uri = tile["content"]["uri"];
            if (uri.size() > 5 && uri.substr(uri.size() - 5) == ".json") {
                collectUris(tilesetFile.parent_path() / uri, uris);
            } else {
                uris.insert(uri);
            }
        }
        if (tile.contains("children"))
            for (const auto& c : tile["children"]) walk(c);
    };
    walk(ts["root"]);
}

class HostileInputs : public outtest::ProgramTest {};

}  // namespace

// The cells of a split exist only where meshes go: one stray triangle 1,000 km away along both
// axes costs about what the model alone costs, and still gets its own tiles.
TEST_F(HostileInputs, FarTriangleCostsAboutWhatTheModelCosts) {
    const fs::path alone = writeModel(dir / "in", "alone");
    const double farAway[2] = {1e6, 1e6};
    const fs::path far = writeModel(dir / "in", "far", farAway);

    const RunResult a = runTask(dir / "alone", taskOf({input(alone)}, dir / "alone" / "out"));
    const RunResult f = runTask(dir / "far", taskOf({input(far)}, dir / "far" / "out"));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.out.find("\"error\""), std::string::npos) << f.out;
    ASSERT_TRUE(fs::exists(dir / "far" / "out" / "tileset.json"));
    std::set<std::string> aloneUris, farUris;
    collectUris(dir / "alone" / "out" / "tileset.json", aloneUris);
    collectUris(dir / "far" / "out" / "tileset.json", farUris);
    EXPECT_GT(farUris.size(), aloneUris.size());
    EXPECT_GT(a.peakRssKb, 0);
    EXPECT_LE(f.peakRssKb, 2 * a.peakRssKb) << "model alone " << a.peakRssKb << " KB";
    tilechecks::handOverTileset(dir / "far" / "out" / "tileset.json", tilechecks::TileContent::Sample);
}

// A box too wide to number its cells fails that input only; the good input beside it still gets
// its tileset.
TEST_F(HostileInputs, InputTooWideToSplitFailsAlone) {
    const double strayAt[2] = {1e12, 0};
    const fs::path wide = writeModel(dir / "in", "wide", strayAt);
    const fs::path good = outtest::writeTerrain(dir / "in", "good", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(wide), input(good)}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(occurrences(r.out, errorJson("writeTileset failed")), 1u) << r.out;
    EXPECT_NE(r.log.find("cell split refused for /"), std::string::npos);
    ASSERT_TRUE(fs::exists(out / "tileset.json"));
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    ASSERT_FALSE(uris.empty());
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "1/"), 0) << uri;
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// Infinite origins and "ENU:" numbers fail their input's configuration; nothing of them reaches
// the tileset.
TEST_F(HostileInputs, InfiniteGeoreferenceFailsTheInput) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(model, {{"srsorigin", "1e400,0,0"}}),
                                             input(model, {{"srs", "ENU:1e400,0"}}),
                                             input(model, {{"srs", "ENU:30,inf"}}), input(model)},
                                            out));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    EXPECT_EQ(occurrences(r.out, "finish load file:"), 1u) << r.out;
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    ASSERT_FALSE(uris.empty());
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "3/"), 0) << uri;
    const std::string text = outtest::readFile(out / "tileset.json") + outtest::readFile(out / "scenetree.json");
    EXPECT_EQ(text.find("null"), std::string::npos);
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// Points the transformation cannot convert leave infinities in the tile's frame and box: the tile
// is refused, counted and reported; the input's scene-tree entry has no sphere.
TEST_F(HostileInputs, TileThatCannotBePlacedIsRefusedAndReported) {
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(
        dir, taskOf({input(model, {{"srs", "EPSG:32650"}, {"srsorigin", "1e12,0,0"}}), input(model)}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.log.find("tile 0/0.b3dm refused: its frame or box is not finite"), std::string::npos);
    EXPECT_EQ(occurrences(r.out, errorJson("1 tiles failed to write")), 1u) << r.out;
    std::set<std::string> uris;
    collectUris(out / "tileset.json", uris);
    for (const std::string& uri : uris) EXPECT_EQ(uri.compare(0, 2, "1/"), 0) << uri;
    const json scenes = outtest::readJson(out / "scenetree.json")["scenes"];
    ASSERT_EQ(scenes.size(), 2u);
    EXPECT_FALSE(scenes[0].contains("sphere"));
    EXPECT_TRUE(scenes[1].contains("sphere"));
    tilechecks::handOverTileset(out / "tileset.json", tilechecks::TileContent::All);
}

// A tile lost to a full disk leaves its place without content; standard output says how many.
TEST_F(HostileInputs, FailedTileWriteIsReportedAtTheEnd) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const fs::path model = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    fs::create_directories(out / "0");
    fs::create_symlink("/dev/full", out / "0" / "0.b3dm");
    const RunResult r = runTask(dir, taskOf({input(model)}, out));
    ASSERT_EQ(r.status, 0);
    const std::string tail = "finished postprocess\n" + errorJson("1 tiles failed to write");
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(fs::exists(out / "tileset.json"));
}

// An empty output path is no folder: it is refused before anything is written.
TEST_F(HostileInputs, EmptyOutputPathIsRefused) {
    const RunResult r = runTask(dir, {{"inputs", json::array()}, {"output", {{"path", ""}}}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, errorJson("output config failed"));
}

// A run starts by removing the tileset files of an earlier one, so an interrupted or failed rerun
// never leaves an old tileset.json pointing at a mix of tiles. Everything else stays.
TEST_F(HostileInputs, RunRemovesTheEarlierTilesetFilesFirst) {
    const fs::path out = dir / "out";
    const std::vector<std::string> earlier = {"tileset.json", "scenetree.json", "kiv_a_0_1.json", "kiv_b_3_7.json"};
    const std::vector<std::string> others = {"other.json", "kiv_a_0.txt", "tileset.json.bak", "0/0.b3dm"};
    for (const auto& name : earlier) writeText(out / name, "{}");
    for (const auto& name : others) writeText(out / name, "x");
    fs::create_directories(out / "kiv_b_folder.json");
    // The run fails before it writes anything of its own.
    const RunResult r = runTask(dir, taskOf({input(dir / "missing" / "m.obj")}, out));
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("postProcess failed"), std::string::npos) << r.out;
    for (const auto& name : earlier) EXPECT_FALSE(fs::exists(out / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_TRUE(fs::is_directory(out / "kiv_b_folder.json"));
}
