// libFuzzer target for the OBJ/MTL reader. The input is split at the first NUL byte: the OBJ text
// before it, the MTL text after it (no NUL: no library). Every accepted mesh must refer only to its
// own vertices and texture slots.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The reader's own sources, compiled here so that they carry the fuzzer's coverage and ASan
// instrumentation (the folder libraries are built without them).
#include "input/MyMesh.cpp"
#include "input/ObjImporter.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const std::size_t objSize = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;
  std::string mtl;
  if (nul) mtl.assign(text + objSize + 1, size - objSize - 1);

  MyMesh mesh;
  std::vector<QUVA::ObjMaterial> materials;
  const QUVA::ObjImportResult res = QUVA::importObjFromMemory(text, objSize, nul ? &mtl : nullptr, mesh, materials);
  if (!res.ok) return 0;

  const std::size_t nv = mesh.vert.size();
  for (const MyFace& f : mesh.face) {
    for (int k = 0; k < 3; ++k)
      if (f.V[k] < 0 || static_cast<std::size_t>(f.V[k]) >= nv) std::abort();
    if (f.V[0] == f.V[1] || f.V[1] == f.V[2] || f.V[0] == f.V[2]) std::abort();
    if (f.texIndex >= 0 && static_cast<std::size_t>(f.texIndex) >= mesh.textures.size() && !mesh.textures.empty())
      std::abort();
  }
  for (const MyEdge& e : mesh.edge)
    for (int k = 0; k < 2; ++k)
      if (e.V[k] < 0 || static_cast<std::size_t>(e.V[k]) >= nv) std::abort();
  if (materials.empty()) std::abort();

  // Exercise the mesh operations on what was read.
  mesh.updateFaceFace();
  mesh.updateVertexFace();
  MyMesh copy;
  MyMesh::copy(copy, mesh);
  copy.removeDuplicateVertices();
  if (copy.hasDuplicateVertices()) std::abort();
  copy.removeUnreferencedVertices();
  copy.compact();
  for (const MyFace& f : copy.face)
    for (int k = 0; k < 3; ++k)
      if (f.V[k] < 0 || static_cast<std::size_t>(f.V[k]) >= copy.vert.size()) std::abort();
  return 0;
}
