// A log file bounded by size (skolt/rotatingFile.hpp) and vornlog, which writes its standard input
// through one: at most the files kept, newest first, each ending at a line's end and holding the
// whole lines that fit; a line longer than a file in a file of its own; begun anew, the files shift;
// added to, a file keeps what it held; what a disk refuses is counted and said once writes go through
// again; vornlog ends with its input and refuses a wrong command line.
#include "skolt/rotatingFile.hpp"

#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vorn_rotatingFile_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::RotatingFile;

std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Numbered lines of 20 to 119 bytes, their newlines included.
std::vector<std::string> NumberedLines(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(fmt::format("line {:04} {}\n", i, std::string(static_cast<std::size_t>(9 + (i * 37) % 100), 'x')));
  return lines;
}

class RotatingFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Log() const { return dir.Path() / "vorn.log"; }
  std::filesystem::path Old(int i) const { return dir.Path() / fmt::format("vorn.log.{}", i); }
  vorn::testing::TempDir dir;
};

// 200 lines (about 14 KB) in pieces that cut lines anywhere, into files of 1000 bytes of which 3 are
// kept: the newest lines, whole, in vorn.log.2, vorn.log.1 and vorn.log, each file as many whole
// lines as fit.
TEST_F(RotatingFileTest, KeepsAtMostTheFilesNewestFirstEachOfTheWholeLinesThatFit) {
  const auto lines = NumberedLines(200);
  std::string all;
  for (const auto& line : lines) all += line;
  {
    RotatingFile file({Log(), 1000, 3, false});
    for (std::size_t at = 0, piece = 1; at < all.size(); at += piece, piece = piece % 251 + 37) {
      file.Write(std::string_view(all).substr(at, piece));
    }
    EXPECT_EQ(file.Lost(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(Old(3))) << "more than 3 files kept";
  const std::string files[] = {Read(Old(2)), Read(Old(1)), Read(Log())};
  std::string kept;
  for (const auto& text : files) {
    EXPECT_LE(text.size(), 1000u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "a file that does not end at a line's end";
    kept += text;
  }
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the files are not the input's newest lines, in order";
  EXPECT_EQ(kept.rfind("line ", 0), 0u) << "the oldest file does not begin at a line";
  // Each full file took lines until the next did not fit.
  for (const auto& text : {files[0], files[1]}) {
    const std::size_t next = all.find('\n', all.find(text) + text.size()) + 1 - (all.find(text) + text.size());
    EXPECT_GT(text.size() + next, 1000u) << "a file rotated with room for the next line";
  }
}

TEST_F(RotatingFileTest, ALineThatDoesNotFitBeginsTheNextFileAndOneLongerThanAFileHasItsOwn) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> files;  // vorn.log.<n-1> ... vorn.log
  };
  const std::string longLine = std::string(2500, 'L') + "\n";
  const Case cases[] = {
      {"a line longer than a file", {"a\n", longLine, "b\n"}, {"a\n", longLine, "b\n"}},
      {"a line that does not fit", {std::string(600, 'a') + "\n", std::string(500, 'b') + "\n"},
       {std::string(600, 'a') + "\n", std::string(500, 'b') + "\n"}},
      {"a line still written when the file is full ends in it",
       {std::string(900, 'x'), std::string(300, 'y') + "\n", "c\n"},
       {std::string(900, 'x') + std::string(300, 'y') + "\n", "c\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::testing::TempDir folder;
    const auto path = folder.Path() / "vorn.log";
    {
      RotatingFile file({path, 1000, 4, false});
      for (const auto& text : c.writes) file.Write(text);
    }
    const std::size_t n = c.files.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto name = n - 1 - i == 0 ? path : std::filesystem::path(path.string() + fmt::format(".{}", n - 1 - i));
      EXPECT_EQ(Read(name), c.files[i]) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + fmt::format(".{}", n)));
  }
}

// Begun anew, the files shift as at a rotation and the run before's lines are in vorn.log.1; added to,
// a file keeps what it holds, counts it against its size and ends a last line that had no end.
TEST_F(RotatingFileTest, BegunAnewTheFilesShiftAndAddedToAFileKeepsWhatItHolds) {
  std::ofstream(Log()) << "the run before\n";
  std::ofstream(Old(1)) << "two runs before\n";
  std::ofstream(Old(2)) << "three runs before\n";
  {
    RotatingFile file({Log(), 1000, 3, true});
    EXPECT_EQ(Read(Log()), "");
    file.Write("this run\n");
  }
  EXPECT_EQ(Read(Log()), "this run\n");
  EXPECT_EQ(Read(Old(1)), "the run before\n");
  EXPECT_EQ(Read(Old(2)), "two runs before\n");
  EXPECT_FALSE(std::filesystem::exists(Old(3)));

  std::ofstream(Log(), std::ios::app) << std::string(980, 'p');  // a line without its end
  {
    RotatingFile file({Log(), 1000, 3, false});
    file.Write("artial\n");
    file.Write("next\n");
  }
  EXPECT_EQ(Read(Old(1)), "this run\n" + std::string(980, 'p') + "artial\n");
  EXPECT_EQ(Read(Log()), "next\n");
  EXPECT_EQ(Read(Old(2)), "the run before\n");

  // One file kept: begun anew at each rotation.
  {
    RotatingFile file({Log(), 10, 1, true});
    file.Write("0123456789\nabc\n");
  }
  EXPECT_EQ(Read(Log()), "abc\n");
  EXPECT_EQ(Read(Old(1)), "this run\n" + std::string(980, 'p') + "artial\n") << "a file beyond the one kept was touched";
}

TEST_F(RotatingFileTest, RefusesASizeOrNumberOfFilesOf0AndAFileItCannotOpen) {
  EXPECT_THROW(RotatingFile({Log(), 0, 4, false}), std::invalid_argument);
  EXPECT_THROW(RotatingFile({Log(), 1000, 0, false}), std::invalid_argument);
  const auto missing = dir.Path() / "no such folder" / "vorn.log";
  try {
    RotatingFile file({missing, 1000, 4, false});
    ADD_FAILURE() << "opened " << missing;
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open " + missing.string() + ": No such file or directory");
  }
}

// vornlog as scripts/run runs it: its standard input a pipe that the writers close at their end.
class Vornlog : public ::testing::Test {
 protected:
  // vornlog with the arguments, its standard input the read end of `input` (closed here once it
  // runs); `limit`: the process's limit on a file's size, none when 0.
  std::unique_ptr<vorn::testing::Program> Start(const std::vector<std::string>& args, int input,
                                                rlim_t limit = 0) {
    auto program = std::make_unique<vorn::testing::Program>(
        VORNLOG_PROGRAM, args, dir.Path(), fmt::format("vornlog{}", ++runs), std::vector<std::string>{},
        [input, limit] {
          ::dup2(input, 0);
          if (limit > 0) {
            const rlimit size{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &size);
          }
        });
    return program;
  }
  std::filesystem::path Log() const { return dir.Path() / "vorn.log"; }
  vorn::testing::TempDir dir;
  int runs = 0;
};

// Lines from two writers (as vornsup's and scripts/run's), into files of 4 KiB: it ends with its
// input, every line of the last files whole.
TEST_F(Vornlog, WritesItsInputUntilEveryWriterHasClosedItRotatingBySize) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto program = Start({"--size", "4K", "--files", "3", "--anew", Log().string()}, fds[0]);
  ::close(fds[0]);
  const int second = ::dup(fds[1]);
  const auto lines = NumberedLines(300);  // about 21 KB
  std::string all;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(::write(i % 2 == 0 ? fds[1] : second, lines[i].data(), lines[i].size()),
              static_cast<ssize_t>(lines[i].size()));
    all += lines[i];
  }
  ::close(fds[1]);
  EXPECT_EQ(program->Wait(100ms), -1) << "vornlog ended while a writer still held its input";
  ::close(second);
  ASSERT_EQ(program->Wait(10s), 0) << program->Err();
  const std::string kept = Read(Log().string() + ".2") + Read(Log().string() + ".1") + Read(Log());
  EXPECT_GT(kept.size(), 2u * 4096 - 120);
  EXPECT_EQ(all.substr(all.size() - kept.size()), kept);
  EXPECT_EQ(kept.rfind("line ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(Log().string() + ".3"));
}

// Writes the process's size limit refuses (as a full disk would) lose their text, counted; the next
// file's first line says how much was lost and why.
TEST_F(Vornlog, SaysWhatTheDiskRefusedOnceItWritesAgain) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto program = Start({"--size", "2000", Log().string()}, fds[0], 3000);
  ::close(fds[0]);
  const std::string longLine = std::string(4999, 'L') + "\n";  // 3000 bytes written, 2000 refused
  const std::string text = "first\n" + longLine + "after\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  ASSERT_EQ(program->Wait(10s), 0) << program->Err();
  EXPECT_EQ(Read(Log().string() + ".2"), "first\n");
  EXPECT_EQ(Read(Log().string() + ".1"), longLine.substr(0, 3000));
  EXPECT_EQ(Read(Log()), "vornlog: 2000 bytes of the log were not written (File too large)\nafter\n");
}

TEST_F(Vornlog, RefusesAWrongCommandLineNamingTheValue) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--size", "1X", "f"}, "vornlog: --size '1X' is not a size: bytes, or a number with K or M (1M)"},
      {{"--size", "0", "f"}, "vornlog: --size '0' is not a size: bytes, or a number with K or M (1M)"},
      {{"--files", "0", "f"}, "vornlog: --files '0' is not a number of files from 1 to 1000"},
      {{"--files"}, "vornlog: --files needs a value"},
      {{"--rotate", "f"}, "vornlog: unknown option '--rotate'"},
      {{"a", "b"}, "vornlog: one file only: 'a' and 'b'"},
      {{}, "vornlog: no file given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto program = Start(c.args, input);
    ::close(input);
    EXPECT_EQ(program->Wait(10s), 2);
    EXPECT_EQ(program->Err().substr(0, program->Err().find('\n')), c.message);
  }
}

}  // namespace
}  // namespace vorn_rotatingFile_test
