/*
 * Carries one protocol message per system call, with header and payload gathered into one datagram
 * and descriptors as ancillary data. The sender overwrites the header's size and nfds with the
 * true counts. The receiver checks the size against the bytes that arrived, so a caller gets a
 * whole message or false with errno set. Both sides retry when a signal interrupts them.
 */
#include "kernel/proto.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

namespace sim::proto
{

bool send_msg(int sock, const Header &h0, std::span<const std::byte> payload,
              std::span<const int> fds)
{
    if (payload.size() > kMaxPayload || fds.size() > kMaxFds) {
        errno = EMSGSIZE;
        return false;
    }
    Header h = h0;
    h.size = static_cast<uint32_t>(payload.size());
    h.nfds = static_cast<uint32_t>(fds.size());
    iovec iov[2] = {{&h, sizeof h}, {const_cast<std::byte *>(payload.data()), payload.size()}};
    // cmsghdr alignment is required because the CMSG macros read and write this buffer through a
    // cmsghdr pointer.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    if (!fds.empty()) {
        std::memset(ctl, 0, sizeof ctl);
        msg.msg_control = ctl;
        // The buffer length includes trailing padding while cmsg_len does not: on a 64-bit build
        // one descriptor gives a space of 24 but a cmsg_len of 20.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<size_t>(n) == sizeof h + payload.size();
        if (errno != EINTR)
            return false;
    }
}

bool recv_msg(int sock, Message &m)
{
    // Room for the largest legal payload, since the size is known only after the datagram is read;
    // the last step shrinks it to the real size.
    m.payload.resize(kMaxPayload);
    m.fds.clear();
    iovec iov[2] = {{&m.h, sizeof m.h}, {m.payload.data(), m.payload.size()}};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t n;
    do
        n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // Subtracting the bare header leaves the data: a cmsg_len of 24 with a 16-byte header
            // is 8 bytes, so two descriptors.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // The message owns each descriptor from here, so the EPROTO return below does not
                // leak what came with a malformed message.
                m.fds.emplace_back(fd);
            }
        }
    if (n <= 0) {
        if (n == 0)
            errno = ECONNRESET;
        return false;
    }
    if (static_cast<size_t>(n) < sizeof m.h || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        static_cast<size_t>(n) != sizeof m.h + m.h.size) {
        errno = EPROTO;
        return false;
    }
    m.payload.resize(m.h.size);
    return true;
}

} // namespace sim::proto
