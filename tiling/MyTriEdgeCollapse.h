#pragma once
// Quadric edge-collapse decimation of a MyMesh (Garland-Heckbert error quadrics). The rule:
// - Locks: both ends of every border edge (an edge of an odd number of faces) never move and are
//   never removed.
// - Quadrics: each vertex sums the squared-distance quadrics of its faces' planes, in face order.
// - Collapse a -> b: a goes, b stays where it is (survivors keep their original positions, so every
//   per-vertex value can be carried over from the vertex it came from) and takes a's quadric; the
//   faces on edge ab go, a's other faces take b in a's place.
// - Priority of a -> b: the quadric error at b (at least the epsilon; on flat areas, where every
//   error is the epsilon, the epsilon times the edge length), divided by the worst quality (at
//   most QualityThr) and by the worst normal turn ((cos + 1) / 2, cos at most cos(NormalThrRad)) of
//   the faces that stay: a's faces without b moved onto b, and b's faces without a. Its key is the
//   priority as a float.
// - Candidates: both directions of every edge of two unlocked vertices at the start; after a
//   collapse into b, both directions of every such edge at b and opposite b. A collapse makes every
//   older candidate on b and its neighbours stale (an edge from a neighbour outward is then no
//   candidate until a later collapse makes it one again). A candidate made after the start with an
//   infinite priority is dropped.
// - Order and stopping: the candidate with the smallest key is collapsed, equal keys by the pair
//   (v0, then v1), so that the collapses for a smaller error are the first of those for a larger
//   one; only while its priority is at or below the metric, and while the live faces are above the
//   face target.
// The speed lies elsewhere: the queue (CandidateQueue.h), the working mesh (DecimationMesh.h), the
// priority's evaluation (CollapsePriority.h) and the loads ahead of time (CollapsePrefetch.h).

#include <cstdint>
#include <utility>
#include <vector>

#include "tiling/CandidateQueue.h"
#include "tiling/CollapsePrefetch.h"
#include "tiling/CollapsePriority.h"
#include "tiling/DecimationMesh.h"
#include "tiling/Quadric.h"

class MyMesh;

namespace QUVA {

// Settings of the decimation. Only the placement on the surviving vertex without link-condition
// test is built: PreserveTopology, QualityQuadric, QualityWeight, QualityWeightFactor and
// UseVertexWeight have no effect.
struct TriEdgeCollapseQuadricParameter {
    double BoundaryWeight = 0.5;   // scale of the border-plane normals (border quadrics)
    double CosineThr = 0;          // not read: the decimation uses cos(NormalThrRad)
    bool FastPreserveBoundary = false;
    bool NormalCheck = false;      // penalise collapses that turn face normals
    double NormalThrRad = 1.5707963267948966;
    bool PreserveTopology = false;
    bool PreserveBoundary = false;
    double QuadricEpsilon = 1e-15; // floor of the error; below it the edge length orders collapses
    bool QualityCheck = true;      // penalise collapses that make thin triangles
    bool QualityQuadric = false;
    double QualityThr = 0.3;
    bool QualityWeight = false;
    double QualityWeightFactor = 100.0;
    double ScaleFactor = 1.0;      // multiplies every error
    bool ScaleIndependent = true;  // use 1e8 / bboxDiagonal^6 instead of ScaleFactor
    bool UseArea = true;           // weight face quadrics by twice the face area
    bool UseVertexWeight = false;
};

}  // namespace QUVA

// The rule above over one MyMesh, or over a working mesh built from arrays, one collapse at a time.
class MyTriEdgeCollapse {
public:
    MyTriEdgeCollapse(MyMesh& m, const QUVA::TriEdgeCollapseQuadricParameter& pp);
    // Over a working mesh built already (DecimationMesh::start .. finish): no MyMesh to write
    // back, the survivors are read from mesh().
    MyTriEdgeCollapse(QUVA::DecimationMesh mesh, const QUVA::TriEdgeCollapseQuadricParameter& pp);

    // Only candidates whose priority is at or below metric are collapsed. Best set before init,
    // which then saves the priorities of the candidates bound to stay above it.
    void setMetric(double metric);
    // The working mesh, the locks, the quadrics and the first candidates.
    void init();
    // Collapses the next candidate (into *done when given); false when none at or below the metric
    // is left.
    bool collapseNext(QUVA::Candidate* done = nullptr);
    int liveFaces() const { return mesh_.liveFaces(); }
    bool candidatesLeft() const { return !queue_.empty(); }
    // Writes the collapses into the mesh (none without a MyMesh).
    void writeBack();
    // Gives the locked boundary vertices back their writable flag.
    void finalize();
    // The working mesh as the collapses left it.
    QUVA::DecimationMesh& mesh() { return mesh_; }

    // For checking the rule: the priority of v0 -> v1 and its bound as the mesh is now, and the
    // queue.
    double priority(int32_t v0, int32_t v1) { return priority_.priority(v0, v1); }
    double bound(int32_t v0, int32_t v1) const { return priority_.bound(v0, v1); }
    const QUVA::CandidateQueue& queue() const { return queue_; }
    // Every candidate the queue stands for, stale ones included: its entries, and after an entry
    // with a partner that other direction, keyed on its own bound.
    template <class Fn>
    void forEachCandidate(Fn&& fn) const {
        queue_.forEach([&](const QUVA::Candidate& c) {
            fn(c);
            if (!c.hasPartner()) return;
            const float bound = float(priority_.bound(c.v1, c.v0));
            fn(QUVA::Candidate::make(QUVA::Candidate::keyOf(bound), c.mark(),
                                     (c.tag & QUVA::Candidate::kFromInit) | QUVA::Candidate::kBound, c.v1, c.v0));
        });
    }

private:
    void lockBorders();
    void initQuadrics();
    void addFirstCandidates();
    bool settle(QUVA::Candidate& c);
    void collapse(int32_t a, int32_t b);
    void addCandidatesAround(int32_t b);
    void addPair(int32_t v0, int32_t v1);
    void addCandidate(int32_t from, int32_t to, double quadErr);
    static QUVA::Candidate pairEntry(uint32_t k01, int32_t v0, int32_t v1, uint32_t k10, uint32_t flags, int32_t mark);

    MyMesh* m_;  // null when built from arrays
    const QUVA::TriEdgeCollapseQuadricParameter pp_;
    QUVA::PrioritySettings settings_;
    QUVA::DecimationMesh mesh_;
    QHelper quadrics_;
    QUVA::CollapsePriority priority_;
    QUVA::CandidateQueue queue_;
    QUVA::CollapsePrefetch ahead_;
    int32_t globalMark_ = 0;                  // this decimation's own mark counter
    std::vector<int32_t> preservedVertices_;  // un-written by PreserveBoundary
    std::vector<int32_t> moved_;              // faces moved by the last collapse
};

namespace QUVA {

// Runs a decimation: init, targets, the loop, finalize.
class LocalOptimization {
public:
    LocalOptimization(MyMesh& m, const TriEdgeCollapseQuadricParameter& pp) : collapse_(m, pp) {}
    LocalOptimization(DecimationMesh mesh, const TriEdgeCollapseQuadricParameter& pp)
        : collapse_(std::move(mesh), pp) {}

    void init() { collapse_.init(); }
    // Collapse only candidates whose priority (as a float) is at or below metric. Best set before
    // init (see MyTriEdgeCollapse::setMetric).
    void setTargetMetric(double metric) { collapse_.setMetric(metric); }
    // Stop once the live face count is at or below simplices.
    void setTargetSimplices(int simplices) {
        targetSimplices_ = simplices;
        useSimplices_ = true;
    }
    // Returns true while candidates are left.
    bool doOptimization();
    void finalize() { collapse_.finalize(); }

    int performedOps() const { return performedOps_; }
    MyTriEdgeCollapse& collapse() { return collapse_; }

private:
    MyTriEdgeCollapse collapse_;
    bool useSimplices_ = false;
    int targetSimplices_ = 0;
    int performedOps_ = 0;
};

}  // namespace QUVA
