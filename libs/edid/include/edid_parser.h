// Raw EDID (base block and CTA-861 extensions) decoded into one record.
#pragma once

#include <cstddef>
#include <cstdint>

enum stereo_mode_type : uint8_t {
    STEREO_MODE_NONE = 0,
    STEREO_MODE_SEQ_RIGHT = 2,
    STEREO_MODE_2W_INTERL_RIGHT = 3,
    STEREO_MODE_SEQ_LEFT = 4,
    STEREO_MODE_2W_INTERL_LEFT = 5,
    STEREO_MODE_4W_INTERL = 6,
    STEREO_MODE_SBS_RIGHT = 7,
};

enum cea_data_block_tags : uint8_t {
    CEA_DATA_BLOCK_RESERVED = 0,
    CEA_DATA_BLOCK_AUDIO = 1,
    CEA_DATA_BLOCK_VIDEO = 2,
    CEA_DATA_BLOCK_VENDOR = 3,
    CEA_DATA_BLOCK_SPEAKER_ALLOC = 4,
    CEA_DATA_BLOCK_VESA_DTC = 5,
    CEA_DATA_BLOCK_RESERVED_2 = 6,
    CEA_DATA_BLOCK_EXTENDED = 7,
};

// One decoded detailed timing descriptor.
struct detailed_mode {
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
    stereo_mode_type stereo;
};

struct cea_colorimetry {
    uint8_t opRGB;
    uint8_t opYCC_601;
    uint8_t sYCC_601;
    uint8_t xvYCC_601;
    uint8_t xvYCC_709;
    uint8_t BT2020_RGB;
    uint8_t BT2020_YCC;
    uint8_t BT2020_CYCC;
    uint8_t DCIP3;
};

struct cea_static_hdr_md {
    float content_max_lum;
    float content_fav_lum;
    float content_min_lum;
    uint8_t gamma_sdr;
    uint8_t gamma_hdr;
    uint8_t gamma_st2084;
    uint8_t gamma_hlg;
    uint8_t static_md_type_1;
};

// All HDR dynamic metadata blocks, concatenated. The count is 8 bits wide, so
// appending stops at 255 bytes.
struct cea_dynamic_hdr_md {
    uint8_t size;
    uint8_t *data;
};

struct hf_vsdb {
    uint32_t version;
    uint8_t scdc;
    uint8_t rr;
    uint32_t max_tmds_rate_mhz;
    uint8_t scrambling_340mhz;
    uint8_t iv;
    uint8_t dv;
    uint8_t osd_3d;
    uint8_t dc_48_420;
    uint8_t dc_36_420;
    uint8_t dc_30_420;
};

// Source physical address a.b.c.d.
struct hdmi_phy_addr {
    uint8_t a;
    uint8_t b;
    uint8_t c;
    uint8_t d;
};

struct hdmi_vsdb {
    uint8_t dc_48_bpc;
    uint8_t dc_36_bpc;
    uint8_t dc_30_bpc;
    uint8_t dc_ycbcr444;
    uint8_t ai;
    uint8_t dvi_dual;
    uint32_t max_tmds_clock_mhz;
    hdmi_phy_addr phy;
};

// A data block payload holds at most 31 bytes, so these records never overflow.
constexpr size_t CEA_MAX_PAYLOAD = 31;
constexpr size_t CEA_MAX_PREFERRED_VICS = 10;

struct cea_vic_list {
    uint8_t n_vics;
    uint8_t vics[CEA_MAX_PAYLOAD];
};

struct cea_vendor_block {
    uint32_t oui;
    uint8_t size;
    uint8_t data[CEA_MAX_PAYLOAD];
};

struct cea_infoframe_block {
    uint8_t size;
    uint8_t data[CEA_MAX_PAYLOAD];
};

struct edid_tags {
    uint8_t n_cea_ext_blks;
    uint8_t audio;
    cea_colorimetry colorimetry;
    cea_static_hdr_md hdr_smd;
    cea_dynamic_hdr_md hdr_dmd;
    hf_vsdb hfvsdb;
    struct hdmi_vsdb hdmi_vsdb;
    // Recorded only; no query returns these.
    cea_vic_list video_vics;
    cea_vic_list y420_vics;
    uint8_t n_preferred_vics;
    uint8_t preferred_vics[CEA_MAX_PREFERRED_VICS];
    uint8_t video_cap;
    cea_vendor_block vendor_video;
    cea_vendor_block other_vendor;
    cea_infoframe_block infoframe;
};

struct edid_supp_clr_formats {
    uint8_t clr_format_rgb444;
    uint8_t clr_format_ycbcr444;
    uint8_t clr_format_ycbcr422;
    uint8_t clr_format_ycbcr420;
};

struct edid_base_blk {
    uint32_t pid;
    uint32_t sno;
    char vendor[4];
    edid_supp_clr_formats clr_formats;
    detailed_mode dmodes[4];
    int min_vfreq;
    int max_vfreq;
};

struct edid_info {
    const uint8_t *raw_edid;
    size_t raw_edid_len; // bytes of raw_edid that may be read
    edid_tags cea_blks;
    edid_base_blk base_blk;
};

// Parses `len` bytes of raw EDID (borrowed: it must outlive the record). Never
// reads past `len`: extensions beyond it are ignored. Null on a missing or
// short EDID, a bad header or no memory.
edid_info *libedid_process_edid_info(const uint8_t *raw_edid, size_t len);

void libedid_destroy_edid_info(edid_info *info);

// Header byte of the first data block with `tag` in the extension blocks, its
// length stored through `vdblen`; null when there is none.
const uint8_t *find_data_block_in_edid(const edid_info *info, uint8_t *vdblen,
                                       cea_data_block_tags tag);
