// Seeded scenes over the composer's paths (every fetch kind, AFBC, fractional crops,
// up- and downscaling, reflections and turns, blend modes, plane and CRTC colour stages,
// the faults, frames large enough to be split over the workers, writeback scaling), each
// frame's bytes compared with the digest it had when the table was recorded: a change of
// the composer's inner working must leave every pixel as it was.
#include "compose.h"
#include "frames.h"
#include "pixel_reference.h"

#include <drm_fourcc.h>
#include <gtest/gtest.h>
#include <simafbc/afbc.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace simdrm
{
namespace
{

namespace ref = reference;

// Builds random but repeatable scenes, composes them and compares a 64-bit FNV-1a digest of the
// result with a recorded one. Maker draws a scene from one seeded generator, digest sends it down
// one of three composer paths, and the tests compare. Because the draws share that generator,
// adding, removing or reordering one changes what follows it and makes recorded digests useless.
// Layers point into buffers owned by their Scene, which must outlive the composing. A last test
// does the same for two ready-made full-HD scenes.
uint64_t fnv1a(const uint8_t *p, size_t n, uint64_t h = 0xcbf29ce484222325ull)
{
    // The byte is mixed in before the multiplication, which wraps modulo 2^64. Passing an earlier
    // digest as h continues it over more data, and n of 0 returns h unchanged.
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// Chosen by index, so the order and length of this list are part of what the digests record.
// Entries need an rgb_layout, since rgb() dereferences it unchecked.
constexpr uint32_t kRgb[] = {DRM_FORMAT_XRGB8888,    DRM_FORMAT_ARGB8888,    DRM_FORMAT_ABGR8888,
                             DRM_FORMAT_RGBA8888,    DRM_FORMAT_BGRX8888,    DRM_FORMAT_RGB888,
                             DRM_FORMAT_BGR888,      DRM_FORMAT_RGB565,      DRM_FORMAT_ARGB1555,
                             DRM_FORMAT_RGBA5551,    DRM_FORMAT_ARGB2101010, DRM_FORMAT_ABGR2101010,
                             DRM_FORMAT_BGRA1010102, DRM_FORMAT_RGB332,      DRM_FORMAT_R8};
// Also chosen by index. The samples come from the reference code, so a format added here must be
// one that ref::picture and ref::pack can handle.
constexpr uint32_t kYuv[] = {
    DRM_FORMAT_NV12, DRM_FORMAT_NV16,     DRM_FORMAT_YUV420,      DRM_FORMAT_YUYV, DRM_FORMAT_UYVY,
    DRM_FORMAT_P010, DRM_FORMAT_XYUV8888, DRM_FORMAT_XVYU2101010, DRM_FORMAT_X0L2, DRM_FORMAT_X0L0};
struct AfbcKind {
    // fourcc is what the encoder and the layer are given; linear is the format of the picture
    // before encoding. They differ for the 4:2:0 entries, where YUV420_8BIT is filled from an NV12
    // picture.
    uint32_t fourcc, linear;
    uint64_t modifier;
};
// Common base of the entries with 16x16 blocks; the 32x8 entry spells out its own modifier.
constexpr uint64_t kAfbc16 = simafbc::kModAfbc | simafbc::kBlock16x16;
const AfbcKind kAfbc[] = {
    {DRM_FORMAT_ABGR8888, DRM_FORMAT_ABGR8888, kAfbc16 | simafbc::kYtr | simafbc::kSparse},
    {DRM_FORMAT_BGR888, DRM_FORMAT_BGR888, kAfbc16 | simafbc::kYtr | simafbc::kSplit},
    {DRM_FORMAT_BGR565, DRM_FORMAT_BGR565, kAfbc16 | simafbc::kYtr | simafbc::kTiled},
    {DRM_FORMAT_ABGR2101010, DRM_FORMAT_ABGR2101010,
     simafbc::kModAfbc | simafbc::kBlock32x8 | simafbc::kYtr},
    {DRM_FORMAT_YUYV, DRM_FORMAT_YUYV, kAfbc16},
    {DRM_FORMAT_YUV420_8BIT, DRM_FORMAT_NV12, kAfbc16 | simafbc::kSparse},
    {DRM_FORMAT_YUV420_10BIT, DRM_FORMAT_P010, kAfbc16},
    {DRM_FORMAT_XVYU2101010, DRM_FORMAT_XVYU2101010, kAfbc16 | simafbc::kTiled},
};

// A scene and the memory its layers point into.
struct Scene {
    // Each buffer has its own heap object, so adding buffers or moving the Scene leaves both the
    // references from Maker::bytes and the layers' pixel pointers valid.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
    std::vector<Layer> layers;
    FrameSettings settings;
    uint32_t width = 0, height = 0;
    // Describes the output image of paths 0 and 1. Path 2 returns a Frame of the scene's size and
    // ignores these.
    uint32_t out_w = 0, out_h = 0, out_fourcc = DRM_FORMAT_XRGB8888;
    int path = 0; // 0 compose_into, 1 compose_scaled, 2 compose (the frame)
};

// Draws scenes from a seed. The helpers append their buffers to the scene being built, so they are
// of use only until make() hands it over.
class Maker
{
  public:
    explicit Maker(uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap. The mapping from generator output
    // to a range belongs to the standard library, so the digests depend on it too.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    // Both ends are included and b must not be below a: range(4, 90) has 87 possible results.
    uint32_t range(uint32_t a, uint32_t b) { return a + pick(b - a + 1); }
    // True about once in the given number of calls; chance(1) is always true.
    bool chance(uint32_t in) { return pick(in) == 0; }

    // Appends a buffer of n noise bytes to the scene, at one generator draw per byte. With n of 0
    // it draws nothing and gives an empty buffer for the caller to fill.
    std::vector<uint8_t> &bytes(size_t n)
    {
        auto v = std::make_unique<std::vector<uint8_t>>(n);
        for (auto &b : *v)
            b = static_cast<uint8_t>(rng_() >> 13);
        scene.memory.push_back(std::move(v));
        return *scene.memory.back();
    }

    ImageView rgb(uint32_t fourcc, uint32_t w, uint32_t h)
    {
        // Adds 0, 4 or 8 spare bytes per row, so code that takes the pitch to be width times pixel
        // size changes the digest. A row of 100 four-byte pixels takes 400, 404 or 408 bytes.
        const uint32_t pitch = w * rgb_layout(fourcc)->bytes + 4 * pick(3);
        return {bytes(size_t{pitch} * h).data(), pitch, w, h, fourcc};
    }
    // Draws samples per component and lets the reference packer arrange them, so the byte layout
    // does not come from the composer under test.
    ImageView yuv(uint32_t fourcc, uint32_t w, uint32_t h)
    {
        ref::Picture p = ref::picture(fourcc, w, h);
        // The largest sample at this depth: 255 for 8 bits, 1023 for 10.
        const int max = (1 << p.depth) - 1;
        for (auto *c : {&p.y, &p.u, &p.v})
            for (int &v : *c)
                v = static_cast<int>(pick(static_cast<uint32_t>(max) + 1));
        const ref::Packed packed = ref::pack(p);
        // The assignment replaces the vector's storage, so pointers into it may be taken only
        // afterwards.
        std::vector<uint8_t> &mem = bytes(0);
        mem = packed.bytes;
        ImageView v{mem.data() + packed.offset[0], packed.pitch[0], w, h, fourcc};
        // Plane 0 is already in the view, so plane i goes to chroma slot i - 1. Packed formats
        // with a single plane skip the loop.
        for (uint32_t i = 1; i < packed.planes; ++i) {
            v.chroma[i - 1] = mem.data() + packed.offset[i];
            v.chroma_pitch[i - 1] = packed.pitch[i];
        }
        return v;
    }
    // Fills a linear picture with noise and encodes it. The view returned covers the aligned size,
    // which can exceed w by h; layer() still crops within w and h, so the added border stays
    // outside the whole-pixel crop.
    ImageView afbc(const AfbcKind &k, uint32_t w, uint32_t h)
    {
        simafbc::LinearImage pic = simafbc::LinearImage::make(k.linear, w, h);
        for (auto &plane : pic.planes)
            for (auto &b : plane)
                b = static_cast<uint8_t>(rng_() >> 13);
        // P010 keeps its ten bits at the top of a little-endian 16-bit word. The low byte comes
        // first and has two valid bits, so 0xFF becomes 0xC0 and the samples hold nothing a 10-bit
        // encoding would lose.
        if (k.linear == DRM_FORMAT_P010)
            for (auto &plane : pic.planes)
                for (size_t i = 0; i < plane.size(); i += 2)
                    plane[i] &= 0xC0;
        simafbc::Layout layout;
        EXPECT_EQ(simafbc::compute_layout(k.fourcc, k.modifier, {w, h, {}}, layout), 0);
        std::vector<uint8_t> &mem = bytes(0);
        // The last two numbers are the excess of the aligned size over the picture: a width of 100
        // aligned to 112 gives 12.
        EXPECT_EQ(simafbc::encode(pic.view(), k.fourcc, k.modifier,
                                  {0, 0, layout.aligned_width - w, layout.aligned_height - h}, mem),
                  0);
        // The pitch is 0 because compressed data has no rows to step through; the modifier and
        // byte size set below describe it instead.
        ImageView v{mem.data(), 0, layout.aligned_width, layout.aligned_height, k.fourcc};
        v.modifier = k.modifier;
        v.size = mem.size();
        return v;
    }
    // Makes a table that rises on average but jitters. With n = 3, entry 1 starts at 65535 / 2 / 2
    // = 16383 and gains up to 32767. The max() keeps a single-entry table from dividing by zero.
    std::vector<uint8_t> lut_blob(uint32_t n)
    {
        std::vector<drm_color_lut> e(n);
        for (uint32_t i = 0; i < n; ++i) {
            const auto v = static_cast<uint16_t>(
                std::min<uint32_t>(65535, i * 65535 / std::max(1u, n - 1) / 2 + pick(32768)));
            // Green falls while red rises and blue is flatter, so mixing up the channels changes
            // the picture.
            e[i] = {v, static_cast<uint16_t>(65535 - v), static_cast<uint16_t>(v / 2 + 1000), 0};
        }
        std::vector<uint8_t> b(n * sizeof(drm_color_lut));
        std::memcpy(b.data(), e.data(), b.size());
        return b;
    }
    // Nine 8-byte fixed-point coefficients. Those at 0, 4 and 8 form the diagonal and lie from 0.5
    // to 0.899; the others lie from -0.2 to 0.199, so colours mix mildly, with negative terms
    // among them.
    std::vector<uint8_t> matrix_blob()
    {
        std::vector<uint8_t> b(72);
        for (int i = 0; i < 9; ++i) {
            const double v =
                (i % 4 == 0 ? 0.7 : 0.0) + (static_cast<double>(pick(400)) - 200) / 1000;
            const uint64_t w = ref::s31_32(v);
            std::memcpy(&b[8 * static_cast<size_t>(i)], &w, 8);
        }
        return b;
    }

    // Draws one layer for a frame of fw by fh. The buffer and crop come first, since the output
    // size is derived from the crop and the rotation.
    Layer layer(uint32_t fw, uint32_t fh, uint32_t id)
    {
        Layer l;
        const uint32_t kind = pick(3);
        // Even sizes, 8 to 180 by 8 to 140, leave whole chroma samples in formats that halve them.
        const uint32_t w = 2 * range(4, 90), h = 2 * range(4, 70);
        uint32_t fourcc = 0;
        if (kind == 0) {
            fourcc = kRgb[pick(std::size(kRgb))];
            l.src = rgb(fourcc, w, h);
        } else if (kind == 1) {
            fourcc = kYuv[pick(std::size(kYuv))];
            l.src = yuv(fourcc, w, h);
        } else {
            const AfbcKind &k = kAfbc[pick(std::size(kAfbc))];
            // The linear format stands in for the compressed one, so the subsampling and YUV
            // checks below work on a format they can describe.
            fourcc = k.linear;
            l.src = afbc(k, w, h);
        }
        const Subsampling sub = subsampling(fourcc);
        // A crop on the chroma grid; RGB crops may have fractions.
        l.src_x = range(0, w / 2) / sub.h * sub.h;
        l.src_y = range(0, h / 2) / sub.v * sub.v;
        // Rounds down to the chroma step but never below one step: with a step of 2, a drawn 35
        // becomes 34.
        l.src_w = std::max(sub.h, range(2, w - l.src_x) / sub.h * sub.h);
        l.src_h = std::max(sub.v, range(2, h - l.src_y) / sub.v * sub.v);
        if (kind == 0 && chance(3)) {
            l.src_x_frac = pick(65536);
            l.src_y_frac = pick(65536);
            // Fractions are in 1/65536 pixel. The crop gives up a whole pixel in return, so a
            // width of 10 becomes 9 and a fraction, never more than was drawn.
            if (l.src_w > 2)
                l.src_w_frac = pick(65536), --l.src_w;
            if (l.src_h > 2)
                l.src_h_frac = pick(65536), --l.src_h;
        }
        const uint32_t rot[] = {DRM_MODE_ROTATE_0, DRM_MODE_ROTATE_90, DRM_MODE_ROTATE_180,
                                DRM_MODE_ROTATE_270};
        // Exactly one rotation bit plus up to two reflections.
        l.rotation = rot[pick(4)] | (chance(3) ? DRM_MODE_REFLECT_X : 0) |
                     (chance(3) ? DRM_MODE_REFLECT_Y : 0);
        // Resets a third of the layers to upright, so that the plain path is well covered too.
        if (chance(3))
            l.rotation = DRM_MODE_ROTATE_0;
        const bool quarter = l.rotation & (DRM_MODE_ROTATE_90 | DRM_MODE_ROTATE_270);
        // A quarter turn swaps the sides: a 40x20 crop is 20x40 on screen. Source fractions are
        // left out here, so a fractional crop can be slightly scaled even in the first case below.
        const uint32_t ow = quarter ? l.src_h : l.src_w, oh = quarter ? l.src_w : l.src_h;
        switch (pick(4)) {
        case 0: // unscaled
            l.crtc_w = ow;
            l.crtc_h = oh;
            break;
        case 1: // up
            // Scales by 1.0 to 3.0 in tenths, plus up to two pixels to reach uneven ratios: 40 at
            // 25 tenths gives 100 to 102.
            l.crtc_w = ow * range(10, 30) / 10 + pick(3);
            l.crtc_h = oh * range(10, 30) / 10 + pick(3);
            break;
        case 2: // down
            // Scales by 0.4 to 1.0. A side of 2 at 4 tenths would round to 0, hence the lower
            // bound of one pixel.
            l.crtc_w = std::max(1u, ow * range(4, 10) / 10);
            l.crtc_h = std::max(1u, oh * range(4, 10) / 10);
            break;
        default: // anything
            l.crtc_w = range(1, fw);
            l.crtc_h = range(1, fh);
            break;
        }
        // Runs from -30 to fw + 10, so layers are cut at either edge and some lie wholly outside
        // the frame.
        l.crtc_x = static_cast<int32_t>(range(0, fw + 40)) - 30;
        l.crtc_y = static_cast<int32_t>(range(0, fh + 40)) - 30;
        l.alpha = chance(2) ? 0xffff : static_cast<uint16_t>(pick(65536));
        l.blend = pick(3);
        // Four values for up to four layers, so equal zpos values occur and the order among them
        // is part of the digest.
        l.zpos = pick(4);
        l.plane_id = id;
        // An AFBC layer may hold RGB or YUV, so its linear format decides. RGB layers keep the
        // default encoding and range and draw nothing here.
        if (kind == 1 || (kind == 2 && yuv_layout(fourcc))) {
            l.colour.encoding = pick(3);
            l.colour.range = pick(2);
        }
        // The three stages are drawn independently, so they occur alone and in combination.
        if (chance(4)) {
            auto d = lut_blob(range(2, 40));
            l.colour.stages.degamma = make_lut(d);
        }
        if (chance(4))
            l.colour.stages.matrix = make_matrix(matrix_blob());
        if (chance(4)) {
            auto g = lut_blob(1024);
            l.colour.stages.gamma = make_lut(g);
        }
        return l;
    }

    // Builds a whole scene and gives it away. Large scenes get layers that cover at least half the
    // frame in each direction before clipping.
    Scene make(bool large)
    {
        scene = Scene{};
        scene.width = large ? range(1000, 1920) : range(16, 300);
        scene.height = large ? range(500, 1080) : range(8, 220);
        const uint32_t n = range(1, 4);
        for (uint32_t i = 0; i < n; ++i) {
            Layer l = layer(scene.width, scene.height, i + 1);
            // layer() has already made its draws, so this overrides the placement without
            // disturbing the source. Division truncates toward zero: -30 becomes -7.
            if (large) { // big enough to reach across the bands
                l.crtc_x /= 4;
                l.crtc_y /= 4;
                l.crtc_w = range(scene.width / 2, scene.width);
                l.crtc_h = range(scene.height / 2, scene.height);
            }
            scene.layers.push_back(l);
        }
        if (chance(4))
            scene.settings.crtc.gamma = make_lut(lut_blob(range(2, 1024)));
        if (chance(5))
            scene.settings.crtc.matrix = make_matrix(matrix_blob());
        if (chance(5)) {
            Faults &f = scene.settings.faults;
            f.rotate_clockwise = chance(2);
            f.ignore_src_x = chance(2);
            f.bleed = chance(2);
            f.skip_degamma = chance(2);
        }
        const uint32_t outs[] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ABGR2101010, DRM_FORMAT_RGB565,
                                 DRM_FORMAT_BGR888};
        scene.out_fourcc = outs[pick(4)];
        scene.path = static_cast<int>(pick(3));
        // The scaled path shrinks or keeps the size: a width of 300 gives 101 to 300. The other
        // paths use the scene's own size.
        scene.out_w = scene.path == 1 ? range(scene.width / 3 + 1, scene.width) : scene.width;
        scene.out_h = scene.path == 1 ? range(scene.height / 3 + 1, scene.height) : scene.height;
        // The move is required: scene is a member, so a plain return would copy it, and its
        // unique_ptrs cannot be copied.
        return std::move(scene);
    }

  private:
    std::mt19937 rng_;
    Scene scene;
};

// The digest of a scene's frame: its written bytes, or its working-precision pixels.
uint64_t digest(Scene &s)
{
    // This path hashes the 16-bit channels before any output format rounds them, so it notices
    // differences the other two may hide.
    if (s.path == 2) {
        Frame f;
        // A scene the composer turns down digests to 0, which the table can hold as an expected
        // result.
        if (!compose(s.width, s.height, s.layers, f, s.settings))
            return 0;
        return fnv1a(reinterpret_cast<const uint8_t *>(f.pixels.data()),
                     f.pixels.size() * sizeof(Rgba16));
    }
    const uint32_t bpp = rgb_layout(s.out_fourcc)->bytes;
    // A known fill makes pixels the composer leaves unwritten part of a repeatable digest.
    std::vector<uint8_t> out(size_t{s.out_w} * s.out_h * bpp, 0x5A);
    const ImageView v{out.data(), s.out_w * bpp, s.out_w, s.out_h, s.out_fourcc};
    // compose_scaled needs the scene size as well as the output view; compose_into takes its size
    // from the view alone.
    const bool ok = s.path == 1 ? compose_scaled(s.width, s.height, s.layers, v, s.settings)
                                : compose_into(s.layers, v, s.settings);
    return ok ? fnv1a(out.data(), out.size()) : 0;
}

// Recorded from the composer as it was when the table was made (one per seed).
constexpr uint64_t kRecorded[] = {
    0x8654d5a1970e2f66ull, 0xfd0821a0513c92cdull, 0xd834745d13d8a6ceull, 0x7d38f333e4d84019ull,
    0x30d2c9cdeda5e8baull, 0xe557c2531cb7ec43ull, 0xfeb8db79474decdfull, 0x1e0378c963fe9119ull,
    0xb715a3c0251b1306ull, 0xee752a3df3f9c13aull, 0x91de171298d5c6f5ull, 0x7af25362860a4f61ull,
    0xe132828ca322eafcull, 0x357b4f6ad4973a04ull, 0xe64beae164490d88ull, 0x601015fc3a82328dull,
    0x6cc9fcfe1906eb74ull, 0xfe8008afc070141bull, 0x3d2125b5ee03a012ull, 0x194eff2cd2b8d6d4ull,
    0x6973ad9613035f68ull, 0xb5a4d2e53d1bec6eull, 0xa068b3d3ce7037feull, 0x5114e98401040e40ull,
    0xc302b26506e8c62dull, 0x70dc2c983ba95a4cull, 0xd6a250f4f80d3509ull, 0x280b7f4b23db4d87ull,
    0x615d4bb34c7a1325ull, 0xcecb425c93e283eeull, 0x0fdea69c3395bfb8ull, 0x1d6e9a8567e4808eull,
    0x182fa88b600434f4ull, 0x7d9cc8d6ac1d8ad6ull, 0xceaba85b781b190dull, 0x0f6ce77eda4c8e61ull,
    0xbbfa727d6067ca21ull, 0x3cbf8ddecf111b4bull, 0xc9d7371545ff81d5ull, 0x24f8f6d0265d2085ull,
    0x88fc715b7d884cd3ull, 0xbdd4fa2b6f821c1aull, 0x78063f18f6df3fd1ull, 0x411eaeca1ee9919full,
    0x79e5c3f48a698ff9ull, 0xd8909c431941e0b2ull, 0x9f24c679723efb8bull, 0x1c89e45674062c3aull,
    0x70737b4c70997fa6ull, 0x75cbfdfd78e1b2c7ull, 0x64e1fbfaaadbd173ull, 0x9e7333cbd982e172ull,
    0x73e4ad0a6d9d6154ull, 0x421e14607278ed50ull, 0x91c9d51e84d74f33ull, 0x0a1d976507e93895ull,
    0x9e26e90fe56e2e7dull, 0x0ef477ffa3f605d5ull, 0xd93ab7631763a42eull, 0x78aaa16b65e35591ull,
    0x9f376b88a14360b6ull, 0xc44c5e57defdaf13ull, 0x9387ae7d51684909ull, 0xcb69373220455283ull,
    0x41792b1051c1c6ccull, 0x7cd7dc7d22ba2d42ull, 0x484b87562e3ad060ull, 0x2c26cdefccad9aa5ull,
    0x30f880fc68b1d24aull, 0x32d348fd91fb4900ull, 0x7eb7375bc3a3bd1bull, 0x96d89d4033142437ull,
    0x16872cacc8053e17ull, 0x6866fc1331f50cb5ull, 0xe5ce258591b7e797ull, 0xe9c14de87bb7776dull,
    0x931269624612d154ull, 0xa31166af4ecd8d45ull, 0x3bc4b5ca4e3a475bull, 0x8de9764f7dfeaffbull,
    0x282fb41f5941ca0cull, 0xb4d77a037c2378f3ull, 0x12421634272f0f35ull, 0xd0997299d2dbf785ull,
    0xf49f9164aa2380ffull, 0xfc04bbbee159d7d5ull, 0x85dbd357aa7ada72ull, 0xf87b859957077f6eull,
    0xac249261afa99087ull, 0x0000000000000000ull, 0xeacc5ee3b53fdf08ull, 0xb56464ce886167e2ull,
    0x1459fc396105d9f8ull, 0x4848fcad04e58689ull, 0x01af3686df49ccc8ull, 0x1f31f9fbc3cd6a62ull,
};

// Runs the seeds in order and collects their digests, so that one run can show both which seeds
// differ and a full replacement table.
TEST(SeededFrames, EveryFrameKeepsItsRecordedPixels)
{
    // Matches the number of entries in kRecorded.
    constexpr uint32_t kSeeds = 96;
    std::string table;
    int differ = 0;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        Maker m(seed * 7919 + 1);
        // Seeds 15, 31, 47, 63, 79 and 95 make large scenes; the rest stay small to keep the test
        // quick.
        Scene s = m.make(seed % 16 == 15);
        const uint64_t got = digest(s);
        // The formatted line takes 27 characters and a terminator, so 40 is enough.
        char line[40];
        std::snprintf(line, sizeof line, "    0x%016" PRIx64 "ull,\n", got);
        table += line;
        // Seeds beyond the table expect 0. Raising kSeeds therefore makes the new seeds differ,
        // which prints the table with their digests.
        const uint64_t want = seed < std::size(kRecorded) ? kRecorded[seed] : 0;
        if (got != want)
            ++differ;
        EXPECT_EQ(got, want) << "seed " << seed << " (" << s.layers.size() << " layers, " << s.width
                             << "x" << s.height << ", path " << s.path << ")";
    }
    // Printed as initializer lines in seed order, and only when something differs.
    if (differ)
        std::printf("the digests of this composer:\n%s", table.c_str());
}

// The benchmark's full-HD frames, written back in XR24: split over many bands.
TEST(SeededFrames, TheBenchmarkFramesKeepTheirRecordedPixels)
{
    const std::pair<frames::Scene, uint64_t> cases[] = {
        {frames::scaled_yuv_and_afbc(), 0xb7f3bef05aa79becull},
        {frames::full_screen_rgb(), 0xe286181154fbdb25ull},
    };
    for (const auto &[scene, want] : cases) {
        // The same fill as in digest(), so unwritten pixels would change the result.
        std::vector<uint8_t> out(size_t{1920} * 1080 * 4, 0x5A);
        ASSERT_TRUE(
            compose_into(scene.layers, {out.data(), 1920 * 4, 1920, 1080, DRM_FORMAT_XRGB8888}));
        const uint64_t got = fnv1a(out.data(), out.size());
        // Shows the new digest in hex, in the form the table above uses.
        EXPECT_EQ(got, want) << std::hex << "0x" << got;
    }
}

} // namespace
} // namespace simdrm
