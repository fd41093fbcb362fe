// Cutting a copy of a piece at the six planes of a box: which edges are split, where the new vertices
// go, which triangles survive, and the pairing of crossing entries with their clipped copies.

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "input/MyMesh.h"
#include "subscene_test_support.h"
#include "tiling/MeshClip.h"
#include "tiling/MeshRefine.h"
#include "tiling/NearFaceIndex.h"
#include "tiling/SubScene.h"

namespace QUVA {
namespace {

using Vertex = std::array<double, 5>;  // x, y, z, u, v

std::unique_ptr<MyMesh> makePiece(const std::vector<Vertex>& vertices, const std::vector<std::array<int, 3>>& faces) {
    auto piece = std::make_unique<MyMesh>();
    for (const Vertex& v : vertices) {
        const int k = piece->addVertex(v[0], v[1], v[2]);
        piece->vert[k].T.u = v[3];
        piece->vert[k].T.v = v[4];
    }
    for (const auto& f : faces) piece->addFace(f[0], f[1], f[2]);
    piece->textures.push_back("");
    piece->setMeshAttribute("matidx", -1);
    return piece;
}

osg::BoundingBoxd makeBox(double x0, double y0, double z0, double x1, double y1, double z1) {
    return osg::BoundingBoxd(x0, y0, z0, x1, y1, z1);
}

// A square grid of n x n quads in z = 0 from (x0, y0) with the given spacing; u, v follow x, y.
std::unique_ptr<MyMesh> makeGrid(int n, double x0, double y0, double step) {
    std::vector<Vertex> vertices;
    std::vector<std::array<int, 3>> faces;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) vertices.push_back({x0 + i * step, y0 + j * step, 0, double(i) / n, double(j) / n});
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            faces.push_back({a, b, d});
            faces.push_back({a, d, c});
        }
    return makePiece(vertices, faces);
}

double area(const MyMesh& m) {
    double sum = 0;
    for (const MyFace& f : m.face) {
        if (f.isDeleted()) continue;
        const double* a = m.vert[f.V[0]].P;
        const double* b = m.vert[f.V[1]].P;
        const double* c = m.vert[f.V[2]].P;
        const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        sum += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    }
    return sum;
}

uint64_t bitsOf(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Bit-for-bit equal positions, texture coordinates and faces.
void expectSameMesh(const MyMesh& got, const MyMesh& expected) {
    ASSERT_EQ(got.vert.size(), expected.vert.size());
    ASSERT_EQ(got.face.size(), expected.face.size());
    for (size_t v = 0; v < got.vert.size(); ++v) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(bitsOf(got.vert[v].P[c]), bitsOf(expected.vert[v].P[c]));
        ASSERT_EQ(bitsOf(got.vert[v].T.u), bitsOf(expected.vert[v].T.u));
        ASSERT_EQ(bitsOf(got.vert[v].T.v), bitsOf(expected.vert[v].T.v));
    }
    for (size_t f = 0; f < got.face.size(); ++f)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(got.face[f].V[c], expected.face[f].V[c]);
}

TEST(ClipPlanes, SixPlanesOfABoxInOrder) {
    const auto planes = boxClipPlanes(makeBox(1, 2, 3, 4, 5, 6));
    ASSERT_EQ(planes.size(), 6u);
    const double expected[6][4] = {{1, 0, 0, 1},  {-1, 0, 0, -4}, {0, 1, 0, 2},
                                   {0, -1, 0, -5}, {0, 0, 1, 3},  {0, 0, -1, -6}};
    for (int p = 0; p < 6; ++p) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(planes[p].direction[c], expected[p][c]) << p;
        EXPECT_EQ(planes[p].offset, expected[p][3]) << p;
    }
}

TEST(ClipRefine, EdgeIsSplitOnlyAwayFromItsEnds) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float qa, qb;
        bool split;
    } cases[] = {
        {-1.0f, 1.0f, true},     // midpoint
        {1.0f, -1.0f, true},     // either order
        {-0.01f, 1.99f, false},  // crossing at 0.5 % of the edge
        {0.01f, -0.99f, false},  // crossing at 99 %
        {-0.1f, 0.9f, true},     // 10 %
        {0.0f, -1.0f, false},    // an end on the plane
        {-1.0f, -2.0f, false},   // same side
        {nan, 1.0f, false},
    };
    for (const auto& c : cases) EXPECT_EQ(edgeCrossesZero(c.qa, c.qb), c.split) << c.qa << " " << c.qb;
}

TEST(ClipMesh, PieceOnTheBoxFacesIsCopiedUnchanged) {
    // Every vertex lies inside or exactly on a face of the box: no plane cuts.
    auto piece = makePiece({{0, 0, 0, 0, 0}, {10, 0, 5, 1, 0}, {10, 10, 10, 1, 1}, {0, 10, 2, 0, 1}, {0, 10, 2, 0, 1}},
                           {{0, 1, 2}, {0, 2, 3}, {0, 2, 4}});
    MyMesh copy;
    ASSERT_TRUE(clipMeshToBox(piece.get(), &copy, makeBox(0, 0, 0, 10, 10, 10)));
    ASSERT_EQ(copy.vert.size(), piece->vert.size());  // the duplicate of vertex 3 stays
    ASSERT_EQ(copy.face.size(), piece->face.size());
    for (size_t v = 0; v < copy.vert.size(); ++v)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(copy.vert[v].P[c], piece->vert[v].P[c]);
    for (size_t f = 0; f < copy.face.size(); ++f)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(copy.face[f].V[c], piece->face[f].V[c]);
}

TEST(ClipMesh, ResultsAtTheBoxBoundary) {
    const osg::BoundingBoxd box = makeBox(0, 0, 0, 10, 10, 10);
    const struct {
        const char* name;
        std::vector<Vertex> vertices;
        std::vector<std::array<int, 3>> faces;
        bool result;
        size_t vertices_after, faces_after;
    } cases[] = {
        {"wholly beyond x >= min.x", {{-3, 1, 1, 0, 0}, {-1, 1, 1, 0, 0}, {-1, 2, 1, 0, 0}}, {{0, 1, 2}}, false, 0, 0},
        {"wholly beyond z <= max.z", {{1, 1, 11, 0, 0}, {2, 1, 11, 0, 0}, {2, 2, 12, 0, 0}}, {{0, 1, 2}}, false, 0, 0},
        {"resting on the top: emptied at the last plane, still true",
         {{1, 1, 10, 0, 0}, {2, 1, 10, 0, 0}, {2, 2, 12, 0, 0}}, {{0, 1, 2}}, true, 0, 0},
        {"touching x = max.x from outside: nothing is left for the next plane",
         {{10, 1, 1, 0, 0}, {12, 1, 1, 0, 0}, {12, 2, 1, 0, 0}}, {{0, 1, 2}}, false, 0, 0},
        {"a vertex 0.01 inside, two 0.99 outside: no split edge, survives whole",
         {{0.01, 5, 5, 0, 0}, {-0.99, 4, 5, 0, 0}, {-0.99, 6, 5, 0, 0}}, {{0, 1, 2}}, true, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto piece = makePiece(c.vertices, c.faces);
        MyMesh copy;
        EXPECT_EQ(clipMeshToBox(piece.get(), &copy, box), c.result);
        if (!c.result) continue;
        EXPECT_EQ(copy.vert.size(), c.vertices_after);
        EXPECT_EQ(copy.face.size(), c.faces_after);
    }
}

TEST(ClipMesh, SplitVertexSitsOnThePlaneWithInterpolatedTexcoord) {
    // Plane x >= 0 crosses edges A-B and C-A at their midpoints; the A corner is cut away.
    auto piece = makePiece({{-1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 3, 1, 1, 1}}, {{0, 1, 2}});
    MyMesh copy;
    ASSERT_TRUE(clipMeshToBox(piece.get(), &copy, makeBox(0, 0, 0, 10, 10, 10)));
    ASSERT_EQ(copy.vert.size(), 4u);
    ASSERT_EQ(copy.face.size(), 2u);
    // The kept corners first, in source order, then the new vertices in first-use order.
    const double expected[4][5] = {{1, 1, 1, 1, 0}, {1, 3, 1, 1, 1}, {0, 1, 1, 0.5, 0}, {0, 2, 1, 0.5, 0.5}};
    for (int v = 0; v < 4; ++v) {
        for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(copy.vert[v].P[c], expected[v][c]) << v;
        EXPECT_DOUBLE_EQ(copy.vert[v].T.u, expected[v][3]) << v;
        EXPECT_DOUBLE_EQ(copy.vert[v].T.v, expected[v][4]) << v;
    }
    EXPECT_NEAR(area(copy), 1.5, 1e-12);  // the quad between x = 0 and x = 1
    // The source is only read.
    EXPECT_EQ(piece->vert.size(), 3u);
    EXPECT_EQ(piece->vert[0].Q, 0.0f);
}

TEST(ClipMesh, CutCopyMergesCoincidentVertices) {
    // Vertices 3 and 4 coincide; the face 2-3-4 collapses when they merge. Vertex 5 is outside, so
    // the plane x >= 0 cuts (the face using it is dropped) and the merge runs.
    auto piece = makePiece({{1, 1, 1, 0, 0}, {2, 1, 1, 0, 0}, {2, 2, 1, 0, 0}, {3, 3, 1, 0, 0}, {3, 3, 1, 0, 0},
                            {-5, 5, 1, 0, 0}, {-5, 6, 1, 0, 0}},
                           {{0, 1, 2}, {1, 3, 2}, {2, 4, 1}, {2, 3, 4}, {5, 6, 0}});
    MyMesh copy;
    ASSERT_TRUE(clipMeshToBox(piece.get(), &copy, makeBox(0, 0, 0, 10, 10, 10)));
    for (const MyFace& f : copy.face) {
        EXPECT_NE(f.V[0], f.V[1]);
        EXPECT_NE(f.V[1], f.V[2]);
        EXPECT_NE(f.V[2], f.V[0]);
    }
    size_t atThree = 0;
    for (const MyVertex& v : copy.vert) atThree += (v.P[0] == 3 && v.P[1] == 3) ? 1 : 0;
    EXPECT_EQ(atThree, 1u);
    // 0-1-2, 1-3-2 and 2-4-1 (now 2-3-1) remain, plus the kept part of the cut face 5-6-0.
    size_t uncut = 0;
    for (const MyFace& f : copy.face) {
        bool allOld = true;
        for (int32_t v : f.V) allOld = allOld && copy.vert[v].P[0] >= 1;
        uncut += allOld ? 1 : 0;
    }
    EXPECT_EQ(uncut, 3u);
}

TEST(ClipMesh, GridClippedToABoxCoversExactlyTheBox) {
    // A 20 x 20 grid of unit quads from (-5.5, -5.5) clipped to [0, 10]^2: every cut crosses edges at
    // their middle, so the copy is the box's square, without gaps or overlaps.
    auto piece = makeGrid(20, -5.5, -5.5, 1.0);
    MyMesh copy;
    ASSERT_TRUE(clipMeshToBox(piece.get(), &copy, makeBox(0, 0, -1, 10, 10, 1)));
    EXPECT_NEAR(area(copy), 100.0, 1e-9);
    for (const MyVertex& v : copy.vert) {
        EXPECT_GE(v.P[0], 0.0);
        EXPECT_LE(v.P[0], 10.0);
        EXPECT_GE(v.P[1], 0.0);
        EXPECT_LE(v.P[1], 10.0);
        // Texture coordinates follow the position linearly.
        EXPECT_NEAR(v.T.u, (v.P[0] + 5.5) / 20.0, 1e-12);
        EXPECT_NEAR(v.T.v, (v.P[1] + 5.5) / 20.0, 1e-12);
    }
    // Vertices on a cut are shared by the faces on both sides: no two vertices coincide, and the only
    // border edges are those of the square (total length 40), so the cuts left no crack.
    std::map<std::array<double, 3>, int> positions;
    for (const MyVertex& v : copy.vert) ++positions[{v.P[0], v.P[1], v.P[2]}];
    EXPECT_EQ(positions.size(), copy.vert.size());
    std::map<std::pair<int, int>, int> edgeUse;
    for (const MyFace& f : copy.face)
        for (int j = 0; j < 3; ++j) ++edgeUse[std::minmax(f.V[j], f.V[(j + 1) % 3])];
    double borderLength = 0;
    for (const auto& e : edgeUse) {
        if (e.second != 1) continue;
        const double* a = copy.vert[e.first.first].P;
        const double* b = copy.vert[e.first.second].P;
        borderLength += std::hypot(a[0] - b[0], a[1] - b[1]);
    }
    EXPECT_NEAR(borderLength, 40.0, 1e-9);
    EXPECT_EQ(copy.vn, int(copy.vert.size()));
    EXPECT_EQ(copy.fn, int(copy.face.size()));
}

TEST(ClipMesh, ConcurrentClipsOfOneSourceAgree) {
    auto piece = makeGrid(60, -3.25, -3.25, 0.5);
    const osg::BoundingBoxd boxes[4] = {makeBox(0, 0, -1, 10, 10, 1), makeBox(10, 0, -1, 20, 10, 1),
                                        makeBox(0, 10, -1, 10, 20, 1), makeBox(10, 10, -1, 20, 20, 1)};
    MyMesh expected[4];
    for (int k = 0; k < 4; ++k) ASSERT_TRUE(clipMeshToBox(piece.get(), &expected[k], boxes[k]));
    // The threads share the piece's index: the first to ask builds it, the others wait for it.
    NearFaceIndexSlot index;
    MyMesh results[8];
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { clipMeshToBox(piece.get(), &results[t], boxes[t % 4], &index); });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) {
        ASSERT_EQ(results[t].vert.size(), expected[t % 4].vert.size());
        ASSERT_EQ(results[t].face.size(), expected[t % 4].face.size());
        for (size_t f = 0; f < results[t].face.size(); ++f)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(results[t].face[f].V[c], expected[t % 4].face[f].V[c]);
    }
}

// Cutting only the part of a large piece near the box must give exactly what cutting all of it gives:
// terrain with flat stretches on cell borders, duplicated vertices, and far parts beyond planes that
// the near part does not cross.
TEST(ClipMesh, NearPartShortcutMatchesCuttingTheWholePiece) {
    std::mt19937 random(11);
    const int n = 40;
    std::vector<Vertex> vertices;
    std::vector<std::array<int, 3>> faces;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            double z = (i < 10 || j < 10) ? 0.0 : double(random() % 5) * 0.5;  // flat where z = 0
            if (i > 30 && j > 30) z = -4.0;                                     // a far dip below z = 0
            vertices.push_back({i * 2.5, j * 2.5, z, i / double(n), j / double(n)});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
            if ((i + j) % 7 == 3) {  // a seam: this quad uses its own copies of two corners
                const int b2 = int(vertices.size());
                vertices.push_back(vertices[b]);
                vertices.push_back(vertices[d]);
                vertices.back()[3] += 0.5;
                faces.push_back({a, b2, b2 + 1});
                faces.push_back({a, b2 + 1, c});
            } else {
                faces.push_back({a, b, d});
                faces.push_back({a, d, c});
            }
        }
    auto piece = makePiece(vertices, faces);
    NearFaceIndexSlot index;
    std::vector<osg::BoundingBoxd> boxes = {makeBox(0, 0, 0, 25, 25, 2), makeBox(25, 25, 0, 50, 50, 2),
                                            makeBox(10, 0, -4, 30, 20, 2), makeBox(0, 0, 0, 100, 100, 2),
                                            makeBox(80, 80, -4, 100, 100, -4), makeBox(12.5, 12.5, 0, 37.5, 37.5, 1),
                                            makeBox(-10, -10, -1, 5, 5, 0), makeBox(200, 200, 0, 210, 210, 1)};
    for (int k = 0; k < 30; ++k) {
        const double x = double(random() % 80), y = double(random() % 80), w = 1.25 * double(1 + random() % 16);
        boxes.push_back(makeBox(x, y, double(random() % 3) - 2, x + w, y + w, double(random() % 3)));
    }
    for (const osg::BoundingBoxd& box : boxes) {
        SCOPED_TRACE(testing::Message() << box.xMin() << "," << box.yMin() << "," << box.zMin() << " - " << box.xMax()
                                        << "," << box.yMax() << "," << box.zMax());
        // Scanning every face, reading the piece's index, and cutting the whole piece agree.
        MyMesh scanned, indexed, whole;
        const bool a = clipMeshToBox(piece.get(), &scanned, box);
        const bool i = clipMeshToBox(piece.get(), &indexed, box, &index);
        const bool b = clipWholeMeshToBox(piece.get(), &whole, box);
        ASSERT_EQ(a, b);
        ASSERT_EQ(i, b);
        if (!a) continue;
        {
            SCOPED_TRACE("scan");
            expectSameMesh(scanned, whole);
        }
        {
            SCOPED_TRACE("index");
            expectSameMesh(indexed, whole);
        }
    }
}

// Pieces the index must read exactly like the full scan, or leave to the whole cut: deleted faces
// and vertices, a vertex no face uses, a coordinate that is not finite, a wide stray face.
TEST(ClipMesh, IndexedClipOfUnusualPiecesMatchesCuttingTheWholePiece) {
    struct Case {
        const char* name;
        std::function<void(MyMesh&)> change;
    };
    const Case cases[] = {
        {"plain", [](MyMesh&) {}},
        {"deleted faces and vertex",
         [](MyMesh& m) {
             m.deleteFace(7);
             m.deleteFace(300);
             m.deleteFace(301);
             for (int f : {100, 101}) m.deleteFace(f);
         }},
        {"vertex without face", [](MyMesh& m) { m.addVertex(3, 3, 0); }},
        {"coordinate not finite", [](MyMesh& m) { m.vert[5].P[2] = std::numeric_limits<double>::quiet_NaN(); }},
        {"wide stray face",
         [](MyMesh& m) {
             const int a = m.addVertex(-40, -40, 3), b = m.addVertex(60, -40, 3), c = m.addVertex(60, 60, 3);
             m.addFace(a, b, c);
         }},
    };
    const osg::BoundingBoxd boxes[] = {makeBox(0, 0, -1, 5, 5, 1),        makeBox(2.5, 2.5, -1, 7.5, 7.5, 1),
                                       makeBox(-10, -10, -1, 2.5, 2.5, 0), makeBox(9, 9, 0, 20, 20, 2),
                                       makeBox(4, 4, 0, 4.5, 4.5, 0),      makeBox(30, 30, -1, 31, 31, 1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto piece = makeGrid(24, 0, 0, 0.5);  // 1152 faces: clipped through the index
        c.change(*piece);
        NearFaceIndexSlot index;
        for (const osg::BoundingBoxd& box : boxes) {
            SCOPED_TRACE(testing::Message() << box.xMin() << "," << box.yMin() << " - " << box.xMax() << "," << box.yMax());
            MyMesh indexed, whole;
            const bool i = clipMeshToBox(piece.get(), &indexed, box, &index);
            const bool w = clipWholeMeshToBox(piece.get(), &whole, box);
            ASSERT_EQ(i, w);
            if (w) expectSameMesh(indexed, whole);
        }
    }
}

TEST(ClipIntersectMeshes, DropsVanishedEntriesAndKeepsPairs) {
    auto input = testing_support::makeInput({});
    SubScene scene(input.get());
    scene.box = makeBox(0, 0, 0, 10, 10, 10);
    scene.level = 1;
    auto crossing = makePiece({{-1, 1, 1, 0, 0}, {1, 1, 1, 1, 0}, {1, 3, 1, 1, 1}}, {{0, 1, 2}});
    auto beyond = makePiece({{-3, 1, 1, 0, 0}, {-1, 1, 1, 0, 0}, {-1, 2, 1, 0, 0}}, {{0, 1, 2}});
    auto resting = makePiece({{1, 1, 10, 0, 0}, {2, 1, 10, 0, 0}, {2, 2, 12, 0, 0}}, {{0, 1, 2}});
    auto inside = makePiece({{5, 5, 5, 0, 0}, {6, 5, 5, 0, 0}, {6, 6, 12, 0, 0}}, {{0, 1, 2}});
    for (MyMesh* m : {resting.get(), crossing.get(), beyond.get(), inside.get()}) {
        MeshEntry entry;
        entry.mesh = m;
        entry.error = 0.5;
        entry.maxFaceRadius = 2;
        entry.dataSize = 114;
        scene.interact_meshes.push_back(entry);
    }
    scene.clipIntersectMeshes();
    ASSERT_EQ(scene.interact_meshes.size(), 2u);
    ASSERT_EQ(scene.interact_vcgmeshes.size(), 2u);
    EXPECT_EQ(scene.interact_meshes[0].mesh, crossing.get());
    EXPECT_EQ(scene.interact_meshes[1].mesh, inside.get());
    EXPECT_EQ(scene.interact_vcgmeshes[0]->vert.size(), 4u);
    EXPECT_EQ(scene.interact_vcgmeshes[1]->face.size(), 2u);  // cut at z = 10
    // Only crossing meshes: no statistics; the box stays the cell.
    EXPECT_EQ(scene.dataSize, 0u);
    EXPECT_EQ(scene.error, FLT_MAX);
    EXPECT_EQ(scene.maxFaceRadius, 0.0);
    EXPECT_EQ(scene.box.xMax(), 10.0);
    EXPECT_EQ(scene.box.zMin(), 0.0);
}

}  // namespace
}  // namespace QUVA
