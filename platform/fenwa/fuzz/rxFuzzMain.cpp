// libFuzzer entry point of the receiver fuzz target (scripts/fuzz builds and runs it). With the
// environment variable FENWA_FUZZ_SEED_DIR set, the seed inputs are written there first.
#include "rxFuzzTarget.hpp"

#include "vorn/testing/fuzzSeeds.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn::testing::WriteFuzzSeeds("FENWA_FUZZ_SEED_DIR", fenwa_fuzz::MakeSeedInputs());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fenwa_fuzz::FuzzReceivers(data, size);
}
