// Per-fourcc facts of the board's AFBC coding and of the linear layouts it reads and
// writes. Component numbers are canonical: R, G, B, A or Y, U, V.
#pragma once

#include <cstdint>

namespace simafbc::detail
{

enum class Linear : uint8_t {
    None,      // exists only inside AFBC
    Packed,    // one plane, `cpp` bytes a pixel, component c at bit shift[c]
    Packed422, // one plane, 4 bytes per two pixels, byte offsets of Y0, U, Y1, V
    SemiPlanar420,
    Planar420,
};

struct Format {
    uint32_t fourcc;
    uint8_t afbc_bpp; // 0: linear only
    uint8_t ncomp;    // components stored in AFBC (X channels are not)
    uint8_t depth[4];
    uint8_t sub_x, sub_y; // chroma subsampling of components 1 and 2
    bool rgb;
    Linear linear;
    uint8_t cpp;      // Packed: bytes per pixel; planar: bytes per sample
    uint8_t shift[4]; // Packed: bit of component c; Packed422: byte of Y0, U, Y1, V
};

const Format *find_format(uint32_t fourcc);
bool same_components(const Format &a, const Format &b);

} // namespace simafbc::detail
