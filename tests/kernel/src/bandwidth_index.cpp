/*
 * Finds the mode with the highest pixel rate in one pass.
 */
#include <cstdint>

#include "bandwidth.h"

size_t zelvandp_highest_bandwidth_index(const drm_mode_modeinfo *modes, size_t n)
{
    uint64_t best = 0;
    size_t best_index = 0;
    for (size_t i = 0; i < n; ++i) {
        // Widening the first factor makes the whole product 64-bit.
        const uint64_t bandwidth =
            uint64_t{modes[i].hdisplay} * modes[i].vdisplay * modes[i].vrefresh;
        if (bandwidth > best) {
            best = bandwidth;
            best_index = i;
        }
    }
    return best_index;
}
