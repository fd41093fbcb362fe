#pragma once
// The faces of one piece binned in a grid by the low corner of their boxes, with the piece's
// vertex coordinates sorted per axis. Built once per piece and only read afterwards, so every clip
// of the piece, on any thread, reads just the faces near its box instead of the whole piece.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class MyMesh;

namespace QUVA {

class NearFaceIndex {
public:
    explicit NearFaceIndex(const MyMesh& source);

    // False when the near-part shortcut cannot apply to the piece at all: a live vertex that no
    // face uses, or a coordinate that is not finite or beyond 1e30.
    bool usable() const { return usable_; }
    // Largest extent of a face box along an axis.
    double faceExtent() const { return extent_; }
    // Faces that are live and name three live vertices.
    size_t liveFaces() const { return liveFaces_; }
    // Whether every face not deleted is one of those (none names a missing or deleted vertex).
    bool allFacesValid() const { return allFacesValid_; }
    size_t faceCount() const { return faceCount_; }

    // Appends every face whose box low corner lies in [low, high] on all axes (maybe some more,
    // never fewer), in no particular order.
    void candidates(const double low[3], const double high[3], std::vector<uint32_t>& out) const;

    // Live vertices with a coordinate below `value` / above `value` on `axis`.
    size_t countBelow(int axis, double value) const;
    size_t countAbove(int axis, double value) const;

private:
    int cellOf(int axis, double x) const;

    bool usable_ = false;
    double extent_ = 0;
    size_t liveFaces_ = 0;
    bool allFacesValid_ = true;
    size_t faceCount_ = 0;
    double origin_[3] = {0, 0, 0};
    double inverseCell_[3] = {0, 0, 0};
    int dims_[3] = {1, 1, 1};
    std::vector<uint32_t> cellStart_;  // faces of cell c: faces_[cellStart_[c] .. cellStart_[c+1])
    std::vector<uint32_t> faces_;
    std::array<std::vector<double>, 3> sorted_;  // live vertex coordinates, ascending, per axis
};

// A piece's index, made by the first clip that asks for it; then shared by all clips of the piece.
class NearFaceIndexSlot {
public:
    const NearFaceIndex& get(const MyMesh& source);

private:
    std::once_flag once_;
    std::unique_ptr<NearFaceIndex> index_;
};

}  // namespace QUVA
