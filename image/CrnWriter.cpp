/*
 * Turns a validated DXT1 or DXT5 mip chain into a CRN byte string. writeCrn builds the palettes
 * and per-block indices, turns each level into chunk-encoding and index-delta symbols, and counts
 * those symbols across all levels so that one Huffman table per kind serves every level. It then
 * appends the palette streams, the tables stream and the level streams after a fixed big-endian
 * header, and patches offsets into that header as each section lands. BitWriter and HuffmanTable
 * serve every stream, and a table is written with makeTable before any symbol is coded with it. An
 * empty string means the chain was invalid or a section overflowed its header field.
 */
#include "image/CrnEncoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <queue>

#include "image/CrnCommon.h"
#include "image/CrnPalette.h"

// The CRN container (crunch's format, Binomial dialect): big-endian header with CRC-16s, four
// palettes (colour endpoints/selectors, alpha endpoints/selectors) delta-coded, a tables stream of
// static Huffman tables, then one stream per level of 2x2-block chunks indexing the palettes.

namespace QUVA {
namespace {

using crn::buildPalettes;
using crn::kAlphaToLinear;
using crn::kColourToLinear;
using crn::kMaxSide;
using crn::levelCount;
using crn::levelSide;
using crn::Palette;
using crn::storedChain;

// ---------------------------------------------------------------------------------------------
// Bit streams and static Huffman tables (MSB first, canonical codes).

class BitWriter {
public:
    // Appends the low `bits` of value, most significant bit first, and moves each whole byte out
    // from the top of acc_ as soon as 8 bits are pending, so fewer than 8 stay behind; callers
    // here pass at most 16 bits.
    void put(uint32_t value, int bits) {
        acc_ = (acc_ << bits) | (value & ((1u << bits) - 1));
        used_ += bits;
        while (used_ >= 8) {
            used_ -= 8;
            bytes_.push_back(uint8_t(acc_ >> used_));
        }
    }
    // Zero-padded to a byte; never empty (the reader refuses empty streams).
    std::vector<uint8_t> finish() {
        // The pad bits are zeros.
        if (used_ > 0) put(0, 8 - used_);
        if (bytes_.empty()) bytes_.push_back(0);
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
    // Only the low used_ bits are still pending; the bits above them were already emitted.
    uint64_t acc_ = 0;
    int used_ = 0;
};

// Code lengths (<= maxLen) for the frequencies; a lone used symbol gets length 1.
std::vector<uint8_t> huffmanLengths(std::vector<uint64_t> freq, int maxLen) {
    const size_t n = freq.size();
    std::vector<uint8_t> lengths(n, 0);
    std::vector<uint32_t> used;
    for (size_t i = 0; i < n; ++i)
        if (freq[i]) used.push_back(uint32_t(i));
    // No used symbol leaves every length at 0; one used symbol still needs a 1-bit code so it can
    // be sent.
    if (used.empty()) return lengths;
    if (used.size() == 1) {
        lengths[used[0]] = 1;
        return lengths;
    }
    // Builds a Huffman tree over the used symbols with a min-heap; for example, frequencies
    // 1,1,2,4,8 give depths 4,4,3,2,1.
    for (;;) {
        // Nodes: leaves 0..u-1, then inner nodes; parent links give depths.
        const size_t u = used.size();
        // The tree has 2u-1 nodes, and the root is the last one at 2u-2; its parent slot is never
        // read.
        std::vector<uint32_t> parent(2 * u - 1, 0);
        using Item = std::pair<uint64_t, uint32_t>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        for (size_t i = 0; i < u; ++i) heap.push({freq[used[i]], uint32_t(i)});
        uint32_t next = uint32_t(u);
        while (heap.size() > 1) {
            const Item a = heap.top();
            heap.pop();
            const Item b = heap.top();
            heap.pop();
            parent[a.second] = parent[b.second] = next;
            heap.push({a.first + b.first, next++});
        }
        std::vector<uint8_t> depth(2 * u - 1, 0);
        // Each parent has a larger index than its children, so walking down from 2u-3 always finds
        // the parent's depth already set; the root keeps depth 0.
        for (size_t i = 2 * u - 2; i-- > 0;) depth[i] = uint8_t(depth[parent[i]] + 1);
        int longest = 0;
        for (size_t i = 0; i < u; ++i) longest = std::max<int>(longest, depth[i]);
        if (longest <= maxLen) {
            for (size_t i = 0; i < u; ++i) lengths[used[i]] = depth[i];
            return lengths;
        }
        // Halving rounds up, so a used frequency never drops to 0; repeated passes pull the
        // frequencies together and flatten the tree.
        for (uint32_t s : used) freq[s] = (freq[s] + 1) / 2;  // flatten until the depth fits
    }
}

struct HuffmanTable {
    std::vector<uint8_t> lengths;
    std::vector<uint16_t> codes;

    // Canonical codes: codes of one length run consecutively in symbol order, and each length
    // starts at (first + count of the previous length) << 1; lengths {2,1,3,3} give first[2]=2 and
    // first[3]=6, so the codes are 10, 0, 110, 111.
    explicit HuffmanTable(std::vector<uint8_t> l) : lengths(std::move(l)), codes(lengths.size(), 0) {
        uint32_t count[17] = {}, first[17] = {};
        for (uint8_t len : lengths) ++count[len];
        count[0] = 0;
        for (int len = 2; len <= 16; ++len) first[len] = (first[len - 1] + count[len - 1]) << 1;
        for (size_t s = 0; s < lengths.size(); ++s)
            if (lengths[s]) codes[s] = uint16_t(first[lengths[s]]++);
    }
    // Only symbols counted in the frequencies that built the table have a nonzero length.
    void send(BitWriter& out, uint32_t symbol) const { out.put(codes[symbol], lengths[symbol]); }
};

// Order in which the code-length alphabet's own lengths are sent.
constexpr int kCodeLengthOrder[21] = {17, 18, 19, 20, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15, 16};

// Sends a table's code lengths: count, the code-length alphabet, then run-length coded lengths.
void sendTable(BitWriter& out, const std::vector<uint8_t>& lengths) {
    // Trailing unused symbols are trimmed; the reader learns the count n from the 14-bit field.
    size_t n = lengths.size();
    while (n > 0 && lengths[n - 1] == 0) --n;

    struct Code {
        int symbol, extra, extraBits;
    };
    std::vector<Code> codes;
    // Run-length codes: 0..16 are literal lengths, 17 is 3..10 zeros, 18 is 11..138 zeros, 19
    // repeats the current nonzero length 3..6 more times and 20 repeats it 7..70 more times; 140
    // zeros become 18(+127) then two literal zeros, and twelve 5s become 5 then 20(+4).
    for (size_t i = 0; i < n;) {
        const int v = lengths[i];
        size_t run = 1;
        while (i + run < n && lengths[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                const size_t k = std::min<size_t>(run, 138);
                codes.push_back({18, int(k - 11), 7});
                run -= k;
            }
            if (run >= 3) {
                codes.push_back({17, int(run - 3), 3});
                run = 0;
            }
        } else {
            codes.push_back({v, 0, 0});
            --run;
            while (run >= 7) {
                const size_t k = std::min<size_t>(run, 70);
                codes.push_back({20, int(k - 7), 6});
                run -= k;
            }
            if (run >= 3) {
                codes.push_back({19, int(run - 3), 2});
                run = 0;
            }
        }
        for (; run > 0; --run) codes.push_back({v, 0, 0});
    }

    std::vector<uint64_t> freq(21, 0);
    for (const Code& c : codes) ++freq[c.symbol];
    // The code-length alphabet's own lengths are capped at 7 so each one fits the 3-bit field
    // below.
    const HuffmanTable alphabet(huffmanLengths(freq, 7));
    // k is one past the last position in kCodeLengthOrder with a nonzero length, so trailing zero
    // lengths are not sent; at least one entry is always written.
    int k = 0;
    for (int i = 0; i < 21; ++i)
        if (alphabet.lengths[kCodeLengthOrder[i]]) k = i + 1;
    out.put(uint32_t(n), 14);
    out.put(uint32_t(std::max(k, 1)), 5);
    for (int i = 0; i < std::max(k, 1); ++i) out.put(alphabet.lengths[kCodeLengthOrder[i]], 3);
    for (const Code& c : codes) {
        alphabet.send(out, uint32_t(c.symbol));
        if (c.extraBits) out.put(uint32_t(c.extra), c.extraBits);
    }
}

// A table built from frequencies and sent at once.
HuffmanTable makeTable(BitWriter& out, const std::vector<uint64_t>& freq, int maxLen) {
    HuffmanTable table(huffmanLengths(freq, maxLen));
    sendTable(out, table.lengths);
    return table;
}

// ---------------------------------------------------------------------------------------------
// Palette streams: entries delta-coded against the previous entry.

std::vector<uint8_t> colourEndpointStream(const std::vector<uint64_t>& entries) {
    std::vector<uint32_t> syms;
    std::vector<uint64_t> freq5(32, 0), freq6(64, 0);
    int prev[6] = {};
    for (uint64_t e : entries) {
        for (int k = 0; k < 2; ++k) {
            const uint32_t c = uint32_t(e >> (16 * k)) & 0xFFFF;
            const int v[3] = {int(c >> 11) & 31, int(c >> 5) & 63, int(c) & 31};
            for (int j = 0; j < 3; ++j) {
                const int mod = j == 1 ? 64 : 32;
                const uint32_t s = uint32_t((v[j] - prev[k * 3 + j] + mod) % mod);
                prev[k * 3 + j] = v[j];
                syms.push_back(s);
                ++(j == 1 ? freq6 : freq5)[s];
            }
        }
    }
    BitWriter out;
    const HuffmanTable t5 = makeTable(out, freq5, 15);
    const HuffmanTable t6 = makeTable(out, freq6, 15);
    // The symbols run red, green, blue in turn, so position i%3==1 is always green and uses the
    // 64-symbol table.
    for (size_t i = 0; i < syms.size(); ++i) ((i % 3 == 1) ? t6 : t5).send(out, syms[i]);
    return out.finish();
}

// Selector entries: per pixel pair, the changes of line position against the previous entry.
std::vector<uint8_t> selectorStream(const std::vector<uint64_t>& entries, bool alpha) {
    const int bits = alpha ? 3 : 2, range = alpha ? 7 : 3, base = 2 * range + 1;
    const int* toLinear = alpha ? kAlphaToLinear : kColourToLinear;
    std::vector<uint32_t> syms;
    std::vector<uint64_t> freq(size_t(base * base), 0);
    int prev[16] = {};
    for (uint64_t e : entries) {
        int cur[16];
        for (int i = 0; i < 16; ++i) cur[i] = toLinear[(e >> (bits * i)) & ((1u << bits) - 1)];
        for (int j = 0; j < 8; ++j) {
            const uint32_t s = uint32_t((cur[2 * j] - prev[2 * j] + range) + base * (cur[2 * j + 1] - prev[2 * j + 1] + range));
            syms.push_back(s);
            ++freq[s];
        }
        std::copy(cur, cur + 16, prev);
    }
    BitWriter out;
    const HuffmanTable table = makeTable(out, freq, 15);
    for (uint32_t s : syms) table.send(out, s);
    return out.finish();
}

// The two 8-bit alpha endpoints sit in the low 16 bits, and each is coded as its difference from
// the previous entry modulo 256.
std::vector<uint8_t> alphaEndpointStream(const std::vector<uint64_t>& entries) {
    std::vector<uint32_t> syms;
    std::vector<uint64_t> freq(256, 0);
    int prev[2] = {};
    for (uint64_t e : entries) {
        for (int k = 0; k < 2; ++k) {
            const int v = int(e >> (8 * k)) & 0xFF;
            const uint32_t s = uint32_t((v - prev[k] + 256) % 256);
            prev[k] = v;
            syms.push_back(s);
            ++freq[s];
        }
    }
    BitWriter out;
    const HuffmanTable table = makeTable(out, freq, 15);
    for (uint32_t s : syms) table.send(out, s);
    return out.finish();
}

// ---------------------------------------------------------------------------------------------
// Level streams: 2x2-block chunks in serpentine order, index deltas per kind.

// Tile of each block (TL, TR, BL, BR) for the eight chunk encodings, and their tile counts.
constexpr int kChunkTiles[8][4] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 2},
                                   {1, 2, 0, 0}, {0, 1, 0, 2}, {1, 0, 2, 0}, {0, 1, 2, 3}};
// Each row of kChunkTiles uses exactly the tiles 0..count-1.
constexpr int kChunkTileCount[8] = {1, 2, 2, 3, 3, 3, 3, 4};

// kChunk's alphabet is the packed encodings of three chunks; each other kind's value indexes
// palettes[kind-1] and refs.ref[kind-1].
enum Kind { kChunk, kColourEndpoint, kColourSelector, kAlphaEndpoint, kAlphaSelector, kKinds };

struct Symbol {
    uint8_t kind;
    uint32_t value;
};

struct BlockRefs {
    std::vector<uint32_t> ref[4];  // palette index per block, by kind - 1
};

// Symbols of one level; blocks of the level start at `offset` in refs.
std::vector<Symbol> levelSymbols(const BlockRefs& refs, size_t offset, int w, int h, bool alpha,
                                 const size_t paletteSize[kKinds]) {
    // Blocks are 4x4 pixels and chunks are 2x2 blocks; for example, 20x12 pixels gives 5x3 blocks
    // and 3x2 chunks.
    const int bx = (w + 3) / 4, by = (h + 3) / 4, cx = (bx + 1) / 2, cy = (by + 1) / 2;
    struct Chunk {
        size_t blocks[4];
        int encoding;
    };
    std::vector<Chunk> chunks;
    chunks.reserve(size_t(cx) * cy);
    for (int y = 0; y < cy; ++y) {
        for (int i = 0; i < cx; ++i) {
            // Odd chunk rows run right to left, so each chunk in the sequence sits next to the one
            // before it.
            const int x = (y & 1) ? cx - 1 - i : i;
            Chunk c{};
            for (int k = 0; k < 4; ++k) {
                // Blocks past the edge repeat the edge block: coded, dropped by the reader.
                const int px = std::min(2 * x + (k & 1), bx - 1), py = std::min(2 * y + (k >> 1), by - 1);
                // Bit 0 of k picks the column and bit 1 the row, which matches the TL, TR, BL, BR
                // order of kChunkTiles.
                c.blocks[k] = offset + size_t(py) * bx + px;
            }
            // Blocks can share a tile only if their colour endpoint index matches and, for DXT5,
            // their alpha endpoint index also matches; selectors are always sent per block.
            auto same = [&](int a, int b) {
                const size_t A = c.blocks[a], B = c.blocks[b];
                return refs.ref[0][A] == refs.ref[0][B] && (!alpha || refs.ref[2][A] == refs.ref[2][B]);
            };
            // Takes the first encoding whose shared tiles all match; encoding 7 has four distinct
            // tiles and is taken when none of the others fits. When only TL and TR match,
            // encodings 0 to 2 fail and 3 is chosen.
            for (c.encoding = 0; c.encoding < 7; ++c.encoding) {
                bool ok = true;
                for (int a = 0; a < 4 && ok; ++a)
                    for (int b = a + 1; b < 4 && ok; ++b)
                        if (kChunkTiles[c.encoding][a] == kChunkTiles[c.encoding][b]) ok = same(a, b);
                if (ok) break;
            }
            chunks.push_back(c);
        }
    }

    std::vector<Symbol> syms;
    syms.reserve(chunks.size() * (alpha ? 18 : 9));
    // Each kind's previous index starts at 0 for every level and carries across the level's
    // chunks.
    uint32_t prev[kKinds] = {};
    // The difference is taken modulo the palette size, so it stays in 0..size-1 to fit the
    // frequency arrays; with size 100, previous 95 and index 3 it gives 8.
    auto delta = [&](Kind kind, uint32_t index) {
        const uint32_t size = uint32_t(paletteSize[kind]);
        syms.push_back({uint8_t(kind), (index + size - prev[kind]) % size});
        prev[kind] = index;
    };
    for (size_t i = 0; i < chunks.size(); ++i) {
        // Every third chunk is preceded by one symbol packing the encodings of the next three
        // chunks, 3 bits each with the first lowest, so the value is below 512; the last group may
        // hold fewer.
        if (i % 3 == 0) {
            uint32_t group = 0;
            for (size_t j = 0; j < 3 && i + j < chunks.size(); ++j) group += uint32_t(chunks[i + j].encoding) << (3 * j);
            syms.push_back({kChunk, group});
        }
        const Chunk& c = chunks[i];
        const int tiles = kChunkTileCount[c.encoding];
        auto tileBlock = [&](int t) {
            for (int k = 0; k < 4; ++k)
                if (kChunkTiles[c.encoding][k] == t) return c.blocks[k];
            return c.blocks[0];
        };
        // Per chunk, alpha endpoints come first, then colour endpoints, one per tile, then for
        // each block its alpha selector before its colour selector; this order is part of the
        // stream layout.
        if (alpha)
            for (int t = 0; t < tiles; ++t) delta(kAlphaEndpoint, refs.ref[2][tileBlock(t)]);
        for (int t = 0; t < tiles; ++t) delta(kColourEndpoint, refs.ref[0][tileBlock(t)]);
        for (int k = 0; k < 4; ++k) {
            if (alpha) delta(kAlphaSelector, refs.ref[3][c.blocks[k]]);
            delta(kColourSelector, refs.ref[1][c.blocks[k]]);
        }
    }
    return syms;
}

// ---------------------------------------------------------------------------------------------
// Container.

uint16_t crc16(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 8;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    }
    return uint16_t(~crc & 0xFFFF);
}

// Overwrites bytes already in s, so the caller must have sized s beforehand.
void putBE(std::string& s, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) s[at + i] = char((value >> (8 * (bytes - 1 - i))) & 0xFF);
}

// Both sides must be in 1..kMaxSide, the level count must be in 1..levelCount, and each level's
// size must equal its block count times 8 (DXT1) or 16 (DXT5); a 20x12 DXT1 top level needs 5*3*8
// = 120 bytes.
bool chainIsValid(const DxtMipChain& chain) {
    if (chain.width < 1 || chain.height < 1 || chain.width > kMaxSide || chain.height > kMaxSide) return false;
    if (chain.levels.empty() || int(chain.levels.size()) > levelCount(chain.width, chain.height)) return false;
    const size_t bytes = chain.alpha ? 16 : 8;
    for (size_t i = 0; i < chain.levels.size(); ++i) {
        const size_t w = size_t(levelSide(chain.width, int(i))), h = size_t(levelSide(chain.height, int(i)));
        if (chain.levels[i].size() != ((w + 3) / 4) * ((h + 3) / 4) * bytes) return false;
    }
    return true;
}

}  // namespace

std::string writeCrn(const DxtMipChain& chain, DxtMipChain* stored) {
    if (!chainIsValid(chain)) return {};
    const bool alpha = chain.alpha;

    // 1. Palettes (exact when they fit) and the palette index of every block.
    Palette palettes[4];
    buildPalettes(chain, palettes);
    BlockRefs refs;
    // For DXT1 only the colour kinds are filled; levelSymbols reads ref[2] and ref[3] only when
    // alpha is set.
    for (int k = 0; k < (alpha ? 4 : 2); ++k) refs.ref[k] = palettes[k].index;
    // 512 is the size of the chunk alphabet: three 3-bit encodings.
    size_t paletteSize[kKinds] = {512, palettes[0].entries.size(), palettes[1].entries.size(),
                                  palettes[2].entries.size(), palettes[3].entries.size()};

    // 2. Level symbols and their statistics, shared by all levels.
    std::vector<std::vector<Symbol>> levelSyms;
    std::vector<uint64_t> freq[kKinds];
    // The frequencies are pooled across all levels, so each kind gets one table for the whole
    // file.
    for (int k = 0; k < kKinds; ++k) freq[k].assign(paletteSize[k], 0);
    size_t offset = 0;
    for (size_t i = 0; i < chain.levels.size(); ++i) {
        const int w = levelSide(chain.width, int(i)), h = levelSide(chain.height, int(i));
        levelSyms.push_back(levelSymbols(refs, offset, w, h, alpha, paletteSize));
        for (const Symbol& s : levelSyms.back()) ++freq[s.kind][s.value];
        // offset moves past this level's blocks; 120 bytes of DXT1 is 15 blocks.
        offset += chain.levels[i].size() / (alpha ? 16 : 8);
    }

    // 3. Streams: palettes, tables, levels.
    std::vector<std::vector<uint8_t>> paletteStreams;
    paletteStreams.push_back(colourEndpointStream(palettes[0].entries));
    paletteStreams.push_back(selectorStream(palettes[1].entries, false));
    if (alpha) {
        paletteStreams.push_back(alphaEndpointStream(palettes[2].entries));
        paletteStreams.push_back(selectorStream(palettes[3].entries, true));
    }
    BitWriter tableWriter;
    std::vector<HuffmanTable> tables;
    // The tables are indexed by Kind, so tables[s.kind] finds them: three for DXT1, which never
    // emits alpha kinds, and five for DXT5; codes may be up to 16 bits long.
    for (int k = 0; k < (alpha ? kKinds : kAlphaEndpoint); ++k) tables.push_back(makeTable(tableWriter, freq[k], 16));
    const std::vector<uint8_t> tableStream = tableWriter.finish();
    // The size of the tables stream has to fit its 2-byte header field.
    if (tableStream.size() > 0xFFFF) return {};
    std::vector<std::vector<uint8_t>> levelStreams;
    for (const auto& syms : levelSyms) {
        BitWriter out;
        for (const Symbol& s : syms) tables[s.kind].send(out, s.value);
        levelStreams.push_back(out.finish());
    }

    // 4. Header, sections, offsets, then the data CRC and the header CRC over it.
    const size_t levels = chain.levels.size(), headerSize = 70 + 4 * levels;
    std::string file(headerSize, '\0');
    file[0] = 'H';
    file[1] = 'x';
    // Header layout: 0-1 signature, 2-3 header size, 4-5 header CRC, 6-9 file size, 10-11 data
    // CRC, 12-15 width and height, 16 level count, 17 faces, 18 format.
    putBE(file, 2, headerSize, 2);
    putBE(file, 12, uint64_t(chain.width), 2);
    putBE(file, 14, uint64_t(chain.height), 2);
    file[16] = char(levels);
    file[17] = 1;                   // faces
    file[18] = char(alpha ? 2 : 0);  // DXT5 or DXT1
    // Each palette has an 8-byte slot from byte 33 holding a 3-byte offset, a 3-byte size and a
    // 2-byte entry count; DXT1 leaves the alpha slots zero, and offsets must stay below 2^24.
    for (size_t p = 0; p < paletteStreams.size(); ++p) {
        if (file.size() + paletteStreams[p].size() >= (1u << 24)) return {};
        putBE(file, 33 + 8 * p, file.size(), 3);
        putBE(file, 36 + 8 * p, paletteStreams[p].size(), 3);
        putBE(file, 39 + 8 * p, palettes[p].entries.size(), 2);
        file.append(paletteStreams[p].begin(), paletteStreams[p].end());
    }
    if (file.size() >= (1u << 24)) return {};
    // The tables stream's size goes at byte 65 and its 3-byte offset at byte 67.
    putBE(file, 65, tableStream.size(), 2);
    putBE(file, 67, file.size(), 3);
    file.append(tableStream.begin(), tableStream.end());
    for (size_t i = 0; i < levels; ++i) {
        if (file.size() > 0xFFFFFFFFu) return {};
        // Each level's 4-byte offset goes at byte 70 + 4*i.
        putBE(file, 70 + 4 * i, file.size(), 4);
        file.append(levelStreams[i].begin(), levelStreams[i].end());
    }
    if (file.size() > 0xFFFFFFFFu) return {};
    // The data CRC at byte 10 must be written before the header CRC, because the header CRC covers
    // bytes 6 onward, byte 10 included.
    putBE(file, 6, file.size(), 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
    putBE(file, 10, crc16(bytes + headerSize, file.size() - headerSize), 2);
    putBE(file, 4, crc16(bytes + 6, headerSize - 6), 2);

    // stored is filled only on success; each earlier empty return leaves it untouched.
    if (stored) *stored = storedChain(chain, palettes);
    return file;
}


}  // namespace QUVA
