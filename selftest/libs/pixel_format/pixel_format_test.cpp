// The pixel-format catalogue, row by row, and the AFBC size rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <drm_fourcc.h>

#include "zelvandp_pixel_format.h"

namespace
{

// The catalogue as published, column by column: fourcc, properties, planes, bits per
// pixel, bytes per pixel by plane, chroma subsampling, AFBC bits (normal/greedy),
// channel bits. A dash is 0 or false.
struct Row {
    // Exactly four characters, padded with spaces as in "C8  ", because fcc() and row_name() read
    // four bytes without checking the length.
    const char *fourcc;
    // Comma-separated words that has_prop() searches as plain text, so their spelling here has to
    // match the names used in the checks.
    const char *props;
    const char *planes;
    const char *bpp;
    const char *cpp;
    const char *subsampling;
    // One number stands for both modes; "24/32" means 24 bits normally and 32 when greedy.
    const char *afbc;
    // May list fewer entries than the format has channels; the test fills the rest with zeros, so
    // AR15 with a dash still expects four channels of 0 bits.
    const char *channel_bits;
};

// Feeds two tests: each row becomes one Catalogue case, and DrmFormatsOutsideTheTableAreUnknown
// uses the same rows to decide which DRM formats to skip. A fourcc may appear only once, since it
// also becomes the case name and gtest rejects duplicates.
const Row kRows[] = {
    {"AB12", "alpha", "1", "-", "-", "1x1", "-", "-"},
    {"AB15", "alpha", "1", "16", "2", "1x1", "16", "5,5,5,1"},
    {"AB24", "alpha", "1", "32", "4", "1x1", "32", "8,8,8,8"},
    {"AB30", "alpha", "1", "32", "4", "1x1", "32", "10,10,10,2"},
    {"AR12", "alpha", "1", "-", "-", "1x1", "-", "-"},
    {"AR15", "alpha", "1", "16", "2", "1x1", "-", "-"},
    {"AR24", "alpha", "1", "32", "4", "1x1", "32", "8,8,8,8"},
    {"AR30", "alpha", "1", "32", "4", "1x1", "32", "10,10,10,2"},
    {"AYUV", "alpha", "1", "32", "4", "1x1", "-", "-"},
    {"BA12", "alpha", "1", "-", "-", "1x1", "-", "-"},
    {"BA15", "alpha", "1", "16", "2", "1x1", "-", "-"},
    {"BA24", "alpha", "1", "32", "4", "1x1", "32", "8,8,8,8"},
    {"BA30", "alpha", "1", "32", "4", "1x1", "32", "2,10,10,10"},
    {"BG16", "-", "1", "16", "2", "1x1", "16", "5,6,5"},
    {"BG24", "-", "1", "24", "3", "1x1", "24", "8,8,8"},
    {"BGR8", "-", "1", "8", "1", "1x1", "-", "-"},
    {"BX15", "X channel", "1", "16", "2", "1x1", "-", "-"},
    {"BX24", "X channel", "1", "32", "4", "1x1", "24/32", "8,8,8,8"},
    {"BX30", "X channel", "1", "32", "4", "1x1", "-", "-"},
    {"C8  ", "-", "1", "8", "1", "1x1", "-", "-"},
    {"NV12", "YUV, 4:2:0", "2", "-", "1/2", "2x2", "-", "8,8,8"},
    {"NV16", "-", "2", "-", "1/2", "2x1", "-", "8,8,8"},
    {"NV21", "-", "2", "-", "1/2", "2x2", "-", "8,8,8"},
    {"NV61", "-", "2", "-", "1/2", "2x1", "-", "8,8,8"},
    {"P010", "YUV, 4:2:0", "2", "-", "2/4", "2x2", "-", "10,10,10"},
    {"R8  ", "-", "1", "8", "1", "1x1", "-", "-"},
    {"RA12", "alpha", "1", "-", "-", "1x1", "-", "-"},
    {"RA15", "alpha", "1", "16", "2", "1x1", "16", "1,5,5,5"},
    {"RA24", "alpha", "1", "32", "4", "1x1", "32", "8,8,8,8"},
    {"RA30", "alpha", "1", "32", "4", "1x1", "32", "2,10,10,10"},
    {"RG16", "-", "1", "16", "2", "1x1", "16", "5,6,5"},
    {"RG24", "-", "1", "24", "3", "1x1", "24", "8,8,8"},
    {"RGB8", "-", "1", "8", "1", "1x1", "-", "-"},
    {"RX15", "X channel", "1", "16", "2", "1x1", "-", "-"},
    {"RX24", "X channel", "1", "32", "4", "1x1", "24/32", "8,8,8,8"},
    {"RX30", "X channel", "1", "32", "4", "1x1", "-", "-"},
    {"UYVY", "YUV", "1", "-", "2", "2x1", "16", "8,8,8"},
    {"VU24", "YUV, AFBC only", "1", "24", "3", "1x1", "24", "8,8,8"},
    {"VU30", "YUV, AFBC only", "1", "32", "4", "1x1", "30/32", "10,10,10"},
    {"VYUY", "-", "1", "-", "2", "2x1", "-", "-"},
    {"X0L0", "YUV, 4:2:0, tiled", "1", "-", "2", "2x2", "-", "8,8,8"},
    {"X0L2", "YUV, 4:2:0, tiled", "1", "-", "2", "2x2", "-", "10,10,10"},
    {"XB15", "X channel", "1", "16", "2", "1x1", "-", "-"},
    {"XB24", "X channel", "1", "32", "4", "1x1", "24/32", "8,8,8,8"},
    {"XB30", "X channel", "1", "32", "4", "1x1", "-", "-"},
    {"XR15", "X channel", "1", "16", "2", "1x1", "-", "-"},
    {"XR24", "X channel", "1", "32", "4", "1x1", "24/32", "8,8,8,8"},
    {"XR30", "X channel", "1", "32", "4", "1x1", "-", "-"},
    {"XV30", "YUV, X channel", "1", "32", "4", "1x1", "30/32", "10,10,10,2"},
    {"XYUV", "YUV, X channel", "1", "32", "4", "1x1", "24/32", "8,8,8,8"},
    {"YU08", "YUV, 4:2:0, AFBC only", "1", "-", "-", "2x2", "12", "8,8,8"},
    {"YU10", "YUV, 4:2:0, AFBC only", "1", "-", "-", "2x2", "15", "10,10,10"},
    {"YU11", "-", "3", "-", "1/1/1", "4x1", "-", "8,8,8"},
    {"YU12", "YUV, 4:2:0", "3", "-", "1/1/1", "2x2", "-", "8,8,8"},
    {"YU16", "-", "3", "-", "1/1/1", "2x1", "-", "8,8,8"},
    {"YU24", "-", "3", "-", "1/1/1", "1x1", "-", "8,8,8"},
    {"YUV9", "-", "3", "-", "1/1/1", "4x4", "-", "8,8,8"},
    {"YUYV", "YUV", "1", "-", "2", "2x1", "16", "8,8,8"},
    {"YV11", "-", "3", "-", "1/1/1", "4x1", "-", "8,8,8"},
    {"YV12", "-", "3", "-", "1/1/1", "2x2", "-", "8,8,8"},
    {"YV16", "-", "3", "-", "1/1/1", "2x1", "-", "8,8,8"},
    {"YV24", "-", "3", "-", "1/1/1", "1x1", "-", "8,8,8"},
    {"YVU9", "-", "3", "-", "1/1/1", "4x4", "-", "8,8,8"},
};

// Found by gtest through argument-dependent lookup, so it has to stay in the same namespace as
// Row. Without it a failing case would be printed as the raw bytes of the struct's pointers.
void PrintTo(const Row &r, std::ostream *os)
{
    *os << '"' << r.fourcc << '"';
}

// Packs four characters with the first in the lowest byte, so "AB24" gives 0x34324241. The string
// needs four characters; a shorter one would bring its terminator, or bytes past it, into the
// value.
uint32_t fcc(const char *s)
{
    // Going through uint8_t keeps a character above 127 from sign-extending over the other bytes,
    // and widening before the shift keeps the top character out of an int's sign bit.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Splits a table cell into integers: "5,6,5" with ',' gives {5, 6, 5}. A dash gives an empty
// vector, and each caller decides which zeros that stands for.
std::vector<int> numbers(const std::string &text, char sep)
{
    std::vector<int> out;
    // Has to come before the split, because std::stoi throws on a lone dash.
    if (text == "-")
        return out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep))
        out.push_back(std::stoi(item));
    return out;
}

// A substring match is enough because no property name used in the table is contained in another.
// A dash matches none of them, so all flags come out false.
bool has_prop(const Row &r, const char *name)
{
    return std::strstr(r.props, name) != nullptr;
}

// Carries no state of its own; it only ties the TEST_P body to the rows supplied by
// INSTANTIATE_TEST_SUITE_P, and its name has to match in both.
class Catalogue : public ::testing::TestWithParam<Row>
{
};

// Checks one row against the library, turning each text cell into the value the matching function
// should return. EXPECT lets the remaining columns run after a mismatch, while ASSERT is kept for
// conditions that later indexing or resizing relies on.
TEST_P(Catalogue, EveryColumnIsWhatItsFunctionReturns)
{
    const Row &r = GetParam();
    const uint32_t f = fcc(r.fourcc);

    EXPECT_EQ(zelvandp_pixel_format_has_alpha(f), has_prop(r, "alpha"));
    EXPECT_EQ(zelvandp_pixel_format_has_x_channel(f), has_prop(r, "X channel"));
    EXPECT_EQ(zelvandp_pixel_format_is_yuv(f), has_prop(r, "YUV"));
    EXPECT_EQ(zelvandp_pixel_format_is_yuv420(f), has_prop(r, "4:2:0"));
    EXPECT_EQ(zelvandp_pixel_format_is_tiled(f), has_prop(r, "tiled"));
    EXPECT_EQ(zelvandp_pixel_format_is_compressed(f), has_prop(r, "AFBC only"));
    // Tiled rows expect 2 and all others 1, so a linear format has a tile size of one, not zero.
    EXPECT_EQ(zelvandp_pixel_format_tile_size(f), has_prop(r, "tiled") ? 2 : 1);

    const int planes = std::stoi(r.planes);
    EXPECT_EQ(zelvandp_pixel_format_num_planes(f), planes);

    // The cell holds at most one number, so the separator never matters here; a dash turns into an
    // expected 0.
    const auto bpp = numbers(r.bpp, ',');
    EXPECT_EQ(zelvandp_pixel_format_bpp(f), bpp.empty() ? 0 : bpp[0]);

    auto cpp = numbers(r.cpp, '/');
    // Pads to three planes so that the loop also checks the planes a format lacks: "1/2" becomes
    // {1, 2, 0}.
    cpp.resize(3, 0);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(zelvandp_pixel_format_plane_cpp(f, p), cpp[p]) << "plane " << p;
    // For three-plane formats this asks for index 3, which the loop above doesn't reach.
    EXPECT_EQ(zelvandp_pixel_format_plane_cpp(f, planes), 0) << "plane beyond the count";
    EXPECT_EQ(zelvandp_pixel_format_plane_cpp(f, -1), 0);

    const auto sub = numbers(r.subsampling, 'x');
    // Stops the case before sub[1] is read if the cell isn't a pair such as "2x1", horizontal
    // factor first.
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(zelvandp_pixel_format_horz_chroma_subsampling(f), sub[0]);
    EXPECT_EQ(zelvandp_pixel_format_vert_chroma_subsampling(f), sub[1]);

    auto afbc = numbers(r.afbc, '/');
    // A dash means no AFBC bits in either mode.
    if (afbc.empty())
        afbc = {0, 0};
    // Copies a single value to the greedy slot, so "16" becomes {16, 16} while "24/32" stays as it
    // is.
    if (afbc.size() == 1)
        afbc.push_back(afbc[0]);
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(f, false), afbc[0]);
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(f, true), afbc[1]);

    // An X channel counts like alpha, so XR24 has four channels and RG24 three. This comes from
    // the properties and not from the number of channel_bits entries, which is zero for formats
    // such as AR15.
    const unsigned channels = (has_prop(r, "alpha") || has_prop(r, "X channel")) ? 4 : 3;
    EXPECT_EQ(zelvandp_pixel_format_num_channels(f), channels);
    auto bits = numbers(r.channel_bits, ',');
    // Guards the resize below, which would otherwise silently drop surplus entries and hide a bad
    // row.
    ASSERT_LE(bits.size(), channels);
    bits.resize(channels, 0);
    for (unsigned c = 0; c < channels; c++)
        EXPECT_EQ(zelvandp_pixel_format_num_channel_bits(f, c), bits[c]) << "channel " << c;
    // The first index past the last channel has to read as 0 bits.
    EXPECT_EQ(zelvandp_pixel_format_num_channel_bits(f, channels), 0);
}

// gtest accepts only letters, digits and underscores in a parameter name, so the padding spaces
// are replaced: "R8  " becomes "R8__". Two fourccs that differ only in replaced characters would
// collide.
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    std::string name;
    for (int i = 0; i < 4; i++) {
        const char c = info.param.fourcc[i];
        // std::isalnum is undefined for negative values, hence the cast to unsigned char.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Expands to one test per row, with the fourcc as the suffix, so a single format can be picked
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(AllRows, Catalogue, ::testing::ValuesIn(kRows), row_name);

// The catalogue holds the table's rows and no others: DRM formats outside the
// table get the defaults of an unknown fourcc.
TEST(PixelFormat, DrmFormatsOutsideTheTableAreUnknown)
{
    // Holds formats from both sides on purpose; the loop sorts them by looking each one up in
    // kRows, so adding a row to the table moves its format out of this test without an edit here.
    const uint32_t drm_formats[] = {
        DRM_FORMAT_C8,          DRM_FORMAT_R8,          DRM_FORMAT_R16,
        DRM_FORMAT_RG88,        DRM_FORMAT_GR88,        DRM_FORMAT_RGB332,
        DRM_FORMAT_XRGB4444,    DRM_FORMAT_ARGB4444,    DRM_FORMAT_XRGB1555,
        DRM_FORMAT_ARGB1555,    DRM_FORMAT_ABGR1555,    DRM_FORMAT_RGBA5551,
        DRM_FORMAT_BGRA5551,    DRM_FORMAT_RGB565,      DRM_FORMAT_BGR565,
        DRM_FORMAT_RGB888,      DRM_FORMAT_BGR888,      DRM_FORMAT_XRGB8888,
        DRM_FORMAT_XBGR8888,    DRM_FORMAT_RGBX8888,    DRM_FORMAT_BGRX8888,
        DRM_FORMAT_ARGB8888,    DRM_FORMAT_ABGR8888,    DRM_FORMAT_RGBA8888,
        DRM_FORMAT_BGRA8888,    DRM_FORMAT_XRGB2101010, DRM_FORMAT_XBGR2101010,
        DRM_FORMAT_RGBX1010102, DRM_FORMAT_BGRX1010102, DRM_FORMAT_ARGB2101010,
        DRM_FORMAT_ABGR2101010, DRM_FORMAT_RGBA1010102, DRM_FORMAT_BGRA1010102,
        DRM_FORMAT_XRGB16161616F, DRM_FORMAT_ABGR16161616F, DRM_FORMAT_YUYV,
        DRM_FORMAT_YVYU,        DRM_FORMAT_UYVY,        DRM_FORMAT_VYUY,
        DRM_FORMAT_AYUV,        DRM_FORMAT_XYUV8888,    DRM_FORMAT_VUY888,
        DRM_FORMAT_VUY101010,   DRM_FORMAT_Y210,        DRM_FORMAT_Y410,
        DRM_FORMAT_XVYU2101010, DRM_FORMAT_Y0L0,        DRM_FORMAT_X0L0,
        DRM_FORMAT_Y0L2,        DRM_FORMAT_X0L2,        DRM_FORMAT_YUV420_8BIT,
        DRM_FORMAT_YUV420_10BIT, DRM_FORMAT_NV12,       DRM_FORMAT_NV21,
        DRM_FORMAT_NV16,        DRM_FORMAT_NV61,        DRM_FORMAT_NV24,
        DRM_FORMAT_NV42,        DRM_FORMAT_NV15,        DRM_FORMAT_P210,
        DRM_FORMAT_P010,        DRM_FORMAT_P012,        DRM_FORMAT_P016,
        DRM_FORMAT_Q410,        DRM_FORMAT_Q401,        DRM_FORMAT_YUV410,
        DRM_FORMAT_YVU410,      DRM_FORMAT_YUV411,      DRM_FORMAT_YVU411,
        DRM_FORMAT_YUV420,      DRM_FORMAT_YVU420,      DRM_FORMAT_YUV422,
        DRM_FORMAT_YVU422,      DRM_FORMAT_YUV444,      DRM_FORMAT_YVU444,
    };
    size_t outside = 0;
    for (const uint32_t f : drm_formats) {
        // Compares byte by byte, lowest byte first, which is the reverse of the packing in fcc().
        const bool in_table = std::any_of(std::begin(kRows), std::end(kRows), [f](const Row &r) {
            return r.fourcc[0] == char(f) && r.fourcc[1] == char(f >> 8) &&
                   r.fourcc[2] == char(f >> 16) && r.fourcc[3] == char(f >> 24);
        });
        // Listed formats are already covered in full by the Catalogue cases.
        if (in_table)
            continue;
        ++outside;
        // The length is passed explicitly because the four bytes of f have no terminator.
        SCOPED_TRACE(std::string(reinterpret_cast<const char *>(&f), 4));
        // Only a few defaults are checked here. Bytes per pixel is left out because YVYU is in
        // this list, has no row, and still reports 2, as YvyuIsPackedButOtherwiseUnlisted expects.
        EXPECT_EQ(zelvandp_pixel_format_bpp(f), 0);
        EXPECT_EQ(zelvandp_pixel_format_num_planes(f), 1);
        EXPECT_FALSE(zelvandp_pixel_format_is_yuv(f));
    }
    // Keeps the test from passing with nothing checked, should the table ever cover the whole
    // list.
    EXPECT_GT(outside, 0u);
}

// Pins the full set of fallback values: one plane, 1x1 subsampling, three channels of 0 bits, tile
// size 1 and no properties.
TEST(PixelFormat, UnknownFourccsGetTheDefaults)
{
    // The inputs include both extremes of the value range, a real DRM format without a row (NV24),
    // and a lower-case spelling that shows the lookup is case sensitive. The u suffixes give all
    // elements one type, which the braced list needs for deduction.
    for (const uint32_t f : {fcc("ZZZZ"), 0u, 0xFFFFFFFFu, fcc("NV24"), fcc("ab24")}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(zelvandp_pixel_format_num_planes(f), 1);
        EXPECT_EQ(zelvandp_pixel_format_horz_chroma_subsampling(f), 1);
        EXPECT_EQ(zelvandp_pixel_format_vert_chroma_subsampling(f), 1);
        EXPECT_EQ(zelvandp_pixel_format_bpp(f), 0);
        EXPECT_EQ(zelvandp_pixel_format_plane_cpp(f, 0), 0);
        EXPECT_FALSE(zelvandp_pixel_format_is_yuv(f));
        EXPECT_FALSE(zelvandp_pixel_format_is_yuv420(f));
        EXPECT_FALSE(zelvandp_pixel_format_is_tiled(f));
        EXPECT_FALSE(zelvandp_pixel_format_is_compressed(f));
        EXPECT_FALSE(zelvandp_pixel_format_has_alpha(f));
        EXPECT_FALSE(zelvandp_pixel_format_has_x_channel(f));
        EXPECT_EQ(zelvandp_pixel_format_tile_size(f), 1);
        EXPECT_EQ(zelvandp_pixel_format_num_channels(f), 3);
        // Runs to index 3, one past the three default channels.
        for (uint32_t c = 0; c < 4; c++)
            EXPECT_EQ(zelvandp_pixel_format_num_channel_bits(f, c), 0);
        EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(f, false), 0);
        EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(f, true), 0);
        // With no AFBC bits and no 4:2:0 property, the second argument alone decides between codes
        // 4 and 0.
        EXPECT_EQ(zelvandp_afbc_superblk_layout(f, true), 4);
        EXPECT_EQ(zelvandp_afbc_superblk_layout(f, false), 0);
    }
}

// YVYU has no row, yet plane 0 reports two bytes per pixel. The remaining checks make sure that
// this exception doesn't spread: unlike its listed sibling YUYV it is neither YUV nor horizontally
// subsampled here.
TEST(PixelFormat, YvyuIsPackedButOtherwiseUnlisted)
{
    const uint32_t f = fcc("YVYU");
    EXPECT_EQ(zelvandp_pixel_format_plane_cpp(f, 0), 2);
    EXPECT_EQ(zelvandp_pixel_format_num_planes(f), 1);
    EXPECT_FALSE(zelvandp_pixel_format_is_yuv(f));
    EXPECT_EQ(zelvandp_pixel_format_horz_chroma_subsampling(f), 1);
    EXPECT_EQ(zelvandp_pixel_format_bpp(f), 0);
}

TEST(PixelFormat, PlaneBytesPerPixelEdgeCases)
{
    // NV12 has planes 0 and 1, so index 2 is the first one out of range.
    EXPECT_EQ(zelvandp_pixel_format_plane_cpp(fcc("NV12"), 2), 0);
    // Two chroma samples of two bytes each share a position in P010's second plane.
    EXPECT_EQ(zelvandp_pixel_format_plane_cpp(fcc("P010"), 1), 4);
}

struct PitchCase {
    // Width of the whole image in pixels; the function applies the plane's subsampling itself.
    int width;
    const char *format;
    int plane;
    int align;
    // Expected bytes per row, 0 where the arguments are refused. Width 0 gives 0 as well, so the
    // result alone doesn't tell the two apart.
    size_t pitch;
};

// Covers subsampling, bytes per pixel and rounding up together. For 1921 pixels of YU12, plane 1
// has 1921 / 2 = 960 samples of one byte, and 960 rounded up to a multiple of 128 is 1024. The odd
// last pixel gets no chroma sample, because the division truncates.
TEST(PixelFormat, PlanePitch)
{
    const PitchCase cases[] = {
        {1921, "YU12", 1, 128, 1024}, // 960 rounded up
        {1920, "XR24", 0, 1, 7680},   {1920, "NV12", 0, 64, 1920},
        {1920, "NV12", 1, 64, 1920},                             // half width, two bytes
        {1920, "P010", 1, 1, 3840},   {1921, "YUV9", 1, 1, 480}, // 4x subsampling, integer division
        {100, "RG24", 0, 16, 304},                               // 300 rounded up
        {100, "RG24", 0, 4, 300},     {1920, "YU08", 0, 1, 0},   // no linear bytes per pixel
        {1920, "AB24", 1, 1, 0},                                 // plane beyond the count
        {0, "AB24", 0, 64, 0},        {1920, "AB24", 0, 0, 0},   // alignment 0 is refused
        {1920, "AB24", 0, 48, 0},                                // not a power of two
        {1920, "AB24", 0, -64, 0},    {-1, "AB24", 0, 1, 0},     // negative width
    };
    for (const auto &c : cases)
        EXPECT_EQ(zelvandp_pixel_format_plane_pitch(c.width, static_cast<int>(fcc(c.format)),
                                                    c.plane, c.align),
                  c.pitch)
            << c.width << " " << c.format << " plane " << c.plane << " align " << c.align;
}

// The expected value is 0x1FFFFFFFC, so the width has to be widened before it is multiplied by the
// bytes per pixel. Alignment 1 leaves the product unrounded.
TEST(PixelFormat, PlanePitchDoesNotWrapFor32BitProducts)
{
    // 0x7fffffff pixels of 4 bytes is more than 32 bits can hold.
    EXPECT_EQ(zelvandp_pixel_format_plane_pitch(0x7fffffff, static_cast<int>(fcc("AB24")), 0, 1),
              size_t{0x7fffffff} * 4);
}

// The height is divided by the vertical factor of chroma planes only, rounding down: 1081 / 2 =
// 540 and 1083 / 4 = 270. NV16 keeps its 1080 rows because it is subsampled only horizontally, and
// a negative height gives 0.
TEST(PixelFormat, PlaneHeight)
{
    EXPECT_EQ(zelvandp_pixel_format_plane_height(1081, static_cast<int>(fcc("NV12")), 1), 540u);
    EXPECT_EQ(zelvandp_pixel_format_plane_height(1081, static_cast<int>(fcc("NV12")), 0), 1081u);
    EXPECT_EQ(zelvandp_pixel_format_plane_height(1080, static_cast<int>(fcc("NV16")), 1), 1080u);
    EXPECT_EQ(zelvandp_pixel_format_plane_height(1083, static_cast<int>(fcc("YVU9")), 2), 270u);
    EXPECT_EQ(zelvandp_pixel_format_plane_height(-4, static_cast<int>(fcc("NV12")), 0), 0u);
}

// States the split between normal and greedy bits as literal numbers, so it doesn't depend on how
// numbers() parses the table.
TEST(PixelFormat, AfbcBitsDependOnGreed)
{
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(fcc("XR24"), false), 24);
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(fcc("XR24"), true), 32);
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(fcc("VU30"), false), 30);
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(fcc("XV30"), false), 30);
    EXPECT_EQ(zelvandp_pixel_format_afbc_bpp(fcc("XV30"), true), 32);
}

// Passing true yields codes 3 to 5, which the second half of this test expects to be wide, and
// false yields 0 or 1. Among the wide cases, 4:2:0 formats get 5, those with 24 or more AFBC bits
// get 3, and those with 16 or none get 4.
TEST(PixelFormat, SuperblockLayoutCodes)
{
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("NV12"), true), 5);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("NV12"), false), 1);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("YU08"), true), 5);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("YV12"), true), 4); // not 4:2:0 here, no AFBC bits
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("RG16"), true), 4);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("BG24"), true), 3);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("AB24"), true), 3);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("AB24"), false), 0);
    EXPECT_EQ(zelvandp_afbc_superblk_layout(fcc("XR24"), true), 3); // 24 bits, not greedy

    // Indexed by layout code: 3 to 6 are wide, and 7, 8 and a far larger value such as 255 are
    // not.
    const bool wide[] = {false, false, false, true, true, true, true, false, false};
    // The message converts code to int because a uint8_t would be streamed as a character.
    for (uint8_t code = 0; code < std::size(wide); code++)
        EXPECT_EQ(zelvandp_afbc_layout_is_wideblk(code), wide[code]) << int(code);
    EXPECT_FALSE(zelvandp_afbc_layout_is_wideblk(255));
}

// Inputs are the visible size, format and flags; the rest is what the size calculation should
// return or write into the buffer.
struct AfbcCase {
    uint32_t width;
    uint32_t height;
    const char *format;
    uint32_t flags;
    size_t size;
    uint32_t pitch;
    // Pixels between the visible edge and the aligned edge, as the bottom field does for rows.
    uint16_t right;
    uint16_t bottom;
};

// The first case in full: 100x50 aligns to 112x64, which is 7 x 4 = 28 superblocks. Their 16-byte
// headers take 448 bytes, rounded up to 1024, and the bodies take 28 x 1024 = 28672, in total
// 29696. The pitch is 112 x 4 = 448 and the crop is 12 and 14.
TEST(AfbcSize, WorkedExamples)
{
    // In the second case the alignment is 32x8, giving 128x56 and again 28 blocks. In the third it
    // is 128x128, giving 64 blocks behind a 4096-byte header. YU08 has 12 bits per pixel, so a
    // block body is 256 x 12 / 8 = 384 bytes and the pitch 1920 x 12 / 8 = 2880.
    const AfbcCase cases[] = {
        {100, 50, "AB24", 0x1, 29696, 448, 12, 14},
        {100, 50, "AB24", 0x3, 29696, 512, 28, 6},
        {100, 50, "AB24", 0x41, 69632, 512, 28, 78},
        {1920, 1080, "YU08", 0x1, 3264512, 2880, 0, 8},
        // Tiled headers with wide blocks: 256x64, header aligned to 4096.
        {100, 50, "AB24", 0x43, 4096 + 64 * 1024, 1024, 156, 14},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.format +
                     " flags " + std::to_string(c.flags));
        zelvandp_buffer b{};
        buffer_init(&b, c.width, c.height, fcc(c.format), c.flags);
        // Has to run before the field checks, since this call is what fills in the pitch and the
        // right and bottom crop.
        EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&b), c.size);
        EXPECT_EQ(b.planes[0].pitch, c.pitch);
        EXPECT_EQ(b.afbc_crop.right, c.right);
        EXPECT_EQ(b.afbc_crop.bottom, c.bottom);
        EXPECT_EQ(b.afbc_crop.left, 0);
        EXPECT_EQ(b.afbc_crop.top, 0);

        // The crop now covers the whole margin: a second call changes nothing.
        const zelvandp_buffer before = b;
        EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&b), c.size);
        // Comparing the whole struct also catches a write to a field that isn't checked by name.
        EXPECT_EQ(std::memcmp(&before, &b, sizeof(b)), 0);
    }
}

// The visible area is placed after the left and top margins, so alignment applies to 10 + 100 and
// 20 + 50, not to 100 and 50 alone.
TEST(AfbcSize, LeftAndTopCropCountTowardsTheAlignment)
{
    zelvandp_buffer b{};
    buffer_init(&b, 100, 50, fcc("AB24"), 0x1);
    // Set after buffer_init, so that nothing it writes can replace these values.
    b.afbc_crop.left = 10;
    b.afbc_crop.top = 20;
    // 110x70 aligns to 112x80: 35 blocks.
    EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&b), 1024u + 35 * 1024);
    // Only the right and bottom margins absorb the rounding: 112 - 110 = 2 and 80 - 70 = 10. The
    // left and top values belong to the caller and stay as given.
    EXPECT_EQ(b.afbc_crop.right, 2);
    EXPECT_EQ(b.afbc_crop.bottom, 10);
    EXPECT_EQ(b.afbc_crop.left, 10);
    EXPECT_EQ(b.afbc_crop.top, 20);
}

// 64x32 is exactly 4 x 2 superblocks, so no margin is needed. The header is still rounded, from 8
// x 16 = 128 bytes up to 1024.
TEST(AfbcSize, WholeSuperblocksKeepZeroCrop)
{
    zelvandp_buffer b{};
    buffer_init(&b, 64, 32, fcc("AB24"), 0x1);
    EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&b), 1024u + 8 * 1024);
    EXPECT_EQ(b.afbc_crop.right, 0);
    EXPECT_EQ(b.afbc_crop.bottom, 0);
    EXPECT_EQ(b.planes[0].pitch, 256u);
}

TEST(AfbcSize, SizesBeyondThePlaneSizeFieldAreRefusedUntouched)
{
    // 65536x65536 once aligned: 2^24 blocks, far beyond 32 bits, and zero in 32-bit math.
    zelvandp_buffer b{};
    buffer_init(&b, 65535, 65535, fcc("AB24"), 0x1);
    // Nonzero markers make an unwanted write visible. The right crop of 1 also brings the width to
    // 65536, which is already aligned.
    b.planes[0].pitch = 77;
    b.afbc_crop.right = 1;
    const zelvandp_buffer before = b;
    EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&b), 0u);
    EXPECT_EQ(std::memcmp(&before, &b, sizeof(b)), 0);

    // Near the limit: 65520x16128 fits (4127760 blocks), 16 rows more do not, where
    // 32-bit arithmetic would wrap to a small size.
    zelvandp_buffer fits{};
    buffer_init(&fits, 65520, 16128, fcc("AB24"), 0x1);
    // The header is 4127760 x 16 = 66044160 bytes, rounded up to 66044928; the bodies are 4127760
    // x 1024 = 4226826240. The sum, 4292871168, is just below 2^32.
    EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&fits), size_t{66044928} + 4226826240u);
    EXPECT_EQ(fits.planes[0].pitch, 262080u);

    zelvandp_buffer too_big{};
    // One more row of 4095 superblocks brings the total to 4297129984 bytes, about 2 MiB over
    // 2^32.
    buffer_init(&too_big, 65520, 16144, fcc("AB24"), 0x1);
    EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&too_big), 0u);
    EXPECT_EQ(too_big.planes[0].pitch, 0u);
}

// 16 + 65535 = 65551 rounds up to 65552, so one more pixel would have to be added to a right crop
// that is already at the 16-bit maximum. Stored in that field, 65536 would become 0, so the call
// has to return 0 and leave the buffer alone.
TEST(AfbcSize, CropThatWouldWrapSixteenBitsIsRefused)
{
    zelvandp_buffer b{};
    buffer_init(&b, 16, 16, fcc("RG16"), 0x1);
    b.afbc_crop.right = 65535; // aligned margin grows the right crop to 65536
    const zelvandp_buffer before = b;
    EXPECT_EQ(zelvandp_pixel_format_calculate_afbc_size(&b), 0u);
    EXPECT_EQ(std::memcmp(&before, &b, sizeof(b)), 0);
}

// Arguments run destination, destination format, source, source format, and 0 means success. The
// expected vectors are in memory order, so AR24 reads B, G, R, A.
TEST(PixelConvert, ChannelOrders)
{
    const uint8_t abgr[4] = {0x11, 0x22, 0x33, 0x44}; // "AB24": R, G, B, A
    uint8_t out[4] = {};

    ASSERT_EQ(zelvandp_pixel_format_convert(out, int(fcc("AR24")), (void *)abgr, int(fcc("AB24"))),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x33, 0x22, 0x11, 0x44}));

    // The marker shows that a three-byte destination gets exactly three bytes: the fourth stays
    // 0xEE, and the source's X byte 0x44 is dropped.
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(zelvandp_pixel_format_convert(out, int(fcc("RG24")), (void *)abgr, int(fcc("XB24"))),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x33, 0x22, 0x11, 0xEE}));

    const uint8_t bgr[3] = {0x01, 0x02, 0x03}; // "RG24": B, G, R
    // A source without alpha fills the fourth destination byte with 255, even when the destination
    // calls it X.
    ASSERT_EQ(zelvandp_pixel_format_convert(out, int(fcc("XB24")), (void *)bgr, int(fcc("RG24"))),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x03, 0x02, 0x01, 255}));

    const uint8_t rgb[3] = {0x0A, 0x0B, 0x0C}; // "BG24": R, G, B
    ASSERT_EQ(zelvandp_pixel_format_convert(out, int(fcc("XR24")), (void *)rgb, int(fcc("BG24"))),
              0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x0C, 0x0B, 0x0A, 255}));
}

// The one byte of "R8  " is treated as alpha in both directions. As a source it leaves the colour
// channels at 0; as a destination it receives 255 from a format that has no alpha.
TEST(PixelConvert, SingleByteFormatIsAlpha)
{
    const uint8_t value = 0x7B;
    uint8_t out[4] = {9, 9, 9, 9};
    ASSERT_EQ(
        zelvandp_pixel_format_convert(out, int(fcc("AB24")), (void *)&value, int(fcc("R8  "))), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0x7B}));

    const uint8_t bgr[3] = {1, 2, 3};
    uint8_t a = 0;
    ASSERT_EQ(zelvandp_pixel_format_convert(&a, int(fcc("R8  ")), (void *)bgr, int(fcc("RG24"))),
              0);
    EXPECT_EQ(a, 255);
}

// Covers an unsupported source and two unsupported destinations. RA24 shows that a catalogue row
// with four 8-bit channels doesn't imply conversion support. All three calls share out, so the
// final comparison covers each of them.
TEST(PixelConvert, UnsupportedFormatsWriteNothing)
{
    const uint8_t src[4] = {1, 2, 3, 4};
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(zelvandp_pixel_format_convert(out, int(fcc("AB24")), (void *)src, int(fcc("NV12"))),
              -1);
    EXPECT_EQ(zelvandp_pixel_format_convert(out, int(fcc("AB30")), (void *)src, int(fcc("AB24"))),
              -1);
    EXPECT_EQ(zelvandp_pixel_format_convert(out, int(fcc("RA24")), (void *)src, int(fcc("AB24"))),
              -1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
}

// Short text is padded with spaces, so "R8" gives the same value as fcc("R8  "), and characters
// after the fourth are ignored. A null pointer gives 0.
TEST(FourccText, StringToValue)
{
    EXPECT_EQ(zelvandp_pixel_format_str_to_value("AB24"), 0x34324241u);
    EXPECT_EQ(zelvandp_pixel_format_str_to_value("R8"), 0x20203852u);
    EXPECT_EQ(zelvandp_pixel_format_str_to_value("ABCDE"),
              zelvandp_pixel_format_str_to_value("ABCD"));
    EXPECT_EQ(zelvandp_pixel_format_str_to_value("ABCD"), 0x44434241u);
    EXPECT_EQ(zelvandp_pixel_format_str_to_value(""), 0u);
    EXPECT_EQ(zelvandp_pixel_format_str_to_value(nullptr), 0u);
}

// The buffer is refilled with 'x' before each of the first three calls, so the test can tell which
// bytes were written.
TEST(FourccText, ValueToString)
{
    char s[8];
    std::memset(s, 'x', sizeof(s));
    // Five bytes is the smallest size that works: four characters and the terminator.
    zelvandp_pixel_format_value_to_str(0x34324241u, s, 5);
    EXPECT_STREQ(s, "AB24");

    std::memset(s, 'x', sizeof(s));
    zelvandp_pixel_format_value_to_str(0x20203852u, s, sizeof(s));
    EXPECT_STREQ(s, "R8");
    // Trailing spaces are replaced by terminators, so bytes 2 to 4 are all zero. Byte 5 stays
    // untouched although the size passed was 8: no more than five bytes are written.
    EXPECT_EQ(s[2], '\0');
    EXPECT_EQ(s[3], '\0');
    EXPECT_EQ(s[4], '\0');
    EXPECT_EQ(s[5], 'x');

    std::memset(s, 'x', sizeof(s));
    // With no room for the terminator nothing is written, not even a shortened string.
    zelvandp_pixel_format_value_to_str(0x34324241u, s, 4);
    for (char c : s)
        EXPECT_EQ(c, 'x');
    zelvandp_pixel_format_value_to_str(0x34324241u, nullptr, 8); // nothing to write into
}

} // namespace
