// The board's V4L2 core: what the kernel's ioctl layer, control framework and videobuf2
// do for every video driver, beside the drivers that use it (as the DRM core sits beside
// the display driver).
//
// ioctl.cpp: the file handle (v4l2_fh) with its priority, the argument copies and the
// dispatch table of the ioctl layer; controls.cpp: the control framework; events.cpp:
// control events; vb2.cpp: a videobuf2 queue with MMAP and DMABUF memory; formats.cpp:
// the core's format descriptions.
//
// A driver subclasses Fh for each open and answers the driver's part of each ioctl
// (Fh's virtual operations), keeps a ControlHandler and a Queue per buffer type.
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/driver.h"

namespace sim::v4l2
{

// ---------------------------------------------------------------------------
// The core's description of a pixel format (ENUM_FMT), or null for one it does not know.
const char *format_description(uint32_t fourcc);

// ---------------------------------------------------------------------------
// The priority state of one video device (v4l2_prio_state): how many handles hold
// each priority.
class PrioState
{
  public:
    uint32_t max() const;
    // Moves a handle from `local` to `to`; -EINVAL for an invalid priority.
    long change(uint32_t &local, uint32_t to);
    void close(uint32_t local);
    // -EBUSY when another handle holds a higher priority than `local`.
    long check(uint32_t local) const { return local < max() ? -EBUSY : 0; }

  private:
    std::array<int, 4> count_{};
};

// What the core knows of a registered video device (struct video_device).
struct VideoDevice {
    uint32_t device_caps = 0;
    std::string name;     // the v4l2_device's name (DBG_G_CHIP_INFO)
    std::string bus_info; // "platform:<device>"
    PrioState prio;
};

// ---------------------------------------------------------------------------
// One control of a handler.
struct ControlConfig {
    uint32_t id = 0;
    uint32_t type = V4L2_CTRL_TYPE_INTEGER;
    std::string name;
    int64_t min = 0, max = 0, step = 1, def = 0;
    uint32_t flags = 0;
};

// A control handler (v4l2_ctrl_handler) of single-control clusters: QUERYCTRL,
// QUERY_EXT_CTRL, QUERYMENU, G/S_CTRL and G/S/TRY_EXT_CTRLS with the framework's
// range rounding, class checks and error_idx rules.
class ControlHandler
{
  public:
    // The driver's try_ctrl (may adjust the value) and s_ctrl; 0 or -errno.
    using TryFn = std::function<long(uint32_t id, int64_t &value)>;
    using SetFn = std::function<long(uint32_t id, int64_t value)>;
    // A control's value or flags changed (V4L2_EVENT_CTRL_CH_*); `by_caller` when the
    // handle's own S_CTRL or S_EXT_CTRLS changed it.
    using NotifyFn = std::function<void(uint32_t id, uint32_t changes, bool by_caller)>;

    // Adds a control (and its class's control when it is the first of the class).
    void add(const ControlConfig &c);
    void set_ops(TryFn try_ctrl, SetFn s_ctrl);
    void set_notify(NotifyFn notify) { notify_ = std::move(notify); }
    // A control event's description of a control; false for an unknown id.
    bool event_of(uint32_t id, uint32_t changes, v4l2_event &ev) const;
    int64_t value(uint32_t id) const;
    // v4l2_ctrl_grab: a grabbed control cannot be set (EBUSY).
    void grab(uint32_t id, bool grabbed);

    long queryctrl(v4l2_queryctrl &q) const;
    long query_ext_ctrl(v4l2_query_ext_ctrl &q) const;
    long querymenu(v4l2_querymenu &m) const;
    long g_ctrl(v4l2_control &c) const;
    long s_ctrl(v4l2_control &c);
    // `ctrls` is the kernel copy of the caller's array of cs.count controls.
    long g_ext_ctrls(v4l2_ext_controls &cs, v4l2_ext_control *ctrls) const;
    long try_ext_ctrls(v4l2_ext_controls &cs, v4l2_ext_control *ctrls, bool set);

  private:
    struct Ctrl {
        ControlConfig cfg;
        int64_t cur = 0;
    };
    const Ctrl *find(uint32_t id) const;
    Ctrl *find(uint32_t id);
    long prepare(v4l2_ext_controls &cs, const v4l2_ext_control *ctrls,
                 std::vector<Ctrl *> &found) const;
    long validate(const Ctrl &c, int64_t &v) const;
    void changed(Ctrl &c, int64_t v);
    std::map<uint32_t, Ctrl> ctrls_; // by id: the framework keeps them sorted
    TryFn try_;
    SetFn set_;
    NotifyFn notify_;
};

// ---------------------------------------------------------------------------
// The events of one handle (v4l2_event): control-event subscriptions, each holding at
// most one pending event (a newer one replaces it, keeping the older changes).
class Events
{
  public:
    long subscribe(const v4l2_event_subscription &s, const ControlHandler *h);
    long unsubscribe(const v4l2_event_subscription &s);
    long dequeue(v4l2_event &ev);
    bool pending() const { return available_ > 0; }
    void ctrl_changed(const ControlHandler &h, uint32_t id, uint32_t changes, bool by_caller);

  private:
    struct Sub {
        uint32_t type = 0, id = 0, flags = 0;
        bool queued = false;
        uint64_t order = 0; // when its pending event was queued
        v4l2_event ev{};
    };
    void queue(Sub &s, const v4l2_event &ev);
    std::vector<Sub> subs_;
    uint32_t sequence_ = 0;
    uint64_t order_ = 0;
    uint32_t available_ = 0;
};

// ---------------------------------------------------------------------------
// videobuf2.
enum class BufState { Dequeued, Queued, Active, Done };

struct Plane {
    std::shared_ptr<DmaBuf> buf; // MMAP: the queue's memory; DMABUF: held from QBUF until freed
    int fd = -1;                 // DMABUF: as the caller gave it
    uint32_t length = 0, bytesused = 0, data_offset = 0;
    uint32_t mem_offset = 0;     // MMAP: the offset QUERYBUF reports
    uint32_t min_length = 0;     // what the driver asked for at allocation
};

struct Buffer {
    uint32_t index = 0;
    BufState state = BufState::Dequeued;
    bool error = false;
    bool mapped = false; // MMAP memory mapped or exported once
    uint32_t planes = 1;
    std::array<Plane, VIDEO_MAX_PLANES> plane{};
    timeval timestamp{};
    uint32_t sequence = 0;
    uint64_t queue_order = 0; // QBUF order, for the driver at STREAMON
};

// The driver's queue operations (vb2_ops).
struct QueueOps {
    // Number of buffers and planes with each plane's size. `planes` is 0 for REQBUFS
    // (the driver says), else CREATE_BUFS's request, which the driver checks.
    std::function<long(uint32_t &count, uint32_t &planes, std::array<uint32_t, VIDEO_MAX_PLANES> &sizes)>
        queue_setup;
    std::function<long(Buffer &b)> buf_prepare; // the driver's checks of a queued buffer
    std::function<void(Buffer &b)> buf_queue;   // the buffer is the driver's
    std::function<long()> start_streaming;
    std::function<void()> stop_streaming;       // every buffer the driver held goes back
};

// One vb2 queue of a file handle.
class Queue
{
  public:
    static constexpr uint32_t kMaxFrames = 32; // VB2_MAX_FRAME
    static constexpr unsigned kMmap = 1, kDmabuf = 4;

    Queue(uint32_t type, unsigned io_modes, QueueOps ops, std::string exporter);

    uint32_t type() const { return type_; }
    // The queue's type may change while it holds no buffers (a driver whose source is
    // single- or multi-planar as its format says).
    void set_type(uint32_t t)
    {
        type_ = t;
        flavour_named_ = true;
    }
    // Until set_type names it, REQBUFS and CREATE_BUFS of the other planar flavour of the
    // queue's direction retype a queue that holds no buffers (a driver serving both
    // flavours on one queue).
    void set_flavour_follows_caller(bool on) { flavour_follows_ = on; }
    bool is_output() const;
    bool is_mplane() const;
    bool streaming() const { return streaming_; }
    bool busy() const { return !bufs_.empty(); } // vb2_is_busy
    uint32_t memory() const { return memory_; }
    std::vector<Buffer> &buffers() { return bufs_; }
    // m2m: the capture queue's mmap offsets start at this base.
    void set_offset_base(uint32_t base) { offset_base_ = base; }

    long reqbufs(v4l2_requestbuffers &r);
    long create_bufs(v4l2_create_buffers &c);
    long querybuf(v4l2_buffer &b) const;
    long qbuf(Call &call, v4l2_buffer &b);
    // Sleeps (kernel lock released) until the condition holds or the file is released.
    using WaitFn = std::function<void(const std::function<bool()> &)>;
    long dqbuf(v4l2_buffer &b, bool nonblock, const WaitFn &wait);
    long expbuf(Call &call, v4l2_exportbuffer &e);
    long streamon(uint32_t type);
    long streamoff(uint32_t type);
    // The mmap of a plane of this queue's MMAP memory at `offset`; -ENOENT when the offset
    // is not this queue's.
    long mmap(MmapRequest &req);

    // The driver is done with a buffer (vb2_buffer_done).
    void buffer_done(Buffer &b, bool error);
    bool has_done() const { return !done_.empty(); }
    // Everything is released (the file's last close).
    void release();

  private:
    void fill(const Buffer &x, v4l2_buffer &b) const;
    long verify_planes(const Buffer &x, const v4l2_buffer &b) const;
    long alloc(uint32_t memory, uint32_t count, uint32_t planes,
               const std::array<uint32_t, VIDEO_MAX_PLANES> &sizes);
    void cancel();
    void free_all();
    void follow_flavour(uint32_t type);

    uint32_t type_;
    unsigned io_modes_;
    QueueOps ops_;
    std::string exporter_;
    uint32_t memory_ = 0; // 0: none yet
    uint32_t offset_base_ = 0;
    bool flavour_follows_ = false, flavour_named_ = false;
    bool streaming_ = false;
    bool started_ = false;
    std::vector<Buffer> bufs_;
    std::deque<uint32_t> done_;
    uint64_t next_order_ = 0;
};

// ---------------------------------------------------------------------------
// One open of a video device (v4l2_fh): the core's side of every ioctl, the driver's
// side through the virtual operations below.
class Fh : public File
{
  public:
    explicit Fh(VideoDevice &vdev);
    ~Fh() override;

    long ioctl(Call &call, unsigned long req, UserPtr arg) final;
    long mmap(Call &call, MmapRequest &req) final;
    void release() final;
    // Pending events make the descriptor signal POLLPRI.
    bool signals_priority() const final { return true; }

    struct IoctlInfo; // the ioctl table (ioctl.cpp)

  protected:
    // The driver's answers; -ENOTTY (the default) where the driver has none.
    virtual void querycap(v4l2_capability &c) = 0; // driver and card
    virtual long enum_fmt(v4l2_fmtdesc &d) = 0;    // pixelformat (and flags)
    virtual long g_fmt(v4l2_format &f) = 0;
    virtual long s_fmt(v4l2_format &f) = 0;
    virtual long try_fmt(v4l2_format &f) = 0;
    // Whether the driver serves a buffer type's formats (check_fmt).
    virtual bool has_type(uint32_t type) const = 0;
    // The vb2 queue of a buffer type (an m2m handle has one per direction), or null.
    virtual Queue *queue(uint32_t type) = 0;
    virtual std::vector<Queue *> queues() = 0;
    virtual ControlHandler *controls() { return nullptr; }
    virtual long g_register(v4l2_dbg_register &) { return -ENOTTY; }
    virtual bool has_g_register() const { return false; }
    // Waits in DQBUF: sleeps until `ready()` or the handle is released.
    virtual void wait(const std::function<bool()> &ready) = 0;
    // The last close, after the queues are released.
    virtual void closed() {}

    VideoDevice &vdev() { return vdev_; }
    // The descriptor's readiness as the kernel's poll gives it: POLLPRI while an event is
    // pending; POLLIN, as the mem2mem framework's poll, while a capture buffer is done (its
    // error poll, nothing queued on either queue, is not signalled). Called after every
    // ioctl and by the driver when a job ends; `call` (the caller's) is needed to take
    // readiness back.
    void update_readiness(Call *call);

  private:
    friend struct IoctlInfo;
    long do_querycap(Call &, void *arg);
    long do_g_priority(Call &, void *arg);
    long do_s_priority(Call &, void *arg);
    long do_enum_fmt(Call &, void *arg);
    long do_g_fmt(Call &, void *arg);
    long do_s_fmt(Call &, void *arg);
    long do_try_fmt(Call &, void *arg);
    long do_queryctrl(Call &, void *arg);
    long do_query_ext_ctrl(Call &, void *arg);
    long do_querymenu(Call &, void *arg);
    long do_g_ctrl(Call &, void *arg);
    long do_s_ctrl(Call &, void *arg);
    long do_g_ext_ctrls(Call &, void *arg);
    long do_s_ext_ctrls(Call &, void *arg);
    long do_try_ext_ctrls(Call &, void *arg);
    long do_reqbufs(Call &, void *arg);
    long do_create_bufs(Call &, void *arg);
    long do_querybuf(Call &, void *arg);
    long do_qbuf(Call &, void *arg);
    long do_dqbuf(Call &, void *arg);
    long do_expbuf(Call &, void *arg);
    long do_streamon(Call &, void *arg);
    long do_streamoff(Call &, void *arg);
    long do_chip_info(Call &, void *arg);
    long do_subscribe_event(Call &, void *arg);
    long do_unsubscribe_event(Call &, void *arg);
    long do_dqevent(Call &, void *arg);
    long do_g_register(Call &, void *arg);
    long check_fmt(uint32_t type) const;

    VideoDevice &vdev_;
    uint32_t prio_ = 0;
    Events events_;
    bool readable_ = false; // a readiness byte is posted
    uint8_t urgent_ = 0;    // the urgent byte posted for pending events, 0: none
    uint8_t last_urgent_ = 1;
};

} // namespace sim::v4l2
