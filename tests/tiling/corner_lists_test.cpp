// The decimation's vertex-face lists against a plain model (one std::deque per list): adding at
// the front and removing any value keep every list's order, through growth into larger blocks,
// reuse of freed blocks, and the holes and compaction of long lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "tiling/CornerLists.h"

namespace QUVA {
namespace {

std::vector<int32_t> walk(const CornerLists& lists, int32_t block) {
    std::vector<int32_t> out;
    lists.forEach(block, [&](int32_t s) { out.push_back(s); });
    return out;
}

struct Case {
    const char* name;
    int lists;
    int slots;
    int steps;
    double eraseShare;
};

TEST(CornerLists, KeepTheOrderOfPlainListsThroughGrowthHolesAndReuse) {
    const Case cases[] = {
        {"many short lists", 40, 600, 20000, 0.45},
        {"a few long lists (holes, compaction)", 3, 4000, 30000, 0.4},
        {"one list grown, then emptied", 1, 3000, 6000, 0.5},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::mt19937 rng(7);
        CornerLists lists;
        lists.clear(size_t(tc.slots), 64);
        std::vector<int32_t> block(size_t(tc.lists), -1);
        std::vector<std::deque<int32_t>> model(size_t(tc.lists));
        std::vector<int> owner(size_t(tc.slots), -1);  // list holding each slot
        std::vector<int32_t> freeSlots(size_t(tc.slots));
        for (int s = 0; s < tc.slots; ++s) freeSlots[size_t(s)] = s;
        std::shuffle(freeSlots.begin(), freeSlots.end(), rng);
        for (int step = 0; step < tc.steps; ++step) {
            const bool erase = std::uniform_real_distribution<double>(0, 1)(rng) < tc.eraseShare || freeSlots.empty();
            if (erase) {
                const int32_t s = int32_t(std::uniform_int_distribution<int>(0, tc.slots - 1)(rng));
                const int l = owner[size_t(s)];
                if (l < 0) continue;
                lists.erase(block[size_t(l)], s);
                auto& m = model[size_t(l)];
                m.erase(std::find(m.begin(), m.end(), s));
                owner[size_t(s)] = -1;
                freeSlots.push_back(s);
            } else {
                const int l = std::uniform_int_distribution<int>(0, tc.lists - 1)(rng);
                const int32_t s = freeSlots.back();
                freeSlots.pop_back();
                block[size_t(l)] = lists.pushFront(block[size_t(l)], s);
                model[size_t(l)].push_front(s);
                owner[size_t(s)] = l;
            }
            // Now and then a list is dropped whole and its block freed for reuse.
            if (step % 997 == 996) {
                const int l = std::uniform_int_distribution<int>(0, tc.lists - 1)(rng);
                for (int32_t s : model[size_t(l)]) owner[size_t(s)] = -1, freeSlots.push_back(s);
                model[size_t(l)].clear();
                lists.release(block[size_t(l)]);
                block[size_t(l)] = -1;
            }
            if (step % 101 == 0 || step + 1 == tc.steps)
                for (int l = 0; l < tc.lists; ++l) {
                    const auto& m = model[size_t(l)];
                    ASSERT_EQ(walk(lists, block[size_t(l)]), std::vector<int32_t>(m.begin(), m.end()))
                        << "list " << l << " at step " << step;
                }
        }
    }
}

}  // namespace
}  // namespace QUVA
