#include "tiling/TriangleDistanceBatch.h"

#include <algorithm>
#include <cmath>

#include "tiling/NearestTriangle.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUVA_TRIANGLE_BATCH_AVX2 1
#include <immintrin.h>
#endif

namespace QUVA {

namespace {

void corner(const float* f, int k, double* out) {
    out[0] = f[3 * k];
    out[1] = f[3 * k + 1];
    out[2] = f[3 * k + 2];
}

void scalarTriangles(const double* p, const float* first, int count, double* out) {
    for (int i = 0; i < count; ++i) {
        double a[3], b[3], c[3];
        corner(first + 9 * i, 0, a);
        corner(first + 9 * i, 1, b);
        corner(first + 9 * i, 2, c);
        out[i] = pointTriangleDistanceSquared(p, a, b, c);
    }
}

#if QUVA_TRIANGLE_BATCH_AVX2

// The lanes are four independent problems. Every branch of the scalar rule is computed and the
// first that applies is kept; a lane whose triangle is degenerate (no face region) goes back to
// the scalar rule, which is rare.
#define QUVA_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct V3 {
    __m256d x, y, z;
};

QUVA_AVX2 V3 minus(const V3& a, const V3& b) {
    return {_mm256_sub_pd(a.x, b.x), _mm256_sub_pd(a.y, b.y), _mm256_sub_pd(a.z, b.z)};
}

// a0 * b0 + a1 * b1 + a2 * b2, summed left to right as the scalar dot product.
QUVA_AVX2 __m256d dot(const V3& a, const V3& b) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a.x, b.x), _mm256_mul_pd(a.y, b.y)), _mm256_mul_pd(a.z, b.z));
}

QUVA_AVX2 __m256d le(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
QUVA_AVX2 __m256d ge(__m256d a, __m256d b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
QUVA_AVX2 __m256d both(__m256d a, __m256d b) { return _mm256_and_pd(a, b); }

// Squared distance to the segment from a (ab = b - a, ap = p - a): t = dot(ap, ab) / |ab|^2, or
// 0 for a point, clamped as min(1, max(0, t)) is (a NaN becomes 0).
QUVA_AVX2 __m256d segment(const V3& ap, const V3& ab) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m256d len = dot(ab, ab);
    const __m256d quotient = _mm256_div_pd(dot(ap, ab), len);
    __m256d t = _mm256_and_pd(quotient, _mm256_cmp_pd(len, zero, _CMP_GT_OQ));
    t = _mm256_min_pd(_mm256_max_pd(t, zero), one);  // max(t, 0) is t only when t > 0
    const V3 d{_mm256_sub_pd(ap.x, _mm256_mul_pd(t, ab.x)), _mm256_sub_pd(ap.y, _mm256_mul_pd(t, ab.y)),
               _mm256_sub_pd(ap.z, _mm256_mul_pd(t, ab.z))};
    return dot(d, d);
}

// Returns the squared distances; `degenerate` gets a lane mask of those left to the scalar rule.
QUVA_AVX2 __m256d wideSquared(const V3& p, const V3& a, const V3& b, const V3& c, int& degenerate) {
    const __m256d zero = _mm256_setzero_pd();
    const V3 ab = minus(b, a), ac = minus(c, a), ap = minus(p, a);
    const __m256d d1 = dot(ab, ap), d2 = dot(ac, ap);
    const V3 bp = minus(p, b);
    const __m256d d3 = dot(ab, bp), d4 = dot(ac, bp);
    const V3 cp = minus(p, c);
    const __m256d d5 = dot(ab, cp), d6 = dot(ac, cp);
    const __m256d atA = both(le(d1, zero), le(d2, zero));
    const __m256d atB = both(ge(d3, zero), le(d4, d3));
    const __m256d atC = both(ge(d6, zero), le(d5, d6));

    const __m256d vc = _mm256_sub_pd(_mm256_mul_pd(d1, d4), _mm256_mul_pd(d3, d2));
    const __m256d vb = _mm256_sub_pd(_mm256_mul_pd(d5, d2), _mm256_mul_pd(d1, d6));
    const __m256d va = _mm256_sub_pd(_mm256_mul_pd(d3, d6), _mm256_mul_pd(d5, d4));
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(va, vb), vc);
    const __m256d flat = _mm256_cmp_pd(sum, zero, _CMP_NGT_UQ);  // !(sum > 0)
    const __m256d onAB = both(both(le(vc, zero), ge(d1, zero)), le(d3, zero));
    const __m256d onAC = both(both(le(vb, zero), ge(d2, zero)), le(d6, zero));
    const __m256d onBC = both(both(le(va, zero), ge(_mm256_sub_pd(d4, d3), zero)), ge(_mm256_sub_pd(d5, d6), zero));

    const __m256d v = _mm256_div_pd(vb, sum), w = _mm256_div_pd(vc, sum);
    const V3 inFace{_mm256_sub_pd(_mm256_sub_pd(ap.x, _mm256_mul_pd(ab.x, v)), _mm256_mul_pd(ac.x, w)),
                    _mm256_sub_pd(_mm256_sub_pd(ap.y, _mm256_mul_pd(ab.y, v)), _mm256_mul_pd(ac.y, w)),
                    _mm256_sub_pd(_mm256_sub_pd(ap.z, _mm256_mul_pd(ab.z, v)), _mm256_mul_pd(ac.z, w))};
    // Later blends win: the scalar rule's first region that applies comes last.
    __m256d r = dot(inFace, inFace);
    r = _mm256_blendv_pd(r, segment(bp, minus(c, b)), onBC);
    r = _mm256_blendv_pd(r, segment(ap, ac), onAC);
    r = _mm256_blendv_pd(r, segment(ap, ab), onAB);
    r = _mm256_blendv_pd(r, dot(cp, cp), atC);
    r = _mm256_blendv_pd(r, dot(bp, bp), atB);
    r = _mm256_blendv_pd(r, dot(ap, ap), atA);
    const __m256d atCorner = _mm256_or_pd(_mm256_or_pd(atA, atB), atC);
    degenerate = _mm256_movemask_pd(_mm256_andnot_pd(atCorner, flat));
    return r;
}

// Coordinate k of the records at r[0..3], widened. Loaded one by one: a gather costs more here.
QUVA_AVX2 __m256d lanesOf(const float* const* r, int k) {
    return _mm256_cvtps_pd(_mm_setr_ps(r[0][k], r[1][k], r[2][k], r[3][k]));
}

__attribute__((target("avx2"))) void wideTriangles(const double* p, const float* first, int count, double* out) {
    const float* record[4];
    for (int i = 0; i < 4; ++i) record[i] = first + 9 * std::min(i, count - 1);
    const V3 a{lanesOf(record, 0), lanesOf(record, 1), lanesOf(record, 2)};
    const V3 b{lanesOf(record, 3), lanesOf(record, 4), lanesOf(record, 5)};
    const V3 c{lanesOf(record, 6), lanesOf(record, 7), lanesOf(record, 8)};
    const V3 point{_mm256_set1_pd(p[0]), _mm256_set1_pd(p[1]), _mm256_set1_pd(p[2])};
    int degenerate = 0;
    alignas(32) double r[4];
    _mm256_store_pd(r, wideSquared(point, a, b, c, degenerate));
    std::copy(r, r + count, out);
    for (int i = 0; i < count; ++i)
        if (degenerate & (1 << i)) scalarTriangles(p, first + 9 * i, 1, out + i);
}

// Up to four points (lanes; a missing one repeats the last) against one triangle; with `root`, the
// distances rather than their squares.
__attribute__((target("avx2"))) void widePoints(const double (*points)[3], int count, const float* triangle,
                                                bool root, double* out) {
    const double* lane[4];
    for (int i = 0; i < 4; ++i) lane[i] = points[std::min(i, count - 1)];
    const V3 point{_mm256_setr_pd(lane[0][0], lane[1][0], lane[2][0], lane[3][0]),
                   _mm256_setr_pd(lane[0][1], lane[1][1], lane[2][1], lane[3][1]),
                   _mm256_setr_pd(lane[0][2], lane[1][2], lane[2][2], lane[3][2])};
    const V3 a{_mm256_set1_pd(triangle[0]), _mm256_set1_pd(triangle[1]), _mm256_set1_pd(triangle[2])};
    const V3 b{_mm256_set1_pd(triangle[3]), _mm256_set1_pd(triangle[4]), _mm256_set1_pd(triangle[5])};
    const V3 c{_mm256_set1_pd(triangle[6]), _mm256_set1_pd(triangle[7]), _mm256_set1_pd(triangle[8])};
    int degenerate = 0;
    alignas(32) double r[4];
    const __m256d squared = wideSquared(point, a, b, c, degenerate);
    _mm256_store_pd(r, root ? _mm256_sqrt_pd(squared) : squared);  // rounded as std::sqrt rounds
    std::copy(r, r + count, out);
    for (int i = 0; i < count; ++i)
        if (degenerate & (1 << i)) {
            scalarTriangles(points[i], triangle, 1, out + i);
            if (root) out[i] = std::sqrt(out[i]);
        }
}

bool detectWide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

}  // namespace

bool triangleBatchesAreWide() {
#if QUVA_TRIANGLE_BATCH_AVX2
    static const bool wide = detectWide();
    return wide;
#else
    return false;
#endif
}

void squaredToTriangles(const double* p, const float* first, int count, double* out) {
#if QUVA_TRIANGLE_BATCH_AVX2
    if (triangleBatchesAreWide()) return wideTriangles(p, first, count, out);
#endif
    scalarTriangles(p, first, count, out);
}

void squaredFromPoints(const double (*points)[3], int count, const float* triangle, double* out) {
#if QUVA_TRIANGLE_BATCH_AVX2
    if (triangleBatchesAreWide()) return widePoints(points, count, triangle, false, out);
#endif
    for (int i = 0; i < count; ++i) scalarTriangles(points[i], triangle, 1, out + i);
}

void distancesFromPoints(const double (*points)[3], int count, const float* triangle, double* out) {
#if QUVA_TRIANGLE_BATCH_AVX2
    if (triangleBatchesAreWide()) return widePoints(points, count, triangle, true, out);
#endif
    for (int i = 0; i < count; ++i) {
        scalarTriangles(points[i], triangle, 1, out + i);
        out[i] = std::sqrt(out[i]);
    }
}

}  // namespace QUVA
