// Buffer flags to DRM AFBC format modifiers and back; synthetic display modes.
#include "zelvandp_kms_props.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "zelvandp_buffer.h"

namespace
{

// Translates AFBC buffer flags to and from DRM modifiers, builds and stretches display modes by
// arithmetic alone, and wraps libdrm's blob and enum property calls. Both modifier directions walk
// kFeatures, so a feature added there is carried both ways. The mode helpers compute in 64 bits
// and check ranges before narrowing to the mode's 16-bit fields. The property helpers print the
// reason for a failure and return a negative code or ZELVANDP_ENUM_NOT_FOUND.
constexpr uint64_t kAfbcVendor = 0x0800000000000000ull; // vendor 0x08, type 0 (AFBC)
constexpr uint64_t kModeBits = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t kInvalidModifier = 0x00FFFFFFFFFFFFFFull;
constexpr uint64_t kBlockSizeMask = 0xF;
constexpr uint64_t kBlock16x16 = 1;
constexpr uint64_t kBlock32x8 = 2;
// Bits 0 to 6 are the flags that is_afbc_flag_valid ties to the AFBC flag; higher bits are not
// examined there.
constexpr uint32_t kAfbcBits = 0x7F;

// Feature bits of the AFBC mode and the buffer flag of each.
struct FeatureBit {
    uint32_t flag;
    uint64_t modifier;
};
constexpr FeatureBit kFeatures[] = {
    {ZELVANDP_BUFFER_FLAG_YTR, 0x10},          {ZELVANDP_BUFFER_FLAG_SPLITBLK, 0x20},
    {ZELVANDP_BUFFER_FLAG_SPARSE, 0x40},       {ZELVANDP_BUFFER_FLAG_TILED_HEADERS, 0x100},
    {ZELVANDP_BUFFER_FLAG_SOLID_COLOR, 0x200}, {ZELVANDP_BUFFER_FLAG_DOUBLE_BUFFER, 0x400},
};

constexpr uint32_t kU16Max = std::numeric_limits<uint16_t>::max();

} // namespace

bool is_afbc_flag_valid(uint32_t flags)
{
    return (flags & kAfbcBits) == 0 || (flags & ZELVANDP_BUFFER_FLAG_AFBC) != 0;
}

// Returns 0 (linear) only when neither AFBC, WIDEBLK nor another bit of kAfbcBits is set. As an
// example, AFBC with WIDEBLK and YTR gives block size 2, feature 0x10 and the vendor byte, so
// 0x0800000000000012.
uint64_t to_drm_modifiers(uint32_t flags)
{
    const bool afbc = flags & ZELVANDP_BUFFER_FLAG_AFBC;
    const bool wide = flags & ZELVANDP_BUFFER_FLAG_WIDEBLK;
    if (is_afbc_flag_valid(flags) && !afbc && !wide)
        return 0;

    uint64_t mode = 0;
    if (afbc)
        mode = wide ? kBlock32x8 : kBlock16x16;
    for (const auto &f : kFeatures)
        if (flags & f.flag)
            mode |= f.modifier;
    // The mask keeps the mode inside its 52 bits, so a new feature value cannot spill into the
    // type or vendor fields.
    return (mode & kModeBits) | kAfbcVendor;
}

// Reverses to_drm_modifiers: 0x0800000000000012 comes back as AFBC, WIDEBLK and YTR. The vendor
// byte is not examined, so callers must pass an AFBC modifier, 0 or the invalid value.
uint32_t drm_modifier_to_flags(uint64_t modifier)
{
    if (modifier == 0 || modifier == kInvalidModifier)
        return 0;
    uint32_t flags = ZELVANDP_BUFFER_FLAG_AFBC;
    if ((modifier & kBlockSizeMask) == kBlock32x8)
        flags |= ZELVANDP_BUFFER_FLAG_WIDEBLK;
    for (const auto &f : kFeatures)
        if (modifier & f.modifier)
            flags |= f.flag;
    return flags;
}

// Derives a mode from small fixed blanking. For 1920x1080 at 60 the horizontal values are 1928,
// 1932 and 1936, the vertical ones 1084, 1085 and 1086, and the clock is 126150 kHz. A refresh of
// 0 counts as 60. When the result does not fit, the mode stays zeroed, which is the caller's only
// sign of failure.
void generate_offline_mode(drm_mode_modeinfo *m, uint32_t hdisplay, uint32_t vdisplay,
                           uint32_t vrefresh)
{
    std::memset(m, 0, sizeof(*m));
    if (vrefresh == 0)
        vrefresh = 60;

    const uint64_t hsync_start = uint64_t{hdisplay} + 8;
    const uint64_t hsync_end = hsync_start + 4;
    const uint64_t htotal = hsync_end + 4;
    const uint64_t vsync_start = uint64_t{vdisplay} + 4;
    const uint64_t vsync_end = vsync_start + 1;
    const uint64_t vtotal = vsync_end + 1;
    // Rounding up keeps the refresh from falling below the request when it is derived back from
    // the clock: 1936 * 1086 * 60 is 126149.76 kHz, and a truncated 126149 would divide back to
    // 59.
    const uint64_t clock = (htotal * vtotal * vrefresh + 999) / 1000;
    if (htotal > kU16Max || vtotal > kU16Max || clock > std::numeric_limits<uint32_t>::max()) {
        printf("generate_offline_mode: %ux%u@%u does not fit a mode.\n", hdisplay, vdisplay,
               vrefresh);
        return;
    }

    m->hdisplay = static_cast<uint16_t>(hdisplay);
    m->hsync_start = static_cast<uint16_t>(hsync_start);
    m->hsync_end = static_cast<uint16_t>(hsync_end);
    m->htotal = static_cast<uint16_t>(htotal);
    m->vdisplay = static_cast<uint16_t>(vdisplay);
    m->vsync_start = static_cast<uint16_t>(vsync_start);
    m->vsync_end = static_cast<uint16_t>(vsync_end);
    m->vtotal = static_cast<uint16_t>(vtotal);
    m->vrefresh = vrefresh;
    m->clock = static_cast<uint32_t>(clock);
    m->flags = DRM_MODE_FLAG_PHSYNC;
    m->type = 0;
    snprintf(m->name, sizeof(m->name), "%ux%u@%u-offline", hdisplay, vdisplay, vrefresh);
}

// Takes vfp as the new vertical total and moves both sync edges by the same difference, so the
// sync width and back porch stay as they were. With a total of 1086 and vfp 1358 the extension is
// 272, and sync 1084..1085 becomes 1356..1357. The clock is kept, so the refresh drops. A value
// that does not fit returns an unchanged copy.
drm_mode_modeinfo apply_new_vfp_to_mode(const drm_mode_modeinfo *mode, uint32_t vfp)
{
    drm_mode_modeinfo new_mode = *mode;
    // Signed 64-bit arithmetic, because a vfp below the current total gives a negative extension.
    const int64_t extension = int64_t{vfp} - mode->vtotal;
    const int64_t vsync_start = mode->vsync_start + extension;
    const int64_t vsync_end = mode->vsync_end + extension;
    if (vfp > kU16Max || vsync_start < 0 || vsync_end < 0 || vsync_start > kU16Max ||
        vsync_end > kU16Max) {
        printf("apply_new_vfp_to_mode: vertical total %u does not fit the mode.\n", vfp);
        return new_mode;
    }

    new_mode.vsync_start = static_cast<uint16_t>(vsync_start);
    new_mode.vsync_end = static_cast<uint16_t>(vsync_end);
    new_mode.vtotal = static_cast<uint16_t>(vfp);
    const uint64_t divisor = uint64_t{new_mode.vtotal} * new_mode.htotal;
    // The clock is widened before the multiplication since a 32-bit product would wrap above about
    // 4.29 GHz. A zero total yields refresh 0 instead of a division by zero.
    const uint64_t refresh = divisor ? uint64_t{new_mode.clock} * 1000 / divisor : 0;
    new_mode.vrefresh = static_cast<uint32_t>(refresh > std::numeric_limits<uint32_t>::max()
                                                  ? std::numeric_limits<uint32_t>::max()
                                                  : refresh);
    printf("apply_new_vfp_to_mode: new_mode.vrefres: %u new_mode.clock=%u extension=%" PRId64,
           new_mode.vrefresh, new_mode.clock, extension);
    return new_mode;
}

namespace
{

// Lets the error messages print a property that may be null.
const char *prop_name(const drmModePropertyRes *prop)
{
    return prop ? prop->name : "(none)";
}

} // namespace

// Copies a blob whose length must equal expected_size exactly; dst must have room for that many
// bytes. On a mismatch dst is left untouched and -22 is returned. An empty blob with expected size
// 0 succeeds without a copy.
int property_blob_get_data(int drm_fd, uint32_t blob_id, uint32_t expected_size, void *dst)
{
    drmModePropertyBlobPtr blob = drmModeGetPropertyBlob(drm_fd, blob_id);
    if (!blob) {
        printf("Get Property blob failed. blob_id: %d.\n", static_cast<int>(blob_id));
        return -22;
    }
    int ret = 0;
    if (blob->length != expected_size) {
        printf("blob length: %d doesn't matched with expected: %d.\n",
               static_cast<int>(blob->length), static_cast<int>(expected_size));
        ret = -22;
    } else if (blob->length) {
        std::memcpy(dst, blob->data, blob->length);
    }
    // Reached on both the match and the mismatch path, so the blob obtained above is released
    // either way.
    drmModeFreePropertyBlob(blob);
    return ret;
}

// Creates a blob and adds its id to the request. On success the result is non-negative, not
// necessarily 0, and the caller owns the id in *blob_id, which must stay alive until the request
// is committed. *blob_id is left unwritten when the property is null or the creation fails.
int property_add_blob_data(int drm_fd, drmModeAtomicReq *req, uint32_t object_id,
                           const drmModePropertyRes *prop, uint32_t size, const void *data,
                           uint32_t *blob_id)
{
    if (!prop) {
        printf("property_add_blob_data: object %u lacks the property.\n", object_id);
        return -22;
    }
    uint32_t id = 0;
    const int created = drmModeCreatePropertyBlob(drm_fd, data, size, &id);
    if (created) {
        printf("Failed to create property: %s blob.\n", prop->name);
        return created;
    }
    const int ret = drmModeAtomicAddProperty(req, object_id, prop->prop_id, id);
    if (ret < 0) {
        printf("drmModeAtomicAddProperty failed: %d: %s\n", -ret, strerror(-ret));
        // The request did not take the id, so nothing else refers to the blob; it is destroyed
        // here and the caller receives id 0.
        drmModeDestroyPropertyBlob(drm_fd, id);
        id = 0;
    }
    *blob_id = id;
    return ret;
}

// Looks an entry up by exact name. For a bitmask property the kernel's entry value is a bit
// position, so value 2 is returned as 4; for a plain enum the value is returned as it is.
uint64_t property_get_enum_value(const drmModePropertyRes *prop, const char *name)
{
    if (!prop || prop->count_enums <= 0 || !prop->enums) {
        printf("property_get_enum_value failed: prop %s is not enum type!\n", prop_name(prop));
        return ZELVANDP_ENUM_NOT_FOUND;
    }
    // A string_view must not be built from null; the loop condition then skips the search for a
    // null name.
    const std::string_view wanted = name ? name : "";
    for (int i = 0; name && i < prop->count_enums; i++) {
        const drm_mode_property_enum &entry = prop->enums[i];
        // The entry name is a fixed-size array, so its length is bounded by the array rather than
        // by a terminator.
        if (std::string_view(entry.name, strnlen(entry.name, sizeof(entry.name))) != wanted)
            continue;
        if (!(prop->flags & DRM_MODE_PROP_BITMASK))
            return entry.value;
        // Shifting a 64-bit value by 64 or more is undefined, hence the test before the shift.
        if (entry.value < 64)
            return uint64_t{1} << entry.value;
        printf("property_get_enum_value failed: prop %s entry %s has bit %" PRIu64 ", beyond 63!\n",
               prop->name, name, static_cast<uint64_t>(entry.value));
        return ZELVANDP_ENUM_NOT_FOUND;
    }
    printf("property_get_enum_value failed: prop %s can't find corresponding value for enum "
           "%s!\n",
           prop_name(prop), name ? name : "(null)");
    return ZELVANDP_ENUM_NOT_FOUND;
}
