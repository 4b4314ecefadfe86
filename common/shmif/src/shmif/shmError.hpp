// An error that the shared-memory library has logged at ERROR already before it threw it (a refused
// segment, queue or creation lock, a /dev/shm without room): a program that ends on it does not log
// it a second time. A std::runtime_error, so that callers that catch those see no change.
#pragma once

#include <stdexcept>

namespace vorn::common::shmif {

class ShmLoggedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn::common::shmif
