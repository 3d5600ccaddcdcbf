// What the processor offers the vector search kernels, asked once.
#pragma once

// Only x86-64 builds have the vector kernels that ask.
#if defined(__x86_64__) && defined(__GNUC__)

namespace vrk {

inline bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The 512-bit kernels use byte operations (AVX-512BW) on top of the
// foundation (AVX-512F).
inline bool HaveAvx512() {
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
}

}  // namespace vrk

#endif
