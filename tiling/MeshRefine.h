#pragma once
// Splitting the edges of a mesh where the vertex quality (a signed distance) changes sign.

class MyMesh;

namespace QUVA {

// Whether an edge whose ends have qualities qa and qb is split: the signs are strictly opposite and
// the zero crossing lies at least 2 % of the edge's length away from both ends.
bool edgeCrossesZero(float qa, float qb);

// One refinement pass over the live faces: every edge that edgeCrossesZero gets one new vertex at the
// zero crossing (shared by all faces on that edge; quality 0, position and per-vertex texture
// coordinate interpolated), and each face with split edges is re-triangulated, its first part keeping
// its slot and the others appended. New vertices come in first-use order over (face, edge).
// Returns the number of vertices added. Adjacency arrays are left stale.
int refineEdgesAtZeroQuality(MyMesh& mesh);

}  // namespace QUVA
