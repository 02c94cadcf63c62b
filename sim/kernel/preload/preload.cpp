// libsimkernel.so: preloaded into every process of a run. It interposes only
// what reaches board objects and hands everything else to libc untouched:
//
//   open family      a regular file on the board's tmpfs that the kernel knows
//                    (device node or computed file) is replaced by the
//                    kernel's descriptor; /proc/mounts is the board's view;
//                    /proc/device-tree is the board's device tree
//   fopen            computed files: read-only opens read a snapshot, others
//                    get a stream whose writes reach the kernel synchronously
//                    (write-only: opened here, from what the kernel told of
//                    the file; each flush is the one request)
//   ioctl, mmap      decided by the descriptor's identity first: on a board
//                    object (socket, pipe or memfd of the kernel) everything
//                    but the descriptor-level ioctls goes to the kernel, so
//                    nothing reaches the file behind it
//   read, write,     on board objects, what the kernel's file does (whole DRM
//   lseek            events, EINVAL where it has no read or write); write() of
//                    a write-only stream's fileno() is a synchronous store
//   stat family      device nodes look like character devices
//   socket, bind,    the netlink uevent socket
//   setsockopt
//   readlink         /proc/self/fd/N of a board object reads as the kernel's
//                    link; opening it opens the device anew
//   statfs, fstatfs  the board's /sys and debugfs report their magic
//   close            of a device file: the kernel acts on the release before
//                    close() returns
//
// The kernel sees the last close of a device file as the hang-up of its
// socket, of a sync file as the pipe losing its last reader, of a dma-buf by
// inotify; so dup, fork, exec and descriptor reuse need nothing here. Board
// objects are recognised by (st_dev, st_ino).
//
// The library is inert unless the process runs in the mount namespace of a
// `simboard run`, whose launcher names it in $SIMBOARD.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sync_file.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "kernel/proto.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

using namespace sim;
using proto::Header;
using proto::Message;

// ---------------------------------------------------------------------------
// libc's own functions

template <class F> F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using openat_t = int (*)(int, const char *, int, ...);
using fopen_t = FILE *(*)(const char *, const char *);
using ioctl_t = int (*)(int, unsigned long, ...);
using mmap_t = void *(*)(void *, size_t, int, int, int, off_t);
using stat_t = int (*)(const char *, struct stat *);
using fstat_t = int (*)(int, struct stat *);
using fstatat_t = int (*)(int, const char *, struct stat *, int);
using statx_t = int (*)(int, const char *, int, unsigned, struct statx *);
using access_t = int (*)(const char *, int);
using opendir_t = DIR *(*)(const char *);
using socket_t = int (*)(int, int, int);
using bind_t = int (*)(int, const sockaddr *, socklen_t);
using setsockopt_t = int (*)(int, int, int, const void *, socklen_t);
using connect_t = int (*)(int, const sockaddr *, socklen_t);
using read_t = ssize_t (*)(int, void *, size_t);
using write_t = ssize_t (*)(int, const void *, size_t);
using lseek_t = off_t (*)(int, off_t, int);
using readlink_t = ssize_t (*)(const char *, char *, size_t);
using readlinkat_t = ssize_t (*)(int, const char *, char *, size_t);
using statfs_t = int (*)(const char *, struct statfs *);
using fstatfs_t = int (*)(int, struct statfs *);
using close_t = int (*)(int);

struct Libc {
    openat_t openat = real<openat_t>("openat");
    fopen_t fopen = real<fopen_t>("fopen");
    fopen_t fopen64 = real<fopen_t>("fopen64");
    ioctl_t ioctl = real<ioctl_t>("ioctl");
    mmap_t mmap = real<mmap_t>("mmap");
    stat_t stat = real<stat_t>("stat");
    stat_t lstat = real<stat_t>("lstat");
    fstat_t fstat = real<fstat_t>("fstat");
    fstatat_t fstatat = real<fstatat_t>("fstatat");
    statx_t statx = real<statx_t>("statx");
    access_t access = real<access_t>("access");
    opendir_t opendir = real<opendir_t>("opendir");
    socket_t socket = real<socket_t>("socket");
    bind_t bind = real<bind_t>("bind");
    setsockopt_t setsockopt = real<setsockopt_t>("setsockopt");
    connect_t connect = real<connect_t>("connect");
    read_t read = real<read_t>("read");
    write_t write = real<write_t>("write");
    lseek_t lseek = real<lseek_t>("lseek");
    readlink_t readlink = real<readlink_t>("readlink");
    readlinkat_t readlinkat = real<readlinkat_t>("readlinkat");
    statfs_t statfs = real<statfs_t>("statfs");
    fstatfs_t fstatfs = real<fstatfs_t>("fstatfs");
    close_t close = real<close_t>("close");
};

Libc &libc()
{
    static Libc l;
    return l;
}

// ---------------------------------------------------------------------------
// State

struct Info {
    int64_t kind = proto::kNone;
    mode_t mode = 0; // S_IFCHR | perms for device nodes, 0 to keep the real one
    dev_t rdev = 0;
    dev_t node_dev = 0; // a device file's node; the computed file of a stream made here
    ino_t node_ino = 0;
    int64_t io = 0; // proto::FileIo of a device file, proto::AttrAccess of a computed file
    int peer = -1;  // a stream made here: the end its bytes reach
};

bool g_active = false;
bool g_devicetree = false;
std::vector<dev_t> g_board_devs;  // the board's tmpfs mounts
std::vector<dev_t> g_object_devs; // memfds, sockets, pipes
dev_t g_sysfs_dev = 0, g_debugfs_dev = 0; // the board's /sys and /sys/kernel/debug
std::mutex g_mu;                  // cache and connection list; kept across fork
std::unordered_map<uint64_t, Info> *g_cache;
std::vector<int> *g_conns;
std::atomic<uint64_t> g_generation{1};

uint64_t cache_key(dev_t d, ino_t i)
{
    return (static_cast<uint64_t>(d) << 40) ^ static_cast<uint64_t>(i);
}

bool in(const std::vector<dev_t> &v, dev_t d)
{
    for (dev_t x : v)
        if (x == d)
            return true;
    return false;
}

struct Conn {
    int fd = -1;
    uint64_t gen = 0;
    uint64_t serial = 0; // of the thread's calls
    Message *msg = nullptr; // the thread's reply buffer
    ~Conn()
    {
        delete msg;
        if (fd >= 0 && gen == g_generation.load()) {
            std::lock_guard<std::mutex> lk(g_mu);
            for (auto it = g_conns->begin(); it != g_conns->end(); ++it)
                if (*it == fd) {
                    g_conns->erase(it);
                    break;
                }
            libc().close(fd);
        }
    }
};
thread_local Conn t_conn;

void atfork_prepare()
{
    g_mu.lock();
}
void atfork_parent()
{
    g_mu.unlock();
}
void atfork_child()
{
    // The parent's connections are its threads'; this process makes its own.
    for (int fd : *g_conns)
        libc().close(fd);
    g_conns->clear();
    ++g_generation;
    t_conn.fd = -1;
    g_mu.unlock();
}

std::vector<dev_t> parse_devs(const char *&p)
{
    std::vector<dev_t> out;
    while (*p && *p != ':') {
        char *end;
        out.push_back(static_cast<dev_t>(std::strtoull(p, &end, 10)));
        p = end;
        if (*p == ',')
            ++p;
    }
    if (*p == ':')
        ++p;
    return out;
}

__attribute__((constructor)) void init()
{
    // $SIMBOARD = "<mount ns inode>:<d|a>:<board devs>:<object devs>"
    const char *env = std::getenv(proto::kEnvName);
    if (!env)
        return;
    char *end;
    const unsigned long long ns = std::strtoull(env, &end, 10);
    if (*end != ':')
        return;
    struct stat st;
    if (libc().stat("/proc/self/ns/mnt", &st) != 0 || st.st_ino != ns)
        return; // not inside the run's namespace: stay out of the way
    const char *p = end + 1;
    g_devicetree = *p == 'd';
    while (*p && *p != ':')
        ++p;
    if (*p == ':')
        ++p;
    g_board_devs = parse_devs(p);
    g_object_devs = parse_devs(p);
    // Which of the board's file systems stand for sysfs and debugfs.
    if (libc().stat("/sys", &st) == 0 && in(g_board_devs, st.st_dev))
        g_sysfs_dev = st.st_dev;
    if (libc().stat("/sys/kernel/debug", &st) == 0 && in(g_board_devs, st.st_dev))
        g_debugfs_dev = st.st_dev;
    g_cache = new std::unordered_map<uint64_t, Info>();
    g_conns = new std::vector<int>();
    pthread_atfork(atfork_prepare, atfork_parent, atfork_child);
    g_active = true;
}

// ---------------------------------------------------------------------------
// Talking to the kernel

int connection()
{
    const uint64_t gen = g_generation.load();
    if (t_conn.fd >= 0 && t_conn.gen == gen)
        return t_conn.fd;
    int fd = libc().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, proto::kSocketPath, sizeof a.sun_path - 1);
    if (libc().connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    t_conn.fd = fd;
    t_conn.gen = gen;
    std::lock_guard<std::mutex> lk(g_mu);
    g_conns->push_back(fd);
    return fd;
}

// Tells the kernel that a signal interrupted the thread's call `serial`.
void tell_interrupt(int64_t serial)
{
    const int fd = libc().socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, proto::kSocketPath, sizeof a.sun_path - 1);
    if (libc().connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        Header h;
        h.op = proto::kInterrupt;
        h.tid = static_cast<int32_t>(::gettid());
        h.a[0] = serial;
        proto::send_msg(fd, h);
    }
    ::close(fd);
}

void reply_to(int conn, const Header &h, std::span<const std::byte> payload = {},
              std::span<const int> fds = {})
{
    Header r = h;
    r.op = proto::kReply;
    proto::send_msg(conn, r, payload, fds);
}

void remember(dev_t d, ino_t i, const Info &info);

// One request; serves the kernel's upcalls until its answer arrives.
// Returns nullptr (errno EIO) when the kernel cannot be reached.
Message *rpc(Header h, std::span<const std::byte> payload = {}, std::span<const int> fds = {})
{
    const int saved = errno;
    const int conn = connection();
    if (conn < 0) {
        errno = EIO;
        return nullptr;
    }
    if (!t_conn.msg)
        t_conn.msg = new Message();
    Message &m = *t_conn.msg;
    h.tid = static_cast<int32_t>(::gettid());
    h.a[proto::kSerial] = static_cast<int64_t>(++t_conn.serial);
    if (!proto::send_msg(conn, h, payload, fds)) {
        errno = EIO;
        return nullptr;
    }
    bool told = false;
    for (;;) {
        // A signal handled meanwhile interrupts the call, as the kernel's sleeps are
        // interrupted: the kernel hears of it on a connection of its own and answers EINTR
        // where its driver waits (poll, unlike recv, is never restarted).
        pollfd p{conn, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR && !told) {
                tell_interrupt(h.a[proto::kSerial]);
                told = true;
            }
            continue;
        }
        if (!proto::recv_msg(conn, m)) {
            errno = EIO;
            return nullptr;
        }
        Header r{};
        switch (m.h.op) {
        case proto::kDone:
            errno = saved;
            return &m;
        case proto::kReadMem: {
            // Our own memory, read safely: a bad address gives EFAULT, not SIGSEGV.
            std::vector<std::byte> buf(static_cast<size_t>(m.h.a[1]));
            iovec local{buf.data(), buf.size()},
                remote{reinterpret_cast<void *>(m.h.a[0]), buf.size()};
            if (process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) !=
                static_cast<ssize_t>(buf.size())) {
                r.a[0] = -EFAULT;
                reply_to(conn, r);
            } else
                reply_to(conn, r, buf);
            break;
        }
        case proto::kWriteMem: {
            iovec local{m.payload.data(), m.payload.size()},
                remote{reinterpret_cast<void *>(m.h.a[0]), m.payload.size()};
            r.a[0] = process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) ==
                             static_cast<ssize_t>(m.payload.size())
                         ? 0
                         : -EFAULT;
            reply_to(conn, r);
            break;
        }
        case proto::kGetFd: {
            const int fd = static_cast<int>(m.h.a[0]);
            if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
                r.a[0] = -EBADF;
                reply_to(conn, r);
            } else
                reply_to(conn, r, {}, std::span<const int>(&fd, 1));
            break;
        }
        case proto::kInstallFd: {
            if (m.fds.empty()) {
                r.a[0] = -EBADF;
            } else {
                const int fd = m.fds.front().release();
                if (!(m.h.a[0] & O_CLOEXEC))
                    ::fcntl(fd, F_SETFD, 0);
                r.a[0] = fd;
                // A device file's node and io are the kernel's to tell when first asked.
                struct stat st;
                if (m.h.a[1] != proto::kNone && m.h.a[1] != proto::kDeviceFile &&
                    libc().fstat(fd, &st) == 0)
                    remember(st.st_dev, st.st_ino, Info{m.h.a[1]});
            }
            reply_to(conn, r);
            break;
        }
        default:
            errno = EIO;
            return nullptr;
        }
    }
}

void remember(dev_t d, ino_t i, const Info &info)
{
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_cache->size() > 65536)
        g_cache->clear();
    (*g_cache)[cache_key(d, i)] = info;
}

void forget(dev_t d, ino_t i)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_cache->erase(cache_key(d, i));
}

// What the kernel knows of (dev, ino), asked once and then remembered; false (errno EIO)
// when the kernel cannot be reached.
bool lookup_key(dev_t d, ino_t i, Info &info)
{
    {
        std::lock_guard<std::mutex> lk(g_mu);
        auto it = g_cache->find(cache_key(d, i));
        if (it != g_cache->end()) {
            info = it->second;
            return true;
        }
    }
    Header h;
    h.op = proto::kIdentify;
    h.a[0] = static_cast<int64_t>(d);
    h.a[1] = static_cast<int64_t>(i);
    Message *m = rpc(h);
    if (!m)
        return false;
    info = Info{};
    info.kind = m->h.a[0];
    info.mode = static_cast<mode_t>(m->h.a[1]);
    info.rdev = static_cast<dev_t>(m->h.a[2]);
    info.node_dev = static_cast<dev_t>(m->h.a[3]);
    info.node_ino = static_cast<ino_t>(m->h.a[4]);
    info.io = m->h.a[5];
    remember(d, i, info);
    return true;
}

Info identify_key(dev_t d, ino_t i)
{
    Info info;
    return lookup_key(d, i, info) ? info : Info{};
}

// Could (dev, mode) be something the kernel made?
bool candidate(dev_t d, mode_t mode)
{
    if (S_ISREG(mode) && in(g_board_devs, d))
        return true;
    return (S_ISSOCK(mode) || S_ISFIFO(mode) || S_ISREG(mode)) && in(g_object_devs, d);
}

Info identify_fd(int fd, struct stat *out = nullptr)
{
    struct stat st;
    if (libc().fstat(fd, &st) != 0)
        return {};
    if (out)
        *out = st;
    if (!candidate(st.st_dev, st.st_mode))
        return {};
    return identify_key(st.st_dev, st.st_ino);
}

// Only what this process already knows of (dev, ino): no call to the kernel.
Info known_fd(int fd, struct stat *out)
{
    if (libc().fstat(fd, out) != 0 || !candidate(out->st_dev, out->st_mode))
        return {};
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = g_cache->find(cache_key(out->st_dev, out->st_ino));
    return it == g_cache->end() ? Info{} : it->second;
}

// The kind of a descriptor this process already knows, without waiting for the cache's
// lock (close() may run in a signal handler): kNone when it is busy.
int64_t known_kind_now(int fd)
{
    struct stat st;
    if (libc().fstat(fd, &st) != 0 || !candidate(st.st_dev, st.st_mode))
        return proto::kNone;
    std::unique_lock<std::mutex> lk(g_mu, std::try_to_lock);
    if (!lk.owns_lock())
        return proto::kNone;
    auto it = g_cache->find(cache_key(st.st_dev, st.st_ino));
    return it == g_cache->end() ? proto::kNone : it->second.kind;
}

// Of a pipe only sync files are the kernel's, and only their own ioctls differ from what
// the pipe answers (the pipe's FIONREAD aside): the rest stays native, so programs busy
// with pipes of their own (debuggers, shells) never wait for the kernel.
bool sync_file_request(unsigned long request)
{
    return _IOC_TYPE(request) == _IOC_TYPE(SYNC_IOC_MERGE) || request == FIONREAD;
}

// The stat of a device node or an open device file.
void dress(struct stat *st)
{
    if (!g_active || !candidate(st->st_dev, st->st_mode))
        return;
    const int saved = errno;
    Info i = identify_key(st->st_dev, st->st_ino);
    errno = saved;
    if ((i.kind != proto::kNode && i.kind != proto::kDeviceFile) || !i.mode)
        return;
    st->st_mode = i.mode;
    st->st_rdev = i.rdev;
    st->st_size = 0;
    st->st_blocks = 0;
    if (i.kind == proto::kDeviceFile) {
        st->st_dev = i.node_dev;
        st->st_ino = i.node_ino;
    }
}

void dress(struct statx *sx)
{
    if (!g_active || !(sx->stx_mask & STATX_INO))
        return;
    const dev_t d = makedev(sx->stx_dev_major, sx->stx_dev_minor);
    if (!candidate(d, sx->stx_mode))
        return;
    const int saved = errno;
    Info i = identify_key(d, sx->stx_ino);
    errno = saved;
    if ((i.kind != proto::kNode && i.kind != proto::kDeviceFile) || !i.mode)
        return;
    sx->stx_mode = static_cast<uint16_t>(i.mode);
    sx->stx_rdev_major = major(i.rdev);
    sx->stx_rdev_minor = minor(i.rdev);
    sx->stx_size = 0;
    sx->stx_blocks = 0;
    if (i.kind == proto::kDeviceFile) {
        sx->stx_dev_major = major(i.node_dev);
        sx->stx_dev_minor = minor(i.node_dev);
        sx->stx_ino = i.node_ino;
    }
}

// ---------------------------------------------------------------------------
// Paths

// /proc/device-tree is the board's device tree on device-tree boards; the
// kernel's /proc files are the board's (the launcher also binds them where
// the machine's kernel has them).
const char *redirect(const char *path, std::string &buf)
{
    if (!g_active || !path || std::strncmp(path, "/proc/", 6) != 0)
        return path;
    static constexpr char dt[] = "/proc/device-tree";
    if (g_devicetree && std::strncmp(path, dt, sizeof dt - 1) == 0 &&
        (path[sizeof dt - 1] == '/' || path[sizeof dt - 1] == '\0')) {
        buf = std::string("/sys/firmware/devicetree/base") + (path + sizeof dt - 1);
        return buf.c_str();
    }
    static constexpr const char *kernel_files[][2] = {
        {"/proc/kmsg", "/dev/.simboard/proc/kmsg"},
        {"/proc/modules", "/dev/.simboard/proc/modules"},
        {"/proc/sys/kernel/printk", "/dev/.simboard/proc/printk"},
    };
    for (const auto &f : kernel_files)
        if (std::strcmp(path, f[0]) == 0)
            return f[1];
    return path;
}

bool special(const char *path)
{
    return g_active && path &&
           (std::strcmp(path, "/proc/mounts") == 0 || std::strcmp(path, "/proc/self/mounts") == 0);
}

int open_special(const char *path, int flags)
{
    Header h;
    h.op = proto::kOpenSpecial;
    Message *m = rpc(h, proto::bytes(path, std::strlen(path)));
    if (!m)
        return -1;
    if (m->h.a[0] < 0 || m->fds.empty()) {
        errno = m->h.a[0] < 0 ? static_cast<int>(-m->h.a[0]) : EIO;
        return -1;
    }
    const int fd = m->fds.front().release();
    if (!(flags & O_CLOEXEC))
        ::fcntl(fd, F_SETFD, 0);
    return fd;
}

// N of "/proc/self/fd/N" (or through thread-self, this process's pid, /dev/fd), else -1.
int proc_fd(const char *path)
{
    if (!path)
        return -1;
    char own[32];
    std::snprintf(own, sizeof own, "/proc/%d/fd/", static_cast<int>(::getpid()));
    for (const char *prefix :
         {"/proc/self/fd/", "/proc/thread-self/fd/", "/dev/fd/", static_cast<const char *>(own)}) {
        const size_t n = std::strlen(prefix);
        if (std::strncmp(path, prefix, n) != 0 || !path[n])
            continue;
        char *end;
        const long fd = std::strtol(path + n, &end, 10);
        return *end || fd < 0 || fd > INT32_MAX || path[n] < '0' || path[n] > '9'
                   ? -1
                   : static_cast<int>(fd);
    }
    return -1;
}

// The kernel's /proc/self/fd link of a board device file, dma-buf or sync file, and its kind;
// kNone for every other descriptor.
int64_t fd_link(int fd, std::string &link)
{
    struct stat st;
    const int64_t kind = identify_fd(fd, &st).kind;
    if (kind != proto::kDeviceFile && kind != proto::kDmaBuf && kind != proto::kFence)
        return proto::kNone;
    Header h;
    h.op = proto::kFdLink;
    h.a[0] = static_cast<int64_t>(st.st_dev);
    h.a[1] = static_cast<int64_t>(st.st_ino);
    Message *m = rpc(h);
    if (!m || m->h.a[0] < 0)
        return proto::kNone;
    link = m->text();
    return m->h.a[1];
}

// readlink() of "/proc/self/fd/N": the kernel's link of a board object, or -2.
ssize_t board_readlink(const char *path, char *buf, size_t size)
{
    const int fd = g_active ? proc_fd(path) : -1;
    std::string link;
    if (fd < 0 || fd_link(fd, link) == proto::kNone)
        return -2;
    const size_t n = std::min(size, link.size());
    std::memcpy(buf, link.data(), n);
    return static_cast<ssize_t>(n);
}

int do_openat(int dirfd, const char *path0, int flags, mode_t mode)
{
    if (!g_active)
        return libc().openat(dirfd, path0, flags, mode);
    std::string buf;
    const char *path = redirect(path0, buf);
    if (special(path) && (flags & O_ACCMODE) == O_RDONLY)
        return open_special(path, flags);
    if (const int n = (flags & O_PATH) ? -1 : proc_fd(path); n >= 0) {
        // Through /proc a device file is opened anew at its node; the kernel's dma-bufs and
        // sync files cannot be opened that way.
        std::string link;
        switch (fd_link(n, link)) {
        case proto::kDeviceFile:
            return do_openat(AT_FDCWD, link.c_str(), flags, mode);
        case proto::kDmaBuf:
        case proto::kFence:
            errno = ENXIO;
            return -1;
        default:
            break;
        }
    }
    const int fd = libc().openat(dirfd, path, flags, mode);
    if (fd < 0 || (flags & O_PATH))
        return fd;
    const int saved = errno;
    struct stat st;
    if (libc().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !in(g_board_devs, st.st_dev)) {
        errno = saved;
        return fd;
    }
    Header h;
    h.op = proto::kOpen;
    h.a[0] = static_cast<int64_t>(st.st_dev);
    h.a[1] = static_cast<int64_t>(st.st_ino);
    h.a[2] = flags;
    Message *m = rpc(h);
    if (!m) {
        ::close(fd);
        errno = EIO;
        return -1;
    }
    if (m->h.a[0] < 0) {
        ::close(fd);
        errno = static_cast<int>(-m->h.a[0]);
        return -1;
    }
    if (m->h.a[1] == proto::kNone || m->fds.empty()) {
        errno = saved;
        return fd; // a plain file on the board's tmpfs
    }
    // Put the kernel's file under the number open() chose.
    UniqueFd mine = std::move(m->fds.front());
    Info info;
    info.kind = m->h.a[1];
    info.mode = static_cast<mode_t>(m->h.a[2]);
    info.rdev = static_cast<dev_t>(m->h.a[3]);
    info.node_dev = static_cast<dev_t>(m->h.a[4]);
    info.node_ino = static_cast<ino_t>(m->h.a[5]);
    info.io = m->h.a[6];
    if (::dup3(mine.get(), fd, flags & O_CLOEXEC) < 0) {
        ::close(fd);
        return -1;
    }
    if (flags & O_NONBLOCK)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct stat ns;
    if (libc().fstat(fd, &ns) == 0)
        remember(ns.st_dev, ns.st_ino, info);
    errno = saved;
    return fd;
}

mode_t mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(ap, int))
               : 0;
}

// ---------------------------------------------------------------------------
// Streams over computed files

struct AttrCookie {
    dev_t dev;
    ino_t ino;
    std::string content;
    size_t pos = 0;
    int fd = -1;   // the stream's fileno: the file opened for writing
    int peer = -1; // write-only: the other end of `fd`, made here
};

// One store of up to kMaxPayload bytes into the computed file (dev, ino): the bytes
// taken, or -1 with the store's errno.
ssize_t store(dev_t dev, ino_t ino, const char *buf, size_t n)
{
    Header h;
    h.op = proto::kAttrWrite;
    h.a[0] = static_cast<int64_t>(dev);
    h.a[1] = static_cast<int64_t>(ino);
    const size_t chunk = std::min(n, proto::kMaxPayload);
    Message *m = rpc(h, proto::bytes(buf, chunk));
    if (!m)
        return -1;
    if (m->h.a[0] < 0) {
        errno = static_cast<int>(-m->h.a[0]);
        return -1;
    }
    return m->h.a[0] == 0 ? static_cast<ssize_t>(chunk) : static_cast<ssize_t>(m->h.a[0]);
}

// Bytes that reached a write-only stream's fileno() past write() (writev, a program it
// was passed to) are stored when the stream is next flushed or closed, in their order;
// their errors are lost, as a shell's are.
void store_pending(dev_t dev, ino_t ino, int peer)
{
    const int saved = errno;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        for (ssize_t done = 0, r; done < n; done += r)
            if ((r = store(dev, ino, buf + done, static_cast<size_t>(n - done))) <= 0)
                break;
    errno = saved;
}

ssize_t attr_read(void *c, char *buf, size_t n)
{
    auto *a = static_cast<AttrCookie *>(c);
    const size_t k = a->pos < a->content.size() ? std::min(n, a->content.size() - a->pos) : 0;
    std::memcpy(buf, a->content.data() + a->pos, k);
    a->pos += k;
    return static_cast<ssize_t>(k);
}

ssize_t attr_write(void *c, const char *buf, size_t n)
{
    auto *a = static_cast<AttrCookie *>(c);
    if (a->peer >= 0)
        store_pending(a->dev, a->ino, a->peer);
    return store(a->dev, a->ino, buf, n);
}

int attr_seek(void *c, off64_t *off, int whence)
{
    auto *a = static_cast<AttrCookie *>(c);
    off64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<off64_t>(a->pos)
                                        : static_cast<off64_t>(a->content.size());
    if (base + *off < 0) {
        errno = EINVAL;
        return -1;
    }
    a->pos = static_cast<size_t>(base + *off);
    *off = static_cast<off64_t>(a->pos);
    return 0;
}

int attr_close(void *c)
{
    auto *a = static_cast<AttrCookie *>(c);
    if (a->peer >= 0) {
        store_pending(a->dev, a->ino, a->peer);
        struct stat st;
        if (libc().fstat(a->fd, &st) == 0)
            forget(st.st_dev, st.st_ino);
        libc().close(a->peer);
        libc().close(a->fd);
    } else if (a->fd >= 0)
        ::close(a->fd);
    delete a;
    return 0;
}

// A write-only stream over the computed file (dev, ino), made here: the kernel has told
// what the file takes, and each flush is one store, so the open asks it nothing. Its
// fileno() is one end of a socket pair whose write()s are stores too.
FILE *write_stream(dev_t dev, ino_t ino, const char *mode)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return nullptr;
    ::shutdown(sv[1], SHUT_WR); // reads of the file end at once
    auto *c = new AttrCookie{dev, ino, {}, 0, sv[0], sv[1]};
    cookie_io_functions_t io{attr_read, attr_write, attr_seek, attr_close};
    FILE *f = ::fopencookie(c, mode, io);
    struct stat st;
    if (!f || libc().fstat(sv[0], &st) != 0) {
        if (f)
            std::fclose(f);
        else
            attr_close(c);
        errno = ENOMEM;
        return nullptr;
    }
    Info info;
    info.kind = proto::kAttrStream;
    info.node_dev = dev;
    info.node_ino = ino;
    info.peer = sv[1];
    remember(st.st_dev, st.st_ino, info);
    if (!std::strchr(mode, 'e'))
        ::fcntl(sv[0], F_SETFD, 0);
    f->_fileno = sv[0];
    return f;
}

int mode_flags(const char *mode)
{
    const bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r':
        return plus ? O_RDWR : O_RDONLY;
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
        return -1;
    }
}

FILE *do_fopen(fopen_t next, const char *path0, const char *mode)
{
    if (!g_active || !path0 || !mode)
        return next(path0, mode);
    std::string buf;
    const char *path = redirect(path0, buf);
    const int flags = mode_flags(mode);
    if (special(path) && flags == O_RDONLY) {
        const int fd = open_special(path, O_CLOEXEC);
        return fd < 0 ? nullptr : ::fdopen(fd, mode);
    }
    struct stat st;
    const int saved = errno;
    if (flags < 0 || libc().stat(path, &st) != 0 || !S_ISREG(st.st_mode) ||
        !in(g_board_devs, st.st_dev)) {
        errno = saved;
        return next(path, mode);
    }
    if ((flags & O_ACCMODE) == O_WRONLY) {
        Info info;
        if (!lookup_key(st.st_dev, st.st_ino, info)) {
            errno = EIO;
            return nullptr;
        }
        if (info.kind == proto::kAttr && !(info.io & proto::kAttrWritable)) {
            errno = EACCES;
            return nullptr;
        }
        if (info.kind == proto::kAttr) {
            FILE *f = write_stream(st.st_dev, st.st_ino, mode);
            if (f)
                errno = saved;
            return f;
        }
        if (info.kind != proto::kNode) {
            errno = saved;
            return next(path, mode); // a plain file on the board's tmpfs
        }
    }
    Header h;
    h.op = proto::kAttrOpen;
    h.a[0] = static_cast<int64_t>(st.st_dev);
    h.a[1] = static_cast<int64_t>(st.st_ino);
    h.a[2] = flags;
    Message *m = rpc(h);
    if (!m)
        return nullptr;
    if (m->h.a[0] == 1) {
        errno = saved;
        return next(path, mode); // a plain file on the board's tmpfs
    }
    if (m->h.a[0] == 2) {
        // A device node: the descriptor path knows what to do.
        const int fd = do_openat(AT_FDCWD, path, flags | O_CLOEXEC, 0666);
        if (fd < 0)
            return nullptr;
        if (!std::strchr(mode, 'e'))
            ::fcntl(fd, F_SETFD, 0);
        FILE *f = ::fdopen(fd, mode);
        if (!f)
            ::close(fd);
        return f;
    }
    if (m->h.a[0] < 0 || m->fds.empty()) {
        errno = m->h.a[0] < 0 ? static_cast<int>(-m->h.a[0]) : EIO;
        return nullptr;
    }
    UniqueFd content = std::move(m->fds.front());
    if (flags == O_RDONLY) {
        FILE *f = ::fdopen(content.get(), mode);
        if (f)
            content.release();
        return f;
    }
    // Writes through the stream are synchronous (each flush is one store and
    // its error comes back); code that writes to fileno() directly (C++
    // file streams) goes through the file opened for writing instead.
    auto *c = new AttrCookie{st.st_dev, st.st_ino, {}, 0, -1};
    char chunk[4096];
    ssize_t n;
    while ((n = libc().read(content.get(), chunk, sizeof chunk)) > 0)
        c->content.append(chunk, static_cast<size_t>(n));
    if (mode[0] == 'w')
        c->content.clear();
    c->fd = do_openat(AT_FDCWD, path, (flags & O_ACCMODE) | O_CLOEXEC, 0);
    cookie_io_functions_t io{attr_read, attr_write, attr_seek, attr_close};
    FILE *f = ::fopencookie(c, mode, io);
    if (!f) {
        attr_close(c);
        return nullptr;
    }
    if (c->fd >= 0) {
        if (!std::strchr(mode, 'e'))
            ::fcntl(c->fd, F_SETFD, 0);
        f->_fileno = c->fd;
    }
    errno = saved;
    return f;
}

} // namespace

// ---------------------------------------------------------------------------
// The interposed functions

// open and openat with their 64 names; the mode is there only with O_CREAT or O_TMPFILE.
#define SIM_OPEN(name)                                                                             \
    EXPORT int name(const char *path, int flags, ...)                                              \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const mode_t mode = mode_arg(flags, ap);                                                   \
        va_end(ap);                                                                                \
        return do_openat(AT_FDCWD, path, flags, mode);                                             \
    }
#define SIM_OPENAT(name)                                                                           \
    EXPORT int name(int dirfd, const char *path, int flags, ...)                                   \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const mode_t mode = mode_arg(flags, ap);                                                   \
        va_end(ap);                                                                                \
        return do_openat(dirfd, path, flags, mode);                                                \
    }
SIM_OPEN(open)
SIM_OPEN(open64)
SIM_OPENAT(openat)
SIM_OPENAT(openat64)

// The fortified forms (_FORTIFY_SOURCE) take no mode.
EXPORT int __open_2(const char *path, int flags)
{
    return do_openat(AT_FDCWD, path, flags, 0);
}
EXPORT int __open64_2(const char *path, int flags)
{
    return do_openat(AT_FDCWD, path, flags, 0);
}
EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    return do_openat(dirfd, path, flags, 0);
}
EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    return do_openat(dirfd, path, flags, 0);
}

EXPORT FILE *fopen(const char *path, const char *mode)
{
    return do_fopen(libc().fopen, path, mode);
}
EXPORT FILE *fopen64(const char *path, const char *mode)
{
    return do_fopen(libc().fopen64, path, mode);
}

namespace
{

// Ioctls the VFS answers for every file before any driver sees them: they act on the
// descriptor itself, so the real one is the right one.
bool descriptor_ioctl(unsigned long request)
{
    return request == FIOCLEX || request == FIONCLEX || request == FIONBIO || request == FIOASYNC;
}

bool driver_object(int64_t kind)
{
    return kind == proto::kDeviceFile || kind == proto::kDmaBuf || kind == proto::kFence;
}

// Waits until the descriptor signals `events`: false on a hang-up or error, or after two
// seconds (a byte that never comes must not hang the caller; one on its way takes
// microseconds).
bool wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, 2000) < 0)
        if (errno != EINTR)
            return false;
    return (p.revents & events) != 0;
}

// Takes back what an ioctl's reply says: `ready` readiness bytes, then the urgent byte
// `tag` unless a newer one replaced it. The kernel sent them before it replied, but a TCP
// descriptor's bytes may still be on their way: each is waited for. A read takes the
// readiness byte before the urgent mark (the kernel sends the urgent byte after it) and
// drops the replaced urgent bytes it meets, without passing the mark.
void consume(int fd, size_t ready, int tag)
{
    if (!ready && !tag)
        return;
    // One byte back to the kernel (which drops it) when done: it carries the TCP
    // acknowledgement of what was taken at once, where a delayed one would soon hold the
    // kernel's next bytes back (its congestion window).
    struct Ack {
        int fd;
        ~Ack() { ::send(fd, &proto::kReadyByte, 1, MSG_DONTWAIT | MSG_NOSIGNAL); }
    } ack{fd};
    char c;
    while (ready && wait_for(fd, POLLIN)) {
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
        if (n == 1 && c == proto::kReadyByte)
            --ready;
    }
    for (int mark = 0; libc().ioctl(fd, SIOCATMARK, &mark) == 0 && !mark;) {
        if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 1 || c == proto::kReadyByte)
            break;
        ::recv(fd, &c, 1, MSG_DONTWAIT);
    }
    while (tag) {
        const ssize_t n = ::recv(fd, &c, 1, MSG_OOB | MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) {
            if (static_cast<unsigned char>(c) == tag)
                ::recv(fd, &c, 1, MSG_OOB | MSG_DONTWAIT);
            return;
        }
        // Not here yet (EINVAL: no urgent data yet, or the last one taken; EAGAIN: on its way).
        if (n == 0 || (errno != EINVAL && errno != EAGAIN && errno != EINTR) || !wait_for(fd, POLLPRI))
            return;
    }
}

int forward_ioctl(int fd, const struct stat &st, unsigned long request, void *arg)
{
    Header h;
    h.op = proto::kIoctl;
    h.a[0] = static_cast<int64_t>(st.st_dev);
    h.a[1] = static_cast<int64_t>(st.st_ino);
    h.a[2] = static_cast<int64_t>(request);
    h.a[3] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(arg));
    h.a[4] = ::fcntl(fd, F_GETFL);
    Message *m = rpc(h);
    if (!m)
        return -1;
    const int64_t result = m->h.a[0];
    consume(fd, static_cast<size_t>(m->h.a[1]), static_cast<int>(m->h.a[2]));
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return static_cast<int>(result);
}

// read() of a file whose reads are whole records (DRM events: u32 type, u32 length):
// as many whole records as fit, 0 when the first does not, blocking as the descriptor
// says while none is pending.
// Readers of one file take turns, as the kernel's read lock of a DRM file makes them: a
// record looked at is the record taken.
std::mutex &read_lock(const struct stat &st)
{
    static std::mutex locks[16];
    return locks[(st.st_ino ^ st.st_dev) % 16];
}

// Waits, without the read lock, until something is pending: 1, or 0 when the driver is gone,
// -1 with errno (EAGAIN when non-blocking, EINTR as the signal's SA_RESTART says).
int wait_readable(int fd)
{
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK);
    return n > 0 ? 1 : static_cast<int>(n);
}

// The kernel's access_ok(): the range lies in user space. read() of such a file fails with
// EFAULT at once beyond it; inside it, a bad address fails only when an event is copied.
bool user_range(const void *buf, size_t count)
{
#if defined(__x86_64__)
    constexpr uintptr_t kTop = 0x7ffffffff000ull;
#elif defined(__aarch64__)
    constexpr uintptr_t kTop = uintptr_t{1} << 48;
#else
    constexpr uintptr_t kTop = UINTPTR_MAX;
#endif
    const auto a = reinterpret_cast<uintptr_t>(buf);
    return a + count >= a && a + count <= kTop;
}

// Writes `n` bytes into this process's memory at `dst` as copy_to_user does: the number of
// bytes written before a bad address.
size_t copy_out(void *dst, const void *src, size_t n)
{
    iovec local{const_cast<void *>(src), n}, remote{dst, n};
    const ssize_t r = ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
}

ssize_t read_records(int fd, const struct stat &st, void *buf, size_t count)
{
    if (!user_range(buf, count)) {
        errno = EFAULT;
        return -1;
    }
    // At least a record's header is looked at, whatever the caller's buffer holds.
    std::vector<unsigned char> peek(std::clamp<size_t>(count, 8, 64 * 1024));
    for (;;) {
        if (const int w = wait_readable(fd); w <= 0)
            return w;
        std::lock_guard<std::mutex> lk(read_lock(st));
        const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            continue; // another reader took it
        if (n <= 0)
            return n;
        if (n < 8) {
            sched_yield(); // a record still on its way
            continue;
        }
        // The whole records that fit, in order; the first that does not stays queued.
        size_t take = 0;
        while (take + 8 <= static_cast<size_t>(n)) {
            uint32_t len;
            std::memcpy(&len, peek.data() + take + 4, sizeof len);
            if (len < 8 || take + len > count || take + len > static_cast<size_t>(n))
                break;
            take += len;
        }
        if (!take)
            return 0; // the next event does not fit: it stays whole
        // Copied as the kernel copies: what lands before a bad address is read, the rest
        // stays queued; nothing landed is EFAULT.
        const size_t landed = copy_out(buf, peek.data(), take);
        size_t done = 0;
        while (done < take) {
            uint32_t len;
            std::memcpy(&len, peek.data() + done + 4, sizeof len);
            if (done + len > landed)
                break;
            done += len;
        }
        if (!done) {
            errno = EFAULT;
            return -1;
        }
        std::vector<unsigned char> drop(done);
        return ::recv(fd, drop.data(), done, MSG_DONTWAIT);
    }
}

// read() of a file of lines read one a call (/dev/kmsg): EINVAL when the next does not fit.
ssize_t read_line(int fd, const struct stat &st, void *buf, size_t count)
{
    std::vector<char> peek(std::max<size_t>(count, 8192) + 1);
    for (;;) {
        if (const int w = wait_readable(fd); w <= 0)
            return w;
        std::lock_guard<std::mutex> lk(read_lock(st));
        const ssize_t n = ::recv(fd, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0)
            return n;
        const void *end = std::memchr(peek.data(), '\n', static_cast<size_t>(n));
        if (!end) {
            if (static_cast<size_t>(n) > count) {
                errno = EINVAL;
                return -1;
            }
            sched_yield(); // a line still on its way
            continue;
        }
        const size_t len = static_cast<size_t>(static_cast<const char *>(end) - peek.data()) + 1;
        if (len > count) {
            errno = EINVAL;
            return -1;
        }
        return ::recv(fd, buf, len, MSG_DONTWAIT);
    }
}

// lseek of a dma-buf: only the start and the end, which tells the size.
off_t dmabuf_seek(const struct stat &st, off_t off, int whence)
{
    if ((whence != SEEK_SET && whence != SEEK_END) || off != 0) {
        errno = EINVAL;
        return -1;
    }
    return whence == SEEK_END ? st.st_size : 0;
}

} // namespace

EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (!g_active || descriptor_ioctl(request))
        return libc().ioctl(fd, request, arg);
    // The descriptor's identity decides: a board object's file never answers itself.
    struct stat st;
    if (libc().fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && !sync_file_request(request))
        return libc().ioctl(fd, request, arg);
    const Info info = identify_fd(fd, &st);
    if (info.kind == proto::kNone)
        return libc().ioctl(fd, request, arg);
    if (driver_object(info.kind))
        return forward_ioctl(fd, st, request, arg);
    // Computed files and the uevent socket: only their queue length is theirs to tell.
    if (request == FIONREAD)
        return libc().ioctl(fd, request, arg);
    errno = ENOTTY;
    return -1;
}

EXPORT void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (!g_active || fd < 0 || (flags & MAP_ANONYMOUS))
        return libc().mmap(addr, len, prot, flags, fd, off);
    struct stat st;
    const Info info = identify_fd(fd, &st);
    if (info.kind == proto::kDmaBuf) {
        // Not beyond the buffer; a read-only buffer's descriptor refuses writable sharing.
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t pages = (len + page - 1) / page;
        if (off >= 0 && (static_cast<size_t>(off) / page + pages) * page >
                            static_cast<size_t>(st.st_size)) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return libc().mmap(addr, len, prot, flags, fd, off);
    }
    if (info.kind == proto::kFence) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    if (info.kind != proto::kDeviceFile)
        return libc().mmap(addr, len, prot, flags, fd, off);
    Header h;
    h.op = proto::kMmap;
    h.a[0] = static_cast<int64_t>(st.st_dev);
    h.a[1] = static_cast<int64_t>(st.st_ino);
    h.a[2] = static_cast<int64_t>(reinterpret_cast<uintptr_t>(addr));
    h.a[3] = static_cast<int64_t>(len);
    h.a[4] =
        static_cast<int64_t>(static_cast<uint32_t>(prot)) | (static_cast<int64_t>(flags) << 32);
    h.a[5] = off;
    Message *m = rpc(h);
    if (!m)
        return MAP_FAILED;
    if (m->h.a[0] < 0 || m->fds.empty()) {
        errno = m->h.a[0] < 0 ? static_cast<int>(-m->h.a[0]) : ENODEV;
        return MAP_FAILED;
    }
    UniqueFd backing = std::move(m->fds.front());
    return libc().mmap(addr, len, prot, flags, backing.get(), static_cast<off_t>(m->h.a[1]));
}

EXPORT void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    return mmap(addr, len, prot, flags, fd, off);
}

EXPORT ssize_t read(int fd, void *buf, size_t count)
{
    if (!g_active)
        return libc().read(fd, buf, count);
    // Pipes are looked up only among the sync files this process got from the kernel.
    struct stat st;
    const Info info = libc().fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) ? known_fd(fd, &st)
                                                                          : identify_fd(fd, &st);
    if (info.kind == proto::kDmaBuf || info.kind == proto::kFence ||
        (info.kind == proto::kDeviceFile && (info.io & proto::kIoReadMask) == proto::kIoNoRead)) {
        errno = EINVAL;
        return -1;
    }
    if (info.kind == proto::kDeviceFile && (info.io & proto::kIoReadMask) == proto::kIoEvents)
        return read_records(fd, st, buf, count);
    if (info.kind == proto::kDeviceFile && (info.io & proto::kIoReadMask) == proto::kIoLines)
        return read_line(fd, st, buf, count);
    return libc().read(fd, buf, count);
}

EXPORT ssize_t write(int fd, const void *buf, size_t count)
{
    // Pipes are left alone: write() is async-signal-safe and a handler writing to a
    // pipe (stderr under a test runner) must take no lock here. A sync file's pipe is
    // the read end, which refuses writes by itself.
    struct stat st;
    if (!g_active || libc().fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode))
        return libc().write(fd, buf, count);
    const Info info = identify_fd(fd, &st);
    if (info.kind == proto::kDmaBuf ||
        (info.kind == proto::kDeviceFile && (info.io & proto::kIoNoWrite))) {
        errno = EINVAL;
        return -1;
    }
    if (info.kind == proto::kAttrStream && info.peer >= 0) {
        // A write-only stream's fileno(): the store is the write, as the kernel's file's.
        if (count == 0)
            return 0;
        store_pending(info.node_dev, info.node_ino, info.peer);
        return store(info.node_dev, info.node_ino, static_cast<const char *>(buf), count);
    }
    return libc().write(fd, buf, count);
}

EXPORT off_t lseek(int fd, off_t off, int whence)
{
    if (!g_active)
        return libc().lseek(fd, off, whence);
    struct stat st;
    const Info info = identify_fd(fd, &st);
    if (info.kind == proto::kDmaBuf)
        return dmabuf_seek(st, off, whence);
    if (info.kind == proto::kDeviceFile && (info.io & proto::kIoSeekZero))
        return 0;
    return libc().lseek(fd, off, whence);
}

EXPORT off64_t lseek64(int fd, off64_t off, int whence)
{
    return lseek(fd, off, whence);
}

// syslog(2) as dmesg falls back to it: the board's log, never the machine's.
EXPORT int klogctl(int type, char *buf, int len)
{
    using klogctl_t = int (*)(int, char *, int);
    if (!g_active)
        return real<klogctl_t>("klogctl")(type, buf, len);
    constexpr int kRead = 2, kReadAll = 3, kReadClear = 4, kSizeBuffer = 10;
    if (type == kSizeBuffer)
        return 1 << 20;
    if (type != kRead && type != kReadAll && type != kReadClear)
        return 0; // clearing, console levels: nothing of the machine's changes
    if (!buf || len < 0) {
        errno = EINVAL;
        return -1;
    }
    const int fd = do_openat(AT_FDCWD, "/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::string text;
    char rec[2048];
    ssize_t n;
    while ((n = read(fd, rec, sizeof rec - 1)) > 0) {
        rec[n] = '\0';
        unsigned level = 0;
        unsigned long long seq = 0, usec = 0;
        int body = 0;
        if (std::sscanf(rec, "%u,%llu,%llu,%*[^;];%n", &level, &seq, &usec, &body) < 3 || !body)
            continue;
        char head[48];
        std::snprintf(head, sizeof head, "<%u>[%5llu.%06llu] ", level, usec / 1000000,
                      usec % 1000000);
        text += head;
        text += rec + body;
    }
    ::close(fd);
    // The newest part when the buffer is smaller, as the kernel's ring gives it.
    const size_t keep = std::min(text.size(), static_cast<size_t>(len));
    std::memcpy(buf, text.data() + text.size() - keep, keep);
    return static_cast<int>(keep);
}

EXPORT int stat(const char *path0, struct stat *st)
{
    std::string buf;
    const int r = libc().stat(redirect(path0, buf), st);
    if (r == 0)
        dress(st);
    return r;
}

EXPORT int stat64(const char *path, struct stat64 *st)
{
    return stat(path, reinterpret_cast<struct stat *>(st));
}

EXPORT int lstat(const char *path0, struct stat *st)
{
    std::string buf;
    const int r = libc().lstat(redirect(path0, buf), st);
    if (r == 0)
        dress(st);
    return r;
}

EXPORT int lstat64(const char *path, struct stat64 *st)
{
    return lstat(path, reinterpret_cast<struct stat *>(st));
}

EXPORT int fstat(int fd, struct stat *st)
{
    const int r = libc().fstat(fd, st);
    if (r == 0)
        dress(st);
    return r;
}

EXPORT int fstat64(int fd, struct stat64 *st)
{
    return fstat(fd, reinterpret_cast<struct stat *>(st));
}

EXPORT int fstatat(int dirfd, const char *path0, struct stat *st, int flags)
{
    std::string buf;
    const int r = libc().fstatat(dirfd, redirect(path0, buf), st, flags);
    if (r == 0)
        dress(st);
    return r;
}

EXPORT int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat(dirfd, path, reinterpret_cast<struct stat *>(st), flags);
}

EXPORT int statx(int dirfd, const char *path0, int flags, unsigned mask, struct statx *sx)
{
    std::string buf;
    const int r = libc().statx(dirfd, redirect(path0, buf), flags, mask | STATX_INO, sx);
    if (r == 0)
        dress(sx);
    return r;
}

EXPORT int access(const char *path0, int mode)
{
    std::string buf;
    return libc().access(redirect(path0, buf), mode);
}

EXPORT DIR *opendir(const char *path0)
{
    std::string buf;
    return libc().opendir(redirect(path0, buf));
}

EXPORT int socket(int domain, int type, int protocol)
{
    if (!g_active || domain != AF_NETLINK || protocol != NETLINK_KOBJECT_UEVENT)
        return libc().socket(domain, type, protocol);
    Header h;
    h.op = proto::kUeventSocket;
    h.a[0] = type;
    Message *m = rpc(h);
    if (!m)
        return -1;
    if (m->h.a[0] < 0 || m->fds.empty()) {
        errno = m->h.a[0] < 0 ? static_cast<int>(-m->h.a[0]) : EIO;
        return -1;
    }
    const int fd = m->fds.front().release();
    if (!(type & SOCK_CLOEXEC))
        ::fcntl(fd, F_SETFD, 0);
    if (type & SOCK_NONBLOCK)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct stat st;
    if (libc().fstat(fd, &st) == 0)
        remember(st.st_dev, st.st_ino, Info{proto::kUevent});
    return fd;
}

EXPORT int bind(int fd, const sockaddr *addr, socklen_t len)
{
    if (g_active && addr && len >= sizeof(sockaddr_nl) && addr->sa_family == AF_NETLINK) {
        struct stat st;
        if (identify_fd(fd, &st).kind == proto::kUevent) {
            sockaddr_nl nl;
            std::memcpy(&nl, addr, sizeof nl);
            Header h;
            h.op = proto::kUeventBind;
            h.a[0] = static_cast<int64_t>(st.st_dev);
            h.a[1] = static_cast<int64_t>(st.st_ino);
            h.a[2] = nl.nl_pid;
            h.a[3] = nl.nl_groups;
            Message *m = rpc(h);
            if (!m)
                return -1;
            if (m->h.a[0] < 0) {
                errno = static_cast<int>(-m->h.a[0]);
                return -1;
            }
            return 0;
        }
    }
    return libc().bind(fd, addr, len);
}

EXPORT int setsockopt(int fd, int level, int name, const void *value, socklen_t len)
{
    if (g_active && level == SOL_NETLINK && identify_fd(fd).kind == proto::kUevent)
        return 0; // memberships of the uevent socket are the kernel's business
    return libc().setsockopt(fd, level, name, value, len);
}

EXPORT ssize_t readlink(const char *path, char *buf, size_t size)
{
    const ssize_t r = board_readlink(path, buf, size);
    return r != -2 ? r : libc().readlink(path, buf, size);
}

EXPORT ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t size)
{
    const ssize_t r = path[0] == '/' ? board_readlink(path, buf, size) : -2;
    return r != -2 ? r : libc().readlinkat(dirfd, path, buf, size);
}

EXPORT ssize_t __readlink_chk(const char *path, char *buf, size_t size, size_t)
{
    return readlink(path, buf, size);
}

EXPORT ssize_t __readlinkat_chk(int dirfd, const char *path, char *buf, size_t size, size_t)
{
    return readlinkat(dirfd, path, buf, size);
}

namespace
{

// The board's sysfs and debugfs are tmpfs mounts: they report the magic of what they stand for.
void dress_fs(dev_t dev, struct statfs *s)
{
    if (s->f_type != TMPFS_MAGIC)
        return;
    if (g_sysfs_dev && dev == g_sysfs_dev)
        s->f_type = SYSFS_MAGIC;
    else if (g_debugfs_dev && dev == g_debugfs_dev)
        s->f_type = DEBUGFS_MAGIC;
}

} // namespace

EXPORT int statfs(const char *path0, struct statfs *s)
{
    std::string buf;
    const char *path = redirect(path0, buf);
    const int r = libc().statfs(path, s);
    struct stat st;
    if (r == 0 && g_active && libc().stat(path, &st) == 0) {
        const int saved = errno;
        dress_fs(st.st_dev, s);
        errno = saved;
    }
    return r;
}

EXPORT int statfs64(const char *path, struct statfs64 *s)
{
    return statfs(path, reinterpret_cast<struct statfs *>(s));
}

EXPORT int fstatfs(int fd, struct statfs *s)
{
    const int r = libc().fstatfs(fd, s);
    struct stat st;
    if (r == 0 && g_active && libc().fstat(fd, &st) == 0)
        dress_fs(st.st_dev, s);
    return r;
}

EXPORT int fstatfs64(int fd, struct statfs64 *s)
{
    return fstatfs(fd, reinterpret_cast<struct statfs *>(s));
}

EXPORT int close(int fd)
{
    if (!g_active)
        return libc().close(fd);
    const bool device = known_kind_now(fd) == proto::kDeviceFile;
    const int r = libc().close(fd);
    if (device && r == 0) {
        // The kernel acts on hang-ups before each request: one now makes a last close's
        // release (a timeline's fences signalling) complete before close() returns.
        const int saved = errno;
        Header h;
        h.op = proto::kIdentify;
        rpc(h);
        errno = saved;
    }
    return r;
}
