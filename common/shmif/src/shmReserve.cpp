/*
 * Reserves a segment's memory before use and words the error for a /dev/shm without enough room.
 */
#include "shmif/shmReserve.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::common::shmif {

int ReserveShm(int fd, std::size_t bytes) noexcept {
  // The error is the return value, not errno.
  int err = EINTR;
  while (err == EINTR) err = posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  // A file system that cannot reserve counts as success, so 0 does not prove the pages are there.
  return err == EOPNOTSUPP ? 0 : err;
}

std::string NoSpaceText(const std::string& kind, const std::string& path, std::size_t bytes) {
  struct statvfs fs {};
  const bool known = statvfs("/dev/shm", &fs) == 0;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) page = 4096;
  const auto pageSize = static_cast<std::size_t>(page);
  // Rounded up to whole pages: with pages of 4096, 4097 bytes need 8192.
  const std::size_t needed = (bytes + pageSize - 1) / pageSize * pageSize;
  const std::string free =
      known ? fmt::format("{} bytes are free", static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize)
            : std::string("its free space is unknown");
  return fmt::format("No space in /dev/shm for the {} {}: it needs {} bytes ({} in pages of {}), {}", kind, path,
                     needed, bytes, pageSize, free);
}

}  // namespace vorn::common::shmif
