// Texture placement and material de-duplication of a tile (SubScenePacker::packTextures).
// Records of one texture and scale share regions: each texel goes into a tile's images once.

#include <FreeImage.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexelRegions.h"
#include "tiling/TexturePacker.h"

namespace QUVA {

namespace {

// Single resized textures of a tile by source texture and size: each is made once and shared.
using SingleKey = std::tuple<const AssimpTexture*, int32_t, int32_t>;

// The records' texel regions of one texture at one scale, merged so each texel is stored once.
struct RegionGroup {
    std::shared_ptr<AssimpTexture> source;  // the texture whose pixels the regions are cut from
    double scale = 0;
    std::vector<size_t> records;  // positions in usedMaterials, registration order
    MergedRegions merged;         // covers in the order of `records`
};

// Where one region went: its image and rectangle; atlas < 0 while not placed.
struct PlacedRegion {
    int32_t atlas = -1;
    PackRect rect;
};

// What the placement needs of every record: its group and region (none for records that get a
// single resized texture or no image at all).
struct RecordRegion {
    size_t group = SIZE_MAX;
    size_t region = 0;
};

// The in-range records with a texture to place, grouped by texture and scale (one alpha class each,
// as the class follows the texture), their covers merged into regions.
std::vector<RegionGroup> groupRegions(const std::vector<UsedMaterial>& records, std::vector<RecordRegion>& of) {
    std::vector<RegionGroup> groups;
    std::map<std::pair<const AssimpTexture*, double>, size_t> byKey;
    std::vector<std::vector<TexelRect>> covers;
    of.assign(records.size(), RecordRegion{});
    for (size_t i = 0; i < records.size(); ++i) {
        const UsedMaterial& r = records[i];
        if (!r.material || !r.material->texture || !(r.textureScale > 0) || !r.uvInRange) continue;
        const std::shared_ptr<AssimpTexture>& texture = r.material->texture;
        const TexelRect cover = texelCover(r.texelBox, texture->width, texture->height);
        if (!texture->hasPixels() || cover.area() == 0) continue;  // nothing to show: the record keeps no image
        auto found = byKey.emplace(std::make_pair(texture.get(), r.textureScale), groups.size());
        if (found.second) {
            groups.push_back(RegionGroup{texture, r.textureScale, {}, {}});
            covers.emplace_back();
        }
        const size_t g = found.first->second;
        of[i].group = g;
        groups[g].records.push_back(i);
        covers[g].push_back(cover);
    }
    for (size_t g = 0; g < groups.size(); ++g) {
        groups[g].merged = mergeRegions(covers[g]);
        for (size_t k = 0; k < groups[g].records.size(); ++k) of[groups[g].records[k]].region = groups[g].merged.regionOf[k];
    }
    return groups;
}

// Places one region: into the first atlas that takes it, a new atlas otherwise.
PlacedRegion placeRegion(const RegionGroup& group, const TexelRect& cover,
                         std::vector<std::shared_ptr<TexturePacker>>& textures) {
    const int32_t w = scaledExtent(cover.x1 - cover.x0, group.scale);
    const int32_t h = scaledExtent(cover.y1 - cover.y0, group.scale);
    const bool alpha = group.source->bitsPerPixel() == 32;
    for (size_t i = 0; i < textures.size(); ++i) {
        const PackRect p = textures[i]->place(w, h, alpha);
        if (p.w != 0) return {int32_t(i), p};
    }
    const std::array<int32_t, 2> size = atlasSizeFor(w, h);
    auto atlas = std::make_shared<TexturePacker>(size[0], size[1]);
    const PackRect p = atlas->place(std::min(w, atlas->width), std::min(h, atlas->height), alpha);
    textures.push_back(std::move(atlas));
    return {int32_t(textures.size() - 1), p};
}

// A record whose coordinates leave its texture gets a single resized texture: it keeps its own
// coordinates over the whole repeating image, so one image serves every mesh of that texture and size.
void placeSingle(UsedMaterial& r, std::vector<std::shared_ptr<TexturePacker>>& textures,
                 std::map<SingleKey, int32_t>& singles) {
    const std::shared_ptr<AssimpTexture>& texture = r.material->texture;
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
}

// A paste in the order of pasteAll, with the pixel bytes it holds while it runs.
struct Paste {
    const TexturePacker::RegionPixels* pixels = nullptr;
    uint64_t bytes = 0;
    bool decoded = false;  // its texture's pixels were decoded when the order was made
};

// Bytes a paste holds at most while it runs: the cut, the rescale's intermediate and result, and
// the result in the atlas's depth, at 4 bytes a pixel.
uint64_t pasteBytes(const TexturePacker::RegionPixels& px) {
    const uint64_t cutW = uint64_t(std::max(0, px.cut.x1 - px.cut.x0));
    const uint64_t cutH = uint64_t(std::max(0, px.cut.y1 - px.cut.y0));
    const uint64_t w = uint64_t(std::max(0, px.w)), h = uint64_t(std::max(0, px.h));
    return 4 * (cutW * cutH + std::max(w * cutH, cutW * h) + 2 * w * h);
}

// Regions of textures whose pixels are decoded now go first: the others may have to be decoded
// again, and pinning them first would push these out of the texture memory. Within each part the
// larger cuts go first, so that the threads end together.
std::vector<Paste> pasteOrder(const std::vector<TexturePacker::RegionPixels>& pastes) {
    std::vector<Paste> order;
    for (const TexturePacker::RegionPixels& px : pastes)
        if (px.atlas) order.push_back({&px, pasteBytes(px), px.source && px.source->isDecoded()});
    std::stable_sort(order.begin(), order.end(), [](const Paste& a, const Paste& b) {
        if (a.decoded != b.decoded) return a.decoded;
        return a.bytes > b.bytes;
    });
    return order;
}

// The pixel bytes that the pastes of one tile running side by side may hold at once; a paste
// waits for room, except when it would run alone.
class PasteMemory {
public:
    explicit PasteMemory(uint64_t limit) : limit_(limit) {}

    class Held {
    public:
        Held(PasteMemory& memory, uint64_t bytes) : memory_(memory), bytes_(bytes) {
            std::unique_lock<std::mutex> lock(memory_.mutex_);
            memory_.room_.wait(lock, [&] { return memory_.held_ == 0 || memory_.held_ + bytes_ <= memory_.limit_; });
            memory_.held_ += bytes_;
        }
        ~Held() {
            {
                std::lock_guard<std::mutex> lock(memory_.mutex_);
                memory_.held_ -= bytes_;
            }
            memory_.room_.notify_all();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        PasteMemory& memory_;
        const uint64_t bytes_;
    };

private:
    const uint64_t limit_;
    std::mutex mutex_;
    std::condition_variable room_;
    uint64_t held_ = 0;
};

// Pastes the placed regions. They never overlap and the textures are only read, so the order is
// free (pasteOrder). On the tree's pool every paste may run beside the others, as far as
// kPasteMemory allows; without a pool large cuts go one at a time and the rest on a few threads.
void pasteAll(const std::vector<TexturePacker::RegionPixels>& pastes, SubScenePacker& packer) {
    constexpr uint64_t kPasteMemory = uint64_t(512) << 20;
    constexpr long kLargeCut = 4L << 20;  // texels of source rectangle plus cut
    const std::vector<Paste> order = pasteOrder(pastes);
    if (packer.parallelFor) {
        PasteMemory memory(kPasteMemory);
        packer.forEachIndex(order.size(), [&](size_t i) {
            const PasteMemory::Held held(memory, order[i].bytes);
            TexturePacker::pastePixels(*order[i].pixels);
        });
        return;
    }
    std::vector<const TexturePacker::RegionPixels*> small;
    for (const Paste& paste : order) {
        const TexturePacker::RegionPixels& px = *paste.pixels;
        const long area = long(px.cut.area()) + long(px.w) * px.h;
        if (area > kLargeCut)
            TexturePacker::pastePixels(px);
        else
            small.push_back(&px);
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

// Texture placement: regions of in-range records once per texture, scale and texel region, single
// resized textures for the others; atlases cropped to their content, then filled.
void placeTextures(std::vector<UsedMaterial>& records, std::vector<std::shared_ptr<TexturePacker>>& textures,
                   SubScenePacker& packer) {
    // 1. Regions: the records' covers per texture and scale, merged where that stores no texel twice.
    std::vector<RecordRegion> of;
    std::vector<RegionGroup> groups = groupRegions(records, of);
    std::vector<std::vector<PlacedRegion>> placed(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) placed[g].resize(groups[g].merged.regions.size());

    // 2. Images in registration order: a region is placed when its first record comes, a single
    //    resized texture made when the first record of its texture and size needs it.
    std::map<SingleKey, int32_t> singles;
    for (size_t i = 0; i < records.size(); ++i) {
        UsedMaterial& r = records[i];
        if (!r.material || !r.material->texture || r.textureScale == 0) continue;
        if (!r.uvInRange) {
            placeSingle(r, textures, singles);
            continue;
        }
        if (of[i].group == SIZE_MAX) continue;
        PlacedRegion& p = placed[of[i].group][of[i].region];
        if (p.atlas < 0) p = placeRegion(groups[of[i].group], groups[of[i].group].merged.regions[of[i].region], textures);
    }

    // 3. Atlases shrink to their content and get their pixels; every region is pasted once.
    for (const std::shared_ptr<TexturePacker>& t : textures) {
        t->cropToContent();
        t->allocateImage();
    }
    std::vector<TexturePacker::RegionPixels> pastes;
    for (size_t g = 0; g < groups.size(); ++g)
        for (size_t k = 0; k < placed[g].size(); ++k) {
            const PlacedRegion& p = placed[g][k];
            if (p.atlas < 0 || p.rect.w == 0) continue;
            pastes.push_back({textures[size_t(p.atlas)].get(), groups[g].source, groups[g].merged.regions[k], p.rect.w,
                              p.rect.h, p.rect.x, p.rect.y});
        }
    pasteAll(pastes, packer);

    // 4. Each record's box in its region's final image.
    for (size_t i = 0; i < records.size(); ++i) {
        if (of[i].group == SIZE_MAX) continue;
        UsedMaterial& r = records[i];
        const PlacedRegion& p = placed[of[i].group][of[i].region];
        const TexturePacker& atlas = *textures[size_t(p.atlas)];
        const TexelRect& region = groups[of[i].group].merged.regions[of[i].region];
        r.textureIndex = p.atlas;
        r.textureHasAlpha = atlas.hasAlpha;
        r.uvRect = p.rect.w == 0 ? std::array<float, 4>{0, 0, 0, 0}
                                 : boxInImage(r.texelBox, region, p.rect, atlas.width, atlas.height);
    }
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
    // 1. Texture regions; their pixels are pasted once all are placed.
    placeTextures(usedMaterials, textures, *this);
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
