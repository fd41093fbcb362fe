// CRN files read back with an independent reader (header, CRCs, palettes, Huffman tables, level
// streams) must give exactly the DXT blocks the writer stored, for DXT1 and DXT5, any size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include <FreeImage.h>

#include "image/CrnEncoder.h"
#include "tiling/TexturePacker.h"

// Exported by libstb but declared only inside the header's implementation section.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y,
                                                int n, int* out_len);

namespace {

using QUVA::DxtMipChain;

// ------------------------------------------------------------------------------------------------
// The reader.

uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return uint16_t(~crc);
}

struct Fail {
    std::string what;
};

class BitReader {
public:
    BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {
        if (n == 0) throw Fail{"empty stream"};
    }
    uint32_t bits(int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t bit() {
        const size_t byte = pos_ >> 3;
        const uint32_t b = byte < n_ ? (p_[byte] >> (7 - (pos_ & 7))) & 1 : 0;  // zeros past the end
        ++pos_;
        return b;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

struct Decoder {
    std::vector<uint8_t> lengths;
    int count[17] = {};
    std::vector<uint32_t> sorted;  // symbols by (length, symbol)

    explicit Decoder(std::vector<uint8_t> l) : lengths(std::move(l)) {
        long kraft = 0;
        for (size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] > 16) throw Fail{"code length above 16"};
            if (lengths[s]) ++count[lengths[s]], kraft += 1L << (16 - lengths[s]);
        }
        if (kraft > (1L << 16)) throw Fail{"lengths are no prefix code"};
        for (int len = 1; len <= 16; ++len)
            for (size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == len) sorted.push_back(uint32_t(s));
    }
    uint32_t decode(BitReader& in) const {
        if (sorted.empty()) throw Fail{"symbol from an empty table"};
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 16; ++len) {
            code |= int(in.bit());
            if (code - first < count[len]) return sorted[size_t(index + code - first)];
            index += count[len];
            first = (first + count[len]) << 1;
            code <<= 1;
        }
        throw Fail{"invalid code"};
    }
};

Decoder receiveTable(BitReader& in) {
    static const int order[21] = {17, 18, 19, 20, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15, 16};
    const uint32_t n = in.bits(14);
    if (n == 0) return Decoder({});
    if (n > 8192) throw Fail{"table too large"};
    const uint32_t k = in.bits(5);
    if (k < 1 || k > 21) throw Fail{"bad code-length count"};
    std::vector<uint8_t> alphabet(21, 0);
    for (uint32_t i = 0; i < k; ++i) alphabet[size_t(order[i])] = uint8_t(in.bits(3));
    const Decoder lengthCodes(alphabet);
    std::vector<uint8_t> lengths;
    while (lengths.size() < n) {
        const uint32_t s = lengthCodes.decode(in);
        size_t run = 0;
        uint8_t value = 0;
        if (s <= 16) {
            lengths.push_back(uint8_t(s));
            continue;
        }
        if (s == 17) run = 3 + in.bits(3);
        else if (s == 18) run = 11 + in.bits(7);
        else {
            if (lengths.empty() || lengths.back() == 0) throw Fail{"repeat without a previous length"};
            value = lengths.back();
            run = s == 19 ? 3 + in.bits(2) : 7 + in.bits(6);
        }
        if (lengths.size() + run > n) throw Fail{"run past the table"};
        lengths.insert(lengths.end(), run, value);
    }
    return Decoder(lengths);
}

struct CrnFile {
    int width = 0, height = 0, levels = 0, faces = 0, format = -1;
    size_t headerSize = 0;
    size_t paletteSize[4] = {};
    std::vector<std::vector<uint8_t>> blocks;  // per level, as the reader reconstructs them
};

uint64_t be(const std::string& f, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(f[at + i]);
    return v;
}

CrnFile readCrn(const std::string& f) {
    CrnFile crn;
    const auto* bytes = reinterpret_cast<const uint8_t*>(f.data());
    if (f.size() < 74 || f[0] != 'H' || f[1] != 'x') throw Fail{"no CRN signature"};
    crn.headerSize = be(f, 2, 2);
    if (crn.headerSize < 74 || crn.headerSize > f.size()) throw Fail{"bad header size"};
    if (be(f, 6, 4) != f.size()) throw Fail{"data size differs from the file size"};
    if (be(f, 4, 2) != crc16(bytes + 6, crn.headerSize - 6)) throw Fail{"header CRC"};
    if (be(f, 10, 2) != crc16(bytes + crn.headerSize, f.size() - crn.headerSize)) throw Fail{"data CRC"};
    crn.width = int(be(f, 12, 2));
    crn.height = int(be(f, 14, 2));
    crn.levels = int(be(f, 16, 1));
    crn.faces = int(be(f, 17, 1));
    crn.format = int(be(f, 18, 1));
    if (crn.width < 1 || crn.width > 4096 || crn.height < 1 || crn.height > 4096) throw Fail{"bad size"};
    if (crn.levels < 1 || crn.levels > 16 || crn.headerSize != size_t(70 + 4 * crn.levels)) throw Fail{"bad levels"};
    if (crn.faces != 1 || (crn.format != 0 && crn.format != 2)) throw Fail{"unexpected faces or format"};
    if (be(f, 19, 2) != 0) throw Fail{"flags set"};
    const bool alpha = crn.format == 2;

    auto stream = [&](size_t ofs, size_t size) {
        if (ofs < crn.headerSize || ofs + size > f.size()) throw Fail{"stream outside the file"};
        return BitReader(bytes + ofs, size);
    };

    // Palettes.
    std::vector<uint32_t> colourEndpoints, colourSelectors, alphaEndpoints;
    std::vector<uint64_t> alphaSelectors;
    for (int p = 0; p < 4; ++p) crn.paletteSize[p] = be(f, 39 + 8 * p, 2);
    if (crn.paletteSize[0] == 0 || crn.paletteSize[1] == 0) throw Fail{"no colour palettes"};
    if (alpha != (crn.paletteSize[2] > 0) || alpha != (crn.paletteSize[3] > 0)) throw Fail{"alpha palettes vs format"};
    for (int p = 0; p < 4; ++p)
        if (crn.paletteSize[p] > 8192) throw Fail{"palette above 8192"};
    {
        BitReader in = stream(be(f, 33, 3), be(f, 36, 3));
        const Decoder t5 = receiveTable(in), t6 = receiveTable(in);
        uint32_t v[6] = {};
        for (size_t e = 0; e < crn.paletteSize[0]; ++e) {
            for (int i = 0; i < 6; ++i) v[i] = (v[i] + ((i % 3 == 1) ? t6 : t5).decode(in)) & ((i % 3 == 1) ? 63 : 31);
            colourEndpoints.push_back((v[0] << 11 | v[1] << 5 | v[2]) | (v[3] << 11 | v[4] << 5 | v[5]) << 16);
        }
    }
    {
        static const int fromLinear[4] = {0, 2, 3, 1};
        BitReader in = stream(be(f, 41, 3), be(f, 44, 3));
        const Decoder t = receiveTable(in);
        int lin[16] = {};
        for (size_t e = 0; e < crn.paletteSize[1]; ++e) {
            uint32_t word = 0;
            for (int j = 0; j < 8; ++j) {
                const uint32_t s = t.decode(in);
                if (s >= 49) throw Fail{"colour selector symbol out of range"};
                lin[2 * j] = (lin[2 * j] + int(s % 7) - 3) & 3;
                lin[2 * j + 1] = (lin[2 * j + 1] + int(s / 7) - 3) & 3;
            }
            for (int i = 0; i < 16; ++i) word |= uint32_t(fromLinear[lin[i]]) << (2 * i);
            colourSelectors.push_back(word);
        }
    }
    if (alpha) {
        BitReader in = stream(be(f, 49, 3), be(f, 52, 3));
        const Decoder t = receiveTable(in);
        uint32_t a[2] = {};
        for (size_t e = 0; e < crn.paletteSize[2]; ++e) {
            for (int i = 0; i < 2; ++i) a[i] = (a[i] + t.decode(in)) & 255;
            alphaEndpoints.push_back(a[0] | a[1] << 8);
        }
        static const int fromLinear[8] = {0, 2, 3, 4, 5, 6, 7, 1};
        BitReader sin = stream(be(f, 57, 3), be(f, 60, 3));
        const Decoder ts = receiveTable(sin);
        int lin[16] = {};
        for (size_t e = 0; e < crn.paletteSize[3]; ++e) {
            uint64_t word = 0;
            for (int j = 0; j < 8; ++j) {
                const uint32_t s = ts.decode(sin);
                if (s >= 225) throw Fail{"alpha selector symbol out of range"};
                lin[2 * j] = (lin[2 * j] + int(s % 15) - 7) & 7;
                lin[2 * j + 1] = (lin[2 * j + 1] + int(s / 15) - 7) & 7;
            }
            for (int i = 0; i < 16; ++i) word |= uint64_t(fromLinear[lin[i]]) << (3 * i);
            alphaSelectors.push_back(word);
        }
    }

    // Tables.
    BitReader tin = stream(be(f, 67, 3), be(f, 65, 2));
    const Decoder chunkTable = receiveTable(tin);
    const Decoder ceTable = receiveTable(tin), csTable = receiveTable(tin);
    const Decoder aeTable = alpha ? receiveTable(tin) : Decoder({});
    const Decoder asTable = alpha ? receiveTable(tin) : Decoder({});

    // Levels: contiguous, ascending, the last one up to the end of the file.
    static const int tiles[8][4] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 2},
                                    {1, 2, 0, 0}, {0, 1, 0, 2}, {1, 0, 2, 0}, {0, 1, 2, 3}};
    static const int tileCount[8] = {1, 2, 2, 3, 3, 3, 3, 4};
    for (int level = 0; level < crn.levels; ++level) {
        const size_t ofs = be(f, 70 + 4 * size_t(level), 4);
        const size_t end = level + 1 < crn.levels ? be(f, 70 + 4 * size_t(level + 1), 4) : f.size();
        if (end <= ofs) throw Fail{"levels not ascending"};
        BitReader in = stream(ofs, end - ofs);
        const int w = std::max(1, crn.width >> level), h = std::max(1, crn.height >> level);
        const int bx = (w + 3) / 4, by = (h + 3) / 4, cx = (bx + 1) / 2, cy = (by + 1) / 2;
        const size_t blockBytes = alpha ? 16 : 8;
        std::vector<uint8_t> out(size_t(bx) * by * blockBytes, 0xCD);
        uint32_t prev[4] = {};
        auto next = [&](const Decoder& t, int kind, size_t size) {
            const uint32_t s = t.decode(in);
            if (s >= size) throw Fail{"index symbol past the palette"};
            prev[kind] = uint32_t((prev[kind] + s) % size);
            return prev[kind];
        };
        int encodings[3] = {};
        int chunkIndex = 0;
        for (int y = 0; y < cy; ++y) {
            for (int i = 0; i < cx; ++i, ++chunkIndex) {
                const int x = (y & 1) ? cx - 1 - i : i;
                if (chunkIndex % 3 == 0) {
                    const uint32_t s = chunkTable.decode(in);
                    for (int k = 0; k < 3; ++k) encodings[k] = int(s >> (3 * k)) & 7;
                }
                const int enc = encodings[chunkIndex % 3];
                uint32_t ae[4] = {}, ce[4] = {};
                if (alpha)
                    for (int t = 0; t < tileCount[enc]; ++t) ae[t] = next(aeTable, 2, crn.paletteSize[2]);
                for (int t = 0; t < tileCount[enc]; ++t) ce[t] = next(ceTable, 0, crn.paletteSize[0]);
                for (int k = 0; k < 4; ++k) {
                    uint32_t as = 0;
                    if (alpha) as = next(asTable, 3, crn.paletteSize[3]);
                    const uint32_t cs = next(csTable, 1, crn.paletteSize[1]);
                    const int px = 2 * x + (k & 1), py = 2 * y + (k >> 1);
                    if (px >= bx || py >= by) continue;  // phantom block
                    uint8_t* b = &out[(size_t(py) * bx + px) * blockBytes];
                    if (alpha) {
                        const uint32_t a = alphaEndpoints[ae[tiles[enc][k]]];
                        b[0] = uint8_t(a);
                        b[1] = uint8_t(a >> 8);
                        for (int j = 0; j < 6; ++j) b[2 + j] = uint8_t(alphaSelectors[as] >> (8 * j));
                        b += 8;
                    }
                    const uint32_t c = colourEndpoints[ce[tiles[enc][k]]];
                    for (int j = 0; j < 4; ++j) b[j] = uint8_t(c >> (8 * j));
                    for (int j = 0; j < 4; ++j) b[4 + j] = uint8_t(colourSelectors[cs] >> (8 * j));
                }
            }
        }
        crn.blocks.push_back(std::move(out));
    }
    return crn;
}

// ------------------------------------------------------------------------------------------------
// DXT decoding and images, to judge what the blocks show.

void decodeBlock(const uint8_t* block, bool alpha, uint8_t out[16][4]) {
    int a[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    uint64_t asel = 0;
    if (alpha) {
        a[0] = block[0];
        a[1] = block[1];
        if (a[0] > a[1]) {
            for (int i = 1; i <= 6; ++i) a[1 + i] = ((7 - i) * a[0] + i * a[1]) / 7;
        } else {
            for (int i = 1; i <= 4; ++i) a[1 + i] = ((5 - i) * a[0] + i * a[1]) / 5;
            a[6] = 0;
            a[7] = 255;
        }
        for (int i = 0; i < 6; ++i) asel |= uint64_t(block[2 + i]) << (8 * i);
        block += 8;
    }
    const unsigned c0 = block[0] | block[1] << 8, c1 = block[2] | block[3] << 8;
    int pal[4][3];
    for (int e = 0; e < 2; ++e) {
        const unsigned c = e ? c1 : c0;
        pal[e][0] = int(((c >> 11) & 31) * 255 / 31);
        pal[e][1] = int(((c >> 5) & 63) * 255 / 63);
        pal[e][2] = int((c & 31) * 255 / 31);
    }
    for (int k = 0; k < 3; ++k) {
        pal[2][k] = c0 > c1 || alpha ? (2 * pal[0][k] + pal[1][k]) / 3 : (pal[0][k] + pal[1][k]) / 2;
        pal[3][k] = c0 > c1 || alpha ? (pal[0][k] + 2 * pal[1][k]) / 3 : 0;
    }
    const uint32_t sel = block[4] | block[5] << 8 | block[6] << 16 | uint32_t(block[7]) << 24;
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 3; ++k) out[i][k] = uint8_t(pal[(sel >> (2 * i)) & 3][k]);
        out[i][3] = uint8_t(a[alpha ? (asel >> (3 * i)) & 7 : 0]);
    }
}

std::vector<uint8_t> decodeLevel(const std::vector<uint8_t>& blocks, int w, int h, bool alpha) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    const int bx = (w + 3) / 4, bytes = alpha ? 16 : 8;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t out[16][4];
            decodeBlock(&blocks[(size_t(y / 4) * bx + x / 4) * bytes], alpha, out);
            std::memcpy(&px[(size_t(y) * w + x) * 4], out[(y % 4) * 4 + x % 4], 4);
        }
    return px;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, bool withAlpha) {
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3 && !withAlpha) continue;
        const double d = double(a[i]) - b[i];
        se += d * d;
        ++n;
    }
    return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * n / se);
}

// A smooth image with some detail: gradients, rings, and alpha that fades across.
std::vector<uint8_t> testImage(int w, int h, bool fadeAlpha) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            const double r = std::hypot(x - w * 0.4, y - h * 0.6);
            p[0] = uint8_t(255.0 * x / std::max(1, w - 1));
            p[1] = uint8_t(127.5 + 127.5 * std::sin(r / 9.0));
            p[2] = uint8_t(255.0 * y / std::max(1, h - 1));
            p[3] = fadeAlpha ? uint8_t(255.0 * (x + y) / std::max(1, w + h - 2)) : 255;
        }
    return px;
}

std::string toPng(const std::vector<uint8_t>& rgba, int w, int h, int channels) {
    std::vector<uint8_t> px(size_t(w) * h * channels);
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (int c = 0; c < channels; ++c) {
            const int src = channels == 2 ? (c == 0 ? 0 : 3) : (channels == 1 ? 0 : c);
            px[i * channels + c] = rgba[i * 4 + src];
        }
    int size = 0;
    unsigned char* png = stbi_write_png_to_mem(px.data(), w * channels, w, h, channels, &size);
    std::string out(reinterpret_cast<const char*>(png), size_t(size));
    std::free(png);
    return out;
}

std::string toJpeg(const std::vector<uint8_t>& rgba, int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    std::string out;
    stbi_write_jpg_to_func([](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
    }, &out, w, h, 3, rgb.data(), 90);
    return out;
}

int fullChain(int w, int h) {
    int n = 1;
    while ((w >> n) || (h >> n)) ++n;
    return n;
}

// A chain of random blocks drawn from small sets of endpoints and selectors.
DxtMipChain randomChain(int w, int h, bool alpha, int levels, int distinct, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> parts[4];
    for (int k = 0; k < 4; ++k) {
        const int bytes = k == 0 ? 4 : k == 1 ? 4 : k == 2 ? 2 : 6;
        parts[k].resize(size_t(distinct) * bytes);
        for (auto& b : parts[k]) b = uint8_t(rng());
    }
    DxtMipChain chain{w, h, alpha, {}};
    for (int i = 0; i < levels; ++i) {
        const int lw = std::max(1, w >> i), lh = std::max(1, h >> i);
        const size_t blocks = size_t((lw + 3) / 4) * ((lh + 3) / 4), bytes = alpha ? 16 : 8;
        std::vector<uint8_t> level(blocks * bytes);
        for (size_t b = 0; b < blocks; ++b) {
            uint8_t* p = &level[b * bytes];
            if (alpha) {
                std::memcpy(p, &parts[2][(rng() % distinct) * 2], 2);
                std::memcpy(p + 2, &parts[3][(rng() % distinct) * 6], 6);
                p += 8;
            }
            // Neighbours often share endpoints, so every chunk encoding shows up.
            const size_t e = (b % 3 == 0 || b == 0) ? rng() % distinct : (b * 7 / 13) % distinct;
            std::memcpy(p, &parts[0][e * 4], 4);
            std::memcpy(p + 4, &parts[1][(rng() % distinct) * 4], 4);
        }
        chain.levels.push_back(std::move(level));
    }
    return chain;
}

// ------------------------------------------------------------------------------------------------

TEST(CrnReaderCheck, Crc16CheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(text), 9), 0xD64E);
}

// Small palettes are stored bit-exactly: every level decodes to the writer's own blocks.
TEST(CrnWriter, SmallPalettesRoundTripExactly) {
    struct Case {
        int w, h;
        bool alpha;
        int levels;     // 0: full chain
        int distinct;
    };
    const Case cases[] = {
        {1, 1, false, 0, 1},    {1, 1, true, 0, 1},     {13, 7, false, 0, 5},  {13, 7, true, 0, 5},
        {37, 9, true, 2, 40},   {300, 200, false, 0, 300}, {300, 200, true, 0, 300},
        {4096, 3, false, 0, 64}, {256, 256, true, 0, 8192}, {64, 64, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.alpha ? " DXT5" : " DXT1"));
        const int levels = c.levels ? c.levels : fullChain(c.w, c.h);
        const DxtMipChain chain = randomChain(c.w, c.h, c.alpha, levels, c.distinct, unsigned(c.w * 31 + c.h));
        DxtMipChain stored;
        const std::string file = QUVA::writeCrn(chain, &stored);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(stored.levels, chain.levels);
        try {
            const CrnFile crn = readCrn(file);
            EXPECT_EQ(crn.width, c.w);
            EXPECT_EQ(crn.height, c.h);
            EXPECT_EQ(crn.levels, levels);
            EXPECT_EQ(crn.format, c.alpha ? 2 : 0);
            EXPECT_EQ(crn.blocks, chain.levels);
        } catch (const Fail& f) {
            ADD_FAILURE() << f.what;
        }
    }
}

// More than 8192 distinct entries: palettes are reduced, and the file holds exactly `stored`.
TEST(CrnWriter, LargePalettesAreReducedAndStillValid) {
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "DXT5" : "DXT1");
        const DxtMipChain chain = randomChain(512, 512, alpha, 2, 1 << 20, alpha ? 7u : 3u);
        DxtMipChain stored;
        const std::string file = QUVA::writeCrn(chain, &stored);
        ASSERT_FALSE(file.empty());
        try {
            const CrnFile crn = readCrn(file);
            for (int p = 0; p < (alpha ? 4 : 2); ++p) EXPECT_EQ(crn.paletteSize[p], 8192u);
            EXPECT_EQ(crn.blocks, stored.levels);
        } catch (const Fail& f) {
            ADD_FAILURE() << f.what;
        }
    }
}

TEST(CrnWriter, RefusesChainsNoCrnFileHolds) {
    DxtMipChain tooWide = randomChain(4100, 4, false, 1, 4, 1);
    EXPECT_TRUE(QUVA::writeCrn(tooWide).empty());
    DxtMipChain tooManyLevels = randomChain(8, 8, false, 5, 4, 1);
    EXPECT_TRUE(QUVA::writeCrn(tooManyLevels).empty());
    DxtMipChain wrongSize = randomChain(8, 8, true, 1, 4, 1);
    wrongSize.levels[0].pop_back();
    EXPECT_TRUE(QUVA::writeCrn(wrongSize).empty());
    EXPECT_TRUE(QUVA::writeCrn(DxtMipChain{8, 8, false, {}}).empty());
}

// Mips are filtered in linear light: a flat colour stays flat, a black/white checker averages to
// mid-grey in linear light (about 186 in 8-bit sRGB-like gamma 2.2), not 128.
TEST(CrnMipChain, GammaCorrectFiltering) {
    const int w = 16, h = 16;
    std::vector<uint8_t> flat(size_t(w) * h * 4), checker(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        const uint8_t v = ((i % w) + (i / w)) % 2 ? 255 : 0;
        const uint8_t f[4] = {200, 100, 40, 255}, c[4] = {v, v, v, 255};
        std::memcpy(&flat[size_t(i) * 4], f, 4);
        std::memcpy(&checker[size_t(i) * 4], c, 4);
    }
    const DxtMipChain flatChain = QUVA::makeDxtMipChain(flat.data(), w, h, false);
    ASSERT_EQ(flatChain.levels.size(), 5u);
    for (size_t i = 0; i < flatChain.levels.size(); ++i) {
        const int lw = std::max(1, w >> int(i)), lh = std::max(1, h >> int(i));
        const auto px = decodeLevel(flatChain.levels[i], lw, lh, false);
        for (size_t p = 0; p < px.size(); p += 4) {
            EXPECT_NEAR(px[p], 200, 5);
            EXPECT_NEAR(px[p + 1], 100, 5);
            EXPECT_NEAR(px[p + 2], 40, 5);
        }
    }
    const DxtMipChain checkerChain = QUVA::makeDxtMipChain(checker.data(), w, h, false);
    const auto px = decodeLevel(checkerChain.levels[1], w / 2, h / 2, false);
    for (size_t p = 0; p < px.size(); p += 4) EXPECT_NEAR(px[p + 1], 186, 12);
}

// PNG and JPEG bytes in, CRN out: format by alpha channel, full chain, valid file that decodes to
// what the writer stores and looks like the source.
TEST(CompressToCrn, FormatsLevelsAndContent) {
    struct Case {
        const char* name;
        int w, h;
        int channels;  // of the PNG; 0 = JPEG
        int format;
        int levels;
    };
    const Case cases[] = {
        {"RGBA PNG", 64, 48, 4, 2, 7},  {"RGB PNG", 64, 48, 3, 0, 7},   {"grey PNG", 20, 12, 1, 0, 5},
        {"grey+alpha PNG", 20, 12, 2, 2, 5}, {"JPEG", 33, 17, 0, 0, 6}, {"1x1 PNG", 1, 1, 4, 2, 1},
        {"1024x1024 JPEG", 1024, 1024, 0, 0, 11}, {"4096x1 PNG", 4096, 1, 3, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> rgba = testImage(c.w, c.h, c.channels == 4 || c.channels == 2);
        const std::string encoded = c.channels ? toPng(rgba, c.w, c.h, c.channels) : toJpeg(rgba, c.w, c.h);
        const std::string file = QUVA::compressToCrn(encoded);
        ASSERT_FALSE(file.empty());

        // The same pixels through the public steps give the same file and the blocks it holds.
        int w = 0, h = 0, n = 0;
        unsigned char* decoded = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(encoded.data()),
                                                       int(encoded.size()), &w, &h, &n, 4);
        ASSERT_NE(decoded, nullptr);
        std::vector<uint8_t> source(decoded, decoded + size_t(w) * h * 4);
        stbi_image_free(decoded);
        DxtMipChain stored;
        EXPECT_EQ(QUVA::writeCrn(QUVA::makeDxtMipChain(source.data(), w, h, c.format == 2), &stored), file);

        try {
            const CrnFile crn = readCrn(file);
            EXPECT_EQ(crn.format, c.format);
            EXPECT_EQ(crn.levels, c.levels);
            EXPECT_EQ(crn.width, c.w);
            EXPECT_EQ(crn.height, c.h);
            EXPECT_EQ(crn.blocks, stored.levels);
            const auto px = decodeLevel(crn.blocks[0], c.w, c.h, c.format == 2);
            EXPECT_GT(psnr(px, source, c.format == 2), 30.0);
        } catch (const Fail& f) {
            ADD_FAILURE() << f.what;
        }
    }
}

// A large textured image needs reduced palettes; the picture must survive it.
TEST(CompressToCrn, ReducedPalettesKeepThePicture) {
    const int w = 1024, h = 1024;
    std::vector<uint8_t> rgba = testImage(w, h, true);
    std::mt19937 rng(5);
    for (size_t i = 0; i < rgba.size(); ++i)  // fine noise makes many distinct blocks
        rgba[i] = uint8_t(std::clamp(int(rgba[i]) + int(rng() % 17) - 8, 0, 255));
    const std::string file = QUVA::compressToCrn(toPng(rgba, w, h, 4));
    ASSERT_FALSE(file.empty());
    try {
        const CrnFile crn = readCrn(file);
        EXPECT_EQ(crn.format, 2);
        EXPECT_EQ(crn.paletteSize[0], 8192u);
        const DxtMipChain plain = QUVA::makeDxtMipChain(rgba.data(), w, h, true);
        const double dxt = psnr(decodeLevel(plain.levels[0], w, h, true), rgba, true);
        const double got = psnr(decodeLevel(crn.blocks[0], w, h, true), rgba, true);
        EXPECT_GT(got, 30.0);
        EXPECT_GT(got, dxt - 6.0) << "plain DXT " << dxt;
    } catch (const Fail& f) {
        ADD_FAILURE() << f.what;
    }
}

// Tile writers compress side by side: each call owns its buffers and gives the same bytes.
TEST(CompressToCrn, ConcurrentCallsAgree) {
    const std::string png = toPng(testImage(200, 120, true), 200, 120, 4);
    const std::string expected = QUVA::compressToCrn(png);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back([&png, &r] { r = QUVA::compressToCrn(png); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

// With the CRN switch on, a tile image leaves the packer as a CRN file: DXT5 from an image with
// alpha (PNG), DXT1 from an opaque one (JPEG).
TEST(CompressToCrn, TexturePackerEncodesCrn) {
    for (const bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "32-bit" : "24-bit");
        QUVA::TexturePacker atlas(96, 40);
        atlas.image.reset(FreeImage_Allocate(96, 40, alpha ? 32 : 24));
        ASSERT_TRUE(atlas.image);
        for (unsigned y = 0; y < 40; ++y)
            for (unsigned x = 0; x < 96; ++x) {
                RGBQUAD c{BYTE(x * 2), BYTE(y * 6), 90, BYTE(alpha ? x : 255)};
                FreeImage_SetPixelColor(atlas.image.get(), x, y, &c);
            }
        atlas.hasAlpha = alpha;
        atlas.updateImageData(true);
        EXPECT_TRUE(atlas.isCrn);
        EXPECT_EQ(atlas.mimeType, "image/crn");
        try {
            const CrnFile crn = readCrn(atlas.data);
            EXPECT_EQ(crn.format, alpha ? 2 : 0);
            EXPECT_EQ(crn.width, 96);
            EXPECT_EQ(crn.height, 40);
            EXPECT_EQ(crn.levels, 7);
        } catch (const Fail& f) {
            ADD_FAILURE() << f.what;
        }
    }
}

TEST(CompressToCrn, FailuresGiveNothing) {
    EXPECT_TRUE(QUVA::compressToCrn("").empty());
    EXPECT_TRUE(QUVA::compressToCrn("not an image at all").empty());
    const std::vector<uint8_t> wide = testImage(4097, 1, false);
    EXPECT_TRUE(QUVA::compressToCrn(toPng(wide, 4097, 1, 3)).empty());
    std::string truncated = toPng(testImage(32, 32, false), 32, 32, 3);
    truncated.resize(truncated.size() / 2);
    EXPECT_TRUE(QUVA::compressToCrn(truncated).empty());
}

}  // namespace
