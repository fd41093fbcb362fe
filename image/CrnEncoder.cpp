#include "image/CrnEncoder.h"

#include <glog/logging.h>
#include <stb_dxt.h>
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "image/CrnCommon.h"

namespace QUVA {

namespace {

using crn::kMaxSide;
using crn::levelCount;
using crn::levelSide;
using crn::parallelFor;

struct StbiFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// ---------------------------------------------------------------------------------------------
// Mipmaps: separable Kaiser-windowed sinc resampling of linear-light RGBA floats.

struct FloatImage {
    int w = 0, h = 0;
    std::vector<float> px;  // 4 per pixel; RGB linear light, A as is, in [0, 1]
};

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-12 * sum) break;
    }
    return sum;
}

// Kaiser-windowed sinc over [-3, 3] (alpha 4), the mip filter.
double kaiser(double x) {
    constexpr double kSupport = 3, kAlpha = 4, kPi = 3.14159265358979323846;
    x = std::fabs(x);
    if (x >= kSupport) return 0;
    const double r = x / kSupport;
    const double window = besselI0(kAlpha * std::sqrt(1 - r * r)) / besselI0(kAlpha);
    const double sinc = x < 1e-6 ? 1.0 : std::sin(kPi * x) / (kPi * x);
    return sinc * window;
}

struct Contributors {
    std::vector<int> first, count;
    std::vector<float> weights;  // per destination: `count` weights, padded to `stride`
    int stride = 0;
};

// Weights taking src samples to dst samples; edge samples clamp. Blurriness below 1 sharpens.
Contributors contributors(int src, int dst) {
    constexpr double kBlur = 0.9, kSupport = 3;
    const double scale = double(src) / dst;
    const double width = std::max(1.0, scale) * kBlur;
    Contributors c;
    c.stride = static_cast<int>(std::ceil(kSupport * width)) * 2 + 2;
    c.first.resize(dst);
    c.count.resize(dst);
    c.weights.assign(size_t(dst) * c.stride, 0.f);
    std::vector<double> w(c.stride);
    for (int d = 0; d < dst; ++d) {
        const double center = (d + 0.5) * scale - 0.5;
        const int lo = static_cast<int>(std::ceil(center - kSupport * width));
        const int hi = std::min(lo + c.stride - 1, static_cast<int>(std::floor(center + kSupport * width)));
        double sum = 0;
        for (int s = lo; s <= hi; ++s) sum += (w[s - lo] = kaiser((s - center) / width));
        if (std::fabs(sum) < 1e-9) {  // degenerate: take the nearest sample
            std::fill(w.begin(), w.end(), 0.0);
            w[std::clamp(static_cast<int>(std::lround(center)) - lo, 0, hi - lo)] = 1;
            sum = 1;
        }
        c.first[d] = lo;
        c.count[d] = hi - lo + 1;
        for (int s = 0; s <= hi - lo; ++s) c.weights[size_t(d) * c.stride + s] = float(w[s] / sum);
    }
    return c;
}

// Horizontal pass: srcW x srcH -> w x srcH. row(y, scratch) gives source row y as linear floats;
// a width that stays is copied unfiltered.
template <typename Row>
FloatImage resampleRows(int srcW, int srcH, int w, Row row) {
    const Contributors cx = contributors(srcW, w);
    FloatImage dst{w, srcH, std::vector<float>(size_t(w) * srcH * 4)};
    parallelFor(size_t(srcH), [&](size_t y) {
        std::vector<float> scratch(size_t(srcW) * 4);
        const float* in = row(y, scratch.data());
        float* out = &dst.px[y * w * 4];
        if (srcW == w) {
            std::copy(in, in + size_t(w) * 4, out);
            return;
        }
        for (int x = 0; x < w; ++x) {
            float acc[4] = {0, 0, 0, 0};
            const float* wt = &cx.weights[size_t(x) * cx.stride];
            for (int k = 0; k < cx.count[x]; ++k) {
                const float* p = in + std::clamp(cx.first[x] + k, 0, srcW - 1) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += wt[k] * p[c];
            }
            for (int c = 0; c < 4; ++c) out[x * 4 + c] = std::clamp(acc[c], 0.f, 1.f);
        }
    });
    return dst;
}

// Vertical pass: w x src.h -> w x h, whole rows at a time.
FloatImage resampleColumns(const FloatImage& src, int h) {
    if (src.h == h) return src;
    const int w = src.w;
    const Contributors cy = contributors(src.h, h);
    FloatImage dst{w, h, std::vector<float>(size_t(w) * h * 4)};
    parallelFor(size_t(h), [&](size_t y) {
        float* out = &dst.px[y * w * 4];
        const float* wt = &cy.weights[y * cy.stride];
        for (int k = 0; k < cy.count[y]; ++k) {
            const float* row = &src.px[size_t(std::clamp(cy.first[y] + k, 0, src.h - 1)) * w * 4];
            for (int i = 0; i < w * 4; ++i) out[i] += wt[k] * row[i];
        }
        for (int i = 0; i < w * 4; ++i) out[i] = std::clamp(out[i], 0.f, 1.f);
    });
    return dst;
}

// The next level from this one; a side that keeps its size is left unfiltered.
FloatImage resample(const FloatImage& src, int w, int h) {
    if (src.w == w && src.h == h) return src;
    auto row = [&](size_t y, float*) { return &src.px[y * src.w * 4]; };
    return resampleColumns(resampleRows(src.w, src.h, w, row), h);
}

// Level 1 straight from the 8-bit pixels, converted to linear light row by row.
FloatImage resampleBytes(const uint8_t* rgba, int srcW, int srcH, int w, int h) {
    float lut[256];
    for (int i = 0; i < 256; ++i) lut[i] = static_cast<float>(std::pow(i / 255.0, 2.2));
    auto row = [&](size_t y, float* scratch) {
        const uint8_t* in = rgba + y * size_t(srcW) * 4;
        for (size_t i = 0; i < size_t(srcW); ++i) {
            for (int c = 0; c < 3; ++c) scratch[i * 4 + c] = lut[in[i * 4 + c]];
            scratch[i * 4 + 3] = in[i * 4 + 3] / 255.f;
        }
        return static_cast<const float*>(scratch);
    };
    return resampleColumns(resampleRows(srcW, srcH, w, row), h);
}

std::vector<uint8_t> toBytes(const FloatImage& img) {
    std::vector<uint8_t> out(img.px.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const float v = (i % 4 == 3) ? img.px[i] : std::pow(img.px[i], 1.f / 2.2f);
        out[i] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255.f));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// DXT blocks of one level.

// Equal endpoints make every index the same colour (or alpha) except the punch-through ones:
// zero selectors say the same thing safely in every decoding mode and share palette entries.
void normaliseBlock(uint8_t* block, bool alpha) {
    if (alpha) {
        if (block[0] == block[1]) std::memset(block + 2, 0, 6);
        block += 8;
    }
    if (block[0] == block[2] && block[1] == block[3]) std::memset(block + 4, 0, 4);
}

std::vector<uint8_t> compressLevel(const uint8_t* rgba, int w, int h, bool alpha) {
    const int bw = (w + 3) / 4, bh = (h + 3) / 4, bytes = alpha ? 16 : 8;
    std::vector<uint8_t> blocks(size_t(bw) * bh * bytes);
    parallelFor(size_t(bh), [&](size_t by) {
        uint8_t src[64];
        for (int bx = 0; bx < bw; ++bx) {
            for (int y = 0; y < 4; ++y) {
                const int sy = std::min(int(by) * 4 + y, h - 1);  // edge replication pads the block
                for (int x = 0; x < 4; ++x) {
                    const int sx = std::min(bx * 4 + x, w - 1);
                    std::memcpy(src + (y * 4 + x) * 4, rgba + (size_t(sy) * w + sx) * 4, 4);
                    if (!alpha) src[(y * 4 + x) * 4 + 3] = 255;
                }
            }
            uint8_t* out = &blocks[(by * bw + bx) * bytes];
            stb_compress_dxt_block(out, src, alpha ? 1 : 0, STB_DXT_HIGHQUAL);
            normaliseBlock(out, alpha);
        }
    });
    return blocks;
}

}  // namespace

DxtMipChain makeDxtMipChain(const uint8_t* rgba, int32_t width, int32_t height, bool alpha) {
    DxtMipChain chain{width, height, alpha, {}};
    if (!rgba || width < 1 || height < 1) return chain;
    const int levels = levelCount(width, height);
    chain.levels.push_back(compressLevel(rgba, width, height, alpha));
    FloatImage current;
    for (int i = 1; i < levels; ++i) {
        const int w = levelSide(width, i), h = levelSide(height, i);
        current = i == 1 ? resampleBytes(rgba, width, height, w, h) : resample(current, w, h);
        const std::vector<uint8_t> bytes = toBytes(current);
        chain.levels.push_back(compressLevel(bytes.data(), current.w, current.h, alpha));
    }
    return chain;
}

namespace {

// stb_image reports a failed allocation as "outofmem", or, when the allocation fails while it tells
// the formats apart, as an unknown type of what is plainly a PNG or JPEG file.
bool decoderRanOutOfMemory(const std::string& bytes) {
    const char* reason = stbi_failure_reason();
    if (!reason) return false;
    if (std::strcmp(reason, "outofmem") == 0) return true;
    const bool png = bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
    const bool jpeg = bytes.compare(0, 3, "\xff\xd8\xff") == 0;
    return std::strcmp(reason, "unknown image type") == 0 && (png || jpeg);
}

}  // namespace

std::string compressToCrn(const std::string& bytes) {
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, StbiFree> pixels;
    if (bytes.size() <= size_t(INT_MAX))
        pixels.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), int(bytes.size()),
                                           &width, &height, &channels, 4));
    if (!pixels) {
        // Out of memory is a failure of the tile, not an image that CRN cannot take.
        if (decoderRanOutOfMemory(bytes)) throw std::bad_alloc();
        LOG(ERROR) << "stbi_load_from_memory failed load image ";
        return {};
    }
    std::string crn;
    if (width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide) {
        // Grey+alpha files (2 channels) carry transparency too.
        const bool alpha = channels == 4 || channels == 2;
        crn = writeCrn(makeDxtMipChain(pixels.get(), width, height, alpha));
    }
    if (crn.empty()) LOG(ERROR) << "crn_compress failed";
    return crn;
}

}  // namespace QUVA
