#include "zarnlib/cameraInput/frameDump.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/fits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace vorn::zarn {

namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

// A directory of mode 0700 next to the dump, removed with its content when it goes.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(const fs::path& parent) {
    std::string pattern = (parent / ".vorn_dump_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    if (!m_path.empty()) fs::remove_all(m_path, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  bool Valid() const noexcept { return !m_path.empty(); }
  const fs::path& Path() const noexcept { return m_path; }

 private:
  fs::path m_path;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const noexcept { return m_fd; }
  // Closes now; the close's errno, or 0.
  int Close() noexcept {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

// Copies the whole of source into target; 0 or the errno of the failing call.
int CopyFile(int source, int target) {
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(target, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

bool Refuse(const std::string& path, const std::string& reason) {
  VORN_LOG_WARN("Frame dump {} not written: {}", path, reason);
  return false;
}

}  // namespace

bool WriteFrameDump(const std::string& path, std::span<const std::uint16_t> pixels, std::size_t columns,
                    std::size_t rows) {
  // 1. Only a regular file of our own may be replaced, and it is removed rather than written into.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      return Refuse(path, "the name is taken by something that is not a regular file of this user");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Refuse(path, "cannot remove the earlier dump: " + ErrnoText(errno));
  } else if (errno != ENOENT) {
    return Refuse(path, ErrnoText(errno));
  }

  // 2. The FITS layer writes into a directory nobody else can enter.
  const fs::path target(path);
  const PrivateDirectory work(target.has_parent_path() ? target.parent_path() : fs::path("."));
  if (!work.Valid()) return Refuse(path, "cannot make a private directory: " + ErrnoText(errno));
  const fs::path image = work.Path() / "frame.fits";
  {
    const common::Fits::Handle handle = common::Fits::FitsFileWrite(image.string(), true);
    common::Fits::WriteImgPriv(handle, pixels.data(), pixels.size(), USHORT_IMG, TUSHORT, {columns, rows});
  }

  // 3. Exclusive creation: a name that was taken in the meantime (a planted link too) is left alone.
  const FileDescriptor source(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.Get() < 0) return Refuse(path, "cannot read the written image: " + ErrnoText(errno));
  FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.Get() < 0) return Refuse(path, "cannot create the file: " + ErrnoText(errno));
  int error = CopyFile(source.Get(), out.Get());
  const int closeError = out.Close();
  if (error == 0) error = closeError;
  if (error != 0) {
    ::unlink(path.c_str());  // the file this call created, and nothing else
    return Refuse(path, "cannot write the file: " + ErrnoText(error));
  }
  return true;
}

OneShotFlag& PekoImagingDumpFlag() {
  static OneShotFlag flag;
  return flag;
}

OneShotFlag& MaranaDumpFlag() {
  static OneShotFlag flag;
  return flag;
}

OneShotFlag& PekoWfsDumpFlag() {
  static OneShotFlag flag;
  return flag;
}

}  // namespace vorn::zarn
