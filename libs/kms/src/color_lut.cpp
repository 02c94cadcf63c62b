// Degamma and gamma LUTs for the supported transfer functions.
#include "zelvandp_color_lut.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{

using Curve = double (*)(double);

// Inverse curves: encoded x to linear.
double srgb_degamma(double x)
{
    // The two branches meet at the threshold: 0.03928 gives about 0.00304 on the line and on the
    // power curve alike, so the table has no step there.
    return x < 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}
double bt709_degamma(double x)
{
    return x < 0.081 ? x / 4.5 : std::pow((x + 0.099) / 1.099, 2.2);
}
double pow22_degamma(double x)
{
    return std::pow(x, 2.2);
}
double pow26_degamma(double x)
{
    return std::pow(x, 2.6);
}
double pow28_degamma(double x)
{
    return std::pow(x, 2.8);
}

// Forward curves: linear to encoded x.
double srgb_gamma(double x)
{
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
}
double bt709_gamma(double x)
{
    return x < 0.018 ? 4.5 * x : 1.099 * std::pow(x, 0.45) - 0.099;
}
double pow22_gamma(double x)
{
    return std::pow(x, 1 / 2.2);
}
double pow26_gamma(double x)
{
    return std::pow(x, 1 / 2.6);
}
double pow28_gamma(double x)
{
    return std::pow(x, 1 / 2.8);
}

// Ties one transfer function to both directions of its curve, so the igamma and fgamma generators
// share a single lookup.
struct Curves {
    ZelvanDPColorSpaceTransfer transfer;
    Curve degamma;
    Curve gamma;
};
// A new transfer function needs one row here. A value without a row makes both generators print a
// message and return null.
constexpr Curves kCurves[] = {
    {ZELVANDP_DS_TRANSFER_SRGB, srgb_degamma, srgb_gamma},
    {ZELVANDP_DS_TRANSFER_SMPTE_170M, bt709_degamma, bt709_gamma},
    {ZELVANDP_DS_TRANSFER_GAMMA2_2, pow22_degamma, pow22_gamma},
    {ZELVANDP_DS_TRANSFER_GAMMA2_6, pow26_degamma, pow26_gamma},
    {ZELVANDP_DS_TRANSFER_GAMMA2_8, pow28_degamma, pow28_gamma},
};

const Curves *find_curves(ZelvanDPColorSpaceTransfer transfer)
{
    for (const auto &c : kCurves)
        if (c.transfer == transfer)
            return &c;
    return nullptr;
}

// Samples the curve at i / lut_size and writes the same 16-bit value to red, green and blue. Four
// entries of the 2.2 degamma sample 0, 0.25, 0.5 and 0.75; the third is 0.2176 * 65535, cut to
// 14262. The table comes from calloc, so its owner releases it with free.
drm_color_lut *generate_lut(Curve curve, int lut_size)
{
    auto *lut =
        static_cast<drm_color_lut *>(calloc(static_cast<size_t>(lut_size), sizeof(drm_color_lut)));
    if (!lut)
        return nullptr;
    for (int i = 0; i < lut_size; i++) {
        // The last entry stays below full scale: x never reaches 1.
        const double x = static_cast<double>(i) / lut_size;
        // The clamp must come before the cast, because converting a double outside the range of
        // uint16_t is undefined.
        const double v = std::clamp(curve(x) * 65535.0, 0.0, 65535.0);
        const auto value = static_cast<uint16_t>(v);
        lut[i].red = lut[i].green = lut[i].blue = value;
    }
    return lut;
}

} // namespace

drm_color_lut *zelvandp_generate_igamma_lut(ZelvanDPColorSpaceTransfer gamma, int lut_size)
{
    const Curves *c = find_curves(gamma);
    if (!c) {
        printf("%s: unsupported gamma: %d.\n", __func__, static_cast<int>(gamma));
        return nullptr;
    }
    // A zero or negative size gives null without a message, unlike an unsupported transfer
    // function.
    return lut_size > 0 ? generate_lut(c->degamma, lut_size) : nullptr;
}

drm_color_lut *zelvandp_generate_fgamma_lut(ZelvanDPColorSpaceTransfer gamma, int lut_size)
{
    const Curves *c = find_curves(gamma);
    if (!c) {
        printf("%s: unsupported forward gamma: %d.\n", __func__, static_cast<int>(gamma));
        return nullptr;
    }
    return lut_size > 0 ? generate_lut(c->gamma, lut_size) : nullptr;
}

// Rounds a 16-bit value to the nearest one of bit_precision bits by adding half a step before the
// shift. At 8 bits, 0x8080 becomes (0x8080 + 0x80) >> 8 = 0x81.
uint32_t drm_color_lut_extract(uint32_t user_input, uint32_t bit_precision)
{
    // Nothing is dropped at 16 bits or more. Returning here also keeps both shift counts below
    // from going under zero.
    if (bit_precision >= 16)
        return std::min<uint32_t>(user_input, 0xFFFF);
    if (bit_precision == 0)
        return 0;
    const uint32_t shift = 16 - bit_precision;
    const uint32_t max = 0xFFFFu >> shift;
    // The sum is 64 bits wide so a large input cannot wrap, and the result may pass the maximum:
    // 0xFFFF at 8 bits rounds to 0x100, which the last line limits to 0xFF.
    const uint64_t rounded =
        (uint64_t{user_input} + (uint64_t{1} << (15 - bit_precision))) >> shift;
    return static_cast<uint32_t>(std::min<uint64_t>(rounded, max));
}
