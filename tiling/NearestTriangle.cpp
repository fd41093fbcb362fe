#include "tiling/NearestTriangle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tiling/IntegerSort.h"
#include "tiling/TriangleDistanceBatch.h"

namespace QUVA {

namespace {

// Triangles per leaf of the tree.
constexpr uint32_t kLeafSize = 4;

// A search with an early stop first looks only through boxes within it when the best distance so
// far is this many times its square or more (on terrain tiles, fewest nodes and triangles).
constexpr double kNarrowAbove = 16;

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

// Squared distances from p to two boxes given axis by axis (lo[k][0] and lo[k][1] are the boxes'
// lower bounds along axis k); 0 inside. Per box the gap along an axis is max(0, max(below, above))
// and the sum keeps the order x, y, z; the two boxes side by side and without branches (the
// traversal spends much of its time here). Only a gap's magnitude reaches its square, so a zero's
// sign does not matter.
#if defined(__SSE2__)
struct BoxPoint {
    __m128d axis[3];  // p[k] in both lanes
    explicit BoxPoint(const double* p) : axis{_mm_set1_pd(p[0]), _mm_set1_pd(p[1]), _mm_set1_pd(p[2])} {}
};

// Two floats widened to doubles.
inline __m128d widenPair(const float* f) {
    double bits;
    std::memcpy(&bits, f, sizeof bits);  // floats need not be aligned as a double
    return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(&bits)));
}

inline __m128d gapSquared(const float* lo, const float* hi, __m128d p) {
    const __m128d below = _mm_sub_pd(widenPair(lo), p), above = _mm_sub_pd(p, widenPair(hi));
    const __m128d gap = _mm_max_pd(_mm_max_pd(below, above), _mm_setzero_pd());
    return _mm_mul_pd(gap, gap);
}

inline void boxPairDistanceSquared(const float (*lo)[2], const float (*hi)[2], const BoxPoint& p, double* d) {
    const __m128d x = gapSquared(lo[0], hi[0], p.axis[0]);
    const __m128d y = gapSquared(lo[1], hi[1], p.axis[1]);
    const __m128d z = gapSquared(lo[2], hi[2], p.axis[2]);
    _mm_storeu_pd(d, _mm_add_pd(_mm_add_pd(x, y), z));
}
#else
struct BoxPoint {
    const double* p;
    explicit BoxPoint(const double* point) : p(point) {}
};

inline void boxPairDistanceSquared(const float (*lo)[2], const float (*hi)[2], const BoxPoint& point, double* d) {
    for (int side = 0; side < 2; ++side) {
        double squares[3];
        for (int k = 0; k < 3; ++k) {
            const double below = double(lo[k][side]) - point.p[k], above = point.p[k] - double(hi[k][side]);
            const double gap = std::max(0.0, std::max(below, above));
            squares[k] = gap * gap;
        }
        d[side] = (squares[0] + squares[1]) + squares[2];
    }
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

namespace {

// Items handed to one parallel item while building; a surface below this many triangles is built on
// the calling thread.
constexpr size_t kBuildChunk = 16384;

// Subtrees built as separate parallel items: about this many, none smaller than kBuildChunk.
constexpr size_t kSubtrees = 64;

// A triangle's place in Morton order. The keys are distinct (no two share a triangle), so every
// sort gives the same order.
struct Keyed {
    uint64_t code;
    uint32_t triangle;
    Keyed() {}  // left uninitialised: every key is written
    Keyed(uint64_t c, uint32_t t) : code(c), triangle(t) {}
    bool operator<(const Keyed& o) const { return code < o.code || (code == o.code && triangle < o.triangle); }
};

// How many of the first k items of the merge of two sorted runs come from the first.
size_t firstRunShare(const Keyed* a, size_t na, const Keyed* b, size_t nb, size_t k) {
    size_t lo = k > nb ? k - nb : 0, hi = std::min(k, na);
    while (lo < hi) {
        const size_t i = lo + (hi - lo) / 2;
        if (a[i] < b[k - i - 1])
            lo = i + 1;
        else
            hi = i;
    }
    return lo;
}

// Sorts a run of keys that is in ascending triangle order: by code, digit by digit from the
// least significant, each pass keeping the order of equal digits, so that equal codes stay in
// triangle order, as the keys' order has them. Short runs go to std::sort.
void sortRun(Keyed* first, size_t n) {
    constexpr size_t kRadixFrom = 2048;
    if (n < kRadixFrom)
        std::sort(first, first + n);
    else
        sortByDigits(first, n, 63, [](const Keyed& k) { return k.code; });
}

// Sorts keys of distinct values: blocks sorted side by side, then merged pairwise, each merge cut
// into pieces of about kBuildChunk outputs that are merged side by side.
void sortKeys(std::vector<Keyed>& keys, const ParallelFor& parallelFor) {
    const size_t n = keys.size();
    const size_t blocks = std::min<size_t>(16, n / kBuildChunk);
    if (!parallelFor || blocks < 2) {
        sortRun(keys.data(), n);
        return;
    }
    // 1. The blocks, each sorted.
    std::vector<size_t> bounds(blocks + 1);
    for (size_t b = 0; b <= blocks; ++b) bounds[b] = n * b / blocks;
    parallelFor(blocks, [&](size_t b) { sortRun(keys.data() + bounds[b], bounds[b + 1] - bounds[b]); });
    // 2. Runs merged two by two until one is left; a run without a partner is copied.
    std::vector<Keyed> spare(n);
    Keyed* from = keys.data();
    Keyed* to = spare.data();
    while (bounds.size() > 2) {
        struct Piece {
            size_t a, aEnd, b, bEnd, out;
        };
        std::vector<Piece> pieces;
        std::vector<size_t> merged;
        for (size_t r = 0; r + 1 < bounds.size(); r += 2) {
            const size_t begin = bounds[r], middle = bounds[r + 1];
            const size_t end = r + 2 < bounds.size() ? bounds[r + 2] : middle;
            const size_t na = middle - begin, nb = end - middle, total = end - begin;
            const size_t parts = std::max<size_t>(1, total / kBuildChunk);
            size_t previous = 0;  // of the first run, in the outputs before the piece
            for (size_t part = 1; part <= parts; ++part) {
                const size_t k = total * part / parts;
                const size_t share = part == parts ? na : firstRunShare(from + begin, na, from + middle, nb, k);
                const size_t outBegin = total * (part - 1) / parts;
                pieces.push_back({begin + previous, begin + share, middle + (outBegin - previous), middle + (k - share),
                                  begin + outBegin});
                previous = share;
            }
            merged.push_back(begin);
        }
        merged.push_back(n);
        parallelFor(pieces.size(), [&](size_t i) {
            const Piece& p = pieces[i];
            std::merge(from + p.a, from + p.aEnd, from + p.b, from + p.bEnd, to + p.out);
        });
        std::swap(from, to);
        bounds.swap(merged);
    }
    if (from != keys.data()) keys.swap(spare);
}

// Leaves of the trees over ranges of m and of m + 1 triangles (m >= 1). A range is halved into
// n / 2 and n - n / 2 until it holds kLeafSize or fewer; the halves of m and m + 1 are only ever
// floor(m / 2) and floor(m / 2) + 1, so both counts follow from those of floor(m / 2) in one step.
struct LeafPair {
    uint32_t of, ofNext;
};

LeafPair leafPair(uint32_t m) {
    if (m <= kLeafSize) return {1, m + 1 <= kLeafSize ? 1u : 2u};
    const LeafPair half = leafPair(m / 2);
    // m = 2h: h and h; m + 1 = 2h + 1: h and h + 1. m = 2h + 1: h and h + 1; m + 1: h + 1 twice.
    return m % 2 == 0 ? LeafPair{2 * half.of, half.of + half.ofNext} : LeafPair{half.of + half.ofNext, 2 * half.ofNext};
}

// Leaves of the tree over a range of n triangles (n > 0); a tree of L leaves has L - 1 inner nodes.
// A few halvings, not a walk over the whole tree: the building asks at every inner node.
uint32_t leavesOf(uint32_t n) { return leafPair(n).of; }

}  // namespace

NearestTriangle::NearestTriangle(const std::vector<std::array<float, 3>>& positions,
                                 const std::vector<std::array<uint32_t, 3>>& triangles,
                                 const ParallelFor& parallelFor) {
    // 1. The usable triangles (every vertex present, the centre finite), counted per chunk with
    // their centres' box.
    const auto centreOf = [&](uint32_t t, float* c) {
        const auto& tri = triangles[t];
        if (tri[0] >= positions.size() || tri[1] >= positions.size() || tri[2] >= positions.size()) return false;
        bool finite = true;
        for (int k = 0; k < 3; ++k) {
            c[k] = (positions[tri[0]][k] + positions[tri[1]][k] + positions[tri[2]][k]) / 3.0f;
            finite = finite && std::isfinite(c[k]);
        }
        return finite;
    };
    struct Chunk {
        size_t usable = 0;
        double lo[3], hi[3];
    };
    const size_t count = triangles.size();
    std::vector<Chunk> chunks((count + kBuildChunk - 1) / kBuildChunk);
    forChunks(count, kBuildChunk, parallelFor, [&](size_t begin, size_t end) {
        Chunk& chunk = chunks[begin / kBuildChunk];
        for (int k = 0; k < 3; ++k) {
            chunk.lo[k] = std::numeric_limits<double>::max();
            chunk.hi[k] = -std::numeric_limits<double>::max();
        }
        for (size_t t = begin; t < end; ++t) {
            float c[3];
            if (!centreOf(uint32_t(t), c)) continue;
            for (int k = 0; k < 3; ++k) {
                chunk.lo[k] = std::min(chunk.lo[k], double(c[k]));
                chunk.hi[k] = std::max(chunk.hi[k], double(c[k]));
            }
            ++chunk.usable;
        }
    });
    // Chunk by chunk in order: among equal values (zeros of either sign) the first one met stays.
    double lo[3] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                    std::numeric_limits<double>::max()};
    double hi[3] = {-lo[0], -lo[1], -lo[2]};
    std::vector<size_t> offsets(chunks.size() + 1, 0);
    for (size_t c = 0; c < chunks.size(); ++c) {
        offsets[c + 1] = offsets[c] + chunks[c].usable;
        if (chunks[c].usable == 0) continue;
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], chunks[c].lo[k]);
            hi[k] = std::max(hi[k], chunks[c].hi[k]);
        }
    }
    if (offsets.back() == 0) return;

    // 2. Morton order of the centres, so that halving a range halves space.
    std::vector<Keyed> keyed(offsets.back());
    forChunks(count, kBuildChunk, parallelFor, [&](size_t begin, size_t end) {
        size_t next = offsets[begin / kBuildChunk];
        for (size_t t = begin; t < end; ++t) {
            float c[3];
            if (!centreOf(uint32_t(t), c)) continue;
            uint64_t code = 0;
            for (int k = 0; k < 3; ++k) {
                const double extent = hi[k] - lo[k];
                const double unit = extent > 0 ? (double(c[k]) - lo[k]) / extent : 0;
                code |= spreadBits(uint64_t(std::min(1.0, std::max(0.0, unit)) * 2097151.0)) << k;
            }
            keyed[next++] = Keyed(code, uint32_t(t));
        }
    });
    sortKeys(keyed, parallelFor);

    // 3. The corners in that order, so that a leaf reads one run of memory; then the tree.
    corners.resize(keyed.size());
    forChunks(keyed.size(), kBuildChunk, parallelFor, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k)
                    corners[i].corner[3 * c + k] = positions[triangles[keyed[i].triangle][size_t(c)]][size_t(k)];
    });
    keyed = std::vector<Keyed>();
    buildTree(parallelFor);
}

void NearestTriangle::buildTree(const ParallelFor& parallelFor) {
    // Depth first: an inner node's first child follows it, its second follows the first's subtree,
    // whose size follows from its range. So the subtrees below a cut through the top of the tree
    // are built side by side, each at its known place, and the nodes above the cut after them.
    const uint32_t n = uint32_t(corners.size());
    inner.resize(leavesOf(n) - 1);
    const size_t grain = std::max(kBuildChunk, n / kSubtrees);
    struct Subtree {
        uint32_t begin, end, at;
        Child child;
        float lo[3], hi[3];
    };
    std::vector<Subtree> subtrees;
    const std::function<void(uint32_t, uint32_t, uint32_t)> cut = [&](uint32_t begin, uint32_t end, uint32_t at) {
        if (end - begin <= grain || !parallelFor) {
            subtrees.push_back({begin, end, at, {0, 0}, {}, {}});
            return;
        }
        const uint32_t middle = begin + (end - begin) / 2;
        cut(begin, middle, at + 1);
        cut(middle, end, at + leavesOf(middle - begin));
    };
    cut(0, n, 0);
    const auto buildOne = [&](size_t i) {
        Subtree& s = subtrees[i];
        s.child = build(s.begin, s.end, s.at, s.lo, s.hi);
    };
    forEachItem(subtrees.size(), parallelFor, buildOne);
    // Above the cut, in the order of the cut.
    size_t next = 0;
    const std::function<Child(uint32_t, uint32_t, uint32_t, float*, float*)> join =
        [&](uint32_t begin, uint32_t end, uint32_t at, float* lo, float* hi) {
            if (next < subtrees.size() && subtrees[next].begin == begin && subtrees[next].end == end) {
                const Subtree& s = subtrees[next++];
                std::copy(s.lo, s.lo + 3, lo);
                std::copy(s.hi, s.hi + 3, hi);
                return s.child;
            }
            const uint32_t middle = begin + (end - begin) / 2;
            float childLo[2][3], childHi[2][3];
            const Child first = join(begin, middle, at + 1, childLo[0], childHi[0]);
            const Child second = join(middle, end, at + leavesOf(middle - begin), childLo[1], childHi[1]);
            return link(at, first, second, childLo, childHi, lo, hi);
        };
    root = join(0, n, 0, rootLo, rootHi);
}

NearestTriangle::Child NearestTriangle::link(uint32_t at, Child first, Child second, const float (*childLo)[3],
                                             const float (*childHi)[3], float* lo, float* hi) {
    Inner& node = inner[at];
    node.child[0] = first;
    node.child[1] = second;
    for (int k = 0; k < 3; ++k) {
        for (int side = 0; side < 2; ++side) {
            node.lo[k][side] = childLo[side][k];
            node.hi[k][side] = childHi[side][k];
        }
        lo[k] = std::min(childLo[0][k], childLo[1][k]);
        hi[k] = std::max(childHi[0][k], childHi[1][k]);
    }
    return Child{at, 0};
}

NearestTriangle::Child NearestTriangle::build(uint32_t begin, uint32_t end, uint32_t at, float* lo, float* hi) {
    if (end - begin <= kLeafSize) {
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::numeric_limits<float>::max();
            hi[k] = -std::numeric_limits<float>::max();
        }
        for (uint32_t i = begin; i < end; ++i)
            for (int c = 0; c < 3; ++c)
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], corners[i].corner[3 * c + k]);
                    hi[k] = std::max(hi[k], corners[i].corner[3 * c + k]);
                }
        return Child{begin, end - begin};
    }
    const uint32_t middle = begin + (end - begin) / 2;
    float childLo[2][3], childHi[2][3];
    const Child first = build(begin, middle, at + 1, childLo[0], childHi[0]);
    const Child second = build(middle, end, at + leavesOf(middle - begin), childLo[1], childHi[1]);
    return link(at, first, second, childLo, childHi, lo, hi);
}

void NearestTriangle::InnerNodes::resize(size_t n) {
    static_assert(sizeof(Inner) == 64, "an inner node fills one cache line");
    block.reset(new unsigned char[(n + 1) * sizeof(Inner)]);
    const uintptr_t start = reinterpret_cast<uintptr_t>(block.get());
    first = reinterpret_cast<Inner*>(block.get() + (sizeof(Inner) - start % sizeof(Inner)) % sizeof(Inner));
    for (size_t i = 0; i < n; ++i) new (first + i) Inner;  // writes nothing
    count = n;
}

bool NearestTriangle::operator==(const NearestTriangle& other) const {
    const auto sameChild = [](Child a, Child b) { return a.first == b.first && a.count == b.count; };
    if (corners.size() != other.corners.size() || inner.size() != other.inner.size() || !sameChild(root, other.root))
        return false;
    if (std::memcmp(rootLo, other.rootLo, sizeof rootLo) != 0 || std::memcmp(rootHi, other.rootHi, sizeof rootHi) != 0)
        return false;
    for (size_t i = 0; i < corners.size(); ++i)
        if (std::memcmp(corners[i].corner, other.corners[i].corner, sizeof corners[i].corner) != 0) return false;
    for (size_t i = 0; i < inner.size(); ++i) {
        const Inner &a = inner[i], &b = other.inner[i];
        if (std::memcmp(a.lo, b.lo, sizeof a.lo) != 0 || std::memcmp(a.hi, b.hi, sizeof a.hi) != 0 ||
            !sameChild(a.child[0], b.child[0]) || !sameChild(a.child[1], b.child[1]))
            return false;
    }
    return true;
}

[[gnu::always_inline]] inline double NearestTriangle::triangleDistanceSquared(uint32_t position, const double* p) const {
    const float* f = corners[position].corner;
    const double a[3] = {f[0], f[1], f[2]}, b[3] = {f[3], f[4], f[5]}, c[3] = {f[6], f[7], f[8]};
    return triangleSquared(p, a, b, c);
}

double NearestTriangle::distanceTo(uint32_t found, const double* p) const {
    if (found >= corners.size()) return std::numeric_limits<double>::infinity();
    return std::sqrt(triangleDistanceSquared(found, p));
}

void NearestTriangle::distancesTo(uint32_t found, const double (*points)[3], int count, double* out) const {
    if (found >= corners.size()) {
        std::fill(out, out + count, std::numeric_limits<double>::infinity());
        return;
    }
    distancesFromPoints(points, count, corners[found].corner, out);
}

double NearestTriangle::distance(const double* p, double enough, uint32_t* hint) const {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    if (corners.empty() || !std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return kInfinity;
    const double enoughSquared = enough > 0 ? enough * enough : 0;
    double best = kInfinity;
    uint32_t found = hint && *hint < corners.size() ? *hint : 0;
    // Near points are near the same triangles: the hinted one often settles the search at once,
    // and otherwise bounds it.
    if (hint && *hint < corners.size()) {
        best = triangleDistanceSquared(*hint, p);
        if (best <= enoughSquared) return std::sqrt(best);
    }
    // The search ends at the first triangle within `enough` in its order, and every box above that
    // triangle lies within `enough` too: a search that opens only such boxes meets the same triangle
    // first, and visits fewer nodes; only when there is none is the nearest looked for. That pays
    // when the best so far is well above `enough` (no hint, or one far off); a best not far above
    // it prunes the plain search about as well, and more points have no triangle within `enough`.
    if (enoughSquared > 0 && best > kNarrowAbove * enoughSquared) {
        double within = std::nextafter(enoughSquared, kInfinity);  // "below this" is "at or below enough"
        if (search(p, enoughSquared, within, found)) best = within;
    }
    if (!(best <= enoughSquared)) search(p, enoughSquared, best, found);
    if (hint) *hint = found;
    return std::sqrt(best);
}

bool NearestTriangle::search(const double* p, double enoughSquared, double& best, uint32_t& found) const {
    // Nodes to visit with their box distances; the nearer child is visited first. Halved ranges
    // keep the depth below 40 for any count that fits 32 bits.
    struct Pending {
        Child child;
        double boxDistance;
    };
    Pending stack[64];
    int top = 0;
    const BoxPoint point(p);
    {
        const float lo[3][2] = {{rootLo[0], rootLo[0]}, {rootLo[1], rootLo[1]}, {rootLo[2], rootLo[2]}};
        const float hi[3][2] = {{rootHi[0], rootHi[0]}, {rootHi[1], rootHi[1]}, {rootHi[2], rootHi[2]}};
        double d[2];
        boxPairDistanceSquared(lo, hi, point, d);
        stack[top++] = {root, d[0]};
    }
    while (top > 0) {
        const Pending next = stack[--top];
        if (next.boxDistance >= best) continue;
        if (next.child.count > 0) {
            // A leaf's triangles measured at once, taken in order as one by one.
            static_assert(kLeafSize <= 4, "a leaf is one batch");
            double d[4];
            squaredToTriangles(p, corners[next.child.first].corner, int(next.child.count), d);
            for (uint32_t i = 0; i < next.child.count; ++i) {
                if (d[i] < best) {
                    best = d[i];
                    found = next.child.first + i;
                }
                if (best <= enoughSquared) return true;
            }
            continue;
        }
        const Inner& node = inner[next.child.first];
        // Both children start loading while their boxes are measured: the near one is read next.
        for (const Child& child : node.child) {
            if (child.count > 0)
                __builtin_prefetch(&corners[child.first]);
            else
                __builtin_prefetch(&inner[child.first]);
        }
        double d[2];
        boxPairDistanceSquared(node.lo, node.hi, point, d);
        const int nearSide = d[0] <= d[1] ? 0 : 1;
        const Pending near{node.child[nearSide], d[nearSide]};
        const Pending far{node.child[1 - nearSide], d[1 - nearSide]};
        if (far.boxDistance < best) {
            stack[top++] = far;
            // Its node or corners are read a few visits later.
            if (far.child.count > 0)
                __builtin_prefetch(&corners[far.child.first]);
            else
                __builtin_prefetch(&inner[far.child.first]);
        }
        if (near.boxDistance < best) stack[top++] = near;
    }
    return false;
}

}  // namespace QUVA
