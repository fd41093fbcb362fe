#include "driver/CodePage.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <map>
#include <memory>
#include <utility>

namespace QUVA {

namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvPtr = std::unique_ptr<void, IconvCloser>;

// Code points travel as UTF-32 in host order between the two halves of a conversion.
constexpr const char* kWide = "UTF-32LE";
constexpr char32_t kReplacement = 0xFFFD;

// One descriptor per charset pair and thread: iconv_t carries shift state, so it is not shared.
iconv_t descriptor(const std::string& from, const std::string& to) {
    thread_local std::map<std::pair<std::string, std::string>, IconvPtr> cache;
    auto key = std::make_pair(from, to);
    auto it = cache.find(key);
    if (it == cache.end()) {
        iconv_t cd = iconv_open(to.c_str(), from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
        it = cache.emplace(key, IconvPtr(cd)).first;
    }
    iconv(static_cast<iconv_t>(it->second.get()), nullptr, nullptr, nullptr, nullptr);
    return static_cast<iconv_t>(it->second.get());
}

bool valid(iconv_t cd) { return cd != reinterpret_cast<iconv_t>(-1); }

void appendWide(std::u32string& out, const char* bytes, size_t count) {
    size_t old = out.size();
    out.resize(old + count / 4);
    std::memcpy(&out[old], bytes, count / 4 * 4);
}

// Bytes of `from` -> code points; each undecodable byte becomes U+FFFD, a truncated tail one U+FFFD.
std::u32string decode(iconv_t cd, const char* data, size_t size) {
    std::u32string out;
    out.reserve(size);
    char buffer[4096];
    char* in = const_cast<char*>(data);
    size_t inLeft = size;
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        appendWide(out, buffer, sizeof(buffer) - outLeft);
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out.push_back(kReplacement);
        if (errno == EILSEQ) {
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            break;   // EINVAL: incomplete sequence at the end
        }
    }
    return out;
}

// Code points -> bytes of `to`; a code point the target cannot hold becomes "?".
std::string encode(iconv_t cd, const std::u32string& wide) {
    std::string out;
    out.reserve(wide.size() * 2);
    char buffer[4096];
    char* in = reinterpret_cast<char*>(const_cast<char32_t*>(wide.data()));
    size_t inLeft = wide.size() * 4;
    while (true) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        size_t r = inLeft > 0 ? iconv(cd, &in, &inLeft, &outPtr, &outLeft)
                              : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer, sizeof(buffer) - outLeft);
        if (r != static_cast<size_t>(-1)) {
            if (inLeft == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        if (errno == EILSEQ || errno == EINVAL) {
            out.push_back('?');
            in += 4;
            inLeft = inLeft >= 4 ? inLeft - 4 : 0;
            continue;
        }
        break;
    }
    return out;
}

}  // namespace

const std::string& systemCodePage() {
    static const std::string codePage = [] {
        std::string result = "UTF-8";
        locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (loc != static_cast<locale_t>(nullptr)) {
            const char* codeset = nl_langinfo_l(CODESET, loc);
            // The C/POSIX locale reports plain ASCII; its bytes are taken as UTF-8.
            if (codeset && *codeset && std::strcmp(codeset, "ANSI_X3.4-1968") != 0) result = codeset;
            freelocale(loc);
        }
        return result;
    }();
    return codePage;
}

std::string convertCodePage(const std::string& text, const std::string& fromCharset,
                            const std::string& toCharset) {
    size_t length = text.find('\0');
    if (length == std::string::npos) length = text.size();
    if (length == 0) return std::string();
    iconv_t toWide = descriptor(fromCharset, kWide);
    iconv_t fromWide = descriptor(kWide, toCharset);
    if (!valid(toWide) || !valid(fromWide)) return text.substr(0, length);
    return encode(fromWide, decode(toWide, text.data(), length));
}

}  // namespace QUVA
