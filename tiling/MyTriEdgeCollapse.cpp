#include "tiling/MyTriEdgeCollapse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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

}  // namespace QUVA

namespace {

using QUVA::Quadric;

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
// Position of vertex v in the collapse's vertex records.
template <class Records>
inline Vec3 posOf(const Records& verts, int32_t v) {
    return vec(verts[size_t(v)].p);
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
template <class Records, class Face>
inline Shape shapeOfFace(const Records& verts, const Face& face) {
    return shapeOf(posOf(verts, face.v[0]), posOf(verts, face.v[1]), posOf(verts, face.v[2]));
}

// Corner slots: slot = 3 * face + corner.
inline int32_t slotFace(int32_t slot) { return slot / 3; }
inline int slotCorner(int32_t slot) { return int(slot % 3); }
constexpr int kNext1[3] = {1, 2, 0};
constexpr int kNext2[3] = {2, 0, 1};

// Vertices of more faces than this get their first candidates' priorities only when needed.
constexpr int32_t kEagerStarLimit = 64;

// Per-vertex state bits of the running decimation: the mesh's flags as the decimation reads them
// (readable, writable, both), and its own; kBigStar: more faces than kEagerStarLimit, kept here so
// that the test does not read the list.
constexpr uint8_t kLive = 1, kRW = 2, kVisited = 4, kReadable = 8, kWritable = 16, kBigStar = 32;
// Stamp of a deleted vertex: newer than every candidate, so all of its candidates are stale.
constexpr int32_t kGone = std::numeric_limits<int32_t>::max();
// Per-face state bits; kFaceBorder0 << j: edge j (corner j -> j + 1) is a border edge.
constexpr uint8_t kFaceLive = 1, kFaceBad = 2, kFaceBorder0 = 4;
constexpr uint32_t kMeshBorders = MyFlags::BORDER0 | MyFlags::BORDER1 | MyFlags::BORDER2;

// The square-free threshold tests of computePriority use the faces' cross products in another
// corner order than the exact formulas, which differ from them by a few roundings of the squared
// edge length b. They are trusted only where that cannot matter: b in a range where b^4 neither
// underflows nor overflows (cc <= b^2 always), and a cross product not tiny against b (a face that
// thin is far below the quality threshold and takes the exact path anyway); likewise the face's
// cross product before the collapse, against its two edges from the moved corner. The relative
// slack is far above those roundings, so a value that the exact formula puts below a threshold, or
// below the worst value so far, is never skipped.
constexpr double kTinyEdge = 1e-70, kHugeEdge = 1e70;
constexpr double kTinyCross = 1e-140, kHugeCross = 1e140;
constexpr double kThinFace = 1e-6;
constexpr double kSlack = 1e-6;

// A waiting list at least this long is purged of stale entries before its storage grows.
constexpr size_t kPurgeBeforeGrowth = size_t(1) << 16;

// No metric or cut: every key is at or below it, an undefined priority's too.
constexpr uint32_t kNoKey = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kSignBit = uint32_t(1) << 31;

// The key of the largest float at or below metric: a priority is collapsed when its float is at or
// below the metric, which an undefined priority never is.
uint32_t metricKey(double metric) {
    if (std::isnan(metric)) return 0;
    float f = float(metric);
    if (double(f) > metric) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return MyTriEdgeCollapse::keyOf(f);
}

}  // namespace

// Non-negative floats in the order of their bits with the sign bit set; negative ones (none arise)
// below them in reverse; undefined ones above every other.
uint32_t MyTriEdgeCollapse::keyOf(float priority) {
    if (std::isnan(priority)) return kNoKey;
    uint32_t bits;
    std::memcpy(&bits, &priority, sizeof bits);
    return (bits & kSignBit) ? ~bits : (bits | kSignBit);
}

float MyTriEdgeCollapse::priorityOf(uint32_t key) {
    const uint32_t bits = (key & kSignBit) ? (key & ~kSignBit) : ~key;
    float priority;
    std::memcpy(&priority, &bits, sizeof priority);
    return priority;
}

MyTriEdgeCollapse::MyTriEdgeCollapse(MyMesh& m, QUVA::TriEdgeCollapseQuadricParameter& pp)
    : m_(m), pp_(pp), metric_(kNoKey), cut_(kNoKey) {}

namespace {

// The heap's share of the entries at a cut: small enough to stay in the cache, large enough that
// the lists are scanned only a few times.
size_t hotSize(size_t entries) {
    return std::max<size_t>(size_t(1) << 14, entries / 8);
}

// The first candidates that get their priority at once, in heap sizes: those are about to reach the
// front; of the others, nearly all go stale first. A few heaps' worth, as a priority computed while
// the vertices are walked in order costs less than one settled at the front.
constexpr size_t kSettledAtInit = 4;

bool byKey(const MyTriEdgeCollapse::HeapElem& x, const MyTriEdgeCollapse::HeapElem& y) {
    return x.key < y.key;
}

// About the hot-th smallest key of list (1-based), read from an even sample of at most 64k keys:
// a cut needs no exact rank, and a sample costs far less than ordering the list.
uint32_t cutKey(const MyTriEdgeCollapse::HeapType& list, size_t hot) {
    const size_t stride = std::max<size_t>(1, list.size() >> 16);
    std::vector<MyTriEdgeCollapse::HeapElem> sample;
    sample.reserve(list.size() / stride + 1);
    for (size_t k = 0; k < list.size(); k += stride) sample.push_back(list[k]);
    const size_t rank = std::min(sample.size() - 1, (hot - 1) / stride);
    std::nth_element(sample.begin(), sample.begin() + std::ptrdiff_t(rank), sample.end(), byKey);
    return sample[rank].key;
}

// Moves the entries of list keyed at or below cut to the end of below, in order; the others stay
// in list, in order.
void moveAtOrBelow(MyTriEdgeCollapse::HeapType& list, MyTriEdgeCollapse::HeapType& below, uint32_t cut) {
    size_t kept = 0;
    for (const MyTriEdgeCollapse::HeapElem& e : list) {
        if (e.key > cut)
            list[kept++] = e;
        else
            below.push_back(e);
    }
    list.resize(kept);
}

}  // namespace

void MyTriEdgeCollapse::setMetric(double metric, HeapType& h) {
    metric_ = metricKey(metric);
    cut_ = std::min(cut_, metric_);
    for (HeapType* list : {&h, &warm_}) {
        size_t kept = 0;
        for (const HeapElem& e : *list)
            if (e.key <= metric_) (*list)[kept++] = e;
        list->resize(kept);
    }
    heapMake(h);
}

void MyTriEdgeCollapse::cutHeap(HeapType& h) {
    const size_t hot = hotSize(h.size());
    if (h.size() > hot) {
        cut_ = std::min(cut_, cutKey(h, hot));
        // The many entries above the cut stay where they are, as the warm list; the few below it
        // move to a heap of their own. No large array is copied or newly touched.
        HeapType heap;
        heap.reserve(hot + hot / 4);
        moveAtOrBelow(h, heap, cut_);
        if (warm_.empty())
            warm_.swap(h);
        else
            warm_.insert(warm_.end(), h.begin(), h.end());
        h.swap(heap);
    }
    heapMake(h);
}

bool MyTriEdgeCollapse::refill(HeapType& h) {
    dropStale(warm_);
    if (!warm_.empty()) {
        // The smallest of the warm list become the heap; the list keeps the rest in place.
        const size_t hot = hotSize(warm_.size());
        cut_ = warm_.size() > hot ? cutKey(warm_, hot) : kNoKey;
        moveAtOrBelow(warm_, h, cut_);
        heapMake(h);
    }
    return !h.empty();
}

void MyTriEdgeCollapse::purgeWaiting(float limit) {
    if (float(warm_.size()) > limit) dropStale(warm_);
}

void MyTriEdgeCollapse::dropStale(HeapType& list) {
    size_t kept = 0;
    for (const HeapElem& e : list)
        if (isUpToDate(e)) list[kept++] = e;
    list.resize(kept);
}

inline void MyTriEdgeCollapse::place(HeapType& h, const HeapElem& e, bool ordered) {
    // Never collapsed: a run ends when nothing at or below the metric is left.
    if (e.key > metric_) return;
    if (e.key > cut_) {
        // A full list is purged before it grows: it keeps its size while most of it is stale.
        if (warm_.size() == warm_.capacity() && warm_.size() >= kPurgeBeforeGrowth) dropStale(warm_);
        warm_.push_back(e);
        return;
    }
    h.push_back(e);
    if (ordered) siftUp(h, h.size() - 1);
}

inline void MyTriEdgeCollapse::updateBigStar(int32_t v) {
    uint8_t& state = vstate_[size_t(v)];
    state = uint8_t(lists_.size(verts_[size_t(v)].list) > kEagerStarLimit ? state | kBigStar : state & ~kBigStar);
}

// The scaled quadric error of placing the merged vertex on v1, at least the floor.
inline double MyTriEdgeCollapse::quadricError(const Quadric& qq, int32_t v0, int32_t v1) const {
    const Vec3 target = posOf(verts_, v1);
    const double p1[3] = {target.x, target.y, target.z};
    double quadErr = pp_.ScaleFactor * qq.apply(p1);
    // On flat areas every error is the floor; the edge length then orders the collapses.
    quadErr = std::max(quadErr, pp_.QuadricEpsilon);
    if (quadErr <= pp_.QuadricEpsilon) quadErr *= norm(sub(posOf(verts_, v0), target));
    return quadErr;
}

// Whether the priority of v0 -> v1 walks few faces: v0's, and v1's when it has bad ones.
inline bool MyTriEdgeCollapse::smallStars(int32_t v0, int32_t v1) const {
    return !(vstate_[size_t(v0)] & kBigStar) && (verts_[size_t(v1)].badFaces == 0 || !(vstate_[size_t(v1)] & kBigStar));
}

void MyTriEdgeCollapse::init(HeapType& h) {
    pp_.CosineThr = std::cos(pp_.NormalThrRad);
    boundDivisor_ = penaltyDivisor(std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
    h.clear();
    warm_.clear();
    globalMark_ = 0;
    // Compact copies of what the decimation reads, made in one pass over the mesh's elements; the
    // mesh is written back by syncMesh.
    copyMesh();
    buildVertexFace();
    computeFaceBorders();
    lockBoundary();
    quadrics_.init(m_.vert.size());
    initQuadrics();
    liveFaces_ = 0;
    for (int32_t f = 0; f < int32_t(faces_.size()); ++f) {
        if (!(faces_[size_t(f)].state & kFaceLive)) continue;
        ++liveFaces_;
        updateFaceCache(f);
    }

    // Every directed pair of an edge once (the collapse is asymmetric): a pair met again on another
    // face would be an identical entry, popped stale right after its twin. Each enters on its
    // bound, in vertex order.
    size_t expected = 0;
    for (uint8_t state : vstate_) expected += (state & kLive) ? 6 : 0;
    h.reserve(expected);  // pages are only touched as the entries come
    for (int32_t a = 0; a < int32_t(m_.vert.size()); ++a) {
        if ((vstate_[size_t(a)] & (kLive | kRW)) != (kLive | kRW)) continue;
        // Each neighbour once, in the order the faces first name it.
        forEachCorner(a, [&](int32_t s) {
            const FaceRec& face = faces_[size_t(slotFace(s))];
            const int z = slotCorner(s);
            for (int32_t w : {face.v[kNext1[z]], face.v[kNext2[z]]}) {
                uint8_t& state = vstate_[size_t(w)];
                if ((state & kRW) && !(state & kVisited)) {
                    state |= kVisited;
                    Quadric qq = quadrics_.Qd(a);
                    qq += quadrics_.Qd(w);
                    pushCandidate(h, a, w, float(quadricError(qq, a, w) / boundDivisor_),
                                  HeapElem::kFromInit | HeapElem::kBound);
                }
            }
        });
        forEachCorner(a, [&](int32_t s) {
            const FaceRec& face = faces_[size_t(slotFace(s))];
            const int z = slotCorner(s);
            for (int32_t w : {face.v[kNext1[z]], face.v[kNext2[z]]}) vstate_[size_t(w)] &= uint8_t(~kVisited);
        });
    }
    settleSmallest(h);
}

// Most first candidates go stale long before they come near the front: only those with the
// smallest bounds (see kSettledAtInit) get their priority now, their vertex's faces gathered once
// for all of them. The others are settled if they get there. Around a vertex of very many faces,
// computing all of its candidates' priorities would cost the square of its valence: those wait on
// their bounds too.
void MyTriEdgeCollapse::settleSmallest(HeapType& h) {
    const size_t near = kSettledAtInit * hotSize(h.size());
    const uint32_t nearKey = h.size() > near ? cutKey(h, near) : kNoKey;
    int32_t gathered = -1;
    size_t kept = 0;
    for (size_t k = 0; k < h.size(); ++k) {
        HeapElem e = h[k];
        const int32_t a = e.v0, b = e.v1;
        if (e.key <= nearKey && smallStars(a, b)) {
            if (gathered != a) gatherStar(a, -1);
            gathered = a;
            Quadric qq = quadrics_.Qd(a);
            qq += quadrics_.Qd(b);
            e.key = keyOf(float(starPriority(a, b, quadricError(qq, a, b))));
            e.tag &= ~HeapElem::kBound;
            if (e.key > metric_) continue;
        }
        h[kept++] = e;
    }
    h.resize(kept);
}

// Positions, vertex flags and face corners; the mesh's deleted faces are dead from the start.
void MyTriEdgeCollapse::copyMesh() {
    const size_t nv = m_.vert.size();
    verts_.assign(nv, VertexRec());
    vstate_.assign(nv, 0);
    stamp_.assign(nv, 0);
    for (size_t v = 0; v < nv; ++v) {
        const MyVertex& vert = m_.vert[v];
        for (int c = 0; c < 3; ++c) verts_[v].p[c] = vert.P[c];
        vstate_[v] = uint8_t((vert.isDeleted() ? 0 : kLive) | (vert.isRW() ? kRW : 0) |
                             (vert.isReadable() ? kReadable : 0) | (vert.isWritable() ? kWritable : 0));
        if (vert.isDeleted()) stamp_[v] = kGone;
    }
    faces_.assign(m_.face.size(), FaceRec());
    for (size_t f = 0; f < m_.face.size(); ++f) {
        const MyFace& face = m_.face[f];
        for (int c = 0; c < 3; ++c) faces_[f].v[c] = face.V[c];
        faces_[f].state = face.isDeleted() ? 0 : kFaceLive;
    }
}

// Each vertex's corner slots, newest face first (decreasing face order), as the mesh orders its
// vertex-face lists. Deleted faces and vertex numbers out of range are left out, as the mesh does.
void MyTriEdgeCollapse::buildVertexFace() {
    const size_t nv = verts_.size();
    std::vector<int32_t> fill(nv, 0);
    size_t corners = 0;
    for (const FaceRec& f : faces_) {
        if (!(f.state & kFaceLive)) continue;
        for (int32_t v : f.v)
            if (v >= 0 && size_t(v) < nv) ++fill[size_t(v)], ++corners;
    }
    lists_.clear(3 * faces_.size(), 2 * corners + 3 * nv);
    for (size_t v = 0; v < nv; ++v) verts_[v].list = fill[v] > 0 ? lists_.create(size_t(fill[v])) : -1;
    for (size_t f = 0; f < faces_.size(); ++f) {
        const FaceRec& face = faces_[f];
        if (!(face.state & kFaceLive)) continue;
        for (int z = 0; z < 3; ++z) {
            const int32_t v = face.v[z];
            if (v < 0 || size_t(v) >= nv) continue;
            lists_.pushFrontInPlace(verts_[size_t(v)].list, int32_t(3 * f) + z);
        }
    }
    for (size_t v = 0; v < nv; ++v) updateBigStar(int32_t(v));
}

// An edge is a border when an odd number of faces share it (1 or 3 faces: border; 2: interior).
// Marked on the face records here, on the mesh's faces by syncMesh.
void MyTriEdgeCollapse::computeFaceBorders() {
    // Per neighbour: 2 * (v + 1) while counting around v, plus the parity of its faces there.
    std::vector<uint32_t> odd(verts_.size(), 0);
    auto walk = [&](int32_t v, auto&& fn) {
        forEachCorner(v, [&](int32_t s) {
            const FaceRec& face = faces_[size_t(slotFace(s))];
            const int z = slotCorner(s);
            fn(slotFace(s), z, face.v[kNext1[z]], face.v[kNext2[z]]);
        });
    };
    for (int32_t v = 0; v < int32_t(verts_.size()); ++v) {
        if (!(vstate_[size_t(v)] & kLive)) continue;
        const uint32_t around = 2 * (uint32_t(v) + 1);
        auto flip = [&](int32_t w) {
            uint32_t& c = odd[size_t(w)];
            c = (c & ~1u) == around ? c ^ 1u : around | 1u;
        };
        walk(v, [&](int32_t, int, int32_t A, int32_t B) {
            flip(A);
            flip(B);
        });
        walk(v, [&](int32_t f, int z, int32_t A, int32_t B) {
            uint8_t& state = faces_[size_t(f)].state;
            if (odd[size_t(A)] & 1) state |= uint8_t(kFaceBorder0 << z);
            if (odd[size_t(B)] & 1) state |= uint8_t(kFaceBorder0 << kNext2[z]);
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
        for (const FaceRec& f : faces_) {
            if (!(f.state & kFaceLive)) continue;
            for (int j = 0; j < 3; ++j) {
                if (!(f.state & (kFaceBorder0 << j))) continue;
                for (int32_t v : {f.v[j], f.v[(j + 1) % 3]}) {
                    uint8_t& state = vstate_[size_t(v)];
                    if (!fast && (state & kWritable)) preservedVertices_.push_back(v);
                    state &= uint8_t(~(kWritable | kRW));
                    m_.vert[size_t(v)].flags |= MyFlags::NOTWRITE;
                }
            }
        }
    }
}

// Sum over each vertex's faces of the squared distance to the face plane (plus border planes on
// writable border vertices), accumulated in face order.
void MyTriEdgeCollapse::initQuadrics() {
    for (const FaceRec& f : faces_) {
        if (!(f.state & kFaceLive)) continue;
        const uint8_t s[3] = {vstate_[size_t(f.v[0])], vstate_[size_t(f.v[1])], vstate_[size_t(f.v[2])]};
        if (!(s[0] & s[1] & s[2] & kReadable)) continue;
        const Vec3 p[3] = {posOf(verts_, f.v[0]), posOf(verts_, f.v[1]), posOf(verts_, f.v[2])};
        Vec3 n = cross(sub(p[1], p[0]), sub(p[2], p[0]));
        if (!pp_.UseArea) n = normalized(n);
        const double nn[3] = {n.x, n.y, n.z};
        Quadric q;
        q.byPlane(nn, dot(n, p[0]));
        for (int j = 0; j < 3; ++j)
            if (s[j] & kWritable) quadrics_.Qd(f.v[j]) += q;

        for (int j = 0; j < 3; ++j) {
            if (!(f.state & (kFaceBorder0 << j))) continue;
            const int j1 = (j + 1) % 3;
            Vec3 bn = cross(n, normalized(sub(p[j1], p[j])));
            const double w = pp_.BoundaryWeight;
            bn = {bn.x * w, bn.y * w, bn.z * w};
            const double bnn[3] = {bn.x, bn.y, bn.z};
            Quadric bq;
            bq.byPlane(bnn, dot(bn, p[j]));
            if (s[j] & kWritable) quadrics_.Qd(f.v[j]) += bq;
            if (s[j1] & kWritable) quadrics_.Qd(f.v[j1]) += bq;
        }
    }
    if (pp_.ScaleIndependent) {
        m_.updateBox();
        const double dx = m_.bboxMax[0] - m_.bboxMin[0], dy = m_.bboxMax[1] - m_.bboxMin[1],
                     dz = m_.bboxMax[2] - m_.bboxMin[2];
        pp_.ScaleFactor = 1e8 * std::pow(1.0 / std::sqrt(dx * dx + dy * dy + dz * dz), 6);
    }
}

// Marks face f bad or not, keeping its vertices' bad-face counts.
void MyTriEdgeCollapse::setFaceBad(int32_t f, bool bad) {
    FaceRec& face = faces_[size_t(f)];
    if (bool(face.state & kFaceBad) == bad) return;
    face.state = uint8_t(bad ? face.state | kFaceBad : face.state & ~kFaceBad);
    const int32_t delta = bad ? 1 : -1;
    for (int32_t v : face.v) verts_[size_t(v)].badFaces += delta;
}

// Whether face f alone lowers a priority, as it is now: its normal compared with itself (0 when
// degenerate) below the cosine threshold, or its quality below the quality threshold. Faces that
// are not bad leave both minima at their thresholds.
void MyTriEdgeCollapse::updateFaceCache(int32_t f) {
    // Most faces are clearly good: square-free tests with slack (see kSlack) rule them in, as the
    // normal of a face compared with itself is 1 up to roundings.
    const FaceRec& face = faces_[size_t(f)];
    const Vec3 q0 = posOf(verts_, face.v[0]), q1 = posOf(verts_, face.v[1]), q2 = posOf(verts_, face.v[2]);
    const Vec3 d10 = sub(q1, q0), d20 = sub(q2, q0), d12 = sub(q1, q2);
    const Vec3 c = cross(d10, d20);
    const double cc = dot(c, c);
    const double b = std::max(std::max(dot(d10, d10), dot(d20, d20)), dot(d12, d12));
    const double qualThr = pp_.QualityThr;
    if (cc > kTinyCross && cc < kHugeCross && b > kTinyEdge && b < kHugeEdge &&
        (!pp_.NormalCheck || pp_.CosineThr < 1 - kSlack) &&
        (!pp_.QualityCheck || cc > qualThr * qualThr * (1 + kSlack) * b * b)) {
        setFaceBad(f, false);
        return;
    }
    const Shape shape = shapeOfFace(verts_, face);
    bool bad = false;
    if (pp_.NormalCheck && dot(shape.n, shape.n) < pp_.CosineThr) bad = true;
    if (pp_.QualityCheck && shape.quality < pp_.QualityThr) bad = true;
    setFaceBad(f, bad);
}

// The exact normal and quality terms of face f as it is now (v1's untouched faces): its normal
// compared with itself, and its quality.
void MyTriEdgeCollapse::exactFaceTerms(int32_t f, double& minCos, double& minQual) const {
    const Shape shape = shapeOfFace(verts_, faces_[size_t(f)]);
    if (pp_.NormalCheck) minCos = std::min(minCos, dot(shape.n, shape.n));
    if (pp_.QualityCheck) minQual = std::min(minQual, shape.quality);
}

namespace {

inline void store(const Vec3& a, double out[3]) {
    out[0] = a.x;
    out[1] = a.y;
    out[2] = a.z;
}

}  // namespace

void MyTriEdgeCollapse::prefetchStar(int32_t v0) const {
    forEachCorner(v0, [&](int32_t s) { __builtin_prefetch(&faces_[size_t(slotFace(s))]); });
    forEachCorner(v0, [&](int32_t s) {
        const FaceRec& face = faces_[size_t(slotFace(s))];
        __builtin_prefetch(&verts_[size_t(face.v[0])]);
        __builtin_prefetch(&verts_[size_t(face.v[1])]);
        __builtin_prefetch(&verts_[size_t(face.v[2])]);
    });
}

void MyTriEdgeCollapse::gatherStar(int32_t v0, int32_t skip) {
    const Vec3 origin = posOf(verts_, v0);
    // Written in place: the records are large and built for every priority.
    size_t n = 0;
    forEachCorner(v0, [&](int32_t s) {
        const FaceRec& face = faces_[size_t(slotFace(s))];
        const int z = slotCorner(s);
        const int32_t A = face.v[kNext1[z]], B = face.v[kNext2[z]];
        if (A == skip || B == skip) return;
        if (n == star_.size()) star_.resize(2 * n + 16);
        StarFace& sf = star_[n++];
        sf.z = z;
        sf.A = A;
        sf.B = B;
        const Vec3 P = posOf(verts_, A), R = posOf(verts_, B);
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

double MyTriEdgeCollapse::computePriority(int32_t v0, int32_t v1) {
    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    return computePriority(v0, v1, quadricError(qq, v0, v1));
}

double MyTriEdgeCollapse::computePriority(int32_t v0, int32_t v1, double quadErr) {
    prefetchStar(v0);
    gatherStar(v0, v1);
    return starPriority(v0, v1, quadErr);
}

double MyTriEdgeCollapse::starPriority(int32_t v0, int32_t v1, double quadErr) {
    // The faces that survive the collapse: v0's faces without v1 take v1's position in v0's place;
    // v1's faces without v0 keep their shape. Of each, the smallest cosine between its normal before
    // and after, and the worst quality after. Both minima are clamped to their thresholds below, so
    // only faces that may fall under a threshold, and may be the worst, need the exact (square-root)
    // values; the others are ruled out by square-free comparisons.
    const Vec3 target = posOf(verts_, v1);
    const double cosThr = pp_.CosineThr, qualThr = pp_.QualityThr;
    const double cosThrSq = cosThr * cosThr * (1 + kSlack), qualThrSq = qualThr * qualThr * (1 + kSlack);
    const bool normalCheck = pp_.NormalCheck, qualityCheck = pp_.QualityCheck;
    double minCos = std::numeric_limits<double>::max();
    double newQual = std::numeric_limits<double>::max();
    // Quality is |c| / b: the worst face so far has cc / b^2 = bestCC / bestBB.
    double bestCC = qualThrSq, bestBB = 1;

    for (size_t i = 0; i < starSize_; ++i) {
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
            q[z] = posOf(verts_, v0);
            q[kNext1[z]] = P;
            q[kNext2[z]] = R;
            minCos = std::min(minCos, dot(normalized(exact), unitNormal(q[0], q[1], q[2])));
        }
        if (qualBelow) newQual = std::min(newQual, quality(exact, d10, d20, d12));
    }
    if (verts_[size_t(v1)].badFaces > 0) {
        forEachCorner(v1, [&](int32_t s) {
            const int32_t f = slotFace(s);
            const FaceRec& face = faces_[size_t(f)];
            const int z = slotCorner(s);
            if (!(face.state & kFaceBad) || face.v[kNext1[z]] == v0 || face.v[kNext2[z]] == v0) return;
            exactFaceTerms(f, minCos, newQual);
        });
    }

    return quadErr / penaltyDivisor(minCos, newQual);
}

// The priority without the faces' penalties: both minima at their thresholds. Every penalty only
// lowers the divisor, so this is never above computePriority (and equal to it when no face is bad).
double MyTriEdgeCollapse::priorityBound(int32_t v0, int32_t v1) const {
    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    return quadricError(qq, v0, v1) / boundDivisor_;
}

// What the quality and normal terms divide the error by: their product once clamped (x / 1 is x, so
// a check that is off changes nothing).
double MyTriEdgeCollapse::penaltyDivisor(double minCos, double newQual) const {
    const bool normalCheck = pp_.NormalCheck, qualityCheck = pp_.QualityCheck;
    if (newQual > pp_.QualityThr) newQual = pp_.QualityThr;
    if (normalCheck) {
        if (minCos > pp_.CosineThr) minCos = pp_.CosineThr;
        minCos = std::fabs((minCos + 1.0) / 2.0);  // 0 (folded over) .. 1
    }
    if (qualityCheck && normalCheck) return newQual * minCos;
    if (qualityCheck) return newQual;
    if (normalCheck) return minCos;
    return 1.0;
}

// A 4-ary heap: half the levels of a binary one, and the children of a node side by side, which
// matters once the heap no longer fits in the cache.
void MyTriEdgeCollapse::siftUp(HeapType& h, size_t i) {
    const HeapElem e = h[i];
    while (i > 0) {
        const size_t parent = (i - 1) / 4;
        if (!before(e, h[parent])) break;
        h[i] = h[parent];
        i = parent;
    }
    h[i] = e;
}

void MyTriEdgeCollapse::siftDown(HeapType& h, size_t i) {
    const size_t n = h.size();
    const HeapElem e = h[i];
    for (;;) {
        const size_t first = 4 * i + 1;
        if (first >= n) break;
        size_t best = first;
        if (first + 4 <= n) {
            // All four children, as the loop below takes them, without branches.
            unsigned __int128 rank = rankOf(h[first]);
            for (size_t c = first + 1; c < first + 4; ++c) {
                const unsigned __int128 r = rankOf(h[c]);
                const bool less = r < rank;
                best = less ? c : best;
                rank = less ? r : rank;
            }
        } else {
            for (size_t c = first + 1; c < n; ++c)
                if (before(h[c], h[best])) best = c;
        }
        if (!before(h[best], e)) break;
        h[i] = h[best];
        i = best;
    }
    h[i] = e;
}

void MyTriEdgeCollapse::heapMake(HeapType& h) {
    if (h.size() < 2) return;
    for (size_t i = (h.size() - 2) / 4 + 1; i-- > 0;) siftDown(h, i);
}

void MyTriEdgeCollapse::heapPush(HeapType& h, const HeapElem& e) {
    h.push_back(e);
    siftUp(h, h.size() - 1);
}

MyTriEdgeCollapse::HeapElem MyTriEdgeCollapse::heapPop(HeapType& h) {
    const HeapElem top = h.front();
    h.front() = h.back();
    h.pop_back();
    if (!h.empty()) siftDown(h, 0);
    return top;
}

void MyTriEdgeCollapse::pushCandidate(HeapType& h, int32_t v0, int32_t v1, float pri, uint32_t flags) {
    place(h, makeElem(keyOf(pri), uint32_t(globalMark_) << HeapElem::kFlagBits | flags, v0, v1), false);
}

// A quadric spans two cache lines.
void MyTriEdgeCollapse::prefetchQuadric(int32_t v) const {
    const char* q = reinterpret_cast<const char*>(&quadrics_.Qd(v));
    __builtin_prefetch(q);
    __builtin_prefetch(q + 64);
}

void MyTriEdgeCollapse::prefetch(const HeapElem& e, int stage) const {
    if (stage == 0) {
        for (int32_t v : {e.v0, e.v1}) {
            __builtin_prefetch(&stamp_[size_t(v)]);
            __builtin_prefetch(&verts_[size_t(v)]);
            prefetchQuadric(v);
        }
    } else if (stage == 1) {
        for (int32_t v : {e.v0, e.v1}) __builtin_prefetch(lists_.data(verts_[size_t(v)].list));
    } else if (stage == 2) {
        for (int32_t v : {e.v0, e.v1})
            forEachCorner(v, [&](int32_t s) { __builtin_prefetch(&faces_[size_t(slotFace(s))]); });
    } else {
        for (int32_t v : {e.v0, e.v1})
            forEachCorner(v, [&](int32_t s) {
                const int32_t w = faces_[size_t(slotFace(s))].v[kNext1[slotCorner(s)]];
                prefetchQuadric(w);
                __builtin_prefetch(&stamp_[size_t(w)]);
                __builtin_prefetch(&verts_[size_t(w)]);
            });
    }
}

bool MyTriEdgeCollapse::isUpToDate(const HeapElem& e) const {
    return e.mark() >= stamp_[size_t(e.v0)] && e.mark() >= stamp_[size_t(e.v1)];
}

bool MyTriEdgeCollapse::settleKey(HeapType& h, HeapElem& e) {
    if (!(e.tag & HeapElem::kBound)) return true;
    e.tag &= ~HeapElem::kBound;
    const float pri = float(computePriority(e.v0, e.v1));
    if (keyOf(pri) == e.key) return true;
    // Infinite: never worth collapsing, unless the candidate was there from the start.
    if (pri > std::numeric_limits<float>::max() && !(e.tag & HeapElem::kFromInit)) return false;
    e.key = keyOf(pri);
    place(h, e, true);
    return false;
}

void MyTriEdgeCollapse::execute(const HeapElem& e) {
    const int32_t a = e.v0, b = e.v1;
    // The lists that lose a face on the edge, loaded side by side rather than one erase after
    // another (the vertices around a and b were loaded before; see prefetch).
    forEachCorner(a, [&](int32_t s) {
        const FaceRec& face = faces_[size_t(slotFace(s))];
        const int z = slotCorner(s);
        const int32_t A = face.v[kNext1[z]], B = face.v[kNext2[z]];
        if (A == b || B == b) __builtin_prefetch(lists_.data(verts_[size_t(A == b ? B : A)].list));
    });
    quadrics_.Qd(b) += quadrics_.Qd(a);

    // Faces on the edge disappear; a's other faces take b in a's place (orientation kept) and join
    // the front of b's list, each in front of the one before. b stays where it is.
    // Pass 1: faces shared with b leave the lists of b and of their third vertex. a's own list is
    // not edited, so its values stay in place.
    forEachCorner(a, [&](int32_t s) {
        const int32_t f = slotFace(s);
        FaceRec& face = faces_[size_t(f)];
        const int z = slotCorner(s);
        if (face.v[kNext1[z]] != b && face.v[kNext2[z]] != b) return;
        for (int k : {kNext1[z], kNext2[z]}) {
            lists_.erase(verts_[size_t(face.v[k])].list, 3 * f + k);
            updateBigStar(face.v[k]);
        }
        setFaceBad(f, false);
        face.state &= uint8_t(~kFaceLive);
        --liveFaces_;
    });
    // Pass 2: the other faces, in a's list order.
    scratch_.clear();
    forEachCorner(a, [&](int32_t s) {
        const int32_t f = slotFace(s);
        FaceRec& face = faces_[size_t(f)];
        if (!(face.state & kFaceLive)) return;
        setFaceBad(f, false);
        face.v[slotCorner(s)] = b;
        updateFaceCache(f);
        scratch_.push_back(s);
    });
    verts_[size_t(b)].list = lists_.pushFront(verts_[size_t(b)].list, scratch_.data(), scratch_.size());
    updateBigStar(b);
    lists_.release(verts_[size_t(a)].list);
    verts_[size_t(a)].list = -1;
    vstate_[size_t(a)] &= uint8_t(~kLive);
    stamp_[size_t(a)] = kGone;
}

void MyTriEdgeCollapse::addCollapseToHeap(HeapType& h, int32_t v0, int32_t v1) {
    const double maxAdmitted = std::numeric_limits<double>::max();
    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    for (int k = 0; k < (pp_.OptimalPlacement ? 1 : 2); ++k) {
        const int32_t from = k == 0 ? v0 : v1, to = k == 0 ? v1 : v0;
        const double quadErr = quadricError(qq, from, to);
        float pri = float(quadErr / boundDivisor_);
        if (pri > maxAdmitted) continue;  // infinite: never worth collapsing
        // Below a cut of the heap the candidate is among the few smallest and soon at the front:
        // its priority now, while its neighbourhood is in the cache, costs less than later; not
        // so around a vertex of very many faces, where it is likely stale before it gets there.
        uint32_t flags = HeapElem::kBound;
        if (cut_ < metric_ && keyOf(pri) <= cut_ && smallStars(from, to)) {
            pri = float(computePriority(from, to, quadErr));
            if (pri > maxAdmitted) continue;
            flags = 0;
        }
        place(h, makeElem(keyOf(pri), uint32_t(globalMark_) << HeapElem::kFlagBits | flags, from, to), true);
    }
}

void MyTriEdgeCollapse::updateHeap(HeapType& h, const HeapElem& e) {
    ++globalMark_;
    const int32_t b = e.v1;
    stamp_[size_t(b)] = globalMark_;

    // Every candidate touching b's neighbours is now stale. Their lists start loading, for the
    // stars of the fresh candidates whose priorities are computed at once.
    forEachCorner(b, [&](int32_t s) {
        const FaceRec& face = faces_[size_t(slotFace(s))];
        const int z = slotCorner(s);
        for (int32_t w : {face.v[kNext1[z]], face.v[kNext2[z]]}) {
            vstate_[size_t(w)] &= uint8_t(~kVisited);
            stamp_[size_t(w)] = globalMark_;
            __builtin_prefetch(lists_.data(verts_[size_t(w)].list));
        }
    });

    // Fresh candidates: the spokes at b (both directions, once per neighbour) and the edge opposite b.
    forEachCorner(b, [&](int32_t s) {
        const FaceRec& face = faces_[size_t(slotFace(s))];
        const int z = slotCorner(s);
        const int32_t A = face.v[kNext1[z]], B = face.v[kNext2[z]];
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

void MyTriEdgeCollapse::syncMesh() {
    for (size_t f = 0; f < faces_.size() && f < m_.face.size(); ++f) {
        MyFace& face = m_.face[f];
        face.flags = (face.flags & ~kMeshBorders) | uint32_t(faces_[f].state / kFaceBorder0 & 7) * MyFlags::BORDER0;
        if (face.isDeleted()) continue;
        for (int c = 0; c < 3; ++c) face.V[c] = faces_[f].v[c];
        if (!(faces_[f].state & kFaceLive)) m_.deleteFace(int(f));
    }
    for (size_t v = 0; v < verts_.size() && v < m_.vert.size(); ++v)
        if (!(vstate_[v] & kLive)) m_.deleteVertex(int(v));
    // The mesh's vertex-face lists describe the faces before the collapses: dropped, as compact
    // drops them; the decimation's own lists die with it.
    m_.vfFace.clear();
    m_.vfCorner.clear();
    m_.vfNextFace.clear();
    m_.vfNextCorner.clear();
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
    collapse_.cutHeap(heap_);
    heapAfterPurge_ = heap_.size();
}

void LocalOptimization::setTargetMetric(double metric) {
    collapse_.setMetric(metric, heap_);
}

void LocalOptimization::setTargetSimplices(int simplices) {
    targetSimplices_ = simplices;
    useSimplices_ = true;
}

bool LocalOptimization::goalReached() const {
    return useSimplices_ && collapse_.liveFaces() <= targetSimplices_;
}

bool LocalOptimization::doOptimization() {
    performedOps_ = 0;
    while (!goalReached()) {
        // Up-to-date candidates are about three per live face, so a purge always frees most of
        // the limit; the lists share it with the heap.
        const float limit = float(collapse_.liveFaces()) * heapSimplexRatio_;
        // Most entries go stale before they reach the front: dropping them in one sweep costs less
        // than popping each, once the heap has doubled or the pops show it mostly stale.
        if (float(heap_.size()) > limit || heap_.size() > 2 * std::max(heapAfterPurge_, kPurgeFloor) ||
            stalePops_ > heap_.size() / 4 + kPurgeFloor / 16) {
            clearHeap();
            heapAfterPurge_ = heap_.size();
            stalePops_ = 0;
        }
        collapse_.purgeWaiting(limit - float(heap_.size()));
        if (heap_.empty()) {
            if (!collapse_.refill(heap_)) break;  // nothing at or below the metric is left
            heapAfterPurge_ = heap_.size();
            stalePops_ = 0;
        }
        MyTriEdgeCollapse::HeapElem e = MyTriEdgeCollapse::heapPop(heap_);
        if (!heap_.empty()) collapse_.prefetch(heap_.front(), 0);
        const bool upToDate = collapse_.isUpToDate(e);
        stalePops_ += upToDate ? 0 : 1;
        // e's faces came in while it waited at the front: the vertices around it load during
        // the settle and the collapse, ready for the update.
        if (upToDate) collapse_.prefetch(e, 3);
        // A candidate whose penalties are not known yet goes back with its true key, unless that
        // key is the bound itself.
        if (upToDate && (e.tag & MyTriEdgeCollapse::HeapElem::kBound)) {
            // Settling waits for e's neighbourhood: meanwhile the next candidate's loads go on, a
            // stage on either side, as the next pop is most likely a settle too.
            if (!heap_.empty()) collapse_.prefetch(heap_.front(), 1);
            const bool settled = collapse_.settleKey(heap_, e);
            if (!heap_.empty()) collapse_.prefetch(heap_.front(), 2);
            if (!settled) continue;
        }
        if (upToDate) {
            ++performedOps_;
            collapse_.execute(e);
            if (!heap_.empty()) collapse_.prefetch(heap_.front(), 1);
            collapse_.updateHeap(heap_, e);
            if (!heap_.empty()) collapse_.prefetch(heap_.front(), 2);
        }
    }
    collapse_.syncMesh();
    return !heap_.empty() || collapse_.waitingCount() > 0;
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
    MyTriEdgeCollapse::heapMake(heap_);
}

void LocalOptimization::finalize() {
    collapse_.finalize();
}

}  // namespace QUVA
