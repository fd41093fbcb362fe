/*
 * Converts a tinygltf model into a nlohmann JSON document and writes any JSON value as compact
 * text. serializeGltfModel calls one helper per kind of model part and builds the document from
 * their results. gltfJsonText then writes the text through appendText, which recurses through
 * objects and arrays in the json value's own member order. Strings made only of plain ASCII are
 * copied as they are. Floats always keep a decimal point or an exponent, so they read back as
 * floats and not as integers.
 */
#include "encoding/GltfWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "driver/NumberText.h"

namespace QUVA {

using nlohmann::json;

namespace {

// ---- JSON text ----

void appendText(std::string& out, const json& v);

// Scans for any byte that would need escaping and stops at the first one. Only strings with no
// such byte skip the library, so "abc" is copied directly, while "a\"b" or "é" goes through
// dump().
void appendString(std::string& out, const std::string& s) {
    // Printable ASCII without quote or backslash stands as it is, as the library writes it.
    bool plain = true;
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Bytes of 0x7F and above include every byte of a multi-byte UTF-8 sequence, so all
        // non-ASCII text reaches the library, which checks that it is valid UTF-8.
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out += s;
        out += '"';
        return;
    }
    // The library's own escaping, and its type_error 316 for text that is not UTF-8.
    out += json(s).dump();
}

void appendFloat(std::string& out, double value) {
    // NaN and the infinities have no JSON form, so they are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[40];
    char* end = writeFifteenDigits(value, text, text + sizeof text);
    // A text with neither '.' nor 'e', such as "3", gets ".0" appended and becomes "3.0". It then
    // stays a float when read back.
    if (std::find_if(text, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    out.append(text, end);
}

template <class Integer>
void appendInteger(std::string& out, Integer value) {
    char text[24];
    // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 digits plus a minus sign.
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void appendText(std::string& out, const json& v) {
    switch (v.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        // A comma goes before every member except the first, so an empty object gives "{}".
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            appendString(out, it.key());
            out += ':';
            appendText(out, it.value());
        }
        out += '}';
        break;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            appendText(out, e);
        }
        out += ']';
        break;
    }
    case json::value_t::string:
        appendString(out, v.get_ref<const std::string&>());
        break;
    case json::value_t::number_float:
        appendFloat(out, v.get<double>());
        break;
    case json::value_t::number_integer:
        appendInteger(out, v.get<json::number_integer_t>());
        break;
    case json::value_t::number_unsigned:
        appendInteger(out, v.get<json::number_unsigned_t>());
        break;
    // Null and booleans have a single spelling each, so the library's own dump() is used for them.
    default:
        // null and booleans as the library writes them.
        out += v.dump();
        break;
    }
}

// ---- parts of the document ----

json nullIfEmpty(json array) { return array.empty() ? json() : std::move(array); }

json floatArray(const std::vector<double>& values) {
    json a = json::array();
    for (double d : values) a.push_back(d);
    return a;
}

const char* typeName(int type) {
    switch (type) {
    case TINYGLTF_TYPE_SCALAR: return "SCALAR";
    case TINYGLTF_TYPE_VEC2: return "VEC2";
    case TINYGLTF_TYPE_VEC3: return "VEC3";
    case TINYGLTF_TYPE_VEC4: return "VEC4";
    case TINYGLTF_TYPE_MAT2: return "MAT2";
    case TINYGLTF_TYPE_MAT3: return "MAT3";
    case TINYGLTF_TYPE_MAT4: return "MAT4";
    default: return nullptr;
    }
}

// A tinygltf value as JSON; null stands for "converts to nothing".
json valueJson(const tinygltf::Value& v) {
    switch (v.Type()) {
    case tinygltf::REAL_TYPE: return json(v.Get<double>());
    case tinygltf::INT_TYPE: return json(v.Get<int>());
    case tinygltf::BOOL_TYPE: return json(v.Get<bool>());
    case tinygltf::STRING_TYPE: return json(v.Get<std::string>());
    // Members that convert to nothing are dropped. An array left empty becomes null too, so its
    // parent drops it in turn.
    case tinygltf::ARRAY_TYPE: {
        json a = json::array();
        for (const auto& e : v.Get<tinygltf::Value::Array>()) {
            json j = valueJson(e);
            if (!j.is_null()) a.push_back(std::move(j));
        }
        return nullIfEmpty(std::move(a));
    }
    case tinygltf::OBJECT_TYPE: {
        json o = json::object();
        for (const auto& [key, member] : v.Get<tinygltf::Value::Object>()) {
            json j = valueJson(member);
            if (!j.is_null()) o[key] = std::move(j);
        }
        return o.empty() ? json() : std::move(o);
    }
    default:  // null and byte arrays
        return json();
    }
}

json extensionsJson(const tinygltf::ExtensionMap& extensions) {
    json o = json::object();
    for (const auto& [name, value] : extensions) {
        json j = valueJson(value);
        // An extension whose value converts to nothing is still written, as {}, so that its name
        // stays in the document.
        o[name] = j.is_null() ? json::object() : std::move(j);
    }
    return o;
}

json parameterJson(const tinygltf::Parameter& p) {
    // The first filled field wins, in this order: number array, then object, then string, then
    // number. A parameter with none of these set is written as its bool, which can be false.
    if (!p.number_array.empty()) return floatArray(p.number_array);
    if (!p.json_double_value.empty()) {
        json o = json::object();
        for (const auto& [key, d] : p.json_double_value) {
            // The "index" member refers to a texture, so it is written as an integer. The other
            // members stay doubles; for example 0.5 stays 0.5.
            if (key == "index")
                o[key] = static_cast<int>(d);
            else
                o[key] = d;
        }
        return o;
    }
    if (!p.string_value.empty()) return json(p.string_value);
    if (p.has_number_value) return json(p.number_value);
    return json(p.bool_value);
}

json bufferJson(const tinygltf::Buffer& b) {
    // When extras holds an int, it stands for the byte length in place of the size of data. The
    // buffer's bytes themselves never appear in the JSON.
    const int64_t length = b.extras.IsInt() ? b.extras.Get<int>() : static_cast<int64_t>(b.data.size());
    return json{{"byteLength", length}};
}

json bufferViewJson(const tinygltf::BufferView& v) {
    json o{{"buffer", v.buffer}, {"byteLength", v.byteLength}};
    if (v.byteOffset != 0) o["byteOffset"] = v.byteOffset;
    // A stride of 0 means tightly packed. It is left out, as is any stride below glTF's minimum of
    // 4.
    if (v.byteStride >= 4) o["byteStride"] = v.byteStride;
    // Only the two buffer targets glTF knows are written. A view with target 0, as the draco
    // streams use, gets no "target" key.
    if (v.target == TINYGLTF_TARGET_ARRAY_BUFFER || v.target == TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER)
        o["target"] = v.target;
    return o;
}

json accessorJson(const tinygltf::Accessor& a) {
    json o = json::object();
    // A bufferView of -1, as draco compression leaves it, means the accessor has no "bufferView"
    // key at all.
    if (a.bufferView != -1) o["bufferView"] = a.bufferView;
    if (a.byteOffset != 0) o["byteOffset"] = a.byteOffset;
    o["componentType"] = a.componentType;
    o["count"] = a.count;
    if (!a.minValues.empty()) o["min"] = floatArray(a.minValues);
    if (!a.maxValues.empty()) o["max"] = floatArray(a.maxValues);
    // An unknown type gives a null name, and the "type" key is then omitted.
    if (const char* name = typeName(a.type)) o["type"] = name;
    return o;
}

json primitiveJson(const tinygltf::Primitive& p) {
    json attributes = json::object();
    for (const auto& [name, accessor] : p.attributes) attributes[name] = accessor;
    json o{{"attributes", std::move(attributes)}};
    if (p.indices >= 0) o["indices"] = p.indices;
    if (p.material >= 0) o["material"] = p.material;
    o["mode"] = p.mode;
    if (!p.extensions.empty()) o["extensions"] = extensionsJson(p.extensions);
    return o;
}

json meshJson(const tinygltf::Mesh& m) {
    json primitives = json::array();
    for (const auto& p : m.primitives) primitives.push_back(primitiveJson(p));
    // A mesh without primitives is written with "primitives": null, because nullIfEmpty turns the
    // empty array into null.
    return json{{"primitives", nullIfEmpty(std::move(primitives))}};
}

json nodeJson(const tinygltf::Node& n) {
    json o = json::object();
    if (n.mesh != -1) o["mesh"] = n.mesh;
    return o;
}

json sceneJson(const tinygltf::Scene& s) {
    json o = json::object();
    if (!s.nodes.empty()) o["nodes"] = s.nodes;
    return o;
}

json imageJson(const tinygltf::Image& i) {
    json o = json::object();
    // An image with a uri never writes its bufferView. Without a uri, the bufferView is always
    // written, even if it is -1.
    if (!i.uri.empty())
        o["uri"] = i.uri;
    else
        o["bufferView"] = i.bufferView;
    if (!i.mimeType.empty()) o["mimeType"] = i.mimeType;
    return o;
}

json samplerJson(const tinygltf::Sampler& s) {
    // wrapR comes from an int stored in extras, and is REPEAT otherwise. All five sampler keys are
    // always written.
    const int wrapR = s.extras.IsInt() ? s.extras.Get<int>() : TINYGLTF_TEXTURE_WRAP_REPEAT;
    return json{{"magFilter", s.magFilter},
                {"minFilter", s.minFilter},
                {"wrapR", wrapR},
                {"wrapS", s.wrapS},
                {"wrapT", s.wrapT}};
}

json textureJson(const tinygltf::Texture& t) {
    json o = json::object();
    if (t.sampler >= 0) o["sampler"] = t.sampler;
    if (t.source >= 0) o["source"] = t.source;
    return o;
}

json materialJson(const tinygltf::Material& m) {
    json o = json::object();
    if (!m.extensions.empty()) o["extensions"] = extensionsJson(m.extensions);
    if (!m.values.empty()) {
        json pbr = json::object();
        for (const auto& [name, value] : m.values) pbr[name] = parameterJson(value);
        o["pbrMetallicRoughness"] = std::move(pbr);
    }
    // Additional values sit at the top level of the material. They are written after the others,
    // so a key named "extensions" or "pbrMetallicRoughness" here replaces the one set above.
    for (const auto& [name, value] : m.additionalValues) o[name] = parameterJson(value);
    return o;
}

json assetJson(const tinygltf::Asset& a) {
    json o = json::object();
    if (!a.generator.empty()) o["generator"] = a.generator;
    if (!a.version.empty()) o["version"] = a.version;
    return o;
}

template <typename T, typename F>
json arrayOf(const std::vector<T>& parts, F form) {
    json a = json::array();
    for (const auto& part : parts) a.push_back(form(part));
    return a;
}

json stringArray(const std::vector<std::string>& strings) {
    json a = json::array();
    for (const auto& s : strings) a.push_back(s);
    return a;
}

}  // namespace

// Gives the same float text as that written inside documents; for example 1.0 comes out as "1.0".
std::string jsonFloatText(double value) {
    std::string text;
    appendFloat(text, value);
    return text;
}

// Throws nlohmann::json::type_error for any string that is not valid UTF-8. Text produced up to
// that point is discarded along with the local string.
std::string gltfJsonText(const json& value) {
    std::string out;
    appendText(out, value);
    return out;
}

void serializeGltfModel(const tinygltf::Model& model, json& out) {
    out = json::object();
    // For accessors, buffers and buffer views, an empty list yields a key with the value null
    // rather than no key, and appendText writes it as null.
    out["accessors"] = nullIfEmpty(arrayOf(model.accessors, accessorJson));
    out["asset"] = assetJson(model.asset);
    out["buffers"] = nullIfEmpty(arrayOf(model.buffers, bufferJson));
    out["bufferViews"] = nullIfEmpty(arrayOf(model.bufferViews, bufferViewJson));
    // The remaining lists are left out entirely when they are empty.
    if (!model.extensionsUsed.empty()) out["extensionsUsed"] = stringArray(model.extensionsUsed);
    if (!model.extensionsRequired.empty()) out["extensionsRequired"] = stringArray(model.extensionsRequired);
    if (!model.images.empty()) out["images"] = arrayOf(model.images, imageJson);
    if (!model.materials.empty()) out["materials"] = arrayOf(model.materials, materialJson);
    if (!model.meshes.empty()) out["meshes"] = arrayOf(model.meshes, meshJson);
    if (!model.nodes.empty()) out["nodes"] = arrayOf(model.nodes, nodeJson);
    if (!model.scenes.empty()) out["scenes"] = arrayOf(model.scenes, sceneJson);
    if (!model.textures.empty()) out["textures"] = arrayOf(model.textures, textureJson);
    if (!model.samplers.empty()) out["samplers"] = arrayOf(model.samplers, samplerJson);
    // A negative default scene means there is none, and the "scene" key is then omitted.
    if (model.defaultScene >= 0) out["scene"] = model.defaultScene;
    if (!model.extensions.empty()) out["extensions"] = extensionsJson(model.extensions);
}

}  // namespace QUVA
