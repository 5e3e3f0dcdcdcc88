// Instruction sets of the CPU the process runs on, for the kernels that
// carry code for several.
#pragma once

namespace ondavex {

// AVX2 with FMA (x86-64-v3's vector part).
bool cpu_has_avx2_fma();

// AVX-512F on top of AVX2 and FMA.
bool cpu_has_avx512();

}  // namespace ondavex
