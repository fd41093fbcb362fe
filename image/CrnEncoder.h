#pragma once
// CRN texture files (crunch's container: DXT1 or DXT5 blocks with a full mip chain, palettised and
// Huffman-coded), written by our own encoder. Viewers read them as "image/crn".

#include <cstdint>
#include <string>
#include <vector>

namespace QUVA {

// DXT blocks of a mip chain. Level i is max(1, width >> i) x max(1, height >> i) pixels; its blocks
// run row by row, ceil(w / 4) x ceil(h / 4) of them, 8 bytes each for DXT1, 16 for DXT5 (alpha
// block, then colour block). Little-endian DXT, as GPUs take it.
struct DxtMipChain {
    int32_t width = 0;
    int32_t height = 0;
    bool alpha = false;  // DXT5 when true, DXT1 otherwise
    std::vector<std::vector<uint8_t>> levels;
};

// RGBA8 pixels (top row first, width x height, each side >= 1) -> DXT blocks of the full mip chain
// down to 1 x 1 (at most 16 levels). Mips are filtered in linear light (gamma 2.2) with a Kaiser
// window. Uses at most 4 threads of its own and has joined them on return.
DxtMipChain makeDxtMipChain(const uint8_t* rgba, int32_t width, int32_t height, bool alpha);

// The chain as a CRN file. Chains whose distinct colour endpoints, colour selectors, alpha endpoints
// and alpha selectors each fit 8192 entries are stored bit-exactly; larger sets are reduced to 8192
// entries first (lossy). `stored`, when given, receives the blocks the file holds. Empty when the
// chain cannot be a CRN file (sides outside 1..4096, level count or sizes inconsistent).
std::string writeCrn(const DxtMipChain& chain, DxtMipChain* stored = nullptr);

// PNG or JPEG bytes of a tile texture -> CRN file bytes: DXT5 when the image has an alpha channel,
// DXT1 otherwise, with generated mipmaps. Empty on failure (not an image, side above 4096), with an
// ERROR logged. Safe to call from several threads at once.
std::string compressToCrn(const std::string& bytes);

}  // namespace QUVA
