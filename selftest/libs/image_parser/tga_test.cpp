/*
 * Checks the TGA reader and writer with files assembled in memory and with files the writer
 * produced. Reader tests build a header and pixels whose values encode their position, read them
 * through the parser and look for each pixel at its expected place and channel order. Writer tests
 * compare the header, pixels and footer byte by byte, then read each written format back into all
 * the others. Refusal and truncation tests also look at the allocator's counters, to show that
 * nothing was allocated or that nothing was left behind.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "image_parser.h"
#include "image_test_util.h"
#include "tga_image.h"

using namespace image_test;

namespace
{

// Tests initialise this by position, so the order of the fields matters: {2, 2, 24, 0x20, 3} is a
// 2x2 image of 24 bits, top-left, with a 3-byte id. A field inserted in the middle would silently
// shift those values.
struct TgaSpec {
    uint16_t w, h;
    uint8_t bpp = 32;
    uint8_t descriptor = 0x08; // bottom-left, 8 alpha bits
    uint8_t id_len = 0;
    uint8_t color_map = 0;
    uint8_t image_type = 2;
};

// A TGA file built byte by byte; `pixels` are the file's own rows in file order.
Bytes tga_file(const TgaSpec &s, const Bytes &pixels)
{
    // The fixed header comes to 18 bytes; the id field and the pixels follow it.
    Bytes b{s.id_len, s.color_map, s.image_type};
    put16(b, 0);
    // A colour map is only announced, as 256 entries of 24 bits. No table bytes are added, because
    // the one test that sets it expects the header to be refused.
    put16(b, s.color_map ? 256 : 0);
    b.push_back(s.color_map ? 24 : 0);
    put16(b, 0);
    put16(b, 0);
    put16(b, s.w);
    put16(b, s.h);
    b.push_back(s.bpp);
    b.push_back(s.descriptor);
    // The id sits between header and pixels. A reader that did not skip it would return 0xEE as
    // colour.
    for (int i = 0; i < s.id_len; ++i)
        b.push_back(0xEE);
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

// File pixel bytes (B, G, R[, A]) of pixel (x, y) in file order.
Bytes file_pixel(unsigned x, unsigned y, unsigned bytes)
{
    // Each channel has its own base value, so swapped channels or coordinates show up. Pixel (2,
    // 1) is B 12, G 21, R 33 and, with four bytes, A 202.
    Bytes p{uint8_t(10 + x), uint8_t(20 + y), uint8_t(30 + x + y)};
    if (bytes == 4)
        p.push_back(uint8_t(200 + x));
    return p;
}

// Row 0 is simply the first row in the file; whether it is the top or the bottom of the image
// depends on the descriptor.
Bytes file_pixels(unsigned w, unsigned h, unsigned bytes)
{
    Bytes out;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const Bytes p = file_pixel(x, y, bytes);
            out.insert(out.end(), p.begin(), p.end());
        }
    return out;
}

class TgaTest : public ImageFileTest
{
  protected:
    TgaTest() : ImageFileTest(IMAGE_PARSER_TYPE_TGA) {}
    int read(const Bytes &file, int req_format, zelvandp_buffer *out)
    {
        return read_bytes(file, req_format, out);
    }
};

TEST_F(TgaTest, BottomLeft32BitIntoAB24)
{
    zelvandp_buffer b{};
    // The default descriptor is bottom-left, so the image must arrive flipped vertically.
    ASSERT_EQ(read(tga_file({3, 2}, file_pixels(3, 2, 4)), fourcc("AB24"), &b), 0);
    EXPECT_EQ(b.width, 3u);
    EXPECT_EQ(b.height, 2u);
    EXPECT_EQ(b.format, fourcc("AB24"));
    EXPECT_EQ(b.planes[0].vaddr, nullptr) << "returned unmapped";
    const uint8_t *m = map(&b);
    const uint32_t pitch = b.planes[0].pitch;
    for (unsigned y = 0; y < 2; ++y)
        for (unsigned x = 0; x < 3; ++x) {
            const Bytes f = file_pixel(x, y, 4);             // B, G, R, A
            const uint8_t *px = m + (1 - y) * pitch + x * 4; // file row 0 is the last buffer row
            // AB24 holds R in byte 0, so the file's B, G, R come out reversed while alpha keeps
            // its place.
            EXPECT_EQ(px[0], f[2]);
            EXPECT_EQ(px[1], f[1]);
            EXPECT_EQ(px[2], f[0]);
            EXPECT_EQ(px[3], f[3]);
        }
    release(&b);
    EXPECT_EQ(alloc_.live_planes(), 0);
}

TEST_F(TgaTest, TopLeft24BitFormats)
{
    // Descriptor 0x20 means top-left, so rows keep their order here. The three id bytes also move
    // the pixels to offset 21.
    const Bytes file = tga_file({2, 2, 24, 0x20, 3}, file_pixels(2, 2, 3));
    struct Case {
        int req;
        uint32_t format;
        unsigned cpp;
    } cases[] = {{0, fourcc("RG24"), 3}, {int(fourcc("XR24")), fourcc("XR24"), 4}};
    for (const auto &c : cases) {
        zelvandp_buffer b{};
        ASSERT_EQ(read(file, c.req, &b), 0);
        EXPECT_EQ(b.format, c.format);
        const uint8_t *m = map(&b);
        for (unsigned y = 0; y < 2; ++y)
            for (unsigned x = 0; x < 2; ++x) {
                const Bytes f = file_pixel(x, y, 3);
                const uint8_t *px = m + y * b.planes[0].pitch + x * c.cpp;
                EXPECT_EQ(px[0], f[0]); // both B, G, R in memory order
                EXPECT_EQ(px[1], f[1]);
                EXPECT_EQ(px[2], f[2]);
                if (c.cpp == 4) {
                    EXPECT_EQ(px[3], 255) << "X of a 24-bit source";
                }
            }
        release(&b);
    }
}

TEST_F(TgaTest, SmallerImageLandsOnTheBottomEdge)
{
    MappedBuffer big(alloc_, describe(4, 4, fourcc("AB24")));
    ASSERT_TRUE(big.ok());
    // Marks all four pixels of each row, so that untouched ones can be told apart afterwards.
    for (unsigned y = 0; y < 4; ++y)
        std::memset(big.row(0, y), 0x55, 16);
    write_file(path("s.tga"), tga_file({2, 2}, file_pixels(2, 2, 4)));
    FILE *f = std::fopen(path("s.tga").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Called directly, since the test needs a destination larger than the image.
    EXPECT_EQ(tga_read(f, big.get()), 0);
    std::fclose(f);
    EXPECT_EQ(big.row(0, 3)[0], file_pixel(0, 0, 4)[2]); // file row 0 -> buffer row 3
    EXPECT_EQ(big.row(0, 2)[4], file_pixel(1, 1, 4)[2]);
    // The 2x2 image covers rows 2 and 3 and the first two columns. Row 1 and the third pixel of
    // row 3, at byte 8, must keep the marker.
    EXPECT_EQ(big.row(0, 1)[0], 0x55);
    EXPECT_EQ(big.row(0, 3)[8], 0x55);
}

TEST_F(TgaTest, ImageIdFieldIsSkippedAndDataSpaceSurvives)
{
    TgaSpec s{2, 1};
    s.id_len = 5;
    zelvandp_buffer b{};
    // The buffer is input as well as output: gamut and gamma set before the read survive it, while
    // depth_range and reserved come back as 0.
    b.data_space.gamut = ZELVANDP_DS_STANDARD_BT2020;
    b.data_space.gamma = ZELVANDP_DS_TRANSFER_ST2084;
    b.data_space.depth_range = ZELVANDP_DS_COLOR_DEPTH_NARROW;
    b.data_space.reserved = 9;
    ASSERT_EQ(read(tga_file(s, file_pixels(2, 1, 4)), 0, &b), 0);
    EXPECT_EQ(b.data_space.gamut, ZELVANDP_DS_STANDARD_BT2020);
    EXPECT_EQ(b.data_space.gamma, ZELVANDP_DS_TRANSFER_ST2084);
    EXPECT_EQ(b.data_space.depth_range, 0);
    EXPECT_EQ(b.data_space.reserved, 0);
    // With no format requested, a 32-bit file is read as AR24, which has the same byte order as
    // the file; the pixel can be compared directly.
    EXPECT_EQ(b.format, fourcc("AR24"));
    const uint8_t *m = map(&b);
    EXPECT_EQ(std::memcmp(m, file_pixel(0, 0, 4).data(), 4), 0);
    // Planes the image does not use carry no memory.
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(b.planes[i].fd, -1) << i;
    release(&b);
}

TEST_F(TgaTest, HeaderRefusals)
{
    // Each case departs from an acceptable file in one respect. Descriptor bit 0x10 is the
    // right-to-left flag, so 0x18 and 0x38 are refused for the same reason, from the bottom and
    // from the top.
    struct Case {
        const char *what;
        TgaSpec spec;
        int req;
        const char *message;
    } cases[] = {
        {"colour map", {2, 2, 32, 0x08, 0, 1}, 0, "Can't import TGA as it has a color map"},
        {"compressed",
         {2, 2, 32, 0x08, 0, 0, 10},
         0,
         "Can't import TGA as image type is not \"uncompressed true color\""},
        {"bottom-right", {2, 2, 32, 0x18}, 0, "Can't import TGA as order is right to left"},
        {"top-right", {2, 2, 32, 0x38}, 0, "Can't import TGA as order is right to left"},
        {"16 bpp", {2, 2, 16, 0x00}, 0, "Can't import TGA as image bpp is not 24 or 32"},
        {"req NV12", {2, 2}, int(fourcc("NV12")), "TGA: unsupported req_format: 3231564e."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zelvandp_buffer b{};
        const std::string out = captured(
            [&] { EXPECT_EQ(read(tga_file(c.spec, file_pixels(2, 2, 4)), c.req, &b), -22); });
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The count runs over the whole loop, so it proves that each refusal comes before any
        // allocation.
        EXPECT_EQ(alloc_.alloc_calls(), 0);
    }
}

// The six formats TGA handles: bytes per pixel and where R, G, B and A sit.
struct TgaFormat {
    // The X formats have a fourth byte but no alpha. The writer's choice between 24 and 32 bits
    // follows alpha, not the pixel size in memory.
    const char *name;
    uint32_t fourcc;
    unsigned cpp;
    bool rgb_order; // R, G, B in bytes 0-2 (else B, G, R)
    bool fourth;    // a fourth byte (alpha or X)
    bool alpha;
};
constexpr TgaFormat TGA_FORMATS[] = {
    {"XR24", fourcc("XR24"), 4, false, true, false},
    {"AR24", fourcc("AR24"), 4, false, true, true},
    {"RG24", fourcc("RG24"), 3, false, false, false},
    {"BG24", fourcc("BG24"), 3, true, false, false},
    {"AB24", fourcc("AB24"), 4, true, true, true},
    {"XB24", fourcc("XB24"), 4, true, true, false},
};

struct Rgba {
    uint8_t r, g, b, a;
    // The defaulted comparison lets the tests compare whole pixels with ASSERT_EQ.
    bool operator==(const Rgba &) const = default;
};

Rgba rgba_of(const TgaFormat &f, const uint8_t *px)
{
    // In a 3-byte format px[3] would belong to the next pixel, so 255 stands in. For X formats the
    // raw byte is returned, and callers decide whether it counts.
    const uint8_t a = f.fourth ? px[3] : 255;
    return f.rgb_order ? Rgba{px[0], px[1], px[2], a} : Rgba{px[2], px[1], px[0], a};
}

TEST_F(TgaTest, WritesHeaderPixelsAndFooter)
{
    for (const auto &f : TGA_FORMATS) {
        SCOPED_TRACE(f.name);
        MappedBuffer buf(alloc_, describe(5, 3, f.fourcc));
        ASSERT_TRUE(buf.ok());
        buf.fill();
        const std::string out = path("out.tga");
        ASSERT_EQ(write_path(buf.get(), out), 0);
        const Bytes file = read_file(out);
        // Formats without alpha are stored in 24 bits, dropping any X byte.
        const uint8_t bpp = f.alpha ? 32 : 24;
        const unsigned bytes = bpp / 8;
        // 18 header bytes, 15 pixels and a 26-byte footer: 104 bytes in all with alpha, 89
        // without.
        ASSERT_EQ(file.size(), 18 + bytes * 5 * 3 + 26);
        const Bytes header(file.begin(), file.begin() + 18);
        // Type 2 is uncompressed true colour, followed by width 5 and height 3 in little-endian
        // order. Descriptor 0x20 marks the top row as first, and 0x28 adds the count of 8 alpha
        // bits.
        const Bytes want{0, 0, 2, 0, 0, 0, 0, 0,   0,
                         0, 0, 0, 5, 0, 3, 0, bpp, uint8_t(f.alpha ? 0x28 : 0x20)};
        EXPECT_EQ(header, want);
        for (unsigned y = 0; y < 3; ++y)
            for (unsigned x = 0; x < 5; ++x) {
                // The source steps by its own pitch and pixel size, whereas file rows are packed
                // at 5 pixels each.
                const Rgba src = rgba_of(f, buf.row(0, y) + x * f.cpp);
                const uint8_t *dst =
                    &file[18 + (y * 5 + x) * bytes]; // B, G, R (, A), top row first
                EXPECT_EQ(dst[0], src.b);
                EXPECT_EQ(dst[1], src.g);
                EXPECT_EQ(dst[2], src.r);
                if (bytes == 4) {
                    EXPECT_EQ(dst[3], src.a);
                }
            }
        // Eight zero bytes, the 17-character signature and its terminating zero make up the 26
        // bytes.
        Bytes footer(8, 0);
        for (char ch : std::string("TRUEVISION-XFILE."))
            footer.push_back(uint8_t(ch));
        footer.push_back(0);
        EXPECT_EQ(Bytes(file.end() - 26, file.end()), footer);
    }
}

// Every format written, read back into every format: colour survives, alpha
// survives a 32-bit file and is 255 from a 24-bit one.
TEST_F(TgaTest, RoundTripsAcrossAllFormats)
{
    for (const auto &from : TGA_FORMATS) {
        MappedBuffer src(alloc_, describe(7, 4, from.fourcc));
        ASSERT_TRUE(src.ok());
        src.fill();
        const std::string file_path = path("rt.tga");
        // The file is written once per source format and read six times, so a mismatch in one
        // target only points to the reader.
        ASSERT_EQ(write_path(src.get(), file_path), 0);
        for (const auto &to : TGA_FORMATS) {
            SCOPED_TRACE(std::string(from.name) + " -> " + to.name);
            zelvandp_buffer b{};
            ASSERT_EQ(read_path(file_path, int(to.fourcc), &b), 0);
            ASSERT_EQ(b.format, to.fourcc);
            const uint8_t *m = map(&b);
            for (unsigned y = 0; y < 4; ++y)
                for (unsigned x = 0; x < 7; ++x) {
                    Rgba want = rgba_of(from, src.row(0, y) + x * from.cpp);
                    // The file had no alpha channel, so whatever the source held in its X byte is
                    // gone and the reader must supply 255.
                    if (!from.alpha)
                        want.a = 255;
                    Rgba got = rgba_of(to, m + y * b.planes[0].pitch + x * to.cpp);
                    // A 3-byte target has nowhere to keep alpha, so only colour is compared. An X
                    // target is still compared in full: its fourth byte must carry the file's
                    // alpha.
                    if (!to.fourth)
                        got.a = want.a;
                    ASSERT_EQ(got, want) << x << "," << y;
                }
            release(&b);
        }
    }
    EXPECT_EQ(alloc_.live_planes(), 0);
}

TEST_F(TgaTest, TruncatedPixelsFreeTheBuffer)
{
    Bytes file = tga_file({4, 3, 24, 0x20}, file_pixels(4, 3, 3));
    // Of 36 pixel bytes 31 remain: two full rows of 12 and 7 bytes of the third. Those hold pixels
    // 0 and 1 plus one stray byte, so the read stops at x 2, y 2.
    file.resize(file.size() - 5); // the last row misses its last two pixels
    zelvandp_buffer b{};
    const std::string out = captured([&] { EXPECT_EQ(read(file, 0, &b), -1); });
    EXPECT_NE(out.find("read tga pixel failed on [2, 2]."), std::string::npos) << out;
    // One allocation was made before the failure, and both its memory and its mapping must be gone
    // again.
    EXPECT_EQ(alloc_.alloc_calls(), 1);
    EXPECT_EQ(alloc_.live_planes(), 0);
    EXPECT_EQ(alloc_.live_maps(), 0);
}

TEST_F(TgaTest, WriterRefusesWhatItCannotDescribe)
{
    MappedBuffer nv12(alloc_, describe(4, 4, fourcc("NV12")));
    ASSERT_TRUE(nv12.ok());
    // A temporary file that disappears when closed; it is opened for reading and writing, so it
    // serves both tga_write and tga_read.
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tga_write(f, nv12.get()), -22);
    // The format is supported this time, but the description has no plane memory, which both
    // directions refuse with -22 (-EINVAL).
    zelvandp_buffer unmapped = describe(4, 4, fourcc("AB24"));
    EXPECT_EQ(tga_write(f, &unmapped), -22);
    EXPECT_EQ(tga_read(f, &unmapped), -22);
    std::fclose(f);
}

} // namespace
