// Draco-compressed tiles: streams and views, accessors without views, attribute ids and
// quantization, what the decoder gives back, the counts of meshes draco reshapes, and the
// uncompressed fallback when draco cannot encode a mesh.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <draco/attributes/attribute_octahedron_transform.h>
#include <draco/attributes/attribute_quantization_transform.h>
#include <draco/compression/decode.h>
#include <draco/mesh/mesh.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/DracoCompression.h"
#include "encoding/GltfWriter.h"
#include "packed_tile.h"
#include "tile_files.h"

using nlohmann::json;
using namespace QUVA;
using namespace packedtile;

namespace {

// Lattice spacing. Decoded positions are divided by it and rounded to recover their lattice cell,
// so quantisation error has to stay well under half a step.
constexpr float kStep = 0.25f;

// A side x side lattice of vertices kStep apart (two triangles per cell). Vertex (x, y) gets
// texture coordinate (x / side, y / side), batch id (x + y) % 5 and the normal (0, 0, 1).
std::shared_ptr<PackedMesh> gridMesh(uint32_t side, bool textured, bool normals, int material) {
    // Heights alternate between 0 and 0.125 in a checkerboard, so the mesh is not flat. A side of
    // n gives n*n vertices and 6*(n-1)*(n-1) indices: side 12 gives 144 and 726, and side 20 gives
    // 400 and 2166, the counts the first test's accessors expect.
    auto m = std::make_shared<PackedMesh>();
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            m->positions.push_back({x * kStep, y * kStep, ((x + y) % 2) * 0.125f});
            if (textured) m->texcoords.push_back({float(x) / side, float(y) / side});
            if (normals) m->normals.push_back({0, 0, 1});
            m->batchIds.push_back(static_cast<uint16_t>((x + y) % 5));
        }
    for (uint32_t y = 0; y + 1 < side; ++y)
        for (uint32_t x = 0; x + 1 < side; ++x) {
            // a and b are neighbours on row y, and c and d sit above them. The cell is split along
            // a–d into a,b,d and a,d,c, both wound the same way.
            const uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
            m->indices.insert(m->indices.end(), {a, b, d, a, d, c});
        }
    setBox(*m);
    m->materialIndex = material;
    return m;
}

// A mesh from explicit positions and triangles, with batch id 0 everywhere.
std::shared_ptr<PackedMesh> meshOf(std::vector<std::array<float, 3>> positions, std::vector<uint32_t> indices) {
    auto m = std::make_shared<PackedMesh>();
    m->positions = std::move(positions);
    // One zero batch id per position.
    m->batchIds.assign(m->positions.size(), 0);
    m->indices = std::move(indices);
    setBox(*m);
    m->materialIndex = 0;
    return m;
}

// Decodes one buffer view as a draco mesh. Attribute types listed in untransformed keep their
// quantised values and transform data instead of being dequantised. A failed decode fails the test
// and returns nullptr, which callers check with ASSERT_TRUE.
std::unique_ptr<draco::Mesh> decodeView(const Exported& e, int view,
                                        std::initializer_list<draco::GeometryAttribute::Type> untransformed = {}) {
    const std::string bytes = viewBytes(e, view);
    draco::DecoderBuffer buffer;
    buffer.Init(bytes.data(), bytes.size());
    draco::Decoder decoder;
    for (auto type : untransformed) decoder.SetSkipAttributeTransform(type);
    auto result = decoder.DecodeMeshFromBuffer(&buffer);
    EXPECT_TRUE(result.ok()) << result.status().error_msg();
    return result.ok() ? std::move(result).value() : nullptr;
}

// Reads the point's value through the point-to-value map, converted to N floats.
template <int N>
std::array<float, N> valueOf(const draco::PointAttribute& attribute, draco::PointIndex point) {
    std::array<float, N> v{};
    attribute.GetMappedValue(point, v.data());
    return v;
}

using Face = std::array<uint32_t, 3>;

// The face with its smallest index first, keeping its winding.
Face canonical(Face f) {
    while (f[0] > f[1] || f[0] > f[2]) f = {f[1], f[2], f[0]};
    // The loop has rotated until the smallest index leads, so {5,2,7} becomes {2,7,5}. Rotation
    // keeps the winding, so {2,5,7} and {2,7,5} stay different faces.
    return f;
}

// Checks a decoded grid against the mesh it came from: every decoded point is a lattice vertex
// with its attributes, and the decoded faces are the mesh's faces.
void expectDecodedGrid(const draco::Mesh& decoded, const PackedMesh& original, uint32_t side,
                       const json& attributeIds) {
    // Draco may reorder points, so counts are checked first and each point is then matched back to
    // the lattice by its position.
    ASSERT_EQ(decoded.num_points(), original.positions.size());
    ASSERT_EQ(decoded.num_faces(), original.indices.size() / 3);
    // attributeIds are the ids from the primitive's draco extension, used here as attribute
    // indices in the decoded mesh.
    const auto* position = decoded.attribute(attributeIds["POSITION"].get<int>());
    const auto* batchId = decoded.attribute(attributeIds["_BATCHID"].get<int>());
    ASSERT_EQ(position->attribute_type(), draco::GeometryAttribute::POSITION);
    ASSERT_EQ(batchId->attribute_type(), draco::GeometryAttribute::GENERIC);
    const draco::PointAttribute* texcoord = nullptr;
    if (attributeIds.contains("TEXCOORD_0")) {
        texcoord = decoded.attribute(attributeIds["TEXCOORD_0"].get<int>());
        ASSERT_EQ(texcoord->attribute_type(), draco::GeometryAttribute::TEX_COORD);
    }
    std::vector<uint32_t> originalOf(decoded.num_points());
    for (draco::PointIndex p(0); p < decoded.num_points(); ++p) {
        const auto xyz = valueOf<3>(*position, p);
        // Rounding position over kStep gives the lattice coordinates, so x 2.75 becomes 11.
        // Out-of-range values abort before the original arrays are indexed with them.
        const long x = std::lround(xyz[0] / kStep), y = std::lround(xyz[1] / kStep);
        ASSERT_TRUE(x >= 0 && y >= 0 && x < long(side) && y < long(side));
        const uint32_t o = static_cast<uint32_t>(y * side + x);
        originalOf[p.value()] = o;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(xyz[k], original.positions[o][k], 1e-3);
        // Batch ids come back as floats within 1e-3 of the original integers.
        EXPECT_NEAR(valueOf<1>(*batchId, p)[0], original.batchIds[o], 1e-3);
        if (texcoord) {
            const auto uv = valueOf<2>(*texcoord, p);
            // Texture coordinates get a looser bound; the next test reads them as quantised to 10
            // bits, against 14 for positions.
            EXPECT_NEAR(uv[0], original.texcoords[o][0], 2e-3);
            EXPECT_NEAR(uv[1], original.texcoords[o][1], 2e-3);
        }
    }
    // Faces are compared as multisets of canonical triples in original vertex numbers. Face order
    // and starting vertex do not matter, but winding and duplicates do.
    std::multiset<Face> expected, got;
    for (size_t i = 0; i + 2 < original.indices.size(); i += 3)
        expected.insert(canonical({original.indices[i], original.indices[i + 1], original.indices[i + 2]}));
    for (draco::FaceIndex f(0); f < decoded.num_faces(); ++f) {
        const auto& face = decoded.face(f);
        got.insert(canonical({originalOf[face[0].value()], originalOf[face[1].value()], originalOf[face[2].value()]}));
    }
    EXPECT_EQ(got, expected);
}

}  // namespace

// Two grids with different materials, the 20-wide one textured. Each primitive gets its own draco
// stream, the streams sit back to back in the buffer, and the image view comes after them.
TEST(Draco, TwoPrimitivesGiveTwoStreamsBackToBack) {
    auto textured = gridMesh(20, true, false, 0);
    auto untextured = gridMesh(12, false, false, 1);
    // Copies of the inputs as passed, to compare against what the decoder returns.
    const PackedMesh texturedCopy = *textured, untexturedCopy = *untextured;
    auto packer = emptyPacker();
    packer->packedMeshes = {textured, untextured};
    packer->packedMaterials = {material(1, 1, 1, 1, 0), material(0.5, 0.5, 0.5, 1)};
    packer->textures = {texture(true)};
    const Exported e = exportTile(packer, false, true);
    const json& doc = e.doc;

    EXPECT_EQ(doc["extensionsRequired"], json::array({"KHR_draco_mesh_compression"}));
    EXPECT_EQ(doc["extensionsUsed"], json::array({"KHR_draco_mesh_compression"}));
    const auto& views = doc["bufferViews"];
    ASSERT_EQ(views.size(), 3u);
    // The first stream's view has only buffer and byteLength: no byteOffset, stride or target.
    EXPECT_EQ(views[0].dump(), json({{"buffer", 0}, {"byteLength", views[0]["byteLength"]}}).dump());
    EXPECT_EQ(views[1]["byteOffset"], views[0]["byteLength"]);
    EXPECT_FALSE(views[1].contains("target"));
    // Each stream starts with draco's DRACO magic, and the second begins exactly where the first
    // ends.
    EXPECT_EQ(e.bin.substr(0, 5), "DRACO");
    EXPECT_EQ(e.bin.substr(views[0]["byteLength"].get<size_t>(), 5), "DRACO");
    // The image follows the last stream.
    EXPECT_EQ(doc["images"][0]["bufferView"], 2);
    EXPECT_EQ(views[2]["byteOffset"], views[0]["byteLength"].get<size_t>() + views[1]["byteLength"].get<size_t>());

    // Untextured first; accessors keep their description but have no view, and the position
    // bounds are those of the decoded heights (0.125 comes back slightly off).
    const auto& primitives = doc["meshes"][0]["primitives"];
    // Draco attribute ids are numbered in name order, POSITION, TEXCOORD_0, then _BATCHID. The
    // glTF accessors run POSITION, _BATCHID, TEXCOORD_0 and then indices: 0–2 for the first
    // primitive and 3–6 for the second.
    EXPECT_EQ(primitives[0].dump(),
              R"({"attributes":{"POSITION":0,"_BATCHID":1},"extensions":{"KHR_draco_mesh_compression":)"
              R"({"attributes":{"POSITION":0,"_BATCHID":1},"bufferView":0}},"indices":2,"material":1,"mode":4})");
    EXPECT_EQ(primitives[1].dump(),
              R"({"attributes":{"POSITION":3,"TEXCOORD_0":5,"_BATCHID":4},"extensions":{"KHR_draco_mesh_compression":)"
              R"({"attributes":{"POSITION":0,"TEXCOORD_0":1,"_BATCHID":2},"bufferView":1}},"indices":6,"material":0,"mode":4})");
    // No accessor refers to a buffer view; the data exists only inside the streams.
    EXPECT_EQ(e.text.find(R"("bufferView":0,"componentType")"), std::string::npos);
    // 5126 is FLOAT and 5123 is UNSIGNED_SHORT. Counts follow the grids: 144 points and 726
    // indices for side 12, 400 and 2166 for side 20. Max x and y are (side-1)*0.25, which gives
    // 2.75 and 4.75.
    const char* const accessors[] = {
        R"({"componentType":5126,"count":144,"max":[2.75,2.75,0.125053405761719],"min":[0.0,0.0,0.0],"type":"VEC3"})",
        R"({"componentType":5126,"count":144,"type":"SCALAR"})",
        R"({"componentType":5123,"count":726,"type":"SCALAR"})",
        R"({"componentType":5126,"count":400,"max":[4.75,4.75,0.124961853027344],"min":[0.0,0.0,0.0],"type":"VEC3"})",
        R"({"componentType":5126,"count":400,"type":"SCALAR"})",
        R"({"componentType":5126,"count":400,"type":"VEC2"})",
        R"({"componentType":5123,"count":2166,"type":"SCALAR"})",
    };
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(gltfJsonText(doc["accessors"][i]), accessors[i]) << i;

    // What a decoder gives back is the packed input.
    {
        SCOPED_TRACE("untextured");
        auto decoded = decodeView(e, 0);
        ASSERT_TRUE(decoded);
        expectDecodedGrid(*decoded, untexturedCopy, 12, primitives[0]["extensions"]["KHR_draco_mesh_compression"]["attributes"]);
    }
    {
        SCOPED_TRACE("textured");
        auto decoded = decodeView(e, 1);
        ASSERT_TRUE(decoded);
        expectDecodedGrid(*decoded, texturedCopy, 20, primitives[1]["extensions"]["KHR_draco_mesh_compression"]["attributes"]);
    }
    tiletest::expectValidTile(tiletest::writeTileFile("draco_two_primitives.glb", glbOf(e)));
}

// Ids follow attribute name order, so with normals NORMAL takes 0 and shifts the rest. Bit depths
// are read from the stream with transforms undone: 14 for POSITION, 16 for _BATCHID, and 10 for
// NORMAL and TEXCOORD_0.
TEST(Draco, AttributeIdsFollowNamesAndQuantizationFollowsType) {
    struct Case {
        bool textured, normals;
        const char* ids;
    };
    const Case cases[] = {
        {false, false, R"({"POSITION":0,"_BATCHID":1})"},
        {true, false, R"({"POSITION":0,"TEXCOORD_0":1,"_BATCHID":2})"},
        {true, true, R"({"NORMAL":0,"POSITION":1,"TEXCOORD_0":2,"_BATCHID":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids);
        auto packer = emptyPacker();
        packer->packedMeshes = {gridMesh(6, c.textured, c.normals, 0)};
        // The material refers to texture 0 only in the cases that supply a texture.
        packer->packedMaterials = {material(1, 1, 1, 1, c.textured ? 0 : -1)};
        if (c.textured) packer->textures = {texture(true)};
        const Exported e = exportTile(packer, false, true);
        const auto& ids = e.doc["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"]["attributes"];
        EXPECT_EQ(ids.dump(), c.ids);

        // Read the quantization back from the stream, the transforms left undone.
        auto decoded = decodeView(e, 0,
                                  {draco::GeometryAttribute::POSITION, draco::GeometryAttribute::NORMAL,
                                   draco::GeometryAttribute::TEX_COORD, draco::GeometryAttribute::GENERIC});
        ASSERT_TRUE(decoded);
        for (auto it = ids.begin(); it != ids.end(); ++it) {
            SCOPED_TRACE(it.key());
            const draco::PointAttribute* attribute = decoded->attribute(it.value().get<int>());
            ASSERT_TRUE(attribute);
            // Transform data is present only because the transforms were skipped when decoding.
            ASSERT_TRUE(attribute->GetAttributeTransformData());
            int bits = -1;
            // Normals are stored through the octahedron transform, so their bit depth comes from
            // that transform rather than from plain quantisation.
            if (it.key() == "NORMAL") {
                draco::AttributeOctahedronTransform octahedron;
                ASSERT_TRUE(octahedron.InitFromAttribute(*attribute));
                bits = octahedron.quantization_bits();
            } else {
                draco::AttributeQuantizationTransform quantization;
                ASSERT_TRUE(quantization.InitFromAttribute(*attribute));
                bits = quantization.quantization_bits();
            }
            const int expected = it.key() == "POSITION" ? 14 : it.key() == "_BATCHID" ? 16 : 10;
            EXPECT_EQ(bits, expected);
        }
        // File names differ by attribute count: 2, 3 or 4.
        tiletest::expectValidTile(tiletest::writeTileFile(std::string("draco_ids_") + std::to_string(ids.size()) + ".glb",
                                                          glbOf(e)));
    }
}

// Draco splits points at edges that two faces use in the same direction and drops degenerate
// faces and unused points: the accessors give the counts a decoder returns.
TEST(Draco, AccessorCountsFollowWhatDracoKeeps) {
    struct Case {
        const char* name;
        std::shared_ptr<PackedMesh> mesh;
        size_t points, faces;
        int indexType;
    };
    // 65535 vertices on a circle, consecutive fan triangles wound alternately: every triangle
    // becomes its own three points, beyond the reach of 16-bit indices.
    std::vector<std::array<float, 3>> circle;
    std::vector<uint32_t> alternating;
    for (uint32_t i = 0; i < 65535; ++i) {
        // 6.2831853 approximates 2π, so the 65535 points go once round the unit circle in z = 0.
        const float a = 6.2831853f * i / 65535;
        circle.push_back({std::cos(a), std::sin(a), 0});
    }
    // i runs from 1 to 65533, giving 65533 triangles. For i = 1 and 2 the faces are 0,1,2 and
    // 0,3,2, and both use the edge 2→0 in the same direction, so draco separates them.
    for (uint32_t i = 1; i + 1 < 65535; ++i) {
        if (i % 2)
            alternating.insert(alternating.end(), {0, i, i + 1});
        else
            alternating.insert(alternating.end(), {0, i + 1, i});
    }
    // In the quad, the shared edge is 1→2 in one face and 2→1 in the other, so 4 points survive.
    // In the second mesh both faces use 0→1, which splits them into 6 points. In the third, face
    // 3,3,3 and point 3 are dropped, leaving 3 points and 1 face.
    const Case cases[] = {
        {"quad", meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {0, 1, 2, 1, 3, 2}), 4, 2, 5123},
        {"edge used twice the same way", meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}}, {0, 1, 2, 0, 1, 3}), 6,
         2, 5123},
        {"degenerate face and unused point", meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}}, {0, 1, 2, 3, 3, 3}),
         3, 1, 5123},
        {"alternating winding", meshOf(circle, alternating), 3 * 65533, 65533, 5125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packer = emptyPacker();
        packer->packedMeshes = {c.mesh};
        packer->packedMaterials = {material(1, 1, 1, 1)};
        const Exported e = exportTile(packer, false, true);
        const auto& accessors = e.doc["accessors"];
        EXPECT_EQ(accessors[0]["count"], c.points);  // POSITION
        EXPECT_EQ(accessors[1]["count"], c.points);  // _BATCHID
        EXPECT_EQ(accessors[2]["count"], c.faces * 3);
        // 3 * 65533 = 196599 points exceed what 16-bit indices reach, so 5125, UNSIGNED_INT, is
        // expected there.
        EXPECT_EQ(accessors[2]["componentType"], c.indexType);
        auto decoded = decodeView(e, 0);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->num_points(), c.points);
        EXPECT_EQ(decoded->num_faces(), c.faces);
        tiletest::expectValidTile(tiletest::writeTileFile(std::string("draco_counts_") + std::to_string(c.points) + ".glb",
                                                          glbOf(e)));
    }
}

TEST(Draco, PositionBoundsAreThoseOfTheDecodedPositions) {
    // Quantisation steps follow the largest extent of the three axes: on a nearly flat mesh they
    // are far coarser than the height range, and decoded heights leave the source bounds.
    const auto lattice = [](uint32_t side, float spacing, float originX, const std::function<float(uint32_t, uint32_t)>& z) {
        std::vector<std::array<float, 3>> positions;
        std::vector<uint32_t> indices;
        for (uint32_t y = 0; y < side; ++y)
            for (uint32_t x = 0; x < side; ++x) positions.push_back({originX + x * spacing, y * spacing, z(x, y)});
        for (uint32_t y = 0; y + 1 < side; ++y)
            for (uint32_t x = 0; x + 1 < side; ++x) {
                const uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
                indices.insert(indices.end(), {a, b, d, a, d, c});
            }
        return meshOf(std::move(positions), std::move(indices));
    };
    struct Case {
        const char* name;
        std::shared_ptr<PackedMesh> mesh;
        bool leavesSourceBounds;
    };
    const Case cases[] = {
        // 100 m wide, 4 mm high: a step of 6.1 mm moves the top to 6.1 mm.
        {"nearly flat", lattice(30, 100.0f / 29, 0, [](uint32_t x, uint32_t y) { return ((x * 7 + y * 3) % 5) * 0.001f; }), true},
        {"off-centre, uneven", lattice(17, 3.3f, -1234.5f, [](uint32_t x, uint32_t y) { return std::sin(x * 0.7f + y) * 0.37f; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PackedMesh source = *c.mesh;
        auto packer = emptyPacker();
        packer->packedMeshes = {c.mesh};
        packer->packedMaterials = {material(1, 1, 1, 1)};
        const Exported e = exportTile(packer, false, true);
        auto decoded = decodeView(e, 0);
        ASSERT_TRUE(decoded);
        const json& ids = e.doc["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"]["attributes"];
        // Here the extension ids are looked up as draco unique ids.
        const auto* position = decoded->GetAttributeByUniqueId(ids["POSITION"].get<uint32_t>());
        ASSERT_NE(position, nullptr);
        std::array<float, 3> low, high;
        for (draco::PointIndex p(0); p < decoded->num_points(); ++p) {
            const auto xyz = valueOf<3>(*position, p);
            for (int k = 0; k < 3; ++k) {
                // The first point seeds low and high, and later points widen them.
                low[k] = p.value() == 0 ? xyz[k] : std::min(low[k], xyz[k]);
                high[k] = p.value() == 0 ? xyz[k] : std::max(high[k], xyz[k]);
            }
        }
        const json& accessor = e.doc["accessors"][0];
        bool outside = false;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // Read as the accessor's floats, the bounds are the decoded extremes themselves.
            EXPECT_EQ(accessor["min"][k].get<float>(), low[k]);
            EXPECT_EQ(accessor["max"][k].get<float>(), high[k]);
            // Marked outside when any decoded extreme passes the source box kept in the copy.
            outside = outside || high[k] > source.max[k] || low[k] < source.min[k];
        }
        // Only the nearly flat case must leave the bounds; the other only has to report the
        // decoded extremes.
        if (c.leavesSourceBounds) {
            EXPECT_TRUE(outside) << "no decoded value outside the source bounds";
        }
        tiletest::expectValidTile(tiletest::writeTileFile(std::string("draco_bounds_") + c.name + ".glb", glbOf(e)));
    }
}

TEST(Draco, IntegerAttributesAreKeptLosslessly) {
    auto mesh = gridMesh(5, false, false, 0);
    // Each colour is i*77777 with bits 16 to 23 set. With at most 25 points, 24*77777 = 1866648
    // stays below 2^21, so the top byte stays zero, unlike the colours in the fallback test.
    for (uint32_t i = 0; i < mesh->positions.size(); ++i) mesh->colors.push_back(0x00FF0000u | i * 77777u);
    const PackedMesh copy = *mesh;
    auto packer = emptyPacker();
    packer->packedMeshes = {mesh};
    packer->packedMaterials = {material(1, 1, 1, 1)};
    const Exported e = exportTile(packer, false, true);
    const auto& ids = e.doc["meshes"][0]["primitives"][0]["extensions"]["KHR_draco_mesh_compression"]["attributes"];
    // COLOR sorts before POSITION and takes id 0.
    EXPECT_EQ(ids.dump(), R"({"COLOR":0,"POSITION":1,"_BATCHID":2})");
    // The third accessor, 5125 (UNSIGNED_INT), is expected to carry the 32-bit colours.
    EXPECT_EQ(e.doc["accessors"][2]["componentType"], 5125);
    auto decoded = decodeView(e, 0);
    ASSERT_TRUE(decoded);
    const auto* color = decoded->attribute(0);
    const auto* position = decoded->attribute(1);
    ASSERT_EQ(color->data_type(), draco::DT_UINT32);
    for (draco::PointIndex p(0); p < decoded->num_points(); ++p) {
        const auto xyz = valueOf<3>(*position, p);
        // The lattice index y*5 + x, recovered from the decoded position, finds the colour the
        // point started with, since draco may reorder points.
        const uint32_t o = static_cast<uint32_t>(std::lround(xyz[1] / kStep) * 5 + std::lround(xyz[0] / kStep));
        uint32_t value = 0;
        color->GetMappedValue(p, &value);
        // Exact equality is required: integer colours must survive unchanged.
        EXPECT_EQ(value, copy.colors.at(o));
    }
}

// When a mesh cannot be encoded the whole tile is written as without draco.
TEST(Draco, MeshDracoCannotEncodeLeavesTheTileUncompressed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<std::shared_ptr<PackedMesh>()> second;
    };
    // Each case pairs a good 4x4 grid with one mesh draco refuses. One failure must leave the good
    // primitive uncompressed as well.
    const Case cases[] = {
        {"every face degenerate", [] { return meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 0, 0, 1, 1, 2}); }},
        {"not a number", [nan] { return meshOf({{0, 0, 0}, {nan, 0, 0}, {0, 1, 0}}, {0, 1, 2}); }},
        {"extent beyond the float range", [] { return meshOf({{-3e38f, 0, 0}, {3e38f, 0, 0}, {0, 1, 0}}, {0, 1, 2}); }},
        {"integer values draco cannot hold",
         [] {
             auto m = meshOf({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2});
             m->colors = {0xFF000000u, 0xFF00FF00u, 0xFFFF0000u};
             return m;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh packer for each export, so both exports start from the same input.
        const auto tile = [&] {
            auto packer = emptyPacker();
            packer->packedMeshes = {gridMesh(4, false, false, 0), c.second()};
            packer->packedMaterials = {material(1, 1, 1, 1, 0)};
            packer->textures = {texture(true)};
            return packer;
        };
        // Reference export without draco.
        const Exported plain = exportTile(tile());
        testing::internal::CaptureStderr();
        const Exported e = exportTile(tile(), false, true);
        const std::string err = testing::internal::GetCapturedStderr();
        // The failure is reported on stderr, and the draco attempt yields the uncompressed tile
        // byte for byte.
        EXPECT_NE(err.find("Error: Encode mesh.\n"), std::string::npos) << err;
        EXPECT_EQ(e.text, plain.text);
        EXPECT_EQ(e.bin, plain.bin);
        EXPECT_EQ(e.text.find("KHR_draco_mesh_compression"), std::string::npos);
    }
}

TEST(Draco, ModelWithoutEncodablePrimitiveIsUnchanged) {
    // An index past the vertices is refused before draco reads it.
    tinygltf::Model model;
    model.buffers.emplace_back();
    auto& data = model.buffers[0].data;
    const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Index 3 names a fourth vertex that the 3-count position accessor does not have.
    const uint16_t indices[] = {0, 1, 3};
    // 36 bytes of positions, then room for the 6 index bytes plus 2 bytes of padding.
    data.resize(sizeof positions + 8);
    std::memcpy(data.data(), positions, sizeof positions);
    std::memcpy(data.data() + sizeof positions, indices, sizeof indices);
    model.bufferViews.resize(2);
    model.bufferViews[0].buffer = 0;
    model.bufferViews[0].byteLength = sizeof positions;
    model.bufferViews[1].buffer = 0;
    model.bufferViews[1].byteOffset = sizeof positions;
    model.bufferViews[1].byteLength = sizeof indices;
    model.accessors.resize(2);
    model.accessors[0].bufferView = 0;
    model.accessors[0].componentType = TINYGLTF_COMPONENT_TYPE_FLOAT;
    model.accessors[0].count = 3;
    model.accessors[0].type = TINYGLTF_TYPE_VEC3;
    model.accessors[1].bufferView = 1;
    model.accessors[1].componentType = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
    model.accessors[1].count = 3;
    model.accessors[1].type = TINYGLTF_TYPE_SCALAR;
    tinygltf::Primitive primitive;
    primitive.attributes["POSITION"] = 0;
    primitive.indices = 1;
    primitive.mode = TINYGLTF_MODE_TRIANGLES;
    model.meshes.emplace_back();
    model.meshes[0].primitives.push_back(primitive);
    const auto before = data;
    testing::internal::CaptureStderr();
    // false means nothing was compressed. The single error line is all that stderr receives, and
    // buffer, views, accessors and extensions stay as they were.
    EXPECT_FALSE(compressMeshesWithDraco(model));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Encode mesh.\n");
    EXPECT_EQ(model.buffers[0].data, before);
    EXPECT_EQ(model.bufferViews.size(), 2u);
    EXPECT_EQ(model.accessors[1].bufferView, 1);
    EXPECT_TRUE(model.extensionsRequired.empty());
    EXPECT_TRUE(model.meshes[0].primitives[0].extensions.empty());
}

// Two textured grids with a custom unlit shader. The draco streams come first, then the vertex and
// fragment shader views, then the image, each view starting where the previous one ends. 35633 and
// 35632 are GL's vertex and fragment shader types.
TEST(Draco, TechniqueShadersAndImagesFollowTheStreams) {
    auto packer = emptyPacker();
    packer->packedMeshes = {gridMesh(6, true, false, 0), gridMesh(5, true, false, 0)};
    packer->packedMaterials = {material(1, 1, 1, 1, 0)};
    packer->packedMaterials[0]->customShader = true;
    packer->packedMaterials[0]->nolight = true;
    packer->textures = {texture(true)};
    const Exported e = exportTile(packer, false, true);
    EXPECT_EQ(e.doc["extensionsUsed"], json::array({"KHR_draco_mesh_compression", "KHR_techniques_webgl"}));
    EXPECT_EQ(e.doc["extensionsRequired"], json::array({"KHR_draco_mesh_compression", "KHR_techniques_webgl"}));
    const auto& views = e.doc["bufferViews"];
    ASSERT_EQ(views.size(), 5u);
    EXPECT_EQ(e.doc["extensions"]["KHR_techniques_webgl"]["shaders"].dump(),
              R"([{"bufferView":2,"type":35633},{"bufferView":3,"type":35632}])");
    const size_t streams = views[0]["byteLength"].get<size_t>() + views[1]["byteLength"].get<size_t>();
    EXPECT_EQ(views[2]["byteOffset"], streams);
    EXPECT_EQ(views[3]["byteOffset"], streams + views[2]["byteLength"].get<size_t>());
    EXPECT_EQ(views[4]["byteOffset"], views[3]["byteOffset"].get<size_t>() + views[3]["byteLength"].get<size_t>());
    EXPECT_EQ(e.doc["images"][0]["bufferView"], 4);
    // Shader and image views carry no target.
    for (int v : {2, 3, 4}) EXPECT_FALSE(views[v].contains("target"));
    tiletest::expectValidTile(tiletest::writeTileFile("draco_technique.glb", glbOf(e)), true);
}
