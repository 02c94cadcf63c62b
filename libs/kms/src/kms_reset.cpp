// The all-off commit that puts a freshly opened device into a known idle state, and
// the framebuffer lists a commit leaves on screen.
#include "zelvandp_kms_dev.h"

#include <cstdio>
#include <cstring>

#include "file_utils.h"
#include "kms_internal.h"
#include "zelvandp_kms_props.h"

using namespace zelvandp_kms;

namespace
{

// Gathers off or default values for the planes, outputs and CRTCs of a device into one atomic
// request and commits it once. zelvandp_dev_reset owns the request; reset_plane and reset_crtc
// fill it through ResetRequest, and the first refused property ends the reset before the commit.
// The debugfs write for a plane is separate from the request and happens while it is still being
// built. The two framebuffer functions work apart from the reset and release the lists of ids held
// by the caller.
constexpr uint64_t kRotate0 = 1;              // the "rotate-0" bit
constexpr uint64_t kAlphaOpaque = 0xFFFF;     // plane alpha
constexpr uint64_t kAllChannels = 0x3FFFFFFF; // channel scaling default

// One property addition with the message that names it when the request refuses it.
// A property the object lacks is skipped.
class ResetRequest
{
  public:
    explicit ResetRequest(drmModeAtomicReq *req) : req_(req) {}

    // Reading prop->name in the message is possible because add returns 0 for a null property, so
    // a negative result implies a non-null one.
    int plane(const zelvandp_plane *plane, const drmModePropertyRes *prop, uint64_t value)
    {
        const int ret = add(plane->id, prop, value);
        if (ret < 0)
            printf("Add PLANE%d property: %s failed: %s.\n", static_cast<int>(plane->idx),
                   prop->name, strerror(-ret));
        return ret;
    }
    // The line number tells which call site failed; properties added from one loop share a line
    // and are told apart by name.
    int optional(uint32_t object_id, const drmModePropertyRes *prop, uint64_t value, int line)
    {
        const int ret = add(object_id, prop, value);
        if (ret < 0)
            printf("%s:%d: Add property:%s failed: %s.\n", "zelvandp_dev_reset", line, prop->name,
                   strerror(-ret));
        return ret;
    }
    int conn(const zelvandp_output *output, const drmModePropertyRes *prop, uint64_t value)
    {
        const int ret = add(output->id, prop, value);
        if (ret < 0)
            printf("Add CONN property:%s failed: %s.\n", prop->name, strerror(-ret));
        return ret;
    }
    int crtc(const zelvandp_crtc *crtc, const drmModePropertyRes *prop, uint64_t value)
    {
        const int ret = add(crtc->id, prop, value);
        if (ret < 0)
            printf("Add CRTC%d property: %s failed: %s.\n", static_cast<int>(crtc->idx), prop->name,
                   strerror(-ret));
        return ret;
    }

  private:
    // libdrm returns a positive count on success; it is flattened to 0 so that callers see either
    // 0 or a negative error.
    int add(uint32_t object_id, const drmModePropertyRes *prop, uint64_t value)
    {
        if (!prop)
            return 0;
        const int ret = drmModeAtomicAddProperty(req_, object_id, prop->prop_id, value);
        return ret < 0 ? ret : 0;
    }

    // Borrowed: the request must outlive this object, which does not free it.
    drmModeAtomicReq *req_;
};

// A macro so that __LINE__ expands at the place of use; inside a function it would give the same
// line for every call.
#define ADD_OPTIONAL(r, id, prop, value) (r).optional((id), (prop), (value), __LINE__)

int reset_plane(ResetRequest &r, const zelvandp_kms_dev *dev, const zelvandp_plane *p)
{
    int ret;
    // The CRTC and the framebuffer are cleared together, because the kernel rejects a plane that
    // has one without the other. The chain stops at the first error and leaves it in ret.
    if ((ret = r.plane(p, p->prop_crtc_id, 0)) < 0 || (ret = r.plane(p, p->prop_fb_id, 0)) < 0 ||
        (ret = ADD_OPTIONAL(r, p->id, p->prop_rotation, kRotate0)) < 0 ||
        (ret = r.plane(p, p->prop_plane_alpha, kAlphaOpaque)) < 0)
        return ret;
    // Without this test a plane lacking the property would print a lookup error, although the lack
    // is normal.
    if (p->prop_blend_mode) {
        // An entry the driver does not offer is reported by the lookup and not sent.
        const uint64_t none = property_get_enum_value(p->prop_blend_mode, "None");
        if (none != ZELVANDP_ENUM_NOT_FOUND && (ret = r.plane(p, p->prop_blend_mode, none)) < 0)
            return ret;
    }
    for (const drmModePropertyRes *prop : {p->prop_img_enhancement, p->prop_gamma_lut, p->prop_ctm,
                                           p->prop_ctm_ext, p->prop_degamma_lut})
        if ((ret = ADD_OPTIONAL(r, p->id, prop, 0)) < 0)
            return ret;
    // The outrect property stands for the whole group: when it is absent none of the others is
    // touched, and when it is present a null one among them is still skipped by add.
    if (p->prop_viewport_outrect) {
        for (const drmModePropertyRes *prop :
             {p->prop_viewport_outrect, p->prop_viewport_trans, p->prop_layer_projection,
              p->prop_layer_quad, p->prop_spline_coeff_r, p->prop_spline_coeff_g,
              p->prop_spline_coeff_b, p->prop_viewport_clamp})
            if ((ret = r.plane(p, prop, 0)) < 0)
                return ret;
    }
    if ((ret = ADD_OPTIONAL(r, p->id, p->prop_channel_scaling, kAllChannels)) < 0)
        return ret;

    // Missing debugfs does not stop the reset.
    char dir[128];
    snprintf(dir, sizeof(dir), ZELVANDP_DEBUGFS_PLANE_DIR, static_cast<int>(dev->minor),
             static_cast<int>(p->idx));
    // Takes effect at once and is not undone if the commit fails later. The result is ignored.
    fwrite_val_dir(dir, ZELVANDP_DEBUGFS_FORCE_LAYER_SPLIT, "%u", 0u);
    return 0;
}

// ACTIVE and MODE_ID go to 0 in the same request, since the kernel refuses an active CRTC without
// a mode.
int reset_crtc(ResetRequest &r, const zelvandp_crtc *c)
{
    int ret;
    for (const drmModePropertyRes *prop :
         {c->prop_active, c->prop_mode_id, c->prop_gamma_lut, c->prop_ctm})
        if ((ret = r.crtc(c, prop, 0)) < 0)
            return ret;
    for (const drmModePropertyRes *prop :
         {c->prop_ctm_ext, c->prop_degamma_lut, c->prop_hdr_framedata, c->prop_coproc,
          c->prop_protected_mode, c->prop_vrr_enable})
        if ((ret = ADD_OPTIONAL(r, c->id, prop, 0)) < 0)
            return ret;
    return 0;
}

} // namespace

int zelvandp_dev_reset(zelvandp_kms_dev *dev)
{
    AtomicReq req(drmModeAtomicAlloc());
    if (!req) {
        printf("zelvandp_dev_reset: no memory for the request.\n");
        return -12;
    }
    ResetRequest r(req.get());
    int ret;
    for (int i = 0; i < dev->n_planes; i++)
        if ((ret = reset_plane(r, dev, &dev->planes[i])) < 0)
            return ret;
    // Outputs are detached in the same commit as the CRTCs lose their mode; the kernel refuses a
    // CRTC that is disabled while connectors are still routed to it.
    for (int i = 0; i < dev->n_outputs; i++)
        if ((ret = r.conn(&dev->outputs[i], dev->outputs[i].prop_crtc_id, 0)) < 0)
            return ret;
    for (int i = 0; i < dev->n_crtcs; i++)
        if ((ret = reset_crtc(r, &dev->crtcs[i])) < 0)
            return ret;

    // Switching CRTCs off is a modeset, which the kernel rejects without this flag. As the commit
    // is not marked non-blocking, the call returns after it has been carried out.
    ret = drmModeAtomicCommit(dev->fd, req.get(), DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr);
    if (ret < 0)
        printf("commit failed: %s.\n", strerror(-ret));
    return ret;
}

// Removes each framebuffer and then frees the list itself, so the pointer is dead afterwards. A
// failed removal is printed and the loop goes on with the next id. Null is accepted.
void zelvandp_free_fbs(int drm_fd, array_u32 *fbs)
{
    if (!fbs)
        return;
    for (uint32_t i = 0; i < fbs->n_elements; i++) {
        const uint32_t id = fbs->elements[i];
        const int ret = drmModeRmFB(drm_fd, id);
        // strerror needs a positive number, so either sign of the return value is handled.
        if (ret)
            printf("Failed to close fb_id object %d: %s\n", static_cast<int>(id),
                   strerror(ret < 0 ? -ret : ret));
    }
    array_u32_free(fbs);
}

// Takes over new_fbs and releases the list it replaces. Call it once the commit showing the new
// framebuffers is done: removing one that is still scanned out makes the kernel switch its plane
// off.
void zelvandp_replace_fbs(int drm_fd, array_u32 **fbs, array_u32 *new_fbs)
{
    // Passing the list already held must do nothing, or the list just stored would be freed.
    if (*fbs == new_fbs)
        return;
    array_u32 *old = *fbs;
    *fbs = new_fbs;
    zelvandp_free_fbs(drm_fd, old);
}
