#pragma once
// "KHR_draco_mesh_compression" for a tile's document: one draco stream per triangle primitive.

namespace tinygltf {
class Model;
}

namespace QUVA {

// Replaces the vertex and index data of every triangle primitive by a draco stream: buffer 0 then
// holds only the streams (back to back), the document's views are the stream views, the
// primitives' accessors keep type, count and bounds but lose their view. When a primitive cannot
// be encoded: "Error: Encode mesh." on standard error, the document is left exactly as it was,
// false.
bool compressMeshesWithDraco(tinygltf::Model& model);

}  // namespace QUVA
