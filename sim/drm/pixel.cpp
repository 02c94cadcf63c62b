/*
 * Converts rows of pixels between packed RGB formats and two working forms: interleaved 16-bit
 * channels and separate float planes. One layout table drives both. The integer paths read shifts
 * and widths from the codec's stored layout at run time, using lookup tables filled by the
 * constructor. The float paths look the fourcc up once per call and jump to a function
 * instantiated for that table entry; storing four-byte formats may hand the middle of the row to
 * an AVX2 streaming routine. Neither store direction carries alpha through: formats with an alpha
 * field get it filled with ones.
 */
#include "pixel.h"
#include "wide.h"

#include <drm_fourcc.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>
#include <cstring>
#include <tuple>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace simdrm
{

namespace
{

// {fourcc, bytes, R shift/bits, G shift/bits, B shift/bits, A shift/bits}: bit positions
// inside the little-endian pixel word, as drm_fourcc.h describes each format.
constexpr std::array<RgbLayout, 31> kLayouts{{
    {DRM_FORMAT_RGB332, 1, 5, 3, 2, 3, 0, 2, 0, 0},
    {DRM_FORMAT_BGR233, 1, 0, 3, 3, 3, 6, 2, 0, 0},
    {DRM_FORMAT_R8, 1, 0, 8, 0, 0, 0, 0, 0, 0},
    {DRM_FORMAT_XRGB1555, 2, 10, 5, 5, 5, 0, 5, 0, 0},
    {DRM_FORMAT_ARGB1555, 2, 10, 5, 5, 5, 0, 5, 15, 1},
    {DRM_FORMAT_XBGR1555, 2, 0, 5, 5, 5, 10, 5, 0, 0},
    {DRM_FORMAT_ABGR1555, 2, 0, 5, 5, 5, 10, 5, 15, 1},
    {DRM_FORMAT_RGBX5551, 2, 11, 5, 6, 5, 1, 5, 0, 0},
    {DRM_FORMAT_RGBA5551, 2, 11, 5, 6, 5, 1, 5, 0, 1},
    {DRM_FORMAT_BGRX5551, 2, 1, 5, 6, 5, 11, 5, 0, 0},
    {DRM_FORMAT_BGRA5551, 2, 1, 5, 6, 5, 11, 5, 0, 1},
    {DRM_FORMAT_RGB565, 2, 11, 5, 5, 6, 0, 5, 0, 0},
    {DRM_FORMAT_BGR565, 2, 0, 5, 5, 6, 11, 5, 0, 0},
    {DRM_FORMAT_RGB888, 3, 16, 8, 8, 8, 0, 8, 0, 0},
    {DRM_FORMAT_BGR888, 3, 0, 8, 8, 8, 16, 8, 0, 0},
    {DRM_FORMAT_XRGB8888, 4, 16, 8, 8, 8, 0, 8, 0, 0},
    {DRM_FORMAT_ARGB8888, 4, 16, 8, 8, 8, 0, 8, 24, 8},
    {DRM_FORMAT_XBGR8888, 4, 0, 8, 8, 8, 16, 8, 0, 0},
    {DRM_FORMAT_ABGR8888, 4, 0, 8, 8, 8, 16, 8, 24, 8},
    {DRM_FORMAT_RGBX8888, 4, 24, 8, 16, 8, 8, 8, 0, 0},
    {DRM_FORMAT_RGBA8888, 4, 24, 8, 16, 8, 8, 8, 0, 8},
    {DRM_FORMAT_BGRX8888, 4, 8, 8, 16, 8, 24, 8, 0, 0},
    {DRM_FORMAT_BGRA8888, 4, 8, 8, 16, 8, 24, 8, 0, 8},
    {DRM_FORMAT_XRGB2101010, 4, 20, 10, 10, 10, 0, 10, 0, 0},
    {DRM_FORMAT_ARGB2101010, 4, 20, 10, 10, 10, 0, 10, 30, 2},
    {DRM_FORMAT_XBGR2101010, 4, 0, 10, 10, 10, 20, 10, 0, 0},
    {DRM_FORMAT_ABGR2101010, 4, 0, 10, 10, 10, 20, 10, 30, 2},
    {DRM_FORMAT_RGBX1010102, 4, 22, 10, 12, 10, 2, 10, 0, 0},
    {DRM_FORMAT_RGBA1010102, 4, 22, 10, 12, 10, 2, 10, 0, 2},
    {DRM_FORMAT_BGRX1010102, 4, 2, 10, 12, 10, 22, 10, 0, 0},
    {DRM_FORMAT_BGRA1010102, 4, 2, 10, 12, 10, 22, 10, 0, 2},
}};

// Builds the integer and float expansions of each code a channel of this width can hold. A 5-bit
// channel fills 32 entries, the last float being 31/31 = 1. Both arrays need room for 1 << bits
// entries, which is 1024 for the 10-bit formats. With zero bits only entry 0 is set, and absent
// reaches just the float table, so the integer fetch has to supply opaque alpha itself.
void fill_lut(uint16_t *lut, float *flut, unsigned bits, float absent)
{
    lut[0] = 0;
    flut[0] = absent;
    if (bits == 0)
        return;
    for (uint32_t v = 0; v < (1u << bits); ++v) {
        lut[v] = widen(v, bits);
        flut[v] = static_cast<float>(v) / static_cast<float>((1u << bits) - 1);
    }
}

} // namespace

// Searches linearly by exact fourcc; a format outside the table gives nullopt, so callers can use
// this to test for support.
std::optional<RgbLayout> rgb_layout(uint32_t fourcc)
{
    for (const auto &l : kLayouts)
        if (l.fourcc == fourcc)
            return l;
    return std::nullopt;
}

RowCodec::RowCodec(const RgbLayout &layout) : layout_(layout)
{
    fill_lut(lut_r_, flut_r_, layout.r_bits, 0.f);
    fill_lut(lut_g_, flut_g_, layout.g_bits, 0.f);
    fill_lut(lut_b_, flut_b_, layout.b_bits, 0.f);
    fill_lut(lut_a_, flut_a_, layout.a_bits, 1.f);
}

uint32_t RowCodec::extract(const uint8_t *p) const
{
    switch (layout_.bytes) {
    case 1:
        return p[0];
    case 2:
        return p[0] | (uint32_t{p[1]} << 8);
    case 3:
        return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
    default:
        return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    }
}

void RowCodec::fetch(const uint8_t *src, Rgba16 *dst, size_t n) const
{
    const RgbLayout &l = layout_;
    if (l.bytes == 4 && l.r_bits == 8 && l.g_bits == 8 && l.b_bits == 8) {
        // The 8888 orders: whole bytes, widened by replication (v * 257).
        const unsigned rs = l.r_shift, gs = l.g_shift, bs = l.b_shift, as = l.a_shift;
        // Without alpha the mask drops whatever the padding holds and the OR forces 0xff, so alpha
        // becomes 255 * 257 = 65535 with no branch in the loop.
        const uint32_t amask = l.a_bits ? 0xff : 0, aor = l.a_bits ? 0 : 0xff;
        for (size_t i = 0; i < n; ++i) {
            uint32_t w;
            std::memcpy(&w, src + 4 * i, 4);
            dst[i].r = static_cast<uint16_t>((w >> rs & 0xff) * 257u);
            dst[i].g = static_cast<uint16_t>((w >> gs & 0xff) * 257u);
            dst[i].b = static_cast<uint16_t>((w >> bs & 0xff) * 257u);
            dst[i].a = static_cast<uint16_t>(((w >> as & amask) | aor) * 257u);
        }
        return;
    }
    const auto field = [](uint32_t w, unsigned shift, unsigned bits) {
        return (w >> shift) & ((1u << bits) - 1);
    };
    // Pixels of other sizes or widths go through the tables. For ARGB1555, the word 0xFC00 gives
    // red code 31, green and blue 0, and alpha code 1. Red has no zero-width test because every
    // layout in the table has red bits.
    for (size_t i = 0; i < n; ++i, src += l.bytes) {
        const uint32_t w = extract(src);
        Rgba16 &o = dst[i];
        o.r = lut_r_[field(w, l.r_shift, l.r_bits)];
        // R8 has one channel; the others read as zero.
        o.g = l.g_bits ? lut_g_[field(w, l.g_shift, l.g_bits)] : 0;
        o.b = l.b_bits ? lut_b_[field(w, l.b_shift, l.b_bits)] : 0;
        o.a = l.a_bits ? lut_a_[field(w, l.a_shift, l.a_bits)] : 65535;
    }
}

// Ignores src[i].a. The values from narrow() are shifted in without a mask, so they must fit the
// channel width or they would spill into the neighbouring field.
void RowCodec::store(const Rgba16 *src, uint8_t *dst, size_t n) const
{
    const RgbLayout &l = layout_;
    if (l.bytes == 4 && l.r_bits == 8 && l.g_bits == 8 && l.b_bits == 8) {
        const unsigned rs = l.r_shift, gs = l.g_shift, bs = l.b_shift;
        // The byte that is neither R, G nor B holds alpha (full) or padding (zero).
        const uint32_t x = l.a_bits ? 0xffu << l.a_shift : 0;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t w = x | narrow(src[i].r, 8) << rs | narrow(src[i].g, 8) << gs |
                               narrow(src[i].b, 8) << bs;
            std::memcpy(dst + 4 * i, &w, 4);
        }
        return;
    }
    // All alpha bits set, already in position: 3 << 30 = 0xC0000000 for ABGR2101010, and zero for
    // formats without alpha.
    const uint32_t alpha = l.a_bits ? ((1u << l.a_bits) - 1) << l.a_shift : 0;
    for (size_t i = 0; i < n; ++i, dst += l.bytes) {
        uint32_t w = alpha | (narrow(src[i].r, l.r_bits) << l.r_shift);
        if (l.g_bits)
            w |= narrow(src[i].g, l.g_bits) << l.g_shift;
        if (l.b_bits)
            w |= narrow(src[i].b, l.b_bits) << l.b_shift;
        // Writing byte by byte, lowest first, mirrors extract() and handles one to four bytes
        // without writing past the pixel.
        for (unsigned b = 0; b < l.bytes; ++b)
            dst[b] = static_cast<uint8_t>(w >> (8 * b));
    }
}

namespace
{

template <unsigned Bytes> inline uint32_t load(const uint8_t *p)
{
    // Must start at zero: for formats under four bytes the copy leaves the upper bytes alone.
    uint32_t w = 0;
    std::memcpy(&w, p, Bytes);
    return w;
}

constexpr uint32_t mask_of(unsigned bits)
{
    return bits ? (1u << bits) - 1 : 0u;
}
// The zero-width case avoids dividing by zero; with a zero mask as well, a missing colour channel
// reads as 0 in fetch_t.
constexpr float scale_of(unsigned bits)
{
    return bits ? 1.f / static_cast<float>(mask_of(bits)) : 0.f;
}

// One instantiation per format, so shifts and masks are constants the compiler can fold.
template <RgbLayout L>
SIMDRM_WIDE void fetch_t(const uint8_t *__restrict src, float *__restrict r, float *__restrict g,
                         float *__restrict b, float *__restrict a, size_t n)
{
    // The restrict qualifiers are a promise by the caller that the source row and the four planes
    // do not overlap.
    for (size_t i = 0; i < n; ++i) {
        const uint32_t w = load<L.bytes>(src + L.bytes * i);
        r[i] = static_cast<float>(w >> L.r_shift & mask_of(L.r_bits)) * scale_of(L.r_bits);
        g[i] = static_cast<float>(w >> L.g_shift & mask_of(L.g_bits)) * scale_of(L.g_bits);
        b[i] = static_cast<float>(w >> L.b_shift & mask_of(L.b_bits)) * scale_of(L.b_bits);
        a[i] = L.a_bits
                   ? static_cast<float>(w >> L.a_shift & mask_of(L.a_bits)) * scale_of(L.a_bits)
                   : 1.f;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define SIMDRM_AVX2_STORE 1
// The 10-bit code of eight values, as q() in store_t makes it, shifted into place.
template <unsigned Bits, unsigned Shift>
__attribute__((target("avx2"), always_inline)) inline __m256i code_avx2(const float *v)
{
    // The conversion truncates, so adding 0.5 first rounds non-negative values to nearest. For
    // 0.5, 511.5 + 0.5 gives 512; a 5-bit field keeps 512 >> 5 = 16. Bits may not exceed 10, or
    // the right shift count would go negative.
    __m256i t = _mm256_cvttps_epi32(_mm256_add_ps(
        _mm256_mul_ps(_mm256_loadu_ps(v), _mm256_set1_ps(1023.f)), _mm256_set1_ps(0.5f)));
    t = _mm256_min_epi32(_mm256_max_epi32(t, _mm256_setzero_si256()), _mm256_set1_epi32(1023));
    return _mm256_slli_epi32(_mm256_srli_epi32(t, 10 - Bits), Shift);
}

// store_t of a four-byte format with AVX2, the eight-pixel words streamed to memory past the
// caches: a written-back frame is not read again by the composer, and a whole line written
// at once needs no read of what it held. Returns the pixels done (those before the first
// aligned word are left to the portable loop, as are the last few): [first, last).
template <RgbLayout L>
__attribute__((target("avx2"))) std::pair<size_t, size_t>
store_stream(const float *r, const float *g, const float *b, uint8_t *dst, size_t n)
{
    static_assert(L.bytes == 4);
    // Pixels step by four bytes, so from a start that is not a multiple of four no pixel would
    // ever land on a 32-byte boundary. The empty range leaves the whole row to the caller.
    if (reinterpret_cast<uintptr_t>(dst) % 4)
        return {0, 0};
    // Pixels up to the next 32-byte boundary, which the streaming store requires. An address 20
    // past a boundary gives 12 / 4 = 3; the outer % 32 turns an already aligned start into 0
    // instead of 8.
    const size_t first = (32 - reinterpret_cast<uintptr_t>(dst) % 32) % 32 / 4;
    if (first + 8 > n)
        return {0, 0};
    size_t i = first;
    const __m256i alpha = _mm256_set1_epi32(static_cast<int32_t>(mask_of(L.a_bits) << L.a_shift));
    // With first = 3 and n = 20 this runs at 3 and 11 and returns {3, 19}, leaving pixels 0 to 2
    // and 19 to store_t. The float planes share no such alignment, hence the unaligned loads in
    // code_avx2.
    for (; i + 8 <= n; i += 8) {
        __m256i w = _mm256_or_si256(alpha, code_avx2<L.r_bits, L.r_shift>(r + i));
        w = _mm256_or_si256(w, code_avx2<L.g_bits, L.g_shift>(g + i));
        w = _mm256_or_si256(w, code_avx2<L.b_bits, L.b_shift>(b + i));
        _mm256_stream_si256(reinterpret_cast<__m256i *>(dst + 4 * i), w);
    }
    // Streaming stores are weakly ordered; the fence puts them ahead of any store made after this
    // returns, such as a flag saying the row is ready.
    _mm_sfence();
    return {first, i};
}

// The AVX2 code is compiled in through target attributes, so this run-time test must guard each
// call to it.
const bool kAvx2 = __builtin_cpu_supports("avx2");
#endif

template <RgbLayout L>
SIMDRM_WIDE void store_t(const float *__restrict r, const float *__restrict g,
                         const float *__restrict b, uint8_t *__restrict dst, size_t n)
{
    constexpr uint32_t alpha = mask_of(L.a_bits) << L.a_shift;
    // The 10-bit code, rounded, then clamped as an integer so the loop has no branch and
    // vectorises; narrower channels keep its top bits (see narrow()). Working values stay
    // within a few units of [0, 1], far from int32 overflow.
    const auto q = [](float v, unsigned bits) {
        int32_t t = static_cast<int32_t>(v * 1023.f + 0.5f);
        t = t < 0 ? 0 : t;
        t = t > 1023 ? 1023 : t;
        return static_cast<uint32_t>(t) >> (10 - bits);
    };
    // While both stay 0 the first loop below is empty and the second covers the whole row, which
    // is the path for other pixel sizes and for machines without AVX2.
    size_t lo = 0, hi = 0; // the pixels streamed
#if SIMDRM_AVX2_STORE
    if constexpr (L.bytes == 4)
        if (kAvx2)
            std::tie(lo, hi) = store_stream<L>(r, g, b, dst, n);
#endif
    // A channel of zero bits adds nothing here: q() shifts a code of at most 1023 right by 10,
    // giving 0.
    const auto one = [&](size_t i) {
        const uint32_t w = alpha | q(r[i], L.r_bits) << L.r_shift | q(g[i], L.g_bits) << L.g_shift |
                           q(b[i], L.b_bits) << L.b_shift;
        std::memcpy(dst + L.bytes * i, &w, L.bytes);
    };
    for (size_t i = 0; i < lo; ++i)
        one(i);
    for (size_t i = hi; i < n; ++i)
        one(i);
}

using FetchFn = void (*)(const uint8_t *, float *, float *, float *, float *, size_t);
using StoreFn = void (*)(const float *, const float *, const float *, uint8_t *, size_t);

template <size_t... I> constexpr auto fetch_table(std::index_sequence<I...>)
{
    return std::array<FetchFn, sizeof...(I)>{&fetch_t<kLayouts[I]>...};
}
template <size_t... I> constexpr auto store_table(std::index_sequence<I...>)
{
    return std::array<StoreFn, sizeof...(I)>{&store_t<kLayouts[I]>...};
}
constexpr auto kFetch = fetch_table(std::make_index_sequence<kLayouts.size()>{});
constexpr auto kStore = store_table(std::make_index_sequence<kLayouts.size()>{});

// Layouts obtained from rgb_layout are always found; any other fourcc falls back to entry 0,
// RGB332.
size_t index_of(uint32_t fourcc)
{
    for (size_t i = 0; i < kLayouts.size(); ++i)
        if (kLayouts[i].fourcc == fourcc)
            return i;
    return 0;
}

} // namespace

// Only the fourcc of layout_ matters here; shifts and widths come from the matching table entry.
// The lookup is paid once per call, so passing whole rows keeps it cheap.
void RowCodec::fetch(const uint8_t *src, float *r, float *g, float *b, float *a, size_t n) const
{
    kFetch[index_of(layout_.fourcc)](src, r, g, b, a, n);
}

void RowCodec::store(const float *r, const float *g, const float *b, uint8_t *dst, size_t n) const
{
    kStore[index_of(layout_.fourcc)](r, g, b, dst, n);
}

} // namespace simdrm
