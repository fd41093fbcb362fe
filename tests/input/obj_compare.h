/*
 * Import holds the three outputs of one OBJ import, and importText fills one from text in memory
 * with the options that oneThreadReader or parallel build. difference then walks both imports in a
 * fixed order: result, vertices, faces, edges, live counts, texture names, box, adjacency,
 * attributes and materials. It stops at the first mismatch and returns a label naming it, so two
 * readers or two option sets can be checked against each other on the same input.
 */
#pragma once
// Field-by-field comparison of two OBJ imports (result, mesh, material records), numbers bit for bit
// (-0 is not 0, NaN equals only the same NaN). Shared by the reader tests and the OBJ fuzzer.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "input/ObjImporter.h"

namespace objcompare {

struct Import {
  QUVA::ObjImportResult result;
  MyMesh mesh;
  std::vector<QUVA::ObjMaterial> materials;
};

template <class T>
bool sameBits(const T& a, const T& b) {
  // Compares the object representation, not the value: for a double, -0.0 and 0.0 differ, and two
  // NaNs are equal only when every bit matches.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Empty when a and b are the same import; else the first difference.
inline std::string difference(const Import& a, const Import& b) {
  // Builds labels such as "vertex texcoord 12", which name the kind of mismatch and the element
  // index.
  auto at = [](const char* what, std::size_t i) { return std::string(what) + " " + std::to_string(i); };
  // The result is checked before the mesh, so when one import failed and the other did not, the
  // report names that and not some later mesh difference.
  if (a.result.ok != b.result.ok) return "ok " + std::to_string(a.result.ok) + " / " + std::to_string(b.result.ok);
  if (a.result.error != b.result.error) return "error \"" + a.result.error + "\" / \"" + b.result.error + "\"";
  const MyMesh& m = a.mesh;
  const MyMesh& n = b.mesh;
  // Each size is compared before its loop, so indexing the second mesh with the first mesh's
  // indices stays in range.
  if (m.vert.size() != n.vert.size()) return "vertex count";
  for (std::size_t i = 0; i < m.vert.size(); ++i) {
    const MyVertex& v = m.vert[i];
    const MyVertex& w = n.vert[i];
    for (int k = 0; k < 3; ++k)
      if (!sameBits(v.P[k], w.P[k]) || !sameBits(m.vertexNormal(i)[k], n.vertexNormal(i)[k]))
        return at("vertex position or normal", i);
    // The slot n is an integer and compares by value; only u and v go through sameBits.
    if (!sameBits(v.T.u, w.T.u) || !sameBits(v.T.v, w.T.v) || v.T.n != w.T.n) return at("vertex texcoord", i);
    if (v.C.r != w.C.r || v.C.g != w.C.g || v.C.b != w.C.b || v.C.a != w.C.a) return at("vertex colour", i);
    if (v.flags != w.flags || !sameBits(v.Q, w.Q)) return at("vertex flags or quality", i);
  }
  if (m.face.size() != n.face.size()) return "face count";
  for (std::size_t i = 0; i < m.face.size(); ++i) {
    const MyFace& f = m.face[i];
    const MyFace& g = n.face[i];
    for (int k = 0; k < 3; ++k) {
      if (f.V[k] != g.V[k]) return at("face corner", i);
      const MyWedgeTex& fw = m.faceWedges(i)[k];
      const MyWedgeTex& gw = n.faceWedges(i)[k];
      // Wedges are the per-corner texture coordinates of the face, read through faceWedges.
      if (!sameBits(fw.u, gw.u) || !sameBits(fw.v, gw.v)) return at("face wedge", i);
    }
    if (f.flags != g.flags || f.texIndex != g.texIndex) return at("face flags or texture index", i);
  }
  if (m.edge.size() != n.edge.size()) return "edge count";
  for (std::size_t i = 0; i < m.edge.size(); ++i)
    if (m.edge[i].V[0] != n.edge[i].V[0] || m.edge[i].V[1] != n.edge[i].V[1] || m.edge[i].flags != n.edge[i].flags)
      return at("edge", i);
  // The vectors hold deleted elements too, so the live counts are checked separately from the
  // array sizes.
  if (m.vn != n.vn || m.fn != n.fn || m.en != n.en) return "live counts";
  if (m.textures != n.textures) return "texture names";
  for (int k = 0; k < 3; ++k)
    if (!sameBits(m.bboxMin[k], n.bboxMin[k]) || !sameBits(m.bboxMax[k], n.bboxMax[k])) return "box";
  // Compared with vector equality, so one import with built adjacency and one with empty adjacency
  // count as different.
  if (m.ffFace != n.ffFace || m.ffEdge != n.ffEdge || m.vfFace != n.vfFace || m.vfCorner != n.vfCorner ||
      m.vfNextFace != n.vfNextFace || m.vfNextCorner != n.vfNextCorner)
    return "adjacency";
  if (m.meshAttributes != n.meshAttributes || m.vertexIntAttributes != n.vertexIntAttributes) return "attributes";
  if (a.materials.size() != b.materials.size()) return "material count";
  for (std::size_t i = 0; i < a.materials.size(); ++i) {
    const QUVA::ObjMaterial& x = a.materials[i];
    const QUVA::ObjMaterial& y = b.materials[i];
    if (x.name != y.name || x.texture != y.texture || x.textureSlot != y.textureSlot || x.illum != y.illum)
      return at("material", i);
    for (int k = 0; k < 3; ++k)
      if (!sameBits(x.Ka[k], y.Ka[k]) || !sameBits(x.Kd[k], y.Kd[k]) || !sameBits(x.Ks[k], y.Ks[k]))
        return at("material colour", i);
    if (!sameBits(x.Tr, y.Tr) || !sameBits(x.Ns, y.Ns)) return at("material Tr or Ns", i);
  }
  // An empty string is the only "same" answer; every mismatch returns a non-empty label.
  return std::string();
}

inline Import importText(const std::string& obj, const std::string* mtl, const QUVA::ObjReadOptions& options) {
  Import r;
  r.result = QUVA::importObjFromMemory(obj.data(), obj.size(), mtl, r.mesh, r.materials, options);
  return r;
}

inline QUVA::ObjReadOptions oneThreadReader() {
  QUVA::ObjReadOptions o;
  // Only statementByStatement is changed; every other field keeps the default of ObjReadOptions.
  o.statementByStatement = true;
  return o;
}

// The byte sizes are passed through unchanged, 0 included.
inline QUVA::ObjReadOptions parallel(unsigned threads, std::size_t windowBytes = 0, std::size_t chunkBytes = 0) {
  QUVA::ObjReadOptions o;
  o.threads = threads;
  o.windowBytes = windowBytes;
  o.chunkBytes = chunkBytes;
  return o;
}

}  // namespace objcompare
