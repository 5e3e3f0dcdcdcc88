// The x86 intrinsics for the hand-vectorised kernels. ONDAVEX_X86_KERNELS is
// 1 where the kernels that choose their instruction set per function
// (target attributes, picked at run time by core/cpu.hpp) can be built.
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__SSE2__))
#include <immintrin.h>
// GCC 12 warns inside its own AVX-512 intrinsics at low optimisation
// (_mm512_undefined_pd initialises a value with itself).
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define ONDAVEX_X86_KERNELS 1
#endif
