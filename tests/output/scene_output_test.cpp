// Tile naming after the index chain, the geometric error of a box, and whole tiles of hand-made
// sub-scenes: a tile with nothing left is not written, a cell that cannot be split gets its source.

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "input/MyMesh.h"
#include "output/SceneOutput.h"
#include "output/SceneOutputConfig.h"
#include "tiling/SubScene.h"

using QUVA::SceneOutput;

// Each case is checked against the box diagonal over 72: a 3 x 4 x 12 box has diagonal sqrt(9 + 16
// + 144) = 13, so 13/72. A default box, one whose y maximum lies below its minimum, and a single
// point all expect 0.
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

// The root's index is the first path component and each descendant adds its own index, so root 5,
// then 0, 3, 1 gives "5/0/3/1.b3dm". tilePath joins the same chain with the separator it is given.
// The largest uint64_t index must appear in full decimal, which shows the index is not narrowed on
// the way into the name.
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

// A tile that has not been processed yet has zero error and size, identity transforms both ways,
// and neither a scene nor a packer.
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

// Whole tiles of hand-made sub-scenes: what is written, and which children a tile gets.
namespace {



// A textured (slot 0) or untextured (slot -1) n x n grid of `cell` metre quads, z from a bump.
std::unique_ptr<MyMesh> grid(int n, double cell, int slot) {
    auto m = std::make_unique<MyMesh>();
    // Vertices go row by row, so vertex (x, y) gets index y * (n + 1) + x, and its texture
    // coordinates run from 0 to 1 across the grid.
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            const int v = m->addVertex(x * cell, y * cell, std::sin(x * 0.9) * std::cos(y * 0.7) * cell);
            m->vert[size_t(v)].T.u = double(x) / n;
            m->vert[size_t(v)].T.v = double(y) / n;
        }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // For n = 8 and quad (0, 0): a = 0, b = 1, c = 10, d = 9, which gives two triangles
            // a-b-c and a-c-d that share the diagonal a-c.
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            m->addFace(a, b, c);
            m->addFace(a, c, d);
        }
    // The mesh gets one texture name, empty when untextured, and matidx carries the slot as given,
    // so -1 marks no material.
    m->textures.push_back(slot >= 0 ? "t.png" : "");
    m->setMeshAttribute("matidx", slot);
    return m;
}

struct TileRun {
    std::shared_ptr<QUVA::AssimpInput> input = std::make_shared<QUVA::AssimpInput>();
    QUVA::SceneOutputConfig config;
    // The scene receives raw pointers to these meshes, so the run owns them for as long as the
    // tile is processed.
    std::vector<std::unique_ptr<MyMesh>> pieces;
    nlohmann::json tile;
    bool written = false;
};

// Runs the level-1 tile of one input made of `pieces` into `dir`.
void runTile(TileRun& run, const std::filesystem::path& dir) {
    run.input->initSrs(nlohmann::json{{"srs", "ENU:39.90691,116.39123"}});
    // Material 0 gets a 64 x 64, 24-bit bitmap, which is what a mesh with slot 0 points at.
    auto texture = std::make_shared<QUVA::AssimpTexture>("t.png");
    texture->width = texture->height = 64;
    texture->fileSize = 100;
    texture->bitmap.reset(FreeImage_Allocate(64, 64, 24, 0, 0, 0));
    auto material = std::make_shared<QUVA::AssimpMaterial>();
    material->texture = texture;
    run.input->materials.push_back(material);
    auto scene = std::make_shared<QUVA::SubScene>(run.input.get());
    for (auto& piece : run.pieces) scene->addMesh(piece.get());
    // Stats are updated after every mesh is added and before _process1 reads the scene.
    scene->updateStats();
    run.config.path = dir.string();
    SceneOutput root(&run.config, nullptr, 0);
    // With root index 0, the level-1 tile writes "0/0.b3dm" under config.path, and its children go
    // below "0/0/".
    SceneOutput level1(&run.config, &root, 0);
    // _process1 fills run.tile with the tile's JSON and returns whether the tile was written.
    run.written = level1._process1(run.tile, scene, 0);
}

std::filesystem::path scratch(const std::string& name) {
    const auto dir = std::filesystem::path(DAVEDUDO_TEST_TMP) / ("output_SceneOutputTiles_" + name);
    // The folder is emptied first so that files from an earlier run cannot satisfy the exists
    // checks.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace

TEST(SceneOutputTiles, ATileWhoseMeshesAllVanishIsLeftOut) {
    // Every triangle names one vertex twice: merged and then simplified, nothing of it is left.
    TileRun run;
    run.input->simplifyMesh = "after";
    auto piece = std::make_unique<MyMesh>();
    // The bits of k place the four corners of a 10 m square: k = 0 is (0,0), k = 1 is (10,0), k =
    // 2 is (0,10), k = 3 is (10,10).
    for (int k = 0; k < 4; ++k) piece->addVertex(10.0 * (k & 1), 10.0 * (k >> 1), 0);
    piece->addFace(0, 0, 1);
    piece->addFace(1, 2, 2);
    piece->addFace(3, 2, 3);
    piece->textures.push_back("");
    piece->setMeshAttribute("matidx", -1);
    run.pieces.push_back(std::move(piece));
    const auto dir = scratch("vanish");
    runTile(run, dir);
    EXPECT_FALSE(run.written);
    EXPECT_TRUE(run.tile.is_null());
    EXPECT_FALSE(std::filesystem::exists(dir / "0" / "0.b3dm"));
}

TEST(SceneOutputTiles, ACellThatCannotBeSplitGetsItsSourceAsItsOneChild) {
    struct Case {
        const char* name;
        int slot;                 // -1: untextured
        int n;                    // quads per side
        double cell;              // metres; 8 x 2.5 m stays below the split's 20 m half diagonal
        double minGeometricError;
        bool lod;
        const char* simplifyMesh;
        bool child;
        bool leafError0;          // without a child: "geometricError" 0
    };
    const std::vector<Case> cases = {
        {"textured, texture scaled down at level 0", 0, 8, 2.5, 0.01, true, "before", true, false},
        {"untextured and simplified", -1, 8, 2.5, 0.01, true, "before", true, false},
        {"next level below minGeometricError", 0, 40, 2.5, 1e6, true, "before", true, false},
        {"untextured, two triangles: nothing lost", -1, 1, 2.5, 0.01, true, "before", false, true},
        // With LOD off no tile has children; simplification after packing still reports a loss.
        {"LOD off", -1, 8, 2.5, 0.01, false, "after", false, false},
        {"LOD off, next level below minGeometricError", -1, 8, 2.5, 1e6, false, "after", false, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TileRun run;
        run.pieces.push_back(grid(tc.n, tc.cell, tc.slot));
        run.config.minGeometricError = tc.minGeometricError;
        run.input->LOD = tc.lod;
        run.input->simplifyMesh = tc.simplifyMesh;
        // Each case gets its own folder, named by its position in the list; the third case, for
        // example, uses child_2.
        const auto dir = scratch(std::string("child_") + std::to_string(&tc - cases.data()));
        runTile(run, dir);
        ASSERT_TRUE(run.written);
        // A case without a child expects a leaf. Its "geometricError" dumps exactly as "0" only
        // when leafError0 is set.
        if (!tc.child) {
            EXPECT_FALSE(run.tile.contains("children"));
            EXPECT_EQ(run.tile["geometricError"].dump() == "0", tc.leafError0) << run.tile["geometricError"].dump();
            continue;
        }
        ASSERT_TRUE(run.tile.contains("children"));
        ASSERT_EQ(run.tile["children"].size(), 1u);
        const nlohmann::json& child = run.tile["children"][0];
        // The single child repeats the source at error 0, has no children of its own, and its uri
        // extends the parent's chain by index 0.
        EXPECT_EQ(child["geometricError"].dump(), "0");
        EXPECT_FALSE(child.contains("children"));
        EXPECT_EQ(child["content"]["uri"], "0/0/0.b3dm");
        EXPECT_GT(run.tile["geometricError"].get<double>(), 0);
        EXPECT_TRUE(std::filesystem::exists(dir / "0" / "0" / "0.b3dm"));
    }
}
