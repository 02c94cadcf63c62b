/*
 * Gives drivers access to the calling process: its memory, its descriptors and its capabilities.
 * Memory is copied directly where the system permits it; otherwise, and for descriptors in every
 * case, the server sends an upcall on the call's connection and waits for the reply. The Call
 * methods at the end build on this, turning descriptors into fences and buffers by their device
 * and inode, and handing such objects back as new descriptors. Once an upcall fails the connection
 * counts as broken, and later upcalls of the same call fail at once.
 */
#include "kernel/server/call.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/uio.h>

#include "kernel/server/kernel_impl.h"
#include "kernel/server/objects.h"

namespace sim
{

// Sends one request and blocks for its answer. Anything but kReply means the two sides are out of
// step, so the failure is latched in broken_ and no later upcall can mistake a stale message for
// its own reply.
bool CallImpl::upcall(const proto::Header &h, std::span<const std::byte> payload,
                      std::span<const int> fds, proto::Message &reply)
{
    if (broken_)
        return false;
    proto::Header out = h;
    out.tid = tid_;
    if (!proto::send_msg(conn_, out, payload, fds) || !proto::recv_msg(conn_, reply) ||
        reply.h.op != proto::kReply) {
        broken_ = true;
        return false;
    }
    return true;
}

// Returns 0 or -EFAULT, never a partial count; after a failure dst may already hold some of the
// data. A zero length succeeds without looking at the address.
int CallImpl::copy_from_user(void *dst, UserPtr src, size_t n)
{
    if (n == 0)
        return 0;
    if (direct_) {
        iovec local{dst, n}, remote{reinterpret_cast<void *>(src), n};
        ssize_t r = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(n))
            return 0;
        // A short transfer means that part of the range is unmapped, which is the caller's fault.
        // Other errors say nothing about the address, so the slower path gets a try.
        if (r >= 0 || errno == EFAULT)
            return -EFAULT;
        direct_ = false; // not permitted here: ask the caller to copy
    }
    auto *out = static_cast<std::byte *>(dst);
    for (size_t done = 0; done < n;) {
        // A reply holds at most 96 KiB, so 200000 bytes take three upcalls: 98304, 98304 and 3392.
        const size_t chunk = std::min(n - done, proto::kMaxPayload);
        proto::Header h;
        h.op = proto::kReadMem;
        h.a[0] = static_cast<int64_t>(src + done);
        h.a[1] = static_cast<int64_t>(chunk);
        proto::Message r;
        if (!upcall(h, {}, {}, r))
            return -EFAULT;
        if (r.h.a[0] < 0 || r.payload.size() != chunk)
            return -EFAULT;
        std::copy(r.payload.begin(), r.payload.end(), out + done);
        done += chunk;
    }
    return 0;
}

// The mirror of copy_from_user, sharing direct_ with it: a refusal in either direction moves both
// to upcalls for the rest of the call.
int CallImpl::copy_to_user(UserPtr dst, const void *src, size_t n)
{
    if (n == 0)
        return 0;
    if (direct_) {
        iovec local{const_cast<void *>(src), n}, remote{reinterpret_cast<void *>(dst), n};
        ssize_t r = process_vm_writev(pid_, &local, 1, &remote, 1, 0);
        if (r == static_cast<ssize_t>(n))
            return 0;
        if (r >= 0 || errno == EFAULT)
            return -EFAULT;
        direct_ = false;
    }
    auto *in = static_cast<const std::byte *>(src);
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min(n - done, proto::kMaxPayload);
        proto::Header h;
        h.op = proto::kWriteMem;
        h.a[0] = static_cast<int64_t>(dst + done);
        proto::Message r;
        if (!upcall(h, {in + done, chunk}, {}, r) || r.h.a[0] < 0)
            return -EFAULT;
        done += chunk;
    }
    return 0;
}

// The result is the server's own duplicate, received over the socket, and closes independently of
// the caller's descriptor. It is empty for a negative number, a broken connection or a descriptor
// the client does not have.
UniqueFd CallImpl::get_fd(int fd)
{
    if (fd < 0)
        return {};
    proto::Header h;
    h.op = proto::kGetFd;
    h.a[0] = fd;
    proto::Message r;
    if (!upcall(h, {}, {}, r) || r.h.a[0] < 0 || r.fds.empty())
        return {};
    return std::move(r.fds.front());
}

// Returns the number the client gave the descriptor, or its negative errno. The server's copy
// closes when this returns, which is fine because the message carries its own reference.
int CallImpl::install_fd_as(UniqueFd fd, int flags, int64_t kind)
{
    if (!fd)
        return -EBADF;
    proto::Header h;
    h.op = proto::kInstallFd;
    h.a[0] = flags;
    h.a[1] = kind;
    const int raw = fd.get();
    proto::Message r;
    if (!upcall(h, {}, std::span<const int>(&raw, 1), r))
        return -EFAULT;
    return static_cast<int>(r.h.a[0]);
}

bool CallImpl::capable(int cap) const
{
    // The thread's effective set, as its status shows it.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/status", static_cast<int>(pid_),
                  static_cast<int>(tid_));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return false;
    char line[256];
    unsigned long long eff = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "CapEff: %llx", &eff) == 1)
            break;
    std::fclose(f);
    // The range test comes first because shifting a 64-bit value by a negative count or by 64 and
    // more is undefined. With CapEff 200000, only cap 21 gives true.
    return cap >= 0 && cap < 64 && ((eff >> cap) & 1);
}

int Call::install_file(const std::string &path, std::unique_ptr<File> file, int flags)
{
    return kernel_impl().install_file(static_cast<CallImpl &>(*this), path, std::move(file), flags);
}

// A fence is recognised by the inode behind the descriptor, so duplicates find the same fence. The
// borrowed copy closes on return.
std::shared_ptr<Fence> Call::get_fence(int fd)
{
    UniqueFd f = get_fd(fd);
    if (!f)
        return nullptr;
    return kernel_impl().find_fence(key_of(f.get()));
}

std::shared_ptr<DmaBuf> Call::get_dmabuf(int fd)
{
    UniqueFd f = get_fd(fd);
    if (!f)
        return nullptr;
    // The key must be taken before the descriptor is moved into dmabuf_for, as f is given away
    // there.
    const Key k = key_of(f.get());
    return kernel_impl().dmabuf_for(k, std::move(f));
}

int Call::install_fence(const std::shared_ptr<Fence> &f, int flags)
{
    auto impl = std::dynamic_pointer_cast<FenceImpl>(f);
    if (!impl)
        return -EINVAL;
    UniqueFd r = impl->reader();
    if (!r)
        return -EMFILE;
    int n = install_fd_as(std::move(r), flags, proto::kFence);
    // The kernel hears of the fence only once the client really holds a descriptor for it.
    if (n >= 0)
        kernel_impl().fence_installed(impl);
    return n;
}

int Call::install_dmabuf(const std::shared_ptr<DmaBuf> &b, int flags, int access)
{
    if (!b)
        return -EINVAL;
    // Another access mode needs an open file of its own, as the kernel's dma-buf file has.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", b->fd());
    // F_DUPFD_CLOEXEC shares the open file and its read-write mode. Opening through /proc/self/fd
    // makes a new open file on the same memory, which can be read-only or write-only.
    int fd = (access & O_ACCMODE) == O_RDWR
                 ? ::fcntl(b->fd(), F_DUPFD_CLOEXEC, 0)
                 : ::open(path, (access & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    return install_fd_as(UniqueFd(fd), flags, proto::kDmaBuf);
}

} // namespace sim
