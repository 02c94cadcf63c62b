// The board description loader: the shipped boards, the format's rules and
// the generated EDID.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <drm_fourcc.h>
#include <numeric>
#include <xf86drmMode.h>

#include "board/board.h"

namespace sim::board
{
namespace
{

using ::testing::HasSubstr;

// Loads a board file by name from SIM_BOARD_DIR. The Board comes back by value, so a test can
// compare two of them without sharing state with other tests.
Board shipped(const char *name)
{
    return load_board(std::string(SIM_BOARD_DIR) + "/" + name);
}

// Pins the values of default.json that the other shipped boards are compared with, so a change to
// that file has to be matched here and may also affect the device tree and XR tests.
TEST(ShippedBoards, DefaultBoardIsTheAcpiReferenceBoard)
{
    const Board b = shipped("default.json");
    EXPECT_EQ(b.firmware, Firmware::Acpi);
    EXPECT_EQ(b.bus_id(), "QEVH5010:00");
    EXPECT_EQ(b.display.product, 0x71u);
    // The upper 16 bits of core_id carry the product number; the loader refuses a board where the
    // two disagree.
    EXPECT_EQ(b.display.core_id >> 16, 0x71u);
    EXPECT_EQ(b.display.config_id, 0xBA1000u);
    EXPECT_GT(b.display.aclk_hz, 0u);
    // ASSERT rather than EXPECT, because the code below indexes by these counts and must not run
    // on shorter lists.
    ASSERT_EQ(b.display.crtcs.size(), 2u);
    ASSERT_EQ(b.display.planes.size(), 8u);
    EXPECT_EQ(b.display.writebacks.size(), 2u);
    EXPECT_EQ(b.heaps, (std::vector<std::string>{"linux,cma", "system", "system-uncached"}));
    EXPECT_TRUE(b.aeu.present);

    // One connected HDMI connector per CRTC, 1080p60 preferred, then 720p60 and 480p60.
    ASSERT_EQ(b.display.connectors.size(), 2u);
    // The index serves as connector number, CRTC number and writeback number at once, so the test
    // also fixes the order of these lists in the board file.
    for (int crtc = 0; crtc < 2; ++crtc) {
        const Connector &c = b.display.connectors[crtc];
        EXPECT_EQ(c.crtc, crtc);
        EXPECT_EQ(c.type, "HDMI-A");
        EXPECT_TRUE(c.connected);
        ASSERT_EQ(c.modes.size(), 3u);
        // The timings agree with each other: 2200 x 1125 pixels a frame at 60 frames a second is
        // 148,500,000 pixels, the 148500 kHz expected below.
        const Mode &m = c.modes[0];
        EXPECT_TRUE(m.preferred);
        EXPECT_EQ(m.hdisplay, 1920);
        EXPECT_EQ(m.vdisplay, 1080);
        EXPECT_EQ(m.clock_khz, 148500u);
        EXPECT_EQ(m.htotal, 2200);
        EXPECT_EQ(m.vtotal, 1125);
        EXPECT_EQ(m.vrefresh, 60u);
        EXPECT_EQ(m.flags, uint32_t(DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC));
        EXPECT_EQ(c.modes[1].hdisplay, 1280);
        EXPECT_EQ(c.modes[1].vrefresh, 60u);
        EXPECT_FALSE(c.modes[1].preferred);
        EXPECT_EQ(c.modes[2].hdisplay, 640);
        EXPECT_EQ(c.modes[2].clock_khz, 25175u);
        EXPECT_EQ(b.display.writebacks[crtc].crtc, crtc);
    }
    // Every CRTC has its primary plane, every plane linear XR24 and AFBC formats.
    int primaries = 0;
    for (const Plane &p : b.display.planes) {
        // The comparison adds 1 for a primary plane and 0 for others. As the loader refuses a CRTC
        // with no primary or with two, a total of 2 on two CRTCs means one for each.
        primaries += p.type == Plane::Type::Primary;
        const auto f = p.formats();
        EXPECT_NE(std::find(f.begin(), f.end(), DRM_FORMAT_XRGB8888), f.end());
        const auto m = p.modifiers();
        // Order matters here: linear has to be the first modifier, while the AFBC one below may
        // stand anywhere in the list.
        EXPECT_EQ(m.front(), DRM_FORMAT_MOD_LINEAR);
        EXPECT_NE(std::find(m.begin(), m.end(),
                            DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 |
                                                    AFBC_FORMAT_MOD_YTR)),
                  m.end());
    }
    EXPECT_EQ(primaries, 2);
}

// Loads both boards and compares them with each other where they must agree, so those display
// values need no second copy here. Only the firmware kind and the names that come from it are
// spelled out.
TEST(ShippedBoards, DeviceTreeVariantDiffersOnlyInFirmware)
{
    const Board a = shipped("default.json"), d = shipped("devicetree.json");
    EXPECT_EQ(d.firmware, Firmware::DeviceTree);
    EXPECT_EQ(d.bus_id(), "14010000.disp-controller");
    EXPECT_EQ(d.display.dt_node, "/soc/disp-controller@14010000");
    EXPECT_EQ(d.display.dt_alias, "zelvandp0");
    EXPECT_EQ(d.display.config_id, a.display.config_id);
    EXPECT_EQ(d.display.planes.size(), a.display.planes.size());
    // Compares the EDID byte for byte, so a difference in the first connector's modes that reaches
    // the EDID shows up here.
    EXPECT_EQ(d.display.connectors[0].edid, a.display.connectors[0].edid);
}

// The XR board: the default board plus the XR viewport properties on both primary planes,
// one ATU-only overlay per CRTC at plane index 8 and 9, zpos up to 23, AFBC XV30 and VU30.
TEST(ShippedBoards, XrVariantAddsXrPlanes)
{
    const Board a = shipped("default.json"), x = shipped("xr.json");
    EXPECT_EQ(x.bus_id(), a.bus_id());
    EXPECT_EQ(x.display.config_id, a.display.config_id);
    EXPECT_EQ(x.display.zpos_max, 23u);
    EXPECT_EQ(a.display.zpos_max, 0u);
    ASSERT_EQ(x.display.planes.size(), 10u);
    const std::vector<std::string> xr = {"VIEWPORT_OUTRECT", "VIEWPORT_TRANS", "LAYER_PROJECTION",
                                         "LAYER_QUAD",       "SPLINE_COEFF_R", "SPLINE_COEFF_G",
                                         "SPLINE_COEFF_B",   "VIEWPORT_CLAMP"};
    // Reduces a plane's properties to their names, since the test asks which properties exist and
    // not what values or ranges they have.
    auto names = [](const Plane &p) {
        std::vector<std::string> n;
        for (const Property &q : p.properties)
            n.push_back(q.name);
        return n;
    };
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const Plane &p = x.display.planes[i];
        // Planes 0 and 4 are the two primaries and 8 and 9 the added overlays; the remaining six
        // must carry none of the XR properties.
        const bool has_xr = i == 0 || i == 4 || i >= 8;
        const std::vector<std::string> have = names(p);
        // Counting instead of searching catches a property listed twice as well as one that is
        // missing, and on planes without XR it demands zero.
        for (const std::string &n : xr)
            EXPECT_EQ(std::count(have.begin(), have.end(), n), has_xr ? 1 : 0) << n;
        // The first eight planes keep the type and CRTCs they have on the default board, so the XR
        // planes are appended and do not shift existing indices.
        if (i < 8) {
            EXPECT_EQ(p.type, a.display.planes[i].type);
            EXPECT_EQ(p.possible_crtcs, a.display.planes[i].possible_crtcs);
        }
    }
    // possible_crtcs is a bit mask here, though the JSON lists CRTC indices: bit 0 (value 1) is
    // CRTC 0 and bit 1 (value 2) is CRTC 1.
    EXPECT_EQ(x.display.planes[8].possible_crtcs, 1u);
    EXPECT_EQ(x.display.planes[9].possible_crtcs, 2u);
    EXPECT_EQ(x.display.planes[8].type, Plane::Type::Overlay);
    const auto f = x.display.planes[0].formats();
    for (uint32_t code : {DRM_FORMAT_XVYU2101010, DRM_FORMAT_VUY101010})
        EXPECT_NE(std::find(f.begin(), f.end(), code), f.end());
}

// The same unit is named by the firmware's convention: ACPI gives an identifier and instance
// number, the device tree the unit address followed by the node name.
TEST(ShippedBoards, AeuDeviceNames)
{
    EXPECT_EQ(shipped("default.json").aeu.device_name(Firmware::Acpi), "QEVH5020:00");
    EXPECT_EQ(shipped("devicetree.json").aeu.device_name(Firmware::DeviceTree), "14100000.aeu");
}

// A minimal valid board to which each error case applies one change.
std::string minimal(const std::string &display_extra = "", const std::string &top_extra = "",
                    const std::string &plane = R"J({"type": "primary", "possible_crtcs": [0],
                         "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}]})J")
{
    // The extras are pasted in as raw text, so display_extra and top_extra must begin with a
    // comma. The plane argument fills the array between its brackets and may hold several objects
    // separated by commas.
    return R"J({"name": "t", "firmware": "acpi", "heaps": ["system"])J" + top_extra +
           R"J(, "display": {"product": "0x71", "config_id": 1, "aclk_hz": 1)J" + display_extra +
           R"J(, "crtcs": [{}], "planes": [)J" + plane + "]}}";
}

TEST(BoardFormat, MinimalBoardLoadsWithDefaults)
{
    const Board b = parse_board(minimal());
    // The text gives no core_id, so it is derived from the product: 0x71 shifted up 16 bits is
    // 0x00710000.
    EXPECT_EQ(b.display.core_id, 0x00710000u);
    EXPECT_EQ(b.display.driver, "zelvan_dp");
    EXPECT_FALSE(b.aeu.present);
    EXPECT_TRUE(b.has_heap("system"));
    EXPECT_FALSE(b.has_heap("linux,cma"));
}

// One faulty description: what labels the case in the test output, text is the JSON to parse, and
// message is a part of the error text that must appear.
struct BadBoard {
    const char *what;
    std::string text;
    const char *message;
};

TEST(BoardFormat, MistakesAreErrorsNamingTheKey)
{
    // Two plane objects in one string, which minimal() drops into its planes array as they are.
    const std::string two_primaries = R"J({"type": "primary", "possible_crtcs": [0],
        "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}]},
        {"type": "primary", "possible_crtcs": [0], "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}]})J";
    // Each message names the key or the rule, so a board refused for some other reason still fails
    // its case. The heap case can take the position of "system" from a plain minimal(), because
    // the extra text is inserted after that word. The mode case breaks the order of timings:
    // hsync_start 9 lies before hdisplay 10.
    const std::vector<BadBoard> cases = {
        {"unknown top key", minimal("", R"J(, "heapz": [])J"), "unknown key \"heapz\""},
        {"unknown display key", minimal(R"J(, "aclk": 5)J"), "display: unknown key \"aclk\""},
        {"core_id of another product", minimal(R"J(, "core_id": "0x00720000")J"),
         "display.core_id"},
        {"number as text", minimal(R"J(, "autosuspend_delay_ms": "soon")J"),
         "display.autosuspend_delay_ms"},
        {"negative number", minimal(R"J(, "autosuspend_delay_ms": -1)J"),
         "display.autosuspend_delay_ms"},
        {"unknown heap",
         minimal("", R"J(, "aeu": {"present": false})J")
             .replace(minimal().find("system"), 6, "vram"),
         "heaps[0]"},
        {"fourcc too long", minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["XRGB8"], "modifiers": ["linear"]}]})J"),
         "planes[0].formats[0].formats[0]"},
        {"unknown AFBC token", minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["XR24"], "modifiers": ["afbc(16x16,fast)"]}]})J"),
         "\"fast\""},
        {"two AFBC block sizes", minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["XR24"], "modifiers": ["afbc(16x16,32x8)"]}]})J"),
         "two AFBC block sizes"},
        {"AFBC without block size", minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["XR24"], "modifiers": ["afbc(ytr)"]}]})J"),
         "without a block size"},
        {"CRTC without primary", minimal("", "", R"J({"type": "overlay", "possible_crtcs": [0],
            "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}]})J"),
         "CRTC 0 has no primary plane"},
        {"two primaries", minimal("", "", two_primaries), "already has a primary plane"},
        {"plane on a missing CRTC",
         minimal("", "", R"J({"type": "primary", "possible_crtcs": [0, 1],
            "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}]})J"),
         "no CRTC 1"},
        {"unknown format set", minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["@rgb"], "modifiers": ["linear"]}]})J"),
         "no format set \"rgb\""},
        {"inconsistent mode",
         minimal(R"J(, "connectors": [{"crtc": 0, "modes": [{"clock": 1, "hdisplay": 10,
            "hsync_start": 9, "hsync_end": 12, "htotal": 13, "vdisplay": 1, "vsync_start": 1, "vsync_end": 1,
            "vtotal": 2}]}])J"),
         "connectors[0].modes[0]: inconsistent timings"},
        {"unknown standard mode",
         minimal(R"J(, "connectors": [{"crtc": 0, "modes": ["1920x1080@61"]}])J"),
         "no standard mode"},
        {"EDID of half a block",
         minimal(R"J(, "connectors": [{"crtc": 0, "modes": [], "edid": "00ff"}])J"),
         "whole number of 128-byte blocks"},
        {"EDID with a bad digit",
         minimal(R"J(, "connectors": [{"crtc": 0, "modes": [], "edid": "0g"}])J"),
         "not a hex digit"},
        {"property value outside range",
         minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}],
            "properties": [{"name": "x", "type": "range", "min": 0, "max": 1, "value": 2}]})J"),
         "properties[0]: value outside min..max"},
        {"enum value not listed", minimal("", "", R"J({"type": "primary", "possible_crtcs": [0],
            "formats": [{"formats": ["XR24"], "modifiers": ["linear"]}],
            "properties": [{"name": "x", "type": "enum", "values": {"a": 0}, "value": 3}]})J"),
         "not one of the enum's values"},
        {"two writebacks on a CRTC", minimal(R"J(, "writeback": [{"crtc": 0, "formats": ["XR24"]},
            {"crtc": 0, "formats": ["XR24"]}])J"),
         "already has a writeback connector"},
        {"device tree keys on ACPI",
         minimal(R"J(, "devicetree": {"node": "/a@1", "compatible": "x"})J"),
         "\"devicetree\" on an ACPI board"},
        {"not JSON", "{\"name\": ", "<board>"},
    };
    // ADD_FAILURE does not end the test, so after a wrongly accepted board the remaining cases
    // still run. Only BoardError is caught; another exception type leaves the loop and fails the
    // test.
    for (const BadBoard &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_board(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const BoardError &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

TEST(BoardFormat, DeviceTreeNodeNamesTheBusId)
{
    std::string t =
        minimal(R"J(, "devicetree": {"node": "/soc/aeu-ctl@2a000000", "compatible": "x"})J");
    // minimal() writes an ACPI board, on which the "devicetree" key is an error, so the firmware
    // has to be switched before parsing. The quotes are part of the search, which makes the
    // replaced text six characters long.
    t.replace(t.find("\"acpi\""), 6, "\"devicetree\"");
    const Board b = parse_board(t);
    // Only the last path component counts: "aeu-ctl@2a000000" is turned round to address, dot,
    // name, and "/soc" is dropped.
    EXPECT_EQ(b.bus_id(), "2a000000.aeu-ctl");
    t.replace(t.find("aeu-ctl@2a000000"), 16, "aeu-ctl");
    EXPECT_THROW(parse_board(t), BoardError); // no unit address
}

TEST(BoardFormat, ModifiersByNameAndNumber)
{
    // ARM vendor 0x08 in bits 63..56; block size 16x16 = 1, 32x8 = 2; YTR bit 4,
    // SPLIT bit 5, SPARSE bit 6, TILED bit 8.
    EXPECT_EQ(parse_modifier("linear"), 0u);
    EXPECT_EQ(parse_modifier("afbc(16x16)"), 0x0800000000000001u);
    EXPECT_EQ(parse_modifier("afbc(16x16,ytr,sparse)"), 0x0800000000000051u);
    // Worked out: 0x02 for 32x8, 0x10 for YTR, 0x20 for SPLIT and 0x40 for SPARSE add up to 0x72
    // below the vendor byte.
    EXPECT_EQ(parse_modifier("afbc(32x8,ytr,split,sparse)"), 0x0800000000000072u);
    EXPECT_EQ(parse_modifier("afbc(16x16,ytr,tiled)"), 0x0800000000000111u);
    // A number is taken as the finished modifier, vendor byte included; nothing is added to it.
    EXPECT_EQ(parse_modifier("0x0800000000000011"), 0x0800000000000011u);
    EXPECT_THROW(parse_modifier("-1"), BoardError);
    EXPECT_THROW(parse_modifier("afbc(16x16"), BoardError);
}

TEST(BoardFormat, FourccNames)
{
    // The four characters are packed with the first in the lowest byte, so "XR24" is 0x34325258.
    // Names of any other length are refused, as "XR2" is below.
    EXPECT_EQ(fourcc("XR24"), uint32_t(DRM_FORMAT_XRGB8888));
    EXPECT_EQ(fourcc("NV12"), uint32_t(DRM_FORMAT_NV12));
    EXPECT_EQ(fourcc_name(DRM_FORMAT_ABGR2101010), "AB30");
    EXPECT_THROW(fourcc("XR2"), BoardError);
}

// Reads the default board's EDID at the byte offsets of the EDID base block. The modes appear in
// different places: 1080p and 720p as detailed timings, 640x480 as an established timing bit.
TEST(GeneratedEdid, DescribesThePreferredModeFirst)
{
    const Board b = shipped("default.json");
    const std::vector<uint8_t> &e = b.display.connectors[0].edid;
    ASSERT_EQ(e.size(), 128u);
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    EXPECT_TRUE(std::equal(header, header + 8, e.begin()));
    // The last byte is chosen so that the 128 bytes add up to a multiple of 256.
    EXPECT_EQ(std::accumulate(e.begin(), e.end(), 0u) % 256, 0u); // checksum
    EXPECT_EQ(e[18], 1);                                          // version 1.4
    EXPECT_EQ(e[19], 4);
    EXPECT_EQ(e[23], 120);     // gamma 2.20 = (120 + 100) / 100
    EXPECT_EQ(e[126], 0);      // no extension blocks
    EXPECT_TRUE(e[35] & 0x20); // established timing 640x480@60
    // First detailed timing: 148.5 MHz = 14850 in 10 kHz units, 1920 active
    // with 280 blanking, 1080 active with 45 blanking.
    EXPECT_EQ(e[54] | e[55] << 8, 14850);
    // Each size is 12 bits wide, its low byte stored apart from its top four bits. 1920 is 0x780
    // and 280 is 0x118, so byte 58 holds 7 in its upper half and 1 in its lower half.
    EXPECT_EQ(e[56] | (e[58] >> 4) << 8, 1920);
    EXPECT_EQ(e[57] | (e[58] & 0xf) << 8, 280);
    EXPECT_EQ(e[59] | (e[61] >> 4) << 8, 1080);
    EXPECT_EQ(e[60] | (e[61] & 0xf) << 8, 45);
    EXPECT_EQ(e[71] & 0x06, 0x06); // positive h and v sync
    // Second detailed timing: 1280x720 at 74.25 MHz.
    EXPECT_EQ(e[72] | e[73] << 8, 7425);
    // A monitor name descriptor.
    bool named = false;
    // Four descriptors of 18 bytes start at 54, 72, 90 and 108. A zero pixel clock marks one that
    // is not a timing, tag 0xfc makes it the monitor name, and its text begins at byte 5; the ten
    // characters compared are exactly "SIM HDMI-A".
    for (int d = 54; d < 126; d += 18)
        if (e[d] == 0 && e[d + 1] == 0 && e[d + 3] == 0xfc)
            named = std::string(e.begin() + d + 5, e.begin() + d + 15) == "SIM HDMI-A";
    EXPECT_TRUE(named);
}

TEST(StandardModes, KnownNamesOnly)
{
    // The result may be empty, so it is tested before use. The expected numbers fit together: 4400
    // x 2250 x 30 is 297,000,000 pixels a second.
    const auto m = standard_mode("3840x2160@30");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->clock_khz, 297000u);
    EXPECT_EQ(m->htotal, 4400);
    EXPECT_EQ(m->vtotal, 2250);
    // A known size at a rate that is not in the table gives an empty result; no timing is computed
    // for it.
    EXPECT_FALSE(standard_mode("3840x2160@60"));
}

} // namespace
} // namespace sim::board
