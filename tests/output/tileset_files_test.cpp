// Tileset files: the written form, node counts and the move of a subtree into a sub-tileset.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/GltfWriter.h"
#include "output/TilesetFiles.h"
#include "output_test_support.h"

#include "../four_threads.h"

using nlohmann::json;

namespace {

// Builds one tile with an offset box, a declared error of 12.5, a full transform and one child
// whose error is an integer 0; its box has diagonal 2·sqrt(1² + 2² + 3²) ≈ 7.48, below 12.5, so
// any file written from it keeps 12.5 as its top-level error.
json tileWithTransform() {
    json t;
    t["boundingVolume"] = {{"box", {1.5, 2.0, 3.0, 1.0, 0, 0, 0, 2.0, 0, 0, 0, 3.0}}};
    t["geometricError"] = 12.5;
    t["refine"] = "REPLACE";
    // The translation column carries many digits so that the reference tile's transform can be
    // compared number for number with the input's.
    t["transform"] = {0.1, 0.2, 0.3, 0.0, 0.4, 0.5, 0.6, 0.0, 0.7, 0.8, 0.9, 0.0,
                      6378137.123456, -1.5, 2.25, 1.0};
    // A single child, so the written sub-tileset's root must hold exactly one child.
    t["children"] = {{{"geometricError", 0}, {"refine", "REPLACE"}}};
    return t;
}

}  // namespace

// Each case gives a tree and its expected count of tile objects, for example root + two children +
// one grandchild = 4. A "children" that is null, an object or an empty array adds nothing beyond
// the tile itself.
TEST(CountTileNodes, CountsEveryTileObject) {
    struct Case {
        const char* tile;
        int count;
    };
    const std::vector<Case> cases = {
        {R"({})", 1},
        {R"({"children": [{}, {"children": [{}]}]})", 4},
        {R"({"children": null})", 1},
        {R"({"children": {"a": {}}})", 1},
        {R"({"children": []})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tile);
        const json j = json::parse(c.tile);
        const json before = j;
        EXPECT_EQ(QUVA::countTileNodes(j), c.count);
        // Counting must leave the parsed tree equal to its copy taken beforehand.
        EXPECT_EQ(j, before);
    }
}

// The expected text has no spaces, keys in sorted order (so "asset" comes first) and one newline
// at the end. The top-level error equals the root's 12.5 because a three-number "box" has diagonal
// 0.
TEST(WriteTilesetFile, CompactFormWithAssetFirstAndOneLineEnd) {
    const auto dir = outtest::scratchDir();
    json root = {{"geometricError", 12.5}, {"refine", "REPLACE"}, {"boundingVolume", {{"box", {0.5, 0, 2.0}}}}};
    ASSERT_TRUE(QUVA::writeTilesetFile((dir / "tileset.json").string(), root));
    const std::string text = outtest::readFile(dir / "tileset.json");
    EXPECT_EQ(text,
              std::string(R"({"asset":{"generatetool":")") + QUVA::kGenerateTool +
                  R"(","gltfUpAxis":"Z","version":"1.0"},"geometricError":12.5,)"
                  R"("root":{"boundingVolume":{"box":[0.5,0,2.0]},"geometricError":12.5,"refine":"REPLACE"}})"
                  "\n");
}

// The root's integer 0 stays "0", while the top-level error, taken as a double, is written "0.0".
// Doubles keep 15 significant digits: 6378137.123456789 becomes 6378137.12345679 and 1/3 becomes
// 0.333333333333333.
TEST(WriteTilesetFile, IntegerErrorIsWrittenAsNumberAndFloatsKeep15Digits) {
    const auto dir = outtest::scratchDir();
    json root = {{"geometricError", 0}, {"transform", {6378137.123456789, 1.0 / 3.0}}};
    ASSERT_TRUE(QUVA::writeTilesetFile((dir / "t.json").string(), root));
    const std::string text = outtest::readFile(dir / "t.json");
    EXPECT_NE(text.find(R"("geometricError":0.0,"root")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("geometricError":0,"transform":[6378137.12345679,0.333333333333333])"),
              std::string::npos)
        << text;
}

TEST(WriteTilesetFile, MissingFolderFailsAndLeavesNothing) {
    const auto dir = outtest::scratchDir();
    // Writing into a folder that does not exist fails and does not create that folder.
    EXPECT_FALSE(QUVA::writeTilesetFile((dir / "no" / "t.json").string(), json::object()));
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

// A full disk (the file-size limit with its signal ignored) or a kill in the middle of the write
// (the limit's signal) leaves the earlier tileset.json whole; the full disk is reported.
TEST(WriteTilesetFile, FullDiskOrKillKeepsTheEarlierFileWhole) {
    // 2000 copies of the tile make the text far larger than the 100000-byte file-size limit set in
    // the child process.
    json root = {{"geometricError", 1.0}, {"children", json::array()}};
    for (int i = 0; i < 2000; ++i) root["children"].push_back(tileWithTransform());
    struct Case {
        const char* name;
        bool killed;
    };
    for (const Case& c : {Case{"full disk", false}, Case{"killed", true}}) {
        SCOPED_TRACE(c.name);
        const auto dir = outtest::scratchDir(c.killed ? "_killed" : "_full");
        const std::string earlier = "{\"asset\":{\"version\":\"1.0\"},\"root\":{}}\n";
        std::ofstream(dir / "tileset.json") << earlier;
        // The limits and signal settings below change only the forked child, so the test process
        // itself keeps writing normally.
        const pid_t pid = fork();
        if (pid == 0) {
            // The core limit of 0 keeps the killed child from leaving a core file in the working
            // folder.
            struct rlimit none = {0, 0}, limit = {100000, 100000};
            setrlimit(RLIMIT_CORE, &none);
            // With SIGXFSZ ignored, the oversized write fails with an error that writeTilesetFile
            // must return as false; with the default action, the child dies in the middle of the
            // write.
            signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
            // The exit status is inverted, 1 on success and 0 on failure, so the full-disk case
            // expects exit status 0.
            _exit(QUVA::writeTilesetFile((dir / "tileset.json").string(), root) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.killed) {
            // The killed case passes only if SIGXFSZ ended the child.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;  // returned false
            int files = 0;
            // After a failed write the folder may hold only tileset.json, so no partial file of
            // another name remains.
            for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.exists() ? 1 : 0;
            EXPECT_EQ(files, 1);  // no temporary file left
        }
        // In both cases the earlier file is byte for byte unchanged, so the write never truncated
        // or overwrote it in place.
        EXPECT_EQ(outtest::readFile(dir / "tileset.json"), earlier);
    }
}

// A link of the file's name is replaced by the file; the file it pointed at keeps its bytes.
TEST(WriteTilesetFile, LinkOfItsNameIsReplacedNotFollowed) {
    // Both target names start as symbolic links to victim.json, to check that writes replace the
    // link and do not go through it.
    const auto dir = outtest::scratchDir();
    std::filesystem::create_directories(dir / "out");
    std::ofstream(dir / "victim.json") << "precious";
    std::filesystem::create_symlink(dir / "victim.json", dir / "out" / "tileset.json");
    std::filesystem::create_symlink(dir / "victim.json", dir / "out" / "kiv_a_0_0.json");
    ASSERT_TRUE(QUVA::writeTilesetFile((dir / "out" / "tileset.json").string(), tileWithTransform()));
    // makeExternalTileset writes the subtree under the given name in the folder and returns the
    // tile that references that file.
    const json ref = QUVA::makeExternalTileset((dir / "out").string(), "kiv_a_0_0.json", tileWithTransform());
    EXPECT_EQ(ref["content"]["uri"], "kiv_a_0_0.json");
    for (const char* name : {"tileset.json", "kiv_a_0_0.json"}) {
        SCOPED_TRACE(name);
        // symlink_status does not follow links, so a regular file here means the link itself was
        // replaced.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "out" / name)));
        EXPECT_EQ(outtest::readJson(dir / "out" / name)["geometricError"], 12.5);
    }
    EXPECT_EQ(outtest::readFile(dir / "victim.json"), "precious");
}

// The expected value is twice the length of the longest u±v±w sum of the half axes. For example
// 2·sqrt(1.5² + 2² + 6²) = 2·6.5 = 13. Boxes with fewer than 12 numbers, spheres, tiles with no
// volume and null all give 0.
TEST(TileBoxDiagonal, LongestDiagonalOfTheBox) {
    struct Case {
        const char* tile;
        double diagonal;
    };
    const std::vector<Case> cases = {
        {R"({"boundingVolume":{"box":[9,9,9, 1.5,0,0, 0,2,0, 0,0,6]}})", 13.0},  // 2 * sqrt(1.5² + 2² + 6²)
        {R"({"boundingVolume":{"box":[0,0,0, 0,3,0, -4,0,0, 0,0,0]}})", 10.0},   // rotated, flat
        {R"({"boundingVolume":{"box":[0,0,0, 1,0,0, 1,1,0, 0,0,1]}})", 2 * std::sqrt(6.0)},  // sheared: u + v + w
        {R"({"boundingVolume":{"box":[0.5,0,2.0]}})", 0.0},
        {R"({"boundingVolume":{"sphere":[0,0,0,5]}})", 0.0},
        {R"({"geometricError":3})", 0.0},
        {R"(null)", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tile);
        EXPECT_DOUBLE_EQ(QUVA::tileBoxDiagonal(json::parse(c.tile)), c.diagonal);
    }
}

TEST(RaiseContentlessErrors, EmptyTilesCoverTheirBoxAndTheirChildren) {
    // Boxes: "b10" has diagonal 10, "b4" diagonal 4 (half-axes 3-4-0 and 1.2-1.6-0).
    const json b10 = {{"box", {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}}};
    const json b4 = {{"box", {0, 0, 0, 1.2, 0, 0, 0, 1.6, 0, 0, 0, 0}}};
    const json content = {{"uri", "0/0.b3dm"}};
    struct Case {
        const char* name;
        json tree;
        json errors;  // the tree's errors after the call, depth first
    };
    // Builds a tile; "content" and "children" are added only when given, so a tile without them
    // has no such key at all.
    const auto tile = [](json bv, double ge, json c, json children = nullptr) {
        json t = {{"boundingVolume", bv}, {"geometricError", ge}, {"refine", "REPLACE"}};
        if (!c.is_null()) t["content"] = c;
        if (!children.is_null()) t["children"] = children;
        return t;
    };
    // The cases show a tile without content raised to its box diagonal or to a larger error among
    // its content children (7 over 4). Under a content parent the raised value stays within the
    // parent's error, 2.0 instead of 4. Tiles with content, including a sub-tileset reference,
    // keep their error.
    const std::vector<Case> cases = {
        {"empty root over content tiles: raised to its diagonal, the tiles keep theirs",
         tile(b10, 0.14, nullptr, {tile(b4, 0.14, content), tile(b4, 0.0, content)}), {10.0, 0.14, 0.0}},
        {"empty node chain: each its own diagonal",
         tile(b10, 0.14, nullptr, {tile(b4, 0.06, nullptr, {tile(b4, 0.06, content)})}), {10.0, 4.0, 0.06}},
        {"empty tile below a content tile: raised, but within its parent's error",
         tile(b10, 2.0, content, {tile(b4, 0.5, nullptr, {tile(b4, 0.25, content)})}), {2.0, 2.0, 0.25}},
        {"empty tile whose content child's error exceeds its diagonal: takes the child's",
         tile(b10, 50.0, nullptr, {tile(b4, 1.0, nullptr, {tile(b4, 7.0, content)})}), {50.0, 7.0, 7.0}},
        {"content root keeps a small error",
         tile(b10, 0.14, content, {tile(b4, 0.06, content)}), {0.14, 0.06}},
        {"referencing tile (content is a sub-tileset) keeps its error",
         tile(b10, 0.14, nullptr, {tile(b4, 0.06, json{{"uri", "kiv_a_0_0.json"}})}), {10.0, 0.06}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json tree = c.tree;
        QUVA::raiseContentlessErrors(tree);
        std::vector<double> got;
        // Collects errors in pre-order, matching the order of each case's expected list.
        std::function<void(const json&)> collect = [&](const json& t) {
            got.push_back(t["geometricError"].get<double>());
            if (t.contains("children"))
                for (const auto& ch : t["children"]) collect(ch);
        };
        collect(tree);
        EXPECT_EQ(got, c.errors.get<std::vector<double>>());
    }
    // Values that need no change keep their form: an integer 0 stays an integer.
    json leaf = {{"geometricError", 0}, {"content", content}};
    json root = {{"geometricError", 0}, {"children", {leaf}}};
    QUVA::raiseContentlessErrors(root);
    EXPECT_TRUE(root["geometricError"].is_number_integer());
    EXPECT_TRUE(root["children"][0]["geometricError"].is_number_integer());
}

// The top-level error is the larger of the root's error, after raising, and the root box's
// diagonal (10). A content root therefore keeps 0.14 while the file states 10, and an error of
// 12.5 above the diagonal is kept at both places.
TEST(WriteTilesetFile, TopLevelErrorCoversTheRootBox) {
    struct Case {
        const char* name;
        json root;
        double topLevel, rootError;
    };
    const json box = {{"box", {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}}};  // diagonal 10
    const std::vector<Case> cases = {
        // A sub-tileset of one input: its root tile has content and keeps its error.
        {"content root", {{"boundingVolume", box}, {"content", {{"uri", "0/0.b3dm"}}}, {"geometricError", 0.14}}, 10.0,
         0.14},
        {"empty root", {{"boundingVolume", box}, {"geometricError", 0.14}}, 10.0, 10.0},
        {"error above the diagonal", {{"boundingVolume", box}, {"geometricError", 12.5}}, 12.5, 12.5},
    };
    const auto dir = outtest::scratchDir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(QUVA::writeTilesetFile((dir / "t.json").string(), c.root));
        const json written = outtest::readJson(dir / "t.json");
        EXPECT_DOUBLE_EQ(written["geometricError"].get<double>(), c.topLevel);
        EXPECT_DOUBLE_EQ(written["root"]["geometricError"].get<double>(), c.rootError);
    }
}

TEST(WriteTilesetFile, InPlaceOnThreadsWritesThePlainTextAndPutsTheTreeBack) {
    // 300 children (written side by side), content-less ones to raise and to cap, integer and float
    // errors, and one tile without an error at all: the file is the plain rule's text (a copy raised,
    // then written whole), and the tree is as it was afterwards, number forms included.
    const json b10 = {{"box", {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}}};
    const json b4 = {{"box", {0, 0, 0, 1.2, 0, 0, 0, 1.6, 0, 0, 0, 0}}};
    json root = {{"boundingVolume", b10}, {"geometricError", 3}, {"refine", "REPLACE"}, {"children", json::array()}};
    for (int k = 0; k < 300; ++k) {
        json child = {{"boundingVolume", b4}, {"refine", "REPLACE"}};
        // One child in three has no error at all. The others get an integer k (even k) or the
        // float 0.5·k (odd k).
        if (k % 3 != 2) child["geometricError"] = k % 2 ? json(0.5 * k) : json(k);
        // Every fourth child has content, and one in five gets a content child of its own, so the
        // tree mixes empty tiles to raise with tiles to cap.
        if (k % 4 == 0) child["content"] = {{"uri", "0/" + std::to_string(k) + ".b3dm"}};
        if (k % 5 == 1) child["children"] = {{{"boundingVolume", b4}, {"geometricError", 0.25}, {"content", {{"uri", "x"}}}}};
        root["children"].push_back(child);
    }
    // The expected text follows the plain rule: raise a copy, then take the top-level error as
    // max(raised root error, root diagonal), then serialize the whole tileset.
    json copy = root;
    QUVA::raiseContentlessErrors(copy);
    json tileset;
    tileset["asset"] = {{"generatetool", QUVA::kGenerateTool}, {"gltfUpAxis", "Z"}, {"version", "1.0"}};
    tileset["geometricError"] = std::max(copy["geometricError"].get<double>(), QUVA::tileBoxDiagonal(copy));
    tileset["root"] = copy;
    const std::string expected = QUVA::gltfJsonText(tileset) + "\n";
    // gltfJsonText tells 0 from 0.0, so comparing this text afterwards shows that the tree, number
    // forms included, was restored.
    const std::string before = QUVA::gltfJsonText(root);

    const auto dir = outtest::scratchDir();
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "on four threads" : "on one thread");
        // The same file text is expected whether the work runs on one thread or on four.
        const QUVA::ParallelFor parallelFor = threads ? QUVA::ParallelFor(testsupport::onFourThreads) : QUVA::ParallelFor();
        ASSERT_TRUE(QUVA::writeTilesetFile((dir / "t.json").string(), root, parallelFor));
        std::ifstream in(dir / "t.json", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, expected);
        EXPECT_EQ(QUVA::gltfJsonText(root), before);
        // Text that is not UTF-8 deep in the tree: no file, and the tree put back.
        json bad = root;
        // A single 0xFF byte is not valid UTF-8, so serializing this tree fails deep inside a
        // child.
        bad["children"][250]["children"] = {{{"content", {{"uri", "\xFF"}}}, {"geometricError", 1}}};
        // The bad tree cannot be dumped strictly, so its snapshot is taken with invalid bytes
        // replaced.
        const std::string badBefore = QUVA::gltfJsonText(json(bad.dump(-1, ' ', false, json::error_handler_t::replace)));
        EXPECT_FALSE(QUVA::writeTilesetFile((dir / "bad.json").string(), bad, parallelFor));
        EXPECT_FALSE(std::filesystem::exists(dir / "bad.json"));
        EXPECT_EQ(QUVA::gltfJsonText(json(bad.dump(-1, ' ', false, json::error_handler_t::replace))), badBefore);
        // A folder that is not there: the same.
        EXPECT_FALSE(QUVA::writeTilesetFile((dir / "missing" / "t.json").string(), root, parallelFor));
        EXPECT_EQ(QUVA::gltfJsonText(root), before);
    }
}

TEST(MakeExternalTileset, MovesTheSubtreeAndItsTransform) {
    const auto dir = outtest::scratchDir();
    const json tile = tileWithTransform();
    const json ref = QUVA::makeExternalTileset(dir.string(), "kiv_a_2_0_1.json", tile);

    // The reference keeps the box, error, refine and transform but drops the children; those move
    // into the written file.
    EXPECT_EQ(ref["content"], json({{"uri", "kiv_a_2_0_1.json"}}));
    EXPECT_EQ(ref["boundingVolume"], tile["boundingVolume"]);
    EXPECT_EQ(ref["geometricError"], tile["geometricError"]);
    EXPECT_EQ(ref["refine"], "REPLACE");
    EXPECT_EQ(ref["transform"], tile["transform"]);  // the same 16 numbers, in memory
    EXPECT_FALSE(ref.contains("children"));

    const json sub = outtest::readJson(dir / "kiv_a_2_0_1.json");
    EXPECT_EQ(sub["geometricError"], 12.5);
    // The transform stays only on the reference tile, which a viewer applies to the external
    // tileset's root, so the written root must not repeat it.
    EXPECT_FALSE(sub["root"].contains("transform"));
    EXPECT_EQ(sub["root"]["children"].size(), 1u);
    EXPECT_EQ(sub["asset"]["version"], "1.0");
}

TEST(MakeExternalTileset, WithoutTransformTheReferenceHasNone) {
    const auto dir = outtest::scratchDir();
    json tile = tileWithTransform();
    tile.erase("transform");
    const json ref = QUVA::makeExternalTileset(dir.string(), "kiv_b_0.json", tile);
    // Without a transform on the input, the reference gets none either.
    EXPECT_FALSE(ref.contains("transform"));
    EXPECT_EQ(ref["content"]["uri"], "kiv_b_0.json");
}

TEST(MakeExternalTileset, UnwritableFolderKeepsTheTreeUnchanged) {
    const auto dir = outtest::scratchDir();
    const json tile = tileWithTransform();
    // When the file cannot be written, the call returns the input tile unchanged and creates no
    // folder.
    const json back = QUVA::makeExternalTileset((dir / "missing").string(), "kiv_a_0_0.json", tile);
    EXPECT_EQ(back, tile);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}
