// Board descriptors answer as the kernel's files do, whatever file carries them: ioctls
// that are not their driver's are ENOTTY, or EINVAL on a heap (nothing reaches the socket, pipe or memfd behind
// them, let alone the machine's network), and read, write, lseek and mmap follow the
// kernel's card, heap, dma-buf and sync file.
#include <gtest/gtest.h>

#include <cstring>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/mman.h>
#include <termios.h>

#include "helpers.h"

namespace
{

using namespace simtest;

// The fields take 4 + 32 + 4 = 40 bytes, the 0x28 inside kCreateFence's request number, so
// resizing a field here breaks the match between record and request.
struct SwSyncFence {
    uint32_t value;
    char name[32];
    int32_t fence;
};
constexpr unsigned long kCreateFence = 0xc0285700;

class Descriptors : public ::testing::Test
{
  protected:
    // Order matters: the buffer needs the open heap and the fence needs the open timeline. A
    // failed ASSERT skips the test body, but TearDown still runs and closes what was opened.
    void SetUp() override
    {
        card_ = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        heap_ = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
        timeline_ = ::open("/dev/sw_sync", O_RDWR | O_CLOEXEC);
        ASSERT_GE(card_, 0);
        ASSERT_GE(heap_, 0);
        ASSERT_GE(timeline_, 0);
        buf_ = heap_alloc(heap_, 8192);
        ASSERT_GE(buf_, 0);
        // The fence waits for point 1 on a timeline that no test here advances, so it stays
        // pending throughout. The -1 is replaced by the new descriptor.
        SwSyncFence f{1, "c", -1};
        ASSERT_EQ(::ioctl(timeline_, kCreateFence, &f), 0);
        fence_ = f.fence;
    }
    void TearDown() override
    {
        for (int fd : {fence_, buf_, timeline_, heap_, card_})
            if (fd >= 0)
                ::close(fd);
    }
    // The -1 marks a descriptor that was never obtained, which TearDown skips.
    int card_ = -1, heap_ = -1, timeline_ = -1, buf_ = -1, fence_ = -1;
};

// Wrap the call itself in this one: errno is read right after the argument is evaluated, before
// another library call can overwrite it. A result of 0 or more gives 0, whatever stale errno
// remains.
int errno_of(int r)
{
    return r < 0 ? errno : 0;
}

TEST_F(Descriptors, ForeignIoctlsAreNotTheirFiles)
{
    const struct {
        const char *what;
        unsigned long request;
    } requests[] = {{"FIONREAD", FIONREAD},         {"TCGETS", TCGETS},
                    {"SIOCGIFINDEX", SIOCGIFINDEX}, {"SIOCGIFFLAGS", SIOCGIFFLAGS},
                    {"SIOCSIFFLAGS", SIOCSIFFLAGS}, {"SIOCOUTQ", SIOCOUTQ}};
    for (auto [name, fd] : {std::pair{"card", card_}, std::pair{"heap", heap_},
                            std::pair{"dma-buf", buf_}, std::pair{"sync file", fence_},
                            std::pair{"sw_sync", timeline_}})
        for (const auto &r : requests) {
            SCOPED_TRACE(std::string(name) + " " + r.what);
            // One argument large enough for each request's own type, so a request that was
            // answered after all would write inside it.
            union {
                int n;
                ifreq ifr;
                termios t;
            } arg{};
            // The interface requests look up a name. With the loopback's name, a request that
            // reached a real socket would find an interface instead of failing for want of one.
            std::strcpy(arg.ifr.ifr_name, "lo");
            // The heap core decides by number alone: unknown numbers are EINVAL there.
            EXPECT_EQ(errno_of(::ioctl(fd, r.request, &arg)), fd == heap_ ? EINVAL : ENOTTY);
        }
    // The descriptor's own flags are the VFS's, for every file.
    EXPECT_EQ(::ioctl(card_, FIONCLEX), 0);
    // SetUp opened the card with O_CLOEXEC, so a cleared flag shows that FIONCLEX took effect and
    // did not merely return 0.
    EXPECT_EQ(::fcntl(card_, F_GETFD) & FD_CLOEXEC, 0);
    int on = 1;
    EXPECT_EQ(::ioctl(buf_, FIONBIO, &on), 0);
    EXPECT_NE(::fcntl(buf_, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(Descriptors, ReadWriteAndSeekFollowTheKernelsFiles)
{
    char b[64] = {};
    EXPECT_EQ(errno_of(static_cast<int>(::write(card_, b, 8))), EINVAL);
    EXPECT_EQ(::lseek(card_, 0, SEEK_CUR), 0);
    // The result is 0, not 100: the call succeeds but the position does not move.
    EXPECT_EQ(::lseek(card_, 100, SEEK_SET), 0) << "a no-op seek";
    EXPECT_EQ(errno_of(static_cast<int>(::read(heap_, b, sizeof b))), EINVAL) << "no hang";
    EXPECT_EQ(::lseek(heap_, 0, SEEK_END), 0);
    EXPECT_EQ(errno_of(static_cast<int>(::read(buf_, b, sizeof b))), EINVAL);
    EXPECT_EQ(errno_of(static_cast<int>(::write(buf_, b, sizeof b))), EINVAL);
    EXPECT_EQ(::lseek(buf_, 0, SEEK_END), 8192) << "a dma-buf tells its size";
    EXPECT_EQ(::lseek(buf_, 0, SEEK_SET), 0);
    // A dma-buf seek only reports the size: offset 0 from the start or the end is accepted. The
    // current position is refused, and so is offset 4096, although it lies within the 8192 bytes.
    EXPECT_EQ(errno_of(static_cast<int>(::lseek(buf_, 0, SEEK_CUR))), EINVAL);
    EXPECT_EQ(errno_of(static_cast<int>(::lseek(buf_, 4096, SEEK_SET))), EINVAL);
    EXPECT_EQ(errno_of(static_cast<int>(::read(fence_, b, sizeof b))), EINVAL);
    EXPECT_EQ(errno_of(static_cast<int>(::read(timeline_, b, sizeof b))), EINVAL);
}

TEST_F(Descriptors, DmaBufMappingsStayInsideAndRespectTheAccessMode)
{
    // Three pages asked of a two-page buffer. The next case starts exactly at the end, 8192, and
    // fails too, while 4096 + 4096 = 8192 just fits.
    EXPECT_EQ(::mmap(nullptr, 12288, PROT_READ, MAP_SHARED, buf_, 0), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, buf_, 8192), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    void *p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, buf_, 4096);
    EXPECT_NE(p, MAP_FAILED);
    ::munmap(p, 4096);
    // The access mode given at allocation limits the mappings: a shared writable one needs a
    // descriptor open for writing, a read-only one does not.
    const int ro = heap_alloc(heap_, 4096, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, ro, 0);
    EXPECT_NE(p, MAP_FAILED);
    ::munmap(p, 4096);
    ::close(ro);
}

} // namespace
