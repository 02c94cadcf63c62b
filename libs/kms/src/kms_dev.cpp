// The device model: identity, client capabilities, CRTCs and planes with their
// property handles and IN_FORMATS lists.
#include "zelvandp_kms_dev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <unistd.h>

#include "file_utils.h"
#include "kms_internal.h"
#include "zelvandp_gamut.h"
#include "zelvandp_kms_props.h"

using namespace zelvandp_kms;

namespace
{

// Each row links a property name to the member that keeps its handle. zelvandp_crtc_init fills the
// members through this table and zelvandp_crtc_cleanup releases them through it, so one new row
// covers both. The LUT sizes are absent because only their values are kept.
constexpr PropSlot<zelvandp_crtc> kCrtcProps[] = {
    {ZELVANDP_CRTC_PROP_ACTIVE, &zelvandp_crtc::prop_active},
    {ZELVANDP_CRTC_PROP_MODE_ID, &zelvandp_crtc::prop_mode_id},
    {ZELVANDP_CRTC_PROP_OUT_FENCE_PTR, &zelvandp_crtc::prop_out_fence_ptr},
    {ZELVANDP_CRTC_PROP_GAMMA_LUT, &zelvandp_crtc::prop_gamma_lut},
    {ZELVANDP_CRTC_PROP_DEGAMMA_LUT, &zelvandp_crtc::prop_degamma_lut},
    {ZELVANDP_CRTC_PROP_CTM, &zelvandp_crtc::prop_ctm},
    {ZELVANDP_CRTC_PROP_CTM_EXT, &zelvandp_crtc::prop_ctm_ext},
    {ZELVANDP_CRTC_PROP_HDR_FRAMEDATA, &zelvandp_crtc::prop_hdr_framedata},
    {ZELVANDP_CRTC_PROP_ASSERTIVENESS, &zelvandp_crtc::prop_assertiveness},
    {ZELVANDP_CRTC_PROP_STRENGTH_LIMIT, &zelvandp_crtc::prop_strength},
    {ZELVANDP_CRTC_PROP_DRC, &zelvandp_crtc::prop_drc},
    {ZELVANDP_CRTC_PROP_COPROCESSOR, &zelvandp_crtc::prop_coproc},
    {ZELVANDP_CRTC_PROP_SENSOR_BUF_INFO, &zelvandp_crtc::prop_sensor_buf},
    {ZELVANDP_CRTC_PROP_PROTECTED_MODE, &zelvandp_crtc::prop_protected_mode},
    {ZELVANDP_CRTC_PROP_VRR_ENABLED, &zelvandp_crtc::prop_vrr_enable},
};

// Serves zelvandp_plane_init and zelvandp_plane_cleanup in the same way. The plane type and the
// LUT sizes are read as plain values and have no row, while IN_FORMATS has one and also gets its
// blob parsed.
constexpr PropSlot<zelvandp_plane> kPlaneProps[] = {
    {ZELVANDP_PLANE_PROP_CRTC_ID, &zelvandp_plane::prop_crtc_id},
    {ZELVANDP_PLANE_PROP_CRTC_X, &zelvandp_plane::prop_crtc_x},
    {ZELVANDP_PLANE_PROP_CRTC_Y, &zelvandp_plane::prop_crtc_y},
    {ZELVANDP_PLANE_PROP_CRTC_W, &zelvandp_plane::prop_crtc_w},
    {ZELVANDP_PLANE_PROP_CRTC_H, &zelvandp_plane::prop_crtc_h},
    {ZELVANDP_PLANE_PROP_SRC_X, &zelvandp_plane::prop_src_x},
    {ZELVANDP_PLANE_PROP_SRC_Y, &zelvandp_plane::prop_src_y},
    {ZELVANDP_PLANE_PROP_SRC_W, &zelvandp_plane::prop_src_w},
    {ZELVANDP_PLANE_PROP_SRC_H, &zelvandp_plane::prop_src_h},
    {ZELVANDP_PLANE_PROP_IN_FENCE_FD, &zelvandp_plane::prop_in_fence_fd},
    {ZELVANDP_PLANE_PROP_FB_ID, &zelvandp_plane::prop_fb_id},
    {ZELVANDP_PLANE_PROP_ROTATION, &zelvandp_plane::prop_rotation},
    {ZELVANDP_PLANE_PROP_COLOR_RANGE, &zelvandp_plane::prop_color_range},
    {ZELVANDP_PLANE_PROP_COLOR_ENCODING, &zelvandp_plane::prop_color_encoding},
    {ZELVANDP_PLANE_PROP_ALPHA, &zelvandp_plane::prop_plane_alpha},
    {ZELVANDP_PLANE_PROP_ZPOS, &zelvandp_plane::prop_zpos},
    {ZELVANDP_PLANE_PROP_BLEND_MODE, &zelvandp_plane::prop_blend_mode},
    {ZELVANDP_PLANE_PROP_IN_FORMATS, &zelvandp_plane::prop_in_formats},
    {ZELVANDP_PLANE_PROP_DEGAMMA_LUT, &zelvandp_plane::prop_degamma_lut},
    {ZELVANDP_PLANE_PROP_GAMMA_LUT, &zelvandp_plane::prop_gamma_lut},
    {ZELVANDP_PLANE_PROP_CTM, &zelvandp_plane::prop_ctm},
    {ZELVANDP_PLANE_PROP_CTM_EXT, &zelvandp_plane::prop_ctm_ext},
    {ZELVANDP_PLANE_PROP_VIEWPORT_OUTRECT, &zelvandp_plane::prop_viewport_outrect},
    {ZELVANDP_PLANE_PROP_VIEWPORT_TRANS, &zelvandp_plane::prop_viewport_trans},
    {ZELVANDP_PLANE_PROP_LAYER_PROJECTION, &zelvandp_plane::prop_layer_projection},
    {ZELVANDP_PLANE_PROP_LAYER_QUAD, &zelvandp_plane::prop_layer_quad},
    {ZELVANDP_PLANE_PROP_SPLINE_COEFF_R, &zelvandp_plane::prop_spline_coeff_r},
    {ZELVANDP_PLANE_PROP_SPLINE_COEFF_G, &zelvandp_plane::prop_spline_coeff_g},
    {ZELVANDP_PLANE_PROP_SPLINE_COEFF_B, &zelvandp_plane::prop_spline_coeff_b},
    {ZELVANDP_PLANE_PROP_VIEWPORT_CLAMP, &zelvandp_plane::prop_viewport_clamp},
    {ZELVANDP_PLANE_PROP_IMG_ENHANCEMENT, &zelvandp_plane::prop_img_enhancement},
    {ZELVANDP_PLANE_PROP_CHANNEL_SCALING, &zelvandp_plane::prop_channel_scaling},
    {ZELVANDP_PLANE_PROP_LAYER_SPLIT, &zelvandp_plane::prop_split},
};
// The number of rows is pinned, so a new property must change this count as well.
static_assert(std::size(kPlaneProps) == 33);

// Planes 4-7 can be slaves of CRTC 0, planes 0-3 of any other CRTC.
constexpr uint32_t kSlaveWindowCrtc0 = 0xF0;
// Bit n of a window stands for the plane with index n, not for its DRM object id.
constexpr uint32_t kSlaveWindowOthers = 0x0F;
constexpr uint32_t kSplitBlockBit = 0x20; // AFBC block split

// Any modifier other than zero counts, zero being DRM's linear layout.
bool is_afbc(uint64_t mod)
{
    return mod != 0;
}

bool is_afbc_splitblk(uint64_t mod)
{
    return mod & kSplitBlockBit;
}

// -1 gets its own text so that it is not shown as errno 1. Other results are taken as negated
// errno values and turned positive for strerror.
const char *read_error_text(int ret)
{
    return ret == -1 ? "no value in the file" : strerror(-ret);
}

// The blob's fourcc array and modifier records, as offsets from its start.
const uint8_t *formats_ptr(const drmModePropertyBlobRes *blob, const drm_format_modifier_blob &h)
{
    return static_cast<const uint8_t *>(blob->data) + h.formats_offset;
}

// Neither this nor formats_ptr checks the offset, so the header must first have passed the length
// test in parse_in_formats_blob.
const uint8_t *modifiers_ptr(const drmModePropertyBlobRes *blob, const drm_format_modifier_blob &h)
{
    return static_cast<const uint8_t *>(blob->data) + h.modifiers_offset;
}

// The formats of the plane that some modifier record passing `match` covers.
array_u32 *get_matched_formats(const zelvandp_plane *plane, bool (*match)(uint64_t))
{
    const uint32_t n_formats = plane->formats ? plane->formats->n_elements : 0;
    // Sized for the case in which every format matches. The break below adds a format at most
    // once, so the list cannot outgrow this.
    array_u32 *list = array_u32_alloc(n_formats);
    if (!list)
        return nullptr;
    for (uint32_t f = 0; f < n_formats; f++) {
        for (uint32_t m = 0; m < plane->n_modifiers; m++) {
            const drm_format_modifier &rec = plane->modifiers[m];
            // A record covers 64 formats starting at its offset. The range test must come before
            // the shift below, which is undefined for 64 or more, and the 64-bit sum keeps a large
            // offset from wrapping.
            if (!match(rec.modifier) || f < rec.offset || f >= uint64_t{rec.offset} + 64)
                continue;
            // With a record offset of 64, format 70 is looked up in bit 6.
            if ((rec.formats >> (f - rec.offset)) & 1) {
                array_u32_add(list, plane->formats->elements[f]);
                // Several modifiers may cover the same format; stopping at the first match keeps
                // duplicates out of the list.
                break;
            }
        }
    }
    return list;
}

void zelvandp_crtc_cleanup(zelvandp_crtc *crtc)
{
    release_handles(crtc, kCrtcProps);
}

// Also runs on a plane whose setup failed part-way. The record started zeroed, so whatever was not
// reached is null, and the free calls accept that. The members are cleared afterwards so no stale
// pointer stays behind.
void zelvandp_plane_cleanup(zelvandp_plane *plane)
{
    release_handles(plane, kPlaneProps);
    drmModeFreePlane(plane->p);
    plane->p = nullptr;
    array_u32_free(plane->formats);
    plane->formats = nullptr;
    free(plane->modifiers);
    plane->modifiers = nullptr;
    plane->n_modifiers = 0;
}

int zelvandp_crtc_init(zelvandp_kms_dev *dev, zelvandp_crtc *crtc, uint32_t id, uint32_t idx)
{
    ObjectProps props(drmModeObjectGetProperties(dev->fd, id, DRM_MODE_OBJECT_CRTC));
    if (!props)
        return -19;
    printf("CRTC[%d]: id %d, n_props %d.\n", static_cast<int>(idx), static_cast<int>(id),
           static_cast<int>(props->count_props));
    for (uint32_t i = 0; i < props->count_props; i++) {
        Property prop(drmModeGetProperty(dev->fd, props->props[i]));
        // A property that cannot be fetched is skipped rather than failing the CRTC; its handle
        // then stays null.
        if (!prop)
            continue;
        const uint64_t value = props->prop_values[i];
        // Properties in the table keep their handle, the two LUT sizes keep only their current
        // value, and the rest are just logged, so a driver with additional properties still works.
        if (auto handle = find_slot(kCrtcProps, prop.get()))
            keep_handle(crtc, handle, std::move(prop));
        else if (property_name_is(prop.get(), ZELVANDP_CRTC_PROP_GAMMA_LUT_SIZE))
            crtc->gamma_lut_size = static_cast<uint32_t>(value);
        else if (property_name_is(prop.get(), ZELVANDP_CRTC_PROP_DEGAMMA_LUT_SIZE))
            crtc->degamma_lut_size = static_cast<uint32_t>(value);
        else
            printf("unknown crtc prop: %s\n", prop->name);
    }
    crtc->id = id;
    crtc->idx = idx;
    crtc->dev = dev;
    return 0;
}

int zelvandp_dev_probe_crtcs(zelvandp_kms_dev *dev)
{
    const drmModeRes *res = dev->res;
    if (res->count_crtcs <= 0)
        return -19;
    // The trailing parentheses zero the plain members, which the counters and handles rely on.
    // Memory from new[] must go back through delete[], as zelvandp_dev_free does, unlike the
    // planes, which come from calloc.
    dev->crtcs = new (std::nothrow) zelvandp_crtc[res->count_crtcs]();
    if (!dev->crtcs)
        return -12;
    for (int i = 0; i < res->count_crtcs; i++) {
        zelvandp_crtc *crtc = &dev->crtcs[i];
        const int ret = zelvandp_crtc_init(dev, crtc, res->crtcs[i], static_cast<uint32_t>(i));
        // n_crtcs counts only finished CRTCs, and zelvandp_dev_free cleans up just that many, so
        // the one that failed has to be released here.
        if (ret) {
            zelvandp_crtc_cleanup(crtc);
            return ret;
        }
        dev->n_crtcs++;
    }
    return 0;
}

// Replaces the plane's format and modifier lists with those of the blob. Everything is checked and
// copied first, so on an error (-22 for a bad blob, -12 for no memory) the plane keeps what it
// had.
int parse_in_formats_blob(zelvandp_kms_dev *dev, zelvandp_plane *plane, uint32_t blob_id)
{
    PropertyBlob blob(drmModeGetPropertyBlob(dev->fd, blob_id));
    if (!blob || !blob->data) {
        printf("Invalid IN_FORMATS blob: id=%u\n", blob_id);
        return -22;
    }
    // The counts and offsets come from the driver: check them against the length.
    drm_format_modifier_blob h{};
    // The header may be read only once the blob is known to be long enough to hold it. If it is
    // not, h stays zeroed and the message below prints zeros.
    bool fits = blob->length >= sizeof(h);
    if (fits) {
        std::memcpy(&h, blob->data, sizeof(h));
        // Computed in 64 bits, since a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
        // pass the test.
        const uint64_t formats_end = uint64_t{h.formats_offset} + uint64_t{h.count_formats} * 4;
        const uint64_t modifiers_end = uint64_t{h.modifiers_offset} +
                                       uint64_t{h.count_modifiers} * sizeof(drm_format_modifier);
        fits = formats_end <= blob->length && modifiers_end <= blob->length;
    }
    if (!fits) {
        printf("Invalid IN_FORMATS blob: id=%u\n", blob_id);
        printf("IN_FORMATS blob of %u bytes: %u formats at %u, %u modifiers at %u do not fit.\n",
               blob->length, h.count_formats, h.formats_offset, h.count_modifiers,
               h.modifiers_offset);
        return -22;
    }

    array_u32 *formats = array_u32_alloc(h.count_formats);
    if (!formats)
        return -12;
    const uint8_t *fourccs = formats_ptr(blob.get(), h);
    for (uint32_t i = 0; i < h.count_formats; i++) {
        uint32_t fourcc;
        // Copied bytewise because the offset comes from the driver and need not be aligned for a
        // 32-bit read.
        std::memcpy(&fourcc, fourccs + size_t{i} * 4, sizeof(fourcc));
        array_u32_add(formats, fourcc);
    }

    drm_format_modifier *modifiers = nullptr;
    // With no modifiers the pointer stays null, which also avoids malloc(0), whose null result
    // would look like a failure.
    if (h.count_modifiers) {
        const size_t bytes = size_t{h.count_modifiers} * sizeof(drm_format_modifier);
        modifiers = static_cast<drm_format_modifier *>(malloc(bytes));
        if (!modifiers) {
            // The plane does not own this list yet, so its cleanup would not find it.
            array_u32_free(formats);
            return -12;
        }
        std::memcpy(modifiers, modifiers_ptr(blob.get(), h), bytes);
    }

    // The old lists go only now that nothing can fail any more. This also covers a plane whose
    // lists were already filled.
    array_u32_free(plane->formats);
    free(plane->modifiers);
    plane->formats = formats;
    plane->modifiers = modifiers;
    plane->n_modifiers = h.count_modifiers;
    return 0;
}

// Without IN_FORMATS the plane's own format list stands, with no modifier records.
int copy_plane_formats(zelvandp_plane *plane)
{
    plane->formats = array_u32_alloc(plane->p->count_formats);
    if (!plane->formats)
        return -12;
    for (uint32_t i = 0; i < plane->p->count_formats; i++)
        array_u32_add(plane->formats, plane->p->formats[i]);
    return 0;
}

int zelvandp_plane_init(zelvandp_kms_dev *dev, zelvandp_plane *plane, uint32_t id, uint32_t idx)
{
    plane->p = drmModeGetPlane(dev->fd, id);
    if (!plane->p)
        return -19;
    plane->id = id;
    plane->idx = idx;
    plane->possible_crtcs = plane->p->possible_crtcs;

    ObjectProps props(drmModeObjectGetProperties(dev->fd, id, DRM_MODE_OBJECT_PLANE));
    // Returning with plane->p set is fine: zelvandp_dev_probe_planes runs zelvandp_plane_cleanup
    // on a plane that fails, and that frees it.
    if (!props)
        return -19;
    printf("Plane[%d]: id %d, possible_crtcs: %x. prop_cnt %d\n", static_cast<int>(idx),
           static_cast<int>(id), plane->possible_crtcs, static_cast<int>(props->count_props));

    // Only the IN_FORMATS parse can set an error, and the loop condition then stops the walk over
    // the remaining properties.
    int ret = 0;
    for (uint32_t i = 0; i < props->count_props && ret == 0; i++) {
        Property prop(drmModeGetProperty(dev->fd, props->props[i]));
        if (!prop)
            continue;
        const uint64_t value = props->prop_values[i];
        if (property_name_is(prop.get(), ZELVANDP_PLANE_PROP_TYPE)) {
            plane->type = static_cast<uint32_t>(value);
        } else if (property_name_is(prop.get(), ZELVANDP_PLANE_PROP_DEGAMMA_LUT_SIZE)) {
            plane->degamma_lut_size = static_cast<uint32_t>(value);
        } else if (property_name_is(prop.get(), ZELVANDP_PLANE_PROP_GAMMA_LUT_SIZE)) {
            plane->gamma_lut_size = static_cast<uint32_t>(value);
        } else if (auto handle = find_slot(kPlaneProps, prop.get())) {
            // Decided before the property is moved into the plane, so the code after the move
            // needs only this flag and the value read earlier. For IN_FORMATS that value is the
            // blob id.
            const bool in_formats = handle == &zelvandp_plane::prop_in_formats;
            keep_handle(plane, handle, std::move(prop));
            if (in_formats)
                ret = parse_in_formats_blob(dev, plane, static_cast<uint32_t>(value));
        } else {
            printf("unknown plane prop: %s\n", prop->name);
        }
    }
    // Runs after the loop because the position of IN_FORMATS among the properties is not fixed.
    // Planes filled this way have no modifier records, so their AFBC lists have no entries.
    if (ret == 0 && !plane->formats)
        ret = copy_plane_formats(plane);
    return ret;
}

// Needs the CRTCs probed first, because it records each slave plane in the slave_planes mask of a
// CRTC. Planes from index 8 up are set up but never become slaves.
int zelvandp_dev_probe_planes(zelvandp_kms_dev *dev)
{
    const drmModePlaneRes *res = dev->plane_res;
    if (res->count_planes == 0)
        return -19;
    dev->planes = static_cast<zelvandp_plane *>(calloc(res->count_planes, sizeof(zelvandp_plane)));
    if (!dev->planes)
        return -12;
    for (uint32_t i = 0; i < res->count_planes; i++) {
        zelvandp_plane *plane = &dev->planes[i];
        const int ret = zelvandp_plane_init(dev, plane, res->planes[i], i);
        // As with the CRTCs, the failed plane is not yet counted in n_planes, so zelvandp_dev_free
        // would miss it.
        if (ret) {
            zelvandp_plane_cleanup(plane);
            return ret;
        }
        // A slave plane belongs to the first CRTC that can drive it within its window.
        for (int c = 0; i < 8 && c < dev->n_crtcs; c++) {
            zelvandp_crtc *crtc = &dev->crtcs[c];
            const uint32_t window = crtc->idx == 0 ? kSlaveWindowCrtc0 : kSlaveWindowOthers;
            // Testing idx below 32 first keeps the shift defined. Plane 1 with possible_crtcs 0x3
            // is refused by CRTC 0, as 0xF0 & 0x02 is 0, and taken by CRTC 1, whose mask gains
            // 0x2.
            if (crtc->idx < 32 && (plane->possible_crtcs & (1u << crtc->idx)) &&
                (window & (1u << i))) {
                crtc->slave_planes |= 1u << i;
                // Stopping here gives a plane one owner even when several CRTCs could drive it.
                break;
            }
        }
        dev->n_planes++;
    }
    return 0;
}

// Fills the record in stages that depend on each other: identity, client capabilities, resources,
// CRTCs, planes, outputs and finally the gamut blobs. It returns at the first error without
// undoing anything; zelvandp_dev_create does the clean-up.
int build(zelvandp_kms_dev *dev)
{
    const int fd = dev->fd;
    int ret = fread_val_dir(dev->sysfs, ZELVANDP_SYSFS_CORE_ID, "%x", &dev->core_id);
    if (ret < 0) {
        printf("read core id failed: %s.\n", read_error_text(ret));
        return ret;
    }
    // The product is the upper half of the core id: 0x00711234 gives 0x71, the form the capability
    // functions compare against.
    dev->product_id = dev->core_id >> 16;

    uint32_t config = 0;
    // Unlike the core id, the configuration is optional: a failed read falls back to the default
    // instead of failing the device.
    if (fread_val_dir(dev->sysfs, ZELVANDP_SYSFS_CONFIG_ID, "%x", &config) < 0) {
        config = ZELVANDP_CONFIG_ID_DEFAULT;
        printf("read core id failed, use default: 0x%x.\n", config);
    }
    dev->hw_cfg.value = config;

    dev->version = drmGetVersion(fd);
    if (!dev->version)
        return -19;

    // In this order: the kernel takes writeback connectors only from atomic clients.
    struct Cap {
        uint64_t cap;
        const char *name;
    };
    static constexpr Cap kCaps[] = {
        {DRM_CLIENT_CAP_ATOMIC, "DRM_CLIENT_CAP_ATOMIC"},
        {DRM_CLIENT_CAP_UNIVERSAL_PLANES, "DRM_CLIENT_CAP_UNIVERSAL_PLANES"},
        {DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, "DRM_CLIENT_CAP_WRITEBACK_CONNECTORS"},
    };
    for (const Cap &cap : kCaps) {
        // Must happen before the plane list is fetched, because the kernel shows primary and
        // cursor planes only to clients that have universal planes.
        ret = drmSetClientCap(fd, cap.cap, 1);
        if (ret) {
            printf("set %s failed: %d\n", cap.name, ret);
            return ret < 0 ? ret : -22;
        }
    }

    uint64_t dumb = 0;
    // A failed query is not an error; the flag just stays false.
    if (drmGetCap(fd, DRM_CAP_DUMB_BUFFER, &dumb) == 0)
        dev->supports_dump_create = dumb != 0;

    dev->res = drmModeGetResources(fd);
    if (!dev->res)
        return -19;
    dev->plane_res = drmModeGetPlaneResources(fd);
    if (!dev->plane_res)
        return -19;

    if ((ret = zelvandp_dev_probe_crtcs(dev)))
        return ret;
    // One null entry per CRTC. The count is at least 1 here, since zelvandp_dev_probe_crtcs fails
    // when there are none, so calloc is never asked for zero entries.
    dev->kms_displays = static_cast<void **>(calloc(dev->n_crtcs, sizeof(void *)));
    if (!dev->kms_displays)
        return -12;
    dev->n_kms_displays = dev->n_crtcs;
    if ((ret = zelvandp_dev_probe_planes(dev)))
        return ret;
    if ((ret = zelvandp_dev_probe_outputs(dev)))
        return ret;
    return zelvandp_dev_build_gamut_table(dev);
}

// An id of 0 means no blob. Ids are cleared even when the descriptor is gone, so a second call has
// nothing to destroy.
void destroy_blobs(zelvandp_kms_dev *dev)
{
    for (uint32_t &id : dev->gamma_blob) {
        if (id && dev->fd >= 0)
            drmModeDestroyPropertyBlob(dev->fd, id);
        id = 0;
    }
    for (uint32_t &id : dev->gamut_blob) {
        if (id && dev->fd >= 0)
            drmModeDestroyPropertyBlob(dev->fd, id);
        id = 0;
    }
}

} // namespace

// On success the device takes over fd and zelvandp_dev_free closes it. On failure null is returned
// and fd stays open for the caller.
zelvandp_kms_dev *zelvandp_dev_create(int fd, int minor)
{
    // Starts fully zeroed, which lets a partly built device go through the same clean-up as a
    // complete one.
    auto *dev = new (std::nothrow) zelvandp_kms_dev{};
    if (!dev)
        return nullptr;
    dev->fd = fd;
    dev->minor = static_cast<uint32_t>(minor);
    // Both paths must be ready before build, which starts by reading the core id from the sysfs
    // directory.
    snprintf(dev->debugfs, sizeof(dev->debugfs), ZELVANDP_DEBUGFS_DEVICE_DIR, minor);
    snprintf(dev->sysfs, sizeof(dev->sysfs), ZELVANDP_SYSFS_DEVICE_DIR, minor);

    if (build(dev) == 0) {
        // The resource list is needed only while probing. Setting the pointer to null stops
        // zelvandp_dev_free from releasing it again; plane_res is kept until then.
        drmModeFreeResources(dev->res);
        dev->res = nullptr;
        return dev;
    }
    // The blobs made so far live on the caller's descriptor: destroy them there,
    // then release the rest without closing it.
    destroy_blobs(dev);
    // A negative descriptor tells zelvandp_dev_free not to close it. It would also skip destroying
    // blobs, which is why they had to go first.
    dev->fd = -1;
    drmModeFreeResources(dev->res);
    dev->res = nullptr;
    zelvandp_dev_free(dev);
    return nullptr;
}

// Accepts null and partly built devices. The contents of planes, outputs and CRTCs are released
// before the arrays that hold them, and the counters limit each loop to the entries that were
// finished.
void zelvandp_dev_free(zelvandp_kms_dev *dev)
{
    if (!dev)
        return;
    for (int i = 0; i < dev->n_planes; i++)
        zelvandp_plane_cleanup(&dev->planes[i]);
    for (int i = 0; i < dev->n_outputs; i++)
        zelvandp_output_cleanup(&dev->outputs[i]);
    for (int i = 0; i < dev->n_crtcs; i++)
        zelvandp_crtc_cleanup(&dev->crtcs[i]);
    free(dev->planes);
    free(dev->outputs);
    delete[] dev->crtcs;
    free(dev->connectors);
    free(dev->kms_displays);
    // Has to precede the close below, since destroying a blob needs the open descriptor.
    destroy_blobs(dev);
    drmModeFreePlaneResources(dev->plane_res);
    drmFreeVersion(dev->version);
    drmModeFreeResources(dev->res);
    if (dev->fd >= 0)
        close(dev->fd);
    dev->fd = -1;
    delete dev;
}

// For callers to group their own accesses: zelvandp_crtc_update_state, for one, does not take this
// lock itself.
void zelvandp_dev_lock(zelvandp_kms_dev *dev)
{
    dev->lock.lock();
}

void zelvandp_dev_unlock(zelvandp_kms_dev *dev)
{
    dev->lock.unlock();
}

// Builds a new list on each call, which the caller must free. Null means the allocation failed; a
// plane without modifier records gives a list with no entries.
array_u32 *zelvandp_plane_get_afbc_formats(const zelvandp_plane *plane)
{
    return get_matched_formats(plane, is_afbc);
}

// Every format listed here is also in the AFBC list, since a modifier with the split bit set
// cannot be zero.
array_u32 *zelvandp_plane_get_splitblk_formats(const zelvandp_plane *plane)
{
    return get_matched_formats(plane, is_afbc_splitblk);
}

// Refreshes the CRTC's mode and clock rate from the kernel. Both steps that can fail come before
// the first write, so an error leaves the CRTC as it was.
int zelvandp_crtc_update_state(zelvandp_kms_dev *dev, zelvandp_crtc *crtc)
{
    unsigned long aclk = 0;
    // A rate of zero counts as a failed read, so a successful call never stores zero.
    if (fread_val_dir(dev->sysfs, ZELVANDP_SYSFS_ACLK_HZ, "%lu", &aclk) < 0 || aclk == 0)
        return -22;
    ObjectProps props(drmModeObjectGetProperties(dev->fd, crtc->id, DRM_MODE_OBJECT_CRTC));
    if (!props)
        return -19;
    // Finds MODE_ID by comparing ids with the handle kept at probe time, so no property has to be
    // fetched again. Its value is a blob id, and crtc->mode changes only if that blob has exactly
    // the size of a mode.
    for (uint32_t i = 0; i < props->count_props; i++)
        if (property_id_is(crtc->prop_mode_id, props->props[i]))
            property_blob_get_data(dev->fd, static_cast<uint32_t>(props->prop_values[i]),
                                   sizeof(crtc->mode), &crtc->mode);
    crtc->aclk_rate = aclk;
    return 0;
}
