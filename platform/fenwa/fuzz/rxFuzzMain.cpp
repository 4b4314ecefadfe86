// libFuzzer entry point of the receiver fuzz target (scripts/fuzz builds and runs it). With the
// environment variable FENWA_FUZZ_SEED_DIR set, the seed inputs are written there first.
#include "rxFuzzTarget.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FENWA_FUZZ_SEED_DIR")) {
    int i = 0;
    for (const auto& seed : fenwa_fuzz::MakeSeedInputs()) {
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
  return fenwa_fuzz::FuzzReceivers(data, size);
}
