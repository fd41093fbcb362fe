// GLB framing and the b3dm layout, byte for byte.

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/B3dm.h"
#include "encoding/Scene2Gltf.h"
#include "output/SceneOutputConfig.h"
#include "tiling/PackedMesh.h"
#include "tiling/SubScenePacker.h"
#include "tile_files.h"

using nlohmann::json;

namespace {

// Reads four bytes at offset as a little-endian unsigned integer, starting from the highest byte
// and shifting each lower one in, so bytes 01 00 00 00 give 1. bytes.at throws std::out_of_range
// if the four bytes run past the end.
uint32_t u32At(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(offset + i));
    return v;
}

// A real one-triangle tile whose three vertices carry batch ids 0, 1 and 2.
std::string triangleGlb() {
    auto packer = std::make_shared<QUVA::SubScenePacker>(nullptr, nullptr);
    auto mesh = std::make_shared<QUVA::PackedMesh>();
    mesh->positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->batchIds = {0, 1, 2};
    mesh->indices = {0, 1, 2};
    // Only the x and y maxima are raised to 1, which is the triangle's extent in those axes; the
    // rest of the bounds stays as constructed.
    mesh->max[0] = mesh->max[1] = 1;
    mesh->materialIndex = 0;
    packer->packedMeshes = {mesh};
    packer->packedMaterials = {std::make_shared<QUVA::PackedMaterial>()};
    QUVA::SceneOutputConfig config;
    std::stringstream bin;
    std::string text;
    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void. On failure a GLB is still framed from whatever was written.
    EXPECT_TRUE(QUVA::exportGltf(config, packer, bin, text));
    return QUVA::frameGlb(text, bin.str());
}

// Builds a batch-table property carried as a JSON value. Only name and value are set.
std::shared_ptr<B3dm::BatchData> jsonProperty(const std::string& name, json value) {
    auto p = std::make_shared<B3dm::BatchData>();
    p->name = name;
    p->value = std::move(value);
    return p;
}

// Builds a property carried in the batch table's binary body. data holds the raw bytes,
// componentType and type describe them, and type defaults to SCALAR.
std::shared_ptr<B3dm::BatchData> binaryProperty(const std::string& name, const std::string& componentType,
                                                const std::string& data, const std::string& type = "SCALAR") {
    auto p = std::make_shared<B3dm::BatchData>();
    p->name = name;
    p->componentType = componentType;
    p->type = type;
    p->data = data;
    return p;
}

// Holds the header words after magic and version, plus the tile cut into feature JSON, batch JSON,
// batch binary body and trailing GLB.
struct Layout {
    uint32_t byteLength, featureJson, featureBinary, batchJson, batchBinary;
    std::string featureText, batchText, body, glb;
};

// Walks the 28-byte header (magic, version 1, byteLength, then the four section lengths) and cuts
// the sections out in file order. The feature-table binary is skipped rather than kept. A
// byteLength that differs from the tile size fails the test, but the cut still goes on.
Layout readLayout(const std::string& tile) {
    Layout l;
    EXPECT_EQ(tile.substr(0, 4), "b3dm");
    EXPECT_EQ(u32At(tile, 4), 1u);
    l.byteLength = u32At(tile, 8);
    l.featureJson = u32At(tile, 12);
    l.featureBinary = u32At(tile, 16);
    l.batchJson = u32At(tile, 20);
    l.batchBinary = u32At(tile, 24);
    EXPECT_EQ(l.byteLength, tile.size());
    size_t at = 28;
    l.featureText = tile.substr(at, l.featureJson);
    at += l.featureJson + l.featureBinary;
    l.batchText = tile.substr(at, l.batchJson);
    at += l.batchJson;
    l.body = tile.substr(at, l.batchBinary);
    at += l.batchBinary;
    l.glb = tile.substr(at);
    return l;
}

// A false return from save fails the test, yet whatever reached the stream is still returned.
std::string saved(const B3dm& b3dm, const std::string& glb) {
    std::ostringstream out;
    EXPECT_TRUE(b3dm.save(out, glb));
    return out.str();
}

}  // namespace

// Names are matched exactly. Lowercase float and the empty string fall through to the 8-byte size,
// as unlisted names do here.
TEST(ComponentTypeSize, NamedTypesAndTheRest) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"BYTE", 1}, {"UNSIGNED_BYTE", 1}, {"SHORT", 2}, {"UNSIGNED_SHORT", 2}, {"INT", 4},
        {"UNSIGNED_INT", 4}, {"FLOAT", 4}, {"DOUBLE", 8}, {"float", 8}, {"", 8}};
    for (const auto& [name, size] : cases) EXPECT_EQ(componentTypeSize(name), size) << name;
}

// J and B are the padded chunk lengths, and 28 is the 12-byte GLB header plus two 8-byte chunk
// headers. Binary pads to 4 with zeros. JSON pads to 4 with spaces and then by 4 more if needed,
// so the whole GLB ends on 8. For sizes 17 and 10, 28 + 20 + 12 is 60, so JSON grows to 24 and the
// total becomes 64.
TEST(Glb, ChunksPaddedAndWholeGlbEndsOnEightBytes) {
    struct Case {
        size_t json, bin;
        uint32_t J, B;
    };
    const Case cases[] = {
        {16, 10, 16, 12},  // no spaces; 2 zero bytes
        {17, 10, 24, 12},  // 7 spaces
        {16, 0, 20, 0},    // empty buffer: the JSON chunk takes the 4 bytes that end the GLB on 8
        {17, 8, 20, 8},
        {21, 3, 24, 4},
        {1, 1, 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.json << " " << c.bin);
        const std::string text(c.json, 'j');
        const std::string bin(c.bin, '\x7F');
        const std::string glb = QUVA::frameGlb(text, bin);
        // ASSERT here so the offsets below never index into a GLB of the wrong length.
        ASSERT_EQ(glb.size(), 28 + c.J + c.B);
        EXPECT_EQ(glb.size() % 8, 0u);
        EXPECT_EQ(glb.substr(0, 4), "glTF");
        EXPECT_EQ(u32At(glb, 4), 2u);
        EXPECT_EQ(u32At(glb, 8), glb.size());
        EXPECT_EQ(u32At(glb, 12), c.J);
        EXPECT_EQ(glb.substr(16, 4), "JSON");
        EXPECT_EQ(glb.substr(20, c.J), text + std::string(c.J - c.json, ' '));
        EXPECT_EQ(u32At(glb, 20 + c.J), c.B);
        EXPECT_EQ(glb.substr(24 + c.J, 4), std::string("BIN\0", 4));
        // The binary chunk header is present even for an empty buffer, with length 0.
        EXPECT_EQ(glb.substr(28 + c.J), bin + std::string(c.B - c.bin, '\0'));
    }
}

// FJ is the padded feature JSON length, chosen so the GLB starts at 28 + FJ on an 8-byte boundary.
// {"BATCH_LENGTH":0} is 18 characters, 46 rounds up to 48, so FJ is 20. With 1234 the text is 21
// characters, 49 rounds to 56, and FJ is 28. The largest uint32 still fits in 28.
TEST(B3dmLayout, FeatureTableEndsOnEightBytes) {
    struct Case {
        uint32_t batchLength;
        const char* text;
        uint32_t FJ;
    };
    const Case cases[] = {
        {0, R"({"BATCH_LENGTH":0})", 20},
        {12, R"({"BATCH_LENGTH":12})", 20},
        {1234, R"({"BATCH_LENGTH":1234})", 28},
        {4294967295u, R"({"BATCH_LENGTH":4294967295})", 28},
    };
    const std::string glb = triangleGlb();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        B3dm b3dm;
        b3dm.batchLength = c.batchLength;
        const Layout l = readLayout(saved(b3dm, glb));
        EXPECT_EQ(l.featureJson, c.FJ);
        EXPECT_EQ(l.featureText, c.text + std::string(c.FJ - std::strlen(c.text), ' '));
        // No batch table: the GLB follows the feature table directly.
        EXPECT_EQ(l.featureBinary, 0u);
        EXPECT_EQ(l.batchJson, 0u);
        EXPECT_EQ(l.batchBinary, 0u);
        EXPECT_EQ(l.byteLength, 28 + c.FJ + glb.size());
        EXPECT_EQ(l.glb, glb);
    }
    // A default B3dm is also written to disk and handed to the external validator.
    B3dm zero;
    tiletest::expectValidTile(tiletest::writeTileFile("no_batch_table.b3dm", saved(zero, glb)));
}

// Binary properties appear in the batch JSON as descriptors with a byteOffset into the body. Their
// bytes are laid out in the order of batches, while the JSON keys come out sorted by name.
TEST(B3dmLayout, BatchTableJsonAndBinaryBody) {
    B3dm b3dm;
    b3dm.batchLength = 3;
    // The length is given explicitly because the literal holds NUL bytes that would otherwise end
    // the string.
    const std::string shorts("\x01\x00\x02\x00\x03\x00", 6);
    const float floats[3] = {0.5f, 1.5f, -2.0f};
    const std::string floatBytes(reinterpret_cast<const char*>(floats), sizeof floats);
    const double doubles[3] = {1, 2, 3};
    const std::string doubleBytes(reinterpret_cast<const char*>(doubles), sizeof doubles);
    b3dm.batches = {
        jsonProperty("zname", json::array({"a", "\xE4\xB8\xAD", "c"})),
        binaryProperty("height", "UNSIGNED_SHORT", shorts),
        binaryProperty("area", "FLOAT", floatBytes),
        jsonProperty("fraction", json::array({0.1, 2.0, 3})),
        binaryProperty("mass", "DOUBLE", doubleBytes),
        jsonProperty("dup", json::array({1, 1, 1})),
        jsonProperty("dup", json::array({2, 2, 2})),  // the later one of a name wins
    };
    const std::string glb = triangleGlb();
    const std::string tile = saved(b3dm, glb);
    const Layout l = readLayout(tile);

    // Keys are sorted, the later dup is kept, 2.0 prints as a float and 3 as an integer. The
    // offsets 0, 8 and 24 for height, area and mass match the padded body checked below.
    const std::string batchText =
        R"({"area":{"byteOffset":8,"componentType":"FLOAT","type":"SCALAR"},"dup":[2,2,2],)"
        R"("fraction":[0.1,2.0,3],"height":{"byteOffset":0,"componentType":"UNSIGNED_SHORT","type":"SCALAR"},)"
        R"("mass":{"byteOffset":24,"componentType":"DOUBLE","type":"SCALAR"},"zname":["a",)"
        "\"\xE4\xB8\xAD\",\"c\"]}";
    EXPECT_EQ(l.batchJson % 8, 0u);
    ASSERT_GE(l.batchJson, batchText.size()) << l.batchText;
    EXPECT_EQ(l.batchText, batchText + std::string(l.batchJson - batchText.size(), ' '));
    // 6 short bytes + 2 zeros, 12 float bytes + 4 zeros, 24 double bytes.
    EXPECT_EQ(l.body, shorts + std::string(2, '\0') + floatBytes + std::string(4, '\0') + doubleBytes);
    EXPECT_EQ(l.batchBinary, 48u);
    // The GLB therefore begins on an 8-byte boundary.
    EXPECT_EQ((28 + l.featureJson + l.batchJson + l.batchBinary) % 8, 0u);
    EXPECT_EQ(l.glb, glb);
    EXPECT_EQ(l.byteLength % 8, 0u);
    tiletest::expectValidTile(tiletest::writeTileFile("batch_table.b3dm", tile));
}

// Each first property is followed by a 2-byte HALF property whose offset shows where the padding
// after the first ended. 3 bytes pad to 8, 12 to 16, 9 to 16, and an empty first property leaves
// the second at 0. The second's 2 bytes get 6 zeros, so the body ends at secondOffset + 8.
TEST(B3dmLayout, BinaryPropertiesAlignToTheirComponentSize) {
    struct Case {
        const char* componentType;
        size_t firstBytes;
        uint32_t secondOffset;
    };
    // The body is a multiple of 8 after every property, so each later one starts aligned.
    const Case cases[] = {{"UNSIGNED_BYTE", 3, 8}, {"UNSIGNED_SHORT", 6, 8}, {"FLOAT", 12, 16},
                          {"HALF", 9, 16}, {"DOUBLE", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.componentType);
        B3dm b3dm;
        b3dm.batches = {binaryProperty("a", c.componentType, std::string(c.firstBytes, '\x11')),
                        binaryProperty("b", "HALF", std::string(2, '\x22'))};
        const Layout l = readLayout(saved(b3dm, triangleGlb()));
        const json table = json::parse(l.batchText);
        EXPECT_EQ(table["a"]["byteOffset"], 0);
        EXPECT_EQ(table["b"]["byteOffset"], c.secondOffset);
        EXPECT_EQ(l.batchBinary, c.secondOffset + 8);
        EXPECT_EQ(l.body.substr(c.secondOffset), std::string("\x22\x22", 2) + std::string(6, '\0'));
    }
}

// Invalid UTF-8 in a value, a JSON property name or a binary property name makes the JSON dump
// throw type_error. A valid property comes first, and the stream must still be empty, so nothing
// may be written before serialisation succeeds.
TEST(B3dmLayout, InvalidUtf8LeavesTheStreamUntouched) {
    const std::string glb = triangleGlb();
    const std::shared_ptr<B3dm::BatchData> bad[] = {
        jsonProperty("name", json::array({"ok", "\xC3"})),
        jsonProperty("bad\xFF", json::array({1})),
        binaryProperty("bad\xFF", "FLOAT", std::string(4, '\0')),
    };
    for (const auto& property : bad) {
        B3dm b3dm;
        b3dm.batchLength = 1;
        b3dm.batches = {jsonProperty("good", json::array({1})), property};
        std::ostringstream out;
        EXPECT_THROW(b3dm.save(out, glb), json::type_error);
        EXPECT_TRUE(out.str().empty());
    }
}

// A stream in a failed state makes save return false instead of claiming success.
TEST(B3dmLayout, FailedStreamIsNotReportedAsWritten) {
    B3dm b3dm;
    std::ofstream closed;  // never opened: every write fails
    EXPECT_FALSE(b3dm.save(closed, triangleGlb()));
}

// Skipped unless TILE_CHECKS_DIR is set. Only the first two reports must pass; their validator
// remarks are printed, not treated as failures.
TEST(TileChecks, ValidatorAcceptsWrittenTiles) {
    if (!tilechecks::checksAvailable()) GTEST_SKIP() << "TILE_CHECKS_DIR is not set";
    B3dm b3dm;
    b3dm.batchLength = 3;
    b3dm.batches = {jsonProperty("name", json::array({"a", "b", "c"}))};
    const std::string glb = triangleGlb();
    // A broken tile is caught, so a pass of the others means something.
    std::string broken = saved(b3dm, glb);
    // Flips bit 3 of the lowest byteLength byte, which changes the stored length by 8.
    broken[8] ^= 0x08;  // byteLength no longer the file size
    const std::vector<std::string> paths = {tiletest::writeTileFile("validator_probe.b3dm", saved(b3dm, glb)),
                                            tiletest::writeTileFile("validator_probe.glb", glb),
                                            tiletest::writeTileFile("validator_negative.b3dm_", broken)};
    const auto reports = tiletest::runValidator(paths);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(reports[k].exitCode, 0) << reports[k].report.dump(1);
        for (const auto& remark : reports[k].remarks)
            std::cout << "validator remark: " << paths[k] << ": " << remark << "\n";
    }
    // The corrupted tile must make the validator exit with 1, which shows it really checks.
    EXPECT_EQ(reports[2].exitCode, 1);
}
