// The kernel's computed files: kmemleak driven by child shells, the kernel
// log, printk levels, /proc/mounts and the debugfs mount fallback, knobs,
// /mnt/dpu and the display processor's identity in sysfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dirent.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "helpers.h"

namespace
{

using namespace simtest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the text files that the simulated kernel answers for: a test writes to them through
// stdio, a raw descriptor or a child shell, then reads back the text that results. The kmemleak
// part injects records, scans, and totals the report by module with leaked_by. The Kmsg fixture
// drains the log before a test, because reading it consumes it. The knob tests compare what a
// stream buffers with what its descriptor writes directly. Knob values stay in force until they
// are used up or overwritten, so the tests that change fail_alloc write 0 at their end.
const char *const kKmemleak = "/sys/kernel/debug/kmemleak";

// Bytes of unreferenced objects whose back-trace names [module], each counted
// once, parsed the way the kernel tests read the report.
size_t leaked_by(const std::string &report, const std::string &module)
{
    // pending holds the size from the latest object header until a frame of the module claims it.
    // With a header of size 64 and two [zelvan_dp] lines after it, the first line adds 64 and
    // zeroes pending; the second finds 0 and adds nothing.
    size_t total = 0, pending = 0;
    size_t pos = 0;
    while (pos < report.size()) {
        // On a last line without a newline end is npos, so end - pos is far larger than the rest
        // of the report and substr clips it there.
        const size_t end = report.find('\n', pos);
        const std::string line = report.substr(pos, end - pos);
        pos = end == std::string::npos ? report.size() : end + 1;
        unsigned size;
        if (line.find("unreferenced object") != std::string::npos) {
            // The starred %*p skips the address without storing or counting it, so a result of 1
            // means that the size was read.
            EXPECT_EQ(std::sscanf(line.c_str(), "unreferenced object 0x%*p (size %u):", &size), 1)
                << line;
            // A new header overwrites what was pending, which drops an object whose trace never
            // named the module.
            pending = size;
        } else if (line.find("[" + module + "]") != std::string::npos && pending) {
            total += pending;
            pending = 0;
        }
    }
    return total;
}

// Takes four records through inject, scan, device open and clear. The checks before a step matter
// as much as those after it: a record that shows up too early fails the test just like one that is
// missing.
TEST(Kmemleak, ChildShellsScanAndClear)
{
    EXPECT_EQ(read_file(kKmemleak), "");
    // A line is a size in bytes, then optionally a module and a second name. The last one has a
    // size alone and so makes an object that belongs to no module.
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/kmemleak_inject",
                         "64 zelvan_dp zelvan_dp_commit\n"
                         "16 zelvan_aeu\n"
                         "100 mirvek\n"
                         "32\n"),
              0);
    EXPECT_EQ(read_file(kKmemleak), "") << "leaks show only after a scan";
    ASSERT_EQ(std::system("echo scan > /sys/kernel/debug/kmemleak"), 0);
    // The display driver's record waits for the driver's next open file; the
    // others (no module, a module the board lacks) are there at once.
    EXPECT_EQ(leaked_by(read_file(kKmemleak), "zelvan_dp"), 0u);
    EXPECT_EQ(leaked_by(read_file(kKmemleak), "mirvek"), 100u);
    const int card = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(card, 0) << std::strerror(errno);
    ::close(card);
    ASSERT_EQ(std::system("echo scan > /sys/kernel/debug/kmemleak"), 0);
    // Opening card0 has brought out the zelvan_dp record but not this one: its 16 bytes appear
    // after /dev/video0 has been opened and one more scan has run.
    EXPECT_EQ(leaked_by(read_file(kKmemleak), "zelvan_aeu"), 0u) << "its device was not opened";
    // The AEU's node holds its module through a module reference.
    const int aeu = ::open("/dev/video0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(aeu, 0) << std::strerror(errno);
    ::close(aeu);
    ASSERT_EQ(std::system("echo scan > /sys/kernel/debug/kmemleak"), 0);
    const std::string report = read_file(kKmemleak);
    // Reported objects stay in the report from scan to scan. The 100 bytes of mirvek date from the
    // first scan and must still count once after the third, not three times.
    EXPECT_EQ(leaked_by(report, "zelvan_aeu"), 16u);
    EXPECT_EQ(leaked_by(report, "zelvan_dp"), 64u);
    EXPECT_EQ(leaked_by(report, "mirvek"), 100u);
    // leaked_by needs a bracketed module name, so the record without a module is looked for by the
    // size in its header.
    EXPECT_THAT(report, HasSubstr("(size 32):"));
    EXPECT_THAT(report, HasSubstr("backtrace"));
    // A second scan and open find nothing new; clear forgets what was reported.
    const int again = ::open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(again, 0) << std::strerror(errno);
    ::close(again);
    ASSERT_EQ(std::system("echo scan > /sys/kernel/debug/kmemleak"), 0);
    // Still 64 and not 128: the injected record yields one object, however often the device is
    // opened afterwards.
    EXPECT_EQ(leaked_by(read_file(kKmemleak), "zelvan_dp"), 64u);
    ASSERT_EQ(std::system("echo clear > /sys/kernel/debug/kmemleak"), 0);
    EXPECT_EQ(read_file(kKmemleak), "");
}

TEST(Kmemleak, WritesAreCheckedThroughStdio)
{
    // The command is accepted without the newline that echo adds. write_file returns 0 or a
    // positive errno, which is why the results are compared with EINVAL itself.
    EXPECT_EQ(write_file(kKmemleak, "scan"), 0);
    EXPECT_EQ(write_file(kKmemleak, "sacn\n"), EINVAL);
    EXPECT_EQ(write_file("/sys/kernel/debug/simboard/kmemleak_inject", "-5 zelvan_dp\n"), EINVAL);
    // read_file gives a number in angle brackets when the file cannot be read, so a refusal can be
    // told from the empty string of an empty file.
    EXPECT_EQ(read_file("/sys/kernel/debug/simboard/kmemleak_inject"), "<13>") << "write-only";
}

class Kmsg : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Start from an empty log.
        const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char c;
        // O_NONBLOCK is what ends this loop: on the drained log read() returns -1 with EAGAIN,
        // where a blocking descriptor would wait for the next message.
        while (::read(fd, &c, 1) == 1) {
        }
        ::close(fd);
    }
    // Reads one byte at a time so that nothing behind the newline is taken from the log, where it
    // would be lost to the next reader. The newline stays in the result. With a non-blocking
    // descriptor an empty log gives "", while a blocking one makes the call wait.
    static std::string line_from(int fd)
    {
        std::string s;
        char c;
        while (::read(fd, &c, 1) == 1) {
            s += c;
            if (c == '\n')
                break;
        }
        return s;
    }
    // Passes on the result of select(): 1 when fd has data, 0 when the time ran out, -1 on an
    // error. The time is split into seconds and microseconds, so 2000 ms become {2, 0} and 50 ms
    // become {0, 50000}; 0 ms asks without waiting.
    static int readable(int fd, int ms)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        return ::select(fd + 1, &set, nullptr, nullptr, &tv);
    }
};

TEST_F(Kmsg, NonBlockingReadOfAnEmptyLogIsEagain)
{
    const int fd = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
}

// The descriptor blocks, so the test reads only after select() has reported data. A read of the
// empty log would hang it.
TEST_F(Kmsg, BlockingReaderSelectsTimesOutThenGetsWholeLines)
{
    const int fd = ::open("/proc/kmsg", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readable(fd, 50), 0);
    // A child shell logs through /dev/kmsg.
    ASSERT_EQ(std::system("echo '<3>zelvan_dp: resume done' > /dev/kmsg"), 0);
    ASSERT_EQ(readable(fd, 2000), 1);
    const std::string line = line_from(fd);
    // The priority from the written text is kept in front, and the kernel's own bracketed stamp
    // goes between it and the message.
    EXPECT_THAT(line, StartsWith("<3>["));
    EXPECT_THAT(line, HasSubstr("] zelvan_dp: resume done\n"));
    // line_from stopped at the newline, so a 0 here shows that one echo made exactly one line.
    EXPECT_EQ(readable(fd, 0), 0) << "nothing else";
    ::close(fd);
}

TEST_F(Kmsg, ReadingConsumes)
{
    const int w = ::open("/dev/kmsg", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0) << std::strerror(errno);
    // The 13 bytes are 6 for "first\n" and 7 for "second\n". One write() with two lines must
    // become two messages with a prefix each, which the "] second" below confirms.
    ASSERT_EQ(::write(w, "first\nsecond\n", 13), 13);
    ::close(w);
    int a = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(readable(a, 2000), 1); // the write reaches the kernel after write() returned
    EXPECT_THAT(line_from(a), HasSubstr("first"));
    ::close(a);
    // A later reader sees only what is left.
    a = ::open("/proc/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(readable(a, 2000), 1);
    EXPECT_THAT(line_from(a), HasSubstr("] second"));
    // The log is empty by now, so the non-blocking read fails at once and line_from returns
    // without having gathered a character.
    EXPECT_EQ(line_from(a), "");
    ::close(a);
}

TEST(Printk, FourLevelsReadAndSet)
{
    unsigned v[4];
    const std::string text = read_file("/proc/sys/kernel/printk");
    // A tab in a scanf format matches any run of white space, so the 4 proves that there are four
    // numbers but not what separates them.
    ASSERT_EQ(std::sscanf(text.c_str(), "%u\t%u\t%u\t%u", &v[0], &v[1], &v[2], &v[3]), 4) << text;
    // One number is enough for a store. It sets the first level, the one that is read back here.
    EXPECT_EQ(write_file("/proc/sys/kernel/printk", "7\n"), 0);
    ASSERT_EQ(std::sscanf(read_file("/proc/sys/kernel/printk").c_str(), "%u", &v[0]), 1);
    EXPECT_EQ(v[0], 7u);
    EXPECT_EQ(write_file("/proc/sys/kernel/printk", "loud\n"), EINVAL);
}

// Returns the mount point of debugfs, or "" when no line names it or /proc/mounts cannot be
// opened. If several lines match, the last one wins.
std::string debugfs_mount_point()
{
    FILE *f = std::fopen("/proc/mounts", "r");
    // The width in %254s leaves one byte of point for the terminator, so a long path cannot
    // overrun it.
    char line[255], point[255];
    std::string found;
    // f is tested in the loop condition, so a failed fopen() skips the loop and leaves found
    // empty.
    while (f && std::fgets(line, sizeof line, f))
        if (std::strstr(line, "debugfs") && std::sscanf(line, "%*s %254s debugfs", point) == 1)
            found = point;
    if (f)
        std::fclose(f);
    return found;
}

TEST(Mounts, DebugfsIsMountedAtItsPlace)
{
    EXPECT_EQ(debugfs_mount_point(), "/sys/kernel/debug");
    // The text pins device, mount point and type in this order, and the space at its end keeps a
    // longer type name from matching.
    EXPECT_THAT(read_file("/proc/self/mounts"), HasSubstr("debugfs /sys/kernel/debug debugfs "));
    EXPECT_THAT(read_file("/proc/mounts"), HasSubstr("sysfs /sys sysfs "));
    // The board's plumbing is not shown.
    EXPECT_THAT(read_file("/proc/mounts"), ::testing::Not(HasSubstr(".simboard")));
}

TEST(Mounts, FallbackMountCommandIsAnswered)
{
    // The knob takes debugfs out of the mount table, which gives the mount command below something
    // to restore.
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/debugfs_mounted", "0"), 0);
    EXPECT_EQ(debugfs_mount_point(), "");
    EXPECT_EQ(std::system("mount -t debugfs nodev /sys/kernel/debug"), 0);
    EXPECT_EQ(debugfs_mount_point(), "/sys/kernel/debug");
    // A failing mount, and mounts the board does not offer.
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/fail_mount", "1"), 0);
    Shell r = run("mount -t debugfs nodev /sys/kernel/debug");
    EXPECT_NE(r.status, 0);
    r = run("mount -t proc proc /mnt/dpu");
    // 32 is the status with which mount(8) reports a failed mount.
    EXPECT_EQ(r.status, 32);
    r = run("mount");
    EXPECT_EQ(r.status, 0);
    // The refused mounts have not disturbed the table: the listing still has debugfs where the
    // first, successful command put it.
    EXPECT_THAT(r.output, HasSubstr("debugfs on /sys/kernel/debug type debugfs"));
}

TEST(Knobs, ShellWritesAreActedOnBeforeTheNextCall)
{
    // An open()/write() writer (the shell) is asynchronous, yet in order.
    for (int i = 1; i <= 5; ++i) {
        // The value differs in each round, so a read that overtook the shell's write would be
        // noticed: in round 3 it would still return "2\n".
        ASSERT_EQ(
            std::system(
                ("echo " + std::to_string(i) + " > /sys/kernel/debug/simboard/fail_alloc").c_str()),
            0);
        EXPECT_EQ(read_file("/sys/kernel/debug/simboard/fail_alloc"), std::to_string(i) + "\n");
    }
    // The knob counts the allocations that are still to fail. The loop leaves it at 5, which would
    // hit whatever allocates next.
    ASSERT_EQ(write_file("/sys/kernel/debug/simboard/fail_alloc", "0"), 0);
}

TEST(Knobs, ReadOnlyOpenGivesASnapshotWithADescriptor)
{
    FILE *f = std::fopen("/sys/kernel/debug/simboard/fail_sync", "r");
    ASSERT_TRUE(f);
    // A stdio stream need not have a descriptor; for one made with fopencookie(), fileno() returns
    // -1. Callers that go on to use the number need a real one.
    EXPECT_GE(::fileno(f), 0);
    // Starting from 99 shows that the 0 below was read from the file and is not just the
    // variable's first value.
    unsigned v = 99;
    EXPECT_EQ(std::fscanf(f, "%u", &v), 1);
    EXPECT_EQ(v, 0u);
    std::fclose(f);
    const int fd = ::open("/sys/kernel/debug/simboard/fail_sync", O_RDONLY | O_CLOEXEC);
    char buf[16] = {};
    // The two bytes are the digit and its newline. The zeroed buffer supplies the terminator that
    // the string comparison needs.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "0\n");
    ::close(fd);
}

TEST(Knobs, WriteOnlyOpenGivesTheWrittenFileAsItsDescriptor)
{
    // C++ file streams write fopen()'s fileno() directly: those bytes reach the store before
    // the next call, and the descriptor keeps the mode's close-on-exec.
    const std::string knob = "/sys/kernel/debug/simboard/fail_alloc";
    for (const char *mode : {"w", "a", "we"}) {
        FILE *f = std::fopen(knob.c_str(), mode);
        ASSERT_TRUE(f) << mode << ": " << std::strerror(errno);
        const int fd = ::fileno(f);
        ASSERT_GE(fd, 0) << mode;
        // For "w" and "a" mode[1] is the terminating zero, so close-on-exec is expected for "we"
        // and must be absent for the other two.
        EXPECT_EQ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, mode[1] == 'e') << mode;
        // This write goes round the stream's buffer, so the knob has to show 3 while the stream is
        // still open and unflushed.
        EXPECT_EQ(::write(fd, "3", 1), 1) << mode;
        EXPECT_EQ(read_file(knob), "3\n") << mode;
        // The 4 waits in the stream's buffer until fclose() flushes it. It then replaces the 3 and
        // is not added behind it, even in mode "a".
        EXPECT_GE(std::fputs("4", f), 0) << mode;
        EXPECT_EQ(std::fclose(f), 0) << mode;
        EXPECT_EQ(read_file(knob), "4\n") << mode;
        // Back to 0 before the next mode, so that a lost write there cannot pass on a value left
        // over from this one.
        ASSERT_EQ(write_file(knob, "0"), 0);
    }
    EXPECT_EQ(read_file(knob), "0\n");
}

TEST(Knobs, WriteOnlyStreamsDescriptorWritesAreStores)
{
    // Each write() of the descriptor is one store whose error is the write's, as on the
    // kernel's file.
    const std::string printk = "/proc/sys/kernel/printk";
    // The levels are saved because the test changes them. Writing the saved text back at the end
    // also covers a store of all four numbers at once.
    const std::string levels = read_file(printk);
    FILE *f = std::fopen(printk.c_str(), "w");
    ASSERT_TRUE(f) << std::strerror(errno);
    const int fd = ::fileno(f);
    // Cleared so that the EINVAL below can only come from the write() and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(::write(fd, "loud\n", 5), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::write(fd, "", 0), 0);
    EXPECT_EQ(::write(fd, "6\n", 2), 2);
    // Comparing the digit together with its tab makes sure that the first level is exactly 6 and
    // not a longer number that starts with 6.
    EXPECT_EQ(read_file(printk).substr(0, 2), "6\t");
    EXPECT_EQ(::write(fd, levels.data(), levels.size()), static_cast<ssize_t>(levels.size()));
    // Nothing was written through the stream itself, so there is nothing to flush, and the store
    // refused earlier does not come up again as an error of fclose().
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_file(printk), levels);
}

TEST(Knobs, WriteOnlyStreamStoresBytesPastWriteAtItsFlush)
{
    // Bytes that reach the descriptor other than by write() (writev, as C++ file streams
    // write large blocks) are stored at the stream's next flush, each as it came and
    // before what the stream holds.
    const std::string knob = "/sys/kernel/debug/simboard/fail_alloc";
    FILE *f = std::fopen(knob.c_str(), "w");
    ASSERT_TRUE(f) << std::strerror(errno);
    char five[] = "5";
    // iov_base points to non-const memory, hence the array in place of a literal. The length of 1
    // leaves out the terminator.
    iovec v{five, 1};
    ASSERT_EQ(::writev(::fileno(f), &v, 1), 1);
    EXPECT_GE(std::fputs("6", f), 0);
    // The flush stores the 5 from writev() first and the buffered 6 after it. The knob keeps the
    // last store, so the reverse order would leave 5.
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_EQ(read_file(knob), "6\n");
    // This time the stream's own buffer is empty, and fclose() still has to store the 5 that
    // reached the descriptor.
    ASSERT_EQ(::writev(::fileno(f), &v, 1), 1);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(read_file(knob), "5\n");
    ASSERT_EQ(write_file(knob, "0"), 0);
}

TEST(Knobs, WriteOnlyOpenOfAFileWithoutStoreIsRefused)
{
    for (const char *mode : {"w", "a"}) {
        errno = 0;
        // The refusal comes from fopen() itself, so a caller learns of it before it has buffered
        // any text that a later flush could not store.
        EXPECT_EQ(std::fopen("/proc/modules", mode), nullptr) << mode;
        EXPECT_EQ(errno, EACCES) << mode;
    }
}

TEST(MntDpu, IsAnEmptyWritableDirectory)
{
    DIR *d = ::opendir("/mnt/dpu");
    ASSERT_TRUE(d);
    int entries = 0;
    // Both strcmp() results are non-zero for a real entry, so the && yields 1 for it and 0 for "."
    // and "..", and the sum counts real entries.
    while (dirent *e = ::readdir(d))
        entries += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..");
    ::closedir(d);
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(write_file("/mnt/dpu/stdout.txt", "x"), 0);
    ::mkdir("/mnt/dpu/results", 0777);
    EXPECT_EQ(write_file("/mnt/dpu/results/r.xml", "<x/>"), 0);
}

TEST(Identity, AcpiDisplayProcessorInSysfs)
{
    struct stat st;
    EXPECT_EQ(::stat("/sys/firmware/acpi/tables", &st), 0);
    EXPECT_NE(::stat("/sys/firmware/devicetree", &st), 0);
    // Given a null buffer, realpath() allocates the result. It is copied into dir and then freed,
    // and the same is done for the second call below.
    char *real = ::realpath("/sys/bus/platform/devices/QEVH5010:00", nullptr);
    ASSERT_TRUE(real);
    const std::string dir = real;
    std::free(real);
    EXPECT_EQ(dir, "/sys/devices/platform/QEVH5010:00");
    unsigned core = 0, config = 0;
    unsigned long aclk = 0;
    EXPECT_EQ(std::sscanf(read_file(dir + "/core_id").c_str(), "%x\n", &core), 1);
    EXPECT_EQ(std::sscanf(read_file(dir + "/config_id").c_str(), "%x\n", &config), 1);
    EXPECT_EQ(std::sscanf(read_file(dir + "/aclk_hz").c_str(), "%lu", &aclk), 1);
    // Only the upper 16 bits are compared, so the lower half of core_id is free to differ:
    // 0x00710000 and 0x00710002 would both give 0x71.
    EXPECT_EQ(core >> 16, 0x71u);
    EXPECT_EQ(config, 0xBA1000u);
    EXPECT_EQ(aclk, 800000000ul);
    EXPECT_EQ(::stat((dir + "/iommu_group").c_str(), &st), 0);
    real = ::realpath((dir + "/iommu_group").c_str(), nullptr);
    ASSERT_TRUE(real);
    EXPECT_EQ(std::string(real), "/sys/kernel/iommu_groups/0");
    std::free(real);
    // No /proc/device-tree on an ACPI board.
    EXPECT_NE(::stat("/proc/device-tree", &st), 0);
}

} // namespace
