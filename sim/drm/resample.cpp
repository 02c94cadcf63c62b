#include "resample.h"

#include <algorithm>
#include <cmath>

namespace simdrm
{

Taps make_taps(double w0, double w_len, uint32_t out_len, int64_t first, uint32_t n, int32_t limit)
{
    Taps t;
    const double scale = w_len / out_len;
    const bool down = scale > 1.0;
    t.max = down ? static_cast<uint32_t>(std::floor(2 * scale)) + 2 : 2;
    t.count.assign(n, 0);
    t.index.assign(size_t{n} * t.max, 0);
    t.weight.assign(size_t{n} * t.max, 0.f);
    t.lo = limit;
    t.hi = -1;
    std::vector<std::pair<int32_t, double>> taps;
    for (uint32_t j = 0; j < n; ++j) {
        const double u = w0 + (static_cast<double>(first + j) + 0.5) * scale; // source position
        taps.clear();
        const auto add = [&](int64_t i, double w) {
            if (w <= 0)
                return;
            const auto c = static_cast<int32_t>(std::clamp<int64_t>(i, 0, limit - 1));
            for (auto &p : taps)
                if (p.first == c) {
                    p.second += w;
                    return;
                }
            taps.emplace_back(c, w);
        };
        if (!down) {
            // Bilinear between the two nearest pixel centres; on a centre, that pixel.
            const double c = u - 0.5, i0 = std::floor(c), f = c - i0;
            const auto i = static_cast<int64_t>(i0);
            if (f < 1e-9)
                add(i, 1.0);
            else if (f > 1 - 1e-9)
                add(i + 1, 1.0);
            else {
                add(i, 1 - f);
                add(i + 1, f);
            }
        } else {
            // A triangle as wide as the footprint of one output pixel on each side.
            const auto i0 = static_cast<int64_t>(std::ceil(u - 0.5 - scale));
            const auto i1 = static_cast<int64_t>(std::floor(u - 0.5 + scale));
            for (int64_t i = i0; i <= i1; ++i)
                add(i, 1.0 - std::abs(static_cast<double>(i) + 0.5 - u) / scale);
        }
        double sum = 0;
        for (auto &p : taps)
            sum += p.second;
        const size_t base = size_t{j} * t.max;
        float acc = 0.f;
        for (size_t k = 0; k < taps.size(); ++k) {
            t.index[base + k] = taps[k].first;
            // The last weight takes what the others leave, so the sum is exactly one.
            const float w =
                k + 1 == taps.size() ? 1.f - acc : static_cast<float>(taps[k].second / sum);
            t.weight[base + k] = w;
            acc += w;
            t.lo = std::min(t.lo, taps[k].first);
            t.hi = std::max(t.hi, taps[k].first);
        }
        t.count[j] = static_cast<uint8_t>(taps.size());
    }
    return t;
}

void resample_row(const Planes &src, const Taps &ht, const Taps &vt, size_t row,
                  std::vector<float> &tmp, float *const *out)
{
    const size_t W = src.width;
    const int32_t lo = ht.lo;
    const size_t span = static_cast<size_t>(ht.hi - ht.lo + 1);
    const uint32_t vc = vt.count[row];
    const int32_t *vi = &vt.index[row * vt.max];
    const float *vw = &vt.weight[row * vt.max];
    if (vc != 1)
        tmp.resize(span);
    const size_t n = ht.size();
    for (uint32_t c = 0; c < src.channels; ++c) {
        const float *plane = src.plane(c);
        // The vertical pass over the columns the horizontal taps read.
        const float *line;
        if (vc == 1) {
            line = plane + static_cast<size_t>(vi[0]) * W + static_cast<size_t>(lo);
        } else {
            float *t = tmp.data();
            const float *r0 = plane + static_cast<size_t>(vi[0]) * W + static_cast<size_t>(lo);
            const float w0 = vw[0];
            for (size_t x = 0; x < span; ++x)
                t[x] = r0[x] * w0;
            for (uint32_t k = 1; k < vc; ++k) {
                const float *rk = plane + static_cast<size_t>(vi[k]) * W + static_cast<size_t>(lo);
                const float wk = vw[k];
                for (size_t x = 0; x < span; ++x)
                    t[x] += rk[x] * wk;
            }
            line = t;
        }
        float *o = out[c];
        const uint32_t m = ht.max;
        const int32_t *idx = ht.index.data();
        const float *hw = ht.weight.data();
        for (size_t j = 0; j < n; ++j) {
            const size_t b = j * m;
            float v = line[idx[b] - lo] * hw[b];
            for (uint32_t k = 1; k < ht.count[j]; ++k)
                v += line[idx[b + k] - lo] * hw[b + k];
            o[j] = v;
        }
    }
}

} // namespace simdrm
