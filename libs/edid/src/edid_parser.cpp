/*
 * Turns a borrowed EDID blob into one zero-initialised record that the query layer reads. The base
 * block is checked and decoded first; a failure there discards the record. Byte 126 then sets how
 * many extension blocks may be read, and each CEA one is walked data block by data block into the
 * shared edid_tags. Fields whose block is absent or too short keep their zero, so zero doubles as
 * "not reported". The same walker later serves find_data_block_in_edid, which reads the raw bytes
 * again and so needs them alive.
 */
#include "edid_parser.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace
{

constexpr size_t BLOCK_SIZE = 128;
constexpr size_t DESCRIPTOR_SIZE = 18;
// Four 18-byte slots fill bytes 54 to 125, ending just before the extension count at byte 126.
constexpr size_t DESCRIPTOR_OFFSETS[4] = {54, 72, 90, 108};
constexpr uint8_t HEADER[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr uint8_t CEA_EXTENSION_TAG = 2;
// The data block collection never covers the checksum byte.
constexpr size_t COLLECTION_END_MAX = BLOCK_SIZE - 1;

// Written as the number assembled from least significant byte first, so 0x000C03 is stored in the
// block as 03 0C 00.
constexpr uint32_t OUI_HDMI_VSDB = 0x000C03;
constexpr uint32_t OUI_HDMI_FORUM = 0xC45DD8;

// Second-level tag: the first payload byte of a block whose header tag is CEA_DATA_BLOCK_EXTENDED.
enum extended_tag : uint8_t {
    EXT_VIDEO_CAPABILITY = 0,
    EXT_VENDOR_VIDEO = 1,
    EXT_COLORIMETRY = 5,
    EXT_HDR_STATIC = 6,
    EXT_HDR_DYNAMIC = 7,
    EXT_VIDEO_FORMAT_PREFERENCE = 13,
    EXT_Y420_VIDEO = 14,
    EXT_Y420_CAPABILITY_MAP = 15,
    EXT_INFOFRAME = 32,
};

using bytes = std::span<const uint8_t>;

constexpr uint8_t bit(uint8_t v, unsigned n)
{
    return (v >> n) & 1;
}

void print_line(const char *msg)
{
    std::printf("%s\n", msg);
}

// Expects a full 18-byte descriptor. Sizes and blankings keep their low byte in one place and
// their top bits packed in a shared byte, so each field is assembled from two reads.
detailed_mode decode_detailed_timing(bytes b)
{
    detailed_mode m{};
    const uint32_t clock = b[0] | b[1] << 8;
    // A zero clock marks a slot that holds no timing; the caller then stores an all-zero mode.
    if (clock == 0)
        return m;
    // The clock is stored in 10 kHz units: bytes 02 3A give 14850, hence 148500 kHz.
    m.pixel_clock_khz = clock * 10;
    // The upper nibble of byte 4 extends the active width and the lower one the blanking:
    // b[2]=0x80, b[3]=0x18, b[4]=0x71 give 0x780 = 1920 active and 0x118 = 280 blank.
    m.hactive = (b[4] >> 4) << 8 | b[2];
    m.hblank = static_cast<uint16_t>((b[4] & 0x0F) << 8 | b[3]);
    m.vactive = (b[7] >> 4) << 8 | b[5];
    m.vblank = static_cast<uint16_t>((b[7] & 0x0F) << 8 | b[6]);
    m.hfrontp = static_cast<uint16_t>((b[11] >> 6) << 8 | b[8]);
    m.hsync = static_cast<uint16_t>(((b[11] >> 4) & 3) << 8 | b[9]);
    // Vertical porch and sync are only 6 bits wide: 4 bits from byte 10 and 2 from byte 11, hence
    // the shift by 4 where the horizontal fields shift by 8.
    m.vfrontp = static_cast<uint16_t>(((b[11] >> 2) & 3) << 4 | (b[10] >> 4));
    m.vsync = static_cast<uint16_t>((b[11] & 3) << 4 | (b[10] & 0x0F));
    m.hsize_mm = static_cast<uint16_t>((b[14] >> 4) << 8 | b[12]);
    m.vsize_mm = static_cast<uint16_t>((b[14] & 0x0F) << 8 | b[13]);
    m.hborder_2 = static_cast<uint16_t>(b[15] * 2);
    m.vborder_2 = static_cast<uint16_t>(b[16] * 2);
    m.interlaced = bit(b[17], 7);
    // Bit 0 matters only when bit 5 or 6 is set. Without this test a lone bit 0 would yield 1,
    // which is no stereo_mode_type value. Bit 5 alone gives 2, STEREO_MODE_SEQ_RIGHT.
    if (b[17] & 0x60)
        m.stereo =
            static_cast<stereo_mode_type>(bit(b[17], 6) << 2 | bit(b[17], 5) << 1 | bit(b[17], 0));
    return m;
}

// Fills base_blk, or returns false before writing any of it. Success guarantees at least 128
// readable bytes, which the caller relies on when it reads byte 126 and counts extensions.
bool process_base_block(edid_info *info)
{
    if (!info->raw_edid) {
        print_line("No EDID found in input");
        return false;
    }
    if (info->raw_edid_len < BLOCK_SIZE) {
        std::printf("Corrupt EDID: %zu bytes, shorter than the base block\n", info->raw_edid_len);
        return false;
    }
    const bytes raw(info->raw_edid, BLOCK_SIZE);
    if (!std::equal(std::begin(HEADER), std::end(HEADER), raw.begin())) {
        print_line("Corrupt EDID: Header mismatch");
        return false;
    }

    edid_base_blk &base = info->base_blk;
    // Big-endian, unlike the product id and serial below. Three 5-bit letters count from 1 = 'A',
    // so 0x0421 gives "AAA".
    const unsigned word = raw[8] << 8 | raw[9];
    base.vendor[0] = static_cast<char>(((word >> 10) & 0x1F) + 0x40);
    base.vendor[1] = static_cast<char>(((word >> 5) & 0x1F) + 0x40);
    base.vendor[2] = static_cast<char>((word & 0x1F) + 0x40);
    base.vendor[3] = '\0';
    base.pid = raw[10] | raw[11] << 8;
    // The casts keep the top byte's shift by 24 out of signed int, where a byte of 0x80 or more
    // would not fit.
    base.sno = static_cast<uint32_t>(raw[12]) | static_cast<uint32_t>(raw[13]) << 8 |
               static_cast<uint32_t>(raw[14]) << 16 | static_cast<uint32_t>(raw[15]) << 24;

    const uint8_t revision = raw[19];
    // Bit 7 marks a digital input; an analog one leaves all colour format flags at zero.
    if (raw[20] & 0x80) {
        base.clr_formats.clr_format_rgb444 = 1;
        // Before revision 1.4, byte 24 bits 3-4 give the display type, not the
        // YCbCr support.
        if (revision >= 4) {
            base.clr_formats.clr_format_ycbcr444 = bit(raw[24], 3);
            base.clr_formats.clr_format_ycbcr422 = bit(raw[24], 4);
        }
    }

    for (size_t i = 0; i < 4; ++i) {
        const bytes d = raw.subspan(DESCRIPTOR_OFFSETS[i], DESCRIPTOR_SIZE);
        // Each slot is decoded as a timing even if it holds a display descriptor; that has a zero
        // clock, so its mode stays zeroed and the index still matches the slot.
        base.dmodes[i] = decode_detailed_timing(d);
        const bool display_descriptor = d[0] == 0 && d[1] == 0 && d[2] == 0;
        if (display_descriptor && d[3] == 0xFD && d[10] == 1) {
            base.min_vfreq = d[5];
            base.max_vfreq = d[6];
            // From revision 1.4 the rates can exceed one byte: a maximum of 33 with bit 1 of d[4]
            // set means 288 Hz.
            if (revision > 3) {
                base.min_vfreq += bit(d[4], 0) * 255;
                base.max_vfreq += bit(d[4], 1) * 255;
            }
        }
    }
    return true;
}

// Calls visit(header, payload) for every well-formed data block of one CEA
// extension block. The collection ends at byte 2's offset, clamped to the block.
template <typename Visit> void walk_data_blocks(bytes block, Visit &&visit)
{
    const size_t end = std::min<size_t>(block[2], COLLECTION_END_MAX);
    size_t pos = 4;
    while (pos < end) {
        const uint8_t header = block[pos];
        const uint8_t tag = header >> 5;
        const size_t len = header & 0x1F;
        // A zero length still occupies its header byte, so one step forward keeps the walk moving.
        // Visitors can therefore count on a payload of at least one byte.
        if (len == 0) {
            std::printf("Skipping invalid sized(%d) block tag %d\n", 0, tag);
            ++pos;
            continue;
        }
        // A block running past the end stops the walk, since no later header position can be
        // trusted. With end at 20, a header at 15 may claim at most 4 bytes.
        if (pos + 1 + len > end)
            return;
        // A visitor returning false ends the walk early, which the search uses and the parser does
        // not.
        if (!visit(&block[pos], block.subspan(pos + 1, len)))
            return;
        pos += len + 1;
    }
}

// Needs `dst.data` to be an array: with a pointer member, sizeof would give the pointer's size
// instead of the capacity. Longer input is cut to fit, and a repeated block replaces the earlier
// one.
template <typename T> void copy_payload(T &dst, bytes src)
{
    const size_t n = std::min(src.size(), sizeof(dst.data));
    std::memcpy(dst.data, src.data(), n);
    dst.size = static_cast<uint8_t>(n);
}

void process_vendor_block(edid_tags &cea, bytes p)
{
    // Requires at least one byte after the 3-byte identifier.
    if (p.size() <= 3)
        return;
    const uint32_t oui = p[0] | p[1] << 8 | p[2] << 16;
    const bytes q = p.subspan(3);
    const size_t n = q.size();
    if (oui == OUI_HDMI_VSDB) {
        hdmi_vsdb &v = cea.hdmi_vsdb;
        // Trailing bytes are optional here, so each group has its own length test and missing ones
        // stay zero.
        if (n > 1) {
            // One nibble per level: bytes 10 00 give address 1.0.0.0.
            v.phy = {static_cast<uint8_t>(q[0] >> 4), static_cast<uint8_t>(q[0] & 0x0F),
                     static_cast<uint8_t>(q[1] >> 4), static_cast<uint8_t>(q[1] & 0x0F)};
        }
        if (n > 2) {
            v.ai = bit(q[2], 7);
            v.dc_48_bpc = bit(q[2], 6);
            v.dc_36_bpc = bit(q[2], 5);
            v.dc_30_bpc = bit(q[2], 4);
            v.dc_ycbcr444 = bit(q[2], 3);
            v.dvi_dual = bit(q[2], 0);
        }
        if (n > 3)
            v.max_tmds_clock_mhz = q[3] * 5u;
    } else if (oui == OUI_HDMI_FORUM) {
        // All four bytes up to the 4:2:0 depth flags must be there, otherwise the whole block is
        // ignored.
        if (n <= 3)
            return;
        hf_vsdb &h = cea.hfvsdb;
        h.version = q[0];
        // Coded in 5 MHz steps: 120 means 600 MHz.
        h.max_tmds_rate_mhz = q[1] * 5u;
        h.scdc = bit(q[2], 7);
        h.rr = bit(q[2], 6);
        h.scrambling_340mhz = bit(q[2], 3);
        h.iv = bit(q[2], 2);
        h.dv = bit(q[2], 1);
        h.osd_3d = bit(q[2], 0);
        h.dc_48_420 = bit(q[3], 2);
        h.dc_36_420 = bit(q[3], 1);
        h.dc_30_420 = bit(q[3], 0);
    } else {
        cea.other_vendor.oui = oui;
        copy_payload(cea.other_vendor, q);
    }
}

// Exponential code from the HDR static metadata block, in cd/m²: 0 gives 50, 96 gives 50 * 2^3 =
// 400.
float luminance(uint8_t code)
{
    return 50.0f * std::exp2(code / 32.0f);
}

// Appends to the dynamic metadata; false only when memory runs out.
bool append_dynamic_metadata(cea_dynamic_hdr_md &dmd, bytes e)
{
    // With 250 bytes held and 10 arriving, only 5 are taken, so the 8-bit size cannot wrap.
    const size_t room = UINT8_MAX - dmd.size;
    const size_t n = std::min(e.size(), room);
    if (n == 0)
        return true;
    // Kept apart from `dmd.data` until it is known to be non-null; on failure the old buffer is
    // still owned by the record and freed with it.
    auto *grown = static_cast<uint8_t *>(std::realloc(dmd.data, dmd.size + n));
    if (!grown)
        return false;
    std::memcpy(grown + dmd.size, e.data(), n);
    dmd.data = grown;
    dmd.size = static_cast<uint8_t>(dmd.size + n);
    return true;
}

// `p` must hold at least the extended tag, which the walker guarantees. What remains is at most 30
// bytes, so it fits the 31-byte arrays without a clamp.
void process_extended_block(edid_tags &cea, bytes p)
{
    const uint8_t ext_tag = p[0];
    const bytes e = p.subspan(1);
    const size_t n = e.size();
    switch (ext_tag) {
    case EXT_COLORIMETRY:
        if (n == 2) {
            cea_colorimetry &c = cea.colorimetry;
            c.BT2020_RGB = bit(e[0], 7);
            c.BT2020_YCC = bit(e[0], 6);
            c.BT2020_CYCC = bit(e[0], 5);
            c.opRGB = bit(e[0], 4);
            c.opYCC_601 = bit(e[0], 3);
            c.sYCC_601 = bit(e[0], 2);
            c.xvYCC_709 = bit(e[0], 1);
            c.xvYCC_601 = bit(e[0], 0);
            c.DCIP3 = bit(e[1], 7);
        }
        break;
    case EXT_HDR_STATIC:
        if (n > 1) {
            cea_static_hdr_md &s = cea.hdr_smd;
            s.gamma_sdr = bit(e[0], 0);
            s.gamma_hdr = bit(e[0], 1);
            s.gamma_st2084 = bit(e[0], 2);
            s.gamma_hlg = bit(e[0], 3);
            s.static_md_type_1 = bit(e[1], 0);
            if (n > 2)
                s.content_max_lum = luminance(e[2]);
            if (n > 3)
                s.content_fav_lum = luminance(e[3]);
            // Relative to the maximum, which has to be set first. With a maximum of 400 and code
            // 51, the ratio is 0.2 and the result 400 * 0.04 / 100 = 0.16.
            if (n > 4) {
                const float ratio = e[4] / 255.0f;
                s.content_min_lum = s.content_max_lum * ratio * ratio / 100.0f;
            }
        }
        break;
    case EXT_HDR_DYNAMIC:
        // Out of memory keeps what was gathered so far; extensions never fail.
        if (n > 1)
            append_dynamic_metadata(cea.hdr_dmd, e);
        break;
    case EXT_Y420_CAPABILITY_MAP:
        if (n > 0)
            print_line("420 CMDB not support");
        break;
    case EXT_VIDEO_CAPABILITY:
        if (n == 1)
            cea.video_cap = e[0];
        break;
    case EXT_VENDOR_VIDEO:
        if (n > 3) {
            cea.vendor_video.oui = e[0] | e[1] << 8 | e[2] << 16;
            copy_payload(cea.vendor_video, e.subspan(3));
        }
        break;
    case EXT_VIDEO_FORMAT_PREFERENCE: {
        const size_t k = std::min(n, CEA_MAX_PREFERRED_VICS);
        std::memcpy(cea.preferred_vics, e.data(), k);
        cea.n_preferred_vics = static_cast<uint8_t>(k);
        break;
    }
    case EXT_Y420_VIDEO:
        std::memcpy(cea.y420_vics.vics, e.data(), n);
        cea.y420_vics.n_vics = static_cast<uint8_t>(n);
        break;
    case EXT_INFOFRAME:
        copy_payload(cea.infoframe, e);
        break;
    default:
        break;
    }
}

bool process_data_block(edid_tags &cea, const uint8_t *header, bytes payload)
{
    switch (*header >> 5) {
    case CEA_DATA_BLOCK_VENDOR:
        process_vendor_block(cea, payload);
        break;
    case CEA_DATA_BLOCK_EXTENDED:
        process_extended_block(cea, payload);
        break;
    case CEA_DATA_BLOCK_VIDEO:
        // The 5-bit length caps the payload at 31 bytes, exactly the array's size.
        std::memcpy(cea.video_vics.vics, payload.data(), payload.size());
        cea.video_vics.n_vics = static_cast<uint8_t>(payload.size());
        break;
    default: // audio, speaker allocation, VESA transfer: not parsed; reserved: ignored
        break;
    }
    return true;
}

// Extensions count from 1 because block 0 is the base block. No bounds check here: `i` must not
// exceed n_cea_ext_blks, which was limited to the blocks present.
bytes extension_block(const edid_info *info, size_t i)
{
    return bytes(info->raw_edid + BLOCK_SIZE * i, BLOCK_SIZE);
}

void process_extension_blocks(edid_info *info)
{
    edid_tags &cea = info->cea_blks;
    for (size_t i = 1; i <= cea.n_cea_ext_blks; ++i) {
        const bytes block = extension_block(info, i);
        if (block[0] != CEA_EXTENSION_TAG) {
            std::printf("Invalid CEA block tag %d\n", block[0]);
            continue;
        }
        // An offset of 3 or less leaves no room for data blocks; the audio flag in byte 3 is then
        // not taken either.
        if (block[2] <= 3)
            continue;
        cea.audio = bit(block[3], 6);
        walk_data_blocks(block, [&cea](const uint8_t *header, bytes payload) {
            return process_data_block(cea, header, payload);
        });
    }
}

} // namespace

edid_info *libedid_process_edid_info(const uint8_t *raw_edid, size_t len)
{
    // Zeroed memory is required: absent blocks read as zero, and the metadata pointer must start
    // null for realloc and free.
    auto *info = static_cast<edid_info *>(std::calloc(1, sizeof(edid_info)));
    if (!info) {
        print_line("Out ot memory");
        return nullptr;
    }
    info->raw_edid = raw_edid;
    info->raw_edid_len = raw_edid ? len : 0;
    if (!process_base_block(info)) {
        print_line("Failed to process base edid blocks");
        print_line("Failed to process EDID");
        libedid_destroy_edid_info(info);
        return nullptr;
    }
    // Byte 126 is the sink's claim; only the blocks actually present are read.
    const size_t present = info->raw_edid_len / BLOCK_SIZE - 1;
    info->cea_blks.n_cea_ext_blks = static_cast<uint8_t>(std::min<size_t>(raw_edid[126], present));
    process_extension_blocks(info);
    return info;
}

// Accepts null and partly filled records. The raw bytes are borrowed and stay with the caller.
void libedid_destroy_edid_info(edid_info *info)
{
    if (!info)
        return;
    std::free(info->cea_blks.hdr_dmd.data);
    std::free(info);
}

// The result points into the raw EDID, and the length excludes the header byte. `vdblen` may be
// null and is left untouched when nothing matches. Blocks with zero length are not found.
const uint8_t *find_data_block_in_edid(const edid_info *info, uint8_t *vdblen,
                                       cea_data_block_tags tag)
{
    if (!info || !info->raw_edid)
        return nullptr;
    const uint8_t *found = nullptr;
    for (size_t i = 1; i <= info->cea_blks.n_cea_ext_blks && !found; ++i) {
        // DisplayID and vendor extensions have other layouts.
        const bytes block = extension_block(info, i);
        if (block[0] != CEA_EXTENSION_TAG)
            continue;
        walk_data_blocks(block, [&](const uint8_t *header, bytes payload) {
            if ((*header >> 5) != tag)
                return true;
            found = header;
            if (vdblen)
                *vdblen = static_cast<uint8_t>(payload.size());
            // Ends this walk; `found` in the loop condition then ends the search over the
            // remaining extensions.
            return false;
        });
    }
    return found;
}
