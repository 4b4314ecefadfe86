/*
 * Holds one application name for the whole process, set and copied out under a mutex.
 */
#include "skolt/pykLogManager.hpp"

#include <mutex>

namespace juv::log {
namespace {

struct Name {
  std::mutex mutex;  // guards text
  std::string text;
};

Name& GetName() {
  // Built on first call, so other static initialisers can already use it.
  static Name name;
  return name;
}

}  // namespace

void PykLogManager::SetApplicationName(const std::string& name) {
  auto& n = GetName();
  std::lock_guard lock(n.mutex);
  n.text = name;
}

std::string PykLogManager::GetApplicationName() {
  auto& n = GetName();
  std::lock_guard lock(n.mutex);
  return n.text;
}

}  // namespace juv::log
