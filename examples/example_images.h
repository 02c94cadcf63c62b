// The pictures of the shipped example scenes, pixel by pixel, so that checks can
// compute what a composition of them must look like.
#pragma once

#include <cstddef>
#include <cstdint>

// R, G, B, A for RGB images; Y, U, V, 255 for YUV ones (8 bits each).
struct example_pixel {
    uint8_t c[4];
};

struct example_image {
    const char *name;   // file name
    const char *format; // fourcc text of the file's pixels: "AR24" (TGA) or "NV12" (qpr)
    uint32_t width;
    uint32_t height;
    example_pixel (*pixel)(uint32_t x, uint32_t y);
};

extern const example_image example_images[];
extern const size_t example_image_count;
// The image of that name, or null.
const example_image *find_example_image(const char *name);
