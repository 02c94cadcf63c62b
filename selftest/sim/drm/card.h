// The display processor's card through the real libdrm, for board checks: opening it by
// bus id, its objects and properties, dumb buffers, mode sets and plane placement; files
// through stdio, fences and sw_sync.
#pragma once

#include <drm_fourcc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xf86drm.h>

#include "support/files.h"
#include <xf86drmMode.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace drmtest
{

// Gives a test case a live DRM descriptor and helpers for building atomic commits on it.
// Card::SetUp opens the card, sets the client caps, lists its objects and then takes a Properties
// snapshot; the case builds buffers and requests on the same descriptor, and TearDown puts the
// snapshot back before closing it. Helpers look property ids up by name on each call, so they hold
// no cached state. The uevent, fence and sw_sync helpers stand apart and use their own
// descriptors.
inline const char *const kBusId = "QEVH5010:00";
inline const std::string kKnobs = "/sys/kernel/debug/simboard/card0/";

// Monotonic time, so differences survive changes to the wall clock. Seconds are widened before the
// multiplication: 2 s and 5 ns give 2000000005.
inline int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A sync file polls readable once it signals. A timeout and a poll error both give false; `ms` of
// 0 only looks, and a negative descriptor reads as not signalled once the wait is over.
inline bool fence_signalled(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

// Kernel uevents on a netlink socket bound as the event monitor binds it.
struct Hotplugs {
    // `fd` is already open here: its default initializer runs before this body although it is
    // declared last.
    Hotplugs()
    {
        sockaddr_nl a{};
        a.nl_family = AF_NETLINK;
        // The port id is unique per netlink protocol, so a second Hotplugs alive in the same
        // process fails to bind.
        a.nl_pid = static_cast<uint32_t>(getpid());
        a.nl_groups = 0xFFFFFFFF;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            // Makes bound() report the failure and keeps the destructor from closing the
            // descriptor twice.
            fd = -1;
        }
    }
    ~Hotplugs()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool bound() const { return fd >= 0; }
    // The next uevent carrying HOTPLUG=1 within `ms`, as its strings.
    bool next(std::vector<std::string> &strings, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            if (::poll(&p, 1, ms) != 1)
                return false;
            // One byte longer than recv() may fill, so a full 2048-byte message still ends in a
            // zero for strlen.
            char buf[2049] = {};
            const ssize_t n = ::recv(fd, buf, 2048, 0);
            strings.clear();
            // The message is a run of zero-terminated strings; each step skips one and its
            // terminator. "ACTION=change" at 0 has 13 characters, so the next string starts at 14.
            for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(buf + i)) + 1)
                strings.emplace_back(buf + i);
            if (std::find(strings.begin(), strings.end(), "HOTPLUG=1") != strings.end())
                return true;
        }
    }
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
};

// sw_sync, as user space drives it.
struct SwSync {
    // Passed to the kernel as it stands, so field order and sizes are fixed: 4 + 32 + 4 = 40 bytes
    // without padding.
    struct CreateFence {
        uint32_t value;
        char name[32];
        int32_t fence;
    };
    int fd = ::open("/sys/kernel/debug/sync/sw_sync", O_RDWR);
    ~SwSync()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Returns a new fence descriptor that the caller must close, or -1 if the ioctl fails.
    int fence(uint32_t value)
    {
        CreateFence c{value, "gate", -1};
        return ::ioctl(fd, 0xc0285700, &c) == 0 ? c.fence : -1;
    }
    int inc(uint32_t n) { return ::ioctl(fd, 0x40045701, &n); }
};

// Every atomic property of the card's CRTCs, planes and connectors, read when made (the
// descriptor has the atomic, universal-plane and writeback caps); put_back() sets again, in
// one modeset commit, those changed since.
class Properties
{
  public:
    // Borrows the descriptor, which must stay open until the last put_back().
    explicit Properties(int fd) : fd_(fd)
    {
        std::vector<uint32_t> objs;
        if (drmModeRes *r = drmModeGetResources(fd)) {
            objs.insert(objs.end(), r->crtcs, r->crtcs + r->count_crtcs);
            objs.insert(objs.end(), r->connectors, r->connectors + r->count_connectors);
            drmModeFreeResources(r);
        }
        if (drmModePlaneRes *p = drmModeGetPlaneResources(fd)) {
            objs.insert(objs.end(), p->planes, p->planes + p->count_planes);
            drmModeFreePlaneResources(p);
        }
        for (uint32_t obj : objs)
            for (const Value &v : values(obj))
                saved_.push_back(v);
    }
    // Returns 0 without a commit when nothing differs, otherwise the commit's result, negative on
    // failure.
    int put_back() const
    {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        int changed = 0;
        std::map<std::pair<uint32_t, uint32_t>, uint64_t> now;
        // Reads each object once: its first saved property fills `now` with all its current
        // values, and the count check skips the rest.
        for (const Value &v : saved_)
            if (now.count({v.obj, v.prop}) == 0)
                for (const Value &n : values(v.obj))
                    now[{n.obj, n.prop}] = n.value;
        for (const Value &v : saved_)
            if (now[{v.obj, v.prop}] != v.value) {
                drmModeAtomicAddProperty(r, v.obj, v.prop, v.value);
                ++changed;
            }
        // One commit, because the kernel checks the resulting state as a whole; objects restored
        // one by one could pass through combinations it rejects, such as an active CRTC without a
        // mode.
        const int ret =
            changed ? drmModeAtomicCommit(fd_, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr) : 0;
        drmModeAtomicFree(r);
        return ret;
    }

  private:
    struct Value {
        uint32_t obj, prop;
        uint64_t value;
    };
    // Immutable properties are left out because a commit that sets one is refused. An object that
    // can't be read yields an empty list.
    std::vector<Value> values(uint32_t obj) const
    {
        std::vector<Value> out;
        drmModeObjectProperties *p = drmModeObjectGetProperties(fd_, obj, DRM_MODE_OBJECT_ANY);
        for (uint32_t i = 0; p && i < p->count_props; ++i) {
            drmModePropertyRes *q = drmModeGetProperty(fd_, p->props[i]);
            // DPMS follows ACTIVE and an atomic commit may not name it.
            if (q && !(q->flags & DRM_MODE_PROP_IMMUTABLE) && std::strcmp(q->name, "DPMS") != 0)
                out.push_back({obj, p->props[i], p->prop_values[i]});
            drmModeFreeProperty(q);
        }
        drmModeFreeObjectProperties(p);
        return out;
    }
    int fd_;
    std::vector<Value> saved_;
};

class Card : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fd = drmOpen(nullptr, kBusId);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The caps come before any listing: without them the kernel hides atomic properties,
        // primary and cursor planes, and writeback connectors. The writeback cap is itself refused
        // unless the atomic one is set.
        ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1), 0);
        ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
        ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0);
        drmModeRes *res = drmModeGetResources(fd);
        ASSERT_TRUE(res);
        crtcs.assign(res->crtcs, res->crtcs + res->count_crtcs);
        for (int i = 0; i < res->count_connectors; ++i) {
            drmModeConnector *c = drmModeGetConnector(fd, res->connectors[i]);
            ASSERT_TRUE(c);
            (c->connector_type == DRM_MODE_CONNECTOR_WRITEBACK ? writebacks : outputs)
                .push_back(c->connector_id);
            drmModeFreeConnector(c);
        }
        drmModeFreeResources(res);
        drmModePlaneRes *pr = drmModeGetPlaneResources(fd);
        ASSERT_TRUE(pr);
        planes.assign(pr->planes, pr->planes + pr->count_planes);
        drmModeFreePlaneResources(pr);
        // Last, so the snapshot covers what the caps reveal.
        saved = std::make_unique<Properties>(fd);
    }
    // What the case set goes back, so that the next case in the same board finds the card
    // as this one did.
    void TearDown() override
    {
        // TearDown also runs after a failed assertion in SetUp, so both the descriptor and the
        // snapshot may be absent.
        if (fd < 0)
            return;
        if (saved) {
            EXPECT_EQ(saved->put_back(), 0);
        }
        // Closed only after the restore, which needs the descriptor; closing also removes the
        // framebuffers created through it.
        drmClose(fd);
    }

    // Maps each property name to its id and current value, immutable ones included, read afresh on
    // each call.
    std::map<std::string, std::pair<uint32_t, uint64_t>> props(uint32_t obj)
    {
        std::map<std::string, std::pair<uint32_t, uint64_t>> out;
        drmModeObjectProperties *p = drmModeObjectGetProperties(fd, obj, DRM_MODE_OBJECT_ANY);
        if (!p)
            return out;
        for (uint32_t i = 0; i < p->count_props; ++i) {
            drmModePropertyRes *q = drmModeGetProperty(fd, p->props[i]);
            out[q->name] = {q->prop_id, p->prop_values[i]};
            drmModeFreeProperty(q);
        }
        drmModeFreeObjectProperties(p);
        return out;
    }
    // A missing name fails the case and yields 0, whereas value() returns 0 for it silently.
    uint32_t prop(uint32_t obj, const char *name)
    {
        auto p = props(obj);
        EXPECT_TRUE(p.count(name)) << name;
        return p[name].first;
    }
    uint64_t value(uint32_t obj, const char *name) { return props(obj)[name].second; }
    uint64_t enum_value(uint32_t obj, const char *name, const char *entry)
    {
        drmModePropertyRes *q = drmModeGetProperty(fd, prop(obj, name));
        // Stays all ones when no entry has the name, so a lookup miss differs from an enum value
        // of 0.
        uint64_t v = ~0ull;
        for (int i = 0; q && i < q->count_enums; ++i)
            if (std::string(q->enums[i].name) == entry)
                v = q->enums[i].value;
        drmModeFreeProperty(q);
        return v;
    }

    // The first mode flagged preferred, or an all-zero mode if there is none.
    drmModeModeInfo preferred(uint32_t conn)
    {
        drmModeConnector *c = drmModeGetConnector(fd, conn);
        drmModeModeInfo m{};
        for (int i = 0; c && i < c->count_modes; ++i)
            if (c->modes[i].type & DRM_MODE_TYPE_PREFERRED) {
                m = c->modes[i];
                break;
            }
        drmModeFreeConnector(c);
        return m;
    }

    struct Dumb {
        uint32_t handle = 0, pitch = 0, fb = 0;
        uint64_t size = 0;
        uint8_t *map = nullptr;
    };
    // Creates, maps and wraps a buffer as a framebuffer. Rows are `pitch` bytes apart, which the
    // driver may pad beyond w * bpp / 8. The handle and framebuffer last until the descriptor
    // closes.
    Dumb dumb(uint32_t w, uint32_t h, uint32_t fourcc, uint32_t bpp = 32)
    {
        Dumb d;
        drm_mode_create_dumb c{};
        c.width = w;
        c.height = h;
        c.bpp = bpp;
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &c), 0);
        d.handle = c.handle;
        d.pitch = c.pitch;
        d.size = c.size;
        // The returned offset is a token for mmap on the card's descriptor, not a position in a
        // file.
        drm_mode_map_dumb m{};
        m.handle = c.handle;
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
        void *p = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(m.offset));
        EXPECT_NE(p, MAP_FAILED) << std::strerror(errno);
        d.map = static_cast<uint8_t *>(p == MAP_FAILED ? nullptr : p);
        // Only the first entry is filled, so `fourcc` must be a single-plane format.
        uint32_t handles[4] = {c.handle}, pitches[4] = {c.pitch}, offsets[4] = {};
        EXPECT_EQ(drmModeAddFB2(fd, w, h, fourcc, handles, pitches, offsets, &d.fb, 0), 0);
        return d;
    }

    // Pairs output `i` with CRTC `i`, so both lists need that index. Routing, activation and mode
    // go in one request since an active CRTC needs all of them. Returns 0 or a negative error.
    int set_mode(int i, const drmModeModeInfo &m)
    {
        uint32_t blob = 0;
        EXPECT_EQ(drmModeCreatePropertyBlob(fd, &m, sizeof m, &blob), 0);
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(r, outputs[static_cast<size_t>(i)],
                                 prop(outputs[static_cast<size_t>(i)], "CRTC_ID"),
                                 crtcs[static_cast<size_t>(i)]);
        drmModeAtomicAddProperty(r, crtcs[static_cast<size_t>(i)],
                                 prop(crtcs[static_cast<size_t>(i)], "ACTIVE"), 1);
        drmModeAtomicAddProperty(r, crtcs[static_cast<size_t>(i)],
                                 prop(crtcs[static_cast<size_t>(i)], "MODE_ID"), blob);
        const int ret = drmModeAtomicCommit(fd, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
        drmModeAtomicFree(r);
        return ret;
    }

    // Only adds to `r`; the caller commits. Source and destination sizes match, so nothing is
    // scaled.
    void place(drmModeAtomicReq *r, uint32_t p, uint32_t crtc, uint32_t fb, int32_t x, int32_t y,
               uint32_t w, uint32_t h)
    {
        // SRC_ values are 16.16 fixed point: a width of 1920 becomes 125829120. CRTC_X and CRTC_Y
        // are signed and sign-extended to 64 bits, so -8 is sent as 0xFFFFFFFFFFFFFFF8 and a plane
        // may start off-screen.
        const std::pair<const char *, uint64_t> kv[] = {
            {"FB_ID", fb},
            {"CRTC_ID", crtc},
            {"SRC_X", 0},
            {"SRC_Y", 0},
            {"SRC_W", uint64_t{w} << 16},
            {"SRC_H", uint64_t{h} << 16},
            {"CRTC_X", static_cast<uint64_t>(int64_t{x})},
            {"CRTC_Y", static_cast<uint64_t>(int64_t{y})},
            {"CRTC_W", w},
            {"CRTC_H", h}};
        for (auto &[n, v] : kv)
            drmModeAtomicAddProperty(r, p, prop(p, n), v);
    }

    // Negative until SetUp opens the card; TearDown relies on that.
    int fd = -1;
    std::vector<uint32_t> crtcs, outputs, writebacks, planes;
    std::unique_ptr<Properties> saved; // the card as the case found it
};

} // namespace drmtest
