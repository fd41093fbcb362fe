// When the program starts itself again for huge pages on the heap, and with which tunables.

#include <string>

#include <gtest/gtest.h>

#include "driver/HugePageHeap.h"

namespace QUVA {
namespace {

TEST(HugePageHeap, AddsTheTunableOnlyWhereHugePagesAreAskedForAndItIsNotSet) {
    const std::string madvise = "always [madvise] never\n";
    struct Case {
        const char* current;
        std::string mode;
        std::string expected;
    } cases[] = {
        {nullptr, madvise, "glibc.malloc.hugetlb=1"},
        {"", madvise, "glibc.malloc.hugetlb=1"},
        // The user's own tunables stay, in front.
        {"glibc.malloc.arena_max=2", madvise, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        // Set already: by the first start (no second restart), or by the user, also to turn it off.
        {"glibc.malloc.hugetlb=1", madvise, ""},
        {"glibc.malloc.arena_max=2:glibc.malloc.hugetlb=0", madvise, ""},
        // Huge pages anyway, none at all, or the mode unknown.
        {nullptr, "[always] madvise never\n", ""},
        {nullptr, "always madvise [never]\n", ""},
        {nullptr, "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hugePageTunables(c.current, c.mode), c.expected)
            << (c.current ? c.current : "(unset)") << " / " << c.mode;
}

}  // namespace
}  // namespace QUVA
