// Material de-duplication, the merge of copied meshes into packed meshes (index offsets, batch ids,
// object and file names, atlas coordinates), and a pixel round trip through an atlas.

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "atlas_fixtures.h"
#include "input/AssimpInput.h"
#include "input/AssimpMaterial.h"
#include "input/MyMesh.h"
#include "tiling/SubScenePacker.h"
#include "tiling/TexelRegions.h"
#include "tiling/TexturePacker.h"

using namespace QUVA;
using atlas_test::makeTexture;

namespace {

// One source piece with its entry and its copy in the tile frame.
struct Piece {
    std::unique_ptr<MyMesh> source = std::make_unique<MyMesh>();
    MeshEntry entry;
    std::shared_ptr<SimpledMesh> copy = std::make_shared<SimpledMesh>();
};

// A quad  3---2   with texture coordinates uv[k] per vertex, placed at x offset dx.
//         | / |   Inside-mesh style (coordinates on the source vertices) unless clipped is set
//         0---1   (coordinates in the copy's own list, as for clipped copies).
std::unique_ptr<Piece> quad(AssimpMaterial* m, const std::array<std::array<double, 2>, 4>& uv, float dx,
                            bool clipped = false) {
    auto p = std::make_unique<Piece>();
    const float xy[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    p->source->vert.resize(4);
    if (m && m->texture) p->source->textures = {"t.png"};
    for (int k = 0; k < 4; ++k) {
        p->source->vert[k].P[0] = xy[k][0] + dx;
        p->source->vert[k].P[1] = xy[k][1];
        if (!clipped) {
            p->source->vert[k].T.u = uv[k][0];
            p->source->vert[k].T.v = uv[k][1];
        }
        p->copy->vertices.push_back(SimpledVertex{xy[k][0] + dx, xy[k][1], float(k), uint32_t(k)});
        if (clipped) p->copy->texcoords.push_back({float(uv[k][0]), float(uv[k][1])});
    }
    p->copy->faces = {{0, 1, 2}, {0, 2, 3}};
    p->entry.mesh = p->source.get();
    p->entry.material = m;
    p->copy->entry = &p->entry;
    if (m && m->texture) {
        p->copy->textureScale = 1.0;
        for (const auto& c : uv)
            p->copy->texelBox.expandBy(osg::Vec3d(c[0] * m->texture->width, c[1] * m->texture->height, 0));
    }
    return p;
}

// A packer holding the pieces as its copied scene, registered as the copy does.
struct Tile {
    AssimpInput input;
    SubScenePacker packer{nullptr, nullptr};
    std::vector<std::unique_ptr<Piece>> pieces;

    Tile() {
        input.filename = "model.obj";
        packer.input = &input;
        packer.simpledScene = std::make_shared<SimpledSubScene>();
    }
    void add(std::unique_ptr<Piece> p) {
        p->copy->usedMaterialIndex = int(packer.usedMaterials.size());
        packer.simpledScene->meshes.push_back(p->copy);
        packer.addUsedMaterial(p->copy);
        pieces.push_back(std::move(p));
    }
    void pack() {
        packer.packTextures();
        packer.packMeshes();
    }
};

const std::array<std::array<double, 2>, 4> kLowerLeft = {{{0, 0}, {0.5, 0}, {0.5, 0.5}, {0, 0.5}}};
const std::array<std::array<double, 2>, 4> kUpperRight = {{{0.5, 0.5}, {1, 0.5}, {1, 1}, {0.5, 1}}};

}  // namespace

TEST(MergeMeshes, EqualMaterialsInOneAtlasMergeWithOffsetIndices) {
    auto tex = makeTexture(64, 64);
    AssimpMaterial m;
    m.texture = tex;
    Tile tile;
    tile.add(quad(&m, kLowerLeft, 0));
    tile.add(quad(&m, kUpperRight, 5, /*clipped=*/true));
    tile.pack();

    ASSERT_EQ(tile.packer.textures.size(), 1u);
    ASSERT_EQ(tile.packer.packedMaterials.size(), 1u);
    ASSERT_EQ(tile.packer.packedMeshes.size(), 1u);
    const PackedMesh& pm = *tile.packer.packedMeshes[0];
    EXPECT_EQ(pm.materialIndex, 0);
    ASSERT_EQ(pm.positions.size(), 8u);
    EXPECT_EQ(pm.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}));
    EXPECT_EQ(pm.batchIds, std::vector<uint16_t>(8, 0));
    EXPECT_TRUE(pm.normals.empty());
    EXPECT_TRUE(pm.colors.empty());
    EXPECT_EQ(pm.min[0], 0.0f);
    EXPECT_EQ(pm.max[0], 6.0f);
    EXPECT_EQ(pm.max[2], 3.0f);

    // Region 1 (32 x 32 texels) at (0, 0), region 2 right of it at (32, 0); the atlas is cropped
    // to the two: 64 x 32.
    ASSERT_EQ(tile.packer.textures[0]->width, 64);
    ASSERT_EQ(tile.packer.textures[0]->height, 32);
    const float a = 0.5f, b = 1.0f;
    const std::vector<std::array<float, 2>> want = {{0, 0}, {a, 0}, {a, b}, {0, b},
                                                    {a, 0}, {2 * a, 0}, {2 * a, b}, {a, b}};
    ASSERT_EQ(pm.texcoords.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_FLOAT_EQ(pm.texcoords[i][0], want[i][0]) << i;
        EXPECT_FLOAT_EQ(pm.texcoords[i][1], want[i][1]) << i;
    }
    EXPECT_EQ(tile.packer.objectNames, (std::vector<std::string>{""}));
    EXPECT_EQ(tile.packer.fileNames, (std::vector<std::string>{"model.obj"}));
}

TEST(MergeMeshes, MaterialDeduplication) {
    auto tex = makeTexture(64, 64);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        void (*change)(AssimpMaterial&);
        size_t materials;
    };
    const std::vector<Case> cases = {
        {"equal", [](AssimpMaterial&) {}, 1},
        {"shininess", [](AssimpMaterial& m) { m.shininess = 8; }, 2},
        {"emissive", [](AssimpMaterial& m) { m.emissive[2] = 0.1; }, 2},
        {"two-sided", [](AssimpMaterial& m) { m.twoSided = true; }, 2},
        {"unlit", [](AssimpMaterial& m) { m.nolight = true; }, 2},
        {"minus zero equals zero", [](AssimpMaterial& m) { m.specular[0] = -0.0; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssimpMaterial first, second;
        first.texture = second.texture = tex;
        c.change(second);
        Tile tile;
        tile.add(quad(&first, kLowerLeft, 0));
        tile.add(quad(&second, kUpperRight, 2));
        tile.add(quad(&first, kUpperRight, 4));
        tile.pack();
        EXPECT_EQ(tile.packer.packedMaterials.size(), c.materials);
        EXPECT_EQ(tile.packer.packedMeshes.size(), c.materials);
        EXPECT_EQ(tile.packer.usedMaterials[2].packedMaterialIndex, 0);
        EXPECT_EQ(tile.packer.usedMaterials[1].packedMaterialIndex, int32_t(c.materials) - 1);
        // First and third always merge; the second joins them when its material is equal.
        EXPECT_EQ(tile.packer.packedMeshes[0]->positions.size(), c.materials == 1 ? 12u : 8u);
    }
    // A NaN colour never matches, not even the same material.
    AssimpMaterial odd;
    odd.diffuse[1] = nan;
    Tile tile;
    tile.add(quad(&odd, kLowerLeft, 0));
    tile.add(quad(&odd, kLowerLeft, 1));
    tile.pack();
    EXPECT_EQ(tile.packer.packedMaterials.size(), 2u);
    EXPECT_EQ(tile.packer.packedMeshes.size(), 2u);
}

TEST(MergeMeshes, BatchIdsAndNames) {
    struct Case {
        bool saveObject, saveFile, gbk;
        std::vector<std::string> objects, files;
        bool batchIds;
    };
    const std::vector<Case> cases = {
        {true, true, false, {""}, {"model.obj"}, true},
        {true, true, true, {""}, {"model.obj"}, true},
        {true, false, false, {""}, {}, true},
        {false, true, false, {}, {"model.obj"}, true},
        {false, false, false, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.saveObject) + std::to_string(c.saveFile) + std::to_string(c.gbk));
        AssimpMaterial plain;
        Tile tile;
        tile.input.saveobjectname = c.saveObject;
        tile.input.savefilename = c.saveFile;
        tile.input.encodeGBK = c.gbk;
        tile.add(quad(&plain, kLowerLeft, 0));
        tile.add(quad(&plain, kLowerLeft, 3));
        tile.pack();
        EXPECT_EQ(tile.packer.objectNames, c.objects);
        EXPECT_EQ(tile.packer.fileNames, c.files);
        ASSERT_EQ(tile.packer.packedMeshes.size(), 1u);
        const PackedMesh& pm = *tile.packer.packedMeshes[0];
        EXPECT_EQ(pm.batchIds, c.batchIds ? std::vector<uint16_t>(8, 0) : std::vector<uint16_t>{});
        // Untextured: no coordinates, material without image.
        EXPECT_TRUE(pm.texcoords.empty());
        EXPECT_EQ(tile.packer.packedMaterials[0]->textureIndex, -1);
        EXPECT_TRUE(tile.packer.textures.empty());
    }
}

// A piece whose coordinates have no extent along an axis addresses the texels it lies on.
TEST(MergeMeshes, FlatRegionAddressesItsTexels) {
    auto tex = makeTexture(100, 100);
    AssimpMaterial m;
    m.texture = tex;
    Tile tile;
    // v constant 0.255 (texel row 25); u from 0.2 to 0.6.
    tile.add(quad(&m, {{{0.2, 0.255}, {0.6, 0.255}, {0.6, 0.255}, {0.2, 0.255}}}, 0));
    tile.pack();
    const TexturePacker& atlas = *tile.packer.textures[0];
    ASSERT_TRUE(atlas.image);
    const PackedMesh& pm = *tile.packer.packedMeshes[0];
    ASSERT_EQ(pm.texcoords.size(), 4u);
    const std::vector<int> texelX = {20, 59, 59, 20};  // the corners' texels; u = 0.6 ends on texel 59's edge
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const int ax = std::min(atlas.width - 1, int(std::floor(pm.texcoords[i][0] * atlas.width)));
        const int ay = int(std::floor(pm.texcoords[i][1] * atlas.height));
        RGBQUAD want{};
        FreeImage_GetPixelColor(tex->bitmap.get(), texelX[i], 25, &want);
        EXPECT_TRUE(atlas_test::sameColour(atlas_test::pixelFromTop(atlas.image.get(), ax, ay), want, false));
    }
}

TEST(MergeMeshes, TexturedPieceWithoutTextureNameGetsItsOwnMesh) {
    // The merge keeps meshes with and without coordinates apart by the piece's texture name.
    auto tex = makeTexture(64, 64);
    AssimpMaterial m;
    m.texture = tex;
    Tile tile;
    tile.add(quad(&m, kLowerLeft, 0));
    auto unnamed = quad(&m, kUpperRight, 2);
    unnamed->source->textures.clear();
    tile.add(std::move(unnamed));
    tile.add(quad(&m, kUpperRight, 4));
    tile.pack();
    ASSERT_EQ(tile.packer.packedMaterials.size(), 1u);
    ASSERT_EQ(tile.packer.packedMeshes.size(), 2u);
    EXPECT_EQ(tile.packer.packedMeshes[0]->positions.size(), 8u);
    EXPECT_EQ(tile.packer.packedMeshes[1]->positions.size(), 4u);
}

TEST(MergeMeshes, MeshWithoutRecordIsSkipped) {
    AssimpMaterial plain;
    Tile tile;
    tile.add(quad(&plain, kLowerLeft, 0));
    tile.pieces[0]->copy->usedMaterialIndex = 7;
    tile.pack();
    EXPECT_TRUE(tile.packer.packedMeshes.empty());
    EXPECT_TRUE(tile.packer.packMesh(tile.pieces[0]->copy, 0));
    EXPECT_EQ(tile.packer.findUsedMaterial(tile.pieces[0]->copy).packedMaterialIndex, -1);
}

TEST(MergeMeshes, PackMeshOutsidePackMeshesFindsTheSameTarget) {
    AssimpMaterial plain;
    Tile tile;
    tile.add(quad(&plain, kLowerLeft, 0));
    tile.pack();
    ASSERT_EQ(tile.packer.packedMeshes.size(), 1u);
    tile.packer.packMesh(tile.pieces[0]->copy, -1);
    ASSERT_EQ(tile.packer.packedMeshes.size(), 1u);
    EXPECT_EQ(tile.packer.packedMeshes[0]->indices.size(), 12u);
    EXPECT_EQ(tile.packer.packedMeshes[0]->indices[6], 4u);
}

// The texel that a packed coordinate addresses, read from the image's top as glTF does, is the
// texel the OBJ coordinate addressed from the texture's bottom: for pieces alone, pieces that
// share a region (one box inside another's), pieces merged into their union, fractional boxes and
// pieces within one repeat other than 0..1.
TEST(MergeMeshes, PackedCoordinatesAddressTheSourceTexels) {
    struct PieceSpec {
        double u0, v0, u1, v1;  // texture-coordinate box of the piece, within 0..1
        bool clipped;
        std::array<int32_t, 2> period;  // whole repeats added to its coordinates
    };
    struct Case {
        const char* name;
        int W, H, bpp;
        std::vector<PieceSpec> pieces;
        size_t regions;  // distinct rectangles pasted for the pieces
    };
    const std::vector<Case> cases = {
        {"inside piece", 200, 150, 24, {{0.1, 0.2, 0.6, 0.9, false, {0, 0}}}, 1},
        {"clipped copy with alpha", 200, 150, 32, {{0.0, 0.0, 1.0, 0.5, true, {0, 0}}}, 1},
        {"whole texture", 64, 32, 24, {{0.0, 0.0, 1.0, 1.0, false, {0, 0}}}, 1},
        {"one texel texture", 1, 1, 24, {{0.0, 0.0, 1.0, 1.0, false, {0, 0}}}, 1},
        {"fractional box", 203, 151, 24, {{0.1013, 0.2071, 0.6029, 0.8933, false, {0, 0}}}, 1},
        {"a piece inside another's region",
         203, 151, 24,
         {{0.05, 0.1, 0.9, 0.95, false, {0, 0}}, {0.3111, 0.4022, 0.5433, 0.6044, true, {0, 0}}}, 1},
        {"overlapping pieces merged",
         203, 151, 32,
         {{0.05, 0.1, 0.6, 0.7, false, {0, 0}}, {0.3, 0.2, 0.95, 0.9, false, {0, 0}},
          {0.2, 0.05, 0.5, 0.5, true, {0, 0}}}, 1},
        {"pieces too far apart for a union",
         203, 151, 24, {{0.0, 0.0, 0.3, 0.3, false, {0, 0}}, {0.6, 0.6, 0.95, 0.97, false, {0, 0}}}, 2},
        {"within one repeat, sharing with a piece in 0..1",
         203, 151, 24,
         {{0.1, 0.1, 0.8, 0.9, false, {0, 0}}, {0.2, 0.3, 0.7, 0.8, false, {1, -1}},
          {0.25, 0.15, 0.75, 0.85, true, {-3, 2}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = makeTexture(50, 40, c.bpp, 9);
        auto tex = makeTexture(c.W, c.H, c.bpp, 3);
        AssimpMaterial mo, m;
        mo.texture = other;
        m.texture = tex;
        Tile tile;
        tile.add(quad(&mo, {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}, 0));  // takes the atlas corner first
        // Per piece, the texels sampled at their centres (source vertices after the quad's four).
        std::vector<std::vector<std::array<int, 2>>> texels;
        for (const PieceSpec& s : c.pieces) {
            const double du = s.period[0], dv = s.period[1];
            auto piece = quad(&m, {{{s.u0 + du, s.v0 + dv}, {s.u1 + du, s.v0 + dv}, {s.u1 + du, s.v1 + dv},
                                   {s.u0 + du, s.v1 + dv}}},
                              2, s.clipped);
            piece->entry.uvPeriod = s.period;
            texels.emplace_back();
            const int x0 = int(std::ceil(s.u0 * c.W)), x1 = int(std::floor(s.u1 * c.W));
            const int y0 = int(std::ceil(s.v0 * c.H)), y1 = int(std::floor(s.v1 * c.H));
            for (int ty = y0; ty < std::max(y1, y0 + 1); ty += 7)
                for (int tx = x0; tx < std::max(x1, x0 + 1); tx += 5) {
                    const double u = (tx + 0.5) / c.W + du, v = (ty + 0.5) / c.H + dv;
                    const uint64_t k = piece->copy->vertices.size();
                    piece->copy->vertices.push_back(SimpledVertex{0, 0, 0, uint32_t(k)});
                    if (s.clipped) {
                        piece->copy->texcoords.push_back({float(u), float(v)});
                    } else {
                        piece->source->vert.emplace_back();
                        piece->source->vert.back().T.u = u;
                        piece->source->vert.back().T.v = v;
                    }
                    texels.back().push_back({tx, ty});
                }
            tile.add(std::move(piece));
        }
        tile.pack();

        const UsedMaterial& first = tile.packer.usedMaterials[1];
        ASSERT_GE(first.textureIndex, 0);
        const TexturePacker& atlas = *tile.packer.textures[size_t(first.textureIndex)];
        ASSERT_TRUE(atlas.image);
        const PackedMesh& pm = *tile.packer.packedMeshes.back();
        // Both materials are equal and share the atlas: the pieces follow the first quad.
        size_t base = 4;
        int mismatches = 0, samples = 0;
        for (size_t p = 0; p < c.pieces.size(); ++p) {
            SCOPED_TRACE(p);
            const UsedMaterial& r = tile.packer.usedMaterials[1 + p];
            EXPECT_EQ(r.textureIndex, first.textureIndex);
            EXPECT_GT(r.uvRect[0], 0.0f);  // not at the atlas corner
            base += 4;
            for (size_t i = 0; i < texels[p].size(); ++i) {
                const auto& st = pm.texcoords[base + i];
                const int ax = int(std::floor(st[0] * atlas.width));
                const int ayFromTop = int(std::floor(st[1] * atlas.height));
                const RGBQUAD got = atlas_test::pixelFromTop(atlas.image.get(), ax, ayFromTop);
                RGBQUAD want{};
                FreeImage_GetPixelColor(tex->bitmap.get(), texels[p][i][0], texels[p][i][1], &want);  // scanline 0 = bottom
                mismatches += !atlas_test::sameColour(got, want, c.bpp == 32);
                ++samples;
            }
            base += texels[p].size();
        }
        ASSERT_EQ(pm.texcoords.size(), base);
        EXPECT_GT(samples, 0);
        EXPECT_EQ(mismatches, 0) << "of " << samples;
        // The case shares as it says: its pieces' boxes form that many regions.
        std::vector<TexelRect> covers;
        for (const PieceSpec& s : c.pieces)
            covers.push_back(texelCover(atlas_test::texelBox(s.u0 * c.W, s.v0 * c.H, s.u1 * c.W, s.v1 * c.H),
                                        uint32_t(c.W), uint32_t(c.H)));
        EXPECT_EQ(mergeRegions(covers).regions.size(), c.regions);
    }
}

// A mesh whose coordinates leave 0..1 keeps them on its single resized, repeating texture: the
// packed coordinate is the OBJ coordinate, and the texel it addresses with repeat wrapping, read
// from the image's top, is the texel the OBJ coordinate addresses from the texture's bottom.
TEST(MergeMeshes, SingleResizedTextureKeepsTheObjCoordinates) {
    struct Case {
        const char* name;
        int W, H, bpp;
        std::vector<int> repeats;  // whole periods added to the sampled coordinates
        bool clipped;
    };
    const std::vector<Case> cases = {
        // 1024 texels at scale 1 keep their size: the image holds the texture's own texels.
        {"repeating 0..4", 1024, 1024, 24, {0, 1, 2, 3}, false},
        {"below 0 and beyond 1, clipped copy with alpha", 1024, 1024, 32, {-2, -1, 1, 5}, true},
        // Resized to 128 x 64: compared with the texture resized to that size.
        {"resized texture", 100, 60, 24, {0, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto tex = makeTexture(c.W, c.H, c.bpp, 4);
        AssimpMaterial m;
        m.texture = tex;
        Tile tile;
        const double lo = *std::min_element(c.repeats.begin(), c.repeats.end());
        const double hi = *std::max_element(c.repeats.begin(), c.repeats.end()) + 1.0;
        auto piece = quad(&m, {{{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}}}, 0, c.clipped);
        piece->entry.uvInRange = false;
        std::vector<std::array<double, 2>> uvs = {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
        for (int n : c.repeats)
            for (int ty = 0; ty < c.H; ty += 13)
                for (int tx = 0; tx < c.W; tx += 11) {
                    const double u = (tx + 0.5) / c.W + n, v = (ty + 0.5) / c.H + (n * 7) % 5;
                    const uint64_t k = piece->copy->vertices.size();
                    piece->copy->vertices.push_back(SimpledVertex{0, 0, 0, uint32_t(k)});
                    if (c.clipped) {
                        piece->copy->texcoords.push_back({float(u), float(v)});
                        uvs.push_back({double(float(u)), double(float(v))});
                    } else {
                        piece->source->vert.emplace_back();
                        piece->source->vert.back().T.u = u;
                        piece->source->vert.back().T.v = v;
                        uvs.push_back({u, v});
                    }
                }
        tile.add(std::move(piece));
        tile.pack();

        const UsedMaterial& r = tile.packer.usedMaterials[0];
        ASSERT_EQ(r.textureIndex, 0);
        ASSERT_EQ(tile.packer.textures.size(), 1u);
        const TexturePacker& single = *tile.packer.textures[0];
        EXPECT_EQ(single.clampS, 0);
        EXPECT_EQ(single.clampT, 0);
        ASSERT_TRUE(single.image);
        TexturePacker::BitmapPtr resized;
        FIBITMAP* reference = tex->bitmap.get();
        if (single.width != c.W || single.height != c.H) {
            resized.reset(FreeImage_Rescale(tex->bitmap.get(), single.width, single.height, FILTER_CATMULLROM));
            reference = resized.get();
        }
        ASSERT_EQ(tile.packer.packedMeshes.size(), 1u);
        const PackedMesh& pm = *tile.packer.packedMeshes[0];
        ASSERT_EQ(pm.texcoords.size(), uvs.size());
        int moved = 0, mismatches = 0;
        for (size_t i = 0; i < uvs.size(); ++i) {
            const auto& st = pm.texcoords[i];
            moved += st[0] != float(uvs[i][0]) || st[1] != float(uvs[i][1]);
            if (i < 4) continue;  // the quad's corners lie on texel borders
            auto wrapped = [](double s, int size) { return int(std::floor((s - std::floor(s)) * size)); };
            const RGBQUAD got =
                atlas_test::pixelFromTop(single.image.get(), wrapped(st[0], single.width), wrapped(st[1], single.height));
            RGBQUAD want{};
            FreeImage_GetPixelColor(reference, wrapped(uvs[i][0], single.width), wrapped(uvs[i][1], single.height),
                                    &want);  // scanline 0 = bottom
            mismatches += !atlas_test::sameColour(got, want, c.bpp == 32);
        }
        EXPECT_EQ(moved, 0) << "of " << uvs.size();
        EXPECT_EQ(mismatches, 0) << "of " << uvs.size() - 4;
    }
}

// Within a tile, one single resized texture per source texture and size: pieces on it share the
// image, and records that then agree in every compared field share a material and a packed mesh.
TEST(MergeMeshes, SingleResizedTexturesAreSharedWithinATile) {
    auto texA = makeTexture(64, 64, 24, 1);
    auto texB = makeTexture(64, 64, 24, 2);
    AssimpMaterial a, aRed, b;
    a.texture = texA;
    aRed.texture = texA;
    aRed.diffuse[1] = 0.5;
    b.texture = texB;
    struct PieceSpec {
        AssimpMaterial* material;
        double scale;
        bool inRange;
    };
    struct Case {
        const char* name;
        std::vector<PieceSpec> pieces;
        size_t images, materials, meshes;
        std::vector<int32_t> textureIndex;  // per piece
    };
    const std::vector<Case> cases = {
        {"three pieces of one material", {{&a, 1, false}, {&a, 1, false}, {&a, 1, false}}, 1, 1, 1, {0, 0, 0}},
        {"two materials on one texture", {{&a, 1, false}, {&aRed, 1, false}, {&a, 1, false}}, 1, 2, 2, {0, 0, 0}},
        {"another size", {{&a, 1, false}, {&a, 0.25, false}, {&a, 1, false}}, 2, 2, 2, {0, 1, 0}},
        {"another texture", {{&a, 1, false}, {&b, 1, false}, {&a, 1, false}}, 2, 2, 2, {0, 1, 0}},
        {"in-range piece goes to an atlas", {{&a, 1, false}, {&a, 1, true}, {&a, 1, false}}, 2, 2, 2, {0, 1, 0}},
    };
    const std::array<std::array<double, 2>, 4> repeating = {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tile tile;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            const PieceSpec& s = c.pieces[i];
            auto piece = quad(s.material, s.inRange ? kLowerLeft : repeating, float(2 * i));
            piece->entry.uvInRange = s.inRange;
            piece->copy->textureScale = s.scale;
            tile.add(std::move(piece));
        }
        tile.pack();
        EXPECT_EQ(tile.packer.textures.size(), c.images);
        EXPECT_EQ(tile.packer.packedMaterials.size(), c.materials);
        EXPECT_EQ(tile.packer.packedMeshes.size(), c.meshes);
        for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(tile.packer.usedMaterials[i].textureIndex, c.textureIndex[i]) << i;
        // The repeating pieces keep their 0..4 coordinates wherever they were merged.
        for (const auto& pm : tile.packer.packedMeshes) {
            const TexturePacker& image = *tile.packer.textures[size_t(tile.packer.packedMaterials[size_t(pm->materialIndex)]->textureIndex)];
            if (image.tree) continue;
            for (size_t v = 0; v < pm->texcoords.size(); ++v) {
                EXPECT_EQ(pm->texcoords[v][0], float(repeating[v % 4][0])) << v;
                EXPECT_EQ(pm->texcoords[v][1], float(repeating[v % 4][1])) << v;
            }
        }
    }
}
