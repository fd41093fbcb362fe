// Texture statistics of the copy: texel boxes, the level scale and the reduced flag.

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "input/GeoHelpers.h"
#include "output/SceneOutputConfig.h"
#include "subscene_test_support.h"
#include "tiling/SubScenePacker.h"

#include "../four_threads.h"

namespace QUVA {
namespace {

using testing_support::makeInput;
using testing_support::makeTexture;

// A textured piece: right triangle with legs `leg` (face radius leg / sqrt(2)) and texture
// coordinates (u0, v0), (u0 + du, v0), (u0, v0 + dv).
std::shared_ptr<MyMesh> makeTexturedPiece(double leg, double u0, double v0, double du, double dv, int slot = 0) {
    auto piece = std::make_shared<MyMesh>();
    const double uv[3][2] = {{u0, v0}, {u0 + du, v0}, {u0, v0 + dv}};
    piece->addVertex(0, 0, 0);
    piece->addVertex(leg, 0, 0);
    piece->addVertex(0, leg, 0);
    for (int k = 0; k < 3; ++k) {
        piece->vert[k].T.u = uv[k][0];
        piece->vert[k].T.v = uv[k][1];
    }
    piece->addFace(0, 1, 2);
    piece->textures.push_back(slot >= 0 ? "t.png" : "");
    piece->setMeshAttribute("matidx", slot);
    return piece;
}

void setFrame(SubScenePacker& packer) {
    packer.globleBoxCenterENU = enuFromEcef(packer.globleBox.center());
    packer.globleBoxCenterENUInverse = osg::Matrixd::inverse(packer.globleBoxCenterENU);
}

struct StatsCase {
    const char* name;
    bool lod;
    int level;
    double geometricError;
    double du, dv;  // texture extent of the triangle
    int slot;       // -1: untextured
    bool reduced;
    double scale;
};

TEST(PackerTextureStats, ReducedFlagAndLevelScale) {
    // Triangle of legs 10: radius(F) = 5 * sqrt(2) = 7.07; factor 16; texture 1024 x 1024.
    // ratio = 7.07 * 16 / g / 1024 = 0.1105 / g.
    const std::vector<StatsCase> cases = {
        {"fine error: ratio above 1, clamped, not reduced", true, 2, 0.1, 0.5, 0.5, 0, false, 1.0},
        {"ratio 0.1105 / 0.13 = 0.85 is not reduced", true, 2, 0.13, 0.5, 0.5, 0, false, 1.0},
        {"ratio 0.1105 / 0.15 = 0.74 is reduced", true, 2, 0.15, 0.5, 0.5, 0, true, 1.0},
        {"level 0 scale", true, 0, 1.0, 0.5, 0.5, 0, true, 0.15},
        {"level 1 scale", true, 1, 1.0, 0.5, 0.5, 0, true, 0.4},
        {"level 5 scale", true, 5, 0.1, 0.5, 0.5, 0, false, 1.0},
        {"LOD off: scale 1 at level 0", false, 0, 1.0, 0.5, 0.5, 0, true, 1.0},
        {"error 0: any texel extent drives the ratio to 1", false, 0, 0.0, 0.5, 0.5, 0, false, 1.0},
        {"no texel extent: ratio 0, reduced, level scale kept", true, 1, 0.1, 0, 0, 0, true, 0.4},
        {"no texel extent with error 0", false, 0, 0.0, 0, 0, 0, true, 1.0},
        {"untextured: scale 0, never reduced", true, 0, 100.0, 0.5, 0.5, -1, false, 0.0},
    };
    for (const StatsCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto input = makeInput({makeTexture("t.png", 1024, 1024)});
        input->LOD = tc.lod;
        auto scene = std::make_shared<SubScene>(input.get());
        scene->level = int16_t(tc.level);
        auto piece = makeTexturedPiece(10, 0.25, 0.25, tc.du, tc.dv, tc.slot);
        ASSERT_TRUE(scene->addMesh(piece.get()));
        SceneOutputConfig config;
        SubScenePacker packer(&config, scene);
        setFrame(packer);

        auto copied = packer.copySrc(scene, tc.geometricError, &config);
        ASSERT_TRUE(copied);
        ASSERT_EQ(copied->meshes.size(), 1u);
        const SimpledMesh& m = *copied->meshes[0];
        EXPECT_EQ(packer.reduced, tc.reduced);
        EXPECT_DOUBLE_EQ(m.textureScale, tc.scale);
        EXPECT_TRUE(m.texcoords.empty());
        if (tc.slot < 0) {
            EXPECT_FALSE(m.texelBox.valid());
            continue;
        }
        // Texel box over every corner: (u * W, v * H, 0).
        EXPECT_DOUBLE_EQ(m.texelBox.xMin(), 256);
        EXPECT_DOUBLE_EQ(m.texelBox.yMin(), 256);
        EXPECT_DOUBLE_EQ(m.texelBox.xMax(), 256 + tc.du * 1024);
        EXPECT_DOUBLE_EQ(m.texelBox.yMax(), 256 + tc.dv * 1024);
        EXPECT_EQ(m.texelBox.zMin(), 0);
        EXPECT_EQ(m.texelBox.zMax(), 0);
        // The record registered for the mesh carries the same scale and box.
        ASSERT_EQ(packer.usedMaterials.size(), 1u);
        EXPECT_DOUBLE_EQ(packer.usedMaterials[0].textureScale, m.textureScale);
        EXPECT_EQ(packer.usedMaterials[0].texelBox._max, m.texelBox._max);
    }
}

TEST(PackerTextureStats, ClippedCopyUsesItsOwnTexcoords) {
    auto texture = makeTexture("t.png", 512, 256);
    auto input = makeInput({texture});
    auto scene = std::make_shared<SubScene>(input.get());
    auto piece = makeTexturedPiece(10, 0, 0, 1, 1);
    ASSERT_TRUE(scene->addMesh(piece.get()));
    // The crossing entry keeps the piece's record; its clipped copy has coordinates of its own.
    scene->interact_meshes.push_back(scene->meshes[0]);
    scene->meshes.clear();
    auto* clipped = new MyMesh();
    const double uv[4][2] = {{0.5, 0.5}, {0.75, 0.5}, {0.5, 0.625}, {2.0, -1.0}};
    for (int k = 0; k < 4; ++k) {
        clipped->addVertex(k == 1 ? 5 : 0, k == 2 ? 5 : 0, 0);
        clipped->vert[k].T.u = uv[k][0];
        clipped->vert[k].T.v = uv[k][1];
    }
    clipped->addFace(0, 1, 2);  // vertex 3 is used by no triangle
    scene->interact_vcgmeshes.emplace_back(clipped);

    SceneOutputConfig config;
    SubScenePacker packer(&config, scene);
    setFrame(packer);
    auto copied = packer.copySrc(scene, 0.01, &config);
    ASSERT_TRUE(copied);
    const SimpledMesh& m = *copied->meshes[0];
    ASSERT_EQ(m.texcoords.size(), 4u);
    EXPECT_EQ(m.texcoords[1][0], 0.75f);
    // Only triangle corners count: vertex 3 (2.0, -1.0) stays outside the texel box.
    EXPECT_DOUBLE_EQ(m.texelBox.xMin(), 256);
    EXPECT_DOUBLE_EQ(m.texelBox.xMax(), 384);
    EXPECT_DOUBLE_EQ(m.texelBox.yMin(), 128);
    EXPECT_DOUBLE_EQ(m.texelBox.yMax(), 160);
}

TEST(PackerTextureStats, UsedMaterialIndexFollowsCopyOrder) {
    auto input = makeInput({makeTexture("t.png", 64, 64)});
    auto scene = std::make_shared<SubScene>(input.get());
    std::vector<std::shared_ptr<MyMesh>> pieces;
    for (int k = 0; k < 3; ++k) {
        pieces.push_back(makeTexturedPiece(1 + k, 0, 0, 1, 1, k == 1 ? -1 : 0));
        ASSERT_TRUE(scene->addMesh(pieces.back().get()));
    }
    SceneOutputConfig config;
    SubScenePacker packer(&config, scene);
    setFrame(packer);
    auto copied = packer.copySrc(scene, 1, &config);
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->meshes.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(copied->meshes[k]->usedMaterialIndex, k);
        EXPECT_EQ(copied->meshes[k]->entry, &scene->meshes[k]);
        EXPECT_EQ(packer.usedMaterials[k].material, scene->meshes[k].material);
    }
}

// Bit for bit: a zero's sign counts.
bool sameBits(const osg::BoundingBoxd& a, const osg::BoundingBoxd& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The plain rule over a copied mesh: every texel into one box in order, and the largest ratio of a
// triangle's size in the tile to its size in the texture (texture 1000 wide, factor 16).
struct PlainStats {
    osg::BoundingBoxd texelBox;
    double largest = 0;
};

PlainStats plainStats(const SimpledMesh& m, const MyMesh& piece, double geometricError) {
    PlainStats s;
    for (const auto& tri : m.faces) {
        osg::BoundingBoxd F, T;
        for (uint32_t v : tri) {
            const SimpledVertex& sv = m.vertices[v];
            F.expandBy(osg::Vec3d(sv.x, sv.y, sv.z));
            const osg::Vec3d texel(piece.vert[sv.srcidx].T.u * 1000, piece.vert[sv.srcidx].T.v * 700, 0);
            T.expandBy(texel);
            s.texelBox.expandBy(texel);
        }
        if (boxHalfDiagonal(T) > 0) s.largest = std::max(s.largest, boxHalfDiagonal(F) * 16 / geometricError / 1000);
    }
    return s;
}

TEST(PackerTextureStats, CopyOnThreadsMatchesOnePassOverThePoints) {
    // A grid of 300 x 300 vertices (several runs of the copy's loops) whose texture coordinates at
    // u = 0 are +0 in the first rows and -0 in the last ones: one pass keeps the zero met first, and
    // so must runs joined in order. Slightly tilted, so the frame's rounding reaches every coordinate.
    // Last, one large triangle across the grid, in the last run: only it reaches the threshold at
    // some errors.
    const int n = 300;
    auto piece = std::make_shared<MyMesh>();
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int v = piece->addVertex(0.5 * x, 0.5 * y, 0.01 * x - 0.02 * y);
            piece->vert[v].T.u = x == 0 ? (y < n / 2 ? 0.0 : -0.0) : double(x) / n;
            piece->vert[v].T.v = double(y) / n;
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            const int a = y * n + x;
            piece->addFace(a, a + 1, a + n + 1);
            piece->addFace(a, a + n + 1, a + n);
        }
    piece->addFace(0, n - 1, n * n - 1);
    piece->textures.push_back("t.png");
    piece->setMeshAttribute("matidx", 0);

    auto input = makeInput({makeTexture("t.png", 1000, 700)});
    auto scene = std::make_shared<SubScene>(input.get());
    scene->level = 3;
    ASSERT_TRUE(scene->addMesh(piece.get()));
    SceneOutputConfig config;

    SubScenePacker plain(&config, scene);
    setFrame(plain);
    osg::BoundingBoxd localBox;
    for (const MyVertex& v : piece->vert)
        localBox.expandBy(plain.toWorld(kObjectName, osg::Vec3d(v.P[0], v.P[1], v.P[2])) * plain.globleBoxCenterENUInverse);

    // The errors at which the largest small triangle and the large one have the ratio 0.8 exactly,
    // as far as doubles tell, and errors around them: the flag must flip where the plain rule's does.
    double smallAt = 0, largeAt = 0;
    {
        SubScenePacker probe(&config, scene);
        setFrame(probe);
        auto copied = probe.copySrc(scene, 1, &config);
        ASSERT_TRUE(copied);
        const SimpledMesh& m = *copied->meshes[0];
        for (size_t t = 0; t < m.faces.size(); ++t) {
            osg::BoundingBoxd F;
            for (uint32_t v : m.faces[t]) F.expandBy(osg::Vec3d(m.vertices[v].x, m.vertices[v].y, m.vertices[v].z));
            const double at = boxHalfDiagonal(F) * 16 / 0.8 / 1000;
            if (t + 1 < m.faces.size()) smallAt = std::max(smallAt, at);
            else largeAt = at;
        }
    }
    const std::vector<double> errors = {0.05,
                                        smallAt,
                                        std::nextafter(smallAt, 0.0),
                                        std::nextafter(smallAt, 1e9),
                                        smallAt * 1.005,
                                        largeAt * 0.5,
                                        largeAt,
                                        std::nextafter(largeAt, 0.0),
                                        std::nextafter(largeAt, 1e9),
                                        largeAt * 1.02,
                                        largeAt * 1e3};
    for (double error : errors) {
        const PlainStats expected = [&] {
            SubScenePacker probe(&config, scene);
            setFrame(probe);
            auto copied = probe.copySrc(scene, error, &config);
            return plainStats(*copied->meshes[0], *piece, error);
        }();
        for (bool threads : {false, true}) {
            SCOPED_TRACE(std::string(threads ? "on four threads" : "on one thread") + ", error " + std::to_string(error));
            SubScenePacker packer(&config, scene);
            setFrame(packer);
            if (threads) packer.parallelFor = testsupport::onFourThreads;
            auto copied = packer.copySrc(scene, error, &config);
            ASSERT_TRUE(copied);
            const SimpledMesh& m = *copied->meshes[0];
            ASSERT_EQ(m.vertices.size(), piece->vert.size());
            ASSERT_EQ(m.faces.size(), piece->face.size());
            for (size_t t = 0; t < m.faces.size(); ++t)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(m.faces[t][c], uint32_t(piece->face[t].V[c]));
            for (size_t v = 0; v < m.vertices.size(); ++v) ASSERT_EQ(m.vertices[v].srcidx, v);
            EXPECT_TRUE(sameBits(packer.localBox, localBox));
            EXPECT_TRUE(sameBits(m.texelBox, expected.texelBox));
            EXPECT_FALSE(std::signbit(m.texelBox.xMin()));  // the first zero met
            // The ratio only shows through the reduced flag: below 0.8, the tile counts as reduced.
            EXPECT_EQ(packer.reduced, std::min(1.0, expected.largest) < 0.8);
        }
    }
}

TEST(PackerTextureStats, CopyKeepsOnlyLiveFacesOfExistingVertices) {
    // Runs of the copy's loops where faces are deleted or name missing vertices: the copy keeps the
    // others in order, on one thread and on four.
    const int count = 200000;
    auto piece = std::make_shared<MyMesh>();
    for (int v = 0; v < 1000; ++v) piece->addVertex(v, v % 7, 0);
    SimpledFaces expected;
    for (int f = 0; f < count; ++f) {
        const int a = f % 998;
        const bool missing = f % 13 == 5 || (f > 70000 && f < 140000 && f % 3 == 0);
        piece->addFace(a, a + 1, missing ? 1000 + f % 5 : a + 2);
        if (f % 11 == 3) piece->face.back().flags |= MyFlags::DELETED;
        else if (!missing) expected.push_back({uint32_t(a), uint32_t(a + 1), uint32_t(a + 2)});
    }
    piece->textures.push_back("");
    piece->setMeshAttribute("matidx", -1);
    auto input = makeInput({});
    auto scene = std::make_shared<SubScene>(input.get());
    scene->meshes.push_back(MeshEntry{});
    scene->meshes.back().mesh = piece.get();
    SceneOutputConfig config;
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "on four threads" : "on one thread");
        SubScenePacker packer(&config, scene);
        setFrame(packer);
        if (threads) packer.parallelFor = testsupport::onFourThreads;
        auto copied = packer.copySrc(scene, 1, &config);
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->meshes[0]->faces, expected);
    }
}

}  // namespace
}  // namespace QUVA
