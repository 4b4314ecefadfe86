// vornlog: writes what comes on its standard input into a log file bounded by size, keeping a few
// files (skolt/rotatingFile.hpp). scripts/run writes the run's vorn.log through it.
//
//   vornlog [--size SIZE] [--files N] [--anew] FILE
//
// It ends when its standard input ends (every process that held the pipe's write end has closed
// it). Exit status: 0 at the end of its input; 1 when FILE cannot be opened or standard input cannot
// be read (the message on standard error); 2 for a wrong command line, nothing opened. At its start
// the bound holds for the files earlier runs left: those beyond N go, and one larger than SIZE keeps
// its newest lines that fit, after a line that says what was left out. It never waits on the disk: on
// a full disk it removes its oldest file (with one file kept, begins FILE anew) to make room for the
// newest lines, said on standard error the first time and then at most once a minute, and counted in
// FILE with the lines that went and their time span; and what it still cannot write (a write refused, FILE's folder removed or refusing it) is lost,
// said at once on standard error, naming the file and its folder, and counted: once a write goes
// through again, a line in FILE (and on standard error) gives the count and time span; what it says
// there never waits (a stalled terminal drops it). A write
// beyond the process's limit on a file's size fails and is counted as lost (signal 25, SIGXFSZ, is
// ignored); the next line begins the next file.
#include "skolt/rotatingFile.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char* kUsageText =
    "Usage: vornlog [--size SIZE] [--files N] [--anew] FILE\n"
    "Writes standard input into FILE until the input ends. Once FILE holds SIZE, the files shift\n"
    "(FILE.1 to FILE.2, ..., FILE to FILE.1; the oldest beyond N goes) and FILE begins anew, each\n"
    "file ending at a line's end.\n"
    "Options:\n"
    "  --size SIZE   a file's size: bytes, or a number with K or M (KiB, MiB); default 1M\n"
    "  --files N     the files kept, FILE and FILE.1 to FILE.<N-1>; default 4\n"
    "  --anew        FILE begins anew, the files shifting as at a rotation; without it the\n"
    "                input is added to FILE\n";

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'M')) {
    unit = text.back() == 'K' ? 1024 : 1024 * 1024;
    text.remove_suffix(1);
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  if (value > UINT64_MAX / unit) return std::nullopt;
  return value * unit;
}

std::optional<unsigned> ParseFiles(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 || value > 1000) {
    return std::nullopt;
  }
  return value;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "vornlog: %s\n%s", message.c_str(), kUsageText);
  return kUsage;
}

}  // namespace

int main(int argc, char* argv[]) {
  vorn::common::RotatingFile::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    }
    if (arg == "--anew") {
      options.anew = true;
    } else if (arg == "--size" || arg == "--files") {
      if (i + 1 >= argc) return Usage(fmt::format("{} needs a value", arg));
      const std::string_view value = argv[++i];
      if (arg == "--size") {
        const auto size = ParseSize(value);
        if (!size) return Usage(fmt::format("--size '{}' is not a size: bytes, or a number with K or M (1M)", value));
        options.size = *size;
      } else {
        const auto files = ParseFiles(value);
        if (!files) return Usage(fmt::format("--files '{}' is not a number of files from 1 to 1000", value));
        options.files = *files;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage(fmt::format("unknown option '{}'", arg));
    } else if (options.path.empty()) {
      options.path = std::string(arg);
    } else {
      return Usage(fmt::format("one file only: '{}' and '{}'", options.path.string(), arg));
    }
  }
  if (options.path.empty()) return Usage("no file given");

  // A file beyond the size limit fails its write rather than ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  // What it says goes to standard error without waiting: a terminal that stalls, or a pipe nobody
  // reads, never holds up the log (a line that does not fit is dropped), and one that is closed
  // never ends vornlog (signal 13 ignored). The wait is left out on a descriptor of its own, so the
  // others that share standard error keep theirs.
  ::signal(SIGPIPE, SIG_IGN);
  int sayFd = 2;
  struct stat err {};
  if (::fstat(2, &err) == 0 && (S_ISFIFO(err.st_mode) || S_ISCHR(err.st_mode))) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) sayFd = fd;
  }
  options.say = [sayFd](const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(sayFd, text.data(), text.size());
  };
  std::optional<vorn::common::RotatingFile> file;
  try {
    file.emplace(options);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "vornlog: %s\n", e.what());
    return kFailed;
  }
  static char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof(buffer));
    if (n > 0) {
      file->Write(std::string_view(buffer, static_cast<std::size_t>(n)));
    } else if (n == 0) {
      return kOk;
    } else if (errno != EINTR) {
      std::fprintf(stderr, "vornlog: cannot read standard input: %s\n", std::strerror(errno));
      return kFailed;
    }
  }
}
