#include "tiling/SurfaceDeviation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include "tiling/NearestTriangle.h"

namespace QUVA {

namespace {

// Vertices or triangles handed to one parallel item.
constexpr size_t kChunk = 4096;

// A bound within this factor of the largest distance met (or within the floor) is tight enough.
constexpr double kTightness = 1.5;

// Halvings of one triangle stop at this fraction of the floor, or at this depth.
constexpr double kFinestFraction = 1e-3;
constexpr int kMaxDepth = 48;

using Point = std::array<double, 3>;

Point pointOf(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

double distanceBetween(const Point& a, const Point& b) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

// The farthest any point of a triangle lies from its nearest corner: the circumradius of an acute
// triangle, half the longest edge of a right or obtuse one; never above the longest edge / sqrt(3).
double coverRadius(const double* edge) {
    const double a = edge[0], b = edge[1], c = edge[2];
    const double longest = std::max({a, b, c});
    const double squares = a * a + b * b + c * c;
    if (2 * longest * longest >= squares) return longest / 2;  // right or obtuse
    const double s = (a + b + c) / 2;
    const double area = std::sqrt(std::max(0.0, s * (s - a) * (s - b) * (s - c)));
    const double circumradius = area > 0 ? a * b * c / (4 * area) : longest / 2;
    return std::min(circumradius, longest / std::sqrt(3.0));
}

bool usable(const TriangleSurface& s, const std::array<uint32_t, 3>& t) {
    return t[0] < s.positions.size() && t[1] < s.positions.size() && t[2] < s.positions.size();
}

bool hasTriangles(const TriangleSurface& s) {
    for (const auto& t : s.triangles)
        if (usable(s, t)) return true;
    return false;
}

// body(begin, end) over chunks of kChunk items.
void forChunks(size_t count, const ParallelFor& parallelFor, const std::function<void(size_t, size_t)>& body) {
    QUVA::forChunks(count, kChunk, parallelFor, body);
}

// Diagonal of the box of the finite vertices that triangles use. The chunks' boxes are joined in
// order, so that among equal values (zeros of either sign) the first one met stays, as in one pass.
double diagonalOf(const TriangleSurface& s, const ParallelFor& parallelFor) {
    struct Box {
        double lo[3], hi[3];
    };
    std::vector<Box> boxes((s.triangles.size() + kChunk - 1) / kChunk);
    forChunks(s.triangles.size(), parallelFor, [&](size_t begin, size_t end) {
        Box& box = boxes[begin / kChunk];
        for (int k = 0; k < 3; ++k) {
            box.lo[k] = std::numeric_limits<double>::max();
            box.hi[k] = -std::numeric_limits<double>::max();
        }
        for (size_t i = begin; i < end; ++i) {
            const auto& t = s.triangles[i];
            if (!usable(s, t)) continue;
            for (uint32_t v : t) {
                const auto& p = s.positions[v];
                if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
                for (int k = 0; k < 3; ++k) {
                    box.lo[k] = std::min(box.lo[k], double(p[k]));
                    box.hi[k] = std::max(box.hi[k], double(p[k]));
                }
            }
        }
    });
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    bool any = false;
    for (const Box& box : boxes) {
        if (!(box.lo[0] <= box.hi[0])) continue;  // no finite vertex in the chunk
        any = true;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], box.lo[k]);
            hi[k] = std::max(hi[k], box.hi[k]);
        }
    }
    if (!any) return 0;
    return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                     (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

// The largest of values written by several threads, one slot per chunk.
double largest(const std::vector<double>& values) {
    double m = 0;
    for (double v : values) m = std::max(m, v);  // a NaN never wins; infinity does
    return m;
}

// A corner of a triangle being bounded: its position, its distance to the other surface (exact
// above `enough`, otherwise only an upper bound) and the triangle of the other surface at that
// distance.
struct Corner {
    Point p;
    double value;
    uint32_t nearest;
};

// The distances a convex bound has in hand: of the points of a triangle (its corners, the midpoints
// of edges 0-1, 1-2, 2-0, its centre) to up to three triangles of the other surface. A half of the
// triangle starts with those of its points it shares, to the triangles it shares: the same points
// to the bit, so the same distances.
struct Measured {
    int count = 0;
    uint32_t triangle[3];
    double d[3][7];
    bool has[3][7];
};

// One way, from the triangles of `from` to the surface indexed by `to`.
class OneWay {
public:
    OneWay(const TriangleSurface& fromSurface, const NearestTriangle& toIndex, double floorValue)
        : from(fromSurface), to(toIndex), floor(floorValue), enough(floorValue / 4),
          finest(floorValue * kFinestFraction) {}

    // 1. The distance of every vertex that a triangle uses; returns the largest.
    double measureVertices(const ParallelFor& parallelFor) {
        const size_t count = from.positions.size();
        const std::unique_ptr<std::atomic<char>[]> used(new std::atomic<char>[count]);
        forChunks(count, parallelFor, [&](size_t begin, size_t end) {
            for (size_t v = begin; v < end; ++v) used[v].store(0, std::memory_order_relaxed);
        });
        forChunks(from.triangles.size(), parallelFor, [&](size_t begin, size_t end) {
            for (size_t t = begin; t < end; ++t)
                if (usable(from, from.triangles[t]))
                    for (uint32_t v : from.triangles[t]) used[v].store(1, std::memory_order_relaxed);
        });
        vertices.reset(new Corner[count]);  // every one written below
        std::vector<double> chunkLargest((count + kChunk - 1) / kChunk, 0);
        forChunks(count, parallelFor, [&](size_t begin, size_t end) {
            double m = 0;
            uint32_t hint = 0;  // each chunk starts afresh, so that threads change nothing
            for (size_t v = begin; v < end; ++v) {
                Corner& c = vertices[v];
                c.p = pointOf(from.positions[v]);
                c.value = 0;
                c.nearest = 0;
                if (!used[v].load(std::memory_order_relaxed)) continue;
                c.value = to.distance(c.p.data(), enough, &hint);
                c.nearest = hint;
                m = std::max(m, c.value);
            }
            chunkLargest[begin / kChunk] = m;
        });
        return largest(chunkLargest);
    }

    // 2. The bound over every triangle, each accepted once it is within `accept` (or finer than the
    // finest halving); returns the largest bound.
    double boundTriangles(double accept, const ParallelFor& parallelFor) {
        std::vector<double> chunkLargest((from.triangles.size() + kChunk - 1) / kChunk, 0);
        forChunks(from.triangles.size(), parallelFor, [&](size_t begin, size_t end) {
            double m = 0;
            uint32_t hint = 0;
            for (size_t t = begin; t < end; ++t) {
                const auto& tri = from.triangles[t];
                if (!usable(from, tri)) continue;
                const Corner c[3] = {vertices[tri[0]], vertices[tri[1]], vertices[tri[2]]};
                double seen = accept / kTightness;
                m = std::max(m, bound(c, seen, hint, 0, nullptr));
            }
            chunkLargest[begin / kChunk] = m;
        });
        return largest(chunkLargest);
    }

private:
    // The edges of a triangle (edge e from corner e to corner e + 1); returns the longest.
    static int edgesOf(const Corner* c, double* edge) {
        for (int e = 0; e < 3; ++e) edge[e] = distanceBetween(c[e].p, c[(e + 1) % 3].p);
        return int(std::max_element(edge, edge + 3) - edge);
    }

    // A bound of the distance over the triangle from its corners alone: every point lies within
    // the covering radius of a corner, and the distance to the other surface changes no faster
    // than the point moves.
    static double cornerBound(const Corner* c) {
        double edge[3];
        edgesOf(c, edge);
        return std::max({c[0].value, c[1].value, c[2].value}) + coverRadius(edge);
    }

    // A bound from the corners' nearest triangles of the other surface, good enough once at or
    // below `good`. The distance to one triangle is convex, so over a convex part of this triangle
    // it is largest at the part's corners: first the whole triangle, then three parts, one around
    // each corner (the corner, the two edge midpoints beside it and the centre), each taking the
    // best of those triangles. With `onlyGood`, a bound above `good` may be any value above it
    // (the caller halves the triangle then): a part that no triangle brings to `good` ends the
    // work early.
    double convexBound(const Corner* c, double good, bool onlyGood, const Measured* inherited, Measured& m) const {
        // The distinct nearest triangles, named by the corner that found each.
        int owner[3], candidates = 0;
        for (int t = 0; t < 3; ++t)
            if (!(t >= 1 && c[t].nearest == c[0].nearest) && !(t == 2 && c[2].nearest == c[1].nearest))
                owner[candidates++] = t;
        Point q[7];  // the corners, the midpoints of edges 0-1, 1-2, 2-0, the centre
        for (int k = 0; k < 3; ++k) {
            q[k] = c[k].p;
            const Point& a = c[k].p;
            const Point& b = c[(k + 1) % 3].p;
            q[3 + k] = {(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2};
        }
        q[6] = {(q[0][0] + q[1][0] + q[2][0]) / 3, (q[0][1] + q[1][1] + q[2][1]) / 3, (q[0][2] + q[1][2] + q[2][2]) / 3};
        // The points are measured against a triangle in two groups, each when a point of it not in
        // hand is first asked for: the corners with the centre, then the midpoints. A corner's own
        // triangle keeps the corner's value.
        struct Group {
            int count;
            int slot[4];
        };
        static constexpr Group kGroups[2] = {{4, {0, 1, 2, 6}}, {3, {3, 4, 5, 0}}};
        double grouped[2][4][3];
        for (int g = 0; g < 2; ++g)
            for (int j = 0; j < kGroups[g].count; ++j)
                std::copy(q[kGroups[g].slot[j]].begin(), q[kGroups[g].slot[j]].end(), grouped[g][j]);
        m.count = candidates;
        auto& d = m.d;
        auto& has = m.has;
        for (int k = 0; k < candidates; ++k) {
            m.triangle[k] = c[owner[k]].nearest;
            std::fill(has[k], has[k] + 7, false);
            for (int j = 0; inherited && j < inherited->count; ++j) {
                if (inherited->triangle[j] != m.triangle[k]) continue;
                std::copy(inherited->d[j], inherited->d[j] + 7, d[k]);
                std::copy(inherited->has[j], inherited->has[j] + 7, has[k]);
            }
            d[k][owner[k]] = c[owner[k]].value;
            has[k][owner[k]] = true;
        }
        const auto at = [&](int k, int i) {
            if (!has[k][i]) {
                const int g = i >= 3 && i < 6 ? 1 : 0;
                double out[4];
                to.distancesTo(m.triangle[k], grouped[g], kGroups[g].count, out);
                for (int j = 0; j < kGroups[g].count; ++j)
                    if (kGroups[g].slot[j] != owner[k]) {
                        d[k][kGroups[g].slot[j]] = out[j];
                        has[k][kGroups[g].slot[j]] = true;
                    }
            }
            return d[k][i];
        };
        // 1. The whole triangle against one of them.
        constexpr double kInfinity = std::numeric_limits<double>::infinity();
        double whole = kInfinity;
        for (int k = 0; k < candidates; ++k) {
            bool beyond = false;
            for (int i = 0; i < 3 && !beyond; ++i) {
                const double v = at(k, i);
                beyond = onlyGood && v > good;
            }
            if (beyond) continue;
            whole = std::min(whole, std::max({d[k][0], d[k][1], d[k][2]}));
            if (whole <= good) return whole;
        }
        // 2. Each part against the best of them.
        const int part[3][4] = {{0, 3, 5, 6}, {1, 4, 3, 6}, {2, 5, 4, 6}};
        if (onlyGood) {
            // A part beyond `good` from every triangle leaves the bound above it.
            for (int j = 0; j < 3; ++j) {
                bool reachable = false;
                for (int k = 0; k < candidates && !reachable; ++k) {
                    reachable = true;
                    for (int i : part[j])
                        if (at(k, i) > good) {
                            reachable = false;
                            break;
                        }
                }
                if (!reachable) return whole;
            }
        }
        double partBound[3] = {kInfinity, kInfinity, kInfinity};
        for (int k = 0; k < candidates; ++k) {
            for (int i = 0; i < 7; ++i) at(k, i);
            for (int j = 0; j < 3; ++j)
                partBound[j] = std::min(partBound[j],
                                        std::max({d[k][part[j][0]], d[k][part[j][1]], d[k][part[j][2]], d[k][part[j][3]]}));
        }
        return std::min(whole, std::max({partBound[0], partBound[1], partBound[2]}));
    }

    // The distances of a half's points that its triangle measured: from[i] is where the half's
    // point i was among the triangle's points.
    static void handDown(const Measured& measured, const int* from, Measured& half) {
        half.count = measured.count;
        for (int k = 0; k < measured.count; ++k) {
            half.triangle[k] = measured.triangle[k];
            for (int i = 0; i < 7; ++i) {
                half.has[k][i] = from[i] >= 0 && measured.has[k][from[i]];
                half.d[k][i] = half.has[k][i] ? measured.d[k][from[i]] : 0;
            }
        }
    }

    // Bound of the distance over the triangle c. `seen` is the largest distance met so far: a bound
    // within kTightness times it (or within the floor) is tight enough. A loose triangle is halved
    // across its longest edge, so that slivers shrink where they are long; the halves are visited
    // in a fixed order, so the result does not depend on threads.
    double bound(const Corner* c, double& seen, uint32_t& hint, int depth, const Measured* inherited) const {
        const double good = std::max(floor, kTightness * seen);
        double edge[3];
        const int e = edgesOf(c, edge);
        const double radius = coverRadius(edge);
        double upper = std::max({c[0].value, c[1].value, c[2].value}) + radius;
        // A bound left above `good` is only halved, unless the triangle is too small to halve.
        const bool halvable = !(radius <= finest || depth >= kMaxDepth);
        Measured measured;
        if (std::isfinite(upper) && upper > good)
            upper = std::min(upper, convexBound(c, good, halvable, inherited, measured));
        if (!std::isfinite(upper) || upper <= good || !halvable) return upper;
        // The midpoint of the longest edge, measured before either half is looked at. A half is no
        // wider than this triangle: a distance that leaves it within bounds need not be exact.
        const Corner& a = c[e];
        const Corner& b = c[(e + 1) % 3];
        const Corner& o = c[(e + 2) % 3];
        Corner mid;
        mid.p = {(a.p[0] + b.p[0]) / 2, (a.p[1] + b.p[1]) / 2, (a.p[2] + b.p[2]) / 2};
        const double near = std::max(enough, good - radius);
        mid.value = to.distance(mid.p.data(), near, &hint);
        mid.nearest = hint;
        if (mid.value > near) seen = std::max(seen, mid.value);  // exact
        const Corner first[3] = {a, mid, o}, second[3] = {mid, b, o};
        // Where each half's points were among this triangle's (see convexBound), -1 for new ones.
        const int ea = e, eb = (e + 1) % 3, eo = (e + 2) % 3;
        const int firstFrom[7] = {ea, 3 + ea, eo, -1, -1, 3 + eo, -1};
        const int secondFrom[7] = {3 + ea, eb, eo, -1, 3 + eb, -1, -1};
        Measured half;
        handDown(measured, secondFrom, half);
        const double secondBound = bound(second, seen, hint, depth + 1, &half);
        handDown(measured, firstFrom, half);
        return std::max(bound(first, seen, hint, depth + 1, &half), secondBound);
    }

    const TriangleSurface& from;
    const NearestTriangle& to;
    const double floor;
    const double enough;  // a vertex found this close needs no exact distance
    const double finest;
    std::unique_ptr<Corner[]> vertices;  // of `from`, measured
};

}  // namespace

double surfaceDeviation(const TriangleSurface& a, const TriangleSurface& b, double floor,
                        const ParallelFor& parallelFor) {
    // 1. Empty surfaces: nothing moved, or everything went.
    const bool aHas = hasTriangles(a), bHas = hasTriangles(b);
    if (!aHas && !bHas) return 0;
    if (!aHas) return diagonalOf(b, parallelFor);
    if (!bHas) return diagonalOf(a, parallelFor);
    // Without a floor the halving would never be tight enough where the surfaces coincide.
    const double size = std::max(diagonalOf(a, parallelFor), diagonalOf(b, parallelFor));
    if (!(floor > size * kFinestFraction)) floor = size * kFinestFraction;
    if (!(floor > 0)) return 0;  // every vertex at one point

    // 2. The two indexes and the vertex distances both ways.
    const NearestTriangle aIndex(a.positions, a.triangles, parallelFor), bIndex(b.positions, b.triangles, parallelFor);
    OneWay aToB(a, bIndex, floor), bToA(b, aIndex, floor);
    const double largestMet = std::max(aToB.measureVertices(parallelFor), bToA.measureVertices(parallelFor));

    // 3. Bounds over the triangles, tight to within kTightness times the largest distance met or
    // the floor.
    const double accept = std::max(floor, kTightness * largestMet);
    return std::max(aToB.boundTriangles(accept, parallelFor), bToA.boundTriangles(accept, parallelFor));
}

}  // namespace QUVA
