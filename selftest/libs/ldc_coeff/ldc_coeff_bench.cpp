// The lens-distortion fit of one full-HD viewport, beside a memcpy of the three
// coefficient blocks' worth of map data (768 KB) for scale.
#include "zelvandp_ldc_coeff.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

static void BM_LdcFitFullHd(benchmark::State &state)
{
    const zelvandp_atu_ldc ldc = {1920, 1080, 90, 90, 0.3};
    auto coeffs = std::make_unique<zelvandp_atu_ldc_coeffs>();
    for (auto _ : state)
        benchmark::DoNotOptimize(zelvandp_ldc_coeff(&ldc, coeffs.get()));
    state.SetLabel("1920x1080 fov 90x90 cac 0.3");
}
BENCHMARK(BM_LdcFitFullHd)->Unit(benchmark::kMillisecond);

static void BM_MemcpyMap(benchmark::State &state)
{
    std::vector<char> a(sizeof(zelvandp_ldc_map), 1), b(a.size());
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyMap)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
