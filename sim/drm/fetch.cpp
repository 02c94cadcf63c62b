#include "fetch.h"
#include "wide.h"

#include <drm_fourcc.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace simdrm
{

namespace
{

// Bit and byte positions as drm_fourcc.h gives them, lowest first.
constexpr YuvLayout kYuv[] = {
    // [31:0] Cr0:Y1:Cb0:Y0 and Y1:Cr0:Y0:Cb0: bytes Y0 Cb Y1 Cr, and Cb Y0 Cr Y1.
    {DRM_FORMAT_YUYV, YuvKind::Packed422, 8, 2, 1, 4, {0, 1, 2, 3}},
    {DRM_FORMAT_UYVY, YuvKind::Packed422, 8, 2, 1, 4, {1, 0, 3, 2}},
    // [31:0] X:Y:Cb:Cr 8:8:8:8; X:Cr:Y:Cb 2:10:10:10; [23:0] Cr:Cb:Y 8:8:8.
    {DRM_FORMAT_XYUV8888, YuvKind::Packed444, 8, 1, 1, 4, {16, 8, 0, 0}},
    {DRM_FORMAT_XVYU2101010, YuvKind::Packed444, 10, 1, 1, 4, {10, 0, 20, 0}},
    {DRM_FORMAT_VUY888, YuvKind::Packed444, 8, 1, 1, 3, {0, 8, 16, 0}},
    // Cb in the low byte of each Cr:Cb pair.
    {DRM_FORMAT_NV12, YuvKind::SemiPlanar, 8, 2, 2, 0, {}},
    {DRM_FORMAT_NV16, YuvKind::SemiPlanar, 8, 2, 1, 0, {}},
    {DRM_FORMAT_YUV420, YuvKind::Planar, 8, 2, 2, 0, {}},
    // Y:x 10:6 and Cr:x:Cb:x 10:6:10:6.
    {DRM_FORMAT_P010, YuvKind::P010, 10, 2, 2, 0, {}},
    // One 64-bit word per 2x2 block: Y0 Cb Y1 X0 X1 Y2 Cr Y3 in 10-bit fields; X0L0 keeps
    // eight bits at the top of each field.
    {DRM_FORMAT_X0L2, YuvKind::Tile2x2, 10, 2, 2, 0, {}},
    {DRM_FORMAT_X0L0, YuvKind::Tile2x2, 8, 2, 2, 0, {}},
};

template <typename T> inline T load(const uint8_t *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Per-thread scratch rows, grown as needed.
struct Scratch {
    std::vector<int32_t> y, u, v, cu, cv;
    void fit(size_t n)
    {
        if (y.size() < n + 2) {
            y.resize(n + 2);
            u.resize(n + 2);
            v.resize(n + 2);
            cu.resize(n + 2);
            cv.resize(n + 2);
        }
    }
};
thread_local Scratch t_scratch;

} // namespace

std::optional<YuvLayout> yuv_layout(uint32_t fourcc)
{
    for (const YuvLayout &l : kYuv)
        if (l.fourcc == fourcc)
            return l;
    return std::nullopt;
}

Subsampling subsampling(uint32_t fourcc)
{
    if (auto l = yuv_layout(fourcc))
        return {l->hsub, l->vsub};
    if (fourcc == DRM_FORMAT_YUV420_8BIT || fourcc == DRM_FORMAT_YUV420_10BIT)
        return {2, 2};
    return {};
}

RowReader::RowReader(const Source &src, const LayerColour &colour, uint32_t crop_x1)
    : src_(src), stages_(colour.stages), crop_x1_(crop_x1)
{
    if (auto l = rgb_layout(src.fourcc)) {
        rgb_.emplace(*l);
    } else if (auto y = yuv_layout(src.fourcc)) {
        yuv_ = y;
        conv_.emplace(yuv_coefficients(colour.encoding, colour.range), y->depth);
    }
}

SIMDRM_WIDE void RowReader::read_yuv(uint32_t y, uint32_t x, size_t n, int32_t *Y, int32_t *U,
                                     int32_t *V) const
{
    const YuvLayout &l = *yuv_;
    const uint32_t ry = y - src_.y0;
    const uint8_t *row0 = src_.plane[0] + size_t{ry} * src_.pitch[0];
    const uint32_t rx = x - src_.x0; // first column in the planes
    Scratch &s = t_scratch;

    // Chroma samples k0..k1 (in the planes' columns) into s.cu / s.cv; then per pixel.
    const uint32_t hs = l.hsub;
    const uint32_t k0 = rx / hs;
    // The last sample interpolation may reach: the one of the crop's last column.
    // The last sample interpolation may reach: the crop's last, within what the planes hold.
    const uint32_t end = std::min(crop_x1_, src_.x0 + src_.columns);
    const uint32_t kmax = (end - 1 - src_.x0) / hs;
    const bool between = l.vsub == 1 && hs == 2; // 4:2:2 interpolates horizontally
    const uint32_t k1 =
        std::max(k0, std::min((rx + static_cast<uint32_t>(n) - 1) / hs + (between ? 1 : 0), kmax));
    const auto chroma_row = [&](uint32_t plane) {
        return src_.plane[plane] + size_t{ry / l.vsub} * src_.pitch[plane];
    };

    switch (l.kind) {
    case YuvKind::Packed422:
        for (size_t i = 0; i < n; ++i) {
            const uint32_t px = rx + static_cast<uint32_t>(i);
            Y[i] = row0[2 * (px & ~1u) + ((px & 1) ? l.at[2] : l.at[0])];
        }
        for (uint32_t k = k0; k <= k1; ++k) {
            s.cu[k - k0] = row0[4 * k + l.at[1]];
            s.cv[k - k0] = row0[4 * k + l.at[3]];
        }
        break;
    case YuvKind::Packed444: {
        const uint32_t mask = (1u << l.depth) - 1;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *p = row0 + size_t{rx + static_cast<uint32_t>(i)} * l.bytes;
            const uint32_t w = l.bytes == 4 ? load<uint32_t>(p) : (p[0] | p[1] << 8 | p[2] << 16);
            Y[i] = static_cast<int32_t>(w >> l.at[0] & mask);
            U[i] = static_cast<int32_t>(w >> l.at[1] & mask);
            V[i] = static_cast<int32_t>(w >> l.at[2] & mask);
        }
        return;
    }
    case YuvKind::SemiPlanar: {
        for (size_t i = 0; i < n; ++i)
            Y[i] = row0[rx + i];
        const uint8_t *c = chroma_row(1);
        for (uint32_t k = k0; k <= k1; ++k) {
            s.cu[k - k0] = c[2 * k];
            s.cv[k - k0] = c[2 * k + 1];
        }
        break;
    }
    case YuvKind::Planar: {
        for (size_t i = 0; i < n; ++i)
            Y[i] = row0[rx + i];
        const uint8_t *cb = chroma_row(1), *cr = chroma_row(2);
        for (uint32_t k = k0; k <= k1; ++k) {
            s.cu[k - k0] = cb[k];
            s.cv[k - k0] = cr[k];
        }
        break;
    }
    case YuvKind::P010: {
        for (size_t i = 0; i < n; ++i)
            Y[i] = load<uint16_t>(row0 + 2 * (rx + i)) >> 6;
        const uint8_t *c = chroma_row(1);
        for (uint32_t k = k0; k <= k1; ++k) {
            const uint32_t w = load<uint32_t>(c + 4 * size_t{k});
            s.cu[k - k0] = static_cast<int32_t>(w >> 6 & 0x3ff);
            s.cv[k - k0] = static_cast<int32_t>(w >> 22 & 0x3ff);
        }
        break;
    }
    case YuvKind::Tile2x2: {
        // Block rows are two pixel rows apart; the pitch counts bytes per pixel row.
        const uint8_t *blocks = src_.plane[0] + size_t{ry / 2} * 2 * src_.pitch[0];
        const unsigned drop = 10 - l.depth, sub = (ry & 1) * 32;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t px = rx + static_cast<uint32_t>(i);
            const uint64_t w = load<uint64_t>(blocks + 8 * size_t{px / 2});
            Y[i] = static_cast<int32_t>((w >> ((px & 1) * 20 + sub) & 0x3ff) >> drop);
        }
        for (uint32_t k = k0; k <= k1; ++k) {
            const uint64_t w = load<uint64_t>(blocks + 8 * size_t{k});
            s.cu[k - k0] = static_cast<int32_t>((w >> 10 & 0x3ff) >> drop);
            s.cv[k - k0] = static_cast<int32_t>((w >> 42 & 0x3ff) >> drop);
        }
        break;
    }
    }

    if (between) {
        // 4:2:2: a sample sits on each even column; odd columns take the mean of their
        // two neighbours, the right one clamped to the crop.
        for (size_t i = 0; i < n; ++i) {
            const uint32_t px = rx + static_cast<uint32_t>(i);
            const uint32_t k = px / 2 - k0;
            if (!(px & 1)) {
                U[i] = s.cu[k];
                V[i] = s.cv[k];
            } else {
                const uint32_t k2 = std::min(px / 2 + 1, kmax) - k0;
                U[i] = (s.cu[k] + s.cu[k2] + 1) >> 1;
                V[i] = (s.cv[k] + s.cv[k2] + 1) >> 1;
            }
        }
    } else {
        // 4:2:0: each sample covers its 2x2 block. The usual steps are constants, so the
        // column's sample is found by a shift rather than a division.
        const auto spread = [&](auto step) {
            for (size_t i = 0; i < n; ++i) {
                const uint32_t k = (rx + static_cast<uint32_t>(i)) / step - k0;
                U[i] = s.cu[k];
                V[i] = s.cv[k];
            }
        };
        if (hs == 2)
            spread(std::integral_constant<uint32_t, 2>{});
        else if (hs == 1)
            spread(std::integral_constant<uint32_t, 1>{});
        else
            spread(hs);
    }
}

bool RowReader::pairs(uint32_t x, size_t n) const
{
    const YuvLayout &l = *yuv_;
    if (l.depth != 8 || l.hsub != 2 || l.vsub != 2 || (x - src_.x0) % 2 ||
        (l.kind != YuvKind::SemiPlanar && l.kind != YuvKind::Planar) || !n)
        return false;
    // Every chroma sample read lies inside the crop and the planes.
    const uint32_t end = std::min(crop_x1_, src_.x0 + src_.columns);
    return end > src_.x0 && x + n - 1 - src_.x0 <= ((end - 1 - src_.x0) | 1);
}

void RowReader::read(uint32_t y, uint32_t x, size_t n, float *r, float *g, float *b, float *a) const
{
    if (rgb_) {
        const uint8_t *p = src_.plane[0] + size_t{y - src_.y0} * src_.pitch[0] +
                           size_t{x - src_.x0} * rgb_->layout().bytes;
        rgb_->fetch(p, r, g, b, a, n);
    } else if (yuv_ && pairs(x, n)) {
        // 8-bit 4:2:0 from a column that begins a chroma pair: straight from the planes.
        const uint32_t ry = y - src_.y0, rx = x - src_.x0;
        const uint8_t *luma = src_.plane[0] + size_t{ry} * src_.pitch[0] + rx;
        const uint8_t *c1 = src_.plane[1] + size_t{ry / 2} * src_.pitch[1];
        if (yuv_->kind == YuvKind::SemiPlanar) {
            conv_->convert_pairs(luma, c1 + rx, c1 + rx + 1, 2, r, g, b, n);
        } else {
            const uint8_t *c2 = src_.plane[2] + size_t{ry / 2} * src_.pitch[2];
            conv_->convert_pairs(luma, c1 + rx / 2, c2 + rx / 2, 1, r, g, b, n);
        }
        std::fill(a, a + n, 1.f);
    } else if (yuv_) {
        Scratch &s = t_scratch;
        s.fit(n);
        // The scratch rows hold the components; the chroma samples use their own rows.
        std::vector<int32_t> &Y = s.y, &U = s.u, &V = s.v;
        read_yuv(y, x, n, Y.data(), U.data(), V.data());
        conv_->convert(Y.data(), U.data(), V.data(), r, g, b, n);
        std::fill(a, a + n, 1.f);
    } else {
        std::fill(r, r + n, 0.f);
        std::fill(g, g + n, 0.f);
        std::fill(b, b + n, 0.f);
        std::fill(a, a + n, 0.f);
        return;
    }
    if (!stages_.empty())
        stages_.apply(r, g, b, n);
}

} // namespace simdrm
