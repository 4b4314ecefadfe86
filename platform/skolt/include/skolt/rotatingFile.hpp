// A log file bounded by size (vornlog, scripts/run's vorn.log): what is written goes into `path`
// until it holds `size` bytes; then the files shift, path.<files-2> to path.<files-1> (the oldest
// going), ..., path to path.1, and path begins anew. So at most `files` files are kept, path and
// path.1 to path.<files-1>, newest first, each of about `size` bytes: a file ends at a line's end,
// and a line that does not fit in what is left of one begins the next (a line longer than `size` has
// a file of its own, and a line that is still being written when the file is full ends in it).
// Begun anew (Options::anew), the files shift as at a rotation first and path is empty: a new run's
// file, the run before's lines in path.1 on; else what is written is added to path as it stands.
//
// Nothing is held back: each Write goes to the file at once (a reader that follows the file, such as
// `tail -F`, sees every line as it comes; it reads the rest of a file that shifted before it goes
// on to the new one). A write the disk refuses (full, an error of the device, the process's limit
// on a file's size) loses that text, which is counted; once a write goes through again, at a line's
// start, a line of its own says how much was lost and why:
//   "vornlog: 1234 bytes of the log were not written (No space left on device)"
// A file that cannot be made anew at a rotation (or at the start) is tried again at each write.
//
// Threads: one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
  };

  // Opens (or begins anew) the file. Throws std::invalid_argument for a size or a number of files of
  // 0, and std::system_error naming the path when the file cannot be opened.
  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the text (any piece of the stream: lines, or parts of them) to the file, rotating first
  // where a line begins that the file has no room for.
  void Write(std::string_view text);

  // The bytes lost so far (writes the disk refused, or no file to write to).
  std::uint64_t Lost() const noexcept { return m_lost; }
  // The name of the i-th file: path for 0, path.<i> otherwise.
  std::filesystem::path FileName(unsigned i) const;

 private:
  void Shift();
  bool Open(bool truncate);
  void Rotate();
  // Writes to the open file (opening it again when it is not), counting what is lost.
  void Put(std::string_view text);

  Options m_options;
  int m_fd = -1;
  std::uint64_t m_written = 0;   // the size of the file being written
  bool m_atLineStart = true;     // the last byte written (or lost) ended a line
  std::uint64_t m_lost = 0;
  std::uint64_t m_lostSaid = 0;  // of them, those a line in the file has said
  int m_lostError = 0;           // the errno of the last loss
};

}  // namespace vorn::common
