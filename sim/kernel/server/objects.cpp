/*
 * Backs fences with pipes and dma-bufs with memfds, and answers the ioctls that clients issue on
 * either. Signalling a fence records its status and time, writes a byte that makes the pipe's read
 * ends poll readable, and then runs the callbacks queued inside the server. A merged fence is a
 * fence with a pipe of its own that is signalled from callbacks on its parts. Creating a dma-buf
 * seals a memfd at its size and registers it with the kernel object, whose shared record then
 * serves both the buffer object and the ioctls.
 */
#include "kernel/server/objects.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <linux/dma-buf.h>
#include <linux/sync_file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kernel/server/call.h"

namespace sim
{

// ---------------------------------------------------------------------------
// Fences

uint64_t Fence::new_context()
{
    // Numbering starts at 1 because the FenceImpl constructor takes context 0 as a request for a
    // fresh one.
    static uint64_t next = 1; // under the kernel lock
    return next++;
}

FenceImpl::FenceImpl(std::string driver, std::string timeline, std::string name,
                     uint64_t context, uint64_t seqno)
    : driver_(std::move(driver)), timeline_(std::move(timeline)), name_(std::move(name)),
      context_(context ? context : Fence::new_context()), seqno_(seqno)
{
    // Driver "drm", timeline "crtc", context 5 and seqno 1 give "drm-crtc5-1". A merged fence
    // passes an empty driver, so its name is kept as given.
    if (name_.empty() && !driver_.empty())
        name_ = driver_ + "-" + timeline_ + std::to_string(context_) + "-" +
                std::to_string(seqno_);
    int p[2];
    // On failure writer_ stays empty, ok() is false, and create() and merge() return null before
    // anything is registered.
    if (::pipe2(p, O_CLOEXEC) != 0)
        return;
    reader_.reset(p[0]);
    writer_.reset(p[1]);
    ::fcntl(p[1], F_SETFL, O_NONBLOCK);
    key_ = key_of(p[0]);
}

FenceImpl::~FenceImpl()
{
    // A fence whose pipe could not be made has no key and was not registered. Otherwise the weak
    // entry in the kernel's table has expired by now, which is what forget_fence checks before
    // erasing.
    if (writer_)
        kernel_impl().forget_fence(key_);
}

UniqueFd FenceImpl::reader()
{
    // The first caller gets the original read end itself, not a duplicate. With no read end left
    // in the server, the write end reports an error once the clients have closed theirs, and the
    // FenceWriter watch depends on that.
    if (reader_)
        return std::move(reader_);
    // Another open file description of the same pipe: same inode, so the
    // same fence to everyone who holds either.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", writer_.get());
    return UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

void FenceImpl::signal(int error)
{
    // The first signal wins: status and timestamp do not change afterwards, and a single byte goes
    // into the pipe.
    if (status_ != 0)
        return;
    // Status is 0 while pending, 1 on success and a negative errno on failure, so signal(-5)
    // stores -5 and signal(0) stores 1.
    status_ = error < 0 ? error : 1;
    timestamp_ = kernel().now_ns();
    // One byte makes every reader's poll report POLLIN from now on.
    ssize_t n = ::write(writer_.get(), "s", 1);
    (void)n;
    // The list is emptied before the callbacks run, so one that calls on_signal on this fence
    // again runs at once and does not disturb the loop.
    auto waiters = std::move(waiters_);
    auto self = shared_from_this(); // callbacks may drop the last other reference
    for (auto &fn : waiters)
        fn();
}

void FenceImpl::on_signal(std::function<void()> fn)
{
    // Running late callers immediately means that nobody has to test signaled() before
    // subscribing.
    if (status_ != 0)
        fn();
    else
        waiters_.push_back(std::move(fn));
}

std::vector<std::shared_ptr<Fence>> FenceImpl::parts()
{
    // A plain fence is its own single part, which lets merge() and the file-info ioctl treat both
    // kinds alike.
    if (parts_.empty())
        return {shared_from_this()};
    return parts_;
}

std::shared_ptr<Fence> Fence::create(std::string driver, std::string timeline, std::string name,
                                     uint64_t context, uint64_t seqno)
{
    auto f = std::make_shared<FenceImpl>(std::move(driver), std::move(timeline), std::move(name),
                                         context, seqno);
    if (!f->ok())
        return nullptr;
    kernel_impl().register_fence(f);
    return f;
}

std::shared_ptr<Fence> Fence::merge(std::string name, const std::vector<std::shared_ptr<Fence>> &in)
{
    // Flatten and keep one fence per context, the later one, in context order: a timeline's
    // later point stands for its earlier ones.
    std::vector<std::shared_ptr<Fence>> parts;
    for (const auto &f : in)
        for (auto &p : f->parts()) {
            auto same = std::find_if(parts.begin(), parts.end(), [&](const auto &q) {
                return q->context() == p->context();
            });
            // The difference is read as signed so that order survives wrap-around: seqno 2 against
            // 2^64-1 gives 3, and 2 counts as the later point.
            if (same == parts.end())
                parts.push_back(p);
            else if (static_cast<int64_t>(p->seqno() - (*same)->seqno()) > 0)
                *same = p;
        }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto &a, const auto &b) { return a->context() < b->context(); });
    // A lone part can stand for the result if it already has the requested name; under another
    // name it needs a fence of its own.
    if (parts.size() == 1 && parts[0]->name() == name)
        return parts[0];
    auto f = std::make_shared<FenceImpl>("", "", std::move(name));
    if (!f->ok())
        return nullptr;
    f->set_parts(parts);
    kernel_impl().register_fence(f);
    // The parts hold this callback, so a strong pointer here would keep the merged fence alive
    // until they signal, even with no user left.
    std::weak_ptr<FenceImpl> weak = f;
    auto check = [weak, parts]() {
        auto self = weak.lock();
        if (!self || self->signaled())
            return;
        int error = 0;
        // The result waits for every part. If several failed, the last in context order decides:
        // statuses 1, -5 and -110 give -110.
        for (auto &p : parts) {
            if (!p->signaled())
                return;
            if (p->status() < 0)
                error = p->status();
        }
        self->signal(error);
    };
    // Parts that have already signalled call check at once, so merging finished fences returns a
    // signalled one. Later calls stop at the signaled() test.
    for (auto &p : parts)
        p->on_signal(check);
    return f;
}

long fence_ioctl(CallImpl &call, const std::shared_ptr<FenceImpl> &f, unsigned long req,
                 UserPtr arg)
{
    switch (req) {
    case SYNC_IOC_MERGE: {
        sync_merge_data d;
        if (call.get(arg, d))
            return -EFAULT;
        if (d.flags || d.pad)
            return -EINVAL;
        auto other = call.get_fence(d.fd2);
        if (!other)
            return -ENOENT;
        // The name may fill the whole array without a terminating NUL, hence the bounded length.
        std::string name(d.name, strnlen(d.name, sizeof d.name));
        auto merged = Fence::merge(name, {f, other});
        if (!merged)
            return -ENOMEM;
        int fd = call.install_fence(merged, O_CLOEXEC);
        if (fd < 0)
            return fd;
        d.fence = fd;
        if (call.put(arg, d))
            return -EFAULT; // the descriptor stays with the caller, as in the kernel
        return 0;
    }
    case SYNC_IOC_FILE_INFO: {
        sync_file_info info;
        if (call.get(arg, info))
            return -EFAULT;
        if (info.flags || info.pad)
            return -EINVAL;
        auto parts = f->parts();
        std::memset(info.name, 0, sizeof info.name);
        std::strncpy(info.name, f->name().c_str(), sizeof info.name - 1);
        info.status = f->status() > 0 ? 1 : f->status();
        // Clients may ask twice: a count of 0 returns just the number of parts, and a second call
        // brings an array with that much room.
        if (info.num_fences == 0) {
            info.num_fences = static_cast<__u32>(parts.size());
            return call.put(arg, info) ? -EFAULT : 0;
        }
        if (info.num_fences < parts.size())
            return -EINVAL;
        std::vector<sync_fence_info> out(parts.size());
        for (size_t i = 0; i < parts.size(); ++i) {
            sync_fence_info &o = out[i];
            std::memset(&o, 0, sizeof o);
            std::strncpy(o.obj_name, parts[i]->timeline_name().c_str(), sizeof o.obj_name - 1);
            std::strncpy(o.driver_name, parts[i]->driver_name().c_str(), sizeof o.driver_name - 1);
            o.status = parts[i]->status() > 0 ? 1 : parts[i]->status();
            o.timestamp_ns = parts[i]->timestamp_ns();
        }
        if (call.copy_to_user(info.sync_fence_info, out.data(),
                              out.size() * sizeof(sync_fence_info)))
            return -EFAULT;
        // The count returned is the number filled in: room for 8 with 2 parts comes back as 2.
        info.num_fences = static_cast<__u32>(parts.size());
        return call.put(arg, info) ? -EFAULT : 0;
    }
    default:
        return -ENOTTY;
    }
}

// ---------------------------------------------------------------------------
// dma-bufs

DmaBufImpl::~DmaBufImpl()
{
    if (map_)
        ::munmap(map_, info_->size);
}

std::byte *DmaBufImpl::data()
{
    // The mapping is made on first use and kept until the destructor. A failed attempt returns
    // null and leaves map_ unset, so the next call tries again.
    if (!map_) {
        void *p = ::mmap(nullptr, info_->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
        if (p == MAP_FAILED)
            return nullptr;
        map_ = static_cast<std::byte *>(p);
    }
    return map_;
}

std::shared_ptr<DmaBuf> DmaBuf::create(size_t size, std::string exporter, int *err)
{
    auto fail = [&](int e) -> std::shared_ptr<DmaBuf> {
        if (err)
            *err = e;
        return nullptr;
    };
    const long page = ::sysconf(_SC_PAGESIZE);
    // Only whole pages are accepted: with 4096-byte pages 8192 passes, while 0 and 5000 give
    // -EINVAL.
    if (size == 0 || size % page)
        return fail(-EINVAL);
    // Sealing has to be allowed at creation, or the F_ADD_SEALS call below would be refused.
    UniqueFd fd(::memfd_create(("dmabuf:" + exporter).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return fail(-ENOMEM);
    // A buffer's size is fixed: no client may shrink it under a mapping.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return fail(-ENOMEM);
    // This must be worked out before the next line moves the exporter string away.
    const bool cached = exporter != "system-uncached";
    auto info = kernel_impl().register_dmabuf(fd.get(), size, std::move(exporter), cached);
    if (!info)
        return fail(-ENOMEM);
    auto buf = std::make_shared<DmaBufImpl>(info, std::move(fd));
    return buf;
}

long dmabuf_ioctl(CallImpl &call, DmaBufInfo &info, unsigned long req, UserPtr arg)
{
    switch (req) {
    case DMA_BUF_IOCTL_SYNC: {
        // The kernel checks the flags and keeps no count of starts and ends.
        dma_buf_sync sync;
        if (call.get(arg, sync))
            return -EFAULT;
        if (sync.flags & ~static_cast<__u64>(DMA_BUF_SYNC_VALID_FLAGS_MASK))
            return -EINVAL;
        // At least one of read and write must be named; a bare DMA_BUF_SYNC_END is refused.
        if (!(sync.flags & DMA_BUF_SYNC_RW))
            return -EINVAL;
        return kernel().take_fault("fail_sync") ? -EIO : 0;
    }
    case DMA_BUF_SET_NAME_A:
    case DMA_BUF_SET_NAME_B: {
        // A user string of at most DMA_BUF_NAME_LEN bytes with its end.
        char name[DMA_BUF_NAME_LEN];
        // Reading byte by byte stops at the NUL, so a short string at the end of a mapping does
        // not fault. The old name stays in place on either error.
        for (size_t i = 0;; ++i) {
            if (i == sizeof name)
                return -EINVAL;
            if (call.copy_from_user(&name[i], arg + i, 1))
                return -EFAULT;
            if (!name[i])
                break;
        }
        info.name = name;
        return 0;
    }
    case DMA_BUF_IOCTL_EXPORT_SYNC_FILE: {
        dma_buf_export_sync_file d;
        if (call.get(arg, d))
            return -EFAULT;
        if ((d.flags & ~static_cast<__u32>(DMA_BUF_SYNC_RW)) || !(d.flags & DMA_BUF_SYNC_RW))
            return -EINVAL;
        // No device work is ever outstanding on a buffer: the kernel's signalled stub.
        auto f = Fence::create("stub", "stub");
        if (!f)
            return -ENOMEM;
        // Signalled before it is installed, so the client's descriptor polls readable from the
        // start.
        f->signal();
        const int fd = call.install_fence(f, O_CLOEXEC);
        if (fd < 0)
            return fd;
        d.fd = fd;
        return call.put(arg, d) ? -EFAULT : 0;
    }
    case DMA_BUF_IOCTL_IMPORT_SYNC_FILE: {
        dma_buf_import_sync_file d;
        if (call.get(arg, d))
            return -EFAULT;
        if ((d.flags & ~static_cast<__u32>(DMA_BUF_SYNC_RW)) || !(d.flags & DMA_BUF_SYNC_RW))
            return -EINVAL;
        // The lookup only proves that the descriptor is a fence; the fence itself is not kept.
        auto f = call.get_fence(d.fd);
        if (!f)
            return -EINVAL;
        return 0; // the buffer's users wait for nothing on the board
    }
    default:
        return -ENOTTY;
    }
}

} // namespace sim
