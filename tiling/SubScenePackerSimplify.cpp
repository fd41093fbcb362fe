// The packer's two simplification steps: each copied mesh before packing (simplifyBeforePacker) or
// each merged mesh after it (SubScenePacker::simplifyAfterPacker). The decimation itself works on
// the mesh arrays alone (Simplify.h); here are the packer's rules for when to run it and what to
// log, and the measurement of how far the tile's simplified surface lies from what it was.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <glog/logging.h>

#include "input/FreedMemory.h"
#include "tiling/Simplify.h"
#include "tiling/SubScenePacker.h"
#include "tiling/SurfaceDeviation.h"

namespace QUVA {

namespace {

// Appends a mesh's triangles to s.
void append(TriangleSurface& s, const std::vector<SimpledVertex>& vertices, const std::vector<std::array<uint32_t, 3>>& faces) {
    const uint32_t base = uint32_t(s.positions.size());
    for (const SimpledVertex& v : vertices) s.positions.push_back({v.x, v.y, v.z});
    for (const auto& f : faces) s.triangles.push_back({base + f[0], base + f[1], base + f[2]});
}

void append(TriangleSurface& s, const std::vector<std::array<float, 3>>& positions, const std::vector<uint32_t>& indices) {
    const uint32_t base = uint32_t(s.positions.size());
    s.positions.insert(s.positions.end(), positions.begin(), positions.end());
    for (size_t i = 0; i + 2 < indices.size(); i += 3) s.triangles.push_back({base + indices[i], base + indices[i + 1], base + indices[i + 2]});
}

// The tile's surface, all meshes in one: positions in the tile frame, triangles over them.
TriangleSurface surfaceOf(const std::vector<std::shared_ptr<SimpledMesh>>& meshes) {
    TriangleSurface s;
    for (const auto& m : meshes)
        if (m) append(s, m->vertices, m->faces);
    return s;
}

TriangleSurface surfaceOf(const std::vector<std::shared_ptr<PackedMesh>>& meshes) {
    TriangleSurface s;
    for (const auto& p : meshes)
        if (p) append(s, p->positions, p->indices);
    return s;
}

bool willSimplify(const SimpledMesh& m, double e) {
    const double floor = m.entry ? m.entry->error : 0.0;
    return !(e < floor) && m.faces.size() > 2;
}

// simplifyBeforePacker; old, when given, receives the vertices and faces of a simplified mesh as
// they were.
bool simplifyCopy(SimpledMesh& m, double e, SimpledMesh* old) {
    // 1. Meshes already coarser than e, and meshes of 2 triangles or fewer, stay as they are.
    if (!willSimplify(m, e)) return false;
    const size_t verticesBefore = m.vertices.size();

    // 2.-5. Decimate and rebuild the arrays from the survivors.
    const int decimated = simplifySimpledMesh(m, e, old);
    LOG(INFO) << " simply before packer: " << decimated << "/" << m.faces.size() << " with geoerror:" << e;
    // 6. Lost detail when vertices went away.
    return m.vertices.size() < verticesBefore;
}

// Whether a simplification changed the surface: triangles or vertices went.
bool changed(const TriangleSurface& before, const TriangleSurface& after) {
    return before.positions.size() != after.positions.size() || before.triangles.size() != after.triangles.size();
}

// simplifyAfterPacker; old, when given, receives the positions and indices the mesh had.
void simplifyMerged(PackedMesh& p, double e, PackedMesh* old) {
    // 1.-4. Decimate and rebuild the arrays from the survivors.
    const int filled = simplifyPackedMesh(p, e, old);
    const int triangles = int(p.indices.size() / 3);
    LOG(INFO) << " simply after packer: " << filled << "/" << triangles << " with geoerror:" << e;
    std::printf("simply after packer: %d/%d with geoerror:%lf\n", filled, triangles, e);
}

}  // namespace

bool simplifyBeforePacker(std::shared_ptr<SimpledMesh> m, double e) {
    return m && simplifyCopy(*m, e, nullptr);
}

bool SubScenePacker::simplifyAfterPacker(std::shared_ptr<PackedMesh> p, double e) {
    if (p) simplifyMerged(*p, e, nullptr);
    return true;
}

void SubScenePacker::simplifyCopies(double e) {
    const auto& meshes = simpledScene->meshes;
    bool any = false;
    for (const auto& m : meshes) any = any || (m && willSimplify(*m, e));
    if (!any) return;

    // 1. Each mesh on its own, side by side; the simplified ones hand back their arrays as copied
    // rather than the tile's surface being copied first.
    std::vector<SimpledMesh> old(meshes.size());
    std::vector<char> simplified(meshes.size(), 0), lost(meshes.size(), 0);
    forEachIndex(lost.size(), [&](size_t k) {
        simplified[k] = meshes[k] && willSimplify(*meshes[k], e);
        lost[k] = meshes[k] && simplifyCopy(*meshes[k], e, &old[k]);
    });
    for (char l : lost) reduced = reduced || l;
    // The decimation of a level-1 tile freed most of the model once over; the measurement that
    // follows allocates afresh.
    if (scene && scene->level == 0) releaseFreedMemory();
    decimationDone();

    // 2. The tile's surface as copied, each mesh's old arrays freed once they are in it.
    TriangleSurface before;
    for (size_t k = 0; k < meshes.size(); ++k) {
        if (!meshes[k]) continue;
        if (!simplified[k]) {
            append(before, meshes[k]->vertices, meshes[k]->faces);
            continue;
        }
        append(before, old[k].vertices, old[k].faces);
        old[k] = SimpledMesh();
    }

    // 3. How far the whole simplified surface lies from the whole copied one: a mesh may move onto
    // its neighbour's surface without moving away from the tile's.
    const TriangleSurface after = surfaceOf(meshes);
    if (!changed(before, after)) return;
    belowSource = true;
    deviation = std::max(deviation, surfaceDeviation(before, after, deviationFloor(), parallelFor));
}

void SubScenePacker::simplifyPacked(double e) {
    // Each mesh side by side, handing back its positions and indices as merged; then the tile's
    // surface as merged from them, each mesh's freed once it is in.
    std::vector<PackedMesh> old(packedMeshes.size());
    forEachIndex(old.size(), [&](size_t k) {
        if (packedMeshes[k]) simplifyMerged(*packedMeshes[k], e, &old[k]);
    });
    // Every merged mesh counts as lost detail, as simplifyAfterPacker reports.
    reduced = reduced || !packedMeshes.empty();
    TriangleSurface before;
    for (size_t k = 0; k < old.size(); ++k) {
        if (!packedMeshes[k]) continue;
        append(before, old[k].positions, old[k].indices);
        old[k] = PackedMesh();
    }
    const TriangleSurface after = surfaceOf(packedMeshes);
    if (!changed(before, after)) return;
    belowSource = true;
    deviation = std::max(deviation, surfaceDeviation(before, after, deviationFloor(), parallelFor));
}

}  // namespace QUVA
