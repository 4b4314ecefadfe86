// The per-thread random engine of the simulators: one 32-bit Mersenne Twister (MT19937) per thread.
//
// A thread's engine is made on its first use and seeded with one 32-bit value read from
// std::random_device("default") (the system's non-deterministic source, closed again at once).
// MersenneTwisterEngine returns the calling thread's engine; reseeding it (engine.seed(value))
// makes the following draws of that thread reproducible.
//
// Threads: each thread has its own engine; an engine is never shared, so nothing is locked.
#pragma once

#include <random>

namespace vorn::common::random::detail {

extern thread_local std::mt19937 s_random;

std::mt19937& MersenneTwisterEngine();

}  // namespace vorn::common::random::detail
