// The gamma reference: the display's degamma and gamma curves through its LUTs.
#include "zelvandp_test_common_gamma.h"

#include "report.h"
#include "zelvandp_buffer.h"
#include "zelvandp_color_lut.h"

#include <cstdlib>
#include <memory>

using namespace zelvandp::test_common;

// Looks up each component of a pixel in a 1024-entry table of the chosen transfer; the inverse and
// forward entry points differ only in the direction they pass. A linear transfer returns the pixel
// unchanged before any table is built. The table is built anew on each call and freed on return,
// and a failed build is logged and yields an all-zero pixel.
zelvandp_test_pixel zelvandp_test_common_gamma_core(zelvandp_test_pixel in, uint32_t gamma,
                                                    bool inv)
{
    if (gamma == ZELVANDP_DS_TRANSFER_LINEAR)
        return in;
    constexpr int kLutSize = 1024;
    const auto transfer = static_cast<ZelvanDPColorSpaceTransfer>(gamma);
    const std::unique_ptr<drm_color_lut, decltype(&std::free)> lut(
        inv ? zelvandp_generate_igamma_lut(transfer, kLutSize)
            : zelvandp_generate_fgamma_lut(transfer, kLutSize),
        &std::free);
    if (!lut) {
        report::error("generate %s lut failed.\n", inv ? "igamma" : "fgamma");
        return {};
    }
    const drm_color_lut *t = lut.get();
    zelvandp_test_pixel out{};
    // The mask keeps the index inside the table: 1023 reads the last entry, 1024 wraps to entry 0.
    out.comp[0] = uint16_t(drm_color_lut_extract(t[in.comp[0] & 1023].red, 10));
    out.comp[1] = uint16_t(drm_color_lut_extract(t[in.comp[1] & 1023].green, 10));
    out.comp[2] = uint16_t(drm_color_lut_extract(t[in.comp[2] & 1023].blue, 10));
    return out;
}

zelvandp_test_pixel zelvandp_test_common_inverse_gamma(zelvandp_test_pixel in, uint32_t gamma)
{
    return zelvandp_test_common_gamma_core(in, gamma, true);
}

zelvandp_test_pixel zelvandp_test_common_forward_gamma(zelvandp_test_pixel in, uint32_t gamma)
{
    return zelvandp_test_common_gamma_core(in, gamma, false);
}
