// Bounds and byte helpers shared by the image file readers and writers.
#pragma once

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zelvandp_buffer.h"

static_assert(std::endian::native == std::endian::little, "file headers are read in place");

namespace image_io
{

// Plane sizes are 32-bit fields and allocation results are ints: a header that
// asks for more than this per plane is refused before anything is allocated.
constexpr uint64_t MAX_PLANE_BYTES = INT32_MAX;

inline bool is_mapped(const zelvandp_buffer *buff)
{
    return buff->planes[0].vaddr != nullptr;
}

// Whether `rows` rows of `row_bytes` each, `pitch` apart, lie inside the plane.
inline bool rows_fit(const zelvandp_color_plane_t &p, uint64_t rows, uint64_t row_bytes)
{
    if (rows == 0 || row_bytes == 0)
        return true;
    if (!p.vaddr)
        return false;
    return uint64_t{p.offset} + (rows - 1) * p.pitch + row_bytes <= p.size;
}

inline uint8_t *row_ptr(const zelvandp_color_plane_t &p, uint64_t row)
{
    return static_cast<uint8_t *>(p.vaddr) + p.offset + row * p.pitch;
}

// Streams `len` bytes between the file and memory in chunks of at most 1024;
// false when a chunk moves nothing.
bool read_chunks(FILE *file, uint8_t *dst, size_t len);
bool write_chunks(FILE *file, const uint8_t *src, size_t len);

// Length of the file in bytes, or -1.
long file_length(FILE *file);

} // namespace image_io
