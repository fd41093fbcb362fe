// Texture memory: the pixel limit read from the header before anything is decoded, the decoded
// textures of an input kept within a budget (released least recently used first, decoded again
// when pinned, from many threads at once), and the decoder's warnings.

#include <gtest/gtest.h>

#include <FreeImage.h>
#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "input/AssimpTexture.h"
#include "input/TextureMemory.h"
#include "scratch_files.h"

namespace {

using Messages = inputtest::LogCapture;

namespace fs = std::filesystem;
using QUVA::AssimpTexture;
using QUVA::PinnedBitmap;
using QUVA::TextureMemory;

fs::path freshDir(const std::string& name) { return testfiles::freshDir("texture_memory", name); }

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

void putLittle(std::string& b, size_t at, uint32_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b[at + k] = char((v >> (8 * k)) & 0xFF);
}
void putBig(std::string& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = char((v >> (8 * (3 - k))) & 0xFF);
}

uint32_t crc32(const char* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= uint8_t(data[i]);
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A small image saved by FreeImage, its header then claiming w x h pixels.
std::string smallImage(const fs::path& dir, FREE_IMAGE_FORMAT format, const char* name, int bpp = 24) {
  FIBITMAP* bmp = FreeImage_Allocate(8, 8, bpp);
  if (bpp == 8) {
    RGBQUAD* pal = FreeImage_GetPalette(bmp);
    for (int i = 0; i < 256; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = BYTE(i);
  }
  const fs::path p = dir / name;
  EXPECT_TRUE(FreeImage_Save(format, bmp, p.c_str(), 0));
  FreeImage_Unload(bmp);
  return readBytes(p);
}

std::string pngClaiming(const fs::path& dir, uint32_t w, uint32_t h) {
  std::string b = smallImage(dir, FIF_PNG, "small.png");
  putBig(b, 16, w);  // IHDR data starts at 16, its CRC covers "IHDR" and the 13 data bytes
  putBig(b, 20, h);
  putBig(b, 29, crc32(b.data() + 12, 17));
  return b;
}

std::string jpegClaiming(const fs::path& dir, uint32_t w, uint32_t h) {
  std::string b = smallImage(dir, FIF_JPEG, "small.jpg");
  const size_t sof = b.find("\xFF\xC0");  // baseline frame: length, precision, height, width
  if (sof == std::string::npos) return b;
  b[sof + 5] = char(h >> 8), b[sof + 6] = char(h & 0xFF);
  b[sof + 7] = char(w >> 8), b[sof + 8] = char(w & 0xFF);
  return b;
}

std::string bmpClaiming(const fs::path& dir, uint32_t w, uint32_t h) {
  std::string b = smallImage(dir, FIF_BMP, "small.bmp");
  putLittle(b, 18, w, 4);
  putLittle(b, 22, h, 4);
  return b;
}

std::string tgaClaiming(const fs::path& dir, uint32_t w, uint32_t h) {
  std::string b = smallImage(dir, FIF_TARGA, "small.tga");
  putLittle(b, 12, w, 2);
  putLittle(b, 14, h, 2);
  return b;
}

std::string gifClaiming(const fs::path& dir, uint32_t w, uint32_t h) {
  std::string b = smallImage(dir, FIF_GIF, "small.gif", 8);
  putLittle(b, 6, w, 2);
  putLittle(b, 8, h, 2);
  return b;
}

std::string ddsClaiming(uint32_t w, uint32_t h) {
  std::string b(128, '\0');
  b.replace(0, 4, "DDS ");
  putLittle(b, 4, 124, 4);
  putLittle(b, 8, 0x1007, 4);  // caps, height, width, pixel format
  putLittle(b, 12, h, 4);
  putLittle(b, 16, w, 4);
  putLittle(b, 76, 32, 4);
  putLittle(b, 80, 0x41, 4);  // RGB with alpha
  putLittle(b, 88, 32, 4);
  return b + std::string(64, '\x7F');
}

// A baseline TIFF of one strip that claims w x h RGB pixels.
std::string tiffClaiming(uint32_t w, uint32_t h) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const Entry entries[] = {{256, 4, w}, {257, 4, h}, {258, 3, 8}, {259, 3, 1}, {262, 3, 2},
                           {273, 4, 200}, {277, 3, 3}, {278, 4, h}, {279, 4, 64}};
  std::string b = "II*";
  b += '\0';
  b += std::string(4, '\0');
  putLittle(b, 4, 8, 4);
  b += std::string(2, '\0');
  putLittle(b, 8, 9, 2);
  for (const Entry& e : entries) {
    std::string f(12, '\0');
    putLittle(f, 0, e.tag, 2);
    putLittle(f, 2, e.type, 2);
    putLittle(f, 4, 1, 4);
    putLittle(f, 8, e.value, e.type == 3 ? 2 : 4);
    b += f;
  }
  b += std::string(4, '\0');
  b.resize(264, '\x40');
  return b;
}

// Images whose headers claim more pixels than the limit are refused before any decoding, whatever
// their format; a header at the limit is no refusal.
TEST(TextureMemory, ImageAboveThePixelLimitIsRefusedFromItsHeader) {
  const fs::path dir = freshDir("limit");
  struct Case {
    const char* file;
    std::string bytes;
    uint64_t w, h;
  };
  const std::vector<Case> cases = {
      {"huge.png", pngClaiming(dir, 40000, 40000), 40000, 40000},
      {"above.png", pngClaiming(dir, 16385, 16385), 16385, 16385},
      {"huge.jpg", jpegClaiming(dir, 20000, 20000), 20000, 20000},
      {"huge.bmp", bmpClaiming(dir, 20000, 20000), 20000, 20000},
      {"huge.tga", tgaClaiming(dir, 20000, 20000), 20000, 20000},
      {"huge.gif", gifClaiming(dir, 20000, 20000), 20000, 20000},
      {"huge.dds", ddsClaiming(20000, 20000), 20000, 20000},
      {"huge.tif", tiffClaiming(20000, 20000), 20000, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeBytes(dir / c.file, c.bytes);
    Messages log;
    AssimpTexture t(c.file);
    const std::string path = (dir / c.file).string();
    EXPECT_FALSE(t.load(path));
    EXPECT_FALSE(t.hasPixels());
    const std::vector<std::string> errors = log.at(google::GLOG_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "texture too large: " + path + " is " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                             " pixels, more than 268435456 (16384 x 16384)");
  }
  // 16384 x 16384 is within the limit: the decoder gets the file (and fails on its missing rows).
  writeBytes(dir / "limit.png", pngClaiming(dir, 16384, 16384));
  Messages log;
  AssimpTexture t("limit.png");
  t.load((dir / "limit.png").string());
  for (const std::string& e : log.at(google::GLOG_ERROR)) EXPECT_EQ(e.find("texture too large"), std::string::npos);
}

// A truncated JPEG still decodes (its missing rows grey), and the log says so naming the file.
TEST(TextureMemory, TruncatedJpegIsLoggedAsAWarning) {
  const fs::path dir = freshDir("truncated");
  FIBITMAP* bmp = FreeImage_Allocate(256, 256, 24);
  for (unsigned y = 0; y < 256; ++y) {
    BYTE* row = FreeImage_GetScanLine(bmp, int(y));
    for (unsigned x = 0; x < 256 * 3; ++x) row[x] = BYTE((x * x + y * 7) & 0xFF);
  }
  ASSERT_TRUE(FreeImage_Save(FIF_JPEG, bmp, (dir / "whole.jpg").c_str(), 0));
  FreeImage_Unload(bmp);
  // Most of the file is the scan: cut there, the headers stay whole.
  const std::string whole = readBytes(dir / "whole.jpg");
  writeBytes(dir / "cut.jpg", whole.substr(0, whole.size() * 3 / 5));
  Messages log;
  AssimpTexture cut("cut.jpg"), intact("whole.jpg");
  ASSERT_TRUE(cut.load((dir / "cut.jpg").string()));
  ASSERT_TRUE(intact.load((dir / "whole.jpg").string()));
  EXPECT_EQ(log.at(google::GLOG_WARNING),
            std::vector<std::string>{"texture " + (dir / "cut.jpg").string() + ": Premature end of JPEG file"});
  EXPECT_TRUE(log.at(google::GLOG_ERROR).empty());
}

// Textures of w x h pixels, each its own pattern, written as PNG files.
std::vector<std::string> writeTextures(const fs::path& dir, int count, unsigned w, unsigned h) {
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    FIBITMAP* bmp = FreeImage_Allocate(int(w), int(h), 24);
    for (unsigned y = 0; y < h; ++y) {
      BYTE* row = FreeImage_GetScanLine(bmp, int(y));
      for (unsigned x = 0; x < w * 3; ++x) row[x] = BYTE((x * 7 + y * 13 + unsigned(i) * 31) & 0xFF);
    }
    const fs::path p = dir / ("t" + std::to_string(i) + ".png");
    EXPECT_TRUE(FreeImage_Save(FIF_PNG, bmp, p.c_str(), 0));
    FreeImage_Unload(bmp);
    paths.push_back(p.string());
  }
  return paths;
}

std::string pixelsOf(FIBITMAP* bmp) {
  std::string out;
  for (unsigned y = 0; y < FreeImage_GetHeight(bmp); ++y)
    out.append(reinterpret_cast<const char*>(FreeImage_GetScanLine(bmp, int(y))), FreeImage_GetLine(bmp));
  return out;
}

// Within a budget of three textures, loading ten keeps the three most recently used; a pin decodes a
// released one again, with the very pixels it first had, and a pinned texture is never released.
TEST(TextureMemory, BudgetKeepsTheMostRecentlyUsedAndDecodesAgainOnPin) {
  const fs::path dir = freshDir("budget");
  const std::vector<std::string> paths = writeTextures(dir, 10, 40, 30);
  const uint64_t one = 40 * 3 * 30;  // bytes of one decoded texture (rows of 120 bytes, no padding)
  auto memory = std::make_shared<TextureMemory>(3 * one);
  std::vector<std::unique_ptr<AssimpTexture>> textures;
  std::vector<std::string> reference;
  for (const std::string& p : paths) {
    AssimpTexture plain("plain");
    ASSERT_TRUE(plain.load(p));
    reference.push_back(pixelsOf(plain.bitmap.get()));
    textures.push_back(std::make_unique<AssimpTexture>(p));
    textures.back()->useMemory(memory);
    ASSERT_TRUE(textures.back()->load(p));
    EXPECT_LE(memory->resident(), 3 * one);
  }
  // Loaded last, held still: 7, 8, 9.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(textures[i]->bitmap != nullptr, i >= 7);
    EXPECT_TRUE(textures[i]->hasPixels());
    EXPECT_EQ(textures[i]->bitsPerPixel(), 24u);
  }
  EXPECT_EQ(memory->decodesAgain(), 0u);
  {
    // Pinning 0 releases 7, the least recently used; 0 stays while pinned, whatever else is pinned.
    const PinnedBitmap zero = textures[0]->pinBitmap();
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(pixelsOf(zero.get()), reference[0]);
    EXPECT_EQ(textures[7]->bitmap, nullptr);
    for (int i = 1; i < 10; ++i) {
      const PinnedBitmap other = textures[i]->pinBitmap();
      ASSERT_NE(other, nullptr);
      EXPECT_EQ(pixelsOf(other.get()), reference[i]);
      EXPECT_NE(textures[0]->bitmap, nullptr);
    }
    EXPECT_EQ(pixelsOf(zero.get()), reference[0]);
    EXPECT_EQ(memory->resident(), 3 * one);
  }
  EXPECT_EQ(memory->decodesAgain(), 10u);  // each once: three fit, and zero stays among them
  EXPECT_LE(memory->peakResident(), 4 * one);
  // Released for good: no pixels, nothing held.
  for (auto& t : textures) t->releaseBitmap();
  EXPECT_EQ(memory->resident(), 0u);
  EXPECT_FALSE(textures[0]->hasPixels());
  EXPECT_EQ(textures[0]->pinBitmap(), nullptr);
}

// Tiles read textures from many threads at once: every pin sees the texture's own pixels, and the
// memory never holds more than the budget plus the textures pinned at that moment.
TEST(TextureMemory, ManyThreadsPinningAtOnce) {
  const fs::path dir = freshDir("threads");
  const int count = 12;
  const std::vector<std::string> paths = writeTextures(dir, count, 64, 48);
  const uint64_t one = 64 * 3 * 48;
  auto memory = std::make_shared<TextureMemory>(4 * one);
  std::vector<std::unique_ptr<AssimpTexture>> textures;
  for (const std::string& p : paths) {
    textures.push_back(std::make_unique<AssimpTexture>(p));
    textures.back()->useMemory(memory);
    ASSERT_TRUE(textures.back()->load(p));
  }
  std::vector<std::string> pixels;
  for (const std::string& p : paths) {
    AssimpTexture plain("plain");
    ASSERT_TRUE(plain.load(p));
    pixels.push_back(pixelsOf(plain.bitmap.get()));
  }
  const int threads = 8;
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; round < 60; ++round) {
        const int i = (round * 5 + t * 7) % count;
        const PinnedBitmap a = textures[i]->pinBitmap();
        const PinnedBitmap b = textures[(i + 1) % count]->pinBitmap();
        if (!a || !b) {
          ++missing;
          continue;
        }
        if (pixelsOf(a.get()) != pixels[i] || pixelsOf(b.get()) != pixels[(i + 1) % count]) ++wrong;
      }
    });
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(memory->decodesAgain(), 0u);
  EXPECT_LE(memory->peakResident(), 4 * one + 2 * threads * one);
  EXPECT_LE(memory->resident(), 4 * one);
}

}  // namespace
