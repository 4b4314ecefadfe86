// The x86 vector intrinsics for the kernels of the image-processing blocks (inside the library
// only): defines VORN_IP_X86 on x86-64, where every function that uses AVX2 or AVX-512 carries the
// matching target attribute and is only called when ActiveSimdLevel (simd.hpp) allows it.
#pragma once

#if defined(__x86_64__)
// GCC 12 warns about the intentionally undefined upper lanes inside its own AVX-512 conversion
// intrinsics; the warning points into the header, so it is silenced there only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#define VORN_IP_X86 1
#endif
