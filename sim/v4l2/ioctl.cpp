// The ioctl layer: the argument and its arrays copied in and out as video_usercopy does,
// a table of the ioctls with their priority and copy rules, and the core's own part of
// each (capabilities, priorities, chip info, format sanitising and descriptions) around
// the driver's.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "v4l2/v4l2.h"

namespace sim::v4l2
{

// ---------------------------------------------------------------------------
// Priorities.
namespace
{
// Guards the indexing of count_: V4L2_PRIORITY_UNSET and out-of-range values from the caller are
// not counted.
bool prio_valid(uint32_t p)
{
    return p == V4L2_PRIORITY_BACKGROUND || p == V4L2_PRIORITY_INTERACTIVE || p == V4L2_PRIORITY_RECORD;
}
} // namespace

// Scans from the highest level down, so the first level with a holder is the answer. With no
// handle counted it is V4L2_PRIORITY_UNSET.
uint32_t PrioState::max() const
{
    for (uint32_t p : {V4L2_PRIORITY_RECORD, V4L2_PRIORITY_INTERACTIVE, V4L2_PRIORITY_BACKGROUND})
        if (count_[p] > 0)
            return p;
    return V4L2_PRIORITY_UNSET;
}

// Moves one handle from its old level to the new one. An invalid target leaves both the counts and
// local untouched; a handle that was still unset is only added, since it has no old level to
// leave.
long PrioState::change(uint32_t &local, uint32_t to)
{
    if (!prio_valid(to))
        return -EINVAL;
    if (local == to)
        return 0;
    ++count_[to];
    if (prio_valid(local))
        --count_[local];
    local = to;
    return 0;
}

// Takes local by value, so the caller must reset its own copy to keep a second close from counting
// down again.
void PrioState::close(uint32_t local)
{
    if (prio_valid(local))
        --count_[local];
}

// ---------------------------------------------------------------------------
// The table.
struct Fh::IoctlInfo {
    unsigned long req;
    // The handler gets the kernel copy of the argument, not the caller's pointer; ioctl() does the
    // copying both ways.
    long (Fh::*fn)(Call &, void *);
    bool prio;        // refused (EBUSY) while another handle holds a higher priority
    bool always_copy; // the argument goes back to the caller on errors too

    static const IoctlInfo *find(unsigned long req);
};

namespace
{

// The kernel copy of a multi-planar buffer's plane array or of a control array.
struct ArrayArg {
    UserPtr user = 0;
    size_t size = 0;
    // Points at the pointer field inside the kernel copy of the argument, so that ioctl() can swap
    // it; valid only as long as that copy is.
    void **kernel_ptr = nullptr;
};

bool is_buffer_ioctl(unsigned long req)
{
    return req == VIDIOC_QUERYBUF || req == VIDIOC_QBUF || req == VIDIOC_DQBUF;
}
bool is_ext_ctrls_ioctl(unsigned long req)
{
    return req == VIDIOC_G_EXT_CTRLS || req == VIDIOC_S_EXT_CTRLS || req == VIDIOC_TRY_EXT_CTRLS;
}

// Returns 1 with `a` filled in when the argument carries an array, 0 when it has none, or a
// negative error. The element count comes from the caller, so it is bounded before it is
// multiplied into a size that ioctl() allocates.
long array_arg(unsigned long req, void *k, ArrayArg &a)
{
    if (is_buffer_ioctl(req)) {
        auto *b = static_cast<v4l2_buffer *>(k);
        if (!V4L2_TYPE_IS_MULTIPLANAR(b->type) || b->length == 0)
            return 0;
        if (b->length > VIDEO_MAX_PLANES)
            return -EINVAL;
        // The user address is saved here because ioctl() overwrites the field with the address of
        // its own copy and needs the original to copy back.
        a = {reinterpret_cast<UserPtr>(b->m.planes), sizeof(v4l2_plane) * b->length,
             reinterpret_cast<void **>(&b->m.planes)};
        return 1;
    }
    if (is_ext_ctrls_ioctl(req)) {
        auto *c = static_cast<v4l2_ext_controls *>(k);
        if (c->count == 0)
            return 0;
        if (c->count > V4L2_CID_MAX_CTRLS)
            return -EINVAL;
        a = {reinterpret_cast<UserPtr>(c->controls), sizeof(v4l2_ext_control) * c->count,
             reinterpret_cast<void **>(&c->controls)};
        return 1;
    }
    return 0;
}

// Zeroes what lies after `field` up to the end of the object.
template <class T> void clear_after(T &obj, size_t end_of_field)
{
    auto *bytes = reinterpret_cast<unsigned char *>(&obj);
    std::memset(bytes + end_of_field, 0, sizeof(T) - end_of_field);
}

bool single_planar(uint32_t type)
{
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_OUTPUT;
}

// The core's text for a format it does not know and the driver did not name: the four
// characters, the byte order and the code.
void fourcc_text(uint32_t f, char *out, size_t n)
{
    char c[5] = {};
    for (int i = 0; i < 4; ++i) {
        // The first character is the lowest byte. Masking with 0x7f keeps bit 31, the big-endian
        // flag, out of the fourth character. For example 0x56595559 gives "YUYV little-endian
        // (0x56595559)"; unprintable characters become dots.
        const char ch = static_cast<char>((f >> (8 * i)) & 0x7f);
        c[i] = (ch >= 32 && ch < 127) ? ch : '.';
    }
    std::snprintf(out, n, "%s %s-endian (0x%08x)", c, (f & (1u << 31)) ? "big" : "little", f);
}

} // namespace

Fh::Fh(VideoDevice &vdev) : vdev_(vdev)
{
    // Counts the new handle at the default level, so it takes part in priority checks from the
    // start; release() takes it out again.
    vdev_.prio.change(prio_, V4L2_PRIORITY_DEFAULT);
}

Fh::~Fh() = default;

// Gives up the priority first, then the queues, and calls closed() last, when the queues have
// already been released. Resetting prio_ keeps the handle from being counted down twice.
void Fh::release()
{
    vdev_.prio.close(prio_);
    prio_ = V4L2_PRIORITY_UNSET;
    for (Queue *q : queues())
        q->release();
    closed();
}

// Every ioctl takes the same path: look up the table entry, copy the argument and its array in,
// check the priority, run the handler, refresh the poll state, copy the results out. Handlers
// therefore work on kernel memory only and report failure as a negative errno.
long Fh::ioctl(Call &call, unsigned long req, UserPtr arg)
{
    const IoctlInfo *info = _IOC_TYPE(req) == 'V' ? IoctlInfo::find(req) : nullptr;
    if (!info)
        return -ENOTTY;
    const size_t size = _IOC_SIZE(req);
    // Zeroed, so an ioctl that only reads starts from a clean argument, and aligned to 8 because
    // handlers cast it to structures with 64-bit members.
    alignas(8) unsigned char k[512] = {};
    if (size > sizeof k)
        return -ENOTTY;
    if ((_IOC_DIR(req) & _IOC_WRITE) && call.copy_from_user(k, arg, size))
        return -EFAULT;
    ArrayArg a;
    // A bad element count is refused here, before the priority check and the handler, and nothing
    // is copied back, even for ioctls marked always_copy.
    const long has_array = array_arg(req, k, a);
    if (has_array < 0)
        return has_array;
    // Must outlive the handler and the copy back, since the argument points into it meanwhile.
    std::vector<unsigned char> array(has_array ? a.size : 0);
    if (has_array) {
        if (call.copy_from_user(array.data(), a.user, a.size))
            return -EFAULT;
        *a.kernel_ptr = array.data();
    }
    long r = 0;
    if (info->prio)
        r = vdev_.prio.check(prio_);
    // A priority refusal skips the handler but still follows the normal exit path, so always_copy
    // applies to it too.
    if (r == 0)
        r = (this->*info->fn)(call, k);
    // Runs on failures as well, and before any copy out: the handler may have taken the last
    // finished buffer or event even if the call then ends in -EFAULT.
    update_readiness(&call);
    // -ENOTTY means the handle does not support the ioctl at all, so nothing goes back, whatever
    // always_copy says.
    if (r == -ENOTTY)
        return r;
    if (r < 0 && !info->always_copy)
        return r;
    // The caller must get its own pointer back, not the address of the kernel copy. A failed array
    // copy is remembered in r, and the argument itself is still copied out.
    if (has_array) {
        *a.kernel_ptr = reinterpret_cast<void *>(a.user);
        if (call.copy_to_user(a.user, array.data(), a.size))
            r = -EFAULT;
    }
    if ((_IOC_DIR(req) & _IOC_READ) && call.copy_to_user(arg, k, size))
        return -EFAULT;
    return r;
}

// Brings what the caller can poll in line with the handle's state. readable_ says a readiness byte
// is outstanding and urgent_ holds the tag of the outstanding urgent byte, 0 for none. Bytes can
// be taken back only when there is a call to do it through; without one, stale bytes stay until
// the next ioctl.
void Fh::update_readiness(Call *call)
{
    bool want = false;
    // Only capture queues with finished buffers count as readable; output queues have no part in
    // the readiness byte.
    for (Queue *q : queues())
        want |= !q->is_output() && q->has_done();
    if (released())
        return;
    if (!want && readable_ && call) {
        call->consume_readable(1);
        readable_ = false;
    }
    const bool pri = events_.pending();
    if (!pri && urgent_ && call) {
        call->consume_urgent(urgent_);
        urgent_ = 0;
    }
    // Pending events: an urgent byte, a new one once the caller took the last. It always
    // follows the readiness byte (a read of that never passes the mark of a pending event),
    // so it is sent again with a readiness byte.
    const std::string_view ready(&proto::kReadyByte, 1);
    const bool post_ready = want && !readable_;
    if (pri && (!urgent_ || post_ready)) {
        // An outstanding event keeps its tag when it is resent; otherwise the next tag is used.
        // After 7 comes 8, and after 255 comes 2, so the result is never 0, which stands for no
        // urgent byte.
        const uint8_t tag = urgent_ ? urgent_ : last_urgent_ == 255 ? 2 : last_urgent_ + 1;
        // The state changes only if the post succeeded, so a failed one is tried again at the next
        // update.
        if (post_urgent(post_ready ? ready : std::string_view(), tag)) {
            urgent_ = last_urgent_ = tag;
            readable_ = readable_ || post_ready;
        }
    } else if (post_ready) {
        readable_ = post(ready);
    }
}

// Offers the request to each queue in turn. -ENOENT means the queue does not own it and the search
// goes on; any other result, success or error, is final.
long Fh::mmap(Call &, MmapRequest &req)
{
    for (Queue *q : queues()) {
        const long r = q->mmap(req);
        if (r != -ENOENT)
            return r;
    }
    return -EINVAL;
}

long Fh::check_fmt(uint32_t type) const
{
    return has_type(type) ? 0 : -EINVAL;
}

// ---------------------------------------------------------------------------
long Fh::do_querycap(Call &, void *arg)
{
    auto &c = *static_cast<v4l2_capability *>(arg);
    // Version 6.1.0 packed one byte per part below the major number: 0x060100.
    c.version = (6u << 16) | (1u << 8);
    c.device_caps = vdev_.device_caps;
    c.capabilities = vdev_.device_caps | V4L2_CAP_DEVICE_CAPS;
    std::snprintf(reinterpret_cast<char *>(c.bus_info), sizeof c.bus_info, "%s", vdev_.bus_info.c_str());
    // The driver's hook runs after the common fields are set, so it can fill in or change them;
    // the extended format flag is added afterwards and so survives whatever it does.
    querycap(c);
    c.capabilities |= V4L2_CAP_EXT_PIX_FORMAT;
    c.device_caps |= V4L2_CAP_EXT_PIX_FORMAT;
    return 0;
}

// Reports the highest priority held on the device, not the one of this handle.
long Fh::do_g_priority(Call &, void *arg)
{
    *static_cast<uint32_t *>(arg) = vdev_.prio.max();
    return 0;
}

// The table marks this ioctl as priority-checked, so a handle below the current maximum is refused
// before it gets here and cannot raise itself.
long Fh::do_s_priority(Call &, void *arg)
{
    return vdev_.prio.change(prio_, *static_cast<uint32_t *>(arg));
}

long Fh::do_enum_fmt(Call &, void *arg)
{
    auto &d = *static_cast<v4l2_fmtdesc *>(arg);
    if (long r = check_fmt(d.type))
        return r;
    // A device lists the formats of the planar flavour its capabilities name.
    const uint32_t caps = vdev_.device_caps;
    const bool mplane_caps =
        V4L2_TYPE_IS_OUTPUT(d.type) ? (caps & (V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M_MPLANE)) != 0
                                    : (caps & (V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_VIDEO_M2M_MPLANE)) != 0;
    // A type that check_fmt accepts can still be refused here: a device with only multi-planar
    // capture capabilities lists nothing for V4L2_BUF_TYPE_VIDEO_CAPTURE.
    if (mplane_caps != V4L2_TYPE_IS_MULTIPLANAR(d.type))
        return -EINVAL;
    // Keeps index and type, the driver's inputs. The emptied description also shows below whether
    // the driver named the format itself.
    clear_after(d, offsetof(v4l2_fmtdesc, type) + sizeof d.type);
    if (long r = enum_fmt(d))
        return r;
    // The core's own text wins over the driver's; the generated one is the last resort.
    if (const char *text = format_description(d.pixelformat))
        std::snprintf(reinterpret_cast<char *>(d.description), sizeof d.description, "%s", text);
    else if (!d.description[0])
        fourcc_text(d.pixelformat, reinterpret_cast<char *>(d.description), sizeof d.description);
    return 0;
}

long Fh::do_g_fmt(Call &, void *arg)
{
    auto &f = *static_cast<v4l2_format *>(arg);
    if (long r = check_fmt(f.type))
        return r;
    // A queue's format is reported in the planar flavour the queue is of: the one its
    // capabilities name until the caller names the other (S_FMT, REQBUFS, CREATE_BUFS).
    if (const Queue *q = queue(f.type); q && q->is_mplane() != V4L2_TYPE_IS_MULTIPLANAR(f.type))
        return -EINVAL;
    // The caller's format contents are not an input here, so fields the driver leaves alone read
    // as zero.
    std::memset(&f.fmt, 0, sizeof f.fmt);
    const long r = g_fmt(f);
    // Tells the caller that the extended fields after priv are valid.
    if (single_planar(f.type))
        f.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    return r;
}

namespace
{
// What the core does to a format before the driver sees it: a sane plane count, the
// extended single-planar fields zeroed unless the caller marked them valid, and the
// reserved parts cleared.
void sanitize(v4l2_format &f)
{
    if (V4L2_TYPE_IS_MULTIPLANAR(f.type)) {
        v4l2_pix_format_mplane &m = f.fmt.pix_mp;
        // The clamp must come before the loop below, which indexes plane_fmt with the caller's
        // count.
        m.num_planes = std::min<uint8_t>(m.num_planes, VIDEO_MAX_PLANES);
        // The offset within the multi-planar structure also holds for the union, whose members all
        // start at 0; this clears the structure's reserved part and the rest of the union.
        clear_after(f.fmt, offsetof(v4l2_pix_format_mplane, xfer_func) + sizeof m.xfer_func);
        for (uint32_t i = 0; i < m.num_planes; ++i)
            clear_after(m.plane_fmt[i], offsetof(v4l2_plane_pix_format, bytesperline) +
                                            sizeof m.plane_fmt[i].bytesperline);
        return;
    }
    v4l2_pix_format &p = f.fmt.pix;
    // Without the magic value the fields after priv may be garbage from a caller that does not
    // know them, so they are zeroed before priv is marked valid.
    if (p.priv != V4L2_PIX_FMT_PRIV_MAGIC) {
        p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
        clear_after(p, offsetof(v4l2_pix_format, priv) + sizeof p.priv);
    }
    clear_after(f.fmt, sizeof(v4l2_pix_format));
}
} // namespace

long Fh::do_s_fmt(Call &, void *arg)
{
    auto &f = *static_cast<v4l2_format *>(arg);
    if (long r = check_fmt(f.type))
        return r;
    sanitize(f);
    const long r = s_fmt(f);
    // Set again after the driver, which may have rewritten the whole structure.
    if (single_planar(f.type))
        f.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    return r;
}

long Fh::do_try_fmt(Call &, void *arg)
{
    auto &f = *static_cast<v4l2_format *>(arg);
    if (long r = check_fmt(f.type))
        return r;
    sanitize(f);
    const long r = try_fmt(f);
    if (single_planar(f.type))
        f.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    return r;
}

// A handle without a control handler answers -ENOTTY, as the other control ioctls below do, and
// ioctl() then copies nothing back.
long Fh::do_queryctrl(Call &, void *arg)
{
    ControlHandler *h = controls();
    return h ? h->queryctrl(*static_cast<v4l2_queryctrl *>(arg)) : -ENOTTY;
}
long Fh::do_query_ext_ctrl(Call &, void *arg)
{
    ControlHandler *h = controls();
    return h ? h->query_ext_ctrl(*static_cast<v4l2_query_ext_ctrl *>(arg)) : -ENOTTY;
}
long Fh::do_querymenu(Call &, void *arg)
{
    ControlHandler *h = controls();
    return h ? h->querymenu(*static_cast<v4l2_querymenu *>(arg)) : -ENOTTY;
}
long Fh::do_g_ctrl(Call &, void *arg)
{
    ControlHandler *h = controls();
    return h ? h->g_ctrl(*static_cast<v4l2_control *>(arg)) : -ENOTTY;
}
long Fh::do_s_ctrl(Call &, void *arg)
{
    ControlHandler *h = controls();
    return h ? h->s_ctrl(*static_cast<v4l2_control *>(arg)) : -ENOTTY;
}
long Fh::do_g_ext_ctrls(Call &, void *arg)
{
    // c.controls already points at the kernel copy of the array. With a count of 0 it is still the
    // caller's pointer, but the handler returns before using it.
    auto &c = *static_cast<v4l2_ext_controls *>(arg);
    c.error_idx = c.count;
    ControlHandler *h = controls();
    return h ? h->g_ext_ctrls(c, c.controls) : -ENOTTY;
}
long Fh::do_s_ext_ctrls(Call &, void *arg)
{
    auto &c = *static_cast<v4l2_ext_controls *>(arg);
    c.error_idx = c.count;
    ControlHandler *h = controls();
    // true stores the values. The TRY variant below passes false: values are rounded and tried but
    // not set, and a grabbed control does not refuse them.
    return h ? h->try_ext_ctrls(c, c.controls, true) : -ENOTTY;
}
long Fh::do_try_ext_ctrls(Call &, void *arg)
{
    auto &c = *static_cast<v4l2_ext_controls *>(arg);
    c.error_idx = c.count;
    ControlHandler *h = controls();
    return h ? h->try_ext_ctrls(c, c.controls, false) : -ENOTTY;
}

long Fh::do_reqbufs(Call &, void *arg)
{
    auto &r = *static_cast<v4l2_requestbuffers *>(arg);
    if (long e = check_fmt(r.type))
        return e;
    std::memset(r.reserved, 0, sizeof r.reserved);
    Queue *q = queue(r.type);
    return q ? q->reqbufs(r) : -EINVAL;
}

long Fh::do_create_bufs(Call &, void *arg)
{
    auto &c = *static_cast<v4l2_create_buffers *>(arg);
    if (long e = check_fmt(c.format.type))
        return e;
    std::memset(c.reserved, 0, sizeof c.reserved);
    // The embedded format gets the same cleaning as in S_FMT before the queue looks at it.
    sanitize(c.format);
    Queue *q = queue(c.format.type);
    const long r = q ? q->create_bufs(c) : -EINVAL;
    if (single_planar(c.format.type))
        c.format.fmt.pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    return r;
}

long Fh::do_querybuf(Call &, void *arg)
{
    // For a multi-planar buffer with a nonzero length, m.planes is the kernel copy of the plane
    // array; what the queue writes there goes back through ioctl().
    auto &b = *static_cast<v4l2_buffer *>(arg);
    if (long e = check_fmt(b.type))
        return e;
    Queue *q = queue(b.type);
    return q ? q->querybuf(b) : -EINVAL;
}

long Fh::do_qbuf(Call &call, void *arg)
{
    auto &b = *static_cast<v4l2_buffer *>(arg);
    if (long e = check_fmt(b.type))
        return e;
    Queue *q = queue(b.type);
    return q ? q->qbuf(call, b) : -EINVAL;
}

long Fh::do_dqbuf(Call &call, void *arg)
{
    auto &b = *static_cast<v4l2_buffer *>(arg);
    if (long e = check_fmt(b.type))
        return e;
    Queue *q = queue(b.type);
    if (!q)
        return -EINVAL;
    // The queue decides when to sleep, but the sleeping is done by this handle's wait(), passed in
    // as a callback that takes the condition to wait for.
    return q->dqbuf(b, call.nonblock(), [this](const std::function<bool()> &ready) { wait(ready); });
}

// There is no check_fmt here or in STREAMON and STREAMOFF; a type without a queue gives -EINVAL.
long Fh::do_expbuf(Call &call, void *arg)
{
    auto &e = *static_cast<v4l2_exportbuffer *>(arg);
    Queue *q = queue(e.type);
    return q ? q->expbuf(call, e) : -EINVAL;
}

long Fh::do_streamon(Call &, void *arg)
{
    const uint32_t type = *static_cast<uint32_t *>(arg);
    Queue *q = queue(type);
    return q ? q->streamon(type) : -EINVAL;
}

long Fh::do_streamoff(Call &, void *arg)
{
    const uint32_t type = *static_cast<uint32_t *>(arg);
    Queue *q = queue(type);
    if (!q)
        return -EINVAL;
    return q->streamoff(type);
}

long Fh::do_chip_info(Call &, void *arg)
{
    auto &c = *static_cast<v4l2_dbg_chip_info *>(arg);
    // Only the match is the caller's.
    clear_after(c, offsetof(v4l2_dbg_chip_info, match) + sizeof c.match);
    if (c.match.type != V4L2_CHIP_MATCH_BRIDGE) // no sub-devices
        return -EINVAL;
    if (has_g_register())
        c.flags |= V4L2_CHIP_FL_READABLE;
    std::snprintf(c.name, sizeof c.name, "%s", vdev_.name.c_str());
    // The bridge is the only chip, at address 0; other addresses fail, and the name and flags
    // filled in above are then not copied out.
    return c.match.addr ? -EINVAL : 0;
}

long Fh::do_g_register(Call &, void *arg)
{
    auto &r = *static_cast<v4l2_dbg_register *>(arg);
    // Tested before the match, so a device without readable registers answers -ENOTTY for any
    // chip.
    if (!has_g_register())
        return -ENOTTY;
    if (r.match.type != V4L2_CHIP_MATCH_BRIDGE || r.match.addr != 0)
        return -EINVAL;
    return g_register(r);
}

long Fh::do_subscribe_event(Call &, void *arg)
{
    ControlHandler *h = controls();
    if (!h)
        return -ENOTTY;
    // Connects the handler's control changes to this handle's event queue. It is installed before
    // subscribing, and it captures the handle and the handler by pointer, so it must not be called
    // after either is gone.
    h->set_notify([this, h](uint32_t id, uint32_t changes, bool by_caller) {
        events_.ctrl_changed(*h, id, changes, by_caller);
    });
    return events_.subscribe(*static_cast<v4l2_event_subscription *>(arg), h);
}

long Fh::do_unsubscribe_event(Call &, void *arg)
{
    return controls() ? events_.unsubscribe(*static_cast<v4l2_event_subscription *>(arg)) : -ENOTTY;
}

long Fh::do_dqevent(Call &call, void *arg)
{
    if (!controls())
        return -ENOTTY;
    // A nonblocking call with nothing queued goes straight to dequeue, which answers -ENOENT; so
    // does a wait that ends without an event.
    if (!call.nonblock() && !events_.pending())
        wait([this] { return events_.pending(); });
    return events_.dequeue(*static_cast<v4l2_event *>(arg));
}

const Fh::IoctlInfo *Fh::IoctlInfo::find(unsigned long req)
{
    // The flags are prio, then always_copy. Only the three extended control ioctls set the second,
    // so that error_idx reaches the caller on failure. QBUF and DQBUF are not priority-checked,
    // unlike the calls that change formats, buffers allocated or streaming.
    static const IoctlInfo kIoctls[] = {
        {VIDIOC_QUERYCAP, &Fh::do_querycap, false, false},
        {VIDIOC_G_PRIORITY, &Fh::do_g_priority, false, false},
        {VIDIOC_S_PRIORITY, &Fh::do_s_priority, true, false},
        {VIDIOC_ENUM_FMT, &Fh::do_enum_fmt, false, false},
        {VIDIOC_G_FMT, &Fh::do_g_fmt, false, false},
        {VIDIOC_S_FMT, &Fh::do_s_fmt, true, false},
        {VIDIOC_TRY_FMT, &Fh::do_try_fmt, false, false},
        {VIDIOC_QUERYCTRL, &Fh::do_queryctrl, false, false},
        {VIDIOC_QUERY_EXT_CTRL, &Fh::do_query_ext_ctrl, false, false},
        {VIDIOC_QUERYMENU, &Fh::do_querymenu, false, false},
        {VIDIOC_G_CTRL, &Fh::do_g_ctrl, false, false},
        {VIDIOC_S_CTRL, &Fh::do_s_ctrl, true, false},
        {VIDIOC_G_EXT_CTRLS, &Fh::do_g_ext_ctrls, false, true},
        {VIDIOC_S_EXT_CTRLS, &Fh::do_s_ext_ctrls, true, true},
        {VIDIOC_TRY_EXT_CTRLS, &Fh::do_try_ext_ctrls, false, true},
        {VIDIOC_REQBUFS, &Fh::do_reqbufs, true, false},
        {VIDIOC_CREATE_BUFS, &Fh::do_create_bufs, true, false},
        {VIDIOC_QUERYBUF, &Fh::do_querybuf, false, false},
        {VIDIOC_QBUF, &Fh::do_qbuf, false, false},
        {VIDIOC_DQBUF, &Fh::do_dqbuf, false, false},
        {VIDIOC_EXPBUF, &Fh::do_expbuf, false, false},
        {VIDIOC_STREAMON, &Fh::do_streamon, true, false},
        {VIDIOC_STREAMOFF, &Fh::do_streamoff, true, false},
        {VIDIOC_SUBSCRIBE_EVENT, &Fh::do_subscribe_event, false, false},
        {VIDIOC_UNSUBSCRIBE_EVENT, &Fh::do_unsubscribe_event, false, false},
        {VIDIOC_DQEVENT, &Fh::do_dqevent, false, false},
        {VIDIOC_DBG_G_CHIP_INFO, &Fh::do_chip_info, false, false},
        {VIDIOC_DBG_G_REGISTER, &Fh::do_g_register, false, false},
    };
    // Compares the full request number, which encodes direction and argument size, so a known
    // ioctl with a structure of another size is not found and ends as -ENOTTY.
    const auto *it = std::find_if(std::begin(kIoctls), std::end(kIoctls),
                                  [req](const Fh::IoctlInfo &i) { return i.req == req; });
    return it == std::end(kIoctls) ? nullptr : it;
}

} // namespace sim::v4l2
