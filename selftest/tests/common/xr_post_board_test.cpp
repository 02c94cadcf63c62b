// XR viewport layers posted on the XR board (sim/boards/xr.json): overlay 0 carries
// the XR viewport properties, slot 16 is the CRTC's ATU-only overlay. The blobs are
// read back from the board's commit log.
#include "post_board_fixture.h"
#include "zelvandp_scene_alloc.h"

#include <array>
#include <cstring>

namespace
{

using namespace zdp_selftest;

class XrPost : public PostScene
{
  protected:
    // An XR layer of both eyes on overlays 0 and 16, right eye from the left's buffer.
    void single_buffer_xr(zelvandp_scene *s)
    {
        zelvandp_xr_layer &xr = s->xr_layers[0];
        xr.mode = XR_BOTH_LEFT_RIGHT;
        solid(&xr.vp_layer[VP_LEFT], 0, 64, 64, DRM_FORMAT_XRGB8888, ZELVANDP_TEST_PIXEL_GREEN_RGB);
        xr.vp_layer[VP_RIGHT].overlay_idx = 16;
        xr.vp_layer[VP_RIGHT].source_crop = xr.vp_layer[VP_LEFT].source_crop;
        xr.vp_layer[VP_RIGHT].display_rect = {960, 0, 64, 64};
        for (int v = 0; v < VP_NUM; ++v) {
            zelvandp_layer &l = xr.vp_layer[v];
            l.zpos = v;
            l.layer_type = 1; // projection
            l.vp = &vp[v];
            for (int i = 0; i < 16; ++i)
                l.transform_matrix[i] = float(v * 100 + i);
            rect_set(&vp[v].viewport_rect, 960 * v, 0, 960, 1080);
            vp[v].clamp = true;
            for (int i = 0; i < 16; ++i)
                vp[v].transform_matrix[i] = i % 5 == 0 ? 1.0f : 0.0f;
        }
    }

    void set_splines(int v, const uint32_t *r, const uint32_t *g, const uint32_t *b)
    {
        vp[v].gdc_buffer[DMC_RED] = const_cast<uint32_t *>(r);
        vp[v].gdc_buffer[DMC_GREEN] = const_cast<uint32_t *>(g);
        vp[v].gdc_buffer[DMC_BLUE] = const_cast<uint32_t *>(b);
        vp[v].gdc_buffer_changed = true;
    }

    Scene xr_scene()
    {
        return Scene(zelvandp_alloc_xr_scene(0, 1, false), SceneFree{alloc});
    }

    zelvandp_viewport_info vp[VP_NUM]{};
    std::array<uint32_t, 1024> a{}, b{};
};

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const auto *c = static_cast<const uint8_t *>(p);
    return {c, c + n};
}

TEST_F(XrPost, BothEyesFromOneBufferWithTheirViewportBlobs)
{
    ASSERT_NE(fix->overlays[16].plane, nullptr) << "the XR board has an ATU-only overlay";
    Scene s = xr_scene();
    single_buffer_xr(s.get());
    a.fill(0x01020304);
    set_splines(VP_LEFT, a.data(), a.data(), a.data()); // one blob for three channels
    b.fill(7);
    set_splines(VP_RIGHT, nullptr, b.data(), b.data()); // green's blob reused by blue
    ASSERT_EQ(post(s.get()), 0) << printed;
    close(s->present_fence);
    s->present_fence = -1;
    const LoggedCommit c = last_commit();
    const uint32_t left = plane_of(0), right = plane_of(16);
    EXPECT_EQ(c.value(left, "FB_ID"), c.value(right, "FB_ID")) << "one framebuffer for both eyes";
    EXPECT_EQ(fix->onscreen_fbs->n_elements, 1u);
    EXPECT_EQ(fix->active_overlays, (1u << 0) | (1u << 16));
    EXPECT_EQ(c.value(right, "zpos"), 1);
    // Left: three equal channels share one blob.
    const int64_t red = c.value(left, "SPLINE_COEFF_R");
    ASSERT_GT(red, 0);
    EXPECT_EQ(c.value(left, "SPLINE_COEFF_G"), red);
    EXPECT_EQ(c.value(left, "SPLINE_COEFF_B"), red);
    EXPECT_EQ(fix->overlays[0].spline_blob_ids[1], 0u);
    EXPECT_EQ(fix->overlays[0].spline_blob_ids[2], 0u);
    // Right: no red, green's blob also serves blue.
    EXPECT_EQ(c.value(right, "SPLINE_COEFF_R"), 0);
    const int64_t green = c.value(right, "SPLINE_COEFF_G");
    ASSERT_GT(green, 0);
    EXPECT_NE(green, red);
    EXPECT_EQ(c.value(right, "SPLINE_COEFF_B"), green);
    // Viewport rectangle, matrices and clamp as the driver takes them.
    EXPECT_EQ(logged_blob(right, "VIEWPORT_OUTRECT"),
              bytes_of(&vp[VP_RIGHT].viewport_rect, sizeof(zelvandp_rect_t)));
    EXPECT_EQ(logged_blob(left, "VIEWPORT_TRANS"), bytes_of(vp[VP_LEFT].transform_matrix, 64));
    EXPECT_EQ(logged_blob(right, "LAYER_PROJECTION"),
              bytes_of(s->xr_layers[0].vp_layer[VP_RIGHT].transform_matrix, 64));
    EXPECT_EQ(c.value(right, "LAYER_QUAD"), 0);
    EXPECT_EQ(c.value(left, "VIEWPORT_CLAMP"), 1);
    EXPECT_EQ(logged_blob(left, "VIEWPORT_OUTRECT").size(), 16u);
}

// A quad layer's matrix goes to LAYER_QUAD, and its projection is cleared.
TEST_F(XrPost, AQuadLayerSendsItsMatrixAsTheQuad)
{
    Scene s = xr_scene();
    single_buffer_xr(s.get());
    for (int v = 0; v < VP_NUM; ++v)
        s->xr_layers[0].vp_layer[v].layer_type = 2;
    ASSERT_EQ(post(s.get()), 0) << printed;
    close(s->present_fence);
    s->present_fence = -1;
    const LoggedCommit c = last_commit();
    for (int v = 0; v < VP_NUM; ++v) {
        const uint32_t plane = plane_of(v == VP_LEFT ? 0 : 16);
        EXPECT_EQ(logged_blob(plane, "LAYER_QUAD"),
                  bytes_of(s->xr_layers[0].vp_layer[v].transform_matrix, 64))
            << "eye " << v;
        EXPECT_EQ(c.value(plane, "LAYER_PROJECTION"), 0) << "eye " << v;
    }
}

// Plane 8 of this board (overlay 16) takes a degamma LUT of 512 entries, the others
// 1024, and the board refuses a LUT of another size than the plane's: both planes get
// one of their own, in the first frame and in the next.
TEST_F(XrPost, EachPlaneGetsADegammaLutOfItsOwnSize)
{
    ASSERT_EQ(fix->overlays[16].plane->degamma_lut_size, 512u);
    ASSERT_EQ(fix->overlays[0].plane->degamma_lut_size, 1024u);
    const int overlays[] = {0, 16};
    Scene s = scene(2, false);
    for (int i = 0; i < 2; ++i) {
        solid(&s->layers[i], overlays[i], 64, 64, DRM_FORMAT_XRGB8888,
              ZELVANDP_TEST_PIXEL_GREEN_RGB, 200 * i, 0);
        s->layers[i].buffer.data_space.gamma = ZELVANDP_DS_TRANSFER_SMPTE_170M;
        s->layers[i].dst_gamma = ZELVANDP_DS_TRANSFER_LINEAR;
        s->layers[i].zpos = i;
    }
    for (int round = 0; round < 2; ++round) {
        clear_commit_log();
        ASSERT_EQ(post(s.get()), 0) << "round " << round << "\n" << printed;
        close(s->present_fence);
        s->present_fence = -1;
        const LoggedCommit c = last_commit();
        const int64_t wide = c.value(plane_of(0), "PLANE_DEGAMMA_LUT");
        const int64_t narrow = c.value(plane_of(16), "PLANE_DEGAMMA_LUT");
        EXPECT_GT(wide, 0) << "round " << round;
        EXPECT_GT(narrow, 0) << "round " << round;
        EXPECT_NE(wide, narrow) << "round " << round;
    }
}

TEST_F(XrPost, UnchangedSplinesAreLeftToTheDriver)
{
    Scene s = xr_scene();
    single_buffer_xr(s.get());
    a.fill(3);
    set_splines(VP_LEFT, a.data(), a.data(), a.data());
    set_splines(VP_RIGHT, a.data(), a.data(), a.data());
    vp[VP_LEFT].gdc_buffer_changed = vp[VP_RIGHT].gdc_buffer_changed = false;
    ASSERT_EQ(post(s.get()), 0) << printed;
    close(s->present_fence);
    s->present_fence = -1;
    const LoggedCommit c = last_commit();
    EXPECT_EQ(c.value(plane_of(0), "SPLINE_COEFF_R"), -1);
    EXPECT_EQ(c.value(plane_of(16), "SPLINE_COEFF_B"), -1);
    EXPECT_GT(c.value(plane_of(0), "VIEWPORT_OUTRECT"), 0);
    EXPECT_GT(c.value(plane_of(16), "VIEWPORT_TRANS"), 0);
    // A later plain frame on the XR-capable plane clears its viewport.
    Scene plain = scene(1, false);
    solid(&plain->layers[0], 0, 64, 64, DRM_FORMAT_XRGB8888, ZELVANDP_TEST_PIXEL_GREEN_RGB);
    clear_commit_log();
    ASSERT_EQ(post(plain.get()), 0) << printed;
    close(plain->present_fence);
    plain->present_fence = -1;
    const LoggedCommit p = last_commit();
    EXPECT_EQ(p.value(plane_of(0), "VIEWPORT_OUTRECT"), 0);
    EXPECT_EQ(p.value(plane_of(16), "CRTC_ID"), 0); // the ATU overlay is switched off
}

TEST_F(XrPost, AViewportLayerWithoutZorderIsRefused)
{
    Scene s = xr_scene();
    single_buffer_xr(s.get());
    s->xr_layers[0].vp_layer[VP_RIGHT].zpos = -1;
    clear_commit_log();
    EXPECT_EQ(post(s.get()), -1);
    EXPECT_NE(printed.find("ATU layer miss zorder."), std::string::npos) << printed;
    EXPECT_NE(printed.find("Couldn't add input xr layer 0"), std::string::npos) << printed;
    EXPECT_TRUE(commit_log().empty());
}

} // namespace
