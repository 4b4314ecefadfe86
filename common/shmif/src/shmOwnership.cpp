/*
 * Turns an ownership problem found in a file's stat data into a logged exception, and maps
 * shared-memory names to file paths.
 */
#include "shmif/shmOwnership.hpp"

#include "shmif/shmError.hpp"
#include "skolt/logger.hpp"
#include "skolt/ownership.hpp"

#include <stdexcept>

namespace vorn::common::shmif {

std::string OwnershipProblem(const std::string& kind, const std::string& name, const struct stat& st) {
  return vorn::common::OwnershipProblem(kind, name, st);
}

void CheckOwnership(const std::string& kind, const std::string& name, const struct stat& st) {
  const std::string problem = OwnershipProblem(kind, name, st);
  if (problem.empty()) return;
  VORN_LOG_ERROR("{}", problem);
  throw ShmLoggedError(problem);
}

std::string ShmFilePath(const std::string& name) {
  // One leading slash is dropped, so "/a" and "a" both give /dev/shm/a.
  return "/dev/shm/" + (name.empty() || name.front() != '/' ? name : name.substr(1));
}

}  // namespace vorn::common::shmif
