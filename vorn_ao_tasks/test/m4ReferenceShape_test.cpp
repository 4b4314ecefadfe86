// The M4 reference shape: added to commands, subtracted from answers.
#include "vorn/ao_tasks/m4ReferenceShape.hpp"

#include <cblas.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vorn_m4ReferenceShape_test {
namespace {

using vorn::ao_tasks::M4ReferenceShape;
using vorn::defs::kM4AppliedSize;
using vorn::defs::M4_CMD_SIZE;

namespace {

// The values 0.25, 1.25, 2.25 and so on are distinct, non-zero and exact in float, so sums can be
// compared with EXPECT_EQ and a shape applied one place off would show.
std::vector<float> Shape() {
  std::vector<float> s(M4_CMD_SIZE);
  std::iota(s.begin(), s.end(), 0.25f);
  return s;
}

}  // namespace

TEST(M4ReferenceShape, ANewShapeIsZero) {
  const M4ReferenceShape block;
  std::vector<float> target(M4_CMD_SIZE, 3.5f);
  for (const float factor : {1.0f, -1.0f, 42.0f}) block.ApplyRefShape(factor, target);
  EXPECT_EQ(target, std::vector<float>(M4_CMD_SIZE, 3.5f));
}

TEST(M4ReferenceShape, AnUpdatedShapeIsAddedAndSubtractedOverTheTargetsLength) {
  openblas_set_num_threads(1);
  M4ReferenceShape block;
  const auto s = Shape();
  block.UpdateRefShape(std::span<const float, M4_CMD_SIZE>(s));

  std::vector<float> command(M4_CMD_SIZE, 0.0f);
  block.ApplyRefShape(1.0f, command);
  EXPECT_EQ(command, s);

  // An answer holds kM4AppliedSize values, so it must meet that leading part of the shape; s minus
  // s is exactly 0.
  std::vector<float> answer(s.begin(), s.begin() + kM4AppliedSize);
  block.ApplyRefShape(-1.0f, answer);
  EXPECT_EQ(answer, std::vector<float>(kM4AppliedSize, 0.0f));

  // A span of 10 inside a buffer of 20 exposes a write past the target: element 3 must become 1 +
  // 3.25 = 4.25, while elements 10 to 19 stay 1.
  std::vector<float> buffer(20, 1.0f);
  block.ApplyRefShape(1.0f, std::span<float>(buffer).first(10));
  for (std::size_t i = 0; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], i < 10 ? 1.0f + s[i] : 1.0f) << i;
}

}  // namespace
}  // namespace vorn_m4ReferenceShape_test
