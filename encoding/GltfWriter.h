#pragma once
// The system's own glTF JSON writer: each part of a tile's document in its one written form,
// and the compact JSON text used for every glTF and b3dm JSON chunk.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tinygltf {
class Model;
}

namespace QUVA {

// Writes the document as one JSON object into `json` (expected null). Members that stand for
// "nothing" are written as null, for Scene2Gltf::removeNullValues to drop. A buffer is written
// as its byte length only: the count recorded in its extras (an int) once its bytes were streamed
// out, its own data size otherwise. A sampler's "wrapR" comes from its extras (an int), 10497
// (REPEAT) when it has none, since tinygltf's sampler has no such field.
void serializeGltfModel(const tinygltf::Model& model, nlohmann::json& json);

// Compact text (no whitespace, keys in byte order): integers in decimal, floating-point numbers
// as "%.*g" with precision 15 plus ".0" when neither point nor exponent, non-finite as null.
// Throws nlohmann::json::type_error (316) for a string or key that is not valid UTF-8.
std::string gltfJsonText(const nlohmann::json& value);

// The text of one floating-point number in that form.
std::string jsonFloatText(double value);

}  // namespace QUVA
