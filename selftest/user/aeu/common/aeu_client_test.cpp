// The AEU client's format map, plane counts and V4L2 buffer descriptions, and what
// a compression leaves behind when there is no encoder.
#include "zelvan_aeu_client.h"

#include "support/capture_output.h"
#include "support/memfd_allocator.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Packs the first character into the lowest byte: "AB24" becomes 0x34324241. The array reference
// takes only literals of four characters plus the terminator, so shorter codes need padding, as in
// "R8  ". The casts through uint8_t keep a negative char from spreading its sign into the upper
// bytes.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

using vesk_aeu::ZelvanAeuBuf;

// Records every buffer the allocator hands out, so the destination's description can
// be checked even though a failed job frees it again.
struct RecordingAllocator {
    MemfdAllocator memfd;
    zelvandp_allocator table;
    // Static because the table's callbacks capture nothing and have no instance to reach. Every
    // recorder shares this list, so use one at a time.
    static inline std::vector<zelvandp_buffer> allocated;

    RecordingAllocator()
    {
        table = *memfd.get();
        allocated.clear();
        // Declared first and assigned separately: an initialiser on a static would run only once
        // and leave later recorders calling the first one's destroyed allocator.
        static const zelvandp_allocator *inner;
        inner = memfd.get();
        // Each callback passes `inner` on in place of the table it was called through, so the
        // wrapped allocator gets its own object.
        table.alloc = [](const zelvandp_allocator *, zelvandp_buffer *b, uint32_t align) {
            const int ret = inner->alloc(inner, b, align);
            // Only successful allocations are recorded, as copies by value that stay readable
            // after the buffer is freed. The copies own no descriptors and must not be freed.
            if (ret == 0)
                allocated.push_back(*b);
            return ret;
        };
        table.free = [](const zelvandp_allocator *, zelvandp_buffer *b) { inner->free(inner, b); };
        table.mmap = [](const zelvandp_allocator *, zelvandp_buffer *b) { return inner->mmap(inner, b); };
        table.munmap = [](const zelvandp_allocator *, zelvandp_buffer *b) { inner->munmap(inner, b); };
    }
};

// Allocates a buffer that the caller must free through the same allocator. A failed allocation is
// reported with EXPECT, as ASSERT cannot be used in a function that returns a value.
zelvandp_buffer linear(const zelvandp_allocator *a, uint32_t w, uint32_t h, uint32_t format)
{
    zelvandp_buffer b = {};
    // Zero is a valid descriptor, so unused planes are marked with -1.
    for (auto &p : b.planes)
        p.fd = -1;
    buffer_init(&b, w, h, format, 0);
    EXPECT_EQ(a->alloc(a, &b, 64), 0);
    return b;
}

} // namespace

TEST(AeuClient, FormatMap)
{
    const struct {
        const char *in, *out;
    } map[] = {
        {"AR24", "AB24"}, {"AB24", "AB24"}, {"RA24", "AB24"}, {"BA24", "AB24"}, {"XR24", "BG24"},
        {"XB24", "BG24"}, {"RX24", "BG24"}, {"BX24", "BG24"}, {"AR30", "AB30"}, {"AB30", "AB30"},
        {"RA30", "AB30"}, {"BA30", "AB30"}, {"RA15", "AB15"}, {"AB15", "AB15"}, {"RG16", "BG16"},
        {"BG16", "BG16"}, {"YUYV", "YUYV"}, {"UYVY", "YUYV"}, {"NV12", "YU08"}, {"YU12", "YU08"},
        {"P010", "YU10"},
    };
    for (const auto &m : map) {
        uint32_t in, out;
        memcpy(&in, m.in, 4);
        memcpy(&out, m.out, 4);
        EXPECT_EQ(zelvan_aeu_get_output_format(in), out) << m.in;
        EXPECT_EQ(vesk_aeu::ZelvanAeuDev::getOutputFormat(in), out) << m.in;
    }
    // Unsupported codes map to 0. Flipping the lowest bit turns "AB24" into "@B24", a near miss
    // which shows that the first character counts too.
    for (uint32_t f : {fourcc("NV21"), fourcc("R8  "), fourcc("AB24") ^ 1u, 0u})
        EXPECT_EQ(zelvan_aeu_get_output_format(f), 0u);
}

// Plane counts do not depend on the format map: NV21 has two planes here although the map gives it
// no output format. Codes outside both lists, even 0, count as one plane.
TEST(AeuClient, PlaneCounts)
{
    for (auto f : {fourcc("P010"), fourcc("NV12"), fourcc("NV21"), fourcc("NV16"), fourcc("NV61")})
        EXPECT_EQ(ZelvanAeuBuf::getPlanesNum(f), 2u);
    for (auto f : {fourcc("YU11"), fourcc("YV11"), fourcc("YU12"), fourcc("YV12"), fourcc("YU16"),
                   fourcc("YV16"), fourcc("YU24"), fourcc("YV24"), fourcc("YUV9"), fourcc("YVU9")})
        EXPECT_EQ(ZelvanAeuBuf::getPlanesNum(f), 3u);
    for (auto f : {fourcc("AR24"), fourcc("YUYV"), fourcc("YU08"), 0u})
        EXPECT_EQ(ZelvanAeuBuf::getPlanesNum(f), 1u);
}

TEST(AeuClient, V4l2BufferDescriptions)
{
    // Plain numbers to be copied into the descriptions; the test opens no such descriptors.
    const int fds[3] = {7, 8, 9};
    const uint32_t offsets[3] = {0, 4096, 8192}, sizes[3] = {1000, 500, 250}, pitches[3] = {64, 32, 32};

    // The last two arguments are the direction (1 selects the capture queue, 0 the output queue)
    // and the buffer index. Both 100 and 50 round up to 128.
    const ZelvanAeuBuf dst(fourcc("AB24"), 100, 50, fds, 0x49, offsets, sizes, pitches, 1, 2);
    EXPECT_EQ(dst.mAlignedWidth, 128);
    EXPECT_EQ(dst.mAlignedHeight, 128);
    EXPECT_EQ(dst.mV4l2Buf.type, uint32_t(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(dst.mV4l2Buf.memory, uint32_t(V4L2_MEMORY_DMABUF));
    EXPECT_EQ(dst.mV4l2Buf.index, 2u);
    EXPECT_EQ(dst.mV4l2Buf.m.fd, 7);
    EXPECT_EQ(dst.mV4l2Buf.length, 1000u);
    EXPECT_EQ(dst.mV4l2Buf.bytesused, 1000u);

    const ZelvanAeuBuf src(fourcc("AR24"), 100, 50, fds, 0, offsets, sizes, pitches, 0, 0);
    EXPECT_EQ(src.mAlignedWidth, 0);
    EXPECT_EQ(src.mV4l2Buf.type, uint32_t(V4L2_BUF_TYPE_VIDEO_OUTPUT));
    EXPECT_EQ(src.mStride[0], 64u);

    // For a multi-planar buffer, `length` is the number of planes, not bytes, and the descriptors
    // and sizes move into `m.planes`. NV12 uses two, so the third entry of each array goes unused.
    const ZelvanAeuBuf nv12(fourcc("NV12"), 100, 50, fds, 0, offsets, sizes, pitches, 0, 0);
    EXPECT_EQ(nv12.mV4l2Buf.type, uint32_t(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE));
    ASSERT_EQ(nv12.mV4l2Buf.length, 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nv12.mV4l2Buf.m.planes[i].m.fd, fds[i]);
        EXPECT_EQ(nv12.mV4l2Buf.m.planes[i].length, sizes[i]);
        EXPECT_EQ(nv12.mV4l2Buf.m.planes[i].bytesused, sizes[i]);
        EXPECT_EQ(nv12.mV4l2Buf.m.planes[i].data_offset, offsets[i]);
    }
    EXPECT_EQ(nv12.mSize[1], 500u);
}

// Without an encoder the job fails: the layer keeps its source, the destination that
// was allocated for it (128-aligned, AFBC with the YUV transform for RGB, tiled
// headers, the source's data space and protection) is freed again.
TEST(AeuClient, AFailedJobKeepsTheSource)
{
    RecordingAllocator rec;
    const zelvandp_allocator *a = &rec.table;
    const struct {
        uint32_t format;
        uint32_t afbc;
        uint32_t flags;
    } cases[] = {
        {fourcc("AR24"), fourcc("AB24"), 0x49},
        {fourcc("NV12"), fourcc("YU08"), 0x41},
    };
    for (const auto &c : cases) {
        zelvandp_buffer src = linear(a, 100, 50, c.format);
        // Non-zero values, so that a destination whose data space was merely zeroed would fail the
        // comparison below.
        src.data_space.gamut = 8;
        src.data_space.gamma = 1;
        src.flags |= ZELVANDP_BUFFER_FLAG_PROTECTED;
        const zelvandp_buffer before = src;
        // The source came from the same recorder; without this its own record would be counted as
        // a destination.
        rec.allocated.clear();
        int ret = 0;
        const std::string out = captured([&] { ret = zelvan_aeu_compress_layer(a, &src); });
        EXPECT_LT(ret, 0);
        // This holds only on a machine without an encoder. The text must match the client's
        // message exactly, spelling included.
        EXPECT_NE(out.find("No valide aeu found, do nothing\n"), std::string::npos) << out;
        EXPECT_EQ(memcmp(&src, &before, sizeof(src)), 0);
        // ASSERT, because indexing an empty vector below would be undefined.
        ASSERT_EQ(rec.allocated.size(), 1u);
        const zelvandp_buffer &d = rec.allocated[0];
        EXPECT_EQ(d.width, 128u);
        EXPECT_EQ(d.height, 128u);
        EXPECT_EQ(d.format, c.afbc);
        EXPECT_EQ(d.flags, c.flags | ZELVANDP_BUFFER_FLAG_PROTECTED);
        EXPECT_EQ(d.data_space.value, before.data_space.value);
        // Only the source's planes are still live, which shows that the destination's were
        // released.
        EXPECT_EQ(rec.memfd.live_planes(), int(src.n_planes));
        a->free(a, &src);
    }
    EXPECT_EQ(rec.memfd.live_planes(), 0);
}

// These inputs are turned down with -22 (-EINVAL) before a destination is allocated, unlike the
// failed job above, which allocates one and frees it.
TEST(AeuClient, RefusesWhatCannotBeCompressed)
{
    RecordingAllocator rec;
    const zelvandp_allocator *a = &rec.table;
    zelvandp_buffer r8 = linear(a, 16, 16, fourcc("R8  "));
    const zelvandp_buffer before = r8;
    rec.allocated.clear();
    EXPECT_EQ(zelvan_aeu_compress_layer(a, &r8), -22);
    EXPECT_EQ(memcmp(&r8, &before, sizeof(r8)), 0);
    EXPECT_TRUE(rec.allocated.empty());
    a->free(a, &r8);

    // Described but never allocated, so there is nothing to free. AB24 is a format the map
    // accepts, which leaves the AFBC flag as the reason for the refusal.
    zelvandp_buffer afbc = {};
    buffer_init(&afbc, 16, 16, fourcc("AB24"), ZELVANDP_BUFFER_FLAG_AFBC);
    EXPECT_EQ(zelvan_aeu_compress_layer(a, &afbc), -22);
    EXPECT_TRUE(rec.allocated.empty());
    EXPECT_EQ(rec.memfd.live_planes(), 0);
}
