// Texture images: decoding by extension, bit-depth changes, alpha detection, TGA, the texture cache
// and the retry in the model folder.

#include <gtest/gtest.h>

#include <FreeImage.h>
#include <stb_image_write.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "input/AssimpInput.h"
#include "input/AssimpTexture.h"
#include "input/ObjImporter.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;
using QUVA::AssimpTexture;

// Each test name gets its own scratch folder under "mesh_texture", so the cases of different tests
// never read each other's files.
fs::path freshDir(const std::string& name) { return testfiles::freshDir("mesh_texture", name); }

// A w x h image of FreeImage type `type` and depth `bpp`, every byte `fill`, saved as `format`.
void writeImage(const fs::path& p, FREE_IMAGE_FORMAT format, FREE_IMAGE_TYPE type, int bpp, unsigned char fill,
                unsigned w = 3, unsigned h = 2) {
  // The image is allocated as FreeImage type `type` at `bpp` bits, so the 16-bit-per-channel cases
  // get real FIT_RGBA16 or FIT_RGB16 pixels rather than 8-bit ones.
  FIBITMAP* bmp = FreeImage_AllocateT(type, w, h, bpp);
  ASSERT_NE(bmp, nullptr);
  // FreeImage_GetLine is the row's width in bytes, so every channel byte gets `fill`; for 16-bit
  // channels 0x40 becomes 0x4040 in each channel, alpha included.
  for (unsigned y = 0; y < h; ++y) std::memset(FreeImage_GetScanLine(bmp, y), fill, FreeImage_GetLine(bmp));
  // An 8-bit FIT_BITMAP is palettized; a grey ramp (entry i is i, i, i) makes it a greyscale image
  // on disk.
  if (bpp == 8 && type == FIT_BITMAP) {
    RGBQUAD* pal = FreeImage_GetPalette(bmp);
    for (int i = 0; i < 256; ++i) pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
  }
  // An ASSERT in a void helper only returns from the helper; the calling test keeps running and
  // its later load then fails.
  ASSERT_TRUE(FreeImage_Save(format, bmp, p.string().c_str(), 0)) << p;
  FreeImage_Unload(bmp);
}

// An RGBA PNG (4 channels on disk, FreeImage's writer would drop an opaque alpha), all opaque
// except pixel (x, y) which gets `alpha`.
void writeRgbaPng(const fs::path& p, int x, int y, unsigned char alpha) {
  // The image is 4 wide by 3 high with 4 channels, 48 bytes, all 255, so every pixel starts opaque
  // white.
  std::vector<unsigned char> px(4 * 3 * 4, 255);
  // Pixel (x, y)'s alpha sits at 4 * (y * 4 + x) + 3; for (3, 2) that is 47, the last byte. A
  // negative x leaves every pixel opaque.
  if (x >= 0) px[4 * (y * 4 + x) + 3] = alpha;
  ASSERT_TRUE(stbi_write_png(p.string().c_str(), 4, 3, 4, px.data(), 4 * 4));
}

// A missing bitmap reads as 0 bpp, so a case whose load kept no pixels fails on the depth check
// too.
unsigned loadedBpp(const AssimpTexture& t) { return t.bitmap ? FreeImage_GetBPP(t.bitmap.get()) : 0; }

// The expected depths follow load's conversions: 16-bit channels become 8-bit, and alpha is
// dropped when every pixel is 255. Fill 0xff gives alpha 0xffff, which narrows to 255 and is
// dropped; fill 0x40 gives alpha 0x4040, translucent, so it is kept.
TEST(AssimpTexture, BitDepthsAndAlphaDetection) {
  const fs::path dir = freshDir("depths");
  writeRgbaPng(dir / "opaque.png", -1, 0, 255);
  writeRgbaPng(dir / "one254.png", 3, 2, 254);
  writeImage(dir / "rgba16.png", FIF_PNG, FIT_RGBA16, 64, 0xff);
  writeImage(dir / "rgba16half.png", FIF_PNG, FIT_RGBA16, 64, 0x40);
  writeImage(dir / "rgb16.tif", FIF_TIFF, FIT_RGB16, 48, 0x80);
  writeImage(dir / "grey.png", FIF_PNG, FIT_BITMAP, 8, 0x80);
  writeImage(dir / "rgb.bmp", FIF_BMP, FIT_BITMAP, 24, 0x10);
  writeImage(dir / "rgb.jpeg", FIF_JPEG, FIT_BITMAP, 24, 0x10);
  writeImage(dir / "upper.JPG", FIF_JPEG, FIT_BITMAP, 24, 0x10);
  struct Case {
    const char* file;
    unsigned bpp;
  };
  const std::vector<Case> cases = {
      {"opaque.png", 24},      // all-opaque alpha dropped
      {"one254.png", 32},      // one pixel of alpha 254 keeps it
      {"rgba16.png", 24},      // 64 -> 32 -> opaque -> 24
      {"rgba16half.png", 32},  // 64 -> 32, translucent
      {"rgb16.tif", 24},       // 48 -> 24
      {"grey.png", 8},         // stays
      {"rgb.bmp", 24},
      {"rgb.jpeg", 24},
      {"upper.JPG", 24},  // extension lower-cased
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AssimpTexture t(c.file);
    const std::string path = (dir / c.file).string();
    // Besides the depth, each load must record the path it was given, the file's size on disk, and
    // a non-zero width and height.
    ASSERT_TRUE(t.load(path));
    EXPECT_EQ(loadedBpp(t), c.bpp);
    EXPECT_EQ(t.path, path);
    EXPECT_EQ(t.fileSize, fs::file_size(path));
    EXPECT_GT(t.width, 0u);
    EXPECT_GT(t.height, 0u);
  }
}

// Valid ".tiff" and ".jpe" images fail here while ".tif" and ".jpeg" load above, so acceptance
// goes by the extension string and not by the file's content.
TEST(AssimpTexture, RefusedAndMissingImages) {
  const fs::path dir = freshDir("refused");
  writeImage(dir / "a.tiff", FIF_TIFF, FIT_BITMAP, 24, 0);
  writeImage(dir / "a.jpe", FIF_JPEG, FIT_BITMAP, 24, 0);
  std::ofstream(dir / "empty.png").close();
  std::ofstream(dir / "junk.png", std::ios::binary) << "not a png at all";
  std::ofstream(dir / "junk.tga", std::ios::binary) << "not a tga";
  std::ofstream(dir / "noext", std::ios::binary) << "x";
  for (const char* f : {"a.tiff", "a.jpe", "empty.png", "junk.png", "junk.tga", "noext", "missing.png"}) {
    SCOPED_TRACE(f);
    AssimpTexture t(f);
    EXPECT_FALSE(t.load((dir / f).string()));
    EXPECT_EQ(t.bitmap.get(), nullptr);
  }
  AssimpTexture t("x");
  // A folder path fails, and fileSize stays 0 rather than taking any size.
  EXPECT_FALSE(t.load(dir.string()));  // a folder is no image file
  EXPECT_EQ(t.fileSize, 0u);
}

// A two-channel TGA (grey plus alpha) loads as 32 bits when translucent and 24 when opaque, the
// same rule as four channels.
TEST(AssimpTexture, TgaChannelCounts) {
  const fs::path dir = freshDir("tga");
  struct Case {
    int channels;
    unsigned char alpha;
    unsigned bpp;
  };
  const std::vector<Case> cases = {
      {1, 255, 8}, {3, 255, 24}, {4, 255, 24}, {4, 100, 32}, {2, 100, 32}, {2, 255, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, alpha " << int(c.alpha));
    // Each image is 5 x 4 pixels with every byte 200. The loop below overwrites the last byte of
    // each pixel, its alpha, at indices channels - 1, 2 * channels - 1, and so on.
    std::vector<unsigned char> px(5 * 4 * c.channels, 200);
    if (c.channels == 2 || c.channels == 4)
      for (std::size_t i = c.channels - 1; i < px.size(); i += c.channels) px[i] = c.alpha;
    // The file name carries the channel count and alpha, e.g. "t4_100.tga", so each case writes
    // its own file.
    const std::string path = (dir / ("t" + std::to_string(c.channels) + "_" + std::to_string(c.alpha) + ".tga")).string();
    ASSERT_TRUE(stbi_write_tga(path.c_str(), 5, 4, c.channels, px.data()));
    AssimpTexture t("t.tga");
    ASSERT_TRUE(t.load(path));
    EXPECT_EQ(loadedBpp(t), c.bpp);
    EXPECT_EQ(t.width, 5u);
    EXPECT_EQ(t.height, 4u);
  }
}

// A material naming one texture goes through getTexture, the same way a model's material reaches
// its image; `directory` is the model folder that names are resolved against.
struct Input {
  QUVA::AssimpInput in;
  explicit Input(const fs::path& dir) { in.directory = dir.string(); }
  std::shared_ptr<AssimpTexture> get(const std::string& name) {
    QUVA::ObjMaterial r;
    r.texture = name;
    return in.getTexture(&r);
  }
};

// A name whose folder exists under the model folder is used as written. Any other name (absolute,
// on another drive, or in an unknown folder) is retried as its bare file name in the model folder.
TEST(AssimpInputTexture, CacheAndModelFolderRetry) {
  const fs::path dir = freshDir("retry");
  fs::create_directories(dir / "sub");
  writeImage(dir / "roof.JPG", FIF_JPEG, FIT_BITMAP, 24, 0x20);
  writeImage(dir / "wall.png", FIF_PNG, FIT_BITMAP, 24, 0x20);
  writeImage(dir / "sub" / "in_sub.png", FIF_PNG, FIT_BITMAP, 24, 0x20);
  // The same file name in a subfolder and in the model folder: a name with the subfolder, "\\"
  // or "/", means the subfolder's image (5 pixels wide), the bare name the model folder's (3).
  fs::create_directories(dir / "TX_scene");
  writeImage(dir / "TX_scene" / "stone.jpg", FIF_JPEG, FIT_BITMAP, 24, 0x20, 5, 2);
  writeImage(dir / "stone.jpg", FIF_JPEG, FIT_BITMAP, 24, 0x20);
  Input input(dir);
  struct Case {
    const char* name;
    std::string loadedFrom;  // empty: not loadable
    unsigned width = 3;
  };
  const std::vector<Case> cases = {
      {"D:/textures/roof.JPG", (dir / "").string() + "/roof.JPG"},
      {"D:\\textures\\roof.JPG", (dir / "").string() + "/roof.JPG"},
      {"tex\\wall.png", (dir / "").string() + "/wall.png"},
      {".\\wall.png", (dir / "").string() + "/wall.png"},
      {"sub/in_sub.png", (dir / "sub" / "in_sub.png").string()},
      {"/nowhere/wall.png", (dir / "").string() + "/wall.png"},
      {"nothere.png", ""},
      {"", ""},
      {"TX_scene\\stone.jpg", (dir / "TX_scene" / "stone.jpg").string(), 5},
      {"TX_scene/stone.jpg", (dir / "TX_scene" / "stone.jpg").string(), 5},
      {"stone.jpg", (dir / "stone.jpg").string(), 3},
      {"other\\stone.jpg", (dir / "").string() + "/stone.jpg", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = input.get(c.name);
    if (c.loadedFrom.empty()) {
      EXPECT_EQ(t, nullptr);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, c.name);
    // Both sides are normalized because (dir / "") + "/roof.JPG" has a doubled separator.
    EXPECT_EQ(fs::path(t->path).lexically_normal(), fs::path(c.loadedFrom).lexically_normal());
    EXPECT_EQ(t->width, c.width);
  }
  // One object per name: a second request is served from the cache.
  const std::size_t cached = input.in.textures.size();
  // Ten is the twelve cases minus the two that load nothing, "nothere.png" and "". Both roof names
  // are counted, so entries are kept per name, not per file.
  EXPECT_EQ(cached, 10u);
  auto again = input.get("tex\\wall.png");
  // Index 2 is the third name that loaded, after the two roof names.
  EXPECT_EQ(again, input.in.textures[2]);
  EXPECT_EQ(input.in.textures.size(), cached);
  // A name that failed is not cached and is tried again.
  writeImage(dir / "nothere.png", FIF_PNG, FIT_BITMAP, 24, 0);
  EXPECT_NE(input.get("nothere.png"), nullptr);
  // The retried name is appended at the end of the list, and a further request returns that same
  // object.
  EXPECT_EQ(input.get("nothere.png"), input.in.textures.back());
  EXPECT_EQ(input.in.getTexture(nullptr), nullptr);
}

TEST(AssimpInputTexture, NonAsciiNamesAndEncodeGbk) {
  const fs::path dir = freshDir("names");
  const std::string utf8 = "\xE7\xBA\xB9\xE7\x90\x86.png";  // "纹理.png"
  writeImage(dir / utf8, FIF_PNG, FIT_BITMAP, 24, 0);
  Input plain(dir);
  auto t = plain.get(utf8);
  ASSERT_NE(t, nullptr);  // UTF-8 code page: the converted name is the same bytes
  // A second input with its own cache, so the first's cached texture cannot answer the request.
  Input gbk(dir);
  gbk.in.encodeGBK = true;
  auto u = gbk.get(utf8);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->name, utf8);  // used unconverted
}

TEST(AssimpInputTexture, ModelWithoutFolderFindsImagesInTheCurrentFolder) {
  const fs::path dir = freshDir("cwd");
  writeImage(dir / "here.png", FIF_PNG, FIT_BITMAP, 24, 0);
  // The current folder is restored before any ASSERT, so a failing check cannot leave later tests
  // running inside the scratch folder.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  Input input(fs::path(""));
  auto a = input.get("here.png");
  auto b = input.get("C:\\elsewhere\\here.png");
  fs::current_path(old);
  ASSERT_NE(a, nullptr);
  // With an empty model folder the path is the bare name, relative to the current folder; the
  // absolute Windows name falls back to that same bare name.
  EXPECT_EQ(a->path, "here.png");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->path, "here.png");
}

}  // namespace
