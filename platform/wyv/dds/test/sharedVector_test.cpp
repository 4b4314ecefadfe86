/*
 * Pins down what freeze does with a vector's storage. The first test follows one buffer by its
 * address from the writable vector into the frozen one and on into a copy. The second shows that
 * freeze throws a logic_error while another vector holds the same storage.
 */
#include "wyv/sharedVector.hpp"

#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

namespace vorn_sharedVector_test {
namespace {

namespace {

using juv::wyv::shared_vector;

TEST(SharedVector, FreezeTakesTheStorage) {
  shared_vector<float> v(2);
  v[0] = 1.5f;
  v[1] = -2.0f;
  // Taken before the move, because v gives its storage up to freeze.
  const float* storage = v.data();
  shared_vector<const float> frozen = juv::wyv::freeze(std::move(v));
  EXPECT_EQ(frozen.data(), storage) << "nothing is copied";
  EXPECT_TRUE(v.empty());
  ASSERT_EQ(frozen.size(), 2u);
  EXPECT_EQ(frozen[0], 1.5f);
  EXPECT_EQ(frozen[1], -2.0f);
  const shared_vector<const float> copy = frozen;  // samples share a frozen vector
  EXPECT_EQ(copy.data(), frozen.data());
  EXPECT_TRUE(copy == frozen);
  // A vector built separately is equal by content, whatever its address.
  EXPECT_TRUE((shared_vector<const float>{1.5f, -2.0f} == frozen));
  EXPECT_FALSE((shared_vector<const float>{1.5f} == frozen));
}

TEST(SharedVector, ASharedStorageCannotBeFrozen) {
  shared_vector<float> v(3, 0.5f);
  shared_vector<float> other = v;
  EXPECT_EQ(vorn::testing::ThrownText<std::logic_error>([&] { juv::wyv::freeze(std::move(v)); }),
            "freeze: the vector's storage is shared by another vector");
  EXPECT_EQ(other[2], 0.5f);
}

}  // namespace

}  // namespace
}  // namespace vorn_sharedVector_test
