// CRN encoding of one large tile texture: PNG bytes in, CRN bytes out.
// Prints wall time, throughput and peak RSS. Usage: bench_crn [side=2048] [alpha=1]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "driver/HugePageHeap.h"
#include "image/CrnEncoder.h"

extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y,
                                                int n, int* out_len);

int main(int argc, char** argv) {
    QUVA::restartWithHugePageHeap(argv, environ);  // the heap as the program has it
    const int side = argc > 1 ? std::atoi(argv[1]) : 2048;
    const bool alpha = argc > 2 ? std::atoi(argv[2]) != 0 : true;
    const int channels = alpha ? 4 : 3;

    // A photo-like texture: gradients, rings and fine noise, so palettes must be reduced.
    std::vector<unsigned char> px(size_t(side) * side * channels);
    std::mt19937 rng(1);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            unsigned char* p = &px[(size_t(y) * side + x) * channels];
            const double r = std::hypot(x - side * 0.4, y - side * 0.6);
            const int v[4] = {255 * x / side, int(127.5 + 127.5 * std::sin(r / 9.0)), 255 * y / side,
                              255 * (x + y) / (2 * side)};
            for (int c = 0; c < channels; ++c) p[c] = (unsigned char)std::min(255, std::max(0, v[c] + int(rng() % 17) - 8));
        }
    int size = 0;
    unsigned char* png = stbi_write_png_to_mem(px.data(), side * channels, side, side, channels, &size);
    const std::string bytes(reinterpret_cast<const char*>(png), size_t(size));
    std::free(png);

    const auto start = std::chrono::steady_clock::now();
    const std::string crn = QUVA::compressToCrn(bytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("crn %dx%d %s: png %zu bytes -> crn %zu bytes\n", side, side, alpha ? "DXT5" : "DXT1", bytes.size(),
                crn.size());
    std::printf("wall %.3f s, %.2f Mpixel/s, peak RSS %.1f MiB\n", seconds, double(side) * side / seconds / 1e6,
                usage.ru_maxrss / 1024.0);
    return crn.empty() ? 1 : 0;
}
