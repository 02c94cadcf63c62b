// The pixel-format catalogue and AFBC buffer sizes.
#include "zelvandp_pixel_format.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace
{

// Answers questions about a DRM fourcc from one constant table and builds AFBC sizes and
// single-pixel conversions on top of it. A query goes through lookup, which falls back to a
// one-plane default row, so callers get an answer for an unlisted format as well. Format codes are
// packed at compile time with the first character in the lowest byte, which lets them serve as
// table keys and as case labels. The size calculation writes its results into the buffer it is
// given; the other functions keep no state. Pixel conversion passes through a neutral RGBA value,
// so a format needs one reader and one writer rather than a routine per pair.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Bits combined in Format::props, which is 8 bits wide, so a further property must stay below 1 <<
// 8.
enum Property : uint8_t {
    kAlpha = 1 << 0,
    kX = 1 << 1, // X channel
    kYuv = 1 << 2,
    kYuv420 = 1 << 3,
    kTiled = 1 << 4,
    kCompressed = 1 << 5, // exists only inside AFBC
};

// One table row. The initialisers are positional, so inserting or reordering a field means
// changing every row.
struct Format {
    uint32_t fourcc;
    uint8_t props;
    uint8_t planes;
    // 0 in rows that state no single figure, such as the multi-planar ones; use cpp for these.
    uint8_t bpp;
    std::array<uint8_t, 3> cpp; // bytes per pixel of planes 0, 1, 2
    // Chroma divisors. They are used as divisors below, so a row must hold at least 1 here, even
    // without chroma.
    uint8_t hsub;
    uint8_t vsub;
    // Bits per pixel inside AFBC, 0 where the table gives none. The greedy figure differs where
    // padding counts: XR24 has 24 here and 32 there.
    uint8_t afbc_bpp;
    uint8_t afbc_bpp_greedy;
    std::array<uint8_t, 4> channel_bits;
};

// Every column of a row is what the property functions return for the format.
constexpr Format kCatalogue[] = {
    {fourcc("AB12"), kAlpha, 1, 0, {0, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("AB15"), kAlpha, 1, 16, {2, 0, 0}, 1, 1, 16, 16, {5, 5, 5, 1}},
    {fourcc("AB24"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {8, 8, 8, 8}},
    {fourcc("AB30"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {10, 10, 10, 2}},
    {fourcc("AR12"), kAlpha, 1, 0, {0, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("AR15"), kAlpha, 1, 16, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("AR24"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {8, 8, 8, 8}},
    {fourcc("AR30"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {10, 10, 10, 2}},
    {fourcc("AYUV"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("BA12"), kAlpha, 1, 0, {0, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("BA15"), kAlpha, 1, 16, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("BA24"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {8, 8, 8, 8}},
    {fourcc("BA30"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {2, 10, 10, 10}},
    {fourcc("BG16"), 0, 1, 16, {2, 0, 0}, 1, 1, 16, 16, {5, 6, 5, 0}},
    {fourcc("BG24"), 0, 1, 24, {3, 0, 0}, 1, 1, 24, 24, {8, 8, 8, 0}},
    {fourcc("BGR8"), 0, 1, 8, {1, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("BX15"), kX, 1, 16, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("BX24"), kX, 1, 32, {4, 0, 0}, 1, 1, 24, 32, {8, 8, 8, 8}},
    {fourcc("BX30"), kX, 1, 32, {4, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("C8  "), 0, 1, 8, {1, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("NV12"), kYuv | kYuv420, 2, 0, {1, 2, 0}, 2, 2, 0, 0, {8, 8, 8, 0}},
    {fourcc("NV16"), 0, 2, 0, {1, 2, 0}, 2, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("NV21"), 0, 2, 0, {1, 2, 0}, 2, 2, 0, 0, {8, 8, 8, 0}},
    {fourcc("NV61"), 0, 2, 0, {1, 2, 0}, 2, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("P010"), kYuv | kYuv420, 2, 0, {2, 4, 0}, 2, 2, 0, 0, {10, 10, 10, 0}},
    {fourcc("R8  "), 0, 1, 8, {1, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("RA12"), kAlpha, 1, 0, {0, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("RA15"), kAlpha, 1, 16, {2, 0, 0}, 1, 1, 16, 16, {1, 5, 5, 5}},
    {fourcc("RA24"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {8, 8, 8, 8}},
    {fourcc("RA30"), kAlpha, 1, 32, {4, 0, 0}, 1, 1, 32, 32, {2, 10, 10, 10}},
    {fourcc("RG16"), 0, 1, 16, {2, 0, 0}, 1, 1, 16, 16, {5, 6, 5, 0}},
    {fourcc("RG24"), 0, 1, 24, {3, 0, 0}, 1, 1, 24, 24, {8, 8, 8, 0}},
    {fourcc("RGB8"), 0, 1, 8, {1, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("RX15"), kX, 1, 16, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("RX24"), kX, 1, 32, {4, 0, 0}, 1, 1, 24, 32, {8, 8, 8, 8}},
    {fourcc("RX30"), kX, 1, 32, {4, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("UYVY"), kYuv, 1, 0, {2, 0, 0}, 2, 1, 16, 16, {8, 8, 8, 0}},
    {fourcc("VU24"), kYuv | kCompressed, 1, 24, {3, 0, 0}, 1, 1, 24, 24, {8, 8, 8, 0}},
    {fourcc("VU30"), kYuv | kCompressed, 1, 32, {4, 0, 0}, 1, 1, 30, 32, {10, 10, 10, 0}},
    {fourcc("VYUY"), 0, 1, 0, {2, 0, 0}, 2, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("X0L0"), kYuv | kYuv420 | kTiled, 1, 0, {2, 0, 0}, 2, 2, 0, 0, {8, 8, 8, 0}},
    {fourcc("X0L2"), kYuv | kYuv420 | kTiled, 1, 0, {2, 0, 0}, 2, 2, 0, 0, {10, 10, 10, 0}},
    {fourcc("XB15"), kX, 1, 16, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("XB24"), kX, 1, 32, {4, 0, 0}, 1, 1, 24, 32, {8, 8, 8, 8}},
    {fourcc("XB30"), kX, 1, 32, {4, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("XR15"), kX, 1, 16, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("XR24"), kX, 1, 32, {4, 0, 0}, 1, 1, 24, 32, {8, 8, 8, 8}},
    {fourcc("XR30"), kX, 1, 32, {4, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
    {fourcc("XV30"), kX | kYuv, 1, 32, {4, 0, 0}, 1, 1, 30, 32, {10, 10, 10, 2}},
    {fourcc("XYUV"), kX | kYuv, 1, 32, {4, 0, 0}, 1, 1, 24, 32, {8, 8, 8, 8}},
    {fourcc("YU08"), kYuv | kYuv420 | kCompressed, 1, 0, {0, 0, 0}, 2, 2, 12, 12, {8, 8, 8, 0}},
    {fourcc("YU10"), kYuv | kYuv420 | kCompressed, 1, 0, {0, 0, 0}, 2, 2, 15, 15, {10, 10, 10, 0}},
    {fourcc("YU11"), 0, 3, 0, {1, 1, 1}, 4, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("YU12"), kYuv | kYuv420, 3, 0, {1, 1, 1}, 2, 2, 0, 0, {8, 8, 8, 0}},
    {fourcc("YU16"), 0, 3, 0, {1, 1, 1}, 2, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("YU24"), 0, 3, 0, {1, 1, 1}, 1, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("YUV9"), 0, 3, 0, {1, 1, 1}, 4, 4, 0, 0, {8, 8, 8, 0}},
    {fourcc("YUYV"), kYuv, 1, 0, {2, 0, 0}, 2, 1, 16, 16, {8, 8, 8, 0}},
    {fourcc("YV11"), 0, 3, 0, {1, 1, 1}, 4, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("YV12"), 0, 3, 0, {1, 1, 1}, 2, 2, 0, 0, {8, 8, 8, 0}},
    {fourcc("YV16"), 0, 3, 0, {1, 1, 1}, 2, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("YV24"), 0, 3, 0, {1, 1, 1}, 1, 1, 0, 0, {8, 8, 8, 0}},
    {fourcc("YVU9"), 0, 3, 0, {1, 1, 1}, 4, 4, 0, 0, {8, 8, 8, 0}},
    // Not in the catalogue; only its packed 4:2:2 bytes per pixel are known.
    {fourcc("YVYU"), 0, 1, 0, {2, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}},
};

// Formats the catalogue does not list.
constexpr Format kUnknown = {0, 0, 1, 0, {0, 0, 0}, 1, 1, 0, 0, {0, 0, 0, 0}};

// Linear search; the first match wins. The reference points to static data, so it stays valid for
// the whole run.
constexpr const Format &lookup(uint32_t format)
{
    for (const auto &f : kCatalogue)
        if (f.fourcc == format)
            return f;
    return kUnknown;
}

constexpr bool has(uint32_t format, Property p)
{
    return lookup(format).props & p;
}

// Works only for a power-of-two align, whose low bits form the mask: 1930 with align 16 becomes
// 1945 and then, with the low four bits cleared, 1936.
constexpr uint64_t align_up(uint64_t value, uint64_t align)
{
    return (value + align - 1) & ~(align - 1);
}

} // namespace

// Reports the table's kYuv bit and nothing else. The NV16, NV21 and YV12 rows do not carry it, so
// false does not mean a single plane; ask for the plane count instead.
bool zelvandp_pixel_format_is_yuv(uint32_t format)
{
    return has(format, kYuv);
}
bool zelvandp_pixel_format_is_yuv420(uint32_t format)
{
    return has(format, kYuv420);
}
bool zelvandp_pixel_format_is_tiled(uint32_t format)
{
    return has(format, kTiled);
}
bool zelvandp_pixel_format_is_compressed(uint32_t format)
{
    return has(format, kCompressed);
}
bool zelvandp_pixel_format_has_alpha(uint32_t format)
{
    return has(format, kAlpha);
}
bool zelvandp_pixel_format_has_x_channel(uint32_t format)
{
    return has(format, kX);
}

int zelvandp_pixel_format_tile_size(uint32_t format)
{
    return has(format, kTiled) ? 2 : 1;
}

uint8_t zelvandp_pixel_format_num_planes(uint32_t format)
{
    return lookup(format).planes;
}

// A plane the format does not have gives 0. For NV12, plane 0 has 1 byte and plane 1 has 2, as
// each chroma sample is an interleaved pair.
uint8_t zelvandp_pixel_format_plane_cpp(uint32_t format, int plane)
{
    const Format &f = lookup(format);
    if (plane < 0 || plane >= f.planes)
        return 0;
    return f.cpp[static_cast<size_t>(plane)];
}

uint8_t zelvandp_pixel_format_horz_chroma_subsampling(uint32_t format)
{
    return lookup(format).hsub;
}
uint8_t zelvandp_pixel_format_vert_chroma_subsampling(uint32_t format)
{
    return lookup(format).vsub;
}

uint8_t zelvandp_pixel_format_bpp(uint32_t format)
{
    return lookup(format).bpp;
}

uint8_t zelvandp_pixel_format_afbc_bpp(uint32_t format, bool greedy)
{
    const Format &f = lookup(format);
    return greedy ? f.afbc_bpp_greedy : f.afbc_bpp;
}

// The padding channel counts like alpha, so XR24 has 4. Everything else reports 3, including R8
// and unlisted formats.
uint8_t zelvandp_pixel_format_num_channels(uint32_t format)
{
    return (has(format, kAlpha) || has(format, kX)) ? 4 : 3;
}

// The channel count is checked first, which also keeps the index inside the four-entry array. XR24
// gives 8 for channel 3, RG24 gives 0.
uint8_t zelvandp_pixel_format_num_channel_bits(uint32_t format, uint32_t channel)
{
    if (channel >= zelvandp_pixel_format_num_channels(format))
        return 0;
    return lookup(format).channel_bits[channel];
}

// NV12 with width 1366 and align 64 gives 1408 for both planes: plane 0 has 1366 bytes, and plane
// 1 has 683 pairs of 2 bytes. The chroma width is rounded down when the width is odd.
size_t zelvandp_pixel_format_plane_pitch(int width, int format, int plane, int align)
{
    // The rounding clears the low bits, which only works for powers of two.
    if (width < 0 || align <= 0 || (align & (align - 1)) != 0)
        return 0;
    const auto fmt = static_cast<uint32_t>(format);
    uint64_t plane_width = static_cast<uint64_t>(width);
    if (plane != 0)
        plane_width /= zelvandp_pixel_format_horz_chroma_subsampling(fmt);
    const uint64_t bytes = plane_width * zelvandp_pixel_format_plane_cpp(fmt, plane);
    return static_cast<size_t>(align_up(bytes, static_cast<uint64_t>(align)));
}

// Rows of plane 0 are the full height; other planes are divided by the vertical subsampling, so
// NV12 at 1080 has 540 chroma rows. A negative height gives 0.
uint32_t zelvandp_pixel_format_plane_height(int height, int format, int plane)
{
    if (height < 0)
        return 0;
    const auto rows = static_cast<uint32_t>(height);
    if (plane == 0)
        return rows;
    return rows / zelvandp_pixel_format_vert_chroma_subsampling(static_cast<uint32_t>(format));
}

// YUV 4:2:0 is decided first and has its own pair of layouts. Other formats use 0 for normal
// blocks; wide ones are split at 16 bits per pixel, so RG16 gets 4 and XR24, with 24, gets 3.
uint8_t zelvandp_afbc_superblk_layout(uint32_t format, bool wideblk)
{
    if (zelvandp_pixel_format_is_yuv420(format))
        return wideblk ? 5 : 1;
    if (!wideblk)
        return 0;
    return zelvandp_pixel_format_afbc_bpp(format, false) <= 16 ? 4 : 3;
}

// Must hold for 3, 4 and 5, the wide results of zelvandp_afbc_superblk_layout; 6 is accepted too.
bool zelvandp_afbc_layout_is_wideblk(uint8_t layout)
{
    return layout >= 3 && layout <= 6;
}

// Pads the cropped size to whole blocks, then adds a header area and a body. AB24 at 1920x1080
// without flags or crop aligns to 1920x1088: 8160 blocks, a header of 130560 bytes rounded to
// 131072, and a body of 8160 * 1024, in all 8486912. The pitch is 7680 and the bottom crop 8.
// Calling it again with the same format and flags gives the same result, since the enlarged crop
// is already aligned.
size_t zelvandp_pixel_format_calculate_afbc_size(zelvandp_buffer *buff)
{
    const uint64_t bpp = zelvandp_pixel_format_afbc_bpp(buff->format, false);
    // A reference into the buffer, so left, right, top and bottom are read before the assignments
    // at the end change two of them.
    const zelvandp_afbc_crop_dimensions &crop = buff->afbc_crop;
    const uint64_t total_w = uint64_t{buff->width} + crop.left + crop.right;
    const uint64_t total_h = uint64_t{buff->height} + crop.top + crop.bottom;

    const bool tiled = buff->flags & ZELVANDP_BUFFER_FLAG_TILED_HEADERS;
    const bool wide = buff->flags & ZELVANDP_BUFFER_FLAG_WIDEBLK;
    uint64_t align_w = 16, align_h = 16, header_align = 1024;
    // Tiled headers group 8 x 8 superblocks, so the alignment is eight times the block: 32x8
    // becomes 256x64 and 16x16 becomes 128x128. The combined case must be tested before the single
    // ones.
    if (tiled && wide) {
        align_w = 256;
        align_h = 64;
        header_align = 4096;
    } else if (tiled) {
        align_w = 128;
        align_h = 128;
        header_align = 4096;
    } else if (wide) {
        align_w = 32;
        align_h = 8;
    }

    const uint64_t aligned_w = align_up(total_w, align_w);
    const uint64_t aligned_h = align_up(total_h, align_h);
    const uint64_t pitch = aligned_w * bpp / 8;
    // Cannot go below zero, because the aligned width is at least width + left + right. The old
    // right crop is absorbed into the new one.
    const uint64_t right = aligned_w - buff->width - crop.left;
    const uint64_t bottom = aligned_h - buff->height - crop.top;
    const uint64_t blocks = aligned_w * aligned_h / 256; // one 16-byte header per 256 pixels
    // bpp * 32 is the byte count of 256 pixels, rounded to 128 per block: 15 bits per pixel gives
    // 480 and takes 512.
    const uint64_t size = align_up(16 * blocks, header_align) + blocks * align_up(bpp * 32, 128);

    // Refuse what the plane and crop fields cannot hold rather than wrap.
    constexpr uint64_t u32_max = std::numeric_limits<uint32_t>::max();
    constexpr uint64_t u16_max = std::numeric_limits<uint16_t>::max();
    if (size > u32_max || pitch > u32_max || right > u16_max || bottom > u16_max)
        return 0;

    // Written only after the checks above, so a refused buffer keeps its old pitch and crop.
    buff->planes[0].pitch = static_cast<uint32_t>(pitch);
    buff->afbc_crop.right = static_cast<uint16_t>(right);
    buff->afbc_crop.bottom = static_cast<uint16_t>(bottom);
    return static_cast<size_t>(size);
}

namespace
{

// Neutral form between read_pixel and write_pixel, independent of byte order in memory.
struct Rgba {
    uint8_t r, g, b, a;
};

// Takes bytes in memory order, which runs opposite to the letters of the format name: AR24 bytes
// 10, 20, 30, 40 give r 30, g 20, b 10, a 40. Formats without a fourth byte read as opaque, and
// the X byte of XR24 and XB24 is carried along as alpha. R8 is treated as an alpha mask with black
// colour.
bool read_pixel(uint32_t format, const uint8_t *p, Rgba *out)
{
    switch (format) {
    case fourcc("AB24"):
    case fourcc("XB24"):
        *out = {p[0], p[1], p[2], p[3]};
        return true;
    case fourcc("BG24"):
        *out = {p[0], p[1], p[2], 255};
        return true;
    case fourcc("AR24"):
    case fourcc("XR24"):
        *out = {p[2], p[1], p[0], p[3]};
        return true;
    case fourcc("RG24"):
        *out = {p[2], p[1], p[0], 255};
        return true;
    case fourcc("R8  "):
        *out = {0, 0, 0, p[0]};
        return true;
    default:
        return false;
    }
}

// Mirrors read_pixel and must list the same formats with the same byte order. R8 stores alpha
// alone, so an opaque RG24 pixel becomes 255 whatever its colour. An unsupported format leaves the
// destination unwritten.
bool write_pixel(uint32_t format, const Rgba &c, uint8_t *p)
{
    switch (format) {
    case fourcc("AB24"):
    case fourcc("XB24"):
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
        return true;
    case fourcc("BG24"):
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
        return true;
    case fourcc("AR24"):
    case fourcc("XR24"):
        p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = c.a;
        return true;
    case fourcc("RG24"):
        p[0] = c.b, p[1] = c.g, p[2] = c.r;
        return true;
    case fourcc("R8  "):
        p[0] = c.a;
        return true;
    default:
        return false;
    }
}

} // namespace

// The source is read completely before the destination is written, so both pointers may name the
// same pixel. A null pointer or an unsupported format on either side returns -1 with nothing
// written.
int zelvandp_pixel_format_convert(void *dst_pixel, int dst_format, void *src_pixel, int src_format)
{
    if (!dst_pixel || !src_pixel)
        return -1;
    Rgba c{};
    if (!read_pixel(static_cast<uint32_t>(src_format), static_cast<const uint8_t *>(src_pixel), &c))
        return -1;
    if (!write_pixel(static_cast<uint32_t>(dst_format), c, static_cast<uint8_t *>(dst_pixel)))
        return -1;
    return 0;
}

// Packs up to four characters, the first in the low byte, and pads short names with spaces as the
// fourcc codes do: "R8" becomes 0x20203852. Characters after the fourth are ignored; null or an
// empty string gives 0.
uint32_t zelvandp_pixel_format_str_to_value(const char *str)
{
    if (!str || !*str)
        return 0;
    uint32_t value = 0;
    bool ended = false;
    for (int i = 0; i < 4; i++) {
        // Once the terminator is seen, ended stays true and short-circuits the test, so bytes
        // behind it are not read.
        ended = ended || str[i] == '\0';
        const auto c = ended ? uint8_t{' '} : static_cast<uint8_t>(str[i]);
        value |= uint32_t{c} << (8 * i);
    }
    return value;
}

// Undoes zelvandp_pixel_format_str_to_value: padding spaces become terminators, so 0x20203852
// prints as "R8". A buffer shorter than 5 bytes is left untouched, as four characters and the
// final terminator are written in every other case.
void zelvandp_pixel_format_value_to_str(uint32_t format, char *str, int len)
{
    if (!str || len < 5)
        return;
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>((format >> (8 * i)) & 0xFF);
        str[i] = c == ' ' ? '\0' : c;
    }
    str[4] = '\0';
}
