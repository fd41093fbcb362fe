// The tile writers check their streams: a stream that stops taking bytes (a string stream that
// cannot grow only sets its state) makes the glTF, GLB and b3dm writers fail instead of leaving a
// tile cut short whose lengths still agree.

#include <algorithm>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoding/B3dm.h"
#include "encoding/Scene2Gltf.h"
#include "output/SceneOutput.h"
#include "output/SceneOutputConfig.h"
#include "tiling/PackedMesh.h"
#include "tiling/SubScenePacker.h"

using namespace QUVA;

namespace {

// Takes `limit` bytes, then refuses the rest, as a full disk or an exhausted heap would.
class LimitedBuffer : public std::streambuf {
public:
    explicit LimitedBuffer(size_t limit) : room(limit) {}
    std::string taken;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (room == 0) return traits_type::eof();
        --room;
        taken += traits_type::to_char_type(c);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const size_t count = std::min(room, static_cast<size_t>(n));
        taken.append(s, count);
        room -= count;
        return static_cast<std::streamsize>(count);
    }

private:
    size_t room;
};

// A packed tile of one fan of `n` triangles with batch ids, one untextured material.
std::shared_ptr<SubScenePacker> fanTile(uint32_t n) {
    auto packer = std::make_shared<SubScenePacker>(nullptr, nullptr);
    auto mesh = std::make_shared<PackedMesh>();
    for (uint32_t i = 0; i < n + 2; ++i) {
        mesh->positions.push_back({static_cast<float>(i % 7), static_cast<float>(i / 7), 0.0f});
        mesh->batchIds.push_back(0);
    }
    for (uint32_t i = 1; i + 1 < n + 2; ++i) mesh->indices.insert(mesh->indices.end(), {0, i, i + 1});
    mesh->max[0] = 6;
    mesh->max[1] = static_cast<float>((n + 1) / 7);
    mesh->materialIndex = 0;
    packer->packedMeshes = {mesh};
    packer->packedMaterials = {std::make_shared<PackedMaterial>()};
    packer->objectNames = {"fan"};
    return packer;
}

// The bytes each writer puts out for the tile, unlimited.
size_t bufferBytes() {
    SceneOutputConfig config;
    std::stringstream bin;
    std::string text;
    EXPECT_TRUE(exportGltf(config, fanTile(100), bin, text));
    return bin.str().size();
}

}  // namespace

TEST(WriterStreams, ExportFailsWhenTheBufferStreamStopsTakingBytes) {
    const size_t whole = bufferBytes();
    ASSERT_GT(whole, 1000u);
    struct Case {
        size_t limit;
        bool ok;
    };
    const std::vector<Case> cases = {{0, false}, {1, false}, {whole / 2, false}, {whole - 1, false}, {whole, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        LimitedBuffer buffer(c.limit);
        std::ostream bin(&buffer);
        SceneOutputConfig config;
        std::string text;
        EXPECT_EQ(exportGltf(config, fanTile(100), bin, text), c.ok);
    }
}

TEST(WriterStreams, GlbAndB3dmFailWhenTheirStreamStopsTakingBytes) {
    SceneOutputConfig config;
    // The whole sizes first, on unlimited streams.
    SceneOutput sizing(&config, nullptr, 0);
    sizing._packer = fanTile(100);
    std::stringstream glb, b3dm;
    ASSERT_TRUE(sizing.save2glb(glb));
    sizing._packer = fanTile(100);
    ASSERT_TRUE(sizing.writeB3dm(b3dm));
    const size_t glbBytes = glb.str().size(), b3dmBytes = b3dm.str().size();

    struct Case {
        const char* writer;
        size_t limit;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"glb", 0, false},  {"glb", glbBytes / 2, false},  {"glb", glbBytes - 1, false},  {"glb", glbBytes, true},
        {"b3dm", 0, false}, {"b3dm", b3dmBytes / 2, false}, {"b3dm", b3dmBytes - 1, false}, {"b3dm", b3dmBytes, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writer) + " limited to " + std::to_string(c.limit));
        SceneOutput tile(&config, nullptr, 0);
        tile._packer = fanTile(100);
        LimitedBuffer buffer(c.limit);
        std::ostream out(&buffer);
        const bool ok = std::string(c.writer) == "glb" ? tile.save2glb(out) : tile.writeB3dm(out);
        EXPECT_EQ(ok, c.ok);
    }
}
