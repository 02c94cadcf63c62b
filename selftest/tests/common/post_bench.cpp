// A three-layer 1080p scene with a 1080p writeback posted end to end on the board
// (build the request, commit, wait for the writeback fence), beside the time the
// post spends in the DRM calls the board serves:
//   build/default/bin/simboard run -- build/default/bin/zdp_test_common_post_bench
// The DRM calls of the library are wrapped at link time; product_us is the post's
// own time without them. Of product_us, file_writes_us is the time from each fopen()
// to its fclose() (the debugfs switches a post must write, one per layer and one for
// the writeback; a kernel's open and write each, one request to the board's kernel
// each here); the rest (other_us) is request building, property lookups and
// bookkeeping. simboard_bench shows what one such request costs beside a bare
// unix-socket round trip.
#include "dma_heap_allocator.h"
#include "zelvandp_kernel_test_backend.h"
#include "zelvandp_kernel_test_fixture.h"
#include "zelvandp_test_common_buffers.h"
#include "zelvandp_test_common_busid.h"
#include "zelvandp_scene_alloc.h"

#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <unordered_map>

namespace
{
using Clock = std::chrono::steady_clock;
Clock::duration g_in_drm{}, g_in_files{};
std::unordered_map<FILE *, Clock::time_point> g_open_files;

struct Timed {
    Clock::time_point start = Clock::now();
    ~Timed() { g_in_drm += Clock::now() - start; }
};
} // namespace

extern "C" {
FILE *__real_fopen(const char *, const char *);
FILE *__wrap_fopen(const char *path, const char *mode)
{
    const Clock::time_point start = Clock::now();
    FILE *f = __real_fopen(path, mode);
    if (f)
        g_open_files[f] = start;
    else
        g_in_files += Clock::now() - start;
    return f;
}
int __real_fclose(FILE *);
int __wrap_fclose(FILE *f)
{
    const auto it = g_open_files.find(f);
    const int r = __real_fclose(f);
    if (it != g_open_files.end()) {
        g_in_files += Clock::now() - it->second;
        g_open_files.erase(it);
    }
    return r;
}
int __real_drmModeAtomicCommit(int, drmModeAtomicReqPtr, uint32_t, void *);
int __wrap_drmModeAtomicCommit(int fd, drmModeAtomicReqPtr req, uint32_t flags, void *data)
{
    Timed t;
    return __real_drmModeAtomicCommit(fd, req, flags, data);
}
int __real_drmPrimeFDToHandle(int, int, uint32_t *);
int __wrap_drmPrimeFDToHandle(int fd, int prime, uint32_t *handle)
{
    Timed t;
    return __real_drmPrimeFDToHandle(fd, prime, handle);
}
int __real_drmModeAddFB2WithModifiers(int, uint32_t, uint32_t, uint32_t, const uint32_t *,
                                      const uint32_t *, const uint32_t *, const uint64_t *,
                                      uint32_t *, uint32_t);
int __wrap_drmModeAddFB2WithModifiers(int fd, uint32_t w, uint32_t h, uint32_t f,
                                      const uint32_t *bo, const uint32_t *pitches,
                                      const uint32_t *offsets, const uint64_t *mods, uint32_t *id,
                                      uint32_t flags)
{
    Timed t;
    return __real_drmModeAddFB2WithModifiers(fd, w, h, f, bo, pitches, offsets, mods, id, flags);
}
int __real_drmCloseBufferHandle(int, uint32_t);
int __wrap_drmCloseBufferHandle(int fd, uint32_t handle)
{
    Timed t;
    return __real_drmCloseBufferHandle(fd, handle);
}
int __real_drmModeRmFB(int, uint32_t);
int __wrap_drmModeRmFB(int fd, uint32_t id)
{
    Timed t;
    return __real_drmModeRmFB(fd, id);
}
int __real_drmModeCreatePropertyBlob(int, const void *, size_t, uint32_t *);
int __wrap_drmModeCreatePropertyBlob(int fd, const void *data, size_t size, uint32_t *id)
{
    Timed t;
    return __real_drmModeCreatePropertyBlob(fd, data, size, id);
}
int __real_drmModeDestroyPropertyBlob(int, uint32_t);
int __wrap_drmModeDestroyPropertyBlob(int fd, uint32_t id)
{
    Timed t;
    return __real_drmModeDestroyPropertyBlob(fd, id);
}
}

namespace
{

void BM_Post3Layers1080pWithWriteback(benchmark::State &state)
{
    set_busid("dpu0");
    zelvandp_kernel_test_backend *be = zelvandp_kernel_test_backend_create("zelvandp0");
    zelvandp_allocator *alloc = dma_heap_allocator_create(DMA_HEAP_MASK_SYSTEM, false);
    zelvandp_kernel_test_fixture kfix{};
    kfix.backend = be;
    kfix.alloc = alloc;
    drm_mode_modeinfo *modes = nullptr;
    if (!be || !alloc || be->get_modes(be, &modes) <= 0 || be->set_mode(be, &modes[0], false)) {
        state.SkipWithError("no display");
        return;
    }
    free(modes);
    zelvandp_scene *s = zelvandp_alloc_scene(3, true);
    const uint32_t formats[3] = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ABGR8888, DRM_FORMAT_NV12};
    for (int i = 0; i < 3; ++i) {
        layer_fast_config(&s->layers[i], 1920, 1080, formats[i], 0);
        s->layers[i].overlay_idx = i;
        s->layers[i].blending = 2;
        zelvandp_test_common_alloc_and_fill_layer(&kfix, &s->layers[i],
                                                  ZELVANDP_TEST_PATTERN_DEFAULT, 0);
    }
    layer_fast_config(s->output_layer, 1920, 1080, DRM_FORMAT_XRGB8888, 0);
    zelvandp_test_common_alloc_layer(&kfix, s->output_layer);

    Clock::duration in_post{}, drm_in_post{}, files_in_post{};
    for (auto _ : state) {
        const Clock::duration drm_before = g_in_drm, files_before = g_in_files;
        const Clock::time_point start = Clock::now();
        if (be->post_scene(be, s, backend_post_flags(0)) != 0) {
            state.SkipWithError("post failed");
            break;
        }
        in_post += Clock::now() - start;
        drm_in_post += g_in_drm - drm_before;
        files_in_post += g_in_files - files_before;
        be->wait_for_writeback(be, s, 1000);
        for (int32_t *f : {&s->present_fence, &s->output_layer->release_fence}) {
            if (*f >= 0)
                close(*f);
            *f = -1;
        }
    }
    const double n = double(state.iterations());
    using us = std::chrono::duration<double, std::micro>;
    state.counters["post_us"] = us(in_post).count() / n;
    state.counters["drm_calls_us"] = us(drm_in_post).count() / n;
    state.counters["product_us"] = us(in_post - drm_in_post).count() / n;
    state.counters["file_writes_us"] = us(files_in_post).count() / n;
    state.counters["other_us"] = us(in_post - drm_in_post - files_in_post).count() / n;
    zelvandp_destroy_scene(alloc, s, false);
    be->destroy(be);
    dma_heap_allocator_destroy(alloc);
}

} // namespace

BENCHMARK(BM_Post3Layers1080pWithWriteback)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
