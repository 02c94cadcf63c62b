// The display processor's DRM/KMS driver: the board's display description turned into a
// simdrm::Device, /dev/dri/card0 and its sysfs and debugfs files, on the board's kernel.
#include "device.h"
#include "drivers/pm/display_power.h"
#include "kernel/driver.h"
#include "pixel.h"

#include <drm.h>
#include <drm_mode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/capability.h>
#include <linux/ioctl.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace sim
{
namespace
{

constexpr unsigned kMinor = 0;

// ---- the board's display in the driver's terms ---------------------------------------------

simdrm::PropDesc prop_of(const board::Property &p)
{
    simdrm::PropDesc d;
    d.name = p.name;
    d.type = static_cast<simdrm::PropDesc::Type>(static_cast<int>(p.type));
    d.min = p.min;
    d.max = p.max;
    d.entries = p.entries;
    d.value = p.value;
    d.immutable = p.immutable;
    d.atomic = p.atomic;
    return d;
}

std::vector<simdrm::PropDesc> props_of(const std::vector<board::Property> &ps)
{
    std::vector<simdrm::PropDesc> out;
    for (const auto &p : ps)
        out.push_back(prop_of(p));
    return out;
}

uint32_t connector_type(const std::string &name)
{
    static const std::map<std::string, uint32_t> types = {
        {"VGA", DRM_MODE_CONNECTOR_VGA},         {"DVI-I", DRM_MODE_CONNECTOR_DVII},
        {"DVI-D", DRM_MODE_CONNECTOR_DVID},      {"LVDS", DRM_MODE_CONNECTOR_LVDS},
        {"DP", DRM_MODE_CONNECTOR_DisplayPort},  {"HDMI-A", DRM_MODE_CONNECTOR_HDMIA},
        {"HDMI-B", DRM_MODE_CONNECTOR_HDMIB},    {"eDP", DRM_MODE_CONNECTOR_eDP},
        {"Virtual", DRM_MODE_CONNECTOR_VIRTUAL}, {"DSI", DRM_MODE_CONNECTOR_DSI},
        {"DPI", DRM_MODE_CONNECTOR_DPI}};
    auto it = types.find(name);
    return it == types.end() ? DRM_MODE_CONNECTOR_Unknown : it->second;
}

drm_mode_modeinfo mode_of(const board::Mode &m)
{
    drm_mode_modeinfo o =
        simdrm::make_mode(m.clock_khz, m.hdisplay, m.hsync_start, m.hsync_end, m.htotal, m.vdisplay,
                          m.vsync_start, m.vsync_end, m.vtotal, m.flags, m.preferred);
    o.hskew = m.hskew;
    o.vscan = m.vscan;
    if (m.vrefresh)
        o.vrefresh = m.vrefresh;
    if (!m.name.empty())
        std::snprintf(o.name, sizeof o.name, "%s", m.name.c_str());
    return o;
}

// Scalers per pipeline of the configuration word (bits 18-19); only some products have any.
uint32_t scalers_of(const board::Display &d)
{
    const bool has = d.product == 0x32 || d.product == 0x60 || d.product == 0x71;
    return has ? (d.config_id >> 18) & 3 : 0;
}

simdrm::Board convert(const board::Board &b, const std::string &devpath)
{
    const board::Display &d = b.display;
    simdrm::Board o;
    o.driver_name = d.driver;
    o.bus_id = b.bus_id();
    o.devpath = devpath;
    if (const uint32_t line = d.config_id & 0xffff)
        o.max_line = line;
    o.zpos_max = d.zpos_max;
    const uint32_t scalers = scalers_of(d);
    for (size_t c = 0; c < d.crtcs.size(); ++c) {
        simdrm::CrtcDesc cd;
        cd.props = props_of(d.crtcs[c].properties);
        cd.writeback = false;
        cd.writeback_scaler = scalers > 0;
        for (const auto &w : d.writebacks)
            if (w.crtc == static_cast<int>(c)) {
                cd.writeback = true;
                cd.writeback_formats = w.formats;
                cd.writeback_props = props_of(w.properties);
            }
        o.crtcs.push_back(cd);
    }
    for (const auto &p : d.planes) {
        const auto index = static_cast<uint32_t>(o.planes.size());
        simdrm::PlaneDesc pd;
        // One scaler per pipeline serves overlays 0, 1 (and 4, 5 of the slave pipeline);
        // with two, every overlay has one. A scaler takes a line of its share of the width.
        pd.scaler = scalers >= 2 || (scalers == 1 && index % 4 < 2);
        pd.scaler_line = scalers ? o.max_line / scalers : 0;
        pd.type = static_cast<uint32_t>(p.type);
        pd.possible_crtcs = p.possible_crtcs;
        for (const auto &g : p.format_groups)
            pd.groups.push_back({g.formats, g.modifiers});
        pd.props = props_of(p.properties);
        for (uint32_t f : p.formats())
            pd.color_encoding |= !simdrm::rgb_layout(f).has_value();
        for (const auto &pr : p.properties)
            pd.layer_split |= pr.name == "LAYER_SPLIT";
        o.planes.push_back(pd);
    }
    for (const auto &c : d.connectors) {
        simdrm::ConnectorDesc cd;
        cd.type = connector_type(c.type);
        cd.possible_crtcs = 1u << c.crtc;
        cd.connected = c.connected;
        for (const auto &m : c.modes)
            cd.modes.push_back(mode_of(m));
        cd.edid = c.edid;
        cd.mm_width = c.width_mm;
        cd.mm_height = c.height_mm;
        // TMDS links (HDMI, DVI) need at least 25 MHz.
        const bool tmds = c.type.rfind("HDMI", 0) == 0 || c.type.rfind("DVI", 0) == 0;
        cd.min_pixel_clock = tmds ? 25000 : 0;
        cd.props = props_of(c.properties);
        o.connectors.push_back(cd);
    }
    return o;
}

// ---- the kernel's services as the driver needs them -----------------------------------------

thread_local Call *t_call = nullptr; // the system call being served on this thread

struct CallScope {
    explicit CallScope(Call &c) : prev(t_call) { t_call = &c; }
    ~CallScope() { t_call = prev; }
    Call *prev;
};

struct BufMemory final : simdrm::Memory {
    explicit BufMemory(std::shared_ptr<DmaBuf> b) : buf(std::move(b)) {}
    uint8_t *data() override { return reinterpret_cast<uint8_t *>(buf->data()); }
    size_t size() const override { return buf->size(); }
    std::shared_ptr<DmaBuf> buf;
};

struct OutFence final : simdrm::OutFence {
    explicit OutFence(std::shared_ptr<Fence> f) : fence(std::move(f)) {}
    void signal() override { fence->signal(); }
    std::shared_ptr<Fence> fence;
};

struct InFence final : simdrm::InFence {
    explicit InFence(std::shared_ptr<Fence> f) : fence(std::move(f)) {}
    bool signaled() override { return fence->signaled(); }
    int64_t signal_time_ns() override { return static_cast<int64_t>(fence->timestamp_ns()); }
    std::shared_ptr<Fence> fence;
};

class Services final : public simdrm::Kernel
{
  public:
    explicit Services(sim::Kernel &k) : k_(k) {}

    int copy_to_user(uint64_t uaddr, const void *src, size_t n) override
    {
        return t_call ? t_call->copy_to_user(uaddr, src, n) : -EFAULT;
    }
    int copy_from_user(void *dst, uint64_t uaddr, size_t n) override
    {
        return t_call ? t_call->copy_from_user(dst, uaddr, n) : -EFAULT;
    }
    int alloc_memory(size_t size, std::shared_ptr<simdrm::Memory> *out) override
    {
        int err = -ENOMEM;
        auto b = DmaBuf::create(size, k_.board().display.driver, &err);
        if (!b)
            return err;
        auto m = std::make_shared<BufMemory>(b);
        known_[key_of(*b)] = m;
        *out = m;
        return 0;
    }
    int dmabuf_export(const std::shared_ptr<simdrm::Memory> &mem, int flags, int *fd) override
    {
        auto *m = dynamic_cast<BufMemory *>(mem.get());
        if (!m || !t_call)
            return -EINVAL;
        const int r = t_call->install_dmabuf(m->buf, flags & O_CLOEXEC);
        if (r < 0)
            return r;
        *fd = r;
        return 0;
    }
    int dmabuf_import(int fd, std::shared_ptr<simdrm::Memory> *out) override
    {
        if (!t_call || !t_call->get_fd(fd))
            return -EBADF;
        auto b = t_call->get_dmabuf(fd);
        if (!b)
            return -EINVAL;
        // One memory object per dma-buf (by inode: the kernel may hand out several handles
        // of one buffer), so a buffer imported twice is one GEM object.
        auto &w = known_[key_of(*b)];
        auto m = w.lock();
        if (!m) {
            m = std::make_shared<BufMemory>(b);
            w = m;
        }
        *out = m;
        return 0;
    }
    int fence_create(std::shared_ptr<simdrm::OutFence> *fence, int *fd) override
    {
        auto f = Fence::create(k_.board().display.driver, "crtc");
        if (!f || !t_call)
            return -ENOMEM;
        const int r = t_call->install_fence(f);
        if (r < 0)
            return r;
        *fence = std::make_shared<OutFence>(f);
        *fd = r;
        return 0;
    }
    int fence_lookup(int fd, std::shared_ptr<simdrm::InFence> *out) override
    {
        auto f = t_call ? t_call->get_fence(fd) : nullptr;
        if (!f)
            return -EINVAL;
        *out = std::make_shared<InFence>(f);
        return 0;
    }
    void close_fd(int) override
    {
        // Only reached when a later fence of the same commit cannot be made; the caller
        // keeps the descriptor it already got, as after a partial failure of the kernel's.
    }
    void uevent(std::string_view action, std::string_view devpath,
                const std::vector<std::string> &vars) override
    {
        k_.uevent(action, devpath, vars);
    }
    // A running CRTC holds the device, as the CRTC helpers' pm_runtime_get_sync does.
    int crtc_power_on(uint32_t) override { return power_ ? power_->crtc_on() : 0; }
    bool signal_pending() override { return t_call && t_call->signal_pending(); }
    void urgent(bool begin) override { k_.urgent(begin); }
    void crtc_power_off(uint32_t) override
    {
        if (power_)
            power_->crtc_off();
    }
    void set_power(DisplayPower *p) { power_ = p; }
    int caller_tid() override { return t_call ? t_call->tid() : 0; }
    bool capable_sys_admin() override { return !t_call || t_call->capable(CAP_SYS_ADMIN); }
    int open_file(int flags, int *fd) override;
    void set_device(simdrm::Device *d) { dev_ = d; }

  private:
    static std::pair<uint64_t, uint64_t> key_of(DmaBuf &b)
    {
        struct stat st {
        };
        ::fstat(b.fd(), &st);
        return {st.st_dev, st.st_ino};
    }

    sim::Kernel &k_;
    std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<simdrm::Memory>> known_;
    DisplayPower *power_ = nullptr;
    simdrm::Device *dev_ = nullptr;
};

// ---- the card ----------------------------------------------------------------------------

struct Card {
    std::unique_ptr<Services> services;
    std::unique_ptr<simdrm::Device> dev;
    std::unique_ptr<DisplayPower> power;
};
Card *g_card = nullptr;

class CardFile final : public sim::File
{
  public:
    CardFile(simdrm::Device &d) : dev_(d), file_(d.open())
    {
        // Events go straight to the descriptor, where read(), poll and epoll find them.
        file_->set_sink([this](const std::vector<uint8_t> &e) {
            return post(std::as_bytes(std::span(e.data(), e.size())));
        });
    }

    long ioctl(Call &call, unsigned long req, UserPtr arg) override
    {
        // As drm_ioctl: the number picks the command; the caller's size and direction only
        // say how much is copied, the rest of the kernel's argument is zero.
        if (_IOC_TYPE(req) != DRM_IOCTL_BASE)
            return -ENOTTY;
        const simdrm::CoreIoctl *core = simdrm::core_ioctl(_IOC_NR(req));
        if (!core) // unknown numbers, the driver's own range included (it has none)
            return -EINVAL;
        const unsigned long cmd = core->cmd;
        const size_t in = (req & cmd & IOC_IN) ? _IOC_SIZE(req) : 0;
        const size_t out = (req & cmd & IOC_OUT) ? _IOC_SIZE(req) : 0;
        std::vector<uint8_t> k(std::max<size_t>({in, out, _IOC_SIZE(cmd), 64}), 0);
        if (in && call.copy_from_user(k.data(), arg, in))
            return -EFAULT;
        CallScope scope(call);
        long r = dev_.ioctl(*file_, cmd, k.data());
        if (out && call.copy_to_user(arg, k.data(), out))
            r = -EFAULT;
        return r;
    }

    long mmap(Call &, MmapRequest &req) override
    {
        std::shared_ptr<simdrm::Memory> mem;
        uint64_t rel = 0;
        if (int r =
                dev_.mmap_lookup(*file_, static_cast<uint64_t>(req.offset), req.length, &mem, &rel);
            r)
            return r;
        auto *m = dynamic_cast<BufMemory *>(mem.get());
        if (!m)
            return -EINVAL;
        req.backing_fd = m->buf->fd();
        req.backing_offset = static_cast<off_t>(rel);
        return 0;
    }

    void release() override { dev_.release(file_); }
    // Reads give whole events; the card takes no writes and seeks nowhere.
    int64_t io() const override
    {
        return proto::kIoEvents | proto::kIoNoWrite | proto::kIoSeekZero;
    }

  private:
    simdrm::Device &dev_;
    std::shared_ptr<simdrm::File> file_;
};

int Services::open_file(int flags, int *fd)
{
    if (!t_call || !dev_)
        return -ENODEV;
    const int r = t_call->install_file("/dev/dri/card" + std::to_string(kMinor),
                                       std::make_unique<CardFile>(*dev_), flags);
    if (r < 0)
        return r;
    *fd = r;
    return 0;
}

Attribute attr_of(const simdrm::FileNode &n)
{
    Attribute a;
    if (n.read)
        a.show = [read = n.read] {
            std::string out;
            return read(out, false) == 0 ? out : std::string();
        };
    if (n.write)
        a.store = [write = n.write](std::string_view d) -> long {
            const int r = write(d);
            return r < 0 ? r : static_cast<long>(d.size());
        };
    return a;
}

std::string parent_of(const std::string &p)
{
    return p.substr(0, p.rfind('/'));
}

long init(sim::Kernel &k, Module &self)
{
    // The card sits below the platform device, as the DRM core puts it.
    char *real = ::realpath(("/sys/bus/platform/devices/" + k.board().bus_id()).c_str(), nullptr);
    const std::string device = real ? real : "/sys/devices/platform/" + k.board().bus_id();
    std::free(real);
    const std::string devpath = device.substr(4); // without "/sys"
    auto card = std::make_unique<Card>();
    card->services = std::make_unique<Services>(k);
    card->dev = std::make_unique<simdrm::Device>(convert(k.board(), devpath), *card->services,
                                                 kMinor, &k.lock());
    simdrm::Device &dev = *card->dev;
    card->services->set_device(&dev);
    k.on_interrupt([&dev] { dev.interrupt(); });
    // Power management: CRTCs hold the device; system sleep keeps and restores the display.
    card->power = std::make_unique<DisplayPower>(
        k, self,
        DisplayPower::Hooks{[&dev] { dev.suspend(); }, [&dev] { dev.resume(); },
                            [&dev] { dev.reset_hardware(); }});
    card->services->set_power(card->power.get());

    const std::string name = "card" + std::to_string(kMinor);
    const std::string cls = device + "/drm/" + name;
    k.mkdir_p(cls, &self);
    k.write_file(cls + "/dev", "226:" + std::to_string(kMinor) + "\n", &self);
    k.write_file(cls + "/uevent",
                 "MAJOR=226\nMINOR=" + std::to_string(kMinor) + "\nDEVNAME=dri/" + name +
                     "\nDEVTYPE=drm_minor\n",
                 &self);
    k.symlink("../../../" + device.substr(device.rfind('/') + 1), cls + "/device", &self);
    k.mkdir_p("/sys/class/drm", &self);
    k.symlink("/sys/class/drm", cls + "/subsystem", &self);
    k.write_file("/sys/class/drm/version", "drm 1.1.0 20060810\n", &self);
    k.symlink(cls, "/sys/class/drm/" + name, &self);
    k.mkdir_p("/sys/dev/char", &self);
    k.symlink(cls, "/sys/dev/char/226:" + std::to_string(kMinor), &self);
    k.mkdir_p("/dev/dri", &self);
    if (long r = k.add_chrdev(
            "/dev/dri/" + name, 226, kMinor,
            [&dev](Call &call, int, std::unique_ptr<sim::File> &out) -> long {
                CallScope scope(call); // the opener's identity and privilege
                out = std::make_unique<CardFile>(dev);
                return 0;
            },
            &self);
        r < 0)
        return r;
    for (const auto &n : dev.sysfs_files()) {
        // Connector directories live in the card's directory; each is a device of the drm
        // class, as the core registers connectors, so /sys/class/drm leads to it too.
        const std::string path = cls + n.path.substr(n.path.find(name) + name.size());
        const std::string dir = parent_of(path);
        if (dir != cls && k.mkdir_p(dir, &self) == 0 &&
            k.write_file(dir + "/uevent", "DEVTYPE=drm_connector\n", &self) == 0) {
            k.symlink("/sys/class/drm", dir + "/subsystem", &self);
            k.symlink("../../" + name, dir + "/device", &self);
            k.symlink(dir, "/sys/class/drm/" + dir.substr(dir.rfind('/') + 1), &self);
        }
        k.mkdir_p(dir, &self);
        k.add_attr(path, attr_of(n), &self);
    }
    for (auto list : {dev.debugfs_files(), dev.knob_files()})
        for (const auto &n : list) {
            k.mkdir_p(parent_of(n.path), &self);
            k.add_attr(n.path, attr_of(n), &self, n.write ? 0644 : 0444);
        }
    g_card = card.release();
    return 0;
}

void exit(sim::Kernel &, Module &)
{
    // Power goes first: the device's teardown lets other calls run meanwhile, and a system
    // sleep must not reach a half-destroyed card.
    if (!g_card)
        return;
    g_card->services->set_power(nullptr);
    g_card->power.reset();
    delete g_card;
    g_card = nullptr;
}

void probe(sim::Kernel &k)
{
    const board::Display &d = k.board().display;
    if (d.crtcs.empty())
        return;
    k.add_module({d.driver, d.module_file, 1 << 20, init, exit, d.driver, {k.board().bus_id()}},
                 true);
}

} // namespace
} // namespace sim

SIM_DRIVER(zelvan_dp, sim::probe);
