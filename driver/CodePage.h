#pragma once
// Conversion between charsets through iconv, the ground of utf8ToAnsi and ansiToUtf8.

#include <string>

namespace QUVA {

// The charset of the process locale (LC_CTYPE from the environment); "UTF-8" for the C/POSIX locale
// or when the locale cannot be loaded. Read once.
const std::string& systemCodePage();

// Converts text up to its first NUL from one iconv charset to another. Undecodable bytes become
// U+FFFD, characters the target cannot hold become "?". An unknown charset leaves the text as it is
// (cut at the NUL).
std::string convertCodePage(const std::string& text, const std::string& fromCharset,
                            const std::string& toCharset);

}  // namespace QUVA
