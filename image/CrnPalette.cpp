/*
 * Turns the DXT blocks of every level of a mip chain into four palettes (colour endpoints, colour
 * selectors, alpha endpoints, alpha selectors), each with an entry list and one index per block,
 * then rebuilds the blocks from those palettes. makePalette counts the distinct keys, orders them
 * with a k-d tree (clusterVectors) and keeps them exactly when at most kMaxPalette differ;
 * otherwise the cluster centroids become entries and the palette is marked reduced. buildPalettes
 * must build endpoints before selectors: selectors are refitted to each block's new endpoints
 * against the original decoded pixels, and reduced endpoints are first improved by
 * refineEndpoints. storedChain walks the blocks in the same order as buildPalettes, so both need
 * the same chain.
 */
#include "image/CrnPalette.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <queue>

#include "image/CrnCommon.h"

namespace QUVA {
namespace crn {

namespace {

// At or below this many distinct keys makePalette keeps every key exactly; above it clusterVectors
// stops splitting at this many clusters.
constexpr size_t kMaxPalette = 8192;  // entries per palette (also the reader's symbol limit)

// ---------------------------------------------------------------------------------------------
// DXT block helpers.

uint32_t load32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// Little-endian inverse of load32.
void store32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Reads the 48 bits of a DXT5 alpha block's selectors: 16 pixels of 3 bits each, pixel 0 in the
// lowest bits.
uint64_t load48(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}
void store48(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 6; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The four colours (RGB) of a DXT colour block's endpoints; punch-through as black.
void colourPalette(uint32_t endpoints, int pal[4][3]) {
    // The low 16 bits hold endpoint c0, the high 16 bits c1, each RGB 5:6:5.
    const uint32_t c0 = endpoints & 0xFFFF, c1 = endpoints >> 16;
    for (int e = 0; e < 2; ++e) {
        const uint32_t c = e ? c1 : c0;
        const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
        // Bit replication widens 5 and 6 bits to 8: r = 31 gives 248 | 7 = 255, r = 16 gives 128 |
        // 4 = 132.
        pal[e][0] = (r << 3) | (r >> 2);
        pal[e][1] = (g << 2) | (g >> 4);
        pal[e][2] = (b << 3) | (b >> 2);
    }
    for (int k = 0; k < 3; ++k) {
        // c0 > c1 is 4-colour mode, e.g. channel 255 and 0 give 170 and 85; otherwise index 2 is
        // the midpoint and index 3 black.
        if (c0 > c1) {
            pal[2][k] = (2 * pal[0][k] + pal[1][k]) / 3;
            pal[3][k] = (pal[0][k] + 2 * pal[1][k]) / 3;
        } else {
            pal[2][k] = (pal[0][k] + pal[1][k]) / 2;
            pal[3][k] = 0;
        }
    }
}

// The 16 colours a DXT colour block decodes to.
void decodeColours(uint32_t endpoints, uint32_t selectors, int out[16][3]) {
    int pal[4][3];
    colourPalette(endpoints, pal);
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k) out[i][k] = pal[(selectors >> (2 * i)) & 3][k];
}

// 8-value mode when a0 > a1, e.g. a0 = 70, a1 = 0 gives 60, 50, 40, 30, 20, 10; otherwise four
// interpolated values plus 0 and 255.
void alphaValues(int a0, int a1, int pal[8]) {
    pal[0] = a0;
    pal[1] = a1;
    if (a0 > a1) {
        for (int i = 1; i <= 6; ++i) pal[1 + i] = ((7 - i) * a0 + i * a1) / 7;
    } else {
        for (int i = 1; i <= 4; ++i) pal[1 + i] = ((5 - i) * a0 + i * a1) / 5;
        pal[6] = 0;
        pal[7] = 255;
    }
}

// Best colour selectors for the given endpoints (4-colour mode: c0 > c1, or equal and all zero);
// adds the squared error to *error when given.
uint32_t fitColourSelectors(uint32_t endpoints, const int px[16][3], int* error = nullptr) {
    int pal[4][3];
    colourPalette(endpoints, pal);
    // Equal endpoints try only index 0, so such blocks get all-zero selectors.
    const int candidates = (endpoints & 0xFFFF) == (endpoints >> 16) ? 1 : 4;
    uint32_t sel = 0;
    for (int i = 0; i < 16; ++i) {
        int best = 0, bestErr = INT_MAX;
        for (int s = 0; s < candidates; ++s) {
            const int dr = px[i][0] - pal[s][0], dg = px[i][1] - pal[s][1], db = px[i][2] - pal[s][2];
            const int err = dr * dr + dg * dg + db * db;
            // Strict comparison keeps the lowest index on ties.
            if (err < bestErr) bestErr = err, best = s;
        }
        sel |= uint32_t(best) << (2 * i);
        if (error) *error += bestErr;
    }
    return sel;
}

uint64_t fitAlphaSelectors(uint32_t endpoints, const int px[16], int* error = nullptr) {
    // Alpha endpoints sit in the key's low byte (a0) and next byte (a1), the layout
    // alphaEndpointKey builds.
    const int a0 = endpoints & 0xFF, a1 = (endpoints >> 8) & 0xFF;
    int pal[8];
    alphaValues(a0, a1, pal);
    const int candidates = a0 == a1 ? 1 : 8;
    uint64_t sel = 0;
    for (int i = 0; i < 16; ++i) {
        int best = 0, bestErr = INT_MAX;
        for (int s = 0; s < candidates; ++s) {
            const int err = (px[i] - pal[s]) * (px[i] - pal[s]);
            if (err < bestErr) bestErr = err, best = s;
        }
        sel |= uint64_t(best) << (3 * i);
        if (error) *error += bestErr;
    }
    return sel;
}

// ---------------------------------------------------------------------------------------------
// Palette reduction: a k-d tree splits the distinct entries (weighted by use) at the mean of their
// widest dimension, always the cluster of largest squared error first, until `limit` clusters.
// Clusters come numbered in tree order, so neighbours in the palette are similar.

struct Clustering {
    std::vector<uint32_t> clusterOf;  // per item
    std::vector<float> centroids;     // dims per cluster
};

// Items are ranges of `perm`; splitting reorders perm so that each node's items are contiguous.
// vecs holds `dims` floats per item, and the fixed arrays below need dims <= 16. With n == 0 the
// result is empty.
Clustering clusterVectors(const std::vector<float>& vecs, const std::vector<double>& weights, int dims,
                          size_t limit) {
    const size_t n = weights.size();
    std::vector<uint32_t> perm(n);
    for (size_t i = 0; i < n; ++i) perm[i] = uint32_t(i);

    struct Node {
        size_t begin, end;
        double sse;
        int dim;
        float split;
    };
    auto stats = [&](size_t begin, size_t end) {
        // sse is the weighted squared deviation summed over all dims; dim is the dimension of
        // largest variance and split its weighted mean.
        Node node{begin, end, 0, 0, 0};
        double mean[16] = {}, var[16] = {}, total = 0;
        for (size_t i = begin; i < end; ++i) {
            const float* v = &vecs[size_t(perm[i]) * dims];
            const double w = weights[perm[i]];
            total += w;
            for (int d = 0; d < dims; ++d) mean[d] += w * v[d];
        }
        for (int d = 0; d < dims; ++d) mean[d] /= total;
        for (size_t i = begin; i < end; ++i) {
            const float* v = &vecs[size_t(perm[i]) * dims];
            const double w = weights[perm[i]];
            for (int d = 0; d < dims; ++d) var[d] += w * (v[d] - mean[d]) * (v[d] - mean[d]);
        }
        for (int d = 0; d < dims; ++d) {
            node.sse += var[d];
            if (var[d] > var[node.dim]) node.dim = d;
        }
        node.split = float(mean[node.dim]);
        return node;
    };
    auto bySse = [](const Node& a, const Node& b) { return a.sse < b.sse; };
    std::priority_queue<Node, std::vector<Node>, decltype(bySse)> open(bySse);
    std::vector<Node> done;
    auto add = [&](const Node& node) {
        // A node with one item or zero error can't usefully split and is final at once.
        if (node.sse > 0 && node.end - node.begin > 1) open.push(node);
        else done.push_back(node);
    };
    if (n > 0) add(stats(0, n));
    // Stops when open plus finished nodes reach `limit`; the node of largest error is split first.
    while (!open.empty() && open.size() + done.size() < limit) {
        const Node node = open.top();
        open.pop();
        const auto mid = std::partition(perm.begin() + node.begin, perm.begin() + node.end, [&](uint32_t i) {
            return vecs[size_t(i) * dims + node.dim] <= node.split;
        });
        const size_t m = size_t(mid - perm.begin());
        // float(mean) can round onto an extreme value, leaving one side empty; such a node is kept
        // whole.
        if (m == node.begin || m == node.end) {  // rounding put everything on one side
            done.push_back(node);
            continue;
        }
        add(stats(node.begin, m));
        add(stats(m, node.end));
    }
    for (; !open.empty(); open.pop()) done.push_back(open.top());
    // Ranges sorted by start follow the tree, so adjacent cluster numbers come from nearby splits.
    std::sort(done.begin(), done.end(), [](const Node& a, const Node& b) { return a.begin < b.begin; });

    Clustering result;
    result.clusterOf.resize(n);
    result.centroids.assign(done.size() * dims, 0.f);
    for (size_t c = 0; c < done.size(); ++c) {
        double sum[16] = {}, total = 0;
        for (size_t i = done[c].begin; i < done[c].end; ++i) {
            const uint32_t item = perm[i];
            result.clusterOf[item] = uint32_t(c);
            total += weights[item];
            for (int d = 0; d < dims; ++d) sum[d] += weights[item] * vecs[size_t(item) * dims + d];
        }
        // Each weight is a use count of at least 1, so total is never zero.
        for (int d = 0; d < dims; ++d) result.centroids[c * dims + d] = float(sum[d] / total);
    }
    return result;
}


// Distinct keys of `keys` with their use counts, sorted.
void distinctKeys(const std::vector<uint64_t>& keys, std::vector<uint64_t>& distinct, std::vector<double>& counts) {
    // Example: keys {5, 3, 5} give distinct {3, 5} with counts {1, 2}, which weight the
    // clustering.
    distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    counts.clear();
    size_t out = 0;
    for (size_t i = 0; i < distinct.size();) {
        size_t j = i;
        while (j < distinct.size() && distinct[j] == distinct[i]) ++j;
        distinct[out++] = distinct[i];
        counts.push_back(double(j - i));
        i = j;
    }
    distinct.resize(out);
}

// Palettises block keys: exact when the distinct keys fit kMaxPalette, else reduced. toVec turns a
// key into `dims` floats, fromVec a centroid back into a key.
Palette makePalette(const std::vector<uint64_t>& keys, int dims,
                    const std::function<void(uint64_t, float*)>& toVec,
                    const std::function<uint64_t(const float*)>& fromVec) {
    std::vector<uint64_t> distinct;
    std::vector<double> counts;
    distinctKeys(keys, distinct, counts);
    std::vector<float> vecs(distinct.size() * dims);
    for (size_t i = 0; i < distinct.size(); ++i) toVec(distinct[i], &vecs[i * dims]);
    const Clustering cl = clusterVectors(vecs, counts, dims, kMaxPalette);

    Palette pal;
    const size_t clusters = cl.centroids.size() / dims;
    pal.entries.resize(clusters);
    // slot maps each distinct key (sorted position) to its palette entry.
    std::vector<uint32_t> slot = cl.clusterOf;
    if (distinct.size() <= kMaxPalette) {
        // Exact: one entry per distinct key, in tree order.
        std::vector<uint32_t> order(distinct.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
        // Stable sort by cluster puts entries in tree order, so similar keys get neighbouring
        // entries.
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return slot[a] < slot[b]; });
        pal.entries.resize(order.size());
        for (size_t e = 0; e < order.size(); ++e) {
            pal.entries[e] = distinct[order[e]];
            slot[order[e]] = uint32_t(e);
        }
    } else {
        // Reduced: each cluster becomes one entry, its centroid rounded back into a key.
        for (size_t c = 0; c < clusters; ++c) pal.entries[c] = fromVec(&cl.centroids[c * dims]);
        pal.reduced = true;
    }
    pal.index.resize(keys.size());
    for (size_t b = 0; b < keys.size(); ++b) {
        // Every key is in `distinct`, so lower_bound finds its exact position.
        const size_t i = size_t(std::lower_bound(distinct.begin(), distinct.end(), keys[b]) - distinct.begin());
        pal.index[b] = slot[i];
    }
    return pal;
}

// Scales 5- and 6-bit fields to 0..255 so channel distances compare fairly: 31 * kR = 255, 63 * kG
// = 255.
const float kR = 255.f / 31, kG = 255.f / 63;

void colourEndpointVec(uint64_t key, float* v) {
    for (int e = 0; e < 2; ++e) {
        const uint32_t c = uint32_t(key >> (16 * e)) & 0xFFFF;
        v[e * 3 + 0] = ((c >> 11) & 31) * kR;
        v[e * 3 + 1] = ((c >> 5) & 63) * kG;
        v[e * 3 + 2] = (c & 31) * kR;
    }
}

uint64_t colourEndpointKey(const float* v) {
    uint32_t c[2];
    for (int e = 0; e < 2; ++e) {
        const uint32_t r = uint32_t(std::clamp(std::lround(v[e * 3] / kR), 0L, 31L));
        const uint32_t g = uint32_t(std::clamp(std::lround(v[e * 3 + 1] / kG), 0L, 63L));
        const uint32_t b = uint32_t(std::clamp(std::lround(v[e * 3 + 2] / kR), 0L, 31L));
        c[e] = r << 11 | g << 5 | b;
    }
    // Rounding may reverse the order; swapping keeps c0 >= c1, so equal endpoints remain possible.
    if (c[0] < c[1]) std::swap(c[0], c[1]);  // keep 4-colour mode
    return c[0] | uint64_t(c[1]) << 16;
}

// Selector indices become positions along the endpoint line (0, 3, 1, 2 for indices 0..3), so
// averaged vectors round to a sensible index; e.g. index 2 becomes 1.
void colourSelectorVec(uint64_t key, float* v) {
    for (int i = 0; i < 16; ++i) v[i] = float(kColourToLinear[(key >> (2 * i)) & 3]);
}

uint64_t colourSelectorKey(const float* v) {
    uint64_t key = 0;
    for (int i = 0; i < 16; ++i) key |= uint64_t(kColourFromLinear[std::clamp(std::lround(v[i]), 0L, 3L)]) << (2 * i);
    return key;
}

void alphaEndpointVec(uint64_t key, float* v) {
    v[0] = float(key & 0xFF);
    v[1] = float((key >> 8) & 0xFF);
}

uint64_t alphaEndpointKey(const float* v) {
    uint32_t a0 = uint32_t(std::clamp(std::lround(v[0]), 0L, 255L));
    uint32_t a1 = uint32_t(std::clamp(std::lround(v[1]), 0L, 255L));
    if (a0 < a1) std::swap(a0, a1);  // keep 8-value mode
    return a0 | a1 << 8;
}

void alphaSelectorVec(uint64_t key, float* v) {
    for (int i = 0; i < 16; ++i) v[i] = float(kAlphaToLinear[(key >> (3 * i)) & 7]);
}

uint64_t alphaSelectorKey(const float* v) {
    uint64_t key = 0;
    for (int i = 0; i < 16; ++i) key |= uint64_t(kAlphaFromLinear[std::clamp(std::lround(v[i]), 0L, 7L)]) << (3 * i);
    return key;
}

// Reduced endpoints are improved in rounds (Lloyd): each block moves to the best of the entries
// near its own in palette order (neighbours there are similar), then every entry is re-fitted by
// least squares over the pixels of its blocks, with each block's selectors chosen anew.
// decode gives a block's original values; fit an entry's line positions (0..P) and error.
template <int C, int P, typename Decode, typename Fit, typename Make>
void refineEndpoints(size_t blocks, Palette& pal, Decode decode, Fit fit, Make make) {
    // kAcc holds three normal-equation sums plus two C-vectors of position-weighted pixel sums.
    // kRounds = 1 gives two assignment passes with one least-squares refit between them.
    constexpr int kRounds = 1, kAcc = 3 + 2 * C, kWindow = 4;
    const size_t k = pal.entries.size();
    std::vector<uint8_t> positions(blocks * 16);  // line positions 0..P of each block's pixels
    for (int round = 0; round <= kRounds; ++round) {
        // Each block writes only its own index and positions and only reads entries, so chunks of
        // 256 blocks run in parallel.
        parallelFor((blocks + 255) / 256, [&](size_t chunk) {
            for (size_t b = chunk * 256; b < std::min(blocks, chunk * 256 + 256); ++b) {
                int px[16][C];
                uint8_t pos[16];
                decode(b, px);
                const size_t own = pal.index[b];
                int bestErr = INT_MAX;
                // The window of +-4 entries around the block's current entry is clamped to 0..k-1.
                for (size_t c = own > kWindow ? own - kWindow : 0; c <= std::min(k - 1, own + kWindow); ++c) {
                    const int e = fit(pal.entries[c], px, pos);
                    // On equal error the block's current entry wins, so a block never moves
                    // without gain.
                    if (e < bestErr || (e == bestErr && c == own)) {
                        bestErr = e;
                        pal.index[b] = uint32_t(c);
                        std::copy(pos, pos + 16, &positions[b * 16]);
                    }
                }
            }
        });
        if (round == kRounds) break;
        std::vector<double> acc(k * kAcc, 0.0);
        for (size_t b = 0; b < blocks; ++b) {
            int px[16][C];
            decode(b, px);
            double* a = &acc[size_t(pal.index[b]) * kAcc];
            for (int i = 0; i < 16; ++i) {
                // Each pixel is modelled as w0 * e0 + w1 * e1 with w1 = position / P; e.g. colour
                // position 1 of 3 gives w0 = 2/3, w1 = 1/3.
                const double w1 = double(positions[b * 16 + i]) / P, w0 = 1 - w1;
                a[0] += w0 * w0, a[1] += w0 * w1, a[2] += w1 * w1;
                for (int j = 0; j < C; ++j) a[3 + j] += w0 * px[i][j], a[3 + C + j] += w1 * px[i][j];
            }
        }
        for (size_t c = 0; c < k; ++c) {
            const double* a = &acc[c * kAcc];
            // Since w0 + w1 = 1, count is the number of pixels summed, 16 per block.
            const double det = a[0] * a[2] - a[1] * a[1], count = a[0] + 2 * a[1] + a[2];
            if (count <= 0) continue;  // no block left: keep the entry
            float e0[C], e1[C];
            for (int j = 0; j < C; ++j) {
                // If every pixel has the same position the system is singular (e.g. all at 0 gives
                // a1 = a2 = 0), so both endpoints take the mean.
                if (std::fabs(det) < 1e-6) {  // one position for all pixels: the mean
                    e0[j] = e1[j] = float((a[3 + j] + a[3 + C + j]) / count);
                } else {
                    // Cramer's rule solves [a0 a1; a1 a2][e0; e1] = [sum w0 x; sum w1 x].
                    e0[j] = float((a[2] * a[3 + j] - a[1] * a[3 + C + j]) / det);
                    e1[j] = float((a[0] * a[3 + C + j] - a[1] * a[3 + j]) / det);
                }
            }
            // make rounds and clamps the endpoints back into a key and may swap them.
            pal.entries[c] = make(e0, e1);
        }
    }
}

void refineColourEndpoints(const std::vector<const uint8_t*>& blocks, size_t colourAt, Palette& pal) {
    // Colour: 3 channels, positions 0..3, pixels decoded from the block's original endpoints and
    // selectors.
    refineEndpoints<3, 3>(
        blocks.size(), pal,
        [&](size_t b, int px[16][3]) { decodeColours(load32(blocks[b] + colourAt), load32(blocks[b] + colourAt + 4), px); },
        [](uint64_t entry, const int px[16][3], uint8_t pos[16]) {
            int err = 0;
            const uint32_t sel = fitColourSelectors(uint32_t(entry), px, &err);
            for (int i = 0; i < 16; ++i) pos[i] = uint8_t(kColourToLinear[(sel >> (2 * i)) & 3]);
            return err;
        },
        [](const float e0[3], const float e1[3]) {
            const float v[6] = {e0[0], e0[1], e0[2], e1[0], e1[1], e1[2]};
            return colourEndpointKey(v);
        });
}

void refineAlphaEndpoints(const std::vector<const uint8_t*>& blocks, Palette& pal) {
    // Alpha: 1 channel, positions 0..7 in 8-value mode.
    refineEndpoints<1, 7>(
        blocks.size(), pal,
        [&](size_t b, int px[16][1]) {
            int values[8];
            alphaValues(blocks[b][0], blocks[b][1], values);
            const uint64_t sel = load48(blocks[b] + 2);
            for (int i = 0; i < 16; ++i) px[i][0] = values[(sel >> (3 * i)) & 7];
        },
        [](uint64_t entry, const int px[16][1], uint8_t pos[16]) {
            int flat[16], err = 0;
            for (int i = 0; i < 16; ++i) flat[i] = px[i][0];
            const uint64_t sel = fitAlphaSelectors(uint32_t(entry), flat, &err);
            for (int i = 0; i < 16; ++i) pos[i] = uint8_t(kAlphaToLinear[(sel >> (3 * i)) & 7]);
            return err;
        },
        [](const float e0[1], const float e1[1]) {
            const float v[2] = {e0[0], e1[0]};
            return alphaEndpointKey(v);
        });
}

// After a selector palette was reduced, each block takes the best of the entries near its own in
// palette order, judged by its pixels' error. error(b, entry) gives that error.
template <typename Error>
void chooseReducedSelectors(size_t blocks, Palette& pal, Error error) {
    // Only strict improvement over the current entry moves a block, within +-4 entries in palette
    // order.
    constexpr size_t kWindow = 4;
    const size_t k = pal.entries.size();
    parallelFor((blocks + 255) / 256, [&](size_t chunk) {
        for (size_t b = chunk * 256; b < std::min(blocks, chunk * 256 + 256); ++b) {
            const size_t own = pal.index[b];
            int bestErr = error(b, pal.entries[own]);
            for (size_t c = own > kWindow ? own - kWindow : 0; c <= std::min(k - 1, own + kWindow); ++c) {
                const int e = error(b, pal.entries[c]);
                if (e < bestErr) bestErr = e, pal.index[b] = uint32_t(c);
            }
        }
    });
}

}  // namespace

// Palettes of every kind over all levels, with selectors refitted where endpoints were reduced.
void buildPalettes(const DxtMipChain& chain, Palette palettes[4]) {
    // DXT5 blocks hold the 8-byte alpha block first, so colour starts at byte 8.
    const size_t bytes = chain.alpha ? 16 : 8, colourAt = chain.alpha ? 8 : 0;
    std::vector<const uint8_t*> blocks;
    for (const auto& level : chain.levels)
        for (size_t i = 0; i < level.size(); i += bytes) blocks.push_back(&level[i]);
    const size_t n = blocks.size();

    // Colour endpoints, then selectors refitted against the decoded original block.
    std::vector<uint64_t> keys(n);
    for (size_t b = 0; b < n; ++b) keys[b] = load32(blocks[b] + colourAt);
    palettes[0] = makePalette(keys, 6, colourEndpointVec, colourEndpointKey);
    if (palettes[0].reduced) refineColourEndpoints(blocks, colourAt, palettes[0]);
    std::vector<uint64_t> sel(n);
    parallelFor(n, [&](size_t b) {
        const uint32_t endpoints = uint32_t(keys[b]), selectors = load32(blocks[b] + colourAt + 4);
        const uint32_t now = uint32_t(palettes[0].entries[palettes[0].index[b]]);
        // An unchanged endpoint pair keeps the block's original selectors exactly.
        if (now == endpoints) {
            sel[b] = selectors;
            return;
        }
        int px[16][3];
        decodeColours(endpoints, selectors, px);
        // Otherwise selectors are refitted to the new endpoints against the pixels the original
        // block decoded to.
        sel[b] = fitColourSelectors(now, px);
    });
    palettes[1] = makePalette(sel, 16, colourSelectorVec, colourSelectorKey);
    if (palettes[1].reduced) {
        chooseReducedSelectors(n, palettes[1], [&](size_t b, uint64_t entry) {
            int px[16][3], pal[4][3], err = 0;
            decodeColours(uint32_t(keys[b]), load32(blocks[b] + colourAt + 4), px);
            // Error uses the block's palette endpoints, the ones storedChain writes.
            colourPalette(uint32_t(palettes[0].entries[palettes[0].index[b]]), pal);
            for (int i = 0; i < 16; ++i) {
                const int* c = pal[(entry >> (2 * i)) & 3];
                for (int j = 0; j < 3; ++j) err += (c[j] - px[i][j]) * (c[j] - px[i][j]);
            }
            return err;
        });
    }
    // DXT1 chains leave palettes[2] and palettes[3] as they were.
    if (!chain.alpha) return;

    // Alpha keys are byte 0 | byte 1 << 8, the layout alphaEndpointKey produces.
    for (size_t b = 0; b < n; ++b) keys[b] = blocks[b][0] | uint32_t(blocks[b][1]) << 8;
    palettes[2] = makePalette(keys, 2, alphaEndpointVec, alphaEndpointKey);
    if (palettes[2].reduced) refineAlphaEndpoints(blocks, palettes[2]);
    parallelFor(n, [&](size_t b) {
        const uint64_t selectors = load48(blocks[b] + 2);
        const uint32_t now = uint32_t(palettes[2].entries[palettes[2].index[b]]);
        if (now == keys[b]) {
            sel[b] = selectors;
            return;
        }
        int pal[8], px[16];
        alphaValues(blocks[b][0], blocks[b][1], pal);
        for (int i = 0; i < 16; ++i) px[i] = pal[(selectors >> (3 * i)) & 7];
        sel[b] = fitAlphaSelectors(now, px);
    });
    palettes[3] = makePalette(sel, 16, alphaSelectorVec, alphaSelectorKey);
    if (palettes[3].reduced) {
        chooseReducedSelectors(n, palettes[3], [&](size_t b, uint64_t entry) {
            int original[8], now[8], err = 0;
            alphaValues(blocks[b][0], blocks[b][1], original);
            const uint64_t e = palettes[2].entries[palettes[2].index[b]], selectors = load48(blocks[b] + 2);
            alphaValues(int(e & 0xFF), int((e >> 8) & 0xFF), now);
            for (int i = 0; i < 16; ++i) {
                // Compares the alpha this entry gives with the new endpoints against the block's
                // original alpha.
                const int d = now[(entry >> (3 * i)) & 7] - original[(selectors >> (3 * i)) & 7];
                err += d * d;
            }
            return err;
        });
    }
}

// Needs the palettes buildPalettes made from this same chain; block index b runs across all
// levels.
DxtMipChain storedChain(const DxtMipChain& chain, const Palette palettes[4]) {
    DxtMipChain out{chain.width, chain.height, chain.alpha, {}};
    const size_t bytes = chain.alpha ? 16 : 8, colourAt = chain.alpha ? 8 : 0;
    size_t b = 0;
    for (const auto& level : chain.levels) {
        std::vector<uint8_t> blocks(level.size());
        for (size_t i = 0; i < level.size(); i += bytes, ++b) {
            uint8_t* p = &blocks[i];
            if (chain.alpha) {
                const uint64_t e = palettes[2].entries[palettes[2].index[b]];
                p[0] = uint8_t(e);
                p[1] = uint8_t(e >> 8);
                store48(p + 2, palettes[3].entries[palettes[3].index[b]]);
            }
            // Colour endpoints then selectors, after the alpha block for DXT5.
            store32(p + colourAt, uint32_t(palettes[0].entries[palettes[0].index[b]]));
            store32(p + colourAt + 4, uint32_t(palettes[1].entries[palettes[1].index[b]]));
        }
        out.levels.push_back(std::move(blocks));
    }
    return out;
}

}  // namespace crn
}  // namespace QUVA
