// The tile arrays are decimated on a working mesh built straight from them. They must come out
// exactly as when the same arrays are first filled into a MyMesh (positions widened to double,
// faces in order, the "index" attribute naming each vertex's place in the arrays), that mesh is
// decimated and compacted, and the arrays are rebuilt from its survivors in first-use order: the
// same triangles, the same vertices with the same values, the same counts returned, also where
// triangles are skipped, vertices go unused, or the error leaves fewer than 2 triangles.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "tiling/DecimationMesh.h"
#include "tiling/MyTriEdgeCollapse.h"
#include "tiling/PackedMesh.h"
#include "tiling/SimpledMesh.h"
#include "tiling/Simplify.h"

namespace QUVA {
namespace {

struct Arrays {
    std::vector<std::array<float, 3>> positions;
    std::vector<uint32_t> corners;  // three per triangle
};

// What the decimation of a MyMesh filled from the arrays leaves: triangles in first-use numbering,
// the arrays' vertex of each new number, and the triangle counts after the fill and after the
// decimation.
struct Reference {
    std::vector<uint32_t> corners;
    std::vector<uint32_t> vertices;
    int filled = 0;
    int decimated = 0;
    bool toTwoFaces = false;  // e left fewer than 2 triangles
};

void fill(MyMesh& m, const Arrays& a) {
    for (const auto& p : a.positions) m.addVertex(p[0], p[1], p[2]);
    const uint32_t n = uint32_t(a.positions.size());
    for (size_t i = 0; i + 2 < a.corners.size(); i += 3) {
        const uint32_t x = a.corners[i], y = a.corners[i + 1], z = a.corners[i + 2];
        if (x == y || y == z || z == x || x >= n || y >= n || z >= n) continue;
        m.addFace(int32_t(x), int32_t(y), int32_t(z));
    }
    std::vector<int>& index = m.vertexIntAttribute("index");
    for (size_t k = 0; k < index.size(); ++k) index[k] = int(k);
}

Reference reference(const Arrays& a, double e) {
    Reference out;
    MyMesh m;
    fill(m, a);
    out.filled = m.fn;
    out.toTwoFaces = simplifyToError(m, e) < 2;
    if (out.toTwoFaces) {
        m.clear();
        fill(m, a);
        simplifyToTwoFaces(m);
    }
    out.decimated = m.fn;
    const std::vector<int>& index = *m.findVertexIntAttribute("index");
    std::vector<int> number(m.vert.size(), -1);
    for (const MyFace& f : m.face)
        for (int32_t v : f.V) {
            if (number[size_t(v)] < 0) {
                number[size_t(v)] = int(out.vertices.size());
                out.vertices.push_back(uint32_t(index[size_t(v)]));
            }
            out.corners.push_back(uint32_t(number[size_t(v)]));
        }
    return out;
}

// (n+1) x (n+1) vertices, cells split alternately along either diagonal, z = h(x, y).
template <class Height>
Arrays grid(int n, Height h) {
    Arrays a;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) a.positions.push_back({float(x) * 0.5f, float(y) * 0.5f, float(h(x, y))});
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const uint32_t p = uint32_t(y * (n + 1) + x), q = p + 1, r = p + uint32_t(n) + 2, s = p + uint32_t(n) + 1;
            if ((x + 2 * y) % 3 == 0)
                a.corners.insert(a.corners.end(), {p, q, s, q, r, s});
            else
                a.corners.insert(a.corners.end(), {p, q, r, p, r, s});
        }
    return a;
}

// Octahedron: closed, so a large error takes it below 2 triangles and the 2-triangle target runs.
Arrays octahedron() {
    Arrays a;
    a.positions = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    a.corners = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    return a;
}

struct Case {
    std::string name;
    Arrays arrays;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"bumpy grid", grid(30, [](int x, int y) { return std::sin(x * 0.4) * std::cos(y * 0.3) + 0.05 * ((x * 7 + y * 3) % 5); })});
    out.push_back({"flat grid (ties)", grid(24, [](int, int) { return 0.0; })});
    out.push_back({"terraces", grid(30, [](int x, int) { return std::floor(x / 7) * 0.5; })});
    Arrays odd = grid(16, [](int x, int y) { return 0.3 * std::sin(x + 0.5 * y); });
    // A triangle naming a vertex twice, one naming a vertex that does not exist, and a vertex that no
    // triangle uses, first among the vertices.
    odd.corners.insert(odd.corners.begin() + 30, {5, 5, 6});
    odd.corners.insert(odd.corners.end(), {7, 8, 100000});
    odd.positions.insert(odd.positions.begin(), {9.f, 9.f, 9.f});
    for (uint32_t& c : odd.corners)
        if (c != 100000) ++c;
    out.push_back({"skipped triangles and an unused vertex", odd});
    out.push_back({"closed octahedron", octahedron()});
    return out;
}

std::shared_ptr<PackedMesh> packed(const Arrays& a) {
    auto p = std::make_shared<PackedMesh>();
    p->positions = a.positions;
    p->indices = a.corners;
    for (size_t k = 0; k < a.positions.size(); ++k) {
        p->texcoords.push_back({float(k) / 7.f, 1.f - float(k) / 11.f});
        p->batchIds.push_back(uint16_t(k * 3));
        p->normals.push_back({0.f, float(k), 1.f});
        p->colors.push_back(uint32_t(k * 0x01010101u));
    }
    return p;
}

std::shared_ptr<SimpledMesh> simpled(const Arrays& a) {
    auto m = std::make_shared<SimpledMesh>();
    for (size_t k = 0; k < a.positions.size(); ++k)
        m->vertices.push_back({a.positions[k][0], a.positions[k][1], a.positions[k][2], uint32_t(1000 + 5 * k)});
    for (size_t i = 0; i + 2 < a.corners.size(); i += 3) m->faces.push_back({a.corners[i], a.corners[i + 1], a.corners[i + 2]});
    return m;
}

TEST(SimplifyWorkingMesh, ArraysComeOutAsThroughAMyMesh) {
    for (const Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        for (double e : {0.0, 1e-4, 1e-2, 1.0, 1e6}) {
            SCOPED_TRACE(e);
            const Reference expected = reference(tc.arrays, e);

            auto p = packed(tc.arrays);
            const PackedMesh old = *p;
            EXPECT_EQ(simplifyPackedMesh(*p, e), expected.filled);
            EXPECT_EQ(p->indices, expected.corners);
            ASSERT_EQ(p->positions.size(), expected.vertices.size());
            ASSERT_EQ(p->texcoords.size(), expected.vertices.size());
            ASSERT_EQ(p->batchIds.size(), expected.vertices.size());
            ASSERT_EQ(p->normals.size(), expected.vertices.size());
            ASSERT_EQ(p->colors.size(), expected.vertices.size());
            for (size_t k = 0; k < expected.vertices.size(); ++k) {
                const uint32_t v = expected.vertices[k];
                EXPECT_EQ(p->positions[k], old.positions[v]);
                EXPECT_EQ(p->texcoords[k], old.texcoords[v]);
                EXPECT_EQ(p->batchIds[k], old.batchIds[v]);
                EXPECT_EQ(p->normals[k], old.normals[v]);
                EXPECT_EQ(p->colors[k], old.colors[v]);
            }

            auto m = simpled(tc.arrays);
            const SimpledVertices oldVertices = m->vertices;
            EXPECT_EQ(simplifySimpledMesh(*m, e), expected.decimated);
            std::vector<uint32_t> corners;
            for (const auto& f : m->faces) corners.insert(corners.end(), f.begin(), f.end());
            EXPECT_EQ(corners, expected.corners);
            ASSERT_EQ(m->vertices.size(), expected.vertices.size());
            for (size_t k = 0; k < expected.vertices.size(); ++k) {
                const SimpledVertex& o = oldVertices[expected.vertices[k]];
                EXPECT_EQ(m->vertices[k].srcidx, o.srcidx);
                EXPECT_EQ(m->vertices[k].x, o.x);
                EXPECT_EQ(m->vertices[k].y, o.y);
                EXPECT_EQ(m->vertices[k].z, o.z);
            }

            // Decimating without the rebuild leaves the same triangles in the arrays' numbering.
            const std::vector<uint32_t> kept = decimatePackedTriangles(old, e, expected.toTwoFaces);
            ASSERT_EQ(kept.size(), expected.corners.size());
            for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], expected.vertices[expected.corners[i]]);
        }
    }
}

// The collapse itself over a working mesh built from arrays and over a MyMesh of the same arrays,
// with settings beyond the packer's (a scale taken from the mesh's box, area-weighted quadrics) and
// either target: the same faces survive.
TEST(SimplifyWorkingMesh, CollapseOverArraysMatchesTheMyMeshForEverySetting) {
    struct Setting {
        const char* name;
        bool scaleIndependent, useArea;
        double metric;  // NaN: the face target alone
        int faceShare;  // stop at faces / faceShare; 0: no face target
    };
    const double none = std::numeric_limits<double>::quiet_NaN();
    const Setting settings[] = {{"scale from the box, metric", true, false, 1e3, 0},
                                {"scale from the box, area weights, metric", true, true, 1e4, 0},
                                {"area weights, a third of the faces", false, true, none, 3}};
    for (const Setting& st : settings) {
        SCOPED_TRACE(st.name);
        int collapses = 0;  // over every mesh
        for (const Case& tc : cases()) {
            SCOPED_TRACE(tc.name);
            TriEdgeCollapseQuadricParameter pp;
            pp.FastPreserveBoundary = pp.PreserveBoundary = pp.NormalCheck = true;
            pp.NormalThrRad = M_PI / 4;
            pp.ScaleIndependent = st.scaleIndependent;
            pp.UseArea = st.useArea;
            auto run = [&](LocalOptimization& opt, int faces) {
                if (!std::isnan(st.metric)) opt.setTargetMetric(st.metric);
                if (st.faceShare > 0) opt.setTargetSimplices(faces / st.faceShare);
                opt.init();
                opt.doOptimization();
                opt.finalize();
                return opt.performedOps();
            };

            MyMesh m;
            fill(m, tc.arrays);
            LocalOptimization expected(m, pp);
            const int expectedOps = run(expected, m.fn);
            std::vector<uint32_t> expectedCorners;
            for (const MyFace& f : m.face)
                if (!f.isDeleted()) expectedCorners.insert(expectedCorners.end(), f.V, f.V + 3);

            DecimationMesh w;
            w.start(tc.arrays.positions.size(), tc.arrays.corners.size() / 3);
            for (size_t k = 0; k < tc.arrays.positions.size(); ++k)
                w.setPosition(int32_t(k), tc.arrays.positions[k][0], tc.arrays.positions[k][1], tc.arrays.positions[k][2]);
            for (size_t i = 0; i + 2 < tc.arrays.corners.size(); i += 3) {
                const uint32_t x = tc.arrays.corners[i], y = tc.arrays.corners[i + 1], z = tc.arrays.corners[i + 2];
                if (x == y || y == z || z == x || x >= tc.arrays.positions.size() || y >= tc.arrays.positions.size() ||
                    z >= tc.arrays.positions.size())
                    continue;
                w.addFace(int32_t(x), int32_t(y), int32_t(z));
            }
            w.finish();
            const int faces = w.liveFaces();
            LocalOptimization actual(std::move(w), pp);
            EXPECT_EQ(run(actual, faces), expectedOps);
            std::vector<uint32_t> corners;
            for (const DecimationMesh::Face& f : actual.collapse().mesh().takeFaces())
                if (f.state & DecimationMesh::kFaceLive) corners.insert(corners.end(), f.v, f.v + 3);
            EXPECT_EQ(corners, expectedCorners);
            collapses += expectedOps;
        }
        EXPECT_GT(collapses, 100);
    }
}

}  // namespace
}  // namespace QUVA
