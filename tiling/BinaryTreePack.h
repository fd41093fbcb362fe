#pragma once
// Free-rectangle packer of one texture atlas. Rectangles count pixels from the image's top-left
// corner. Free rectangles are split on every insertion and never merged again.

#include <cstddef>
#include <vector>

namespace QUVA {

template <typename T>
struct PackRectT {
    T x = 0, y = 0, w = 0, h = 0;  // w or h zero: nothing placed
};

using PackRect = PackRectT<unsigned short>;

template <typename T>
class BinaryTreePack {
public:
    using Rect = PackRectT<T>;

    BinaryTreePack(T width, T height) : freeRects{Rect{0, 0, width, height}} {}

    // Places a w x h rectangle; all zero when no free rectangle holds it.
    // Choice: the first fitting free rectangle, replaced by a later fitting one whose x and y are
    // both no greater (so the later one wins on equal positions).
    Rect insert(T w, T h) {
        size_t best = freeRects.size();
        for (size_t i = 0; i < freeRects.size(); ++i) {
            const Rect& r = freeRects[i];
            if (w > r.w || h > r.h) continue;
            if (best == freeRects.size() || (r.y <= freeRects[best].y && r.x <= freeRects[best].x)) best = i;
        }
        if (best == freeRects.size()) return Rect{};

        const Rect b = freeRects[best];
        freeRects.erase(freeRects.begin() + static_cast<std::ptrdiff_t>(best));
        if (b.w < b.h) {
            // Taller than wide: the right part only as tall as the placed rectangle.
            if (b.w > w) freeRects.push_back(Rect{T(b.x + w), b.y, T(b.w - w), h});
            if (b.h > h) freeRects.push_back(Rect{b.x, T(b.y + h), b.w, T(b.h - h)});
        } else {
            // Wider: the lower part only as wide as the placed rectangle.
            if (b.w > w) freeRects.push_back(Rect{T(b.x + w), b.y, T(b.w - w), b.h});
            if (b.h > h) freeRects.push_back(Rect{b.x, T(b.y + h), w, T(b.h - h)});
        }
        return Rect{b.x, b.y, w, h};
    }

    std::vector<Rect> freeRects;  // insertion order
};

}  // namespace QUVA
