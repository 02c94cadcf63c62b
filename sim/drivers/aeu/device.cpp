// The AEU device: module zelvan_aeu with its node and sysfs entry, runtime PM (one
// reference per streaming queue) and system sleep, the reset of its line, the debug
// registers, one job at a time, and the knobs of /sys/kernel/debug/simboard/aeu/.
#include <linux/videodev2.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sys/stat.h>

#include "drivers/aeu/aeu.h"
#include "drivers/pm/reset_widget.h"
#include "kernel/pm.h"
#include "kernel/pm/text.h"

namespace sim::aeu
{
namespace
{

constexpr unsigned kMajor = 81, kMinor = 0;
constexpr const char *kNode = "/dev/video0";
constexpr const char *kEntry = "video0";

// Debug register numbers (the hardware's order).
enum Reg : unsigned {
    BLOCK_INFO = 0,
    PIPELINE_INFO = 1,
    IRQ_STATUS = 2,
    STATUS = 3,
    CONTROL = 4,
    AES_BLOCK_INFO = 5,
    AES_PIPELINE_INFO = 6,
    AES_BLOCK_ID = 7,
    AES_IRQ_RAW_STATUS = 8,
    AES_IRQ_MASK = 9,
    AES_IRQ_STATUS = 10,
    AES_COMMAND = 11,
    AES_STATUS = 12,
    AES_CONTROL = 13,
    AES_AXI_CONTROL = 14,
    AES_OUT_P0_PTR_LOW = 15,
    AES_OUT_P0_PTR_HIGH = 16,
    AES_FORMAT = 19,
    AES_IN_HSIZE = 20,
    AES_IN_VSIZE = 21,
    AES_BBOX_X_START = 22,
    AES_BBOX_X_END = 23,
    AES_BBOX_Y_START = 24,
    AES_BBOX_Y_END = 25,
    AES_IN_P0_PTR_LOW = 26,
    AES_IN_P0_PTR_HIGH = 27,
    AES_IN_P0_STRIDE = 28,
    AES_IN_WRITE_ORDER = 29,
    AES_IN_P1_PTR_LOW = 30,
    AES_IN_P1_PTR_HIGH = 31,
    AES_IN_P1_STRIDE = 32,
    DS_BLOCK_INFO = 33,
    DS_PIPELINE_INFO = 34,
    kRegisters = 58,
};
using Registers = std::array<uint32_t, kRegisters>;

// Read-only identity words; a reset does not clear them.
void identity(Registers &r)
{
    r[BLOCK_INFO] = 0x0a010100;
    r[PIPELINE_INFO] = 0x00000001;
    r[AES_BLOCK_INFO] = 0x0a110100;
    r[AES_PIPELINE_INFO] = 0x00000001;
    r[AES_BLOCK_ID] = 0x00000a11;
    r[DS_BLOCK_INFO] = 0x0a120100;
    r[DS_PIPELINE_INFO] = 0x00000001;
}

// A bus address for a dma-buf: the IOMMU maps each buffer at its own place.
uint64_t iova(const Plane &p)
{
    struct stat st {
    };
    ::fstat(p.buf->fd(), &st);
    return 0x100000000ull + (static_cast<uint64_t>(st.st_ino & 0xffff) << 24) + p.data_offset;
}

struct Aeu {
    Kernel *k = nullptr;
    Module *module = nullptr;
    std::string device; // platform device name
    std::string dir;    // its /sys/devices directory
    pm::Device *pm = nullptr;
    int notifier = -1, reset_handler = -1;
    bool held = false;           // knob hold_module: a module reference kept
    std::string drop_line;       // knob drop_kmsg
    Registers regs{}, before{}, after{};
    bool reset_hit = false;      // the reset widget reset the AEU during this sleep
    // The scheduler: one job on the hardware at a time.
    std::deque<JobOwner *> waiting;
    JobOwner *running = nullptr;
    Kernel::TimerId timer = 0;
    bool sleeping = false; // system sleep: the hardware is off
    uint64_t due_ns = 0;   // when the running job completes
    bool stalled = false;  // knob never_complete
    std::map<std::string, long long> counts; // counting knobs: jobs still to be hit
};
Aeu g;

void init_registers()
{
    g.regs.fill(0);
    identity(g.regs);
    g.regs[AES_IRQ_MASK] = 1;
    g.regs[AES_AXI_CONTROL] = 0x00000f0f;
}

void complete_job()
{
    g.timer = 0;
    JobOwner *c = g.running;
    g.running = nullptr;
    g.regs[AES_STATUS] = 0;
    g.regs[STATUS] = 0;
    g.regs[AES_IRQ_RAW_STATUS] = 1;
    g.regs[AES_IRQ_STATUS] = 1;
    g.regs[IRQ_STATUS] = 1;
    g.after = g.regs;
    // The interrupt handler acknowledges.
    g.regs[AES_IRQ_RAW_STATUS] = g.regs[AES_IRQ_STATUS] = g.regs[IRQ_STATUS] = 0;
    if (c)
        c->finish_job();
    job_ready(nullptr);
}

// The running job's interrupt at its due time, unless the hardware stalls or sleeps.
void arm_completion()
{
    if (g.stalled || g.sleeping || g.timer)
        return;
    g.timer = g.k->add_timer(g.due_ns, complete_job);
}

// Starts the next waiting job when the hardware is free.
void run_next()
{
    if (g.running || g.sleeping || g.waiting.empty())
        return;
    g.running = g.waiting.front();
    g.waiting.pop_front();
    g.running->start_job();
    g.due_ns = g.k->now_ns() + static_cast<uint64_t>(std::max(knob("job_time_us"), 0LL)) * 1000;
    arm_completion();
}

// System sleep: a job in flight is held until the hardware is back, then runs for
// the time it had left.
void pause_jobs()
{
    g.sleeping = true;
    if (g.timer && g.k->cancel_timer(g.timer)) {
        g.timer = 0;
        const uint64_t now = g.k->now_ns();
        g.due_ns = g.due_ns > now ? g.due_ns - now : 0;
    } else {
        g.due_ns = 0;
    }
}
void resume_jobs()
{
    g.sleeping = false;
    g.due_ns += g.k->now_ns();
    if (g.running)
        arm_completion();
    run_next();
}

// Kernel-log lines, unless the drop_kmsg knob names them.
void pm_line(const std::string &what)
{
    log(6, "zelvan_aeu_sys_pm_" + what);
}

pm::Ops ops()
{
    pm::Ops o;
    o.runtime_suspend = [] { return 0; };
    o.runtime_resume = [] { return 0; };
    o.prepare = [] {
        pm_line("prepare");
        return 0;
    };
    o.suspend = [] {
        pm_line("suspend");
        pause_jobs();
        g.reset_hit = false;
        return g.pm->force_suspend();
    };
    o.suspend_late = [] {
        pm_line("suspend_late");
        return 0;
    };
    o.suspend_noirq = [] {
        pm_line("suspend_noirq");
        return 0;
    };
    o.resume_noirq = [] {
        pm_line("resume_noirq");
        return 0;
    };
    o.resume_early = [] {
        pm_line("resume_early");
        return 0;
    };
    o.resume = [] {
        const int r = g.pm->force_resume();
        // After a reset the driver programs the block again before any job.
        if (g.reset_hit)
            init_registers();
        g.reset_hit = false;
        resume_jobs();
        pm_line("resume");
        return r;
    };
    o.complete = [] { pm_line("complete"); };
    return o;
}

long init(Kernel &k, Module &self)
{
    if (const long long e = knob("fail_insmod"))
        return -e;
    char *real = ::realpath(("/sys/bus/platform/devices/" + g.device).c_str(), nullptr);
    if (!real)
        return -ENODEV;
    g.dir = real;
    std::free(real);
    g.pm = pm::find_device(g.dir);
    if (!g.pm)
        return -ENODEV;
    g.pm->bind(ops(), "zelvan_aeu", &self);
    g.pm->use_autosuspend(static_cast<int>(k.board().aeu.autosuspend_delay_ms));
    g.pm->enable();
    g.notifier = pm::add_notifier([](pm::SleepEvent e) {
        pm_line(e == pm::SleepEvent::SuspendPrepare ? "notifier: PM_SUSPEND_PREPARE"
                                                    : "notifier: PM_POST_SUSPEND");
    });
    g.reset_handler = reset_widget::add_handler(reset_widget::kAeu, [](unsigned) {
        g.reset_hit = true;
        g.regs.fill(0);
        identity(g.regs);
    });
    init_registers();
    g.before = g.after = g.regs;

    // The video device below its platform device, reached from /sys/class/video4linux.
    const std::string v = g.dir + "/video4linux/" + kEntry;
    const std::string devno = std::to_string(kMajor) + ":" + std::to_string(kMinor);
    k.mkdir_p(v, &self);
    k.write_file(v + "/name", k.board().aeu.name + "\n", &self);
    k.write_file(v + "/dev", devno + "\n", &self);
    k.write_file(v + "/index", "0\n", &self);
    k.write_file(v + "/uevent",
                 "MAJOR=" + std::to_string(kMajor) + "\nMINOR=" + std::to_string(kMinor) +
                     "\nDEVNAME=" + kEntry + "\n",
                 &self);
    k.symlink("../../../" + g.device, v + "/device", &self);
    k.mkdir_p("/sys/class/video4linux", &self);
    k.symlink(v, std::string("/sys/class/video4linux/") + kEntry, &self);
    k.mkdir_p("/sys/dev/char", &self);
    k.symlink(v, "/sys/dev/char/" + devno, &self);
    k.uevent("add", v.substr(4), {"SUBSYSTEM=video4linux", std::string("DEVNAME=") + kEntry,
                                  "MAJOR=" + std::to_string(kMajor),
                                  "MINOR=" + std::to_string(kMinor)});
    return 0;
}

void exit(Kernel &k, Module &)
{
    // No context is open (each holds the module).
    if (g.timer)
        k.cancel_timer(g.timer);
    g.timer = 0;
    g.running = nullptr;
    g.waiting.clear();
    pm::remove_notifier(g.notifier);
    reset_widget::remove_handler(g.reset_handler);
    g.pm->unbind();
    k.uevent("remove", (g.dir + "/video4linux/" + kEntry).substr(4), {"SUBSYSTEM=video4linux"});
}

void add_knobs(Kernel &k)
{
    for (const char *name : {"corrupt_bytes", "corrupt_offset", "job_time_us", "fail_s_fmt",
                             "fail_qbuf", "s_fmt_width_delta", "fail_insmod", "blank_source"})
        k.fault(std::string("aeu/") + name);
    // A stall lifted lets the running job complete.
    pm::add_flag_knob(
        k, "aeu/never_complete", g.stalled,
        [] {
            if (g.running)
                arm_completion();
        },
        nullptr);
    for (const char *name : {"fail_jobs", "empty_jobs"})
        pm::add_number_knob(
            k, std::string("aeu/") + name, [name] { return g.counts[name]; },
            [name](long long v) {
                if (v < 0)
                    return -EINVAL;
                g.counts[name] = v;
                return 0;
            },
            nullptr);
    Attribute drop;
    drop.show = [] { return g.drop_line + "\n"; };
    drop.store = [](std::string_view t) -> long {
        g.drop_line = std::string(pm::trimmed(t));
        return static_cast<long>(t.size());
    };
    k.add_attr(std::string(pm::kKnobDir) + "/aeu/drop_kmsg", std::move(drop));
    pm::add_number_knob(
        k, "aeu/hold_module", [] { return g.held ? 1LL : 0LL; },
        [](long long v) {
            if (v != 0 && v != 1)
                return -EINVAL;
            if (v == 1 && !g.held) {
                if (!g.k->module_get(*g.module))
                    return -ENODEV;
                g.held = true;
            } else if (v == 0 && g.held) {
                g.k->module_put(*g.module);
                g.held = false;
            }
            return 0;
        },
        nullptr);
}

void probe(Kernel &k)
{
    const board::Aeu &a = k.board().aeu;
    if (!a.present)
        return;
    g.k = &k;
    g.device = a.device_name(k.board().firmware);
    add_knobs(k);
    // The node outlives the module, as a static /dev does: opens fail with ENODEV
    // while the driver is out. Each open holds the module, as the file operations'
    // owner does.
    k.add_chrdev(kNode, kMajor, kMinor, [](Call &, int, std::unique_ptr<File> &out) -> long {
        if (!g.module || !g.k->module_get(*g.module))
            return -ENODEV;
        out = open_context();
        return 0;
    });
    g.module = k.add_module({a.module, a.module_file, 90112, init, exit, a.module, {g.device}},
                            true);
}

} // namespace

long long knob(const char *name)
{
    return g.k->fault(std::string("aeu/") + name);
}

bool take_knob(const char *name)
{
    long long &n = g.counts[name];
    if (n <= 0)
        return false;
    --n;
    return true;
}

void module_release()
{
    g.k->module_put(*g.module);
}

void log(int level, const std::string &text)
{
    if (!g.drop_line.empty() && text.find(g.drop_line) != std::string::npos)
        return;
    g.k->printk(level, "zelvan_aeu " + g.device + ": " + text);
}

int pm_get()
{
    return g.pm ? g.pm->get() : 0;
}

void pm_put()
{
    if (g.pm)
        g.pm->put();
}

void job_ready(JobOwner *c)
{
    if (c && std::find(g.waiting.begin(), g.waiting.end(), c) == g.waiting.end())
        g.waiting.push_back(c);
    run_next();
}

void job_cancel(JobOwner *c)
{
    g.waiting.erase(std::remove(g.waiting.begin(), g.waiting.end(), c), g.waiting.end());
    if (g.running == c) {
        if (g.timer)
            g.k->cancel_timer(g.timer);
        g.timer = 0;
        g.running = nullptr;
        g.regs[AES_STATUS] = g.regs[STATUS] = 0;
        c->abort_job();
    }
    run_next();
}

void program_job(const PixFormat &src, const Buffer &in, const Buffer &out, uint64_t modifier)
{
    Registers &r = g.regs;
    auto ptr = [&](unsigned low, uint64_t a) {
        r[low] = static_cast<uint32_t>(a);
        r[low + 1] = static_cast<uint32_t>(a >> 32);
    };
    r[CONTROL] = 1;
    r[AES_CONTROL] = static_cast<uint32_t>(modifier & 0xfff);
    r[AES_FORMAT] = src.fourcc;
    r[AES_IN_HSIZE] = src.width;
    r[AES_IN_VSIZE] = src.height;
    r[AES_BBOX_X_START] = r[AES_BBOX_Y_START] = 0;
    r[AES_BBOX_X_END] = src.width - 1;
    r[AES_BBOX_Y_END] = src.height - 1;
    ptr(AES_IN_P0_PTR_LOW, iova(in.plane[0]));
    r[AES_IN_P0_STRIDE] = src.plane[0].bytesperline;
    r[AES_IN_WRITE_ORDER] = 0;
    if (src.planes > 1) {
        ptr(AES_IN_P1_PTR_LOW, iova(in.plane[1]));
        r[AES_IN_P1_STRIDE] = src.plane[1].bytesperline;
    } else {
        ptr(AES_IN_P1_PTR_LOW, 0);
        r[AES_IN_P1_STRIDE] = 0;
    }
    ptr(AES_OUT_P0_PTR_LOW, iova(out.plane[0]));
    g.before = r;
    r[AES_COMMAND] = 1;
    r[AES_STATUS] = 1;
    r[STATUS] = 1;
}

v4l2::VideoDevice &video_device()
{
    static v4l2::VideoDevice vdev = [] {
        v4l2::VideoDevice v;
        v.device_caps = V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
        v.name = "zelvan_aeu " + g.device;
        v.bus_info = "platform:" + g.device;
        return v;
    }();
    return vdev;
}

// The core has matched the bridge.
long read_register(v4l2_dbg_register &d)
{
    const uint64_t reg = d.reg & ~0x800000000ull;
    const unsigned table = static_cast<unsigned>((reg >> 16) & 0xffff), index = reg & 0xffff;
    if (!(reg & 0x100000000ull) || (reg >> 33) != 0 || table > 2 || index >= kRegisters)
        return -EINVAL;
    const Registers &r = table == 0 ? g.regs : table == 1 ? g.before : g.after;
    d.val = r[index];
    d.size = 4;
    return 0;
}

} // namespace sim::aeu

SIM_DRIVER(zelvan_aeu, sim::aeu::probe);
