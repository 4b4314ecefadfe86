// libFuzzer entry point of the envelope fuzz target (scripts/fuzz builds and runs it). With the
// environment variable FUZZ_SEED_DIR set, the seed envelopes are written there first.
#include "envelopeFuzzTarget.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_SEED_DIR")) {
    int i = 0;
    for (const auto& seed : wyv_rr_fuzz::MakeSeedInputs()) {
      const std::string path = std::string(dir) + "/seed" + std::to_string(i++);
      if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(seed.data(), 1, seed.size(), f);
        std::fclose(f);
      }
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return wyv_rr_fuzz::FuzzEnvelope(data, size);
}
