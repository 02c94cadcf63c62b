// The full-HD frames the composer benchmark times and the tests check: three 960 x 540
// layers scaled as the product's scaling tests use them (NV12 up to the full screen, AFBC
// AB24 up to 1440 x 810, YU12 up to 1280 x 720 over it), and three full-screen RGB layers.
#pragma once

#include "compose.h"
#include "pixel_reference.h"

#include <drm_fourcc.h>
#include <simafbc/afbc.h>

#include <cstdint>
#include <vector>

namespace simdrm::frames
{

// The layers of a frame and the memory they point into (held here, so a scene is moved,
// never copied).
struct Scene {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<Layer> layers;
    reference::Picture nv12; // the scaled scene's bottom layer, for its expectations
    Scene() = default;
    Scene(Scene &&) = default;
    Scene &operator=(Scene &&) = default;
};

// A layer of the whole source `sw` x `sh` shown at (x, y) in `cw` x `ch`.
inline Layer layer_of(const ImageView &v, uint32_t sw, uint32_t sh, int32_t x, int32_t y,
                      uint32_t cw, uint32_t ch)
{
    Layer l;
    l.src = v;
    l.src_w = sw;
    l.src_h = sh;
    l.crtc_x = x;
    l.crtc_y = y;
    l.crtc_w = cw;
    l.crtc_h = ch;
    return l;
}

// The same on its own plane at `zpos`.
inline Layer layer(const ImageView &v, uint32_t sw, uint32_t sh, int32_t x, int32_t y, uint32_t cw,
                   uint32_t ch, uint32_t zpos)
{
    Layer l = layer_of(v, sw, sh, x, y, cw, ch);
    l.zpos = zpos;
    l.plane_id = zpos + 1;
    return l;
}

inline ImageView view_of(const reference::Packed &p, const reference::Picture &pic, uint8_t *base)
{
    ImageView v{base + p.offset[0], p.pitch[0], pic.width, pic.height, pic.fourcc};
    for (uint32_t i = 1; i < p.planes; ++i) {
        v.chroma[i - 1] = base + p.offset[i];
        v.chroma_pitch[i - 1] = p.pitch[i];
    }
    return v;
}

// NV12 at the bottom, AFBC AB24 with coverage over it, YU12 at plane alpha 0.6 on top.
inline Scene scaled_yuv_and_afbc()
{
    Scene s;
    s.nv12 = reference::pattern(DRM_FORMAT_NV12, 960, 540);
    const reference::Picture yu12 = reference::pattern(DRM_FORMAT_YUV420, 960, 540);
    const reference::Packed nv12_bytes = reference::pack(s.nv12),
                            yu12_bytes = reference::pack(yu12);
    simafbc::LinearImage pic = simafbc::LinearImage::make(DRM_FORMAT_ABGR8888, 960, 540);
    for (uint32_t y = 0; y < 540; ++y)
        for (uint32_t x = 0; x < 960; ++x) {
            uint8_t *p = &pic.planes[0][y * pic.pitch[0] + x * 4];
            p[0] = static_cast<uint8_t>(x / 4);
            p[1] = static_cast<uint8_t>(y / 3);
            p[2] = static_cast<uint8_t>((x + y) / 6);
            p[3] = 200;
        }
    const uint64_t mod =
        simafbc::kModAfbc | simafbc::kBlock16x16 | simafbc::kYtr | simafbc::kSparse;
    std::vector<uint8_t> afbc;
    simafbc::encode(pic.view(), DRM_FORMAT_ABGR8888, mod, {0, 0, 0, 4}, afbc);
    s.buffers = {nv12_bytes.bytes, std::move(afbc), yu12_bytes.bytes};
    ImageView av{s.buffers[1].data(), 0, 960, 544, DRM_FORMAT_ABGR8888};
    av.modifier = mod;
    av.size = s.buffers[1].size();
    s.layers = {
        layer(view_of(nv12_bytes, s.nv12, s.buffers[0].data()), 960, 540, 0, 0, 1920, 1080, 0),
        layer(av, 960, 540, 100, 50, 1440, 810, 1),
        layer(view_of(yu12_bytes, yu12, s.buffers[2].data()), 960, 540, 600, 300, 1280, 720, 2)};
    s.layers[1].blend = kBlendCoverage;
    s.layers[2].alpha = 0x9999;
    s.layers[2].blend = kBlendNone;
    return s;
}

// One 8-bit RGBA colour in memory order B, G, R, A (XRGB8888 and ARGB8888).
struct Fill {
    uint32_t fourcc;
    uint8_t r, g, b, a;
};

// An opaque XRGB8888 base and two ARGB8888 layers with coverage over it.
inline const Fill kFullScreen[3] = {{DRM_FORMAT_XRGB8888, 10, 20, 30, 0},
                                    {DRM_FORMAT_ARGB8888, 200, 100, 50, 128},
                                    {DRM_FORMAT_ARGB8888, 0, 255, 0, 64}};

inline Scene full_screen_rgb()
{
    Scene s;
    for (uint32_t i = 0; i < 3; ++i) {
        const Fill &f = kFullScreen[i];
        std::vector<uint8_t> bytes(size_t{1920} * 1080 * 4);
        for (size_t k = 0; k < bytes.size(); k += 4) {
            bytes[k] = f.b;
            bytes[k + 1] = f.g;
            bytes[k + 2] = f.r;
            bytes[k + 3] = f.a;
        }
        s.buffers.push_back(std::move(bytes));
        Layer l = layer({s.buffers.back().data(), 1920 * 4, 1920, 1080, f.fourcc}, 1920, 1080, 0, 0,
                        1920, 1080, i);
        if (i)
            l.blend = kBlendCoverage;
        s.layers.push_back(l);
    }
    return s;
}

} // namespace simdrm::frames
