// Times encode and decode of a 1920x1080 32-bit frame on one thread.
//   simafbc_bench [repeats [case]]
// With a case ("gradient", "gradient-ytr", "uniform", "random"), only that run: under
// callgrind it makes one untimed encode, then `repeats` timed encodes and decodes.
#include "simafbc/afbc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

using namespace simafbc;

namespace
{

double best_ms(int repeats, auto &&fn)
{
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

std::string_view only;

void run(std::string_view name, const char *what, const LinearImage &src, uint64_t modifier,
         int repeats)
{
    if (!only.empty() && only != name)
        return;
    const uint32_t afbc = fourcc('A', 'B', '2', '4');
    std::vector<uint8_t> buf;
    if (encode(src.view(), afbc, modifier, {0, 0, 0, 8}, buf)) {
        std::printf("encode failed\n");
        std::exit(1);
    }
    LinearImage out = LinearImage::make(src.fourcc, src.width, src.height);
    double enc = best_ms(repeats, [&] { encode(src.view(), afbc, modifier, {0, 0, 0, 8}, buf); });
    double dec = best_ms(repeats, [&] {
        decode(buf, afbc, modifier, {src.width, src.height, {0, 0, 0, 8}}, out.mutable_view());
    });
    bool same = out.planes[0] == src.planes[0];
    std::printf("%-24s modifier %#llx: encode %.2f ms, decode %.2f ms%s\n", what,
                (unsigned long long)modifier, enc, dec, same ? "" : " (ROUND TRIP FAILED)");
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 ? std::atoi(argv[1]) : 20;
    if (argc > 2)
        only = argv[2];
    LinearImage img = LinearImage::make(fourcc('A', 'R', '2', '4'), 1920, 1080);
    // A photo-like frame: smooth gradients with a little noise.
    std::mt19937 rng(7);
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x) {
            uint8_t *p = img.planes[0].data() + y * img.pitch[0] + x * 4;
            p[0] = uint8_t(x / 8 + (rng() & 3));
            p[1] = uint8_t(y / 5 + (rng() & 3));
            p[2] = uint8_t((x + y) / 12 + (rng() & 3));
            p[3] = 255;
        }
    run("gradient", "gradient + noise", img, kModAfbc | kBlock16x16, repeats);
    run("gradient-ytr", "gradient + noise, YTR", img, kModAfbc | kBlock16x16 | kYtr, repeats);
    LinearImage flat = LinearImage::make(fourcc('A', 'R', '2', '4'), 1920, 1080);
    std::fill(flat.planes[0].begin(), flat.planes[0].end(), uint8_t(0x40));
    run("uniform", "uniform", flat, kModAfbc | kBlock16x16 | kYtr, repeats);
    std::mt19937 rng2(9);
    for (auto &b : img.planes[0])
        b = uint8_t(rng2());
    run("random", "random (incompressible)", img, kModAfbc | kBlock16x16, repeats);
    return 0;
}
