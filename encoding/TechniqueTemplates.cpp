/*
 * Builds the JSON pieces of the KHR_techniques_webgl data. The technique, shader and material
 * objects are parsed from fixed templates, and their index fields are replaced by the caller's
 * values. extensionValue converts such JSON into tinygltf values for the model's extension data.
 * The attribute and uniform names here must agree with the built-in shaders.
 */
#include "encoding/TechniqueTemplates.h"

#include <nlohmann/json.hpp>


namespace QUVA {

using nlohmann::json;

// _BATCHID is declared FLOAT, as its accessor and the shaders' float attribute hold it.
json unlitTechniqueJson(int program) {
    json technique = json::parse(R"({
        "attributes": {
            "a_batchid": {"semantic": "_BATCHID", "type": 5126},
            "a_position": {"semantic": "POSITION", "type": 35665},
            "a_texcoord0": {"semantic": "TEXCOORD_0", "type": 35664}
        },
        "program": 0,
        "states": {"enable": [2884, 2929]},
        "uniforms": {
            "u_diffuse": {"type": 35678},
            "u_modelViewMatrix": {"semantic": "MODELVIEW", "type": 35676},
            "u_projectionMatrix": {"semantic": "PROJECTION", "type": 35676}
        }
    })");
    // The template's 0 is only a placeholder; the program index always comes from the caller.
    technique["program"] = program;
    return technique;
}

json litTechniqueJson(int program) {
    json technique = json::parse(R"({
        "attributes": {
            "a_batchId": {"semantic": "_BATCHID", "type": 5126},
            "a_normal": {"semantic": "NORMAL", "type": 35665},
            "a_position": {"semantic": "POSITION", "type": 35665},
            "a_texcoord0": {"semantic": "TEXCOORD_0", "type": 35664}
        },
        "program": 0,
        "states": {"enable": [2884, 2929]},
        "uniforms": {
            "u_ambient": {"type": 35666},
            "u_diffuse": {"type": 35666},
            "u_light": {"type": 5126},
            "u_modelViewMatrix": {"semantic": "MODELVIEW", "type": 35676},
            "u_normalMatrix": {"semantic": "MODELVIEWINVERSETRANSPOSE", "type": 35675},
            "u_projectionMatrix": {"semantic": "PROJECTION", "type": 35676},
            "u_shininess": {"type": 5126},
            "u_specular": {"type": 35666},
            "u_texImage": {"type": 35678}
        }
    })");
    technique["program"] = program;
    return technique;
}

json shaderJson(int bufferView, int type) {
    // The placeholder bufferView and type are replaced. The empty _pipeline object does not
    // survive extensionValue, which drops empty objects, so extras ends up empty and is dropped
    // too, leaving only bufferView and type.
    json shader = json::parse(R"({"bufferView": 6, "type": 35633, "extras": {"_pipeline": {}}})");
    shader["bufferView"] = bufferView;
    shader["type"] = type;
    return shader;
}

json unlitMaterialJson(int technique, int texture) {
    json material = json::parse(R"({
        "extensions": {"KHR_techniques_webgl": {"technique": 0, "values": {"u_diffuse": {"index": 0, "texCoord": 0}}}},
        "emissiveFactor": [0, 0, 0],
        "alphaMode": "OPAQUE",
        "doubleSided": false
    })");
    json& extension = material["extensions"]["KHR_techniques_webgl"];
    extension["technique"] = technique;
    // A texture of -1 is written here as it is; addTechniqueMaterial removes the value in that
    // case.
    extension["values"]["u_diffuse"]["index"] = texture;
    return material;
}

// addTechniqueMaterial replaces u_diffuse, u_ambient and u_specular. u_light 1 is what makes the
// lit fragment shader take its lighting branch.
json litMaterialJson(int technique, int texture) {
    json material = json::parse(R"({
        "extensions": {"KHR_techniques_webgl": {
            "values": {
                "u_texImage": {"index": 0, "texCoord": 0},
                "u_diffuse": [1.0, 1.0, 1.0, 1.0],
                "u_ambient": [0.0, 0.0, 0.0, 1.0],
                "u_specular": [0.0, 0.0, 0.0, 1.0],
                "u_emissive": [0, 0, 0, 1],
                "u_shinniness": 0,
                "u_light": 1
            },
            "technique": 0
        }},
        "emissiveFactor": [0, 0, 0],
        "alphaMode": "OPAQUE",
        "doubleSided": false
    })");
    json& extension = material["extensions"]["KHR_techniques_webgl"];
    extension["technique"] = technique;
    extension["values"]["u_texImage"]["index"] = texture;
    return material;
}

// Numbers stay numbers, with integers stored as int. Null and binary give a null value, and so
// does an array or object that is empty or whose elements all convert to null; the parent then
// drops it. Example: {"a":[],"b":{"c":null},"d":2} becomes {"d":2}.
tinygltf::Value extensionValue(const json& j) {
    switch (j.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return tinygltf::Value(static_cast<int>(j.get<int64_t>()));
    case json::value_t::number_float:
        return tinygltf::Value(j.get<double>());
    case json::value_t::string:
        return tinygltf::Value(j.get<std::string>());
    case json::value_t::boolean:
        return tinygltf::Value(j.get<bool>());
    case json::value_t::array: {
        tinygltf::Value::Array array;
        for (const auto& element : j) {
            tinygltf::Value v = extensionValue(element);
            if (v.Type() != tinygltf::NULL_TYPE) array.push_back(std::move(v));
        }
        return array.empty() ? tinygltf::Value() : tinygltf::Value(std::move(array));
    }
    case json::value_t::object: {
        tinygltf::Value::Object object;
        for (auto it = j.begin(); it != j.end(); ++it) {
            tinygltf::Value v = extensionValue(it.value());
            if (v.Type() != tinygltf::NULL_TYPE) object.emplace(it.key(), std::move(v));
        }
        return object.empty() ? tinygltf::Value() : tinygltf::Value(std::move(object));
    }
    default:  // null, binary
        return tinygltf::Value();
    }
}

}  // namespace QUVA
