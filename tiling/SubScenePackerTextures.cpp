// Texture placement and material de-duplication of a tile (SubScenePacker::packTextures).
// Atlas search stays cheap: alpha class and free-space bounds refuse early.

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

namespace QUVA {

namespace {

// Single resized textures of a tile by source texture and size: each is made once and shared.
using SingleKey = std::tuple<const AssimpTexture*, int32_t, int32_t>;

// Places one record's texel region: into the first atlas that takes it, a new atlas otherwise,
// or a single resized texture when its coordinates leave the texture. Such a mesh keeps its own
// coordinates over the whole repeating image, so one image serves every mesh of that texture and size.
void placeTexture(UsedMaterial& r, std::vector<std::shared_ptr<TexturePacker>>& textures,
                  std::vector<TexturePacker::RegionPixels>& pastes, std::map<SingleKey, int32_t>& singles) {
    const std::shared_ptr<AssimpTexture>& texture = r.material->texture;
    if (!r.uvInRange) {
        const std::array<int32_t, 2> size = TexturePacker::singleSize(texture, r.textureScale);
        const SingleKey key{texture.get(), size[0], size[1]};
        auto made = singles.find(key);
        if (made == singles.end()) {
            made = singles.emplace(key, int32_t(textures.size())).first;
            textures.push_back(std::make_shared<TexturePacker>(texture, r.textureScale));
        }
        r.uvRect = {0, 0, 1, 1};
        r.textureIndex = made->second;
        r.textureHasAlpha = textures[size_t(made->second)]->hasAlpha;
        return;
    }
    TexturePacker::RegionPixels pixels;
    for (size_t i = 0; i < textures.size(); ++i) {
        const std::array<float, 4> rect = textures[i]->placeRegion(texture, r.texelBox, r.textureScale, pixels);
        if (rect[2] != 0 && rect[3] != 0) {
            r.textureIndex = int32_t(i);
            r.uvRect = rect;
            r.textureHasAlpha = textures[i]->hasAlpha;
            pastes.push_back(pixels);
            return;
        }
    }
    const double S = (r.texelBox.xMax() - r.texelBox.xMin()) * r.textureScale;
    const double U = (r.texelBox.yMax() - r.texelBox.yMin()) * r.textureScale;
    const std::array<int32_t, 2> size = atlasSizeFor(S, U);
    auto atlas = std::make_shared<TexturePacker>(size[0], size[1]);
    r.uvRect = atlas->placeRegion(texture, r.texelBox, r.textureScale, pixels);
    r.textureIndex = int32_t(textures.size());
    r.textureHasAlpha = atlas->hasAlpha;
    pastes.push_back(pixels);
    textures.push_back(std::move(atlas));
}

// Pastes the placed regions. They never overlap and the textures are only read, so the order is
// free: large cuts go one at a time (each holds its rescaled copy), the rest on a few threads (the
// tree's pool when the packer has one).
void pasteAll(const std::vector<TexturePacker::RegionPixels>& pastes, SubScenePacker& packer) {
    constexpr long kLargeCut = 4L << 20;  // texels of source rectangle plus cut
    std::vector<const TexturePacker::RegionPixels*> small;
    for (const TexturePacker::RegionPixels& px : pastes) {
        if (!px.atlas) continue;
        const long area = std::max(0L, px.right - px.left) * std::max(0L, px.bottom - px.top) + long(px.cutW) * px.cutH;
        if (area > kLargeCut)
            TexturePacker::pastePixels(px);
        else
            small.push_back(&px);
    }
    if (packer.parallelFor) {
        packer.forEachIndex(small.size(), [&](size_t i) { TexturePacker::pastePixels(*small[i]); });
        return;
    }
    std::atomic<size_t> next{0};
    std::exception_ptr failure;  // a paste that failed on a helper, rethrown once all have joined
    std::mutex failureMutex;
    auto work = [&] {
        try {
            for (size_t i = next++; i < small.size(); i = next++) TexturePacker::pastePixels(*small[i]);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    const size_t wanted = std::min<size_t>({8, std::max(1u, std::thread::hardware_concurrency()), (small.size() + 31) / 32});
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    work();
    for (std::thread& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Everything two materials are compared on, in comparison order. Only NaN-free keys go into the
// index; a material holding a NaN never matches, as exact comparison would have it.
using MaterialKey = std::tuple<int32_t, bool, float, std::array<double, 13>, bool, bool>;

MaterialKey keyOf(int32_t textureIndex, bool doubleSided, float shininess, const double* diffuse,
                  const double* ambient, const double* specular, const double* emissive, bool customShader,
                  bool nolight) {
    std::array<double, 13> colours{};
    for (int k = 0; k < 4; ++k) colours[k] = diffuse[k];
    for (int k = 0; k < 3; ++k) {
        colours[4 + k] = ambient[k];
        colours[7 + k] = specular[k];
        colours[10 + k] = emissive[k];
    }
    return MaterialKey{textureIndex, doubleSided, shininess, colours, customShader, nolight};
}

MaterialKey keyOf(const PackedMaterial& p) {
    return keyOf(p.textureIndex, p.doubleSided, p.shininess, p.diffuse, p.ambient, p.specular, p.emissive,
                 p.customShader, p.nolight);
}

MaterialKey keyOf(const UsedMaterial& r) {
    const AssimpMaterial& m = *r.material;
    return keyOf(r.textureIndex, m.twoSided, m.shininess, m.diffuse, m.ambient, m.specular, m.emissive,
                 m.customShader, m.nolight);
}

bool hasNaN(const MaterialKey& key) {
    if (std::get<2>(key) != std::get<2>(key)) return true;
    for (double c : std::get<3>(key))
        if (c != c) return true;
    return false;
}

std::shared_ptr<PackedMaterial> packedFrom(const UsedMaterial& r) {
    const AssimpMaterial& m = *r.material;
    auto p = std::make_shared<PackedMaterial>();
    p->textureIndex = r.textureIndex;
    p->textureHasAlpha = r.textureHasAlpha;
    p->doubleSided = m.twoSided;
    p->shininess = m.shininess;
    for (int k = 0; k < 4; ++k) p->diffuse[k] = m.diffuse[k];
    for (int k = 0; k < 3; ++k) {
        p->ambient[k] = m.ambient[k];
        p->specular[k] = m.specular[k];
        p->emissive[k] = m.emissive[k];
    }
    p->customShader = m.customShader;
    p->nolight = m.nolight;
    return p;
}

}  // namespace

void SubScenePacker::packTextures() {
    // 1. Texture regions, in registration order; their pixels are pasted once all are placed.
    std::vector<TexturePacker::RegionPixels> pastes;
    std::map<SingleKey, int32_t> singles;
    for (UsedMaterial& r : usedMaterials) {
        if (!r.material || !r.material->texture || r.textureScale == 0) continue;
        placeTexture(r, textures, pastes, singles);
    }
    pasteAll(pastes, *this);
    LOG(INFO) << "packedTextures:" << textures.size();

    // 2. One packed material per distinct colours, switches and image; the first equal one is reused.
    std::map<MaterialKey, int32_t> firstOf;
    for (size_t i = 0; i < packedMaterials.size(); ++i) {
        const MaterialKey key = keyOf(*packedMaterials[i]);
        if (!hasNaN(key)) firstOf.emplace(key, int32_t(i));
    }
    for (UsedMaterial& r : usedMaterials) {
        if (!r.material) continue;  // a record without material has nothing to compare
        const MaterialKey key = keyOf(r);
        const bool comparable = !hasNaN(key);
        if (comparable) {
            auto found = firstOf.find(key);
            if (found != firstOf.end()) {
                r.packedMaterialIndex = found->second;
                continue;
            }
        }
        r.packedMaterialIndex = int32_t(packedMaterials.size());
        packedMaterials.push_back(packedFrom(r));
        if (comparable) firstOf.emplace(key, r.packedMaterialIndex);
    }
    LOG(INFO) << "packedMaterials:" << usedMaterials.size() << "/" << packedMaterials.size();
}

}  // namespace QUVA
