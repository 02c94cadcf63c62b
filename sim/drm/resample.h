// The scalers: separable resampling of a planar picture onto a rectangle. Upscaling is
// bilinear, downscaling a triangle filter as wide as the scale factor; taps beyond the
// picture repeat its edge, so solid areas stay exact and nothing outside is sampled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace simdrm
{

// The taps of one axis: for each output position `max` weights of consecutive source
// pixels from first[position] on (zero where the filter is narrower).
struct Taps {
    uint32_t max = 1;
    std::vector<int32_t> first; // per position
    std::vector<float> weight;  // position * max + k, summing to 1 per position
    std::vector<float> by_tap;  // the same weights as k * size() + position
    int32_t lo = 0, hi = -1;    // the source pixels read, [lo, hi]
    size_t size() const { return first.size(); }
};

// Output positions first .. first + n - 1 of a rectangle `out_len` long showing the source
// window [w0, w0 + w_len) (source pixel i covers [i, i + 1)); indices stay in [0, limit).
Taps make_taps(double w0, double w_len, uint32_t out_len, int64_t first, uint32_t n, int32_t limit);
// The same, shared with the frames that ask for the same taps: those of recent requests are
// kept, as a frame mostly shows its layers where the one before did.
std::shared_ptr<const Taps> shared_taps(double w0, double w_len, uint32_t out_len, int64_t first,
                                        uint32_t n, int32_t limit);

// A planar picture in working precision: `channels` planes of width x height.
struct Planes {
    uint32_t width = 0, height = 0, channels = 0;
    std::unique_ptr<float[]> data; // channel c at c * width * height; not cleared
    size_t capacity = 0;           // floats held
    float *plane(uint32_t c) { return data.get() + size_t{c} * width * height; }
    const float *plane(uint32_t c) const { return data.get() + size_t{c} * width * height; }
    void reset(uint32_t w, uint32_t h, uint32_t ch)
    {
        width = w;
        height = h;
        channels = ch;
        capacity = size_t{w} * h * ch;
        data.reset(new float[capacity]);
    }
    // The same, keeping the memory held when it is large enough.
    void fit(uint32_t w, uint32_t h, uint32_t ch)
    {
        if (size_t{w} * h * ch > capacity)
            return reset(w, h, ch);
        width = w;
        height = h;
        channels = ch;
    }
};

// One output row: the vertical taps `vt` at position `row` combined into `tmp`, then the
// horizontal taps `ht`, into out[c][0 .. ht.size()) for the first `channels` channels of
// `src`, whose first row is row `row0` of the picture the taps address. `tmp` is scratch.
void resample_row(const Planes &src, uint32_t channels, const Taps &ht, const Taps &vt, size_t row,
                  int32_t row0, std::vector<float> &tmp, float *const *out);

// The same in the other order, for vertical upscaling where the output has more rows than
// the source: each source row through the horizontal taps once (row `row` of `src` into
// out[c]), then each output row combined from those (`src` holding the horizontally scaled
// rows from picture row `row0` on, row0 + i in its row i % height: a ring of as many rows as
// the taps reach, or all of them).
void resample_horizontal(const Planes &src, uint32_t channels, const Taps &ht, size_t row,
                         float *const *out);
void combine_vertical(const Planes &src, uint32_t channels, const Taps &vt, size_t row,
                      int32_t row0, float *const *out);

} // namespace simdrm
