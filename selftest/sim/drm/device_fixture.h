// A driver on the test board with one atomic client, and helpers for common commits.
#pragma once

#include "test_driver.h"

namespace simdrm::test
{

// Gives each derived test a fresh simulated device with one atomic client, and records the object
// ids by index. SetUp raises the caps before it enumerates, since planes and connectors are listed
// according to them. The builders then append properties to a request that the caller commits,
// looking up each property id by name. The kernel, the device and the client are each built from
// the one before, so their declaration order matters.
class DriverTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        c.atomic_caps();
        res = c.resources();
        ASSERT_EQ(res.crtcs.size(), 2u);
        ASSERT_EQ(res.planes.size(), 4u);
        ASSERT_EQ(res.connectors.size(), 4u);
        hdmi = {res.connectors[0], res.connectors[1]};
        wb = {res.connectors[2], res.connectors[3]};
    }

    // A missing name fails the test without stopping it and yields id 0.
    uint32_t prop(uint32_t obj, const char *name)
    {
        auto p = c.props(obj, DRM_MODE_OBJECT_ANY);
        auto it = p.id.find(name);
        EXPECT_NE(it, p.id.end()) << name;
        return it == p.id.end() ? 0 : it->second;
    }
    uint64_t value(uint32_t obj, const char *name)
    {
        return c.props(obj, DRM_MODE_OBJECT_ANY).value[name];
    }
    uint32_t crtc(int i) const { return res.crtcs[static_cast<size_t>(i)]; }
    uint32_t plane(int i) const { return res.planes[static_cast<size_t>(i)]; }

    uint32_t mode_blob(const drm_mode_modeinfo &m) { return c.create_blob(&m, sizeof m); }

    Client::Request &modeset(Client::Request &r, int i, const drm_mode_modeinfo &m)
    {
        return r
            .add(hdmi[static_cast<size_t>(i)], prop(hdmi[static_cast<size_t>(i)], "CRTC_ID"),
                 crtc(i))
            .add(crtc(i), prop(crtc(i), "ACTIVE"), 1)
            .add(crtc(i), prop(crtc(i), "MODE_ID"), mode_blob(m));
    }
    // The mode and routing change needs ALLOW_MODESET; a plain commit of it would be refused.
    int set_mode(int i, const drm_mode_modeinfo &m)
    {
        Client::Request r;
        return c.commit(modeset(r, i, m), DRM_MODE_ATOMIC_ALLOW_MODESET);
    }

    // SRC values are 16.16 fixed point, so a width of 64 is sent as 64 << 16 = 4194304, while CRTC
    // sizes are whole pixels. A negative x or y is sign-extended to 64 bits first. A negative
    // crtc_index sends CRTC_ID 0.
    Client::Request &place(Client::Request &r, int p, int crtc_index, uint32_t fb, int32_t x,
                           int32_t y, uint32_t w, uint32_t h, uint32_t sx = 0, uint32_t sy = 0)
    {
        const uint32_t o = plane(p);
        return r.add(o, prop(o, "FB_ID"), fb)
            .add(o, prop(o, "CRTC_ID"), crtc_index < 0 ? 0 : crtc(crtc_index))
            .add(o, prop(o, "SRC_X"), uint64_t{sx} << 16)
            .add(o, prop(o, "SRC_Y"), uint64_t{sy} << 16)
            .add(o, prop(o, "SRC_W"), uint64_t{w} << 16)
            .add(o, prop(o, "SRC_H"), uint64_t{h} << 16)
            .add(o, prop(o, "CRTC_X"), static_cast<uint64_t>(int64_t{x}))
            .add(o, prop(o, "CRTC_Y"), static_cast<uint64_t>(int64_t{y}))
            .add(o, prop(o, "CRTC_W"), w)
            .add(o, prop(o, "CRTC_H"), h);
    }

    // The request carries the address of the fence variable, so that variable must outlive the
    // commit.
    Client::Request &writeback(Client::Request &r, int i, uint32_t fb, int32_t *fence)
    {
        const uint32_t w = wb[static_cast<size_t>(i)];
        r.add(w, prop(w, "CRTC_ID"), crtc(i)).add(w, prop(w, "WRITEBACK_FB_ID"), fb);
        if (fence)
            r.add(w, prop(w, "WRITEBACK_OUT_FENCE_PTR"), reinterpret_cast<uint64_t>(fence));
        return r;
    }

    TestKernel kernel;
    Device dev{test_board(), kernel, 0};
    Client c{dev};
    Resources res;
    std::array<uint32_t, 2> hdmi{}, wb{};
};

} // namespace simdrm::test
