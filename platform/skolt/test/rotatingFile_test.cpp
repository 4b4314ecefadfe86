// A log file bounded by size (skolt/rotatingFile.hpp) and vornlog, which writes its standard input
// through one: at most the files kept, newest first, each ending at a line's end and holding the
// whole lines that fit, none beyond the bound (a line longer than a file is cut); begun anew, the
// files shift and those beyond the bound go; added to, a file keeps what it held; a file an earlier
// run left larger than the bound keeps its newest lines, saying what was left out; a full disk gives
// up the oldest lines for the newest, the files kept beginning at a line's start and counting what
// went; what cannot be written is said at once, counted, and said in the file once writes go through
// again, with its time span; a rotation that cannot shift the file keeps its lines; vornlog ends with
// its input and refuses a wrong command line.
#include "skolt/rotatingFile.hpp"

#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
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
      {"a line longer than a file is cut at the bound",
       {"a\n", longLine, "b\n"},
       {"a\n", std::string(1000, 'L'), std::string(1000, 'L'), std::string(500, 'L') + "\nb\n"}},
      {"a line that does not fit", {std::string(600, 'a') + "\n", std::string(500, 'b') + "\n"},
       {std::string(600, 'a') + "\n", std::string(500, 'b') + "\n"}},
      {"a line still written when the file is full goes on in the next",
       {std::string(900, 'x'), std::string(300, 'y') + "\n", "c\n"},
       {std::string(900, 'x') + std::string(100, 'y'), std::string(200, 'y') + "\nc\n"}},
      {"a line with no end, written in pieces", {std::string(600, 'x'), std::string(600, 'x'), std::string(600, 'x')},
       {std::string(1000, 'x'), std::string(800, 'x')}},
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
  // Of a run with a larger bound: beyond this one's 3 files, they go; names not of the log stay.
  std::ofstream(Old(3)) << "four runs before\n";
  std::ofstream(Old(11)) << "twelve runs before\n";
  std::ofstream(dir.Path() / "vorn.log.03") << "not one of the log's\n";
  std::ofstream(dir.Path() / "vorn.log.old") << "not one of the log's\n";
  {
    RotatingFile file({Log(), 1000, 3, true});
    EXPECT_EQ(Read(Log()), "");
    file.Write("this run\n");
  }
  EXPECT_EQ(Read(Log()), "this run\n");
  EXPECT_EQ(Read(Old(1)), "the run before\n");
  EXPECT_EQ(Read(Old(2)), "two runs before\n");
  EXPECT_FALSE(std::filesystem::exists(Old(3)));
  EXPECT_FALSE(std::filesystem::exists(Old(11)));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "vorn.log.03"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "vorn.log.old"));

  std::ofstream(Log(), std::ios::app) << std::string(980, 'p');  // a line without its end
  {
    RotatingFile file({Log(), 1000, 3, false});
    file.Write("artial\n");
    file.Write("next\n");
  }
  EXPECT_EQ(Read(Old(1)), "this run\n" + std::string(980, 'p') + "artial\n");
  EXPECT_EQ(Read(Log()), "next\n");
  EXPECT_EQ(Read(Old(2)), "the run before\n");

  // One file kept: begun anew at each rotation; the files beyond it go.
  {
    RotatingFile file({Log(), 12, 1, true});
    file.Write("0123456789\nabc\n");
  }
  EXPECT_EQ(Read(Log()), "abc\n");
  EXPECT_FALSE(std::filesystem::exists(Old(1))) << "a file beyond the one kept stayed";
  EXPECT_FALSE(std::filesystem::exists(Old(2))) << "a file beyond the one kept stayed";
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

std::uint64_t FolderBytes(const std::filesystem::path& folder) {
  std::uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) bytes += entry.file_size();
  return bytes;
}

// The lines of the text that begin with the prefix, and the text without them.
std::pair<std::vector<std::string>, std::string> TakeLines(const std::string& text, std::string_view prefix) {
  std::vector<std::string> taken;
  std::string rest;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    const std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) {
      taken.push_back(line.substr(0, line.size() - 1));
    } else {
      rest += line;
    }
    at = end;
  }
  return {taken, rest};
}

// A small disk (writes refused with ENOSPC beyond it, as a full partition refuses them, the last
// one cut short): the oldest files give way to the newest lines, none lost. Each file kept begins at
// a line's start (a line whose beginning went with a file given up goes whole), the first give-up
// is said at once and the rest are not said line by line; a line in the file counts the files given
// up so far and the lines that went with them, with their time span, and at the end every give-up
// is said: the lines of the input are those kept and those it counts.
TEST_F(RotatingFileTest, OnAFullDiskTheOldestFilesGiveWayToTheNewestLinesEachGiveUpCounted) {
  for (const unsigned files : {4u, 1u}) {
    SCOPED_TRACE(fmt::format("{} files kept", files));
    vorn::testing::TempDir folder;
    const auto path = folder.Path() / "vorn.log";
    const std::uint64_t kDisk = files == 1 ? 700 : 2600;  // (one file: a disk smaller than it)
    std::vector<std::string> said;
    RotatingFile::Options options{path, 1000, files, true};
    options.say = [&](const std::string& line) { said.push_back(line); };
    options.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
      const std::uint64_t used = FolderBytes(folder.Path());
      if (used >= kDisk) {
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, data, std::min<std::uint64_t>(size, kDisk - used));
    };
    const auto lines = NumberedLines(150);  // about 10 KB
    std::string all;
    for (const auto& line : lines) all += line;
    std::string kept;
    std::vector<std::string> notes;
    {
      RotatingFile file(options);
      for (const auto& line : lines) file.Write(line);
      EXPECT_EQ(file.Lost(), 0u) << "lines lost on a full disk";
      for (unsigned i = files; i-- > 0;) {
        if (!std::filesystem::exists(file.FileName(i))) continue;
        const std::string text = Read(file.FileName(i));
        EXPECT_TRUE(text.rfind("line ", 0) == 0 || text.rfind("vornlog: the disk was full: ", 0) == 0)
            << file.FileName(i) << " does not begin at a line's start: " << text.substr(0, 40);
        // (one file: begun anew at the last give-up, its count first)
        if (files == 1) {
          EXPECT_EQ(text.rfind("vornlog: the disk was full: ", 0), 0u) << text.substr(0, 40);
        }
        auto [own, rest] = TakeLines(text, "vornlog: ");
        notes.insert(notes.end(), own.begin(), own.end());
        kept += rest;
      }
      EXPECT_LE(FolderBytes(folder.Path()), kDisk);
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(all.substr(all.size() - kept.size()), kept) << "the files are not the newest lines, in order";
      const std::string first = files == 1 ? fmt::format("vornlog: the disk is full: {} begun anew", path.string())
                                           : "vornlog: the disk is full: " + path.string() + ".";
      ASSERT_FALSE(said.empty());
      EXPECT_EQ(said.front().rfind(first, 0), 0u) << said.front();
      EXPECT_EQ(said.size(), 1u) << "a give-up said more than once a minute: " << said.back();
    }
    // The newest count in the file, and the last said at the end: every give-up.
    ASSERT_FALSE(notes.empty()) << "no line in the file counts the files given up";
    ASSERT_EQ(said.size(), 2u) << "the give-ups not said at the end";
    const std::string given = all.substr(0, all.size() - kept.size());
    const std::string what = files == 1 ? "\\S+/vorn\\.log begun anew ([0-9]+) times" : "([0-9]+) files of the log removed, the oldest first,";
    const std::string span = "written from [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z to [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z";
    const std::string last = fmt::format("vornlog: the disk was full: {} to make room for the newest lines; {} bytes \\({} lines\\) of the log {} went with (it|them)",
                                         what, given.size(), std::count(given.begin(), given.end(), '\n'), span);
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(last))(said.back())) << said.back() << "\n" << last;
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(fmt::format(
        "vornlog: the disk was full: {} to make room for the newest lines; [0-9]+ bytes \\([0-9]+ lines\\) of the log {} went "
        "with (it|them)", what, span)))(notes.back()))
        << notes.back();
    if (files == 1) {
      // (many give-ups: the disk is smaller than a file)
      EXPECT_GT(std::count(given.begin(), given.end(), '\n'), 100) << said.back();
    }
  }
}

// A file an earlier run left larger than this run's bound (its size larger): at the start it keeps
// its newest whole lines that fit, after a line that says what was left out; one within the bound,
// and the file begun anew, are left as they are.
TEST_F(RotatingFileTest, AtTheStartAFileOfAnEarlierLargerSizeKeepsItsNewestLinesWithinTheBound) {
  const auto lines = NumberedLines(120);  // about 8 KB
  std::string large;
  for (const auto& line : lines) large += line;
  for (const bool anew : {true, false}) {
    SCOPED_TRACE(anew ? "begun anew" : "added to");
    vorn::testing::TempDir folder;
    const auto path = folder.Path() / "vorn.log";
    const auto old = [&](int i) { return std::filesystem::path(path.string() + fmt::format(".{}", i)); };
    std::ofstream(path) << large;          // (begun anew: shifted to vorn.log.1)
    std::ofstream(old(1)) << "small\n";   // (begun anew: shifted to vorn.log.2)
    std::ofstream(old(2)) << large;        // (begun anew: goes, beyond the 3 files)
    {
      RotatingFile file({path, 1000, 3, anew});
      file.Write("this run\n");
    }
    // The file, less what this run wrote to it at its end.
    const auto cutOf = [&](const std::filesystem::path& name, const std::string& added = "") {
      SCOPED_TRACE(name.string());
      std::string text = Read(name);
      EXPECT_LE(text.size(), 1000u);
      ASSERT_GE(text.size(), added.size());
      EXPECT_EQ(text.substr(text.size() - added.size()), added);
      text.resize(text.size() - added.size());
      const std::size_t first = text.find('\n') + 1;
      const std::string rest = text.substr(first);
      EXPECT_EQ(large.substr(large.size() - rest.size()), rest) << "not the newest lines of the file";
      EXPECT_EQ(rest.rfind("line ", 0), 0u) << "the kept lines do not begin at a line's start";
      const std::string left = large.substr(0, large.size() - rest.size());
      EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(fmt::format(
          "vornlog: {} bytes \\({} lines\\) before this line were left out at [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9:.]{{12}}Z "
          "to keep this file within the log's bound of 1000 bytes\n",
          left.size(), std::count(left.begin(), left.end(), '\n'))))(text.substr(0, first)))
          << text.substr(0, first);
      if (added.empty()) {
        EXPECT_GT(text.size() + lines.back().size(), 1000u) << "fewer lines kept than fit";
      }
    };
    if (anew) {
      EXPECT_EQ(Read(path), "this run\n");
      cutOf(old(1));
      EXPECT_EQ(Read(old(2)), "small\n");
    } else {
      cutOf(path, "this run\n");
      EXPECT_EQ(Read(old(1)), "small\n");
      cutOf(old(2));
    }
    EXPECT_LE(FolderBytes(folder.Path()), 3000u);
  }
}

// A write refused for a while (an error of the device), a rotation that cannot shift the file (its
// folder read-only): said at once, naming the file; the file keeps every line it took (a rotation
// refused truncates nothing, and what comes meanwhile is lost rather than written past the bound);
// once a write goes through, a line says the loss's count and time span, in the file and at once.
TEST_F(RotatingFileTest, WhatCannotBeWrittenIsSaidAtOnceAndInTheFileOnceItCanBe) {
  struct Case {
    const char* what;
    bool renameFails;  // else the writes fail
    int error;
    std::string saidFirst;  // the start of the first line said
  };
  const Case cases[] = {
      {"writes refused", false, EIO, "vornlog: a write to {} failed (Input/output error): what comes is lost"},
      {"the folder refuses the rotation", true, EROFS,
       "vornlog: {} cannot be shifted to {}.1 (Read-only file system; its folder "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::testing::TempDir folder;
    const auto path = folder.Path() / "vorn.log";
    bool refuse = false;
    std::vector<std::string> said;
    RotatingFile::Options options{path, 1000, 3, true};
    options.say = [&](const std::string& line) { said.push_back(line); };
    options.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
      if (refuse && !c.renameFails) {
        errno = c.error;
        return -1;
      }
      return ::write(fd, data, size);
    };
    options.rename = [&](const char* from, const char* to) {
      if (refuse && c.renameFails) {
        errno = c.error;
        return -1;
      }
      return ::rename(from, to);
    };
    const auto lines = NumberedLines(30);
    std::string before, during;
    for (int i = 0; i < 8; ++i) before += lines[static_cast<std::size_t>(i)];
    for (int i = 8; i < 30; ++i) during += lines[static_cast<std::size_t>(i)];
    RotatingFile file(options);
    file.Write(before);
    refuse = true;
    for (std::size_t at = 0; at < during.size(); at += 97) file.Write(std::string_view(during).substr(at, 97));
    ASSERT_FALSE(said.empty()) << "nothing said at once";
    const std::string saidFirst = fmt::format(fmt::runtime(c.saidFirst), path.string(), path.string());
    EXPECT_EQ(said.front().rfind(saidFirst, 0), 0u) << said.front();
    EXPECT_EQ(said.size(), 1u) << "said more than once: " << said.back();
    const std::uint64_t lost = file.Lost();
    EXPECT_GT(lost, 0u);
    refuse = false;
    file.Write("after\n");

    std::string kept = (std::filesystem::exists(file.FileName(1)) ? Read(file.FileName(1)) : "") + Read(path);
    const std::string end = "after\n";
    ASSERT_GE(kept.size(), end.size());
    EXPECT_EQ(kept.substr(kept.size() - end.size()), end);
    kept.resize(kept.size() - end.size());
    const std::size_t noteAt = kept.rfind("vornlog: ");
    ASSERT_NE(noteAt, std::string::npos) << "no line of the loss in the file: " << kept;
    const std::string note = kept.substr(noteAt, kept.size() - noteAt - 1);
    kept.resize(noteAt);
    // What was written is the input's beginning, whole; the rest is what was lost.
    EXPECT_EQ((before + during).substr(0, kept.size()), kept);
    EXPECT_EQ(kept.size() + lost, before.size() + during.size());
    const std::string lostText = (before + during).substr(kept.size());
    const auto lostLines = std::count(lostText.begin(), lostText.end(), '\n');
    EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(fmt::format(
        "vornlog: {} bytes \\({} lines\\) of the log were not written from "
        "[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9:.]{{12}}Z to [0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}}T[0-9:.]{{12}}Z \\({}\\)",
        lost, lostLines, std::strerror(c.error))))(note))
        << note;
    EXPECT_EQ(said.back(), note) << "the loss's line not said at once";
    for (unsigned i = 0; i < 3; ++i) {
      if (std::filesystem::exists(file.FileName(i))) {
        EXPECT_LE(std::filesystem::file_size(file.FileName(i)), 1000u);
      }
    }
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

// Writes the process's size limit refuses (as a full disk would) lose their text, counted, said at
// once on standard error; the file is full at the limit, and the next one says in a line how much was
// lost and why.
TEST_F(Vornlog, SaysWhatTheDiskRefusedOnceItWritesAgain) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto program = Start({"--size", "2000", Log().string()}, fds[0], 1500);
  ::close(fds[0]);
  // 2000 bytes of the line into a file: 1500 written, 500 refused; its other 1000 in the next.
  const std::string longLine = std::string(2999, 'L') + "\n";
  const std::string text = "first\n" + longLine + "after\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  ASSERT_EQ(program->Wait(10s), 0) << program->Err();
  EXPECT_EQ(Read(Log().string() + ".2"), "first\n");
  EXPECT_EQ(Read(Log().string() + ".1"), longLine.substr(0, 1500));
  const std::string last = Read(Log());
  EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
      std::string(999, 'L') + "\nvornlog: 500 bytes \\(0 lines\\) of the log were not written from \\S+ to \\S+ "
                              "\\(File too large\\)\nafter\n"))(last))
      << last;
  EXPECT_NE(program->Err().find("vornlog: a write to " + Log().string() + " failed (File too large)"),
            std::string::npos)
      << program->Err();
}

// Its folder removed while it runs: said at once on standard error, naming the folder; the lines
// meanwhile are lost and counted, and once the folder is back, the file's first line says so.
TEST_F(Vornlog, NamesAFolderRemovedAndSaysWhatWasLostOnceItIsBack) {
  const auto folder = dir.Path() / "logs";
  const auto log = folder / "vorn.log";
  std::filesystem::create_directory(folder);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto program = Start({"--size", "4K", log.string()}, fds[0]);
  ::close(fds[0]);
  const auto put = [&](const std::string& text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  put("before\n");
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return Read(log) == "before\n"; }, 10s)) << Read(log);
  std::filesystem::remove_all(folder);
  put("lost one\nlost two\n");
  const std::string gone = fmt::format("vornlog: {} cannot be written: its folder {} is gone (No such file or directory)",
                                       log.string(), folder.string());
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return program->Err().find(gone) != std::string::npos; }, 10s))
      << program->Err();
  std::filesystem::create_directory(folder);
  put("after\n");
  ::close(fds[1]);
  ASSERT_EQ(program->Wait(10s), 0) << program->Err();
  const std::string text = Read(log);
  EXPECT_TRUE(::testing::Matches(::testing::MatchesRegex(
      "vornlog: 18 bytes \\(2 lines\\) of the log were not written from \\S+ to \\S+ \\(No such file or "
      "directory\\)\nafter\n"))(text))
      << text;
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
