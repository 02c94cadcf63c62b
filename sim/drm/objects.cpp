// Mode objects and properties built from the board, identity ioctls, object queries,
// property blobs, framebuffers and GEM buffers.
#include "driver.h"

#include <drm.h>
#include <fcntl.h>
#include <drm_fourcc.h>
#include <simafbc/afbc.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace simdrm
{

// Seconds are widened to 64 bits before the multiplication, so the product cannot overflow where
// long has 32 bits. A reading of 5 s and 20 ns gives 5000000020. The monotonic clock does not jump
// when the wall time is set, which is what the DRM_CAP_TIMESTAMP_MONOTONIC value reported by
// ioctl() promises to clients.
int64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// User and driver share one address space here, so a user address is used directly as a pointer.
// Address zero is the one value reported as -EFAULT; another address must really be writable for n
// bytes.
int Kernel::copy_to_user(uint64_t uaddr, const void *src, size_t n)
{
    // The length is tested before the address, so an empty copy succeeds even with a null pointer.
    // Clients that ask just for sizes pass exactly that.
    if (n == 0)
        return 0;
    if (uaddr == 0)
        return -EFAULT;
    std::memcpy(reinterpret_cast<void *>(uaddr), src, n);
    return 0;
}

// The mirror of copy_to_user, with the same order of checks: zero bytes succeed whatever the
// address, then a zero address fails and leaves dst untouched.
int Kernel::copy_from_user(void *dst, uint64_t uaddr, size_t n)
{
    if (n == 0)
        return 0;
    if (uaddr == 0)
        return -EFAULT;
    std::memcpy(dst, reinterpret_cast<const void *>(uaddr), n);
    return 0;
}

// Builds a mode from its timings; clock is in kHz, as in the DRM mode structure. The structure
// starts zeroed, so fields not set here, such as hskew and vscan, stay 0. The blanking positions
// are taken as given and not checked for order.
drm_mode_modeinfo make_mode(uint32_t clock, uint16_t hdisplay, uint16_t hsync_start,
                            uint16_t hsync_end, uint16_t htotal, uint16_t vdisplay,
                            uint16_t vsync_start, uint16_t vsync_end, uint16_t vtotal,
                            uint32_t flags, bool preferred)
{
    drm_mode_modeinfo m{};
    m.clock = clock;
    m.hdisplay = hdisplay;
    m.hsync_start = hsync_start;
    m.hsync_end = hsync_end;
    m.htotal = htotal;
    m.vdisplay = vdisplay;
    m.vsync_start = vsync_start;
    m.vsync_end = vsync_end;
    m.vtotal = vtotal;
    const uint64_t pixels = uint64_t{htotal} * vtotal;
    // Refresh is rounded to the nearest hertz by adding half a frame's pixels before dividing.
    // With clock 148352 and totals 2200 x 1125, pixels is 2475000 and 148352000 / 2475000 is
    // 59.94; the added 1237500 makes the result 60 where plain division would give 59. A zero
    // total gives 0 instead of a division by zero.
    m.vrefresh = pixels ? static_cast<uint32_t>((uint64_t{clock} * 1000 + pixels / 2) / pixels) : 0;
    m.flags = flags;
    m.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    std::snprintf(m.name, sizeof m.name, "%ux%u", hdisplay, vdisplay);
    return m;
}

namespace
{

// Indexed by the DRM_MODE_CONNECTOR_* number, so the order is fixed by the DRM headers: entry 10
// is DP and entry 11 is HDMI-A. connector_name falls back to "Unknown" for numbers past the end.
constexpr const char *kConnectorTypeNames[] = {
    "Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
    "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
    "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB"};

// Private properties whose names the driver knows, with the blob sizes it accepts.
struct KnownProp {
    const char *name;
    Key key;
    // A row of kKnown sets at most one of these. blob_size is the length of a fixed-size blob in
    // bytes, and blob_elem is the size of one entry where the blob is an array of varying length.
    // Zero in both means that no blob size is laid down.
    uint32_t blob_size, blob_elem;
};
// private_prop matches names exactly, including case, so a board has to spell a property as it
// stands here to get its key. A name missing from this table still becomes a property, but under
// K_CUSTOM and without size limits.
constexpr KnownProp kKnown[] = {
    {"PLANE_DEGAMMA_LUT", K_PLANE_DEGAMMA_LUT, 0, sizeof(drm_color_lut)},
    {"PLANE_DEGAMMA_LUT_SIZE", K_PLANE_DEGAMMA_LUT_SIZE, 0, 0},
    {"PLANE_GAMMA_LUT", K_PLANE_GAMMA_LUT, 0, sizeof(drm_color_lut)},
    {"PLANE_GAMMA_LUT_SIZE", K_PLANE_GAMMA_LUT_SIZE, 0, 0},
    {"PLANE_CTM", K_PLANE_CTM, 96, 0},
    {"PLANE_CTM_EXT", K_PLANE_CTM_EXT, 96, 0},
    {"VIEWPORT_OUTRECT", K_VIEWPORT_OUTRECT, 16, 0},
    {"VIEWPORT_TRANS", K_VIEWPORT_TRANS, 64, 0},
    {"LAYER_PROJECTION", K_LAYER_PROJECTION, 64, 0},
    {"LAYER_QUAD", K_LAYER_QUAD, 64, 0},
    {"SPLINE_COEFF_R", K_SPLINE_COEFF_R, 4096, 0},
    {"SPLINE_COEFF_G", K_SPLINE_COEFF_G, 4096, 0},
    {"SPLINE_COEFF_B", K_SPLINE_COEFF_B, 4096, 0},
    {"VIEWPORT_CLAMP", K_VIEWPORT_CLAMP, 0, 0},
    {"img_enhancement", K_IMG_ENHANCEMENT, 0, 0},
    {"channel_scaling", K_CHANNEL_SCALING, 0, 0},
    {"LAYER_SPLIT", K_LAYER_SPLIT, 0, 0},
    {"CTM_EXT", K_CTM_EXT, 96, 0},
    {"hdr_framedata", K_HDR_FRAMEDATA, 26, 0},
    {"assertiveness", K_ASSERTIVENESS, 0, 0},
    {"strength_limit", K_STRENGTH_LIMIT, 0, 0},
    {"drc", K_DRC, 0, 0},
    {"coprocessor", K_COPROCESSOR, 0, 0},
    {"sensor_buf_info", K_SENSOR_BUF_INFO, 24, 0},
    {"PROTECTED_MODE", K_PROTECTED_MODE, 0, 0},
    {"WRITEBACK_IN_FENCE_ID", K_WRITEBACK_IN_FENCE_ID, 0, 0},
    {"variable_refresh_rate", K_VARIABLE_REFRESH_RATE, 0, 0},
};

// Indexed by the numeric value of Kind in object_type, so the entries must stay in the order of
// that enum.
constexpr uint32_t kObjectTypeOf[] = {DRM_MODE_OBJECT_CRTC, DRM_MODE_OBJECT_PLANE,
                                      DRM_MODE_OBJECT_CONNECTOR};

// ptr and room come from the caller, and room counts entries, not bytes. With room 0 the pointer
// is not touched, which is how a first call learns the size. The callers overwrite their count
// field with the full size after this returns, because until then that field still holds the room.
template <typename T> int put_array(Kernel &k, uint64_t ptr, uint32_t room, const std::vector<T> &v)
{
    // The kernel copies as many entries as the caller made room for and reports them all.
    for (size_t i = 0; i < v.size() && i < room; ++i)
        if (int r = k.copy_to_user(ptr + i * sizeof(T), &v[i], sizeof(T)); r)
            return r;
    return 0;
}

// On entry len is the room in the caller's buffer, and on return it is the full length of the
// string. With room 4 and a string of 6 characters, 4 bytes are copied and len becomes 6, so the
// caller can tell it was cut. No terminating NUL is written. On a failed copy len keeps its old
// value.
int copy_string(Kernel &k, uint64_t ptr, __kernel_size_t &len, const std::string &s)
{
    const size_t n = std::min<size_t>(len, s.size());
    if (n && k.copy_to_user(ptr, s.data(), n))
        return -EFAULT;
    len = s.size();
    return 0;
}

} // namespace

// mu refers either to the lock passed in or to the device's own one, and external remembers which,
// because the destructor has to treat the two differently. A lock passed in must outlive the
// device.
Device::Impl::Impl(Board b, Kernel &k, int m, std::mutex *lock)
    : board(std::move(b)), kernel(k), minor(m), mu(lock ? *lock : own_mu), external(lock != nullptr)
{
    // The objects and the first state must be complete before the threads start, since build()
    // fills them without taking the lock.
    build();
    engine = std::thread([this] { engine_loop(); });
    wb_worker = std::thread([this] { wb_loop(); });
}

// When the lock came from outside, the caller must hold it on entry, and it is held again on
// return. It is released in between because joining a thread that waits for that same lock would
// hang.
Device::Impl::~Impl()
{
    // The frame may hold the lock while it tears the device down; the threads need it to end.
    if (external)
        mu.unlock();
    {
        // The flag is set under the lock so that a thread which has just tested it and is about to
        // wait cannot miss the notification that follows.
        std::lock_guard lk(mu);
        stopping = true;
    }
    // The two threads have a condition variable each, so both need waking before the joins.
    cv.notify_all();
    wb_cv.notify_all();
    engine.join();
    wb_worker.join();
    if (external)
        mu.lock();
}

// Turns a board's description of a property into a PropDef. It makes a new definition with a new
// id on each call, so two planes that list the same private property get two property ids, and
// clients must look the id up per object.
PropDef *Device::Impl::private_prop(const PropDesc &d)
{
    // Indexed by the numeric value of PropDesc::Type, so this list and that enum must keep the
    // same order.
    static constexpr uint32_t kFlags[] = {DRM_MODE_PROP_RANGE, DRM_MODE_PROP_SIGNED_RANGE,
                                          DRM_MODE_PROP_ENUM,  DRM_MODE_PROP_BITMASK,
                                          DRM_MODE_PROP_BLOB,  DRM_MODE_PROP_OBJECT};
    uint32_t flags = kFlags[static_cast<int>(d.type)];
    if (d.immutable)
        flags |= DRM_MODE_PROP_IMMUTABLE;
    if (d.atomic)
        flags |= DRM_MODE_PROP_ATOMIC;
    std::vector<uint64_t> values;
    std::vector<std::pair<uint64_t, std::string>> enums;
    // The values list means different things by type: the two limits for a range, or the accepted
    // object type for an object property. For enums and bitmasks it stays empty here and add_prop
    // fills it from the entries. Negative limits of a signed range are stored as their 64-bit
    // two's complement pattern.
    if (d.type == PropDesc::Type::Range || d.type == PropDesc::Type::SignedRange)
        values = {static_cast<uint64_t>(d.min), static_cast<uint64_t>(d.max)};
    else if (d.type == PropDesc::Type::Object)
        values = {DRM_MODE_OBJECT_FB};
    for (auto &[name, v] : d.entries)
        enums.emplace_back(v, name);
    Key key = K_CUSTOM;
    uint32_t size = 0, elem = 0;
    for (const KnownProp &k : kKnown)
        if (d.name == k.name) {
            key = k.key;
            size = k.blob_size;
            elem = k.blob_elem;
        }
    PropDef *p = add_prop(key, d.name, flags, std::move(values), std::move(enums));
    p->blob_size = size;
    p->blob_elem = elem;
    p->initial = d.value;
    // This fence applies to one commit, so the board's own starting value is replaced by -1, the
    // value for no fence. read_value reports the same -1 for it.
    if (key == K_WRITEBACK_IN_FENCE_ID) {
        p->per_commit = true;
        p->initial = static_cast<uint64_t>(-1);
    }
    return p;
}

// Registers a property under the next id of the counter that objects, encoders, blobs and
// framebuffers also draw from, so an id names one thing across these kinds. The returned pointer
// stays valid as props grows, because the vector owns the definitions through unique_ptr and moves
// just the owners.
PropDef *Device::Impl::add_prop(Key key, std::string name, uint32_t flags,
                                std::vector<uint64_t> values,
                                std::vector<std::pair<uint64_t, std::string>> enums)
{
    auto p = std::make_unique<PropDef>();
    p->id = next_id++;
    p->key = key;
    p->name = std::move(name);
    p->flags = flags;
    p->enums = std::move(enums);
    // Enum properties usually pass no values; the list is then the numbers of the entries, in the
    // same order. The loop reads p->enums because the parameter has already been moved from.
    if (values.empty())
        for (auto &e : p->enums)
            values.push_back(e.first);
    p->values = std::move(values);
    PropDef *raw = p.get();
    prop_by_id[raw->id] = raw;
    props.push_back(std::move(p));
    return raw;
}

// Adds a property to an object and its starting value to the current state. The two lists must
// grow together: position n in o.props and position n in sw->values[o.dense] belong to the same
// property.
void Device::Impl::attach(Object &o, const PropDef *p, uint64_t value)
{
    // The slot is the position the property is about to take, so it has to be recorded before the
    // push. Keys from K_COUNT up have no slot. Attaching the same key twice would leave the slot
    // pointing at the later one.
    if (p->key < K_COUNT)
        o.slot[p->key] = static_cast<int16_t>(o.props.size());
    o.props.push_back(p);
    sw->values[o.dense].push_back(value);
}

// The registry holds weak references, so the returned pointer is what keeps the blob alive; a
// caller that drops it makes the id unknown to find_blob.
std::shared_ptr<Blob> Device::Impl::new_blob(std::vector<uint8_t> data)
{
    // Entries of blobs no one holds any more go once the registry has doubled since.
    if (blobs.size() >= 2 * blobs_swept + 64) {
        // Sweeping at twice the size left by the last sweep, plus 64, keeps the cost per new blob
        // constant on average. The first sweep comes at 64 entries if blobs_swept starts at 0; if
        // 40 survive, the next comes at 144.
        std::erase_if(blobs, [](const auto &e) { return e.second.expired(); });
        blobs_swept = blobs.size();
    }
    auto b = std::make_shared<Blob>();
    b->id = next_id++;
    b->data = std::move(data);
    blobs[b->id] = b;
    return b;
}

// Property values are 64 bits wide while ids have 32. Without the range test, 0x100000001 would be
// cut to 1 and find an unrelated blob. An id whose blob has expired gives null, just like an
// unknown id.
std::shared_ptr<Blob> Device::Impl::find_blob(uint64_t id) const
{
    auto it = id > UINT32_MAX ? blobs.end() : blobs.find(static_cast<uint32_t>(id));
    return it == blobs.end() ? nullptr : it->second.lock();
}

// Creates a blob that belongs to the driver and not to a client file. The entry in driver_blobs
// keeps it alive until that entry is erased, as refresh_connector does for a replaced EDID.
uint32_t Device::Impl::driver_blob(std::vector<uint8_t> data)
{
    auto b = new_blob(std::move(data));
    driver_blobs[b->id] = b;
    return b->id;
}

// A format listed in several groups appears once, at its first position. The order matters,
// because in_formats_data numbers its mask bits by position in this list.
std::vector<uint32_t> PlaneDesc::formats() const
{
    std::vector<uint32_t> out;
    for (const FormatGroup &g : groups)
        for (uint32_t f : g.formats)
            if (std::find(out.begin(), out.end(), f) == out.end())
                out.push_back(f);
    return out;
}

// Format and modifier must occur in the same group. If one group pairs XRGB8888 with linear and
// another pairs NV12 with an AFBC modifier, XRGB8888 with that AFBC modifier is refused although
// both appear on the plane.
bool PlaneDesc::takes(uint32_t fourcc, uint64_t modifier) const
{
    for (const FormatGroup &g : groups)
        if (std::find(g.formats.begin(), g.formats.end(), fourcc) != g.formats.end() &&
            std::find(g.modifiers.begin(), g.modifiers.end(), modifier) != g.modifiers.end())
            return true;
    return false;
}

std::vector<uint8_t> Device::Impl::in_formats_data(const PlaneDesc &p, bool corrupt) const
{
    // drm_format_modifier_blob: header, fourcc array, then 24-byte modifier records whose
    // bit masks select formats from the array (starting at `offset`).
    const std::vector<uint32_t> fmts = p.formats();
    // Modifiers are listed once each, in order of first appearance, even when several groups share
    // them. A modifier's record then collects the formats from all its groups through takes().
    std::vector<uint64_t> order;
    for (const FormatGroup &g : p.groups)
        for (uint64_t m : g.modifiers)
            if (std::find(order.begin(), order.end(), m) == order.end())
                order.push_back(m);
    std::vector<drm_format_modifier> mods;
    // One record covers 64 formats, so a longer list needs several records for a modifier. With 70
    // formats, the format at index 65 goes into the record with offset 64, as bit 1. Records with
    // an empty mask are left out.
    for (uint64_t m : order)
        for (uint32_t base = 0; base < fmts.size(); base += 64) {
            drm_format_modifier r{};
            r.offset = base;
            r.modifier = m;
            for (uint32_t i = base; i < fmts.size() && i < base + 64; ++i)
                if (p.takes(fmts[i], m))
                    r.formats |= uint64_t{1} << (i - base);
            if (r.formats)
                mods.push_back(r);
        }
    drm_format_modifier_blob h{};
    h.version = FORMAT_BLOB_CURRENT;
    h.count_formats = static_cast<uint32_t>(fmts.size());
    h.formats_offset = sizeof h;
    h.count_modifiers = static_cast<uint32_t>(mods.size());
    // The modifier records hold 64-bit fields, so their start is rounded up to a multiple of 8.
    // With 3 formats the 24-byte header and 12 bytes of codes end at 36, and the records begin at
    // 40.
    h.modifiers_offset = static_cast<uint32_t>(sizeof h + fmts.size() * 4 + 7) & ~7u;
    std::vector<uint8_t> out(h.modifiers_offset + mods.size() * sizeof(drm_format_modifier));
    std::memcpy(out.data() + sizeof h, fmts.data(), fmts.size() * 4);
    std::memcpy(out.data() + h.modifiers_offset, mods.data(),
                mods.size() * sizeof(drm_format_modifier));
    // The header is changed after the body has been laid out with the true sizes and just before
    // it is copied in, so the blob keeps its real length and the wrong numbers appear in the
    // header alone.
    if (corrupt) {
        // Counts and offsets that point far past the end of the blob.
        h.count_formats += 1000;
        h.modifiers_offset += 1u << 20;
    }
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

// Runs once from the constructor. Shared property definitions come first, since attach() needs
// them; then CRTCs, planes and connectors are created in that order, each with its starting
// values. The blob references and the per-CRTC hardware state come last because they need the
// finished state.
void Device::Impl::build()
{
    sw = std::make_shared<State>();
    // new_object returns a reference into this vector, and it is used while properties are
    // attached. The reservation counts the CRTCs twice, because each may add a writeback
    // connector; without enough room a later push could move the objects.
    objects.reserve(board.crtcs.size() + board.planes.size() + board.connectors.size() +
                    board.crtcs.size());
    // Properties with this flag are hidden by props_out from clients that have not enabled the
    // atomic capability. Those defined without it, such as rotation, zpos and alpha, are visible
    // to older clients too.
    constexpr uint32_t A = DRM_MODE_PROP_ATOMIC;
    // Without a limit from the board, the highest zpos is the number of planes minus one: 4 planes
    // give 0 to 3. The inner maximum keeps a board without planes from wrapping below zero.
    const uint32_t zmax = board.zpos_max
                              ? board.zpos_max
                              : static_cast<uint32_t>(std::max<size_t>(board.planes.size(), 1) - 1);
    const std::vector<std::pair<uint64_t, std::string>> encodings = {
        {0, "ITU-R BT.601 YCbCr"}, {1, "ITU-R BT.709 YCbCr"}, {2, "ITU-R BT.2020 YCbCr"}};
    const std::vector<std::pair<uint64_t, std::string>> ranges = {{0, "YCbCr limited range"},
                                                                  {1, "YCbCr full range"}};

    // Plane properties.
    auto *p_type = add_prop(
        K_TYPE, "type", DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_ENUM, {},
        {{kPlaneOverlay, "Overlay"}, {kPlanePrimary, "Primary"}, {kPlaneCursor, "Cursor"}});
    auto *p_fb = add_prop(K_FB_ID, "FB_ID", A | DRM_MODE_PROP_OBJECT, {DRM_MODE_OBJECT_FB});
    auto *p_infence = add_prop(K_IN_FENCE_FD, "IN_FENCE_FD", A | DRM_MODE_PROP_SIGNED_RANGE,
                               {static_cast<uint64_t>(-1), INT32_MAX});
    // A per-commit value is not read back from the state: read_value answers -1 for the input
    // fences and 0 for the others.
    p_infence->per_commit = true;
    p_infence->initial = static_cast<uint64_t>(-1);
    auto *p_crtc = add_prop(K_CRTC_ID, "CRTC_ID", A | DRM_MODE_PROP_OBJECT, {DRM_MODE_OBJECT_CRTC});
    // INT_MIN goes through int64_t so that it is sign-extended to 0xffffffff80000000, the form in
    // which a signed range holds a negative limit.
    const std::vector<uint64_t> srange = {static_cast<uint64_t>(int64_t{INT_MIN}), INT_MAX};
    auto *p_cx = add_prop(K_CRTC_X, "CRTC_X", A | DRM_MODE_PROP_SIGNED_RANGE, srange);
    auto *p_cy = add_prop(K_CRTC_Y, "CRTC_Y", A | DRM_MODE_PROP_SIGNED_RANGE, srange);
    auto *p_cw = add_prop(K_CRTC_W, "CRTC_W", A | DRM_MODE_PROP_RANGE, {0, INT_MAX});
    auto *p_ch = add_prop(K_CRTC_H, "CRTC_H", A | DRM_MODE_PROP_RANGE, {0, INT_MAX});
    // Source coordinates are 16.16 fixed point, so the full 32 bits are in use; the CRTC
    // coordinates above are whole pixels.
    auto *p_sx = add_prop(K_SRC_X, "SRC_X", A | DRM_MODE_PROP_RANGE, {0, UINT_MAX});
    auto *p_sy = add_prop(K_SRC_Y, "SRC_Y", A | DRM_MODE_PROP_RANGE, {0, UINT_MAX});
    auto *p_sw = add_prop(K_SRC_W, "SRC_W", A | DRM_MODE_PROP_RANGE, {0, UINT_MAX});
    auto *p_sh = add_prop(K_SRC_H, "SRC_H", A | DRM_MODE_PROP_RANGE, {0, UINT_MAX});
    auto *p_inf =
        add_prop(K_IN_FORMATS, "IN_FORMATS", DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_BLOB);
    // The numbers are bit positions, as a bitmask property lists them, whereas the property's
    // value is a mask. The starting value DRM_MODE_ROTATE_0 is therefore bit 0 set, that is 1.
    auto *p_rot = add_prop(K_ROTATION, "rotation", DRM_MODE_PROP_BITMASK, {},
                           {{0, "rotate-0"},
                            {1, "rotate-90"},
                            {2, "rotate-180"},
                            {3, "rotate-270"},
                            {4, "reflect-x"},
                            {5, "reflect-y"}});
    auto *p_zpos = add_prop(K_ZPOS, "zpos", DRM_MODE_PROP_RANGE, {0, zmax});
    auto *p_alpha = add_prop(K_ALPHA, "alpha", DRM_MODE_PROP_RANGE, {0, 0xffff});
    auto *p_blend = add_prop(
        K_BLEND, "pixel blend mode", DRM_MODE_PROP_ENUM, {},
        {{kBlendNone, "None"}, {kBlendPremulti, "Pre-multiplied"}, {kBlendCoverage, "Coverage"}});
    auto *p_enc = add_prop(K_COLOR_ENCODING, "COLOR_ENCODING", DRM_MODE_PROP_ENUM, {}, encodings);
    auto *p_rng = add_prop(K_COLOR_RANGE, "COLOR_RANGE", DRM_MODE_PROP_ENUM, {}, ranges);
    // CRTC properties.
    auto *c_active = add_prop(K_ACTIVE, "ACTIVE", A | DRM_MODE_PROP_RANGE, {0, 1});
    auto *c_mode = add_prop(K_MODE_ID, "MODE_ID", A | DRM_MODE_PROP_BLOB);
    // mode_of makes the same demand when it reads the blob: exactly one drm_mode_modeinfo.
    c_mode->blob_size = sizeof(drm_mode_modeinfo);
    auto *c_outf =
        add_prop(K_OUT_FENCE_PTR, "OUT_FENCE_PTR", A | DRM_MODE_PROP_RANGE, {0, UINT64_MAX});
    c_outf->per_commit = true;
    auto *c_vrr = add_prop(K_VRR_ENABLED, "VRR_ENABLED", DRM_MODE_PROP_RANGE, {0, 1});
    auto *c_gamma = add_prop(K_GAMMA_LUT, "GAMMA_LUT", DRM_MODE_PROP_BLOB);
    c_gamma->blob_elem = sizeof(drm_color_lut);
    auto *c_gsize = add_prop(K_GAMMA_LUT_SIZE, "GAMMA_LUT_SIZE",
                             DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_RANGE, {0, UINT_MAX});
    auto *c_degamma = add_prop(K_DEGAMMA_LUT, "DEGAMMA_LUT", DRM_MODE_PROP_BLOB);
    c_degamma->blob_elem = sizeof(drm_color_lut);
    auto *c_dsize = add_prop(K_DEGAMMA_LUT_SIZE, "DEGAMMA_LUT_SIZE",
                             DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_RANGE, {0, UINT_MAX});
    auto *c_ctm = add_prop(K_CTM, "CTM", DRM_MODE_PROP_BLOB);
    c_ctm->blob_size = sizeof(drm_color_ctm);
    // Connector properties.
    auto *n_edid = add_prop(K_EDID, "EDID", DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_BLOB);
    auto *n_dpms = add_prop(K_DPMS, "DPMS", DRM_MODE_PROP_ENUM, {},
                            {{DRM_MODE_DPMS_ON, "On"},
                             {DRM_MODE_DPMS_STANDBY, "Standby"},
                             {DRM_MODE_DPMS_SUSPEND, "Suspend"},
                             {DRM_MODE_DPMS_OFF, "Off"}});
    auto *n_link =
        add_prop(K_LINK_STATUS, "link-status", DRM_MODE_PROP_ENUM, {},
                 {{DRM_MODE_LINK_STATUS_GOOD, "Good"}, {DRM_MODE_LINK_STATUS_BAD, "Bad"}});
    auto *n_nd = add_prop(K_NON_DESKTOP, "non-desktop",
                          DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_RANGE, {0, 1});
    auto *n_tile = add_prop(K_TILE, "TILE", DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_BLOB);
    // Connectors and planes both have a property called CRTC_ID. The separate key lets code ask
    // for the connector's binding without confusing the two, and each has its own property id. The
    // writeback colour properties below follow the same pattern.
    auto *n_crtc =
        add_prop(K_CONN_CRTC_ID, "CRTC_ID", A | DRM_MODE_PROP_OBJECT, {DRM_MODE_OBJECT_CRTC});
    auto *n_vrrcap = add_prop(K_VRR_CAPABLE, "vrr_capable",
                              DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_RANGE, {0, 1});
    auto *w_fb = add_prop(K_WRITEBACK_FB_ID, "WRITEBACK_FB_ID", A | DRM_MODE_PROP_OBJECT,
                          {DRM_MODE_OBJECT_FB});
    w_fb->per_commit = true;
    auto *w_outf = add_prop(K_WRITEBACK_OUT_FENCE_PTR, "WRITEBACK_OUT_FENCE_PTR",
                            A | DRM_MODE_PROP_RANGE, {0, UINT64_MAX});
    w_outf->per_commit = true;
    auto *w_fmts = add_prop(K_WRITEBACK_PIXEL_FORMATS, "WRITEBACK_PIXEL_FORMATS",
                            DRM_MODE_PROP_IMMUTABLE | DRM_MODE_PROP_BLOB);
    auto *w_enc =
        add_prop(K_WB_COLOR_ENCODING, "COLOR_ENCODING", DRM_MODE_PROP_ENUM, {}, encodings);
    auto *w_rng = add_prop(K_WB_COLOR_RANGE, "COLOR_RANGE", DRM_MODE_PROP_ENUM, {}, ranges);

    // The objects.
    const auto new_object = [&](Kind kind, uint32_t index) -> Object & {
        Object o;
        o.id = next_id++;
        o.kind = kind;
        o.index = index;
        o.dense = static_cast<uint32_t>(objects.size());
        // A slot of -1 means the object lacks that property; attach() fills in the positions of
        // those it has.
        o.slot.fill(-1);
        objects.push_back(o);
        sw->values.emplace_back();
        return objects.back();
    };
    // The board's own properties go after the standard ones. Their starting value comes from the
    // definition and not from the description, since private_prop may have replaced it.
    const auto attach_private = [&](Object &o, const std::vector<PropDesc> &list) {
        for (const PropDesc &d : list) {
            const PropDef *p = private_prop(d);
            attach(o, p, p->initial);
        }
    };

    const uint32_t n_crtcs = static_cast<uint32_t>(board.crtcs.size());
    for (uint32_t i = 0; i < n_crtcs; ++i) {
        const CrtcDesc &d = board.crtcs[i];
        Object &o = new_object(Kind::Crtc, i);
        crtc_obj.push_back(o.dense);
        attach(o, c_active, 0);
        attach(o, c_mode, 0);
        attach(o, c_outf, 0);
        attach(o, c_vrr, 0);
        attach(o, c_degamma, 0);
        attach(o, c_dsize, d.degamma_lut_size);
        attach(o, c_ctm, 0);
        attach(o, c_gamma, 0);
        attach(o, c_gsize, d.gamma_lut_size);
        attach_private(o, d.props);
    }
    // -1 marks a CRTC that no primary plane can reach; get_crtc then reports no framebuffer for
    // it.
    primary_plane.assign(n_crtcs, -1);
    for (uint32_t i = 0; i < board.planes.size(); ++i) {
        const PlaneDesc &d = board.planes[i];
        Object &o = new_object(Kind::Plane, i);
        plane_obj.push_back(o.dense);
        // The blob is made before the property is attached because the property's value is the
        // blob's id.
        in_formats_blob.push_back(driver_blob(in_formats_data(d, false)));
        attach(o, p_type, d.type);
        attach(o, p_fb, 0);
        attach(o, p_infence, p_infence->initial);
        attach(o, p_crtc, 0);
        attach(o, p_cx, 0);
        attach(o, p_cy, 0);
        attach(o, p_cw, 0);
        attach(o, p_ch, 0);
        attach(o, p_sx, 0);
        attach(o, p_sy, 0);
        attach(o, p_sw, 0);
        attach(o, p_sh, 0);
        attach(o, p_inf, in_formats_blob.back());
        if (d.rotation)
            attach(o, p_rot, DRM_MODE_ROTATE_0);
        // Planes start stacked in board order: plane 0 at the bottom with zpos 0, plane 1 at 1,
        // and so on. Where the board sets a lower limit, the remaining planes share the top value.
        attach(o, p_zpos, std::min(i, zmax));
        attach(o, p_alpha, 0xffff);
        attach(o, p_blend, kBlendPremulti);
        if (d.color_encoding) {
            attach(o, p_enc, 0);
            attach(o, p_rng, 0);
        }
        attach_private(o, d.props);
        // Each CRTC takes the first primary plane in board order whose mask includes it. A plane
        // with mask 0b11 thus becomes the primary of CRTCs 0 and 1, unless an earlier plane has
        // already been chosen for one of them.
        if (d.type == kPlanePrimary)
            for (uint32_t c = 0; c < n_crtcs; ++c)
                if ((d.possible_crtcs >> c & 1) && primary_plane[c] < 0)
                    primary_plane[c] = static_cast<int>(i);
        layer_split.push_back(false);
    }

    // Board connectors, then the CRTCs' writeback connectors.
    conns = board.connectors;
    // Kept parallel to conns: -1 for a connector from the board, or the index of the CRTC a
    // writeback connector captures. wb_formats_data relies on it to find the format list.
    conn_wb_crtc.assign(conns.size(), -1);
    for (uint32_t c = 0; c < n_crtcs; ++c) {
        if (!board.crtcs[c].writeback)
            continue;
        ConnectorDesc w;
        w.type = DRM_MODE_CONNECTOR_WRITEBACK;
        // A writeback connector can be bound to its own CRTC alone, so its mask has that single
        // bit: CRTC 2 gives 0b100.
        w.possible_crtcs = 1u << c;
        w.connected = false;
        w.min_pixel_clock = 0;
        w.props = board.crtcs[c].writeback_props;
        conns.push_back(w);
        conn_wb_crtc.push_back(static_cast<int>(c));
    }
    scaling_split.assign(n_crtcs, false);
    // Connectors are numbered per type from 1 in the order of conns, so two HDMI-A connectors and
    // one DP become HDMI-A-1, HDMI-A-2 and DP-1. Encoder i is created for connector i, and the
    // lookups elsewhere depend on that matching index.
    std::vector<uint32_t> per_type(32, 0);
    for (uint32_t i = 0; i < conns.size(); ++i) {
        encoder_ids.push_back(next_id++);
        conn_type_id.push_back(++per_type[conns[i].type % 32]);
    }
    wb_formats_blob.assign(conns.size(), 0);
    for (uint32_t i = 0; i < conns.size(); ++i) {
        const ConnectorDesc &d = conns[i];
        Object &o = new_object(Kind::Connector, i);
        conn_obj.push_back(o.dense);
        ConnectorHw h;
        h.physical = d.connected;
        h.edid = d.edid;
        // This entry must be in place before refresh_connector runs below, as that function reads
        // and updates conn_hw[i].
        conn_hw.push_back(h);
        if (d.type == DRM_MODE_CONNECTOR_WRITEBACK) {
            std::vector<uint8_t> blob = wb_formats_data(i);
            // An empty format list gets no blob, and the property then holds 0, the value for no
            // blob.
            wb_formats_blob[i] = blob.empty() ? 0 : driver_blob(std::move(blob));
            attach(o, n_crtc, 0);
            attach(o, w_fb, 0);
            attach(o, w_outf, 0);
            attach(o, w_fmts, wb_formats_blob[i]);
            attach(o, w_enc, 0);
            attach(o, w_rng, 0);
            attach_private(o, d.props);
            continue;
        }
        attach(o, n_edid, 0);
        attach(o, n_dpms, DRM_MODE_DPMS_OFF);
        attach(o, n_link, DRM_MODE_LINK_STATUS_GOOD);
        attach(o, n_nd, 0);
        attach(o, n_tile, 0);
        attach(o, n_crtc, 0);
        // The standard vrr_capable property appears just on connectors whose board description
        // carries the private property variable_refresh_rate; its presence counts, not its value.
        if (std::any_of(d.props.begin(), d.props.end(),
                        [](const PropDesc &p) { return p.name == "variable_refresh_rate"; }))
            attach(o, n_vrrcap, 1);
        attach_private(o, d.props);
        // This fills in the EDID attached as 0 above, without a uevent. It replaces sw by a new
        // state, so no reference to the old state may be held across the call; new_object and
        // attach read sw afresh each time.
        refresh_connector(i, false);
    }
    // The values were written directly, blob ids included, so the references that go with them are
    // gathered once the objects are complete. The hardware entries then begin by showing this same
    // state.
    collect_refs(*sw);
    hw.resize(n_crtcs);
    for (auto &h : hw)
        h.shown = sw;
}

const Object *Device::Impl::find_object(uint32_t id) const
{
    for (const Object &o : objects)
        if (o.id == id)
            return &o;
    return nullptr;
}

// Returns 0 for an id that names nothing. The order of the tests does not affect the answer,
// because the kinds share one id counter. Blobs are looked up through find_blob, so one that has
// expired counts as nothing.
uint32_t Device::Impl::object_type(uint32_t id) const
{
    if (const Object *o = find_object(id))
        return kObjectTypeOf[static_cast<int>(o->kind)];
    if (std::find(encoder_ids.begin(), encoder_ids.end(), id) != encoder_ids.end())
        return DRM_MODE_OBJECT_ENCODER;
    if (prop_by_id.count(id))
        return DRM_MODE_OBJECT_PROPERTY;
    if (find_blob(id))
        return DRM_MODE_OBJECT_BLOB;
    if (fbs.count(id))
        return DRM_MODE_OBJECT_FB;
    return 0;
}

// The error tells the cases apart: -ENOENT for an unknown id, a type other than the one asked for,
// or an object outside the caller's lease; -EINVAL for an id that exists but carries no
// properties, such as an encoder or a framebuffer. On success out is not null.
int Device::Impl::lookup_props_object(const FileState &f, uint32_t id, uint32_t type,
                                      const Object **out) const
{
    const uint32_t t = object_type(id);
    if (!t || (type != DRM_MODE_OBJECT_ANY && type != t))
        return -ENOENT;
    // The objects with properties are the ones a lease holds; a lessee sees only its own.
    const Object *o = find_object(id);
    if (o && !lease_held(f, o->id))
        return -ENOENT;
    *out = o;
    return o ? 0 : -EINVAL;
}

// Takes the 64-bit form in which CRTC_ID values are stored. -1 means the id names no CRTC, and
// callers test for it before using the result as an index.
int Device::Impl::crtc_index_of(uint64_t id) const
{
    for (uint32_t i = 0; i < crtc_obj.size(); ++i)
        if (crtc(i).id == id)
            return static_cast<int>(i);
    return -1;
}

std::string Device::Impl::connector_name(uint32_t i) const
{
    const uint32_t t = conns[i].type;
    const char *n = t < std::size(kConnectorTypeNames) ? kConnectorTypeNames[t] : "Unknown";
    return std::string(n) + "-" + std::to_string(conn_type_id[i]);
}

// The formats of writeback connector `i` as its blob holds them, cut to the
// `writeback_formats_size` knob's length.
std::vector<uint8_t> Device::Impl::wb_formats_data(uint32_t i) const
{
    // This may be called just for writeback connectors, since for others the CRTC index is -1.
    const auto &fmts = board.crtcs[static_cast<size_t>(conn_wb_crtc[i])].writeback_formats;
    std::vector<uint8_t> d(fmts.size() * 4);
    if (!d.empty())
        std::memcpy(d.data(), fmts.data(), d.size());
    // A negative knob leaves the data whole. The limit is in bytes, so it can end in the middle of
    // a format code: 2 formats make 8 bytes, and a knob of 6 keeps one code and a half. A limit
    // above the real length changes nothing.
    if (knobs.wb_formats_size >= 0 && static_cast<uint64_t>(knobs.wb_formats_size) < d.size())
        d.resize(static_cast<size_t>(knobs.wb_formats_size));
    return d;
}

// Re-reads a connector's plug state into its EDID property, as a probe would, and
// announces the change the way the kernel's hot-plug helper does.
void Device::Impl::refresh_connector(uint32_t i, bool send_uevent)
{
    ConnectorHw &h = conn_hw[i];
    const Object &o = conn(i);
    // Connectors without an EDID property, such as the writeback ones, skip the state change but
    // can still send the uevent.
    if (sw->has(o, K_EDID)) {
        uint32_t want = 0;
        // An unplugged connector, or one without EDID data, shows 0. Its last blob stays in
        // driver_blobs, so plugging the same display in again brings back the same blob id; a new
        // id is made when the bytes differ.
        if (h.connected() && !h.edid.empty()) {
            auto it = driver_blobs.find(h.edid_blob);
            if (it == driver_blobs.end() || it->second->data != h.edid) {
                // The driver lets go of the old EDID; states that show it keep it.
                driver_blobs.erase(h.edid_blob);
                h.edid_blob = driver_blob(h.edid);
            }
            want = h.edid_blob;
        }
        // Immutable to user space, but the driver replaces it on every probe.
        auto next = duplicate(*sw);
        // The change goes into a duplicate that then takes the place of sw, so a holder of the
        // former state, such as a CRTC's shown state, goes on seeing the EDID it had.
        next->set(o, K_EDID, want);
        collect_refs(*next);
        sw = next;
    }
    if (!send_uevent)
        return;
    // Without a path from the board, the path is formed from its bus id. For minor 0 and a bus id
    // of "x" it is /devices/platform/x/drm/card0.
    const std::string devpath =
        (board.devpath.empty() ? "/devices/platform/" + board.bus_id : board.devpath) +
        "/drm/card" + std::to_string(minor);
    kernel.uevent("change", devpath,
                  {"SUBSYSTEM=drm", "HOTPLUG=1", "CONNECTOR=" + std::to_string(o.id), "MAJOR=226",
                   "MINOR=" + std::to_string(minor), "DEVNAME=dri/card" + std::to_string(minor),
                   "DEVTYPE=drm_minor"});
}

// Clients without the universal planes capability see overlay planes alone; primary and cursor
// planes are hidden from them in the plane list, in get_plane and in property queries.
bool Device::Impl::plane_visible(const FileState &f, uint32_t i) const
{
    return f.universal || board.planes[i].type == kPlaneOverlay;
}

uint64_t Device::Impl::read_value(const State &s, const Object &o, const PropDef &p) const
{
    // One-shot values read back as the kernel reports them.
    if (p.key == K_IN_FENCE_FD || p.key == K_WRITEBACK_IN_FENCE_ID)
        return static_cast<uint64_t>(-1);
    if (p.per_commit)
        return 0;
    // DPMS follows the CRTC: On while it runs, Off otherwise.
    if (p.key == K_DPMS) {
        // An unbound connector has CRTC_ID 0, which is no CRTC's id, so the index is -1 and DPMS
        // reads Off. The value attached in build() is thus not what clients get to see.
        const int c = crtc_index_of(s.get(o, K_CONN_CRTC_ID));
        return c >= 0 && s.get(crtc(static_cast<uint32_t>(c)), K_ACTIVE) ? DRM_MODE_DPMS_ON
                                                                          : DRM_MODE_DPMS_OFF;
    }
    return s.get(o, p.key);
}

// On entry count is the room in both arrays, and on success it is the number of properties this
// client may see. Entries beyond the room are counted but not copied: with room 2 and 5 visible
// properties, two pairs are written and count becomes 5. On -EFAULT count is unchanged.
int Device::Impl::props_out(FileState &f, const Object &o, uint64_t ids_ptr, uint64_t values_ptr,
                            uint32_t &count)
{
    uint32_t n = 0;
    for (const PropDef *p : o.props) {
        // Skipped before n advances, so the arrays have no gaps and the count leaves hidden
        // properties out.
        if ((p->flags & DRM_MODE_PROP_ATOMIC) && !f.atomic)
            continue;
        if (count > n) {
            const uint64_t v = read_value(*sw, o, *p);
            if (kernel.copy_to_user(ids_ptr + n * 4, &p->id, 4) ||
                kernel.copy_to_user(values_ptr + n * 8, &v, 8))
                return -EFAULT;
        }
        ++n;
    }
    count = n;
    return 0;
}

int Device::Impl::get_resources(FileState &f, drm_mode_card_res &r)
{
    // The framebuffers listed are those the calling file created, while CRTCs and connectors are
    // filtered by its lease.
    std::vector<uint32_t> fb_ids(f.fbs.begin(), f.fbs.end()), crtcs, conn_ids, enc_ids;
    for (uint32_t i = 0; i < crtc_obj.size(); ++i)
        if (lease_held(f, crtc(i).id))
            crtcs.push_back(crtc(i).id);
    for (uint32_t i = 0; i < conn_obj.size(); ++i) {
        // Encoders are added before the filter, so the list covers those of connectors the client
        // cannot see. get_encoder masks the CRTCs in its answer instead.
        enc_ids.push_back(encoder_ids[i]);
        if ((conns[i].type == DRM_MODE_CONNECTOR_WRITEBACK && !f.writeback) ||
            !lease_held(f, conn(i).id))
            continue;
        conn_ids.push_back(conn(i).id);
    }
    // The count fields still hold the caller's room here. They are overwritten after the four
    // copies, so an -EFAULT on the way leaves them as they came.
    if (int e = put_array(kernel, r.fb_id_ptr, r.count_fbs, fb_ids); e)
        return e;
    if (int e = put_array(kernel, r.crtc_id_ptr, r.count_crtcs, crtcs); e)
        return e;
    if (int e = put_array(kernel, r.connector_id_ptr, r.count_connectors, conn_ids); e)
        return e;
    if (int e = put_array(kernel, r.encoder_id_ptr, r.count_encoders, enc_ids); e)
        return e;
    r.count_fbs = static_cast<uint32_t>(fb_ids.size());
    r.count_crtcs = static_cast<uint32_t>(crtcs.size());
    r.count_connectors = static_cast<uint32_t>(conn_ids.size());
    r.count_encoders = static_cast<uint32_t>(enc_ids.size());
    r.min_width = 1;
    r.min_height = 1;
    r.max_width = board.max_line;
    r.max_height = board.max_height;
    return 0;
}

int Device::Impl::get_plane_resources(FileState &f, drm_mode_get_plane_res &r)
{
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < plane_obj.size(); ++i)
        if (plane_visible(f, i) && lease_held(f, plane(i).id))
            ids.push_back(plane(i).id);
    if (int e = put_array(kernel, r.plane_id_ptr, r.count_planes, ids); e)
        return e;
    r.count_planes = static_cast<uint32_t>(ids.size());
    return 0;
}

// A plane that exists but is hidden from this client, or lies outside its lease, gives the same
// -ENOENT as an unknown id.
int Device::Impl::get_plane(FileState &f, drm_mode_get_plane &r)
{
    for (uint32_t i = 0; i < plane_obj.size(); ++i) {
        const Object &o = plane(i);
        if (o.id != r.plane_id)
            continue;
        if (!plane_visible(f, i) || !lease_held(f, o.id))
            return -ENOENT;
        const PlaneDesc &d = board.planes[i];
        const std::vector<uint32_t> fmts = d.formats();
        r.crtc_id = static_cast<uint32_t>(sw->get(o, K_CRTC_ID));
        // A plane in the lease may be showing on a CRTC that is not; the client then sees it as
        // unbound. The mask of possible CRTCs is filtered for the file as well.
        if (!lease_held(f, r.crtc_id))
            r.crtc_id = 0;
        r.fb_id = static_cast<uint32_t>(sw->get(o, K_FB_ID));
        r.possible_crtcs = filter_crtcs(f, d.possible_crtcs);
        r.gamma_size = 0;
        // Formats are copied in full or not at all, unlike the partial copies of get_resources. A
        // client with too little room gets just the count and has to ask again.
        if (!fmts.empty() && r.count_format_types >= fmts.size())
            if (int e = put_array(kernel, r.format_type_ptr, r.count_format_types, fmts); e)
                return e;
        r.count_format_types = static_cast<uint32_t>(fmts.size());
        return 0;
    }
    return -ENOENT;
}

// Returns false, leaving m untouched, when the CRTC has no mode blob or when its size is not that
// of one mode.
bool Device::Impl::mode_of(const State &s, uint32_t c, drm_mode_modeinfo &m) const
{
    const Blob *b = s.blob(s.get(crtc(c), K_MODE_ID));
    if (!b || b->data.size() != sizeof m)
        return false;
    std::memcpy(&m, b->data.data(), sizeof m);
    return true;
}

int Device::Impl::get_crtc(FileState &f, drm_mode_crtc &r)
{
    const int c = crtc_index_of(r.crtc_id);
    if (c < 0 || !lease_held(f, r.crtc_id))
        return -ENOENT;
    r.count_connectors = 0;
    r.fb_id = 0;
    r.x = r.y = 0;
    // The older CRTC query knows a single framebuffer, so the primary plane stands for the CRTC,
    // and only while it is bound to this very CRTC. Otherwise the framebuffer and position stay 0.
    if (primary_plane[c] >= 0) {
        const Object &p = plane(static_cast<uint32_t>(primary_plane[c]));
        if (sw->get(p, K_CRTC_ID) == r.crtc_id) {
            r.fb_id = static_cast<uint32_t>(sw->get(p, K_FB_ID));
            // Drops the 16 fraction bits of the source position: 0x00108000 is 16.5 and is
            // reported as 16.
            r.x = static_cast<uint32_t>(sw->get(p, K_SRC_X) >> 16);
            r.y = static_cast<uint32_t>(sw->get(p, K_SRC_Y) >> 16);
        }
    }
    r.gamma_size = board.crtcs[static_cast<size_t>(c)].gamma_lut_size;
    drm_mode_modeinfo m{};
    r.mode_valid = mode_of(*sw, static_cast<uint32_t>(c), m) ? 1 : 0;
    r.mode = r.mode_valid ? m : drm_mode_modeinfo{};
    return 0;
}

int Device::Impl::get_encoder(FileState &f, drm_mode_get_encoder &r)
{
    for (uint32_t i = 0; i < encoder_ids.size(); ++i) {
        if (encoder_ids[i] != r.encoder_id)
            continue;
        // Encoder i serves connector i, so its type, binding and CRTC mask are taken from the
        // connector with the same index.
        r.encoder_type = conns[i].type == DRM_MODE_CONNECTOR_WRITEBACK ? DRM_MODE_ENCODER_VIRTUAL
                                                                       : DRM_MODE_ENCODER_TMDS;
        r.crtc_id = static_cast<uint32_t>(sw->get(conn(i), K_CONN_CRTC_ID));
        if (!lease_held(f, r.crtc_id))
            r.crtc_id = 0;
        r.possible_crtcs = filter_crtcs(f, conns[i].possible_crtcs);
        r.possible_clones = 1u << i; // none but itself, as the core fills in an unset mask
        return 0;
    }
    return -ENOENT;
}

int Device::Impl::get_connector(FileState &f, drm_mode_get_connector &r)
{
    for (uint32_t i = 0; i < conn_obj.size(); ++i) {
        const Object &o = conn(i);
        if (o.id != r.connector_id)
            continue;
        const ConnectorDesc &d = conns[i];
        const bool wb = d.type == DRM_MODE_CONNECTOR_WRITEBACK;
        if ((wb && !f.writeback) || !lease_held(f, o.id))
            return -ENOENT;
        const bool connected = !wb && conn_hw[i].connected();
        // The mode list is copied from the board while the connector is plugged in and is empty
        // otherwise, so unplugging makes count_modes 0.
        std::vector<drm_mode_modeinfo> modes =
            connected ? d.modes : std::vector<drm_mode_modeinfo>{};
        std::vector<uint32_t> encs = {encoder_ids[i]};
        // Modes and encoders are copied just when the room holds the full list, whereas props_out
        // below fills as much as fits. Either way the counts return the full number, so a client
        // can size its arrays with a first call and fetch them with a second.
        if (!modes.empty() && r.count_modes >= modes.size())
            if (int e = put_array(kernel, r.modes_ptr, r.count_modes, modes); e)
                return e;
        r.count_modes = static_cast<uint32_t>(modes.size());
        if (r.count_encoders >= encs.size())
            if (int e = put_array(kernel, r.encoders_ptr, r.count_encoders, encs); e)
                return e;
        r.count_encoders = static_cast<uint32_t>(encs.size());
        if (int e = props_out(f, o, r.props_ptr, r.prop_values_ptr, r.count_props); e)
            return e;
        // The encoder is reported as current just while the connector is bound to a CRTC.
        r.encoder_id = sw->get(o, K_CONN_CRTC_ID) ? encoder_ids[i] : 0;
        r.connector_type = d.type;
        r.connector_type_id = conn_type_id[i];
        r.connection = wb ? 3 : connected ? 1 : 2; // DRM connector_status
        r.mm_width = connected ? d.mm_width : 0;
        r.mm_height = connected ? d.mm_height : 0;
        r.subpixel = 0 /* unknown */;
        return 0;
    }
    return -ENOENT;
}

int Device::Impl::obj_get_properties(FileState &f, drm_mode_obj_get_properties &r)
{
    const Object *o = nullptr;
    if (int e = lookup_props_object(f, r.obj_id, r.obj_type, &o); e)
        return e;
    // lookup_props_object checks the lease but not the client's capabilities. These two tests hide
    // the planes and writeback connectors that the list queries also leave out.
    if (o->kind == Kind::Plane && !plane_visible(f, o->index))
        return -ENOENT;
    if (o->kind == Kind::Connector && conns[o->index].type == DRM_MODE_CONNECTOR_WRITEBACK &&
        !f.writeback)
        return -ENOENT;
    return props_out(f, *o, r.props_ptr, r.prop_values_ptr, r.count_props);
}

int Device::Impl::get_property(FileState &, drm_mode_get_property &r)
{
    auto it = prop_by_id.find(r.prop_id);
    if (it == prop_by_id.end())
        return -ENOENT;
    const PropDef &p = *it->second;
    std::memset(r.name, 0, sizeof r.name);
    // The name field was cleared and one byte is held back, so a name too long for it is cut and
    // still ends in NUL. The enum names below are treated the same way.
    std::strncpy(r.name, p.name.c_str(), sizeof r.name - 1);
    r.flags = p.flags;
    if (int e = put_array(kernel, r.values_ptr, r.count_values, p.values); e)
        return e;
    r.count_values = static_cast<uint32_t>(p.values.size());
    // Enum and bitmask properties answer twice: the bare numbers through values_ptr above, and the
    // number with its name through enum_blob_ptr here. Each array has its own room and count.
    if (p.flags & (DRM_MODE_PROP_ENUM | DRM_MODE_PROP_BITMASK)) {
        std::vector<drm_mode_property_enum> es;
        for (auto &e : p.enums) {
            drm_mode_property_enum x{};
            x.value = e.first;
            std::strncpy(x.name, e.second.c_str(), sizeof x.name - 1);
            es.push_back(x);
        }
        if (int e = put_array(kernel, r.enum_blob_ptr, r.count_enum_blobs, es); e)
            return e;
        r.count_enum_blobs = static_cast<uint32_t>(es.size());
    } else if (p.flags & DRM_MODE_PROP_BLOB) {
        r.count_enum_blobs = 0;
    }
    return 0;
}

// Data is copied just when the caller's length equals the blob's size. Another length, including a
// larger one, copies nothing and still succeeds with the true size in r.length, so clients call
// once for the size and again for the data. Any file may read a blob by its id.
int Device::Impl::get_blob(FileState &, drm_mode_get_blob &r)
{
    const auto b = find_blob(r.blob_id);
    if (!b)
        return -ENOENT;
    const auto &d = b->data;
    if (r.length == d.size() && !d.empty())
        if (kernel.copy_to_user(r.data, d.data(), d.size()))
            return -EFAULT;
    r.length = static_cast<uint32_t>(d.size());
    return 0;
}

int Device::Impl::create_blob(FileState &f, drm_mode_create_blob &r)
{
    // Empty blobs are refused, and 1 << 24 bytes, 16 MiB, is the largest size accepted. The test
    // also bounds the allocation below, whose size comes from the client.
    if (r.length == 0 || r.length > (1u << 24))
        return -EINVAL;
    // A test knob that counts down on requests with an acceptable length. Set to 3, it lets two
    // through and fails the third with the chosen errno; it then rests at 0, which turns it off.
    if (knobs.fail_blob_nth && --knobs.fail_blob_nth == 0)
        return -knobs.fail_blob_errno;
    std::vector<uint8_t> d(r.length);
    if (kernel.copy_from_user(d.data(), r.data, d.size()))
        return -EFAULT;
    // The file's list holds the strong reference that keeps the new blob alive.
    f.blobs.push_back(new_blob(std::move(d)));
    r.blob_id = f.blobs.back()->id;
    return 0;
}

int Device::Impl::destroy_blob(FileState &f, drm_mode_destroy_blob &r)
{
    const auto b = find_blob(r.blob_id);
    if (!b)
        return -ENOENT;
    auto it = std::find(f.blobs.begin(), f.blobs.end(), b);
    // The blob exists but this file did not create it, or has already destroyed it. Blobs made by
    // the driver, such as EDIDs, end up here too and cannot be destroyed by clients.
    if (it == f.blobs.end())
        return -EPERM;
    f.blobs.erase(it); // states that use it keep their own reference
    return 0;
}

namespace
{

struct FormatInfo {
    uint32_t planes;
    // Bytes per pixel for each memory plane, where a pixel of plane 1 or 2 is one chroma sample.
    // NV12 has 1 for luma and 2 for its interleaved Cb and Cr pair.
    uint32_t cpp[3];
    uint32_t hsub, vsub;
};

// RGB formats come from rgb_layout; the switch adds the YUV ones. An empty result means the format
// is unknown, and add_fb2 then refuses it.
std::optional<FormatInfo> format_info(uint32_t f)
{
    if (auto l = rgb_layout(f))
        return FormatInfo{1, {l->bytes, 0, 0}, 1, 1};
    switch (f) {
    case DRM_FORMAT_YUYV:
    case DRM_FORMAT_UYVY:
        return FormatInfo{1, {2, 0, 0}, 2, 1};
    case DRM_FORMAT_XYUV8888:
    case DRM_FORMAT_XVYU2101010:
        return FormatInfo{1, {4, 0, 0}, 1, 1};
    case DRM_FORMAT_NV12:
        return FormatInfo{2, {1, 2, 0}, 2, 2};
    case DRM_FORMAT_NV16:
        return FormatInfo{2, {1, 2, 0}, 2, 1};
    case DRM_FORMAT_P010:
        return FormatInfo{2, {2, 4, 0}, 2, 2};
    case DRM_FORMAT_YUV420:
        return FormatInfo{3, {1, 1, 1}, 2, 2};
    case DRM_FORMAT_X0L0:
    case DRM_FORMAT_X0L2:
        return FormatInfo{1, {2, 0, 0}, 2, 2};
    case DRM_FORMAT_VUY888:
        return FormatInfo{1, {3, 0, 0}, 1, 1};
    case DRM_FORMAT_VUY101010:
    case DRM_FORMAT_YUV420_8BIT:
    case DRM_FORMAT_YUV420_10BIT:
        return FormatInfo{1, {0, 0, 0}, 1, 1}; // only inside AFBC
    default:
        return std::nullopt;
    }
}

} // namespace

// Checks run from the request itself to the planes' abilities and then to the buffers. The
// framebuffer gets its id and is registered after the last check, so a refused request uses up no
// id and leaves nothing behind.
int Device::Impl::add_fb2(FileState &f, drm_mode_fb_cmd2 &r)
{
    if (r.flags & ~(DRM_MODE_FB_INTERLACED | DRM_MODE_FB_MODIFIERS))
        return -EINVAL;
    const auto info = format_info(r.pixel_format);
    if (!info)
        return -EINVAL;
    if (r.width < 1 || r.width > board.max_line || r.height < 1 || r.height > board.max_height)
        return -EINVAL;
    const bool mods = r.flags & DRM_MODE_FB_MODIFIERS;
    for (uint32_t i = 0; i < 4; ++i) {
        if (i >= info->planes) {
            // Clients from before modifiers left the unused entries uncleared: only a
            // modifier, or with the modifier flag anything, is refused there.
            if (r.modifier[i] || (mods && (r.handles[i] || r.pitches[i] || r.offsets[i])))
                return -EINVAL;
            continue;
        }
        if (!r.handles[i])
            return -EINVAL;
        if (!mods && r.modifier[i])
            return -EINVAL;
        // One modifier describes the whole framebuffer, so the planes in use must agree on it.
        if (mods && r.modifier[i] != r.modifier[0])
            return -EINVAL;
    }
    const uint64_t modifier = mods ? r.modifier[0] : DRM_FORMAT_MOD_LINEAR;
    // The format with its modifier must be one a plane takes.
    bool any = false;
    // Any plane of the board will do at this point; whether a particular plane can show the
    // framebuffer is not decided here.
    for (const PlaneDesc &p : board.planes)
        any |= p.takes(r.pixel_format, modifier);
    if (!any)
        return -EINVAL;
    auto fb = std::make_shared<Framebuffer>();
    for (uint32_t i = 0; i < info->planes; ++i) {
        // Handles are looked up in the calling file's table, so a number issued to another file
        // does not work here. Two planes may name the same handle with different offsets.
        auto it = f.handles.find(r.handles[i]);
        if (it == f.handles.end())
            return -ENOENT;
        // Chroma planes cover a partial block at odd sizes, as the kernel counts them.
        const uint32_t w = i ? (r.width + info->hsub - 1) / info->hsub : r.width;
        const uint32_t h = i ? (r.height + info->vsub - 1) / info->vsub : r.height;
        const uint64_t min_pitch = uint64_t{w} * info->cpp[i];
        if (modifier == DRM_FORMAT_MOD_LINEAR) {
            if (r.pitches[i] < min_pitch)
                return -EINVAL;
            // The last row needs its pixels but not the padding after them. For 1920 x 1080 at 4
            // bytes with pitch 8192 and offset 0, that is 8192 * 1079 + 7680 = 8846848 bytes. The
            // sum is 64 bits wide, so values from the client cannot wrap it around; h is at least
            // 1.
            const uint64_t need =
                uint64_t{r.offsets[i]} + uint64_t{r.pitches[i]} * (h - 1) + min_pitch;
            if (need > UINT32_MAX)
                return -ERANGE;
            if (need > it->second->mem->size())
                return -EINVAL;
        } else if (r.offsets[i] >= it->second->mem->size()) {
            return -EINVAL;
        } else if (simafbc::Layout l; simafbc::compute_layout(r.pixel_format, modifier,
                                                              {r.width, r.height, {}}, l) == 0 &&
                                      uint64_t{r.offsets[i]} + l.size > it->second->mem->size()) {
            // The headers and every superblock's slot must lie in the buffer.
            return -EINVAL;
        }
        fb->gem[i] = it->second;
        fb->pitches[i] = r.pitches[i];
        fb->offsets[i] = r.offsets[i];
    }
    fb->id = next_id++;
    fb->width = r.width;
    fb->height = r.height;
    fb->fourcc = r.pixel_format;
    fb->flags = r.flags;
    fb->modifier = modifier;
    fbs[fb->id] = fb;
    f.fbs.push_back(fb->id);
    r.fb_id = fb->id;
    return 0;
}

// Allocates a linear buffer and gives the file a handle to it. The pitch is the exact row size
// without padding, and the size is rounded up to whole 4096-byte pages.
int Device::Impl::create_dumb(FileState &f, drm_mode_create_dumb &r)
{
    if (!r.width || !r.height || !r.bpp)
        return -EINVAL;
    // Bits are rounded up to whole bytes: 15 bpp takes 2 bytes, 32 bpp takes 4.
    const uint64_t cpp = (uint64_t{r.bpp} + 7) / 8;
    // The two divisions test for overflow before multiplying, so pitch fits the 32-bit field in
    // the reply and pitch times height stays within 32 bits. The zero test above keeps both
    // divisors from being 0.
    if (cpp > UINT32_MAX / r.width)
        return -EINVAL;
    const uint64_t pitch = cpp * r.width;
    if (r.height > UINT32_MAX / pitch)
        return -EINVAL;
    // At 1366 x 768 and 32 bpp the pitch is 5464 and the rows take 4196352 bytes, which rounds up
    // to 4198400, or 1025 pages.
    const uint64_t size = (pitch * r.height + 4095) & ~uint64_t{4095};
    auto g = std::make_shared<Gem>();
    if (int e = kernel.alloc_memory(size, &g->mem); e)
        return e;
    // Each buffer takes its own run of pages in one rising sequence, so an offset leads back to a
    // single buffer. Offsets are not handed out again here when a buffer goes away.
    g->mmap_offset = next_mmap_page << 12;
    next_mmap_page += size >> 12;
    gems.push_back(g);
    r.handle = f.next_handle++;
    r.pitch = static_cast<uint32_t>(pitch);
    r.size = size;
    f.handles[r.handle] = g;
    return 0;
}

// Returns the offset the client passes to mmap. Asking again for the same buffer gives the same
// offset.
int Device::Impl::map_dumb(FileState &f, drm_mode_map_dumb &r)
{
    auto it = f.handles.find(r.handle);
    if (it == f.handles.end())
        return -ENOENT;
    // A buffer from create_dumb already has its offset. One imported by prime_fd_to_handle has 0
    // and gets its range here, on the first request, with its size rounded up to whole pages.
    if (!it->second->mmap_offset) {
        it->second->mmap_offset = next_mmap_page << 12;
        next_mmap_page += (it->second->mem->size() + 4095) >> 12;
        gems.push_back(it->second);
    }
    r.offset = it->second->mmap_offset;
    return 0;
}

// Removes this file's handle alone; framebuffers made from the buffer are not touched. An unknown
// handle, or one closed before, gives -EINVAL, where the other handle lookups give -ENOENT.
int Device::Impl::gem_close(FileState &f, uint32_t handle)
{
    return f.handles.erase(handle) ? 0 : -EINVAL;
}

// Exports the memory behind a handle and not the handle itself, so what comes back from an import
// is matched by memory. r.fd is written on success alone.
int Device::Impl::prime_handle_to_fd(FileState &f, drm_prime_handle &r)
{
    if (r.flags & ~static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR))
        return -EINVAL;
    auto it = f.handles.find(r.handle);
    if (it == f.handles.end())
        return -ENOENT;
    int fd = -1;
    if (int e = kernel.dmabuf_export(it->second->mem, static_cast<int>(r.flags), &fd); e)
        return e;
    r.fd = fd;
    return 0;
}

int Device::Impl::prime_fd_to_handle(FileState &f, drm_prime_handle &r)
{
    std::shared_ptr<Memory> mem;
    if (int e = kernel.dmabuf_import(r.fd, &mem); e)
        return e;
    // Importing memory this file already holds returns the existing handle. The handle carries no
    // count of imports, so one close ends it however often it was returned.
    for (auto &[h, g] : f.handles)
        if (g->mem == mem) {
            r.handle = h;
            return 0;
        }
    auto g = std::make_shared<Gem>();
    g->mem = mem;
    r.handle = f.next_handle++;
    f.handles[r.handle] = g;
    return 0;
}

// arg points to the structure that belongs to cmd; each case casts it and writes the answer into
// it in place. The caller must already hold the lock, as nothing here takes it.
int Device::Impl::ioctl(FileState &f, unsigned long cmd, void *arg)
{
    // The frame dispatches only this device's ioctls; the driver is held under the lock.
    switch (cmd) {
    case DRM_IOCTL_VERSION: {
        auto &v = *static_cast<drm_version *>(arg);
        v.version_major = board.version_major;
        v.version_minor = board.version_minor;
        v.version_patchlevel = board.version_patch;
        if (copy_string(kernel, reinterpret_cast<uint64_t>(v.name), v.name_len,
                        board.driver_name) ||
            copy_string(kernel, reinterpret_cast<uint64_t>(v.date), v.date_len,
                        board.driver_date) ||
            copy_string(kernel, reinterpret_cast<uint64_t>(v.desc), v.desc_len, board.driver_desc))
            return -EFAULT;
        return 0;
    }
    case DRM_IOCTL_GET_UNIQUE: {
        auto &u = *static_cast<drm_unique *>(arg);
        // Until the master has its unique name the answer is an empty string with length 0, not an
        // error. SET_VERSION is what sets the name.
        return copy_string(kernel, reinterpret_cast<uint64_t>(u.unique), u.unique_len,
                           f.master && f.master->unique_set ? board.bus_id : std::string());
    }
    case DRM_IOCTL_SET_VERSION: {
        auto &sv = *static_cast<drm_set_version *>(arg);
        // -1 means the client does not ask for that version. Otherwise interface versions 1.0 to
        // 1.4 are accepted, and the driver's major must match the board's with a minor no higher
        // than the board's. On success the reply holds the supported versions, whatever was asked
        // for.
        if (sv.drm_di_major != -1 &&
            (sv.drm_di_major != 1 || sv.drm_di_minor < 0 || sv.drm_di_minor > 4))
            return -EINVAL;
        if (sv.drm_dd_major != -1 && (sv.drm_dd_major != board.version_major ||
                                      sv.drm_dd_minor < 0 || sv.drm_dd_minor > board.version_minor))
            return -EINVAL;
        // Interface 1.1 and later give the master its unique name (the bus id).
        if (sv.drm_di_major == 1 && sv.drm_di_minor >= 1)
            f.master->unique_set = true;
        sv.drm_di_major = 1;
        sv.drm_di_minor = 4;
        sv.drm_dd_major = board.version_major;
        sv.drm_dd_minor = board.version_minor;
        return 0;
    }
    case DRM_IOCTL_GET_CAP: {
        static constexpr std::pair<uint64_t, uint64_t> caps[] = {
            {DRM_CAP_DUMB_BUFFER, 1},
            {DRM_CAP_VBLANK_HIGH_CRTC, 1},
            {DRM_CAP_DUMB_PREFERRED_DEPTH, 24},
            {DRM_CAP_DUMB_PREFER_SHADOW, 0},
            {DRM_CAP_PRIME, DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT},
            {DRM_CAP_TIMESTAMP_MONOTONIC, 1},
            {DRM_CAP_ASYNC_PAGE_FLIP, 0},
            {DRM_CAP_CURSOR_WIDTH, 64},
            {DRM_CAP_CURSOR_HEIGHT, 64},
            {DRM_CAP_ADDFB2_MODIFIERS, 1},
            {DRM_CAP_PAGE_FLIP_TARGET, 0},
            {DRM_CAP_CRTC_IN_VBLANK_EVENT, 1},
            {DRM_CAP_SYNCOBJ, 0},
            {DRM_CAP_SYNCOBJ_TIMELINE, 0}};
        auto &c = *static_cast<drm_get_cap *>(arg);
        for (auto [cap, v] : caps)
            if (cap == c.capability) {
                c.value = v;
                return 0;
            }
        // A capability missing from the table is an error, which differs from one listed with the
        // value 0.
        return -EINVAL;
    }
    case DRM_IOCTL_SET_CLIENT_CAP: {
        auto &c = *static_cast<drm_set_client_cap *>(arg);
        // A test knob that refuses one chosen capability once: it is cleared before returning, so
        // a second attempt goes through the normal checks.
        if (knobs.refuse_cap && c.capability == knobs.refuse_cap) {
            knobs.refuse_cap = 0;
            return -knobs.refuse_cap_errno;
        }
        switch (c.capability) {
        case DRM_CLIENT_CAP_STEREO_3D:
            if (c.value > 1)
                return -EINVAL;
            f.stereo = c.value;
            return 0;
        case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
            if (c.value > 1)
                return -EINVAL;
            f.universal = c.value;
            return 0;
        case DRM_CLIENT_CAP_ATOMIC:
            // 1 and 2 both turn atomic on. The same value goes to universal, so an atomic client
            // sees its primary and cursor planes without asking, and setting 0 takes both away.
            if (c.value > 2)
                return -EINVAL;
            f.atomic = c.value;
            f.universal = c.value;
            return 0;
        case DRM_CLIENT_CAP_ASPECT_RATIO:
            if (c.value > 1)
                return -EINVAL;
            f.aspect = c.value;
            return 0;
        case DRM_CLIENT_CAP_WRITEBACK_CONNECTORS:
            // Writeback connectors are only for atomic clients.
            if (!f.atomic || c.value > 1)
                return -EINVAL;
            f.writeback = c.value;
            return 0;
        default:
            return -EINVAL;
        }
    }
    case DRM_IOCTL_GET_CLIENT: {
        // Only the caller's own entry: its thread and whether it is authenticated; the core
        // keeps no uid (the overflow uid) and no counts.
        auto &c = *static_cast<drm_client *>(arg);
        // Index 0 is the one entry there is. The error at index 1 is what ends a client's loop
        // over the entries.
        if (c.idx != 0)
            return -EINVAL;
        c = drm_client{};
        c.auth = f.authenticated;
        c.pid = static_cast<unsigned long>(kernel.caller_tid());
        c.uid = 65534;
        return 0;
    }
    case DRM_IOCTL_GET_STATS:
        *static_cast<drm_stats *>(arg) = drm_stats{};
        return 0;
    case DRM_IOCTL_MODE_GETRESOURCES:
        return get_resources(f, *static_cast<drm_mode_card_res *>(arg));
    case DRM_IOCTL_MODE_GETPLANERESOURCES:
        return get_plane_resources(f, *static_cast<drm_mode_get_plane_res *>(arg));
    case DRM_IOCTL_MODE_GETPLANE:
        return get_plane(f, *static_cast<drm_mode_get_plane *>(arg));
    case DRM_IOCTL_MODE_GETCRTC:
        return get_crtc(f, *static_cast<drm_mode_crtc *>(arg));
    case DRM_IOCTL_MODE_GETENCODER:
        return get_encoder(f, *static_cast<drm_mode_get_encoder *>(arg));
    case DRM_IOCTL_MODE_GETCONNECTOR:
        return get_connector(f, *static_cast<drm_mode_get_connector *>(arg));
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES:
        return obj_get_properties(f, *static_cast<drm_mode_obj_get_properties *>(arg));
    case DRM_IOCTL_MODE_GETPROPERTY:
        return get_property(f, *static_cast<drm_mode_get_property *>(arg));
    case DRM_IOCTL_MODE_GETPROPBLOB:
        return get_blob(f, *static_cast<drm_mode_get_blob *>(arg));
    case DRM_IOCTL_MODE_CREATEPROPBLOB:
        return create_blob(f, *static_cast<drm_mode_create_blob *>(arg));
    case DRM_IOCTL_MODE_DESTROYPROPBLOB:
        return destroy_blob(f, *static_cast<drm_mode_destroy_blob *>(arg));
    case DRM_IOCTL_MODE_ADDFB2:
        return add_fb2(f, *static_cast<drm_mode_fb_cmd2 *>(arg));
    case DRM_IOCTL_MODE_ADDFB:
        return add_fb(f, *static_cast<drm_mode_fb_cmd *>(arg));
    case DRM_IOCTL_MODE_GETFB:
        return get_fb(f, *static_cast<drm_mode_fb_cmd *>(arg));
    case DRM_IOCTL_MODE_GETFB2:
        return get_fb2(f, *static_cast<drm_mode_fb_cmd2 *>(arg));
    case DRM_IOCTL_MODE_DIRTYFB:
        return dirty_fb(f, *static_cast<drm_mode_fb_dirty_cmd *>(arg));
    case DRM_IOCTL_CRTC_GET_SEQUENCE:
        return crtc_get_sequence(f, *static_cast<drm_crtc_get_sequence *>(arg));
    case DRM_IOCTL_MODE_CREATE_DUMB:
        return create_dumb(f, *static_cast<drm_mode_create_dumb *>(arg));
    case DRM_IOCTL_MODE_MAP_DUMB:
        return map_dumb(f, *static_cast<drm_mode_map_dumb *>(arg));
    // Dumb buffers and other GEM handles share one table, so destroying a dumb buffer is the same
    // as closing its handle.
    case DRM_IOCTL_MODE_DESTROY_DUMB:
        return gem_close(f, static_cast<drm_mode_destroy_dumb *>(arg)->handle);
    case DRM_IOCTL_GEM_CLOSE:
        return gem_close(f, static_cast<drm_gem_close *>(arg)->handle);
    case DRM_IOCTL_PRIME_HANDLE_TO_FD:
        return prime_handle_to_fd(f, *static_cast<drm_prime_handle *>(arg));
    case DRM_IOCTL_PRIME_FD_TO_HANDLE:
        return prime_fd_to_handle(f, *static_cast<drm_prime_handle *>(arg));
    default:
        return -EINVAL;
    }
}

} // namespace simdrm
