// TGA textures become PNG bytes with the file's own channel count and orientation.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "image/TgaToPng.h"

namespace {

namespace fs = std::filesystem;

// Created once per process as a function-local static, named by PID so that simultaneous runs use
// separate folders, and emptied first so files left by an earlier process with the same PID are
// gone.
fs::path scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::path(DAVEDUDO_TEST_TMP) / ("tga_png_" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string writeBytes(const std::string& name, const std::string& bytes) {
    const fs::path path = scratch() / name;
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

struct Decoded {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;   // top row first
};

// Requesting 0 channels makes stb report the file's own count. On failure the pixels stay empty.
Decoded decodePng(const std::string& png) {
    Decoded d;
    unsigned char* p = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                             static_cast<int>(png.size()), &d.width, &d.height, &d.channels, 0);
    if (p) {
        d.pixels.assign(p, p + d.width * d.height * d.channels);
        stbi_image_free(p);
    }
    return d;
}

// Compares the first 8 bytes with the PNG signature; shorter strings fail.
bool isPng(const std::string& bytes) { return bytes.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0; }

// Uncompressed TGA header: image type 2 (colour) or 3 (grey), origin bottom-left unless topFirst.
std::string tgaHeader(int type, int width, int height, int bits, bool topFirst, int alphaBits) {
    // 18 bytes: image type at 2, little-endian width at 12 and height at 14, bits per pixel at 16,
    // and the descriptor at 17 with 0x20 for a top-left origin and the alpha bit count in the low
    // bits.
    std::string h(18, '\0');
    h[2] = static_cast<char>(type);
    h[12] = static_cast<char>(width & 0xFF);
    h[13] = static_cast<char>(width >> 8);
    h[14] = static_cast<char>(height & 0xFF);
    h[15] = static_cast<char>(height >> 8);
    h[16] = static_cast<char>(bits);
    h[17] = static_cast<char>((topFirst ? 0x20 : 0) | alphaBits);
    return h;
}

TEST(TgaToPng, KeepsChannelCountAndPixels) {
    // 3 x 2 image, every byte distinct, written by stb (run-length encoded).
    for (int channels = 1; channels <= 4; ++channels) {
        SCOPED_TRACE(channels);
        const int w = 3, h = 2;
        std::vector<unsigned char> pixels(w * h * channels);
        // 17 + 9i reaches at most 224 for 24 bytes, so no value repeats.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(17 + i * 9);
        const std::string path = (scratch() / ("c" + std::to_string(channels) + ".tga")).string();
        ASSERT_NE(stbi_write_tga(path.c_str(), w, h, channels, pixels.data()), 0);

        const std::string png = QUVA::tgaFileToPng(path);
        ASSERT_TRUE(isPng(png));
        const Decoded d = decodePng(png);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.channels, channels);
        // Byte equality checks the channel order and the row order together.
        EXPECT_EQ(d.pixels, pixels);
    }
}

TEST(TgaToPng, HandWrittenUncompressedFiles) {
    struct Case {
        const char* name;
        std::string file;
        int channels;
        std::vector<unsigned char> topFirst;   // expected PNG pixels
    };
    // 2 x 2 pixels; colour TGA stores B, G, R(, A); bottom-left origin stores the bottom row first.
    const Case cases[] = {
        {"24-bit, bottom row first",
         tgaHeader(2, 2, 2, 24, false, 0) + std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0c\x0b\x0a", 12), 3,
         {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}},
        {"24-bit, top row first",
         tgaHeader(2, 2, 2, 24, true, 0) + std::string("\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0c\x0b\x0a", 12), 3,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"32-bit with alpha",
         tgaHeader(2, 2, 1, 32, true, 8) + std::string("\x03\x02\x01\x80\x06\x05\x04\xff", 8), 4,
         {1, 2, 3, 128, 4, 5, 6, 255}},
        {"8-bit grey", tgaHeader(3, 2, 2, 8, false, 0) + std::string("\x0a\x14\x1e\x28", 4), 1, {30, 40, 10, 20}},
    };
    // In the bottom-first 24-bit case the first stored row (3,2,1 6,5,4) is the bottom one, so the
    // PNG starts with the second row turned to RGB: 7 to 12. Grey 10,20,30,40 likewise becomes
    // 30,40,10,20.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same hand.tga.
        const std::string png = QUVA::tgaFileToPng(writeBytes("hand.tga", c.file));
        ASSERT_TRUE(isPng(png));
        const Decoded d = decodePng(png);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.pixels, c.topFirst);
    }
}

TEST(TgaToPng, FailuresGiveNothing) {
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"missing file", (scratch() / "missing.tga").string()},
        {"folder", scratch().string()},
        {"empty file", writeBytes("empty.tga", "")},
        {"text", writeBytes("text.tga", "this is not an image at all")},
        {"zero width", writeBytes("zero.tga", tgaHeader(2, 0, 4, 24, false, 0) + std::string(48, '\x10'))},
        {"unsupported bit depth", writeBytes("bits.tga", tgaHeader(2, 2, 2, 7, false, 0) + std::string(8, '\x10'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure must come back as an empty string, not an exception.
        EXPECT_TRUE(QUVA::tgaFileToPng(c.path).empty());
    }
}

TEST(TgaToPng, EveryPrefixOfAFileIsHandled) {
    // stb_image pads missing pixel bytes with zeros, so a cut file may still decode; it must never crash
    // and never give an image of another size.
    for (int channels : {1, 3, 4}) {
        std::vector<unsigned char> pixels(5 * 4 * channels, 0x7f);
        const std::string path = (scratch() / "whole.tga").string();
        ASSERT_NE(stbi_write_tga(path.c_str(), 5, 4, channels, pixels.data()), 0);
        std::ifstream in(path, std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Every cut from 0 bytes to one short of the whole file is written to the same path; an
        // empty result is allowed, but a wrong size or channel count is not.
        for (size_t n = 0; n < whole.size(); ++n) {
            SCOPED_TRACE(n);
            const std::string png = QUVA::tgaFileToPng(writeBytes("prefix.tga", whole.substr(0, n)));
            if (png.empty()) continue;
            const Decoded d = decodePng(png);
            EXPECT_EQ(d.width, 5);
            EXPECT_EQ(d.height, 4);
            EXPECT_EQ(d.channels, channels);
        }
    }
}

TEST(TgaToPng, PathWithSpacesAndNonAsciiCharacters) {
    const unsigned char grey[4] = {1, 2, 3, 4};
    const std::string path = (scratch() / "纹理 图.tga").string();
    // stb writes through the same path string, so tgaFileToPng must open the file by those exact
    // bytes.
    ASSERT_NE(stbi_write_tga(path.c_str(), 2, 2, 1, grey), 0);
    EXPECT_EQ(decodePng(QUVA::tgaFileToPng(path)).pixels, std::vector<unsigned char>(grey, grey + 4));
}

}  // namespace
