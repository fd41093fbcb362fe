// Simplifying the tile arrays: a copied mesh before packing, a merged mesh after it, and the packer
// sections that run them.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "output/SceneOutputConfig.h"
#include "subscene_test_support.h"
#include "tiling/PackedMesh.h"
#include "tiling/SimpledMesh.h"
#include "tiling/Simplify.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {
namespace {

// Flat (n+1) x (n+1) grid over [0, n]^2 as a copied mesh; srcidx = 100 + vertex number so that a
// wrong carry-over shows.
std::shared_ptr<SimpledMesh> flatSimpled(int n, const MeshEntry* entry) {
    auto m = std::make_shared<SimpledMesh>();
    m->entry = entry;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) m->vertices.push_back({float(x), float(y), 0.f, uint32_t(100 + y * (n + 1) + x)});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            m->faces.push_back({a, b, c});
            m->faces.push_back({a, c, d});
        }
    return m;
}

// A merged mesh of a flat (n+1) x (n+1) grid with texture coordinates and batch ids that encode
// the vertex number.
std::shared_ptr<PackedMesh> flatPacked(int n, float x0 = 0) {
    auto p = std::make_shared<PackedMesh>();
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            const size_t k = p->positions.size();
            p->positions.push_back({x0 + float(x), float(y), 0.f});
            p->texcoords.push_back({float(k) / 1000.f, 0.5f});
            p->batchIds.push_back(uint16_t(k));
        }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            p->indices.insert(p->indices.end(), {a, b, c, a, c, d});
        }
    return p;
}

// The rebuilt arrays use every vertex, and the first corner of the first triangle is vertex 0;
// each new vertex appears first in index order (first-use order).
void expectFirstUseOrder(const std::vector<uint32_t>& corners, size_t vertexCount) {
    uint32_t next = 0;
    for (uint32_t c : corners) {
        ASSERT_LE(c, next);
        if (c == next) ++next;
    }
    EXPECT_EQ(next, vertexCount);
}

std::vector<uint32_t> flatten(const SimpledFaces& faces) {
    std::vector<uint32_t> out;
    for (const auto& f : faces) out.insert(out.end(), f.begin(), f.end());
    return out;
}

TEST(SimplifyBeforePacker, SkipsMeshesItMustNotTouch) {
    MeshEntry coarse;
    coarse.error = 10.0;
    struct Case {
        const char* name;
        std::shared_ptr<SimpledMesh> mesh;
        double e;
    };
    const std::vector<Case> cases = {
        {"entry error above e", flatSimpled(4, &coarse), 9.0},
        {"two triangles", flatSimpled(1, nullptr), 1e9},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        const auto vertices = tc.mesh->vertices.size();
        const auto faces = tc.mesh->faces;
        EXPECT_FALSE(simplifyBeforePacker(tc.mesh, tc.e));
        EXPECT_EQ(tc.mesh->vertices.size(), vertices);
        EXPECT_EQ(tc.mesh->faces, faces);
    }
}

TEST(SimplifyBeforePacker, RebuildsVerticesFromSurvivorsInFirstUseOrder) {
    MeshEntry entry;
    entry.error = 0.5;
    auto m = flatSimpled(6, &entry);
    m->texcoords = {{0.25f, 0.75f}};  // untouched by the simplification
    const SimpledVertices old = m->vertices;
    EXPECT_TRUE(simplifyBeforePacker(m, 1.0));
    ASSERT_LT(m->vertices.size(), old.size());
    ASSERT_LT(m->faces.size(), 72u);
    expectFirstUseOrder(flatten(m->faces), m->vertices.size());
    std::set<uint64_t> seen;
    for (const SimpledVertex& v : m->vertices) {
        // Each survivor is an original vertex with its own position and source index.
        ASSERT_GE(v.srcidx, 100u);
        const SimpledVertex& o = old[v.srcidx - 100];
        EXPECT_EQ(v.x, o.x);
        EXPECT_EQ(v.y, o.y);
        EXPECT_EQ(v.z, o.z);
        EXPECT_TRUE(seen.insert(v.srcidx).second) << "vertex kept twice";
    }
    // The 24 border vertices of the grid all survive.
    size_t border = 0;
    for (const SimpledVertex& v : m->vertices) border += (v.x == 0 || v.x == 6 || v.y == 0 || v.y == 6) ? 1 : 0;
    EXPECT_EQ(border, 24u);
    ASSERT_EQ(m->texcoords.size(), 1u);
    EXPECT_EQ(m->entry, &entry);
}

TEST(SimplifyBeforePacker, TriangleWithRepeatedVertexDisappearsWithoutCollapse) {
    // A curved fan that e = 0 leaves alone, plus a triangle naming vertex 5 twice; vertex 5 is used
    // by nothing else, so it goes too and the mesh lost a vertex.
    auto m = std::make_shared<SimpledMesh>();
    m->vertices = {{0, 0, 0, 0}, {1, 0, 0.3f, 1}, {0, 1, 0.5f, 2}, {-1, 0, 0.2f, 3}, {0, -1, 0.7f, 4}, {5, 5, 5, 5}};
    m->faces = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}, {5, 5, 1}};
    EXPECT_TRUE(simplifyBeforePacker(m, 0.0));
    EXPECT_EQ(m->faces.size(), 4u);
    ASSERT_EQ(m->vertices.size(), 5u);
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(m->vertices[k].srcidx, k);
}

TEST(SimplifyAfterPacker, KeepsOneEntryPerVertexAndDropsUnusedOnes) {
    // Two triangles sharing an edge, plus vertex 4 that no triangle uses and a degenerate triangle.
    //  3---2
    //  | / |   4 (unused)
    //  0---1
    auto p = std::make_shared<PackedMesh>();
    p->positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {9, 9, 9}};
    p->texcoords = {{0.f, 0.f}, {1.f, 0.f}, {1.f, 1.f}, {0.f, 1.f}, {0.5f, 0.5f}};
    p->batchIds = {0, 1, 2, 3, 4};
    p->indices = {2, 3, 0, 0, 1, 2, 1, 1, 3};
    SubScenePacker packer(nullptr, nullptr);
    EXPECT_TRUE(packer.simplifyAfterPacker(p, 0.0));
    // First-use order: 2, 3, 0, 1.
    EXPECT_EQ(p->indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0}));
    ASSERT_EQ(p->positions.size(), 4u);
    EXPECT_EQ(p->positions[0], (std::array<float, 3>{1, 1, 0}));
    EXPECT_EQ(p->positions[3], (std::array<float, 3>{1, 0, 0}));
    EXPECT_EQ(p->batchIds, (std::vector<uint16_t>{2, 3, 0, 1}));
    ASSERT_EQ(p->texcoords.size(), 4u);
    EXPECT_EQ(p->texcoords[1], (std::array<float, 2>{0.f, 1.f}));
    EXPECT_TRUE(p->normals.empty());
    EXPECT_TRUE(p->colors.empty());
}

TEST(SimplifyAfterPacker, TextureSeamVerticesStayWithTheirOwnCoordinates) {
    // Two flat 6 x 6 charts side by side: the seam at x = 6 has each position twice, once per chart,
    // so it is a border of both and must survive with both texture coordinates.
    auto p = flatPacked(6);
    auto right = flatPacked(6, 6.f);
    const uint32_t base = uint32_t(p->positions.size());
    for (size_t k = 0; k < right->positions.size(); ++k) {
        p->positions.push_back(right->positions[k]);
        p->texcoords.push_back({right->texcoords[k][0], 0.25f});
        p->batchIds.push_back(uint16_t(base + k));
    }
    for (uint32_t i : right->indices) p->indices.push_back(base + i);
    const auto oldPositions = p->positions;
    const auto oldTexcoords = p->texcoords;

    SubScenePacker packer(nullptr, nullptr);
    EXPECT_TRUE(packer.simplifyAfterPacker(p, 1.0));
    EXPECT_LT(p->indices.size(), 2u * 72u * 3u);
    ASSERT_EQ(p->texcoords.size(), p->positions.size());
    ASSERT_EQ(p->batchIds.size(), p->positions.size());
    expectFirstUseOrder(p->indices, p->positions.size());
    std::map<float, int> seamCopies;  // y -> copies at x = 6
    for (size_t k = 0; k < p->positions.size(); ++k) {
        const uint16_t from = p->batchIds[k];
        EXPECT_EQ(p->positions[k], oldPositions[from]);
        EXPECT_EQ(p->texcoords[k], oldTexcoords[from]);
        if (p->positions[k][0] == 6.f) ++seamCopies[p->positions[k][1]];
    }
    ASSERT_EQ(seamCopies.size(), 7u);
    for (const auto& s : seamCopies) EXPECT_EQ(s.second, 2) << "y=" << s.first;
    // No triangle folded or degenerate.
    for (size_t i = 0; i < p->indices.size(); i += 3) {
        const auto& a = p->positions[p->indices[i]];
        const auto& b = p->positions[p->indices[i + 1]];
        const auto& c = p->positions[p->indices[i + 2]];
        const double z = double(b[0] - a[0]) * (c[1] - a[1]) - double(b[1] - a[1]) * (c[0] - a[0]);
        EXPECT_GT(z, 0);
    }
}

using testing_support::Corner;
using testing_support::Face;
using testing_support::makeInput;
using testing_support::makeLoadedMesh;
using testing_support::makeTexture;

// A gently curved, textured n x n grid (one texture chart) in the input's model frame.
MyMesh* texturedHill(int n) {
    std::vector<std::array<double, 3>> positions;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) {
            const double dx = x - n / 2.0, dy = y - n / 2.0;
            positions.push_back({double(x), 0.02 * (dx * dx + dy * dy), double(y)});
        }
    auto uv = [&](int v) { return Corner{v, double(v % (n + 1)) / n, double(v / (n + 1)) / n}; };
    std::vector<Face> faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            faces.push_back({{uv(a), uv(c), uv(b)}, 0});
            faces.push_back({{uv(a), uv(d), uv(c)}, 0});
        }
    return makeLoadedMesh(positions, faces, {"t.png"});
}

struct PackCase {
    const char* name;
    const char* mode;
    bool LOD;
    double errorLevel;
    bool simplified;  // fewer triangles than the source
    bool reduced;
};

TEST(SimplifyInPack, SectionsSimplifyAsTheModeSaysAndOutputStaysValid) {
    const int n = 12;
    const std::vector<PackCase> cases = {
        {"none", "none", true, 4.0, false, false},
        {"before", "before", true, 4.0, true, true},
        {"before, error below the entry error", "before", true, 0.5, false, false},
        {"after", "after", true, 4.0, true, true},
        {"after with LOD off still runs and reports", "after", false, 0.0, false, true},
    };
    for (const PackCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A small image keeps the texture ratio at 1, and below level 1 textures go in at full
        // scale: only the simplification can reduce the tile.
        auto texture = makeTexture("t.png", 2, 2, 100, true);
        auto input = makeInput({texture});
        input->simplifyMesh = tc.mode;
        input->LOD = tc.LOD;
        std::unique_ptr<MyMesh> mesh(texturedHill(n));
        input->mesh = std::move(mesh);
        SubSceneSplitor splitor;
        ASSERT_TRUE(splitor.inputMesh(input.get()));
        splitor.scenes[0]->level = 2;
        SceneOutputConfig config;
        SubScenePacker packer(&config, splitor.scenes[0]);
        EXPECT_EQ(packer.pack(tc.errorLevel, &config), tc.reduced);

        ASSERT_EQ(packer.packedMeshes.size(), 1u);
        const PackedMesh& p = *packer.packedMeshes[0];
        const size_t triangles = p.indices.size() / 3;
        EXPECT_EQ(triangles < size_t(2 * n * n), tc.simplified) << triangles;
        ASSERT_EQ(p.texcoords.size(), p.positions.size());
        for (uint32_t i : p.indices) ASSERT_LT(i, p.positions.size());
        for (const auto& t : p.texcoords) {
            EXPECT_GE(t[0], -1e-6f);
            EXPECT_LE(t[0], 1 + 1e-6f);
        }
        for (size_t k = 0; k < p.positions.size(); ++k)
            for (int c = 0; c < 3; ++c) {
                EXPECT_GE(p.positions[k][c], p.min[c]);
                EXPECT_LE(p.positions[k][c], p.max[c]);
            }
    }
}

}  // namespace
}  // namespace QUVA
