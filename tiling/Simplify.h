#pragma once
// Simplifying a tile to its error level: a copied mesh before packing, or a merged mesh after it.
// Both decimate a working mesh built straight from the arrays (vertex k of the arrays is working
// vertex k) by quadric edge collapse and rebuild the arrays from the surviving vertices, in the
// order the kept triangles first use them. Each decimation keeps its quadrics and marks to itself,
// so different meshes may be simplified on several threads at once.
// e is a squared length in the tile frame (error level squared times the simplify factor).

#include <cstdint>
#include <vector>

class MyMesh;

namespace QUVA {

struct SimpledMesh;
struct PackedMesh;

// Decimates until the next collapse's priority exceeds e; returns the triangles left. The mesh is
// compacted.
int simplifyToError(MyMesh& mesh, double e);
// Decimates down to 2 triangles (or one fewer); returns the triangles left. The mesh is compacted.
int simplifyToTwoFaces(MyMesh& mesh);

// The triangles a decimation of p to e (to 2 triangles with toTwoFaces) leaves, three vertex
// numbers of p each, in p's order; p is not changed. A triangle naming one vertex twice (or a
// vertex that does not exist) is skipped with a warning.
std::vector<uint32_t> decimatePackedTriangles(const PackedMesh& p, double e, bool toTwoFaces = false);

// Decimates a copied mesh to e (to 2 triangles when e leaves fewer) and rebuilds its faces and
// vertices from the survivors in first-use order; texture data stay as they are. Returns the
// triangles left by the decimation. When old is given, it receives the vertices and faces the mesh
// had (its other fields stay as they are).
int simplifySimpledMesh(SimpledMesh& m, double e, SimpledMesh* old = nullptr);
// The same for a merged mesh: indices rebuilt, and every per-vertex array in use follows its vertex.
// Returns the triangles of the working mesh before the decimation. When old is given, it receives
// the positions and indices the mesh had.
int simplifyPackedMesh(PackedMesh& p, double e, PackedMesh* old = nullptr);

}  // namespace QUVA
