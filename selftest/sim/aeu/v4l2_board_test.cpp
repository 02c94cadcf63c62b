// The AEU's video device through the V4L2 uAPI: discovery, the ioctl sequences of the
// AEU tests and of the scene player's compression client, the checks each call makes,
// and jobs whose output is decoded with the board's decoder and compared with the
// source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <random>

#include "aeu_device.h"
#include "simafbc/afbc.h"

namespace
{

using namespace aeutest;

TEST(AeuDevice, FoundByNameWithItsDeviceFiles)
{
    const std::string e = find_entry();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(read_file("/sys/class/video4linux/" + e + "/name"), "zelvan-aeu\n");
    struct stat st {
    };
    ASSERT_EQ(::stat(("/dev/" + e).c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 81u);
    const std::string dev = "/sys/class/video4linux/" + e + "/device";
    EXPECT_EQ(::stat((dev + "/iommu_group").c_str(), &st), 0);
    EXPECT_EQ(word(dev + "/power/runtime_enabled"), "enabled");

    Dev d;
    ASSERT_GE(d.fd, 0);
    v4l2_capability cap{};
    ASSERT_EQ(d.call(VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(cap.card), "zelvan-aeu");
    // A single-planar memory-to-memory device, whose multi-planar formats the source queue
    // takes all the same (the products' multi-plane sources).
    EXPECT_EQ(cap.device_caps & (V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING),
              V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING);
    EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
    v4l2_fmtdesc fd{};
    fd.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    std::vector<uint32_t> listed;
    while (d.call(VIDIOC_ENUM_FMT, &fd) == 0) {
        listed.push_back(fd.pixelformat);
        ++fd.index;
    }
    EXPECT_THAT(listed, ::testing::IsSupersetOf({fc("AR24"), fc("UYVY"), fc("RG16"), fc("BA30")}));
    for (const char *f : {"NV12", "YU12", "P010"}) {
        v4l2_format t{};
        t.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
        t.fmt.pix_mp.pixelformat = fc(f);
        t.fmt.pix_mp.width = t.fmt.pix_mp.height = 32;
        EXPECT_EQ(d.call(VIDIOC_TRY_FMT, &t), 0) << f;
        EXPECT_EQ(t.fmt.pix_mp.pixelformat, fc(f)) << f;
    }
}

// A picture with every byte distinct enough to show misplaced rows or planes; pitch
// padding holds 0xee, which must never reach the output.
struct Source {
    uint32_t fourcc, w, h;
    std::vector<uint32_t> bpl, rows;
    std::vector<std::unique_ptr<DmaBuf>> bufs;
    simafbc::LinearImage image; // the same picture, tightly packed

    Source(uint32_t f, uint32_t width, uint32_t height, uint32_t pad) : fourcc(f), w(width), h(height)
    {
        image = simafbc::LinearImage::make(f, w, h);
        std::mt19937 rng(f ^ w);
        for (size_t i = 0; i < 3 && !image.planes[i].empty(); ++i) {
            const size_t pitch = image.pitch[i], nrows = image.planes[i].size() / pitch;
            for (auto &b : image.planes[i])
                b = static_cast<uint8_t>(rng());
            // Samples in their range: 10-bit formats keep their low bits 0 (P010) or A2 set.
            if (f == fc("P010"))
                for (size_t k = 0; k < image.planes[i].size(); k += 2)
                    image.planes[i][k] &= 0xc0;
            bpl.push_back(static_cast<uint32_t>(pitch + pad));
            rows.push_back(static_cast<uint32_t>(nrows));
            auto buf = std::make_unique<DmaBuf>((pitch + pad) * nrows);
            std::memset(buf->map, 0xee, buf->size);
            for (size_t r = 0; r < nrows; ++r)
                std::memcpy(buf->map + r * (pitch + pad), image.planes[i].data() + r * pitch, pitch);
            bufs.push_back(std::move(buf));
        }
    }
    std::vector<uint32_t> sizes() const
    {
        std::vector<uint32_t> s;
        for (size_t i = 0; i < bpl.size(); ++i)
            s.push_back(bpl[i] * rows[i]);
        return s;
    }
    Dev::Planes planes() const
    {
        Dev::Planes p;
        for (size_t i = 0; i < bufs.size(); ++i) {
            p.fd.push_back(bufs[i]->fd);
            p.size.push_back(bpl[i] * rows[i]);
        }
        return p;
    }
};

// One job as the AEU tests run it: formats, one buffer a queue, the modifier cleared
// then set, queue, stream on, wait for the descriptor, dequeue both, stream off, free.
struct Job {
    v4l2_buffer src_back{}, dst_back{};
    int error = 0;
    const char *step = "";
};

Job run_job(Dev &d, Source &s, DmaBuf &dst, uint32_t dw, uint32_t dh, uint64_t modifier)
{
    Job j;
    auto fail = [&](const char *step, int e) {
        j.step = step;
        j.error = e;
        return j;
    };
    const uint32_t ot = output_type(s.bpl.size());
    int e = 0;
    v4l2_format back{};
    if ((e = d.set_source(s.fourcc, s.w, s.h, s.bpl, s.sizes(), &back)))
        return fail("source format", e);
    if ((e = d.set_destination(s.fourcc, dw, dh, static_cast<uint32_t>(dst.size))))
        return fail("destination format", e);
    uint32_t granted = 0;
    if ((e = d.reqbufs(ot, 1, &granted)) || granted != 1)
        return fail("source buffers", e);
    if ((e = d.reqbufs(V4L2_BUF_TYPE_VIDEO_CAPTURE, 1, &granted)) || granted != 1)
        return fail("destination buffers", e);
    if ((e = d.set_modifier(0)) || (e = d.set_modifier(modifier)))
        return fail("modifier", e);
    if ((e = d.queue(VIDIOC_QBUF, ot, 0, s.planes())))
        return fail("queue source", e);
    Dev::Planes dp{{dst.fd}, {static_cast<uint32_t>(dst.size)}, {}};
    if ((e = d.queue(VIDIOC_QBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, dp)))
        return fail("queue destination", e);
    if ((e = d.stream(ot, true)) || (e = d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, true)))
        return fail("stream on", e);
    if (!d.readable(5000))
        return fail("wait", ETIMEDOUT);
    // select for reading, as the products wait, sees it; a job is no exceptional condition.
    if (d.readiness() != Dev::Readiness{true, false})
        return fail("readable only", EPROTO);
    std::vector<v4l2_plane> pl;
    if ((e = d.queue(VIDIOC_DQBUF, ot, 0, s.planes(), &j.src_back, &pl)))
        return fail("dequeue source", e);
    if ((e = d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, dp, &j.dst_back)))
        return fail("dequeue destination", e);
    if (d.readable(0))
        return fail("still readable", EBUSY);
    if ((e = d.stream(ot, false)) || (e = d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, false)))
        return fail("stream off", e);
    if ((e = d.reqbufs(ot, 0)) || (e = d.reqbufs(V4L2_BUF_TYPE_VIDEO_CAPTURE, 0)))
        return fail("free", e);
    return j;
}

uint32_t afbc_of(uint32_t src)
{
    if (src == fc("NV12") || src == fc("YU12"))
        return fc("YU08");
    if (src == fc("P010"))
        return fc("YU10");
    if (src == fc("AR24") || src == fc("RA24"))
        return fc("AB24");
    return src;
}

struct EncodeCase {
    const char *fourcc;
    uint32_t w, h, dw, dh;
    uint64_t modifier;
    size_t afbc_size; // the AFBC buffer size by the container rules
};

// "AR24_32x32_tiled_ytr": the case's test name, and its printed form, so that
// neither carries the parameter's raw bytes.
std::string name_of(const EncodeCase &c)
{
    std::string n = std::string(c.fourcc) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
    n += (c.modifier & kTiled) ? "_tiled" : "";
    n += (c.modifier & kYtr) ? "_ytr" : "";
    n += (c.modifier & kSplit) ? "_split" : "";
    return n;
}
void PrintTo(const EncodeCase &c, std::ostream *os) { *os << name_of(c); }

class Encode : public ::testing::TestWithParam<EncodeCase>
{
};

// Output decoded by the board's decoder equals the source; capture bytesused is the
// whole AFBC buffer: 1024 header bytes + 16 slots of 32 x 32 bits for 128x32 AB24,
// 4096 + 64 slots with tiled headers, 384-byte slots for YU08 (12 bpp), 512 for YU10
// (15 bpp, slots rounded up to 128 bytes).
TEST_P(Encode, DecodesToTheSource)
{
    const EncodeCase c = GetParam();
    Dev d;
    ASSERT_GE(d.fd, 0);
    Source s(fc(c.fourcc), c.w, c.h, 64);
    DmaBuf dst(c.afbc_size + 4096);
    std::memset(dst.map, 0x5a, dst.size);
    const Job j = run_job(d, s, dst, c.dw, c.dh, c.modifier);
    ASSERT_EQ(j.error, 0) << j.step;
    EXPECT_EQ(j.dst_back.flags & V4L2_BUF_FLAG_ERROR, 0u);
    EXPECT_EQ(j.dst_back.bytesused, c.afbc_size);
    simafbc::LinearImage out = simafbc::LinearImage::make(s.fourcc, c.w, c.h);
    std::string why;
    const simafbc::Crop crop{0, 0, c.dw - c.w, c.dh - c.h};
    ASSERT_EQ(simafbc::decode({dst.map, c.afbc_size}, afbc_of(s.fourcc), c.modifier,
                              {c.w, c.h, crop}, out.mutable_view(), &why),
              0)
        << why;
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(out.planes[i], s.image.planes[i]) << "plane " << i;
    // Nothing past the AFBC buffer was written.
    EXPECT_EQ(dst.map[c.afbc_size], 0x5a);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Encode,
    ::testing::Values(EncodeCase{"AR24", 32, 32, 128, 32, kAfbc16, 17408},
                      EncodeCase{"AR24", 32, 32, 128, 128, kAfbc16 | kTiled, 69632},
                      EncodeCase{"AR24", 100, 50, 128, 128, kAfbc16 | kTiled | kYtr, 69632},
                      EncodeCase{"AR24", 32, 32, 128, 32, kAfbc16 | kSplit | kYtr, 17408},
                      EncodeCase{"NV12", 32, 32, 128, 32, kAfbc16, 1024 + 16 * 384},
                      EncodeCase{"NV12", 32, 32, 128, 128, kAfbc16 | kTiled, 4096 + 64 * 384},
                      EncodeCase{"YU12", 32, 32, 128, 32, kAfbc16, 1024 + 16 * 384},
                      EncodeCase{"YU12", 48, 16, 128, 128, kAfbc16 | kTiled, 4096 + 64 * 384},
                      EncodeCase{"P010", 32, 32, 128, 32, kAfbc16, 1024 + 16 * 512}),
    [](const auto &info) { return name_of(info.param); });

// Modifier 0: the source copied row by row without its pitch padding.
TEST(AeuJob, LinearCopyForModifierZero)
{
    Dev d;
    Source s(fc("RA24"), 32, 32, 16);
    DmaBuf dst(4096);
    const Job j = run_job(d, s, dst, 32, 32, 0);
    ASSERT_EQ(j.error, 0) << j.step;
    EXPECT_EQ(j.dst_back.bytesused, 4096u);
    EXPECT_EQ(std::vector<uint8_t>(dst.map, dst.map + 4096), s.image.planes[0]);
}

// The scene player's sequence: multi-planar NV12 with plane offsets in one dma-buf,
// the destination's pitch as bytes per line, four buffers asked and four granted.
TEST(AeuJob, ScenePlayerSequence)
{
    Dev d;
    v4l2_control tl{kCidTransLen, 1};
    EXPECT_EQ(d.call(VIDIOC_S_CTRL, &tl), 0);
    Source s(fc("NV12"), 100, 50, 0);
    // Both planes in one buffer, the chroma plane at its offset.
    const uint32_t y = s.bpl[0] * s.rows[0], uv = s.bpl[1] * s.rows[1];
    DmaBuf merged(y + uv);
    std::memcpy(merged.map, s.bufs[0]->map, y);
    std::memcpy(merged.map + y, s.bufs[1]->map, uv);
    v4l2_format back{};
    ASSERT_EQ(d.set_source(s.fourcc, 100, 50, s.bpl, {y, y + uv}, &back), 0);
    EXPECT_EQ(back.fmt.pix_mp.width, 100u);
    EXPECT_EQ(back.fmt.pix_mp.height, 50u);
    EXPECT_EQ(back.fmt.pix_mp.num_planes, 2);
    const uint32_t dsize = 4096 + 64 * 384;
    DmaBuf dst(dsize);
    ASSERT_EQ(d.set_destination(s.fourcc, 128, 128, dsize, 512, &back), 0);
    EXPECT_EQ(back.fmt.pix.width, 128u);
    uint32_t granted = 0;
    ASSERT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 4, &granted), 0);
    EXPECT_EQ(granted, 4u);
    ASSERT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_CAPTURE, 4, &granted), 0);
    ASSERT_EQ(d.set_modifier(0), 0);
    ASSERT_EQ(d.set_modifier(kAfbc16 | kTiled), 0);
    // The chroma plane's bytes are those of the whole buffer from its offset.
    Dev::Planes p{{merged.fd, merged.fd}, {y, y + uv}, {0, y}};
    ASSERT_EQ(d.queue(VIDIOC_QBUF, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 2, p), 0);
    Dev::Planes dp{{dst.fd}, {dsize}, {}};
    ASSERT_EQ(d.queue(VIDIOC_QBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 2, dp), 0);
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, true), 0);
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, true), 0);
    ASSERT_TRUE(d.readable(5000));
    v4l2_buffer b{};
    std::vector<v4l2_plane> pl;
    ASSERT_EQ(d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 0, p, &b, &pl), 0);
    EXPECT_EQ(b.index, 2u);
    EXPECT_EQ(pl[1].data_offset, y);
    ASSERT_EQ(d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, dp, &b), 0);
    EXPECT_EQ(b.bytesused, dsize);
    simafbc::LinearImage out = simafbc::LinearImage::make(s.fourcc, 100, 50);
    ASSERT_EQ(simafbc::decode({dst.map, dsize}, fc("YU08"), kAfbc16 | kTiled, {100, 50, {0, 0, 28, 78}},
                              out.mutable_view()),
              0);
    EXPECT_EQ(out.planes[0], s.image.planes[0]);
    EXPECT_EQ(out.planes[1], s.image.planes[1]);
    EXPECT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, false), 0);
    EXPECT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, false), 0);
    EXPECT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 0), 0);
    EXPECT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_CAPTURE, 0), 0);
}

// S_FMT as a driver's try_fmt: sizes clamped to 16..8192 (so the AEU tests' 3x3 image
// comes back 16x16), odd sizes of subsampled formats made even, pitches raised.
TEST(AeuFormat, SizesAndPitches)
{
    Dev d;
    struct Case {
        const char *fourcc;
        uint32_t w, h, bpl, size;
        uint32_t want_w, want_h, want_bpl, want_size;
    } cases[] = {
        {"RA24", 32, 32, 128, 4096, 32, 32, 128, 4096},
        {"RA24", 33, 33, 144, 4752, 33, 33, 144, 4752},
        {"RA24", 3, 3, 16, 48, 16, 16, 64, 1024},
        {"RA24", 9000, 20, 0, 0, 8192, 20, 32768, 32768 * 20},
        {"RG16", 32, 32, 0, 0, 32, 32, 64, 2048},
        {"YUYV", 33, 17, 0, 0, 34, 18, 68, 68 * 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fourcc) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        v4l2_format f{};
        ASSERT_EQ(d.set_source(fc(c.fourcc), c.w, c.h, {c.bpl}, {c.size}, &f), 0);
        EXPECT_EQ(f.fmt.pix.width, c.want_w);
        EXPECT_EQ(f.fmt.pix.height, c.want_h);
        EXPECT_EQ(f.fmt.pix.bytesperline, c.want_bpl);
        EXPECT_EQ(f.fmt.pix.sizeimage, c.want_size);
        EXPECT_EQ(f.fmt.pix.pixelformat, fc(c.fourcc));
    }
    // A two-plane format through the single-planar API becomes the default format;
    // through the multi-planar one it keeps its planes.
    v4l2_format f{};
    ASSERT_EQ(d.set_source(fc("NV12"), 32, 32, {32}, {1024}, &f), 0);
    EXPECT_NE(f.fmt.pix.pixelformat, fc("NV12"));
    ASSERT_EQ(d.set_source(fc("YU12"), 32, 32, {32, 16, 16}, {1024, 256, 256}, &f), 0);
    EXPECT_EQ(f.fmt.pix_mp.num_planes, 3);
    EXPECT_EQ(f.fmt.pix_mp.plane_fmt[2].bytesperline, 16u);
    f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_OVERLAY;
    EXPECT_EQ(d.call(VIDIOC_S_FMT, &f), EINVAL);
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    EXPECT_EQ(d.call(VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix_mp.pixelformat, fc("YU12"));
}

// Each call's checks, as videobuf2 and the driver make them.
TEST(AeuChecks, RefusedCalls)
{
    Dev d;
    Source s(fc("RA24"), 32, 32, 0);
    DmaBuf dst(17408), big(36 * 33 * 4);
    const uint32_t ot = V4L2_BUF_TYPE_VIDEO_OUTPUT, ct = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(d.set_source(s.fourcc, 32, 32, s.bpl, s.sizes()), 0);
    ASSERT_EQ(d.set_destination(s.fourcc, 128, 32, 17408), 0);
    EXPECT_EQ(d.stream(ot, true), EINVAL) << "no buffers";
    EXPECT_EQ(d.reqbufs(ot, 1, nullptr, V4L2_MEMORY_USERPTR), EINVAL) << "MMAP and DMABUF only";
    EXPECT_EQ(d.reqbufs(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, 1), EINVAL) << "queue is single-planar";
    ASSERT_EQ(d.reqbufs(ot, 1), 0);
    ASSERT_EQ(d.reqbufs(ct, 1), 0);
    EXPECT_EQ(d.set_source(s.fourcc, 32, 32, s.bpl, s.sizes()), EBUSY) << "buffers allocated";

    EXPECT_EQ(d.queue(VIDIOC_QBUF, ot, 1, s.planes()), EINVAL) << "index";
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    EXPECT_EQ(d.queue(VIDIOC_QBUF, ot, 0, {{pipefd[0]}, {4096}, {}}), EINVAL) << "not a dma-buf";
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    EXPECT_EQ(d.queue(VIDIOC_QBUF, ot, 0, {{big.fd}, {36 * 33 * 4}, {}}), EINVAL)
        << "larger than negotiated";
    EXPECT_EQ(d.queue(VIDIOC_QBUF, ot, 0, {{s.bufs[0]->fd}, {2048}, {}}), EINVAL) << "too small";
    EXPECT_EQ(d.queue(VIDIOC_QBUF, ct, 0, {{dst.fd}, {4096}, {}}), EINVAL) << "below sizeimage";
    v4l2_buffer b{};
    b.type = ot;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(d.call(VIDIOC_QBUF, &b), EINVAL) << "memory";
    ASSERT_EQ(d.queue(VIDIOC_QBUF, ot, 0, s.planes()), 0);
    EXPECT_EQ(d.queue(VIDIOC_QBUF, ot, 0, s.planes()), EINVAL) << "already queued";
    EXPECT_EQ(d.queue(VIDIOC_DQBUF, ot, 0, s.planes()), EINVAL) << "not streaming";
    ASSERT_EQ(d.stream(ot, true), 0);
    EXPECT_EQ(d.queue(VIDIOC_DQBUF, ot, 0, s.planes()), EAGAIN) << "nothing done";
    EXPECT_EQ(d.set_modifier(kAfbc16), EBUSY) << "modifier while streaming";
    EXPECT_EQ(d.reqbufs(ot, 0), EBUSY) << "free while streaming";
    EXPECT_FALSE(d.readable(0));
    // STREAMOFF hands the queued buffer back: it can be queued again.
    ASSERT_EQ(d.stream(ot, false), 0);
    v4l2_buffer q{};
    q.type = ot;
    q.index = 0;
    ASSERT_EQ(d.call(VIDIOC_QUERYBUF, &q), 0);
    EXPECT_EQ(q.flags & V4L2_BUF_FLAG_QUEUED, 0u);
    EXPECT_EQ(d.queue(VIDIOC_QBUF, ot, 0, s.planes()), 0);
}

TEST(AeuChecks, Controls)
{
    Dev d;
    v4l2_control c{kCidTransLen, 1};
    EXPECT_EQ(d.call(VIDIOC_S_CTRL, &c), 0);
    // Values outside 1-16 are rounded into the range, as the control framework does.
    for (auto [set, got] : {std::pair{0, 1}, std::pair{17, 16}, std::pair{-5, 1}, std::pair{9, 9}}) {
        c = {kCidTransLen, set};
        EXPECT_EQ(d.call(VIDIOC_S_CTRL, &c), 0) << set;
        EXPECT_EQ(c.value, got) << set;
        c.value = -1;
        ASSERT_EQ(d.call(VIDIOC_G_CTRL, &c), 0);
        EXPECT_EQ(c.value, got) << set;
    }
    c = {kCidModifier, 1};
    EXPECT_EQ(d.call(VIDIOC_S_CTRL, &c), EINVAL) << "64-bit control";
    for (uint64_t m : {uint64_t{0}, kAfbc16, kAfbc16 | kTiled, kAfbc16 | kYtr | kTiled,
                       kAfbc16 | kSplit | kYtr})
        EXPECT_EQ(d.set_modifier(m), 0) << std::hex << m;
    for (uint64_t m : std::vector<uint64_t>{1, kAfbc16 + 1, kAfbc16 | 0x40, kAfbc16 | 0x200,
                                            0x0800000000000002ull, 0x0200000000000001ull})
        EXPECT_EQ(d.set_modifier(m), EINVAL) << std::hex << m;
    v4l2_ext_control x{};
    x.id = kCidModifier;
    v4l2_ext_controls cs{};
    cs.ctrl_class = kCtrlClass;
    cs.count = 1;
    cs.controls = &x;
    ASSERT_EQ(d.call(VIDIOC_G_EXT_CTRLS, &cs), 0);
    EXPECT_EQ(static_cast<uint64_t>(x.value64), kAfbc16 | kSplit | kYtr) << "refused sets kept it";
    cs.ctrl_class = 0x990000;
    EXPECT_EQ(d.call(VIDIOC_S_EXT_CTRLS, &cs), EINVAL) << "class";
}

// A 32x32 single-plane job into a 128x32 destination of `dsize` bytes, queued up to the
// buffers: 0 or the errno of the first refused call.
int queue_job(const Dev &d, const Source &s, const DmaBuf &dst, uint32_t dsize, uint64_t modifier)
{
    int e = 0;
    const uint32_t ot = V4L2_BUF_TYPE_VIDEO_OUTPUT, ct = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if ((e = d.set_source(s.fourcc, 32, 32, s.bpl, s.sizes())) ||
        (e = d.set_destination(s.fourcc, 128, 32, dsize)) || (e = d.reqbufs(ot, 1)) ||
        (e = d.reqbufs(ct, 1)) || (e = d.set_modifier(modifier)) ||
        (e = d.queue(VIDIOC_QBUF, ot, 0, s.planes())) ||
        (e = d.queue(VIDIOC_QBUF, ct, 0, {{dst.fd}, {dsize}, {}})))
        return e;
    return 0;
}

// Whether the 16x16 AFBC output of a 32x32 job decodes to the source picture.
bool decodes_to_source(const DmaBuf &dst, const Source &s)
{
    simafbc::LinearImage out = simafbc::LinearImage::make(s.fourcc, 32, 32);
    return simafbc::decode({dst.map, 17408}, afbc_of(s.fourcc), kAfbc16, {32, 32, {0, 0, 96, 0}},
                           out.mutable_view()) == 0 &&
           out.planes[0] == s.image.planes[0];
}

// A queued dma-buf is the driver's until the buffers are freed: the job runs after the
// caller closed both descriptors.
TEST(AeuJob, QueuedBuffersOutliveTheirDescriptors)
{
    Dev d;
    Source s(fc("AR24"), 32, 32, 0);
    DmaBuf dst(17408);
    ASSERT_EQ(queue_job(d, s, dst, 17408, kAfbc16), 0);
    s.bufs[0]->close_fd();
    dst.close_fd();
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_OUTPUT, true), 0);
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, true), 0);
    ASSERT_TRUE(d.readable(5000));
    EXPECT_TRUE(decodes_to_source(dst, s));
}

// A destination too small for the layout in force at STREAMON fails the job: both
// buffers come back with the error flag.
TEST(AeuJob, SmallDestinationIsAnError)
{
    Dev d;
    Source s(fc("AR24"), 32, 32, 0);
    DmaBuf dst(69632);
    std::memset(dst.map, 0x5a, dst.size);
    // Sized for the untiled layout, then the tiled one set.
    ASSERT_EQ(queue_job(d, s, dst, 17408, kAfbc16 | kTiled), 0);
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_OUTPUT, true), 0);
    ASSERT_EQ(d.stream(V4L2_BUF_TYPE_VIDEO_CAPTURE, true), 0);
    ASSERT_TRUE(d.readable(5000));
    v4l2_buffer b{};
    ASSERT_EQ(d.queue(VIDIOC_DQBUF, V4L2_BUF_TYPE_VIDEO_CAPTURE, 0, {{dst.fd}, {17408}, {}}, &b), 0);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_ERROR);
    EXPECT_EQ(b.bytesused, 0u);
    EXPECT_EQ(dst.map[0], 0x5a);
}

// Eleven contexts open at once, each running its own job; the device serves them one
// after another.
TEST(AeuJob, ElevenContexts)
{
    std::vector<std::unique_ptr<Dev>> devs;
    for (int i = 0; i < 11; ++i) {
        devs.push_back(std::make_unique<Dev>());
        ASSERT_GE(devs.back()->fd, 0);
    }
    EXPECT_THAT(read_file("/proc/modules"), ::testing::HasSubstr("zelvan_aeu 90112 11 "));
    Source s(fc("RA24"), 32, 32, 0);
    for (auto &d : devs) {
        DmaBuf dst(17408);
        const Job j = run_job(*d, s, dst, 128, 32, kAfbc16);
        ASSERT_EQ(j.error, 0) << j.step;
        EXPECT_TRUE(decodes_to_source(dst, s));
    }
}

// The debug registers: three tables, the job's geometry before and its completion
// after; other addresses refused.
TEST(AeuRegisters, Tables)
{
    Dev d;
    Source s(fc("RA24"), 32, 32, 0);
    DmaBuf dst(17408);
    ASSERT_EQ(run_job(d, s, dst, 128, 32, kAfbc16).error, 0);
    auto reg = [&](uint64_t table, uint64_t index, int *err = nullptr) {
        v4l2_dbg_register r{};
        r.reg = 0x900000000ull | table << 16 | index;
        r.val = 0x800000000ull;
        const int e = d.call(VIDIOC_DBG_G_REGISTER, &r);
        if (err)
            *err = e;
        return r.val;
    };
    for (uint64_t t = 0; t < 3; ++t)
        for (uint64_t i = 0; i < 58; ++i) {
            int e = -1;
            EXPECT_LE(reg(t, i, &e), 0xffffffffull);
            EXPECT_EQ(e, 0);
        }
    EXPECT_EQ(reg(1, 19), fc("RA24"));         // AEU_AES_FORMAT
    EXPECT_EQ(reg(1, 20), 32u);                // AEU_AES_IN_HSIZE
    EXPECT_EQ(reg(1, 28), 128u);               // AEU_AES_IN_P0_STRIDE
    EXPECT_EQ(reg(1, 12), 0u);                 // AEU_AES_STATUS: idle before the start
    EXPECT_EQ(reg(2, 8), 1u);                  // AEU_AES_IRQ_RAW_STATUS: done
    EXPECT_EQ(reg(0, 8), 0u);                  // acknowledged
    int e = 0;
    reg(3, 0, &e);
    EXPECT_EQ(e, EINVAL);
    reg(0, 58, &e);
    EXPECT_EQ(e, EINVAL);
    v4l2_dbg_register r{};
    r.match.type = V4L2_CHIP_MATCH_SUBDEV;
    r.reg = 0x100000000ull;
    EXPECT_EQ(d.call(VIDIOC_DBG_G_REGISTER, &r), EINVAL);
}

} // namespace
