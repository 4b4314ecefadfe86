// A log file bounded by size (vornlog, scripts/run's vorn.log): what is written goes into `path`
// until it holds `size` bytes; then the files shift, path.<files-2> to path.<files-1> (the oldest
// going), ..., path to path.1, and path begins anew. So at most `files` files are kept, path and
// path.1 to path.<files-1>, newest first, none beyond `size` bytes: a file ends at a line's end, and
// a line that does not fit in what is left of one begins the next; a line longer than a file, or one
// still being written when its file is full, is cut at the bound and goes on in the next file.
// Begun anew (Options::anew), the files shift as at a rotation first and path is empty: a new run's
// file, the run before's lines in path.1 on; else what is written is added to path as it stands.
// At the start the bound holds for what earlier runs left too: files of an earlier, larger number
// (path.<files> and beyond) are removed, and a file kept that is larger than `size` (an earlier run's
// larger size) keeps its newest whole lines that fit after a first line that says what was left out:
//   "vornlog: 66410 bytes (812 lines) before this line were left out at 2026-12-17T06:01:02.345Z to
//    keep this file within the log's bound of 8192 bytes"
//
// Nothing is held back: each Write goes to the file at once (a reader that follows the file, such as
// `tail -F`, sees every line as it comes; it reads the rest of a file that shifted before it goes
// on to the new one). Where the disk is full, room is made for the newest lines: the oldest file
// kept is removed, and where path is the only one left, it shifts (or, with one file kept, begins
// anew). Said through Options::say the first time, then at most once a minute with the count; and
// in the file, at the next line's start, a line of its own counts every file given up so far, with
// the lines that went with them (not counting these lines themselves) and their time span:
//   "vornlog: the disk was full: /run/vorn.log begun anew 112 times to make room for the newest
//    lines; 5403110 bytes (41210 lines) of the log written from 2026-12-17T06:01:02.345Z to
//    2026-12-17T06:09:12.012Z went with it"
//   ("... 2 files of the log removed, the oldest first, to make room ...; ... went with them")
// A line whose beginning went with a file given up goes too, whole: a file begins at a line's start.
// What still cannot be written is lost and counted: a write the disk refuses
// (an error of the device, the process's limit on a file's size, a full disk with nothing left to
// remove), a file that cannot be opened (its folder removed, or refusing it), a rotation that cannot
// shift path (its folder refusing the rename: path keeps its lines, and what comes is lost until the
// rotation goes through; it is tried again at each write). The loss is said at once through
// Options::say, naming the file and its folder, and once a write goes through again, at a line's
// start, a line of its own in the file (and through say) gives its count and time span:
//   "vornlog: 1234 bytes (12 lines) of the log were not written from 2026-12-17T06:01:02.345Z to
//    2026-12-17T06:01:09.012Z (No space left on device)"
// A loss never said in the file is said through say at the end. path is looked at before each
// write: where it no longer names the file written (removed, replaced), it is opened anew.
//
// Threads: one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common {

class RotatingFile {
 public:
  static constexpr std::uint64_t kDefaultSize = 1024 * 1024;
  static constexpr unsigned kDefaultFiles = 4;

  struct Options {
    std::filesystem::path path;
    std::uint64_t size = kDefaultSize;  // at least 1
    unsigned files = kDefaultFiles;     // at least 1: path alone, begun anew at each rotation
    bool anew = false;
    // Where what goes wrong is said at once (a line without its end; vornlog: its standard
    // error); nowhere when empty.
    std::function<void(const std::string&)> say = {};
    // The system calls that write and shift the files (::write, ::rename where empty); a test puts
    // a disk's failures in their place.
    std::function<ssize_t(int, const void*, std::size_t)> write = {};
    std::function<int(const char*, const char*)> rename = {};
  };

  // Opens (or begins anew) the file. Throws std::invalid_argument for a size or a number of files of
  // 0, and std::system_error naming the path when the file cannot be opened.
  explicit RotatingFile(Options options);
  // Says a loss that no line in the file has said.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the text (any piece of the stream: lines, or parts of them) to the file, rotating first
  // where a line begins that the file has no room for, or where the file is full.
  void Write(std::string_view text);

  // The bytes lost so far (writes the disk refused, or no file to write to).
  std::uint64_t Lost() const noexcept { return m_lost; }
  // The name of the i-th file: path for 0, path.<i> otherwise.
  std::filesystem::path FileName(unsigned i) const;

 private:
  using Clock = std::chrono::system_clock;

  // What went with the files given up on a full disk.
  struct GivenUp {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    Clock::time_point first{};  // the time span of their lines; first unknown where zero
    Clock::time_point last{};
  };

  void RemoveBeyondTheBound();
  // A file kept that is larger than the bound: cut to its newest whole lines, after a line that says
  // what was left out.
  void CutToTheBound(const std::filesystem::path& name);
  // Adds the file (its lines but this class's own lines on give-ups) to m_givenUp; `index` is the
  // file's place (0: path). False where it cannot be read (then nothing is added).
  bool GiveUp(const std::filesystem::path& name, unsigned index);
  // Drops the text up to the end of the line it begins with, counted with the files given up (the
  // line's beginning went with one); m_dropping while the line's end has not come. The rest.
  std::string_view DropLineRest(std::string_view text);
  // The files' begin times move with a rotation.
  void ShiftBegun();
  void SayGivenUp();
  std::string GivenUpText() const;
  void SayGivingUp(const std::string& first);
  // Shifts the files and begins path anew; false (path kept, its lines with it) where path cannot
  // be shifted.
  bool Rotate();
  bool Open(bool truncate);
  // The text cut at the files' bound, each piece put.
  void Lines(std::string_view text);
  // A line of this class's own at a line's start; false where it was lost (not counted as the log's).
  bool WriteOwnLine(const std::string& line);
  // The line that says the loss not said yet, where it can be written.
  void SayLoss();
  // Writes to the open file (opening it again when it is not), counting what is lost.
  void Put(std::string_view text);
  // Writes all of it, making room on a full disk; what is left is lost.
  void WriteAll(std::string_view text);
  bool MakeRoom();
  void Lose(std::string_view text, int error, const std::string& why);
  std::string LossText() const;
  void Say(const std::string& line) const;
  ssize_t SysWrite(const void* data, std::size_t size) const;
  int SysRename(const char* from, const char* to) const;

  Options m_options;
  int m_fd = -1;
  std::uint64_t m_written = 0;   // the size of the file being written
  bool m_atLineStart = true;     // the last byte written (or lost) ended a line
  std::uint64_t m_lost = 0;
  std::uint64_t m_lostSaid = 0;  // of them, those a line in the file has said
  std::uint64_t m_lostLines = 0; // the line ends among those not said yet
  int m_lostError = 0;           // the errno of the last loss
  Clock::time_point m_lostFirst{};  // the span of the loss not said yet
  Clock::time_point m_lostLast{};
  bool m_shiftRefused = false;   // the last rotation could not shift path
  bool m_saying = false;         // the loss's line is being written
  // Give-ups on a full disk: all so far, and how many of them the file's last line on them counts;
  // a line whose beginning went with a file given up, still being dropped.
  GivenUp m_givenUp;
  std::uint64_t m_givenUpSaid = 0;
  bool m_dropping = false;
  bool m_pathGivenUp = false;  // the last MakeRoom shifted path or began it anew
  // When each file's first line was written (path, path.1, ...; zero where unknown).
  std::vector<Clock::time_point> m_begun;
  // The give-ups said through say: when last, and how many since.
  Clock::time_point m_givingUpSaid{};
  std::uint64_t m_givingUpUnsaid = 0;
};

}  // namespace vorn::common
