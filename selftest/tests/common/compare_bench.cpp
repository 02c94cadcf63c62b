// Whole-frame comparisons beside memcmp over the same bytes, in one run:
//   build/default/bin/zdp_test_common_compare_bench
// The library maps the buffer for each check, as the kernel tests call it:
// BM_Memcmp reads frames that stay mapped, BM_MemcmpMapped maps both frames around
// the memcmp, BM_MapUnmap is one mapping of one frame with every page touched.
#include "support/memfd_allocator.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_test_common_compare.h"
#include "zelvandp_test_common_pixel_access.h"

#include <libdrm/drm_fourcc.h>

#include <benchmark/benchmark.h>

#include <cstring>

namespace
{

constexpr uint32_t kW = 1920, kH = 1080;
// 256 of 1023 is exact in every depth from 5 to 10 bits.
constexpr zelvandp_test_pixel kColour = {{256, 256, 256, 1023}};

struct Frames {
    MemfdAllocator memfd;
    zelvandp_kernel_test_fixture kfix{};
    zelvandp_buffer a{}, b{};

    // Both frames hold one colour, filled through the library's own pixel access.
    explicit Frames(uint32_t format)
    {
        kfix.alloc = const_cast<zelvandp_allocator *>(memfd.get());
        for (zelvandp_buffer *buf : {&a, &b}) {
            buffer_init(buf, kW, kH, format, 0);
            if (kfix.alloc->alloc(kfix.alloc, buf, 64) != 0)
                std::abort();
            zelvandp_test_buffer *t = zelvandp_test_common_map(kfix.alloc, buf);
            if (!t)
                std::abort();
            zelvandp_test_rect all{};
            test_rect_set(&all, 0, 0, kW, kH);
            zelvandp_pixel_access_fillrect(t, all, kColour);
            zelvandp_test_common_unmap(kfix.alloc, t);
        }
    }
    ~Frames()
    {
        kfix.alloc->free(kfix.alloc, &a);
        kfix.alloc->free(kfix.alloc, &b);
    }
};

zelvandp_test_rect whole()
{
    zelvandp_test_rect r{};
    test_rect_set(&r, 0, 0, kW, kH);
    return r;
}

void set_bytes(benchmark::State &state, const zelvandp_buffer &b)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * b.planes[0].size);
}

// A threshold of 3 as the tests use.
void BM_AreaCheck(benchmark::State &state, uint32_t format)
{
    Frames f(format);
    bool ok = true;
    for (auto _ : state)
        ok &= zelvandp_test_common_compare_pixel_area(&f.kfix, &f.a, whole(), kColour, 3);
    if (!ok)
        state.SkipWithError("the area check failed");
    set_bytes(state, f.a);
}

void BM_Golden(benchmark::State &state, uint32_t format)
{
    Frames f(format);
    bool ok = true;
    for (auto _ : state)
        ok &= zelvandp_test_common_compare_buf_with_golden_img_buf(&f.kfix, &f.a, whole(), &f.b,
                                                                   whole(), 1, 1, 1, 1, false, 3);
    if (!ok)
        state.SkipWithError("the golden comparison failed");
    set_bytes(state, f.a);
}

// The baselines: the frame against a mapped copy of the expected bytes.
void BM_Memcmp(benchmark::State &state)
{
    Frames f(DRM_FORMAT_XRGB8888);
    f.kfix.alloc->mmap(f.kfix.alloc, &f.a);
    f.kfix.alloc->mmap(f.kfix.alloc, &f.b);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            std::memcmp(f.a.planes[0].vaddr, f.b.planes[0].vaddr, f.a.planes[0].size));
    set_bytes(state, f.a);
    f.kfix.alloc->munmap(f.kfix.alloc, &f.a);
    f.kfix.alloc->munmap(f.kfix.alloc, &f.b);
}

// The same with the mapping a CPU check of a dma-buf needs: both frames mapped
// for the comparison, as the golden-image check does.
void BM_MemcmpMapped(benchmark::State &state)
{
    Frames f(DRM_FORMAT_XRGB8888);
    for (auto _ : state) {
        f.kfix.alloc->mmap(f.kfix.alloc, &f.a);
        f.kfix.alloc->mmap(f.kfix.alloc, &f.b);
        benchmark::DoNotOptimize(
            std::memcmp(f.a.planes[0].vaddr, f.b.planes[0].vaddr, f.a.planes[0].size));
        f.kfix.alloc->munmap(f.kfix.alloc, &f.a);
        f.kfix.alloc->munmap(f.kfix.alloc, &f.b);
    }
    set_bytes(state, f.a);
}

// What the library's own mapping costs per check.
void BM_MapUnmap(benchmark::State &state)
{
    Frames f(DRM_FORMAT_XRGB8888);
    for (auto _ : state) {
        zelvandp_test_buffer *t = zelvandp_test_common_map(f.kfix.alloc, &f.a);
        // Touch every page as a full scan does.
        const auto *p = static_cast<const volatile uint8_t *>(t->buf.planes[0].vaddr);
        for (size_t i = 0; i < t->buf.planes[0].size; i += 4096)
            (void)p[i];
        zelvandp_test_common_unmap(f.kfix.alloc, t);
    }
    set_bytes(state, f.a);
}

} // namespace

BENCHMARK(BM_Memcmp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcmpMapped)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapUnmap)->Unit(benchmark::kMicrosecond);
// One of each kind of layout the tests compare: 32-bit, 24-bit, 16-bit and 10-bit
// RGB, packed 4:2:2, two-plane and three-plane 4:2:0, 16-bit-sample 4:2:0.
#define ZDP_COMPARE_BENCH(name, format)                                                            \
    BENCHMARK_CAPTURE(BM_AreaCheck, name, format)->Unit(benchmark::kMicrosecond);                 \
    BENCHMARK_CAPTURE(BM_Golden, name, format)->Unit(benchmark::kMicrosecond)
ZDP_COMPARE_BENCH(XR24, DRM_FORMAT_XRGB8888);
ZDP_COMPARE_BENCH(RG24, DRM_FORMAT_RGB888);
ZDP_COMPARE_BENCH(RG16, DRM_FORMAT_RGB565);
ZDP_COMPARE_BENCH(AR30, DRM_FORMAT_ARGB2101010);
ZDP_COMPARE_BENCH(YUYV, DRM_FORMAT_YUYV);
ZDP_COMPARE_BENCH(NV12, DRM_FORMAT_NV12);
ZDP_COMPARE_BENCH(YU12, DRM_FORMAT_YUV420);
ZDP_COMPARE_BENCH(P010, DRM_FORMAT_P010);

BENCHMARK_MAIN();
