// The descriptions the core gives ENUM_FMT for the formats it knows, by V4L2 fourcc
// (its codes, whatever the same four letters name in DRM).
#include <algorithm>
#include <iterator>

#include "v4l2/v4l2.h"

namespace sim::v4l2
{
namespace
{

struct Description {
    uint32_t fourcc;
    const char *text;
};

const Description kDescriptions[] = {
    {V4L2_PIX_FMT_ABGR555, "16-bit ABGR 1-5-5-5"},
    {V4L2_PIX_FMT_RGBA555, "16-bit RGBA 5-5-5-1"},
    {V4L2_PIX_FMT_ABGR32, "32-bit BGRA 8-8-8-8"},
    {V4L2_PIX_FMT_XBGR32, "32-bit BGRX 8-8-8-8"},
    {V4L2_PIX_FMT_ARGB32, "32-bit ARGB 8-8-8-8"},
    {V4L2_PIX_FMT_XRGB32, "32-bit XRGB 8-8-8-8"},
    {V4L2_PIX_FMT_BGRA32, "32-bit ABGR 8-8-8-8"},
    {V4L2_PIX_FMT_BGRX32, "32-bit XBGR 8-8-8-8"},
    {V4L2_PIX_FMT_RGBA32, "32-bit RGBA 8-8-8-8"},
    {V4L2_PIX_FMT_RGBX32, "32-bit RGBX 8-8-8-8"},
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"},
    {V4L2_PIX_FMT_UYVY, "UYVY 4:2:2"},
    {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0"},
    {V4L2_PIX_FMT_NV12, "Y/UV 4:2:0"},
    {V4L2_PIX_FMT_P010, "10-bit Y/UV 4:2:0"},
    {V4L2_PIX_FMT_SRGGB16, "16-bit Bayer RGRG/GBGB"},
};

} // namespace

const char *format_description(uint32_t fourcc)
{
    const auto *it = std::find_if(std::begin(kDescriptions), std::end(kDescriptions),
                                  [fourcc](const Description &d) { return d.fourcc == fourcc; });
    return it == std::end(kDescriptions) ? nullptr : it->text;
}

} // namespace sim::v4l2
