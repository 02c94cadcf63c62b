#include "compose.h"

#include <drm_mode.h>

#include <algorithm>

namespace simdrm {

namespace {

inline uint16_t mix(uint32_t fg, uint32_t bg, uint32_t a)
{
    return static_cast<uint16_t>((fg * a + bg * (65535u - a) + 32767u) / 65535u);
}

inline uint32_t mul16(uint32_t x, uint32_t y) { return (x * y + 32767u) / 65535u; }

void blend_row(const Rgba16 *src, Rgba16 *dst, size_t n, uint32_t mode, uint32_t pa)
{
    for (size_t i = 0; i < n; ++i) {
        const Rgba16 &f = src[i];
        Rgba16 &b = dst[i];
        switch (mode) {
        case kBlendNone:
            if (pa == 65535) {
                b = f;
            } else {
                b.r = mix(f.r, b.r, pa);
                b.g = mix(f.g, b.g, pa);
                b.b = mix(f.b, b.b, pa);
            }
            break;
        case kBlendCoverage: {
            const uint32_t a = mul16(pa, f.a);
            if (a == 65535) {
                b = f;
            } else if (a != 0) {
                b.r = mix(f.r, b.r, a);
                b.g = mix(f.g, b.g, a);
                b.b = mix(f.b, b.b, a);
            }
            break;
        }
        default: { // pre-multiplied: fg * pa + bg * (1 - pa * fg.alpha)
            const uint32_t keep = 65535u - mul16(pa, f.a);
            const auto ch = [&](uint32_t fc, uint32_t bc) {
                const uint64_t v = (uint64_t{fc} * pa + uint64_t{bc} * keep + 32767u) / 65535u;
                return static_cast<uint16_t>(std::min<uint64_t>(65535u, v));
            };
            b.r = ch(f.r, b.r);
            b.g = ch(f.g, b.g);
            b.b = ch(f.b, b.b);
            break;
        }
        }
        b.a = 65535;
    }
}

} // namespace

bool compose(uint32_t width, uint32_t height, std::vector<Layer> layers, Frame &out)
{
    out.width = width;
    out.height = height;
    out.pixels.assign(size_t{width} * height, Rgba16{0, 0, 0, 65535});
    std::stable_sort(layers.begin(), layers.end(), [](const Layer &a, const Layer &b) {
        return a.zpos != b.zpos ? a.zpos < b.zpos : a.plane_id < b.plane_id;
    });
    std::vector<Rgba16> row;
    for (const Layer &l : layers) {
        const auto layout = rgb_layout(l.src.fourcc);
        if (!layout)
            return false;
        if (uint64_t{l.src_x} + l.src_w > l.src.width ||
            uint64_t{l.src_y} + l.src_h > l.src.height)
            return false;
        // Clip the destination rectangle against the CRTC; the source moves with it.
        const int64_t x0 = std::max<int64_t>(l.crtc_x, 0);
        const int64_t y0 = std::max<int64_t>(l.crtc_y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t{l.crtc_x} + l.crtc_w, width);
        const int64_t y1 = std::min<int64_t>(int64_t{l.crtc_y} + l.crtc_h, height);
        if (x0 >= x1 || y0 >= y1)
            continue;
        const RowCodec codec(*layout);
        const size_t n = static_cast<size_t>(x1 - x0);
        row.resize(n);
        const uint32_t sx = l.src_x + static_cast<uint32_t>(x0 - l.crtc_x);
        for (int64_t y = y0; y < y1; ++y) {
            const uint32_t sy = l.src_y + static_cast<uint32_t>(y - l.crtc_y);
            const uint8_t *src = l.src.base + size_t{sy} * l.src.pitch + size_t{sx} * layout->bytes;
            codec.fetch(src, row.data(), n);
            blend_row(row.data(), &out.pixels[static_cast<size_t>(y) * width + x0], n, l.blend,
                      l.alpha);
        }
    }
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
