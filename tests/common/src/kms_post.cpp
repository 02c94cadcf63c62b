// The atomic scene commit: one scene becomes one DRM atomic request on the fixture's
// CRTC (mode, layers, XR viewport layers, overlays switched off, writeback, out-fence,
// frame properties, protected mode, HDR infoframe, sensor buffer), then the frame's
// framebuffers replace those on screen.
#include "kms_backend_internal.h"
#include "kms_post.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <xf86drm.h>

#include "zelvandp_kms_props.h"
#include "zelvandp_scene_alloc.h"

namespace
{

// A frame holds at most 24 overlays and the writeback buffer.
constexpr uint32_t kMaxFrameFbs = 25;
// Bit 31 of a buffer's flags. One ordinary input layer that has it set is enough for build_request
// to ask for protected mode on the whole CRTC.
constexpr uint32_t kProtectedFlag = 0x80000000u;

// Deleter for the request, so the early returns in kms_backend_post_scene free it too.
struct AtomicFree {
    void operator()(drmModeAtomicReq *req) const { drmModeAtomicFree(req); }
};

// Success is libdrm's positive property count, so callers compare with < 0; a missing property
// gives -ENOENT.
int add(drmModeAtomicReq *req, uint32_t object, const drmModePropertyRes *prop, uint64_t value)
{
    return prop ? drmModeAtomicAddProperty(req, object, prop->prop_id, value) : -ENOENT;
}

// Writes `value` into a debugfs switch: 0, or -1 when the file cannot take it.
int write_switch(const char *path, unsigned value)
{
    std::FILE *f = std::fopen(path, "w");
    if (!f)
        return -1;
    const bool ok = std::fprintf(f, "%u", value) > 0;
    // The text is buffered and may reach the driver only at the close, so a refused value can show
    // up there and not in fprintf. The close comes first in the condition so that it runs even
    // when the print failed.
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

// Takes the id by reference and zeroes it, so a second call on the same field does nothing and no
// id is destroyed twice.
void destroy_blob(int fd, uint32_t &id)
{
    if (id)
        drmModeDestroyPropertyBlob(fd, id);
    id = 0;
}

// What one post made and must release whatever happens: the framebuffers of the
// frame (until they go on screen), its mode blob and the blobs of this post only.
struct post_state {
    kms_fixture *fix;
    // Allocated by build_request before the first import. After a real commit the list passes to
    // the fixture and this goes back to null.
    array_u32 *fbs = nullptr;
    // Stays here until a commit succeeds, when the fixture takes it over and this is set to 0.
    uint32_t mode_blob = 0;
    // Filled by lut_blob with the tables that did not fit the fixture's cache.
    kms_frame_blobs frame_blobs;

    explicit post_state(kms_fixture *f) : fix(f) {}
    // Runs on success as well as on failure. Destroying a blob after the commit is harmless to the
    // picture because the kernel's state holds its own reference. Framebuffers differ: removing
    // one that is on screen switches its plane off, which is why a successful post moves that list
    // out first.
    ~post_state()
    {
        const int fd = fix->dev->fd;
        zelvandp_free_fbs(fd, fbs);
        destroy_blob(fd, mode_blob);
        for (uint32_t &id : frame_blobs)
            destroy_blob(fd, id);
    }

    // Imports a buffer and lists its framebuffer at once, so a later failure removes it.
    uint32_t import(const zelvandp_buffer *buffer)
    {
        const uint32_t fb = kms_fixture_import_buffer(fix, buffer);
        // A framebuffer that did not fit in the list is unknown to the destructor, so it has to be
        // removed here. 0 is the failure value for callers, as no DRM object has that id.
        if (fb && array_u32_add(fbs, fb) != 0) {
            std::printf("Too many framebuffers in one frame\n");
            drmModeRmFB(fix->dev->fd, fb);
            return 0;
        }
        return fb;
    }
};

int add_layer(post_state &st, drmModeAtomicReq *req, zelvandp_layer *layer)
{
    const uint32_t fb = st.import(&layer->buffer);
    if (!fb)
        return -1;
    // If this fails, the framebuffer is already in the list and goes away with the post_state.
    return kms_fixture_add_layer_property(st.fix, req, layer, fb, st.frame_blobs);
}

// Bit i of the mode enables viewport i, and each enabled viewport is posted as a layer on its own
// overlay. The overlay bits are added to mask so that build_request does not switch those overlays
// off.
int add_xr_layer(post_state &st, drmModeAtomicReq *req, zelvandp_xr_layer *xr, uint32_t *mask)
{
    const bool single = is_xr_single_buffer(xr);
    uint32_t left_fb = 0;
    for (int i = VP_LEFT; i < VP_NUM; ++i) {
        if (!(xr->mode & (1u << i)))
            continue;
        zelvandp_layer *vp = &xr->vp_layer[i];
        // Stricter than for ordinary layers, where a negative zpos falls back to the overlay
        // index.
        if (vp->zpos < 0) {
            std::printf("ATU layer miss zorder.\n");
            return -1;
        }
        // In the single-buffer case the right viewport shows the left one's framebuffer. This
        // relies on the left being handled first, and it keeps the framebuffer in the list once,
        // so it is removed once.
        const uint32_t fb = single && i == VP_RIGHT ? left_fb : st.import(&vp->buffer);
        if (!fb)
            return -1;
        if (i == VP_LEFT)
            left_fb = fb;
        if (const int ret = kms_fixture_add_layer_property(st.fix, req, vp, fb, st.frame_blobs))
            return ret;
        *mask |= 1u << vp->overlay_idx;
    }
    return 0;
}

// The overlays of the frame: each at most once, at most 24 of them.
int check_overlays(const zelvandp_scene *scene)
{
    // seen has one bit per overlay: using overlay 3 sets bit value 8, and a second layer on
    // overlay 3 finds it set. The check runs before anything is imported, so a bad scene is
    // refused without cleanup.
    uint32_t seen = 0, count = 0;
    auto take = [&](const zelvandp_layer &l, const char *what, int index) {
        // Has to come before the shifts below, which are undefined for a negative or too large
        // index.
        if (l.overlay_idx < 0 || l.overlay_idx >= int(KMS_MAX_OVERLAYS))
            return true; // refused later with its own message
        if (seen & (1u << l.overlay_idx)) {
            std::printf("%s %d uses overlay %d twice in one frame\n", what, index,
                        int(l.overlay_idx));
            return false;
        }
        seen |= 1u << l.overlay_idx;
        return ++count <= KMS_MAX_OVERLAYS;
    };
    for (uint32_t i = 0; i < scene->n_layers; ++i) {
        zelvandp_layer &l = const_cast<zelvandp_layer &>(scene->layers[i]);
        // The same condition as in build_request, so a layer that will be skipped there cannot
        // cause a conflict here.
        if (l.has_buffer && zelvandp_layer_uses_overlay(&l) && !take(l, "Input layer", int(i)))
            return -22;
    }
    for (uint32_t i = 0; i < scene->n_xr_layers; ++i)
        for (int v = VP_LEFT; v < VP_NUM; ++v)
            if ((scene->xr_layers[i].mode & (1u << v)) &&
                !take(scene->xr_layers[i].vp_layer[v], "XR layer", int(i)))
                return -22;
    return 0;
}

// The out-fence fields receive new descriptors: an old one still there would leak.
int check_fence_fields(const zelvandp_scene *scene)
{
    // Only -1 counts as empty. 0 is a valid descriptor, so a scene that was merely zeroed is
    // refused as well.
    if (scene->present_fence != -1) {
        std::printf("present_fence still holds %d: close it and set -1 before posting\n",
                    int(scene->present_fence));
        return -22;
    }
    if (scene->output_layer && scene->output_layer->release_fence != -1) {
        std::printf("Output layer release_fence still holds %d: close it and set -1 before "
                    "posting\n",
                    int(scene->output_layer->release_fence));
        return -22;
    }
    return 0;
}

// Needs a writeback connector; kms_backend_post_scene has checked for one before the request is
// built.
int add_writeback(post_state &st, drmModeAtomicReq *req, zelvandp_layer *out)
{
    kms_fixture *fix = st.fix;
    const zelvandp_output *wb = fix->wb_conn;
    const uint32_t fb = st.import(&out->buffer);
    if (!fb) {
        std::printf("Couldn't import output layer");
        return -1;
    }
    int ret;
    // The fence property carries the address of release_fence, into which the kernel writes the
    // new descriptor during the commit. The layer must therefore stay in place until the commit
    // returns. The CRTC id routes this CRTC's output to the connector.
    if ((ret = kms_add_conn_property(req, wb, wb->prop_wb_fb_id, fb)) ||
        (ret = kms_add_conn_property(req, wb, wb->prop_wb_out_fence_ptr,
                                     uint64_t(uintptr_t(&out->release_fence)))) ||
        (ret = kms_add_conn_property(req, wb, wb->prop_crtc_id, fix->crtc->id)))
        return ret;
    if (kms_output_set_color_encoding(req, wb, &out->buffer) < 0) {
        std::printf("Set output color properties failed");
        return -1;
    }
    char path[256];
    // The directory number counts from 1 and the CRTC index from 0: CRTC 0 uses Writeback-1.
    std::snprintf(path, sizeof(path), "%s/Writeback-%d/force_scaling_split", fix->dev->debugfs,
                  int(fix->crtc->idx) + 1);
    // 0 is written as well, so a split from an earlier frame is switched off. A display without
    // the switch only fails the post when a split was asked for.
    if (write_switch(path, out->en_layer_split ? 1 : 0) != 0 && out->en_layer_split) {
        std::printf("wb connect %d doesn't support split.\n", int(fix->crtc->idx));
        return -1;
    }
    return 0;
}

int add_frame_properties(kms_fixture *fix, drmModeAtomicReq *req, const zelvandp_scene *scene,
                         bool protected_content)
{
    const zelvandp_crtc *crtc = fix->crtc;
    int ret;
    // A value without its has_ flag is left out of the request, and the CRTC then keeps the one it
    // had.
    if (scene->has_assertiveness &&
        (ret = kms_add_crtc_property(req, crtc, crtc->prop_assertiveness, scene->assertiveness)))
        return ret;
    if (scene->has_strength &&
        (ret = kms_add_crtc_property(req, crtc, crtc->prop_strength, scene->strength)))
        return ret;
    if (scene->has_drc && (ret = kms_add_crtc_property(req, crtc, crtc->prop_drc, scene->drc)))
        return ret;
    // Unlike the properties above, this is sent on each post if the CRTC has it, so the first
    // frame without protected content turns the mode off again.
    if (crtc->prop_protected_mode) {
        ret = add(req, crtc->id, crtc->prop_protected_mode, protected_content ? 1 : 0);
        if (ret < 0) {
            std::printf("%s:%d: Add property:%s failed: %s.\n", __func__, __LINE__,
                        crtc->prop_protected_mode->name, strerror(-ret));
            return ret;
        }
    }
    return 0;
}

int add_sensor_buffer(kms_fixture *fix, drmModeAtomicReq *req, const zelvandp_scene *scene)
{
    // The fixture has room for one id, so the old blob is released before the new id overwrites
    // it. State already committed keeps its own reference.
    destroy_blob(fix->dev->fd, fix->sensor_buffer_blob);
    const int ret = property_add_blob_data(fix->dev->fd, req, fix->crtc->id,
                                           fix->crtc->prop_sensor_buf, sizeof(scene->sensor_buffer),
                                           &scene->sensor_buffer, &fix->sensor_buffer_blob);
    if (ret < 0)
        std::printf("property_add_blob_data for sensor buffer failed: %s.\n", strerror(-ret));
    // build_request treats any nonzero result as a failure, so a positive success must become 0.
    return ret < 0 ? ret : 0;
}

// The request of one post, up to the commit.
int build_request(post_state &st, drmModeAtomicReq *req, zelvandp_scene *scene, uint32_t *mask)
{
    kms_fixture *fix = st.fix;
    const zelvandp_crtc *crtc = fix->crtc;
    int ret;
    // The blob belongs to the post until the commit succeeds. A new mode normally needs a full
    // modeset, which the kernel refuses unless the caller passed BACKEND_POST_ALLOW_MODESET.
    if (scene->change_mode) {
        ret = drmModeCreatePropertyBlob(fix->dev->fd, &scene->mode, sizeof(scene->mode),
                                        &st.mode_blob);
        if (ret) {
            std::printf("mode blob creation failed: %s\n", strerror(errno));
            return ret;
        }
        if ((ret = kms_add_crtc_property(req, crtc, crtc->prop_mode_id, st.mode_blob)))
            return ret;
    }
    // Must exist before the first layer, because import adds each framebuffer to this list.
    if (!(st.fbs = array_u32_alloc(kMaxFrameFbs)))
        return -1;

    bool protected_content = false;
    for (uint32_t i = 0; i < scene->n_layers; ++i) {
        zelvandp_layer *l = &scene->layers[i];
        // A skipped layer adds no bit to the mask, so if its overlay was active it is switched off
        // below.
        if (!l->has_buffer || !zelvandp_layer_uses_overlay(l))
            continue;
        if ((ret = add_layer(st, req, l)) < 0) {
            std::printf("Couldn't add input layer %i\n", int(i));
            return ret;
        }
        *mask |= 1u << l->overlay_idx;
        protected_content |= (l->buffer.flags & kProtectedFlag) != 0;
    }
    for (uint32_t i = 0; i < scene->n_xr_layers; ++i) {
        if ((ret = add_xr_layer(st, req, &scene->xr_layers[i], mask)) < 0) {
            std::printf("Couldn't add input xr layer %i\n", int(i));
            return ret;
        }
    }
    // Runs after both layer loops, when the mask is complete. With overlays 0, 1 and 2 on screen
    // (7) and 0 and 2 in this frame (5), 7 & ~5 leaves 2, so only overlay 1 is switched off.
    if ((ret = kms_fixture_disable_overlays(fix, req, fix->active_overlays & ~*mask)))
        return ret;
    if (scene->output_layer && (ret = add_writeback(st, req, scene->output_layer)))
        return ret;
    // The kernel writes the present fence to this address during the commit, so the scene must
    // outlive it. A CRTC without the property fails the post.
    ret = add(req, crtc->id, crtc->prop_out_fence_ptr, uint64_t(uintptr_t(&scene->present_fence)));
    if (ret < 0) {
        std::printf("Add CRTC%d property: OUT_FENCE_PTR failed: %s.\n", int(crtc->idx),
                    strerror(-ret));
        return ret;
    }
    if ((ret = add_frame_properties(fix, req, scene, protected_content)))
        return ret;
    if (scene->has_hdr && (ret = kms_backend_set_frame_data(fix, req, &scene->hdr)) < 0) {
        std::printf("zelvandp_base_set_frame_data failed: %s.\n", strerror(-ret));
        return ret;
    }
    if (scene->has_sensor_buffer && (ret = add_sensor_buffer(fix, req, scene)))
        return ret;
    return 0;
}

} // namespace

// Each flag is translated on its own and combinations are left to the kernel, which refuses, for
// example, a test-only commit that also asks for a flip event.
uint32_t get_atomic_flags(backend_post_flags flags)
{
    uint32_t drm = 0;
    if (flags & BACKEND_POST_CHECK_ONLY)
        drm |= DRM_MODE_ATOMIC_TEST_ONLY;
    if (flags & BACKEND_POST_ALLOW_MODESET)
        drm |= DRM_MODE_ATOMIC_ALLOW_MODESET;
    if (flags & BACKEND_POST_GET_FLIP_EVENT)
        drm |= DRM_MODE_PAGE_FLIP_EVENT;
    if (flags & BACKEND_POST_NONBLOCK)
        drm |= DRM_MODE_ATOMIC_NONBLOCK;
    return drm;
}

bool is_xr_single_buffer(const zelvandp_xr_layer *xr)
{
    // Both viewports must be enabled, which guarantees add_xr_layer a left framebuffer to reuse
    // for the right one.
    return xr->mode == XR_BOTH_LEFT_RIGHT && !xr->vp_layer[VP_RIGHT].has_buffer;
}

// Puts the whole state of one plane into the request, for ordinary layers and XR viewports alike.
// Returns 0 or a negative value; after an error the request is half filled and must be dropped.
int kms_fixture_add_layer_property(kms_fixture *fix, drmModeAtomicReq *req, zelvandp_layer *layer,
                                   uint32_t fb_id, kms_frame_blobs &frame_blobs)
{
    // A negative index becomes a huge unsigned number in the lookup, so the sign is tested
    // separately.
    kms_overlay *ovl = kms_get_overlay(fix, uint32_t(layer->overlay_idx));
    if (layer->overlay_idx < 0 || !ovl) {
        std::printf("overlay_idx:%d is invalid.\n", int(layer->overlay_idx));
        return -1;
    }
    zelvandp_plane *p = ovl->plane;
    // For AFBC buffers the source crop is relative to the visible part, so the buffer's own crop
    // offset is added to it. With afbc_crop.left 16 and a source x of 8, the plane starts reading
    // at 24.
    const bool afbc = layer->buffer.flags & ZELVANDP_BUFFER_FLAG_AFBC;
    const uint32_t crop_left = afbc ? layer->buffer.afbc_crop.left : 0;
    const uint32_t crop_top = afbc ? layer->buffer.afbc_crop.top : 0;
    const zelvandp_rect_t &src = layer->source_crop, &dst = layer->display_rect;
    // A negative zpos means no explicit order and is accepted on a plane without the property; an
    // explicit one is refused there.
    if (layer->zpos >= 0 && !p->prop_zpos) {
        std::printf("Currnet product doesn't support zpos .\n");
        return -1;
    }
    // Source values are 16.16 fixed point, hence the shift by 16: a width of 1920 is sent as
    // 125829120. Destination values are whole pixels and are not shifted.
    struct step {
        const drmModePropertyRes *prop;
        uint64_t value;
    };
    // The signed destination corner travels as the 64-bit two's complement DRM expects.
    const step first[] = {
        {p->prop_fb_id, fb_id},
        {p->prop_crtc_id, fix->crtc->id},
        {p->prop_src_x, uint64_t(uint32_t(src.x) + crop_left) << 16},
        {p->prop_src_y, uint64_t(uint32_t(src.y) + crop_top) << 16},
        {p->prop_src_w, uint64_t(src.w) << 16},
        {p->prop_src_h, uint64_t(src.h) << 16},
        {p->prop_crtc_x, uint64_t(int64_t(dst.x))},
        {p->prop_crtc_y, uint64_t(int64_t(dst.y))},
        {p->prop_crtc_w, dst.w},
        {p->prop_crtc_h, dst.h},
    };
    for (const step &s : first)
        if (kms_add_plane_property(req, p, s.prop, s.value))
            return -1;
    int ret = 0;
    // Sent whenever the property exists, so an order from an earlier frame does not linger. A
    // layer with zpos -1 on overlay 5 gets 5.
    if (p->prop_zpos &&
        kms_add_plane_property(req, p, p->prop_zpos,
                               uint64_t(layer->zpos < 0 ? layer->overlay_idx : layer->zpos)))
        return -1;
    if (p->prop_channel_scaling &&
        kms_add_plane_property(req, p, p->prop_channel_scaling, layer->channel_scaling))
        return -1;
    // The comparison with < 0 matters: several of these steps return libdrm's positive count on
    // success, which a nonzero test would take for an error.
    if ((ret = kms_plane_set_color_mgmt(fix, req, p, layer, frame_blobs)) < 0 ||
        (ret = zelvandp_kms_backend_atomic_set_vr(fix, req, layer, ovl)) < 0 ||
        (ret = kms_plane_set_rotation(req, p, layer)) < 0 ||
        (ret = kms_plane_set_color_encoding(req, p, &layer->buffer)) < 0 ||
        (ret = kms_plane_set_blend_mode(req, p, layer)) < 0 ||
        (ret = kms_plane_set_plane_alpha(req, p, layer)) < 0)
        return ret;
    // 0 is a valid descriptor, and a negative value means there is nothing to wait for. The kernel
    // does not take over the descriptor, so closing it remains the caller's job.
    if (layer->acquire_fence >= 0 &&
        kms_add_plane_property(req, p, p->prop_in_fence_fd, uint64_t(layer->acquire_fence)))
        return -1;
    if (kms_add_plane_property(req, p, p->prop_fb_id, fb_id))
        return -1;
    if (p->prop_img_enhancement &&
        kms_add_plane_property(req, p, p->prop_img_enhancement, layer->en_image_enh ? 1 : 0))
        return -1;
    char path[256];
    std::snprintf(path, sizeof(path), "%s/plane-%d/force_layer_split", fix->dev->debugfs,
                  int(p->idx));
    // The switch is a file write outside the atomic request, so it happens now and not at the
    // commit. Writing 0 clears an earlier split, and a failure counts only if a split was
    // requested.
    if (write_switch(path, layer->en_layer_split ? 1 : 0) != 0 && layer->en_layer_split) {
        std::printf("layer %d doesn't support split.\n", int(layer->overlay_idx));
        return -1;
    }
    return 0;
}

// Packs the metadata into 26 bytes: two header bytes, then twelve 16-bit words in the order of the
// table below.
void kms_hdr_infoframe(const zelvandp_scene_hdr *hdr, uint8_t out[26])
{
    const zelvandp_hdr_info_t &i = hdr->hdr_info;
    const uint16_t words[12] = {i.r.x, i.r.y, i.g.x, i.g.y, i.b.x, i.b.y, i.w.x, i.w.y,
                                i.maxDisplayLuminance, i.minDisplayLuminance,
                                i.maxContentLightLevel, i.maxFrameAverageLightLevel};
    // A transfer function outside the known range is sent as 0 instead of being truncated to a
    // byte.
    out[0] = hdr->eotf >= ZELVANDP_HDR_NONE && hdr->eotf <= ZELVANDP_HDR_HLG ? uint8_t(hdr->eotf) : 0;
    out[1] = 0; // static metadata type 1
    // Low byte first, whatever the host's byte order. A maxDisplayLuminance of 1000 (0x03E8) is
    // word 8, so out[18] is 0xE8 and out[19] is 0x03.
    for (int w = 0; w < 12; ++w) {
        out[2 + 2 * w] = uint8_t(words[w]);
        out[3 + 2 * w] = uint8_t(words[w] >> 8);
    }
}

int kms_backend_set_frame_data(kms_fixture *fix, drmModeAtomicReq *req,
                               const zelvandp_scene_hdr *hdr)
{
    const zelvandp_crtc *crtc = fix->crtc;
    if (!crtc->prop_hdr_framedata) {
        std::printf("No HDR property to set frame data.");
        return -1;
    }
    uint8_t frame[26];
    kms_hdr_infoframe(hdr, frame);
    // Released first because the call below stores the new id in the same field.
    destroy_blob(fix->dev->fd, fix->hdr_framedata_blob);
    return property_add_blob_data(fix->dev->fd, req, crtc->id, crtc->prop_hdr_framedata,
                                  sizeof(frame), frame, &fix->hdr_framedata_blob);
}

int kms_fixture_add_connectors(kms_fixture *fix, drmModeAtomicReq *req, bool active)
{
    const zelvandp_crtc *crtc = fix->crtc;
    int ret = kms_add_crtc_property(req, crtc, crtc->prop_active, active ? 1 : 0);
    // Absent outputs are skipped, and after the first failure nothing more is added, so that error
    // is the one returned.
    for (const zelvandp_output *o : {fix->primary, fix->wb_conn})
        if (ret == 0 && o)
            ret = kms_add_conn_property(req, o, o->prop_crtc_id, crtc->id);
    return ret;
}

// Checks the scene, builds the request, commits it, and only after a real commit updates the
// fixture. Returns 0 or a negative value; on failure the on-screen list, active overlays and mode
// blob recorded in the fixture are unchanged.
int kms_backend_post_scene(zelvandp_kernel_test_backend *be, zelvandp_scene *scene,
                           backend_post_flags flags)
{
    kms_fixture *fix = be->priv;
    if (!scene)
        return -22;
    if (scene->output_layer && !fix->wb_conn) {
        std::printf("The scene has an output layer but the display has no writeback connector\n");
        return -1;
    }
    if (scene->has_sensor_buffer && !fix->crtc->prop_sensor_buf) {
        std::printf("The scene has a sensor buffer but CRTC%d has no sensor_buf_info\n",
                    int(fix->crtc->idx));
        return -1;
    }
    // The checks so far have created nothing, so they can return directly. Overlays are looked at
    // only if the fence fields passed.
    if (int ret = check_fence_fields(scene); ret || (ret = check_overlays(scene)))
        return ret;
    const std::unique_ptr<drmModeAtomicReq, AtomicFree> req(drmModeAtomicAlloc());
    if (!req) {
        std::printf("drmModeAtomicAlloc failed: %s\n", strerror(errno));
        return -1;
    }
    // From here on, what the post makes hangs on this object, so each return below releases
    // whatever has not been handed over.
    post_state st(fix);
    uint32_t mask = 0;
    if (const int ret = build_request(st, req.get(), scene, &mask))
        return ret;

    uint32_t drm_flags = get_atomic_flags(flags);
    // A flip event nobody reads stays queued on the descriptor until its space runs out
    // and every later commit asking for one fails: ask only while the event thread reads.
    if (!fix->evt)
        drm_flags &= ~uint32_t(DRM_MODE_PAGE_FLIP_EVENT);
    // The last argument is user data that the kernel returns with the flip event, so the reader
    // can tell which CRTC it belongs to.
    int ret = drmModeAtomicCommit(fix->dev->fd, req.get(), drm_flags, fix->crtc);
    if (ret) {
        // A failure may arrive as a negative error code or as a bare -1 with the reason in errno;
        // both become a negative code. A -1 with errno EBUSY turns into -16. errno is read before
        // printf can change it.
        if (ret > 0 || ret == -1)
            ret = -errno;
        std::printf("drmModeAtomicCommit failed: %s\n", strerror(-ret));
        return ret;
    }
    // A check-only commit changes nothing on screen: the frame's framebuffers and
    // mode blob go with `st`, the fixture's state stays as it was.
    if (flags & BACKEND_POST_CHECK_ONLY)
        return 0;
    // Only now are the previous framebuffers off the planes. Replacing them before a successful
    // commit would take away the picture still being shown.
    zelvandp_replace_fbs(fix->dev->fd, &fix->onscreen_fbs, st.fbs);
    // The fixture owns the list from here; without this the destructor would remove the
    // framebuffers just put on screen.
    st.fbs = nullptr;
    // The next post compares its own mask with this to find the overlays it must switch off.
    fix->active_overlays = mask;
    // Without a mode change the fixture keeps its old blob. Otherwise ownership moves, and zeroing
    // the field keeps the destructor from destroying the new one.
    if (st.mode_blob) {
        destroy_blob(fix->dev->fd, fix->mode_blob);
        fix->mode_blob = st.mode_blob;
        st.mode_blob = 0;
    }
    return 0;
}
