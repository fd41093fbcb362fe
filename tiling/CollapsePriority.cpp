#include "tiling/CollapsePriority.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tiling/Prefetch.h"

namespace QUVA {

namespace {

struct Vec3 {
    double x, y, z;
};

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 neg(const Vec3& a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
// Unit vector; the zero vector stays zero.
inline Vec3 normalized(Vec3 a) {
    const double n = norm(a);
    if (n > 0) {
        a.x /= n;
        a.y /= n;
        a.z /= n;
    }
    return a;
}
inline Vec3 vec(const double a[3]) { return {a[0], a[1], a[2]}; }
inline void store(const Vec3& a, double out[3]) {
    out[0] = a.x;
    out[1] = a.y;
    out[2] = a.z;
}

// Shape quality from the edge vectors d10, d20, d12 and c = d10 x d20: twice the area over the
// longest squared edge; 0 for a degenerate triangle.
inline double quality(const Vec3& c, const Vec3& d10, const Vec3& d20, const Vec3& d12) {
    const double a = norm(c);
    if (a == 0) return 0;
    double b = dot(d10, d10);
    if (b == 0) return 0;
    b = std::max(b, dot(d20, d20));
    b = std::max(b, dot(d12, d12));
    return a / b;
}

// Unit normal and quality of the face with corners q0, q1, q2 in face order. The same operations
// give the same bits every time, so a face's shape is recomputed where it is needed, not stored.
struct Shape {
    Vec3 n;
    double quality;
};
inline Vec3 unitNormal(const Vec3& q0, const Vec3& q1, const Vec3& q2) {
    return normalized(cross(sub(q1, q0), sub(q2, q0)));
}
inline Shape shapeOf(const Vec3& q0, const Vec3& q1, const Vec3& q2) {
    const Vec3 d10 = sub(q1, q0), d20 = sub(q2, q0);
    const Vec3 c = cross(d10, d20);
    return {normalized(c), quality(c, d10, d20, sub(q1, q2))};
}

// The square-free threshold tests use the faces' cross products in another corner order than the
// exact formulas, which differ from them by a few roundings of the squared edge length b. They are
// trusted only where that cannot matter: b in a range where b^4 neither underflows nor overflows
// (cc <= b^2 always), and a cross product not tiny against b (a face that thin is far below the
// quality threshold and takes the exact path anyway); likewise the face's cross product before the
// collapse, against its two edges from the moved corner. The relative slack is far above those
// roundings, so a value that the exact formula puts below a threshold, or below the worst value so
// far, is never skipped.
constexpr double kTinyEdge = 1e-70, kHugeEdge = 1e70;
constexpr double kTinyCross = 1e-140, kHugeCross = 1e140;
constexpr double kThinFace = 1e-6;
constexpr double kSlack = 1e-6;

}  // namespace

CollapsePriority::CollapsePriority(const DecimationMesh& mesh, const QHelper& quadrics,
                                   const PrioritySettings& settings)
    : mesh_(mesh), quadrics_(quadrics), settings_(settings) {
    boundDivisor_ = penaltyDivisor(std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

double CollapsePriority::edgeLength(int32_t v0, int32_t v1) const {
    return norm(sub(vec(mesh_.position(v0)), vec(mesh_.position(v1))));
}

double CollapsePriority::bound(int32_t v0, int32_t v1) const {
    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    return boundOf(quadricError(qq, v0, v1));
}

// Every penalty only lowers the divisor below the bound's, so the bound is never above the priority.
double CollapsePriority::penaltyDivisor(double minCos, double newQual) const {
    if (newQual > settings_.qualityThr) newQual = settings_.qualityThr;
    if (settings_.normalCheck) {
        if (minCos > settings_.cosineThr) minCos = settings_.cosineThr;
        minCos = std::fabs((minCos + 1.0) / 2.0);  // 0 (folded over) .. 1
    }
    if (settings_.qualityCheck && settings_.normalCheck) return newQual * minCos;
    if (settings_.qualityCheck) return newQual;
    if (settings_.normalCheck) return minCos;
    return 1.0;
}

bool CollapsePriority::smallStars(int32_t v0, int32_t v1) const {
    return !(mesh_.state(v0) & DecimationMesh::kBigStar) &&
           (mesh_.vertex(v1).badFaces == 0 || !(mesh_.state(v1) & DecimationMesh::kBigStar));
}

// Its normal compared with itself (0 when degenerate) below the cosine threshold, or its quality
// below the quality threshold. Faces that are not bad leave both minima at their thresholds.
bool CollapsePriority::faceIsBad(int32_t f) const {
    // Most faces are clearly good: square-free tests with slack (see kSlack) rule them in, as the
    // normal of a face compared with itself is 1 up to roundings.
    const DecimationMesh::Face& face = mesh_.face(f);
    const Vec3 q0 = vec(mesh_.position(face.v[0])), q1 = vec(mesh_.position(face.v[1])),
               q2 = vec(mesh_.position(face.v[2]));
    const Vec3 d10 = sub(q1, q0), d20 = sub(q2, q0), d12 = sub(q1, q2);
    const Vec3 c = cross(d10, d20);
    const double cc = dot(c, c);
    const double b = std::max(std::max(dot(d10, d10), dot(d20, d20)), dot(d12, d12));
    const double qualThr = settings_.qualityThr;
    if (cc > kTinyCross && cc < kHugeCross && b > kTinyEdge && b < kHugeEdge &&
        (!settings_.normalCheck || settings_.cosineThr < 1 - kSlack) &&
        (!settings_.qualityCheck || cc > qualThr * qualThr * (1 + kSlack) * b * b))
        return false;
    const Shape shape = shapeOf(q0, q1, q2);
    return (settings_.normalCheck && dot(shape.n, shape.n) < settings_.cosineThr) ||
           (settings_.qualityCheck && shape.quality < settings_.qualityThr);
}

// The exact normal and quality terms of face f as it is now (v1's untouched faces): its normal
// compared with itself, and its quality.
void CollapsePriority::exactFaceTerms(int32_t f, double& minCos, double& minQual) const {
    const DecimationMesh::Face& face = mesh_.face(f);
    const Shape shape =
        shapeOf(vec(mesh_.position(face.v[0])), vec(mesh_.position(face.v[1])), vec(mesh_.position(face.v[2])));
    if (settings_.normalCheck) minCos = std::min(minCos, dot(shape.n, shape.n));
    if (settings_.qualityCheck) minQual = std::min(minQual, shape.quality);
}

void CollapsePriority::prefetchStar(int32_t v0) const {
    mesh_.forEachCorner(v0, [&](int32_t s) { prefetch(&mesh_.face(slotFace(s))); });
    mesh_.forEachCorner(v0, [&](int32_t s) {
        const DecimationMesh::Face& face = mesh_.face(slotFace(s));
        for (int32_t v : face.v) prefetch(&mesh_.vertex(v));
    });
}

void CollapsePriority::gather(int32_t v0, int32_t skip) {
    const Vec3 origin = vec(mesh_.position(v0));
    // Written in place: the records are large and built for every priority.
    std::size_t n = 0;
    mesh_.forEachCorner(v0, [&](int32_t s) {
        const DecimationMesh::Face& face = mesh_.face(slotFace(s));
        const int z = slotCorner(s);
        const int32_t A = face.v[kNext1[z]], B = face.v[kNext2[z]];
        if (A == skip || B == skip) return;
        if (n == star_.size()) star_.resize(2 * n + 16);
        StarFace& sf = star_[n++];
        sf.z = z;
        sf.A = A;
        sf.B = B;
        const Vec3 P = vec(mesh_.position(A)), R = vec(mesh_.position(B));
        const Vec3 e3 = sub(P, R);
        const Vec3 a = sub(P, origin), c = sub(R, origin);
        const Vec3 was = cross(a, c);
        store(P, sf.P);
        store(R, sf.R);
        store(e3, sf.e3);
        store(was, sf.was);
        sf.e3e3 = dot(e3, e3);
        sf.ww = dot(was, was);
        sf.plainBefore = sf.ww > kTinyCross && sf.ww < kHugeCross && sf.ww > kThinFace * dot(a, a) * dot(c, c);
    });
    starSize_ = n;
}

[[gnu::always_inline]] inline double CollapsePriority::pairError(int32_t v0, int32_t v1) const {
    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    return quadricError(qq, v0, v1);
}

double CollapsePriority::priority(int32_t v0, int32_t v1) {
    return priority(v0, v1, pairError(v0, v1));
}

double CollapsePriority::priority(int32_t v0, int32_t v1, double quadErr) {
    prefetchStar(v0);
    gather(v0, v1);
    return starPriority(v0, v1, quadErr);
}

double CollapsePriority::cachedPriority(int32_t v0, int32_t v1) {
    const double quadErr = pairError(v0, v1);
    gather(v0, v1);
    return starPriority(v0, v1, quadErr);
}

double CollapsePriority::starPriority(int32_t v0, int32_t v1, double quadErr) {
    // The faces that survive the collapse: v0's faces without v1 take v1's position in v0's place;
    // v1's faces without v0 keep their shape. Of each, the smallest cosine between its normal before
    // and after, and the worst quality after. Both minima are clamped to their thresholds, so only
    // faces that may fall under a threshold, and may be the worst, need the exact (square-root)
    // values; the others are ruled out by square-free comparisons.
    const Vec3 target = vec(mesh_.position(v1));
    const double cosThr = settings_.cosineThr, qualThr = settings_.qualityThr;
    const double cosThrSq = cosThr * cosThr * (1 + kSlack), qualThrSq = qualThr * qualThr * (1 + kSlack);
    const bool normalCheck = settings_.normalCheck, qualityCheck = settings_.qualityCheck;
    double minCos = std::numeric_limits<double>::max();
    double newQual = std::numeric_limits<double>::max();
    // Quality is |c| / b: the worst face so far has cc / b^2 = bestCC / bestBB.
    double bestCC = qualThrSq, bestBB = 1;

    for (std::size_t i = 0; i < starSize_; ++i) {
        const StarFace& sf = star_[i];
        if (sf.A == v1 || sf.B == v1) continue;
        // Edges from the moved corner (e1, e2) and the opposite edge (e3), in cyclic order.
        const Vec3 P = vec(sf.P), R = vec(sf.R);
        const Vec3 e1 = sub(P, target), e2 = sub(R, target);
        const Vec3 n = cross(e1, e2);
        const double cc = dot(n, n);
        const double b = std::max(std::max(dot(e1, e1), dot(e2, e2)), sf.e3e3);
        const double bb = b * b;
        const bool plain = b > kTinyEdge && b < kHugeEdge && cc > kThinFace * bb;
        bool cosBelow = false, qualBelow = false;
        if (normalCheck) {
            const double sd = dot(n, vec(sf.was));
            cosBelow = !plain || !sf.plainBefore || cosThr <= 0 || sd <= 0 || sd * sd < cosThrSq * cc * sf.ww;
        }
        if (qualityCheck) {
            qualBelow = !plain || cc * bestBB < bestCC * bb * (1 + kSlack);
            if (qualBelow && plain) bestCC = cc, bestBB = bb;
        }
        if (!cosBelow && !qualBelow) continue;
        // Exact terms with the corners in face order, as the face stores them.
        const int z = sf.z;
        const Vec3 e3 = vec(sf.e3);
        Vec3 d10, d20, d12;
        if (z == 0)
            d10 = e1, d20 = e2, d12 = e3;
        else if (z == 1)
            d10 = neg(e2), d20 = e3, d12 = neg(e1);
        else
            d10 = neg(e3), d20 = neg(e1), d12 = e2;
        const Vec3 exact = cross(d10, d20);
        if (cosBelow) {
            // The face's normal before, exactly as the face gives it: corners in face order.
            Vec3 q[3];
            q[z] = vec(mesh_.position(v0));
            q[kNext1[z]] = P;
            q[kNext2[z]] = R;
            minCos = std::min(minCos, dot(normalized(exact), unitNormal(q[0], q[1], q[2])));
        }
        if (qualBelow) newQual = std::min(newQual, quality(exact, d10, d20, d12));
    }
    if (mesh_.vertex(v1).badFaces > 0) {
        mesh_.forEachCorner(v1, [&](int32_t s) {
            const int32_t f = slotFace(s);
            const DecimationMesh::Face& face = mesh_.face(f);
            const int z = slotCorner(s);
            if (!(face.state & DecimationMesh::kFaceBad) || face.v[kNext1[z]] == v0 || face.v[kNext2[z]] == v0) return;
            exactFaceTerms(f, minCos, newQual);
        });
    }
    // A face that the collapse makes degenerate has quality 0: the priority is infinite (never
    // collapsed), written out rather than divided by zero.
    const double divisor = penaltyDivisor(minCos, newQual);
    if (divisor == 0) {
        if (quadErr > 0) return std::numeric_limits<double>::infinity();
        if (quadErr < 0) return -std::numeric_limits<double>::infinity();
        return std::numeric_limits<double>::quiet_NaN();
    }
    return quadErr / divisor;
}

}  // namespace QUVA
