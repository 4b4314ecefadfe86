// Median, 99th percentile and maximum of a set of timings, as the benchmark programs print them.
#pragma once

#include <algorithm>
#include <vector>

namespace vorn::bench {

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

// All zero for an empty set.
inline Percentiles Of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 99 / 100)], values.back()};
}

}  // namespace vorn::bench
