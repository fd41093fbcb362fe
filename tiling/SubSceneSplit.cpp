// The cell split of a sub-scene and the clipping of its children's crossing meshes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "input/AssimpInput.h"
#include "input/GeoHelpers.h"
#include "input/MyMesh.h"
#include "tiling/MeshClip.h"
#include "tiling/SubScene.h"
#include "tiling/TriangleBoxOverlap.h"

namespace QUVA {

namespace {

constexpr int16_t kDeepestSplitLevel = 3;  // a level-1 tile has at most three generations below it
constexpr double kMinSplitRadius = 20.0;
constexpr double kColumnWidth = 80.0;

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

// The cells of one split: the product of per-axis intervals, numbered as columns (k = i*ny + j) or as
// octants and quadrants (k = a + 2b + 4c).
class CellGrid {
public:
    explicit CellGrid(const osg::BoundingBoxd& box) {
        const double hx = (box.xMax() - box.xMin()) * 0.5;
        const double hy = (box.yMax() - box.yMin()) * 0.5;
        const double hz = (box.zMax() - box.zMin()) * 0.5;
        const double w = hx >= hy ? hx : hy;
        if (2 * w > 2 * kColumnWidth) {
            columns_ = true;
            const int nx = int(2 * hx / kColumnWidth + 1.0);
            const int ny = int(2 * hy / kColumnWidth + 1.0);
            const double sx = 2 * hx / nx, sy = 2 * hy / ny;
            for (int i = 0; i < nx; ++i) addInterval(0, box.xMin() + i * sx, box.xMin() + i * sx + sx);
            for (int j = 0; j < ny; ++j) addInterval(1, box.yMin() + j * sy, box.yMin() + j * sy + sy);
            addInterval(2, box.zMin(), box.zMax());
        } else {
            for (int a = 0; a < 2; ++a) addInterval(0, box.xMin() + a * hx, box.xMin() + (a + 1) * hx);
            for (int b = 0; b < 2; ++b) addInterval(1, box.yMin() + b * hy, box.yMin() + (b + 1) * hy);
            if (hz > 2 * w) {
                for (int c = 0; c < 2; ++c) addInterval(2, box.zMin() + c * hz, box.zMin() + (c + 1) * hz);
            } else {
                addInterval(2, box.zMin(), box.zMax());
            }
        }
        cells_.resize(count());
        for (size_t i = 0; i < lo_[0].size(); ++i)
            for (size_t j = 0; j < lo_[1].size(); ++j)
                for (size_t c = 0; c < lo_[2].size(); ++c) {
                    osg::BoundingBoxd& cell = cells_[index(i, j, c)];
                    cell._min.set(lo_[0][i], lo_[1][j], lo_[2][c]);
                    cell._max.set(hi_[0][i], hi_[1][j], hi_[2][c]);
                }
    }

    size_t count() const { return lo_[0].size() * lo_[1].size() * lo_[2].size(); }
    const osg::BoundingBoxd& cell(size_t k) const { return cells_[k]; }

    // Appends to `cells` (once each, flagged in `hit`) every cell that holds the point, bounds
    // included: a point on a border is in both cells. Only the cells around its grid position are tested.
    void cellsOfPoint(const double* p, std::vector<uint8_t>& hit, std::vector<uint32_t>& cells) const {
        int first[3], last[3];
        for (int axis = 0; axis < 3; ++axis) {
            if (!candidates(axis, p[axis], first[axis], last[axis])) return;
        }
        for (int i = first[0]; i <= last[0]; ++i) {
            if (!(lo_[0][i] <= p[0] && p[0] <= hi_[0][i])) continue;
            for (int j = first[1]; j <= last[1]; ++j) {
                if (!(lo_[1][j] <= p[1] && p[1] <= hi_[1][j])) continue;
                for (int c = first[2]; c <= last[2]; ++c) {
                    if (!(lo_[2][c] <= p[2] && p[2] <= hi_[2][c])) continue;
                    const size_t k = index(i, j, c);
                    if (!hit[k]) {
                        hit[k] = 1;
                        cells.push_back(uint32_t(k));
                    }
                }
            }
        }
    }

    // Appends to `cells` every cell holding at least one corner of the box, with the number of
    // corners it holds (corners counted with multiplicity, as the eight combinations of min and max).
    void cellsOfCorners(const osg::BoundingBoxd& box, std::vector<std::pair<uint32_t, int>>& cells) const {
        // Per axis: the intervals holding min or max (at most three candidates each), and how many
        // of the two each holds.
        int interval[3][6], held[3][6], count[3] = {0, 0, 0};
        for (int axis = 0; axis < 3; ++axis) {
            const double ends[2] = {box._min[axis], box._max[axis]};
            for (double x : ends) {
                int first, last;
                if (!candidates(axis, x, first, last)) continue;
                for (int i = first; i <= last; ++i) {
                    bool known = false;
                    for (int m = 0; m < count[axis]; ++m) known = known || interval[axis][m] == i;
                    if (known) continue;
                    int n = 0;
                    for (double e : ends) n += (lo_[axis][i] <= e && e <= hi_[axis][i]) ? 1 : 0;
                    if (n == 0) continue;
                    interval[axis][count[axis]] = i;
                    held[axis][count[axis]++] = n;
                }
            }
        }
        for (int a = 0; a < count[0]; ++a)
            for (int b = 0; b < count[1]; ++b)
                for (int c = 0; c < count[2]; ++c)
                    cells.emplace_back(uint32_t(index(interval[0][a], interval[1][b], interval[2][c])),
                                       held[0][a] * held[1][b] * held[2][c]);
    }

    // Appends to `cells` (once each, flagged in `hit`) every cell not yet flagged that the triangle
    // overlaps. Only the cells within the triangle's box are tested, exactly.
    void cellsOfTriangle(const double* a, const double* b, const double* c, std::vector<uint8_t>& hit,
                         std::vector<uint32_t>& cells) const {
        int first[3], last[3];
        for (int axis = 0; axis < 3; ++axis) {
            const double lo = std::min({a[axis], b[axis], c[axis]}), hi = std::max({a[axis], b[axis], c[axis]});
            if (!overlapping(axis, lo, hi, first[axis], last[axis])) return;
        }
        for (int i = first[0]; i <= last[0]; ++i)
            for (int j = first[1]; j <= last[1]; ++j)
                for (int z = first[2]; z <= last[2]; ++z) {
                    const size_t k = index(i, j, z);
                    if (hit[k] || !triangleOverlapsBox(a, b, c, cells_[k])) continue;
                    hit[k] = 1;
                    cells.push_back(uint32_t(k));
                }
    }

private:
    // The intervals along an axis that meet [lo, hi] (bounds included); false when none does.
    bool overlapping(int axis, double lo, double hi, int& first, int& last) const {
        if (!(lo <= hi)) return false;
        const int n = int(lo_[axis].size());
        first = 0;
        last = n - 1;
        const double span = hi_[axis][n - 1] - lo_[axis][0];
        if (n > 3 && span > 0) {
            // Grid positions, widened by one either side for the rounding of min + i*size.
            auto position = [&](double x) {
                const double r = std::floor((x - lo_[axis][0]) / span * n);
                return int(std::max(-1.0, std::min(double(n), r)));
            };
            first = std::max(0, position(lo) - 1);
            last = std::min(n - 1, position(hi) + 1);
        }
        while (first <= last && hi_[axis][first] < lo) ++first;
        while (last >= first && lo_[axis][last] > hi) --last;
        return first <= last;
    }

    void addInterval(int axis, double lo, double hi) {
        lo_[axis].push_back(lo);
        hi_[axis].push_back(hi);
    }

    size_t index(size_t i, size_t j, size_t c) const {
        if (columns_) return i * lo_[1].size() + j;
        return i + 2 * j + 4 * c;
    }

    // The range of intervals along an axis that can hold coordinate x: its grid position and the
    // neighbours either side, which absorb the rounding of min + i*size.
    bool candidates(int axis, double x, int& first, int& last) const {
        const int n = int(lo_[axis].size());
        const double span = hi_[axis][n - 1] - lo_[axis][0];
        first = 0;
        last = n - 1;
        if (n <= 3 || !(span > 0)) return true;
        const double r = (x - lo_[axis][0]) / span * n;
        if (!(r >= -1.0 && r <= n + 1.0)) return false;  // far outside, or not a number
        const int g = int(std::floor(r));
        first = std::max(0, g - 1);
        last = std::min(n - 1, g + 1);
        return first <= last;
    }

    bool columns_ = false;
    std::vector<double> lo_[3], hi_[3];
    std::vector<osg::BoundingBoxd> cells_;
};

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
    if (!(r >= kMinSplitRadius)) return false;
    LOG(WARNING) << "level:" << level << ",radius:" << r;
    LOG(WARNING) << "dhalfxwidth:" << dx * 0.5 << ",dhalfywidth:" << dy * 0.5 << ",dhalfzwidth:" << dz * 0.5;

    const CellGrid grid(box);
    const size_t cellCount = grid.count();
    std::vector<std::shared_ptr<SubScene>> cellChild(cellCount);

    // A mesh goes to the cells holding a corner of its box or a vertex of its piece, or overlapped by
    // one of its triangles, in cell order; only those cells are visited, so the cost does not grow
    // with the number of cells.
    std::vector<uint8_t> vertexInCell(cellCount, 0);
    std::vector<uint32_t> vertexCells;
    std::vector<std::pair<uint32_t, int>> visits;  // (cell, corners inside)
    size_t number = 0;
    auto handOut = [&](const MeshEntry& entry) {
        visits.clear();
        grid.cellsOfCorners(entry.box, visits);
        for (const std::pair<uint32_t, int>& visit : visits) vertexInCell[visit.first] = 1;
        vertexCells.clear();
        if (entry.mesh != nullptr) {
            const MyMesh& piece = *entry.mesh;
            for (const MyVertex& v : piece.vert)
                if (!v.isDeleted()) grid.cellsOfPoint(v.P, vertexInCell, vertexCells);
            // Cells that a triangle passes through without a corner or vertex in them: only the
            // cells not found yet are tested, each until its first overlapping triangle.
            const int32_t n = int32_t(piece.vert.size());
            for (const MyFace& f : piece.face) {
                if (f.isDeleted() || f.V[0] < 0 || f.V[1] < 0 || f.V[2] < 0 || f.V[0] >= n || f.V[1] >= n ||
                    f.V[2] >= n)
                    continue;
                grid.cellsOfTriangle(piece.vert[f.V[0]].P, piece.vert[f.V[1]].P, piece.vert[f.V[2]].P, vertexInCell,
                                     vertexCells);
            }
        }
        for (const std::pair<uint32_t, int>& visit : visits) vertexInCell[visit.first] = 0;
        for (uint32_t k : vertexCells) {
            vertexInCell[k] = 0;
            visits.emplace_back(k, 0);
        }
        // Corner entries sort before the vertex entry of the same cell, which they supersede.
        std::sort(visits.begin(), visits.end(), [](const std::pair<uint32_t, int>& x, const std::pair<uint32_t, int>& y) {
            return x.first != y.first ? x.first < y.first : x.second > y.second;
        });
        for (size_t n = 0; n < visits.size(); ++n) {
            const uint32_t k = visits[n].first;
            if (n > 0 && visits[n - 1].first == k) continue;
            const int kind = visits[n].second == 8 ? 1 : 2;
            if (!cellChild[k]) cellChild[k] = std::make_shared<SubScene>(input);
            if (kind == 1) {
                cellChild[k]->meshes.push_back(entry);
                LOG(WARNING) << "octree[" << k << "] add in mesh ,index:" << number;
                break;
            }
            cellChild[k]->interact_meshes.push_back(entry);
            LOG(WARNING) << "octree[" << k << "] add intersact mesh,index:" << number;
        }
        ++number;
    };
    for (const MeshEntry& entry : meshes) handOut(entry);
    for (const MeshEntry& entry : interact_meshes) handOut(entry);

    // The entries now live in the children; the clipped copies stay until clear().
    meshes.clear();
    interact_meshes.clear();
    LOG(WARNING) << "all level 1 tiles: " << cellCount;

    // The children clip only the shared pieces, each into its own copies: side by side when a
    // runner is given.
    std::vector<size_t> made, pres(cellCount, 0);
    for (size_t k = 0; k < cellCount; ++k) {
        const std::shared_ptr<SubScene>& child = cellChild[k];
        if (!child) continue;
        child->box = grid.cell(k);
        child->level = int16_t(level + 1);
        pres[k] = child->meshes.size() + child->interact_meshes.size();
        made.push_back(k);
    }
    auto clip = [&](size_t i) { cellChild[made[i]]->clipIntersectMeshes(); };
    if (parallelFor && made.size() > 1) parallelFor(made.size(), clip);
    else for (size_t i = 0; i < made.size(); ++i) clip(i);

    for (size_t k = 0; k < cellCount; ++k) {
        const std::shared_ptr<SubScene>& child = cellChild[k];
        if (!child) continue;
        const size_t pre = pres[k];
        const size_t after = child->meshes.size() + child->interact_meshes.size();
        child->name = name + "/" + octal(k);
        LOG(WARNING) << "splittile:" << child->name;
        std::printf("---------------------%s pre:%d,after:%d \n", child->name.c_str(), int(pre), int(after));
        children.push_back(child);
    }
    LOG(WARNING) << name << "split return " << children.size();
    return true;
}

void SubScene::clipIntersectMeshes() {
    // Copies are always made afresh from the full pieces, paired one to one with the entries.
    for (MyMesh* copy : interact_vcgmeshes) delete copy;
    interact_vcgmeshes.clear();

    size_t keptEntries = 0;
    for (size_t k = 0; k < interact_meshes.size(); ++k) {
        std::unique_ptr<MyMesh> copy(new MyMesh());
        if (!clipMeshToBox(interact_meshes[k].mesh, copy.get(), box, interact_meshes[k].clipIndex.get()) || copy->vert.empty()) continue;
        interact_vcgmeshes.push_back(copy.release());
        interact_meshes[keptEntries++] = interact_meshes[k];
    }
    interact_meshes.resize(keptEntries);

    // Statistics come from the inside meshes only; the box stays the cell.
    const osg::BoundingBoxd cell = box;
    updateStats();
    box = cell;
}

}  // namespace QUVA
