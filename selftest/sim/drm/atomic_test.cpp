// Atomic commits refused the way a kernel driver refuses them, each with its errno; a failed
// or test-only commit changes nothing and writes no fence.
#include "device_fixture.h"

#include <climits>
#include <functional>

namespace simdrm::test
{
namespace
{

// Runs atomic requests against a known starting picture: CRTC 0 lit at 640x480, the 64x64 buffer
// xr on plane 1, plane 2 empty and CRTC 1 without a mode. SetUp builds that state and the buffers
// that the tests combine into good and bad requests. A test then commits through the client and
// reads properties back to see whether the picture moved. Changing the starting state changes what
// the rows prove, because many of them rely on one single thing being wrong with an otherwise
// valid request.
class AtomicChecks : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // A fatal failure in SetUp keeps gtest from running the test body, so no row is judged
        // against a CRTC that never came up.
        ASSERT_EQ(set_mode(0, mode_480p()), 0);
        // The blob id is kept so that a refused modeset can be told from an accepted one: the
        // property must still name this same blob afterwards.
        mode = static_cast<uint32_t>(value(crtc(0), "MODE_ID"));
        xr = c.dumb_fb(64, 64, DRM_FORMAT_XRGB8888);
        // As large as the mode, so that when it serves as a writeback target its format is what
        // gets refused and not its size.
        rg16 = c.dumb_fb(640, 480, DRM_FORMAT_RGB565, 16);
        wb_fb = c.dumb_fb(640, 480, DRM_FORMAT_XRGB8888);
        wb_small = c.dumb_fb(320, 240, DRM_FORMAT_XRGB8888);
        wb_big = c.dumb_fb(800, 600, DRM_FORMAT_XRGB8888);
        // 640 / 100 is 6.4 and 480 / 80 is exactly 6, so the width alone passes the sixfold limit
        // on downscaling.
        wb_tiny = c.dumb_fb(100, 80, DRM_FORMAT_XRGB8888);
        bg24 = c.dumb_fb(64, 64, DRM_FORMAT_BGR888, 24);
        // 68 rows of 256 bytes give 17408, which is the 16384 bytes of 64x64 four-byte pixels plus
        // another 1024.
        afbc_mem = c.dumb_fb(64, 68, DRM_FORMAT_XRGB8888); // the 17408 bytes of 64x64 AFBC
        // Has to follow the two allocations above it: fb_with takes its memory from afbc_mem, and
        // nv12_fb takes its own from xr.
        afbc = fb_with(DRM_FORMAT_ABGR8888, kAfbc16x16);
        nv12 = nv12_fb();
        Client::Request r;
        // The CRTC is already running, so showing a plane needs no ALLOW_MODESET. This is the
        // framebuffer the refusal rows later expect to find untouched on plane 1.
        ASSERT_EQ(c.commit(place(r, 1, 0, xr.fb, 0, 0, 64, 64), 0), 0);
    }

    // Registers a second framebuffer over the memory of afbc_mem, with an explicit modifier. It
    // checks with EXPECT because a function that returns a value cannot use ASSERT; if the ioctl
    // fails, the test is marked failed and the id handed back is not usable.
    uint32_t fb_with(uint32_t fourcc, uint64_t modifier)
    {
        drm_mode_fb_cmd2 f{};
        f.width = f.height = 64;
        f.pixel_format = fourcc;
        f.handles[0] = afbc_mem.handle;
        // 64 pixels of four bytes.
        f.pitches[0] = 256;
        // The modifier array counts only with this flag set; without it the framebuffer would not
        // be described as compressed.
        f.flags = DRM_MODE_FB_MODIFIERS;
        f.modifier[0] = modifier;
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_ADDFB2, &f), 0);
        return f.fb_id;
    }
    // Lays both NV12 planes into the one buffer of xr. Luma fills bytes 0 to 4095, and the
    // interleaved chroma takes 32 rows of 64 bytes from 4096 to 6143, well inside the 16384 bytes
    // that the 64x64 XRGB buffer needs.
    uint32_t nv12_fb()
    {
        drm_mode_fb_cmd2 f{};
        f.width = f.height = 64;
        f.pixel_format = DRM_FORMAT_NV12;
        f.handles[0] = f.handles[1] = xr.handle;
        f.pitches[0] = f.pitches[1] = 64;
        f.offsets[1] = 64 * 64;
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_ADDFB2, &f), 0);
        return f.fb_id;
    }
    // Makes a blob of n zero bytes. The refusal rows use it where the length is what is wrong, so
    // the content does not matter; creating the blob succeeds and the refusal comes when a
    // property is pointed at it.
    uint32_t bytes_blob(size_t n)
    {
        std::vector<uint8_t> d(n, 0);
        return c.create_blob(d.data(), n);
    }

    // Id of the blob behind CRTC 0's MODE_ID after SetUp.
    uint32_t mode = 0;
    // xr is the buffer on show and also backs nv12, while afbc_mem backs afbc; the others are
    // sources or writeback targets picked for their size or format.
    Client::Buffer xr, rg16, wb_fb, wb_small, wb_big, wb_tiny, bg24, afbc_mem;
    uint32_t afbc = 0, nv12 = 0;
};

// Sends one faulty request per row and compares both the errno and the state left behind. The
// build functions run inside the loop, so blobs are created when their row is reached, and the
// lambdas may capture locals by reference because the table does not outlive this function.
TEST_F(AtomicChecks, InvalidCommitsAreRefusedWithTheKernelsErrno)
{
    // Plane 2 starts empty and has no scaler, so it serves the rows about placing and scaling;
    // plane 1 already shows a buffer and can be changed one property at a time.
    const uint32_t p1 = plane(1), p2 = plane(2), c0 = crtc(0), c1 = crtc(1);
    drm_mode_modeinfo interlaced = mode_480p();
    interlaced.flags |= DRM_MODE_FLAG_INTERLACE;
    drm_mode_modeinfo slow = mode_480p();
    // The timings stay as they were and only the clock drops to a tenth, so the clock is what gets
    // refused.
    slow.clock /= 10;
    // 4106 active pixels per line, with the sync and total values rising in order after it, so the
    // width is the part out of bounds.
    drm_mode_modeinfo wide =
        make_mode(600000, 4106, 4116, 4126, 4136, 1080, 1084, 1089, 1125, 0, false);
    // what labels a failure, build fills the request, flags go to the commit, and err is the
    // negative errno expected back.
    struct Row {
        const char *what;
        std::function<void(Client::Request &)> build;
        uint32_t flags;
        int err;
    };
    using R = Client::Request;
    // Most values sit just past a limit. Alpha 0x10000 is one above 0xffff. A 64 wide source
    // starting at 16 ends at 80 in a 64 wide buffer, hence ENOSPC. INT_MAX plus a width of 64 no
    // longer fits an int, hence ERANGE. Source positions are 16.16 fixed point, so 0x8000 is half
    // a pixel. LUT entries take eight bytes, so 12 bytes are one and a half entries, and 8 * 256
    // bytes are 256 entries where 1024 are wanted.
    const Row rows[] = {
        {"unknown object", [&](R &r) { r.add(9999, prop(p1, "FB_ID"), 0); }, 0, -ENOENT},
        {"property of another object", [&](R &r) { r.add(p1, prop(c0, "ACTIVE"), 1); }, 0, -ENOENT},
        {"immutable property",
         [&](R &r) { r.add(p1, prop(p1, "IN_FORMATS"), value(p1, "IN_FORMATS")); }, 0, -EINVAL},
        {"range", [&](R &r) { r.add(p1, prop(p1, "alpha"), 0x10000); }, 0, -EINVAL},
        {"signed range", [&](R &r) { r.add(p1, prop(p1, "CRTC_X"), uint64_t{1} << 40); }, 0,
         -EINVAL},
        {"enum entry", [&](R &r) { r.add(p1, prop(p1, "pixel blend mode"), 7); }, 0, -EINVAL},
        {"bitmask bit", [&](R &r) { r.add(p1, prop(p1, "rotation"), 1u << 6); }, 0, -EINVAL},
        {"missing framebuffer", [&](R &r) { r.add(p1, prop(p1, "FB_ID"), 9999); }, 0, -EINVAL},
        {"CRTC_ID naming a plane", [&](R &r) { r.add(p1, prop(p1, "CRTC_ID"), p2); }, 0, -EINVAL},
        {"mode blob of 64 bytes", [&](R &r) { r.add(c0, prop(c0, "MODE_ID"), bytes_blob(64)); },
         DRM_MODE_ATOMIC_ALLOW_MODESET, -EINVAL},
        {"matrix blob of 72 bytes", [&](R &r) { r.add(p1, prop(p1, "PLANE_CTM"), bytes_blob(72)); },
         0, -EINVAL},
        {"HDR infoframe of 25 bytes",
         [&](R &r) { r.add(c0, prop(c0, "hdr_framedata"), bytes_blob(25)); }, 0, -EINVAL},
        {"sensor description of 20 bytes",
         [&](R &r) { r.add(c0, prop(c0, "sensor_buf_info"), bytes_blob(20)); }, 0, -EINVAL},
        {"LUT not a whole number of entries",
         [&](R &r) { r.add(p1, prop(p1, "PLANE_DEGAMMA_LUT"), bytes_blob(12)); }, 0, -EINVAL},
        {"LUT of another size than the plane's",
         [&](R &r) { r.add(p1, prop(p1, "PLANE_DEGAMMA_LUT"), bytes_blob(8 * 256)); }, 0, -EINVAL},
        {"framebuffer without CRTC", [&](R &r) { r.add(p2, prop(p2, "FB_ID"), xr.fb); }, 0,
         -EINVAL},
        {"CRTC without framebuffer", [&](R &r) { r.add(p2, prop(p2, "CRTC_ID"), c0); }, 0, -EINVAL},
        {"plane that cannot drive the CRTC", [&](R &r) { place(r, 3, 0, xr.fb, 0, 0, 64, 64); }, 0,
         -EINVAL},
        {"format the plane lacks", [&](R &r) { place(r, 2, 0, rg16.fb, 0, 0, 64, 64); }, 0,
         -EINVAL},
        {"source outside the framebuffer",
         [&](R &r) { place(r, 2, 0, xr.fb, 0, 0, 64, 64, 16, 0); }, 0, -ENOSPC},
        {"CRTC rectangle overflow", [&](R &r) { place(r, 2, 0, xr.fb, INT_MAX, 0, 64, 64); }, 0,
         -ERANGE},
        {"plane on a CRTC without a mode", [&](R &r) { place(r, 2, 1, xr.fb, 0, 0, 64, 64); }, 0,
         -EINVAL},
        {"modeset without ALLOW_MODESET",
         [&](R &r) { r.add(c0, prop(c0, "MODE_ID"), mode_blob(mode_720p())); }, 0, -EINVAL},
        {"switching off without ALLOW_MODESET", [&](R &r) { r.add(c0, prop(c0, "ACTIVE"), 0); }, 0,
         -EINVAL},
        {"ACTIVE without a mode", [&](R &r) { r.add(c0, prop(c0, "MODE_ID"), 0); },
         DRM_MODE_ATOMIC_ALLOW_MODESET, -EINVAL},
        {"enabled CRTC without connector",
         [&](R &r) { r.add(hdmi[0], prop(hdmi[0], "CRTC_ID"), 0); }, DRM_MODE_ATOMIC_ALLOW_MODESET,
         -EINVAL},
        {"connector on a CRTC it cannot use",
         [&](R &r) { r.add(hdmi[0], prop(hdmi[0], "CRTC_ID"), c1); }, DRM_MODE_ATOMIC_ALLOW_MODESET,
         -EINVAL},
        {"unknown flag", [&](R &r) { r.add(p1, prop(p1, "alpha"), 0xffff); }, 0x8000, -EINVAL},
        {"test-only with an event", [&](R &r) { r.add(p1, prop(p1, "alpha"), 0xffff); },
         DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_PAGE_FLIP_EVENT, -EINVAL},
        {"event on a CRTC that stays off", [&](R &r) { r.add(c1, prop(c1, "PROTECTED_MODE"), 0); },
         DRM_MODE_PAGE_FLIP_EVENT, -EINVAL},
        {"IN_FENCE_FD that is no fence", [&](R &r) { r.add(p1, prop(p1, "IN_FENCE_FD"), 55); }, 0,
         -EINVAL},
        {"interlaced mode", [&](R &r) { r.add(c0, prop(c0, "MODE_ID"), mode_blob(interlaced)); },
         DRM_MODE_ATOMIC_ALLOW_MODESET, -EINVAL},
        {"pixel clock below the connector's minimum",
         [&](R &r) { r.add(c0, prop(c0, "MODE_ID"), mode_blob(slow)); },
         DRM_MODE_ATOMIC_ALLOW_MODESET, -EINVAL},
        {"mode wider than the line buffer",
         [&](R &r) { r.add(c0, prop(c0, "MODE_ID"), mode_blob(wide)); },
         DRM_MODE_ATOMIC_ALLOW_MODESET, -EINVAL},
        {"writeback framebuffer without CRTC",
         [&](R &r) { r.add(wb[0], prop(wb[0], "WRITEBACK_FB_ID"), wb_fb.fb); }, 0, -EINVAL},
        {"writeback fence without framebuffer",
         [&](R &r) {
             // A writeback job (WRITEBACK_FB_ID named) with no framebuffer and a fence.
             static int32_t f = -7;
             // f is static because the request stores just its address, and the commit uses that
             // address after this lambda has returned.
             r.add(wb[0], prop(wb[0], "CRTC_ID"), c0)
                 .add(wb[0], prop(wb[0], "WRITEBACK_FB_ID"), 0)
                 .add(wb[0], prop(wb[0], "WRITEBACK_OUT_FENCE_PTR"),
                      reinterpret_cast<uint64_t>(&f));
         },
         0, -EINVAL},
        {"writeback format not offered", [&](R &r) { writeback(r, 0, rg16.fb, nullptr); }, 0,
         -EINVAL},
        {"writeback on another CRTC's connector",
         [&](R &r) { r.add(wb[1], prop(wb[1], "CRTC_ID"), c0); }, 0, -EINVAL},
        {"writeback larger than the mode", [&](R &r) { writeback(r, 0, wb_big.fb, nullptr); }, 0,
         -EINVAL},
        {"writeback downscaled more than six times",
         [&](R &r) { writeback(r, 0, wb_tiny.fb, nullptr); }, 0, -ERANGE},
        {"90 degrees on a linear buffer",
         [&](R &r) { r.add(p1, prop(p1, "rotation"), DRM_MODE_ROTATE_90); }, 0, -EINVAL},
        {"two angles at once",
         [&](R &r) { r.add(p1, prop(p1, "rotation"), DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180); }, 0,
         -EINVAL},
        {"no angle", [&](R &r) { r.add(p1, prop(p1, "rotation"), DRM_MODE_REFLECT_X); }, 0,
         -EINVAL},
        {"a 24-bit linear layer reflected",
         [&](R &r) {
             // The placement alone would be valid; the reflection added to it is what the 24-bit
             // linear buffer cannot have.
             place(r, 2, 0, bg24.fb, 0, 0, 64, 64)
                 .add(p2, prop(p2, "rotation"), DRM_MODE_ROTATE_0 | DRM_MODE_REFLECT_X);
         },
         0, -EINVAL},
        {"scaling on a plane without a scaler",
         [&](R &r) { place(r, 2, 0, xr.fb, 0, 0, 32, 32).add(p2, prop(p2, "CRTC_W"), 64); }, 0,
         -EINVAL},
        {"fractional source on a plane without a scaler",
         [&](R &r) { place(r, 2, 0, xr.fb, 0, 0, 32, 32).add(p2, prop(p2, "SRC_X"), 0x8000); }, 0,
         -EINVAL},
        {"downscaled more than six times",
         [&](R &r) { place(r, 1, 0, xr.fb, 0, 0, 64, 64).add(p1, prop(p1, "CRTC_W"), 10); }, 0,
         -ERANGE},
        {"YUV source off the chroma grid", [&](R &r) { place(r, 2, 0, nv12, 0, 0, 62, 64, 1, 0); },
         0, -EINVAL},
        {"layer below four pixels", [&](R &r) { place(r, 2, 0, xr.fb, 0, 0, 3, 64); }, 0, -EINVAL},
        {"CRTC gamma LUT of another size than GAMMA_LUT_SIZE",
         [&](R &r) { r.add(c0, prop(c0, "GAMMA_LUT"), bytes_blob(8 * 256)); }, 0, -EINVAL},
        {"CRTC matrix of 96 bytes", [&](R &r) { r.add(c0, prop(c0, "CTM"), bytes_blob(96)); }, 0,
         -EINVAL},
    };
    for (const Row &row : rows) {
        // Puts the row's label into each failure message below, which would otherwise show the
        // same line for all rows.
        SCOPED_TRACE(row.what);
        // -7 is neither the -1 written when the pointer property is read nor a possible
        // descriptor, so it proves that nobody wrote here.
        int32_t present = -7;
        Client::Request r;
        // Goes in ahead of the row's own properties, so the pointer has been read, and -1 written,
        // before a bad object or value ends the commit. With the unknown flag it is left out.
        if (!(row.flags & 0x8000))
            r.add(c0, prop(c0, "OUT_FENCE_PTR"), reinterpret_cast<uint64_t>(&present));
        row.build(r);
        EXPECT_EQ(c.commit(r, row.flags), row.err);
        // Nothing changed and no fence was made (the pointer holds -1 once it was read;
        // unknown flags and a test with an event are refused before any property).
        const bool early = (row.flags & 0x8000) || ((row.flags & DRM_MODE_ATOMIC_TEST_ONLY) &&
                                                    (row.flags & DRM_MODE_PAGE_FLIP_EVENT));
        EXPECT_EQ(present, early ? -7 : -1);
        // These five reads cover the planes, the CRTC and the connector that the rows try to
        // change. They run after each row, so a leak is reported under the row that caused it.
        EXPECT_EQ(value(p1, "FB_ID"), xr.fb);
        EXPECT_EQ(value(p2, "FB_ID"), 0u);
        EXPECT_EQ(value(c0, "MODE_ID"), mode);
        EXPECT_EQ(value(c0, "ACTIVE"), 1u);
        EXPECT_EQ(value(hdmi[0], "CRTC_ID"), c0);
    }
}

// The accepting side of the limits tested above. The commits are test-only, so each row is judged
// from the SetUp state and none builds on the one before.
TEST_F(AtomicChecks, ThePixelPipelineTakesWhatTheHardwareCanShow)
{
    // Plane 1 and CRTC 0's writeback have scalers; every plane takes YUV and AFBC.
    const uint32_t p1 = plane(1), p2 = plane(2), c0 = crtc(0);
    // 1024 LUT entries of eight bytes, a CRTC matrix of nine 64-bit values and a plane matrix of
    // twelve. The two matrix sizes are not interchangeable: the refusal rows send 72 bytes to the
    // plane and 96 to the CRTC.
    std::vector<uint8_t> lut(8 * 1024, 0), ctm(72, 0), plane_ctm(96, 0);
    struct Row {
        const char *what;
        std::function<void(Client::Request &)> build;
    };
    using R = Client::Request;
    // Several rows stand right on a limit. 60 source rows onto 10 is exactly six to one, where 64
    // onto 10 is refused. The NV12 crop from 2,2 with 60x62 keeps all its edges even. SRC_X
    // 0x18000 is 1.5 pixels, allowed because plane 1 has a scaler. Where a property is added after
    // place, the later value replaces the one place set.
    const Row rows[] = {
        {"NV12", [&](R &r) { place(r, 2, 0, nv12, 0, 0, 64, 64); }},
        {"NV12 cropped on the chroma grid",
         [&](R &r) { place(r, 2, 0, nv12, 0, 0, 60, 62, 2, 2); }},
        {"AFBC", [&](R &r) { place(r, 2, 0, afbc, 0, 0, 64, 64); }},
        {"AFBC turned by 90 degrees",
         [&](R &r) {
             // The same angle is refused on a linear buffer; the AFBC layout is what makes it
             // possible.
             place(r, 2, 0, afbc, 0, 0, 64, 64).add(p2, prop(p2, "rotation"), DRM_MODE_ROTATE_90);
         }},
        {"a linear layer reflected and turned by 180 degrees",
         [&](R &r) {
             // Plane 1 already shows a linear buffer, so the rotation is all this request has to
             // carry.
             r.add(p1, prop(p1, "rotation"),
                   DRM_MODE_ROTATE_180 | DRM_MODE_REFLECT_X | DRM_MODE_REFLECT_Y);
         }},
        {"upscaling",
         [&](R &r) { place(r, 1, 0, xr.fb, 0, 0, 32, 32).add(p1, prop(p1, "CRTC_W"), 640); }},
        {"downscaling six times",
         [&](R &r) { place(r, 1, 0, xr.fb, 0, 0, 60, 60).add(p1, prop(p1, "CRTC_H"), 10); }},
        {"a fractional source",
         [&](R &r) { place(r, 1, 0, xr.fb, 0, 0, 32, 32).add(p1, prop(p1, "SRC_X"), 0x18000); }},
        {"plane degamma, matrix",
         [&](R &r) {
             r.add(p1, prop(p1, "PLANE_DEGAMMA_LUT"), c.create_blob(lut.data(), lut.size()))
                 .add(p1, prop(p1, "PLANE_CTM"), c.create_blob(plane_ctm.data(), 96));
         }},
        {"CRTC degamma, matrix and gamma",
         [&](R &r) {
             // One array of zeros serves both LUTs, but each property gets a blob of its own.
             r.add(c0, prop(c0, "DEGAMMA_LUT"), c.create_blob(lut.data(), lut.size()))
                 .add(c0, prop(c0, "CTM"), c.create_blob(ctm.data(), 72))
                 .add(c0, prop(c0, "GAMMA_LUT"), c.create_blob(lut.data(), lut.size()));
         }},
        {"a writeback of half the mode", [&](R &r) { writeback(r, 0, wb_small.fb, nullptr); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Client::Request r;
        row.build(r);
        EXPECT_EQ(c.commit(r, DRM_MODE_ATOMIC_TEST_ONLY), 0);
    }
}

// Sends one request twice, first as a test and then for real, so any difference in the outcome
// comes from the flag alone.
TEST_F(AtomicChecks, TestOnlyChangesNothingAndMakesNoFence)
{
    int32_t present = -7;
    Client::Request r;
    // A position of 10,10 rather than 0,0 lets the later read of CRTC_X tell a real placement from
    // a default.
    place(r, 2, 0, xr.fb, 10, 10, 64, 64)
        .add(crtc(0), prop(crtc(0), "OUT_FENCE_PTR"), reinterpret_cast<uint64_t>(&present));
    EXPECT_EQ(c.commit(r, DRM_MODE_ATOMIC_TEST_ONLY), 0);
    EXPECT_EQ(present, -1) << "written -1 as the property is read, no fence made";
    EXPECT_EQ(value(plane(2), "FB_ID"), 0u);
    // The same commit for real takes effect and hands back a present fence.
    EXPECT_EQ(c.commit(r, 0), 0);
    // Both the initial -7 and the -1 left by the test run fall below this, so a pass means a
    // descriptor was written.
    EXPECT_GE(present, 100);
    EXPECT_EQ(value(plane(2), "FB_ID"), xr.fb);
    EXPECT_EQ(value(plane(2), "CRTC_X"), 10u);
    // One-shot properties read back as the kernel reports them.
    EXPECT_EQ(value(crtc(0), "OUT_FENCE_PTR"), 0u);
    // The property reads as -1 widened to 64 bits, meaning no fence, even after a commit.
    EXPECT_EQ(value(plane(2), "IN_FENCE_FD"), static_cast<uint64_t>(-1));
}

// Walks through the two gates before a commit in order: a client that is not master gets EACCES,
// and once it is master the missing atomic capability gives EINVAL. The request itself is valid,
// so neither error can come from its content.
TEST_F(AtomicChecks, LegacyClientsCannotCommit)
{
    Client legacy(dev);
    Client::Request r;
    r.add(plane(1), prop(plane(1), "alpha"), 0x8000);
    EXPECT_EQ(legacy.commit(r, 0), -EACCES) << "not the master";
    // There is one master at a time, so the fixture's client must step down before the other can
    // take the place.
    ASSERT_EQ(c.io(DRM_IOCTL_DROP_MASTER, nullptr), 0);
    ASSERT_EQ(legacy.io(DRM_IOCTL_SET_MASTER, nullptr), 0);
    EXPECT_EQ(legacy.commit(r, 0), -EINVAL) << "no atomic cap";
    ASSERT_EQ(legacy.io(DRM_IOCTL_DROP_MASTER, nullptr), 0);
    ASSERT_EQ(c.io(DRM_IOCTL_SET_MASTER, nullptr), 0);
}

// Removes a framebuffer twice, first from an overlay and then from the primary plane, to show how
// far the shutdown spreads in each case.
TEST_F(AtomicChecks, RemovingAShownFramebufferTakesItsPlaneDown)
{
    // On an overlay only the plane goes; on the primary plane the CRTC goes with it.
    uint32_t id = xr.fb;
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_RMFB, &id), 0);
    EXPECT_EQ(value(plane(1), "FB_ID"), 0u);
    EXPECT_EQ(value(plane(1), "CRTC_ID"), 0u);
    EXPECT_EQ(value(crtc(0), "ACTIVE"), 1u);
    // xr is gone by now, so the primary plane needs a buffer of its own. At 64x64 it does not
    // cover the mode, which this driver accepts.
    auto fb = c.dumb_fb(64, 64, DRM_FORMAT_XRGB8888);
    Client::Request r;
    ASSERT_EQ(c.commit(place(r, 0, 0, fb.fb, 0, 0, 64, 64), 0), 0);
    id = fb.fb;
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_RMFB, &id), 0);
    // Losing the primary plane's buffer switches the CRTC off, drops its mode and detaches the
    // connector.
    EXPECT_EQ(value(crtc(0), "ACTIVE"), 0u);
    EXPECT_EQ(value(crtc(0), "MODE_ID"), 0u);
    EXPECT_EQ(value(hdmi[0], "CRTC_ID"), 0u);
    drm_mode_crtc cr{};
    cr.crtc_id = crtc(0);
    // The legacy query has to agree with the atomic properties that the CRTC has no mode.
    ASSERT_EQ(c.io(DRM_IOCTL_MODE_GETCRTC, &cr), 0);
    EXPECT_EQ(cr.mode_valid, 0u);
    // The id was used up by the removal above, so a second removal finds nothing.
    EXPECT_EQ(c.io(DRM_IOCTL_MODE_RMFB, &id), -ENOENT);
    // A CRTC that is off has no vblanks.
    drm_wait_vblank w{};
    // Asks for the next vblank, which would never come on a CRTC that is off; the call has to fail
    // rather than wait.
    w.request.type = _DRM_VBLANK_RELATIVE;
    w.request.sequence = 1;
    EXPECT_EQ(c.io(DRM_IOCTL_WAIT_VBLANK, &w), -EINVAL);
}

// Lets a second client become master, show a buffer and go away, then checks that its plane, its
// framebuffer id and its master role have all gone with it.
TEST_F(AtomicChecks, ClosingTheFileDropsItsFramebuffers)
{
    Client other(dev);
    // A failed ASSERT inside a helper only leaves the helper; this wrapper ends the test too.
    ASSERT_NO_FATAL_FAILURE(other.atomic_caps());
    ASSERT_EQ(c.io(DRM_IOCTL_DROP_MASTER, nullptr), 0);
    ASSERT_EQ(other.io(DRM_IOCTL_SET_MASTER, nullptr), 0);
    auto fb = other.dumb_fb(64, 64, DRM_FORMAT_XRGB8888);
    Client::Request r;
    ASSERT_EQ(other.commit(place(r, 2, 0, fb.fb, 0, 0, 64, 64), 0), 0);
    EXPECT_EQ(value(plane(2), "FB_ID"), fb.fb);
    dev.release(other.file);
    // After the release the client must not go on holding the closed file, so its handle is
    // emptied as well.
    other.file.reset();
    ASSERT_EQ(c.io(DRM_IOCTL_SET_MASTER, nullptr), 0) << "the closed master left the place free";
    EXPECT_EQ(value(plane(2), "FB_ID"), 0u);
    Client::Request again;
    // The id now counts as a missing framebuffer, which gives the same EINVAL as the row for id
    // 9999.
    EXPECT_EQ(c.commit(place(again, 2, 0, fb.fb, 0, 0, 64, 64), 0), -EINVAL);
}

} // namespace
} // namespace simdrm::test
