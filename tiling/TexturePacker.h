#pragma once
// One texture image of a tile: either an atlas that collects texel regions of several textures,
// or a single resized power-of-two copy of a whole texture. Every image stores its source upside
// down (top row = the texture's bottom row), so coordinates measured from the image's top (glTF)
// address the texels that OBJ coordinates measured from the texture's bottom address.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <osg/BoundingBox>

#include "tiling/BinaryTreePack.h"

struct FIBITMAP;

namespace QUVA {

class AssimpTexture;

class TexturePacker {
public:
    struct BitmapDeleter {
        void operator()(FIBITMAP* bitmap) const;  // FreeImage_Unload
    };
    using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapDeleter>;

    // An empty atlas of width x height pixels (each side below 65536); wraps clamped.
    explicit TexturePacker(int32_t width = 1024, int32_t height = 1024);

    // A single copy of the whole texture, resized by scale to power-of-two sides of 2 to 1024;
    // wraps repeat. Has no free rectangles, so it refuses every region. An empty texture or one
    // without a bitmap gives an image-less packer of 2 x 2.
    TexturePacker(const std::shared_ptr<AssimpTexture>& texture, double scale);

    // The size of the single resized copy that texture gets at scale: {width, height}.
    static std::array<int32_t, 2> singleSize(const std::shared_ptr<AssimpTexture>& texture, double scale);

    ~TexturePacker();
    TexturePacker(const TexturePacker&) = delete;
    TexturePacker& operator=(const TexturePacker&) = delete;

    // Places the texels of texelBox (texture pixels, x from the left, y from the bottom) scaled by
    // scale. Result (x, y, w, h) in unit coordinates of this image, from its top-left corner; all
    // zero when refused (no texture, not an atlas, other alpha class, no free rectangle fits).
    // A region without extent gets (0, 0, 1/width, 1/height) and no pixels.
    std::array<float, 4> packRegion(const std::shared_ptr<AssimpTexture>& texture,
                                    const osg::BoundingBoxd& texelBox, double scale);

    // The pixel work of one placed region: cut the texel rectangle, scale it, paste it.
    struct RegionPixels {
        TexturePacker* atlas = nullptr;  // null: nothing to paste
        std::shared_ptr<AssimpTexture> source;  // the texture, pinned while its pixels are read
        long left = 0, top = 0, right = 0, bottom = 0;  // texel rectangle, rows from the texture's bottom
        int cutW = 0, cutH = 0;          // the cut's size at the region's scale
        int w = 0, h = 0, x = 0, y = 0;  // size and position in the atlas
    };

    // packRegion without the pixels: they are described in `pixels` for pastePixels. Regions of
    // one atlas never overlap and the texture is only read, so pastes may run side by side.
    std::array<float, 4> placeRegion(const std::shared_ptr<AssimpTexture>& texture,
                                     const osg::BoundingBoxd& texelBox, double scale, RegionPixels& pixels);
    static void pastePixels(const RegionPixels& pixels);

    // Encodes the image: PNG when it has alpha, JPEG otherwise; then CRN when crn is true and the
    // compressor gives bytes. A failed save logs a WARNING and leaves data as it was.
    void updateImageData(bool crn);

    BitmapPtr image;          // the atlas or resized image; an atlas has none until its first region
    int32_t clampS = 1;       // 1 for an atlas, 0 for a single resized texture
    int32_t clampT = 1;
    bool hasAlpha = false;    // the image has 32 bits per pixel
    std::string data;         // encoded image bytes
    bool isCrn = false;
    std::string mimeType;     // "image/png", "image/jpeg" or "image/crn"
    std::shared_ptr<BinaryTreePack<unsigned short>> tree;  // none for a single resized texture
    int32_t width = 0;
    int32_t height = 0;
};

// The atlas size that takes a region of S x U pixels: 1024 x 1024 when both are below 1024,
// otherwise each side (floor(extent / 1024) + 1) * 1024, kept below 65536.
std::array<int32_t, 2> atlasSizeFor(double S, double U);

}  // namespace QUVA
