// The DMA-heap buffer manager on the board's system heap: sizes, strides, queue
// descriptions, indices and the AFBC dump files.
#include "ZelvanAeuBuf.h"
#include "afbc_image.h"
#include "zelvandp_pixel_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace
{

uint32_t fc(const char *s)
{
    return zelvandp_pixel_format_str_to_value(s);
}

class AeuBufferBoard : public testing::Test
{
protected:
    // googletest builds a new fixture per test, so each test starts with an empty manager and
    // indices from 0.
    ZelvanAeuBufDmaMgr mgr{1, 1, 32, 32, 32, 32, int(fc("RA24")), int(fc("RA24"))};
};

TEST_F(AeuBufferBoard, SourceBuffers)
{
    // Without an allocator every later step would fail, so the test stops here.
    ASSERT_NE(mgr.getAllocator(), nullptr);
    EXPECT_EQ(mgr.getBufType(), V4L2_MEMORY_DMABUF);
    struct Row {
        const char *fourcc;
        int w, h;
        uint32_t aw, ah, type;
        std::vector<uint32_t> sizes, strides;
    };
    // Sizes are stride times rows. RA24 at 33 wide is aligned to 36 pixels, 36 * 4 = 144 bytes,
    // times 33 rows. YU12 at 3x3 becomes 32x4: 32 * 4 = 128 for luma and 16 * 2 = 32 for each
    // chroma plane.
    const Row rows[] = {
        {"RA24", 32, 32, 32, 32, V4L2_BUF_TYPE_VIDEO_OUTPUT, {4096}, {128}},
        {"RA24", 33, 33, 36, 33, V4L2_BUF_TYPE_VIDEO_OUTPUT, {144 * 33}, {144}},
        {"YUYV", 32, 32, 32, 32, V4L2_BUF_TYPE_VIDEO_OUTPUT, {2048}, {64}},
        {"NV12", 32, 32, 32, 32, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {1024, 512}, {32, 32}},
        {"YU12", 3, 3, 32, 4, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {128, 32, 32}, {32, 16, 16}},
        {"P010", 32, 32, 32, 32, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {2048, 1024}, {64, 64}},
    };
    // Runs on across the formats: nothing is freed inside the loop, so the sixth buffer has index
    // 5.
    uint32_t index = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fourcc);
        ZelvanAeuBuf *b = mgr.allocBuf(r.w, r.h, int(fc(r.fourcc)), 0, 0);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->width, r.aw);
        EXPECT_EQ(b->height, r.ah);
        ASSERT_EQ(b->n_planes, r.sizes.size());
        EXPECT_EQ(b->v4l2Buf.type, r.type);
        EXPECT_EQ(b->v4l2Buf.memory, V4L2_MEMORY_DMABUF);
        EXPECT_EQ(b->v4l2Buf.index, index++);
        for (size_t i = 0; i < r.sizes.size(); ++i) {
            EXPECT_EQ(b->planes[i].size, r.sizes[i]) << i;
            EXPECT_EQ(b->stride[i], r.strides[i]) << i;
        }
        // In the single-plane V4L2 form, length is a byte count and the descriptor sits in the
        // buffer itself.
        if (b->n_planes == 1) {
            EXPECT_EQ(b->v4l2Buf.m.fd, b->planes[0].fd);
            EXPECT_EQ(b->v4l2Buf.length, r.sizes[0]);
            EXPECT_EQ(b->v4l2Buf.bytesused, r.sizes[0]);
        } else {
            // In the multi-plane form, length is the number of entries in m.planes. It is asserted
            // before the loop below indexes that array.
            ASSERT_EQ(b->v4l2Buf.length, b->n_planes);
            for (size_t i = 0; i < r.sizes.size(); ++i) {
                EXPECT_EQ(b->v4l2Buf.m.planes[i].m.fd, b->planes[i].fd);
                EXPECT_EQ(b->v4l2Buf.m.planes[i].length, r.sizes[i]);
                EXPECT_EQ(b->v4l2Buf.m.planes[i].bytesused, r.sizes[i]);
                EXPECT_EQ(b->v4l2Buf.m.planes[i].data_offset, 0u);
            }
        }
    }
    EXPECT_EQ(mgr.getSrcBufList().size(), std::size(rows));
    // The argument picks the side as in allocBuf: 0 for sources, 1 for destinations.
    EXPECT_EQ(mgr.freeBufs(0), 0);
    EXPECT_TRUE(mgr.getSrcBufList().empty());
}

TEST_F(AeuBufferBoard, DestinationBuffers)
{
    // `stored` is the format the buffer ends up with: with AFBC, NV12 becomes YU08 and P010
    // becomes YU10, both in one plane.
    struct Row {
        const char *fourcc, *stored;
        int flags;
        uint32_t aw, ah, size;
    };
    // AFBC sizes: headers of 16 bytes per 16x16 superblock rounded to 1024 (4096 when
    // tiled), then a slot per superblock (512 bytes for YU10, as the P010
    // references place their second superblock at 5120).
    const Row rows[] = {
        {"AB24", "AB24", 1, 128, 32, 17408},  {"AB24", "AB24", 65, 128, 128, 69632},
        {"BG16", "BG16", 1, 128, 32, 9216},   {"NV12", "YU08", 1, 128, 32, 7168},
        {"P010", "YU10", 1, 128, 32, 1024 + 16 * 512}, {"RA24", "RA24", 0, 32, 32, 4096},
    };
    // Worked sizes: 128x32 has 8 * 2 = 16 superblocks, whose 256 header bytes round up to 1024;
    // AB24 adds 16 * 1024, giving 17408. With flags 65, 128x128 has 64 superblocks: 4096 + 64 *
    // 1024 = 69632. NV12 takes 384 bytes per superblock: 1024 + 16 * 384 = 7168.
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.fourcc) + " flags " + std::to_string(r.flags));
        ZelvanAeuBuf *b = mgr.allocBuf(32, 32, int(fc(r.fourcc)), 1, r.flags);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->format, fc(r.stored));
        EXPECT_EQ(b->n_planes, 1u);
        EXPECT_EQ(b->v4l2Buf.type, uint32_t(V4L2_BUF_TYPE_VIDEO_CAPTURE));
        EXPECT_EQ(b->v4l2Buf.index, 0u);
        EXPECT_EQ(b->width, r.aw);
        EXPECT_EQ(b->height, r.ah);
        EXPECT_EQ(b->planes[0].size, r.size);
        EXPECT_EQ(b->v4l2Buf.length, r.size);
        // Freed within the loop, which is why index 0 is expected for every row.
        EXPECT_EQ(mgr.freeBufs(1), 0);
    }
    // Freeing restarts the indices.
    ASSERT_NE(mgr.allocBuf(32, 32, int(fc("AB24")), 1, 1), nullptr);
    // A second buffer without a free in between has to get index 1; otherwise the 0 expected after
    // the free would prove nothing.
    ZelvanAeuBuf *second = mgr.allocBuf(32, 32, int(fc("AB24")), 1, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->v4l2Buf.index, 1u);
    mgr.freeBufs(1);
    ZelvanAeuBuf *again = mgr.allocBuf(32, 32, int(fc("AB24")), 1, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->v4l2Buf.index, 0u);
}

TEST_F(AeuBufferBoard, DestinationsDumpOneFileEach)
{
    const std::string dir = "/mnt/dpu/aeu_dump_test";
    std::filesystem::create_directories(dir);
    ZelvanAeuBuf *a = mgr.allocBuf(32, 32, int(fc("AB24")), 1, 1);
    ZelvanAeuBuf *b = mgr.allocBuf(32, 32, int(fc("AB24")), 1, 1);
    // Both must exist, since the loop below expects one file for each of them.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(mgr.saveBufToImg(dir.c_str()), 0);
    for (const char *name : {"/dump0.afb", "/dump1.afb"}) {
        std::FILE *f = std::fopen((dir + name).c_str(), "r");
        ASSERT_NE(f, nullptr) << name;
        zelvandp_buffer img{};
        // Reads the dump back through the AFBC reader, so the file has to carry a header it
        // accepts and not merely exist.
        EXPECT_EQ(afbc_query(f, &img, int(fc("AB24"))), 0) << name;
        EXPECT_EQ(img.format, fc("AB24"));
        std::fclose(f);
    }
    EXPECT_EQ(mgr.saveBufToImg("/mnt/dpu/no/such/dir"), -13);
    std::filesystem::remove_all(dir);
}

TEST(AeuBufferNoHeap, ManagerWithoutAllocatorRefusesEverything)
{
    ZelvanAeuBufDmaMgr mgr(1, 1, 32, 32, 32, 32, 0, 0);
    // Kept so that the manager can get its own allocator back before it is destroyed.
    zelvandp_allocator *own = mgr.getAllocator();
    mgr.setAllocator(nullptr);
    ZelvanAeuBuf buf(32, 32, fc("RA24"), 0);
    EXPECT_EQ(mgr.allocBuf(32, 32, int(fc("RA24")), 0, 0), nullptr);
    // An error even though there is nothing to free; with an allocator, freeing the source side
    // returns 0.
    EXPECT_EQ(mgr.freeBufs(0), -22);
    EXPECT_EQ(mgr.mmapBuf(&buf), -22);
    EXPECT_EQ(mgr.munmapBuf(&buf), -22);
    mgr.setAllocator(own);
}

} // namespace
