// A driver on a test kernel, and a small client that speaks the DRM uAPI to it the way
// libdrm does (two-pass queries, atomic requests as object/property arrays).
#pragma once

#include "device.h"

#include <drm.h>
#include <fcntl.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Lets tests run the display driver inside their own process. TestKernel provides the memory,
// descriptors, fences and uevents that the driver asks of a kernel, and test_board describes the
// hardware it should expose. Client opens a file on the Device, issues ioctls with pointers into
// the test's own memory, and waits for events through a counter that the driver's notification
// advances. Fences and exported buffers are shared objects found by descriptor number, so a test
// and the driver see the same one.
#define ZDP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, Clang through __has_feature. That check is nested
// above because a preprocessor without __has_feature could not parse the call.
#define ZDP_SANITIZED 1
#endif

namespace simdrm::test
{

#ifdef ZDP_SANITIZED
constexpr bool kSanitized = true; // instrumented pixel loops run several times slower
#else
constexpr bool kSanitized = false;
#endif

// Zero-filled on creation. Nothing here resizes buf, so pointers from data() hold for the object's
// lifetime.
struct HeapMemory : Memory {
    explicit HeapMemory(size_t n) : buf(n) {}
    uint8_t *data() override { return buf.data(); }
    size_t size() const override { return buf.size(); }
    std::vector<uint8_t> buf;
};

// One object plays both roles, so a fence the driver created as an out-fence can be handed back to
// it by descriptor as an in-fence.
struct TestFence : OutFence, InFence {
    // The flag and the time change under one lock, so a reader never sees a signaled fence without
    // its time. Signaling again would move the time forward.
    void signal() override
    {
        std::lock_guard lk(mu);
        done = true;
        at = std::chrono::steady_clock::now();
        cv.notify_all();
    }
    bool signaled() override
    {
        std::lock_guard lk(mu);
        return done;
    }
    // Nanoseconds on the steady clock, or 0 while the fence is pending.
    int64_t signal_time_ns() override
    {
        std::lock_guard lk(mu);
        return done ? std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch())
                          .count()
                    : 0;
    }
    // Returns at once if the fence has already signaled, and false if ms pass first. The predicate
    // also absorbs spurious wakeups.
    bool wait(int ms)
    {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done; });
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::chrono::steady_clock::time_point at;
};

// Descriptors are plain numbers from 100 up; user memory is this process's.
struct TestKernel : Kernel {
    int alloc_memory(size_t size, std::shared_ptr<Memory> *out) override
    {
        *out = std::make_shared<HeapMemory>(size);
        return 0;
    }
    // Each export gets a new number, even for memory exported before. The map entry keeps the
    // memory alive until close_fd.
    int dmabuf_export(const std::shared_ptr<Memory> &mem, int, int *fd) override
    {
        std::lock_guard lk(mu);
        *fd = next_fd++;
        dmabufs[*fd] = mem;
        return 0;
    }
    // Hands out the exported object itself, not a copy, so both sides see each other's writes. A
    // number not in the map gives -EBADF.
    int dmabuf_import(int fd, std::shared_ptr<Memory> *out) override
    {
        std::lock_guard lk(mu);
        auto it = dmabufs.find(fd);
        if (it == dmabufs.end())
            return -EBADF;
        *out = it->second;
        return 0;
    }
    // The driver gets the fence through the pointer, and the map keeps a second reference so that
    // fence() can find it by number.
    int fence_create(std::shared_ptr<OutFence> *fence, int *fd) override
    {
        std::lock_guard lk(mu);
        auto f = std::make_shared<TestFence>();
        *fd = next_fd++;
        fences[*fd] = f;
        *fence = f;
        return 0;
    }
    // Finds fences from fence_create and user_fence alike. A closed number or one that names a
    // buffer gives -EINVAL.
    int fence_lookup(int fd, std::shared_ptr<InFence> *out) override
    {
        std::lock_guard lk(mu);
        auto it = fences.find(fd);
        if (it == fences.end())
            return -EINVAL;
        *out = it->second;
        return 0;
    }
    // Buffers and fences take numbers from one counter, so at most one of these erases has an
    // effect; unknown numbers are ignored. Holders of a shared pointer keep the object.
    void close_fd(int fd) override
    {
        std::lock_guard lk(mu);
        fences.erase(fd);
        dmabufs.erase(fd);
    }
    // The datagram as the kernel broadcasts it.
    void uevent(std::string_view action, std::string_view devpath,
                const std::vector<std::string> &vars) override
    {
        std::lock_guard lk(mu);
        // The header has the form action@devpath, and the same two values follow as variables
        // before the caller's own.
        std::vector<std::string> all = {std::string(action) + "@" + std::string(devpath),
                                        "ACTION=" + std::string(action),
                                        "DEVPATH=" + std::string(devpath)};
        all.insert(all.end(), vars.begin(), vars.end());
        // Numbering starts at 1 and follows the size of uevents, so a test that clears the list
        // restarts it.
        all.push_back("SEQNUM=" + std::to_string(uevents.size() + 1));
        std::vector<char> msg;
        // Each string ends in a NUL, the last one included, so the message can be split without
        // knowing its length in advance.
        for (auto &s : all) {
            msg.insert(msg.end(), s.begin(), s.end());
            msg.push_back('\0');
        }
        uevents.push_back(msg);
        cv.notify_all();
    }
    // A fence user space made (a sw_sync fence, say).
    int user_fence(std::shared_ptr<TestFence> *out)
    {
        std::lock_guard lk(mu);
        *out = std::make_shared<TestFence>();
        // Stored under the number that the next line returns and uses up, from the same counter as
        // the driver's descriptors.
        fences[next_fd] = *out;
        return next_fd++;
    }
    // Null once the number is closed or if it never named a fence.
    std::shared_ptr<TestFence> fence(int fd)
    {
        std::lock_guard lk(mu);
        auto it = fences.find(fd);
        return it == fences.end() ? nullptr : it->second;
    }
    // Guards the counter, both maps and uevents. A test that reads uevents while the driver runs
    // must hold it, and can wait on cv with it.
    std::mutex mu;
    std::condition_variable cv;
    int next_fd = 100;
    std::map<int, std::shared_ptr<Memory>> dmabufs;
    std::map<int, std::shared_ptr<TestFence>> fences;
    std::vector<std::vector<char>> uevents;
};

// The clock is in kHz: 148500000 / (2200 * 1125) is exactly 60 Hz.
inline drm_mode_modeinfo mode_1080p()
{
    return make_mode(148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125,
                     DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC, true);
}
// 74250000 / (1650 * 750) is also 60 Hz.
inline drm_mode_modeinfo mode_720p()
{
    return make_mode(74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750,
                     DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC, false);
}
// 25175000 / (800 * 525) is about 59.94 Hz, so this mode has a refresh rate that is not whole.
inline drm_mode_modeinfo mode_480p()
{
    return make_mode(25175, 640, 656, 752, 800, 480, 490, 492, 525,
                     DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC, false);
}

// The value is not checked against the bounds here, so a range that leaves out 0 has to be given
// one, as variable_refresh_rate is with 45.
inline PropDesc range_prop(std::string name, int64_t min, int64_t max, uint64_t value = 0,
                           bool immutable = false)
{
    PropDesc p;
    p.name = std::move(name);
    p.min = min;
    p.max = max;
    p.value = value;
    p.immutable = immutable;
    return p;
}

inline PropDesc blob_prop(std::string name)
{
    PropDesc p;
    p.name = std::move(name);
    p.type = PropDesc::Type::Blob;
    return p;
}

constexpr uint64_t kAfbc16x16 =
    DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_YTR);

// Two CRTCs; a primary plane each, two overlays on both; HDMI on CRTC 0 (connected) and 1
// (unplugged); writeback on both. Plane 1 has the colour properties and a scaler, plane 2
// has neither; CRTC 0's writeback scales.
inline Board test_board()
{
    Board b;
    b.driver_name = "zelvan_dp";
    b.bus_id = "QEVH5010:00";
    b.devpath = "/devices/platform/QEVH5010:00";
    // The order matters: RGB565 is removed from one plane below by its index, 4.
    const FormatGroup linear{{DRM_FORMAT_ARGB8888, DRM_FORMAT_XRGB8888, DRM_FORMAT_ABGR8888,
                              DRM_FORMAT_XBGR8888, DRM_FORMAT_RGB565, DRM_FORMAT_BGR888,
                              DRM_FORMAT_ABGR2101010, DRM_FORMAT_NV12},
                             {DRM_FORMAT_MOD_LINEAR}};
    const FormatGroup afbc{{DRM_FORMAT_ABGR8888, DRM_FORMAT_BGR888}, {kAfbc16x16}};
    for (int c = 0; c < 2; ++c) {
        CrtcDesc d;
        d.props = {blob_prop("hdr_framedata"), range_prop("assertiveness", 0, 255),
                   blob_prop("sensor_buf_info"), range_prop("PROTECTED_MODE", 0, 1)};
        d.writeback_formats = {DRM_FORMAT_XRGB8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_ARGB8888,
                               DRM_FORMAT_ABGR2101010};
        b.crtcs.push_back(d);
    }
    // possible_crtcs is a bit mask by CRTC index: 0x1 is the first, 0x2 the second and 0x3 both.
    const auto plane = [&](uint32_t type, uint32_t crtcs) {
        PlaneDesc p;
        p.type = type;
        p.possible_crtcs = crtcs;
        p.groups = {linear, afbc};
        p.color_encoding = true;
        return p;
    };
    b.planes.push_back(plane(kPlanePrimary, 0x1));
    b.planes.push_back(plane(kPlaneOverlay, 0x3));
    b.planes.push_back(plane(kPlaneOverlay, 0x3));
    // back() is plane 2 at this point, so this must run before the next plane is added. The groups
    // are copies, and the other planes keep RGB565.
    b.planes.back().groups[0].formats.erase(b.planes.back().groups[0].formats.begin() +
                                            4); // RGB565
    // The second primary comes last, so the index of a plane does not tell its type.
    b.planes.push_back(plane(kPlanePrimary, 0x2));
    b.planes[1].props = {blob_prop("PLANE_DEGAMMA_LUT"),
                         range_prop("PLANE_DEGAMMA_LUT_SIZE", 0, 4096, 1024, true),
                         blob_prop("PLANE_CTM"), range_prop("LAYER_SPLIT", 0, 1),
                         range_prop("channel_scaling", 0, 0xFFFFFFFF, 0x3FFFFFFF)};
    b.planes[1].scaler = true;
    b.crtcs[0].writeback_scaler = true;
    b.planes[0].props = {blob_prop("VIEWPORT_OUTRECT"), blob_prop("SPLINE_COEFF_R")};
    b.planes[0].layer_split = true;
    ConnectorDesc hdmi;
    hdmi.modes = {mode_1080p(), mode_720p(), mode_480p()};
    // One 128-byte EDID block of zeros. The bytes set below complete the standard header 00 FF FF
    // FF FF FF FF 00, whose last 00 comes from this fill.
    hdmi.edid.assign(128, 0);
    hdmi.edid[0] = 0x00;
    for (int i = 1; i < 7; ++i)
        hdmi.edid[static_cast<size_t>(i)] = 0xff;
    hdmi.mm_width = 600;
    hdmi.mm_height = 340;
    hdmi.props = {range_prop("variable_refresh_rate", 45, 1100, 45)};
    b.connectors.push_back(hdmi);
    // push_back copied the first connector, so the same object can be altered for the second,
    // which keeps the modes and EDID but is unplugged and has no extra properties.
    hdmi.possible_crtcs = 0x2;
    hdmi.connected = false;
    hdmi.props.clear();
    b.connectors.push_back(hdmi);
    return b;
}

// Both maps are keyed by property name and filled together, so a name found in one is in the
// other.
struct Props {
    std::map<std::string, uint32_t> id;
    std::map<std::string, uint64_t> value;
};

struct Resources {
    std::vector<uint32_t> crtcs, connectors, encoders, planes;
};

// One open file on the device. It keeps a reference to the Device, which must outlive it. Most
// helpers report failures through gtest and return what they have; io, cap and commit return the
// driver's result instead.
class Client
{
  public:
    explicit Client(Device &d) : dev(d), file(d.open())
    {
        // Runs under the driver lock: it must not wait for anything the test thread holds.
        file->set_notify([this] {
            // Wakes next_event. The counter changes under mu, so a notification cannot slip
            // between its check and its wait.
            std::lock_guard lk(mu);
            ++gen;
            cv.notify_all();
        });
    }
    // A test that releases the file itself must also reset the pointer, or it would be released a
    // second time here.
    ~Client()
    {
        if (file)
            dev.release(file);
    }

    int io(unsigned long cmd, void *arg) { return dev.ioctl(*file, cmd, arg); }

    int cap(uint64_t c, uint64_t v)
    {
        drm_set_client_cap x{c, v};
        return io(DRM_IOCTL_SET_CLIENT_CAP, &x);
    }
    // The atomic capability goes first because DRM grants the writeback one only to atomic
    // clients. A failed ASSERT leaves just this function, so the calling test carries on.
    void atomic_caps()
    {
        ASSERT_EQ(cap(DRM_CLIENT_CAP_ATOMIC, 1), 0);
        ASSERT_EQ(cap(DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
        ASSERT_EQ(cap(DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0);
    }

    Resources resources()
    {
        Resources r;
        drm_mode_card_res c{};
        // With zero counts the first call only reports how many ids there are; the second fills
        // arrays of that size.
        EXPECT_EQ(io(DRM_IOCTL_MODE_GETRESOURCES, &c), 0);
        r.crtcs.resize(c.count_crtcs);
        r.connectors.resize(c.count_connectors);
        r.encoders.resize(c.count_encoders);
        // No array is supplied for framebuffers, so their count must be zero again or the second
        // call would have a null pointer to fill.
        c.count_fbs = 0;
        c.crtc_id_ptr = reinterpret_cast<uint64_t>(r.crtcs.data());
        c.connector_id_ptr = reinterpret_cast<uint64_t>(r.connectors.data());
        c.encoder_id_ptr = reinterpret_cast<uint64_t>(r.encoders.data());
        EXPECT_EQ(io(DRM_IOCTL_MODE_GETRESOURCES, &c), 0);
        drm_mode_get_plane_res p{};
        EXPECT_EQ(io(DRM_IOCTL_MODE_GETPLANERESOURCES, &p), 0);
        r.planes.resize(p.count_planes);
        p.plane_id_ptr = reinterpret_cast<uint64_t>(r.planes.data());
        EXPECT_EQ(io(DRM_IOCTL_MODE_GETPLANERESOURCES, &p), 0);
        return r;
    }

    // Reads an object's ids and values, then asks for the name behind each id. This lets tests
    // look properties up by name, since ids are assigned at run time.
    Props props(uint32_t obj, uint32_t type)
    {
        Props out;
        drm_mode_obj_get_properties q{};
        q.obj_id = obj;
        q.obj_type = type;
        EXPECT_EQ(io(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &q), 0);
        std::vector<uint32_t> ids(q.count_props);
        std::vector<uint64_t> vals(q.count_props);
        q.props_ptr = reinterpret_cast<uint64_t>(ids.data());
        q.prop_values_ptr = reinterpret_cast<uint64_t>(vals.data());
        EXPECT_EQ(io(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &q), 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            drm_mode_get_property p{};
            p.prop_id = ids[i];
            EXPECT_EQ(io(DRM_IOCTL_MODE_GETPROPERTY, &p), 0);
            out.id[p.name] = ids[i];
            out.value[p.name] = vals[i];
        }
        return out;
    }

    // An id the driver does not know gives an empty vector without failing the test, so it can be
    // used to check that a blob is gone.
    std::vector<uint8_t> blob(uint32_t id)
    {
        drm_mode_get_blob b{};
        b.blob_id = id;
        if (io(DRM_IOCTL_MODE_GETPROPBLOB, &b))
            return {};
        std::vector<uint8_t> d(b.length);
        b.data = reinterpret_cast<uint64_t>(d.data());
        EXPECT_EQ(io(DRM_IOCTL_MODE_GETPROPBLOB, &b), 0);
        return d;
    }

    uint32_t create_blob(const void *data, size_t n)
    {
        drm_mode_create_blob b{};
        b.data = reinterpret_cast<uint64_t>(data);
        b.length = static_cast<uint32_t>(n);
        EXPECT_EQ(io(DRM_IOCTL_MODE_CREATEPROPBLOB, &b), 0);
        return b.blob_id;
    }

    // Holds its own reference to the memory, so the pixels stay readable after the handle or
    // framebuffer is removed.
    struct Buffer {
        uint32_t handle = 0, fb = 0, pitch = 0;
        uint64_t size = 0;
        std::shared_ptr<Memory> mem;
        uint8_t *data() { return mem->data(); }
    };

    // Creates a buffer, finds its memory and wraps it in a framebuffer. bpp must suit the fourcc:
    // the default fits 32-bit formats, while RGB565 needs 16. Only plane 0 is described, so this
    // is for single-plane formats.
    Buffer dumb_fb(uint32_t w, uint32_t h, uint32_t fourcc, uint32_t bpp = 32)
    {
        Buffer b;
        drm_mode_create_dumb c{};
        c.width = w;
        c.height = h;
        c.bpp = bpp;
        EXPECT_EQ(io(DRM_IOCTL_MODE_CREATE_DUMB, &c), 0);
        b.handle = c.handle;
        // The driver chooses the pitch, so rows must be stepped by this value and not by width
        // times pixel size.
        b.pitch = c.pitch;
        b.size = c.size;
        drm_mode_map_dumb m{};
        m.handle = c.handle;
        EXPECT_EQ(io(DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
        uint64_t rel = 0;
        // The offset from MAP_DUMB names the buffer, as it would in a real mmap call, and the
        // lookup turns it into the memory behind it.
        EXPECT_EQ(dev.mmap_lookup(*file, m.offset, c.size, &b.mem, &rel), 0);
        drm_mode_fb_cmd2 f{};
        f.width = w;
        f.height = h;
        f.pixel_format = fourcc;
        f.handles[0] = c.handle;
        f.pitches[0] = c.pitch;
        EXPECT_EQ(io(DRM_IOCTL_MODE_ADDFB2, &f), 0);
        b.fb = f.fb_id;
        return b;
    }

    // An atomic request: properties in the order added, grouped by object as libdrm sends.
    struct Request {
        // Objects stay in the order they were first added. Adding to object 5, then 7, then 5
        // again sends objects 5, 7 with counts 2, 1, and both properties of 5 ahead of the one of
        // 7.
        std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, uint64_t>>>> objs;
        Request &add(uint32_t obj, uint32_t prop, uint64_t value)
        {
            for (auto &o : objs)
                if (o.first == obj) {
                    // A property added twice is sent twice, in order; nothing is merged.
                    o.second.emplace_back(prop, value);
                    return *this;
                }
            objs.push_back({obj, {{prop, value}}});
            return *this;
        }
    };

    // Flattens the request into the four parallel arrays of the ioctl. The addresses are taken
    // only after the vectors are complete, since growth would move them. user_data comes back in
    // the completion event when flags ask for one.
    int commit(const Request &r, uint32_t flags, uint64_t user_data = 0)
    {
        std::vector<uint32_t> objs, counts, props;
        std::vector<uint64_t> values;
        for (auto &o : r.objs) {
            objs.push_back(o.first);
            counts.push_back(static_cast<uint32_t>(o.second.size()));
            for (auto &[p, v] : o.second) {
                props.push_back(p);
                values.push_back(v);
            }
        }
        drm_mode_atomic a{};
        a.flags = flags;
        a.count_objs = static_cast<uint32_t>(objs.size());
        a.objs_ptr = reinterpret_cast<uint64_t>(objs.data());
        a.count_props_ptr = reinterpret_cast<uint64_t>(counts.data());
        a.props_ptr = reinterpret_cast<uint64_t>(props.data());
        a.prop_values_ptr = reinterpret_cast<uint64_t>(values.data());
        a.user_data = user_data;
        return io(DRM_IOCTL_MODE_ATOMIC, &a);
    }

    // The next event, or an empty record after `ms`.
    drm_event_vblank next_event(int ms)
    {
        // Returned unchanged on timeout, so a type of 0 means that no event came.
        drm_event_vblank e{};
        // Fixed once, so notifications that bring no readable event do not lengthen the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            uint64_t g;
            {
                std::lock_guard lk(mu);
                // Taken before asking the device. If an event arrives after the check below, gen
                // no longer equals g and the wait ends at once.
                g = gen;
            }
            // Called without mu. The notification takes mu while the driver lock is held, so
            // taking them in the opposite order here could deadlock.
            if (dev.readable(*file))
                break;
            std::unique_lock lk(mu);
            if (!cv.wait_until(lk, until, [&] { return gen != g; })) {
                // Unlocked for the same reason before one last look, which catches an event that
                // arrived right at the deadline.
                lk.unlock();
                if (!dev.readable(*file))
                    return e;
                break;
            }
        }
        // Takes a single event and expects it to have exactly the size of a vblank record.
        EXPECT_EQ(dev.read(*file, &e, sizeof e, true), static_cast<long>(sizeof e));
        return e;
    }

    Device &dev;
    std::shared_ptr<File> file;
    std::mutex mu;
    std::condition_variable cv;
    // Counts notifications, not events, and is guarded by mu. Only a change in it has meaning.
    uint64_t gen = 0;
};

inline uint64_t ns_of(const drm_event_vblank &e)
{
    // Widened before multiplying, because 32 bits would overflow from 5 seconds on. 2 s and 500 us
    // give 2000500000; the result is exact to the microsecond.
    return uint64_t{e.tv_sec} * 1000000000 + uint64_t{e.tv_usec} * 1000;
}

} // namespace simdrm::test
