#include "tiling/SurfaceDeviation.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

// Every point of a triangle lies within its longest edge / sqrt(3) of a corner (the circumradius
// of an acute triangle with that longest edge is at most this; obtuse ones need only half the edge).
const double kCoverFactor = 1 / std::sqrt(3.0);

using Point = std::array<double, 3>;

Point pointOf(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

double distanceBetween(const Point& a, const Point& b) {
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

bool usable(const TriangleSurface& s, const std::array<uint32_t, 3>& t) {
    return t[0] < s.positions.size() && t[1] < s.positions.size() && t[2] < s.positions.size();
}

bool hasTriangles(const TriangleSurface& s) {
    for (const auto& t : s.triangles)
        if (usable(s, t)) return true;
    return false;
}

// Diagonal of the box of the finite vertices that triangles use.
double diagonalOf(const TriangleSurface& s) {
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    bool any = false;
    for (const auto& t : s.triangles) {
        if (!usable(s, t)) continue;
        for (uint32_t v : t) {
            const auto& p = s.positions[v];
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
            any = true;
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], double(p[k]));
                hi[k] = std::max(hi[k], double(p[k]));
            }
        }
    }
    if (!any) return 0;
    return std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                     (hi[2] - lo[2]) * (hi[2] - lo[2]));
}

// body(begin, end) over chunks of count items, on the given threads when there are several chunks.
void forChunks(size_t count, const ParallelFor& parallelFor, const std::function<void(size_t, size_t)>& body) {
    const size_t chunks = (count + kChunk - 1) / kChunk;
    const auto run = [&](size_t c) { body(c * kChunk, std::min(count, (c + 1) * kChunk)); };
    if (parallelFor && chunks > 1) {
        parallelFor(chunks, run);
        return;
    }
    for (size_t c = 0; c < chunks; ++c) run(c);
}

// The largest of values written by several threads, one slot per chunk.
double largest(const std::vector<double>& values) {
    double m = 0;
    for (double v : values) m = std::max(m, v);  // a NaN never wins; infinity does
    return m;
}

// One way, from the triangles of `from` to the surface indexed by `to`.
class OneWay {
public:
    OneWay(const TriangleSurface& fromSurface, const NearestTriangle& toIndex, double floorValue)
        : from(fromSurface), to(toIndex), floor(floorValue), enough(floorValue / 4),
          finest(floorValue * kFinestFraction) {}

    // 1. The distance of every vertex that a triangle uses; returns the largest.
    double measureVertices(const ParallelFor& parallelFor) {
        std::vector<char> used(from.positions.size(), 0);
        for (const auto& t : from.triangles)
            if (usable(from, t))
                for (uint32_t v : t) used[v] = 1;
        vertexDistance.assign(from.positions.size(), 0);
        std::vector<double> chunkLargest((from.positions.size() + kChunk - 1) / kChunk, 0);
        forChunks(from.positions.size(), parallelFor, [&](size_t begin, size_t end) {
            double m = 0;
            for (size_t v = begin; v < end; ++v) {
                if (!used[v]) continue;
                const Point p = pointOf(from.positions[v]);
                vertexDistance[v] = to.distance(p.data(), enough);
                m = std::max(m, vertexDistance[v]);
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
            for (size_t t = begin; t < end; ++t) {
                const auto& tri = from.triangles[t];
                if (!usable(from, tri)) continue;
                const Point corner[3] = {pointOf(from.positions[tri[0]]), pointOf(from.positions[tri[1]]),
                                         pointOf(from.positions[tri[2]])};
                const double value[3] = {vertexDistance[tri[0]], vertexDistance[tri[1]], vertexDistance[tri[2]]};
                double seen = accept / kTightness;
                m = std::max(m, bound(corner, value, seen, 0));
            }
            chunkLargest[begin / kChunk] = m;
        });
        return largest(chunkLargest);
    }

private:
    // Bound of the distance over the triangle (corner, value). `seen` is the largest distance met
    // so far: a bound within kTightness times it (or within the floor) is tight enough. A loose
    // triangle is halved across its longest edge, so that slivers shrink where they are long; the
    // halves are visited in a fixed order, so the result does not depend on threads.
    double bound(const Point* corner, const double* value, double& seen, int depth) const {
        double edge[3];
        for (int e = 0; e < 3; ++e) edge[e] = distanceBetween(corner[e], corner[(e + 1) % 3]);
        const int longest = int(std::max_element(edge, edge + 3) - edge);
        const double radius = edge[longest] * kCoverFactor;
        const double upper = std::max({value[0], value[1], value[2]}) + radius;
        if (!std::isfinite(upper) || upper <= std::max(floor, kTightness * seen) || radius <= finest ||
            depth >= kMaxDepth)
            return upper;
        // The midpoint of the longest edge, measured before either half is looked at.
        const int a = longest, b = (longest + 1) % 3, c = (longest + 2) % 3;
        const Point mid{(corner[a][0] + corner[b][0]) / 2, (corner[a][1] + corner[b][1]) / 2,
                        (corner[a][2] + corner[b][2]) / 2};
        const double midValue = to.distance(mid.data(), enough);
        if (midValue > enough) seen = std::max(seen, midValue);  // exact
        const Point first[3] = {corner[a], mid, corner[c]}, second[3] = {mid, corner[b], corner[c]};
        const double firstValue[3] = {value[a], midValue, value[c]}, secondValue[3] = {midValue, value[b], value[c]};
        return std::max(bound(first, firstValue, seen, depth + 1), bound(second, secondValue, seen, depth + 1));
    }

    const TriangleSurface& from;
    const NearestTriangle& to;
    const double floor;
    const double enough;  // a vertex found this close needs no exact distance
    const double finest;
    std::vector<double> vertexDistance;  // exact above `enough`, an upper bound at or below it
};

}  // namespace

double surfaceDeviation(const TriangleSurface& a, const TriangleSurface& b, double floor,
                        const ParallelFor& parallelFor) {
    // 1. Empty surfaces: nothing moved, or everything went.
    const bool aHas = hasTriangles(a), bHas = hasTriangles(b);
    if (!aHas && !bHas) return 0;
    if (!aHas) return diagonalOf(b);
    if (!bHas) return diagonalOf(a);
    // Without a floor the halving would never be tight enough where the surfaces coincide.
    const double size = std::max(diagonalOf(a), diagonalOf(b));
    if (!(floor > size * kFinestFraction)) floor = size * kFinestFraction;
    if (!(floor > 0)) return 0;  // every vertex at one point

    // 2. The two indexes and the vertex distances both ways.
    const NearestTriangle aIndex(a.positions, a.triangles), bIndex(b.positions, b.triangles);
    OneWay aToB(a, bIndex, floor), bToA(b, aIndex, floor);
    const double vertexLargest = std::max(aToB.measureVertices(parallelFor), bToA.measureVertices(parallelFor));

    // 3. Bounds over the triangles, tight to within kTightness times the largest vertex distance or
    // the floor.
    const double accept = std::max(floor, kTightness * vertexLargest);
    return std::max(aToB.boundTriangles(accept, parallelFor), bToA.boundTriangles(accept, parallelFor));
}

}  // namespace QUVA
