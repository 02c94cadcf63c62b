// Per-overlay abilities of the display-processor products.
#include "zelvandp_hw_caps.h"

#include <cstdio>
#include <iterator>

namespace
{

// Packs four characters with the first in the lowest byte, as DRM does: "NV12" becomes 0x3231564E.
// The array length of 5 includes the terminator, so a literal of any other length does not
// compile.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

constexpr uint32_t kNoRotate90 = 0x5555; // every transform without the 90-degree bit
constexpr uint32_t kFlipsOnly = 0x4001;  // transforms 0 and 14
constexpr uint32_t kAll = 0xFFFF;

// Shared by all known products.
constexpr zelvandp_format_caps kx4_format_caps_table[] = {
    {fourcc("AR30"), kNoRotate90, 0},    {fourcc("AB30"), kNoRotate90, kAll},
    {fourcc("RA30"), kNoRotate90, 0},    {fourcc("BA30"), kNoRotate90, 0},
    {fourcc("AR24"), kNoRotate90, 0},    {fourcc("AB24"), kNoRotate90, kAll},
    {fourcc("RA24"), kNoRotate90, 0},    {fourcc("BA24"), kNoRotate90, 0},
    {fourcc("XR24"), kNoRotate90, 0},    {fourcc("XB24"), kNoRotate90, kAll},
    {fourcc("RX24"), kNoRotate90, 0},    {fourcc("BX24"), kNoRotate90, 0},
    {fourcc("RG24"), kFlipsOnly, 0},     {fourcc("BG24"), kFlipsOnly, kAll},
    {fourcc("RA15"), kNoRotate90, 0},    {fourcc("AB15"), kNoRotate90, kAll},
    {fourcc("RG16"), kNoRotate90, 0},    {fourcc("BG16"), kNoRotate90, kAll},
    {fourcc("YUYV"), kNoRotate90, kAll}, {fourcc("UYVY"), kNoRotate90, 0},
    {fourcc("NV12"), kNoRotate90, 0},    {fourcc("YU08"), 0, kAll},
    {fourcc("YU12"), kNoRotate90, 0},    {fourcc("X0L2"), kNoRotate90, 0},
    {fourcc("P010"), kNoRotate90, 0},    {fourcc("YU10"), 0, kAll},
};
// Adding or removing a format must change this count too, which catches a row lost by accident.
static_assert(std::size(kx4_format_caps_table) == 26);

// Only decides whether zelvandp_get_format_caps hands out the shared table. The LUT and scaler
// functions do not consult it; they go by the two product groups below.
constexpr bool is_known_product(uint32_t product)
{
    switch (product) {
    case 0x20:
    case 0x32:
    case 0x52:
    case 0x60:
    case 0x71:
    case 0x72:
    case 0x80:
        return true;
    default:
        return false;
    }
}

// kx1, kx3 and kx4 carry scalers.
constexpr bool has_scalers(uint32_t product)
{
    return product == 0x32 || product == 0x60 || product == 0x71;
}

// kx2 and kx5 have their own LUT and rich-layer arrangement.
constexpr bool is_kx2_family(uint32_t product)
{
    return product == 0x52 || product == 0x72;
}

// Each pipeline drives a window of four overlays (0-3, 4-7, ...); indexes past the
// configured pipelines, such as the second viewports of XR layers (16-19), name no
// overlay of their own.
constexpr uint32_t kOverlaysPerPipeline = 4;

// With two pipelines, indexes 0 to 7 pass and 8 is the first to fail.
constexpr bool is_configured_overlay(zelvandp_config_id hw_cfg, uint32_t overlay_idx)
{
    return overlay_idx < kOverlaysPerPipeline * hw_cfg.n_pipelines;
}

} // namespace

void set_range(zelvandp_range *range, uint32_t start, uint32_t end)
{
    range->start = start;
    range->end = end;
}

// Overlays 0 and 4, the first of the first two windows, are rich in every configuration; 2 and 6
// join them from two rich layers up. The index is not compared with the configured pipelines, so a
// caller that needs that must test it separately.
bool zelvandp_overlay_is_rich(zelvandp_config_id hw_cfg, uint32_t overlay_idx)
{
    if (overlay_idx == 0 || overlay_idx == 4)
        return true;
    return (overlay_idx == 2 || overlay_idx == 6) && hw_cfg.n_richs >= 2;
}

// The table is static and must not be freed. An unknown product gives null with a count of 0, so a
// loop over the count does nothing.
const zelvandp_format_caps *zelvandp_get_format_caps(uint32_t product, uint32_t *n)
{
    if (!is_known_product(product)) {
        *n = 0;
        return nullptr;
    }
    *n = static_cast<uint32_t>(std::size(kx4_format_caps_table));
    return kx4_format_caps_table;
}

// Returns a bit mask of LUTs. In the kx2 family a rich overlay gets bits 1 and 3 and the others
// bit 0; elsewhere every configured overlay gets bits 0 to 2.
uint32_t zelvandp_overlay_avail_inverse_luts(uint32_t product, zelvandp_config_id hw_cfg,
                                             uint32_t overlay_idx)
{
    if (!is_configured_overlay(hw_cfg, overlay_idx))
        return 0;
    if (is_kx2_family(product))
        return zelvandp_overlay_is_rich(hw_cfg, overlay_idx) ? 0xA : 0x1;
    return 0x7;
}

uint32_t zelvandp_overlay_avail_forward_luts(uint32_t product)
{
    return is_kx2_family(product) ? 0x4 : 0x7;
}

uint32_t zelvandp_overlay_avail_scalers(uint32_t product, zelvandp_config_id hw_cfg,
                                        uint32_t overlay_idx)
{
    if (!has_scalers(product) || !is_configured_overlay(hw_cfg, overlay_idx))
        return 0;
    // With a single scaler, only the first overlay pair of the first two windows can scale: 0 and
    // 1 use bit 0, 4 and 5 use bit 1, and 2, 3, 6 and 7 get none. On the other path below, overlay
    // 5 uses bit 2.
    if (hw_cfg.n_scalers == 1) {
        if (overlay_idx <= 1)
            return 0x1;
        if (overlay_idx == 4 || overlay_idx == 5)
            return 0x2;
        return 0;
    }
    // One scaler per overlay pair.
    return 1u << (overlay_idx / 2);
}

// The scalers divide the line between them: a 4096-pixel line and two scalers give a horizontal
// range of 4 to 2048. Without scalers both ranges are zeroed and -1 is returned, before the
// division by n_scalers.
int zelvandp_get_scaler_caps(zelvandp_config_id hw_cfg, zelvandp_scaler_caps *caps)
{
    if (hw_cfg.n_scalers == 0) {
        set_range(&caps->hsize, 0, 0);
        set_range(&caps->vsize, 0, 0);
        return -1;
    }
    set_range(&caps->hsize, 4, hw_cfg.max_line_sz / hw_cfg.n_scalers);
    set_range(&caps->vsize, 4, 4096);
    return 0;
}

// line_size is filled in for every overlay. One that is not rich succeeds with a yuv_line_size of
// 0.
int zelvandp_get_overlay_caps(uint32_t product, zelvandp_config_id hw_cfg, uint32_t overlay_idx,
                              zelvandp_overlay_info *info)
{
    const uint32_t max_line = hw_cfg.max_line_sz;
    info->line_size = max_line;
    info->yuv_line_size = 0;
    if (!zelvandp_overlay_is_rich(hw_cfg, overlay_idx))
        return 0;

    // When rich layers and scalers both number more than one, YUV gets half a line, plus 32 for
    // lines up to 4032: 4032 gives 2016 + 32 = 2048, the same as 4096 gives without the addition.
    if (has_scalers(product)) {
        if (hw_cfg.n_richs > 1 && hw_cfg.n_scalers > 1)
            info->yuv_line_size = max_line / 2 + (max_line <= 4032 ? 32 : 0);
        else
            info->yuv_line_size = max_line;
    } else if (is_kx2_family(product)) {
        // Rich layers share the line equally, so 4096 with two of them gives 2048. The test avoids
        // dividing by zero when there are none.
        info->yuv_line_size = hw_cfg.n_richs ? max_line / hw_cfg.n_richs : 0;
    } else {
        // Reached only by rich overlays, since the others returned above. By now line_size is set
        // and yuv_line_size is 0.
        printf("unknown product: 0x%x.\n", product);
        return -1;
    }
    return 0;
}
