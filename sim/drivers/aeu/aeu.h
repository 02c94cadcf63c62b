// The AEU's V4L2 memory-to-memory driver (module "zelvan_aeu").
//
// /dev/video0 (81:0), found through /sys/class/video4linux/video0/name. Each open is
// an independent context with an OUTPUT queue (the source image, single-planar for
// one-plane formats or multi-planar) and a CAPTURE queue (the AFBC result), both of
// DMABUF memory, as videobuf2 and the mem2mem framework run them: a job runs when both
// queues stream and each holds a buffer; one job at a time on the device; a finished
// job makes the descriptor readable until its CAPTURE buffer is dequeued.
//
// device.cpp: the module, the device (sysfs, power management, registers, the job
// scheduler, knobs); context.cpp: the driver's part of each open's ioctls (the V4L2
// core, sim/v4l2, does the rest); job.cpp: one encode.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

#include "kernel/driver.h"
#include "v4l2/v4l2.h"

namespace sim::aeu
{

// The driver's private controls, in the user class.
constexpr uint32_t kCtrlClass = 0x980000;
constexpr uint32_t kCidTransLen = 0x981900; // transaction length, 1..16
constexpr uint32_t kCidModifier = 0x981901; // destination AFBC modifier (64-bit)
constexpr uint32_t kMaxTransLen = 16;

// Image sizes the encoder takes; S_FMT clamps to them (and to even sizes where the
// format subsamples chroma).
constexpr uint32_t kMinSize = 16, kMaxSize = 8192;
constexpr uint32_t kMaxBuffers = 4; // REQBUFS grants at most this many per queue

// A source format: the AFBC fourcc the encoder writes for it and its planes.
struct Format {
    uint32_t fourcc;
    uint32_t afbc;
    uint32_t planes;
};
const Format *find_format(uint32_t fourcc);
const std::vector<Format> &formats();

// Whether a destination modifier is one the encoder takes (0 or AFBC 16x16 with
// any of YTR, SPLIT, TILED).
bool modifier_supported(uint64_t modifier);

struct PlaneFormat {
    uint32_t bytesperline = 0, sizeimage = 0;
};
struct PixFormat {
    uint32_t fourcc = 0, width = 0, height = 0, planes = 1;
    std::array<PlaneFormat, 3> plane{};
    // Colorimetry: the source's as set, the destination's follows it.
    uint32_t colorspace = 0, xfer_func = 0, ycbcr_enc = 0, quantization = 0;
};

// Buffers are videobuf2's.
using Plane = v4l2::Plane;
using Buffer = v4l2::Buffer;

// What one job wrote: the CAPTURE bytesused, or an error with its reason.
struct JobResult {
    bool ok = false;
    uint32_t bytesused = 0;
    std::string why;
};
// Encodes (modifier != 0) or copies (modifier 0) the source buffer into the
// destination buffer.
JobResult run_job(const PixFormat &src, const Buffer &in, const PixFormat &dst, Buffer &out,
                  uint64_t modifier);

// A context as the device's job scheduler sees it.
class JobOwner
{
  public:
    virtual void start_job() = 0;  // its buffers go to the hardware
    virtual void finish_job() = 0; // the hardware is done with them
    virtual void abort_job() = 0;  // the job was cancelled before it finished

  protected:
    ~JobOwner() = default;
};

// The device's side of a job, for the contexts.
void job_ready(JobOwner *c);  // c has a job to run
void job_cancel(JobOwner *c); // c stops: its running job is aborted, it leaves the queue
int pm_get();                // a streaming queue holds the device
void pm_put();
void module_release(); // a context closed: its hold on the module goes
long long knob(const char *name); // the value of /sys/kernel/debug/simboard/aeu/<name>
// A counting knob (fail_jobs, empty_jobs): true, and one less, while it is above 0.
bool take_knob(const char *name);
// The registers a job programs, as the driver writes them before it starts the job.
void program_job(const PixFormat &src, const Buffer &in, const Buffer &out, uint64_t modifier);
void log(int level, const std::string &text); // "zelvan_aeu <device>: text"
// VIDIOC_DBG_G_REGISTER: address 1 << 32 | table << 16 | index (bit 35 may be set too),
// tables 0 (now), 1 (before the last job), 2 (after it).
long read_register(struct v4l2_dbg_register &r);
// The video device as the V4L2 core knows it.
v4l2::VideoDevice &video_device();

// A new context (one open of /dev/video0).
std::unique_ptr<File> open_context();

} // namespace sim::aeu
