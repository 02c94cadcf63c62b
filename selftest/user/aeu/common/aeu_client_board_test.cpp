// The AEU client against the board's V4L2 encoder: a job that works, one that never
// completes and one whose buffers are refused. The board's knobs are put back after
// each case.
#include "zelvan_aeu_client.h"

#include "support/capture_output.h"
#include "support/knob.h"
#include "dma_heap_allocator.h"
#include "zelvandp_kms_props.h"

#include <simafbc/afbc.h>

#include <drm_fourcc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

constexpr uint32_t fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

class AeuBoard : public ::testing::Test
{
  protected:
    zelvandp_allocator *alloc_ = dma_heap_allocator_create(DMA_HEAP_MASK_SYSTEM, false);
    zelvandp_buffer src_ = {};

    void SetUp() override { ASSERT_NE(alloc_, nullptr); }
    void TearDown() override
    {
        alloc_->free(alloc_, &src_);
        dma_heap_allocator_destroy(alloc_);
    }
    // A source with a known pattern: byte i of row y holds (i + 3 y) & 255.
    void make_source(uint32_t w, uint32_t h, uint32_t format)
    {
        for (auto &p : src_.planes)
            p.fd = -1;
        buffer_init(&src_, w, h, format, 0);
        ASSERT_EQ(alloc_->alloc(alloc_, &src_, 64), 0);
        ASSERT_EQ(alloc_->mmap(alloc_, &src_), 0);
        for (uint32_t p = 0; p < src_.n_planes; p++) {
            auto *base = static_cast<uint8_t *>(src_.planes[p].vaddr) + src_.planes[p].offset;
            for (uint32_t i = 0; i < src_.planes[p].size; i++)
                base[i] = uint8_t(i + 3 * (i / src_.planes[p].pitch));
        }
        alloc_->munmap(alloc_, &src_);
        src_.data_space.gamut = 8;
    }
};

} // namespace

TEST_F(AeuBoard, CompressesRgbAndYuvLayers)
{
    // The modifier the output must be encoded under, from the DRM layout: 16x16
    // superblocks, tiled headers, and the YUV transform for RGB (0 for XR24, whose
    // decoded padding byte the source does not hold).
    constexpr uint64_t rgb = DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 |
                                                     AFBC_FORMAT_MOD_TILED | AFBC_FORMAT_MOD_YTR);
    constexpr uint64_t yuv =
        DRM_FORMAT_MOD_ARM_AFBC(AFBC_FORMAT_MOD_BLOCK_SIZE_16x16 | AFBC_FORMAT_MOD_TILED);
    const struct {
        const char *format;
        uint32_t afbc;
        uint32_t flags;
        uint64_t modifier;
    } cases[] = {
        {"AR24", fourcc("AB24"), 0x49, rgb},
        {"XR24", fourcc("BG24"), 0x49, 0},
        {"NV12", fourcc("YU08"), 0x41, yuv}, // multi-planar source, no YUV transform
    };
    for (const auto &c : cases) {
        uint32_t f;
        memcpy(&f, c.format, 4);
        make_source(100, 50, f);
        uint32_t pitches[ZELVANDP_MAX_PLANES] = {};
        for (uint32_t p = 0; p < src_.n_planes; p++)
            pitches[p] = src_.planes[p].pitch;
        int ret = -1;
        const std::string out = captured([&] { ret = zelvan_aeu_compress_layer(alloc_, &src_); });
        ASSERT_EQ(ret, 0) << c.format << "\n" << out;
        EXPECT_EQ(out, "") << c.format;
        EXPECT_EQ(src_.width, 128u);
        EXPECT_EQ(src_.height, 128u);
        EXPECT_EQ(src_.format, c.afbc) << c.format;
        EXPECT_EQ(src_.flags, c.flags) << c.format;
        EXPECT_EQ(src_.data_space.gamut, 8);
        EXPECT_NE(src_.planes[0].fd, -1);
        EXPECT_NE(to_drm_modifiers(src_.flags), 0u);
        // The encoder wrote headers: an untouched buffer from the heap is all zero.
        ASSERT_EQ(alloc_->mmap(alloc_, &src_), 0);
        const auto *body = static_cast<const uint8_t *>(src_.planes[0].vaddr) + src_.planes[0].offset;
        bool written = false;
        for (uint32_t i = 0; i < 1024 && !written; i++)
            written = body[i] != 0;
        // Decoded by the board's own decoder under that modifier, the output is the source.
        if (c.modifier) {
            simafbc::LinearImage out = simafbc::LinearImage::make(f, 100, 50);
            std::string why;
            ASSERT_EQ(simafbc::decode({body, src_.planes[0].size}, c.afbc, c.modifier,
                                      {100, 50, {0, 0, 28, 78}}, out.mutable_view(), &why),
                      0)
                << c.format << ": " << why;
            int wrong = 0;
            for (size_t p = 0; p < 3 && !out.planes[p].empty(); p++)
                for (size_t i = 0; i < out.planes[p].size(); i++) {
                    const size_t y = i / out.pitch[p], b = i % out.pitch[p];
                    wrong += out.planes[p][i] != uint8_t(y * pitches[p] + b + 3 * y);
                }
            EXPECT_EQ(wrong, 0) << c.format << ": bytes that differ from the source";
        }
        alloc_->munmap(alloc_, &src_);
        EXPECT_TRUE(written) << c.format;
        alloc_->free(alloc_, &src_);
    }
}

TEST_F(AeuBoard, AJobThatNeverCompletesFailsWithinItsBound)
{
    make_source(64, 64, fourcc("AR24"));
    const zelvandp_buffer before = src_;
    int ret = 0;
    std::string out;
    std::chrono::steady_clock::duration took{};
    {
        const selftest::Knob stall("aeu/never_complete", "1");
        ASSERT_TRUE(stall.ok());
        const auto t0 = std::chrono::steady_clock::now();
        out = captured([&] { ret = zelvan_aeu_compress_layer(alloc_, &src_); });
        took = std::chrono::steady_clock::now() - t0;
    }
    EXPECT_LT(ret, 0);
    EXPECT_NE(out.find("AEU job did not complete within 3000 ms"), std::string::npos) << out;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(memcmp(&src_, &before, sizeof(src_)), 0); // the source is kept
}

TEST_F(AeuBoard, RefusedBuffersKeepTheSource)
{
    make_source(64, 64, fourcc("AR24"));
    const zelvandp_buffer before = src_;
    const struct {
        const char *knob;
        const char *message;
    } cases[] = {
        {"fail_qbuf", "Queue input buffer failed"},
        {"fail_s_fmt", "Set input v4l2 format failed"},
    };
    for (const auto &c : cases) {
        int ret = 0;
        std::string out;
        {
            const selftest::Knob refuse(std::string("aeu/") + c.knob, "22");
            ASSERT_TRUE(refuse.ok()) << c.knob;
            out = captured([&] { ret = zelvan_aeu_compress_layer(alloc_, &src_); });
        }
        EXPECT_LT(ret, 0) << c.knob;
        EXPECT_EQ(out, std::string(c.message) + "\n") << c.knob;
        EXPECT_EQ(memcmp(&src_, &before, sizeof(src_)), 0) << c.knob;
    }
}
