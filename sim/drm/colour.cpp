/*
 * Converts planes of YUV samples into red, green and blue floats from 0 to 1, then runs optional
 * lookup tables and a 3x3 matrix over them in place. A YuvConverter takes its coefficients and
 * sample depth once; convert handles one chroma sample per pixel, convert_pairs one per two
 * pixels. Both quantise as yuv_to_rgb does, which gives the same results as integer codes up to
 * 1023. make_lut and make_matrix decode byte blobs into the stages that ColourStages::apply runs
 * in the order degamma, matrix, gamma. Table lookups turn the floats back into 10-bit codes, so
 * the converters' multiples of 1/1023 index exactly.
 */
#include "colour.h"
#include "wide.h"

#include <drm_mode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Set only where the target attribute and the intrinsics exist. Elsewhere the name is undefined,
// which #if reads as 0, and the scalar loop in convert_pairs does the whole row.
#define SIMDRM_AVX2_PAIRS 1
#endif

namespace simdrm
{

namespace
{

// Rows give R, G and B, columns weigh Y, U and V, and 1024 stands for 1.0, so 1192 is about 1.164.
// Offsets are in 10-bit codes and are shifted down for shallower samples: 64 becomes 16 at 8 bits.
constexpr YuvCoefficients kBt601Narrow{{1192, 0, 1634, 1192, -401, -832, 1192, 2066, 0},
                                       {64, 512, 512}};
constexpr YuvCoefficients kBt601Wide{{1024, 0, 1436, 1024, -352, -731, 1024, 1815, 0},
                                     {0, 512, 512}};
constexpr YuvCoefficients kBt709Narrow{{1192, 0, 1836, 1192, -218, -546, 1192, 2163, 0},
                                       {64, 512, 512}};
constexpr YuvCoefficients kBt709Wide{{1024, 0, 1613, 1024, -192, -479, 1024, 1900, 0},
                                     {0, 512, 512}};
// Used for BT.2020 whatever range is asked for.
constexpr YuvCoefficients kBt2020Table{{1024, 0, 1476, 1024, -165, -572, 1024, 1884, 0},
                                       {0, 512, 512}};

// The clamped result c of `depth` bits widened to 12 bits and put through the 8-bit output.
uint16_t output_path(int32_t c, unsigned depth)
{
    const uint32_t u = static_cast<uint32_t>(c);
    // The top bits of the code are repeated in the new low bits, so full scale stays full scale:
    // at 8 bits 255 gives 4080 + 15 = 4095. The shift 2 * depth - 12 needs a depth of at least 6,
    // and 12 - depth at most 12.
    const uint32_t wide =
        (u << (12 - depth)) + ((u >> (2 * depth - 12)) & ((1u << (12 - depth)) - 1));
    // Rounds to eight bits, then scales to a 10-bit code, so results are multiples of 4 apart from
    // the top one. Full scale rounds up to 256 * 4 = 1024, hence the limit of 1023.
    return static_cast<uint16_t>(std::min<uint32_t>(((wide + 8) >> 4) * 4, 1023));
}

inline int32_t clamp_to(int32_t v, int32_t max)
{
    return v < 0 ? 0 : v > max ? max : v;
}

// The word is sign and magnitude, not two's complement: bit 63 is the sign and the low 32 bits are
// the fraction. 0x0000000100000000 is 1.0, and the same word with bit 63 set is -1.0.
double s31_32(uint64_t w)
{
    const double mag = static_cast<double>(w & ~(uint64_t{1} << 63)) / 4294967296.0;
    return (w >> 63) ? -mag : mag;
}

// Adding 0.5 before truncation rounds to the nearest code, so 0.5 becomes 512. The clamp keeps the
// result a valid index into a 1024-entry table.
inline int code10(float v)
{
    const int c = static_cast<int>(v * 1023.f + 0.5f);
    return c < 0 ? 0 : c > 1023 ? 1023 : c;
}

} // namespace

// An unknown encoding falls back to BT.601, and a range other than kRangeFull counts as narrow.
// The reference is to a constant that lives as long as the program.
const YuvCoefficients &yuv_coefficients(uint32_t encoding, uint32_t range)
{
    const bool full = range == kRangeFull;
    switch (encoding) {
    case kBt709:
        return full ? kBt709Wide : kBt709Narrow;
    case kBt2020:
        return kBt2020Table;
    default:
        return full ? kBt601Wide : kBt601Narrow;
    }
}

// Depth must not exceed 10, or the unsigned 10 - depth wraps. Example with BT.601 narrow at 8
// bits, Y = 235, U = V = 128: Y less 16 is 219, 1192 * 219 / 1024 truncates to 254, and
// output_path makes that 1020 in all three channels.
std::array<uint16_t, 3> yuv_to_rgb(const YuvCoefficients &c, unsigned depth, int32_t y, int32_t u,
                                   int32_t v)
{
    const unsigned s = 10 - depth;
    const int32_t yp = y - (c.offset[0] >> s), up = u - (c.offset[1] >> s),
                  vp = v - (c.offset[2] >> s);
    const int32_t max = (1 << depth) - 1;
    std::array<uint16_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const int32_t *row = &c.m[static_cast<size_t>(3 * i)];
        const int32_t x = (row[0] * yp + row[1] * up + row[2] * vp) / 1024;
        out[static_cast<size_t>(i)] = output_path(clamp_to(x, max), depth);
    }
    return out;
}

// Brings the 10-bit offsets down to the sample depth once, so the pixel loops only subtract. The
// same limit of 10 on depth applies as in yuv_to_rgb.
YuvConverter::YuvConverter(const YuvCoefficients &c, unsigned depth) : m_(c.m)
{
    const unsigned s = 10 - depth;
    oy_ = c.offset[0] >> s;
    ou_ = c.offset[1] >> s;
    ov_ = c.offset[2] >> s;
    max_ = (1 << depth) - 1;
    depth_ = static_cast<int32_t>(depth);
}

namespace
{

// The matrix in single precision: the division by 1024 is exact.
struct FloatMatrix {
    float m[9];
    explicit FloatMatrix(const std::array<int32_t, 9> &mi)
    {
        for (size_t k = 0; k < 9; ++k)
            m[k] = static_cast<float>(mi[k]) * (1.f / 1024.f);
    }
};

// The output path of one matrix result at depth D (see output_path), in working precision.
// Integer selects, which the vectoriser takes where float ones may trap.
template <int D> inline float out_at(float x)
{
    constexpr int32_t top = (1 << D) - 1;
    constexpr int up = 12 - D, down = 2 * D - 12, mask = (1 << up) - 1;
    auto c = static_cast<int32_t>(x);
    c = c < 0 ? 0 : c;
    c = c > top ? top : c;
    // Same bit repetition and rounding as output_path, but the shifts are compile-time constants
    // and the code is scaled to 0..1 at the end.
    const int32_t wide = (c << up) + ((c >> down) & mask);
    int32_t o = ((wide + 8) >> 4) * 4;
    o = o > 1023 ? 1023 : o;
    return static_cast<float>(o) * (1.f / 1023.f);
}

// The conversion at depth D. In single precision the products and their sums (below 2^23)
// are exact, and so is the division by 1024; negative results clamp to 0 and positive ones
// truncate, as the hardware's division toward zero does. Written so the loop vectorises.
template <int D>
SIMDRM_WIDE void convert_at(const std::array<int32_t, 9> &mi, int32_t oy, int32_t ou, int32_t ov,
                            const int32_t *__restrict y, const int32_t *__restrict u,
                            const int32_t *__restrict v, float *__restrict r, float *__restrict g,
                            float *__restrict b, size_t n)
{
    const FloatMatrix fm(mi);
    const float *m = fm.m;
    const auto out = [](float x) { return out_at<D>(x); };
    for (size_t i = 0; i < n; ++i) {
        const auto yp = static_cast<float>(y[i] - oy), up_ = static_cast<float>(u[i] - ou),
                   vp = static_cast<float>(v[i] - ov);
        r[i] = out(m[0] * yp + m[1] * up_ + m[2] * vp);
        g[i] = out(m[3] * yp + m[4] * up_ + m[5] * vp);
        b[i] = out(m[6] * yp + m[7] * up_ + m[8] * vp);
    }
}

#if SIMDRM_AVX2_PAIRS
// The helpers carry the same target as pairs_avx2, so they can be inlined there while the rest of
// the code stays runnable on processors without AVX2.
#define SIMDRM_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// out_at<8> in vector lanes. The clamped code c widened to (c << 4) + (c >> 4) and rounded
// back to eight bits is c + (c >> 7): the four bits added, plus the rounding's 8, carry into
// the kept bits exactly when c >= 128.
SIMDRM_AVX2_INLINE __m256 out8_avx2(__m256 x)
{
    __m256i c = _mm256_cvttps_epi32(x);
    c = _mm256_min_epi32(_mm256_max_epi32(c, _mm256_setzero_si256()), _mm256_set1_epi32(255));
    __m256i o = _mm256_slli_epi32(_mm256_add_epi32(c, _mm256_srli_epi32(c, 7)), 2);
    // Only c = 255 reaches this limit: 255 + 1 = 256, times 4 is 1024.
    o = _mm256_min_epi32(o, _mm256_set1_epi32(1023));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(o), _mm256_set1_ps(1.f / 1023.f));
}

// One row of the matrix, m[k] * Y + m[k + 1] * U + m[k + 2] * V summed left to right.
SIMDRM_AVX2_INLINE __m256 row_avx2(const float *m, __m256 yp, __m256 up, __m256 vp)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(m[0]), yp),
                                       _mm256_mul_ps(_mm256_set1_ps(m[1]), up)),
                         _mm256_mul_ps(_mm256_set1_ps(m[2]), vp));
}

// convert_pairs eight pixels at a time with AVX2: the components widened in vector lanes,
// each chroma sample spread over its pair by a permute, then convert_at's arithmetic in its
// order. Returns the pixels done.
__attribute__((target("avx2"))) size_t pairs_avx2(const FloatMatrix &fm, int32_t oy, int32_t ou,
                                                  int32_t ov, const uint8_t *y, const uint8_t *cb,
                                                  const uint8_t *cr, uint32_t step, float *r,
                                                  float *g, float *b, size_t n)
{
    // After widening, interleaved chroma lies as Cb0 Cr0 Cb1 Cr1 and so on; even picks Cb and odd
    // picks Cr, each doubled for its two pixels. Planar chroma fills only the low four lanes,
    // which spread doubles.
    const __m256i even = _mm256_setr_epi32(0, 0, 2, 2, 4, 4, 6, 6),
                  odd = _mm256_setr_epi32(1, 1, 3, 3, 5, 5, 7, 7),
                  spread = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i oyv = _mm256_set1_epi32(oy), ouv = _mm256_set1_epi32(ou),
                  ovv = _mm256_set1_epi32(ov);
    const bool interleaved = step == 2 && cr == cb + 1;
    // Other layouts, such as Cr stored ahead of Cb, report no pixels done and are left to the
    // scalar loop.
    if (!interleaved && step != 1)
        return 0;
    size_t i = 0;
    // Stops before a partial group of eight, so no load passes the samples those pixels own. The
    // count returned is a multiple of 8, so the scalar loop resumes at the start of a chroma pair.
    for (; i + 8 <= n; i += 8) {
        const __m256i Y =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(y + i)));
        __m256i U, V;
        if (interleaved) { // Cb:Cr pairs: four of them in eight bytes
            // Pixel i uses chroma pair i / 2, which starts at byte 2 * (i / 2); as i is even here,
            // that is cb + i.
            const __m256i c =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(cb + i)));
            U = _mm256_permutevar8x32_epi32(c, even);
            V = _mm256_permutevar8x32_epi32(c, odd);
        } else {
            int32_t wu, wv;
            // Copies exactly four bytes, the chroma of eight pixels, with no alignment needed.
            std::memcpy(&wu, cb + i / 2, 4);
            std::memcpy(&wv, cr + i / 2, 4);
            U = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(wu)), spread);
            V = _mm256_permutevar8x32_epi32(_mm256_cvtepu8_epi32(_mm_cvtsi32_si128(wv)), spread);
        }
        const __m256 yp = _mm256_cvtepi32_ps(_mm256_sub_epi32(Y, oyv)),
                     up = _mm256_cvtepi32_ps(_mm256_sub_epi32(U, ouv)),
                     vp = _mm256_cvtepi32_ps(_mm256_sub_epi32(V, ovv));
        _mm256_storeu_ps(r + i, out8_avx2(row_avx2(fm.m, yp, up, vp)));
        _mm256_storeu_ps(g + i, out8_avx2(row_avx2(fm.m + 3, yp, up, vp)));
        _mm256_storeu_ps(b + i, out8_avx2(row_avx2(fm.m + 6, yp, up, vp)));
    }
    return i;
}

// Tested once during static initialisation rather than for each row.
const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

} // namespace

void YuvConverter::convert(const int32_t *y, const int32_t *u, const int32_t *v, float *r, float *g,
                           float *b, size_t n) const
{
    // A depth other than 10 takes the 8-bit path, so 8 and 10 are the depths to construct with.
    if (depth_ == 10)
        convert_at<10>(m_, oy_, ou_, ov_, y, u, v, r, g, b, n);
    else
        convert_at<8>(m_, oy_, ou_, ov_, y, u, v, r, g, b, n);
}

// Always uses the 8-bit output path, so the converter must have been built with depth 8 for its
// offsets to match. The row must begin on the first pixel of a chroma pair; with an odd n the last
// pixel still reads a chroma sample of its own.
void YuvConverter::convert_pairs(const uint8_t *y, const uint8_t *cb, const uint8_t *cr,
                                 uint32_t step, float *r, float *g, float *b, size_t n) const
{
    const FloatMatrix fm(m_);
    const float *m = fm.m;
    size_t i = 0;
#if SIMDRM_AVX2_PAIRS
    if (kAvx2)
        i = pairs_avx2(fm, oy_, ou_, ov_, y, cb, cr, step, r, g, b, n);
#endif
    // Finishes what the vector code left, or does the whole row when i is still 0. With step 2,
    // pixels 4 and 5 both read chroma at index 4.
    for (; i < n; ++i) {
        const auto yp = static_cast<float>(y[i] - oy_),
                   up = static_cast<float>(cb[i / 2 * step] - ou_),
                   vp = static_cast<float>(cr[i / 2 * step] - ov_);
        r[i] = out_at<8>(m[0] * yp + m[1] * up + m[2] * vp);
        g[i] = out_at<8>(m[3] * yp + m[4] * up + m[5] * vp);
        b[i] = out_at<8>(m[6] * yp + m[7] * up + m[8] * vp);
    }
}

std::shared_ptr<const Lut> make_lut(std::span<const uint8_t> blob)
{
    const size_t n = blob.size() / sizeof(drm_color_lut);
    // An empty blob, or one that is not a whole number of entries, yields null.
    if (n == 0 || blob.size() % sizeof(drm_color_lut))
        return nullptr;
    // Copied out because the bytes of the blob need not be aligned for drm_color_lut.
    std::vector<drm_color_lut> e(n);
    std::memcpy(e.data(), blob.data(), n * sizeof(drm_color_lut));
    auto lut = std::make_shared<Lut>();
    for (uint32_t code = 0; code < 1024; ++code) {
        // Entries sit evenly from 0 to full scale; 1024 entries meet the codes exactly.
        const double pos =
            n == 1 ? 0.0 : static_cast<double>(code) * static_cast<double>(n - 1) / 1023.0;
        // With 256 entries, code 2 falls at 510 / 1023, about 0.499, between entries 0 and 1. Code
        // 1023 lands on the last entry with f = 0, and the limit on i + 1 keeps the second read
        // inside the table.
        const size_t i = std::min(static_cast<size_t>(pos), n - 1);
        const double f = pos - static_cast<double>(i);
        const drm_color_lut &a = e[i];
        const drm_color_lut &b = e[std::min(i + 1, n - 1)];
        const uint16_t lo[3] = {a.red, a.green, a.blue}, hi[3] = {b.red, b.green, b.blue};
        for (size_t ch = 0; ch < 3; ++ch) {
            // The 16-bit values promote to int before the subtraction, so a falling ramp gives a
            // negative difference instead of wrapping.
            const double v16 = lo[ch] + (hi[ch] - lo[ch]) * f;
            const auto v = static_cast<uint32_t>(std::lround(v16));
            lut->table[ch][code] = static_cast<float>(lut_extract(v, 10)) / 1023.f;
        }
    }
    return lut;
}

std::shared_ptr<const Matrix> make_matrix(std::span<const uint8_t> blob)
{
    // Needs nine 64-bit words, 72 bytes; further bytes are ignored.
    if (blob.size() < 9 * sizeof(uint64_t))
        return nullptr;
    auto m = std::make_shared<Matrix>();
    for (size_t i = 0; i < 9; ++i) {
        uint64_t w;
        std::memcpy(&w, blob.data() + 8 * i, 8);
        m->m[i] = static_cast<float>(s31_32(w));
    }
    return m;
}

namespace
{

// Works in place, with a separate table for each channel. Inputs outside 0..1 land on the end
// entries through code10.
void apply_lut(const Lut &lut, float *r, float *g, float *b, size_t n)
{
    const auto &t = lut.table;
    for (size_t i = 0; i < n; ++i) {
        r[i] = t[0][static_cast<size_t>(code10(r[i]))];
        g[i] = t[1][static_cast<size_t>(code10(g[i]))];
        b[i] = t[2][static_cast<size_t>(code10(b[i]))];
    }
}

} // namespace

// A stage whose pointer is null is skipped. The order matters, since each stage reads what the one
// before it wrote into the same arrays.
SIMDRM_WIDE void ColourStages::apply(float *r, float *g, float *b, size_t n) const
{
    if (degamma)
        apply_lut(*degamma, r, g, b, n);
    if (matrix) {
        const auto &m = matrix->m;
        for (size_t i = 0; i < n; ++i) {
            // All three inputs are saved first, because r[i] is overwritten before the green and
            // blue rows need it.
            const float x = r[i], y = g[i], z = b[i];
            // Clamping here holds the result to 0..1 even when no gamma table follows.
            r[i] = std::clamp(m[0] * x + m[1] * y + m[2] * z, 0.f, 1.f);
            g[i] = std::clamp(m[3] * x + m[4] * y + m[5] * z, 0.f, 1.f);
            b[i] = std::clamp(m[6] * x + m[7] * y + m[8] * z, 0.f, 1.f);
        }
    }
    if (gamma)
        apply_lut(*gamma, r, g, b, n);
}

} // namespace simdrm
