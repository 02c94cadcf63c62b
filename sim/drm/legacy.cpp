// Legacy modesetting as an atomic driver serves it through the atomic helpers: each call is
// turned into the atomic state change it stands for and goes through the same checks and
// the same commit as an atomic request.
#include "driver.h"

#include <drm.h>
#include <drm_fourcc.h>

#include <climits>
#include <cstring>

namespace simdrm
{

namespace
{

// The format ADDFB's bits per pixel and depth stand for, 0 when none.
uint32_t legacy_format(uint32_t bpp, uint32_t depth)
{
    // Each row must match on both values, since depth tells apart formats of equal size: 32 bpp
    // with depth 24 gives XRGB8888, with depth 32 ARGB8888. A pair such as 24 and 32 is in no row
    // and yields 0, which add_fb turns into EINVAL.
    static constexpr struct {
        uint32_t bpp, depth, fourcc;
    } table[] = {{8, 8, DRM_FORMAT_C8},           {16, 15, DRM_FORMAT_XRGB1555},
                 {16, 16, DRM_FORMAT_RGB565},     {24, 24, DRM_FORMAT_RGB888},
                 {32, 24, DRM_FORMAT_XRGB8888},   {32, 30, DRM_FORMAT_XRGB2101010},
                 {32, 32, DRM_FORMAT_ARGB8888}};
    for (const auto &t : table)
        if (t.bpp == bpp && t.depth == depth)
            return t.fourcc;
    return 0;
}

// The reverse of legacy_format for get_fb: returns the depth and writes the bits per pixel through
// `bpp`. Its rows hold the same seven pairs as the table above, so a format added to one belongs
// in the other, or a framebuffer made by ADDFB would read back as 0 and 0.
uint32_t depth_of(uint32_t fourcc, uint32_t &bpp)
{
    static constexpr struct {
        uint32_t fourcc, bpp, depth;
    } table[] = {{DRM_FORMAT_C8, 8, 8},           {DRM_FORMAT_XRGB1555, 16, 15},
                 {DRM_FORMAT_RGB565, 16, 16},     {DRM_FORMAT_RGB888, 24, 24},
                 {DRM_FORMAT_XRGB8888, 32, 24},   {DRM_FORMAT_XRGB2101010, 32, 30},
                 {DRM_FORMAT_ARGB8888, 32, 32}};
    for (const auto &t : table)
        if (t.fourcc == fourcc) {
            bpp = t.bpp;
            return t.depth;
        }
    // A format with no legacy pair, which ADDFB2 can create, reports both values as 0; the query
    // itself still succeeds.
    bpp = 0;
    return 0;
}

} // namespace

// Looks through the properties the object carries, as ids belong to the property definitions and
// callers here work with keys. 0 means the object lacks the property, and legacy_commit drops such
// a setting.
uint32_t Device::Impl::prop_id_of(const Object &o, Key k) const
{
    for (const PropDef *p : o.props)
        if (p->key == k)
            return p->id;
    return 0;
}

// Packs the settings into the four parallel arrays of an atomic request and hands it to atomic(),
// so legacy calls get its checks. Settings of one object must be adjacent in `sets`, because a
// group is extended only while the object stays the same. A set_crtc with one connector gives
// objects {CRTC, connector, plane} with counts {2, 1, 10} when all properties are carried. The
// result is atomic()'s own.
int Device::Impl::legacy_commit(FileState &f, const std::shared_ptr<FileState> &fp,
                                const std::vector<LegacySet> &sets, uint32_t flags,
                                uint64_t user_data, std::unique_lock<std::mutex> &lk)
{
    // One atomic request, grouped by object as user space would send it.
    std::vector<uint32_t> objs, counts, props;
    std::vector<uint64_t> values;
    for (const LegacySet &s : sets) {
        // A property the object does not carry is left out without an error, before its object
        // gets a group, so no group is ever empty.
        const uint32_t id = prop_id_of(*s.obj, s.key);
        if (!id)
            continue;
        // Comparing with the last object alone is enough while callers keep each object's settings
        // together.
        if (objs.empty() || objs.back() != s.obj->id) {
            objs.push_back(s.obj->id);
            counts.push_back(0);
        }
        ++counts.back();
        props.push_back(id);
        values.push_back(s.value);
    }
    drm_mode_atomic a{};
    a.flags = flags;
    a.count_objs = static_cast<uint32_t>(objs.size());
    // These are addresses of the local vectors above, not of the caller's memory; the vectors must
    // stay alive and unchanged until atomic() returns.
    a.objs_ptr = reinterpret_cast<uint64_t>(objs.data());
    a.count_props_ptr = reinterpret_cast<uint64_t>(counts.data());
    a.props_ptr = reinterpret_cast<uint64_t>(props.data());
    a.prop_values_ptr = reinterpret_cast<uint64_t>(values.data());
    a.user_data = user_data;
    // Marks the request as the driver's own just for this call. It has to be cleared again before
    // returning, on failure too, or a later request from user space would be taken for an internal
    // one.
    internal_request = true;
    const int r = atomic(f, fp, a, lk);
    internal_request = false;
    return r;
}

int Device::Impl::add_fb(FileState &f, drm_mode_fb_cmd &r)
{
    // Zeroed, so planes 1 to 3 have no handles and no modifier flag is set: ADDFB describes a
    // single buffer only.
    drm_mode_fb_cmd2 c{};
    c.width = r.width;
    c.height = r.height;
    c.pixel_format = legacy_format(r.bpp, r.depth);
    if (!c.pixel_format)
        return -EINVAL;
    c.handles[0] = r.handle;
    c.pitches[0] = r.pitch;
    if (int e = add_fb2(f, c); e)
        return e;
    // Written only on success; a failed call leaves the caller's fb_id as it was.
    r.fb_id = c.fb_id;
    return 0;
}

int Device::Impl::get_fb2(FileState &f, drm_mode_fb_cmd2 &r)
{
    auto it = fbs.find(r.fb_id);
    if (it == fbs.end())
        return -ENOENT;
    const Framebuffer &fb = *it->second;
    r.width = fb.width;
    r.height = fb.height;
    r.pixel_format = fb.fourcc;
    r.flags = DRM_MODE_FB_MODIFIERS; // the device takes modifiers
    // Planes without a buffer read as zeros. Handles are cleared for all four, both for callers
    // who may not have them and because the loop below takes a nonzero handle as already assigned.
    for (uint32_t i = 0; i < 4; ++i) {
        r.handles[i] = 0;
        r.pitches[i] = fb.gem[i] ? fb.pitches[i] : 0;
        r.offsets[i] = fb.gem[i] ? fb.offsets[i] : 0;
        r.modifier[i] = fb.gem[i] ? fb.modifier : 0;
    }
    // An unprivileged call: only the master and CAP_SYS_ADMIN get handles.
    if (!is_master(f) && !kernel.capable_sys_admin())
        return 0;
    // Planes sharing a buffer share its handle: with both planes of an NV12 framebuffer in one
    // buffer and next_handle at 5, handles become {5, 5, 0, 0} and next_handle 6. The buffer gets
    // a new handle even if the file already had one for it, and the handle table then holds a
    // reference to it.
    for (uint32_t i = 0; i < 4 && fb.gem[i]; ++i) {
        // A new handle of the caller's for each buffer, one for a buffer of several planes.
        for (uint32_t j = 0; j < i && !r.handles[i]; ++j)
            if (fb.gem[j] == fb.gem[i])
                r.handles[i] = r.handles[j];
        if (!r.handles[i]) {
            r.handles[i] = f.next_handle++;
            f.handles[r.handles[i]] = fb.gem[i];
        }
    }
    return 0;
}

int Device::Impl::get_fb(FileState &f, drm_mode_fb_cmd &r)
{
    auto it = fbs.find(r.fb_id);
    if (it == fbs.end())
        return -ENOENT;
    // Checked before get_fb2 runs, so a refused call leaves no new handle behind in the file.
    if (it->second->gem[1]) // multi-planar framebuffers need GETFB2
        return -EINVAL;
    drm_mode_fb_cmd2 c{};
    c.fb_id = r.fb_id;
    if (int e = get_fb2(f, c); e)
        return e;
    r.width = c.width;
    r.height = c.height;
    r.pitch = c.pitches[0];
    r.depth = depth_of(c.pixel_format, r.bpp);
    // Stays 0 when the caller may not have handles; size, pitch and format are reported all the
    // same.
    r.handle = c.handles[0];
    return 0;
}

// Checks the request, then builds one state change for the CRTC, its connectors and its primary
// plane, so that all of it takes effect or none. With mode_valid clear the same path switches the
// CRTC off: mode, framebuffer and plane size become 0.
int Device::Impl::set_crtc(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_crtc &r,
                           std::unique_lock<std::mutex> &lk)
{
    // The offsets become 16.16 fixed-point source positions, so only 16 integer bits are left for
    // them.
    if ((r.x & 0xffff0000) || (r.y & 0xffff0000))
        return -ERANGE;
    const Object *co = find_object(f, r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    const int primary = primary_plane[co->index];
    if (primary < 0)
        return -EINVAL;
    const Object &p = plane(static_cast<uint32_t>(primary));
    // A lessee may switch off a CRTC whose primary plane it does not hold, nothing more.
    if (r.mode_valid && !lease_held(f, p.id))
        return -EACCES;
    std::shared_ptr<Framebuffer> fb;
    if (r.mode_valid) {
        // An fb_id of -1 keeps the framebuffer now on the primary plane. It is taken from the
        // current state rather than from the `fbs` table, and with none there the call fails.
        if (r.fb_id == UINT32_MAX) {
            fb = sw->fb(sw->get(p, K_FB_ID));
            if (!fb)
                return -EINVAL;
        } else {
            auto it = fbs.find(r.fb_id);
            if (it == fbs.end())
                return -ENOENT;
            fb = it->second;
        }
        std::string why;
        // Nonzero means the mode is refused; the text in `why` goes no further, as the caller only
        // gets an errno.
        if (mode_valid(r.mode, why))
            return -EINVAL;
        if (!planes_desc(static_cast<uint32_t>(primary)).takes(fb->fourcc, fb->modifier))
            return -EINVAL;
        // The visible area must lie inside the framebuffer: with x = 100 and a 1920 wide mode it
        // has to be at least 2020 wide. The sum is 64-bit so that it cannot wrap.
        if (r.x + uint64_t{r.mode.hdisplay} > fb->width ||
            r.y + uint64_t{r.mode.vdisplay} > fb->height)
            return -ENOSPC;
    }
    // A mode and connectors come together or not at all: a mode needs at least one connector, and
    // switching off must name none.
    if (r.count_connectors == 0 && r.mode_valid)
        return -EINVAL;
    if (r.count_connectors > 0 && !r.mode_valid)
        return -EINVAL;
    std::vector<uint32_t> ids(r.count_connectors);
    if (r.count_connectors > (1u << 10) ||
        kernel.copy_from_user(ids.data(), r.set_connectors_ptr, ids.size() * 4))
        return -EFAULT;
    std::vector<const Object *> wanted;
    for (uint32_t id : ids) {
        const Object *o = find_object(f, id);
        if (!o || o->kind != Kind::Connector)
            return -ENOENT;
        wanted.push_back(o);
    }
    std::vector<LegacySet> sets;
    std::shared_ptr<Blob> blob; // the state the commit makes holds it from then on
    if (r.mode_valid) {
        std::vector<uint8_t> bytes(sizeof r.mode);
        std::memcpy(bytes.data(), &r.mode, sizeof r.mode);
        // The mode's raw bytes become a blob because MODE_ID takes a blob id. The local pointer
        // keeps the blob alive until the commit has taken it over.
        blob = new_blob(std::move(bytes));
    }
    sets.push_back({co, K_MODE_ID, blob ? blob->id : 0});
    sets.push_back({co, K_ACTIVE, r.mode_valid ? 1u : 0u});
    // Connectors named go to the CRTC; the others it drove leave it.
    for (uint32_t i = 0; i < conn_obj.size(); ++i) {
        const Object &n = conn(i);
        // Compares addresses, so a connector counts as named only if find_object returned this
        // very object.
        const bool named = std::find(wanted.begin(), wanted.end(), &n) != wanted.end();
        if (named)
            sets.push_back({&n, K_CONN_CRTC_ID, co->id});
        else if (sw->get(n, K_CONN_CRTC_ID) == co->id)
            sets.push_back({&n, K_CONN_CRTC_ID, 0});
    }
    // The plane covers the whole mode unscaled, so one size serves both rectangles: plain pixels
    // for CRTC_W and CRTC_H, shifted by 16 for the source, where 1920 becomes 125829120.
    const uint64_t w = r.mode_valid ? r.mode.hdisplay : 0, h = r.mode_valid ? r.mode.vdisplay : 0;
    const std::pair<Key, uint64_t> plane_sets[] = {
        {K_FB_ID, fb ? fb->id : 0}, {K_CRTC_ID, fb ? co->id : 0}, {K_CRTC_X, 0},
        {K_CRTC_Y, 0},               {K_CRTC_W, w},                {K_CRTC_H, h},
        {K_SRC_X, uint64_t{r.x} << 16}, {K_SRC_Y, uint64_t{r.y} << 16}, {K_SRC_W, w << 16},
        {K_SRC_H, h << 16}};
    for (auto [k, v] : plane_sets)
        sets.push_back({&p, k, v});
    // Mode and connector routing changes need ALLOW_MODESET. There is no NONBLOCK flag, and no
    // event is asked for.
    return legacy_commit(f, fp, sets, DRM_MODE_ATOMIC_ALLOW_MODESET, 0, lk);
}

// Swaps the primary plane's framebuffer by a nonblocking commit, keeping the plane's rectangles.
// Hence the new framebuffer must hold the current source rectangle and have the current format;
// anything else needs a set_crtc.
int Device::Impl::page_flip(FileState &f, const std::shared_ptr<FileState> &fp,
                            drm_mode_crtc_page_flip &r, std::unique_lock<std::mutex> &lk)
{
    if (r.flags & ~DRM_MODE_PAGE_FLIP_FLAGS)
        return -EINVAL;
    // `reserved` is the target sequence of a targeted flip.
    if (r.reserved && !(r.flags & DRM_MODE_PAGE_FLIP_TARGET))
        return -EINVAL;
    // Both target bits at once make no sense and are refused here. One alone passes until the CRTC
    // has been looked up, so an unknown CRTC gives ENOENT first.
    if ((r.flags & DRM_MODE_PAGE_FLIP_TARGET) == DRM_MODE_PAGE_FLIP_TARGET)
        return -EINVAL;
    if (r.flags & DRM_MODE_PAGE_FLIP_ASYNC) // its cap is 0
        return -EINVAL;
    const Object *co = find_object(f, r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    const int primary = primary_plane[co->index];
    if (primary < 0 || (r.flags & DRM_MODE_PAGE_FLIP_TARGET)) // no targeted flips
        return -EINVAL;
    const Object &p = plane(static_cast<uint32_t>(primary));
    if (!lease_held(f, p.id))
        return -EACCES;
    // The CRTC's and its primary plane's locks, which a blocking commit may hold.
    std::vector<bool> locks(objects.size(), false);
    locks[co->dense] = locks[p.dense] = true;
    // The state is read only after this wait, so the checks below see what the earlier commit
    // left.
    if (int e = wait_for_locks(locks, lk); e < 0)
        return e;
    auto shown = sw->fb(sw->get(p, K_FB_ID));
    if (!shown)
        return -EBUSY; // nothing on the CRTC to flip from
    auto it = fbs.find(r.fb_id);
    if (it == fbs.end())
        return -ENOENT;
    const Framebuffer &fb = *it->second;
    const uint64_t sx = sw->get(p, K_SRC_X), sy = sw->get(p, K_SRC_Y);
    const uint64_t sw_ = sw->get(p, K_SRC_W), sh = sw->get(p, K_SRC_H);
    const uint64_t fw = uint64_t{fb.width} << 16, fh = uint64_t{fb.height} << 16;
    // Each size is compared before it is subtracted, as the unsigned difference would otherwise
    // wrap. For a 1920 wide framebuffer showing 1920 pixels, fw - sw_ is 0 and only a source x of
    // 0 fits.
    if (sw_ > fw || sx > fw - sw_ || sh > fh || sy > fh - sh)
        return -ENOSPC;
    if (fb.fourcc != shown->fourcc)
        return -EINVAL;
    if (!sw->get(*co, K_ACTIVE)) // a CRTC that DPMS switched off takes no flips
        return -EINVAL;
    uint32_t flags = DRM_MODE_ATOMIC_NONBLOCK;
    if (r.flags & DRM_MODE_PAGE_FLIP_EVENT)
        flags |= DRM_MODE_PAGE_FLIP_EVENT;
    // No ALLOW_MODESET here, as a flip must not turn into a modeset. `user_data` comes back in the
    // flip event if one was asked for.
    return legacy_commit(f, fp, {{&p, K_FB_ID, fb.id}, {&p, K_CRTC_ID, co->id}}, flags,
                         r.user_data, lk);
}

int Device::Impl::cursor(FileState &, drm_mode_cursor2 &r, std::unique_lock<std::mutex> &lk)
{
    if (!r.flags || (r.flags & ~DRM_MODE_CURSOR_FLAGS))
        return -EINVAL;
    const Object *co = find_object(r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    std::vector<bool> locks(objects.size(), false);
    locks[co->dense] = true;
    // Even a call that is bound to fail first waits for the CRTC's lock, and an error from the
    // wait is the one returned.
    if (int e = wait_for_locks(locks, lk); e < 0)
        return e;
    // No CRTC has a cursor plane, and an atomic driver has no legacy cursor hooks: setting
    // the image is ENXIO, a move alone EFAULT, as the core answers for such a driver.
    return r.flags & DRM_MODE_CURSOR_BO ? -ENXIO : -EFAULT;
}

// Sets a plane's framebuffer, CRTC and both rectangles in one blocking commit, or clears them all
// when fb_id is 0. The CRTC id is not looked at when disabling.
int Device::Impl::set_plane(FileState &f, const std::shared_ptr<FileState> &fp,
                            drm_mode_set_plane &r, std::unique_lock<std::mutex> &lk)
{
    const Object *po = find_object(f, r.plane_id);
    if (!po || po->kind != Kind::Plane)
        return -ENOENT;
    if (!r.fb_id) { // unknown flags are ignored, as the kernel does
        // Disabling clears the plane's rectangles too.
        std::vector<LegacySet> off;
        for (Key k : {K_FB_ID, K_CRTC_ID, K_CRTC_X, K_CRTC_Y, K_CRTC_W, K_CRTC_H, K_SRC_X,
                      K_SRC_Y, K_SRC_W, K_SRC_H})
            off.push_back({po, k, 0});
        return legacy_commit(f, fp, off, 0, 0, lk);
    }
    auto it = fbs.find(r.fb_id);
    if (it == fbs.end())
        return -ENOENT;
    const Object *co = find_object(f, r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    // The right and bottom edges must fit a signed 32-bit integer. With a width of 100, an x above
    // 2147483547 is refused; negative positions pass, as a plane may begin off screen.
    if (r.crtc_w > INT_MAX || static_cast<int64_t>(r.crtc_x) > INT_MAX - int64_t{r.crtc_w} ||
        r.crtc_h > INT_MAX || static_cast<int64_t>(r.crtc_y) > INT_MAX - int64_t{r.crtc_h})
        return -ERANGE;
    const Framebuffer &fb = *it->second;
    // Source values are already 16.16 fixed point, so the framebuffer's size is shifted to match.
    // Widening before adding and shifting keeps large values from wrapping.
    if (uint64_t{r.src_x} + r.src_w > uint64_t{fb.width} << 16 ||
        uint64_t{r.src_y} + r.src_h > uint64_t{fb.height} << 16)
        return -ENOSPC;
    // Positions are signed and widened through int64_t to keep their sign in the 64-bit property
    // value: -10 becomes 0xfffffffffffffff6 and not 4294967286.
    const std::pair<Key, uint64_t> kv[] = {
        {K_FB_ID, fb.id},
        {K_CRTC_ID, co->id},
        {K_CRTC_X, static_cast<uint64_t>(static_cast<int64_t>(r.crtc_x))},
        {K_CRTC_Y, static_cast<uint64_t>(static_cast<int64_t>(r.crtc_y))},
        {K_CRTC_W, r.crtc_w},
        {K_CRTC_H, r.crtc_h},
        {K_SRC_X, r.src_x},
        {K_SRC_Y, r.src_y},
        {K_SRC_W, r.src_w},
        {K_SRC_H, r.src_h}};
    std::vector<LegacySet> sets;
    for (auto [k, v] : kv)
        sets.push_back({po, k, v});
    return legacy_commit(f, fp, sets, 0, 0, lk);
}

int Device::Impl::dirty_fb(FileState &, drm_mode_fb_dirty_cmd &r)
{
    // Comes first so that an unknown framebuffer is told apart from the missing flush: ENOENT for
    // the one, ENOSYS for the other.
    if (!fbs.count(r.fb_id))
        return -ENOENT;
    // Scan-out reads the buffers at every frame: its framebuffers have no flush, which
    // the core answers before looking at the request.
    return -ENOSYS;
}

int Device::Impl::obj_set_property(FileState &f, const std::shared_ptr<FileState> &fp,
                                   uint32_t obj_id, uint32_t obj_type, uint32_t prop_id,
                                   uint64_t value, std::unique_lock<std::mutex> &lk)
{
    const Object *o = nullptr;
    if (int e = lookup_props_object(f, obj_id, obj_type, &o); e)
        return e;
    const PropDef *p = nullptr;
    // Only properties the object itself carries count; an id that exists on another object is
    // EINVAL here.
    for (const PropDef *q : o->props)
        if (q->id == prop_id)
            p = q;
    if (!p)
        return -EINVAL;
    // DPMS is never written as a connector value. It becomes ACTIVE on the CRTC, so it affects
    // every connector that CRTC drives.
    if (p->key == K_DPMS) {
        // DPMS On runs the connector's CRTC, anything else (values the enum lacks too, as the
        // atomic helpers take them) stops it.
        const int c = crtc_index_of(sw->get(*o, K_CONN_CRTC_ID));
        // A connector without a CRTC has nothing to switch, and the call succeeds with no commit.
        if (c < 0)
            return 0;
        return legacy_commit(f, fp,
                             {{&crtc(static_cast<uint32_t>(c)), K_ACTIVE,
                               value == DRM_MODE_DPMS_ON ? 1u : 0u}},
                             DRM_MODE_ATOMIC_ALLOW_MODESET, 0, lk);
    }
    return legacy_commit(f, fp, {{o, p->key, value}}, 0, 0, lk);
}

int Device::Impl::crtc_get_sequence(FileState &f, drm_crtc_get_sequence &r)
{
    const Object *co = find_object(f, r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    // Read from the hardware side, not from the committed software state, since counter and
    // timestamp belong to the vblanks that really took place.
    const CrtcHw &h = hw[co->index];
    // The vblank counter runs only while the CRTC does.
    if (!h.active)
        return -EINVAL;
    r.active = h.active;
    r.sequence = h.seq;
    r.sequence_ns = h.last_ts;
    return 0;
}

// Delivers an event at a given vblank count: at once if that count has been reached, otherwise
// through the CRTC's request list. The sequence finally used is written back to the caller.
int Device::Impl::crtc_queue_sequence(FileState &f, const std::shared_ptr<FileState> &fp,
                                      drm_crtc_queue_sequence &r)
{
    const Object *co = find_object(f, r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    if (r.flags & ~static_cast<uint32_t>(DRM_CRTC_SEQUENCE_RELATIVE |
                                         DRM_CRTC_SEQUENCE_NEXT_ON_MISS))
        return -EINVAL;
    CrtcHw &h = hw[co->index];
    if (!h.active)
        return -EINVAL;
    uint64_t target = r.sequence;
    // Relative to the current count: at 100, a sequence of 5 means 105.
    if (r.flags & DRM_CRTC_SEQUENCE_RELATIVE)
        target += h.seq;
    // The signed difference keeps the order right even across a wrap of the counter. At count 100
    // a target of 98 gives 2, a miss, and moves to 101; a target of 100 counts as missed too.
    if ((r.flags & DRM_CRTC_SEQUENCE_NEXT_ON_MISS) && static_cast<int64_t>(h.seq - target) >= 0)
        target = h.seq + 1;
    if (fp->event_space < sizeof(drm_event_crtc_sequence))
        return -ENOMEM;
    // Room is reserved now for both paths, so that a request waiting for its vblank cannot find
    // the file's event space used up.
    fp->event_space -= sizeof(drm_event_crtc_sequence);
    VblankRequest q{target, r.user_data, fp, true};
    // Without NEXT_ON_MISS a target already reached is answered immediately, with the count and
    // time of the last vblank.
    if (static_cast<int64_t>(h.seq - target) >= 0)
        queue_event(fp, request_event(q, h.last_ts, h.seq, co->id), true);
    else
        h.requests.push_back(q);
    r.sequence = target;
    return 0;
}

// Serves both directions of the legacy gamma calls: `set` turns three separate ramps into one
// GAMMA_LUT blob and commits it, otherwise the current LUT is split into three ramps again.
int Device::Impl::gamma(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_crtc_lut &r,
                        bool set, std::unique_lock<std::mutex> &lk)
{
    const Object *co = find_object(f, r.crtc_id);
    if (!co || co->kind != Kind::Crtc)
        return -ENOENT;
    const uint32_t size = board.crtcs[co->index].gamma_lut_size;
    // The caller must use exactly the board's size; ramps are not resampled.
    if (r.gamma_size != size)
        return -EINVAL;
    std::vector<uint16_t> red(size), green(size), blue(size);
    if (set) {
        // The legacy ramp becomes the CRTC's GAMMA_LUT, as the atomic helper makes it.
        if (kernel.copy_from_user(red.data(), r.red, size * 2) ||
            kernel.copy_from_user(green.data(), r.green, size * 2) ||
            kernel.copy_from_user(blue.data(), r.blue, size * 2))
            return -EFAULT;
        std::vector<uint8_t> bytes(size * sizeof(drm_color_lut));
        auto *lut = reinterpret_cast<drm_color_lut *>(bytes.data());
        for (uint32_t i = 0; i < size; ++i)
            lut[i] = drm_color_lut{red[i], green[i], blue[i], 0};
        const auto blob = new_blob(std::move(bytes));
        return legacy_commit(f, fp, {{co, K_GAMMA_LUT, blob->id}}, 0, 0, lk);
    }
    const Blob *b = sw->blob(sw->get(*co, K_GAMMA_LUT));
    for (uint32_t i = 0; i < size; ++i) {
        // A blob of any other size than the full table is not read, and the identity ramp is
        // returned as if no LUT were set. For 256 entries that ramp rises by 257 per step: entry
        // 128 is 32896 and entry 255 is 65535.
        if (b && b->data.size() == size * sizeof(drm_color_lut)) {
            drm_color_lut e;
            std::memcpy(&e, b->data.data() + i * sizeof e, sizeof e);
            red[i] = e.red;
            green[i] = e.green;
            blue[i] = e.blue;
        } else {
            // No LUT: the identity ramp.
            red[i] = green[i] = blue[i] =
                static_cast<uint16_t>(size > 1 ? i * 0xffffu / (size - 1) : 0);
        }
    }
    if (kernel.copy_to_user(r.red, red.data(), size * 2) ||
        kernel.copy_to_user(r.green, green.data(), size * 2) ||
        kernel.copy_to_user(r.blue, blue.data(), size * 2))
        return -EFAULT;
    return 0;
}

} // namespace simdrm
