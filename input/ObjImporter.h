#pragma once
// Reads a Wavefront OBJ file with its MTL material library into a MyMesh.

#include <cstddef>
#include <string>
#include <vector>

class MyMesh;

namespace QUVA {

// One material record of the MTL file, copied as read.
struct ObjMaterial {
    std::string name;
    float Ka[3] = {0.2f, 0.2f, 0.2f};
    float Kd[3] = {1.0f, 1.0f, 1.0f};
    float Ks[3] = {1.0f, 1.0f, 1.0f};
    float Tr = 1.0f;  // transparency set by "d" or "Tr"
    int illum = 2;
    float Ns = 0.0f;
    std::string texture;   // first word after the material's last "map_Kd" / "map_Ka"; empty: none
    int textureSlot = -1;  // position of `texture` in the mesh's texture-name list; -1: none
};

// Result of an import: ok, or the reason it failed, for the log ("line 883: face index malformed or
// out of range", "material library m.mtl, line 4: ...").
struct ObjImportResult {
    bool ok = false;
    std::string error;  // empty on success
};

// How an import reads the OBJ text. The result (mesh, materials, error) is the same whatever is set.
struct ObjReadOptions {
    // Threads that parse; 0: the hardware threads.
    unsigned threads = 0;
    // The one-thread reader that takes the text statement by statement: the reference the parallel
    // reader is held to, and where it hands over a file with a statement of 16 MiB or more.
    bool statementByStatement = false;
    // The parallel reader reads windows of about windowBytes and parses chunks of about chunkBytes
    // (cut at statement ends) on its threads; 0: its defaults. Small sizes are for tests.
    std::size_t windowBytes = 0;
    std::size_t chunkBytes = 0;
};

// Imports the OBJ file at `path` (system code page) into the empty `mesh`:
// - every "v" position; "f" polygons split into triangles as a fan from the first corner; the "vt" of
//   each corner into the face's wedge texture coordinates and the face's texture slot into its
//   texIndex (no "vt" in the file: wedges stay 0, 0 and texIndex 0); vertex normals ("vn" of the
//   corner) and colours ("v x y z r g b") where the file gives them; "l" statements as edges;
// - mesh.textures: every distinct "map_Kd"/"map_Ka" name of the MTL file, in order of first appearance;
// - `materials`: every MTL record in file order, or one untextured record when no MTL file was read.
// The "mtllib" file is opened as written, then next to the OBJ file; each library is read once, however
// often "mtllib" names it. Only regular files are opened. Fails on: unreadable OBJ or MTL (or one that
// is no regular file), UTF-16 text, a statement longer than 16 MiB,
// "v" with fewer than 3 numbers, "vt" with fewer than 2, "vn" with other than 3, a face with fewer than
// 3 corners or naming one vertex twice, an index outside the elements defined so far, an MTL statement
// without its values, a "usemtl" of an undefined material. On failure the mesh content is unspecified.
ObjImportResult importObj(const std::string& path, MyMesh& mesh, std::vector<ObjMaterial>& materials,
                          const ObjReadOptions& options = ObjReadOptions());

// The same over in-memory texts (for tests and fuzzing): `mtlText` stands for the one "mtllib" file;
// when `mtlText` is null, a "mtllib" statement fails like an unreadable file. There is no library
// of the OBJ's own name in memory.
ObjImportResult importObjFromMemory(const char* objData, std::size_t objSize, const std::string* mtlText, MyMesh& mesh,
                                    std::vector<ObjMaterial>& materials,
                                    const ObjReadOptions& options = ObjReadOptions());

}  // namespace QUVA
