// The packer's two simplification steps: each copied mesh before packing (simplifyBeforePacker) or
// each merged mesh after it (SubScenePacker::simplifyAfterPacker). The decimation itself works on
// the mesh arrays alone (Simplify.h); here are the packer's rules for when to run it and what to
// log, and the measurement of how far the tile's simplified surface lies from what it was.

#include <algorithm>
#include <cstdio>
#include <vector>

#include <glog/logging.h>

#include "input/FreedMemory.h"
#include "tiling/Simplify.h"
#include "tiling/SubScenePacker.h"
#include "tiling/SurfaceDeviation.h"

namespace QUVA {

namespace {

// The tile's surface, all meshes in one: positions in the tile frame, triangles over them.
TriangleSurface surfaceOf(const std::vector<std::shared_ptr<SimpledMesh>>& meshes) {
    TriangleSurface s;
    for (const auto& m : meshes) {
        if (!m) continue;
        const uint32_t base = uint32_t(s.positions.size());
        for (const SimpledVertex& v : m->vertices) s.positions.push_back({v.x, v.y, v.z});
        for (const auto& f : m->faces) s.triangles.push_back({base + f[0], base + f[1], base + f[2]});
    }
    return s;
}

TriangleSurface surfaceOf(const std::vector<std::shared_ptr<PackedMesh>>& meshes) {
    TriangleSurface s;
    for (const auto& p : meshes) {
        if (!p) continue;
        const uint32_t base = uint32_t(s.positions.size());
        s.positions.insert(s.positions.end(), p->positions.begin(), p->positions.end());
        for (size_t i = 0; i + 2 < p->indices.size(); i += 3)
            s.triangles.push_back({base + p->indices[i], base + p->indices[i + 1], base + p->indices[i + 2]});
    }
    return s;
}

bool willSimplify(const SimpledMesh& m, double e) {
    const double floor = m.entry ? m.entry->error : 0.0;
    return !(e < floor) && m.faces.size() > 2;
}

// Whether a simplification changed the surface: triangles or vertices went.
bool changed(const TriangleSurface& before, const TriangleSurface& after) {
    return before.positions.size() != after.positions.size() || before.triangles.size() != after.triangles.size();
}

}  // namespace

bool simplifyBeforePacker(std::shared_ptr<SimpledMesh> m, double e) {
    // 1. Meshes already coarser than e, and meshes of 2 triangles or fewer, stay as they are.
    if (!m || !willSimplify(*m, e)) return false;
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

void SubScenePacker::simplifyCopies(double e) {
    // 1. The tile's surface as copied, kept only when some mesh will change.
    const auto& meshes = simpledScene->meshes;
    bool any = false;
    for (const auto& m : meshes) any = any || (m && willSimplify(*m, e));
    if (!any) return;
    const TriangleSurface before = surfaceOf(meshes);

    // 2. Each mesh on its own, side by side.
    std::vector<char> lost(meshes.size(), 0);
    forEachIndex(lost.size(), [&](size_t k) { lost[k] = simplifyBeforePacker(meshes[k], e); });
    for (char l : lost) reduced = reduced || l;
    // The decimation of a level-1 tile freed most of the model once over; the measurement that
    // follows allocates afresh.
    if (scene && scene->level == 0) releaseFreedMemory();

    // 3. How far the whole simplified surface lies from the whole copied one: a mesh may move onto
    // its neighbour's surface without moving away from the tile's.
    const TriangleSurface after = surfaceOf(meshes);
    if (!changed(before, after)) return;
    belowSource = true;
    deviation = std::max(deviation, surfaceDeviation(before, after, deviationFloor(), parallelFor));
}

void SubScenePacker::simplifyPacked(double e) {
    const TriangleSurface before = surfaceOf(packedMeshes);
    std::vector<char> lost(packedMeshes.size(), 0);
    forEachIndex(lost.size(), [&](size_t k) { lost[k] = simplifyAfterPacker(packedMeshes[k], e); });
    for (char l : lost) reduced = reduced || l;
    const TriangleSurface after = surfaceOf(packedMeshes);
    if (!changed(before, after)) return;
    belowSource = true;
    deviation = std::max(deviation, surfaceDeviation(before, after, deviationFloor(), parallelFor));
}

}  // namespace QUVA
