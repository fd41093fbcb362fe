#pragma once
// Numbers as text with at most 15 significant digits, the precision of every number the system writes.

#include <charconv>
#include <string>

namespace QUVA {

// "%.15g" text of a finite value, with "." whatever the locale, into [first, last) (32 characters
// always suffice); returns its end.
inline char* writeFifteenDigits(double value, char* first, char* last) {
    // to_chars with a precision is "%.*g" without the locale's decimal point.
    return std::to_chars(first, last, value, std::chars_format::general, 15).ptr;
}

// The same as a string.
std::string fifteenDigitText(double value);

// The value read back from its fifteenDigitText: a double whose shortest text has at most 15
// significant digits, so that JSON writers show it as "%.15g" does. Non-finite values are returned as is.
double fifteenDigits(double value);

}  // namespace QUVA
