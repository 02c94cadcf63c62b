// The software sync timeline: each open of /sys/kernel/debug/sync/sw_sync
// (or /dev/sw_sync) is a new timeline at 0; fences signal when the timeline
// reaches their value.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include "kernel/driver.h"

namespace sim
{
namespace
{

// The kernel's sw_sync ABI (not in the exported uAPI headers).
struct sw_sync_create_fence_data {
    uint32_t value;
    char name[32];
    int32_t fence;
};
static_assert(sizeof(sw_sync_create_fence_data) == 40);
constexpr unsigned long SW_SYNC_IOC_CREATE_FENCE = 0xc0285700;
constexpr unsigned long SW_SYNC_IOC_INC = 0x40045701;

class Timeline final : public File
{
  public:
    explicit Timeline(std::string name) : name_(std::move(name)) {}

    long ioctl(Call &call, unsigned long request, UserPtr arg) override
    {
        switch (request) {
        case SW_SYNC_IOC_CREATE_FENCE: {
            sw_sync_create_fence_data d;
            if (call.get(arg, d))
                return -EFAULT;
            // The kernel keeps no name of the caller's: the sync file is named after the
            // timeline's context and the point.
            auto f = Fence::create("sw_sync", name_, {}, context_, d.value);
            if (!f)
                return -ENOMEM;
            if (later_or_equal(value_, d.value))
                f->signal();
            else
                pending_.emplace(d.value, f);
            const int fd = call.install_fence(f);
            if (fd < 0)
                return fd;
            d.fence = fd;
            return call.put(arg, d) ? -EFAULT : 0;
        }
        case SW_SYNC_IOC_INC: {
            uint32_t inc;
            if (call.get(arg, inc))
                return -EFAULT;
            value_ += inc;
            for (auto it = pending_.begin(); it != pending_.end();)
                if (later_or_equal(value_, it->first)) {
                    it->second->signal();
                    it = pending_.erase(it);
                } else
                    ++it;
            return 0;
        }
        default:
            return -ENOTTY;
        }
    }

    int64_t io() const override { return proto::kIoNoRead | proto::kIoNoWrite; }

    void release() override
    {
        // A timeline that goes away fails the fences still waiting on it.
        for (auto &[v, f] : pending_)
            f->signal(-ENOENT);
        pending_.clear();
    }

  private:
    // Seqno comparison with wrap-around, as the kernel's fence ordering.
    static bool later_or_equal(uint32_t now, uint32_t v)
    {
        return static_cast<int32_t>(now - v) >= 0;
    }

    std::string name_;
    uint64_t context_ = Fence::new_context();
    uint32_t value_ = 0;
    std::multimap<uint32_t, std::shared_ptr<Fence>> pending_;
};

long open_timeline(Call &call, int, std::unique_ptr<File> &out)
{
    // The timeline carries the opener's command name, as the kernel does.
    std::string comm;
    std::ifstream in("/proc/" + std::to_string(call.pid()) + "/comm");
    std::getline(in, comm);
    out = std::make_unique<Timeline>(comm.empty() ? "sw_sync" : comm);
    return 0;
}

void probe(Kernel &k)
{
    k.mkdir_p("/sys/kernel/debug/sync", nullptr);
    k.add_chrdev("/sys/kernel/debug/sync/sw_sync", 0, 0, open_timeline, nullptr, 0600);
    k.add_chrdev("/dev/sw_sync", 10, 124, open_timeline, nullptr, 0600);
}

} // namespace
} // namespace sim

SIM_DRIVER(sw_sync, sim::probe);
