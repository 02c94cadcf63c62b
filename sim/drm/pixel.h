// Pixel fetch and store for the linear RGB formats the display processor scans out and
// writes back. Written from the DRM fourcc definitions: every format is a little-endian
// word of 1 to 4 bytes holding R, G, B and an optional alpha at fixed bit positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace simdrm
{

// Colour in the compositor's working precision: 16 bits per channel, full scale 65535.
struct Rgba16 {
    uint16_t r, g, b, a;
};

struct RgbLayout {
    uint32_t fourcc;
    uint8_t bytes; // 1 to 4
    uint8_t r_shift, r_bits, g_shift, g_bits, b_shift, b_bits, a_shift, a_bits;
};

// The layout of a linear RGB fourcc, or nothing for formats this pass does not handle.
std::optional<RgbLayout> rgb_layout(uint32_t fourcc);

// Widen an n-bit channel value to 16 bits and narrow it back; exact for every value of up
// to 10 bits. The output stage works at 10 bits: a narrower format takes the top bits of the
// 10-bit code, as the hardware drops the low bits.
constexpr uint16_t widen(uint32_t v, unsigned bits)
{
    const uint32_t max = (1u << bits) - 1;
    return static_cast<uint16_t>((v * 65535u + max / 2) / max);
}
constexpr uint32_t narrow(uint32_t v16, unsigned bits)
{
    return ((v16 * 1023u + 32767u) / 65535u) >> (10 - bits);
}

// One row of pixels converted to or from the working precision.
class RowCodec
{
  public:
    explicit RowCodec(const RgbLayout &layout);
    void fetch(const uint8_t *src, Rgba16 *dst, size_t n) const;
    // Stores opaque pixels: formats with alpha get full alpha, padding bits are zero.
    void store(const Rgba16 *src, uint8_t *dst, size_t n) const;
    // The same in planar floating point (0 to 1 per channel), the compositor's working form;
    // values are clamped and rounded to the nearest code on the way out.
    void fetch(const uint8_t *src, float *r, float *g, float *b, float *a, size_t n) const;
    void store(const float *r, const float *g, const float *b, uint8_t *dst, size_t n) const;
    const RgbLayout &layout() const { return layout_; }

  private:
    uint32_t extract(const uint8_t *p) const;
    RgbLayout layout_;
    uint16_t lut_r_[1024], lut_g_[1024], lut_b_[1024], lut_a_[1024];
    float flut_r_[1024], flut_g_[1024], flut_b_[1024], flut_a_[1024];
};

} // namespace simdrm
