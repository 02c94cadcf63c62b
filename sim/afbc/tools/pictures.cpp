#include "pictures.h"

#include "format.h"

namespace simafbc::tools
{
namespace
{

uint16_t scale(uint16_t v10, int depth)
{
    return uint16_t((uint32_t(v10) * ((1u << depth) - 1) + 511) / 1023);
}

bool is_yuv(uint32_t code)
{
    return !detail::find_format(code)->rgb;
}

constexpr Pixel10 kGreenRgb{0, 1023, 0, 1023}, kBlueRgb{0, 498, 1023, 1023},
    kRedRgb{1023, 72, 0, 1023}, kWhiteRgb{1023, 1023, 1023, 1023};
constexpr Pixel10 kGreenYuv{512, 0, 0, 1023}, kBlueYuv{512, 1023, 0, 1023},
    kRedYuv{512, 0, 1023, 1023}, kWhiteYuv{1023, 512, 512, 1023};

void store_le(uint8_t *p, int bytes, uint32_t v)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

void put_pixel(LinearImage &img, uint32_t x, uint32_t y, const Pixel10 &p)
{
    const detail::Format &f = *detail::find_format(img.fourcc);
    uint16_t v[4];
    for (int c = 0; c < f.ncomp; ++c)
        v[c] = scale(p[size_t(c)], f.depth[c]);
    bool chroma_site = x % f.sub_x == 0 && y % f.sub_y == 0;
    switch (f.linear) {
    case detail::Linear::Packed: {
        uint8_t *at = img.planes[0].data() + y * img.pitch[0] + x * f.cpp;
        uint32_t word = 0;
        for (int c = 0; c < f.ncomp; ++c)
            word |= uint32_t(v[c]) << f.shift[c];
        store_le(at, f.cpp, word);
        break;
    }
    case detail::Linear::Packed422: {
        uint8_t *at = img.planes[0].data() + y * img.pitch[0] + (x / 2) * 4;
        at[f.shift[x % 2 ? 2 : 0]] = uint8_t(v[0]);
        if (chroma_site) {
            at[f.shift[1]] = uint8_t(v[1]);
            at[f.shift[3]] = uint8_t(v[2]);
        }
        break;
    }
    case detail::Linear::SemiPlanar420:
    case detail::Linear::Planar420: {
        auto sample = [&](uint8_t *at, uint16_t s) {
            store_le(at, f.cpp, f.cpp == 2 ? uint32_t(s) << 6 : s);
        };
        sample(img.planes[0].data() + y * img.pitch[0] + x * f.cpp, v[0]);
        if (!chroma_site)
            break;
        if (f.linear == detail::Linear::SemiPlanar420) {
            uint8_t *at = img.planes[1].data() + (y / 2) * img.pitch[1] + x * f.cpp;
            sample(at, v[1]);
            sample(at + f.cpp, v[2]);
        } else {
            sample(img.planes[1].data() + (y / 2) * img.pitch[1] + x / 2, v[1]);
            sample(img.planes[2].data() + (y / 2) * img.pitch[2] + x / 2, v[2]);
        }
        break;
    }
    case detail::Linear::None:
        break;
    }
}

// The AFBC-only 4:2:0 formats are drawn in their linear counterparts.
uint32_t drawn_as(uint32_t code)
{
    return code == fourcc('Y', 'U', '0', '8')   ? fourcc('N', 'V', '1', '2')
           : code == fourcc('Y', 'U', '1', '0') ? fourcc('P', '0', '1', '0')
                                                : code;
}

LinearImage crop_square(uint32_t code)
{
    LinearImage img = LinearImage::make(drawn_as(code), 64, 64);
    const Pixel10 green{512, 0, 0, 1023}, fuchsia{512, 1023, 1023, 1023};
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            put_pixel(img, x, y, x >= 16 && x < 48 && y >= 16 && y < 48 ? fuchsia : green);
    return img;
}

LinearImage quadrants(uint32_t code, uint32_t size)
{
    LinearImage img = LinearImage::make(drawn_as(code), size, size);
    bool yuv = is_yuv(code);
    const Pixel10 quad[4] = {yuv ? kGreenYuv : kGreenRgb, yuv ? kBlueYuv : kBlueRgb,
                             yuv ? kRedYuv : kRedRgb, yuv ? kWhiteYuv : kWhiteRgb};
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
            put_pixel(img, x, y, quad[(y >= size / 2) * 2 + (x >= size / 2)]);
    return img;
}

LinearImage hole(uint32_t code, int flavor)
{
    LinearImage img = LinearImage::make(code, 32, 32);
    const Pixel10 red{1023, 0, 0, 1023}, white{1023, 1023, 1023, 1023};
    const Pixel10 fill[5] = {
        {1023, 1023, 1023, 0}, {0, 0, 0, 0}, {682, 682, 682, 682}, {341, 341, 341, 341}, white};
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            bool inside = x >= 8 && x < 24 && y >= 8 && y < 24;
            put_pixel(img, x, y, inside ? fill[flavor] : x < 16 ? red : white);
        }
    return img;
}

LinearImage aeu_pattern(uint32_t code, uint32_t w, uint32_t h)
{
    LinearImage img = LinearImage::make(code, w, h);
    if (!is_yuv(code)) {
        // Bit depth and position of red, green, blue and alpha.
        struct Layout {
            uint32_t code;
            int cpp;
            int depth[4], pos[4];
        };
        static const Layout kLayouts[] = {
            {fourcc('A', 'R', '2', '4'), 4, {8, 8, 8, 8}, {16, 8, 0, 24}},
            {fourcc('A', 'B', '2', '4'), 4, {8, 8, 8, 8}, {0, 8, 16, 24}},
            {fourcc('R', 'A', '2', '4'), 4, {8, 8, 8, 8}, {24, 16, 8, 0}},
            {fourcc('B', 'A', '2', '4'), 4, {8, 8, 8, 8}, {8, 16, 24, 0}},
            {fourcc('R', 'G', '2', '4'), 3, {8, 8, 8, 0}, {16, 8, 0, 0}},
            {fourcc('A', 'R', '3', '0'), 4, {10, 10, 10, 2}, {20, 10, 0, 30}},
            {fourcc('A', 'B', '3', '0'), 4, {10, 10, 10, 2}, {0, 10, 20, 30}},
            {fourcc('R', 'A', '3', '0'), 4, {10, 10, 10, 2}, {22, 12, 2, 0}},
            {fourcc('B', 'A', '3', '0'), 4, {10, 10, 10, 2}, {2, 12, 22, 0}},
            {fourcc('R', 'G', '1', '6'), 2, {5, 6, 5, 0}, {11, 5, 0, 0}},
            {fourcc('B', 'G', '1', '6'), 2, {5, 6, 5, 0}, {0, 5, 11, 0}},
            {fourcc('A', 'B', '1', '5'), 2, {5, 5, 5, 1}, {0, 5, 10, 15}},
            {fourcc('R', 'A', '1', '5'), 2, {5, 5, 5, 1}, {11, 6, 1, 0}},
        };
        const Layout *l = nullptr;
        for (const auto &k : kLayouts)
            if (k.code == code)
                l = &k;
        if (!l)
            return LinearImage{};
        // One bit more than the channel holds: it spills into the next channel.
        auto full = [](int d) { return uint64_t(1) << d | ((uint64_t(1) << d) - 1); };
        uint32_t colour[4];
        for (int c = 0; c < 3; ++c)
            colour[c] = uint32_t(full(l->depth[c]) << l->pos[c] | full(l->depth[3]) << l->pos[3]);
        colour[3] = 0xFFFFFFFF;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                int q = y < h / 2 ? (x < w / 2 ? 0 : 1) : (x < w / 2 ? 2 : 3);
                store_le(img.planes[0].data() + y * img.pitch[0] + x * uint32_t(l->cpp), l->cpp,
                         colour[q]);
            }
        return img;
    }
    // 16-bit Y, Cb, Cr of red, green, blue and white; 8-bit samples take the high byte.
    static const uint16_t kYuv[4][3] = {{0x8000, 0x0000, 0xFFC0},
                                        {0x8000, 0x0000, 0x0000},
                                        {0x8000, 0xFFC0, 0x0000},
                                        {0xFFC0, 0x8000, 0x8000}};
    struct Site {
        int plane, first, step;
    };
    struct Yuv {
        uint32_t code;
        int bytes;
        Site y, cb, cr;
        bool chroma_every_row;
    };
    static const Yuv kLayouts[] = {
        {fourcc('Y', 'U', 'Y', 'V'), 1, {0, 0, 2}, {0, 1, 4}, {0, 3, 4}, true},
        {fourcc('U', 'Y', 'V', 'Y'), 1, {0, 1, 2}, {0, 0, 4}, {0, 2, 4}, true},
        {fourcc('N', 'V', '1', '2'), 1, {0, 0, 1}, {1, 0, 2}, {1, 1, 2}, false},
        {fourcc('Y', 'U', '1', '2'), 1, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, false},
        {fourcc('P', '0', '1', '0'), 2, {0, 0, 2}, {1, 0, 4}, {1, 2, 4}, false},
    };
    const Yuv *l = nullptr;
    for (const auto &k : kLayouts)
        if (k.code == code)
            l = &k;
    if (!l)
        return LinearImage{};
    auto put = [&](const Site &s, uint32_t row, uint32_t index, uint16_t v) {
        uint8_t *at = img.planes[size_t(s.plane)].data() + row * img.pitch[size_t(s.plane)] +
                      uint32_t(s.first) + index * uint32_t(s.step);
        store_le(at, l->bytes, l->bytes == 1 ? uint32_t(v >> 8) : v);
    };
    const uint32_t aligned_w = w;
    for (uint32_t y = 0; y < h; ++y) {
        bool chroma_row = l->chroma_every_row || y % 2 == 0;
        uint32_t crow = l->chroma_every_row ? y : y / 2;
        for (uint32_t x = 0, ci = 0; x < aligned_w; ++x) {
            int q = (y < h / 2 ? 0 : 2) + (x < aligned_w / 2 ? 0 : 1);
            if (x < w)
                put(l->y, y, x, kYuv[q][0]);
            if (chroma_row && x % 2 == 0) {
                if (x < w) {
                    put(l->cb, crow, ci, kYuv[q][1]);
                    put(l->cr, crow, ci, kYuv[q][2]);
                }
                ++ci;
            }
        }
    }
    return img;
}

} // namespace simafbc::tools
