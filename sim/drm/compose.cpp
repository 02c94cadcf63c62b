#include "compose.h"

#include <algorithm>
#include <thread>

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

struct Prepared {
    const Layer *l;
    RowCodec codec;
    int64_t x0, x1, y0, y1; // destination span after clipping
};

bool prepare(uint32_t width, uint32_t height, std::vector<Layer> &layers,
             std::vector<Prepared> &out)
{
    std::stable_sort(layers.begin(), layers.end(), [](const Layer &a, const Layer &b) {
        return a.zpos != b.zpos ? a.zpos < b.zpos : a.plane_id < b.plane_id;
    });
    out.clear();
    out.reserve(layers.size());
    for (const Layer &l : layers) {
        const auto layout = rgb_layout(l.src.fourcc);
        if (!layout)
            return false;
        if (uint64_t{l.src_x} + l.src_w > l.src.width ||
            uint64_t{l.src_y} + l.src_h > l.src.height || l.crtc_w > l.src_w || l.crtc_h > l.src_h)
            return false;
        // Clip the destination rectangle against the CRTC; the source moves with it.
        const int64_t x0 = std::max<int64_t>(l.crtc_x, 0);
        const int64_t y0 = std::max<int64_t>(l.crtc_y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t{l.crtc_x} + l.crtc_w, width);
        const int64_t y1 = std::min<int64_t>(int64_t{l.crtc_y} + l.crtc_h, height);
        if (x0 >= x1 || y0 >= y1)
            continue;
        out.push_back({&l, RowCodec(*layout), x0, x1, y0, y1});
    }
    return true;
}

// Composes rows [y0, y1) one at a time and hands each to `sink`.
template <typename Sink>
void compose_rows(uint32_t width, const std::vector<Prepared> &ps, uint32_t y0, uint32_t y1,
                  Sink &&sink)
{
    RowF row(width), fetched(width);
    for (uint32_t y = y0; y < y1; ++y) {
        std::fill(row.r.begin(), row.r.end(), 0.f);
        std::fill(row.g.begin(), row.g.end(), 0.f);
        std::fill(row.b.begin(), row.b.end(), 0.f);
        for (const Prepared &p : ps) {
            if (y < p.y0 || y >= p.y1)
                continue;
            const Layer &l = *p.l;
            const size_t n = static_cast<size_t>(p.x1 - p.x0);
            const uint32_t sx = l.src_x + static_cast<uint32_t>(p.x0 - l.crtc_x);
            const uint32_t sy = l.src_y + static_cast<uint32_t>(y - l.crtc_y);
            const uint8_t *src =
                l.src.base + size_t{sy} * l.src.pitch + size_t{sx} * p.codec.layout().bytes;
            p.codec.fetch(src, fetched.r.data(), fetched.g.data(), fetched.b.data(),
                          fetched.a.data(), n);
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
        sink(y, row);
    }
}

// Splits the rows over a few threads; a frame of one row band runs inline.
template <typename Sink>
void compose_parallel(uint32_t width, uint32_t height, const std::vector<Prepared> &ps, Sink &&sink)
{
    const uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t bands = std::min({hw, 16u, std::max(1u, height / 64)});
    if (bands <= 1) {
        compose_rows(width, ps, 0, height, sink);
        return;
    }
    std::vector<std::thread> ts;
    for (uint32_t b = 0; b < bands; ++b)
        ts.emplace_back([&, b] {
            compose_rows(width, ps, height * b / bands, height * (b + 1) / bands, sink);
        });
    for (auto &t : ts)
        t.join();
}

} // namespace

bool compose(uint32_t width, uint32_t height, std::vector<Layer> layers, Frame &out)
{
    std::vector<Prepared> ps;
    if (!prepare(width, height, layers, ps))
        return false;
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t{width} * height);
    compose_parallel(width, height, ps, [&](uint32_t y, const RowF &row) {
        Rgba16 *o = &out.pixels[size_t{y} * width];
        const auto q = [](float v) {
            return static_cast<uint16_t>(std::clamp(v, 0.f, 1.f) * 65535.f + 0.5f);
        };
        for (uint32_t x = 0; x < width; ++x)
            o[x] = {q(row.r[x]), q(row.g[x]), q(row.b[x]), 65535};
    });
    return true;
}

bool compose_into(std::vector<Layer> layers, const ImageView &dst)
{
    const auto layout = rgb_layout(dst.fourcc);
    std::vector<Prepared> ps;
    if (!layout || !prepare(dst.width, dst.height, layers, ps))
        return false;
    const RowCodec codec(*layout);
    compose_parallel(dst.width, dst.height, ps, [&](uint32_t y, const RowF &row) {
        codec.store(row.r.data(), row.g.data(), row.b.data(), dst.base + size_t{y} * dst.pitch,
                    dst.width);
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
