/*
 * Builds a read-only grid over a mesh's valid faces, keyed by the low corner of each face's box,
 * plus per-axis sorted coordinates of live vertices. The constructor validates faces and vertices,
 * sizes the grid from the low corners' bounds, then bins faces with a counting sort. candidates
 * reads whole x-runs of cells per (z, y) row. countBelow and countAbove binary-search the sorted
 * coordinates. NearFaceIndexSlot builds the index once per piece, on whichever thread asks first.
 */
#include "tiling/NearFaceIndex.h"

#include <algorithm>
#include <cmath>

#include "input/MyMesh.h"

namespace QUVA {

namespace {

// Grid cells per face at most; a query then reads few cells beyond the faces it returns.
constexpr double kFacesPerCell = 2.0;
constexpr int kMaxCellsPerAxis = 4096;

}  // namespace

NearFaceIndex::NearFaceIndex(const MyMesh& source) {
    const size_t vertexCount = source.vert.size();
    faceCount_ = source.face.size();
    std::vector<uint8_t> used(vertexCount, 0);
    // A face counts only when it is not deleted and names three in-range, live vertices; both
    // passes over the faces apply this same test.
    auto validFace = [&](const MyFace& f) {
        if (f.isDeleted()) return false;
        for (int32_t v : f.V)
            if (v < 0 || size_t(v) >= vertexCount || source.vert[v].isDeleted()) return false;
        return true;
    };

    double lowest[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double highest[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (const MyFace& f : source.face) {
        if (!validFace(f)) {
            // A deleted face keeps allFacesValid_ true; only a live face with a bad vertex clears
            // it.
            allFacesValid_ = allFacesValid_ && f.isDeleted();
            continue;
        }
        ++liveFaces_;
        const double* a = source.vert[f.V[0]].P;
        const double* b = source.vert[f.V[1]].P;
        const double* c = source.vert[f.V[2]].P;
        for (int axis = 0; axis < 3; ++axis) {
            const double high = std::max(a[axis], std::max(b[axis], c[axis]));
            const double low = std::min(a[axis], std::min(b[axis], c[axis]));
            extent_ = std::max(extent_, high - low);
            lowest[axis] = std::min(lowest[axis], low);
            highest[axis] = std::max(highest[axis], low);
        }
        for (int32_t v : f.V) used[v] = 1;
    }
    for (size_t v = 0; v < vertexCount; ++v) {
        const MyVertex& vertex = source.vert[v];
        if (vertex.isDeleted()) continue;
        // Returning here leaves usable_ false, and no grid or sorted coordinates are built.
        if (!used[v]) return;
        for (double x : vertex.P)
            if (!std::isfinite(x) || std::fabs(x) > 1e30) return;
    }
    if (!std::isfinite(extent_)) return;
    used.clear();
    used.shrink_to_fit();

    // Cell side: about kFacesPerCell faces a cell over the axes the face corners span, never below
    // the largest face extent (a query widens its box by a few extents anyway).
    double span[3];
    double volume = 1;
    int spanned = 0;
    for (int axis = 0; axis < 3; ++axis) {
        span[axis] = liveFaces_ ? highest[axis] - lowest[axis] : 0;
        if (span[axis] > 0) {
            volume *= span[axis];
            ++spanned;
        }
    }
    double side = 0;
    // Example: 1000 faces with low corners spanning 10 by 10 by 0 give spanned = 2, volume = 100
    // and side = sqrt(100 * 2 / 1000) ≈ 0.447, so each spanned axis gets floor(10 / 0.447) + 1 =
    // 23 cells, unless extent_ raises side.
    if (spanned > 0) side = std::pow(volume * kFacesPerCell / double(std::max<size_t>(liveFaces_, 1)), 1.0 / spanned);
    side = std::max(side, extent_);
    size_t cellCount = 1;
    for (int axis = 0; axis < 3; ++axis) {
        origin_[axis] = liveFaces_ ? lowest[axis] : 0;
        if (span[axis] > 0 && side > 0) {
            const double cells = std::min(double(kMaxCellsPerAxis), std::floor(span[axis] / side) + 1);
            dims_[axis] = std::max(1, int(cells));
            // The factor slightly below 1 keeps a coordinate at the top of the span below dims_,
            // before cellOf's clamp.
            inverseCell_[axis] = double(dims_[axis]) / span[axis] * (1 - 1e-9);
        }
        cellCount *= size_t(dims_[axis]);
    }

    // Counting sort of the faces by cell; within a cell faces stay in ascending order.
    std::vector<uint32_t> cellOfFace(faceCount_, UINT32_MAX);
    cellStart_.assign(cellCount + 1, 0);
    for (size_t fi = 0; fi < faceCount_; ++fi) {
        const MyFace& f = source.face[fi];
        if (!validFace(f)) continue;
        int cell[3];
        for (int axis = 0; axis < 3; ++axis) {
            const double low = std::min(source.vert[f.V[0]].P[axis],
                                        std::min(source.vert[f.V[1]].P[axis], source.vert[f.V[2]].P[axis]));
            cell[axis] = cellOf(axis, low);
        }
        // Cells are numbered x fastest, then y, then z, so the cells of one (z, y) row are
        // contiguous.
        const uint32_t c = uint32_t((size_t(cell[2]) * dims_[1] + cell[1]) * dims_[0] + cell[0]);
        cellOfFace[fi] = c;
        ++cellStart_[c + 1];
    }
    // After this prefix sum, cellStart_[c] is the first slot of cell c, and cellStart_[cellCount]
    // equals liveFaces_.
    for (size_t c = 0; c < cellCount; ++c) cellStart_[c + 1] += cellStart_[c];
    faces_.resize(liveFaces_);
    std::vector<uint32_t> fill(cellStart_.begin(), cellStart_.end() - 1);
    for (size_t fi = 0; fi < faceCount_; ++fi)
        if (cellOfFace[fi] != UINT32_MAX) faces_[fill[cellOfFace[fi]]++] = uint32_t(fi);

    for (int axis = 0; axis < 3; ++axis) {
        std::vector<double>& s = sorted_[axis];
        s.reserve(size_t(source.vn > 0 ? source.vn : 0));
        for (const MyVertex& vertex : source.vert)
            if (!vertex.isDeleted()) s.push_back(vertex.P[axis]);
        std::sort(s.begin(), s.end());
    }
    usable_ = true;
}

int NearFaceIndex::cellOf(int axis, double x) const {
    const double t = (x - origin_[axis]) * inverseCell_[axis];
    // Negative or NaN offsets, including those below origin_, fall into cell 0. Axes that are not
    // spanned have inverseCell_ 0, so they always give cell 0.
    if (!(t > 0)) return 0;
    if (t >= double(dims_[axis] - 1)) return dims_[axis] - 1;
    return int(t);
}

void NearFaceIndex::candidates(const double low[3], const double high[3], std::vector<uint32_t>& out) const {
    if (!usable_ || faces_.empty()) return;
    int from[3], to[3];
    for (int axis = 0; axis < 3; ++axis) {
        // cellOf is monotonic, so every low corner in [low, high] falls in cells from..to.
        from[axis] = cellOf(axis, low[axis]);
        to[axis] = cellOf(axis, high[axis]);
        // For a box with a reversed or NaN bound, nothing is appended.
        if (!(low[axis] <= high[axis])) return;
    }
    for (int z = from[2]; z <= to[2]; ++z)
        for (int y = from[1]; y <= to[1]; ++y) {
            const size_t row = (size_t(z) * dims_[1] + y) * dims_[0];
            // One contiguous slice covers cells from[0] through to[0] of this row, because their
            // faces are stored back to back.
            const uint32_t* begin = faces_.data() + cellStart_[row + from[0]];
            const uint32_t* end = faces_.data() + cellStart_[row + to[0] + 1];
            out.insert(out.end(), begin, end);
        }
}

size_t NearFaceIndex::countBelow(int axis, double value) const {
    const std::vector<double>& s = sorted_[axis];
    // lower_bound counts only strictly smaller coordinates; equal values are counted by neither
    // countBelow nor countAbove.
    return size_t(std::lower_bound(s.begin(), s.end(), value) - s.begin());
}

size_t NearFaceIndex::countAbove(int axis, double value) const {
    const std::vector<double>& s = sorted_[axis];
    return size_t(s.end() - std::upper_bound(s.begin(), s.end(), value));
}

const NearFaceIndex& NearFaceIndexSlot::get(const MyMesh& source) {
    // Concurrent first callers wait until the one build finishes. Any later call returns that same
    // index, whatever source it is passed.
    std::call_once(once_, [&] { index_ = std::make_unique<NearFaceIndex>(source); });
    return *index_;
}

}  // namespace QUVA
