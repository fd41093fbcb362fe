// Recording a piece (error, radius, data size, box, texture-range flag), the statistics update,
// the split units of the level-1 step and the clearing of a sub-scene.

#include <cfloat>
#include <cmath>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "subscene_test_support.h"
#include "tiling/SubScene.h"

namespace QUVA {
namespace {

using testing_support::makeInput;
using testing_support::makeTexture;

// A piece as the level-1 step makes it: per-vertex texture coordinates, one texture name, "matidx".
std::shared_ptr<MyMesh> makePiece(const std::vector<std::array<double, 5>>& vertices,
                                  const std::vector<std::array<int, 3>>& faces, int slot) {
    auto piece = std::make_shared<MyMesh>();
    for (const auto& v : vertices) {
        const int k = piece->addVertex(v[0], v[1], v[2]);
        piece->vert[k].T.u = v[3];
        piece->vert[k].T.v = v[4];
    }
    for (const auto& f : faces) piece->addFace(f[0], f[1], f[2]);
    // A slot of 0 or more names the texture "t.png" that the tests register with makeInput. A slot
    // of -1 leaves the name empty, and the piece counts as untextured.
    piece->textures.push_back(slot >= 0 ? "t.png" : "");
    // "matidx" stores the slot as given, -1 included.
    piece->setMeshAttribute("matidx", slot);
    return piece;
}

struct EstimateCase {
    const char* name;
    std::vector<std::array<double, 5>> vertices;  // x, y, z, u, v
    std::vector<std::array<int, 3>> faces;
    int slot;
    bool recorded;
    double error;
    double maxFaceRadius;
    bool uvInRange;
};

TEST(SubSceneEstimates, ErrorRadiusAndTextureRange) {
    // The hypotenuse is 2·sqrt(2) and half of it is sqrt(2). This fits the first case: its second
    // triangle has legs 1 and gives sqrt(2)/2, the smallest radius.
    const double r2 = std::sqrt(2.0);  // face radius of a right triangle with legs 2 in a plane
    // Texture 256 x 256, textureGeometricErrorFactor 16.
    // Texel box 256 x 256: Y = sqrt(2) * 128, so the texture term is sqrt(2) * 16 / (sqrt(2) * 128) = 0.125.
    const std::vector<EstimateCase> cases = {
        {"untextured: error is the smallest face radius",
         {{0, 0, 0, 0, 0}, {2, 0, 0, 0, 0}, {0, 2, 0, 0, 0}, {10, 0, 0, 0, 0}, {11, 0, 0, 0, 0}, {10, 1, 0, 0, 0}},
         {{0, 1, 2}, {3, 4, 5}}, -1, true, r2 / 2, r2, true},
        {"texture finer than the triangle lowers the error",
         {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {0, 2, 0, 0, 1}}, {{0, 1, 2}}, 0, true, 0.125, r2, true},
        {"equal texture coordinates (Y = 0) leave the radius",
         {{0, 0, 0, 0.5, 0.5}, {2, 0, 0, 0.5, 0.5}, {0, 2, 0, 0.5, 0.5}}, {{0, 1, 2}}, 0, true, r2, r2, true},
        {"coarse texture does not raise the error above the radius",
         {{0, 0, 0, 0, 0}, {2, 0, 0, 0.01, 0}, {0, 2, 0, 0, 0.01}}, {{0, 1, 2}}, 0, true, r2, r2, true},
        {"coordinates exactly 0 and 1 are in range",
         {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {0, 2, 0, 1, 1}}, {{0, 1, 2}}, 0, true, r2 * 16 / (r2 * 128), r2, true},
        {"a coordinate above 1 is out of range",
         {{0, 0, 0, 0, 0}, {2, 0, 0, 1.0001, 0}, {0, 2, 0, 0, 1}}, {{0, 1, 2}}, 0, true, -1, r2, false},
        {"a coordinate below 0 is out of range",
         {{0, 0, 0, 0, -0.0001}, {2, 0, 0, 1, 0}, {0, 2, 0, 0, 1}}, {{0, 1, 2}}, 0, true, -1, r2, false},
        {"coordinates far outside 0..1",
         {{0, 0, 0, -1e6, 3e7}, {2, 0, 0, 1e6, 0}, {0, 2, 0, 0, 1}}, {{0, 1, 2}}, 0, true, -1, r2, false},
        {"degenerate triangles add nothing but the box",
         {{0, 0, 0, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}, {5, 5, 5, 0, 0}, {7, 5, 5, 1, 0}, {5, 7, 5, 0, 1}},
         {{0, 1, 2}, {3, 4, 5}}, 0, true, 0.125, r2, true},
        {"all triangles of zero radius: refused",
         {{1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 1, 1, 0, 1}}, {{0, 1, 2}}, 0, false, 0, 0, true},
        {"vertices without a triangle: refused", {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}, {}, 0, false, 0, 0, true},
        {"no vertex: refused", {}, {}, 0, false, 0, 0, true},
    };
    for (const EstimateCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each case gets a fresh input and scene, so the 256 x 256 texture and an empty meshes
        // list hold at the start of every case.
        auto input = makeInput({makeTexture("t.png", 256, 256)});
        SubScene scene(input.get());
        auto piece = makePiece(tc.vertices, tc.faces, tc.slot);
        // An ASSERT, not an EXPECT: when the result differs from tc.recorded, the checks on
        // meshes[0] below would read an entry that may not exist.
        ASSERT_EQ(scene.addMesh(piece.get()), tc.recorded);
        if (!tc.recorded) {
            EXPECT_TRUE(scene.meshes.empty());
            continue;
        }
        ASSERT_EQ(scene.meshes.size(), 1u);
        const MeshEntry& e = scene.meshes[0];
        EXPECT_EQ(e.mesh, piece.get());
        // The out-of-range cases pin no error, only the radius, the flag, the size and the box.
        if (tc.error >= 0) {
            EXPECT_NEAR(e.error, tc.error, 1e-12);
        }
        EXPECT_NEAR(e.maxFaceRadius, tc.maxFaceRadius, 1e-12);
        EXPECT_EQ(e.uvInRange, tc.uvInRange);
        // The size is 38 per vertex of the piece, unused vertices included. The degenerate case
        // has 6 vertices, so 6 · 38 = 228.
        EXPECT_EQ(e.dataSize, 38u * tc.vertices.size());
        // The box covers every triangle, zero-radius ones included.
        osg::BoundingBoxd expected;
        // The expected box is built only from vertices some face uses.
        for (const auto& f : tc.faces)
            for (int k : f) expected.expandBy(osg::Vec3d(tc.vertices[k][0], tc.vertices[k][1], tc.vertices[k][2]));
        // Exact equality holds because the box is expanded from the very same doubles.
        EXPECT_EQ(e.box._min, expected._min);
        EXPECT_EQ(e.box._max, expected._max);
    }
}

TEST(SubSceneEstimates, NullPieceIsRefused) {
    auto input = makeInput({});
    SubScene scene(input.get());
    EXPECT_FALSE(scene.addMesh(nullptr));
}

TEST(SubSceneEstimates, UpdateStatsCountsEachMaterialTextureOnce) {
    auto input = makeInput({makeTexture("a.png", 64, 64, 5000), makeTexture("b.png", 64, 64, 700)});
    SubScene scene(input.get());
    const std::vector<std::array<double, 5>> tri = {{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {0, 2, 0, 0, 1}};
    const std::vector<std::array<double, 5>> far = {{10, 0, 0, 0, 0}, {14, 0, 0, 1, 0}, {10, 4, 3, 0, 1}};
    auto p1 = makePiece(tri, {{0, 1, 2}}, 0);
    auto p2 = makePiece(far, {{0, 1, 2}}, 0);
    auto p3 = makePiece(tri, {{0, 1, 2}}, -1);
    ASSERT_TRUE(scene.addMesh(p1.get()));
    ASSERT_TRUE(scene.addMesh(p2.get()));
    ASSERT_TRUE(scene.addMesh(p3.get()));
    scene.updateStats();
    // Three pieces of 3 vertices give 3 · 3 · 38 = 342, plus 5000 for "a.png" added once, though
    // p1 and p2 both use slot 0. The untextured p3 adds no texture bytes, and "b.png" (700) is
    // used by no piece.
    EXPECT_EQ(scene.dataSize, 3u * 3u * 38u + 5000u);
    EXPECT_EQ(scene.materials.size(), 2u);  // material of slot 0 and the default material
    // Error is the minimum over pieces. Piece 1, with the longest edges, sets the largest face
    // radius instead.
    EXPECT_DOUBLE_EQ(scene.error, std::min(scene.meshes[0].error, scene.meshes[2].error));
    EXPECT_DOUBLE_EQ(scene.maxFaceRadius, scene.meshes[1].maxFaceRadius);
    EXPECT_EQ(scene.box._min, osg::Vec3d(0, 0, 0));
    // The box is the union of all three pieces: p2 reaches x 14, y 4 and z 3.
    EXPECT_EQ(scene.box._max, osg::Vec3d(14, 4, 3));

    // Crossing meshes never count.
    scene.interact_meshes.push_back(scene.meshes[1]);
    // This pop removes p3, not the copied entry. meshes keeps p1 and p2, and interact_meshes holds
    // a second copy of p2. The expected 2 · 3 · 38 + 5000 = 5228 shows that this copy adds
    // nothing.
    scene.meshes.pop_back();
    scene.updateStats();
    EXPECT_EQ(scene.dataSize, 2u * 3u * 38u + 5000u);
}

TEST(SubSceneEstimates, ClearKeepsBoxLevelAndName) {
    auto input = makeInput({});
    auto scene = std::make_shared<SubScene>(input.get());
    auto piece = makePiece({{0, 0, 0, 0, 0}, {2, 0, 0, 1, 0}, {0, 2, 0, 0, 1}}, {{0, 1, 2}}, -1);
    ASSERT_TRUE(scene->addMesh(piece.get()));
    scene->updateStats();
    scene->level = 2;
    scene->name = "/1/3";
    // The crossing lists are filled so that clear has entries of every kind to drop.
    scene->interact_meshes.push_back(scene->meshes[0]);
    scene->interact_vcgmeshes.push_back(std::make_unique<MyMesh>());
    // Box and size are taken before clear, to show that clear leaves the computed statistics as
    // they were.
    const osg::BoundingBoxd box = scene->box;
    const uint64_t dataSize = scene->dataSize;

    scene->clear();
    EXPECT_TRUE(scene->meshes.empty());
    EXPECT_TRUE(scene->interact_meshes.empty());
    EXPECT_TRUE(scene->interact_vcgmeshes.empty());
    EXPECT_TRUE(scene->materials.empty());
    EXPECT_EQ(scene->box._min, box._min);
    EXPECT_EQ(scene->box._max, box._max);
    // clear does not recompute the statistics, so dataSize still reports the dropped piece.
    EXPECT_EQ(scene->dataSize, dataSize);
    EXPECT_EQ(scene->level, 2);
    EXPECT_EQ(scene->name, "/1/3");

    // A sub-scene destroyed without clear frees the clipped copies it still holds (checked by ASan).
    scene->interact_vcgmeshes.push_back(std::make_unique<MyMesh>());
}

TEST(SubSceneEstimates, SplitUnits) {
    struct UnitCase {
        const char* unit;
        bool result;
        size_t scenes;
        size_t meshesInScene;
    };
    const std::vector<UnitCase> cases = {
        {"octree", true, 1, 1}, {"none", true, 1, 0}, {"mesh", false, 0, 0}, {"node", false, 0, 0}};
    for (const UnitCase& tc : cases) {
        SCOPED_TRACE(tc.unit);
        auto input = makeInput({}, tc.unit);
        std::unique_ptr<MyMesh> mesh(testing_support::makeLoadedMesh(
            {{0, 0, 0}, {3, 0, 0}, {0, 3, 0}}, {{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, -1}}, {}));
        input->mesh = std::move(mesh);
        SubSceneSplitor splitor;
        EXPECT_EQ(splitor.inputMesh(input.get()), tc.result);
        // The loaded model is released whatever the unit and whatever the result.
        EXPECT_EQ(input->mesh, nullptr) << "the step frees the loaded model";
        ASSERT_EQ(splitor.scenes.size(), tc.scenes);
        EXPECT_EQ(splitor.input, input.get());
        if (tc.scenes == 0) continue;
        const SubScene& scene = *splitor.scenes[0];
        EXPECT_EQ(scene.meshes.size(), tc.meshesInScene);
        EXPECT_EQ(scene.level, 0);
        EXPECT_EQ(scene.name, "");
        // A scene with no piece keeps its defaults: radius 0, error FLT_MAX, size 0 and an invalid
        // box.
        if (tc.meshesInScene == 0) {
            EXPECT_EQ(scene.maxFaceRadius, 0.0);
            EXPECT_EQ(scene.error, FLT_MAX);
            EXPECT_EQ(scene.dataSize, 0u);
            EXPECT_FALSE(scene.box.valid());
        }
    }
}

// Both a null input and an input with no loaded mesh give false.
TEST(SubSceneEstimates, NoInputOrNoMeshGivesFalse) {
    SubSceneSplitor splitor;
    EXPECT_FALSE(splitor.inputMesh(nullptr));
    auto input = makeInput({});
    EXPECT_FALSE(splitor.inputMesh(input.get()));
}

TEST(SubSceneEstimates, OnlyZeroRadiusPiecesGiveNoSubScene) {
    auto input = makeInput({});
    std::unique_ptr<MyMesh> mesh(testing_support::makeLoadedMesh(
        {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
        {{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, -1}, {{{3, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0}}, {}));
    input->mesh = std::move(mesh);
    SubSceneSplitor splitor;
    EXPECT_FALSE(splitor.inputMesh(input.get()));
    EXPECT_TRUE(splitor.scenes.empty());
    // Refused pieces stay pieces of the input.
    EXPECT_EQ(input->meshParts.size(), 2u);
}

TEST(SubSceneEstimates, CellSplitMovesEntriesIntoChildren) {
    auto input = makeInput({});
    SubScene scene(input.get());
    // The triangle's box is 200 x 200 x 0, well above the 20-unit half-diagonal limit, at level 0,
    // so the split goes ahead.
    auto piece = makePiece({{0, 0, 0, 0, 0}, {200, 0, 0, 1, 0}, {0, 200, 0, 0, 1}}, {{0, 1, 2}}, -1);
    ASSERT_TRUE(scene.addMesh(piece.get()));
    scene.updateStats();
    std::vector<std::shared_ptr<SubScene>> children;
    EXPECT_TRUE(scene.split(children));
    EXPECT_FALSE(children.empty());
    EXPECT_TRUE(scene.meshes.empty());
}

TEST(SubSceneEstimates, OnlyTheUnitOctreeOffersATileToTheSplit) {
    // Only "octree" makes canSplit true. A scene with a null input never offers a split.
    const std::pair<const char*, bool> cases[] = {{"octree", true}, {"none", false}, {"mesh", false}, {"node", false}};
    for (const auto& [unit, offered] : cases) {
        SCOPED_TRACE(unit);
        auto input = makeInput({}, unit);
        SubScene scene(input.get());
        EXPECT_EQ(scene.canSplit(), offered);
    }
    EXPECT_FALSE(SubScene(nullptr).canSplit());
}

}  // namespace
}  // namespace QUVA
