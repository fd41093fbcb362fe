// Packing a tile end to end: the sections, the clean-up of empty meshes and unused materials, the
// clear, and inputs that must go through without a crash.

#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/GeoHelpers.h"
#include "output/SceneOutputConfig.h"
#include "subscene_test_support.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

namespace QUVA {
namespace {

using testing_support::Corner;
using testing_support::Face;
using testing_support::makeInput;
using testing_support::makeLoadedMesh;
using testing_support::makeTexture;

MyMesh* clippedTriangle(double x, bool brokenFace) {
    auto* m = new MyMesh();
    m->addVertex(x, 0, 0);
    m->addVertex(x + 4, 0, 0);
    m->addVertex(x, 4, 0);
    if (brokenFace)
        m->addFace(0, 1, 7);  // names a vertex the copy does not have: no usable triangle
    else
        m->addFace(0, 1, 2);
    return m;
}

TEST(PackerPack, UnusedMaterialIsDroppedAndIndicesRenumbered) {
    auto input = makeInput({});
    std::vector<std::shared_ptr<AssimpMaterial>> materials;
    auto scene = std::make_shared<SubScene>(input.get());
    for (int k = 0; k < 3; ++k) {
        auto material = std::make_shared<AssimpMaterial>();
        material->diffuse[0] = 0.2 * k;  // three distinct materials
        materials.push_back(material);
        MeshEntry entry;
        entry.material = material.get();
        scene->interact_meshes.push_back(entry);
        scene->interact_vcgmeshes.emplace_back(clippedTriangle(10.0 * k, k == 1));
    }
    SceneOutputConfig config;
    SubScenePacker packer(&config, scene);
    EXPECT_FALSE(packer.pack(0, &config));

    // Material 1 only had the mesh without triangles: both are gone, material 2 became 1.
    ASSERT_EQ(packer.packedMeshes.size(), 2u);
    ASSERT_EQ(packer.packedMaterials.size(), 2u);
    EXPECT_EQ(packer.packedMeshes[0]->materialIndex, 0);
    EXPECT_EQ(packer.packedMeshes[1]->materialIndex, 1);
    EXPECT_DOUBLE_EQ(packer.packedMaterials[0]->diffuse[0], 0.0);
    EXPECT_DOUBLE_EQ(packer.packedMaterials[1]->diffuse[0], 0.4);
    for (const auto& mesh : packer.packedMeshes) {
        EXPECT_FALSE(mesh->positions.empty());
        EXPECT_FALSE(mesh->indices.empty());
    }
}

TEST(PackerPack, SimplifyModesLeaveMeshesAsCopied) {
    for (const char* mode : {"none", "before", "after"}) {
        SCOPED_TRACE(mode);
        auto input = makeInput({});
        input->simplifyMesh = mode;
        std::unique_ptr<MyMesh> mesh(makeLoadedMesh(
            {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}},
            {{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, -1}, {{{0, 0, 0}, {2, 0, 0}, {3, 0, 0}}, -1}}, {}));
        input->mesh = std::move(mesh);
        SubSceneSplitor splitor;
        ASSERT_TRUE(splitor.inputMesh(input.get()));
        SceneOutputConfig config;
        SubScenePacker packer(&config, splitor.scenes[0]);
        // Two triangles are never simplified before packing; after packing the simplification runs
        // (its border vertices are locked, so nothing goes) and reports the tile as reduced.
        EXPECT_EQ(packer.pack(5.0, &config), std::string(mode) == "after");
        ASSERT_EQ(packer.packedMeshes.size(), 1u);
        EXPECT_EQ(packer.packedMeshes[0]->positions.size(), 4u);
        EXPECT_EQ(packer.packedMeshes[0]->indices.size(), 6u);
        EXPECT_TRUE(packer.packedMeshes[0]->texcoords.empty());
        ASSERT_EQ(packer.packedMaterials.size(), 1u);
        EXPECT_EQ(packer.packedMaterials[0]->textureIndex, -1);
        EXPECT_TRUE(packer.textures.empty());
    }
}

TEST(PackerPack, ClearKeepsFrameBoxesAndReduced) {
    auto texture = makeTexture("t.png", 4, 4, 100, true);
    auto input = makeInput({texture});
    std::unique_ptr<MyMesh> mesh(makeLoadedMesh(
        {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, {{{{0, 0, 0}, {1, 1, 0}, {2, 1, 1}}, 0}}, {"t.png"}));
    input->mesh = std::move(mesh);
    SubSceneSplitor splitor;
    ASSERT_TRUE(splitor.inputMesh(input.get()));
    SceneOutputConfig config;
    SubScenePacker packer(&config, splitor.scenes[0]);
    // A coarse error level on the level-1 tile: the texture is scaled down.
    EXPECT_TRUE(packer.pack(50.0, &config));
    EXPECT_FALSE(packer.textures.empty());
    const osg::Matrixd frame = packer.globleBoxCenterENU;
    const osg::BoundingBoxd localBox = packer.localBox;

    packer.clear();
    ASSERT_TRUE(packer.simpledScene);
    EXPECT_TRUE(packer.simpledScene->meshes.empty());
    EXPECT_TRUE(packer.usedMaterials.empty());
    EXPECT_TRUE(packer.packedMaterials.empty());
    EXPECT_TRUE(packer.textures.empty());
    EXPECT_TRUE(packer.packedMeshes.empty());
    EXPECT_TRUE(packer.objectNames.empty());
    EXPECT_TRUE(packer.fileNames.empty());
    EXPECT_TRUE(packer.reduced);
    EXPECT_EQ(packer.globleBoxCenterENU, frame);
    EXPECT_EQ(packer.localBox._min, localBox._min);
    EXPECT_EQ(packer.localBox._max, localBox._max);
}

// A grid of n x n quads over one texture, with texture coordinates spread over [u0, u1].
MyMesh* texturedGrid(int n, double u0, double u1, int16_t slot) {
    std::vector<std::array<double, 3>> positions;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) positions.push_back({double(x), double(y), 0});
    auto uv = [&](int v) {
        const int x = v % (n + 1), y = v / (n + 1);
        return Corner{v, u0 + (u1 - u0) * x / n, u0 + (u1 - u0) * y / n};
    };
    std::vector<Face> faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            faces.push_back({{uv(a), uv(b), uv(c)}, slot});
            faces.push_back({{uv(a), uv(c), uv(d)}, slot});
        }
    return makeLoadedMesh(positions, faces, {"t.png"});
}

struct BadInputCase {
    const char* name;
    unsigned w, h;
    double u0, u1;
    int16_t slot;
    size_t textures;  // images made
    int clamp;        // clampS of the first image (1 atlas, 0 single resized texture)
};

TEST(PackerPack, BadInputsGoThrough) {
    const std::vector<BadInputCase> cases = {
        {"1 x 1 texture", 1, 1, 0, 1, 0, 1, 1},
        {"coordinates far outside 0..1 get a single resized texture", 64, 64, -300, 4000, 0, 1, 0},
        {"model without textures", 0, 0, 0, 1, -1, 0, -1},
    };
    for (const BadInputCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::shared_ptr<AssimpTexture>> textures;
        if (tc.slot >= 0) textures.push_back(makeTexture("t.png", tc.w, tc.h, 100, true));
        auto input = makeInput(textures);
        std::unique_ptr<MyMesh> mesh(texturedGrid(8, tc.u0, tc.u1, tc.slot));
        // Degenerate triangles mixed in: a repeated position.
        mesh->addVertex(0, 0, 0);
        const int degenerate = mesh->addFace(0, int(mesh->vert.size()) - 1, 1);
        mesh->face[degenerate].texIndex = tc.slot;
        const MyFaceWedges first = mesh->faceWedges(0);
        mesh->editFaceWedges(size_t(degenerate)) = {first[0], first[0], first[1]};
        input->mesh = std::move(mesh);

        SubSceneSplitor splitor;
        ASSERT_TRUE(splitor.inputMesh(input.get()));
        SceneOutputConfig config;
        SubScenePacker packer(&config, splitor.scenes[0]);
        packer.pack(3.0, &config);
        ASSERT_EQ(packer.textures.size(), tc.textures);
        if (tc.textures > 0) {
            EXPECT_EQ(packer.textures[0]->clampS, tc.clamp);
        }
        ASSERT_FALSE(packer.packedMeshes.empty());
        size_t triangles = 0;
        for (const auto& m : packer.packedMeshes) {
            triangles += m->indices.size() / 3;
            EXPECT_EQ(m->texcoords.empty(), tc.slot < 0);
            // Atlas coordinates stay in the image; a single resized texture keeps the source's.
            for (const auto& t : m->texcoords) {
                EXPECT_GE(t[0], std::min(0.0, tc.u0) - 1e-6);
                EXPECT_LE(t[0], std::max(1.0, tc.u1) + 1e-6);
            }
        }
        // The flat grid is simplified before packing (e = 9): its interior goes, its 32 border
        // vertices stay, so between the 30 triangles of that polygon and the source's 129.
        EXPECT_LT(triangles, 8u * 8u * 2u + 1u);
        EXPECT_GE(triangles, 30u);
    }
}

TEST(PackerPack, DecimationLanesAreTheLargestMeshesThatHoldHalfTheFaces) {
    struct Case {
        std::vector<size_t> faces;
        size_t lanes;
    };
    const Case cases[] = {
        {{}, 2},
        {{100}, 2},
        {{5, 5, 5, 5}, 2},                  // the terrain's four pieces: two at a time
        {{501, 500, 500, 499}, 2},          // nearly equal: the two largest pass half
        {{90, 5, 5}, 2},                    // one piece holds most: never fewer than two
        {{30, 20, 20, 10, 10, 10}, 2},      // 30 + 20 is half
        {{10, 10, 10, 10, 10, 40, 10}, 2},  // 40 and 10 are exactly half
        {{20, 20, 20, 20, 20}, 3},          // two hold 40 %: a third is needed
        {std::vector<size_t>(40, 7), 20},   // many equal pieces: half of them
        {{0, 0, 0}, 2},                     // nothing to decimate
    };
    for (const Case& c : cases) {
        std::string name;
        for (size_t f : c.faces) name += std::to_string(f) + " ";
        SCOPED_TRACE(name);
        EXPECT_EQ(decimationLanes(c.faces), c.lanes);
    }
}

}  // namespace
}  // namespace QUVA
