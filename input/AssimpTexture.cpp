/*
 * Loads a texture image and, once a TextureMemory is attached, counts its decoded bytes there and
 * keeps it in the memory's idle list while unpinned. pinBitmap takes it off that list while a
 * handle lives and decodes it again when the budget released it. Bitmaps to free sit in locals
 * declared before the lock, so they are destroyed after it is let go.
 */
#include "input/AssimpTexture.h"

#include <sys/stat.h>

#include <utility>

#include <FreeImage.h>
#include <glog/logging.h>

#include "input/TextureMemory.h"

namespace QUVA {

std::uint64_t getFileSize(const std::string& path) {
    struct stat info;
    // A failing stat and a non-regular entry both give 0.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

AssimpTexture::AssimpTexture(std::string textureName) : name(std::move(textureName)) {}

AssimpTexture::~AssimpTexture() { releaseBitmap(); }

void AssimpTexture::useMemory(std::shared_ptr<TextureMemory> memory) {
    // Released while memory_ still names the old memory, so the old memory's count is the one
    // reduced.
    releaseBitmap();
    memory_ = std::move(memory);
}

bool AssimpTexture::load(const std::string& imagePath) {
    path = imagePath;
    fileSize = static_cast<std::uint32_t>(getFileSize(imagePath));
    if (fileSize == 0) return false;

    FreeImageBitmapPtr image = decodeTexture(imagePath, DecodeLog::Announce);
    if (!image) return false;
    width = FreeImage_GetWidth(image.get());
    height = FreeImage_GetHeight(image.get());
    const unsigned bpp = FreeImage_GetBPP(image.get());
    LOG(INFO) << "file:" << imagePath << " bpp:" << bpp;

    // The pixels are held like those decoded again: the least recently used go first.
    releaseBitmap();
    // Set after releaseBitmap, which clears reloadable_ and takes the texture off the idle list.
    bpp_ = bpp;
    if (!memory_) {
        bitmap = std::move(image);
        return true;
    }
    std::vector<FreeImageBitmapPtr> freed;
    std::lock_guard<std::mutex> lock(memory_->mutex_);
    bitmap = std::move(image);
    bytes_ = bitmapBytes(bitmap.get());
    reloadable_ = true;
    memory_->addHeld(bytes_);
    // Unpinned from the start, so the eviction below may release this very bitmap at once;
    // reloadable_ lets pinBitmap decode it again.
    memory_->idle_.push_front(this);
    idleAt_ = memory_->idle_.begin();
    idle_ = true;
    memory_->evictOverBudgetHeld(freed);
    return true;
}

bool AssimpTexture::hasPixels() const { return reloadable_ || bitmap != nullptr; }

unsigned AssimpTexture::bitsPerPixel() const {
    if (reloadable_) return bpp_;
    return bitmap ? FreeImage_GetBPP(bitmap.get()) : 0;
}

PinnedBitmap AssimpTexture::pinHeld() {
    // Only the first pin takes the texture off the idle list, so a pinned texture is never in it;
    // the handle's deleter unpins instead of freeing.
    if (pins_++ == 0 && idle_) {
        memory_->idle_.erase(idleAt_);
        idle_ = false;
    }
    return PinnedBitmap(bitmap.get(), [this](FIBITMAP*) { unpin(); });
}

void AssimpTexture::unpin() {
    std::vector<FreeImageBitmapPtr> freed;  // unloaded after the lock is let go
    std::lock_guard<std::mutex> lock(memory_->mutex_);
    if (--pins_ == 0 && bitmap) {
        memory_->idle_.push_front(this);
        idleAt_ = memory_->idle_.begin();
        idle_ = true;
    }
    memory_->evictOverBudgetHeld(freed);
}

PinnedBitmap AssimpTexture::pinBitmap() {
    // Outside a texture memory the bitmap is the texture's own for its whole life.
    if (!memory_) return bitmap ? PinnedBitmap(bitmap.get(), [](FIBITMAP*) {}) : nullptr;

    // Held for the whole call, so a second thread pinning the same released texture waits and then
    // finds the bitmap set.
    std::lock_guard<std::mutex> decoding(decodeMutex_);
    {
        std::lock_guard<std::mutex> lock(memory_->mutex_);
        if (bitmap) return pinHeld();
        if (!reloadable_) return nullptr;
    }
    // Released by the budget: decoded again, outside the memory's lock so that other textures go on.
    FreeImageBitmapPtr again = decodeTexture(path, DecodeLog::Quiet);
    // bytes_ is reused below, so the image must have the size and depth that were counted at load.
    if (!again || FreeImage_GetWidth(again.get()) != width || FreeImage_GetHeight(again.get()) != height ||
        FreeImage_GetBPP(again.get()) != bpp_) {
        LOG(ERROR) << "texture " << path << " cannot be decoded again as it was loaded";
        return nullptr;
    }
    std::vector<FreeImageBitmapPtr> freed;
    std::lock_guard<std::mutex> lock(memory_->mutex_);
    bitmap = std::move(again);
    memory_->addHeld(bytes_);
    ++memory_->decodesAgain_;
    // Pinned before evicting, so this call cannot release the bitmap it has just decoded.
    PinnedBitmap pinned = pinHeld();
    memory_->evictOverBudgetHeld(freed);
    return pinned;
}

void AssimpTexture::releaseBitmap() {
    if (!memory_) {
        bitmap.reset();
        return;
    }
    FreeImageBitmapPtr freed;
    std::lock_guard<std::mutex> lock(memory_->mutex_);
    if (idle_) {
        memory_->idle_.erase(idleAt_);
        idle_ = false;
    }
    if (bitmap) memory_->resident_ -= bytes_;
    freed = std::move(bitmap);
    reloadable_ = false;
}

}  // namespace QUVA
