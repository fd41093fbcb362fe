// Fifteen-digit number text and the value it reads back as.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "driver/NumberText.h"

namespace {

// Each value is checked against both the literal text and snprintf with "%.15g"; 0.1 + 0.2 prints
// as "0.3" because fifteen digits drop the binary error, and 123456789012345678 rounds to
// 1.23456789012346e+17.
TEST(NumberText, FifteenDigitTextIsPercentG15) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, "0"}, {0.5, "0.5"}, {1.0 / 3.0, "0.333333333333333"}, {-2.25e-7, "-2.25e-07"},
        {123456789012345678.0, "1.23456789012346e+17"}, {0.1 + 0.2, "0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QUVA::fifteenDigitText(c.value), c.text);
        char printed[64];
        std::snprintf(printed, sizeof printed, "%.15g", c.value);
        EXPECT_EQ(QUVA::fifteenDigitText(c.value), printed);
    }
}

TEST(NumberText, FifteenDigitsRoundsAndKeepsNonFinite) {
    // The result is the double the fifteen-digit text reads back as, so 0.1 + 0.2 becomes exactly
    // the double 0.3.
    EXPECT_EQ(QUVA::fifteenDigits(0.1 + 0.2), 0.3);
    EXPECT_EQ(QUVA::fifteenDigits(1.0 / 3.0), 0.333333333333333);
    EXPECT_EQ(QUVA::fifteenDigits(2.5), 2.5);
    // NaN and infinity come back unchanged.
    EXPECT_TRUE(std::isnan(QUVA::fifteenDigits(std::nan(""))));
    EXPECT_EQ(QUVA::fifteenDigits(std::numeric_limits<double>::infinity()),
              std::numeric_limits<double>::infinity());
}

}  // namespace
