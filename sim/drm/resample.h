// The scalers: separable resampling of a planar picture onto a rectangle. Upscaling is
// bilinear, downscaling a triangle filter as wide as the scale factor; taps beyond the
// picture repeat its edge, so solid areas stay exact and nothing outside is sampled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace simdrm
{

// The taps of one axis: for each output position its source indices and weights.
struct Taps {
    uint32_t max = 1;           // taps per position
    std::vector<uint8_t> count; // per position
    std::vector<int32_t> index; // position * max + k
    std::vector<float> weight;  // position * max + k, summing to 1 per position
    int32_t lo = 0, hi = -1;    // the indices used, [lo, hi]
    size_t size() const { return count.size(); }
};

// Output positions first .. first + n - 1 of a rectangle `out_len` long showing the source
// window [w0, w0 + w_len) (source pixel i covers [i, i + 1)); indices stay in [0, limit).
Taps make_taps(double w0, double w_len, uint32_t out_len, int64_t first, uint32_t n, int32_t limit);

// A planar picture in working precision: `channels` planes of width x height.
struct Planes {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<float> data; // channel c at c * width * height
    float *plane(uint32_t c) { return data.data() + size_t{c} * width * height; }
    const float *plane(uint32_t c) const { return data.data() + size_t{c} * width * height; }
    void reset(uint32_t w, uint32_t h, uint32_t ch)
    {
        width = w;
        height = h;
        channels = ch;
        data.resize(size_t{w} * h * ch);
    }
};

// One output row: vertical taps `vt` at position `row` combined into `tmp`, then the
// horizontal taps `ht`, into out[c][0 .. ht.size()). `tmp` is scratch of any size.
void resample_row(const Planes &src, const Taps &ht, const Taps &vt, size_t row,
                  std::vector<float> &tmp, float *const *out);

} // namespace simdrm
