// The packer's two simplification steps: each copied mesh before packing (simplifyBeforePacker) or
// each merged mesh after it (SubScenePacker::simplifyAfterPacker). The decimation itself works on
// the mesh arrays alone (Simplify.h); here are the packer's rules for when to run it and what to log.

#include <cstdio>

#include <glog/logging.h>

#include "tiling/Simplify.h"
#include "tiling/SubScenePacker.h"

namespace QUVA {

bool simplifyBeforePacker(std::shared_ptr<SimpledMesh> m, double e) {
    // 1. Meshes already coarser than e, and meshes of 2 triangles or fewer, stay as they are.
    if (!m) return false;
    const double floor = m->entry ? m->entry->error : 0.0;
    if (e < floor || m->faces.size() <= 2) return false;
    const size_t verticesBefore = m->vertices.size();

    // 2.-5. Decimate and rebuild the arrays from the survivors.
    const int decimated = simplifySimpledMesh(*m, e);
    LOG(INFO) << " simply before packer: " << decimated << "/" << m->faces.size() << " with geoerror:" << e;
    // 6. Lost detail when vertices went away.
    return m->vertices.size() < verticesBefore;
}

bool SubScenePacker::simplifyAfterPacker(std::shared_ptr<PackedMesh> p, double e) {
    if (!p) return true;
    // 1.-4. Decimate and rebuild the arrays from the survivors.
    const int filled = simplifyPackedMesh(*p, e);
    const int triangles = int(p->indices.size() / 3);
    LOG(INFO) << " simply after packer: " << filled << "/" << triangles << " with geoerror:" << e;
    std::printf("simply after packer: %d/%d with geoerror:%lf\n", filled, triangles, e);
    return true;
}

}  // namespace QUVA
