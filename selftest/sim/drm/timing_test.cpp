// Vblanks, page-flip events and fences against the vblank clock, fence-gated commits and
// the bounded event space.
#include "device_fixture.h"

#include <ctime>

namespace simdrm::test
{
namespace
{

constexpr int64_t kPeriod1080p = 16666667; // ns: 2200 * 1125 / 148.5 MHz

int64_t now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Whether `t` lies on the vblank grid through `ref` (to the microsecond of the records).
bool on_grid(int64_t t, int64_t ref, int64_t period, int64_t shift = 0)
{
    const int64_t d = t - ref - shift;
    const int64_t off = ((d % period) + period) % period;
    return off <= 2000 || period - off <= 2000;
}

class Timing : public DriverTest
{
  protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        ASSERT_EQ(set_mode(0, mode_1080p()), 0);
        fb = c.dumb_fb(64, 64, DRM_FORMAT_XRGB8888);
    }
    int vblank(uint32_t type, uint32_t seq, uint64_t data = 0, drm_wait_vblank *out = nullptr)
    {
        drm_wait_vblank w{};
        w.request.type = static_cast<drm_vblank_seq_type>(type);
        w.request.sequence = seq;
        w.request.signal = data;
        const int r = c.io(DRM_IOCTL_WAIT_VBLANK, &w);
        if (out)
            *out = w;
        return r;
    }
    Client::Buffer fb;
};

TEST_F(Timing, VblanksRunAtTheModesRateOnTheMonotonicClock)
{
    drm_wait_vblank now{};
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE, 1, 0, &now), 0);
    const int64_t t0 = int64_t{now.reply.tval_sec} * 1000000000 + now.reply.tval_usec * 1000;
    EXPECT_LE(t0, now_ns());
    EXPECT_GT(t0, now_ns() - 20000000);
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 1, 11), 0);
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 4, 44), 0);
    drm_wait_vblank reply{};
    ASSERT_EQ(vblank(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_EVENT, now.reply.sequence + 2, 22, &reply),
              0);
    EXPECT_EQ(reply.reply.sequence, now.reply.sequence + 2);
    std::map<uint64_t, drm_event_vblank> got;
    for (int i = 0; i < 3; ++i) {
        const auto e = c.next_event(500);
        ASSERT_EQ(e.base.type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
        EXPECT_EQ(e.crtc_id, crtc(0));
        got[e.user_data] = e;
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[11].sequence, now.reply.sequence + 1);
    EXPECT_EQ(got[22].sequence, now.reply.sequence + 2);
    EXPECT_EQ(got[44].sequence, now.reply.sequence + 4);
    EXPECT_NEAR(static_cast<double>(ns_of(got[44]) - ns_of(got[11])), 3.0 * kPeriod1080p, 2000);
    EXPECT_NEAR(static_cast<double>(ns_of(got[11])) - t0, kPeriod1080p, 2000);

    // A target already passed is delivered at once with the current count.
    ASSERT_EQ(vblank(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_EVENT, now.reply.sequence, 5, &reply), 0);
    const auto late = c.next_event(500);
    EXPECT_EQ(late.user_data, 5u);
    EXPECT_GE(late.sequence, now.reply.sequence + 4);
    // NEXTONMISS moves a missed target to the next vblank: the wait ends at a vblank after the
    // request, by the card's own count however late this thread runs.
    drm_wait_vblank cur{};
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE, 0, 0, &cur), 0);
    ASSERT_EQ(
        vblank(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_NEXTONMISS, cur.reply.sequence - 3, 0, &reply),
        0);
    drm_wait_vblank after{};
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE, 0, 0, &after), 0);
    EXPECT_GT(reply.reply.sequence, cur.reply.sequence);
    EXPECT_LE(reply.reply.sequence, after.reply.sequence);
}

TEST_F(Timing, VblankRequestsThatAreRefused)
{
    // CRTC 1 is off: no vblanks, whether named by the high-CRTC field or SECONDARY.
    EXPECT_EQ(vblank(_DRM_VBLANK_RELATIVE | (1 << _DRM_VBLANK_HIGH_CRTC_SHIFT), 1), -EINVAL);
    EXPECT_EQ(vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_SECONDARY, 1), -EINVAL);
    EXPECT_EQ(vblank(_DRM_VBLANK_RELATIVE | (5 << _DRM_VBLANK_HIGH_CRTC_SHIFT), 1), -EINVAL);
    EXPECT_EQ(vblank(_DRM_VBLANK_RELATIVE | 0x800, 1), -EINVAL);
    EXPECT_EQ(vblank(_DRM_VBLANK_RELATIVE, 0), 0);
}

TEST_F(Timing, FlipEventsAndFencesFollowTheLatchVblank)
{
    int32_t present = -1, written = -1;
    auto out = c.dumb_fb(1920, 1080, DRM_FORMAT_XRGB8888);
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 1, 1), 0);
    Client::Request r;
    place(r, 1, 0, fb.fb, 0, 0, 64, 64)
        .add(crtc(0), prop(crtc(0), "OUT_FENCE_PTR"), reinterpret_cast<uint64_t>(&present));
    writeback(r, 0, out.fb, &written);
    ASSERT_EQ(c.commit(r, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT, 0xABCD), 0);
    auto pf = kernel.fence(present), wf = kernel.fence(written);
    ASSERT_TRUE(pf && wf);
    drm_event_vblank vbl{}, flip{};
    for (int i = 0; i < 2; ++i) {
        const auto e = c.next_event(500);
        (e.base.type == DRM_EVENT_FLIP_COMPLETE ? flip : vbl) = e;
    }
    ASSERT_EQ(flip.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    ASSERT_EQ(vbl.base.type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
    EXPECT_EQ(flip.user_data, 0xABCDu);
    EXPECT_EQ(flip.crtc_id, crtc(0));
    EXPECT_GE(flip.sequence, vbl.sequence);
    // The flip carries a vblank's own count and time.
    EXPECT_NEAR(static_cast<double>(ns_of(flip) - ns_of(vbl)),
                static_cast<double>(flip.sequence - vbl.sequence) * kPeriod1080p, 2000);
    // The present fence is signalled when the flip is reported, the writeback fence within
    // a frame of it (the best of a few frames: a loaded machine only ever delays one).
    EXPECT_TRUE(pf->signaled());
    const auto latency = [&](const drm_event_vblank &latch, const std::shared_ptr<TestFence> &f) {
        EXPECT_TRUE(f && f->wait(1000));
        return std::chrono::duration_cast<std::chrono::nanoseconds>(f->at.time_since_epoch())
                   .count() -
               static_cast<int64_t>(ns_of(latch));
    };
    int64_t best = latency(flip, wf);
    for (int i = 0; i < 5 && best >= kPeriod1080p; ++i) {
        Client::Request w;
        writeback(w, 0, out.fb, &written);
        ASSERT_EQ(c.commit(w, DRM_MODE_PAGE_FLIP_EVENT, 99), 0);
        const auto e = c.next_event(500);
        best = std::min(best, latency(e, kernel.fence(written)));
    }
    EXPECT_LT(best, (kSanitized ? 10 : 1) * kPeriod1080p);

    // A blocking commit returns once latched: its event is already there.
    Client::Request again;
    again.add(plane(1), prop(plane(1), "CRTC_X"), 8);
    ASSERT_EQ(c.commit(again, DRM_MODE_PAGE_FLIP_EVENT, 7), 0);
    EXPECT_TRUE(dev.readable(*c.file));
    const auto e = c.next_event(0);
    EXPECT_EQ(e.user_data, 7u);
    EXPECT_TRUE(
        on_grid(static_cast<int64_t>(ns_of(e)), static_cast<int64_t>(ns_of(vbl)), kPeriod1080p));
}

TEST_F(Timing, NonblockingCommitWaitsForItsInFence)
{
    std::shared_ptr<TestFence> gate;
    const int fd = kernel.user_fence(&gate);
    int32_t present = -1;
    Client::Request r;
    place(r, 1, 0, fb.fb, 0, 0, 64, 64)
        .add(plane(1), prop(plane(1), "IN_FENCE_FD"), static_cast<uint64_t>(fd))
        .add(crtc(0), prop(crtc(0), "OUT_FENCE_PTR"), reinterpret_cast<uint64_t>(&present));
    ASSERT_EQ(c.commit(r, DRM_MODE_ATOMIC_NONBLOCK | DRM_MODE_PAGE_FLIP_EVENT, 1), 0);
    auto pf = kernel.fence(present);
    ASSERT_TRUE(pf);
    // Still pending: another non-blocking commit on the CRTC is refused.
    Client::Request next;
    next.add(plane(1), prop(plane(1), "CRTC_X"), 4);
    EXPECT_EQ(c.commit(next, DRM_MODE_ATOMIC_NONBLOCK), -EBUSY);
    // Several frames go by without the fence: nothing is shown.
    EXPECT_EQ(c.next_event(4 * kPeriod1080p / 1000000).base.type, 0u);
    EXPECT_FALSE(pf->signaled());
    const int64_t released = now_ns();
    gate->signal();
    const auto flip = c.next_event(500);
    ASSERT_EQ(flip.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_GE(static_cast<int64_t>(ns_of(flip)), released - 1000);
    EXPECT_LT(static_cast<int64_t>(ns_of(flip)), released + 2 * kPeriod1080p);
    EXPECT_TRUE(pf->signaled());
    EXPECT_EQ(c.commit(next, DRM_MODE_ATOMIC_NONBLOCK), 0);
}

TEST_F(Timing, EventSpaceIsBounded)
{
    // 4096 bytes hold 128 vblank events.
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(
            vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 100000, static_cast<uint64_t>(i)), 0)
            << i;
    EXPECT_EQ(vblank(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT, 100000), -ENOMEM);
    Client::Request r;
    r.add(crtc(0), prop(crtc(0), "assertiveness"), 3);
    EXPECT_EQ(c.commit(r, DRM_MODE_PAGE_FLIP_EVENT), -ENOMEM);
    EXPECT_EQ(c.commit(r, 0), 0);
}

TEST_F(Timing, AWritebackOnlyCrtcHasItsOwnVblanks)
{
    // The offline mode of the product: minimal blanking at 30 Hz, only the writeback attached.
    const drm_mode_modeinfo m = make_mode((1296u * 806u * 30u + 999u) / 1000u, 1280, 1288, 1292,
                                          1296, 800, 804, 805, 806, DRM_MODE_FLAG_PHSYNC, false);
    Client::Request r;
    r.add(hdmi[1], prop(hdmi[1], "CRTC_ID"), 0)
        .add(wb[1], prop(wb[1], "CRTC_ID"), crtc(1))
        .add(crtc(1), prop(crtc(1), "ACTIVE"), 1)
        .add(crtc(1), prop(crtc(1), "MODE_ID"), mode_blob(m));
    ASSERT_EQ(c.commit(r, DRM_MODE_ATOMIC_ALLOW_MODESET), 0);
    drm_wait_vblank a{}, b{};
    ASSERT_EQ(vblank(_DRM_VBLANK_RELATIVE | (1 << _DRM_VBLANK_HIGH_CRTC_SHIFT), 1, 0, &a), 0);
    // Two vblanks after the first, counted from it (a relative wait would count from
    // whenever this thread gets to ask). A thread held up past the target gets the
    // current count and its time instead: the times still differ by whole frames.
    ASSERT_EQ(vblank(_DRM_VBLANK_ABSOLUTE | (1 << _DRM_VBLANK_HIGH_CRTC_SHIFT),
                     a.reply.sequence + 2, 0, &b),
              0);
    EXPECT_GE(b.reply.sequence, a.reply.sequence + 2);
    const double dt =
        (b.reply.tval_sec - a.reply.tval_sec) * 1e9 + (b.reply.tval_usec - a.reply.tval_usec) * 1e3;
    EXPECT_NEAR(dt, (b.reply.sequence - a.reply.sequence) * 1e9 * 1296 * 806 / (m.clock * 1000.0),
                2000);
    // Writeback works there without a display.
    auto out = c.dumb_fb(1280, 800, DRM_FORMAT_XRGB8888);
    int32_t fence = -1;
    Client::Request w;
    writeback(w, 1, out.fb, &fence);
    ASSERT_EQ(c.commit(w, 0), 0);
    ASSERT_TRUE(kernel.fence(fence)->wait(1000));
}

} // namespace
} // namespace simdrm::test
