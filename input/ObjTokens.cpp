/*
 * Takes OBJ and MTL statements apart: it splits them into blank-separated words, counts values up
 * to an inline comment, reads numbers the short decimal parser refuses, cuts out trailing names,
 * and counts the elements each statement adds.
 */
#include "input/ObjTokens.h"

#include <charconv>

namespace QUVA {
namespace obj {

// Stops after maxTokens words, so the rest of a very long line is never scanned.
void tokenize(std::string_view line, std::vector<std::string_view>& tokens, std::size_t maxTokens) {
    tokens.clear();
    const char* p = line.data();
    const char* e = p + line.size();
    while (p < e && tokens.size() < maxTokens) {
        while (p < e && isBlank(*p)) ++p;
        if (p == e) break;
        const char* s = p;
        while (p < e && !isBlank(*p)) ++p;
        tokens.emplace_back(s, static_cast<std::size_t>(p - s));
    }
}

// Words are never empty, so front() is defined. Example: "v 1 2 # c" gives 2.
std::size_t valueCount(const std::vector<std::string_view>& tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i].front() == '#') return i - 1;
    return tokens.size() - 1;
}

double parseLongNumber(const char* p, const char* e) {
    // from_chars does not accept a leading '+', and it leaves v at 0 when no number prefix is
    // found.
    if (p < e && *p == '+') ++p;
    double v = 0.0;
    std::from_chars(p, e, v, std::chars_format::general);
    return v;
}

std::string restOfLine(std::string_view line, std::string_view keyword) {
    std::size_t p = line.find(keyword);
    // If the keyword is absent, p starts at the end and the result is empty. Example: "usemtl  Red
    // Brick " gives "Red Brick".
    p = (p == std::string_view::npos) ? line.size() : p + keyword.size();
    while (p < line.size() && isBlank(line[p])) ++p;
    std::size_t e = line.size();
    while (e > p && isBlank(line[e - 1])) --e;
    return std::string(line.substr(p, e - p));
}

void countStatement(std::string_view line, ObjCounts& c) {
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i + 1 >= line.size()) return;
    const char a = line[i], b = line[i + 1];
    if (a == 'v') {
        if (isBlank(b))
            ++c.v;
        else if (b == 't' && i + 2 < line.size() && isBlank(line[i + 2]))
            ++c.vt;
        else if (b == 'n' && i + 2 < line.size() && isBlank(line[i + 2]))
            ++c.vn;
    } else if ((a == 'f' || a == 'l') && isBlank(b)) {
        // Words after the keyword, up to an inline comment.
        std::size_t n = 0;
        bool inWord = false;
        for (std::size_t k = i + 1; k < line.size(); ++k) {
            const bool blank = isBlank(line[k]);
            if (!blank && !inWord) {
                if (line[k] == '#') break;
                ++n;
            }
            inWord = !blank;
        }
        // A polygon of n corners is counted as a fan of n-2 triangles and a line of n points as
        // n-1 segments. Example: "f 1 2 3 4" adds 2.
        if (a == 'f' && n >= 3) c.triangles += n - 2;
        if (a == 'l' && n >= 2) c.edges += n - 1;
    }
}

}  // namespace obj
}  // namespace QUVA
