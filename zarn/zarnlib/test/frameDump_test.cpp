// One-shot frame dumps: every 16-bit value survives, a name taken by a link, a directory or another
// user's file is left alone (and what a link points to untouched), our own earlier dump is replaced;
// the peko dump writes the raw and the descrambled frame; one flag gives one dump however many
// threads race for it.
#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/cameraInput/pekoInput.hpp"

#include "cameraTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

namespace vorn_frameDump_test {
namespace {

using namespace camtest;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::zarn::WriteFrameDump;

namespace {

// Reads the file as a signed 16-bit FITS image into unsigned pixels, so values above 32767 come
// back right only when the file carries the matching offset. Dimensions go columns first.
std::vector<std::uint16_t> ReadImage(const std::string& path, std::size_t columns, std::size_t rows) {
  auto h = Fits::FitsFile(path);
  std::vector<std::uint16_t> pixels(columns * rows);
  Fits::ReadImgPriv(h, pixels.data(), pixels.size(), SHORT_IMG, TUSHORT, Fits::Dimensions{columns, rows});
  return pixels;
}

// Follows a link to its target. A file that can't be opened gives an empty string, not an error.
std::string Content(const fs::path& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates an existing file and writes through a link. The temporary stream closes at the end of
// the statement, so the text can be read back at once.
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Every value a 16-bit pixel can take, spread over a small frame.
std::vector<std::uint16_t> FullRange(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(i * 40503u);
  // The multiplier is odd, so values repeat only after 65536 pixels: i = 4 gives 162012 - 2 *
  // 65536 = 30940. The four fixed values after it, the ends of the range and both sides of the
  // signed limit, need n >= 4.
  v[0] = 0;
  v[1] = 32767;
  v[2] = 32768;
  v[3] = 65535;
  return v;
}

}  // namespace

TEST(FrameDump, PixelsAbove32767ReadBackEqual) {
  vorn::testing::TempDir dir;
  const auto pixels = FullRange(64 * 48);
  const std::string path = (dir.Path() / "frame.fits").string();
  ASSERT_TRUE(WriteFrameDump(path, pixels, 64, 48));
  EXPECT_EQ(ReadImage(path, 64, 48), pixels);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_write, fs::perms::none);
}

TEST(FrameDump, ANameTakenByAnythingButOurOwnRegularFileIsLeftAlone) {
  vorn::testing::TempDir dir;
  const auto pixels = FullRange(16 * 16);
  const fs::path target = dir.Path() / "precious";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    bool written;
  };
  const Case cases[] = {
      {"a link to an existing file", [&](const fs::path& p) { fs::create_symlink(target, p); }, false},
      {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(dir.Path() / "nothing_here", p); }, false},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a file of another user",
       [](const fs::path& p) {
         WriteText(p, "theirs");
         // Root passes permission checks, so a refusal here has to come from the file's owner, not
         // its mode.
         if (::chown(p.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown needs root");
       },
       false},
      {"our own earlier dump", [](const fs::path& p) { WriteText(p, "old dump"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(target, "keep me");
    const fs::path name = dir.Path() / "dump.fits";
    try {
      c.plant(name);
    } catch (const std::runtime_error& e) {
      // Skipping leaves "theirs" at the name, still owned by this user. The next row simply
      // overwrites it; a row planting a link or directory must come earlier.
      if (::geteuid() != 0) continue;  // another user's file can only be made by root
      FAIL() << e.what();
    }
    // symlink_status looks at the entry itself; status would report what a link points to.
    const auto before = fs::symlink_status(name).type();
    LogCapture log;
    EXPECT_EQ(WriteFrameDump(name.string(), pixels, 16, 16), c.written);
    if (c.written) {
      EXPECT_EQ(ReadImage(name.string(), 16, 16), pixels);
      EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u);
    } else {
      EXPECT_EQ(fs::symlink_status(name).type(), before) << "the planted entry is still what it was";
      EXPECT_EQ(log.Count(kWarnLevel, "Frame dump " + name.string() + " not written"), 1u) << log.Dump();
    }
    EXPECT_EQ(Content(target), "keep me") << "what a link points to is never written";
    EXPECT_FALSE(fs::exists(dir.Path() / "nothing_here"));
    // Removes a link, not its target, and frees the name for the next row.
    fs::remove_all(name);
  }
  // No private working directory is left behind.
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    // rfind from position 0 matches only at the start, so npos means the name lacks the prefix.
    EXPECT_EQ(entry.path().filename().string().rfind(".vorn_dump_", 0), std::string::npos) << entry.path();
  }
}

TEST(FrameDump, PekoDumpWritesTheRawAndTheDescrambledFrameAndSkipsAPlantedLink) {
  PekoCalibration calibration;
  // The process id keeps concurrent runs apart in the shared /tmp: process 123456 gets 3023456.
  const std::uint32_t id = 3'000'000u + static_cast<std::uint32_t>(::getpid() % 100'000);
  const std::string scrambled = fmt::format("/tmp/peko_input_1_{}_scrambled.fits", id);
  const std::string unscrambled = fmt::format("/tmp/peko_input_1_{}_unscrambled.fits", id);
  vorn::testing::TempDir dir;
  const fs::path target = dir.Path() / "precious";
  WriteText(target, "keep me");
  // Leftovers must go first, as create_symlink fails on an existing name.
  fs::remove(scrambled);
  fs::remove(unscrambled);
  fs::create_symlink(target, scrambled);

  const auto image = FullRange(kPekoImageColumns * kPekoImageRows);
  const auto raw = calibration.Scramble(image);
  const AlignedFrame<std::uint16_t> frame(raw.begin(), raw.end());
  LogCapture log;
  vorn::zarn::DumpFrameToFits(frame, vorn::defs::Camera::IMG_GP2, id);
  EXPECT_TRUE(fs::is_symlink(scrambled));
  EXPECT_EQ(Content(target), "keep me");
  EXPECT_EQ(log.Count(kWarnLevel, scrambled), 1u);
  EXPECT_EQ(ReadImage(unscrambled, 840, 816), image) << "the descrambled frame is still written";

  // With the link gone, the same call writes the raw frame too, replacing the descrambled dump of
  // the first call.
  fs::remove(scrambled);
  vorn::zarn::DumpFrameToFits(frame, vorn::defs::Camera::IMG_GP2, id);
  EXPECT_EQ(ReadImage(scrambled, 960, 816), raw);
  fs::remove(scrambled);
  fs::remove(unscrambled);

  // A frame of the wrong size throws instead of logging a warning; 783360 is the raw frame's 960 *
  // 816.
  const AlignedFrame<std::uint16_t> wrong(100);
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>(
                [&] { vorn::zarn::DumpFrameToFits(wrong, vorn::defs::Camera::IMG_GP2, id); }),
            "Fits: Provided image buffer size: 100 does not match size from provided dimensions: 783360");
}

TEST(FrameDump, OneFlagGivesOneDumpToRacingThreads) {
  vorn::zarn::OneShotFlag flag;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Of 8000 calls in all, exactly one may return true, whichever thread makes it.
      for (int k = 0; k < 1000; ++k) taken += flag.Take() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
}  // namespace vorn_frameDump_test
