#include "tiling/TexelRegions.h"

#include <algorithm>
#include <cmath>

namespace QUVA {

namespace {

// v as a whole number in [lo, hi]; NaN counts as lo.
int32_t clampToInt(double v, int32_t lo, int32_t hi) {
    if (!(v > lo)) return lo;
    if (!(v < hi)) return hi;
    return int32_t(v);
}

// [lo, hi) of whole texels that [a, b] touches inside [0, size); one texel for a point.
void coverAxis(double a, double b, int32_t size, int32_t& lo, int32_t& hi) {
    lo = clampToInt(std::floor(a), 0, size);
    hi = clampToInt(std::ceil(b), 0, size);
    if (hi > lo) return;
    lo = std::min(lo, size - 1);
    hi = lo + 1;
}

bool touches(const TexelRect& a, const TexelRect& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

TexelRect unite(const TexelRect& a, const TexelRect& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

struct Region {
    TexelRect rect;
    size_t first;                 // smallest cover index among its members
    std::vector<size_t> members;  // cover indices
};

}  // namespace

TexelRect texelCover(const osg::BoundingBoxd& box, uint32_t W, uint32_t H) {
    const int32_t w = int32_t(std::min<uint32_t>(W, 1u << 30)), h = int32_t(std::min<uint32_t>(H, 1u << 30));
    if (w == 0 || h == 0 || !box.valid()) return {};
    if (!std::isfinite(box.xMin()) || !std::isfinite(box.xMax()) || !std::isfinite(box.yMin()) ||
        !std::isfinite(box.yMax()))
        return {};
    TexelRect r;
    coverAxis(box.xMin(), box.xMax(), w, r.x0, r.x1);
    coverAxis(box.yMin(), box.yMax(), h, r.y0, r.y1);
    return r;
}

MergedRegions mergeRegions(const std::vector<TexelRect>& covers) {
    // 1. Each cover in turn absorbs every region it touches whose union with it costs no texel,
    //    again after each growth; a region that holds it is absorbed at no cost.
    std::vector<Region> regions;
    for (size_t i = 0; i < covers.size(); ++i) {
        Region grown{covers[i], i, {i}};
        for (bool absorbed = true; absorbed;) {
            absorbed = false;
            for (size_t k = 0; k < regions.size();) {
                const Region& other = regions[k];
                const TexelRect u = unite(other.rect, grown.rect);
                if (!touches(other.rect, grown.rect) || u.area() > other.rect.area() + grown.rect.area()) {
                    ++k;
                    continue;
                }
                grown.rect = u;
                grown.first = std::min(grown.first, other.first);
                grown.members.insert(grown.members.end(), other.members.begin(), other.members.end());
                regions[k] = std::move(regions.back());
                regions.pop_back();
                absorbed = true;
            }
        }
        regions.push_back(std::move(grown));
    }

    // 2. Regions in the order of their first cover; each cover names its region.
    std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.first < b.first; });
    MergedRegions out;
    out.regions.reserve(regions.size());
    out.regionOf.assign(covers.size(), 0);
    for (size_t k = 0; k < regions.size(); ++k) {
        out.regions.push_back(regions[k].rect);
        for (size_t i : regions[k].members) out.regionOf[i] = k;
    }
    return out;
}

int32_t scaledExtent(int32_t texels, double scale) {
    if (texels <= 0) return 0;
    if (!(scale < 1)) return texels;  // NaN too
    const double pixels = std::round(texels * scale);
    return pixels < 1 ? 1 : int32_t(pixels);
}

std::array<float, 4> boxInImage(const osg::BoundingBoxd& box, const TexelRect& cover, const PackRect& placed,
                                int32_t width, int32_t height) {
    const double kx = placed.w / double(std::max(1, cover.x1 - cover.x0));
    const double ky = placed.h / double(std::max(1, cover.y1 - cover.y0));
    const double W = std::max(1, width), H = std::max(1, height);
    return {float((placed.x + (box.xMin() - cover.x0) * kx) / W), float((placed.y + (box.yMin() - cover.y0) * ky) / H),
            float((box.xMax() - box.xMin()) * kx / W), float((box.yMax() - box.yMin()) * ky / H)};
}

}  // namespace QUVA
