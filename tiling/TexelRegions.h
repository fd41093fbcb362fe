#pragma once
// Texel regions of one texture: the whole-texel rectangle that covers a mesh's texel box, the
// union of overlapping rectangles into shared regions, the pixel size of a region at a scale and
// where a texel box lands in the image that holds its region.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <osg/BoundingBox>

#include "tiling/BinaryTreePack.h"

namespace QUVA {

// Whole texels [x0, x1) x [y0, y1); rows counted from the texture's bottom, as OBJ coordinates are.
struct TexelRect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    int64_t area() const { return int64_t(x1 - x0) * int64_t(y1 - y0); }
    bool operator==(const TexelRect& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// The texels that a texel box (pixels of a W x H texture) touches, kept inside the
// texture. A box without extent along an axis still covers the one texel it lies on. Empty (all 0)
// for an empty or non-finite box or a texture without pixels.
TexelRect texelCover(const osg::BoundingBoxd& box, uint32_t W, uint32_t H);

// Regions of one texture at one scale. Each cover joins a region that holds it; covers and regions
// that touch are merged into their union whenever the union has no more texels than the two
// together, so no texel is stored twice and no region grows beyond what its members use.
struct MergedRegions {
    std::vector<TexelRect> regions;  // in the order of their first cover
    std::vector<size_t> regionOf;    // per cover: the region that holds it
};
MergedRegions mergeRegions(const std::vector<TexelRect>& covers);

// Pixels that `texels` texels take at scale: rounded to the nearest, at least 1 and never more
// than the texels themselves (a region is never enlarged).
int32_t scaledExtent(int32_t texels, double scale);

// Where texel box `box`, lying in region `cover` that was pasted into the rectangle `placed` of an
// image of width x height pixels, lands in that image: (x, y, w, h) in unit coordinates from the
// image's top-left corner (images store their textures upside down). The map is the same affine
// map as the pixels', so a packed coordinate addresses the texel its OBJ coordinate addresses.
std::array<float, 4> boxInImage(const osg::BoundingBoxd& box, const TexelRect& cover, const PackRect& placed,
                                int32_t width, int32_t height);

}  // namespace QUVA
