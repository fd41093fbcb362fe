#include "input/ObjImporter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>

#include <sys/mman.h>

#include "input/MyMesh.h"
#include "input/RegularFile.h"

namespace QUVA {
namespace {

// ---------------------------------------------------------------------------------------------
// Byte sources and logical lines

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::size_t read(char* dst, std::size_t n) = 0;
    virtual bool rewind() = 0;
    // Size of the first read buffer.
    virtual std::size_t bufferHint() const { return std::size_t(1) << 20; }
};

class FileSource : public ByteSource {
public:
    explicit FileSource(FilePtr f) : file_(std::move(f)) {}
    std::size_t read(char* dst, std::size_t n) override { return std::fread(dst, 1, n, file_.get()); }
    bool rewind() override { return std::fseek(file_.get(), 0, SEEK_SET) == 0; }

private:
    FilePtr file_;
};

class MemorySource : public ByteSource {
public:
    MemorySource(const char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(char* dst, std::size_t n) override {
        const std::size_t k = std::min(n, size_ - pos_);
        if (k) std::memcpy(dst, data_ + pos_, k);
        pos_ += k;
        return k;
    }
    bool rewind() override {
        pos_ = 0;
        return true;
    }
    std::size_t bufferHint() const override { return std::min(size_ + 1, std::size_t(1) << 20); }

private:
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Regular files only (a FIFO or /dev/stdin would block the run); `reason` says why not.
std::unique_ptr<ByteSource> openFileSource(const std::string& path, std::string& reason) {
    OpenedFile opened = openRegularFile(path);
    if (!opened.file) {
        reason = opened.reason;
        return nullptr;
    }
    return std::make_unique<FileSource>(FilePtr(opened.file.release()));
}

// Longest statement an OBJ or MTL file may have, continuation lines joined. No exporter writes
// such statements; a longer one (a device, a file without line ends, a hostile "v" line) fails the
// import instead of filling memory with its text and its words.
constexpr std::size_t kMaxStatement = std::size_t(16) << 20;

// Why a LineReader stopped before the end of its source.
enum class LineFault { None, TooLong, Utf16 };

// Reads a source chunk by chunk and hands out logical lines: line end "\n" or "\r\n", a line ending
// in "\" continues on the next one. A returned line stays valid until the next call.
class LineReader {
public:
    explicit LineReader(ByteSource& src) : src_(src), buf_(std::max<std::size_t>(src.bufferHint(), 64)) {}

    bool next(std::string_view& line) {
        std::string_view phys;
        if (!physical(phys)) return false;
        firstLine_ = physicalLines_;
        if (phys.empty() || phys.back() != '\\') {
            line = phys;
            return true;
        }
        joined_.assign(phys.data(), phys.size() - 1);
        while (physical(phys)) {
            const bool more = !phys.empty() && phys.back() == '\\';
            joined_.append(phys.data(), phys.size() - (more ? 1 : 0));
            if (joined_.size() > kMaxStatement) return stop(LineFault::TooLong);
            if (!more) break;
        }
        line = joined_;
        return true;
    }

    // Why the reader ended early (None: it reached the end of its source).
    LineFault fault() const { return fault_; }
    bool failed() const { return fault_ != LineFault::None; }
    // The physical line (from 1) where the last statement handed out, or the faulty one, begins.
    long lineNumber() const { return firstLine_; }

    bool restart() {
        fault_ = LineFault::None;
        pos_ = end_ = 0;
        eof_ = false;
        first_ = true;
        physicalLines_ = firstLine_ = 0;
        joined_.clear();
        return src_.rewind();
    }

private:
    bool stop(LineFault why) {
        fault_ = why;
        eof_ = true;
        pos_ = end_ = 0;
        joined_.clear();
        joined_.shrink_to_fit();
        return false;
    }

    bool physical(std::string_view& out) {
        for (;;) {
            const char* base = buf_.data();
            const void* nl = pos_ < end_ ? std::memchr(base + pos_, '\n', end_ - pos_) : nullptr;
            if (nl || (eof_ && pos_ < end_)) {
                const std::size_t lineEnd = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end_;
                std::size_t len = lineEnd - pos_;
                const char* s = base + pos_;
                pos_ = nl ? lineEnd + 1 : end_;
                ++physicalLines_;
                if (len && s[len - 1] == '\r') --len;
                if (first_) {
                    first_ = false;
                    // UTF-16 text reads as words of single letters and NUL bytes: say so instead.
                    if (len >= 2 && (std::memcmp(s, "\xFE\xFF", 2) == 0 || std::memcmp(s, "\xFF\xFE", 2) == 0)) {
                        firstLine_ = physicalLines_;
                        return stop(LineFault::Utf16);
                    }
                    if (len >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) {  // UTF-8 byte order mark
                        s += 3;
                        len -= 3;
                    }
                }
                out = std::string_view(s, len);
                return true;
            }
            if (eof_) return false;
            // Keep the partial line, make room (a line longer than the buffer grows it), read on.
            if (pos_ > 0) {
                std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
                end_ -= pos_;
                pos_ = 0;
            }
            if (end_ == buf_.size()) {
                if (buf_.size() >= kMaxStatement) {
                    firstLine_ = physicalLines_ + 1;
                    return stop(LineFault::TooLong);
                }
                buf_.grow(kMaxStatement);
            }
            const std::size_t got = src_.read(buf_.data() + end_, buf_.size() - end_);
            if (got == 0) eof_ = true;
            end_ += got;
        }
    }

    // A byte buffer that is not zero-filled: it is always written before it is read.
    class Buffer {
    public:
        explicit Buffer(std::size_t n) : data_(new char[n]), size_(n) {}
        char* data() { return data_.get(); }
        std::size_t size() const { return size_; }
        // Doubles the buffer, up to `limit` bytes.
        void grow(std::size_t limit) {
            const std::size_t bigger = std::min(size_ * 2, std::max(limit, size_));
            std::unique_ptr<char[]> data(new char[bigger]);
            std::memcpy(data.get(), data_.get(), size_);
            data_ = std::move(data);
            size_ = bigger;
        }

    private:
        std::unique_ptr<char[]> data_;
        std::size_t size_;
    };

    ByteSource& src_;
    Buffer buf_;
    LineFault fault_ = LineFault::None;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool first_ = true;
    long physicalLines_ = 0;  // physical lines handed out so far
    long firstLine_ = 0;
    std::string joined_;
};

// The reason a reader ended early, for the import's failure message.
std::string faultText(const LineReader& reader) {
    if (reader.fault() == LineFault::Utf16) return "UTF-16 text (OBJ and MTL files are read as UTF-8)";
    return "line " + std::to_string(reader.lineNumber()) + ": statement longer than " +
           std::to_string(kMaxStatement >> 20) + " MiB";
}

// ---------------------------------------------------------------------------------------------
// Tokens and numbers

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The keyword and the values any statement but "f" and "l" reads: "v x y z r g b a" is the longest.
// Seeing at most this many words keeps every decision (too few values, exactly three, colours) and
// keeps a hostile line of millions of numbers from costing a word record each.
constexpr std::size_t kHeadWords = 9;

// Splits a line at blanks into `tokens` (reused storage), at most `maxTokens` of them.
void tokenize(std::string_view line, std::vector<std::string_view>& tokens, std::size_t maxTokens = kHeadWords) {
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

// Number of value tokens after the keyword; an inline "#" comment ends them. Counts only the words
// tokenize kept.
std::size_t valueCount(const std::vector<std::string_view>& tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (tokens[i].front() == '#') return i - 1;
    return tokens.size() - 1;
}

// Plain decimals of at most 15 digits without exponent ("-12.375"): the digits form an exact
// integer and the power of ten is exact, so one division rounds exactly as a full reader would.
bool parseShortDecimal(const char* p, const char* e, double& out) {
    static const double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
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

// Reads a number as C's atof does (longest numeric prefix, 0 when there is none).
double parseNumber(std::string_view t) {
    const char* p = t.data();
    const char* e = p + t.size();
    double fast;
    if (parseShortDecimal(p, e, fast)) return fast;
    if (p < e && *p == '+') ++p;
    double v = 0.0;
    std::from_chars(p, e, v, std::chars_format::general);
    return v;
}

// Text after the keyword with surrounding blanks removed (names that may contain spaces).
std::string restOfLine(std::string_view line, std::string_view keyword) {
    std::size_t p = line.find(keyword);
    p = (p == std::string_view::npos) ? line.size() : p + keyword.size();
    while (p < line.size() && isBlank(line[p])) ++p;
    std::size_t e = line.size();
    while (e > p && isBlank(line[e - 1])) --e;
    return std::string(line.substr(p, e - p));
}

// An OBJ index (1-based, or negative counting back from the last element read so far) to a
// 0-based position. False when it is not an integer or lies outside [0, count).
bool resolveIndex(const char* p, const char* e, std::size_t count, std::int32_t& out) {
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

// ---------------------------------------------------------------------------------------------
// MTL

struct MtlState {
    std::vector<ObjMaterial> materials;
    std::unordered_map<std::string, int> byName;  // first material of each name
};

// Parses the MTL library `name` into `out` (replacing its materials); texture names are added to
// `textures`. On failure `error` names the library, the line and the fault.
bool parseMtl(ByteSource& src, const std::string& name, MtlState& out, std::vector<std::string>& textures,
              std::string& error) {
    LineReader reader(src);
    auto mtlFail = [&](const std::string& what) {
        error = "material library " + name + ", " + what;
        return false;
    };
    auto atLine = [&](const char* what) { return mtlFail("line " + std::to_string(reader.lineNumber()) + ": " + what); };
    std::vector<std::string_view> tok;
    std::vector<ObjMaterial> mats;
    ObjMaterial cur;
    bool first = true;
    std::string_view line;
    auto readColor = [&](float* c) {
        for (int k = 0; k < 3; ++k) c[k] = static_cast<float>(parseNumber(tok[1 + k]));
    };
    while (reader.next(line)) {
        tokenize(line, tok);
        if (tok.empty() || tok[0].front() == '#') continue;
        const std::string_view key = tok[0];
        const std::size_t nv = tok.size() - 1;
        if (key == "newmtl") {
            if (nv < 1) return atLine("newmtl without a name");
            if (!first) {
                mats.push_back(std::move(cur));
                cur = ObjMaterial();
            }
            first = false;
            cur.name = restOfLine(line, "newmtl");
        } else if (key == "Ka" || key == "Kd" || key == "Ks") {
            if (nv < 3) return atLine("colour with fewer than 3 values");
            readColor(key == "Ka" ? cur.Ka : key == "Kd" ? cur.Kd : cur.Ks);
        } else if (key == "d" || key == "Tr") {
            if (nv < 1) return atLine("transparency without a value");
            cur.Tr = static_cast<float>(parseNumber(tok[1]));
        } else if (key == "Ns") {
            if (nv < 1) return atLine("Ns without a value");
            cur.Ns = static_cast<float>(parseNumber(tok[1]));
        } else if (key == "illum") {
            if (nv < 1) return atLine("illum without a value");
            const double illum = parseNumber(tok[1]);
            cur.illum = illum > -1e9 && illum < 1e9 ? static_cast<int>(illum) : 0;  // NaN and huge: 0
        } else if (key == "map_Kd" || key == "map_Ka") {
            if (nv < 1) return atLine("texture map without a name");
            cur.texture = std::string(tok[1]);
            auto it = std::find(textures.begin(), textures.end(), cur.texture);
            if (it == textures.end()) {
                // Slots are 16-bit texture indices on the faces.
                if (textures.size() >= static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max()))
                    return atLine("more than 32767 texture names");
                textures.push_back(cur.texture);
                it = textures.end() - 1;
            }
            cur.textureSlot = static_cast<int>(it - textures.begin());
        }
    }
    if (reader.failed()) return mtlFail(faultText(reader));
    mats.push_back(std::move(cur));
    out.materials = std::move(mats);
    out.byName.clear();
    for (std::size_t i = 0; i < out.materials.size(); ++i)
        out.byName.emplace(out.materials[i].name, static_cast<int>(i));
    return true;
}

// Where an MTL library comes from: files next to the OBJ, or one in-memory text.
class MtlOpener {
public:
    virtual ~MtlOpener() = default;
    // The library named by "mtllib"; null, with the reason, when it cannot be opened.
    virtual std::unique_ptr<ByteSource> open(const std::string& name, std::string& reason) = 0;
    // The library of the same base name as the OBJ file (tried when "usemtl" comes without one).
    virtual std::unique_ptr<ByteSource> openSibling() = 0;
};

class FileMtlOpener : public MtlOpener {
public:
    explicit FileMtlOpener(const std::string& objPath) : objPath_(objPath) {}
    std::unique_ptr<ByteSource> open(const std::string& name, std::string& reason) override {
        if (auto s = openFileSource(name, reason)) return s;
        // Next to the OBJ file: its path up to and including the last separator, then the name.
        const std::size_t sep = objPath_.find_last_of("/\\");
        const std::string prefix = sep == std::string::npos ? std::string() : objPath_.substr(0, sep + 1);
        std::string besideReason;
        if (auto s = openFileSource(prefix + name, besideReason)) return s;
        // A library that exists but is no regular file says more than a second "not found".
        if (reason != kNotRegular) reason = besideReason;
        return nullptr;
    }
    std::unique_ptr<ByteSource> openSibling() override {
        if (objPath_.size() < 4) return nullptr;
        std::string reason;
        return openFileSource(objPath_.substr(0, objPath_.size() - 4) + ".mtl", reason);
    }

private:
    std::string objPath_;
};

class MemoryMtlOpener : public MtlOpener {
public:
    explicit MemoryMtlOpener(const std::string* text) : text_(text) {}
    std::unique_ptr<ByteSource> open(const std::string&, std::string& reason) override {
        reason = "no library text";
        if (!text_) return nullptr;
        return std::make_unique<MemorySource>(text_->data(), text_->size());
    }
    std::unique_ptr<ByteSource> openSibling() override { return nullptr; }

private:
    const std::string* text_;
};

// ---------------------------------------------------------------------------------------------
// OBJ

// Asks for huge pages behind a large reserved vector: first touch of hundreds of megabytes in 4 KiB
// pages otherwise costs more than the parsing itself.
template <class T>
void adviseHugePages(const std::vector<T>& v) {
#ifdef MADV_HUGEPAGE
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes < (std::size_t(8) << 20)) return;
    const std::uintptr_t page = 4096;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(v.data()) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(v.data()) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

struct ObjCounts {
    std::size_t v = 0, vt = 0, vn = 0, triangles = 0, edges = 0;
};

// First pass: element counts, so that storage is reserved once.
ObjCounts countElements(LineReader& reader) {
    ObjCounts c;
    std::string_view line;
    while (reader.next(line)) {
        std::size_t i = 0;
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i + 1 >= line.size()) continue;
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
            if (a == 'f' && n >= 3) c.triangles += n - 2;
            if (a == 'l' && n >= 2) c.edges += n - 1;
        }
    }
    return c;
}

struct Corner {
    std::int32_t v, t, n;
};

class ObjParser {
public:
    ObjParser(MyMesh& mesh, std::vector<ObjMaterial>& materials, MtlOpener& mtl)
        : mesh_(mesh), out_(materials), mtl_(mtl) {}

    ObjImportResult run(ByteSource& src) {
        ObjImportResult res;
        LineReader reader(src);
        reader_ = &reader;
        const ObjCounts counts = countElements(reader);
        if (reader.failed()) return fail(res, faultText(reader));
        if (!reader.restart()) return fail(res, "cannot rewind the file");
        const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
        if (counts.v >= limit || counts.triangles >= limit || counts.edges >= limit || counts.vt >= limit ||
            counts.vn >= limit)
            return fail(res, "too many elements");
        hasVt_ = counts.vt > 0;
        // Normals become vertex normals when the file has one per vertex.
        vertexNormals_ = counts.vn > 0 && counts.vn == counts.v;
        mesh_.vert.reserve(counts.v);
        mesh_.face.reserve(counts.triangles);
        mesh_.edge.reserve(counts.edges);
        texcoords_.reserve(counts.vt);
        if (vertexNormals_) normals_.reserve(counts.vn);
        adviseHugePages(mesh_.vert);
        adviseHugePages(mesh_.face);
        adviseHugePages(texcoords_);
        adviseHugePages(normals_);

        // The built-in material until a library is read: texture index 0, no texture.
        auto builtIn = std::make_shared<MtlState>();
        builtIn->materials.assign(1, ObjMaterial());
        builtIn->byName.emplace(std::string(), 0);
        state_ = std::move(builtIn);
        currentSlot_ = 0;

        std::string_view line;
        while (reader.next(line))
            if (!statement(line)) return fail(res, error_);
        if (reader.failed()) return fail(res, faultText(reader));
        if (mesh_.vert.empty()) return fail(res, "no vertex");
        mesh_.vn = static_cast<int>(mesh_.vert.size());
        mesh_.fn = static_cast<int>(mesh_.face.size());
        mesh_.en = static_cast<int>(mesh_.edge.size());
        mesh_.updateBox();
        if (libraryRead_)
            out_ = state_->materials;
        else
            out_.assign(1, ObjMaterial());
        res.ok = true;
        return res;
    }

private:
    ObjImportResult& fail(ObjImportResult& res, const std::string& what) {
        res.ok = false;
        res.error = what;
        return res;
    }
    bool bad(const std::string& what) {
        error_ = "line " + std::to_string(reader_->lineNumber()) + ": " + what;
        return false;
    }

    // Calls visit(word) for each word after the keyword up to an inline comment; stops early when
    // visit returns false. The words of a face are walked, never stored.
    template <class Visit>
    static bool forEachValue(std::string_view line, Visit visit) {
        const char* p = line.data();
        const char* e = p + line.size();
        while (p < e && isBlank(*p)) ++p;
        while (p < e && !isBlank(*p)) ++p;  // the keyword
        for (;;) {
            while (p < e && isBlank(*p)) ++p;
            if (p == e || *p == '#') return true;
            const char* w = p;
            while (p < e && !isBlank(*p)) ++p;
            if (!visit(std::string_view(w, static_cast<std::size_t>(p - w)))) return false;
        }
    }

    // The corners of an "f" or "l" statement into corners_; false when one is malformed.
    bool readCorners(std::string_view line, std::size_t& count) {
        count = 0;
        forEachValue(line, [&](std::string_view) { return ++count, true; });
        corners_.resize(count);
        std::size_t i = 0;
        return forEachValue(line, [&](std::string_view word) { return corner(word, corners_[i++]); });
    }

    bool statement(std::string_view line) {
        tokenize(line, tok_);
        if (tok_.empty()) return true;
        const std::string_view key = tok_[0];
        if (key.front() == '#') return true;
        if (key == "v") return vertex();
        if (key == "vt") return texcoord();
        if (key == "vn") return normal();
        if (key == "f") return faceStatement(line);
        if (key == "l") return lineStatement(line);
        if (key == "mtllib") return mtllib();
        if (key == "usemtl") return usemtl(line);
        return true;  // g, o, s, p and the rest carry nothing the mesh keeps
    }

    bool readFinite(std::size_t count, double* values) {
        for (std::size_t k = 0; k < count; ++k) {
            values[k] = parseNumber(tok_[1 + k]);
            if (!std::isfinite(values[k])) return false;
        }
        return true;
    }

    static std::uint8_t toByte(double x) {
        if (!(x > 0.0)) return 0;
        if (x >= 255.0) return 255;
        return static_cast<std::uint8_t>(x);
    }

    bool vertex() {
        const std::size_t nv = valueCount(tok_);
        if (nv < 3) return bad("v with fewer than 3 numbers");
        double p[7] = {0, 0, 0, 0, 0, 0, 0};
        if (!readFinite(3, p)) return bad("v with a number that is not finite");
        mesh_.vert.emplace_back();
        MyVertex& v = mesh_.vert.back();
        v.P[0] = p[0];
        v.P[1] = p[1];
        v.P[2] = p[2];
        if (nv >= 6) {
            // "v x y z r g b [a]": colours in 0..1 (scaled to bytes) or in 0..255.
            for (std::size_t k = 3; k < std::min<std::size_t>(nv, 7); ++k) p[k] = parseNumber(tok_[1 + k]);
            const double scale = (p[3] <= 1 && p[4] <= 1 && p[5] <= 1) ? 255.0 : 1.0;
            v.C.r = toByte(p[3] * scale);
            v.C.g = toByte(p[4] * scale);
            v.C.b = toByte(p[5] * scale);
            v.C.a = nv >= 7 ? toByte(p[6] * scale) : 255;
        }
        return true;
    }

    bool texcoord() {
        if (valueCount(tok_) < 2) return bad("vt with fewer than 2 numbers");
        double uv[2];
        if (!readFinite(2, uv)) return bad("vt with a number that is not finite");
        texcoords_.push_back({uv[0], uv[1]});
        return true;
    }

    bool normal() {
        if (valueCount(tok_) != 3) return bad("vn without exactly 3 numbers");
        double n[3];
        if (!readFinite(3, n)) return bad("vn with a number that is not finite");
        ++normalCount_;
        if (vertexNormals_) normals_.push_back({n[0], n[1], n[2]});
        return true;
    }

    // One corner "v", "v/t", "v//n" or "v/t/n".
    bool corner(std::string_view t, Corner& c) {
        const char* p = t.data();
        const char* e = p + t.size();
        const char* s1 = static_cast<const char*>(std::memchr(p, '/', t.size()));
        if (!resolveIndex(p, s1 ? s1 : e, mesh_.vert.size(), c.v)) return false;
        c.t = c.n = -1;
        if (!s1) return true;
        const char* tb = s1 + 1;
        const char* s2 = static_cast<const char*>(std::memchr(tb, '/', static_cast<std::size_t>(e - tb)));
        const char* te = s2 ? s2 : e;
        if (te > tb && !resolveIndex(tb, te, texcoords_.size(), c.t)) return false;
        if (!s2) return true;
        if (s2 + 1 < e && !resolveIndex(s2 + 1, e, normalCount_, c.n)) return false;
        return true;
    }

    bool faceStatement(std::string_view line) {
        std::size_t n = 0;
        const bool wellFormed = readCorners(line, n);
        if (n < 3) return bad("face with fewer than 3 corners");
        if (!wellFormed) return bad("face index malformed or out of range");
        // A fan triangle naming one vertex twice fails the face (a polygon may pass a vertex twice
        // as long as no triangle of its fan repeats it).
        for (std::size_t i = 0; i + 2 < n; ++i) {
            const std::int32_t a = corners_[0].v, b = corners_[i + 1].v, c = corners_[i + 2].v;
            if (a == b || b == c || a == c) return bad("face names one vertex twice");
        }
        if (mesh_.face.size() + (n - 2) >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            return bad("too many faces");
        // Fan from the first corner; edges inside the polygon are flagged faux.
        for (std::size_t i = 0; i + 2 < n; ++i) {
            const std::size_t idx[3] = {0, i + 1, i + 2};
            mesh_.face.emplace_back();
            MyFace& f = mesh_.face.back();
            for (int k = 0; k < 3; ++k) {
                const Corner& c = corners_[idx[k]];
                f.V[k] = c.v;
                if (hasVt_) {
                    // A corner without "vt" takes the first coordinate of the file.
                    const std::int32_t t = c.t >= 0 ? c.t : (texcoords_.empty() ? -1 : 0);
                    if (t >= 0) {
                        f.WT[k].u = texcoords_[t].u;
                        f.WT[k].v = texcoords_[t].v;
                    }
                }
                if (vertexNormals_ && c.n >= 0 && static_cast<std::size_t>(c.n) < normals_.size()) {
                    const Normal& nn = normals_[c.n];
                    MyVertex& vv = mesh_.vert[c.v];
                    vv.N[0] = nn.x;
                    vv.N[1] = nn.y;
                    vv.N[2] = nn.z;
                }
            }
            f.texIndex = hasVt_ ? static_cast<std::int16_t>(currentSlot_) : 0;
            if (i != 0) f.flags |= MyFlags::FAUX0;
            if (i + 3 != n) f.flags |= MyFlags::FAUX2;
        }
        return true;
    }

    bool lineStatement(std::string_view line) {
        std::size_t n = 0;
        const bool wellFormed = readCorners(line, n);
        if (n < 2) return bad("line with fewer than 2 points");
        if (!wellFormed) return bad("line index malformed or out of range");
        for (std::size_t i = 0; i + 1 < n; ++i) {
            mesh_.edge.emplace_back();
            mesh_.edge.back().V[0] = corners_[i].v;
            mesh_.edge.back().V[1] = corners_[i + 1].v;
        }
        return true;
    }

    // Each library is read once per model, however often "mtllib" names it: naming it again puts
    // its materials back in force exactly as a second reading would (its texture names already
    // hold their slots).
    bool mtllib() {
        if (valueCount(tok_) < 1) return true;
        const std::string name(tok_[1]);
        auto known = libraries_.find(name);
        if (known == libraries_.end()) {
            std::string reason;
            auto src = mtl_.open(name, reason);
            if (!src) return bad("material library " + name + " cannot be opened: " + reason);
            auto parsed = std::make_shared<MtlState>();
            if (!parseMtl(*src, name, *parsed, mesh_.textures, error_)) return false;
            known = libraries_.emplace(name, std::move(parsed)).first;
        }
        state_ = known->second;
        libraryRead_ = true;
        currentSlot_ = state_->materials.front().textureSlot;
        return true;
    }

    bool usemtl(std::string_view line) {
        if (tok_.size() < 2) return true;
        if (!libraryRead_) {
            // Some exporters write the library under the OBJ's own name without "mtllib".
            if (auto src = mtl_.openSibling()) {
                auto parsed = std::make_shared<MtlState>();
                std::string ignored;
                if (parseMtl(*src, "beside the model", *parsed, mesh_.textures, ignored)) {
                    state_ = std::move(parsed);
                    libraryRead_ = true;
                }
            }
        }
        const std::string name = restOfLine(line, "usemtl");
        if (!libraryRead_) return bad("usemtl " + name + " without a material library");
        auto it = state_->byName.find(name);
        if (it == state_->byName.end()) return bad("usemtl names an undefined material: " + name);
        currentSlot_ = state_->materials[it->second].textureSlot;
        return true;
    }

    struct TexCoord {
        double u, v;
    };
    struct Normal {
        double x, y, z;
    };

    MyMesh& mesh_;
    std::vector<ObjMaterial>& out_;
    MtlOpener& mtl_;
    LineReader* reader_ = nullptr;                 // the OBJ's, while run() reads it
    std::shared_ptr<const MtlState> state_;       // the materials in force
    std::map<std::string, std::shared_ptr<const MtlState>> libraries_;  // by name as written
    bool libraryRead_ = false;
    int currentSlot_ = 0;
    bool hasVt_ = false;
    bool vertexNormals_ = false;
    std::size_t normalCount_ = 0;
    std::vector<TexCoord> texcoords_;
    std::vector<Normal> normals_;
    std::vector<std::string_view> tok_;
    std::vector<Corner> corners_;
    std::string error_;
};

ObjImportResult runImport(ByteSource& src, MtlOpener& opener, MyMesh& mesh, std::vector<ObjMaterial>& materials) {
    mesh.clear();
    materials.clear();
    ObjParser parser(mesh, materials, opener);
    ObjImportResult res = parser.run(src);
    if (!res.ok) {
        // Release what a failed import built.
        mesh.clear();
        mesh.vert.shrink_to_fit();
        mesh.face.shrink_to_fit();
    }
    return res;
}

}  // namespace

ObjImportResult importObj(const std::string& path, MyMesh& mesh, std::vector<ObjMaterial>& materials) {
    std::string reason;
    auto src = openFileSource(path, reason);
    if (!src) {
        ObjImportResult res;
        res.error = "cannot open the model file: " + reason;
        return res;
    }
    FileMtlOpener opener(path);
    return runImport(*src, opener, mesh, materials);
}

ObjImportResult importObjFromMemory(const char* objData, std::size_t objSize, const std::string* mtlText, MyMesh& mesh,
                                    std::vector<ObjMaterial>& materials) {
    MemorySource src(objData, objSize);
    MemoryMtlOpener opener(mtlText);
    return runImport(src, opener, mesh, materials);
}

}  // namespace QUVA
