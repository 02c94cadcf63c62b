// Modules and the fake tools: /proc/modules, insmod, modprobe and rmmod with
// the kernel tools' statuses, nodes that go and come back, in-use modules
// held by another process, and the module uevents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "helpers.h"

namespace
{

using namespace simtest;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the module tools in child shells and checks their status and messages against /proc/modules
// and the nodes under /dev. module_listed compares the whole first word of a line, so a name that
// is only part of another does not match. The loaded modules are state shared by the tests: a test
// may remove them, and the fixture's TearDown loads both heaps again. The in-use test needs a
// second process, and two pipes fix the order in which it opens the heap, is checked and lets go.
// The uevent test binds its netlink socket before it removes a module, or it would miss the
// message.
bool module_listed(const std::string &name)
{
    const std::string mods = read_file("/proc/modules");
    size_t pos = 0;
    while (pos < mods.size()) {
        const size_t end = mods.find('\n', pos);
        const std::string line = mods.substr(pos, end - pos);
        if (line.substr(0, line.find(' ')) == name)
            return true;
        pos = end == std::string::npos ? mods.size() : end + 1;
    }
    return false;
}

// stat() follows links, so a link whose target is gone counts as missing. Any other error of
// stat() gives false as well.
bool exists(const char *p)
{
    struct stat st;
    return ::stat(p, &st) == 0;
}

// Module checks load back what they unloaded.
class Modules : public ::testing::Test {
  protected:
    void TearDown() override
    {
        // modprobe also succeeds for a module that is already loaded, so there is no need to know
        // which ones the test removed.
        EXPECT_EQ(run("modprobe system_heap").status, 0);
        EXPECT_EQ(run("modprobe cma_heap").status, 0);
    }
};
using Uevents = Modules;

TEST_F(Modules, HeapsAreLoadedModules)
{
    EXPECT_TRUE(module_listed("system_heap"));
    EXPECT_TRUE(module_listed("cma_heap"));
    // The fields are name, size, use count, users ("-" for none), state and address. The text
    // stops at 0x to leave the address open.
    EXPECT_THAT(read_file("/proc/modules"), HasSubstr("system_heap 24576 0 - Live 0x"));
}

TEST_F(Modules, RemoveAndLoadAgain)
{
    Shell r = run("rmmod system_heap");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(module_listed("system_heap"));
    // One module provides both system nodes, so removing it must take the two of them away.
    EXPECT_FALSE(exists("/dev/dma_heap/system"));
    EXPECT_FALSE(exists("/dev/dma_heap/system-uncached"));
    EXPECT_FALSE(exists("/sys/class/dma_heap/system"));
    EXPECT_TRUE(exists("/dev/dma_heap/linux,cma")) << "other modules stay";
    EXPECT_EQ(::open("/dev/dma_heap/system", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    r = run("rmmod system_heap");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("rmmod: ERROR: Module system_heap is not currently loaded"));

    // insmod takes the path of a file, whereas modprobe takes a module name.
    r = run("insmod /system_heap.ko");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(module_listed("system_heap"));
    // The node being back is not enough; opening it and allocating from it shows that the reloaded
    // heap works.
    const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
    ASSERT_GE(heap, 0);
    const int buf = heap_alloc(heap, 4096);
    EXPECT_GE(buf, 0);
    ::close(buf);
    ::close(heap);

    // Unlike modprobe, insmod fails for a module that is already loaded.
    r = run("insmod /system_heap.ko");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("File exists"));
    r = run("insmod /zelvan-nothing.ko");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("No such file or directory"));
}

TEST_F(Modules, ModuleInUseByAnotherProcessCannotBeRemoved)
{
    // A child holds the heap open; our rmmod must fail until it closes.
    int to_child[2], from_child[2];
    // With O_CLOEXEC on both pipes the probe keeps only the copies that dup2() makes as 0 and 1,
    // because dup2() clears the flag. If it kept to_child[1] as well, closing our end would never
    // give it an end of file.
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::execl(SIM_PROBE, SIM_PROBE, "hold", "/dev/dma_heap/system", nullptr);
        // Reached only when execl() fails; 127 is the status a shell uses for a command it cannot
        // find.
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char ready[6] = {};
    // Waits for the probe's word, so that the use count is read after the heap was opened. The
    // parent has closed its own from_child[1], so a probe that dies early gives an end of file and
    // a failed assertion, not a hang. The sixth byte of ready stays zero and ends the string.
    ASSERT_EQ(::read(from_child[0], ready, 5), 5);
    EXPECT_STREQ(ready, "ready");
    EXPECT_THAT(read_file("/proc/modules"), HasSubstr("system_heap 24576 1 "));
    Shell r = run("rmmod system_heap");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("rmmod: ERROR: Module system_heap is in use"));
    r = run("modprobe -r system_heap");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(exists("/dev/dma_heap/system"));

    ::close(to_child[1]); // the child exits, its descriptor closes
    int st;
    // The child must be gone before the count is read again, or the 1 might still be there.
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ::close(from_child[0]);
    // The child's exit closed the last descriptor: the module is free.
    EXPECT_THAT(read_file("/proc/modules"), HasSubstr("system_heap 24576 0 "));
    r = run("rmmod system_heap");
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(Modules, ModprobeByNameWithHyphens)
{
    // The tools treat hyphens and underscores in a module name as equal, while /proc/modules lists
    // the form with underscores.
    ASSERT_EQ(run("rmmod cma-heap").status, 0);
    EXPECT_FALSE(module_listed("cma_heap"));
    Shell r = run("modprobe cma-heap");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists("/dev/dma_heap/linux,cma"));
    EXPECT_EQ(run("modprobe cma_heap").status, 0) << "already loaded is fine";
    r = run("modprobe zelvan_nothing");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.output, HasSubstr("modprobe: FATAL: Module zelvan_nothing not found"));
}

// Returns a non-blocking socket that is not yet bound, or -1 with the errno of socket(). The
// caller must bind it to a group before it can hear events.
int uevent_socket()
{
    const int s =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0)
        return -1;
    const int size = 0x40000, on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    return s;
}

TEST_F(Uevents, SocketBindsOncePerPortAndHearsModules)
{
    const int s = uevent_socket();
    ASSERT_GE(s, 0) << std::strerror(errno);
    sockaddr_nl nl{};
    nl.nl_family = AF_NETLINK;
    // The port is the process id, so a second socket of this process that binds the same address
    // must collide with the first.
    nl.nl_pid = static_cast<uint32_t>(::getpid());
    nl.nl_groups = 0xffffffff;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&nl), sizeof nl), 0) << std::strerror(errno);
    const int second = uevent_socket();
    EXPECT_EQ(::bind(second, reinterpret_cast<sockaddr *>(&nl), sizeof nl), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(second);

    char buf[2048];
    // Nothing is queued before the removal, so the message received below was caused by it.
    EXPECT_EQ(::recv(s, buf, sizeof buf, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Uevents is another name for the Modules fixture, so its TearDown loads cma_heap again after
    // this test.
    ASSERT_EQ(run("rmmod cma_heap").status, 0);
    pollfd p{s, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const std::string msg(buf, static_cast<size_t>(n));
    // The message is a row of strings that each end in a zero byte: first action@path, then
    // KEY=value pairs. Building msg with the length n keeps those zero bytes in it.
    EXPECT_EQ(msg.substr(0, msg.find('\0')), "remove@/module/cma_heap");
    // The explicit length takes in the zero byte: "ACTION=remove" has 13 characters, so 14 makes
    // the search match the complete value and not just its beginning.
    EXPECT_NE(msg.find(std::string("ACTION=remove\0", 14)), std::string::npos);
    EXPECT_NE(msg.find(std::string("SUBSYSTEM=module\0", 17)), std::string::npos);
    EXPECT_NE(msg.find("SEQNUM="), std::string::npos);
    ::close(s);
    // A closed socket's port is free again.
    const int third = uevent_socket();
    EXPECT_EQ(::bind(third, reinterpret_cast<sockaddr *>(&nl), sizeof nl), 0)
        << std::strerror(errno);
    ::close(third);
}

} // namespace
