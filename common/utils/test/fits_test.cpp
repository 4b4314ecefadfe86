/*
 * The tests write FITS images and tables through Fits into a temporary directory, open them again
 * and compare values, dimensions, checksums and exact error texts. Handles govern the order of
 * steps: a writing handle sits in its own scope or in a helper, so that it is gone before the file
 * is opened for reading. Failing calls are wrapped in lambdas, run through one helper that turns
 * the exception into a type name and a text, and compared with a table of cases. Damaged files
 * come from a separate writer that bypasses Fits and cfitsio, because their headers must
 * contradict their data.
 */
#include "vorn/common/fits.hpp"

#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace vorn_fits_test {
namespace {

using vorn::common::Fits;
namespace fs = std::filesystem;

namespace {

// Gives n values that rise by one from start, beginning again after 30000 of them.
// Ramp<float>(5000, -12.25f) runs from -12.25 to 4986.75, so a shifted or swapped pixel shows up
// in a comparison.
template <class T>
std::vector<T> Ramp(std::size_t n, T start = T{}) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(start + static_cast<T>(i % 30000));
  return v;
}

// Replaces whatever is at path. The product of dims must equal data.size(), or WriteImgPriv
// throws. The handle is local, so it is released on return and callers can open the file for
// reading straight away.
template <class T>
void WriteImage(const fs::path& path, const std::vector<T>& data, const Fits::Dimensions& dims,
                int bitpix = Fits::Types<T>::kImage) {
  auto h = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(h, data.data(), data.size(), bitpix, Fits::Types<T>::kData, dims);
}

// Runs f and returns the exception's dynamic type name and text; fails the test when f returns.
struct Caught {
  std::string type;
  std::string text;
};
// The text is copied into a string because what() belongs to the exception, which ends with its
// handler. out_of_range and invalid_argument are logic errors and unrelated to runtime_error, so
// each handler catches its own kind. An exception of another kind passes through to gtest, which
// reports the test as failed.
Caught CatchFrom(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::out_of_range& e) {
    return {"out_of_range", e.what()};
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  } catch (const std::runtime_error& e) {
    return {"runtime_error", e.what()};
  }
  // Reached only when f returned normally. The empty result also fails the caller's comparisons,
  // so the trace shows which case it was.
  ADD_FAILURE() << "no exception";
  return {};
}

}  // namespace

TEST(Fits, ImagesWrittenAndReadBackAreEqual) {
  vorn::testing::TempDir tmp;
  const Fits::Dimensions dims{100, 50};

  // A quarter step and these small magnitudes are exact in float, so the comparison after reading
  // can be for equality.
  const auto floats = Ramp<float>(5000, -12.25f);
  WriteImage(tmp.Path() / "f.fits", floats, dims);
  const auto doubles = Ramp<double>(5000, 1e-3);
  WriteImage(tmp.Path() / "d.fits", doubles, dims);
  const auto words = Ramp<unsigned short>(5000, 7);  // frame dumps: SHORT_IMG with TUSHORT
  WriteImage(tmp.Path() / "u16.fits", words, dims);
  // The values run from 100000 to 104999, all above 65535, so that the narrowing reads below have
  // to drop high bits.
  const auto ints = Ramp<unsigned int>(5000, 100000);
  WriteImage(tmp.Path() / "u32.fits", ints, dims);

  {
    auto h = Fits::FitsFile((tmp.Path() / "f.fits").string());
    const auto [got_dims, bitpix] = Fits::ReadImgParams(h);
    EXPECT_EQ(got_dims, dims);
    EXPECT_EQ(bitpix, FLOAT_IMG);
    std::vector<float> back(5000);
    Fits::ReadImgPriv(h, back.data(), back.size(), FLOAT_IMG, TFLOAT, dims);
    EXPECT_EQ(back, floats);
  }
  {
    auto h = Fits::FitsFile((tmp.Path() / "d.fits").string());
    std::vector<double> back(5000);
    Fits::ReadImgPriv(h, back.data(), back.size(), DOUBLE_IMG, TDOUBLE);
    EXPECT_EQ(back, doubles);
    // A double image read as float through the fallback.
    const auto as_float = Fits::ReadImg<float, double>(h, dims);
    ASSERT_EQ(as_float.size(), 5000u);
    // 0.001 + i is generally not exact in float, so the original is rounded the same way before
    // comparing: the read has to give the nearest float, not the double.
    for (std::size_t i = 0; i < as_float.size(); ++i) ASSERT_EQ(as_float[i], static_cast<float>(doubles[i])) << i;
  }
  {
    auto h = Fits::FitsFile((tmp.Path() / "f.fits").string());
    // No dimensions are passed here, so the size of the result comes from the file. The first type
    // already matches and the double fallback is not needed.
    EXPECT_EQ((Fits::ReadImg<float, double>(h)), floats);
  }
  {
    auto h = Fits::FitsFile((tmp.Path() / "u16.fits").string());
    std::vector<unsigned short> back(5000);
    Fits::ReadImgPriv(h, back.data(), back.size(), SHORT_IMG, TUSHORT, dims);
    EXPECT_EQ(back, words);
  }
  {
    // 32-bit integer images narrowed into 16-bit buffers, as unsigned int and as long.
    auto h = Fits::FitsFile((tmp.Path() / "u32.fits").string());
    // The vectors must have their full size before the call, because the read fills memory that
    // the caller provides and does not grow it.
    std::vector<unsigned short> via_uint(5000), via_long(5000);
    std::string errors;
    EXPECT_TRUE((Fits::ReadImgPriv<unsigned short, unsigned int>(errors, h, via_uint.size(), via_uint.data(), dims)));
    EXPECT_TRUE((Fits::ReadImgPriv<unsigned short, long>(errors, h, via_long.size(), via_long.data())));
    // A read adds to this string only when it fails, so after two successes it is still empty.
    EXPECT_EQ(errors, "");
    for (std::size_t i = 0; i < 5000; ++i) {
      // Narrowing keeps the low 16 bits: the first pixel, 100000, becomes 100000 - 65536 = 34464.
      ASSERT_EQ(via_uint[i], static_cast<unsigned short>(ints[i])) << i;
      ASSERT_EQ(via_long[i], static_cast<unsigned short>(ints[i])) << i;
    }
  }
}

TEST(Fits, SlicesOfACube) {
  vorn::testing::TempDir tmp;
  // 60 values, 0 to 59. The first axis varies fastest, so a plane of the third axis is 4 * 3 = 12
  // neighbouring values.
  const auto cube = Ramp<float>(4 * 3 * 5);
  WriteImage(tmp.Path() / "cube.fits", cube, {4, 3, 5});
  auto h = Fits::FitsFile((tmp.Path() / "cube.fits").string());
  for (std::size_t slice = 0; slice < 5; ++slice) {
    SCOPED_TRACE(slice);
    std::vector<float> plane(12);
    Fits::ReadImgSlicePriv(h, plane.data(), plane.size(), FLOAT_IMG, TFLOAT, slice);
    // Slice indexes start at 0: slice 2 must hold the values 24 to 35. All five planes are read
    // through one handle, so a read must not depend on where the previous one stopped.
    EXPECT_EQ(plane, std::vector<float>(cube.begin() + 12 * slice, cube.begin() + 12 * (slice + 1)));
  }
}

TEST(Fits, WrittenFilesCarryAValidChecksum) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "sum.fits").string();
  WriteImage(tmp.Path() / "sum.fits", Ramp<float>(64), {8, 8});
  auto h = Fits::FitsFile(path);
  int data_ok = 0;
  int hdu_ok = 0;
  int status = 0;
  // cfitsio reports 1 for a matching sum, 0 when the keyword is absent and -1 for a mismatch.
  // Expecting 1 therefore also proves that the keywords were written.
  ffvcks(h->file, &data_ok, &hdu_ok, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(data_ok, 1);
  EXPECT_EQ(hdu_ok, 1);
}

// Files written by several threads at once (cameras' frame dumps) each carry a valid checksum; the
// thread sanitizer's run checks that their writers share nothing unguarded (cfitsio's date of the
// checksum comes from gmtime's one buffer).
TEST(Fits, FilesWrittenByThreadsAtOnceEachCarryAValidChecksum) {
  vorn::testing::TempDir tmp;
  constexpr int kThreads = 4, kFiles = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference, which holds because the threads are joined before tmp goes out of
    // scope.
    writers.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        // The thread number is the start of the ramp, so files of different threads have different
        // contents and therefore different data sums. 16 x 16 matches the 256 values.
        WriteImage(tmp.Path() / fmt::format("dump_{}_{}.fits", t, f), Ramp<std::uint16_t>(256, static_cast<std::uint16_t>(t)),
                   {16, 16});
      }
    });
  }
  // All writers must have finished before the first file is opened for checking, otherwise a
  // half-written file could be read.
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      SCOPED_TRACE(fmt::format("dump_{}_{}.fits", t, f));
      auto h = Fits::FitsFile((tmp.Path() / fmt::format("dump_{}_{}.fits", t, f)).string());
      int data_ok = 0, hdu_ok = 0, status = 0;
      ffvcks(h->file, &data_ok, &hdu_ok, &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(data_ok, 1);
      EXPECT_EQ(hdu_ok, 1);
    }
  }
}

TEST(Fits, WriteOpenReplacesWithOverwriteAndAppendsWithout) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "deep/er/file.fits").string();

  // A missing file (and its directories) is created without overwrite too.
  {
    // overwrite is false and neither the file nor deep/er exists. The scope ends with the image
    // written, and the handle must be gone before the next open.
    auto h = Fits::FitsFileWrite(path, false);
    const auto px = Ramp<float>(6);
    Fits::WriteImgPriv(h, px.data(), px.size(), FLOAT_IMG, TFLOAT, {3, 2});
  }
  ASSERT_TRUE(fs::exists(path));

  // Without overwrite the image stays and a table is added behind it.
  {
    auto h = Fits::FitsFileWrite(path, false, std::string("ROIS"));
    // The open succeeds although the extension is missing. A type of -1 marks a handle that has a
    // table name but no table yet, which WriteTable then creates.
    EXPECT_EQ(h->hdu_type, -1) << "no table of that name yet";
    Fits::WriteTable(h, {{"x", "1D"}});
    const std::vector<double> x{1.5, 2.5};
    // The last argument is the first row to write, counted from 1.
    Fits::WriteColumnPriv(h, x.data(), x.size(), TDOUBLE, "x", 1);
  }
  {
    // Image and table are read through two handles that are open on the same file together, each
    // at its own HDU.
    auto image = Fits::FitsFile(path);
    EXPECT_EQ((Fits::ReadImg<float, double>(image)), Ramp<float>(6));
    auto table = Fits::FitsFile(path, std::string("ROIS"));
    EXPECT_EQ(Fits::ReadColumnOrThrow<double>(table, "x"), (std::vector<double>{1.5, 2.5}));
  }
  // Reopening without overwrite finds the existing table.
  {
    auto h = Fits::FitsFileWrite(path, false, std::string("ROIS"));
    EXPECT_EQ(h->hdu_type, BINARY_TBL);
    const std::vector<double> more{3.5};
    // Rows 1 and 2 are filled, so starting at row 3 extends the column. Starting at 1 would
    // replace 1.5 instead.
    Fits::WriteColumnPriv(h, more.data(), more.size(), TDOUBLE, "x", 3);
  }
  {
    auto table = Fits::FitsFile(path, std::string("ROIS"));
    EXPECT_EQ(Fits::ReadColumnOrThrow<double>(table, "x"), (std::vector<double>{1.5, 2.5, 3.5}));
  }
  // With overwrite the file is new: no table any more, a null primary array.
  {
    // Opening alone is enough to drop the old contents: nothing is written through this handle,
    // and the file still has to be readable afterwards.
    auto h = Fits::FitsFileWrite(path, true);
  }
  {
    auto h = Fits::FitsFile(path);
    // A null primary array has no axes, so its dimensions are an empty list rather than a list of
    // zeros.
    EXPECT_EQ(Fits::ReadImgParams(h).first, Fits::Dimensions{});
    EXPECT_THROW(Fits::FitsFile(path, std::string("ROIS")), std::runtime_error);
  }
}

TEST(Fits, ImageErrorsCarryTheirExactTexts) {
  vorn::testing::TempDir tmp;
  const auto f100x50 = (tmp.Path() / "f100x50.fits").string();
  WriteImage(f100x50, Ramp<float>(5000), {100, 50});
  const auto f50x100 = (tmp.Path() / "f50x100.fits").string();
  WriteImage(f50x100, Ramp<float>(5000), {50, 100});
  const auto s16 = (tmp.Path() / "s16.fits").string();
  // A 16-bit image matches neither float nor double, which makes both attempts of ReadImg fail
  // further down.
  WriteImage(s16, Ramp<unsigned short>(6), {3, 2});
  const auto cube = (tmp.Path() / "cube.fits").string();
  WriteImage(cube, Ramp<float>(24), {4, 3, 2});
  const auto table = (tmp.Path() / "table.fits").string();
  {
    auto h = Fits::FitsFileWrite(table, true, std::string("T"));
    Fits::WriteTable(h, {{"a", "1D"}});
  }

  // Both buffers hold 10000 values, twice the largest image here, so a size complaint can come
  // only from a case that passes a smaller count.
  std::vector<double> buffer(10000);
  std::vector<float> fbuffer(10000);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string type;
    std::string text;
  };
  // Each call opens its own handle as a temporary, which lasts until the end of the full
  // expression, so no case sees the state of another. The texts are compared in full. The image
  // types appear in them as BITPIX values, -32 for float and -64 for double.
  const Case cases[] = {
      {"wrong image type",
       [&] { Fits::ReadImgPriv(Fits::FitsFile(f100x50), buffer.data(), buffer.size(), DOUBLE_IMG, TDOUBLE); },
       "invalid_argument", "Fits: File has wrong image type, expected: -64 , acctual: -32"},
      {"buffer too small",
       [&] { Fits::ReadImgPriv(Fits::FitsFile(f100x50), fbuffer.data(), 4999, FLOAT_IMG, TFLOAT); },
       "invalid_argument", "Fits: Provided buffer is too small, expected at least: 5000 , acctual: 4999"},
      {"type is checked before the buffer",
       [&] { Fits::ReadImgPriv(Fits::FitsFile(f100x50), fbuffer.data(), 1, DOUBLE_IMG, TDOUBLE); },
       "invalid_argument", "Fits: File has wrong image type, expected: -64 , acctual: -32"},
      {"number of dimensions",
       [&] {
         // 100 x 50 x 1 holds as many pixels as the file, so a check of the total alone would let
         // it through. The number of axes is compared first.
         Fits::ReadImgPriv(Fits::FitsFile(f100x50), fbuffer.data(), fbuffer.size(), FLOAT_IMG, TFLOAT,
                           Fits::Dimensions{100, 50, 1});
       },
       "runtime_error", "Fits: Image dimansions do not match, expected: 3 dimensions, actual: 2 dimensions"},
      {"size of a dimension",
       [&] {
         // Again the total agrees, 5000 either way, but the axes are swapped. The message names
         // the first axis that differs, counted from 0.
         Fits::ReadImgPriv(Fits::FitsFile(f50x100), fbuffer.data(), fbuffer.size(), FLOAT_IMG, TFLOAT,
                           Fits::Dimensions{100, 50});
       },
       "runtime_error", "Fits: Image size does not match for the 0th dimension, expected: 100, acctual: 50"},
      {"slice of a 2-D image",
       [&] { Fits::ReadImgSlicePriv(Fits::FitsFile(f100x50), fbuffer.data(), fbuffer.size(), FLOAT_IMG, TFLOAT, 0); },
       "invalid_argument", "Fits: Expected a 3D image"},
      {"slice index equal to the third axis",
       [&] { Fits::ReadImgSlicePriv(Fits::FitsFile(cube), fbuffer.data(), fbuffer.size(), FLOAT_IMG, TFLOAT, 2); },
       "out_of_range", "Fits: Slice index is outside the third dimension"},
      {"slice buffer too small",
       [&] { Fits::ReadImgSlicePriv(Fits::FitsFile(cube), fbuffer.data(), 11, FLOAT_IMG, TFLOAT, 1); },
       "invalid_argument", "Fits: Provided buffer is too small, expected at least: 12 , acctual: 11"},
      {"slice of the wrong type",
       [&] { Fits::ReadImgSlicePriv(Fits::FitsFile(cube), buffer.data(), buffer.size(), DOUBLE_IMG, TDOUBLE, 0); },
       "invalid_argument", "Fits: File has wrong image type, expected: -64 , acctual: -32"},
      {"float with double fallback on a 16-bit image", [&] { (void)Fits::ReadImg<float, double>(Fits::FitsFile(s16)); },
       "runtime_error",
       ", Fits: File has wrong image type, expected: -32 , acctual: 16"
       ", Fits: File has wrong image type, expected: -64 , acctual: 16"},
      {"image parameters of a table", [&] { (void)Fits::ReadImgParams(Fits::FitsFile(table, std::string("T"))); },
       "runtime_error", "Fits: Handle opened for an exttension HDU"},
      {"missing header key",
       [&] {
         // The key is absent from the header, so the message must repeat the name that was asked
         // for.
         double v = 0;
         Fits::ReadImgHeaderPriv(Fits::FitsFile(f100x50), &v, TDOUBLE, "NOSUCHKY");
       },
       "runtime_error", "Fits: Error getting the header key: NOSUCHKY"},
      {"write size against dimensions",
       [&] {
         // 3 x 2 needs 6 values and 5 are given. The refusal protects the caller's memory, since
         // the write would otherwise read past the end of the vector.
         const std::vector<float> five(5);
         Fits::WriteImgPriv(Fits::FitsFileWrite((tmp.Path() / "w.fits").string(), true), five.data(), five.size(),
                            FLOAT_IMG, TFLOAT, {3, 2});
       },
       "invalid_argument", "Fits: Provided image buffer size: 5 does not match size from provided dimensions: 6"},
      {"write through a read-only handle",
       [&] {
         // The size fits the dimensions here, so the only reason left for a refusal is the way the
         // handle was opened.
         const std::vector<float> six(6);
         Fits::WriteImgPriv(Fits::FitsFile(f100x50), six.data(), six.size(), FLOAT_IMG, TFLOAT, {3, 2});
       },
       "runtime_error", "Fits: Handle opened for reading only"},
      {"write an image through a table handle",
       [&] {
         const std::vector<float> six(6);
         // The third argument makes this a table handle even though the file is new and holds no
         // table yet.
         Fits::WriteImgPriv(Fits::FitsFileWrite((tmp.Path() / "w2.fits").string(), true, std::string("T")), six.data(),
                            six.size(), FLOAT_IMG, TFLOAT, {3, 2});
       },
       "runtime_error", "Fits: Handle opened for extension table HDU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto caught = CatchFrom(c.call);
    EXPECT_EQ(caught.type, c.type);
    EXPECT_EQ(caught.text, c.text);
  }
}

TEST(Fits, OpenFailuresNameThePathAndCfitsioReason) {
  vorn::testing::TempDir tmp;
  const auto missing = (tmp.Path() / "missing.fits").string();
  // The text is kept in c1 and compared again at the end of this test, after other opens have
  // failed in between.
  const auto c1 = CatchFrom([&] { (void)Fits::FitsFile(missing); });
  EXPECT_EQ(c1.type, "runtime_error");
  const std::string prefix = "Fits: Could not open " + missing + ", details: could not open the named file, ";
  // Only the beginning is compared, because what follows is cfitsio's own wording.
  EXPECT_EQ(c1.text.substr(0, prefix.size()), prefix) << c1.text;
  // The first and the last position of the path differ only if the path occurs at least twice,
  // once from Fits and once from cfitsio.
  EXPECT_NE(c1.text.find(missing), c1.text.rfind(missing)) << "cfitsio's own message names the file too: " << c1.text;

  // The extension is part of the name cfitsio opens, the message keeps the plain path.
  const auto image = (tmp.Path() / "image.fits").string();
  WriteImage(image, Ramp<float>(4), {2, 2});
  const auto c2 = CatchFrom([&] { (void)Fits::FitsFile(image, std::string("NOPE")); });
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(c2.text.rfind("Fits: Could not open " + image + ", details: ", 0), 0u) << c2.text;

  // A file below a plain file cannot be created.
  const auto blocked = (tmp.Path() / "image.fits/inner.fits").string();
  // image.fits is a file, so it cannot serve as the directory of inner.fits, and overwriting does
  // not permit removing it to make room.
  const auto c3 = CatchFrom([&] { (void)Fits::FitsFileWrite(blocked, true); });
  EXPECT_EQ(c3.text.rfind("Fits: Could not open/create " + blocked + ", details: ", 0), 0u) << c3.text;

  // Errors of one call do not leak into the details of the next one.
  const auto c4 = CatchFrom([&] { (void)Fits::FitsFile(missing); });
  EXPECT_EQ(c4.text, c1.text);
}

// A FIFO would hold the open up for good (a bug shows as a failure after the bound, not a hang); a
// directory or a device is no file to read, and is not replaced either.
TEST(Fits, WhatIsNotARegularFileIsRefusedBeforeAnythingOpensIt) {
  vorn::testing::TempDir tmp;
  const auto fifo = tmp.Path() / "fifo.fits";
  // errno is turned into text at once, while it still belongs to mkfifo.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const auto directory = tmp.Path() / "directory.fits";
  fs::create_directory(directory);
  const auto link = tmp.Path() / "link.fits";  // a link counts as what it names
  // The messages for this name must show the link's own path but describe the FIFO behind it, so
  // the check has to follow links.
  fs::create_symlink(fifo, link);
  const std::string expected = ", where a regular file was expected";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  // Reading, appending and overwriting are all tried, because each has to look at the file's kind
  // before it opens anything. For a read at an extension the message still shows the plain path,
  // without the extension name.
  const Case cases[] = {
      {"a FIFO read", [&] { (void)Fits::FitsFile(fifo.string()); },
       "Fits: Could not open " + fifo.string() + ", details: a FIFO (named pipe)" + expected},
      {"a FIFO read at an extension", [&] { (void)Fits::FitsFile(fifo.string(), std::string("rois")); },
       "Fits: Could not open " + fifo.string() + ", details: a FIFO (named pipe)" + expected},
      {"a link to a FIFO read", [&] { (void)Fits::FitsFile(link.string()); },
       "Fits: Could not open " + link.string() + ", details: a FIFO (named pipe)" + expected},
      {"a FIFO appended to", [&] { (void)Fits::FitsFileWrite(fifo.string(), false, std::string("rois")); },
       "Fits: Could not open/create " + fifo.string() + ", details: a FIFO (named pipe)" + expected},
      {"a FIFO overwritten", [&] { (void)Fits::FitsFileWrite(fifo.string(), true); },
       "Fits: Could not open/create " + fifo.string() + ", details: a FIFO (named pipe)" + expected},
      {"a directory read", [&] { (void)Fits::FitsFile(directory.string()); },
       "Fits: Could not open " + directory.string() + ", details: a directory" + expected},
      {"an empty directory overwritten", [&] { (void)Fits::FitsFileWrite(directory.string(), true); },
       "Fits: Could not open/create " + directory.string() + ", details: a directory" + expected},
      {"a character device read", [&] { (void)Fits::FitsFile("/dev/null"); },
       "Fits: Could not open /dev/null, details: a character device" + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Caught caught;
    // The call runs under a bound of 10 seconds and leaves its result in caught. When the bound is
    // exceeded, ASSERT ends the test here, before caught is looked at.
    ASSERT_TRUE(vorn::testing::ReturnsBesideFifo(fifo, [&] { caught = CatchFrom(c.call); }, std::chrono::seconds(10)))
        << "the call still waited after 10 s: it opened the FIFO " << fifo;
    EXPECT_EQ(caught.type, "runtime_error");
    EXPECT_EQ(caught.text, c.text);
  }
  // The error text alone would not show whether an overwriting call had removed the old entry
  // first, so the kinds are checked again after all cases.
  EXPECT_TRUE(fs::is_fifo(fifo)) << "replaced";
  EXPECT_TRUE(fs::is_directory(directory)) << "replaced";
}

TEST(Fits, NarrowingReadCollectsItsFailures) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "f.fits").string();
  WriteImage(path, Ramp<float>(6), {3, 2});
  auto h = Fits::FitsFile(path);
  // Filled with 9, a value the ramp 0 to 5 does not contain, so that any pixel written in spite of
  // the failure is noticed.
  std::vector<unsigned short> out(6, 9);
  std::string errors;
  EXPECT_FALSE((Fits::ReadImgPriv<unsigned short, unsigned int>(errors, h, out.size(), out.data())));
  EXPECT_FALSE((Fits::ReadImgPriv<unsigned short, long>(errors, h, out.size(), out.data())));
  // Both failures are in the one string, each with its leading comma: a call appends and does not
  // clear. Both source types ask for a 32-bit integer image, hence 32 twice.
  EXPECT_EQ(errors,
            ", Fits: File has wrong image type, expected: 32 , acctual: -32"
            ", Fits: File has wrong image type, expected: 32 , acctual: -32");
  EXPECT_EQ(out, std::vector<unsigned short>(6, 9)) << "buffer untouched";

  const auto ints = (tmp.Path() / "i.fits").string();
  WriteImage(ints, Ramp<unsigned int>(6), {3, 2});
  auto hi = Fits::FitsFile(ints);
  // Cleared by hand, because the two messages above would otherwise stand before the next one.
  errors.clear();
  // The type matches now, so the size check is reached: 5 elements are offered for 6 pixels. The
  // count passed decides, not the real length of out.
  EXPECT_FALSE((Fits::ReadImgPriv<unsigned short, unsigned int>(errors, hi, 5, out.data())));
  EXPECT_EQ(errors, ", Fits: Provided buffer is too small, expected at least: 6 , acctual: 5");
}

TEST(Fits, HeaderKeys) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "k.fits").string();
  {
    auto h = Fits::FitsFileWrite(path, true);
    const std::vector<float> px(4);
    Fits::WriteImgPriv(h, px.data(), px.size(), FLOAT_IMG, TFLOAT, {2, 2});
    int status = 0;
    double exposure = 0.125;
    // Written with cfitsio directly and only after the image, because the header has to exist
    // before a key can be added to it. cfitsio does nothing when status is already nonzero, so it
    // must start at 0.
    ffpky(h->file, TDOUBLE, "EXPTIME", &exposure, "seconds", &status);
    ASSERT_EQ(status, 0);
  }
  auto h = Fits::FitsFile(path);
  // Starts at a value other than the stored one, so a read that leaves the variable alone fails
  // the test. 0.125 is exact in binary and can be compared for equality.
  double exposure = 0;
  Fits::ReadImgHeaderPriv(h, &exposure, TDOUBLE, "EXPTIME");
  EXPECT_EQ(exposure, 0.125);
  // The type code tells the reader how many bytes to store, so TLONG needs a long here, and
  // TDOUBLE above a double.
  long naxis1 = 0;
  Fits::ReadImgHeaderPriv(h, &naxis1, TLONG, "NAXIS1");
  EXPECT_EQ(naxis1, 2);
}

TEST(Fits, TablesKeepAtMost64ColumnsAndRoundTrip) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "t.fits").string();
  {
    auto h = Fits::FitsFileWrite(path, true, std::string("REGIONS"));
    std::vector<std::pair<std::string, std::string>> columns;
    // 70 columns are asked for, six more than are kept. WriteTable does not throw for the surplus.
    for (int i = 0; i < 70; ++i) columns.emplace_back("c" + std::to_string(i), "1D");
    // 1U is one unsigned 16-bit value per row and 1D one double. Only these two columns get data,
    // and the others exist to reach the limit.
    columns[0] = {"x_min", "1U"};
    columns[1] = {"ref_x", "1D"};
    Fits::WriteTable(h, columns);
    // 40000 and 65535 do not fit a signed 16-bit value. FITS stores such columns as signed numbers
    // with an offset of 32768, so they show whether the offset is applied in both directions.
    const std::vector<unsigned short> x_min{3, 40000, 65535};
    const std::vector<double> ref_x{1.5, -2.25, 1e6};
    // 16-bit unsigned values go through the column's own number.
    Fits::WriteColumnPriv(h, x_min.data(), x_min.size(), TUSHORT, 1, 1);
    Fits::WriteColumnPriv(h, ref_x.data(), ref_x.size(), TDOUBLE, "ref_x", 1);
  }
  auto h = Fits::FitsFile(path, std::string("REGIONS"));
  const auto all = Fits::ReadTableParams(h);
  // The pair of sizes is columns, then rows: 64 of the 70 columns and the 3 rows written.
  EXPECT_EQ(all.first, (std::vector<std::size_t>{64, 3}));
  ASSERT_EQ(all.second.size(), 64u);
  // The list counts from 0 but cfitsio numbers columns from 1, so entry 1 carries the number 2.
  EXPECT_EQ(all.second[1], (Fits::ColumnInfo{"ref_x", 2, TDOUBLE}));
  // The last entry is c63, so the columns kept are the first 64 in the order given, and c64 to c69
  // are dropped.
  EXPECT_EQ(all.second[63].name, "c63");
  const auto one = Fits::ReadTableParams(h, std::string("ref_x"));
  EXPECT_EQ(one.first, (std::vector<std::size_t>{1, 3}));
  // An unknown name is no error here: the result has 0 columns and still reports the table's 3
  // rows. cfitsio can match names without regard to case, so an exact match is a rule of Fits
  // itself.
  EXPECT_EQ(Fits::ReadTableParams(h, std::string("REF_X")).first, (std::vector<std::size_t>{0, 3}))
      << "names match exactly";

  EXPECT_EQ(Fits::ReadColumnOrThrow<double>(h, "ref_x"), (std::vector<double>{1.5, -2.25, 1e6}));
  // The TUSHORT column comes back unsigned, values above 32767 included.
  EXPECT_EQ(Fits::ReadColumnOrThrow<unsigned short>(h, "x_min"), (std::vector<unsigned short>{3, 40000, 65535}));
}

TEST(Fits, TableErrorsCarryTheirExactTexts) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "t.fits").string();
  {
    auto h = Fits::FitsFileWrite(path, true, std::string("T"));
    // The 32-bit integer column is there for the type mismatch case and is never written. Its
    // place as the first column gives index 1 in the expected text.
    Fits::WriteTable(h, {{"count", "1J"}, {"value", "1D"}, {"holes", "1D"}});
    // cfitsio treats a NaN in a floating-point column as an undefined entry, so one of them in the
    // middle must make the read of the whole column fail.
    const std::vector<double> holes{1.0, std::numeric_limits<double>::quiet_NaN(), 3.0};
    Fits::WriteColumnPriv(h, holes.data(), holes.size(), TDOUBLE, "holes", 1);
    const std::vector<double> values{1.0, 2.0, 3.0};
    Fits::WriteColumnPriv(h, values.data(), values.size(), TDOUBLE, "value", 1);
  }
  const auto image = (tmp.Path() / "image.fits").string();
  WriteImage(image, Ramp<float>(4), {2, 2});
  std::vector<double> buffer(16);
  const std::vector<double> data{1.0};
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string type;
    std::string text;
  };
  // The writing cases open with overwrite false, so the table stays for the cases after them, and
  // they are refused before anything is stored. In the type mismatch, 82 is cfitsio's code for
  // double and 41 its code for a 32-bit integer.
  const Case cases[] = {
      {"read: no such column",
       [&] { Fits::ReadColumnPriv(Fits::FitsFile(path, std::string("T")), buffer.data(), buffer.size(), TDOUBLE, "nope"); },
       "invalid_argument", "Fits: Column \"nope\" not foud"},
      {"write: no such column",
       [&] { Fits::WriteColumnPriv(Fits::FitsFileWrite(path, false, std::string("T")), data.data(), 1, TDOUBLE, "nope", 1); },
       "invalid_argument", "Fits: Column \"nope\" not found"},
      {"read vector: misconfigured column",
       [&] { (void)Fits::ReadColumnOrThrow<double>(Fits::FitsFile(path, std::string("T")), "nope"); }, "runtime_error",
       "ReadColumnOrThrow: misconfigured column: nope"},
      {"write: data type mismatch",
       [&] { Fits::WriteColumnPriv(Fits::FitsFileWrite(path, false, std::string("T")), data.data(), 1, TDOUBLE, "count", 1); },
       "invalid_argument", "Fits: Column \"count\" (index: 1) data type mismatch, expected: 82 , acctual: 41"},
      {"read: buffer too small",
       [&] { Fits::ReadColumnPriv(Fits::FitsFile(path, std::string("T")), buffer.data(), 2, TDOUBLE, "value"); },
       "invalid_argument", "Fits: Provided buffer is too small, expected at least: 3 , acctual: 2"},
      {"read: undefined entries",
       [&] { (void)Fits::ReadColumnOrThrow<double>(Fits::FitsFile(path, std::string("T")), "holes"); }, "runtime_error",
       "Fits: Column \"holes\" contains undefined entries"},
      {"table parameters of an image", [&] { (void)Fits::ReadTableParams(Fits::FitsFile(image)); }, "runtime_error",
       "Fits: Handle opened for primary image HDU"},
      {"table through a handle without extension",
       [&] { Fits::WriteTable(Fits::FitsFileWrite((tmp.Path() / "x.fits").string(), true), {{"a", "1D"}}); },
       "runtime_error", "Fits: Handle opened for primary image HDU"},
      {"table through a read-only handle",
       [&] { Fits::WriteTable(Fits::FitsFile(path, std::string("T")), {{"a", "1D"}}); }, "runtime_error",
       "Fits: Handle opened for reading only"},
      {"column through a read-only handle",
       [&] { Fits::WriteColumnPriv(Fits::FitsFile(path, std::string("T")), data.data(), 1, TDOUBLE, 2, 1); },
       "runtime_error", "Fits: Handle opened for reading only"},
  };
  // The exception type is checked beside the text because it depends on the function: an unknown
  // column gives invalid_argument from ReadColumnPriv but runtime_error from ReadColumnOrThrow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto caught = CatchFrom(c.call);
    EXPECT_EQ(caught.type, c.type);
    EXPECT_EQ(caught.text, c.text);
  }
  // A column of defined values still reads.
  EXPECT_EQ(Fits::ReadColumnOrThrow<double>(Fits::FitsFile(path, std::string("T")), "value"),
            (std::vector<double>{1.0, 2.0, 3.0}));
}

namespace {

// A FITS file written card by card, so that its headers may declare whatever a damaged or hostile
// file declares. Each HDU is its cards, END, padding to the block, then data_bytes zero bytes
// (padded to the block as well).
struct RawHdu {
  std::vector<std::string> cards;
  // The size before padding. 100 bytes become one block of 2880 in the file, and the expected
  // messages count the padded size.
  std::size_t data_bytes = 0;
};

// Builds the fixed format of a FITS card: the key fills columns 1 to 8, then come "= " and the
// value, right-aligned to end in column 30. A longer value is not cut. WriteRaw adds the blanks up
// to 80 characters.
std::string Card(const std::string& key, const std::string& value) {
  return fmt::format("{:<8}= {:>20}", key, value);
}

// The order matters, because FITS requires SIMPLE or XTENSION first, then BITPIX, NAXIS and the
// axes in ascending order. The axis lengths are taken as given and are not compared with any data.
// An extension also needs PCOUNT and GCOUNT, and gets the name CUBE so that it can be opened by
// name.
std::vector<std::string> ImageCards(bool primary, int bitpix, const std::vector<std::uint64_t>& axes) {
  std::vector<std::string> cards;
  cards.push_back(primary ? Card("SIMPLE", "T") : Card("XTENSION", "'IMAGE   '"));
  cards.push_back(Card("BITPIX", std::to_string(bitpix)));
  cards.push_back(Card("NAXIS", std::to_string(axes.size())));
  for (std::size_t i = 0; i < axes.size(); ++i) cards.push_back(Card("NAXIS" + std::to_string(i + 1), std::to_string(axes[i])));
  if (primary) {
    cards.push_back(Card("EXTEND", "T"));
  } else {
    cards.push_back(Card("PCOUNT", "0"));
    cards.push_back(Card("GCOUNT", "1"));
    cards.push_back(Card("EXTNAME", "'CUBE    '"));
  }
  return cards;
}

// One double column, so a row is 8 bytes, as NAXIS1 says. The number of rows is free and may be
// far beyond the data that follows.
std::vector<std::string> TableCards(std::uint64_t rows) {
  return {Card("XTENSION", "'BINTABLE'"), Card("BITPIX", "8"),       Card("NAXIS", "2"),
          Card("NAXIS1", "8"),            Card("NAXIS2", std::to_string(rows)), Card("PCOUNT", "0"),
          Card("GCOUNT", "1"),            Card("TFIELDS", "1"),      Card("TTYPE1", "'x       '"),
          Card("TFORM1", "'1D      '"),   Card("EXTNAME", "'T       '")};
}

void WriteRaw(const std::string& path, const std::vector<RawHdu>& hdus) {
  std::ofstream out(path, std::ios::binary);
  // Fills the header up to the next multiple of 2880 with blanks. The outer remainder turns a full
  // block into no padding: 2880 gives 2880 - 0, which becomes 0. A header of 400 bytes gets 2480
  // blanks.
  const auto pad = [&](std::size_t written) { out << std::string((2880 - written % 2880) % 2880, ' '); };
  for (const auto& hdu : hdus) {
    std::string header;
    for (const auto& card : hdu.cards) header += fmt::format("{:<80}", card);
    header += fmt::format("{:<80}", "END");
    out << header;
    pad(header.size());
    out << std::string(hdu.data_bytes, '\0');
    // Data is padded with zero bytes where the header uses blanks, as FITS prescribes for each.
    // With data_bytes 0 this line and the one above write nothing.
    out << std::string((2880 - hdu.data_bytes % 2880) % 2880, '\0');
  }
}

// Bytes this process has read through system calls so far (page cache included).
std::optional<long long> BytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  // The file consists of pairs of a name and a number. The loop also ends when the file could not
  // be opened, because the first extraction then fails, and the function returns nullopt.
  while (io >> key >> value) {
    // The key is read up to the white space, so it includes the colon.
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

}  // namespace

TEST(Fits, MalformedFilesAreRefusedWithAClearErrorAndNoCrash) {
  vorn::testing::TempDir tmp;
  const auto file = [&](const char* name) { return (tmp.Path() / name).string(); };
  const std::vector<std::uint64_t> empty_axes;
  const auto naxis999 = file("naxis999.fits");
  // Axes of length 1 make a single pixel of 2 bytes, and those 2 bytes are there. Size and data
  // agree, so the number of axes is the only thing left to object to.
  WriteRaw(naxis999, {{ImageCards(true, 16, std::vector<std::uint64_t>(999, 1)), 2}});
  const auto naxis4 = file("naxis4.fits");
  // One axis above the limit of 3, with all of its data: 2 * 2 * 2 * 2 pixels of 4 bytes are 64
  // bytes.
  WriteRaw(naxis4, {{ImageCards(true, -32, {2, 2, 2, 2}), 64}});
  const auto ext999 = file("ext999.fits");
  // The primary HDU is in order and the extension is not, so the check must also look at the HDU
  // opened by name and report it as number 2.
  WriteRaw(ext999, {{ImageCards(true, 8, empty_axes), 0}, {ImageCards(false, 16, std::vector<std::uint64_t>(999, 1)), 2}});
  const auto wraps = file("wraps.fits");  // 2^33 x 2^31 x 2 pixels: the product wraps to 0
  // 33 + 31 + 1 = 65 bits, so an unchecked 64-bit product would be 0 and would seem to fit the
  // empty data.
  WriteRaw(wraps, {{ImageCards(true, -32, {1ULL << 33, 1ULL << 31, 2}), 0}});
  const auto too_long = file("too_long.fits");  // 2^61 floats: more than a vector may hold
  // 2^61 pixels of 4 bytes are 2^63 bytes. That still fits an unsigned 64-bit count, so this file
  // is refused for its missing data and not for overflow.
  WriteRaw(too_long, {{ImageCards(true, -32, {1ULL << 31, 1ULL << 30}), 2880}});
  const auto huge = file("huge.fits");  // 2^40 floats: 4 TiB
  WriteRaw(huge, {{ImageCards(true, -32, {1ULL << 20, 1ULL << 20}), 2880}});
  const auto short_data = file("short.fits");  // a header that claims more data than the file has
  // The 100 bytes are padded to 2880, while 1000 x 1000 floats need 4000000.
  WriteRaw(short_data, {{ImageCards(true, -32, {1000, 1000}), 100}});
  const auto cube = file("cube.fits");
  // Data for two planes out of 1000: 80000 bytes, padded to 28 blocks or 80640 bytes.
  WriteRaw(cube, {{ImageCards(true, -32, {100, 100, 1000}), 4 * 100 * 100 * 2}});
  const auto rows40 = file("rows40.fits");  // a table claiming 2^40 rows
  // 80 bytes are ten rows of 8, padded to 2880. Sizing a vector by the claimed rows would ask for
  // 8 TiB.
  WriteRaw(rows40, {{ImageCards(true, 8, empty_axes), 0}, {TableCards(1ULL << 40), 80}});

  // 16 values are far too few for the images declared here, yet the expected texts speak of the
  // file's data. The declared size is therefore checked against the file before it is compared
  // with the buffer.
  std::vector<float> buffer(16);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {"999 axes", [&] { (void)Fits::FitsFile(naxis999); },
       "Fits: Could not open " + naxis999 + ", details: HDU 1 declares 999 axes, more than the 3 this system reads"},
      {"4 axes", [&] { (void)Fits::FitsFile(naxis4); },
       "Fits: Could not open " + naxis4 + ", details: HDU 1 declares 4 axes, more than the 3 this system reads"},
      {"999 axes in an extension", [&] { (void)Fits::FitsFile(ext999, std::string("CUBE")); },
       "Fits: Could not open " + ext999 + ", details: HDU 2 declares 999 axes, more than the 3 this system reads"},
      {"axis product beyond 64 bits", [&] { (void)Fits::ReadImg<float, double>(Fits::FitsFile(wraps)); },
       "Fits: Error getting img params: " + wraps +
           " declares 8589934592 x 2147483648 x 2 pixels of 4 bytes, more than 64 bits can count"},
      {"more pixels than a vector holds", [&] { (void)Fits::ReadImg<float, double>(Fits::FitsFile(too_long)); },
       "Fits: Error getting img params: " + too_long +
           " declares 2147483648 x 1073741824 pixels of 4 bytes (9223372036854775808 bytes) but holds 2880 bytes of "
           "data"},
      {"4 TiB declared in a small file", [&] { (void)Fits::ReadImg<float, double>(Fits::FitsFile(huge)); },
       "Fits: Error getting img params: " + huge +
           " declares 1048576 x 1048576 pixels of 4 bytes (4398046511104 bytes) but holds 2880 bytes of data"},
      {"header claims more data than the file has",
       [&] { Fits::ReadImgPriv(Fits::FitsFile(short_data), buffer.data(), buffer.size(), FLOAT_IMG, TFLOAT); },
       "Fits: Error getting img params: " + short_data +
           " declares 1000 x 1000 pixels of 4 bytes (4000000 bytes) but holds 2880 bytes of data"},
      {"slice of a cube cut short",
       [&] { Fits::ReadImgSlicePriv(Fits::FitsFile(cube), buffer.data(), buffer.size(), FLOAT_IMG, TFLOAT, 999); },
       "Fits: Error getting img params: " + cube +
           " declares 100 x 100 x 1000 pixels of 4 bytes (40000000 bytes) but holds 80640 bytes of data"},
      {"table claiming 2^40 rows", [&] { (void)Fits::ReadColumnOrThrow<double>(Fits::FitsFile(rows40, std::string("T")), "x"); },
       "Fits: Error getting table params: " + rows40 +
           " declares 1099511627776 rows of 8 bytes and a heap of 0 bytes but holds 2880 bytes of data"},
      {"write dimensions beyond 64 bits",
       [&] {
         // 2^32 x 2^32 is 2^64, which wraps to 0. The count passed is 0 as well, so a comparison
         // with the wrapped product would find them equal. The overflow has to be noticed first.
         Fits::WriteImgPriv(Fits::FitsFileWrite(file("w.fits"), true), buffer.data(), 0, FLOAT_IMG, TFLOAT,
                            {1ULL << 32, 1ULL << 32});
       },
       "Fits: Provided image dimensions 4294967296 x 4294967296 hold more pixels than 64 bits can count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the text is compared here. CatchFrom lets a failed allocation such as bad_alloc
    // through, so trying to allocate the declared size would fail the test as well.
    EXPECT_EQ(CatchFrom(c.call).text, c.text);
  }

  // The narrowing read collects the refusal instead of allocating.
  std::string errors;
  // Its four elements play no part, because the refusal comes from the declared size and not from
  // the buffer.
  std::vector<unsigned short> narrow(4);
  EXPECT_FALSE((Fits::ReadImgPriv<unsigned short, unsigned int>(errors, Fits::FitsFile(huge), narrow.size(),
                                                                narrow.data())));
  EXPECT_EQ(errors, ", Fits: Error getting img params: " + huge +
                        " declares 1048576 x 1048576 pixels of 4 bytes (4398046511104 bytes) but holds 2880 bytes of "
                        "data");

  // Such a file is not opened for writing either, nor replaced, unless overwriting is asked for.
  EXPECT_EQ(CatchFrom([&] { (void)Fits::FitsFileWrite(naxis999, false); }).text,
            "Fits: Could not open/create " + naxis999 +
                ", details: HDU 1 declares 999 axes, more than the 3 this system reads");
  {
    // The refused open above must have left the file in place. With overwrite the old header is
    // not a reason to refuse, and a normal image takes its place under the same name.
    auto h = Fits::FitsFileWrite(naxis999, true);
    const std::vector<float> px(4, 1.0f);
    Fits::WriteImgPriv(h, px.data(), px.size(), FLOAT_IMG, TFLOAT, {2, 2});
  }
  // Reading four pixels back shows that none of the 999 axes survived.
  EXPECT_EQ((Fits::ReadImg<float, double>(Fits::FitsFile(naxis999))), std::vector<float>(4, 1.0f));
}

TEST(Fits, ClosingAReadOnlyHandleReadsNoData) {
  vorn::testing::TempDir tmp;
  const auto path = (tmp.Path() / "big.fits").string();
  const std::size_t n = 1000 * 1000;  // 4 MB of data, with checksum keywords (written here)
  WriteImage(tmp.Path() / "big.fits", std::vector<float>(n, 2.5f), {1000, 1000});
  // Opening and reading the header happen before the counter is taken, so that their reads are not
  // charged to the close.
  auto h = Fits::FitsFile(path);
  EXPECT_EQ(Fits::ReadImgParams(h).first, (Fits::Dimensions{1000, 1000}));
  const auto before = BytesReadByThisProcess();
  // Systems without this counter skip the rest, since the number of bytes read cannot be told
  // there.
  if (!before) GTEST_SKIP() << "/proc/self/io is not readable here";
  // Releasing the handle closes the file, and it is the only step between the two counter readings
  // that touches the FITS file.
  h.reset();
  const auto read = *BytesReadByThisProcess() - *before;
  // Recomputing a checksum on close would read all 4000000 bytes. The bound of 100000 is far below
  // that and leaves room for small reads such as those of the counter file itself.
  EXPECT_LT(read, 100000) << "closing read " << read << " bytes of a file with " << n * 4 << " bytes of data";
}

}  // namespace
}  // namespace vorn_fits_test
