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

using Clock = std::chrono::system_clock;

Clock::time_point TimeOf(std::int64_t seconds, std::uint32_t nanoseconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                       std::chrono::nanoseconds(nanoseconds)));
}

// When the file was made, where its file system keeps that; zero otherwise.
Clock::time_point BirthOf(const std::filesystem::path& name) {
  struct statx st {};
  if (::statx(AT_FDCWD, name.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) return {};
  return TimeOf(st.stx_btime.tv_sec, st.stx_btime.tv_nsec);
}

// The start of this class's own lines on files given up, which are not counted among those that went.
constexpr std::string_view kGivenUpMark = "vornlog: the disk was full: ";

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

RotatingFile::RotatingFile(Options options) : m_options(std::move(options)) {
  if (m_options.size == 0) throw std::invalid_argument("a log file's size must be at least 1 byte");
  if (m_options.files == 0) throw std::invalid_argument("a log must keep at least 1 file");
  m_begun.assign(m_options.files, Clock::time_point{});
  RemoveBeyondTheBound();
  // Begun anew where path can be shifted; else added to, its lines kept.
  if (m_options.anew) (void)Rotate();
  // The files an earlier run left beyond this bound's size; and when each kept one was begun, as
  // far as its file system says.
  for (unsigned i = 0; i < m_options.files; ++i) {
    CutToTheBound(FileName(i));
    if (i > 0 || !m_options.anew) m_begun[i] = BirthOf(FileName(i));
  }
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
  if (m_givingUpUnsaid > 0 || m_givenUp.files > m_givenUpSaid) Say(GivenUpText());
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

void RotatingFile::CutToTheBound(const std::filesystem::path& name) {
  const std::uint64_t size = m_options.size;
  const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    struct stat named {};
    if (error != ENOENT && ::stat(name.c_str(), &named) == 0 && static_cast<std::uint64_t>(named.st_size) > size) {
      Say(fmt::format("vornlog: {} holds {} bytes, more than the log's bound of {}, and could not be cut to it ({})",
                      name.string(), named.st_size, size, std::strerror(error)));
    }
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) <= size) {
    ::close(fd);
    return;
  }
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  std::string buffer(kChunk, '\0');
  bool failed = false;
  // The first line's start at or after `from` (1 or more): the end where none is.
  const auto lineStart = [&](std::uint64_t from) {
    for (std::uint64_t at = from - 1; at < length;) {
      const ssize_t n = ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(at));
      if (n <= 0) break;
      const auto end = std::string_view(buffer.data(), static_cast<std::size_t>(n)).find('\n');
      if (end != std::string_view::npos) return at + end + 1;
      at += static_cast<std::uint64_t>(n);
    }
    return length;
  };
  const auto linesBefore = [&](std::uint64_t cut) {
    std::uint64_t lines = 0;
    for (std::uint64_t at = 0; at < cut;) {
      const ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, cut - at)),
                                static_cast<off_t>(at));
      if (n <= 0) break;
      lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
      at += static_cast<std::uint64_t>(n);
    }
    return lines;
  };
  // The line that says what was left out takes room of its own, and its numbers depend on the cut:
  // a few rounds settle both (none where the line alone would not fit).
  const std::string at = Stamp(Clock::now());
  std::uint64_t cut = lineStart(length - size);
  std::string note;
  for (int round = 0; round < 8; ++round) {
    const std::uint64_t lines = linesBefore(cut);
    std::string next = fmt::format(
        "vornlog: {} bytes ({} line{}) before this line were left out at {} to keep this file within the log's "
        "bound of {} bytes\n",
        cut, lines, lines == 1 ? "" : "s", at, size);
    if (next.size() > size) break;
    const std::uint64_t wanted = lineStart(length - size + next.size());
    if (wanted <= cut) {
      note = std::move(next);
      break;
    }
    cut = wanted;
  }
  // The kept lines moved to the front (over what is left out: the copy runs ahead of the writes).
  std::uint64_t to = note.size();
  for (std::uint64_t from = cut; from < length && !failed;) {
    const ssize_t n = ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(from));
    if (n <= 0 || ::pwrite(fd, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(to)) != n) {
      failed = true;
      break;
    }
    from += static_cast<std::uint64_t>(n);
    to += static_cast<std::uint64_t>(n);
  }
  if (!failed && !note.empty() && ::pwrite(fd, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size())) {
    failed = true;
  }
  if (!failed && ::ftruncate(fd, static_cast<off_t>(note.size() + length - cut)) != 0) failed = true;
  if (failed) {
    Say(fmt::format("vornlog: {} holds {} bytes, more than the log's bound of {}, and could not be cut to it ({})",
                    name.string(), length, size, std::strerror(errno)));
  }
  ::close(fd);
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
  ShiftBegun();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_written = 0;  // a file that cannot be made is tried again at the next write
  (void)Open(true);
  return true;
}

void RotatingFile::ShiftBegun() {
  for (unsigned i = m_options.files - 1; i > 0; --i) m_begun[i] = m_begun[i - 1];
  m_begun[0] = {};
}

bool RotatingFile::MakeRoom() {
  m_pathGivenUp = false;
  for (unsigned i = m_options.files - 1; i > 0; --i) {
    const auto name = FileName(i);
    const GivenUp before = m_givenUp;
    if (!GiveUp(name, i)) continue;
    if (::unlink(name.c_str()) == 0) {
      m_begun[i] = {};
      SayGivingUp(fmt::format("vornlog: the disk is full: {} removed to make room for the newest lines", name.string()));
      return true;
    }
    m_givenUp = before;
  }
  // path alone is left: shifted (removed at the next try), or, with one file kept, begun anew.
  if (m_written == 0) return false;
  if (m_options.files > 1) {
    m_pathGivenUp = Rotate();
    return m_pathGivenUp;
  }
  const GivenUp before = m_givenUp;
  if (!GiveUp(m_options.path, 0) || !Rotate()) {
    m_givenUp = before;
    return false;
  }
  m_pathGivenUp = true;
  SayGivingUp(fmt::format("vornlog: the disk is full: {} begun anew to make room for the newest lines",
                          m_options.path.string()));
  return true;
}

bool RotatingFile::GiveUp(const std::filesystem::path& name, unsigned index) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  // Its lines and bytes, but those of the lines that begin with kGivenUpMark (this class's own).
  std::uint64_t bytes = 0, lines = 0, ownBytes = 0, ownLines = 0;
  std::size_t matched = 0;  // of the mark, at the start of the line being read
  bool lineStart = true, own = false;
  std::string buffer(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), kChunk);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (lineStart) {
        if (c == kGivenUpMark[matched]) {
          if (++matched == kGivenUpMark.size()) {
            own = true;
            lineStart = false;
            ownBytes += matched - 1;  // the mark's bytes before this one; this one below
          }
        } else {
          lineStart = false;
        }
      }
      ++bytes;
      if (own) ++ownBytes;
      if (c == '\n') {
        ++lines;
        if (own) ++ownLines;
        lineStart = true;
        own = false;
        matched = 0;
      }
    }
  }
  ::close(fd);
  GivenUp& g = m_givenUp;
  if (g.files == 0) g.first = m_begun[index];
  ++g.files;
  g.bytes += bytes - ownBytes;
  g.lines += lines - ownLines;
  g.last = std::max(g.last, TimeOf(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)));
  return true;
}

std::string_view RotatingFile::DropLineRest(std::string_view text) {
  const std::size_t end = text.find('\n');
  const std::size_t drop = end == std::string_view::npos ? text.size() : end + 1;
  m_dropping = end == std::string_view::npos;
  if (!m_saying) {
    m_givenUp.bytes += drop;
    if (!m_dropping) ++m_givenUp.lines;
    m_givenUp.last = std::max(m_givenUp.last, Clock::now());
  }
  return text.substr(drop);
}

void RotatingFile::SayGivingUp(const std::string& first) {
  const auto now = Clock::now();
  if (m_givingUpSaid == Clock::time_point{}) {
    Say(first);
    m_givingUpSaid = now;
    return;
  }
  ++m_givingUpUnsaid;
  if (now - m_givingUpSaid < std::chrono::minutes(1)) return;
  Say(fmt::format("vornlog: the disk is full: {} more file{} of the log given up in the last {} s to make room for the "
                  "newest lines ({} in all)",
                  m_givingUpUnsaid, m_givingUpUnsaid == 1 ? "" : "s",
                  std::chrono::duration_cast<std::chrono::seconds>(now - m_givingUpSaid).count(), m_givenUp.files));
  m_givingUpSaid = now;
  m_givingUpUnsaid = 0;
}

std::string RotatingFile::GivenUpText() const {
  const GivenUp& g = m_givenUp;
  const std::string what =
      m_options.files == 1
          ? fmt::format("{} begun anew {} time{}", m_options.path.string(), g.files, g.files == 1 ? "" : "s")
          : fmt::format("{} file{} of the log removed, the oldest first,", g.files, g.files == 1 ? "" : "s");
  const std::string span = g.first == Clock::time_point{}
                               ? fmt::format("written up to {}", Stamp(g.last))
                               : fmt::format("written from {} to {}", Stamp(g.first), Stamp(g.last));
  return fmt::format("vornlog: the disk was full: {} to make room for the newest lines; {} bytes ({} line{}) of the "
                     "log {} went with {}",
                     what, g.bytes, g.lines, g.lines == 1 ? "" : "s", span,
                     m_options.files == 1 || g.files == 1 ? "it" : "them");
}

void RotatingFile::SayGivenUp() {
  // A give-up while it is written (the disk still full) is said by the next one.
  const std::uint64_t files = m_givenUp.files;
  if (WriteOwnLine(GivenUpText())) m_givenUpSaid = std::max(m_givenUpSaid, files);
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
    if (m_dropping) {
      text = DropLineRest(text);
      m_atLineStart = !m_dropping;
      continue;
    }
    if (m_atLineStart && !m_saying && (m_lost > m_lostSaid || m_givenUp.files > m_givenUpSaid) &&
        (m_fd >= 0 || Open(false))) {
      if (m_lost > m_lostSaid) SayLoss();
      if (m_atLineStart && m_givenUp.files > m_givenUpSaid) SayGivenUp();
    }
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

bool RotatingFile::WriteOwnLine(const std::string& line) {
  // Through the same bound; its bytes, where they are lost too, are not the log's.
  const std::uint64_t lost = m_lost, lines = m_lostLines;
  const Clock::time_point last = m_lostLast;
  const int error = m_lostError;
  m_saying = true;
  Lines(line + "\n");
  m_saying = false;
  if (m_lost == lost) return true;
  m_lost = lost;
  m_lostLines = lines;
  m_lostLast = last;
  m_lostError = error;
  m_atLineStart = true;
  return false;
}

void RotatingFile::SayLoss() {
  const std::string note = LossText();
  if (!WriteOwnLine(note)) return;
  m_lostSaid = m_lost;
  m_lostLines = 0;
  Say(note);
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
  bool lineBegun = !m_atLineStart;  // the file's last byte does not end a line
  while (!text.empty()) {
    const ssize_t n = SysWrite(text.data(), text.size());
    if (n > 0) {
      if (m_written == 0 && m_begun[0] == Clock::time_point{}) m_begun[0] = Clock::now();
      lineBegun = text[static_cast<std::size_t>(n) - 1] != '\n';
      text.remove_prefix(static_cast<std::size_t>(n));
      m_written += static_cast<std::uint64_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if ((error == ENOSPC || error == EDQUOT) && MakeRoom()) {
      if (lineBegun && m_pathGivenUp) {
        // The line's beginning went with the file: so does its rest, and the next file begins at a
        // line's start.
        text = DropLineRest(text);
        lineBegun = false;
      }
      // The count of the files given up goes before the lines that follow (first in a new file).
      if (!lineBegun && !m_saying && (m_fd >= 0 || Open(false))) {
        m_atLineStart = true;
        SayGivenUp();
      }
      if (text.empty()) {
        m_atLineStart = true;
        return;
      }
      if (m_fd >= 0 || Open(false)) continue;
      Put(text);
      return;
    }
    // Beyond the process's limit on a file's size: this file is full, the next line begins another.
    if (error == EFBIG) m_written = std::max(m_written, m_options.size);
    Lose(text, error, fmt::format("vornlog: a write to {} failed", m_options.path.string()));
    return;
  }
  m_atLineStart = !lineBegun;
}

}  // namespace vorn::common
