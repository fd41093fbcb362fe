#pragma once
// Parses one chunk of an OBJ text (whole statements) straight into the mesh arrays, at the places
// the first pass gave the chunk, taking each statement exactly as the one-thread reader does. Two
// phases, each run on all chunks of a window at once: the first writes "v", "vt" and "vn" and notes
// the material statements; once those are replayed in file order, the second writes "f" and "l",
// whose texture coordinates may lie in any earlier chunk.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "input/MyMesh.h"
#include "input/ObjLineReader.h"
#include "input/ObjTokens.h"

namespace QUVA {
namespace obj {

struct TexCoord {
    double u, v;
};
struct Normal {
    double x, y, z;
};

// What the whole text holds, as the first pass found it.
struct TextTraits {
    bool hasTexCoords = false;   // any "vt": faces carry wedges and texture slots
    bool vertexNormals = false;  // as many "vn" as "v": normals go to the vertices
};

// The arrays being filled, sized by the first pass. `normalOf` holds, per vertex, the chunk whose
// corner last gave it a normal (high 32 bits, the chunk's `order`) and that normal + 1 (low bits);
// a later chunk wins over an earlier one whatever the threads' timing, as in file order.
struct MeshTargets {
    MyVertex* vert = nullptr;
    MyFace* face = nullptr;
    MyFaceWedges* wedges = nullptr;  // one per face, when the text has "vt"
    MyEdge* edge = nullptr;
    TexCoord* texcoords = nullptr;
    Normal* normals = nullptr;
    std::uint64_t* normalOf = nullptr;
};

// A chunk's place in the text and in the arrays.
struct ChunkPlan {
    std::uint64_t begin = 0, end = 0;  // byte offsets in the text
    long firstLine = 1;                // line number of its first line
    std::size_t lineEnds = 0;          // line ends it holds
    ObjCounts count;                   // elements it defines
    ObjCounts before;                  // elements the text defines before it
    std::uint32_t order = 0;           // 1 for the first chunk of the text, then up
    bool tooLong = false;              // holds a statement of kMaxStatement bytes or more
};

constexpr long kNoError = std::numeric_limits<long>::max();

// "mtllib" or "usemtl" of a chunk, and the texture slot in force after it once replayed.
struct MaterialStatement {
    long line = 0;
    bool library = false;  // "mtllib"; else "usemtl"
    std::string name;
    int slot = 0;
};

// What the phases found in a chunk: its first failing statement, its material statements, and the
// texture slot in force at its start (set by the replay).
struct ChunkResult {
    long errorLine = kNoError;
    std::string error;
    std::vector<MaterialStatement> materials;
    int startSlot = 0;
};

// Statements spanning this many bytes or more (the byte order mark before the first one counted)
// may be ones the one-thread reader refuses as too long: the parallel reader leaves such a text to it.
constexpr std::size_t kHandOverSpan = kMaxStatement - 3;

// The first pass over a chunk: its element counts, line ends and whether a statement is too long.
void countChunk(const char* begin, const char* end, ChunkPlan& plan);

// First phase: "v", "vt", "vn" into the targets; material statements into result.materials. Stops
// at the first failing statement.
void parseChunkElements(const char* begin, const char* end, const ChunkPlan& plan, const TextTraits& traits,
                        const MeshTargets& targets, ChunkResult& result);

// Second phase: "f" and "l" into the targets, with the slots of the replayed material statements,
// for the statements before line `stopLine`. Stops at the first failing statement.
void parseChunkFaces(const char* begin, const char* end, const ChunkPlan& plan, const TextTraits& traits,
                     const MeshTargets& targets, long stopLine, ChunkResult& result);

}  // namespace obj
}  // namespace QUVA
