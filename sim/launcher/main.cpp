// simboard: runs a program on the simulated board.
//
//   simboard run [--board FILE] -- PROGRAM ARGS...
//
// Makes a private mount namespace (with a user namespace when not root),
// mounts fresh tmpfs over /dev, /sys and /mnt/dpu, lays out the board, binds
// the kernel's files over /proc/kmsg, /proc/modules and
// /proc/sys/kernel/printk, and runs PROGRAM with the simulated kernel
// preloaded and the fake tools first in PATH. This process stays behind as
// the board's kernel and exits with PROGRAM's status. It refuses to run
// anything when any of that cannot be made: nothing may reach the real /sys.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "kernel/proto.h"
#include "kernel/server/kernel_impl.h"

namespace
{

using sim::UniqueFd;

constexpr int kRefused = 125; // could not set up the board (as env(1) and friends use it)

[[noreturn]] void refuse(const std::string &why)
{
    std::fprintf(stderr, "simboard: %s; refusing to run\n", why.c_str());
    std::fflush(stderr);
    _exit(kRefused);
}

std::string errstr()
{
    return std::strerror(errno);
}

void usage(FILE *to)
{
    std::fputs("usage: simboard run [--board FILE] -- PROGRAM [ARGS...]\n"
               "Runs PROGRAM on the simulated board (default board: default.json).\n",
               to);
}

bool write_text(const char *path, const std::string &text)
{
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool exists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

void make_namespace()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            refuse("cannot make a private mount namespace: " + errstr());
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            refuse("cannot make a user and mount namespace: " + errstr());
        // Keep our identity inside; the capabilities of the new namespace
        // are this process's alone and end at the program's exec.
        if (!write_text("/proc/self/setgroups", "deny") ||
            !write_text("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
            !write_text("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            refuse("cannot map the user in the new namespace: " + errstr());
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("cannot make / private in the new namespace: " + errstr());
}

void mount_tmpfs(const char *source, const char *target, const char *opts)
{
    if (::mount(source, target, "tmpfs", MS_NOSUID, opts) != 0)
        refuse(std::string("cannot mount a tmpfs on ") + target + ": " + errstr());
}

void bind_from_fd(int fd, const std::string &target)
{
    const std::string src = "/proc/self/fd/" + std::to_string(fd);
    if (::mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        refuse("cannot bind " + target + ": " + errstr());
}

// A mount point of the same kind as the file behind `fd`.
void make_target(int fd, const std::string &target)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        ::mkdir(target.c_str(), 0755);
    else
        ::close(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
}

void lay_out_dev()
{
    static const char *const keep[] = {"null",    "zero", "full", "random",
                                       "urandom", "tty",  "pts",  "shm"};
    std::vector<std::pair<std::string, UniqueFd>> saved;
    for (const char *name : keep) {
        const std::string p = std::string("/dev/") + name;
        UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
        if (fd)
            saved.emplace_back(p, std::move(fd));
    }
    mount_tmpfs("udev", "/dev", "mode=0755,size=16m");
    for (auto &[path, fd] : saved) {
        make_target(fd.get(), path);
        bind_from_fd(fd.get(), path);
    }
    ::symlink("/proc/self/fd", "/dev/fd");
    ::symlink("/proc/self/fd/0", "/dev/stdin");
    ::symlink("/proc/self/fd/1", "/dev/stdout");
    ::symlink("/proc/self/fd/2", "/dev/stderr");
    if (exists("/dev/pts/ptmx"))
        ::symlink("pts/ptmx", "/dev/ptmx");
    ::mkdir("/dev/.simboard", 0711);
}

void lay_out_sys()
{
    mount_tmpfs("sysfs", "/sys", "mode=0755,size=16m");
    ::mkdir("/sys/kernel", 0755);
    ::mkdir("/sys/kernel/debug", 0755);
    mount_tmpfs("debugfs", "/sys/kernel/debug", "mode=0755,size=16m");
}

// /mnt/dpu is a fresh tmpfs. When the host has no /mnt/dpu it cannot be
// created there, so /mnt itself gets a tmpfs holding dpu and binds of
// whatever /mnt held.
void lay_out_mnt()
{
    struct stat st;
    if (::stat("/mnt/dpu", &st) == 0 && S_ISDIR(st.st_mode)) {
        mount_tmpfs("dpu", "/mnt/dpu", "mode=0777");
        return;
    }
    if (::stat("/mnt", &st) != 0 || !S_ISDIR(st.st_mode))
        refuse("the machine has no /mnt to hold /mnt/dpu");
    UniqueFd old(::open("/mnt", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> entries;
    if (DIR *d = ::opendir("/mnt")) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                entries.push_back(e->d_name);
        ::closedir(d);
    }
    std::vector<std::pair<std::string, UniqueFd>> saved;
    for (const auto &e : entries) {
        UniqueFd fd(::openat(old.get(), e.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd)
            saved.emplace_back(e, std::move(fd));
    }
    mount_tmpfs("tmpfs", "/mnt", "mode=0755");
    for (auto &[name, fd] : saved) {
        struct stat es;
        if (::fstat(fd.get(), &es) == 0 && S_ISLNK(es.st_mode))
            continue; // a link would resolve elsewhere anyway
        make_target(fd.get(), "/mnt/" + name);
        bind_from_fd(fd.get(), "/mnt/" + name);
    }
    ::mkdir("/mnt/dpu", 0777);
    mount_tmpfs("dpu", "/mnt/dpu", "mode=0777");
}

void check_private(const char *path)
{
    struct statfs fs;
    if (::statfs(path, &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        refuse(std::string(path) + " is not the board's");
}

std::string exe_dir()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        refuse("cannot find where simboard lives");
    buf[n] = 0;
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

dev_t dev_of(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

// "<mount ns>:<d|a>:<board devs>:<memfd, socket, pipe devs>"
std::string board_env(sim::KernelImpl &k)
{
    struct stat ns;
    ::stat("/proc/self/ns/mnt", &ns);
    std::string env = std::to_string(ns.st_ino) + ":" +
                      (k.board().firmware == sim::board::Firmware::DeviceTree ? "d" : "a") + ":";
    bool first = true;
    for (uint64_t d : k.board_devices()) {
        env += (first ? "" : ",") + std::to_string(d);
        first = false;
    }
    env += ":";
    UniqueFd mem(::memfd_create("probe", MFD_CLOEXEC));
    int sv[2] = {-1, -1}, pp[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    ::pipe2(pp, O_CLOEXEC);
    env += std::to_string(dev_of(mem.get())) + "," + std::to_string(dev_of(sv[0])) + "," +
           std::to_string(dev_of(pp[0]));
    for (int fd : {sv[0], sv[1], pp[0], pp[1]})
        ::close(fd);
    return env;
}

UniqueFd listen_socket()
{
    UniqueFd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sim::proto::kSocketPath, sizeof a.sun_path - 1);
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(s.get(), 128) != 0)
        refuse("cannot make the kernel's socket: " + errstr());
    ::chmod(sim::proto::kSocketPath, 0666);
    return s;
}

pid_t g_child = -1;

void forward(int sig)
{
    if (g_child > 0)
        ::kill(g_child, sig);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "run") != 0) {
        std::fprintf(stderr, "simboard: unknown command '%s'\n", argv[1]);
        usage(stderr);
        return 2;
    }
    std::string board_file;
    int i = 2;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc)
            board_file = argv[++i];
        else if (std::strncmp(argv[i], "--board=", 8) == 0)
            board_file = argv[i] + 8;
        else if (argv[i][0] == '-') {
            std::fprintf(stderr, "simboard: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        } else
            break;
    }
    if (i >= argc) {
        std::fputs("simboard: no program to run\n", stderr);
        usage(stderr);
        return 2;
    }
    char **program = argv + i;

    const std::string here = exe_dir();
    const std::string lib = here + "/../lib/libsimkernel.so";
    const std::string tools = here + "/../libexec/simboard";
    if (board_file.empty())
        board_file = here + "/../share/simboard/boards/default.json";
    for (const std::string &p : {lib, tools + "/mount"})
        if (!exists(p))
            refuse("missing " + p);

    sim::board::Board board;
    try {
        board = sim::board::load_board(board_file);
    } catch (const sim::board::BoardError &e) {
        std::fprintf(stderr, "simboard: %s\n", e.what());
        return kRefused;
    }

    make_namespace();
    lay_out_dev();
    lay_out_sys();
    lay_out_mnt();
    for (const char *p : {"/dev", "/sys", "/sys/kernel/debug", "/mnt/dpu"})
        check_private(p);

    sim::KernelImpl kernel(std::move(board));
    kernel.boot();
    // Where the entry exists it must be the board's (a read of the real
    // /proc/kmsg would consume the machine's log); the preload also
    // redirects these paths, which covers kernels without them.
    for (const auto &[src, target] : kernel.proc_binds())
        if (exists(target) && ::mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            refuse("cannot bind the board's " + target + ": " + errstr());
    UniqueFd listener = listen_socket();
    const std::string env = board_env(kernel);

    // Orphans of the run come to us, so every process stays a descendant.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t parent = ::getpid();
    g_child = ::fork();
    if (g_child < 0)
        refuse("cannot fork: " + errstr());
    if (g_child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            _exit(kRefused);
        const char *old_preload = std::getenv("LD_PRELOAD");
        const std::string preload =
            old_preload && *old_preload ? std::string(old_preload) + ":" + lib : lib;
        const char *old_path = std::getenv("PATH");
        const std::string path =
            tools + ":" + (old_path ? old_path : "/usr/local/bin:/usr/bin:/bin");
        ::setenv("LD_PRELOAD", preload.c_str(), 1);
        ::setenv("PATH", path.c_str(), 1);
        ::setenv(sim::proto::kEnvName, env.c_str(), 1);
        ::execvp(program[0], program);
        std::fprintf(stderr, "simboard: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }

    ::signal(SIGPIPE, SIG_IGN); // a reader gone is the kernel's normal case
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction sa {
        };
        sa.sa_handler = forward;
        ::sigaction(sig, &sa, nullptr);
    }
    kernel.serve(std::move(listener));

    int status = 0;
    for (;;) {
        int st;
        const pid_t p = ::waitpid(-1, &st, 0);
        if (p < 0 && errno == EINTR)
            continue;
        if (p < 0)
            break;
        if (p == g_child) {
            status = st;
            break;
        }
    }
    std::fflush(nullptr);
    if (WIFSIGNALED(status)) {
        // Die the same way, so the caller sees the program's own end.
        const int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
