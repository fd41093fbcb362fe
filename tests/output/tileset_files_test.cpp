// Tileset files: the written form, node counts and the move of a subtree into a sub-tileset.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output/TilesetFiles.h"
#include "output_test_support.h"

using nlohmann::json;

namespace {

json tileWithTransform() {
    json t;
    t["boundingVolume"] = {{"box", {1.5, 2.0, 3.0, 1.0, 0, 0, 0, 2.0, 0, 0, 0, 3.0}}};
    t["geometricError"] = 12.5;
    t["refine"] = "REPLACE";
    t["transform"] = {0.1, 0.2, 0.3, 0.0, 0.4, 0.5, 0.6, 0.0, 0.7, 0.8, 0.9, 0.0,
                      6378137.123456, -1.5, 2.25, 1.0};
    t["children"] = {{{"geometricError", 0}, {"refine", "REPLACE"}}};
    return t;
}

}  // namespace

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
        EXPECT_EQ(j, before);
    }
}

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
    EXPECT_FALSE(QUVA::writeTilesetFile((dir / "no" / "t.json").string(), json::object()));
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST(WriteTilesetFile, FullDiskFailsAndLeavesNoFile) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // The tileset path is a link to a device that is always full: opening works, writing fails.
    const auto dir = outtest::scratchDir();
    std::filesystem::create_symlink("/dev/full", dir / "tileset.json");
    json root = {{"geometricError", 1.0}, {"children", json::array()}};
    for (int i = 0; i < 200; ++i) root["children"].push_back(tileWithTransform());
    EXPECT_FALSE(QUVA::writeTilesetFile((dir / "tileset.json").string(), root));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tileset.json")));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST(MakeExternalTileset, MovesTheSubtreeAndItsTransform) {
    const auto dir = outtest::scratchDir();
    const json tile = tileWithTransform();
    const json ref = QUVA::makeExternalTileset(dir.string(), "kiv_a_2_0_1.json", tile);

    EXPECT_EQ(ref["content"], json({{"uri", "kiv_a_2_0_1.json"}}));
    EXPECT_EQ(ref["boundingVolume"], tile["boundingVolume"]);
    EXPECT_EQ(ref["geometricError"], tile["geometricError"]);
    EXPECT_EQ(ref["refine"], "REPLACE");
    EXPECT_EQ(ref["transform"], tile["transform"]);  // the same 16 numbers, in memory
    EXPECT_FALSE(ref.contains("children"));

    const json sub = outtest::readJson(dir / "kiv_a_2_0_1.json");
    EXPECT_EQ(sub["geometricError"], 12.5);
    EXPECT_FALSE(sub["root"].contains("transform"));
    EXPECT_EQ(sub["root"]["children"].size(), 1u);
    EXPECT_EQ(sub["asset"]["version"], "1.0");
}

TEST(MakeExternalTileset, WithoutTransformTheReferenceHasNone) {
    const auto dir = outtest::scratchDir();
    json tile = tileWithTransform();
    tile.erase("transform");
    const json ref = QUVA::makeExternalTileset(dir.string(), "kiv_b_0.json", tile);
    EXPECT_FALSE(ref.contains("transform"));
    EXPECT_EQ(ref["content"]["uri"], "kiv_b_0.json");
}

TEST(MakeExternalTileset, UnwritableFolderKeepsTheTreeUnchanged) {
    const auto dir = outtest::scratchDir();
    const json tile = tileWithTransform();
    const json back = QUVA::makeExternalTileset((dir / "missing").string(), "kiv_a_0_0.json", tile);
    EXPECT_EQ(back, tile);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}
