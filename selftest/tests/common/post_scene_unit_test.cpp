// Pieces of the scene commit and the display queries that need no device: the post
// flags, the HDR infoframe bytes, the template scene, the preferred mode and the
// downscale bandwidth check against a backend table of stubs.
#include "kms_post.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_test_common_display.h"
#include "zelvandp_test_common_scenes.h"
#include "zelvandp_scene_alloc.h"

#include <libdrm/drm_fourcc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Checks pure helpers against literal expected values, then drives two decisions through state
// that the tests control. PreferredMode sets an environment variable before each mode choice and
// clears it after every test. Downscale reaches the bandwidth check through StubBackend, whose two
// hooks return static values. Those statics outlive the stub object, so a test has to set them
// before calling the check. The mode() helper builds the input for both the mode choice and the
// stub.
TEST(PostFlags, MapToTheDrmAtomicFlags)
{
    EXPECT_EQ(get_atomic_flags(backend_post_flags(0)), 0u);
    EXPECT_EQ(get_atomic_flags(BACKEND_POST_CHECK_ONLY), 0x100u);
    EXPECT_EQ(get_atomic_flags(BACKEND_POST_ALLOW_MODESET), 0x400u);
    EXPECT_EQ(get_atomic_flags(BACKEND_POST_GET_FLIP_EVENT), 0x1u);
    EXPECT_EQ(get_atomic_flags(BACKEND_POST_NONBLOCK), 0x200u);
    // The expected value is the OR of the four single results above: 0x1 | 0x100 | 0x200 | 0x400 =
    // 0x701, so each flag has to map independently of the others.
    EXPECT_EQ(get_atomic_flags(backend_post_flags(15)), 0x701u);
}

TEST(HdrInfoframe, TwentySixLittleEndianBytes)
{
    zelvandp_scene_hdr hdr{};
    hdr.hdr_info.r = {0x1122, 0x3344};
    hdr.hdr_info.g = {0x5566, 0x7788};
    hdr.hdr_info.b = {0x99aa, 0xbbcc};
    hdr.hdr_info.w = {0xddee, 0x0102};
    hdr.hdr_info.maxDisplayLuminance = 1000;
    hdr.hdr_info.minDisplayLuminance = 5;
    hdr.hdr_info.maxContentLightLevel = 0x0304;
    hdr.hdr_info.maxFrameAverageLightLevel = 0x0506;
    hdr.hdr_info.eotf = ZELVANDP_EOTF_HLG; // the record's own code is not sent
    // Each 16-bit field goes out low byte first, in the order r, g, b, w, then the maximum and
    // minimum display luminance and the two light levels. For example 1000 is 0x03e8 and becomes
    // e8 03.
    const uint8_t tail[24] = {0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77, 0xaa, 0x99, 0xcc, 0xbb,
                              0xee, 0xdd, 0x02, 0x01, 0xe8, 0x03, 0x05, 0x00, 0x04, 0x03, 0x06, 0x05};
    // Codes 0 to 2 pass through to byte 0; anything else, negative values included, falls back to
    // 0 instead of being truncated into the byte.
    const struct {
        int32_t eotf;
        uint8_t byte0;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {-1, 0}, {200, 0}};
    for (const auto &r : rows) {
        hdr.eotf = r.eotf;
        uint8_t out[26];
        // The buffer starts non-zero so that the zero expected in byte 1 has to be written by the
        // function, not inherited from a cleared array.
        std::memset(out, 0xEE, sizeof out);
        kms_hdr_infoframe(&hdr, out);
        EXPECT_EQ(out[0], r.byte0) << r.eotf;
        EXPECT_EQ(out[1], 0);
        EXPECT_EQ(std::memcmp(out + 2, tail, 24), 0);
    }
}

// The kernel tests' coefficient hook computes nothing: it succeeds and leaves every word.
TEST(LdcCoeffHook, ReturnsZeroAndWritesNothing)
{
    const zelvandp_atu_ldc ldc = {1920, 1080, 90, 90, 0.2};
    auto coeffs = std::make_unique<zelvandp_atu_ldc_coeffs>();
    // Filling every byte with 0xA5 makes each 32-bit word read 0xA5A5A5A5 wherever it sits, so a
    // hook that merely zeroed the table would fail too.
    std::memset(coeffs.get(), 0xA5, sizeof(*coeffs));
    EXPECT_EQ(zelvandp_test_common_get_ldc_coeff(&ldc, coeffs.get()), 0);
    for (const auto &channel : coeffs->coeffs)
        for (uint32_t word : channel)
            ASSERT_EQ(word, 0xA5A5A5A5u);
}

TEST(TemplateScene, LayersOnTheirOverlaysAndAnOutput)
{
    zelvandp_scene *s = zelvandp_test_common_get_template_scene(3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_layers, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s->layers[i].overlay_idx, int32_t(i));
        EXPECT_EQ(s->layers[i].buffer.format, DRM_FORMAT_XRGB8888);
        EXPECT_EQ(s->layers[i].display_rect.w, 320u);
        EXPECT_EQ(s->layers[i].source_crop.h, 240u);
        EXPECT_FALSE(s->layers[i].has_buffer);
    }
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(s->output_layer, nullptr);
    EXPECT_EQ(s->output_layer->buffer.width, 320u);
    zelvandp_destroy_scene(nullptr, s, true);
    // Zero layers is a valid request: the scene still comes with its 320 by 240 output layer.
    zelvandp_scene *empty = zelvandp_test_common_get_template_scene(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty->output_layer, nullptr);
    EXPECT_EQ(empty->output_layer->buffer.height, 240u);
    zelvandp_destroy_scene(nullptr, empty, true);
}

// Fills only the size, type and name. Timing fields such as clock and htotal stay 0, so a test
// that depends on them must set them itself.
drm_mode_modeinfo mode(uint16_t w, uint16_t h, bool preferred)
{
    drm_mode_modeinfo m{};
    m.hdisplay = w;
    m.vdisplay = h;
    m.type = preferred ? DRM_MODE_TYPE_PREFERRED : 0;
    std::snprintf(m.name, sizeof m.name, "%ux%u", w, h);
    return m;
}

class PreferredMode : public testing::Test
{
  protected:
    // The environment belongs to the whole process, so a value left behind would change the mode
    // chosen by later tests.
    void TearDown() override { unsetenv("ZELVANDP_USE_SMALL_MODE"); }
    // The two small modes have the same area, 640 x 480 = 480 x 640 = 307200, which sets up the
    // tie; only the first entry is marked preferred.
    const drm_mode_modeinfo list[3] = {mode(1920, 1080, true), mode(640, 480, false),
                                       mode(480, 640, false)};
    // A null env removes the variable, which is different from setting it to some text. The result
    // is copied into a std::string before the returned mode goes away.
    std::string pick(const char *env, const char *alias, int n = 3)
    {
        if (env)
            setenv("ZELVANDP_USE_SMALL_MODE", env, 1);
        else
            unsetenv("ZELVANDP_USE_SMALL_MODE");
        return zelvandp_test_common_get_preferred_mode(list, n, alias).name;
    }
};

TEST_F(PreferredMode, VariableNamesTheAliasAsAWholeWord)
{
    EXPECT_EQ(pick(nullptr, "zelvandp1"), "1920x1080");
    // The alias is a prefix of the listed name, so a plain substring search would wrongly match
    // here.
    EXPECT_EQ(pick("zelvandp10", "zelvandp1"), "1920x1080");
    EXPECT_EQ(pick("zelvandp1,zelvandp2", "zelvandp1"), "480x640"); // ties: the last one
    // The first hit is only the start of zelvandp12; the search has to carry on to the whole word
    // after it.
    EXPECT_EQ(pick("zelvandp12 zelvandp1", "zelvandp1"), "480x640");
    EXPECT_EQ(pick("zelvandp1", ""), "1920x1080");
    EXPECT_EQ(pick("zelvandp1", "zelvandp1", 0), "640x480"); // empty list: the built-in mode
}

TEST_F(PreferredMode, WithoutAPreferredModeTheSmallest)
{
    // 800 x 600 = 480000 pixels against 1280 x 720 = 921600, and neither entry carries the
    // preferred flag.
    const drm_mode_modeinfo plain[2] = {mode(1280, 720, false), mode(800, 600, false)};
    unsetenv("ZELVANDP_USE_SMALL_MODE");
    EXPECT_STREQ(zelvandp_test_common_get_preferred_mode(plain, 2, "zelvandp0").name, "800x600");
    // A null list is accepted when the count is 0. The built-in timing is 25175 kHz over 800 x 525
    // clocks, about 59.94 Hz.
    const drm_mode_modeinfo builtin = zelvandp_test_common_get_preferred_mode(nullptr, 0, "");
    EXPECT_EQ(builtin.clock, 25175u);
    EXPECT_EQ(builtin.htotal, 800);
    EXPECT_EQ(builtin.vtotal, 525);
    EXPECT_EQ(builtin.vsync_start, 490);
    EXPECT_STREQ(builtin.name, "640x480");
}

// A backend table whose clock ratio and mode the test chooses.
struct StubBackend {
    zelvandp_kernel_test_backend be{};
    // Static because the hooks are lambdas without captures, as conversion to plain function
    // pointers requires; they cannot reach an instance, so all stubs share these values.
    static inline uint64_t ratio = 0;
    static inline drm_mode_modeinfo current{};
    static inline int mode_result = 0;

    StubBackend()
    {
        be.get_clock_ratio = [](zelvandp_kernel_test_backend *) { return ratio; };
        be.get_current_mode = [](zelvandp_kernel_test_backend *, drm_mode_modeinfo *m) {
            *m = current;
            return mode_result;
        };
    }
};

// The signed case is the 16 x 1 output for 2000 input lines: 2199 x 1 - 2 x 2000 = -1801. In
// unsigned arithmetic that would wrap to a huge number and pass.
TEST(Downscale, BandwidthRuleWithSignedProducts)
{
    StubBackend stub;
    zelvandp_kernel_test_fixture kfix{};
    kfix.backend = &stub.be;
    // 1080p60: htotal 2200; an 800 MHz clock over 148.5 MHz is 5.387 in 32.32.
    StubBackend::current = mode(1920, 1080, true);
    StubBackend::current.htotal = 2200;
    // Multiplying by 2^32 gives the 32.32 fixed-point form. The ratio arrives ready made from the
    // hook, so the mode's own clock can stay 0.
    StubBackend::ratio = uint64_t(800.0 / 148.5 * 4294967296.0);
    // Horizontal only: (1920 - 3) x 5.387 = 10327 >= h_in.
    EXPECT_TRUE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 1080, 10000, 1080));
    // Heights are equal, so the horizontal limit decides: 10400 is above 10327.
    EXPECT_FALSE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 1080, 10400, 1080));
    // 2:1 vertically: (2199 x 540 - 2 x 1080) x 5.387 = 6385354 against 3840 x 1080 = 4147200.
    EXPECT_TRUE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 540, 3840, 1080));
    // 6:1 vertically: (2199 x 180 - 2160) x 5.387 = 2120679 against 3840 x 1080.
    EXPECT_FALSE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 180, 3840, 1080));
    // A negative left-hand side (a tiny output for a tall input) is never supported.
    EXPECT_FALSE(zelvandp_test_common_is_downscaling_supported(&kfix, 16, 1, 16, 2000));
    // Upscaling vertically adds the extra output lines to the work.
    EXPECT_TRUE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 1080, 1920, 540));
    // No mode, or no clock ratio: never supported.
    StubBackend::mode_result = 1;
    // The same sizes were accepted just above, so the refusal can only come from the failing mode
    // hook.
    EXPECT_FALSE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 1080, 1920, 540));
    // The mode hook has to succeed again, or the next refusal would not show that the zero ratio
    // caused it.
    StubBackend::mode_result = 0;
    StubBackend::ratio = 0;
    EXPECT_FALSE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 1080, 1920, 540));
}

} // namespace
