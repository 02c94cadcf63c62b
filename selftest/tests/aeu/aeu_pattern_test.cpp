// The quadrant pattern: bytes against the table of resulting pixel values and the
// sample layouts of each YUV fourcc.
#include "AeuPattern.h"
#include "ZelvanAeuBuf.h"
#include "zelvandp_pixel_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// Draws the quadrant pattern into plain memory and checks it byte by byte: red top left, green top
// right, blue bottom left, white bottom right. RGB pixels are read back through pixelAt, which
// joins bytes from the highest address down, so FF 01 00 FF in memory reads as 0xFF0001FF; the YUV
// tests look into the planes directly. Where padding or untouched memory matters, the area is
// filled beforehand with a value the pattern does not write there. No device is needed and each
// test stands alone.
uint32_t pixelAt(const std::vector<uint8_t> &area, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | area[at + size_t(i)];
    return v;
}

} // namespace

TEST(AeuPattern, RgbQuadrantsHoldTheTableValues)
{
    // Expected pixels as little-endian words. A colour is not always pure: RG16's green 0x0FE1 is
    // red 1, green 63, blue 1.
    struct Row {
        const char *fourcc;
        int bytes;
        uint32_t red, green, blue;
    };
    // The X formats expect the same words as their A partners, so their unused bits must be set to
    // ones too.
    const Row rows[] = {
        {"AR24", 4, 0xFFFF0000, 0xFF01FF00, 0xFF0001FF}, {"XR24", 4, 0xFFFF0000, 0xFF01FF00, 0xFF0001FF},
        {"AB24", 4, 0xFF0001FF, 0xFF01FF00, 0xFFFF0000}, {"XB24", 4, 0xFF0001FF, 0xFF01FF00, 0xFFFF0000},
        {"RA24", 4, 0xFF0001FF, 0x01FF01FF, 0x0001FFFF}, {"RX24", 4, 0xFF0001FF, 0x01FF01FF, 0x0001FFFF},
        {"BA24", 4, 0x0001FFFF, 0x01FF01FF, 0xFF0001FF}, {"BX24", 4, 0x0001FFFF, 0x01FF01FF, 0xFF0001FF},
        {"RG24", 3, 0xFF0001, 0x01FF01, 0x0001FF},       {"AR30", 4, 0xFFF00000, 0xC01FFC00, 0xC00007FF},
        {"AB30", 4, 0xC00007FF, 0xC01FFC00, 0xFFF00000}, {"RA30", 4, 0xFFC00007, 0x007FF007, 0x00001FFF},
        {"BA30", 4, 0x00001FFF, 0x007FF007, 0xFFC00007}, {"RG16", 2, 0xF801, 0x0FE1, 0x003F},
        {"BG16", 2, 0x003F, 0x0FE1, 0xF801},             {"AB15", 2, 0x803F, 0x87E0, 0xFC00},
        {"RA15", 2, 0xF803, 0x0FC3, 0x007F},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.fourcc);
        const uint32_t fmt = zelvandp_pixel_format_str_to_value(r.fourcc);
        std::vector<uint8_t> area(32 * 32 * size_t(r.bytes), 0);
        // The return value is the number of bytes the picture takes, for RG24 32 * 32 * 3 = 3072.
        EXPECT_EQ(zelvanAeuGenerateQuadRgbwRGB(area.data(), int(fmt), 32, 32, 32), 32 * 32 * r.bytes);
        // White is all ones. Four bytes need their own case, since shifting a 32-bit value by 32
        // is undefined; three bytes give (1 << 24) - 1 = 0xFFFFFF.
        const uint32_t white = r.bytes == 4 ? 0xFFFFFFFF : (1u << (8 * r.bytes)) - 1;
        // Two points for each quadrant. Columns 15 and 16 and rows 15 and 16 sit on either side of
        // the split, so a border moved by one pixel shows.
        const struct {
            int x, y;
            uint32_t want;
        } corners[] = {{0, 0, r.red},    {15, 15, r.red},  {16, 0, r.green}, {31, 15, r.green},
                       {0, 16, r.blue},  {15, 31, r.blue}, {16, 16, white},  {31, 31, white}};
        for (const auto &c : corners)
            EXPECT_EQ(pixelAt(area, size_t(c.y * 32 + c.x) * size_t(r.bytes), r.bytes), c.want)
                << c.x << "," << c.y;
    }
}

TEST(AeuPattern, Ra24BytesAndShortRows)
{
    std::vector<uint8_t> area(32 * 32 * 4, 0);
    ASSERT_EQ(zelvanAeuGenerateQuadRgbwRGB(area.data(), int(aeuFourcc("RA24")), 32, 32, 32), 4096);
    // Takes the first pixel of each quadrant in memory order, without pixelAt. A row is 128 bytes,
    // so the offsets are 0, 64, 2048 and 2112.
    const std::vector<uint8_t> at = [&] {
        std::vector<uint8_t> v;
        for (size_t off : {size_t(0), size_t(16 * 4), size_t(16 * 128), size_t(16 * 128 + 64)})
            v.insert(v.end(), area.begin() + long(off), area.begin() + long(off) + 4);
        return v;
    }();
    EXPECT_EQ(at, (std::vector<uint8_t>{0xFF, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0xFF, 0x01, 0xFF, 0xFF,
                                        0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));

    // 33 pixels wide in rows of 36: the split is at column 16, the last 3 stay unwritten.
    std::vector<uint8_t> wide(36 * 33 * 4, 0xAA);
    // The result, 36 * 33 * 4 = 4752, counts the padding at the end of each row although nothing
    // is written there.
    EXPECT_EQ(zelvanAeuGenerateQuadRgbwRGB(wide.data(), int(aeuFourcc("RA24")), 33, 33, 36), 36 * 33 * 4);
    EXPECT_EQ(pixelAt(wide, 15 * 4, 4), 0xFF0001FFu);
    EXPECT_EQ(pixelAt(wide, 16 * 4, 4), 0x01FF01FFu);
    EXPECT_EQ(pixelAt(wide, 32 * 4, 4), 0x01FF01FFu);
    // Bytes 132 to 143 are the three padding pixels of row 0.
    for (size_t b = 33 * 4; b < 36 * 4; ++b)
        EXPECT_EQ(wide[b], 0xAA) << b;
    EXPECT_EQ(pixelAt(wide, 36 * 4, 4), 0xFF0001FFu); // row 1 starts at the aligned width
    EXPECT_EQ(pixelAt(wide, (15 * 36) * 4, 4), 0xFF0001FFu) << "rows below 33 / 2 are the top";
    EXPECT_EQ(pixelAt(wide, (16 * 36) * 4, 4), 0x0001FFFFu);
}

TEST(AeuPattern, ThreeByteRowsFollowTheGivenPitch)
{
    // 37 pixels of 3 bytes are 111 bytes; the buffer's rows are 112.
    std::vector<uint8_t> area(112 * 33, 0);
    EXPECT_EQ(zelvanAeuGenerateQuadRgbwRGB(area.data(), int(aeuFourcc("RG24")), 33, 33, 37, 112),
              112 * 33);
    // Row 1 has to start at byte 112, the given pitch, and not at 37 * 3 = 111.
    EXPECT_EQ(pixelAt(area, 112, 3), 0xFF0001u);
    // Row 32 is the last one and column 16 the first of the right half, at byte 3584 + 48 = 3632,
    // so a pitch error would have added up over 32 rows.
    EXPECT_EQ(pixelAt(area, 112 * 32 + 16 * 3, 3), 0xFFFFFFu);
    EXPECT_EQ(area[111], 0);
}

TEST(AeuPattern, UnknownRgbFourccDrawsNothing)
{
    std::vector<uint8_t> area(64, 0x5A);
    // XV30 has no RGB layout here: the call returns -1 and must leave all 4 * 4 * 4 = 64 bytes
    // alone.
    EXPECT_EQ(zelvanAeuGenerateQuadRgbwRGB(area.data(), int(aeuFourcc("XV30")), 4, 4, 4), -1);
    EXPECT_EQ(area, std::vector<uint8_t>(64, 0x5A));
}

TEST(AeuPattern, Nv12Planes)
{
    // 0x11 is none of the expected sample values, so a sample left unwritten fails the checks
    // below.
    std::vector<uint8_t> y(1024, 0x11), uv(512, 0x11);
    uint8_t *planes[3] = {y.data(), uv.data(), nullptr};
    EXPECT_EQ(zelvanAeuGenerateQuadRgbwYUV(planes, int(aeuFourcc("NV12")), 32, 32, 32), 0);
    // Red, green and blue share luma 0x80 and only white has 0xFF, so the chroma alone tells the
    // three colours apart.
    for (int row = 0; row < 32; ++row)
        for (int x = 0; x < 32; ++x)
            ASSERT_EQ(y[size_t(row * 32 + x)], row < 16 || x < 16 ? 0x80 : 0xFF) << x << "," << row;
    for (int row = 0; row < 16; ++row)
        for (int pair = 0; pair < 16; ++pair) {
            const uint8_t *p = &uv[size_t(row * 32 + pair * 2)];
            const bool top = row < 8, left = pair < 8;
            // One pair covers 2x2 pixels, so the split at 16 falls at pair 8 and chroma row 8. As
            // (Cb, Cr), red is (00, FF), green (00, 00), blue (FF, 00) and white (80, 80).
            const uint8_t cb = top ? 0x00 : left ? 0xFF : 0x80;
            const uint8_t cr = top ? (left ? 0xFF : 0x00) : left ? 0x00 : 0x80;
            ASSERT_EQ(p[0], cb) << pair << "," << row;
            ASSERT_EQ(p[1], cr) << pair << "," << row;
        }
}

TEST(AeuPattern, PackedAndPlanarYuvLayouts)
{
    // YUYV: Y0 Cb Y1 Cr; UYVY: Cb Y0 Cr Y1; the bottom-right quadrant is white.
    std::vector<uint8_t> yuyv(32 * 32 * 2, 0), uyvy(32 * 32 * 2, 0);
    uint8_t *p1[3] = {yuyv.data(), nullptr, nullptr}, *p2[3] = {uyvy.data(), nullptr, nullptr};
    zelvanAeuGenerateQuadRgbwYUV(p1, int(aeuFourcc("YUYV")), 32, 32, 32);
    zelvanAeuGenerateQuadRgbwYUV(p2, int(aeuFourcc("UYVY")), 32, 32, 32);
    EXPECT_EQ(std::vector<uint8_t>(yuyv.begin(), yuyv.begin() + 4),
              (std::vector<uint8_t>{0x80, 0x00, 0x80, 0xFF}));
    EXPECT_EQ(std::vector<uint8_t>(uyvy.begin(), uyvy.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x80, 0xFF, 0x80}));
    // Pixel (20, 20) lies inside the white quadrant, and its even column makes the four bytes
    // start on a whole Y0 Cb Y1 Cr group.
    const size_t br = (20 * 32 + 20) * 2;
    EXPECT_EQ(std::vector<uint8_t>(yuyv.begin() + long(br), yuyv.begin() + long(br) + 4),
              (std::vector<uint8_t>{0xFF, 0x80, 0xFF, 0x80}));

    // P010: 16-bit little-endian samples, 2048 bytes of luma and 1024 of chroma.
    std::vector<uint8_t> y(2048, 0), uv(1024, 0);
    uint8_t *p3[3] = {y.data(), uv.data(), nullptr};
    zelvanAeuGenerateQuadRgbwYUV(p3, int(aeuFourcc("P010")), 32, 32, 32);
    // The ten bits sit at the top of each 16-bit sample: 0x200 is stored as 0x8000, bytes 00 80,
    // and the full 0x3FF as 0xFFC0, bytes C0 FF.
    EXPECT_EQ(y[0], 0x00);
    EXPECT_EQ(y[1], 0x80);
    EXPECT_EQ(y[2047], 0xFF);
    EXPECT_EQ(y[2046], 0xC0);
    EXPECT_EQ(std::vector<uint8_t>(uv.begin(), uv.begin() + 4), (std::vector<uint8_t>{0, 0, 0xC0, 0xFF}));
    // The last chroma pair belongs to white, so both samples are the neutral 0x8000.
    EXPECT_EQ(std::vector<uint8_t>(uv.end() - 4, uv.end()), (std::vector<uint8_t>{0, 0x80, 0, 0x80}));

    // YU12 3x3 in rows of 32: samples only where the picture is, chroma on even rows.
    std::vector<uint8_t> ly(32 * 4, 0x11), cb(16 * 2, 0x11), cr(16 * 2, 0x11);
    uint8_t *p4[3] = {ly.data(), cb.data(), cr.data()};
    zelvanAeuGenerateQuadRgbwYUV(p4, int(aeuFourcc("YU12")), 3, 3, 32);
    EXPECT_EQ(ly[0], 0x80);
    // Column 3 is outside the three-pixel picture and keeps the fill value.
    EXPECT_EQ(ly[3], 0x11);
    EXPECT_EQ(ly[32 * 2 + 2], 0x80); // bottom half but left of the aligned middle: blue
    EXPECT_EQ(cb[0], 0x00);
    EXPECT_EQ(cr[0], 0xFF);
    // Three pixels need two chroma samples, because the odd last column still gets its own; the
    // third sample stays unwritten.
    EXPECT_EQ(cb[1], 0x00);
    EXPECT_EQ(cb[2], 0x11);
    EXPECT_EQ(cb[16], 0xFF); // row 2's chroma: blue
    EXPECT_EQ(cr[16], 0x00);
}
