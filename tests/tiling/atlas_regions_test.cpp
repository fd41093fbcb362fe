// Texel regions shared within a tile: the texels a box covers, the union of overlapping regions,
// the records that reuse one placed region, and pieces within one repeat of their texture.

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "atlas_fixtures.h"
#include "input/AssimpMaterial.h"
#include "subscene_test_support.h"
#include "tiling/SubScene.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexelRegions.h"
#include "tiling/TexturePacker.h"

using namespace QUVA;
using atlas_test::record;
using atlas_test::texelBox;

namespace {

std::string str(const TexelRect& r) {
    return "[" + std::to_string(r.x0) + "," + std::to_string(r.x1) + ")x[" + std::to_string(r.y0) + "," +
           std::to_string(r.y1) + ")";
}

bool holds(const TexelRect& outer, const TexelRect& inner) {
    return outer.x0 <= inner.x0 && inner.x1 <= outer.x1 && outer.y0 <= inner.y0 && inner.y1 <= outer.y1;
}

// Whether the rule would still merge a and b: they touch and their union is no larger than both.
bool mergeable(const TexelRect& a, const TexelRect& b) {
    const bool touch = a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
    const TexelRect u{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
    return touch && u.area() <= a.area() + b.area();
}

}  // namespace

// Each case gives a box in texel units and a texture of W by H texels, and expects the whole-texel
// rectangle the box covers, kept inside the texture.
TEST(TexelRegions, CoverOfABox) {
    struct Case {
        const char* name;
        double x0, y0, x1, y1;
        uint32_t W, H;
        TexelRect cover;
    };
    // The fractional case shows the cover reaching outward on both sides: 2.5 and 3.01 go down to
    // 2 and 3, while 9.2 and 6.99 go up to 10 and 7. A box with no width still gets the one texel
    // it lies on. A point on the far corner (16, 8) of a 16 by 8 texture is pulled back to texel
    // [15,16)x[7,8). A texture of zero size gives the empty rectangle.
    const std::vector<Case> cases = {
        {"whole texels", 2, 3, 10, 7, 16, 16, {2, 3, 10, 7}},
        {"fractional box: every texel it touches", 2.5, 3.01, 9.2, 6.99, 16, 16, {2, 3, 10, 7}},
        {"whole texture", 0, 0, 16, 8, 16, 8, {0, 0, 16, 8}},
        {"no extent in x: the texel it lies on", 5, 1, 5, 4, 16, 16, {5, 1, 6, 4}},
        {"a point on the far corner: the last texel", 16, 8, 16, 8, 16, 8, {15, 7, 16, 8}},
        {"kept inside the texture", -0.5, -3, 17, 9, 16, 8, {0, 0, 16, 8}},
        {"no pixels", 0, 0, 1, 1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TexelRect got = texelCover(texelBox(c.x0, c.y0, c.x1, c.y1), c.W, c.H);
        EXPECT_EQ(got, c.cover) << str(got);
    }
    // A default osg::BoundingBoxd is invalid, its minimum above its maximum, and it must cover
    // nothing.
    EXPECT_EQ(texelCover(osg::BoundingBoxd(), 16, 16), TexelRect{});  // an empty box
}

// Each case lists boxes in order and expects the merged regions together with, for each box, the
// index of the region that holds it.
TEST(TexelRegions, MergeCases) {
    struct Case {
        const char* name;
        std::vector<TexelRect> covers;
        std::vector<TexelRect> regions;
        std::vector<size_t> regionOf;
    };
    // In the last case, {0,0,10,10} and {5,0,12,10} give a 12 by 10 union of 120 texels, no more
    // than their 100 plus 70, so they merge. {505,505,515,515} overlaps {500,500,510,510}, but
    // their 15 by 15 union of 225 exceeds 200, so they stay apart. The regions keep the order in
    // which their first box came.
    const std::vector<Case> cases = {
        {"a box inside another joins it", {{0, 0, 200, 200}, {10, 10, 50, 50}}, {{0, 0, 200, 200}}, {0, 0}},
        {"the larger box later swallows the first", {{10, 10, 50, 50}, {0, 0, 200, 200}}, {{0, 0, 200, 200}}, {0, 0}},
        {"heavy overlap: the union", {{0, 0, 120, 100}, {60, 0, 200, 100}}, {{0, 0, 200, 100}}, {0, 0}},
        {"side by side: the union costs nothing", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 20, 10}}, {0, 0}},
        {"corner overlap: the union would cost texels",
         {{0, 0, 100, 100}, {90, 90, 190, 190}},
         {{0, 0, 100, 100}, {90, 90, 190, 190}},
         {0, 1}},
        {"touching corners stay apart", {{0, 0, 10, 10}, {10, 10, 20, 20}}, {{0, 0, 10, 10}, {10, 10, 20, 20}}, {0, 1}},
        {"a box over two regions joins both",
         {{0, 0, 50, 50}, {100, 100, 150, 150}, {7, 7, 9, 9}, {0, 0, 150, 150}},
         {{0, 0, 150, 150}},
         {0, 0, 0, 0}},
        {"a grown union takes a region it passed",
         // The third box joins the second; their union then holds the first.
         {{40, 0, 60, 100}, {0, 0, 45, 100}, {55, 0, 100, 100}},
         {{0, 0, 100, 100}},
         {0, 0, 0}},
        {"regions in the order of their first box",
         {{500, 500, 510, 510}, {0, 0, 10, 10}, {505, 505, 515, 515}, {5, 0, 12, 10}},
         {{500, 500, 510, 510}, {0, 0, 12, 10}, {505, 505, 515, 515}},
         {0, 1, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MergedRegions got = mergeRegions(c.covers);
        // The count is asserted before indexing, so a wrong count ends the test instead of reading
        // past the end of got.regions.
        ASSERT_EQ(got.regions.size(), c.regions.size());
        for (size_t k = 0; k < c.regions.size(); ++k) EXPECT_EQ(got.regions[k], c.regions[k]) << k << ": " << str(got.regions[k]);
        EXPECT_EQ(got.regionOf, c.regionOf);
    }
}

// On many random boxes: every box lies in its region, each region is exactly the union of its
// boxes, the regions hold no more texels than the boxes, and no two regions could still merge.
TEST(TexelRegions, MergedRegionsKeepTheRule) {
    // A fixed seed makes every round's boxes the same on each run, so a failing round can be
    // reproduced.
    std::mt19937 rng(21);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Texture sides cycle through 64, 128, 256, 512 and 1024 as the rounds go on.
        const int side = 64 << (round % 5);
        std::uniform_int_distribution<int> pos(0, side - 1);
        // The largest extent is the side divided by 1 to 7, but at least 2. For example, round 3
        // has side 512 and extents up to 128, while some rounds allow boxes as wide as the
        // texture.
        std::uniform_int_distribution<int> ext(1, std::max(2, side / (1 + round % 7)));
        // Rounds grow from 5 boxes to 278, so later rounds have many overlaps to merge.
        std::vector<TexelRect> covers(size_t(5 + round * 7));
        for (TexelRect& c : covers) {
            c.x0 = pos(rng);
            c.y0 = pos(rng);
            // x0 is at most side - 1 and the extent at least 1, so each box is at least one texel
            // wide and stays inside the texture after the clamp.
            c.x1 = std::min(side, c.x0 + ext(rng));
            c.y1 = std::min(side, c.y0 + ext(rng));
        }
        const MergedRegions got = mergeRegions(covers);
        ASSERT_EQ(got.regionOf.size(), covers.size());
        // The unions are rebuilt here only from regionOf, so they can be compared with the regions
        // mergeRegions reports.
        std::vector<TexelRect> unions(got.regions.size());
        std::vector<bool> seen(got.regions.size(), false);
        int64_t coverTexels = 0, regionTexels = 0;
        for (size_t i = 0; i < covers.size(); ++i) {
            const size_t k = got.regionOf[i];
            ASSERT_LT(k, got.regions.size());
            EXPECT_TRUE(holds(got.regions[k], covers[i])) << i;
            TexelRect& u = unions[k];
            // A region's first box seeds its union, and each later box widens it to the bounding
            // rectangle of both.
            u = seen[k] ? TexelRect{std::min(u.x0, covers[i].x0), std::min(u.y0, covers[i].y0),
                                    std::max(u.x1, covers[i].x1), std::max(u.y1, covers[i].y1)}
                        : covers[i];
            seen[k] = true;
            coverTexels += covers[i].area();
        }
        for (size_t k = 0; k < got.regions.size(); ++k) {
            // A region that no box points to would hold texels that nothing uses.
            EXPECT_TRUE(seen[k]) << k;
            EXPECT_EQ(unions[k], got.regions[k]) << k;
            regionTexels += got.regions[k].area();
            // Every pair of final regions is checked, so merging must have gone on until no two
            // regions could still merge.
            for (size_t j = k + 1; j < got.regions.size(); ++j) EXPECT_FALSE(mergeable(got.regions[k], got.regions[j])) << k << "," << j;
        }
        // Overlapping boxes count their shared texels more than once on the right, which leaves
        // room for merged unions but not for regions larger than the boxes together.
        EXPECT_LE(regionTexels, coverTexels);
    }
}

// Zero texels stay zero. Any nonzero count keeps at least one pixel, even at scale 0.01 or a
// negative scale. A scale above 1 keeps the texel count: 10 at 2.5 gives 10. For example, 3 texels
// at 0.15 is 0.45, yet the result is 1.
TEST(TexelRegions, ScaledExtentNeverEnlarges) {
    struct Case {
        int32_t texels;
        double scale;
        int32_t pixels;
    };
    const std::vector<Case> cases = {
        {1000, 1.0, 1000}, {1000, 0.4, 400}, {97, 0.15, 15}, {3, 0.15, 1}, {1, 0.01, 1},
        {10, 2.5, 10},     {10, 0.25, 3},    {0, 1.0, 0},    {7, -1, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(scaledExtent(c.texels, c.scale), c.pixels) << c.texels << " at " << c.scale;
}

// Records of one texture and scale whose boxes lie in one region share its pixels: the region is
// pasted once and each record's rectangle is its box within it.
TEST(AtlasSharing, RecordsShareRegions) {
    struct Rec {
        int texture;  // 0 or 1
        double x0, y0, x1, y1, scale;
        // These are x, y, width and height. In the first case, the box 10..50 by 20..60 expects
        // {10, 20, 40, 40}.
        std::array<float, 4> px;  // expected rectangle in pixels of the atlas
    };
    struct Case {
        const char* name;
        std::vector<Rec> records;
        int32_t atlasW, atlasH;
    };
    // The rectangles keep a box's fractional edges: the box from 60.5 to 200 expects x 60.5 and
    // width 139.5. At scale 0.4, the shared 200 by 100 region fills an 80 by 40 atlas, and the
    // inner box 50..100 by 25..75 lands at 20, 10 with size 20 by 20.
    const std::vector<Case> cases = {
        {"a box inside another reuses its region",
         {{0, 0, 0, 200, 200, 1, {0, 0, 200, 200}}, {0, 10, 20, 50, 60, 1, {10, 20, 40, 40}}},
         200, 200},
        {"overlapping boxes share their union",
         {{0, 0, 0, 120, 100, 1, {0, 0, 120, 100}}, {0, 60.5, 0, 200, 99.5, 1, {60.5, 0, 139.5, 99.5}}},
         200, 100},
        {"a small overlap keeps two regions",
         {{0, 0, 0, 100, 100, 1, {0, 0, 100, 100}}, {0, 90, 90, 190, 190, 1, {100, 0, 100, 100}}},
         200, 100},
        {"another scale is another region",
         {{0, 0, 0, 100, 100, 1, {0, 0, 100, 100}}, {0, 0, 0, 100, 100, 0.4, {100, 0, 40, 40}}},
         140, 100},
        {"another texture is another region",
         {{0, 0, 0, 100, 100, 1, {0, 0, 100, 100}}, {1, 0, 0, 100, 100, 1, {100, 0, 100, 100}}},
         200, 100},
        {"a shared region at a reduced scale",
         {{0, 0, 0, 200, 100, 0.4, {0, 0, 80, 40}}, {0, 50, 25, 100, 75, 0.4, {20, 10, 20, 20}}},
         80, 40},
    };
    auto texA = atlas_test::makeTexture(256, 256, 24, 1), texB = atlas_test::makeTexture(256, 256, 24, 2);
    AssimpMaterial ma, mb;
    ma.texture = texA;
    mb.texture = texB;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubScenePacker packer(nullptr, nullptr);
        for (const Rec& r : c.records)
            packer.usedMaterials.push_back(record(r.texture == 0 ? &ma : &mb, texelBox(r.x0, r.y0, r.x1, r.y1), r.scale));
        packer.packTextures();
        // Every case puts all its regions into a single atlas.
        ASSERT_EQ(packer.textures.size(), 1u);
        const TexturePacker& atlas = *packer.textures[0];
        EXPECT_EQ(atlas.width, c.atlasW);
        EXPECT_EQ(atlas.height, c.atlasH);
        for (size_t i = 0; i < c.records.size(); ++i) {
            SCOPED_TRACE(i);
            const UsedMaterial& r = packer.usedMaterials[i];
            EXPECT_EQ(r.textureIndex, 0);
            // uvRect is a fraction of the atlas's width or height, so multiplying it back gives
            // atlas pixels to compare with px.
            EXPECT_FLOAT_EQ(r.uvRect[0] * atlas.width, c.records[i].px[0]);
            EXPECT_FLOAT_EQ(r.uvRect[1] * atlas.height, c.records[i].px[1]);
            EXPECT_FLOAT_EQ(r.uvRect[2] * atlas.width, c.records[i].px[2]);
            EXPECT_FLOAT_EQ(r.uvRect[3] * atlas.height, c.records[i].px[3]);
        }
    }
}

// Many pieces of one atlas whose boxes overlap heavily, as photogrammetry exports give them: the
// tile's image holds the atlas's texels once, not once per piece.
TEST(AtlasSharing, OverlappingPiecesStoreTheAtlasOnce) {
    auto tex = atlas_test::makeTexture(512, 512, 24, 3);
    AssimpMaterial m;
    m.texture = tex;
    SubScenePacker packer(nullptr, nullptr);
    std::mt19937 rng(7);
    // Starts up to 200 plus sizes up to 312 give at most 512, so every box stays inside the 512 by
    // 512 texture and any two of them overlap heavily.
    std::uniform_real_distribution<double> start(0, 200), size(250, 312);
    for (int i = 0; i < 40; ++i) {
        const double x = start(rng), y = start(rng);
        packer.usedMaterials.push_back(record(&m, texelBox(x, y, x + size(rng), y + size(rng)), 1.0));
    }
    packer.packTextures();
    ASSERT_EQ(packer.textures.size(), 1u);
    // If each piece were pasted on its own, 40 boxes of about 280 by 280 would far exceed the
    // texture's own area.
    EXPECT_LE(int64_t(packer.textures[0]->width) * packer.textures[0]->height, 512 * 512);
    // The 40 records are expected to come out as a single packed material.
    EXPECT_EQ(packer.packedMaterials.size(), 1u);
}

// A piece whose coordinates leave 0..1 but stay within one repeat [k, k + 1] on each axis is in
// range with that repeat; one that spans a repeat's border is not.
TEST(AtlasRepeats, PieceWithinOneRepeat) {
    struct Case {
        const char* name;
        double u0, v0, u1, v1;
        bool inRange;
        std::array<int32_t, 2> period;
    };
    const std::vector<Case> cases = {
        {"0..1", 0, 0, 1, 1, true, {0, 0}},
        {"one period right", 1.2, 0.1, 1.9, 0.8, true, {1, 0}},
        {"one period down", 0.2, -1, 0.7, -0.2, true, {0, -1}},
        {"far away, whole repeat", 7, -3, 8, -2, true, {7, -3}},
        {"on the border 1.0: the first repeat", 1, 0.3, 1, 0.5, true, {0, 0}},
        {"across a border", 0.5, 0.2, 1.5, 0.4, false, {0, 0}},
        {"just over 1", 0, 0, 1.0001, 1, false, {0, 0}},
        {"across two borders", -0.5, 0, 1.5, 1, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = testing_support::makeInput({testing_support::makeTexture("t.png", 64, 64)});
        auto piece = std::make_shared<MyMesh>();
        // A triangle at (0,0), (2,0) and (0,2) whose texture coordinates reach u0..u1 and v0..v1.
        // The last two numbers of each corner are its u and v.
        const double corners[3][4] = {{0, 0, c.u0, c.v0}, {2, 0, c.u1, c.v0}, {0, 2, c.u0, c.v1}};
        for (const auto& k : corners) {
            const int v = piece->addVertex(k[0], k[1], 0);
            piece->vert[v].T.u = k[2];
            piece->vert[v].T.v = k[3];
        }
        piece->addFace(0, 1, 2);
        piece->textures.push_back("t.png");
        piece->setMeshAttribute("matidx", 0);
        SubScene scene(input.get());
        ASSERT_TRUE(scene.addMesh(piece.get()));
        const MeshEntry& e = scene.meshes[0];
        // For "on the border 1.0", u is exactly 1 and the piece counts as the first repeat, period
        // 0. For "across a border", u from 0.5 to 1.5 is out of range and reports period {0, 0}.
        EXPECT_EQ(e.uvInRange, c.inRange);
        EXPECT_EQ(e.uvPeriod, c.period);

        // The record takes the repeats off its texel box.
        SubScenePacker packer(nullptr, nullptr);
        auto copy = std::make_shared<SimpledMesh>();
        copy->entry = &e;
        copy->textureScale = 1;
        // The box is the piece's coordinates in texels of the 64 by 64 texture, with the repeat
        // still in it.
        copy->texelBox = texelBox(c.u0 * 64, c.v0 * 64, c.u1 * 64, c.v1 * 64);
        packer.addUsedMaterial(copy);
        const UsedMaterial& r = packer.usedMaterials[0];
        EXPECT_EQ(r.period, c.period);
        // The repeat is taken off the box. For "one period right", u0 of 1.2 with period 1 gives
        // xMin (1.2 - 1) * 64 = 12.8.
        EXPECT_DOUBLE_EQ(r.texelBox.xMin(), (c.u0 - c.period[0]) * 64);
        // For "one period down", v1 of -0.2 with period -1 gives yMax 0.8 * 64 = 51.2.
        EXPECT_DOUBLE_EQ(r.texelBox.yMax(), (c.v1 - c.period[1]) * 64);
    }
}
