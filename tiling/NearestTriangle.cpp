#include "tiling/NearestTriangle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QUVA {

namespace {

// Triangles per leaf of the tree.
constexpr uint32_t kLeafSize = 4;

inline double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline double squaredLength(const double* a) { return dot(a, a); }

// 21 bits of x spread to every third bit.
uint64_t spreadBits(uint64_t x) {
    x &= 0x1fffff;
    x = (x | x << 32) & 0x1f00000000ffffULL;
    x = (x | x << 16) & 0x1f0000ff0000ffULL;
    x = (x | x << 8) & 0x100f00f00f00f00fULL;
    x = (x | x << 4) & 0x10c30c30c30c30c3ULL;
    x = (x | x << 2) & 0x1249249249249249ULL;
    return x;
}

// Squared distance from p to a box; 0 inside. The gaps along x and y are taken side by side and
// without branches (the traversal spends much of its time here); the sum keeps the order x, y, z.
#if defined(__SSE2__)
struct BoxPoint {
    __m128d xy;
    double z;
    explicit BoxPoint(const double* p) : xy(_mm_loadu_pd(p)), z(p[2]) {}
};

// Two floats widened to doubles.
inline __m128d widenPair(const float* f) {
    double bits;
    std::memcpy(&bits, f, sizeof bits);  // floats need not be aligned as a double
    return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(&bits)));
}

inline double boxDistanceSquared(const float* lo, const float* hi, const BoxPoint& p) {
    const __m128d lo2 = widenPair(lo);
    const __m128d hi2 = widenPair(hi);
    // max(0, max(below, above)): only the magnitude reaches the square, so a zero's sign does not matter.
    const __m128d out = _mm_max_pd(_mm_max_pd(_mm_sub_pd(lo2, p.xy), _mm_sub_pd(p.xy, hi2)), _mm_setzero_pd());
    const __m128d squares = _mm_mul_pd(out, out);
    const double outZ = std::max(0.0, std::max(double(lo[2]) - p.z, p.z - double(hi[2])));
    return (_mm_cvtsd_f64(squares) + _mm_cvtsd_f64(_mm_unpackhi_pd(squares, squares))) + outZ * outZ;
}
#else
struct BoxPoint {
    const double* p;
    explicit BoxPoint(const double* point) : p(point) {}
};

inline double boxDistanceSquared(const float* lo, const float* hi, const BoxPoint& point) {
    const double* p = point.p;
    double d = 0;
    for (int k = 0; k < 3; ++k) {
        const double below = double(lo[k]) - p[k], above = p[k] - double(hi[k]);
        const double out = std::max(0.0, std::max(below, above));
        d += out * out;
    }
    return d;
}
#endif

// Squared distance from p to the segment (a, b); a point when a equals b.
[[gnu::always_inline]] inline double pointSegmentDistanceSquared(const double* p, const double* a, const double* b) {
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    const double len = squaredLength(ab);
    double t = len > 0 ? dot(ap, ab) / len : 0;
    t = std::min(1.0, std::max(0.0, t));
    const double d[3] = {ap[0] - t * ab[0], ap[1] - t * ab[1], ap[2] - t * ab[2]};
    return squaredLength(d);
}

// Inlined into the searches, which call it for most of their time.
[[gnu::always_inline]] inline double triangleSquared(const double* p, const double* a, const double* b, const double* c) {
    // Voronoi regions of the vertices, then of the edges, then the face; the closest point is
    // found from the barycentric numerators without the normal.
    const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double ap[3] = {p[0] - a[0], p[1] - a[1], p[2] - a[2]};
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return squaredLength(ap);
    const double bp[3] = {p[0] - b[0], p[1] - b[1], p[2] - b[2]};
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return squaredLength(bp);
    const double cp[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return squaredLength(cp);

    const double vc = d1 * d4 - d3 * d2;
    const double vb = d5 * d2 - d1 * d6;
    const double va = d3 * d6 - d5 * d4;
    const double sum = va + vb + vc;
    // A degenerate triangle (segment or point) has no face region: the nearest of its edges.
    if (!(sum > 0))
        return std::min({pointSegmentDistanceSquared(p, a, b), pointSegmentDistanceSquared(p, b, c),
                         pointSegmentDistanceSquared(p, c, a)});
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return pointSegmentDistanceSquared(p, a, b);
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return pointSegmentDistanceSquared(p, a, c);
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return pointSegmentDistanceSquared(p, b, c);

    // Inside the face.
    const double v = vb / sum, w = vc / sum;
    const double d[3] = {ap[0] - ab[0] * v - ac[0] * w, ap[1] - ab[1] * v - ac[1] * w, ap[2] - ab[2] * v - ac[2] * w};
    return squaredLength(d);
}

}  // namespace

double pointTriangleDistanceSquared(const double* p, const double* a, const double* b, const double* c) {
    return triangleSquared(p, a, b, c);
}

NearestTriangle::NearestTriangle(const std::vector<std::array<float, 3>>& positions,
                                 const std::vector<std::array<uint32_t, 3>>& triangles) {
    // 1. The usable triangles with their centres' box.
    std::vector<uint32_t> order;
    order.reserve(triangles.size());
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    std::vector<std::array<float, 3>> centres;
    centres.reserve(triangles.size());
    for (uint32_t t = 0; t < uint32_t(triangles.size()); ++t) {
        const auto& tri = triangles[t];
        if (tri[0] >= positions.size() || tri[1] >= positions.size() || tri[2] >= positions.size()) continue;
        std::array<float, 3> c{};
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            c[k] = (positions[tri[0]][k] + positions[tri[1]][k] + positions[tri[2]][k]) / 3.0f;
            finite = finite && std::isfinite(c[k]);
        }
        if (!finite) continue;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], double(c[k]));
            hi[k] = std::max(hi[k], double(c[k]));
        }
        order.push_back(t);
        centres.push_back(c);
    }
    if (order.empty()) return;

    // 2. Morton order of the centres, so that halving a range halves space.
    std::vector<std::pair<uint64_t, uint32_t>> keyed(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            const double extent = hi[k] - lo[k];
            const double unit = extent > 0 ? (double(centres[i][k]) - lo[k]) / extent : 0;
            code |= spreadBits(uint64_t(std::min(1.0, std::max(0.0, unit)) * 2097151.0)) << k;
        }
        keyed[i] = {code, order[i]};
    }
    centres.clear();
    centres.shrink_to_fit();
    std::sort(keyed.begin(), keyed.end());

    // 3. The corners in that order, so that a leaf reads one run of memory; then the tree, depth first.
    corners.resize(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                corners[i][size_t(3 * c + k)] = positions[triangles[keyed[i].second][size_t(c)]][size_t(k)];
    keyed.clear();
    keyed.shrink_to_fit();
    nodes.reserve(2 * (corners.size() / kLeafSize + 1));
    build(0, uint32_t(corners.size()));
}

uint32_t NearestTriangle::build(uint32_t begin, uint32_t end) {
    const uint32_t index = uint32_t(nodes.size());
    nodes.emplace_back();
    if (end - begin <= kLeafSize) {
        Node& leaf = nodes[index];
        leaf.first = begin;
        leaf.count = end - begin;
        for (int k = 0; k < 3; ++k) {
            leaf.lo[k] = std::numeric_limits<float>::max();
            leaf.hi[k] = -std::numeric_limits<float>::max();
        }
        for (uint32_t i = begin; i < end; ++i)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) {
                    leaf.lo[k] = std::min(leaf.lo[k], corners[i][size_t(3 * c + k)]);
                    leaf.hi[k] = std::max(leaf.hi[k], corners[i][size_t(3 * c + k)]);
                }
        return index;
    }
    const uint32_t middle = begin + (end - begin) / 2;
    const uint32_t left = build(begin, middle);
    const uint32_t right = build(middle, end);
    Node& node = nodes[index];
    node.first = right;
    node.count = 0;
    for (int k = 0; k < 3; ++k) {
        node.lo[k] = std::min(nodes[left].lo[k], nodes[right].lo[k]);
        node.hi[k] = std::max(nodes[left].hi[k], nodes[right].hi[k]);
    }
    return index;
}

[[gnu::always_inline]] inline double NearestTriangle::triangleDistanceSquared(uint32_t position, const double* p) const {
    const float* f = corners[position].data();
    const double a[3] = {f[0], f[1], f[2]}, b[3] = {f[3], f[4], f[5]}, c[3] = {f[6], f[7], f[8]};
    return triangleSquared(p, a, b, c);
}

double NearestTriangle::distanceTo(uint32_t found, const double* p) const {
    if (found >= corners.size()) return std::numeric_limits<double>::infinity();
    return std::sqrt(triangleDistanceSquared(found, p));
}

double NearestTriangle::distance(const double* p, double enough, uint32_t* hint) const {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (nodes.empty() || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return kInfinity;
    const double enoughSquared = enough > 0 ? enough * enough : 0;
    double best = kInfinity;
    uint32_t found = hint && *hint < corners.size() ? *hint : 0;
    // Near points are near the same triangles: the hinted one often settles the search at once,
    // and otherwise bounds it.
    if (hint && *hint < corners.size()) {
        best = triangleDistanceSquared(*hint, p);
        if (best <= enoughSquared) return std::sqrt(best);
    }
    // Nodes to visit with their box distances; the nearer child is visited first. Halved ranges
    // keep the depth below 40 for any count that fits 32 bits.
    struct Pending {
        uint32_t node;
        double boxDistance;
    };
    Pending stack[64];
    int top = 0;
    const BoxPoint point(p);
    stack[top++] = {0, boxDistanceSquared(nodes[0].lo, nodes[0].hi, point)};
    while (top > 0) {
        const Pending next = stack[--top];
        if (next.boxDistance >= best) continue;
        const Node& node = nodes[next.node];
        if (node.count > 0) {
            for (uint32_t i = node.first; i < node.first + node.count; ++i) {
                const double d = triangleDistanceSquared(i, p);
                if (d < best) {
                    best = d;
                    found = i;
                }
                if (best <= enoughSquared) {
                    if (hint) *hint = found;
                    return std::sqrt(best);
                }
            }
            continue;
        }
        const uint32_t a = next.node + 1, b = node.first;
        const double da = boxDistanceSquared(nodes[a].lo, nodes[a].hi, point);
        const double db = boxDistanceSquared(nodes[b].lo, nodes[b].hi, point);
        const Pending near = da <= db ? Pending{a, da} : Pending{b, db};
        const Pending far = da <= db ? Pending{b, db} : Pending{a, da};
        if (far.boxDistance < best) stack[top++] = far;
        if (near.boxDistance < best) stack[top++] = near;
    }
    if (hint) *hint = found;
    return std::sqrt(best);
}

}  // namespace QUVA
