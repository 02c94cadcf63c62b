// The byte RLE on its worked vectors and against the board's encoder, the image
// lookups, and every built-in image written into a layer and decoded by the board's
// own AFBC decoder back to the picture its pattern names.
#include "pixels.h" // the board's linear layouts, written from the DRM header
#include "pixels_fixture.h"
#include "simafbc/afbc.h"
#include "simafbc/rle.h"
#include "zelvandp_test_common_afbc_images.h"
#include "zelvandp_test_common_buffers.h"

#include <gtest/gtest.h>

#include <random>

using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;

namespace
{

using Bytes = std::vector<uint8_t>;

struct Decoded {
    Bytes out;
    size_t consumed;
};

Decoded decode(const Bytes &in, size_t out_size)
{
    Decoded d{Bytes(out_size, 0xCC), 0};
    const uint8_t *cursor = in.data();
    const size_t n = zelvandp_test_common_rle_decode(&cursor, in.size(), d.out.data(), out_size);
    d.out.resize(n);
    d.consumed = size_t(cursor - in.data());
    return d;
}

TEST(ByteRle, WorkedVectors)
{
    Decoded d = decode({0x41, 0x41, 0x05, 0x42}, 64);
    EXPECT_EQ(d.out, (Bytes{0x41, 0x41, 0x41, 0x41, 0x41, 0x42}));
    EXPECT_EQ(d.consumed, 4u);

    d = decode({0x41, 0x41, 0x00}, 64);
    EXPECT_EQ(d.out, Bytes{});
    EXPECT_EQ(d.consumed, 3u);

    // A pair without its count: decoding stops before the pair.
    d = decode({0x10, 0x41, 0x41}, 64);
    EXPECT_EQ(d.out, Bytes{0x10});
    EXPECT_EQ(d.consumed, 1u);

    // A run of 10 with 9 bytes of room left stops before the run.
    d = decode({0x01, 0x07, 0x07, 10, 0x02}, 10);
    EXPECT_EQ(d.out, Bytes{0x01});
    EXPECT_EQ(d.consumed, 1u);

    // Literals stop at the output's end and leave the rest unread.
    d = decode({1, 2, 3, 4}, 2);
    EXPECT_EQ(d.out, (Bytes{1, 2}));
    EXPECT_EQ(d.consumed, 2u);
}

// Whatever the board's packer makes of random data (runs past 255, equal pairs),
// the decoder restores it exactly and uses every input byte.
TEST(ByteRle, RestoresWhatTheBoardsEncoderPacks)
{
    std::mt19937 rng(16);
    for (int round = 0; round < 200; ++round) {
        Bytes raw;
        while (raw.size() < 2000) {
            const uint8_t value = uint8_t(rng() % 4);
            const size_t run = rng() % 3 == 0 ? 1 + rng() % 700 : 1 + rng() % 3;
            raw.insert(raw.end(), run, value);
        }
        const Bytes packed = simafbc::rle_pack(raw);
        const Decoded d = decode(packed, raw.size());
        ASSERT_EQ(d.out, raw) << "round " << round;
        ASSERT_EQ(d.consumed, packed.size());
        // With one byte less of room the decoder stops early instead of overrunning.
        const Decoded short_out = decode(packed, raw.size() - 1);
        ASSERT_LT(short_out.consumed, packed.size());
        ASSERT_EQ(Bytes(raw.begin(), raw.begin() + long(short_out.out.size())), short_out.out);
    }
}

const afbc_image *quad(uint32_t f, int flavor, int ytr, int bs)
{
    return zelvandp_test_afbc_image_get(f, ZELVANDP_AFBC_PATTERN_QUADRANTS, flavor, ytr, bs);
}

TEST(AfbcImages, LookupsTakeTheFirstRowThatPassesTheFilters)
{
    EXPECT_EQ(quad(DRM_FORMAT_BGR888, -1, 1, 0), &afbc_quadrant_images[20]);
    EXPECT_EQ(quad(DRM_FORMAT_BGR888, -1, 1, 1), &afbc_quadrant_images[30]);
    EXPECT_EQ(quad(DRM_FORMAT_VUY888, -1, -1, -1), &afbc_quadrant_images[1]);
    EXPECT_EQ(quad(DRM_FORMAT_ABGR8888, 0, 1, 0), &afbc_quadrant_images[21]);
    EXPECT_EQ(quad(DRM_FORMAT_ABGR8888, 0, 0, 0), nullptr);
    EXPECT_EQ(quad(DRM_FORMAT_ABGR8888, 1, -1, -1), nullptr); // quadrants are flavour 0
    EXPECT_EQ(quad(DRM_FORMAT_XRGB8888, -1, -1, -1), nullptr);
    const afbc_image *hole =
        zelvandp_test_afbc_image_get(DRM_FORMAT_ABGR8888, ZELVANDP_AFBC_PATTERN_HOLE, 2, 0, -1);
    EXPECT_EQ(hole, &afbc_hole_images[11]);
    hole = zelvandp_test_afbc_image_get(DRM_FORMAT_ABGR8888, ZELVANDP_AFBC_PATTERN_HOLE, 2, -1, -1);
    EXPECT_EQ(hole, &afbc_hole_images[5]);
    EXPECT_EQ(zelvandp_test_afbc_image_get(DRM_FORMAT_ABGR8888, afbc_test_pattern(2), -1, -1, -1),
              nullptr);
    EXPECT_EQ(zelvandp_test_afbc_tiled_headers_rle_image_get(DRM_FORMAT_YUYV),
              &afbc_tiled_headers_image_table[5]);
    EXPECT_EQ(zelvandp_test_afbc_tiled_headers_and_wideblock_rle_image_get(DRM_FORMAT_BGR565),
              &afbc_tiled_headers_and_wideblock_image_table[4]);
    EXPECT_EQ(zelvandp_test_afbc_tiled_headers_and_wideblock_rle_image_get(DRM_FORMAT_YUYV), nullptr);
}

TEST(AfbcImages, RowsShareOnePayloadPerCanonicalOrder)
{
    // Rows 37 and 38 are the same image; ABGR and ARGB orders share one payload.
    EXPECT_EQ(afbc_quadrant_images[37].data, afbc_quadrant_images[38].data);
    EXPECT_EQ(afbc_quadrant_images[13].data, afbc_quadrant_images[21].data);
    EXPECT_EQ(afbc_hole_images[0].data, afbc_hole_images[9].data);
    for (const afbc_image &img : afbc_quadrant_images)
        EXPECT_EQ(img.w * 10 + img.h, 64u * 10 + 64);
    for (const afbc_image &img : afbc_hole_images)
        EXPECT_EQ(img.w * 10 + img.h, 32u * 10 + 32);
}

// --- every image through a layer and the board's decoder ------------------------------

using afbc_test::Comps;
using afbc_test::fc;

uint64_t modifier_of(uint32_t flags)
{
    uint64_t m = simafbc::kModAfbc;
    m |= flags & ZELVANDP_BUFFER_FLAG_WIDEBLK ? simafbc::kBlock32x8 : simafbc::kBlock16x16;
    if (flags & ZELVANDP_BUFFER_FLAG_YTR)
        m |= simafbc::kYtr;
    if (flags & ZELVANDP_BUFFER_FLAG_SPLITBLK)
        m |= simafbc::kSplit;
    if (flags & ZELVANDP_BUFFER_FLAG_SPARSE)
        m |= simafbc::kSparse;
    if (flags & ZELVANDP_BUFFER_FLAG_TILED_HEADERS)
        m |= simafbc::kTiled;
    return m;
}

bool is_yuv(uint32_t f)
{
    for (uint32_t y : {DRM_FORMAT_UYVY, DRM_FORMAT_YUYV, DRM_FORMAT_VUY888, DRM_FORMAT_VUY101010,
                       fc("YU08"), fc("YU10")})
        if (y == f)
            return true;
    return false;
}

uint32_t linear_of(uint32_t afbc)
{
    return afbc == fc("YU08") ? DRM_FORMAT_NV12 : afbc == fc("YU10") ? DRM_FORMAT_P010 : afbc;
}

// A 10-bit component at the format's depth, within one code.
bool near(uint32_t got, uint32_t v10, uint32_t depth)
{
    if (depth == 0)
        return true;
    const double want = v10 * double((1u << depth) - 1) / 1023.0;
    return std::abs(double(got) - want) <= 1.0;
}

class AfbcLayers : public PixelsTest
{
  protected:
    // Writes the image into a layer and decodes the layer's buffer with the board.
    simafbc::LinearImage decoded(const afbc_image &img)
    {
        zelvandp_layer l{};
        l.acquire_fence = l.release_fence = -1;
        EXPECT_EQ(zelvandp_afbc_alloc_and_fill_img(&kfix, &img, &l), 0);
        EXPECT_TRUE(l.has_buffer);
        simafbc::LinearImage out = simafbc::LinearImage::make(linear_of(img.format), img.w, img.h);
        {
            Mapping m(kfix.alloc, l.buffer);
            const zelvandp_afbc_crop_dimensions &c = l.buffer.afbc_crop;
            const simafbc::Geometry g{img.w, img.h, {c.left, c.top, c.right, c.bottom}};
            std::string why;
            EXPECT_EQ(simafbc::decode({m.plane(0), l.buffer.planes[0].size}, img.format,
                                      modifier_of(l.buffer.flags), g, out.mutable_view(), &why),
                      0)
                << why;
        }
        zelvandp_test_common_free_layer(&kfix, &l);
        return out;
    }

    // Green, blue, red, white quadrants: the picture the rotation and performance
    // tests expect, in the named test colours.
    void expect_quadrants(const afbc_image &img)
    {
        const simafbc::LinearImage out = decoded(img);
        const bool yuv = is_yuv(img.format);
        const zelvandp_test_pixel quads[4] = {
            yuv ? ZELVANDP_TEST_PIXEL_GREEN_YUV : ZELVANDP_TEST_PIXEL_GREEN_RGB,
            yuv ? ZELVANDP_TEST_PIXEL_BLUE_YUV : ZELVANDP_TEST_PIXEL_BLUE_RGB,
            yuv ? ZELVANDP_TEST_PIXEL_RED_YUV : ZELVANDP_TEST_PIXEL_RED_RGB,
            yuv ? ZELVANDP_TEST_PIXEL_WHITE_YUV : ZELVANDP_TEST_PIXEL_WHITE_RGB};
        for (uint32_t y = 0; y < img.h; y += 3)
            for (uint32_t x = 0; x < img.w; x += 3) {
                const zelvandp_test_pixel &want = quads[(y >= img.h / 2) * 2 + (x >= img.w / 2)];
                const Comps got = afbc_test::get(out, x, y);
                for (int c = 0; c < 4; ++c)
                    ASSERT_TRUE(near(got[size_t(c)], want.comp[c], afbc_test::depth_of(out.fourcc, c)))
                        << x << "," << y << " component " << c << ": " << got[size_t(c)];
            }
    }
};

TEST_F(AfbcLayers, EveryQuadrantImageDecodesToItsPicture)
{
    for (const afbc_image &img : afbc_quadrant_images) {
        SCOPED_TRACE(testing::Message() << "row " << (&img - afbc_quadrant_images));
        expect_quadrants(img);
    }
    for (const afbc_image &img : afbc_tiled_headers_image_table) {
        SCOPED_TRACE(testing::Message() << "tiled row " << (&img - afbc_tiled_headers_image_table));
        expect_quadrants(img);
    }
    for (const afbc_image &img : afbc_tiled_headers_and_wideblock_image_table) {
        SCOPED_TRACE(testing::Message()
                     << "wide row " << (&img - afbc_tiled_headers_and_wideblock_image_table));
        expect_quadrants(img);
    }
    EXPECT_EQ(memfd.live_planes(), 0);
}

TEST_F(AfbcLayers, EveryHoleImageDecodesToRedWhiteAndItsHole)
{
    // Alpha of the 16x16 hole per flavour: transparent white, fully premultiplied
    // (transparent black), two thirds, one third, opaque white.
    const uint32_t hole_alpha[5] = {0, 0, 682, 341, 1023};
    for (const afbc_image &img : afbc_hole_images) {
        SCOPED_TRACE(testing::Message() << "row " << (&img - afbc_hole_images));
        const simafbc::LinearImage out = decoded(img);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const bool inside = x >= 8 && x < 24 && y >= 8 && y < 24;
                const Comps got = afbc_test::get(out, x, y);
                const uint32_t a_depth = afbc_test::depth_of(out.fourcc, 3);
                if (!inside) {
                    const uint32_t g = x < 16 ? 0 : 1023;
                    ASSERT_TRUE(near(got[0], 1023, afbc_test::depth_of(out.fourcc, 0)));
                    ASSERT_TRUE(near(got[1], g, afbc_test::depth_of(out.fourcc, 1))) << x << "," << y;
                    ASSERT_TRUE(near(got[3], 1023, a_depth));
                    continue;
                }
                ASSERT_TRUE(near(got[3], hole_alpha[img.flavor], a_depth)) << x << "," << y;
                if (img.flavor == AFBC_FLAVOR_OPAQUE_WHITE) {
                    ASSERT_TRUE(near(got[1], 1023, afbc_test::depth_of(out.fourcc, 1)));
                }
                if (img.flavor == AFBC_FLAVOR_TRANSPARENT_FULLY_PREMULTIPLIED) {
                    ASSERT_EQ(got[0] + got[1] + got[2], 0u);
                }
            }
    }
}

TEST_F(AfbcLayers, FillBySizeAndOptions)
{
    zelvandp_layer l{};
    l.acquire_fence = l.release_fence = -1;
    // The rotation test's image: 64x64 BG24, YUV transform, no split blocks.
    ASSERT_EQ(zelvandp_afbc_alloc_and_fill(&kfix, 64, 64, DRM_FORMAT_BGR888,
                                           ZELVANDP_AFBC_PATTERN_QUADRANTS, -1, 1, 0, &l),
              0);
    EXPECT_EQ(l.buffer.flags, uint32_t(ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_YTR));
    EXPECT_EQ(l.buffer.width, 64u);
    EXPECT_EQ(l.source_crop.w, 64u);
    zelvandp_test_common_free_layer(&kfix, &l);
    // Size 0 takes the image's; split blocks give their flag.
    ASSERT_EQ(zelvandp_afbc_alloc_and_fill(&kfix, 0, 0, DRM_FORMAT_ABGR2101010,
                                           ZELVANDP_AFBC_PATTERN_QUADRANTS, -1, 0, 1, &l),
              0);
    EXPECT_EQ(l.buffer.flags, uint32_t(ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_SPLITBLK));
    EXPECT_EQ(l.buffer.height, 64u);
    zelvandp_test_common_free_layer(&kfix, &l);
    // Another size, or no image, is refused before anything is allocated.
    EXPECT_EQ(zelvandp_afbc_alloc_and_fill(&kfix, 64, 32, DRM_FORMAT_BGR888,
                                           ZELVANDP_AFBC_PATTERN_QUADRANTS, -1, 1, 0, &l),
              -1);
    EXPECT_EQ(zelvandp_afbc_alloc_and_fill(&kfix, 64, 64, DRM_FORMAT_XRGB8888,
                                           ZELVANDP_AFBC_PATTERN_QUADRANTS, -1, -1, -1, &l),
              -1);
    EXPECT_EQ(memfd.live_planes(), 0);
}

TEST_F(AfbcLayers, PartialImagesAreFailures)
{
    // An RLE stream cut inside a run, and one whose run does not fit the buffer.
    static const uint8_t cut[] = {0x00, 0x10, 0x10};
    static const uint8_t too_long[] = {0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff,
                                       0x00, 0x00, 0xff, 0x00, 0x00, 0xff};
    afbc_image img = afbc_hole_images[0];
    img.rle = true;
    img.data = cut;
    img.data_size = sizeof cut;
    zelvandp_layer l{};
    l.acquire_fence = l.release_fence = -1;
    EXPECT_EQ(zelvandp_afbc_alloc_and_fill_img(&kfix, &img, &l), -1);
    zelvandp_test_common_free_layer(&kfix, &l);
    // A 32x32 AB24 buffer holds 1024 + 4 x 1024 bytes; these runs make 38250.
    std::vector<uint8_t> big;
    for (int i = 0; i < 30; ++i)
        big.insert(big.end(), std::begin(too_long), std::end(too_long));
    img.data = big.data();
    img.data_size = uint32_t(big.size());
    EXPECT_EQ(zelvandp_afbc_alloc_and_fill_img(&kfix, &img, &l), -1);
    zelvandp_test_common_free_layer(&kfix, &l);
    // Raw bytes larger than the buffer.
    const std::vector<uint8_t> huge(1024 + 4 * 1024 + 1, 0);
    img.rle = false;
    img.data = huge.data();
    img.data_size = uint32_t(huge.size());
    EXPECT_EQ(zelvandp_afbc_alloc_and_fill_img(&kfix, &img, &l), -1);
    zelvandp_test_common_free_layer(&kfix, &l);
    EXPECT_EQ(memfd.live_maps(), 0);
}

} // namespace
