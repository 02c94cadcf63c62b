// Scene keyword tables: prefix matching, exclusive-or combination and reverse lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelvandp_enum.h"

namespace
{

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks the two lookups over the named keyword tables, from text to value and from value back to
// text. Text is cut at the bars, each token takes the first row whose keyword starts with it, and
// the row values are combined by exclusive-or; the reverse lookup gives the first row holding
// exactly the value asked for. Bad tokens and bad table names are reported on standard output, so
// the tests that check those messages capture it around the calls. The last test reads tables back
// keyword by keyword, while the earlier ones pin the matching rules with chosen texts.
struct TextCase {
    const char *type;
    const char *text;
    int value;
};

// Exclusive-or makes a repeated token cancel itself: r90|flip_h is 1 ^ 4 = 5, while r180|r90|r90
// is 2 ^ 1 ^ 1 = 2. Where a prefix fits several rows the table order decides, so moving a row can
// change what a short text means: "flip" gives 4 because flip_h stands before flip_v.
TEST(EnumStrToValue, PrefixesAndExclusiveOr)
{
    const TextCase cases[] = {
        {"transform", "r90|flip_h", 5},
        {"transform", "flip_h|flip_v", 12},
        {"transform", "r90|r90", 0},
        {"transform", "r2", 3}, // "r270" is the first row starting with r2
        {"transform", "r1", 2},
        {"transform", "flip", 4},
        {"transform", "r90|", 1}, // a trailing bar adds no token
        {"transform", "r180|r90|r90", 2},
        {"dst_gamma", "S", 2}, // "SDR" precedes "sRGB" and "ST2084"
        {"dst_gamma", "ST", 6},
        {"dst_gamma", "s", 1},
        {"gamma", "LINEAR", 0},
        {"gamut", "BT2", 10},
        {"dst_gamut", "DCI", 9},
        {"kx4", "Atu2", 4}, // "Atu2-vp0"
        {"kx4", "Master", 0},
        {"kx4", "|Rich-2", -3}, // the empty token matches "unknown" (-1), then XOR 2
        {"kx4", "Atu3-vp1", 19},
        {"kx2", "Slave.Simple-2", 7},
        {"kx1", "unsupported", -2},
        {"product_id", "kx3", 0x60},
        {"eotf", "h", 2},
        {"eotf", "st", 1},
        {"display_id", "display-1", 1},
        {"viewport_id", "viewport_0", 0},
        {"vp_id", "vp_1", 1},
        {"blending", "premult", 1},
        {"blending", "c", 2},
        {"kx4", "||Rich-2", 2}, // two empty tokens on "unknown" (-1) cancel out
    };
    for (const auto &c : cases)
        EXPECT_EQ(zelvandp_enum_str_to_value(c.type, c.text), c.value)
            << c.type << ": \"" << c.text << "\"";
}

// A token may be shorter than the keyword it selects but not longer, so r900 does not match r90.
TEST(EnumStrToValue, MatchingIsCaseSensitiveAndPrefixOnly)
{
    // Output from the failed lookups is swallowed here, not compared. The capture must still be
    // ended, as GoogleTest allows only one stdout capture at a time.
    CaptureStdout();
    EXPECT_EQ(zelvandp_enum_str_to_value("transform", "R90"), 0);
    EXPECT_EQ(zelvandp_enum_str_to_value("transform", "r900"), 0);
    EXPECT_EQ(zelvandp_enum_str_to_value("dst_gamut", "bt709"), 8); // default
    GetCapturedStdout();
}

TEST(EnumStrToValue, NullTextGivesDefaultAndEmptyGivesZero)
{
    // The defaults differ between tables and need not be 0: gamut falls back to 8, the value of
    // BT709, and product_id to 0x71, that of kx4.
    const struct {
        const char *type;
        int default_value;
    } defaults[] = {
        {"blending", 0}, {"transform", 0},   {"dst_gamma", 0},    {"dst_gamut", 8},
        {"gamma", 0},    {"gamut", 8},       {"kx4", -1},         {"kx1", -1},
        {"kx5", -1},     {"kx3", -1},        {"kx2", -1},         {"product_id", 0x71},
        {"eotf", 0},     {"display_id", -1}, {"viewport_id", -1}, {"vp_id", 0},
    };
    // Null asks for the default, while a text without tokens leaves the exclusive-or at 0, so
    // gamut gives 8 for the one and 0 for the other.
    for (const auto &d : defaults) {
        EXPECT_EQ(zelvandp_enum_str_to_value(d.type, nullptr), d.default_value) << d.type;
        EXPECT_EQ(zelvandp_enum_str_to_value(d.type, ""), 0) << d.type;
    }
}

// One unknown token discards the whole result: premult alone gives 1, yet premult|xyz gives the
// default 0.
TEST(EnumStrToValue, UnknownTokenPrintsAndGivesTheDefault)
{
    CaptureStdout();
    EXPECT_EQ(zelvandp_enum_str_to_value("blending", "premult|xyz"), 0);
    EXPECT_EQ(GetCapturedStdout(), "Unknown value for \"blending\": \"xyz\"\n");

    CaptureStdout();
    // The 8 is the default, not a combination of the good tokens, which would be 8 ^ 10 = 2.
    EXPECT_EQ(zelvandp_enum_str_to_value("dst_gamut", "BT709|nope|BT2020"), 8);
    EXPECT_EQ(GetCapturedStdout(), "Unknown value for \"dst_gamut\": \"nope\"\n");
}

// Without a table there is no default to fall back on, so the text lookup gives 0 and the reverse
// one null. A valid keyword such as r0 also gives 0, so only the message tells the two apart.
TEST(EnumStrToValue, UnknownOrMissingTableName)
{
    CaptureStdout();
    EXPECT_EQ(zelvandp_enum_str_to_value("kx9", "Rich-1"), 0);
    EXPECT_EQ(GetCapturedStdout(), "Invalid enum name \"kx9\"\n");

    CaptureStdout();
    EXPECT_EQ(zelvandp_enum_str_to_value("Transform", "r90"), 0); // exact name only
    EXPECT_EQ(zelvandp_enum_str_to_value("trans", "r90"), 0);
    GetCapturedStdout();

    // A product the id table lacks yields no table name at all.
    CaptureStdout();
    EXPECT_EQ(zelvandp_enum_str_to_value(nullptr, "Rich-1"), 0);
    EXPECT_EQ(zelvandp_enum_value_to_str(nullptr, 0), nullptr);
    // Each direction prints its own line for the null name, hence two lines in one capture.
    EXPECT_EQ(GetCapturedStdout(), "Invalid enum name \"(null)\"\nInvalid enum name \"(null)\"\n");
}

// Keywords can share a value, so row order decides which name comes back: in kx4, Atu2-vp0 is also
// 4, yet Slave.Rich-1 is returned. A value parsed from one keyword may therefore read back as
// another.
TEST(EnumValueToStr, FirstRowWithTheValue)
{
    EXPECT_STREQ(zelvandp_enum_value_to_str("kx4", 0), "Rich-1");
    EXPECT_STREQ(zelvandp_enum_value_to_str("kx4", 4), "Slave.Rich-1");
    EXPECT_STREQ(zelvandp_enum_value_to_str("kx5", 16), "Atu0-vp1");
    EXPECT_STREQ(zelvandp_enum_value_to_str("product_id", 0x71), "kx4");
    EXPECT_STREQ(zelvandp_enum_value_to_str("product_id", 0x52), "kx2");
    EXPECT_STREQ(zelvandp_enum_value_to_str("dst_gamma", 1), "sRGB");
    EXPECT_STREQ(zelvandp_enum_value_to_str("eotf", 1), "st2084");
    EXPECT_STREQ(zelvandp_enum_value_to_str("viewport_id", -1), "none");
    // 5 is r90 and flip_h combined, but the lookup compares whole row values and does not split
    // them into tokens, so it finds nothing.
    EXPECT_EQ(zelvandp_enum_value_to_str("transform", 5), nullptr);
    EXPECT_EQ(zelvandp_enum_value_to_str("product_id", 0x20), nullptr);

    CaptureStdout();
    EXPECT_EQ(zelvandp_enum_value_to_str("nothing", 0), nullptr);
    EXPECT_EQ(GetCapturedStdout(), "Invalid enum name \"nothing\"\n");
}

// Each table, row by row: the full keyword gives its value.
TEST(EnumTables, EveryRowReadsBack)
{
    // Values repeat within a table, as Rich-1, Master.Rich-1 and Atu0-vp0 are all 0 in kx3, so
    // rows are checked only from text to value.
    const struct {
        const char *type;
        std::vector<std::pair<const char *, int>> rows;
    } tables[] = {
        {"blending", {{"none", 0}, {"premult", 1}, {"coverage", 2}}},
        {"transform",
         {{"r0", 0}, {"r90", 1}, {"r180", 2}, {"r270", 3}, {"flip_h", 4}, {"flip_v", 8}}},
        {"dst_gamma", {{"LINEAR", 0}, {"SDR", 2}, {"sRGB", 1}, {"ST2084", 6}}},
        {"gamut", {{"BT709", 8}, {"BT601", 0}, {"BT2020", 10}, {"DCI_P3", 9}}},
        {"kx3", {{"unknown", -1},       {"unsupported", -2},    {"Rich-1", 0},
                 {"Simple-1", 1},       {"Rich-2", 2},          {"Simple-2", 3},
                 {"Slave.Rich-1", 4},   {"Slave.Simple-1", 5},  {"Slave.Rich-2", 6},
                 {"Slave.Simple-2", 7}, {"Master.Rich-1", 0},   {"Master.Simple-1", 1},
                 {"Master.Rich-2", 2},  {"Master.Simple-2", 3}, {"Atu0-vp0", 0},
                 {"Atu1-vp0", 2},       {"Atu2-vp0", 4},        {"Atu3-vp0", 6},
                 {"Atu0-vp1", 16},      {"Atu1-vp1", 17},       {"Atu2-vp1", 18},
                 {"Atu3-vp1", 19}}},
        {"product_id", {{"kx4", 0x71}, {"kx1", 0x32}, {"kx5", 0x72}, {"kx2", 0x52}, {"kx3", 0x60}}},
        {"eotf", {{"none", 0}, {"hlg", 2}, {"st2084", 1}}},
        {"display_id", {{"unknown", -1}, {"display-0", 0}, {"display-1", 1}}},
        {"viewport_id", {{"none", -1}, {"viewport_0", 0}, {"viewport_1", 1}}},
        {"vp_id", {{"vp_0", 0}, {"vp_1", 1}}},
    };
    // A full keyword still goes through prefix matching, so it reads back only while no earlier
    // row with another value starts with the same text.
    for (const auto &t : tables)
        for (const auto &[keyword, value] : t.rows)
            EXPECT_EQ(zelvandp_enum_str_to_value(t.type, keyword), value)
                << t.type << ": " << keyword;
}

} // namespace
