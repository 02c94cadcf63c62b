// One open of the AEU, the driver's part of it: formats, the two controls, the queues'
// sizes and source checks, and the job of the context as the mem2mem framework runs it.
// The V4L2 core (sim/v4l2) does the rest of each ioctl.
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

// The mem2mem framework's mmap offsets of the capture queue.
constexpr uint32_t kDstQueueOffBase = 1u << 30;

} // namespace

class Context final : public v4l2::Fh, public JobOwner
{
  public:
    Context();

    // Streaming I/O only: no read() or write() (no V4L2_CAP_READWRITE); the readiness
    // byte is for poll and select.
    int64_t io() const override { return proto::kIoNoRead | proto::kIoNoWrite; }

    void start_job() override;
    void finish_job() override;
    void abort_job() override;

  protected:
    void querycap(v4l2_capability &c) override;
    long enum_fmt(v4l2_fmtdesc &d) override;
    long g_fmt(v4l2_format &f) override;
    long s_fmt(v4l2_format &f) override;
    long try_fmt(v4l2_format &f) override
    {
        PixFormat unused;
        return try_format(f, unused);
    }
    bool has_type(uint32_t type) const override { return is_output(type) || is_capture(type); }
    v4l2::Queue *queue(uint32_t type) override
    {
        return is_output(type) ? &src_ : is_capture(type) ? &dst_ : nullptr;
    }
    std::vector<v4l2::Queue *> queues() override { return {&src_, &dst_}; }
    v4l2::ControlHandler *controls() override { return &ctrls_; }
    long g_register(v4l2_dbg_register &r) override { return read_register(r); }
    bool has_g_register() const override { return true; }
    void wait(const std::function<bool()> &ready) override
    {
        waiters_.wait([&] { return ready() || released(); });
    }
    void closed() override;

  private:
    long try_format(v4l2_format &f, PixFormat &out);
    PixFormat &format_of(const v4l2::Queue &q) { return &q == &src_ ? out_fmt_ : cap_fmt_; }
    v4l2::QueueOps queue_ops(bool output);
    long queue_setup(bool output, uint32_t &count, uint32_t &planes,
                     std::array<uint32_t, VIDEO_MAX_PLANES> &sizes);
    long buf_prepare(bool output, Buffer &b);
    long start_streaming(bool output);
    void stop_streaming(bool output);
    void try_schedule();
    void set_default(PixFormat &f, bool output);

    PixFormat out_fmt_, cap_fmt_;
    v4l2::Queue src_, dst_;
    v4l2::ControlHandler ctrls_;
    std::deque<uint32_t> src_ready_, dst_ready_; // buffers the driver holds, in order
    uint32_t src_sequence_ = 0, dst_sequence_ = 0;
    uint64_t job_modifier_ = 0; // the control's value when streaming started
    bool job_pending_ = false;  // at the device's scheduler or running
    WaitQueue waiters_;
};

namespace
{

void fill_pix(const PixFormat &p, v4l2_format &f)
{
    if (is_mplane(f.type)) {
        v4l2_pix_format_mplane &m = f.fmt.pix_mp;
        std::memset(&m, 0, sizeof m);
        m.width = p.width;
        m.height = p.height;
        m.pixelformat = p.fourcc;
        m.field = V4L2_FIELD_NONE;
        m.colorspace = p.colorspace;
        m.xfer_func = static_cast<uint8_t>(p.xfer_func);
        m.ycbcr_enc = static_cast<uint8_t>(p.ycbcr_enc);
        m.quantization = static_cast<uint8_t>(p.quantization);
        m.num_planes = static_cast<uint8_t>(p.planes);
        for (uint32_t i = 0; i < p.planes; ++i) {
            m.plane_fmt[i].bytesperline = p.plane[i].bytesperline;
            m.plane_fmt[i].sizeimage = p.plane[i].sizeimage;
        }
    } else {
        v4l2_pix_format &s = f.fmt.pix;
        const uint32_t priv = s.priv;
        std::memset(&s, 0, sizeof s);
        s.width = p.width;
        s.height = p.height;
        s.pixelformat = p.fourcc;
        s.field = V4L2_FIELD_NONE;
        s.colorspace = p.colorspace;
        s.xfer_func = p.xfer_func;
        s.ycbcr_enc = p.ycbcr_enc;
        s.quantization = p.quantization;
        s.bytesperline = p.plane[0].bytesperline;
        s.sizeimage = p.plane[0].sizeimage;
        s.priv = priv;
    }
}

} // namespace

Context::Context()
    : v4l2::Fh(video_device()),
      src_(V4L2_BUF_TYPE_VIDEO_OUTPUT, v4l2::Queue::kMmap | v4l2::Queue::kDmabuf, queue_ops(true),
           "zelvan_aeu"),
      dst_(V4L2_BUF_TYPE_VIDEO_CAPTURE, v4l2::Queue::kMmap | v4l2::Queue::kDmabuf, queue_ops(false),
           "zelvan_aeu")
{
    dst_.set_offset_base(kDstQueueOffBase);
    // Either queue is single- or multi-planar as the caller last named it.
    src_.set_flavour_follows_caller(true);
    dst_.set_flavour_follows_caller(true);
    set_default(out_fmt_, true);
    set_default(cap_fmt_, false);
    ctrls_.add({kCidTransLen, V4L2_CTRL_TYPE_INTEGER, "Transaction Length", 1, kMaxTransLen, 1, 1, 0});
    ctrls_.add({kCidModifier, V4L2_CTRL_TYPE_INTEGER64, "AFBC Modifier", 0, INT64_MAX, 1, 0, 0});
    ctrls_.set_ops(
        [](uint32_t id, int64_t &v) -> long {
            return id == kCidModifier && !modifier_supported(static_cast<uint64_t>(v)) ? -EINVAL : 0;
        },
        nullptr);
}

v4l2::QueueOps Context::queue_ops(bool output)
{
    v4l2::QueueOps o;
    o.queue_setup = [this, output](uint32_t &count, uint32_t &planes,
                                   std::array<uint32_t, VIDEO_MAX_PLANES> &sizes) {
        return queue_setup(output, count, planes, sizes);
    };
    o.buf_prepare = [this, output](Buffer &b) { return buf_prepare(output, b); };
    o.buf_queue = [this, output](Buffer &b) {
        (output ? src_ready_ : dst_ready_).push_back(b.index);
        try_schedule();
    };
    o.start_streaming = [this, output] { return start_streaming(output); };
    o.stop_streaming = [this, output] { stop_streaming(output); };
    return o;
}

void Context::set_default(PixFormat &f, bool output)
{
    v4l2_format v{};
    v.type = output ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v.fmt.pix.pixelformat = v4l2_fourcc('A', 'R', '2', '4');
    v.fmt.pix.width = v.fmt.pix.height = kMinSize;
    try_format(v, f);
}

void Context::querycap(v4l2_capability &c)
{
    std::snprintf(reinterpret_cast<char *>(c.driver), sizeof c.driver, "zelvan_aeu");
    std::snprintf(reinterpret_cast<char *>(c.card), sizeof c.card, "zelvan-aeu");
}

// The formats a buffer type takes: the single-planar types (the ones the core lists for
// this device) the one-plane formats, the multi-planar ones all. The capture queue holds
// the source format compressed.
long Context::enum_fmt(v4l2_fmtdesc &d)
{
    std::vector<uint32_t> list;
    for (const Format &f : formats())
        if (is_mplane(d.type) || f.planes == 1)
            list.push_back(f.fourcc);
    if (d.index >= list.size())
        return -EINVAL;
    d.pixelformat = list[d.index];
    d.flags = is_capture(d.type) ? V4L2_FMT_FLAG_COMPRESSED : 0;
    // Formats the core has no text for keep the driver's.
    std::snprintf(reinterpret_cast<char *>(d.description), sizeof d.description, "%s",
                  simafbc::fourcc_name(d.pixelformat).c_str());
    return 0;
}

// As a driver's try_fmt: an unknown format becomes the default, the size is clamped
// to the encoder's range, bytes per line and image sizes are raised to what the
// format needs. Nothing is refused.
long Context::try_format(v4l2_format &f, PixFormat &out)
{
    const bool output = is_output(f.type);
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
        // The source's colorimetry as asked, a default colorspace by the format's kind.
        const bool yuv = fmt->fourcc == v4l2_fourcc('Y', 'U', 'Y', 'V') ||
                         fmt->fourcc == v4l2_fourcc('U', 'Y', 'V', 'Y') || fmt->planes > 1;
        p.colorspace = mp ? f.fmt.pix_mp.colorspace : f.fmt.pix.colorspace;
        if (!p.colorspace)
            p.colorspace = yuv ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_SRGB;
        p.xfer_func = mp ? f.fmt.pix_mp.xfer_func : f.fmt.pix.xfer_func;
        p.ycbcr_enc = mp ? f.fmt.pix_mp.ycbcr_enc : f.fmt.pix.ycbcr_enc;
        p.quantization = mp ? f.fmt.pix_mp.quantization : f.fmt.pix.quantization;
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
        p.colorspace = out_fmt_.colorspace;
        p.xfer_func = out_fmt_.xfer_func;
        p.ycbcr_enc = out_fmt_.ycbcr_enc;
        p.quantization = out_fmt_.quantization;
        const uint32_t bpl = mp ? f.fmt.pix_mp.plane_fmt[0].bytesperline : f.fmt.pix.bytesperline;
        const uint32_t size = mp ? f.fmt.pix_mp.plane_fmt[0].sizeimage : f.fmt.pix.sizeimage;
        p.plane[0].bytesperline = bpl;
        p.plane[0].sizeimage = size ? size : afbc_size(p.fourcc, w, h);
    }
    out = p;
    fill_pix(p, f);
    return 0;
}

long Context::g_fmt(v4l2_format &f)
{
    const PixFormat &p = format_of(*queue(f.type));
    if (!is_mplane(f.type) && p.planes > 1)
        return -EINVAL;
    fill_pix(p, f);
    return 0;
}

long Context::s_fmt(v4l2_format &f)
{
    v4l2::Queue &q = *queue(f.type);
    if (const long long e = knob("fail_s_fmt"))
        return -e;
    if (q.busy())
        return -EBUSY;
    PixFormat p;
    if (long r = try_format(f, p))
        return r;
    format_of(q) = p;
    q.set_type(f.type);
    // The destination's colorimetry follows the source's.
    if (&q == &src_) {
        cap_fmt_.colorspace = p.colorspace;
        cap_fmt_.xfer_func = p.xfer_func;
        cap_fmt_.ycbcr_enc = p.ycbcr_enc;
        cap_fmt_.quantization = p.quantization;
    }
    return 0;
}

long Context::queue_setup(bool output, uint32_t &count, uint32_t &planes,
                          std::array<uint32_t, VIDEO_MAX_PLANES> &sizes)
{
    const PixFormat &fmt = output ? out_fmt_ : cap_fmt_;
    const uint32_t held = static_cast<uint32_t>((output ? src_ : dst_).buffers().size());
    count = std::min(count, kMaxBuffers - std::min(held, kMaxBuffers));
    if (planes == 0) {
        planes = fmt.planes;
        for (uint32_t i = 0; i < planes; ++i)
            sizes[i] = fmt.plane[i].sizeimage;
        return 0;
    }
    // CREATE_BUFS: the sizes asked for must hold the format.
    if (planes != fmt.planes)
        return -EINVAL;
    for (uint32_t i = 0; i < planes; ++i)
        if (sizes[i] < fmt.plane[i].sizeimage)
            return -EINVAL;
    return 0;
}

// A source plane must hold exactly the negotiated image, no larger.
long Context::buf_prepare(bool output, Buffer &b)
{
    if (const long long e = knob("fail_qbuf"))
        return -e;
    if (!output)
        return 0;
    simafbc::LinearLayout l;
    simafbc::linear_layout(out_fmt_.fourcc, out_fmt_.width, out_fmt_.height, l);
    for (uint32_t i = 0; i < b.planes; ++i) {
        const Plane &p = b.plane[i];
        if (p.bytesused > out_fmt_.plane[i].sizeimage ||
            p.bytesused - p.data_offset < out_fmt_.plane[i].bytesperline * l.rows[i])
            return -EINVAL;
    }
    return 0;
}

long Context::start_streaming(bool output)
{
    if (int r = pm_get())
        return r;
    // The destination layout is fixed while a job may use it.
    ctrls_.grab(kCidModifier, true);
    job_modifier_ = static_cast<uint64_t>(ctrls_.value(kCidModifier));
    (output ? src_sequence_ : dst_sequence_) = 0;
    return 0;
}

void Context::stop_streaming(bool output)
{
    // A running job of this context is aborted; its other buffer stays with the driver.
    if (job_pending_) {
        job_cancel(this);
        job_pending_ = false;
    }
    (output ? src_ready_ : dst_ready_).clear();
    if (!(output ? dst_ : src_).streaming())
        ctrls_.grab(kCidModifier, false);
    pm_put();
    waiters_.wake_all();
    try_schedule();
}

void Context::closed()
{
    waiters_.wake_all();
    module_release();
}

void Context::try_schedule()
{
    if (job_pending_ || !src_.streaming() || !dst_.streaming() || src_ready_.empty() ||
        dst_ready_.empty())
        return;
    job_pending_ = true;
    job_ready(this);
}

void Context::start_job()
{
    Buffer &in = src_.buffers()[src_ready_.front()];
    Buffer &out = dst_.buffers()[dst_ready_.front()];
    in.state = out.state = v4l2::BufState::Active;
    program_job(out_fmt_, in, out, job_modifier_);
}

void Context::abort_job()
{
    // Active buffers stay first in their queues (the job has not consumed them).
    for (auto [q, ready] : {std::pair{&src_, &src_ready_}, std::pair{&dst_, &dst_ready_}})
        if (!ready->empty() && q->buffers()[ready->front()].state == v4l2::BufState::Active)
            q->buffers()[ready->front()].state = v4l2::BufState::Queued;
}

void Context::finish_job()
{
    job_pending_ = false;
    Buffer &in = src_.buffers()[src_ready_.front()];
    Buffer &out = dst_.buffers()[dst_ready_.front()];
    src_ready_.pop_front();
    dst_ready_.pop_front();
    const JobResult res = run_job(out_fmt_, in, cap_fmt_, out, job_modifier_);
    if (!res.ok)
        log(3, "job failed: " + res.why);
    // Knobs: a job that ends with the error flag over its output, or hands it back empty.
    const bool failed = !res.ok || take_knob("fail_jobs");
    out.plane[0].bytesused = take_knob("empty_jobs") ? 0 : res.bytesused;
    // Knob: bytes of the output inverted.
    auto *data = reinterpret_cast<uint8_t *>(out.plane[0].buf->data());
    const long long at = knob("corrupt_offset"), count = knob("corrupt_bytes");
    for (long long i = std::max(at, 0LL); i < at + count && i < res.bytesused; ++i)
        data[i] ^= 0xff;
    out.timestamp = in.timestamp;
    in.sequence = src_sequence_++;
    out.sequence = dst_sequence_++;
    src_.buffer_done(in, failed);
    dst_.buffer_done(out, failed);
    update_readiness(nullptr);
    waiters_.wake_all();
    try_schedule();
}

std::unique_ptr<File> open_context()
{
    return std::make_unique<Context>();
}

} // namespace sim::aeu
