#pragma once
// The priority of a collapse v0 -> v1 on the working mesh as it is now, by the formula the
// decimation states (MyTriEdgeCollapse.h), and a cheaper lower bound of it. What it guarantees:
// - priority gives the same double as the plain formula: every quality and normal term that can
//   set a minimum is computed exactly as the formula computes it, with square roots; the others
//   are ruled out by square-free comparisons with a slack far above their roundings.
// - bound never exceeds priority, and equals it when no face pulls the penalties below their
//   thresholds.
// - faceIsBad(f) tells whether face f on its own pulls a penalty below its threshold (a degenerate
//   or thin face); around the kept vertex only those faces can change a priority, so only they are
//   read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiling/DecimationMesh.h"
#include "tiling/Quadric.h"

namespace QUVA {

// The terms of the formula, fixed for one decimation.
struct PrioritySettings {
    bool normalCheck = true;
    bool qualityCheck = true;
    double cosineThr = 0;     // of the normal turn
    double qualityThr = 0.3;
    double quadricEpsilon = 1e-15;
    double scaleFactor = 1;
};

class CollapsePriority {
public:
    CollapsePriority(const DecimationMesh& mesh, const QHelper& quadrics, const PrioritySettings& settings);

    // The scaled quadric error of placing the merged vertex on v1, at least the floor (on flat
    // areas, the floor times the edge length); qq is the sum of both vertices' quadrics, the same
    // for both directions.
    // Inline: every candidate made takes one.
    double quadricError(const Quadric& qq, int32_t v0, int32_t v1) const {
        double quadErr = settings_.scaleFactor * qq.apply(mesh_.position(v1));
        quadErr = std::max(quadErr, settings_.quadricEpsilon);
        if (quadErr <= settings_.quadricEpsilon) quadErr *= edgeLength(v0, v1);
        return quadErr;
    }
    // The priority with both penalties at their thresholds.
    double boundOf(double quadErr) const { return quadErr / boundDivisor_; }
    double bound(int32_t v0, int32_t v1) const;
    double priority(int32_t v0, int32_t v1);
    double priority(int32_t v0, int32_t v1, double quadErr);
    // The same for a candidate whose neighbourhood is in the cache already: nothing loaded ahead.
    double cachedPriority(int32_t v0, int32_t v1);
    // For the candidates of one vertex in a row: v0's faces gathered once (gatherStar(v0)), then
    // each candidate's priority from them.
    void gatherStar(int32_t v0) { gather(v0, -1); }
    double starPriority(int32_t v0, int32_t v1, double quadErr);

    // Whether the priorities of v0 -> v1 walk few faces: v0's, and v1's when it has bad ones.
    bool smallStars(int32_t v0, int32_t v1) const;
    bool faceIsBad(int32_t f) const;

private:
    // What a face of v0 gives every collapse of v0, whatever the target: its other corners A and B
    // (positions P and R; the face's corner z is v0), the opposite edge e3 = P - R, and its cross
    // product before the collapse, with whether the square-free cosine test may use it.
    struct StarFace {
        double P[3], R[3], e3[3], was[3];
        double e3e3, ww;
        int32_t A, B;
        int z;
        bool plainBefore;
    };
    double edgeLength(int32_t v0, int32_t v1) const;
    // quadricError of the sum of both vertices' quadrics.
    double pairError(int32_t v0, int32_t v1) const;
    // v0's faces without skip as a corner, into star_.
    void gather(int32_t v0, int32_t skip);
    // Starts loading what gather reads, for a vertex far from the last ones.
    void prefetchStar(int32_t v0) const;
    void exactFaceTerms(int32_t f, double& minCos, double& minQual) const;
    // What the quality and normal terms divide the error by, once clamped to their thresholds.
    double penaltyDivisor(double minCos, double newQual) const;

    const DecimationMesh& mesh_;
    const QHelper& quadrics_;
    PrioritySettings settings_;
    double boundDivisor_;
    std::vector<StarFace> star_;  // the first starSize_ records are the gathered star
    std::size_t starSize_ = 0;
};

}  // namespace QUVA
