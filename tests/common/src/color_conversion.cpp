// The reference YUV/RGB conversions with their coefficient tables, and how the
// hardware fills chroma between samples.
#include "zelvandp_test_common_color_conversion.h"

#include "report.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_pixel_format.h"

#include <algorithm>

using namespace zelvandp::test_common;

namespace
{

// clang-format off
// YUV to RGB: matrix scale 1024, offsets in 10-bit scale subtracted from Y, U, V.
constexpr zelvandp_coeffs yuv2rgb_bt601_narrow = {1192, 0, 1634, 1192, -401, -832, 1192, 2066, 0, 64, 512, 512};
constexpr zelvandp_coeffs yuv2rgb_bt601_wide = {1024, 0, 1436, 1024, -352, -731, 1024, 1815, 0, 0, 512, 512};
constexpr zelvandp_coeffs yuv2rgb_bt709_narrow = {1192, 0, 1836, 1192, -218, -546, 1192, 2163, 0, 64, 512, 512};
constexpr zelvandp_coeffs yuv2rgb_bt709_wide = {1024, 0, 1613, 1024, -192, -479, 1024, 1900, 0, 0, 512, 512};
constexpr zelvandp_coeffs yuv2rgb_bt2020 = {1024, 0, 1476, 1024, -165, -572, 1024, 1884, 0, 0, 512, 512};

// RGB to YUV, 12-bit form: matrix scale 4096, offsets in 12-bit scale.
constexpr zelvandp_coeffs rgb2yuv_bt601_narrow_12bit = {1052, 2065, 401, -607, -1192, 1799, 1799, -1506, -293, 256, 2048, 2048};
constexpr zelvandp_coeffs rgb2yuv_bt601_wide_12bit = {1225, 2404, 467, -691, -1357, 2048, 2048, -1715, -333, 0, 2048, 2048};
constexpr zelvandp_coeffs rgb2yuv_bt709_narrow_12bit = {748, 2516, 254, -412, -1387, 1799, 1799, -1634, -165, 256, 2048, 2048};
constexpr zelvandp_coeffs rgb2yuv_bt709_wide_12bit = {871, 2929, 296, -469, -1579, 2048, 2048, -1860, -188, 0, 2048, 2048};

// RGB to YUV, 8-bit form: matrix scale 256, offsets in 8-bit scale.
constexpr zelvandp_coeffs rgb2yuv_bt601_narrow = {66, 129, 25, -38, -74, 112, 112, -94, -18, 16, 128, 128};
constexpr zelvandp_coeffs rgb2yuv_bt601_wide = {77, 150, 29, -43, -85, 128, 128, -107, -21, 0, 128, 128};
constexpr zelvandp_coeffs rgb2yuv_bt709_narrow = {47, 157, 16, -26, -87, 112, 112, -102, -10, 16, 128, 128};
constexpr zelvandp_coeffs rgb2yuv_bt709_wide = {54, 183, 18, -29, -99, 128, 128, -116, -12, 0, 128, 128};
// clang-format on

// The tables of one direction, by gamut and range.
struct coeff_set {
    // Each pair is indexed by the flag that select computes, 0 for wide and 1 for narrow, so
    // swapping an initializer would silently apply the wrong range.
    const int32_t *bt601[2]; // wide, narrow
    const int32_t *bt709[2];
    const int32_t *bt2020; // both ranges
};

// A null result covers both a gamut without a case here and a set whose BT.2020 entry is null, so
// callers must test the pointer before indexing it.
const int32_t *select(const coeff_set &set, zelvandp_data_space_t ds)
{
    // Any range other than narrow, including an unspecified one, takes the wide table.
    const int narrow = ds.depth_range == ZELVANDP_DS_COLOR_DEPTH_NARROW ? 1 : 0;
    switch (ds.gamut) {
    case ZELVANDP_DS_STANDARD_BT601_625:
        return set.bt601[narrow];
    case ZELVANDP_DS_STANDARD_BT709:
        return set.bt709[narrow];
    case ZELVANDP_DS_STANDARD_BT2020:
        return set.bt2020;
    default:
        return nullptr;
    }
}

// 1 to 10-bit value widened to 12 bits by repeating its top bits.
int32_t widen_to_12(int32_t c, int depth)
{
    // For depth 8 and c = 0xAB the first pass gives 0xAB0 and the second shifts by -4 and adds
    // 0xA, giving 0xABA. Full scale thus stays full scale: 0xFF becomes 0xFFF. The depth must be
    // at least 1, or `filled` would not advance and the loop would not end.
    int32_t wide = 0;
    int filled = 0;
    while (filled < 12) {
        const int shift = 12 - filled - depth;
        wide |= shift >= 0 ? c << shift : c >> -shift;
        filled += depth;
    }
    return wide & 4095;
}

} // namespace

// The result points to twelve values in static storage: three rows of three factors, then the
// three offsets from index 9. With BT.601 narrow the first output row is 1192 * Y + 0 * U + 1634 *
// V.
const int32_t *get_yuv2rgb_coeffs(zelvandp_data_space_t ds)
{
    static const coeff_set set = {{yuv2rgb_bt601_wide, yuv2rgb_bt601_narrow},
                                  {yuv2rgb_bt709_wide, yuv2rgb_bt709_narrow},
                                  yuv2rgb_bt2020};
    return select(set, ds);
}

// BT.2020 has no table in this direction and yields null. The scale of these tables is the one
// that convert_rgb2yuv_12bit divides out.
const int32_t *get_rgb2yuv_coeffs_12bit(zelvandp_data_space_t ds)
{
    static const coeff_set set = {{rgb2yuv_bt601_wide_12bit, rgb2yuv_bt601_narrow_12bit},
                                  {rgb2yuv_bt709_wide_12bit, rgb2yuv_bt709_narrow_12bit},
                                  nullptr};
    return select(set, ds);
}

// These must not be passed to convert_rgb2yuv_12bit: it divides by 4096 and quarters the offsets,
// so factors of scale 256 would give results about sixteen times too small.
const int32_t *get_rgb2yuv_coeffs(zelvandp_data_space_t ds)
{
    static const coeff_set set = {{rgb2yuv_bt601_wide, rgb2yuv_bt601_narrow},
                                  {rgb2yuv_bt709_wide, rgb2yuv_bt709_narrow},
                                  nullptr};
    return select(set, ds);
}

zelvandp_test_pixel convert_yuv2rgb_kx4(zelvandp_test_pixel pix, uint32_t fourcc,
                                        const int32_t *coeffs)
{
    const int depth = zelvandp_pixel_format_num_channel_bits(fourcc, 0);
    // A depth above 10 would make the shift below negative, and one below 1 would keep widen_to_12
    // looping. These cases return a zeroed pixel, which the caller cannot tell from black.
    if (!coeffs || depth < 1 || depth > 10)
        return {};
    const int s = 10 - depth;
    const int32_t max = (1 << depth) - 1;
    int32_t in[3];
    // Components arrive in 10-bit scale and are cut to the format's depth together with the
    // offsets. At depth 8 a narrow luma of 940 becomes 235 - 16 = 219, and a neutral chroma of 512
    // becomes 128 - 128 = 0.
    for (int i = 0; i < 3; ++i)
        in[i] = (int32_t(pix.comp[i]) >> s) - (coeffs[9 + i] >> s);
    zelvandp_test_pixel out{};
    for (int row = 0; row < 3; ++row) {
        const int64_t sum = int64_t(coeffs[3 * row]) * in[0] +
                            int64_t(coeffs[3 * row + 1]) * in[1] +
                            int64_t(coeffs[3 * row + 2]) * in[2];
        // Continuing with luma 219 and neutral chroma, 1192 * 219 / 1024 gives 254. Widened to 12
        // bits that is 4079, which rounds to 255 and is stored as 1020.
        const int32_t c = std::clamp(int32_t(sum / 1024), 0, max);
        // The output path keeps 8 bits, rounded from the 12-bit value.
        const int32_t rounded = ((widen_to_12(c, depth) + 8) >> 4) * 4;
        // Full scale rounds up past 8 bits: 4095 + 8 shifted right by 4 is 256, and times 4 that
        // is 1024, one more than a 10-bit component can hold.
        out.comp[row] = uint16_t(std::min(rounded, 1023));
    }
    return out;
}

// Input and output are both in 10-bit scale, only the coefficients are in 12-bit form. Null
// coefficients give a zeroed pixel.
zelvandp_test_pixel convert_rgb2yuv_12bit(zelvandp_test_pixel pix, const int32_t *coeffs)
{
    if (!coeffs)
        return {};
    zelvandp_test_pixel out{};
    for (int row = 0; row < 3; ++row) {
        const int64_t sum = int64_t(coeffs[3 * row]) * pix.comp[0] +
                            int64_t(coeffs[3 * row + 1]) * pix.comp[1] +
                            int64_t(coeffs[3 * row + 2]) * pix.comp[2];
        // The offset goes from 12-bit to 10-bit scale by the division by 4. For BT.601 narrow,
        // white at 1023 gives 3518 * 1023 / 4096 = 878 plus 64, so luma is 942, while the chroma
        // factors cancel and leave 512.
        const int64_t v = sum / 4096 + coeffs[9 + row] / 4;
        out.comp[row] = uint16_t(std::clamp<int64_t>(v, 0, 1023));
    }
    return out;
}

namespace
{

// The fixture's conversion hooks, or null after failing the running test.
const zelvandp_hw_info *fixture_hw_info(zelvandp_kernel_test_fixture *kfix)
{
    // A null fixture is handled like a fixture without hardware information, so callers only need
    // to return when they get null.
    if (kfix && kfix->hw_info)
        return kfix->hw_info;
    report::error("No hardware information for the colour conversion\n");
    report::fail("No hardware information for the colour conversion");
    return nullptr;
}

} // namespace

// Both the table and the arithmetic come from the hooks in the fixture's hardware information, so
// the result follows whichever conversion is installed there.
zelvandp_test_pixel zelvandp_test_common_convert_yuv2rgb(zelvandp_kernel_test_fixture *kfix,
                                                         uint32_t format, zelvandp_test_pixel pix,
                                                         zelvandp_data_space_t ds)
{
    const zelvandp_hw_info *info = fixture_hw_info(kfix);
    if (!info)
        return {};
    const int32_t *coeffs = info->get_yuv2rgb_coeffs(ds);
    const int depth = zelvandp_pixel_format_num_channel_bits(format, 0);
    // These are the limits of convert_yuv2rgb_kx4, tested here as well so that an unsupported
    // format fails the test instead of passing on a zeroed pixel as the expected colour.
    if (!coeffs || depth < 1 || depth > 10) {
        report::error("No YUV to RGB conversion for gamut %u, range %u, format 0x%08x\n",
                      unsigned(ds.gamut), unsigned(ds.depth_range), format);
        report::fail("No YUV to RGB conversion for this data space or format");
        return {};
    }
    return info->convert_yuv2rgb(pix, format, coeffs);
}

zelvandp_test_pixel zelvandp_test_common_convert_rgb2yuv(zelvandp_kernel_test_fixture *kfix,
                                                         zelvandp_test_pixel pix,
                                                         zelvandp_data_space_t ds)
{
    const zelvandp_hw_info *info = fixture_hw_info(kfix);
    if (!info)
        return {};
    const int32_t *coeffs = info->get_rgb2yuv_coeffs(ds);
    // With the tables of this file, BT.2020 ends up here.
    if (!coeffs) {
        report::error("No RGB to YUV conversion for gamut %u, range %u\n", unsigned(ds.gamut),
                      unsigned(ds.depth_range));
        report::fail("No RGB to YUV conversion for this data space");
        return {};
    }
    return info->convert_rgb2yuv(pix, coeffs);
}

zelvandp_chroma_interpol_method zelvandp_test_common_get_interpolation_method(uint32_t format)
{
    // Horizontal subsampling decides first: without it the vertical factor is not looked at.
    if (zelvandp_pixel_format_horz_chroma_subsampling(format) < 2)
        return CHROMA_INTERP_NONE;
    // With chroma halved horizontally, full vertical resolution (4:2:2) means linear filling and
    // half vertical resolution (4:2:0) means repeated samples.
    switch (zelvandp_pixel_format_vert_chroma_subsampling(format)) {
    case 1:
        return CHROMA_INTERP_LINEAR;
    case 2:
        return CHROMA_INTERP_REPLICATE;
    default:
        return CHROMA_INTERP_NONE;
    }
}
