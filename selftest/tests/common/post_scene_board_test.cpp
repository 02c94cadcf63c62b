// The atomic scene commit on the default board: the request as the board's commit
// log received it, what a post leaves in the fixture, the refusals, and written-back
// frames of compositions checked region by region. Property values are read from
// the board's own enum and bitmask entries, never from the product's lookups.
#include "post_board_fixture.h"
#include "zelvandp_scene_alloc.h"
#include "zelvandp_test_common_gamma.h"
#include "zelvandp_test_common_color_conversion.h"

#include <unistd.h>

#include <cstring>

namespace
{

using namespace zdp_selftest;

// The value is the fuchsia RGB constant, whatever the name suggests. The tests that use it look at
// properties, framebuffer ids and return codes and never compare the shade, so it merely gives the
// layers some content.
const zelvandp_test_pixel kRed = ZELVANDP_TEST_PIXEL_FUCHSIA_RGB;

// Two frames are needed because switching an overlay off is a change between commits: the second
// request has to mention overlay 3 although its scene has no layer there. Expected values are
// looked up by DRM object id, which plane_of() gives for each overlay.
TEST_F(PostScene, LayerPropertiesAsTheBoardReceivesThem)
{
    // Frame 1 on overlays 0-3, then frame 2 on 0-2: overlay 3 alone is switched off.
    Scene first = scene(4, false);
    for (int i = 0; i < 4; ++i)
        solid(&first->layers[i], i, 64, 64, DRM_FORMAT_XRGB8888, kRed, 100 * i, 0);
    ASSERT_EQ(post(first.get()), 0) << printed;
    // The caller owns the out-fence once a post succeeds. It is closed here so that the descriptor
    // does not leak, and the field goes back to -1, the value that marks it as empty.
    close(first->present_fence);
    first->present_fence = -1;

    Scene s = scene(3, false);
    zelvandp_layer *plain = &s->layers[0], *afbc = &s->layers[1], *nv12 = &s->layers[2];
    solid(plain, 0, 64, 64, DRM_FORMAT_XRGB8888, kRed, -10, 20); // zpos -1, blending none
    // Changes to a layer come after solid(), since that helper starts by running
    // layer_fast_config() on it. The alpha of 128 is there to be ignored: with blending none the
    // board must still be given 0xFFFF.
    plain->plane_alpha = 128;
    plain->channel_scaling = 0x12345;

    layer_fast_config(afbc, 64, 64, DRM_FORMAT_ABGR8888,
                      ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_YTR);
    // The crop is set apart from the source rectangle to show that the two are combined: a left
    // crop of 8 and a top crop of 4 must come out as SRC_X and SRC_Y, while the source size stays
    // 64.
    afbc->buffer.afbc_crop.left = 8;
    afbc->buffer.afbc_crop.top = 4;
    afbc->overlay_idx = 1;
    afbc->zpos = 7;
    // Blending 1 reaches the board as "Pre-multiplied" and 2, used for the NV12 layer, as
    // "Coverage". The plain layer keeps what layer_fast_config() gave it, which is expected as
    // "None".
    afbc->blending = 1;
    afbc->plane_alpha = 128;
    afbc->transform = 0x7; // rotate 270, reflect x
    afbc->display_rect.x = 300;
    // This layer is allocated but not filled, unlike the two made with solid(). That is enough
    // here, because the test reads the request and not the picture.
    ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, afbc), 0);

    solid(nv12, 2, 64, 64, DRM_FORMAT_NV12, ZELVANDP_TEST_PIXEL_RED_YUV, 600, 0);
    // The data space is what selects the two YUV properties checked further down: the BT.709
    // standard decides COLOR_ENCODING and the narrow depth decides COLOR_RANGE.
    set_data_space(&nv12->buffer.data_space, ZELVANDP_DS_STANDARD_BT709, ZELVANDP_DS_TRANSFER_LINEAR,
                   ZELVANDP_DS_COLOR_DEPTH_NARROW);
    nv12->blending = 2;
    nv12->plane_alpha = 64;

    // The log still holds the commit of the first frame, so it is emptied to leave the second one
    // as the commit being read.
    clear_commit_log();
    ASSERT_EQ(post(s.get()), 0) << printed;
    const LoggedCommit c = last_commit();
    EXPECT_EQ(c.result, 0);
    const uint32_t p0 = plane_of(0), p1 = plane_of(1), p2 = plane_of(2), p3 = plane_of(3);
    const uint32_t crtc = fix->crtc->id;
    // Plain layer.
    EXPECT_EQ(c.value(p0, "CRTC_ID"), crtc);
    EXPECT_EQ(c.value(p0, "SRC_X"), 0);
    // KMS takes source coordinates in 16.16 fixed point and CRTC coordinates in whole pixels, so a
    // width of 64 is 64 << 16 = 4194304 here and plain 64 in CRTC_W.
    EXPECT_EQ(c.value(p0, "SRC_W"), 64 << 16);
    EXPECT_EQ(c.value(p0, "CRTC_X"), -10); // the log shows the 64-bit value signed
    EXPECT_EQ(c.value(p0, "CRTC_Y"), 20);
    EXPECT_EQ(c.value(p0, "CRTC_W"), 64);
    EXPECT_EQ(c.value(p0, "zpos"), 0); // -1: the overlay index
    EXPECT_EQ(c.value(p0, "alpha"), 0xFFFF); // blending none: opaque whatever the alpha
    EXPECT_EQ(c.value(p0, "channel_scaling"), 0x12345);
    EXPECT_EQ(c.value(p0, "pixel blend mode"),
              int64_t(board_enum(fd, p0, DRM_MODE_OBJECT_PLANE, "pixel blend mode", "None")));
    EXPECT_EQ(c.value(p0, "rotation"),
              int64_t(board_enum(fd, p0, DRM_MODE_OBJECT_PLANE, "rotation", "rotate-0")));
    EXPECT_EQ(c.value(p0, "COLOR_ENCODING"), -1); // RGB: no encoding at all
    // The fixture's list of framebuffers on screen follows the layers, so element 0 is the one
    // imported for layer 0.
    EXPECT_EQ(c.value(p0, "FB_ID"), int64_t(fix->onscreen_fbs->elements[0]));
    // AFBC layer: the crop enters the source position.
    EXPECT_EQ(c.value(p1, "SRC_X"), 8 << 16);
    EXPECT_EQ(c.value(p1, "SRC_Y"), 4 << 16);
    EXPECT_EQ(c.value(p1, "SRC_H"), 64 << 16);
    EXPECT_EQ(c.value(p1, "zpos"), 7);
    // The 8-bit plane alpha is widened to the property's 16 bits by repeating the byte: 128 * 257
    // = 32896 = 0x8080. In the same way 64 becomes 0x4040 and 255 would become 0xFFFF.
    EXPECT_EQ(c.value(p1, "alpha"), 0x8080);
    EXPECT_EQ(c.value(p1, "pixel blend mode"),
              int64_t(board_enum(fd, p1, DRM_MODE_OBJECT_PLANE, "pixel blend mode", "Pre-multiplied")));
    // Rotation is a bitmask property, so board_enum() returns 1 << value for each entry and the
    // two can be combined with OR. Transform 0x7 therefore needs one rotate bit and one reflect
    // bit in the same value.
    EXPECT_EQ(c.value(p1, "rotation"),
              int64_t(board_enum(fd, p1, DRM_MODE_OBJECT_PLANE, "rotation", "rotate-270") |
                      board_enum(fd, p1, DRM_MODE_OBJECT_PLANE, "rotation", "reflect-x")));
    // YUV layer: encoding and range from its data space.
    EXPECT_EQ(c.value(p2, "COLOR_ENCODING"),
              int64_t(board_enum(fd, p2, DRM_MODE_OBJECT_PLANE, "COLOR_ENCODING", "ITU-R BT.709 YCbCr")));
    EXPECT_EQ(c.value(p2, "COLOR_RANGE"),
              int64_t(board_enum(fd, p2, DRM_MODE_OBJECT_PLANE, "COLOR_RANGE", "YCbCr limited range")));
    EXPECT_EQ(c.value(p2, "pixel blend mode"),
              int64_t(board_enum(fd, p2, DRM_MODE_OBJECT_PLANE, "pixel blend mode", "Coverage")));
    EXPECT_EQ(c.value(p2, "alpha"), 0x4040); // coverage takes the plane alpha too
    // The dropped overlay.
    EXPECT_EQ(c.value(p3, "CRTC_ID"), 0);
    // Both ids must be zero together: the kernel refuses an atomic state in which a plane has a
    // CRTC without a framebuffer, or a framebuffer without a CRTC.
    EXPECT_EQ(c.value(p3, "FB_ID"), 0);
    EXPECT_EQ(c.value(crtc, "PROTECTED_MODE"), 0);
    // One bit per overlay: the first frame used overlays 0 to 3, and now bits 0 to 2 are left, 1 +
    // 2 + 4 = 7. The framebuffer count matches the three layers, as this scene has no writeback to
    // add one.
    EXPECT_EQ(fix->active_overlays, 0x7u);
    EXPECT_EQ(fix->onscreen_fbs->n_elements, 3u);
    EXPECT_GE(s->present_fence, 0);
}

// Atomic properties keep their value until a later commit changes them, so leaving protected mode
// takes an explicit 0 in the next frame. Posting the same scene twice, with just the flag changed,
// shows that the value is worked out afresh from the layers' buffers.
TEST_F(PostScene, ProtectedModeFollowsTheFrame)
{
    Scene s = scene(1, false);
    solid(&s->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    // The flag is added after solid() has allocated and filled the buffer, so the memory itself is
    // ordinary and the flag acts on the post alone.
    s->layers[0].buffer.flags |= ZELVANDP_BUFFER_FLAG_PROTECTED;
    ASSERT_EQ(post(s.get()), 0) << printed;
    EXPECT_EQ(last_commit().value(fix->crtc->id, "PROTECTED_MODE"), 1);
    close(s->present_fence);
    // The field has to be -1 again before the scene is reused: a post refuses a scene whose fence
    // field still holds a descriptor.
    s->present_fence = -1;
    s->layers[0].buffer.flags &= ~ZELVANDP_BUFFER_FLAG_PROTECTED;
    clear_commit_log();
    ASSERT_EQ(post(s.get()), 0) << printed;
    EXPECT_EQ(last_commit().value(fix->crtc->id, "PROTECTED_MODE"), 0);
}

TEST_F(PostScene, FramePropertiesHdrInfoframeAndSensorBuffer)
{
    Scene s = scene(1, false);
    solid(&s->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    s->has_assertiveness = true;
    s->assertiveness = 77;
    s->has_strength = true;
    s->strength = 12;
    s->has_drc = true;
    s->drc = 4000;
    s->has_hdr = true;
    // The two bytes of each number differ, so a swapped byte order would show. The blob is
    // little-endian: 0x0102, 0x0304 must be logged as 02 01 04 03.
    s->hdr.hdr_info.r = {0x0102, 0x0304};
    s->hdr.hdr_info.maxDisplayLuminance = 1000;
    s->hdr.hdr_info.maxFrameAverageLightLevel = 0x0506;
    const int sensor_fd = zelvandp_test_common_alloc_dma_buf(&kfix, 4096);
    ASSERT_GE(sensor_fd, 0);
    EXPECT_EQ(lseek(sensor_fd, 0, SEEK_END), 4096); // exactly the size asked for
    s->has_sensor_buffer = true;
    s->sensor_buffer = {sensor_fd, 64, 32, 4, 0, 16};
    const uint32_t crtc = fix->crtc->id;
    // Each row pairs a scene eotf with the first byte expected in the infoframe. The values 1, 2
    // and 0 pass through, while 5 is not carried over and becomes 0.
    const struct {
        int32_t eotf;
        uint8_t byte0;
    } rows[] = {{1, 1}, {2, 2}, {0, 0}, {5, 0}};
    for (const auto &r : rows) {
        s->hdr.eotf = r.eotf;
        clear_commit_log();
        ASSERT_EQ(post(s.get()), 0) << printed;
        close(s->present_fence);
        s->present_fence = -1;
        const LoggedCommit c = last_commit();
        EXPECT_EQ(c.value(crtc, "assertiveness"), 77);
        EXPECT_EQ(c.value(crtc, "strength_limit"), 12);
        EXPECT_EQ(c.value(crtc, "drc"), 4000);
        const std::vector<uint8_t> hdr = logged_blob(crtc, "hdr_framedata");
        // 26 bytes is the kernel's HDR infoframe: the eotf byte and the type byte, then twelve
        // 16-bit numbers. Three primaries take bytes 2 to 13 and the white point 14 to 17, which
        // puts the maximum luminance at 18 and the maximum frame average at 24.
        ASSERT_EQ(hdr.size(), 26u);
        EXPECT_EQ(hdr[0], r.byte0) << r.eotf;
        EXPECT_EQ(hdr[1], 0);
        EXPECT_EQ((std::vector<uint8_t>(hdr.begin() + 2, hdr.begin() + 6)),
                  (std::vector<uint8_t>{0x02, 0x01, 0x04, 0x03}));
        EXPECT_EQ(hdr[18] | hdr[19] << 8, 1000);
        EXPECT_EQ(hdr[24] | hdr[25] << 8, 0x0506);
        const std::vector<uint8_t> sensor = logged_blob(crtc, "sensor_buf_info");
        ASSERT_EQ(sensor.size(), 24u);
        // The blob is six 32-bit little-endian numbers in the order of the initialiser above:
        // descriptor, 64, 32, 4, 0, 16. Only the low two bytes of the descriptor are filled in,
        // which holds for descriptors below 65536; number 300 would be 0x2C, 0x01.
        const uint8_t want[24] = {uint8_t(sensor_fd), uint8_t(sensor_fd >> 8), 0, 0, 64, 0, 0, 0,
                                  32, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
        EXPECT_EQ(std::memcmp(sensor.data(), want, 24), 0);
    }
    // The descriptor has to stay open through the loop, because each of the four posts passes it
    // to the board again.
    close(sensor_fd);
    // Detach the buffer again: the driver would hold it for the next test.
    s->sensor_buffer = {-1, 0, 0, 0, 0, 0};
    // has_sensor_buffer stays true while the HDR data is dropped, so the closing post still has a
    // sensor buffer to pass on, now with -1 as its descriptor.
    s->has_hdr = false;
    ASSERT_EQ(post(s.get()), 0) << printed;
    close(s->present_fence);
    s->present_fence = -1;
}

TEST_F(PostScene, CheckOnlyLeavesTheFrameOnScreen)
{
    Scene shown = scene(2, false);
    solid(&shown->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    solid(&shown->layers[1], 1, 64, 64, DRM_FORMAT_XRGB8888, kRed, 100);
    ASSERT_EQ(post(shown.get()), 0) << printed;
    close(shown->present_fence);
    shown->present_fence = -1;
    // The ids are copied out, because comparing the fixture's list with itself after the check
    // would prove nothing.
    const std::vector<uint32_t> on_screen(fix->onscreen_fbs->elements,
                                          fix->onscreen_fbs->elements + fix->onscreen_fbs->n_elements);
    const uint32_t mode_blob = fix->mode_blob, active = fix->active_overlays;

    // The probe differs from the shown frame in everything the fixture tracks: another overlay,
    // fewer layers and a mode change. Had any of it been taken over, the list, the mode blob or
    // the overlay mask would differ afterwards.
    Scene probe = scene(1, false);
    solid(&probe->layers[0], 2, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    probe->change_mode = true;
    probe->mode = mode;
    clear_commit_log();
    ASSERT_EQ(post(probe.get(), BACKEND_POST_CHECK_ONLY | BACKEND_POST_ALLOW_MODESET), 0) << printed;
    const LoggedCommit c = last_commit();
    const int64_t probe_fb = c.value(plane_of(2), "FB_ID");
    ASSERT_GT(probe_fb, 0);
    // A check needs a real framebuffer for the kernel to validate, so one is created and must be
    // removed again. fb_gone() is fit for this id but not for a shown one: removing a framebuffer
    // in use switches its plane off, which is why the shown ones are read with shown_fb().
    EXPECT_TRUE(fb_gone(fd, uint32_t(probe_fb))) << "the check's framebuffer was kept";
    EXPECT_EQ(std::vector<uint32_t>(fix->onscreen_fbs->elements,
                                    fix->onscreen_fbs->elements + fix->onscreen_fbs->n_elements),
              on_screen);
    EXPECT_EQ(fix->mode_blob, mode_blob);
    EXPECT_EQ(fix->active_overlays, active);
    // The shown frame is still what the planes scan out.
    EXPECT_EQ(shown_fb(fd, plane_of(0)), on_screen[0]);
    EXPECT_EQ(shown_fb(fd, plane_of(1)), on_screen[1]);
}

TEST_F(PostScene, AFailedCommitRemovesWhatItImported)
{
    Scene shown = scene(1, false);
    solid(&shown->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    ASSERT_EQ(post(shown.get()), 0) << printed;
    close(shown->present_fence);
    shown->present_fence = -1;
    const uint32_t shown_id = fix->onscreen_fbs->elements[0];

    Scene next = scene(2, true);
    solid(&next->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    solid(&next->layers[1], 1, 64, 64, DRM_FORMAT_XRGB8888, kRed, 100);
    output(next.get(), 1920, 1080);
    // The knob is written after the first post has succeeded and just before the second, so that
    // the failure hits the frame that replaces another.
    write_knob(card_knobs + "fail_next_commit", "5");
    clear_commit_log();
    EXPECT_LT(post(next.get()), 0);
    // The failed request is still in the log, which is the way to learn the ids of framebuffers
    // that the fixture never took over.
    const LoggedCommit c = last_commit();
    for (uint32_t p : {plane_of(0), plane_of(1)}) {
        const int64_t fb = c.value(p, "FB_ID");
        ASSERT_GT(fb, 0);
        EXPECT_TRUE(fb_gone(fd, uint32_t(fb)));
    }
    EXPECT_EQ(shown_fb(fd, plane_of(0)), shown_id);
    EXPECT_EQ(fix->onscreen_fbs->elements[0], shown_id);
    EXPECT_EQ(fix->active_overlays, 0x1u);
    // A failed post must leave both fence fields at -1. Anything else would make a caller close a
    // descriptor it was not given, or have its retry refused.
    EXPECT_EQ(next->present_fence, -1);
    EXPECT_EQ(next->output_layer->release_fence, -1);
}

TEST_F(PostScene, DegammaLutsAreMadeOncePerTransfer)
{
    Scene s = scene(2, false);
    for (int i = 0; i < 2; ++i) {
        solid(&s->layers[i], i, 64, 64, DRM_FORMAT_XRGB8888, kRed, 100 * i);
        // Source and destination share the BT.709 gamut and differ in transfer alone, sRGB to
        // linear. That isolates the degamma step: no colour matrix is needed and a linear target
        // needs no gamma table, so both of those properties are expected to be 0.
        set_data_space(&s->layers[i].buffer.data_space, ZELVANDP_DS_STANDARD_BT709,
                       ZELVANDP_DS_TRANSFER_SRGB, ZELVANDP_DS_COLOR_DEPTH_WIDE);
        s->layers[i].dst_gamut = ZELVANDP_DS_STANDARD_BT709;
        s->layers[i].dst_gamma = ZELVANDP_DS_TRANSFER_LINEAR;
    }
    ASSERT_EQ(post(s.get()), 0) << printed;
    close(s->present_fence);
    s->present_fence = -1;
    const LoggedCommit c = last_commit();
    const int64_t lut = c.value(plane_of(0), "PLANE_DEGAMMA_LUT");
    ASSERT_GT(lut, 0);
    EXPECT_EQ(c.value(plane_of(1), "PLANE_DEGAMMA_LUT"), lut);
    EXPECT_EQ(c.value(plane_of(1), "PLANE_CTM"), 0);
    EXPECT_EQ(c.value(plane_of(1), "PLANE_GAMMA_LUT"), 0);
    // The blob ids are kept in the fixture, indexed by source transfer. That is how the second
    // layer gets the same id as the first, and how the next post gets it without another blob
    // being made.
    EXPECT_EQ(int64_t(fix->igamma_blob_ids[ZELVANDP_DS_TRANSFER_SRGB]), lut);
    clear_commit_log();
    ASSERT_EQ(post(s.get()), 0) << printed;
    EXPECT_EQ(last_commit().value(plane_of(0), "PLANE_DEGAMMA_LUT"), lut);
    // Same transfer and gamut: no conversion at all.
    close(s->present_fence);
    s->present_fence = -1;
    s->layers[0].dst_gamma = ZELVANDP_DS_TRANSFER_SRGB;
    clear_commit_log();
    ASSERT_EQ(post(s.get()), 0) << printed;
    EXPECT_EQ(last_commit().value(plane_of(0), "PLANE_DEGAMMA_LUT"), 0);
    close(s->present_fence);
    s->present_fence = -1;
    // A transfer outside the table fails the layer.
    s->layers[0].dst_gamma = 8;
    EXPECT_EQ(post(s.get()), -22);
    // The message is checked along with the code because -22 is also what a scene with a filled
    // fence field gets; the text proves that the gamma value was the reason.
    EXPECT_NE(printed.find("Invalid gamma value: src:1, dst: 8."), std::string::npos) << printed;
}

// Each step spoils one thing, expects a refusal and repairs it before the next, so that a refusal
// has a single cause. The order matters, since the log is cleared once and must still be empty
// after the fifth refusal.
TEST_F(PostScene, ScenesThatCannotBePostedAreRefusedBeforeTheCommit)
{
    Scene s = scene(2, true);
    solid(&s->layers[0], 1, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    solid(&s->layers[1], 1, 64, 64, DRM_FORMAT_XRGB8888, kRed, 100);
    output(s.get(), 1920, 1080);
    clear_commit_log();
    // Two layers on one overlay: one of them would silently vanish.
    EXPECT_EQ(post(s.get()), -22);
    EXPECT_NE(printed.find("uses overlay 1 twice"), std::string::npos) << printed;
    s->layers[1].overlay_idx = 2;
    // Out-fence fields still holding descriptors would lose them.
    s->present_fence = 99;
    EXPECT_EQ(post(s.get()), -22);
    s->present_fence = -1;
    s->output_layer->release_fence = 98;
    EXPECT_EQ(post(s.get()), -22);
    s->output_layer->release_fence = -1;
    // An output layer without a writeback connector.
    zelvandp_output *wb = fix->wb_conn;
    // The pointer belongs to the fixture and is put back right after the post. The check between
    // uses EXPECT, which carries on after a failure; ASSERT would return with the connector still
    // missing when TearDown() destroys the backend.
    fix->wb_conn = nullptr;
    EXPECT_EQ(post(s.get()), -1);
    fix->wb_conn = wb;
    // A layer on an overlay the display does not have.
    s->layers[1].overlay_idx = 20;
    EXPECT_EQ(post(s.get()), -1);
    EXPECT_NE(printed.find("overlay_idx:20 is invalid."), std::string::npos) << printed;
    EXPECT_TRUE(commit_log().empty());
    // Layers the frame does not post get no framebuffer.
    s->layers[1].overlay_idx = -2;
    // The first accepted post in this test: a negative overlay index is skipped, where an index
    // that is too high was an error. That leaves one layer and the output, hence two framebuffers.
    ASSERT_EQ(post(s.get()), 0) << printed;
    finish(s.get());
    EXPECT_EQ(fix->onscreen_fbs->n_elements, 2u); // overlay 1 and the writeback
}

// The caller's flag alone is not enough: the same flag is posted without and then with a listener,
// and the commit asks for the event in the second case only. An event with no reader would stay
// queued on the DRM descriptor.
TEST_F(PostScene, AFlipEventIsAskedForOnlyWhileSomethingReadsIt)
{
    Scene s = scene(1, false);
    solid(&s->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, kRed);
    ASSERT_EQ(post(s.get(), BACKEND_POST_GET_FLIP_EVENT), 0) << printed;
    EXPECT_EQ(last_commit().flags.find("PAGE_FLIP_EVENT"), std::string::npos)
        << last_commit().flags;
    close(s->present_fence);
    s->present_fence = -1;
    ASSERT_EQ(be->set_event_listener(be, [](void *, int, zelvandp_event_t *) {}, nullptr), 0);
    clear_commit_log();
    ASSERT_EQ(post(s.get(), BACKEND_POST_GET_FLIP_EVENT), 0) << printed;
    EXPECT_NE(last_commit().flags.find("PAGE_FLIP_EVENT"), std::string::npos)
        << last_commit().flags;
    be->set_event_listener(be, nullptr, nullptr);
}

// The written-back frame of a composition: RGB, YUV with degamma, scaled, rotated
// and AFBC layers over the black background, each region checked.
TEST_F(PostScene, CompositionIsWrittenBackRegionByRegion)
{
    multi_layer_scene ml{};
    std::snprintf(ml.name, sizeof ml.name, "five kinds of layer");
    ml.n_layers = 4;
    ml.write_composition = true;
    ml.comp_scale_factor = 1.0f;
    ml.threshold = 4;
    // The arguments are top, left, width, height, the order of test_rect_set(), so the vertical
    // position comes first: region(0, 64, ...) lies to the right of region(0, 0, ...).
    auto region = [](uint32_t t, uint32_t l, uint32_t w, uint32_t h, zelvandp_test_pixel c) {
        zelvandp_display_region r{};
        test_rect_set(&r.region, t, l, w, h);
        r.color = c;
        return r;
    };
    // 0: RGB, two colours side by side.
    layer_description &rgb = ml.input_layers[0];
    // The initialisers are positional and depend on the field order of layer_description. The
    // number before the last braces is how many entries of regions are used: 2 here, 1 for the
    // next two layers, and 0 for the AFBC layer, whose picture comes from image data.
    rgb = {0, DRM_FORMAT_XRGB8888, 0, 0, 0, 128, 64, nullptr, false, 0, {}, {}, 2, {}};
    test_rect_set(&rgb.source, 0, 0, 128, 64);
    test_rect_set(&rgb.dest, 0, 0, 128, 64);
    rgb.regions[0] = region(0, 0, 64, 64, ZELVANDP_TEST_PIXEL_GREEN_RGB);
    rgb.regions[1] = region(0, 64, 64, 64, ZELVANDP_TEST_PIXEL_WHITE_RGB);
    // 1: NV12 red, BT.601 narrow SMPTE 170M (set by the builder), degamma to linear.
    layer_description &yuv = ml.input_layers[1];
    yuv = {1, DRM_FORMAT_NV12, 0, 0, 0, 64, 64, nullptr, false, 0, {}, {}, 1, {}};
    test_rect_set(&yuv.source, 0, 0, 64, 64);
    test_rect_set(&yuv.dest, 0, 200, 64, 64);
    yuv.regions[0] = region(0, 0, 64, 64, ZELVANDP_TEST_PIXEL_RED_YUV);
    // 2: scaled 2x up.
    layer_description &scaled = ml.input_layers[2];
    scaled = {2, DRM_FORMAT_XRGB8888, 0, 0, 0, 32, 32, nullptr, false, 0, {}, {}, 1, {}};
    test_rect_set(&scaled.source, 0, 0, 32, 32);
    test_rect_set(&scaled.dest, 200, 0, 64, 64);
    scaled.regions[0] = region(0, 0, 32, 32, ZELVANDP_TEST_PIXEL_FUCHSIA_RGB);
    // 3: the AFBC quadrant image (AB24, YUV transform).
    const afbc_image *img =
        zelvandp_test_afbc_image_get(DRM_FORMAT_ABGR8888, ZELVANDP_AFBC_PATTERN_QUADRANTS, 0, 1, 0);
    ASSERT_NE(img, nullptr);
    layer_description &afbc = ml.input_layers[3];
    afbc = {3, DRM_FORMAT_ABGR8888, 0, 0, ZELVANDP_BUFFER_FLAG_AFBC | ZELVANDP_BUFFER_FLAG_YTR, 64,
            64, img->data, img->rle, img->data_size, {}, {}, 0, {}};
    test_rect_set(&afbc.source, 0, 0, 64, 64);
    test_rect_set(&afbc.dest, 200, 200, 64, 64);

    // The expected colours: 8-bit RGB exact; NV12 red through the hardware's conversion
    // and the degamma; the AFBC quadrants in the named colours.
    const zelvandp_data_space_t ds601 = {{ZELVANDP_DS_STANDARD_BT601_625, ZELVANDP_DS_TRANSFER_SMPTE_170M,
                                          ZELVANDP_DS_COLOR_DEPTH_NARROW, 0}};
    const zelvandp_test_pixel red = zelvandp_test_common_inverse_gamma(
        zelvandp_test_common_convert_yuv2rgb(&kfix, DRM_FORMAT_NV12, ZELVANDP_TEST_PIXEL_RED_YUV, ds601),
        ZELVANDP_DS_TRANSFER_SMPTE_170M);
    // At a scale factor of 1 these are output pixels as well as frame positions. Regions 4 to 7
    // are the 32 x 32 quadrants of the AFBC layer at (200, 200), and region 8 lies beyond 264,
    // where the last layer ends, so it shows the background.
    ml.n_check_regions = 9;
    ml.check_regions[0] = region(0, 0, 64, 64, ZELVANDP_TEST_PIXEL_GREEN_RGB);
    ml.check_regions[1] = region(0, 64, 64, 64, ZELVANDP_TEST_PIXEL_WHITE_RGB);
    ml.check_regions[2] = region(0, 200, 64, 64, red);
    ml.check_regions[3] = region(200, 0, 64, 64, ZELVANDP_TEST_PIXEL_FUCHSIA_RGB);
    ml.check_regions[4] = region(200, 200, 32, 32, ZELVANDP_TEST_PIXEL_GREEN_RGB);
    ml.check_regions[5] = region(200, 232, 32, 32, ZELVANDP_TEST_PIXEL_BLUE_RGB);
    ml.check_regions[6] = region(232, 200, 32, 32, ZELVANDP_TEST_PIXEL_RED_RGB);
    ml.check_regions[7] = region(232, 232, 32, 32, ZELVANDP_TEST_PIXEL_WHITE_RGB);
    ml.check_regions[8] = region(400, 400, 300, 300, ZELVANDP_TEST_PIXEL_BLACK_RGB);

    testing::internal::CaptureStdout();
    Scene s(zelvandp_test_common_build_multi_layer_composition_scene(&kfix, &ml), SceneFree{alloc});
    printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(s, nullptr) << printed;
    for (uint32_t i = 0; i < 4; ++i)
        s->layers[i].dst_gamma = ZELVANDP_DS_TRANSFER_LINEAR;
    // YUV layers carry BT.601, SMPTE 170M, narrow range.
    EXPECT_EQ(s->layers[1].buffer.data_space.value, ds601.value);
    EXPECT_EQ(s->layers[0].plane_alpha, 255); // layer alpha 0 means opaque
    ASSERT_EQ(post(s.get()), 0) << printed;
    finish(s.get());
    testing::internal::CaptureStdout();
    const bool ok = zelvandp_test_common_check_composition_output(&kfix, &ml, &s->output_layer->buffer);
    printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << printed;
    // The board's degamma matters: without it the YUV region is wrong.
    EXPECT_GT(red.comp[1], 100u);
    // The expected colour of region 2 is computed by helper functions, so this range ties it to
    // fixed numbers, 101 to 119, independent of what the board wrote.
    EXPECT_LT(red.comp[1], 120u);

    // Rotated: the same picture turned by 180 degrees shows its quadrants swapped.
    s->layers[3].transform = 2;
    // The same scene can be posted again because finish() has closed both fences and set them to
    // -1.
    ASSERT_EQ(post(s.get()), 0) << printed;
    finish(s.get());
    zelvandp_test_rect tl{};
    // The rectangle is inset by 4 pixels, 204 to 228 within the quadrant's 200 to 232, to keep
    // clear of its edges. After the half turn the top left shows the white of the bottom right,
    // and the bottom right shows the green.
    test_rect_set(&tl, 204, 204, 24, 24);
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->output_layer->buffer, tl,
                                                        ZELVANDP_TEST_PIXEL_WHITE_RGB, 4));
    test_rect_set(&tl, 236, 236, 24, 24);
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->output_layer->buffer, tl,
                                                        ZELVANDP_TEST_PIXEL_GREEN_RGB, 4));
}

TEST_F(PostScene, HalfSizeWritebackIsCheckedInsideShrunkRegions)
{
    multi_layer_scene ml{};
    std::snprintf(ml.name, sizeof ml.name, "half size");
    ml.n_layers = 1;
    ml.write_composition = true;
    ml.comp_scale_factor = 0.5f;
    ml.threshold = 4;
    layer_description &l = ml.input_layers[0];
    l = {0, DRM_FORMAT_XRGB8888, 0, 0, 0, 400, 400, nullptr, false, 0, {}, {}, 1, {}};
    test_rect_set(&l.source, 0, 0, 400, 400);
    test_rect_set(&l.dest, 100, 100, 400, 400);
    test_rect_set(&l.regions[0].region, 0, 0, 400, 400);
    l.regions[0].color = ZELVANDP_TEST_PIXEL_WHITE_RGB;
    ml.n_check_regions = 2;
    // (100, 100, 200, 200) is checked as top 52, left 52, 96 x 96 of the 960x540 output.
    test_rect_set(&ml.check_regions[0].region, 100, 100, 200, 200);
    // The factor of 0.5 turns the region into (50, 50, 100, 100), and an inset of 2 pixels on each
    // side gives the 96 x 96 at 52. White is expected because the layer covers 100 to 500 of the
    // frame.
    ml.check_regions[0].color = ZELVANDP_TEST_PIXEL_WHITE_RGB;
    // A region of 8 pixels is scaled without the inset (it would vanish).
    test_rect_set(&ml.check_regions[1].region, 600, 600, 8, 8);
    // 600 is past the layer's end at 500, so this is background. Halved, the region is 4 x 4
    // pixels, and 2 off each side would leave nothing to compare.
    ml.check_regions[1].color = ZELVANDP_TEST_PIXEL_BLACK_RGB;
    Scene s(zelvandp_test_common_build_multi_layer_composition_scene(&kfix, &ml), SceneFree{alloc});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->output_layer->buffer.width, 960u);
    EXPECT_EQ(s->output_layer->buffer.height, 540u);
    ASSERT_EQ(post(s.get()), 0) << printed;
    finish(s.get());
    EXPECT_TRUE(zelvandp_test_common_check_composition_output(&kfix, &ml, &s->output_layer->buffer));
    // The check really looks: white where black is expected fails.
    ml.check_regions[1].color = ZELVANDP_TEST_PIXEL_WHITE_RGB;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(zelvandp_test_common_check_composition_output(&kfix, &ml, &s->output_layer->buffer));
    // Regions are numbered from 0 in the message. Region 0 still has its right colour, so the
    // failure must come from the one just changed.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Pixel compare failed on region 1"),
              std::string::npos);
}

TEST_F(PostScene, TemplateSceneIsWrittenBackAndChecked)
{
    Scene s(zelvandp_test_common_get_template_scene(2), SceneFree{alloc});
    ASSERT_NE(s, nullptr);
    // The layer's 320 columns now run from 400 to 720, clear of layer 0, so each colour can be
    // found on its own in the output.
    s->layers[1].display_rect.x = 400;
    const zelvandp_test_pixel colours[2] = {ZELVANDP_TEST_PIXEL_GREEN_RGB, ZELVANDP_TEST_PIXEL_BLUE_RGB};
    zelvandp_test_rect all{};
    test_rect_set(&all, 0, 0, 320, 240);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, &s->layers[i]), 0);
        ASSERT_EQ(zelvandp_test_common_fillrect(&kfix, &s->layers[i].buffer, all, colours[i]), 0);
    }
    // The 320x240 output gets the whole 1920x1080 frame scaled into it: 1/6 by 2/9.
    ASSERT_EQ(zelvandp_test_common_alloc_layer(&kfix, s->output_layer), 0);
    ASSERT_EQ(post(s.get()), 0) << printed;
    finish(s.get());
    zelvandp_test_rect r{};
    test_rect_set(&r, 5, 5, 40, 40); // inside layer 0: (30..290, 22..238) of the frame
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->output_layer->buffer, r,
                                                        ZELVANDP_TEST_PIXEL_GREEN_RGB, 4));
    test_rect_set(&r, 5, 70, 40, 40); // inside layer 1: x 420..700 of the frame
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->output_layer->buffer, r,
                                                        ZELVANDP_TEST_PIXEL_BLUE_RGB, 4));
    // By the scale above, column 720 of the frame falls on output column 120 and row 240 on about
    // row 53. This rectangle starts at column 200 and row 100, far from any scaled edge, so black
    // is compared with no tolerance.
    test_rect_set(&r, 100, 200, 100, 100);
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->output_layer->buffer, r,
                                                        ZELVANDP_TEST_PIXEL_BLACK_RGB, 0));
}

TEST_F(PostScene, DisplayQueriesOnTheBoard)
{
    EXPECT_TRUE(zelvandp_test_common_layer_supports_format(&kfix, 0, DRM_FORMAT_NV12));
    EXPECT_FALSE(zelvandp_test_common_layer_supports_format(&kfix, 0, DRM_FORMAT_RGB332));
    // 148.5 MHz over 2200 x 1125: 60 Hz from the vblank timestamps.
    const int rate = zelvandp_test_common_check_rate_vsync(&kfix);
    // 148500000 / (2200 * 1125) is exactly 60; one either way is allowed because the rate is
    // measured from timestamps.
    EXPECT_GE(rate, 59);
    EXPECT_LE(rate, 61);
    // The board's 800 MHz clock: a 2:1 vertical downscale of 3840 wide fits, 6:1 does not.
    EXPECT_TRUE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 540, 3840, 1080));
    // The output size comes first and the source size second: 1080 lines into 180 is 6:1, where
    // 1080 into 540 was 2:1.
    EXPECT_FALSE(zelvandp_test_common_is_downscaling_supported(&kfix, 1920, 180, 3840, 1080));
    // Every overlay of CRTC 0 rotates; the colour matrix is on planes 1 and 3.
    array_u32 *rotating = zelvandp_test_common_get_featured_layers(&kfix, KMS_OVL_FEATURE_ROTATION);
    ASSERT_NE(rotating, nullptr);
    EXPECT_EQ(rotating->n_elements, be->get_n_layers(be));
    // The caller owns the returned list and has to free it. When no overlay has the feature the
    // result is null and not an empty list, as the last query shows.
    array_u32_free(rotating);
    array_u32 *ctm = zelvandp_test_common_get_featured_layers(&kfix, KMS_OVL_FEATURE_CTM);
    ASSERT_NE(ctm, nullptr);
    for (uint32_t i = 0; i < ctm->n_elements; ++i)
        EXPECT_TRUE(fix->overlays[ctm->elements[i]].plane->prop_ctm);
    array_u32_free(ctm);
    EXPECT_EQ(zelvandp_test_common_get_featured_layers(&kfix, 0x40000000u), nullptr);
    EXPECT_TRUE(zelvandp_test_common_has_sw_sync());
}

} // namespace

namespace
{

using namespace zdp_selftest;

TEST_F(PostScene, SimpleSceneFillsOneLayerAndAModeSizedOutput)
{
    const zelvandp_test_pixel white = ZELVANDP_TEST_PIXEL_WHITE_RGB;
    Scene s(zelvandp_test_common_alloc_simple_scene(&kfix, 1, 128, 96, DRM_FORMAT_XRGB8888, true,
                                                    &white),
            SceneFree{alloc});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->layers[0].overlay_idx, 1);
    EXPECT_EQ(s->output_layer->buffer.format, DRM_FORMAT_ABGR2101010);
    EXPECT_EQ(s->output_layer->buffer.width, 1920u);
    EXPECT_EQ(s->output_layer->buffer.height, 1080u);
    zelvandp_test_rect all{};
    test_rect_set(&all, 0, 0, 128, 96);
    // The layer's own buffer is checked before the post, so a wrong fill is told apart from a
    // wrong composition. The same rectangle then serves for the output, where the layer appears
    // unscaled at the origin.
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->layers[0].buffer, all, white, 3));
    ASSERT_EQ(post(s.get()), 0) << printed;
    finish(s.get());
    // AB30 keeps 10 bits: white is exact.
    EXPECT_TRUE(zelvandp_test_common_compare_pixel_area(&kfix, &s->output_layer->buffer, all, white, 0));
    // Without a mode there is no simple scene.
    ASSERT_EQ(be->set_dpms(be, 3), 0);
    // This has to be the last step, since the output has no usable mode after the set_dpms() call.
    // The helper sizes its scene by the mode and returns null without one, so there is nothing to
    // free.
    EXPECT_EQ(zelvandp_test_common_alloc_simple_scene(&kfix, 1, 128, 96, DRM_FORMAT_XRGB8888, false,
                                                      &white),
              nullptr);
}

} // namespace
