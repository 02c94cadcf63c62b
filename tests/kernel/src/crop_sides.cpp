#include "crop_sides.h"

#include <algorithm>
#include <cstdio>

uint8_t get_next_side(uint8_t crop_sides, bool combine_sides)
{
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
        used = n < 0 ? used : std::min(maxlen - 1, used + static_cast<size_t>(n));
    }
}
