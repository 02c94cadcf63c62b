// Atomic commits: property changes into a new state, the checks a kernel driver makes,
// fences and events prepared, the state handed to the engine.
#include "driver.h"

#include <drm.h>
#include <drm_fourcc.h>

#include <simafbc/afbc.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace simdrm
{

// What one walk over a request collects besides the property values. set_prop() fills it and
// atomic() reads it afterwards. It is rebuilt for each walk, so nothing from an abandoned attempt
// survives into the next.
struct AtomicScratch {
    std::vector<bool> planes, conns;
    // One bit per CRTC index, set when a property of the CRTC itself is named. affected_crtcs()
    // later adds the CRTCs reached through planes and connectors.
    uint32_t crtcs = 0;
    // User addresses, with 0 meaning no fence was asked for.
    std::vector<uint64_t> out_fence_ptr; // by CRTC
    std::vector<uint64_t> wb_fence_ptr;  // by connector
    std::vector<bool> wb_job;            // WRITEBACK_FB_ID named, by connector
    // Set once an object's in-fence has been accepted, so that a second one for the same object in
    // one request is refused.
    std::vector<bool> fenced;            // by dense object
    std::vector<std::shared_ptr<InFence>> in_fences;
};

std::shared_ptr<State> Device::Impl::duplicate(const State &s) const
{
    // Copying the whole state carries every value over, so a request only has to name what
    // changes. Properties marked per_commit must not carry over: they go back to their initial
    // value, or the next commit would repeat a fence or a job it never asked for.
    auto n = std::make_shared<State>(s);
    for (const Object &o : objects)
        for (size_t i = 0; i < o.props.size(); ++i)
            if (o.props[i]->per_commit)
                n->values[o.dense][i] = o.props[i]->initial;
    return n;
}

// Rebuilds the state's blob and framebuffer references from its property values, so that it holds
// exactly the ones it names. It has to run after the last property is set and before check(),
// which finds framebuffers through the state.
void Device::Impl::collect_refs(State &s) const
{
    decltype(s.blobs) b;
    decltype(s.fbs) f;
    for (const Object &o : objects)
        for (size_t i = 0; i < o.props.size(); ++i) {
            const PropDef &p = *o.props[i];
            const auto v = static_cast<uint32_t>(s.values[o.dense][i]);
            // An id of 0 names nothing and needs no reference.
            if (!v)
                continue;
            if (p.flags & DRM_MODE_PROP_BLOB) {
                // The state's own reference is tried first, because an object carried over from
                // the previous state may no longer be in the device's tables. The tables serve ids
                // that are new in this commit.
                auto it = s.blobs.find(v);
                if (it != s.blobs.end())
                    b[v] = it->second;
                else if (auto g = find_blob(v))
                    b[v] = std::move(g);
            } else if ((p.flags & DRM_MODE_PROP_OBJECT) && p.values[0] == DRM_MODE_OBJECT_FB) {
                auto it = s.fbs.find(v);
                if (it != s.fbs.end())
                    f[v] = it->second;
                else if (auto g = fbs.find(v); g != fbs.end())
                    f[v] = g->second;
            }
        }
    // Replacing the maps drops the references to objects that no property names any more.
    s.blobs = std::move(b);
    s.fbs = std::move(f);
}

// Checks one value against its property's type, then against the rules of the particular property,
// and only then stores it in news. Returns 0 or a negative errno. Fence, writeback and
// touched-object bookkeeping goes to x. On failure news and x may be partly changed, and atomic()
// abandons both.
int Device::Impl::set_prop(FileState &f, State &news, const Object &o, const PropDef &p, uint64_t v,
                           AtomicScratch &x)
{
    if (p.flags & DRM_MODE_PROP_IMMUTABLE)
        return -EINVAL;
    // Signed ranges and objects are numbers within the extended type field, not bits of their own,
    // so the field is compared as a whole.
    const uint32_t ext = p.flags & DRM_MODE_PROP_EXTENDED_TYPE;
    if (p.flags & DRM_MODE_PROP_RANGE) {
        if (v < p.values[0] || v > p.values[1])
            return -EINVAL;
    } else if (ext == DRM_MODE_PROP_SIGNED_RANGE) {
        // The 64-bit value is reinterpreted as signed. An all-ones value is -1 here and passes a
        // range of -10 to 10, which an unsigned comparison would refuse.
        const auto s = static_cast<int64_t>(v);
        if (s < static_cast<int64_t>(p.values[0]) || s > static_cast<int64_t>(p.values[1]))
            return -EINVAL;
    } else if (p.flags & DRM_MODE_PROP_ENUM) {
        if (std::find(p.values.begin(), p.values.end(), v) == p.values.end())
            return -EINVAL;
    } else if (p.flags & DRM_MODE_PROP_BITMASK) {
        // A bitmask property lists bit numbers, not masks. Values 0, 1 and 2 give the mask 7, so 5
        // is accepted and 8 is refused.
        uint64_t mask = 0;
        for (uint64_t e : p.values)
            mask |= uint64_t{1} << e;
        if (v & ~mask)
            return -EINVAL;
    } else if (ext == DRM_MODE_PROP_OBJECT) {
        if (v) {
            const bool found = p.values[0] == DRM_MODE_OBJECT_FB
                                   ? fbs.count(static_cast<uint32_t>(v)) > 0
                                   : crtc_index_of(v) >= 0;
            // The framebuffer lookup uses only the low 32 bits, so a larger value could match by
            // truncation: 0x100000028 would find object 0x28. The range test refuses it.
            if (!found || v > UINT32_MAX)
                return -EINVAL;
            // A lessee names only its own CRTCs.
            if (p.values[0] == DRM_MODE_OBJECT_CRTC && !internal_request &&
                !lease_held(f, static_cast<uint32_t>(v)))
                return -EACCES;
        }
    } else if (p.flags & DRM_MODE_PROP_BLOB) {
        // Blob id 0 clears the property and skips the size checks.
        if (v) {
            const auto b = find_blob(v);
            if (!b)
                return -EINVAL;
            // blob_size demands an exact length and blob_elem a whole number of elements. Either
            // is skipped when it is 0.
            const size_t n = b->data.size();
            if ((p.blob_size && n != p.blob_size) || (p.blob_elem && n % p.blob_elem))
                return -EINVAL;
            // A LUT has exactly as many entries as its size property says.
            const std::pair<Key, Key> luts[] = {{K_PLANE_DEGAMMA_LUT, K_PLANE_DEGAMMA_LUT_SIZE},
                                                {K_PLANE_GAMMA_LUT, K_PLANE_GAMMA_LUT_SIZE},
                                                {K_GAMMA_LUT, K_GAMMA_LUT_SIZE},
                                                {K_DEGAMMA_LUT, K_DEGAMMA_LUT_SIZE}};
            // A drm_color_lut entry takes 8 bytes, so a size property of 256 needs a blob of 2048
            // bytes. The size is read from the same object, and the check is skipped where the
            // object has no such property.
            for (auto [lut, size] : luts)
                if (p.key == lut && news.has(o, size) &&
                    n / sizeof(drm_color_lut) != news.get(o, size))
                    return -EINVAL;
        }
    }
    switch (p.key) {
    case K_IN_FENCE_FD:
    case K_WRITEBACK_IN_FENCE_ID: {
        const auto fd = static_cast<int64_t>(v);
        // -1 means no fence. Returning here leaves the object unmarked, so this property alone
        // does not pull its CRTC into the commit.
        if (fd == -1)
            return 0;
        if (x.fenced[o.dense])
            return -EINVAL;
        std::shared_ptr<InFence> fence;
        if (kernel.fence_lookup(static_cast<int>(fd), &fence) || !fence)
            return -EINVAL;
        x.fenced[o.dense] = true;
        // The ignore_in_fence_fd knob: the fence is checked, then not waited for.
        if (!knobs.ignore_in_fences)
            x.in_fences.push_back(std::move(fence));
        break;
    }
    case K_OUT_FENCE_PTR:
    case K_WRITEBACK_OUT_FENCE_PTR: {
        // The fence is -1 from the moment the property is seen, whatever follows.
        const int32_t none = -1;
        // A null pointer asks for no fence and is not written to. Test commits write the -1 too,
        // since this runs before the test flag matters.
        if (v && kernel.copy_to_user(v, &none, sizeof none))
            return -EFAULT;
        (p.key == K_OUT_FENCE_PTR ? x.out_fence_ptr : x.wb_fence_ptr)[o.index] = v;
        break;
    }
    case K_WRITEBACK_FB_ID:
        // Naming the property counts, even with the value 0. atomic() drops the writeback fence of
        // a connector without this mark.
        x.wb_job[o.index] = true;
        break;
    case K_HDR_FRAMEDATA:
        // Byte 0 is the transfer function: none, ST 2084 or HLG.
        if (v && find_blob(v)->data[0] > 2)
            return -EINVAL;
        break;
    case K_SENSOR_BUF_INFO:
        // The descriptor is resolved while the request is walked, so a bad one fails the commit at
        // this property, in test commits too.
        if (int e = resolve_sensor(news, o, v); e)
            return e;
        break;
    case K_DPMS:
        return -EINVAL; // set only through the legacy property call
    default:
        break;
    }
    // Reached only when every check has passed. The marks below decide which objects check()
    // examines and which locks the commit needs.
    news.set(o, p.key, v);
    if (o.kind == Kind::Crtc)
        x.crtcs |= 1u << o.index;
    else if (o.kind == Kind::Plane)
        x.planes[o.index] = true;
    else
        x.conns[o.index] = true;
    return 0;
}

// "sensor_buf_info": {int32 dma_fd, u32 offset, element_size, element_num, left_offset,
// right_offset}. The descriptor is the committer's, looked up now; the records (and the
// eyes' offsets inside them) must lie inside the buffer. A descriptor of -1 (or no blob)
// detaches the buffer.
int Device::Impl::resolve_sensor(State &news, const Object &o, uint64_t blob_id)
{
    // The old buffer goes first, so each early return below leaves the CRTC without one.
    news.sensors.erase(o.index);
    if (!blob_id)
        return 0;
    // set_prop() has already found this blob. The two copies below read its first 24 bytes, so the
    // property's size rule has to guarantee at least that many.
    const auto blob = find_blob(blob_id);
    const std::vector<uint8_t> &d = blob->data;
    SensorBuffer sb;
    uint32_t w[5];
    std::memcpy(&sb.fd, d.data(), 4);
    std::memcpy(w, d.data() + 4, sizeof w);
    if (sb.fd == -1)
        return 0;
    sb.offset = w[0];
    sb.element_size = w[1];
    sb.element_num = w[2];
    sb.left_offset = w[3];
    sb.right_offset = w[4];
    if (kernel.dmabuf_import(sb.fd, &sb.memory) || !sb.memory)
        return -EINVAL;
    // The sum is made in 64 bits, where even the largest 32-bit fields cannot wrap it. With offset
    // 64 and 8 records of 128 bytes the end is 1088, so a buffer of 1024 bytes is refused.
    const uint64_t end = uint64_t{sb.offset} + uint64_t{sb.element_size} * sb.element_num;
    // Empty records are refused as well. The minimum size of 4 bytes is for log_frame_state(),
    // which reads the word at offset 0 wherever the records start.
    if (sb.element_num == 0 || sb.element_size == 0 || end > sb.memory->size() ||
        sb.left_offset >= sb.element_size || sb.right_offset >= sb.element_size ||
        sb.memory->size() < 4)
        return -EINVAL;
    news.sensors[o.index] = std::move(sb);
    return 0;
}

namespace
{

// A blob's bytes for the commit log: whole up to 256 bytes, else its size, FNV-1a 64 hash
// and first 32 bytes.
std::string blob_bytes(const std::vector<uint8_t> &d)
{
    std::ostringstream o;
    o << std::hex << std::setfill('0');
    // A blob of 256 bytes prints as 512 hex digits. One of 257 bytes gets the size, the hash and
    // 64 digits.
    const size_t shown = d.size() <= 256 ? d.size() : 32;
    if (d.size() > 256) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (uint8_t b : d)
            h = (h ^ b) * 0x100000001b3ull;
        // The size is printed in decimal, then the stream returns to hex for the hash and the
        // bytes. The zero fill set above stays in force.
        o << std::dec << d.size() << " bytes, fnv1a64 0x" << std::hex << std::setw(16) << h
          << ", first ";
    }
    for (size_t i = 0; i < shown; ++i)
        o << std::setw(2) << unsigned{d[i]};
    return o.str();
}

} // namespace

// Widens the set of directly named CRTCs by those the touched planes and connectors leave or join.
// A plane moving from CRTC 0 to CRTC 1 adds both, because the old one must stop showing it.
uint32_t Device::Impl::affected_crtcs(const State &olds, const State &news, uint32_t crtcs,
                                      const std::vector<bool> &planes,
                                      const std::vector<bool> &cs) const
{
    const auto add = [&](uint64_t id) {
        // An id of 0, for a detached object, has no CRTC index and adds nothing.
        if (int c = crtc_index_of(id); c >= 0)
            crtcs |= 1u << c;
    };
    for (uint32_t i = 0; i < planes.size(); ++i)
        if (planes[i]) {
            add(olds.get(plane(i), K_CRTC_ID));
            add(news.get(plane(i), K_CRTC_ID));
        }
    for (uint32_t i = 0; i < cs.size(); ++i)
        if (cs[i]) {
            add(olds.get(conn(i), K_CONN_CRTC_ID));
            add(news.get(conn(i), K_CONN_CRTC_ID));
        }
    return crtcs;
}

// Checks a mode by itself, apart from any connector or plane. On failure it returns a negative
// errno and leaves the reason in why for the commit log.
int Device::Impl::mode_valid(const drm_mode_modeinfo &m, std::string &why) const
{
    if (m.clock == 0 || m.clock > INT_MAX) {
        why = "mode clock out of range";
        return -EINVAL;
    }
    // The accept_corrupt_modes knob lets timings and refresh that disagree through.
    if (!knobs.accept_corrupt_modes &&
        (m.hdisplay == 0 || m.hsync_start < m.hdisplay || m.hsync_end < m.hsync_start ||
         m.htotal < m.hsync_end || m.vdisplay == 0 || m.vsync_start < m.vdisplay ||
         m.vsync_end < m.vsync_start || m.vtotal < m.vsync_end)) {
        why = "mode timings inconsistent";
        return -EINVAL;
    }
    // The driver runs a mode at the rate its timings give; a refresh that names
    // another rate (more than 1 Hz off; 0 names none) is a corrupted mode.
    const uint64_t pixels = uint64_t{m.htotal} * m.vtotal;
    // The clock is in kHz, and half the divisor is added to round to the nearest hertz. A clock of
    // 148500 with totals of 2200 by 1125 gives 148500000 / 2475000 = 60, so a vrefresh of 59, 60
    // or 61 passes. Zero totals can get here only with the accept_corrupt_modes knob, hence the
    // guard against dividing by zero.
    const uint64_t rate = pixels ? (uint64_t{m.clock} * 1000 + pixels / 2) / pixels : 0;
    if (!knobs.accept_corrupt_modes && m.vrefresh != 0 &&
        (m.vrefresh + 1 < rate || m.vrefresh > rate + 1)) {
        why = "mode refresh disagrees with its timings";
        return -EINVAL;
    }
    // Unlike the timing checks, this one and the limits below hold whatever the knob says.
    if (m.flags & (DRM_MODE_FLAG_INTERLACE | DRM_MODE_FLAG_DBLSCAN | DRM_MODE_FLAG_DBLCLK)) {
        why = "interlaced and doubled modes are not supported";
        return -EINVAL;
    }
    if (m.hdisplay > board.max_line || m.vdisplay > board.max_height ||
        m.clock > board.max_pixel_clock) {
        why = "mode exceeds the hardware limits";
        return -EINVAL;
    }
    return 0;
}

namespace
{

// The hardware's smallest layer, in pixels each way.
constexpr uint64_t kMinLayer = 4;

// The transforms a format takes, as codes 0-15 (bit 0 rotate 90, bit 1 rotate 180, bit 2
// reflect x, bit 3 reflect y): linear buffers never turn by 90 degrees, 24-bit ones not at
// all; AFBC buffers take every transform.
bool transform_supported(uint32_t fourcc, bool afbc, uint64_t rotation)
{
    // The caller has already made sure that rotation contains exactly one angle.
    if (afbc)
        return true;
    if (rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270))
        return false;
    if (fourcc != DRM_FORMAT_RGB888 && fourcc != DRM_FORMAT_BGR888)
        return true;
    // 0x4001: no transform, or one equal to none (both reflections and 180 degrees).
    const uint64_t all = DRM_MODE_ROTATE_180 | DRM_MODE_REFLECT_X | DRM_MODE_REFLECT_Y;
    // By those codes, no transform is bit 0 of 0x4001. Rotating by 180 degrees with both
    // reflections is code 2 + 4 + 8 = 14, which is bit 14.
    return rotation == DRM_MODE_ROTATE_0 || rotation == all;
}

} // namespace

// Checks whether the pixel pipeline can fetch, turn and scale one plane's layer. check() calls it
// last for each plane, after the framebuffer has been found and both rectangles bounded, so the
// arithmetic here can rely on widths and heights no larger than INT_MAX.
int Device::Impl::check_pixels(const PlaneDesc &d, const Framebuffer &fb, const State &news,
                               const Object &p, std::string &why) const
{
    const auto fail = [&](int e, const char *text) {
        why = text;
        return e;
    };
    // Every modifier other than linear is treated as AFBC. The format is then judged by its linear
    // twin, and a format without a twin gives 0 and is refused.
    const bool afbc = fb.modifier != DRM_FORMAT_MOD_LINEAR;
    const uint32_t fourcc = afbc ? afbc_linear_twin(fb.fourcc) : fb.fourcc;
    if (!fourcc || (!rgb_layout(fourcc) && !yuv_layout(fourcc)))
        return fail(-EINVAL, "format the pixel pipeline does not fetch");
    // The layout is computed only to learn whether the decoder accepts this format, modifier and
    // size. A nonzero return means it does not.
    if (simafbc::Layout l;
        afbc && simafbc::compute_layout(fb.fourcc, fb.modifier, {fb.width, fb.height, {}}, l))
        return fail(-EINVAL, "AFBC modifier the decoder does not take");
    const uint64_t rotation = news.has(p, K_ROTATION) ? news.get(p, K_ROTATION) : DRM_MODE_ROTATE_0;
    // Reflection bits are masked off before counting. No angle at all is refused just like two.
    if (!std::has_single_bit(rotation & DRM_MODE_ROTATE_MASK))
        return fail(-EINVAL, "rotation needs exactly one angle");
    if (!transform_supported(fb.fourcc, afbc, rotation))
        return fail(-EINVAL, "transform not supported for this format and modifier");
    if (news.get(p, K_PLANE_CTM_EXT))
        return fail(-EINVAL, "the extended plane matrix is not supported");
    // XR planes compose unwarped in their viewport rectangle; their matrices and splines are
    // kept for the commit log. An older board refused them.
    if (knobs.refuse_xr)
        for (Key k : {K_VIEWPORT_TRANS, K_LAYER_PROJECTION, K_LAYER_QUAD, K_SPLINE_COEFF_R,
                      K_SPLINE_COEFF_G, K_SPLINE_COEFF_B})
            if (news.get(p, k))
                return fail(-EINVAL, "XR matrices and splines are not supported");

    // Source values are 16.16 fixed point and CRTC values are whole pixels, so the comparisons
    // below shift one side by 16.
    const uint64_t sx = news.get(p, K_SRC_X), sy = news.get(p, K_SRC_Y);
    const uint64_t sw = news.get(p, K_SRC_W), sh = news.get(p, K_SRC_H);
    const uint64_t cw = news.get(p, K_CRTC_W), ch = news.get(p, K_CRTC_H);
    const Subsampling sub = subsampling(fourcc);
    // With chroma subsampled by two both ways, the source position and size must be whole and
    // even. A source x of 3 is refused, and so is 2.5.
    if ((sub.h > 1 || sub.v > 1) &&
        (((sx | sy | sw | sh) & 0xffff) || (sx >> 16) % sub.h || (sw >> 16) % sub.h ||
         (sy >> 16) % sub.v || (sh >> 16) % sub.v))
        return fail(-EINVAL, "source off the chroma grid");
    // Both sides of the scaler are held to the minimum, so 4 pixels pass and 3 do not.
    if (sw < kMinLayer << 16 || sh < kMinLayer << 16 || cw < kMinLayer || ch < kMinLayer)
        return fail(-EINVAL, "layer smaller than the hardware's minimum");
    // The crop as the scaler sees it: after a quarter turn its width is the source height.
    const bool quarter = rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270);
    // A source of 1080 by 1920 turned by 90 degrees counts as 1920 by 1080, so on a 1920 by 1080
    // rectangle it needs no scaler.
    const uint64_t ow = quarter ? sh : sw, oh = quarter ? sw : sh;
    // A fractional source position or size needs the scaler even when the sizes match.
    const bool scaled = ((sx | sy | sw | sh) & 0xffff) || ow != cw << 16 || oh != ch << 16;
    if (scaled) {
        if (!d.scaler)
            return fail(-EINVAL, "scaling on a plane without a scaler");
        // With a limit of 4, a layer 480 pixels wide takes a source up to 1920 wide. Either
        // direction going beyond the limit fails with -ERANGE, which callers can tell from the
        // -EINVAL of the other checks here.
        if (ow > (cw * board.max_downscale) << 16 || oh > (ch * board.max_downscale) << 16)
            return fail(-ERANGE, "downscaling beyond the scaler's limit");
        // A scaler_line of 0 means the scaler has no narrower limit of its own. With two scalers
        // per pipeline the board conversion sets it to half of max_line, so a 4096-pixel line
        // leaves 2048 for each.
        const uint64_t line = d.scaler_line ? d.scaler_line : board.max_line;
        if ((ow >> 16) > line || cw > line)
            return fail(-EINVAL, "scaled layer wider than the scaler's line");
    }
    // Unscaled layers have to meet this limit too.
    if (cw > board.max_line)
        return fail(-EINVAL, "layer wider than the line buffer");
    return 0;
}

// Checks a complete new state against the old one without changing either. Planes come first, then
// CRTCs, then connectors; the first failure ends the check and leaves its reason in why.
// event_crtcs must include the CRTCs that only have an out-fence, since such a fence is signalled
// through an event as well.
int Device::Impl::check(const State &olds, const State &news, uint32_t crtcs,
                        const std::vector<bool> &touched_planes,
                        const std::vector<bool> &touched_conns, uint32_t event_crtcs,
                        bool allow_modeset, const std::vector<uint64_t> &wb_fence_ptr,
                        std::string &why) const
{
    const auto fail = [&](int e, const char *text) {
        why = text;
        return e;
    };
    // Planes: those the commit touches and those on CRTCs it affects.
    for (uint32_t i = 0; i < plane_obj.size(); ++i) {
        const Object &p = plane(i);
        const int nc = crtc_index_of(news.get(p, K_CRTC_ID));
        // Untouched planes on an affected CRTC are examined too. Otherwise a commit that only
        // clears a CRTC's mode could leave planes enabled on it.
        if (!touched_planes[i] && !(nc >= 0 && (crtcs >> nc & 1)))
            continue;
        const uint64_t fb_id = news.get(p, K_FB_ID);
        // A plane is either fully on or fully off. With both ids 0 there is nothing more to check.
        if ((nc >= 0) != (fb_id != 0))
            return fail(-EINVAL, "CRTC_ID and FB_ID must be set together");
        if (nc < 0)
            continue;
        const PlaneDesc &d = board.planes[i];
        // The mask holds one bit per CRTC index, so 2 allows only CRTC 1.
        if (!(d.possible_crtcs >> nc & 1))
            return fail(-EINVAL, "plane cannot drive this CRTC");
        // A CRTC switched off by DPMS keeps its mode and its planes; one without a mode
        // has none.
        if (!news.get(crtc(static_cast<uint32_t>(nc)), K_MODE_ID))
            return fail(-EINVAL, "plane enabled on a disabled CRTC");
        const auto fb = news.fb(fb_id);
        if (!fb)
            return fail(-EINVAL, "framebuffer gone");
        if (!d.takes(fb->fourcc, fb->modifier))
            return fail(-EINVAL, "format or modifier not in IN_FORMATS");
        const uint64_t cw = news.get(p, K_CRTC_W), ch = news.get(p, K_CRTC_H);
        const auto cx = static_cast<int64_t>(news.get(p, K_CRTC_X));
        const auto cy = static_cast<int64_t>(news.get(p, K_CRTC_Y));
        // The sizes are tested first so that the casts and subtractions after them stay in range.
        // The position is signed, and a layer may start left of or above the screen.
        if (cw > INT_MAX || ch > INT_MAX || cx > INT_MAX - static_cast<int64_t>(cw) ||
            cy > INT_MAX - static_cast<int64_t>(ch))
            return fail(-ERANGE, "CRTC rectangle overflows");
        const uint64_t sx = news.get(p, K_SRC_X), sy = news.get(p, K_SRC_Y);
        const uint64_t sw_ = news.get(p, K_SRC_W), sh = news.get(p, K_SRC_H);
        const uint64_t fw = uint64_t{fb->width} << 16, fh = uint64_t{fb->height} << 16;
        // Written as subtractions so that a huge offset cannot wrap the sum. In a framebuffer 1920
        // wide, a source 1280 wide may start at 640 at most. The size test has to come first, or
        // fw - sw_ could itself wrap.
        if (sw_ > fw || sx > fw - sw_ || sh > fh || sy > fh - sh)
            return fail(-ENOSPC, "source rectangle outside the framebuffer");
        if (int e = check_pixels(d, *fb, news, p, why); e)
            return e;
    }
    // CRTCs.
    for (uint32_t c = 0; c < crtc_obj.size(); ++c) {
        if (!(crtcs >> c & 1))
            continue;
        const Object &o = crtc(c);
        const bool active = news.get(o, K_ACTIVE), was_active = olds.get(o, K_ACTIVE);
        drm_mode_modeinfo nm{}, om{};
        // mode_of() tells whether the state gives the CRTC a mode and fetches it. Zeroed structs
        // keep the later comparison well defined for a CRTC without one.
        const bool enabled = mode_of(news, c, nm), was_enabled = mode_of(olds, c, om);
        if (active && !enabled)
            return fail(-EINVAL, "ACTIVE without MODE_ID");
        if (enabled)
            if (int e = mode_valid(nm, why); e)
                return e;
        // Each connector's routing is compared between the two states. has_conns counts writeback
        // connectors as well, while routing_changed leaves them out.
        bool has_conns = false, routing_changed = false;
        for (uint32_t i = 0; i < conn_obj.size(); ++i) {
            const bool now_on = news.get(conn(i), K_CONN_CRTC_ID) == o.id;
            const bool was_on = olds.get(conn(i), K_CONN_CRTC_ID) == o.id;
            has_conns |= now_on;
            // Attaching or detaching the writeback connector is no modeset for this driver.
            if (now_on != was_on && conn_wb_crtc[i] < 0)
                routing_changed = true;
            if (now_on && enabled && conns[i].min_pixel_clock && !knobs.accept_corrupt_modes &&
                nm.clock < conns[i].min_pixel_clock)
                return fail(-EINVAL, "pixel clock below the connector's minimum");
        }
        // A mode and at least one connector go together. Switching a CRTC off completely therefore
        // means detaching its connectors in the same commit.
        if (enabled != has_conns)
            return fail(-EINVAL, "CRTC enabled without connectors or connectors without mode");
        // An event is refused only when the CRTC is off both before and after. A commit that
        // switches it on or off may still ask for one.
        if ((event_crtcs >> c & 1) && !active && !was_active)
            return fail(-EINVAL, "event requested on a CRTC that stays off");
        // Modes are compared by content, not by blob id, so setting a new blob with the same mode
        // is no modeset. The comparison covers the whole struct, so a different mode name alone
        // counts as a change.
        const bool mode_changed =
            enabled != was_enabled || (enabled && std::memcmp(&nm, &om, sizeof nm) != 0);
        if ((mode_changed || active != was_active || routing_changed) && !allow_modeset)
            return fail(-EINVAL, "modeset needs DRM_MODE_ATOMIC_ALLOW_MODESET");
        if (news.get(o, K_CTM_EXT))
            return fail(-EINVAL, "the extended CRTC matrix is not supported");
    }
    // Connectors.
    for (uint32_t i = 0; i < conn_obj.size(); ++i) {
        const Object &o = conn(i);
        const int c = crtc_index_of(news.get(o, K_CONN_CRTC_ID));
        // As with planes, connectors on an affected CRTC are checked even when the request does
        // not name them.
        if (!touched_conns[i] && !(c >= 0 && (crtcs >> c & 1)))
            continue;
        if (c >= 0 && !(conns[i].possible_crtcs >> c & 1))
            return fail(-EINVAL, "connector cannot be driven by this CRTC");
        if (conn_wb_crtc[i] < 0)
            continue;
        const uint64_t fb_id = news.get(o, K_WRITEBACK_FB_ID);
        // atomic() has already cleared the pointers of tests and of connectors without a named
        // job. What is left is a job named with framebuffer 0, which has nothing for the fence to
        // wait on.
        if (wb_fence_ptr[i] && !fb_id)
            return fail(-EINVAL, "writeback fence without framebuffer");
        if (!fb_id)
            continue;
        if (c < 0)
            return fail(-EINVAL, "writeback framebuffer without CRTC");
        if (!news.get(crtc(static_cast<uint32_t>(c)), K_ACTIVE))
            return fail(-EINVAL, "writeback on an inactive CRTC");
        const auto fb = news.fb(fb_id);
        // The formats belong to the CRTC this writeback connector was made for, and only linear
        // RGB buffers among them are accepted.
        const auto &wf = board.crtcs[static_cast<size_t>(conn_wb_crtc[i])].writeback_formats;
        if (!fb || std::find(wf.begin(), wf.end(), fb->fourcc) == wf.end() ||
            fb->modifier != DRM_FORMAT_MOD_LINEAR || !rgb_layout(fb->fourcc))
            return fail(-EINVAL, "format not in WRITEBACK_PIXEL_FORMATS");
        drm_mode_modeinfo m{};
        mode_of(news, static_cast<uint32_t>(c), m);
        if (fb->width > m.hdisplay || fb->height > m.vdisplay)
            return fail(-EINVAL, "writeback larger than the mode");
        if (fb->width != m.hdisplay || fb->height != m.vdisplay) {
            if (!board.crtcs[static_cast<size_t>(conn_wb_crtc[i])].writeback_scaler)
                return fail(-EINVAL, "writeback scaling needs a scaler");
            // With a limit of 4 and a mode 3840 wide, a buffer 960 wide passes because 960 * 4 =
            // 3840, and one 959 wide fails. Enlarging has been refused above.
            if (uint64_t{fb->width} * board.max_downscale < m.hdisplay ||
                uint64_t{fb->height} * board.max_downscale < m.vdisplay)
                return fail(-ERANGE, "writeback downscaled beyond the scaler's limit");
        }
    }
    return 0;
}

// Hands a commit to the engine. The caller holds the device lock, and everything in the commit
// must be filled in first, since it is visible to others from here on.
void Device::Impl::enqueue(const std::shared_ptr<Commit> &k)
{
    k->serial = ++commit_serial;
    // A commit that affects no CRTC has no queue to wait in. It is done at once, unless it still
    // has fences to wait for.
    if (!k->crtcs) {
        if (k->in_fences.empty())
            k->done = true;
        else
            loose.push_back(k);
    }
    // Each affected CRTC's queue gets the same commit object, not a copy.
    for (uint32_t c = 0; c < hw.size(); ++c)
        if (k->crtcs >> c & 1)
            hw[c].queue.push_back(k);
    cv.notify_all();
}

// Waits until the commit is done or the device is stopping. The lock is released during the wait,
// so other calls may replace the current state; callers must not rely on what they read before.
void Device::Impl::wait_done(const std::shared_ptr<Commit> &k, std::unique_lock<std::mutex> &lk)
{
    ++blocking_waiters;
    cv.wait(lk, [&] { return k->done || stopping; });
    --blocking_waiters;
}

// The locks of a state's objects: its CRTCs, and the planes and connectors it changes.
std::vector<bool> Device::Impl::state_locks(uint32_t crtcs, const std::vector<bool> &planes,
                                            const std::vector<bool> &conns) const
{
    // Indexed by position in the object table, so that CRTCs, planes and connectors share one
    // vector and two sets can be compared entry by entry.
    std::vector<bool> locks(objects.size(), false);
    for (uint32_t c = 0; c < crtc_obj.size(); ++c)
        locks[crtc_obj[c]] = crtcs >> c & 1;
    for (uint32_t i = 0; i < planes.size(); ++i)
        locks[plane_obj[i]] = planes[i];
    for (uint32_t i = 0; i < conns.size(); ++i)
        locks[conn_obj[i]] = conns[i];
    return locks;
}

// Waits until no blocking commit holds a wanted lock. Returns 0 if there was nothing to wait for,
// 1 after a wait and -EINTR when a signal cut it short. After a 1 the current state may have
// changed, so the caller has to build its new state again.
int Device::Impl::wait_for_locks(const std::vector<bool> &want, std::unique_lock<std::mutex> &lk)
{
    // Looks at the holders afresh after each wake-up, since a further blocking commit may have
    // joined them meanwhile.
    const auto contended = [&] {
        for (const auto &k : lock_holders)
            for (size_t i = 0; i < want.size(); ++i)
                if (want[i] && k->locks[i])
                    return true;
        return false;
    };
    if (!contended())
        return 0;
    ++blocking_waiters;
    cv.wait(lk, [&] { return stopping || !contended() || kernel.signal_pending(); });
    --blocking_waiters;
    // A signal ends the wait with or without SA_RESTART, as the kernel's lock waits do.
    return contended() && !stopping ? -EINTR : 1;
}

namespace
{

std::string flag_names(uint32_t f)
{
    std::string s;
    // Flags 0x201 come out as PAGE_FLIP_EVENT|NONBLOCK.
    const std::pair<uint32_t, const char *> names[] = {
        {DRM_MODE_PAGE_FLIP_EVENT, "PAGE_FLIP_EVENT"},
        {DRM_MODE_PAGE_FLIP_ASYNC, "PAGE_FLIP_ASYNC"},
        {DRM_MODE_ATOMIC_TEST_ONLY, "TEST_ONLY"},
        {DRM_MODE_ATOMIC_NONBLOCK, "NONBLOCK"},
        {DRM_MODE_ATOMIC_ALLOW_MODESET, "ALLOW_MODESET"}};
    for (auto &[bit, n] : names)
        if (f & bit)
            s += (s.empty() ? "" : "|") + std::string(n);
    return s.empty() ? "0" : s;
}

const char *kind_name(Kind k)
{
    return k == Kind::Crtc ? "crtc" : k == Kind::Plane ? "plane" : "connector";
}

} // namespace

// Picks the properties whose blob contents atomic() writes to the commit log, in addition to the
// blob's id.
bool Device::Impl::logs_bytes(Key k)
{
    switch (k) {
    case K_VIEWPORT_OUTRECT:
    case K_VIEWPORT_TRANS:
    case K_LAYER_PROJECTION:
    case K_LAYER_QUAD:
    case K_SPLINE_COEFF_R:
    case K_SPLINE_COEFF_G:
    case K_SPLINE_COEFF_B:
    case K_HDR_FRAMEDATA:
    case K_SENSOR_BUF_INFO:
        return true;
    default:
        return false;
    }
}

// What a checked commit leaves on its CRTCs beyond the properties: the sensor buffer in
// use with the pose index its writer published (the word at offset 0), and the debugfs
// split switches of its planes and writebacks.
void Device::Impl::log_frame_state(const State &news, uint32_t crtcs,
                                   const std::vector<bool> &planes, std::ostream &log) const
{
    for (uint32_t c = 0; c < crtc_obj.size(); ++c) {
        if (!(crtcs >> c & 1))
            continue;
        if (auto it = news.sensors.find(c); it != news.sensors.end()) {
            const SensorBuffer &sb = it->second;
            uint32_t index = 0;
            // Reads the word when the commit is logged, so it shows what the writer had published
            // by then. resolve_sensor() has made sure the buffer has these 4 bytes.
            std::memcpy(&index, sb.memory->data(), sizeof index);
            log << "  crtc " << crtc(c).id << " sensor buffer fd " << sb.fd << " ("
                << sb.memory->size() << " bytes) offset " << sb.offset << " element_size "
                << sb.element_size << " element_num " << sb.element_num << " left_offset "
                << sb.left_offset << " right_offset " << sb.right_offset << ": pose index "
                << index << "\n";
        }
        if (c < scaling_split.size() && scaling_split[c])
            log << "  crtc " << crtc(c).id << " Writeback-" << c + 1 << " force_scaling_split 1\n";
    }
    // Planes the commit touches are listed even when they end up on no CRTC, and so are untouched
    // planes on an affected one.
    for (uint32_t i = 0; i < planes.size() && i < layer_split.size(); ++i) {
        const int c = crtc_index_of(news.get(plane(i), K_CRTC_ID));
        const bool shown = c >= 0 && (crtcs >> c & 1);
        if (layer_split[i] && (planes[i] || shown))
            log << "  plane " << plane(i).id << " force_layer_split 1\n";
    }
}

// Runs one atomic request from user arrays to a queued commit. The request is logged, walked into
// a new state and checked; a test ends there. Otherwise fences are made, the state becomes current
// and the commit is queued. Failures up to that point leave sw as it was. lk is the device lock,
// which is released while waiting for other commits or for this one.
int Device::Impl::atomic(FileState &f, const std::shared_ptr<FileState> &fp, drm_mode_atomic &a,
                         std::unique_lock<std::mutex> &lk)
{
    // Read the request as received so the log shows it whatever happens next.
    std::ostringstream log;
    log << "commit " << (commit_log.size() + 1) << " flags " << flag_names(a.flags)
        << " user_data 0x" << std::hex << a.user_data << std::dec << "\n";
    int result = 0;
    std::string why;
    // Every way out passes through here once, so each request gets exactly one result in the log.
    // The walk calls it itself, and its caller then only passes the error on.
    const auto finish = [&](int r) {
        log << "result " << r;
        if (r && !why.empty())
            log << " (" << why << ")";
        log << "\n";
        log_commit(log.str());
        return r;
    };
    // A legacy call's request is the driver's own memory.
    const auto copy_in = [&](void *dst, uint64_t src, size_t n) {
        if (!internal_request)
            return kernel.copy_from_user(dst, src, n);
        // An empty array may come with a null pointer, so nothing is copied for a length of 0.
        if (n)
            std::memcpy(dst, reinterpret_cast<const void *>(src), n);
        return 0;
    };
    // The log shows the whole request as sent when its arrays can be read in one go.
    std::vector<uint32_t> obj_ids, counts, prop_ids;
    std::vector<uint64_t> values;
    bool whole = false;
    // The caps bound what a request can make the driver allocate: 65536 objects and 1048576
    // properties, whose ids and values take 12 MiB at most. A larger request is not refused here;
    // its elements are read one by one in the walk.
    if (a.count_objs <= (1u << 16)) {
        obj_ids.resize(a.count_objs);
        counts.resize(a.count_objs);
        // A 64-bit sum, since 32-bit counts could wrap a narrower one and slip under the cap.
        uint64_t total = 0;
        if (!copy_in(obj_ids.data(), a.objs_ptr, obj_ids.size() * 4) &&
            !copy_in(counts.data(), a.count_props_ptr, counts.size() * 4)) {
            for (uint32_t n : counts)
                total += n;
            if (total <= (1u << 20)) {
                prop_ids.resize(total);
                values.resize(total);
                whole = !copy_in(prop_ids.data(), a.props_ptr, prop_ids.size() * 4) &&
                        !copy_in(values.data(), a.prop_values_ptr, values.size() * 8);
            }
        }
    }
    if (whole) {
        // Properties of all objects lie in one flat array, so this index runs on across objects.
        // With counts of 2 and 3, the second object's properties are at 2 to 4.
        size_t at = 0;
        for (size_t k = 0; k < obj_ids.size(); ++k) {
            const Object *o = find_object(obj_ids[k]);
            for (uint32_t j = 0; j < counts[k]; ++j, ++at) {
                auto it = prop_by_id.find(prop_ids[at]);
                log << "  " << (o ? kind_name(o->kind) : "object") << " " << obj_ids[k] << " "
                    << (it != prop_by_id.end() ? it->second->name : "?") << " (" << prop_ids[at]
                    << ") = " << values[at];
                if (it != prop_by_id.end() && logs_bytes(it->second->key))
                    if (auto b = find_blob(values[at]))
                        log << " [" << blob_bytes(b->data) << "]";
                log << "\n";
            }
        }
    }
    // Each element as the core reads it, in the order of its walk: one that cannot be read
    // fails there, whatever the counts say.
    const auto element = [&](auto &out, uint64_t base, uint64_t index, const auto &read) {
        // With a complete snapshot the walk uses the values that were logged, even if the caller
        // changes its arrays meanwhile or the walk is repeated after a wait.
        if (whole) {
            out = read[index];
            return 0;
        }
        return copy_in(&out, base + index * sizeof out, sizeof out) ? -EFAULT : 0;
    };

    if (!f.atomic && !internal_request)
        return finish(-EINVAL);
    if ((a.flags & ~DRM_MODE_ATOMIC_FLAGS) || a.reserved || (a.flags & DRM_MODE_PAGE_FLIP_ASYNC))
        return finish(-EINVAL);
    const bool test_only = a.flags & DRM_MODE_ATOMIC_TEST_ONLY;
    if (test_only && (a.flags & DRM_MODE_PAGE_FLIP_EVENT))
        return finish(-EINVAL);
    // The knob fails a single commit and then clears itself. Test commits neither fail by it nor
    // use it up.
    if (knobs.fail_next_commit && !test_only) {
        const int e = knobs.fail_next_commit;
        knobs.fail_next_commit = 0;
        why = "fail_next_commit knob";
        return finish(-e);
    }

    // The walk over the request, setting each property in a new state as it goes.
    std::shared_ptr<State> news;
    AtomicScratch x;
    const auto walk = [&]() -> int {
        // Each attempt starts again from the current state and empty scratch. Without the reset, a
        // repeated walk would find its in-fences already marked and refuse them as duplicates.
        news = duplicate(*sw);
        x = AtomicScratch{};
        x.planes.assign(plane_obj.size(), false);
        x.conns.assign(conn_obj.size(), false);
        x.out_fence_ptr.assign(crtc_obj.size(), 0);
        x.wb_fence_ptr.assign(conn_obj.size(), 0);
        x.wb_job.assign(conn_obj.size(), false);
        x.fenced.assign(objects.size(), false);
        uint64_t at = 0;
        for (uint64_t k = 0; k < a.count_objs; ++k) {
            uint32_t obj_id = 0, count = 0;
            if (element(obj_id, a.objs_ptr, k, obj_ids))
                return finish(-EFAULT);
            // The objects a legacy call's helpers add (a primary plane) are the core's own.
            const Object *o = internal_request ? find_object(obj_id) : find_object(f, obj_id);
            // A writeback connector does not exist for a client that has not enabled writeback
            // connectors, so it gets the same error as an unknown id.
            if (!o || (o->kind == Kind::Connector && conn_wb_crtc[o->index] >= 0 && !f.writeback)) {
                why = "no such object";
                return finish(-ENOENT);
            }
            if (element(count, a.count_props_ptr, k, counts))
                return finish(-EFAULT);
            for (uint32_t j = 0; j < count; ++j, ++at) {
                uint32_t prop = 0;
                uint64_t value = 0;
                if (element(prop, a.props_ptr, at, prop_ids))
                    return finish(-EFAULT);
                const PropDef *p = nullptr;
                // The property must belong to this object; an id that exists only on other objects
                // gives -ENOENT.
                for (const PropDef *q : o->props)
                    if (q->id == prop)
                        p = q;
                if (!p) {
                    why = "property not on this object";
                    return finish(-ENOENT);
                }
                if (element(value, a.prop_values_ptr, at, values))
                    return finish(-EFAULT);
                if (int e = set_prop(f, *news, *o, *p, value, x); e) {
                    why = "invalid value for " + p->name;
                    return finish(e);
                }
            }
        }
        return 0;
    };
    // Repeats until the walk finds no contended lock. The lock set depends on the new state, so it
    // is computed again on each pass.
    for (;;) {
        if (int e = walk(); e)
            return e;
        // The objects' modeset locks: while a blocking commit holds one, this one waits for
        // it and then reads its request again, against the state that commit left.
        const int waited = wait_for_locks(
            state_locks(affected_crtcs(*sw, *news, x.crtcs, x.planes, x.conns), x.planes, x.conns),
            lk);
        if (waited < 0)
            return finish(waited);
        if (!waited)
            break;
    }
    // From here on the lock is not released until the commit is queued, so sw stays the state the
    // request was built on.
    collect_refs(*news);
    // A writeback fence is made only for a writeback job (WRITEBACK_FB_ID named) of a
    // commit that is not a test; otherwise the pointer keeps its -1.
    for (uint32_t i = 0; i < conn_obj.size(); ++i)
        if (test_only || !x.wb_job[i])
            x.wb_fence_ptr[i] = 0;
    const uint32_t crtcs = affected_crtcs(*sw, *news, x.crtcs, x.planes, x.conns);
    if (!test_only && crtcs == 0 && (a.flags & DRM_MODE_PAGE_FLIP_EVENT)) {
        why = "an event without a CRTC";
        return finish(-EINVAL);
    }
    // All affected CRTCs send a flip event, not only those the request names. out-fence CRTCs are
    // kept apart because they need no room in the file's event queue.
    const uint32_t event_crtcs = (a.flags & DRM_MODE_PAGE_FLIP_EVENT) ? crtcs : 0;
    // An out-fence signals through an event of its CRTC, made for a commit that is no test.
    uint32_t fence_crtcs = 0;
    for (uint32_t c = 0; c < crtc_obj.size(); ++c)
        if (x.out_fence_ptr[c] && !test_only)
            fence_crtcs |= 1u << c;
    if (int e = check(*sw, *news, crtcs, x.planes, x.conns, event_crtcs | fence_crtcs,
                      a.flags & DRM_MODE_ATOMIC_ALLOW_MODESET, x.wb_fence_ptr, why);
        e)
        return finish(e);
    log_frame_state(*news, crtcs, x.planes, log);
    if (test_only)
        return finish(0);
    // A nonblocking commit never queues behind another on the same CRTC. A blocking one may, and
    // simply waits its turn.
    if (a.flags & DRM_MODE_ATOMIC_NONBLOCK)
        for (uint32_t c = 0; c < hw.size(); ++c)
            if ((crtcs >> c & 1) && !hw[c].queue.empty()) {
                why = "an earlier commit is still pending";
                return finish(-EBUSY);
            }

    // Signalling: the pointers must be writable, events need room, then the fences.
    const int32_t none = -1;
    // The pointers are probed before any descriptor is created, so a bad address fails while there
    // is nothing to undo.
    for (uint64_t ptr : x.out_fence_ptr)
        if (ptr && kernel.copy_to_user(ptr, &none, sizeof none))
            return finish(-EFAULT);
    for (uint64_t ptr : x.wb_fence_ptr)
        if (ptr && kernel.copy_to_user(ptr, &none, sizeof none))
            return finish(-EFAULT);
    // A drm_event_vblank takes 32 bytes, so a flip on two CRTCs needs 64. The room is only
    // compared here and is taken once nothing can fail any more.
    const size_t event_bytes =
        sizeof(drm_event_vblank) * static_cast<size_t>(__builtin_popcount(event_crtcs));
    if (f.event_space < event_bytes) {
        why = "no room for the flip events";
        return finish(-ENOMEM);
    }
    auto k = std::make_shared<Commit>();
    k->state = news;
    k->crtcs = crtcs;
    k->in_fences = std::move(x.in_fences);
    k->present.resize(hw.size());
    k->flip_event.assign(hw.size(), false);
    k->user_data = a.user_data;
    k->file = fp;
    // Pairs each new descriptor with the user address it goes to. They are written out together
    // after the last one is made, so until then the caller still sees -1.
    std::vector<std::pair<uint64_t, int>> fds;
    const auto make_fence = [&](uint64_t ptr, std::shared_ptr<OutFence> &out) {
        int fd = -1;
        if (int e = kernel.fence_create(&out, &fd); e)
            return e;
        fds.emplace_back(ptr, fd);
        return 0;
    };
    // The new state is not current yet, so giving up here leaves the display as it was.
    const auto undo = [&](int e) {
        for (auto &[ptr, fd] : fds)
            kernel.close_fd(fd);
        return finish(e);
    };
    for (uint32_t c = 0; c < hw.size(); ++c) {
        if (x.out_fence_ptr[c])
            if (int e = make_fence(x.out_fence_ptr[c], k->present[c]); e)
                return undo(e);
        k->flip_event[c] = event_crtcs >> c & 1;
    }
    for (uint32_t i = 0; i < conn_obj.size(); ++i) {
        const uint64_t fb_id = news->get(conn(i), K_WRITEBACK_FB_ID);
        if (conn_wb_crtc[i] < 0 || !fb_id)
            continue;
        Commit::Writeback w;
        // check() has refused a writeback framebuffer without a CRTC, so the index is valid here.
        w.crtc = static_cast<uint32_t>(crtc_index_of(news->get(conn(i), K_CONN_CRTC_ID)));
        w.fb = news->fb(fb_id);
        if (x.wb_fence_ptr[i])
            if (int e = make_fence(x.wb_fence_ptr[i], w.fence); e)
                return undo(e);
        k->writeback.push_back(std::move(w));
    }
    for (auto &[ptr, fd] : fds) {
        const int32_t v = fd;
        kernel.copy_to_user(ptr, &v, sizeof v);
    }
    f.event_space -= event_bytes;
    // The state becomes current before the hardware shows it. Later commits build on it, and the
    // queues keep the order of presentation.
    sw = news;
    const bool blocking = !(a.flags & DRM_MODE_ATOMIC_NONBLOCK);
    if (blocking) {
        // The locks are registered before the wait releases lk, so no other commit can change
        // these objects in between.
        k->locks = state_locks(crtcs, x.planes, x.conns);
        lock_holders.push_back(k);
    }
    enqueue(k);
    // Logged before waiting, so the result stands in the log while the commit is still on its way
    // to the screen.
    result = finish(0);
    if (blocking) {
        wait_done(k, lk);
        std::erase(lock_holders, k);
        cv.notify_all(); // commits waiting for its locks
    }
    return result;
}

// Takes a framebuffer out of the current state with a commit of the driver's own and waits for it.
// It skips the checks and the log. Without any plane using the framebuffer it returns at once.
int Device::Impl::remove_fb_users(uint32_t fb_id, std::unique_lock<std::mutex> &lk)
{
    // A framebuffer removed while scanned out takes its planes down; on a CRTC's primary
    // plane the CRTC goes down with it.
    auto news = duplicate(*sw);
    std::vector<bool> planes(plane_obj.size(), false), cs(conn_obj.size(), false);
    uint32_t crtcs = 0;
    for (uint32_t i = 0; i < plane_obj.size(); ++i) {
        const Object &p = plane(i);
        if (news->get(p, K_FB_ID) != fb_id)
            continue;
        const int c = crtc_index_of(news->get(p, K_CRTC_ID));
        news->set(p, K_FB_ID, 0);
        news->set(p, K_CRTC_ID, 0);
        planes[i] = true;
        // Overlays just disappear and leave the CRTC running. Only the loss of the primary plane
        // also clears the mode and detaches the connectors, keeping the rule that a CRTC has
        // either both or neither.
        if (c >= 0 && primary_plane[static_cast<size_t>(c)] == static_cast<int>(i)) {
            const Object &co = crtc(static_cast<uint32_t>(c));
            news->set(co, K_ACTIVE, 0);
            news->set(co, K_MODE_ID, 0);
            crtcs |= 1u << c;
            for (uint32_t j = 0; j < conn_obj.size(); ++j)
                if (news->get(conn(j), K_CONN_CRTC_ID) == co.id) {
                    news->set(conn(j), K_CONN_CRTC_ID, 0);
                    cs[j] = true;
                }
        }
    }
    if (std::none_of(planes.begin(), planes.end(), [](bool b) { return b; }))
        return 0;
    collect_refs(*news);
    auto k = std::make_shared<Commit>();
    // Adds the CRTCs of the planes taken down, which crtcs lacks when only overlays used the
    // framebuffer.
    k->crtcs = affected_crtcs(*sw, *news, crtcs, planes, cs);
    k->state = news;
    k->present.resize(hw.size());
    k->flip_event.assign(hw.size(), false);
    sw = news;
    enqueue(k);
    // Callers drop the framebuffer from the table only after this, when its planes have been taken
    // down.
    wait_done(k, lk);
    return 0;
}

int Device::Impl::rm_fb(FileState &f, uint32_t id, std::unique_lock<std::mutex> &lk)
{
    auto it = std::find(f.fbs.begin(), f.fbs.end(), id);
    // The framebuffer must exist and belong to this file; another client's id gives the same error
    // as an unknown one.
    if (!fbs.count(id) || it == f.fbs.end())
        return -ENOENT;
    // Taken off the file's list before the wait releases the lock, so a second removal of the same
    // id in the meantime gets -ENOENT. The iterator is not used after the wait.
    f.fbs.erase(it);
    remove_fb_users(id, lk);
    fbs.erase(id); // pending and latched states keep their own reference
    return 0;
}

// Closes a file: gives up master, removes its framebuffers and then drops its blobs, handles and
// unread events. A second call does nothing.
void Device::Impl::release(const std::shared_ptr<FileState> &f, std::unique_lock<std::mutex> &lk)
{
    if (f->closed)
        return;
    // Set before the first wait, so a call arriving while the lock is released returns at once.
    f->closed = true;
    release_master(*f);
    // Takes the first id afresh on each round instead of iterating, because the wait inside
    // remove_fb_users() releases the lock and the list may change.
    while (!f->fbs.empty()) {
        const uint32_t id = f->fbs.front();
        f->fbs.erase(f->fbs.begin());
        remove_fb_users(id, lk);
        fbs.erase(id);
    }
    f->blobs.clear();
    f->handles.clear();
    f->events.clear();
}

} // namespace simdrm
