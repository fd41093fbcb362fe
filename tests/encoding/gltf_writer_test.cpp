// The glTF JSON writer: number forms, compact text, and the written form of each document part.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "driver/NumberText.h"
#include "encoding/GltfWriter.h"
#include "encoding/Scene2Gltf.h"

using nlohmann::json;
using QUVA::gltfJsonText;
using QUVA::serializeGltfModel;

namespace {

// Produces the text the whole-document tests compare: the model is serialized into a JSON value,
// null members are stripped at every depth, and the result is written as compact text. Tests that
// look at one part call serializeGltfModel directly and skip the null removal.
std::string writtenText(const tinygltf::Model& model) {
    json j;
    serializeGltfModel(model, j);
    QUVA::Scene2Gltf::removeNullValues(j);
    return gltfJsonText(j);
}

}  // namespace

// Each value must give the same text from the standalone float formatter and from the writer given
// the number inside a JSON value. Whole values keep a ".0" so they read back as floats, and
// negative zero keeps its sign. At most 15 significant digits are kept, and a number that needs
// more switches to exponent form: 123456789012345.0 has 15 digits and stays fixed, while
// 1234567890123456.0 has 16 and becomes 1.23456789012346e+15. NaN and both infinities become null.
TEST(JsonText, FloatingPointNumbers) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.5, "0.5"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {0.1 + 0.2, "0.3"},                                 // 17 digits would show ...04
        {1234567.891234567891, "1234567.89123457"},          // 15 significant digits kept
        {123456789012345.0, "123456789012345.0"},
        {1234567890123456.0, "1.23456789012346e+15"},
        {-6378137.25, "-6378137.25"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        // Tags any failure with the expected text, so the failing row can be told apart.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QUVA::jsonFloatText(c.value), c.text);
        EXPECT_EQ(gltfJsonText(json(c.value)), c.text);
    }
}

// Integer JSON values are written without a fraction, and the largest unsigned 64-bit value comes
// out exactly. In the array, the integer 1 and the float 1.0 stay distinct.
TEST(JsonText, IntegersStayIntegers) {
    EXPECT_EQ(gltfJsonText(json(3)), "3");
    EXPECT_EQ(gltfJsonText(json(-5)), "-5");
    EXPECT_EQ(gltfJsonText(json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(gltfJsonText(json::array({1, 1.0, true, nullptr})), "[1,1.0,true,null]");
}

// Output has no whitespace, and object keys come out sorted by byte value rather than by
// insertion: uppercase B, then underscore, then the lowercase letters. An empty object is written
// as {}, and the null member stays because nothing removes it here.
TEST(JsonText, CompactWithKeysInByteOrder) {
    json j;
    j["b"] = 1;
    j["a"] = json::array({1, 2.0});
    j["B"] = true;
    j["\xC3\xA9"] = nullptr;  // é sorts after every ASCII key
    j["_"] = "x";
    j["o"] = json::object();
    EXPECT_EQ(gltfJsonText(j), "{\"B\":true,\"_\":\"x\",\"a\":[1,2.0],\"b\":1,\"o\":{},\"\xC3\xA9\":null}");
}

TEST(JsonText, StringEscapes) {
    EXPECT_EQ(gltfJsonText(json("a\"b\\c\n\t\x01/\xE4\xB8\xAD")), "\"a\\\"b\\\\c\\n\\t\\u0001/\xE4\xB8\xAD\"");
}

TEST(JsonText, StringsAndNumbersAsTheLibraryWritesThem) {
    // Every byte alone and between letters, as a value and as a key: the library's own text, or its
    // error; integers of every size as the library writes them; floats in the "%.15g" form.
    std::vector<std::string> strings = {"", "asset", "geometricError", "a b~", "\x7F", "\xC3\xA9t\xC3\xA9", "x\"y"};
    // The 256 byte values, each alone and between letters, cover control bytes as well as lone
    // bytes at or above 0x80 that are not valid UTF-8 by themselves.
    for (int b = 0; b < 256; ++b) {
        strings.push_back(std::string(1, char(b)));
        strings.push_back("ab" + std::string(1, char(b)) + "cd");
    }
    for (const std::string& s : strings) {
        SCOPED_TRACE(testing::PrintToString(s));
        std::string expected;
        bool throws = false;
        // The library's own dump is the reference; where it rejects a string with a type_error,
        // the writer must throw that same exception type instead of writing text.
        try {
            expected = json(s).dump();
        } catch (const json::type_error&) {
            throws = true;
        }
        if (throws) {
            EXPECT_THROW(gltfJsonText(json(s)), json::type_error);
            continue;
        }
        EXPECT_EQ(gltfJsonText(json(s)), expected);
        // The same string used as an object key must be escaped exactly as it was as a value.
        json keyed;
        keyed[s] = 1;
        EXPECT_EQ(gltfJsonText(keyed), "{" + expected + ":1}");
    }
    const int64_t integers[] = {0, 1, -1, 9, 10, -10, 123456789, std::numeric_limits<int64_t>::max(),
                                std::numeric_limits<int64_t>::min()};
    // Signed and unsigned extremes, including the int64 minimum and the uint64 maximum, must match
    // the library's integer text digit for digit.
    for (int64_t i : integers) EXPECT_EQ(gltfJsonText(json(i)), json(i).dump());
    for (uint64_t u : {uint64_t(0), uint64_t(7), uint64_t(1) << 63, std::numeric_limits<uint64_t>::max()})
        EXPECT_EQ(gltfJsonText(json(u)), json(u).dump());
    // A xorshift generator with a fixed seed makes the 20000 samples the same on every run.
    uint64_t bits = 0x9E3779B97F4A7C15ull;
    for (int k = 0; k < 20000; ++k) {
        bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
        double value;
        // Even steps reinterpret the raw 64 bits as a double, so NaNs, infinities, subnormals and
        // extreme exponents all turn up.
        std::memcpy(&value, &bits, sizeof value);
        // Odd steps take the top 44 bits as a non-negative integer divided by 1024. This gives
        // whole numbers and fractions of at most ten binary places, which exercise the ".0" suffix
        // and short decimals.
        if (k % 2) value = double(int64_t(bits >> 20)) / 1024.0;  // whole numbers and short fractions too
        std::string expected = "null";
        if (std::isfinite(value)) {
            // The expected text is the 15-digit form, with ".0" appended when it holds neither a
            // point nor an exponent: 3 gives "3" and then "3.0", while 1e-07 already has an
            // exponent and stays as it is.
            expected = QUVA::fifteenDigitText(value);
            if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
        }
        // ASSERT stops at the first mismatch and prints the value, so one bad sample gives one
        // failure rather than thousands.
        ASSERT_EQ(gltfJsonText(json(value)), expected) << value;
    }
}

// Four kinds of malformed UTF-8 must throw whether the string is a value, a key, or nested in an
// object inside an array, so the check reaches every depth.
TEST(JsonText, InvalidUtf8Throws) {
    const std::string bad[] = {"\xFF", "ab\xC3", "\xC0\xAF", "\xED\xA0\x80"};  // stray, cut, overlong, surrogate
    for (const auto& s : bad) {
        SCOPED_TRACE(testing::PrintToString(s));
        EXPECT_THROW(gltfJsonText(json(s)), json::type_error);
        json keyed;
        keyed[s] = 1;
        EXPECT_THROW(gltfJsonText(keyed), json::type_error);
        EXPECT_THROW(gltfJsonText(json::array({json::object({{"k", s}})})), json::type_error);
    }
}

// Nulls vanish from objects and arrays at any depth, but a container emptied by the removal is
// kept: "d":[null] becomes "d":[] and "f" becomes []. The already empty "e" stays, and the zero in
// "g" is not taken for null.
TEST(RemoveNullValues, AtEveryDepthAndEmptiedContainersStay) {
    json j = json::parse(R"({"a":null,"b":[1,null,{"c":null,"d":[null]}],"e":{},"f":[null,null],"g":0})");
    QUVA::Scene2Gltf::removeNullValues(j);
    EXPECT_EQ(gltfJsonText(j), R"({"b":[1,{"d":[]}],"e":{},"f":[],"g":0})");
}

// A default model writes only the asset with version "2.0"; a mesh with no primitives is written
// as an empty object rather than left out.
TEST(SerializeGltfModel, EmptyDocumentKeepsOnlyAsset) {
    tinygltf::Model model;
    EXPECT_EQ(writtenText(model), R"({"asset":{"version":"2.0"}})");
    model.meshes.emplace_back();  // a mesh without primitives
    EXPECT_EQ(writtenText(model), R"({"asset":{"version":"2.0"},"meshes":[{}]})");
}

// A buffer is written as its byte length alone; its name and URI never appear.
TEST(SerializeGltfModel, BufferIsItsByteLengthOnly) {
    tinygltf::Model model;
    tinygltf::Buffer buffer;
    buffer.name = "named";
    buffer.uri = "data.bin";
    buffer.data.resize(1234);
    model.buffers.push_back(buffer);
    // Here the length comes from the 1234 bytes held in data.
    EXPECT_EQ(writtenText(model), R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":1234}]})");
    // Bytes already streamed out: the recorded count is written.
    model.buffers[0].data.clear();
    // With data emptied, the integer in extras supplies the length instead.
    model.buffers[0].extras = tinygltf::Value(4321);
    EXPECT_EQ(writtenText(model), R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4321}]})");
}

// Each row writes one view straight from the serializer, without null removal. A zero offset is
// omitted, only the targets 34962 and 34963 are written while 12345 is dropped, and of the two
// strides 2 is dropped and 12 is written.
TEST(SerializeGltfModel, BufferViewForms) {
    struct Case {
        size_t offset;
        size_t stride;
        int target;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, R"({"buffer":0,"byteLength":12})"},
        {0, 0, 34962, R"({"buffer":0,"byteLength":12,"target":34962})"},
        {8, 0, 34963, R"({"buffer":0,"byteLength":12,"byteOffset":8,"target":34963})"},
        {4, 0, 12345, R"({"buffer":0,"byteLength":12,"byteOffset":4})"},
        {0, 2, 0, R"({"buffer":0,"byteLength":12})"},
        {0, 12, 34962, R"({"buffer":0,"byteLength":12,"byteStride":12,"target":34962})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tinygltf::Model model;
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteLength = 12;
        view.byteOffset = c.offset;
        view.byteStride = c.stride;
        view.target = c.target;
        model.bufferViews.push_back(view);
        json j;
        serializeGltfModel(model, j);
        EXPECT_EQ(gltfJsonText(j["bufferViews"][0]), c.text);
    }
}

// The normalized flag and a zero byteOffset are not written, whole bounds get ".0", and 1e21 keeps
// exponent form. The second accessor, with bufferView -1 and no bounds, loses its bufferView, min
// and max keys entirely; 5126 and 5123 are how the float and unsigned short component types
// appear.
TEST(SerializeGltfModel, AccessorForms) {
    tinygltf::Model model;
    tinygltf::Accessor position;
    position.bufferView = 0;
    position.byteOffset = 0;
    position.componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    position.count = 3;
    position.type = TINYGLTF_TYPE_VEC3;
    position.normalized = true;  // never written
    position.minValues = {0, -1.5, 2};
    position.maxValues = {1, 0.25, 1e21};
    model.accessors.push_back(position);
    tinygltf::Accessor dracoDecoded;  // view removed, no box
    dracoDecoded.bufferView = -1;
    dracoDecoded.byteOffset = 0;
    dracoDecoded.componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
    dracoDecoded.count = 6;
    dracoDecoded.type = TINYGLTF_TYPE_SCALAR;
    model.accessors.push_back(dracoDecoded);
    json j;
    serializeGltfModel(model, j);
    EXPECT_EQ(gltfJsonText(j["accessors"]),
              R"([{"bufferView":0,"componentType":5126,"count":3,"max":[1.0,0.25,1e+21],"min":[0.0,-1.5,2.0],"type":"VEC3"},)"
              R"({"componentType":5123,"count":6,"type":"SCALAR"}])");
}

// Builds one of every part and checks the complete text: top-level and nested keys come out in
// byte order, each part writes only the members shown, and extension values carry over except
// those the expected text lacks.
TEST(SerializeGltfModel, FullDocumentInKeyOrder) {
    tinygltf::Model model;
    tinygltf::Buffer buffer;
    buffer.extras = tinygltf::Value(40);
    model.buffers.push_back(buffer);
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteLength = 36;
    view.target = 34962;
    model.bufferViews.push_back(view);
    tinygltf::BufferView imageView;
    imageView.buffer = 0;
    imageView.byteOffset = 36;
    imageView.byteLength = 3;
    model.bufferViews.push_back(imageView);
    tinygltf::Accessor accessor;
    accessor.bufferView = 0;
    accessor.byteOffset = 0;
    accessor.componentType = 5126;
    accessor.count = 3;
    accessor.type = TINYGLTF_TYPE_VEC3;
    model.accessors.push_back(accessor);

    tinygltf::Primitive primitive;
    // Attributes are inserted out of order; the written object lists them by byte value, so
    // _BATCHID, starting with an underscore, comes after the uppercase names.
    primitive.attributes["_BATCHID"] = 1;
    primitive.attributes["TEXCOORD_0"] = 2;
    primitive.attributes["POSITION"] = 0;
    primitive.attributes["NORMAL"] = 3;
    primitive.indices = 4;
    primitive.material = 0;
    primitive.mode = 4;
    tinygltf::Value::Object draco;
    draco["bufferView"] = tinygltf::Value(5);
    draco["scale"] = tinygltf::Value(2.0);
    draco["empty"] = tinygltf::Value(tinygltf::Value::Object());
    // Of the four Draco members only bufferView and scale reach the output; the empty object and
    // the byte array are absent from the expected text.
    draco["bytes"] = tinygltf::Value(std::vector<unsigned char>{1, 2});
    primitive.extensions["KHR_draco_mesh_compression"] = tinygltf::Value(draco);
    tinygltf::Mesh mesh;
    mesh.primitives.push_back(primitive);
    model.meshes.push_back(mesh);

    tinygltf::Node node;
    node.mesh = 0;
    model.nodes.push_back(node);
    tinygltf::Scene scene;
    scene.nodes = {0};
    model.scenes.push_back(scene);
    // A defaultScene of 0 becomes the top-level "scene":0.
    model.defaultScene = 0;

    tinygltf::Image image;
    image.bufferView = 1;
    image.mimeType = "image/png";
    model.images.push_back(image);
    tinygltf::Sampler sampler;
    sampler.magFilter = 9729;
    sampler.minFilter = 9987;
    sampler.wrapS = 33071;
    sampler.wrapT = 10497;
    // The integer in extras is what appears as wrapR in the written sampler.
    sampler.extras = tinygltf::Value(10497);
    model.samplers.push_back(sampler);
    tinygltf::Texture texture;
    texture.sampler = 0;
    texture.source = 0;
    model.textures.push_back(texture);

    tinygltf::Material material;
    material.name = "not written";
    // Entries of values become members of pbrMetallicRoughness, while additionalValues become
    // members of the material itself; the material name is dropped.
    material.values["baseColorFactor"].number_array = {1, 0.5, 0.25, 1};
    // Entries of json_double_value are doubles, so texCoord 0 comes out as 0.0 even though index
    // is written as 3.
    material.values["baseColorTexture"].json_double_value = {{"index", 3}, {"texCoord", 0}};
    material.values["metallicFactor"].has_number_value = true;
    material.values["metallicFactor"].number_value = 0;
    material.values["roughnessFactor"].has_number_value = true;
    material.values["roughnessFactor"].number_value = 1;
    material.additionalValues["alphaMode"].string_value = "BLEND";
    material.additionalValues["doubleSided"].bool_value = true;
    // An extension holding a default Value is written as an empty object.
    material.extensions["KHR_materials_unlit"] = tinygltf::Value();
    model.materials.push_back(material);

    model.extensionsUsed = {"KHR_draco_mesh_compression", "KHR_techniques_webgl"};
    model.extensionsRequired = {"KHR_draco_mesh_compression"};
    tinygltf::Value::Object technique;
    technique["programs"] = tinygltf::Value(tinygltf::Value::Array{tinygltf::Value(tinygltf::Value::Object{
        {"fragmentShader", tinygltf::Value(1)}, {"vertexShader", tinygltf::Value(0)}})});
    technique["flag"] = tinygltf::Value(true);
    technique["label"] = tinygltf::Value(std::string("x"));
    // The null element survives serialization, but removeNullValues drops it, leaving [0.5].
    technique["list"] = tinygltf::Value(tinygltf::Value::Array{tinygltf::Value(), tinygltf::Value(0.5)});
    model.extensions["KHR_techniques_webgl"] = tinygltf::Value(technique);
    // The generator string appears inside asset, next to the version.
    model.asset.generator = "morvek";

    EXPECT_EQ(writtenText(model),
              "{\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}],"
              "\"asset\":{\"generator\":\"morvek\",\"version\":\"2.0\"},"
              "\"bufferViews\":[{\"buffer\":0,\"byteLength\":36,\"target\":34962},"
              "{\"buffer\":0,\"byteLength\":3,\"byteOffset\":36}],"
              "\"buffers\":[{\"byteLength\":40}],"
              "\"extensions\":{\"KHR_techniques_webgl\":{\"flag\":true,\"label\":\"x\",\"list\":[0.5],"
              "\"programs\":[{\"fragmentShader\":1,\"vertexShader\":0}]}},"
              "\"extensionsRequired\":[\"KHR_draco_mesh_compression\"],"
              "\"extensionsUsed\":[\"KHR_draco_mesh_compression\",\"KHR_techniques_webgl\"],"
              "\"images\":[{\"bufferView\":1,\"mimeType\":\"image/png\"}],"
              "\"materials\":[{\"alphaMode\":\"BLEND\",\"doubleSided\":true,"
              "\"extensions\":{\"KHR_materials_unlit\":{}},"
              "\"pbrMetallicRoughness\":{\"baseColorFactor\":[1.0,0.5,0.25,1.0],"
              "\"baseColorTexture\":{\"index\":3,\"texCoord\":0.0},\"metallicFactor\":0.0,\"roughnessFactor\":1.0}}],"
              "\"meshes\":[{\"primitives\":[{\"attributes\":{\"NORMAL\":3,\"POSITION\":0,\"TEXCOORD_0\":2,\"_BATCHID\":1},"
              "\"extensions\":{\"KHR_draco_mesh_compression\":{\"bufferView\":5,\"scale\":2.0}},"
              "\"indices\":4,\"material\":0,\"mode\":4}]}],"
              "\"nodes\":[{\"mesh\":0}],"
              "\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,\"wrapR\":10497,\"wrapS\":33071,\"wrapT\":10497}],"
              "\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
              "\"textures\":[{\"sampler\":0,\"source\":0}]}");
}

// Covers parts with their optional members unset. Nodes, scenes and textures become empty objects,
// and an image with a URI keeps only the URI and drops its bufferView. A default sampler writes -1
// filters and 10497 for every wrap, a primitive writes no indices or material, and with no default
// scene the top-level scene key is absent.
TEST(SerializeGltfModel, PartsWithoutOptionalMembers) {
    tinygltf::Model model;
    model.nodes.emplace_back();     // no mesh
    model.scenes.emplace_back();    // no nodes
    model.textures.emplace_back();  // no sampler, no source
    tinygltf::Image uriImage;
    uriImage.uri = "a.png";
    uriImage.bufferView = 2;
    model.images.push_back(uriImage);
    model.samplers.emplace_back();  // wrapR defaults to REPEAT
    tinygltf::Primitive primitive;  // no indices, no material
    primitive.attributes["POSITION"] = 0;
    primitive.mode = 4;
    model.meshes.emplace_back();
    model.meshes[0].primitives.push_back(primitive);
    json j;
    serializeGltfModel(model, j);
    QUVA::Scene2Gltf::removeNullValues(j);
    EXPECT_EQ(gltfJsonText(j["nodes"]), "[{}]");
    EXPECT_EQ(gltfJsonText(j["scenes"]), "[{}]");
    EXPECT_EQ(gltfJsonText(j["textures"]), "[{}]");
    EXPECT_EQ(gltfJsonText(j["images"]), R"([{"uri":"a.png"}])");
    EXPECT_EQ(gltfJsonText(j["samplers"]),
              R"([{"magFilter":-1,"minFilter":-1,"wrapR":10497,"wrapS":10497,"wrapT":10497}])");
    EXPECT_EQ(gltfJsonText(j["meshes"]), R"([{"primitives":[{"attributes":{"POSITION":0},"mode":4}]}])");
    EXPECT_FALSE(j.contains("scene"));
}
