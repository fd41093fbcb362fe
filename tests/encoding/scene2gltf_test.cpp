// The glTF document of a packed tile: primitive order, views and accessors, index width,
// textures, materials, what the builder leaves in the packer, and a round trip through a b3dm.

#include <algorithm>
#include <functional>
#include <vector>
#include <cmath>
#include <fstream>
#include <cstring>
#include <limits>
#include <sstream>

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "encoding/B3dm.h"
#include "encoding/Scene2Gltf.h"
#include "output/SceneOutputConfig.h"
#include "tiling/PackedMesh.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

#include "four_threads.h"
#include "packed_tile.h"
#include "tile_files.h"

using nlohmann::json;
using namespace QUVA;

using namespace packedtile;

// Two meshes, the textured one listed first, each get their vertex data written as separate views.
// The untextured mesh's primitive and views come first in the document and the buffer, and the
// atlas image follows all of them.
TEST(Scene2Gltf, UntexturedPrimitivesFirstWithTheirViewsAndAccessors) {
    auto packer = emptyPacker();
    packer->packedMeshes = {fanMesh(3, true, true, 0), fanMesh(3, false, true, 1)};
    packer->packedMaterials = {material(1, 1, 1, 1, 0), material(0.5, 0.5, 0.5, 1)};
    packer->textures = {texture(true)};
    const Exported e = exportTile(packer);
    const json& doc = e.doc;

    // Untextured mesh: views 0-2; textured: views 3-6; image: view 7.
    const auto& primitives = doc["meshes"][0]["primitives"];
    ASSERT_EQ(primitives.size(), 2u);
    // The untextured mesh, second in packedMeshes, is primitive 0 and keeps material 1. Each
    // mesh's accessors are numbered positions, batch ids, texture coordinates, then indices.
    EXPECT_EQ(primitives[0].dump(), R"({"attributes":{"POSITION":0,"_BATCHID":1},"indices":2,"material":1,"mode":4})");
    EXPECT_EQ(primitives[1].dump(),
              R"({"attributes":{"POSITION":3,"TEXCOORD_0":5,"_BATCHID":4},"indices":6,"material":0,"mode":4})");
    struct View {
        size_t offset, length;
        int target;  // 0: none
    };
    // Three vertices give 36 bytes of positions and 12 of batch ids, stored as 4-byte floats.
    // Three 2-byte indices give 6 bytes, padded so the next view starts at 56. The textured mesh
    // adds 24 bytes of coordinates, and its indices end at 134, padded to 136, where the image
    // begins.
    const View views[] = {{0, 36, 34962},  {36, 12, 34962},  {48, 6, 34963},   {56, 36, 34962},
                          {92, 12, 34962}, {104, 24, 34962}, {128, 6, 34963}};
    ASSERT_EQ(doc["bufferViews"].size(), 8u);
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const auto& v = doc["bufferViews"][i];
        EXPECT_EQ(v["buffer"], 0);
        EXPECT_EQ(v.value("byteOffset", size_t(0)), views[i].offset);
        EXPECT_EQ(v["byteLength"], views[i].length);
        EXPECT_EQ(v.value("target", 0), views[i].target);
        // Each accessor has a view of its own with the same index, so none needs a byteOffset.
        EXPECT_EQ(doc["accessors"][i]["bufferView"], i);
        EXPECT_FALSE(doc["accessors"][i].contains("byteOffset"));
        EXPECT_FALSE(doc["accessors"][i].contains("normalized"));
    }
    const auto& imageView = doc["bufferViews"][7];
    EXPECT_EQ(imageView["byteOffset"], 136);
    EXPECT_FALSE(imageView.contains("target"));  // glTF forbids a target on an image's view
    EXPECT_EQ(doc["images"].dump(), R"([{"bufferView":7,"mimeType":"image/jpeg"}])");
    EXPECT_EQ(doc["buffers"][0]["byteLength"], e.bin.size());
    // The buffer ends with the image padded to a multiple of 4: an image of 631 bytes would end
    // the buffer at 768.
    EXPECT_EQ(e.bin.size(), 136 + (imageView["byteLength"].get<size_t>() + 3) / 4 * 4);
    EXPECT_NE(e.bin.substr(0, 2), "\xFF\xD8") << "image bytes follow the primitives";
    EXPECT_EQ(e.bin.substr(136, 2), "\xFF\xD8");

    // Searches the raw text because a parsed value would not show number forms. Float box corners
    // are widened to double and written with 15 significant digits, so the cosine that rounds near
    // -0.5 in float reads -0.500000059604645, and z runs from 0.0 to 0.5.
    EXPECT_NE(e.text.find(R"({"bufferView":0,"componentType":5126,"count":3,"max":[1.0,0.866025388240814,0.5],)"
                          R"("min":[-0.500000059604645,-0.866025447845459,0.0],"type":"VEC3"})"),
              std::string::npos);
    // Batch ids are written as float scalars, and only the position accessor carries min and max.
    EXPECT_EQ(doc["accessors"][1].dump(), R"({"bufferView":1,"componentType":5126,"count":3,"type":"SCALAR"})");
    EXPECT_EQ(doc["accessors"][5].dump(), R"({"bufferView":5,"componentType":5126,"count":3,"type":"VEC2"})");
    // Three vertices need only 16-bit indices, written as component type 5123.
    EXPECT_EQ(doc["accessors"][6].dump(), R"({"bufferView":6,"componentType":5123,"count":3,"type":"SCALAR"})");
    EXPECT_EQ(doc["nodes"].dump(), R"([{"mesh":0}])");
    EXPECT_EQ(doc["scenes"].dump(), R"([{"nodes":[0]}])");
    EXPECT_EQ(doc["scene"], 0);
    EXPECT_EQ(doc["asset"].dump(), R"({"generator":"morvek","version":"2.0"})");
    // No space anywhere in the text shows that it was written compactly.
    EXPECT_EQ(e.text.find(' '), std::string::npos);

    // Frames the export as a GLB, writes it to a file and checks that file as a tile.
    tiletest::expectValidTile(tiletest::writeTileFile("untextured_first.glb", glbOf(e)));
}

// A mesh gets 32-bit indices only once it has 65536 vertices; at 65535 it stays at 16 bits. With
// no batch ids or coordinates, accessor and view 1 hold the indices.
TEST(Scene2Gltf, IndexWidthFollowsVertexCount) {
    struct Case {
        uint32_t vertices;
        int componentType;
        size_t indexBytes;
    };
    for (const Case c : {Case{65535, 5123, 2}, Case{65536, 5125, 4}}) {
        SCOPED_TRACE(c.vertices);
        auto packer = emptyPacker();
        auto mesh = fanMesh(c.vertices, false, false, 0);
        // Copied before export, because export empties the mesh's arrays.
        const std::vector<uint32_t> indices = mesh->indices;
        packer->packedMeshes = {mesh};
        packer->packedMaterials = {material(1, 1, 1, 1)};
        const Exported e = exportTile(packer);
        const auto& accessor = e.doc["accessors"][1];
        EXPECT_EQ(accessor["componentType"], c.componentType);
        EXPECT_EQ(accessor["count"], indices.size());
        // 65535 vertices give 65533 triangles, which is 196599 indices, or 393198 bytes at 2 bytes
        // each.
        EXPECT_EQ(e.doc["bufferViews"][1]["byteLength"], indices.size() * c.indexBytes);
        if (c.indexBytes == 2)
            EXPECT_EQ(viewData<uint16_t>(e, 1), std::vector<uint16_t>(indices.begin(), indices.end()));
        else
            EXPECT_EQ(viewData<uint32_t>(e, 1), indices);
        tiletest::expectValidTile(
            tiletest::writeTileFile("indices_" + std::to_string(c.vertices) + ".glb", glbOf(e)));
    }
}

// Each case exports one material with no meshes and compares the written material as parsed JSON.
TEST(Scene2Gltf, MaterialsWhiteRuleBlendAndDoubleSided) {
    struct Case {
        const char* name;
        std::shared_ptr<PackedMaterial> packed;
        const char* written;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A black diffuse is replaced by opaque white, and an alpha below 1, such as 0.999, turns on
    // BLEND while NaN does not. A texture with alpha turns on BLEND with alpha 1, and doubleSided
    // is written only when set.
    const Case cases[] = {
        {"black becomes white, alpha too", material(0, 0, 0, 0.5),
         R"({"pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0}})"},
        {"translucent", material(0.25, 0.5, 1, 0.999),
         R"({"alphaMode":"BLEND","pbrMetallicRoughness":{"baseColorFactor":[0.25,0.5,1.0,0.999],"metallicFactor":0.0,"roughnessFactor":1.0}})"},
        {"NaN alpha does not blend", material(0.25, 0.5, 1, nan),
         R"({"pbrMetallicRoughness":{"baseColorFactor":[0.25,0.5,1.0,null],"metallicFactor":0.0,"roughnessFactor":1.0}})"},
        {"texture with alpha", material(1, 1, 1, 1, 0, true),
         R"({"alphaMode":"BLEND","pbrMetallicRoughness":{"baseColorFactor":[1.0,1.0,1.0,1.0],"baseColorTexture":{"index":0,"texCoord":0.0},"metallicFactor":0.0,"roughnessFactor":1.0}})"},
        {"double sided", material(0.1, 0, 0, 1, -1, false, true),
         R"({"doubleSided":true,"pbrMetallicRoughness":{"baseColorFactor":[0.1,0.0,0.0,1.0],"metallicFactor":0.0,"roughnessFactor":1.0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packer = emptyPacker();
        packer->packedMaterials = {c.packed};
        // Every case sees the same 32-bit texture at index 0, used only by the material that names
        // it.
        packer->textures = {texture(true, 32)};
        std::stringstream bin;
        std::string text;
        SceneOutputConfig config;
        ASSERT_TRUE(exportGltf(config, packer, bin, text));
        // NaN is written as null; null removal ran on the document before it became text.
        EXPECT_EQ(json::parse(text)["materials"][0], json::parse(c.written));
    }
    // The white rule is written back into the packed material.
    auto packer = emptyPacker();
    auto black = material(0, 0, 0, 0.25);
    packer->packedMaterials = {black};
    // Called here only for its effect on the packed material.
    exportTile(packer);
    EXPECT_EQ(black->diffuse[3], 1.0);
    EXPECT_EQ(black->diffuse[0], 1.0);
}

// The atlas gets a sampler that clamps both directions, and the single resized texture gets one
// that repeats them; wrapR 10497 appears on both. Each texture uses the sampler with its own
// index, and the 32-bit texture is written as PNG.
TEST(Scene2Gltf, SamplersFollowWrapAndCrnSwitch) {
    auto packer = emptyPacker();
    packer->packedMeshes = {fanMesh(4, true, false, 0), fanMesh(4, true, false, 1)};
    packer->packedMaterials = {material(1, 1, 1, 1, 0), material(1, 1, 1, 1, 1, true)};
    packer->textures = {texture(true), texture(false, 32)};
    const Exported e = exportTile(packer);
    EXPECT_EQ(e.doc["samplers"].dump(),
              R"([{"magFilter":9729,"minFilter":9987,"wrapR":10497,"wrapS":33071,"wrapT":33071},)"
              R"({"magFilter":9729,"minFilter":9987,"wrapR":10497,"wrapS":10497,"wrapT":10497}])");
    EXPECT_EQ(e.doc["textures"].dump(), R"([{"sampler":0,"source":0},{"sampler":1,"source":1}])");
    EXPECT_EQ(e.doc["images"][1]["mimeType"], "image/png");
    tiletest::expectValidTile(tiletest::writeTileFile("two_textures.glb", glbOf(e)));

    // With CRN on, the minification filter becomes 9729, the same value as the magnification
    // filter.
    auto crnPacker = emptyPacker();
    crnPacker->textures = {texture(true)};
    const Exported crn = exportTile(crnPacker, true);
    EXPECT_EQ(crn.doc["samplers"][0]["minFilter"], 9729);
}

// Textures without an image, with pixels the encoder rejects, or not existing at all are left out.
// The two that remain are renumbered 0 and 1, so material 3, which named texture 3, points at
// texture 1.
TEST(Scene2Gltf, SkippedTexturesLeaveTheirMaterialsUntextured) {
    auto packer = emptyPacker();
    auto unencodable = std::make_shared<TexturePacker>(4, 4);  // JPEG cannot hold complex pixels
    unencodable->image.reset(FreeImage_AllocateT(FIT_COMPLEX, 4, 4));
    unencodable->hasAlpha = false;
    packer->textures = {texture(true), std::make_shared<TexturePacker>(16, 16) /* no image */, unencodable,
                        texture(false)};
    packer->packedMaterials = {material(1, 1, 1, 1, 0), material(1, 1, 1, 1, 1), material(1, 1, 1, 1, 2),
                               material(1, 1, 1, 1, 3), material(1, 1, 1, 1, 7 /* no such texture */)};
    const Exported e = exportTile(packer);
    EXPECT_EQ(e.doc["images"].size(), 2u);
    EXPECT_EQ(e.doc["samplers"].size(), 2u);
    EXPECT_EQ(e.doc["textures"].dump(), R"([{"sampler":0,"source":0},{"sampler":1,"source":1}])");
    const auto textureOf = [&](int m) {
        const auto& pbr = e.doc["materials"][m]["pbrMetallicRoughness"];
        return pbr.contains("baseColorTexture") ? pbr["baseColorTexture"]["index"].get<int>() : -1;
    };
    EXPECT_EQ(textureOf(0), 0);
    EXPECT_EQ(textureOf(1), -1);
    EXPECT_EQ(textureOf(2), -1);
    EXPECT_EQ(textureOf(3), 1);
    EXPECT_EQ(textureOf(4), -1);
    // After export, every texture packer has released its image and emptied its data, skipped ones
    // included.
    for (const auto& t : packer->textures) {
        EXPECT_FALSE(t->image);
        EXPECT_TRUE(t->data.empty());
    }
}

// Images encoded side by side on the tile's threads come out as one after the other: the same
// document and buffer, skipped images included, with and without CRN.
TEST(Scene2Gltf, ImagesEncodedSideBySideKeepTheirOrder) {
    // Builds nine textures that mix atlas and single forms (i % 3) and 24 and 32 bits (i % 2),
    // with one imageless slot at 4. Each is filled with a pattern that differs per texture, so
    // their encoded bytes differ too.
    auto tile = [](bool sideBySide) {
        auto packer = emptyPacker();
        for (int i = 0; i < 9; ++i) {
            if (i == 4) {
                packer->textures.push_back(std::make_shared<TexturePacker>(16, 16));  // no image
                continue;
            }
            auto t = texture(i % 3 != 0, i % 2 ? 32 : 24);
            for (unsigned y = 0; y < 16; ++y) {
                BYTE* row = FreeImage_GetScanLine(t->image.get(), int(y));
                // FreeImage_GetLine gives the bytes in a row, so every byte of both 24-bit and
                // 32-bit rows is filled.
                for (unsigned x = 0; x < FreeImage_GetLine(t->image.get()); ++x) row[x] = BYTE(x * 5 + y * 11 + i * 29);
            }
            packer->textures.push_back(t);
        }
        for (int m = 0; m < 9; ++m) {
            packer->packedMeshes.push_back(fanMesh(5, true, false, m));
            packer->packedMaterials.push_back(material(1, 1, 1, 1, m));
        }
        // Only this differs between the two tiles: image encoding runs through the four-thread
        // parallelFor.
        if (sideBySide)
            packer->parallelFor = testsupport::onFourThreads;
        return packer;
    };
    for (bool crn : {false, true}) {
        SCOPED_TRACE(crn);
        const Exported one = exportTile(tile(false), crn);
        const Exported side = exportTile(tile(true), crn);
        // Eight images, because the imageless texture is skipped.
        EXPECT_EQ(one.doc["images"].size(), 8u);
        EXPECT_EQ(side.text, one.text);
        EXPECT_TRUE(side.bin == one.bin);
    }
}

// An empty packer gives no meshes, accessors, views or buffers and an empty binary, yet it still
// writes a node and scene 0.
TEST(Scene2Gltf, EmptyTileAndEmptyPackedMeshes) {
    auto packer = emptyPacker();
    const Exported empty = exportTile(packer);
    // No mesh without a primitive and no buffer without a byte: glTF allows neither.
    EXPECT_EQ(empty.text, R"({"asset":{"generator":"morvek","version":"2.0"},"nodes":[{}],"scene":0,)"
                          R"("scenes":[{"nodes":[0]}]})");
    EXPECT_TRUE(empty.bin.empty());

    // Meshes without positions or without indices give no primitive and no bytes.
    auto noIndices = fanMesh(3, false, false, 0);
    noIndices->indices.clear();
    auto noPositions = fanMesh(3, true, false, 0);
    noPositions->positions.clear();
    packer = emptyPacker();
    // Only the middle mesh has both positions and indices, giving 36 bytes of positions plus 6
    // bytes of indices padded to 8.
    packer->packedMeshes = {noIndices, fanMesh(3, false, false, 0), noPositions};
    packer->packedMaterials = {material(1, 1, 1, 1)};
    const Exported e = exportTile(packer);
    EXPECT_EQ(e.doc["meshes"][0]["primitives"].size(), 1u);
    EXPECT_EQ(e.doc["accessors"].size(), 2u);
    EXPECT_EQ(e.bin.size(), 36u + 8u);
    tiletest::expectValidTile(tiletest::writeTileFile("empty_meshes_skipped.glb", glbOf(e)));
}

// Normals and colors join the attributes, with colors written as one 32-bit unsigned value per
// vertex. After export, every vertex array, the indices, and the texture's image and data are
// empty.
TEST(Scene2Gltf, PackedArraysAreConsumed) {
    auto packer = emptyPacker();
    auto mesh = fanMesh(5, true, true, 0);
    mesh->normals.assign(5, {0, 0, 1});
    mesh->colors.assign(5, 0xFF00FF00u);
    packer->packedMeshes = {mesh};
    packer->packedMaterials = {material(1, 1, 1, 1, 0)};
    packer->textures = {texture(true)};
    const Exported e = exportTile(packer);
    EXPECT_EQ(e.doc["meshes"][0]["primitives"][0]["attributes"].dump(),
              R"({"COLOR":3,"NORMAL":2,"POSITION":0,"TEXCOORD_0":4,"_BATCHID":1})");
    EXPECT_EQ(e.doc["accessors"][3]["componentType"], 5125);
    EXPECT_EQ(viewData<uint32_t>(e, 3), std::vector<uint32_t>(5, 0xFF00FF00u));
    EXPECT_TRUE(mesh->positions.empty());
    EXPECT_TRUE(mesh->normals.empty());
    EXPECT_TRUE(mesh->texcoords.empty());
    EXPECT_TRUE(mesh->colors.empty());
    EXPECT_TRUE(mesh->batchIds.empty());
    EXPECT_TRUE(mesh->indices.empty());
    EXPECT_FALSE(packer->textures[0]->image);
    EXPECT_TRUE(packer->textures[0]->data.empty());
}

// The GLB inside a written b3dm loads with tinygltf and gives back the packed input.
TEST(Scene2Gltf, RoundTripThroughB3dm) {
    auto packer = emptyPacker();
    auto small = fanMesh(7, true, true, 0);
    auto large = fanMesh(70000, false, true, 1);
    // Copies taken before export, which empties the packed arrays.
    const PackedMesh smallCopy = *small;
    const PackedMesh largeCopy = *large;
    packer->packedMeshes = {small, large};
    packer->packedMaterials = {material(1, 1, 1, 1, 0), material(0.5, 0.5, 0.5, 1)};
    packer->textures = {texture(true)};
    const Exported e = exportTile(packer);

    B3dm b3dm;
    // batchLength 3 matches the batch ids 0 to 2 that fanMesh gives.
    b3dm.batchLength = 3;
    auto names = std::make_shared<B3dm::BatchData>();
    names->name = "name";
    names->value = json::array({"a", "b", "c"});
    b3dm.batches.push_back(names);
    std::ostringstream tile;
    ASSERT_TRUE(b3dm.save(tile, glbOf(e)));
    const std::string path = tiletest::writeTileFile("round_trip.b3dm", tile.str());
    tiletest::expectValidTile(path);

    // Take the GLB out of the file as a reader would: after the header and the four tables.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t header[7];
    std::memcpy(header, bytes.data(), 28);
    // Words 3 to 6 of the 28-byte header are added to its length to give the GLB offset, which
    // must fall on an 8-byte boundary.
    const size_t glbStart = 28 + header[3] + header[4] + header[5] + header[6];
    ASSERT_EQ(glbStart % 8, 0u);
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string err, warn;
    ASSERT_TRUE(loader.LoadBinaryFromMemory(&model, &err, &warn,
                                            reinterpret_cast<const unsigned char*>(bytes.data()) + glbStart,
                                            static_cast<unsigned>(bytes.size() - glbStart)))
        << err;

    // Copies a whole view as elements of the dummy argument's type, starting at the view offset
    // plus the accessor offset.
    const auto read = [&](int accessorIndex, auto element) {
        using T = decltype(element);
        const auto& a = model.accessors[accessorIndex];
        const auto& v = model.bufferViews[a.bufferView];
        std::vector<T> out(v.byteLength / sizeof(T));
        std::memcpy(out.data(), model.buffers[v.buffer].data.data() + v.byteOffset + a.byteOffset, v.byteLength);
        return out;
    };
    const auto& primitives = model.meshes.at(0).primitives;
    ASSERT_EQ(primitives.size(), 2u);
    struct Expect {
        const PackedMesh* mesh;
        const tinygltf::Primitive* primitive;
    };
    // Untextured (large) first.
    for (const Expect x : {Expect{&largeCopy, &primitives[0]}, Expect{&smallCopy, &primitives[1]}}) {
        const PackedMesh& m = *x.mesh;
        const auto& attributes = x.primitive->attributes;
        SCOPED_TRACE(m.positions.size());
        EXPECT_EQ(read(attributes.at("POSITION"), std::array<float, 3>{}), m.positions);
        // Batch ids come back as floats and are compared with the packed 16-bit ids converted to
        // float.
        const auto ids = read(attributes.at("_BATCHID"), float{});
        EXPECT_EQ(std::vector<float>(m.batchIds.begin(), m.batchIds.end()), ids);
        if (m.texcoords.empty()) {
            EXPECT_EQ(attributes.count("TEXCOORD_0"), 0u);
        } else {
            EXPECT_EQ(read(attributes.at("TEXCOORD_0"), std::array<float, 2>{}), m.texcoords);
        }
        std::vector<uint32_t> indices;
        // The index width is read from the accessor, because the small mesh uses 16 bits and the
        // large one 32.
        if (model.accessors[x.primitive->indices].componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
            const auto shorts = read(x.primitive->indices, uint16_t{});
            indices.assign(shorts.begin(), shorts.end());
        } else {
            indices = read(x.primitive->indices, uint32_t{});
        }
        EXPECT_EQ(indices, m.indices);
        // 15 significant digits give each float box corner back exactly.
        const auto& position = model.accessors[attributes.at("POSITION")];
        ASSERT_EQ(position.minValues.size(), 3u);
        ASSERT_EQ(position.maxValues.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(static_cast<float>(position.minValues[k]), m.min[k]);
            EXPECT_EQ(static_cast<float>(position.maxValues[k]), m.max[k]);
        }
    }
    // Both materials and the single image survive the round trip.
    EXPECT_EQ(model.materials.size(), 2u);
    EXPECT_EQ(model.images.size(), 1u);
}
