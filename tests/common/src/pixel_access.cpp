// Pixel access per memory format: packed pixels, planar 8-bit YUV in one, two or
// three planes, P010, and the 2x2-block X0L2/X0L0 formats.
#include "zelvandp_test_common_pixel_access.h"

#include "pixel_layout.h"
#include "zelvandp_pixel_format.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

namespace
{

// Reads, writes and fills test pixels in mapped buffers, with components held as 10-bit values
// whatever the format's depth. zelvandp_pixel_access_ctx_new asks choose_class for an init
// function, which stores its state in ctx->priv and sets the callbacks that the public calls
// forward to. The planar and P010 states keep plane addresses taken at creation, so the buffer
// must be mapped first and stay at that address; the packed and block classes work out addresses
// from tbuf->buf on each call. row_layout_of describes the same layouts as byte runs, so it must
// change together with the init functions.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    // The first character lands in the lowest byte, so 'X', 'R', '2', '4' gives 0x34325258. The
    // casts through uint8_t keep a negative char from sign-extending over the other bytes.
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t kXYUV = fourcc('X', 'Y', 'U', 'V');
constexpr uint32_t kXV30 = fourcc('X', 'V', '3', '0');
constexpr uint32_t kX0L2 = fourcc('X', '0', 'L', '2');
constexpr uint32_t kX0L0 = fourcc('X', '0', 'L', '0');
constexpr uint32_t kP010 = fourcc('P', '0', '1', '0');

// Formats that keep V (Cr) before U (Cb) in memory.
constexpr uint32_t kSwappedChroma[] = {
    fourcc('Y', 'V', '1', '1'), fourcc('N', 'V', '2', '1'), fourcc('Y', 'V', '1', '2'),
    fourcc('Y', 'V', '2', '4'), fourcc('Y', 'V', '1', '6'), fourcc('Y', 'V', 'U', '9'),
};

bool swaps_chroma(uint32_t format)
{
    return std::find(std::begin(kSwappedChroma), std::end(kSwappedChroma), format) !=
           std::end(kSwappedChroma);
}

uint8_t *plane_base(const zelvandp_buffer &buf, int i)
{
    return static_cast<uint8_t *>(buf.planes[i].vaddr) + buf.planes[i].offset;
}

// --- packed pixels ---------------------------------------------------------------------

// The table row and the pixel size, looked up once per context.
struct np_state {
    const non_planar_format_descriptor *desc;
    uint32_t cpp;   // bytes from one pixel to the next
    uint32_t bytes; // bytes of the pixel word stored
};

const np_state &np(const zelvandp_test_buffer *tbuf)
{
    return *static_cast<const np_state *>(tbuf->ctx->priv);
}

uint8_t *np_pixel(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y)
{
    const zelvandp_buffer &b = tbuf->buf;
    return plane_base(b, 0) + size_t(b.planes[0].pitch) * y + size_t(np(tbuf).cpp) * x;
}

void np_set(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel value)
{
    const np_state &st = np(tbuf);
    const uint32_t word = zelvandp::test_common::pack_pixel(*st.desc, value);
    uint8_t *p = np_pixel(tbuf, x, y);
    // Bytes go out lowest first, whatever the host's byte order, and one at a time, so a 3-byte
    // pixel needs no alignment and leaves the next pixel alone.
    for (unsigned i = 0; i < st.bytes; ++i)
        p[i] = uint8_t(word >> (8 * i));
}

// Components that the format lacks come back as 0, and bits cut by np_set are not restored: 1023
// stored in 8 bits reads as 255 << 2 = 1020.
void np_get(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel *value)
{
    const np_state &st = np(tbuf);
    const uint8_t *p = np_pixel(tbuf, x, y);
    uint32_t word = 0;
    for (unsigned i = 0; i < st.bytes; ++i)
        word |= uint32_t(p[i]) << (8 * i);
    *value = zelvandp::test_common::unpack_pixel(*st.desc, word);
}

void np_fill(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value)
{
    // Without this check a rectangle of height 0 would still have its top row written by the loop
    // below.
    if (r.width == 0 || r.height == 0)
        return;
    for (uint32_t x = r.left; x < r.left + r.width; ++x)
        np_set(tbuf, x, r.top, value);
    const uint8_t *first = np_pixel(tbuf, r.left, r.top);
    const size_t row_bytes = size_t(r.width) * np(tbuf).cpp;
    for (uint32_t y = r.top + 1; y < r.top + r.height; ++y)
        std::memcpy(np_pixel(tbuf, r.left, y), first, row_bytes);
}

// --- planar 8-bit YUV ------------------------------------------------------------------

struct planar_format_descriptor {
    uint32_t hsub, vsub;
    uint32_t y_stride, u_stride, v_stride;
    // Bytes from one sample to the next of the same component, which can exceed the sample's own
    // size: interleaved planes step over the other components.
    uint8_t chroma_cpp, luma_cpp;
    uint8_t *y_ptr, *u_ptr, *v_ptr;
};

planar_format_descriptor &pl_desc(zelvandp_test_buffer *tbuf)
{
    return *static_cast<planar_format_descriptor *>(tbuf->ctx->priv);
}

// A pixel carries chroma when it is the top-left one of its subsampling group: in 4:2:0, (2, 4)
// does and (3, 4) does not. planar_init rejects zero divisors, for which the remainders would be
// undefined.
bool on_grid(uint32_t x, uint32_t y, uint32_t hsub, uint32_t vsub)
{
    return x % hsub == 0 && y % vsub == 0;
}

void pl_set(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel value)
{
    const planar_format_descriptor &d = pl_desc(tbuf);
    d.y_ptr[size_t(d.y_stride) * y + size_t(d.luma_cpp) * x] = uint8_t(value.comp[0] >> 2);
    if (!on_grid(x, y, d.hsub, d.vsub))
        return;
    // In YUYV, with 4 bytes per chroma step, x = 6 gives column 12, the start of the fourth pixel
    // pair; u_ptr and v_ptr already include the place within the pair.
    const size_t column = size_t(d.chroma_cpp) * (x / d.hsub);
    d.u_ptr[size_t(d.u_stride) * (y / d.vsub) + column] = uint8_t(value.comp[1] >> 2);
    d.v_ptr[size_t(d.v_stride) * (y / d.vsub) + column] = uint8_t(value.comp[2] >> 2);
}

void pl_get(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel *value)
{
    const planar_format_descriptor &d = pl_desc(tbuf);
    value->comp[0] = uint16_t(d.y_ptr[size_t(d.y_stride) * y + size_t(d.luma_cpp) * x] * 4);
    // An off-grid pixel reports zero chroma instead of its group's shared sample, so these zeros
    // are not stored values. comp[3] is left as the caller had it.
    value->comp[1] = value->comp[2] = 0;
    if (!on_grid(x, y, d.hsub, d.vsub))
        return;
    const size_t column = size_t(d.chroma_cpp) * (x / d.hsub);
    value->comp[1] = uint16_t(d.u_ptr[size_t(d.u_stride) * (y / d.vsub) + column] * 4);
    value->comp[2] = uint16_t(d.v_ptr[size_t(d.v_stride) * (y / d.vsub) + column] * 4);
}

// Copies the first row of a rectangle of `sample` bytes per sample down its rows.
void copy_first_row(uint8_t *base, uint32_t pitch, uint32_t top, uint32_t left, uint32_t width,
                    uint32_t height, uint32_t sample)
{
    const uint8_t *first = base + size_t(pitch) * top + size_t(sample) * left;
    for (uint32_t y = top + 1; y < top + height; ++y)
        std::memcpy(base + size_t(pitch) * y + size_t(sample) * left, first,
                    size_t(width) * sample);
}

// Writes the top row through pl_set, then repeats the bytes of each memory plane downward. Going
// by plane instead of by component means that interleaved or swapped chroma needs no special case.
// The chroma copies rely on a rectangle that starts on the chroma grid and spans whole groups.
void pl_fill(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value)
{
    if (r.width == 0 || r.height == 0)
        return;
    for (uint32_t x = r.left; x < r.left + r.width; ++x)
        pl_set(tbuf, x, r.top, value);
    const planar_format_descriptor &d = pl_desc(tbuf);
    const zelvandp_buffer &b = tbuf->buf;
    for (uint32_t i = 0; i < b.n_planes; ++i) {
        // Plane 0 steps by luma_cpp, which in a one-plane format spans the interleaved chroma too:
        // YUYV has two bytes per pixel, so a copied row brings U and V along.
        if (i == 0) {
            copy_first_row(plane_base(b, 0), b.planes[0].pitch, r.top, r.left, r.width, r.height,
                           d.luma_cpp);
            continue;
        }
        // A 4:2:0 fill of 240 rows from row 0 copies chroma row 0 to rows 1 to 119.
        copy_first_row(plane_base(b, i), b.planes[i].pitch, r.top / d.vsub, r.left / d.hsub,
                       r.width / d.hsub, r.height / d.vsub, d.chroma_cpp);
    }
}

// Position of `c` among the fourcc's characters; 0 when absent.
unsigned char_position(uint32_t format, char c)
{
    // Characters are read from the low byte up, as fourcc packed them. For one-plane formats the
    // index doubles as a byte offset: YUYV gives Y 0, U 1 and V 3.
    for (unsigned i = 0; i < 4; ++i)
        if (char(format >> (8 * i)) == c)
            return i;
    return 0;
}

bool planar_init(zelvandp_buffer_ctx *ctx, const zelvandp_buffer &b)
{
    // The unique_ptr frees the descriptor on the early returns; release() hands it to the context
    // once nothing can fail any more.
    auto d = std::unique_ptr<planar_format_descriptor>(new (std::nothrow)
                                                           planar_format_descriptor{});
    if (!d)
        return false;
    d->hsub = zelvandp_pixel_format_horz_chroma_subsampling(b.format);
    d->vsub = zelvandp_pixel_format_vert_chroma_subsampling(b.format);
    d->y_stride = b.planes[0].pitch;
    d->luma_cpp = zelvandp_pixel_format_plane_cpp(b.format, 0);
    switch (b.n_planes) {
    case 1:
        d->chroma_cpp = uint8_t(d->luma_cpp * d->hsub);
        d->y_ptr = plane_base(b, 0) + char_position(b.format, 'Y');
        d->u_ptr = plane_base(b, 0) + char_position(b.format, 'U');
        d->v_ptr = plane_base(b, 0) + char_position(b.format, 'V');
        d->u_stride = d->v_stride = b.planes[0].pitch;
        break;
    case 2:
        d->y_ptr = plane_base(b, 0);
        d->chroma_cpp = zelvandp_pixel_format_plane_cpp(b.format, 1);
        d->u_ptr = plane_base(b, 1);
        d->v_ptr = d->u_ptr + 1;
        d->u_stride = d->v_stride = b.planes[1].pitch;
        break;
    case 3:
        d->y_ptr = plane_base(b, 0);
        d->chroma_cpp = zelvandp_pixel_format_plane_cpp(b.format, 1);
        d->u_ptr = plane_base(b, 1);
        d->u_stride = b.planes[1].pitch;
        d->v_ptr = plane_base(b, 2);
        d->v_stride = b.planes[2].pitch;
        break;
    default:
        return false;
    }
    // A format this class cannot address (no bytes per sample) gets no context.
    if (d->luma_cpp == 0 || d->chroma_cpp == 0 || d->hsub == 0 || d->vsub == 0)
        return false;
    // One swap serves both NV21, where the pointers differ by a byte, and YV12, where pointers and
    // strides belong to separate planes. One-plane formats must stay out of kSwappedChroma, since
    // their letters already gave the order.
    if (swaps_chroma(b.format)) {
        std::swap(d->u_ptr, d->v_ptr);
        std::swap(d->u_stride, d->v_stride);
    }
    ctx->priv = d.release();
    ctx->terminate = [](zelvandp_buffer_ctx *c) {
        delete static_cast<planar_format_descriptor *>(c->priv);
    };
    ctx->set_pixel = pl_set;
    ctx->get_pixel = pl_get;
    ctx->fillrect = pl_fill;
    return true;
}

// --- P010 ------------------------------------------------------------------------------

struct p010_context {
    uint8_t *y_ptr, *u_ptr, *v_ptr;
};

p010_context &p010(zelvandp_test_buffer *tbuf)
{
    return *static_cast<p010_context *>(tbuf->ctx->priv);
}

void put_msb10(uint8_t *p, uint16_t v)
{
    // The ten bits sit at the top of a little-endian 16-bit word with the low six zero: 1023
    // becomes 0xFFC0, stored as C0 FF.
    const uint16_t word = uint16_t((v & 1023) << 6);
    p[0] = uint8_t(word);
    p[1] = uint8_t(word >> 8);
}

uint16_t get_msb10(const uint8_t *p)
{
    return uint16_t(p[1] << 2 | p[0] >> 6);
}

void p010_set(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel value)
{
    const p010_context &c = p010(tbuf);
    put_msb10(c.y_ptr + size_t(tbuf->buf.planes[0].pitch) * y + 2 * size_t(x), value.comp[0]);
    if (x % 2 || y % 2)
        return;
    // A U and V pair takes 4 bytes and serves a 2x2 group: pixel (6, 4) has its pair 12 bytes into
    // chroma row 2.
    const size_t at = size_t(tbuf->buf.planes[1].pitch) * (y / 2) + 4 * size_t(x / 2);
    put_msb10(c.u_ptr + at, value.comp[1]);
    put_msb10(c.v_ptr + at, value.comp[2]);
}

void p010_get(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel *value)
{
    const p010_context &c = p010(tbuf);
    value->comp[0] = get_msb10(c.y_ptr + size_t(tbuf->buf.planes[0].pitch) * y + 2 * size_t(x));
    value->comp[1] = value->comp[2] = 0;
    if (x % 2 || y % 2)
        return;
    const size_t at = size_t(tbuf->buf.planes[1].pitch) * (y / 2) + 4 * size_t(x / 2);
    value->comp[1] = get_msb10(c.u_ptr + at);
    value->comp[2] = get_msb10(c.v_ptr + at);
}

bool p010_init(zelvandp_buffer_ctx *ctx, const zelvandp_buffer &b)
{
    if (b.n_planes != 2)
        return false;
    auto *c = new (std::nothrow) p010_context{};
    if (!c)
        return false;
    // Planes are addressed from vaddr plus offset, as every other class does.
    c->y_ptr = plane_base(b, 0);
    c->u_ptr = plane_base(b, 1);
    c->v_ptr = c->u_ptr + 2;
    ctx->priv = c;
    ctx->terminate = [](zelvandp_buffer_ctx *x) { delete static_cast<p010_context *>(x->priv); };
    // No fillrect is set here, so zelvandp_pixel_access_ctx_new installs default_fill, which goes
    // through p010_set.
    ctx->set_pixel = p010_set;
    ctx->get_pixel = p010_get;
    return true;
}

// --- X0L2 / X0L0 2x2 blocks ------------------------------------------------------------

uint16_t block_mask(zelvandp_test_buffer *tbuf)
{
    return *static_cast<uint16_t *>(tbuf->ctx->priv);
}

// Finds the 8-byte word shared by a 2x2 block; its four pixels get the same address. Pixel (5, 3)
// is in block column 2 of block row 1, so 16 bytes into that block row.
uint8_t *block_at(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y)
{
    const zelvandp_buffer &b = tbuf->buf;
    const size_t tile = size_t(zelvandp_pixel_format_tile_size(b.format));
    return plane_base(b, 0) + size_t(b.planes[0].pitch) * tile * (y / 2) + 8 * size_t(x / 2);
}

// Assembles the word byte by byte, so the bit positions below hold on any host byte order and at
// any alignment.
uint64_t load64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void store64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Luma starts at bit 0, 20, 32 or 52 for (0, 0), (1, 0), (0, 1) and (1, 1).
constexpr unsigned y_bit(uint32_t x, uint32_t y)
{
    return (x & 1) * 20 + (y & 1) * 32;
}

// The four flags take bits 30, 31, 62 and 63, clear of the 10-bit luma and chroma fields, so
// put_field on those fields leaves them alone.
constexpr unsigned flag_bit(uint32_t x, uint32_t y)
{
    return (x & 1 ? 62 : 30) + (y & 1);
}

constexpr unsigned kUBit = 10, kVBit = 42;
constexpr uint64_t kField = 1023;

uint64_t put_field(uint64_t word, unsigned bit, uint64_t v)
{
    return (word & ~(kField << bit)) | (v & kField) << bit;
}

void block_set(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel value)
{
    const uint16_t mask = block_mask(tbuf);
    uint8_t *p = block_at(tbuf, x, y);
    // The word also holds the other three pixels of the block, which must survive, hence the load
    // before the store. With the X0L0 mask of 1020, a value of 1023 is stored as 1020.
    uint64_t word = put_field(load64(p), y_bit(x, y), value.comp[0] & mask);
    word |= uint64_t(1) << flag_bit(x, y);
    if (x % 2 == 0 && y % 2 == 0) {
        word = put_field(word, kUBit, value.comp[1] & mask);
        word = put_field(word, kVBit, value.comp[2] & mask);
    }
    store64(p, word);
}

void block_get(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y, zelvandp_test_pixel *value)
{
    const uint16_t mask = block_mask(tbuf);
    const uint64_t word = load64(block_at(tbuf, x, y));
    value->comp[0] = uint16_t((word >> y_bit(x, y)) & mask);
    value->comp[3] = (word >> flag_bit(x, y)) & 1 ? mask : 0;
    const bool chroma = x % 2 == 0 && y % 2 == 0;
    value->comp[1] = chroma ? uint16_t((word >> kUBit) & mask) : 0;
    value->comp[2] = chroma ? uint16_t((word >> kVBit) & mask) : 0;
}

// Writes complete blocks without reading them, so a rectangle needs even edges: each store
// replaces four pixels together with their shared chroma and flags.
void block_fill(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value)
{
    // Held in 64 bits so that the values below can be shifted past bit 31.
    const uint64_t mask = block_mask(tbuf);
    const uint64_t y = value.comp[0] & mask;
    uint64_t word = y | y << 20 | y << 32 | y << 52;
    word |= (value.comp[1] & mask) << kUBit | (value.comp[2] & mask) << kVBit;
    word |= uint64_t(1) << 30 | uint64_t(1) << 31 | uint64_t(1) << 62 | uint64_t(1) << 63;
    for (uint32_t row = r.top; row < r.top + r.height; row += 2)
        for (uint32_t col = r.left; col < r.left + r.width; col += 2)
            store64(block_at(tbuf, col, row), word);
}

bool block_init(zelvandp_buffer_ctx *ctx, const zelvandp_buffer &b)
{
    auto *mask = new (std::nothrow) uint16_t(b.format == kX0L2 ? 1023 : 1020);
    if (!mask)
        return false;
    ctx->priv = mask;
    ctx->terminate = [](zelvandp_buffer_ctx *c) { delete static_cast<uint16_t *>(c->priv); };
    ctx->set_pixel = block_set;
    ctx->get_pixel = block_get;
    ctx->fillrect = block_fill;
    return true;
}

bool non_planar_init(zelvandp_buffer_ctx *ctx, const zelvandp_buffer &b)
{
    const non_planar_format_descriptor *d = zelvandp::test_common::find_non_planar(b.format);
    const uint32_t cpp = zelvandp_pixel_format_plane_cpp(b.format, 0);
    // The packed class steps by whole bytes per pixel.
    if (!d || cpp == 0)
        return false;
    auto *st = new (std::nothrow) np_state{d, cpp, zelvandp_pixel_format_bpp(b.format) / 8u};
    if (!st)
        return false;
    ctx->priv = st;
    ctx->terminate = [](zelvandp_buffer_ctx *c) { delete static_cast<np_state *>(c->priv); };
    ctx->set_pixel = np_set;
    ctx->get_pixel = np_get;
    ctx->fillrect = np_fill;
    return true;
}

void default_fill(zelvandp_test_buffer *tbuf, zelvandp_test_rect r, zelvandp_test_pixel value)
{
    for (uint32_t y = r.top; y < r.top + r.height; ++y)
        for (uint32_t x = r.left; x < r.left + r.width; ++x)
            tbuf->ctx->set_pixel(tbuf, x, y, value);
}

using class_init = bool (*)(zelvandp_buffer_ctx *, const zelvandp_buffer &);

// Order matters: the named formats are picked before the general YUV test, so they get their own
// layout whatever that test answers. swaps_chroma sends its formats to the planar class even if
// the YUV test says no.
class_init choose_class(uint32_t format)
{
    if (format == kXYUV || format == kXV30)
        return non_planar_init;
    if (format == kX0L2 || format == kX0L0)
        return block_init;
    if (format == kP010)
        return p010_init;
    if (zelvandp_pixel_format_is_yuv(format) || swaps_chroma(format))
        return planar_init;
    return non_planar_init;
}

} // namespace

// clang-format off
const non_planar_format_descriptor non_planar_formats[] = {
    {fourcc('A', 'R', '3', '0'), {10, 10, 10, 2}, {20, 10, 0, 30}},
    {fourcc('A', 'B', '3', '0'), {10, 10, 10, 2}, {0, 10, 20, 30}},
    {fourcc('R', 'A', '3', '0'), {10, 10, 10, 2}, {22, 12, 2, 0}},
    {fourcc('B', 'A', '3', '0'), {10, 10, 10, 2}, {2, 12, 22, 0}},
    {fourcc('A', 'R', '2', '4'), {8, 8, 8, 8}, {16, 8, 0, 24}},
    {fourcc('A', 'B', '2', '4'), {8, 8, 8, 8}, {0, 8, 16, 24}},
    {fourcc('R', 'A', '2', '4'), {8, 8, 8, 8}, {24, 16, 8, 0}},
    {fourcc('B', 'A', '2', '4'), {8, 8, 8, 8}, {8, 16, 24, 0}},
    {fourcc('X', 'R', '2', '4'), {8, 8, 8, 0}, {16, 8, 0, 24}},
    {fourcc('X', 'B', '2', '4'), {8, 8, 8, 0}, {0, 8, 16, 24}},
    {fourcc('R', 'X', '2', '4'), {8, 8, 8, 0}, {24, 16, 8, 0}},
    {fourcc('B', 'X', '2', '4'), {8, 8, 8, 0}, {8, 16, 24, 0}},
    {fourcc('R', 'G', '2', '4'), {8, 8, 8, 0}, {16, 8, 0, 0}},
    {fourcc('B', 'G', '2', '4'), {8, 8, 8, 0}, {0, 8, 16, 0}},
    {fourcc('R', '8', ' ', ' '), {0, 0, 0, 8}, {0, 0, 0, 0}},
    {fourcc('R', 'A', '1', '5'), {5, 5, 5, 1}, {11, 6, 1, 0}},
    {fourcc('A', 'B', '1', '5'), {5, 5, 5, 1}, {0, 5, 10, 15}},
    {fourcc('R', 'G', '1', '6'), {5, 6, 5, 0}, {11, 5, 0, 0}},
    {fourcc('B', 'G', '1', '6'), {5, 6, 5, 0}, {0, 5, 11, 0}},
    {fourcc('X', 'Y', 'U', 'V'), {8, 8, 8, 0}, {16, 8, 0, 0}},
    {fourcc('X', 'V', '3', '0'), {10, 10, 10, 0}, {10, 0, 20, 0}},
    {0, {0, 0, 0, 0}, {0, 0, 0, 0}},
};
// clang-format on

namespace zelvandp::test_common
{

// NV12, for example, yields a run of 1 pixel in 1 byte on plane 0 and a run of 2 pixels in 2 bytes
// on plane 1, read on even rows; the period is then 2. The block formats match no branch and
// return false.
bool row_layout_of(const zelvandp_buffer &b, row_layout &out)
{
    const class_init access = choose_class(b.format);
    const uint32_t hsub = zelvandp_pixel_format_horz_chroma_subsampling(b.format);
    const uint32_t vsub = zelvandp_pixel_format_vert_chroma_subsampling(b.format);
    const uint32_t cpp0 = zelvandp_pixel_format_plane_cpp(b.format, 0);
    const uint32_t cpp1 = zelvandp_pixel_format_plane_cpp(b.format, 1);
    out = {};
    if (access == non_planar_init && cpp0 != 0) {
        out.runs = 1;
        out.run[0] = {0, 1, cpp0, 1};
    } else if (access == p010_init && b.n_planes == 2) {
        out.runs = 2;
        out.run[0] = {0, 1, 2, 1};
        out.run[1] = {1, 2, 4, 2};
    } else if (access == planar_init && cpp0 != 0 && hsub != 0 && vsub != 0) {
        // As the planar class addresses them: one plane holds every sample of a pixel
        // pair, two or three planes hold luma and then chroma groups.
        if (b.n_planes == 1 && vsub == 1) {
            out.runs = 1;
            out.run[0] = {0, hsub, cpp0 * hsub, 1};
        } else if ((b.n_planes == 2 || b.n_planes == 3) && cpp1 != 0) {
            out.runs = b.n_planes;
            out.run[0] = {0, 1, cpp0, 1};
            for (uint32_t i = 1; i < b.n_planes; ++i)
                out.run[i] = {i, hsub, cpp1, vsub};
        }
    }
    out.period = 1;
    for (uint32_t i = 0; i < out.runs; ++i)
        out.period = std::lcm(out.period, out.run[i].pixels);
    return out.runs != 0;
}

const non_planar_format_descriptor *find_non_planar(uint32_t format)
{
    // The table ends with a row whose format is 0, which stops the walk, so new rows must go
    // before it.
    for (const non_planar_format_descriptor *d = non_planar_formats; d->format; ++d)
        if (d->format == format)
            return d;
    return nullptr;
}

} // namespace zelvandp::test_common

// The caller owns the result and releases it with zelvandp_pixel_access_ctx_delete. Null means no
// buffer, a format that cannot be addressed or a failed allocation.
zelvandp_buffer_ctx *zelvandp_pixel_access_ctx_new(const zelvandp_buffer *buf)
{
    // AFBC data and formats that exist only inside AFBC have no addressable pixels.
    if (!buf || (buf->flags & ZELVANDP_BUFFER_FLAG_AFBC) ||
        zelvandp_pixel_format_is_compressed(buf->format))
        return nullptr;
    // Value-initialised, so callbacks that a class leaves out are null, which the fillrect test
    // below depends on.
    auto *ctx = new (std::nothrow) zelvandp_buffer_ctx{};
    if (!ctx)
        return nullptr;
    // The init functions set priv only once they can no longer fail, so a failed one leaves
    // nothing for terminate to free and a plain delete is enough.
    if (!choose_class(buf->format)(ctx, *buf)) {
        delete ctx;
        return nullptr;
    }
    if (!ctx->fillrect)
        ctx->fillrect = default_fill;
    return ctx;
}

void zelvandp_pixel_access_ctx_delete(zelvandp_buffer_ctx *ctx)
{
    if (!ctx)
        return;
    // Must come before the delete, as terminate reads priv from the context.
    if (ctx->terminate)
        ctx->terminate(ctx);
    delete ctx;
}

void zelvandp_pixel_access_set_pixel(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y,
                                     zelvandp_test_pixel value)
{
    tbuf->ctx->set_pixel(tbuf, x, y, value);
}

void zelvandp_pixel_access_get_pixel(zelvandp_test_buffer *tbuf, uint32_t x, uint32_t y,
                                     zelvandp_test_pixel *value)
{
    tbuf->ctx->get_pixel(tbuf, x, y, value);
}

void zelvandp_pixel_access_fillrect(zelvandp_test_buffer *tbuf, zelvandp_test_rect r,
                                    zelvandp_test_pixel value)
{
    tbuf->ctx->fillrect(tbuf, r, value);
}

// Going from 8 to 10 bits turns 255 into 1020, and going back gives 255 again. Widening fills with
// zero bits, so full scale does not map to full scale.
uint32_t zelvandp_pixel_access_depth_convert(uint8_t from, uint8_t to, uint32_t value)
{
    // Shifting a 32-bit value by 32 or more is undefined, so such distances give 0 directly; the
    // return below avoids the same shift when building its mask.
    if (to > from)
        value = to - from >= 32 ? 0 : value << (to - from);
    else if (to < from)
        value = from - to >= 32 ? 0 : value >> (from - to);
    return to >= 32 ? value : value & ((uint32_t(1) << to) - 1);
}
