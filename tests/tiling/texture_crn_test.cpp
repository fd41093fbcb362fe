// The packer's CRN switch: a tile image leaves the packer as a CRN file.
#include <gtest/gtest.h>

#include <FreeImage.h>

#include "image/crn_reader.h"
#include "tiling/TexturePacker.h"

namespace {

using namespace crntest;

// With the CRN switch on, a tile image leaves the packer as a CRN file: DXT5 from an image with
// alpha (PNG), DXT1 from an opaque one (JPEG).
TEST(CompressToCrn, TexturePackerEncodesCrn) {
    for (const bool alpha : {true, false}) {
        SCOPED_TRACE(alpha ? "32-bit" : "24-bit");
        QUVA::TexturePacker atlas(96, 40);
        atlas.image.reset(FreeImage_Allocate(96, 40, alpha ? 32 : 24));
        ASSERT_TRUE(atlas.image);
        for (unsigned y = 0; y < 40; ++y)
            for (unsigned x = 0; x < 96; ++x) {
                RGBQUAD c{BYTE(x * 2), BYTE(y * 6), 90, BYTE(alpha ? x : 255)};
                FreeImage_SetPixelColor(atlas.image.get(), x, y, &c);
            }
        atlas.hasAlpha = alpha;
        atlas.updateImageData(true);
        EXPECT_TRUE(atlas.isCrn);
        EXPECT_EQ(atlas.mimeType, "image/crn");
        try {
            const CrnFile crn = readCrn(atlas.data);
            EXPECT_EQ(crn.format, alpha ? 2 : 0);
            EXPECT_EQ(crn.width, 96);
            EXPECT_EQ(crn.height, 40);
            EXPECT_EQ(crn.levels, 7);
        } catch (const Fail& f) {
            ADD_FAILURE() << f.what;
        }
    }
}

}  // namespace
