// The pixel pipeline against expectations computed here: pictures packed by hand from the
// DRM fourcc definitions, the reference YUV to RGB conversion and its worked values, LUTs
// and matrices, every transform on a quadrant picture, scaling edges, writeback scaling,
// the board's faults, AFBC layers through the codec, and the benchmark's full-HD frame.
#include "compose.h"
#include "frames.h"
#include "pixel_reference.h"
#include "test_driver.h"

#include <gtest/gtest.h>
#include <simafbc/afbc.h>

#include <algorithm>
#include <functional>

namespace simdrm
{
namespace
{

namespace ref = reference;

using frames::layer_of;
using Rgb = std::array<int, 3>;

// A written-back frame in a 32-bit format.
struct Out {
    uint32_t w, h, fourcc;
    std::vector<uint8_t> bytes;
    Out(uint32_t w_, uint32_t h_, uint32_t f = DRM_FORMAT_XRGB8888)
        : w(w_), h(h_), fourcc(f), bytes(size_t{w_} * h_ * 4, 0x5A)
    {
    }
    ImageView view() { return {bytes.data(), w * 4, w, h, fourcc}; }
    uint32_t word(uint32_t x, uint32_t y) const
    {
        uint32_t v;
        std::memcpy(&v, &bytes[(size_t{y} * w + x) * 4], 4);
        return v;
    }
    // R, G, B as stored: 8 bits for XRGB8888, 10 bits for ABGR2101010.
    Rgb at(uint32_t x, uint32_t y) const
    {
        const uint32_t v = word(x, y);
        if (fourcc == DRM_FORMAT_ABGR2101010)
            return {int(v & 1023), int(v >> 10 & 1023), int(v >> 20 & 1023)};
        return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
    }
};

// A linear XRGB8888 picture.
struct Image {
    uint32_t w, h;
    std::vector<uint8_t> bytes;
    Image(uint32_t w_, uint32_t h_) : w(w_), h(h_), bytes(size_t{w_} * h_ * 4) {}
    void set(uint32_t x, uint32_t y, Rgb c)
    {
        uint8_t *p = &bytes[(size_t{y} * w + x) * 4];
        p[0] = static_cast<uint8_t>(c[2]);
        p[1] = static_cast<uint8_t>(c[1]);
        p[2] = static_cast<uint8_t>(c[0]);
        p[3] = 0;
    }
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, Rgb c)
    {
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x)
                set(x, y, c);
    }
    ImageView view() { return {bytes.data(), w * 4, w, h, DRM_FORMAT_XRGB8888}; }
};

ImageView view_of(ref::Packed &p, const ref::Picture &pic)
{
    ImageView v{p.bytes.data() + p.offset[0], p.pitch[0], pic.width, pic.height, pic.fourcc};
    for (uint32_t i = 1; i < p.planes; ++i) {
        v.chroma[i - 1] = p.bytes.data() + p.offset[i];
        v.chroma_pitch[i - 1] = p.pitch[i];
    }
    return v;
}

// ---- YUV to RGB ------------------------------------------------------------------------

TEST(YuvToRgb, WorkedValuesOfTheReferenceConversion)
{
    struct Row {
        const char *table;
        unsigned depth;
        int y, u, v;
        Rgb want; // 10-bit scale
    };
    // Worked out by hand from the tables (components at their own depth).
    const Row rows[] = {
        // Y' = 128 - 16 = 112: 112 x 1192 / 1024 = 130, widened 2088, rounded to 131.
        {"709 limited", 8, 128, 128, 128, {524, 524, 524}},
        // Clamped to 255, widened to 4095, rounded to 256: 1023, never 1024.
        {"709 limited", 8, 255, 128, 128, {1023, 1023, 1023}},
        // The tests' red, green and fuchsia (BT.601 limited).
        {"601 limited", 8, 128, 0, 255, {1023, 308, 0}},
        {"601 limited", 8, 128, 0, 0, {0, 1023, 0}},
        {"601 limited", 8, 128, 255, 255, {1023, 0, 1023}},
        // Full range: no offset on Y; 0.5 grey comes back as 129 (the 8-bit path's +1).
        {"601 full", 8, 128, 128, 128, {516, 516, 516}},
        // Ten bits: Y' = 448, 448 x 1192 / 1024 = 521, widened 2086, rounded to 130.
        {"709 limited", 10, 512, 512, 512, {520, 520, 520}},
        // Below black clamps to 0.
        {"709 limited", 8, 0, 128, 128, {0, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.table << " " << r.y << "," << r.u << "," << r.v);
        const auto &c = yuv_coefficients(ref::encoding_of(r.table), ref::range_of(r.table));
        const auto got = yuv_to_rgb(c, r.depth, r.y, r.u, r.v);
        EXPECT_EQ((Rgb{got[0], got[1], got[2]}), r.want);
        // The converter of a layer gives the same in working precision.
        const YuvConverter conv(c, r.depth);
        float rgb[3];
        conv.convert(&r.y, &r.u, &r.v, &rgb[0], &rgb[1], &rgb[2], 1);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(std::lround(rgb[k] * 1023), r.want[static_cast<size_t>(k)]);
    }
    // BT.2020 has one table for both ranges.
    EXPECT_EQ(yuv_coefficients(kBt2020, kRangeLimited).offset[0], 0);
    EXPECT_EQ(&yuv_coefficients(kBt2020, kRangeLimited), &yuv_coefficients(kBt2020, kRangeFull));
}

TEST(YuvToRgb, EveryTableAgreesWithTheReferenceOverTheWholeRange)
{
    for (const char *name : {"601 limited", "601 full", "709 limited", "709 full", "2020"})
        for (unsigned depth : {8u, 10u}) {
            SCOPED_TRACE(testing::Message() << name << " depth " << depth);
            const auto &c = yuv_coefficients(ref::encoding_of(name), ref::range_of(name));
            const YuvConverter conv(c, depth);
            // A grid over each component with both ends, converted in one pass.
            const int max = (1 << depth) - 1, step = depth == 8 ? 5 : 21;
            std::vector<int> values;
            for (int x = 0; x < max; x += step)
                values.push_back(x);
            values.push_back(max);
            std::vector<int32_t> y, u, v;
            for (int a : values)
                for (int b : values)
                    for (int d : values) {
                        y.push_back(a);
                        u.push_back(b);
                        v.push_back(d);
                    }
            std::vector<float> r(y.size()), g(y.size()), b(y.size());
            conv.convert(y.data(), u.data(), v.data(), r.data(), g.data(), b.data(), y.size());
            int bad = 0;
            for (size_t i = 0; i < y.size(); ++i) {
                const auto want =
                    ref::convert(ref::coefficients(name), int(depth), y[i], u[i], v[i]);
                bad += std::lround(r[i] * 1023) != want[0] || std::lround(g[i] * 1023) != want[1] ||
                       std::lround(b[i] * 1023) != want[2];
            }
            EXPECT_EQ(bad, 0);
            if (depth != 8)
                continue;
            // From 8-bit 4:2:0 planes, each grid point a pair of pixels: its chroma planar
            // (a step of one) and interleaved Cb:Cr (a step of two, Cr after Cb).
            std::vector<uint8_t> luma, cb, cr, cbcr;
            for (size_t i = 0; i < y.size(); ++i) {
                luma.insert(luma.end(), 2, static_cast<uint8_t>(y[i]));
                cb.push_back(static_cast<uint8_t>(u[i]));
                cr.push_back(static_cast<uint8_t>(v[i]));
                cbcr.insert(cbcr.end(), {static_cast<uint8_t>(u[i]), static_cast<uint8_t>(v[i])});
            }
            for (uint32_t step : {1u, 2u}) {
                SCOPED_TRACE(testing::Message() << "chroma step " << step);
                std::vector<float> pr(luma.size()), pg(luma.size()), pb(luma.size());
                const uint8_t *at_cb = step == 1 ? cb.data() : cbcr.data();
                const uint8_t *at_cr = step == 1 ? cr.data() : cbcr.data() + 1;
                // One pixel short of the pairs: the last pair is cut in two.
                const size_t n = luma.size() - 1;
                conv.convert_pairs(luma.data(), at_cb, at_cr, step, pr.data(), pg.data(), pb.data(),
                                   n);
                int wrong = 0;
                for (size_t i = 0; i < n; ++i)
                    wrong += pr[i] != r[i / 2] || pg[i] != g[i / 2] || pb[i] != b[i / 2];
                EXPECT_EQ(wrong, 0);
            }
        }
}

// ---- fetch -----------------------------------------------------------------------------

TEST(Fetch, EveryLinearYuvFormatAgainstTheDrmLayouts)
{
    const uint32_t formats[] = {DRM_FORMAT_YUYV,        DRM_FORMAT_UYVY, DRM_FORMAT_XYUV8888,
                                DRM_FORMAT_XVYU2101010, DRM_FORMAT_NV12, DRM_FORMAT_NV16,
                                DRM_FORMAT_YUV420,      DRM_FORMAT_P010, DRM_FORMAT_X0L2,
                                DRM_FORMAT_X0L0};
    for (uint32_t f : formats)
        for (const char *table : {"601 limited", "709 full", "2020"}) {
            SCOPED_TRACE(testing::Message()
                         << std::string(reinterpret_cast<const char *>(&f), 4) << " " << table);
            const ref::Picture pic = ref::pattern(f, 24, 12);
            ref::Packed packed = ref::pack(pic);
            // Cropped at (2, 2) to 18 x 8, shown at (3, 1): every row, the chroma grid kept.
            Layer l = layer_of(view_of(packed, pic), 18, 8, 3, 1, 18, 8);
            l.src_x = l.src_y = 2;
            l.colour.encoding = ref::encoding_of(table);
            l.colour.range = ref::range_of(table);
            Out out(24, 12, DRM_FORMAT_ABGR2101010);
            ASSERT_TRUE(compose_into({l}, out.view()));
            int bad = 0;
            for (uint32_t y = 0; y < 12; ++y)
                for (uint32_t x = 0; x < 24; ++x) {
                    Rgb want{0, 0, 0};
                    if (x >= 3 && x < 21 && y >= 1 && y < 9)
                        want = ref::expected(pic, ref::coefficients(table), x - 3 + 2, y - 1 + 2,
                                             2 + 18 - 1);
                    bad += out.at(x, y) != want;
                    if (out.at(x, y) != want && bad < 4)
                        ADD_FAILURE() << "at " << x << "," << y;
                }
            EXPECT_EQ(bad, 0);
        }
}

TEST(Fetch, ChromaInterpolationStaysInsideTheCrop)
{
    // YUYV with its last chroma sample inside the crop bright and the one beyond it dark: the
    // crop's last (odd) column takes the inside sample alone.
    ref::Picture pic = ref::solid(DRM_FORMAT_YUYV, 8, 2, 128, 128, 128);
    for (uint32_t row = 0; row < 2; ++row) {
        pic.v[row * 4 + 1] = 240; // sample 1: columns 2 and 3
        pic.v[row * 4 + 2] = 16;  // sample 2: columns 4 and 5, outside the crop
    }
    ref::Packed packed = ref::pack(pic);
    Layer l = layer_of(view_of(packed, pic), 4, 2, 0, 0, 4, 2);
    Out out(4, 2, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({l}, out.view()));
    const auto &c = ref::coefficients("601 limited");
    EXPECT_EQ(out.at(3, 0), ref::convert(c, 8, 128, 128, 240));
    // Column 1 sits between samples 0 and 1: their mean.
    EXPECT_EQ(out.at(1, 0), ref::convert(c, 8, 128, 128, (128 + 240 + 1) / 2));
    // Without the crop, column 3 mixes in the sample beyond.
    Layer wide = layer_of(view_of(packed, pic), 8, 2, 0, 0, 8, 2);
    Out all(8, 2, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({wide}, all.view()));
    EXPECT_EQ(all.at(3, 0), ref::convert(c, 8, 128, 128, (240 + 16 + 1) / 2));
}

TEST(Fetch, CropsOffTheChromaGridAndMissingPlanesAreRefused)
{
    const ref::Picture pic = ref::pattern(DRM_FORMAT_NV12, 16, 8);
    ref::Packed packed = ref::pack(pic);
    Out out(16, 8);
    Layer l = layer_of(view_of(packed, pic), 14, 8, 0, 0, 14, 8);
    l.src_x = 1;
    EXPECT_FALSE(compose_into({l}, out.view()));
    l.src_x = 2;
    EXPECT_TRUE(compose_into({l}, out.view()));
    l.src.chroma[0] = nullptr;
    EXPECT_FALSE(compose_into({l}, out.view()));
}

// ---- LUTs and matrices -----------------------------------------------------------------

std::vector<uint8_t> bytes_of(const std::vector<drm_color_lut> &lut)
{
    std::vector<uint8_t> b(lut.size() * sizeof(drm_color_lut));
    std::memcpy(b.data(), lut.data(), b.size());
    return b;
}

std::vector<uint8_t> matrix_blob(const std::array<double, 9> &m, size_t size)
{
    std::vector<uint8_t> b(size, 0);
    for (size_t i = 0; i < 9; ++i) {
        const uint64_t w = ref::s31_32(m[i]);
        std::memcpy(&b[8 * i], &w, 8);
    }
    return b;
}

TEST(Luts, TheReductionToTenBits)
{
    EXPECT_EQ(lut_extract(0xFFFF, 10), 1023u); // 1024 after rounding, clamped
    EXPECT_EQ(lut_extract(0x8000, 10), 512u);
    EXPECT_EQ(lut_extract(0x1234, 16), 0x1234u);
    EXPECT_EQ(lut_extract(0x001F, 10), 0u);
    EXPECT_EQ(lut_extract(0x0020, 10), 1u);
}

TEST(Luts, OneThousandTwentyFourEntriesFollowTheGammaReference)
{
    const auto lut = ref::smpte170m_degamma(1024);
    const auto t = make_lut(bytes_of(lut));
    ASSERT_TRUE(t);
    for (uint32_t code = 0; code < 1024; ++code)
        ASSERT_EQ(std::lround(t->table[0][code] * 1023), ref::extract(lut[code].red, 10)) << code;
    // The reference's own worked value: entry 1023 of this curve reduces to 1022.
    EXPECT_EQ(ref::extract(lut[1023].red, 10), 1022u);
}

TEST(Luts, OtherSizesInterpolateBetweenEvenlySpreadEntries)
{
    // 17 entries per channel: red rises, green falls, blue is a step.
    std::vector<drm_color_lut> lut(17);
    for (uint16_t i = 0; i < 17; ++i)
        lut[i] = {static_cast<uint16_t>(i * 4000), static_cast<uint16_t>(65535 - i * 4000),
                  static_cast<uint16_t>(i < 8 ? 0 : 65535), 0};
    const auto t = make_lut(bytes_of(lut));
    ASSERT_TRUE(t);
    for (uint32_t code : {0u, 1u, 63u, 64u, 500u, 1000u, 1023u}) {
        const double pos = code * 16.0 / 1023.0;
        const auto i = static_cast<size_t>(pos);
        const double f = pos - static_cast<double>(i);
        const size_t j = std::min<size_t>(i + 1, 16);
        const auto lerp = [&](uint16_t a, uint16_t b) {
            return ref::extract(static_cast<uint32_t>(std::lround(a + (b - a) * f)), 10);
        };
        EXPECT_EQ(std::lround(t->table[0][code] * 1023), lerp(lut[i].red, lut[j].red)) << code;
        EXPECT_EQ(std::lround(t->table[1][code] * 1023), lerp(lut[i].green, lut[j].green)) << code;
        EXPECT_EQ(std::lround(t->table[2][code] * 1023), lerp(lut[i].blue, lut[j].blue)) << code;
    }
    EXPECT_FALSE(make_lut(std::vector<uint8_t>(12)));
}

TEST(Matrices, SignMagnitudeEntriesAppliedAndClamped)
{
    // R' = B, G' = G / 2 + 0.25 R, B' = R - G (negative clamps to 0).
    const auto m = make_matrix(matrix_blob({0, 0, 1, 0.25, 0.5, 0, 1, -1, 0}, 96));
    ASSERT_TRUE(m);
    ColourStages s;
    s.matrix = m;
    float r = 0.8f, g = 0.4f, b = 0.1f;
    s.apply(&r, &g, &b, 1);
    EXPECT_FLOAT_EQ(r, 0.1f);
    EXPECT_FLOAT_EQ(g, 0.4f);
    EXPECT_FLOAT_EQ(b, 0.4f);
    float r2 = 0.2f, g2 = 0.9f, b2 = 1.0f;
    s.apply(&r2, &g2, &b2, 1);
    EXPECT_FLOAT_EQ(b2, 0.f);
    // Above full scale clamps too.
    s.matrix = make_matrix(matrix_blob({2, 0, 0, 0, 1, 0, 0, 0, 1}, 72));
    float r3 = 0.75f, g3 = 0, b3 = 0;
    s.apply(&r3, &g3, &b3, 1);
    EXPECT_FLOAT_EQ(r3, 1.f);
}

TEST(PlaneColour, DegammaThenMatrixThenGammaOfAYuvLayer)
{
    // The scaling tests' red (BT.601 limited) through the SMPTE 170M degamma: the reference
    // puts the converted (1023, 308, 0) through the 1024-entry table.
    const ref::Picture pic = ref::solid(DRM_FORMAT_YUV420, 16, 8, 128, 0, 255);
    ref::Packed packed = ref::pack(pic);
    const auto degamma = ref::smpte170m_degamma(1024);
    Layer l = layer_of(view_of(packed, pic), 16, 8, 0, 0, 16, 8);
    l.colour.stages.degamma = make_lut(bytes_of(degamma));
    Out out(16, 8, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({l}, out.view()));
    const Rgb lin{static_cast<int>(ref::extract(degamma[1023].red, 10)),
                  static_cast<int>(ref::extract(degamma[308].red, 10)),
                  static_cast<int>(ref::extract(degamma[0].red, 10))};
    EXPECT_EQ(out.at(5, 5), lin);
    EXPECT_EQ(lin, (Rgb{1022, 111, 0}));

    // Then a matrix swapping red and blue, then a gamma LUT inverting every channel.
    l.colour.stages.matrix = make_matrix(matrix_blob({0, 0, 1, 0, 1, 0, 1, 0, 0}, 96));
    std::vector<drm_color_lut> invert(1024);
    for (uint16_t i = 0; i < 1024; ++i) {
        const auto v = static_cast<uint16_t>((1023 - i) * 64);
        invert[i] = {v, v, v, 0};
    }
    l.colour.stages.gamma = make_lut(bytes_of(invert));
    ASSERT_TRUE(compose_into({l}, out.view()));
    const auto inv = [&](int c) {
        return static_cast<int>(ref::extract(invert[static_cast<size_t>(c)].red, 10));
    };
    EXPECT_EQ(out.at(5, 5), (Rgb{inv(lin[2]), inv(lin[1]), inv(lin[0])}));
}

TEST(CrtcColour, AppliesToTheBlendedFrame)
{
    // Two half-transparent layers over each other, then a CRTC gamma LUT that squares.
    Image a(8, 8), b(8, 8);
    a.fill(0, 0, 8, 8, {200, 40, 0});
    b.fill(0, 0, 8, 8, {0, 40, 200});
    Layer la = layer_of(a.view(), 8, 8, 0, 0, 8, 8), lb = layer_of(b.view(), 8, 8, 0, 0, 8, 8);
    lb.blend = kBlendNone;
    lb.alpha = 0x8000;
    lb.zpos = 1;
    std::vector<drm_color_lut> square(1024);
    for (uint32_t i = 0; i < 1024; ++i) {
        const auto v = static_cast<uint16_t>(std::lround(65535.0 * (i / 1023.0) * (i / 1023.0)));
        square[i] = {v, v, v, 0};
    }
    FrameSettings s;
    s.crtc.gamma = make_lut(bytes_of(square));
    Out out(8, 8, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({la, lb}, out.view(), s));
    const double pa = 0x8000 / 65535.0;
    const auto blended = [&](double fg, double bg) {
        return static_cast<int>(std::lround((fg * pa + bg * (1 - pa)) / 255 * 1023));
    };
    const auto sq = [&](int c) {
        return static_cast<int>(ref::extract(square[static_cast<size_t>(c)].red, 10));
    };
    EXPECT_EQ(out.at(2, 2), (Rgb{sq(blended(0, 200)), sq(blended(40, 40)), sq(blended(200, 0))}));
    // The background goes through it too: black stays black under this curve.
    Out bare(8, 8, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({}, bare.view(), s));
    EXPECT_EQ(bare.at(0, 0), (Rgb{0, 0, 0}));
}

// ---- transforms ------------------------------------------------------------------------

const Rgb kGreen{0, 255, 0}, kBlue{0, 124, 255}, kRed{255, 18, 0}, kWhite{255, 255, 255};

Image quadrants()
{
    Image img(64, 64);
    img.fill(0, 0, 32, 32, kGreen);
    img.fill(32, 0, 64, 32, kBlue);
    img.fill(0, 32, 32, 64, kRed);
    img.fill(32, 32, 64, 64, kWhite);
    return img;
}

// The colours each position shows after transform t.
std::array<Rgb, 4> expected_quadrants(uint32_t t)
{
    const std::array<Rgb, 4> q = {kGreen, kBlue, kRed, kWhite};
    const auto from = ref::quadrants_after(t);
    return {q[static_cast<size_t>(from[0])], q[static_cast<size_t>(from[1])],
            q[static_cast<size_t>(from[2])], q[static_cast<size_t>(from[3])]};
}

void expect_quadrants(const Out &out, uint32_t x0, uint32_t y0, const std::array<Rgb, 4> &q)
{
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t qx = x0 + (k & 1) * 32, qy = y0 + (k >> 1) * 32;
        int bad = 0;
        for (uint32_t y = qy; y < qy + 32; ++y)
            for (uint32_t x = qx; x < qx + 32; ++x)
                bad += out.at(x, y) != q[k];
        EXPECT_EQ(bad, 0) << "quadrant " << k;
    }
}

TEST(Transforms, EveryTransformOfTheQuadrantPicture)
{
    Image img = quadrants();
    for (uint32_t t = 0; t < 16; ++t) {
        SCOPED_TRACE(testing::Message() << "transform " << t);
        Layer l = layer_of(img.view(), 64, 64, 8, 4, 64, 64);
        l.rotation = ref::rotation_of(t);
        Out out(80, 72);
        ASSERT_TRUE(compose_into({l}, out.view()));
        expect_quadrants(out, 8, 4, expected_quadrants(t));
        EXPECT_EQ(out.at(7, 4), (Rgb{0, 0, 0}));
        EXPECT_EQ(out.at(72, 68), (Rgb{0, 0, 0}));
    }
}

TEST(Transforms, QuarterTurnsOfANonSquareCropSwapItsSides)
{
    // A 6 x 4 crop with one marked pixel at its top-right, turned counter-clockwise: 4 x 6,
    // the mark at the top-left. Turned the other way it is at the bottom-right.
    Image img(10, 10);
    img.fill(0, 0, 10, 10, {10, 10, 10});
    img.set(2 + 5, 3, {250, 0, 0});
    for (auto [rot, mx, my] :
         {std::tuple{DRM_MODE_ROTATE_90, 0u, 0u}, std::tuple{DRM_MODE_ROTATE_270, 3u, 5u}}) {
        Layer l = layer_of(img.view(), 6, 4, 0, 0, 4, 6);
        l.src_x = 2;
        l.src_y = 3;
        l.rotation = rot;
        Out out(8, 8);
        ASSERT_TRUE(compose_into({l}, out.view()));
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 8; ++x) {
                const Rgb want = x == mx && y == my ? Rgb{250, 0, 0}
                                 : x < 4 && y < 6   ? Rgb{10, 10, 10}
                                                    : Rgb{0, 0, 0};
                EXPECT_EQ(out.at(x, y), want) << rot << " at " << x << "," << y;
            }
    }
}

// ---- scaling ---------------------------------------------------------------------------

TEST(Scaling, SolidAreasStayExactAndNothingComesFromOutsideOrBleeds)
{
    // The crop (8, 6, 40, 30) is one colour; everything around it in the buffer is another,
    // which must never reach the output.
    Image img(64, 48);
    img.fill(0, 0, 64, 48, {255, 0, 255});
    img.fill(8, 6, 48, 36, {30, 160, 90});
    struct Row {
        const char *what;
        int32_t x, y;
        uint32_t w, h;
        uint32_t rotation;
    };
    const Row rows[] = {
        {"2x up", 10, 10, 80, 60, DRM_MODE_ROTATE_0},
        {"1.35x up, odd sizes", 3, 7, 54, 41, DRM_MODE_ROTATE_0},
        {"6x down", 20, 20, 7, 5, DRM_MODE_ROTATE_0},
        {"2.5x down", 1, 1, 16, 12, DRM_MODE_ROTATE_0},
        {"wider, shorter", 0, 30, 100, 9, DRM_MODE_ROTATE_0},
        {"off the top-left edge", -13, -9, 70, 50, DRM_MODE_ROTATE_0},
        {"off the bottom-right edge", 90, 70, 50, 40, DRM_MODE_ROTATE_0},
        {"turned and scaled", 12, 4, 60, 90, DRM_MODE_ROTATE_90 | DRM_MODE_REFLECT_Y},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Layer l = layer_of(img.view(), 40, 30, r.x, r.y, r.w, r.h);
        l.src_x = 8;
        l.src_y = 6;
        l.rotation = r.rotation;
        Out out(120, 100);
        ASSERT_TRUE(compose_into({l}, out.view()));
        int bad = 0;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 120; ++x) {
                const bool in = x >= r.x && x < r.x + int(r.w) && y >= r.y && y < r.y + int(r.h);
                bad += out.at(uint32_t(x), uint32_t(y)) != (in ? Rgb{30, 160, 90} : Rgb{0, 0, 0});
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST(Scaling, FractionalSourcesAndBilinearSteps)
{
    // Red 0 and 255 in two columns, upscaled 2x: output centres at source positions 0.25,
    // 0.75, 1.25, 1.75; outside the two centres the edge pixel repeats.
    Image img(2, 1);
    img.set(0, 0, {0, 0, 0});
    img.set(1, 0, {255, 0, 0});
    Layer l = layer_of(img.view(), 2, 1, 0, 0, 4, 1);
    Out out(4, 1, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({l}, out.view()));
    const auto red10 = [](double v) { return static_cast<int>(std::lround(v * 1023)); };
    EXPECT_EQ(out.at(0, 0)[0], 0);
    EXPECT_EQ(out.at(1, 0)[0], red10(0.25));
    EXPECT_EQ(out.at(2, 0)[0], red10(0.75));
    EXPECT_EQ(out.at(3, 0)[0], 1023);

    // A source starting half a pixel in, 1:1 in size: each output lies between two pixels.
    Image ramp(8, 1);
    for (uint32_t x = 0; x < 8; ++x)
        ramp.set(x, 0, {static_cast<int>(x * 30), 0, 0});
    Layer half = layer_of(ramp.view(), 6, 1, 0, 0, 6, 1);
    half.src_x = 1;
    half.src_x_frac = 0x8000;
    Out o2(6, 1, DRM_FORMAT_ABGR2101010);
    ASSERT_TRUE(compose_into({half}, o2.view()));
    for (uint32_t x = 0; x < 6; ++x)
        EXPECT_EQ(o2.at(x, 0)[0], red10((30.0 * (x + 1) + 30.0 * (x + 2)) / 2 / 255)) << x;
    // A solid source stays solid whatever the fractions.
    Image flat(16, 16);
    flat.fill(0, 0, 16, 16, {77, 133, 201});
    Layer f = layer_of(flat.view(), 10, 9, 0, 0, 23, 5);
    f.src_x = 2;
    f.src_x_frac = 0x3a00;
    f.src_y_frac = 0xc000;
    f.src_w_frac = 0x1234;
    Out o3(23, 5);
    ASSERT_TRUE(compose_into({f}, o3.view()));
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 23; ++x)
            ASSERT_EQ(o3.at(x, y), (Rgb{77, 133, 201})) << x << "," << y;
}

TEST(Scaling, ALayerMovedPartlyOffTheFrameShowsTheSamePixelsWhereTheyLand)
{
    // Ramps across and down, doubled in size; then the same layer moved up and left, off the
    // frame's edges, from frame to frame: the pixels left in view are those that were there.
    Image ramp(32, 8);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            ramp.set(x, y, {static_cast<int>(x * 8), static_cast<int>(y * 32), 100});
    Out whole(48, 12), moved(48, 12), again(48, 12);
    const Layer at = layer_of(ramp.view(), 32, 8, 0, 0, 64, 16);
    Layer off = at;
    off.crtc_x = -16;
    off.crtc_y = -4;
    ASSERT_TRUE(compose_into({at}, whole.view()));
    ASSERT_TRUE(compose_into({off}, moved.view()));
    ASSERT_TRUE(compose_into({at}, again.view()));
    EXPECT_EQ(again.bytes, whole.bytes);
    int bad = 0;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            bad += moved.at(x, y) != whole.at(x + 16, y + 4);
    EXPECT_EQ(bad, 0);
}

TEST(Scaling, YuvLayersScaleAfterTheirConversion)
{
    // NV12 green (the scaling tests' colour) scaled up and down stays exactly green.
    const ref::Picture pic = ref::solid(DRM_FORMAT_NV12, 32, 24, 128, 0, 0);
    ref::Packed packed = ref::pack(pic);
    for (auto [w, h] : {std::pair{90u, 50u}, std::pair{6u, 4u}}) {
        Layer l = layer_of(view_of(packed, pic), 32, 24, 2, 2, w, h);
        Out out(100, 60);
        ASSERT_TRUE(compose_into({l}, out.view()));
        EXPECT_EQ(out.at(2, 2), (Rgb{0, 255, 0}));
        EXPECT_EQ(out.at(1 + w, 1 + h), (Rgb{0, 255, 0}));
        EXPECT_EQ(out.at(2 + w, 2 + h), (Rgb{0, 0, 0}));
        EXPECT_EQ(out.at(1, 1), (Rgb{0, 0, 0}));
    }
}

// ---- writeback scaling -----------------------------------------------------------------

TEST(WritebackScaling, HalfAndThreeQuartersOfTheFrame)
{
    Image img = quadrants();
    for (auto [w, h] : {std::pair{32u, 32u}, std::pair{48u, 48u}, std::pair{64u, 32u},
                        std::pair{32u, 64u}, std::pair{64u, 64u}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        for (uint32_t fourcc : {DRM_FORMAT_XRGB8888, DRM_FORMAT_ABGR2101010}) {
            Out out(w, h, fourcc);
            ASSERT_TRUE(
                compose_scaled(64, 64, {layer_of(img.view(), 64, 64, 0, 0, 64, 64)}, out.view()));
            // Every pixel written: alpha or padding as the format wants, never the fill.
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    ASSERT_EQ(out.word(x, y) >> 30, fourcc == DRM_FORMAT_ABGR2101010 ? 3u : 0u);
            // Quadrant interiors, away from where the filter mixes them, are exact.
            const auto scale = [&](const Rgb &c) {
                return fourcc == DRM_FORMAT_XRGB8888
                           ? c
                           : Rgb{static_cast<int>(std::lround(c[0] * 1023 / 255.0)),
                                 static_cast<int>(std::lround(c[1] * 1023 / 255.0)),
                                 static_cast<int>(std::lround(c[2] * 1023 / 255.0))};
            };
            const std::array<Rgb, 4> q = {kGreen, kBlue, kRed, kWhite};
            for (uint32_t k = 0; k < 4; ++k)
                for (uint32_t y = 0; y < h / 2 - 4; ++y)
                    for (uint32_t x = 0; x < w / 2 - 4; ++x) {
                        const uint32_t px = (k & 1) * w / 2 + 2 + x, py = (k >> 1) * h / 2 + 2 + y;
                        ASSERT_EQ(out.at(px, py), scale(q[k])) << k << " " << px << "," << py;
                    }
        }
    }
}

// ---- faults ----------------------------------------------------------------------------

TEST(Faults, EachBreaksTheBehaviourItNames)
{
    Image img = quadrants();
    const ref::Picture red = ref::solid(DRM_FORMAT_YUV420, 16, 16, 128, 0, 255);
    ref::Packed red_bytes = ref::pack(red);
    const auto degamma = ref::smpte170m_degamma(1024);
    struct Row {
        const char *what;
        Faults faults;
        std::function<Layer()> layer;
        uint32_t x, y; // the pixel that shows it
        Rgb right;     // without the fault
    };
    const Row rows[] = {
        {"rotate clockwise",
         {.rotate_clockwise = true},
         [&] {
             Layer l = layer_of(img.view(), 64, 64, 0, 0, 64, 64);
             l.rotation = DRM_MODE_ROTATE_90;
             return l;
         },
         5,
         5,
         kBlue},
        {"ignore SRC_X",
         {.ignore_src_x = true},
         [&] {
             Layer l = layer_of(img.view(), 32, 64, 0, 0, 32, 64);
             l.src_x = 32;
             return l;
         },
         5,
         5,
         kBlue},
        {"bleed past the destination",
         {.bleed = true},
         [&] { return layer_of(img.view(), 64, 64, 10, 10, 40, 40); },
         9,
         9,
         {0, 0, 0}},
        {"skip the degamma",
         {.skip_degamma = true},
         [&] {
             Layer l = layer_of(view_of(red_bytes, red), 16, 16, 0, 0, 16, 16);
             l.colour.stages.degamma = make_lut(bytes_of(degamma));
             return l;
         },
         3,
         3,
         {255, 27, 0}},
        {"grey background",
         {.grey_background = true},
         [&] { return layer_of(img.view(), 64, 64, 0, 0, 40, 40); },
         60,
         60,
         {0, 0, 0}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Out good(80, 80), bad(80, 80);
        FrameSettings s;
        ASSERT_TRUE(compose_into({r.layer()}, good.view(), s));
        EXPECT_EQ(good.at(r.x, r.y), r.right);
        s.faults = r.faults;
        ASSERT_TRUE(compose_into({r.layer()}, bad.view(), s));
        EXPECT_NE(bad.at(r.x, r.y), r.right);
    }
}

// ---- AFBC ------------------------------------------------------------------------------

// An AFBC buffer of `linear` (a picture of the format's linear twin) with crop margins.
std::vector<uint8_t> encode(const simafbc::LinearImage &linear, uint32_t fourcc, uint64_t modifier,
                            simafbc::Crop crop)
{
    std::vector<uint8_t> buf;
    EXPECT_EQ(simafbc::encode(linear.view(), fourcc, modifier, crop, buf), 0);
    return buf;
}

TEST(Afbc, LayersDecodeThroughTheCodecAsTheirLinearPicture)
{
    using simafbc::kModAfbc;
    struct Row {
        const char *what;
        uint32_t fourcc, linear;
        uint64_t modifier;
    };
    const Row rows[] = {
        {"AB24 16x16 YTR", DRM_FORMAT_ABGR8888, DRM_FORMAT_ABGR8888,
         kModAfbc | simafbc::kBlock16x16 | simafbc::kYtr},
        {"BG24 16x16 YTR split sparse", DRM_FORMAT_BGR888, DRM_FORMAT_BGR888,
         kModAfbc | simafbc::kBlock16x16 | simafbc::kYtr | simafbc::kSplit | simafbc::kSparse},
        {"BG16 tiled", DRM_FORMAT_BGR565, DRM_FORMAT_BGR565,
         kModAfbc | simafbc::kBlock16x16 | simafbc::kYtr | simafbc::kTiled},
        {"AB30 32x8", DRM_FORMAT_ABGR2101010, DRM_FORMAT_ABGR2101010,
         kModAfbc | simafbc::kBlock32x8 | simafbc::kYtr},
        {"YUYV", DRM_FORMAT_YUYV, DRM_FORMAT_YUYV, kModAfbc | simafbc::kBlock16x16},
        {"YU08", DRM_FORMAT_YUV420_8BIT, DRM_FORMAT_NV12, kModAfbc | simafbc::kBlock16x16},
        {"YU10 sparse", DRM_FORMAT_YUV420_10BIT, DRM_FORMAT_P010,
         kModAfbc | simafbc::kBlock16x16 | simafbc::kSparse},
        // The codec's linear XV30 must be DRM's (Cb bits 0-9, Y 10-19, Cr 20-29), which the
        // display fetches; VU30 decodes into the same word.
        {"XV30", DRM_FORMAT_XVYU2101010, DRM_FORMAT_XVYU2101010, kModAfbc | simafbc::kBlock16x16},
        {"VU30 tiled", DRM_FORMAT_VUY101010, DRM_FORMAT_XVYU2101010,
         kModAfbc | simafbc::kBlock16x16 | simafbc::kTiled},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A 40 x 30 picture placed at (6, 2) of the AFBC buffer, as the product crops it.
        simafbc::LinearImage pic = simafbc::LinearImage::make(r.linear, 40, 30);
        ASSERT_FALSE(pic.empty());
        uint32_t seed = 1;
        for (auto &plane : pic.planes)
            for (auto &b : plane)
                b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
        if (r.linear == DRM_FORMAT_P010) // ten bits at the top of each sample
            for (auto &plane : pic.planes)
                for (size_t i = 0; i < plane.size(); i += 2)
                    plane[i] &= 0xC0;
        simafbc::Layout layout;
        ASSERT_EQ(simafbc::compute_layout(r.fourcc, r.modifier, {40, 30, {6, 2, 0, 0}}, layout), 0);
        const simafbc::Crop crop{6, 2, layout.aligned_width - 46, layout.aligned_height - 32};
        std::vector<uint8_t> buf = encode(pic, r.fourcc, r.modifier, crop);
        ImageView afbc{buf.data(), 0, layout.aligned_width, layout.aligned_height, r.fourcc};
        afbc.modifier = r.modifier;
        afbc.size = buf.size();
        Layer a = layer_of(afbc, 40, 30, 1, 1, 40, 30);
        a.src_x = 6;
        a.src_y = 2;
        a.blend = kBlendNone;
        ImageView lin{pic.planes[0].data(), static_cast<uint32_t>(pic.pitch[0]), 40, 30, r.linear};
        for (size_t i = 1; i < 3; ++i)
            if (!pic.planes[i].empty()) {
                lin.chroma[i - 1] = pic.planes[i].data();
                lin.chroma_pitch[i - 1] = static_cast<uint32_t>(pic.pitch[i]);
            }
        Layer l = layer_of(lin, 40, 30, 1, 1, 40, 30);
        l.blend = kBlendNone;
        Out from_afbc(48, 36, DRM_FORMAT_ABGR2101010), from_linear(48, 36, DRM_FORMAT_ABGR2101010);
        ASSERT_TRUE(compose_into({a}, from_afbc.view()));
        ASSERT_TRUE(compose_into({l}, from_linear.view()));
        EXPECT_EQ(from_afbc.bytes, from_linear.bytes);
        // The same picture turned, from the compressed buffer.
        a.rotation = l.rotation = DRM_MODE_ROTATE_270 | DRM_MODE_REFLECT_X;
        a.crtc_w = l.crtc_w = 30;
        a.crtc_h = l.crtc_h = 40;
        ASSERT_TRUE(compose_into({a}, from_afbc.view()));
        ASSERT_TRUE(compose_into({l}, from_linear.view()));
        EXPECT_EQ(from_afbc.bytes, from_linear.bytes);
    }
}

TEST(Afbc, ABufferThatDoesNotDecodeShowsNothingAndDoesNotCrash)
{
    // Headers pointing far outside the buffer.
    std::vector<uint8_t> buf(1024 + 16 * 1024, 0xEE);
    ImageView afbc{buf.data(), 0, 64, 64, DRM_FORMAT_ABGR8888};
    afbc.modifier = simafbc::kModAfbc | simafbc::kBlock16x16 | simafbc::kYtr;
    afbc.size = buf.size();
    Out out(64, 64);
    ASSERT_TRUE(compose_into({layer_of(afbc, 64, 64, 0, 0, 64, 64)}, out.view()));
    EXPECT_EQ(out.at(10, 10), (Rgb{0, 0, 0}));
}

// ---- a full frame ----------------------------------------------------------------------

TEST(Scaling, FullHdFrameOfThreeScaledYuvAndAfbcLayers)
{
    // The frame simdrm_compose_bench times, written back in XR24.
    frames::Scene s = frames::scaled_yuv_and_afbc();
    Out out(1920, 1080);
    ASSERT_TRUE(compose_into(s.layers, out.view()));
    // The corner only the NV12 layer covers shows its first pixel: 2x up, the output's
    // centre lies a quarter pixel before the source's, where the edge repeats.
    const Rgb corner = ref::expected(s.nv12, ref::coefficients("601 limited"), 0, 0, 959);
    EXPECT_EQ(out.at(0, 0), (Rgb{corner[0] >> 2, corner[1] >> 2, corner[2] >> 2}));
}

} // namespace
} // namespace simdrm
