/*
 * Checks WindPerturbance::Read against small FITS images written into a temporary directory. Read
 * first looks at what kind of file stands at the path, then tries to open it, then checks axes,
 * columns and data type, and takes over the count and samples only after all that. The tests
 * follow the same stages: a good file, wrong layouts, unreadable files and paths that are not
 * regular files.
 */
#include "vorn/pfs/windPerturbance.hpp"

#include "spdlogCapture.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <vector>

namespace vorn_windPerturbance_test {
namespace {

namespace {

using vorn::common::Fits;
using vorn::pfs::WindPerturbance;
using vorn::pfs::testing::SpdlogCapture;
using vorn::testing::TempDir;
using vorn::testing::ThrownText;

std::vector<float> Samples(std::size_t values) {
  std::vector<float> v(values);
  // Steps of 0.25 from -3.0 are exact in a float at these sizes and all differ, so samples can be
  // compared with == and a shifted or swapped value shows.
  for (std::size_t i = 0; i < values; ++i) v[i] = 0.25f * static_cast<float>(i) - 3.0f;
  return v;
}

std::string WriteFloatImage(const TempDir& dir, const std::string& name, const Fits::Dimensions& dims) {
  std::size_t n = 1;
  for (const auto d : dims) n *= d;
  const auto values = Samples(n);
  const auto path = (dir.Path() / name).string();
  // The handle goes out of scope on return, before a caller opens the path for reading.
  const auto handle = Fits::FitsFileWrite(path, true);
  Fits::WriteImgPriv(handle, values.data(), values.size(), FLOAT_IMG, TFLOAT, dims);
  return path;
}

TEST(WindPerturbance, ReadsTwoValuesPerSample) {
  TempDir dir;
  // The first dimension is the number of columns, which has to be 2; the second is the number of
  // samples. m_count is thus 500 while m_data holds 1000 values.
  const auto path = WriteFloatImage(dir, "wind.fits", {2, 500});
  SpdlogCapture log;
  WindPerturbance wind;
  EXPECT_FALSE(wind.m_loaded);
  wind.Read(path);
  EXPECT_TRUE(wind.m_loaded);
  EXPECT_EQ(wind.m_count, 500);
  const auto want = Samples(1000);
  ASSERT_EQ(wind.m_data.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(wind.m_data[i], want[i]) << i;
  EXPECT_TRUE(log.Has("debug Read wind perturbance file, number of elements = 500"));
  EXPECT_NE(wind.m_fits, nullptr);

  // A second file replaces the first.
  wind.Read(WriteFloatImage(dir, "short.fits", {2, 3}));
  EXPECT_EQ(wind.m_count, 3);
  EXPECT_EQ(wind.m_data.size(), 6u);
}

TEST(WindPerturbance, RefusesOtherLayoutsAndKeepsTheSamplesItHas) {
  TempDir dir;
  const auto good = WriteFloatImage(dir, "wind.fits", {2, 10});
  const auto short_image_path = (dir.Path() / "short16.fits").string();
  {
    // The shape {2, 10} is a valid one, so this file passes the axis and column checks and is
    // refused for its data type alone.
    const std::vector<std::uint16_t> values(20, 7);
    const auto handle = Fits::FitsFileWrite(short_image_path, true);
    Fits::WriteImgPriv(handle, values.data(), values.size(), SHORT_IMG, TUSHORT, {2, 10});
  }
  struct Case { const char* name; std::string path; const char* want; };
  const Case cases[] = {
      {"three columns", WriteFloatImage(dir, "three.fits", {3, 10}), "Unsupported number of columns"},
      {"one axis", WriteFloatImage(dir, "line.fits", {20}), "Unsupported number of axes"},
      {"three axes", WriteFloatImage(dir, "cube.fits", {2, 10, 2}), "Unsupported number of axes"},
      {"16-bit integers", short_image_path, "Wrong data type, expected FLOAT_IMG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindPerturbance wind;
    wind.Read(good);
    // Holding this pointer keeps the first file object alive, so its address cannot be reused and
    // the inequality below really means another object.
    const auto loaded_file = wind.m_fits;
    // Read replaces m_fits before it checks the layout, but the count and samples only after
    // reading, so these still describe the good file.
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { wind.Read(c.path); }), c.want);
    EXPECT_NE(wind.m_fits, loaded_file);  // the refused file stays open
    EXPECT_EQ(wind.m_count, 10);
    EXPECT_EQ(wind.m_data.size(), 20u);
    EXPECT_TRUE(wind.m_loaded);
  }
}

TEST(WindPerturbance, FilesThatCannotBeReadAreRuntimeErrors) {
  TempDir dir;
  const auto missing = (dir.Path() / "missing.fits").string();
  const auto text_file = (dir.Path() / "notes.txt").string();
  std::ofstream(text_file) << "not a FITS file\n";
  WindPerturbance wind;
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { wind.Read(missing); }), "Unable to open file <" + missing + ">");
  // A text file opens normally and fails only in the FITS library, whose exception Read turns into
  // a runtime_error. Only the start of the message is compared, as the rest is the library's own
  // wording.
  const auto text = ThrownText<std::runtime_error>([&] { wind.Read(text_file); });
  EXPECT_EQ(text.rfind("Unable to read file <" + text_file + ">: ", 0), 0u) << text;
  EXPECT_FALSE(wind.m_loaded);
}

// A FIFO, or a directory, where the file should be is refused before anything opens it: an open of
// a FIFO for reading waits for a writer for good.
TEST(WindPerturbance, WhatIsNotARegularFileIsRefusedWithoutWaitingOnIt) {
  TempDir dir;
  const auto fifo = dir.Path() / "wind.fits";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  WindPerturbance wind;
  std::string text;
  ASSERT_TRUE(vorn::testing::ReturnsBesideFifo(
      fifo, [&] { text = ThrownText<std::runtime_error>([&] { wind.Read(fifo.string()); }); }, std::chrono::seconds(10)))
      << "Read waited on the FIFO";
  EXPECT_EQ(text, "Unable to open file <" + fifo.string() + ">: a FIFO (named pipe), where a regular file was expected");
  // On Linux a directory can be opened for reading, so it is the check of the file type that gives
  // this message.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { wind.Read(dir.Path().string()); }),
            "Unable to open file <" + dir.Path().string() + ">: a directory, where a regular file was expected");
  EXPECT_FALSE(wind.m_loaded);
}

}  // namespace

}  // namespace
}  // namespace vorn_windPerturbance_test
