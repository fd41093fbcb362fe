// Tile naming after the index chain and the geometric error of a box.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "output/SceneOutput.h"
#include "output/SceneOutputConfig.h"

using QUVA::SceneOutput;

TEST(GeometricErrorOfBox, DiagonalOver72) {
    struct Case {
        osg::BoundingBoxd box;
        double expected;
    };
    const std::vector<Case> cases = {
        {osg::BoundingBoxd(0, 0, 0, 3, 4, 12), 13.0 / 72},
        {osg::BoundingBoxd(), 0},
        {osg::BoundingBoxd(0, 0, 0, 1, -1, 1), 0},  // empty on y only
        {osg::BoundingBoxd(1, 1, 1, 1, 1, 1), 0},
    };
    for (const auto& c : cases) EXPECT_NEAR(QUVA::geometricErrorOfBox(c.box), c.expected, 1e-15);
}

TEST(SceneOutputNames, FollowTheIndexChain) {
    QUVA::SceneOutputConfig config;
    SceneOutput root(&config, nullptr, 5);
    SceneOutput level1(&config, &root, 0);
    SceneOutput child3(&config, &level1, 3);
    SceneOutput child31(&config, &child3, 1);
    EXPECT_EQ(level1.uri(), "5/0.b3dm");
    EXPECT_EQ(level1.filePath(), "5/0.b3dm");
    EXPECT_EQ(child31.uri(), "5/0/3/1.b3dm");
    EXPECT_EQ(child31.filePath(), "5/0/3/1.b3dm");
    EXPECT_EQ(child31.tilePath("_"), "5_0_3_1.b3dm");
    SceneOutput big(&config, &root, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(big.uri(), "5/18446744073709551615.b3dm");
}

TEST(SceneOutputNames, FreshTileState) {
    QUVA::SceneOutputConfig config;
    SceneOutput t(&config, nullptr, 2);
    EXPECT_EQ(t.gerror, 0);
    EXPECT_EQ(t.b3dmSize, 0u);
    EXPECT_TRUE(t._transform.isIdentity());
    EXPECT_TRUE(t._inverseTransform.isIdentity());
    EXPECT_FALSE(t._scene);
    EXPECT_FALSE(t._packer);
}
