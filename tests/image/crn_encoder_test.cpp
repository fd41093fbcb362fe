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

#include "image/CrnEncoder.h"
#include "image/crn_reader.h"

// Exported by libstb but declared only inside the header's implementation section.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y,
                                                int n, int* out_len);

namespace {

using QUVA::DxtMipChain;
using namespace crntest;

// ------------------------------------------------------------------------------------------------
// DXT decoding and images, to judge what the blocks show.

void decodeBlock(const uint8_t* block, bool alpha, uint8_t out[16][4]) {
    // Alpha defaults to 255, so DXT1 pixels come out opaque through a[0]. A DXT5 block starts with
    // the 8-byte alpha half: two endpoints, then 48 bits of 3-bit selectors.
    int a[8] = {255, 255, 255, 255, 255, 255, 255, 255};
    uint64_t asel = 0;
    if (alpha) {
        a[0] = block[0];
        a[1] = block[1];
        if (a[0] > a[1]) {
            // Eight-value mode when a0 > a1: slots 2 to 7 step in sevenths, so a0 = 210, a1 = 0
            // gives (6·210)/7 = 180 in slot 2.
            for (int i = 1; i <= 6; ++i) a[1 + i] = ((7 - i) * a[0] + i * a[1]) / 7;
        } else {
            // Otherwise slots 2 to 5 step in fifths, and slots 6 and 7 are fixed at 0 and 255.
            for (int i = 1; i <= 4; ++i) a[1 + i] = ((5 - i) * a[0] + i * a[1]) / 5;
            a[6] = 0;
            a[7] = 255;
        }
        // The 6 selector bytes are packed little-endian into 48 bits, with pixel i at bits 3i to
        // 3i+2.
        for (int i = 0; i < 6; ++i) asel |= uint64_t(block[2 + i]) << (8 * i);
        // In DXT5 the colour half follows the 8 alpha bytes.
        block += 8;
    }
    // Both colour endpoints are little-endian RGB565 words.
    const unsigned c0 = block[0] | block[1] << 8, c1 = block[2] | block[3] << 8;
    int pal[4][3];
    for (int e = 0; e < 2; ++e) {
        const unsigned c = e ? c1 : c0;
        // Fields are scaled to 0..255 with truncation: 31 gives 255, 16 gives 131.
        pal[e][0] = int(((c >> 11) & 31) * 255 / 31);
        pal[e][1] = int(((c >> 5) & 63) * 255 / 63);
        pal[e][2] = int((c & 31) * 255 / 31);
    }
    for (int k = 0; k < 3; ++k) {
        // Four colours when c0 > c1, and always for DXT5 blocks; otherwise DXT1 uses three colours
        // with black at index 3.
        pal[2][k] = c0 > c1 || alpha ? (2 * pal[0][k] + pal[1][k]) / 3 : (pal[0][k] + pal[1][k]) / 2;
        pal[3][k] = c0 > c1 || alpha ? (pal[0][k] + 2 * pal[1][k]) / 3 : 0;
    }
    // 2 bits per pixel, with pixel i, in row-major order within the block, at bits 2i.
    const uint32_t sel = block[4] | block[5] << 8 | block[6] << 16 | uint32_t(block[7]) << 24;
    for (int i = 0; i < 16; ++i) {
        for (int k = 0; k < 3; ++k) out[i][k] = uint8_t(pal[(sel >> (2 * i)) & 3][k]);
        out[i][3] = uint8_t(a[alpha ? (asel >> (3 * i)) & 7 : 0]);
    }
}

// Blocks are stored row-major, bx per row, 8 or 16 bytes each. For each pixel the enclosing block
// is decoded and the texel at (y % 4, x % 4) copied, so texels past the image edge are never read.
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

// Skips every fourth byte (alpha) unless withAlpha. Identical images return 99 instead of dividing
// by zero. A mean squared error of 6.5 gives 10·log10(65025/6.5) ≈ 40 dB.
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
    // Red ramps with x and blue with y, while green follows a sine of the distance from (0.4w,
    // 0.6h) with a period of about 56 pixels. Alpha ramps from 0 to 255 at the far corner. max(1,
    // ...) keeps 1-pixel sizes from dividing by zero.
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

// One channel takes red, two take red and alpha, and three or four take the leading channels. The
// buffer from stb's memory writer is released with free after copying.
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

// Drops alpha and writes quality 90. The callback appends each chunk to the string passed as its
// context.
std::string toJpeg(const std::vector<uint8_t>& rgba, int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
    std::string out;
    stbi_write_jpg_to_func([](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
    }, &out, w, h, 3, rgb.data(), 90);
    return out;
}

// Counts levels until both halved sizes reach 0. 13x7 gives 4 (13x7, 6x3, 3x1, 1x1), and 4096x1
// gives 13.
int fullChain(int w, int h) {
    int n = 1;
    while ((w >> n) || (h >> n)) ++n;
    return n;
}

// A chain of random blocks drawn from small sets of endpoints and selectors.
DxtMipChain randomChain(int w, int h, bool alpha, int levels, int distinct, unsigned seed) {
    // Four pools of `distinct` random entries: colour endpoints (4 bytes), colour selectors (4),
    // alpha endpoints (2) and alpha selectors (6). Each palette therefore has at most `distinct`
    // entries, and a given seed always gives the same chain.
    std::mt19937 rng(seed);
    std::vector<uint8_t> parts[4];
    for (int k = 0; k < 4; ++k) {
        const int bytes = k == 0 ? 4 : k == 1 ? 4 : k == 2 ? 2 : 6;
        parts[k].resize(size_t(distinct) * bytes);
        for (auto& b : parts[k]) b = uint8_t(rng());
    }
    DxtMipChain chain{w, h, alpha, {}};
    for (int i = 0; i < levels; ++i) {
        // Sizes halve down to 1, and blocks round up: level 0 of 13x7 has 4 × 2 = 8 blocks.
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
    // The value fixes crc16's polynomial, initial value and final inversion together.
    const char* text = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const uint8_t*>(text), 9), 0xD64E);
}

// Small palettes are stored bit-exactly: every level decodes to the writer's own blocks.
TEST(CrnWriter, SmallPalettesRoundTripExactly) {
    struct Case {
        int w, h;
        bool alpha;
        // 0 asks for fullChain's count.
        int levels;     // 0: full chain
        int distinct;
    };
    // Covers 1x1, odd sizes, partial chains, a 4096-wide strip, and palettes from 1 entry up to
    // 8192, the most the reader accepts.
    const Case cases[] = {
        {1, 1, false, 0, 1},    {1, 1, true, 0, 1},     {13, 7, false, 0, 5},  {13, 7, true, 0, 5},
        {37, 9, true, 2, 40},   {300, 200, false, 0, 300}, {300, 200, true, 0, 300},
        {4096, 3, false, 0, 64}, {256, 256, true, 0, 8192}, {64, 64, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.alpha ? " DXT5" : " DXT1"));
        const int levels = c.levels ? c.levels : fullChain(c.w, c.h);
        // Seeding from the size keeps each case reproducible.
        const DxtMipChain chain = randomChain(c.w, c.h, c.alpha, levels, c.distinct, unsigned(c.w * 31 + c.h));
        DxtMipChain stored;
        // `stored` receives the blocks the writer actually encoded; with palettes this small they
        // must equal the input.
        const std::string file = QUVA::writeCrn(chain, &stored);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(stored.levels, chain.levels);
        try {
            const CrnFile crn = readCrn(file);
            EXPECT_EQ(crn.width, c.w);
            EXPECT_EQ(crn.height, c.h);
            EXPECT_EQ(crn.levels, levels);
            // 0 is DXT1 and 2 is DXT5, the only formats readCrn accepts.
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
        // A pool of 1<<20 over 16384 + 4096 blocks gives far more than 8192 distinct entries,
        // forcing reduction.
        const DxtMipChain chain = randomChain(512, 512, alpha, 2, 1 << 20, alpha ? 7u : 3u);
        DxtMipChain stored;
        const std::string file = QUVA::writeCrn(chain, &stored);
        ASSERT_FALSE(file.empty());
        try {
            const CrnFile crn = readCrn(file);
            // Every palette ends exactly at the cap; DXT1 files have only the two colour palettes.
            for (int p = 0; p < (alpha ? 4 : 2); ++p) EXPECT_EQ(crn.paletteSize[p], 8192u);
            // Reduction changes blocks, so the file is compared against `stored` rather than the
            // input.
            EXPECT_EQ(crn.blocks, stored.levels);
        } catch (const Fail& f) {
            ADD_FAILURE() << f.what;
        }
    }
}

TEST(CrnWriter, RefusesChainsNoCrnFileHolds) {
    // 4100 exceeds the 4096 width the reader also enforces.
    DxtMipChain tooWide = randomChain(4100, 4, false, 1, 4, 1);
    EXPECT_TRUE(QUVA::writeCrn(tooWide).empty());
    // 8x8 has only 4 levels (8, 4, 2, 1), so a fifth is refused.
    DxtMipChain tooManyLevels = randomChain(8, 8, false, 5, 4, 1);
    EXPECT_TRUE(QUVA::writeCrn(tooManyLevels).empty());
    DxtMipChain wrongSize = randomChain(8, 8, true, 1, 4, 1);
    // One byte short of 4 blocks × 16 bytes.
    wrongSize.levels[0].pop_back();
    EXPECT_TRUE(QUVA::writeCrn(wrongSize).empty());
    EXPECT_TRUE(QUVA::writeCrn(DxtMipChain{8, 8, false, {}}).empty());
}

// Mips are filtered in linear light: a flat colour stays flat, a black/white checker averages to
// mid-grey in linear light (about 186 in 8-bit sRGB-like gamma 2.2), not 128.
TEST(CrnMipChain, GammaCorrectFiltering) {
    // The checker alternates 0 and 255 by the parity of x + y, so every 2x2 box holds two of each.
    const int w = 16, h = 16;
    std::vector<uint8_t> flat(size_t(w) * h * 4), checker(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        const uint8_t v = ((i % w) + (i / w)) % 2 ? 255 : 0;
        const uint8_t f[4] = {200, 100, 40, 255}, c[4] = {v, v, v, 255};
        std::memcpy(&flat[size_t(i) * 4], f, 4);
        std::memcpy(&checker[size_t(i) * 4], c, 4);
    }
    const DxtMipChain flatChain = QUVA::makeDxtMipChain(flat.data(), w, h, false);
    // 16x16 halves to 8, 4, 2 and 1, giving 5 levels.
    ASSERT_EQ(flatChain.levels.size(), 5u);
    for (size_t i = 0; i < flatChain.levels.size(); ++i) {
        const int lw = std::max(1, w >> int(i)), lh = std::max(1, h >> int(i));
        const auto px = decodeLevel(flatChain.levels[i], lw, lh, false);
        for (size_t p = 0; p < px.size(); p += 4) {
            // 5-bit fields step by about 8.2, so rounding to the nearest step is off by up to
            // about 4.
            EXPECT_NEAR(px[p], 200, 5);
            EXPECT_NEAR(px[p + 1], 100, 5);
            EXPECT_NEAR(px[p + 2], 40, 5);
        }
    }
    const DxtMipChain checkerChain = QUVA::makeDxtMipChain(checker.data(), w, h, false);
    // Level 1 is 8x8. Each box has a linear mean of 0.5, and 255·0.5^(1/2.2) ≈ 186; a plain
    // average of the stored values would give about 128. Only green is checked.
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
    // Levels equal fullChain of each size, for example 64x48 gives 7. Grey with alpha still gives
    // DXT5.
    const Case cases[] = {
        {"RGBA PNG", 64, 48, 4, 2, 7},  {"RGB PNG", 64, 48, 3, 0, 7},   {"grey PNG", 20, 12, 1, 0, 5},
        {"grey+alpha PNG", 20, 12, 2, 2, 5}, {"JPEG", 33, 17, 0, 0, 6}, {"1x1 PNG", 1, 1, 4, 2, 1},
        {"1024x1024 JPEG", 1024, 1024, 0, 0, 11}, {"4096x1 PNG", 4096, 1, 3, 0, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only sources with an alpha channel get fading alpha, so opaque sources must yield DXT1.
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
        // The file must equal writeCrn of makeDxtMipChain on these decoded pixels, with DXT5 only
        // for format 2, which pins compressToCrn to that path.
        EXPECT_EQ(QUVA::writeCrn(QUVA::makeDxtMipChain(source.data(), w, h, c.format == 2), &stored), file);

        try {
            const CrnFile crn = readCrn(file);
            EXPECT_EQ(crn.format, c.format);
            EXPECT_EQ(crn.levels, c.levels);
            EXPECT_EQ(crn.width, c.w);
            EXPECT_EQ(crn.height, c.h);
            EXPECT_EQ(crn.blocks, stored.levels);
            const auto px = decodeLevel(crn.blocks[0], c.w, c.h, c.format == 2);
            // Alpha counts toward the 30 dB only for DXT5.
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
        // A colour endpoint palette at the cap shows that reduction took place.
        EXPECT_EQ(crn.paletteSize[0], 8192u);
        const DxtMipChain plain = QUVA::makeDxtMipChain(rgba.data(), w, h, true);
        const double dxt = psnr(decodeLevel(plain.levels[0], w, h, true), rgba, true);
        const double got = psnr(decodeLevel(crn.blocks[0], w, h, true), rgba, true);
        EXPECT_GT(got, 30.0);
        // Reduced palettes may cost at most 6 dB against plain DXT of the same pixels.
        EXPECT_GT(got, dxt - 6.0) << "plain DXT " << dxt;
    } catch (const Fail& f) {
        ADD_FAILURE() << f.what;
    }
}

// Tile writers compress side by side: each call owns its buffers and gives the same bytes.
TEST(CompressToCrn, ConcurrentCallsAgree) {
    const std::string png = toPng(testImage(200, 120, true), 200, 120, 4);
    // One call sets the expected bytes, and four simultaneous calls must reproduce them exactly.
    const std::string expected = QUVA::compressToCrn(png);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own string and reads the shared png.
    for (auto& r : results) threads.emplace_back([&png, &r] { r = QUVA::compressToCrn(png); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(CompressToCrn, FailuresGiveNothing) {
    EXPECT_TRUE(QUVA::compressToCrn("").empty());
    EXPECT_TRUE(QUVA::compressToCrn("not an image at all").empty());
    const std::vector<uint8_t> wide = testImage(4097, 1, false);
    // Width 4097 is one past the limit.
    EXPECT_TRUE(QUVA::compressToCrn(toPng(wide, 4097, 1, 3)).empty());
    std::string truncated = toPng(testImage(32, 32, false), 32, 32, 3);
    truncated.resize(truncated.size() / 2);
    EXPECT_TRUE(QUVA::compressToCrn(truncated).empty());
}

}  // namespace
