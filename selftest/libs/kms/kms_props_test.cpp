// AFBC flags and DRM format modifiers; offline modes and front-porch changes; enum and
// bitmask entries of a property.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zelvandp_kms_props.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(Modifiers, FlagsToModifier)
{
    // Bits 0x80 and 0x80000000 do not request AFBC by themselves, so alone or together they give
    // modifier 0. Beside 0x1, bit 0x80 becomes mode bit 0x400, while 0x80000000 leaves no trace.
    // Worked row: 0x1 | 0x4 | 0x8 gives block size 1 plus 0x20 plus 0x10, so the low bits are
    // 0x31.
    const struct {
        uint32_t flags;
        uint64_t modifier;
    } cases[] = {
        {0, 0},
        {0x80, 0},
        {0x80000000u, 0},
        {0x80 | 0x80000000u, 0},
        {0x1, 0x0800000000000001ull},
        {0x3, 0x0800000000000002ull},
        {0x1 | 0x4 | 0x8, 0x0800000000000031ull},
        {0xFF, 0x0800000000000772ull},
        {0x2, 0x0800000000000000ull},        // invalid: block size 0
        {0x4 | 0x10, 0x0800000000000060ull}, // invalid: features without a block size
        {0x1 | 0x80000000u, 0x0800000000000001ull},
        {0x41, 0x0800000000000101ull},
        {0x21, 0x0800000000000201ull},
        {0x81, 0x0800000000000401ull},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_drm_modifiers(c.flags), c.modifier) << std::hex << "flags 0x" << c.flags;
}

TEST(Modifiers, ModifierToFlags)
{
    EXPECT_EQ(drm_modifier_to_flags(0x0800000000000772ull), 0xFFu);
    EXPECT_EQ(drm_modifier_to_flags(0x0800000000000001ull), 0x1u);
    EXPECT_EQ(drm_modifier_to_flags(0x0800000000000002ull), 0x3u);
    // This is DRM_FORMAT_MOD_INVALID. Its low bits are all set and the vendor byte is not looked
    // at, so without a case of its own it would decode as AFBC with features.
    EXPECT_EQ(drm_modifier_to_flags(0x00FFFFFFFFFFFFFFull), 0u);
    EXPECT_EQ(drm_modifier_to_flags(0), 0u);
    EXPECT_EQ(drm_modifier_to_flags(1), 0x1u); // vendor and type are not examined
    EXPECT_EQ(drm_modifier_to_flags(0x0800000000000003ull), 0x1u); // block size 3 is not 32x8
}

// The expectations follow one rule: with 0x80 and 0x80000000 left out, the flags are either zero
// or contain 0x1. So 0x7F passes, while 0x7E fails for want of 0x1 alone.
TEST(Modifiers, ValidFlags)
{
    EXPECT_TRUE(is_afbc_flag_valid(0));
    EXPECT_TRUE(is_afbc_flag_valid(0x80));
    EXPECT_TRUE(is_afbc_flag_valid(0x80000000u));
    EXPECT_TRUE(is_afbc_flag_valid(0x1));
    EXPECT_TRUE(is_afbc_flag_valid(0x7F));
    EXPECT_FALSE(is_afbc_flag_valid(0x2));
    EXPECT_FALSE(is_afbc_flag_valid(0x40));
    EXPECT_FALSE(is_afbc_flag_valid(0x7E));
}

// Every AFBC flag combination maps to the published mode bits and back.
TEST(Modifiers, RoundTripOverEveryValidCombination)
{
    // The pairs are spelled out because the mapping is no plain shift: 0x4 and 0x8 swap order on
    // the way to 0x20 and 0x10, and so do 0x20 and 0x40 on the way to 0x200 and 0x100.
    const struct {
        uint32_t flag;
        uint64_t bit;
    } features[] = {{0x8, 0x10},   {0x4, 0x20},   {0x10, 0x40},
                    {0x40, 0x100}, {0x20, 0x200}, {0x80, 0x400}};
    int combinations = 0;
    for (uint32_t flags = 0; flags <= 0xFF; flags++) {
        // Flags without 0x1 cannot make the round trip: 0x80 alone, for instance, becomes modifier
        // 0, which reads back as 0.
        if (!(flags & 0x1))
            continue;
        // Bit 0x2 selects block size 2 instead of 1 and adds no bit of its own. For flags 0x43 the
        // result is 0x0800000000000102: size 2 plus 0x100 for 0x40.
        uint64_t expected = 0x0800000000000000ull | ((flags & 0x2) ? 2 : 1);
        for (const auto &f : features)
            if (flags & f.flag)
                expected |= f.bit;
        const uint64_t modifier = to_drm_modifiers(flags);
        EXPECT_EQ(modifier, expected) << std::hex << "flags 0x" << flags;
        EXPECT_EQ(drm_modifier_to_flags(modifier), flags) << std::hex << "flags 0x" << flags;
        combinations++;
    }
    // Half of the 256 values are odd. The count keeps the test from passing with combinations
    // skipped.
    EXPECT_EQ(combinations, 128);
}

TEST(OfflineMode, MinimalBlankingAt60ByDefault)
{
    drm_mode_modeinfo m;
    // The garbage fill exposes a field that the function leaves unwritten; hskew, vscan, type and
    // the tail of the name must all come back as 0.
    std::memset(&m, 0xAB, sizeof(m));
    generate_offline_mode(&m, 1920, 1080, 0);
    EXPECT_EQ(m.hdisplay, 1920);
    // Horizontal blanking is 8 + 4 + 4 pixels and vertical blanking 4 + 1 + 1 lines, which gives
    // totals of 1936 and 1086.
    EXPECT_EQ(m.hsync_start, 1928);
    EXPECT_EQ(m.hsync_end, 1932);
    EXPECT_EQ(m.htotal, 1936);
    EXPECT_EQ(m.hskew, 0);
    EXPECT_EQ(m.vdisplay, 1080);
    EXPECT_EQ(m.vsync_start, 1084);
    EXPECT_EQ(m.vsync_end, 1085);
    EXPECT_EQ(m.vtotal, 1086);
    EXPECT_EQ(m.vscan, 0);
    EXPECT_EQ(m.vrefresh, 60u);
    // 1936 x 1086 x 60 is 126149760 Hz, rounded up to whole kHz. The 60 comes from the refresh
    // argument of 0.
    EXPECT_EQ(m.clock, 126150u);
    EXPECT_EQ(m.flags, 1u);
    EXPECT_EQ(m.type, 0u);
    EXPECT_STREQ(m.name, "1920x1080@60-offline");
    for (size_t i = std::strlen(m.name); i < sizeof(m.name); i++)
        EXPECT_EQ(m.name[i], '\0');
}

TEST(OfflineMode, ClockRoundsUpAndDoesNotWrap)
{
    drm_mode_modeinfo m{};
    generate_offline_mode(&m, 1920, 1080, 30);
    EXPECT_EQ(m.clock, 63075u); // 63074880 Hz rounded up to kHz
    EXPECT_STREQ(m.name, "1920x1080@30-offline");

    // 8208 x 8198 x 120 is beyond 32 bits.
    generate_offline_mode(&m, 8192, 8192, 120);
    EXPECT_EQ(m.htotal, 8208);
    EXPECT_EQ(m.vtotal, 8198);
    // The product is 8074702080 Hz. Cut to 32 bits it would be 3779734784 Hz and give a plausible
    // but wrong clock of 3779735.
    EXPECT_EQ(m.clock, 8074703u);
}

TEST(OfflineMode, TimingsBeyondSixteenBitsLeaveAZeroMode)
{
    drm_mode_modeinfo m;
    std::memset(&m, 0xAB, sizeof(m));
    CaptureStdout();
    generate_offline_mode(&m, 65530, 1080, 60); // htotal would be 65546
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(out.empty());
    const drm_mode_modeinfo zero{};
    // A bytewise comparison works here because drm_mode_modeinfo has no padding between its
    // fields.
    EXPECT_EQ(std::memcmp(&m, &zero, sizeof(m)), 0);

    CaptureStdout();
    // The active height still fits in 16 bits; the 6 blanking lines take the total just one past
    // 65535, where a plain store would wrap to 0.
    generate_offline_mode(&m, 1920, 65530, 60); // vtotal would be 65536
    // The text is dropped, but the call is needed: gtest allows one stdout capture at a time, so
    // an open one would break the next CaptureStdout.
    GetCapturedStdout();
    EXPECT_EQ(std::memcmp(&m, &zero, sizeof(m)), 0);
}

drm_mode_modeinfo mode_1080p()
{
    drm_mode_modeinfo m{};
    // In kHz, and consistent with the totals: 148500000 / (2200 x 1125) is exactly 60 Hz. The
    // refresh figures in the tests below depend on this.
    m.clock = 148500;
    m.hdisplay = 1920;
    m.hsync_start = 2008;
    m.hsync_end = 2052;
    m.htotal = 2200;
    m.vdisplay = 1080;
    m.vsync_start = 1084;
    m.vsync_end = 1089;
    m.vtotal = 1125;
    m.vrefresh = 60;
    m.flags = 5;
    std::strcpy(m.name, "1920x1080");
    return m;
}

TEST(FrontPorch, LongerVerticalTotalLowersTheRefresh)
{
    const drm_mode_modeinfo m = mode_1080p();
    CaptureStdout();
    // The second argument is the new vertical total, not the porch length. The extension is 1350 -
    // 1125 = 225, and at an unchanged clock the refresh becomes 148500000 / (2200 x 1350) = 50.
    const drm_mode_modeinfo n = apply_new_vfp_to_mode(&m, 1350);
    EXPECT_EQ(GetCapturedStdout(),
              "apply_new_vfp_to_mode: new_mode.vrefres: 50 new_mode.clock=148500 extension=225");
    EXPECT_EQ(n.vtotal, 1350);
    // Both sync edges move by the whole extension, so the 5-line sync pulse and the 36-line back
    // porch keep their length and only the front porch grows, from 4 to 229 lines.
    EXPECT_EQ(n.vsync_start, 1084 + 225);
    EXPECT_EQ(n.vsync_end, 1089 + 225);
    EXPECT_EQ(n.vrefresh, 50u);
    EXPECT_EQ(n.clock, 148500u);
    EXPECT_EQ(n.htotal, 2200);
    EXPECT_EQ(n.hsync_start, 2008);
    EXPECT_EQ(n.vdisplay, 1080);
    EXPECT_EQ(n.flags, 5u);
    EXPECT_STREQ(n.name, "1920x1080");
}

TEST(FrontPorch, ShorterTotalAndZeroDivisor)
{
    const drm_mode_modeinfo m = mode_1080p();
    CaptureStdout();
    // The extension is signed: 1100 - 1125 = -25. The refresh is 148500000 / (2200 x 1100), about
    // 61.36, kept as 61.
    const drm_mode_modeinfo shorter = apply_new_vfp_to_mode(&m, 1100);
    EXPECT_EQ(GetCapturedStdout(),
              "apply_new_vfp_to_mode: new_mode.vrefres: 61 new_mode.clock=148500 extension=-25");
    EXPECT_EQ(shorter.vsync_start, 1059);
    EXPECT_EQ(shorter.vtotal, 1100);

    drm_mode_modeinfo no_h = m;
    // With htotal 0 the divisor htotal x vtotal is 0, and the refresh must come out as 0 instead
    // of the division being made.
    no_h.htotal = 0;
    CaptureStdout();
    EXPECT_EQ(apply_new_vfp_to_mode(&no_h, 1350).vrefresh, 0u);
    GetCapturedStdout();
}

TEST(FrontPorch, TotalsBeyondTheModeFieldsLeaveTheModeAsItWas)
{
    const drm_mode_modeinfo m = mode_1080p();
    // 65536 is the first total that no longer fits the 16-bit field. With 5 the extension is
    // -1120, which would put vsync_start at 1084 - 1120 = -36.
    for (const uint32_t vfp : {65536u, 70000u, 0xFFFFFFFFu, 5u /* vsync before line 0 */}) {
        CaptureStdout();
        const drm_mode_modeinfo n = apply_new_vfp_to_mode(&m, vfp);
        EXPECT_FALSE(GetCapturedStdout().empty());
        EXPECT_EQ(std::memcmp(&n, &m, sizeof(m)), 0) << vfp;
    }
}

// A property record as drmModeGetProperty gives it, with its entries.
struct FakeProperty {
    // Owns the array that prop.enums points into. The entries must not grow after construction,
    // and a copy of the struct would still point at the original's buffer.
    std::vector<drm_mode_property_enum> entries;
    drmModePropertyRes prop{};
    FakeProperty(const char *name, uint32_t flags,
                 std::initializer_list<std::pair<const char *, uint64_t>> list)
    {
        for (const auto &[entry, value] : list) {
            drm_mode_property_enum e{};
            e.value = value;
            // A 32-character name fills the field without a NUL.
            memcpy(e.name, entry, std::min(strlen(entry), sizeof(e.name)));
            entries.push_back(e);
        }
        // The last byte stays 0 from the initialiser of prop, so a property name is terminated
        // even when cut short, unlike the entry names above.
        strncpy(prop.name, name, sizeof(prop.name) - 1);
        prop.flags = flags;
        prop.count_enums = static_cast<int>(entries.size());
        // Taken only after the last push_back, since a growing vector moves its storage and would
        // leave an earlier pointer dangling.
        prop.enums = entries.empty() ? nullptr : entries.data();
    }
};

TEST(EnumValue, BitmaskEntriesGiveTheirBitAndEnumsTheirValue)
{
    FakeProperty rotation("rotation", DRM_MODE_PROP_BITMASK,
                          {{"rotate-0", 0}, {"rotate-90", 1}, {"rotate-180", 2}, {"reflect-y", 5}});
    // For a bitmask the entry's value is a bit number, so 1 gives 1 << 1 = 2 and reflect-y, at 5,
    // gives 0x20.
    EXPECT_EQ(property_get_enum_value(&rotation.prop, "rotate-90"), 2u);
    EXPECT_EQ(property_get_enum_value(&rotation.prop, "rotate-0"), 1u);
    EXPECT_EQ(property_get_enum_value(&rotation.prop, "reflect-y"), 0x20u);

    FakeProperty blend("pixel blend mode", DRM_MODE_PROP_ENUM,
                       {{"None", 7}, {"Pre-multiplied", 0}, {"Coverage", 1}, {"None", 9}});
    EXPECT_EQ(property_get_enum_value(&blend.prop, "None"), 7u); // the first match decides
    EXPECT_EQ(property_get_enum_value(&blend.prop, "Coverage"), 1u);

    const std::string long_name(32, 'n'); // fills the entry's name without a NUL
    FakeProperty wide("wide", DRM_MODE_PROP_ENUM, {{long_name.c_str(), 3}});
    // The comparison has to stop at the end of the name field; looking for a NUL there would run
    // on into the next entry or past the array.
    EXPECT_EQ(property_get_enum_value(&wide.prop, long_name.c_str()), 3u);
}

TEST(EnumValue, MissingEntriesAreReportedAsAllOnes)
{
    FakeProperty blend("pixel blend mode", DRM_MODE_PROP_ENUM, {{"Pre-multiplied", 0}});
    CaptureStdout();
    EXPECT_EQ(property_get_enum_value(&blend.prop, "None"), ZELVANDP_ENUM_NOT_FOUND);
    // A trailing space and, below, a mere prefix both miss, so names must match over their whole
    // length.
    EXPECT_EQ(property_get_enum_value(&blend.prop, "Pre-multiplied "), ZELVANDP_ENUM_NOT_FOUND);
    EXPECT_EQ(property_get_enum_value(&blend.prop, "Pre"), ZELVANDP_ENUM_NOT_FOUND);
    EXPECT_EQ(GetCapturedStdout(),
              "property_get_enum_value failed: prop pixel blend mode can't find corresponding "
              "value for enum None!\n"
              "property_get_enum_value failed: prop pixel blend mode can't find corresponding "
              "value for enum Pre-multiplied !\n"
              "property_get_enum_value failed: prop pixel blend mode can't find corresponding "
              "value for enum Pre!\n");

    // A range property has no entries and a null enums pointer. It is turned down for its type,
    // with a message of its own.
    FakeProperty alpha("alpha", DRM_MODE_PROP_RANGE, {});
    CaptureStdout();
    EXPECT_EQ(property_get_enum_value(&alpha.prop, "None"), ZELVANDP_ENUM_NOT_FOUND);
    EXPECT_EQ(GetCapturedStdout(),
              "property_get_enum_value failed: prop alpha is not enum type!\n");
}

TEST(EnumValue, BitmaskBitsBeyond63AreNotShifted)
{
    FakeProperty odd("odd", DRM_MODE_PROP_BITMASK, {{"high", 63}, {"beyond", 64}});
    // Bit 63 is the highest that a 64-bit value can hold. Shifting by 64 is undefined in C++, so
    // that entry must be reported as not found instead.
    EXPECT_EQ(property_get_enum_value(&odd.prop, "high"), uint64_t{1} << 63);
    CaptureStdout();
    EXPECT_EQ(property_get_enum_value(&odd.prop, "beyond"), ZELVANDP_ENUM_NOT_FOUND);
    EXPECT_NE(GetCapturedStdout().find("property_get_enum_value failed: prop odd"),
              std::string::npos);
}

} // namespace
