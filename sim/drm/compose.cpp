#include "compose.h"

#include "resample.h"

#include <drm_fourcc.h>
#include <simafbc/afbc.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>

namespace simdrm
{

namespace
{

// One row in planar floating point: the compositor's working form.
struct RowF {
    std::vector<float> r, g, b, a;
    explicit RowF(size_t n) : r(n), g(n), b(n), a(n) {}
};

// The DRM blend equations with plane alpha `pa` (0 to 1) over the row segment at `d`.
template <uint32_t Mode>
void blend_row(const RowF &s, float *__restrict dr, float *__restrict dg, float *__restrict db,
               size_t n, float pa)
{
    const float *__restrict sr = s.r.data(), *__restrict sg = s.g.data(),
                            *__restrict sb = s.b.data(), *__restrict sa = s.a.data();
    for (size_t i = 0; i < n; ++i) {
        if constexpr (Mode == kBlendNone) {
            dr[i] = sr[i] * pa + dr[i] * (1.f - pa);
            dg[i] = sg[i] * pa + dg[i] * (1.f - pa);
            db[i] = sb[i] * pa + db[i] * (1.f - pa);
        } else if constexpr (Mode == kBlendCoverage) {
            const float a = pa * sa[i];
            dr[i] = sr[i] * a + dr[i] * (1.f - a);
            dg[i] = sg[i] * a + dg[i] * (1.f - a);
            db[i] = sb[i] * a + db[i] * (1.f - a);
        } else { // pre-multiplied: fg * pa + bg * (1 - pa * fg.alpha)
            const float k = 1.f - pa * sa[i];
            // Out-of-range sums are clamped when the row is stored.
            dr[i] = sr[i] * pa + dr[i] * k;
            dg[i] = sg[i] * pa + dg[i] * k;
            db[i] = sb[i] * pa + db[i] * k;
        }
    }
}

// Runs fn(begin, end) over bands of [0, n) on a few threads; small jobs run inline.
template <typename F> void parallel_for(uint32_t n, uint32_t grain, F &&fn)
{
    const uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t bands = std::min({hw, 16u, std::max(1u, n / std::max(1u, grain))});
    if (bands <= 1) {
        fn(0u, n);
        return;
    }
    std::vector<std::thread> ts;
    for (uint32_t b = 0; b < bands; ++b)
        ts.emplace_back([&, b] { fn(n * b / bands, n * (b + 1) / bands); });
    for (auto &t : ts)
        t.join();
}

// A layer ready to be drawn: its reader (layers shown 1:1) or its transformed picture and
// the scaler's taps.
struct Prepared {
    Layer l;
    simafbc::LinearImage decoded; // an AFBC layer's pixels for this frame
    std::optional<RowReader> reader;
    bool direct = true;
    uint32_t sx0 = 0, sy0 = 0; // direct: the source pixel shown at (x0, y0)
    Planes oriented;           // scaled or transformed: the crop, reflected and rotated
    Taps ht, vt;
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0; // destination span after clipping
};

constexpr uint32_t kRotations =
    DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_180 | DRM_MODE_ROTATE_270;

// Decodes the rectangle [x0, x1) x [y0, y1) of an AFBC layer into `out`, in bands of
// superblock rows on a few threads. A band that does not decode stays zero.
void decode_afbc(const ImageView &v, uint32_t twin, uint32_t x0, uint32_t y0, uint32_t x1,
                 uint32_t y1, simafbc::LinearImage &out)
{
    out = simafbc::LinearImage::make(twin, x1 - x0, y1 - y0);
    if (out.empty())
        return;
    const std::span<const uint8_t> buf(v.base, v.size);
    const uint32_t sb_h =
        (v.modifier & AFBC_FORMAT_MOD_BLOCK_SIZE_MASK) == AFBC_FORMAT_MOD_BLOCK_SIZE_32x8 ? 8 : 16;
    // Band edges on superblock rows of the buffer, so no superblock is decoded twice.
    const uint32_t first = (y0 / sb_h + 1) * sb_h;
    std::vector<uint32_t> edges = {y0};
    for (uint32_t e = first; e < y1; e += sb_h)
        edges.push_back(e);
    edges.push_back(y1);
    const uint32_t n_rows_of_sb = static_cast<uint32_t>(edges.size() - 1);
    const simafbc::MutableImageView whole = out.mutable_view();
    const Subsampling sub = subsampling(twin);
    parallel_for(n_rows_of_sb, std::max(1u, 64 / sb_h), [&](uint32_t b0, uint32_t b1) {
        if (b0 >= b1)
            return;
        const uint32_t top = edges[b0], bottom = edges[b1];
        simafbc::MutableImageView dst = whole;
        dst.height = bottom - top;
        for (size_t p = 0; p < dst.planes.size(); ++p) {
            if (!dst.planes[p].data)
                continue;
            const uint32_t skip = p ? (top - y0) / sub.v : top - y0;
            dst.planes[p].data += size_t{skip} * dst.planes[p].pitch;
            dst.planes[p].size -= size_t{skip} * dst.planes[p].pitch;
        }
        const simafbc::Geometry g{x1 - x0, bottom - top,
                                  simafbc::Crop{x0, top, v.width - x1, v.height - bottom}};
        simafbc::decode(buf, v.fourcc, v.modifier, g, dst);
    });
}

// Reflection, then counter-clockwise rotation, of a crop of w x h pixels.
struct Orientation {
    bool rx = false, ry = false; // mirrored columns, mirrored rows
    uint32_t rot = DRM_MODE_ROTATE_0;

    bool identity() const { return !rx && !ry && rot == DRM_MODE_ROTATE_0; }
    bool quarter() const { return rot & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270); }
    // Where pixel (i, j) of the crop lands in the transformed picture.
    void place(uint32_t w, uint32_t h, uint32_t i, uint32_t j, uint32_t &u, uint32_t &v) const
    {
        if (rx)
            i = w - 1 - i;
        if (ry)
            j = h - 1 - j;
        switch (rot) {
        case DRM_MODE_ROTATE_90: // the right column becomes the top row
            u = j;
            v = w - 1 - i;
            break;
        case DRM_MODE_ROTATE_180:
            u = w - 1 - i;
            v = h - 1 - j;
            break;
        case DRM_MODE_ROTATE_270: // the left column becomes the top row, read upwards
            u = h - 1 - j;
            v = i;
            break;
        default:
            u = i;
            v = j;
            break;
        }
    }
    // The same for the continuous window [x0, x1) x [y0, y1): into [u0, u1) x [v0, v1).
    void window(double w, double h, double x0, double x1, double y0, double y1, double &u0,
                double &u1, double &v0, double &v1) const
    {
        if (rx)
            std::tie(x0, x1) = std::pair(w - x1, w - x0);
        if (ry)
            std::tie(y0, y1) = std::pair(h - y1, h - y0);
        switch (rot) {
        case DRM_MODE_ROTATE_90:
            u0 = y0, u1 = y1, v0 = w - x1, v1 = w - x0;
            break;
        case DRM_MODE_ROTATE_180:
            u0 = w - x1, u1 = w - x0, v0 = h - y1, v1 = h - y0;
            break;
        case DRM_MODE_ROTATE_270:
            u0 = h - y1, u1 = h - y0, v0 = x0, v1 = x1;
            break;
        default:
            u0 = x0, u1 = x1, v0 = y0, v1 = y1;
            break;
        }
    }
};

Orientation orientation_of(uint32_t rotation, bool clockwise)
{
    Orientation o;
    o.rx = rotation & DRM_MODE_REFLECT_X;
    o.ry = rotation & DRM_MODE_REFLECT_Y;
    o.rot = rotation & kRotations;
    if (clockwise && o.quarter())
        o.rot ^= DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270;
    return o;
}

enum class Prep { Invalid, Hidden, Ready };

Prep prepare_layer(Layer l, uint32_t width, uint32_t height, const Faults &faults, Prepared &p)
{
    const ImageView &v = l.src;
    const bool afbc = v.modifier != DRM_FORMAT_MOD_LINEAR;
    const uint32_t fourcc = afbc ? afbc_linear_twin(v.fourcc) : v.fourcc;
    const auto yuv = yuv_layout(fourcc);
    if (!fourcc || (!rgb_layout(fourcc) && !yuv))
        return Prep::Invalid;
    if (faults.ignore_src_x)
        l.src_x = l.src_x_frac = 0;
    const uint64_t sx = (uint64_t{l.src_x} << 16) + l.src_x_frac,
                   sy = (uint64_t{l.src_y} << 16) + l.src_y_frac,
                   sw = (uint64_t{l.src_w} << 16) + l.src_w_frac,
                   sh = (uint64_t{l.src_h} << 16) + l.src_h_frac;
    if (sx + sw > uint64_t{v.width} << 16 || sy + sh > uint64_t{v.height} << 16)
        return Prep::Invalid;
    const Subsampling sub = subsampling(fourcc);
    if ((sub.h > 1 || sub.v > 1) && (((sx | sy | sw | sh) & 0xffff) || l.src_x % sub.h ||
                                     l.src_w % sub.h || l.src_y % sub.v || l.src_h % sub.v))
        return Prep::Invalid;
    if (!sw || !sh || !l.crtc_w || !l.crtc_h)
        return Prep::Hidden;

    // The whole pixels the crop touches.
    const auto cx0 = static_cast<uint32_t>(sx >> 16), cy0 = static_cast<uint32_t>(sy >> 16);
    const auto cx1 = static_cast<uint32_t>((sx + sw + 0xffff) >> 16);
    const auto cy1 = static_cast<uint32_t>((sy + sh + 0xffff) >> 16);
    Source src;
    src.fourcc = fourcc;
    if (afbc) {
        // Decoded on the chroma grid, as the codec takes subsampled pictures.
        const uint32_t ax0 = cx0 - cx0 % sub.h, ay0 = cy0 - cy0 % sub.v;
        const uint32_t ax1 = std::min(cx1 + (sub.h - cx1 % sub.h) % sub.h, v.width);
        const uint32_t ay1 = std::min(cy1 + (sub.v - cy1 % sub.v) % sub.v, v.height);
        decode_afbc(v, fourcc, ax0, ay0, ax1, ay1, p.decoded);
        if (p.decoded.empty())
            return Prep::Hidden;
        for (size_t i = 0; i < 3; ++i) {
            src.plane[i] = p.decoded.planes[i].empty() ? nullptr : p.decoded.planes[i].data();
            src.pitch[i] = static_cast<uint32_t>(p.decoded.pitch[i]);
        }
        src.x0 = ax0;
        src.y0 = ay0;
    } else {
        src.plane = {v.base, v.chroma[0], v.chroma[1]};
        src.pitch = {v.pitch, v.chroma_pitch[0], v.chroma_pitch[1]};
        const bool two = yuv && (yuv->kind == YuvKind::SemiPlanar || yuv->kind == YuvKind::P010);
        const bool three = yuv && yuv->kind == YuvKind::Planar;
        if (!v.base || ((two || three) && !v.chroma[0]) || (three && !v.chroma[1]))
            return Prep::Invalid;
    }
    LayerColour colour = l.colour;
    if (faults.skip_degamma)
        colour.stages.degamma.reset();
    p.reader.emplace(src, colour, cx0, cx1);
    const Orientation o = orientation_of(l.rotation, faults.rotate_clockwise);
    p.direct = o.identity() && !((sx | sy | sw | sh) & 0xffff) && l.src_w == l.crtc_w &&
               l.src_h == l.crtc_h;

    // The destination, clipped to the frame; the scaler's fault reaches one pixel beyond.
    int64_t x0 = l.crtc_x, y0 = l.crtc_y;
    int64_t x1 = x0 + l.crtc_w, y1 = y0 + l.crtc_h;
    if (!p.direct && faults.bleed) {
        --x0;
        --y0;
        ++x1;
        ++y1;
    }
    p.x0 = std::max<int64_t>(x0, 0);
    p.y0 = std::max<int64_t>(y0, 0);
    p.x1 = std::min<int64_t>(x1, width);
    p.y1 = std::min<int64_t>(y1, height);
    if (p.x0 >= p.x1 || p.y0 >= p.y1)
        return Prep::Hidden;
    p.l = l;
    if (p.direct) {
        p.sx0 = l.src_x + static_cast<uint32_t>(p.x0 - l.crtc_x);
        p.sy0 = l.src_y + static_cast<uint32_t>(p.y0 - l.crtc_y);
        return Prep::Ready;
    }

    // The crop through the colour stages, reflected and rotated, for the scaler.
    const uint32_t cw = cx1 - cx0, ch = cy1 - cy0;
    const uint32_t ow = o.quarter() ? ch : cw, oh = o.quarter() ? cw : ch;
    p.oriented.reset(ow, oh, 4);
    const RowReader &reader = *p.reader;
    Planes &out = p.oriented;
    parallel_for(ch, 32, [&](uint32_t j0, uint32_t j1) {
        RowF row(cw);
        float *dst[4] = {out.plane(0), out.plane(1), out.plane(2), out.plane(3)};
        const float *from[4] = {row.r.data(), row.g.data(), row.b.data(), row.a.data()};
        for (uint32_t j = j0; j < j1; ++j) {
            reader.read(cy0 + j, cx0, cw, row.r.data(), row.g.data(), row.b.data(), row.a.data());
            for (uint32_t i = 0; i < cw; ++i) {
                uint32_t u, w;
                o.place(cw, ch, i, j, u, w);
                const size_t at = size_t{w} * ow + u;
                for (int c = 0; c < 4; ++c)
                    dst[c][at] = from[c][i];
            }
        }
    });
    double u0, u1, w0, w1;
    o.window(cw, ch, static_cast<double>(sx) / 65536 - cx0,
             static_cast<double>(sx + sw) / 65536 - cx0, static_cast<double>(sy) / 65536 - cy0,
             static_cast<double>(sy + sh) / 65536 - cy0, u0, u1, w0, w1);
    p.ht = make_taps(u0, u1 - u0, l.crtc_w, p.x0 - l.crtc_x, static_cast<uint32_t>(p.x1 - p.x0),
                     static_cast<int32_t>(ow));
    p.vt = make_taps(w0, w1 - w0, l.crtc_h, p.y0 - l.crtc_y, static_cast<uint32_t>(p.y1 - p.y0),
                     static_cast<int32_t>(oh));
    return Prep::Ready;
}

bool prepare(uint32_t width, uint32_t height, std::vector<Layer> &layers, const Faults &faults,
             std::vector<Prepared> &out)
{
    std::stable_sort(layers.begin(), layers.end(), [](const Layer &a, const Layer &b) {
        return a.zpos != b.zpos ? a.zpos < b.zpos : a.plane_id < b.plane_id;
    });
    out.clear();
    out.reserve(layers.size());
    for (const Layer &l : layers) {
        out.emplace_back();
        switch (prepare_layer(l, width, height, faults, out.back())) {
        case Prep::Invalid:
            return false;
        case Prep::Hidden:
            out.pop_back();
            break;
        case Prep::Ready:
            break;
        }
    }
    return true;
}

// Composes rows [y0, y1) one at a time and hands each to `sink`.
template <typename Sink>
void compose_rows(uint32_t width, const std::vector<Prepared> &ps, const FrameSettings &s,
                  uint32_t y0, uint32_t y1, Sink &&sink)
{
    RowF row(width), fetched(width);
    std::vector<float> tmp;
    float *const into[4] = {fetched.r.data(), fetched.g.data(), fetched.b.data(), fetched.a.data()};
    for (uint32_t y = y0; y < y1; ++y) {
        std::fill(row.r.begin(), row.r.end(), 0.f);
        std::fill(row.g.begin(), row.g.end(), 0.f);
        std::fill(row.b.begin(), row.b.end(), 0.f);
        for (const Prepared &p : ps) {
            if (y < p.y0 || y >= p.y1)
                continue;
            const Layer &l = p.l;
            const size_t n = static_cast<size_t>(p.x1 - p.x0);
            if (p.direct)
                p.reader->read(p.sy0 + static_cast<uint32_t>(y - p.y0), p.sx0, n, into[0], into[1],
                               into[2], into[3]);
            else
                resample_row(p.oriented, p.ht, p.vt, static_cast<size_t>(y - p.y0), tmp, into);
            const size_t x = static_cast<size_t>(p.x0);
            const float pa = static_cast<float>(l.alpha) / 65535.f;
            switch (l.blend) {
            case kBlendNone:
                blend_row<kBlendNone>(fetched, &row.r[x], &row.g[x], &row.b[x], n, pa);
                break;
            case kBlendCoverage:
                blend_row<kBlendCoverage>(fetched, &row.r[x], &row.g[x], &row.b[x], n, pa);
                break;
            default:
                blend_row<kBlendPremulti>(fetched, &row.r[x], &row.g[x], &row.b[x], n, pa);
                break;
            }
        }
        if (!s.crtc.empty())
            s.crtc.apply(row.r.data(), row.g.data(), row.b.data(), width);
        sink(y, row);
    }
}

// Splits the rows over a few threads; a frame of one row band runs inline.
template <typename Sink>
void compose_parallel(uint32_t width, uint32_t height, const std::vector<Prepared> &ps,
                      const FrameSettings &s, Sink &&sink)
{
    parallel_for(height, 64,
                 [&](uint32_t y0, uint32_t y1) { compose_rows(width, ps, s, y0, y1, sink); });
}

} // namespace

uint32_t afbc_linear_twin(uint32_t fourcc)
{
    switch (fourcc) {
    case DRM_FORMAT_YUV420_8BIT:
        return DRM_FORMAT_NV12;
    case DRM_FORMAT_YUV420_10BIT:
        return DRM_FORMAT_P010;
    case DRM_FORMAT_XVYU2101010: // the codec's linear form of these is not the DRM one
    case DRM_FORMAT_VUY101010:
        return 0;
    default:
        if (!simafbc::is_afbc_format(fourcc) || (!rgb_layout(fourcc) && !yuv_layout(fourcc)))
            return 0;
        return fourcc;
    }
}

bool compose(uint32_t width, uint32_t height, std::vector<Layer> layers, Frame &out,
             const FrameSettings &settings)
{
    std::vector<Prepared> ps;
    if (!prepare(width, height, layers, settings.faults, ps))
        return false;
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t{width} * height);
    compose_parallel(width, height, ps, settings, [&](uint32_t y, const RowF &row) {
        Rgba16 *o = &out.pixels[size_t{y} * width];
        const auto q = [](float v) {
            return static_cast<uint16_t>(std::clamp(v, 0.f, 1.f) * 65535.f + 0.5f);
        };
        for (uint32_t x = 0; x < width; ++x)
            o[x] = {q(row.r[x]), q(row.g[x]), q(row.b[x]), 65535};
    });
    return true;
}

bool compose_into(std::vector<Layer> layers, const ImageView &dst, const FrameSettings &settings)
{
    const auto layout = rgb_layout(dst.fourcc);
    std::vector<Prepared> ps;
    if (!layout || !prepare(dst.width, dst.height, layers, settings.faults, ps))
        return false;
    const RowCodec codec(*layout);
    compose_parallel(dst.width, dst.height, ps, settings, [&](uint32_t y, const RowF &row) {
        codec.store(row.r.data(), row.g.data(), row.b.data(), dst.base + size_t{y} * dst.pitch,
                    dst.width);
    });
    return true;
}

bool compose_scaled(uint32_t width, uint32_t height, std::vector<Layer> layers,
                    const ImageView &dst, const FrameSettings &settings)
{
    if (dst.width == width && dst.height == height)
        return compose_into(std::move(layers), dst, settings);
    const auto layout = rgb_layout(dst.fourcc);
    std::vector<Prepared> ps;
    if (!layout || !dst.width || !dst.height ||
        !prepare(width, height, layers, settings.faults, ps))
        return false;
    Planes frame;
    frame.reset(width, height, 3);
    compose_parallel(width, height, ps, settings, [&](uint32_t y, const RowF &row) {
        const size_t at = size_t{y} * width;
        std::copy(row.r.begin(), row.r.end(), frame.plane(0) + at);
        std::copy(row.g.begin(), row.g.end(), frame.plane(1) + at);
        std::copy(row.b.begin(), row.b.end(), frame.plane(2) + at);
    });
    const Taps ht = make_taps(0, width, dst.width, 0, dst.width, static_cast<int32_t>(width));
    const Taps vt = make_taps(0, height, dst.height, 0, dst.height, static_cast<int32_t>(height));
    const RowCodec codec(*layout);
    parallel_for(dst.height, 32, [&](uint32_t j0, uint32_t j1) {
        RowF row(dst.width);
        std::vector<float> tmp;
        float *const into[3] = {row.r.data(), row.g.data(), row.b.data()};
        for (uint32_t j = j0; j < j1; ++j) {
            resample_row(frame, ht, vt, j, tmp, into);
            codec.store(row.r.data(), row.g.data(), row.b.data(), dst.base + size_t{j} * dst.pitch,
                        dst.width);
        }
    });
    return true;
}

bool store(const Frame &frame, const ImageView &dst)
{
    const auto layout = rgb_layout(dst.fourcc);
    if (!layout || dst.width != frame.width || dst.height != frame.height)
        return false;
    const RowCodec codec(*layout);
    for (uint32_t y = 0; y < frame.height; ++y)
        codec.store(&frame.pixels[size_t{y} * frame.width], dst.base + size_t{y} * dst.pitch,
                    frame.width);
    return true;
}

} // namespace simdrm
