// libFuzzer entry point of the envelope fuzz target (scripts/fuzz 60 envelope builds and runs it).
// With the environment variable FUZZ_SEED_DIR set, the seed envelopes are written there first.
#include "envelopeFuzzTarget.hpp"

#include "vorn/testing/fuzzSeeds.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn::testing::WriteFuzzSeeds("FUZZ_SEED_DIR", wyv_rr_fuzz::MakeSeedInputs());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return wyv_rr_fuzz::FuzzEnvelope(data, size);
}
