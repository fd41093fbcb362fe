#pragma once
// Simplifying a tile to its error level: a copied mesh before packing, or a merged mesh after it.
// Both build a working MyMesh whose per-vertex attribute "index" is the vertex's position in the
// arrays, decimate it by quadric edge collapse and rebuild the arrays from the surviving vertices,
// in the order the kept triangles first use them. Each decimation keeps its quadrics and marks to
// itself, so different meshes may be simplified on several threads at once.
// e is a squared length in the tile frame (error level squared times the simplify factor).

class MyMesh;

namespace QUVA {

struct SimpledMesh;
struct PackedMesh;

// Fill an empty working mesh; a triangle naming one vertex twice (or a vertex that does not exist)
// is skipped with a warning.
void fillVcgMeshFromSimpled(MyMesh& mesh, const SimpledMesh& m);
void fillVcgMeshFromPacked(MyMesh& mesh, const PackedMesh& p);

// Decimates until the next collapse's priority exceeds e; returns the triangles left. The mesh is
// compacted.
int simplifyToError(MyMesh& mesh, double e);
// Decimates down to 2 triangles (or one fewer); returns the triangles left. The mesh is compacted.
int simplifyToTwoFaces(MyMesh& mesh);

// Decimates a copied mesh to e (to 2 triangles when e leaves fewer) and rebuilds its faces and
// vertices from the survivors in first-use order; texture data stay as they are. Returns the
// triangles left by the decimation.
int simplifySimpledMesh(SimpledMesh& m, double e);
// The same for a merged mesh: indices rebuilt, and every per-vertex array in use follows its vertex.
// Returns the triangles of the working mesh before the decimation.
int simplifyPackedMesh(PackedMesh& p, double e);

}  // namespace QUVA
