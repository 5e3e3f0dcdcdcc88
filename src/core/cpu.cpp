/*
 * Detects AVX2+FMA and AVX-512F with GCC's CPU builtins and caches each answer in a static. Other
 * platforms and compilers report neither.
 */
#include "core/cpu.hpp"

namespace ondavex {

#if defined(__x86_64__) && defined(__GNUC__)

bool cpu_has_avx2_fma() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

bool cpu_has_avx512() {
    static const bool supported = cpu_has_avx2_fma() && __builtin_cpu_supports("avx512f");
    return supported;
}

#else

bool cpu_has_avx2_fma() { return false; }
bool cpu_has_avx512() { return false; }

#endif

}  // namespace ondavex
