#pragma once
// The OBJ reader that parses on several threads. A first pass cuts the text into windows and the
// windows into chunks of whole statements and counts what each chunk defines; a second pass parses
// the chunks of each window at once straight into the mesh, every element at the place the counts
// give it. Index resolution, material state and errors (the first failing statement of the text
// wins, with its line) come out exactly as the one-thread reader gives them.

#include <vector>

#include "input/ObjImporter.h"

class MyMesh;

namespace QUVA {
namespace obj {

class ByteSource;
class MtlOpener;

// Reads `src` into the empty `mesh` and `materials`. Sets `handedOver` (and changes nothing) for a
// text the one-thread reader must read: UTF-16, or a statement of nearly kMaxStatement bytes or
// more. Reads `src` only through readAt() / inPlace().
ObjImportResult readObjInParallel(ByteSource& src, MtlOpener& opener, const ObjReadOptions& options, MyMesh& mesh,
                                  std::vector<ObjMaterial>& materials, bool& handedOver);

}  // namespace obj
}  // namespace QUVA
