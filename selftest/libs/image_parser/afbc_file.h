// AFBC image file headers built byte by byte.
#pragma once

#include "image_test_util.h"

namespace image_test
{

// Builds AFBC test files from a plain description: the fields of a spec, valid or not, are laid
// out as a header and a body is appended. The defaults describe a 100x50 picture in 7x4
// superblocks of 16x16, so a test changes just the fields it is about.
struct AfbcSpec {
    char sig[4] = {'A', 'F', 'B', 'C'};
    uint16_t hdr = 32;
    uint16_t version = 4;
    uint32_t body_size = 0;
    uint8_t ncomp = 4, layout = 0, ytr = 0, split = 0;
    uint8_t bits[4] = {8, 8, 8, 8};
    uint16_t bw = 7, bh = 4, w = 100, h = 50;
    uint8_t lc4 = 0, tc4 = 0, b30 = 0, b31 = 0;
    uint16_t lc = 0, tc = 0;
};

// The header's `hdr` bytes (64 whenever the spec says so), then the body.
inline Bytes afbc_file(const AfbcSpec &s, const Bytes &body)
{
    Bytes b(s.sig, s.sig + 4);
    put16(b, s.hdr);
    put16(b, s.version);
    put32(b, s.body_size);
    b.insert(b.end(), {s.ncomp, s.layout, s.ytr, s.split});
    b.insert(b.end(), s.bits, s.bits + 4);
    put16(b, s.bw);
    put16(b, s.bh);
    put16(b, s.w);
    put16(b, s.h);
    b.insert(b.end(), {s.lc4, s.tc4, s.b30, s.b31});
    // The size field alone decides this, not the version, so a test can pair them wrongly.
    if (s.hdr == 64) {
        put16(b, s.lc);
        put16(b, s.tc);
        b.resize(64, 0);
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes body_of(size_t n, uint8_t seed = 3)
{
    // The i / 251 term keeps the pattern from repeating every 256 bytes: with seed 3, byte 0 is 3
    // and byte 256 is 4.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 31 + seed + i / 251);
    return b;
}

} // namespace image_test
