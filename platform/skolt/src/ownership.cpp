/*
 * Judges from a stat result whether a file's ownership and mode are acceptable, and words the
 * refusal if not. OwnershipProblem returns an empty string for acceptance, otherwise a message
 * describing the same stat. Ownership is compared with the process's effective ids, not its real
 * ones.
 */
#include "skolt/ownership.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vorn::common {
namespace {

std::string UserName(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown id, or a lookup error such as an entry too big for the buffer, falls back to the
  // bare number.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("{} ({})", found->pw_name, uid);
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fmt::format("{} ({})", found->gr_name, gid);
  }
  return std::to_string(gid);
}

bool InOwnGroups(gid_t gid) {
  // getgroups may leave out the effective group, so that is compared first.
  if (gid == getegid()) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  const int got = getgroups(n, groups.data());
  // If the second call fails, got is -1 and the loop is skipped.
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  }
  return false;
}

}  // namespace

bool MadeByTheDeployment(const struct stat& st) {
  return st.st_uid == geteuid() || st.st_uid == 0 || InOwnGroups(st.st_gid);
}

std::string OwnerGroupMode(const struct stat& st) {
  return fmt::format("owner {}, group {}, mode {:04o}", UserName(st.st_uid), GroupName(st.st_gid), st.st_mode & 07777);
}

std::string ProcessUserText() { return "user " + UserName(geteuid()); }

std::string UserText(uid_t uid) { return UserName(uid); }

std::string OwnershipProblem(const std::string& kind, const std::string& name, const struct stat& st) {
  // Applies even to root's files: 0640 can pass, 0644 cannot.
  const bool othersMayUse = (st.st_mode & (S_IROTH | S_IWOTH)) != 0;
  if (!othersMayUse && MadeByTheDeployment(st)) return {};
  return fmt::format(
      "Refusing the {} {}: {}; it must be owned by this process's user or root or belong to one of its groups, and "
      "give others no access",
      kind, name, OwnerGroupMode(st));
}

}  // namespace vorn::common
