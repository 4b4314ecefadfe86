#include "skolt/rotatingFile.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace vorn::common {

namespace {

std::string Stamp(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

RotatingFile::RotatingFile(Options options) : m_options(std::move(options)) {
  if (m_options.size == 0) throw std::invalid_argument("a log file's size must be at least 1 byte");
  if (m_options.files == 0) throw std::invalid_argument("a log must keep at least 1 file");
  RemoveBeyondTheBound();
  // Begun anew where path can be shifted; else added to, its lines kept.
  if (m_options.anew) (void)Rotate();
  if (m_fd < 0 && !Open(false)) {
    throw std::system_error(m_lostError, std::generic_category(), "cannot open " + m_options.path.string());
  }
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
}

RotatingFile::~RotatingFile() {
  if (m_lost > m_lostSaid) Say(LossText() + "; no line of the log could say it");
  if (m_fd >= 0) ::close(m_fd);
}

std::filesystem::path RotatingFile::FileName(unsigned i) const {
  if (i == 0) return m_options.path;
  auto name = m_options.path;
  name += fmt::format(".{}", i);
  return name;
}

void RotatingFile::Say(const std::string& line) const {
  if (m_options.say) m_options.say(line);
}

ssize_t RotatingFile::SysWrite(const void* data, std::size_t size) const {
  return m_options.write ? m_options.write(m_fd, data, size) : ::write(m_fd, data, size);
}

int RotatingFile::SysRename(const char* from, const char* to) const {
  return m_options.rename ? m_options.rename(from, to) : ::rename(from, to);
}

void RotatingFile::RemoveBeyondTheBound() {
  // path.<n> for n of files or more: kept by an earlier run with a larger bound.
  const std::string prefix = m_options.path.filename().string() + ".";
  std::error_code error;
  for (std::filesystem::directory_iterator it(FolderOf(m_options.path), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view number = std::string_view(name).substr(prefix.size());
    if (number.size() > 9 || number[0] == '0' ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (std::stoul(std::string(number)) >= m_options.files) (void)::unlink(it->path().c_str());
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
  return true;
}

bool RotatingFile::Rotate() {
  if (m_options.files > 1) {
    // The oldest goes, then each moves one up; a file that is not there leaves a gap, as it was.
    (void)::unlink(FileName(m_options.files - 1).c_str());
    for (unsigned i = m_options.files - 1; i > 1; --i) (void)SysRename(FileName(i - 1).c_str(), FileName(i).c_str());
    // path itself: where it cannot be shifted, it keeps its lines (never begun anew in place).
    if (SysRename(m_options.path.c_str(), FileName(1).c_str()) != 0 && errno != ENOENT) {
      m_lostError = errno;
      if (!m_shiftRefused) {
        Say(fmt::format("vornlog: {} cannot be shifted to {} ({}; its folder {}): it keeps its lines, and what comes "
                        "is lost, and counted, until it can",
                        m_options.path.string(), FileName(1).string(), std::strerror(m_lostError),
                        FolderOf(m_options.path).string()));
      }
      m_shiftRefused = true;
      m_written = std::max(m_written, m_options.size);  // full: nothing more goes into it
      return false;
    }
    m_shiftRefused = false;
  }
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_written = 0;  // a file that cannot be made is tried again at the next write
  (void)Open(true);
  return true;
}

bool RotatingFile::MakeRoom() {
  for (unsigned i = m_options.files - 1; i > 0; --i) {
    if (::unlink(FileName(i).c_str()) == 0) {
      Say(fmt::format("vornlog: the disk is full: {} removed to make room for the newest lines", FileName(i).string()));
      return true;
    }
  }
  // path alone is left: shifted (removed at the next try), or, with one file kept, begun anew.
  if (m_written == 0 || !Rotate()) return false;
  if (m_options.files == 1) {
    Say(fmt::format("vornlog: the disk is full: {} begun anew to make room for the newest lines",
                    m_options.path.string()));
  }
  return true;
}

std::string RotatingFile::LossText() const {
  return fmt::format("vornlog: {} bytes ({} line{}) of the log were not written from {} to {} ({})",
                     m_lost - m_lostSaid, m_lostLines, m_lostLines == 1 ? "" : "s", Stamp(m_lostFirst),
                     Stamp(m_lostLast), std::strerror(m_lostError));
}

void RotatingFile::Lose(std::string_view text, int error, const std::string& why) {
  const auto now = Clock::now();
  if (m_lost == m_lostSaid) {
    m_lostFirst = now;
    if (!why.empty()) {
      Say(fmt::format("{} ({}): what comes is lost, and counted, until it can be written", why, std::strerror(error)));
    }
  }
  m_lost += text.size();
  m_lostLines += static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  m_lostLast = now;
  m_lostError = error;
  m_atLineStart = text.back() == '\n';
}

void RotatingFile::Write(std::string_view text) {
  if (m_fd >= 0) {
    // path no longer names the file written (removed with its folder, replaced): opened anew.
    struct stat named {}, open {};
    if (::stat(m_options.path.c_str(), &named) != 0 || ::fstat(m_fd, &open) != 0 || named.st_ino != open.st_ino ||
        named.st_dev != open.st_dev) {
      ::close(m_fd);
      m_fd = -1;
      m_written = 0;
    }
  }
  Lines(text);
}

void RotatingFile::Lines(std::string_view text) {
  while (!text.empty()) {
    if (m_atLineStart && m_lost > m_lostSaid && !m_saying && (m_fd >= 0 || Open(false))) SayLoss();
    if (m_written >= m_options.size && !Rotate()) {
      Lose(text, m_lostError, "");
      return;
    }
    // What goes into this file now: the rest of a line begun, up to the bound; at a line's start,
    // the whole lines that fit in what is left, or, in an empty file, what fits of a line longer
    // than a file.
    std::size_t take = text.size();
    const std::size_t lineEnd = text.find('\n');
    const std::size_t line = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    const std::uint64_t room = m_options.size - m_written;
    if (!m_atLineStart) {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(line, room));
    } else if (text.size() > room) {
      const std::size_t end = text.rfind('\n', static_cast<std::size_t>(room) - 1);
      if (end != std::string_view::npos) {
        take = end + 1;
      } else if (m_written > 0) {
        if (!Rotate()) {
          Lose(text, m_lostError, "");
          return;
        }
        continue;
      } else {
        take = static_cast<std::size_t>(room);
      }
    }
    Put(text.substr(0, take));
    text.remove_prefix(take);
  }
}

void RotatingFile::SayLoss() {
  // A line of its own, through the same bound; the note's own bytes, where they are lost too, are
  // not the log's.
  const std::string note = LossText();
  const std::uint64_t lost = m_lost, lines = m_lostLines;
  const Clock::time_point last = m_lostLast;
  const int error = m_lostError;
  m_saying = true;
  Lines(note + "\n");
  m_saying = false;
  if (m_lost == lost) {
    m_lostSaid = m_lost;
    m_lostLines = 0;
    Say(note);
  } else {
    m_lost = lost;
    m_lostLines = lines;
    m_lostLast = last;
    m_lostError = error;
    m_atLineStart = true;
  }
}

void RotatingFile::Put(std::string_view text) {
  if (m_fd < 0 && !Open(false)) {
    const auto folder = FolderOf(m_options.path);
    std::error_code ignored;
    std::string why;
    if (m_lostError == ENOENT && !std::filesystem::is_directory(folder, ignored)) {
      why = fmt::format("vornlog: {} cannot be written: its folder {} is gone", m_options.path.string(), folder.string());
    } else if (m_lostError == EACCES || m_lostError == EPERM || m_lostError == EROFS) {
      why = fmt::format("vornlog: {} cannot be written: its folder {} refuses it", m_options.path.string(),
                        folder.string());
    } else {
      why = fmt::format("vornlog: {} cannot be opened", m_options.path.string());
    }
    Lose(text, m_lostError, why);
    return;
  }
  WriteAll(text);
}

void RotatingFile::WriteAll(std::string_view text) {
  const bool endsLine = text.back() == '\n';
  while (!text.empty()) {
    const ssize_t n = SysWrite(text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      m_written += static_cast<std::uint64_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if ((error == ENOSPC || error == EDQUOT) && MakeRoom()) {
      if (m_fd >= 0 || Open(false)) continue;
      Put(text);
      return;
    }
    // Beyond the process's limit on a file's size: this file is full, the next line begins another.
    if (error == EFBIG) m_written = std::max(m_written, m_options.size);
    Lose(text, error, fmt::format("vornlog: a write to {} failed", m_options.path.string()));
    return;
  }
  m_atLineStart = endsLine;
}

}  // namespace vorn::common
