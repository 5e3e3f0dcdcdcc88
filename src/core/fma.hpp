// Kernels whose rounding is pinned by explicit fused multiply-adds
// (std::fma) are compiled three times: for CPUs with AVX-512 (twice the
// vector width), for CPUs with the FMA instruction, where std::fma is a
// single vfmadd, and portable, where it is the (exact, slower) library
// call. The loader picks the clone at run time. Contraction is off and no
// sum is reordered, so every clone computes the same bits.
//
// Put ONDAVEX_FMA_KERNEL on the function that holds the inner loops.
// Lambdas and non-inlined callees are not cloned, so an inner loop must sit
// in the marked function itself (or in an always-inline helper).
#pragma once

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ONDAVEX_FMA_KERNEL __attribute__((target_clones("avx512f", "fma", "default")))
#else
#define ONDAVEX_FMA_KERNEL
#endif
