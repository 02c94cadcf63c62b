// AFBC image files: one AFBC buffer as it lies in memory behind a small header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zelvandp_buffer.h"

// Little-endian; 32 bytes in versions 4 and 5, 64 in version 6.
struct afbc_header {
    char signature[4]; // "AFBC"
    uint16_t filehdr_size;
    uint16_t version;
    uint32_t body_size;
    uint8_t ncomponents;
    uint8_t superblk_layout; // also named header_layout
    uint8_t yuv_transform;
    uint8_t block_split;
    uint8_t inputbits[4];
    uint16_t blockwidth;  // superblocks across the allocated width
    uint16_t blockheight; // superblocks down the allocated height
    uint16_t width;
    uint16_t height;
    uint8_t left_crop_v4; // versions 4 and 5
    uint8_t top_crop_v4;
    union {
        uint16_t blocklayout; // version 4: must be 0
        struct {
            uint8_t tiled : 1;
            uint8_t allow_two_body_buffers : 1;
            uint8_t : 6;
            uint8_t file_message;
        };
    };
    uint16_t left_crop; // version 6
    uint16_t top_crop;
    uint32_t reserved[7];
};
static_assert(sizeof(afbc_header) == 64);
static_assert(offsetof(afbc_header, blocklayout) == 30);
static_assert(offsetof(afbc_header, left_crop) == 32);

bool afbc_is_buffer_supported(zelvandp_buffer *buff);
// Reads and checks the header against `req_format` and describes the buffer it needs.
int afbc_query(FILE *file, zelvandp_buffer *image, int req_format);
// Reads the body into plane 0 of a mapped AFBC buffer.
int afbc_read(FILE *file, zelvandp_buffer *buff);
int afbc_write(FILE *file, zelvandp_buffer *buff);
