/*
 * Reads and writes uncompressed images of up to three planes behind a 39-byte header with size,
 * format and an offset and size per plane. packed_plane() gives the row bytes and row count that
 * both directions use, while the buffer itself may have a larger pitch. qpr_query() checks the
 * header against the format and describes the image to allocate; qpr_read() then reads the header
 * again and fills a mapped buffer row by row. qpr_write() checks its planes before it writes the
 * header and the rows.
 */
#include "qpr_image.h"

#include <cstring>

#include "image_io.h"
#include "zelvandp_pixel_format.h"

using image_io::row_ptr;
using image_io::rows_fit;

namespace
{

constexpr unsigned MAX_QPR_PLANES = 3;

struct plane_geometry {
    uint64_t pitch; // packed bytes per row
    uint64_t rows;
    // A 64-bit product, so it can be compared with the 32-bit size fields before any cut.
    uint64_t size() const { return pitch * rows; }
};

plane_geometry packed_plane(uint32_t width, uint32_t height, uint32_t format, unsigned plane)
{
    // Dimensions past INT_MAX cannot be sized; a zero pitch marks them unusable.
    if (width > INT32_MAX || height > INT32_MAX)
        return {0, 0};
    return {zelvandp_pixel_format_plane_pitch(static_cast<int>(width), static_cast<int>(format),
                                              static_cast<int>(plane), 1),
            zelvandp_pixel_format_plane_height(static_cast<int>(height), static_cast<int>(format),
                                               static_cast<int>(plane))};
}

struct plane_entry {
    uint32_t offset, size;
};

// Lets loops index what the header keeps as separate fields; copying the values also avoids
// references to unaligned members of the packed struct.
void entries_of(const qpr_header_t &h, plane_entry (&e)[MAX_QPR_PLANES])
{
    e[0] = {h.plane_1_offset, h.plane_1_size};
    e[1] = {h.plane_2_offset, h.plane_2_size};
    e[2] = {h.plane_3_offset, h.plane_3_size};
}

// Planes count from the first: one is present only when all before it are.
unsigned present_planes(const qpr_header_t &h)
{
    plane_entry e[MAX_QPR_PLANES];
    entries_of(h, e);
    // Sizes of 100, 0, 50 count as one plane: the gap ends the count and the third entry is
    // ignored.
    unsigned n = 0;
    while (n < MAX_QPR_PLANES && e[n].size != 0)
        ++n;
    return n;
}

bool read_header(FILE *file, qpr_header_t *h)
{
    // Rewinds, since qpr_query() and qpr_read() each start from the header.
    if (std::fseek(file, 0, SEEK_SET) == 0 && std::fread(h, sizeof(*h), 1, file) == 1)
        return true;
    std::printf("read QPR header failed.\n");
    return false;
}

bool is_afbc(const zelvandp_buffer *buff)
{
    return buff->flags & ZELVANDP_BUFFER_FLAG_AFBC;
}

} // namespace

bool qpr_is_buffer_supported(zelvandp_buffer *buff)
{
    // Accepts any buffer without the AFBC flag, whatever its format; the planes are checked in
    // qpr_write().
    return buff && !is_afbc(buff);
}

int qpr_write(FILE *file, zelvandp_buffer *buff)
{
    if (!file || !buff || !image_io::is_mapped(buff) || is_afbc(buff))
        return -22;
    // The header has room for three planes, and with none there is nothing to write.
    const unsigned n = buff->n_planes;
    if (n == 0 || n > MAX_QPR_PLANES)
        return -22;

    qpr_header_t h{};
    std::memcpy(h.id, "DP", 2);
    h.width = buff->width;
    h.height = buff->height;
    h.format = buff->format;
    // sRGB is flagged for any format, the BT.709 and full-range bits just for YUV.
    const zelvandp_data_space_t ds = buff->data_space;
    if (ds.gamma == ZELVANDP_DS_TRANSFER_SRGB)
        h.flavor |= QPR_FLAVOR_SRGB;
    if (zelvandp_pixel_format_is_yuv(buff->format)) {
        if (ds.gamut == ZELVANDP_DS_STANDARD_BT709)
            h.flavor |= QPR_FLAVOR_BT709;
        if (ds.depth_range == ZELVANDP_DS_COLOR_DEPTH_WIDE)
            h.flavor |= QPR_FLAVOR_FULL_RANGE;
    }

    plane_geometry g[MAX_QPR_PLANES]{};
    uint32_t size[MAX_QPR_PLANES]{};
    // The planes are checked before the header goes out, so a refused buffer leaves nothing in the
    // file. The buffer's pitch may exceed the packed one but not fall short of it, or rows would
    // overlap.
    for (unsigned i = 0; i < n; ++i) {
        g[i] = packed_plane(buff->width, buff->height, buff->format, i);
        const zelvandp_color_plane_t &p = buff->planes[i];
        if (g[i].pitch > p.pitch || g[i].size() > UINT32_MAX || !rows_fit(p, g[i].rows, g[i].pitch))
            return -22;
        size[i] = static_cast<uint32_t>(g[i].size());
    }
    // Planes follow each other without gaps: the first starts at 39, and if it has 2073600 bytes
    // the second starts at 2073639.
    h.plane_1_offset = sizeof(qpr_header_t);
    h.plane_1_size = size[0];
    if (n > 1) {
        h.plane_2_offset = h.plane_1_offset + h.plane_1_size;
        h.plane_2_size = size[1];
    }
    if (n > 2) {
        h.plane_3_offset = h.plane_2_offset + h.plane_2_size;
        h.plane_3_size = size[2];
    }
    if (std::fwrite(&h, sizeof h, 1, file) != 1) {
        std::printf("write qpr header failed.\n");
        return -1;
    }
    for (unsigned i = 0; i < n; ++i) {
        // Row by row, because the buffer's pitch can include padding that must not reach the file.
        for (uint64_t row = 0; row < g[i].rows; ++row) {
            // A zero pitch is skipped, as fwrite() with a size of 0 returns 0 and would look like
            // a failure.
            if (g[i].pitch &&
                std::fwrite(row_ptr(buff->planes[i], row), g[i].pitch, 1, file) != 1) {
                std::printf("write qpr failed on plane:%d line:%d.\n", static_cast<int>(i),
                            static_cast<int>(row));
                return -1;
            }
        }
    }
    return 0;
}

namespace
{

// Prints the header's first problem; false when there is one.
bool header_ok(const qpr_header_t &h)
{
    if (std::memcmp(h.id, "DP", 2) != 0) {
        std::printf("Can't import file as header is invalid\n");
        return false;
    }
    // Must equal the format's own plane count, so a file with a missing or an extra plane is
    // refused.
    const unsigned present = present_planes(h);
    if (present != zelvandp_pixel_format_num_planes(h.format)) {
        const char *f = reinterpret_cast<const char *>(&h.format);
        std::printf("Format: %c%c%c%c with %d planes is unsupported.\n", f[0], f[1], f[2], f[3],
                    static_cast<int>(present));
        return false;
    }
    plane_entry e[MAX_QPR_PLANES];
    entries_of(h, e);
    for (unsigned i = 0; i < present; ++i) {
        // For example, a pitch of 131072 and 32769 rows give 4295098368, which cut to 32 bits
        // would be 131072 and could match a far too small plane.
        const plane_geometry g = packed_plane(h.width, h.height, h.format, i);
        // Computed in 64 bits: a product that wraps 32 bits never matches.
        if (g.size() == 0 || g.size() != e[i].size) {
            std::printf("header plane size mismatch with head->widht/height.\n");
            return false;
        }
        // The 32-bit size field can match products up to 4294967295; those above INT32_MAX are
        // still refused.
        if (g.size() > image_io::MAX_PLANE_BYTES) {
            std::printf("header plane size %u is too large.\n", e[i].size);
            return false;
        }
    }
    return true;
}

} // namespace

int qpr_query(FILE *file, zelvandp_buffer *image)
{
    if (!file || !image)
        return -22;
    qpr_header_t h;
    if (!read_header(file, &h))
        return -1;
    if (!header_ok(h)) {
        std::printf("validate qpr header failed.\n");
        return -22;
    }
    // Set after the checks, so a refused file leaves image as it was.
    image->width = h.width;
    image->height = h.height;
    image->format = h.format;
    image->flags = 0;
    return 0;
}

int qpr_read(FILE *file, zelvandp_buffer *buff)
{
    if (!file || !buff || !image_io::is_mapped(buff) || is_afbc(buff))
        return -22;
    qpr_header_t h;
    if (!read_header(file, &h))
        return -1;
    const unsigned n = present_planes(h);
    // The buffer may be larger than the image, but format and plane count must agree, since the
    // bytes are copied without conversion.
    if (h.width > buff->width || h.height > buff->height || h.format != buff->format ||
        n != buff->n_planes)
        return -22;
    plane_entry e[MAX_QPR_PLANES];
    entries_of(h, e);
    for (unsigned i = 0; i < n; ++i) {
        const zelvandp_color_plane_t &p = buff->planes[i];
        const plane_geometry g = packed_plane(h.width, h.height, h.format, i);
        if (p.pitch < g.pitch) {
            std::printf("ERROR: buff plane pitch less then the image plane pitch\n");
            return -22;
        }
        // Also covers a later plane that is not mapped, as is_mapped() looks at plane 0 only.
        if (!rows_fit(p, g.rows, g.pitch))
            return -22;
        // Each plane is found by its own offset, so the planes need not be adjacent in the file.
        if (std::fseek(file, e[i].offset, SEEK_SET) != 0)
            return -1;
        // The file advances by the packed row, memory by the buffer's pitch: with 1920 and 2048,
        // the last 128 bytes of each row stay untouched.
        for (uint64_t row = 0; row < g.rows; ++row) {
            if (g.pitch && std::fread(row_ptr(p, row), g.pitch, 1, file) != 1) {
                std::printf("read qpr image failed on plane:%d, line:%d.\n", static_cast<int>(i),
                            static_cast<int>(row));
                return -1;
            }
        }
    }
    return 0;
}
