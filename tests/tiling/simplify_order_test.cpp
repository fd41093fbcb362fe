// The decimation's collapses against the plain run of its rule (plain_decimation.h): exactly the
// same faces at every error and with the 2-triangle target, on meshes where priorities tie (flat
// and symmetric surfaces, where the tie-break decides) and on jittered ones, small and large enough
// for the decimation to keep its candidates in tiers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "input/MyMesh.h"
#include "plain_decimation.h"
#include "tiling/Simplify.h"

namespace QUVA {
namespace {

void numberVertices(MyMesh& m) {
    std::vector<int>& index = m.vertexIntAttribute("index");
    for (size_t k = 0; k < index.size(); ++k) index[k] = int(k);
}

// (nx+1) x (ny+1) vertices, cells sx by sy, z = height(x, y) (grid coordinates); each cell split
// along a-c, or along b-d where flip(x, y) says so:
//   d---c
//   |   |
//   a---b
using Height = std::function<double(int, int)>;
using Flip = std::function<bool(int, int)>;
MyMesh grid(int nx, int ny, double sx, double sy, const Height& height, const Flip& flip = nullptr) {
    MyMesh m;
    for (int y = 0; y <= ny; ++y)
        for (int x = 0; x <= nx; ++x) m.addVertex(x * sx, y * sy, height(x, y));
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const int a = y * (nx + 1) + x, b = a + 1, c = a + nx + 2, d = a + nx + 1;
            if (flip && flip(x, y)) {
                m.addFace(a, b, d);
                m.addFace(b, c, d);
            } else {
                m.addFace(a, b, c);
                m.addFace(a, c, d);
            }
        }
    numberVertices(m);
    return m;
}

// The surface of the cube [0, n]^3, n x n cells a side, outward faces; closed, so nothing is locked.
MyMesh closedBox(int n) {
    MyMesh m;
    std::map<std::tuple<int, int, int>, int> vertexAt;
    auto vertex = [&](int x, int y, int z) {
        auto [it, added] = vertexAt.emplace(std::make_tuple(x, y, z), 0);
        if (added) it->second = m.addVertex(x, y, z);
        return it->second;
    };
    // Each side: a corner o and two in-plane unit steps u, v with u x v pointing outwards.
    struct Side {
        int o[3], u[3], v[3];
    };
    const Side sides[6] = {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}, {{0, 0, n}, {1, 0, 0}, {0, 1, 0}},
                           {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, n, 0}, {0, 0, 1}, {1, 0, 0}},
                           {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{n, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (const Side& s : sides)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                auto corner = [&](int di, int dj) {
                    int p[3];
                    for (int k = 0; k < 3; ++k) p[k] = s.o[k] + (i + di) * s.u[k] + (j + dj) * s.v[k];
                    return vertex(p[0], p[1], p[2]);
                };
                const int a = corner(0, 0), b = corner(1, 0), c = corner(1, 1), d = corner(0, 1);
                m.addFace(a, b, c);
                m.addFace(a, c, d);
            }
    numberVertices(m);
    return m;
}

// A closed cylinder: `segments` around, `rings` bands of height h each, caps fanned from their
// centres.
MyMesh cylinder(int segments, int rings, double radius, double h) {
    MyMesh m;
    for (int r = 0; r <= rings; ++r)
        for (int k = 0; k < segments; ++k) {
            const double a = 2 * M_PI * k / segments;
            m.addVertex(radius * std::cos(a), radius * std::sin(a), r * h);
        }
    const int bottom = m.addVertex(0, 0, 0), top = m.addVertex(0, 0, rings * h);
    auto at = [&](int r, int k) { return r * segments + (k % segments); };
    for (int r = 0; r < rings; ++r)
        for (int k = 0; k < segments; ++k) {
            m.addFace(at(r, k), at(r, k + 1), at(r + 1, k + 1));
            m.addFace(at(r, k), at(r + 1, k + 1), at(r + 1, k));
        }
    for (int k = 0; k < segments; ++k) {
        m.addFace(bottom, at(0, k + 1), at(0, k));
        m.addFace(top, at(rings, k), at(rings, k + 1));
    }
    numberVertices(m);
    return m;
}

struct MeshCase {
    std::string name;
    MyMesh mesh;
};

std::vector<MeshCase> meshes(bool large) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> jitter(-1, 1);
    auto flat = [](int, int) { return 0.0; };
    auto checker = [](int x, int y) { return (x + y) % 2 == 1; };
    std::vector<MeshCase> out;
    if (!large) {
        out.push_back({"flat square grid", grid(12, 12, 1, 1, flat)});
        out.push_back({"flat grid of long cells", grid(16, 6, 2, 0.5, flat)});
        out.push_back({"flat grid, flipped diagonals", grid(14, 14, 1, 1, flat, checker)});
        out.push_back({"closed box", closedBox(6)});
        out.push_back({"cylinder with fan caps, 100 segments", cylinder(100, 4, 10, 2)});
        out.push_back({"cylinder with fan caps, 300 segments", cylinder(300, 3, 10, 5)});
        out.push_back({"terraces", grid(24, 12, 1, 1, [](int x, int) { return std::floor(x / 5) * 1.5; },
                                         [](int x, int) { return x % 5 == 0; })});
        out.push_back({"roof ridge", grid(16, 16, 1, 1, [](int x, int) { return 0.5 * (8 - std::abs(x - 8)); })});
        out.push_back({"jittered heights", grid(20, 20, 1, 1, [&](int, int) { return 0.3 * jitter(rng); })});
        out.push_back({"smooth bump, some flipped", grid(18, 18, 0.5, 0.5, [](int x, int y) {
                           return 2 * std::exp(-((x - 9) * (x - 9) + (y - 9) * (y - 9)) / 30.0);
                       }, [](int x, int y) { return (x * 7 + y * 3) % 5 == 0; })});
    } else {
        // Tens of thousands of candidates: the decimation orders only the smallest keys and keeps
        // the others waiting.
        out.push_back({"large flat grid, flipped diagonals", grid(80, 80, 1, 1, flat, checker)});
        out.push_back({"large terraces", grid(90, 70, 1, 1, [](int x, int) { return std::floor(x / 6) * 2.0; })});
        out.push_back({"large jittered heights", grid(80, 80, 0.5, 0.5, [&](int x, int y) {
                           return 0.4 * std::sin(x * 0.3) * std::cos(y * 0.2) + 0.02 * jitter(rng);
                       })});
    }
    return out;
}

// Same faces (vertex numbers in the compacted mesh), same vertices with the same "index".
::testing::AssertionResult sameMesh(const MyMesh& expected, const MyMesh& actual) {
    if (expected.fn != actual.fn || expected.vn != actual.vn)
        return ::testing::AssertionFailure() << actual.fn << " faces and " << actual.vn << " vertices where the rule leaves "
                                             << expected.fn << " and " << expected.vn;
    for (size_t f = 0; f < expected.face.size(); ++f)
        for (int c = 0; c < 3; ++c)
            if (expected.face[f].V[c] != actual.face[f].V[c])
                return ::testing::AssertionFailure() << "face " << f << " differs";
    if (*expected.findVertexIntAttribute("index") != *actual.findVertexIntAttribute("index"))
        return ::testing::AssertionFailure() << "other vertices kept";
    return ::testing::AssertionSuccess();
}

// The errors of one mesh: below every key (nothing may collapse), the smallest key itself, and a
// range from the flat-area keys (1e-15 times edge lengths) up to a coarse result.
// Ascending.
std::vector<double> errorsFor(float smallestKey) {
    std::vector<double> errors{std::nextafter(double(smallestKey), 0.0), double(smallestKey), 1e-14, 3e-14, 1e-6, 1e-3, 0.1, 10};
    std::sort(errors.begin(), errors.end());
    return errors;
}

void expectAsThePlainRule(const std::vector<MeshCase>& cases) {
    for (const MeshCase& tc : cases) {
        SCOPED_TRACE(tc.name);
        const MyMesh& original = tc.mesh;
        int lastFaces = original.fn;
        for (double e : errorsFor(plain::PlainDecimation(original).smallestKey())) {
            plain::PlainDecimation reference(original);
            reference.run(e, -1);
            MyMesh m = original;
            simplifyToError(m, e);
            EXPECT_TRUE(sameMesh(reference.result(), m)) << "e = " << e;
            // A larger error never leaves more.
            EXPECT_LE(m.fn, lastFaces) << "e = " << e;
            lastFaces = m.fn;
        }
        plain::PlainDecimation reference(original);
        reference.run(plain::PlainDecimation::kNoMetric, 2);
        MyMesh m = original;
        simplifyToTwoFaces(m);
        EXPECT_TRUE(sameMesh(reference.result(), m)) << "two triangles";
    }
}

TEST(SimplifyOrder, SmallMeshesCollapseAsThePlainRule) {
    expectAsThePlainRule(meshes(false));
}

TEST(SimplifyOrder, LargeMeshesCollapseAsThePlainRule) {
    expectAsThePlainRule(meshes(true));
}

}  // namespace
}  // namespace QUVA
