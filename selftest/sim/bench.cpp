// simboard_bench: what the board costs.
//
//   simboard_bench           launcher start cost, then the interposed calls
//                            on descriptors that are not the board's, inside
//                            the board against outside it
//   simboard_bench micro     the per-call figures of this process only
//
// The calls the board's kernel answers (a board ioctl, a computed file written
// through stdio as the product writes its debugfs switches) are shown beside a
// bare round trip over a unix socket to another process, timed in the same run:
// what a forwarded call costs at the least.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double run_ms(const std::vector<const char *> &argv)
{
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execv(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int st;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        std::fprintf(stderr, "%s failed\n", argv[0]);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void start_cost(const char *simboard)
{
    std::vector<double> plain, board;
    for (int i = 0; i < 40; ++i) {
        plain.push_back(run_ms({"/bin/true", nullptr}));
        board.push_back(run_ms({simboard, "run", "--", "/bin/true", nullptr}));
    }
    std::sort(plain.begin(), plain.end());
    std::sort(board.begin(), board.end());
    std::printf("start: /bin/true %.2f ms, simboard run -- /bin/true %.2f ms (median of 40; min "
                "%.2f, max %.2f)\n",
                plain[20], board[20], board.front(), board.back());
}

template <class F> double ns_per_call(F f)
{
    constexpr int n = 20000;
    for (int i = 0; i < 1000; ++i)
        f();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// Median of `rounds` timings of `n` calls of f, in ns a call; min in `*lo`.
template <class F> double median_ns(F f, int n, int rounds, double *lo)
{
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i)
            f();
        t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n);
    }
    std::sort(t.begin(), t.end());
    *lo = t.front();
    return t[t.size() / 2];
}

// A request of the size the board's requests have, sent over a unix sequenced-packet
// socket to a process that answers it at once; the caller waits in poll() as the
// board's library does.
double bare_round_trip_ns(double *lo)
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(sv[0]);
        char m[80];
        ssize_t n;
        while ((n = ::recv(sv[1], m, sizeof m, 0)) > 0)
            if (::send(sv[1], m, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
        _exit(0);
    }
    ::close(sv[1]);
    char m[80] = {};
    const double ns = median_ns(
        [&] {
            ::send(sv[0], m, sizeof m, MSG_NOSIGNAL);
            pollfd p{sv[0], POLLIN, 0};
            ::poll(&p, 1, -1);
            ::recv(sv[0], m, sizeof m, 0);
        },
        500, 21, lo);
    ::close(sv[0]);
    int st;
    ::waitpid(pid, &st, 0);
    return ns;
}

// fopen("w") + fprintf + fclose of a file, as the product writes a debugfs switch.
bool write_switch(const char *path, unsigned value)
{
    FILE *f = std::fopen(path, "w");
    if (!f)
        return false;
    const bool ok = std::fprintf(f, "%u", value) > 0;
    return std::fclose(f) == 0 && ok;
}

void forwarded(const char *where)
{
    double bare_lo = 0, sync_lo = 0, write_lo = 0, sync = 0, write = 0;
    const double bare = bare_round_trip_ns(&bare_lo);
    const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
    dma_heap_allocation_data d{};
    d.len = 4096;
    d.fd_flags = O_RDWR | O_CLOEXEC;
    if (heap >= 0 && ::ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &d) == 0) {
        const int buf = static_cast<int>(d.fd);
        sync = median_ns(
            [&] {
                dma_buf_sync s{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW};
                ::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s);
            },
            500, 21, &sync_lo);
        ::close(buf);
    }
    if (heap >= 0)
        ::close(heap);
    // A knob of the board's (0 is its resting value) on the board, a tmpfs file outside.
    const char *knob = std::strcmp(where, "inside") == 0 ? "/sys/kernel/debug/simboard/fail_alloc"
                                                          : "/dev/shm/simboard_bench_switch";
    if (write_switch(knob, 0))
        write = median_ns([&] { write_switch(knob, 0); }, 200, 21, &write_lo);
    if (std::strcmp(where, "inside") != 0)
        ::unlink(knob);
    std::printf("%-8s bare unix-socket round trip %6.1f us (min %5.1f) | board ioctl %6.1f us "
                "(min %5.1f) | fopen+fprintf+fclose %6.1f us (min %5.1f)\n",
                where, bare / 1000, bare_lo / 1000, sync / 1000, sync_lo / 1000, write / 1000,
                write_lo / 1000);
}

void micro(const char *where)
{
    int p[2];
    if (::pipe(p) != 0)
        return;
    int avail;
    termios t;
    struct stat st;
    const double fionread = ns_per_call([&] { ::ioctl(p[0], FIONREAD, &avail); });
    const double enotty = ns_per_call([&] { ::ioctl(p[0], TCGETS, &t); });
    const double fst = ns_per_call([&] { ::fstat(p[0], &st); });
    const double oc = ns_per_call([&] { ::close(::open("/etc/hostname", O_RDONLY | O_CLOEXEC)); });
    std::printf("%-8s ioctl FIONREAD %6.0f ns | failing ioctl %6.0f ns | fstat %6.0f ns | "
                "open+close %6.0f ns\n",
                where, fionread, enotty, fst, oc);
    // A request the board's kernel answers: a dma-buf's cache synchronisation.
    const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
    if (heap >= 0) {
        dma_heap_allocation_data d{};
        d.len = 4096;
        d.fd_flags = O_RDWR | O_CLOEXEC;
        if (::ioctl(heap, DMA_HEAP_IOCTL_ALLOC, &d) == 0) {
            const int buf = static_cast<int>(d.fd);
            const double sync = ns_per_call([&] {
                dma_buf_sync s{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW};
                ::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s);
                s.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW;
                ::ioctl(buf, DMA_BUF_IOCTL_SYNC, &s);
            });
            std::printf("%-8s board ioctl (DMA_BUF_IOCTL_SYNC) %6.0f ns\n", where, sync / 2);
            ::close(buf);
        }
        ::close(heap);
    }
    forwarded(where);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !std::strcmp(argv[1], "micro")) {
        micro(argc > 2 ? argv[2] : "");
        return 0;
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    start_cost(SIMBOARD);
    std::fflush(stdout);
    for (const bool inside : {false, true}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (inside)
                ::execl(SIMBOARD, SIMBOARD, "run", "--", self, "micro", "inside", nullptr);
            else
                ::execl(self, self, "micro", "outside", nullptr);
            _exit(127);
        }
        int st;
        ::waitpid(pid, &st, 0);
    }
    return 0;
}
