// The lens-distortion fit against the worked figures of the lens model and against an
// independent least-squares fit: the normal equations summed sample by sample and
// solved by a banded Cholesky factorisation over the knots that samples reach.
#include "zelvandp_ldc_coeff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{

constexpr int G = 128;    // map samples per axis
constexpr int K = 32;     // knots per axis
constexpr int KK = K * K; // knots

// The lens model, written out directly from its definition.
struct Reference {
    std::vector<double> px[3], py[3];
};

double poly(double r)
{
    const double c[] = {1.864e-5, 0.9187, 0.3097, -2.904, 9.005, -9.09, 3.038};
    double v = 0, p = 1;
    for (double k : c) {
        v += k * p;
        p *= r;
    }
    return v;
}

Reference reference_map(double fov_x, double fov_y, double cac)
{
    const double pi = 3.1415926;
    const double ax = fov_x * pi / 180, ay = fov_y * pi / 180;
    const double k = 0.5 * ax / std::tan(ax / 2);
    Reference ref;
    std::vector<double> rn(G * G), th(G * G);
    double maxr = 0;
    for (int s = 0; s < G * G; s++) {
        const int x = s % G, y = s / G;
        const double u = (x / 127.0 - 0.5) * ax, v = (y / 127.0 - 0.5) * ay;
        rn[s] = k * std::tan(std::hypot(u, v)) / ax;
        th[s] = std::atan2(v, u);
        const double gx = poly(rn[s]) * std::cos(th[s]), gy = poly(rn[s]) * std::sin(th[s]);
        if (std::fabs(gx) <= 0.5 && std::fabs(gy) <= 0.5 && rn[s] > maxr)
            maxr = rn[s];
    }
    for (int c = 0; c < 3; c++) {
        for (int s = 0; s < G * G; s++) {
            double r = rn[s];
            if (cac != 0 && c != 1) {
                const double q = (rn[s] / maxr) * (rn[s] / maxr) * cac * 1.07;
                r = c == 0 ? r * (1 - q) : r * (1 + q);
            }
            ref.px[c].push_back(std::clamp(poly(r) * std::cos(th[s]), -1.0, 1.0));
            ref.py[c].push_back(std::clamp(poly(r) * std::sin(th[s]), -1.0, 1.0));
        }
    }
    return ref;
}

int16_t q15(double v)
{
    v = std::clamp(v, -1.0, 32767.0 / 32768.0);
    return static_cast<int16_t>(std::lround(v * 32768));
}

// Least squares of the quadratic B-spline over a viewport of `sx` x `sy` pixels with
// knot spacing (stx, sty); returns the control values of one channel's two components.
struct Fit {
    std::vector<double> x, y;
};

std::vector<Fit> reference_fit(const Reference &ref, int sx, int sy, int stx, int sty)
{
    std::vector<double> N(static_cast<size_t>(KK) * KK, 0.0);
    std::vector<std::vector<double>> rhs(6, std::vector<double>(KK, 0.0));
    auto basis = [](int b, double t) {
        return b == 0 ? (1 - t) * (1 - t) / 2 : b == 1 ? 0.5 + t * (1 - t) : t * t / 2;
    };
    for (int j = 0; j < G; j++) {
        const double yy = j * (sy - 1.0) / 127 / sty;
        const int ty = static_cast<int>(yy);
        for (int i = 0; i < G; i++) {
            const double xx = i * (sx - 1.0) / 127 / stx;
            const int tx = static_cast<int>(xx);
            int col[9];
            double w[9];
            for (int a = 0; a < 3; a++)
                for (int b = 0; b < 3; b++) {
                    col[a * 3 + b] = (ty + a) * K + tx + b;
                    w[a * 3 + b] = basis(b, xx - tx) * basis(a, yy - ty);
                }
            const int s = j * G + i;
            for (int p = 0; p < 9; p++) {
                for (int q = 0; q < 9; q++)
                    N[static_cast<size_t>(col[p]) * KK + col[q]] += w[p] * w[q];
                for (int c = 0; c < 3; c++) {
                    rhs[2 * c][col[p]] += w[p] * ref.px[c][s];
                    rhs[2 * c + 1][col[p]] += w[p] * ref.py[c][s];
                }
            }
        }
    }
    // The knots some sample reaches; the rest have no equation and stay 0.
    std::vector<int> used;
    for (int n = 0; n < KK; n++)
        if (N[static_cast<size_t>(n) * KK + n] > 0)
            used.push_back(n);
    const size_t m = used.size();
    std::vector<double> L(m * m, 0.0);
    const size_t band = 2 * K + 3;
    for (size_t i = 0; i < m; i++) {
        for (size_t j = i >= band ? i - band : 0; j <= i; j++) {
            double v = N[static_cast<size_t>(used[i]) * KK + used[j]];
            for (size_t k = (i >= band ? i - band : 0); k < j; k++)
                v -= L[i * m + k] * L[j * m + k];
            L[i * m + j] = i == j ? std::sqrt(v) : v / L[j * m + j];
        }
    }
    std::vector<Fit> fits(3);
    for (int c = 0; c < 3; c++) {
        for (int comp = 0; comp < 2; comp++) {
            std::vector<double> z(m), out(KK, 0.0);
            for (size_t i = 0; i < m; i++) {
                double v = rhs[2 * c + comp][used[i]];
                for (size_t k = i >= band ? i - band : 0; k < i; k++)
                    v -= L[i * m + k] * z[k];
                z[i] = v / L[i * m + i];
            }
            for (size_t i = m; i-- > 0;) {
                double v = z[i];
                for (size_t k = i + 1; k < m && k <= i + band; k++)
                    v -= L[k * m + i] * z[k];
                z[i] = v / L[i * m + i];
            }
            for (size_t i = 0; i < m; i++)
                out[used[i]] = z[i];
            (comp ? fits[c].y : fits[c].x) = out;
        }
    }
    return fits;
}

std::unique_ptr<zelvandp_atu_ldc_coeffs> fit(const zelvandp_atu_ldc &ldc, int *ret)
{
    auto coeffs = std::make_unique<zelvandp_atu_ldc_coeffs>();
    *ret = zelvandp_ldc_coeff(&ldc, coeffs.get());
    return coeffs;
}

int16_t half(uint32_t word, bool x)
{
    return static_cast<int16_t>(x ? word >> 16 : word & 0xffff);
}

} // namespace

// 1920 x 1080 reduces to 241 x 1080: spacing ceil(241 / 30) = 9, ceil(1080 / 30) = 36,
// and the hardware scale 2^(6 + 10) / (81 * 1296).
TEST(LdcCoeff, WorkedFiguresOfAFullHdViewport)
{
    EXPECT_EQ(zelvandp_ldc_step({241, 1080}, {32, 32}).x, 9);
    EXPECT_EQ(zelvandp_ldc_step({241, 1080}, {32, 32}).y, 36);
    EXPECT_DOUBLE_EQ(zelvandp_ldc_scale({9, 36}), 65536.0 / 104976.0);
}

TEST(LdcCoeff, PackingEdges)
{
    struct Case {
        double v;
        uint16_t bits;
    } cases[] = {
        {0.5, 0x4000},        {-0.25, 0xE000},        {1.0, 0x7FFF},           {3.0, 0x7FFF},
        {-1.0, 0x8000},       {-7.0, 0x8000},         {0.5 / 32768, 0x0001},   {-0.5 / 32768, 0xFFFF},
        {0.49 / 32768, 0x0000}, {1.0 - 1.0 / 32768, 0x7FFF}, {NAN, 0x0000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zelvandp_ldc_pack(c.v, 0) >> 16, c.bits) << c.v;
        EXPECT_EQ(zelvandp_ldc_pack(0, c.v) & 0xffff, c.bits) << c.v;
    }
}

// Control values scaled to the knot spacing, X in the high half and Y in the low one,
// each channel's knot n in word n. Spacing (9, 36) scales by 65536 / 104976, so
// 0.5 / scale packs as 0.5; (2, 4) scales by 2^(2 + 4) / 64 = 1.
TEST(LdcCoeff, SaveCoeffsScalesAndPacksEachChannel)
{
    const double s = 65536.0 / 104976.0;
    auto xy = std::make_unique<dvec2[][ZELVANDP_LDC_COEFFS_PER_CHANNEL]>(LDC_CHANNEL_NUM);
    xy[0][0] = {0.5 / s, -0.25 / s};
    xy[1][5] = {2.0, -1.0 / s};
    xy[2][1023] = {-0.25 / s, 0.5 / s};
    auto out = std::make_unique<zelvandp_atu_ldc_coeffs>();
    save_coeffs(xy.get(), {9, 36}, out.get());
    EXPECT_EQ(out->coeffs[0][0], 0x4000E000u);
    EXPECT_EQ(out->coeffs[1][5], 0x7FFF8000u);
    EXPECT_EQ(out->coeffs[2][1023], 0xE0004000u);
    EXPECT_EQ(out->coeffs[0][1], 0u);
    EXPECT_EQ(out->coeffs[1][0], 0u);

    xy[0][0] = {0.5, 0.25};
    save_coeffs(xy.get(), {2, 4}, out.get());
    EXPECT_EQ(out->coeffs[0][0], 0x40002000u);
}

TEST(LdcCoeff, RefusesLensesItCannotFit)
{
    const zelvandp_atu_ldc bad[] = {
        {0, 1080, 90, 90, 0},     {1920, 0, 90, 90, 0},    {-5, 1080, 90, 90, 0},
        {16385, 1080, 90, 90, 0}, {1920, 1080, 0, 90, 0},  {1920, 1080, 90, 180, 0},
        {1920, 1080, -3, 90, 0},  {1920, 1080, 90, 90, NAN}, {1920, 1080, 90, 90, INFINITY},
        {1920, 1080, 90, 90, -0.1}, {1920, 1080, 90, 90, 1.5},
    };
    for (const auto &ldc : bad) {
        int ret = 0;
        fit(ldc, &ret);
        EXPECT_EQ(ret, -22) << ldc.w << "x" << ldc.h << " fov " << ldc.fov_x << "x" << ldc.fov_y
                            << " cac " << ldc.cac;
    }
}

// Only the four corners, all far outside the unit square: maxr stays 0, which only
// matters (and is refused) when the red and blue radii depend on it.
TEST(LdcCoeff, NoSampleInsideTheViewOnlyMattersWithChromaticAberration)
{
    auto map = std::make_unique<zelvandp_ldc_map>();
    EXPECT_EQ(zelvandp_gen_distortion_map(map.get(), 2, 2, {120, 120}, 0.0), 0);
    EXPECT_GT(std::fabs(map->samples[DMC_GREEN][0].x), 0.5);
    EXPECT_EQ(map->samples[DMC_RED][3].x, map->samples[DMC_GREEN][3].x);
    EXPECT_EQ(zelvandp_gen_distortion_map(map.get(), 2, 2, {120, 120}, 0.3), -22);
}

class LdcGolden : public ::testing::TestWithParam<double>
{
};

// Every word of every channel within one LSB per half of the independent fit; the
// knot columns 29..31 of a 1920 x 1080 viewport get no samples and pack as 0.
TEST_P(LdcGolden, MatchesAnIndependentFit)
{
    const double cac = GetParam();
    const zelvandp_atu_ldc ldc = {1920, 1080, 90, 90, cac};
    int ret = -1;
    auto coeffs = fit(ldc, &ret);
    ASSERT_EQ(ret, 0);

    const auto fits = reference_fit(reference_map(90, 90, cac), 241, 1080, 9, 36);
    const double scale = 65536.0 / 104976.0;
    int zero_words = 0, exact = 0;
    for (int c = 0; c < 3; c++) {
        for (int n = 0; n < KK; n++) {
            const uint32_t w = coeffs->coeffs[c][n];
            const int ex = q15(fits[c].x[n] * scale), ey = q15(fits[c].y[n] * scale);
            ASSERT_LE(std::abs(half(w, true) - ex), 1) << "channel " << c << " word " << n;
            ASSERT_LE(std::abs(half(w, false) - ey), 1) << "channel " << c << " word " << n;
            exact += half(w, true) == ex && half(w, false) == ey;
            if (n % K >= 29) {
                EXPECT_EQ(w, 0u) << "channel " << c << " word " << n;
                zero_words++;
            }
        }
    }
    EXPECT_EQ(zero_words, 3 * 96);
    EXPECT_GT(exact, 3 * KK * 9 / 10); // rounding may differ on a few, not on most
    // The fit is not trivially zero: the corners of the view are strongly warped.
    EXPECT_NE(coeffs->coeffs[DMC_GREEN][0], 0u);
    if (cac == 0) {
        EXPECT_EQ(0, memcmp(coeffs->coeffs[0], coeffs->coeffs[1], sizeof(coeffs->coeffs[0])));
        EXPECT_EQ(0, memcmp(coeffs->coeffs[2], coeffs->coeffs[1], sizeof(coeffs->coeffs[0])));
    } else {
        EXPECT_NE(0, memcmp(coeffs->coeffs[0], coeffs->coeffs[1], sizeof(coeffs->coeffs[0])));
        EXPECT_NE(0, memcmp(coeffs->coeffs[2], coeffs->coeffs[1], sizeof(coeffs->coeffs[0])));
    }
}

INSTANTIATE_TEST_SUITE_P(Cac, LdcGolden, ::testing::Values(0.0, 0.3));
