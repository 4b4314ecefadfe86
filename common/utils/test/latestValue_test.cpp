#include "vorn/common/latestValue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vorn_latestValue_test {
namespace {

using vorn::common::LatestValue;

// A value whose words all carry the same number: a reader that saw a slot being filled would see two.
struct Stamped {
  std::array<std::uint64_t, 32> words{};
};

TEST(LatestValue, AReaderGetsTheLatestValueWhole) {
  LatestValue<Stamped> value;
  value.Read([](const Stamped& s) { EXPECT_EQ(s.words[0], 0u) << "a value never published reads as zero"; });
  for (std::uint64_t n : {1u, 2u, 3u}) {
    value.Publish([n](Stamped& s) { s.words.fill(n); });
    value.Read([n](const Stamped& s) {
      EXPECT_EQ(s.words.front(), n);
      EXPECT_EQ(s.words.back(), n);
    });
  }
}

// One writer publishes 200000 values while three readers copy them: no reader ever sees a value half
// written, and each sees the values in the order they were published.
TEST(LatestValue, ReadersBesideAWriterNeverSeeAValueHalfWritten) {
  constexpr std::uint64_t kValues = 200'000;
  LatestValue<Stamped> value;
  std::atomic<bool> writing{true};
  std::vector<std::string> faults(3);
  std::vector<std::uint64_t> reads(3, 0);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < faults.size(); ++r) {
    readers.emplace_back([&, r] {
      std::uint64_t last = 0;
      while (writing.load() && faults[r].empty()) {
        value.Read([&](const Stamped& s) {
          for (const std::uint64_t w : s.words) {
            if (w != s.words[0]) {
              faults[r] = "a value half written: " + std::to_string(s.words[0]) + " beside " + std::to_string(w);
            }
          }
          if (s.words[0] < last) faults[r] = "value " + std::to_string(s.words[0]) + " after " + std::to_string(last);
          last = s.words[0];
        });
        ++reads[r];
      }
    });
  }
  for (std::uint64_t n = 1; n <= kValues; ++n) value.Publish([n](Stamped& s) { s.words.fill(n); });
  writing = false;
  for (auto& t : readers) t.join();
  for (std::size_t r = 0; r < faults.size(); ++r) {
    EXPECT_EQ(faults[r], "") << "reader " << r << " after " << reads[r] << " reads";
  }
  value.Read([&](const Stamped& s) { EXPECT_EQ(s.words[0], kValues); });
}

}  // namespace
}  // namespace vorn_latestValue_test
