// The display processor's colour stages: YUV to RGB in the hardware's fixed point, the
// plane and CRTC look-up tables and matrices.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace simdrm
{

// Values of the COLOR_ENCODING and COLOR_RANGE properties.
enum : uint32_t { kBt601 = 0, kBt709 = 1, kBt2020 = 2 };
enum : uint32_t { kRangeLimited = 0, kRangeFull = 1 };

// YUV to RGB: a 3x3 matrix (scale 1024, rows R, G, B, columns Y, U, V) and the offsets
// (10-bit scale) taken from Y, U and V first.
struct YuvCoefficients {
    std::array<int32_t, 9> m;
    std::array<int32_t, 3> offset;
};

// The table for an encoding and range; BT.2020 has one table for both ranges.
const YuvCoefficients &yuv_coefficients(uint32_t encoding, uint32_t range);

// The hardware's conversion of one pixel whose components have `depth` bits (8 or 10):
// offsets removed at that depth, the matrix with truncating division, a clamp to the
// depth, the widening to 12 bits by repeating the top bits, then the 8-bit output path.
// The result is in 10-bit scale (an 8-bit value times four, at most 1023).
std::array<uint16_t, 3> yuv_to_rgb(const YuvCoefficients &c, unsigned depth, int32_t y, int32_t u,
                                   int32_t v);

// The converter for one layer: the same arithmetic with the last steps in a table.
class YuvConverter
{
  public:
    YuvConverter(const YuvCoefficients &c, unsigned depth);
    // Components at the layer's depth in, colours in working precision (0 to 1) out.
    void convert(const int32_t *y, const int32_t *u, const int32_t *v, float *r, float *g, float *b,
                 size_t n) const;
    // The same for 8-bit components read from 4:2:0 planes: the luma of n pixels from `y`,
    // and for each pair of pixels (the first pixel begins one) its chroma at cb[k * step]
    // and cr[k * step].
    void convert_pairs(const uint8_t *y, const uint8_t *cb, const uint8_t *cr, uint32_t step,
                       float *r, float *g, float *b, size_t n) const;

  private:
    std::array<int32_t, 9> m_;
    int32_t oy_, ou_, ov_, max_, depth_;
};

// A colour look-up table as the hardware holds it: per channel, the output for each
// 10-bit input code, itself rounded to 10 bits.
struct Lut {
    std::array<std::array<float, 1024>, 3> table;
};

// From a blob of drm_color_lut entries (spread evenly over the input range, interpolated
// between them); nothing for an empty or partial blob.
std::shared_ptr<const Lut> make_lut(std::span<const uint8_t> blob);

// A 3x3 matrix in the kernel's S31.32 sign-magnitude form: the first nine 64-bit words of
// the blob (a CRTC's 72-byte CTM or a plane's 96-byte one, whose last three are unused).
struct Matrix {
    std::array<float, 9> m;
};
std::shared_ptr<const Matrix> make_matrix(std::span<const uint8_t> blob);

// DRM's reduction of a 16-bit LUT value to `bits` bits: rounded, then clamped.
constexpr uint32_t lut_extract(uint32_t v, unsigned bits)
{
    const uint32_t max = 0xffffu >> (16 - bits);
    if (bits < 16)
        v = (v + (1u << (15 - bits))) >> (16 - bits);
    return v < max ? v : max;
}

// The colour stages of one plane or of a CRTC after blending: degamma, matrix, gamma.
struct ColourStages {
    std::shared_ptr<const Lut> degamma, gamma;
    std::shared_ptr<const Matrix> matrix;
    bool empty() const { return !degamma && !gamma && !matrix; }
    // Applies the stages in place to n pixels of planar colour.
    void apply(float *r, float *g, float *b, size_t n) const;
};

} // namespace simdrm
