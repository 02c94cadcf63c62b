// simboard_bench: what the board costs.
//
//   simboard_bench           launcher start cost, then the interposed calls
//                            on descriptors that are not the board's, inside
//                            the board against outside it
//   simboard_bench micro     the per-call figures of this process only
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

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
    std::printf("start: /bin/true %.2f ms, simboard run -- /bin/true %.2f ms (median of 40; min %.2f, max %.2f)\n",
                plain[20], board[20], board.front(), board.back());
}

template <class F> double ns_per_call(F f)
{
    constexpr int n = 200000;
    for (int i = 0; i < 1000; ++i)
        f();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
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
    std::printf("%-8s ioctl FIONREAD %6.0f ns | failing ioctl %6.0f ns | fstat %6.0f ns | open+close %6.0f ns\n",
                where, fionread, enotty, fst, oc);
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
