// Runtime choice of vector width for the board's pixel loops. A function marked SIMDRM_WIDE is
// compiled twice, for AVX2 (eight floats a register) and for the baseline x86-64 (four), and
// the loader picks one for the CPU it runs on. Both versions perform the same operations in the
// same order on every element: the AVX2 target brings no fused multiply-add, and the pixel files
// are built with -ffp-contract=off besides, so their results are identical to the bit.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// GCC clones templates as well as plain functions, and callers in other files need not know.
#define SIMDRM_WIDE __attribute__((target_clones("avx2", "default")))
#else
// Elsewhere (Clang wants the attribute on every declaration, and clones no templates) the
// baseline version alone: a build that checks the pixels the AVX2 one must equal.
#define SIMDRM_WIDE
#endif
