// DMA heaps: /dev/dma_heap/<name> allocating memfd-backed dma-bufs.
//
// The system heaps ("system", "system-uncached") come from the module
// system_heap, the CMA heap from cma_heap, as on kernels that build them as
// modules; both are loaded at boot.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <vector>
#include <linux/dma-heap.h>
#include <unistd.h>

#include "kernel/driver.h"

namespace sim
{
namespace
{

constexpr unsigned kHeapMajor = 251;
constexpr size_t kMaxAlloc = size_t(1) << 30; // one allocation at most

class HeapFile final : public File
{
  public:
    explicit HeapFile(std::string heap) : heap_(std::move(heap)) {}

    long ioctl(Call &call, unsigned long request, UserPtr arg) override
    {
        // As the heap core: the number picks the command (ALLOC is the only one), the
        // caller's size and direction say how much is copied, the rest reads as zero.
        if (_IOC_NR(request) != _IOC_NR(DMA_HEAP_IOCTL_ALLOC))
            return -EINVAL;
        constexpr unsigned long kcmd = DMA_HEAP_IOCTL_ALLOC;
        // A direction counts only if both the caller's request and the real command have it. The
        // size comes from the caller, so a program built with a shorter or longer struct still
        // works.
        const size_t in = (request & kcmd & IOC_IN) ? _IOC_SIZE(request) : 0;
        const size_t out = (request & kcmd & IOC_OUT) ? _IOC_SIZE(request) : 0;
        // The vector starts zeroed and holds the largest of the three sizes. A caller passing 16
        // of the 24 bytes therefore gets heap_flags as 0, and a longer struct has room to be
        // copied in and back.
        std::vector<std::byte> k(std::max({in, out, sizeof(dma_heap_allocation_data)}));
        if (in && call.copy_from_user(k.data(), arg, in))
            return -EFAULT;
        dma_heap_allocation_data d;
        std::memcpy(&d, k.data(), sizeof d);
        const long r = allocate(call, d);
        // The struct goes back to the caller even if allocate failed; d is then unchanged, because
        // allocate writes fd only on success.
        std::memcpy(k.data(), &d, sizeof d);
        if (out && call.copy_to_user(arg, k.data(), out))
            return -EFAULT;
        return r;
    }

    long allocate(Call &call, dma_heap_allocation_data &d)
    {
        // fd is purely a result, so the caller must pass it as 0.
        if (d.fd)
            return -EINVAL;
        if (d.fd_flags & ~static_cast<__u32>(DMA_HEAP_VALID_FD_FLAGS))
            return -EINVAL;
        if (d.heap_flags & ~static_cast<__u64>(DMA_HEAP_VALID_HEAP_FLAGS))
            return -EINVAL;
        const long page = ::sysconf(_SC_PAGESIZE);
        // Tested on the 64-bit value before the cast to size_t, so a huge length can't be
        // truncated into a small one. Exactly 1 GiB is still accepted.
        if (d.len == 0 || d.len > kMaxAlloc)
            return d.len == 0 ? -EINVAL : -ENOMEM;
        // Rounds up to whole pages, relying on the page size being a power of two. With 4096-byte
        // pages, 5000 becomes 9095 and then, masked, 8192.
        const size_t len = (static_cast<size_t>(d.len) + page - 1) & ~static_cast<size_t>(page - 1);
        // Comes after the argument checks, so a malformed request keeps its own error even while
        // the fault is armed.
        if (kernel().take_fault("fail_alloc"))
            return -ENOMEM;
        int err = 0;
        auto buf = DmaBuf::create(len, heap_, &err);
        // The fallback keeps a null buffer without an error code from being returned as 0, which
        // the caller would read as success.
        if (!buf)
            return err ? err : -ENOMEM;
        // The flags go in twice: whole for the descriptor, and cut down to the access mode.
        const int fd = call.install_dmabuf(buf, static_cast<int>(d.fd_flags),
                                           static_cast<int>(d.fd_flags) & O_ACCMODE);
        if (fd < 0)
            return fd;
        d.fd = static_cast<__u32>(fd);
        return 0;
    }

    // A heap has no read or write; lseek is a no-op.
    int64_t io() const override { return proto::kIoNoRead | proto::kIoNoWrite | proto::kIoSeekZero; }

  private:
    std::string heap_;
};

long add_heap(Kernel &k, Module *m, const std::string &name, unsigned minor)
{
    // An absent heap counts as success, so a module serving two heaps can load on a board that has
    // just one of them.
    if (!k.board().has_heap(name))
        return 0;
    const std::string dev = "/dev/dma_heap/" + name;
    int r = k.add_chrdev(
        dev, kHeapMajor, minor,
        [name](Call &, int, std::unique_ptr<File> &out) -> long {
            // name is captured by value because this runs at each later open, long after add_heap
            // has returned.
            out = std::make_unique<HeapFile>(name);
            return 0;
        },
        m, 0666);
    if (r)
        return r;
    const std::string sys = "/sys/devices/virtual/dma_heap/" + name;
    // The number must match the one given to add_chrdev; for "system" the file reads 251:1.
    k.write_file(sys + "/dev", std::to_string(kHeapMajor) + ":" + std::to_string(minor) + "\n", m);
    k.symlink("../../devices/virtual/dma_heap/" + name, "/sys/class/dma_heap/" + name, m);
    return 0;
}

void probe(Kernel &k)
{
    // The faults are declared before the early return, so they exist on a board without heaps too.
    k.fault("fail_alloc");
    k.fault("fail_sync");
    const auto &b = k.board();
    if (b.heaps.empty())
        return;
    // One module serves both system heaps, so either one is reason enough to add it; add_heap then
    // leaves out the one the board lacks.
    if (b.has_heap("system") || b.has_heap("system-uncached"))
        k.add_module(ModuleSpec{"system_heap",
                                "system_heap.ko",
                                24576,
                                [](Kernel &k, Module &self) -> long {
                                    // An error here ends the module's init with that error, and
                                    // the uncached heap is not tried.
                                    if (long r = add_heap(k, &self, "system", 1))
                                        return r;
                                    return add_heap(k, &self, "system-uncached", 2);
                                },
                                nullptr,
                                "",
                                {}},
                     true);
    if (b.has_heap("linux,cma"))
        k.add_module(ModuleSpec{"cma_heap",
                                "cma_heap.ko",
                                16384,
                                [](Kernel &k, Module &self) -> long {
                                    return add_heap(k, &self, "linux,cma", 0);
                                },
                                nullptr,
                                "",
                                {}},
                     true);
}

} // namespace
} // namespace sim

SIM_DRIVER(dma_heap, sim::probe);
