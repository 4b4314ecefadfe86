// The process's shared-memory registry set up with a prefix unique to the test, and whatever is
// left under that prefix in /dev/shm removed afterwards. Header-only: the test links vorn-shmif.
#pragma once

#include "shmif/shmIf.hpp"
#include "vorn/testing/testSupport.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace vorn::testing {

class ShmPrefix {
 public:
  ShmPrefix() : m_prefix(UniquePrefix()) { common::shmif::ShmIf::Setup(m_prefix); }
  ~ShmPrefix() {
    common::shmif::ShmIf::Teardown();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (entry.path().filename().string().rfind(m_prefix, 0) == 0) std::filesystem::remove(entry.path(), ec);
    }
  }
  ShmPrefix(const ShmPrefix&) = delete;
  ShmPrefix& operator=(const ShmPrefix&) = delete;
  const std::string& Prefix() const noexcept { return m_prefix; }

 private:
  std::string m_prefix;
};

}  // namespace vorn::testing
