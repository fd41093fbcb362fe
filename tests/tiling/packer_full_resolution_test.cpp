// A tile at the source's resolution, the texture scale as lost detail, and the deviation measured
// after simplification.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "input/GeoHelpers.h"
#include "output/SceneOutputConfig.h"
#include "subscene_test_support.h"
#include "tiling/NearestTriangle.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {
namespace {

using testing_support::Corner;
using testing_support::Face;
using testing_support::makeInput;
using testing_support::makeLoadedMesh;
using testing_support::makeTexture;

// A curved, textured n x n grid of unit quads (one texture chart), z up: a hill `height` high.
MyMesh* texturedHill(int n, double height) {
    std::vector<std::array<double, 3>> positions;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            // The height is `height` at the centre and falls to 0 at the corners: for n = 16 and
            // height 4, the centre vertex is at z = 4, and a corner has dx² + dy² = 128 = n²/2, so
            // z = 0.
            const double dx = x - n / 2.0, dy = y - n / 2.0;
            positions.push_back({double(x), double(y), height * (1 - (dx * dx + dy * dy) / (n * n / 2.0))});
        }
    // Vertex index v sits at column v % (n + 1) and row v / (n + 1), so u and v span [0, 1] over
    // the grid. For n = 16, vertex 18 is column 1, row 1, which gives (1/16, 1/16).
    auto uv = [&](int v) { return Corner{v, double(v % (n + 1)) / n, double(v / (n + 1)) / n}; };
    std::vector<Face> faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // a is a quad's lower-left vertex, b its right neighbour, c the vertex above b and d
            // the one above a. Each quad gives two slot-0 triangles, 2n² in all: 512 for n = 16,
            // the count the tests compare against.
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            faces.push_back({{uv(a), uv(b), uv(c)}, 0});
            faces.push_back({{uv(a), uv(c), uv(d)}, 0});
        }
    return makeLoadedMesh(positions, faces, {"t.png"});
}

// The packer keeps pointers to `config` and to the splitor's scene. Keeping them in one
// heap-allocated struct holds them alive at fixed addresses for as long as the packer is used.
struct Packed {
    std::shared_ptr<AssimpInput> input;
    SubSceneSplitor splitor;
    SceneOutputConfig config;
    std::unique_ptr<SubScenePacker> packer;
    bool reduced = false;
};

// The hill as the level-1 sub-scene of an input, set to `level`, packed at `errorLevel`.
std::unique_ptr<Packed> packHill(const char* mode, int level, double errorLevel, bool fullResolution,
                                 unsigned textureSide = 2, bool lod = true) {
    auto p = std::make_unique<Packed>();
    p->input = makeInput({makeTexture("t.png", textureSide, textureSide, 100, true)});
    p->input->simplifyMesh = mode;
    p->input->LOD = lod;
    p->input->mesh.reset(texturedHill(16, 4));
    EXPECT_TRUE(p->splitor.inputMesh(p->input.get()));
    // Takes the first scene the splitor made and then overrides its level and full-resolution
    // flag, so the same geometry can be packed under each case.
    auto scene = p->splitor.scenes.at(0);
    scene->level = int16_t(level);
    scene->fullResolution = fullResolution;
    p->packer = std::make_unique<SubScenePacker>(&p->config, scene);
    // Stores what `pack` returns, which the tests read as "the tile lost detail".
    p->reduced = p->packer->pack(errorLevel, &p->config);
    return p;
}

// Each packed mesh stores flat index triples, so its triangle count is indices / 3.
size_t triangles(const SubScenePacker& packer) {
    size_t n = 0;
    for (const auto& m : packer.packedMeshes) n += m->indices.size() / 3;
    return n;
}

TEST(PackerFullResolution, KeepsEveryTriangleAndTheWholeTexture) {
    struct Case {
        const char* name;
        const char* mode;
        bool fullResolution;
        bool simplified;
        double scale;
    };
    const std::vector<Case> cases = {
        {"before, level 0", "before", false, true, 0.15},
        {"before, level 0, full resolution", "before", true, false, 1.0},
        {"after, level 0", "after", false, true, 0.15},
        {"after, level 0, full resolution", "after", true, false, 1.0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto p = packHill(tc.mode, 0, 8.0, tc.fullResolution);
        const SubScenePacker& packer = *p->packer;
        // Without full resolution, error level 8 must drop below the source's 512 triangles; with
        // it, all 512 stay.
        EXPECT_EQ(triangles(packer) < 2 * 16 * 16u, tc.simplified) << triangles(packer);
        ASSERT_EQ(packer.usedMaterials.size(), 1u);
        EXPECT_DOUBLE_EQ(packer.usedMaterials[0].textureScale, tc.scale);
        // What the tile lost, and how far its surface moved: nothing at full resolution.
        EXPECT_EQ(packer.belowSource, !tc.fullResolution);
        // At full resolution nothing is reported reduced and the measured deviation is exactly 0.
        // Otherwise both the texture scale and the simplification count as loss.
        if (tc.fullResolution) {
            EXPECT_FALSE(p->reduced);
            EXPECT_EQ(packer.deviation, 0);
        } else {
            EXPECT_TRUE(p->reduced);
            EXPECT_GT(packer.deviation, 0);
        }
    }
}

TEST(PackerFullResolution, ATextureScaledDownIsLostDetail) {
    // A fine error level keeps the texture ratio at 1: only the level's scale can reduce the tile.
    struct Case {
        const char* name;
        int level;
        bool lod, fullResolution;
        bool reduced;
    };
    const std::vector<Case> cases = {
        {"level 0 scale 0.15", 0, true, false, true},   {"level 1 scale 0.4", 1, true, false, true},
        {"level 2 scale 1", 2, true, false, false},      {"LOD off: scale 1", 0, false, false, false},
        {"full resolution at level 0", 0, true, true, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Mode "none" and a 1024-pixel texture at error 0.001 leave geometry and texture ratio
        // untouched. Only the level's scale can reduce the tile: 0.15 at level 0 and 0.4 at level
        // 1, while level 2, LOD off or full resolution give 1.
        const auto p = packHill("none", tc.level, 0.001, tc.fullResolution, 1024, tc.lod);
        EXPECT_EQ(p->reduced, tc.reduced);
        EXPECT_EQ(p->packer->belowSource, tc.reduced);
        EXPECT_EQ(p->packer->deviation, 0);  // nothing simplified
    }
}

TEST(PackerFullResolution, DeviationBoundsHowFarTheSimplifiedSurfaceMoved) {
    for (const char* mode : {"before", "after"}) {
        SCOPED_TRACE(mode);
        const auto coarse = packHill(mode, 0, 8.0, false);
        const auto source = packHill(mode, 0, 8.0, true);
        // Both in the same tile frame: every source vertex lies within the deviation of the
        // simplified triangles, and every simplified vertex within it of the source triangles.
        auto surface = [](const SubScenePacker& packer) {
            std::vector<std::array<float, 3>> positions;
            std::vector<std::array<uint32_t, 3>> faces;
            for (const auto& m : packer.packedMeshes) {
                // Offsets each mesh's indices by the positions already gathered, so every face
                // indexes the concatenated position list.
                const uint32_t base = uint32_t(positions.size());
                positions.insert(positions.end(), m->positions.begin(), m->positions.end());
                // The `i + 2 < size` bound skips a trailing incomplete triple instead of reading
                // past the end.
                for (size_t i = 0; i + 2 < m->indices.size(); i += 3)
                    faces.push_back({base + m->indices[i], base + m->indices[i + 1], base + m->indices[i + 2]});
            }
            return std::make_pair(positions, faces);
        };
        const auto a = surface(*coarse->packer), b = surface(*source->packer);
        const NearestTriangle coarseIndex(a.first, a.second), sourceIndex(b.first, b.second);
        double farthest = 0;
        // The distance is measured both ways, source to coarse and coarse to source, and the
        // larger of the two is kept.
        for (const auto& v : b.first) {
            const double p[3] = {v[0], v[1], v[2]};
            farthest = std::max(farthest, coarseIndex.distance(p));
        }
        for (const auto& v : a.first) {
            const double p[3] = {v[0], v[1], v[2]};
            farthest = std::max(farthest, sourceIndex.distance(p));
        }
        // Checks that simplification really moved the surface, so the bound below is not met
        // trivially by zeros.
        EXPECT_GT(farthest, 0.01);
        // The packer's deviation must be at least the largest distance measured here.
        EXPECT_GE(coarse->packer->deviation, farthest);
    }
}

}  // namespace
}  // namespace QUVA
