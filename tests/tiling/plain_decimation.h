#pragma once
// The decimation's rule run as plainly as it can be written, as the reference the decimation is
// checked against: every candidate's priority computed in full from its definition when the
// candidate is made, one binary heap ordered by (key, v0, v1), stale candidates popped and
// dropped, and a collapse only while the smallest candidate's key is at or below e. Face lists
// are plain vectors, face shapes recomputed every time; no bounds, tiers or caches.
//
// The rule: border vertices (on an edge of an odd number of faces) are locked. Each vertex's
// quadric sums the planes of its faces in face order. The collapse a -> b removes a, keeps b
// where it is and adds a's quadric to b's. Its priority is the quadric error at b (at least
// 1e-15; at the floor, 1e-15 times the edge length), divided by the worst quality (at most 0.3)
// and by the worst normal turn ((cos + 1) / 2 with cos at most cos(pi/4)) of the faces that stay:
// a's faces without b moved onto b, b's faces without a. The key is the priority as a float.
// Candidates are made for both directions of every edge of two unlocked vertices at the start,
// and after a -> b for both directions of every spoke at b and of every edge opposite b; one made
// after the start with an infinite key is dropped. A collapse marks b and its neighbours, which
// makes every older candidate on them stale.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>
#include <utility>
#include <vector>

#include "input/MyMesh.h"
#include "tiling/Quadric.h"

namespace QUVA {
namespace plain {

struct V3 {
    double x, y, z;
};
inline V3 sub(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 unit(V3 a) {
    const double n = std::sqrt(dot(a, a));
    return n > 0 ? V3{a.x / n, a.y / n, a.z / n} : a;
}
inline V3 at(const MyMesh& m, int v) { return {m.vert[size_t(v)].P[0], m.vert[size_t(v)].P[1], m.vert[size_t(v)].P[2]}; }

// One face around a collapse v0 -> v1: lowers minCos to the cosine between its normal before and
// after, and minQual to its shape quality after (twice the area over the longest squared edge).
inline void collapseFaceTerms(const MyMesh& m, const MyFace& face, int v0, int v1, double& minCos, double& minQual) {
    const V3 before = unit(cross(sub(at(m, face.V[1]), at(m, face.V[0])), sub(at(m, face.V[2]), at(m, face.V[0]))));
    V3 p[3];
    for (int c = 0; c < 3; ++c) p[c] = at(m, face.V[c] == v0 ? v1 : face.V[c]);
    const V3 d10 = sub(p[1], p[0]), d20 = sub(p[2], p[0]), d12 = sub(p[1], p[2]);
    const V3 c = cross(d10, d20);
    minCos = std::min(minCos, dot(unit(c), before));
    double quality = 0;
    const double area = std::sqrt(dot(c, c));
    if (area != 0 && dot(d10, d10) != 0)
        quality = area / std::max(std::max(dot(d10, d10), dot(d20, d20)), dot(d12, d12));
    minQual = std::min(minQual, quality);
}

class PlainDecimation {
public:
    // Stops when the smallest key is above e (never, for e = kNoMetric) or at most `faces` faces are
    // left.
    static constexpr double kNoMetric = std::numeric_limits<double>::quiet_NaN();

    explicit PlainDecimation(const MyMesh& m) : m_(m) {
        const size_t nv = m_.vert.size();
        facesOf_.assign(nv, {});
        for (size_t f = 0; f < m_.face.size(); ++f)
            if (!m_.face[f].isDeleted())
                for (int32_t v : m_.face[f].V) facesOf_[size_t(v)].push_back(int(f));
        lockBorders();
        initQuadrics();
        mark_.assign(nv, 0);
        for (int a = 0; a < int(nv); ++a) {
            if (!rw_[size_t(a)] || m_.vert[size_t(a)].isDeleted()) continue;
            for (int f : facesOf_[size_t(a)])
                for (int32_t w : m_.face[size_t(f)].V)
                    if (w != a && rw_[size_t(w)]) push(a, w, true);
        }
        smallestKey_ = heap_.empty() ? std::numeric_limits<float>::infinity() : heap_.top().key;
    }

    void run(double e, int faces) {
        while (!heap_.empty() && m_.fn > faces) {
            const Candidate top = heap_.top();
            if (!std::isnan(e) && !(double(top.key) <= e)) break;
            heap_.pop();
            if (stale(top)) continue;
            collapse(top.v0, top.v1);
            ++collapses_;
        }
    }

    // The mesh as the collapses left it, compacted.
    MyMesh result() const {
        MyMesh out = m_;
        out.compact();
        return out;
    }
    int collapses() const { return collapses_; }
    // Smallest key of the first candidates.
    float smallestKey() const { return smallestKey_; }

private:
    struct Candidate {
        float key;
        int v0, v1;
        int mark;
    };
    // The heap's order: the smallest key first, an undefined key after every other; among equal
    // keys, the smallest pair.
    struct Later {
        bool operator()(const Candidate& x, const Candidate& y) const {
            const bool xn = std::isnan(x.key), yn = std::isnan(y.key);
            if (xn != yn) return xn;
            if (!xn && x.key != y.key) return x.key > y.key;
            return std::make_pair(x.v0, x.v1) > std::make_pair(y.v0, y.v1);
        }
    };

    V3 at(int v) const { return plain::at(m_, v); }
    bool has(int f, int v) const { return m_.face[size_t(f)].cornerOf(v) >= 0; }

    void lockBorders() {
        std::map<std::pair<int, int>, int> faceCount;
        for (const MyFace& f : m_.face) {
            if (f.isDeleted()) continue;
            for (int j = 0; j < 3; ++j)
                ++faceCount[std::minmax(f.V[j], f.V[(j + 1) % 3])];
        }
        rw_.assign(m_.vert.size(), false);
        for (size_t v = 0; v < m_.vert.size(); ++v) rw_[v] = m_.vert[v].isRW();
        for (const auto& [edge, count] : faceCount)
            if (count % 2 == 1) rw_[size_t(edge.first)] = rw_[size_t(edge.second)] = false;
    }

    void initQuadrics() {
        q_.assign(m_.vert.size(), Quadric());
        for (const MyFace& f : m_.face) {
            if (f.isDeleted()) continue;
            const V3 p0 = at(f.V[0]);
            const V3 n = unit(cross(sub(at(f.V[1]), p0), sub(at(f.V[2]), p0)));
            const double nn[3] = {n.x, n.y, n.z};
            Quadric fq;
            fq.byPlane(nn, dot(n, p0));
            for (int32_t v : f.V)
                if (rw_[size_t(v)]) q_[size_t(v)] += fq;
        }
    }

    float priority(int v0, int v1) const {
        double minCos = std::numeric_limits<double>::max(), minQual = std::numeric_limits<double>::max();
        auto visit = [&](int f) { collapseFaceTerms(m_, m_.face[size_t(f)], v0, v1, minCos, minQual); };
        for (int f : facesOf_[size_t(v0)])
            if (!has(f, v1)) visit(f);
        for (int f : facesOf_[size_t(v1)])
            if (!has(f, v0)) visit(f);
        Quadric sum = q_[size_t(v0)];
        sum += q_[size_t(v1)];
        const double target[3] = {m_.vert[size_t(v1)].P[0], m_.vert[size_t(v1)].P[1], m_.vert[size_t(v1)].P[2]};
        double err = std::max(sum.apply(target), 1e-15);
        if (err <= 1e-15) err *= std::sqrt(dot(sub(at(v0), at(v1)), sub(at(v0), at(v1))));
        minQual = std::min(minQual, 0.3);
        minCos = std::fabs((std::min(minCos, std::cos(M_PI / 4)) + 1.0) / 2.0);
        // A degenerate face gives quality 0: the priority is infinite (NaN stays NaN).
        const double divisor = minQual * minCos;
        if (divisor == 0) return std::isnan(err) ? float(err) : std::numeric_limits<float>::infinity();
        return float(err / divisor);
    }

    void push(int v0, int v1, bool first) {
        const Candidate c{priority(v0, v1), v0, v1, globalMark_};
        if (!first && c.key > std::numeric_limits<float>::max()) return;
        heap_.push(c);
    }

    bool stale(const Candidate& c) const {
        for (int v : {c.v0, c.v1})
            if (m_.vert[size_t(v)].isDeleted() || c.mark < mark_[size_t(v)]) return true;
        return false;
    }

    void collapse(int a, int b) {
        q_[size_t(b)] += q_[size_t(a)];
        for (int f : std::vector<int>(facesOf_[size_t(a)])) {
            MyFace& face = m_.face[size_t(f)];
            if (has(f, b)) {
                for (int32_t v : face.V) {
                    std::vector<int>& list = facesOf_[size_t(v)];
                    if (v != a) list.erase(std::find(list.begin(), list.end(), f));
                }
                m_.deleteFace(f);
            } else {
                face.V[face.cornerOf(a)] = b;
                facesOf_[size_t(b)].push_back(f);
            }
        }
        facesOf_[size_t(a)].clear();
        m_.deleteVertex(a);

        ++globalMark_;
        mark_[size_t(b)] = globalMark_;
        std::vector<int> around;
        for (int f : facesOf_[size_t(b)])
            for (int32_t w : m_.face[size_t(f)].V)
                if (w != b) {
                    mark_[size_t(w)] = globalMark_;
                    around.push_back(w);
                }
        std::sort(around.begin(), around.end());
        around.erase(std::unique(around.begin(), around.end()), around.end());
        for (int w : around)
            if (rw_[size_t(w)]) {
                push(b, w, false);
                push(w, b, false);
            }
        for (int f : facesOf_[size_t(b)]) {
            const MyFace& face = m_.face[size_t(f)];
            const int z = face.cornerOf(b);
            const int A = face.V[(z + 1) % 3], B = face.V[(z + 2) % 3];
            if (rw_[size_t(A)] && rw_[size_t(B)]) {
                push(A, B, false);
                push(B, A, false);
            }
        }
    }

    MyMesh m_;
    std::vector<std::vector<int>> facesOf_;
    std::vector<bool> rw_;
    std::vector<Quadric> q_;
    std::vector<int> mark_;
    int globalMark_ = 0;
    std::priority_queue<Candidate, std::vector<Candidate>, Later> heap_;
    int collapses_ = 0;
    float smallestKey_ = 0;
};

}  // namespace plain
}  // namespace QUVA
