// The source-crop tests' literal 64x64 AFBC images (YTR, 16x16 superblocks): green with
// a fuchsia 32x32 square in the middle, each superblock one coded sub-block and fifteen
// copies, bodies packed after the headers.
#include "pixels.h"

#include <gtest/gtest.h>

#include <vector>

using namespace afbc_test;
using namespace simafbc;

namespace
{

constexpr uint64_t kMod = kModAfbc | kBlock16x16 | kYtr;

struct Literal {
    const char *fourcc;
    std::vector<uint8_t> green, fuchsia;
    size_t bytes;
    Comps green_value, fuchsia_value; // R, G, B, A at the format's depths
};

const Literal kImages[] = {
    {"BG16",
     {0xff, 0xff, 0x05, 0x02},
     {0xff, 0xff, 0x7c, 0xbf},
     320,
     {0, 63, 0, 0},
     {31, 0, 31, 0}},
    {"BG24",
     {0xff, 0xff, 0x27, 0x40, 0x00},
     {0xff, 0xff, 0xe7, 0xdf, 0x3f},
     336,
     {0, 255, 0, 0},
     {255, 0, 255, 0}},
    {"AB24",
     {0xff, 0xef, 0x7f, 0x02, 0x04, 0x00},
     {0xff, 0xef, 0x7f, 0xfe, 0xfd, 0x03},
     352,
     {0, 255, 0, 255},
     {255, 0, 255, 255}},
};

bool centre(int i)
{
    return i == 5 || i == 6 || i == 9 || i == 10;
}

std::vector<uint8_t> literal_bytes(const Literal &img)
{
    const uint32_t s = uint32_t(img.green.size());
    std::vector<uint8_t> out(256, 0);
    for (int i = 0; i < 16; ++i) {
        store(out.data() + 16 * i, 4, 256 + s * uint32_t(i));
        out[size_t(16 * i + 4)] = uint8_t(s);
    }
    for (int i = 0; i < 16; ++i) {
        const auto &body = centre(i) ? img.fuchsia : img.green;
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

bool in_square(uint32_t x, uint32_t y)
{
    return x >= 16 && x < 48 && y >= 16 && y < 48;
}

} // namespace

TEST(AfbcLiteralImages, DecodeToGreenAndFuchsia)
{
    for (const Literal &img : kImages) {
        SCOPED_TRACE(img.fourcc);
        uint32_t code = fc(img.fourcc);
        std::vector<uint8_t> bytes = literal_bytes(img);
        ASSERT_EQ(bytes.size(), img.bytes);
        // The test copies the image to the start of a buffer of the full AFBC size.
        Layout l;
        ASSERT_EQ(compute_layout(code, kMod, {64, 64, {}}, l), 0);
        std::vector<uint8_t> buf(l.size, 0);
        std::copy(bytes.begin(), bytes.end(), buf.begin());
        LinearImage out = LinearImage::make(code, 64, 64);
        std::string why;
        ASSERT_EQ(decode(buf, code, kMod, {64, 64, {}}, out.mutable_view(), &why), 0) << why;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                ASSERT_EQ(get(out, x, y), in_square(x, y) ? img.fuchsia_value : img.green_value)
                    << x << "," << y;

        // Cropped by 14 on every side, as the crop test shows it: fuchsia from (2, 2).
        LinearImage crop = LinearImage::make(code, 36, 36);
        ASSERT_EQ(decode(buf, code, kMod, {36, 36, {14, 14, 14, 14}}, crop.mutable_view(), &why), 0)
            << why;
        for (uint32_t y = 0; y < 36; ++y)
            for (uint32_t x = 0; x < 36; ++x)
                ASSERT_EQ(get(crop, x, y),
                          in_square(x + 14, y + 14) ? img.fuchsia_value : img.green_value);
    }
}

// The encoder makes those very bytes from the picture when told to pack the bodies.
TEST(AfbcLiteralImages, EncoderReproducesThem)
{
    for (const Literal &img : kImages) {
        SCOPED_TRACE(img.fourcc);
        uint32_t code = fc(img.fourcc);
        LinearImage src = LinearImage::make(code, 64, 64);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x)
                put(src, x, y, in_square(x, y) ? img.fuchsia_value : img.green_value);
        std::vector<uint8_t> buf;
        size_t used = 0;
        ASSERT_EQ(encode(src.view(), code, kMod, {}, buf, {true}, &used), 0);
        buf.resize(used);
        EXPECT_EQ(buf, literal_bytes(img));
    }
}
