// The cell split of a sub-scene: the cell layout (columns, octants, quadrants), its limits, the
// hand-out of inside and crossing meshes, child names and levels.

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input/MyMesh.h"
#include "subscene_test_support.h"
#include "tiling/MeshClip.h"
#include "tiling/NearFaceIndex.h"
#include "tiling/SubScene.h"

namespace QUVA {
namespace {

using Children = std::vector<std::shared_ptr<SubScene>>;

// A piece of small triangles on a lattice of the given step filling the box, so every cell holds a
// vertex of it.
std::unique_ptr<MyMesh> makeLatticePiece(const osg::BoundingBoxd& box, double step) {
    auto piece = std::make_unique<MyMesh>();
    for (double z = box.zMin(); z <= box.zMax(); z += step)
        for (double y = box.yMin(); y <= box.yMax(); y += step)
            for (double x = box.xMin(); x <= box.xMax(); x += step) {
                const int a = piece->addVertex(x, y, z);
                piece->addVertex(x + step * 0.1, y, z);
                piece->addVertex(x, y + step * 0.1, z);
                piece->addFace(a, a + 1, a + 2);
            }
    piece->textures.push_back("");
    return piece;
}

MeshEntry entryOf(MyMesh* mesh) {
    MeshEntry entry;
    entry.mesh = mesh;
    entry.error = 1;
    entry.maxFaceRadius = 1;
    entry.dataSize = 38 * mesh->vert.size();
    for (const MyFace& f : mesh->face)
        for (int32_t v : f.V) entry.box.expandBy(osg::Vec3d(mesh->vert[v].P[0], mesh->vert[v].P[1], mesh->vert[v].P[2]));
    return entry;
}

std::unique_ptr<MyMesh> makeTriangle(std::array<double, 3> a, std::array<double, 3> b, std::array<double, 3> c) {
    auto piece = std::make_unique<MyMesh>();
    for (const auto& p : {a, b, c}) piece->addVertex(p[0], p[1], p[2]);
    piece->addFace(0, 1, 2);
    piece->textures.push_back("");
    return piece;
}

struct LayoutCase {
    const char* name;
    std::array<double, 3> size;
    std::vector<std::string> names;
    std::array<double, 3> firstCell;  // size of child 0's box
};

TEST(SplitCells, LayoutByShape) {
    const std::vector<LayoutCase> cases = {
        {"170 x 50: three full-height columns", {170, 50, 30}, {"/0", "/1", "/2"}, {170.0 / 3, 50, 30}},
        {"exactly 160 wide: quadrants, not columns", {160, 100, 30}, {"/0", "/1", "/2", "/3"}, {80, 50, 30}},
        {"240 wide: four columns of 60", {240, 40, 10}, {"/0", "/1", "/2", "/3"}, {60, 40, 10}},
        {"100 x 100 x 500: octants", {100, 100, 500}, {"/0", "/1", "/2", "/3", "/4", "/5", "/6", "/7"}, {50, 50, 250}},
        {"100 x 100 x 200: quadrants", {100, 100, 200}, {"/0", "/1", "/2", "/3"}, {50, 50, 200}},
        {"3 x 4 columns, octal names",
         {200, 300, 20},
         {"/0", "/1", "/2", "/3", "/4", "/5", "/6", "/7", "/10", "/11", "/12", "/13"},
         {200.0 / 3, 75, 20}},
    };
    auto input = testing_support::makeInput({});
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        SubScene scene(input.get());
        scene.box = osg::BoundingBoxd(10, 20, 30, 10 + c.size[0], 20 + c.size[1], 30 + c.size[2]);
        auto piece = makeLatticePiece(scene.box, 5.0);
        scene.interact_meshes.push_back(entryOf(piece.get()));
        Children children;
        ASSERT_TRUE(scene.split(children));
        ASSERT_EQ(children.size(), c.names.size());
        for (size_t k = 0; k < children.size(); ++k) {
            EXPECT_EQ(children[k]->name, c.names[k]);
            EXPECT_EQ(children[k]->level, 1);
            EXPECT_EQ(children[k]->input, input.get());
            ASSERT_EQ(children[k]->interact_meshes.size(), 1u);
            // Clips are cut when the child is used, once.
            EXPECT_TRUE(children[k]->interact_vcgmeshes.empty());
            children[k]->cutPendingClips();
            EXPECT_EQ(children[k]->interact_vcgmeshes.size(), 1u);
            const MyMesh* cut = children[k]->interact_vcgmeshes[0].get();
            children[k]->cutPendingClips();
            EXPECT_EQ(children[k]->interact_vcgmeshes[0].get(), cut);
        }
        const osg::BoundingBoxd& first = children[0]->box;
        EXPECT_EQ(first.xMin(), 10.0);
        EXPECT_EQ(first.yMin(), 20.0);
        EXPECT_EQ(first.zMin(), 30.0);
        EXPECT_NEAR(first.xMax() - first.xMin(), c.firstCell[0], 1e-9);
        EXPECT_NEAR(first.yMax() - first.yMin(), c.firstCell[1], 1e-9);
        EXPECT_NEAR(first.zMax() - first.zMin(), c.firstCell[2], 1e-9);
        // The entries moved into the children.
        EXPECT_TRUE(scene.meshes.empty());
        EXPECT_TRUE(scene.interact_meshes.empty());
    }
}

TEST(SplitCells, ColumnIndicesRunAlongYFirst) {
    // 3 x 4 grid: cell k = i * 4 + j; cell 5 is i = 1, j = 1.
    auto input = testing_support::makeInput({});
    SubScene scene(input.get());
    scene.box = osg::BoundingBoxd(0, 0, 0, 200, 300, 20);
    auto piece = makeTriangle({70, 80, 5}, {72, 80, 5}, {70, 82, 5});
    scene.meshes.push_back(entryOf(piece.get()));
    Children children;
    ASSERT_TRUE(scene.split(children));
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0]->name, "/5");
    EXPECT_NEAR(children[0]->box.xMin(), 200.0 / 3, 1e-9);
    EXPECT_EQ(children[0]->box.yMin(), 75.0);
    EXPECT_EQ(children[0]->box.zMax(), 20.0);
    ASSERT_EQ(children[0]->meshes.size(), 1u);
    EXPECT_TRUE(children[0]->interact_meshes.empty());
}

TEST(SplitCells, LimitsRefuseTheSplit) {
    auto input = testing_support::makeInput({});
    const struct {
        const char* name;
        osg::BoundingBoxd box;
        int16_t level;
        bool withMesh;
        bool split;
    } cases[] = {
        {"level 2 still splits", osg::BoundingBoxd(0, 0, 0, 40, 40, 10), 2, true, true},
        {"level 3 does not", osg::BoundingBoxd(0, 0, 0, 40, 40, 10), 3, true, false},
        {"half diagonal 19.99", osg::BoundingBoxd(0, 0, 0, 39.98, 0, 0), 0, true, false},
        {"half diagonal 20", osg::BoundingBoxd(0, 0, 0, 40, 0, 0), 0, true, true},
        {"no mesh", osg::BoundingBoxd(0, 0, 0, 400, 400, 10), 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubScene scene(input.get());
        scene.box = c.box;
        scene.level = c.level;
        auto piece = makeTriangle({0, 0, 0}, {1, 0, 0}, {0, 0, 0});
        if (c.withMesh) scene.meshes.push_back(entryOf(piece.get()));
        Children children;
        EXPECT_EQ(scene.split(children), c.split);
        if (c.split) {
            ASSERT_FALSE(children.empty());
            EXPECT_EQ(children[0]->level, c.level + 1);
        } else {
            EXPECT_TRUE(children.empty());
            EXPECT_EQ(scene.meshes.size(), c.withMesh ? 1u : 0u);  // the parent keeps its entries
        }
    }
}

// Cells exist only where meshes go: a box a thousand kilometres or 2e11 units across costs what
// its content costs, and the far cells keep their indices and boxes.
TEST(SplitCells, WideBoxMakesOnlyTheCellsThatReceiveAMesh) {
    struct Case {
        const char* name;
        osg::BoundingBoxd box;
        uint64_t nx, ny;  // columns
    };
    const Case cases[] = {
        {"1000 km square", osg::BoundingBoxd(0, 0, 0, 1e6, 1e6, 10), 12501, 12501},
        {"2e11 wide", osg::BoundingBoxd(0, 0, 0, 2e11, 100, 10), 2500000001, 2},
    };
    auto input = testing_support::makeInput({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubScene scene(input.get());
        scene.box = c.box;
        const double xMax = c.box.xMax(), yMax = c.box.yMax();
        auto near = makeTriangle({1, 1, 1}, {3, 1, 1}, {1, 3, 1});
        auto far = makeTriangle({xMax - 3, yMax - 3, 1}, {xMax - 1, yMax - 3, 1}, {xMax - 3, yMax - 1, 1});
        scene.meshes.push_back(entryOf(near.get()));
        scene.meshes.push_back(entryOf(far.get()));
        Children children;
        ASSERT_TRUE(scene.split(children));
        EXPECT_FALSE(scene.cannotSplit);
        ASSERT_EQ(children.size(), 2u);
        char lastName[32];
        std::snprintf(lastName, sizeof lastName, "/%llo", static_cast<unsigned long long>(c.nx * c.ny - 1));
        EXPECT_EQ(children[0]->name, "/0");
        EXPECT_EQ(children[1]->name, lastName);
        for (const auto& child : children) {
            ASSERT_EQ(child->meshes.size(), 1u);
            EXPECT_LE(child->box.xMax() - child->box.xMin(), 80.0);
            EXPECT_LE(child->box.yMax() - child->box.yMin(), 80.0);
            EXPECT_EQ(child->box.zMax(), 10.0);
        }
        EXPECT_LE(children[1]->box.xMin(), xMax - 3);
        EXPECT_NEAR(children[1]->box.xMax(), xMax, 1e-3);
        EXPECT_NEAR(children[1]->box.yMax(), yMax, 1e-3);
    }
}

// A box whose columns cannot be counted in 64 bits or told apart in double precision, or that is not
// finite, is refused and says so; the sub-scene keeps its entries.
TEST(SplitCells, BoxTooWideOrNotFiniteIsRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        osg::BoundingBoxd box;
    } cases[] = {
        {"1e12 wide: more columns than an index holds", osg::BoundingBoxd(0, 0, 0, 1e12, 100, 10)},
        {"1e300 wide: the diagonal overflows", osg::BoundingBoxd(-1e300, 0, 0, 1e300, 100, 10)},
        {"infinite corner", osg::BoundingBoxd(0, 0, 0, inf, 100, 10)},
        {"not a number", osg::BoundingBoxd(0, 0, 0, std::nan(""), 100, 10)},
        {"columns below the precision", osg::BoundingBoxd(1e17, 0, 0, 1e17 + 1000, 100, 10)},
    };
    auto input = testing_support::makeInput({});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubScene scene(input.get());
        scene.box = c.box;
        auto piece = makeTriangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
        scene.meshes.push_back(entryOf(piece.get()));
        Children children;
        EXPECT_FALSE(scene.split(children));
        EXPECT_TRUE(scene.cannotSplit);
        EXPECT_TRUE(children.empty());
        EXPECT_EQ(scene.meshes.size(), 1u);
    }
    // The ordinary limits are no refusal.
    SubScene small(input.get());
    small.box = osg::BoundingBoxd(0, 0, 0, 30, 0, 0);
    auto piece = makeTriangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    small.meshes.push_back(entryOf(piece.get()));
    Children none;
    EXPECT_FALSE(small.split(none));
    EXPECT_FALSE(small.cannotSplit);
}

TEST(SplitCells, MeshTouchingANeighbourCellIsCrossingThereAndInsideItsOwn) {
    // Quadrants of [0,100]^2: the mesh lies in cell 1 (x 50..100) and touches x = 50.
    auto input = testing_support::makeInput({});
    SubScene scene(input.get());
    scene.box = osg::BoundingBoxd(0, 0, 0, 100, 100, 10);
    auto piece = makeTriangle({50, 10, 0}, {80, 10, 10}, {50, 40, 5});
    scene.meshes.push_back(entryOf(piece.get()));
    auto copy = new MyMesh();  // a clipped copy the parent holds from its own split
    scene.interact_vcgmeshes.emplace_back(copy);
    Children children;
    ASSERT_TRUE(scene.split(children));
    ASSERT_EQ(children.size(), 2u);
    // Cell 1 holds the mesh whole: the split keeps a mesh without cutting cell 0's clips.
    EXPECT_TRUE(someChildKeepsAMesh(children));
    EXPECT_TRUE(children[0]->clipsPending);
    // Cell 0 alone keeps nothing once cut.
    EXPECT_FALSE(someChildKeepsAMesh({children[0]}));
    EXPECT_FALSE(children[0]->clipsPending);
    children[1]->cutPendingClips();
    EXPECT_EQ(children[0]->name, "/0");
    EXPECT_TRUE(children[0]->meshes.empty());
    EXPECT_TRUE(children[0]->interact_meshes.empty());  // only its border vertices lie in cell 0
    EXPECT_TRUE(children[0]->interact_vcgmeshes.empty());
    EXPECT_EQ(children[0]->dataSize, 0u);
    EXPECT_EQ(children[0]->error, FLT_MAX);
    EXPECT_EQ(children[1]->name, "/1");
    ASSERT_EQ(children[1]->meshes.size(), 1u);
    EXPECT_EQ(children[1]->dataSize, 3u * 38u);
    EXPECT_EQ(children[1]->error, 1.0);
    // The parent keeps its own copies until clear().
    ASSERT_EQ(scene.interact_vcgmeshes.size(), 1u);
    EXPECT_EQ(scene.interact_vcgmeshes[0].get(), copy);
}

TEST(SplitCells, TriangleThroughACellReachesIt) {
    // Four columns along x; the long thin triangle passes through cells 1 and 2 with no box corner
    // and no vertex there, and is given to them as crossing all the same.
    auto input = testing_support::makeInput({});
    SubScene scene(input.get());
    scene.box = osg::BoundingBoxd(0, 0, 0, 240, 40, 10);
    auto piece = makeTriangle({1, 1, 1}, {239, 2, 1}, {239, 3, 1});
    scene.meshes.push_back(entryOf(piece.get()));
    Children children;
    ASSERT_TRUE(scene.split(children));
    ASSERT_EQ(children.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        children[k]->cutPendingClips();
        const SubScene& child = *children[k];
        EXPECT_EQ(child.name, "/" + std::to_string(k));
        ASSERT_EQ(child.interact_meshes.size(), 1u);
        ASSERT_EQ(child.interact_vcgmeshes.size(), 1u);
        ASSERT_FALSE(child.interact_vcgmeshes[0]->face.empty());
        for (const MyVertex& v : child.interact_vcgmeshes[0]->vert) {
            EXPECT_GE(v.P[0], child.box.xMin());
            EXPECT_LE(v.P[0], child.box.xMax());
        }
    }
    // Cells inside the triangle's box without a corner of it: the triangle x + y <= 230 reaches the
    // cell x 60..120, y 120..180 but not the cell x 120..180, y 120..180.
    auto half = makeTriangle({0, 0, 5}, {230, 0, 5}, {0, 230, 5});
    const MeshEntry entry = entryOf(half.get());
    EXPECT_EQ(classifyMeshInBox(osg::BoundingBoxd(60, 120, 0, 120, 180, 10), entry.box, entry), 2);
    EXPECT_EQ(classifyMeshInBox(osg::BoundingBoxd(120, 120, 0, 180, 180, 10), entry.box, entry), 0);
}

TEST(SplitCells, GrandchildrenAreNamedByPathAndClipFromTheFullPiece) {
    auto input = testing_support::makeInput({});
    auto scene = std::make_shared<SubScene>(input.get());
    scene->box = osg::BoundingBoxd(0, 0, 0, 100, 100, 10);
    auto piece = makeLatticePiece(scene->box, 5.0);
    scene->meshes.push_back(entryOf(piece.get()));
    Children children;
    ASSERT_TRUE(scene->split(children));
    ASSERT_EQ(children.size(), 4u);
    std::shared_ptr<SubScene> child = children[3];
    ASSERT_EQ(child->interact_meshes.size(), 1u);
    Children grandchildren;
    ASSERT_TRUE(child->split(grandchildren));
    ASSERT_EQ(grandchildren.size(), 4u);
    EXPECT_EQ(grandchildren[2]->name, "/3/2");
    EXPECT_EQ(grandchildren[2]->level, 2);
    ASSERT_EQ(grandchildren[2]->interact_meshes.size(), 1u);
    EXPECT_EQ(grandchildren[2]->interact_meshes[0].mesh, piece.get());
    child->clear();
    EXPECT_TRUE(child->interact_vcgmeshes.empty());
    grandchildren[2]->cutPendingClips();
    EXPECT_EQ(grandchildren[2]->interact_vcgmeshes.size(), 1u);
}

// The hand-out visits only the cells near a mesh; it must give every mesh to exactly the cells that
// classifyMeshInBox, tried on every cell in order, gives it to.
TEST(SplitCells, HandOutAgreesWithClassifyingEveryCell) {
    auto input = testing_support::makeInput({});
    std::mt19937 random(7);
    // Triangles over many columns are walked column by column: the wider boxes, one of them far
    // from the origin, check that walk against the plain test of every cell.
    const struct {
        osg::BoundingBoxd box;
        double lattice;  // step of the filler that finds every cell
    } layouts[] = {{osg::BoundingBoxd(0, 0, 0, 400, 250, 30), 4.0},                               // 6 x 4 columns
                   {osg::BoundingBoxd(-50, -50, 0, 50, 50, 400), 4.0},                            // octants
                   {osg::BoundingBoxd(0, 0, 0, 120, 150, 40), 4.0},                               // quadrants
                   {osg::BoundingBoxd(0, 0, 0, 2000, 1500, 30), 20.0},                            // 26 x 19 columns
                   {osg::BoundingBoxd(2e11, -2e11, 0, 2e11 + 1200, -2e11 + 900, 30), 20.0}};  // far away
    for (const auto& layout : layouts) {
        const osg::BoundingBoxd& box = layout.box;
        // Reference cells: the children of a split of a mesh that fills the box.
        std::vector<osg::BoundingBoxd> cells;
        std::vector<std::string> names;
        {
            SubScene probe(input.get());
            probe.box = box;
            auto filler = makeLatticePiece(box, layout.lattice);
            probe.meshes.push_back(entryOf(filler.get()));
            Children all;
            ASSERT_TRUE(probe.split(all));
            for (const auto& c : all) {
                cells.push_back(c->box);
                names.push_back(c->name);
            }
        }
        // Meshes with coordinates on the grid of cell borders and in between.
        std::vector<std::unique_ptr<MyMesh>> pieces;
        SubScene scene(input.get());
        scene.box = box;
        auto coordinate = [&](int axis) {
            const double lo = box._min[axis], hi = box._max[axis];
            const double choices[] = {lo, hi, (lo + hi) / 2, lo + (hi - lo) / 3, lo + (hi - lo) * 2 / 3,
                                      lo + (hi - lo) / 6 * double(random() % 7),
                                      lo + (hi - lo) * double(random() % 1000) / 999.0};
            return choices[random() % 7];
        };
        for (int m = 0; m < 60; ++m) {
            auto piece = std::make_unique<MyMesh>();
            const int n = 1 + int(random() % 3);
            for (int t = 0; t < n; ++t) {
                const int a = piece->addVertex(coordinate(0), coordinate(1), coordinate(2));
                piece->addVertex(coordinate(0), coordinate(1), coordinate(2));
                piece->addVertex(coordinate(0), coordinate(1), coordinate(2));
                piece->addFace(a, a + 1, a + 2);
            }
            piece->textures.push_back("");
            (m % 2 ? scene.meshes : scene.interact_meshes).push_back(entryOf(piece.get()));
            pieces.push_back(std::move(piece));
        }
        std::vector<MeshEntry> insideList = scene.meshes, crossingList = scene.interact_meshes;
        std::vector<MeshEntry> order = insideList;
        order.insert(order.end(), crossingList.begin(), crossingList.end());

        // Expected, per cell: inside meshes and crossing meshes.
        std::vector<std::set<MyMesh*>> expectInside(cells.size()), expectCrossing(cells.size());
        for (const MeshEntry& entry : order) {
            for (size_t k = 0; k < cells.size(); ++k) {
                const int kind = classifyMeshInBox(cells[k], entry.box, entry);
                if (kind == 1) {
                    expectInside[k].insert(entry.mesh);
                    break;
                }
                if (kind == 2) expectCrossing[k].insert(entry.mesh);
            }
        }
        Children children;
        ASSERT_TRUE(scene.split(children));
        size_t c = 0;
        for (size_t k = 0; k < cells.size(); ++k) {
            if (expectInside[k].empty() && expectCrossing[k].empty()) continue;
            ASSERT_LT(c, children.size());
            const SubScene& child = *children[c++];
            EXPECT_EQ(child.name, names[k]);
            std::set<MyMesh*> inside, crossing;
            for (const MeshEntry& e : child.meshes) inside.insert(e.mesh);
            for (const MeshEntry& e : child.interact_meshes) crossing.insert(e.mesh);
            EXPECT_EQ(inside, expectInside[k]) << names[k];
            // A crossing mesh leaves the child only when its clip keeps nothing.
            for (MyMesh* mesh : expectCrossing[k]) {
                if (crossing.count(mesh)) continue;
                MyMesh copy;
                const bool kept = clipMeshToBox(mesh, &copy, cells[k]) && !copy.vert.empty();
                EXPECT_FALSE(kept) << names[k];
            }
            for (MyMesh* mesh : crossing) EXPECT_TRUE(expectCrossing[k].count(mesh)) << names[k];
        }
        EXPECT_EQ(c, children.size());
    }
}

// A long thin triangle over thousands of columns reaches just the cells along it, as the test of
// each cell near it says (cells farther from it cannot meet it).
TEST(SplitCells, LongThinTriangleReachesTheCellsAlongIt) {
    auto input = testing_support::makeInput({});
    SubScene scene(input.get());
    scene.box = osg::BoundingBoxd(0, 0, 0, 1e6, 1e6, 10);  // 12501 x 12501 columns of 79.99... units
    auto thin = makeTriangle({0, 0, 1}, {1e6, 1e6, 1}, {1e6, 1e6 - 3, 1});
    const MeshEntry entry = entryOf(thin.get());
    scene.interact_meshes.push_back(entry);
    Children children;
    ASSERT_TRUE(scene.split(children));
    const uint64_t n = 12501;
    const double size = 1e6 / double(n);
    // Candidates: the cells near the diagonal and the corner cells of the triangle's box.
    std::set<uint64_t> candidates = {0, n - 1, (n - 1) * n, n * n - 1};
    for (uint64_t i = 0; i < n; ++i)
        for (uint64_t j = i >= 3 ? i - 3 : 0; j <= std::min(n - 1, i + 3); ++j) candidates.insert(i * n + j);
    std::vector<std::string> expected;
    for (uint64_t k : candidates) {
        const uint64_t i = k / n, j = k % n;
        const osg::BoundingBoxd cell(double(i) * size, double(j) * size, 0, double(i) * size + size,
                                     double(j) * size + size, 10);
        if (classifyMeshInBox(cell, entry.box, entry) == 0) continue;
        char name[32];
        std::snprintf(name, sizeof name, "/%llo", static_cast<unsigned long long>(k));
        expected.push_back(name);
    }
    std::vector<std::string> names;
    for (const auto& child : children) names.push_back(child->name);
    EXPECT_GT(names.size(), n);
    EXPECT_EQ(names, expected);
}

// A triangle far larger than the rest of the model would need billions of cells: the split is
// refused at once, said why, and the sub-scene keeps its entries.
TEST(SplitCells, TriangleReachingTooManyCellsIsRefused) {
    auto input = testing_support::makeInput({});
    SubScene scene(input.get());
    scene.box = osg::BoundingBoxd(-50, -50, 0, 2e11 + 1e7, 2e11 + 1e7, 10);
    auto model = makeLatticePiece(osg::BoundingBoxd(-50, -50, 0, 50, 50, 0), 5.0);
    auto stray = makeTriangle({2e11, 2e11, 0}, {2e11 + 1e7, 2e11, 0}, {2e11, 2e11 + 1e7, 0});
    scene.meshes.push_back(entryOf(model.get()));
    scene.interact_meshes.push_back(entryOf(stray.get()));
    Children children;
    EXPECT_FALSE(scene.split(children));
    EXPECT_TRUE(scene.cannotSplit);
    EXPECT_TRUE(children.empty());
    EXPECT_EQ(scene.meshes.size(), 1u);
    EXPECT_EQ(scene.interact_meshes.size(), 1u);
}

// Large pieces are handed out through their face index, reading only the faces near the box: the
// cells and the entries they get must be those of reading every vertex and face, two levels down.
TEST(SplitCells, IndexedHandOutMatchesReadingWholePieces) {
    auto input = testing_support::makeInput({});
    std::mt19937 random(11);
    const osg::BoundingBoxd box(0, 0, 0, 400, 250, 30);  // 6 x 4 columns
    std::vector<std::unique_ptr<MyMesh>> pieces;
    // Each piece: a cluster of small triangles in a few cells, and a few long thin ones reaching
    // from it across cells where it has no vertex; corners often on cell borders.
    auto onBorders = [&](double x, int axis) {
        const double step = (box._max[axis] - box._min[axis]) / (axis == 2 ? 2 : 12);
        return random() % 3 == 0 ? box._min[axis] + step * std::round((x - box._min[axis]) / step) : x;
    };
    auto inBox = [&](double x, int axis) { return std::clamp(x, box._min[axis], box._max[axis]); };
    for (int p = 0; p < 12; ++p) {
        auto piece = std::make_unique<MyMesh>();
        const double centre[3] = {double(random() % 400), double(random() % 250), double(random() % 30)};
        for (int t = 0; t < 600; ++t) {
            const int v = piece->addVertex(0, 0, 0);
            piece->addVertex(0, 0, 0);
            piece->addVertex(0, 0, 0);
            const bool reaching = t % 200 == 0;
            for (int k = 0; k < 3; ++k)
                for (int axis = 0; axis < 3; ++axis) {
                    const double spread = reaching && k == 2 ? 220 : 15;
                    const double d = (double(random() % 2001) / 1000.0 - 1) * spread;
                    piece->vert[v + k].P[axis] = inBox(onBorders(centre[axis] + d, axis), axis);
                }
            piece->addFace(v, v + 1, v + 2);
        }
        // One piece has a vertex no face uses: its index cannot vouch for it.
        if (p == 5) piece->addVertex(centre[0], centre[1], centre[2]);
        piece->textures.push_back("");
        pieces.push_back(std::move(piece));
    }
    auto build = [&](bool indexed) {
        auto scene = std::make_shared<SubScene>(input.get());
        scene->box = box;
        for (size_t p = 0; p < pieces.size(); ++p) {
            MeshEntry entry = entryOf(pieces[p].get());
            if (indexed) entry.clipIndex = std::make_shared<NearFaceIndexSlot>();
            (p % 2 ? scene->meshes : scene->interact_meshes).push_back(entry);
        }
        return scene;
    };
    // Names and entries of the children, and of their children.
    auto describe = [](const Children& children) {
        std::vector<std::string> out;
        for (const auto& child : children) {
            std::string line = child->name + ":";
            for (const MeshEntry& e : child->meshes) line += " in " + std::to_string(size_t(e.mesh) % 100000);
            for (const MeshEntry& e : child->interact_meshes)
                line += " cross " + std::to_string(size_t(e.mesh) % 100000);
            out.push_back(line);
        }
        return out;
    };
    std::vector<std::string> levels[2];
    for (bool indexed : {false, true}) {
        auto scene = build(indexed);
        Children children;
        ASSERT_TRUE(scene->split(children));
        std::vector<std::string> lines = describe(children);
        for (const auto& child : children) {
            Children grandchildren;
            if (child->split(grandchildren)) {
                const std::vector<std::string> more = describe(grandchildren);
                lines.insert(lines.end(), more.begin(), more.end());
            }
        }
        levels[indexed] = lines;
    }
    EXPECT_GT(levels[0].size(), 24u);
    EXPECT_EQ(levels[1], levels[0]);
}

}  // namespace
}  // namespace QUVA
