// The kernel test backend's table, its queries and the display operations: modes,
// DPMS, gamma, debugfs paths and the register dump.
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "file_utils.h"
#include "kms_backend_internal.h"
#include "kms_post.h"
#include "zelvandp_driver.h"
#include "zelvandp_kms_props.h"

namespace
{

// Calls libdrm's own free when an AtomicReq leaves scope, so the functions below can return in the
// middle of a half-built request without cleaning it up.
struct AtomicFree {
    void operator()(drmModeAtomicReq *req) const { drmModeAtomicFree(req); }
};
using AtomicReq = std::unique_ptr<drmModeAtomicReq, AtomicFree>;

// A new request; null after the message.
AtomicReq alloc_request()
{
    AtomicReq req(drmModeAtomicAlloc());
    if (!req)
        std::printf("drmModeAtomicAlloc failed: %s\n", strerror(errno));
    return req;
}

kms_fixture *fixture(zelvandp_kernel_test_backend *be)
{
    return be->priv;
}

int drm_fd(const kms_fixture *fix)
{
    return fix->dev->fd;
}

// Prints the failure of a property addition and hands its result on.
int report_add(int ret, const char *what, const drmModePropertyRes *prop)
{
    if (ret < 0)
        std::printf("%s%s failed: %s.\n", what, prop ? prop->name : "(missing)", strerror(-ret));
    // On success libdrm returns the request's property count, a positive number, so it is folded
    // to 0. Callers chain their steps on `ret == 0` and would otherwise stop after the first
    // property.
    return ret < 0 ? ret : 0;
}

// A property the driver does not expose gives -ENOENT instead of a null dereference, and so fails
// the whole request. Callers for which a property is optional, such as prop_coproc, test the
// pointer first.
int add(drmModeAtomicReq *req, uint32_t object, const drmModePropertyRes *prop, uint64_t value)
{
    return prop ? drmModeAtomicAddProperty(req, object, prop->prop_id, value) : -ENOENT;
}

// A failure prints "<what> failed: <errno text>".
int commit(const kms_fixture *fix, drmModeAtomicReq *req, uint32_t flags, const char *what)
{
    int ret = drmModeAtomicCommit(drm_fd(fix), req, flags, nullptr);
    if (ret == 0)
        return 0;
    if (ret > 0 || ret == -1) // a library that left the error in errno
        ret = -errno;
    std::printf("%s failed: %s\n", what, strerror(-ret));
    return ret;
}

const char *kms_backend_get_device_name(zelvandp_kernel_test_backend *be)
{
    return fixture(be)->busid;
}

const char *kms_backend_get_module_name(zelvandp_kernel_test_backend *be)
{
    return fixture(be)->dev->version->name;
}

int kms_backend_get_sysfs(zelvandp_kernel_test_backend *be, char *out)
{
    std::strcpy(out, fixture(be)->dev->sysfs);
    return 0;
}

// Returns the number of modes, with *out a malloc'd copy that the caller must free. The copy is
// needed because the list belongs to the connector, which is released before returning. No modes
// gives 0 and a null *out; -1 and -12 (out of memory) are failures.
int kms_backend_get_modes(zelvandp_kernel_test_backend *be, drm_mode_modeinfo **out)
{
    if (!out)
        return -1;
    kms_fixture *fix = fixture(be);
    if (!fix->primary) {
        std::printf("primary is NULL in %s\n", "kms_backend_get_modes");
        return -1;
    }
    drmModeConnectorPtr conn = drmModeGetConnector(drm_fd(fix), fix->primary->id);
    if (!conn) {
        std::printf("drmModeGetConnector failed: %s\n", strerror(errno));
        return -1;
    }
    // A negative count is treated as empty, so it cannot turn into a huge size in the allocation
    // below.
    const int n = conn->count_modes > 0 ? conn->count_modes : 0;
    *out = nullptr;
    if (n > 0) {
        // drmModeModeInfo is the kernel's record, field for field.
        static_assert(sizeof(drmModeModeInfo) == sizeof(drm_mode_modeinfo));
        *out = static_cast<drm_mode_modeinfo *>(malloc(sizeof(drm_mode_modeinfo) * n));
        if (!*out) {
            drmModeFreeConnector(conn);
            return -12;
        }
        std::memcpy(*out, conn->modes, sizeof(drm_mode_modeinfo) * n);
    }
    drmModeFreeConnector(conn);
    return n;
}

// Returns 0 with a valid mode, 1 when the CRTC was read but has no mode set, and -1 when the read
// failed. With 1, *out has been written but holds no usable mode, so callers must accept 0 alone,
// as kms_backend_get_clock_ratio does.
int kms_backend_get_current_mode(zelvandp_kernel_test_backend *be, drm_mode_modeinfo *out)
{
    kms_fixture *fix = fixture(be);
    drm_mode_crtc crtc;
    if (kms_fixture_get_crtc(fix, &crtc, fix->crtc->id))
        return -1;
    std::memcpy(out, &crtc.mode, sizeof(*out));
    return crtc.mode_valid ? 0 : 1;
}

// The writeback layer is a reserved number, compared before the sign test so that it resolves
// whatever its sign. Null means there is no writeback connector or no such overlay. The array
// stays the fixture's own.
const array_u32 *kms_backend_get_supported_formats(zelvandp_kernel_test_backend *be, int layer)
{
    kms_fixture *fix = fixture(be);
    if (layer == ZELVANDP_BACKEND_WRITEBACK_LAYER)
        return fix->wb_conn ? fix->wb_conn->wb_formats : nullptr;
    const kms_overlay *ovl = layer < 0 ? nullptr : kms_get_overlay(fix, static_cast<uint32_t>(layer));
    return ovl ? ovl->plane->formats : nullptr;
}

// Hands out the fixture's own array and not a copy, so the caller must not free it.
uint32_t *kms_backend_get_supported_all_afbc_formats(zelvandp_kernel_test_backend *be,
                                                     uint32_t *n)
{
    if (!n)
        return nullptr;
    kms_fixture *fix = fixture(be);
    *n = fix->afbc_formats->n_elements;
    return fix->afbc_formats->elements;
}

uint32_t kms_backend_get_n_layers(zelvandp_kernel_test_backend *be)
{
    return fixture(be)->n_overlays;
}

int kms_backend_get_n_slaves(zelvandp_kernel_test_backend *be)
{
    // slave_planes is a bit mask, so the count is its number of set bits: 0b0110 gives 2.
    return std::popcount(fixture(be)->crtc->slave_planes);
}

// Negative numbers are refused before the cast, which would turn -1 into index 4294967295.
const kms_overlay *overlay_of(zelvandp_kernel_test_backend *be, int layer)
{
    return layer < 0 ? nullptr : kms_get_overlay(fixture(be), static_cast<uint32_t>(layer));
}

// The layer must have all the bits of the mask: with features 0b0101, mask 0b0100 passes and
// 0b0110 fails. An empty mask passes for an existing layer, while an unknown layer gives false.
bool kms_backend_layer_supports_features(zelvandp_kernel_test_backend *be, int layer,
                                         uint32_t mask)
{
    const kms_overlay *ovl = overlay_of(be, layer);
    return ovl && (ovl->ovl_features & mask) == mask;
}

int kms_backend_supports_features(zelvandp_kernel_test_backend *be, uint32_t mask)
{
    return (fixture(be)->features & mask) == mask;
}

bool kms_backend_format_supports_splitblk(zelvandp_kernel_test_backend *be, uint32_t fourcc)
{
    // Index 0 is a match too, hence the comparison with >= 0.
    return array_u32_lookup(fixture(be)->splitblk_formats, fourcc) >= 0;
}

int kms_backend_get_layer_zpos_range(zelvandp_kernel_test_backend *be, int layer, uint32_t *min,
                                     uint32_t *max)
{
    const kms_overlay *ovl = overlay_of(be, layer);
    const drmModePropertyRes *zpos = ovl ? ovl->plane->prop_zpos : nullptr;
    // A DRM range property keeps its minimum in values[0] and its maximum in values[1], so with
    // fewer than two values there is no range to report, and the outputs stay untouched.
    if (!zpos || zpos->count_values < 2)
        return -1;
    *min = static_cast<uint32_t>(zpos->values[0]);
    *max = static_cast<uint32_t>(zpos->values[1]);
    return 0;
}

// Returns 0 for every type, and a type other than the VRR range leaves `info` as it was. The
// device lock is held across both reads so that the minimum and maximum belong together.
int kms_backend_query_info(zelvandp_kernel_test_backend *be, backend_query_info *info)
{
    kms_fixture *fix = fixture(be);
    if (info->type == BACKEND_QUERY_VRR_RANGE) {
        std::lock_guard<std::mutex> guard(fix->dev->lock);
        info->vfp.min = fix->vfp_min;
        info->vfp.max = fix->vfp_max;
    }
    return 0;
}

// Gives aclk divided by the pixel clock as a fixed-point number with 32 fraction bits: 300 MHz
// over a mode clock of 150000 kHz is 2, returned as 2 << 32 = 8589934592. 0 stands for failure:
// aclk unreadable or zero, no valid mode, or a zero pixel clock.
uint64_t kms_backend_get_clock_ratio(zelvandp_kernel_test_backend *be)
{
    unsigned long aclk_hz = 0;
    if (fread_val_dir(fixture(be)->dev->sysfs, ZELVANDP_SYSFS_ACLK_HZ, "%lu", &aclk_hz) != 0 ||
        aclk_hz == 0)
        return 0;
    drm_mode_modeinfo mode;
    if (kms_backend_get_current_mode(be, &mode) != 0)
        return 0;
    // DRM states the mode clock in kHz. It is widened before the multiplication because a 32-bit
    // product would wrap above 4294967 kHz.
    const uint64_t pixel_hz = uint64_t{mode.clock} * 1000;
    if (pixel_hz == 0)
        return 0;
    // The shift needs 128 bits, since an aclk of 4294967296 Hz or more would lose its top bits in
    // 64.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(aclk_hz) << 32) / pixel_hz);
}

// Builds one atomic request that turns off the active overlays, attaches the target output to the
// CRTC and sets the CRTC's properties, then commits it. The steps are chained on `ret == 0`, so
// the first failure skips the rest and falls through to the blob cleanup. The fixture's fields
// change after a successful commit alone, so a failed call leaves them describing the earlier
// state.
int mode_set(zelvandp_kernel_test_backend *be, const drm_mode_modeinfo *mode, bool offline,
             bool en_coproc)
{
    kms_fixture *fix = fixture(be);
    AtomicReq req = alloc_request();
    if (!req)
        return -12;
    uint32_t blob = 0;
    int ret = drmModeCreatePropertyBlob(drm_fd(fix), mode, sizeof(*mode), &blob);
    if (ret) {
        std::printf("mode blob creation failed: %s\n", strerror(errno));
        // Nothing but the request exists yet, and its owner frees it, so this path can return
        // directly. Later failures must go through the cleanup that destroys the blob.
        return ret < 0 ? ret : -errno;
    }
    const zelvandp_crtc *crtc = fix->crtc;
    zelvandp_output *target = offline ? fix->wb_conn : fix->primary;
    // An offline set detaches the primary connector in the same request that attaches the
    // writeback one, so the two do not share the CRTC.
    if ((ret = kms_fixture_disable_overlays(fix, req.get(), fix->active_overlays)) == 0 &&
        offline && fix->primary)
        ret = kms_add_conn_property(req.get(), fix->primary, fix->primary->prop_crtc_id, 0);
    if (ret == 0 && !target) {
        std::printf("output is NULL in %s\n", "__kms_backend_set_mode");
        ret = -1;
    }
    if (ret == 0)
        ret = kms_add_conn_property(req.get(), target, target->prop_crtc_id, crtc->id);
    if (ret == 0)
        ret = kms_add_crtc_property(req.get(), crtc, crtc->prop_active, 1);
    if (ret == 0)
        ret = kms_add_crtc_property(req.get(), crtc, crtc->prop_mode_id, blob);
    if (ret == 0 && crtc->prop_coproc)
        ret = kms_add_crtc_property(req.get(), crtc, crtc->prop_coproc, en_coproc);
    if (ret == 0)
        ret = commit(fix, req.get(), DRM_MODE_ATOMIC_ALLOW_MODESET,
                     "drmModeAtomicCommit");
    if (ret) {
        // The failed commit took no reference to the new blob, so without this it would live until
        // the descriptor is closed. The previous mode's blob is left alone, and
        // kms_backend_set_dpms can still restore it.
        drmModeDestroyPropertyBlob(drm_fd(fix), blob);
        return ret;
    }
    // Only a committed frame changes what is on screen.
    fix->active_overlays = 0;
    if (fix->mode_blob)
        drmModeDestroyPropertyBlob(drm_fd(fix), fix->mode_blob);
    // The id is kept although the committed state has its own reference: a power-off clears the
    // CRTC's mode, and kms_backend_set_dpms needs this blob and the output to bring it back.
    fix->mode_blob = blob;
    fix->output_target = target;
    return 0;
}

int kms_backend_set_mode(zelvandp_kernel_test_backend *be, const drm_mode_modeinfo *mode,
                         bool en_coproc)
{
    return mode_set(be, mode, false, en_coproc);
}

int kms_backend_offline_set_mode(zelvandp_kernel_test_backend *be, int hdisplay, int vdisplay,
                                 int vrefresh)
{
    // A local is enough here, because mode_set has the kernel copy the mode into a blob before it
    // returns.
    drm_mode_modeinfo mode;
    generate_offline_mode(&mode, static_cast<uint32_t>(hdisplay), static_cast<uint32_t>(vdisplay),
                          static_cast<uint32_t>(vrefresh));
    return mode_set(be, &mode, true, false);
}

// 0 turns the display on, and any other value turns it fully off, with no levels in between. Off
// strips the CRTC of its outputs, overlays and mode; on rebuilds it from mode_blob and
// output_target, so a successful mode set must have come first.
int kms_backend_set_dpms(zelvandp_kernel_test_backend *be, uint8_t dpms)
{
    kms_fixture *fix = fixture(be);
    AtomicReq req = alloc_request();
    if (!req)
        return -1;
    const zelvandp_crtc *crtc = fix->crtc;
    drmModeAtomicReq *r = req.get();
    int ret = 0;
    if (dpms != 0) {
        // Either output may be absent, so both are tested. They are detached in the same request
        // that clears the mode, because the kernel rejects a CRTC that has connectors but no mode.
        for (const zelvandp_output *o : {fix->wb_conn, fix->primary})
            if (ret == 0 && o)
                ret = kms_add_conn_property(r, o, o->prop_crtc_id, 0);
        if (ret == 0)
            ret = kms_fixture_disable_overlays(fix, r, fix->active_overlays);
        if (ret == 0)
            ret = kms_add_crtc_property(r, crtc, crtc->prop_mode_id, 0);
        if (ret == 0)
            ret = kms_add_crtc_property(r, crtc, crtc->prop_active, 0);
        if (ret == 0 && crtc->prop_coproc)
            ret = kms_add_crtc_property(r, crtc, crtc->prop_coproc, 0);
    } else {
        // Back on in the mode and output of the last mode set, kept through the off.
        if (!fix->mode_blob || !fix->output_target) {
            std::printf("pls set mode before turn on the display.");
            return -1;
        }
        ret = kms_add_crtc_property(r, crtc, crtc->prop_active, 1);
        if (ret == 0)
            ret = kms_add_conn_property(r, fix->output_target, fix->output_target->prop_crtc_id,
                                        crtc->id);
        if (ret == 0)
            ret = kms_add_crtc_property(r, crtc, crtc->prop_mode_id, fix->mode_blob);
    }
    if (ret)
        return ret;
    ret = commit(fix, r, DRM_MODE_ATOMIC_ALLOW_MODESET,
                 "drmModeAtomicCommit ALLOW_MODESET");
    // Cleared after a successful power-off alone: if the commit failed, the overlays are still on
    // screen and a later request has to disable them.
    if (ret == 0 && dpms != 0)
        fix->active_overlays = 0;
    return ret;
}

uint16_t gamma_out(float x, float g)
{
    return static_cast<uint16_t>(std::pow(double{x}, 1.0 / double{g}) * 65535);
}

// On success *id names a blob that the caller must destroy; on failure there is nothing to
// release.
int create_gamma_blob(kms_fixture *fix, float value, uint32_t *id)
{
    const uint32_t n = fix->crtc->gamma_lut_size;
    std::unique_ptr<drm_color_lut[]> lut(new (std::nothrow) drm_color_lut[n ? n : 1]());
    if (!lut)
        return -12;
    for (uint32_t i = 0; i < n; i++) {
        // Entry i samples the curve at i / n, so entry 128 of 256 stands for 0.5. Red, green and
        // blue get the same value, which keeps greys neutral.
        const uint16_t v = gamma_out(static_cast<float>(i) / static_cast<float>(n), value);
        lut[i] = {v, v, v, 0};
    }
    const int ret = drmModeCreatePropertyBlob(drm_fd(fix), lut.get(), sizeof(drm_color_lut) * n, id);
    if (ret) {
        std::printf("drmModeCreatePropertyBlob failed: %s\n", strerror(errno));
        return ret < 0 ? ret : -errno;
    }
    return 0;
}

// `value` counts for the manual setting alone: the automatic one replaces it with the gamma from
// the primary output's EDID, and NONE ignores it. A CRTC without the gamma property gets a message
// and counts as success.
int kms_backend_set_gamma(zelvandp_kernel_test_backend *be, backend_gamma_flags flags, float value)
{
    kms_fixture *fix = fixture(be);
    AtomicReq req = alloc_request();
    if (!req)
        return -1;
    const zelvandp_crtc *crtc = fix->crtc;
    if (!crtc->prop_gamma_lut) {
        std::printf("Kernel driver doesn't support gamma");
        return 0;
    }
    switch (flags) {
    case BACKEND_GAMMA_NONE: {
        // Blob id 0 detaches the table from the CRTC, so there is no blob to create or destroy on
        // this path.
        const int ret = kms_add_crtc_property(req.get(), crtc, crtc->prop_gamma_lut, 0);
        return ret ? ret : commit(fix, req.get(), 0, "drmModeAtomicCommit");
    }
    case BACKEND_GAMMA_AUTO:
        if (!fix->primary) {
            std::printf("primary is NULL in %s\n", "kms_backend_set_gamma");
            return -22;
        }
        value = fix->primary->edid.gamma;
        break;
    case BACKEND_GAMMA_MANUAL:
        break;
    default:
        std::printf("Unknown gamma setting.");
        return -22;
    }
    // pow(x, 1/g) has no curve for these, and their table values are undefined.
    if (!(value > 0.0f)) {
        // NaN ends up here too, because the test is negated: `value <= 0` would be false for NaN
        // and let it through.
        std::printf("Invalid gamma value %f.\n", static_cast<double>(value));
        return -22;
    }
    uint32_t blob = 0;
    int ret = create_gamma_blob(fix, value, &blob);
    if (ret)
        return ret;
    ret = kms_add_crtc_property(req.get(), crtc, crtc->prop_gamma_lut, blob);
    if (ret == 0)
        ret = commit(fix, req.get(), DRM_MODE_ATOMIC_ALLOW_MODESET,
                     "drmModeAtomicCommit");
    // The committed state keeps its own reference.
    drmModeDestroyPropertyBlob(drm_fd(fix), blob);
    return ret;
}

// The power-off comes first so that the overlays let go of their framebuffers before the on-screen
// set is replaced by nothing; the other way round, the set would be dropped while still being
// scanned out. The result is that of the power-off.
int kms_backend_disable_and_flush(zelvandp_kernel_test_backend *be)
{
    kms_fixture *fix = fixture(be);
    const int ret = kms_backend_set_dpms(be, 3);
    zelvandp_replace_fbs(drm_fd(fix), &fix->onscreen_fbs, nullptr);
    return ret;
}

// An unknown node gives -1 and leaves `out` untouched.
int kms_backend_get_fsnode_path(zelvandp_kernel_test_backend *be, fs_node node, size_t len,
                                char *out)
{
    const int minor = static_cast<int>(fixture(be)->dev->minor);
    switch (node) {
    case ZELVANDP_FSNODE_ROTMEM_SIZE:
        std::snprintf(out, len, ZELVANDP_DEBUGFS_ROTMEM_SIZE, minor);
        return 0;
    case ZELVANDP_FSNODE_ATU_STATUS:
        std::snprintf(out, len, ZELVANDP_DEBUGFS_ATU_STATUS, minor);
        return 0;
    }
    return -1;
}

// The register file is opened before anything is printed to `stream`, so a failed open leaves the
// stream as it was.
int kms_backend_dump_register(zelvandp_kernel_test_backend *, FILE *stream)
{
    const char *path = ZELVANDP_DEBUGFS_REGISTER_FILE;
    std::FILE *in = std::fopen(path, "r");
    if (!in) {
        std::printf("read file <%s> error!\n", path);
        return -1;
    }
    std::fprintf(stream, "Register file:%s\n", path);
    char chunk[4096];
    size_t n;
    // The copy goes by byte counts until a read returns nothing, because debugfs files do not
    // report their length in advance.
    while ((n = std::fread(chunk, 1, sizeof(chunk), in)) > 0)
        std::fwrite(chunk, 1, n, stream);
    std::fputc('\n', stream);
    std::fclose(in);
    return 0;
}

void kms_backend_destroy(zelvandp_kernel_test_backend *be)
{
    if (!be)
        return;
    kms_fixture_destroy(be->priv);
    delete be;
}

} // namespace

int kms_add_plane_property(drmModeAtomicReq *req, const zelvandp_plane *plane,
                           const drmModePropertyRes *prop, uint64_t value)
{
    char what[32];
    // The text fits exactly: 9 characters of "Add PLANE", up to 11 for the number, 11 of "
    // property: " and the terminator make 32.
    std::snprintf(what, sizeof(what), "Add PLANE%d property: ", static_cast<int>(plane->idx));
    return report_add(add(req, plane->id, prop, value), what, prop);
}

int kms_add_crtc_property(drmModeAtomicReq *req, const zelvandp_crtc *crtc,
                          const drmModePropertyRes *prop, uint64_t value)
{
    char what[32];
    std::snprintf(what, sizeof(what), "Add CRTC%d property: ", static_cast<int>(crtc->idx));
    return report_add(add(req, crtc->id, prop, value), what, prop);
}

int kms_add_conn_property(drmModeAtomicReq *req, const zelvandp_output *output,
                          const drmModePropertyRes *prop, uint64_t value)
{
    return report_add(add(req, output->id, prop, value), "Add CONN property:", prop);
}

// Bit i of the mask selects overlay i, so 0b101 disables overlays 0 and 2. This just fills the
// request: the overlays go off when the caller commits it, and the caller then updates
// active_overlays. A bit with no overlay behind it is reported and skipped, while a failed
// addition leaves the request half filled and unfit to commit.
int kms_fixture_disable_overlays(kms_fixture *fix, drmModeAtomicReq *req, uint32_t mask)
{
    for (uint32_t i = 0; i < KMS_MAX_OVERLAYS; i++) {
        if (!(mask & (1u << i)))
            continue;
        const kms_overlay *ovl = kms_get_overlay(fix, i);
        if (!ovl) {
            std::printf("Disable a invalid overlay: %d.\n", static_cast<int>(i));
            continue;
        }
        const zelvandp_plane *p = ovl->plane;
        // Both properties are cleared together, since the kernel refuses a plane that has a
        // framebuffer without a CRTC or the reverse.
        int ret = kms_add_plane_property(req, p, p->prop_crtc_id, 0);
        if (ret == 0)
            ret = kms_add_plane_property(req, p, p->prop_fb_id, 0);
        if (ret)
            return ret;
    }
    return 0;
}

zelvandp_kernel_test_backend *zelvandp_kernel_test_backend_create(const char *device_alias)
{
    // Value-initialised, so an operation left unassigned below is null. That is how a caller can
    // tell that device_alloc or get_crc is unavailable.
    auto *be = new (std::nothrow) zelvandp_kernel_test_backend{};
    if (!be)
        return nullptr;
    kms_fixture *fix = kms_fixture_create(device_alias);
    if (!fix) {
        delete be;
        return nullptr;
    }
    be->get_device_name = kms_backend_get_device_name;
    be->get_module_name = kms_backend_get_module_name;
    be->get_sysfs = kms_backend_get_sysfs;
    be->get_modes = kms_backend_get_modes;
    be->set_mode = kms_backend_set_mode;
    be->offline_set_mode = kms_backend_offline_set_mode;
    be->get_current_mode = kms_backend_get_current_mode;
    be->get_supported_formats = kms_backend_get_supported_formats;
    be->get_supported_afbc_formats = kms_backend_get_supported_all_afbc_formats;
    be->get_n_layers = kms_backend_get_n_layers;
    be->layer_supports_features = kms_backend_layer_supports_features;
    be->get_clock_ratio = kms_backend_get_clock_ratio;
    be->set_dpms = kms_backend_set_dpms;
    be->set_gamma = kms_backend_set_gamma;
    be->wait_vsync = kms_backend_wait_vsync;
    be->get_fsnode_path = kms_backend_get_fsnode_path;
    be->disable_and_flush = kms_backend_disable_and_flush;
    be->post_scene = kms_backend_post_scene;
    be->format_supports_splitblk = kms_backend_format_supports_splitblk;
    be->wait_for_writeback = kms_backend_wait_for_writeback;
    be->wait_fence = kms_backend_wait_fence;
    if (fix->dev->supports_dump_create) {
        be->device_alloc = kms_backend_device_alloc;
        be->device_alloc_exact = kms_backend_device_alloc;
        be->device_free = kms_backend_device_free;
    }
    be->destroy = kms_backend_destroy;
    be->get_layer_zpos_range = kms_backend_get_layer_zpos_range;
    be->get_n_slaves = kms_backend_get_n_slaves;
    be->set_event_listener = kms_backend_set_event_listener;
    be->event_control = kms_backend_event_control;
    be->supports_features = kms_backend_supports_features;
    be->dump_register = kms_backend_dump_register;
    be->query_info = kms_backend_query_info;
    // This check is more than a query: when the CRC directory exists, it also writes to the CRC
    // control file.
    if (kms_fixture_crc_supported(fix))
        be->get_crc = kms_backend_get_crc;
    be->priv = fix;
    return be;
}

int zelvandp_kms_backend_get_fd(zelvandp_kernel_test_backend *be)
{
    // The destroy pointer serves as a type tag. priv is read after it matches, because a backend
    // of another kind may keep something else there.
    return be && be->destroy == kms_backend_destroy ? be->priv->dev->fd : -1;
}
