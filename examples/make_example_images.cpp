// Writes the images of the shipped example scenes into a directory. Runs where the
// DMA heaps are (a board, or the simulated one): the images go through the same
// allocator and image writer as everything else.
#include "dma_heap_allocator.h"
#include "example_images.h"
#include "image_parser.h"
#include "zelvandp_pixel_format.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Takes one picture through allocate, map, fill, unmap, write and free. Returns the writer's
// result, or -1 when there is no mapped buffer to fill.
int write_image(image_parser *parser, const zelvandp_allocator *a, const example_image &img,
                const std::string &dir)
{
    zelvandp_buffer b = {};
    // Zero is a valid descriptor and the allocator's free closes any fd that is not negative, so
    // planes without a buffer must hold -1.
    for (auto &p : b.planes)
        p.fd = -1;
    buffer_init(&b, img.width, img.height, zelvandp_pixel_format_str_to_value(img.format), 0);
    // The 64 is the pitch alignment. A row may therefore take more bytes than its pixels need,
    // which is why the loops below step by pitch and not by width.
    if (a->alloc(a, &b, 64) != 0 || a->mmap(a, &b) != 0) {
        fprintf(stderr, "%s: cannot allocate %ux%u %s\n", img.name, img.width, img.height,
                img.format);
        return -1;
    }
    const bool yuv = strcmp(img.format, "NV12") == 0;
    auto *y = static_cast<uint8_t *>(b.planes[0].vaddr) + b.planes[0].offset;
    for (uint32_t row = 0; row < img.height; row++) {
        for (uint32_t col = 0; col < img.width; col++) {
            const example_pixel p = img.pixel(col, row);
            if (yuv) {
                y[row * b.planes[0].pitch + col] = p.c[0];
            } else {
                uint8_t *px = y + row * b.planes[0].pitch + col * 4;
                // "AR24": little-endian A8R8G8B8.
                px[0] = p.c[2];
                px[1] = p.c[1];
                px[2] = p.c[0];
                px[3] = p.c[3];
            }
        }
    }
    if (yuv) {
        auto *uv = static_cast<uint8_t *>(b.planes[1].vaddr) + b.planes[1].offset;
        for (uint32_t row = 0; row < img.height / 2; row++) {
            for (uint32_t col = 0; col < img.width / 2; col++) {
                // One U, V pair serves a 2x2 block and is taken from its top left pixel. In the
                // 160x120 picture the quadrant edges fall at x = 80 and y = 60, both even, so no
                // block mixes two quadrants.
                const example_pixel p = img.pixel(col * 2, row * 2);
                uv[row * b.planes[1].pitch + col * 2] = p.c[1];
                uv[row * b.planes[1].pitch + col * 2 + 1] = p.c[2];
            }
        }
    }
    // Unmapping also ends the CPU access that mmap began, so the pixels are out of the CPU cache
    // before the writer gets the buffer.
    a->munmap(a, &b);
    const std::string path = dir + "/" + img.name;
    const int ret = image_parser_write(parser, &b, path.c_str(),
                                       yuv ? IMAGE_PARSER_TYPE_QPR : IMAGE_PARSER_TYPE_TGA);
    // Freed before the result is looked at, so a failed write releases the buffer too.
    a->free(a, &b);
    if (ret != 0)
        fprintf(stderr, "%s: cannot write it\n", path.c_str());
    return ret;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    zelvandp_allocator *a = dma_heap_allocator_create(DMA_HEAP_MASK_SYSTEM, false);
    if (!a) {
        fprintf(stderr, "no DMA heap: run this on the board (simboard run -- ...)\n");
        return 1;
    }
    image_parser *parser = image_parser_create(a);
    int ret = parser ? 0 : 1;
    // A missing parser sets ret to 1 and skips the loop; the first picture that fails ends it.
    for (size_t i = 0; ret == 0 && i < example_image_count; i++)
        ret = write_image(parser, a, example_images[i], argv[1]);
    // The parser was created with the allocator, so it is destroyed first.
    image_parser_destroy(parser);
    dma_heap_allocator_destroy(a);
    return ret == 0 ? 0 : 1;
}
