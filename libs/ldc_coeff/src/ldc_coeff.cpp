// Lens-distortion fitting: lens model -> distortion map -> least-squares quadratic
// B-spline -> packed Q1.15 control points.
#include "zelvandp_ldc_coeff.h"

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

// Turns lens parameters into packed spline control points. zelvandp_ldc_coeff checks the ranges,
// has the distortion map sampled into a heap buffer, and hands that buffer to the fit. The fit
// builds one system matrix from the sample positions, factorises it once and solves it for X and Y
// of each channel. Results reach the caller's coefficients only after the last channel is solved,
// so a failure leaves them untouched.
constexpr int MAP = ZELVANDP_LDC_MAP_SIZE;
constexpr int MAX_SIZE = 16384;
// The largest value below 1 that Q1.15 holds.
constexpr double Q15_MAX = 1.0 - 1.0 / 32768.0;

// The three pieces of a uniform quadratic B-spline for a position t in 0..1 within a cell. They
// add up to 1 for any t: at 0 they are 0.5, 0.5, 0 and at 0.5 they are 0.125, 0.75, 0.125.
double spline1(double t)
{
    return 0.5 * t * t - t + 0.5;
}

double spline2(double t)
{
    return t - t * t + 0.5;
}

double spline3(double t)
{
    return 0.5 * t * t;
}

// Indexed by the knot's offset from the first knot of the cell.
double (*const BASIS[3])(double) = {spline1, spline2, spline3};

double max(double a, double b)
{
    return a > b ? a : b;
}

dvec2 on_angle(double radius, double theta)
{
    return {radius * std::cos(theta), radius * std::sin(theta)};
}

// Rounds to signed Q1.15: 0.5 becomes 0x4000, -1 becomes 0x8000 and 1.0 is clamped to 0x7FFF. NaN
// is handled first because the clamp lets it through and its conversion to an integer is
// undefined.
uint16_t q15(double v)
{
    if (std::isnan(v))
        return 0;
    v = std::clamp(v, -1.0, Q15_MAX);
    return static_cast<uint16_t>(static_cast<int16_t>(std::round(v * 32768.0)));
}

// Both ends are excluded: 0 would divide by zero in the distortion map, and 180 would put the
// tangent of the half angle at its pole.
bool valid_fov(int fov)
{
    return fov > 0 && fov < 180;
}

} // namespace

double radians(double d)
{
    return d * 3.1415926 / 180;
}

// Polynomial from undistorted to distorted radius. It holds 0.5 at about 0.5 and takes 1 to about
// 1.277; the constant term makes radius 0 give 1.864e-5 rather than 0.
double fit_radius(double r)
{
    const double r2 = r * r, r3 = r2 * r, r4 = r3 * r, r5 = r4 * r, r6 = r5 * r;
    return 3.038 * r6 - 9.09 * r5 + 9.005 * r4 - 2.904 * r3 + 0.3097 * r2 + 0.9187 * r + 1.864e-5;
}

// q15 returns an unsigned 16-bit value, so a negative Y cannot sign-extend into X: (-1.0, 0.5)
// packs to 0x80004000.
uint32_t zelvandp_ldc_pack(double x, double y)
{
    return static_cast<uint32_t>(q15(x)) << 16 | q15(y);
}

// A quadratic spline over n cells needs n + 2 knots, hence the division by nodes - 2. For size
// 241x1080 and 32 nodes the quotients 8.03 and 36 give a step of 9x36. Both node counts must be
// above 2.
ivec2 zelvandp_ldc_step(ivec2 size, ivec2 nodes)
{
    // The hardware's own rounding: single-precision quotients.
    return {static_cast<int>(std::ceil(static_cast<float>(size.x) / static_cast<float>(nodes.x - 2))),
            static_cast<int>(std::ceil(static_cast<float>(size.y) / static_cast<float>(nodes.y - 2)))};
}

// Divides the product of the squared steps into its power-of-two floor, so the result is above
// 0.25 and at most 1. Step 9x36 gives 2^(6+10) / (81 * 1296), about 0.624; power-of-two steps give
// exactly 1. Steps must be at least 1.
double zelvandp_ldc_scale(ivec2 step)
{
    const double a = static_cast<double>(step.x) * step.x;
    const double b = static_cast<double>(step.y) * step.y;
    return std::exp2(std::floor(std::log2(a)) + std::floor(std::log2(b))) / (a * b);
}

// Fills green first and records the radius and angle of each sample, then derives red and blue
// from those records. At least two samples per axis are needed because positions are divided by w
// - 1 and h - 1.
int zelvandp_gen_distortion_map(zelvandp_ldc_map *map, int w, int h, dvec2 fov, double cac)
{
    if (!map || w < 2 || h < 2 || w * h > MAP * MAP)
        return -22;
    const double fx = radians(fov.x), fy = radians(fov.y);
    // Normalises the radius so that an angle of half the horizontal field gives rn = 0.5.
    const double k = 0.5 / (std::tan(0.5 * fx) / fx);
    double maxr = 0;

    // Polar form of every sample, kept for the red and blue passes.
    std::vector<double> rns(static_cast<size_t>(w) * h), thetas(rns.size());
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const double v = (static_cast<double>(y) / (h - 1) - 0.5) * fy;
            const double u = (static_cast<double>(x) / (w - 1) - 0.5) * fx;
            const double r = std::sqrt(u * u + v * v);
            const double theta = std::atan2(v, u);
            const double rn = k * std::tan(r) / fx;
            const dvec2 p = on_angle(fit_radius(rn), theta);
            const size_t i = static_cast<size_t>(y) * w + x;
            map->samples[DMC_GREEN][i] = p;
            rns[i] = rn;
            thetas[i] = theta;
            // maxr becomes the largest radius whose green point still lies in the view; it is the
            // reference for the colour shift below.
            if (p.x >= -0.5 && p.x <= 0.5 && p.y >= -0.5 && p.y <= 0.5)
                maxr = max(maxr, rn);
        }
    }

    const size_t n = rns.size();
    if (cac == 0) {
        std::copy_n(map->samples[DMC_GREEN], n, map->samples[DMC_RED]);
        std::copy_n(map->samples[DMC_GREEN], n, map->samples[DMC_BLUE]);
        return 0;
    }
    if (maxr == 0) {
        printf("lens distortion: no sample inside the view, chromatic aberration cannot be fitted.\n");
        return -22;
    }
    for (size_t i = 0; i < n; i++) {
        // The shift grows with the square of the radius. With cac 0.01 it is 0.0107 at maxr and a
        // quarter of that at half the radius; red is pulled inward and blue pushed outward by the
        // same share.
        const double s = (rns[i] / maxr) * (rns[i] / maxr) * cac * 1.07;
        map->samples[DMC_RED][i] = on_angle(fit_radius(rns[i] * (1 - s)), thetas[i]);
        map->samples[DMC_BLUE][i] = on_angle(fit_radius(rns[i] * (1 + s)), thetas[i]);
    }
    return 0;
}

int zelvandp_gen_spline(zelvandp_ldc_map *map, ivec2 size, ivec2 nodes,
                        zelvandp_atu_ldc_coeffs *coeffs)
{
    const int n_nodes = nodes.x * nodes.y;
    if (!map || !coeffs || size.x < 1 || size.y < 1 || nodes.x < 3 || nodes.y < 3 ||
        n_nodes != ZELVANDP_LDC_COEFFS_PER_CHANNEL)
        return -22;
    const ivec2 step = zelvandp_ldc_step(size, nodes);

    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(static_cast<size_t>(MAP) * MAP * 9);
    for (int j = 0; j < MAP; j++) {
        // Spreads the samples evenly over 0..size - 1, both ends included.
        const double ys = j * static_cast<double>(size.y - 1) / (MAP - 1);
        const double ty = std::floor(ys / step.y), fy = ys / step.y - ty;
        for (int i = 0; i < MAP; i++) {
            const double xs = i * static_cast<double>(size.x - 1) / (MAP - 1);
            // Splits the position into a cell and a fraction. For width 241 and step 9 the last
            // sample is at 240, so tx is 26, fx is 0.667 and knots 26 to 28 take part.
            const double tx = std::floor(xs / step.x), fx = xs / step.x - tx;
            const int row = j * MAP + i;
            for (int a = 0; a < 3; a++) {
                for (int b = 0; b < 3; b++) {
                    const int col_x = static_cast<int>(tx) + b, col_y = static_cast<int>(ty) + a;
                    // The spacing keeps every sample within the grid; a column outside
                    // it would alias another knot.
                    if (col_x >= nodes.x || col_y >= nodes.y)
                        return -22;
                    entries.emplace_back(row, col_y * nodes.x + col_x,
                                         BASIS[b](fx) * BASIS[a](fy));
                }
            }
        }
    }
    Eigen::SparseMatrix<double> A(MAP * MAP, n_nodes);
    A.setFromTriplets(entries.begin(), entries.end());
    entries = {};

    // Normal equations: the least-squares solution of A * x = b solves (At * A) * x = At * b. N
    // depends on positions alone, so one factorisation serves both coordinates of every channel.
    const Eigen::SparseMatrix<double> At = A.transpose();
    Eigen::SparseMatrix<double> N = At * A;
    // Knots that no sample reaches have an empty row and column in N: their control
    // value is 0. A unit pivot in their place gives exactly that (their right-hand
    // side is 0) and leaves the other equations untouched, so N can be factorised by
    // the banded sparse LDL^T, over twenty times faster than a dense one.
    for (int k = 0; k < n_nodes; k++)
        if (N.coeff(k, k) == 0)
            N.coeffRef(k, k) = 1;
    const Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(N);
    if (ldlt.info() != Eigen::Success)
        return -22;

    // The control values of every channel, packed together once solved.
    const auto xy = std::make_unique<dvec2[][ZELVANDP_LDC_COEFFS_PER_CHANNEL]>(LDC_CHANNEL_NUM);
    Eigen::VectorXd xs(MAP * MAP), ys(MAP * MAP);
    for (int c = 0; c < LDC_CHANNEL_NUM; c++) {
        for (int s = 0; s < MAP * MAP; s++) {
            dvec2 &p = map->samples[c][s];
            p.x = std::clamp(p.x, -1.0, 1.0);
            p.y = std::clamp(p.y, -1.0, 1.0);
            xs[s] = p.x;
            ys[s] = p.y;
        }
        const Eigen::VectorXd X = ldlt.solve(At * xs);
        const Eigen::VectorXd Y = ldlt.solve(At * ys);
        // std::clamp passes NaN through, so a NaN sample is caught here, before anything is
        // packed.
        if (!X.allFinite() || !Y.allFinite())
            return -22;
        for (int n = 0; n < n_nodes; n++)
            xy[c][n] = {X[n], Y[n]};
    }
    save_coeffs(xy.get(), step, coeffs);
    return 0;
}

// X and Y share one scale. At step 9x36 a control value of 0.5 is stored as 10228 instead of
// 16384.
void save_coeffs(const dvec2 xy[][ZELVANDP_LDC_COEFFS_PER_CHANNEL], ivec2 step,
                 zelvandp_atu_ldc_coeffs *coeffs)
{
    const double scale = zelvandp_ldc_scale(step);
    for (int c = 0; c < LDC_CHANNEL_NUM; c++)
        for (int n = 0; n < ZELVANDP_LDC_COEFFS_PER_CHANNEL; n++)
            coeffs->coeffs[c][n] = zelvandp_ldc_pack(xy[c][n].x * scale, xy[c][n].y * scale);
}

int zelvandp_ldc_coeff(const zelvandp_atu_ldc *ldc, zelvandp_atu_ldc_coeffs *coeffs)
{
    if (!ldc || !coeffs)
        return -22;
    if (ldc->w < 1 || ldc->w > MAX_SIZE || ldc->h < 1 || ldc->h > MAX_SIZE) {
        printf("lens distortion: viewport size %dx%d out of range 1..%d.\n", ldc->w, ldc->h,
               MAX_SIZE);
        return -22;
    }
    if (!valid_fov(ldc->fov_x) || !valid_fov(ldc->fov_y)) {
        printf("lens distortion: field of view %dx%d out of range 1..179 degrees.\n", ldc->fov_x,
               ldc->fov_y);
        return -22;
    }
    // The finite test is needed for NaN, which would pass both comparisons.
    if (!std::isfinite(ldc->cac) || ldc->cac < 0 || ldc->cac > 1) {
        printf("lens distortion: chromatic-aberration factor %g out of range 0..1.\n", ldc->cac);
        return -22;
    }
    const dvec2 fov = {static_cast<double>(ldc->fov_x), static_cast<double>(ldc->fov_y)};
    // The width is fitted in units of 8 pixels plus one, so 1920 becomes 241, while the height
    // stays in lines.
    const ivec2 size = {ldc->w / 8 + 1, ldc->h};
    const ivec2 nodes = {ZELVANDP_LDC_NODES, ZELVANDP_LDC_NODES};
    // 768 KB: too large for a thread's stack.
    auto map = std::make_unique<zelvandp_ldc_map>();
    int ret = zelvandp_gen_distortion_map(map.get(), MAP, MAP, fov, ldc->cac);
    if (ret == 0)
        ret = zelvandp_gen_spline(map.get(), size, nodes, coeffs);
    return ret;
}
