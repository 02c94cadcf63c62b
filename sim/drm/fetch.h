// The first stages of a layer: fetch of every linear format the display processor scans
// out, YUV to RGB, and the plane's colour stages. Layouts are written from the DRM fourcc
// definitions; the pixel values come out in working precision (0 to 1 per channel).
#pragma once

#include "colour.h"
#include "pixel.h"

#include <array>
#include <cstdint>
#include <optional>

namespace simdrm
{

enum class YuvKind {
    Packed422,  // two pixels in four bytes (YUYV, UYVY)
    Packed444,  // one pixel in a word (XYUV, XV30, VU24)
    SemiPlanar, // Y plane, interleaved Cb:Cr plane (NV12, NV16)
    Planar,     // Y, Cb and Cr planes (YU12)
    P010,       // NV12 with 16-bit samples holding 10 bits at the top
    Tile2x2,    // a 64-bit word per 2x2 block (X0L2, X0L0)
};

struct YuvLayout {
    uint32_t fourcc;
    YuvKind kind;
    uint8_t depth;      // bits of a component, which the conversion works at
    uint8_t hsub, vsub; // chroma subsampling
    uint8_t bytes;      // Packed444: bytes per pixel
    // Packed422: byte offsets of Y0, Cb, Y1, Cr; Packed444: bit positions of Y, Cb, Cr.
    std::array<uint8_t, 4> at;
};

// The layout of a linear YUV fourcc, or nothing.
std::optional<YuvLayout> yuv_layout(uint32_t fourcc);

// Chroma subsampling of a fourcc (1 for RGB).
struct Subsampling {
    uint32_t h = 1, v = 1;
};
Subsampling subsampling(uint32_t fourcc);

// A linear image of up to three planes. Pixel (x, y) of the picture lies at (x - x0, y - y0)
// of the planes, so a part of a picture (say, decoded from AFBC) keeps the picture's
// coordinates; the planes hold `columns` columns from x0 on.
struct Source {
    uint32_t fourcc = 0;
    std::array<const uint8_t *, 3> plane{};
    std::array<uint32_t, 3> pitch{};
    uint32_t x0 = 0, y0 = 0;
    uint32_t columns = 0;
};

struct LayerColour {
    uint32_t encoding = kBt601, range = kRangeLimited; // YUV layers
    ColourStages stages;                               // degamma, matrix, gamma
};

// Reads rows of a layer's source: fetched, converted to RGB and through the plane's colour
// stages. Chroma between two samples (4:2:2) is interpolated with the neighbour before
// column crop_x1, never beyond it (the crop starts on the chroma grid, so its left
// neighbour is inside).
class RowReader
{
  public:
    // False from ok() for a format without a layout.
    RowReader(const Source &src, const LayerColour &colour, uint32_t crop_x1);
    bool ok() const { return rgb_.has_value() || yuv_.has_value(); }
    void read(uint32_t y, uint32_t x, size_t n, float *r, float *g, float *b, float *a) const;

  private:
    // Whether n pixels from column x are 8-bit 4:2:0 starting on a chroma pair, whose
    // samples are all inside the crop.
    bool pairs(uint32_t x, size_t n) const;
    void read_yuv(uint32_t y, uint32_t x, size_t n, int32_t *Y, int32_t *U, int32_t *V) const;

    Source src_;
    ColourStages stages_;
    uint32_t crop_x1_;
    std::optional<RowCodec> rgb_;
    std::optional<YuvLayout> yuv_;
    std::optional<YuvConverter> conv_;
};

} // namespace simdrm
