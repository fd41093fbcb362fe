// Scene2Gltf's "KHR_techniques_webgl" part: the shaders, program and technique of a tile and its
// technique materials.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "encoding/Scene2Gltf.h"
#include "encoding/TechniqueShaders.h"
#include "encoding/TechniqueTemplates.h"

namespace QUVA {

using nlohmann::json;

namespace {

constexpr const char* kExtension = "KHR_techniques_webgl";
// The shader type codes written into each shader's "type".
constexpr int kVertexShader = 35633;
constexpr int kFragmentShader = 35632;

// Keeps the name lists free of duplicates when the extension is declared more than once.
void addUnlessPresent(std::vector<std::string>& list, const char* name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// A material member as a glTF material value.
tinygltf::Parameter parameterOf(const json& j) {
    // One member of the parameter is set, chosen by the JSON type. Arrays and objects keep only
    // their numeric entries, so {"index":2,"texCoord":0} fills json_double_value with both, and a
    // string inside an array is dropped. Null yields an empty parameter.
    tinygltf::Parameter p;
    if (j.is_string()) {
        p.string_value = j.get<std::string>();
    } else if (j.is_array()) {
        for (const auto& e : j)
            if (e.is_number()) p.number_array.push_back(e.get<double>());
    } else if (j.is_number()) {
        p.has_number_value = true;
        p.number_value = j.get<double>();
    } else if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.value().is_number()) p.json_double_value[it.key()] = it.value().get<double>();
    } else if (j.is_boolean()) {
        p.bool_value = j.get<bool>();
    }
    return p;
}

}  // namespace

// Required as well as used: the technique materials have no other form to fall back on.
void Scene2Gltf::declareTechniquesExtension() {
    addUnlessPresent(_model.extensionsRequired, kExtension);
    addUnlessPresent(_model.extensionsUsed, kExtension);
    // An existing extension object is left as it is, so shaders and programs added earlier stay.
    if (_model.extensions.find(kExtension) == _model.extensions.end())
        _model.extensions[kExtension] = tinygltf::Value(tinygltf::Value::Object());
}

// Unlike appendView, this adds no padding: the bytes are exactly what techniqueSourceBytes
// counted, and the next view starts right after them. Buffer 0 is created if the model has none
// yet.
int Scene2Gltf::addShaderSource(const std::string& text) {
    if (_model.buffers.empty()) _model.buffers.emplace_back();
    std::vector<unsigned char>& data = _model.buffers[0].data;
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = data.size();
    view.byteLength = text.size();
    view.byteStride = 0;
    view.target = 0;
    data.insert(data.end(), text.begin(), text.end());
    _model.bufferViews.push_back(std::move(view));
    return static_cast<int>(_model.bufferViews.size()) - 1;
}

int Scene2Gltf::appendToTechniquesExtension(const char* member, const json& part) {
    tinygltf::Value& extension = _model.extensions[kExtension];
    // The object and the named array are made on first use. The return value is the new element's
    // position, for example 0 and 1 for the vertex and fragment shaders of the first technique.
    if (!extension.IsObject()) extension = tinygltf::Value(tinygltf::Value::Object());
    tinygltf::Value& list = extension.Get<tinygltf::Value::Object>()[member];
    if (!list.IsArray()) list = tinygltf::Value(tinygltf::Value::Array());
    auto& array = list.Get<tinygltf::Value::Array>();
    array.push_back(extensionValue(part));
    return static_cast<int>(array.size()) - 1;
}

int Scene2Gltf::addShader(const json& shader) { return appendToTechniquesExtension("shaders", shader); }

int Scene2Gltf::addProgram(int vertexShader, int fragmentShader) {
    // Both placeholder values from the template are overwritten.
    json program = json::parse(R"({"fragmentShader": 0, "vertexShader": 1})");
    program["vertexShader"] = vertexShader;
    program["fragmentShader"] = fragmentShader;
    return appendToTechniquesExtension("programs", program);
}

int Scene2Gltf::addTechnique(const json& technique) { return appendToTechniquesExtension("techniques", technique); }

int Scene2Gltf::createTechnique(bool lit) {
    // The order matters because each part refers to the indices of the one before it: views, then
    // shaders, then the program, then the technique.
    declareTechniquesExtension();
    const int vs = addShaderSource(lit ? litVertexShader : unlitVertexShader);
    const int fs = addShaderSource(lit ? litFragmentShader : unlitFragmentShader);
    const int v = addShader(shaderJson(vs, kVertexShader));
    const int f = addShader(shaderJson(fs, kFragmentShader));
    const int program = addProgram(v, f);
    return addTechnique(lit ? litTechniqueJson(program) : unlitTechniqueJson(program));
}

void Scene2Gltf::addTechniqueMaterial(bool lit, int texture, int technique, bool doubleSided, bool blend,
                                      const double diffuse[4], const double ambient[3], const double specular[3]) {
    json material = lit ? litMaterialJson(technique, texture) : unlitMaterialJson(technique, texture);
    // These override the template's OPAQUE and false.
    if (blend) material["alphaMode"] = "BLEND";
    if (doubleSided) material["doubleSided"] = true;
    json& values = material["extensions"]["KHR_techniques_webgl"]["values"];
    if (lit) {
        values["u_diffuse"] = {diffuse[0], diffuse[1], diffuse[2], diffuse[3]};
        // Ambient and specular take alpha 1 whatever the material holds, while diffuse keeps its
        // own alpha.
        values["u_ambient"] = {ambient[0], ambient[1], ambient[2], 1.0};
        values["u_specular"] = {specular[0], specular[1], specular[2], 1.0};
    }
    // No texture: no texture value rather than an index of -1, which no document may hold; the
    // viewer's default texture stands in.
    if (texture < 0) values.erase(lit ? "u_texImage" : "u_diffuse");
    addMaterial(material);
}

void Scene2Gltf::addMaterial(const json& j) {
    tinygltf::Material material;
    if (j.contains("name") && j["name"].is_string()) material.name = j["name"].get<std::string>();
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        // Extras are never copied, and the name is set once above, not again as a value.
        if (key == "name" || key == "extras") continue;
        if (key == "pbrMetallicRoughness") {
            if (it.value().is_object())
                for (auto v = it.value().begin(); v != it.value().end(); ++v)
                    material.values[v.key()] = parameterOf(v.value());
        } else if (key == "extensions") {
            if (it.value().is_object())
                for (auto e = it.value().begin(); e != it.value().end(); ++e) {
                    if (!e.value().is_object()) continue;
                    tinygltf::Value value = extensionValue(e.value());
                    // extensionValue returns null for an empty object, and such an extension is
                    // still kept, as an empty object.
                    if (value.Type() == tinygltf::NULL_TYPE) value = tinygltf::Value(tinygltf::Value::Object());
                    material.extensions[e.key()] = std::move(value);
                }
        } else {
            // Everything else, such as alphaMode, doubleSided and emissiveFactor in the templates,
            // becomes an additional value.
            material.additionalValues[key] = parameterOf(it.value());
        }
    }
    _model.materials.push_back(std::move(material));
}

}  // namespace QUVA
