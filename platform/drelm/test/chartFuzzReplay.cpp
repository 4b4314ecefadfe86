// The chart fuzz target's body run in CI without the fuzzer: the seed charts and a fixed set of
// their mutations (flipped, removed and repeated bytes) must keep every property of the target.
#include "../fuzz/chartFuzzTarget.hpp"

#include <gtest/gtest.h>

#include <random>

TEST(ChartFuzzReplay, SeedsAndTheirMutationsKeepTheEngineSound) {
  const auto seeds = drelm_fuzz::MakeSeedInputs();
  std::mt19937 rng(2024);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    ASSERT_EQ(drelm_fuzz::FuzzChart(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()), 0);
    for (int k = 0; k < 300; ++k) {
      std::string input = seed;
      for (std::size_t e = 0, n = 1 + pick(3); e < n && !input.empty(); ++e) {
        const std::size_t at = pick(input.size());
        switch (pick(4)) {
          case 0: input[at] = static_cast<char>(input[at] ^ (1 << pick(8))); break;
          case 1: input.erase(at, 1 + pick(16)); break;
          case 2: input.insert(at, input.substr(pick(input.size()), 1 + pick(40))); break;
          default: input.insert(at, "<state id=\"S" + std::to_string(k) + "\"/>"); break;
        }
      }
      ASSERT_EQ(drelm_fuzz::FuzzChart(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0) << input;
      ++runs;
    }
  }
  EXPECT_EQ(runs, seeds.size() * 300);
}
