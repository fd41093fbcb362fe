#include "tiling/MyTriEdgeCollapse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "input/MyMesh.h"

namespace QUVA {

void Quadric::setZero() {
    *this = Quadric();
}

void Quadric::byPlane(const double n[3], double d) {
    a[0] = n[0] * n[0];
    a[1] = n[1] * n[0];
    a[2] = n[2] * n[0];
    a[3] = n[1] * n[1];
    a[4] = n[2] * n[1];
    a[5] = n[2] * n[2];
    for (int k = 0; k < 3; ++k) b[k] = (-2.0) * d * n[k];
    c = d * d;
}

Quadric& Quadric::operator+=(const Quadric& q) {
    for (int k = 0; k < 6; ++k) a[k] += q.a[k];
    for (int k = 0; k < 3; ++k) b[k] += q.b[k];
    c += q.c;
    return *this;
}

double Quadric::apply(const double p[3]) const {
    const double x = p[0], y = p[1], z = p[2];
    // Term order fixed so that results do not depend on the compiler's reassociation.
    return x * x * a[0] + 2 * x * y * a[1] + 2 * x * z * a[2] + x * b[0] + y * y * a[3] + 2 * y * z * a[4] +
           y * b[1] + z * z * a[5] + z * b[2] + c;
}

}  // namespace QUVA

namespace {

using QUVA::Quadric;

struct Vec3 {
    double x, y, z;
};

inline Vec3 pos(const MyMesh& m, int32_t v) {
    const double* p = m.vert[size_t(v)].P;
    return {p[0], p[1], p[2]};
}
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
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

using Positions = std::vector<std::array<double, 3>>;
using FaceVertices = std::vector<std::array<int32_t, 3>>;

inline Vec3 at(const Positions& p, int32_t v) {
    const auto& q = p[size_t(v)];
    return {q[0], q[1], q[2]};
}

inline Vec3 faceNormal(const Positions& p, const std::array<int32_t, 3>& f) {
    const Vec3 p0 = at(p, f[0]);
    return normalized(cross(sub(at(p, f[1]), p0), sub(at(p, f[2]), p0)));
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

// Walks the vertex-face list of v: fn(face, corner) for each entry, newest face first.
template <class Fn>
inline void forEachVF(const MyMesh& m, int32_t v, Fn&& fn) {
    int32_t f = m.vfFace[size_t(v)];
    int z = m.vfCorner[size_t(v)];
    while (f >= 0) {
        fn(f, z);
        const size_t slot = size_t(f) * 3 + size_t(z);
        f = m.vfNextFace[slot];
        z = m.vfNextCorner[slot];
    }
}

inline int32_t cornerVertex(const FaceVertices& fv, int32_t f, int z) { return fv[size_t(f)][size_t(z % 3)]; }

inline bool faceHas(const FaceVertices& fv, int32_t f, int32_t v) {
    const auto& face = fv[size_t(f)];
    return face[0] == v || face[1] == v || face[2] == v;
}

// Per-vertex state bits of the running decimation.
constexpr uint8_t kLive = 1, kRW = 2, kVisited = 4;

}  // namespace

MyTriEdgeCollapse::MyTriEdgeCollapse(MyMesh& m, QUVA::TriEdgeCollapseQuadricParameter& pp) : m_(m), pp_(pp) {}

void MyTriEdgeCollapse::init(HeapType& h) {
    pp_.CosineThr = std::cos(pp_.NormalThrRad);
    h.clear();
    vertexMark_.assign(m_.vert.size(), 0);
    globalMark_ = 0;
    quadrics_.init(m_.vert.size());
    m_.updateVertexFace();
    // Compact copies of what the hot loops read; faces are kept in step with the mesh.
    fv_.resize(m_.face.size());
    for (size_t f = 0; f < m_.face.size(); ++f)
        for (int c = 0; c < 3; ++c) fv_[f][size_t(c)] = m_.face[f].V[c];
    pos_.resize(m_.vert.size());
    for (size_t v = 0; v < m_.vert.size(); ++v)
        for (int c = 0; c < 3; ++c) pos_[v][size_t(c)] = m_.vert[v].P[c];
    computeFaceBorders();
    lockBoundary();
    vstate_.resize(m_.vert.size());
    for (size_t v = 0; v < m_.vert.size(); ++v)
        vstate_[v] = uint8_t((m_.vert[v].isDeleted() ? 0 : kLive) | (m_.vert[v].isRW() ? kRW : 0));
    initQuadrics();

    // Every directed pair of an edge, once per face on the edge (the collapse is asymmetric).
    size_t expected = 0;
    for (size_t v = 0; v < m_.vert.size(); ++v) expected += m_.vert[v].isDeleted() ? 0 : 6;
    h.reserve(expected + expected / 2);
    for (int32_t a = 0; a < int32_t(m_.vert.size()); ++a) {
        if ((vstate_[size_t(a)] & (kLive | kRW)) != (kLive | kRW)) continue;
        forEachVF(m_, a, [&](int32_t f, int z) {
            const int32_t A = cornerVertex(fv_, f, z + 1), B = cornerVertex(fv_, f, z + 2);
            if (vstate_[size_t(A)] & kRW) pushCandidate(h, a, A);
            if (vstate_[size_t(B)] & kRW) pushCandidate(h, a, B);
        });
    }
}

// An edge is a border when an odd number of faces share it (1 or 3 faces: border; 2: interior).
void MyTriEdgeCollapse::computeFaceBorders() {
    const uint32_t borders = MyFlags::BORDER0 | MyFlags::BORDER1 | MyFlags::BORDER2;
    for (MyFace& f : m_.face) f.flags &= ~borders;
    std::vector<uint8_t> odd(m_.vert.size(), 0);
    for (int32_t v = 0; v < int32_t(m_.vert.size()); ++v) {
        if (m_.vert[size_t(v)].isDeleted()) continue;
        forEachVF(m_, v, [&](int32_t f, int z) {
            odd[size_t(cornerVertex(fv_, f, z + 1))] ^= 1;
            odd[size_t(cornerVertex(fv_, f, z + 2))] ^= 1;
        });
        forEachVF(m_, v, [&](int32_t f, int z) {
            MyFace& face = m_.face[size_t(f)];
            if (odd[size_t(cornerVertex(fv_, f, z + 1))]) face.flags |= MyFlags::BORDER0 << z;
            if (odd[size_t(cornerVertex(fv_, f, z + 2))]) face.flags |= MyFlags::BORDER0 << ((z + 2) % 3);
        });
        forEachVF(m_, v, [&](int32_t f, int z) {
            odd[size_t(cornerVertex(fv_, f, z + 1))] = 0;
            odd[size_t(cornerVertex(fv_, f, z + 2))] = 0;
        });
    }
}

// Both ends of every border edge become read-only: they never move and are never removed.
void MyTriEdgeCollapse::lockBoundary() {
    preservedVertices_.clear();
    if (!pp_.FastPreserveBoundary && !pp_.PreserveBoundary) return;
    for (int pass = 0; pass < 2; ++pass) {
        const bool fast = pass == 0;
        if (fast ? !pp_.FastPreserveBoundary : !pp_.PreserveBoundary) continue;
        for (const MyFace& f : m_.face) {
            if (f.isDeleted()) continue;
            for (int j = 0; j < 3; ++j) {
                if (!f.isBorder(j)) continue;
                for (int32_t v : {f.V[j], f.V[(j + 1) % 3]}) {
                    MyVertex& vert = m_.vert[size_t(v)];
                    if (!fast && vert.isWritable()) preservedVertices_.push_back(v);
                    vert.flags |= MyFlags::NOTWRITE;
                }
            }
        }
    }
}

// Sum over each vertex's faces of the squared distance to the face plane (plus border planes on
// writable border vertices), accumulated in face order.
void MyTriEdgeCollapse::initQuadrics() {
    for (size_t v = 0; v < m_.vert.size(); ++v) {
        const MyVertex& vert = m_.vert[v];
        if (!vert.isDeleted() && vert.isWritable()) quadrics_.Qd(int32_t(v)).setZero();
    }
    for (const MyFace& f : m_.face) {
        if (f.isDeleted()) continue;
        const MyVertex* v[3] = {&m_.vert[size_t(f.V[0])], &m_.vert[size_t(f.V[1])], &m_.vert[size_t(f.V[2])]};
        if (!v[0]->isReadable() || !v[1]->isReadable() || !v[2]->isReadable()) continue;
        const Vec3 p[3] = {pos(m_, f.V[0]), pos(m_, f.V[1]), pos(m_, f.V[2])};
        Vec3 n = cross(sub(p[1], p[0]), sub(p[2], p[0]));
        if (!pp_.UseArea) n = normalized(n);
        const double nn[3] = {n.x, n.y, n.z};
        Quadric q;
        q.byPlane(nn, dot(n, p[0]));
        for (int j = 0; j < 3; ++j)
            if (v[j]->isWritable()) quadrics_.Qd(f.V[j]) += q;

        for (int j = 0; j < 3; ++j) {
            if (!f.isBorder(j)) continue;
            const int j1 = (j + 1) % 3;
            Vec3 bn = cross(n, normalized(sub(p[j1], p[j])));
            const double w = pp_.BoundaryWeight;
            bn = {bn.x * w, bn.y * w, bn.z * w};
            const double bnn[3] = {bn.x, bn.y, bn.z};
            Quadric bq;
            bq.byPlane(bnn, dot(bn, p[j]));
            if (v[j]->isWritable()) quadrics_.Qd(f.V[j]) += bq;
            if (v[j1]->isWritable()) quadrics_.Qd(f.V[j1]) += bq;
        }
    }
    if (pp_.ScaleIndependent) {
        m_.updateBox();
        const double dx = m_.bboxMax[0] - m_.bboxMin[0], dy = m_.bboxMax[1] - m_.bboxMin[1],
                     dz = m_.bboxMax[2] - m_.bboxMin[2];
        pp_.ScaleFactor = 1e8 * std::pow(1.0 / std::sqrt(dx * dx + dy * dy + dz * dz), 6);
    }
}

double MyTriEdgeCollapse::computePriority(int32_t v0, int32_t v1) {
    // Faces that survive the collapse and change or border the result: v0's faces without v1, then
    // v1's faces without v0.
    keptFaces_.clear();
    forEachVF(m_, v0, [&](int32_t f, int z) {
        if (cornerVertex(fv_, f, z + 1) != v1 && cornerVertex(fv_, f, z + 2) != v1) keptFaces_.push_back(f);
    });
    forEachVF(m_, v1, [&](int32_t f, int z) {
        if (cornerVertex(fv_, f, z + 1) != v0 && cornerVertex(fv_, f, z + 2) != v0) keptFaces_.push_back(f);
    });

    normalScratch_.resize(keptFaces_.size() * 3);
    if (pp_.NormalCheck) {
        for (size_t i = 0; i < keptFaces_.size(); ++i) {
            const Vec3 n = faceNormal(pos_, fv_[size_t(keptFaces_[i])]);
            normalScratch_[3 * i] = n.x;
            normalScratch_[3 * i + 1] = n.y;
            normalScratch_[3 * i + 2] = n.z;
        }
    }

    // Simulate the collapse: v0 moves onto v1.
    double* p0 = pos_[size_t(v0)].data();
    const double* p1 = pos_[size_t(v1)].data();
    const double old0[3] = {p0[0], p0[1], p0[2]};
    const double target[3] = {p1[0], p1[1], p1[2]};
    p0[0] = target[0];
    p0[1] = target[1];
    p0[2] = target[2];

    // Smallest cosine between a face's normal before and after, and the worst shape after.
    double minCos = std::numeric_limits<double>::max();
    double newQual = std::numeric_limits<double>::max();
    for (size_t i = 0; i < keptFaces_.size(); ++i) {
        const auto& face = fv_[size_t(keptFaces_[i])];
        const Vec3 q0 = at(pos_, face[0]), q1 = at(pos_, face[1]), q2 = at(pos_, face[2]);
        const Vec3 d10 = sub(q1, q0), d20 = sub(q2, q0);
        const Vec3 c = cross(d10, d20);
        if (pp_.NormalCheck) {
            const Vec3 n = normalized(c);
            const Vec3 before{normalScratch_[3 * i], normalScratch_[3 * i + 1], normalScratch_[3 * i + 2]};
            minCos = std::min(minCos, dot(n, before));
        }
        if (pp_.QualityCheck) newQual = std::min(newQual, quality(c, d10, d20, sub(q1, q2)));
    }

    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    double quadErr = pp_.ScaleFactor * qq.apply(target);

    if (newQual > pp_.QualityThr) newQual = pp_.QualityThr;
    if (pp_.NormalCheck) {
        if (minCos > pp_.CosineThr) minCos = pp_.CosineThr;
        minCos = std::fabs((minCos + 1.0) / 2.0);  // 0 (folded over) .. 1
    }

    // On flat areas every error is the floor; the edge length then orders the collapses.
    quadErr = std::max(quadErr, pp_.QuadricEpsilon);
    if (quadErr <= pp_.QuadricEpsilon) {
        const Vec3 d{old0[0] - target[0], old0[1] - target[1], old0[2] - target[2]};
        quadErr *= norm(d);
    }

    double error = quadErr;
    if (pp_.QualityCheck && pp_.NormalCheck)
        error = quadErr / (newQual * minCos);
    else if (pp_.QualityCheck)
        error = quadErr / newQual;
    else if (pp_.NormalCheck)
        error = quadErr / minCos;

    p0[0] = old0[0];
    p0[1] = old0[1];
    p0[2] = old0[2];
    return error;
}

void MyTriEdgeCollapse::pushCandidate(HeapType& h, int32_t v0, int32_t v1) {
    h.push_back({float(computePriority(v0, v1)), globalMark_, v0, v1});
}

bool MyTriEdgeCollapse::isUpToDate(const HeapElem& e) const {
    return (vstate_[size_t(e.v0)] & kLive) && (vstate_[size_t(e.v1)] & kLive) &&
           e.mark >= vertexMark_[size_t(e.v0)] && e.mark >= vertexMark_[size_t(e.v1)];
}

// Removes (f, z) from the vertex-face list of the vertex at corner z, keeping the list's order.
void MyTriEdgeCollapse::detachFromVF(int32_t f, int z) {
    const int32_t v = fv_[size_t(f)][size_t(z)];
    const size_t slot = size_t(f) * 3 + size_t(z);
    if (m_.vfFace[size_t(v)] == f && m_.vfCorner[size_t(v)] == z) {
        m_.vfFace[size_t(v)] = m_.vfNextFace[slot];
        m_.vfCorner[size_t(v)] = m_.vfNextCorner[slot];
        return;
    }
    int32_t pf = m_.vfFace[size_t(v)];
    int pz = m_.vfCorner[size_t(v)];
    while (pf >= 0) {
        const size_t pslot = size_t(pf) * 3 + size_t(pz);
        if (m_.vfNextFace[pslot] == f && m_.vfNextCorner[pslot] == z) {
            m_.vfNextFace[pslot] = m_.vfNextFace[slot];
            m_.vfNextCorner[pslot] = m_.vfNextCorner[slot];
            return;
        }
        pf = m_.vfNextFace[pslot];
        pz = m_.vfNextCorner[pslot];
    }
}

void MyTriEdgeCollapse::execute(const HeapElem& e) {
    const int32_t a = e.v0, b = e.v1;
    quadrics_.Qd(b) += quadrics_.Qd(a);

    // Faces on the edge disappear; a's other faces take b in a's place (orientation kept) and join
    // the front of b's list. b stays where it is.
    int32_t f = m_.vfFace[size_t(a)];
    int z = m_.vfCorner[size_t(a)];
    // Pass 1: faces shared with b, in a's list order.
    while (f >= 0) {
        const size_t slot = size_t(f) * 3 + size_t(z);
        const int32_t nf = m_.vfNextFace[slot];
        const int nz = m_.vfNextCorner[slot];
        if (faceHas(fv_, f, b)) {
            detachFromVF(f, (z + 1) % 3);
            detachFromVF(f, (z + 2) % 3);
            m_.deleteFace(int(f));
        }
        f = nf;
        z = nz;
    }
    // Pass 2: the other faces, in a's list order (their links in a's list are untouched by pass 1,
    // since only b's and the third vertices' lists were edited).
    f = m_.vfFace[size_t(a)];
    z = m_.vfCorner[size_t(a)];
    while (f >= 0) {
        const size_t slot = size_t(f) * 3 + size_t(z);
        const int32_t nf = m_.vfNextFace[slot];
        const int nz = m_.vfNextCorner[slot];
        if (!m_.face[size_t(f)].isDeleted()) {
            m_.face[size_t(f)].V[z] = b;
            fv_[size_t(f)][size_t(z)] = b;
            m_.vfNextFace[slot] = m_.vfFace[size_t(b)];
            m_.vfNextCorner[slot] = m_.vfCorner[size_t(b)];
            m_.vfFace[size_t(b)] = f;
            m_.vfCorner[size_t(b)] = int8_t(z);
        }
        f = nf;
        z = nz;
    }
    m_.deleteVertex(int(a));
    vstate_[size_t(a)] &= uint8_t(~kLive);
}

void MyTriEdgeCollapse::addCollapseToHeap(HeapType& h, int32_t v0, int32_t v1) {
    const double maxAdmitted = std::numeric_limits<double>::max();
    for (int k = 0; k < (pp_.OptimalPlacement ? 1 : 2); ++k) {
        const int32_t from = k == 0 ? v0 : v1, to = k == 0 ? v1 : v0;
        const float pri = float(computePriority(from, to));
        if (pri > maxAdmitted) continue;  // infinite: never worth collapsing
        h.push_back({pri, globalMark_, from, to});
        std::push_heap(h.begin(), h.end(), HeapLess());
    }
}

void MyTriEdgeCollapse::updateHeap(HeapType& h, const HeapElem& e) {
    ++globalMark_;
    const int32_t b = e.v1;
    vertexMark_[size_t(b)] = globalMark_;

    // Every candidate touching b's neighbours is now stale.
    forEachVF(m_, b, [&](int32_t f, int z) {
        for (int k = 1; k <= 2; ++k) {
            const int32_t w = cornerVertex(fv_, f, z + k);
            vstate_[size_t(w)] &= uint8_t(~kVisited);
            vertexMark_[size_t(w)] = globalMark_;
        }
    });

    // Fresh candidates: the spokes at b (both directions, once per neighbour) and the edge opposite b.
    forEachVF(m_, b, [&](int32_t f, int z) {
        const int32_t A = cornerVertex(fv_, f, z + 1), B = cornerVertex(fv_, f, z + 2);
        uint8_t& sa = vstate_[size_t(A)];
        uint8_t& sb = vstate_[size_t(B)];
        if (!(sa & kVisited) && (sa & kRW)) {
            sa |= kVisited;
            addCollapseToHeap(h, b, A);
        }
        if (!(sb & kVisited) && (sb & kRW)) {
            sb |= kVisited;
            addCollapseToHeap(h, B, b);
        }
        if ((sa & kRW) && (sb & kRW)) addCollapseToHeap(h, A, B);
    });
}

void MyTriEdgeCollapse::finalize() {
    if (pp_.FastPreserveBoundary)
        for (MyVertex& v : m_.vert)
            if (!v.isDeleted()) v.flags &= ~MyFlags::NOTWRITE;
    if (pp_.PreserveBoundary)
        for (int32_t v : preservedVertices_)
            if (!m_.vert[size_t(v)].isDeleted()) m_.vert[size_t(v)].flags &= ~MyFlags::NOTWRITE;
}

namespace QUVA {

LocalOptimization::LocalOptimization(MyMesh& m, TriEdgeCollapseQuadricParameter* pp)
    : m_(m), collapse_(m, *pp) {}

void LocalOptimization::init() {
    heapSimplexRatio_ = collapse_.heapSimplexRatio();
    collapse_.init(heap_);
    std::make_heap(heap_.begin(), heap_.end(), MyTriEdgeCollapse::HeapLess());
    if (!heap_.empty()) currMetric_ = heap_.front().pri;
}

void LocalOptimization::setTargetMetric(double metric) {
    targetMetric_ = metric;
    useMetric_ = true;
}

void LocalOptimization::setTargetSimplices(int simplices) {
    targetSimplices_ = simplices;
    useSimplices_ = true;
}

bool LocalOptimization::goalReached() const {
    if (useSimplices_ && m_.fn <= targetSimplices_) return true;
    if (useMetric_ && currMetric_ > targetMetric_) return true;
    return false;
}

bool LocalOptimization::doOptimization() {
    performedOps_ = 0;
    while (!goalReached() && !heap_.empty()) {
        if (float(heap_.size()) > float(m_.fn) * heapSimplexRatio_) clearHeap();
        if (heap_.empty()) break;  // the purge can leave nothing to pop
        std::pop_heap(heap_.begin(), heap_.end(), MyTriEdgeCollapse::HeapLess());
        const MyTriEdgeCollapse::HeapElem e = heap_.back();
        currMetric_ = e.pri;
        heap_.pop_back();
        if (collapse_.isUpToDate(e)) {
            ++performedOps_;
            collapse_.execute(e);
            collapse_.updateHeap(heap_, e);
        }
    }
    return !heap_.empty();
}

// Drops stale entries (each replaced by the last one, which is examined next) and re-heaps.
void LocalOptimization::clearHeap() {
    size_t i = 0;
    while (i < heap_.size()) {
        if (collapse_.isUpToDate(heap_[i])) {
            ++i;
            continue;
        }
        if (i + 1 == heap_.size()) {
            heap_.pop_back();
            break;
        }
        heap_[i] = heap_.back();
        heap_.pop_back();
    }
    std::make_heap(heap_.begin(), heap_.end(), MyTriEdgeCollapse::HeapLess());
}

void LocalOptimization::finalize() {
    collapse_.finalize();
}

}  // namespace QUVA
