#pragma once
// The queue of candidate collapses of one decimation. What it guarantees:
// - pop returns up-to-date candidates in the queue's order (see Candidate::before): the smallest key
//   first, equal keys by their vertex pair. The order is total, so what comes out does not depend
//   on how the queue keeps its candidates, nor on the order they went in.
// - It never holds a candidate keyed above its limit: those are dropped as they come, so the queue
//   runs empty exactly when nothing at or below the limit is left.
// - A candidate is stale once a vertex of it has changed after the candidate was made (the vertex's
//   stamp is newer than the candidate's mark). Stale candidates are never returned and may be
//   dropped at any time.
//
// How: most candidates go stale long before they would come out, so ordering all of them wastes
// work and cache. Only the smallest keys (at or below a cut) sit in a 4-ary heap small enough for
// the cache; the others wait unordered in a warm list, purged of stale candidates in bulk. When the
// heap runs empty, the smallest of the warm list become the heap. The heap itself is purged of stale
// entries in one sweep once it has doubled or its pops show it mostly stale.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tiling/HugePageAllocator.h"

namespace QUVA {

// A candidate collapse v0 -> v1 (v0 removed, v1 kept). key orders its float priority (keyOf): the
// priority itself, or, while isBound, a lower bound of it that the decimation replaces by the
// priority when the candidate comes out. tag holds the decimation's mark when the candidate was
// made, above the flag bits. With kPartner it also stands for the other direction v1 -> v0, made
// no earlier than it comes out: its key is a lower bound of that one's too, and both go stale
// together. The fields run from the least significant for the order to the most.
struct Candidate {
    static constexpr uint32_t kBound = 1, kFromInit = 2, kPartner = 4, kFlagBits = 3;
    uint32_t tag;
    int32_t v1, v0;
    uint32_t key;

    static Candidate make(uint32_t key, int32_t mark, uint32_t flags, int32_t v0, int32_t v1) {
        Candidate c;
        c.tag = uint32_t(mark) << kFlagBits | flags;
        c.v1 = v1;
        c.v0 = v0;
        c.key = key;
        return c;
    }
    int32_t mark() const { return int32_t(tag >> kFlagBits); }
    bool isBound() const { return (tag & kBound) != 0; }
    bool fromInit() const { return (tag & kFromInit) != 0; }
    bool hasPartner() const { return (tag & kPartner) != 0; }
    float priority() const { return priorityOf(key); }

    // Priorities as unsigned numbers in the same order, an undefined priority (from overflowing
    // errors) above every other; and back. Non-negative floats keep the order of their bits with
    // the sign bit set; negative ones (none arise) go below them in reverse. Inline: every
    // candidate made takes one.
    static uint32_t keyOf(float priority) {
        if (std::isnan(priority)) return kNoLimit;
        uint32_t bits;
        std::memcpy(&bits, &priority, sizeof bits);
        return (bits & kSignBit) ? ~bits : (bits | kSignBit);
    }
    static float priorityOf(uint32_t key);
    // The key of the largest float at or below metric: a candidate is collapsed when its priority,
    // as a float, is at or below the metric, which an undefined priority never is.
    static uint32_t keyAtOrBelow(double metric);
    static constexpr uint32_t kNoLimit = ~uint32_t(0);
    static constexpr uint32_t kSignBit = uint32_t(1) << 31;

    // The queue's order: smaller key first, then smaller v0, then smaller v1. Candidates equal in
    // all three are the same collapse (the tag orders them among themselves).
    static bool before(const Candidate& x, const Candidate& y) { return rank(x) < rank(y); }
    // Whether v0 -> v1 keyed `key` comes before v1 -> v0 keyed `reverseKey` in that order: the
    // same as before() on the two candidates, compared field by field from registers.
    static bool leadsReverse(uint32_t key, int32_t v0, int32_t v1, uint32_t reverseKey) {
        return key < reverseKey || (key == reverseKey && v0 < v1);
    }
    // The candidate as one number in that order (vertex numbers are never negative).
    static unsigned __int128 rank(const Candidate& c) {
        static_assert(sizeof(Candidate) == 16, "four 32-bit fields");
        unsigned __int128 r;
        std::memcpy(&r, &c, sizeof r);
        return r;
    }
};

class CandidateQueue {
public:
    // stamps: per vertex, the mark of its last change (the largest mark once it is gone); read, never
    // written, and it must outlive the queue.
    explicit CandidateQueue(const HugeVector<int32_t>& stamps) : stamps_(stamps) {}

    // Candidates keyed above limit are dropped from now on, those held included.
    void setLimit(uint32_t limit);
    uint32_t limit() const { return limit_; }

    // The first candidates: added unordered, then ordered once.
    void clear();
    void reserve(std::size_t n) { heap_.reserve(n); }
    void add(Candidate c) {
        if (c.key <= limit_) append(heap_, c);
    }
    // Of the added candidates, calls fn(Candidate&, nearKey) on those keyed at or below nearKey,
    // about the smallest quarter (most of the others go stale before they could come out), in the
    // order they were added; fn may raise the key, and add candidates (which it is
    // not called on).
    template <class Fn>
    void refineNearFront(Fn&& fn);
    void order();

    // A candidate made later. Inline, as every candidate made goes through it: the candidate goes
    // from registers straight into its list.
    void push(Candidate c) {
        // Never collapsed: the run ends when nothing at or below the limit is left.
        if (c.key > limit_) return;
        if (c.key > cut_) {
            if (warm_.size() == warm_.capacity())
                pushWarmFull(c);
            else
                append(warm_, c);
            return;
        }
        append(heap_, c);
        siftUp(heap_.size() - 1);
    }
    // Whether a key is among the few smallest, bound to come out soon.
    bool nearFront(uint32_t key) const { return cut_ < limit_ && key <= cut_; }

    // The next up-to-date candidate into c; false when none at or below the limit is left. Each
    // candidate that comes out makes the next front known, which ahead(const Candidate&) sees first
    // (to start loading what it will need). purgeLimit: how many entries the queue may hold before
    // its stale ones are dropped.
    template <class Ahead>
    bool pop(Candidate& c, float purgeLimit, Ahead&& ahead);
    // The candidate that pop looks at next, or null.
    const Candidate* front() const { return heap_.empty() ? nullptr : &heap_.front(); }
    bool empty() const { return heap_.empty() && warm_.empty(); }
    // Every entry held, stale ones included, in no particular order.
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (const Candidate& c : heap_) fn(c);
        for (const Candidate& c : warm_) fn(c);
    }

    bool isUpToDate(const Candidate& c) const {
        return c.mark() >= stamps_[std::size_t(c.v0)] && c.mark() >= stamps_[std::size_t(c.v1)];
    }

private:
    using List = std::vector<Candidate>;  // ordinary pages: the lists are read in order
    // Field by field: a candidate copied whole is written to memory and read back as one 16-byte
    // load, which waits for every store before it.
    static void append(List& list, const Candidate& c) {
        list.emplace_back();
        Candidate& slot = list.back();
        slot.tag = c.tag;
        slot.v1 = c.v1;
        slot.v0 = c.v0;
        slot.key = c.key;
    }
    uint32_t nearFrontKey() const;
    void pushWarmFull(Candidate c);
    void maintain(float purgeLimit);
    bool refill();
    void purgeHeap();
    void dropStale(List& list);
    void cutHeap();
    void siftUp(std::size_t i);
    void siftDown(std::size_t i);
    void heapMake();
    Candidate heapPop();

    const HugeVector<int32_t>& stamps_;
    List heap_;  // 4-ary heap of the keys at or below cut_
    List warm_;  // keys above cut_, unordered
    uint32_t limit_ = Candidate::kNoLimit, cut_ = Candidate::kNoLimit;  // cut_ <= limit_
    std::size_t heapAfterPurge_ = 0;  // heap size after its last purge or refill
    std::size_t stalePops_ = 0;       // since then
};

template <class Fn>
void CandidateQueue::refineNearFront(Fn&& fn) {
    const uint32_t nearKey = nearFrontKey();
    const std::size_t added = heap_.size();
    std::size_t kept = 0;
    for (std::size_t k = 0; k < added; ++k) {
        Candidate c = heap_[k];
        if (c.key <= nearKey) fn(c, nearKey);
        if (c.key <= limit_) heap_[kept++] = c;
    }
    // Those fn added, after the others.
    for (std::size_t k = added; k < heap_.size(); ++k) heap_[kept++] = heap_[k];
    heap_.resize(kept);
}

template <class Ahead>
bool CandidateQueue::pop(Candidate& c, float purgeLimit, Ahead&& ahead) {
    for (;;) {
        maintain(purgeLimit);
        if (heap_.empty() && !refill()) return false;
        c = heapPop();
        if (!heap_.empty()) ahead(heap_.front());
        if (isUpToDate(c)) return true;
        ++stalePops_;
    }
}

}  // namespace QUVA
