// The pictures behind the product's built-in AFBC payloads.
#pragma once

#include "simafbc/afbc.h"

#include <array>
#include <cstdint>

namespace simafbc::tools
{

// A colour in 10-bit components (R, G, B, A or Y, U, V, A), as the test library names them.
using Pixel10 = std::array<uint16_t, 4>;

// Writes one pixel given in 10-bit components into a linear image of any supported
// layout, scaled to the format's depths; chroma of subsampled formats is written at
// even coordinates only.
void put_pixel(LinearImage &img, uint32_t x, uint32_t y, const Pixel10 &p);

// Green, blue, red and white quadrants (top-left, top-right, bottom-left, bottom-right).
LinearImage quadrants(uint32_t fourcc, uint32_t size);

// 32x32: red left half, white right half, a 16x16 hole in the middle filled per flavour.
LinearImage hole(uint32_t fourcc, int flavor);

// 64x64 in 10-bit Y, U, V: green (512, 0, 0) with a fuchsia (512, 1023, 1023) square at
// (16, 16, 32, 32), as the source-crop tests colour their YUV layers.
LinearImage crop_square(uint32_t fourcc);

// The AEU tests' source pattern in a source fourcc, exactly as their generator writes
// it (spilled bits included), with the aligned width equal to the width.
LinearImage aeu_pattern(uint32_t fourcc, uint32_t width, uint32_t height);

} // namespace simafbc::tools
