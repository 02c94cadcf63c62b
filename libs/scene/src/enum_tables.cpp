// Scene keyword tables. Row order matters: lookups take the first match.
#include "zelvandp_enum.h"

#include <cstdio>
#include <iterator>
#include <string_view>

namespace
{

constexpr enum_value enum_blending_vals[] = {
    {"none", 0},
    {"premult", 1},
    {"coverage", 2},
};

// The flips are single bits above the rotation values, so a rotation and a flip combine without
// loss: "r90|flip_h" is 1 ^ 4 = 5.
constexpr enum_value enum_transform_vals[] = {
    {"r0", 0}, {"r90", 1}, {"r180", 2}, {"r270", 3}, {"flip_h", 4}, {"flip_v", 8},
};

// ZelvanDPColorSpaceTransfer values.
constexpr enum_value enum_gamma_vals[] = {
    {"LINEAR", 0},
    {"SDR", 2},
    {"sRGB", 1},
    {"ST2084", 6},
};

// ZelvanDPColorSpace values.
constexpr enum_value enum_gamut_vals[] = {
    {"BT709", 8},
    {"BT601", 0},
    {"BT2020", 10},
    {"DCI_P3", 9},
};

// Overlay indexes, shared by every product.
constexpr enum_value enum_kx4_ovl_vals[] = {
    {"unknown", -1},      {"unsupported", -2},    {"Rich-1", 0},        {"Simple-1", 1},
    {"Rich-2", 2},        {"Simple-2", 3},        {"Slave.Rich-1", 4},  {"Slave.Simple-1", 5},
    {"Slave.Rich-2", 6},  {"Slave.Simple-2", 7},  {"Master.Rich-1", 0}, {"Master.Simple-1", 1},
    {"Master.Rich-2", 2}, {"Master.Simple-2", 3}, {"Atu0-vp0", 0},      {"Atu1-vp0", 2},
    {"Atu2-vp0", 4},      {"Atu3-vp0", 6},        {"Atu0-vp1", 16},     {"Atu1-vp1", 17},
    {"Atu2-vp1", 18},     {"Atu3-vp1", 19},
};
static_assert(std::size(enum_kx4_ovl_vals) == 22);

// These keywords are also names of overlay tables in `enum_descriptors`, so the text found for a
// product value can serve as the `type` of an overlay lookup. Keep both spellings in step.
constexpr enum_value enum_product_id_vals[] = {
    {"kx4", 0x71}, {"kx1", 0x32}, {"kx5", 0x72}, {"kx2", 0x52}, {"kx3", 0x60},
};

// zelvandp_hdr_eotf values.
constexpr enum_value enum_hdr_eotf_vals[] = {
    {"none", 0},
    {"hlg", 2},
    {"st2084", 1},
};

constexpr enum_value enum_display_id_vals[] = {
    {"unknown", -1},
    {"display-0", 0},
    {"display-1", 1},
};

constexpr enum_value enum_viewport_id_vals[] = {
    {"none", -1},
    {"viewport_0", 0},
    {"viewport_1", 1},
};

constexpr enum_value enum_vp_id_vals[] = {
    {"vp_0", 0},
    {"vp_1", 1},
};

// Taking the array by reference lets the compiler deduce its length, so a table's row count
// follows its initialiser.
template <size_t N> constexpr unsigned int rows(const enum_value (&)[N])
{
    return N;
}

// The second field is a default value, not a row index: 8 in the gamut tables is "BT709", their
// first row. Several names may share one set of rows.
constexpr enum_descriptor enum_descriptors[] = {
    {"blending", 0, rows(enum_blending_vals), enum_blending_vals},
    {"transform", 0, rows(enum_transform_vals), enum_transform_vals},
    {"dst_gamma", 0, rows(enum_gamma_vals), enum_gamma_vals},
    {"dst_gamut", 8, rows(enum_gamut_vals), enum_gamut_vals},
    {"gamma", 0, rows(enum_gamma_vals), enum_gamma_vals},
    {"gamut", 8, rows(enum_gamut_vals), enum_gamut_vals},
    {"kx4", -1, rows(enum_kx4_ovl_vals), enum_kx4_ovl_vals},
    {"kx1", -1, rows(enum_kx4_ovl_vals), enum_kx4_ovl_vals},
    {"kx5", -1, rows(enum_kx4_ovl_vals), enum_kx4_ovl_vals},
    {"kx3", -1, rows(enum_kx4_ovl_vals), enum_kx4_ovl_vals},
    {"kx2", -1, rows(enum_kx4_ovl_vals), enum_kx4_ovl_vals},
    {"product_id", 0x71, rows(enum_product_id_vals), enum_product_id_vals},
    {"eotf", 0, rows(enum_hdr_eotf_vals), enum_hdr_eotf_vals},
    {"display_id", -1, rows(enum_display_id_vals), enum_display_id_vals},
    {"viewport_id", -1, rows(enum_viewport_id_vals), enum_viewport_id_vals},
    {"vp_id", 0, rows(enum_vp_id_vals), enum_vp_id_vals},
};
static_assert(std::size(enum_descriptors) == 16);

// A null name (a product without a table, say) is an unknown name.
const enum_descriptor *find_descriptor(const char *type)
{
    if (type) {
        // Table names must match in full, unlike the keywords inside a table.
        for (const auto &d : enum_descriptors)
            if (std::string_view(d.name) == type)
                return &d;
    }
    printf("Invalid enum name \"%s\"\n", type ? type : "(null)");
    return nullptr;
}

// The first row of which `token` is a prefix; an empty token matches the first row.
const enum_value *match_token(const enum_descriptor &d, std::string_view token)
{
    // `substr` stops at the keyword's end, so a token longer than the keyword compares unequal.
    // Case counts and order decides: in the gamma table "S" finds "SDR", and in an overlay table
    // "Slave" finds "Slave.Rich-1", value 4.
    for (unsigned int i = 0; i < d.n_vals; i++)
        if (std::string_view(d.values[i].str).substr(0, token.size()) == token)
            return &d.values[i];
    return nullptr;
}

} // namespace

// Exclusive or makes a repeated token cancel itself: "flip_h|flip_h" gives 4 ^ 4 = 0. Negative
// values such as the overlay tables' -1 and -2 have many bits set, so joining them with other
// tokens gives no useful number.
int zelvandp_enum_str_to_value(const char *type, const char *str)
{
    const enum_descriptor *d = find_descriptor(type);
    if (!d)
        return 0;
    if (!str)
        return d->default_value;

    std::string_view text(str);
    int value = 0;
    // Only a wholly empty text skips the loop. An empty token before or between bars still takes
    // the first row: "r90||flip_h" stays 5 because "r0" is 0, but "|BT601" gives 8 from "BT709".
    while (!text.empty()) {
        const size_t bar = text.find('|');
        // Without a bar, `bar` is `npos` and `substr` takes the rest of the text.
        const std::string_view token = text.substr(0, bar);
        const enum_value *row = match_token(*d, token);
        if (!row) {
            printf("Unknown value for \"%s\": \"%.*s\"\n", d->name, static_cast<int>(token.size()),
                   token.data());
            // One unknown token discards whatever the earlier tokens had combined.
            return d->default_value;
        }
        value ^= row->val;
        if (bar == std::string_view::npos)
            break;
        text.remove_prefix(bar + 1); // a trailing bar leaves nothing, ending the text
    }
    return value;
}

// Looks for one row with exactly this value, so a combined value such as 5 in "transform" gives
// null. Where rows share a value the first wins: 0 in "kx4" gives "Rich-1", not "Master.Rich-1" or
// "Atu0-vp0".
const char *zelvandp_enum_value_to_str(const char *type, int value)
{
    const enum_descriptor *d = find_descriptor(type);
    if (!d)
        return nullptr;
    for (unsigned int i = 0; i < d->n_vals; i++)
        if (d->values[i].val == value)
            return d->values[i].str;
    return nullptr;
}
