#include "image/TgaToPng.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <stb_image.h>
#include <stb_image_write.h>

// Exported by libstb but declared only inside the header's implementation section.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y,
                                                int n, int* out_len);

namespace QUVA {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct StbiFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};
// stb_image_write allocates with the C library's malloc.
struct CFree {
    void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

std::string tgaFileToPng(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return {};

    // Decode with the file's own channel count; the flip-on-load setting is left alone.
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, StbiFree> pixels(stbi_load_from_file(file.get(), &width, &height, &channels, 0));
    file.reset();
    if (!pixels || width <= 0 || height <= 0 || channels < 1 || channels > 4) return {};

    int pngSize = 0;
    std::unique_ptr<unsigned char, CFree> png(
        stbi_write_png_to_mem(pixels.get(), width * channels, width, height, channels, &pngSize));
    if (!png || pngSize <= 0) return {};
    return std::string(reinterpret_cast<const char*>(png.get()), static_cast<size_t>(pngSize));
}

}  // namespace QUVA
