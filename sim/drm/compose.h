// Composition: opaque black background, layers stacked by zpos (ties by plane id), each
// through the pixel pipeline (fetch of linear or AFBC buffers, source crop, YUV to RGB, the
// plane's degamma, matrix and gamma, reflection then counter-clockwise rotation, scaling to
// its CRTC rectangle), DRM blend modes with plane alpha, then the CRTC's colour stages.
#pragma once

#include "colour.h"
#include "fetch.h"
#include "pixel.h"

#include <drm_mode.h>

#include <array>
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
    // Planes 1 and 2 of multi-planar formats.
    std::array<uint8_t *, 2> chroma{};
    std::array<uint32_t, 2> chroma_pitch{};
    // DRM_FORMAT_MOD_LINEAR, or an AFBC modifier: then `base` holds the AFBC buffer,
    // `size` bytes of it, for a picture of width x height.
    uint64_t modifier = 0;
    size_t size = 0;
};

struct Layer {
    ImageView src;
    uint32_t src_x = 0, src_y = 0, src_w = 0, src_h = 0; // whole pixels
    int32_t crtc_x = 0, crtc_y = 0;
    uint32_t crtc_w = 0, crtc_h = 0; // the source crop is scaled to this size
    uint16_t alpha = 0xffff;
    uint32_t blend = kBlendPremulti;
    uint32_t zpos = 0;
    uint32_t plane_id = 0;
    // The 16-bit fractions of src_x, src_y, src_w and src_h (16.16 sources).
    uint32_t src_x_frac = 0, src_y_frac = 0, src_w_frac = 0, src_h_frac = 0;
    uint32_t rotation = DRM_MODE_ROTATE_0; // DRM_MODE_ROTATE_* | DRM_MODE_REFLECT_*
    LayerColour colour;
};

// Hardware faults the board can be told to show, each breaking one behaviour.
struct Faults {
    bool rotate_clockwise = false; // 90 and 270 degrees turn the wrong way
    bool ignore_src_x = false;     // sources start at column 0
    bool bleed = false;            // scaled layers cover one pixel more on every side
    bool skip_degamma = false;     // plane degamma LUTs are not applied
    bool grey_background = false;  // the background under the planes is mid grey, not black
};

// What applies to the whole frame.
struct FrameSettings {
    ColourStages crtc; // the CRTC's degamma, matrix and gamma, after blending
    Faults faults;
};

// The composed frame in working precision, row-major, width * height pixels.
struct Frame {
    uint32_t width = 0, height = 0;
    std::vector<Rgba16> pixels;
};

// Returns false when a layer's format has no layout, its crop leaves the image or, for a
// subsampled format, leaves the chroma grid.
bool compose(uint32_t width, uint32_t height, std::vector<Layer> layers, Frame &out,
             const FrameSettings &settings = {});

// Composes straight into `dst` (a frame of dst's size), writing every pixel of it; the
// writeback path. False as for compose() or when `dst` has a format it cannot write.
bool compose_into(std::vector<Layer> layers, const ImageView &dst,
                  const FrameSettings &settings = {});

// Composes a width x height frame and scales it to `dst` (the writeback scaler); every pixel
// of `dst` is written. False as for compose_into().
bool compose_scaled(uint32_t width, uint32_t height, std::vector<Layer> layers,
                    const ImageView &dst, const FrameSettings &settings = {});

// Writes every pixel of `dst` from the frame; false when the format cannot be written or
// the sizes differ.
bool store(const Frame &frame, const ImageView &dst);

// The linear fourcc an AFBC buffer of `fourcc` is decoded to, or 0 when the board cannot
// show it.
uint32_t afbc_linear_twin(uint32_t fourcc);

} // namespace simdrm
