#pragma once
// The four palettes of a CRN file (colour endpoints, colour selectors, alpha endpoints, alpha
// selectors) and the palette index of every block. Exact when the distinct entries of a kind fit
// 8192; otherwise clustered (k-d tree, weighted by use) and refined, which is lossy.

#include <cstdint>
#include <vector>

#include "image/CrnEncoder.h"

namespace QUVA {
namespace crn {

// One palette: its entries (in file order) and the palette index of every block.
struct Palette {
    std::vector<uint64_t> entries;
    std::vector<uint32_t> index;  // per block, over all levels in order
    bool reduced = false;         // entries are cluster centres, not the blocks' own
};

// Palettes of every kind over all levels (alpha kinds only for DXT5), with selectors refitted
// where endpoints were reduced. The chain must be valid.
void buildPalettes(const DxtMipChain& chain, Palette palettes[4]);

// The blocks a file with these palettes holds.
DxtMipChain storedChain(const DxtMipChain& chain, const Palette palettes[4]);

}  // namespace crn
}  // namespace QUVA
