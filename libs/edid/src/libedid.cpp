/*
 * Answers display queries from the record that the parser filled in once; no query parses the raw
 * bytes again. The opaque handle is the edid_info itself, cast back on entry, so it must come from
 * libedid_init and not be used after libedid_destroy. Most queries pass a small lambda through one
 * null-checking helper, while those that return pointers or write through them check for
 * themselves. Returned pointers lead into the record and die with it.
 */
#include "libedid.h"

#include <cstddef>

#include "edid_parser.h"

// The preferred mode is handed out by casting a detailed_mode pointer, so both layouts must agree.
// Size alone would miss two swapped fields of equal width; the offsets catch that. A field added
// to both structs needs its own line below.
static_assert(sizeof(libedid_detailed_mode) == sizeof(detailed_mode));
#define SAME_FIELD(f)                                                                              \
    static_assert(offsetof(libedid_detailed_mode, f) == offsetof(detailed_mode, f))
SAME_FIELD(pixel_clock_khz);
SAME_FIELD(hactive);
SAME_FIELD(hblank);
SAME_FIELD(hfrontp);
SAME_FIELD(hsync);
SAME_FIELD(hsize_mm);
SAME_FIELD(hborder_2);
SAME_FIELD(vactive);
SAME_FIELD(vblank);
SAME_FIELD(vfrontp);
SAME_FIELD(vsync);
SAME_FIELD(vsize_mm);
SAME_FIELD(vborder_2);
SAME_FIELD(interlaced);
SAME_FIELD(stereo);
#undef SAME_FIELD

namespace
{

const edid_info *record(void *info)
{
    return static_cast<const edid_info *>(info);
}

// Every query answers "nothing" for a null handle rather than crash.
template <typename F> auto ask(void *info, F &&f) -> decltype(f(*record(info)))
{
    if (!info)
        return {};
    return f(*record(info));
}

} // namespace

// The caller owns the handle and releases it with libedid_destroy.
void *libedid_init(const unsigned char *raw_edid, size_t len)
{
    if (!raw_edid)
        return nullptr;
    return libedid_process_edid_info(raw_edid, len);
}

// A null handle is accepted, because the parser's destroy function checks for it.
void libedid_destroy(void *info)
{
    libedid_destroy_edid_info(static_cast<edid_info *>(info));
}

// Three letters and a terminator stored inside the record; the caller must not free them.
char *libedid_get_display_vendor(void *info)
{
    if (!info)
        return nullptr;
    return static_cast<edid_info *>(info)->base_blk.vendor;
}

unsigned int libedid_get_display_productid(void *info)
{
    // Brace initialisation refuses narrowing, so this would stop compiling if unsigned were
    // smaller than the 32-bit field.
    return ask(info, [](const edid_info &e) { return unsigned{e.base_blk.pid}; });
}

unsigned int libedid_get_display_sno(void *info)
{
    return ask(info, [](const edid_info &e) { return unsigned{e.base_blk.sno}; });
}

// Views the first of the four descriptor slots. If that slot holds no timing, the result is
// non-null but all zero, so callers should test the pixel clock as well as the pointer.
libedid_detailed_mode *libedid_get_preferred_mode(void *info)
{
    if (!info)
        return nullptr;
    return reinterpret_cast<libedid_detailed_mode *>(
        &static_cast<edid_info *>(info)->base_blk.dmodes[0]);
}

// Either output may be null. The others are always written, with 0 for a null handle or when no
// range descriptor was accepted.
void libedid_get_monitor_range(void *info, int *min_vfreq, int *max_vfreq)
{
    const int lo = info ? record(info)->base_blk.min_vfreq : 0;
    const int hi = info ? record(info)->base_blk.max_vfreq : 0;
    if (min_vfreq)
        *min_vfreq = lo;
    if (max_vfreq)
        *max_vfreq = hi;
}

bool libedid_display_supports_ycbcr(void *info)
{
    return ask(info, [](const edid_info &e) {
        const auto &f = e.base_blk.clr_formats;
        return f.clr_format_ycbcr420 || f.clr_format_ycbcr422 || f.clr_format_ycbcr444;
    });
}

// Stays false for base blocks below revision 1.4, where the parser does not read the format bits;
// the 4:2:2 query behaves alike.
bool libedid_display_supports_ycbcr444(void *info)
{
    return ask(info,
               [](const edid_info &e) { return e.base_blk.clr_formats.clr_format_ycbcr444 != 0; });
}

bool libedid_display_supports_ycbcr422(void *info)
{
    return ask(info,
               [](const edid_info &e) { return e.base_blk.clr_formats.clr_format_ycbcr422 != 0; });
}

bool libedid_display_supports_ycbcr420(void *info)
{
    return ask(info,
               [](const edid_info &e) { return e.base_blk.clr_formats.clr_format_ycbcr420 != 0; });
}

bool libedid_display_supports_dcip3(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.colorimetry.DCIP3 != 0; });
}

// Any one of the three BT.2020 encodings is enough; the answer does not tell which.
bool libedid_display_supports_bt2020(void *info)
{
    return ask(info, [](const edid_info &e) {
        const auto &c = e.cea_blks.colorimetry;
        return c.BT2020_RGB || c.BT2020_YCC || c.BT2020_CYCC;
    });
}

// Reads the flags of the HDMI vendor block, whereas the dc420 queries below read those of the HDMI
// Forum block. The two sets are independent.
bool libedid_display_supports_dc(void *info)
{
    return ask(info, [](const edid_info &e) {
        const auto &v = e.cea_blks.hdmi_vsdb;
        return v.dc_30_bpc || v.dc_36_bpc || v.dc_48_bpc;
    });
}

// Field names count bits per pixel and the queries bits per component: 30 / 3 = 10, and likewise
// 36 gives 12 and 48 gives 16.
bool libedid_display_supports_dc_10bpc(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdmi_vsdb.dc_30_bpc != 0; });
}

bool libedid_display_supports_dc_12bpc(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdmi_vsdb.dc_36_bpc != 0; });
}

bool libedid_display_supports_dc_16bpc(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdmi_vsdb.dc_48_bpc != 0; });
}

bool libedid_display_supports_dc420(void *info)
{
    return ask(info, [](const edid_info &e) {
        const auto &h = e.cea_blks.hfvsdb;
        return h.dc_30_420 || h.dc_36_420 || h.dc_48_420;
    });
}

unsigned char libedid_display_deepest_420_color_depth(void *info)
{
    return ask(info, [](const edid_info &e) -> unsigned char {
        const auto &h = e.cea_blks.hfvsdb;
        // Tested from deepest to shallowest, since a display may set several flags: with 30 and 36
        // both set the answer is 12. Zero means no 4:2:0 deep colour was reported.
        if (h.dc_48_420)
            return 16;
        if (h.dc_36_420)
            return 12;
        if (h.dc_30_420)
            return 10;
        return 0;
    });
}

bool libedid_display_supports_dc420_10bpc(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hfvsdb.dc_30_420 != 0; });
}

bool libedid_display_supports_dc420_12bpc(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hfvsdb.dc_36_420 != 0; });
}

bool libedid_display_supports_dc420_16bpc(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hfvsdb.dc_48_420 != 0; });
}

unsigned int libedid_display_max_tmds_clk_mhz(void *info)
{
    return ask(info, [](const edid_info &e) -> unsigned {
        // The HDMI Forum rate takes precedence when it is not zero: 600 there and 340 in the HDMI
        // block give 600, while 0 and 340 give 340. Both are already in MHz, and 0 means neither
        // was reported.
        const unsigned hf = e.cea_blks.hfvsdb.max_tmds_rate_mhz;
        return hf ? hf : e.cea_blks.hdmi_vsdb.max_tmds_clock_mhz;
    });
}

bool libedid_display_supports_audio(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.audio != 0; });
}

// Zero means the value was not reported, because the lowest code already decodes to 50.
double libedid_display_hdr_max_lum(void *info)
{
    return ask(info,
               [](const edid_info &e) -> double { return e.cea_blks.hdr_smd.content_max_lum; });
}

// Derived from the maximum while parsing. Zero is ambiguous here: the value may be absent or
// really coded as 0.
double libedid_display_hdr_min_lum(void *info)
{
    return ask(info,
               [](const edid_info &e) -> double { return e.cea_blks.hdr_smd.content_min_lum; });
}

double libedid_display_hdr_fav_lum(void *info)
{
    return ask(info,
               [](const edid_info &e) -> double { return e.cea_blks.hdr_smd.content_fav_lum; });
}

// The SDR gamma flag is left out on purpose of the test, so a display reporting only that one gets
// false.
bool libedid_display_supports_hdr_output(void *info)
{
    return ask(info, [](const edid_info &e) {
        const auto &s = e.cea_blks.hdr_smd;
        return s.gamma_hdr || s.gamma_hlg || s.gamma_st2084;
    });
}

// This and the next two queries each test one transfer function bit from the first byte of the HDR
// static metadata block.
bool libedid_display_supports_hdr_gamma(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdr_smd.gamma_hdr != 0; });
}

bool libedid_display_supports_hdr_st2084(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdr_smd.gamma_st2084 != 0; });
}

bool libedid_display_supports_hdr_hlg(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdr_smd.gamma_hlg != 0; });
}

bool libedid_display_supports_hdr10_plus(void *info)
{
    return ask(info, [](const edid_info &e) { return e.cea_blks.hdr_dmd.size > 1; });
}
