// Per-plane steps of a posted layer: colour management (degamma, matrix, gamma) from
// the buffer's data space against the destination, the XR viewport blobs, rotation,
// YUV encoding and range, blend mode and plane alpha; the writeback's encoding.
#include "kms_backend_internal.h"
#include "kms_post.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xf86drm.h>

#include "zelvandp_color_lut.h"
#include "zelvandp_kms_props.h"
#include "zelvandp_pixel_format.h"

namespace
{

// Exclusive upper bound of a transfer value. kms_plane_set_color_mgmt refuses 8 and above before
// lut_blob uses the value as an index into the fixture's blob and size arrays, since lut_blob does
// no range check itself.
constexpr uint32_t kTransfers = 8;

// libdrm answers a successful addition with a positive count of the properties in the request, not
// with 0, so callers test the result with < 0. A property the object lacks gives -ENOENT.
int add(drmModeAtomicReq *req, uint32_t object, const drmModePropertyRes *prop, uint64_t value)
{
    return prop ? drmModeAtomicAddProperty(req, object, prop->prop_id, value) : -ENOENT;
}

// Sets a plane property the plane may lack (then nothing is sent); a refused
// addition prints the function and line of the step.
int add_optional(drmModeAtomicReq *req, const zelvandp_plane *plane,
                 const drmModePropertyRes *prop, uint64_t value, const char *func, int line)
{
    if (!prop)
        return 0;
    const int ret = add(req, plane->id, prop, value);
    if (ret < 0)
        std::printf("%s:%d: Add property:%s failed: %s.\n", func, line, prop->name, strerror(-ret));
    // The positive count of a success becomes 0 here, which lets kms_plane_set_color_mgmt chain
    // its steps with a plain nonzero test.
    return ret < 0 ? ret : 0;
}
// A macro because __func__ and __LINE__ must expand where the step is written; inside add_optional
// they would name the helper.
#define ADD_OPTIONAL(req, plane, prop, value)                                                      \
    add_optional(req, plane, prop, value, __func__, __LINE__)

using lut_generator = drm_color_lut *(*)(ZelvanDPColorSpaceTransfer, int);

// The kernel copies the table when it creates the blob, so the table is freed on return while the
// blob id lives on. The caller owns the id in out and must destroy it or store it with an owner
// that does.
int create_lut_blob(kms_fixture *fix, lut_generator generate, int lut_size, uint32_t transfer,
                    uint32_t *out)
{
    const std::unique_ptr<drm_color_lut, decltype(&std::free)> lut(
        generate(static_cast<ZelvanDPColorSpaceTransfer>(transfer), lut_size), &std::free);
    // A generator that yields no table is reported as out of memory: -12 is -ENOMEM.
    if (!lut)
        return -12;
    // The length is in bytes: a drm_color_lut entry takes 8, so 1024 entries make a blob of 8192.
    const int ret = drmModeCreatePropertyBlob(fix->dev->fd, lut.get(),
                                              sizeof(drm_color_lut) * size_t(lut_size), out);
    if (ret)
        std::printf("drmModeCreatePropertyBlob failed: %s\n", strerror(errno));
    return ret;
}

// The LUT blob of `transfer` for a plane of `lut_size` entries. The fixture caches
// one blob per transfer with the size it was made for; a plane with another size
// gets a blob of its own for this post only, so no plane is sent a LUT it cannot take.
int lut_blob(kms_fixture *fix, bool inverse, uint32_t transfer, uint32_t lut_size,
             kms_frame_blobs &frame_blobs, uint32_t *out)
{
    // Degamma and gamma tables have separate caches, so one transfer value can hold a blob in each
    // at the same time.
    uint32_t *ids = inverse ? fix->igamma_blob_ids : fix->fgamma_blob_ids;
    uint32_t *sizes = inverse ? fix->igamma_lut_sizes : fix->fgamma_lut_sizes;
    auto create = inverse ? create_igamma_blob : create_fgamma_blob;
    // A hit needs the size to match as well as the id: a slot filled for 128 entries is no use to
    // a plane that takes 1024.
    if (ids[transfer] && sizes[transfer] == lut_size) {
        *out = ids[transfer];
        return 0;
    }
    uint32_t id = 0;
    const int ret = create(fix, int(lut_size), transfer, &id);
    if (ret)
        return ret;
    // The first size asked for claims the slot and keeps it. The id then belongs to the fixture
    // and must stay out of frame_blobs, or the end of this post would destroy a blob that later
    // posts still look up.
    if (!ids[transfer]) {
        ids[transfer] = id;
        sizes[transfer] = lut_size;
    } else {
        // The slot is taken by another size, so this id goes to the post, whose post_state
        // destroys it after the commit.
        frame_blobs.push_back(id);
    }
    *out = id;
    return 0;
}

} // namespace

int create_igamma_blob(kms_fixture *fix, int lut_size, uint32_t transfer, uint32_t *out)
{
    return create_lut_blob(fix, zelvandp_generate_igamma_lut, lut_size, transfer, out);
}

int create_fgamma_blob(kms_fixture *fix, int lut_size, uint32_t transfer, uint32_t *out)
{
    return create_lut_blob(fix, zelvandp_generate_fgamma_lut, lut_size, transfer, out);
}

// The hardware order is degamma, matrix, gamma: the matrix between two gamuts is only right on
// linear light, so the source curve is undone first and the destination curve applied last.
// Returns 0 or an error; additions made before an error stay in the request, which the caller must
// then drop.
int kms_plane_set_color_mgmt(kms_fixture *fix, drmModeAtomicReq *req, zelvandp_plane *plane,
                             const zelvandp_layer *layer, kms_frame_blobs &frame_blobs)
{
    const uint32_t src_gamut = layer->buffer.data_space.gamut;
    const uint32_t src_gamma = layer->buffer.data_space.gamma;
    const uint32_t dst_gamut = layer->dst_gamut, dst_gamma = layer->dst_gamma;
    if (src_gamma >= kTransfers || dst_gamma >= kTransfers) {
        std::printf("Invalid gamma value: src:%d, dst: %d.\n", int(src_gamma), int(dst_gamma));
        return -22;
    }
    int ret = 0;
    // Nothing to convert, yet the zeros are sent: atomic state persists between commits, so a
    // plane left alone would keep the tables and matrix of an earlier frame.
    if (src_gamma == dst_gamma && src_gamut == dst_gamut) {
        if ((ret = ADD_OPTIONAL(req, plane, plane->prop_degamma_lut, 0)) ||
            (ret = ADD_OPTIONAL(req, plane, plane->prop_ctm, 0)) ||
            (ret = ADD_OPTIONAL(req, plane, plane->prop_gamma_lut, 0)))
            return ret;
        return 0;
    }

    uint32_t degamma = 0;
    // A linear source keeps degamma at 0, which clears the property. The test for the property
    // also avoids making a blob that no plane property would take.
    if (src_gamma != ZELVANDP_DS_TRANSFER_LINEAR && plane->prop_degamma_lut) {
        ret = lut_blob(fix, true, src_gamma, plane->degamma_lut_size, frame_blobs, &degamma);
        if (ret) {
            std::printf("failed to create inverse gamma lut blob\n");
            return ret;
        }
    }
    if ((ret = ADD_OPTIONAL(req, plane, plane->prop_degamma_lut, degamma)))
        return ret;

    // With equal gamuts the matrix is cleared and only the curves change. The selected blob id is
    // not put in frame_blobs, so this post does not destroy it.
    const uint32_t ctm =
        src_gamut != dst_gamut && plane->prop_ctm
            ? zelvandp_select_rgb2rgb_blob(fix->dev, src_gamut, dst_gamut)
            : 0;
    if ((ret = ADD_OPTIONAL(req, plane, plane->prop_ctm, ctm)))
        return ret;

    uint32_t gamma = 0;
    // Depends on the destination curve alone. If both sides share a non-linear curve and only the
    // gamuts differ, degamma and gamma are both sent, with the matrix between them.
    if (dst_gamma != ZELVANDP_DS_TRANSFER_LINEAR && plane->prop_gamma_lut) {
        ret = lut_blob(fix, false, dst_gamma, plane->gamma_lut_size, frame_blobs, &gamma);
        if (ret) {
            std::printf("failed to create forward gamma lut blob\n");
            return ret;
        }
    }
    return ADD_OPTIONAL(req, plane, plane->prop_gamma_lut, gamma);
}

namespace
{

// Adds a new blob of `data` for the plane property, its id kept in `*id`.
int add_blob(kms_fixture *fix, drmModeAtomicReq *req, const zelvandp_plane *plane,
             const drmModePropertyRes *prop, const void *data, uint32_t size, uint32_t *id)
{
    return property_add_blob_data(fix->dev->fd, req, plane->id, prop, size, data, id);
}

// The spline coefficients of the three channels; equal channels share one blob.
int add_splines(kms_fixture *fix, drmModeAtomicReq *req, const zelvandp_plane *plane,
                const zelvandp_viewport_info *vp, kms_overlay *ovl)
{
    // Bytes per channel, both compared and sent, so each non-null gdc_buffer entry must hold at
    // least 4096 bytes.
    constexpr uint32_t kBytes = 4096;
    const drmModePropertyRes *props[3] = {plane->prop_spline_coeff_r, plane->prop_spline_coeff_g,
                                          plane->prop_spline_coeff_b};
    const uint32_t *const *buf = vp->gdc_buffer;
    auto same = [&](int a, int b) {
        return buf[a] && buf[b] && std::memcmp(buf[a], buf[b], kBytes) == 0;
    };
    // Blob id sent for each channel so far, which a later channel with equal data reuses.
    uint32_t sent[3] = {0, 0, 0};
    for (int c = DMC_RED; c < LDC_CHANNEL_NUM; ++c) {
        int ret;
        // A channel can only share with one handled before it, whose id is already in sent. With
        // red and blue equal but green different, green gets its own blob and blue takes red's; -1
        // means a new blob is needed.
        const int shared = c == DMC_GREEN ? (same(DMC_RED, DMC_GREEN) ? DMC_RED : -1)
                           : c == DMC_BLUE ? (same(DMC_RED, DMC_BLUE)     ? DMC_RED
                                              : same(DMC_GREEN, DMC_BLUE) ? DMC_GREEN
                                                                          : -1)
                                           : -1;
        // A channel without data clears its property instead of being skipped, so old coefficients
        // do not stay in the plane's state.
        if (!buf[c]) {
            ret = add(req, plane->id, props[c], 0);
        } else if (shared >= 0) {
            // The shared id is not written to spline_blob_ids: only the channel that made the blob
            // records it, so one blob has one owner.
            sent[c] = sent[shared];
            ret = add(req, plane->id, props[c], sent[c]);
        } else {
            ret = add_blob(fix, req, plane, props[c], buf[c], kBytes, &ovl->spline_blob_ids[c]);
            sent[c] = ovl->spline_blob_ids[c];
        }
        if (ret < 0)
            return ret;
    }
    return 0;
}

} // namespace

// A success may return the positive count from libdrm, so the caller must test for < 0 and not for
// nonzero.
int zelvandp_kms_backend_atomic_set_vr(kms_fixture *fix, drmModeAtomicReq *req,
                                       const zelvandp_layer *layer, kms_overlay *ovl)
{
    const zelvandp_plane *plane = ovl->plane;
    const zelvandp_viewport_info *vp = layer->vp;
    // An ordinary layer clears the output rectangle, since the plane may have carried an XR
    // viewport in an earlier frame. A plane without that property needs nothing.
    if (layer->layer_type == 0 || !vp)
        return plane->prop_viewport_outrect ? add(req, plane->id, plane->prop_viewport_outrect, 0)
                                            : 0;
    if (!plane->prop_viewport_outrect || !plane->prop_viewport_trans) {
        std::printf("Plane %d has no XR viewport properties\n", int(plane->idx));
        return -22;
    }
    // Must run before the additions below, which store new ids in the same overlay fields. The
    // kernel keeps its own reference to a blob in use, so the state on screen is not disturbed.
    kms_overlay_cleanup_viewport_blobs(fix->dev->fd, ovl);
    int ret = 0;
    // Unchanged splines are left out of the request, and the plane then keeps the ones it has.
    if (vp->gdc_buffer_changed && (ret = add_splines(fix, req, plane, vp, ovl)) < 0)
        return ret;
    if ((ret = add(req, plane->id, plane->prop_viewport_clamp, vp->clamp ? 1 : 0)) < 0)
        return ret;
    if ((ret = add_blob(fix, req, plane, plane->prop_viewport_outrect, &vp->viewport_rect,
                        sizeof(vp->viewport_rect), &ovl->outrect_blob_id)) < 0)
        return ret;
    if ((ret = add_blob(fix, req, plane, plane->prop_viewport_trans, vp->transform_matrix,
                        sizeof(vp->transform_matrix), &ovl->vp_trans_blob_id)) < 0)
        return ret;
    // Projection and quad exclude each other: the type in use gets the matrix and the other
    // property is cleared. That is why both cases can store their blob in the single field
    // lt_blob_id.
    switch (layer->layer_type) {
    case 1:
        if ((ret = add(req, plane->id, plane->prop_layer_quad, 0)) < 0)
            return ret;
        return add_blob(fix, req, plane, plane->prop_layer_projection, layer->transform_matrix,
                        sizeof(layer->transform_matrix), &ovl->lt_blob_id);
    case 2:
        if ((ret = add(req, plane->id, plane->prop_layer_projection, 0)) < 0)
            return ret;
        return add_blob(fix, req, plane, plane->prop_layer_quad, layer->transform_matrix,
                        sizeof(layer->transform_matrix), &ovl->lt_blob_id);
    default:
        std::printf("unknown layer type.\n");
        return ret;
    }
}

// The low two bits of the transform are quarter turns, bit 2 is reflect-x and bit 3 reflect-y.
// Transform 5 (binary 0101) thus becomes rotate-90 combined with reflect-x.
int kms_plane_set_rotation(drmModeAtomicReq *req, const zelvandp_plane *plane,
                           const zelvandp_layer *layer)
{
    const uint32_t t = layer->transform;
    // Without the property the plane can only show an untransformed layer; any other transform is
    // refused rather than ignored.
    if (!plane->prop_rotation)
        return t == 0 ? 0 : -22;
    // The value 3 is tested first because it has both low bits set and would otherwise match
    // rotate-90. rotate-0 is sent by name too, since DRM expects exactly one angle in the value.
    const char *angle = (t & 3) == 3 ? "rotate-270" : t & 1 ? "rotate-90" : t & 2 ? "rotate-180"
                                                                              : "rotate-0";
    const char *names[3] = {angle, t & 4 ? "reflect-x" : nullptr, t & 8 ? "reflect-y" : nullptr};
    uint64_t value = 0;
    for (const char *name : names) {
        if (!name)
            continue;
        const uint64_t bit = property_get_enum_value(plane->prop_rotation, name);
        if (bit == ZELVANDP_ENUM_NOT_FOUND) {
            std::printf("Plane %d has no rotation \"%s\"\n", int(plane->id), name);
            return -22;
        }
        value |= bit;
    }
    return add(req, plane->id, plane->prop_rotation, value);
}

namespace
{

// Lets set_encoding serve planes and the writeback connector alike; the flag only picks the
// wording of the messages.
struct encoding_props {
    const drmModePropertyRes *encoding;
    const drmModePropertyRes *range;
    bool plane; // a plane's, else the writeback output's
};

void print_missing(const encoding_props &p, uint32_t object, const char *what)
{
    if (p.plane)
        std::printf("Plane %d doesn't have PROP_%s\n", int(object), what);
    else
        std::printf("writeback doesn't have PROP_%s\n", what);
}

// RGB buffers return 0 and leave both properties untouched. For YUV both properties are required,
// and success returns libdrm's positive count, so callers test for < 0.
int set_encoding(drmModeAtomicReq *req, uint32_t object, const encoding_props &p,
                 const zelvandp_buffer *buffer)
{
    if (!zelvandp_pixel_format_is_yuv(buffer->format))
        return 0;
    const char *encoding = nullptr;
    // The gamut field selects the encoding, and a YUV buffer with any other gamut is refused. The
    // texts must match the kernel's enum names exactly because the value is looked up by name. A
    // BT.2020 buffer of narrow range ends up with ITU-R BT.2020 YCbCr and YCbCr limited range.
    switch (buffer->data_space.gamut) {
    case ZELVANDP_DS_STANDARD_BT601_625:
        encoding = "ITU-R BT.601 YCbCr";
        break;
    case ZELVANDP_DS_STANDARD_BT709:
        encoding = "ITU-R BT.709 YCbCr";
        break;
    case ZELVANDP_DS_STANDARD_BT2020:
        encoding = "ITU-R BT.2020 YCbCr";
        break;
    default:
        std::printf("Invalid YUV encoding flags\n");
        return -22;
    }
    if (!p.encoding) {
        print_missing(p, object, "COLOR_ENCODING");
        return -22;
    }
    const uint64_t encoding_value = property_get_enum_value(p.encoding, encoding);
    int ret = encoding_value == ZELVANDP_ENUM_NOT_FOUND ? -22 : add(req, object, p.encoding, encoding_value);
    if (ret < 0) {
        std::printf("Failed to set PROP_COLOR_ENCODING to %s\n", encoding);
        return ret;
    }
    // Only wide and narrow are accepted; there is no default range. On refusal the encoding is
    // already in the request, so the request must not be committed.
    const char *range = buffer->data_space.depth_range == ZELVANDP_DS_COLOR_DEPTH_WIDE
                            ? "YCbCr full range"
                        : buffer->data_space.depth_range == ZELVANDP_DS_COLOR_DEPTH_NARROW
                            ? "YCbCr limited range"
                            : nullptr;
    if (!range) {
        std::printf("Invalid YUV encoding range\n");
        return -22;
    }
    if (!p.range) {
        print_missing(p, object, "COLOR_RANGE");
        return -22;
    }
    const uint64_t range_value = property_get_enum_value(p.range, range);
    ret = range_value == ZELVANDP_ENUM_NOT_FOUND ? -22 : add(req, object, p.range, range_value);
    if (ret < 0)
        std::printf("Failed to set PROP_COLOR_RANGE to %s\n", range);
    return ret;
}

} // namespace

int kms_plane_set_color_encoding(drmModeAtomicReq *req, const zelvandp_plane *plane,
                                 const zelvandp_buffer *buffer)
{
    const encoding_props p = {plane->prop_color_encoding, plane->prop_color_range, true};
    return set_encoding(req, plane->id, p, buffer);
}

int kms_output_set_color_encoding(drmModeAtomicReq *req, const zelvandp_output *output,
                                  const zelvandp_buffer *buffer)
{
    const encoding_props p = {output->prop_wb_color_encoding, output->prop_wb_color_range, false};
    return set_encoding(req, output->id, p, buffer);
}

int kms_plane_set_blend_mode(drmModeAtomicReq *req, const zelvandp_plane *plane,
                             const zelvandp_layer *layer)
{
    if (!plane->prop_blend_mode)
        return -22;
    // Indexed by layer->blending, so the order is part of the contract: 0 is None, 1
    // Pre-multiplied, 2 Coverage. The names are looked up in the property's enum and must match
    // it.
    static const char *const kModes[] = {"None", "Pre-multiplied", "Coverage"};
    // Any other blending sends a value no enum has, which the driver refuses.
    if (layer->blending >= 3)
        return add(req, plane->id, plane->prop_blend_mode, ~uint64_t(0));
    const uint64_t value = property_get_enum_value(plane->prop_blend_mode, kModes[layer->blending]);
    return value == ZELVANDP_ENUM_NOT_FOUND ? -22 : add(req, plane->id, plane->prop_blend_mode, value);
}

int kms_plane_set_plane_alpha(drmModeAtomicReq *req, const zelvandp_plane *plane,
                              const zelvandp_layer *layer)
{
    if (!plane->prop_plane_alpha)
        return -22;
    // With blending 0 the layer's own alpha is ignored and the plane is fully opaque.
    const uint8_t a = layer->blending != 0 ? layer->plane_alpha : 255;
    return add(req, plane->id, plane->prop_plane_alpha, expand_8_to_16(a));
}
