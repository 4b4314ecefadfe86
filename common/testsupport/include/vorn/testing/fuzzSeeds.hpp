// Seeds of the libFuzzer targets: written as files seed0, seed1, ... into the folder that the
// environment variable names, when it is set (scripts/fuzz sets it for the target's corpus).
// Header only: the fuzz programs are built by clang outside the CMake tree.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::testing {

template <class Seeds>
void WriteFuzzSeeds(const char* environmentVariable, const Seeds& seeds) {
  const char* dir = std::getenv(environmentVariable);
  if (dir == nullptr) return;
  int i = 0;
  for (const auto& seed : seeds) {
    const std::string path = std::string(dir) + "/seed" + std::to_string(i++);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(seed.data(), 1, seed.size(), f);
      std::fclose(f);
    }
  }
}

}  // namespace vorn::testing
