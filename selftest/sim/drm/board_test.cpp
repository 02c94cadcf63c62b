// The display processor on the simulated board, driven through the real libdrm: the default
// board's objects, refused commits, written-back frames, fences and events, a sw_sync-gated
// commit, hot-plug uevents and the commit log.
#include <drm_fourcc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "card.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace drmtest;

// Checks the board from the outside in: the device node, the driver's identity, the object counts,
// a printed listing, and then the properties and blobs behind them. The other tests pick objects
// by position, such as planes[1] as an overlay or outputs[0] as the connected output, so the order
// and roles confirmed here are what they stand on. They go on from enumeration to commits, events
// and the control files, using the same fixture helpers for modes, buffers and property lookups.
TEST_F(Card, TheDefaultBoardEnumerates)
{
    struct stat st {
    };
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 226 is the character device major that Linux assigns to DRM.
    EXPECT_EQ(major(st.st_rdev), 226u);
    drmVersion *v = drmGetVersion(fd);
    ASSERT_TRUE(v);
    EXPECT_STREQ(v->name, "zelvan_dp");
    drmFreeVersion(v);
    char *bus = drmGetBusid(fd);
    EXPECT_STREQ(bus, kBusId);
    drmFreeBusid(bus);
    uint64_t dumb = 0;
    ASSERT_EQ(drmGetCap(fd, DRM_CAP_DUMB_BUFFER, &dumb), 0);
    EXPECT_EQ(dumb, 1u);
    EXPECT_EQ(crtcs.size(), 2u);
    EXPECT_EQ(outputs.size(), 2u);
    EXPECT_EQ(writebacks.size(), 2u);
    // Fatal where the other counts are not, because the checks below index into planes.
    ASSERT_EQ(planes.size(), 8u);

    // The listing the board's enumeration gives.
    for (uint32_t c : crtcs) {
        std::printf("crtc %u:", c);
        // props maps a property's name to a pair of id and value, so second is the value that gets
        // printed.
        for (auto &[n, p] : props(c))
            std::printf(" %s=%llu", n.c_str(), static_cast<unsigned long long>(p.second));
        std::printf("\n");
    }
    for (uint32_t p : planes) {
        drmModePlane *pl = drmModeGetPlane(fd, p);
        ASSERT_TRUE(pl);
        std::printf("plane %u possible_crtcs 0x%x formats %u:", p, pl->possible_crtcs,
                    pl->count_formats);
        for (auto &[n, q] : props(p))
            std::printf(" %s", n.c_str());
        std::printf("\n");
        drmModeFreePlane(pl);
    }
    for (uint32_t o : outputs) {
        drmModeConnector *c = drmModeGetConnector(fd, o);
        std::printf("connector %u type %u connection %u modes %d:", o, c->connector_type,
                    c->connection, c->count_modes);
        for (auto &[n, q] : props(o))
            std::printf(" %s", n.c_str());
        std::printf("\n");
        drmModeFreeConnector(c);
    }

    // Plane 0 is CRTC 0's primary; the overlays reach both CRTCs.
    EXPECT_EQ(value(planes[0], "type"), static_cast<uint64_t>(DRM_PLANE_TYPE_PRIMARY));
    EXPECT_EQ(value(planes[1], "type"), static_cast<uint64_t>(DRM_PLANE_TYPE_OVERLAY));
    drmModePlane *pl = drmModeGetPlane(fd, planes[1]);
    // possible_crtcs is a bit mask by CRTC index: bits 0 and 1 set mean both CRTCs.
    EXPECT_EQ(pl->possible_crtcs, 0x3u);
    drmModeFreePlane(pl);
    // The board gives the gamma LUT to some overlays only.
    EXPECT_TRUE(props(planes[1]).count("PLANE_GAMMA_LUT"));
    EXPECT_FALSE(props(planes[0]).count("PLANE_GAMMA_LUT"));
    EXPECT_EQ(value(planes[1], "PLANE_DEGAMMA_LUT_SIZE"), 1024u);
    for (const char *n :
         {"CTM_EXT", "hdr_framedata", "assertiveness", "strength_limit", "drc", "coprocessor",
          "sensor_buf_info", "PROTECTED_MODE", "ACTIVE", "MODE_ID", "OUT_FENCE_PTR"})
        EXPECT_TRUE(props(crtcs[0]).count(n)) << n;

    // IN_FORMATS parses in the kernel's layout and lists AFBC for the RGB set.
    drmModePropertyBlobRes *b =
        drmModeGetPropertyBlob(fd, static_cast<uint32_t>(value(planes[1], "IN_FORMATS")));
    // Fatal because the blob's data is dereferenced straight away.
    ASSERT_TRUE(b);
    const auto *h = static_cast<const drm_format_modifier_blob *>(b->data);
    // The modifier array must end inside the blob before the loop below may walk it.
    ASSERT_LE(h->modifiers_offset + h->count_modifiers * sizeof(drm_format_modifier), b->length);
    const auto *fmts = reinterpret_cast<const uint32_t *>(static_cast<const uint8_t *>(b->data) +
                                                          h->formats_offset);
    const auto *mods = reinterpret_cast<const drm_format_modifier *>(
        static_cast<const uint8_t *>(b->data) + h->modifiers_offset);
    EXPECT_EQ(fmts[0], DRM_FORMAT_ARGB8888);
    bool afbc_ab24 = false;
    // A modifier entry describes a window of up to 64 formats that starts at its offset: bit f
    // stands for format number offset + f. With offset 0, bit 5 therefore speaks of fmts[5]. The
    // second loop condition keeps the window from running past the format list. The vendor sits in
    // the top eight bits of the modifier, hence the shift by 56.
    for (uint32_t i = 0; i < h->count_modifiers; ++i)
        for (uint32_t f = 0; f < 64 && mods[i].offset + f < h->count_formats; ++f)
            if ((mods[i].formats >> f & 1) && fmts[mods[i].offset + f] == DRM_FORMAT_ABGR8888 &&
                (mods[i].modifier >> 56) == DRM_FORMAT_MOD_VENDOR_ARM)
                afbc_ab24 = true;
    EXPECT_TRUE(afbc_ab24);
    drmModeFreePropertyBlob(b);

    // The connectors: connected with the board's modes and EDID; writeback formats.
    drmModeConnector *c = drmModeGetConnector(fd, outputs[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connection, DRM_MODE_CONNECTED);
    EXPECT_EQ(c->count_modes, 3);
    EXPECT_EQ(c->modes[0].hdisplay, 1920);
    EXPECT_TRUE(c->modes[0].type & DRM_MODE_TYPE_PREFERRED);
    drmModeFreeConnector(c);
    b = drmModeGetPropertyBlob(fd, static_cast<uint32_t>(value(outputs[0], "EDID")));
    ASSERT_TRUE(b);
    // An EDID is made of 128-byte blocks, so any other remainder means a cut or padded blob.
    EXPECT_EQ(b->length % 128, 0u);
    drmModeFreePropertyBlob(b);
    b = drmModeGetPropertyBlob(
        fd, static_cast<uint32_t>(value(writebacks[0], "WRITEBACK_PIXEL_FORMATS")));
    ASSERT_TRUE(b);
    // Five format codes of four bytes each.
    EXPECT_EQ(b->length, 20u);
    EXPECT_EQ(static_cast<const uint32_t *>(b->data)[0], DRM_FORMAT_XRGB8888);
    drmModeFreePropertyBlob(b);
    EXPECT_TRUE(props(writebacks[0]).count("WRITEBACK_IN_FENCE_ID"));
}

// Repeats the main refusals through libdrm, which hands the kernel's error back as a negative
// return value. Here CRTC 0 is lit but plane 1 stays empty, so a plane left showing something
// after a row would be a partly applied commit.
TEST_F(Card, InvalidCommitsFailWithTheKernelsErrno)
{
    const auto m = preferred(outputs[0]);
    ASSERT_EQ(set_mode(0, m), 0);
    auto fb = dumb(64, 64, DRM_FORMAT_XRGB8888);
    auto rg = dumb(64, 64, DRM_FORMAT_RGB565, 16);
    uint32_t small_blob = 0;
    // A mode description, drm_mode_modeinfo, takes 68 bytes, so 64 is a valid blob but too short
    // to be a mode.
    const uint8_t bytes[64] = {};
    ASSERT_EQ(drmModeCreatePropertyBlob(fd, bytes, sizeof bytes, &small_blob), 0);
    // Items hold property names rather than ids, since ids are handed out at run time and have to
    // be looked up for each object.
    struct Row {
        const char *what;
        std::vector<std::tuple<uint32_t, const char *, uint64_t>> items;
        uint32_t flags;
        int err;
    };
    const uint32_t p1 = planes[1], c0 = crtcs[0], c1 = crtcs[1];
    // Source values are 16.16 fixed point and CRTC values whole pixels. SRC_X of 1 << 16 is one
    // pixel, so a 64 wide source would end at 65 in a 64 wide buffer and gives ENOSPC. INT_MAX
    // plus 64 overflows the CRTC rectangle and gives ERANGE.
    const Row rows[] = {
        {"immutable", {{p1, "IN_FORMATS", 0}}, 0, -EINVAL},
        {"alpha out of range", {{p1, "alpha", 0x10000}}, 0, -EINVAL},
        {"blend entry unknown", {{p1, "pixel blend mode", 9}}, 0, -EINVAL},
        {"FB_ID without CRTC_ID", {{p1, "FB_ID", fb.fb}}, 0, -EINVAL},
        {"missing framebuffer", {{p1, "FB_ID", 99999}, {p1, "CRTC_ID", c0}}, 0, -EINVAL},
        {"mode blob of 64 bytes",
         {{c0, "MODE_ID", small_blob}},
         DRM_MODE_ATOMIC_ALLOW_MODESET,
         -EINVAL},
        {"source outside the framebuffer",
         {{p1, "FB_ID", fb.fb},
          {p1, "CRTC_ID", c0},
          {p1, "SRC_X", 1u << 16},
          {p1, "SRC_W", 64u << 16},
          {p1, "SRC_H", 64u << 16},
          {p1, "CRTC_W", 64},
          {p1, "CRTC_H", 64}},
         0,
         -ENOSPC},
        {"plane on a CRTC without a mode",
         {{p1, "FB_ID", fb.fb},
          {p1, "CRTC_ID", c1},
          {p1, "SRC_W", 64u << 16},
          {p1, "SRC_H", 64u << 16},
          {p1, "CRTC_W", 64},
          {p1, "CRTC_H", 64}},
         0,
         -EINVAL},
        {"CRTC rectangle overflow",
         {{p1, "FB_ID", fb.fb},
          {p1, "CRTC_ID", c0},
          {p1, "SRC_W", 64u << 16},
          {p1, "SRC_H", 64u << 16},
          {p1, "CRTC_X", INT_MAX},
          {p1, "CRTC_W", 64},
          {p1, "CRTC_H", 64}},
         0,
         -ERANGE},
        {"switching off without ALLOW_MODESET", {{c0, "ACTIVE", 0}}, 0, -EINVAL},
        {"writeback format not offered",
         {{writebacks[0], "CRTC_ID", c0}, {writebacks[0], "WRITEBACK_FB_ID", rg.fb}},
         0,
         -EINVAL},
        {"property of another object", {{p1, "ACTIVE", 1}}, 0, -ENOENT},
        {"test-only with event",
         {{c0, "assertiveness", 1}},
         DRM_MODE_ATOMIC_TEST_ONLY | DRM_MODE_PAGE_FLIP_EVENT,
         -EINVAL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        for (auto &[obj, name, v] : row.items) {
            // A name the object lacks is sent with another object's property id.
            auto ps = props(obj);
            // For the row that sets ACTIVE on a plane the lookup fails, so the CRTC's id for
            // ACTIVE is sent along with the plane's object id. That pairing is what the kernel
            // answers with ENOENT.
            const uint32_t id = ps.count(name) ? ps[name].first : prop(c0, name);
            drmModeAtomicAddProperty(r, obj, id, v);
        }
        EXPECT_EQ(drmModeAtomicCommit(fd, r, row.flags, nullptr), row.err);
        drmModeAtomicFree(r);
        // Read after each row, so that a refused commit which still changed the plane or the CRTC
        // shows up under its own label.
        EXPECT_EQ(value(p1, "FB_ID"), 0u);
        EXPECT_EQ(value(c0, "ACTIVE"), 1u);
    }
}

// Gathers the events that libdrm reads from the card. The address of the object travels as the
// user data of the request, comes back with the event, and leads the callback to the right lists;
// it must therefore outlive any event still pending.
struct Events {
    std::vector<drm_event_vblank> vblanks, flips;
    // The member pointer picks the list at compile time, which gives two plain functions with the
    // signature libdrm expects from a single body.
    template <std::vector<drm_event_vblank> Events::*List>
    static void on(int, unsigned seq, unsigned sec, unsigned usec, void *d)
    {
        // Rebuilds an event from the callback's arguments. Sequence and time are filled in; the
        // remaining fields stay zero and should not be relied on.
        drm_event_vblank e{};
        e.sequence = seq;
        e.tv_sec = sec;
        e.tv_usec = usec;
        (static_cast<Events *>(d)->*List).push_back(e);
    }
    // Dispatches events until `done` or `ms` pass.
    template <typename Done> void pump(int fd, int ms, Done done)
    {
        // Zeroing matters: with version 4 libdrm would prefer page_flip_handler2 if it were set,
        // and it falls back to page_flip_handler because that pointer is null.
        drmEventContext ctx{};
        ctx.version = 4;
        ctx.vblank_handler = on<&Events::vblanks>;
        ctx.page_flip_handler = on<&Events::flips>;
        const int64_t until = now_ns() + int64_t{ms} * 1000000;
        while (!done() && now_ns() < until) {
            pollfd p{fd, POLLIN, 0};
            // The division drops fractions, so 0.4 ms left would become a timeout of 0 and spin;
            // adding one makes it 1 ms. drmHandleEvent reads the descriptor and could block on an
            // empty queue, so it is called only after poll reports something to read.
            if (::poll(&p, 1, static_cast<int>((until - now_ns()) / 1000000) + 1) == 1)
                drmHandleEvent(fd, &ctx);
        }
    }
};

// Turns an event's time into nanoseconds: 2 s and 5 us become 2000005000. Event times have
// microsecond resolution, so the result can lie up to a microsecond before the true instant, which
// is why the comparisons below allow some slack.
int64_t ns(const drm_event_vblank &e)
{
    return int64_t{e.tv_sec} * 1000000000 + int64_t{e.tv_usec} * 1000;
}

// The board's CRTCs have no cursor plane and its driver no legacy cursor hooks: the core
// answers ENXIO to setting a cursor image and EFAULT to moving it, on either ioctl.
TEST_F(Card, LegacyCursorsWithoutACursorPlane)
{
    // Uses the raw ioctl so that the -1 and the errno of each request can be checked directly.
    for (uint32_t c : crtcs) {
        drm_mode_cursor r{};
        r.crtc_id = c;
        r.flags = DRM_MODE_CURSOR_BO;
        EXPECT_EQ(ioctl(fd, DRM_IOCTL_MODE_CURSOR, &r), -1);
        EXPECT_EQ(errno, ENXIO);
        // With both flags set the image is handled before the move, so its ENXIO is the error that
        // comes back.
        r.flags = DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE;
        EXPECT_EQ(ioctl(fd, DRM_IOCTL_MODE_CURSOR, &r), -1);
        EXPECT_EQ(errno, ENXIO);
        r.flags = DRM_MODE_CURSOR_MOVE;
        EXPECT_EQ(ioctl(fd, DRM_IOCTL_MODE_CURSOR, &r), -1);
        EXPECT_EQ(errno, EFAULT);
        drm_mode_cursor2 r2{};
        r2.crtc_id = c;
        r2.flags = DRM_MODE_CURSOR_BO;
        EXPECT_EQ(ioctl(fd, DRM_IOCTL_MODE_CURSOR2, &r2), -1);
        EXPECT_EQ(errno, ENXIO);
        r2.flags = DRM_MODE_CURSOR_MOVE;
        EXPECT_EQ(ioctl(fd, DRM_IOCTL_MODE_CURSOR2, &r2), -1);
        EXPECT_EQ(errno, EFAULT);
    }
}

// Composes a patterned base, a half-transparent red layer and a faint green layer, has the result
// written back to memory, and compares each pixel with the same blend worked out in floating
// point. The layers partly overlap, so a wrong stacking order shows as well as a wrong blend.
TEST_F(Card, ThreeLayerFrameWrittenBackMatchesTheExpectation)
{
    const auto m = preferred(outputs[0]);
    ASSERT_EQ(set_mode(0, m), 0);
    const uint32_t W = m.hdisplay, H = m.vdisplay;
    auto base = dumb(W, H, DRM_FORMAT_XRGB8888);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // XRGB8888 lies in memory as B, G, R, X. Blue is x + y, green is y and red is x, each
            // cut to eight bits, so the pixel at 300,10 holds B 54, G 10, R 44. The expectation
            // further down repeats this formula and has to change with it.
            uint8_t *p = base.map + y * base.pitch + x * 4;
            p[0] = static_cast<uint8_t>(x + y);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x);
        }
    auto mid = dumb(300, 200, DRM_FORMAT_ARGB8888);
    for (uint32_t i = 0; i < 300 * 200; ++i) {
        // ARGB8888 lies in memory as B, G, R, A: full red with an alpha of 128, not multiplied
        // into the colour.
        uint8_t *p = mid.map + (i / 300) * mid.pitch + (i % 300) * 4;
        p[0] = 0;
        p[1] = 0;
        p[2] = 255;
        p[3] = 128;
    }
    auto top = dumb(100, 100, DRM_FORMAT_ABGR8888);
    for (uint32_t i = 0; i < 100 * 100; ++i) {
        // ABGR8888 starts with R, so the second byte is green. Its alpha is 255, and the layer
        // gets its transparency from the plane instead.
        uint8_t *p = top.map + (i / 100) * top.pitch + (i % 100) * 4;
        p[0] = 0;
        p[1] = 255;
        p[2] = 0;
        p[3] = 255;
    }
    auto out = dumb(W, H, DRM_FORMAT_XBGR8888);
    // A pattern that the frame should not leave behind: the X byte must read 0 afterwards, so a
    // pixel the writeback skipped is caught by its 0xA5.
    std::memset(out.map, 0xA5, out.size);
    int32_t wb_fence = -1;
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    place(r, planes[0], crtcs[0], base.fb, 0, 0, W, H);
    place(r, planes[1], crtcs[0], mid.fb, 100, 100, 300, 200);
    // Coverage makes the display multiply the colour by the pixel's alpha, which suits the red
    // stored above at full strength.
    drmModeAtomicAddProperty(r, planes[1], prop(planes[1], "pixel blend mode"),
                             enum_value(planes[1], "pixel blend mode", "Coverage"));
    // The red layer ends at 400,300 and the green one starts at 350,250, so the stacking order
    // decides the 50x50 pixels they share.
    drmModeAtomicAddProperty(r, planes[1], prop(planes[1], "zpos"), 1);
    place(r, planes[2], crtcs[0], top.fb, 350, 250, 100, 100);
    drmModeAtomicAddProperty(r, planes[2], prop(planes[2], "zpos"), 2);
    // 0x4000 of 65535 is about a quarter. Together with the blend mode None below, which ignores
    // the pixel alpha, this is the layer's whole opacity.
    drmModeAtomicAddProperty(r, planes[2], prop(planes[2], "alpha"), 0x4000);
    drmModeAtomicAddProperty(r, planes[2], prop(planes[2], "pixel blend mode"),
                             enum_value(planes[2], "pixel blend mode", "None"));
    drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "CRTC_ID"), crtcs[0]);
    drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "WRITEBACK_FB_ID"), out.fb);
    drmModeAtomicAddProperty(r, writebacks[0], prop(writebacks[0], "WRITEBACK_OUT_FENCE_PTR"),
                             reinterpret_cast<uint64_t>(&wb_fence));
    // No flags are needed: attaching the writeback connector to a running CRTC passes without
    // ALLOW_MODESET.
    ASSERT_EQ(drmModeAtomicCommit(fd, r, 0, nullptr), 0);
    drmModeAtomicFree(r);
    ASSERT_GE(wb_fence, 0);
    // The commit returning does not mean that the picture is in memory; the buffer may be read
    // once this fence has signalled.
    ASSERT_TRUE(fence_signalled(wb_fence, 1000));
    ::close(wb_fence);
    int worst = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // Starts from the base pattern and then applies the layers from bottom to top, in the
            // order of their zpos.
            double c[3] = {(x & 0xff) / 255.0, (y & 0xff) / 255.0, ((x + y) & 0xff) / 255.0};
            if (x >= 100 && x < 400 && y >= 100 && y < 300) { // red at half coverage
                // At 100,100 the base is R 100, G 100, B 200. With a of 0.502 the result is R 178,
                // G 50, B 100.
                const double a = 128 / 255.0;
                c[0] = a + c[0] * (1 - a);
                c[1] *= 1 - a;
                c[2] *= 1 - a;
            }
            if (x >= 350 && x < 450 && y >= 250 && y < 350) { // green, plane alpha a quarter
                // Works on what the red layer left. At 350,250 the base is R 94, G 250, B 88; red
                // turns it into about 175, 125, 44, and a quarter of green then gives 131, 157,
                // 33.
                const double pa = 0x4000 / 65535.0;
                c[0] *= 1 - pa;
                c[1] = pa + c[1] * (1 - pa);
                c[2] *= 1 - pa;
            }
            const uint8_t *p = out.map + y * out.pitch + x * 4; // XBGR8888: R, G, B, X
            // Keeps just the largest error, so a systematic mistake gives one failure with its
            // size and not millions of messages. A difference of one step is accepted for
            // rounding.
            for (int k = 0; k < 3; ++k)
                worst = std::max(worst, std::abs(p[k] - static_cast<int>(std::lround(c[k] * 255))));
            ASSERT_EQ(p[3], 0) << x << "," << y;
        }
    EXPECT_LE(worst, 1);
}

// Ties flip events, vblank events, fences and blocking waits to one clock: wherever two vblanks
// are compared, the time between them must equal the difference of their counts times the frame
// period.
TEST_F(Card, FencesAndFlipEventsMatchTheVblankClock)
{
    const auto m = preferred(outputs[0]);
    ASSERT_EQ(set_mode(0, m), 0);
    // Pixels in a whole frame, blanking included, divided by the pixel clock, which the mode gives
    // in kHz. A standard 1080p60 timing of 2200 x 1125 at 148500 kHz comes to about 16.67 ms.
    const double period = 1e9 * m.htotal * m.vtotal / (m.clock * 1000.0);
    auto fb = dumb(64, 64, DRM_FORMAT_XRGB8888);
    Events ev;
    drmVBlank vb{};
    vb.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT);
    vb.request.sequence = 1;
    // Comes back as the user data of the event, where the callback casts it to Events.
    vb.request.signal = reinterpret_cast<unsigned long>(&ev);
    // Requested before the commit, so this vblank cannot be later than the one at which the flip
    // lands.
    ASSERT_EQ(drmWaitVBlank(fd, &vb), 0);
    int32_t present = -1;
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    place(r, planes[1], crtcs[0], fb.fb, 0, 0, 64, 64);
    drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "OUT_FENCE_PTR"),
                             reinterpret_cast<uint64_t>(&present));
    // Returns without waiting for the flip; present and ev must stay alive until the event has
    // been handled.
    ASSERT_EQ(drmModeAtomicCommit(fd, r, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT, &ev),
              0);
    drmModeAtomicFree(r);
    ASSERT_GE(present, 0);
    ev.pump(fd, 500, [&] { return !ev.flips.empty() && !ev.vblanks.empty(); });
    ASSERT_EQ(ev.flips.size(), 1u);
    ASSERT_EQ(ev.vblanks.size(), 1u);
    const auto &f = ev.flips[0], &v = ev.vblanks[0];
    EXPECT_GE(f.sequence, v.sequence);
    // Both stamps are cut to whole microseconds and the period is not a whole number, hence the
    // tolerance of 2000 ns.
    EXPECT_NEAR(static_cast<double>(ns(f) - ns(v)), (f.sequence - v.sequence) * period, 2000);
    EXPECT_TRUE(fence_signalled(present, 0)); // signalled at the latch vblank
    ::close(present);
    // An absolute wait ends at its vblank, stamped by the card's clock. When the
    // request is made after its target has passed (a starved machine), the kernel
    // answers at once with the current count: only a request that provably went in
    // before the target must end exactly on it.
    drmVBlank now{};
    // Relative with a count of 0 does not wait: it reports the current count and the time of that
    // vblank.
    now.request.type = DRM_VBLANK_RELATIVE;
    ASSERT_EQ(drmWaitVBlank(fd, &now), 0);
    drmVBlank abs{};
    abs.request.type = DRM_VBLANK_ABSOLUTE;
    abs.request.sequence = now.reply.sequence + 3;
    timespec asked{};
    clock_gettime(CLOCK_MONOTONIC, &asked);
    ASSERT_EQ(drmWaitVBlank(fd, &abs), 0);
    const auto stamp_ns = [](const drmVBlank &v) {
        return v.reply.tval_sec * 1e9 + v.reply.tval_usec * 1e3;
    };
    const double asked_ns = asked.tv_sec * 1e9 + asked.tv_nsec;
    EXPECT_GE(abs.reply.sequence, now.reply.sequence + 3);
    // The target lies three periods after the first stamp, so 2.5 leaves half a period, about 8 ms
    // at 60 Hz, for the request to get in.
    if (asked_ns < stamp_ns(now) + 2.5 * period) {
        EXPECT_EQ(abs.reply.sequence, now.reply.sequence + 3);
    }
    // Holds whether or not the wait overshot, because the expected distance is taken from the
    // count actually returned.
    EXPECT_NEAR(stamp_ns(abs) - stamp_ns(now), (abs.reply.sequence - now.reply.sequence) * period,
                2000);
    // CRTC 1 is off: no vblanks there.
    drmVBlank off{};
    // The high CRTC field holds the CRTC's index, not its object id; 1 shifted into place selects
    // the second one.
    off.request.type =
        static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | (1 << DRM_VBLANK_HIGH_CRTC_SHIFT));
    off.request.sequence = 1;
    EXPECT_EQ(drmWaitVBlank(fd, &off), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Checks that the card's descriptor hands out an event complete or not at all, first with a buffer
// that is too small and then with one that has room to spare.
TEST_F(Card, ReadsGiveWholeEventsOnly)
{
    pollfd idle{fd, POLLIN | POLLOUT, 0};
    EXPECT_EQ(::poll(&idle, 1, 0), 0) << "a card is never writable, and nothing is pending";
    // Vblank events need a running CRTC, so the idle check comes first and the mode after it.
    ASSERT_EQ(set_mode(0, preferred(outputs[0])), 0);
    drmVBlank vb{};
    vb.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT);
    vb.request.sequence = 1;
    ASSERT_EQ(drmWaitVBlank(fd, &vb), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    char b[64];
    // Fills the buffer with a known byte so that even a partial copy by the short read would be
    // seen.
    std::memset(b, 0x5a, sizeof b);
    // Eight bytes have room for the event's header but not for its 32 bytes. The read returns 0
    // and leaves the event queued, which the full read below depends on.
    EXPECT_EQ(::read(fd, b, 8), 0) << "a buffer smaller than the event keeps it whole";
    EXPECT_EQ(b[0], 0x5a);
    ASSERT_EQ(::read(fd, b, sizeof b), static_cast<ssize_t>(sizeof(drm_event_vblank)));
    // Copied out instead of cast, since a char array need not be aligned for the struct.
    drm_event e;
    std::memcpy(&e, b, sizeof e);
    EXPECT_EQ(e.type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
    EXPECT_EQ(e.length, sizeof(drm_event_vblank));
}

// Holds a commit back with a software fence and follows it from pending to shown: no signal and a
// busy CRTC before the timeline moves, a flip and a signalled fence after it.
TEST_F(Card, SwSyncGatesANonblockingCommit)
{
    const auto m = preferred(outputs[0]);
    ASSERT_EQ(set_mode(0, m), 0);
    SwSync sync;
    ASSERT_GE(sync.fd, 0);
    // The fence signals once the timeline reaches 1, which the single inc(1) below brings about.
    const int gate = sync.fence(1);
    ASSERT_GE(gate, 0);
    auto fb = dumb(64, 64, DRM_FORMAT_XRGB8888);
    int32_t present = -1;
    Events ev;
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    place(r, planes[1], crtcs[0], fb.fb, 0, 0, 64, 64);
    drmModeAtomicAddProperty(r, planes[1], prop(planes[1], "IN_FENCE_FD"),
                             static_cast<uint64_t>(gate));
    drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "OUT_FENCE_PTR"),
                             reinterpret_cast<uint64_t>(&present));
    // Must not block: the fence is released further down by this same thread, so a blocking commit
    // would wait for something that cannot happen.
    ASSERT_EQ(drmModeAtomicCommit(fd, r, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT, &ev),
              0);
    drmModeAtomicFree(r);
    // Held back by the fence for as long as it stays unsignalled.
    EXPECT_FALSE(fence_signalled(present, 100));
    ev.pump(fd, 0, [] { return false; });
    EXPECT_TRUE(ev.flips.empty());
    drmModeAtomicReq *again = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(again, planes[1], prop(planes[1], "CRTC_X"), 8);
    // The held commit still occupies the CRTC, so a second nonblocking one is turned away, not
    // queued. The request is kept and sent again after the flip, when it has to pass.
    EXPECT_EQ(drmModeAtomicCommit(fd, again, DRM_MODE_ATOMIC_NONBLOCK, nullptr), -EBUSY);
    // Taken before the release so that the flip cannot rightly be earlier. The check below gives
    // 1000 ns of room because the event's time is cut to microseconds.
    const int64_t released = now_ns();
    ASSERT_EQ(sync.inc(1), 0);
    ev.pump(fd, 500, [&] { return !ev.flips.empty(); });
    ASSERT_EQ(ev.flips.size(), 1u);
    EXPECT_GE(ns(ev.flips[0]), released - 1000);
    EXPECT_TRUE(fence_signalled(present, 0));
    EXPECT_EQ(drmModeAtomicCommit(fd, again, DRM_MODE_ATOMIC_NONBLOCK, nullptr), 0);
    drmModeAtomicFree(again);
    ::close(present);
    ::close(gate);
}

// Unplugs and replugs the second output through its control file, and checks that the uevent, the
// connector query and finally sysfs all tell the same story.
TEST_F(Card, HotplugKnobSendsAUeventAndGetConnectorFollows)
{
    // Has to be listening before the status is written, since a uevent is not kept for sockets
    // opened later.
    Hotplugs hotplugs;
    ASSERT_TRUE(hotplugs.bound());
    const auto next_hotplug = [&](std::vector<std::string> &strings) {
        return hotplugs.next(strings, 2000);
    };
    ASSERT_TRUE(selftest::write_file(kKnobs + "connector/HDMI-A-2/status", "disconnected"));
    std::vector<std::string> msg;
    ASSERT_TRUE(next_hotplug(msg));
    EXPECT_NE(std::find(msg.begin(), msg.end(), "DEVNAME=dri/card0"), msg.end());
    EXPECT_NE(std::find(msg.begin(), msg.end(), "ACTION=change"), msg.end());
    // The first string of a kernel uevent is a header of the form action@path and the rest are
    // KEY=value pairs; a match at position 0 means that the header starts with change@.
    EXPECT_EQ(msg[0].rfind("change@", 0), 0u);
    drmModeConnector *c = drmModeGetConnector(fd, outputs[1]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->connection, DRM_MODE_DISCONNECTED);
    // An unplugged output offers no modes; the three come back once it is connected again.
    EXPECT_EQ(c->count_modes, 0);
    drmModeFreeConnector(c);
    ASSERT_TRUE(selftest::write_file(kKnobs + "connector/HDMI-A-2/status", "connected"));
    ASSERT_TRUE(next_hotplug(msg));
    c = drmModeGetConnector(fd, outputs[1]);
    EXPECT_EQ(c->connection, DRM_MODE_CONNECTED);
    EXPECT_EQ(c->count_modes, 3);
    drmModeFreeConnector(c);
    // The connector's sysfs status follows too.
    EXPECT_EQ(selftest::read_file("/sys/class/drm/card0/card0-HDMI-A-2/status"), "connected\n");
}

// Commits two properties and looks for them by object, name, id and value in the log, then forces
// a failure and looks for its result.
TEST_F(Card, CommitLogShowsWhatWasSent)
{
    // Emptied first, so that the lines found below come from this test's commits.
    ASSERT_TRUE(selftest::write_file(kKnobs + "commit_log", "clear"));
    drmModeAtomicReq *r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "assertiveness"), 77);
    drmModeAtomicAddProperty(r, planes[3], prop(planes[3], "alpha"), 4321);
    ASSERT_EQ(drmModeAtomicCommit(fd, r, 0, nullptr), 0);
    drmModeAtomicFree(r);
    const std::string log = selftest::read_file(kKnobs + "commit_log");
    // The searched line has the form crtc 40 assertiveness (25) = 77, where 40 and 25 stand in for
    // ids known only at run time.
    EXPECT_NE(log.find("crtc " + std::to_string(crtcs[0]) + " assertiveness (" +
                       std::to_string(prop(crtcs[0], "assertiveness")) + ") = 77"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("plane " + std::to_string(planes[3]) + " alpha (" +
                       std::to_string(prop(planes[3], "alpha")) + ") = 4321"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("result 0"), std::string::npos);
    // The fail knob makes the next commit fail and the log says so.
    ASSERT_TRUE(selftest::write_file(kKnobs + "fail_next_commit", "5"));
    r = drmModeAtomicAlloc();
    drmModeAtomicAddProperty(r, crtcs[0], prop(crtcs[0], "assertiveness"), 1);
    // The 5 written to the knob is the errno, and EIO is 5 on Linux.
    EXPECT_EQ(drmModeAtomicCommit(fd, r, 0, nullptr), -EIO);
    drmModeAtomicFree(r);
    // The log still holds the earlier result 0, so the search uses the full text of the forced
    // failure.
    EXPECT_NE(selftest::read_file(kKnobs + "commit_log").find("result -5 (fail_next_commit knob)"),
              std::string::npos);
}

// Sends a buffer out as a dma-buf and back in, checking first that it keeps its identity and then
// that both mappings show the same memory.
TEST_F(Card, HeapBuffersImportThroughPrime)
{
    // A dumb buffer exported and imported again is the same GEM object.
    auto fb = dumb(64, 64, DRM_FORMAT_XRGB8888);
    int dmabuf = -1;
    ASSERT_EQ(drmPrimeHandleToFD(fd, fb.handle, DRM_CLOEXEC | DRM_RDWR, &dmabuf), 0);
    uint32_t handle = 0;
    ASSERT_EQ(drmPrimeFDToHandle(fd, dmabuf, &handle), 0);
    // Importing into the file that exported the buffer finds the existing handle, so there is no
    // second one to close.
    EXPECT_EQ(handle, fb.handle);
    // The mapping of the dma-buf shows what the card's mapping wrote.
    fb.map[5] = 0x42;
    // One page of the buffer's 16384 bytes is enough, as the byte written above is at offset 5.
    void *p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, dmabuf, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(static_cast<uint8_t *>(p)[5], 0x42);
    ::munmap(p, 4096);
    ::close(dmabuf);
    // Descriptor 0 is no dma-buf here, so the import has to fail.
    EXPECT_EQ(drmPrimeFDToHandle(fd, 0, &handle), -1);
}

} // namespace
