// Internal model of the driver: mode objects, properties, atomic state, commits.
#pragma once

#include "compose.h"
#include "device.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace simdrm
{

// Every property the driver knows, by meaning; an object lists the ones it carries.
enum Key : int {
    // planes
    K_TYPE,
    K_FB_ID,
    K_IN_FENCE_FD,
    K_CRTC_ID,
    K_CRTC_X,
    K_CRTC_Y,
    K_CRTC_W,
    K_CRTC_H,
    K_SRC_X,
    K_SRC_Y,
    K_SRC_W,
    K_SRC_H,
    K_IN_FORMATS,
    K_ROTATION,
    K_ZPOS,
    K_ALPHA,
    K_BLEND,
    K_COLOR_ENCODING,
    K_COLOR_RANGE,
    K_PLANE_DEGAMMA_LUT,
    K_PLANE_DEGAMMA_LUT_SIZE,
    K_PLANE_GAMMA_LUT,
    K_PLANE_GAMMA_LUT_SIZE,
    K_PLANE_CTM,
    K_PLANE_CTM_EXT,
    K_VIEWPORT_OUTRECT,
    K_VIEWPORT_TRANS,
    K_LAYER_PROJECTION,
    K_LAYER_QUAD,
    K_SPLINE_COEFF_R,
    K_SPLINE_COEFF_G,
    K_SPLINE_COEFF_B,
    K_VIEWPORT_CLAMP,
    K_IMG_ENHANCEMENT,
    K_CHANNEL_SCALING,
    K_LAYER_SPLIT,
    // CRTCs
    K_ACTIVE,
    K_MODE_ID,
    K_OUT_FENCE_PTR,
    K_VRR_ENABLED,
    K_GAMMA_LUT,
    K_GAMMA_LUT_SIZE,
    K_DEGAMMA_LUT,
    K_DEGAMMA_LUT_SIZE,
    K_CTM,
    K_CTM_EXT,
    K_HDR_FRAMEDATA,
    K_ASSERTIVENESS,
    K_STRENGTH_LIMIT,
    K_DRC,
    K_COPROCESSOR,
    K_SENSOR_BUF_INFO,
    K_PROTECTED_MODE,
    // connectors
    K_EDID,
    K_DPMS,
    K_LINK_STATUS,
    K_NON_DESKTOP,
    K_TILE,
    K_CONN_CRTC_ID,
    K_VRR_CAPABLE,
    K_VARIABLE_REFRESH_RATE,
    K_WRITEBACK_IN_FENCE_ID,
    K_WRITEBACK_FB_ID,
    K_WRITEBACK_OUT_FENCE_PTR,
    K_WRITEBACK_PIXEL_FORMATS,
    K_WB_COLOR_ENCODING,
    K_WB_COLOR_RANGE,
    K_COUNT,
    K_CUSTOM = K_COUNT // a board property the driver only validates and records
};

struct PropDef {
    uint32_t id = 0;
    Key key = K_COUNT;
    std::string name;
    uint32_t flags = 0;           // DRM_MODE_PROP_*
    std::vector<uint64_t> values; // range bounds, enum values or the object type
    std::vector<std::pair<uint64_t, std::string>> enums;
    uint32_t blob_size = 0;  // exact blob size, 0 = any
    uint32_t blob_elem = 0;  // blob is an array of elements of this size
    bool per_commit = false; // not carried into the next commit
    uint64_t initial = 0;
};

struct Blob {
    uint32_t id = 0;
    std::vector<uint8_t> data;
};

struct Gem {
    std::shared_ptr<Memory> mem;
    uint64_t mmap_offset = 0;
};

struct Framebuffer {
    uint32_t id = 0;
    uint32_t width = 0, height = 0, fourcc = 0, flags = 0;
    uint64_t modifier = 0;
    std::array<std::shared_ptr<Gem>, 4> gem;
    std::array<uint32_t, 4> pitches{}, offsets{};
};

enum class Kind { Crtc, Plane, Connector };

struct Object {
    uint32_t id = 0;
    Kind kind = Kind::Crtc;
    uint32_t index = 0; // among objects of its kind
    uint32_t dense = 0; // position in the device's object list
    std::vector<const PropDef *> props;
    std::array<int16_t, K_COUNT> slot;
};

// One complete software (or latched hardware) state of the device.
// The buffer a CRTC's "sensor_buf_info" names, resolved when it was committed.
struct SensorBuffer {
    std::shared_ptr<Memory> memory;
    int32_t fd = -1; // as the committer gave it
    uint32_t offset = 0, element_size = 0, element_num = 0, left_offset = 0, right_offset = 0;
};

struct State {
    std::vector<std::vector<uint64_t>> values; // by dense object index, by property slot
    std::unordered_map<uint32_t, std::shared_ptr<Blob>> blobs;
    std::unordered_map<uint32_t, std::shared_ptr<Framebuffer>> fbs;
    std::unordered_map<uint32_t, SensorBuffer> sensors; // by CRTC index

    uint64_t get(const Object &o, Key k) const
    {
        const int s = o.slot[k];
        return s < 0 ? 0 : values[o.dense][static_cast<size_t>(s)];
    }
    bool has(const Object &o, Key k) const { return o.slot[k] >= 0; }
    void set(const Object &o, Key k, uint64_t v)
    {
        if (o.slot[k] >= 0)
            values[o.dense][static_cast<size_t>(o.slot[k])] = v;
    }
    const Blob *blob(uint64_t id) const
    {
        auto it = blobs.find(static_cast<uint32_t>(id));
        return it == blobs.end() ? nullptr : it->second.get();
    }
    std::shared_ptr<Framebuffer> fb(uint64_t id) const
    {
        auto it = fbs.find(static_cast<uint32_t>(id));
        return it == fbs.end() ? nullptr : it->second;
    }
};
using StatePtr = std::shared_ptr<const State>;

struct PendingEvent {
    std::vector<uint8_t> bytes;
};

struct FileState;

// The lowest free number from 1 among a map's keys, as the kernel's id allocator gives them.
template <class Map> uint32_t lowest_free(const Map &m)
{
    uint32_t id = 1;
    for (auto it = m.lower_bound(1); it != m.end() && it->first == id; ++it)
        ++id;
    return id;
}

// A DRM master: the magics it issued and, for a lease, its lessor and the objects it holds.
struct Master {
    std::map<uint32_t, std::weak_ptr<FileState>> magics; // an authenticated one is kept, empty
    bool unique_set = false;        // GET_UNIQUE is empty until it sets interface 1.1
    std::shared_ptr<Master> lessor; // null: the device's own master
    uint32_t lessee_id = 0;
    std::set<uint32_t> leases;                            // a lessee's objects; empty once revoked
    std::vector<std::weak_ptr<Master>> lessees;           // its own, in creation order
    std::map<uint32_t, std::weak_ptr<Master>> lessee_ids; // the owner's: every lessee below it

    // The device's master this one is (a lessee's) lease of, or itself.
    Master *owner()
    {
        Master *m = this;
        while (m->lessor)
            m = m->lessor.get();
        return m;
    }
    const Master *owner() const { return const_cast<Master *>(this)->owner(); }
};

struct Commit {
    uint64_t serial = 0;
    StatePtr state;
    uint32_t crtcs = 0;   // CRTCs the commit latches on
    uint32_t latched = 0; // done so far
    uint32_t armed = 0;   // switched on, completing at their first vblank
    std::vector<std::shared_ptr<InFence>> in_fences;
    std::vector<std::shared_ptr<OutFence>> present; // by CRTC index, may be null
    std::vector<bool> flip_event;                   // by CRTC index
    uint64_t user_data = 0;
    std::weak_ptr<FileState> file;
    struct Writeback {
        uint32_t crtc = 0;
        std::shared_ptr<Framebuffer> fb;
        std::shared_ptr<OutFence> fence;
    };
    std::vector<Writeback> writeback;
    std::vector<bool> locks; // modeset locks a blocking commit holds, by dense object
    bool done = false;

    // Whether every in-fence had signalled by `at` (CLOCK_MONOTONIC ns).
    bool ready(int64_t at)
    {
        for (auto &f : in_fences) {
            if (!f->signaled())
                return false;
            const int64_t t = f->signal_time_ns();
            if (t && t > at)
                return false;
        }
        return true;
    }
};

struct VblankRequest {
    uint64_t target = 0;
    uint64_t user_data = 0;
    std::weak_ptr<FileState> file;
    bool sequence = false; // CRTC_QUEUE_SEQUENCE: a drm_event_crtc_sequence
};

struct CrtcHw {
    bool active = false;
    int64_t period_ns = 0;
    int64_t next_ns = 0;
    int64_t last_ts = 0;
    uint64_t seq = 0;
    StatePtr shown;
    std::deque<std::shared_ptr<Commit>> queue;
    std::vector<VblankRequest> requests;
    std::string crc_source;
    bool reset = false;     // configuration registers cleared and not programmed since
    bool suspended = false; // ran when the system suspended
};

struct FileState {
    bool atomic = false, universal = false, writeback = false, stereo = false, aspect = false;
    std::map<uint32_t, std::shared_ptr<Gem>> handles;
    uint32_t next_handle = 1;
    std::vector<uint32_t> fbs;                // owned, in creation order
    std::vector<std::shared_ptr<Blob>> blobs; // created here, until destroyed
    std::deque<PendingEvent> events;
    size_t event_space = 4096;
    std::function<void()> notify;
    std::function<bool(const std::vector<uint8_t> &)> sink;
    bool closed = false;
    uint32_t magic = 0;             // GET_MAGIC's token, in its master's magics
    bool authenticated = true;      // opened with CAP_SYS_ADMIN, by a master or by AUTH_MAGIC
    std::shared_ptr<Master> master; // the one it made or the device's when it opened
    bool is_master = false;         // its master is its own (made by it or leased to it)
    bool was_master = false;        // it set its master as the device's
    int opener = 0;                 // the thread that opened it
};

struct Knobs {
    int fail_next_commit = 0; // errno
    uint32_t drop_flip_events = 0;
    int64_t flip_shift_us = 0;
    uint64_t wb_fence_delay_us = 0;
    bool wb_fence_never = false;
    bool ignore_in_fences = false; // commits go ahead without waiting for IN_FENCE_FD
    bool accept_corrupt_modes = false; // no timing, refresh or minimum-clock checks of modes
    uint64_t refuse_cap = 0;
    int refuse_cap_errno = EINVAL;
    bool corrupt_in_formats = false;
    uint32_t fail_blob_nth = 0; // the Nth CREATEPROPBLOB from now fails, 0 none
    int fail_blob_errno = ENOMEM;
    int64_t wb_formats_size = -1; // bytes each WRITEBACK_PIXEL_FORMATS blob keeps, -1 all
    bool refuse_xr = false;       // XR matrices and splines refused, as an older board did
    Faults faults;                // pixel pipeline faults
};

struct WritebackJob {
    StatePtr state;
    uint32_t crtc = 0;
    std::shared_ptr<Framebuffer> fb;
    std::shared_ptr<OutFence> fence;
    uint64_t delay_us = 0;
    bool never = false;
};

struct ConnectorHw {
    bool physical = true;   // the board's (knob-driven) plug state
    int force = 0;          // sysfs status: 0 detect, 1 on, -1 off
    uint32_t edid_blob = 0; // current EDID blob id, 0 none
    std::vector<uint8_t> edid;
    bool connected() const { return force ? force > 0 : physical; }
};

// Readers to wake once the state change that made events readable is complete.
struct Deferred {
    std::vector<std::function<void()>> notifies;
    void run()
    {
        for (auto &n : notifies)
            if (n)
                n();
        notifies.clear();
    }
};

int64_t mono_ns();

} // namespace simdrm
