// The pixel pipeline of the default board through libdrm: every format the primary plane
// fetches against pictures packed here from the DRM definitions, the reference conversion's
// worked values, every transform of a quadrant picture (linear and AFBC), scaling edges on
// every plane, plane and CRTC LUTs and matrices, writeback scaling in every writeback
// format, and the pipeline's fault knobs.
#include "card.h"
#include "pixel_reference.h"

#include <drm_fourcc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <simafbc/afbc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

namespace ref = simdrm::reference;
using Rgb = std::array<int, 3>;

const std::string kKnobs = "/sys/kernel/debug/simboard/card0/";

// The text is buffered by stdio and normally reaches the kernel only in fclose(), so a value the
// knob refuses shows up in that result, not in that of fputs(). fclose() stands first in the
// return expression so that the file is closed even after a failed write.
bool knob(const std::string &name, const char *value)
{
    FILE *f = std::fopen((kKnobs + name).c_str(), "w");
    if (!f)
        return false;
    const bool ok = std::fputs(value, f) >= 0;
    return std::fclose(f) == 0 && ok;
}

// A buffer of the card, mapped.
struct Memory {
    // Nothing is released when a Memory goes away; the fixture keeps them all in mems and
    // TearDown() unmaps them. The map stays null when mapping failed.
    uint32_t handle = 0;
    uint64_t size = 0;
    uint8_t *map = nullptr;
};

// A plane's part of a commit: what it shows and where, and any further properties.
struct Show {
    // An index into Pipeline::planes, not a DRM object id. show() also uses it as the plane's
    // zpos.
    int plane = 0;
    uint32_t fb = 0;
    uint64_t sx = 0, sy = 0, sw = 0, sh = 0; // 16.16
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
    // By property name; show() lays these over its own defaults, so an entry here wins.
    std::vector<std::pair<std::string, uint64_t>> props;
};

Show shown(int plane, uint32_t fb, uint32_t sw, uint32_t sh, int32_t x, int32_t y, uint32_t w,
           uint32_t h)
{
    // The source size turns from whole pixels into 16.16 fixed point, so 64 becomes 0x400000. The
    // source origin is left at 0, and tests that crop set sx and sy afterwards.
    return {plane, fb, 0, 0, uint64_t{sw} << 16, uint64_t{sh} << 16, x, y, w, h, {}};
}

// The written-back frame.
struct Frame {
    // Pixels are taken to be 4 bytes wide in rows of w * 4 bytes without padding, which is how
    // Pipeline::frame() lays out the buffer. The mapping belongs to the fixture, so a Frame may be
    // copied freely but not used after TearDown().
    uint32_t w = 0, h = 0, fourcc = 0, fb = 0;
    uint8_t *map = nullptr;
    uint32_t word(uint32_t x, uint32_t y) const
    {
        uint32_t v;
        std::memcpy(&v, map + (size_t{y} * w + x) * 4, 4);
        return v;
    }
    // R, G, B at 8 bits (10 for the 10-bit formats).
    Rgb at(uint32_t x, uint32_t y) const
    {
        // DRM format names list the channels from the highest bits down, so XBGR8888 has red in
        // the lowest byte. The word 0x00FF7C00 read that way is (0, 124, 255), which is kBlue. The
        // default case covers XRGB8888 and ARGB8888, with red at bit 16.
        const uint32_t v = word(x, y);
        switch (fourcc) {
        case DRM_FORMAT_XBGR8888:
        case DRM_FORMAT_ABGR8888:
            return {int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255)};
        case DRM_FORMAT_ABGR2101010:
            return {int(v & 1023), int(v >> 10 & 1023), int(v >> 20 & 1023)};
        default:
            return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255)};
        }
    }
};

// Drives one CRTC at 640 x 480 and looks at the result through the writeback connector. A test
// builds source framebuffers with framebuffer() or rgb_picture(), gets an output from frame(),
// commits planes with show() and then reads pixels with Frame::at(). Properties set by one commit
// last into the next, so show() restates most of the plane state each time, and the card's state
// from before the test is put back at the end.
class Pipeline : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fd = drmOpen(nullptr, "QEVH5010:00");
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The order of the two capabilities matters: the kernel accepts the writeback one only
        // from a client that has already enabled atomic. Without it, writeback connectors are
        // missing from the resource list and wb would stay 0.
        ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1), 0);
        ASSERT_EQ(drmSetClientCap(fd, DRM_CLIENT_CAP_WRITEBACK_CONNECTORS, 1), 0);
        drmModeRes *res = drmModeGetResources(fd);
        ASSERT_TRUE(res);
        crtc = res->crtcs[0];
        for (int i = 0; i < res->count_connectors; ++i) {
            drmModeConnector *c = drmModeGetConnector(fd, res->connectors[i]);
            // The first connector of each kind is kept, since wb and hdmi are 0 only until one is
            // found.
            if (c->connector_type == DRM_MODE_CONNECTOR_WRITEBACK && !wb)
                wb = c->connector_id;
            if (c->connector_type != DRM_MODE_CONNECTOR_WRITEBACK && !hdmi) {
                hdmi = c->connector_id;
                // When no mode of this size is listed, mode stays zeroed and the hdisplay
                // assertion below ends the set-up.
                for (int m = 0; m < c->count_modes; ++m)
                    if (c->modes[m].hdisplay == 640 && c->modes[m].vdisplay == 480)
                        mode = c->modes[m];
            }
            drmModeFreeConnector(c);
        }
        drmModeFreeResources(res);
        drmModePlaneRes *pr = drmModeGetPlaneResources(fd);
        ASSERT_TRUE(pr);
        planes.assign(pr->planes, pr->planes + pr->count_planes);
        drmModeFreePlaneResources(pr);
        // Tests address planes by index and the scaling test walks through all of them, so the
        // number is pinned here.
        ASSERT_EQ(planes.size(), 8u);
        ASSERT_EQ(mode.hdisplay, 640);
        // Taken before the first commit, so that what TearDown() puts back is the state found and
        // not the 640 x 480 set-up below.
        saved = std::make_unique<drmtest::Properties>(fd);
        // 640 x 480 on CRTC 0.
        uint32_t blob = 0;
        ASSERT_EQ(drmModeCreatePropertyBlob(fd, &mode, sizeof mode, &blob), 0);
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        drmModeAtomicAddProperty(r, hdmi, prop(hdmi, "CRTC_ID"), crtc);
        drmModeAtomicAddProperty(r, crtc, prop(crtc, "ACTIVE"), 1);
        drmModeAtomicAddProperty(r, crtc, prop(crtc, "MODE_ID"), blob);
        // The mode is set once, here, with ALLOW_MODESET; show() commits without that flag and
        // relies on the CRTC already running.
        ASSERT_EQ(drmModeAtomicCommit(fd, r, DRM_MODE_ATOMIC_ALLOW_MODESET, nullptr), 0);
        drmModeAtomicFree(r);
    }
    void TearDown() override
    {
        for (auto &m : mems)
            if (m.map)
                ::munmap(m.map, m.size);
        // Null when SetUp() failed early. The restoring commit needs the open card, so it has to
        // come before drmClose(). Framebuffers, blobs and buffer handles are not freed one by one,
        // because the kernel drops them with the file.
        if (saved) {
            EXPECT_EQ(saved->put_back(), 0) << "the card as the case found it";
        }
        if (fd >= 0)
            drmClose(fd);
    }
    std::unique_ptr<drmtest::Properties> saved;

    // Property ids are assigned at run time and looked up by name on each call. A name the object
    // lacks gives 0 and a test failure; use has() first where a property is optional.
    uint32_t prop(uint32_t obj, const std::string &name)
    {
        drmModeObjectProperties *p = drmModeObjectGetProperties(fd, obj, DRM_MODE_OBJECT_ANY);
        uint32_t id = 0;
        for (uint32_t i = 0; p && i < p->count_props; ++i) {
            drmModePropertyRes *q = drmModeGetProperty(fd, p->props[i]);
            if (name == q->name)
                id = q->prop_id;
            drmModeFreeProperty(q);
        }
        drmModeFreeObjectProperties(p);
        EXPECT_NE(id, 0u) << name;
        return id;
    }
    // The quiet counterpart of prop(), for properties that only some planes carry: absence is an
    // answer here and not a failure.
    bool has(uint32_t obj, const std::string &name)
    {
        drmModeObjectProperties *p = drmModeObjectGetProperties(fd, obj, DRM_MODE_OBJECT_ANY);
        bool found = false;
        for (uint32_t i = 0; p && i < p->count_props; ++i) {
            drmModePropertyRes *q = drmModeGetProperty(fd, p->props[i]);
            found |= name == q->name;
            drmModeFreeProperty(q);
        }
        drmModeFreeObjectProperties(p);
        return found;
    }
    // Enum values are the driver's choice, so tests name the entry and get its number here. An
    // unknown entry gives all ones without a failure of its own, while an unknown property fails
    // in prop().
    uint64_t entry(uint32_t obj, const std::string &name, const std::string &e)
    {
        drmModePropertyRes *q = drmModeGetProperty(fd, prop(obj, name));
        uint64_t v = ~0ull;
        for (int i = 0; q && i < q->count_enums; ++i)
            if (e == q->enums[i].name)
                v = q->enums[i].value;
        drmModeFreeProperty(q);
        return v;
    }

    // A dumb buffer is used as plain bytes: at 8 bits per pixel a row of 4096 pixels is 4096
    // bytes, and the height is rounded up to cover the request. For 13312 bytes that is 4 rows, or
    // 16384 bytes. The reference returned points into mems and is good only until the next call
    // adds an element.
    Memory &memory(size_t bytes)
    {
        drm_mode_create_dumb c{};
        c.width = 4096;
        c.height = static_cast<uint32_t>((bytes + 4095) / 4096);
        c.bpp = 8;
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &c), 0);
        drm_mode_map_dumb m{};
        m.handle = c.handle;
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &m), 0);
        // The offset comes from the MAP_DUMB call and is a token for this mapping, not a position
        // in a file.
        void *p = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                         static_cast<off_t>(m.offset));
        EXPECT_NE(p, MAP_FAILED);
        mems.push_back({c.handle, c.size, static_cast<uint8_t *>(p == MAP_FAILED ? nullptr : p)});
        return mems.back();
    }
    // A framebuffer over `bytes` laid out in planes at `offsets`.
    uint32_t framebuffer(const std::vector<uint8_t> &bytes, uint32_t w, uint32_t h, uint32_t fourcc,
                         uint32_t n_planes, const std::array<uint32_t, 3> &pitch,
                         const std::array<uint32_t, 3> &offset, uint64_t modifier = 0)
    {
        // All planes of a format share this one buffer and differ only in offset and pitch, so the
        // same handle is repeated for each. The bytes are copied in, and the caller's vector is
        // not needed afterwards.
        Memory &m = memory(bytes.size());
        std::memcpy(m.map, bytes.data(), bytes.size());
        uint32_t handles[4] = {}, pitches[4] = {}, offsets[4] = {};
        uint64_t mods[4] = {};
        for (uint32_t i = 0; i < n_planes; ++i) {
            handles[i] = m.handle;
            pitches[i] = pitch[i];
            offsets[i] = offset[i];
            mods[i] = modifier;
        }
        uint32_t id = 0;
        // Modifier 0 is the linear layout and goes without the flag, as an ordinary framebuffer.
        // With the flag, the modifier has to be the same for every plane in use, which the loop
        // above sees to.
        EXPECT_EQ(drmModeAddFB2WithModifiers(fd, w, h, fourcc, handles, pitches, offsets, mods, &id,
                                             modifier ? DRM_MODE_FB_MODIFIERS : 0),
                  0)
            << std::strerror(errno);
        return id;
    }
    uint32_t framebuffer(const ref::Packed &p, const ref::Picture &pic)
    {
        return framebuffer(p.bytes, pic.width, pic.height, pic.fourcc, p.planes, p.pitch, p.offset);
    }
    // An XRGB8888 picture: pixel (x, y) gets colour(x, y).
    uint32_t rgb_picture(uint32_t w, uint32_t h,
                         const std::function<Rgb(uint32_t, uint32_t)> &colour)
    {
        // XRGB8888 is a little-endian word, so the bytes in memory run B, G, R and then the
        // padding byte, which stays 0.
        std::vector<uint8_t> b(size_t{w} * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const Rgb c = colour(x, y);
                uint8_t *p = &b[(size_t{y} * w + x) * 4];
                p[0] = static_cast<uint8_t>(c[2]);
                p[1] = static_cast<uint8_t>(c[1]);
                p[2] = static_cast<uint8_t>(c[0]);
            }
        return framebuffer(b, w, h, DRM_FORMAT_XRGB8888, 1, {w * 4}, {0});
    }

    Frame frame(uint32_t w, uint32_t h, uint32_t fourcc = DRM_FORMAT_XBGR8888)
    {
        Frame f{w, h, fourcc, 0, nullptr};
        // The output starts as 0x5A in every byte, a grey of (90, 90, 90) that the tests never
        // expect, so a pixel the writeback leaves out shows up as a mismatch.
        std::vector<uint8_t> fill(size_t{w} * h * 4, 0x5A);
        f.fb = framebuffer(fill, w, h, fourcc, 1, {w * 4}, {0});
        // framebuffer() has just appended the buffer, so it is the last in mems. The pointer is
        // copied out at once; it stays valid when mems grows, unlike a reference to the element.
        f.map = mems.back().map;
        return f;
    }

    // Commits the planes (and nothing else) with a writeback into `out`, and waits for it.
    // Planes not named are switched off. 0 or the commit's -errno.
    int show(const std::vector<Show> &ss, const Frame &out,
             const std::vector<std::pair<std::string, uint64_t>> &crtc_props = {})
    {
        drmModeAtomicReq *r = drmModeAtomicAlloc();
        // Every plane goes into the request, including those the test does not name, because a
        // plane left out would keep showing what an earlier commit put there.
        for (size_t i = 0; i < planes.size(); ++i) {
            const uint32_t p = planes[i];
            const Show *s = nullptr;
            for (const Show &x : ss)
                if (x.plane == static_cast<int>(i))
                    s = &x;
            // A plane is switched off by clearing both its framebuffer and its CRTC; the kernel
            // refuses a commit that has one without the other.
            drmModeAtomicAddProperty(r, p, prop(p, "FB_ID"), s ? s->fb : 0);
            drmModeAtomicAddProperty(r, p, prop(p, "CRTC_ID"), s ? crtc : 0);
            if (!s)
                continue;
            // The position is signed and travels in a 64-bit property value, so it is widened
            // through int64_t to keep its sign. zpos follows the plane index, so a higher index
            // lies on top.
            const std::pair<const char *, uint64_t> kv[] = {
                {"SRC_X", s->sx},
                {"SRC_Y", s->sy},
                {"SRC_W", s->sw},
                {"SRC_H", s->sh},
                {"CRTC_X", static_cast<uint64_t>(int64_t{s->x})},
                {"CRTC_Y", static_cast<uint64_t>(int64_t{s->y})},
                {"CRTC_W", s->w},
                {"CRTC_H", s->h},
                {"zpos", i}};
            for (auto &[n, v] : kv)
                drmModeAtomicAddProperty(r, p, prop(p, n), v);
            // What earlier commits set stays unless set again: back to the plain defaults.
            std::map<std::string, uint64_t> props = {
                {"rotation", DRM_MODE_ROTATE_0},
                {"alpha", 0xffff},
                {"pixel blend mode", entry(p, "pixel blend mode", "Pre-multiplied")}};
            // Not every plane has these stages, and prop() would fail the test for a missing name,
            // hence has(). The value 0 means no blob, which takes out a table or matrix left by an
            // earlier commit.
            for (const char *colour : {"PLANE_DEGAMMA_LUT", "PLANE_CTM", "PLANE_GAMMA_LUT"})
                if (has(p, colour))
                    props[colour] = 0;
            // Overriding in the map leaves one value for each name. COLOR_ENCODING and COLOR_RANGE
            // have no default above, so within a test they keep the value last set.
            for (auto &[n, v] : s->props)
                props[n] = v;
            for (auto &[n, v] : props)
                drmModeAtomicAddProperty(r, p, prop(p, n), v);
        }
        // These are not reset by later calls: a GAMMA_LUT passed once stays on the CRTC for the
        // following commits of the test.
        for (auto &[n, v] : crtc_props)
            drmModeAtomicAddProperty(r, crtc, prop(crtc, n), v);
        // The kernel stores a sync file descriptor through this pointer during the commit, so the
        // variable has to live until the commit returns.
        int32_t fence = -1;
        drmModeAtomicAddProperty(r, wb, prop(wb, "CRTC_ID"), crtc);
        drmModeAtomicAddProperty(r, wb, prop(wb, "WRITEBACK_FB_ID"), out.fb);
        drmModeAtomicAddProperty(r, wb, prop(wb, "WRITEBACK_OUT_FENCE_PTR"),
                                 reinterpret_cast<uint64_t>(&fence));
        const int ret = drmModeAtomicCommit(fd, r, 0, nullptr);
        drmModeAtomicFree(r);
        if (ret)
            return -errno;
        // The fence becomes readable when the writeback is complete; reading the output before
        // that could find old or partly written pixels. The wait ends after two seconds with a
        // test failure, and a refused commit returns above without waiting at all.
        pollfd pf{fence, POLLIN, 0};
        EXPECT_EQ(::poll(&pf, 1, 2000), 1) << "writeback fence";
        ::close(fence);
        return 0;
    }

    uint32_t blob(const void *data, size_t n)
    {
        uint32_t id = 0;
        EXPECT_EQ(drmModeCreatePropertyBlob(fd, data, n, &id), 0);
        return id;
    }

    int fd = -1;
    uint32_t crtc = 0, hdmi = 0, wb = 0;
    drmModeModeInfo mode{};
    // In the order the kernel lists them; Show::plane indexes this.
    std::vector<uint32_t> planes;
    std::vector<Memory> mems;
};

// The default board's colours of the rotation and scaling tests, 8 bits.
const Rgb kGreen{0, 255, 0}, kBlue{0, 124, 255}, kRed{255, 18, 0}, kWhite{255, 255, 255},
    kBlack{0, 0, 0};

// ---- fetch -----------------------------------------------------------------------------

TEST_F(Pipeline, EveryYuvFormatOfThePrimaryPlane)
{
    const uint32_t formats[] = {DRM_FORMAT_YUYV,        DRM_FORMAT_UYVY, DRM_FORMAT_XYUV8888,
                                DRM_FORMAT_XVYU2101010, DRM_FORMAT_NV12, DRM_FORMAT_YUV420,
                                DRM_FORMAT_P010,        DRM_FORMAT_X0L2, DRM_FORMAT_X0L0};
    // One output serves all rounds, since each commit writes the full 640 x 480 again.
    const Frame out = frame(640, 480);
    for (uint32_t f : formats)
        for (const char *table : {"601 limited", "709 full"}) {
            SCOPED_TRACE(testing::Message()
                         << std::string(reinterpret_cast<const char *>(&f), 4) << " " << table);
            const ref::Picture pic = ref::pattern(f, 64, 32);
            const ref::Packed packed = ref::pack(pic);
            Show s = shown(0, framebuffer(packed, pic), 64, 32, 8, 4, 64, 32);
            s.props = {{"COLOR_ENCODING", entry(planes[0], "COLOR_ENCODING",
                                                ref::encoding_of(table) ? "ITU-R BT.709 YCbCr"
                                                                        : "ITU-R BT.601 YCbCr")},
                       {"COLOR_RANGE",
                        entry(planes[0], "COLOR_RANGE",
                              ref::range_of(table) ? "YCbCr full range" : "YCbCr limited range")}};
            ASSERT_EQ(show({s}, out), 0);
            int bad = 0;
            // The 64 x 32 picture sits at (8, 4), and the area looked at is 80 x 40, which leaves
            // a border of 8 columns and 4 rows on each side. A fetch that spills past the picture
            // is caught there, as the border has to be black.
            for (uint32_t y = 0; y < 40; ++y)
                for (uint32_t x = 0; x < 80; ++x) {
                    Rgb want = kBlack;
                    if (x >= 8 && x < 72 && y >= 4 && y < 36) {
                        const auto c =
                            ref::expected(pic, ref::coefficients(table), x - 8, y - 4, 63);
                        // The reference works in 10 bits and the output has 8, so the two lowest
                        // bits are dropped: 1023 becomes 255 and 111 becomes 27.
                        want = {c[0] >> 2, c[1] >> 2, c[2] >> 2};
                    }
                    // Mismatches are counted and checked once, so that a wrong format gives one
                    // failure and not one for each pixel.
                    bad += out.at(x, y) != want;
                }
            EXPECT_EQ(bad, 0);
        }
}

TEST_F(Pipeline, EveryRgbFormatOfThePrimaryPlane)
{
    const Frame out = frame(640, 480);
    // The board's linear RGB set.
    const uint32_t listed[] = {
        DRM_FORMAT_ARGB8888,    DRM_FORMAT_XRGB8888,    DRM_FORMAT_ABGR8888,
        DRM_FORMAT_XBGR8888,    DRM_FORMAT_RGBA8888,    DRM_FORMAT_BGRA8888,
        DRM_FORMAT_ARGB2101010, DRM_FORMAT_ABGR2101010, DRM_FORMAT_RGBA1010102,
        DRM_FORMAT_BGRA1010102, DRM_FORMAT_RGB888,      DRM_FORMAT_BGR888,
        DRM_FORMAT_RGB565,      DRM_FORMAT_BGR565,      DRM_FORMAT_RGBA5551,
        DRM_FORMAT_ABGR1555};
    for (uint32_t f : listed) {
        const ref::RgbFields *fields = nullptr;
        for (const auto &r : ref::rgb_formats())
            if (r.fourcc == f)
                fields = &r;
        // A format in the list without a description of its channels stops the test here, before
        // the pointer is used.
        ASSERT_TRUE(fields);
        SCOPED_TRACE(std::string(reinterpret_cast<const char *>(&f), 4));
        // Channel c of pixel (x, y): a different value everywhere, within the channel's bits.
        const auto value = [&](uint32_t x, uint32_t y, int c) {
            // The modulus is two to the power of the channel's bits. Pixel (1, 0) has 7 + 3 = 10
            // in an 8-bit channel 0, and 7 + 101 + 3 = 111 in channel 1, which wraps to 15 when
            // that has 5 bits. A channel of no bits gives 0.
            const uint32_t max = (1u << fields->bits[c]) - 1;
            return (x * 7 + y * 13 + static_cast<uint32_t>(c) * 101 + 3) % (max + 1);
        };
        const uint32_t w = 48, h = 16;
        std::vector<uint8_t> bytes(size_t{w} * h * fields->bytes);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t word = 0;
                for (int c = 0; c < 4; ++c)
                    if (fields->bits[c])
                        word |= value(x, y, c) << fields->shift[c];
                // The packed word is stored lowest byte first, as DRM defines its formats, and
                // only as many bytes as a pixel has: two for RGB565, three for RGB888.
                for (unsigned k = 0; k < fields->bytes; ++k)
                    bytes[(size_t{y} * w + x) * fields->bytes + k] =
                        static_cast<uint8_t>(word >> (8 * k));
            }
        Show s =
            shown(0, framebuffer(bytes, w, h, f, 1, {w * fields->bytes}, {0}), w, h, 3, 2, w, h);
        // The alpha bits vary from pixel to pixel as well, and with this mode they have no part in
        // the blending, so the colour channels can be compared by themselves.
        s.props = {{"pixel blend mode", entry(planes[0], "pixel blend mode", "None")}};
        ASSERT_EQ(show({s}, out), 0);
        int bad = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                // Channels narrower or wider than 8 bits are brought to the output's 8 by the
                // reference before comparing. Alpha is left out, because the XBGR8888 output does
                // not carry it.
                const Rgb want{ref::written8(value(x, y, 0), fields->bits[0]),
                               ref::written8(value(x, y, 1), fields->bits[1]),
                               ref::written8(value(x, y, 2), fields->bits[2])};
                bad += out.at(x + 3, y + 2) != want;
            }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(Pipeline, TheReferenceConversionsWorkedValues)
{
    struct Row {
        const char *table;
        int y, u, v;
        Rgb want; // 8-bit writeback
    };
    const Row rows[] = {
        {"709 limited", 128, 128, 128, {131, 131, 131}}, // 130 widened and rounded up
        {"709 limited", 255, 128, 128, {255, 255, 255}},
        {"601 limited", 128, 0, 255, {255, 77, 0}},    // the tests' red
        {"601 limited", 128, 0, 0, {0, 255, 0}},       // green
        {"601 limited", 128, 255, 255, {255, 0, 255}}, // fuchsia
    };
    const Frame out = frame(640, 480);
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.table << " " << r.y << "," << r.u << "," << r.v);
        const ref::Picture pic = ref::solid(DRM_FORMAT_YUV420, 16, 16, r.y, r.u, r.v);
        Show s = shown(0, framebuffer(ref::pack(pic), pic), 16, 16, 0, 0, 16, 16);
        // Only the encoding is set, as every row is limited range; a row in full range would need
        // COLOR_RANGE set too.
        s.props = {{"COLOR_ENCODING", entry(planes[0], "COLOR_ENCODING",
                                            ref::encoding_of(r.table) ? "ITU-R BT.709 YCbCr"
                                                                      : "ITU-R BT.601 YCbCr")}};
        ASSERT_EQ(show({s}, out), 0);
        // One pixel is enough, because the whole 16 x 16 picture has a single colour, and (7, 7)
        // is well inside it.
        EXPECT_EQ(out.at(7, 7), r.want);
    }
}

// ---- transforms ------------------------------------------------------------------------

Rgb quadrant_colour(int q)
{
    return q == 0 ? kGreen : q == 1 ? kBlue : q == 2 ? kRed : kWhite;
}

Rgb quadrant_at(uint32_t x, uint32_t y)
{
    // The quadrant number is the column plus twice the row: (40, 10) gives 1, which is blue at the
    // top right, and (10, 40) gives 2, red at the bottom left.
    return quadrant_colour(int(x >= 32) + 2 * int(y >= 32));
}

// The 64 x 64 quadrant picture as an AFBC buffer of BG24 or AB24 (bytes R, G, B [, A]).
std::vector<uint8_t> afbc_quadrants(uint32_t fourcc, uint64_t modifier)
{
    simafbc::LinearImage img = simafbc::LinearImage::make(fourcc, 64, 64);
    const uint32_t bytes = fourcc == DRM_FORMAT_BGR888 ? 3 : 4;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const Rgb c = quadrant_at(x, y);
            uint8_t *p = &img.planes[0][y * img.pitch[0] + x * bytes];
            // The fourth byte, present for AB24 only, is full alpha, so the picture stays opaque
            // under the default pre-multiplied blending.
            for (uint32_t k = 0; k < bytes; ++k)
                p[k] = static_cast<uint8_t>(k < 3 ? c[k] : 255);
        }
    std::vector<uint8_t> out;
    EXPECT_EQ(simafbc::encode(img.view(), fourcc, modifier, {}, out), 0);
    return out;
}

void expect_quadrants(const Frame &out, uint32_t t)
{
    // Entry k of the result names the source quadrant that should appear at output position k,
    // with positions numbered as in quadrant_at(): bit 0 is the column, bit 1 the row.
    const auto from = ref::quadrants_after(t);
    for (uint32_t k = 0; k < 4; ++k) {
        int bad = 0;
        for (uint32_t y = (k >> 1) * 32; y < (k >> 1) * 32 + 32; ++y)
            for (uint32_t x = (k & 1) * 32; x < (k & 1) * 32 + 32; ++x)
                bad += out.at(x, y) != quadrant_colour(from[k]);
        EXPECT_EQ(bad, 0) << "transform " << t << ", position " << k;
    }
    // Both points lie just past the picture, to the right and below, so a transform that enlarged
    // or shifted it would colour them.
    EXPECT_EQ(out.at(64, 10), kBlack);
    EXPECT_EQ(out.at(10, 64), kBlack);
}

TEST_F(Pipeline, EveryTransformOfTheQuadrantPicture)
{
    const uint32_t linear = rgb_picture(64, 64, quadrant_at);
    // The AFBC picture (BG24, YUV transform, 16x16 superblocks) from the board's own codec.
    const uint64_t mod =
        DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_YTR);
    const uint32_t afbc = framebuffer(afbc_quadrants(DRM_FORMAT_BGR888, mod), 64, 64,
                                      DRM_FORMAT_BGR888, 1, {64 * 3}, {0}, mod);
    const Frame out = frame(640, 480);
    // The AFBC picture goes through plane 1 and the linear one through plane 0, each alone on
    // screen because show() switches off the other. The tiled picture has to work for all sixteen
    // transforms, the linear one for the even numbers only.
    for (uint32_t t = 0; t < 16; ++t) {
        Show s = shown(1, afbc, 64, 64, 0, 0, 64, 64);
        s.props = {{"rotation", ref::rotation_of(t)}};
        ASSERT_EQ(show({s}, out), 0) << "AFBC, transform " << t;
        expect_quadrants(out, t);
        Show l = shown(0, linear, 64, 64, 0, 0, 64, 64);
        l.props = {{"rotation", ref::rotation_of(t)}};
        if (t & 1) {
            // A quarter turn needs an AFBC buffer.
            EXPECT_EQ(show({l}, out), -EINVAL) << "linear, transform " << t;
            // The refused commit wrote nothing, so the output still holds the AFBC frame and there
            // is nothing to check for the linear picture.
            continue;
        }
        ASSERT_EQ(show({l}, out), 0) << "linear, transform " << t;
        expect_quadrants(out, t);
    }
}

TEST_F(Pipeline, TheSourceCropTestsAfbcPictureCroppedOnEverySide)
{
    // BG24 with YUV transform, 16x16 superblocks: sixteen headers pointing at 5-byte bodies
    // packed after them, the centre four fuchsia, the rest green (the source-crop tests'
    // literal image).
    const uint8_t green[5] = {0xff, 0xff, 0x27, 0x40, 0x00};
    const uint8_t fuchsia[5] = {0xff, 0xff, 0xe7, 0xdf, 0x3f};
    std::vector<uint8_t> bytes(1024 + 16 * 768, 0); // the whole buffer the layout needs
    // The headers take 16 x 16 = 256 bytes and the bodies follow in 5-byte steps, so body 5 starts
    // at 281. Each header begins with that offset as a 32-bit word, and the byte after it is set
    // to 5, the length of the body.
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t body = 256 + 5 * i;
        std::memcpy(&bytes[16 * i], &body, 4);
        bytes[16 * i + 4] = 5;
        // The picture is a grid of four by four superblocks; 5, 6, 9 and 10 are the middle two
        // columns of the middle two rows, which is pixels 16 to 47 each way.
        const bool centre = i == 5 || i == 6 || i == 9 || i == 10;
        std::memcpy(&bytes[body], centre ? fuchsia : green, 5);
    }
    const uint64_t mod =
        DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_YTR);
    const uint32_t fb = framebuffer(bytes, 64, 64, DRM_FORMAT_BGR888, 1, {64 * 3}, {0}, mod);
    const Frame out = frame(640, 480);
    // 14 off every side: 36 x 36 with the fuchsia square at (2, 2), shown 1:1.
    Show s = shown(1, fb, 36, 36, 0, 0, 36, 36);
    // The crop starts at 14, inside the first superblock, so the fetch cannot simply begin at a
    // block boundary. The fuchsia square from 16 to 47 therefore lands on 2 to 33, the range
    // tested below.
    s.sx = s.sy = 14 << 16;
    ASSERT_EQ(show({s}, out), 0);
    int bad = 0;
    for (uint32_t y = 0; y < 40; ++y)
        for (uint32_t x = 0; x < 40; ++x) {
            const bool in = x < 36 && y < 36, sq = x >= 2 && x < 34 && y >= 2 && y < 34;
            bad += out.at(x, y) != (!in ? kBlack : sq ? Rgb{255, 0, 255} : kGreen);
        }
    EXPECT_EQ(bad, 0);
}

// ---- scaling ---------------------------------------------------------------------------

TEST_F(Pipeline, ScalingEdgesOnEveryPlane)
{
    // NV12 green, 320 x 240, in a buffer whose pixels beyond the crop are another colour.
    ref::Picture pic = ref::picture(DRM_FORMAT_NV12, 336, 256);
    // Luma is 128 within the crop, columns 8 to 327 and rows 8 to 247, and 200 around it. Filter
    // taps that reach past the crop would pull the brighter border into the edge pixels.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 336; ++x)
            pic.y[y * 336 + x] = x >= 8 && x < 328 && y >= 8 && y < 248 ? 128 : 200;
    // Chroma has half the resolution each way, so the same crop is 4 to 163 by 4 to 123 here. With
    // luma 128, the zeros for U and V make the green of the worked values test.
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t k = 0; k < 168; ++k) {
            const bool in = k >= 4 && k < 164 && y >= 4 && y < 124;
            pic.u[y * 168 + k] = in ? 0 : 200;
            pic.v[y * 168 + k] = in ? 0 : 60;
        }
    const uint32_t fb = framebuffer(ref::pack(pic), pic);
    const Frame out = frame(640, 480);
    struct Size {
        uint32_t w, h;
    };
    // One enlargement and three reductions close to the limit in different ways: 54 x 40 shrinks
    // 5.93 times across and exactly 6 times down, while 320 x 41 keeps its width and shrinks only
    // the height, by 5.85.
    const Size sizes[] = {{400, 300}, {160, 100}, {54, 40}, {320, 41}};
    for (size_t p = 0; p < planes.size(); ++p)
        for (const Size &z : sizes) {
            drmModePlane *pl = drmModeGetPlane(fd, planes[p]);
            // Bit 0 stands for the first CRTC, the one SetUp() turned on. A plane that cannot
            // reach it would make the commit fail, so it is passed over.
            const bool on_crtc0 = pl->possible_crtcs & 1;
            drmModeFreePlane(pl);
            if (!on_crtc0) // CRTC 1's primary plane
                continue;
            SCOPED_TRACE(testing::Message() << "plane " << p << " " << z.w << "x" << z.h);
            Show s = shown(static_cast<int>(p), fb, 320, 240, 30, 20, z.w, z.h);
            s.sx = s.sy = 8 << 16;
            ASSERT_EQ(show({s}, out), 0);
            // The last column and row inside the destination: a width of 400 at x 30 ends at 429.
            // The checks below take the corners and the centre, then points one pixel outside.
            const uint32_t r = 30 + z.w - 1, b = 20 + z.h - 1;
            for (auto [x, y] : {std::pair{30u, 20u}, std::pair{r, 20u}, std::pair{30u, b},
                                std::pair{r, b}, std::pair{30 + z.w / 2, 20 + z.h / 2}})
                EXPECT_EQ(out.at(x, y), kGreen) << "inside at " << x << "," << y;
            for (auto [x, y] :
                 {std::pair{29u, 19u}, std::pair{r + 1, 19u}, std::pair{29u, b + 1},
                  std::pair{r + 1, b + 1}, std::pair{30u, b + 1}, std::pair{r + 1, 20u}})
                EXPECT_EQ(out.at(x, y), kBlack) << "outside at " << x << "," << y;
        }
    // Beyond the scalers' sixfold reduction the commit is refused.
    Show s = shown(1, fb, 320, 240, 0, 0, 53, 40);
    // 320 pixels into 53 is a reduction of about 6.04, just over the limit, whereas the 54 used
    // above is still accepted.
    EXPECT_EQ(show({s}, out), -ERANGE);
}

TEST_F(Pipeline, AFractionalSourceIsSampledBetweenPixels)
{
    // Columns alternate 0 and 200 in red; half a pixel in, every output is their mean.
    const uint32_t fb = rgb_picture(64, 8, [](uint32_t x, uint32_t) {
        return Rgb{x % 2 ? 200 : 0, 0, 0};
    });
    const Frame out = frame(640, 480, DRM_FORMAT_ABGR2101010);
    Show s = shown(1, fb, 32, 8, 0, 0, 32, 8);
    // 0x8000 is one half in 16.16, so each output pixel falls midway between two columns and
    // weighs both equally: (0 + 200) / 2 = 100. The picture is 64 wide while 32 columns are shown,
    // so the last pixel still has a right-hand neighbour.
    s.sx = 0x8000;
    ASSERT_EQ(show({s}, out), 0);
    // The mean of 100 out of 255 is 401 on the output's 10-bit scale.
    for (uint32_t x = 0; x < 32; ++x)
        EXPECT_EQ(out.at(x, 4)[0], static_cast<int>(std::lround(100 / 255.0 * 1023))) << x;
}

// ---- colour stages ---------------------------------------------------------------------

TEST_F(Pipeline, PlaneDegammaMatrixAndGammaThenTheCrtcsGamma)
{
    // Plane 1 has all three; a YU12 red of the scaling tests through the SMPTE 170M degamma
    // is the reference's (1022, 111, 0), written back as (255, 27, 0).
    const ref::Picture pic = ref::solid(DRM_FORMAT_YUV420, 32, 32, 128, 0, 255);
    const uint32_t fb = framebuffer(ref::pack(pic), pic);
    const auto degamma = ref::smpte170m_degamma(1024);
    const uint32_t degamma_blob = blob(degamma.data(), degamma.size() * sizeof(drm_color_lut));
    const Frame out = frame(640, 480, DRM_FORMAT_ABGR2101010);
    Show s = shown(1, fb, 32, 32, 0, 0, 32, 32);
    s.props = {{"PLANE_DEGAMMA_LUT", degamma_blob}};
    ASSERT_EQ(show({s}, out), 0);
    // The table is indexed with the 10-bit colour before degamma. The worked values test has this
    // red as (255, 77, 0) in 8 bits; green 77 is 308 in 10 bits, and red is at full scale, 1023.
    // Blue is 0 and stays there.
    const Rgb lin{static_cast<int>(ref::extract(degamma[1023].red, 10)),
                  static_cast<int>(ref::extract(degamma[308].red, 10)), 0};
    // Checks the reference against its known numbers first, so that a wrong reference table is not
    // mistaken for a wrong board.
    EXPECT_EQ(lin, (Rgb{1022, 111, 0}));
    EXPECT_EQ(out.at(16, 16), lin);

    // Then red and blue swapped by the matrix, and every channel inverted by the gamma.
    std::array<uint64_t, 12> m{};
    // The first nine entries are a 3 x 3 matrix by rows: entry 2 takes red from blue, entry 6
    // takes blue from red, and entry 4 keeps green. The last three stay zero.
    m[2] = m[6] = ref::s31_32(1.0);
    m[4] = ref::s31_32(1.0);
    std::vector<drm_color_lut> invert(1024);
    for (uint16_t i = 0; i < 1024; ++i) {
        // LUT entries are 16 bits wide, so the 10-bit result is moved to the top by the factor 64:
        // index 0 gives 65472 and index 1023 gives 0.
        const auto v = static_cast<uint16_t>((1023 - i) * 64);
        invert[i] = {v, v, v, 0};
    }
    s.props.emplace_back("PLANE_CTM", blob(m.data(), 96));
    s.props.emplace_back("PLANE_GAMMA_LUT",
                         blob(invert.data(), invert.size() * sizeof(drm_color_lut)));
    ASSERT_EQ(show({s}, out), 0);
    // The degamma table from the first commit is still in s.props, so all three stages run in
    // order: (1022, 111, 0) swapped is (0, 111, 1022), and inverted (1023, 912, 1).
    EXPECT_EQ(out.at(16, 16), (Rgb{1023 - lin[2], 1023 - lin[1], 1023 - lin[0]}));

    // The CRTC's gamma after blending: half of plane 1 over the black background, squared.
    std::vector<drm_color_lut> square(1024);
    for (uint32_t i = 0; i < 1024; ++i) {
        const auto v = static_cast<uint16_t>(std::lround(65535.0 * (i / 1023.0) * (i / 1023.0)));
        square[i] = {v, v, v, 0};
    }
    const uint32_t white = rgb_picture(32, 32, [](uint32_t, uint32_t) { return kWhite; });
    Show h = shown(1, white, 32, 32, 0, 0, 32, 32);
    h.props = {{"alpha", 0x8000},
               {"pixel blend mode", entry(planes[1], "pixel blend mode", "None")}};
    ASSERT_EQ(
        show({h}, out, {{"GAMMA_LUT", blob(square.data(), square.size() * sizeof(drm_color_lut))}}),
        0);
    // The blended level picks the table entry: 0x8000 of 65535 is a hair over one half, which on
    // the 10-bit scale rounds to 512. Squaring makes that about a quarter of full brightness.
    const auto half = static_cast<size_t>(std::lround(0x8000 / 65535.0 * 1023));
    const int sq = static_cast<int>(ref::extract(square[half].red, 10));
    EXPECT_EQ(out.at(5, 5), (Rgb{sq, sq, sq}));
    // The curve maps 0 to 0, so the empty part of the screen has to stay black.
    EXPECT_EQ(out.at(100, 100), kBlack); // the background through the same curve
    // A LUT of another size than GAMMA_LUT_SIZE is refused.
    EXPECT_EQ(show({h}, out, {{"GAMMA_LUT", blob(square.data(), 512 * sizeof(drm_color_lut))}}),
              -EINVAL);
}

// ---- writeback -------------------------------------------------------------------------

TEST_F(Pipeline, WritebackScaledInEveryListedFormat)
{
    const uint32_t quad = rgb_picture(640, 480, [](uint32_t x, uint32_t y) {
        return quadrant_colour(int(x >= 320) + 2 * int(y >= 240));
    });
    // The formats the connector lists.
    drmModeObjectProperties *p = drmModeObjectGetProperties(fd, wb, DRM_MODE_OBJECT_CONNECTOR);
    uint64_t formats_blob = 0;
    // The connector's property is a blob id, and the blob is an array of 32-bit format codes,
    // hence the division by 4 below. Reading the list from the board makes the test follow what it
    // offers.
    for (uint32_t i = 0; i < p->count_props; ++i)
        if (p->props[i] == prop(wb, "WRITEBACK_PIXEL_FORMATS"))
            formats_blob = p->prop_values[i];
    drmModeFreeObjectProperties(p);
    drmModePropertyBlobRes *b = drmModeGetPropertyBlob(fd, static_cast<uint32_t>(formats_blob));
    ASSERT_TRUE(b);
    std::vector<uint32_t> formats(b->length / 4);
    std::memcpy(formats.data(), b->data, b->length);
    drmModeFreePropertyBlob(b);
    ASSERT_GE(formats.size(), 4u);
    for (uint32_t f : formats)
        for (auto [w, h] : {std::pair{320u, 240u}, std::pair{480u, 360u}, std::pair{640u, 480u}}) {
            SCOPED_TRACE(testing::Message() << std::string(reinterpret_cast<const char *>(&f), 4)
                                            << " " << w << "x" << h);
            // A new output for each round, because size and format change; the buffers add up
            // until TearDown().
            const Frame out = frame(w, h, f);
            ASSERT_EQ(show({shown(0, quad, 640, 480, 0, 0, 640, 480)}, out), 0);
            // Every pixel written: full alpha or zero padding, as the format has it.
            const bool ten = f == DRM_FORMAT_ABGR2101010;
            // Frame::at() and the alpha check know these five formats only. Another one in the
            // connector's list has to stop the test, as it would otherwise be read with the wrong
            // channel layout.
            ASSERT_TRUE(ten || f == DRM_FORMAT_XRGB8888 || f == DRM_FORMAT_XBGR8888 ||
                        f == DRM_FORMAT_ARGB8888 || f == DRM_FORMAT_ABGR8888);
            const bool alpha = f == DRM_FORMAT_ARGB8888 || f == DRM_FORMAT_ABGR8888 || ten;
            const uint32_t top = ten ? out.word(0, 0) >> 30 : out.word(0, 0) >> 24;
            int bad = 0;
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    // The 10-bit format has 2 alpha bits and the others have 8 bits of alpha or
                    // padding. A pixel left at the 0x5A fill reads as 1 or 90, which matches none
                    // of the expected values 3, 255 and 0, so it is counted.
                    const uint32_t t = ten ? out.word(x, y) >> 30 : out.word(x, y) >> 24;
                    bad += t != (alpha ? (ten ? 3u : 255u) : 0u);
                }
            EXPECT_EQ(bad, 0) << "alpha or padding, first " << top;
            // Away from the quadrants' edges, where the scaler mixes them, colours are exact.
            for (int q = 0; q < 4; ++q) {
                // Four pixels are left out on every side of a quadrant: at 320 x 240, quadrant 1
                // is compared from column 164 to 315 and from row 4 to 115.
                const uint32_t x0 = (q & 1) * w / 2 + 4, y0 = (q >> 1) * h / 2 + 4;
                Rgb want = quadrant_colour(q);
                if (ten)
                    for (int &c : want)
                        c = static_cast<int>(std::lround(c * 1023 / 255.0));
                int wrong = 0;
                for (uint32_t y = y0; y < y0 + h / 2 - 8; ++y)
                    for (uint32_t x = x0; x < x0 + w / 2 - 8; ++x)
                        wrong += out.at(x, y) != want;
                EXPECT_EQ(wrong, 0) << "quadrant " << q;
            }
        }
}

// ---- knobs -----------------------------------------------------------------------------

TEST_F(Pipeline, EachPipelineKnobChangesWhatItNames)
{
    const uint32_t linear = rgb_picture(64, 64, quadrant_at);
    const uint64_t mod =
        DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_YTR);
    const uint32_t afbc = framebuffer(afbc_quadrants(DRM_FORMAT_ABGR8888, mod), 64, 64,
                                      DRM_FORMAT_ABGR8888, 1, {256}, {0}, mod);
    const ref::Picture red = ref::solid(DRM_FORMAT_YUV420, 32, 32, 128, 0, 255);
    const uint32_t red_fb = framebuffer(ref::pack(red), red);
    const auto degamma = ref::smpte170m_degamma(1024);
    const uint32_t degamma_blob = blob(degamma.data(), degamma.size() * sizeof(drm_color_lut));

    // A knob, a scene that depends on it, and one pixel whose colour tells whether the fault is
    // on. The scene is a function because the loop builds it anew for each of its three commits.
    struct Row {
        const char *knob;
        std::function<Show()> scene;
        uint32_t x, y;
        Rgb right; // with the knob at 0
    };
    const Row rows[] = {
        {"rotate_clockwise",
         [&] {
             // DRM rotations run counter-clockwise, so the top right quadrant, blue, comes to the
             // top left. Turned the other way, the bottom left one, red, would be there.
             Show s = shown(1, afbc, 64, 64, 0, 0, 64, 64);
             s.props = {{"rotation", DRM_MODE_ROTATE_90}};
             return s;
         },
         5, 5, kBlue},
        {"ignore_src_x",
         [&] {
             Show s = shown(1, linear, 32, 64, 0, 0, 32, 64);
             // The crop starts at column 32, so its top left is the blue quadrant; with the offset
             // ignored it would be the green one.
             s.sx = 32 << 16;
             return s;
         },
         5, 5, kBlue},
        {"bleed_past_destination", [&] { return shown(1, linear, 64, 64, 30, 20, 128, 100); }, 29,
         19, kBlack},
        {"skip_degamma",
         [&] {
             Show s = shown(1, red_fb, 32, 32, 0, 0, 32, 32);
             // With the table skipped, green would keep its value of about 77 and not drop to 27.
             s.props = {{"PLANE_DEGAMMA_LUT", degamma_blob}};
             return s;
         },
         5, 5, (Rgb{255, 27, 0})},
        {"grey_background", [&] { return shown(1, linear, 64, 64, 0, 0, 64, 64); }, 100, 100,
         kBlack},
    };
    const Frame out = frame(640, 480);
    // Each knob is seen at 0, then 1, then 0 again. The last step shows that the fault leaves
    // nothing behind, and it matters for the next row too, since the knobs belong to the board and
    // keep their value between commits.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.knob);
        ASSERT_EQ(show({r.scene()}, out), 0);
        EXPECT_EQ(out.at(r.x, r.y), r.right);
        ASSERT_TRUE(knob(r.knob, "1"));
        ASSERT_EQ(show({r.scene()}, out), 0);
        // Only a difference is asked for: the test pins down which pixel the fault touches, not
        // the wrong colour it produces.
        EXPECT_NE(out.at(r.x, r.y), r.right);
        ASSERT_TRUE(knob(r.knob, "0"));
        ASSERT_EQ(show({r.scene()}, out), 0);
        EXPECT_EQ(out.at(r.x, r.y), r.right);
    }
    // A value other than 0 or 1 is refused, which reaches the test through the result of knob().
    EXPECT_FALSE(knob("skip_degamma", "2"));
}

} // namespace
