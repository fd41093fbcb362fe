#pragma once
// A texture image of a model, decoded into memory with FreeImage.

#include <cstdint>
#include <memory>
#include <string>

struct FIBITMAP;

namespace QUVA {

// Owns a FreeImage bitmap (FreeImage_Unload).
struct FreeImageBitmapDeleter {
    void operator()(FIBITMAP* bitmap) const;
};
using FreeImageBitmapPtr = std::unique_ptr<FIBITMAP, FreeImageBitmapDeleter>;

// Size of the file in bytes; 0 when it cannot be opened.
std::uint64_t getFileSize(const std::string& path);

class AssimpTexture {
public:
    explicit AssimpTexture(std::string name);
    ~AssimpTexture();
    AssimpTexture(const AssimpTexture&) = delete;
    AssimpTexture& operator=(const AssimpTexture&) = delete;

    // Decodes the image at `path` (system code page) by its extension (jpg, jpeg, png, bmp, dds, gif,
    // tif; tga through PNG). 16-bit channels become 8-bit; an alpha channel whose pixels are all opaque
    // is dropped. False, with the bitmap left null, for a missing or empty file (no message), an
    // unsupported extension or an undecodable image (error logged).
    bool load(const std::string& path);

    std::string name;  // texture name as written in the MTL file (after the code-page step)
    std::string path;  // system code page; the path last loaded from
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fileSize = 0;  // low 32 bits of the file size
    FIBITMAP* bitmap = nullptr;  // owned; unloaded by the destructor when still set
};

}  // namespace QUVA
