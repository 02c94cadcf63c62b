// sim_probe: small actions that the board checks run in other processes
// (after exec, outside the launcher, under restrictions).
//
//   sim_probe sync FD          DMA_BUF_IOCTL_SYNC start and end on FD
//   sim_probe fence FD MS      poll FD for POLLIN: "signalled" or "timeout"
//   sim_probe stat PATH...     per path "PATH: chr MAJOR:MINOR", "reg", "dir", "other" or "errno N"
//   sim_probe hold PATH        open PATH, print "ready", wait for stdin to close
//   sim_probe touch PATH       create PATH
//   sim_probe env              print $SIMBOARD
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    const char *cmd = argv[1];
    if (!std::strcmp(cmd, "sync") && argc == 3) {
        const int fd = std::atoi(argv[2]);
        dma_buf_sync s{DMA_BUF_SYNC_START | DMA_BUF_SYNC_RW};
        if (ioctl(fd, DMA_BUF_IOCTL_SYNC, &s) != 0) {
            std::printf("start: %s\n", std::strerror(errno));
            return 1;
        }
        s.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_RW;
        if (ioctl(fd, DMA_BUF_IOCTL_SYNC, &s) != 0) {
            std::printf("end: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!std::strcmp(cmd, "fence") && argc == 4) {
        pollfd p{std::atoi(argv[2]), POLLIN, 0};
        const int n = poll(&p, 1, std::atoi(argv[3]));
        std::puts(n > 0 && (p.revents & POLLIN) ? "signalled" : n == 0 ? "timeout" : "error");
        return n > 0 ? 0 : 2;
    }
    if (!std::strcmp(cmd, "stat") && argc >= 3) {
        for (int i = 2; i < argc; ++i) {
            struct stat st;
            if (stat(argv[i], &st) != 0)
                std::printf("%s: errno %d\n", argv[i], errno);
            else if (S_ISCHR(st.st_mode))
                std::printf("%s: chr %u:%u\n", argv[i], major(st.st_rdev), minor(st.st_rdev));
            else
                std::printf("%s: %s\n", argv[i],
                            S_ISREG(st.st_mode)   ? "reg"
                            : S_ISDIR(st.st_mode) ? "dir"
                                                  : "other");
        }
        return 0;
    }
    if (!std::strcmp(cmd, "hold") && argc == 3) {
        const int fd = open(argv[2], O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::printf("errno %d\n", errno);
            return 1;
        }
        std::puts("ready");
        std::fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
        return 0;
    }
    if (!std::strcmp(cmd, "touch") && argc == 3) {
        const int fd = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        return fd < 0 ? 1 : 0;
    }
    if (!std::strcmp(cmd, "env")) {
        const char *e = std::getenv("SIMBOARD");
        std::puts(e ? e : "");
        return 0;
    }
    return 64;
}
