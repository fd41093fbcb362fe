#pragma once
// JSON templates of the "KHR_techniques_webgl" parts (shader, technique, material) and the
// conversion of such JSON into a glTF extension value.

#include <nlohmann/json_fwd.hpp>
#include <tiny_gltf.h>

namespace QUVA {

// {"bufferView": bufferView, "type": type} (plus pipeline extras that convert to nothing).
nlohmann::json shaderJson(int bufferView, int type);

// The technique of the unlit (texture only) and the lit program.
nlohmann::json unlitTechniqueJson(int program);
nlohmann::json litTechniqueJson(int program);

// A technique material drawing `texture`; the lit one has colour placeholders that the caller
// replaces ("u_diffuse", "u_ambient", "u_specular").
nlohmann::json unlitMaterialJson(int technique, int texture);
nlohmann::json litMaterialJson(int technique, int texture);

// JSON as an extension value: integers become ints, floating-point numbers numbers; null, and an
// array or object left without elements, convert to nothing (a null Value).
tinygltf::Value extensionValue(const nlohmann::json& json);

}  // namespace QUVA
