#include "resample.h"
#include "wide.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <tuple>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SIMDRM_AVX2_PERMUTE 1
#endif

namespace simdrm
{

Taps make_taps(double w0, double w_len, uint32_t out_len, int64_t first, uint32_t n, int32_t limit)
{
    Taps t;
    const double scale = w_len / out_len;
    const bool down = scale > 1.0;
    const uint32_t width = down ? static_cast<uint32_t>(std::floor(2 * scale)) + 2 : 2;
    t.max = std::min<uint32_t>(width, static_cast<uint32_t>(limit));
    t.first.assign(n, 0);
    t.weight.assign(size_t{n} * t.max, 0.f);
    t.lo = limit;
    t.hi = -1;
    std::vector<double> w(t.max);
    // Source pixel i and its weight, before the edges are folded in (one position's).
    std::vector<std::pair<int64_t, double>> raw;
    raw.reserve(width + 1);
    for (uint32_t j = 0; j < n; ++j) {
        const double u = w0 + (static_cast<double>(first + j) + 0.5) * scale; // source position
        raw.clear();
        if (!down) {
            // Bilinear between the two nearest pixel centres; on a centre, that pixel.
            const double c = u - 0.5, i0 = std::floor(c), f = c - i0;
            const auto i = static_cast<int64_t>(i0);
            if (f < 1e-9) {
                raw.emplace_back(i, 1.0);
            } else if (f > 1 - 1e-9) {
                raw.emplace_back(i + 1, 1.0);
            } else {
                raw.emplace_back(i, 1 - f);
                raw.emplace_back(i + 1, f);
            }
        } else {
            // A triangle as wide as the footprint of one output pixel on each side.
            const auto i0 = static_cast<int64_t>(std::ceil(u - 0.5 - scale));
            const auto i1 = static_cast<int64_t>(std::floor(u - 0.5 + scale));
            for (int64_t i = i0; i <= i1; ++i) {
                const double x = 1.0 - std::abs(static_cast<double>(i) + 0.5 - u) / scale;
                if (x > 0)
                    raw.emplace_back(i, x);
            }
        }
        // Beyond the picture the edge pixel repeats: its weight gathers on it. The window
        // of `max` pixels starts at the first weighted one, moved back to stay inside.
        int64_t lo = limit, hi = -1;
        for (auto &[i, x] : raw) {
            i = std::clamp<int64_t>(i, 0, limit - 1);
            lo = std::min(lo, i);
            hi = std::max(hi, i);
        }
        const int64_t start = std::max<int64_t>(0, std::min<int64_t>(lo, limit - t.max));
        std::fill(w.begin(), w.end(), 0.0);
        double sum = 0;
        for (auto &[i, x] : raw) {
            w[static_cast<size_t>(i - start)] += x;
            sum += x;
        }
        t.first[j] = static_cast<int32_t>(start);
        float acc = 0.f;
        size_t last = 0;
        for (size_t k = 0; k < t.max; ++k)
            if (w[k] > 0)
                last = k;
        for (size_t k = 0; k < t.max; ++k) {
            // The last weight takes what the others leave, so the sum is exactly one.
            const float v = k == last ? 1.f - acc : static_cast<float>(w[k] / sum);
            t.weight[size_t{j} * t.max + k] = v;
            acc += v;
        }
        t.lo = std::min(t.lo, static_cast<int32_t>(lo));
        t.hi = std::max(t.hi, static_cast<int32_t>(hi));
    }
    // Drop the trailing taps no position weights.
    uint32_t used = 1;
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t k = t.max; k-- > used;)
            if (t.weight[size_t{j} * t.max + k] != 0.f) {
                used = k + 1;
                break;
            }
    if (used < t.max) {
        std::vector<float> packed(size_t{n} * used);
        for (uint32_t j = 0; j < n; ++j)
            std::copy_n(&t.weight[size_t{j} * t.max], used, &packed[size_t{j} * used]);
        t.weight = std::move(packed);
        t.max = used;
    }
    // Zero weights may reach past the used pixels; keep them inside the rows read.
    for (uint32_t j = 0; j < n; ++j)
        t.hi = std::max(t.hi, t.first[j] + static_cast<int32_t>(t.max) - 1);
    t.lo = std::min(t.lo, n ? *std::min_element(t.first.begin(), t.first.end()) : 0);
    t.by_tap.resize(size_t{n} * t.max);
    for (uint32_t j = 0; j < n; ++j)
        for (uint32_t k = 0; k < t.max; ++k)
            t.by_tap[size_t{k} * n + j] = t.weight[size_t{j} * t.max + k];
    return t;
}

std::shared_ptr<const Taps> shared_taps(double w0, double w_len, uint32_t out_len, int64_t first,
                                        uint32_t n, int32_t limit)
{
    using Key = std::tuple<double, double, uint32_t, int64_t, uint32_t, int32_t>;
    struct Kept {
        Key key;
        std::shared_ptr<const Taps> taps;
    };
    // A few frames' worth of layers and writebacks, replaced oldest first. Never destroyed:
    // a frame may still be composed while the process exits.
    constexpr size_t kKept = 32;
    struct Cache {
        std::mutex mu;
        std::vector<Kept> kept;
        size_t next = 0;
    };
    static Cache &cache = *new Cache;
    const Key key{w0, w_len, out_len, first, n, limit};
    {
        std::lock_guard lk(cache.mu);
        for (const Kept &k : cache.kept)
            if (k.key == key)
                return k.taps;
    }
    auto taps = std::make_shared<const Taps>(make_taps(w0, w_len, out_len, first, n, limit));
    std::lock_guard lk(cache.mu);
    if (cache.kept.size() < kKept)
        cache.kept.push_back({key, taps});
    else
        cache.kept[cache.next++ % kKept] = {key, taps};
    return taps;
}

namespace
{

// out[c][j] = sum of line[c][first[j] - from + k] * w[j * M + k] over k < M, for C channels
// at once so each position's taps are loaded once; `line` starts at source pixel `from`. M
// and C of 0 take the counts `m` and `channels` at run time.
// Eight floats (a GCC and Clang extension, portable to every target): element-wise
// arithmetic, the same operations as on single floats. One AVX2 register, or two of the
// baseline's four floats each. Passed by reference only: the baseline ABI has no register
// of that size.
using Float8 = float __attribute__((vector_size(32)));
// v += g * w[0..8), or v = g * w[0..8) for the first tap.
inline void tap8(Float8 &v, const Float8 &g, const float *w, bool first)
{
    Float8 t;
    std::memcpy(&t, w, sizeof t);
    if (first)
        v = g * t;
    else
        v += g * t;
}

template <uint32_t M, uint32_t C>
SIMDRM_WIDE void horizontal(uint32_t m, uint32_t channels, const float *const *line, int32_t from,
                            const int32_t *__restrict first, const float *__restrict w,
                            const float *__restrict by_tap, size_t n, float *const *out,
                            size_t j = 0)
{
    const uint32_t taps = M ? M : m, ch = C ? C : channels;
    if constexpr (M && C) {
        // Eight positions at a time: their pixels gathered, the taps summed in the same order.
        for (; j + 8 <= n; j += 8) {
            ptrdiff_t a[8];
            for (size_t q = 0; q < 8; ++q)
                a[q] = first[j + q] - from;
            for (uint32_t c = 0; c < C; ++c) {
                const float *p = line[c];
                Float8 v;
                for (uint32_t k = 0; k < M; ++k)
                    tap8(v,
                         Float8{p[a[0] + k], p[a[1] + k], p[a[2] + k], p[a[3] + k], p[a[4] + k],
                                p[a[5] + k], p[a[6] + k], p[a[7] + k]},
                         by_tap + k * n + j, k == 0);
                std::memcpy(out[c] + j, &v, sizeof v);
            }
        }
    }
    for (; j < n; ++j) {
        const ptrdiff_t at = first[j] - from;
        const float *q = w + j * taps;
        for (uint32_t c = 0; c < ch; ++c) {
            const float *p = line[c] + at;
            float v = p[0] * q[0];
            for (uint32_t k = 1; k < taps; ++k)
                v += p[k] * q[k];
            out[c][j] = v;
        }
    }
}

#if SIMDRM_AVX2_PERMUTE
// The same eight positions at a time with AVX2, where the pixels the eight read lie within
// sixteen of the first one's (upscaling, and reduction down to about half): those pixels
// are loaded as one or two vectors and each tap's picked out by a permute rather than
// gathered one by one. The products and sums are the portable loop's, in its order. Lines
// hold `len` pixels from `from` on; blocks that would load past them, or whose pixels lie
// further apart, take the portable arithmetic. Returns the positions done.
template <uint32_t M, uint32_t C>
__attribute__((target("avx2"))) size_t horizontal_avx2(const float *const *line, int32_t from,
                                                       int32_t len, const int32_t *__restrict first,
                                                       const float *__restrict by_tap, size_t n,
                                                       float *const *out)
{
    static_assert(M >= 1 && M <= 8);
    const __m256i seven = _mm256_set1_epi32(7);
    const __m256i one_max = _mm256_set1_epi32(8 - static_cast<int32_t>(M));
    const __m256i two_max = _mm256_set1_epi32(16 - static_cast<int32_t>(M));
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const int32_t a0 = first[j] - from;
        const __m256i rel =
            _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(first + j)),
                             _mm256_set1_epi32(first[j]));
        const bool inside =
            _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), rel),
                                                 _mm256_cmpgt_epi32(rel, two_max))) == 0;
        const bool one = _mm256_movemask_epi8(_mm256_cmpgt_epi32(rel, one_max)) == 0;
        if (inside && one && a0 + 8 <= len) {
            for (uint32_t c = 0; c < C; ++c) {
                const __m256 pix = _mm256_loadu_ps(line[c] + a0);
                __m256 v =
                    _mm256_mul_ps(_mm256_permutevar8x32_ps(pix, rel), _mm256_loadu_ps(by_tap + j));
                for (uint32_t k = 1; k < M; ++k) {
                    const __m256i idx = _mm256_add_epi32(rel, _mm256_set1_epi32(int32_t(k)));
                    v = _mm256_add_ps(v, _mm256_mul_ps(_mm256_permutevar8x32_ps(pix, idx),
                                                       _mm256_loadu_ps(by_tap + k * n + j)));
                }
                _mm256_storeu_ps(out[c] + j, v);
            }
        } else if (inside && a0 + 16 <= len) {
            for (uint32_t c = 0; c < C; ++c) {
                const __m256 lo = _mm256_loadu_ps(line[c] + a0),
                             hi = _mm256_loadu_ps(line[c] + a0 + 8);
                __m256 v;
                for (uint32_t k = 0; k < M; ++k) {
                    const __m256i idx = _mm256_add_epi32(rel, _mm256_set1_epi32(int32_t(k)));
                    const __m256 g = _mm256_blendv_ps(
                        _mm256_permutevar8x32_ps(lo, idx), _mm256_permutevar8x32_ps(hi, idx),
                        _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, seven)));
                    const __m256 t = _mm256_mul_ps(g, _mm256_loadu_ps(by_tap + k * n + j));
                    v = k == 0 ? t : _mm256_add_ps(v, t);
                }
                _mm256_storeu_ps(out[c] + j, v);
            }
        } else {
            for (uint32_t c = 0; c < C; ++c)
                for (size_t q = j; q < j + 8; ++q) {
                    const float *p = line[c] + (first[q] - from);
                    float v = p[0] * by_tap[q];
                    for (uint32_t k = 1; k < M; ++k)
                        v += p[k] * by_tap[k * n + q];
                    out[c][q] = v;
                }
        }
    }
    return j;
}

const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

template <uint32_t M>
void horizontal_m(uint32_t channels, const float *const *line, int32_t from, int32_t len,
                  const int32_t *first, const float *w, const float *by_tap, size_t n,
                  float *const *out)
{
    size_t j = 0;
#if SIMDRM_AVX2_PERMUTE
    if (kAvx2 && channels == 3)
        j = horizontal_avx2<M, 3>(line, from, len, first, by_tap, n, out);
    else if (kAvx2 && channels == 4)
        j = horizontal_avx2<M, 4>(line, from, len, first, by_tap, n, out);
#else
    (void)len;
#endif
    if (channels == 3)
        horizontal<M, 3>(M, 3, line, from, first, w, by_tap, n, out, j);
    else if (channels == 4)
        horizontal<M, 4>(M, 4, line, from, first, w, by_tap, n, out, j);
    else
        horizontal<M, 0>(M, channels, line, from, first, w, by_tap, n, out, j);
}

using HorizontalFn = void (*)(uint32_t, const float *const *, int32_t, int32_t, const int32_t *,
                              const float *, const float *, size_t, float *const *);
// Loops with the tap count fixed, for the counts the scalers use (up to 2x reduction).
constexpr HorizontalFn kHorizontal[] = {nullptr,          &horizontal_m<1>, &horizontal_m<2>,
                                        &horizontal_m<3>, &horizontal_m<4>, &horizontal_m<5>,
                                        &horizontal_m<6>};

// `lines` hold `len` pixels from source pixel `from` on.
void horizontal_taps(uint32_t channels, const float *const *lines, int32_t from, int32_t len,
                     const Taps &ht, float *const *out)
{
    const int32_t *f = ht.first.data();
    const float *w = ht.weight.data();
    const float *bt = ht.by_tap.data();
    if (ht.max < std::size(kHorizontal))
        kHorizontal[ht.max](channels, lines, from, len, f, w, bt, ht.size(), out);
    else
        horizontal<0, 0>(ht.max, channels, lines, from, f, w, bt, ht.size(), out);
}

} // namespace

void resample_horizontal(const Planes &src, uint32_t channels, const Taps &ht, size_t row,
                         float *const *out)
{
    const float *lines[4];
    for (uint32_t c = 0; c < channels; ++c)
        lines[c] = src.plane(c) + row * src.width;
    horizontal_taps(channels, lines, 0, static_cast<int32_t>(src.width), ht, out);
}

SIMDRM_WIDE void combine_vertical(const Planes &src, uint32_t channels, const Taps &vt, size_t row,
                                  int32_t row0, float *const *out)
{
    const size_t W = src.width;
    const auto r0 = static_cast<size_t>(vt.first[row] - row0);
    const float *vw = &vt.weight[row * vt.max];
    uint32_t vc = vt.max;
    while (vc > 1 && vw[vc - 1] == 0.f)
        --vc;
    // Where tap k's row lies in the ring.
    const auto at = [&](uint32_t k) { return (r0 + k) % src.height * W; };
    for (uint32_t c = 0; c < channels; ++c) {
        const float *plane = src.plane(c);
        float *__restrict o = out[c];
        const float *__restrict a = plane + at(0);
        const float wa = vw[0];
        if (vc == 2) { // bilinear: both taps in one pass, the same sum
            const float *__restrict b = plane + at(1);
            const float wb = vw[1];
            for (size_t x = 0; x < W; ++x)
                o[x] = a[x] * wa + b[x] * wb;
            continue;
        }
        for (size_t x = 0; x < W; ++x)
            o[x] = a[x] * wa;
        for (uint32_t k = 1; k < vc; ++k) {
            const float *__restrict b = plane + at(k);
            const float wb = vw[k];
            for (size_t x = 0; x < W; ++x)
                o[x] += b[x] * wb;
        }
    }
}

SIMDRM_WIDE void resample_row(const Planes &src, uint32_t channels, const Taps &ht, const Taps &vt,
                              size_t row, int32_t row0, std::vector<float> &tmp, float *const *out)
{
    const size_t W = src.width;
    const int32_t lo = ht.lo;
    const size_t span = static_cast<size_t>(ht.hi - ht.lo + 1);
    const int32_t r0 = vt.first[row] - row0;
    const float *vw = &vt.weight[row * vt.max];
    // Taps of weight zero read nothing.
    uint32_t vc = vt.max;
    while (vc > 1 && vw[vc - 1] == 0.f)
        --vc;
    uint32_t v0 = 0;
    while (v0 + 1 < vc && vw[v0] == 0.f)
        ++v0;
    const bool single = vc - v0 == 1;
    if (!single && tmp.size() < span * channels)
        tmp.resize(span * channels);
    // The vertical pass over the columns the horizontal taps read.
    const float *lines[4];
    const int32_t from = single ? 0 : lo;
    for (uint32_t c = 0; c < channels; ++c) {
        const float *plane = src.plane(c);
        const float *a = plane + static_cast<size_t>(r0 + static_cast<int32_t>(v0)) * W;
        if (single) {
            lines[c] = a;
            continue;
        }
        float *t = tmp.data() + c * span;
        a += lo;
        const float wa = vw[v0];
        for (size_t x = 0; x < span; ++x)
            t[x] = a[x] * wa;
        for (uint32_t k = v0 + 1; k < vc; ++k) {
            const float *b = plane + static_cast<size_t>(r0 + static_cast<int32_t>(k)) * W +
                             static_cast<size_t>(lo);
            const float wb = vw[k];
            for (size_t x = 0; x < span; ++x)
                t[x] += b[x] * wb;
        }
        lines[c] = t;
    }
    horizontal_taps(channels, lines, from,
                    single ? static_cast<int32_t>(W) : static_cast<int32_t>(span), ht, out);
}

} // namespace simdrm
