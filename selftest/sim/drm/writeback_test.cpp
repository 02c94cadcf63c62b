// A modeset, then a three-layer RGB frame written back and compared pixel by pixel with an
// expectation computed here in floating point from the DRM blend equations.
#include "device_fixture.h"

#include <cmath>

namespace simdrm::test
{
namespace
{

// Checks composed frames read back through the writeback connector, pixel by pixel. build() fills
// three framebuffers and adds their planes to an atomic request, while expected() recomputes the
// same scene in floating point without reading those buffers. The two share the positions, crop,
// alphas and colour formulas as literal numbers, so a change in one needs the same change in the
// other. Each test sets the mode first, commits a writeback, and waits on its fence before it
// reads the output.
class Writeback : public DriverTest
{
  protected:
    // Looks up the value by name with two calls to the same ioctl: the first, with zero counts,
    // yields the number of entries, and the second fills the array. An absent name records a
    // failure but does not stop the test, and the caller gets all ones.
    uint64_t enum_value(uint32_t obj, const char *prop_name, const char *entry)
    {
        drm_mode_get_property q{};
        q.prop_id = prop(obj, prop_name);
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETPROPERTY, &q), 0);
        std::vector<drm_mode_property_enum> e(q.count_enum_blobs);
        // The first call left the value count here while the values pointer is still null; zeroing
        // it makes the second call copy only the enum entries.
        q.count_values = 0;
        q.enum_blob_ptr = reinterpret_cast<uint64_t>(e.data());
        EXPECT_EQ(c.io(DRM_IOCTL_MODE_GETPROPERTY, &q), 0);
        for (auto &x : e)
            if (std::string(x.name) == entry)
                return x.value;
        ADD_FAILURE() << entry;
        return ~0ull;
    }

    // The three layers, added to `r`; expected() gives the colour they compose to.
    void build(Client::Request &r)
    {
        base = c.dumb_fb(640, 480, DRM_FORMAT_XRGB8888);
        for (uint32_t y = 0; y < 480; ++y)
            for (uint32_t x = 0; x < 640; ++x) {
                uint8_t *p = base.data() + y * base.pitch + x * 4; // B, G, R, X
                p[0] = static_cast<uint8_t>(x ^ y);
                p[1] = static_cast<uint8_t>(y);
                p[2] = static_cast<uint8_t>(x);
                p[3] = 0x77; // padding, ignored
            }
        cover = c.dumb_fb(200, 100, DRM_FORMAT_ARGB8888);
        for (uint32_t y = 0; y < 100; ++y)
            for (uint32_t x = 0; x < 200; ++x) {
                uint8_t *p = cover.data() + y * cover.pitch + x * 4; // B, G, R, A
                p[0] = 25;
                p[1] = 50;
                p[2] = 200;
                // Wraps past 255 inside the visible part: source pixel (199, 84) gives 283, stored
                // as 27. expected() applies the same cast.
                p[3] = static_cast<uint8_t>(x + y);
            }
        pre = c.dumb_fb(64, 64, DRM_FORMAT_ABGR8888);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                uint8_t *p = pre.data() + y * pre.pitch + x * 4; // R, G, B, A, premultiplied
                // At most 4 * 63 = 252, so no wrap. Red is half of this and blue equal to it, so
                // no colour exceeds alpha, as premultiplied data requires.
                p[3] = static_cast<uint8_t>(4 * x);
                p[0] = static_cast<uint8_t>(p[3] / 2);
                p[1] = 0;
                p[2] = static_cast<uint8_t>(p[3]);
            }
        place(r, 0, 0, base.fb, 0, 0, 640, 480)
            .add(plane(0), prop(plane(0), "zpos"), 0)
            .add(plane(0), prop(plane(0), "pixel blend mode"),
                 enum_value(plane(0), "pixel blend mode", "None"));
        // Cropped at (10, 5) and hanging off the left and bottom edges.
        place(r, 1, 0, cover.fb, -50, 400, 190, 95, 10, 5)
            .add(plane(1), prop(plane(1), "zpos"), 2)
            .add(plane(1), prop(plane(1), "alpha"), 0xC000)
            .add(plane(1), prop(plane(1), "pixel blend mode"),
                 enum_value(plane(1), "pixel blend mode", "Coverage"));
        // Plane 2 sits below plane 1 because zpos decides the order, not the plane index. Rows 480
        // to 483 of the screen area fall off the bottom edge.
        place(r, 2, 0, pre.fb, 100, 420, 64, 64)
            .add(plane(2), prop(plane(2), "zpos"), 1)
            .add(plane(2), prop(plane(2), "alpha"), 0x8000);
    }

    // Returns red, green and blue in 0..1 for one screen pixel, blending from the lowest zpos
    // upwards; swapping the two blocks would change the result where the layers overlap.
    std::array<double, 3> expected(int x, int y) const
    {
        std::array<double, 3> o = {(x & 0xff) / 255.0, (y & 0xff) / 255.0,
                                   ((x ^ y) & 0xff) / 255.0};
        // zpos 1: the pre-multiplied layer at (100, 420), plane alpha 0x8000.
        if (x >= 100 && x < 164 && y >= 420 && y < 480) {
            const int sx = x - 100; // the layer's colour varies along x only
            // Plane alpha scales both the colour and the layer's alpha. At x = 132, a is 128/255
            // and pa about 0.5, so about 0.75 of the base remains.
            const double a = (4 * sx) / 255.0, pa = 0x8000 / 65535.0;
            const double fr = ((4 * sx) / 2) / 255.0, fg = 0, fb = (4 * sx) / 255.0;
            o = {fr * pa + o[0] * (1 - pa * a), fg * pa + o[1] * (1 - pa * a),
                 fb * pa + o[2] * (1 - pa * a)};
        }
        // zpos 2: coverage layer, source (10 + x + 50, 5 + y - 400).
        if (x < 140 && y >= 400) {
            const int sx = 10 + x + 50, sy = 5 + y - 400;
            // Coverage colour is not premultiplied, so it is multiplied by the combined alpha. At
            // (0, 400) the source is (60, 5): 65/255 * 0.75 gives about 0.19.
            const double a = static_cast<uint8_t>(sx + sy) / 255.0 * (0xC000 / 65535.0);
            o = {200 / 255.0 * a + o[0] * (1 - a), 50 / 255.0 * a + o[1] * (1 - a),
                 25 / 255.0 * a + o[2] * (1 - a)};
        }
        return o;
    }

    Client::Buffer base, cover, pre;
};

TEST_F(Writeback, ThreeLayerFrameMatchesAnIndependentExpectation)
{
    ASSERT_EQ(set_mode(0, mode_480p()), 0);
    struct Target {
        uint32_t fourcc;
        // Also used as the channel's bit mask, so it must be a power of two minus one.
        int max;        // full scale of a channel
        int r, g, b, a; // bit shifts in the 32-bit word; a < 0: no alpha
        int abits;
    };
    const Target targets[] = {
        {DRM_FORMAT_XBGR8888, 255, 0, 8, 16, -1, 0},
        {DRM_FORMAT_XRGB8888, 255, 16, 8, 0, -1, 0},
        {DRM_FORMAT_ARGB8888, 255, 16, 8, 0, 24, 8},
        {DRM_FORMAT_ABGR2101010, 1023, 0, 10, 20, 30, 2},
    };
    bool first = true;
    for (const Target &t : targets) {
        SCOPED_TRACE(t.fourcc);
        auto out = c.dumb_fb(640, 480, t.fourcc);
        // A non-zero fill, so padding or pixels left unwritten show up in the comparisons.
        std::memset(out.data(), 0x5A, out.size);
        int32_t fence = -1;
        Client::Request r;
        // Only the first commit carries the planes; atomic state persists, so later ones need just
        // a new writeback target.
        if (first)
            build(r);
        first = false;
        writeback(r, 0, out.fb, &fence);
        ASSERT_EQ(c.commit(r, 0), 0);
        auto f = kernel.fence(fence);
        ASSERT_TRUE(f);
        // The commit can return before the writeback has finished, so the pixels are read only
        // after the fence signals.
        ASSERT_TRUE(f->wait(1000));
        int worst = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                uint32_t w;
                std::memcpy(&w, out.data() + y * out.pitch + x * 4, 4);
                const auto e = expected(x, y);
                const int m = t.max;
                const int got[3] = {static_cast<int>(w >> t.r & m), static_cast<int>(w >> t.g & m),
                                    static_cast<int>(w >> t.b & m)};
                for (int k = 0; k < 3; ++k) {
                    // Scaled to the target's depth before rounding: a base red of 100 becomes 401
                    // in a 10-bit channel (100/255 * 1023 = 401.2).
                    const int want = static_cast<int>(std::lround(e[static_cast<size_t>(k)] * m));
                    worst = std::max(worst, std::abs(got[k] - want));
                }
                // Alpha occupies the top bits, so the shift alone isolates it: 255 for 8 bits, 3
                // for 2 bits.
                if (t.a >= 0)
                    ASSERT_EQ(w >> t.a, (1u << t.abits) - 1) << x << "," << y;
                else
                    ASSERT_EQ(w >> 24, 0u) << x << "," << y; // padding written as zero
            }
        // One step of the target format is allowed for rounding in the blend.
        EXPECT_LE(worst, 1);
    }
    // The opaque base layer's 8-bit values come back exactly where nothing covers it.
    auto out = c.dumb_fb(640, 480, DRM_FORMAT_XRGB8888);
    int32_t fence = -1;
    Client::Request r;
    writeback(r, 0, out.fb, &fence);
    ASSERT_EQ(c.commit(r, 0), 0);
    ASSERT_TRUE(kernel.fence(fence)->wait(1000));
    // Rows stop at 400, where the coverage layer begins; the other layer starts at 420.
    for (int y = 0; y < 400; y += 7)
        for (int x = 0; x < 640; x += 3) {
            const uint8_t *p = out.data() + y * out.pitch + x * 4;
            ASSERT_EQ(p[0], static_cast<uint8_t>(x ^ y));
            ASSERT_EQ(p[1], static_cast<uint8_t>(y));
            ASSERT_EQ(p[2], static_cast<uint8_t>(x));
        }
}

TEST_F(Writeback, BlackBackgroundWithNoPlanes)
{
    ASSERT_EQ(set_mode(0, mode_480p()), 0);
    auto out = c.dumb_fb(640, 480, DRM_FORMAT_ARGB8888);
    std::memset(out.data(), 0xEE, out.size);
    int32_t fence = -1;
    Client::Request r;
    writeback(r, 0, out.fb, &fence);
    ASSERT_EQ(c.commit(r, 0), 0);
    ASSERT_TRUE(kernel.fence(fence)->wait(1000));
    // Steps through the pixels without using the pitch, which relies on rows of exactly 640 * 4 =
    // 2560 bytes.
    for (size_t i = 0; i < 640u * 480u; ++i) {
        uint32_t w;
        std::memcpy(&w, out.data() + i * 4, 4);
        // Opaque black: alpha is full even though no plane supplied any.
        ASSERT_EQ(w, 0xFF000000u) << i;
    }
}

} // namespace
} // namespace simdrm::test
