// A file descriptor closed at the end of its scope (private to the library's sources).
#pragma once

#include <unistd.h>

#include <utility>

namespace vorn::common::shmif {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) close(m_fd);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(m_fd, other.m_fd);
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const noexcept { return m_fd; }
  // Gives the descriptor up to the caller.
  int Release() noexcept { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

}  // namespace vorn::common::shmif
