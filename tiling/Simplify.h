#pragma once
// Simplifying a tile to its error level: a copied mesh before packing, or a merged mesh after it.
// Both build a working MyMesh whose per-vertex attribute "index" is the vertex's position in the
// arrays, decimate it by quadric edge collapse and rebuild the arrays from the surviving vertices,
// in the order the kept triangles first use them. Each decimation keeps its quadrics and marks to
// itself, so different meshes may be simplified on several threads at once.
// e is a squared length in the tile frame (error level squared times the simplify factor).

#include <memory>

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

// Simplifies a copied mesh unless e is below its entry's error or it has 2 triangles or fewer.
// True when the mesh now has fewer vertices.
bool simplifyBeforePacker(std::shared_ptr<SimpledMesh> m, double e);

}  // namespace QUVA
