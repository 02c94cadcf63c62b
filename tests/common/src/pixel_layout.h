// Packed-pixel words of the pixel-access table, shared by the pixel access and the
// comparisons' whole-row fast path.
#pragma once

#include "zelvandp_test_common_pixel_access.h"

#include <cstdint>

namespace zelvandp::test_common
{

// Where the bytes that a row of pixels reads lie: in each plane run, `pixels`
// neighbouring pixels read one group of `bytes` bytes of row y / `vsub`. A run with
// `vsub` > 1 holds chroma, read only on rows y % vsub == 0. Pixels `period` apart
// (a multiple of every run's `pixels`) read equal bytes when every run's bytes repeat
// group after group.
struct plane_run {
    uint32_t plane, pixels, bytes, vsub;
};

struct row_layout {
    uint32_t runs;
    plane_run run[3];
    uint32_t period;
};

// False for the formats whose pixels are not whole groups of bytes along a row.
bool row_layout_of(const zelvandp_buffer &b, row_layout &out);

// The table row of a packed format, or null.
const non_planar_format_descriptor *find_non_planar(uint32_t format);

// The pixel word of a test pixel: each present component's low ten bits, cut to
// its depth, at its bit position.
inline uint32_t pack_pixel(const non_planar_format_descriptor &d, zelvandp_test_pixel value)
{
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
        if (d.bpc[i])
            word |= uint32_t(value.comp[i] & 1023) >> (10 - d.bpc[i]) << d.shifts[i];
    return word;
}

// The raw field of component `i` in a pixel word.
inline uint32_t component_field(const non_planar_format_descriptor &d, uint32_t word, int i)
{
    return (word >> d.shifts[i]) & ((uint32_t(1) << d.bpc[i]) - 1);
}

inline zelvandp_test_pixel unpack_pixel(const non_planar_format_descriptor &d, uint32_t word)
{
    zelvandp_test_pixel v{};
    for (int i = 0; i < 4; ++i)
        if (d.bpc[i])
            v.comp[i] = uint16_t(component_field(d, word, i) << (10 - d.bpc[i]));
    return v;
}

} // namespace zelvandp::test_common
