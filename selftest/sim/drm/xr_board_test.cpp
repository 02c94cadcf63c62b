// The XR board: XR viewport properties on the primary planes and an ATU-only plane past
// the slave windows, their blobs checked by size, kept and shown in the commit log, the
// planes composed unwarped; the CRTC's sensor buffer resolved at commit time; the frame
// properties validated and logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <iomanip>
#include <sstream>

#include "../kernel/helpers.h"
#include "card.h"

namespace
{

using namespace drmtest;
using ::testing::HasSubstr;
using ::testing::Not;

std::string hex(const void *p, size_t n)
{
    std::ostringstream o;
    o << std::hex << std::setfill('0');
    for (size_t i = 0; i < n; ++i)
        o << std::setw(2) << unsigned{static_cast<const uint8_t *>(p)[i]};
    return o.str();
}

// FNV-1a, 64 bits, as the commit log summarises large blobs.
uint64_t fnv1a(const void *p, size_t n)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<const uint8_t *>(p)[i]) * 0x100000001b3ull;
    return h;
}

class Xr : public Card
{
  protected:
    void SetUp() override
    {
        Card::SetUp();
        ASSERT_GE(planes.size(), 10u);
        mode = preferred(outputs[0]);
        ASSERT_EQ(set_mode(0, mode), 0);
        selftest::write_file(kKnobs + "commit_log", "clear");
    }
    void TearDown() override
    {
        selftest::write_file(kKnobs + "refuse_xr", "0");
        Card::TearDown();
    }

    uint32_t blob(const void *p, size_t n)
    {
        uint32_t id = 0;
        EXPECT_EQ(drmModeCreatePropertyBlob(fd, p, n, &id), 0);
        return id;
    }
    int commit(drmModeAtomicReq *r)
    {
        const int ret = drmModeAtomicCommit(fd, r, 0, nullptr);
        drmModeAtomicFree(r);
        return ret;
    }
    std::string log() { return selftest::read_file(kKnobs + "commit_log"); }
    // The log of the last commit only.
    std::string last_commit()
    {
        const std::string l = log();
        const size_t at = l.rfind("commit ");
        return at == std::string::npos ? "" : l.substr(at);
    }
    int set_sensor(const void *record)
    {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "sensor_buf_info"),
                                 record ? blob(record, 24) : 0);
        return commit(r);
    }
    // CRTC 0's frame written back into `fb`, its fence into `fence`.
    void write_back(drmModeAtomicReq *r, uint32_t fb, int32_t *fence)
    {
        drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "CRTC_ID"), crtcs[0]);
        drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "WRITEBACK_FB_ID"), fb);
        drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "WRITEBACK_OUT_FENCE_PTR"),
                                 reinterpret_cast<uintptr_t>(fence));
    }
    // A commit that touches CRTC 0 without naming the sensor buffer.
    int touch_crtc()
    {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "assertiveness"), 7);
        return commit(r);
    }

    drmModeModeInfo mode{};
};

TEST_F(Xr, PlanesCarryTheXrProperties)
{
    const char *xr[] = {"VIEWPORT_OUTRECT", "VIEWPORT_TRANS", "LAYER_PROJECTION", "LAYER_QUAD",
                        "SPLINE_COEFF_R",   "SPLINE_COEFF_G", "SPLINE_COEFF_B",   "VIEWPORT_CLAMP"};
    // Overlay 0's plane (index 0, below pipelines x layers = 6) and the ATU plane at index 8.
    for (size_t i : {0u, 8u}) {
        auto p = props(planes[i]);
        for (const char *n : xr)
            EXPECT_TRUE(p.count(n)) << "plane " << i << " " << n;
    }
    EXPECT_FALSE(props(planes[1]).count("VIEWPORT_OUTRECT"));
    drmModePlane *atu = drmModeGetPlane(fd, planes[8]);
    ASSERT_TRUE(atu);
    EXPECT_EQ(atu->possible_crtcs, 1u);
    drmModeFreePlane(atu);
}

// An XR commit: the blobs pass their size checks, are kept and logged byte for byte (the
// splines by size, hash and first bytes); the planes show unwarped at their rectangles.
TEST_F(Xr, CommitKeepsAndLogsTheBlobs)
{
    const int32_t outrect[4] = {100, 50, 64, 64};
    float trans[16], quad[16];
    for (int i = 0; i < 16; ++i) {
        trans[i] = static_cast<float>(i) * 0.5f;
        quad[i] = i % 5 == 0 ? 1.0f : 0.0f;
    }
    std::vector<uint32_t> spline(1024);
    for (uint32_t i = 0; i < 1024; ++i)
        spline[i] = i * 2654435761u;
    const uint32_t b_rect = blob(outrect, sizeof outrect), b_trans = blob(trans, sizeof trans);
    const uint32_t b_quad = blob(quad, sizeof quad), b_spline = blob(spline.data(), 4096);

    Dumb red = dumb(64, 64, DRM_FORMAT_XRGB8888), blue = dumb(32, 32, DRM_FORMAT_XRGB8888);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x)
            reinterpret_cast<uint32_t *>(red.map + y * red.pitch)[x] = 0x00ff0000;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            reinterpret_cast<uint32_t *>(blue.map + y * blue.pitch)[x] = 0x000000ff;
    Dumb out = dumb(mode.hdisplay, mode.vdisplay, DRM_FORMAT_XRGB8888);

    drmModeAtomicReq *r = drmModeAtomicAlloc();
    place(r, planes[0], crtcs[0], red.fb, 100, 50, 64, 64);
    const std::pair<const char *, uint64_t> lpu[] = {
        {"VIEWPORT_CLAMP", 1},         {"VIEWPORT_OUTRECT", b_rect}, {"VIEWPORT_TRANS", b_trans},
        {"LAYER_PROJECTION", b_trans}, {"SPLINE_COEFF_R", b_spline}, {"SPLINE_COEFF_G", b_spline},
        {"SPLINE_COEFF_B", b_spline}};
    for (auto &[n, v] : lpu)
        drmModeAtomicAddProperty(r, planes[0], prop(planes[0], n), v);
    place(r, planes[8], crtcs[0], blue.fb, 300, 200, 32, 32);
    drmModeAtomicAddProperty(r, planes[8], prop(planes[8], "LAYER_QUAD"), b_quad);
    drmModeAtomicAddProperty(r, planes[8], prop(planes[8], "zpos"), 16);
    int32_t wb_fence = -1;
    write_back(r, out.fb, &wb_fence);
    ASSERT_EQ(commit(r), 0) << last_commit();

    const std::string l = last_commit();
    EXPECT_THAT(l, HasSubstr("VIEWPORT_OUTRECT (" + std::to_string(prop(planes[0], "VIEWPORT_OUTRECT")) +
                             ") = " + std::to_string(b_rect) + " [" + hex(outrect, 16) + "]"));
    EXPECT_THAT(l, HasSubstr("[" + hex(trans, 64) + "]"));
    EXPECT_THAT(l, HasSubstr("LAYER_QUAD (" + std::to_string(prop(planes[8], "LAYER_QUAD")) +
                             ") = " + std::to_string(b_quad) + " [" + hex(quad, 64) + "]"));
    char summary[96];
    std::snprintf(summary, sizeof summary, "[4096 bytes, fnv1a64 0x%016" PRIx64 ", first ",
                  fnv1a(spline.data(), 4096));
    EXPECT_THAT(l, HasSubstr(std::string(summary) + hex(spline.data(), 32) + "]"));
    EXPECT_THAT(l, HasSubstr("result 0"));
    // Kept: the plane reports the blobs it took.
    EXPECT_EQ(value(planes[0], "VIEWPORT_TRANS"), b_trans);
    EXPECT_EQ(value(planes[8], "LAYER_QUAD"), b_quad);

    ASSERT_TRUE(fence_signalled(wb_fence, 2000));
    ::close(wb_fence);
    auto px = [&](uint32_t x, uint32_t y) {
        return reinterpret_cast<uint32_t *>(out.map + y * out.pitch)[x] & 0xffffff;
    };
    EXPECT_EQ(px(100, 50), 0xff0000u);
    EXPECT_EQ(px(163, 113), 0xff0000u);
    EXPECT_EQ(px(99, 50), 0u);
    EXPECT_EQ(px(164, 113), 0u);
    EXPECT_EQ(px(300, 200), 0x0000ffu);
    EXPECT_EQ(px(331, 231), 0x0000ffu);
    EXPECT_EQ(px(332, 231), 0u);

    // Wrong sizes are refused; so is everything XR once the board is an older one.
    const uint8_t short_rect[15] = {};
    drmModeAtomicReq *bad = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(bad, planes[0], prop(planes[0], "VIEWPORT_OUTRECT"),
                             blob(short_rect, sizeof short_rect));
    EXPECT_EQ(commit(bad), -EINVAL);
    bad = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(bad, planes[0], prop(planes[0], "SPLINE_COEFF_G"),
                             blob(spline.data(), 4092));
    EXPECT_EQ(commit(bad), -EINVAL);
    ASSERT_TRUE(selftest::write_file(kKnobs + "refuse_xr", "1"));
    bad = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(bad, planes[0], prop(planes[0], "VIEWPORT_TRANS"), b_trans);
    EXPECT_EQ(commit(bad), -EINVAL);
    EXPECT_THAT(last_commit(), HasSubstr("XR matrices and splines are not supported"));
    ASSERT_TRUE(selftest::write_file(kKnobs + "refuse_xr", "0"));

    drmModeAtomicReq *off = drmModeAtomicAlloc();
    for (uint32_t p : {planes[0], planes[8]}) {
        drmModeAtomicAddProperty(off, p, prop(p, "FB_ID"), 0);
        drmModeAtomicAddProperty(off, p, prop(p, "CRTC_ID"), 0);
    }
    EXPECT_EQ(commit(off), 0);
}

// A picture of four solid quadrants, so scaling keeps each colour exact away from the
// edges between them.
void quadrants(uint8_t *map, uint32_t pitch, uint32_t w, uint32_t h, const uint32_t (&c)[4])
{
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            reinterpret_cast<uint32_t *>(map + y * pitch)[x] =
                c[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
}

// The XR example's two eyes: 320 x 240 pictures at the CRTC rectangle (0, 0, 320, 240),
// each drawn scaled into its viewport rectangle, the left and right halves of a 640 x 480
// frame; then VIEWPORT_CLAMP on a viewport that leaves the screen.
TEST_F(Xr, ViewportLayersAreDrawnScaledIntoTheirViewportRectangles)
{
    drmModeModeInfo vga{};
    drmModeConnector *conn = drmModeGetConnector(fd, outputs[0]);
    ASSERT_TRUE(conn);
    for (int i = 0; i < conn->count_modes; ++i)
        if (conn->modes[i].hdisplay == 640 && conn->modes[i].vdisplay == 480)
            vga = conn->modes[i];
    drmModeFreeConnector(conn);
    ASSERT_EQ(vga.hdisplay, 640);
    ASSERT_EQ(set_mode(0, vga), 0);

    const uint32_t left_c[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    const uint32_t right_c[4] = {0x00ffff, 0xff00ff, 0xffff00, 0x808080};
    Dumb left = dumb(320, 240, DRM_FORMAT_XRGB8888), right = dumb(320, 240, DRM_FORMAT_XRGB8888);
    quadrants(left.map, left.pitch, 320, 240, left_c);
    quadrants(right.map, right.pitch, 320, 240, right_c);
    Dumb out = dumb(640, 480, DRM_FORMAT_XRGB8888);
    auto px = [&](uint32_t x, uint32_t y) {
        return reinterpret_cast<uint32_t *>(out.map + y * out.pitch)[x] & 0xffffff;
    };
    // Both eyes at CRTC (0, 0, 320, 240): the primary plane and the ATU plane above it.
    const auto frame = [&](const int32_t (&l_rect)[4], uint64_t l_clamp, const int32_t (&r_rect)[4]) {
        std::memset(out.map, 0x5a, out.size);
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        place(r, planes[0], crtcs[0], left.fb, 0, 0, 320, 240);
        drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "VIEWPORT_OUTRECT"),
                                 blob(l_rect, sizeof l_rect));
        drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "VIEWPORT_CLAMP"), l_clamp);
        place(r, planes[8], crtcs[0], right.fb, 0, 0, 320, 240);
        drmModeAtomicAddProperty(r, planes[8], prop(planes[8], "VIEWPORT_OUTRECT"),
                                 blob(r_rect, sizeof r_rect));
        drmModeAtomicAddProperty(r, planes[8], prop(planes[8], "VIEWPORT_CLAMP"), 1);
        drmModeAtomicAddProperty(r, planes[8], prop(planes[8], "zpos"), 16);
        int32_t wb_fence = -1;
        write_back(r, out.fb, &wb_fence);
        ASSERT_EQ(commit(r), 0) << last_commit();
        ASSERT_TRUE(fence_signalled(wb_fence, 2000));
        ::close(wb_fence);
    };

    frame({0, 0, 320, 480}, 1, {320, 0, 320, 480});
    // Left eye: 320 x 240 doubled in height over the left half; each quadrant 160 x 240.
    EXPECT_EQ(px(0, 0), left_c[0]);
    EXPECT_EQ(px(159, 230), left_c[0]);
    EXPECT_EQ(px(160, 0), left_c[1]);
    EXPECT_EQ(px(319, 230), left_c[1]);
    EXPECT_EQ(px(0, 250), left_c[2]); // below the CRTC rectangle: the picture's lower half
    EXPECT_EQ(px(159, 479), left_c[2]);
    EXPECT_EQ(px(160, 250), left_c[3]);
    EXPECT_EQ(px(319, 479), left_c[3]);
    // Right eye over the right half, not over the left eye at its CRTC rectangle.
    EXPECT_EQ(px(320, 0), right_c[0]);
    EXPECT_EQ(px(479, 230), right_c[0]);
    EXPECT_EQ(px(480, 0), right_c[1]);
    EXPECT_EQ(px(639, 230), right_c[1]);
    EXPECT_EQ(px(320, 250), right_c[2]);
    EXPECT_EQ(px(479, 479), right_c[2]);
    EXPECT_EQ(px(480, 250), right_c[3]);
    EXPECT_EQ(px(639, 479), right_c[3]);

    // A left viewport half off the screen: clamped, the whole picture is squeezed into what
    // is on it (0 to 160); unclamped, the part beyond the edge is cut off.
    frame({-160, 0, 320, 480}, 1, {320, 0, 320, 480});
    EXPECT_EQ(px(0, 10), left_c[0]);
    EXPECT_EQ(px(78, 10), left_c[0]);
    EXPECT_EQ(px(81, 10), left_c[1]);
    EXPECT_EQ(px(159, 10), left_c[1]);
    EXPECT_EQ(px(160, 10), 0u);
    EXPECT_EQ(px(320, 10), right_c[0]);
    frame({-160, 0, 320, 480}, 0, {320, 0, 320, 480});
    EXPECT_EQ(px(0, 10), left_c[1]);
    EXPECT_EQ(px(159, 10), left_c[1]);
    EXPECT_EQ(px(0, 250), left_c[3]);
    EXPECT_EQ(px(160, 10), 0u);
    // Clamped to nothing: a viewport wholly off the screen draws nothing.
    frame({700, 0, 320, 480}, 1, {320, 0, 320, 480});
    EXPECT_EQ(px(0, 10), 0u);
    EXPECT_EQ(px(319, 479), 0u);
    EXPECT_EQ(px(320, 10), right_c[0]);

    drmModeAtomicReq *off = drmModeAtomicAlloc();
    for (uint32_t p : {planes[0], planes[8]}) {
        drmModeAtomicAddProperty(off, p, prop(p, "FB_ID"), 0);
        drmModeAtomicAddProperty(off, p, prop(p, "CRTC_ID"), 0);
        drmModeAtomicAddProperty(off, p, prop(p, "VIEWPORT_OUTRECT"), 0);
        drmModeAtomicAddProperty(off, p, prop(p, "VIEWPORT_CLAMP"), 0);
    }
    EXPECT_EQ(commit(off), 0);
    EXPECT_EQ(set_mode(0, mode), 0);
}

// The sensor buffer: resolved in the committer's descriptor table, offsets checked
// against its size, the published index read at every commit on its CRTC, -1 detaches.
TEST_F(Xr, SensorBufferResolvedAtCommit)
{
    const int heap = ::open("/dev/dma_heap/system", O_RDWR | O_CLOEXEC);
    ASSERT_GE(heap, 0);
    const int buf = simtest::heap_alloc(heap, 336);
    ::close(heap);
    ASSERT_GE(buf, 0);
    auto *map = static_cast<uint32_t *>(::mmap(nullptr, 336, PROT_READ | PROT_WRITE, MAP_SHARED, buf, 0));
    ASSERT_NE(map, MAP_FAILED);
    map[0] = 7;
    int32_t rec[6] = {buf, 16, 32, 10, 0, 0};
    ASSERT_EQ(set_sensor(rec), 0) << last_commit();
    const std::string fdtext = "sensor buffer fd " + std::to_string(buf) + " (4096 bytes)";
    EXPECT_THAT(last_commit(), HasSubstr(fdtext + " offset 16 element_size 32 element_num 10"));
    EXPECT_THAT(last_commit(), HasSubstr(": pose index 7"));
    EXPECT_THAT(last_commit(), HasSubstr("[" + hex(rec, 24) + "]"));
    map[0] = 3;
    ASSERT_EQ(touch_crtc(), 0);
    EXPECT_THAT(last_commit(), HasSubstr(": pose index 3"));

    // Records past the end of the buffer, an eye offset outside a record, a descriptor
    // that is not a dma-buf: refused, the buffer in use stays.
    const int32_t past[6] = {buf, 16, 32, 200, 0, 0};
    const int32_t eye[6] = {buf, 16, 32, 10, 32, 0};
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const int32_t not_buf[6] = {pipefd[0], 16, 32, 10, 0, 0};
    for (const int32_t *r : {past, eye, not_buf})
        EXPECT_EQ(set_sensor(r), -EINVAL) << hex(r, 24);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ASSERT_EQ(touch_crtc(), 0);
    EXPECT_THAT(last_commit(), HasSubstr(fdtext));

    // The committer's descriptor may go; the driver holds the buffer.
    ::munmap(map, 336);
    ::close(buf);
    ASSERT_EQ(touch_crtc(), 0);
    EXPECT_THAT(last_commit(), HasSubstr(": pose index 3"));
    const int32_t detach[6] = {-1, 0, 0, 0, 0, 0};
    ASSERT_EQ(set_sensor(detach), 0);
    EXPECT_THAT(last_commit(), Not(HasSubstr("sensor buffer fd")));
    ASSERT_EQ(touch_crtc(), 0);
    EXPECT_THAT(last_commit(), Not(HasSubstr("sensor buffer fd")));
}

// The frame properties and switches: validated, shown in the log.
TEST_F(Xr, FramePropertiesAndSwitches)
{
    uint8_t hdr[26] = {1, 0, 0x10, 0x20};
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    const std::pair<const char *, uint64_t> crtc_props[] = {
        {"hdr_framedata", blob(hdr, 26)}, {"assertiveness", 200}, {"strength_limit", 100},
        {"drc", 4000},                    {"coprocessor", 1},     {"PROTECTED_MODE", 1}};
    for (auto &[n, v] : crtc_props)
        drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], n), v);
    ASSERT_EQ(commit(r), 0) << last_commit();
    std::string l = last_commit();
    EXPECT_THAT(l, HasSubstr("[" + hex(hdr, 26) + "]"));
    for (const char *n : {"assertiveness", "strength_limit", "drc", "coprocessor", "PROTECTED_MODE"})
        EXPECT_THAT(l, HasSubstr(std::string(n) + " (" + std::to_string(prop(crtcs[0], n)) + ")"));
    EXPECT_EQ(value(crtcs[0], "drc"), 4000u);

    hdr[0] = 3; // no such transfer function
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "hdr_framedata"), blob(hdr, 26));
    EXPECT_EQ(commit(r), -EINVAL);
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "assertiveness"), 256);
    EXPECT_EQ(commit(r), -EINVAL);

    // A plane's layer-split switch is recorded with the frames that show it.
    const std::string sw = "/sys/kernel/debug/dri/0/plane-0/force_layer_split";
    ASSERT_TRUE(selftest::write_file(sw, "1"));
    Dumb img = dumb(64, 64, DRM_FORMAT_XRGB8888);
    r = drmModeAtomicAlloc();
    place(r, planes[0], crtcs[0], img.fb, 0, 0, 64, 64);
    drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "channel_scaling"), 0x3fffffff);
    drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "img_enhancement"), 1);
    ASSERT_EQ(commit(r), 0) << last_commit();
    l = last_commit();
    EXPECT_THAT(l, HasSubstr("plane " + std::to_string(planes[0]) + " force_layer_split 1"));
    EXPECT_THAT(l, HasSubstr("channel_scaling (" + std::to_string(prop(planes[0], "channel_scaling")) +
                             ") = 1073741823"));
    ASSERT_TRUE(selftest::write_file(sw, "0"));
    ASSERT_EQ(touch_crtc(), 0);
    EXPECT_THAT(last_commit(), Not(HasSubstr("force_layer_split")));
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "FB_ID"), 0);
    drmModeAtomicAddProperty(r, planes[0], prop(planes[0], "CRTC_ID"), 0);
    EXPECT_EQ(commit(r), 0);
}

} // namespace
