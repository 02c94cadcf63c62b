// The board's key-event device as the scene player reads it: found at /dev/input/event0
// with its sysfs name, opened read-only, 24-byte records, driven by the injection knob.
#include <gtest/gtest.h>

#include <linux/input.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <vector>

#include "../kernel/helpers.h"

namespace
{

using simtest::read_file;
using simtest::write_file;

const char *const kKeys = "/sys/kernel/debug/simboard/input/keys";

struct Record {
    uint16_t type, code;
    int32_t value;
};

// Every record pending on `fd`, read one 24-byte record per read() as the scene player does.
std::vector<Record> drain(int fd)
{
    std::vector<Record> out;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 100) == 1) {
        input_event e{};
        if (::read(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e))
            break;
        out.push_back({e.type, e.code, e.value});
    }
    return out;
}

TEST(InputDevice, NodeAndSysfs)
{
    struct stat st {
    };
    ASSERT_EQ(::stat("/dev/input/event0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 13u);
    EXPECT_EQ(minor(st.st_rdev), 64u);
    EXPECT_EQ(read_file("/sys/class/input/event0/dev"), "13:64\n");
    EXPECT_EQ(read_file("/sys/class/input/event0/device/name"), "simboard keys\n");
    const int fd = ::open("/dev/input/event0", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char name[64] = {};
    EXPECT_GT(::ioctl(fd, EVIOCGNAME(sizeof name), name), 0);
    EXPECT_STREQ(name, "simboard keys");
    int version = 0;
    EXPECT_EQ(::ioctl(fd, EVIOCGVERSION, &version), 0);
    EXPECT_EQ(version, EV_VERSION);
    ::close(fd);
}

// Each key: a press, the asked auto-repeats, a release, each followed by a SYN_REPORT,
// delivered to every reader; timestamps from the realtime clock.
TEST(InputDevice, InjectedKeysAsRecords)
{
    const int a = ::open("/dev/input/event0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int b = ::open("/dev/input/event0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    input_event none{};
    EXPECT_EQ(::read(a, &none, sizeof none), -1);
    EXPECT_EQ(errno, EAGAIN);
    const time_t before = ::time(nullptr);
    ASSERT_EQ(write_file(kKeys, "46\n60 2\n"), 0);
    const std::vector<std::vector<int>> want = {
        {EV_KEY, KEY_C, 1},  {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_C, 0},  {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_F2, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_F2, 2}, {EV_SYN, SYN_REPORT, 0},
        {EV_KEY, KEY_F2, 2}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_F2, 0}, {EV_SYN, SYN_REPORT, 0}};
    for (int fd : {a, b}) {
        const std::vector<Record> got = drain(fd);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].type, want[i][0]) << i;
            EXPECT_EQ(got[i].code, want[i][1]) << i;
            EXPECT_EQ(got[i].value, want[i][2]) << i;
        }
    }
    ASSERT_EQ(write_file(kKeys, "2"), 0);
    input_event e{};
    pollfd p{a, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    ASSERT_EQ(::read(a, &e, sizeof e), static_cast<ssize_t>(sizeof e));
    EXPECT_EQ(e.code, KEY_1);
    EXPECT_GE(e.time.tv_sec, before);
    EXPECT_LE(e.time.tv_sec, ::time(nullptr) + 1);
    drain(a);
    drain(b);
    for (const char *bad : {"0", "-1", "abc", "46 2 3", "99999"})
        EXPECT_EQ(write_file(kKeys, bad), EINVAL) << bad;
    EXPECT_TRUE(drain(a).empty());
    ::close(a);
    ::close(b);
}

} // namespace
