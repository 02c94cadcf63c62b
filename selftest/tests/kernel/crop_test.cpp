// The source-crop tests' side sets, names and literal AFBC images. The images are
// decoded with the board's own AFBC codec, written apart from these tables.
#include <string>
#include <vector>

#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include "crop_afbc_images.h"
#include "crop_sides.h"
#include "pixels.h"
#include "simafbc/afbc.h"

namespace
{

std::vector<int> sequence(bool combine)
{
    std::vector<int> v;
    for (uint8_t s = 1; s != 0; s = get_next_side(s, combine))
        v.push_back(s);
    return v;
}

TEST(CropSides, SingleSidesThenEveryCombination)
{
    EXPECT_EQ(sequence(false), (std::vector<int>{1, 2, 4, 8}));
    std::vector<int> all;
    for (int i = 1; i <= 15; ++i)
        all.push_back(i);
    EXPECT_EQ(sequence(true), all);
}

TEST(CropSides, NamesInOrderWithinTheLimit)
{
    char buf[32];
    get_crop_string(buf, sizeof buf, 15);
    EXPECT_STREQ(buf, "TOP | LEFT | BOTTOM | RIGHT | ");
    get_crop_string(buf, sizeof buf, 2 | 8);
    EXPECT_STREQ(buf, "LEFT | RIGHT | ");
    get_crop_string(buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "");
    get_crop_string(buf, 10, 15);
    EXPECT_STREQ(buf, "TOP | LEF");
}

struct ImageCase {
    uint32_t format;
    uint32_t size;
    uint32_t linear;                 // what the codec decodes into
    bool ytr;                        // made with the YUV transform (the RGB images)
    afbc_test::Comps green, fuchsia; // R, G, B, A or Y, U, V at the format's depths
};

// The fourcc's four letters ("RG16"): the case's name and its printed form.
std::string name_of(const ImageCase &c)
{
    std::string n;
    for (int i = 0; i < 4; ++i)
        n += static_cast<char>((c.format >> (8 * i)) & 0xff);
    return n;
}
void PrintTo(const ImageCase &c, std::ostream *os) { *os << name_of(c); }

class LiteralImage : public testing::TestWithParam<ImageCase>
{
};

// Green everywhere, fuchsia in the centre square (16, 16, 32, 32).
TEST_P(LiteralImage, DecodesToGreenWithAFuchsiaSquare)
{
    const ImageCase c = GetParam();
    const source_crop_afbc_image *img = find_source_crop_afbc_image(c.format);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->w, 64u);
    EXPECT_EQ(img->h, 64u);
    EXPECT_EQ(img->data_size, c.size);

    const uint64_t modifier = DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 |
                                                      (c.ytr ? AFBC_FORMAT_MOD_YTR : 0));
    simafbc::LinearImage out = simafbc::LinearImage::make(c.linear, 64, 64);
    ASSERT_FALSE(out.empty());
    std::string error;
    simafbc::Geometry geometry;
    geometry.width = 64;
    geometry.height = 64;
    ASSERT_EQ(simafbc::decode({img->data, img->data_size}, c.format, modifier, geometry,
                              out.mutable_view(), &error),
              0)
        << error;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const bool square = x >= 16 && x < 48 && y >= 16 && y < 48;
            ASSERT_EQ(afbc_test::get(out, x, y), square ? c.fuchsia : c.green) << x << "," << y;
        }
}

// Made by the board's encoder: 8-bit Y 128, U and V 0 or 255; 10-bit 512, 0 or 1023.
constexpr afbc_test::Comps kGreen8{128, 0, 0, 0}, kFuchsia8{128, 255, 255, 0},
    kGreen10{512, 0, 0, 0}, kFuchsia10{512, 1023, 1023, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, LiteralImage,
    testing::Values(
        ImageCase{DRM_FORMAT_VUY888, 304, DRM_FORMAT_VUY888, false, kGreen8, kFuchsia8},
        ImageCase{DRM_FORMAT_VUY101010, 304, DRM_FORMAT_XVYU2101010, false, kGreen10, kFuchsia10},
        ImageCase{DRM_FORMAT_YUV420_10BIT, 304, DRM_FORMAT_P010, false, kGreen10, kFuchsia10},
        ImageCase{DRM_FORMAT_YUV420_8BIT, 304, DRM_FORMAT_NV12, false, kGreen8, kFuchsia8},
        ImageCase{DRM_FORMAT_YUYV, 304, DRM_FORMAT_YUYV, false, kGreen8, kFuchsia8},
        // Typed as given.
        ImageCase{DRM_FORMAT_BGR565, 320, DRM_FORMAT_BGR565, true, {0, 63, 0, 0}, {31, 0, 31, 0}},
        ImageCase{DRM_FORMAT_BGR888, 336, DRM_FORMAT_BGR888, true, {0, 255, 0, 0},
                  {255, 0, 255, 0}},
        ImageCase{DRM_FORMAT_ABGR8888, 352, DRM_FORMAT_ABGR8888, true, {0, 255, 0, 255},
                  {255, 0, 255, 255}}),
    [](const auto &info) { return name_of(info.param); });

TEST(LiteralImages, TableEndsWithFormatZero)
{
    EXPECT_EQ(find_source_crop_afbc_image(DRM_FORMAT_XRGB8888), nullptr);
    size_t n = 0;
    while (afbc_test_images[n].format != 0)
        ++n;
    EXPECT_EQ(n, 8u);
}

} // namespace

namespace
{

struct SpanCase {
    uint32_t rect_start, rect_len, crop_start, total;
    uint32_t start, len;
};

class ExpectedSpan : public testing::TestWithParam<SpanCase>
{
};

TEST_P(ExpectedSpan, IsWhatStaysVisible)
{
    const SpanCase c = GetParam();
    uint32_t start = 99;
    uint32_t len = 99;
    crop_expected_span(c.rect_start, c.rect_len, c.crop_start, c.total, &start, &len);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(len, c.len);
}

// The square (16, 32) of the 64-pixel picture and the frame (0, 64).
INSTANTIATE_TEST_SUITE_P(
    Table, ExpectedSpan,
    testing::Values(SpanCase{16, 32, 0, 64, 16, 32},  // uncropped
                    SpanCase{16, 32, 14, 50, 2, 32},  // crop before the square
                    SpanCase{16, 32, 14, 36, 2, 32},  // both sides cropped by 14
                    SpanCase{16, 32, 0, 40, 16, 24},  // crop after it cuts its end
                    SpanCase{16, 32, 20, 44, 0, 28},  // deeper than its start
                    SpanCase{16, 32, 50, 14, 0, 0},   // cut away entirely
                    SpanCase{0, 64, 14, 50, 0, 50},   // the frame
                    SpanCase{0, 32, 3, 29, 0, 29}));  // the YUV test's whole picture

} // namespace
