// The four-quadrant picture every compression test compresses: red top-left,
// green top-right, blue bottom-left, white bottom-right. The pixel values,
// including their spilled extra bits, are what the reference outputs were made from.
#pragma once

#include <cstdint>

class ZelvanAeuDev;
class ZelvanAeuBuf;

// Draws the pattern into the source buffer through the device; always 0.
int fillBufferWithPattern(ZelvanAeuDev *aeuDev, ZelvanAeuBuf *aeuBuf, uint32_t pattern);

// Packed RGB: rows of `rowPitch` bytes (alignedWidth pixels when 0), width pattern
// pixels each. The bytes the rows span, or -1 for a fourcc it does not draw.
int zelvanAeuGenerateQuadRgbwRGB(uint8_t *buf, int fmt, int width, int height, int alignedWidth,
                                 int rowPitch = 0);

// YUV into the format's planes, rows of alignedWidth samples; 0 (a fourcc it does
// not know draws nothing).
int zelvanAeuGenerateQuadRgbwYUV(uint8_t **planes, int fmt, int width, int height,
                                 int alignedWidth);
