// Pixel fetch and store against byte layouts written out by hand from drm_fourcc.h.
#include "pixel.h"

#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include <vector>

namespace simdrm
{
namespace
{

// Checks that rgb_layout and RowCodec agree on where each channel sits in a pixel. Known bytes are
// fetched into 16-bit Rgba16 channels, compared with values worked out by hand, and in several
// tests stored back and compared again. Fixed tables catch swapped channels, while a sweep over
// 256 values catches loss of precision. The tests share nothing but the constant table, and each
// builds its own codecs from the layout of the fourcc under test.
struct Case {
    uint32_t fourcc;
    // Bytes are in memory order and the word is little-endian, so XRGB8888 starts with blue. The
    // vector's length is also the pixel size.
    std::vector<uint8_t> bytes; // one pixel of R=0xC0 G=0x30 B=0x0F (A=0x80 where present)
    // When false, fetch must report full alpha whatever the padding byte holds.
    bool alpha;
};

// 8-bit channels R=0xC0, G=0x30, B=0x0F, A=0x80 packed by hand per the fourcc definitions.
const Case kCases[] = {
    {DRM_FORMAT_XRGB8888, {0x0F, 0x30, 0xC0, 0x00}, false},
    {DRM_FORMAT_ARGB8888, {0x0F, 0x30, 0xC0, 0x80}, true},
    {DRM_FORMAT_XBGR8888, {0xC0, 0x30, 0x0F, 0x00}, false},
    {DRM_FORMAT_ABGR8888, {0xC0, 0x30, 0x0F, 0x80}, true},
    {DRM_FORMAT_RGBA8888, {0x80, 0x0F, 0x30, 0xC0}, true},
    {DRM_FORMAT_BGRA8888, {0x80, 0xC0, 0x30, 0x0F}, true},
    {DRM_FORMAT_RGB888, {0x0F, 0x30, 0xC0}, false},
    {DRM_FORMAT_BGR888, {0xC0, 0x30, 0x0F}, false},
};

TEST(PixelFormats, EightBitLayoutsMatchTheFourccDefinitions)
{
    for (const Case &c : kCases) {
        // The fourcc is printed as a number with a failure, which tells the table rows apart.
        SCOPED_TRACE(c.fourcc);
        const auto l = rgb_layout(c.fourcc);
        // Must stop the test here, because the next line dereferences the layout.
        ASSERT_TRUE(l);
        RowCodec codec(*l);
        Rgba16 px{};
        codec.fetch(c.bytes.data(), &px, 1);
        // Multiplying by 257 repeats the byte in both halves: 0xC0 becomes 0xC0C0, and 0xFF
        // becomes exactly 65535.
        EXPECT_EQ(px.r, 0xC0 * 257);
        EXPECT_EQ(px.g, 0x30 * 257);
        EXPECT_EQ(px.b, 0x0F * 257);
        EXPECT_EQ(px.a, c.alpha ? 0x80 * 257 : 65535);
        // Stored pixels are opaque with zero padding.
        std::vector<uint8_t> out(c.bytes.size(), 0xAA);
        // The buffer starts as 0xAA, which no expected pixel contains, so a byte that store leaves
        // untouched shows up, the padding byte included.
        codec.store(&px, out.data(), 1);
        std::vector<uint8_t> want = c.bytes;
        // Alpha is the top byte of the word in these two formats, so it comes last in memory; the
        // pair below keeps it in the low byte, which comes first. The fetched 0x80 is not written
        // back.
        if (c.fourcc == DRM_FORMAT_ARGB8888 || c.fourcc == DRM_FORMAT_ABGR8888)
            want[3] = 0xFF;
        if (c.fourcc == DRM_FORMAT_RGBA8888 || c.fourcc == DRM_FORMAT_BGRA8888)
            want[0] = 0xFF;
        EXPECT_EQ(out, want);
    }
}

TEST(PixelFormats, PackedLayouts)
{
    // RGB565: R 15-11, G 10-5, B 4-0. Full red, half-ish green (32 of 63), blue 1 of 31.
    const uint16_t rg16 = (31u << 11) | (32u << 5) | 1u;
    // The word is 0xFC01, so memory holds 0x01 and then 0xFC.
    const uint8_t rg16_bytes[2] = {static_cast<uint8_t>(rg16), static_cast<uint8_t>(rg16 >> 8)};
    Rgba16 px{};
    RowCodec(*rgb_layout(DRM_FORMAT_RGB565)).fetch(rg16_bytes, &px, 1);
    EXPECT_EQ(px.r, 65535);
    // Widening rounds to nearest by adding half the divisor: (32 * 65535 + 31) / 63 is 33288.
    EXPECT_EQ(px.g, (32u * 65535 + 31) / 63);
    EXPECT_EQ(px.b, (1u * 65535 + 15) / 31);
    // BGR565 swaps the red and blue fields.
    RowCodec(*rgb_layout(DRM_FORMAT_BGR565)).fetch(rg16_bytes, &px, 1);
    // The same bytes are read again, so the full field is now blue and the field holding 1 is red.
    EXPECT_EQ(px.b, 65535);
    EXPECT_EQ(px.r, (1u * 65535 + 15) / 31);

    // ABGR2101010: R 9-0, G 19-10, B 29-20, A 31-30.
    const uint32_t ab30 = 1023u | (512u << 10) | (1u << 20) | (2u << 30);
    // The word 0x801803FF is laid out low byte first as FF 03 18 80.
    const uint8_t ab30_bytes[4] = {static_cast<uint8_t>(ab30), static_cast<uint8_t>(ab30 >> 8),
                                   static_cast<uint8_t>(ab30 >> 16),
                                   static_cast<uint8_t>(ab30 >> 24)};
    RowCodec(*rgb_layout(DRM_FORMAT_ABGR2101010)).fetch(ab30_bytes, &px, 1);
    EXPECT_EQ(px.r, 65535);
    EXPECT_EQ(px.g, (512u * 65535 + 511) / 1023);
    EXPECT_EQ(px.b, (1u * 65535 + 511) / 1023);
    // Two alpha bits give four levels; 2 of 3 widens to 43690.
    EXPECT_EQ(px.a, (2u * 65535 + 1) / 3);
    // Stored back: the 10-bit fields come back exactly, alpha is full.
    uint8_t out[4];
    RowCodec(*rgb_layout(DRM_FORMAT_ABGR2101010)).store(&px, out, 1);
    // The last byte is widened before the shift, since 0xC0 moved up by 24 would not fit a signed
    // int.
    const uint32_t w = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    EXPECT_EQ(w, 1023u | (512u << 10) | (1u << 20) | (3u << 30));

    // ARGB1555: A 15, R 14-10, G 9-5, B 4-0.
    const uint16_t ar15 = (1u << 15) | (16u << 10) | (31u << 5);
    // The word 0xC3E0 is stored as E0 C3.
    const uint8_t ar15_bytes[2] = {static_cast<uint8_t>(ar15), static_cast<uint8_t>(ar15 >> 8)};
    RowCodec(*rgb_layout(DRM_FORMAT_ARGB1555)).fetch(ar15_bytes, &px, 1);
    // A one-bit alpha has just two levels, so a set bit is already 65535.
    EXPECT_EQ(px.a, 65535);
    EXPECT_EQ(px.r, (16u * 65535 + 15) / 31);
    EXPECT_EQ(px.g, 65535);
    EXPECT_EQ(px.b, 0);
}

// Narrowing to 8 bits must undo the widening for the 256 possible values, in 3-byte as well as
// 4-byte pixels.
TEST(PixelFormats, EveryEightBitValueSurvivesARoundTrip)
{
    for (uint32_t f :
         {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888, DRM_FORMAT_XBGR8888, DRM_FORMAT_ABGR8888,
          DRM_FORMAT_RGBX8888, DRM_FORMAT_BGRX8888, DRM_FORMAT_RGB888, DRM_FORMAT_BGR888}) {
        SCOPED_TRACE(f);
        const auto l = rgb_layout(f);
        ASSERT_TRUE(l);
        RowCodec codec(*l);
        // Pixel v has v in each of its bytes, so channel order has no influence here; the
        // hand-written table above covers that.
        std::vector<uint8_t> in(256 * l->bytes), out(in.size());
        for (uint32_t v = 0; v < 256; ++v)
            for (uint32_t b = 0; b < l->bytes; ++b)
                in[v * l->bytes + b] = static_cast<uint8_t>(v);
        std::vector<Rgba16> px(256);
        // Converting 256 pixels in one call also exercises stepping along a row.
        codec.fetch(in.data(), px.data(), 256);
        codec.store(px.data(), out.data(), 256);
        for (uint32_t v = 0; v < 256; ++v) {
            // The colour bytes come back; alpha and padding bytes are rewritten opaque.
            const uint32_t word = [&] {
                // Rebuilds the little-endian word so that the layout's shifts apply. For 3-byte
                // formats the top byte stays zero.
                uint32_t w = 0;
                for (uint32_t b = 0; b < l->bytes; ++b)
                    w |= uint32_t{out[v * l->bytes + b]} << (8 * b);
                return w;
            }();
            // The shift binds tighter than the mask, so this reads the field at r_shift.
            EXPECT_EQ(word >> l->r_shift & 0xff, v);
            EXPECT_EQ(word >> l->g_shift & 0xff, v);
            EXPECT_EQ(word >> l->b_shift & 0xff, v);
        }
    }
}

TEST(PixelFormats, YuvAndUnknownFormatsHaveNoRgbLayout)
{
    // An empty result is how callers learn that a format cannot go through RowCodec; fourcc 0 gets
    // the same answer.
    EXPECT_FALSE(rgb_layout(DRM_FORMAT_NV12));
    EXPECT_FALSE(rgb_layout(DRM_FORMAT_YUYV));
    EXPECT_FALSE(rgb_layout(0));
    // Every RGB order of the catalogue is known.
    for (uint32_t f : {DRM_FORMAT_RGB332, DRM_FORMAT_BGR233, DRM_FORMAT_R8, DRM_FORMAT_XRGB1555,
                       DRM_FORMAT_XBGR1555, DRM_FORMAT_RGBX5551, DRM_FORMAT_BGRX5551,
                       DRM_FORMAT_RGBA5551, DRM_FORMAT_BGRA5551, DRM_FORMAT_ABGR1555,
                       DRM_FORMAT_RGBA8888, DRM_FORMAT_BGRA8888, DRM_FORMAT_ARGB2101010,
                       DRM_FORMAT_XRGB2101010, DRM_FORMAT_XBGR2101010, DRM_FORMAT_RGBA1010102,
                       DRM_FORMAT_RGBX1010102, DRM_FORMAT_BGRA1010102, DRM_FORMAT_BGRX1010102})
        EXPECT_TRUE(rgb_layout(f)) << f;
}

} // namespace
} // namespace simdrm
