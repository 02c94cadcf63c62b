// The built-in AFBC test images, their lookup, the byte RLE and layer fills.
// The payload bytes come from the board's encoder (zelvandp_afbc_test_image_data).
#include "zelvandp_test_common_afbc_images.h"

#include "report.h"
#include "zelvandp_afbc_test_image_data.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_scene_alloc.h"

#include <algorithm>
#include <cstring>
#include <span>

using namespace zelvandp::test_common;

namespace
{

// Packs four characters into a format code with the first one in the lowest byte: FC('A', 'R',
// '2', '4') is 0x34325241. The casts to uint8_t keep a negative char from spreading its sign bits
// over the other three bytes.
constexpr uint32_t FC(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// A square image of `size` pixels over one payload array.
template <size_t N>
constexpr afbc_image image(uint32_t size, uint32_t format, const uint8_t (&data)[N], uint32_t ytr,
                           int flavor, bool rle, bool split, bool tiled, bool wide)
{
    // N is deduced from the array, so data_size follows the payload when its bytes are replaced.
    // For an RLE image it is the encoded length, not the size the plane needs. The image holds a
    // pointer to the array and copies nothing.
    return afbc_image{size, size, format, uint32_t(N), ytr,  data, flavor,
                      rle,  split, tiled, wide,       false};
}

} // namespace

// clang-format off
const afbc_image afbc_quadrant_images[41] = {
    image(64, FC('U', 'Y', 'V', 'Y'), uyuv422_quad_afbc_rle, 0, 0, true, false, false, false), // 0
    image(64, FC('V', 'U', '2', '4'), xyuv8888_quad_afbc, 0, 0, false, false, false, false), // 1
    image(64, FC('V', 'U', '2', '4'), vuy888_quad_afbc_rle, 0, 0, true, false, false, false), // 2
    image(64, FC('V', 'U', '3', '0'), vuy101010_quad_afbc_rle, 0, 0, true, false, false, false), // 3
    image(64, FC('V', 'U', '3', '0'), yuv101010_quad_afbc, 0, 0, false, false, false, false), // 4
    image(64, FC('Y', 'U', '1', '0'), yuv10_420_quad_afbc_rle, 0, 0, true, false, false, false), // 5
    image(64, FC('Y', 'U', '0', '8'), nv12_quad_afbc_rle, 0, 0, true, false, false, false), // 6
    image(64, FC('R', 'G', '1', '6'), rgb565_quad_ytr_afbc, 1, 0, false, false, false, false), // 7
    image(64, FC('A', 'R', '3', '0'), argb2101010_quad_ytr_afbc, 1, 0, false, false, false, false), // 8
    image(64, FC('R', 'A', '1', '5'), rgba5551_quad_ytr_afbc, 1, 0, false, false, false, false), // 9
    image(64, FC('R', 'G', '2', '4'), rgb888_quad_ytr_afbc, 1, 0, false, false, false, false), // 10
    image(64, FC('B', 'G', '2', '4'), rgb888_quad_afbc, 0, 0, false, false, false, false), // 11
    image(64, FC('R', 'G', '2', '4'), rgb888_quad_afbc, 0, 0, false, false, false, false), // 12
    image(64, FC('A', 'R', '2', '4'), rgba8888_quad_ytr_afbc, 1, 0, false, false, false, false), // 13
    image(64, FC('Y', 'U', 'Y', 'V'), uyuv422_quad_afbc_rle, 0, 0, true, false, false, false), // 14
    image(64, FC('B', 'G', '1', '6'), rgb565_quad_ytr_afbc, 1, 0, false, false, false, false), // 15
    image(64, FC('A', 'B', '3', '0'), argb2101010_quad_ytr_afbc, 1, 0, false, false, false, false), // 16
    image(64, FC('R', 'A', '3', '0'), argb2101010_quad_ytr_afbc, 1, 0, false, false, false, false), // 17
    image(64, FC('B', 'A', '3', '0'), argb2101010_quad_ytr_afbc, 1, 0, false, false, false, false), // 18
    image(64, FC('A', 'B', '1', '5'), rgba5551_quad_ytr_afbc, 1, 0, false, false, false, false), // 19
    image(64, FC('B', 'G', '2', '4'), rgb888_quad_ytr_afbc, 1, 0, false, false, false, false), // 20
    image(64, FC('A', 'B', '2', '4'), rgba8888_quad_ytr_afbc, 1, 0, false, false, false, false), // 21
    image(64, FC('R', 'A', '2', '4'), rgba8888_quad_ytr_afbc, 1, 0, false, false, false, false), // 22
    image(64, FC('B', 'A', '2', '4'), rgba8888_quad_ytr_afbc, 1, 0, false, false, false, false), // 23
    image(64, FC('A', 'R', '3', '0'), argb2101010_quad_bs_rle, 0, 0, true, true, false, false), // 24
    image(64, FC('A', 'B', '3', '0'), argb2101010_quad_bs_rle, 0, 0, true, true, false, false), // 25
    image(64, FC('R', 'A', '3', '0'), argb2101010_quad_bs_rle, 0, 0, true, true, false, false), // 26
    image(64, FC('B', 'A', '3', '0'), argb2101010_quad_bs_rle, 0, 0, true, true, false, false), // 27
    image(64, FC('A', 'R', '2', '4'), argb8888_quad_bs_rle, 0, 0, true, true, false, false), // 28
    image(64, FC('A', 'B', '2', '4'), rgba8888_quad_bs_ytr_rle, 1, 0, true, true, false, false), // 29
    image(64, FC('B', 'G', '2', '4'), rgb888_quad_bs_ytr_rle, 1, 0, true, true, false, false), // 30
    image(64, FC('A', 'B', '3', '0'), rgba1010102_quad_bs_ytr_rle, 1, 0, true, true, false, false), // 31
    image(64, FC('A', 'B', '2', '4'), argb8888_quad_bs_rle, 0, 0, true, true, false, false), // 32
    image(64, FC('R', 'A', '2', '4'), argb8888_quad_bs_rle, 0, 0, true, true, false, false), // 33
    image(64, FC('B', 'A', '2', '4'), argb8888_quad_bs_rle, 0, 0, true, true, false, false), // 34
    image(64, FC('R', 'G', '2', '4'), rgb888_quad_bs_rle, 0, 0, true, true, false, false), // 35
    image(64, FC('B', 'G', '2', '4'), rgb888_quad_bs_rle, 0, 0, true, true, false, false), // 36
    image(64, FC('V', 'U', '2', '4'), yuv888_quad_bs_rle, 0, 0, true, true, false, false), // 37
    image(64, FC('V', 'U', '2', '4'), yuv888_quad_bs_rle, 0, 0, true, true, false, false), // 38
    image(64, FC('Y', 'U', '1', '0'), yuv10_420_quad_bs_rle, 0, 0, true, true, false, false), // 39
    image(64, FC('V', 'U', '3', '0'), yuv10_444_quad_bs_rle, 0, 0, true, true, false, false), // 40
};

// The fifth argument, flavor, separates payload variants that share a format. AB24 has two rows
// for each flavor 0 to 3, the YTR one first, so a lookup that leaves ytr open gets rows 1, 3, 5 or
// 7, and ytr 0 is needed to reach rows 9 to 12. For BG16 the plain row comes first. Rows 0 and 9
// use the same bytes under two format codes, which changes the channel order they are read in.
const afbc_image afbc_hole_images[15] = {
    image(32, FC('A', 'R', '2', '4'), argb8888_red_white_alpha_afb, 0, 0, false, false, false, false), // 0
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_afb_ytr, 1, 0, false, false, false, false), // 1
    image(32, FC('A', 'R', '2', '4'), argb8888_red_white_alpha_premult_afb, 0, 1, false, false, false, false), // 2
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_premult_afb_ytr, 1, 1, false, false, false, false), // 3
    image(32, FC('A', 'R', '2', '4'), argb8888_red_white_alpha_premult_2_3_afb, 0, 2, false, false, false, false), // 4
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_premult_2_3_afb_ytr, 1, 2, false, false, false, false), // 5
    image(32, FC('A', 'R', '2', '4'), argb8888_red_white_alpha_premult_3_afb, 0, 3, false, false, false, false), // 6
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_premult_3_afb_ytr, 1, 3, false, false, false, false), // 7
    image(32, FC('R', 'G', '1', '6'), rgb565_red_white_afb, 0, 4, false, false, false, false), // 8
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_afb, 0, 0, false, false, false, false), // 9
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_premult_afb, 0, 1, false, false, false, false), // 10
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_premult_2_3_afb, 0, 2, false, false, false, false), // 11
    image(32, FC('A', 'B', '2', '4'), argb8888_red_white_alpha_premult_3_afb, 0, 3, false, false, false, false), // 12
    image(32, FC('B', 'G', '1', '6'), rgb565_red_white_afb, 0, 4, false, false, false, false), // 13
    image(32, FC('B', 'G', '1', '6'), rgb565_red_white_afb_ytr, 1, 4, false, false, false, false), // 14
};

// No format appears twice here, so the format alone identifies a row. A second row for the same
// format would never be found by the lookup below, which passes no other criterion.
const afbc_image afbc_tiled_headers_image_table[8] = {
    image(64, FC('A', 'B', '3', '0'), ab30_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('A', 'B', '2', '4'), ab24_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('B', 'G', '2', '4'), bg24_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('A', 'B', '1', '5'), ab15_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('B', 'G', '1', '6'), bg16_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('Y', 'U', 'Y', 'V'), yuv8_422_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('Y', 'U', '0', '8'), yuv8_420_quad_tiled_afb_rle, 0, 0, true, false, true, false),
    image(64, FC('Y', 'U', '1', '0'), yuv10_420_quad_tiled_afb_rle, 0, 0, true, false, true, false),
};

// Covers the five RGB formats of the table above but none of its YUV ones, so YUYV, YU08 and YU10
// have a tiled-header image and no wide-block one. As above, a format must not be repeated.
const afbc_image afbc_tiled_headers_and_wideblock_image_table[5] = {
    image(64, FC('A', 'B', '3', '0'), ab30_quad_tiled_wb_afb_rle, 0, 0, true, false, true, true),
    image(64, FC('A', 'B', '2', '4'), ab24_quad_tiled_wb_afb_rle, 0, 0, true, false, true, true),
    image(64, FC('B', 'G', '2', '4'), bg24_quad_tiled_wb_afb_rle, 0, 0, true, false, true, true),
    image(64, FC('A', 'B', '1', '5'), ab15_quad_tiled_wb_afb_rle, 0, 0, true, false, true, true),
    image(64, FC('B', 'G', '1', '6'), bg16_quad_tiled_wb_afb_rle, 0, 0, true, false, true, true),
};
// clang-format on

const afbc_image_pattern afbc_image_patterns[2] = {
    {ZELVANDP_AFBC_PATTERN_QUADRANTS, afbc_quadrant_images, 41},
    {ZELVANDP_AFBC_PATTERN_HOLE, afbc_hole_images, 15},
};

// Expands a byte stream in which two equal bytes announce a run and the third byte is its full
// length, the pair included; other bytes stand for themselves. The input 05 05 04 07 becomes 05 05
// 05 05 07. A run of 300 needs two triples, 05 05 ff 05 05 2d, for 255 + 45 bytes. On return *in
// points at the first byte not consumed, which is how the caller tells a complete decode from one
// that stopped early.
size_t zelvandp_test_common_rle_decode(const uint8_t **in, size_t in_size, uint8_t *out,
                                       size_t out_size)
{
    const uint8_t *cursor = *in;
    const uint8_t *const end = cursor + in_size;
    size_t written = 0;
    while (cursor < end && written < out_size) {
        // The length test comes first so that the last input byte is not compared with one past
        // the end; a single last byte is a literal.
        if (end - cursor > 1 && cursor[1] == cursor[0]) {
            // A pair without its count is a truncated stream. Stopping here leaves the cursor on
            // the pair, so the input does not look used up.
            if (end - cursor < 3)
                break;
            const size_t n = cursor[2];
            // A run that does not fit is not written in part, and the cursor stays on it. The loop
            // condition keeps written below out_size, so the subtraction cannot wrap. A count of 0
            // passes: it writes nothing, but the cursor still moves on by three.
            if (n > out_size - written)
                break;
            std::memset(out + written, cursor[0], n);
            written += n;
            cursor += 3;
        } else {
            out[written++] = *cursor++;
        }
    }
    *in = cursor;
    // The number of bytes produced. It does not show by itself whether the input was complete;
    // compare *in with the end of the input for that.
    return written;
}

namespace
{

// Returns the first row that passes all filters, so table order decides between several matches. A
// negative flavor, ytr or bs leaves that property open. Among the quadrant images, AB24 with
// everything open gives row 21, bs 1 gives row 29, and ytr 0 gives row 32; ytr 0 together with bs
// 0 gives null.
const afbc_image *first_in(std::span<const afbc_image> table, uint32_t format, int flavor, int ytr,
                           int bs)
{
    for (const afbc_image &img : table) {
        if (img.format != format)
            continue;
        if (ytr >= 0 && img.yuv_transform != uint32_t(ytr))
            continue;
        // Any positive bs asks for split blocks, whereas ytr above is compared by value and has to
        // be exactly 0 or 1 to match a row.
        if (bs >= 0 && int(img.block_split) != (bs ? 1 : 0))
            continue;
        if (flavor >= 0 && img.flavor != flavor)
            continue;
        return &img;
    }
    return nullptr;
}

// Translates the image's encoding into buffer flags. They have to describe how the payload was
// encoded, since the same bytes mean something else under another block layout or colour
// transform. rle and flavor add no flag: RLE is undone before the bytes reach the buffer, and
// flavor matters to the lookup alone.
uint32_t image_flags(const afbc_image &img)
{
    uint32_t flags = ZELVANDP_BUFFER_FLAG_AFBC;
    if (img.yuv_transform)
        flags |= ZELVANDP_BUFFER_FLAG_YTR;
    if (img.block_split)
        flags |= ZELVANDP_BUFFER_FLAG_SPLITBLK;
    if (img.sparse_mode)
        flags |= ZELVANDP_BUFFER_FLAG_SPARSE;
    if (img.tile_header)
        flags |= ZELVANDP_BUFFER_FLAG_TILED_HEADERS;
    if (img.wide_block)
        flags |= ZELVANDP_BUFFER_FLAG_WIDEBLK;
    return flags;
}

// Writes the image's bytes into plane 0 of the configured layer.
int fill_layer_from_image(zelvandp_kernel_test_fixture *kfix, const afbc_image &img,
                          zelvandp_layer *layer)
{
    // The layer must be configured by now, as the allocation works from its buffer description. If
    // a later step fails, the layer keeps the buffer with has_buffer set, and the caller still has
    // to release it with zelvandp_test_common_free_layer.
    if (zelvandp_test_common_alloc_layer(kfix, layer) != 0) {
        report::error("Couldn't allocate buffer\n");
        return -1;
    }
    zelvandp_buffer &b = layer->buffer;
    if (kfix->alloc->mmap(kfix->alloc, &b) != 0) {
        report::error("Zelvandp buffer map failed.\n");
        return -1;
    }
    auto *plane = static_cast<uint8_t *>(b.planes[0].vaddr) + b.planes[0].offset;
    // The bytes left after the plane's offset. The min stops the subtraction from wrapping: size
    // 4096 and offset 1024 leave 3072, while offset 5000 leaves 0 and not a huge number.
    const size_t room = b.planes[0].size - std::min(b.planes[0].offset, b.planes[0].size);
    int ret = 0;
    if (img.rle) {
        // A partial image must not pass for the whole one.
        const uint8_t *in = img.data;
        // Despite its name, used counts the bytes written to the plane; the input consumed shows
        // in how far in has moved.
        const size_t used = zelvandp_test_common_rle_decode(&in, img.data_size, plane, room);
        // Leftover input covers both a stream that breaks off inside a run and a plane too small
        // for the image. The test for 0 adds the case where the input was consumed but produced
        // nothing, as with zero-length runs.
        if (used == 0 || in != img.data + img.data_size) {
            report::error("AFBC image decoded to %zu bytes, %zu of %u input bytes used\n", used,
                          size_t(in - img.data), img.data_size);
            // Sets ret and does not return, so that the munmap below runs on failure as well.
            ret = -1;
        }
    } else if (img.data_size > room) {
        report::error("AFBC image of %u bytes does not fit its %zu-byte buffer\n", img.data_size,
                      room);
        ret = -1;
    } else {
        // Copies just the payload; plane bytes beyond data_size stay as the allocation left them.
        std::memcpy(plane, img.data, img.data_size);
    }
    kfix->alloc->munmap(kfix->alloc, &b);
    return ret;
}

} // namespace

// Picks the table by pattern and then searches it by format and filters. Null means either that no
// table has this pattern or that no row matches, and callers cannot tell the two apart.
const afbc_image *zelvandp_test_afbc_image_get(uint32_t format, afbc_test_pattern pattern,
                                               int flavor, int ytr, int bs)
{
    for (const afbc_image_pattern &p : afbc_image_patterns)
        if (p.pattern == pattern)
            return first_in({p.images, p.n_images}, format, flavor, ytr, bs);
    return nullptr;
}

const afbc_image *zelvandp_test_afbc_tiled_headers_rle_image_get(uint32_t format)
{
    // The three -1 values leave flavor, ytr and bs open, so only the format counts.
    return first_in(afbc_tiled_headers_image_table, format, -1, -1, -1);
}

const afbc_image *zelvandp_test_afbc_tiled_headers_and_wideblock_rle_image_get(uint32_t format)
{
    return first_in(afbc_tiled_headers_and_wideblock_image_table, format, -1, -1, -1);
}

// Looks up an image in the pattern tables, configures the layer for it, allocates the buffer and
// writes the payload. Tiled-header images are not reached from here; they go through
// zelvandp_afbc_alloc_and_fill_img.
int zelvandp_afbc_alloc_and_fill(zelvandp_kernel_test_fixture *kfix, uint32_t w, uint32_t h,
                                 uint32_t fmt, afbc_test_pattern pattern, int flavor, int ytr,
                                 int bs, zelvandp_layer *layer)
{
    const afbc_image *img = zelvandp_test_afbc_image_get(fmt, pattern, flavor, ytr, bs);
    // A width or height of 0 means the image's own. It is replaced before the size check, so 0 x
    // 64 is accepted for a 64 x 64 quadrant image.
    if (img && w == 0)
        w = img->w;
    if (img && h == 0)
        h = img->h;
    // The payload is a finished encoding and cannot be scaled or cropped, so other sizes are
    // refused: 32 x 32 fails for a quadrant image. Testing img first keeps the size comparisons
    // from dereferencing null.
    if (!img || w != img->w || h != img->h) {
        report::error("Could not get AFBC image. \n");
        return -1;
    }
    // The pattern tables hold neither sparse, tiled nor wide-block images.
    layer_fast_config(layer, w, h, fmt, image_flags(*img));
    return fill_layer_from_image(kfix, *img, layer);
}

// Takes an image the caller has already looked up, such as one with tiled headers. img is
// dereferenced at once, so a lookup result must be checked for null before it is passed in.
int zelvandp_afbc_alloc_and_fill_img(zelvandp_kernel_test_fixture *kfix, const afbc_image *img,
                                     zelvandp_layer *layer)
{
    // Size, format and flags all come from the image, so they cannot disagree with the payload.
    // This has to precede the fill, which allocates from the configured layer.
    layer_fast_config(layer, img->w, img->h, img->format, image_flags(*img));
    return fill_layer_from_image(kfix, *img, layer);
}
