// A simulated frame goes the way of a camera frame: scrambled into the camera's read-out order,
// calibrated and descrambled by the peko noise removal, centroided per region. The slopes that come
// out are the displacements the frame was built from.
#include "vorn/shssim/shsSimulator.hpp"

#include "simFixtures.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/image_processing/noiseRemoval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vorn_roundTrip_test {
namespace {

namespace {

using vorn::common::Fits;
using vorn::defs::AlignedFrame;
using vorn::image_processing::CentroidingCOG;
using vorn::image_processing::kPekoInColumns;
using vorn::image_processing::kPekoOutColumns;
using vorn::image_processing::kPekoOutRows;
using vorn::image_processing::PekoNoiseRemoval;
using vorn::shssim::ShsSimulator;
using vorn::simulation::testing::kRois;
using vorn::simulation::testing::SimResources;

// Output pixel (x, y) is read out at raw position y * 960 + 60 + x.
AlignedFrame<std::uint32_t> ReadOutTable() {
  AlignedFrame<std::uint32_t> table(kPekoOutColumns * kPekoOutRows);
  for (std::size_t y = 0; y < kPekoOutRows; ++y) {
    for (std::size_t x = 0; x < kPekoOutColumns; ++x) {
      table[y * kPekoOutColumns + x] = static_cast<std::uint32_t>(y * kPekoInColumns + 60 + x);
    }
  }
  return table;
}

TEST(ShsSimulatorRoundTrip, NoiseRemovalAndCentroidingGiveBackTheDisplacements) {
  SimResources res;
  const auto table = ReadOutTable();
  const auto table_path = (res.Directory() / "readout.fits").string();
  {
    const auto handle = Fits::FitsFileWrite(table_path, true);
    Fits::WriteImgPriv(handle, table.data(), table.size(), LONG_IMG, TUINT, {table.size()});
  }
  // A calibration that changes nothing: zero bias, unit flat. The grid leaves the reference
  // columns of the dynamic bias (0-19, 820-839) dark, so that bias is 0 as well.
  const AlignedFrame<float> bias(kPekoOutColumns * kPekoOutRows, 0.0f);
  const AlignedFrame<float> flat(kPekoOutColumns * kPekoOutRows, 1.0f);
  PekoNoiseRemoval noise_removal(bias, flat, table_path);

  ShsSimulator sim;
  std::vector<double> dx(kRois), dy(kRois);
  for (std::size_t i = 0; i < kRois; ++i) {
    dx[i] = 1.5 * std::sin(1.3 * double(i));
    dy[i] = -1.5 * std::cos(0.9 * double(i));
  }
  sim.ComputeFrame(dx, dy, 0.0, std::nullopt);

  std::vector<std::uint16_t> raw(PekoNoiseRemoval::kRawLength, 0);
  for (std::size_t i = 0; i < table.size(); ++i) raw[table[i]] = sim.m_frame_u16[i];
  noise_removal.InvalidateCache();
  noise_removal.RemoveNoise(raw, std::nullopt, std::nullopt);
  const auto& calibrated = noise_removal.GetFrame();

  CentroidingCOG<float> camera_cog(kPekoOutColumns, kPekoOutRows, 10.0);
  CentroidingCOG<std::uint16_t> sim_cog(kPekoOutColumns, kPekoOutRows, 10.0);
  sim.ComputeSlopes(sim_cog, 10.0, std::nullopt);
  std::size_t measured = 0;
  for (std::size_t i = 0; i < kRois; ++i) {
    if (sim.m_is_used[i] == 0) continue;
    SCOPED_TRACE(testing::Message() << "region " << i);
    camera_cog.Compute(gsl::span<const float>(calibrated.data(), calibrated.size()), sim.m_rois[i]);
    EXPECT_NEAR(camera_cog.slope.x, dx[i], 0.05);
    EXPECT_NEAR(camera_cog.slope.y, dy[i], 0.05);
    EXPECT_NEAR(sim.m_roi_x[i], dx[i], 0.05);
    EXPECT_NEAR(sim.m_roi_y[i], dy[i], 0.05);
    EXPECT_DOUBLE_EQ(camera_cog.slope.flux, sim.m_roi_flux[i]);
    ++measured;
  }
  EXPECT_EQ(measured, 607u);
}

}  // namespace

}  // namespace
}  // namespace vorn_roundTrip_test
