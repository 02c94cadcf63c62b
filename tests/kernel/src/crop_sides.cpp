/*
 * Steps through crop side masks, names them, and maps a span into the cropped picture.
 */
#include "crop_sides.h"

#include <algorithm>
#include <cstdio>

uint8_t get_next_side(uint8_t crop_sides, bool combine_sides)
{
    // Both sequences end by reaching 16, from 8 * 2 or 15 + 1, which the mask turns into 0.
    return static_cast<uint8_t>((combine_sides ? crop_sides + 1 : crop_sides * 2) & 15);
}

void get_crop_string(char *buffer, size_t maxlen, uint8_t crop_sides)
{
    static const char *const names[4] = {"TOP | ", "LEFT | ", "BOTTOM | ", "RIGHT | "};
    if (maxlen == 0)
        return;
    buffer[0] = '\0';
    size_t used = 0;
    for (int bit = 0; bit < 4; ++bit) {
        if (!(crop_sides & (1u << bit)) || used + 1 >= maxlen)
            continue;
        const int n = snprintf(buffer + used, maxlen - used, "%s", names[bit]);
        // A truncated snprintf returns the untruncated length, hence the clamp.
        used = n < 0 ? used : std::min(maxlen - 1, used + static_cast<size_t>(n));
    }
}

void crop_expected_span(uint32_t rect_start, uint32_t rect_len, uint32_t crop_start,
                        uint32_t total, uint32_t *start, uint32_t *len)
{
    // Signed arithmetic handles deep crops: start 16, length 32, crop 20 give 0 and 28.
    const int64_t first = std::max<int64_t>(0, int64_t{rect_start} - crop_start);
    const int64_t end = std::min<int64_t>(int64_t{rect_start} + rect_len - crop_start, total);
    *start = static_cast<uint32_t>(first);
    *len = end > first ? static_cast<uint32_t>(end - first) : 0;
}
