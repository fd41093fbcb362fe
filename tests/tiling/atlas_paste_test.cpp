// Pasting a tile's regions: side by side on the tile's threads with the very pixels of one paste
// after the other, and regions of textures that are decoded now before those that must be decoded
// again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <FreeImage.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "atlas_fixtures.h"
#include "four_threads.h"
#include "input/AssimpMaterial.h"
#include "input/TextureMemory.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

using namespace QUVA;
using atlas_test::makeTexture;
using atlas_test::record;
using atlas_test::texturedMaterial;
using atlas_test::texelBox;
using testsupport::onFourThreads;

namespace {

namespace fs = std::filesystem;

std::string pixelsOf(FIBITMAP* bmp) {
    std::string out;
    for (unsigned y = 0; y < FreeImage_GetHeight(bmp); ++y)
        out.append(reinterpret_cast<const char*>(FreeImage_GetScanLine(bmp, int(y))), FreeImage_GetLine(bmp));
    return out;
}

// Each image's size and pixels, in list order.
std::vector<std::string> imagesOf(const SubScenePacker& packer) {
    std::vector<std::string> out;
    for (const auto& t : packer.textures)
        out.push_back(std::to_string(t->width) + "x" + std::to_string(t->height) + ":" +
                      (t->image ? pixelsOf(t->image.get()) : std::string()));
    return out;
}

// Large regions of opaque and transparent textures at scales of 1 and below: pasted side by side
// on the tile's threads they give the images of pasting one region after the other.
TEST(AtlasPaste, SideBySideEqualsOneAtATime) {
    std::vector<std::shared_ptr<AssimpTexture>> textures;
    std::vector<std::shared_ptr<AssimpMaterial>> materials;
    for (int i = 0; i < 7; ++i) {
        textures.push_back(makeTexture(700 + 37 * i, 600 - 23 * i, i < 5 ? 24 : 32, i));
        materials.push_back(texturedMaterial(textures.back()));
    }
    for (double scale : {1.0, 0.5, 0.37}) {
        SCOPED_TRACE(scale);
        auto regions = [&](SubScenePacker& packer) {
            for (int i = 0; i < 7; ++i) {
                const double x0 = 3 * i, y0 = 5 + i, x1 = 650 + 30 * i, y1 = 420 - 9 * i;
                packer.usedMaterials.push_back(record(materials[i].get(), texelBox(x0, y0, x1, y1), scale));
                // A second record of the texture, apart from the first region: its own region.
                packer.usedMaterials.push_back(record(materials[i].get(), texelBox(20, 470, 380, 560 - 23 * i), scale));
            }
        };
        SubScenePacker oneAtATime(nullptr, nullptr), sideBySide(nullptr, nullptr);
        regions(oneAtATime);
        regions(sideBySide);
        sideBySide.parallelFor = onFourThreads;
        oneAtATime.packTextures();
        sideBySide.packTextures();
        ASSERT_GE(oneAtATime.textures.size(), 2u);
        EXPECT_EQ(imagesOf(sideBySide), imagesOf(oneAtATime));
    }
}

// Textures written as PNG files and loaded within a budget of two of them.
struct FileTextures {
    std::shared_ptr<TextureMemory> memory;
    std::vector<std::shared_ptr<AssimpTexture>> textures;
    std::vector<std::shared_ptr<AssimpMaterial>> materials;

    FileTextures(const fs::path& dir, int count, int side) {
        memory = std::make_shared<TextureMemory>(2 * uint64_t(side) * side * 3);
        for (int i = 0; i < count; ++i) {
            const std::shared_ptr<AssimpTexture> image = makeTexture(side, side, 24, i);
            const fs::path file = dir / ("t" + std::to_string(i) + ".png");
            EXPECT_TRUE(FreeImage_Save(FIF_PNG, image->bitmap.get(), file.c_str(), 0));
            auto t = std::make_shared<AssimpTexture>(file.filename().string());
            t->useMemory(memory);
            EXPECT_TRUE(t->load(file.string()));
            textures.push_back(t);
            materials.push_back(texturedMaterial(t));
        }
    }
};

// Of four textures only the last two loaded stay decoded. Their regions are pasted first, so the
// tile decodes only the two others again, where pasting in registration order would decode all
// four (each pin pushing out the texture that is needed next); the pixels are those of textures
// held in memory.
TEST(AtlasPaste, DecodedTexturesArePastedFirst) {
    const fs::path dir = fs::path(DAVEDUDO_TEST_TMP) / ("atlas_paste_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const int side = 64;
    FileTextures files(dir, 4, side);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(files.textures[i]->isDecoded(), i >= 2) << i;

    SubScenePacker fromFiles(nullptr, nullptr), inMemory(nullptr, nullptr);
    std::vector<std::shared_ptr<AssimpMaterial>> held;
    for (int i = 0; i < 4; ++i) {
        const osg::BoundingBoxd box = texelBox(2 * i, i, 40 + i, 50);
        fromFiles.usedMaterials.push_back(record(files.materials[i].get(), box, 1.0));
        held.push_back(texturedMaterial(makeTexture(side, side, 24, i)));
        inMemory.usedMaterials.push_back(record(held.back().get(), box, 1.0));
    }
    fromFiles.packTextures();
    inMemory.packTextures();
    EXPECT_EQ(files.memory->decodesAgain(), 2u);
    EXPECT_EQ(imagesOf(fromFiles), imagesOf(inMemory));
    fs::remove_all(dir);
}

}  // namespace
