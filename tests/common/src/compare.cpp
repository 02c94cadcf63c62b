// Pixel, area, corner, colour-bar and golden-image comparisons.
//
// The per-format pixel access is the reference. Frames are first scanned a row at
// a time on their bytes, which finds a passing frame at memory speed: 32-bit packed
// rows word by word against the value's window, and in every linear format rows
// whose bytes repeat group after group (one colour) or equal the golden row. A row
// that proves nothing goes through the reference path, and any mismatch is reported
// by the reference path alone, so results and messages are the same either way.
#include "zelvandp_test_common_compare.h"

#include "pixel_layout.h"
#include "report.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_pixel_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using namespace zelvandp::test_common;

namespace
{

// Only three differences are printed, in line with exceeds, which does not judge the fourth
// component.
constexpr const char *kErrorPoint = "Error point (%u,%u), difference( %u, %u, %u )\n";

// The smaller value is taken from the larger, so the result cannot wrap.
uint16_t abs_diff(uint16_t a, uint16_t b)
{
    return uint16_t(a > b ? a - b : b - a);
}

// What decides which components of a pixel are compared, fixed per buffer.
struct chroma_grid {
    // Both are used as divisors in difference_at and must be at least 1.
    uint32_t hsub, vsub;
    int on_grid_components; // four with alpha, else three

    // Loops build this once and hand it to difference_at, which saves three format lookups per
    // pixel.
    explicit chroma_grid(uint32_t format)
        : hsub(zelvandp_pixel_format_horz_chroma_subsampling(format)),
          vsub(zelvandp_pixel_format_vert_chroma_subsampling(format)),
          on_grid_components(zelvandp_pixel_format_has_alpha(format) ? 4 : 3)
    {
    }
};

// The difference of pixel (x, y) from `value`: luma only off the chroma grid, all
// four components on it when the format has alpha.
zelvandp_test_pixel difference_at(zelvandp_test_buffer *tbuf, const chroma_grid &grid, uint32_t x,
                                  uint32_t y, zelvandp_test_pixel value)
{
    zelvandp_test_pixel read{};
    zelvandp_pixel_access_get_pixel(tbuf, x, y, &read);
    // With 2x2 subsampling, pixel (2,2) is on the grid and compared in full, while (3,2) and (2,3)
    // are compared in luma only.
    const bool on_grid = x % grid.hsub == 0 && y % grid.vsub == 0;
    const int compared = on_grid ? grid.on_grid_components : 1;
    // Components that are not compared keep a difference of 0 and so pass any threshold.
    zelvandp_test_pixel diff{};
    for (int i = 0; i < compared; ++i)
        diff.comp[i] = abs_diff(read.comp[i], value.comp[i]);
    return diff;
}

// For single pixels; it looks the format up on each call.
zelvandp_test_pixel difference_at(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y,
                                  zelvandp_test_pixel value)
{
    return difference_at(tbuf, chroma_grid(tbuf->buf.format), x, y, value);
}

// A difference equal to the threshold still passes. Alpha is left out, so an alpha difference
// reaches only callers that read comp[3] themselves.
bool exceeds(zelvandp_test_pixel diff, uint16_t threshold)
{
    return diff.comp[0] > threshold || diff.comp[1] > threshold || diff.comp[2] > threshold;
}

void log_error_point(uint32_t x, uint32_t y, zelvandp_test_pixel diff, unsigned scale_down)
{
    report::error(kErrorPoint, x, y, unsigned(diff.comp[0] / scale_down),
                  unsigned(diff.comp[1] / scale_down), unsigned(diff.comp[2] / scale_down));
}

// `start + length <= limit`, tested without forming the sum.
bool fits(uint32_t start, uint32_t length, uint32_t limit)
{
    // The first test keeps the subtraction from wrapping. For start 4294967295, length 2 and limit
    // 100 the sum would wrap to 1 and pass, whereas here start is compared with 98 and fails. A
    // zero length starting right at the limit fits.
    return length <= limit && start <= limit - length;
}

// --- raw-word fast path ----------------------------------------------------------------

// The packed 32-bit layout of a buffer, or null when it has none.
const non_planar_format_descriptor *packed32(const zelvandp_buffer &b)
{
    // Both tests are needed: a format may average 32 bits per pixel over several planes, and
    // row_at reads four bytes per pixel from plane 0 alone.
    if (zelvandp_pixel_format_bpp(b.format) != 32 || zelvandp_pixel_format_plane_cpp(b.format, 0) != 4)
        return nullptr;
    return find_non_planar(b.format);
}

// Valid only for buffers that packed32 accepts. The products are formed in size_t so that large
// offsets do not wrap at 32 bits.
const uint8_t *row_at(const zelvandp_buffer &b, uint32_t x, uint32_t y)
{
    return static_cast<const uint8_t *>(b.planes[0].vaddr) + b.planes[0].offset +
           size_t(b.planes[0].pitch) * y + 4 * size_t(x);
}

// Which raw values of each of the first three fields match a test pixel within a
// threshold: field - lo <= span, unsigned.
struct word_window {
    // One unsigned comparison covers both ends: a field below lo wraps to a huge number and
    // exceeds the span just as a field above the window does.
    uint32_t shift[3];
    uint32_t mask[3];
    uint32_t lo[3];
    uint32_t span[3];
    bool never; // no word can match (an absent component too far from the value)
};

word_window make_window(const non_planar_format_descriptor &d, zelvandp_test_pixel v, int threshold)
{
    word_window w{};
    for (int c = 0; c < 3; ++c) {
        const int value = v.comp[c];
        // The entry keeps mask, lo and span at 0, which accepts every word, so the decision rests
        // on `never` alone.
        if (d.bpc[c] == 0) {
            // An absent component reads 0.
            w.never |= value > threshold;
            continue;
        }
        // One raw step is worth this many steps of the 10-bit test scale, for example 4 for an
        // 8-bit field.
        const int scale = 1 << (10 - d.bpc[c]);
        const int max = (1 << d.bpc[c]) - 1;
        // The lower end rounds up and the upper end down, so that only raw values truly within the
        // threshold remain. For 8 bits, value 514 and threshold 4, lo is 513 / 4 = 128 and hi is
        // 518 / 4 = 129, which stand for 512 and 516.
        const int lo = std::max(0, value - threshold + scale - 1) / scale;
        const int hi = std::min(max, (value + threshold) / scale);
        // The window is empty when no raw step lies close enough: value 514 with threshold 1 gives
        // lo 129 and hi 128.
        w.never |= lo > hi;
        w.shift[c] = d.shifts[c];
        w.mask[c] = uint32_t(max);
        w.lo[c] = uint32_t(lo);
        w.span[c] = uint32_t(std::max(0, hi - lo));
    }
    return w;
}

// The row is folded into one flag without an early exit, and an empty row passes. False does not
// log anything; the caller falls back to slower checks.
bool row_in_window(const uint8_t *p, uint32_t n, const word_window &w)
{
    uint32_t bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t px;
        // Copying the word avoids any alignment demand on the row pointer.
        std::memcpy(&px, p + 4 * size_t(i), 4);
        bad |= uint32_t(((px >> w.shift[0]) & w.mask[0]) - w.lo[0] > w.span[0]);
        bad |= uint32_t(((px >> w.shift[1]) & w.mask[1]) - w.lo[1] > w.span[1]);
        bad |= uint32_t(((px >> w.shift[2]) & w.mask[2]) - w.lo[2] > w.span[2]);
    }
    return bad == 0;
}

// The same window for layouts whose colour components are whole bytes: per byte of
// a 16-byte stretch (four pixels), byte - lo <= span; the fourth byte takes any value.
struct byte_window {
    // The four-byte pattern of one pixel is repeated four times, so index k always refers to byte
    // k % 4 of a pixel.
    uint8_t lo[16];
    uint8_t span[16];
};

// Returns false for layouts with any colour component that is absent, not 8 bits wide or not on a
// byte boundary; those stay with row_in_window.
bool byte_window_of(const non_planar_format_descriptor &d, const word_window &w, byte_window &out)
{
    uint8_t lo[4] = {0, 0, 0, 0}, span[4] = {0, 0, 0, 255};
    bool used[4] = {false, false, false, false};
    for (int c = 0; c < 3; ++c) {
        if (d.bpc[c] != 8 || d.shifts[c] % 8 != 0)
            return false;
        // Taking the byte number from the shift holds for a little-endian host, where the lowest
        // byte of the word comes first in memory.
        const int byte = d.shifts[c] / 8;
        // The window must be one that can match. An impossible one may have lo 256, which would be
        // cut to 0 here; area_passes_fast calls this only when `never` is false.
        lo[byte] = uint8_t(w.lo[c]);
        span[byte] = uint8_t(w.span[c]);
        used[byte] = true;
    }
    // A span of 255 accepts every byte value, whichever byte is the one without colour.
    for (int b = 0; b < 4; ++b)
        if (!used[b])
            span[b] = 255;
    for (int i = 0; i < 16; ++i) {
        out.lo[i] = lo[i % 4];
        out.span[i] = span[i % 4];
    }
    return true;
}

bool row_in_byte_window(const uint8_t *p, uint32_t n, const byte_window &bw, const word_window &w)
{
    // Rounded down to full stretches: 7 pixels are 28 bytes, of which 16 are tested by bytes and
    // the last 3 pixels by words.
    const size_t bytes = size_t(n) * 4, whole = bytes / 16 * 16;
    // Local copies stay in registers: the row cannot alias them.
    uint8_t lo[16], span[16];
    std::memcpy(lo, bw.lo, 16);
    std::memcpy(span, bw.span, 16);
    uint8_t any = 0;
    // The subtraction is cut back to 8 bits, so with lo 12 a byte of 10 becomes 254. As lo + span
    // is at most 255, a byte below lo always lands above the span.
    for (size_t i = 0; i < whole; i += 16)
        for (int k = 0; k < 16; ++k)
            any |= uint8_t(uint8_t(p[i + k] - lo[k]) > span[k]);
    return any == 0 && row_in_window(p + whole, uint32_t((bytes - whole) / 4), w);
}

// --- rows of repeating or equal bytes --------------------------------------------------

struct byte_span {
    const uint8_t *start;
    size_t length;
};

// The groups of run `p` that pixels [left, left + width) of row y read; width > 0.
byte_span span_of(const zelvandp_buffer &b, const plane_run &p, uint32_t left, uint32_t width,
                  uint32_t y)
{
    const zelvandp_color_plane_t &plane = b.planes[p.plane];
    // Groups that are only partly covered count in full. With 2 pixels per group, left 3 and width
    // 4 read groups 1 to 3, so pixel 2 is included; a difference there can only send the row to
    // the slower path.
    const uint32_t first = left / p.pixels, last = (left + width - 1) / p.pixels;
    const uint8_t *row = static_cast<const uint8_t *>(plane.vaddr) + plane.offset +
                         size_t(plane.pitch) * (y / p.vsub);
    return {row + size_t(first) * p.bytes, size_t(last - first + 1) * p.bytes};
}

// Chroma runs are read only on the rows of the chroma grid.
bool row_reads(const plane_run &p, uint32_t y)
{
    // On the other rows difference_at compares luma alone, so the chroma bytes there must not
    // influence the outcome.
    return y % p.vsub == 0;
}

// Comparing the bytes with themselves shifted by one group proves that each group equals the next.
// A single group always repeats.
bool repeats(byte_span s, size_t group)
{
    return s.length <= group || std::memcmp(s.start + group, s.start, s.length - group) == 0;
}

// True when row y of `r` certainly matches: each plane's bytes repeat group after
// group, so every pixel reads what one of the first `period` pixels reads, and
// those match.
bool row_repeats_matching(zelvandp_test_buffer *tbuf, const row_layout &layout,
                          const chroma_grid &grid, zelvandp_test_rect r, uint32_t y,
                          zelvandp_test_pixel value, uint16_t threshold)
{
    for (uint32_t i = 0; i < layout.runs; ++i) {
        const plane_run &p = layout.run[i];
        if (row_reads(p, y) && !repeats(span_of(tbuf->buf, p, r.left, r.width, y), p.bytes))
            return false;
    }
    // Any `period` neighbouring pixels cover every position within a group, so the check may begin
    // at r.left whatever its alignment.
    const uint32_t end = r.left + std::min(layout.period, r.width);
    for (uint32_t x = r.left; x < end; ++x)
        if (exceeds(difference_at(tbuf, grid, x, y, value), threshold))
            return false;
    return true;
}

// The per-pixel answer for one row; it stops at the first mismatch and leaves the logging to
// area_matches.
bool row_matches(zelvandp_test_buffer *tbuf, const chroma_grid &grid, zelvandp_test_rect r,
                 uint32_t y, zelvandp_test_pixel value, uint16_t threshold)
{
    for (uint32_t x = r.left; x < r.left + r.width; ++x)
        if (exceeds(difference_at(tbuf, grid, x, y, value), threshold))
            return false;
    return true;
}

// Whether rows y1 of buf1 and y2 of buf2 (one format) hold the same bytes for the
// pixels [left1, left1 + width) and [left2, left2 + width), so that every pixel of
// one reads what its partner in the other reads.
bool rows_equal(const zelvandp_buffer &buf1, const zelvandp_buffer &buf2,
                const row_layout &layout, uint32_t left1, uint32_t y1, uint32_t left2,
                uint32_t y2, uint32_t width)
{
    // With a period of 2, a row starting at pixel 3 and one starting at pixel 0 pair pixels with
    // different places in their groups, so equal bytes would prove nothing. False here means
    // undecided, not different.
    if (left1 % layout.period != left2 % layout.period)
        return false;
    for (uint32_t i = 0; i < layout.runs; ++i) {
        const plane_run &p = layout.run[i];
        // Both rows must also sit at the same place in the chroma grid, which lets the row_reads
        // test below look at y1 only.
        if (y1 % p.vsub != y2 % p.vsub)
            return false;
        if (!row_reads(p, y1))
            continue;
        const byte_span a = span_of(buf1, p, left1, width, y1);
        const byte_span b = span_of(buf2, p, left2, width, y2);
        // One length serves both spans because the left edges share a phase and the widths are
        // equal; this relies on the period being a multiple of each run's pixel count.
        if (std::memcmp(a.start, b.start, a.length) != 0)
            return false;
    }
    return true;
}

// True when every pixel of `r` certainly matches; false means a pixel does not.
bool area_passes_fast(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value,
                      uint16_t threshold)
{
    const non_planar_format_descriptor *d = packed32(tbuf->buf);
    // When there is no packed layout the empty window is just a placeholder, guarded by `words`.
    const word_window w = d ? make_window(*d, value, threshold) : word_window{};
    const bool words = d && !w.never;
    byte_window bw{};
    const bool bytes = words && byte_window_of(*d, w, bw);
    row_layout layout{};
    // An empty width is kept out because span_of needs at least one pixel.
    const bool repeating = r.width > 0 && row_layout_of(tbuf->buf, layout);
    const chroma_grid grid(tbuf->buf.format);
    // Each row tries the cheapest proof first and moves on as soon as one succeeds. An empty
    // rectangle passes.
    for (uint32_t y = r.top; y < r.top + r.height; ++y) {
        if (words) {
            const uint8_t *row = row_at(tbuf->buf, r.left, y);
            if (bytes ? row_in_byte_window(row, r.width, bw, w) : row_in_window(row, r.width, w))
                continue;
        }
        if (repeating && row_repeats_matching(tbuf, layout, grid, r, y, value, threshold))
            continue;
        // Only this check can reject a row; failing the two above merely means that they could not
        // prove a match.
        if (!row_matches(tbuf, grid, r, y, value, threshold))
            return false;
    }
    return true;
}

// The bits of the first three components of a packed layout.
uint32_t colour_bits(const non_planar_format_descriptor &d)
{
    // An absent component adds no bits, since (1 << 0) - 1 is 0. Three 8-bit fields at shifts 16,
    // 8 and 0 give 0xffffff, which leaves out the alpha or padding byte.
    uint32_t bits = 0;
    for (int c = 0; c < 3; ++c)
        bits |= ((uint32_t(1) << d.bpc[c]) - 1) << d.shifts[c];
    return bits;
}

bool rows_equal_under(const uint8_t *a, const uint8_t *b, uint32_t n, uint32_t bits)
{
    uint32_t diff = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t pa, pb;
        std::memcpy(&pa, a + 4 * size_t(i), 4);
        std::memcpy(&pb, b + 4 * size_t(i), 4);
        // The exclusive or keeps exactly the bits that differ, and the mask drops those outside
        // the colour fields, matching exceeds in ignoring alpha.
        diff |= (pa ^ pb) & bits;
    }
    return diff == 0;
}

// --- reference checks on a mapped buffer ----------------------------------------------

// Columns outer, rows inner; the first mismatch is logged.
bool area_matches(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value,
                  uint16_t threshold)
{
    // The fast scan runs row by row and may stop at another pixel than the column order below, so
    // after a failure the search starts over to find the one to report.
    if (area_passes_fast(tbuf, r, value, threshold))
        return true;
    const chroma_grid grid(tbuf->buf.format);
    for (uint32_t x = r.left; x < r.left + r.width; ++x)
        for (uint32_t y = r.top; y < r.top + r.height; ++y) {
            const zelvandp_test_pixel diff = difference_at(tbuf, grid, x, y, value);
            if (exceeds(diff, threshold)) {
                log_error_point(x, y, diff, 1);
                return false;
            }
        }
    return true;
}

bool bars_match(zelvandp_test_buffer *tbuf, zelvandp_test_rect region, uint32_t flip,
                uint16_t threshold)
{
    const zelvandp_test_pixel *bars =
        zelvandp_pixel_format_is_yuv(tbuf->buf.format) ? color_bars_yuv : color_bars;
    // The division drops the remainder: a region 100 wide has eight bars of 12, and its last 4
    // columns belong to no bar.
    const uint32_t bar_width = region.width / 8;
    for (int i = 0; i < 8; ++i) {
        // Flipping mirrors the expected colours, not the positions: the bar at place 2 is then
        // compared with entry 5.
        const int entry = flip ? 7 - i : i;
        zelvandp_test_rect bar{};
        test_rect_set(&bar, region.top, region.left + uint32_t(i) * bar_width, bar_width,
                      region.height);
        report::debug("Checking (%u,%u), %ux%u against bar %d\n", bar.left, bar.top, bar.width,
                      bar.height, entry);
        if (!area_matches(tbuf, bar, bars[entry], threshold)) {
            // This number is the place from the left, whereas the debug line above gives the
            // colour entry.
            report::error("Mismatch on bar %i\n", i);
            return false;
        }
    }
    return true;
}

} // namespace

// Returns 0 once the pixel has been read, however large the difference; judging it is up to the
// caller. On -1 nothing has been written to `difference`.
int zelvandp_test_common_compare_pixel(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf,
                                       uint32_t x, uint32_t y, zelvandp_test_pixel value,
                                       zelvandp_test_pixel *difference)
{
    if (!ZDP_TC_CHECK_NE_PTR(difference, nullptr, "difference", "((void *)0)",
                             "Difference pointer is NULL\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(x < buf->width, "x < buf->width", "X coordinate out of bounds\n"))
        return -1;
    if (!ZDP_TC_CHECK_TRUE(y < buf->height, "y < buf->height", "Y coordinate out of bounds\n"))
        return -1;
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, buf);
    if (!tbuf)
        return -1;
    *difference = difference_at(tbuf, x, y, value);
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return 0;
}

// False stands for a failed check, a failed mapping or a mismatch alike. The result is held until
// after the unmap so that both outcomes release the buffer.
bool zelvandp_test_common_compare_pixel_area(zelvandp_kernel_test_fixture *kfix,
                                             zelvandp_buffer *buf, zelvandp_test_rect r,
                                             zelvandp_test_pixel value, uint16_t threshold)
{
    if (!ZDP_TC_CHECK_TRUE(fits(r.left, r.width, buf->width), "(x + w) <= buf->width",
                           "X coordinate out of bounds\n"))
        return false;
    if (!ZDP_TC_CHECK_TRUE(fits(r.top, r.height, buf->height), "(y + h) <= buf->height",
                           "Y coordinate out of bounds\n"))
        return false;
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, buf);
    if (!tbuf)
        return false;
    const bool ok = area_matches(tbuf, r, value, threshold);
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return ok;
}

// With outer_corner set, `value` is the expected colour of the surroundings, as the points then
// lie just outside the rectangle.
bool zelvandp_test_common_check_rectangle_corners(zelvandp_kernel_test_fixture *kfix,
                                                  zelvandp_buffer *buf, zelvandp_test_rect r,
                                                  zelvandp_test_pixel value, uint16_t threshold,
                                                  bool outer_corner)
{
    if (!ZDP_TC_CHECK_TRUE(r.width <= buf->width, "r.width <= buf->width",
                           "Rect wider than buffer\n"))
        return false;
    if (!ZDP_TC_CHECK_TRUE(r.height <= buf->height, "r.height <= buf->height",
                           "Rect taller than buffer\n"))
        return false;
    // The inner corners are read, so the whole rectangle must lie in the buffer.
    if (!ZDP_TC_CHECK_TRUE(r.width > 0 && r.height > 0 && fits(r.left, r.width, buf->width) &&
                               fits(r.top, r.height, buf->height),
                           "r inside buf", "Rect outside buffer\n"))
        return false;
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, buf);
    if (!tbuf)
        return false;
    // Signed 64-bit values let the offset of -1 and the sums with r.left and r.top go past the
    // buffer's edges without wrapping.
    const int64_t w = r.width, h = r.height;
    const int64_t inner[4][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
    // Each outer point steps over a different edge: left, top, bottom, right. A 4x3 rectangle at
    // (10,20) gives (9,20), (13,19), (10,23) and (14,22), while its inner corners are (10,20),
    // (13,20), (10,22) and (13,22).
    const int64_t outer[4][2] = {{-1, 0}, {w - 1, -1}, {0, h}, {w, h - 1}};
    const auto &points = outer_corner ? outer : inner;
    bool ok = true;
    for (const auto &p : points) {
        const int64_t x = int64_t(r.left) + p[0], y = int64_t(r.top) + p[1];
        // Only outer points can be skipped, because the checks above keep the inner ones in the
        // buffer. A rectangle that fills the buffer has all four skipped and passes.
        if (x < 0 || y < 0 || x >= int64_t(buf->width) || y >= int64_t(buf->height)) {
            report::debug("Skipping out-of-bounds corner %i,%i\n", int(x), int(y));
            continue;
        }
        // The chroma grid applies here too, so in a subsampled format a corner at an odd position
        // may be judged by luma alone.
        const zelvandp_test_pixel diff = difference_at(tbuf, uint32_t(x), uint32_t(y), value);
        if (exceeds(diff, threshold)) {
            log_error_point(uint32_t(x), uint32_t(y), diff, 1);
            ok = false;
            // Leaving the loop instead of returning keeps the unmap below on the path.
            break;
        }
    }
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return ok;
}

bool zelvandp_test_common_compare_pattern(zelvandp_kernel_test_fixture *kfix,
                                          zelvandp_buffer *buf, const zelvandp_test_rect *r,
                                          zelvandp_test_pattern pattern, uint32_t arg,
                                          uint16_t threshold)
{
    // For RGB formats DEFAULT is compared with the same colour bars as COLOR_BARS.
    if (pattern == ZELVANDP_TEST_PATTERN_DEFAULT && zelvandp_pixel_format_is_yuv(buf->format)) {
        report::error("Unsupported pattern: DEFAULT, YUV\n");
        return false;
    }
    if (pattern != ZELVANDP_TEST_PATTERN_DEFAULT && pattern != ZELVANDP_TEST_PATTERN_COLOR_BARS) {
        report::error("Unsupported pattern pattern value %d\n", int(pattern));
        return false;
    }
    // A null rectangle selects the whole buffer.
    zelvandp_test_rect region{};
    if (r)
        region = *r;
    else
        test_rect_set(&region, 0, 0, buf->width, buf->height);
    if (!fits(region.top, region.height, buf->height) || !fits(region.left, region.width, buf->width)) {
        report::error("Region exceeds buffer dimensions\n");
        return false;
    }
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, buf);
    if (!tbuf)
        return false;
    // `arg` acts as the flip flag: any nonzero value mirrors the bars.
    const bool ok = bars_match(tbuf, region, arg, threshold);
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return ok;
}

bool zelvandp_test_common_compare_buf_with_golden_img_buf(
    zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf1, zelvandp_test_rect r1,
    zelvandp_buffer *buf2, zelvandp_test_rect r2, uint32_t step_x1, uint32_t step_y1,
    uint32_t step_x2, uint32_t step_y2, bool buf2_mapped, uint16_t threshold)
{
    if (!ZDP_TC_CHECK_TRUE(fits(r1.left, r1.width, buf1->width), "(x1 + w1) <= buf1->width",
                           "X coordinate out of bounds\n"))
        return false;
    if (!ZDP_TC_CHECK_TRUE(fits(r1.top, r1.height, buf1->height), "(y1 + h1) <= buf1->height",
                           "Y coordinate out of bounds\n"))
        return false;
    if (!ZDP_TC_CHECK_TRUE(fits(r2.left, r2.width, buf2->width), "(x2 + w2) <= buf2->width",
                           "X coordinate out of golden image bounds\n"))
        return false;
    if (!ZDP_TC_CHECK_TRUE(fits(r2.top, r2.height, buf2->height), "(y2 + h2) <= buf2->height",
                           "Y coordinate out of golden image bounds\n"))
        return false;
    // A zero step would divide by zero below and never advance the scan.
    if (!ZDP_TC_CHECK_TRUE(step_x1 && step_y1 && step_x2 && step_y2,
                           "step_x1 && step_y1 && step_x2 && step_y2",
                           "Comparison steps must not be 0\n"))
        return false;
    // The number of compared columns must agree, not the widths: 10 with step 2 and 5 with step 1
    // both give 5.
    if (!ZDP_TC_CHECK_TRUE(r1.width / step_x1 == r2.width / step_x2, "w1/step_x1 == w2/step_x2",
                           "Compared rect has different width\n"))
        return false;
    if (!ZDP_TC_CHECK_TRUE(r1.height / step_y1 == r2.height / step_y2, "h1/step_y1 == h2/step_y2",
                           "Compared rect has different height\n"))
        return false;

    zelvandp_test_buffer *t1 = zelvandp_test_common_map(kfix->alloc, buf1);
    if (!t1)
        return false;
    // A golden buffer that is already mapped is read through the plane addresses it holds, and
    // only a pixel access context is created for it.
    zelvandp_test_buffer *t2 = buf2_mapped ? zelvandp_test_common_create_tbuf_without_map(buf2)
                                           : zelvandp_test_common_map(kfix->alloc, buf2);
    if (!t2) {
        zelvandp_test_common_unmap(kfix->alloc, t1);
        return false;
    }

    // Rows whose colour bits are equal word for word, or whose bytes are equal, have
    // no difference at all.
    const bool same_layout = buf1->format == buf2->format && step_x1 == 1 && step_x2 == 1;
    const non_planar_format_descriptor *d = same_layout ? packed32(t1->buf) : nullptr;
    const bool word_rows = d != nullptr;
    const uint32_t bits = d ? colour_bits(*d) : 0;
    row_layout layout{};
    const uint32_t width = std::min(r1.width, r2.width);
    const bool byte_rows = same_layout && width > 0 && row_layout_of(t1->buf, layout);

    const chroma_grid grid(t1->buf.format);
    bool ok = true;
    for (uint32_t i1 = 0, i2 = 0; i1 < r1.height && i2 < r2.height; i1 += step_y1, i2 += step_y2) {
        const uint32_t y1 = r1.top + i1, y2 = r2.top + i2;
        // Equal colour bits mean zero difference and so pass any threshold. A row that differs may
        // still be within the threshold and goes on to the pixel loop.
        if (word_rows && rows_equal_under(row_at(t1->buf, r1.left, y1), row_at(t2->buf, r2.left, y2),
                                          width, bits))
            continue;
        if (byte_rows && rows_equal(t1->buf, t2->buf, layout, r1.left, y1, r2.left, y2, width))
            continue;
        // Both limits are tested because the division above drops remainders: width 11 with step 2
        // has six positions, width 5 with step 1 only five, and the scan ends at the fifth.
        for (uint32_t j1 = 0, j2 = 0; j1 < r1.width && j2 < r2.width; j1 += step_x1, j2 += step_x2) {
            zelvandp_test_pixel golden{};
            zelvandp_pixel_access_get_pixel(t2, r2.left + j2, y2, &golden);
            // The position in the first buffer decides whether chroma is compared, even when the
            // golden image has another format.
            const zelvandp_test_pixel diff = difference_at(t1, grid, r1.left + j1, y1, golden);
            if (exceeds(diff, threshold)) {
                // Dividing by 4 prints the difference in 8-bit scale, so 10 appears as 2 and
                // anything below 4 as 0; the threshold was applied to the undivided value. The
                // scan goes on, so every mismatch is logged.
                log_error_point(r1.left + j1, y1, diff, 4);
                ok = false;
            }
        }
    }

    // The release must match the way t2 was made: the caller's own mapping stays in place.
    if (buf2_mapped)
        zelvandp_test_common_destroy_tbuf_without_map(t2);
    else
        zelvandp_test_common_unmap(kfix->alloc, t2);
    zelvandp_test_common_unmap(kfix->alloc, t1);
    return ok;
}

// Pixels are stored row by row without gaps, so for a width of 10 the pixel at (1,2) of the
// rectangle goes to index 21. On -1 the array is unchanged.
int zelvandp_test_common_get_buf_pixels(zelvandp_kernel_test_fixture *kfix, zelvandp_buffer *buf,
                                        zelvandp_test_rect r, zelvandp_test_pixel *pixs,
                                        size_t n_pixs)
{
    if (!fits(r.left, r.width, buf->width) || !fits(r.top, r.height, buf->height)) {
        report::error("Rectangle exceeds buffer dimensions\n");
        return -1;
    }
    // The product is formed in size_t so that a large rectangle cannot wrap to a small count and
    // overrun the array.
    if (!pixs || size_t(r.width) * r.height > n_pixs) {
        report::error("Pixel array too small for %ux%u pixels\n", r.width, r.height);
        return -1;
    }
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(kfix->alloc, buf);
    if (!tbuf)
        return -1;
    for (uint32_t y = 0; y < r.height; ++y)
        for (uint32_t x = 0; x < r.width; ++x) {
            zelvandp_test_pixel &p = pixs[size_t(y) * r.width + x];
            // Cleared first, so that a component the accessor does not set reads 0 instead of the
            // caller's old data.
            p = {};
            zelvandp_pixel_access_get_pixel(tbuf, r.left + x, r.top + y, &p);
        }
    zelvandp_test_common_unmap(kfix->alloc, tbuf);
    return 0;
}

// The caller must have mapped `buf` and must keep it mapped while the result is in use; release it
// with zelvandp_test_common_destroy_tbuf_without_map.
zelvandp_test_buffer *zelvandp_test_common_create_tbuf_without_map(const zelvandp_buffer *buf)
{
    auto *tbuf = new (std::nothrow) zelvandp_test_buffer{};
    if (!tbuf)
        return nullptr;
    // The copy shares the plane memory, and it must be made before the context, which is built on
    // the copy and not on the caller's structure.
    tbuf->buf = *buf;
    tbuf->ctx = zelvandp_pixel_access_ctx_new(&tbuf->buf);
    if (!tbuf->ctx) {
        delete tbuf;
        return nullptr;
    }
    return tbuf;
}

void zelvandp_test_common_destroy_tbuf_without_map(zelvandp_test_buffer *tbuf)
{
    if (!tbuf)
        return;
    // The context goes first because it was created on the buffer inside tbuf. The pixel memory
    // itself is not unmapped.
    zelvandp_pixel_access_ctx_delete(tbuf->ctx);
    delete tbuf;
}

// The size is counted from the plane's base address and therefore includes its offset.
size_t zelvandp_test_common_plane_size(const zelvandp_buffer *buf, int i)
{
    const zelvandp_color_plane_t &p = buf->planes[i];
    // Plane 0 has full height and the others are reduced by the vertical subsampling: height 1080
    // with factor 2, pitch 1920 and offset 0 gives 540 rows, or 1036800 bytes.
    const size_t rows =
        i == 0 ? buf->height : buf->height / zelvandp_pixel_format_vert_chroma_subsampling(buf->format);
    return p.offset + size_t(p.pitch) * rows;
}
