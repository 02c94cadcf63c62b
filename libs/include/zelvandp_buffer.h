// Buffers: one image in memory, its planes, flags and data space.
#pragma once

#include <cstddef>
#include <cstdint>

// Colour standards; the values travel in data spaces, keyword tables and to the driver.
// A fixed underlying type keeps any value read from outside a valid enum value.
enum ZelvanDPColorSpace : int {
    ZELVANDP_DS_STANDARD_BT601_625 = 0,
    ZELVANDP_DS_STANDARD_BT601_625_UNADJUSTED = 1,
    ZELVANDP_DS_STANDARD_BT601_525 = 2,
    ZELVANDP_DS_STANDARD_BT601_525_UNADJUSTED = 3,
    ZELVANDP_DS_STANDARD_BT2020_CONSTANT_LUMINANCE = 4,
    ZELVANDP_DS_STANDARD_BT470M = 5,
    ZELVANDP_DS_STANDARD_FILM = 6,
    ZELVANDP_DS_STANDARD_ADOBE_RGB = 7,
    ZELVANDP_DS_STANDARD_BT709 = 8,
    ZELVANDP_DS_STANDARD_DCI_P3 = 9,
    ZELVANDP_DS_STANDARD_BT2020 = 10,
};

enum ZelvanDPColorSpaceTransfer : int {
    ZELVANDP_DS_TRANSFER_LINEAR = 0,
    ZELVANDP_DS_TRANSFER_SRGB = 1,
    ZELVANDP_DS_TRANSFER_SMPTE_170M = 2,
    ZELVANDP_DS_TRANSFER_GAMMA2_2 = 3,
    ZELVANDP_DS_TRANSFER_GAMMA2_6 = 4,
    ZELVANDP_DS_TRANSFER_GAMMA2_8 = 5,
    ZELVANDP_DS_TRANSFER_ST2084 = 6,
    ZELVANDP_DS_TRANSFER_HLG = 7,
};

enum ZelvanDPColorDepth : int {
    ZELVANDP_DS_COLOR_DEPTH_WIDE = 0,   // full range
    ZELVANDP_DS_COLOR_DEPTH_NARROW = 1, // limited range
};

// A rectangle in pixels; the corner is signed.
struct zelvandp_rect_t {
    int32_t x;
    int32_t y;
    uint32_t w;
    uint32_t h;
};

// Pixels cut from an AFBC image on each side.
struct zelvandp_afbc_crop_dimensions {
    uint16_t top;
    uint16_t bottom;
    uint16_t left;
    uint16_t right;
};

// One memory plane of a buffer.
struct zelvandp_color_plane_t {
    int32_t fd;     // dma-buf; -1 = no memory
    bool cached;    // CPU access needs dma-buf cache synchronisation
    uint32_t pgsz;  // page size of the backing memory
    uint32_t pitch; // bytes from one row to the next
    uint32_t offset;
    uint32_t size;
    void *vaddr; // CPU mapping while mapped, else null
};

// Colour standard, transfer and range of the pixels; also readable as one word.
union zelvandp_data_space_t {
    struct {
        uint8_t gamut;       // ZelvanDPColorSpace
        uint8_t gamma;       // ZelvanDPColorSpaceTransfer
        uint8_t depth_range; // ZelvanDPColorDepth
        uint8_t reserved;
    };
    uint32_t value;
};
static_assert(sizeof(zelvandp_data_space_t) == 4);

// Bits of zelvandp_buffer.flags.
enum zelvandp_buffer_flags : uint32_t {
    ZELVANDP_BUFFER_FLAG_AFBC = 0x1,         // AFBC-compressed data
    ZELVANDP_BUFFER_FLAG_WIDEBLK = 0x2,      // 32x8 superblocks instead of 16x16
    ZELVANDP_BUFFER_FLAG_SPLITBLK = 0x4,     // block split
    ZELVANDP_BUFFER_FLAG_YTR = 0x8,          // YUV transform
    ZELVANDP_BUFFER_FLAG_SPARSE = 0x10,      // sparse layout
    ZELVANDP_BUFFER_FLAG_SOLID_COLOR = 0x20, // solid-colour blocks
    ZELVANDP_BUFFER_FLAG_TILED_HEADERS = 0x40,
    ZELVANDP_BUFFER_FLAG_DOUBLE_BUFFER = 0x80, // double body buffer
    ZELVANDP_BUFFER_FLAG_PROTECTED = 0x80000000u,
};

#define ZELVANDP_MAX_PLANES 4

// One image in memory. Planes belong to the allocator that filled them.
struct zelvandp_buffer {
    uint32_t width;
    uint32_t height;
    uint32_t format; // DRM fourcc
    uint32_t flags;  // zelvandp_buffer_flags
    uint32_t n_planes;
    zelvandp_color_plane_t planes[ZELVANDP_MAX_PLANES];
    zelvandp_afbc_crop_dimensions afbc_crop;
    zelvandp_data_space_t data_space;
};

inline void rect_set(zelvandp_rect_t *rect, int32_t x, int32_t y, uint32_t w, uint32_t h)
{
    rect->x = x;
    rect->y = y;
    rect->w = w;
    rect->h = h;
}

inline void buffer_init(zelvandp_buffer *buff, uint32_t w, uint32_t h, uint32_t format,
                        uint32_t flags)
{
    buff->width = w;
    buff->height = h;
    buff->format = format;
    buff->flags = flags;
}

inline void set_data_space(zelvandp_data_space_t *ds, uint32_t gamut, uint32_t gamma,
                           uint32_t range)
{
    ds->gamut = static_cast<uint8_t>(gamut);
    ds->gamma = static_cast<uint8_t>(gamma);
    ds->depth_range = static_cast<uint8_t>(range);
}
