// What a DRM fourcc means: planes, bytes and bits per pixel, subsampling, AFBC sizes.
// Pure functions of the fourcc; a format a property does not list gets its default.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvandp_buffer.h"

bool zelvandp_pixel_format_is_yuv(uint32_t format);
bool zelvandp_pixel_format_is_yuv420(uint32_t format);
bool zelvandp_pixel_format_is_tiled(uint32_t format);
bool zelvandp_pixel_format_is_compressed(uint32_t format); // exists only inside AFBC
bool zelvandp_pixel_format_has_alpha(uint32_t format);
bool zelvandp_pixel_format_has_x_channel(uint32_t format);
int zelvandp_pixel_format_tile_size(uint32_t format);
uint8_t zelvandp_pixel_format_num_planes(uint32_t format);
uint8_t zelvandp_pixel_format_plane_cpp(uint32_t format, int plane);
uint8_t zelvandp_pixel_format_horz_chroma_subsampling(uint32_t format);
uint8_t zelvandp_pixel_format_vert_chroma_subsampling(uint32_t format);
uint8_t zelvandp_pixel_format_bpp(uint32_t format);
uint8_t zelvandp_pixel_format_afbc_bpp(uint32_t format, bool greedy);
uint8_t zelvandp_pixel_format_num_channels(uint32_t format);
uint8_t zelvandp_pixel_format_num_channel_bits(uint32_t format, uint32_t channel);

// Bytes per row of the plane, rounded up to `align`, a power of two. 0 when `align`
// is not a power of two or `width` is negative.
size_t zelvandp_pixel_format_plane_pitch(int width, int format, int plane, int align);
uint32_t zelvandp_pixel_format_plane_height(int height, int format, int plane);

uint8_t zelvandp_afbc_superblk_layout(uint32_t format, bool wideblk);
bool zelvandp_afbc_layout_is_wideblk(uint8_t layout);

// Size of an AFBC buffer; sets plane 0's pitch and the right and bottom crop to the
// aligned margin. 0, with the buffer untouched, when the size, pitch or crop does not
// fit its field.
size_t zelvandp_pixel_format_calculate_afbc_size(zelvandp_buffer *buff);

// Converts one pixel of 8-bit channels; 0, or -1 for an unsupported format.
int zelvandp_pixel_format_convert(void *dst_pixel, int dst_format, void *src_pixel, int src_format);

uint32_t zelvandp_pixel_format_str_to_value(const char *str);
void zelvandp_pixel_format_value_to_str(uint32_t format, char *str, int len);
