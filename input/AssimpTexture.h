#pragma once
// A texture image of a model: its name, file and pixel size, and its decoded bitmap, which the
// input's texture memory may release and decode again while the model is tiled.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/TextureDecode.h"

namespace QUVA {

class TextureMemory;

// Size of the file in bytes; 0 when it cannot be opened or is no regular file.
std::uint64_t getFileSize(const std::string& path);

// A decoded bitmap that stays decoded while the handle, or a copy of it, lives. Null: no pixels.
using PinnedBitmap = std::shared_ptr<FIBITMAP>;

class AssimpTexture {
public:
    explicit AssimpTexture(std::string name);
    ~AssimpTexture();
    AssimpTexture(const AssimpTexture&) = delete;
    AssimpTexture& operator=(const AssimpTexture&) = delete;

    // From the next load on, the decoded pixels count against `memory`: they may be released when
    // no tile uses them and decoded again from the file when one does.
    void useMemory(std::shared_ptr<TextureMemory> memory);

    // Decodes the image at `path` (system code page) by its extension (jpg, jpeg, png, bmp, dds, gif,
    // tif; tga through PNG). 16-bit channels become 8-bit; an alpha channel whose pixels are all opaque
    // is dropped. False, with the bitmap left null, for a missing, empty or non-regular file (no
    // message), an unsupported extension, an image of more than kMaxTexturePixels pixels or an
    // undecodable image (error logged). A decoder warning (a truncated JPEG) is logged naming the file.
    bool load(const std::string& path);

    // The decoded bitmap for the tiling: decoded again when the texture memory had released it, kept
    // while the handle lives (which must end before the texture does). Safe from many threads at
    // once. Null when the texture has no pixels or they can no longer be decoded from its file.
    PinnedBitmap pinBitmap();

    // Whether the texture has pixels (loaded, or given a bitmap) and their bits per pixel, without
    // decoding anything.
    bool hasPixels() const;
    unsigned bitsPerPixel() const;

    // Whether the pixels are decoded now, so that a pin needs no decode. Only a hint for the order
    // of work: another thread may release them at once.
    bool isDecoded() const;

    // Frees the decoded pixels for good (the input has been tiled). No pin may be held.
    void releaseBitmap();

    std::string name;  // texture name as written in the MTL file (after the code-page step)
    std::string path;  // system code page; the path last loaded from
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fileSize = 0;  // low 32 bits of the file size
    // The decoded image. Given directly only before tiles run (tests and benchmarks make textures in
    // memory so); while tiles run it is read through pinBitmap().
    FreeImageBitmapPtr bitmap;

private:
    friend class TextureMemory;

    PinnedBitmap pinHeld();  // with the memory's lock held and the bitmap decoded
    void unpin();

    std::shared_ptr<TextureMemory> memory_;
    unsigned bpp_ = 0;           // bits per pixel of the loaded image; 0 when not loaded
    bool reloadable_ = false;    // loaded within a texture memory: can be decoded again from `path`
    std::uint64_t bytes_ = 0;    // of the decoded pixels, counted while they are held
    // Guarded by the memory's lock:
    int pins_ = 0;
    bool idle_ = false;          // in the memory's list of unpinned decoded textures
    std::list<AssimpTexture*>::iterator idleAt_;
    std::mutex decodeMutex_;     // one decode again at a time
};

}  // namespace QUVA
