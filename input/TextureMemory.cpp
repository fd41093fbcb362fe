/*
 * Keeps byte counts of decoded texture pixels under one mutex: the resident bytes, the room
 * reserved by loads under way, and the peak of their sum. DecodeRoom::take evicts idle textures
 * from the back of the idle list, the least recently used, until its load fits. When no idle
 * texture is left, it waits on roomMade_.
 */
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
    // The peak includes room still reserved by other loads, so it reflects everything held or
    // promised at this moment.
    peak_ = std::max(peak_, resident_ + underWay_);
}

void TextureMemory::evictOneHeld(std::vector<FreeImageBitmapPtr>& freed) {
    AssimpTexture* texture = idle_.back();
    idle_.pop_back();
    texture->idle_ = false;
    resident_ -= texture->bytes_;
    // Moving the bitmap out leaves the texture without pixels; the caller's freed vector unloads
    // them when it is cleared or destroyed, after the lock is let go.
    freed.push_back(std::move(texture->bitmap));
}

void TextureMemory::evictOverBudgetHeld(std::vector<FreeImageBitmapPtr>& freed) {
    while (resident_ > budget_ && !idle_.empty()) evictOneHeld(freed);
}

void TextureMemory::evictForHeld(std::uint64_t bytes, std::vector<FreeImageBitmapPtr>& freed) {
    while (resident_ + underWay_ + bytes > budget_ && !idle_.empty()) evictOneHeld(freed);
}

DecodeRoom::~DecodeRoom() {
    if (!memory_ || bytes_ == 0) return;
    {
        std::lock_guard<std::mutex> lock(memory_->mutex_);
        giveBackHeld();
    }
    memory_->roomMade_.notify_all();
}

void DecodeRoom::take(std::uint64_t bytes) {
    if (!memory_ || bytes_ != 0 || bytes == 0) return;
    TextureMemory& m = *memory_;
    // Declared before the lock, so it is destroyed after the lock is released.
    std::vector<FreeImageBitmapPtr> freed;  // unloaded outside the lock
    std::unique_lock<std::mutex> lock(m.mutex_);
    for (;;) {
        m.evictForHeld(bytes, freed);
        // With no other load under way, the load proceeds even past the budget, so a single
        // texture larger than the budget still loads.
        if (m.underWay_ == 0 || m.resident_ + m.underWay_ + bytes <= m.budget_) break;
        if (!freed.empty()) {  // the released pixels go before this load waits
            lock.unlock();
            freed.clear();
            lock.lock();
            continue;
        }
        m.roomMade_.wait(lock);
    }
    m.underWay_ += bytes;
    m.peak_ = std::max(m.peak_, m.resident_ + m.underWay_);
    bytes_ = bytes;
}

void DecodeRoom::giveBackHeld() {
    if (!memory_) return;
    memory_->underWay_ -= bytes_;
    bytes_ = 0;
}

}  // namespace QUVA
