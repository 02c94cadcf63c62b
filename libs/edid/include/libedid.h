// Query interface over a parsed EDID. The handle is opaque to callers.
#pragma once

#include <cstddef>
#include <cstdint>

enum edid_stereo_type : uint8_t {
    EDID_STEREO_MODE_NONE = 0,
    EDID_STEREO_MODE_SEQ_RIGHT = 2,
    EDID_STEREO_MODE_2W_INTERL_RIGHT = 3,
    EDID_STEREO_MODE_SEQ_LEFT = 4,
    EDID_STEREO_MODE_2W_INTERL_LEFT = 5,
    EDID_STEREO_MODE_4W_INTERL = 6,
    EDID_STEREO_MODE_SBS_RIGHT = 7,
};

// Same fields, order and widths as the parser's detailed_mode; the preferred
// mode is returned as a view of the record's own copy.
struct __attribute__((may_alias)) libedid_detailed_mode {
    uint32_t pixel_clock_khz;
    uint32_t hactive;
    uint16_t hblank;
    uint16_t hfrontp;
    uint16_t hsync;
    uint16_t hsize_mm;
    uint16_t hborder_2;
    uint32_t vactive;
    uint16_t vblank;
    uint16_t vfrontp;
    uint16_t vsync;
    uint16_t vsize_mm;
    uint16_t vborder_2;
    uint8_t interlaced;
    edid_stereo_type stereo;
};

// `len` is the blob's length; nothing past it is read. Null for a null or
// unparsable EDID. The raw bytes must outlive the handle.
void *libedid_init(const unsigned char *raw_edid, size_t len);
void libedid_destroy(void *info);

char *libedid_get_display_vendor(void *info);
unsigned int libedid_get_display_productid(void *info);
unsigned int libedid_get_display_sno(void *info);
libedid_detailed_mode *libedid_get_preferred_mode(void *info);
void libedid_get_monitor_range(void *info, int *min_vfreq, int *max_vfreq);

bool libedid_display_supports_ycbcr(void *info);
bool libedid_display_supports_ycbcr444(void *info);
bool libedid_display_supports_ycbcr422(void *info);
bool libedid_display_supports_ycbcr420(void *info);
bool libedid_display_supports_dcip3(void *info);
bool libedid_display_supports_bt2020(void *info);

bool libedid_display_supports_dc(void *info);
bool libedid_display_supports_dc_10bpc(void *info);
bool libedid_display_supports_dc_12bpc(void *info);
bool libedid_display_supports_dc_16bpc(void *info);
bool libedid_display_supports_dc420(void *info);
unsigned char libedid_display_deepest_420_color_depth(void *info);
bool libedid_display_supports_dc420_10bpc(void *info);
bool libedid_display_supports_dc420_12bpc(void *info);
bool libedid_display_supports_dc420_16bpc(void *info);
unsigned int libedid_display_max_tmds_clk_mhz(void *info);

bool libedid_display_supports_audio(void *info);

double libedid_display_hdr_max_lum(void *info);
double libedid_display_hdr_min_lum(void *info);
double libedid_display_hdr_fav_lum(void *info);
bool libedid_display_supports_hdr_output(void *info);
bool libedid_display_supports_hdr_gamma(void *info);
bool libedid_display_supports_hdr_st2084(void *info);
bool libedid_display_supports_hdr_hlg(void *info);
bool libedid_display_supports_hdr10_plus(void *info);
