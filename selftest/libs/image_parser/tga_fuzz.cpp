/*
 * Runs each fuzzer input through image_fuzz::run as a TGA image, with a list of requested formats:
 * 0, the six RGB layouts that the TGA tests cover, and NV12, which those tests expect to be
 * refused.
 */
#include <drm_fourcc.h>

#include "image_fuzz.h"
#include "image_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so the list is built on the first call only.
    static const std::vector<uint32_t> formats = {0,
                                                  DRM_FORMAT_XRGB8888,
                                                  DRM_FORMAT_ARGB8888,
                                                  DRM_FORMAT_RGB888,
                                                  DRM_FORMAT_BGR888,
                                                  DRM_FORMAT_ABGR8888,
                                                  DRM_FORMAT_XBGR8888,
                                                  DRM_FORMAT_NV12};
    image_fuzz::run(IMAGE_PARSER_TYPE_TGA, formats, data, size);
    return 0;
}
