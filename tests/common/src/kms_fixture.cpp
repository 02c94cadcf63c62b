// The KMS fixture: the device registry shared by every fixture of a process, the
// overlay and output maps of one CRTC, listener forwarding and framebuffer import.
#include "zelvandp_kms_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "kms_backend_internal.h"
#include "zelvandp_hw_caps.h"
#include "zelvandp_kms_props.h"
#include "zelvandp_pixel_format.h"
#include "zelvandp_test_common_busid.h"
#include "zelvandp_test_common_hw_info.h"
#include "zelvandp_test_common_kernel_files.h"

namespace
{

// Limit on distinct devices open at once in the process. A fifth bus id is refused until a
// device's last user puts it back, while further fixtures on an already open device only raise its
// count.
constexpr int kMaxDevices = 4;
constexpr uint32_t kWritebackConnector = 18; // DRM_MODE_CONNECTOR_WRITEBACK

struct kms_master {
    // Number of kms_fixture_get_dev calls not yet matched by kms_fixture_put_dev. It has meaning
    // only while dev is set.
    int ref_cnt;
    zelvandp_kms_dev *dev; // null: free slot
    // One wait state per CRTC; freed with the device, whose descriptor carries
    // their events.
    std::vector<std::unique_ptr<kms_vblank_waiter, void (*)(kms_vblank_waiter *)>> waiters;
};

// One registry per process. Its lock guards the slots and their counts, and is separate from the
// lock inside each device, which guards outputs, callbacks and the VRR property.
struct {
    std::mutex lock;
    kms_master masters[kMaxDevices];
} kms;

// A descriptor whose bus id can't be read counts as a different device.
bool busid_is(int fd, const char *busid)
{
    char *id = drmGetBusid(fd);
    const bool same = id && std::strcmp(id, busid) == 0;
    drmFreeBusid(id);
    return same;
}

// Gives -1 when the descriptor can't be queried or isn't a character device. kms_fixture_get_dev
// hands that value on to zelvandp_dev_create unchanged.
int get_minor(int fd)
{
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return -1;
    return static_cast<int>(minor(st.st_rdev));
}

// The bus id of display `alias` ("zelvandp%d") from its sysfs directory, and the
// CRTC index that the alias names when only processor 0 exists.
char *alias_to_busid(const char *alias, int *crtc_idx)
{
    int n;
    if (std::sscanf(alias, "zelvandp%d", &n) != 1)
        return nullptr;
    char dir[ZELVANDP_TEST_COMMON_PATH_LEN];
    *crtc_idx = 0;
    if (zelvandp_test_common_find_sysfs(n, dir) != 0) {
        // Example: with no directory for display 2 but one for display 0, "zelvandp2" gives the
        // bus id of display 0 and CRTC index 2. For 0 or a negative number there is nothing to
        // fall back to.
        if (n <= 0 || zelvandp_test_common_find_sysfs(0, dir) != 0)
            return nullptr;
        *crtc_idx = n;
        std::printf("Couldn't found alias %s, try zelvandp0 crtc%d.\n", alias, n);
    }
    const char *slash = std::strrchr(dir, '/');
    // The last path component is the bus id. The copy belongs to the caller, who releases it with
    // free().
    return strdup(slash ? slash + 1 : dir);
}

void show_formats(const array_u32 *formats, const char *prefix)
{
    std::printf("%s:", prefix);
    // A null list prints just the prefix and the line end.
    for (uint32_t i = 0; formats && i < formats->n_elements; i++) {
        char name[8] = {};
        zelvandp_pixel_format_value_to_str(formats->elements[i], name, sizeof(name));
        std::printf(" %s", name);
    }
    std::printf("\n");
}

bool is_slave(const kms_fixture *fix, const zelvandp_plane *plane)
{
    // slave_planes has one bit per plane index: a mask of 0xC makes planes 2 and 3 slaves. The
    // bound comes first because shifting a 32-bit value by 32 or more is undefined; planes from 32
    // up count as masters.
    return plane->idx < 32 && (fix->crtc->slave_planes & (1u << plane->idx));
}

// Binds the plane to its slot and derives the feature mask anew. Most bits follow from the
// presence of a plane property; the scaler, hardware table and slave bits come from the device
// configuration, the product table and the CRTC's slave mask.
void kms_overlay_init(kms_fixture *fix, kms_overlay *ovl, zelvandp_plane *plane)
{
    const zelvandp_kms_dev *dev = fix->dev;
    ovl->plane = plane;
    uint32_t f = 0;
    if (zelvandp_overlay_avail_scalers(dev->product_id, dev->hw_cfg, plane->idx))
        f |= KMS_OVL_FEATURE_SCALER;
    if (plane->prop_rotation)
        f |= KMS_OVL_FEATURE_ROTATION;
    if (plane->n_modifiers > 0)
        f |= KMS_OVL_FEATURE_FORMAT_MODIFIERS;
    // No plane property reports this one: only the product's table knows it.
    const zelvandp_hw_info *hw = zelvandp_test_common_get_hw_info(dev->core_id, dev->hw_cfg.value);
    // layer_features is looked up for plane indices 0 to 7 only, and a product without a table
    // entry leaves the bit clear.
    if (hw && plane->idx < 8 && (hw->layer_features[plane->idx] & KMS_OVL_FEATURE_HW_TABLE))
        f |= KMS_OVL_FEATURE_HW_TABLE;
    if (plane->prop_degamma_lut)
        f |= KMS_OVL_FEATURE_DEGAMMA;
    if (plane->prop_ctm)
        f |= KMS_OVL_FEATURE_CTM;
    if (plane->prop_gamma_lut)
        f |= KMS_OVL_FEATURE_GAMMA;
    if (plane->prop_channel_scaling)
        f |= KMS_OVL_FEATURE_CHANNEL_SCALING;
    if (is_slave(fix, plane))
        f |= KMS_OVL_FEATURE_SLAVE;
    ovl->ovl_features = f;
}

// Gives the plane the next free slot of its kind. LPU planes fill slots from 0, the others from
// KMS_ATU_OVERLAY_BASE, each with its own counter, so the two kinds never shift each other's
// numbers. A plane that finds its range full is reported and left unmapped, with the counter
// unchanged.
void map_plane(kms_fixture *fix, zelvandp_plane *plane)
{
    const int type = zelvandp_plane_type(fix->dev, plane);
    uint32_t slot;
    if (type & ZELVANDP_PLANE_TYPE_LPU) {
        // In side-by-side mode a slave LPU plane gets no overlay of its own, and it uses up no
        // slot number.
        if (fix->dev->hw_cfg.side_by_side && is_slave(fix, plane))
            return;
        slot = fix->n_overlays;
        if (slot >= KMS_MAX_LPU_OVERLAYS) {
            std::printf("Too many LPU plane that exceed max supported overlay num.");
            return;
        }
        std::printf("    overlay[%d] map to plane[%02d]: %d.\n", static_cast<int>(slot),
                    static_cast<int>(plane->idx), static_cast<int>(plane->id));
        fix->n_overlays++;
    } else {
        slot = KMS_ATU_OVERLAY_BASE + fix->n_atu_overlays;
        if (slot >= KMS_MAX_OVERLAYS) {
            std::printf("Too many ATU plane that exceed max supported overlay num.");
            return;
        }
        std::printf("    vp1 overlay[%d] map to plane[%02d]: %d.\n", static_cast<int>(slot),
                    static_cast<int>(plane->idx), static_cast<int>(plane->id));
        fix->n_atu_overlays++;
    }
    kms_overlay_init(fix, &fix->overlays[slot], plane);
    // One bit per slot, not per plane index: mapping slot 3 sets 0x8.
    fix->active_overlays |= 1u << slot;
}

// Masters first, then slaves, each in the device's plane order.
void kms_fixture_build_overlays(kms_fixture *fix)
{
    const uint32_t crtc_bit = 1u << fix->crtc->idx;
    // Two passes over the same planes keep the masters' overlay numbers independent of the slaves.
    // With planes 0 to 3 all LPU, and 1 and 3 slaves, overlays 0 to 3 are planes 0, 2, 1, 3, or
    // just planes 0 and 2 in side-by-side mode.
    for (const bool slaves : {false, true}) {
        for (int i = 0; i < fix->dev->n_planes; i++) {
            zelvandp_plane *plane = &fix->dev->planes[i];
            if ((plane->possible_crtcs & crtc_bit) && is_slave(fix, plane) == slaves)
                map_plane(fix, plane);
        }
    }
}

// Runs with the device lock already held by kms_fixture_build_outputs, so it must not take that
// lock itself: std::mutex is not recursive.
void print_missing_primary(const kms_fixture *fix, int skipped_assigned, int skipped_crtc,
                           int wb_count, int candidates)
{
    const zelvandp_kms_dev *dev = fix->dev;
    std::printf("primary is NULL: n_outputs=%d crtc_idx=%d skipped_assigned=%d "
                "skipped_crtc_mismatch=%d wb_count=%d primary_candidates=%d\n",
                dev->n_outputs, static_cast<int>(fix->crtc->idx), skipped_assigned, skipped_crtc,
                wb_count, candidates);
    for (int i = 0; i < dev->n_outputs; i++) {
        const zelvandp_output &o = dev->outputs[i];
        std::printf("  output[%d]: id=%u conn_type=%u connection=%u possible_crtcs=0x%x "
                    "assigned=%d encoders=%d sub=%u\n",
                    i, o.id, o.conn ? o.conn->connector_type : 0u,
                    o.conn ? static_cast<unsigned>(o.conn->connection) : 0u, o.possible_crtcs,
                    o.crtc != nullptr, o.conn ? o.conn->count_encoders : 0, o.subconnector);
    }
}

// Claims at most one writeback and one other output for this CRTC by setting their crtc pointer.
// The claim is made under the device lock because fixtures on other CRTCs of the same device
// choose from the same outputs.
void kms_fixture_build_outputs(kms_fixture *fix)
{
    zelvandp_kms_dev *dev = fix->dev;
    int skipped_assigned = 0, skipped_crtc = 0, wb_count = 0, candidates = 0;
    std::lock_guard<std::mutex> guard(dev->lock);
    for (int i = 0; i < dev->n_outputs; i++) {
        zelvandp_output *o = &dev->outputs[i];
        // An output claimed by a fixture stays out of reach until release_device_links clears this
        // pointer.
        if (o->crtc) {
            skipped_assigned++;
            continue;
        }
        if (!(o->possible_crtcs & (1u << fix->crtc->idx))) {
            skipped_crtc++;
            continue;
        }
        // An output without connector data is not taken for writeback; it counts as a candidate
        // for primary.
        if (o->conn && o->conn->connector_type == kWritebackConnector) {
            wb_count++;
            if (!fix->wb_conn) {
                o->crtc = fix->crtc;
                fix->wb_conn = o;
                std::printf("    wb_conn: %d.\n", static_cast<int>(o->id));
            }
        } else {
            candidates++;
            // The first candidate in device order wins, whatever its connection state. Later ones
            // are counted but stay unclaimed, so another fixture can still take them.
            if (!fix->primary) {
                o->crtc = fix->crtc;
                fix->primary = o;
                std::printf("    primary: %d.\n", static_cast<int>(o->id));
            }
        }
    }
    if (!fix->primary)
        print_missing_primary(fix, skipped_assigned, skipped_crtc, wb_count, candidates);
}

// The caller holds the device lock, since a hotplug update may replace the property. Without two
// values to read, the previous range stays in place.
void read_vfp_range(kms_fixture *fix, const zelvandp_output *output)
{
    const drmModePropertyRes *vrr = output->prop_vrr;
    if (vrr && vrr->count_values >= 2) {
        fix->vfp_min = static_cast<uint32_t>(vrr->values[0]);
        fix->vfp_max = static_cast<uint32_t>(vrr->values[1]);
    }
}

void kms_fixture_init_features(kms_fixture *fix)
{
    if (fix->dev->hw_cfg.side_by_side)
        fix->features |= KMS_FIXTURE_FEATURE_SIDE_BY_SIDE;
    // Needs the primary output, so kms_fixture_build_outputs has to run first.
    if (fix->primary && fix->primary->prop_vrr) {
        fix->features |= KMS_FIXTURE_FEATURE_VRR;
        std::lock_guard<std::mutex> guard(fix->dev->lock);
        read_vfp_range(fix, fix->primary);
    }
}

// Takes the id by reference and zeroes it, so that a second cleanup of the same field does
// nothing. Zero means no blob.
void destroy_blob(int fd, uint32_t &id)
{
    if (id)
        drmModeDestroyPropertyBlob(fd, id);
    id = 0;
}

} // namespace

// Can be called repeatedly on one overlay: each id is zeroed once its blob is destroyed. The
// descriptor must still be open.
void kms_overlay_cleanup_viewport_blobs(int fd, kms_overlay *ovl)
{
    for (uint32_t &id : ovl->spline_blob_ids)
        destroy_blob(fd, id);
    destroy_blob(fd, ovl->outrect_blob_id);
    destroy_blob(fd, ovl->vp_trans_blob_id);
    destroy_blob(fd, ovl->lt_blob_id);
    destroy_blob(fd, ovl->lrp_blob_id);
}

namespace
{

// The device may outlive the fixture: nothing of the device may lead back to it.
void release_device_links(kms_fixture *fix)
{
    zelvandp_kms_dev *dev = fix->dev;
    std::lock_guard<std::mutex> guard(dev->lock);
    // Another fixture on the same CRTC may have installed its own callback since; only a
    // registration that still points to this fixture is removed. crtc is null when creation
    // stopped before choosing one.
    if (fix->crtc && fix->crtc->cb_data == fix)
        zelvandp_crtc_set_event_cb(fix->crtc, nullptr, nullptr);
    for (zelvandp_output *o : {fix->primary, fix->wb_conn}) {
        if (!o)
            continue;
        if (o->cb_data == fix)
            zelvandp_output_set_hotplug_cb(o, nullptr, nullptr);
        // Makes the output available again to the next fixture that builds its outputs on this
        // device.
        o->crtc = nullptr;
    }
    fix->primary = fix->wb_conn = nullptr;
}

} // namespace

// Returns the shared device for a bus id, opening and resetting it on first use only. Each
// successful call adds one reference, to be returned through kms_fixture_put_dev. The registry
// lock is held throughout, so two threads asking for the same bus id can't both open it.
zelvandp_kms_dev *kms_fixture_get_dev(char *busid)
{
    std::lock_guard<std::mutex> guard(kms.lock);
    kms_master *free_slot = nullptr;
    for (kms_master &m : kms.masters) {
        if (!m.dev) {
            // The search goes on after a free slot is found, because the device may sit in a later
            // one. With slot 0 free and the device in slot 1, stopping early would open it a
            // second time.
            if (!free_slot)
                free_slot = &m;
            continue;
        }
        if (busid_is(m.dev->fd, busid)) {
            m.ref_cnt++;
            return m.dev;
        }
    }
    if (!free_slot) {
        std::printf("Excced the max device num.");
        return nullptr;
    }
    const int fd = drmOpen(nullptr, busid);
    if (fd < 0) {
        std::printf("Open busid: %s failed on %s.\n", busid, strerror(errno));
        return nullptr;
    }
    zelvandp_kms_dev *dev = zelvandp_dev_create(fd, get_minor(fd));
    if (!dev) {
        // No device took over the descriptor, so it has to be closed here.
        drmClose(fd);
        return nullptr;
    }
    std::vector<std::unique_ptr<kms_vblank_waiter, void (*)(kms_vblank_waiter *)>> waiters;
    // Waiters are stored in CRTC order, as kms_fixture_vblank_waiter uses the CRTC index as the
    // position in this list.
    for (int i = 0; i < dev->n_crtcs; i++) {
        waiters.emplace_back(kms_vblank_waiter_create(dev->fd), kms_vblank_waiter_destroy);
        if (!waiters.back()) {
            std::printf("No memory for the vblank waits of %s.\n", busid);
            // The device goes first and the waiters already made go when the list leaves scope,
            // the same order as in kms_fixture_put_dev.
            zelvandp_dev_free(dev);
            return nullptr;
        }
    }
    const int ret = zelvandp_dev_reset(dev);
    if (ret)
        std::printf("Resetting %s failed (%d): tests start from the state it was left in.\n",
                    busid, ret);
    // The slot is filled only now, after the last step that can fail, so every earlier return
    // leaves it free.
    free_slot->dev = dev;
    free_slot->ref_cnt = 1;
    free_slot->waiters = std::move(waiters);
    return dev;
}

void kms_fixture_put_dev(zelvandp_kms_dev *dev)
{
    if (!dev)
        return;
    std::lock_guard<std::mutex> guard(kms.lock);
    for (kms_master &m : kms.masters) {
        // A device that isn't in the registry is ignored.
        if (m.dev != dev)
            continue;
        if (--m.ref_cnt == 0) {
            zelvandp_dev_free(dev); // closes the descriptor: no event can be pending after
            m.dev = nullptr;
            // Must follow the device's release: until the descriptor is closed, events can still
            // refer to these waiters.
            m.waiters.clear();
        }
        return;
    }
}

// The pointer is borrowed from the registry and is valid only while the caller holds a reference
// to the device. An unknown device or an index past its CRTCs gives null.
kms_vblank_waiter *kms_fixture_vblank_waiter(zelvandp_kms_dev *dev, uint32_t crtc_idx)
{
    std::lock_guard<std::mutex> guard(kms.lock);
    for (kms_master &m : kms.masters)
        if (m.dev == dev && crtc_idx < m.waiters.size())
            return m.waiters[crtc_idx].get();
    return nullptr;
}

int zelvandp_plane_type(zelvandp_kms_dev *dev, zelvandp_plane *plane)
{
    if (!plane->prop_viewport_outrect)
        return ZELVANDP_PLANE_TYPE_LPU;
    // Planes are numbered with the LPU layers of all pipelines first. With 2 pipelines of 4 layers
    // the limit is 8: plane 7 with a viewport property is LPU_ATU, plane 8 is ATU.
    const uint32_t lpu_planes = uint32_t{dev->hw_cfg.n_pipelines} * dev->hw_cfg.n_layers;
    return plane->idx >= lpu_planes ? ZELVANDP_PLANE_TYPE_ATU : ZELVANDP_PLANE_TYPE_LPU_ATU;
}

// idx is a slot number as given out by map_plane, not a plane index. A slot that got no plane
// returns null, so callers can probe any number.
kms_overlay *kms_get_overlay(kms_fixture *fix, uint32_t idx)
{
    if (!fix || idx >= KMS_MAX_OVERLAYS || !fix->overlays[idx].plane)
        return nullptr;
    return &fix->overlays[idx];
}

// Builds a fixture for the CRTC that the alias names. Returns null on failure, with everything
// acquired so far released; a successful result goes to kms_fixture_destroy.
kms_fixture *kms_fixture_create(const char *alias)
{
    int crtc_idx = 0;
    char *busid = alias ? alias_to_busid(alias, &crtc_idx) : nullptr;
    if (!busid)
        return nullptr;
    // A selected bus id replaces the one found through the alias, but the CRTC index worked out
    // from the alias stays.
    if (const char *selected = get_busid()) {
        std::printf("Tested bus ID: %s\n", selected);
        free(busid);
        busid = strdup(selected);
        if (!busid)
            return nullptr;
    } else {
        std::printf("No display processor selected: using bus ID %s.\n", busid);
    }

    zelvandp_kms_dev *dev = kms_fixture_get_dev(busid);
    if (!dev) {
        free(busid);
        return nullptr;
    }
    auto *fix = new (std::nothrow) kms_fixture{};
    if (!fix) {
        kms_fixture_put_dev(dev);
        free(busid);
        return nullptr;
    }
    fix->dev = dev;
    // From here the fixture owns both the bus id and the device reference, so later failures go
    // through kms_fixture_destroy instead of releasing them one by one.
    fix->busid = busid;

    int n;
    const int pipe_base = get_dpu_crtc_pipe_base();
    // A base of zero or more overrides the index from the alias lookup, and the result is clamped
    // to the device's CRTCs. Example: "zelvandp1" with base 2 gives CRTC 3; on a device with 3
    // CRTCs that becomes 2.
    if (pipe_base >= 0 && std::sscanf(alias, "zelvandp%d", &n) == 1) {
        crtc_idx = std::max(n + pipe_base, 0);
        if (crtc_idx >= dev->n_crtcs) {
            std::printf("merged KMS: crtc_idx %d -> %d (n_crtcs=%d)\n", crtc_idx,
                        dev->n_crtcs - 1, dev->n_crtcs);
            crtc_idx = dev->n_crtcs - 1;
        }
    }
    // Without a pipe base there is no clamping: an alias that fell back to display 0 with a number
    // beyond its CRTCs fails here.
    if (crtc_idx >= dev->n_crtcs) {
        std::printf("crtc_idx: %d is invalid on dev: %s", crtc_idx, dev->version->name);
        kms_fixture_destroy(fix);
        return nullptr;
    }
    fix->crtc = &dev->crtcs[crtc_idx];
    fix->vblank_waiter = kms_fixture_vblank_waiter(dev, fix->crtc->idx);
    std::printf("Fixture: %s, drm_fd: %d.\n", alias, dev->fd);
    std::printf("BusID: %s\n", busid);
    std::printf("Driver Name: %s\n", dev->version->name);
    std::printf("CRTC[%d]-%d.\n", crtc_idx, static_cast<int>(fix->crtc->id));

    // These steps need crtc to be set, and the features also need the primary output chosen by the
    // step before.
    kms_fixture_build_overlays(fix);
    kms_fixture_build_outputs(fix);
    kms_fixture_init_features(fix);

    const kms_overlay *ovl0 = kms_get_overlay(fix, 0);
    // The format lists are those of overlay 0 alone. A CRTC without that overlay gets empty lists
    // rather than null, so null can be treated as a failure below.
    fix->afbc_formats = ovl0 ? zelvandp_plane_get_afbc_formats(ovl0->plane) : array_u32_alloc(0);
    fix->splitblk_formats =
        ovl0 ? zelvandp_plane_get_splitblk_formats(ovl0->plane) : array_u32_alloc(0);
    if (!fix->afbc_formats || !fix->splitblk_formats) {
        std::printf("No memory for the format lists of %s.\n", alias);
        kms_fixture_destroy(fix);
        return nullptr;
    }
    show_formats(fix->afbc_formats, "supported_afbc_formats:");
    show_formats(fix->splitblk_formats, "supported_splitblk_formats:");

    // Callbacks are installed last, so that an event can only meet a fully built fixture. The
    // device lock matches the one release_device_links takes to remove them.
    std::lock_guard<std::mutex> guard(dev->lock);
    zelvandp_crtc_set_event_cb(fix->crtc, kms_backend_display_on_event, fix);
    if (fix->primary)
        zelvandp_output_set_hotplug_cb(fix->primary, kms_backend_output_on_hotplug, fix);
    return fix;
}

// Also accepts a fixture that kms_fixture_create gave up on halfway: ids still zero are skipped
// and a missing CRTC or output is tolerated.
void kms_fixture_destroy(kms_fixture *fix)
{
    if (!fix)
        return;
    // Whatever uses this descriptor has to come before kms_fixture_put_dev, which closes it when
    // the last reference goes.
    const int fd = fix->dev->fd;
    for (kms_overlay &ovl : fix->overlays)
        kms_overlay_cleanup_viewport_blobs(fd, &ovl);
    for (uint32_t &id : fix->igamma_blob_ids)
        destroy_blob(fd, id);
    for (uint32_t &id : fix->fgamma_blob_ids)
        destroy_blob(fd, id);
    destroy_blob(fd, fix->mode_blob);
    destroy_blob(fd, fix->hdr_framedata_blob);
    destroy_blob(fd, fix->sensor_buffer_blob);
    zelvandp_replace_fbs(fd, &fix->onscreen_fbs, nullptr);
    kms_fixture_stop_events(fix);
    // Has to precede kms_fixture_put_dev, since it takes the device's lock and writes to its CRTC
    // and outputs, which may be gone afterwards.
    release_device_links(fix);
    kms_fixture_put_dev(fix->dev);
    array_u32_free(fix->afbc_formats);
    array_u32_free(fix->splitblk_formats);
    free(fix->busid);
    delete fix;
}

void kms_backend_display_on_event(zelvandp_crtc *, void *data, zelvandp_event_t *event)
{
    auto *fix = static_cast<kms_fixture *>(data);
    // The lock is held while the listener runs, so a listener can't be swapped in mid-call. In
    // turn, the listener must not do anything that takes listener_lock again.
    std::lock_guard<std::mutex> guard(fix->listener_lock);
    if (fix->event_cb)
        fix->event_cb(fix->cb_context, 0, event);
}

// Refreshes the VRR range, then tells the listener, so that the listener already sees the new
// limits. The caller must not hold the device lock, which is taken here.
void kms_backend_output_on_hotplug(zelvandp_output *output, void *data, uint32_t status)
{
    auto *fix = static_cast<kms_fixture *>(data);
    // The device lock is confined to this block and is released before the listener runs.
    if (fix->features & KMS_FIXTURE_FEATURE_VRR) {
        // The output update may just have replaced the property.
        std::lock_guard<std::mutex> guard(fix->dev->lock);
        read_vfp_range(fix, output);
    }
    // The event lives on this stack: the listener may use the pointer only until it returns.
    zelvandp_event_t event{};
    event.event_type = ZELVANDP_EVENT_HOTPLUG;
    event.hotplug = status == ZELVANDP_HOTPLUG_CONNECTED;
    std::lock_guard<std::mutex> guard(fix->listener_lock);
    if (fix->event_cb)
        fix->event_cb(fix->cb_context, 0, &event);
}

// Turns the buffer's dma-bufs into a framebuffer and returns its id, or 0 on failure. The GEM
// handles are needed only for the call that creates it; the framebuffer keeps its own reference to
// the memory, so they are closed on success and failure alike.
uint32_t kms_fixture_import_buffer(kms_fixture *fix, const zelvandp_buffer *buffer)
{
    const int fd = fix->dev->fd;
    uint32_t handles[4] = {}, pitches[4] = {}, offsets[4] = {};
    uint64_t modifiers[4] = {};
    const uint32_t n_planes = std::min<uint32_t>(buffer->n_planes, ZELVANDP_MAX_PLANES);
    uint32_t imported = 0;
    bool ok = true;
    for (uint32_t i = 0; i < n_planes; i++) {
        if (drmPrimeFDToHandle(fd, buffer->planes[i].fd, &handles[i])) {
            std::printf("drmPrimeFDToHandle failed on plane %d: %s\n", static_cast<int>(i),
                        strerror(errno));
            ok = false;
            break;
        }
        // Counts successful imports only. If plane 1 fails, the cleanup below closes the handle of
        // plane 0 and doesn't touch the failed entry.
        imported++;
        pitches[i] = buffer->planes[i].pitch;
        offsets[i] = buffer->planes[i].offset;
        modifiers[i] = to_drm_modifiers(buffer->flags);
    }

    uint32_t fb_id = 0;
    if (ok) {
        const auto &crop = buffer->afbc_crop;
        // The kernel reads the modifiers only when this flag is set. All planes get theirs from
        // the same buffer flags, so the first one decides for the whole buffer.
        const uint32_t flags = modifiers[0] ? DRM_MODE_FB_MODIFIERS : 0;
        // The framebuffer covers the cropped border as well: height 1080 with a bottom crop of 8
        // is registered as 1088 lines.
        if (drmModeAddFB2WithModifiers(fd, buffer->width + crop.left + crop.right,
                                       buffer->height + crop.top + crop.bottom, buffer->format,
                                       handles, pitches, offsets, modifiers, &fb_id, flags)) {
            std::printf("drmModeAddFB2 failed: %s\n", strerror(errno));
            fb_id = 0;
        }
    }

    // Planes of one dma-buf share one handle: close each handle once.
    for (uint32_t i = 0; i < imported; i++) {
        // Searches only the entries before i. For handles 5, 5 the first is closed and the second
        // skipped; closing it again would fail, because the handle is already gone.
        if (std::find(handles, handles + i, handles[i]) != handles + i)
            continue;
        if (drmCloseBufferHandle(fd, handles[i]))
            std::printf("Failed to close GEM object %d: %s\n", static_cast<int>(handles[i]),
                        strerror(errno));
    }
    return fb_id;
}

// Returns 0 even when the kernel refuses the removal, which is only printed. Id 0 stands for no
// framebuffer.
int kms_fixture_rmfb(kms_fixture *fix, uint32_t fb_id)
{
    if (!fb_id)
        return 0;
    if (drmModeRmFB(fix->dev->fd, fb_id))
        std::printf("drmModeRmFB failed: %s\n", strerror(errno));
    const int idx = array_u32_lookup(fix->onscreen_fbs, fb_id);
    // Zeroes the entry instead of removing it, keeping the other positions. The kernel may give
    // the same id to a later framebuffer, which a stale entry would then name.
    if (idx >= 0)
        fix->onscreen_fbs->elements[idx] = 0;
    return 0;
}

// The kernel writes the handle, pitch and size back into the caller's structure. The handle is
// released through kms_fixture_destroy_dumb_buffer.
int kms_fixture_create_dumb_buffer(kms_fixture *fix, drm_mode_create_dumb *create)
{
    const int ret = drmIoctl(fix->dev->fd, DRM_IOCTL_MODE_CREATE_DUMB, create);
    if (ret)
        std::printf("CREATE_DUMB failed: %s\n", strerror(errno));
    return ret;
}

int kms_fixture_destroy_dumb_buffer(kms_fixture *fix, uint32_t handle)
{
    drm_mode_destroy_dumb destroy{};
    destroy.handle = handle;
    if (drmIoctl(fix->dev->fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy)) {
        std::printf("DESTROY_DUMB failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int kms_fixture_get_crtc(kms_fixture *fix, drm_mode_crtc *crtc, uint32_t id)
{
    // Cleared so that the request carries nothing but the CRTC id. A null connector pointer and
    // zero count are what GETCRTC callers pass, as it reports no connectors. Earlier contents of
    // the structure are lost even when the call fails.
    std::memset(crtc, 0, sizeof(*crtc));
    crtc->crtc_id = id;
    if (drmIoctl(fix->dev->fd, DRM_IOCTL_MODE_GETCRTC, crtc)) {
        std::printf("GETCRTC failed: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}
