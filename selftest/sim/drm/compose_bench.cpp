// simdrm_compose_bench: how long the board takes to compose a full-HD frame and write it
// back, beside the frame's budget at 60 Hz and a memcpy of the written-back frame, timed in
// the same run (each round times the baseline and then every frame, so they see the same
// load). Run it on the cores the board gets, e.g.
//
//   taskset -c 0-3 build/default/bin/simdrm_compose_bench [ROUNDS]
#include "compose.h"
#include "frames.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

template <typename F> double ms(F &&f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figure {
    const char *what;
    std::vector<double> runs;
    double median() const
    {
        std::vector<double> v = runs;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double min() const { return *std::min_element(runs.begin(), runs.end()); }
    double max() const { return *std::max_element(runs.begin(), runs.end()); }
};

} // namespace

int main(int argc, char **argv)
{
    using namespace simdrm;
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;

    frames::Scene scaled = frames::scaled_yuv_and_afbc();
    frames::Scene flat = frames::full_screen_rgb();
    const size_t bytes = size_t{1920} * 1080 * 4;
    std::vector<uint8_t> out(bytes, 0x5A), copy(bytes), small(size_t{1440} * 810 * 4);
    const ImageView wb{out.data(), 1920 * 4, 1920, 1080, DRM_FORMAT_XRGB8888};
    const ImageView wb75{small.data(), 1440 * 4, 1440, 810, DRM_FORMAT_XRGB8888};

    Figure copy_ms{"baseline: memcpy of the written-back frame (1920x1080 XR24)", {}};
    Figure scaled_ms{"scaled NV12 + AFBC AB24 + YU12, composed and written back", {}};
    Figure flat_ms{"three full-screen XR24/AR24 layers, composed and written back", {}};
    Figure small_ms{"the scaled frame written back at 0.75 (1440x810)", {}};
    bool ok = true;
    // One untimed round first: worker threads and their scratch memory are made on first use.
    ok &= compose_into(scaled.layers, wb) && compose_into(flat.layers, wb) &&
          compose_scaled(1920, 1080, scaled.layers, wb75);
    for (int i = 0; i < rounds; ++i) {
        copy_ms.runs.push_back(ms([&] { std::memcpy(copy.data(), out.data(), bytes); }));
        scaled_ms.runs.push_back(ms([&] { ok &= compose_into(scaled.layers, wb); }));
        flat_ms.runs.push_back(ms([&] { ok &= compose_into(flat.layers, wb); }));
        small_ms.runs.push_back(ms([&] { ok &= compose_scaled(1920, 1080, scaled.layers, wb75); }));
    }
    if (!ok) {
        std::fprintf(stderr, "simdrm_compose_bench: a frame did not compose\n");
        return 1;
    }
    std::printf(
        "1920x1080 frames on %d CPUs of the process's set; median of %d rounds (min, max)\n", cpus,
        rounds);
    const double frame = 1000.0 / 60;
    std::printf("  %-64s %7.2f ms\n", "baseline: one 60 Hz frame", frame);
    std::printf("  %-64s %7.2f ms  (%.2f, %.2f)\n", copy_ms.what, copy_ms.median(), copy_ms.min(),
                copy_ms.max());
    for (const Figure *f : {&scaled_ms, &flat_ms, &small_ms})
        std::printf("  %-64s %7.2f ms  (%.2f, %.2f)  %.2f of a frame, %.1fx memcpy\n", f->what,
                    f->median(), f->min(), f->max(), f->median() / frame,
                    f->median() / copy_ms.median());
    return 0;
}
