#include "tiling/MyTriEdgeCollapse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "input/MyMesh.h"
#include "tiling/Prefetch.h"

using QUVA::Candidate;
using QUVA::DecimationMesh;
using QUVA::Quadric;
using QUVA::prefetch;

namespace {

// Queue entries per live face above which the queue drops its stale ones.
constexpr float kHeapSimplexRatio = 8.0f;

// Vertices from which the next candidates' data are loaded ahead of time.
constexpr std::size_t kLoadsAheadFrom = std::size_t(1) << 13;

// The terms of the priority. The scale of a scale-independent decimation comes from the box of the
// live vertices: 1e8 / diagonal^6.
QUVA::PrioritySettings settingsFor(const QUVA::TriEdgeCollapseQuadricParameter& pp, const double lo[3], const double hi[3]) {
    QUVA::PrioritySettings s;
    s.normalCheck = pp.NormalCheck;
    s.qualityCheck = pp.QualityCheck;
    s.cosineThr = std::cos(pp.NormalThrRad);
    s.qualityThr = pp.QualityThr;
    s.quadricEpsilon = pp.QuadricEpsilon;
    s.scaleFactor = pp.ScaleFactor;
    if (pp.ScaleIndependent) {
        const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
        s.scaleFactor = 1e8 * std::pow(1.0 / std::sqrt(dx * dx + dy * dy + dz * dz), 6);
    }
    return s;
}

QUVA::PrioritySettings settingsFor(const QUVA::TriEdgeCollapseQuadricParameter& pp, MyMesh& m) {
    if (pp.ScaleIndependent) m.updateBox();
    return settingsFor(pp, m.bboxMin, m.bboxMax);
}

// As MyMesh::updateBox computes it.
QUVA::PrioritySettings settingsFor(const QUVA::TriEdgeCollapseQuadricParameter& pp, const DecimationMesh& m) {
    const double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
    bool any = false;
    for (int32_t v = 0; pp.ScaleIndependent && v < int32_t(m.vertexCount()); ++v) {
        if (!(m.state(v) & DecimationMesh::kLive)) continue;
        any = true;
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], m.position(v)[c]);
            hi[c] = std::max(hi[c], m.position(v)[c]);
        }
    }
    if (!any)
        for (int c = 0; c < 3; ++c) lo[c] = 1.0, hi[c] = -1.0;
    return settingsFor(pp, lo, hi);
}

struct Vec3 {
    double x, y, z;
};
inline Vec3 vec(const double a[3]) { return {a[0], a[1], a[2]}; }
inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 scaled(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
// Unit vector; the zero vector stays zero.
inline Vec3 normalized(Vec3 a) {
    const double n = std::sqrt(dot(a, a));
    return n > 0 ? Vec3{a.x / n, a.y / n, a.z / n} : a;
}

}  // namespace

MyTriEdgeCollapse::MyTriEdgeCollapse(MyMesh& m, const QUVA::TriEdgeCollapseQuadricParameter& pp)
    : m_(&m),
      pp_(pp),
      settings_(settingsFor(pp, m)),
      priority_(mesh_, quadrics_, settings_),
      queue_(mesh_.stamps()),
      ahead_(mesh_, quadrics_) {}

MyTriEdgeCollapse::MyTriEdgeCollapse(DecimationMesh mesh, const QUVA::TriEdgeCollapseQuadricParameter& pp)
    : m_(nullptr),
      pp_(pp),
      settings_(settingsFor(pp, mesh)),
      mesh_(std::move(mesh)),
      priority_(mesh_, quadrics_, settings_),
      queue_(mesh_.stamps()),
      ahead_(mesh_, quadrics_) {}

void MyTriEdgeCollapse::setMetric(double metric) {
    queue_.setLimit(Candidate::keyAtOrBelow(metric));
}

// ---- Start ----

void MyTriEdgeCollapse::init() {
    globalMark_ = 0;
    if (m_) mesh_.build(*m_);
    ahead_.enable(mesh_.vertexCount() >= kLoadsAheadFrom);
    lockBorders();
    initQuadrics();
    // Faces that pull a priority below the thresholds on their own.
    for (int32_t f = 0; f < int32_t(mesh_.faceCount()); ++f)
        if (mesh_.face(f).state & DecimationMesh::kFaceLive) mesh_.setFaceBad(f, priority_.faceIsBad(f));
    addFirstCandidates();
}

// Both ends of every border edge become read-only: they never move and are never removed.
void MyTriEdgeCollapse::lockBorders() {
    preservedVertices_.clear();
    for (int pass = 0; pass < 2; ++pass) {
        const bool fast = pass == 0;
        if (fast ? !pp_.FastPreserveBoundary : !pp_.PreserveBoundary) continue;
        for (int32_t f = 0; f < int32_t(mesh_.faceCount()); ++f) {
            const DecimationMesh::Face& face = mesh_.face(f);
            if (!(face.state & DecimationMesh::kFaceLive)) continue;
            for (int j = 0; j < 3; ++j) {
                if (!(face.state & (DecimationMesh::kFaceBorder0 << j))) continue;
                for (int32_t v : {face.v[j], face.v[(j + 1) % 3]}) {
                    uint8_t& state = mesh_.state(v);
                    if (!fast && (state & DecimationMesh::kWritable)) preservedVertices_.push_back(v);
                    state &= uint8_t(~(DecimationMesh::kWritable | DecimationMesh::kRW));
                    if (m_) m_->vert[size_t(v)].flags |= MyFlags::NOTWRITE;
                }
            }
        }
    }
}

// Each writable vertex sums its faces' plane quadrics (plus border planes on writable border
// vertices), in face order.
void MyTriEdgeCollapse::initQuadrics() {
    quadrics_.init(mesh_.vertexCount());
    for (int32_t f = 0; f < int32_t(mesh_.faceCount()); ++f) {
        const DecimationMesh::Face& face = mesh_.face(f);
        if (!(face.state & DecimationMesh::kFaceLive)) continue;
        const uint8_t s[3] = {mesh_.state(face.v[0]), mesh_.state(face.v[1]), mesh_.state(face.v[2])};
        if (!(s[0] & s[1] & s[2] & DecimationMesh::kReadable)) continue;
        const Vec3 p[3] = {vec(mesh_.position(face.v[0])), vec(mesh_.position(face.v[1])), vec(mesh_.position(face.v[2]))};
        Vec3 n = cross(sub(p[1], p[0]), sub(p[2], p[0]));
        if (!pp_.UseArea) n = normalized(n);
        const double nn[3] = {n.x, n.y, n.z};
        Quadric q;
        q.byPlane(nn, dot(n, p[0]));
        for (int j = 0; j < 3; ++j)
            if (s[j] & DecimationMesh::kWritable) quadrics_.Qd(face.v[j]) += q;

        for (int j = 0; j < 3; ++j) {
            if (!(face.state & (DecimationMesh::kFaceBorder0 << j))) continue;
            const int j1 = (j + 1) % 3;
            const Vec3 bn = scaled(cross(n, normalized(sub(p[j1], p[j]))), pp_.BoundaryWeight);
            const double bnn[3] = {bn.x, bn.y, bn.z};
            Quadric bq;
            bq.byPlane(bnn, dot(bn, p[j]));
            if (s[j] & DecimationMesh::kWritable) quadrics_.Qd(face.v[j]) += bq;
            if (s[j1] & DecimationMesh::kWritable) quadrics_.Qd(face.v[j1]) += bq;
        }
    }
}

// Every directed pair of an edge once (a pair met again on another face would be the same
// candidate), in vertex order, each on its bound; both directions of an edge of two unlocked
// vertices as one entry (see addPair), made with the smaller vertex. Most of them go stale long
// before they come out: only those about to come out get their priority now, their vertex's faces
// gathered once for all of them. Around a vertex of very many faces, computing all of its
// candidates' priorities would cost the square of its valence: those wait on their bounds too.
void MyTriEdgeCollapse::addFirstCandidates() {
    queue_.clear();
    std::size_t expected = 0;
    for (int32_t v = 0; v < int32_t(mesh_.vertexCount()); ++v) expected += (mesh_.state(v) & DecimationMesh::kLive) ? 4 : 0;
    queue_.reserve(expected);  // pages are only touched as the entries come
    const uint8_t unlocked = DecimationMesh::kLive | DecimationMesh::kRW;
    const uint32_t first = Candidate::kFromInit | Candidate::kBound;
    for (int32_t a = 0; a < int32_t(mesh_.vertexCount()); ++a) {
        if ((mesh_.state(a) & unlocked) != unlocked) continue;
        // Each neighbour once, in the order the faces first name it.
        mesh_.forEachCorner(a, [&](int32_t s) {
            const DecimationMesh::Face& face = mesh_.face(QUVA::slotFace(s));
            const int z = QUVA::slotCorner(s);
            for (int32_t w : {face.v[QUVA::kNext1[z]], face.v[QUVA::kNext2[z]]}) {
                uint8_t& state = mesh_.state(w);
                if (!(state & DecimationMesh::kRW) || (state & DecimationMesh::kVisited)) continue;
                state |= DecimationMesh::kVisited;
                const bool paired = (state & unlocked) == unlocked;
                if (paired && w < a) continue;  // made with w's
                Quadric qq = quadrics_.Qd(a);
                qq += quadrics_.Qd(w);
                const uint32_t key = Candidate::keyOf(float(priority_.boundOf(priority_.quadricError(qq, a, w))));
                if (!paired) {
                    queue_.add(Candidate::make(key, globalMark_, first, a, w));
                    continue;
                }
                const uint32_t back = Candidate::keyOf(float(priority_.boundOf(priority_.quadricError(qq, w, a))));
                queue_.add(pairEntry(key, a, w, back, first, globalMark_));
            }
        });
        mesh_.forEachCorner(a, [&](int32_t s) {
            const DecimationMesh::Face& face = mesh_.face(QUVA::slotFace(s));
            const int z = QUVA::slotCorner(s);
            for (int32_t w : {face.v[QUVA::kNext1[z]], face.v[QUVA::kNext2[z]]})
                mesh_.state(w) &= uint8_t(~DecimationMesh::kVisited);
        });
    }
    int32_t gathered = -1;
    auto refine = [&](Candidate& c) {
        const int32_t a = c.v0, b = c.v1;
        if (!priority_.smallStars(a, b)) return;
        if (gathered != a) priority_.gatherStar(a);
        gathered = a;
        Quadric qq = quadrics_.Qd(a);
        qq += quadrics_.Qd(b);
        c.key = Candidate::keyOf(float(priority_.starPriority(a, b, priority_.quadricError(qq, a, b))));
        c.tag &= ~Candidate::kBound;
    };
    // An entry for both directions near the front: the direction from the vertex it was made
    // with gets its priority now; the other one, when near the front too, afterwards, its vertex's
    // faces gathered once for all of them. The entry stays one when its priority is still the
    // first of both and the other one is far from the front.
    std::vector<Candidate> later;
    queue_.refineNearFront([&](Candidate& c, uint32_t nearKey) {
        if (!c.hasPartner()) return refine(c);
        const int32_t a = std::min(c.v0, c.v1), w = std::max(c.v0, c.v1);
        Quadric qq = quadrics_.Qd(a);
        qq += quadrics_.Qd(w);
        const bool forward = c.v0 == a;
        auto boundKey = [&](int32_t v0, int32_t v1) {
            return Candidate::keyOf(float(priority_.boundOf(priority_.quadricError(qq, v0, v1))));
        };
        Candidate from = Candidate::make(forward ? c.key : boundKey(a, w), c.mark(), first, a, w);
        const Candidate to = Candidate::make(forward ? boundKey(w, a) : c.key, c.mark(), first, w, a);
        if (!forward) {
            // Made on the other direction's bound: that one waits for its vertex's faces.
            later.push_back(to);
            if (from.key <= nearKey) refine(from);
            c = from;
            return;
        }
        refine(from);
        c = from;
        if (to.key > nearKey && Candidate::leadsReverse(from.key, a, w, to.key))
            c.tag |= Candidate::kPartner;
        else if (to.key <= nearKey)
            later.push_back(to);
        else
            queue_.add(to);
    });
    std::sort(later.begin(), later.end(), [](const Candidate& x, const Candidate& y) { return x.v0 < y.v0; });
    for (Candidate& c : later) {
        refine(c);
        queue_.add(c);
    }
    queue_.order();
}

// ---- The run ----

// The next candidate out of the queue that is up to date and keyed on its priority is collapsed.
// Meanwhile the next candidates' data loads (see CollapsePrefetch).
bool MyTriEdgeCollapse::collapseNext(Candidate* done) {
    const float purgeLimit = float(mesh_.liveFaces()) * kHeapSimplexRatio;
    Candidate c;
    for (;;) {
        if (!queue_.pop(c, purgeLimit, [&](const Candidate& next) { ahead_.load(&next, ahead_.kVertices); }))
            return false;  // nothing at or below the metric is left
        // c's faces came in while it waited at the front: the vertices around it load during the
        // settle and the collapse, ready for the candidates made after it.
        ahead_.load(&c, ahead_.kNeighbours);
        if (!c.isBound()) break;
        // Settling waits for c's neighbourhood: meanwhile the next candidate's loads go on, a stage
        // on either side, as the next one out most likely needs settling too.
        ahead_.load(queue_.front(), ahead_.kLists);
        const bool settled = settle(c);
        ahead_.load(queue_.front(), ahead_.kFaces);
        if (settled) break;
    }
    collapse(c.v0, c.v1);
    ahead_.load(queue_.front(), ahead_.kLists);
    addCandidatesAround(c.v1);
    ahead_.load(queue_.front(), ahead_.kFaces);
    if (done) *done = c;
    return true;
}

// A candidate that came out on its bound: true when its priority is the bound. Otherwise it goes
// back with its priority (unless that is infinite and the candidate was made after the start).
bool MyTriEdgeCollapse::settle(Candidate& c) {
    c.tag &= ~Candidate::kBound;
    // Its faces and their corners loaded while it waited at the front (see collapseNext).
    const float pri = float(priority_.cachedPriority(c.v0, c.v1));
    if (Candidate::keyOf(pri) == c.key) return true;
    // Not collapsed: the other direction it stood for is made now, on its bound, as it would have
    // been with it (an infinite one only from the start).
    if (c.hasPartner()) {
        c.tag &= ~Candidate::kPartner;
        Quadric qq = quadrics_.Qd(c.v0);
        qq += quadrics_.Qd(c.v1);
        const float bound = float(priority_.boundOf(priority_.quadricError(qq, c.v1, c.v0)));
        if (!(bound > std::numeric_limits<float>::max()) || c.fromInit())
            queue_.push(Candidate::make(Candidate::keyOf(bound), c.mark(), (c.tag & Candidate::kFromInit) | Candidate::kBound, c.v1, c.v0));
    }
    if (pri > std::numeric_limits<float>::max() && !c.fromInit()) return false;
    c.key = Candidate::keyOf(pri);
    queue_.push(c);
    return false;
}

// a goes into b: b takes a's quadric and its other faces.
void MyTriEdgeCollapse::collapse(int32_t a, int32_t b) {
    quadrics_.Qd(b) += quadrics_.Qd(a);
    mesh_.collapse(a, b, moved_);
    for (int32_t f : moved_) mesh_.setFaceBad(f, priority_.faceIsBad(f));
}

// b and its neighbours changed: every older candidate on them is stale. Fresh ones: the spokes at b
// (both directions, once per neighbour) and the edges opposite b.
void MyTriEdgeCollapse::addCandidatesAround(int32_t b) {
    ++globalMark_;
    mesh_.setStamp(b, globalMark_);
    // Their lists start loading, for the stars of the fresh candidates whose priorities are
    // computed at once.
    mesh_.forEachCorner(b, [&](int32_t s) {
        const DecimationMesh::Face& face = mesh_.face(QUVA::slotFace(s));
        const int z = QUVA::slotCorner(s);
        for (int32_t w : {face.v[QUVA::kNext1[z]], face.v[QUVA::kNext2[z]]}) {
            mesh_.state(w) &= uint8_t(~DecimationMesh::kVisited);
            mesh_.setStamp(w, globalMark_);
            prefetch(mesh_.listData(w));
        }
    });
    mesh_.forEachCorner(b, [&](int32_t s) {
        const DecimationMesh::Face& face = mesh_.face(QUVA::slotFace(s));
        const int z = QUVA::slotCorner(s);
        const int32_t A = face.v[QUVA::kNext1[z]], B = face.v[QUVA::kNext2[z]];
        uint8_t& sa = mesh_.state(A);
        uint8_t& sb = mesh_.state(B);
        if (!(sa & DecimationMesh::kVisited) && (sa & DecimationMesh::kRW)) {
            sa |= DecimationMesh::kVisited;
            addPair(b, A);
        }
        if (!(sb & DecimationMesh::kVisited) && (sb & DecimationMesh::kRW)) {
            sb |= DecimationMesh::kVisited;
            addPair(B, b);
        }
        if ((sa & DecimationMesh::kRW) && (sb & DecimationMesh::kRW)) addPair(A, B);
    });
}

// Both directions of edge v0-v1, on their bounds; an infinite one is never worth collapsing. A
// candidate bound to come out soon gets its priority now, while its neighbourhood is in the cache;
// not so around a vertex of very many faces, where it is likely stale before it gets there. One
// entry, on the first of both (Candidate::kPartner), stands for both while its key stays at or
// below the other's bound: most go stale unseen, and the queue holds half as many; near the front,
// the other's priority is then computed only if the entry comes out and is not collapsed.
void MyTriEdgeCollapse::addPair(int32_t v0, int32_t v1) {
    Quadric qq = quadrics_.Qd(v0);
    qq += quadrics_.Qd(v1);
    const double err[2] = {priority_.quadricError(qq, v0, v1), priority_.quadricError(qq, v1, v0)};
    const uint32_t key[2] = {Candidate::keyOf(float(priority_.boundOf(err[0]))),
                             Candidate::keyOf(float(priority_.boundOf(err[1])))};
    // An infinite or undefined bound: each direction on its own.
    const uint32_t infinite = Candidate::keyOf(std::numeric_limits<float>::infinity());
    if (key[0] >= infinite || key[1] >= infinite) {
        addCandidate(v0, v1, err[0]);
        addCandidate(v1, v0, err[1]);
        return;
    }
    // The first of both in the queue's order.
    const int k = Candidate::leadsReverse(key[1], v1, v0, key[0]) ? 1 : 0;
    const int32_t from = k == 0 ? v0 : v1, to = k == 0 ? v1 : v0;
    if (!queue_.nearFront(key[k]) || !priority_.smallStars(from, to)) {
        queue_.push(Candidate::make(key[k], globalMark_, Candidate::kBound | Candidate::kPartner, from, to));
        return;
    }
    const float pri = float(priority_.priority(from, to, err[k]));
    const uint32_t exact = Candidate::keyOf(pri);
    if (Candidate::leadsReverse(exact, from, to, key[1 - k])) {
        queue_.push(Candidate::make(exact, globalMark_, Candidate::kPartner, from, to));
        return;
    }
    if (!(pri > std::numeric_limits<float>::max())) queue_.push(Candidate::make(exact, globalMark_, 0, from, to));
    addCandidate(to, from, err[1 - k]);
}

// One entry for v0 -> v1 keyed k01 and v1 -> v0 keyed k10: the first of both in the queue's order,
// with kPartner.
Candidate MyTriEdgeCollapse::pairEntry(uint32_t k01, int32_t v0, int32_t v1, uint32_t k10, uint32_t flags, int32_t mark) {
    flags |= Candidate::kPartner;
    return Candidate::leadsReverse(k10, v1, v0, k01) ? Candidate::make(k10, mark, flags, v1, v0)
                                                      : Candidate::make(k01, mark, flags, v0, v1);
}

// The candidate from -> to, as addPair describes.
void MyTriEdgeCollapse::addCandidate(int32_t from, int32_t to, double quadErr) {
    float pri = float(priority_.boundOf(quadErr));
    if (pri > std::numeric_limits<float>::max()) return;
    uint32_t flags = Candidate::kBound;
    if (queue_.nearFront(Candidate::keyOf(pri)) && priority_.smallStars(from, to)) {
        pri = float(priority_.priority(from, to, quadErr));
        if (pri > std::numeric_limits<float>::max()) return;
        flags = 0;
    }
    queue_.push(Candidate::make(Candidate::keyOf(pri), globalMark_, flags, from, to));
}

// ---- End ----

void MyTriEdgeCollapse::writeBack() {
    if (m_) mesh_.writeBack(*m_);
}

void MyTriEdgeCollapse::finalize() {
    if (!m_) return;
    if (pp_.FastPreserveBoundary)
        for (MyVertex& v : m_->vert)
            if (!v.isDeleted()) v.flags &= ~MyFlags::NOTWRITE;
    if (pp_.PreserveBoundary)
        for (int32_t v : preservedVertices_)
            if (!m_->vert[size_t(v)].isDeleted()) m_->vert[size_t(v)].flags &= ~MyFlags::NOTWRITE;
}

namespace QUVA {

bool LocalOptimization::doOptimization() {
    performedOps_ = 0;
    while (!(useSimplices_ && collapse_.liveFaces() <= targetSimplices_) && collapse_.collapseNext()) ++performedOps_;
    collapse_.writeBack();
    return collapse_.candidatesLeft();
}

}  // namespace QUVA
