// Linear pixel layouts as the DRM fourcc header describes them, written out here on
// their own so that the checks do not lean on the codec's format table.
#pragma once

#include "simafbc/afbc.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace afbc_test
{

using simafbc::LinearImage;

constexpr uint32_t fc(const char *s)
{
    return simafbc::fourcc(s[0], s[1], s[2], s[3]);
}

// Canonical components: R, G, B, A or Y, U, V.
using Comps = std::array<uint32_t, 4>;

struct PackedLayout {
    const char *fourcc;
    int bytes;
    int pos[4], bits[4]; // bits 0: not stored
};

inline const PackedLayout *packed_layout(uint32_t code)
{
    static const PackedLayout kTable[] = {
        {"AB24", 4, {0, 8, 16, 24}, {8, 8, 8, 8}},
        {"AR24", 4, {16, 8, 0, 24}, {8, 8, 8, 8}},
        {"RA24", 4, {24, 16, 8, 0}, {8, 8, 8, 8}},
        {"BA24", 4, {8, 16, 24, 0}, {8, 8, 8, 8}},
        {"XB24", 4, {0, 8, 16, 0}, {8, 8, 8, 0}},
        {"XR24", 4, {16, 8, 0, 0}, {8, 8, 8, 0}},
        {"RX24", 4, {24, 16, 8, 0}, {8, 8, 8, 0}},
        {"BX24", 4, {8, 16, 24, 0}, {8, 8, 8, 0}},
        {"BG24", 3, {0, 8, 16, 0}, {8, 8, 8, 0}},
        {"RG24", 3, {16, 8, 0, 0}, {8, 8, 8, 0}},
        {"AB30", 4, {0, 10, 20, 30}, {10, 10, 10, 2}},
        {"AR30", 4, {20, 10, 0, 30}, {10, 10, 10, 2}},
        {"RA30", 4, {22, 12, 2, 0}, {10, 10, 10, 2}},
        {"BA30", 4, {2, 12, 22, 0}, {10, 10, 10, 2}},
        {"BG16", 2, {0, 5, 11, 0}, {5, 6, 5, 0}},
        {"RG16", 2, {11, 5, 0, 0}, {5, 6, 5, 0}},
        {"AB15", 2, {0, 5, 10, 15}, {5, 5, 5, 1}},
        {"RA15", 2, {11, 6, 1, 0}, {5, 5, 5, 1}},
        {"VU24", 3, {0, 8, 16, 0}, {8, 8, 8, 0}},
        {"XYUV", 4, {16, 8, 0, 0}, {8, 8, 8, 0}},
        // DRM's XVYU2101010 is X:Cr:Y:Cb 2:10:10:10, so Y sits at bit 10 and Cb at bit 0;
        // VU30 has no linear layout of its own and is read as that word.
        {"VU30", 4, {10, 0, 20, 0}, {10, 10, 10, 0}},
        {"XV30", 4, {10, 0, 20, 0}, {10, 10, 10, 0}},
    };
    for (const auto &l : kTable)
        if (fc(l.fourcc) == code)
            return &l;
    return nullptr;
}

inline uint32_t depth_of(uint32_t code, int c)
{
    if (const PackedLayout *l = packed_layout(code))
        return uint32_t(l->bits[c]);
    bool ten = code == fc("P010") || code == fc("YU10");
    return c < 3 ? (ten ? 10 : 8) : 0;
}

inline void store(uint8_t *p, int bytes, uint32_t v)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t load(const uint8_t *p, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Writes canonical components of pixel (x, y); chroma of subsampled formats only at
// even coordinates.
inline void put(LinearImage &img, uint32_t x, uint32_t y, const Comps &v)
{
    uint32_t code = img.fourcc;
    if (const PackedLayout *l = packed_layout(code)) {
        uint32_t word = 0;
        for (int c = 0; c < 4; ++c)
            if (l->bits[c])
                word |= (v[size_t(c)] & ((1u << l->bits[c]) - 1)) << l->pos[c];
        store(img.planes[0].data() + y * img.pitch[0] + x * uint32_t(l->bytes), l->bytes, word);
        return;
    }
    uint8_t *row = img.planes[0].data() + y * img.pitch[0];
    bool site = x % 2 == 0;
    if (code == fc("YUYV") || code == fc("UYVY")) {
        // YUYV: Y0 Cb Y1 Cr; UYVY: Cb Y0 Cr Y1.
        bool yuyv = code == fc("YUYV");
        uint8_t *m = row + (x / 2) * 4;
        m[yuyv ? (x % 2) * 2 : 1 + (x % 2) * 2] = uint8_t(v[0]);
        if (site) {
            m[yuyv ? 1 : 0] = uint8_t(v[1]);
            m[yuyv ? 3 : 2] = uint8_t(v[2]);
        }
        return;
    }
    site = site && y % 2 == 0;
    if (code == fc("P010")) {
        store(row + x * 2, 2, v[0] << 6);
        if (site) {
            uint8_t *c = img.planes[1].data() + (y / 2) * img.pitch[1] + x * 2;
            store(c, 2, v[1] << 6);
            store(c + 2, 2, v[2] << 6);
        }
        return;
    }
    row[x] = uint8_t(v[0]);
    if (!site)
        return;
    if (code == fc("NV12")) {
        uint8_t *c = img.planes[1].data() + (y / 2) * img.pitch[1] + x;
        c[0] = uint8_t(v[1]);
        c[1] = uint8_t(v[2]);
    } else { // YU12
        img.planes[1][(y / 2) * img.pitch[1] + x / 2] = uint8_t(v[1]);
        img.planes[2][(y / 2) * img.pitch[2] + x / 2] = uint8_t(v[2]);
    }
}

// Reads canonical components back; chroma comes from the pixel's chroma site.
inline Comps get(const LinearImage &img, uint32_t x, uint32_t y)
{
    uint32_t code = img.fourcc;
    Comps v{};
    if (const PackedLayout *l = packed_layout(code)) {
        uint32_t word =
            load(img.planes[0].data() + y * img.pitch[0] + x * uint32_t(l->bytes), l->bytes);
        for (int c = 0; c < 4; ++c)
            if (l->bits[c])
                v[size_t(c)] = (word >> l->pos[c]) & ((1u << l->bits[c]) - 1);
        return v;
    }
    const uint8_t *row = img.planes[0].data() + y * img.pitch[0];
    if (code == fc("YUYV") || code == fc("UYVY")) {
        bool yuyv = code == fc("YUYV");
        const uint8_t *m = row + (x / 2) * 4;
        return {m[yuyv ? (x % 2) * 2 : 1 + (x % 2) * 2], m[yuyv ? 1 : 0], m[yuyv ? 3 : 2], 0};
    }
    uint32_t cx = x / 2, cy = y / 2;
    if (code == fc("P010")) {
        const uint8_t *c = img.planes[1].data() + cy * img.pitch[1] + cx * 4;
        return {load(row + x * 2, 2) >> 6, load(c, 2) >> 6, load(c + 2, 2) >> 6, 0};
    }
    if (code == fc("NV12")) {
        const uint8_t *c = img.planes[1].data() + cy * img.pitch[1] + cx * 2;
        return {row[x], c[0], c[1], 0};
    }
    return {row[x], img.planes[1][cy * img.pitch[1] + cx], img.planes[2][cy * img.pitch[2] + cx],
            0};
}

inline std::string name(uint32_t code)
{
    return simafbc::fourcc_name(code);
}

} // namespace afbc_test
