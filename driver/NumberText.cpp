/*
 * Formats doubles as at most fifteen significant digits, and rounds a double by reading that text
 * back.
 */
#include "driver/NumberText.h"

#include <charconv>
#include <cmath>

namespace QUVA {

std::string fifteenDigitText(double value) {
    char text[64];
    return std::string(text, writeFifteenDigits(value, text, text + sizeof text));
}

double fifteenDigits(double value) {
    if (!std::isfinite(value)) return value;
    const std::string text = fifteenDigitText(value);
    double back = value;
    // If parsing fails, back keeps the original value; for example, 0.1+0.2 gives the text "0.3"
    // and reads back as 0.3.
    std::from_chars(text.data(), text.data() + text.size(), back);
    return back;
}

}  // namespace QUVA
