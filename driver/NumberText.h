#pragma once
// Numbers as text with at most 15 significant digits, the precision of every number the system writes.

#include <string>

namespace QUVA {

// "%.15g" text of a finite value, with "." whatever the locale.
std::string fifteenDigitText(double value);

// The value read back from its fifteenDigitText: a double whose shortest text has at most 15
// significant digits, so that JSON writers show it as "%.15g" does. Non-finite values are returned as is.
double fifteenDigits(double value);

}  // namespace QUVA
