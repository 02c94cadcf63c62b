// Test pixels, rectangles and per-format pixel access on mapped buffers.
//
// A test pixel carries four components in 10-bit scale (0-1023) whatever the
// memory format: red, green, blue, alpha for RGB formats; Y, U (Cb), V (Cr),
// alpha for YUV formats. A context, chosen once per buffer by its fourcc, knows
// how that format lays the components out. Nothing here checks coordinates or
// prints anything: callers check bounds.
#pragma once

#include <cstdint>

#include "zelvandp_buffer.h"

struct zelvandp_test_pixel {
    uint16_t comp[4];
};

// `top` comes before `left`.
struct zelvandp_test_rect {
    uint32_t top;
    uint32_t left;
    uint32_t width;
    uint32_t height;
};

inline void test_rect_set(zelvandp_test_rect *rect, uint32_t t, uint32_t l, uint32_t w, uint32_t h)
{
    rect->top = t;
    rect->left = l;
    rect->width = w;
    rect->height = h;
}

struct zelvandp_buffer_ctx;

// A mapped copy of a buffer record and the pixel-access context of its format.
// The operations address the copy; the caller's own record is never touched.
struct zelvandp_test_buffer {
    zelvandp_buffer buf;
    zelvandp_buffer_ctx *ctx;
};

struct zelvandp_buffer_ctx {
    void (*terminate)(zelvandp_buffer_ctx *ctx); // null when the class keeps no state
    void (*set_pixel)(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel value);
    void (*get_pixel)(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y,
                      zelvandp_test_pixel *value);
    void (*fillrect)(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value);
    void *priv;
};

// One row of the packed-pixel table: bits and little-endian bit position of each
// component (0 bits = absent).
struct non_planar_format_descriptor {
    uint32_t format;
    uint8_t bpc[4];
    uint8_t shifts[4];
};

// The packed-pixel formats, ended by a row whose format is 0.
extern const non_planar_format_descriptor non_planar_formats[];

// A context for the buffer's format, or null (unknown format, AFBC data, plane
// count the format cannot have, no memory). The planar classes take the plane
// addresses now, so map the buffer first.
zelvandp_buffer_ctx *zelvandp_pixel_access_ctx_new(const zelvandp_buffer *buf);
void zelvandp_pixel_access_ctx_delete(zelvandp_buffer_ctx *ctx);

void zelvandp_pixel_access_set_pixel(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y,
                                     zelvandp_test_pixel value);
void zelvandp_pixel_access_get_pixel(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y,
                                     zelvandp_test_pixel *value);
void zelvandp_pixel_access_fillrect(zelvandp_test_buffer *tbuf, zelvandp_test_rect r,
                                    zelvandp_test_pixel value);

// `value` moved from `from` to `to` bits (shifted, then masked to `to` bits).
uint32_t zelvandp_pixel_access_depth_convert(uint8_t from, uint8_t to, uint32_t value);
