// Times the framework's snprintf against the C library's on a mix of integer
// and floating-point conversions and prints the ratio (framework / C library).
#include "zelvan_tpi_format.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace
{

using formatter = int (*)(char *, size_t, const char *, ...);

struct sample {
    int i;
    unsigned u;
    long long ll;
    double a;
    double b;
};

enum class mix { integers, floats, both };

// Returns nanoseconds for one pass over the samples; the sum of lengths keeps
// the calls from being optimised away.
double one_pass(formatter f, mix m, const sample *samples, int count, long long &sink)
{
    char buffer[128];
    const bool integers = m != mix::floats;
    const bool floats = m != mix::integers;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < count; ++k) {
        const sample &s = samples[k];
        if (integers) {
            sink += f(buffer, sizeof buffer, "id=%d count=%u mask=0x%08x", s.i, s.u, s.u);
            sink += f(buffer, sizeof buffer, "%lld/%5d|%-6u|", s.ll, s.i % 1000, s.u % 77);
        }
        if (floats) {
            sink += f(buffer, sizeof buffer, "t=%.3f v=%f", s.a, s.b);
            sink += f(buffer, sizeof buffer, "%8.2f %.1f", s.b, s.a * 0.5);
        }
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count();
}

} // namespace

int main()
{
    constexpr int count = 2000;
    static sample samples[count];
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (sample &s : samples) {
        s.i = static_cast<int>(next() % 2000001) - 1000000;
        s.u = static_cast<unsigned>(next());
        s.ll = static_cast<long long>(next() >> 8);
        s.a = static_cast<double>(next() % 1000000) / 997.0;
        s.b = static_cast<double>(next() % 100000000) / 1000.0 - 50000.0;
    }

    long long sink = 0;
    const struct {
        mix m;
        const char *name;
    } mixes[] = {{mix::both, "integer and floating"},
                 {mix::integers, "integer only"},
                 {mix::floats, "floating only"}};
    for (const auto &[m, name] : mixes) {
        double ours = 1e300;
        double libc = 1e300;
        for (int round = 0; round < 15; ++round) {
            ours = std::min(ours, one_pass(zelvan_tpi_snprintf, m, samples, count, sink));
            libc = std::min(libc, one_pass(snprintf, m, samples, count, sink));
        }
        const double calls = (m == mix::both ? 4.0 : 2.0) * count;
        printf("%-21s framework %6.1f ns/call, C library %6.1f ns/call, ratio %.2f\n", name,
               ours / calls, libc / calls, ours / libc);
    }
    printf("(checksum %lld)\n", sink);
    return 0;
}
