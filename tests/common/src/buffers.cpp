// Layers' buffers through the fixture's allocator, test buffers, fill patterns.
#include "zelvandp_test_common_buffers.h"

#include "report.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_pixel_format.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

using namespace zelvandp::test_common;

// clang-format off
const zelvandp_test_pixel color_bars[8] = {
    {{1023, 1023, 1023, 1023}}, {{1023, 1023, 0, 1023}}, {{256, 896, 832, 1023}},
    {{0, 512, 0, 1023}},        {{1023, 0, 1023, 1023}}, {{1023, 0, 0, 1023}},
    {{0, 0, 1023, 1023}},       {{0, 0, 0, 1023}},
};
// The same eight colours in the same order as color_bars, in limited-range 10-bit values: white is
// 940 with both chroma components at the neutral 512, black is 64. fill_bars indexes either table
// with the same number, so the orders must stay in step.
const zelvandp_test_pixel color_bars_yuv[8] = {
    {{940, 512, 512, 1023}}, {{840, 64, 584, 1023}},  {{664, 580, 236, 1023}},
    {{324, 364, 324, 1023}}, {{428, 808, 888, 1023}}, {{328, 360, 960, 1023}},
    {{164, 960, 440, 1023}}, {{64, 512, 512, 1023}},
};
// clang-format on

namespace
{

constexpr uint32_t kPitchAlignment = 64;

// Any value from 0 up counts as an open descriptor, so a layer without a fence must hold -1.
// Storing -1 afterwards makes a second call harmless; otherwise it could close a descriptor that
// has since been given the same number.
void close_fence(int32_t *fence)
{
    if (*fence >= 0)
        close(*fence);
    *fence = -1;
}

void fill_bars(zelvandp_test_buffer *tbuf, uint32_t flip)
{
    const zelvandp_test_pixel *bars =
        zelvandp_pixel_format_is_yuv(tbuf->buf.format) ? color_bars_yuv : color_bars;
    // Integer division: 1920 pixels give bars of 240, while 100 pixels give bars of 12 and leave
    // the last 4 columns unpainted.
    const uint32_t bar_width = tbuf->buf.width / 8;
    for (uint32_t i = 0; i < 8; ++i) {
        zelvandp_test_rect r{};
        test_rect_set(&r, 0, i * bar_width, bar_width, tbuf->buf.height);
        // With flip set the bars run from black to white, since 7 - i reads the table backwards.
        zelvandp_pixel_access_fillrect(tbuf, r, bars[flip ? 7 - i : i]);
    }
}

// Drops the fraction and limits the result to 0..65535, because converting a double outside the
// target's range to an integer is undefined.
uint16_t truncate_to_u16(double v)
{
    return v <= 0.0 ? 0 : uint16_t(std::min(v, 65535.0));
}

// Draws constant mid luma with one chroma component rising along x and the other down y. Both
// dimensions must be multiples of the chroma subsampling, so an odd width is refused for a 4:2:0
// format.
int fill_default_yuv(zelvandp_test_buffer *tbuf, uint32_t flip)
{
    const zelvandp_buffer &b = tbuf->buf;
    if (!ZDP_TC_CHECK_TRUE(!(b.width % zelvandp_pixel_format_horz_chroma_subsampling(b.format)),
                           "!(tbuf->buf.width % "
                           "zelvandp_pixel_format_horz_chroma_subsampling(tbuf->buf.format))",
                           "Buffer width incompatible with subsampling\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(!(b.height % zelvandp_pixel_format_vert_chroma_subsampling(b.format)),
                           "!(tbuf->buf.height % "
                           "zelvandp_pixel_format_vert_chroma_subsampling(tbuf->buf.format))",
                           "Buffer height incompatible with subsampling\n"))
        return -1;
    const double u_per_column = 1024.0 / b.width;
    const double v_per_row = 1024.0 / b.height;
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width; ++x) {
            // At width 64 a column is worth 16, so x = 63 gives 1008, or 15 when flipped. At width
            // 1920 the flipped last column is 1023 - 1023.47, slightly below zero, which
            // truncate_to_u16 turns into 0.
            const double u = flip ? 1023.0 - x * u_per_column : x * u_per_column;
            const zelvandp_test_pixel p = {{512, truncate_to_u16(u), truncate_to_u16(y * v_per_row), 0}};
            zelvandp_pixel_access_set_pixel(tbuf, x, y, p);
        }
    return 0;
}

void fill_ramp_rgb(zelvandp_test_buffer *tbuf)
{
    const zelvandp_buffer &b = tbuf->buf;
    if (zelvandp_pixel_format_is_yuv(b.format)) {
        report::error("RGB ramp fill style not supported for YUV\n");
        return;
    }
    const uint32_t w = b.width, h = b.height;
    const float diagonal = float(w * w + h * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // The squared distance from the top-left corner as a share of the squared diagonal;
            // the square root below makes it linear. In a 64 x 64 buffer the pixel (32, 32) has q
            // = 2048 / 8192 = 0.25, so the third component is 512, like the other two.
            const float q = float(x * x + y * y) / diagonal;
            const zelvandp_test_pixel p = {{truncate_to_u16(x * 1024.0 / w),
                                            truncate_to_u16(y * 1024.0 / h),
                                            truncate_to_u16(std::sqrt(q) * 1024.0), 1023}};
            zelvandp_pixel_access_set_pixel(tbuf, x, y, p);
        }
}

} // namespace

// The meaning of arg depends on the pattern: a flip switch for the default and colour bar
// patterns, a byte value taken from the low 8 bits, or a whole 32-bit word. The RGB ramp ignores
// it. The buffer must already be mapped.
int fill_with_pattern(zelvandp_test_buffer *tbuf, zelvandp_test_pattern pattern, uint32_t arg)
{
    zelvandp_buffer &b = tbuf->buf;
    switch (pattern) {
    case ZELVANDP_TEST_PATTERN_DEFAULT:
        if (zelvandp_pixel_format_is_yuv(b.format))
            return fill_default_yuv(tbuf, arg);
        fill_bars(tbuf, arg);
        return 0;
    case ZELVANDP_TEST_PATTERN_COLOR_BARS:
        fill_bars(tbuf, arg);
        return 0;
    case ZELVANDP_TEST_PATTERN_CONSTANT_BYTES:
        // Fills whole planes by size, so padding at the end of the rows is written too.
        for (uint32_t i = 0; i < b.n_planes; ++i)
            std::memset(b.planes[i].vaddr, int(arg & 0xff), b.planes[i].size);
        return 0;
    case ZELVANDP_TEST_PATTERN_CONSTANT_WORDS:
        // Words of another size would cut pixels apart.
        if (!ZDP_TC_CHECK_TRUE(zelvandp_pixel_format_bpp(b.format) == 32,
                               "zelvandp_pixel_format_bpp(tbuf->buf.format) == 32",
                               "Constant words need a 32-bit format\n"))
            return -1;
        for (uint32_t i = 0; i < b.n_planes; ++i) {
            auto *word = static_cast<uint8_t *>(b.planes[i].vaddr);
            // Writes whole words; up to 3 bytes at the end of a plane stay as they were.
            for (uint32_t n = 0; n < b.planes[i].size / 4; ++n)
                std::memcpy(word + 4 * size_t(n), &arg, 4);
        }
        return 0;
    case ZELVANDP_TEST_PATTERN_RAMP_RGB:
        fill_ramp_rgb(tbuf);
        return 0;
    }
    // Reached for a value outside the enumeration, because the cases above all return.
    report::error("Invalid pattern value\n");
    return -1;
}

int zelvandp_test_common_alloc_layer(zelvandp_kernel_test_fixture *kfix, zelvandp_layer *layer)
{
    zelvandp_buffer &b = layer->buffer;
    // Clears sizes left from an earlier use of the layer before the allocator sees them. The min
    // bounds the loop when n_planes is out of range.
    for (uint32_t i = 0; i < std::min<uint32_t>(b.n_planes, ZELVANDP_MAX_PLANES); ++i)
        b.planes[i].size = 0;
    const int ret = kfix->alloc->alloc(kfix->alloc, &b, kPitchAlignment);
    if (ret == 0)
        layer->has_buffer = true;
    return ret;
}

// Allocates with plane sizes chosen by the caller; sizes must hold n_planes entries.
int zelvandp_test_common_alloc_layer_alloc_exact(zelvandp_kernel_test_fixture *kfix,
                                                 zelvandp_layer *layer, const size_t *sizes)
{
    zelvandp_buffer &b = layer->buffer;
    if (b.n_planes > ZELVANDP_MAX_PLANES)
        return -1;
    // All sizes are checked before any is stored, so a refused call leaves the layer unchanged.
    // Without the upper limit, 4 GiB would be cut to 0 by the cast below.
    for (uint32_t i = 0; i < b.n_planes; ++i) {
        if (sizes[i] == 0 || sizes[i] > UINT32_MAX)
            return -1;
    }
    for (uint32_t i = 0; i < b.n_planes; ++i)
        b.planes[i].size = uint32_t(sizes[i]);
    const int ret = kfix->alloc->alloc_exact(kfix->alloc, &b);
    if (ret == 0)
        layer->has_buffer = true;
    return ret;
}

// Can be called repeatedly: has_buffer guards the free and is then cleared. The fence is closed
// even when the layer has no buffer.
void zelvandp_test_common_free_layer(zelvandp_kernel_test_fixture *kfix, zelvandp_layer *layer)
{
    if (layer->has_buffer)
        kfix->alloc->free(kfix->alloc, &layer->buffer);
    layer->has_buffer = false;
    close_fence(&layer->release_fence);
}

// Releases the buffers and fences of the layers but not the scene or its layer array. The output
// layer is optional.
void zelvandp_test_common_free_layers(zelvandp_kernel_test_fixture *kfix, zelvandp_scene *scene)
{
    for (uint32_t i = 0; i < scene->n_layers; ++i)
        zelvandp_test_common_free_layer(kfix, &scene->layers[i]);
    if (scene->output_layer)
        zelvandp_test_common_free_layer(kfix, scene->output_layer);
}

// Maps a copy of the buffer description, so the caller's const one does not receive the mapping.
// Null means failure, with the earlier steps undone; a result must go back through
// zelvandp_test_common_unmap with the same allocator.
zelvandp_test_buffer *zelvandp_test_common_map(const zelvandp_allocator *alloc,
                                               const zelvandp_buffer *buf)
{
    auto *tbuf = new (std::nothrow) zelvandp_test_buffer{};
    if (!tbuf)
        return nullptr;
    tbuf->buf = *buf;
    if (alloc->mmap(alloc, &tbuf->buf) != 0) {
        delete tbuf;
        return nullptr;
    }
    tbuf->ctx = zelvandp_pixel_access_ctx_new(&tbuf->buf);
    if (!tbuf->ctx) {
        alloc->munmap(alloc, &tbuf->buf);
        delete tbuf;
        return nullptr;
    }
    return tbuf;
}

void zelvandp_test_common_unmap(const zelvandp_allocator *alloc, zelvandp_test_buffer *tbuf)
{
    if (!tbuf)
        return;
    // Undoes the mapping steps in reverse, so the pixel context goes while the memory it was
    // created for is still mapped.
    zelvandp_pixel_access_ctx_delete(tbuf->ctx);
    alloc->munmap(alloc, &tbuf->buf);
    delete tbuf;
}

int zelvandp_test_common_alloc_and_fill_layer(zelvandp_kernel_test_fixture *kfix,
                                              zelvandp_layer *layer, zelvandp_test_pattern pattern,
                                              uint32_t arg)
{
    const int ret = kfix->alloc->alloc(kfix->alloc, &layer->buffer, kPitchAlignment);
    if (ret != 0)
        return ret;
    // Set before mapping and filling, so that after a failure there the caller can still release
    // the buffer with zelvandp_test_common_free_layer.
    layer->has_buffer = true;
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, &layer->buffer);
    if (!tbuf)
        return -1;
    const int filled = fill_with_pattern(tbuf, pattern, arg);
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return filled;
}

// Checks the rectangle, then maps, fills and unmaps. In a buffer 100 wide, left 4294967290 with
// width 20 would add up to 14 in 32 bits and seem to fit; comparing left with 100 - 20 = 80
// refuses it.
int zelvandp_test_common_fillrect(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf,
                                  zelvandp_test_rect r, zelvandp_test_pixel value)
{
    // Each sum is tested without forming it, so a huge field cannot wrap past the test.
    if (!ZDP_TC_CHECK_TRUE(r.width <= buf->width && r.left <= buf->width - r.width,
                           "(r.left + r.width) <= buf->width",
                           "Rectangle exceeds buffer dimensions\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(r.height <= buf->height && r.top <= buf->height - r.height,
                           "(r.top + r.height) <= buf->height",
                           "Rectangle exceeds buffer dimensions\n"))
        return -1;
    // Edges must fall on chroma sample boundaries, since a sample is shared by neighbouring pixels
    // and filling part of its block would tint pixels outside the rectangle. With a vertical
    // factor of 2, top 3 is refused and top 4 accepted.
    const uint32_t hsub = zelvandp_pixel_format_horz_chroma_subsampling(buf->format);
    const uint32_t vsub = zelvandp_pixel_format_vert_chroma_subsampling(buf->format);
    if (!ZDP_TC_CHECK_TRUE(!(r.top % vsub),
                           "!(r.top % zelvandp_pixel_format_vert_chroma_subsampling(buf->format))",
                           "Rectangle top incompatible with subsampling\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(
            !(r.height % vsub),
            "!(r.height % zelvandp_pixel_format_vert_chroma_subsampling(buf->format))",
            "Rectangle height incompatible with subsampling\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(!(r.left % hsub),
                           "!(r.left % zelvandp_pixel_format_horz_chroma_subsampling(buf->format))",
                           "Rectangle left incompatible with subsampling\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(
            !(r.width % hsub),
            "!(r.width % zelvandp_pixel_format_horz_chroma_subsampling(buf->format))",
            "Rectangle width incompatible with subsampling\n"))
        return -1;
    // Mapping comes after all the checks, so a refused rectangle leaves the buffer untouched and
    // nothing to unmap.
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, buf);
    if (!tbuf)
        return -1;
    zelvandp_pixel_access_fillrect(tbuf, r, value);
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return 0;
}
