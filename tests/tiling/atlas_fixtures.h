#pragma once
// Small hand-made textures for the atlas and merge tests.

#include <FreeImage.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <osg/BoundingBox>

#include "input/AssimpMaterial.h"
#include "input/AssimpTexture.h"
#include "tiling/UsedMaterial.h"

namespace atlas_test {

// Colour of texel (x, y), y counted from the texture's bottom: every texel of a texture up to
// 256 x 256 gets its own colour.
inline RGBQUAD texelColour(int x, int y, int salt = 0) {
    RGBQUAD c{};
    c.rgbRed = static_cast<BYTE>(x);
    c.rgbGreen = static_cast<BYTE>(y);
    c.rgbBlue = static_cast<BYTE>(salt * 37 + (x ^ y) * 3);
    c.rgbReserved = 200;  // not fully opaque: a 32-bit texture keeps its alpha class
    return c;
}

// A texture of w x h pixels with bpp 24 or 32; FreeImage scanline 0 is the texture's bottom row.
inline std::shared_ptr<QUVA::AssimpTexture> makeTexture(int w, int h, int bpp = 24, int salt = 0,
                                                        bool fill = true) {
    auto t = std::make_shared<QUVA::AssimpTexture>("t" + std::to_string(salt) + ".png");
    t->bitmap.reset(FreeImage_Allocate(w, h, bpp));
    t->width = static_cast<uint32_t>(w);
    t->height = static_cast<uint32_t>(h);
    if (fill) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                RGBQUAD c = texelColour(x, y, salt);
                FreeImage_SetPixelColor(t->bitmap.get(), x, y, &c);
            }
    }
    return t;
}

// Texel (x, y) of a bitmap with y counted from its top row, as glTF reads an image.
inline RGBQUAD pixelFromTop(FIBITMAP* b, int x, int yFromTop) {
    RGBQUAD c{};
    FreeImage_GetPixelColor(b, x, FreeImage_GetHeight(b) - 1 - yFromTop, &c);
    return c;
}

inline bool sameColour(const RGBQUAD& a, const RGBQUAD& b, bool alpha) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue &&
           (!alpha || a.rgbReserved == b.rgbReserved);
}

inline osg::BoundingBoxd texelBox(double x0, double y0, double x1, double y1) {
    osg::BoundingBoxd b;
    b.expandBy(osg::Vec3d(x0, y0, 0));
    b.expandBy(osg::Vec3d(x1, y1, 0));
    return b;
}

// A material record as the copy registers it, for a texture and a texel region.
inline QUVA::UsedMaterial record(QUVA::AssimpMaterial* m, const osg::BoundingBoxd& box, double scale,
                                 bool inRange = true) {
    QUVA::UsedMaterial r;
    r.material = m;
    r.textureScale = scale;
    r.uvInRange = inRange;
    r.texelBox = box;
    return r;
}

inline std::shared_ptr<QUVA::AssimpMaterial> texturedMaterial(std::shared_ptr<QUVA::AssimpTexture> t) {
    auto m = std::make_shared<QUVA::AssimpMaterial>();
    m->texture = std::move(t);
    return m;
}

}  // namespace atlas_test
