/*
 * Parses a CRN byte string into its header fields and the DXT blocks of every level, throwing Fail
 * with a reason at the first inconsistency. readCrn checks the header and both CRCs, then decodes
 * the palettes, each from its own bit stream: a Huffman table read by receiveTable, followed by
 * delta-coded entries. A separate stream holds the chunk-encoding table and the index tables,
 * which must be read in a fixed order. Each level stream is then walked in chunks of 2x2 blocks
 * whose symbols are deltas into the palettes. BitReader reads most significant bit first, and
 * Decoder turns canonical code lengths into symbols.
 */
#pragma once
// An independent CRN reader for the tests: header, CRCs, palettes, Huffman tables and level streams,
// giving back the DXT blocks a file stores. Throws Fail on anything malformed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/CrnEncoder.h"

namespace crntest {

using QUVA::DxtMipChain;

// ------------------------------------------------------------------------------------------------
// The reader.

inline uint16_t crc16(const uint8_t* p, size_t n) {
    // CRC-16 with polynomial 0x1021, shifting the most significant bit first from an initial
    // 0xFFFF and inverting the result; the test for "123456789" pins all three choices.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return uint16_t(~crc);
}

// Thrown by value; the tests catch it and report `what` as a failure, so the remaining cases still
// run.
struct Fail {
    std::string what;
};

class BitReader {
public:
    // Empty streams are refused at once. Reads past the end give zeros, so a cut stream fails
    // later with an invalid code or a wrong value instead of reading outside the buffer.
    BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {
        if (n == 0) throw Fail{"empty stream"};
    }
    // The first bit read becomes the most significant, so bits(3) over the bits 1, 0, 1 gives 5.
    uint32_t bits(int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v = (v << 1) | bit();
        return v;
    }
    uint32_t bit() {
        const size_t byte = pos_ >> 3;
        // Within a byte, bit position 0 is the high bit.
        const uint32_t b = byte < n_ ? (p_[byte] >> (7 - (pos_ & 7))) & 1 : 0;  // zeros past the end
        ++pos_;
        return b;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Canonical Huffman code: count[len] is the number of codes of each length, and sorted lists
// symbols by length and then by value, which is the order in which codes are handed out.
struct Decoder {
    std::vector<uint8_t> lengths;
    int count[17] = {};
    std::vector<uint32_t> sorted;  // symbols by (length, symbol)

    explicit Decoder(std::vector<uint8_t> l) : lengths(std::move(l)) {
        // Kraft sum scaled by 2^16, where a code of length L uses 2^(16-L). Lengths {1,2,2} sum to
        // 32768+16384+16384 = 65536, a full code; anything above that cannot be a prefix code.
        // Incomplete codes pass here, and their unused bit patterns throw in decode.
        long kraft = 0;
        for (size_t s = 0; s < lengths.size(); ++s) {
            if (lengths[s] > 16) throw Fail{"code length above 16"};
            if (lengths[s]) ++count[lengths[s]], kraft += 1L << (16 - lengths[s]);
        }
        if (kraft > (1L << 16)) throw Fail{"lengths are no prefix code"};
        for (int len = 1; len <= 16; ++len)
            for (size_t s = 0; s < lengths.size(); ++s)
                if (lengths[s] == len) sorted.push_back(uint32_t(s));
    }
    // Reads one bit per length, and code - first is the rank among codes of that length. For
    // lengths {1,2,2}: bit 0 gives code 0 < count[1] = 1, so symbol 0. Bits 1 then 1 give first =
    // 2 and code = 3 at length 2, so rank 1 and sorted[1+1].
    uint32_t decode(BitReader& in) const {
        if (sorted.empty()) throw Fail{"symbol from an empty table"};
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 16; ++len) {
            code |= int(in.bit());
            if (code - first < count[len]) return sorted[size_t(index + code - first)];
            index += count[len];
            first = (first + count[len]) << 1;
            code <<= 1;
        }
        throw Fail{"invalid code"};
    }
};

// A table is a 14-bit symbol count (0 gives an empty table, whose decode throws), then a 5-bit
// count k and k 3-bit lengths for the code-length alphabet, placed at the symbols listed in
// `order`. Symbols 0 to 16 are literal lengths, 17 and 18 are runs of zeros (3 to 10 and 11 to
// 138), and 19 and 20 repeat the previous length (3 to 6 and 7 to 70).
inline Decoder receiveTable(BitReader& in) {
    static const int order[21] = {17, 18, 19, 20, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15, 16};
    const uint32_t n = in.bits(14);
    if (n == 0) return Decoder({});
    // The same cap of 8192 that readCrn puts on palette sizes.
    if (n > 8192) throw Fail{"table too large"};
    const uint32_t k = in.bits(5);
    if (k < 1 || k > 21) throw Fail{"bad code-length count"};
    std::vector<uint8_t> alphabet(21, 0);
    for (uint32_t i = 0; i < k; ++i) alphabet[size_t(order[i])] = uint8_t(in.bits(3));
    const Decoder lengthCodes(alphabet);
    std::vector<uint8_t> lengths;
    while (lengths.size() < n) {
        const uint32_t s = lengthCodes.decode(in);
        size_t run = 0;
        uint8_t value = 0;
        if (s <= 16) {
            lengths.push_back(uint8_t(s));
            continue;
        }
        if (s == 17) run = 3 + in.bits(3);
        else if (s == 18) run = 11 + in.bits(7);
        else {
            // Only a non-zero previous length may be repeated.
            if (lengths.empty() || lengths.back() == 0) throw Fail{"repeat without a previous length"};
            value = lengths.back();
            run = s == 19 ? 3 + in.bits(2) : 7 + in.bits(6);
        }
        // Runs must end exactly at n, so a run that overshoots throws instead of being cut short.
        if (lengths.size() + run > n) throw Fail{"run past the table"};
        lengths.insert(lengths.end(), run, value);
    }
    return Decoder(lengths);
}

struct CrnFile {
    // format stays -1 until a header is read.
    int width = 0, height = 0, levels = 0, faces = 0, format = -1;
    size_t headerSize = 0;
    size_t paletteSize[4] = {};
    std::vector<std::vector<uint8_t>> blocks;  // per level, as the reader reconstructs them
};

// Big-endian read of 1 to 8 bytes. The caller keeps at + bytes within f: readCrn reads only below
// 74 after checking size ≥ 74, and the level table lies below headerSize, which is at most the
// file size.
inline uint64_t be(const std::string& f, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | uint8_t(f[at + i]);
    return v;
}

inline CrnFile readCrn(const std::string& f) {
    CrnFile crn;
    const auto* bytes = reinterpret_cast<const uint8_t*>(f.data());
    // 74 is the smallest header: the 70 fixed bytes plus one 4-byte level offset.
    if (f.size() < 74 || f[0] != 'H' || f[1] != 'x') throw Fail{"no CRN signature"};
    crn.headerSize = be(f, 2, 2);
    if (crn.headerSize < 74 || crn.headerSize > f.size()) throw Fail{"bad header size"};
    // The stored total size must equal the real length, so trailing or missing bytes are caught
    // here.
    if (be(f, 6, 4) != f.size()) throw Fail{"data size differs from the file size"};
    // The header CRC covers bytes 6 to the end of the header, so it excludes its own field at 4.
    // The data CRC covers every byte after the header.
    if (be(f, 4, 2) != crc16(bytes + 6, crn.headerSize - 6)) throw Fail{"header CRC"};
    if (be(f, 10, 2) != crc16(bytes + crn.headerSize, f.size() - crn.headerSize)) throw Fail{"data CRC"};
    crn.width = int(be(f, 12, 2));
    crn.height = int(be(f, 14, 2));
    crn.levels = int(be(f, 16, 1));
    crn.faces = int(be(f, 17, 1));
    crn.format = int(be(f, 18, 1));
    if (crn.width < 1 || crn.width > 4096 || crn.height < 1 || crn.height > 4096) throw Fail{"bad size"};
    // The header grows by one 4-byte level offset per level, so 3 levels need exactly 82 bytes.
    if (crn.levels < 1 || crn.levels > 16 || crn.headerSize != size_t(70 + 4 * crn.levels)) throw Fail{"bad levels"};
    if (crn.faces != 1 || (crn.format != 0 && crn.format != 2)) throw Fail{"unexpected faces or format"};
    if (be(f, 19, 2) != 0) throw Fail{"flags set"};
    const bool alpha = crn.format == 2;

    // Each substream must start after the header and end within the file.
    auto stream = [&](size_t ofs, size_t size) {
        if (ofs < crn.headerSize || ofs + size > f.size()) throw Fail{"stream outside the file"};
        return BitReader(bytes + ofs, size);
    };

    // Palettes.
    std::vector<uint32_t> colourEndpoints, colourSelectors, alphaEndpoints;
    std::vector<uint64_t> alphaSelectors;
    // Each palette record is 8 bytes, from offset 33: a 3-byte stream offset, a 3-byte stream size
    // and a 2-byte entry count.
    for (int p = 0; p < 4; ++p) crn.paletteSize[p] = be(f, 39 + 8 * p, 2);
    if (crn.paletteSize[0] == 0 || crn.paletteSize[1] == 0) throw Fail{"no colour palettes"};
    // DXT5 needs both alpha palettes, and DXT1 must have neither.
    if (alpha != (crn.paletteSize[2] > 0) || alpha != (crn.paletteSize[3] > 0)) throw Fail{"alpha palettes vs format"};
    for (int p = 0; p < 4; ++p)
        if (crn.paletteSize[p] > 8192) throw Fail{"palette above 8192"};
    {
        BitReader in = stream(be(f, 33, 3), be(f, 36, 3));
        // t5 codes the 5-bit red and blue fields, t6 the 6-bit green. Each component is a running
        // sum wrapped to its width, so entries are coded against the previous one. The first
        // endpoint goes in the low 16 bits, matching the block's little-endian byte order; v =
        // {31,0,0,...} gives 0xF800.
        const Decoder t5 = receiveTable(in), t6 = receiveTable(in);
        uint32_t v[6] = {};
        for (size_t e = 0; e < crn.paletteSize[0]; ++e) {
            for (int i = 0; i < 6; ++i) v[i] = (v[i] + ((i % 3 == 1) ? t6 : t5).decode(in)) & ((i % 3 == 1) ? 63 : 31);
            colourEndpoints.push_back((v[0] << 11 | v[1] << 5 | v[2]) | (v[3] << 11 | v[4] << 5 | v[5]) << 16);
        }
    }
    {
        // Each of the 8 symbols packs two deltas in base 7 (s % 7 and s / 7, each minus 3, so -3
        // to 3), hence symbols below 49; s = 24 means no change to either pixel. The 2-bit running
        // values are mapped through fromLinear into the stored selector word.
        static const int fromLinear[4] = {0, 2, 3, 1};
        BitReader in = stream(be(f, 41, 3), be(f, 44, 3));
        const Decoder t = receiveTable(in);
        int lin[16] = {};
        for (size_t e = 0; e < crn.paletteSize[1]; ++e) {
            uint32_t word = 0;
            for (int j = 0; j < 8; ++j) {
                const uint32_t s = t.decode(in);
                if (s >= 49) throw Fail{"colour selector symbol out of range"};
                // lin is not reset between entries, so each selector entry is coded relative to
                // the one before.
                lin[2 * j] = (lin[2 * j] + int(s % 7) - 3) & 3;
                lin[2 * j + 1] = (lin[2 * j + 1] + int(s / 7) - 3) & 3;
            }
            for (int i = 0; i < 16; ++i) word |= uint32_t(fromLinear[lin[i]]) << (2 * i);
            colourSelectors.push_back(word);
        }
    }
    if (alpha) {
        BitReader in = stream(be(f, 49, 3), be(f, 52, 3));
        const Decoder t = receiveTable(in);
        uint32_t a[2] = {};
        for (size_t e = 0; e < crn.paletteSize[2]; ++e) {
            // Two 8-bit endpoints, each a running sum mod 256, with the first in the low byte.
            for (int i = 0; i < 2; ++i) a[i] = (a[i] + t.decode(in)) & 255;
            alphaEndpoints.push_back(a[0] | a[1] << 8);
        }
        static const int fromLinear[8] = {0, 2, 3, 4, 5, 6, 7, 1};
        // Alpha selectors use base 15 (deltas -7 to 7, symbols below 225) and 3-bit values, giving
        // 16 × 3 = 48 bits per entry.
        BitReader sin = stream(be(f, 57, 3), be(f, 60, 3));
        const Decoder ts = receiveTable(sin);
        int lin[16] = {};
        for (size_t e = 0; e < crn.paletteSize[3]; ++e) {
            uint64_t word = 0;
            for (int j = 0; j < 8; ++j) {
                const uint32_t s = ts.decode(sin);
                if (s >= 225) throw Fail{"alpha selector symbol out of range"};
                lin[2 * j] = (lin[2 * j] + int(s % 15) - 7) & 7;
                lin[2 * j + 1] = (lin[2 * j + 1] + int(s / 15) - 7) & 7;
            }
            for (int i = 0; i < 16; ++i) word |= uint64_t(fromLinear[lin[i]]) << (3 * i);
            alphaSelectors.push_back(word);
        }
    }

    // Tables.
    BitReader tin = stream(be(f, 67, 3), be(f, 65, 2));
    const Decoder chunkTable = receiveTable(tin);
    const Decoder ceTable = receiveTable(tin), csTable = receiveTable(tin);
    const Decoder aeTable = alpha ? receiveTable(tin) : Decoder({});
    const Decoder asTable = alpha ? receiveTable(tin) : Decoder({});

    // Levels: contiguous, ascending, the last one up to the end of the file.
    static const int tiles[8][4] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 2},
                                    {1, 2, 0, 0}, {0, 1, 0, 2}, {1, 0, 2, 0}, {0, 1, 2, 3}};
    // tileCount[enc] is how many endpoint indices a chunk with that encoding reads, and
    // tiles[enc][k] picks which of them block k uses.
    static const int tileCount[8] = {1, 2, 2, 3, 3, 3, 3, 4};
    for (int level = 0; level < crn.levels; ++level) {
        // A level runs from its own offset to the next level's offset, and the last one runs to
        // the end of the file.
        const size_t ofs = be(f, 70 + 4 * size_t(level), 4);
        const size_t end = level + 1 < crn.levels ? be(f, 70 + 4 * size_t(level + 1), 4) : f.size();
        // Offsets must strictly increase, so every level has at least one byte.
        if (end <= ofs) throw Fail{"levels not ascending"};
        BitReader in = stream(ofs, end - ofs);
        const int w = std::max(1, crn.width >> level), h = std::max(1, crn.height >> level);
        // Blocks are rounded up to whole 4x4 tiles and chunks to whole 2x2 groups of blocks: a
        // 13x7 level has bx 4, by 2, cx 2, cy 1.
        const int bx = (w + 3) / 4, by = (h + 3) / 4, cx = (bx + 1) / 2, cy = (by + 1) / 2;
        const size_t blockBytes = alpha ? 16 : 8;
        // The 0xCD fill is overwritten for every block inside the level, since the chunks cover
        // all of them.
        std::vector<uint8_t> out(size_t(bx) * by * blockBytes, 0xCD);
        // Index deltas accumulate per kind across the whole level, modulo the palette size, and
        // restart at zero on each level.
        uint32_t prev[4] = {};
        auto next = [&](const Decoder& t, int kind, size_t size) {
            const uint32_t s = t.decode(in);
            // The delta itself must be below the palette size: with size 5, prev 3 and symbol 4,
            // the index becomes 2.
            if (s >= size) throw Fail{"index symbol past the palette"};
            prev[kind] = uint32_t((prev[kind] + s) % size);
            return prev[kind];
        };
        int encodings[3] = {};
        int chunkIndex = 0;
        for (int y = 0; y < cy; ++y) {
            for (int i = 0; i < cx; ++i, ++chunkIndex) {
                // Chunk rows alternate direction, odd rows running right to left, so deltas follow
                // a serpentine path.
                const int x = (y & 1) ? cx - 1 - i : i;
                // One chunk-table symbol covers three chunks, 3 bits each, the lowest bits for the
                // first.
                if (chunkIndex % 3 == 0) {
                    const uint32_t s = chunkTable.decode(in);
                    for (int k = 0; k < 3; ++k) encodings[k] = int(s >> (3 * k)) & 7;
                }
                const int enc = encodings[chunkIndex % 3];
                uint32_t ae[4] = {}, ce[4] = {};
                // Per chunk, the alpha endpoint indices come before the colour ones, and per block
                // the alpha selector comes before the colour selector; the writer must use the
                // same order.
                if (alpha)
                    for (int t = 0; t < tileCount[enc]; ++t) ae[t] = next(aeTable, 2, crn.paletteSize[2]);
                for (int t = 0; t < tileCount[enc]; ++t) ce[t] = next(ceTable, 0, crn.paletteSize[0]);
                for (int k = 0; k < 4; ++k) {
                    uint32_t as = 0;
                    if (alpha) as = next(asTable, 3, crn.paletteSize[3]);
                    const uint32_t cs = next(csTable, 1, crn.paletteSize[1]);
                    const int px = 2 * x + (k & 1), py = 2 * y + (k >> 1);
                    // Blocks past the edge of an odd-sized level still consume their selector
                    // symbols, keeping the stream aligned, but are not stored.
                    if (px >= bx || py >= by) continue;  // phantom block
                    uint8_t* b = &out[(size_t(py) * bx + px) * blockBytes];
                    if (alpha) {
                        const uint32_t a = alphaEndpoints[ae[tiles[enc][k]]];
                        b[0] = uint8_t(a);
                        b[1] = uint8_t(a >> 8);
                        for (int j = 0; j < 6; ++j) b[2 + j] = uint8_t(alphaSelectors[as] >> (8 * j));
                        b += 8;
                    }
                    const uint32_t c = colourEndpoints[ce[tiles[enc][k]]];
                    // Endpoint and selector words are written little-endian, as decodeBlock reads
                    // them.
                    for (int j = 0; j < 4; ++j) b[j] = uint8_t(c >> (8 * j));
                    for (int j = 0; j < 4; ++j) b[4 + j] = uint8_t(colourSelectors[cs] >> (8 * j));
                }
            }
        }
        crn.blocks.push_back(std::move(out));
    }
    return crn;
}

}  // namespace crntest
