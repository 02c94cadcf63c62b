// Layers compressed into AFBC through the AEU.
#include "zelvan_aeu_client.h"

#include "aeu_fourcc.h"
#include "zelvandp_pixel_format.h"

#include <cstdio>

namespace
{

using vesk_aeu::fourcc;

// Several channel orders share one compressed format: AR24, AB24, RA24 and BA24 all become AB24,
// while their X variants, which carry no alpha, become BG24. Each source appears once, so the
// order of the rows does not matter.
constexpr struct {
    uint32_t source;
    uint32_t afbc;
} FORMAT_MAP[] = {
    {fourcc("AR24"), fourcc("AB24")}, {fourcc("AB24"), fourcc("AB24")},
    {fourcc("RA24"), fourcc("AB24")}, {fourcc("BA24"), fourcc("AB24")},
    {fourcc("XR24"), fourcc("BG24")}, {fourcc("XB24"), fourcc("BG24")},
    {fourcc("RX24"), fourcc("BG24")}, {fourcc("BX24"), fourcc("BG24")},
    {fourcc("AR30"), fourcc("AB30")}, {fourcc("AB30"), fourcc("AB30")},
    {fourcc("RA30"), fourcc("AB30")}, {fourcc("BA30"), fourcc("AB30")},
    {fourcc("RA15"), fourcc("AB15")}, {fourcc("AB15"), fourcc("AB15")},
    {fourcc("RG16"), fourcc("BG16")}, {fourcc("BG16"), fourcc("BG16")},
    {fourcc("YUYV"), fourcc("YUYV")}, {fourcc("UYVY"), fourcc("YUYV")},
    {fourcc("NV12"), fourcc("YU08")}, {fourcc("YU12"), fourcc("YU08")},
    {fourcc("P010"), fourcc("YU10")},
};
// Adding or removing a row means changing this count too.
static_assert(std::size(FORMAT_MAP) == 21);

uint32_t align128(uint32_t v)
{
    return (v + 127) / 128 * 128;
}

// The V4L2 view of a buffer's first planes.
vesk_aeu::ZelvanAeuBuf *describe(const zelvandp_buffer *b, uint32_t flags, int direction)
{
    // Planes the buffer lacks keep descriptor -1 and zero sizes, so no stray 0 is read as an open
    // file.
    int fds[ZELVANDP_MAX_PLANES] = {-1, -1, -1, -1};
    uint32_t offsets[ZELVANDP_MAX_PLANES] = {}, sizes[ZELVANDP_MAX_PLANES] = {},
             pitches[ZELVANDP_MAX_PLANES] = {};
    for (uint32_t i = 0; i < b->n_planes && i < ZELVANDP_MAX_PLANES; i++) {
        fds[i] = b->planes[i].fd;
        offsets[i] = b->planes[i].offset;
        sizes[i] = b->planes[i].size;
        pitches[i] = b->planes[i].pitch;
    }
    // Index 0 is only a start value; addIdxToBuf writes the real one before queueing. The caller
    // deletes the object.
    return new vesk_aeu::ZelvanAeuBuf(b->format, static_cast<int>(b->width),
                                      static_cast<int>(b->height), fds, flags, offsets, sizes,
                                      pitches, direction, 0);
}

} // namespace

// 0 doubles as "no compressed form", which zelvan_aeu_compress_layer checks before it allocates.
uint32_t zelvan_aeu_get_output_format(uint32_t input_format)
{
    for (const auto &m : FORMAT_MAP)
        if (m.source == input_format)
            return m.afbc;
    return 0;
}

int zelvan_aeu_compress(const zelvandp_buffer *in_buf, const zelvandp_buffer *out_buf)
{
    // The source's planes must be the ones the driver expects for its format.
    if (vesk_aeu::ZelvanAeuBuf::getPlanesNum(in_buf->format) > in_buf->n_planes) {
        printf("AEU: the source has %u planes, its format needs %u.\n", in_buf->n_planes,
               vesk_aeu::ZelvanAeuBuf::getPlanesNum(in_buf->format));
        return -1;
    }
    // The source is described without flags and so keeps its plain size; the destination's AFBC
    // flag makes the constructor compute the 128-aligned size that the capture format uses.
    vesk_aeu::ZelvanAeuBuf *in = describe(in_buf, 0, 0);
    vesk_aeu::ZelvanAeuBuf *out = describe(out_buf, out_buf->flags, 1);
    const int ret = vesk_aeu::zelvan_aeu_compress(in, out);
    delete in;
    delete out;
    return ret;
}

// Builds the compressed copy in a separate buffer and swaps it in only after the job has
// succeeded, so each failure path leaves the source untouched.
int zelvan_aeu_compress_layer(const zelvandp_allocator *allocator, zelvandp_buffer *src_buffer)
{
    if (src_buffer->flags & ZELVANDP_BUFFER_FLAG_AFBC) {
        printf("AEU: the layer is already AFBC-compressed.\n");
        return -22;
    }
    zelvandp_buffer dst = {};
    for (auto &p : dst.planes)
        p.fd = -1;
    // The layer takes on this rounded size as well once it is replaced: 1920x1080 turns into
    // 1920x1152.
    dst.width = align128(src_buffer->width);
    dst.height = align128(src_buffer->height);
    dst.format = zelvan_aeu_get_output_format(src_buffer->format);
    dst.n_planes = 1;
    dst.flags = ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_TILED_HEADERS;
    // YTR is a colour transform for RGB data, so YUV sources go without it.
    if (!zelvandp_pixel_format_is_yuv(src_buffer->format))
        dst.flags |= ZELVANDP_BUFFER_FLAG_YTR;
    // The compressed image shows the same colours and keeps its protection.
    dst.flags |= src_buffer->flags & ZELVANDP_BUFFER_FLAG_PROTECTED;
    dst.data_space = src_buffer->data_space;
    // The format is tested first, so an unsupported source never reaches the allocator. Both cases
    // return -22.
    if (dst.format == 0 || allocator->alloc(allocator, &dst, 16) != 0)
        return -22;
    const int ret = zelvan_aeu_compress(src_buffer, &dst);
    if (ret != 0) {
        allocator->free(allocator, &dst);
        return ret;
    }
    // The old planes are released first, then the struct copy hands the new ones to the caller's
    // buffer. `dst` must not be freed after that.
    allocator->free(allocator, src_buffer);
    *src_buffer = dst;
    return 0;
}
