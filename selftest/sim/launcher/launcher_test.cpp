// The launcher seen from outside: exit statuses, refusal when it cannot make
// its namespace, other boards, and a machine left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.h"

#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using ::testing::HasSubstr;

// Each test runs the launcher as a child process and judges it by its exit status, its captured
// output and what is left on the host. spawn does the forking, redirecting and reaping for the
// rest; board and board_sh only build the command line in front of it. Refusal passes spawn a hook
// that cripples one system call before the launcher starts, and BoardFile hands the launcher an
// edited copy of the default board. Tests that look for an absence also check that the simulated
// side was really there, so they cannot pass on a run that did nothing.
struct Result {
    int status = -1; // exit code, or 128 + signal
    bool signalled = false;
    std::string out, err;
};

// Runs argv with `env` (null: ours), calling `in_child` just before exec.
Result spawn(const std::vector<std::string> &argv, const std::vector<std::string> *env = nullptr,
             void (*in_child)() = nullptr)
{
    int out[2], err[2];
    // dup2 leaves close-on-exec clear on 1 and 2, so the program keeps those two and none of the
    // pipe descriptors themselves. If a pipe cannot be made, the status stays -1.
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Runs after the redirection, so what the hook prints is captured, and in the child, so a
        // restriction never reaches the test process.
        if (in_child)
            in_child();
        std::vector<char *> a, e;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        if (env) {
            for (const auto &s : *env)
                e.push_back(const_cast<char *>(s.c_str()));
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
        } else
            ::execv(a[0], a.data());
        // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers copied
        // from the test process.
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Result r;
    auto drain = [](int fd, std::string &s) {
        char buf[4096];
        ssize_t n;
        // read returns 0 only once every write end is closed, which is why the parent closes its
        // own copies first; otherwise this would wait forever.
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        ::close(fd);
    };
    drain(out[0], r.out); // the programs here write little: no interleaving deadlock
    drain(err[0], r.err);
    // Reaped after draining: a child blocked on a full pipe would never exit if it were waited for
    // first.
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Tells death by SIGTERM (128 + 15 = 143) from a program that exits with 143 itself.
    r.signalled = WIFSIGNALED(st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

Result board(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {SIMBOARD, "run"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv);
}

// opts go before the "--", where the launcher reads its own options; everything after it belongs
// to the program.
Result board_sh(const std::string &script, const std::vector<std::string> &opts = {})
{
    std::vector<std::string> args = opts;
    args.insert(args.end(), {"--", "/bin/sh", "-c", script});
    return board(args);
}

TEST(Launcher, ExitStatusIsTheProgramsOwn)
{
    EXPECT_EQ(board_sh("exit 7").status, 7);
    EXPECT_EQ(board_sh("exit 0").status, 0);
    // The shell signals itself, and signalled describes the process spawn started, so returning
    // 143 would not be enough.
    const Result killed = board_sh("kill -TERM $$");
    EXPECT_TRUE(killed.signalled);
    EXPECT_EQ(killed.status, 128 + SIGTERM);
    const Result missing = board({"--", "/nonexistent/program"});
    EXPECT_EQ(missing.status, 127);
    // spawn also gives 127 when its own exec fails; the message shows that the launcher started
    // and reported the missing program.
    EXPECT_THAT(missing.err, HasSubstr("cannot run /nonexistent/program"));
}

// In order: no command, an unknown command, no program after "--", an unknown option. Status 2
// keeps these apart from the 125 of a refused run.
TEST(Launcher, UsageErrors)
{
    EXPECT_EQ(spawn({SIMBOARD}).status, 2);
    EXPECT_EQ(spawn({SIMBOARD, "walk"}).status, 2);
    EXPECT_EQ(spawn({SIMBOARD, "run", "--"}).status, 2);
    EXPECT_EQ(spawn({SIMBOARD, "run", "--bored", "x", "--", "/bin/true"}).status, 2);
    const Result help = spawn({SIMBOARD, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("simboard run [--board FILE] -- PROGRAM"));
}

// The call number is a template argument so that each deny<N> is a plain function, as spawn's hook
// pointer requires.
template <long Syscall> void deny()
{
    // Loads the call number. A match goes on to the next statement and fails with EPERM; anything
    // else skips one statement and is allowed.
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Syscall, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    // Without no_new_privs an unprivileged process may not install a filter. The filter survives
    // exec and so binds the launcher; 99 keeps a failed setup from looking like a refusal.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog))
        _exit(99);
}

class Refusal : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/simboard-refusal-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
        // The directory is fresh, so this file can exist only if the probe ran.
        marker_ = dir_ + "/ran";
    }
    void TearDown() override
    {
        ::unlink(marker_.c_str());
        ::rmdir(dir_.c_str());
    }
    void expect_refused(void (*restriction)(), const char *why)
    {
        const Result r =
            spawn({SIMBOARD, "run", "--", SIM_PROBE, "touch", marker_}, nullptr, restriction);
        EXPECT_EQ(r.status, 125) << r.err;
        EXPECT_THAT(r.err, HasSubstr(why));
        EXPECT_THAT(r.err, HasSubstr("refusing to run"));
        struct stat st;
        EXPECT_NE(::stat(marker_.c_str(), &st), 0) << "the program ran";
    }
    std::string dir_, marker_;
};

TEST_F(Refusal, NoNamespaceNoRun)
{
    expect_refused(deny<__NR_unshare>, "namespace");
}

// unshare is left working here, so the refusal has to come from a failing mount.
TEST_F(Refusal, NoPrivateMountsNoRun)
{
    expect_refused(deny<__NR_mount>, "cannot make / private");
}

// The same probe answers the same outside the launcher, preload or not.
TEST(Outside, PreloadedProcessSeesNoSimulation)
{
    const std::vector<std::string> paths = {"/dev/dma_heap/system", "/proc/modules",
                                            "/sys/kernel/debug/simboard", "/dev/.simboard/kernel",
                                            "/proc/device-tree"};
    std::vector<std::string> probe = {SIM_PROBE, "stat"};
    probe.insert(probe.end(), paths.begin(), paths.end());

    // What the board tells its own processes, to hand to one outside.
    const Result inside_env = board({"--", SIM_PROBE, "env"});
    ASSERT_EQ(inside_env.status, 0);
    // Takes the first line only; with no newline, find gives npos and substr keeps the whole
    // output.
    const std::string simboard_env = inside_env.out.substr(0, inside_env.out.find('\n'));
    ASSERT_FALSE(simboard_env.empty());
    std::vector<std::string> inside_args = {"--"};
    inside_args.insert(inside_args.end(), probe.begin(), probe.end());
    const Result inside = board(inside_args);
    // The control: under the launcher the probe does see the simulated device, so equal answers
    // outside mean something.
    EXPECT_THAT(inside.out, HasSubstr("/dev/dma_heap/system: chr "));

    const std::vector<std::string> plain = {"PATH=/usr/bin:/bin"};
    const std::vector<std::string> preloaded = {
        "PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + SIMKERNEL, "SIMBOARD=" + simboard_env};
    // The two environments differ only in LD_PRELOAD and SIMBOARD. The results are compared with
    // each other, not with fixed text, because the host may have some of these paths itself.
    const Result without = spawn(probe, &plain), with = spawn(probe, &preloaded);
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_NE(with.out, inside.out);
}

// A directory that cannot be opened gives an empty set, and the set makes the order of readdir
// irrelevant.
std::set<std::string> listing(const char *dir)
{
    std::set<std::string> names;
    if (DIR *d = ::opendir(dir)) {
        while (dirent *e = ::readdir(d))
            names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

TEST(Outside, MachineIsUnchangedAfterARun)
{
    const auto dev = listing("/dev"), sys_debug = listing("/sys/kernel/debug"),
               mnt = listing("/mnt"), sys = listing("/sys");
    const std::string printk = selftest::read_file("/proc/sys/kernel/printk");
    struct stat st;
    const bool had_dpu = ::stat("/mnt/dpu", &st) == 0;
    // set -e turns any failed step into a nonzero status, so status 0 shows that the changes were
    // made before the host is compared.
    const Result r =
        board_sh("set -e; touch /dev/new-node /sys/new-file /mnt/dpu/stdout.txt /mnt/new;"
                 "mkdir -p /sys/kernel/debug/zelvandp0 /sys/devices/x;"
                 "echo 7 > /proc/sys/kernel/printk; echo scan > /sys/kernel/debug/kmemleak;"
                 "rmmod system_heap; mount -t debugfs nodev /sys/kernel/debug");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing("/dev"), dev);
    EXPECT_EQ(listing("/sys"), sys);
    EXPECT_EQ(listing("/sys/kernel/debug"), sys_debug);
    EXPECT_EQ(listing("/mnt"), mnt);
    EXPECT_EQ(selftest::read_file("/proc/sys/kernel/printk"), printk);
    EXPECT_EQ(::stat("/mnt/dpu", &st) == 0, had_dpu);
    EXPECT_NE(::stat("/dev/new-node", &st), 0);
}

TEST(Boards, DeviceTreeBoard)
{
    const Result r =
        board_sh("cat /proc/device-tree/aliases/zelvandp0; echo;"
                 "readlink -f /sys/bus/platform/devices/14010000.disp-controller/of_node;"
                 "cat /sys/bus/platform/devices/14010000.disp-controller/config_id;"
                 "test -e /sys/firmware/acpi && echo acpi; ls /proc/device-tree/soc",
                 {"--board", std::string(SIM_BOARD_DIR) + "/devicetree.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Device tree strings end in a NUL, which cat passes on. It is added as a char because a
    // literal would be cut there. No "acpi" line may appear.
    EXPECT_EQ(
        r.out,
        std::string("/soc/disp-controller@14010000") + '\0' + "\n" +
            "/sys/firmware/devicetree/base/soc/disp-controller@14010000\n"
            "0x00ba1000\n"
            "#address-cells\n#size-cells\naeu@14100000\ncompatible\ndisp-controller@14010000\n"
            "name\nranges\n");
}

class BoardFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/simboard-board-XXXXXX.json";
        // 5 is the length of ".json", the suffix mkstemps must leave alone after the X's.
        const int fd = ::mkstemps(tmpl, 5);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = tmpl;
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // launcher reads it.
    void write(const std::string &text) { std::ofstream(path_) << text; }
    std::string path_;
};

TEST_F(BoardFile, BoardWithoutHeapsHasNoHeapNodes)
{
    std::string text = selftest::read_file(SIM_BOARD_DIR "/default.json");
    const auto at = text.find("\"heaps\": [");
    ASSERT_NE(at, std::string::npos);
    // Replaces from the key through the first ']', the + 1 taking in the bracket itself.
    text.replace(at, text.find(']', at) + 1 - at, "\"heaps\": []");
    write(text);
    // The final true keeps a failed test from setting the status; sw_sync shows that the other
    // simulated nodes remain.
    const Result r =
        board_sh("test -e /dev/dma_heap && echo heaps; test -e /dev/sw_sync && echo sw_sync; true",
                 {"--board", path_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sw_sync\n");
}

TEST_F(BoardFile, BadBoardIsRefusedNamingTheKey)
{
    std::string text = selftest::read_file(SIM_BOARD_DIR "/default.json");
    // 9 counts the key's seven letters and both quotes. If the key were gone, replace would throw
    // on npos.
    text.replace(text.find("\"aclk_hz\""), 9, "\"aclk\"");
    write(text);
    const Result r = board_sh("true", {"--board", path_});
    EXPECT_EQ(r.status, 125);
    EXPECT_THAT(r.err, HasSubstr(path_ + ".display: unknown key \"aclk\""));
    const Result missing = board_sh("true", {"--board", "/nonexistent.json"});
    EXPECT_EQ(missing.status, 125);
    EXPECT_THAT(missing.err, HasSubstr("/nonexistent.json: cannot be read"));
}

} // namespace
