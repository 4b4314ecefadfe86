// The SQLite database's file at its path: made, checked, and watched for being removed or replaced
// (sqliteFile.hpp).
#include "sqliteFile.hpp"

#include "backend.hpp"
#include "pesk/errors.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "skolt/ownership.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace juv::pesk::detail {
namespace {

constexpr mode_t kFilePermissions = 0660;

// The ownership rule for one name: a link must have been made by the deployment (its own mode
// means nothing), and the file that the name is, or leads to, must pass the whole rule. Empty when
// it passes or does not exist; a file that cannot be looked at is left to SQLite to report.
std::string OwnerProblem(const std::string& path) {
  constexpr const char* kKind = "online database file";
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return {};
  if (S_ISLNK(entry.st_mode) && !vorn::common::MadeByTheDeployment(entry)) {
    return vorn::common::OwnershipProblem(kKind, path, entry);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return vorn::common::OwnershipProblem(kKind, path, st);
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) == 0) {
    FileIdentity id;
    id.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    id.inode = st.stx_ino;
    if (st.stx_mask & STATX_BTIME) id.born = st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec;
    return id;
  }
  // A system call refused (the seccomp profiles of older container runtimes answer EPERM to one
  // they do not know) or missing (ENOSYS): stat, without the birth time. Asked again each time:
  // one failed call a look.
  if (errno != EPERM && errno != ENOSYS) return std::nullopt;
  struct stat plain {};
  if (::stat(path.c_str(), &plain) != 0) return std::nullopt;
  FileIdentity id;
  id.device = plain.st_dev;
  id.inode = plain.st_ino;
  return id;
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool FolderLock::Take(const std::string& folder, std::chrono::steady_clock::time_point deadline) {
  m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_fd < 0) return true;
  for (;;) {
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FolderLock::~FolderLock() {
  if (m_fd >= 0) ::close(m_fd);  // releases the flock
}

std::string SqliteFile::Base() const {
  struct stat link {};
  if (::lstat(m_path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(m_path.c_str(), nullptr), &std::free);
    if (resolved) return resolved.get();
  }
  return m_path;
}

bool SqliteFile::BeforeOpen(FolderLock& lock, std::chrono::steady_clock::time_point deadline) {
  if (m_makeFolders) MakeFolders();
  CreateFile();
  CheckOwners();
  // The "-wal" and "-shm" of a file that went that are still beside the path (the same files the
  // connection had).
  if (m_goneCompanions.empty()) return true;
  if (!lock.Take(FolderOf(Base()), deadline)) return false;
  for (const auto& [path, identity] : m_goneCompanions) {
    const auto current = IdentityOf(path);
    if (!current || !(*current == identity)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw PykPeskUnavailable("pesk database '" + m_path + "': cannot open: " + path +
                               " belongs to the database file that went, whose pages SQLite would take for the new "
                               "one's, and cannot be removed: " + std::strerror(errno) + "; remove it (rm " + path + ")");
    }
  }
  return true;
}

// SQLite would create the file 0644 less the umask.
void SqliteFile::CreateFile() const {
  const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFilePermissions);
  if (fd < 0) return;
  ::fchmod(fd, kFilePermissions);  // whatever the umask took away
  ::close(fd);
}

void SqliteFile::MakeFolders() const {
  for (std::size_t slash = m_path.find('/', 1); slash != std::string::npos; slash = m_path.find('/', slash + 1)) {
    ::mkdir(m_path.substr(0, slash).c_str(), 0700);
  }
}

void SqliteFile::CheckOwners() const {
  const std::string base = Base();
  for (const std::string& path : {m_path, base + "-wal", base + "-shm"}) {
    const std::string problem = OwnerProblem(path);
    if (!problem.empty()) throw PykPeskUnavailable("pesk database '" + m_path + "': " + problem);
  }
}

bool SqliteFile::NoteIdentities(sqlite3* db) {
  m_opened.reset();
  m_companions.clear();
  if (!IsFile()) return true;
  int moved = 0;
  const auto opened = IdentityOf(m_path);
  if (!opened && errno != ENOENT && errno != ENOTDIR) {
    // The path cannot be looked at, but for its absence (a folder that may not be searched): taken
    // as leading to the file opened, as a look takes it; with no identity to compare, nothing is
    // looked at until the next open.
    return true;
  }
  if (!opened || sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved) {
    return false;
  }
  m_opened = opened;
  const std::string base = Base();
  for (const char* suffix : {"-wal", "-shm"}) {
    if (const auto id = IdentityOf(base + suffix)) m_companions.emplace_back(base + suffix, *id);
  }
  m_nextLook = std::chrono::steady_clock::now() + kFileLook;
  return true;
}

SqliteFile::Look SqliteFile::LookAtThePath(Change& change) {
  if (!m_opened) return Look::NotDue;
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextLook) return Look::NotDue;
  m_nextLook = now + kFileLook;
  const auto current = IdentityOf(m_path);
  if (current ? *current == *m_opened : errno != ENOENT && errno != ENOTDIR) return Look::InPlace;
  m_goneCompanions = m_companions;
  // Removed, or replaced: another process of the database may have made it anew already.
  change.identity = m_opened->Text();
  change.text = current ? "its file was removed or replaced under this process: another is at its path, which is used "
                          "from now on, and the points this process holds are written to it where it holds none of "
                          "them or an older value"
                        : "its file was removed or replaced under this process: none is at its path, a new database is "
                          "made there, and the points this process holds are written to it";
  return Look::Gone;
}

}  // namespace juv::pesk::detail
