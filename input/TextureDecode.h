#pragma once
// Decoding a texture file into the bitmap the tiling reads: the format by extension, the pixel limit
// read from the header before anything is decoded, the decoder's warnings, and the normalisation of
// the bit depth (16-bit channels to 8, an alpha channel opaque everywhere dropped).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct FIBITMAP;

namespace QUVA {

// Owns a FreeImage bitmap (FreeImage_Unload).
struct FreeImageBitmapDeleter {
    void operator()(FIBITMAP* bitmap) const;
};
using FreeImageBitmapPtr = std::unique_ptr<FIBITMAP, FreeImageBitmapDeleter>;

// Largest texture decoded, in pixels: 2^28, a 16384 x 16384 image (1 GiB at 32 bits per pixel).
// A larger one is refused from its header.
constexpr std::uint64_t kMaxTexturePixels = std::uint64_t(1) << 28;

// What a decode says about the file.
enum class DecodeLog {
    Announce,  // the first load: errors, warnings and the depth steps go to the log
    Quiet,     // a decode again of a texture loaded before: nothing is logged
};

// Called by a decode once the image's header has been read and passed the pixel limit, before any
// pixel is decoded, with the bytes of the bitmap the decode is expected to make (at the depth the
// header gives, 32 bits where it gives none). Not called when the header cannot be read.
using BeforePixels = std::function<void(std::uint64_t bytes)>;

// The bitmap of the texture file at `path` (system code page, a regular file), decoded by the
// file's extension (jpg, jpeg, png, bmp, dds, gif, tif; tga through PNG); null, after the error
// message when announced, for an unsupported extension, an image of more than kMaxTexturePixels
// pixels, or one that cannot be decoded. Decoding the same file again gives the same pixels.
// Announced messages go through TEXTURE_LOG, so a load may hold them back.
FreeImageBitmapPtr decodeTexture(const std::string& path, DecodeLog log, const BeforePixels& beforePixels = {});

// Bytes a decoded bitmap holds (rows and palette).
std::uint64_t bitmapBytes(FIBITMAP* bitmap);

}  // namespace QUVA
