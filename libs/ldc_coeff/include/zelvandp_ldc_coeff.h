// Lens-distortion correction: a quadratic B-spline warp fitted to a lens model,
// packed for the display processor's spline-coefficient blobs.
#pragma once

#include <cstdint>

#include "zelvandp_ldc.h"

struct dvec2 {
    double x;
    double y;
};

struct ivec2 {
    int x;
    int y;
};

// Samples of the distortion map along each axis.
#define ZELVANDP_LDC_MAP_SIZE 128
// Knots of the spline along each axis.
#define ZELVANDP_LDC_NODES 32

// One 128 x 128 grid per channel; sample (x, y) at y * 128 + x.
struct zelvandp_ldc_map {
    dvec2 samples[LDC_CHANNEL_NUM][ZELVANDP_LDC_MAP_SIZE * ZELVANDP_LDC_MAP_SIZE];
};

// Fills `coeffs` for the lens `ldc`: 0, or -22 when the lens parameters are out of
// range (sizes 1..16384, fields of view strictly between 0 and 180 degrees, cac
// finite in [0, 1]) or cannot be fitted (a non-zero cac with no sample inside the
// unit square). Prints what it refuses.
int zelvandp_ldc_coeff(const zelvandp_atu_ldc *ldc, zelvandp_atu_ldc_coeffs *coeffs);

// The lens model sampled on a w x h grid (w = h = 128): 0, or -22 when cac is not 0
// and no green sample falls inside [-0.5, 0.5] (the red and blue radii would divide
// by zero).
int zelvandp_gen_distortion_map(zelvandp_ldc_map *map, int w, int h, dvec2 fov, double cac);

// Least-squares fit of a nodes.x x nodes.y spline over a viewport of `size` (reduced
// width, height) to each channel of `map` (clamped to [-1, 1] in place); 0 or -22.
int zelvandp_gen_spline(zelvandp_ldc_map *map, ivec2 size, ivec2 nodes,
                        zelvandp_atu_ldc_coeffs *coeffs);

// Packs the control values `xy` of the three channels (knot n of channel c at
// xy[c][n]), scaled to the knot spacing `step`, into `coeffs`.
void save_coeffs(const dvec2 xy[][ZELVANDP_LDC_COEFFS_PER_CHANNEL], ivec2 step,
                 zelvandp_atu_ldc_coeffs *coeffs);

// Knot spacing of the spline over `size`.
ivec2 zelvandp_ldc_step(ivec2 size, ivec2 nodes);
// Scale from spline control values to the hardware's knot spacing.
double zelvandp_ldc_scale(ivec2 step);
// One control point: X in bits 31..16, Y in 15..0, each signed Q1.15, clamped.
uint32_t zelvandp_ldc_pack(double x, double y);

double fit_radius(double r);
double radians(double d);
