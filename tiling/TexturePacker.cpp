#include "tiling/TexturePacker.h"

#include <FreeImage.h>
#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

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

// FreeImage answers NULL when it cannot allocate: the tile fails rather than lose its pixels.
FIBITMAP* made(FIBITMAP* bitmap, const char* call) {
    if (!bitmap) throw std::runtime_error(std::string(call) + " failed");
    return bitmap;
}

// A conversion of an ordinary bitmap only fails for memory; other image types keep their old
// fallback.
FIBITMAP* converted(FIBITMAP* result, FIBITMAP* source, const char* call) {
    return FreeImage_GetImageType(source) == FIT_BITMAP ? made(result, call) : result;
}

// Smallest power of two at least side (1 for 0).
int32_t powerOfTwoAtLeast(int32_t side) {
    int32_t p = 1;
    while (p < side && p < (1 << 30)) p *= 2;
    return p;
}

// floor(pixels * scale), never above pixels (a scale of 1 or more, or NaN, keeps the size).
int32_t scaledSide(uint32_t pixels, double scale) {
    const int32_t whole = int32_t(std::min<uint32_t>(pixels, 1u << 30));
    if (!(scale < 1)) return whole;
    const double s = std::floor(pixels * scale);
    return s > 0 ? int32_t(s) : 0;
}

int32_t roundUpTo4(int32_t v) { return (v + 3) / 4 * 4; }

// Cuts texel rectangle r of the texture (rows counted from its bottom), rescaled to w x h; rows of
// the result run from the texture's bottom upwards (stored upside down). Only the cut is flipped,
// never the shared source bitmap; the pixels equal those of flipping the whole texture and cutting
// from it, since the rescale reads nothing outside the rectangle.
BitmapPtr cutRegion(FIBITMAP* src, TexelRect r, int w, int h) {
    const int32_t W = int32_t(FreeImage_GetWidth(src)), H = int32_t(FreeImage_GetHeight(src));
    r.x0 = std::clamp(r.x0, 0, W);
    r.x1 = std::clamp(r.x1, 0, W);
    r.y0 = std::clamp(r.y0, 0, H);
    r.y1 = std::clamp(r.y1, 0, H);
    if (r.x1 <= r.x0 || r.y1 <= r.y0 || w <= 0 || h <= 0) return nullptr;
    // FreeImage rectangles count rows from the image's top: the texture's rows [y0, y1) from its
    // bottom are rows [H - y1, H - y0) from its top.
    BitmapPtr cut(made(FreeImage_Copy(src, r.x0, H - r.y1, r.x1, H - r.y0), "FreeImage_Copy"));
    FreeImage_FlipVertical(cut.get());
    if (r.x1 - r.x0 == w && r.y1 - r.y0 == h) return cut;  // scale 1: the rescale is the identity
    return BitmapPtr(made(FreeImage_Rescale(cut.get(), w, h, FILTER_CATMULLROM), "FreeImage_Rescale"));
}

// The cut in the atlas's pixel layout (24 bits for opaque atlases, 32 with alpha).
BitmapPtr toDepth(BitmapPtr bitmap, unsigned bpp) {
    if (!bitmap || FreeImage_GetBPP(bitmap.get()) == bpp) return bitmap;
    return BitmapPtr(converted(bpp == 32 ? FreeImage_ConvertTo32Bits(bitmap.get()) : FreeImage_ConvertTo24Bits(bitmap.get()),
                               bitmap.get(), "FreeImage_ConvertTo"));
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

PinnedBitmap TexturePacker::sourceBitmap(const std::shared_ptr<AssimpTexture>& texture) {
    if (!texture || !texture->hasPixels()) return nullptr;
    PinnedBitmap pinned = texture->pinBitmap();
    if (!pinned) throw std::runtime_error("texture " + texture->path + " cannot be decoded again");
    return pinned;
}

std::array<int32_t, 2> TexturePacker::singleSize(const std::shared_ptr<AssimpTexture>& texture, double scale) {
    const int32_t w = texture ? scaledSide(texture->width, scale) : 0;
    const int32_t h = texture ? scaledSide(texture->height, scale) : 0;
    return {powerOfTwoAtLeast(w), powerOfTwoAtLeast(h)};
}

TexturePacker::TexturePacker(const std::shared_ptr<AssimpTexture>& texture, double scale)
    : clampS(0), clampT(0) {
    const std::array<int32_t, 2> size = singleSize(texture, scale);
    width = size[0];
    height = size[1];
    if (const PinnedBitmap pinned = sourceBitmap(texture)) {
        FIBITMAP* source = pinned.get();
        const bool sameSize = int32_t(FreeImage_GetWidth(source)) == width && int32_t(FreeImage_GetHeight(source)) == height;
        image.reset(sameSize ? made(FreeImage_Clone(source), "FreeImage_Clone")
                             : made(FreeImage_Rescale(source, width, height, FILTER_CATMULLROM), "FreeImage_Rescale"));
        FreeImage_FlipVertical(image.get());
    }
    hasAlpha = image && FreeImage_GetBPP(image.get()) == 32;
}

TexturePacker::~TexturePacker() = default;

PackRect TexturePacker::place(int32_t w, int32_t h, bool alpha) {
    if (!tree || w <= 0 || h <= 0 || w > width || h > height) return {};
    if (usedWidth > 0 && alpha != hasAlpha) return {};
    const PackRect p = tree->insert(static_cast<unsigned short>(w), static_cast<unsigned short>(h));
    if (p.w == 0 || p.h == 0) return {};
    if (usedWidth == 0) hasAlpha = alpha;
    usedWidth = std::max<int32_t>(usedWidth, p.x + p.w);
    usedHeight = std::max<int32_t>(usedHeight, p.y + p.h);
    return p;
}

void TexturePacker::cropToContent() {
    if (!tree || usedWidth == 0) return;
    const int32_t w = std::min(width, roundUpTo4(usedWidth)), h = std::min(height, roundUpTo4(usedHeight));
    if (w == width && h == height) return;
    if (image) image.reset(made(FreeImage_Copy(image.get(), 0, 0, w, h), "FreeImage_Copy"));  // placed pixels lie top-left
    width = w;
    height = h;
}

void TexturePacker::allocateImage() {
    if (image || !tree) return;
    image.reset(made(FreeImage_Allocate(width, height, hasAlpha ? 32 : 24, 0, 0, 0), "FreeImage_Allocate"));
}

std::array<float, 4> TexturePacker::packRegion(const std::shared_ptr<AssimpTexture>& texture,
                                               const osg::BoundingBoxd& texelBox, double scale) {
    const TexelRect cover = texelCover(texelBox, texture ? texture->width : 0, texture ? texture->height : 0);
    if (!texture || !texture->hasPixels() || !tree || cover.area() == 0) return {0, 0, 0, 0};

    // Opaque atlases hold 24-bit pixels whatever the depth of their textures, so grey, palette and
    // RGB textures can share one.
    const int32_t w = std::min(width, scaledExtent(cover.x1 - cover.x0, scale));
    const int32_t h = std::min(height, scaledExtent(cover.y1 - cover.y0, scale));
    const PackRect p = place(w, h, texture->bitsPerPixel() == 32);
    if (p.w == 0) return {0, 0, 0, 0};
    allocateImage();
    pastePixels(RegionPixels{this, texture, cover, w, h, p.x, p.y});
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    return {p.x / fw, p.y / fh, p.w / fw, p.h / fh};
}

void TexturePacker::pastePixels(const RegionPixels& px) {
    if (!px.atlas || !px.atlas->image) return;
    const PinnedBitmap source = sourceBitmap(px.source);
    if (!source) return;
    BitmapPtr cut = cutRegion(source.get(), px.cut, px.w, px.h);
    cut = toDepth(std::move(cut), FreeImage_GetBPP(px.atlas->image.get()));
    if (cut) FreeImage_Paste(px.atlas->image.get(), cut.get(), px.x, px.y, 256);
}

void TexturePacker::updateImageData(bool crn) {
    mimeType = hasAlpha ? "image/png" : "image/jpeg";
    const FREE_IMAGE_FORMAT format = hasAlpha ? FIF_PNG : FIF_JPEG;

    // JPEG takes only 8-bit grey and 24-bit pixels: other opaque layouts are saved as 24 bits.
    FIBITMAP* source = image.get();
    BitmapPtr as24;
    if (source && !hasAlpha && FreeImage_GetBPP(source) != 24 &&
        !(FreeImage_GetBPP(source) == 8 && FreeImage_GetColorType(source) == FIC_MINISBLACK)) {
        as24.reset(converted(FreeImage_ConvertTo24Bits(source), source, "FreeImage_ConvertTo24Bits"));
        if (as24) source = as24.get();
    }

    MemoryPtr stream(FreeImage_OpenMemory(nullptr, 0));
    if (!stream) throw std::runtime_error("FreeImage_OpenMemory failed");
    if (!source || !FreeImage_SaveToMemory(format, source, stream.get(), 0)) {
        // An ordinary bitmap of these depths always encodes: only memory can have run out.
        if (source && FreeImage_GetImageType(source) == FIT_BITMAP) throw std::runtime_error("FreeImage_SaveToMemory failed");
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
