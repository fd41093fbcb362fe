#pragma once
// The memory budget of an input's decoded textures. Textures that take part keep their decoded
// pixels while the total stays within the budget; beyond it the least recently used texture that
// no tile is using gives its pixels back and is decoded again from its file when a tile next needs
// it. Pinned textures (in use by a tile) are never released, so the total can exceed the budget by
// what the running tiles hold at once.

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "input/TextureDecode.h"

namespace QUVA {

class AssimpTexture;

class TextureMemory {
public:
    // Decoded textures of an input that are kept when no tile uses them: 1 GiB.
    static constexpr std::uint64_t kDefaultBudget = std::uint64_t(1) << 30;

    explicit TextureMemory(std::uint64_t budgetBytes = kDefaultBudget) : budget_(budgetBytes) {}
    TextureMemory(const TextureMemory&) = delete;
    TextureMemory& operator=(const TextureMemory&) = delete;

    std::uint64_t budget() const { return budget_; }
    // Bytes of decoded pixels held now, and the most ever held at once.
    std::uint64_t resident() const;
    std::uint64_t peakResident() const;
    // Decodes made after the first load of each texture.
    std::uint64_t decodesAgain() const;

private:
    friend class AssimpTexture;

    // Takes one decoded textures' pixels to `freed` (unloaded by the caller outside the lock), least
    // recently used first, while the total exceeds the budget. With mutex_ held.
    void evictOverBudgetHeld(std::vector<FreeImageBitmapPtr>& freed);
    void addHeld(std::uint64_t bytes);

    const std::uint64_t budget_;
    mutable std::mutex mutex_;               // guards everything below and the textures' bookkeeping
    std::list<AssimpTexture*> idle_;         // decoded and unpinned, most recently used first
    std::uint64_t resident_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t decodesAgain_ = 0;
};

}  // namespace QUVA
