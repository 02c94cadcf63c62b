/*
 * Reads and writes AFBC files: a 32- or 64-byte header followed by the compressed body, which is
 * copied to or from plane 0 without decoding. On the way in, query() reads the header,
 * validate_header() checks its own fields, and describe() turns it into a buffer description with
 * flags and crop. afbc_query() hands that description to the caller, who allocates and maps a
 * buffer before calling afbc_read(), which goes through the same header checks again. afbc_write()
 * does the reverse, deriving the superblock counts from size and crop and picking the header
 * version from the buffer's flags.
 */
#include "afbc_image.h"

#include <algorithm>
#include <cstring>

#include "image_io.h"
#include "zelvandp_pixel_format.h"

namespace
{

constexpr const char *VALIDATE = "afbc_validate_header";
constexpr const char *GENERATE = "afbc_generate_header";
// Versions 4 and 5 use the 32-byte header, version 6 the 64-byte one; the body starts right after
// it.
constexpr uint16_t HEADER_SIZE_V4 = 32;
constexpr uint16_t HEADER_SIZE_V6 = 64;
// Exclusive limit: crops of 0 to 15 pass in the 8-bit fields, less than one 16-pixel superblock.
constexpr unsigned MAX_CROP_V4 = 16;

struct component_bits {
    uint8_t n;
    uint8_t bits[4];
};

component_bits components_of(uint32_t format)
{
    // Value-initialised so that bits[3] is 0 without alpha: 8-bit RGB gives 8,8,8,0, and
    // validate_header() compares all four bytes.
    component_bits c{};
    c.n = zelvandp_pixel_format_has_alpha(format) ? 4 : 3;
    for (uint8_t i = 0; i < c.n; ++i)
        c.bits[i] = zelvandp_pixel_format_num_channel_bits(format, i);
    return c;
}

struct superblock {
    unsigned w, h;
};

superblock superblock_of(bool wide)
{
    // Both shapes cover 256 pixels, but the same image needs different block counts: 1920 pixels
    // across take 60 wide blocks or 120 square ones.
    return wide ? superblock{32, 8} : superblock{16, 16};
}

bool read_header(FILE *file, afbc_header *h)
{
    // Rewinds first, as the header is read once for the query and again for the read, wherever the
    // position was left.
    return std::fseek(file, 0, SEEK_SET) == 0 && std::fread(h, sizeof(*h), 1, file) == 1;
}

// Prints the problem and the refusal; the header is refused with -22.
#define REFUSE(...) (std::printf(__VA_ARGS__), std::printf("validate AFBC header failed.\n"), -22)

// The header's own checks, then its geometry: the allocated size must cover crop
// and image and must be exactly what an AFBC allocation of that image makes, so the
// body is laid out as the buffer will be.
int validate_header(const afbc_header &h, uint32_t req_format)
{
    if (std::memcmp(h.signature, "AFBC", 4) != 0)
        return REFUSE("%s: wrong magic number: %c%c%c%c\n", VALIDATE, h.signature[0],
                      h.signature[1], h.signature[2], h.signature[3]);
    // The range is settled first, so the size checks below need to tell just "below 6" from "6".
    if (h.version < 4 || h.version > 6)
        return REFUSE("%s: unsupported version: %d\n", VALIDATE, h.version);
    if (h.version < 6 && h.filehdr_size != HEADER_SIZE_V4)
        return REFUSE("%s: wrong header size: %d\n", VALIDATE, h.filehdr_size);
    if (h.version == 6 && h.filehdr_size != HEADER_SIZE_V6)
        return REFUSE("%s: wrong header(v6) size: %d\n", VALIDATE, h.filehdr_size);
    if (h.ncomponents == 0 || h.ncomponents > 4)
        return REFUSE("%s: wrong number of components: %d\n", VALIDATE, h.ncomponents);
    // Checked for version 6 as well, where describe() takes the crop from other fields;
    // afbc_write() leaves these two at 0 there.
    if (h.left_crop_v4 >= MAX_CROP_V4 || h.top_crop_v4 >= MAX_CROP_V4)
        return REFUSE("%s: wrong cropping values: %d,%d (deprecated in v6)\n", VALIDATE,
                      h.left_crop_v4, h.top_crop_v4);
    if (h.version == 4 && h.blocklayout != 0)
        return REFUSE("%s: unsupported block layout: %d\n", VALIDATE, h.blocklayout);
    // The requested format is matched by its channel widths alone, so formats that differ just in
    // channel order can pass alike.
    const component_bits want = components_of(req_format);
    if (std::memcmp(h.inputbits, want.bits, 4) != 0)
        return REFUSE("%s: unsupported req_fmt: %x\n", VALIDATE, req_format);
    return 0;
}

// Fills the buffer description the header asks for; -22 when its geometry is
// inconsistent.
int describe(const afbc_header &h, uint32_t req_format, zelvandp_buffer *image)
{
    // For version 4 the layout field is ignored and 16x16 superblocks are used.
    const bool wide = h.version > 4 && zelvandp_afbc_layout_is_wideblk(h.superblk_layout);
    zelvandp_buffer d{};
    for (auto &p : d.planes)
        p.fd = -1;
    d.width = h.width;
    d.height = h.height;
    d.format = req_format;
    d.flags = ZELVANDP_BUFFER_FLAG_AFBC;
    if (h.block_split)
        d.flags |= ZELVANDP_BUFFER_FLAG_SPLITBLK;
    if (h.yuv_transform)
        d.flags |= ZELVANDP_BUFFER_FLAG_YTR;
    if (h.version > 4 && h.tiled)
        d.flags |= ZELVANDP_BUFFER_FLAG_TILED_HEADERS;
    if (wide)
        d.flags |= ZELVANDP_BUFFER_FLAG_WIDEBLK;
    const uint32_t left = h.version < 6 ? h.left_crop_v4 : h.left_crop;
    const uint32_t top = h.version < 6 ? h.top_crop_v4 : h.top_crop;
    const superblock sb = superblock_of(wide);
    // Right and bottom crop are derived: what the superblocks cover beyond the left or top crop
    // and the image. For 1920x1080 in 120x68 blocks of 16x16, right is 1920 - 1920 = 0 and bottom
    // is 1088 - 1080 = 8. In signed 64-bit arithmetic too few blocks show up as a negative number
    // instead of wrapping.
    const int64_t right = int64_t{h.blockwidth} * sb.w - (left + h.width);
    const int64_t bottom = int64_t{h.blockheight} * sb.h - (top + h.height);
    if (h.width == 0 || h.height == 0 || right < 0 || bottom < 0 || right > UINT16_MAX ||
        bottom > UINT16_MAX)
        return REFUSE("%s: inconsistent geometry: %ux%u, crop %u,%u in %ux%u superblocks\n",
                      VALIDATE, h.width, h.height, left, top, h.blockwidth, h.blockheight);
    d.afbc_crop.left = static_cast<uint16_t>(left);
    d.afbc_crop.top = static_cast<uint16_t>(top);
    d.afbc_crop.right = static_cast<uint16_t>(right);
    d.afbc_crop.bottom = static_cast<uint16_t>(bottom);

    // The call gets a copy, so d keeps the crop the file asks for. A right or bottom that comes
    // back changed means the allocation would be padded differently from the body in the file.
    zelvandp_buffer sized = d;
    const size_t size = zelvandp_pixel_format_calculate_afbc_size(&sized);
    if (size == 0 || size > image_io::MAX_PLANE_BYTES ||
        sized.afbc_crop.right != d.afbc_crop.right || sized.afbc_crop.bottom != d.afbc_crop.bottom)
        return REFUSE("%s: inconsistent geometry: %ux%u, crop %u,%u,%u,%u for format %x\n",
                      VALIDATE, h.width, h.height, left, top, d.afbc_crop.right, d.afbc_crop.bottom,
                      req_format);
    *image = d;
    return 0;
}

// Gives -1 when the header cannot be read and -22 when it is refused; image is written only on
// success.
int query(FILE *file, uint32_t req_format, afbc_header *h, zelvandp_buffer *image)
{
    if (!read_header(file, h)) {
        std::printf("read AFBC header failed.\n");
        return -1;
    }
    if (const int ret = validate_header(*h, req_format))
        return ret;
    return describe(*h, req_format, image);
}

} // namespace

bool afbc_is_buffer_supported(zelvandp_buffer *buff)
{
    return buff && (buff->flags & ZELVANDP_BUFFER_FLAG_AFBC);
}

int afbc_query(FILE *file, zelvandp_buffer *image, int req_format)
{
    // Unlike TGA, a format of 0 is refused: the header is only matched against a request and does
    // not supply one.
    if (!file || !image || req_format == 0)
        return -22;
    afbc_header h;
    zelvandp_buffer d;
    const int ret = query(file, static_cast<uint32_t>(req_format), &h, &d);
    if (ret < 0)
        return ret;
    // Everything but the description the allocator needs is cleared; the data
    // space belongs to the caller.
    const zelvandp_data_space_t ds = image->data_space;
    *image = d;
    image->data_space = ds;
    return 0;
}

int afbc_read(FILE *file, zelvandp_buffer *buff)
{
    if (!file || !buff || !image_io::is_mapped(buff) || !afbc_is_buffer_supported(buff))
        return -22;
    afbc_header h;
    zelvandp_buffer scratch;
    // Reread for filehdr_size; the description goes to scratch so that buff keeps its planes and
    // mapping.
    if (query(file, buff->format, &h, &scratch) < 0)
        return -22;
    const long file_len = image_io::file_length(file);
    // Also catches the -1 of a failed length query, before the difference is made unsigned.
    if (file_len < h.filehdr_size)
        return -1;
    const zelvandp_color_plane_t &plane = buff->planes[0];
    // The amount comes from the file's length, not from body_size. A file of 1032 bytes with a
    // 32-byte header has a body of 1000; a plane of 900 bytes takes the first 900.
    size_t body = static_cast<size_t>(file_len - h.filehdr_size);
    if (body > plane.size) {
        std::printf("image size is too big, cut the image size to buffer size\n");
        body = plane.size;
    }
    // Treated as one row: offset + body must stay within the plane, so a body cut to the full
    // plane size is refused when the offset is not 0.
    if (!image_io::rows_fit(plane, 1, body))
        return -22;
    // read_header() takes a whole struct whatever the version, so the start of the body is sought
    // explicitly.
    if (std::fseek(file, h.filehdr_size, SEEK_SET) != 0)
        return -1;
    return image_io::read_chunks(file, image_io::row_ptr(plane, 0), body) ? 0 : -1;
}

int afbc_write(FILE *file, zelvandp_buffer *buff)
{
    if (!file || !buff || !image_io::is_mapped(buff) || !afbc_is_buffer_supported(buff))
        return -22;
    const bool wide = buff->flags & ZELVANDP_BUFFER_FLAG_WIDEBLK;
    const bool tiled = buff->flags & ZELVANDP_BUFFER_FLAG_TILED_HEADERS;
    const zelvandp_afbc_crop_dimensions &crop = buff->afbc_crop;
    const superblock sb = superblock_of(wide);
    // The inverse of describe(): (1080 + 0 + 8) / 16 gives 68 rows of superblocks. Widened to 64
    // bits so that the sum cannot wrap before the range check.
    const uint64_t blockwidth = (uint64_t{buff->width} + crop.left + crop.right) / sb.w;
    const uint64_t blockheight = (uint64_t{buff->height} + crop.top + crop.bottom) / sb.h;
    // The header's 16-bit fields must hold the geometry, or the file would lie.
    if (buff->width > UINT16_MAX || buff->height > UINT16_MAX || blockwidth > UINT16_MAX ||
        blockheight > UINT16_MAX)
        return -22;

    afbc_header h{};
    std::memcpy(h.signature, "AFBC", 4);
    // describe() honours both flags only above version 4, so either of them calls for version 6.
    if (wide || tiled) {
        h.version = 6;
        h.filehdr_size = HEADER_SIZE_V6;
        h.superblk_layout = zelvandp_afbc_superblk_layout(buff->format, wide);
        h.tiled = tiled;
        h.left_crop = crop.left;
        h.top_crop = crop.top;
    } else {
        // Checked before the cut to 8 bits: 256 would be stored as 0, and the
        // file would read back with another crop.
        if (crop.left >= MAX_CROP_V4 || crop.top >= MAX_CROP_V4) {
            std::printf("%s: wrong cropping values: %d,%d (deprecated in v6)\n", GENERATE,
                        crop.left, crop.top);
            return -22;
        }
        h.version = 4;
        h.filehdr_size = HEADER_SIZE_V4;
        h.left_crop_v4 = static_cast<uint8_t>(crop.left);
        h.top_crop_v4 = static_cast<uint8_t>(crop.top);
    }
    const zelvandp_color_plane_t &plane = buff->planes[0];
    h.body_size = plane.size;
    h.block_split = (buff->flags & ZELVANDP_BUFFER_FLAG_SPLITBLK) ? 1 : 0;
    h.yuv_transform = (buff->flags & ZELVANDP_BUFFER_FLAG_YTR) ? 1 : 0;
    const component_bits c = components_of(buff->format);
    h.ncomponents = c.n;
    std::memcpy(h.inputbits, c.bits, 4);
    h.width = static_cast<uint16_t>(buff->width);
    h.height = static_cast<uint16_t>(buff->height);
    h.blockwidth = static_cast<uint16_t>(blockwidth);
    h.blockheight = static_cast<uint16_t>(blockheight);
    // For a non-empty plane this holds just with offset 0, as the whole plane size is written. It
    // stands before the first fwrite(), so a refused buffer puts nothing in the file.
    if (!image_io::rows_fit(plane, 1, plane.size))
        return -22;

    // The length is filehdr_size rather than sizeof h, so that the body starts where afbc_read()
    // looks for it.
    if (std::fwrite(&h, h.filehdr_size, 1, file) != 1)
        return -1;
    return image_io::write_chunks(file, image_io::row_ptr(plane, 0), plane.size) ? 0 : -1;
}
