// One client system call as the server handles it.
#pragma once

#include "kernel/driver.h"
#include "kernel/proto.h"

namespace sim
{

// Lives for one request and gathers what the driver decides along the way: bytes and urgent byte
// to consume, and whether the connection broke. The request's handler reads these through the
// plain getters afterwards. It keeps the connection's number without closing it.
class CallImpl final : public Call
{
  public:
    CallImpl(int conn, pid_t pid, pid_t tid, int file_flags, int64_t serial = 0)
        : conn_(conn), pid_(pid), tid_(tid), flags_(file_flags), serial_(serial)
    {
    }
    bool signal_pending() const override { return interrupted_; }
    void interrupt() { interrupted_ = true; }
    int64_t serial() const { return serial_; }

    pid_t pid() const override { return pid_; }
    pid_t tid() const override { return tid_; }
    int file_flags() const override { return flags_; }
    int copy_from_user(void *dst, UserPtr src, size_t n) override;
    int copy_to_user(UserPtr dst, const void *src, size_t n) override;
    UniqueFd get_fd(int fd) override;
    int install_fd(UniqueFd fd, int flags) override { return install_fd_as(std::move(fd), flags, 0); }
    int install_fd_as(UniqueFd fd, int flags, int64_t kind) override;
    // Adds up over the call, so a driver may consume in several steps; consume_urgent instead
    // keeps just the last tag.
    void consume_readable(size_t bytes) override { consume_ += bytes; }
    void consume_urgent(uint8_t tag) override { urgent_ = tag; }
    bool capable(int cap) const override;

    size_t consumed() const { return consume_; }
    uint8_t urgent_consumed() const { return urgent_; }
    bool broken() const { return broken_; }

  private:
    bool upcall(const proto::Header &h, std::span<const std::byte> payload,
                std::span<const int> fds, proto::Message &reply);

    int conn_;
    pid_t pid_, tid_;
    int flags_;
    int64_t serial_;
    bool interrupted_ = false; // under the kernel lock
    size_t consume_ = 0;
    uint8_t urgent_ = 0;
    bool broken_ = false;
    // Starts true for each call and is cleared at the first refusal, so a later call tries the
    // direct way again.
    bool direct_ = true; // process_vm_readv/writev allowed
};

} // namespace sim
