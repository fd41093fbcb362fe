#include "tiling/TexturePacker.h"

#include <FreeImage.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>

#include "input/AssimpTexture.h"
#include "image/CrnEncoder.h"

namespace QUVA {

namespace {

// Largest atlas side that still fits the 16-bit rectangles: 63 * 1024.
constexpr int32_t kMaxAtlasSide = 64512;

struct MemoryCloser {
    void operator()(FIMEMORY* stream) const { FreeImage_CloseMemory(stream); }
};
using MemoryPtr = std::unique_ptr<FIMEMORY, MemoryCloser>;
using BitmapPtr = TexturePacker::BitmapPtr;

// Nearest integer, halves away from zero; non-finite or negative extents count as 0.
long roundExtent(double v) {
    if (!(v > 0)) return 0;
    if (v > 1e9) return 1000000000L;
    return std::lround(v);
}

long roundCoord(double v) {
    if (!std::isfinite(v)) return 0;
    return std::lround(std::max(-1e9, std::min(1e9, v)));
}

// Smallest power of two greater than side, from 2 up to 1024.
int32_t powerOfTwoAbove(int32_t side) {
    int32_t p = 2;
    while (p <= side && p < 1024) p *= 2;
    return p;
}

int32_t scaledSide(uint32_t pixels, double scale) {
    const double s = pixels * scale;
    if (!(s > 0)) return 0;
    return static_cast<int32_t>(std::min(1024.0, std::floor(s)));
}

// Cuts texel rectangle [left,right) x [top,bottom) of the texture, rows counted from its bottom,
// rescaled to w x h; rows of the result run from the texture's bottom upwards (stored upside down).
// Only the cut is flipped, never the shared source bitmap; the pixels equal those of flipping the
// whole texture and cutting from it, since the rescale reads nothing outside the rectangle.
BitmapPtr cutRegion(FIBITMAP* src, long left, long top, long right, long bottom, int w, int h) {
    const long W = FreeImage_GetWidth(src), H = FreeImage_GetHeight(src);
    left = std::clamp(left, 0L, W);
    right = std::clamp(right, 0L, W);
    top = std::clamp(top, 0L, H);
    bottom = std::clamp(bottom, 0L, H);
    if (right <= left || bottom <= top) return nullptr;
    // FreeImage rectangles count rows from the image's top: the texture's rows [top, bottom) from
    // its bottom are rows [H - bottom, H - top) from its top.
    BitmapPtr cut(FreeImage_Copy(src, int(left), int(H - bottom), int(right), int(H - top)));
    if (!cut) return nullptr;
    FreeImage_FlipVertical(cut.get());
    if (right - left == w && bottom - top == h) return cut;  // scale 1: the rescale is the identity
    return BitmapPtr(FreeImage_Rescale(cut.get(), w, h, FILTER_CATMULLROM));
}

// The cut in the atlas's pixel layout (24 bits for opaque atlases, 32 with alpha).
BitmapPtr toDepth(BitmapPtr bitmap, unsigned bpp) {
    if (!bitmap || FreeImage_GetBPP(bitmap.get()) == bpp) return bitmap;
    return BitmapPtr(bpp == 32 ? FreeImage_ConvertTo32Bits(bitmap.get()) : FreeImage_ConvertTo24Bits(bitmap.get()));
}

}  // namespace

void TexturePacker::BitmapDeleter::operator()(FIBITMAP* bitmap) const {
    if (bitmap) FreeImage_Unload(bitmap);
}

std::array<int32_t, 2> atlasSizeFor(double S, double U) {
    auto side = [](double extent) {
        if (!(extent >= 1024)) return 1024;
        const double blocks = std::floor(extent / 1024) + 1;
        return static_cast<int32_t>(std::min<double>(kMaxAtlasSide, blocks * 1024));
    };
    if (!(S >= 1024) && !(U >= 1024)) return {1024, 1024};
    return {side(S), side(U)};
}

TexturePacker::TexturePacker(int32_t w, int32_t h)
    : width(std::clamp(w, 1, kMaxAtlasSide)), height(std::clamp(h, 1, kMaxAtlasSide)) {
    tree = std::make_shared<BinaryTreePack<unsigned short>>(static_cast<unsigned short>(width),
                                                            static_cast<unsigned short>(height));
}

std::array<int32_t, 2> TexturePacker::singleSize(const std::shared_ptr<AssimpTexture>& texture, double scale) {
    const int32_t w = texture ? scaledSide(texture->width, scale) : 0;
    const int32_t h = texture ? scaledSide(texture->height, scale) : 0;
    return {powerOfTwoAbove(w), powerOfTwoAbove(h)};
}

TexturePacker::TexturePacker(const std::shared_ptr<AssimpTexture>& texture, double scale)
    : clampS(0), clampT(0) {
    const std::array<int32_t, 2> size = singleSize(texture, scale);
    width = size[0];
    height = size[1];
    if (const PinnedBitmap source = texture ? texture->pinBitmap() : nullptr) {
        image.reset(FreeImage_Rescale(source.get(), width, height, FILTER_CATMULLROM));
        if (image) FreeImage_FlipVertical(image.get());
    }
    hasAlpha = image && FreeImage_GetBPP(image.get()) == 32;
}

TexturePacker::~TexturePacker() = default;

std::array<float, 4> TexturePacker::packRegion(const std::shared_ptr<AssimpTexture>& texture,
                                               const osg::BoundingBoxd& texelBox, double scale) {
    RegionPixels pixels;
    const std::array<float, 4> rect = placeRegion(texture, texelBox, scale, pixels);
    pastePixels(pixels);
    return rect;
}

std::array<float, 4> TexturePacker::placeRegion(const std::shared_ptr<AssimpTexture>& texture,
                                                const osg::BoundingBoxd& texelBox, double scale,
                                                RegionPixels& pixels) {
    pixels = RegionPixels{};
    // Refusals: no texture, a single resized texture, a texture without pixels.
    if (!texture || !tree || !texture->hasPixels()) return {0, 0, 0, 0};

    // The first region fixes the alpha class; opaque atlases hold 24-bit pixels whatever the
    // depth of their textures, so grey, palette and RGB textures can share one.
    const bool alpha = texture->bitsPerPixel() == 32;
    if (!image) {
        image.reset(FreeImage_Allocate(width, height, alpha ? 32 : 24, 0, 0, 0));
        hasAlpha = alpha;
    }
    if (alpha != hasAlpha) return {0, 0, 0, 0};

    const long sw = roundExtent((texelBox.xMax() - texelBox.xMin()) * scale);
    const long sh = roundExtent((texelBox.yMax() - texelBox.yMin()) * scale);
    const long g = std::min<long>(width, sw);
    const long h = std::min<long>(height, sh);
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    if (g == 0 || h == 0) return {0, 0, 1.0f / fw, 1.0f / fh};

    const PackRect p = tree->insert(static_cast<unsigned short>(g), static_cast<unsigned short>(h));
    if (p.w == 0 || p.h == 0) return {0, 0, 0, 0};

    pixels.atlas = this;
    pixels.source = texture;
    pixels.left = roundCoord(texelBox.xMin());
    pixels.top = roundCoord(texelBox.yMin());
    pixels.right = roundCoord(texelBox.xMax());
    pixels.bottom = roundCoord(texelBox.yMax());
    pixels.cutW = int(sw);
    pixels.cutH = int(sh);
    pixels.w = int(g);
    pixels.h = int(h);
    pixels.x = p.x;
    pixels.y = p.y;
    return {p.x / fw, p.y / fh, p.w / fw, p.h / fh};
}

void TexturePacker::pastePixels(const RegionPixels& px) {
    const PinnedBitmap source = px.source ? px.source->pinBitmap() : nullptr;
    if (!px.atlas || !px.atlas->image || !source) return;
    BitmapPtr cut = cutRegion(source.get(), px.left, px.top, px.right, px.bottom, px.cutW, px.cutH);
    if (cut && (px.cutW != px.w || px.cutH != px.h))
        cut.reset(FreeImage_Rescale(cut.get(), px.w, px.h, FILTER_CATMULLROM));
    cut = toDepth(std::move(cut), FreeImage_GetBPP(px.atlas->image.get()));
    if (cut) FreeImage_Paste(px.atlas->image.get(), cut.get(), px.x, px.y, 256);
}

void TexturePacker::updateImageData(bool crn) {
    mimeType = hasAlpha ? "image/png" : "image/jpeg";
    const FREE_IMAGE_FORMAT format = hasAlpha ? FIF_PNG : FIF_JPEG;

    // JPEG takes only 8-bit grey and 24-bit pixels: other opaque layouts are saved as 24 bits.
    FIBITMAP* source = image.get();
    BitmapPtr converted;
    if (source && !hasAlpha && FreeImage_GetBPP(source) != 24 &&
        !(FreeImage_GetBPP(source) == 8 && FreeImage_GetColorType(source) == FIC_MINISBLACK)) {
        converted.reset(FreeImage_ConvertTo24Bits(source));
        if (converted) source = converted.get();
    }

    MemoryPtr stream(FreeImage_OpenMemory(nullptr, 0));
    if (!stream || !source || !FreeImage_SaveToMemory(format, source, stream.get(), 0)) {
        LOG(WARNING) << "FreeImage_SaveToMemory failed";
        return;
    }
    BYTE* bytes = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(stream.get(), &bytes, &size)) {
        LOG(WARNING) << "FreeImage_SaveToMemory failed";
        return;
    }
    data.assign(reinterpret_cast<const char*>(bytes), size);
    stream.reset();

    if (crn) {
        std::string c = compressToCrn(data);
        if (!c.empty()) {
            LOG(INFO) << "crn compressed from " << data.size() << " to " << c.size();
            data = std::move(c);
            isCrn = true;
            mimeType = "image/crn";
        }
    }
}

}  // namespace QUVA
