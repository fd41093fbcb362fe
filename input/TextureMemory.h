#pragma once
// The memory budget of an input's decoded textures. Textures that take part keep their decoded
// pixels while the total stays within the budget; beyond it the least recently used texture that
// no tile is using gives its pixels back and is decoded again from its file when a tile next needs
// it. Pinned textures (in use by a tile) are never released, so the total can exceed the budget by
// what the running tiles hold at once.
//
// Loads take room for their pixels before they decode them (DecodeRoom): unpinned textures are
// released, least recently used first, as far as the room needs, and a load waits while the room
// of the loads under way leaves none for it, unless no other load is under way. So loads that run
// side by side hold no more than the budget between them (a single texture larger than the budget
// excepted), however many textures the model has.

#include <condition_variable>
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
    // Bytes of decoded pixels held now, and the most ever held at once (with the room taken by
    // loads under way).
    std::uint64_t resident() const;
    std::uint64_t peakResident() const;
    // Decodes made after the first load of each texture.
    std::uint64_t decodesAgain() const;

private:
    friend class AssimpTexture;
    friend class DecodeRoom;

    // Takes the pixels of the least recently used unpinned texture to `freed` (unloaded by the
    // caller outside the lock). With mutex_ held, as every ...Held function.
    void evictOneHeld(std::vector<FreeImageBitmapPtr>& freed);
    // Evicts while the total exceeds the budget.
    void evictOverBudgetHeld(std::vector<FreeImageBitmapPtr>& freed);
    // The same while the total, the loads under way and `bytes` more exceed the budget.
    void evictForHeld(std::uint64_t bytes, std::vector<FreeImageBitmapPtr>& freed);
    void addHeld(std::uint64_t bytes);

    const std::uint64_t budget_;
    mutable std::mutex mutex_;               // guards everything below and the textures' bookkeeping
    std::list<AssimpTexture*> idle_;         // decoded and unpinned, most recently used first
    std::uint64_t resident_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t decodesAgain_ = 0;
    std::uint64_t underWay_ = 0;             // taken by DecodeRooms
    std::condition_variable roomMade_;       // underWay_ fell, or a texture became unpinned
};

// The room a load takes in a texture memory for the pixels it decodes, from before the decode until
// its pixels are counted in the memory (AssimpTexture::load) or the load ends.
class DecodeRoom {
public:
    explicit DecodeRoom(TextureMemory* memory) : memory_(memory) {}  // null: no budget, nothing taken
    ~DecodeRoom();
    DecodeRoom(const DecodeRoom&) = delete;
    DecodeRoom& operator=(const DecodeRoom&) = delete;

    // Waits for room for `bytes`, releasing unpinned textures as the budget needs. Once per room.
    void take(std::uint64_t bytes);
    // Gives the room back, with the memory's lock held: the decoded pixels are counted instead.
    // The caller notifies roomMade_ once the lock is let go.
    void giveBackHeld();

private:
    TextureMemory* memory_;
    std::uint64_t bytes_ = 0;
};

}  // namespace QUVA
