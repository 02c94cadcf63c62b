// A videobuf2 queue: MMAP memory (dma-bufs the queue allocates, mapped through the
// device at the offsets QUERYBUF gives, exported by EXPBUF) and DMABUF memory (the
// caller's dma-bufs, held from QBUF until the buffers are freed), with the checks
// videobuf2 makes before the driver sees a buffer.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

#include "v4l2/v4l2.h"

namespace sim::v4l2
{
namespace
{

// Rounds up to whole pages. The sum is taken in 64 bits so adding to a large length cannot wrap
// before the division. With 4096-byte pages, 5000 gives (5000 + 4095) / 4096 = 2 pages, 8192
// bytes, while 4096 stays 4096.
uint32_t page_align(uint64_t v)
{
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return static_cast<uint32_t>((v + page - 1) / page * page);
}

// A queue owns a window of mmap offsets from its base (m2m: the capture queue's at 1 << 30).
constexpr uint64_t kOffsetWindow = 1ull << 30;

} // namespace

Queue::Queue(uint32_t type, unsigned io_modes, QueueOps ops, std::string exporter)
    : type_(type), io_modes_(io_modes), ops_(std::move(ops)), exporter_(std::move(exporter))
{
}

bool Queue::is_output() const
{
    return V4L2_TYPE_IS_OUTPUT(type_);
}
bool Queue::is_mplane() const
{
    return V4L2_TYPE_IS_MULTIPLANAR(type_);
}

namespace
{

// Reported by REQBUFS and CREATE_BUFS before they return a refusal of the memory type, so the
// capabilities are filled in even on that path.
uint32_t buf_caps(unsigned io_modes)
{
    uint32_t caps = V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    if (io_modes & Queue::kMmap)
        caps |= V4L2_BUF_CAP_SUPPORTS_MMAP;
    if (io_modes & Queue::kDmabuf)
        caps |= V4L2_BUF_CAP_SUPPORTS_DMABUF;
    return caps;
}

// Accepts a request only if its buffer type is exactly the queue's and the queue offers the memory
// type. A queue with io_modes kMmap asked for DMABUF computes 1 & 4 = 0 and answers -EINVAL.
long verify_memory(unsigned io_modes, uint32_t q_type, uint32_t memory, uint32_t type)
{
    if (memory != V4L2_MEMORY_MMAP && memory != V4L2_MEMORY_USERPTR && memory != V4L2_MEMORY_DMABUF)
        return -EINVAL;
    if (type != q_type)
        return -EINVAL;
    const unsigned need = memory == V4L2_MEMORY_MMAP     ? Queue::kMmap
                          : memory == V4L2_MEMORY_DMABUF ? Queue::kDmabuf
                                                         : 2; // USERPTR: never offered
    return (io_modes & need) ? 0 : -EINVAL;
}

} // namespace

// Every buffer back to dequeued, the driver told to stop (__vb2_queue_cancel).
void Queue::cancel()
{
    // The driver stops first because it may still hand buffers back through buffer_done, which
    // marks them Done and appends to done_. The resets below then sweep up those late returns
    // together with frames nobody dequeued.
    if (started_ && ops_.stop_streaming)
        ops_.stop_streaming();
    started_ = streaming_ = false;
    for (Buffer &b : bufs_) {
        b.state = BufState::Dequeued;
        b.error = false;
    }
    done_.clear();
}

void Queue::free_all()
{
    bufs_.clear(); // drops the memory; mappings and exports keep theirs (orphaned buffers)
    done_.clear();
    // Zero means no memory type is chosen, which leaves the next REQBUFS or CREATE_BUFS free to
    // pick another.
    memory_ = 0;
}

// Appends up to `count` buffers and returns how many were made. Running out of memory part way is
// no error here: the callers report the smaller number and fail only when it is 0.
long Queue::alloc(uint32_t memory, uint32_t count, uint32_t planes,
                  const std::array<uint32_t, VIDEO_MAX_PLANES> &sizes)
{
    uint32_t made = 0;
    for (; made < count; ++made) {
        Buffer b;
        b.index = static_cast<uint32_t>(bufs_.size());
        b.planes = planes;
        // The offsets follow the previous buffer's last plane, page-aligned.
        uint64_t off = 0;
        // Offsets continue from the last buffer, so buffers added later by CREATE_BUFS never
        // overlap earlier ones. With 4096-byte pages and planes of 5000 and 3000 bytes, buffer 0
        // has its planes at 0 and 8192, and buffer 1 starts at page_align(8192 + 3000) = 12288.
        if (!bufs_.empty()) {
            const Buffer &prev = bufs_.back();
            const Plane &p = prev.plane[prev.planes - 1];
            off = page_align(static_cast<uint64_t>(p.mem_offset) + p.length);
        }
        bool ok = true;
        for (uint32_t i = 0; i < planes; ++i) {
            Plane &p = b.plane[i];
            // The length stays as the driver gave it; only the memory behind it is rounded to
            // pages. For DMABUF, QBUF replaces the length with the caller's, and min_length keeps
            // the driver's figure to check that against.
            p.min_length = p.length = sizes[i];
            if (memory == V4L2_MEMORY_MMAP) {
                p.buf = DmaBuf::create(page_align(sizes[i]), exporter_);
                if (!p.buf) {
                    ok = false;
                    break;
                }
                p.mem_offset = static_cast<uint32_t>(off);
                off = page_align(off + p.length);
            }
        }
        // The incomplete buffer is dropped here with the planes it already got, so bufs_ holds
        // only buffers whose every plane is allocated.
        if (!ok)
            break;
        bufs_.push_back(std::move(b));
    }
    return made;
}

// Must run before verify_memory, which refuses any type other than type_. A capture queue asked
// for VIDEO_CAPTURE_MPLANE becomes multi-planar; asked for an output type it stays as it is, and
// the request is then refused.
void Queue::follow_flavour(uint32_t type)
{
    if (flavour_follows_ && !flavour_named_ && bufs_.empty() && !streaming_ && V4L2_TYPE_IS_OUTPUT(type) == is_output() &&
        (type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE ||
         type == V4L2_BUF_TYPE_VIDEO_OUTPUT || type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE))
        type_ = type;
}

long Queue::reqbufs(v4l2_requestbuffers &r)
{
    follow_flavour(r.type);
    const long verify = verify_memory(io_modes_, type_, r.memory, r.type);
    r.capabilities = buf_caps(io_modes_);
    r.flags = 0; // no cache hints
    if (verify)
        return verify;
    if (streaming_)
        return -EBUSY;
    // REQBUFS replaces the whole set, unlike CREATE_BUFS, which adds to it. A count of 0 only
    // frees, and needs streaming to be off like any other count.
    if (r.count == 0 || !bufs_.empty() || (memory_ && memory_ != r.memory)) {
        cancel();
        free_all();
        if (r.count == 0)
            return 0;
    }
    uint32_t count = std::min(r.count, kMaxFrames), planes = 0;
    std::array<uint32_t, VIDEO_MAX_PLANES> sizes{};
    memory_ = r.memory;
    // The driver may change the count as well as fill in planes and sizes. On failure memory_ goes
    // back to 0, since the queue holds no buffers at this point.
    if (long e = ops_.queue_setup(count, planes, sizes)) {
        memory_ = 0;
        return e;
    }
    const long made = alloc(r.memory, count, planes, sizes);
    if (made == 0) {
        memory_ = 0;
        return -ENOMEM;
    }
    r.count = static_cast<uint32_t>(made);
    return 0;
}

long Queue::create_bufs(v4l2_create_buffers &c)
{
    follow_flavour(c.format.type);
    const long verify = verify_memory(io_modes_, type_, c.memory, c.format.type);
    c.capabilities = buf_caps(io_modes_);
    c.flags = 0;
    // The index of the first buffer this call would add. A count of 0 therefore works as a probe:
    // the caller learns the index and capabilities and nothing is allocated.
    c.index = static_cast<uint32_t>(bufs_.size());
    if (c.count == 0)
        return verify != -EBUSY ? verify : 0;
    uint32_t planes = 1;
    std::array<uint32_t, VIDEO_MAX_PLANES> sizes{};
    switch (c.format.type) {
    case V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE:
    case V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE:
        planes = c.format.fmt.pix_mp.num_planes;
        if (planes == 0 || planes > VIDEO_MAX_PLANES)
            return -EINVAL;
        for (uint32_t i = 0; i < planes; ++i)
            sizes[i] = c.format.fmt.pix_mp.plane_fmt[i].sizeimage;
        break;
    case V4L2_BUF_TYPE_VIDEO_CAPTURE:
    case V4L2_BUF_TYPE_VIDEO_OUTPUT: sizes[0] = c.format.fmt.pix.sizeimage; break;
    default: return -EINVAL;
    }
    for (uint32_t i = 0; i < planes; ++i)
        if (sizes[i] == 0)
            return -EINVAL;
    if (verify)
        return verify;
    if (bufs_.size() >= kMaxFrames)
        return -ENOBUFS;
    // All buffers of a queue share one memory type: the first allocation sets it and later ones
    // must match.
    if (bufs_.empty())
        memory_ = c.memory;
    else if (memory_ != c.memory)
        return -EINVAL;
    // Only the room left is filled: with 30 buffers present, a request for 5 is cut to 2 before
    // the driver sees it.
    uint32_t count = std::min<uint32_t>(c.count, kMaxFrames - static_cast<uint32_t>(bufs_.size()));
    if (long e = ops_.queue_setup(count, planes, sizes)) {
        if (bufs_.empty())
            memory_ = 0;
        return e;
    }
    const long made = alloc(c.memory, count, planes, sizes);
    if (made == 0) {
        if (bufs_.empty())
            memory_ = 0;
        return -ENOMEM;
    }
    c.count = static_cast<uint32_t>(made);
    return 0;
}

// For multi-planar types b.length counts the entries of the caller's plane array, not bytes. It
// may exceed the buffer's planes but not fall short, because fill and qbuf index the array up to
// x.planes. Callers run this before either touches it.
long Queue::verify_planes(const Buffer &x, const v4l2_buffer &b) const
{
    if (!V4L2_TYPE_IS_MULTIPLANAR(b.type))
        return 0;
    if (!b.m.planes || b.length < x.planes || b.length > VIDEO_MAX_PLANES)
        return -EINVAL;
    return 0;
}

// `b.m.planes` points at the core's copy of the caller's plane array.
void Queue::fill(const Buffer &x, v4l2_buffer &b) const
{
    b.index = x.index;
    b.type = type_;
    b.memory = memory_;
    b.bytesused = 0;
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_COPY;
    switch (x.state) {
    case BufState::Queued:
    case BufState::Active: b.flags |= V4L2_BUF_FLAG_QUEUED; break;
    case BufState::Done: b.flags |= V4L2_BUF_FLAG_DONE; break;
    case BufState::Dequeued: break;
    }
    if (x.error)
        b.flags |= V4L2_BUF_FLAG_ERROR;
    if (x.mapped)
        b.flags |= V4L2_BUF_FLAG_MAPPED;
    b.field = V4L2_FIELD_NONE;
    b.timestamp = x.timestamp;
    std::memset(&b.timecode, 0, sizeof b.timecode);
    b.sequence = x.sequence;
    b.reserved2 = 0;
    b.request_fd = 0;
    // The length means different things in the two branches: a number of planes here, the size in
    // bytes of the single plane below. The offset base is added only when reporting, and mmap adds
    // it again when it compares.
    if (is_mplane()) {
        b.length = x.planes;
        for (uint32_t i = 0; i < x.planes; ++i) {
            v4l2_plane &d = b.m.planes[i];
            const Plane &s = x.plane[i];
            d.bytesused = s.bytesused;
            d.length = s.length;
            if (memory_ == V4L2_MEMORY_MMAP)
                d.m.mem_offset = s.mem_offset + offset_base_;
            else
                d.m.fd = s.fd;
            d.data_offset = s.data_offset;
            std::memset(d.reserved, 0, sizeof d.reserved);
        }
    } else {
        b.length = x.plane[0].length;
        b.bytesused = x.plane[0].bytesused;
        if (memory_ == V4L2_MEMORY_MMAP)
            b.m.offset = x.plane[0].mem_offset + offset_base_;
        else
            b.m.fd = x.plane[0].fd;
    }
}

long Queue::querybuf(v4l2_buffer &b) const
{
    if (b.type != type_ || b.index >= bufs_.size())
        return -EINVAL;
    const Buffer &x = bufs_[b.index];
    if (long r = verify_planes(x, b))
        return r;
    fill(x, b);
    return 0;
}

long Queue::qbuf(Call &call, v4l2_buffer &b)
{
    if (b.type != type_ || b.index >= bufs_.size() || b.memory != memory_)
        return -EINVAL;
    Buffer &x = bufs_[b.index];
    if (long r = verify_planes(x, b))
        return r;
    if (x.state != BufState::Dequeued)
        return -EINVAL;
    const bool mp = is_mplane();
    // Works on a copy of the planes, so a refusal at a later plane or by the driver leaves the
    // buffer as it was, still dequeued and holding its earlier dma-bufs.
    std::array<Plane, VIDEO_MAX_PLANES> planes = x.plane;
    for (uint32_t i = 0; i < x.planes; ++i) {
        Plane &p = planes[i];
        const v4l2_plane *u = mp ? &b.m.planes[i] : nullptr;
        if (memory_ == V4L2_MEMORY_DMABUF) {
            p.fd = mp ? u->m.fd : b.m.fd;
            p.length = mp ? u->length : b.length;
            p.buf = call.get_dmabuf(p.fd);
            if (!p.buf)
                return -EINVAL;
            // A length of 0 stands for the whole dma-buf, capped to what the 32-bit field can
            // hold.
            if (p.length == 0)
                p.length = static_cast<uint32_t>(std::min<size_t>(p.buf->size(), UINT32_MAX));
            // The plane must hold what the driver asked for and lie inside the dma-buf.
            if (p.length < p.min_length || p.buf->size() < p.length)
                return -EINVAL;
        }
        // On capture the caller's bytesused and data offset are ignored and cleared.
        if (!is_output()) {
            p.bytesused = 0;
            p.data_offset = 0;
            continue;
        }
        // Output: bytesused 0 means the whole plane; it and the data offset lie inside it.
        const uint32_t used = mp ? u->bytesused : b.bytesused;
        p.data_offset = mp ? u->data_offset : 0;
        if (used > p.length)
            return -EINVAL;
        // The data offset is checked against this effective size, not the plane length. In a
        // 4096-byte plane, bytesused 0 becomes 4096; with bytesused 100, an offset of 99 passes
        // and 100 is refused.
        p.bytesused = used ? used : p.length;
        if (p.data_offset && p.data_offset >= p.bytesused)
            return -EINVAL;
    }
    Buffer candidate = x;
    candidate.plane = planes;
    if (ops_.buf_prepare)
        if (long r = ops_.buf_prepare(candidate))
            return r;
    // The commit point: nothing after this fails. Replacing the planes also drops the references
    // to dma-bufs from the previous QBUF.
    x = std::move(candidate);
    x.error = false;
    x.state = BufState::Queued;
    x.queue_order = next_order_++;
    if (is_output())
        x.timestamp = b.timestamp;
    // Filled in before the driver gets the buffer, so the caller sees it as queued even if
    // buf_queue completes it at once.
    fill(x, b);
    // Before STREAMON the buffer just waits in state Queued, and streamon passes it on.
    if (started_ && ops_.buf_queue)
        ops_.buf_queue(x);
    return 0;
}

long Queue::dqbuf(v4l2_buffer &b, bool nonblock, const WaitFn &wait)
{
    if (b.type != type_)
        return -EINVAL;
    for (;;) {
        if (!streaming_)
            return -EINVAL;
        if (!done_.empty())
            break;
        if (nonblock)
            return -EAGAIN;
        // STREAMOFF ends the wait too, and the loop then returns -EINVAL. Both conditions are
        // tested again after waking because other calls can run during the sleep.
        wait([this] { return !done_.empty() || !streaming_; });
    }
    Buffer &x = bufs_[done_.front()];
    // Checked before the pop, so a call with a bad plane array leaves the finished buffer at the
    // head for the next attempt.
    if (long r = verify_planes(x, b))
        return r;
    done_.pop_front();
    // Must come before the state and error are reset: the error flag of this frame reaches the
    // caller through fill. The done flag that fill sets for this state is then removed by hand.
    fill(x, b);
    b.flags &= ~V4L2_BUF_FLAG_DONE;
    x.state = BufState::Dequeued;
    x.error = false;
    return 0;
}

long Queue::expbuf(Call &call, v4l2_exportbuffer &e)
{
    if (memory_ != V4L2_MEMORY_MMAP)
        return -EINVAL;
    if (e.flags & ~(O_CLOEXEC | O_ACCMODE))
        return -EINVAL;
    if (e.type != type_ || e.index >= bufs_.size())
        return -EINVAL;
    Buffer &x = bufs_[e.index];
    if (e.plane >= x.planes)
        return -EINVAL;
    // Each plane has its own dma-buf, so one export covers one plane. The buffer counts as mapped
    // only once a descriptor was actually installed.
    const int fd = call.install_dmabuf(x.plane[e.plane].buf, static_cast<int>(e.flags & O_CLOEXEC),
                                       static_cast<int>(e.flags & O_ACCMODE));
    if (fd < 0)
        return fd;
    x.mapped = true;
    e.fd = fd;
    return 0;
}

long Queue::streamon(uint32_t type)
{
    if (type != type_)
        return -EINVAL;
    if (streaming_)
        return 0;
    if (bufs_.empty())
        return -EINVAL;
    // Runs while started_ is still false. If the driver refuses, streaming stays off and the
    // buffers stay queued, so STREAMON can be tried again.
    if (ops_.start_streaming)
        if (long r = ops_.start_streaming())
            return r;
    streaming_ = started_ = true;
    // The buffers queued before go to the driver in their order.
    std::vector<Buffer *> queued;
    for (Buffer &x : bufs_)
        if (x.state == BufState::Queued)
            queued.push_back(&x);
    // bufs_ is in index order, not QBUF order. Buffers queued as 2, 0, 1 carry rising queue_order
    // values and reach the driver as 2, 0, 1.
    std::sort(queued.begin(), queued.end(),
              [](const Buffer *a, const Buffer *b) { return a->queue_order < b->queue_order; });
    for (Buffer *x : queued)
        if (ops_.buf_queue)
            ops_.buf_queue(*x);
    return 0;
}

long Queue::streamoff(uint32_t type)
{
    if (type != type_)
        return -EINVAL;
    // Runs even when the queue is not streaming, so buffers that were queued but never started
    // also return to dequeued.
    cancel();
    return 0;
}

long Queue::mmap(MmapRequest &req)
{
    // An offset outside the window gives -ENOENT, which tells the caller to try another queue;
    // inside it, a mismatch is a plain -EINVAL.
    const uint64_t off = static_cast<uint64_t>(req.offset);
    if (off < offset_base_ || off >= offset_base_ + kOffsetWindow)
        return -ENOENT;
    if (memory_ != V4L2_MEMORY_MMAP || !(req.flags & MAP_SHARED))
        return -EINVAL;
    if (is_output() ? !(req.prot & PROT_WRITE) : !(req.prot & PROT_READ))
        return -EINVAL;
    for (Buffer &x : bufs_)
        for (uint32_t i = 0; i < x.planes; ++i) {
            Plane &p = x.plane[i];
            if (p.mem_offset + offset_base_ != off)
                continue;
            // The mapping may cover the page-rounded length: with 4096-byte pages a 5000-byte
            // plane allows 8192 bytes but not 12288. The offset must be the start of a plane,
            // hence a backing offset of 0.
            if (page_align(p.length) < req.length)
                return -EINVAL;
            req.backing_fd = p.buf->fd();
            req.backing_offset = 0;
            x.mapped = true;
            return 0;
        }
    return -EINVAL;
}

void Queue::buffer_done(Buffer &b, bool error)
{
    b.state = BufState::Done;
    b.error = error;
    // Buffers are dequeued in the order they finish. The list holds indices, which stay valid when
    // CREATE_BUFS grows bufs_.
    done_.push_back(b.index);
}

void Queue::release()
{
    // The driver must give up its buffers before free_all destroys them.
    cancel();
    free_all();
}

} // namespace sim::v4l2
