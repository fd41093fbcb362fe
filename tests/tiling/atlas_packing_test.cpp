// Free-rectangle insertion, atlas sizes, region placement with alpha classes and growth, single
// resized textures, the pixels pasted into atlases and the encoding of the images.

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "atlas_fixtures.h"
#include "input/AssimpMaterial.h"
#include "tiling/BinaryTreePack.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexturePacker.h"

using namespace QUVA;
using atlas_test::makeTexture;
using atlas_test::record;
using atlas_test::texturedMaterial;
using atlas_test::texelBox;

namespace {

bool sameRect(const PackRect& a, const PackRect& b) {
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

std::string str(const PackRect& r) {
    return "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
           std::to_string(r.h) + ")";
}

void expectFreeRects(const BinaryTreePack<unsigned short>& t, const std::vector<PackRect>& want) {
    ASSERT_EQ(t.freeRects.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_TRUE(sameRect(t.freeRects[i], want[i])) << i << ": " << str(t.freeRects[i]) << " want " << str(want[i]);
}

}  // namespace

TEST(BinaryTreePack, SplitRulesAndChoice) {
    struct Insert {
        unsigned short w, h;
        PackRect placed;
    };
    struct Case {
        const char* name;
        unsigned short W, H;
        std::vector<Insert> inserts;
        std::vector<PackRect> freeAfter;
    };
    const std::vector<Case> cases = {
        // Wide (W >= H): the right part keeps the full height, the lower part the placed width.
        {"600 by 600 in 1024", 1024, 1024, {{600, 600, {0, 0, 600, 600}}, {600, 600, {0, 0, 0, 0}}},
         {{600, 0, 424, 1024}, {0, 600, 600, 424}}},
        // Tall (W < H): the right part only as tall as the placed rectangle, the lower part full width.
        {"tall", 100, 300, {{40, 50, {0, 0, 40, 50}}}, {{40, 0, 60, 50}, {0, 50, 100, 250}}},
        {"exact fit leaves nothing", 64, 32, {{64, 32, {0, 0, 64, 32}}, {1, 1, {0, 0, 0, 0}}}, {}},
        {"exact width", 64, 32, {{64, 8, {0, 0, 64, 8}}}, {{0, 8, 64, 24}}},
        // After the first insertion the lower part (0,600) is chosen over (600,0): neither has both
        // coordinates smaller, so the first fitting rectangle stays the best.
        {"second goes right", 1024, 1024, {{600, 600, {0, 0, 600, 600}}, {400, 400, {600, 0, 400, 400}}},
         {{0, 600, 600, 424}, {1000, 0, 24, 400}, {600, 400, 424, 624}}},
        {"too big", 16, 16, {{17, 1, {0, 0, 0, 0}}, {16, 16, {0, 0, 16, 16}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryTreePack<unsigned short> t(c.W, c.H);
        for (const Insert& in : c.inserts) {
            const PackRect got = t.insert(in.w, in.h);
            EXPECT_TRUE(sameRect(got, in.placed)) << str(got) << " want " << str(in.placed);
        }
        expectFreeRects(t, c.freeAfter);
    }
}

TEST(BinaryTreePack, LaterRectangleWinsOnlyWhenNoFurtherRightOrDown) {
    struct Case {
        const char* name;
        std::vector<PackRect> free;
        PackRect placed;
    };
    const std::vector<Case> cases = {
        {"later up-left wins", {{10, 10, 50, 50}, {5, 5, 50, 50}}, {5, 5, 20, 20}},
        {"equal position: later wins", {{0, 0, 30, 30}, {0, 0, 40, 40}}, {0, 0, 20, 20}},
        {"higher but further right loses", {{0, 10, 50, 50}, {5, 0, 50, 50}}, {0, 10, 20, 20}},
        {"later too small is ignored", {{10, 10, 50, 50}, {0, 0, 10, 10}}, {10, 10, 20, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BinaryTreePack<unsigned short> t(1024, 1024);
        t.freeRects = c.free;
        const PackRect got = t.insert(20, 20);
        EXPECT_TRUE(sameRect(got, c.placed)) << str(got);
        EXPECT_EQ(t.freeRects.size(), c.free.size() + 1);  // chosen removed, two parts appended
    }
    // On equal positions the later (40 x 40) rectangle was split: its parts are 40 - 20 wide.
    BinaryTreePack<unsigned short> t(1024, 1024);
    t.freeRects = {{0, 0, 30, 30}, {0, 0, 40, 40}};
    t.insert(20, 20);
    expectFreeRects(t, {{0, 0, 30, 30}, {20, 0, 20, 40}, {0, 20, 20, 20}});
}

TEST(TexturePacker, AtlasSizeForRegion) {
    struct Case {
        double S, U;
        int32_t w, h;
    };
    const std::vector<Case> cases = {
        {600, 600, 1024, 1024},   {1023.9, 1023.9, 1024, 1024}, {1500, 600, 2048, 1024},
        {500, 1500, 1024, 2048},  {1024, 10, 2048, 1024},       {0, 0, 1024, 1024},
        {8192, 8192, 9216, 9216}, {70000, 10, 64512, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.S) + " x " + std::to_string(c.U));
        const auto size = atlasSizeFor(c.S, c.U);
        EXPECT_EQ(size[0], c.w);
        EXPECT_EQ(size[1], c.h);
    }
}

TEST(TexturePacker, TwoRegionsOf600OpenTwoAtlases) {
    // Two textures, so the regions cannot share texels; the third region fits beside the first.
    auto texA = makeTexture(700, 700, 24, 1), texB = makeTexture(700, 700, 24, 2), texC = makeTexture(300, 300, 24, 3);
    auto ma = texturedMaterial(texA), mb = texturedMaterial(texB), mc = texturedMaterial(texC);
    SubScenePacker packer(nullptr, nullptr);
    packer.usedMaterials = {record(ma.get(), texelBox(0, 0, 600, 600), 1.0),
                            record(mb.get(), texelBox(50, 50, 650, 650), 1.0),
                            record(mc.get(), texelBox(0, 0, 300, 300), 1.0)};
    packer.packTextures();
    ASSERT_EQ(packer.textures.size(), 2u);
    // Each atlas is cropped to what it holds: 900 x 600 and 600 x 600.
    const std::vector<std::array<int32_t, 2>> sizes = {{900, 600}, {600, 600}};
    const std::vector<std::array<float, 4>> rects = {
        {0, 0, 600.0f / 900, 1}, {0, 0, 1, 1}, {600.0f / 900, 0, 300.0f / 900, 300.0f / 600}};
    const std::vector<int32_t> index = {0, 1, 0};
    for (size_t i = 0; i < rects.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packer.usedMaterials[i].textureIndex, index[i]);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(packer.usedMaterials[i].uvRect[k], rects[i][k]);
        EXPECT_FALSE(packer.usedMaterials[i].textureHasAlpha);
    }
    for (size_t t = 0; t < packer.textures.size(); ++t) {
        const TexturePacker& atlas = *packer.textures[t];
        EXPECT_EQ(atlas.width, sizes[t][0]);
        EXPECT_EQ(atlas.height, sizes[t][1]);
        EXPECT_EQ(atlas.clampS, 1);
        EXPECT_EQ(atlas.clampT, 1);
        ASSERT_TRUE(atlas.image);
        EXPECT_EQ(FreeImage_GetBPP(atlas.image.get()), 24u);
        EXPECT_EQ(int32_t(FreeImage_GetWidth(atlas.image.get())), sizes[t][0]);
        EXPECT_EQ(int32_t(FreeImage_GetHeight(atlas.image.get())), sizes[t][1]);
    }
    // Equal colours on two images: materials compare by image, so two packed materials.
    EXPECT_EQ(packer.packedMaterials.size(), 2u);
}

// A region beyond 1024 texels opens a larger atlas; every atlas ends no larger than its content,
// each side rounded up to a multiple of 4 (DXT blocks).
TEST(TexturePacker, AtlasIsCroppedToItsContent) {
    struct Case {
        int texW, texH;
        double scale;
        int32_t regionW, regionH, atlasW, atlasH;
    };
    const std::vector<Case> cases = {
        {1500, 600, 1.0, 1500, 600, 1500, 600},
        {500, 1500, 1.0, 500, 1500, 500, 1500},
        {1024, 64, 1.0, 1024, 64, 1024, 64},
        {8192, 2048, 0.4, 3277, 819, 3280, 820},  // 3276.8 x 819.2 texels at the level scale
        {97, 61, 0.15, 15, 9, 16, 12},
        {3, 1, 1.0, 3, 1, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.texW) + " x " + std::to_string(c.texH));
        auto tex = makeTexture(c.texW, c.texH, 24, 0, /*fill=*/c.texW <= 2048);
        auto mat = texturedMaterial(tex);
        SubScenePacker packer(nullptr, nullptr);
        packer.usedMaterials = {record(mat.get(), texelBox(0, 0, c.texW, c.texH), c.scale)};
        packer.packTextures();
        ASSERT_EQ(packer.textures.size(), 1u);
        const TexturePacker& atlas = *packer.textures[0];
        EXPECT_EQ(atlas.width, c.atlasW);
        EXPECT_EQ(atlas.height, c.atlasH);
        ASSERT_TRUE(atlas.image);
        EXPECT_EQ(int32_t(FreeImage_GetWidth(atlas.image.get())), c.atlasW);
        EXPECT_EQ(int32_t(FreeImage_GetHeight(atlas.image.get())), c.atlasH);
        const auto& r = packer.usedMaterials[0].uvRect;
        EXPECT_FLOAT_EQ(r[0], 0);
        EXPECT_FLOAT_EQ(r[1], 0);
        EXPECT_FLOAT_EQ(r[2], float(c.regionW) / c.atlasW);
        EXPECT_FLOAT_EQ(r[3], float(c.regionH) / c.atlasH);
    }
}

TEST(TexturePacker, AlphaClassesNeverShareAnAtlas) {
    auto opaque = makeTexture(64, 64, 24, 1);
    auto alpha = makeTexture(64, 64, 32, 2);
    auto mo = texturedMaterial(opaque), ma = texturedMaterial(alpha);
    SubScenePacker packer(nullptr, nullptr);
    packer.usedMaterials = {record(ma.get(), texelBox(0, 0, 64, 64), 1.0),
                            record(mo.get(), texelBox(0, 0, 64, 64), 1.0),
                            record(mo.get(), texelBox(0, 0, 32, 32), 1.0),
                            record(ma.get(), texelBox(0, 0, 16, 16), 1.0)};
    packer.packTextures();
    ASSERT_EQ(packer.textures.size(), 2u);
    EXPECT_TRUE(packer.textures[0]->hasAlpha);
    EXPECT_FALSE(packer.textures[1]->hasAlpha);
    EXPECT_EQ(FreeImage_GetBPP(packer.textures[0]->image.get()), 32u);
    const std::vector<int32_t> index = {0, 1, 1, 0};
    const std::vector<bool> hasAlpha = {true, false, false, true};
    for (size_t i = 0; i < index.size(); ++i) {
        EXPECT_EQ(packer.usedMaterials[i].textureIndex, index[i]) << i;
        EXPECT_EQ(packer.usedMaterials[i].textureHasAlpha, hasAlpha[i]) << i;
    }
    // Direct refusal by the other class.
    const auto refused = packer.textures[0]->packRegion(opaque, texelBox(0, 0, 8, 8), 1.0);
    EXPECT_EQ(refused, (std::array<float, 4>{0, 0, 0, 0}));
}

// A texel box without extent along an axis still shows its texels: it takes the one texel column
// (or row) it lies on, pasted like any region, and its rectangle has no width (or height) there.
TEST(TexturePacker, RegionWithoutExtentTakesItsTexels) {
    struct Case {
        const char* name;
        double x0, y0, x1, y1;
        int32_t cutX, cutY, w, h;  // texels pasted: [cutX, cutX + w) x [cutY, cutY + h)
    };
    const std::vector<Case> cases = {
        {"no extent in x", 5, 3, 5, 20, 5, 3, 1, 17},
        {"no extent in y, fractional", 2.5, 7.25, 9.5, 7.25, 2, 7, 8, 1},
        {"a point on the right border", 32, 32, 32, 32, 31, 31, 1, 1},
    };
    auto tex = makeTexture(32, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mat = texturedMaterial(tex);
        SubScenePacker packer(nullptr, nullptr);
        packer.usedMaterials = {record(mat.get(), texelBox(c.x0, c.y0, c.x1, c.y1), 1.0)};
        packer.packTextures();
        ASSERT_EQ(packer.textures.size(), 1u);
        const TexturePacker& atlas = *packer.textures[0];
        ASSERT_TRUE(atlas.image);
        const auto& r = packer.usedMaterials[0].uvRect;
        EXPECT_FLOAT_EQ(r[0], float((c.x0 - c.cutX) / atlas.width));
        EXPECT_FLOAT_EQ(r[1], float((c.y0 - c.cutY) / atlas.height));
        EXPECT_FLOAT_EQ(r[2], float((c.x1 - c.x0) / atlas.width));
        EXPECT_FLOAT_EQ(r[3], float((c.y1 - c.y0) / atlas.height));
        int mismatches = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                RGBQUAD want{};
                FreeImage_GetPixelColor(tex->bitmap.get(), c.cutX + x, c.cutY + y, &want);
                mismatches += !atlas_test::sameColour(atlas_test::pixelFromTop(atlas.image.get(), x, y), want, false);
            }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(TexturePacker, UntexturedOrUnscaledRecordsAndOutOfRangeCoordinates) {
    auto tex = makeTexture(300, 200);
    auto mat = texturedMaterial(tex);
    AssimpMaterial plain;
    SubScenePacker packer(nullptr, nullptr);
    packer.usedMaterials = {record(&plain, texelBox(0, 0, 10, 10), 1.0),
                            record(mat.get(), texelBox(0, 0, 10, 10), 0.0),
                            record(mat.get(), texelBox(-300, 0, 900, 200), 0.4, /*inRange=*/false)};
    packer.packTextures();
    EXPECT_EQ(packer.usedMaterials[0].textureIndex, -1);
    EXPECT_EQ(packer.usedMaterials[1].textureIndex, -1);
    ASSERT_EQ(packer.textures.size(), 1u);
    EXPECT_EQ(packer.usedMaterials[2].textureIndex, 0);
    EXPECT_EQ(packer.usedMaterials[2].uvRect, (std::array<float, 4>{0, 0, 1, 1}));
    const TexturePacker& single = *packer.textures[0];
    EXPECT_EQ(single.clampS, 0);
    EXPECT_EQ(single.clampT, 0);
    EXPECT_FALSE(single.tree);
    EXPECT_EQ(single.width, 128);
    EXPECT_EQ(single.height, 128);
    // The untextured and the unplaced record have equal colours and no image: one material.
    EXPECT_EQ(packer.packedMaterials.size(), 2u);
    EXPECT_EQ(packer.packedMaterials[0]->textureIndex, -1);
    EXPECT_EQ(packer.usedMaterials[1].packedMaterialIndex, 0);
    EXPECT_EQ(packer.usedMaterials[2].packedMaterialIndex, 1);
}

// Each side the smallest power of two at least the scaled side: a power-of-two texture keeps its
// size at scale 1, and no side goes beyond the texture's own side rounded up to a power of two.
TEST(TexturePacker, SingleResizedTextureSizes) {
    struct Case {
        int w, h, bpp;
        double scale;
        int32_t outW, outH;
    };
    const std::vector<Case> cases = {
        {512, 512, 24, 1.0, 512, 512},    {300, 200, 24, 0.4, 128, 128},  {4096, 4096, 24, 0.25, 1024, 1024},
        {1, 1, 24, 1.0, 1, 1},            {1, 1, 32, 0.15, 1, 1},         {1000, 120, 24, 1.0, 1024, 128},
        {2048, 1024, 24, 1.0, 2048, 1024}, {699, 699, 24, 1.0, 1024, 1024}, {699, 699, 24, 0.4, 512, 512},
        {3000, 100, 24, 0.15, 512, 16},   {513, 64, 24, 1.0, 1024, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " at " + std::to_string(c.scale));
        auto tex = makeTexture(c.w, c.h, c.bpp, 0, /*fill=*/c.w <= 1024);
        TexturePacker single(tex, c.scale);
        EXPECT_EQ(single.width, c.outW);
        EXPECT_EQ(single.height, c.outH);
        ASSERT_TRUE(single.image);
        EXPECT_EQ(int32_t(FreeImage_GetWidth(single.image.get())), c.outW);
        EXPECT_EQ(int32_t(FreeImage_GetHeight(single.image.get())), c.outH);
        EXPECT_EQ(single.hasAlpha, c.bpp == 32);
        // A single texture refuses every region.
        EXPECT_EQ(single.packRegion(tex, texelBox(0, 0, 1, 1), 1.0), (std::array<float, 4>{0, 0, 0, 0}));
    }
}

TEST(TexturePacker, SingleResizedTextureIsStoredUpsideDown) {
    // Bottom half red, top half blue (rows counted from the texture's bottom).
    auto tex = makeTexture(64, 64, 24, 0, false);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            RGBQUAD c{};
            (y < 32 ? c.rgbRed : c.rgbBlue) = 255;
            FreeImage_SetPixelColor(tex->bitmap.get(), x, y, &c);
        }
    TexturePacker single(tex, 1.0);
    ASSERT_EQ(single.height, 64);
    const RGBQUAD top = atlas_test::pixelFromTop(single.image.get(), 10, 5);
    const RGBQUAD bottom = atlas_test::pixelFromTop(single.image.get(), 10, 60);
    EXPECT_GT(top.rgbRed, 200);  // the image's top row is the texture's bottom row
    EXPECT_LT(top.rgbBlue, 50);
    EXPECT_GT(bottom.rgbBlue, 200);
}

// The pasted pixels equal those of flipping the whole texture, cutting the texels the box touches,
// scaling them and flipping back, for exact copies and rescaled regions of both alpha classes.
TEST(TexturePacker, PastedPixelsMatchCutFromFlippedTexture) {
    struct Case {
        double x0, y0, x1, y1, scale;
        int bpp;
    };
    const std::vector<Case> cases = {
        {0, 0, 97, 61, 1.0, 24},    {10.4, 3.6, 50.5, 40.2, 1.0, 24}, {7, 9, 80, 33, 0.4, 24},
        {0, 0, 97, 61, 0.15, 32},   {20, 11, 21, 60, 1.0, 32},        {3, 3, 90, 58, 1.7, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x0) + "," + std::to_string(c.y0) + " scale " + std::to_string(c.scale));
        auto tex = makeTexture(97, 61, c.bpp, 5);
        TexturePacker atlas(1024, 1024);
        atlas.packRegion(tex, texelBox(5, 5, 70, 50), 1.0);  // something first, so the region is not at (0, 0)
        const auto r = atlas.packRegion(tex, texelBox(c.x0, c.y0, c.x1, c.y1), c.scale);
        ASSERT_NE(r[2], 0.0f);
        const int px = std::lround(r[0] * 1024), py = std::lround(r[1] * 1024);
        const int g = std::lround(r[2] * 1024), h = std::lround(r[3] * 1024);

        FIBITMAP* flipped = FreeImage_Clone(tex->bitmap.get());
        FreeImage_FlipVertical(flipped);
        const int left = int(std::floor(c.x0)), top = int(std::floor(c.y0));
        const int right = int(std::ceil(c.x1)), bottom = int(std::ceil(c.y1));
        EXPECT_EQ(g, std::max(1L, std::min(long(right - left), std::lround((right - left) * c.scale))));
        EXPECT_EQ(h, std::max(1L, std::min(long(bottom - top), std::lround((bottom - top) * c.scale))));
        FIBITMAP* cut = FreeImage_RescaleRect(flipped, g, h, left, top, right, bottom, FILTER_CATMULLROM);
        ASSERT_TRUE(cut);
        int diffs = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < g; ++x) {
                const RGBQUAD want = atlas_test::pixelFromTop(cut, x, y);
                const RGBQUAD got = atlas_test::pixelFromTop(atlas.image.get(), px + x, py + y);
                diffs += !atlas_test::sameColour(want, got, c.bpp == 32);
            }
        EXPECT_EQ(diffs, 0);
        FreeImage_Unload(cut);
        FreeImage_Unload(flipped);
    }
}

TEST(TexturePacker, MixedOpaqueDepthsShareAnAtlasWithTheirColours) {
    // An 8-bit palette texture and a 24-bit one are both opaque: one atlas, both regions coloured.
    auto rgb = makeTexture(16, 16, 24, 1);
    auto pal = std::make_shared<AssimpTexture>("p.gif");
    pal->bitmap.reset(FreeImage_Allocate(16, 16, 8));
    pal->width = pal->height = 16;
    RGBQUAD* palette = FreeImage_GetPalette(pal->bitmap.get());
    for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{0, 0, 0, 0};
    palette[7].rgbRed = 250;  // red
    for (int y = 0; y < 16; ++y) std::memset(FreeImage_GetScanLine(pal->bitmap.get(), y), 7, 16);
    TexturePacker atlas(1024, 1024);
    atlas.packRegion(rgb, texelBox(0, 0, 16, 16), 1.0);
    const auto r = atlas.packRegion(pal, texelBox(0, 0, 16, 16), 1.0);
    ASSERT_NE(r[2], 0.0f);
    EXPECT_EQ(FreeImage_GetBPP(atlas.image.get()), 24u);
    const RGBQUAD c = atlas_test::pixelFromTop(atlas.image.get(), std::lround(r[0] * 1024) + 8, 8);
    EXPECT_EQ(c.rgbRed, 250);
}

TEST(TexturePacker, EncodesPngWithAlphaJpegOtherwise) {
    struct Case {
        int bpp;
        bool crn;
        const char* mime;
        const char* magic;
    };
    // With CRN on, the PNG or JPEG bytes are converted; the CRN file starts with "Hx".
    const std::vector<Case> cases = {
        {32, false, "image/png", "\x89PNG"}, {24, false, "image/jpeg", "\xFF\xD8\xFF"},
        {32, true, "image/crn", "Hx"},        {24, true, "image/crn", "Hx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mime + std::string(c.crn ? " crn" : ""));
        auto tex = makeTexture(40, 30, c.bpp);
        TexturePacker atlas(64, 64);
        atlas.packRegion(tex, texelBox(0, 0, 40, 30), 1.0);
        atlas.updateImageData(c.crn);
        EXPECT_EQ(atlas.mimeType, c.mime);
        EXPECT_EQ(atlas.isCrn, c.crn);
        ASSERT_GT(atlas.data.size(), 4u);
        EXPECT_EQ(atlas.data.compare(0, std::strlen(c.magic), c.magic), 0);
        if (c.crn) continue;
        FIMEMORY* mem = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(atlas.data.data()), DWORD(atlas.data.size()));
        FIBITMAP* back = FreeImage_LoadFromMemory(FreeImage_GetFileTypeFromMemory(mem, 0), mem, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(FreeImage_GetWidth(back), 64u);
        EXPECT_EQ(FreeImage_GetHeight(back), 64u);
        FreeImage_Unload(back);
        FreeImage_CloseMemory(mem);
    }
    // No image: nothing to save, the MIME type is set and the data stays empty.
    TexturePacker empty(64, 64);
    empty.updateImageData(false);
    EXPECT_EQ(empty.mimeType, "image/jpeg");
    EXPECT_TRUE(empty.data.empty());
}

// Many regions of distinct textures: the placement and pixels of packTextures (pasted side by side)
// equal those of packing the same regions one after the other into one atlas.
TEST(TexturePacker, ManyRegionsEqualOneByOnePacking) {
    std::vector<std::shared_ptr<AssimpTexture>> textures;
    std::vector<std::shared_ptr<AssimpMaterial>> materials;
    SubScenePacker packer(nullptr, nullptr);
    TexturePacker expected(1024, 1024);
    std::vector<std::array<float, 4>> rects;
    for (int i = 0; i < 300; ++i) {
        textures.push_back(makeTexture(64, 64, 24, i));
        materials.push_back(texturedMaterial(textures.back()));
        const double x = (i * 37) % 20, y = (i * 53) % 19, w = 8 + (i * 11) % 40, h = 6 + (i * 7) % 40;
        const double scale = i % 3 == 0 ? 1.0 : 0.4;
        packer.usedMaterials.push_back(record(materials.back().get(), texelBox(x, y, x + w, y + h), scale));
        rects.push_back(expected.packRegion(textures.back(), texelBox(x, y, x + w, y + h), scale));
    }
    packer.packTextures();
    ASSERT_EQ(packer.textures.size(), 1u);
    const TexturePacker& atlas = *packer.textures[0];
    for (size_t i = 0; i < rects.size(); ++i) {
        // Integer boxes: the record's rectangle is the placed one, in the cropped atlas's units.
        const auto& got = packer.usedMaterials[i].uvRect;
        EXPECT_FLOAT_EQ(got[0] * atlas.width, rects[i][0] * 1024) << i;
        EXPECT_FLOAT_EQ(got[1] * atlas.height, rects[i][1] * 1024) << i;
        EXPECT_FLOAT_EQ(got[2] * atlas.width, rects[i][2] * 1024) << i;
        EXPECT_FLOAT_EQ(got[3] * atlas.height, rects[i][3] * 1024) << i;
    }
    FIBITMAP* a = atlas.image.get();
    FIBITMAP* b = expected.image.get();
    int differingRows = 0;
    for (int y = 0; y < atlas.height; ++y)
        differingRows += std::memcmp(FreeImage_GetScanLine(a, atlas.height - 1 - y),
                                     FreeImage_GetScanLine(b, 1023 - y), size_t(atlas.width) * 3) != 0;
    EXPECT_EQ(differingRows, 0);
}
