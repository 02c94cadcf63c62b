// Composition against expectations computed here with the DRM blend formulas in floating
// point, independent of the compositor's integer arithmetic.
#include "compose.h"
#include "frames.h"

#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace simdrm
{
namespace
{

struct Image {
    uint32_t w, h, fourcc;
    std::vector<uint8_t> bytes;
    Image(uint32_t w_, uint32_t h_, uint32_t f)
        : w(w_), h(h_), fourcc(f), bytes(size_t{w_} * h_ * 4)
    {
    }
    ImageView view() { return {bytes.data(), w * 4, w, h, fourcc}; }
    // ARGB8888 / XRGB8888 byte order: B, G, R, A.
    void fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            bytes[i] = b;
            bytes[i + 1] = g;
            bytes[i + 2] = r;
            bytes[i + 3] = a;
        }
    }
    std::array<uint8_t, 4> at(uint32_t x, uint32_t y) const
    {
        const uint8_t *p = &bytes[(size_t{y} * w + x) * 4];
        return {p[2], p[1], p[0], p[3]}; // R, G, B, A
    }
};

Layer layer_of(Image &img, int32_t x, int32_t y, uint32_t zpos, uint32_t id)
{
    Layer l;
    l.src = img.view();
    l.src_w = img.w;
    l.src_h = img.h;
    l.crtc_x = x;
    l.crtc_y = y;
    l.crtc_w = img.w;
    l.crtc_h = img.h;
    l.zpos = zpos;
    l.plane_id = id;
    return l;
}

uint8_t expect8(double v)
{
    return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

TEST(Compose, BackgroundIsOpaqueBlackAndEveryOutputPixelIsWritten)
{
    Frame f;
    ASSERT_TRUE(compose(8, 4, {}, f));
    Image out(8, 4, DRM_FORMAT_ARGB8888);
    std::fill(out.bytes.begin(), out.bytes.end(), 0x5A);
    ASSERT_TRUE(store(f, out.view()));
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(out.at(x, y), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(Compose, BackgroundStaysBlackBeyondAnOpaqueLayerFromFrameToFrame)
{
    // A frame that an opaque layer covers wholly, then one it covers only to row 10 (of one
    // band): the rows below show the background, not the first frame.
    Image white(32, 24, DRM_FORMAT_XRGB8888), grey(32, 10, DRM_FORMAT_XRGB8888);
    white.fill(255, 255, 255, 0);
    grey.fill(128, 128, 128, 0);
    Image out(32, 24, DRM_FORMAT_XRGB8888);
    ASSERT_TRUE(compose_into({layer_of(white, 0, 0, 0, 1)}, out.view()));
    ASSERT_EQ(out.at(5, 20), (std::array<uint8_t, 4>{255, 255, 255, 0}));
    ASSERT_TRUE(compose_into({layer_of(grey, 0, 0, 0, 1)}, out.view()));
    EXPECT_EQ(out.at(5, 9), (std::array<uint8_t, 4>{128, 128, 128, 0}));
    EXPECT_EQ(out.at(5, 10), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(out.at(31, 23), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

TEST(Compose, ZposOrdersLayersAndTiesGoByPlaneId)
{
    Image red(4, 4, DRM_FORMAT_XRGB8888), green(4, 4, DRM_FORMAT_XRGB8888),
        blue(4, 4, DRM_FORMAT_XRGB8888);
    red.fill(255, 0, 0, 0);
    green.fill(0, 255, 0, 0);
    blue.fill(0, 0, 255, 0);
    Frame f;
    // Green is on top by zpos although listed first; red and blue tie, blue has the higher id.
    std::vector<Layer> ls = {layer_of(green, 2, 0, 5, 10), layer_of(red, 0, 0, 1, 30),
                             layer_of(blue, 1, 0, 1, 40)};
    ASSERT_TRUE(compose(8, 4, ls, f));
    Image out(8, 4, DRM_FORMAT_XRGB8888);
    ASSERT_TRUE(store(f, out.view()));
    const std::array<uint8_t, 4> R{255, 0, 0, 0}, G{0, 255, 0, 0}, B{0, 0, 255, 0}, K{0, 0, 0, 0};
    EXPECT_EQ(out.at(0, 0), R);
    EXPECT_EQ(out.at(1, 0), B);
    EXPECT_EQ(out.at(2, 0), G);
    EXPECT_EQ(out.at(5, 3), G);
    EXPECT_EQ(out.at(6, 0), K);
}

TEST(Compose, SourceCropAndClippingAtEveryEdge)
{
    // A 4x4 image whose pixel (x, y) has red = 10x, green = 10y.
    Image src(4, 4, DRM_FORMAT_XRGB8888);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            uint8_t *p = &src.bytes[(y * 4 + x) * 4];
            p[2] = static_cast<uint8_t>(10 * x);
            p[1] = static_cast<uint8_t>(10 * y);
        }
    Layer l = layer_of(src, -1, 5, 0, 1); // one column off the left, one row off the bottom
    l.src_x = 1;
    l.src_y = 1;
    l.src_w = l.crtc_w = 3;
    l.src_h = l.crtc_h = 3;
    Frame f;
    ASSERT_TRUE(compose(6, 7, {l}, f));
    Image out(6, 7, DRM_FORMAT_XRGB8888);
    ASSERT_TRUE(store(f, out.view()));
    // Destination (0, 5) shows source (1 + 1, 1 + 0); (1, 6) shows (3, 2); row 7 is clipped.
    EXPECT_EQ(out.at(0, 5)[0], 20);
    EXPECT_EQ(out.at(0, 5)[1], 10);
    EXPECT_EQ(out.at(1, 6)[0], 30);
    EXPECT_EQ(out.at(1, 6)[1], 20);
    EXPECT_EQ(out.at(2, 5)[0], 0); // beyond the layer
    EXPECT_EQ(out.at(0, 4)[1], 0);
    // A crop that leaves the image is refused.
    l.src_x = 2;
    EXPECT_FALSE(compose(6, 7, {l}, f));
}

TEST(Compose, BlendModesFollowTheDrmFormulas)
{
    struct Row {
        uint32_t mode;
        uint16_t plane_alpha;
        uint8_t fg, fa, bg;
    };
    const Row rows[] = {
        {kBlendNone, 0xffff, 200, 10, 100},      {kBlendNone, 0x8000, 200, 10, 100},
        {kBlendCoverage, 0xffff, 200, 128, 100}, {kBlendCoverage, 0x4000, 200, 255, 100},
        {kBlendCoverage, 0xffff, 200, 0, 100},   {kBlendPremulti, 0xffff, 100, 128, 200},
        {kBlendPremulti, 0x8000, 60, 255, 200},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << r.mode << " alpha " << r.plane_alpha << " fa " << int{r.fa});
        Image bg(2, 2, DRM_FORMAT_XRGB8888), fg(2, 2, DRM_FORMAT_ARGB8888);
        bg.fill(r.bg, r.bg, r.bg, 0);
        fg.fill(r.fg, 0, r.fg, r.fa);
        Layer lb = layer_of(bg, 0, 0, 0, 1);
        Layer lf = layer_of(fg, 0, 0, 1, 2);
        lf.blend = r.mode;
        lf.alpha = r.plane_alpha;
        Frame f;
        ASSERT_TRUE(compose(2, 2, {lb, lf}, f));
        Image out(2, 2, DRM_FORMAT_XRGB8888);
        ASSERT_TRUE(store(f, out.view()));
        const double pa = r.plane_alpha / 65535.0, a = r.fa / 255.0, F = r.fg / 255.0,
                     Bk = r.bg / 255.0;
        double want = 0, want_zero = 0;
        if (r.mode == kBlendNone) {
            want = pa * F + (1 - pa) * Bk;
            want_zero = (1 - pa) * Bk;
        } else if (r.mode == kBlendCoverage) {
            want = pa * a * F + (1 - pa * a) * Bk;
            want_zero = (1 - pa * a) * Bk;
        } else {
            want = pa * F + (1 - pa * a) * Bk;
            want_zero = (1 - pa * a) * Bk;
        }
        const auto px = out.at(1, 1);
        EXPECT_NEAR(px[0], expect8(want), 1);
        EXPECT_NEAR(px[1], expect8(want_zero), 1);
        EXPECT_NEAR(px[2], expect8(want), 1);
    }
}

TEST(Compose, TenBitWritebackKeepsEightBitValues)
{
    Image src(1, 1, DRM_FORMAT_XRGB8888);
    src.fill(255, 128, 1, 0);
    Frame f;
    ASSERT_TRUE(compose(1, 1, {layer_of(src, 0, 0, 0, 1)}, f));
    Image out(1, 1, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(store(f, out.view()));
    const uint32_t w = out.bytes[0] | out.bytes[1] << 8 | out.bytes[2] << 16 |
                       static_cast<uint32_t>(out.bytes[3]) << 24;
    // 8-bit v becomes round(v * 1023 / 255) in 10 bits.
    EXPECT_EQ(w & 1023, 1023u);
    EXPECT_EQ(w >> 10 & 1023, static_cast<uint32_t>(std::lround(128 * 1023 / 255.0)));
    EXPECT_EQ(w >> 20 & 1023, static_cast<uint32_t>(std::lround(1 * 1023 / 255.0)));
    EXPECT_EQ(w >> 30, 3u);
}

TEST(Compose, FullHdFrameOfThreeFullScreenLayers)
{
    // The frame simdrm_compose_bench times beside the scaled one.
    frames::Scene s = frames::full_screen_rgb();
    Image out(1920, 1080, DRM_FORMAT_XRGB8888);
    ASSERT_TRUE(compose_into(s.layers, out.view()));
    // Coverage twice over the opaque base, computed independently.
    const double a1 = 128 / 255.0, a2 = 64 / 255.0;
    const auto mix = [](double fg, double bg, double al) { return fg * al + bg * (1 - al); };
    const double r = mix(0, mix(200, 10, a1), a2), g = mix(255, mix(100, 20, a1), a2);
    EXPECT_NEAR(out.at(960, 540)[0], std::lround(r), 1);
    EXPECT_NEAR(out.at(960, 540)[1], std::lround(g), 1);
    // The streaming path and the frame path agree on every pixel.
    Frame f;
    ASSERT_TRUE(compose(1920, 1080, s.layers, f));
    Image again(1920, 1080, DRM_FORMAT_XRGB8888);
    ASSERT_TRUE(store(f, again.view()));
    EXPECT_EQ(again.bytes, out.bytes);
}

} // namespace
} // namespace simdrm
