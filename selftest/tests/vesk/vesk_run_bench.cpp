// One run of the shipped layers example on the board, beside the waits the run is
// prescribed (5 s after the mode set, 5 s after the post: a plain sleep of that length)
// measured in the same process. Run it on the board:
//   build/default/bin/simboard run -- build/default/bin/vesk_run_bench
#include "support/program.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using selftest::ProgramRun;
using selftest::run_program;

static void BM_PrescribedWaits(benchmark::State &state)
{
    for (auto _ : state)
        std::this_thread::sleep_for(std::chrono::seconds(5 + 5));
}
BENCHMARK(BM_PrescribedWaits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LayersExample(benchmark::State &state)
{
    const fs::path dir = fs::temp_directory_path() / "vesk_run_bench";
    fs::create_directories(dir / "images");
    fs::create_directories(dir / "layers");
    fs::create_directories(dir / "out");
    fs::copy_file(fs::path(VESK_EXAMPLES) / "layers/layers.xml", dir / "layers/layers.xml",
                  fs::copy_options::overwrite_existing);
    if (run_program(VESK_EXAMPLE_IMAGES, {(dir / "images").string()}, 30).status != 0) {
        state.SkipWithError("the example images could not be made (not on the board?)");
        return;
    }
    for (auto _ : state) {
        const ProgramRun run = run_program(VESK_PATH, {"-n", "dpu0", "-c", (dir / "layers/layers.xml").string(),
                                                       "-d", (dir / "out").string()});
        if (run.status != 0)
            state.SkipWithError("vesk failed");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LayersExample)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
