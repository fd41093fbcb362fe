#include "input/TextureMemory.h"

#include <algorithm>

#include "input/AssimpTexture.h"

namespace QUVA {

std::uint64_t TextureMemory::resident() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resident_;
}

std::uint64_t TextureMemory::peakResident() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

std::uint64_t TextureMemory::decodesAgain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decodesAgain_;
}

void TextureMemory::addHeld(std::uint64_t bytes) {
    resident_ += bytes;
    peak_ = std::max(peak_, resident_);
}

void TextureMemory::evictOverBudgetHeld(std::vector<FreeImageBitmapPtr>& freed) {
    while (resident_ > budget_ && !idle_.empty()) {
        AssimpTexture* texture = idle_.back();
        idle_.pop_back();
        texture->idle_ = false;
        resident_ -= texture->bytes_;
        freed.push_back(std::move(texture->bitmap));
    }
}

}  // namespace QUVA
