// The example pictures: smooth gradients and flat quadrants, so that scaled and
// converted layers have large areas whose expected colour is exact.
#include "example_images.h"

#include <cstring>

namespace
{

// Red ramps along the columns and green along the rows. The divisors are the last coordinates of
// the 640x480 picture, so column 639 reaches exactly 255. Division truncates: x = 320 gives 81600
// / 639 = 127.
example_pixel sky(uint32_t x, uint32_t y)
{
    return {{uint8_t(x * 255 / 639), uint8_t(y * 255 / 479), 128, 255}};
}

// Four flat quadrants.
example_pixel quadrants(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const example_pixel (&q)[4])
{
    // The lower half adds 2 and the right half adds 1, so q runs top left, top right, bottom left,
    // bottom right. In a 128x96 picture, (70, 10) picks q[1] and (70, 60) picks q[3].
    return q[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
}

example_pixel badge(uint32_t x, uint32_t y)
{
    static const example_pixel q[4] = {{{255, 0, 0, 255}}, {{0, 255, 0, 255}},
                                       {{0, 0, 255, 255}}, {{255, 255, 0, 255}}};
    return quadrants(x, y, 128, 96, q);
}

example_pixel tile(uint32_t x, uint32_t y)
{
    static const example_pixel q[4] = {{{200, 40, 40, 255}}, {{40, 200, 40, 255}},
                                       {{40, 40, 200, 255}}, {{230, 230, 230, 255}}};
    return quadrants(x, y, 64, 48, q);
}

example_pixel glass(uint32_t, uint32_t)
{
    return {{255, 255, 255, 255}};
}

// Y, U, V: a grey, a blueish, a reddish and a dark quadrant.
example_pixel video(uint32_t x, uint32_t y)
{
    static const example_pixel q[4] = {{{128, 128, 128, 255}}, {{100, 180, 110, 255}},
                                       {{120, 90, 190, 255}}, {{40, 128, 128, 255}}};
    return quadrants(x, y, 160, 120, q);
}

example_pixel left_eye(uint32_t x, uint32_t y)
{
    return {{uint8_t(x * 255 / 319), 64, uint8_t(y * 255 / 239), 255}};
}

example_pixel second_screen(uint32_t x, uint32_t y)
{
    // The product and quotient come before the subtraction, so blue falls from 255 in the top row
    // to 0 in row 479.
    return {{32, uint8_t(x * 255 / 639), uint8_t(255 - y * 255 / 479), 255}};
}

} // namespace

// The pixel functions repeat these sizes as constants, so a size changed here must be changed
// there too, or the ramps and quadrant edges no longer fit.
const example_image example_images[] = {
    {"sky.tga", "AR24", 640, 480, sky},
    {"video.qpr", "NV12", 160, 120, video},
    {"badge.tga", "AR24", 128, 96, badge},
    {"tile.tga", "AR24", 64, 48, tile},
    {"glass.tga", "AR24", 160, 120, glass},
    {"eye.tga", "AR24", 320, 240, left_eye},
    {"second.tga", "AR24", 640, 480, second_screen},
};
const size_t example_image_count = sizeof(example_images) / sizeof(example_images[0]);

const example_image *find_example_image(const char *name)
{
    for (const auto &img : example_images)
        if (strcmp(img.name, name) == 0)
            return &img;
    return nullptr;
}
