// libFuzzer target for the OBJ/MTL readers. The input is split at the first NUL byte: the OBJ text
// before it, the MTL text after it (no NUL: no library). Every accepted mesh must refer only to its
// own vertices and texture slots, and the parallel reader, its windows and chunks cut at places that
// vary with the input, must give exactly what the one-thread reader gives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The readers' own sources, compiled here so that they carry the fuzzer's coverage and ASan
// instrumentation (the folder libraries are built without them).
#include "input/MtlLibrary.cpp"
#include "input/MyMesh.cpp"
#include "input/ObjChunkParser.cpp"
#include "input/ObjImporter.cpp"
#include "input/ObjLineReader.cpp"
#include "input/ObjParallelReader.cpp"
#include "input/ObjTextWindows.cpp"
#include "input/ObjTokens.cpp"
#include "input/WorkerGroup.cpp"
#include "obj_compare.h"

namespace {

// The parallel reader must agree with the one-thread reader on this input.
void compareReaders(const char* text, std::size_t objSize, const std::string* mtl, const objcompare::Import& reference) {
  const QUVA::ObjReadOptions cuts[] = {
      objcompare::parallel(2),
      objcompare::parallel(3, 1 + objSize % 61, 1 + objSize % 13),
  };
  for (const QUVA::ObjReadOptions& options : cuts) {
    objcompare::Import got;
    got.result = QUVA::importObjFromMemory(text, objSize, mtl, got.mesh, got.materials, options);
    const std::string diff = objcompare::difference(reference, got);
    if (!diff.empty()) {
      std::fprintf(stderr, "parallel reader (windows of %zu, chunks of %zu) differs: %s\n", options.windowBytes,
                   options.chunkBytes, diff.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(text, '\0', size);
  const std::size_t objSize = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : size;
  std::string mtl;
  if (nul) mtl.assign(text + objSize + 1, size - objSize - 1);

  objcompare::Import reference;
  reference.result = QUVA::importObjFromMemory(text, objSize, nul ? &mtl : nullptr, reference.mesh,
                                               reference.materials, objcompare::oneThreadReader());
  compareReaders(text, objSize, nul ? &mtl : nullptr, reference);
  if (!reference.result.ok) return 0;
  MyMesh& mesh = reference.mesh;
  const std::vector<QUVA::ObjMaterial>& materials = reference.materials;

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
