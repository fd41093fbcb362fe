// Technique materials: the "KHR_techniques_webgl" document extension with the built-in shaders in
// buffer 0, technique materials of lit and unlit tiles, and the shader sources themselves.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/GltfWriter.h"
#include "encoding/TechniqueShaders.h"
#include "encoding/TechniqueTemplates.h"
#include "packed_tile.h"
#include "tile_files.h"

using nlohmann::json;
using namespace QUVA;
using namespace packedtile;

namespace {

// Expected text of the single technique that an unlit tile writes, compared whole against the
// writer's output. Keys appear in sorted order, as the writer's text form gives them, so any
// change to the attributes, states or uniforms that the writer declares must be made here too.
const char* const kUnlitTechnique =
    R"({"attributes":{"a_batchid":{"semantic":"_BATCHID","type":5126},"a_position":{"semantic":"POSITION","type":35665},)"
    R"("a_texcoord0":{"semantic":"TEXCOORD_0","type":35664}},"program":0,"states":{"enable":[2884,2929]},)"
    R"("uniforms":{"u_diffuse":{"type":35678},"u_modelViewMatrix":{"semantic":"MODELVIEW","type":35676},)"
    R"("u_projectionMatrix":{"semantic":"PROJECTION","type":35676}}})";

// The lit counterpart adds a NORMAL attribute and colour, light and shininess uniforms. Here the
// texture travels as u_texImage, while u_diffuse becomes a colour uniform.
const char* const kLitTechnique =
    R"({"attributes":{"a_batchId":{"semantic":"_BATCHID","type":5126},"a_normal":{"semantic":"NORMAL","type":35665},)"
    R"("a_position":{"semantic":"POSITION","type":35665},"a_texcoord0":{"semantic":"TEXCOORD_0","type":35664}},)"
    R"("program":0,"states":{"enable":[2884,2929]},"uniforms":{"u_ambient":{"type":35666},"u_diffuse":{"type":35666},)"
    R"("u_light":{"type":5126},"u_modelViewMatrix":{"semantic":"MODELVIEW","type":35676},)"
    R"("u_normalMatrix":{"semantic":"MODELVIEWINVERSETRANSPOSE","type":35675},)"
    R"("u_projectionMatrix":{"semantic":"PROJECTION","type":35676},"u_shininess":{"type":5126},)"
    R"("u_specular":{"type":35666},"u_texImage":{"type":35678}}})";

// A tile of one input asking for the built-in shaders: textured meshes on materials 0 and 1,
// material 1 blended and double sided, material 2 untextured.
std::shared_ptr<SubScenePacker> techniqueTile(bool nolight) {
    auto packer = emptyPacker();
    // The buffer-view numbers asserted in the tests below depend on these three meshes and their
    // texturing: eleven primitive views, then the shaders, then the image.
    packer->packedMeshes = {fanMesh(3, true, true, 0), fanMesh(4, true, true, 1), fanMesh(3, false, true, 2)};
    packer->packedMaterials = {material(0.25, 0.5, 0.75, 1, 0), material(0.5, 0.5, 0.5, 0.5, 0, false, true),
                               material(0, 0, 0, 1)};
    // Only one ambient channel and one specular channel are set. The lit test can then see exactly
    // where they land: u_ambient [0.125,0,0,1] and u_specular [0,0,0.75,1].
    packer->packedMaterials[0]->ambient[0] = 0.125;
    packer->packedMaterials[0]->specular[2] = 0.75;
    // Every material asks for the built-in shaders; nolight picks the pair. The unlit test (true)
    // expects the unlit sources, and the lit test (false) expects the lit ones.
    for (auto& m : packer->packedMaterials) {
        m->customShader = true;
        m->nolight = nolight;
    }
    // There is one texture, so both textured materials refer to texture index 0.
    packer->textures = {texture(true)};
    return packer;
}

// The text of a written JSON value in the writer's form.
std::string textOf(const json& value) { return gltfJsonText(value); }

}  // namespace

TEST(Technique, UnlitTileWritesShadersProgramTechniqueAndMaterials) {
    const Exported e = exportTile(techniqueTile(true));
    const json& doc = e.doc;
    // Required: the materials have no form without the extension.
    EXPECT_EQ(doc["extensionsRequired"], json::array({"KHR_techniques_webgl"}));
    EXPECT_EQ(doc["extensionsUsed"], json::array({"KHR_techniques_webgl"}));

    // Primitives: untextured mesh views 0-2, textured meshes 3-6 and 7-10; shaders 11, 12; image 13.
    const auto& extension = doc["extensions"]["KHR_techniques_webgl"];
    // One program joins the two shader entries by their positions in the shaders array: vertex at
    // 0, fragment at 1.
    EXPECT_EQ(textOf(extension["programs"]), R"([{"fragmentShader":1,"vertexShader":0}])");
    EXPECT_EQ(textOf(extension["shaders"]), R"([{"bufferView":11,"type":35633},{"bufferView":12,"type":35632}])");
    EXPECT_EQ(textOf(extension["techniques"]), std::string("[") + kUnlitTechnique + "]");
    // The view's bytes must equal the built-in source exactly, with nothing added or trimmed.
    EXPECT_EQ(viewBytes(e, 11), unlitVertexShader);
    EXPECT_EQ(viewBytes(e, 12), unlitFragmentShader);

    const auto& materials = doc["materials"];
    ASSERT_EQ(materials.size(), 3u);
    EXPECT_EQ(textOf(materials[0]),
              R"({"alphaMode":"OPAQUE","doubleSided":false,"emissiveFactor":[0.0,0.0,0.0],)"
              R"("extensions":{"KHR_techniques_webgl":{"technique":0,"values":{"u_diffuse":{"index":0,"texCoord":0}}}}})");
    EXPECT_EQ(textOf(materials[1]),
              R"({"alphaMode":"BLEND","doubleSided":true,"emissiveFactor":[0.0,0.0,0.0],)"
              R"("extensions":{"KHR_techniques_webgl":{"technique":0,"values":{"u_diffuse":{"index":0,"texCoord":0}}}}})");
    // Untextured: no texture value (an index of -1 would be no texture at all).
    EXPECT_EQ(textOf(materials[2]), R"({"alphaMode":"OPAQUE","doubleSided":false,"emissiveFactor":[0.0,0.0,0.0],)"
                                    R"("extensions":{"KHR_techniques_webgl":{"technique":0}}})");
    // Technique materials replace the PBR block rather than sitting beside it.
    for (const auto& m : materials) EXPECT_FALSE(m.contains("pbrMetallicRoughness"));

    // Passing true also has the validator check a copy of the tile in which the extension is no
    // longer required.
    tiletest::expectValidTile(tiletest::writeTileFile("technique_unlit.glb", glbOf(e)), true);
}

TEST(Technique, LitTileWritesLitPairAndColourValues) {
    const Exported e = exportTile(techniqueTile(false));
    const auto& extension = e.doc["extensions"]["KHR_techniques_webgl"];
    EXPECT_EQ(textOf(extension["techniques"]), std::string("[") + kLitTechnique + "]");
    // The views are found through the shaders array, so this check does not depend on fixed view
    // numbers.
    EXPECT_EQ(viewBytes(e, extension["shaders"][0]["bufferView"].get<int>()), litVertexShader);
    EXPECT_EQ(viewBytes(e, extension["shaders"][1]["bufferView"].get<int>()), litFragmentShader);
    // The technique's NORMAL is declared although no primitive has one.
    for (const auto& p : e.doc["meshes"][0]["primitives"]) EXPECT_FALSE(p["attributes"].contains("NORMAL"));

    const auto& materials = e.doc["materials"];
    // Diffuse comes from material(0.25, 0.5, 0.75, 1), ambient and specular come from the single
    // channels set in techniqueTile, and the texture appears as u_texImage.
    EXPECT_EQ(textOf(materials[0]),
              R"({"alphaMode":"OPAQUE","doubleSided":false,"emissiveFactor":[0.0,0.0,0.0],)"
              R"("extensions":{"KHR_techniques_webgl":{"technique":0,"values":{"u_ambient":[0.125,0.0,0.0,1.0],)"
              R"("u_diffuse":[0.25,0.5,0.75,1.0],"u_emissive":[0,0,0,1],"u_light":1,"u_shinniness":0,)"
              R"("u_specular":[0.0,0.0,0.75,1.0],"u_texImage":{"index":0,"texCoord":0}}}}})");
    EXPECT_EQ(materials[1]["alphaMode"], "BLEND");
    EXPECT_EQ(materials[1]["doubleSided"], true);
    // The white rule applies before the colours are written; untextured gives no u_texImage.
    const auto& untextured = materials[2]["extensions"]["KHR_techniques_webgl"]["values"];
    // Material 2 was packed with colour 0,0,0 but writes white diffuse.
    EXPECT_EQ(textOf(untextured["u_diffuse"]), "[1.0,1.0,1.0,1.0]");
    EXPECT_FALSE(untextured.contains("u_texImage"));

    tiletest::expectValidTile(tiletest::writeTileFile("technique_lit.glb", glbOf(e)), true);
}

TEST(Technique, ShaderViewsHaveNoTargetAndImagesFollowTheTextDirectly) {
    const Exported e = exportTile(techniqueTile(true));
    const auto& views = e.doc["bufferViews"];
    // 14 views: 11 for primitives (0-10), 2 for shaders (11, 12) and 1 for the image (13).
    ASSERT_EQ(views.size(), 14u);
    const auto& vertex = views[11];
    const auto& fragment = views[12];
    const auto& image = views[13];
    EXPECT_FALSE(vertex.contains("target"));
    EXPECT_FALSE(fragment.contains("target"));
    EXPECT_EQ(vertex["byteLength"], unlitVertexShader.size());
    // The shader texts and the image are packed back to back, with no padding between them.
    EXPECT_EQ(fragment["byteOffset"], vertex["byteOffset"].get<size_t>() + unlitVertexShader.size());
    EXPECT_EQ(image["byteOffset"], fragment["byteOffset"].get<size_t>() + unlitFragmentShader.size());
    // The shaders follow the padded primitive blocks.
    const auto& lastIndices = views[10];
    // The vertex shader starts at the end of view 10, rounded up to a multiple of 4. For example,
    // a last index view at offset 1000 with length 2 ends at 1002, and (1002+3)/4*4 = 1004.
    EXPECT_EQ(vertex["byteOffset"], (lastIndices["byteOffset"].get<size_t>() + lastIndices["byteLength"].get<size_t>() + 3) / 4 * 4);
    EXPECT_EQ(e.doc["images"][0]["bufferView"], 13);
    // The image view points at the image's own leading bytes, not at shader text.
    EXPECT_EQ(e.bin.substr(image["byteOffset"].get<size_t>(), 2), "\xFF\xD8");
}

TEST(Technique, TileWithoutCustomShaderHasNoTechnique) {
    auto plain = techniqueTile(true);
    // The same tile with every customShader cleared serves as the baseline.
    for (auto& m : plain->packedMaterials) m->customShader = false;
    const Exported e = exportTile(plain);
    EXPECT_EQ(e.text.find("KHR_techniques_webgl"), std::string::npos);
    EXPECT_FALSE(e.doc.contains("extensionsUsed"));
    EXPECT_FALSE(e.doc.contains("extensions"));
    // 12 views are the 11 primitive views plus the image; no shader views are written.
    EXPECT_EQ(e.doc["bufferViews"].size(), 12u);
    EXPECT_EQ(e.bin.find("precision highp float;"), std::string::npos);
    for (const auto& m : e.doc["materials"]) EXPECT_TRUE(m.contains("pbrMetallicRoughness"));
}

TEST(Technique, JsonToExtensionValue) {
    struct Case {
        const char* json;
        const char* written;  // "" when it converts to nothing
    };
    // Nulls, empty objects and empty arrays drop out recursively. A container left empty by this,
    // such as {"a":{"b":{}},"c":[null]}, drops too. Numbers keep their form: 1 stays 1 and 1.0
    // stays 1.0.
    const Case cases[] = {
        {"1", "1"},
        {"1.0", "1.0"},
        {"-7", "-7"},
        {R"("text")", R"("text")"},
        {"true", "true"},
        {"null", ""},
        {"{}", ""},
        {"[]", ""},
        {R"({"a":{"b":{}},"c":[null]})", ""},
        {R"({"bufferView":6,"type":35633,"extras":{"_pipeline":{}}})", R"({"bufferView":6,"type":35633})"},
        {R"([0,0.5,null,[],"x"])", R"([0,0.5,"x"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        tinygltf::Model model;
        model.extensions["X"] = extensionValue(json::parse(c.json));
        json written;
        serializeGltfModel(model, written);
        // The writer gives {} for a value that converts to nothing.
        EXPECT_EQ(textOf(written["extensions"]["X"]), *c.written ? c.written : "{}");
        // A value that converts to nothing is stored as NULL_TYPE, and only such a value is.
        EXPECT_EQ(model.extensions["X"].Type() == tinygltf::NULL_TYPE, !*c.written);
    }
}

// The built-in sources are valid GLSL ES 1.00 (checked with the reference compiler when present).
TEST(Technique, ShadersCompileAsGlslEs100) {
    // The compile check is optional: without the validator on PATH the test is skipped rather than
    // failed.
    if (std::system("command -v glslangValidator > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "glslangValidator not installed";
    const auto dir = tilechecks::scratchRoot() / "technique-shaders";
    std::filesystem::create_directories(dir);
    struct Source {
        const char* file;
        const std::string* text;
    };
    for (const Source s : {Source{"unlit.vert", &unlitVertexShader}, Source{"unlit.frag", &unlitFragmentShader},
                           Source{"lit.vert", &litVertexShader}, Source{"lit.frag", &litFragmentShader}}) {
        SCOPED_TRACE(s.file);
        // rfind with position 0 is a prefix test. Each source must begin with two newlines
        // followed by the precision statement.
        EXPECT_EQ(s.text->rfind("\n\nprecision highp float;", 0), 0u);
        const auto path = dir / s.file;
        // The version line is prepended here, so the sources do not carry a #version directive of
        // their own.
        std::ofstream(path) << "#version 100\n" << *s.text;
        // The validator's output goes to a .log file beside the source, and that file is printed
        // when the exit status is nonzero.
        const std::string command = "glslangValidator '" + path.string() + "' > '" + path.string() + ".log' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << std::ifstream(path.string() + ".log").rdbuf();
    }
}
