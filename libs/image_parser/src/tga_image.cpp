/*
 * Reads and writes uncompressed 24- and 32-bit TGA files, converting pixel by pixel between the
 * file's format and the buffer's. header_problem() holds the rules for a file that can be read,
 * and both tga_query() and tga_read() apply it. tga_query() yields the size and format to
 * allocate; tga_read() then reads the header again and fills a mapped buffer, turning bottom-up
 * files over. tga_write() puts out a header, top-down rows and a footer, and stores alpha just for
 * the two supported formats that have it.
 */
#include "tga_image.h"

#include <cstring>
#include <drm_fourcc.h>
#include <vector>

#include "image_io.h"
#include "zelvandp_pixel_format.h"

using image_io::row_ptr;
using image_io::rows_fit;

namespace
{

constexpr uint8_t IMAGE_TYPE_TRUE_COLOR = 2;
// Both descriptors give (0x28 >> 4) & 3 = (0x20 >> 4) & 3 = 2, ORDER_TOP_LEFT; the low bits of
// 0x28 add an alpha depth of 8.
constexpr uint8_t DESCRIPTOR_TOP_LEFT_8_ALPHA = 0x28;
constexpr uint8_t DESCRIPTOR_TOP_LEFT = 0x20;
// Goes after the last row; tga_read() stops at the end of the pixels and does not look for it.
constexpr uint8_t FOOTER[26] = {0,   0,   0,   0,   0,   0,   0,   0,   'T', 'R', 'U', 'E', 'V',
                                'I', 'S', 'I', 'O', 'N', '-', 'X', 'F', 'I', 'L', 'E', '.', 0};

// Formats of the buffer, not of the file, which has just the two that file_format() returns.
constexpr uint32_t SUPPORTED[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_RGB888,
                                  DRM_FORMAT_BGR888,   DRM_FORMAT_ABGR8888, DRM_FORMAT_XBGR8888};

bool format_supported(uint32_t format)
{
    for (uint32_t f : SUPPORTED)
        if (f == format)
            return true;
    return false;
}

int pixel_order_of(const tga_header &h)
{
    // Masked to two bits, so the result is one of the four pixel_order values.
    return (h.descriptor_bits >> 4) & 3;
}

// File pixels are "AR24" order at 32 bits per pixel and "RG24" at 24.
uint32_t file_format(unsigned bits_per_pixel)
{
    return bits_per_pixel == 32 ? DRM_FORMAT_ARGB8888 : DRM_FORMAT_RGB888;
}

bool read_header(FILE *file, tga_header *h)
{
    return std::fseek(file, 0, SEEK_SET) == 0 && std::fread(h, sizeof(*h), 1, file) == 1;
}

// Null means the header is usable. From then on bits_per_pixel is 24 or 32, on which file_format()
// and the divisions by the pixel size depend.
const char *header_problem(const tga_header &h)
{
    // Without a colour map the pixels follow the ID field directly, as the seek in tga_read()
    // assumes.
    if (h.color_map != 0)
        return "Can't import TGA as it has a color map";
    if (h.image_type != IMAGE_TYPE_TRUE_COLOR)
        return "Can't import TGA as image type is not \"uncompressed true color\"";
    const int order = pixel_order_of(h);
    if (order == ORDER_BOTTOM_RIGHT || order == ORDER_TOP_RIGHT)
        return "Can't import TGA as order is right to left";
    if (h.bits_per_pixel != 24 && h.bits_per_pixel != 32)
        return "Can't import TGA as image bpp is not 24 or 32";
    return nullptr;
}

} // namespace

bool tga_is_buffer_supported(zelvandp_buffer *buff)
{
    return buff && !(buff->flags & ZELVANDP_BUFFER_FLAG_AFBC) && format_supported(buff->format);
}

int tga_query(FILE *file, zelvandp_buffer *image, int req_fmt)
{
    if (!file || !image)
        return -22;
    tga_header h;
    if (!read_header(file, &h)) {
        std::printf("read tga header failed.\n");
        return -1;
    }
    if (const char *problem = header_problem(h)) {
        std::printf("%s\n", problem);
        std::printf("validate tga header failed.\n");
        return -22;
    }
    const uint32_t format =
        req_fmt ? static_cast<uint32_t>(req_fmt) : file_format(h.bits_per_pixel);
    // Set before the checks, because the support test reads the image itself; after a refusal
    // these fields are already changed. The flags are not set here, so the caller must have
    // cleared them, or a leftover AFBC flag refuses the file.
    image->width = h.width;
    image->height = h.height;
    image->format = format;
    if (!tga_is_buffer_supported(image)) {
        std::printf("TGA: unsupported req_format: %x.\n", format);
        return -22;
    }
    // Counted in the requested format, whose pixels can be larger than the file's. At 65535x65535
    // and 4 bytes this is 17179344900, more than 32 bits hold.
    const uint64_t bytes =
        uint64_t{h.width} * zelvandp_pixel_format_plane_cpp(format, 0) * h.height;
    if (h.width == 0 || h.height == 0 || bytes > image_io::MAX_PLANE_BYTES) {
        std::printf("TGA: unsupported image size %ux%u.\n", h.width, h.height);
        return -22;
    }
    return 0;
}

int tga_read(FILE *file, zelvandp_buffer *buff)
{
    if (!file || !buff || !image_io::is_mapped(buff) || !tga_is_buffer_supported(buff))
        return -22;
    tga_header h;
    if (!read_header(file, &h)) {
        std::printf("read TGA header failed.\n");
        return -1;
    }
    if (h.width > buff->width || h.height > buff->height || header_problem(h))
        return -22;
    const zelvandp_color_plane_t &plane = buff->planes[0];
    // The bounds check below takes buff->height rather than h.height, because bottom-up files are
    // placed from the buffer's last row.
    const unsigned cpp = zelvandp_pixel_format_plane_cpp(buff->format, 0);
    // Every row the image can reach must lie inside the plane.
    if (!rows_fit(plane, buff->height, uint64_t{h.width} * cpp))
        return -22;
    // The ID field of 0 to 255 bytes sits between header and pixels: with h.id = 10 they start at
    // byte 28.
    if (std::fseek(file, static_cast<long>(sizeof h) + h.id, SEEK_SET) != 0)
        return -1;

    const unsigned src_bpp = h.bits_per_pixel / 8;
    const uint32_t src_format = file_format(h.bits_per_pixel);
    const bool bottom_up = pixel_order_of(h) == ORDER_BOTTOM_LEFT;
    // Holds one row in the file's format, so a short read is noticed before that row touches the
    // buffer.
    std::vector<uint8_t> row(size_t{h.width} * src_bpp);
    for (unsigned y = 0; y < h.height; ++y) {
        const size_t got = std::fread(row.data(), 1, row.size(), file);
        if (got != row.size()) {
            // The first number is the column in whole pixels, in hex: 30 bytes at 3 per pixel stop
            // at pixel 10, printed as a.
            std::printf("read tga pixel failed on [%x, %d].\n",
                        static_cast<unsigned>(got / src_bpp), static_cast<int>(y));
            return -1;
        }
        // With 4 rows in both file and buffer, row 0 of a bottom-up file goes to row 3 and its row
        // 3 to row 0.
        uint8_t *dst = row_ptr(plane, bottom_up ? buff->height - 1 - y : y);
        for (unsigned x = 0; x < h.width; ++x)
            zelvandp_pixel_format_convert(dst + size_t{x} * cpp, static_cast<int>(buff->format),
                                          &row[size_t{x} * src_bpp], static_cast<int>(src_format));
    }
    return 0;
}

int tga_write(FILE *file, zelvandp_buffer *buff)
{
    if (!file || !buff || !image_io::is_mapped(buff) || !tga_is_buffer_supported(buff))
        return -22;
    // The header holds 16-bit sizes: a larger buffer cannot be described.
    if (buff->width > UINT16_MAX || buff->height > UINT16_MAX)
        return -22;
    const zelvandp_color_plane_t &plane = buff->planes[0];
    const unsigned cpp = zelvandp_pixel_format_plane_cpp(buff->format, 0);
    if (!rows_fit(plane, buff->height, uint64_t{buff->width} * cpp))
        return -22;

    // Formats without alpha go out at 24 bits, so the unused byte of the X formats is dropped.
    const bool alpha = buff->format == DRM_FORMAT_ARGB8888 || buff->format == DRM_FORMAT_ABGR8888;
    tga_header h{};
    h.image_type = IMAGE_TYPE_TRUE_COLOR;
    h.width = static_cast<uint16_t>(buff->width);
    h.height = static_cast<uint16_t>(buff->height);
    h.bits_per_pixel = alpha ? 32 : 24;
    h.descriptor_bits = alpha ? DESCRIPTOR_TOP_LEFT_8_ALPHA : DESCRIPTOR_TOP_LEFT;
    if (std::fwrite(&h, sizeof h, 1, file) != 1) {
        std::printf("write tga header failed.\n");
        return -1;
    }

    const unsigned dst_bpp = h.bits_per_pixel / 8;
    const uint32_t dst_format = file_format(h.bits_per_pixel);
    // One packed row in the file's format; any padding in the plane's pitch stays out of the file.
    std::vector<uint8_t> row(size_t{buff->width} * dst_bpp);
    for (unsigned y = 0; y < buff->height; ++y) {
        uint8_t *src = row_ptr(plane, y);
        // The converter takes the destination and its format first, so the roles are swapped
        // compared with tga_read().
        for (unsigned x = 0; x < buff->width; ++x)
            zelvandp_pixel_format_convert(&row[size_t{x} * dst_bpp], static_cast<int>(dst_format),
                                          src + size_t{x} * cpp, static_cast<int>(buff->format));
        const size_t put = std::fwrite(row.data(), 1, row.size(), file);
        if (put != row.size()) {
            std::printf("write tga pixel failed on [%x, %d].\n",
                        static_cast<unsigned>(put / dst_bpp), static_cast<int>(y));
            return -1;
        }
    }
    // A missing footer counts as a failed write, even though the pixels are complete by then.
    if (std::fwrite(FOOTER, sizeof FOOTER, 1, file) != 1) {
        std::printf("write tga footer failed.\n");
        return -1;
    }
    return 0;
}
