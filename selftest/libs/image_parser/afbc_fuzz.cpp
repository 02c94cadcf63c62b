#include <cstring>

#include "image_fuzz.h"
#include "image_parser.h"
#include "zelvandp_pixel_format.h"

namespace
{

constexpr char AFBC_FORMATS[][5] = {"AB15", "AB24", "AB30", "AR24", "AR30", "BA24", "BA30",
                                    "BG16", "BG24", "BX24", "RA15", "RA24", "RA30", "RG16",
                                    "RG24", "RX24", "UYVY", "VU24", "VU30", "XB24", "XR24",
                                    "XV30", "XYUV", "YU08", "YU10", "YUYV"};

uint32_t fourcc(const char *s)
{
    uint32_t v;
    std::memcpy(&v, s, 4);
    return v;
}

} // namespace

// A file does not name its format: try those whose component bits match the
// header's (a short file gets one try, which its header refuses).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint32_t> formats;
    for (const char *name : AFBC_FORMATS) {
        const uint32_t f = fourcc(name);
        uint8_t bits[4] = {};
        const unsigned n = zelvandp_pixel_format_has_alpha(f) ? 4 : 3;
        for (unsigned i = 0; i < n; ++i)
            bits[i] = zelvandp_pixel_format_num_channel_bits(f, i);
        if (size >= 20 && std::memcmp(data + 16, bits, 4) == 0)
            formats.push_back(f);
    }
    if (formats.empty())
        formats.push_back(fourcc("AB24"));
    image_fuzz::run(IMAGE_PARSER_TYPE_AFBC, formats, data, size);
    return 0;
}
