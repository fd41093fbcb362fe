#pragma once
// Words, numbers and indices of OBJ and MTL statements, as both OBJ readers and the MTL reader
// take them apart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QUVA {
namespace obj {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The keyword and the values any statement but "f" and "l" reads: "v x y z r g b a" is the longest.
// Seeing at most this many words keeps every decision (too few values, exactly three, colours) and
// keeps a hostile line of millions of numbers from costing a word record each.
constexpr std::size_t kHeadWords = 9;

// Splits a line at blanks into `tokens` (reused storage), at most `maxTokens` of them.
void tokenize(std::string_view line, std::vector<std::string_view>& tokens, std::size_t maxTokens = kHeadWords);

// Number of value tokens after the keyword; an inline "#" comment ends them. Counts only the words
// tokenize kept.
std::size_t valueCount(const std::vector<std::string_view>& tokens);

// Plain decimals of at most 15 digits without exponent ("-12.375"): the digits form an exact
// integer and the power of ten is exact, so one division rounds exactly as a full reader would.
inline bool parseShortDecimal(const char* p, const char* e, double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    bool negative = false;
    if (p < e && (*p == '-' || *p == '+')) negative = *p++ == '-';
    std::uint64_t mantissa = 0;
    int digits = 0, fraction = 0;
    bool point = false;
    for (; p < e; ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (d <= 9) {
            if (++digits > 15) return false;
            mantissa = mantissa * 10 + d;
            fraction += point ? 1 : 0;
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    const double v = static_cast<double>(mantissa) / kPow10[fraction];
    out = negative ? -v : v;
    return true;
}

// Any other number, as C's atof reads it (longest numeric prefix, 0 when there is none).
double parseLongNumber(const char* p, const char* e);

// Reads a number as C's atof does.
inline double parseNumber(std::string_view t) {
    const char* p = t.data();
    const char* e = p + t.size();
    double fast;
    if (parseShortDecimal(p, e, fast)) return fast;
    return parseLongNumber(p, e);
}

// A colour value of "v x y z r g b [a]", already scaled to 0..255, as a byte (NaN: 0).
inline std::uint8_t colourByte(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 255.0) return 255;
    return static_cast<std::uint8_t>(x);
}

// The colour of "v x y z r g b [a]" from its numbers p[3..6] (nv numbers in all, at least 6): values
// in 0..1 are scaled to bytes, others taken as 0..255; no alpha is opaque.
template <class Colour>
inline void setVertexColour(Colour& c, const double (&p)[7], std::size_t nv) {
    const double scale = (p[3] <= 1 && p[4] <= 1 && p[5] <= 1) ? 255.0 : 1.0;
    c.r = colourByte(p[3] * scale);
    c.g = colourByte(p[4] * scale);
    c.b = colourByte(p[5] * scale);
    c.a = nv >= 7 ? colourByte(p[6] * scale) : 255;
}

// Text after the keyword with surrounding blanks removed (names that may contain spaces).
std::string restOfLine(std::string_view line, std::string_view keyword);

// An OBJ index (1-based, or negative counting back from the last element read so far) to a
// 0-based position. False when it is not an integer or lies outside [0, count).
inline bool resolveIndex(const char* p, const char* e, std::size_t count, std::int32_t& out) {
    const bool negative = p < e && *p == '-';
    if (negative) ++p;
    if (p == e || e - p > 12) return false;  // more digits than any index can have
    long long idx = 0;
    for (; p < e; ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (d > 9) return false;
        idx = idx * 10 + d;
    }
    if (negative) idx = -idx;
    const long long n = static_cast<long long>(count);
    if (idx > 0 && idx <= n) {
        out = static_cast<std::int32_t>(idx - 1);
        return true;
    }
    if (idx < 0 && -idx <= n) {
        out = static_cast<std::int32_t>(n + idx);
        return true;
    }
    return false;
}

// Elements an OBJ text defines, as the first pass of a reader counts them.
struct ObjCounts {
    std::size_t v = 0, vt = 0, vn = 0, triangles = 0, edges = 0;
};

// Counts the elements of one statement: its "v", "vt" or "vn", the triangles of its "f" polygon,
// the segments of its "l" line. A statement counted otherwise than its reader takes it is one the
// reader refuses.
void countStatement(std::string_view line, ObjCounts& c);

}  // namespace obj
}  // namespace QUVA
