// Collapse priorities of the decimation against a plain evaluation of their formula: face normals
// recomputed with square roots for every face, every quality computed, the quadrics summed from
// scratch. The decimation skips the square roots where a face cannot set a minimum; its priorities
// must still be the same floats, before and after collapses. Keys wait in the queue as lower bounds
// of the priorities and are settled when they come out, so the collapses must still come smallest
// priority first, in every mode, as the plain run of the rule (plain_decimation.h) takes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "input/MyMesh.h"
#include "plain_decimation.h"
#include "tiling/MyTriEdgeCollapse.h"

namespace QUVA {
namespace {

using plain::at;
using plain::cross;
using plain::dot;
using plain::sub;
using plain::unit;
using plain::V3;

// The settings of every decimation of the packer.
TriEdgeCollapseQuadricParameter packerParameters() {
    TriEdgeCollapseQuadricParameter pp;
    pp.BoundaryWeight = 0.5;
    pp.FastPreserveBoundary = true;
    pp.NormalCheck = true;
    pp.NormalThrRad = M_PI / 4;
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
        plain::collapseFaceTerms(m, f, v0, v1, minCos, minQual);
    }
    Quadric sum = q[v0];
    sum += q[v1];
    const double target[3] = {m.vert[v1].P[0], m.vert[v1].P[1], m.vert[v1].P[2]};
    double err = pp.ScaleFactor * sum.apply(target);
    minQual = std::min(minQual, pp.QualityThr);
    minCos = std::fabs((std::min(minCos, std::cos(pp.NormalThrRad)) + 1.0) / 2.0);
    err = std::max(err, pp.QuadricEpsilon);
    if (err <= pp.QuadricEpsilon) err *= std::sqrt(dot(sub(at(m, v0), at(m, v1)), sub(at(m, v0), at(m, v1))));
    const double divisor = minQual * minCos;
    if (divisor == 0) return err > 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    return err / divisor;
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
        const TriEdgeCollapseQuadricParameter pp = packerParameters();
        MyTriEdgeCollapse collapse(m, pp);
        collapse.init();
        std::vector<Quadric> q = referenceQuadrics(m);
        // A candidate made by a collapse keys on a lower bound of its priority until it comes out;
        // the priority itself follows the formula.
        auto expectKey = [&](const Candidate& c) {
            const float exact = float(referencePriority(m, q, pp, c.v0, c.v1));
            ASSERT_EQ(float(collapse.priority(c.v0, c.v1)), exact) << c.v0 << "->" << c.v1;
            ASSERT_LE(c.priority(), exact) << c.v0 << "->" << c.v1;
            if (!c.isBound()) {
                ASSERT_EQ(c.priority(), exact);
            }
        };
        // The first candidates nearest the front have their priority from the start.
        int first = 0, exactFirst = 0;
        collapse.forEachCandidate([&](const Candidate& c) {
            expectKey(c);
            exactFirst += c.isBound() ? 0 : 1;
            ++first;
        });
        ASSERT_GT(exactFirst, first / 8);

        // After each collapse, every fresh candidate against the formula on the mesh as the
        // collapse left it.
        int collapses = 0, checked = 0, penalised = 0;
        Candidate done;
        while (collapses < 40 && collapse.collapseNext(&done)) {
            q[done.v1] += q[done.v0];
            ++collapses;
            collapse.writeBack();
            collapse.forEachCandidate([&](const Candidate& c) {
                if (c.mark() != collapses) return;
                expectKey(c);
                if (c.priority() < float(referencePriority(m, q, pp, c.v0, c.v1))) ++penalised;
                ++checked;
            });
        }
        EXPECT_EQ(collapses, 40);
        EXPECT_GT(checked, 200);
        EXPECT_GT(penalised, 0);
        collapse.finalize();
    }
}

// Offers candidate c, keyed on its priority as the mesh is now, to `next` when that is at or below e.
void offer(MyTriEdgeCollapse& collapse, double e, Candidate c, Candidate& next, bool& found) {
    const float pri = float(collapse.priority(c.v0, c.v1));
    if (!(double(pri) <= e)) return;
    c.key = Candidate::keyOf(pri);
    if (!found || Candidate::before(c, next)) next = c;
    found = true;
}

// The candidate collapse.collapseNext should take next: of the up-to-date candidates the queue holds,
// the first by priority (ties by the pair) among those at or below e; none when there is none.
bool expectedNext(MyTriEdgeCollapse& collapse, double e, Candidate& next) {
    bool found = false;
    collapse.forEachCandidate([&](const Candidate& c) {
        if (collapse.queue().isUpToDate(c)) offer(collapse, e, c, next, found);
    });
    return found;
}

// The same on a large queue, trusting the keys to be lower bounds of the priorities (checked above):
// candidates are read by key, only until the keys pass the first priority found.
bool expectedNextByKeys(MyTriEdgeCollapse& collapse, double e, Candidate& next) {
    std::vector<Candidate> held;
    collapse.forEachCandidate([&](const Candidate& c) {
        if (collapse.queue().isUpToDate(c)) held.push_back(c);
    });
    // By key from a heap: only the few smallest come out.
    const auto laterKey = [](const Candidate& x, const Candidate& y) { return x.key > y.key; };
    std::make_heap(held.begin(), held.end(), laterKey);
    bool found = false;
    for (auto end = held.end(); end != held.begin(); --end) {
        std::pop_heap(held.begin(), end, laterKey);
        const Candidate c = *(end - 1);
        if (found && c.key > next.key) break;
        offer(collapse, e, c, next, found);
    }
    return found;
}

// Runs the decimation to e one collapse at a time, checking before each that it takes the first
// candidate by priority. Returns the collapses. On a large mesh: the first maxCollapses, by keys.
int checkedRun(MyMesh& m, double e, int maxCollapses = std::numeric_limits<int>::max()) {
    const bool large = maxCollapses < std::numeric_limits<int>::max();
    MyTriEdgeCollapse collapse(m, packerParameters());
    collapse.setMetric(e);
    collapse.init();
    int collapses = 0;
    while (collapses < maxCollapses) {
        Candidate next, done;
        const bool expected = large ? expectedNextByKeys(collapse, e, next) : expectedNext(collapse, e, next);
        const bool collapsed = collapse.collapseNext(&done);
        EXPECT_EQ(collapsed, expected);
        if (!collapsed || !expected) break;
        EXPECT_EQ(std::make_pair(done.v0, done.v1), std::make_pair(next.v0, next.v1)) << "collapse " << collapses;
        EXPECT_EQ(done.key, next.key) << "collapse " << collapses;
        if (::testing::Test::HasFailure()) break;
        ++collapses;
    }
    collapse.writeBack();
    collapse.finalize();
    return collapses;
}

// The decimation through its driver: the metric told before init or after it (then the queue is
// ordered already), or a face target alone.
struct Mode {
    const char* name;
    double e;  // NaN: no metric
    int faces;  // -1: no face target
    bool metricFirst;
};
MyMesh driven(const MyMesh& original, const Mode& mode, int& collapses) {
    MyMesh m = original;
    LocalOptimization opt(m, packerParameters());
    if (mode.faces >= 0) opt.setTargetSimplices(mode.faces);
    if (!std::isnan(mode.e) && mode.metricFirst) opt.setTargetMetric(mode.e);
    opt.init();
    if (!std::isnan(mode.e) && !mode.metricFirst) opt.setTargetMetric(mode.e);
    opt.doOptimization();
    opt.finalize();
    collapses = opt.performedOps();
    return m;
}

// The same faces as the plain rule leaves, after the same number of collapses.
void expectAsThePlainRule(const MyMesh& original, const Mode& mode) {
    SCOPED_TRACE(mode.name);
    int collapses = 0;
    MyMesh m = driven(original, mode, collapses);
    m.compact();
    plain::PlainDecimation reference(original);
    reference.run(std::isnan(mode.e) ? plain::PlainDecimation::kNoMetric : mode.e, mode.faces);
    EXPECT_EQ(collapses, reference.collapses());
    const MyMesh expected = reference.result();
    ASSERT_EQ(m.fn, expected.fn);
    for (size_t f = 0; f < expected.face.size(); ++f)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(m.face[f].V[c], expected.face[f].V[c]) << f;
}

TEST(SimplifyPriority, CollapsesComeSmallestPriorityFirstAsThePlainRule) {
    for (Case& tc : cases()) {
        SCOPED_TRACE(tc.name);
        const MyMesh& original = tc.mesh;
        for (double e : {1e-4, 1e-2, 1.0}) {
            SCOPED_TRACE(e);
            MyMesh m = original;
            const int collapses = checkedRun(m, e);
            ASSERT_FALSE(::testing::Test::HasFailure());
            if (e >= 1e-2) {
                EXPECT_GT(collapses, 0);
            }
            for (bool metricFirst : {true, false})
                expectAsThePlainRule(original, {metricFirst ? "metric before init" : "metric after init", e, -1, metricFirst});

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

// A mesh large enough that the queue keeps only the smallest keys in its heap and refills it from
// the warm list many times: the collapses must be those of the plain rule, in every mode.
TEST(SimplifyPriority, QueueTiersKeepThePlainOrderInEveryMode) {
    const MyMesh original = grid(160, 0.5, 0, 0.3, 6, [](double x, double y) {
        return 0.4 * std::sin(x * 0.3) * std::cos(y * 0.2) + 0.05 * std::sin(x * 1.7 + y * 0.9);
    });
    const double noMetric = std::numeric_limits<double>::quiet_NaN();
    for (const Mode& mode : {Mode{"1e-3, metric before init", 1e-3, -1, true}, Mode{"3e-2, metric before init", 3e-2, -1, true},
                             Mode{"1, metric before init", 1.0, -1, true}, Mode{"3e-2, metric after init", 3e-2, -1, false},
                             Mode{"a fifth of the faces", noMetric, original.fn / 5, true}})
        expectAsThePlainRule(original, mode);
}

// On a mesh of many candidates only those with the smallest bounds get their priority at init, the
// others wait on their bounds; either way no key is above its priority.
TEST(SimplifyPriority, FirstCandidatesBeyondTheSmallestWaitOnBounds) {
    MyMesh m = grid(160, 0.5, 0, 0.3, 6, [](double x, double y) {
        return 0.4 * std::sin(x * 0.3) * std::cos(y * 0.2) + 0.05 * std::sin(x * 1.7 + y * 0.9);
    });
    MyTriEdgeCollapse collapse(m, packerParameters());
    collapse.init();
    size_t settled = 0, waiting = 0;
    float largestSettledBound = -std::numeric_limits<float>::infinity();
    float smallestWaitingBound = std::numeric_limits<float>::infinity();
    collapse.forEachCandidate([&](const Candidate& c) {
        const float pri = float(collapse.priority(c.v0, c.v1));
        const float bound = float(collapse.bound(c.v0, c.v1));
        ASSERT_LE(bound, pri) << c.v0 << "->" << c.v1;
        if (c.isBound()) {
            ASSERT_EQ(c.priority(), bound) << c.v0 << "->" << c.v1;
            smallestWaitingBound = std::min(smallestWaitingBound, bound);
            ++waiting;
        } else {
            ASSERT_EQ(c.priority(), pri) << c.v0 << "->" << c.v1;
            largestSettledBound = std::max(largestSettledBound, bound);
            ++settled;
        }
    });
    EXPECT_GT(settled, 10000u);
    EXPECT_GT(waiting, 10000u);
    EXPECT_LE(largestSettledBound, smallestWaitingBound);
    collapse.finalize();
}

// On a mesh large enough that only the first candidates get their priority at init, most entries
// stand in the queue for both directions of their edge; thin and bumpy faces put many priorities
// far above their bounds, so the other direction often has the smaller key. Each such entry must
// come first of both in the queue's order, at init and after collapses, and the first collapses
// must come smallest priority first.
MyMesh wavyGrid() {
    return grid(200, 0.5, 0, 0.45, 7, [](double x, double y) {
        return std::sin(x * 0.9) * std::cos(y * 0.7) + 0.3 * std::sin(x * 2.1 + y);
    });
}

TEST(SimplifyPriority, CandidatesForBothDirectionsKeepTheOrder) {
    auto rank = [](const Candidate& c) { return std::make_tuple(c.key, c.v0, c.v1); };
    MyMesh m = wavyGrid();
    MyTriEdgeCollapse collapse(m, packerParameters());
    collapse.init();
    for (int collapses : {0, 2000}) {
        SCOPED_TRACE(collapses);
        for (int k = 0; k < collapses; ++k) ASSERT_TRUE(collapse.collapseNext());
        size_t pairs = 0, settled = 0;
        collapse.queue().forEach([&](const Candidate& c) {
            if (!c.hasPartner() || !collapse.queue().isUpToDate(c)) return;
            const Candidate other = Candidate::make(Candidate::keyOf(float(collapse.bound(c.v1, c.v0))), 0, 0, c.v1, c.v0);
            ASSERT_LE(rank(c), rank(other)) << c.v0 << "->" << c.v1;
            ++pairs;
            settled += c.isBound() ? 0 : 1;
        });
        EXPECT_GT(pairs, 10000u);
        if (collapses == 0) {
            EXPECT_GT(settled, 1000u);
        }
    }
    collapse.finalize();
}

// The first collapses of the same mesh as the plain rule takes them; one test an error, so that
// each stays short under the sanitizers.
class BothDirections : public testing::TestWithParam<double> {};

TEST_P(BothDirections, FirstCollapsesAsThePlainRule) {
    MyMesh fresh = wavyGrid();
    EXPECT_EQ(checkedRun(fresh, GetParam(), 300), 300);
}

INSTANTIATE_TEST_SUITE_P(SimplifyPriority, BothDirections, testing::Values(3e-2, 1.0));

// Two fans on a wavy rim: apexes in hundreds of faces, whose candidates wait on their bounds from
// init on and get no priority ahead of time (thin fan faces penalise far above their bounds). The
// collapses must still come smallest priority first, as the plain rule takes them.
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
        EXPECT_GT(checkedRun(m, e), 10);
        ASSERT_FALSE(::testing::Test::HasFailure());
        expectAsThePlainRule(original, {"metric before init", e, -1, true});
    }
}

}  // namespace
}  // namespace QUVA
