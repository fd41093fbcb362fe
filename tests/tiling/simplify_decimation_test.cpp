// Quadric edge collapse on small hand-built meshes: error bound, locked borders, valid results,
// the 2-triangle target and repeatability.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "input/MyMesh.h"
#include "tiling/MyTriEdgeCollapse.h"
#include "tiling/Simplify.h"

namespace QUVA {
namespace {

// (n+1) x (n+1) vertices over [0, n] x [0, n], z = height(x, y); two triangles per cell, counter-
// clockwise seen from +z:
//   d---c
//   | / |
//   a---b
MyMesh heightField(int n, const std::function<double(double, double)>& height) {
    MyMesh m;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) m.addVertex(x, y, height(x, y));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            m.addFace(a, b, c);
            m.addFace(a, c, d);
        }
    m.vertexIntAttribute("index");
    auto& index = *m.findVertexIntAttribute("index");
    for (size_t k = 0; k < index.size(); ++k) index[k] = int(k);
    return m;
}

struct P3 {
    double x, y, z;
};
P3 at(const MyMesh& m, int v) { return {m.vert[v].P[0], m.vert[v].P[1], m.vert[v].P[2]}; }
P3 sub(P3 a, P3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
P3 cross(P3 a, P3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(P3 a, P3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

P3 normalOf(const MyMesh& m, const MyFace& f) {
    return cross(sub(at(m, f.V[1]), at(m, f.V[0])), sub(at(m, f.V[2]), at(m, f.V[0])));
}

// Distance from p to triangle (a, b, c).
double pointTriangleDistance(P3 p, P3 a, P3 b, P3 c) {
    const P3 n = cross(sub(b, a), sub(c, a));
    const double nn = dot(n, n);
    if (nn > 0) {
        const double t = dot(sub(p, a), n) / nn;
        const P3 q{p.x - t * n.x, p.y - t * n.y, p.z - t * n.z};
        const bool inside = dot(cross(sub(b, a), sub(q, a)), n) >= 0 && dot(cross(sub(c, b), sub(q, b)), n) >= 0 &&
                            dot(cross(sub(a, c), sub(q, c)), n) >= 0;
        if (inside) return std::fabs(t) * std::sqrt(nn);
    }
    auto segment = [&](P3 u, P3 v) {
        const P3 d = sub(v, u);
        const double dd = dot(d, d);
        const double t = dd > 0 ? std::clamp(dot(sub(p, u), d) / dd, 0.0, 1.0) : 0.0;
        const P3 q{u.x + t * d.x, u.y + t * d.y, u.z + t * d.z};
        return std::sqrt(dot(sub(p, q), sub(p, q)));
    };
    return std::min({segment(a, b), segment(b, c), segment(c, a)});
}

// Largest distance from a vertex of `original` to the surface of `simplified`.
double oneSidedHausdorff(const MyMesh& original, const MyMesh& simplified) {
    double worst = 0;
    for (const MyVertex& v : original.vert) {
        const P3 p{v.P[0], v.P[1], v.P[2]};
        double best = 1e300;
        for (const MyFace& f : simplified.face)
            best = std::min(best, pointTriangleDistance(p, at(simplified, f.V[0]), at(simplified, f.V[1]),
                                                        at(simplified, f.V[2])));
        worst = std::max(worst, best);
    }
    return worst;
}

// Structural checks every decimation result must pass: compact, valid references, no face with a
// repeated vertex, each survivor at the position of the original vertex its "index" names.
void expectValid(const MyMesh& original, const MyMesh& m) {
    ASSERT_EQ(size_t(m.fn), m.face.size());
    ASSERT_EQ(size_t(m.vn), m.vert.size());
    const std::vector<int>* index = m.findVertexIntAttribute("index");
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(index->size(), m.vert.size());
    for (size_t v = 0; v < m.vert.size(); ++v) {
        const int k = (*index)[v];
        ASSERT_GE(k, 0);
        ASSERT_LT(size_t(k), original.vert.size());
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.vert[v].P[c], original.vert[k].P[c]);
    }
    for (const MyFace& f : m.face) {
        for (int c = 0; c < 3; ++c) {
            ASSERT_GE(f.V[c], 0);
            ASSERT_LT(size_t(f.V[c]), m.vert.size());
        }
        EXPECT_TRUE(f.V[0] != f.V[1] && f.V[1] != f.V[2] && f.V[2] != f.V[0]);
    }
}

std::set<std::tuple<double, double, double>> borderPositions(int n) {
    std::set<std::tuple<double, double, double>> out;
    for (int k = 0; k <= n; ++k) {
        out.insert({double(k), 0.0, 0.0});
        out.insert({double(k), double(n), 0.0});
        out.insert({0.0, double(k), 0.0});
        out.insert({double(n), double(k), 0.0});
    }
    return out;
}

TEST(SimplifyDecimation, FlatGridKeepsItsBorderAndStaysFlatAndUnfolded) {
    const int n = 10;
    const MyMesh original = heightField(n, [](double, double) { return 0.0; });
    struct Case {
        const char* name;
        double e;
    };
    for (const Case& tc : {Case{"tiny error still collapses flat areas", 1e-6}, Case{"large error", 100.0}}) {
        SCOPED_TRACE(tc.name);
        MyMesh m = original;
        const int left = simplifyToError(m, tc.e);
        EXPECT_EQ(left, m.fn);
        expectValid(original, m);
        // A flat grid loses interior vertices, all 40 border vertices stay.
        EXPECT_LT(m.fn, original.fn);
        std::set<std::tuple<double, double, double>> kept;
        for (const MyVertex& v : m.vert) kept.insert({v.P[0], v.P[1], v.P[2]});
        for (const auto& b : borderPositions(n)) EXPECT_TRUE(kept.count(b)) << std::get<0>(b) << "," << std::get<1>(b);
        // Never folded, never degenerate, and the surface still covers the whole square.
        double area = 0;
        for (const MyFace& f : m.face) {
            const P3 normal = normalOf(m, f);
            EXPECT_GT(normal.z, 0);
            area += normal.z / 2;
        }
        EXPECT_NEAR(area, double(n * n), 1e-9);
    }
}

TEST(SimplifyDecimation, ErrorBoundIsRespectedOnACurvedSurface) {
    const int n = 16;
    // A bump of height 2 over a 16 x 16 square.
    const MyMesh original = heightField(n, [](double x, double y) {
        const double dx = x - 8, dy = y - 8;
        return 2.0 * std::exp(-(dx * dx + dy * dy) / 20.0);
    });
    double lastTriangles = original.fn + 1;
    for (double e : {1e-12, 1e-4, 1e-3, 1e-2, 1e-1}) {
        SCOPED_TRACE(e);
        MyMesh m = original;
        simplifyToError(m, e);
        expectValid(original, m);
        // A larger error never leaves more triangles, and the surface stays within
        // sqrt(e) of every original vertex (priorities are at least 3.9 times the quadric error).
        EXPECT_LE(m.fn, lastTriangles);
        lastTriangles = m.fn;
        EXPECT_LE(oneSidedHausdorff(original, m), std::sqrt(e) + 1e-9);
    }
    // Below every candidate's error nothing but the flat corners of the grid can go.
    MyMesh untouched = original;
    simplifyToError(untouched, 0.0);
    EXPECT_GT(untouched.fn, original.fn * 9 / 10);
}

TEST(SimplifyDecimation, ClosedMeshGoesDownToTwoFaces) {
    // Octahedron: no border, so every vertex may go.
    MyMesh m;
    m.addVertex(1, 0, 0);
    m.addVertex(-1, 0, 0);
    m.addVertex(0, 1, 0);
    m.addVertex(0, -1, 0);
    m.addVertex(0, 0, 1);
    m.addVertex(0, 0, -1);
    const int faces[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (const auto& f : faces) m.addFace(f[0], f[1], f[2]);
    m.vertexIntAttribute("index");
    const MyMesh original = m;
    const int left = simplifyToTwoFaces(m);
    EXPECT_LE(left, 2);
    EXPECT_GE(left, 1);
    EXPECT_EQ(left, m.fn);
    for (const MyFace& f : m.face) EXPECT_TRUE(f.V[0] != f.V[1] && f.V[1] != f.V[2] && f.V[2] != f.V[0]);
}

TEST(SimplifyDecimation, NonManifoldAndBorderEdgesAreLocked) {
    // A flat fan of 6 triangles around vertex 0 plus a fin on edge 0-1 (three faces on that edge):
    // the fin makes 0 and 1 border vertices, so nothing may collapse at all.
    //      3   2
    //    4   0   1   (fin: 0, 1, 7 standing up)
    //      5   6
    MyMesh m;
    m.addVertex(0, 0, 0);
    for (int k = 0; k < 6; ++k) m.addVertex(std::cos(k * M_PI / 3), std::sin(k * M_PI / 3), 0);
    m.addVertex(0.5, 0, 1);
    for (int k = 0; k < 6; ++k) m.addFace(0, 1 + k, 1 + (k + 1) % 6);
    m.addFace(0, 7, 1);
    m.vertexIntAttribute("index");
    MyMesh withFin = m;
    simplifyToError(withFin, 1e9);
    EXPECT_EQ(withFin.fn, 7);
    EXPECT_EQ(withFin.vn, 8);
}

TEST(SimplifyDecimation, SameInputGivesSameResult) {
    const MyMesh original = heightField(24, [](double x, double y) { return std::sin(x * 0.4) * std::cos(y * 0.3); });
    MyMesh a = original, b = original;
    simplifyToError(a, 1e-3);
    simplifyToError(b, 1e-3);
    ASSERT_EQ(a.fn, b.fn);
    for (size_t f = 0; f < a.face.size(); ++f)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(a.face[f].V[c], b.face[f].V[c]);
    EXPECT_EQ(*a.findVertexIntAttribute("index"), *b.findVertexIntAttribute("index"));
}

TEST(SimplifyDecimation, DecimationsOnSeveralThreadsMatchSerialRuns) {
    // Each decimation keeps its quadrics and marks to itself: running four at once on different
    // meshes gives exactly what each gives alone.
    std::vector<MyMesh> originals;
    for (int k = 0; k < 4; ++k)
        originals.push_back(heightField(20 + 3 * k, [k](double x, double y) {
            return std::sin(x * (0.2 + 0.05 * k)) * std::cos(y * 0.25);
        }));
    std::vector<MyMesh> serial = originals, parallel = originals;
    for (MyMesh& m : serial) simplifyToError(m, 1e-2);
    std::vector<std::thread> threads;
    for (MyMesh& m : parallel) threads.emplace_back([&m] { simplifyToError(m, 1e-2); });
    for (std::thread& t : threads) t.join();
    for (size_t k = 0; k < originals.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(serial[k].fn, parallel[k].fn);
        EXPECT_LT(serial[k].fn, originals[k].fn);
        for (size_t f = 0; f < serial[k].face.size(); ++f)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(serial[k].face[f].V[c], parallel[k].face[f].V[c]);
        EXPECT_EQ(*serial[k].findVertexIntAttribute("index"), *parallel[k].findVertexIntAttribute("index"));
    }
}

TEST(SimplifyDecimation, OverflowingErrorsEndCleanly) {
    // Coordinates whose squares overflow make infinite and undefined priorities; a mesh this size
    // also cuts its candidate heap. The decimation must still end with a valid mesh.
    for (double scale : {1e160, 1e200, 1e300}) {
        SCOPED_TRACE(scale);
        MyMesh original = heightField(90, [](double x, double y) { return std::sin(x * 0.7) * std::cos(y * 0.9); });
        for (MyVertex& v : original.vert)
            for (double& c : v.P) c *= scale;
        for (double e : {1e-3, 1e300}) {
            MyMesh m = original;
            const int left = simplifyToError(m, e);
            EXPECT_EQ(left, m.fn);
            EXPECT_LE(left, original.fn);
            for (const MyFace& f : m.face) {
                ASSERT_TRUE(f.V[0] != f.V[1] && f.V[1] != f.V[2] && f.V[2] != f.V[0]);
                for (int32_t v : f.V) ASSERT_TRUE(v >= 0 && v < int32_t(m.vert.size()));
            }
        }
        MyMesh two = original;
        EXPECT_LE(simplifyToTwoFaces(two), original.fn);
    }
}

TEST(SimplifyDecimation, VerticesOfThousandsOfFacesDecimateLikeAnyOther) {
    // Two fans sharing a wavy rim (a fan-triangulated polygon closed by another): apexes T and U
    // each in every face of their fan, rim vertices in four faces. No border, so the rim collapses,
    // each collapse taking a face from both apexes' lists.
    const int n = 3000;
    MyMesh m;
    for (int k = 0; k < n; ++k) {
        const double a = 2 * M_PI * k / n;
        m.addVertex(100 * std::cos(a), 100 * std::sin(a), 0.5 * std::sin(9 * a));
    }
    const int T = m.addVertex(0, 0, 40), U = m.addVertex(0, 0, -40);
    for (int k = 0; k < n; ++k) {
        m.addFace(T, k, (k + 1) % n);
        m.addFace(U, (k + 1) % n, k);
    }
    m.vertexIntAttribute("index");
    auto& index = *m.findVertexIntAttribute("index");
    for (size_t k = 0; k < index.size(); ++k) index[k] = int(k);
    const MyMesh original = m;

    MyMesh coarse = original;
    const int left = simplifyToError(coarse, 1e-2);
    expectValid(original, coarse);
    EXPECT_LT(left, original.fn / 4);
    EXPECT_GE(left, 6);
    MyMesh two = original;
    simplifyToTwoFaces(two);
    expectValid(original, two);
    EXPECT_LE(two.fn, 2);
}

TEST(SimplifyDecimation, QuadricMeasuresSquaredPlaneDistance) {
    Quadric q;
    const double n[3] = {0, 0, 1};
    q.byPlane(n, 2.0);  // plane z = 2
    const double p[3] = {5, -3, 5};
    EXPECT_DOUBLE_EQ(q.apply(p), 9.0);
    Quadric sum = q;
    const double nx[3] = {1, 0, 0};
    Quadric qx;
    qx.byPlane(nx, 1.0);  // plane x = 1
    sum += qx;
    EXPECT_DOUBLE_EQ(sum.apply(p), 9.0 + 16.0);
}

}  // namespace
}  // namespace QUVA
