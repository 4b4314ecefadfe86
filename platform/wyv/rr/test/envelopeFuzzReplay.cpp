// The envelope fuzz target's body run in CI without the fuzzer: the seeds, a fixed set of their
// mutations and a few hostile inputs must keep every property of the target.
#include "../fuzz/envelopeFuzzTarget.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

int Feed(const std::string& input) {
  return wyv_rr_fuzz::FuzzEnvelope(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

TEST(EnvelopeFuzzReplay, SeedsMutationsAndHostileInputsAreAnswered) {
  const auto seeds = wyv_rr_fuzz::MakeSeedInputs();
  std::mt19937 rng(77);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const char* tokens[] = {"\"", "{", "}", "[", "]", ",", ":", "-1", "1e999", "null", "true", "\"x\"", "\\u0000", "\xff"};
  std::size_t runs = 0;
  for (const auto& seed : seeds) {
    ASSERT_EQ(Feed(seed), 0);
    for (int k = 0; k < 500; ++k) {
      std::string input = seed;
      for (std::size_t e = 0, n = 1 + pick(3); e < n && !input.empty(); ++e) {
        const std::size_t at = pick(input.size());
        switch (pick(3)) {
          case 0: input[at] = static_cast<char>(input[at] ^ (1 << pick(8))); break;
          case 1: input.erase(at, 1 + pick(8)); break;
          default: input.insert(at, tokens[pick(std::size(tokens))]); break;
        }
      }
      ASSERT_EQ(Feed(input), 0) << input;
      ++runs;
    }
  }
  EXPECT_EQ(runs, seeds.size() * 500);
  for (const std::string& hostile : {std::string(100000, '['), std::string(50000, '{'), std::string(), std::string(1, '\0'),
                                     std::string("{\"v\":1,\"id\":18446744073709551615,\"service\":\"/Cmds\",\"command\":\"None\"}")}) {
    ASSERT_EQ(Feed(hostile), 0);
  }
}

}  // namespace
