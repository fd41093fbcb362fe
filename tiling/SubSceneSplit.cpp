// The cell split of a sub-scene and the clipping of its children's crossing meshes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "input/AssimpInput.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "tiling/IntegerSort.h"
#include "tiling/MeshClip.h"
#include "tiling/NearFaceIndex.h"
#include "tiling/SubScene.h"
#include "tiling/TriangleBoxOverlap.h"

namespace QUVA {

namespace {

constexpr int16_t kDeepestSplitLevel = 3;  // a level-1 tile has at most three generations below it
constexpr double kMinSplitRadius = 20.0;
constexpr double kColumnWidth = 80.0;

// Cells one split may make: at least this many, and more only for meshes of many faces. A cell costs
// a child tile (a few kilobytes while it is made, a file once written); a triangle far larger than
// the rest of the model (1e7 units across: billions of 80-unit columns) would otherwise exhaust memory.
constexpr size_t kMinCellLimit = 65536;
constexpr size_t kCellsPerFace = 4;

// Triangles whose box spans more columns than this are walked column by column.
constexpr double kSlabScanFrom = 64;

bool inside(const osg::BoundingBoxd& cell, double x, double y, double z) {
    return cell._min[0] <= x && x <= cell._max[0] && cell._min[1] <= y && y <= cell._max[1] &&
           cell._min[2] <= z && z <= cell._max[2];
}

bool boxesMeet(const osg::BoundingBoxd& a, const osg::BoundingBoxd& b) {
    return a._min[0] <= b._max[0] && b._min[0] <= a._max[0] && a._min[1] <= b._max[1] && b._min[1] <= a._max[1] &&
           a._min[2] <= b._max[2] && b._min[2] <= a._max[2];
}

// Whether some live triangle of the piece overlaps the cell; stops at the first one.
bool someTriangleOverlaps(const MyMesh& piece, const osg::BoundingBoxd& cell) {
    const int32_t n = int32_t(piece.vert.size());
    for (const MyFace& f : piece.face) {
        if (f.isDeleted() || f.V[0] < 0 || f.V[1] < 0 || f.V[2] < 0 || f.V[0] >= n || f.V[1] >= n || f.V[2] >= n)
            continue;
        if (triangleOverlapsBox(piece.vert[f.V[0]].P, piece.vert[f.V[1]].P, piece.vert[f.V[2]].P, cell)) return true;
    }
    return false;
}

std::string octal(size_t k) {
    char text[32];
    std::snprintf(text, sizeof text, "%llo", static_cast<unsigned long long>(k));
    return text;
}

// One axis of a split: n intervals of equal size. Columns run from min + i*size to
// min + i*size + size, halves from min + a*size to min + (a+1)*size, and a whole axis is the box's
// own extent. Bounds are computed on demand, so an axis of many intervals costs no memory.
class CellAxis {
public:
    enum class Kind { Columns, Halves, Whole };

    CellAxis() = default;
    CellAxis(Kind kind, double min, double max, double size, uint64_t n)
        : kind_(kind), min_(min), max_(max), size_(size), n_(n) {}

    uint64_t count() const { return n_; }
    double lo(uint64_t i) const { return kind_ == Kind::Whole ? min_ : min_ + double(i) * size_; }
    double hi(uint64_t i) const {
        switch (kind_) {
        case Kind::Columns: return min_ + double(i) * size_ + size_;
        case Kind::Halves: return min_ + double(i + 1) * size_;
        default: return max_;
        }
    }
    bool holds(uint64_t i, double x) const { return lo(i) <= x && x <= hi(i); }

    // The intervals that can hold x: its grid position and the neighbours either side, which
    // absorb the rounding of min + i*size. False when x lies far outside, or is not a number.
    bool candidates(double x, uint64_t& first, uint64_t& last) const {
        first = 0;
        last = n_ - 1;
        const double span = hi(n_ - 1) - lo(0);
        if (n_ <= 3 || !(span > 0)) return true;
        const double r = (x - lo(0)) / span * double(n_);
        if (!(r >= -1.0 && r <= double(n_) + 1.0)) return false;
        const double g = std::floor(r);
        const double f = std::max(0.0, g - 1), l = std::min(double(n_ - 1), g + 1);
        if (!(f <= l)) return false;
        first = uint64_t(f);
        last = uint64_t(l);
        return true;
    }

    // The intervals that meet [from, to] (bounds included); false when none does.
    bool overlapping(double from, double to, uint64_t& first, uint64_t& last) const {
        if (!(from <= to)) return false;
        const int64_t n = int64_t(n_);
        int64_t f = 0, l = n - 1;
        const double span = hi(n_ - 1) - lo(0);
        if (n > 3 && span > 0) {
            // Grid positions, widened by one either side for the rounding of min + i*size.
            auto position = [&](double x) {
                const double r = std::floor((x - lo(0)) / span * double(n));
                return int64_t(std::max(-1.0, std::min(double(n), r)));
            };
            f = std::max<int64_t>(0, position(from) - 1);
            l = std::min<int64_t>(n - 1, position(to) + 1);
        }
        while (f <= l && hi(uint64_t(f)) < from) ++f;
        while (l >= f && lo(uint64_t(l)) > to) --l;
        if (f > l) return false;
        first = uint64_t(f);
        last = uint64_t(l);
        return true;
    }

private:
    Kind kind_ = Kind::Whole;
    double min_ = 0, max_ = 0, size_ = 0;
    uint64_t n_ = 1;
};

// The cells of one split: the product of per-axis intervals, numbered as columns (k = i*ny + j) or as
// octants and quadrants (k = a + 2b + 4c). Nothing is stored per cell: the split keeps only the
// cells that receive a mesh, so memory follows the content, not the box.
class CellGrid {
public:
    // Columns per axis at most; the cell count then fits 64 bits and a cell index is exact in a
    // double. A box that needs more (about 3.4e11 units wide) cannot be split.
    static constexpr double kMaxColumns = 4294967295.0;

    // False when the box cannot be divided into cells: not finite, more columns than an index can
    // hold, or columns narrower than its coordinates can tell apart.
    bool make(const osg::BoundingBoxd& box) {
        for (int axis = 0; axis < 3; ++axis)
            if (!std::isfinite(box._min[axis]) || !std::isfinite(box._max[axis])) return false;
        const double hx = (box.xMax() - box.xMin()) * 0.5;
        const double hy = (box.yMax() - box.yMin()) * 0.5;
        const double hz = (box.zMax() - box.zMin()) * 0.5;
        if (!std::isfinite(hx) || !std::isfinite(hy) || !std::isfinite(hz)) return false;
        const double w = hx >= hy ? hx : hy;
        if (2 * w > 2 * kColumnWidth) {
            columns_ = true;
            // Counted in double: truncating a count beyond the integer range is undefined.
            const double nx = std::floor(2 * hx / kColumnWidth + 1.0);
            const double ny = std::floor(2 * hy / kColumnWidth + 1.0);
            if (!(nx >= 1 && nx <= kMaxColumns && ny >= 1 && ny <= kMaxColumns)) return false;
            const double sx = 2 * hx / nx, sy = 2 * hy / ny;
            if (!distinct(box.xMin(), box.xMax(), sx, nx) || !distinct(box.yMin(), box.yMax(), sy, ny)) return false;
            axes_[0] = CellAxis(CellAxis::Kind::Columns, box.xMin(), box.xMax(), sx, uint64_t(nx));
            axes_[1] = CellAxis(CellAxis::Kind::Columns, box.yMin(), box.yMax(), sy, uint64_t(ny));
            axes_[2] = CellAxis(CellAxis::Kind::Whole, box.zMin(), box.zMax(), 0, 1);
        } else {
            axes_[0] = CellAxis(CellAxis::Kind::Halves, box.xMin(), box.xMax(), hx, 2);
            axes_[1] = CellAxis(CellAxis::Kind::Halves, box.yMin(), box.yMax(), hy, 2);
            if (hz > 2 * w) {
                axes_[2] = CellAxis(CellAxis::Kind::Halves, box.zMin(), box.zMax(), hz, 2);
            } else {
                axes_[2] = CellAxis(CellAxis::Kind::Whole, box.zMin(), box.zMax(), 0, 1);
            }
        }
        return true;
    }

    // The box its cells cover.
    osg::BoundingBoxd bounds() const {
        return osg::BoundingBoxd(axes_[0].lo(0), axes_[1].lo(0), axes_[2].lo(0), axes_[0].hi(axes_[0].count() - 1),
                                 axes_[1].hi(axes_[1].count() - 1), axes_[2].hi(axes_[2].count() - 1));
    }

    // At most kMaxColumns squared, which fits 64 bits.
    uint64_t count() const { return axes_[0].count() * axes_[1].count() * axes_[2].count(); }

    osg::BoundingBoxd cell(uint64_t k) const {
        uint64_t i, j, c;
        if (columns_) {
            i = k / axes_[1].count();
            j = k % axes_[1].count();
            c = 0;
        } else {
            i = k & 1;
            j = (k >> 1) & 1;
            c = k >> 2;
        }
        return osg::BoundingBoxd(axes_[0].lo(i), axes_[1].lo(j), axes_[2].lo(c), axes_[0].hi(i),
                                 axes_[1].hi(j), axes_[2].hi(c));
    }

    // Appends to `cells` (once each, recorded in `found`) every cell not found yet, nor `known`, that
    // holds the point, bounds included: a point on a border is in both cells. Only the cells around
    // its grid position are tested.
    void cellsOfPoint(const double* p, std::unordered_set<uint64_t>& found, std::vector<uint64_t>& cells,
                      const std::unordered_set<uint64_t>* known = nullptr) const {
        uint64_t first[3], last[3];
        for (int axis = 0; axis < 3; ++axis) {
            if (!axes_[axis].candidates(p[axis], first[axis], last[axis])) return;
        }
        for (uint64_t i = first[0]; i <= last[0]; ++i) {
            if (!axes_[0].holds(i, p[0])) continue;
            for (uint64_t j = first[1]; j <= last[1]; ++j) {
                if (!axes_[1].holds(j, p[1])) continue;
                for (uint64_t c = first[2]; c <= last[2]; ++c) {
                    if (!axes_[2].holds(c, p[2])) continue;
                    const uint64_t k = index(i, j, c);
                    // Neighbouring vertices mostly fall in the same cell.
                    if (!cells.empty() && cells.back() == k) continue;
                    if (known && known->count(k)) continue;
                    if (found.insert(k).second) cells.push_back(k);
                }
            }
        }
    }

    // Appends to `cells` every cell holding at least one corner of the box, with the number of
    // corners it holds (corners counted with multiplicity, as the eight combinations of min and max).
    void cellsOfCorners(const osg::BoundingBoxd& box, std::vector<std::pair<uint64_t, int>>& cells) const {
        // Per axis: the intervals holding min or max (at most three candidates each), and how many
        // of the two each holds.
        uint64_t interval[3][6];
        int held[3][6], count[3] = {0, 0, 0};
        for (int axis = 0; axis < 3; ++axis) {
            const double ends[2] = {box._min[axis], box._max[axis]};
            for (double x : ends) {
                uint64_t first, last;
                if (!axes_[axis].candidates(x, first, last)) continue;
                for (uint64_t i = first; i <= last; ++i) {
                    bool known = false;
                    for (int m = 0; m < count[axis]; ++m) known = known || interval[axis][m] == i;
                    if (known) continue;
                    int n = 0;
                    for (double e : ends) n += axes_[axis].holds(i, e) ? 1 : 0;
                    if (n == 0) continue;
                    interval[axis][count[axis]] = i;
                    held[axis][count[axis]++] = n;
                }
            }
        }
        for (int a = 0; a < count[0]; ++a)
            for (int b = 0; b < count[1]; ++b)
                for (int c = 0; c < count[2]; ++c)
                    cells.emplace_back(index(interval[0][a], interval[1][b], interval[2][c]),
                                       held[0][a] * held[1][b] * held[2][c]);
    }

    // Appends to `cells` (once each, recorded in `found`) every cell not found yet, nor `known`, that
    // the triangle overlaps. Only the cells within the triangle's box are tested, exactly; a triangle
    // over many columns only in the rows its band of each column can reach. False, with the work cut
    // short, once `found` holds more than `limit` cells.
    bool cellsOfTriangle(const double* a, const double* b, const double* c, std::unordered_set<uint64_t>& found,
                         std::vector<uint64_t>& cells, size_t limit,
                         const std::unordered_set<uint64_t>* known = nullptr) const {
        uint64_t first[3], last[3];
        for (int axis = 0; axis < 3; ++axis) {
            const double lo = std::min({a[axis], b[axis], c[axis]}), hi = std::max({a[axis], b[axis], c[axis]});
            if (!axes_[axis].overlapping(lo, hi, first[axis], last[axis])) return true;
        }
        auto test = [&](uint64_t i, uint64_t j, uint64_t z) {
            const uint64_t k = index(i, j, z);
            if (found.count(k) || (known && known->count(k)) || !triangleOverlapsBox(a, b, c, cell(k))) return true;
            found.insert(k);
            cells.push_back(k);
            return found.size() <= limit;
        };
        const double boxCells = double(last[0] - first[0] + 1) * double(last[1] - first[1] + 1);
        if (columns_ && boxCells > kSlabScanFrom) {
            for (uint64_t i = first[0]; i <= last[0]; ++i) {
                uint64_t jFirst, jLast;
                if (!rowsInColumn(a, b, c, i, jFirst, jLast)) continue;
                jFirst = std::max(first[1], jFirst);
                jLast = std::min(last[1], jLast);
                for (uint64_t j = jFirst; j <= jLast; ++j)
                    if (!test(i, j, 0)) return false;
            }
            return true;
        }
        for (uint64_t i = first[0]; i <= last[0]; ++i)
            for (uint64_t j = first[1]; j <= last[1]; ++j)
                for (uint64_t z = first[2]; z <= last[2]; ++z)
                    if (!test(i, j, z)) return false;
        return true;
    }

private:
    // The rows of column i that the triangle can reach: those meeting the y-range of the triangle's
    // part within the column (its corners there and its edges' crossings of the column's sides),
    // widened by the rounding of coordinates and by one row either side, so that the exact test
    // decides every cell it would decide scanning the whole box. False when no part lies there.
    bool rowsInColumn(const double* a, const double* b, const double* c, uint64_t i, uint64_t& first,
                      uint64_t& last) const {
        const double* v[3] = {a, b, c};
        double far = std::max(std::fabs(axes_[0].lo(i)), std::fabs(axes_[0].hi(i)));
        for (const double* p : v) far = std::max({far, std::fabs(p[0]), std::fabs(p[1])});
        const double slack = far * 16 * std::numeric_limits<double>::epsilon() + 1e-9;
        const double xl = axes_[0].lo(i) - slack, xh = axes_[0].hi(i) + slack;
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        auto take = [&](double y) {
            lo = std::min(lo, y);
            hi = std::max(hi, y);
        };
        for (int k = 0; k < 3; ++k) {
            const double* p = v[k];
            const double* q = v[(k + 1) % 3];
            if (xl <= p[0] && p[0] <= xh) take(p[1]);
            if (p[0] == q[0]) continue;
            for (const double side : {xl, xh})
                if ((p[0] <= side && side <= q[0]) || (q[0] <= side && side <= p[0]))
                    take(p[1] + (side - p[0]) / (q[0] - p[0]) * (q[1] - p[1]));
        }
        if (!(lo <= hi) || !axes_[1].overlapping(lo - slack, hi + slack, first, last)) return false;
        if (first > 0) --first;
        if (last + 1 < axes_[1].count()) ++last;
        return true;
    }

    // Whether consecutive columns of an axis still have different bounds in double precision.
    static bool distinct(double min, double max, double size, double n) {
        if (n == 1) return true;
        const double far = std::max(std::fabs(min), std::fabs(max));
        return size > far * 4 * std::numeric_limits<double>::epsilon();
    }

    uint64_t index(uint64_t i, uint64_t j, uint64_t c) const {
        if (columns_) return i * axes_[1].count() + j;
        return i + 2 * j + 4 * c;
    }

    bool columns_ = false;
    CellAxis axes_[3];
};

// A piece of more vertices or faces than this is read in chunks of this many, side by side.
constexpr size_t kScanGrain = 65536;

bool validFace(const MyFace& f, int32_t n) {
    return !f.isDeleted() && f.V[0] >= 0 && f.V[1] >= 0 && f.V[2] >= 0 && f.V[0] < n && f.V[1] < n && f.V[2] < n;
}

// The cells of a whole piece not in `found` yet, read vertex after vertex, then face after face:
// appended to `cells` and recorded in `found`, stopping once `found` holds more than `limit`.
void scanPiece(const MyMesh& piece, const CellGrid& grid, std::unordered_set<uint64_t>& found,
               std::vector<uint64_t>& cells, size_t limit) {
    for (const MyVertex& v : piece.vert) {
        if (!v.isDeleted()) grid.cellsOfPoint(v.P, found, cells);
        if (found.size() > limit) return;
    }
    // Cells that a triangle passes through without a corner or vertex in them: only the cells not
    // found yet are tested, each until its first overlapping triangle.
    const int32_t n = int32_t(piece.vert.size());
    for (const MyFace& f : piece.face) {
        if (found.size() > limit) return;
        if (!validFace(f, n)) continue;
        grid.cellsOfTriangle(piece.vert[f.V[0]].P, piece.vert[f.V[1]].P, piece.vert[f.V[2]].P, found, cells, limit);
    }
}

// The cells of some vertices and faces of a piece, in chunks side by side: `vertexAt(i)` for i below
// `vertexCount` (-1: skip it), then `faceAt(i)` for i below `faceCount` (-1: skip it). Found cells
// not in `found` yet are appended to `cells` and recorded in `found`; the set is that of reading
// them one after another (callers sort it), and more than `limit` of them is told as surely.
void scanInChunks(const MyMesh& piece, const CellGrid& grid, std::unordered_set<uint64_t>& found,
                  std::vector<uint64_t>& cells, size_t limit, const ParallelFor& parallelFor, size_t vertexCount,
                  const std::function<int64_t(size_t)>& vertexAt, size_t faceCount,
                  const std::function<int64_t(size_t)>& faceAt) {
    struct Part {
        std::unordered_set<uint64_t> found;
        std::vector<uint64_t> cells;
    };
    // Each chunk's cells, not already in `found`; merged into it in chunk order.
    auto gather = [&](size_t count, const std::function<void(Part&, size_t, size_t)>& scan) {
        const size_t chunks = (count + kScanGrain - 1) / kScanGrain;
        std::vector<Part> parts(chunks);
        parallelFor(chunks, [&](size_t c) { scan(parts[c], c * kScanGrain, std::min(count, (c + 1) * kScanGrain)); });
        for (Part& part : parts)
            for (uint64_t k : part.cells)
                if (found.insert(k).second) cells.push_back(k);
    };
    if (found.size() > limit) return;
    const size_t room = limit - found.size();  // cells a chunk may add before the whole exceeds the limit
    gather(vertexCount, [&](Part& part, size_t begin, size_t end) {
        for (size_t i = begin; i < end && part.found.size() <= room; ++i) {
            const int64_t v = vertexAt(i);
            if (v >= 0) grid.cellsOfPoint(piece.vert[size_t(v)].P, part.found, part.cells, &found);
        }
    });
    if (found.size() > limit) return;
    const size_t left = limit - found.size();
    gather(faceCount, [&](Part& part, size_t begin, size_t end) {
        for (size_t i = begin; i < end && part.found.size() <= left; ++i) {
            const int64_t fi = faceAt(i);
            if (fi < 0) continue;
            const MyFace& f = piece.face[size_t(fi)];
            grid.cellsOfTriangle(piece.vert[f.V[0]].P, piece.vert[f.V[1]].P, piece.vert[f.V[2]].P, part.found,
                                 part.cells, left, &found);
        }
    });
}

// scanPiece in chunks side by side.
void scanPieceInChunks(const MyMesh& piece, const CellGrid& grid, std::unordered_set<uint64_t>& found,
                       std::vector<uint64_t>& cells, size_t limit, const ParallelFor& parallelFor) {
    const int32_t n = int32_t(piece.vert.size());
    scanInChunks(
        piece, grid, found, cells, limit, parallelFor, piece.vert.size(),
        [&](size_t v) { return piece.vert[v].isDeleted() ? int64_t(-1) : int64_t(v); }, piece.face.size(),
        [&](size_t f) { return validFace(piece.face[f], n) ? int64_t(f) : int64_t(-1); });
}

// The cells of a piece large enough for its clips to read its index, found from the faces near the
// grid only, with that index: a cell holds a vertex or meets a triangle only within the grid's box,
// every live vertex of an indexed piece belongs to a live face, and a face that meets the box has
// its low corner at most one face extent below it. The same cells as reading every vertex and face; false when the index
// cannot say so (the caller then reads them all). Stops early once `found` holds more than `limit` cells.
bool handOutNear(const MeshEntry& entry, const CellGrid& grid, std::unordered_set<uint64_t>& found,
                 std::vector<uint64_t>& cells, size_t limit, const ParallelFor& parallelFor) {
    const MyMesh& piece = *entry.mesh;
    if (entry.clipIndex == nullptr || !clipReadsIndex(piece)) return false;
    // A piece within the box is read whole anyway; its index is left to the clips, which build it
    // side by side.
    const osg::BoundingBoxd area = grid.bounds();
    bool within = true;
    for (int axis = 0; axis < 3; ++axis)
        within = within && area._min[axis] <= entry.box._min[axis] && entry.box._max[axis] <= area._max[axis];
    if (within) return false;
    const NearFaceIndex& index = entry.clipIndex->get(piece);
    if (!index.usable() || !index.allFacesValid() || index.faceCount() != piece.face.size()) return false;
    double low[3], high[3];
    for (int axis = 0; axis < 3; ++axis) {
        // Widened against the rounding of cell bounds.
        const double slack = 1e-9 * (std::fabs(area._min[axis]) + std::fabs(area._max[axis])) + 1e-9;
        low[axis] = area._min[axis] - index.faceExtent() - 2 * slack;
        high[axis] = area._max[axis] + slack;
        if (!(low[axis] <= high[axis])) return false;
    }
    std::vector<uint32_t> faces;
    index.candidates(low, high, faces);
    std::vector<int32_t> vertices;
    vertices.reserve(faces.size() * 3);
    for (uint32_t fi : faces)
        for (int32_t v : piece.face[fi].V) vertices.push_back(v);
    sortIntegers(vertices);
    vertices.erase(std::unique(vertices.begin(), vertices.end()), vertices.end());
    if (parallelFor && std::max(vertices.size(), faces.size()) > kScanGrain) {
        scanInChunks(
            piece, grid, found, cells, limit, parallelFor, vertices.size(), [&](size_t i) { return int64_t(vertices[i]); },
            faces.size(), [&](size_t i) { return int64_t(faces[i]); });
        return true;
    }
    for (int32_t v : vertices) {
        grid.cellsOfPoint(piece.vert[v].P, found, cells);
        if (found.size() > limit) return true;
    }
    for (uint32_t fi : faces) {
        const MyFace& f = piece.face[fi];
        if (!grid.cellsOfTriangle(piece.vert[f.V[0]].P, piece.vert[f.V[1]].P, piece.vert[f.V[2]].P, found, cells,
                                  limit))
            return true;
    }
    return true;
}


// The cells one entry goes to: (cell, corners of its box inside) for every cell holding a corner of
// the box or a vertex of its piece, or overlapped by one of its triangles, sorted by cell with the
// corner entry of a cell first. Empty with `tooMany` when they are more than `limit`.
struct EntryCells {
    std::vector<std::pair<uint64_t, int>> visits;
    bool tooMany = false;
};

EntryCells cellsOfEntry(const MeshEntry& entry, const CellGrid& grid, size_t limit, const ParallelFor& parallelFor) {
    EntryCells out;
    std::vector<std::pair<uint64_t, int>>& visits = out.visits;
    grid.cellsOfCorners(entry.box, visits);
    std::unordered_set<uint64_t> found;  // cells the entry reaches
    for (const std::pair<uint64_t, int>& visit : visits) found.insert(visit.first);
    std::vector<uint64_t> vertexCells;
    if (entry.mesh != nullptr && handOutNear(entry, grid, found, vertexCells, limit, parallelFor)) {
        // done through the piece's index
    } else if (entry.mesh != nullptr) {
        const MyMesh& piece = *entry.mesh;
        if (parallelFor && std::max(piece.vert.size(), piece.face.size()) > kScanGrain)
            scanPieceInChunks(piece, grid, found, vertexCells, limit, parallelFor);
        else
            scanPiece(piece, grid, found, vertexCells, limit);
    }
    if (found.size() > limit) {
        out.tooMany = true;
        visits.clear();
        return out;
    }
    for (uint64_t k : vertexCells) visits.emplace_back(k, 0);
    // Corner entries sort before the vertex entry of the same cell, which they supersede.
    std::sort(visits.begin(), visits.end(), [](const std::pair<uint64_t, int>& x, const std::pair<uint64_t, int>& y) {
        return x.first != y.first ? x.first < y.first : x.second > y.second;
    });
    return out;
}

}  // namespace

int classifyMeshInBox(const osg::BoundingBoxd& cell, const osg::BoundingBoxd& meshBox, const MeshEntry& entry) {
    int count = 0;
    for (int k = 0; k < 8; ++k) {
        const double x = (k & 1) ? meshBox.xMax() : meshBox.xMin();
        const double y = (k & 2) ? meshBox.yMax() : meshBox.yMin();
        const double z = (k & 4) ? meshBox.zMax() : meshBox.zMin();
        count += inside(cell, x, y, z) ? 1 : 0;
    }
    if (count == 8) return 1;
    if (count > 0) return 2;
    if (entry.mesh == nullptr) return 0;
    for (const MyVertex& v : entry.mesh->vert) {
        if (!v.isDeleted() && inside(cell, v.P[0], v.P[1], v.P[2])) return 2;
    }
    // A triangle can pass through the cell with no vertex in it; a piece whose box misses the cell
    // has none that does.
    if (!boxesMeet(meshBox, cell)) return 0;
    return someTriangleOverlaps(*entry.mesh, cell) ? 2 : 0;
}

bool SubScene::split(std::vector<std::shared_ptr<SubScene>>& children) {
    if (meshes.empty() && interact_meshes.empty()) return false;
    LOG(WARNING) << "splitPriority as " << (input ? input->splitPriority : std::string());
    if (!splitWithOctree(children)) {
        LOG(WARNING) << "splitWithOctree return false, schildren size " << children.size();
        return false;
    }
    return true;
}

bool SubScene::splitWithOctree(std::vector<std::shared_ptr<SubScene>>& children) {
    if (meshes.empty() && interact_meshes.empty()) return false;
    if (level >= kDeepestSplitLevel) return false;
    const double dx = box.xMax() - box.xMin(), dy = box.yMax() - box.yMin(), dz = box.zMax() - box.zMin();
    const double r = boxHalfDiagonal(box);
    // Its cells could not be numbered or told apart: refused, and the caller learns why.
    auto refuse = [&] {
        LOG(ERROR) << "cell split refused for " << (name.empty() ? std::string("/") : name)
                   << ": the box is not finite or too wide for its cells (" << dx << " x " << dy << ")";
        cannotSplit = true;
        return false;
    };
    if (std::isnan(r) || std::isinf(r)) return refuse();
    if (!(r >= kMinSplitRadius)) return false;
    LOG(WARNING) << "level:" << level << ",radius:" << r;
    LOG(WARNING) << "dhalfxwidth:" << dx * 0.5 << ",dhalfywidth:" << dy * 0.5 << ",dhalfzwidth:" << dz * 0.5;

    CellGrid grid;
    if (!grid.make(box)) return refuse();
    const uint64_t cellCount = grid.count();
    std::map<uint64_t, std::shared_ptr<SubScene>> cellChild;  // only cells that receive a mesh, in index order

    // More cells than the content can justify: refused before they are made.
    size_t faces = 0;
    for (const std::vector<MeshEntry>* list : {&meshes, &interact_meshes})
        for (const MeshEntry& entry : *list) faces += entry.mesh ? entry.mesh->face.size() : 0;
    const size_t cellLimit = std::max(kMinCellLimit, kCellsPerFace * faces);
    bool tooManyCells = false;

    // A mesh goes to the cells holding a corner of its box or a vertex of its piece, or overlapped by
    // one of its triangles, in cell order; only those cells are visited, so the cost does not grow
    // with the number of cells. The cells of each mesh are found side by side when the meshes are
    // large; they are handed out in mesh order.
    std::vector<const MeshEntry*> entries;
    for (const std::vector<MeshEntry>* list : {&meshes, &interact_meshes})
        for (const MeshEntry& entry : *list) entries.push_back(&entry);
    std::vector<EntryCells> reached(entries.size());
    const bool sideBySide = parallelFor && faces > kScanGrain;
    const ParallelFor noRunner;
    auto find = [&](size_t e) { reached[e] = cellsOfEntry(*entries[e], grid, cellLimit, sideBySide ? parallelFor : noRunner); };
    if (sideBySide && entries.size() > 1) parallelFor(entries.size(), find);
    else for (size_t e = 0; e < entries.size(); ++e) find(e);

    size_t number = 0;
    for (size_t e = 0; e < entries.size() && !tooManyCells; ++e) {
        if (reached[e].tooMany) {
            tooManyCells = true;
            break;
        }
        const MeshEntry& entry = *entries[e];
        const std::vector<std::pair<uint64_t, int>>& visits = reached[e].visits;
        for (size_t n = 0; n < visits.size(); ++n) {
            const uint64_t k = visits[n].first;
            if (n > 0 && visits[n - 1].first == k) continue;
            const int kind = visits[n].second == 8 ? 1 : 2;
            std::shared_ptr<SubScene>& child = cellChild[k];
            if (!child) child = std::make_shared<SubScene>(input);
            if (kind == 1) {
                child->meshes.push_back(entry);
                LOG(WARNING) << "octree[" << k << "] add in mesh ,index:" << number;
                break;
            }
            child->interact_meshes.push_back(entry);
            LOG(WARNING) << "octree[" << k << "] add intersact mesh,index:" << number;
        }
        ++number;
        if (cellChild.size() > cellLimit) tooManyCells = true;
    }
    if (tooManyCells) {
        LOG(ERROR) << "cell split refused for " << (name.empty() ? std::string("/") : name)
                   << ": its meshes reach more than " << cellLimit << " cells of " << kColumnWidth
                   << " units (" << dx << " x " << dy << "); a triangle far larger than the rest of the model"
                   << " cannot be tiled";
        cannotSplit = true;
        return false;
    }

    // The entries now live in the children; the clipped copies stay until clear().
    meshes.clear();
    interact_meshes.clear();
    LOG(WARNING) << "all level 1 tiles: " << cellCount;

    // The children cut their crossing pieces when each is first used (cutPendingClips), so that only
    // the children at work hold clipped copies.
    for (const auto& [k, child] : cellChild) {
        child->box = grid.cell(k);
        child->level = int16_t(level + 1);
        child->name = name + "/" + octal(k);
        child->clipsPending = true;
        LOG(WARNING) << "splittile:" << child->name;
        children.push_back(child);
    }
    LOG(WARNING) << name << "split return " << children.size();
    return true;
}

void SubScene::prepareClipIndexes(const std::function<void(std::function<void()>)>& run) const {
    for (const std::vector<MeshEntry>* list : {&meshes, &interact_meshes})
        for (const MeshEntry& entry : *list) {
            if (!entry.clipIndex || entry.mesh == nullptr || !clipReadsIndex(*entry.mesh)) continue;
            run([slot = entry.clipIndex, mesh = entry.mesh] { slot->get(*mesh); });
        }
}

void SubScene::cutPendingClips() {
    if (!clipsPending) return;
    clipsPending = false;
    const size_t pre = meshes.size() + interact_meshes.size();
    clipIntersectMeshes();
    const size_t after = meshes.size() + interact_meshes.size();
    std::printf("---------------------%s pre:%d,after:%d \n", name.c_str(), int(pre), int(after));
}

bool someChildKeepsAMesh(const std::vector<std::shared_ptr<SubScene>>& children) {
    // Inside meshes are never clipped away; crossing ones are known only once cut, so children
    // are cut in order until one keeps something.
    for (const auto& child : children)
        if (child && !child->meshes.empty()) return true;
    for (const auto& child : children) {
        if (!child || child->interact_meshes.empty()) continue;
        child->cutPendingClips();
        if (!child->interact_meshes.empty()) return true;
    }
    return false;
}

void SubScene::clipIntersectMeshes() {
    // Copies are always made afresh from the full pieces, paired one to one with the entries.
    interact_vcgmeshes.clear();

    size_t keptEntries = 0;
    for (size_t k = 0; k < interact_meshes.size(); ++k) {
        auto copy = std::make_unique<MyMesh>();
        if (!clipMeshToBox(interact_meshes[k].mesh, copy.get(), box, interact_meshes[k].clipIndex.get()) || copy->vert.empty()) continue;
        interact_vcgmeshes.push_back(std::move(copy));
        interact_meshes[keptEntries++] = interact_meshes[k];
    }
    interact_meshes.resize(keptEntries);

    // Statistics come from the inside meshes only; the box stays the cell.
    const osg::BoundingBoxd cell = box;
    updateStats();
    box = cell;
}

}  // namespace QUVA
