#include "pixel.h"

#include <drm_fourcc.h>

#include <array>

namespace simdrm {

namespace {

// {fourcc, bytes, R shift/bits, G shift/bits, B shift/bits, A shift/bits}: bit positions
// inside the little-endian pixel word, as drm_fourcc.h describes each format.
constexpr std::array<RgbLayout, 31> kLayouts{{
    {DRM_FORMAT_RGB332, 1, 5, 3, 2, 3, 0, 2, 0, 0},
    {DRM_FORMAT_BGR233, 1, 0, 3, 3, 3, 6, 2, 0, 0},
    {DRM_FORMAT_R8, 1, 0, 8, 0, 0, 0, 0, 0, 0},
    {DRM_FORMAT_XRGB1555, 2, 10, 5, 5, 5, 0, 5, 0, 0},
    {DRM_FORMAT_ARGB1555, 2, 10, 5, 5, 5, 0, 5, 15, 1},
    {DRM_FORMAT_XBGR1555, 2, 0, 5, 5, 5, 10, 5, 0, 0},
    {DRM_FORMAT_ABGR1555, 2, 0, 5, 5, 5, 10, 5, 15, 1},
    {DRM_FORMAT_RGBX5551, 2, 11, 5, 6, 5, 1, 5, 0, 0},
    {DRM_FORMAT_RGBA5551, 2, 11, 5, 6, 5, 1, 5, 0, 1},
    {DRM_FORMAT_BGRX5551, 2, 1, 5, 6, 5, 11, 5, 0, 0},
    {DRM_FORMAT_BGRA5551, 2, 1, 5, 6, 5, 11, 5, 0, 1},
    {DRM_FORMAT_RGB565, 2, 11, 5, 5, 6, 0, 5, 0, 0},
    {DRM_FORMAT_BGR565, 2, 0, 5, 5, 6, 11, 5, 0, 0},
    {DRM_FORMAT_RGB888, 3, 16, 8, 8, 8, 0, 8, 0, 0},
    {DRM_FORMAT_BGR888, 3, 0, 8, 8, 8, 16, 8, 0, 0},
    {DRM_FORMAT_XRGB8888, 4, 16, 8, 8, 8, 0, 8, 0, 0},
    {DRM_FORMAT_ARGB8888, 4, 16, 8, 8, 8, 0, 8, 24, 8},
    {DRM_FORMAT_XBGR8888, 4, 0, 8, 8, 8, 16, 8, 0, 0},
    {DRM_FORMAT_ABGR8888, 4, 0, 8, 8, 8, 16, 8, 24, 8},
    {DRM_FORMAT_RGBX8888, 4, 24, 8, 16, 8, 8, 8, 0, 0},
    {DRM_FORMAT_RGBA8888, 4, 24, 8, 16, 8, 8, 8, 0, 8},
    {DRM_FORMAT_BGRX8888, 4, 8, 8, 16, 8, 24, 8, 0, 0},
    {DRM_FORMAT_BGRA8888, 4, 8, 8, 16, 8, 24, 8, 0, 8},
    {DRM_FORMAT_XRGB2101010, 4, 20, 10, 10, 10, 0, 10, 0, 0},
    {DRM_FORMAT_ARGB2101010, 4, 20, 10, 10, 10, 0, 10, 30, 2},
    {DRM_FORMAT_XBGR2101010, 4, 0, 10, 10, 10, 20, 10, 0, 0},
    {DRM_FORMAT_ABGR2101010, 4, 0, 10, 10, 10, 20, 10, 30, 2},
    {DRM_FORMAT_RGBX1010102, 4, 22, 10, 12, 10, 2, 10, 0, 0},
    {DRM_FORMAT_RGBA1010102, 4, 22, 10, 12, 10, 2, 10, 0, 2},
    {DRM_FORMAT_BGRX1010102, 4, 2, 10, 12, 10, 22, 10, 0, 0},
    {DRM_FORMAT_BGRA1010102, 4, 2, 10, 12, 10, 22, 10, 0, 2},
}};

void fill_lut(uint16_t *lut, unsigned bits)
{
    if (bits == 0)
        return;
    for (uint32_t v = 0; v < (1u << bits); ++v)
        lut[v] = widen(v, bits);
}

} // namespace

std::optional<RgbLayout> rgb_layout(uint32_t fourcc)
{
    for (const auto &l : kLayouts)
        if (l.fourcc == fourcc)
            return l;
    return std::nullopt;
}

RowCodec::RowCodec(const RgbLayout &layout) : layout_(layout)
{
    fill_lut(lut_r_, layout.r_bits);
    fill_lut(lut_g_, layout.g_bits);
    fill_lut(lut_b_, layout.b_bits);
    fill_lut(lut_a_, layout.a_bits);
}

uint32_t RowCodec::extract(const uint8_t *p) const
{
    switch (layout_.bytes) {
    case 1:
        return p[0];
    case 2:
        return p[0] | (uint32_t{p[1]} << 8);
    case 3:
        return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    default:
        return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
}

void RowCodec::fetch(const uint8_t *src, Rgba16 *dst, size_t n) const
{
    const RgbLayout &l = layout_;
    const auto field = [](uint32_t w, unsigned shift, unsigned bits) {
        return (w >> shift) & ((1u << bits) - 1);
    };
    for (size_t i = 0; i < n; ++i, src += l.bytes) {
        const uint32_t w = extract(src);
        Rgba16 &o = dst[i];
        o.r = lut_r_[field(w, l.r_shift, l.r_bits)];
        // R8 has one channel; the others read as zero.
        o.g = l.g_bits ? lut_g_[field(w, l.g_shift, l.g_bits)] : 0;
        o.b = l.b_bits ? lut_b_[field(w, l.b_shift, l.b_bits)] : 0;
        o.a = l.a_bits ? lut_a_[field(w, l.a_shift, l.a_bits)] : 65535;
    }
}

void RowCodec::store(const Rgba16 *src, uint8_t *dst, size_t n) const
{
    const RgbLayout &l = layout_;
    const uint32_t alpha = l.a_bits ? ((1u << l.a_bits) - 1) << l.a_shift : 0;
    for (size_t i = 0; i < n; ++i, dst += l.bytes) {
        uint32_t w = alpha | (narrow(src[i].r, l.r_bits) << l.r_shift);
        if (l.g_bits)
            w |= narrow(src[i].g, l.g_bits) << l.g_shift;
        if (l.b_bits)
            w |= narrow(src[i].b, l.b_bits) << l.b_shift;
        for (unsigned b = 0; b < l.bytes; ++b)
            dst[b] = static_cast<uint8_t>(w >> (8 * b));
    }
}

} // namespace simdrm
