// Small helpers of the board checks: files through stdio (as the product
// reaches them), shell commands, heap allocations.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/dma-heap.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"

namespace simtest
{

// Kernel files through stdio, as the product reaches them.
inline constexpr auto &read_file = selftest::read_kernel_file;
inline constexpr auto &write_file = selftest::write_kernel_file;

struct Shell {
    int status;
    std::string output; // stdout and stderr
};

inline Shell run(const std::string &cmd)
{
    Shell r{-1, {}};
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// A dma-buf of `len` bytes from the heap device `heap_fd`, or -errno.
inline int heap_alloc(int heap_fd, uint64_t len, uint32_t fd_flags = O_RDWR | O_CLOEXEC)
{
    dma_heap_allocation_data d{};
    d.len = len;
    d.fd_flags = fd_flags;
    if (::ioctl(heap_fd, DMA_HEAP_IOCTL_ALLOC, &d) != 0)
        return -errno;
    return static_cast<int>(d.fd);
}

} // namespace simtest
