#include "tiling/CandidateQueue.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QUVA {

namespace {

// The heap's share of the entries at a cut: small enough to stay in the cache, large enough that
// the warm list is scanned only a few times.
std::size_t hotSize(std::size_t entries) {
    return std::max<std::size_t>(std::size_t(1) << 14, entries / 16);
}

// The share of the first candidates worth refining, the smallest keys: of the others nearly all go
// stale before they come out. A quarter, as a priority computed while the vertices are walked in
// order costs less than one computed at the front; refining them all costs more than it saves,
// even on a mesh that fits in the cache.
constexpr std::size_t kRefinedShare = 4;

// A warm list at least this long is purged of stale entries before its storage grows.
constexpr std::size_t kPurgeBeforeGrowth = std::size_t(1) << 16;

// A heap below twice this is not purged for having doubled.
constexpr std::size_t kPurgeFloor = 1024;

bool byKey(const Candidate& x, const Candidate& y) {
    return x.key < y.key;
}

// About the count-th smallest key of list (1-based), read from an even sample of at most 64k keys:
// a cut needs no exact rank, and a sample costs far less than ordering the list.
uint32_t sampledKey(const std::vector<Candidate>& list, std::size_t count) {
    const std::size_t stride = std::max<std::size_t>(1, list.size() >> 16);
    std::vector<Candidate> sample;
    sample.reserve(list.size() / stride + 1);
    for (std::size_t k = 0; k < list.size(); k += stride) sample.push_back(list[k]);
    const std::size_t rank = std::min(sample.size() - 1, (count - 1) / stride);
    std::nth_element(sample.begin(), sample.begin() + std::ptrdiff_t(rank), sample.end(), byKey);
    return sample[rank].key;
}

// Moves the entries of list keyed at or below cut to the end of below, in order; the others stay
// in list, in order.
void moveAtOrBelow(std::vector<Candidate>& list, std::vector<Candidate>& below, uint32_t cut) {
    std::size_t kept = 0;
    for (const Candidate& c : list) {
        if (c.key > cut)
            list[kept++] = c;
        else
            below.push_back(c);
    }
    list.resize(kept);
}

}  // namespace

float Candidate::priorityOf(uint32_t key) {
    const uint32_t bits = (key & kSignBit) ? (key & ~kSignBit) : ~key;
    float priority;
    std::memcpy(&priority, &bits, sizeof priority);
    return priority;
}

uint32_t Candidate::keyAtOrBelow(double metric) {
    if (std::isnan(metric)) return 0;
    float f = float(metric);
    if (double(f) > metric) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return keyOf(f);
}

void CandidateQueue::setLimit(uint32_t limit) {
    limit_ = limit;
    cut_ = std::min(cut_, limit_);
    for (List* list : {&heap_, &warm_}) {
        std::size_t kept = 0;
        for (const Candidate& c : *list)
            if (c.key <= limit_) (*list)[kept++] = c;
        list->resize(kept);
    }
    heapMake();
}

void CandidateQueue::clear() {
    heap_.clear();
    warm_.clear();
    heapAfterPurge_ = stalePops_ = 0;
}

uint32_t CandidateQueue::nearFrontKey() const {
    if (heap_.empty()) return Candidate::kNoLimit;
    return sampledKey(heap_, std::max<std::size_t>(1, heap_.size() / kRefinedShare));
}

void CandidateQueue::order() {
    cutHeap();
    heapAfterPurge_ = heap_.size();
    stalePops_ = 0;
}

// Keeps about the smallest hotSize entries (all of one key together) in the heap and moves the rest
// to the warm list.
void CandidateQueue::cutHeap() {
    const std::size_t hot = hotSize(heap_.size());
    if (heap_.size() > hot) {
        cut_ = std::min(cut_, sampledKey(heap_, hot));
        // The many entries above the cut stay where they are, as the warm list; the few below it
        // move to a heap of their own. No large array is copied or newly touched.
        List heap;
        heap.reserve(hot + hot / 4);
        moveAtOrBelow(heap_, heap, cut_);
        if (warm_.empty())
            warm_.swap(heap_);
        else
            warm_.insert(warm_.end(), heap_.begin(), heap_.end());
        heap_.swap(heap);
    }
    heapMake();
}

// The smallest up-to-date entries of the warm list become the heap.
bool CandidateQueue::refill() {
    dropStale(warm_);
    if (!warm_.empty()) {
        const std::size_t hot = hotSize(warm_.size());
        cut_ = warm_.size() > hot ? sampledKey(warm_, hot) : Candidate::kNoLimit;
        moveAtOrBelow(warm_, heap_, cut_);
        heapMake();
    }
    heapAfterPurge_ = heap_.size();
    stalePops_ = 0;
    return !heap_.empty();
}

void CandidateQueue::pushWarmFull(Candidate c) {
    // A full list is purged before it grows: it keeps its size while most of it is stale.
    if (warm_.size() >= kPurgeBeforeGrowth) dropStale(warm_);
    warm_.push_back(c);
}

// Up-to-date candidates are about three per live face, so a purge always frees most of the limit;
// the warm list shares it with the heap. Most entries go stale before they reach the front: dropping
// them in one sweep costs less than popping each, once the heap has doubled or the pops show it
// mostly stale.
void CandidateQueue::maintain(float purgeLimit) {
    if (float(heap_.size()) > purgeLimit || heap_.size() > 2 * std::max(heapAfterPurge_, kPurgeFloor) ||
        stalePops_ > heap_.size() / 4 + kPurgeFloor / 16) {
        purgeHeap();
        heapAfterPurge_ = heap_.size();
        stalePops_ = 0;
    }
    if (float(warm_.size()) > purgeLimit - float(heap_.size())) dropStale(warm_);
}

// Drops stale entries (each replaced by the last one, which is examined next) and re-heaps.
void CandidateQueue::purgeHeap() {
    std::size_t i = 0;
    while (i < heap_.size()) {
        if (isUpToDate(heap_[i])) {
            ++i;
            continue;
        }
        if (i + 1 == heap_.size()) {
            heap_.pop_back();
            break;
        }
        heap_[i] = heap_.back();
        heap_.pop_back();
    }
    heapMake();
}

void CandidateQueue::dropStale(List& list) {
    std::size_t kept = 0;
    for (const Candidate& c : list)
        if (isUpToDate(c)) list[kept++] = c;
    list.resize(kept);
}

// A 4-ary heap: half the levels of a binary one, and the children of a node side by side, which
// matters once the heap no longer fits in the cache.
void CandidateQueue::siftUp(std::size_t i) {
    const Candidate c = heap_[i];
    while (i > 0) {
        const std::size_t parent = (i - 1) / 4;
        if (!Candidate::before(c, heap_[parent])) break;
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = c;
}

void CandidateQueue::siftDown(std::size_t i) {
    const std::size_t n = heap_.size();
    const Candidate c = heap_[i];
    for (;;) {
        const std::size_t first = 4 * i + 1;
        if (first >= n) break;
        std::size_t best = first;
        if (first + 4 <= n) {
            // All four children, as the loop below takes them, without branches.
            unsigned __int128 rank = Candidate::rank(heap_[first]);
            for (std::size_t k = first + 1; k < first + 4; ++k) {
                const unsigned __int128 r = Candidate::rank(heap_[k]);
                const bool less = r < rank;
                best = less ? k : best;
                rank = less ? r : rank;
            }
        } else {
            for (std::size_t k = first + 1; k < n; ++k)
                if (Candidate::before(heap_[k], heap_[best])) best = k;
        }
        if (!Candidate::before(heap_[best], c)) break;
        heap_[i] = heap_[best];
        i = best;
    }
    heap_[i] = c;
}

void CandidateQueue::heapMake() {
    if (heap_.size() < 2) return;
    for (std::size_t i = (heap_.size() - 2) / 4 + 1; i-- > 0;) siftDown(i);
}

Candidate CandidateQueue::heapPop() {
    const Candidate top = heap_.front();
    heap_.front() = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) siftDown(0);
    return top;
}

}  // namespace QUVA
