// Wire protocol between the preloaded library (and the fake tools) and the
// kernel server in the launcher: SOCK_SEQPACKET messages of a fixed header,
// a payload and descriptors passed with SCM_RIGHTS.
//
// A client thread sends one request and then serves the server's upcalls
// (memory copies, descriptor transfers) until the server's Done arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/unique_fd.h"

namespace sim::proto
{

// Inside the run's private /dev; never exists on the host.
inline constexpr const char *kSocketPath = "/dev/.simboard/kernel";
// Environment of every process of a run: "<mntns>:<dev>,<dev>,..." (see preload).
inline constexpr const char *kEnvName = "SIMBOARD";

enum Op : uint32_t {
    // requests
    kOpen = 1, // a0 dev, a1 ino, a2 open flags -> a0 result, a1 kind, a2 mode, a3 rdev,
               // a4/a5 node, a6 io (FileIo); fd
    kIoctl, // a0 dev, a1 ino, a2 request, a3 arg, a4 status flags -> a0 result, a1 readiness
            // bytes to consume, a2 the urgent byte to consume (0: none)
    kMmap, // a0 dev, a1 ino, a2 addr, a3 length, a4 prot | flags << 32, a5 offset -> a0, a1 offset;
           // fd
    kIdentify,  // a0 dev, a1 ino -> a0 kind, a1 st_mode, a2 st_rdev, a3 node dev, a4 node ino,
                // a5 io (FileIo) of a device file, access (AttrAccess) of a computed file
    kAttrOpen,  // a0 dev, a1 ino, a2 open flags (with read access) -> a0 result (1: a plain
                // file, 2: a device node); fd the content (memfd)
    kAttrWrite, // a0 dev, a1 ino; payload data -> a0 bytes taken or -errno
    kOpenSpecial,  // payload path (/proc/mounts) -> a0 result; fd
    kUeventSocket, // a0 socket type flags -> a0 result; fd
    kUeventBind,   // a0 dev, a1 ino, a2 nl_pid, a3 groups -> a0 result
    kTool,         // payload argv (NUL separated) -> a0 exit status, a1 stdout length; payload
                   // stdout+stderr
    kInterrupt,    // a0 serial of the thread's call a signal interrupted (own connection)
    kFdLink,       // a0 dev, a1 ino -> a0 0 or -ENOENT (none of the kernel's), a1 kind; payload
                   // the descriptor's /proc/self/fd link
    // server -> client, during a request
    kDone = 100,
    kReadMem,   // a0 addr, a1 length -> reply payload, or a0 -EFAULT
    kWriteMem,  // a0 addr; payload -> reply a0 0 / -EFAULT
    kGetFd,     // a0 fd -> reply with the fd, or a0 -EBADF
    kInstallFd, // a0 flags, a1 kind (0 unknown); fd -> reply a0 the caller's new fd or -errno
    kReply = 200,
};

// Kinds of board objects, as kIdentify and kOpen answer.
enum Kind : int64_t {
    kNone = 0,
    kDeviceFile = 1, // socket of an open device node
    kDmaBuf = 2,     // memfd
    kFence = 3,      // pipe of a sync file
    kAttr = 4,       // placeholder of a computed file
    kNode = 5,       // placeholder of a device node
    kUevent = 6,     // uevent socket
    kAttrStream = 7, // socket of a computed file opened for writing
};

// What a computed file takes, as kIdentify tells it: an open for writing of a file that
// takes no writes fails (EACCES), as one for reading of a file that cannot be read.
enum AttrAccess : int64_t {
    kAttrReadable = 1,
    kAttrWritable = 2,
};

// What read(), write() and lseek() do on an open device file's descriptor.
enum FileIo : int64_t {
    kIoStream = 0,   // read: the bytes the driver posted, as they come
    kIoEvents = 1,   // read: whole records (u32 length at offset 4); 0 when the next is too big
    kIoNoRead = 2,   // read: EINVAL
    kIoLines = 3,    // read: one line a read; EINVAL when it does not fit
    kIoReadMask = 3,
    kIoNoWrite = 4,  // write: EINVAL (otherwise the bytes reach the driver's end, which drops them)
    kIoSeekZero = 8, // lseek: 0, whatever is asked (otherwise ESPIPE)
};

// The byte a driver posts to make a descriptor readable when the caller is to take it back
// (Call::consume_readable). Urgent bytes (File::post_urgent) are any other value.
inline constexpr char kReadyByte = 1;

// Every request carries its thread's call serial in a[kSerial].
inline constexpr int kSerial = 7;

struct Header {
    uint32_t op = 0;
    uint32_t size = 0; // payload bytes after the header
    int32_t tid = 0;
    uint32_t nfds = 0;
    int64_t a[8] = {};
};

inline constexpr size_t kMaxPayload = 96 * 1024;
inline constexpr size_t kMaxFds = 4;

struct Message {
    Header h;
    std::vector<std::byte> payload;
    std::vector<UniqueFd> fds;

    std::string text() const
    {
        return {reinterpret_cast<const char *>(payload.data()), payload.size()};
    }
};

// Both return false on a broken connection (errno set).
bool send_msg(int sock, const Header &h, std::span<const std::byte> payload = {},
              std::span<const int> fds = {});
bool recv_msg(int sock, Message &m);

inline std::span<const std::byte> bytes(const void *p, size_t n)
{
    return {static_cast<const std::byte *>(p), n};
}
inline std::span<const std::byte> bytes(const std::string &s)
{
    return bytes(s.data(), s.size());
}

} // namespace sim::proto
