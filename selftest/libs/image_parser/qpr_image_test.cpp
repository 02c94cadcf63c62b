/*
 * Checks the QPR writer and reader against files compared byte for byte. Most tests fill a mapped
 * buffer with a known pattern, write it through the parser, and then inspect the header, the
 * packed rows or a buffer read back from the file. Tests that need a destination of their own
 * shape open the file and call qpr_read or qpr_query directly, since the parser's read path
 * supplies the memory itself. Buffers held as plain structs must be released by the test, while
 * MappedBuffer frees itself.
 */
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "image_parser.h"
#include "qpr_file.h"
#include "qpr_image.h"

using namespace image_test;

namespace
{

// Fixes the file type and always passes 0 as the requested format, so a read yields the format
// stored in the file.
class QprTest : public ImageFileTest
{
  protected:
    QprTest() : ImageFileTest(IMAGE_PARSER_TYPE_QPR) {}
    // Hides the base class method to add a default name; tests that write and then read share that
    // one file.
    std::string path(const char *name = "img.qpr") const { return ImageFileTest::path(name); }
    int read(const std::string &p, zelvandp_buffer *b, int align = 64)
    {
        return read_path(p, 0, b, align);
    }
    int write(zelvandp_buffer *b, const std::string &p) { return write_path(b, p); }
};

TEST_F(QprTest, Nv12FullHdLayout)
{
    MappedBuffer buf(alloc_, describe(1920, 1080, fourcc("NV12")));
    ASSERT_TRUE(buf.ok());
    buf.fill();
    ASSERT_EQ(write(buf.get(), path()), 0);
    const Bytes file = read_file(path());
    // Header, then 1920 * 1080 luma bytes, then half as many rows of interleaved chroma: 1920 *
    // 540 = 1036800.
    ASSERT_EQ(file.size(), 39u + 2073600 + 1036800);
    const uint8_t flavor = 0x2; // YUV, zero data space: BT.601 but full range
    EXPECT_EQ(
        Bytes(file.begin(), file.begin() + 39),
        qpr_file_header(1920, 1080, fourcc("NV12"), flavor, {{39, 2073600}, {2073639, 1036800}}));
    EXPECT_EQ(std::memcmp(&file[39], buf.row(0, 0), 1920), 0);
    // First and last luma rows and the last chroma row are compared. Chroma begins at 39 + 2073600
    // = 2073639.
    EXPECT_EQ(std::memcmp(&file[39 + 1920 * 1079], buf.row(0, 1079), 1920), 0);
    EXPECT_EQ(std::memcmp(&file[2073639 + 1920 * 539], buf.row(1, 539), 1920), 0);
}

TEST_F(QprTest, RowsArePackedWithoutPadding)
{
    // 100 pixels at alignment 64: pitch 128 in memory, 100 in the file.
    MappedBuffer buf(alloc_, describe(100, 6, fourcc("NV12")));
    ASSERT_TRUE(buf.ok());
    ASSERT_EQ(buf.get()->planes[0].pitch, 128u);
    buf.fill();
    ASSERT_EQ(write(buf.get(), path()), 0);
    const Bytes file = read_file(path());
    // Luma takes 100 * 6 bytes and chroma 100 * 3, so chroma starts at 39 + 600 = 639. Had padding
    // been written, the luma alone would take 128 * 6 = 768.
    ASSERT_EQ(file.size(), 39u + 600 + 300);
    for (unsigned y = 0; y < 6; ++y)
        EXPECT_EQ(std::memcmp(&file[39 + 100 * y], buf.row(0, y), 100), 0) << y;
    for (unsigned y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(&file[639 + 100 * y], buf.row(1, y), 100), 0) << y;
}

TEST_F(QprTest, FlavorBits)
{
    // In the expected values bit 0 goes with BT.709 and bit 1 with wide range, both on YUV formats
    // only, and bit 2 with the sRGB transfer on either kind. YUV 709 narrow sRGB is therefore 1 +
    // 4 = 5, while RGB 709 wide stays 0.
    struct Case {
        const char *what;
        uint32_t format;
        uint8_t gamut, gamma, range;
        uint8_t flavor;
    } cases[] = {
        {"YUV 709 wide", fourcc("NV12"), ZELVANDP_DS_STANDARD_BT709,
         ZELVANDP_DS_TRANSFER_SMPTE_170M, ZELVANDP_DS_COLOR_DEPTH_WIDE, 0x3},
        {"YUV 709 narrow sRGB", fourcc("YUYV"), ZELVANDP_DS_STANDARD_BT709,
         ZELVANDP_DS_TRANSFER_SRGB, ZELVANDP_DS_COLOR_DEPTH_NARROW, 0x5},
        {"YUV 2020 narrow", fourcc("P010"), ZELVANDP_DS_STANDARD_BT2020,
         ZELVANDP_DS_TRANSFER_ST2084, ZELVANDP_DS_COLOR_DEPTH_NARROW, 0x0},
        {"AR24 sRGB", fourcc("AR24"), ZELVANDP_DS_STANDARD_BT601_625, ZELVANDP_DS_TRANSFER_SRGB,
         ZELVANDP_DS_COLOR_DEPTH_NARROW, 0x4},
        {"RGB 709 wide", fourcc("XR24"), ZELVANDP_DS_STANDARD_BT709, ZELVANDP_DS_TRANSFER_LINEAR,
         ZELVANDP_DS_COLOR_DEPTH_WIDE, 0x0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        zelvandp_buffer d = describe(8, 4, c.format);
        // The data space has to be set before MappedBuffer takes its copy of the description.
        set_data_space(&d.data_space, c.gamut, c.gamma, c.range);
        MappedBuffer buf(alloc_, d);
        ASSERT_TRUE(buf.ok());
        ASSERT_EQ(write(buf.get(), path()), 0);
        // Byte 14 is the flavor, after the 2 id bytes and three 32-bit fields.
        EXPECT_EQ(read_file(path()).at(14), c.flavor);
    }
}

TEST_F(QprTest, ReadsIntoALargerBuffer)
{
    MappedBuffer img(alloc_, describe(1918, 1080, fourcc("XR24")));
    ASSERT_TRUE(img.ok());
    img.fill();
    ASSERT_EQ(write(img.get(), path()), 0);

    MappedBuffer big(alloc_, describe(1920, 1080, fourcc("XR24")));
    ASSERT_TRUE(big.ok());
    // The marker value shows which destination bytes the read leaves alone.
    for (unsigned y = 0; y < 1080; ++y)
        std::memset(big.row(0, y), 0xA5, 1920 * 4);
    FILE *f = std::fopen(path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Called directly because the destination is a buffer already allocated at another width.
    EXPECT_EQ(qpr_read(f, big.get()), 0);
    std::fclose(f);
    for (unsigned y : {0u, 539u, 1079u}) {
        EXPECT_EQ(std::memcmp(big.row(0, y), img.row(0, y), 1918 * 4), 0) << y;
        // The image row ends at byte 1918 * 4 = 7672, so the last two pixels, bytes 7672 to 7679,
        // must keep the marker.
        for (unsigned k = 1918 * 4; k < 1920 * 4; ++k)
            ASSERT_EQ(big.row(0, y)[k], 0xA5) << y << "," << k;
    }
}

TEST_F(QprTest, PlanePitchSmallerThanTheImage)
{
    MappedBuffer img(alloc_, describe(64, 2, fourcc("XR24")));
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(write(img.get(), path()), 0);
    // Same size and format but a pitch of 16 pixels, made by exact allocation.
    zelvandp_buffer narrow = describe(64, 2, fourcc("XR24"));
    // alloc_exact is given the layout by hand. The pitch is 64 bytes, or 16 pixels of 4 bytes,
    // against the 64 * 4 = 256 bytes of one image row; the size still has room for both full rows,
    // so the pitch alone is at odds with the image.
    narrow.n_planes = 1;
    narrow.planes[0].pitch = 64;
    narrow.planes[0].size = 64 * 4 * 2;
    ASSERT_EQ(alloc_.get()->alloc_exact(alloc_.get(), &narrow), 0);
    ASSERT_EQ(alloc_.get()->mmap(alloc_.get(), &narrow), 0);
    FILE *f = std::fopen(path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // -22 is -EINVAL. The output is captured so that the reason for the refusal can be checked
    // along with the code.
    const std::string out = captured([&] { EXPECT_EQ(qpr_read(f, &narrow), -22); });
    std::fclose(f);
    EXPECT_NE(out.find("ERROR: buff plane pitch less then the image plane pitch"),
              std::string::npos)
        << out;
    // A plain struct has no destructor to free its planes.
    release(&narrow);
}

TEST_F(QprTest, QueryKeepsTheDataSpace)
{
    // Only a header is written, with no pixel data behind it, so the query has to succeed from the
    // header alone. The plane entry still states 4 * 2 * 4 = 32 bytes.
    write_file(path(), qpr_file_header(4, 2, fourcc("AB24"), 0x3F, {{39, 32}}));
    FILE *f = std::fopen(path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Size, format and flags start out different from the expected results, which proves that the
    // query sets them, flags to 0 included.
    zelvandp_buffer b = describe(0, 0, 0, 0x7);
    set_data_space(&b.data_space, ZELVANDP_DS_STANDARD_DCI_P3, ZELVANDP_DS_TRANSFER_HLG, 1);
    // Comparing the whole word catches a change to any field, even though the flavor byte in the
    // file has its low six bits set.
    const uint32_t ds = b.data_space.value;
    EXPECT_EQ(qpr_query(f, &b), 0);
    std::fclose(f);
    EXPECT_EQ(b.width, 4u);
    EXPECT_EQ(b.height, 2u);
    EXPECT_EQ(b.format, fourcc("AB24"));
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.data_space.value, ds);
}

// Every linear format, written from a padded buffer and read back: each plane's
// rows are what was written. Packed row bytes and rows of a 36x20 image follow
// from each format's bytes per pixel and subsampling.
TEST_F(QprTest, RoundTripsEveryLinearFormat)
{
    // Sizes as packed in the file, without the padding a buffer row may have.
    struct Plane {
        unsigned row_bytes, rows;
    };
    struct Case {
        const char *name;
        std::vector<Plane> planes;
    };
    // A 36-pixel row at 1, 2, 3 and 4 bytes per pixel. Subsampled chroma is spelled out per case:
    // NV12 has 18 two-byte pairs on 10 rows, YUV9 a quarter of each dimension, 9 by 5.
    const Plane p8{36, 20}, p16{72, 20}, p24{108, 20}, p32{144, 20};
    const Case cases[] = {
        {"AB15", {p16}},
        {"AB24", {p32}},
        {"AB30", {p32}},
        {"AR15", {p16}},
        {"AR24", {p32}},
        {"AR30", {p32}},
        {"AYUV", {p32}},
        {"BA15", {p16}},
        {"BA24", {p32}},
        {"BA30", {p32}},
        {"BG16", {p16}},
        {"BG24", {p24}},
        {"BGR8", {p8}},
        {"BX15", {p16}},
        {"BX24", {p32}},
        {"BX30", {p32}},
        {"C8  ", {p8}},
        {"R8  ", {p8}},
        {"RA15", {p16}},
        {"RA24", {p32}},
        {"RA30", {p32}},
        {"RG16", {p16}},
        {"RG24", {p24}},
        {"RGB8", {p8}},
        {"RX15", {p16}},
        {"RX24", {p32}},
        {"RX30", {p32}},
        {"UYVY", {p16}},
        {"VU24", {p24}},
        {"VU30", {p32}},
        {"VYUY", {p16}},
        {"X0L0", {p16}},
        {"X0L2", {p16}},
        {"XB15", {p16}},
        {"XB24", {p32}},
        {"XB30", {p32}},
        {"XR15", {p16}},
        {"XR24", {p32}},
        {"XR30", {p32}},
        {"XV30", {p32}},
        {"XYUV", {p32}},
        {"YUYV", {p16}},
        {"NV12", {p8, {36, 10}}},
        {"NV21", {p8, {36, 10}}},
        {"NV16", {p8, {36, 20}}},
        {"NV61", {p8, {36, 20}}},
        {"P010", {p16, {72, 10}}},
        {"YU11", {p8, {9, 20}, {9, 20}}},
        {"YV11", {p8, {9, 20}, {9, 20}}},
        {"YU12", {p8, {18, 10}, {18, 10}}},
        {"YV12", {p8, {18, 10}, {18, 10}}},
        {"YU16", {p8, {18, 20}, {18, 20}}},
        {"YV16", {p8, {18, 20}, {18, 20}}},
        {"YU24", {p8, p8, p8}},
        {"YV24", {p8, p8, p8}},
        {"YUV9", {p8, {9, 5}, {9, 5}}},
        {"YVU9", {p8, {9, 5}, {9, 5}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The name is held as a pointer, which loses the array length that fourcc() asks for; the
        // cast restores it. Each name must therefore be exactly four characters, hence the
        // trailing spaces in "C8  " and "R8  ".
        const uint32_t fmt = fourcc(*reinterpret_cast<const char(*)[5]>(c.name));
        MappedBuffer src(alloc_, describe(36, 20, fmt));
        ASSERT_TRUE(src.ok());
        src.fill();
        ASSERT_EQ(write(src.get(), path()), 0);
        const Bytes file = read_file(path());
        // Planes follow one another without gaps, so a running sum predicts each table entry. For
        // NV12 the first plane starts at 39 and the second at 39 + 36 * 20 = 759.
        size_t offset = 39;
        for (size_t i = 0; i < c.planes.size(); ++i) {
            const Plane &pl = c.planes[i];
            EXPECT_EQ(get32(file, 15 + 8 * i), offset) << "plane " << i;
            EXPECT_EQ(get32(file, 19 + 8 * i), pl.row_bytes * pl.rows) << "plane " << i;
            for (unsigned y = 0; y < pl.rows; ++y)
                ASSERT_EQ(std::memcmp(&file.at(offset + size_t{y} * pl.row_bytes), src.row(i, y),
                                      pl.row_bytes),
                          0)
                    << "plane " << i << " row " << y;
            offset += size_t{pl.row_bytes} * pl.rows;
        }
        // Nothing may follow the last plane.
        EXPECT_EQ(file.size(), offset);

        zelvandp_buffer b{};
        // Read at alignment 32 while the source used 64, so pitches may differ; rows are compared
        // one by one, each buffer with its own pitch.
        ASSERT_EQ(read(path(), &b, 32), 0);
        EXPECT_EQ(b.format, fmt);
        ASSERT_EQ(b.n_planes, c.planes.size());
        ASSERT_EQ(alloc_.get()->mmap(alloc_.get(), &b), 0);
        for (size_t i = 0; i < c.planes.size(); ++i) {
            const auto *base = static_cast<const uint8_t *>(b.planes[i].vaddr);
            for (unsigned y = 0; y < c.planes[i].rows; ++y)
                ASSERT_EQ(
                    std::memcmp(base + y * b.planes[i].pitch, src.row(i, y), c.planes[i].row_bytes),
                    0)
                    << "plane " << i << " row " << y;
        }
        // Freed in each round, as the check after the loop expects no live planes.
        release(&b);
    }
    EXPECT_EQ(alloc_.live_planes(), 0);
}

} // namespace
