// What the display processor must produce, written here independently of the board's code:
// YUV pictures packed byte by byte as drm_fourcc.h describes each format, the reference
// YUV to RGB conversion with its coefficient tables, and the DRM colour LUT helpers.
#pragma once

#include <drm_fourcc.h>
#include <drm_mode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace simdrm::reference
{

// ---- the reference conversion ----------------------------------------------------------

struct Coefficients {
    int m[3][3];
    int offset[3];
};

// Rows R, G, B over columns Y, U, V (scale 1024), offsets in 10-bit scale.
inline const Coefficients &coefficients(const std::string &name)
{
    static const Coefficients bt601_narrow{{{1192, 0, 1634}, {1192, -401, -832}, {1192, 2066, 0}},
                                           {64, 512, 512}};
    static const Coefficients bt601_wide{{{1024, 0, 1436}, {1024, -352, -731}, {1024, 1815, 0}},
                                         {0, 512, 512}};
    static const Coefficients bt709_narrow{{{1192, 0, 1836}, {1192, -218, -546}, {1192, 2163, 0}},
                                           {64, 512, 512}};
    static const Coefficients bt709_wide{{{1024, 0, 1613}, {1024, -192, -479}, {1024, 1900, 0}},
                                         {0, 512, 512}};
    static const Coefficients bt2020{{{1024, 0, 1476}, {1024, -165, -572}, {1024, 1884, 0}},
                                     {0, 512, 512}};
    if (name == "601 limited")
        return bt601_narrow;
    if (name == "601 full")
        return bt601_wide;
    if (name == "709 limited")
        return bt709_narrow;
    if (name == "709 full")
        return bt709_wide;
    return bt2020;
}

// COLOR_ENCODING and COLOR_RANGE values of a table name.
inline uint32_t encoding_of(const std::string &name)
{
    return name.rfind("601", 0) == 0 ? 0 : name.rfind("709", 0) == 0 ? 1 : 2;
}
inline uint32_t range_of(const std::string &name)
{
    return name.find("full") != std::string::npos ? 1 : 0;
}

// Components at `depth` bits in, R, G, B in 10-bit scale out (the 8-bit result times 4,
// at most 1023).
inline std::array<int, 3> convert(const Coefficients &c, int depth, int y, int u, int v)
{
    const int in[3] = {y, u, v};
    int d[3];
    for (int k = 0; k < 3; ++k)
        d[k] = in[k] - (c.offset[k] >> (10 - depth));
    std::array<int, 3> out{};
    for (int row = 0; row < 3; ++row) {
        const long sum =
            long{c.m[row][0]} * d[0] + long{c.m[row][1]} * d[1] + long{c.m[row][2]} * d[2];
        // Division truncating toward zero, then the clamp to the depth.
        long q = sum >= 0 ? sum / 1024 : -(-sum / 1024);
        q = std::max(0L, std::min(q, (1L << depth) - 1));
        // Widened to 12 bits by repeating the top bits, rounded to 8 bits, in 10-bit scale.
        long wide = q << (12 - depth);
        wide |= q >> (depth - (12 - depth));
        const long out8 = (wide + 8) >> 4;
        out[static_cast<size_t>(row)] = static_cast<int>(std::min(out8 * 4, 1023L));
    }
    return out;
}

// ---- pictures in memory ----------------------------------------------------------------

// A YUV picture: Y per pixel, U and V per chroma sample, at the format's depth.
struct Picture {
    uint32_t fourcc = 0, width = 0, height = 0;
    int depth = 8, hsub = 1, vsub = 1;
    std::vector<int> y, u, v;
    int Y(uint32_t x, uint32_t yy) const { return y[yy * width + x]; }
    int U(uint32_t k, uint32_t row) const { return u[row * (width / hsub) + k]; }
    int V(uint32_t k, uint32_t row) const { return v[row * (width / hsub) + k]; }
};

inline Picture picture(uint32_t fourcc, uint32_t w, uint32_t h)
{
    Picture p;
    p.fourcc = fourcc;
    p.width = w;
    p.height = h;
    switch (fourcc) {
    case DRM_FORMAT_YUYV:
    case DRM_FORMAT_UYVY:
    case DRM_FORMAT_NV16:
        p.hsub = 2;
        break;
    case DRM_FORMAT_NV12:
    case DRM_FORMAT_YUV420:
    case DRM_FORMAT_X0L0:
        p.hsub = p.vsub = 2;
        break;
    case DRM_FORMAT_P010:
    case DRM_FORMAT_X0L2:
        p.hsub = p.vsub = 2;
        p.depth = 10;
        break;
    case DRM_FORMAT_XVYU2101010:
        p.depth = 10;
        break;
    default:
        break;
    }
    p.y.assign(size_t{w} * h, 0);
    p.u.assign(size_t{w / p.hsub} * (h / p.vsub), 0);
    p.v = p.u;
    return p;
}

// A test pattern: luma ramps, chroma varies per sample, every value inside the depth.
inline Picture pattern(uint32_t fourcc, uint32_t w, uint32_t h)
{
    Picture p = picture(fourcc, w, h);
    const int max = (1 << p.depth) - 1;
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i)
            p.y[j * w + i] =
                static_cast<int>((i * 37 + j * 91 + 5) % static_cast<uint32_t>(max + 1));
    for (size_t k = 0; k < p.u.size(); ++k) {
        p.u[k] = static_cast<int>((k * 53 + 17) % static_cast<size_t>(max + 1));
        p.v[k] = static_cast<int>((k * 29 + 201) % static_cast<size_t>(max + 1));
    }
    return p;
}

// A picture of one colour.
inline Picture solid(uint32_t fourcc, uint32_t w, uint32_t h, int y, int u, int v)
{
    Picture p = picture(fourcc, w, h);
    std::fill(p.y.begin(), p.y.end(), y);
    std::fill(p.u.begin(), p.u.end(), u);
    std::fill(p.v.begin(), p.v.end(), v);
    return p;
}

// Bytes of a picture in one buffer, planes one after another.
struct Packed {
    std::vector<uint8_t> bytes;
    uint32_t planes = 1;
    std::array<uint32_t, 3> pitch{}, offset{};
};

inline void put16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Laid out as the DRM fourcc definitions give each format (little endian throughout).
inline Packed pack(const Picture &p)
{
    Packed o;
    const uint32_t w = p.width, h = p.height, cw = w / static_cast<uint32_t>(p.hsub),
                   ch = h / static_cast<uint32_t>(p.vsub);
    const auto plane = [&](uint32_t pitch, uint32_t rows) {
        const uint32_t i = o.planes++;
        o.offset[i] = static_cast<uint32_t>(o.bytes.size());
        o.pitch[i] = pitch;
        o.bytes.resize(o.bytes.size() + size_t{pitch} * rows);
        return size_t{o.offset[i]};
    };
    o.planes = 0;
    switch (p.fourcc) {
    case DRM_FORMAT_YUYV: // [31:0] Cr0:Y1:Cb0:Y0
    case DRM_FORMAT_UYVY: // [31:0] Y1:Cr0:Y0:Cb0
    {
        const size_t b = plane(2 * w, h);
        const bool yuyv = p.fourcc == DRM_FORMAT_YUYV;
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t k = 0; k < cw; ++k) {
                const uint32_t word =
                    yuyv ? (p.Y(2 * k, j) | p.U(k, j) << 8 | p.Y(2 * k + 1, j) << 16 |
                            static_cast<uint32_t>(p.V(k, j)) << 24)
                         : (p.U(k, j) | p.Y(2 * k, j) << 8 | p.V(k, j) << 16 |
                            static_cast<uint32_t>(p.Y(2 * k + 1, j)) << 24);
                put32(o.bytes, b + j * o.pitch[0] + 4 * k, word);
            }
        break;
    }
    case DRM_FORMAT_XYUV8888:    // [31:0] X:Y:Cb:Cr
    case DRM_FORMAT_XVYU2101010: // [31:0] X:Cr:Y:Cb 2:10:10:10
    {
        const size_t b = plane(4 * w, h);
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) {
                const uint32_t Y = static_cast<uint32_t>(p.Y(i, j)),
                               U = static_cast<uint32_t>(p.U(i, j)),
                               V = static_cast<uint32_t>(p.V(i, j));
                const uint32_t word = p.fourcc == DRM_FORMAT_XYUV8888
                                          ? (0xffu << 24 | Y << 16 | U << 8 | V)
                                          : (3u << 30 | V << 20 | Y << 10 | U);
                put32(o.bytes, b + j * o.pitch[0] + 4 * i, word);
            }
        break;
    }
    case DRM_FORMAT_NV12: // Y plane, then [15:0] Cr:Cb
    case DRM_FORMAT_NV16: {
        const size_t y = plane(w, h), c = plane(2 * cw, ch);
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i)
                o.bytes[y + j * w + i] = static_cast<uint8_t>(p.Y(i, j));
        for (uint32_t j = 0; j < ch; ++j)
            for (uint32_t k = 0; k < cw; ++k)
                put16(o.bytes, c + j * o.pitch[1] + 2 * k,
                      static_cast<uint32_t>(p.U(k, j) | p.V(k, j) << 8));
        break;
    }
    case DRM_FORMAT_YUV420: { // Y, Cb, Cr planes
        const size_t y = plane(w, h), u = plane(cw, ch), v = plane(cw, ch);
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i)
                o.bytes[y + j * w + i] = static_cast<uint8_t>(p.Y(i, j));
        for (uint32_t j = 0; j < ch; ++j)
            for (uint32_t k = 0; k < cw; ++k) {
                o.bytes[u + j * cw + k] = static_cast<uint8_t>(p.U(k, j));
                o.bytes[v + j * cw + k] = static_cast<uint8_t>(p.V(k, j));
            }
        break;
    }
    case DRM_FORMAT_P010: { // [15:0] Y:x 10:6; [31:0] Cr:x:Cb:x 10:6:10:6
        const size_t y = plane(2 * w, h), c = plane(4 * cw, ch);
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i)
                put16(o.bytes, y + j * o.pitch[0] + 2 * i, static_cast<uint32_t>(p.Y(i, j)) << 6);
        for (uint32_t j = 0; j < ch; ++j)
            for (uint32_t k = 0; k < cw; ++k)
                put32(o.bytes, c + j * o.pitch[1] + 4 * k,
                      static_cast<uint32_t>(p.V(k, j)) << 22 | static_cast<uint32_t>(p.U(k, j))
                                                                   << 6);
        break;
    }
    case DRM_FORMAT_X0L2: // [63:0] X3:X2:Y3:Cr0:Y2:X1:X0:Y1:Cb0:Y0 1:1:10:10:10:1:1:10:10:10
    case DRM_FORMAT_X0L0: // the same fields holding 8 bits at their top
    {
        // The pitch counts the bytes of one pixel row: a row of blocks is two of them.
        const size_t b = plane(2 * w, h);
        const unsigned up = p.fourcc == DRM_FORMAT_X0L0 ? 2 : 0;
        for (uint32_t j = 0; j < ch; ++j)
            for (uint32_t k = 0; k < cw; ++k) {
                const auto f = [&](int v) { return uint64_t(static_cast<uint32_t>(v)) << up; };
                const uint64_t word = f(p.Y(2 * k, 2 * j)) | f(p.U(k, j)) << 10 |
                                      f(p.Y(2 * k + 1, 2 * j)) << 20 |
                                      f(p.Y(2 * k, 2 * j + 1)) << 32 | f(p.V(k, j)) << 42 |
                                      f(p.Y(2 * k + 1, 2 * j + 1)) << 52 | uint64_t{3} << 30 |
                                      uint64_t{3} << 62; // X bits set: ignored
                std::memcpy(&o.bytes[b + size_t{j} * 2 * o.pitch[0] + 8 * k], &word, 8);
            }
        break;
    }
    default:
        break;
    }
    return o;
}

// The chroma a pixel is converted with: 4:2:0 repeats each sample over its block; 4:2:2
// takes a sample on even columns and the rounded mean of the two neighbours on odd ones,
// the right one no further than column `last` (the crop's last column).
inline std::array<int, 2> chroma(const Picture &p, uint32_t x, uint32_t yy, uint32_t last)
{
    const uint32_t k = x / static_cast<uint32_t>(p.hsub), row = yy / static_cast<uint32_t>(p.vsub);
    if (p.hsub == 2 && p.vsub == 1 && (x & 1)) {
        const uint32_t k2 = std::min(k + 1, last / 2);
        return {(p.U(k, row) + p.U(k2, row) + 1) / 2, (p.V(k, row) + p.V(k2, row) + 1) / 2};
    }
    return {p.U(k, row), p.V(k, row)};
}

inline std::array<int, 3> expected(const Picture &p, const Coefficients &c, uint32_t x, uint32_t y,
                                   uint32_t last_column)
{
    const auto uv = chroma(p, x, y, last_column);
    return convert(c, p.depth, p.Y(x, y), uv[0], uv[1]);
}

// ---- colour LUTs -----------------------------------------------------------------------

// DRM's reduction of a 16-bit LUT entry to `bits` bits.
inline uint32_t extract(uint32_t v, unsigned bits)
{
    const uint32_t max = 0xffffu >> (16 - bits);
    if (bits < 16)
        v = (v + (1u << (15 - bits))) >> (16 - bits);
    return std::min(v, max);
}

// The BT.709 (SMPTE 170M) degamma table of n entries, as the product generates it.
inline std::vector<drm_color_lut> smpte170m_degamma(int n)
{
    std::vector<drm_color_lut> lut(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) / n;
        const double lin = x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 2.2);
        const auto v = static_cast<uint16_t>(lin * 65535.0);
        lut[static_cast<size_t>(i)] = {v, v, v, 0};
    }
    return lut;
}

// S31.32 sign-magnitude, as the kernel's colour matrices hold their entries.
inline uint64_t s31_32(double v)
{
    const auto mag = static_cast<uint64_t>(std::llround(std::fabs(v) * 4294967296.0));
    return v < 0 ? mag | uint64_t{1} << 63 : mag;
}

// ---- linear RGB ------------------------------------------------------------------------

// Bit positions and widths of R, G, B and A in the little-endian word of an RGB fourcc.
struct RgbFields {
    uint32_t fourcc;
    unsigned bytes;
    unsigned shift[4], bits[4];
};

inline const std::vector<RgbFields> &rgb_formats()
{
    static const std::vector<RgbFields> f = {
        {DRM_FORMAT_ARGB8888, 4, {16, 8, 0, 24}, {8, 8, 8, 8}}, // [31:0] A:R:G:B
        {DRM_FORMAT_XRGB8888, 4, {16, 8, 0, 24}, {8, 8, 8, 0}}, // [31:0] x:R:G:B
        {DRM_FORMAT_ABGR8888, 4, {0, 8, 16, 24}, {8, 8, 8, 8}}, // [31:0] A:B:G:R
        {DRM_FORMAT_XBGR8888, 4, {0, 8, 16, 24}, {8, 8, 8, 0}}, // [31:0] x:B:G:R
        {DRM_FORMAT_RGBA8888, 4, {24, 16, 8, 0}, {8, 8, 8, 8}}, // [31:0] R:G:B:A
        {DRM_FORMAT_BGRA8888, 4, {8, 16, 24, 0}, {8, 8, 8, 8}}, // [31:0] B:G:R:A
        {DRM_FORMAT_ARGB2101010, 4, {20, 10, 0, 30}, {10, 10, 10, 2}},
        {DRM_FORMAT_ABGR2101010, 4, {0, 10, 20, 30}, {10, 10, 10, 2}},
        {DRM_FORMAT_RGBA1010102, 4, {22, 12, 2, 0}, {10, 10, 10, 2}},
        {DRM_FORMAT_BGRA1010102, 4, {2, 12, 22, 0}, {10, 10, 10, 2}},
        {DRM_FORMAT_RGB888, 3, {16, 8, 0, 0}, {8, 8, 8, 0}},    // [23:0] R:G:B
        {DRM_FORMAT_BGR888, 3, {0, 8, 16, 0}, {8, 8, 8, 0}},    // [23:0] B:G:R
        {DRM_FORMAT_RGB565, 2, {11, 5, 0, 0}, {5, 6, 5, 0}},    // [15:0] R:G:B
        {DRM_FORMAT_BGR565, 2, {0, 5, 11, 0}, {5, 6, 5, 0}},    // [15:0] B:G:R
        {DRM_FORMAT_RGBA5551, 2, {11, 6, 1, 0}, {5, 5, 5, 1}},  // [15:0] R:G:B:A
        {DRM_FORMAT_ABGR1555, 2, {0, 5, 10, 15}, {5, 5, 5, 1}}, // [15:0] A:B:G:R
    };
    return f;
}

// The 8-bit value a channel of `bits` bits comes back as from an 8-bit writeback: widened
// to the 10-bit code by rounding, the top eight bits of it kept.
inline int written8(uint32_t v, unsigned bits)
{
    const uint32_t max = (1u << bits) - 1;
    return static_cast<int>(((2 * v * 1023 + max) / (2 * max)) >> 2);
}

// ---- transforms ------------------------------------------------------------------------

// A transform code (1 rotate 90, 2 rotate 180, 3 rotate 270, 4 flip horizontally, 8 flip
// vertically) as the plane's rotation property.
inline uint32_t rotation_of(uint32_t t)
{
    const uint32_t turn = t & 3;
    uint32_t r = turn == 3   ? DRM_MODE_ROTATE_270
                 : turn == 1 ? DRM_MODE_ROTATE_90
                 : turn == 2 ? DRM_MODE_ROTATE_180
                             : DRM_MODE_ROTATE_0;
    if (t & 4)
        r |= DRM_MODE_REFLECT_X;
    if (t & 8)
        r |= DRM_MODE_REFLECT_Y;
    return r;
}

// Which source quadrant (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right) each
// position shows after transform t: the rotation tests' table, by the transform's simplest
// form.
inline std::array<int, 4> quadrants_after(uint32_t t)
{
    static const uint32_t simplified[16] = {0, 1, 2, 3, 4, 5, 8, 7, 8, 7, 4, 5, 2, 3, 0, 1};
    static const std::array<int, 4> rows[9] = {{0, 1, 2, 3}, {1, 3, 0, 2}, {3, 2, 1, 0},
                                               {2, 0, 3, 1}, {1, 0, 3, 2}, {0, 2, 1, 3},
                                               {},           {3, 1, 2, 0}, {2, 3, 0, 1}};
    return rows[simplified[t & 15]];
}

} // namespace simdrm::reference
