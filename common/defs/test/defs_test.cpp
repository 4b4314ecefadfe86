/*
 * Pins the enum conversions and the in-memory shape of the sample types. The enum tests push
 * values through both directions of each conversion, then probe just outside the valid ranges. The
 * sample tests fill a topic to capacity, read its element count from raw bytes, and check the
 * address alignment of frame storage.
 */
#include "vorn/defs/enums.hpp"
#include "vorn/defs/sampleTypes.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vorn_defs_test {
namespace {

using namespace vorn::defs;

TEST(Enums, TextsAreTheEnumeratorNames) {
  struct CameraCase { Camera camera; const char* text; std::uint32_t value; };
  const CameraCase cameras[] = {{Camera::IMG_GP1, "IMG_GP1", 0}, {Camera::IMG_GP2, "IMG_GP2", 1},
                                {Camera::IMG_GP3, "IMG_GP3", 2}, {Camera::IMG_PDS, "IMG_PDS", 3},
                                {Camera::WFS_GP1, "WFS_GP1", 4}, {Camera::WFS_GP2, "WFS_GP2", 5},
                                {Camera::WFS_GP3, "WFS_GP3", 6}, {Camera::WFS_PDS, "WFS_PDS", 7}};
  // Camera command numbers start at 1 while the enum starts at 0: IMG_PDS has value 3 and command
  // number 4.
  for (const auto& c : cameras) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vorn::to_string(c.camera), c.text);
    EXPECT_EQ(static_cast<std::uint32_t>(c.camera), c.value);
    EXPECT_EQ(CameraFromName(c.text), c.camera);
    EXPECT_EQ(CameraFromCommandNumber(c.value + 1), c.camera);
    EXPECT_EQ(CameraToCommandNumber(c.camera), c.value + 1);
  }
  struct ModeCase { VornControlMode mode; const char* text; std::uint32_t value; };
  const ModeCase modes[] = {{VornControlMode::TEL_DRIVEN, "TEL_DRIVEN", 1},
                            {VornControlMode::INS_DRIVEN_SEQUENTIAL, "INS_DRIVEN_SEQUENTIAL", 2},
                            {VornControlMode::INS_DRIVEN_CASCADE, "INS_DRIVEN_CASCADE", 3},
                            {VornControlMode::TEL_DRIVEN_WITH_HESP_TT, "TEL_DRIVEN_WITH_HESP_TT", 4},
                            {VornControlMode::HIGH_ORDER_CASCADE, "HIGH_ORDER_CASCADE", 5},
                            {VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT, "HIGH_ORDER_CASCADE_WITH_HESP_TT", 6}};
  // Control modes shift the other way: the enum starts at 1 and command numbers at 0, so
  // TEL_DRIVEN is value 1 and command number 0.
  for (const auto& m : modes) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(vorn::to_string(m.mode), m.text);
    EXPECT_EQ(static_cast<std::uint32_t>(m.mode), m.value);
    EXPECT_EQ(ControlModeFromCommandNumber(m.value - 1), m.mode);
    EXPECT_EQ(ControlModeToCommandNumber(m.mode), m.value - 1);
  }
  EXPECT_EQ(vorn::to_string(AoCommandSource::NONE), "NONE");
  // This text differs from its enumerator's name, as a slash cannot stand in an identifier.
  EXPECT_EQ(vorn::to_string(AoCommandSource::GZO_TEL), "GZO/TEL");
  EXPECT_EQ(vorn::to_string(AoCommandSource::INS), "INS");
  EXPECT_EQ(vorn::to_string(AoCommandSource::OFF), "OFF");
}

TEST(Enums, ValuesWithoutANameAndUnknownCameraNamesFail) {
  auto expectUnknown = [](auto f) {
    try {
      f();
      // Without this line a call that returns normally would let the check pass.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown enum value.");
    }
  };
  // 8 is the first value past WFS_PDS; for the modes below, 0 and 7 lie on either side of 1 to 6.
  expectUnknown([] { (void)vorn::to_string(static_cast<Camera>(8)); });
  expectUnknown([] { (void)vorn::to_string(static_cast<VornControlMode>(0)); });
  expectUnknown([] { (void)vorn::to_string(static_cast<VornControlMode>(7)); });
  expectUnknown([] { (void)vorn::to_string(static_cast<AoCommandSource>(4)); });
  // The lookup must match case and length exactly: the last name differs from a valid one only by
  // its trailing blank.
  for (const char* name : {"img_gp1", "IMG_GP4", "", "WFS_PDS "}) {
    SCOPED_TRACE(name);
    EXPECT_THROW((void)CameraFromName(name), std::out_of_range);
  }
  // Valid camera command numbers are 1 to 8, so 0 and 9 are the nearest misses; modes end at 5.
  // These conversions report failure by an empty result, not an exception.
  EXPECT_FALSE(CameraFromCommandNumber(0).has_value());
  EXPECT_FALSE(CameraFromCommandNumber(9).has_value());
  EXPECT_FALSE(ControlModeFromCommandNumber(6).has_value());
}

TEST(SampleTypes, WfsTopicHoldsAtMost1089SlopesInPlace) {
  auto topic = std::make_unique<WfsTopic>();
  for (std::size_t i = 0; i < kMaxWfsSlopes; ++i) topic->slopes.push_back(Slope{1.0, double(i), -double(i)});
  EXPECT_EQ(topic->slopes.size(), 1089u);
  // The 1090th element must be refused rather than make the container grow.
  EXPECT_THROW(topic->slopes.push_back(Slope{}), std::bad_alloc);
  std::uint64_t count = 0;
  // Reading the count at a fixed byte offset pins the memory layout, which size() alone would not;
  // a change to the fields before it or to the capacity can break this.
  std::memcpy(&count, reinterpret_cast<const char*>(topic.get()) + 26152, 8);
  EXPECT_EQ(count, 1089u);
  EXPECT_EQ(topic->slopes[1088].x, 1088.0);
}

TEST(SampleTypes, AlignedFrameStorageIs32ByteAligned) {
  // One and seven 16-bit elements take 2 and 14 bytes, so alignment must hold for sizes that are
  // not multiples of 32 too.
  for (std::size_t n : {1u, 7u, 840u * 816u}) {
    AlignedFrame<std::uint16_t> frame(n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame.data()) % 32, 0u) << n;
  }
}

}  // namespace
}  // namespace vorn_defs_test
