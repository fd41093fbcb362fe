/*
 * Builds small packed tiles for the encoding tests and exports them into a parsed glTF document
 * plus its binary buffer. fanMesh and material fill PackedMesh and PackedMaterial values, and
 * texture and emptyPacker supply the SubScenePacker that holds them. exportTile runs exportGltf
 * once and parses its text; viewBytes and viewData then read a buffer view or an accessor's data
 * back out of the exported bytes, and glbOf frames text and bytes as a GLB. Export empties a
 * packer's meshes and images, so a fresh packer is built for each export.
 */
#pragma once
// Small packed tiles for the encoding tests, and their export into a glTF document.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "encoding/B3dm.h"
#include "encoding/Scene2Gltf.h"
#include "output/SceneOutputConfig.h"
#include "tiling/PackedMesh.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

namespace packedtile {

using nlohmann::json;
using namespace QUVA;

// Per axis, the box starts from the largest float and the lowest float, so the first position sets
// both ends; with no positions, min stays above max.
inline void setBox(PackedMesh& m) {
    for (int k = 0; k < 3; ++k) {
        m.min[k] = std::numeric_limits<float>::max();
        m.max[k] = std::numeric_limits<float>::lowest();
        for (const auto& p : m.positions) {
            m.min[k] = std::min(m.min[k], p[k]);
            m.max[k] = std::max(m.max[k], p[k]);
        }
    }
}

// A fan of triangles over `n` vertices on a unit circle (n >= 3); vertex i gets batch id i % 3
// and texture coordinate (i / n, 1 - i / n). Indices (0, i, i + 1).
inline std::shared_ptr<PackedMesh> fanMesh(uint32_t n, bool textured, bool batchIds, int material) {
    auto m = std::make_shared<PackedMesh>();
    m->positions.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        // The angle is i/n of a full turn; z alternates 0 and 0.5 between even and odd vertices so
        // the box has depth.
        const float a = 6.2831853f * i / n;
        m->positions.push_back({std::cos(a), std::sin(a), 0.5f * (i % 2)});
        if (textured) m->texcoords.push_back({float(i) / n, 1.0f - float(i) / n});
        if (batchIds) m->batchIds.push_back(static_cast<uint16_t>(i % 3));
    }
    // i runs from 1 to n-2, giving n-2 triangles and 3(n-2) indices: n = 3 gives the single
    // triangle 0, 1, 2.
    for (uint32_t i = 1; i + 1 < n; ++i) m->indices.insert(m->indices.end(), {0, i, i + 1});
    setBox(*m);
    m->materialIndex = material;
    return m;
}

inline std::shared_ptr<PackedMaterial> material(double r, double g, double b, double a, int texture = -1,
                                                bool textureHasAlpha = false, bool doubleSided = false) {
    auto m = std::make_shared<PackedMaterial>();
    m->diffuse[0] = r, m->diffuse[1] = g, m->diffuse[2] = b, m->diffuse[3] = a;
    m->textureIndex = texture;
    m->textureHasAlpha = textureHasAlpha;
    m->doubleSided = doubleSided;
    return m;
}

// An atlas (clamped) or a single resized texture (repeated) holding a small image.
inline std::shared_ptr<TexturePacker> texture(bool atlas, unsigned bpp = 24) {
    auto t = atlas ? std::make_shared<TexturePacker>(16, 16) : std::make_shared<TexturePacker>(nullptr, 1.0);
    // The 16 by 16 image is allocated with the given bits per pixel, and only 32 marks it as
    // having alpha.
    t->image.reset(FreeImage_Allocate(16, 16, bpp));
    t->hasAlpha = bpp == 32;
    t->width = t->height = 16;
    return t;
}

inline std::shared_ptr<SubScenePacker> emptyPacker() { return std::make_shared<SubScenePacker>(nullptr, nullptr); }

struct Exported {
    json doc;
    std::string text;
    std::string bin;
};

// Exports the packer with CRN and Draco switched by the flags and records a test failure if export
// returns false. It then parses the text and keeps the buffer bytes.
inline Exported exportTile(const std::shared_ptr<SubScenePacker>& packer, bool crn = false, bool draco = false) {
    SceneOutputConfig config;
    config.crnCompression = crn;
    config.dracoCompression = draco;
    std::stringstream bin;
    Exported e;
    EXPECT_TRUE(exportGltf(config, packer, bin, e.text));
    e.doc = json::parse(e.text);
    e.bin = bin.str();
    return e;
}

inline std::string glbOf(const Exported& e) { return frameGlb(e.text, e.bin); }

// The bytes of a view of the exported buffer.
inline std::string viewBytes(const Exported& e, int viewIndex) {
    const auto& view = e.doc["bufferViews"][viewIndex];
    // The writer omits a zero byteOffset, so a missing offset reads as 0.
    return e.bin.substr(view.value("byteOffset", size_t(0)), view["byteLength"].get<size_t>());
}

template <typename T>
std::vector<T> viewData(const Exported& e, int accessorIndex) {
    // Reads the whole view behind the accessor, ignoring any accessor byteOffset, and keeps only
    // whole elements of T.
    const std::string bytes = viewBytes(e, e.doc["accessors"][accessorIndex]["bufferView"].get<int>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace packedtile
