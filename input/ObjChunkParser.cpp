#include "input/ObjChunkParser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>

#include "input/ObjTextWindows.h"

namespace QUVA {
namespace obj {
namespace {

enum class Kind { Other, V, Vt, Vn, F, L, Mtllib, Usemtl };

// What a statement is, by its first word as tokenize() takes it ("#..." and unknown words: Other).
Kind kindOf(std::string_view text) {
    const char* p = text.data();
    const char* e = p + text.size();
    while (p < e && isBlank(*p)) ++p;
    const char* k = p;
    while (p < e && !isBlank(*p)) ++p;
    const std::string_view key(k, static_cast<std::size_t>(p - k));
    switch (key.size()) {
        case 1:
            return key[0] == 'v' ? Kind::V : key[0] == 'f' ? Kind::F : key[0] == 'l' ? Kind::L : Kind::Other;
        case 2:
            return key == "vt" ? Kind::Vt : key == "vn" ? Kind::Vn : Kind::Other;
        case 6:
            return key == "mtllib" ? Kind::Mtllib : key == "usemtl" ? Kind::Usemtl : Kind::Other;
        default:
            return Kind::Other;
    }
}

// tokenize(line, tokens) without a vector: the first kHeadWords words.
struct HeadWords {
    std::string_view word[kHeadWords];
    std::size_t count = 0;

    explicit HeadWords(std::string_view line) {
        const char* p = line.data();
        const char* e = p + line.size();
        while (p < e && count < kHeadWords) {
            while (p < e && isBlank(*p)) ++p;
            if (p == e) break;
            const char* s = p;
            while (p < e && !isBlank(*p)) ++p;
            word[count++] = std::string_view(s, static_cast<std::size_t>(p - s));
        }
    }
    // valueCount() of these words.
    std::size_t values() const {
        for (std::size_t i = 1; i < count; ++i)
            if (word[i].front() == '#') return i - 1;
        return count - 1;
    }
};

struct Corner {
    std::int32_t v, t, n;
};

// Digits eight at a time (SWAR): the length of the run of ASCII digits at the start of eight bytes
// loaded in memory order, and the value of its first `len` (1 to 8) digits.
inline unsigned digitRun8(std::uint64_t chunk) {
    const std::uint64_t x = chunk ^ 0x3030303030303030ull;
    // A byte above 9 sets its high bit; a carry out of it only reaches later bytes.
    const std::uint64_t nondigit = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    return nondigit ? static_cast<unsigned>(__builtin_ctzll(nondigit)) >> 3 : 8;
}
inline std::uint64_t digitsValue8(std::uint64_t chunk, unsigned len) {
    std::uint64_t v = chunk << (8 * (8 - len));  // leading zero bytes read as zeros
    v = ((v & 0x0F0F0F0F0F0F0F0Full) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    return ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

constexpr std::uint64_t kPow10u[] = {1ull,         10ull,         100ull,         1000ull,         10000ull,
                                     100000ull,    1000000ull,    10000000ull,    100000000ull};

// The digits at q (no more than `readable` allows, none past e) into value; returns how many, q
// moves past them. Past 19 digits the value is meaningless: callers refuse such runs.
inline unsigned readDigits(const char*& q, const char* e, const char* readable, std::uint64_t& value) {
    value = 0;
    unsigned count = 0;
    while (readable - q >= 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, q, 8);
        const unsigned len = digitRun8(chunk);
        if (len) value = value * kPow10u[len] + digitsValue8(chunk, len);
        q += len;
        count += len;
        if (len < 8 || count > 19) return count;
    }
    for (; q < e; ++q, ++count) {
        const unsigned d = static_cast<unsigned>(*q - '0');
        if (d > 9) break;
        value = value * 10 + d;
    }
    return count;
}

// The word at p (not a blank) when parseShortDecimal takes it: its value, and p moved past it. False
// for any other word, which the general path then reads.
inline bool plainDecimalWord(const char*& p, const char* e, const char* readable, double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* q = p;
    bool negative = false;
    if (*q == '-' || *q == '+') negative = *q++ == '-';
    std::uint64_t whole = 0, part = 0;
    const unsigned digits = readDigits(q, e, readable, whole);
    unsigned fraction = 0;
    if (q < e && *q == '.') {
        ++q;
        fraction = readDigits(q, e, readable, part);
    }
    if (digits + fraction == 0 || digits + fraction > 15 || (q < e && !isBlank(*q))) return false;
    const std::uint64_t mantissa = whole * static_cast<std::uint64_t>(kPow10[fraction]) + part;
    const double v = static_cast<double>(mantissa) / kPow10[fraction];
    out = negative ? -v : v;
    p = q;
    return true;
}

// `count` plain decimal words after p and nothing after them but blanks; false for anything else.
inline bool plainDecimals(const char* p, const char* e, const char* readable, int count, double* out) {
    for (int k = 0; k < count; ++k) {
        while (p < e && isBlank(*p)) ++p;
        if (p == e || !plainDecimalWord(p, e, readable, out[k])) return false;
    }
    while (p < e && isBlank(*p)) ++p;
    return p == e;
}

// The text after the keyword.
inline const char* afterKeyword(std::string_view text) {
    const char* p = text.data();
    const char* e = p + text.size();
    while (p < e && isBlank(*p)) ++p;
    while (p < e && !isBlank(*p)) ++p;
    return p;
}

// One part of a corner as resolveIndex takes it, read where it lies: an optional "-" and up to 12
// digits, ending at a blank, at e, or (slashEnds) at "/". p moves past it.
inline bool indexPart(const char*& p, const char* e, const char* readable, std::size_t count, bool slashEnds,
                      std::int32_t& out) {
    const char* q = p;
    const bool negative = q < e && *q == '-';
    if (negative) ++q;
    std::uint64_t digits;
    const unsigned n = readDigits(q, e, readable, digits);
    if (n == 0 || n > 12) return false;  // more digits than any index can have
    if (q < e && !isBlank(*q) && !(slashEnds && *q == '/')) return false;
    const long long idx = negative ? -static_cast<long long>(digits) : static_cast<long long>(digits);
    const long long size = static_cast<long long>(count);
    if (idx > 0 && idx <= size) {
        out = static_cast<std::int32_t>(idx - 1);
    } else if (idx < 0 && -idx <= size) {
        out = static_cast<std::int32_t>(size + idx);
    } else {
        return false;
    }
    p = q;
    return true;
}

// One phase over one chunk. Each element goes to its place: what the text defines before the
// chunk, plus what the chunk defined before it.
class ChunkParser {
public:
    ChunkParser(const ChunkPlan& plan, const TextTraits& traits, const MeshTargets& targets, ChunkResult& result)
        : plan_(plan), traits_(traits), t_(targets), result_(result) {}

    void elements(const char* begin, const char* end) {
        StatementWalker walker(begin, end);
        Statement s;
        long line = plan_.firstLine;
        while (walker.next(s)) {
            line = lineOf(s);
            readable_ = s.readable;
            switch (kindOf(s.text)) {
                case Kind::V:
                    if (!vertex(s.text, line)) return;
                    break;
                case Kind::Vt:
                    if (!texcoord(s.text, line)) return;
                    break;
                case Kind::Vn:
                    if (!normal(s.text, line)) return;
                    break;
                case Kind::Mtllib:
                case Kind::Usemtl:
                    noteMaterial(s.text, line);
                    break;
                default:
                    break;
            }
        }
        if (done_.v != plan_.count.v || done_.vt != plan_.count.vt || done_.vn != plan_.count.vn) changed(line);
    }

    void faces(const char* begin, const char* end, long stopLine) {
        StatementWalker walker(begin, end);
        Statement s;
        long line = plan_.firstLine;
        std::size_t next = 0;  // the next material statement of the chunk
        slot_ = result_.startSlot;
        while (walker.next(s)) {
            line = lineOf(s);
            if (line >= stopLine) return;
            readable_ = s.readable;
            switch (kindOf(s.text)) {
                case Kind::V:
                    ++done_.v;
                    break;
                case Kind::Vt:
                    ++done_.vt;
                    break;
                case Kind::Vn:
                    ++done_.vn;
                    break;
                case Kind::F:
                    if (!face(s.text, line)) return;
                    break;
                case Kind::L:
                    if (!segments(s.text, line)) return;
                    break;
                case Kind::Mtllib:
                case Kind::Usemtl:
                    if (next < result_.materials.size() && result_.materials[next].line == line)
                        slot_ = result_.materials[next++].slot;
                    break;
                default:
                    break;
            }
        }
        if (done_.triangles != plan_.count.triangles || done_.edges != plan_.count.edges) changed(line);
    }

private:
    long lineOf(const Statement& s) const { return plan_.firstLine + static_cast<long>(s.line); }

    bool fail(long line, const char* what) {
        result_.errorLine = line;
        result_.error = "line " + std::to_string(line) + ": " + what;
        return false;
    }
    // The text no longer matches what the first pass counted.
    bool changed(long line) {
        result_.errorLine = line;
        result_.error = "the model file changed while it was read";
        return false;
    }

    bool readFinite(const HeadWords& w, std::size_t count, double* values) {
        for (std::size_t k = 0; k < count; ++k) {
            values[k] = parseNumber(w.word[1 + k]);
            if (!std::isfinite(values[k])) return false;
        }
        return true;
    }

    bool vertex(std::string_view text, long line) {
        double p[3];
        if (plainDecimals(afterKeyword(text), text.data() + text.size(), readable_, 3, p)) {
            if (done_.v >= plan_.count.v) return changed(line);
            MyVertex& v = *new (t_.vert + plan_.before.v + done_.v) MyVertex;
            ++done_.v;
            v.P[0] = p[0];
            v.P[1] = p[1];
            v.P[2] = p[2];
            return true;
        }
        return vertexInGeneral(text, line);
    }

    // Any "v" statement (colours, other number forms, faults).
    bool vertexInGeneral(std::string_view text, long line) {
        const HeadWords w(text);
        const std::size_t nv = w.values();
        if (nv < 3) return fail(line, "v with fewer than 3 numbers");
        double p[7] = {0, 0, 0, 0, 0, 0, 0};
        if (!readFinite(w, 3, p)) return fail(line, "v with a number that is not finite");
        if (done_.v >= plan_.count.v) return changed(line);
        MyVertex& v = *new (t_.vert + plan_.before.v + done_.v) MyVertex;
        ++done_.v;
        v.P[0] = p[0];
        v.P[1] = p[1];
        v.P[2] = p[2];
        if (nv >= 6) {
            // "v x y z r g b [a]": colours in 0..1 (scaled to bytes) or in 0..255.
            for (std::size_t k = 3; k < std::min<std::size_t>(nv, 7); ++k) p[k] = parseNumber(w.word[1 + k]);
            setVertexColour(v.C, p, nv);
        }
        return true;
    }

    bool texcoord(std::string_view text, long line) {
        double uv[2];
        if (!plainDecimals(afterKeyword(text), text.data() + text.size(), readable_, 2, uv)) {
            const HeadWords w(text);
            if (w.values() < 2) return fail(line, "vt with fewer than 2 numbers");
            if (!readFinite(w, 2, uv)) return fail(line, "vt with a number that is not finite");
        }
        if (done_.vt >= plan_.count.vt) return changed(line);
        t_.texcoords[plan_.before.vt + done_.vt++] = TexCoord{uv[0], uv[1]};
        return true;
    }

    bool normal(std::string_view text, long line) {
        double n[3];
        if (!plainDecimals(afterKeyword(text), text.data() + text.size(), readable_, 3, n)) {
            const HeadWords w(text);
            if (w.values() != 3) return fail(line, "vn without exactly 3 numbers");
            if (!readFinite(w, 3, n)) return fail(line, "vn with a number that is not finite");
        }
        if (done_.vn >= plan_.count.vn) return changed(line);
        if (traits_.vertexNormals) t_.normals[plan_.before.vn + done_.vn] = Normal{n[0], n[1], n[2]};
        ++done_.vn;
        return true;
    }

    // Material statements that change something, to be replayed in file order.
    void noteMaterial(std::string_view text, long line) {
        const HeadWords w(text);
        MaterialStatement m;
        m.line = line;
        if (w.word[0] == "mtllib") {
            if (w.values() < 1) return;
            m.library = true;
            m.name = std::string(w.word[1]);
        } else {
            if (w.count < 2) return;
            m.name = restOfLine(text, "usemtl");
        }
        result_.materials.push_back(std::move(m));
    }

    // One corner "v", "v/t", "v//n" or "v/t/n" at p against the elements defined so far, as the
    // one-thread reader resolves it; p moves to the end of the word.
    bool corner(const char*& p, const char* e, Corner& c) const {
        if (!indexPart(p, e, readable_, plan_.before.v + done_.v, true, c.v)) return false;
        c.t = c.n = -1;
        if (p == e || *p != '/') return true;
        ++p;
        if (p < e && *p != '/' && !isBlank(*p) && !indexPart(p, e, readable_, plan_.before.vt + done_.vt, true, c.t))
            return false;
        if (p == e || *p != '/') return true;
        ++p;
        if (p < e && !isBlank(*p) && !indexPart(p, e, readable_, plan_.before.vn + done_.vn, false, c.n)) return false;
        return true;
    }

    // The words after the keyword, up to an inline comment, into corners_ until one is malformed.
    // Returns the number of words.
    std::size_t readCorners(std::string_view text, bool& wellFormed) {
        const char* p = afterKeyword(text);
        const char* e = text.data() + text.size();
        corners_.clear();
        wellFormed = true;
        std::size_t n = 0;
        for (;;) {
            while (p < e && isBlank(*p)) ++p;
            if (p == e || *p == '#') return n;
            ++n;
            Corner c;
            if (wellFormed && corner(p, e, c)) {
                corners_.push_back(c);
            } else {
                wellFormed = false;
                while (p < e && !isBlank(*p)) ++p;
            }
        }
    }

    // This chunk's corner gives vertex v normal n, unless a later chunk gave it one already.
    void claimNormal(std::int32_t v, std::int32_t n) {
        const std::uint64_t key = (std::uint64_t(plan_.order) << 32) | std::uint64_t(std::uint32_t(n) + 1u);
        std::uint64_t* slot = t_.normalOf + v;
        std::uint64_t old = __atomic_load_n(slot, __ATOMIC_RELAXED);
        while (old != key && (old >> 32) <= plan_.order) {
            if (__atomic_compare_exchange_n(slot, &old, key, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
        }
    }

    bool face(std::string_view text, long line) {
        bool wellFormed;
        const std::size_t n = readCorners(text, wellFormed);
        if (n < 3) return fail(line, "face with fewer than 3 corners");
        if (!wellFormed) return fail(line, "face index malformed or out of range");
        // A fan triangle naming one vertex twice fails the face.
        for (std::size_t i = 0; i + 2 < n; ++i) {
            const std::int32_t a = corners_[0].v, b = corners_[i + 1].v, c = corners_[i + 2].v;
            if (a == b || b == c || a == c) return fail(line, "face names one vertex twice");
        }
        const std::size_t first = plan_.before.triangles + done_.triangles;
        if (first + (n - 2) >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return fail(line, "too many faces");
        if (done_.triangles + (n - 2) > plan_.count.triangles) return changed(line);
        const bool wedges = traits_.hasTexCoords;
        const std::size_t texcoordsSoFar = plan_.before.vt + done_.vt;
        const std::int16_t texIndex = wedges ? static_cast<std::int16_t>(slot_) : 0;
        // Fan from the first corner; edges inside the polygon are flagged faux.
        for (std::size_t i = 0; i + 2 < n; ++i) {
            MyFace& f = *new (t_.face + first + i) MyFace;
            MyFaceWedges* w = wedges ? new (t_.wedges + first + i) MyFaceWedges{} : nullptr;
            const std::size_t idx[3] = {0, i + 1, i + 2};
            for (int k = 0; k < 3; ++k) {
                const Corner& c = corners_[idx[k]];
                f.V[k] = c.v;
                if (wedges) {
                    // A corner without "vt" takes the first coordinate of the file.
                    const std::int32_t tc = c.t >= 0 ? c.t : (texcoordsSoFar == 0 ? -1 : 0);
                    if (tc >= 0) {
                        (*w)[k].u = t_.texcoords[tc].u;
                        (*w)[k].v = t_.texcoords[tc].v;
                    }
                }
                if (traits_.vertexNormals && c.n >= 0) claimNormal(c.v, c.n);
            }
            f.texIndex = texIndex;
            if (i != 0) f.flags |= MyFlags::FAUX0;
            if (i + 3 != n) f.flags |= MyFlags::FAUX2;
        }
        done_.triangles += n - 2;
        return true;
    }

    bool segments(std::string_view text, long line) {
        bool wellFormed;
        const std::size_t n = readCorners(text, wellFormed);
        if (n < 2) return fail(line, "line with fewer than 2 points");
        if (!wellFormed) return fail(line, "line index malformed or out of range");
        if (done_.edges + (n - 1) > plan_.count.edges) return changed(line);
        MyEdge* out = t_.edge + plan_.before.edges + done_.edges;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            MyEdge& edge = *new (out + i) MyEdge;
            edge.V[0] = corners_[i].v;
            edge.V[1] = corners_[i + 1].v;
        }
        done_.edges += n - 1;
        return true;
    }

    const ChunkPlan& plan_;
    const TextTraits& traits_;
    const MeshTargets& t_;
    ChunkResult& result_;
    ObjCounts done_;  // elements of this chunk so far
    int slot_ = 0;    // texture slot in force
    const char* readable_ = nullptr;  // the current statement's Statement::readable
    std::vector<Corner> corners_;
};

}  // namespace

void countChunk(const char* begin, const char* end, ChunkPlan& plan) {
    StatementWalker walker(begin, end);
    Statement s;
    ObjCounts counts;
    while (walker.next(s)) {
        if (s.span >= kHandOverSpan) {
            plan.tooLong = true;
            return;
        }
        countStatement(s.text, counts);
    }
    plan.count = counts;
    plan.lineEnds = walker.lines();
}

void parseChunkElements(const char* begin, const char* end, const ChunkPlan& plan, const TextTraits& traits,
                        const MeshTargets& targets, ChunkResult& result) {
    ChunkParser(plan, traits, targets, result).elements(begin, end);
}

void parseChunkFaces(const char* begin, const char* end, const ChunkPlan& plan, const TextTraits& traits,
                     const MeshTargets& targets, long stopLine, ChunkResult& result) {
    ChunkParser(plan, traits, targets, result).faces(begin, end, stopLine);
}

}  // namespace obj
}  // namespace QUVA
