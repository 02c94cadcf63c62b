// DMA heaps and dma-bufs on the board: allocation, mapping, cache
// synchronisation, refusals, the ENOMEM knob, and buffers
// that move between descriptors and processes.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/dma-buf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "helpers.h"

namespace
{

using namespace simtest;

// Opens DMA heap devices, asks them for buffers with heap_alloc and brackets the access to a
// buffer with sync_buf. sync_buf returns 0 or a positive errno, whereas heap_alloc returns a
// descriptor or a negative errno, so the two are checked with different signs. The Heap tests run
// once for each heap name; the SystemHeap tests use one heap for refusals, knobs and sharing
// between descriptors, processes and threads. A fixture keeps the heap open during a test, while
// the test itself closes the buffers it was given. Tests that set a failure knob also use it up,
// so that later allocations and syncs are not hit.
int sync_buf(int fd, uint64_t flags)
{
    dma_buf_sync s{flags};
    return ::ioctl(fd, DMA_BUF_IOCTL_SYNC, &s) == 0 ? 0 : errno;
}

// The parameter is the name of a node under /dev/dma_heap, so a new heap is covered by adding its
// name to the instantiation below.
class Heap : public ::testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        heap_ = ::open((std::string("/dev/dma_heap/") + GetParam()).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(heap_, 0) << GetParam() << ": " << std::strerror(errno);
    }
    // Runs even when SetUp failed. heap_ is -1 then, and close(-1) merely returns EBADF.
    void TearDown() override { ::close(heap_); }
    int heap_ = -1;
};

TEST_P(Heap, AllocateMapSyncAndFree)
{
    const int buf = heap_alloc(heap_, 10000);
    // heap_alloc returns -errno on failure, hence the sign change for strerror().
    ASSERT_GE(buf, 0) << std::strerror(-buf);
    EXPECT_NE(buf, heap_);
    EXPECT_EQ(::fcntl(buf, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::fstat(buf, &st), 0);
    // Two pages of 4096 bytes hold 8192, too few for 10000, so the size is rounded up to three
    // pages: 3 * 4096 = 12288.
    EXPECT_EQ(st.st_size, 12288); // whole pages

    auto *p = static_cast<unsigned char *>(
        ::mmap(nullptr, 12288, PROT_READ | PROT_WRITE, MAP_SHARED, buf, 0));
    ASSERT_NE(p, MAP_FAILED);
    // The start here and the end below name the same direction, and all CPU reads and writes of
    // the buffer lie between them.
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW), 0);
    // A new buffer must read as zero up to the end of its last page, not just over the 10000 bytes
    // that were asked for.
    for (int i = 0; i < 12288; ++i)
        EXPECT_EQ(p[i], 0) << i;
    std::memset(p, 0xa5, 12288);
    // Another mapping of the buffer sees the same memory.
    auto *q = static_cast<unsigned char *>(::mmap(nullptr, 12288, PROT_READ, MAP_SHARED, buf, 0));
    ASSERT_NE(q, MAP_FAILED);
    // The last byte of the third page lies past the requested length, so this also shows that the
    // rounded-up part is shared.
    EXPECT_EQ(q[12287], 0xa5);
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW), 0);
    ::munmap(q, 12288);
    ::munmap(p, 12288);
    EXPECT_EQ(::close(buf), 0);
}

TEST_P(Heap, DescriptorFlagsFollowTheRequest)
{
    // Passes O_RDWR alone, because heap_alloc would add O_CLOEXEC by default and the absence of
    // that flag is what is tested.
    const int buf = heap_alloc(heap_, 4096, O_RDWR);
    ASSERT_GE(buf, 0);
    EXPECT_EQ(::fcntl(buf, F_GETFD) & FD_CLOEXEC, 0);
    ::close(buf);
}

INSTANTIATE_TEST_SUITE_P(Board, Heap, ::testing::Values("system", "system-uncached", "linux,cma"),
                         [](const auto &i) {
                             // Test names in gtest may hold letters, digits and underscores only,
                             // so "linux,cma" becomes linux_cma and "system-uncached" becomes
                             // system_uncached. The cast below is needed because isalnum() is
                             // undefined for negative char values.
                             std::string n = i.param;
                             for (char &c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

class SystemHeap : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_GE(heap_ = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC), 0);
    }
    void TearDown() override { ::close(heap_); }
    int heap_ = -1;
};

TEST_F(SystemHeap, RefusesMalformedRequests)
{
    struct Case {
        const char *what;
        dma_heap_allocation_data d;
        int err;
    };
    // The initialisers follow the order of the kernel's struct: len, fd, fd_flags, heap_flags. fd
    // is an output, yet it must come in as 0. The cast in the last case keeps the shift by 40
    // within a 64-bit type; the result is 1 TiB.
    const Case cases[] = {
        {"zero length", {0, 0, O_RDWR | O_CLOEXEC, 0}, EINVAL},
        {"fd flags beyond O_CLOEXEC and the access mode",
         {4096, 0, O_RDWR | O_NONBLOCK, 0},
         EINVAL},
        {"heap flags", {4096, 0, O_RDWR, 1}, EINVAL},
        {"fd field not zero", {4096, 7, O_RDWR, 0}, EINVAL},
        {"more than the heap has", {uint64_t(1) << 40, 0, O_RDWR, 0}, ENOMEM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The request struct is also where the kernel writes its answer, so each const case is
        // copied before the call.
        dma_heap_allocation_data d = c.d;
        EXPECT_EQ(::ioctl(heap_, DMA_HEAP_IOCTL_ALLOC, &d), -1);
        EXPECT_EQ(errno, c.err);
    }
    // The address 16 is not mapped in the process, so the argument cannot be read at all.
    EXPECT_EQ(::ioctl(heap_, DMA_HEAP_IOCTL_ALLOC, reinterpret_cast<void *>(16)), -1);
    EXPECT_EQ(errno, EFAULT);
    // The heap decides by number alone: number 0 of another type is an allocation (of 0
    // bytes here), any other number is unknown.
    uint64_t zero = 0;
    // The sync request also has number 0, so the heap takes it for an allocation. Its 8 bytes land
    // in len, which is 0, and the answer is the EINVAL of the zero length case and not ENOTTY.
    EXPECT_EQ(::ioctl(heap_, DMA_BUF_IOCTL_SYNC, &zero), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::ioctl(heap_, _IOWR(DMA_HEAP_IOC_MAGIC, 1, uint64_t), &zero), -1);
    EXPECT_EQ(errno, EINVAL);
    // A longer argument is copied as far as the allocation's and zero beyond.
    struct {
        dma_heap_allocation_data d;
        uint64_t extra;
    } longer{{4096, 0, O_RDWR | O_CLOEXEC, 0}, 0};
    // An ioctl request encodes the size of its argument. decltype(longer) makes that 32 bytes, 24
    // for the allocation and 8 for extra, while the number stays 0.
    ASSERT_EQ(::ioctl(heap_, _IOWR(DMA_HEAP_IOC_MAGIC, 0, decltype(longer)), &longer), 0);
    EXPECT_GT(longer.d.fd, 0u);
    ::close(static_cast<int>(longer.d.fd));
}

TEST_F(SystemHeap, SyncChecksFlagsOnly)
{
    const int buf = heap_alloc(heap_, 4096);
    ASSERT_GE(buf, 0);
    // DMA_BUF_SYNC_START has the value 0 in the kernel's header, so this call passes no bit at
    // all, and neither read nor write is named.
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_START), EINVAL) << "no direction";
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_RW | 0x100), EINVAL) << "unknown flag";
    // The kernel keeps no count of starts and ends.
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW), 0) << "end without start";
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ), 0);
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ), 0);
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW), 0) << "one end more";
    ::close(buf);
}

TEST_F(SystemHeap, FailAllocKnobFailsTheNextAllocations)
{
    EXPECT_EQ(read_file("/sys/kernel/debug/simboard/fail_alloc"), "0\n");
    // The knob counts down: with 2 the next two allocations fail, the third succeeds, and the file
    // reads 0 again.
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/fail_alloc", "2\n"), 0);
    EXPECT_EQ(heap_alloc(heap_, 4096), -ENOMEM);
    EXPECT_EQ(heap_alloc(heap_, 4096), -ENOMEM);
    const int ok = heap_alloc(heap_, 4096);
    EXPECT_GE(ok, 0);
    ::close(ok);
    EXPECT_EQ(read_file("/sys/kernel/debug/simboard/fail_alloc"), "0\n");
    EXPECT_EQ(write_file("/sys/kernel/debug/simboard/fail_alloc", "many\n"), EINVAL);
}

TEST_F(SystemHeap, FailSyncKnobFailsTheNextSync)
{
    const int buf = heap_alloc(heap_, 4096);
    ASSERT_GE(buf, 0);
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/fail_sync", "1"), 0);
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW), EIO);
    // The single failure is spent, so the very same request now succeeds.
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW), 0);
    EXPECT_EQ(sync_buf(buf, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW), 0);
    ::close(buf);
}

TEST_F(SystemHeap, BufferIsKnownThroughDupAndDescriptorReuse)
{
    const int buf = heap_alloc(heap_, 4096);
    ASSERT_GE(buf, 0);
    // Asking for a number from 100 up keeps the copy out of the low range, so that closing buf
    // leaves its number as the lowest free one for the pipe to take.
    const int copy = ::fcntl(buf, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(copy, 100);
    ::close(buf);
    EXPECT_EQ(sync_buf(copy, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW), 0);
    EXPECT_EQ(sync_buf(copy, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW), 0);
    // The freed number now holds a pipe: it is not taken for the buffer.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The test does not rely on which end of the pipe receives the old number; -1 means that
    // neither did and the check below would prove nothing.
    const int reused = p[0] == buf ? p[0] : p[1] == buf ? p[1] : -1;
    ASSERT_GE(reused, 0) << "the lowest free number is reused";
    EXPECT_EQ(sync_buf(reused, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW), ENOTTY);
    ::close(p[0]);
    ::close(p[1]);
    ::close(copy);
}

TEST_F(SystemHeap, BufferIsKnownInAChildAfterExec)
{
    const int buf = heap_alloc(heap_, 4096, O_RDWR); // inherited across exec
    ASSERT_GE(buf, 0);
    // The shell and the probe inherit the descriptor under the same number, so passing that number
    // on the command line is enough.
    const Shell r = run(std::string(SIM_PROBE) + " sync " + std::to_string(buf));
    EXPECT_EQ(r.status, 0) << r.output; // the child's syncs reached the buffer's driver
    ::close(buf);
}

TEST_F(SystemHeap, ChildrenShareTheMemory)
{
    const int buf = heap_alloc(heap_, 4096);
    ASSERT_GE(buf, 0);
    // volatile forces a fresh load of p[100] after the child has run; the compiler sees no write
    // to it in this process.
    auto *p = static_cast<volatile unsigned char *>(
        ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, buf, 0));
    ASSERT_NE(p, MAP_FAILED);
    const pid_t child = ::fork();
    if (child == 0) {
        // A fresh mapping in the child, through its own copy of the descriptor.
        auto *c = static_cast<unsigned char *>(
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, buf, 0));
        dma_buf_sync s{DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE};
        const bool ok = c != MAP_FAILED && ::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s) == 0;
        if (ok)
            c[100] = 42;
        s.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE;
        // The exit status carries the child's result, since a failed EXPECT in the child would not
        // reach the parent's record. _exit() also keeps the child from flushing stdio buffers
        // copied from the parent.
        _exit(ok && ::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The 42 was written through the child's own mapping, so it can be seen here only if both
    // processes share the pages and no private copy was made.
    EXPECT_EQ(p[100], 42);
    ::munmap(const_cast<unsigned char *>(p), 4096);
    ::close(buf);
}

TEST_F(SystemHeap, ThreadsAllocateAtTheSameTime)
{
    // The threads only count their failures; the one expectation is checked after all of them have
    // been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four threads with 25 rounds each make 100 allocations through the one heap descriptor they
    // share.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const int b = heap_alloc(heap_, 8192);
                // The test of b comes first, so a failed allocation is counted without a sync on a
                // negative descriptor. A non-zero result of sync_buf is an errno and counts as
                // well.
                if (b < 0 || sync_buf(b, DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW) ||
                    sync_buf(b, DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW))
                    ++failures;
                if (b >= 0)
                    ::close(b);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
}

TEST(HeapNodes, LookLikeCharacterDevices)
{
    struct stat by_path, by_fd, link;
    ASSERT_EQ(::stat("/dev/dma_heap/system", &by_path), 0);
    EXPECT_TRUE(S_ISCHR(by_path.st_mode));
    // lstat() does not follow links, so the node itself has to be the character device and not a
    // link to one.
    ASSERT_EQ(::lstat("/dev/dma_heap/system", &link), 0);
    EXPECT_TRUE(S_ISCHR(link.st_mode));
    const int fd = ::open("/dev/dma_heap/system", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &by_fd), 0);
    EXPECT_TRUE(S_ISCHR(by_fd.st_mode));
    // Path and descriptor must agree on these three fields, since programs compare them to find
    // out whether two names mean the same file.
    EXPECT_EQ(by_fd.st_rdev, by_path.st_rdev);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    EXPECT_EQ(by_fd.st_dev, by_path.st_dev);
    struct statx sx;
    ASSERT_EQ(::statx(AT_FDCWD, "/dev/dma_heap/system", 0, STATX_BASIC_STATS, &sx), 0);
    EXPECT_TRUE(S_ISCHR(sx.stx_mode));
    // statx() reports the device number as major and minor apart; makedev() joins them for the
    // comparison with stat().
    EXPECT_EQ(makedev(sx.stx_rdev_major, sx.stx_rdev_minor), by_path.st_rdev);
    EXPECT_NE(by_path.st_rdev, ::stat("/dev/dma_heap/linux,cma", &link) == 0 ? link.st_rdev : 0);
    ::close(fd);
    // The machine's own nodes are untouched.
    ASSERT_EQ(::stat("/dev/null", &by_path), 0);
    // Linux assigns major 1, minor 3 to /dev/null.
    EXPECT_EQ(by_path.st_rdev, makedev(1, 3));
}

} // namespace
