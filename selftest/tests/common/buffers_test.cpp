// Layer allocation and release, mapping, the fill patterns and the checked
// rectangle fill. Colours are checked as bytes of the DRM layouts: XRGB8888 is
// [31:0] x:R:G:B (bytes B, G, R, x), NV12 a Y plane and a [15:0] Cr:Cb plane.
#include "pixels_fixture.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_scene_alloc.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;
using zdp_selftest::Mapping;
using zdp_selftest::PixelsTest;
using zdp_selftest::px;

namespace
{

// Fixture for the layer helpers. A test takes a configured layer from layer(), hands it to a
// library call through kfix, then reads the result back with bgr() or a Mapping. memfd counts live
// planes and maps, and failures() holds what the library reported as test failures, so a test can
// expect a refusal.
class Buffers : public PixelsTest
{
  protected:
    // Frees every layer handed out, also those a test has freed itself, so it relies on a second
    // free doing nothing. The base teardown runs last because the frees still use the inherited
    // kfix.
    void TearDown() override
    {
        for (zelvandp_layer &l : layers)
            zelvandp_test_common_free_layer(&kfix, &l);
        PixelsTest::TearDown();
    }

    // Gives a configured layer without a buffer: has_buffer starts false and each test picks the
    // allocation call it is about. The reference stays good until the fixture is destroyed.
    zelvandp_layer &layer(uint32_t w, uint32_t h, uint32_t format)
    {
        zelvandp_layer l{};
        // Descriptor 0 is valid and the free closes a release fence, so a zeroed record would name
        // a real file. -1 means no fence.
        l.acquire_fence = l.release_fence = -1;
        layer_fast_config(&l, w, h, format, 0);
        layers.push_back(l);
        return layers.back();
    }

    // B, G, R of pixel (x, y) of an XRGB8888 layer.
    std::array<int, 3> bgr(zelvandp_layer &l, uint32_t x, uint32_t y)
    {
        // The mapping lasts until the return value has been built, so the bytes are copied out
        // before it ends. Each call maps anew and leaves nothing mapped between checks.
        Mapping m(kfix.alloc, l.buffer);
        const uint8_t *p = m.plane(0) + size_t(l.buffer.planes[0].pitch) * y + 4 * x;
        return {p[0], p[1], p[2]};
    }

    // A deque because push_back leaves references to its elements valid. Tests hold two layers at
    // once, such as `l` and `flipped`, and a growing vector could move the first.
    std::deque<zelvandp_layer> layers;
};

// Follows one layer through allocation, a free with both fences set and a second free. The free
// takes the planes and the release fence but leaves the acquire fence alone.
TEST_F(Buffers, AllocatedLayersAreFreedOnceWithTheirReleaseFence)
{
    zelvandp_layer &l = layer(16, 8, DRM_FORMAT_NV12);
    l.buffer.n_planes = 2;
    l.buffer.planes[0].size = 12345; // the allocator computes the sizes again
    ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, &l), 0);
    EXPECT_TRUE(l.has_buffer);
    // A row of 16 one-byte luma samples gets a pitch of 64, so 8 rows take 512 bytes and the 12345
    // is gone.
    EXPECT_EQ(l.buffer.planes[0].size, 64u * 8);
    EXPECT_EQ(memfd.live_planes(), 2);

    // Pipe ends serve as fences here because fcntl() can tell whether such a descriptor is still
    // open.
    int release[2], acquire[2];
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(acquire), 0);
    l.release_fence = release[0];
    l.acquire_fence = acquire[0];
    zelvandp_test_common_free_layer(&kfix, &l);
    EXPECT_FALSE(l.has_buffer);
    EXPECT_EQ(memfd.live_planes(), 0);
    EXPECT_EQ(l.release_fence, -1);
    // F_GETFD gives -1 for a closed descriptor. The check must come before anything opens a new
    // one, which could get the same number.
    EXPECT_EQ(fcntl(release[0], F_GETFD), -1) << "the release fence stays open";
    // The acquire fence belongs to its maker.
    EXPECT_EQ(l.acquire_fence, acquire[0]);
    EXPECT_NE(fcntl(acquire[0], F_GETFD), -1);
    zelvandp_test_common_free_layer(&kfix, &l); // a second free does nothing
    EXPECT_EQ(memfd.live_planes(), 0);
    // release[0] is left out because the free has closed it. Closing it again could hit a
    // descriptor opened since.
    for (int fd : {release[1], acquire[0], acquire[1]})
        close(fd);
}

// Each XRGB8888 buffer has one plane, so two layers and the output make 3. Freeing the layers
// releases the buffers only; the scene record is still there and is destroyed afterwards.
TEST_F(Buffers, ScenesFreeEveryLayerAndTheOutput)
{
    zelvandp_scene *scene = zelvandp_alloc_scene(2, true);
    ASSERT_NE(scene, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
        layer_fast_config(&scene->layers[i], 8, 8, DRM_FORMAT_XRGB8888, 0);
        ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, &scene->layers[i]), 0);
    }
    layer_fast_config(scene->output_layer, 8, 8, DRM_FORMAT_XRGB8888, 0);
    ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, scene->output_layer), 0);
    EXPECT_EQ(memfd.live_planes(), 3);
    zelvandp_test_common_free_layers(&kfix, scene);
    EXPECT_EQ(memfd.live_planes(), 0);
    zelvandp_destroy_scene(kfix.alloc, scene, false);
}

// A zero in any position refuses the whole request before the allocator is called, here in the
// second plane while the first is valid. The layer is left without a buffer, so the same one can
// be used for the good call below.
TEST_F(Buffers, ExactAllocationRefusesAZeroSize)
{
    zelvandp_layer &l = layer(16, 8, DRM_FORMAT_NV12);
    l.buffer.n_planes = 2;
    const size_t zero_second[2] = {4096, 0};
    EXPECT_EQ(zelvandp_test_common_alloc_layer_alloc_exact(&kfix, &l, zero_second), -1);
    EXPECT_EQ(memfd.alloc_calls(), 0);
    EXPECT_FALSE(l.has_buffer);
    l.buffer.planes[0].pitch = l.buffer.planes[1].pitch = 64;
    const size_t sizes[2] = {4096, 8192};
    ASSERT_EQ(zelvandp_test_common_alloc_layer_alloc_exact(&kfix, &l, sizes), 0);
    EXPECT_TRUE(l.has_buffer);
    // At a pitch of 64 the 4 chroma rows need only 256 bytes, yet the plane keeps the 8192 asked
    // for.
    EXPECT_EQ(l.buffer.planes[1].size, 8192u);
}

// The bar width is 100 / 8 = 12 with the remainder dropped, so 8 bars cover columns 0 to 95.
TEST_F(Buffers, ColourBarsAreEighthsOfTheWidth)
{
    zelvandp_layer &l = layer(100, 4, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, ZELVANDP_TEST_PATTERN_COLOR_BARS, 0), 0);
    // Bars of 12 columns in 8-bit: white, yellow, (64, 224, 208), (0, 128, 0),
    // magenta, red, blue, black; the 4 columns after 96 keep their bytes (zero).
    const std::array<int, 3> want_bgr[8] = {{255, 255, 255}, {0, 255, 255}, {208, 224, 64},
                                            {0, 128, 0},     {255, 0, 255}, {0, 0, 255},
                                            {255, 0, 0},     {0, 0, 0}};
    // Each bar is read at its first and last column, on two different rows. A bar edge off by one
    // column shows up in one of the two.
    for (uint32_t bar = 0; bar < 8; ++bar) {
        EXPECT_EQ(bgr(l, bar * 12, 3), want_bgr[bar]) << bar;
        EXPECT_EQ(bgr(l, bar * 12 + 11, 0), want_bgr[bar]) << bar;
    }
    for (uint32_t x = 96; x < 100; ++x)
        EXPECT_EQ(bgr(l, x, 2), (std::array<int, 3>{0, 0, 0}));
    zelvandp_layer &flipped = layer(100, 4, DRM_FORMAT_XRGB8888);
    // On an RGB layer the default pattern is the same colour bars. The last argument 1 mirrors
    // them, so column 0 is black and column 95, the end of the eighth bar, is white.
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &flipped, ZELVANDP_TEST_PATTERN_DEFAULT, 1), 0);
    EXPECT_EQ(bgr(flipped, 0, 0), want_bgr[7]);
    EXPECT_EQ(bgr(flipped, 95, 0), want_bgr[0]);
}

// Two layers of the same size, one plain and one flipped. Their U ramps run in opposite
// directions, which the first and last chroma samples of the flipped one show.
TEST_F(Buffers, DefaultPatternOfYuvIsTheChromaRamp)
{
    zelvandp_layer &l = layer(64, 32, DRM_FORMAT_NV12);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, ZELVANDP_TEST_PATTERN_DEFAULT, 0), 0);
    zelvandp_layer &f = layer(64, 32, DRM_FORMAT_NV12);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &f, ZELVANDP_TEST_PATTERN_DEFAULT, 1), 0);
    Mapping m(kfix.alloc, l.buffer), mf(kfix.alloc, f.buffer);
    const uint32_t yp = l.buffer.planes[0].pitch, cp = l.buffer.planes[1].pitch;
    // Y 512 everywhere; U = x x 16 (1024 / 64), V = y x 32, in 8 bits U / 4, V / 4.
    EXPECT_EQ(m.plane(0)[yp * 5 + 7], 128);
    // Chroma row 3 belongs to luma rows 6 and 7. Sample 5 starts at byte 10, Cb before Cr, and
    // belongs to columns 10 and 11. The expected bytes are 160 >> 2 = 40 and 192 >> 2 = 48.
    EXPECT_EQ(m.plane(1)[cp * 3 + 2 * 5], (10 * 16) >> 2);     // U of (10, 6)
    EXPECT_EQ(m.plane(1)[cp * 3 + 2 * 5 + 1], (6 * 32) >> 2);  // V of (10, 6)
    // Flipped: column 0 has U 1023; column 62 has 1023 - 992 = 31.
    EXPECT_EQ(mf.plane(1)[0], 1023 >> 2);
    // Sample 31 is the last of the 32 in a row; 31 >> 2 leaves 7, not 0.
    EXPECT_EQ(mf.plane(1)[2 * 31], 31 >> 2);
}

// NV12 halves the chroma rows, and 31 rows do not halve evenly. The refusal arrives twice: as -1
// and as one recorded test failure.
TEST_F(Buffers, DefaultYuvPatternNeedsWholeChromaSamples)
{
    zelvandp_layer &l = layer(64, 31, DRM_FORMAT_NV12);
    EXPECT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, ZELVANDP_TEST_PATTERN_DEFAULT, 0), -1);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_THAT(failures()[0], HasSubstr("Buffer height incompatible with subsampling"));
}

// For the byte pattern only the low eight bits of the value count: 0x1ff fills with 0xff. The word
// pattern writes all 32 bits.
TEST_F(Buffers, ConstantBytesAndWords)
{
    zelvandp_layer &bytes = layer(8, 4, DRM_FORMAT_NV12);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &bytes,
                                                        ZELVANDP_TEST_PATTERN_CONSTANT_BYTES, 0x1ff),
              0);
    {
        Mapping m(kfix.alloc, bytes.buffer);
        // The count runs over the full plane size, so any padding after the visible columns must
        // hold the value too, in both planes.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(std::count(m.plane(i), m.plane(i) + bytes.buffer.planes[i].size, 0xff),
                      bytes.buffer.planes[i].size);
    }
    zelvandp_layer &words = layer(8, 4, DRM_FORMAT_ARGB8888);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &words,
                                                        ZELVANDP_TEST_PATTERN_CONSTANT_WORDS,
                                                        0x11223344),
              0);
    Mapping m(kfix.alloc, words.buffer);
    // The last four bytes of the plane show that the fill reaches its end. The word lies in memory
    // low byte first: 44 33 22 11.
    const uint8_t *p = m.plane(0) + words.buffer.planes[0].size - 4;
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0x44, 0x33, 0x22, 0x11}));
}

// RGB565 has 16-bit pixels, so the word fill is refused with -1 and one recorded failure. The
// buffer stays allocated and can be mapped. With ~0u as the value any written byte would be 0xff,
// so a plane of zeros proves nothing was written.
TEST_F(Buffers, ConstantWordsOfANon32BitFormatFailsTheTestOnly)
{
    zelvandp_layer &l = layer(8, 4, DRM_FORMAT_RGB565);
    EXPECT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l,
                                                        ZELVANDP_TEST_PATTERN_CONSTANT_WORDS, ~0u),
              -1);
    ASSERT_EQ(failures().size(), 1u);
    Mapping m(kfix.alloc, l.buffer);
    EXPECT_EQ(std::count(m.plane(0), m.plane(0) + l.buffer.planes[0].size, 0), l.buffer.planes[0].size);
}

TEST_F(Buffers, RgbRampCornersAndItsRefusalOnYuv)
{
    zelvandp_layer &l = layer(64, 64, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, ZELVANDP_TEST_PATTERN_RAMP_RGB, 0), 0);
    EXPECT_EQ(bgr(l, 0, 0), (std::array<int, 3>{0, 0, 0}));
    // (63, 63): R = G = 63 x 1024 / 64 = 1008; B = sqrt(2 x 63^2 / 2 x 64^2) x 1024 = 1008.
    EXPECT_EQ(bgr(l, 63, 63), (std::array<int, 3>{252, 252, 252}));
    // (32, 0): R 512, G 0, B = sqrt(1024 / 8192) x 1024 = 362.03 -> 362.
    EXPECT_EQ(bgr(l, 32, 0), (std::array<int, 3>{362 >> 2, 0, 128}));

    zelvandp_layer &yuv = layer(8, 8, DRM_FORMAT_NV12);
    // On NV12 the call returns 0 and the luma plane keeps its zeros, so the return value alone
    // does not tell a caller that a ramp was drawn.
    EXPECT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &yuv, ZELVANDP_TEST_PATTERN_RAMP_RGB, 0), 0);
    Mapping m(kfix.alloc, yuv.buffer);
    EXPECT_EQ(std::count(m.plane(0), m.plane(0) + yuv.buffer.planes[0].size, 0), yuv.buffer.planes[0].size);
}

// The buffer is allocated before the pattern is looked at, so after -1 the caller still owns one.
TEST_F(Buffers, UnknownPatternIsAnError)
{
    zelvandp_layer &l = layer(8, 8, DRM_FORMAT_XRGB8888);
    EXPECT_EQ(zelvandp_test_common_alloc_and_fill_layer(&kfix, &l, zelvandp_test_pattern(7), 0), -1);
    EXPECT_TRUE(l.has_buffer); // the layer keeps its buffer for the caller to free
}

TEST_F(Buffers, MappingFailuresLeaveNothingMapped)
{
    zelvandp_buffer &afbc = make_buffer(16, 16, DRM_FORMAT_ABGR8888, ZELVANDP_BUFFER_FLAG_AFBC);
    EXPECT_EQ(zelvandp_test_common_map(kfix.alloc, &afbc), nullptr); // no pixel context
    EXPECT_EQ(memfd.live_maps(), 0);
    zelvandp_buffer &plain = make_buffer(16, 16, DRM_FORMAT_ABGR8888);
    memfd.fail_mmap(true);
    EXPECT_EQ(zelvandp_test_common_map(kfix.alloc, &plain), nullptr);
    // The same record maps once mmap works again, so the failed attempt has left it usable.
    memfd.fail_mmap(false);
    zelvandp_test_buffer *t = zelvandp_test_common_map(kfix.alloc, &plain);
    ASSERT_NE(t, nullptr);
    // The mapping is recorded in the copy inside the returned object. The unmap must therefore be
    // given that object.
    EXPECT_EQ(plain.planes[0].vaddr, nullptr) << "the caller's record is not touched";
    EXPECT_NE(t->buf.planes[0].vaddr, nullptr);
    zelvandp_test_common_unmap(kfix.alloc, t);
}

// A rectangle must lie inside the buffer and, for NV12, have even top, left, width and height.
// Refused calls must write nothing.
TEST_F(Buffers, CheckedFillRefusesRectanglesOutsideOrOffTheGrid)
{
    zelvandp_buffer &b = make_buffer(16, 8, DRM_FORMAT_NV12);
    const zelvandp_test_pixel v = px(512, 0, 0, 0);
    // The rectangle's fields are top, left, width, height. Each row breaks one rule and adds one
    // failure, so failure i belongs to row i.
    struct Row {
        zelvandp_test_rect r;
        const char *message;
    };
    // The buffer is 16 x 8. Left 1 + width 16 = 17 is too far. 0xFFFFFFF0 + 0x20 wraps to 16 in 32
    // bits, which a plain sum would accept. Top 7 + height 2 = 9 is one row too many. The other
    // rows fit and have a single odd field.
    const Row rows[] = {
        {{0, 1, 16, 2}, "Rectangle exceeds buffer dimensions"},            // one past the right edge
        {{0, 0xFFFFFFF0u, 0x20, 2}, "Rectangle exceeds buffer dimensions"}, // would wrap
        {{7, 0, 2, 2}, "Rectangle exceeds buffer dimensions"},
        {{1, 0, 2, 2}, "Rectangle top incompatible with subsampling"},
        {{0, 0, 2, 3}, "Rectangle height incompatible with subsampling"},
        {{0, 1, 2, 2}, "Rectangle left incompatible with subsampling"},
        {{0, 0, 3, 2}, "Rectangle width incompatible with subsampling"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(zelvandp_test_common_fillrect(&kfix, &b, r.r, v), -1) << r.message;
    const auto f = failures();
    ASSERT_EQ(f.size(), std::size(rows));
    for (size_t i = 0; i < f.size(); ++i)
        EXPECT_THAT(f[i], HasSubstr(rows[i].message));
    {
        Mapping m(kfix.alloc, b);
        EXPECT_EQ(std::count(m.plane(0), m.plane(0) + b.planes[0].size, 0), b.planes[0].size);
    }
    zelvandp_test_rect ok{};
    // Top 2, left 4, 12 x 6: rows 2 to 7 and columns 4 to 15, ending in the buffer's last pixel.
    // That pixel reads 512 >> 2 = 128, and column 3, just left of the rectangle, stays 0.
    test_rect_set(&ok, 2, 4, 12, 6);
    EXPECT_EQ(zelvandp_test_common_fillrect(&kfix, &b, ok, v), 0);
    Mapping m(kfix.alloc, b);
    EXPECT_EQ(m.plane(0)[b.planes[0].pitch * 7 + 15], 128);
    EXPECT_EQ(m.plane(0)[b.planes[0].pitch * 7 + 3], 0);
}

} // namespace

