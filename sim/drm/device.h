// The display processor's DRM/KMS driver, independent of how the simulated kernel carries
// system calls to it: the frame hands it ioctls with their argument already copied in, reads
// of the card, mmap look-ups and file releases, and serves the files it lists.
#pragma once

#include <drm_mode.h>

#include <cerrno>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace simdrm
{

// ---- What the driver needs from the kernel around it --------------------------------------

// Memory behind GEM objects and dma-bufs, mapped in this process.
struct Memory {
    virtual ~Memory() = default;
    virtual uint8_t *data() = 0;
    virtual size_t size() const = 0;
};

// A fence the driver created and signals.
struct OutFence {
    virtual ~OutFence() = default;
    virtual void signal() = 0;
};

// A fence handed in by user space.
struct InFence {
    virtual ~InFence() = default;
    virtual bool signaled() = 0;
    // CLOCK_MONOTONIC time of the signal in ns, 0 when unknown: a fence that signalled after
    // a vblank began does not let a commit latch at that vblank.
    virtual int64_t signal_time_ns() { return 0; }
};

struct Kernel {
    virtual ~Kernel() = default;
    // User memory of the calling process; 0 or -EFAULT.
    virtual int copy_to_user(uint64_t uaddr, const void *src, size_t n);
    virtual int copy_from_user(void *dst, uint64_t uaddr, size_t n);
    virtual int alloc_memory(size_t size, std::shared_ptr<Memory> *out) = 0;
    // A dma-buf descriptor for the memory, installed in the caller; 0 or -errno.
    virtual int dmabuf_export(const std::shared_ptr<Memory> &mem, int flags, int *fd) = 0;
    // The memory behind a dma-buf descriptor; the same object for the same dma-buf.
    virtual int dmabuf_import(int fd, std::shared_ptr<Memory> *out) = 0;
    // A new sync file installed in the caller; 0 or -errno.
    virtual int fence_create(std::shared_ptr<OutFence> *fence, int *fd) = 0;
    virtual int fence_lookup(int fd, std::shared_ptr<InFence> *out) = 0;
    virtual void close_fd(int fd) = 0;
    // A kobject uevent "action@devpath" with its variables; the kernel adds ACTION, DEVPATH
    // and SEQNUM.
    virtual void uevent(std::string_view action, std::string_view devpath,
                        const std::vector<std::string> &vars) = 0;
    // Runtime PM of the display processor: a CRTC starts running, which needs the device
    // powered (0 or -errno), or it stopped.
    virtual int crtc_power_on(uint32_t /*crtc*/) { return 0; }
    // The vblank engine takes the lock ahead of system calls (begin, then end once it holds
    // it), as an interrupt would: busy clients must not delay vblanks, flips and fences.
    virtual void urgent(bool /*begin*/) {}
    // A signal interrupted the calling thread's system call.
    virtual bool signal_pending() { return false; }
    virtual void crtc_power_off(uint32_t /*crtc*/) {}
    // The calling thread's id as it sees it, and whether it has CAP_SYS_ADMIN.
    virtual int caller_tid() { return 0; }
    virtual bool capable_sys_admin() { return true; }
    // A new open file of the card installed in the caller (Device::open() makes its state), as
    // the core clones a lessor's file for a lessee; 0 or -errno.
    virtual int open_file(int /*flags*/, int * /*fd*/) { return -ENODEV; }
};

// ---- The board's display processor ---------------------------------------------------------

// Values of the plane "type" property.
enum : uint32_t { kPlaneOverlay = 0, kPlanePrimary = 1, kPlaneCursor = 2 };

// A driver-private property as the board describes it; the driver adds the rules that go
// with the names it knows (blob sizes, what a value means).
struct PropDesc {
    enum class Type { Range, SignedRange, Enum, Bitmask, Blob, Object };
    std::string name;
    Type type = Type::Range;
    int64_t min = 0, max = 0;
    std::vector<std::pair<std::string, uint64_t>> entries; // enum values, bitmask bit numbers
    uint64_t value = 0;
    bool immutable = false;
    bool atomic = false;
};

// Formats a plane scans out with the modifiers that go with them.
struct FormatGroup {
    std::vector<uint32_t> formats;
    std::vector<uint64_t> modifiers;
};

struct PlaneDesc {
    uint32_t type = kPlaneOverlay;
    uint32_t possible_crtcs = 1;
    std::vector<FormatGroup> groups;
    bool rotation = true;
    bool color_encoding = false; // COLOR_ENCODING and COLOR_RANGE
    bool layer_split = false;    // force_layer_split accepts 1
    bool scaler = false;         // the plane can scale, sample fractional sources
    uint32_t scaler_line = 0;    // widest line the scaler takes; 0: the board's line width
    std::vector<PropDesc> props;

    std::vector<uint32_t> formats() const; // every format once, in first-seen order
    bool takes(uint32_t fourcc, uint64_t modifier) const;
};

struct CrtcDesc {
    uint32_t gamma_lut_size = 1024, degamma_lut_size = 1024;
    std::vector<PropDesc> props;
    bool writeback = true; // a writeback connector on this CRTC
    std::vector<uint32_t> writeback_formats;
    std::vector<PropDesc> writeback_props;
    bool scaling_split = false;    // the writeback's force_scaling_split accepts 1
    bool writeback_scaler = false; // a writeback smaller than the mode is scaled down to it
};

struct ConnectorDesc {
    uint32_t type = DRM_MODE_CONNECTOR_HDMIA;
    uint32_t possible_crtcs = 1;
    bool connected = true;
    std::vector<drm_mode_modeinfo> modes;
    std::vector<uint8_t> edid;
    uint32_t mm_width = 0, mm_height = 0;
    uint32_t min_pixel_clock = 25000; // kHz; modes below it are refused
    std::vector<PropDesc> props;
};

struct Board {
    std::string driver_name = "zelvan_dp";
    std::string driver_date = "20240101";
    std::string driver_desc = "display processor";
    int version_major = 1, version_minor = 0, version_patch = 0;
    std::string bus_id;  // GET_UNIQUE
    std::string devpath; // kobject path of the device; the card's is below
    uint32_t max_line = 4096, max_height = 4096;
    uint32_t max_pixel_clock = 600000; // kHz
    uint32_t max_downscale = 6;        // deepest downscale of the scalers
    uint32_t rotmem_size = 0;
    uint32_t zpos_max = 0; // 0: number of planes - 1
    std::vector<CrtcDesc> crtcs;
    std::vector<PlaneDesc> planes;
    std::vector<ConnectorDesc> connectors; // writeback connectors come from the CRTCs
};

// A kernel-like mode record with the timings derived from the visible size and totals.
drm_mode_modeinfo make_mode(uint32_t clock, uint16_t hdisplay, uint16_t hsync_start,
                            uint16_t hsync_end, uint16_t htotal, uint16_t vdisplay,
                            uint16_t vsync_start, uint16_t vsync_end, uint16_t vtotal,
                            uint32_t flags, bool preferred);

// ---- The DRM core's ioctl table ------------------------------------------------------------

// Who may call a core command, and what it does without a modesetting function behind it.
enum : uint32_t {
    kIoctlAuth = 1,    // authenticated clients (root, the master, or by AUTH_MAGIC)
    kIoctlMaster = 2,  // the current master
    kIoctlRoot = 4,    // CAP_SYS_ADMIN
    kIoctlNoop = 8,    // answers 0
    kIoctlInvalid = 16 // a legacy command: EINVAL
};
struct CoreIoctl {
    unsigned long cmd; // the command as the kernel defines it: its size is the driver's
    uint32_t flags;
};
// The core command of number `nr` (the ioctl's _IOC_NR), or null for an unknown number.
const CoreIoctl *core_ioctl(unsigned nr);

// ---- Files the driver serves ---------------------------------------------------------------

struct FileNode {
    std::string path; // absolute path as the program sees it
    // Whole content; may block until data exists unless nonblock. 0 or -errno.
    std::function<int(std::string &out, bool nonblock)> read;
    std::function<int(std::string_view data)> write; // null: read-only
};

class Device;

// One open file of the card.
class File
{
  public:
    ~File();
    // Called (with the driver lock held) whenever an event becomes readable.
    void set_notify(std::function<void()> notify);
    // Hands each event to the frame at once instead of queueing it for read(); the sink
    // returns false when the reader's queue is full and the event is lost.
    void set_sink(std::function<bool(const std::vector<uint8_t> &event)> sink);

  private:
    friend class Device;
    struct Impl;
    explicit File(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

class Device
{
  public:
    // With `lock`, the frame holds that lock around every call into the device (ioctl, read,
    // release, file reads and writes) and the driver's own threads take it too; without, the
    // device has a lock of its own.
    Device(Board board, Kernel &kernel, int minor, std::mutex *lock = nullptr);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    int minor() const;
    const Board &board() const;

    std::shared_ptr<File> open();
    // The last close of the file: drops its framebuffers, blobs and handles.
    void release(const std::shared_ptr<File> &file);
    // `arg` holds the ioctl's argument (the frame copies it in and out); 0 or -errno.
    int ioctl(File &file, unsigned long cmd, void *arg);
    // Whole DRM events, as read() of the card returns them; -EAGAIN when none and nonblock,
    // -EINVAL when the buffer cannot hold the next event.
    long read(File &file, void *buf, size_t len, bool nonblock);
    bool readable(File &file);
    // The memory an mmap of the card at `offset` maps; 0, -EINVAL or -EACCES.
    int mmap_lookup(File &file, uint64_t offset, size_t len, std::shared_ptr<Memory> *out,
                    uint64_t *mem_offset);

    // Files under /sys/kernel/debug/dri/<minor> and the driver's register dumps.
    std::vector<FileNode> debugfs_files();
    // Knobs and the commit log, under /sys/kernel/debug/simboard/card<minor>.
    std::vector<FileNode> knob_files();
    // Connector status files under /sys/class/drm/card<minor>.
    std::vector<FileNode> sysfs_files();

    // System sleep. suspend() switches every running CRTC off and keeps which ran; resume()
    // starts them again showing what they showed, their configuration programmed anew.
    void suspend();
    void resume();
    // The hardware's configuration registers were reset (by the board's reset widget): until
    // resume() or a modeset that switches a CRTC on programs them again, its frames hold only
    // the background.
    void reset_hardware();
    // Wakes the waits of system calls so that an interrupted one notices its signal.
    void interrupt();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace simdrm
