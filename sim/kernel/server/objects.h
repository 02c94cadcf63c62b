// Fences (pipes) and dma-bufs (memfds) as the server keeps them.
#pragma once

#include "kernel/driver.h"
#include "kernel/server/kernel_impl.h"

namespace sim
{

class FenceImpl final : public Fence
{
  public:
    FenceImpl(std::string driver, std::string timeline, std::string name, uint64_t context = 0,
              uint64_t seqno = 1);
    ~FenceImpl() override;
    bool ok() const { return bool(writer_); }

    void signal(int error) override;
    bool signaled() const override { return status_ != 0; }
    int status() const override { return status_; }
    uint64_t timestamp_ns() const override { return timestamp_; }
    void on_signal(std::function<void()> fn) override;
    std::string name() const override { return name_; }
    std::string driver_name() const override { return driver_; }
    std::string timeline_name() const override { return timeline_; }
    uint64_t context() const override { return context_; }
    uint64_t seqno() const override { return seqno_; }
    std::vector<std::shared_ptr<Fence>> parts() override;

    // A read end for a client: the one made with the pipe, or a new one.
    UniqueFd reader();
    int writer() const { return writer_.get(); }
    const Key &key() const { return key_; }
    void set_parts(std::vector<std::shared_ptr<Fence>> parts) { parts_ = std::move(parts); }
    bool merged() const { return !parts_.empty(); }

  private:
    std::string driver_, timeline_, name_;
    uint64_t context_, seqno_;
    UniqueFd reader_, writer_;
    Key key_;
    int status_ = 0;
    uint64_t timestamp_ = 0;
    std::vector<std::function<void()>> waiters_;
    std::vector<std::shared_ptr<Fence>> parts_;
};

// What the kernel knows of a dma-buf while any client holds it.
struct DmaBufInfo {
    Key key;
    size_t size = 0;
    std::string exporter;
    bool cached = true;
    std::string name; // DMA_BUF_SET_NAME
    int watch = -1;     // inotify watch noticing its last close
};

class DmaBufImpl final : public DmaBuf
{
  public:
    DmaBufImpl(std::shared_ptr<DmaBufInfo> info, UniqueFd fd)
        : info_(std::move(info)), fd_(std::move(fd))
    {
    }
    ~DmaBufImpl() override;
    size_t size() const override { return info_->size; }
    const std::string &exporter() const override { return info_->exporter; }
    bool cached() const override { return info_->cached; }
    std::byte *data() override;
    int fd() override { return fd_.get(); }

  private:
    std::shared_ptr<DmaBufInfo> info_;
    UniqueFd fd_;
    std::byte *map_ = nullptr;
};

} // namespace sim
