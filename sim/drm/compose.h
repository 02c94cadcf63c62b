// First-pass composition: opaque black background, layers stacked by zpos (ties by plane
// id), integer source crops placed 1:1 with clipping, DRM blend modes with plane alpha.
#pragma once

#include "pixel.h"

#include <cstdint>
#include <span>
#include <vector>

namespace simdrm
{

// Values of the "pixel blend mode" property.
enum : uint32_t { kBlendNone = 0, kBlendPremulti = 1, kBlendCoverage = 2 };

struct ImageView {
    uint8_t *base = nullptr; // first byte of the image (framebuffer offset applied)
    uint32_t pitch = 0;
    uint32_t width = 0, height = 0;
    uint32_t fourcc = 0;
};

struct Layer {
    ImageView src;
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0; // whole pixels
    int32_t crtc_x = 0, crtc_y = 0;
    uint32_t crtc_w = 0, crtc_h = 0; // equal to src_w/src_h in this pass
    uint16_t alpha = 0xffff;
    uint32_t blend = kBlendPremulti;
    uint32_t zpos = 0;
    uint32_t plane_id = 0;
};

// The composed frame in working precision, row-major, width * height pixels.
struct Frame {
    uint32_t width = 0, height = 0;
    std::vector<Rgba16> pixels;
};

// Returns false when a layer's format is not a linear RGB format or its crop leaves the image.
bool compose(uint32_t width, uint32_t height, std::vector<Layer> layers, Frame &out);

// Composes straight into `dst` (a frame of dst's size), writing every pixel of it; the
// writeback path. False as for compose() or when `dst` has a format it cannot write.
bool compose_into(std::vector<Layer> layers, const ImageView &dst);

// Writes every pixel of `dst` from the frame; false when the format cannot be written or
// the sizes differ.
bool store(const Frame &frame, const ImageView &dst);

} // namespace simdrm
