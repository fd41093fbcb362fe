// The decimation's candidate queue against a plain ordered set of every candidate: the same
// candidates come out in the same order (smallest key first, ties by the pair), none keyed above
// the limit and none stale, while candidates come in between pops and vertices change; with
// enough candidates that the queue keeps only the smallest in its heap and the rest waiting.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "tiling/CandidateQueue.h"

namespace QUVA {
namespace {

struct Case {
    const char* name;
    int vertices;
    int first;          // candidates before the first pop
    int steps;          // pops, each followed by a few changed vertices and new candidates
    int keys;           // distinct keys drawn: few keys, many ties
    bool limitFirst;    // the limit set before the first candidates, or after ordering them
    float purgeLimit;   // small: the queue purges stale candidates often
};

TEST(CandidateQueue, PopsWhatAPlainOrderedSetGives) {
    const Case cases[] = {
        {"small, all in the heap", 300, 500, 2000, 1000, true, 1e6f},
        {"many ties", 300, 2000, 3000, 7, true, 1e6f},
        {"tiers: heap and warm list", 5000, 60000, 40000, 100000, true, 1e6f},
        {"tiers, limit set after ordering", 5000, 60000, 40000, 100000, false, 1e6f},
        {"tiers, frequent purges", 5000, 60000, 40000, 50, true, 2000.f},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> vertex(0, tc.vertices - 1);
        std::uniform_int_distribution<int> keyStep(0, tc.keys - 1);
        // Keys spread over the floats, and the limit inside their range.
        auto randomKey = [&] { return Candidate::keyOf(1e-6f * float(1 + keyStep(rng))); };
        const uint32_t limit = Candidate::keyOf(1e-6f * float(tc.keys) * 0.8f);

        HugeVector<int32_t> stamps(size_t(tc.vertices), 0);
        int32_t mark = 0;
        CandidateQueue queue(stamps);
        std::multiset<unsigned __int128> plain;  // every candidate made, by its rank
        auto make = [&](uint32_t flags) {
            int32_t v0 = vertex(rng), v1 = vertex(rng);
            if (v0 == v1) v1 = (v1 + 1) % tc.vertices;
            const Candidate c = Candidate::make(randomKey(), mark, flags, v0, v1);
            plain.insert(Candidate::rank(c));
            return c;
        };
        // The plain set's next: its first candidate that is up to date and at or below the limit.
        auto plainNext = [&](Candidate& out) {
            while (!plain.empty()) {
                std::memcpy(&out, &*plain.begin(), sizeof out);
                plain.erase(plain.begin());
                if (out.key <= limit && queue.isUpToDate(out)) return true;
            }
            return false;
        };

        if (tc.limitFirst) queue.setLimit(limit);
        queue.clear();
        for (int k = 0; k < tc.first; ++k) queue.add(make(Candidate::kFromInit));
        queue.order();
        if (!tc.limitFirst) queue.setLimit(limit);

        // Pops with collapses between them, then the rest until the queue runs empty.
        int popped = 0;
        for (int step = 0;; ++step) {
            Candidate got, expected;
            const bool any = queue.pop(got, tc.purgeLimit, [](const Candidate&) {});
            ASSERT_EQ(any, plainNext(expected)) << "step " << step;
            if (!any) break;
            ASSERT_EQ(Candidate::rank(got), Candidate::rank(expected))
                << "step " << step << ": " << got.v0 << "->" << got.v1 << " key " << got.key << " where "
                << expected.v0 << "->" << expected.v1 << " key " << expected.key;
            ++popped;
            if (step >= tc.steps) continue;
            // A collapse: its vertex and two others change, and new candidates come.
            ++mark;
            for (int32_t v : {got.v1, vertex(rng), vertex(rng)}) stamps[size_t(v)] = mark;
            for (int k = 0; k < 6; ++k) queue.push(make(0));
        }
        EXPECT_TRUE(queue.empty());
        EXPECT_GT(popped, tc.steps);
    }
}

}  // namespace
}  // namespace QUVA
