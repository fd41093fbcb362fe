// The packer's two simplification steps: each copied mesh before packing (simplifyBeforePacker) or
// each merged mesh after it (SubScenePacker::simplifyAfterPacker). The decimation itself works on
// the mesh arrays alone (Simplify.h); here are the packer's rules for when to run it and what to
// log, and the measurement of how far the tile's simplified surface lies from what it was.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include <glog/logging.h>

#include "input/FreedMemory.h"
#include "tiling/Simplify.h"
#include "tiling/SubScenePacker.h"
#include "tiling/SurfaceDeviation.h"

namespace QUVA {

namespace {

// One mesh's part of a tile's surface: its vertex and triangle counts and how to copy a run of
// each, the triangles' vertex numbers offset by `base`.
struct SurfacePart {
    size_t vertices = 0, triangles = 0;
    std::function<void(size_t begin, size_t end, std::array<float, 3>* out)> copyVertices;
    std::function<void(size_t begin, size_t end, uint32_t base, std::array<uint32_t, 3>* out)> copyTriangles;
};

SurfacePart partOf(const SimpledVertices& vertices, const SimpledFaces& faces) {
    SurfacePart part;
    part.vertices = vertices.size();
    part.triangles = faces.size();
    part.copyVertices = [&vertices](size_t begin, size_t end, std::array<float, 3>* out) {
        for (size_t i = begin; i < end; ++i) *out++ = {vertices[i].x, vertices[i].y, vertices[i].z};
    };
    part.copyTriangles = [&faces](size_t begin, size_t end, uint32_t base, std::array<uint32_t, 3>* out) {
        for (size_t i = begin; i < end; ++i) *out++ = {base + faces[i][0], base + faces[i][1], base + faces[i][2]};
    };
    return part;
}

SurfacePart partOf(const std::vector<std::array<float, 3>>& positions, const std::vector<uint32_t>& indices) {
    SurfacePart part;
    part.vertices = positions.size();
    part.triangles = indices.size() / 3;
    part.copyVertices = [&positions](size_t begin, size_t end, std::array<float, 3>* out) {
        std::copy(positions.begin() + long(begin), positions.begin() + long(end), out);
    };
    part.copyTriangles = [&indices](size_t begin, size_t end, uint32_t base, std::array<uint32_t, 3>* out) {
        for (size_t i = begin; i < end; ++i)
            *out++ = {base + indices[3 * i], base + indices[3 * i + 1], base + indices[3 * i + 2]};
    };
    return part;
}

// Whether a simplification changed the surface: triangles or vertices went.
bool changed(const std::vector<SurfacePart>& before, const std::vector<SurfacePart>& after) {
    size_t vertices = 0, triangles = 0;
    for (const SurfacePart& p : before) vertices += p.vertices, triangles += p.triangles;
    for (const SurfacePart& p : after) vertices -= p.vertices, triangles -= p.triangles;
    return vertices != 0 || triangles != 0;
}

// The tile's surface, all meshes in one, in mesh order: positions in the tile frame, triangles over
// them. Runs of every mesh are copied side by side, each to its place after the meshes before it.
TriangleSurface surfaceOf(const std::vector<SurfacePart>& parts, const ParallelFor& parallelFor) {
    constexpr size_t kRun = 65536;
    struct Run {
        const SurfacePart* part;
        bool vertices;
        size_t begin, end, out;
        uint32_t base;
    };
    std::vector<Run> runs;
    size_t vertices = 0, triangles = 0;
    for (const SurfacePart& part : parts) {
        for (size_t b = 0; b < part.vertices; b += kRun)
            runs.push_back({&part, true, b, std::min(part.vertices, b + kRun), vertices + b, 0});
        for (size_t b = 0; b < part.triangles; b += kRun)
            runs.push_back({&part, false, b, std::min(part.triangles, b + kRun), triangles + b, uint32_t(vertices)});
        vertices += part.vertices;
        triangles += part.triangles;
    }
    TriangleSurface s;
    s.positions.resize(vertices);
    s.triangles.resize(triangles);
    const auto copy = [&](size_t i) {
        const Run& r = runs[i];
        if (r.vertices)
            r.part->copyVertices(r.begin, r.end, s.positions.data() + r.out);
        else
            r.part->copyTriangles(r.begin, r.end, r.base, s.triangles.data() + r.out);
    };
    forEachItem(runs.size(), parallelFor, copy);
    return s;
}

// When the simplification changed the tile's surface, marks the tile as below its source and
// raises its deviation to how far the simplified surface (after) lies from the surface it was made
// from (before). releaseBefore frees the arrays `before` reads, once they are copied into one surface.
void measureDeviation(SubScenePacker& packer, std::vector<SurfacePart> before, const std::vector<SurfacePart>& after,
                      double floor, const std::function<void()>& releaseBefore) {
    if (!changed(before, after)) return;
    const TriangleSurface copied = surfaceOf(before, packer.parallelFor);
    before.clear();
    releaseBefore();
    // The whole simplified surface against the whole copied one: a mesh may move onto its
    // neighbour's surface without moving away from the tile's.
    packer.belowSource = true;
    packer.deviation = std::max(packer.deviation, surfaceDeviation(copied, surfaceOf(after, packer.parallelFor), floor, packer.parallelFor));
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

size_t decimationLanes(std::vector<size_t> faceCounts) {
    std::sort(faceCounts.begin(), faceCounts.end(), std::greater<size_t>());
    size_t total = 0;
    for (size_t f : faceCounts) total += f;
    size_t lanes = 0, held = 0;
    while (lanes < faceCounts.size() && 2 * held < total) held += faceCounts[lanes++];
    return std::max<size_t>(lanes, 2);
}

void SubScenePacker::simplifyCopies(double e) {
    const auto& meshes = simpledScene->meshes;
    std::vector<char> simplified(meshes.size(), 0), lost(meshes.size(), 0);
    std::vector<size_t> faces(meshes.size(), 0);  // of the meshes to simplify
    bool any = false;
    for (size_t k = 0; k < meshes.size(); ++k)
        if (meshes[k] && willSimplify(*meshes[k], e)) {
            simplified[k] = 1;
            faces[k] = meshes[k]->faces.size();
            any = true;
        }
    if (!any) return;

    // 1. Each mesh on its own, side by side; the simplified ones hand back their arrays as copied
    // rather than the tile's surface being copied first.
    std::vector<SimpledMesh> old(meshes.size());
    auto one = [&](size_t k) { lost[k] = meshes[k] && simplifyCopy(*meshes[k], e, &old[k]); };
    const size_t lanes = shareThreads ? decimationLanes(faces) : meshes.size();
    if (lanes < meshes.size()) {
        // Each lane takes the next mesh not taken yet.
        std::atomic<size_t> next{0};
        forEachIndex(lanes, [&](size_t) {
            for (size_t k = next++; k < meshes.size(); k = next++) one(k);
        });
    } else {
        forEachIndex(meshes.size(), one);
    }
    for (char l : lost) reduced = reduced || l;
    // The decimation of a level-1 tile freed most of the model once over; the measurement that
    // follows allocates afresh.
    if (scene && scene->level == 0) releaseFreedMemory();
    decimationDone();

    // 2. The tile's surface as copied and as simplified.
    std::vector<SurfacePart> before, after;
    for (size_t k = 0; k < meshes.size(); ++k) {
        if (!meshes[k]) continue;
        before.push_back(simplified[k] ? partOf(old[k].vertices, old[k].faces) : partOf(meshes[k]->vertices, meshes[k]->faces));
        after.push_back(partOf(meshes[k]->vertices, meshes[k]->faces));
    }

    // 3. How far the simplified surface lies from the copied one.
    measureDeviation(*this, std::move(before), after, deviationFloor(), [&] {
        old.clear();
        old.shrink_to_fit();
    });
}

void SubScenePacker::simplifyPacked(double e) {
    // Each mesh side by side, handing back its positions and indices as merged; then the tile's
    // surface as merged from them, the meshes' old arrays freed once it is made.
    std::vector<PackedMesh> old(packedMeshes.size());
    forEachIndex(old.size(), [&](size_t k) {
        if (packedMeshes[k]) simplifyMerged(*packedMeshes[k], e, &old[k]);
    });
    // Every merged mesh counts as lost detail, as simplifyAfterPacker reports.
    reduced = reduced || !packedMeshes.empty();
    std::vector<SurfacePart> before, after;
    for (size_t k = 0; k < old.size(); ++k) {
        if (!packedMeshes[k]) continue;
        before.push_back(partOf(old[k].positions, old[k].indices));
        after.push_back(partOf(packedMeshes[k]->positions, packedMeshes[k]->indices));
    }
    measureDeviation(*this, std::move(before), after, deviationFloor(), [&] {
        old.clear();
        old.shrink_to_fit();
    });
}

}  // namespace QUVA
