// TGA (Truevision) uncompressed true-colour image files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zelvandp_buffer.h"

struct __attribute__((packed)) tga_header {
    uint8_t id; // length of the image ID field
    uint8_t color_map;
    uint8_t image_type;
    uint16_t first_map_entry;
    uint16_t num_colors;
    uint8_t bits_per_palette_entry;
    uint16_t x_origin;
    uint16_t y_origin;
    uint16_t width;
    uint16_t height;
    uint8_t bits_per_pixel;
    uint8_t descriptor_bits; // bits 0-3 alpha bits, bits 4-5 pixel order
};
static_assert(sizeof(tga_header) == 18);

enum pixel_order {
    ORDER_BOTTOM_LEFT = 0,
    ORDER_BOTTOM_RIGHT = 1,
    ORDER_TOP_LEFT = 2,
    ORDER_TOP_RIGHT = 3,
};

bool tga_is_buffer_supported(zelvandp_buffer *buff);
// Reads and checks the header; sets width, height and format (`req_fmt`, or the
// file's own when 0).
int tga_query(FILE *file, zelvandp_buffer *image, int req_fmt);
// Reads the pixels into a mapped buffer at least as large as the image.
int tga_read(FILE *file, zelvandp_buffer *buff);
int tga_write(FILE *file, zelvandp_buffer *buff);
