// Encoder and decoder of the board's AFBC coding (FORMAT.md).
#include "format.h"
#include "simafbc/afbc.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

namespace simafbc
{
namespace
{

using detail::Format;
using detail::Linear;

constexpr int kModeZero = 0, kModeInvalid = 13, kModeOnes = 14, kModeValue = 15;

int fail(std::string *error, int code, std::string text)
{
    if (error)
        *error = std::move(text);
    return code;
}

// Samples of one 4x4 sub-block, per component in raster order (chroma of the
// subsampled formats has fewer).
struct SubBlock {
    int16_t v[4][16];
};

// Everything that follows from the fourcc and the modifier.
struct Plan {
    const Format *f = nullptr;
    Layout layout;
    bool ytr = false, split = false, sparse = false, solid = false;
    int n = 0;
    int depth[4]{};
    int width[4]{}; // value field bits in coded order
    int sx[4]{}, sy[4]{};
    int cw[4]{}, ch[4]{}, ns[4]{}; // sub-block extent and sample count per component
    int grid_w = 0;                // sub-blocks across a superblock
    int raw_bytes = 0;             // an uncompressed sub-block
    int levels = 0;                // bit planes of the deepest component
    int colour_bits = 0;           // one sample of every component

    int init(uint32_t code, uint64_t modifier, const Geometry &g, std::string *error)
    {
        if (int r = compute_layout(code, modifier, g, layout, error))
            return r;
        f = detail::find_format(code);
        ytr = modifier & kYtr;
        split = modifier & kSplit;
        sparse = modifier & kSparse;
        // Tiled headers carry solid colours as SC does.
        solid = modifier & (kSolidColour | kTiled);
        n = f->ncomp;
        int raw_bits = 0;
        for (int c = 0; c < n; ++c) {
            depth[c] = f->depth[c];
            bool chroma = c == 1 || c == 2;
            sx[c] = chroma ? f->sub_x : 1;
            sy[c] = chroma ? f->sub_y : 1;
            cw[c] = 4 / sx[c];
            ch[c] = 4 / sy[c];
            ns[c] = cw[c] * ch[c];
            width[c] = depth[c];
            raw_bits += ns[c] * depth[c];
            levels = std::max(levels, depth[c]);
            colour_bits += depth[c];
        }
        if (ytr) {
            width[0] = std::min({depth[0], depth[1], depth[2]}) + 1;
            width[1] = width[2] = depth[1] + 1;
        }
        grid_w = int(layout.sb_width / 4);
        raw_bytes = raw_bits / 8;
        return 0;
    }

    bool chroma_field(int c) const { return ytr && (c == 1 || c == 2); }
};

// YTR chroma lies in [-2^d, 2^d) and is kept in d + 1 bits: the low d bits of the value,
// and above them a bit saying whether the value is the signed reading of those bits.
uint32_t chroma_to_field(int32_t x, int d)
{
    uint32_t low = uint32_t(x) & ((1u << d) - 1);
    bool is_signed = x >= -(1 << (d - 1)) && x < (1 << (d - 1));
    return low | uint32_t(is_signed) << d;
}

int32_t field_to_chroma(uint32_t field, int d)
{
    int32_t low = int32_t(field & ((1u << d) - 1));
    int32_t s = low >= (1 << (d - 1)) ? low - (1 << d) : low;
    if (field >> d)
        return s;
    return s < 0 ? s + (1 << d) : s - (1 << d);
}

inline void store_le64(uint8_t *p, uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, 8);
    } else {
        for (int i = 0; i < 8; ++i)
            p[i] = uint8_t(v >> (8 * i));
    }
}

inline uint64_t load_le64(const uint8_t *p)
{
    uint64_t v;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, 8);
    } else {
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

// Room a BitWriter or BitReader may touch past the end of a coding, and the longest
// sub-block payload (uncompressed 32 bpp).
constexpr size_t kSlack = 8, kMaxPayload = 64;
// The longest plain body: sixteen uncompressed 32 bpp sub-blocks.
constexpr size_t kMaxPlain = 16 * kMaxPayload;

// Writes fields into memory with kSlack bytes of room past the coding. Every put stores
// a whole 64-bit word and keeps fewer than 8 bits pending, so no branch decides when to
// flush; bits above the pending ones are stored as zero, which is the padding.
struct BitWriter {
    uint8_t *p;
    uint64_t acc = 0;
    int bits = 0;

    // v < 2^n, n at most 56.
    void put(uint64_t v, int n)
    {
        acc |= v << bits;
        bits += n;
        store_le64(p, acc);
        p += bits >> 3;
        acc >>= bits & ~7;
        bits &= 7;
    }
    // One past the last byte written.
    uint8_t *end() const { return p + (bits > 0); }
};

// Reads fields from memory with kSlack readable bytes past the coding. It checks
// nothing: the caller has checked the length of the coding before reading it.
struct BitReader {
    const uint8_t *p;
    size_t bit = 0;

    // n at most 56.
    uint64_t get(int n)
    {
        uint64_t v = load_le64(p + (bit >> 3)) >> (bit & 7);
        bit += size_t(n);
        return v & ((uint64_t(1) << n) - 1);
    }
};
#if defined(__SSE2__)
// `op` over the eight 16-bit lanes of x.
template <class Op> int16_t fold(__m128i x, Op op)
{
    x = op(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = op(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    x = op(x, _mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return int16_t(_mm_cvtsi128_si32(x));
}
#endif

// Smallest and largest of 4, 8 or 16 samples. The wide cases are the hot loop of both
// directions, so they use vector instructions where the compiler offers them.
void min_max(const int16_t *v, int ns, int &lo, int &hi)
{
#if defined(__SSE2__)
    if (ns >= 8) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v));
        __m128i l = a, h = a;
        if (ns == 16) {
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 8));
            l = _mm_min_epi16(l, b);
            h = _mm_max_epi16(h, b);
        }
        lo = fold(l, [](__m128i x, __m128i y) { return _mm_min_epi16(x, y); });
        hi = fold(h, [](__m128i x, __m128i y) { return _mm_max_epi16(x, y); });
        return;
    }
#endif
    int16_t l = v[0], h = v[0];
    for (int i = 1; i < ns; ++i) {
        l = std::min(l, v[i]);
        h = std::max(h, v[i]);
    }
    lo = l;
    hi = h;
}

// Y = (R + 2G + B) / 4, U = B - G, V = R - G over the 16 samples of a sub-block.
void ytr_forward(const int16_t (*rgb)[16], int16_t (*yuv)[16])
{
#if defined(__SSE2__)
    for (int i = 0; i < 16; i += 8) {
        auto load = [&](int c) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(rgb[c] + i));
        };
        __m128i r = load(0), g = load(1), b = load(2);
        __m128i y = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(r, b), _mm_add_epi16(g, g)), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(yuv[0] + i), y);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(yuv[1] + i), _mm_sub_epi16(b, g));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(yuv[2] + i), _mm_sub_epi16(r, g));
    }
#else
    for (int i = 0; i < 16; ++i) {
        int r = rgb[0][i], g = rgb[1][i], b = rgb[2][i];
        yuv[0][i] = int16_t((r + 2 * g + b) >> 2);
        yuv[1][i] = int16_t(b - g);
        yuv[2][i] = int16_t(r - g);
    }
#endif
}

// The inverse, in place: G = Y - (U + V) / 4, B = U + G, R = V + G. False when a result
// lies outside [0, max] of its component.
bool ytr_inverse(int16_t (*v)[16], const int16_t (&max)[3])
{
#if defined(__SSE2__)
    __m128i bad = _mm_setzero_si128(), zero = _mm_setzero_si128();
    for (int i = 0; i < 16; i += 8) {
        auto at = [&](int c) { return reinterpret_cast<__m128i *>(v[c] + i); };
        __m128i y = _mm_loadu_si128(at(0)), u = _mm_loadu_si128(at(1)), w = _mm_loadu_si128(at(2));
        __m128i g = _mm_sub_epi16(y, _mm_srai_epi16(_mm_add_epi16(u, w), 2));
        __m128i b = _mm_add_epi16(u, g), r = _mm_add_epi16(w, g);
        const __m128i out[3] = {r, g, b};
        for (int c = 0; c < 3; ++c) {
            bad = _mm_or_si128(bad, _mm_cmplt_epi16(out[c], zero));
            bad = _mm_or_si128(bad, _mm_cmpgt_epi16(out[c], _mm_set1_epi16(max[c])));
            _mm_storeu_si128(at(c), out[c]);
        }
    }
    return _mm_movemask_epi8(bad) == 0;
#else
    bool ok = true;
    for (int i = 0; i < 16; ++i) {
        int y = v[0][i], u = v[1][i], w = v[2][i];
        int g = y - ((u + w) >> 2), b = u + g, r = w + g;
        ok &= g >= 0 && g <= max[1] && b >= 0 && b <= max[2] && r >= 0 && r <= max[0];
        v[0][i] = int16_t(r);
        v[1][i] = int16_t(g);
        v[2][i] = int16_t(b);
    }
    return ok;
#endif
}

// NS samples of m bits each (m at most 12): four to a word, two words to a write where
// NS samples of m bits each (m at most 12) as NS / 4 words of 4m bits: pairs, then pairs
// of pairs, each step halving the count and doubling the width. Eight samples at a time
// go through vector lanes.
template <int NS> void pack(const int16_t *v, int base, int m, uint64_t *q)
{
#if defined(__SSE2__)
    if constexpr (NS % 8 == 0) {
        const __m128i b = _mm_set1_epi16(int16_t(base));
        const __m128i cm = _mm_cvtsi32_si128(m), c2m = _mm_cvtsi32_si128(2 * m);
        for (int h = 0; h < NS / 8; ++h) {
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + 8 * h));
            x = _mm_sub_epi16(x, b);
            x = _mm_or_si128(_mm_and_si128(x, _mm_set1_epi32(0xFFFF)),
                             _mm_sll_epi32(_mm_srli_epi32(x, 16), cm));
            x = _mm_or_si128(_mm_and_si128(x, _mm_set1_epi64x(0xFFFFFFFF)),
                             _mm_sll_epi64(_mm_srli_epi64(x, 32), c2m));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 2 * h), x);
        }
        return;
    }
#endif
    uint32_t pair[NS / 2];
    for (int i = 0; i < NS / 2; ++i)
        pair[i] = uint32_t(uint16_t(v[2 * i] - base)) | uint32_t(uint16_t(v[2 * i + 1] - base))
                                                            << m;
    for (int i = 0; i < NS / 4; ++i)
        q[i] = pair[2 * i] | uint64_t(pair[2 * i + 1]) << (2 * m);
}

// The steps of pack backwards; returns the largest sample.
template <int NS>
[[gnu::always_inline]] inline int unpack(const uint64_t *q, int16_t *v, int base, int m)
{
#if defined(__SSE2__)
    if constexpr (NS % 8 == 0) {
        const __m128i b = _mm_set1_epi16(int16_t(base));
        const __m128i cm = _mm_cvtsi32_si128(m), c2m = _mm_cvtsi32_si128(2 * m);
        const __m128i low_m = _mm_set1_epi32((1 << m) - 1);
        const __m128i low_2m = _mm_set1_epi64x((int64_t(1) << (2 * m)) - 1);
        __m128i top = _mm_setzero_si128();
        for (int h = 0; h < NS / 8; ++h) {
            // Made from the words in registers: a load of the two just stored would wait for
            // both stores to land, as it cannot be forwarded from them.
            __m128i x = _mm_set_epi64x(int64_t(q[2 * h + 1]), int64_t(q[2 * h]));
            x = _mm_or_si128(_mm_and_si128(x, low_2m), _mm_slli_epi64(_mm_srl_epi64(x, c2m), 32));
            x = _mm_or_si128(_mm_and_si128(x, low_m), _mm_slli_epi32(_mm_srl_epi32(x, cm), 16));
            top = _mm_max_epi16(top, x);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(v + 8 * h), _mm_add_epi16(x, b));
        }
        return base + fold(top, [](__m128i x, __m128i y) { return _mm_max_epi16(x, y); });
    }
#endif
    uint32_t pair[NS / 2];
    for (int i = 0; i < NS / 4; ++i) {
        pair[2 * i] = uint32_t(q[i] & ((uint64_t(1) << (2 * m)) - 1));
        pair[2 * i + 1] = uint32_t(q[i] >> (2 * m));
    }
    int top = 0;
    for (int i = 0; i < NS / 2; ++i) {
        int lo = int(pair[i] & ((1u << m) - 1)), hi = int(pair[i] >> m);
        top = std::max({top, lo, hi});
        v[2 * i] = int16_t(base + lo);
        v[2 * i + 1] = int16_t(base + hi);
    }
    return base + top;
}

// The words of pack go out two to a write where they fit.
template <int NS>
[[gnu::always_inline]] inline void put_samples(BitWriter &w, const int16_t *v, int base, int m)
{
    uint64_t q[NS / 4];
    pack<NS>(v, base, m, q);
    if (NS >= 8 && m <= 7) {
        for (int i = 0; i < NS / 4; i += 2)
            w.put(q[i] | q[i + 1] << (4 * m), 8 * m);
    } else {
        for (int i = 0; i < NS / 4; ++i)
            w.put(q[i], 4 * m);
    }
}

// Reads NS samples of m bits each and returns the largest.
template <int NS>
[[gnu::always_inline]] inline int get_samples(BitReader &r, int16_t *v, int base, int m)
{
    uint64_t q[NS / 4];
    if (NS >= 8 && m <= 7) {
        for (int i = 0; i < NS / 4; i += 2) {
            uint64_t two = r.get(8 * m);
            q[i] = two & ((uint64_t(1) << (4 * m)) - 1);
            q[i + 1] = two >> (4 * m);
        }
    } else {
        for (int i = 0; i < NS / 4; ++i)
            q[i] = r.get(4 * m);
    }
    return unpack<NS>(q, v, base, m);
}

// The sample counts a component may have: 16, or 8 and 4 for subsampled chroma. These
// are inlined into their callers so that the writer and reader stay in registers.
[[gnu::always_inline]] inline void put_any(BitWriter &w, const int16_t *v, int ns, int base, int m)
{
    if (ns == 16)
        put_samples<16>(w, v, base, m);
    else if (ns == 8)
        put_samples<8>(w, v, base, m);
    else
        put_samples<4>(w, v, base, m);
}

[[gnu::always_inline]] inline int get_any(BitReader &r, int16_t *v, int ns, int base, int m)
{
    if (ns == 16)
        return get_samples<16>(r, v, base, m);
    if (ns == 8)
        return get_samples<8>(r, v, base, m);
    return get_samples<4>(r, v, base, m);
}

// Writes the payload of one sub-block at `dst` (with kSlack bytes of room past it) and
// returns its size code (1 for uncompressed, else the byte count).
[[gnu::noinline]] int encode_subblock(const Plan &pl, const SubBlock &s, uint8_t *dst)
{
    int16_t t[4][16];
    const int16_t(*v)[16] = s.v;
    if (pl.ytr) {
        ytr_forward(s.v, t);
        std::memcpy(t[3], s.v[3], sizeof t[3]);
        v = t;
    }
    int mode[4], base[4];
    int bits = 4 * pl.n;
    for (int c = 0; c < pl.n; ++c) {
        int lo, hi;
        min_max(v[c], pl.ns[c], lo, hi);
        base[c] = lo;
        if (lo == hi) {
            uint32_t field = pl.chroma_field(c) ? chroma_to_field(lo, pl.depth[1]) : uint32_t(lo);
            mode[c] = field == 0                         ? kModeZero
                      : field == (1u << pl.width[c]) - 1 ? kModeOnes
                                                         : kModeValue;
            bits += mode[c] == kModeValue ? pl.width[c] : 0;
        } else {
            mode[c] = std::bit_width(uint32_t(hi - lo));
            bits += pl.width[c] + pl.ns[c] * mode[c];
        }
    }
    BitWriter w{dst};
    if ((bits + 7) / 8 >= pl.raw_bytes) {
        for (int c = 0; c < pl.n; ++c)
            put_any(w, s.v[c], pl.ns[c], 0, pl.depth[c]);
        return 1;
    }
    uint32_t modes = 0;
    for (int c = 0; c < pl.n; ++c)
        modes |= uint32_t(mode[c]) << (4 * c);
    w.put(modes, 4 * pl.n);
    for (int c = 0; c < pl.n; ++c) {
        if (mode[c] == kModeZero || mode[c] == kModeOnes)
            continue;
        uint32_t field =
            pl.chroma_field(c) ? chroma_to_field(base[c], pl.depth[1]) : uint32_t(base[c]);
        w.put(field, pl.width[c]);
        if (mode[c] != kModeValue)
            put_any(w, v[c], pl.ns[c], base[c], mode[c]);
    }
    return int(w.end() - dst);
}

// Reads one sub-block payload of `len` bytes at `p`, which has kSlack readable bytes past
// it; false with `why` when it does not parse. The length the modes imply is checked
// against `len` before any data is read.
[[gnu::noinline]] bool decode_subblock(const Plan &pl, int code, const uint8_t *p, size_t len,
                                       SubBlock &out, const char *&why)
{
    BitReader r{p};
    if (code == 1) {
        // Every sample of every component, in depth bits: exactly raw_bytes.
        for (int c = 0; c < pl.n; ++c)
            get_any(r, out.v[c], pl.ns[c], 0, pl.depth[c]);
        return true;
    }
    int mode[4];
    const uint32_t modes = uint32_t(r.get(4 * pl.n));
    size_t bits = size_t(4 * pl.n);
    for (int c = 0; c < pl.n; ++c) {
        mode[c] = int(modes >> (4 * c)) & 15;
        if (mode[c] == kModeInvalid) {
            why = "sub-block mode 13";
            return false;
        }
        if (mode[c] == kModeValue)
            bits += size_t(pl.width[c]);
        else if (mode[c] != kModeZero && mode[c] != kModeOnes)
            bits += size_t(pl.width[c] + pl.ns[c] * mode[c]);
    }
    if ((bits + 7) / 8 > len) {
        why = "sub-block coding runs past its size";
        return false;
    }
    if ((bits + 7) / 8 < len || (bits % 8 && p[len - 1] >> (bits % 8))) {
        why = "sub-block size larger than its coding";
        return false;
    }
    for (int c = 0; c < pl.n; ++c) {
        int wbits = pl.width[c];
        uint32_t field = mode[c] == kModeZero   ? 0
                         : mode[c] == kModeOnes ? (1u << wbits) - 1
                                                : uint32_t(r.get(wbits));
        bool chroma = pl.chroma_field(c);
        int base = chroma ? field_to_chroma(field, pl.depth[1]) : int(field);
        if (mode[c] == kModeZero || mode[c] == kModeOnes || mode[c] == kModeValue) {
            if (pl.ns[c] == 16) // a fixed count the compiler turns into two vector stores
                std::fill_n(out.v[c], 16, int16_t(base));
            else
                std::fill_n(out.v[c], pl.ns[c], int16_t(base));
            continue;
        }
        // The largest value a component may take before the inverse transform.
        int limit = chroma ? (1 << pl.depth[1]) - 1 : (1 << wbits) - 1;
        if (get_any(r, out.v[c], pl.ns[c], base, mode[c]) > limit) {
            why = "sample out of range";
            return false;
        }
    }
    if (!pl.ytr)
        return true;
    const int16_t max[3] = {int16_t((1 << pl.depth[0]) - 1), int16_t((1 << pl.depth[1]) - 1),
                            int16_t((1 << pl.depth[2]) - 1)};
    bool bad = !ytr_inverse(out.v, max);
    if (bad)
        why = "YTR colour out of range";
    return !bad;
}

bool same_subblock(const Plan &pl, const SubBlock &a, const SubBlock &b)
{
    if (pl.ns[1] == 16)
        return std::memcmp(a.v, b.v, sizeof a.v[0] * size_t(pl.n)) == 0;
    for (int c = 0; c < pl.n; ++c)
        if (!std::equal(a.v[c], a.v[c] + pl.ns[c], b.v[c]))
            return false;
    return true;
}

uint32_t read_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void write_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void write_header(uint8_t *h, uint32_t offset, const int (&sizes)[16])
{
    write_le32(h, offset);
    for (int g = 0; g < 4; ++g) {
        uint32_t packed = 0;
        for (int j = 0; j < 4; ++j)
            packed |= uint32_t(sizes[4 * g + j] & 63) << (6 * j);
        h[4 + 3 * g] = uint8_t(packed);
        h[5 + 3 * g] = uint8_t(packed >> 8);
        h[6 + 3 * g] = uint8_t(packed >> 16);
    }
}

void read_header(const uint8_t *h, uint32_t &offset, int (&sizes)[16])
{
    offset = read_le32(h);
    for (int g = 0; g < 4; ++g) {
        uint32_t packed =
            uint32_t(h[4 + 3 * g]) | uint32_t(h[5 + 3 * g]) << 8 | uint32_t(h[6 + 3 * g]) << 16;
        for (int j = 0; j < 4; ++j)
            sizes[4 * g + j] = int((packed >> (6 * j)) & 63);
    }
}

// Plain bodies: the samples of sub-blocks [k0, k1) as bit planes, the most significant
// level of every component first. A level holds, sub-block after sub-block and component
// after component, one bit of each sample in raster order, so the leading bytes of a
// body carry the high bits of all its pixels.
template <class Fn> void each_plane(const Plan &pl, int k0, int k1, Fn &&fn)
{
    for (int level = 0; level < pl.levels; ++level)
        for (int k = k0; k < k1; ++k)
            for (int c = 0; c < pl.n; ++c)
                if (pl.depth[c] > level)
                    fn(k, c, pl.depth[c] - 1 - level);
}

// Writes at `dst` (with kSlack bytes of room past it) exactly (k1 - k0) x raw_bytes.
void put_plain(const Plan &pl, const SubBlock *sb, int k0, int k1, uint8_t *dst)
{
    BitWriter w{dst};
    each_plane(pl, k0, k1, [&](int k, int c, int bit) {
        uint32_t mask = 0;
        for (int i = 0; i < pl.ns[c]; ++i)
            mask |= uint32_t((sb[k].v[c][i] >> bit) & 1) << i;
        w.put(mask, pl.ns[c]);
    });
}

// Reads what put_plain wrote from `p`, which has kSlack readable bytes past it.
void get_plain(const Plan &pl, const uint8_t *p, SubBlock *sb, int k0, int k1)
{
    for (int k = k0; k < k1; ++k)
        std::memset(sb[k].v, 0, sizeof sb[k].v);
    BitReader r{p};
    each_plane(pl, k0, k1, [&](int k, int c, int bit) {
        const uint32_t mask = uint32_t(r.get(pl.ns[c]));
        for (int i = 0; i < pl.ns[c]; ++i)
            sb[k].v[c][i] = int16_t(sb[k].v[c][i] | ((mask >> i) & 1) << bit);
    });
}

// A solid-colour header: body offset 0, then in bytes 4-15 the colour's bits in the
// level order of a plain body, each bit written `copies` times, zero above.
constexpr size_t kSolidBytes = 12;
int solid_copies(const Plan &pl)
{
    return int(kSolidBytes * 8) / pl.colour_bits;
}

void write_solid(uint8_t *h, const Plan &pl, const SubBlock &s)
{
    uint8_t area[kSolidBytes + kSlack]{};
    BitWriter w{area};
    const int copies = solid_copies(pl);
    each_plane(pl, 0, 1, [&](int, int c, int bit) {
        const uint64_t b = (s.v[c][0] >> bit) & 1;
        w.put(b ? (uint64_t(1) << copies) - 1 : 0, copies);
    });
    std::memset(h, 0, 4);
    std::memcpy(h + 4, area, kSolidBytes);
}

// False when the copies of a bit disagree or bits above the colour are set.
bool read_solid(const uint8_t *h, const Plan &pl, uint32_t (&colour)[4])
{
    uint8_t area[kSolidBytes + kSlack]{};
    std::memcpy(area, h + 4, kSolidBytes);
    BitReader r{area};
    const int copies = solid_copies(pl);
    const uint64_t all = (uint64_t(1) << copies) - 1;
    bool ok = true;
    std::fill(std::begin(colour), std::end(colour), 0u);
    each_plane(pl, 0, 1, [&](int, int c, int bit) {
        const uint64_t b = r.get(copies);
        ok &= b == 0 || b == all;
        colour[c] |= uint32_t(b != 0) << bit;
    });
    const size_t used = r.bit, total = kSolidBytes * 8;
    for (size_t at = used; at < total; at += 32)
        ok &= r.get(int(std::min<size_t>(32, total - at))) == 0;
    return ok;
}

// One superblock row of samples, kept as the sub-blocks the coding works on: sub-block k
// of superblock bx is sb[bx * 16 + k].
struct Strip {
    std::vector<SubBlock> &sb;
    uint32_t sb_shift = 0; // log2 of the superblock width
    uint32_t grid_w = 0;

    // The sub-blocks live in `storage`; those it held before keep their samples, new ones
    // are zero.
    Strip(const Plan &pl, std::vector<SubBlock> &storage)
        : sb(storage), sb_shift(pl.layout.sb_width == 32 ? 5 : 4), grid_w(uint32_t(pl.grid_w))
    {
        sb.resize(size_t(pl.layout.blocks_x) * 16);
    }

    // Sample (x, r) of a full-resolution component: x across the aligned width, r a row
    // of the strip.
    int16_t &full(int c, uint32_t x, uint32_t r)
    {
        uint32_t within = x & ((1u << sb_shift) - 1);
        SubBlock &b = sb[((x >> sb_shift) << 4) + (r >> 2) * grid_w + (within >> 2)];
        return b.v[c][(r & 3) * 4 + (within & 3)];
    }
    // Sample (x, r) of a chroma component subsampled by 2 across (and by sy down).
    int16_t &chroma(int c, uint32_t x, uint32_t r, uint32_t sy)
    {
        uint32_t within = x & ((1u << (sb_shift - 1)) - 1);
        uint32_t rows = 4 / sy;
        SubBlock &b = sb[((x >> (sb_shift - 1)) << 4) + (r / rows) * grid_w + (within >> 1)];
        return b.v[c][(r % rows) * 2 + (within & 1)];
    }
    void clear_row(const Plan &pl, uint32_t r)
    {
        for (uint32_t x = 0; x < pl.layout.aligned_width; ++x) {
            for (int c = 0; c < pl.n; ++c) {
                if (pl.sx[c] == 1)
                    full(c, x, r) = 0;
                else if (x % 2 == 0 && r % pl.sy[c] == 0)
                    chroma(c, x / 2, r / uint32_t(pl.sy[c]), uint32_t(pl.sy[c])) = 0;
            }
        }
    }
};

// Rows and bytes each plane of a linear image needs.
struct PlaneNeed {
    int planes = 0;
    size_t rows[3]{}, bytes[3]{};
};

PlaneNeed plane_need(const Format &f, uint32_t w, uint32_t h)
{
    PlaneNeed p;
    switch (f.linear) {
    case Linear::Packed:
        p.planes = 1;
        p.rows[0] = h;
        p.bytes[0] = size_t(w) * f.cpp;
        break;
    case Linear::Packed422:
        p.planes = 1;
        p.rows[0] = h;
        p.bytes[0] = size_t(w) * 2;
        break;
    case Linear::SemiPlanar420:
        p.planes = 2;
        p.rows[0] = h;
        p.bytes[0] = size_t(w) * f.cpp;
        p.rows[1] = h / 2;
        p.bytes[1] = size_t(w) * f.cpp;
        break;
    case Linear::Planar420:
        p.planes = 3;
        p.rows[0] = h;
        p.bytes[0] = w;
        p.rows[1] = p.rows[2] = h / 2;
        p.bytes[1] = p.bytes[2] = w / 2;
        break;
    case Linear::None:
        break;
    }
    return p;
}

template <class View>
int check_linear(const View &img, uint32_t afbc, uint32_t w, uint32_t h, const Format *&lf,
                 std::string *error)
{
    lf = detail::find_format(img.fourcc);
    if (!is_compatible(img.fourcc, afbc))
        return fail(error, -EINVAL,
                    "linear " + fourcc_name(img.fourcc) + " does not hold " + fourcc_name(afbc));
    if (img.width < w || img.height < h)
        return fail(error, -EINVAL, "linear image smaller than the picture");
    if ((lf->sub_x > 1 && w % 2) || (lf->sub_y > 1 && h % 2))
        return fail(error, -EINVAL, "odd size of a subsampled image");
    PlaneNeed need = plane_need(*lf, w, h);
    for (int i = 0; i < need.planes; ++i) {
        const auto &pl = img.planes[size_t(i)];
        if (!pl.data || pl.pitch < need.bytes[i] ||
            (need.rows[i] && (need.rows[i] - 1) * pl.pitch + need.bytes[i] > pl.size))
            return fail(error, -EINVAL, "linear plane " + std::to_string(i) + " too small");
    }
    return 0;
}

uint16_t load_sample(const uint8_t *p, int cpp)
{
    return cpp == 1 ? p[0] : uint16_t((p[0] | p[1] << 8) >> 6);
}

void store_sample(uint8_t *p, int cpp, uint16_t v)
{
    if (cpp == 1) {
        p[0] = uint8_t(v);
    } else {
        uint16_t w = uint16_t(v << 6);
        p[0] = uint8_t(w);
        p[1] = uint8_t(w >> 8);
    }
}

template <int CPP> uint32_t load_n(const uint8_t *p)
{
    uint32_t v = p[0] | uint32_t(p[1]) << 8;
    if constexpr (CPP > 2)
        v |= uint32_t(p[2]) << 16;
    if constexpr (CPP > 3)
        v |= uint32_t(p[3]) << 24;
    return v;
}

template <int CPP> void store_n(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    if constexpr (CPP > 2)
        p[2] = uint8_t(v >> 16);
    if constexpr (CPP > 3)
        p[3] = uint8_t(v >> 24);
}

// One row of a packed format; the template arguments let the compiler keep the layout
// in registers. Runs of four pixels that share a sub-block row go together.
template <bool Fill, int CPP, int N, class Row>
void packed_row(const Format &lf, Row *row, Strip &s, uint32_t left, uint32_t w, uint32_t r)
{
    uint32_t shift[N], mask[N];
    for (int c = 0; c < N; ++c) {
        shift[c] = lf.shift[c];
        mask[c] = (1u << lf.depth[c]) - 1;
    }
    // Spelled out per component so that the layout stays in registers.
    auto each = [&](auto &&fn) {
        [&]<size_t... C>(std::index_sequence<C...>)
        {
            (fn(C), ...);
        }
        (std::make_index_sequence<N>{});
    };
    auto pixel = [&](Row *p, int16_t *const *d, uint32_t j) {
        if constexpr (Fill) {
            uint32_t word = load_n<CPP>(p);
            each([&](size_t c) { d[c][j] = int16_t((word >> shift[c]) & mask[c]); });
        } else {
            uint32_t word = 0;
            each([&](size_t c) { word |= uint32_t(uint16_t(d[c][j])) << shift[c]; });
            store_n<CPP>(p, word);
        }
    };
    auto quad = [&](Row *p, int16_t *const *d) {
#if defined(__SSE2__)
        // Four 32-bit pixels are one vector: a shift and a mask per component.
        if constexpr (CPP == 4) {
            if constexpr (Fill) {
                const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
                each([&](size_t c) {
                    __m128i x = _mm_srl_epi32(words, _mm_cvtsi32_si128(int(shift[c])));
                    x = _mm_and_si128(x, _mm_set1_epi32(int(mask[c])));
                    _mm_storel_epi64(reinterpret_cast<__m128i *>(d[c]), _mm_packs_epi32(x, x));
                });
            } else {
                __m128i words = _mm_setzero_si128();
                each([&](size_t c) {
                    __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(d[c]));
                    x = _mm_unpacklo_epi16(x, _mm_setzero_si128());
                    words = _mm_or_si128(words, _mm_sll_epi32(x, _mm_cvtsi32_si128(int(shift[c]))));
                });
                _mm_storeu_si128(reinterpret_cast<__m128i *>(p), words);
            }
            return;
        }
#endif
        if constexpr (Fill) {
            uint32_t word[4];
            for (int k = 0; k < 4; ++k)
                word[k] = load_n<CPP>(p + k * CPP);
            each([&](size_t c) {
                for (int k = 0; k < 4; ++k)
                    d[c][k] = int16_t((word[k] >> shift[c]) & mask[c]);
            });
        } else {
            uint32_t word[4]{};
            each([&](size_t c) {
                for (int k = 0; k < 4; ++k)
                    word[k] |= uint32_t(uint16_t(d[c][k])) << shift[c];
            });
            for (int k = 0; k < 4; ++k)
                store_n<CPP>(p + k * CPP, word[k]);
        }
    };
    const uint32_t sb_mask = (1u << s.sb_shift) - 1;
    uint32_t x = 0;
    while (x < w) {
        uint32_t ax = left + x;
        uint32_t within = ax & sb_mask;
        SubBlock &b = s.sb[((ax >> s.sb_shift) << 4) + (r >> 2) * s.grid_w + (within >> 2)];
        int16_t *d[N];
        for (int c = 0; c < N; ++c)
            d[c] = b.v[c] + (r & 3) * 4;
        uint32_t j = ax & 3;
        if (j == 0 && x + 4 <= w) {
            quad(row + size_t(x) * CPP, d);
            x += 4;
        } else {
            pixel(row + size_t(x) * CPP, d, j);
            ++x;
        }
    }
}

template <bool Fill, class Row>
void packed_row_any(const Format &lf, int n, Row *row, Strip &s, uint32_t left, uint32_t w,
                    uint32_t r)
{
    switch (lf.cpp * 8 + n) {
    case 2 * 8 + 3:
        return packed_row<Fill, 2, 3>(lf, row, s, left, w, r);
    case 2 * 8 + 4:
        return packed_row<Fill, 2, 4>(lf, row, s, left, w, r);
    case 3 * 8 + 3:
        return packed_row<Fill, 3, 3>(lf, row, s, left, w, r);
    case 4 * 8 + 3:
        return packed_row<Fill, 4, 3>(lf, row, s, left, w, r);
    default:
        return packed_row<Fill, 4, 4>(lf, row, s, left, w, r);
    }
}

// Moves the visible rows of one strip between the linear image and the strip:
// `Fill` true reads the image into the strip, false writes the strip into the image.
template <bool Fill, class View>
void transfer(const Plan &pl, const Format &lf, const View &img, const Geometry &g, uint32_t y0,
              Strip &s)
{
    const uint32_t sbh = pl.layout.sb_height;
    const uint32_t left = g.crop.left, top = g.crop.top, w = g.width, h = g.height;
    for (uint32_t r = 0; r < sbh; ++r) {
        uint32_t ay = y0 + r;
        if (ay < top || ay - top >= h) {
            if constexpr (Fill)
                s.clear_row(pl, r);
            continue;
        }
        uint32_t y = ay - top;
        auto *row0 = img.planes[0].data + y * img.planes[0].pitch;
        switch (lf.linear) {
        case Linear::Packed:
            packed_row_any<Fill>(lf, pl.n, row0, s, left, w, r);
            break;
        case Linear::Packed422:
            for (uint32_t x = 0; x < w; x += 2) {
                auto *p = row0 + size_t(x) * 2;
                int16_t &y0s = s.full(0, left + x, r), &y1s = s.full(0, left + x + 1, r);
                int16_t &u = s.chroma(1, (left + x) / 2, r, 1),
                        &v = s.chroma(2, (left + x) / 2, r, 1);
                if constexpr (Fill) {
                    y0s = p[lf.shift[0]];
                    y1s = p[lf.shift[2]];
                    u = p[lf.shift[1]];
                    v = p[lf.shift[3]];
                } else {
                    p[lf.shift[0]] = uint8_t(y0s);
                    p[lf.shift[2]] = uint8_t(y1s);
                    p[lf.shift[1]] = uint8_t(u);
                    p[lf.shift[3]] = uint8_t(v);
                }
            }
            break;
        case Linear::SemiPlanar420:
        case Linear::Planar420: {
            const int cpp = lf.cpp;
            for (uint32_t x = 0; x < w; ++x) {
                auto *p = row0 + size_t(x) * cpp;
                if constexpr (Fill)
                    s.full(0, left + x, r) = int16_t(load_sample(p, cpp));
                else
                    store_sample(p, cpp, uint16_t(s.full(0, left + x, r)));
            }
            if (r % 2)
                break;
            uint32_t cy = y / 2, cr = r / 2;
            for (uint32_t x = 0; x < w / 2; ++x) {
                decltype(row0) pu, pv;
                if (lf.linear == Linear::SemiPlanar420) {
                    pu = img.planes[1].data + cy * img.planes[1].pitch + size_t(x) * 2 * cpp;
                    pv = pu + cpp;
                } else {
                    pu = img.planes[1].data + cy * img.planes[1].pitch + x;
                    pv = img.planes[2].data + cy * img.planes[2].pitch + x;
                }
                int16_t &u = s.chroma(1, left / 2 + x, cr, 2),
                        &v = s.chroma(2, left / 2 + x, cr, 2);
                if constexpr (Fill) {
                    u = int16_t(load_sample(pu, cpp));
                    v = int16_t(load_sample(pv, cpp));
                } else {
                    store_sample(pu, cpp, uint16_t(u));
                    store_sample(pv, cpp, uint16_t(v));
                }
            }
            break;
        }
        case Linear::None:
            break;
        }
    }
}

bool is_uniform(const Plan &pl, const SubBlock *sb)
{
    for (int k = 0; k < 16; ++k)
        for (int c = 0; c < pl.n; ++c)
            for (int i = 0; i < pl.ns[c]; ++i)
                if (sb[k].v[c][i] != sb[0].v[c][0])
                    return false;
    return true;
}

} // namespace

int encode_into(const ImageView &src, uint32_t code, uint64_t modifier, const Crop &crop,
                std::span<uint8_t> out, const EncodeOptions &options, size_t *used,
                std::string *error)
{
    Geometry g{src.width, src.height, crop};
    Plan pl;
    if (int r = pl.init(code, modifier, g, error))
        return r;
    if (options.packed && pl.sparse)
        return fail(error, -EINVAL, "packed bodies contradict SPARSE");
    const Format *lf = nullptr;
    if (int r = check_linear(src, code, g.width, g.height, lf, error))
        return r;
    const Layout &L = pl.layout;
    if (out.size() < L.size)
        return fail(error, -ENOSPC, "output smaller than the AFBC buffer");
    std::fill(out.begin(), out.begin() + std::ptrdiff_t(L.size), uint8_t(0));

    // Cleared: the columns beside the crop are coded as zero.
    std::vector<SubBlock> blocks;
    Strip strip(pl, blocks);
    size_t next = size_t(L.blocks) * 16, end = next;
    const size_t half = L.slot_bytes / 2;
    // A body is coded here first, where the writer may run kSlack bytes past it, and
    // then copied into place.
    std::vector<uint8_t> scratch(L.slot_bytes + kSlack);
    for (uint32_t by = 0; by < L.blocks_y; ++by) {
        transfer<true>(pl, *lf, src, g, by * L.sb_height, strip);
        for (uint32_t bx = 0; bx < L.blocks_x; ++bx) {
            const SubBlock *sb = &strip.sb[size_t(bx) * 16];
            uint8_t *hdr = out.data() + L.header_offset(bx, by);
            int sizes[16]{};
            if (pl.solid && is_uniform(pl, sb)) {
                write_solid(hdr, pl, sb[0]);
                continue;
            }
            size_t body = options.packed ? next : L.slot_offset(bx, by);
            // Ends of the two halves within the body (one half without SPLIT).
            size_t at = 0, first = 0;
            const bool plain = options.plain_rgb && pl.f->rgb;
            for (int k = 0; k < 16 && !plain; ++k) {
                if (pl.split && k == 8) {
                    first = at;
                    at = half;
                }
                if (k > 0 && same_subblock(pl, sb[k], sb[k - 1]))
                    continue;
                sizes[k] = encode_subblock(pl, sb[k], scratch.data() + at);
                at += sizes[k] == 1 ? size_t(pl.raw_bytes) : size_t(sizes[k]);
            }
            // Sixteen uncompressed sub-blocks are a plain body.
            if (plain || std::all_of(std::begin(sizes), std::end(sizes),
                                     [](int v) { return v == 1; })) {
                std::fill(std::begin(sizes), std::end(sizes), 1);
                const int halves = pl.split ? 2 : 1, per = 16 / halves;
                for (int h = 0; h < halves; ++h)
                    put_plain(pl, sb, h * per, (h + 1) * per, scratch.data() + h * half);
                first = size_t(per) * size_t(pl.raw_bytes);
                at = pl.split ? half + first : first;
            }
            if (pl.split) {
                std::memcpy(out.data() + body, scratch.data(), first);
                std::memcpy(out.data() + body + half, scratch.data() + half, at - half);
            } else {
                std::memcpy(out.data() + body, scratch.data(), at);
            }
            write_header(hdr, uint32_t(body), sizes);
            next = body + at;
            end = std::max(end, next);
        }
    }
    if (used)
        *used = end;
    return 0;
}

int encode(const ImageView &src, uint32_t code, uint64_t modifier, const Crop &crop,
           std::vector<uint8_t> &out, const EncodeOptions &options, size_t *used,
           std::string *error)
{
    Layout L;
    if (int r = compute_layout(code, modifier, Geometry{src.width, src.height, crop}, L, error))
        return r;
    out.resize(L.size); // encode_into clears it
    return encode_into(src, code, modifier, crop, out, options, used, error);
}

int decode(std::span<const uint8_t> afbc, uint32_t code, uint64_t modifier, const Geometry &g,
           const MutableImageView &dst, std::string *error)
{
    Plan pl;
    if (int r = pl.init(code, modifier, g, error))
        return r;
    const Format *lf = nullptr;
    if (int r = check_linear(dst, code, g.width, g.height, lf, error))
        return r;
    const Layout &L = pl.layout;
    const size_t headers = size_t(L.blocks) * 16;
    if (afbc.size() < headers)
        return fail(error, -EBADMSG, "buffer shorter than its superblock headers");

    // Kept by each thread from call to call (the board decodes every frame): every
    // sub-block the visible rows read is decoded before it is.
    thread_local std::vector<SubBlock> blocks;
    Strip strip(pl, blocks);
    const size_t half = L.slot_bytes / 2;
    const uint32_t bx0 = g.crop.left / L.sb_width, bx1 = (g.crop.left + g.width - 1) / L.sb_width;
    const uint32_t by0 = g.crop.top / L.sb_height, by1 = (g.crop.top + g.height - 1) / L.sb_height;
    for (uint32_t by = by0; by <= by1; ++by) {
        for (uint32_t bx = bx0; bx <= bx1; ++bx) {
            SubBlock *sb = &strip.sb[size_t(bx) * 16];
            auto bad = [&](const std::string &why) {
                return fail(error, -EBADMSG,
                            "superblock (" + std::to_string(bx) + "," + std::to_string(by) +
                                "): " + why);
            };
            uint32_t offset;
            int sizes[16];
            read_header(afbc.data() + L.header_offset(bx, by), offset, sizes);
            if (bx < bx1) {
                // The next body is read after this one: its first lines are fetched meanwhile.
                const uint32_t next = read_le32(afbc.data() + L.header_offset(bx + 1, by));
                if (next && next < afbc.size())
                    for (uint32_t k = 0; k < 256 && next + k < afbc.size(); k += 64)
                        __builtin_prefetch(afbc.data() + next + k);
            }
            if (offset == 0) {
                if (!pl.solid)
                    return bad("solid-colour header without SC or TILED");
                uint32_t colour[4];
                if (!read_solid(afbc.data() + L.header_offset(bx, by), pl, colour))
                    return bad("solid colour whose copies disagree or with bits above it");
                for (int c = 0; c < pl.n; ++c)
                    for (int k = 0; k < 16; ++k)
                        std::fill(sb[k].v[c], sb[k].v[c] + pl.ns[c], int16_t(colour[c]));
                continue;
            }
            if (sizes[0] == 0)
                return bad("first sub-block is a copy");
            if (offset < headers)
                return bad("body inside the header array");
            if (pl.sparse && offset != L.slot_offset(bx, by))
                return bad("SPARSE body away from its slot");
            // Where each half lies, checked before any payload is read.
            size_t len[16], start[2] = {offset, pl.split ? offset + half : offset}, end[2];
            for (int h = 0; h < 2; ++h)
                end[h] = start[h];
            for (int k = 0; k < 16; ++k) {
                len[k] = sizes[k] == 0   ? 0
                         : sizes[k] == 1 ? size_t(pl.raw_bytes)
                                         : size_t(sizes[k]);
                end[pl.split && k >= 8] += len[k];
            }
            if (pl.split && end[0] > start[1])
                return bad("first half runs past the split point");
            for (int h = 0; h < 2; ++h)
                if (end[h] > afbc.size())
                    return bad("sub-blocks past the end of the buffer");
            if (std::all_of(std::begin(sizes), std::end(sizes), [](int v) { return v == 1; })) {
                const int halves = pl.split ? 2 : 1, per = 16 / halves;
                const size_t len_half = size_t(per) * size_t(pl.raw_bytes);
                for (int h = 0; h < halves; ++h) {
                    // The reader may look kSlack bytes past the body; at the end of the
                    // buffer it reads a zero-padded copy instead.
                    const uint8_t *p = afbc.data() + start[h];
                    uint8_t copy[kMaxPlain + kSlack];
                    if (afbc.size() - start[h] < len_half + kSlack) {
                        std::memset(copy, 0, sizeof copy);
                        std::memcpy(copy, p, len_half);
                        p = copy;
                    }
                    get_plain(pl, p, sb, h * per, (h + 1) * per);
                }
                continue;
            }
            size_t at = offset;
            uint8_t tail[kMaxPayload + kSlack];
            for (int k = 0; k < 16; ++k) {
                if (pl.split && k == 8)
                    at = start[1];
                if (sizes[k] == 0) {
                    sb[k] = sb[k - 1];
                    continue;
                }
                // The reader may look kSlack bytes past the payload; at the end of the
                // buffer it reads a zero-padded copy instead.
                const uint8_t *p = afbc.data() + at;
                if (afbc.size() - at < len[k] + kSlack) {
                    std::memset(tail, 0, sizeof tail);
                    std::memcpy(tail, p, len[k]);
                    p = tail;
                }
                const char *why = "";
                if (!decode_subblock(pl, sizes[k], p, len[k], sb[k], why))
                    return bad("sub-block " + std::to_string(k) + ": " + why);
                at += len[k];
            }
        }
        transfer<false>(pl, *lf, dst, g, by * L.sb_height, strip);
    }
    return 0;
}

} // namespace simafbc
