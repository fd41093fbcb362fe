#include "driver/NumberText.h"

#include <charconv>
#include <cmath>

namespace QUVA {

std::string fifteenDigitText(double value) {
    // to_chars with a precision is "%.*g" without the locale's decimal point.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 15);
    return std::string(text, result.ptr);
}

double fifteenDigits(double value) {
    if (!std::isfinite(value)) return value;
    const std::string text = fifteenDigitText(value);
    double back = value;
    std::from_chars(text.data(), text.data() + text.size(), back);
    return back;
}

}  // namespace QUVA
