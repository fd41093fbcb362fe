#pragma once
// Starts loading, ahead of time, what the decimation will read for a candidate, so that the loads of
// the next candidate overlap the work on the current one. It only hints the cache: it changes no
// data and no result. The stages follow each other: each reads only what the one before loaded
// (a later stage issued too early waits for its own reads).
//   kVertices:   both vertices' records, stamps and quadrics;
//   kLists:      their face lists;
//   kFaces:      their faces;
//   kNeighbours: the vertices around them (records, stamps, quadrics: what the candidates made
//                after the collapse read).

#include <cstdint>

#include "tiling/CandidateQueue.h"
#include "tiling/DecimationMesh.h"
#include "tiling/Prefetch.h"
#include "tiling/Quadric.h"

namespace QUVA {

class CollapsePrefetch {
public:
    enum Stage { kVertices, kLists, kFaces, kNeighbours };

    CollapsePrefetch(const DecimationMesh& mesh, const QHelper& quadrics) : mesh_(mesh), quadrics_(quadrics) {}

    // Whether loads are started at all: not for a mesh small enough to stay in the cache, where
    // finding the addresses would cost more than the loads.
    void enable(bool on) { enabled_ = on; }

    // c may be null (nothing to load).
    void load(const Candidate* c, Stage stage) const {
        if (!c || !enabled_) return;
        load(c->v0, stage);
        load(c->v1, stage);
    }

private:
    void load(int32_t v, Stage stage) const {
        if (stage == kVertices) {
            vertex(v);
        } else if (stage == kLists) {
            prefetch(mesh_.listData(v));
        } else if (stage == kFaces) {
            mesh_.forEachCorner(v, [&](int32_t s) { prefetch(&mesh_.face(slotFace(s))); });
        } else {
            mesh_.forEachCorner(v, [&](int32_t s) { vertex(mesh_.face(slotFace(s)).v[kNext1[slotCorner(s)]]); });
        }
    }
    // A vertex's record, stamp and quadric (which spans two cache lines).
    void vertex(int32_t v) const {
        prefetch(&mesh_.stamps()[std::size_t(v)]);
        prefetch(&mesh_.vertex(v));
        const char* q = reinterpret_cast<const char*>(&quadrics_.Qd(v));
        prefetch(q);
        prefetch(q + 64);
    }

    const DecimationMesh& mesh_;
    const QHelper& quadrics_;
    bool enabled_ = true;
};

}  // namespace QUVA
