/*
 * Draws a four-colour picture in ordinary memory and has the device load it into a buffer.
 * fillBufferWithPattern takes the format and aligned size from the buffer, sets up zeroed scratch
 * memory, runs the RGB or the YUV generator on it and passes the result to loadDataToBuf. Each
 * generator looks the fourcc up in its own layout table, which tells where every component sits in
 * memory. The scratch memory has to cover the aligned size, because the generators step over the
 * padding beside the visible pixels too.
 */
#include "AeuPattern.h"

#include <algorithm>
#include <vector>

#include "ZelvanAeuDev.h"
#include "zelvandp_pixel_format.h"

namespace
{

struct Channel {
    uint32_t depth, pos;
};

// `bytes` is the size of a whole pixel; a channel's `pos` counts bits from the lowest bit of the
// pixel value.
struct RgbLayout {
    uint32_t fourcc;
    uint32_t bytes;
    Channel red, green, blue, alpha;
};

// The "X" formats are drawn like their alpha twins.
const RgbLayout kRgbLayouts[] = {
    {aeuFourcc("AR24"), 4, {8, 16}, {8, 8}, {8, 0}, {8, 24}},
    {aeuFourcc("XR24"), 4, {8, 16}, {8, 8}, {8, 0}, {8, 24}},
    {aeuFourcc("AB24"), 4, {8, 0}, {8, 8}, {8, 16}, {8, 24}},
    {aeuFourcc("XB24"), 4, {8, 0}, {8, 8}, {8, 16}, {8, 24}},
    {aeuFourcc("RA24"), 4, {8, 24}, {8, 16}, {8, 8}, {8, 0}},
    {aeuFourcc("RX24"), 4, {8, 24}, {8, 16}, {8, 8}, {8, 0}},
    {aeuFourcc("BA24"), 4, {8, 8}, {8, 16}, {8, 24}, {8, 0}},
    {aeuFourcc("BX24"), 4, {8, 8}, {8, 16}, {8, 24}, {8, 0}},
    {aeuFourcc("RG24"), 3, {8, 16}, {8, 8}, {8, 0}, {0, 0}},
    {aeuFourcc("AR30"), 4, {10, 20}, {10, 10}, {10, 0}, {2, 30}},
    {aeuFourcc("AB30"), 4, {10, 0}, {10, 10}, {10, 20}, {2, 30}},
    {aeuFourcc("RA30"), 4, {10, 22}, {10, 12}, {10, 2}, {2, 0}},
    {aeuFourcc("BA30"), 4, {10, 2}, {10, 12}, {10, 22}, {2, 0}},
    {aeuFourcc("RG16"), 2, {5, 11}, {6, 5}, {5, 0}, {0, 0}},
    {aeuFourcc("BG16"), 2, {5, 0}, {6, 5}, {5, 11}, {0, 0}},
    {aeuFourcc("AB15"), 2, {5, 0}, {5, 5}, {5, 10}, {1, 15}},
    {aeuFourcc("RA15"), 2, {5, 11}, {5, 6}, {5, 1}, {1, 0}},
};

// d + 1 one-bits: one more than the channel holds, spilling into the next one.
uint32_t full(Channel c)
{
    // Depth 5 gives 0x3F and depth 8 gives 0x1FF. Depth 0 gives 1, not 0.
    return (1u << c.depth) | ((1u << c.depth) - 1);
}

// AR24 green is 0x1FF << 8 | 0x1FF << 24 = 0xFF01FF00: its ninth bit lands in the lowest bit of
// red. Layouts without alpha have an alpha depth of 0, so bit 0 is set in their colours: RG16 red
// is 0x1F801.
uint32_t colour(const RgbLayout &l, Channel c)
{
    // Bits shifted past bit 31 are lost.
    return full(c) << c.pos | full(l.alpha) << l.alpha.pos;
}

// Stores the lowest byte first whatever the host's byte order. Bits above the pixel size are
// dropped here: RG16 red, 0x1F801, becomes the bytes 01 F8.
void putPixel(uint8_t *at, uint32_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

// Where one component lies: its plane, the byte offset of its first sample and the byte distance
// to the next one.
struct Sample {
    int plane;
    uint32_t first, step;
};

struct YuvLayout {
    uint32_t fourcc;
    bool wide; // 16-bit samples
    Sample y, cb, cr;
    bool chromaEveryRow;
};

// In NV12 both chroma components share plane 1, Cb from byte 0 and Cr from byte 1, each 2 bytes
// apart. In YUYV all three walk through plane 0.
const YuvLayout kYuvLayouts[] = {
    {aeuFourcc("YUYV"), false, {0, 0, 2}, {0, 1, 4}, {0, 3, 4}, true},
    {aeuFourcc("UYVY"), false, {0, 1, 2}, {0, 0, 4}, {0, 2, 4}, true},
    {aeuFourcc("NV12"), false, {0, 0, 1}, {1, 0, 2}, {1, 1, 2}, false},
    {aeuFourcc("YU12"), false, {0, 0, 1}, {1, 0, 1}, {2, 0, 1}, false},
    {aeuFourcc("P010"), true, {0, 0, 2}, {1, 0, 4}, {1, 2, 4}, false},
};

// Values are held at 16-bit scale with the significant bits on top, so one table serves both
// sample widths: 0xFFC0 is 1023 << 6 for P010 and 0xFF once cut to 8 bits.
struct Yuv {
    uint16_t y, cb, cr;
};

// Red, green, blue, white.
const Yuv kQuadrants[4] = {
    {0x8000, 0x0000, 0xFFC0}, {0x8000, 0x0000, 0x0000}, {0x8000, 0xFFC0, 0x0000}, {0xFFC0, 0x8000, 0x8000}};

void putSample(uint8_t *at, uint16_t value, bool wide)
{
    if (wide) {
        at[0] = uint8_t(value);
        at[1] = uint8_t(value >> 8);
    } else {
        at[0] = uint8_t(value >> 8);
    }
}

} // namespace

int zelvanAeuGenerateQuadRgbwRGB(uint8_t *buf, int fmt, int width, int height, int alignedWidth,
                                 int rowPitch)
{
    for (const RgbLayout &l : kRgbLayouts) {
        if (l.fourcc != uint32_t(fmt))
            continue;
        const uint32_t colours[4] = {colour(l, l.red), colour(l, l.green), colour(l, l.blue),
                                     0xFFFFFFFFu};
        // A given rowPitch wins over alignedWidth; it is needed where rows end in bytes that do
        // not make up a whole pixel.
        const int pitch = rowPitch > 0 ? rowPitch : alignedWidth * int(l.bytes);
        for (int y = 0; y < height; ++y) {
            uint8_t *row = buf + size_t(y) * size_t(pitch);
            // Only visible pixels are written, padding keeps what the caller put there. At 32x32,
            // x = 20 and y = 5 give index 0 * 2 + 1, green.
            for (int x = 0; x < width; ++x)
                putPixel(row + size_t(x) * l.bytes,
                         colours[(y >= height / 2) * 2 + (x >= width / 2)], l.bytes);
        }
        return height * pitch;
    }
    return -1;
}

int zelvanAeuGenerateQuadRgbwYUV(uint8_t **planes, int fmt, int width, int height,
                                 int alignedWidth)
{
    for (const YuvLayout &l : kYuvLayouts) {
        if (l.fourcc != uint32_t(fmt))
            continue;
        // The three pointers only move forward and are never reset at a row start, so the planes
        // must be packed with rows of exactly alignedWidth samples.
        uint8_t *yAt = planes[l.y.plane] + l.y.first;
        uint8_t *cbAt = planes[l.cb.plane] + l.cb.first;
        uint8_t *crAt = planes[l.cr.plane] + l.cr.first;
        for (int y = 0; y < height; ++y) {
            // For 4:2:0 layouts odd rows neither write nor advance chroma, which leaves one chroma
            // row for two luma rows.
            const bool chromaRow = l.chromaEveryRow || y % 2 == 0;
            for (int x = 0; x < alignedWidth; ++x) {
                // The left and right halves meet at half the aligned width here, while the RGB
                // generator splits at half the visible width.
                const Yuv &q = kQuadrants[(y >= height / 2) * 2 + (x >= alignedWidth / 2)];
                if (x < width)
                    putSample(yAt, q.y, l.wide);
                // Steps outside the width test: padding must be skipped in memory though it is not
                // drawn, or the next row would start too early.
                yAt += l.y.step;
                if (chromaRow && x % 2 == 0) {
                    if (x < width)
                        putSample(cbAt, q.cb, l.wide);
                    cbAt += l.cb.step;
                    if (x < width)
                        putSample(crAt, q.cr, l.wide);
                    crAt += l.cr.step;
                }
            }
        }
        return 0;
    }
    return 0;
}

int fillBufferWithPattern(ZelvanAeuDev *aeuDev, ZelvanAeuBuf *aeuBuf, uint32_t /*pattern*/)
{
    const int w = int(aeuBuf->validWidth), h = int(aeuBuf->validHeight);
    const uint32_t aw = aeuBuf->getAlignedWidth(), ah = aeuBuf->getAlignedHeight();
    const uint32_t c0 = zelvandp_pixel_format_plane_cpp(aeuBuf->format, 0);
    if (zelvandp_pixel_format_is_yuv(aeuBuf->format)) {
        const uint32_t size0 = aw * ah * c0;
        const uint32_t s = aeuBuf->getHorzSubsample(1);
        // Subsampling applies across and down, hence two divisions. A 32x32 NV12 buffer has size0
        // = 1024 and chroma = 256, so its shared Cb/Cr plane gets 512 bytes. The zero test avoids
        // dividing by an unknown subsampling.
        const uint32_t chroma = s == 0 ? 0 : size0 / s / s;
        uint32_t sizes[3] = {size0, 0, 0};
        if (aeuBuf->n_planes == 2)
            sizes[1] = chroma * 2;
        else if (aeuBuf->n_planes == 3)
            sizes[1] = sizes[2] = chroma;
        std::vector<uint8_t> scratch[3];
        uint8_t *planes[3];
        for (int i = 0; i < 3; ++i) {
            scratch[i].assign(sizes[i], 0);
            planes[i] = scratch[i].data();
        }
        zelvanAeuGenerateQuadRgbwYUV(planes, int(aeuBuf->format), w, h, int(aw));
        aeuDev->loadDataToBuf(planes, sizes, aeuBuf);
        return 0;
    }
    // Rows at the buffer's own pitch: a 3-byte pixel does not always fill it.
    const uint32_t pitch = std::max(aw * c0, aeuBuf->planes[0].pitch);
    // Zeroed so that padding columns and the rows between h and ah load as zeros.
    std::vector<uint8_t> area(size_t(pitch) * ah, 0);
    zelvanAeuGenerateQuadRgbwRGB(area.data(), int(aeuBuf->format), w, h, int(aw), int(pitch));
    aeuDev->loadDataToBuf(area.data(), uint32_t(area.size()), aeuBuf);
    return 0;
}
