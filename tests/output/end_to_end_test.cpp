// Whole tasks through the built davedudo: generated textured grids in, tileset out. Checks the
// tileset and scene-tree files, tile files and URIs, transforms and geometric errors, and hands
// each tileset to the external checks (tile_checks_test.cpp).

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <osg/Matrixd>

#include "input/GeoHelpers.h"
#include "output/TilesetFiles.h"
#include "output_test_support.h"
#include "terrain_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct RunResult {
    std::string out;  // standard output
    std::string log;  // the glog INFO file (every severity)
};

using outtest::capture;
using outtest::quote;

RunResult runTask(const fs::path& dir, const json& task) {
    const fs::path taskFile = dir / "task.json";
    const fs::path logDir = dir / "log";
    fs::create_directories(logDir);
    std::ofstream(taskFile) << task.dump(2);
    RunResult r;
    int status = -1;
    r.out = capture(quote(DAVEDUDO_BINARY) + " --task=" + quote(taskFile.string()) +
                        " --taskserver=tcp://127.0.0.1:1 --log_dir=" + quote(logDir.string()) +
                        " 2>/dev/null",
                    &status);
    EXPECT_EQ(status, 0) << r.out;
    for (const auto& e : fs::directory_iterator(logDir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".INFO.") != std::string::npos) r.log += outtest::readFile(e.path());
    }
    return r;
}

json input(const fs::path& file, const std::string& srs = "ENU:39.90691,116.39123") {
    return {{"file", file.string()}, {"srs", srs}, {"splitUnit", "octree"}};
}

json taskOf(const std::vector<json>& inputs, const fs::path& out, int threadnum = 1) {
    json task;
    task["inputs"] = json::array();
    for (const auto& e : inputs) task["inputs"].push_back(e);
    task["output"] = {{"path", out.string()}};
    task["threadnum"] = threadnum;
    return task;
}

// Every tile of a tileset file, external tilesets followed; `fn` gets the tile, the tileset file
// it lies in and its parent's geometric error (negative for a root).
void walkTiles(const fs::path& tilesetFile,
               const std::function<void(const json&, const fs::path&, double)>& fn) {
    const json ts = outtest::readJson(tilesetFile);
    std::function<void(const json&, double)> walk = [&](const json& tile, double parentGe) {
        fn(tile, tilesetFile, parentGe);
        const double ge = tile.value("geometricError", -1.0);
        if (tile.contains("content")) {
            const std::string uri = tile["content"]["uri"];
            if (uri.size() > 5 && uri.substr(uri.size() - 5) == ".json")
                walkTiles(tilesetFile.parent_path() / uri, fn);
        }
        if (tile.contains("children"))
            for (const auto& c : tile["children"]) walk(c, ge);
    };
    walk(ts["root"], -1);
}

// Every b3dm URI in the tree, relative to the output folder.
std::set<std::string> contentUris(const fs::path& tilesetFile) {
    std::set<std::string> uris;
    walkTiles(tilesetFile, [&](const json& tile, const fs::path&, double) {
        if (!tile.contains("content")) return;
        const std::string uri = tile["content"]["uri"];
        if (uri.find(".b3dm") != std::string::npos) uris.insert(uri);
    });
    return uris;
}

// All b3dm files below a folder, as "/"-joined relative paths.
std::set<std::string> b3dmFiles(const fs::path& out) {
    std::set<std::string> files;
    if (!fs::exists(out)) return files;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.path().extension() == ".b3dm") files.insert(fs::relative(e.path(), out).generic_string());
    return files;
}

// A tile without content draws nothing, and a viewer refines it only while its error is large on
// screen: its error, and the top-level error of every tileset file, is at least the box
// diagonal. Below a tile with content it may instead equal its parent's error.
void expectEmptyTilesCoverTheirBoxes(const fs::path& tilesetFile) {
    const json ts = outtest::readJson(tilesetFile);
    const std::string name = tilesetFile.filename().string();
    // The diagonals are recomputed from the boxes as written (15 digits).
    const auto atLeastDiagonal = [](double ge, const json& tile) {
        return ge >= QUVA::tileBoxDiagonal(tile) * (1 - 1e-12);
    };
    EXPECT_TRUE(atLeastDiagonal(ts["geometricError"].get<double>(), ts["root"])) << name;
    std::function<void(const json&, double)> walk = [&](const json& tile, double parentGe) {
        const double ge = tile["geometricError"].get<double>();
        if (!tile.contains("content")) {
            const bool capped = parentGe >= 0 && ge == parentGe;
            EXPECT_TRUE(capped || atLeastDiagonal(ge, tile)) << name << ": " << ge << " below the diagonal";
        } else {
            const std::string uri = tile["content"]["uri"];
            if (uri.size() > 5 && uri.substr(uri.size() - 5) == ".json")
                expectEmptyTilesCoverTheirBoxes(tilesetFile.parent_path() / uri);
        }
        if (tile.contains("children"))
            for (const auto& c : tile["children"]) walk(c, ge);
    };
    walk(ts["root"], -1);
}

// The common structure every produced tileset must have. The tileset then goes to the external
// checks with all its tiles or, where the tree is large and its tiles alike, a sample of them.
void checkTileset(const fs::path& out, tilechecks::TileContent content = tilechecks::TileContent::All) {
    const fs::path tileset = out / "tileset.json";
    ASSERT_TRUE(fs::exists(tileset));
    const std::string text = outtest::readFile(tileset);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line end, at the end";
    EXPECT_EQ(text.find("\": "), std::string::npos) << "tileset text is not compact";
    EXPECT_EQ(text.find(", "), std::string::npos) << "tileset text is not compact";
    const json ts = json::parse(text);
    EXPECT_EQ(ts["asset"]["version"], "1.0");
    EXPECT_EQ(ts["asset"]["gltfUpAxis"], "Z");
    EXPECT_EQ(ts["geometricError"], ts["root"]["geometricError"]);
    EXPECT_EQ(ts["root"]["refine"], "REPLACE");
    ASSERT_TRUE(ts["root"].contains("transform"));

    // Every tile: geometric error present, not above its parent's; every content file exists
    // and is a whole b3dm.
    walkTiles(tileset, [&](const json& tile, const fs::path& file, double parentGe) {
        ASSERT_TRUE(tile.contains("geometricError"));
        const double ge = tile["geometricError"].get<double>();
        EXPECT_GE(ge, 0);
        if (parentGe >= 0) {
            EXPECT_LE(ge, parentGe + 1e-9);
        }
        EXPECT_EQ(tile["boundingVolume"]["box"].size(), 12u);
        if (tile.contains("transform")) {
            EXPECT_EQ(tile["transform"].size(), 16u);
        }
        if (!tile.contains("content")) return;
        const std::string uri = tile["content"]["uri"];
        const fs::path f = file.parent_path() / uri;
        ASSERT_TRUE(fs::exists(f)) << uri;
        if (f.extension() != ".b3dm") return;
        const std::string bytes = outtest::readFile(f);
        ASSERT_GE(bytes.size(), 28u);
        EXPECT_EQ(bytes.substr(0, 4), "b3dm");
        uint32_t byteLength = 0;
        std::memcpy(&byteLength, bytes.data() + 8, 4);
        EXPECT_EQ(byteLength, bytes.size()) << uri;
    });
    expectEmptyTilesCoverTheirBoxes(tileset);
    tilechecks::handOverTileset(tileset, content);
}

osg::Matrixd columnMajor(const json& j) { return QUVA::jsonToMatrix(j); }

class EndToEnd : public outtest::ProgramTest {};

}  // namespace

TEST_F(EndToEnd, OneInputGivesACompleteTileset) {
    const fs::path obj = outtest::writeTerrain(dir / "in", "terrain", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(obj)}, out));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("finished postprocess"), std::string::npos);
    checkTileset(out);

    const json ts = outtest::readJson(out / "tileset.json");
    const json& root = ts["root"];
    // A single level-1 tile stays at the root. The root draws nothing: its error, and the
    // tileset's, is its box diagonal, far above the tile's.
    ASSERT_EQ(root["children"].size(), 1u);
    const json& level1 = root["children"][0];
    EXPECT_EQ(level1["content"]["uri"], "0/0.b3dm");
    const double diagonal = QUVA::tileBoxDiagonal(root);
    EXPECT_NEAR(root["geometricError"].get<double>(), diagonal, 1e-9 * diagonal);
    EXPECT_NEAR(ts["geometricError"].get<double>(), diagonal, 1e-9 * diagonal);
    EXPECT_GT(level1["geometricError"].get<double>(), 0);
    EXPECT_LT(level1["geometricError"].get<double>(), root["geometricError"].get<double>() / 10);
    EXPECT_TRUE(fs::exists(out / "0" / "0.b3dm"));

    // Root frame times the rebased tile frame is the tile's own frame: its origin lies at the
    // model, a few metres from the input's ENU origin.
    const osg::Matrixd composed = columnMajor(level1["transform"]) * columnMajor(root["transform"]);
    const osg::Vec3d origin = QUVA::cartographicToCartesian(QUVA::degreesToRadians(116.39123),
                                                            QUVA::degreesToRadians(39.90691), 0);
    EXPECT_LT((composed.getTrans() - origin).length(), 20.0);
    EXPECT_LT((columnMajor(root["transform"]).getTrans() - origin).length(), 20.0);

    // Every written tile is referenced, every reference is written.
    EXPECT_EQ(contentUris(out / "tileset.json"), b3dmFiles(out));

    const json tree = outtest::readJson(out / "scenetree.json");
    ASSERT_EQ(tree["scenes"].size(), 1u);
}

TEST_F(EndToEnd, TwoInputsFarApartGoToTheirOwnOctants) {
    const fs::path a = outtest::writeTerrain(dir / "a", "a", {});
    const fs::path b = outtest::writeTerrain(dir / "b", "b", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(
        dir, taskOf({input(a, "ENU:39.90691,116.39123"), input(b, "ENU:31.23,121.47")}, out, 4));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    checkTileset(out);

    const json ts = outtest::readJson(out / "tileset.json");
    const json& children = ts["root"]["children"];
    ASSERT_EQ(children.size(), 2u);
    for (const auto& node : children) {
        // Octant nodes: no frame, no content of their own.
        EXPECT_FALSE(node.contains("transform"));
        EXPECT_FALSE(node.contains("content"));
    }
    EXPECT_TRUE(fs::exists(out / "0" / "0.b3dm"));
    EXPECT_TRUE(fs::exists(out / "1" / "0.b3dm"));
    const auto uris = contentUris(out / "tileset.json");
    EXPECT_TRUE(uris.count("0/0.b3dm"));
    EXPECT_TRUE(uris.count("1/0.b3dm"));
    EXPECT_EQ(uris, b3dmFiles(out));
    EXPECT_EQ(outtest::readJson(out / "scenetree.json")["scenes"].size(), 2u);
}

TEST_F(EndToEnd, FolderInputExpandsAfterTheOtherEntries) {
    const fs::path models = dir / "models";
    outtest::writeTerrain(models / "sub1", "m1", {});
    outtest::writeTerrain(models / "sub2", "m2", {});
    const fs::path single = outtest::writeTerrain(dir / "single", "single", {});
    const fs::path out = dir / "out";
    json folderEntry = input(models);
    const RunResult r = runTask(dir, taskOf({folderEntry, input(single)}, out));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    checkTileset(out);
    // The single file moved to index 0; the two found models follow as 1 and 2.
    const auto files = b3dmFiles(out);
    EXPECT_TRUE(files.count("0/0.b3dm"));
    EXPECT_TRUE(files.count("1/0.b3dm"));
    EXPECT_TRUE(files.count("2/0.b3dm"));
    EXPECT_FALSE(fs::exists(out / "3"));
    EXPECT_EQ(contentUris(out / "tileset.json"), files);
    EXPECT_EQ(outtest::readJson(out / "scenetree.json")["scenes"].size(), 3u);
}

TEST_F(EndToEnd, FailingInputAmongGoodOnes) {
    const fs::path a = outtest::writeTerrain(dir / "a", "a", {});
    const fs::path c = outtest::writeTerrain(dir / "c", "c", {});
    const fs::path out = dir / "out";
    const RunResult r =
        runTask(dir, taskOf({input(a), input(dir / "missing" / "none.obj"), input(c)}, out));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("input config failed"), std::string::npos);
    checkTileset(out);
    EXPECT_TRUE(fs::exists(out / "0" / "0.b3dm"));
    EXPECT_FALSE(fs::exists(out / "1"));
    EXPECT_TRUE(fs::exists(out / "2" / "0.b3dm"));
    EXPECT_EQ(contentUris(out / "tileset.json"), b3dmFiles(out));
    EXPECT_EQ(outtest::readJson(out / "scenetree.json")["scenes"].size(), 2u);
}

TEST_F(EndToEnd, ChildTilesAndWorkerThreads) {
    // 100 m across: divided into quadrants once.
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 20;
    spec.cell = 5;
    spec.materials = 3;
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", spec);
    runTask(dir, taskOf({input(obj)}, dir / "out1", 1));
    runTask(dir, taskOf({input(obj)}, dir / "out8", 8));
    checkTileset(dir / "out1");
    checkTileset(dir / "out8", tilechecks::TileContent::Sample);

    // The same tiles, byte for byte, whether children ran in sequence or on workers.
    const auto files = b3dmFiles(dir / "out1");
    ASSERT_GT(files.size(), 1u) << "the tile was not divided";
    EXPECT_EQ(b3dmFiles(dir / "out8"), files);
    for (const auto& f : files) EXPECT_EQ(outtest::readFile(dir / "out1" / f), outtest::readFile(dir / "out8" / f)) << f;
    EXPECT_EQ(contentUris(dir / "out1" / "tileset.json"), files);
    EXPECT_EQ(contentUris(dir / "out8" / "tileset.json"), files);

    // Sequential children come in child order with URIs after the index chain; each child's
    // frame is given relative to its parent's: a short shift and (almost) no rotation.
    const json ts = outtest::readJson(dir / "out1" / "tileset.json");
    const json& level1 = ts["root"]["children"][0];
    ASSERT_TRUE(level1.contains("children"));
    EXPECT_GT(level1["geometricError"].get<double>(), 0);
    std::vector<std::string> uris;
    for (const auto& child : level1["children"]) {
        uris.push_back(child["content"]["uri"]);
        ASSERT_TRUE(child.contains("transform"));
        const osg::Matrixd t = columnMajor(child["transform"]);
        EXPECT_LT(t.getTrans().length(), 100.0);
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(t(r, r), 1.0, 1e-4);
    }
    std::vector<std::string> expected;
    for (size_t k = 0; k < uris.size(); ++k) expected.push_back("0/0/" + std::to_string(k) + ".b3dm");
    EXPECT_EQ(uris, expected);
}

TEST_F(EndToEnd, DeepTreeOnThePoolIsTheSerialTree) {
    // Grandchildren and their children run on the pool as well.
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", outtest::deepTreeTerrain());
    runTask(dir, taskOf({input(obj)}, dir / "out1", 1));
    runTask(dir, taskOf({input(obj)}, dir / "out8", 8));
    runTask(dir, taskOf({input(obj)}, dir / "out3", 3));
    checkTileset(dir / "out8", tilechecks::TileContent::Sample);

    const auto files = b3dmFiles(dir / "out1");
    size_t deepest = 0;
    for (const auto& f : files) deepest = std::max<size_t>(deepest, std::count(f.begin(), f.end(), '/'));
    ASSERT_GE(deepest, 3u) << "the tree has no grandchildren";
    for (const char* run : {"out8", "out3"}) {
        SCOPED_TRACE(run);
        EXPECT_EQ(b3dmFiles(dir / run), files);
        for (const auto& f : files) EXPECT_EQ(outtest::readFile(dir / "out1" / f), outtest::readFile(dir / run / f)) << f;
        // Children are attached in child order on the pool too: the tileset files are the same.
        for (const auto& e : fs::directory_iterator(dir / "out1")) {
            if (e.path().extension() != ".json") continue;
            EXPECT_EQ(outtest::readFile(e.path()), outtest::readFile(dir / run / e.path().filename()))
                << e.path().filename();
        }
    }
}

TEST_F(EndToEnd, TinyInputIsSkippedBesideAGoodOne) {
    outtest::TerrainSpec tiny;
    tiny.nx = tiny.ny = 2;
    tiny.cell = 0.001;  // every face far below minGeometricError
    tiny.amplitude = 0;
    const fs::path small = outtest::writeTerrain(dir / "small", "small", tiny);
    const fs::path good = outtest::writeTerrain(dir / "good", "good", {});
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(small), input(good)}, out));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    checkTileset(out);
    EXPECT_FALSE(fs::exists(out / "0"));
    EXPECT_TRUE(fs::exists(out / "1" / "0.b3dm"));
    // Both inputs were tiled, so both have scene-tree entries.
    EXPECT_EQ(outtest::readJson(out / "scenetree.json")["scenes"].size(), 2u);
}

TEST_F(EndToEnd, InputThatCannotBeSplitReportsWriteTilesetFailed) {
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", {});
    json entry = input(obj);
    entry["splitUnit"] = "mesh";
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({entry}, out));
    EXPECT_NE(r.out.find("writeTileset failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("postProcess failed"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("splitor input failed"), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "tileset.json"));
    EXPECT_FALSE(fs::exists(out / "scenetree.json"));
}

TEST_F(EndToEnd, EveryInputFailing) {
    const fs::path out = dir / "out";
    const RunResult r =
        runTask(dir, taskOf({input(dir / "no1.obj"), input(dir / "no2.obj")}, out));
    EXPECT_NE(r.out.find("postProcess failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("finished postprocess"), std::string::npos);
    EXPECT_FALSE(fs::exists(out / "tileset.json"));
    EXPECT_FALSE(fs::exists(out / "scenetree.json"));
}

TEST_F(EndToEnd, OutputFolderThatCannotBeCreated) {
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", {});
    std::ofstream(dir / "plainfile") << "x";
    const fs::path out = dir / "plainfile" / "out";
    const RunResult r = runTask(dir, taskOf({input(obj)}, out));
    EXPECT_NE(r.out.find("postProcess failed"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("open file " + out.string() + "/0/0.b3dm failed"), std::string::npos);
    EXPECT_NE(r.log.find("保存tileset失败"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(dir / "plainfile"));
}

// A disk that is full for any file past `blocks` blocks of 512 bytes: the file-size limit, its
// signal ignored so that writes past it fail. The log goes to standard error, into the pipe
// with standard output, beyond the limit's reach.
RunResult runTaskOnFullDisk(const fs::path& dir, const json& task, int blocks) {
    const fs::path taskFile = dir / "task.json";
    std::ofstream(taskFile) << task.dump(2);
    RunResult r;
    int status = -1;
    r.out = capture("trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec " + quote(DAVEDUDO_BINARY) +
                        " --task=" + quote(taskFile.string()) + " --taskserver=tcp://127.0.0.1:1 --logtostderr 2>&1",
                    &status);
    EXPECT_EQ(status, 0) << r.out;
    r.log = r.out;
    return r;
}

// Names in the output folder that a run leaves only when it misses its clean-up: temporary files
// and the lock file.
std::vector<std::string> hiddenFiles(const fs::path& out) {
    std::vector<std::string> hidden;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().string());
    return hidden;
}

TEST_F(EndToEnd, FullDiskTileIsLeftOutNotTruncated) {
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    // Room for the tileset files (under 2 KB), not for the tile (about 20 KB).
    const RunResult r = runTaskOnFullDisk(dir, taskOf({input(obj)}, out), 4);
    EXPECT_NE(r.log.find("open file " + out.string() + "/0/0.b3dm failed"), std::string::npos) << r.log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "0" / "0.b3dm")));
    const auto uris = contentUris(out / "tileset.json");
    EXPECT_FALSE(uris.count("0/0.b3dm"));
    EXPECT_EQ(uris, b3dmFiles(out));
    EXPECT_EQ(hiddenFiles(out), std::vector<std::string>());
    checkTileset(out);
}

TEST_F(EndToEnd, FullDiskTilesetIsReportedAndRemoved) {
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", {});
    const fs::path out = dir / "out";
    const RunResult r = runTaskOnFullDisk(dir, taskOf({input(obj)}, out), 1);
    EXPECT_NE(r.out.find("postProcess failed"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("保存tileset失败"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "tileset.json")));
    EXPECT_FALSE(fs::exists(out / "scenetree.json"));
    EXPECT_EQ(hiddenFiles(out), std::vector<std::string>());
}

// A real model of five textured parts from the assimp test models, tiled on four threads: every
// child's geometric error stays at or below its parent's (checked with the tree above).
TEST_F(EndToEnd, SpiderTestModelConverts) {
    const fs::path spider = "/usr/share/assimp/models/OBJ/spider.obj";
    if (!fs::exists(spider)) GTEST_SKIP() << "assimp-testmodels not installed";
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(spider, "ENU:30.5,114.3")}, out, 4));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    checkTileset(out, tilechecks::TileContent::Sample);
    EXPECT_TRUE(fs::exists(out / "0" / "0.b3dm"));
    EXPECT_EQ(contentUris(out / "tileset.json"), b3dmFiles(out));
}

TEST_F(EndToEnd, BundledSampleConverts) {
    const fs::path sample = fs::path(DAVEDUDO_SOURCE_DIR) / "samples" / "building" / "building.obj";
    if (!fs::exists(sample)) GTEST_SKIP() << "no bundled sample";
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(sample)}, out, 4));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    checkTileset(out);
    EXPECT_EQ(contentUris(out / "tileset.json"), b3dmFiles(out));
}

TEST_F(EndToEnd, ManyInputsGoToAKivBSubTileset) {
    outtest::TerrainSpec small;
    small.nx = small.ny = 1;
    small.materials = 1;
    small.textureSize = 8;
    const fs::path obj = outtest::writeTerrain(dir / "in", "q", small);
    std::vector<json> inputs;
    for (int i = 0; i < 101; ++i) {
        // A grid of placements about 1 km apart.
        char srs[64];
        std::snprintf(srs, sizeof srs, "ENU:%.4f,%.4f", 39.9 + 0.01 * (i / 10), 116.3 + 0.01 * (i % 10));
        inputs.push_back(input(obj, srs));
    }
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf(inputs, out));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;

    // 101 tiles and the root node: more than 100 nodes, so the whole tree is a sub-tileset.
    const json ts = outtest::readJson(out / "tileset.json");
    EXPECT_EQ(ts["root"]["content"]["uri"], "kiv_b_0.json");
    EXPECT_FALSE(ts["root"].contains("children"));
    EXPECT_TRUE(ts["root"].contains("transform"));
    const json sub = outtest::readJson(out / "kiv_b_0.json");
    EXPECT_FALSE(sub["root"].contains("transform"));
    EXPECT_EQ(sub["geometricError"], ts["geometricError"]);
    // Each input's tile shows its texture scaled down, with the texture whole in its one child.
    const auto uris = contentUris(out / "tileset.json");
    EXPECT_EQ(uris.size(), 2 * 101u);
    EXPECT_EQ(uris, b3dmFiles(out));
    EXPECT_EQ(outtest::readJson(out / "scenetree.json")["scenes"].size(), 101u);
    checkTileset(out, tilechecks::TileContent::Sample);
}

TEST_F(EndToEnd, LargeSubtreeOfAnInputGoesToKivA) {
    // 170 m by 100 m: divided into a little more than 100 cells once tiles are divided.
    outtest::TerrainSpec spec;
    spec.nx = 34;
    spec.ny = 20;
    spec.cell = 5;
    spec.materials = 2;
    spec.amplitude = 20;
    const fs::path obj = outtest::writeTerrain(dir / "in", "big", spec);
    const fs::path out = dir / "out";
    const RunResult r = runTask(dir, taskOf({input(obj)}, out, 8));
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    checkTileset(out, tilechecks::TileContent::Sample);
    const auto files = b3dmFiles(out);
    EXPECT_EQ(contentUris(out / "tileset.json"), files);
    ASSERT_GT(files.size(), 100u);

    const json ts = outtest::readJson(out / "tileset.json");
    ASSERT_EQ(ts["root"]["children"].size(), 1u);
    const json& level1 = ts["root"]["children"][0];
    EXPECT_EQ(level1["content"]["uri"], "kiv_a_0_0.json");
    EXPECT_FALSE(level1.contains("children"));
    EXPECT_TRUE(level1.contains("transform"));
    const json sub = outtest::readJson(out / "kiv_a_0_0.json");
    EXPECT_FALSE(sub["root"].contains("transform"));
    EXPECT_EQ(sub["root"]["content"]["uri"], "0/0.b3dm");
}

TEST_F(EndToEnd, ThreadnumZeroAndNegativeAreBounded) {
    // Simplified tiles are divided: a model of 64 m keeps the tree small.
    outtest::TerrainSpec spec;
    spec.nx = spec.ny = 8;
    spec.cell = 8;
    const fs::path obj = outtest::writeTerrain(dir / "in", "t", spec);
    runTask(dir, taskOf({input(obj)}, dir / "one", 1));
    runTask(dir, taskOf({input(obj)}, dir / "zero", 0));
    runTask(dir, taskOf({input(obj)}, dir / "neg", 65535));  // stored as -1
    const auto files = b3dmFiles(dir / "one");
    EXPECT_GT(files.size(), 1u);
    EXPECT_EQ(b3dmFiles(dir / "zero"), files);
    EXPECT_EQ(b3dmFiles(dir / "neg"), files);
    checkTileset(dir / "zero", tilechecks::TileContent::Sample);
}
