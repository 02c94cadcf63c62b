/*
 * Tests reading and writing AFBC files in both directions. Buffers from alloc_ are filled, written
 * and compared with the expected header bytes and the plane memory, then read back and compared
 * with their source. Files built by afbc_file() add header variants and body lengths that are set
 * by hand. Part of the tests use the fixture's read() and write(), the others call the afbc_
 * functions on a stream they opened, which lets them choose the stream and the target buffer. A
 * buffer that read() filled holds memory until release(), and the live plane counts depend on
 * that.
 */
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "afbc_file.h"
#include "afbc_image.h"
#include "image_parser.h"

using namespace image_test;

namespace
{

// Hands the AFBC type to the base class once, so the tests name just a path and a format.
class AfbcTest : public ImageFileTest
{
  protected:
    AfbcTest() : ImageFileTest(IMAGE_PARSER_TYPE_AFBC) {}
    std::string path(const char *name = "img.afb") const { return ImageFileTest::path(name); }
    // The file does not name its pixel format, so the caller passes it as a fourcc; a format whose
    // components do not match the header is refused.
    int read(const std::string &p, uint32_t req, zelvandp_buffer *b)
    {
        return read_path(p, int(req), b);
    }
    int write(zelvandp_buffer *b, const std::string &p) { return write_path(b, p); }
    Bytes body(zelvandp_buffer *b) { return plane_bytes(b); }
};

TEST_F(AfbcTest, WritesTheVersion4Example)
{
    MappedBuffer buf(alloc_, describe(100, 50, fourcc("AB24"), 0x1));
    ASSERT_TRUE(buf.ok());
    // 100x50 needs 7 x 4 = 28 superblocks. Each holds 16 * 16 * 4 = 1024 bytes of pixels, 28672
    // together, and the other 1024 bytes of the plane are for the block headers.
    ASSERT_EQ(buf.get()->planes[0].size, 29696u);
    buf.fill();
    ASSERT_EQ(write(buf.get(), path()), 0);
    const Bytes file = read_file(path());
    ASSERT_EQ(file.size(), 29728u);
    // The spec's defaults are this very picture, so just the body size is missing. The empty body
    // leaves the 32 header bytes alone for the comparison.
    AfbcSpec want;
    want.body_size = 29696;
    const Bytes header = afbc_file(want, {});
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), header);
    const auto *mem = static_cast<const uint8_t *>(buf.get()->planes[0].vaddr);
    EXPECT_EQ(std::memcmp(file.data() + 32, mem, 29696), 0);

    zelvandp_buffer b{};
    ASSERT_EQ(read(path(), fourcc("AB24"), &b), 0);
    EXPECT_EQ(b.width, 100u);
    EXPECT_EQ(b.height, 50u);
    EXPECT_EQ(b.flags, 0x1u);
    EXPECT_EQ(b.afbc_crop.left, 0);
    EXPECT_EQ(b.afbc_crop.top, 0);
    // The crop is what the superblocks cover beyond the picture: 7 * 16 - 100 = 12 on the right
    // and 4 * 16 - 50 = 14 at the bottom.
    EXPECT_EQ(b.afbc_crop.right, 12);
    EXPECT_EQ(b.afbc_crop.bottom, 14);
    EXPECT_EQ(b.n_planes, 1u);
    EXPECT_EQ(body(&b), Bytes(file.begin() + 32, file.end()));
    release(&b);
}

TEST_F(AfbcTest, RefusesAnotherComponentLayout)
{
    MappedBuffer buf(alloc_, describe(100, 50, fourcc("AB24"), 0x1));
    ASSERT_TRUE(buf.ok());
    ASSERT_EQ(write(buf.get(), path()), 0);
    zelvandp_buffer b{};
    // The file says four components of 8 bits, while XB24 has three and a zero in the fourth
    // place. The message prints the fourcc as a hex number: 34324258 is "XB24" with its first
    // letter in the lowest byte.
    const std::string out = captured([&] { EXPECT_EQ(read(path(), fourcc("XB24"), &b), -22); });
    EXPECT_NE(out.find("afbc_validate_header: unsupported req_fmt: 34324258"), std::string::npos)
        << out;
    EXPECT_NE(out.find("validate AFBC header failed."), std::string::npos) << out;
    EXPECT_EQ(alloc_.live_planes(), 1); // only the source buffer
}

TEST_F(AfbcTest, WideAndTiledHeaders)
{
    // Flag 0x2 selects 32x8 superblocks, 0x4 split, 0x8 ytr and 0x40 tiled headers. Wide or tiled
    // buffers need version 6 with its 64-byte header. The block counts for 100x50 follow from the
    // alignment: wide gives 4 x 7 (128x56), tiled rounds to 128x128 and so 8 x 8, and wide with
    // tiled rounds to 256x64, again 8 x 8. The layout code of wide blocks depends on the format:
    // 3, 4 or 5 here, and 0 for 16x16 blocks.
    struct Case {
        const char *what;
        uint32_t format, flags;
        uint16_t version, hdr;
        uint8_t layout, tiled;
        uint16_t bw, bh;
        uint8_t ncomp;
        uint8_t bits[4];
    } cases[] = {
        {"wide AB24", fourcc("AB24"), 0x3, 6, 64, 3, 0, 4, 7, 4, {8, 8, 8, 8}},
        {"wide RG16", fourcc("RG16"), 0x3, 6, 64, 4, 0, 4, 7, 3, {5, 6, 5, 0}},
        {"wide YU08", fourcc("YU08"), 0x3, 6, 64, 5, 0, 4, 7, 3, {8, 8, 8, 0}},
        {"tiled AB24", fourcc("AB24"), 0x41, 6, 64, 0, 1, 8, 8, 4, {8, 8, 8, 8}},
        {"wide tiled AB24", fourcc("AB24"), 0x43, 6, 64, 3, 1, 8, 8, 4, {8, 8, 8, 8}},
        {"split ytr XB24", fourcc("XB24"), 0xD, 4, 32, 0, 0, 7, 4, 3, {8, 8, 8, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MappedBuffer buf(alloc_, describe(100, 50, c.format, c.flags));
        ASSERT_TRUE(buf.ok());
        buf.fill();
        ASSERT_EQ(write(buf.get(), path()), 0);
        const Bytes file = read_file(path());
        ASSERT_EQ(file.size(), c.hdr + buf.get()->planes[0].size);
        // The offsets are those afbc_file() lays out: sizes and version from byte 4, four
        // single-byte fields from 12, component bits from 16, block counts at 20 and 22. Bit 0 of
        // byte 30 marks tiled headers.
        EXPECT_EQ(get16(file, 4), c.hdr);
        EXPECT_EQ(get16(file, 6), c.version);
        EXPECT_EQ(get32(file, 8), buf.get()->planes[0].size);
        EXPECT_EQ(file[12], c.ncomp);
        EXPECT_EQ(file[13], c.layout);
        EXPECT_EQ(file[14], (c.flags & 0x8) ? 1 : 0);
        EXPECT_EQ(file[15], (c.flags & 0x4) ? 1 : 0);
        EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 20), Bytes(c.bits, c.bits + 4));
        EXPECT_EQ(get16(file, 20), c.bw);
        EXPECT_EQ(get16(file, 22), c.bh);
        EXPECT_EQ(file[30] & 1, c.tiled);

        zelvandp_buffer b{};
        ASSERT_EQ(read(path(), c.format, &b), 0);
        EXPECT_EQ(b.flags, c.flags);
        EXPECT_EQ(b.afbc_crop.right, buf.get()->afbc_crop.right);
        EXPECT_EQ(b.afbc_crop.bottom, buf.get()->afbc_crop.bottom);
        EXPECT_EQ(b.planes[0].size, buf.get()->planes[0].size);
        release(&b);
    }
}

// Every format with an AFBC layout, in every block shape, with and without a
// crop on the left and top: what is read back is what was written.
TEST_F(AfbcTest, RoundTripsEveryFormat)
{
    const char *formats[] = {"AB15", "AB24", "AB30", "AR24", "AR30", "BA24", "BA30", "BG16", "BG24",
                             "BX24", "RA15", "RA24", "RA30", "RG16", "RG24", "RX24", "UYVY", "VU24",
                             "VU30", "XB24", "XR24", "XV30", "XYUV", "YU08", "YU10", "YUYV"};
    // The plain 0x1 shape stays within the version 4 crop limit, with 15 as its largest value.
    // Crops of 40 and 17 are used with wide or tiled flags, whose version 6 header has 16-bit crop
    // fields.
    struct Shape {
        uint32_t flags;
        uint16_t left, top;
    } shapes[] = {{0x1, 0, 0},  {0x1, 5, 15}, {0x3, 0, 0},
                  {0x3, 40, 3}, {0x41, 0, 0}, {0x55, 17, 2}};
    for (const char *name : formats) {
        // Gives fourcc() an array of five chars instead of a pointer. The cast stays in bounds
        // because each name is four letters and a terminating zero.
        const uint32_t fmt = fourcc(*reinterpret_cast<const char(*)[5]>(name));
        for (const auto &s : shapes) {
            SCOPED_TRACE(testing::Message() << name << " flags 0x" << std::hex << s.flags
                                            << " crop " << std::dec << s.left << "," << s.top);
            // One pixel past a multiple of 16 both ways, so the last superblocks are nearly empty:
            // without a left crop, 33 pixels take three 16-wide blocks and leave 15 columns to
            // crop on the right.
            zelvandp_buffer d = describe(33, 17, fmt, s.flags);
            // The left and top crop must be in the description before MappedBuffer takes it. The
            // checks below compare with the buffer held by buf, not with d.
            d.afbc_crop.left = s.left;
            d.afbc_crop.top = s.top;
            MappedBuffer buf(alloc_, d);
            ASSERT_TRUE(buf.ok());
            buf.fill();
            ASSERT_EQ(write(buf.get(), path()), 0);
            zelvandp_buffer b{};
            ASSERT_EQ(read(path(), fmt, &b), 0);
            const zelvandp_buffer &src = *buf.get();
            EXPECT_EQ(b.width, 33u);
            EXPECT_EQ(b.height, 17u);
            // Sparse is not recorded in the file.
            EXPECT_EQ(b.flags, s.flags & ~0x10u);
            EXPECT_EQ(b.afbc_crop.left, src.afbc_crop.left);
            EXPECT_EQ(b.afbc_crop.top, src.afbc_crop.top);
            EXPECT_EQ(b.afbc_crop.right, src.afbc_crop.right);
            EXPECT_EQ(b.afbc_crop.bottom, src.afbc_crop.bottom);
            ASSERT_EQ(b.planes[0].size, src.planes[0].size);
            const auto *m = static_cast<const uint8_t *>(src.planes[0].vaddr);
            EXPECT_EQ(body(&b), Bytes(m, m + src.planes[0].size));
            release(&b);
        }
    }
    // Both the source and the buffer read back end with each pass, so a count above zero means one
    // of the passes leaked.
    EXPECT_EQ(alloc_.live_planes(), 0);
}

// The version-4 crop fields hold 0-15: a larger crop is refused, also one whose
// low 8 bits would fit (256 would be stored as 0 and read back as no crop).
TEST_F(AfbcTest, Version4CropItsFieldsCannotHoldIsRefused)
{
    // 272 is 256 + 16, so even its low 8 bits are out of range. The pair 3,256 has a left crop
    // that fits, which shows that the top is checked on its own.
    const struct {
        uint16_t left, top;
        const char *message;
    } crops[] = {{16, 0, "16,0"}, {0, 16, "0,16"}, {256, 0, "256,0"}, {3, 256, "3,256"},
                 {272, 0, "272,0"}};
    for (const auto &c : crops) {
        SCOPED_TRACE(c.message);
        zelvandp_buffer d = describe(100, 50, fourcc("AB24"), 0x1);
        d.afbc_crop.left = c.left;
        d.afbc_crop.top = c.top;
        MappedBuffer buf(alloc_, d);
        ASSERT_TRUE(buf.ok());
        // The write itself must fail with -22 (-EINVAL on Linux); a crop silently cut down would
        // show up only when the file is read.
        const std::string out = captured([&] { EXPECT_EQ(write(buf.get(), path()), -22); });
        EXPECT_NE(out.find(std::string("afbc_generate_header: wrong cropping values: ") +
                           c.message + " (deprecated in v6)"),
                  std::string::npos)
            << out;
    }
}

TEST_F(AfbcTest, Version5LayoutCodeMeansWideBlocks)
{
    // 100x50 in 32x8 superblocks: 4 x 7; in version 4 the layout code is ignored
    // and the same header is read as 16x16 superblocks (7 x 4).
    AfbcSpec v5;
    // The header stays at 32 bytes: version 5 changes the meaning of the layout code, while the
    // 64-byte header comes with version 6.
    v5.version = 5;
    v5.layout = 3;
    v5.bw = 4;
    v5.bh = 7;
    v5.b30 = 1; // tiled bit
    // 100 bytes are far less than the image needs. A short body is accepted, so the result rests
    // on the header alone.
    write_file(path("v5.afb"), afbc_file(v5, body_of(100)));
    zelvandp_buffer b{};
    // 4 x 7 blocks of 32x8 cover 128x56, and neither side is a multiple of 256x64.
    EXPECT_EQ(read(path("v5.afb"), fourcc("AB24"), &b), -22) << "tiled 32x8 aligns to 256x64";
    v5.b30 = 0;
    write_file(path("v5.afb"), afbc_file(v5, body_of(100)));
    ASSERT_EQ(read(path("v5.afb"), fourcc("AB24"), &b), 0);
    EXPECT_EQ(b.flags, 0x3u);
    // 4 * 32 - 100 = 28 and 7 * 8 - 50 = 6, which proves that the blocks were taken as 32x8.
    EXPECT_EQ(b.afbc_crop.right, 28);
    EXPECT_EQ(b.afbc_crop.bottom, 6);
    release(&b);

    // Keeps the default 7 x 4 blocks. Taken as 32x8 they would cover 224x32, too low for 50 lines,
    // so success here also shows that the layout code was ignored.
    AfbcSpec v4;
    v4.layout = 3;
    write_file(path("v4.afb"), afbc_file(v4, body_of(100)));
    ASSERT_EQ(read(path("v4.afb"), fourcc("AB24"), &b), 0);
    EXPECT_EQ(b.flags, 0x1u);
    release(&b);
}

TEST_F(AfbcTest, BodyLongerIsCutShorterIsPartial)
{
    // The header claims 29696 bytes in both cases; only the bytes that really follow it differ.
    struct Case {
        size_t body;
        bool cut;
    } cases[] = {{29696 + 700, true}, {5000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        AfbcSpec s;
        s.body_size = 29696;
        const Bytes body = body_of(c.body);
        write_file(path(), afbc_file(s, body));
        // The test supplies the target buffer itself and calls afbc_read() directly, since it has
        // to mark the memory before the read.
        MappedBuffer buf(alloc_, describe(100, 50, fourcc("AB24"), 0x1));
        ASSERT_TRUE(buf.ok());
        auto *mem = static_cast<uint8_t *>(buf.get()->planes[0].vaddr);
        // The marker shows which bytes the read left alone. A short body returns 0 like a full
        // one, so the return value does not tell.
        std::memset(mem, 0x55, 29696);
        FILE *f = std::fopen(path().c_str(), "rb");
        ASSERT_NE(f, nullptr);
        const std::string out = captured([&] { EXPECT_EQ(afbc_read(f, buf.get()), 0); });
        std::fclose(f);
        EXPECT_EQ(out.find("image size is too big, cut the image size to buffer size") !=
                      std::string::npos,
                  c.cut)
            << out;
        // With the long body n is the whole plane and the loop below does not run; with 5000 bytes
        // it checks the remaining 24696.
        const size_t n = std::min<size_t>(c.body, 29696);
        EXPECT_EQ(std::memcmp(mem, body.data(), n), 0);
        for (size_t i = n; i < 29696; ++i)
            ASSERT_EQ(mem[i], 0x55) << i;
    }
}

TEST_F(AfbcTest, QueryWithoutFormatReadsNothing)
{
    // A write-only stream: any read attempt would fail and say so.
    FILE *f = std::fopen(path("wo").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    zelvandp_buffer b{};
    // Format 0 has to be refused before the stream is touched, hence the empty output.
    const std::string out = captured([&] { EXPECT_EQ(afbc_query(f, &b, 0), -22); });
    EXPECT_EQ(out, "");
    std::fclose(f);
    // A null stream gets the same code even with a format that is valid.
    EXPECT_EQ(afbc_query(nullptr, &b, int(fourcc("AB24"))), -22);
}

// Without the flags argument describe() gives a linear buffer. The support query says no, and both
// directions must refuse it with -22 themselves instead of relying on the caller to ask first.
TEST_F(AfbcTest, OnlyAfbcBuffersAreWrittenOrRead)
{
    MappedBuffer lin(alloc_, describe(16, 16, fourcc("AB24")));
    ASSERT_TRUE(lin.ok());
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(afbc_is_buffer_supported(lin.get()));
    EXPECT_EQ(afbc_write(f, lin.get()), -22);
    EXPECT_EQ(afbc_read(f, lin.get()), -22);
    std::fclose(f);
}

} // namespace
