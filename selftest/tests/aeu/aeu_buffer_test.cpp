// Sizes of AEU buffers: the aligned geometry from the format and the AFBC flags.
#include "ZelvanAeuBuf.h"
#include "zelvandp_pixel_format.h"

#include <gtest/gtest.h>

// The constructor alone fixes the geometry, so this needs no allocator and no board.
TEST(AeuBuffer, AlignedSizes)
{
    struct Row {
        const char *fourcc;
        uint32_t w, h, flags;
        uint32_t aw, ah, planes;
    };
    // Linear widths grow until the stride of each plane is a multiple of 16 bytes: RG16 at 33 is
    // 66 bytes, rounded to 80, so 40 pixels. YU12 needs 32 because its chroma stride is half of
    // that. 4:2:0 heights become even. AFBC widths go to 128, heights to 32, or to 128 with flags
    // 65.
    const Row rows[] = {
        {"RA24", 32, 32, 0, 32, 32, 1},  {"RA24", 33, 33, 0, 36, 33, 1}, {"RG16", 33, 33, 0, 40, 33, 1},
        {"NV12", 32, 32, 0, 32, 32, 2},  {"NV12", 3, 3, 0, 16, 4, 2},    {"YU12", 3, 3, 0, 32, 4, 3},
        {"P010", 3, 3, 0, 8, 4, 2},      {"YUYV", 3, 3, 0, 8, 3, 1},     {"RA24", 32, 32, 1, 128, 32, 1},
        {"RA24", 32, 32, 65, 128, 128, 1}, {"NV12", 33, 17, 1, 128, 32, 2}, {"RA24", 129, 129, 65, 256, 256, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.fourcc) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) +
                     " flags " + std::to_string(r.flags));
        ZelvanAeuBuf b(r.w, r.h, zelvandp_pixel_format_str_to_value(r.fourcc), r.flags);
        EXPECT_EQ(b.width, r.aw);
        EXPECT_EQ(b.height, r.ah);
        EXPECT_EQ(b.n_planes, r.planes);
        // The requested size survives next to the aligned one.
        EXPECT_EQ(b.validWidth, r.w);
        EXPECT_EQ(b.validHeight, r.h);
        EXPECT_EQ(b.status, 2);
        EXPECT_FALSE(b.isQueued());
        // 16 counts bytes of stride, while 128 counts pixels.
        EXPECT_EQ(b.getWidthAlignment(), r.flags ? 128u : 16u);
    }
}

TEST(AeuBuffer, Subsampling)
{
    // One expected value serves both directions. RA24 gives 0 for the further planes, so the
    // result cannot be used as a divisor unchecked.
    const struct {
        const char *fourcc;
        uint32_t plane1;
    } rows[] = {{"P010", 2}, {"YU12", 2}, {"NV12", 2}, {"YUYV", 1}, {"UYVY", 1}, {"RA24", 0}};
    for (const auto &r : rows) {
        ZelvanAeuBuf b(32, 32, zelvandp_pixel_format_str_to_value(r.fourcc), 0);
        EXPECT_EQ(b.getHorzSubsample(0), 1u) << r.fourcc;
        EXPECT_EQ(b.getHorzSubsample(1), r.plane1) << r.fourcc;
        EXPECT_EQ(b.getVertSubsample(2), r.plane1) << r.fourcc;
    }
}
