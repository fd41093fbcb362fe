#pragma once
// One texture image of a tile: either an atlas that collects texel regions of several textures,
// cropped to what was placed in it, or a single resized power-of-two copy of a whole texture.
// Every image stores its source upside down (top row = the texture's bottom row), so coordinates
// measured from the image's top (glTF) address the texels that OBJ coordinates measured from the
// texture's bottom address.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <osg/BoundingBox>

#include "input/AssimpTexture.h"
#include "tiling/BinaryTreePack.h"
#include "tiling/TexelRegions.h"

namespace QUVA {

class TexturePacker {
public:
    struct BitmapDeleter {
        void operator()(FIBITMAP* bitmap) const;  // FreeImage_Unload
    };
    using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapDeleter>;

    // An empty atlas of width x height pixels (each side below 65536); wraps clamped.
    explicit TexturePacker(int32_t width = 1024, int32_t height = 1024);

    // A single copy of the whole texture, resized by scale to power-of-two sides: each the smallest
    // power of two at least the scaled side, so never above the texture's own side rounded up to a
    // power of two; wraps repeat. Has no free rectangles, so it refuses every region. An empty
    // texture or one without a bitmap gives an image-less packer.
    TexturePacker(const std::shared_ptr<AssimpTexture>& texture, double scale);

    // The size of the single resized copy that texture gets at scale: {width, height}.
    static std::array<int32_t, 2> singleSize(const std::shared_ptr<AssimpTexture>& texture, double scale);

    // The decoded pixels of a texture (only read), pinned while the handle lives; null when it has
    // none. Throws when the texture has pixels that can no longer be decoded (the tile fails rather
    // than lose them). The one place the packer takes a texture's bitmap from.
    static PinnedBitmap sourceBitmap(const std::shared_ptr<AssimpTexture>& texture);

    ~TexturePacker();
    TexturePacker(const TexturePacker&) = delete;
    TexturePacker& operator=(const TexturePacker&) = delete;

    // Places the texels that texelBox touches (texture pixels, x from the left, y from the bottom)
    // scaled by scale (never enlarged) and pastes them at once. Result: the placed rectangle
    // (x, y, w, h) in unit coordinates of this image, from its top-left corner; all zero when
    // refused (no texture or pixels, not an atlas, other alpha class, no free rectangle fits).
    std::array<float, 4> packRegion(const std::shared_ptr<AssimpTexture>& texture,
                                    const osg::BoundingBoxd& texelBox, double scale);

    // Reserves a w x h pixel rectangle for a region of the alpha class `alpha`; the first placed
    // region fixes the atlas's class. All zero when refused (not an atlas, other class, no room).
    PackRect place(int32_t w, int32_t h, bool alpha);

    // Shrinks the atlas, once every region is placed, to what was placed in it: each side the placed
    // extent rounded up to a multiple of 4 (DXT blocks of CRN), never above its size. Placed
    // rectangles keep their positions and pixels.
    void cropToContent();

    // Allocates the atlas's pixels (black) at its current size when it has none yet.
    void allocateImage();

    // The pixel work of one placed region: cut the texel rectangle, scale it, paste it.
    struct RegionPixels {
        TexturePacker* atlas = nullptr;  // null: nothing to paste
        std::shared_ptr<AssimpTexture> source;  // the texture, pinned while its pixels are read
        TexelRect cut;                   // texels, rows from the texture's bottom
        int32_t w = 0, h = 0, x = 0, y = 0;  // size and position in the atlas, from its top-left
    };

    // Pastes one region into its atlas's image. Regions of one atlas never overlap and the texture
    // is only read, so pastes may run side by side.
    static void pastePixels(const RegionPixels& pixels);

    // Encodes the image: PNG when it has alpha, JPEG otherwise; then CRN when crn is true and the
    // compressor gives bytes. A failed save logs a WARNING and leaves data as it was.
    void updateImageData(bool crn);

    BitmapPtr image;          // the atlas or resized image; an atlas has none until allocateImage
    int32_t clampS = 1;       // 1 for an atlas, 0 for a single resized texture
    int32_t clampT = 1;
    bool hasAlpha = false;    // the image has 32 bits per pixel
    std::string data;         // encoded image bytes
    bool isCrn = false;
    std::string mimeType;     // "image/png", "image/jpeg" or "image/crn"
    std::shared_ptr<BinaryTreePack<unsigned short>> tree;  // none for a single resized texture
    int32_t width = 0;
    int32_t height = 0;
    int32_t usedWidth = 0;    // extent of the placed rectangles; 0 while nothing is placed
    int32_t usedHeight = 0;
};

// The atlas size that takes a region of S x U pixels: 1024 x 1024 when both are below 1024,
// otherwise each side (floor(extent / 1024) + 1) * 1024, kept below 65536.
std::array<int32_t, 2> atlasSizeFor(double S, double U);

}  // namespace QUVA
