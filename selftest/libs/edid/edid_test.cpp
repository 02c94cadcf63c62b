/*
 * Feeds hand-built EDID blobs to the parser and checks what the query functions and the parsed
 * structure report. EdidBuilder and CeaBlock assemble the bytes, Parsed copies them to the heap
 * and parses them, and the tests then read results through handle() or info(). Where diagnostics
 * matter, captured() collects the text printed while its lambda runs. The cases go from the base
 * block through the CTA extension blocks to malformed input and the lookup of single data blocks.
 */
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_output.h"
#include "edid_builder.h"
#include "edid_parser.h"
#include "libedid.h"

using namespace edid_test;

namespace
{

// Written as numbers here; CeaBlock::vendor() stores them low byte first, as they appear in the
// blob.
constexpr uint32_t OUI_VSDB = 0x000C03;
constexpr uint32_t OUI_HF = 0xC45DD8;

// An EDID held in a heap block of exactly its length, so that the sanitizer
// catches any read past it, with its parsed handle.
class Parsed
{
  public:
    // The copy stays alive as long as the handle, because the parser's results can point into it:
    // find_data_block_in_edid() returns addresses inside raw(). A refused blob is no error here
    // and just leaves handle() null.
    explicit Parsed(const Bytes &b) : len_(b.size()), raw_(new uint8_t[b.size()])
    {
        std::memcpy(raw_.get(), b.data(), b.size());
        handle_ = libedid_init(raw_.get(), len_);
    }
    // Runs before the members are destroyed, so the handle is released while the blob is still
    // there. After a refused blob this passes null.
    ~Parsed() { libedid_destroy(handle_); }
    // A copy would hold the same handle and destroy it a second time.
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    void *handle() const { return handle_; }
    // The opaque handle is an edid_info underneath, which gives the tests access to fields that
    // have no query function. Valid only if handle() is not null.
    const edid_info &info() const { return *static_cast<const edid_info *>(handle_); }
    const uint8_t *raw() const { return raw_.get(); }

  private:
    size_t len_;
    std::unique_ptr<uint8_t[]> raw_;
    void *handle_ = nullptr;
};

// 1920x1080 with 148.5 MHz, blanking 280/45, porches 88/4, syncs 44/5,
// 708x398 mm, no borders, digital separate sync.
constexpr Descriptor DTD_1080P = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                                  0x2C, 0x45, 0x00, 0xC4, 0x8E, 0x21, 0x00, 0x00, 0x1E};

} // namespace

TEST(EdidBase, RangeLimits)
{
    // From revision 4 on, the offset bits add 255 to a limit: 2 raises the maximum, 144 + 255 =
    // 399, and 3 also raises the minimum, 48 + 255 = 303. A support value of 0 makes the parser
    // report no range at all, 0 to 0.
    struct Case {
        const char *what;
        uint8_t revision, offsets, support;
        int min, max;
    } cases[] = {
        {"range only", 3, 0, 1, 48, 144},
        {"rev 4, max offset", 4, 2, 1, 48, 399},
        {"rev 4, both offsets", 4, 3, 1, 303, 399},
        {"rev 3 ignores offsets", 3, 3, 1, 48, 144},
        {"default GTF", 3, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Parsed p(EdidBuilder()
                     .revision(c.revision)
                     .range_limits(0, 48, 144, c.offsets, c.support)
                     .build());
        ASSERT_NE(p.handle(), nullptr);
        // Started at -1 so that an output the call never writes cannot pass for the expected 0.
        int lo = -1, hi = -1;
        libedid_get_monitor_range(p.handle(), &lo, &hi);
        EXPECT_EQ(lo, c.min);
        EXPECT_EQ(hi, c.max);
    }
}

TEST(EdidBase, LaterRangeDescriptorWins)
{
    // Slots 0 and 3 both hold a range descriptor; the values of the higher slot must replace the
    // earlier ones instead of being merged with them.
    Parsed p(EdidBuilder().range_limits(0, 48, 144).range_limits(3, 24, 75).build());
    int lo = 0, hi = 0;
    libedid_get_monitor_range(p.handle(), &lo, &hi);
    EXPECT_EQ(lo, 24);
    EXPECT_EQ(hi, 75);
}

TEST(EdidBase, IdentityAndColourFormats)
{
    // The vendor is three 5-bit letters, high byte first: 0x0443 splits into 1, 2, 3, which is
    // ABC. Product and serial number are low byte first, and the serial has its top bit set, so a
    // signed conversion on the way would show. The 0x18 in byte 24 sets bits 4 and 3, both YCbCr
    // encodings.
    Parsed p(EdidBuilder()
                 .set(8, 0x04)
                 .set(9, 0x43)
                 .set(10, 0x34)
                 .set(11, 0x12)
                 .set(12, 0x78)
                 .set(13, 0x56)
                 .set(14, 0x34)
                 .set(15, 0x92)
                 .revision(4)
                 .set(24, 0x18)
                 .build());
    EXPECT_STREQ(libedid_get_display_vendor(p.handle()), "ABC");
    EXPECT_EQ(libedid_get_display_productid(p.handle()), 0x1234u);
    EXPECT_EQ(libedid_get_display_sno(p.handle()), 0x92345678u);
    EXPECT_EQ(p.info().base_blk.clr_formats.clr_format_rgb444, 1);
    EXPECT_TRUE(libedid_display_supports_ycbcr(p.handle()));
    EXPECT_TRUE(libedid_display_supports_ycbcr444(p.handle()));
    EXPECT_TRUE(libedid_display_supports_ycbcr422(p.handle()));
    EXPECT_FALSE(libedid_display_supports_ycbcr420(p.handle()));

    // Byte 24 bits 4-3 of a digital input: the YCbCr encodings from revision 1.4
    // on (01 4:4:4, 10 4:2:2, 11 both); before it, the display type (00
    // monochrome, 01 RGB colour, 10 non-RGB colour, 11 undefined), no YCbCr.
    const struct {
        uint8_t revision, byte24;
        bool ycbcr444, ycbcr422;
    } kinds[] = {{4, 0x00, false, false}, {4, 0x08, true, false}, {4, 0x10, false, true},
                 {3, 0x08, false, false}, {3, 0x10, false, false}, {3, 0x18, false, false}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(testing::Message() << "revision " << int(k.revision) << " byte 24 0x"
                                        << std::hex << int(k.byte24));
        Parsed q(EdidBuilder().revision(k.revision).set(24, k.byte24).build());
        EXPECT_EQ(q.info().base_blk.clr_formats.clr_format_rgb444, 1);
        EXPECT_EQ(libedid_display_supports_ycbcr444(q.handle()), k.ycbcr444);
        EXPECT_EQ(libedid_display_supports_ycbcr422(q.handle()), k.ycbcr422);
    }

    // Analog input: the same feature bits mean something else and are ignored.
    Parsed analog(EdidBuilder().set(20, 0x00).set(24, 0x18).build());
    EXPECT_EQ(analog.info().base_blk.clr_formats.clr_format_rgb444, 0);
    EXPECT_FALSE(libedid_display_supports_ycbcr(analog.handle()));
}

TEST(EdidBase, DetailedTiming)
{
    Parsed p(EdidBuilder().descriptor(0, DTD_1080P).build());
    const libedid_detailed_mode *m = libedid_get_preferred_mode(p.handle());
    ASSERT_NE(m, nullptr);
    // The clock is stored low byte first in units of 10 kHz: 0x3A02 = 14850, so 148500 kHz.
    EXPECT_EQ(m->pixel_clock_khz, 148500u);
    // Sizes are split into a low byte and a shared byte of high nibbles. Bytes 0x80, 0x18 and 0x71
    // give 0x780 = 1920 active and 0x118 = 280 blanking pixels.
    EXPECT_EQ(m->hactive, 1920u);
    EXPECT_EQ(m->hblank, 280);
    EXPECT_EQ(m->vactive, 1080u);
    EXPECT_EQ(m->vblank, 45);
    EXPECT_EQ(m->hfrontp, 88);
    EXPECT_EQ(m->hsync, 44);
    EXPECT_EQ(m->vfrontp, 4);
    EXPECT_EQ(m->vsync, 5);
    // The same split holds for the image size: 0xC4, 0x8E and 0x21 give 0x2C4 = 708 and 0x18E =
    // 398.
    EXPECT_EQ(m->hsize_mm, 708);
    EXPECT_EQ(m->vsize_mm, 398);
    EXPECT_EQ(m->hborder_2, 0);
    EXPECT_EQ(m->interlaced, 0);
    EXPECT_EQ(m->stereo, EDID_STEREO_MODE_NONE);
    // The other three are display descriptors: all zero.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(p.info().base_blk.dmodes[i].hactive, 0u);
}

TEST(EdidBase, DetailedTimingBitFields)
{
    // Byte 11 holds the high bits of porch and sync. 0x0F extends the vertical pair, 3 * 16 + 3 =
    // 51 and 3 * 16 + 5 = 53; 0xC0 turns the horizontal porch 0x58 into 0x358, and 0x30 the sync
    // 0x2C into 0x32C. Borders are reported for both sides together, so 3 and 5 become 6 and 10.
    // In byte 17, bit 7 is interlace and bits 6, 5 and 0 select the stereo mode; bit 0 alone still
    // means none.
    struct Case {
        uint8_t b10, b11, b15, b16, b17;
        uint16_t hfrontp, hsync, vfrontp, vsync, hborder_2, vborder_2;
        uint8_t interlaced, stereo;
    } cases[] = {
        // high porch and sync bits from byte 11; 0x5E: bit 6 set, bits 5 and 0 clear
        {0x35, 0x0F, 0, 0, 0x5E, 0x58, 0x2C, 51, 53, 0, 0, 0, EDID_STEREO_MODE_SEQ_LEFT},
        {0x45, 0xC0, 3, 5, 0x01, 0x358, 0x2C, 4, 5, 6, 10, 0, EDID_STEREO_MODE_NONE},
        {0x45, 0x30, 0, 0, 0x20, 0x58, 0x32C, 4, 5, 0, 0, 0, EDID_STEREO_MODE_SEQ_RIGHT},
        {0x45, 0x00, 0, 0, 0x61, 0x58, 0x2C, 4, 5, 0, 0, 0, EDID_STEREO_MODE_SBS_RIGHT},
        {0x45, 0x00, 0, 0, 0xE0, 0x58, 0x2C, 4, 5, 0, 0, 1, EDID_STEREO_MODE_4W_INTERL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "b17 0x" << std::hex << int(c.b17));
        // Starting from a valid timing leaves the low bytes of the horizontal porch and sync at
        // 0x58 and 0x2C, which the expected values build on.
        Descriptor d = DTD_1080P;
        d[10] = c.b10, d[11] = c.b11, d[15] = c.b15, d[16] = c.b16, d[17] = c.b17;
        Parsed p(EdidBuilder().descriptor(0, d).build());
        const libedid_detailed_mode *m = libedid_get_preferred_mode(p.handle());
        EXPECT_EQ(m->hfrontp, c.hfrontp);
        EXPECT_EQ(m->hsync, c.hsync);
        EXPECT_EQ(m->vfrontp, c.vfrontp);
        EXPECT_EQ(m->vsync, c.vsync);
        EXPECT_EQ(m->hborder_2, c.hborder_2);
        EXPECT_EQ(m->vborder_2, c.vborder_2);
        EXPECT_EQ(m->interlaced, c.interlaced);
        EXPECT_EQ(m->stereo, c.stereo);
    }
}

TEST(EdidBase, ZeroClockLeavesModeZero)
{
    Descriptor d = DTD_1080P;
    // A pixel clock of 0 marks a display descriptor and not a timing. The other 16 bytes still
    // look like 1080p, so the mode stays zero only if the parser tests the clock before it stores
    // anything.
    d[0] = d[1] = 0;
    Parsed p(EdidBuilder().descriptor(0, d).build());
    const libedid_detailed_mode *m = libedid_get_preferred_mode(p.handle());
    const libedid_detailed_mode zero{};
    EXPECT_EQ(std::memcmp(m, &zero, sizeof zero), 0);
}

TEST(EdidBase, RefusedBlobs)
{
    Bytes bad_header = EdidBuilder().build();
    bad_header[7] = 0x01;
    // The three messages come from successive levels of the parser, so the checks also show that
    // the failure is passed all the way up. The temporary Parsed destroys a null handle on the way
    // out.
    std::string out = captured([&] { EXPECT_EQ(Parsed(bad_header).handle(), nullptr); });
    EXPECT_NE(out.find("Corrupt EDID: Header mismatch"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to process base edid blocks"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to process EDID"), std::string::npos) << out;

    // Shorter than the base block: refused without reading past the blob.
    Bytes short_blob = EdidBuilder().build();
    // The first 100 bytes are a valid start with a correct header, so the length alone has to
    // cause the refusal.
    short_blob.resize(100);
    out = captured([&] { EXPECT_EQ(Parsed(short_blob).handle(), nullptr); });
    EXPECT_NE(out.find("Failed to process EDID"), std::string::npos) << out;

    // Null is accepted quietly by init and destroy, whereas libedid_process_edid_info() below
    // reports missing input.
    out = captured([] {
        EXPECT_EQ(libedid_init(nullptr, 128), nullptr);
        libedid_destroy(nullptr);
    });
    EXPECT_EQ(out, "");

    out = captured([] { EXPECT_EQ(libedid_process_edid_info(nullptr, 0), nullptr); });
    EXPECT_NE(out.find("No EDID found in input"), std::string::npos) << out;
}

TEST(EdidCea, NoExtensionAnswersNothing)
{
    Parsed p(EdidBuilder().build());
    void *h = p.handle();
    // A display without extensions is still a valid EDID: parsing succeeds, and the queries below
    // answer false or 0.
    ASSERT_NE(h, nullptr);
    for (auto q : {libedid_display_supports_dcip3, libedid_display_supports_bt2020,
                   libedid_display_supports_dc, libedid_display_supports_dc_10bpc,
                   libedid_display_supports_dc_12bpc, libedid_display_supports_dc_16bpc,
                   libedid_display_supports_dc420, libedid_display_supports_dc420_10bpc,
                   libedid_display_supports_dc420_12bpc, libedid_display_supports_dc420_16bpc,
                   libedid_display_supports_audio, libedid_display_supports_hdr_output,
                   libedid_display_supports_hdr_gamma, libedid_display_supports_hdr_st2084,
                   libedid_display_supports_hdr_hlg, libedid_display_supports_hdr10_plus})
        EXPECT_FALSE(q(h));
    EXPECT_EQ(libedid_display_hdr_max_lum(h), 0.0);
    EXPECT_EQ(libedid_display_hdr_min_lum(h), 0.0);
    EXPECT_EQ(libedid_display_hdr_fav_lum(h), 0.0);
    EXPECT_EQ(libedid_display_max_tmds_clk_mhz(h), 0u);
    EXPECT_EQ(libedid_display_deepest_420_color_depth(h), 0);
}

TEST(EdidCea, HdrStaticMetadata)
{
    // 0x0D sets bits 0, 2 and 3 (SDR gamma, ST 2084, HLG) and leaves bit 1, HDR gamma, clear. The
    // next byte announces static metadata type 1. The last three are the luminance codes in the
    // order maximum, average, minimum.
    Parsed p(EdidBuilder().add(CeaBlock().extended(6, {0x0D, 0x01, 0x78, 0x60, 0x40})).build());
    void *h = p.handle();
    EXPECT_TRUE(libedid_display_supports_hdr_output(h));
    EXPECT_FALSE(libedid_display_supports_hdr_gamma(h));
    EXPECT_TRUE(libedid_display_supports_hdr_st2084(h));
    EXPECT_TRUE(libedid_display_supports_hdr_hlg(h));
    EXPECT_EQ(p.info().cea_blks.hdr_smd.gamma_sdr, 1);
    EXPECT_EQ(p.info().cea_blks.hdr_smd.static_md_type_1, 1);
    // The maximum is 50 * 2^(120/32) = 672.717 and the favoured level 50 * 2^(96/32) = 400. The
    // minimum is relative to the maximum: 672.717 * (64/255)^2 / 100 = 0.4238.
    EXPECT_NEAR(libedid_display_hdr_max_lum(h), 672.717, 0.01);
    EXPECT_NEAR(libedid_display_hdr_fav_lum(h), 400.0, 0.001);
    EXPECT_NEAR(libedid_display_hdr_min_lum(h), 0.4238, 0.001);
}

TEST(EdidCea, HdrStaticSdrOnlyAndShortBlocks)
{
    // Only the SDR bit is set. It is recorded, but it must not make the display count as HDR
    // capable.
    Parsed sdr(EdidBuilder().add(CeaBlock().extended(6, {0x01, 0x00})).build());
    EXPECT_FALSE(libedid_display_supports_hdr_output(sdr.handle()));
    EXPECT_EQ(sdr.info().cea_blks.hdr_smd.gamma_sdr, 1);

    // One byte of payload is too short to carry the transfer bits.
    Parsed tiny(EdidBuilder().add(CeaBlock().extended(6, {0x0F})).build());
    EXPECT_FALSE(libedid_display_supports_hdr_output(tiny.handle()));

    // Three bytes: the maximum only.
    Parsed three(EdidBuilder().add(CeaBlock().extended(6, {0x04, 0x00, 0x40})).build());
    // Code 0x40 is 64, so 50 * 2^(64/32) = 200. The luminance bytes that are absent read as 0.
    EXPECT_NEAR(libedid_display_hdr_max_lum(three.handle()), 200.0, 0.001);
    EXPECT_EQ(libedid_display_hdr_fav_lum(three.handle()), 0.0);
}

TEST(EdidCea, HdrDynamicMetadataConcatenates)
{
    Parsed p(EdidBuilder()
                 .add(CeaBlock()
                          .extended(7, {1, 2, 3, 4, 5})
                          .extended(7, {0x99}) // a single byte is not metadata
                          .extended(7, {6, 7, 8}))
                 .build());
    const cea_dynamic_hdr_md &d = p.info().cea_blks.hdr_dmd;
    // 5 + 3 bytes from the first and last block; the single byte between them adds nothing and
    // does not end the collection.
    ASSERT_EQ(d.size, 8);
    const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(d.data, want, 8), 0);
    EXPECT_TRUE(libedid_display_supports_hdr10_plus(p.handle()));
}

TEST(EdidCea, HdrDynamicMetadataCountCannotWrap)
{
    // 3 extensions x 3 blocks x 30 bytes = 270 bytes, more than the 8-bit count holds.
    EdidBuilder b;
    uint8_t next = 0;
    for (int blk = 0; blk < 3; ++blk) {
        CeaBlock c;
        for (int i = 0; i < 3; ++i) {
            // 30 bytes plus the extended tag make 31, the most a 5-bit length can state. Three
            // such blocks take 3 * 32 = 96 bytes and fit in one extension.
            Bytes e(30);
            for (auto &v : e)
                v = next++;
            c.extended(7, e);
        }
        b.add(c);
    }
    Parsed p(b.build());
    const cea_dynamic_hdr_md &d = p.info().cea_blks.hdr_dmd;
    // A wrapped count would read 270 - 256 = 14. The total stops at 255 instead, so only the first
    // 15 bytes of the last block are kept.
    ASSERT_EQ(d.size, 255);
    // The payload counts up from 0, so each stored byte must equal its index; a lost, repeated or
    // reordered block would show at once.
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(d.data[i], static_cast<uint8_t>(i)) << i;
    EXPECT_TRUE(libedid_display_supports_hdr10_plus(p.handle()));
}

TEST(EdidCea, TmdsClockPrefersHfVsdb)
{
    // Both blocks state the clock in units of 5 MHz. The HF block's 120 gives 600 and wins over
    // the 68 * 5 = 340 of the older block, but a rate of 0 means not stated, so the older value is
    // used.
    struct Case {
        uint8_t hf_rate;
        unsigned want;
    } cases[] = {{120, 600}, {0, 340}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hf_rate);
        Parsed p(EdidBuilder()
                     .add(CeaBlock()
                              .vendor(OUI_VSDB, {0x10, 0x00, 0x00, 68})
                              .vendor(OUI_HF, {1, c.hf_rate, 0x00, 0x00}))
                     .build());
        EXPECT_EQ(libedid_display_max_tmds_clk_mhz(p.handle()), c.want);
    }
}

TEST(EdidCea, HdmiVsdbFields)
{
    // The address bytes 0x12 and 0x34 are four nibbles, 1.2.3.4. In 0xA9, bit 7 is ai, bit 5 is 12
    // bits per component, bit 3 is deep colour in YCbCr 4:4:4 and bit 0 is dual-link DVI. The
    // clock is 60 * 5 = 300 MHz.
    Parsed p(EdidBuilder().add(CeaBlock().vendor(OUI_VSDB, {0x12, 0x34, 0xA9, 60})).build());
    const hdmi_vsdb &v = p.info().cea_blks.hdmi_vsdb;
    EXPECT_EQ(v.phy.a, 1);
    EXPECT_EQ(v.phy.b, 2);
    EXPECT_EQ(v.phy.c, 3);
    EXPECT_EQ(v.phy.d, 4);
    EXPECT_EQ(v.ai, 1);
    EXPECT_EQ(v.dvi_dual, 1);
    EXPECT_EQ(v.dc_ycbcr444, 1);
    EXPECT_EQ(v.max_tmds_clock_mhz, 300u);
    void *h = p.handle();
    EXPECT_TRUE(libedid_display_supports_dc(h));
    EXPECT_FALSE(libedid_display_supports_dc_16bpc(h)); // 0xA9: bits 7, 5, 3, 0
    EXPECT_TRUE(libedid_display_supports_dc_12bpc(h));
    EXPECT_FALSE(libedid_display_supports_dc_10bpc(h));

    // Only the physical address: the rest stays clear.
    Parsed shorter(EdidBuilder().add(CeaBlock().vendor(OUI_VSDB, {0x10, 0x00})).build());
    EXPECT_EQ(shorter.info().cea_blks.hdmi_vsdb.phy.a, 1);
    EXPECT_FALSE(libedid_display_supports_dc(shorter.handle()));
    EXPECT_EQ(libedid_display_max_tmds_clk_mhz(shorter.handle()), 0u);
}

TEST(EdidCea, HfVsdbDeepColour420)
{
    // Bits 0, 1 and 2 stand for 10, 12 and 16 bits per component. The deepest depth follows the
    // highest bit set, so 0x03 gives 12, and no bit gives 0.
    struct Case {
        uint8_t q3;
        unsigned char deepest;
    } cases[] = {{0x07, 16}, {0x03, 12}, {0x01, 10}, {0x00, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.q3));
        // 118 * 5 = 590 MHz. 0xC8 sets bits 7, 6 and 3, which are scdc, rr and scrambling_340mhz;
        // iv stays clear.
        Parsed p(EdidBuilder().add(CeaBlock().vendor(OUI_HF, {1, 118, 0xC8, c.q3})).build());
        void *h = p.handle();
        EXPECT_EQ(libedid_display_deepest_420_color_depth(h), c.deepest);
        EXPECT_EQ(libedid_display_supports_dc420(h), c.q3 != 0);
        EXPECT_EQ(libedid_display_supports_dc420_10bpc(h), (c.q3 & 1) != 0);
        EXPECT_EQ(libedid_display_supports_dc420_12bpc(h), (c.q3 & 2) != 0);
        EXPECT_EQ(libedid_display_supports_dc420_16bpc(h), (c.q3 & 4) != 0);
        const hf_vsdb &hf = p.info().cea_blks.hfvsdb;
        EXPECT_EQ(hf.version, 1u);
        EXPECT_EQ(hf.max_tmds_rate_mhz, 590u);
        EXPECT_EQ(hf.scdc, 1);
        EXPECT_EQ(hf.rr, 1);
        EXPECT_EQ(hf.scrambling_340mhz, 1);
        EXPECT_EQ(hf.iv, 0);
        // An HF-VSDB is not an HDMI 1.4 VSDB.
        EXPECT_FALSE(libedid_display_supports_dc(h));
    }
}

TEST(EdidCea, ColorimetryNeedsExactlyTwoBytes)
{
    // 0x9B is 1001 1011, and the fields below are listed from bit 7 down to bit 0. One of the
    // three BT.2020 bits is enough for the query, and bit 7 of the second byte is DCI-P3.
    Parsed p(EdidBuilder().add(CeaBlock().extended(5, {0x9B, 0x80})).build());
    const cea_colorimetry &c = p.info().cea_blks.colorimetry;
    EXPECT_EQ(c.BT2020_RGB, 1);
    EXPECT_EQ(c.BT2020_YCC, 0);
    EXPECT_EQ(c.BT2020_CYCC, 0);
    EXPECT_EQ(c.opRGB, 1);
    EXPECT_EQ(c.opYCC_601, 1);
    EXPECT_EQ(c.sYCC_601, 0);
    EXPECT_EQ(c.xvYCC_709, 1);
    EXPECT_EQ(c.xvYCC_601, 1);
    EXPECT_TRUE(libedid_display_supports_bt2020(p.handle()));
    EXPECT_TRUE(libedid_display_supports_dcip3(p.handle()));

    // The same capabilities are claimed here, but with a third byte. The block is ignored as a
    // whole and not cut to two bytes.
    Parsed three(EdidBuilder().add(CeaBlock().extended(5, {0xE0, 0x80, 0x00})).build());
    EXPECT_FALSE(libedid_display_supports_bt2020(three.handle()));
    EXPECT_FALSE(libedid_display_supports_dcip3(three.handle()));
}

TEST(EdidCea, AudioVideoAndRecordedBlocks)
{
    Parsed p(EdidBuilder()
                 .add(CeaBlock()
                          .flags(0x40)
                          .block(2, {16, 4, 31})
                          .block(1, {0x09, 0x07, 0x07}) // audio: not parsed
                          .extended(13, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})
                          .extended(0, {0x33})
                          .vendor(0x123456, {0xAA, 0xBB}))
                 .build());
    const edid_tags &c = p.info().cea_blks;
    EXPECT_TRUE(libedid_display_supports_audio(p.handle()));
    ASSERT_EQ(c.video_vics.n_vics, 3);
    EXPECT_EQ(c.video_vics.vics[2], 31);
    // Twelve preferred codes are sent but 10 are stored; the surplus is dropped and the stored
    // ones keep their order.
    EXPECT_EQ(c.n_preferred_vics, 10);
    EXPECT_EQ(c.preferred_vics[9], 10);
    EXPECT_EQ(c.video_cap, 0x33);
    // A vendor block with an OUI the parser does not know is still recorded. Its size counts the
    // bytes after the OUI, so 2 and not 5.
    EXPECT_EQ(c.other_vendor.oui, 0x123456u);
    EXPECT_EQ(c.other_vendor.size, 2);
    EXPECT_EQ(c.n_cea_ext_blks, 1);
}

TEST(EdidCea, MessagesForSkippedBlocks)
{
    std::string out;
    {
        // 0x70 is 112, the number in the message. The extension is skipped as a whole, HDR block
        // included, while the EDID itself is still accepted.
        const Bytes blob =
            EdidBuilder().add(CeaBlock().tag(0x70).extended(6, {0x0F, 0x01})).build();
        out = captured([&] {
            Parsed p(blob);
            ASSERT_NE(p.handle(), nullptr);
            EXPECT_FALSE(libedid_display_supports_hdr_output(p.handle()));
        });
        EXPECT_NE(out.find("Invalid CEA block tag 112\n"), std::string::npos) << out;
    }
    out = captured([] { Parsed p(EdidBuilder().add(CeaBlock().extended(15, {0x01})).build()); });
    EXPECT_NE(out.find("420 CMDB not support"), std::string::npos) << out;

    // A zero-length header is skipped by one byte and the walk goes on.
    out = captured([] {
        // 0x60 is tag 3 with length 0. The HDR block straight after it is found only if the walk
        // moves on by exactly that one header byte.
        Parsed p(EdidBuilder().add(CeaBlock().raw({0x60}).extended(6, {0x04, 0x00})).build());
        EXPECT_TRUE(libedid_display_supports_hdr_st2084(p.handle()));
    });
    EXPECT_NE(out.find("Skipping invalid sized(0) block tag 3\n"), std::string::npos) << out;
}

TEST(EdidCea, CollectionEndsAtDtdOffset)
{
    // A block that would run past byte 2's offset ends the walk.
    Parsed cut(
        EdidBuilder()
            .add(CeaBlock().extended(6, {0x04, 0x00}).extended(5, {0x80, 0x80}).dtd_offset(10))
            .build());
    // The first block fills bytes 4 to 7. The second would fill 8 to 11, but the collection ends
    // before byte 10, so it is dropped and not read in part.
    EXPECT_TRUE(libedid_display_supports_hdr_st2084(cut.handle()));
    EXPECT_FALSE(libedid_display_supports_bt2020(cut.handle()));

    // An offset of 3 or less means no data at all, not even the audio bit.
    Parsed none(
        EdidBuilder().add(CeaBlock().flags(0x40).extended(6, {0x04, 0x00}).dtd_offset(3)).build());
    EXPECT_FALSE(libedid_display_supports_audio(none.handle()));
    EXPECT_FALSE(libedid_display_supports_hdr_st2084(none.handle()));
}

TEST(EdidMalformed, OffsetPastTheBlockIsClamped)
{
    // d = 255 claims a collection beyond the block: blocks are read up to the
    // checksum byte and not one byte further.
    CeaBlock c;
    // Bytes 8 to 119 stay zero. Each reads as a header of length 0 and is skipped by one byte,
    // which is how the walk gets to the block at 120. That block's header, 0xE6, states 6 bytes,
    // so it ends at 126 and still counts.
    c.dtd_offset(255);
    c.at(4, {0xE3, 0x05, 0x00, 0x00}); // HDR static ending at byte 7
    // a block at 120 ending exactly at byte 126
    c.at(120, {0xE6, 0x06, 0x08, 0x00, 0x00, 0x00, 0x00});
    Parsed ok(EdidBuilder().add(c).build());
    EXPECT_TRUE(libedid_display_supports_hdr_hlg(ok.handle()));

    CeaBlock over;
    over.dtd_offset(255);
    // 0xE7 states 7 bytes, 121 to 127, one more than the block above. The last of them is the
    // checksum, so the block must be refused.
    over.at(120, {0xE7, 0x05, 0x80, 0x80}); // colorimetry whose payload would cover byte 127
    Parsed p(EdidBuilder().add(over).build());
    EXPECT_FALSE(libedid_display_supports_bt2020(p.handle()));
}

TEST(EdidMalformed, ExtensionCountClampedToLength)
{
    struct Case {
        const char *what;
        uint8_t claimed;
        size_t extra; // bytes beyond the present blocks
        size_t blocks;
        uint8_t want;
    } cases[] = {
        {"claims 3, has 1", 3, 0, 1, 1},
        {"claims 255, has none", 255, 0, 0, 0},
        {"claims 2, has 1 and a partial one", 2, 60, 1, 1},
        {"claims 1, has 2", 1, 0, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EdidBuilder b;
        for (size_t i = 0; i < c.blocks; ++i)
            b.add(CeaBlock().extended(6, {0x04, 0x00}));
        b.claim_extensions(c.claimed);
        Bytes blob = b.build();
        // The 60 filler bytes start with 0x02, the tag of a CTA extension, so the incomplete block
        // would be counted if the parser looked at its tag alone.
        blob.resize(blob.size() + c.extra, 0x02);
        Parsed p(blob);
        ASSERT_NE(p.handle(), nullptr);
        // The result is the smaller of the claimed count and the number of whole 128-byte blocks
        // after the base block. In the last case the claim is the smaller one, and the second
        // extension is left alone.
        EXPECT_EQ(p.info().cea_blks.n_cea_ext_blks, c.want);
        EXPECT_EQ(libedid_display_supports_hdr_st2084(p.handle()), c.want > 0);
    }
}

TEST(EdidLookup, FindDataBlock)
{
    // The first extension is not a CTA one (a DisplayID block): bytes in it that
    // would read as data blocks are not looked at.
    Parsed p(EdidBuilder()
                 .add(CeaBlock().tag(0x70).block(3, {1, 2, 3}).block(2, {5}))
                 .add(CeaBlock().block(2, {16, 4}).vendor(OUI_VSDB, {0x10, 0x00, 0x00}))
                 .build());
    const edid_info *info = &p.info();
    uint8_t len = 0;
    // The returned pointer is the block's header byte, and the length leaves the header out: 3 OUI
    // bytes plus 3 of payload make 6. The payload is therefore at offsets 1 to len.
    const uint8_t *vsdb = find_data_block_in_edid(info, &len, CEA_DATA_BLOCK_VENDOR);
    // second extension at 256; video block of 3 bytes at 260, VSDB header at 263
    EXPECT_EQ(vsdb, p.raw() + 263);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(find_data_block_in_edid(info, &len, CEA_DATA_BLOCK_VIDEO), p.raw() + 260);
    EXPECT_EQ(len, 2);
    // A tag that occurs in none of the extensions gives null, so callers have to test the pointer
    // before using the length.
    EXPECT_EQ(find_data_block_in_edid(info, &len, CEA_DATA_BLOCK_SPEAKER_ALLOC), nullptr);
}
