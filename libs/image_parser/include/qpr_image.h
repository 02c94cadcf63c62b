// qpr files: an uncompressed linear image, plane after plane, rows tightly packed.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zelvandp_buffer.h"

typedef struct __attribute__((packed)) qpr_header {
    char id[2]; // "DP"
    uint32_t width;
    uint32_t height;
    uint32_t format; // fourcc
    uint8_t flavor;
    uint32_t plane_1_offset;
    uint32_t plane_1_size; // 0 = absent
    uint32_t plane_2_offset;
    uint32_t plane_2_size;
    uint32_t plane_3_offset;
    uint32_t plane_3_size;
} qpr_header_t;
static_assert(sizeof(qpr_header_t) == 39);

// flavor bits
#define QPR_FLAVOR_BT709 0x1
#define QPR_FLAVOR_FULL_RANGE 0x2
#define QPR_FLAVOR_SRGB 0x4
#define QPR_FLAVOR_BT2020 0x8
#define QPR_FLAVOR_ST2084 0x10
#define QPR_FLAVOR_HLG 0x20

bool qpr_is_buffer_supported(zelvandp_buffer *buff);
// Reads and checks the header; sets width, height and format, clears the flags.
int qpr_query(FILE *file, zelvandp_buffer *image);
int qpr_read(FILE *file, zelvandp_buffer *buff);
int qpr_write(FILE *file, zelvandp_buffer *buff);
