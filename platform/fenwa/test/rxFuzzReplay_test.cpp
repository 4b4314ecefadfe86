// The fuzz target's body run in CI without the fuzzer: the seed inputs and a fixed set of their
// mutations (flipped, inserted, removed and repeated bytes) must pass every property of the target.
// A property that fails traps and fails this test.
#include "../fuzz/rxFuzzTarget.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vorn_rxFuzzReplay_test {
namespace {

TEST(RxFuzzReplay, SeedsAndTheirMutationsKeepTheReceiversSound) {
  const auto seeds = fenwa_fuzz::MakeSeedInputs();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(12345);
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    ASSERT_EQ(fenwa_fuzz::FuzzReceivers(seed.data(), seed.size()), 0);
    for (int k = 0; k < 400; ++k) {
      auto input = seed;
      auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
      const std::size_t edits = 1 + pick(4);
      for (std::size_t e = 0; e < edits && input.size() > 10; ++e) {
        const std::size_t at = 9 + pick(input.size() - 9);
        switch (pick(5)) {
          case 0: input[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
          case 1: input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(pick(256))); break;
          case 2: input.erase(input.begin() + static_cast<std::ptrdiff_t>(at),
                              input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + 1 + pick(64))));
            break;
          case 3: {
            const std::size_t len = std::min(input.size() - at, 1 + pick(200));
            std::vector<std::uint8_t> copy(input.begin() + static_cast<std::ptrdiff_t>(at),
                                           input.begin() + static_cast<std::ptrdiff_t>(at + len));
            input.insert(input.begin() + static_cast<std::ptrdiff_t>(9 + pick(input.size() - 9)), copy.begin(), copy.end());
            break;
          }
          default: input[pick(9)] = static_cast<std::uint8_t>(pick(256)); break;  // another configuration
        }
      }
      if (pick(2) == 0) input[0] |= 1;  // make the quilp headers right, to reach the reassembly
      ASSERT_EQ(fenwa_fuzz::FuzzReceivers(input.data(), input.size()), 0);
      ++runs;
    }
  }
  EXPECT_EQ(runs, seeds.size() * 400);
}

}  // namespace
}  // namespace vorn_rxFuzzReplay_test
