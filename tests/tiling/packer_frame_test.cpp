// The tile packer's global box, world placement of model points, tile frame and local box.

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "input/GeoHelpers.h"
#include "input/PropertyFile.h"
#include "output/SceneOutputConfig.h"
#include "subscene_test_support.h"
#include "tiling/SubScenePacker.h"

#include "../four_threads.h"

namespace QUVA {
namespace {

using testing_support::makeInput;

// An untextured piece (slot -1) with the given triangles.
std::shared_ptr<MyMesh> makePiece(const std::vector<std::array<double, 3>>& positions,
                                  const std::vector<std::array<int, 3>>& faces) {
    auto piece = std::make_shared<MyMesh>();
    for (const auto& p : positions) piece->addVertex(p[0], p[1], p[2]);
    for (const auto& f : faces) piece->addFace(f[0], f[1], f[2]);
    piece->textures.push_back("");
    piece->setMeshAttribute("matidx", -1);
    return piece;
}

const std::vector<std::array<double, 3>> kBlock = {
    {0, 0, 0}, {100, 0, 0}, {100, 50, 0}, {0, 50, 20}, {40, 10, 5}, {60, 30, 15}};
const std::vector<std::array<int, 3>> kBlockFaces = {{0, 1, 2}, {0, 2, 3}, {3, 4, 5}};

osg::BoundingBoxd worldBox(const AssimpInput& input, const std::vector<std::array<double, 3>>& points) {
    osg::BoundingBoxd box;
    for (const auto& p : points) box.expandBy(input.toEcef(osg::Vec3d(p[0], p[1], p[2])));
    return box;
}

void expectBoxNear(const osg::BoundingBoxd& a, const osg::BoundingBoxd& b, double tolerance) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(a._min[k], b._min[k], tolerance) << "min " << k;
        EXPECT_NEAR(a._max[k], b._max[k], tolerance) << "max " << k;
    }
}

TEST(PackerFrame, GlobalBoxFrameAndLocalBox) {
    auto input = makeInput({});
    auto scene = std::make_shared<SubScene>(input.get());
    auto piece = makePiece(kBlock, kBlockFaces);
    ASSERT_TRUE(scene->addMesh(piece.get()));
    SceneOutputConfig config;

    SubScenePacker packer(&config, scene);
    EXPECT_EQ(packer.input, input.get());
    EXPECT_EQ(packer.config, &config);
    const osg::BoundingBoxd expected = worldBox(*input, kBlock);
    expectBoxNear(packer.globleBox, expected, 0);
    EXPECT_TRUE(packer.globleBoxCenterENU.isIdentity());
    EXPECT_FALSE(packer.localBox.valid());

    EXPECT_FALSE(packer.pack(0, &config));  // untextured, nothing simplified: nothing lost

    // The frame is the east-north-up frame at the global box's centre; its inverse maps back.
    const osg::Matrixd frame = enuFromEcef(expected.center());
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(packer.globleBoxCenterENU(r, c), frame(r, c));
    const osg::Vec3d origin = expected.center() * packer.globleBoxCenterENUInverse;
    EXPECT_NEAR(origin.length(), 0, 1e-6);

    // Local box: every copied vertex in the tile frame, computed in double precision.
    osg::BoundingBoxd local;
    for (const auto& p : kBlock) local.expandBy(input->toEcef(osg::Vec3d(p[0], p[1], p[2])) * packer.globleBoxCenterENUInverse);
    expectBoxNear(packer.localBox, local, 1e-9);
    // Near the model origin the tile frame is almost the model's own ENU frame: extents are kept.
    EXPECT_NEAR(packer.localBox.xMax() - packer.localBox.xMin(), 100, 0.01);
    EXPECT_NEAR(packer.localBox.yMax() - packer.localBox.yMin(), 50, 0.01);
    EXPECT_NEAR(packer.localBox.zMax() - packer.localBox.zMin(), 20, 0.01);

    // Stored vertices are the single-precision local positions, with their source positions.
    ASSERT_TRUE(packer.simpledScene);
    ASSERT_EQ(packer.simpledScene->meshes.size(), 1u);
    const SimpledMesh& copy = *packer.simpledScene->meshes[0];
    ASSERT_EQ(copy.vertices.size(), kBlock.size());
    for (size_t k = 0; k < kBlock.size(); ++k) {
        const auto& p = kBlock[k];
        const osg::Vec3d l = input->toEcef(osg::Vec3d(p[0], p[1], p[2])) * packer.globleBoxCenterENUInverse;
        EXPECT_EQ(copy.vertices[k].x, float(l.x()));
        EXPECT_EQ(copy.vertices[k].y, float(l.y()));
        EXPECT_EQ(copy.vertices[k].z, float(l.z()));
        EXPECT_EQ(copy.vertices[k].srcidx, k);
    }
    ASSERT_EQ(copy.faces.size(), kBlockFaces.size());
    EXPECT_EQ(copy.faces[1][2], 3u);
    EXPECT_EQ(copy.entry, &scene->meshes[0]);
}

TEST(PackerFrame, PropertyPlacementOfTheEmptyName) {
    auto input = makeInput({});
    osg::BoundingBoxd modelBox(osg::Vec3d(-10, 2, -4), osg::Vec3d(30, 12, 6));
    input->boxes[""] = modelBox;
    SceneOutputConfig config;
    config.property = std::make_shared<PropertyFile>();
    auto feature = std::make_shared<PropertyFile::Feature>();
    feature->matrix = enuFromLonLatHeight(116.39123, 39.90691, 50);
    config.property->features[""] = feature;

    auto scene = std::make_shared<SubScene>(input.get());
    SubScenePacker packer(&config, scene);
    const osg::Vec3d p(1, 3, 5);
    // x and z from the box centre (10, 1), y from its lowest point 2; then y-up to z-up.
    const osg::Vec3d expected = osg::Vec3d(1 - 10, -(5 - 1), 3 - 2) * feature->matrix;
    const osg::Vec3d got = packer.toWorld("", p);
    EXPECT_NEAR((got - expected).length(), 0, 1e-6);

    // No box under the name: the property file is not asked.
    EXPECT_NEAR((packer.toWorld("other", p) - input->toEcef(p)).length(), 0, 1e-9);

    // A property file without a placement for the name: toEcef.
    config.property->features.clear();
    EXPECT_NEAR((packer.toWorld("", p) - input->toEcef(p)).length(), 0, 1e-9);
    // No property file at all: toEcef.
    config.property.reset();
    EXPECT_NEAR((packer.toWorld("", p) - input->toEcef(p)).length(), 0, 1e-9);
}

TEST(PackerFrame, ClippedCopiesOnlyAndShortCopies) {
    auto input = makeInput({});
    auto scene = std::make_shared<SubScene>(input.get());
    auto pieceA = makePiece(kBlock, kBlockFaces);
    auto pieceB = makePiece({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    MeshEntry entryA, entryB, entryC;
    entryA.mesh = pieceA.get();
    entryB.mesh = pieceB.get();
    entryC.mesh = pieceA.get();
    scene->interact_meshes = {entryA, entryB, entryC};
    // Copy 0: two vertices far off (counted in the box, never copied).
    auto* shortCopy = new MyMesh();
    shortCopy->addVertex(500, 500, 500);
    shortCopy->addVertex(501, 500, 500);
    // Copy 1: vertices but no live triangle.
    auto* noTriangle = new MyMesh();
    for (int k = 0; k < 3; ++k) noTriangle->addVertex(k, 1, 0);
    noTriangle->addFace(0, 1, 2);
    noTriangle->deleteFace(0);
    // Copy 2: one triangle with a deleted one before it.
    auto* good = new MyMesh();
    for (const auto& p : std::vector<std::array<double, 3>>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}})
        good->addVertex(p[0], p[1], p[2]);
    good->vert[3].T.u = 0.75;
    good->vert[3].T.v = 0.25;
    good->addFace(0, 1, 2);
    good->addFace(1, 3, 2);
    good->deleteFace(0);
    for (MyMesh* copy : {shortCopy, noTriangle, good}) scene->interact_vcgmeshes.emplace_back(copy);

    SceneOutputConfig config;
    SubScenePacker packer(&config, scene);
    const osg::BoundingBoxd expected =
        worldBox(*input, {{500, 500, 500}, {501, 500, 500}, {0, 1, 0}, {1, 1, 0}, {2, 1, 0},
                          {0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {10, 10, 0}});
    expectBoxNear(packer.globleBox, expected, 0);

    packer.globleBoxCenterENU = enuFromEcef(packer.globleBox.center());
    packer.globleBoxCenterENUInverse = osg::Matrixd::inverse(packer.globleBoxCenterENU);
    auto copied = packer.copySrc(scene, 0, &config);
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->meshes.size(), 1u);
    const SimpledMesh& m = *copied->meshes[0];
    EXPECT_EQ(m.entry, &scene->interact_meshes[2]);  // stays paired with its own entry
    EXPECT_EQ(m.vertices.size(), 4u);
    ASSERT_EQ(m.faces.size(), 1u);
    EXPECT_EQ(m.faces[0], (std::array<uint32_t, 3>{1, 3, 2}));
    ASSERT_EQ(m.texcoords.size(), 4u);
    EXPECT_EQ(m.texcoords[3][0], 0.75f);
    EXPECT_EQ(m.texcoords[3][1], 0.25f);
    EXPECT_EQ(m.usedMaterialIndex, 0);
    EXPECT_EQ(packer.usedMaterials.size(), 1u);
    // The local box holds only copied vertices.
    EXPECT_LT(packer.localBox.xMax() - packer.localBox.xMin(), 20);
}

TEST(PackerFrame, NothingToCopy) {
    auto input = makeInput({});
    auto scene = std::make_shared<SubScene>(input.get());
    auto* lonely = new MyMesh();
    lonely->addVertex(0, 0, 0);
    lonely->addVertex(1, 0, 0);
    MeshEntry entry;
    scene->interact_meshes = {entry};
    scene->interact_vcgmeshes.emplace_back(lonely);
    SceneOutputConfig config;
    SubScenePacker packer(&config, scene);
    EXPECT_TRUE(packer.pack(0, &config));
    EXPECT_FALSE(packer.simpledScene);
    EXPECT_TRUE(packer.packedMeshes.empty());
    EXPECT_TRUE(packer.packedMaterials.empty());
    EXPECT_TRUE(packer.usedMaterials.empty());

    // A sub-scene without any vertex: empty global box, identity frame, nothing copied.
    auto empty = std::make_shared<SubScene>(input.get());
    SubScenePacker emptyPacker(&config, empty);
    EXPECT_FALSE(emptyPacker.globleBox.valid());
    EXPECT_TRUE(emptyPacker.pack(0, &config));
    EXPECT_TRUE(emptyPacker.globleBoxCenterENU.isIdentity());
}

TEST(PackerFrame, GlobalBoxOnThreadsMatchesOnePassOverThePoints) {
    // Several runs of points per mesh, an inside mesh and a clipped copy: zeros of both signs (one pass
    // keeps the first one met) and NaN on one axis of some points (that axis only ignores them).
    // Without an input the points are their own world positions; with one, they go to ECEF.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto inside = std::make_shared<MyMesh>();
    for (int k = 0; k < 150000; ++k) {
        const double zero = k < 70000 ? 0.0 : -0.0;
        inside->addVertex(k % 5 == 0 ? zero : 0.001 * k, k % 97 == 3 ? nan : 0.5 * (k % 400), k % 7 == 0 ? -zero : 2.0);
    }
    inside->addFace(0, 1, 2);
    inside->textures.push_back("");
    inside->setMeshAttribute("matidx", -1);
    auto clipped = std::make_unique<MyMesh>();
    for (int k = 0; k < 80000; ++k) clipped->addVertex(-0.0, -0.25 * (k % 300), k % 2 ? 0.0 : -0.0);

    const auto sameBits = [](const osg::BoundingBoxd& a, const osg::BoundingBoxd& b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (bool georeferenced : {false, true}) {
        std::shared_ptr<AssimpInput> input = georeferenced ? makeInput({}) : nullptr;
        auto scene = std::make_shared<SubScene>(input.get());
        scene->meshes.push_back(MeshEntry{});
        scene->meshes.back().mesh = inside.get();
        scene->interact_meshes.push_back(MeshEntry{});
        scene->interact_vcgmeshes.push_back(std::make_unique<MyMesh>(*clipped));
        SceneOutputConfig config;
        osg::BoundingBoxd expected;
        const SubScenePacker plain(&config, scene);
        for (const MyMesh* mesh : {inside.get(), clipped.get()})
            for (const MyVertex& v : mesh->vert) expected.expandBy(plain.toWorld(kObjectName, osg::Vec3d(v.P[0], v.P[1], v.P[2])));
        const SubScenePacker threaded(&config, scene, testsupport::onFourThreads);
        SCOPED_TRACE(georeferenced ? "in ECEF" : "without an input");
        EXPECT_TRUE(sameBits(plain.globleBox, expected));
        EXPECT_TRUE(sameBits(threaded.globleBox, expected));
        if (!georeferenced) {
            EXPECT_FALSE(std::signbit(expected.xMin()));  // the first zero met
            EXPECT_TRUE(std::signbit(expected.zMin()));
        }
    }
}

}  // namespace
}  // namespace QUVA
