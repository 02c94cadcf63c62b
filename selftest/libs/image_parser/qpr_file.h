// qpr headers built byte by byte.
#pragma once

#include "image_test_util.h"

namespace image_test
{

struct QprPlane {
    uint32_t offset, size;
};

// Produces 39 bytes for up to three planes: 2 of id, 12 of size and format, the flavor at byte 14,
// then 8 per plane from byte 15.
inline Bytes qpr_file_header(uint32_t w, uint32_t h, uint32_t format, uint8_t flavor,
                             std::initializer_list<QprPlane> planes, const char *id = "DP")
{
    Bytes b{uint8_t(id[0]), uint8_t(id[1])};
    put32(b, w);
    put32(b, h);
    put32(b, format);
    b.push_back(flavor);
    size_t n = 0;
    for (const auto &p : planes) {
        put32(b, p.offset);
        put32(b, p.size);
        ++n;
    }
    // Unused plane entries are zeroed to keep the header length fixed.
    for (; n < 3; ++n) {
        put32(b, 0);
        put32(b, 0);
    }
    return b;
}

} // namespace image_test
