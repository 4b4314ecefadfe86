#include "skolt/rotatingFile.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vorn::common {

RotatingFile::RotatingFile(Options options) : m_options(std::move(options)) {
  if (m_options.size == 0) throw std::invalid_argument("a log file's size must be at least 1 byte");
  if (m_options.files == 0) throw std::invalid_argument("a log must keep at least 1 file");
  if (m_options.anew) Shift();
  if (!Open(m_options.anew)) {
    throw std::system_error(m_lostError, std::generic_category(), "cannot open " + m_options.path.string());
  }
}

RotatingFile::~RotatingFile() {
  if (m_fd >= 0) ::close(m_fd);
}

std::filesystem::path RotatingFile::FileName(unsigned i) const {
  if (i == 0) return m_options.path;
  auto name = m_options.path;
  name += fmt::format(".{}", i);
  return name;
}

void RotatingFile::Shift() {
  // The oldest goes, then each moves one up; a file that is not there leaves a gap, as it was.
  (void)::unlink(FileName(m_options.files - 1).c_str());
  for (unsigned i = m_options.files - 1; i > 0; --i) {
    (void)::rename(FileName(i - 1).c_str(), FileName(i).c_str());
  }
}

bool RotatingFile::Open(bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  m_fd = ::open(m_options.path.c_str(), flags, 0644);
  if (m_fd < 0) {
    m_lostError = errno;
    return false;
  }
  struct stat st {};
  m_written = ::fstat(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m_atLineStart = true;
  if (m_written > 0) {
    // Added to a file whose last line has no end yet: that line ends here first.
    char last = '\n';
    const int reader = ::open(m_options.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
      if (::pread(reader, &last, 1, static_cast<off_t>(m_written - 1)) != 1) last = '\n';
      ::close(reader);
    }
    m_atLineStart = last == '\n';
  }
  return true;
}

void RotatingFile::Rotate() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_written = 0;  // a file that cannot be made is not rotated again before one is
  Shift();
  (void)Open(true);
}

void RotatingFile::Write(std::string_view text) {
  while (!text.empty()) {
    if (m_atLineStart && m_written >= m_options.size) Rotate();
    // What goes into this file now: the rest of a line begun; at a line's start, the whole lines
    // that fit in what is left, or, in an empty file, at least the line (longer than a file).
    std::size_t take = text.size();
    const std::size_t lineEnd = text.find('\n');
    const std::size_t line = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    if (!m_atLineStart) {
      take = line;
    } else if (const std::uint64_t room = m_options.size - m_written; text.size() > room) {
      const std::size_t end = text.rfind('\n', static_cast<std::size_t>(room) - 1);
      if (end != std::string_view::npos) {
        take = end + 1;
      } else if (m_written > 0) {
        Rotate();
        continue;
      } else {
        take = line;
      }
    }
    Put(text.substr(0, take));
    text.remove_prefix(take);
  }
}

void RotatingFile::Put(std::string_view text) {
  if (m_fd < 0 && !Open(false)) {
    m_lost += text.size();
    m_atLineStart = text.back() == '\n';
    return;
  }
  if (m_atLineStart && m_lost > m_lostSaid) {
    // Said once it goes through whole; else said with what is lost after it.
    const std::string note = fmt::format("vornlog: {} bytes of the log were not written ({})\n", m_lost - m_lostSaid,
                                         std::strerror(m_lostError));
    const ssize_t n = ::write(m_fd, note.data(), note.size());
    if (n > 0) m_written += static_cast<std::uint64_t>(n);
    if (n == static_cast<ssize_t>(note.size())) m_lostSaid = m_lost;
  }
  const char* data = text.data();
  std::size_t size = text.size();
  while (size > 0) {
    const ssize_t n = ::write(m_fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      m_written += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    m_lostError = n < 0 ? errno : EIO;
    m_lost += size;
    break;
  }
  m_atLineStart = text.back() == '\n';
}

}  // namespace vorn::common
