// The benchmarks' short run: each program once, its smallest case, to show that it starts and
// measures (CTest's entries of label "bench", which set VORN_BENCH_SHORT=1; vorn_add_benchmark). A
// case that counts its own frames or rounds takes ShortCount(n, few) of them: `few` there, `n`
// otherwise. Read at any time, static initialisation (a case's registration) included.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vorn::bench {

inline bool ShortRun() {
  const char* value = std::getenv("VORN_BENCH_SHORT");
  return value != nullptr && std::string_view(value) == "1";
}

template <typename T>
T ShortCount(T n, T few) {
  return ShortRun() ? std::min(n, few) : n;
}

}  // namespace vorn::bench
