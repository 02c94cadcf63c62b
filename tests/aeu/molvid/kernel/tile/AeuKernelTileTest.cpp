// The format tables again with tiled AFBC headers: RGB output has solid-colour
// headers to compare; YUV output is only produced.
#include "AeuKernelSuites.h"
#include "AeuKernelTableTest.h"

namespace
{

// Both test cases set this through setFlags(); the tiled-header flag comes in addition to the AFBC
// flag and does not replace it.
constexpr uint32_t kTiledAfbc = ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_TILED_HEADERS;

// Inputs that differ only in channel order end in the same output format and so share a reference:
// AR24, AB24, RA24 and BA24 all become AB24 and use one image.
const TestFmts testFmtsTileSolidRGB[] = {
    aeuFmtRow("AB30", "AB30", &afbRleRA30TileSolidQuad32x32),
    aeuFmtRow("AR30", "AB30", &afbRleRA30TileSolidQuad32x32),
    aeuFmtRow("RA30", "AB30", &afbRleRA30TileSolidQuad32x32),
    aeuFmtRow("BA30", "AB30", &afbRleRA30TileSolidQuad32x32),
    aeuFmtRow("AR24", "AB24", &afbRleRA24TileSolidQuad32x32),
    aeuFmtRow("AB24", "AB24", &afbRleRA24TileSolidQuad32x32),
    aeuFmtRow("RA24", "AB24", &afbRleRA24TileSolidQuad32x32),
    aeuFmtRow("BA24", "AB24", &afbRleRA24TileSolidQuad32x32),
    aeuFmtRow("RA15", "AB15", &afbRleRA15TileSolidQuad32x32),
    aeuFmtRow("AB15", "AB15", &afbRleRA15TileSolidQuad32x32),
    aeuFmtRow("RG16", "BG16", &afbRleRG16TileSolidQuad32x32),
    aeuFmtRow("BG16", "BG16", &afbRleRG16TileSolidQuad32x32),
};

// Packed UYVY shares the YUYV output, and planar YU12 shares the NV12 one. The rows name reference
// images, but the class below adds no comparison with them.
const TestFmtsYUV testFmtsTileYUV[] = {
    aeuFmtRow("YUYV", "YUYV", &afbRleYUYVTileQuad32x32), aeuFmtRow("UYVY", "YUYV", &afbRleYUYVTileQuad32x32),
    aeuFmtRow("NV12", "NV12", &afbRleNV12TileQuad32x32), aeuFmtRow("YU12", "NV12", &afbRleNV12TileQuad32x32),
    aeuFmtRow("P010", "P010", &afbRleP10TileQuad32x32),
};

class AeuKernelTileYUVTestCase : public AeuKernelYUVTestCase
{
public:
    // The count is taken from the table itself, so a new row is picked up without any other
    // change.
    AeuKernelTileYUVTestCase() : AeuKernelYUVTestCase(testFmtsTileYUV, int(std::size(testFmtsTileYUV))) {}
    const char *desc() override { return "aeu_kernel_tile_no_solid_yuv_test"; }
    int setFlags(ZelvanAeuDev &dev) override
    {
        dev.setAfbcFlags(kTiledAfbc);
        return 0;
    }
};

class AeuKernelTileSolidRGBTestCase : public AeuKernelRGBTestCase
{
public:
    AeuKernelTileSolidRGBTestCase()
        : AeuKernelRGBTestCase(testFmtsTileSolidRGB, int(std::size(testFmtsTileSolidRGB)))
    {
    }
    const char *desc() override { return "aeu_kernel_tile_solid_rgb_test"; }
    int setFlags(ZelvanAeuDev &dev) override
    {
        dev.setAfbcFlags(kTiledAfbc);
        return 0;
    }
    // This override makes the RGB case compare each finished output with its row's reference; the
    // YUV case above has no such override.
    int afterCompressJobDone(ZelvanAeuDev &dev, ZelvanAeuBuf *out, AfbcImage *ref) override
    {
        return aeuReferenceCheck(dev, out, ref);
    }
};

} // namespace

zelvan_utf_suite *aeuKernelTileCreateSuite(zelvan_utf_mempool *pool, zelvan_utf_result_set *results,
                                           zelvan_utf_suite *previous)
{
    return aeuCreateSuiteOf<AeuKernelTileYUVTestCase, AeuKernelTileSolidRGBTestCase>(
        pool, results, previous, "aeu_kernel_tile_test");
}
