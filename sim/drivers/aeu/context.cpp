// One open of the AEU: formats, controls, the two videobuf2 queues and the job's
// buffers, with the checks videobuf2, the mem2mem framework and the driver make.
#include <linux/videodev2.h>

#include <algorithm>
#include <cstring>

#include "drivers/aeu/aeu.h"
#include "simafbc/afbc.h"

namespace sim::aeu
{
namespace
{

bool is_output(uint32_t type)
{
    return type == V4L2_BUF_TYPE_VIDEO_OUTPUT || type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
}
bool is_capture(uint32_t type)
{
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}
bool is_mplane(uint32_t type)
{
    return type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
}

uint32_t round_even(uint32_t v)
{
    return v + (v & 1);
}

// The AFBC size of a destination for the default 16x16 layout (S_FMT without a size).
uint32_t afbc_size(uint32_t fourcc, uint32_t w, uint32_t h)
{
    const Format *f = find_format(fourcc);
    simafbc::Layout lay;
    if (!f || simafbc::compute_layout(f->afbc, simafbc::kModAfbc | simafbc::kBlock16x16,
                                      {w, h, {}}, lay))
        return 0;
    return static_cast<uint32_t>(lay.size);
}

struct Queue {
    bool output = false;
    bool mplane = false;
    bool streaming = false;
    std::vector<Buffer> bufs;
    std::deque<uint32_t> ready, done; // indices, in order
    uint32_t sequence = 0;

    uint32_t type() const
    {
        if (output)
            return mplane ? V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE : V4L2_BUF_TYPE_VIDEO_OUTPUT;
        return mplane ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    }
};

} // namespace

class Context final : public File, public JobOwner
{
  public:
    Context()
    {
        src_.output = true;
        set_default(out_fmt_, true);
        set_default(cap_fmt_, false);
    }

    long ioctl(Call &call, unsigned long req, UserPtr arg) override;
    void release() override;
    // Streaming I/O only: no read() or write() (no V4L2_CAP_READWRITE); a finished
    // job's readiness byte is for poll and select.
    int64_t io() const override { return proto::kIoNoRead | proto::kIoNoWrite; }

    void start_job() override;
    void finish_job() override;
    void abort_job() override;

  private:
    long querycap(v4l2_capability &c);
    long enum_fmt(v4l2_fmtdesc &d);
    long try_fmt(v4l2_format &f, PixFormat &out);
    long g_fmt(v4l2_format &f);
    long s_fmt(v4l2_format &f);
    long s_ctrl(v4l2_control &c);
    long g_ctrl(v4l2_control &c);
    long ext_ctrls(Call &call, v4l2_ext_controls &c, unsigned long req);
    long reqbufs(v4l2_requestbuffers &r);
    long querybuf(Call &call, v4l2_buffer &b);
    long qbuf(Call &call, v4l2_buffer &b);
    long dqbuf(Call &call, v4l2_buffer &b);
    long streamon(uint32_t type);
    long streamoff(Call *call, uint32_t type);
    Queue *queue_of(uint32_t type, bool need_flavour = true);
    PixFormat &format_of(const Queue &q) { return q.output ? out_fmt_ : cap_fmt_; }
    long fill_buffer(Call &call, const Queue &q, uint32_t index, v4l2_buffer &b);
    void try_schedule();
    void set_default(PixFormat &f, bool output);

    PixFormat out_fmt_, cap_fmt_;
    Queue src_, dst_;
    int32_t translen_ = 1;
    uint64_t modifier_ = 0;     // the control
    uint64_t job_modifier_ = 0; // latched at STREAMON
    bool job_pending_ = false;  // at the device's scheduler or running
    size_t tokens_ = 0;         // readiness bytes posted and not yet consumed
    WaitQueue waiters_;
};

namespace
{

constexpr uint32_t kCaps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING;

void fill_pix(const PixFormat &p, bool output, v4l2_format &f)
{
    const bool yuv = p.fourcc == v4l2_fourcc('Y', 'U', 'Y', 'V') ||
                     p.fourcc == v4l2_fourcc('U', 'Y', 'V', 'Y') || p.planes > 1;
    const uint32_t colorspace = yuv ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_SRGB;
    if (is_mplane(f.type)) {
        v4l2_pix_format_mplane &m = f.fmt.pix_mp;
        std::memset(&m, 0, sizeof m);
        m.width = p.width;
        m.height = p.height;
        m.pixelformat = p.fourcc;
        m.field = V4L2_FIELD_NONE;
        m.colorspace = colorspace;
        m.num_planes = static_cast<uint8_t>(p.planes);
        for (uint32_t i = 0; i < p.planes; ++i) {
            m.plane_fmt[i].bytesperline = p.plane[i].bytesperline;
            m.plane_fmt[i].sizeimage = p.plane[i].sizeimage;
        }
    } else {
        v4l2_pix_format &s = f.fmt.pix;
        std::memset(&s, 0, sizeof s);
        s.width = p.width;
        s.height = p.height;
        s.pixelformat = p.fourcc;
        s.field = V4L2_FIELD_NONE;
        s.colorspace = colorspace;
        s.bytesperline = p.plane[0].bytesperline;
        s.sizeimage = p.plane[0].sizeimage;
    }
    (void)output;
}

} // namespace

void Context::set_default(PixFormat &f, bool output)
{
    v4l2_format v{};
    v.type = output ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v.fmt.pix.pixelformat = v4l2_fourcc('A', 'R', '2', '4');
    v.fmt.pix.width = v.fmt.pix.height = kMinSize;
    try_fmt(v, f);
}

Queue *Context::queue_of(uint32_t type, bool need_flavour)
{
    Queue *q = is_output(type) ? &src_ : is_capture(type) ? &dst_ : nullptr;
    if (q && need_flavour && q->mplane != is_mplane(type))
        return nullptr;
    return q;
}

long Context::querycap(v4l2_capability &c)
{
    std::memset(&c, 0, sizeof c);
    std::snprintf(reinterpret_cast<char *>(c.driver), sizeof c.driver, "zelvan_aeu");
    std::snprintf(reinterpret_cast<char *>(c.card), sizeof c.card, "zelvan-aeu");
    std::snprintf(reinterpret_cast<char *>(c.bus_info), sizeof c.bus_info, "platform:zelvan_aeu");
    c.version = (6u << 16) | (1u << 8);
    c.capabilities = kCaps | V4L2_CAP_DEVICE_CAPS;
    c.device_caps = kCaps;
    return 0;
}

long Context::enum_fmt(v4l2_fmtdesc &d)
{
    if (!is_output(d.type) && !is_capture(d.type))
        return -EINVAL;
    // The single-planar API takes only one-plane formats.
    std::vector<const Format *> list;
    for (const Format &f : formats())
        if (is_mplane(d.type) || f.planes == 1)
            list.push_back(&f);
    if (d.index >= list.size())
        return -EINVAL;
    const uint32_t type = d.type, index = d.index;
    std::memset(&d, 0, sizeof d);
    d.index = index;
    d.type = type;
    d.pixelformat = list[index]->fourcc;
    d.flags = is_capture(type) ? V4L2_FMT_FLAG_COMPRESSED : 0;
    std::snprintf(reinterpret_cast<char *>(d.description), sizeof d.description, "%s%s",
                  simafbc::fourcc_name(list[index]->fourcc).c_str(),
                  is_capture(type) ? " AFBC" : "");
    return 0;
}

// As a driver's try_fmt: an unknown format becomes the default, the size is clamped
// to the encoder's range, bytes per line and image sizes are raised to what the
// format needs. Nothing is refused but the type.
long Context::try_fmt(v4l2_format &f, PixFormat &out)
{
    const bool output = is_output(f.type);
    if (!output && !is_capture(f.type))
        return -EINVAL;
    const bool mp = is_mplane(f.type);
    uint32_t fourcc = mp ? f.fmt.pix_mp.pixelformat : f.fmt.pix.pixelformat;
    uint32_t w = mp ? f.fmt.pix_mp.width : f.fmt.pix.width;
    uint32_t h = mp ? f.fmt.pix_mp.height : f.fmt.pix.height;
    const Format *fmt = find_format(fourcc);
    if (!fmt || (!mp && fmt->planes > 1))
        fmt = find_format(v4l2_fourcc('A', 'R', '2', '4'));
    w = std::clamp(w, kMinSize, kMaxSize);
    h = std::clamp(h, kMinSize, kMaxSize);
    simafbc::LinearLayout l;
    if (simafbc::linear_layout(fmt->fourcc, w, h, l)) {
        w = round_even(w);
        h = round_even(h);
        simafbc::linear_layout(fmt->fourcc, w, h, l);
    }
    PixFormat p;
    p.fourcc = fmt->fourcc;
    p.width = w;
    p.height = h;
    if (output) {
        p.planes = fmt->planes;
        for (uint32_t i = 0; i < p.planes; ++i) {
            const uint32_t bpl = mp ? f.fmt.pix_mp.plane_fmt[i].bytesperline : f.fmt.pix.bytesperline;
            const uint32_t size = mp ? f.fmt.pix_mp.plane_fmt[i].sizeimage : f.fmt.pix.sizeimage;
            p.plane[i].bytesperline = std::max<uint32_t>(bpl, static_cast<uint32_t>(l.pitch[i]));
            p.plane[i].sizeimage = std::max<uint32_t>(
                size, static_cast<uint32_t>(p.plane[i].bytesperline * l.rows[i]));
        }
        // Knob: the width handed back differs from the one set.
        p.width = static_cast<uint32_t>(static_cast<long long>(p.width) + knob("s_fmt_width_delta"));
    } else {
        // One compressed plane; no pitch of its own. Without a size the default layout's.
        p.planes = 1;
        const uint32_t bpl = mp ? f.fmt.pix_mp.plane_fmt[0].bytesperline : f.fmt.pix.bytesperline;
        const uint32_t size = mp ? f.fmt.pix_mp.plane_fmt[0].sizeimage : f.fmt.pix.sizeimage;
        p.plane[0].bytesperline = bpl;
        p.plane[0].sizeimage = size ? size : afbc_size(p.fourcc, w, h);
    }
    out = p;
    fill_pix(p, output, f);
    return 0;
}

long Context::g_fmt(v4l2_format &f)
{
    Queue *q = queue_of(f.type, false);
    if (!q)
        return -EINVAL;
    const PixFormat &p = format_of(*q);
    if (!is_mplane(f.type) && p.planes > 1)
        return -EINVAL;
    fill_pix(p, q->output, f);
    return 0;
}

long Context::s_fmt(v4l2_format &f)
{
    Queue *q = queue_of(f.type, false);
    if (!q)
        return -EINVAL;
    if (const long long e = knob("fail_s_fmt"))
        return -e;
    if (!q->bufs.empty()) // vb2_is_busy
        return -EBUSY;
    PixFormat p;
    if (long r = try_fmt(f, p))
        return r;
    format_of(*q) = p;
    q->mplane = is_mplane(f.type);
    return 0;
}

long Context::s_ctrl(v4l2_control &c)
{
    if (c.id != kCidTransLen)
        return -EINVAL; // 64-bit controls are not reachable through S_CTRL
    if (c.value < 1 || c.value > static_cast<int32_t>(kMaxTransLen))
        return -ERANGE;
    translen_ = c.value;
    return 0;
}

long Context::g_ctrl(v4l2_control &c)
{
    if (c.id != kCidTransLen)
        return -EINVAL;
    c.value = translen_;
    return 0;
}

long Context::ext_ctrls(Call &call, v4l2_ext_controls &c, unsigned long req)
{
    if (c.which != kCtrlClass && c.which != V4L2_CTRL_WHICH_CUR_VAL)
        return -EINVAL;
    if (c.count == 0)
        return 0;
    if (c.count > 64)
        return -EINVAL;
    std::vector<v4l2_ext_control> ctrls(c.count);
    const UserPtr at = reinterpret_cast<uintptr_t>(c.controls);
    if (call.copy_from_user(ctrls.data(), at, ctrls.size() * sizeof(v4l2_ext_control)))
        return -EFAULT;
    const bool set = req == VIDIOC_S_EXT_CTRLS, get = req == VIDIOC_G_EXT_CTRLS;
    // Every control is checked before any is set, so a refused set changes nothing.
    for (uint32_t i = 0; i < c.count; ++i) {
        const v4l2_ext_control &x = ctrls[i];
        c.error_idx = get ? c.count : i;
        if (x.id != kCidTransLen && x.id != kCidModifier) {
            c.error_idx = i;
            return -EINVAL;
        }
        if (get)
            continue;
        if (x.id == kCidTransLen && (x.value < 1 || x.value > static_cast<int32_t>(kMaxTransLen)))
            return -ERANGE;
        if (x.id == kCidModifier && !modifier_supported(static_cast<uint64_t>(x.value64)))
            return -EINVAL;
        // The layout is fixed while a job may use it.
        if (x.id == kCidModifier && set && (src_.streaming || dst_.streaming))
            return -EBUSY;
    }
    for (v4l2_ext_control &x : ctrls) {
        if (get) {
            if (x.id == kCidTransLen)
                x.value = translen_;
            else
                x.value64 = static_cast<int64_t>(modifier_);
        } else if (set) {
            if (x.id == kCidTransLen)
                translen_ = x.value;
            else
                modifier_ = static_cast<uint64_t>(x.value64);
        }
    }
    c.error_idx = 0;
    if (get && call.copy_to_user(at, ctrls.data(), ctrls.size() * sizeof(v4l2_ext_control)))
        return -EFAULT;
    return 0;
}

long Context::reqbufs(v4l2_requestbuffers &r)
{
    Queue *q = queue_of(r.type);
    if (!q || r.memory != V4L2_MEMORY_DMABUF)
        return -EINVAL;
    if (q->streaming)
        return -EBUSY;
    q->bufs.clear(); // drops the dma-bufs held
    q->ready.clear();
    q->done.clear();
    r.capabilities = V4L2_BUF_CAP_SUPPORTS_DMABUF;
    if (r.count == 0)
        return 0;
    r.count = std::min(r.count, kMaxBuffers);
    q->bufs.resize(r.count);
    for (Buffer &b : q->bufs)
        b.planes = format_of(*q).planes;
    return 0;
}

long Context::fill_buffer(Call &call, const Queue &q, uint32_t index, v4l2_buffer &b)
{
    const Buffer &x = q.bufs[index];
    const UserPtr planes = is_mplane(b.type) ? reinterpret_cast<uintptr_t>(b.m.planes) : 0;
    b.index = index;
    b.memory = V4L2_MEMORY_DMABUF;
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_COPY;
    if (x.state == BufState::Queued || x.state == BufState::Active)
        b.flags |= V4L2_BUF_FLAG_QUEUED;
    if (x.state == BufState::Done)
        b.flags |= V4L2_BUF_FLAG_DONE;
    if (x.error)
        b.flags |= V4L2_BUF_FLAG_ERROR;
    b.field = V4L2_FIELD_NONE;
    b.timestamp = x.timestamp;
    b.sequence = x.sequence;
    if (!is_mplane(b.type)) {
        b.m.fd = x.plane[0].fd;
        b.length = x.plane[0].length;
        b.bytesused = x.plane[0].bytesused;
        return 0;
    }
    b.length = x.planes;
    std::array<v4l2_plane, VIDEO_MAX_PLANES> ps{};
    for (uint32_t i = 0; i < x.planes; ++i) {
        ps[i].bytesused = x.plane[i].bytesused;
        ps[i].length = x.plane[i].length;
        ps[i].m.fd = x.plane[i].fd;
        ps[i].data_offset = x.plane[i].data_offset;
    }
    return call.copy_to_user(planes, ps.data(), x.planes * sizeof(v4l2_plane)) ? -EFAULT : 0;
}

long Context::querybuf(Call &call, v4l2_buffer &b)
{
    Queue *q = queue_of(b.type);
    if (!q || b.index >= q->bufs.size())
        return -EINVAL;
    if (is_mplane(b.type) && (!b.m.planes || b.length < q->bufs[b.index].planes))
        return -EINVAL;
    return fill_buffer(call, *q, b.index, b);
}

long Context::qbuf(Call &call, v4l2_buffer &b)
{
    Queue *q = queue_of(b.type);
    if (!q || b.memory != V4L2_MEMORY_DMABUF || b.index >= q->bufs.size())
        return -EINVAL;
    Buffer &x = q->bufs[b.index];
    if (x.state != BufState::Dequeued)
        return -EINVAL;
    if (const long long e = knob("fail_qbuf"))
        return -e;
    const PixFormat &fmt = format_of(*q);
    std::array<Plane, 3> planes{};
    if (is_mplane(b.type)) {
        if (!b.m.planes || b.length < x.planes || b.length > VIDEO_MAX_PLANES)
            return -EINVAL;
        std::array<v4l2_plane, VIDEO_MAX_PLANES> ps{};
        if (call.copy_from_user(ps.data(), reinterpret_cast<uintptr_t>(b.m.planes),
                                x.planes * sizeof(v4l2_plane)))
            return -EFAULT;
        for (uint32_t i = 0; i < x.planes; ++i)
            planes[i] = {nullptr, ps[i].m.fd, ps[i].length, ps[i].bytesused, ps[i].data_offset};
    } else {
        planes[0] = {nullptr, b.m.fd, b.length, b.bytesused, 0};
    }
    simafbc::LinearLayout l;
    simafbc::linear_layout(fmt.fourcc, fmt.width, fmt.height, l);
    for (uint32_t i = 0; i < x.planes; ++i) {
        Plane &p = planes[i];
        p.buf = call.get_dmabuf(p.fd);
        if (!p.buf)
            return -EINVAL;
        if (p.length == 0)
            p.length = static_cast<uint32_t>(std::min<size_t>(p.buf->size(), UINT32_MAX));
        // videobuf2: the plane must hold the negotiated image and lie inside the dma-buf.
        if (p.length < fmt.plane[i].sizeimage || p.buf->size() < p.length)
            return -EINVAL;
        if (!q->output) {
            p.bytesused = 0;
            p.data_offset = 0;
            continue;
        }
        if (p.bytesused == 0)
            p.bytesused = p.length;
        if (p.bytesused > p.length || (p.data_offset && p.data_offset >= p.bytesused))
            return -EINVAL;
        // The driver: a source plane must hold exactly the negotiated image, no larger.
        if (p.bytesused > fmt.plane[i].sizeimage ||
            p.bytesused - p.data_offset < fmt.plane[i].bytesperline * l.rows[i])
            return -EINVAL;
    }
    x.plane = planes;
    x.error = false;
    x.state = BufState::Queued;
    if (q->output)
        x.timestamp = b.timestamp;
    q->ready.push_back(b.index);
    if (long r = fill_buffer(call, *q, b.index, b))
        return r;
    try_schedule();
    return 0;
}

long Context::dqbuf(Call &call, v4l2_buffer &b)
{
    Queue *q = queue_of(b.type);
    if (!q || b.memory != V4L2_MEMORY_DMABUF)
        return -EINVAL;
    if (is_mplane(b.type) && (!b.m.planes || b.length < format_of(*q).planes))
        return -EINVAL;
    if (!q->streaming)
        return -EINVAL;
    if (q->done.empty()) {
        if (call.nonblock())
            return -EAGAIN;
        waiters_.wait([&] { return !q->done.empty() || !q->streaming || released(); });
        if (q->done.empty())
            return -EINVAL;
    }
    const uint32_t index = q->done.front();
    q->done.pop_front();
    q->bufs[index].state = BufState::Dequeued;
    if (!q->output && tokens_ > 0) {
        --tokens_;
        call.consume_readable(1);
    }
    return fill_buffer(call, *q, index, b);
}

long Context::streamon(uint32_t type)
{
    Queue *q = queue_of(type);
    if (!q || q->bufs.empty())
        return -EINVAL;
    job_modifier_ = modifier_;
    if (q->streaming)
        return 0;
    if (int r = pm_get())
        return r;
    q->streaming = true;
    q->sequence = 0;
    try_schedule();
    return 0;
}

long Context::streamoff(Call *call, uint32_t type)
{
    Queue *q = queue_of(type);
    if (!q)
        return -EINVAL;
    // A running job of this context is aborted; its other buffer goes back to its queue.
    if (job_pending_) {
        job_cancel(this);
        job_pending_ = false;
    }
    for (Buffer &b : q->bufs)
        b.state = BufState::Dequeued;
    q->ready.clear();
    q->done.clear();
    if (!q->output && tokens_) {
        if (call)
            call->consume_readable(tokens_);
        tokens_ = 0;
    }
    if (q->streaming) {
        q->streaming = false;
        pm_put();
    }
    waiters_.wake_all();
    try_schedule();
    return 0;
}

long Context::ioctl(Call &call, unsigned long req, UserPtr arg)
{
    // The argument is copied in and out around the handler, as video_usercopy does.
    const size_t size = _IOC_SIZE(req);
    if (_IOC_TYPE(req) != 'V' || size > 512)
        return -ENOTTY;
    alignas(8) unsigned char k[512] = {};
    if ((_IOC_DIR(req) & _IOC_WRITE) && call.copy_from_user(k, arg, size))
        return -EFAULT;
    long r = -ENOTTY;
    switch (req) {
    case VIDIOC_QUERYCAP: r = querycap(*reinterpret_cast<v4l2_capability *>(k)); break;
    case VIDIOC_ENUM_FMT: r = enum_fmt(*reinterpret_cast<v4l2_fmtdesc *>(k)); break;
    case VIDIOC_G_FMT: r = g_fmt(*reinterpret_cast<v4l2_format *>(k)); break;
    case VIDIOC_S_FMT: r = s_fmt(*reinterpret_cast<v4l2_format *>(k)); break;
    case VIDIOC_TRY_FMT: {
        PixFormat unused;
        r = try_fmt(*reinterpret_cast<v4l2_format *>(k), unused);
        break;
    }
    case VIDIOC_S_CTRL: r = s_ctrl(*reinterpret_cast<v4l2_control *>(k)); break;
    case VIDIOC_G_CTRL: r = g_ctrl(*reinterpret_cast<v4l2_control *>(k)); break;
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
        r = ext_ctrls(call, *reinterpret_cast<v4l2_ext_controls *>(k), req);
        break;
    case VIDIOC_REQBUFS: r = reqbufs(*reinterpret_cast<v4l2_requestbuffers *>(k)); break;
    case VIDIOC_QUERYBUF: r = querybuf(call, *reinterpret_cast<v4l2_buffer *>(k)); break;
    case VIDIOC_QBUF: r = qbuf(call, *reinterpret_cast<v4l2_buffer *>(k)); break;
    case VIDIOC_DQBUF: r = dqbuf(call, *reinterpret_cast<v4l2_buffer *>(k)); break;
    case VIDIOC_STREAMON: r = streamon(*reinterpret_cast<uint32_t *>(k)); break;
    case VIDIOC_STREAMOFF: r = streamoff(&call, *reinterpret_cast<uint32_t *>(k)); break;
    case VIDIOC_DBG_G_REGISTER: r = read_register(*reinterpret_cast<v4l2_dbg_register *>(k)); break;
    default: return -ENOTTY;
    }
    if ((_IOC_DIR(req) & _IOC_READ) && call.copy_to_user(arg, k, size))
        return -EFAULT;
    return r;
}

void Context::release()
{
    if (job_pending_) {
        job_cancel(this);
        job_pending_ = false;
    }
    for (Queue *q : {&src_, &dst_})
        if (q->streaming) {
            q->streaming = false;
            pm_put();
        }
    src_.bufs.clear();
    dst_.bufs.clear();
    src_.ready.clear();
    dst_.ready.clear();
    src_.done.clear();
    dst_.done.clear();
    waiters_.wake_all();
    module_release();
}

void Context::try_schedule()
{
    if (job_pending_ || !src_.streaming || !dst_.streaming || src_.ready.empty() ||
        dst_.ready.empty())
        return;
    job_pending_ = true;
    job_ready(this);
}

void Context::start_job()
{
    Buffer &in = src_.bufs[src_.ready.front()];
    Buffer &out = dst_.bufs[dst_.ready.front()];
    in.state = out.state = BufState::Active;
    program_job(out_fmt_, in, out, job_modifier_);
}

void Context::abort_job()
{
    // Active buffers stay first in their queues (the job has not consumed them).
    for (Queue *q : {&src_, &dst_})
        if (!q->ready.empty() && q->bufs[q->ready.front()].state == BufState::Active)
            q->bufs[q->ready.front()].state = BufState::Queued;
}

void Context::finish_job()
{
    job_pending_ = false;
    const uint32_t si = src_.ready.front(), di = dst_.ready.front();
    src_.ready.pop_front();
    dst_.ready.pop_front();
    Buffer &in = src_.bufs[si];
    Buffer &out = dst_.bufs[di];
    const JobResult res = run_job(out_fmt_, in, cap_fmt_, out, job_modifier_);
    if (!res.ok)
        log(3, "job failed: " + res.why);
    // Knobs: a job that ends with the error flag over its output, or hands it back empty.
    in.error = out.error = !res.ok || take_knob("fail_jobs");
    out.plane[0].bytesused = take_knob("empty_jobs") ? 0 : res.bytesused;
    // Knob: bytes of the output inverted.
    auto *data = reinterpret_cast<uint8_t *>(out.plane[0].buf->data());
    const long long at = knob("corrupt_offset"), count = knob("corrupt_bytes");
    for (long long i = std::max(at, 0LL); i < at + count && i < res.bytesused; ++i)
        data[i] ^= 0xff;
    out.timestamp = in.timestamp;
    in.sequence = src_.sequence++;
    out.sequence = dst_.sequence++;
    in.state = out.state = BufState::Done;
    src_.done.push_back(si);
    dst_.done.push_back(di);
    const char token = 1;
    if (post(std::string_view(&token, 1)))
        ++tokens_;
    waiters_.wake_all();
    try_schedule();
}

std::unique_ptr<File> open_context()
{
    return std::make_unique<Context>();
}

} // namespace sim::aeu
