#include "format.h"

#include "simafbc/afbc.h"

#include <algorithm>
#include <array>

namespace simafbc::detail
{
namespace
{

constexpr uint32_t fc(const char (&s)[5])
{
    return fourcc(s[0], s[1], s[2], s[3]);
}

// AFBC stores components in canonical order, so every fourcc of a family has the
// same depths and only its linear bit positions differ.
constexpr Format packed(const char (&name)[5], uint8_t bpp, uint8_t n, std::array<uint8_t, 4> d,
                        bool rgb, uint8_t cpp, std::array<uint8_t, 4> shift)
{
    return Format{fc(name), bpp,
                  n,        {d[0], d[1], d[2], d[3]},
                  1,        1,
                  rgb,      Linear::Packed,
                  cpp,      {shift[0], shift[1], shift[2], shift[3]}};
}

constexpr std::array<uint8_t, 4> k8888{8, 8, 8, 8}, k888{8, 8, 8, 0}, k1010102{10, 10, 10, 2},
    k101010{10, 10, 10, 0}, k565{5, 6, 5, 0}, k5551{5, 5, 5, 1};

constexpr Format kFormats[] = {
    packed("AB24", 32, 4, k8888, true, 4, {0, 8, 16, 24}),
    packed("AR24", 32, 4, k8888, true, 4, {16, 8, 0, 24}),
    packed("RA24", 32, 4, k8888, true, 4, {24, 16, 8, 0}),
    packed("BA24", 32, 4, k8888, true, 4, {8, 16, 24, 0}),
    packed("XB24", 24, 3, k888, true, 4, {0, 8, 16, 0}),
    packed("XR24", 24, 3, k888, true, 4, {16, 8, 0, 0}),
    packed("RX24", 24, 3, k888, true, 4, {24, 16, 8, 0}),
    packed("BX24", 24, 3, k888, true, 4, {8, 16, 24, 0}),
    packed("BG24", 24, 3, k888, true, 3, {0, 8, 16, 0}),
    packed("RG24", 24, 3, k888, true, 3, {16, 8, 0, 0}),
    packed("AB30", 32, 4, k1010102, true, 4, {0, 10, 20, 30}),
    packed("AR30", 32, 4, k1010102, true, 4, {20, 10, 0, 30}),
    packed("RA30", 32, 4, k1010102, true, 4, {22, 12, 2, 0}),
    packed("BA30", 32, 4, k1010102, true, 4, {2, 12, 22, 0}),
    packed("BG16", 16, 3, k565, true, 2, {0, 5, 11, 0}),
    packed("RG16", 16, 3, k565, true, 2, {11, 5, 0, 0}),
    packed("AB15", 16, 4, k5551, true, 2, {0, 5, 10, 15}),
    packed("RA15", 16, 4, k5551, true, 2, {11, 6, 1, 0}),
    packed("VU24", 24, 3, k888, false, 3, {0, 8, 16, 0}),
    packed("XYUV", 24, 3, k888, false, 4, {16, 8, 0, 0}),
    // XV30 is DRM's X:Cr:Y:Cb 2:10:10:10: Cb in bits 0-9, Y 10-19, Cr 20-29.
    packed("VU30", 30, 3, k101010, false, 4, {10, 0, 20, 0}),
    packed("XV30", 30, 3, k101010, false, 4, {10, 0, 20, 0}),
    {fc("YUYV"), 16, 3, {8, 8, 8, 0}, 2, 1, false, Linear::Packed422, 1, {0, 1, 2, 3}},
    {fc("UYVY"), 16, 3, {8, 8, 8, 0}, 2, 1, false, Linear::Packed422, 1, {1, 0, 3, 2}},
    {fc("YU08"), 12, 3, {8, 8, 8, 0}, 2, 2, false, Linear::None, 0, {}},
    {fc("YU10"), 15, 3, {10, 10, 10, 0}, 2, 2, false, Linear::None, 0, {}},
    {fc("NV12"), 0, 3, {8, 8, 8, 0}, 2, 2, false, Linear::SemiPlanar420, 1, {}},
    {fc("YU12"), 0, 3, {8, 8, 8, 0}, 2, 2, false, Linear::Planar420, 1, {}},
    {fc("P010"), 0, 3, {10, 10, 10, 0}, 2, 2, false, Linear::SemiPlanar420, 2, {}},
};

} // namespace

const Format *find_format(uint32_t code)
{
    auto it = std::find_if(std::begin(kFormats), std::end(kFormats),
                           [code](const Format &f) { return f.fourcc == code; });
    return it == std::end(kFormats) ? nullptr : &*it;
}

bool same_components(const Format &a, const Format &b)
{
    return a.ncomp == b.ncomp && std::equal(a.depth, a.depth + 4, b.depth) && a.sub_x == b.sub_x &&
           a.sub_y == b.sub_y && a.rgb == b.rgb;
}

} // namespace simafbc::detail
