// libFuzzer entry point of the state-chart fuzz target (scripts/fuzz 60 scxml builds and runs it).
// With the environment variable FUZZ_SEED_DIR set, the seed charts are written there first.
#include "chartFuzzTarget.hpp"

#include "vorn/testing/fuzzSeeds.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn::testing::WriteFuzzSeeds("FUZZ_SEED_DIR", drelm_fuzz::MakeSeedInputs());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return drelm_fuzz::FuzzChart(data, size);
}
