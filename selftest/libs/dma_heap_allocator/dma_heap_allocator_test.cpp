// The DMA-heap allocator against the board's heaps.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "support/knob.h"
#include "dma_heap_allocator.h"

namespace
{

// Plain substring test, so the log checks that use it still pass when other lines are printed
// around the expected one.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool fd_open(int fd)
{
    // F_GETFD only reads the descriptor flags, so the probe changes nothing; on a number that is
    // not open it fails with EBADF. A negative number is ruled out first.
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

// Two descriptors of one dma-buf give the same inode number and separate buffers give different
// ones, which is how the tests tell duplicates from separate allocations. A failed fstat gives 0,
// so call it while the descriptor is still open.
ino_t inode_of(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether this process still maps the file behind `ino`.
bool mapped_anywhere(ino_t ino)
{
    // Anonymous mappings are listed with inode 0, so an `ino` of 0 from a failed inode_of would
    // match them; pass the number of a file that was open.
    std::ifstream maps("/proc/self/maps");
    std::string range, perms, offset, dev;
    unsigned long inode;
    std::string rest;
    while (maps >> range >> perms >> offset >> dev >> inode) {
        // The path column is optional and may hold spaces. Taking the rest of the line here keeps
        // it from being read as the address range of the next entry.
        std::getline(maps, rest);
        if (inode == ino)
            return true;
    }
    return false;
}

using AllocatorPtr = std::unique_ptr<zelvandp_allocator, decltype(&dma_heap_allocator_destroy)>;

// The deleter is a plain function, so it has to be passed to each AllocatorPtr. unique_ptr does
// not call it for a null pointer, so a refused create can be compared with nullptr and dropped.
AllocatorPtr make(uint32_t mask, bool merge)
{
    return AllocatorPtr(dma_heap_allocator_create(mask, merge), dma_heap_allocator_destroy);
}

// Everything not named here is value-initialised. Plane layouts and descriptors are left for
// alloc() to fill in, or for the test to set before alloc_exact().
zelvandp_buffer describe(uint32_t w, uint32_t h, uint32_t format, uint32_t flags = 0)
{
    zelvandp_buffer b{};
    b.width = w;
    b.height = h;
    b.format = format;
    b.flags = flags;
    return b;
}

TEST(DmaHeapAllocator, EveryMaskOpensItsHeap)
{
    struct Case {
        uint32_t mask;
        const char *node;
        uint32_t type;
    } cases[] = {{1, "/dev/dma_heap/linux,cma", DMA_HEAP_TYPE_CMA},
                 {2, "/dev/dma_heap/system", DMA_HEAP_TYPE_SYSTEM},
                 {4, "/dev/dma_heap/system-uncached", DMA_HEAP_TYPE_SYSTEM_UNCACHED}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.node);
        // Declared outside the lambda so that only the creation is captured while the allocator
        // lives on for the checks below.
        AllocatorPtr a(nullptr, dma_heap_allocator_destroy);
        const std::string err = stderr_of([&] { a = make(c.mask, false); });
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(contains(err, std::string("open dma_heap ") + c.node + " succeed!\n")) << err;
        // The cast from the interface to the concrete allocator relies on `base` sitting at offset
        // 0, which the address comparison below checks.
        const auto *heap = reinterpret_cast<const zelvandp_dma_heap_allocator *>(a.get());
        EXPECT_EQ(heap->heap_type, c.type);
        EXPECT_TRUE(fd_open(heap->dma_heap_fd));
        EXPECT_FALSE(heap->merge_planes);
        EXPECT_EQ(static_cast<const void *>(heap), static_cast<const void *>(&heap->base));

        zelvandp_buffer b = describe(64, 4, DRM_FORMAT_XRGB8888);
        ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
        EXPECT_TRUE(b.planes[0].cached);
        EXPECT_EQ(b.planes[0].pgsz, c.type == DMA_HEAP_TYPE_CMA ? 1024u : 4096u);
        a->free(a.get(), &b);
    }
    // A mask must have exactly one known bit: 0 has none, 3 (1|2) and 5 (1|4) combine two heaps,
    // and 8 is a bit that belongs to no heap.
    for (uint32_t mask : {0u, 3u, 5u, 8u}) {
        const std::string err = stderr_of([&] { EXPECT_EQ(make(mask, false), nullptr); });
        EXPECT_TRUE(contains(err, "heap_mask " + std::to_string(mask) + " is not supported!\n"))
            << err;
    }
    dma_heap_allocator_destroy(nullptr);
    const std::string err = stderr_of([] { EXPECT_TRUE(is_dma_heap_supported()); });
    EXPECT_EQ(err, "dma_heap is supported!\n");
}

// Counts by probing the numbers 0 to 1023, each open one adding 1. Equal counts before and after a
// call show that it leaked no descriptor; numbers from 1024 up are not seen.
int open_fds()
{
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        n += fd_open(fd);
    return n;
}

TEST(DmaHeapAllocator, MissingHeap)
{
    // Unloading the module takes the CMA heap away from the whole system, not just from this test.
    // From here to the modprobe the checks are EXPECT and not ASSERT, so that a failing one cannot
    // return early and leave the heap missing for later tests.
    ASSERT_EQ(std::system("rmmod cma_heap"), 0);
    const int fds = open_fds();
    const std::string err = stderr_of([] { EXPECT_EQ(make(1, false), nullptr); });
    EXPECT_EQ(err, "open dma_heap /dev/dma_heap/linux,cma failed!\n");
    EXPECT_EQ(open_fds(), fds);
    // The other heaps are still there.
    EXPECT_NE(make(2, false), nullptr);
    EXPECT_EQ(std::system("modprobe cma_heap"), 0);
    EXPECT_NE(make(1, false), nullptr);
}

TEST(DmaHeapAllocator, Nv12SeparatePlanes)
{
    AllocatorPtr a = make(2, false);
    ASSERT_NE(a, nullptr);
    zelvandp_buffer b = describe(1920, 1080, DRM_FORMAT_NV12);
    for (auto &p : b.planes)
        p.fd = 0; // as a zero-cleared description would have them
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    ASSERT_EQ(b.n_planes, 2u);
    EXPECT_EQ(b.planes[0].pitch, 1920u);
    EXPECT_EQ(b.planes[1].pitch, 1920u);
    // Luma is 1920 * 1080 = 2073600 bytes. Chroma has the same pitch but half the rows, 1920 * 540
    // = 1036800. With separate planes each one starts at offset 0 of its own buffer.
    EXPECT_EQ(b.planes[0].size, 2073600u);
    EXPECT_EQ(b.planes[1].size, 1036800u);
    EXPECT_EQ(b.planes[0].offset, 0u);
    EXPECT_EQ(b.planes[1].offset, 0u);
    EXPECT_TRUE(fd_open(b.planes[0].fd));
    EXPECT_TRUE(fd_open(b.planes[1].fd));
    EXPECT_NE(inode_of(b.planes[0].fd), inode_of(b.planes[1].fd)) << "two dma-bufs";
    // Unused planes must hold -1, because 0 is a valid descriptor number and could be taken for an
    // open plane.
    EXPECT_EQ(b.planes[2].fd, -1);
    EXPECT_EQ(b.planes[3].fd, -1);

    ASSERT_EQ(a->mmap(a.get(), &b), 0);
    ASSERT_NE(b.planes[0].vaddr, nullptr);
    ASSERT_NE(b.planes[1].vaddr, nullptr);
    EXPECT_NE(b.planes[0].vaddr, b.planes[1].vaddr);
    // This is the last byte of the chroma plane (size 1036800), so the write also shows that the
    // mapping covers the full plane.
    static_cast<uint8_t *>(b.planes[1].vaddr)[1036799] = 0x5A;
    a->munmap(a.get(), &b);
    EXPECT_EQ(b.planes[0].vaddr, nullptr);
    EXPECT_EQ(b.planes[1].vaddr, nullptr);
    // The buffer stays mapped from here on, so that the free() below has to remove the mapping
    // itself.
    ASSERT_EQ(a->mmap(a.get(), &b), 0);
    EXPECT_EQ(static_cast<uint8_t *>(b.planes[1].vaddr)[1036799], 0x5A) << "the memory persists";

    // Saved before free(), which overwrites the descriptors with -1; the inode could not be read
    // from a closed descriptor either.
    const int fd0 = b.planes[0].fd, fd1 = b.planes[1].fd;
    const ino_t ino0 = inode_of(fd0);
    a->free(a.get(), &b);
    EXPECT_FALSE(fd_open(fd0));
    EXPECT_FALSE(fd_open(fd1));
    EXPECT_EQ(b.planes[0].fd, -1);
    EXPECT_EQ(b.planes[0].vaddr, nullptr);
    EXPECT_FALSE(mapped_anywhere(ino0)) << "free unmaps a mapped buffer";
}

TEST(DmaHeapAllocator, Nv12MergedPlanes)
{
    AllocatorPtr a = make(2, true);
    ASSERT_NE(a, nullptr);
    zelvandp_buffer b = describe(1920, 1080, DRM_FORMAT_NV12);
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    ASSERT_EQ(b.n_planes, 2u);
    // Merged planes both report the size of the whole buffer, 2073600 + 1036800 = 3110400. Only
    // the offset tells them apart: chroma starts where luma ends.
    EXPECT_EQ(b.planes[0].size, 3110400u);
    EXPECT_EQ(b.planes[0].offset, 0u);
    EXPECT_EQ(b.planes[1].size, 3110400u);
    EXPECT_EQ(b.planes[1].offset, 2073600u);
    EXPECT_EQ(b.planes[1].pitch, 1920u);
    EXPECT_NE(b.planes[0].fd, b.planes[1].fd);
    EXPECT_EQ(inode_of(b.planes[0].fd), inode_of(b.planes[1].fd)) << "one dma-buf, duplicated";
    EXPECT_EQ(b.planes[2].fd, -1);

    ASSERT_EQ(a->mmap(a.get(), &b), 0);
    // Both planes carry the address of the start of the buffer, so code that touches chroma has to
    // add planes[1].offset itself.
    EXPECT_EQ(b.planes[0].vaddr, b.planes[1].vaddr);
    auto *base = static_cast<uint8_t *>(b.planes[0].vaddr);
    base[b.planes[1].offset] = 0x77; // first byte of the chroma plane
    a->munmap(a.get(), &b);
    EXPECT_EQ(b.planes[1].vaddr, nullptr);
    // The duplicate is a descriptor in its own right, so free() has to close both although there
    // is just one buffer behind them.
    const int fd0 = b.planes[0].fd, fd1 = b.planes[1].fd;
    a->free(a.get(), &b);
    EXPECT_FALSE(fd_open(fd0));
    EXPECT_FALSE(fd_open(fd1));
}

TEST(DmaHeapAllocator, AfbcBuffer)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer b = describe(100, 50, DRM_FORMAT_ABGR8888, 0x1);
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    EXPECT_EQ(b.n_planes, 1u);
    // The crop fields hold the padding: 100 + 12 = 112 and 50 + 14 = 64, both multiples of 16. The
    // pitch is 112 * 4 = 448, the pixels take 448 * 64 = 28672 bytes, and the plane size is 1024
    // bytes more than that.
    EXPECT_EQ(b.planes[0].size, 29696u);
    EXPECT_EQ(b.planes[0].pitch, 448u);
    EXPECT_EQ(b.afbc_crop.right, 12);
    EXPECT_EQ(b.afbc_crop.bottom, 14);
    EXPECT_EQ(b.planes[1].fd, -1);
    a->free(a.get(), &b);
}

// Sizes that are zero or do not fit a plane are refused before the heap is asked.
TEST(DmaHeapAllocator, RefusedSizes)
{
    AllocatorPtr a = make(2, false);
    // In the table below, 48 is refused because it has two bits set. A row of 65535 pixels at 4
    // bytes is 262140, rounded up to 262144 by the alignment of 64; times 65535 rows that is about
    // 17 GB, far over the limit of 2147483648 and more than 32 bits can hold.
    struct Case {
        const char *what;
        zelvandp_buffer b;
        uint32_t align;
    } cases[] = {
        {"width 0", describe(0, 10, DRM_FORMAT_XRGB8888), 64},
        {"height 0", describe(10, 0, DRM_FORMAT_XRGB8888), 64},
        {"format 0", describe(10, 10, 0), 64},
        {"no linear layout", describe(64, 64, DRM_FORMAT_YUV420_8BIT), 64},
        {"alignment not a power of two", describe(100, 10, DRM_FORMAT_NV12), 48},
        {"plane past 2 GiB", describe(65535, 65535, DRM_FORMAT_XRGB8888), 64},
        {"AFBC past 2 GiB", describe(65535, 65535, DRM_FORMAT_ABGR8888, 0x1), 64},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const zelvandp_buffer before = c.b;
        // -22 is -EINVAL. The allocator returns the negative error number itself, so errno plays
        // no part in these checks.
        EXPECT_EQ(a->alloc(a.get(), &c.b, c.align), -22);
        EXPECT_EQ(c.b.n_planes, 0u);
        EXPECT_EQ(c.b.planes[0].fd, before.planes[0].fd);
    }
    const zelvandp_buffer width0 = describe(0, 10, DRM_FORMAT_XRGB8888);
    zelvandp_buffer copy = width0;
    EXPECT_EQ(a->alloc(a.get(), &copy, 64), -22);
    EXPECT_EQ(std::memcmp(&copy, &width0, sizeof copy), 0) << "touches nothing";
    EXPECT_EQ(a->alloc(nullptr, &copy, 64), -22);
    EXPECT_EQ(a->alloc(a.get(), nullptr, 64), -22);

    // An alignment of 0 counts as 1.
    zelvandp_buffer odd = describe(100, 10, DRM_FORMAT_NV12);
    ASSERT_EQ(a->alloc(a.get(), &odd, 0), 0);
    // With no rounding the pitch stays at the width of 100, and chroma is 100 * 5 rows = 500
    // bytes. The alignment of 64 used elsewhere would have given a pitch of 128.
    EXPECT_EQ(odd.planes[0].pitch, 100u);
    EXPECT_EQ(odd.planes[1].size, 500u);
    a->free(a.get(), &odd);
}

TEST(DmaHeapAllocator, AllocExact)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer none = describe(16, 16, DRM_FORMAT_XRGB8888);
    for (auto &p : none.planes)
        p.fd = 0;
    // alloc_exact() takes the plane count and layout from the caller instead of deriving them from
    // the format. A count of 0 is therefore a success that allocates nothing, yet it still resets
    // the descriptors to -1.
    EXPECT_EQ(a->alloc_exact(a.get(), &none), 0);
    for (const auto &p : none.planes)
        EXPECT_EQ(p.fd, -1);

    zelvandp_buffer two = describe(16, 16, DRM_FORMAT_NV12);
    two.n_planes = 2;
    // The offset of 7 is there to be overwritten: pitch and size are kept as given, but a plane
    // with its own buffer starts at 0.
    two.planes[0].pitch = 32, two.planes[0].size = 32 * 16, two.planes[0].offset = 7;
    two.planes[1].pitch = 64, two.planes[1].size = 64 * 8;
    ASSERT_EQ(a->alloc_exact(a.get(), &two), 0);
    EXPECT_EQ(two.planes[0].pitch, 32u);
    EXPECT_EQ(two.planes[0].size, 512u);
    EXPECT_EQ(two.planes[0].offset, 0u);
    EXPECT_EQ(two.planes[1].size, 512u);
    EXPECT_TRUE(fd_open(two.planes[1].fd));
    EXPECT_EQ(two.planes[2].fd, -1);
    a->free(a.get(), &two);

    // Five planes that could each be made: the count alone is refused, before
    // any plane is allocated.
    zelvandp_buffer five = describe(16, 16, DRM_FORMAT_XRGB8888);
    five.n_planes = 5;
    for (zelvandp_color_plane_t &p : five.planes)
        p.pitch = 64, p.size = 64 * 16, p.fd = -1;
    EXPECT_EQ(a->alloc_exact(a.get(), &five), -22);
    for (const zelvandp_color_plane_t &p : five.planes)
        EXPECT_EQ(p.fd, -1);
    EXPECT_EQ(a->alloc_exact(nullptr, &five), -22);
}

TEST(DmaHeapAllocator, FailureReleasesPlanesAlreadyMade)
{
    AllocatorPtr a = make(2, false);
    // Plane 1 asks for more than the heap gives: plane 0 must not stay behind.
    zelvandp_buffer b = describe(16, 16, DRM_FORMAT_NV12);
    b.n_planes = 2;
    b.planes[0].pitch = 16, b.planes[0].size = 4096;
    // One 4096-byte page below 2 GiB, so the request stays under the size limit and the failure
    // comes from the heap, as the message checked below shows.
    b.planes[1].pitch = 16, b.planes[1].size = 0x7FFFF000;
    const int fds_before = open_fds();
    const std::string err = stderr_of([&] { EXPECT_EQ(a->alloc_exact(a.get(), &b), -22); });
    EXPECT_TRUE(contains(err, "alloc dmabuf failed!\n")) << err;
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_EQ(b.planes[0].fd, -1);
    EXPECT_EQ(b.planes[1].fd, -1);
}

TEST(DmaHeapAllocator, OutOfMemory)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer b = describe(64, 64, DRM_FORMAT_NV12);
    // A fault knob of the board: the next operation of its kind fails.
    const selftest::Knob fail("fail_alloc", "1");
    // If the knob could not be set, the allocation would succeed and the checks below would point
    // at the wrong cause.
    ASSERT_TRUE(fail.ok());
    const std::string err = stderr_of([&] { EXPECT_EQ(a->alloc(a.get(), &b, 64), -22); });
    EXPECT_TRUE(contains(err, "alloc dmabuf failed!\n")) << err;
    // The plane count must be back at 0, so that a caller does not go on to use a layout that has
    // no memory behind it.
    EXPECT_EQ(b.n_planes, 0u);
    for (const auto &p : b.planes)
        EXPECT_EQ(p.fd, -1);
    // The knob counted down: the next allocation succeeds.
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    EXPECT_EQ(b.n_planes, 2u);
    a->free(a.get(), &b);
}

TEST(DmaHeapAllocator, SyncFailureKeepsTheMapping)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer b = describe(64, 64, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    const selftest::Knob fail("fail_sync", "1");
    ASSERT_TRUE(fail.ok());
    // A failed cache sync is only reported: mmap() still returns 0 and hands out a usable address,
    // so callers cannot learn of it from the result.
    const std::string err = stderr_of([&] { EXPECT_EQ(a->mmap(a.get(), &b), 0); });
    EXPECT_TRUE(contains(err, "dma buf sync failed ")) << err;
    ASSERT_NE(b.planes[0].vaddr, nullptr);
    // The volatile write has to reach memory, so it would fault if the mapping had been dropped
    // after the failed sync.
    static_cast<volatile uint8_t *>(b.planes[0].vaddr)[100] = 1;
    const ino_t ino = inode_of(b.planes[0].fd);
    a->munmap(a.get(), &b);
    EXPECT_EQ(b.planes[0].vaddr, nullptr);
    EXPECT_FALSE(mapped_anywhere(ino));
    a->free(a.get(), &b);
}

// A mapping that fails half way leaves nothing mapped and ends no CPU access
// that was never started.
TEST(DmaHeapAllocator, FailedMappingUnmapsWhatItMapped)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer b = describe(64, 64, DRM_FORMAT_NV12);
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    const ino_t ino0 = inode_of(b.planes[0].fd);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int real1 = b.planes[1].fd;
    // A pipe has no mmap support, so plane 0 is mapped first and plane 1 then fails. That makes
    // the call undo the mapping it had already made.
    b.planes[1].fd = pipe_fds[0]; // cannot be mapped
    std::string err = stderr_of([&] { EXPECT_EQ(a->mmap(a.get(), &b), -1); });
    EXPECT_FALSE(contains(err, "dma buf sync failed")) << err;
    EXPECT_EQ(b.planes[0].vaddr, nullptr);
    EXPECT_EQ(b.planes[1].vaddr, nullptr);
    EXPECT_FALSE(mapped_anywhere(ino0));
    // The real descriptor has to be back before free(), which would otherwise close the pipe end
    // and leak the plane's dma-buf.
    b.planes[1].fd = real1;
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    // munmap of a buffer that is not mapped touches nothing.
    err = stderr_of([&] { a->munmap(a.get(), &b); });
    EXPECT_EQ(err, "");
    a->free(a.get(), &b);
}

TEST(DmaHeapAllocator, FreeTwiceClosesOnce)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer b = describe(32, 32, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    const int fd = b.planes[0].fd;
    a->free(a.get(), &b);
    EXPECT_FALSE(fd_open(fd));
    // Whatever now holds that number is not closed by a second free.
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    a->free(a.get(), &b);
    EXPECT_TRUE(fd_open(other));
    close(other);
    a->free(nullptr, &b);
    a->free(a.get(), nullptr);
    a->munmap(a.get(), nullptr);
    EXPECT_EQ(a->mmap(a.get(), nullptr), -22);
}

TEST(DmaHeapAllocator, BuffersOutliveTheAllocator)
{
    AllocatorPtr a = make(2, false);
    zelvandp_buffer b = describe(32, 32, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(a->alloc(a.get(), &b, 64), 0);
    ASSERT_EQ(a->mmap(a.get(), &b), 0);
    // After this the function pointers of the allocator are gone. The test therefore cleans up
    // with the system's own munmap and close, for which the buffer still holds address, size and
    // descriptor.
    a.reset();
    auto *mem = static_cast<volatile uint8_t *>(b.planes[0].vaddr);
    mem[b.planes[0].size - 1] = 3;
    EXPECT_EQ(mem[b.planes[0].size - 1], 3);
    EXPECT_TRUE(fd_open(b.planes[0].fd));
    munmap(b.planes[0].vaddr, b.planes[0].size);
    close(b.planes[0].fd);
}

} // namespace
