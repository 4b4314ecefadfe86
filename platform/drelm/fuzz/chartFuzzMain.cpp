// libFuzzer entry point of the state-chart fuzz target (scripts/fuzz scxml builds and runs it).
// With the environment variable FUZZ_SEED_DIR set, the seed charts are written there first.
#include "chartFuzzTarget.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_SEED_DIR")) {
    int i = 0;
    for (const auto& seed : drelm_fuzz::MakeSeedInputs()) {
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
  return drelm_fuzz::FuzzChart(data, size);
}
