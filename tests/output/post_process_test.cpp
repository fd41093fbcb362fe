// Post-processing octree: descent rule, octant choice, node JSON, rebasing and sub-tilesets.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/GeoHelpers.h"
#include "output/PostProcess.h"
#include "output/SceneOutput.h"
#include "output/TilesetFiles.h"
#include "output_test_support.h"

using nlohmann::json;
using QUVA::PostProcess;
using QUVA::PostProcessTile;
using QUVA::PostProcessTreeNode;

namespace {

osg::BoundingBoxd makeBox(osg::Vec3d min, osg::Vec3d max) { return osg::BoundingBoxd(min, max); }

// A tile of half-extent h around c, with a plain tile JSON (no transform).
std::shared_ptr<PostProcessTile> tileAt(osg::Vec3d c, double h, json j = json::object()) {
    auto t = std::make_shared<PostProcessTile>();
    t->box = makeBox(c - osg::Vec3d(h, h, h), c + osg::Vec3d(h, h, h));
    if (j.empty()) j = {{"geometricError", 0}, {"refine", "REPLACE"}};
    t->tileJson = j;
    return t;
}

}  // namespace

TEST(PostProcessTreeNode, DescendsIntoTheOctantOfTheCentre) {
    PostProcess owner;
    PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
    EXPECT_DOUBLE_EQ(root.radius, std::sqrt(192.0) / 2);
    // Centre (6, 1, 5): octant 4 + 0 + 1 = 5; half-diagonal 0.1 goes further down.
    root.addTile(tileAt({6, 1, 5}, 0.1 / std::sqrt(3.0)));
    ASSERT_TRUE(root.children[5]);
    const auto& child = *root.children[5];
    const double s = root.radius * 0.5;
    EXPECT_DOUBLE_EQ(child.box.xMin(), 4);
    EXPECT_DOUBLE_EQ(child.box.xMax(), 4 + s);
    EXPECT_DOUBLE_EQ(child.box.yMin(), 4 - s);
    EXPECT_DOUBLE_EQ(child.box.yMax(), 4);
    EXPECT_DOUBLE_EQ(child.box.zMin(), 4);
    EXPECT_DOUBLE_EQ(child.box.zMax(), 4 + s);
    EXPECT_NEAR(child.radius, 3.0, 1e-12);
    EXPECT_EQ(child.index, 5);
    EXPECT_TRUE(root.tiles.empty());
    EXPECT_EQ(child.path("_").substr(0, 3), "0_5");
}

TEST(PostProcessTreeNode, StopRule) {
    struct Case {
        double halfDiagonal;
        bool staysAtRoot;
        bool staysAtChild;
    };
    // Root radius 6.928: descend below 3.464; child radius 3.0: descend further below 1.5.
    const std::vector<Case> cases = {
        {3.5, true, false},
        {3.4, false, true},
        {1.5, false, true},
        {1.4, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.halfDiagonal);
        PostProcess owner;
        PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
        root.addTile(tileAt({6, 1, 5}, c.halfDiagonal / std::sqrt(3.0)));
        EXPECT_EQ(root.tiles.size(), c.staysAtRoot ? 1u : 0u);
        if (!c.staysAtRoot) {
            ASSERT_TRUE(root.children[5]);
            EXPECT_EQ(root.children[5]->tiles.size(), c.staysAtChild ? 1u : 0u);
        }
        EXPECT_TRUE(root.contentBox.valid());
    }
}

TEST(PostProcessTreeNode, CentreOnThePlaneGoesToTheLowerHalf) {
    PostProcess owner;
    PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
    root.addTile(tileAt({4, 4, 4}, 0.01));
    EXPECT_TRUE(root.children[0]);
    root.addTile(tileAt({4.001, 4, 4}, 0.0001));
    EXPECT_TRUE(root.children[4]);
}

TEST(PostProcessTreeNode, TileWithoutExtentStopsAtTheDepthBound) {
    PostProcess owner;
    PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
    root.addTile(tileAt({6, 1, 5}, 0));
    const PostProcessTreeNode* n = &root;
    int depth = 0;
    while (true) {
        const PostProcessTreeNode* next = nullptr;
        for (const auto& c : n->children)
            if (c) next = c.get();
        if (!next) break;
        n = next;
        ++depth;
    }
    EXPECT_EQ(depth, PostProcessTreeNode::kMaxDepth);
    EXPECT_EQ(n->tiles.size(), 1u);
}

TEST(PostProcessTreeNode, JsonListsChildNodesFirstThenRebasedTiles) {
    PostProcess owner;
    owner.globleBoxCenterENUInverse = osg::Matrixd::translate(-1, -2, -3);
    PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
    json withTransform = {{"geometricError", 0.125},
                          {"refine", "REPLACE"},
                          {"transform", QUVA::matrixToJson(osg::Matrixd::translate(10, 10, 10))}};
    json plain = {{"geometricError", 0.25}, {"refine", "REPLACE"}};
    root.addTile(tileAt({4, 4, 4}, 4, withTransform));  // large: stays at the root
    root.addTile(tileAt({4, 4, 4}, 4, plain));
    root.addTile(tileAt({7, 7, 7}, 0.01));  // small: octant 7
    root.addTile(tileAt({1, 1, 1}, 0.01));  // small: octant 0

    const json j = root.toJson();
    const double e = QUVA::geometricErrorOfBox(root.contentBox);
    ASSERT_EQ(j["children"].size(), 4u);
    EXPECT_FALSE(j.contains("transform"));
    EXPECT_FALSE(j.contains("content"));
    EXPECT_EQ(j["refine"], "REPLACE");
    // Nothing to draw: the node's error is its box diagonal (8 * sqrt(3)), not e (diagonal / 72).
    EXPECT_DOUBLE_EQ(j["geometricError"].get<double>(), 8 * std::sqrt(3.0));
    EXPECT_TRUE(j["geometricError"].is_number_float());
    // Octant nodes first, in octant order (0 then 7), each without tiles of its own at the top.
    EXPECT_FALSE(j["children"][0].contains("transform"));
    EXPECT_FALSE(j["children"][1].contains("transform"));
    // The rebased tile: frame times the root inverse, error of the node.
    const json& rebased = j["children"][2];
    EXPECT_EQ(QUVA::jsonToMatrix(rebased["transform"]), osg::Matrixd::translate(9, 8, 7));
    EXPECT_DOUBLE_EQ(rebased["geometricError"].get<double>(), e);
    // A tile without transform is listed unchanged.
    EXPECT_EQ(j["children"][3], plain);
    // Bounding volume: the content box mapped into the root frame.
    EXPECT_EQ(j["boundingVolume"]["box"],
              QUVA::boxToJson(QUVA::transformBox(owner.globleBoxCenterENUInverse, root.contentBox)));
}

TEST(PostProcessTreeNode, EmptyNodeErrorIsItsDiagonal) {
    PostProcess owner;
    PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
    auto t = tileAt({4, 4, 4}, 4);
    t->tileJson = nullptr;  // skipped
    root.addTile(t);
    const json j = root.toJson();
    EXPECT_TRUE(j["children"].is_array());
    EXPECT_TRUE(j["children"].empty());
    EXPECT_TRUE(j["geometricError"].is_number_float());
    EXPECT_DOUBLE_EQ(j["geometricError"].get<double>(), 8 * std::sqrt(3.0));
}

TEST(PostProcessTreeNode, NodeErrorCoversItsEntries) {
    // A tile listed unchanged with an error above the node's diagonal: the node takes that error,
    // so that no child's error exceeds its parent's.
    PostProcess owner;
    PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
    root.addTile(tileAt({4, 4, 4}, 4, {{"geometricError", 100.0}, {"refine", "REPLACE"}}));
    EXPECT_DOUBLE_EQ(root.toJson()["geometricError"].get<double>(), 100.0);
}

TEST(PostProcessTreeNode, RebasedTileNeverGoesBelowItsOwnError) {
    // Its local box can be longer than the node's Earth-centred one: its own error, which bounds
    // its children's, stays when it is the larger.
    struct Case {
        double own, expected;
    };
    const double e = 8 * std::sqrt(3.0) / 72;  // 0.19245
    for (const Case& c : {Case{0.125, e}, Case{0.5, 0.5}, Case{0.0, e}}) {
        SCOPED_TRACE(c.own);
        PostProcess owner;
        PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
        root.addTile(tileAt({4, 4, 4}, 4,
                            {{"geometricError", c.own},
                             {"refine", "REPLACE"},
                             {"transform", QUVA::matrixToJson(osg::Matrixd::translate(1, 1, 1))}}));
        EXPECT_DOUBLE_EQ(root.toJson()["children"][0]["geometricError"].get<double>(), c.expected);
    }
}

TEST(PostProcessTreeNode, LargeSubtreeGoesToKivB) {
    struct Case {
        int tiles;  // at the root, together with the node itself
        bool external;
    };
    const std::vector<Case> cases = {{99, false}, {100, true}};  // 1 + 99 = 100 stays; 101 goes
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tiles);
        const auto dir = outtest::scratchDir(std::to_string(c.tiles));
        PostProcess owner;
        owner.dir = dir.string();
        PostProcessTreeNode root(makeBox({0, 0, 0}, {8, 8, 8}), &owner);
        for (int i = 0; i < c.tiles; ++i) root.addTile(tileAt({4, 4, 4}, 4));
        const json j = root.toJson();
        EXPECT_EQ(std::filesystem::exists(dir / "kiv_b_0.json"), c.external);
        if (c.external) {
            EXPECT_EQ(j["content"]["uri"], "kiv_b_0.json");
            EXPECT_FALSE(j.contains("children"));
            EXPECT_EQ(outtest::readJson(dir / "kiv_b_0.json")["root"]["children"].size(), 100u);
        } else {
            EXPECT_EQ(j["children"].size(), 99u);
        }
    }
}

TEST(PostProcess, NoValidTileGivesNull) {
    PostProcess stage;
    EXPECT_TRUE(stage.process({}, "/tmp").is_null());
    auto t = std::make_shared<PostProcessTile>();  // empty box
    EXPECT_TRUE(stage.process({t}, "/tmp").is_null());
}

TEST(PostProcess, SingleTileStaysAtTheRootUnderItsFrame) {
    const osg::Vec3d c = QUVA::cartographicToCartesian(QUVA::degreesToRadians(116.39),
                                                       QUVA::degreesToRadians(39.9), 50);
    auto t = tileAt(c, 20);
    const osg::Matrixd frame = QUVA::enuFromEcef(c);
    t->tileJson = {{"geometricError", 0.5},
                   {"refine", "REPLACE"},
                   {"transform", QUVA::matrixToJson(frame)},
                   {"boundingVolume", {{"box", {0.0, 0.0, 0.0, 1.0, 0, 0, 0, 1.0, 0, 0, 0, 1.0}}}}};
    PostProcess stage;
    const json root = stage.process({t}, "/tmp");
    ASSERT_EQ(root["children"].size(), 1u);
    const json& only = root["children"][0];
    // The tile keeps the error of its box; the root, with nothing to draw, the root box diagonal.
    EXPECT_DOUBLE_EQ(only["geometricError"].get<double>(), QUVA::geometricErrorOfBox(t->box));
    EXPECT_DOUBLE_EQ(root["geometricError"].get<double>(), QUVA::tileBoxDiagonal(root));
    EXPECT_GE(root["geometricError"].get<double>(), 2 * t->box.radius());
    EXPECT_EQ(QUVA::jsonToMatrix(root["transform"]), frame);
    // The tile's frame equals the root frame, so its rebased transform is (nearly) the identity.
    const osg::Matrixd rebased = QUVA::jsonToMatrix(only["transform"]);
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col)
            EXPECT_NEAR(rebased(r, col), r == col ? 1.0 : 0.0, 1e-6);
}

TEST(PostProcess, TwoFarTilesGoToTheirOctants) {
    const osg::Vec3d a = QUVA::cartographicToCartesian(QUVA::degreesToRadians(116.0),
                                                       QUVA::degreesToRadians(39.0), 0);
    const osg::Vec3d b = QUVA::cartographicToCartesian(QUVA::degreesToRadians(117.0),
                                                       QUVA::degreesToRadians(40.0), 0);
    PostProcess stage;
    const json root = stage.process({tileAt(a, 50), tileAt(b, 50)}, "/tmp");
    ASSERT_EQ(root["children"].size(), 2u);
    for (const auto& node : root["children"]) {
        EXPECT_FALSE(node.contains("transform"));
        ASSERT_TRUE(node.contains("children"));
    }
    EXPECT_TRUE(root.contains("transform"));
}
