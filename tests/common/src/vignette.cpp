// Vignette layers drawn through the pixel access.
#include "zelvandp_test_common_vignette.h"

#include "zelvandp_test_common_buffers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{

// Alpha of one circle at distance d from its centre (1023 when disabled).
double circle_alpha(int64_t dx, int64_t dy, int radius, int strength)
{
    // A disabled circle returns the largest alpha, so the minimum taken by the caller lets the
    // other circle decide.
    if (radius <= 0)
        return 1023.0;
    const double d = std::sqrt(double(dx * dx + dy * dy));
    if (d <= radius)
        return 0.0;
    // With radius 100 and strength 50, distance 125 gives 25 * 1023 / 50 + 0.5 = 512. The outer
    // edge gives 1023.5, cut to 1023 by the caller's cast. A strength of 0 or less never divides,
    // as such distances have returned by now.
    if (d <= double(radius) + strength)
        return (d - radius) * 1023.0 / strength + 0.5;
    return 1023.0;
}

} // namespace

int zelvandp_test_common_dual_global_vignette(const zelvandp_allocator *alloc, zelvandp_buffer *buf,
                                              zelvandp_rect_t r, const int *ox, const int *oy,
                                              const int *radius, const int *strength)
{
    zelvandp_test_buffer *tbuf = zelvandp_test_common_map(alloc, buf);
    if (!tbuf)
        return -1;
    // The region comes from scene files: only its part inside the buffer is drawn.
    const int64_t x0 = std::max<int64_t>(r.x, 0);
    const int64_t y0 = std::max<int64_t>(r.y, 0);
    // The sum is made in 64 bits, so x + w cannot overflow; a region outside the buffer leaves no
    // iterations.
    const int64_t x1 = std::min<int64_t>(int64_t(r.x) + r.w, buf->width);
    const int64_t y1 = std::min<int64_t>(int64_t(r.y) + r.h, buf->height);
    for (int64_t x = x0; x < x1; ++x)
        for (int64_t y = y0; y < y1; ++y) {
            // The lower alpha wins, so a pixel inside either enabled circle gets 0.
            const double a = std::min(circle_alpha(x - ox[0], y - oy[0], radius[0], strength[0]),
                                      circle_alpha(x - ox[1], y - oy[1], radius[1], strength[1]));
            const zelvandp_test_pixel p = {{0, 0, 0, uint16_t(a)}};
            zelvandp_pixel_access_set_pixel(tbuf, uint32_t(x), uint32_t(y), p);
        }
    zelvandp_test_common_unmap(alloc, tbuf);
    return 0;
}

int zelvandp_test_common_global_vignette(const zelvandp_allocator *alloc, zelvandp_buffer *buf,
                                         zelvandp_rect_t r, int ox, int oy, int radius,
                                         int strength)
{
    // Radius -1 disables the second circle, so its 1023 leaves the first one's stored alpha
    // unchanged.
    const int oxs[2] = {ox, -1}, oys[2] = {oy, -1}, radii[2] = {radius, -1},
              strengths[2] = {strength, -1};
    return zelvandp_test_common_dual_global_vignette(alloc, buf, r, oxs, oys, radii, strengths);
}
