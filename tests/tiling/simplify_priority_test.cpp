// Collapse priorities of the decimation against a plain evaluation of their formula: face normals
// recomputed with square roots for every face, every quality computed, the quadrics summed from
// scratch. The decimation caches normals and qualities and skips the square roots where a face
// cannot set a minimum; its priorities must still be the same floats, before and after collapses.
// Keys wait in the heap as lower bounds of the priorities and are settled at the front, so the
// collapses must still come smallest priority first, ending as a plain run of the rule ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "input/MyMesh.h"
#include "plain_decimation.h"
#include "tiling/MyTriEdgeCollapse.h"

namespace QUVA {
namespace {

struct V3 {
    double x, y, z;
};
V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 unit(V3 a) {
    const double n = std::sqrt(dot(a, a));
    return n > 0 ? V3{a.x / n, a.y / n, a.z / n} : a;
}
V3 at(const MyMesh& m, int v) { return {m.vert[v].P[0], m.vert[v].P[1], m.vert[v].P[2]}; }

// The settings of every decimation of the packer.
TriEdgeCollapseQuadricParameter packerParameters() {
    TriEdgeCollapseQuadricParameter pp;
    pp.BoundaryWeight = 0.5;
    pp.FastPreserveBoundary = true;
    pp.NormalCheck = true;
    pp.NormalThrRad = M_PI / 4;
    pp.OptimalPlacement = false;
    pp.PreserveBoundary = true;
    pp.QualityCheck = true;
    pp.QualityThr = 0.3;
    pp.ScaleIndependent = false;
    pp.UseArea = false;
    return pp;
}

// Face-plane quadrics of the writable vertices, summed in face order (border vertices are locked,
// so no border quadric reaches a writable vertex).
std::vector<Quadric> referenceQuadrics(const MyMesh& m) {
    std::vector<Quadric> q(m.vert.size());
    for (const MyFace& f : m.face) {
        if (f.isDeleted()) continue;
        const V3 p0 = at(m, f.V[0]);
        const V3 n = unit(cross(sub(at(m, f.V[1]), p0), sub(at(m, f.V[2]), p0)));
        const double nn[3] = {n.x, n.y, n.z};
        Quadric fq;
        fq.byPlane(nn, dot(n, p0));
        for (int v : f.V)
            if (m.vert[v].isWritable()) q[v] += fq;
    }
    return q;
}

// Priority of v0 -> v1 by its definition, over every live face of the mesh.
double referencePriority(const MyMesh& m, const std::vector<Quadric>& q, const TriEdgeCollapseQuadricParameter& pp,
                         int v0, int v1) {
    double minCos = std::numeric_limits<double>::max(), minQual = std::numeric_limits<double>::max();
    for (const MyFace& f : m.face) {
        if (f.isDeleted()) continue;
        const bool has0 = f.cornerOf(v0) >= 0, has1 = f.cornerOf(v1) >= 0;
        if (has0 == has1) continue;  // untouched, or removed by the collapse
        const V3 before = unit(cross(sub(at(m, f.V[1]), at(m, f.V[0])), sub(at(m, f.V[2]), at(m, f.V[0]))));
        V3 p[3];
        for (int c = 0; c < 3; ++c) p[c] = at(m, f.V[c] == v0 ? v1 : f.V[c]);
        const V3 d10 = sub(p[1], p[0]), d20 = sub(p[2], p[0]), d12 = sub(p[1], p[2]);
        const V3 c = cross(d10, d20);
        minCos = std::min(minCos, dot(unit(c), before));
        double quality = 0;
        const double area = std::sqrt(dot(c, c));
        if (area != 0 && dot(d10, d10) != 0)
            quality = area / std::max(std::max(dot(d10, d10), dot(d20, d20)), dot(d12, d12));
        minQual = std::min(minQual, quality);
    }
    Quadric sum = q[v0];
    sum += q[v1];
    const double target[3] = {m.vert[v1].P[0], m.vert[v1].P[1], m.vert[v1].P[2]};
    double err = pp.ScaleFactor * sum.apply(target);
    minQual = std::min(minQual, pp.QualityThr);
    minCos = std::fabs((std::min(minCos, pp.CosineThr) + 1.0) / 2.0);
    err = std::max(err, pp.QuadricEpsilon);
    if (err <= pp.QuadricEpsilon) err *= std::sqrt(dot(sub(at(m, v0), at(m, v1)), sub(at(m, v0), at(m, v1))));
    return err / (minQual * minCos);
}

// (n+1) x (n+1) grid, spacing s, offset o, height h, positions jittered by up to j; some quads
// split along the other diagonal.
MyMesh grid(int n, double s, double o, double j, unsigned seed, const std::function<double(double, double)>& h) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-j, j);
    MyMesh m;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) m.addVertex(o + s * (x + jitter(rng)), o + s * (y + jitter(rng)), h(x, y) * s);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            if ((x * 7 + y * 3 + int(seed)) % 5 == 0) {
                m.addFace(a, b, d);
                m.addFace(b, c, d);
            } else {
                m.addFace(a, b, c);
                m.addFace(a, c, d);
            }
        }
    return m;
}

struct Case {
    const char* name;
    MyMesh mesh;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"bumpy, thin triangles", grid(12, 0.5, 0, 0.3, 1, [](double x, double y) {
                       return std::sin(x * 0.9) * std::cos(y * 0.7) + 0.3 * std::sin(x * 2.1 + y);
                   })});
    out.push_back({"sharp crease (folds)", grid(12, 1, 0, 0.1, 2, [](double x, double) { return 3 * std::fabs(x - 6.2); })});
    // Vertices moved onto their neighbours: zero-length edges and zero-area faces.
    MyMesh degenerate = grid(10, 1, 0, 0, 3, [](double x, double y) { return 0.2 * std::sin(x + 2 * y); });
    for (int v : {14, 27, 51, 70, 88})
        for (int c = 0; c < 3; ++c) degenerate.vert[v].P[c] = degenerate.vert[v + 1].P[c];
    out.push_back({"degenerate faces", degenerate});
    out.push_back({"far from the origin", grid(10, 0.25, 5e5, 0.4, 4, [](double x, double y) {
                       return std::sin(x * 1.3 + y * 0.4);
                   })});
    out.push_back({"tiny scale", grid(10, 1e-4, 0, 0.45, 5, [](double x, double y) { return std::cos(x * y * 0.2); })});
    return out;
}

TEST(SimplifyPriority, KeysMatchThePlainFormulaBeforeAndAfterCollapses) {
    for (Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        MyMesh& m = tc.mesh;
        TriEdgeCollapseQuadricParameter pp = packerParameters();
        MyTriEdgeCollapse collapse(m, pp);
        MyTriEdgeCollapse::HeapType heap;
        collapse.init(heap);
        std::vector<Quadric> q = referenceQuadrics(m);
        ASSERT_FALSE(heap.empty());
        // A candidate made by a collapse keys on a lower bound of its priority until it reaches
        // the front; the priority itself follows the formula.
        auto expectKey = [&](const MyTriEdgeCollapse::HeapElem& e) {
            const float exact = float(referencePriority(m, q, pp, e.v0, e.v1));
            ASSERT_EQ(float(collapse.computePriority(e.v0, e.v1)), exact) << e.v0 << "->" << e.v1;
            ASSERT_LE(e.pri(), exact) << e.v0 << "->" << e.v1;
            if (!(e.tag & MyTriEdgeCollapse::HeapElem::kBound)) {
                ASSERT_EQ(e.pri(), exact);
            }
        };
        for (const auto& e : heap) {
            expectKey(e);
            ASSERT_FALSE(e.tag & MyTriEdgeCollapse::HeapElem::kBound);
        }

        // Collapses in heap order; after each, every fresh candidate against the formula on the
        // mesh as the collapse left it.
        MyTriEdgeCollapse::heapMake(heap);
        int collapses = 0, checked = 0, penalised = 0;
        while (!heap.empty() && collapses < 40) {
            MyTriEdgeCollapse::HeapElem e = MyTriEdgeCollapse::heapPop(heap);
            if (!collapse.isUpToDate(e) || !collapse.settleKey(heap, e)) continue;
            collapse.execute(e);
            q[e.v1] += q[e.v0];
            collapse.updateHeap(heap, e);
            ++collapses;
            collapse.syncMesh();
            int newest = 0;
            for (const auto& h : heap) newest = std::max(newest, h.mark());
            for (const auto& h : heap) {
                if (h.mark() != newest) continue;
                expectKey(h);
                if (h.pri() < float(referencePriority(m, q, pp, h.v0, h.v1))) ++penalised;
                ++checked;
            }
        }
        EXPECT_EQ(collapses, 40);
        EXPECT_GT(checked, 200);
        EXPECT_GT(penalised, 0);
        collapse.finalize();
    }
}

// The decimation's loop with one heap for every candidate: the driver's order without its tiers.
// Collapses while the next priority is at or below e (any, for e NaN) and more than `faces` faces
// are left. `check` sees every candidate about to be collapsed, with the heap it came from.
using CollapseCheck =
    std::function<void(MyTriEdgeCollapse&, const MyTriEdgeCollapse::HeapType&, const MyTriEdgeCollapse::HeapElem&)>;
int untieredRun(MyMesh& m, double e, int faces, int& collapses, const CollapseCheck& check = nullptr) {
    TriEdgeCollapseQuadricParameter pp = packerParameters();
    MyTriEdgeCollapse collapse(m, pp);
    MyTriEdgeCollapse::HeapType heap;
    collapse.init(heap);
    MyTriEdgeCollapse::heapMake(heap);
    collapses = 0;
    while (collapse.liveFaces() > faces && !heap.empty()) {
        MyTriEdgeCollapse::HeapElem top = MyTriEdgeCollapse::heapPop(heap);
        if (!std::isnan(e) && !(double(top.pri()) <= e)) break;
        if (!collapse.isUpToDate(top) || !collapse.settleKey(heap, top)) continue;
        if (check) {
            check(collapse, heap, top);
            if (::testing::Test::HasFatalFailure()) break;
        }
        collapse.execute(top);
        collapse.updateHeap(heap, top);
        ++collapses;
    }
    collapse.syncMesh();
    collapse.finalize();
    return m.fn;
}

// A check for untieredRun: the candidate about to be collapsed has its priority as its key, and no
// up-to-date candidate in the heap comes before it by its priority (equal priorities by the pair).
void expectSmallestFirst(MyTriEdgeCollapse& collapse, const MyTriEdgeCollapse::HeapType& heap,
                         const MyTriEdgeCollapse::HeapElem& top) {
    ASSERT_EQ(top.key, MyTriEdgeCollapse::keyOf(float(collapse.computePriority(top.v0, top.v1))));
    for (MyTriEdgeCollapse::HeapElem h : heap) {
        if (!collapse.isUpToDate(h)) continue;
        h.key = MyTriEdgeCollapse::keyOf(float(collapse.computePriority(h.v0, h.v1)));
        ASSERT_FALSE(MyTriEdgeCollapse::before(h, top)) << h.v0 << "->" << h.v1;
    }
}

TEST(SimplifyPriority, CollapsesComeSmallestPriorityFirstAsThePlainRule) {
    for (Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        for (double e : {1e-4, 1e-2, 1.0}) {
            SCOPED_TRACE(e);
            const MyMesh original = tc.mesh;
            // The decimation's own loop, checking before every collapse that no up-to-date
            // candidate in the heap comes before it.
            MyMesh m = original;
            int collapses = 0;
            untieredRun(m, e, -1, collapses, expectSmallestFirst);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            TriEdgeCollapseQuadricParameter pp = packerParameters();

            // The same collapses through the decimation's driver, told the metric after init or
            // before it (then candidates bound to stay above it are not ordered), and by the plain
            // rule.
            for (bool metricFirst : {false, true}) {
                SCOPED_TRACE(metricFirst ? "metric before init" : "metric after init");
                MyMesh driven = original;
                LocalOptimization opt(driven, &pp);
                if (metricFirst) opt.setTargetMetric(e);
                opt.init();
                if (!metricFirst) opt.setTargetMetric(e);
                opt.doOptimization();
                opt.finalize();
                EXPECT_EQ(opt.performedOps(), collapses);
                ASSERT_EQ(driven.fn, m.fn);
                for (size_t f = 0; f < original.face.size(); ++f)
                    for (int c = 0; c < 3; ++c) ASSERT_EQ(driven.face[f].V[c], m.face[f].V[c]) << f;
            }
            plain::PlainDecimation reference(original);
            reference.run(e, -1);
            EXPECT_EQ(reference.collapses(), collapses);
            MyMesh compacted = m;
            compacted.compact();
            const MyMesh expected = reference.result();
            ASSERT_EQ(compacted.fn, expected.fn);
            for (size_t f = 0; f < expected.face.size(); ++f)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(compacted.face[f].V[c], expected.face[f].V[c]) << f;
            if (e >= 1e-2) {
                EXPECT_LT(m.fn, original.fn);
            }

            // Border vertices stay, where they were.
            const int n = int(std::lround(std::sqrt(double(original.vert.size())))) - 1;
            for (int v = 0; v < int(original.vert.size()); ++v) {
                const int x = v % (n + 1), y = v / (n + 1);
                if (x != 0 && y != 0 && x != n && y != n) continue;
                ASSERT_FALSE(m.vert[v].isDeleted()) << v;
                for (int c = 0; c < 3; ++c) EXPECT_EQ(m.vert[v].P[c], original.vert[v].P[c]);
            }
        }
    }
}

// Meshes large enough that the driver keeps only the smallest keys in its heap and refills it
// from the waiting lists many times; the collapses must be those of one heap.
TEST(SimplifyPriority, HeapTiersKeepTheOrderOfOneHeap) {
    const MyMesh original = grid(160, 0.5, 0, 0.3, 6, [](double x, double y) {
        return 0.4 * std::sin(x * 0.3) * std::cos(y * 0.2) + 0.05 * std::sin(x * 1.7 + y * 0.9);
    });
    // Metric targets, and a face-count target alone (no metric: nothing is dropped).
    const double noMetric = std::numeric_limits<double>::quiet_NaN();
    for (auto [e, faces] : {std::pair{1e-3, -1}, {3e-2, -1}, {1.0, -1}, {noMetric, original.fn / 5}}) {
        SCOPED_TRACE(e);
        SCOPED_TRACE(faces);
        MyMesh oneHeap = original;
        int collapses = 0;
        untieredRun(oneHeap, e, faces, collapses);
        EXPECT_GT(collapses, 100);
        // The metric told before init, or after it (the heap is then cut already).
        for (bool metricFirst : {true, false}) {
            if (faces > 0 && !metricFirst) continue;
            SCOPED_TRACE(metricFirst ? "metric before init" : "metric after init");
            MyMesh driven = original;
            TriEdgeCollapseQuadricParameter pp = packerParameters();
            LocalOptimization opt(driven, &pp);
            if (faces > 0)
                opt.setTargetSimplices(faces);
            else if (metricFirst)
                opt.setTargetMetric(e);
            opt.init();
            if (faces < 0 && !metricFirst) opt.setTargetMetric(e);
            opt.doOptimization();
            opt.finalize();
            EXPECT_EQ(opt.performedOps(), collapses);
            ASSERT_EQ(driven.fn, oneHeap.fn);
            for (size_t f = 0; f < original.face.size(); ++f) {
                ASSERT_EQ(driven.face[f].isDeleted(), oneHeap.face[f].isDeleted()) << f;
                for (int c = 0; c < 3; ++c) ASSERT_EQ(driven.face[f].V[c], oneHeap.face[f].V[c]) << f;
            }
        }
    }
}

// On a mesh of many candidates only those with the smallest bounds get their priority at init, the
// others wait on their bounds; either way no key is above its priority.
TEST(SimplifyPriority, FirstCandidatesBeyondTheSmallestWaitOnBounds) {
    MyMesh m = grid(160, 0.5, 0, 0.3, 6, [](double x, double y) {
        return 0.4 * std::sin(x * 0.3) * std::cos(y * 0.2) + 0.05 * std::sin(x * 1.7 + y * 0.9);
    });
    TriEdgeCollapseQuadricParameter pp = packerParameters();
    MyTriEdgeCollapse collapse(m, pp);
    MyTriEdgeCollapse::HeapType heap;
    collapse.init(heap);
    size_t settled = 0, waiting = 0;
    float largestSettledBound = -std::numeric_limits<float>::infinity();
    float smallestWaitingBound = std::numeric_limits<float>::infinity();
    for (const auto& e : heap) {
        const float pri = float(collapse.computePriority(e.v0, e.v1));
        const float bound = float(collapse.priorityBound(e.v0, e.v1));
        ASSERT_LE(bound, pri) << e.v0 << "->" << e.v1;
        if (e.tag & MyTriEdgeCollapse::HeapElem::kBound) {
            ASSERT_EQ(e.pri(), bound) << e.v0 << "->" << e.v1;
            smallestWaitingBound = std::min(smallestWaitingBound, bound);
            ++waiting;
        } else {
            ASSERT_EQ(e.pri(), pri) << e.v0 << "->" << e.v1;
            largestSettledBound = std::max(largestSettledBound, bound);
            ++settled;
        }
    }
    EXPECT_GT(settled, 10000u);
    EXPECT_GT(waiting, 10000u);
    EXPECT_LE(largestSettledBound, smallestWaitingBound);
    collapse.finalize();
}

// Two fans on a wavy rim: apexes in hundreds of faces, whose candidates wait on their bounds from
// init on and get no priority ahead of time (thin fan faces penalise far above their bounds). The
// collapses must still come smallest priority first, and the driver must take the same ones as one
// plain heap.
TEST(SimplifyPriority, VerticesOfManyFacesKeepTheOrder) {
    const int n = 300;
    MyMesh original;
    for (int k = 0; k < n; ++k) {
        const double a = 2 * M_PI * k / n;
        original.addVertex(10 * std::cos(a), 10 * std::sin(a), 0.3 * std::sin(7 * a) + 0.1 * std::cos(23 * a));
    }
    const int T = original.addVertex(0.1, 0, 4), U = original.addVertex(0, 0.2, -3);
    for (int k = 0; k < n; ++k) {
        original.addFace(T, k, (k + 1) % n);
        original.addFace(U, (k + 1) % n, k);
    }
    for (double e : {1e-3, 1e-1, 10.0}) {
        SCOPED_TRACE(e);
        MyMesh m = original;
        int collapses = 0;
        untieredRun(m, e, -1, collapses, expectSmallestFirst);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        EXPECT_GT(collapses, 10);
        MyMesh driven = original;
        TriEdgeCollapseQuadricParameter pp = packerParameters();
        LocalOptimization opt(driven, &pp);
        opt.setTargetMetric(e);
        opt.init();
        opt.doOptimization();
        opt.finalize();
        EXPECT_EQ(opt.performedOps(), collapses);
        ASSERT_EQ(driven.fn, m.fn);
        for (size_t f = 0; f < original.face.size(); ++f)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(driven.face[f].V[c], m.face[f].V[c]) << f;
    }
}

}  // namespace
}  // namespace QUVA
