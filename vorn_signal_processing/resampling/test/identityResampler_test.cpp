/*
 * Feeds records into a one-record stage and compares what comes out, first with opaque payloads
 * and then with a whole CentroidError. A newer input replaces one not yet taken. Taking a record
 * clears the ready flag but not the record itself.
 */
#include "vorn/signal_processing/identityResampler.hpp"

#include "testRecords.hpp"

#include <gtest/gtest.h>

namespace vorn_identityResampler_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;

TEST(IdentityResampler, PassesTheLatestInputOnceUnchanged) {
  // A stop interval of zero keeps records from going stale, so the small fixed timestamps work
  // without a manual clock.
  IdentityResampler<OpaqueSample, OpaqueAccessor> r(Hirlo::duration::zero());
  EXPECT_FALSE(r.HasSamples());
  EXPECT_FALSE(r.GetSample().has_value()) << "nothing held before the first input";

  r.AddSample(MakeOpaque(0ms, 41, 0xAA));
  r.AddSample(MakeOpaque(1ms, 42, 0xBB));
  ASSERT_TRUE(r.HasSamples());
  const auto out = r.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->timestamp, At(1ms));
  EXPECT_EQ(out->sample_id, 42u) << "the identity keeps the input's id";
  // The time and id given here play no part: the call just builds the expected payload bytes.
  EXPECT_EQ(out->data.bytes, MakeOpaque(0ms, 0, 0xBB).data.bytes);
  EXPECT_FALSE(r.HasSamples()) << "only the second input, once";

  // Asked again without a new input it repeats the record.
  const auto again = r.GetSample();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->sample_id, 42u);

  r.AddSample(MakeOpaque(2ms, 43, 0xCC));
  EXPECT_TRUE(r.HasSamples());
  EXPECT_EQ(r.GetSample()->sample_id, 43u);
}

TEST(IdentityResampler, CentroidErrorsTravelWhole) {
  vorn::defs::CentroidError e;
  e.timestamp = At(3ms);
  e.sample_id = 9;
  e.slope = {1.5, -0.25, 0.125};
  // NoDataAccessor offers no channels to compute on, so the slope has to arrive by copying the
  // record.
  IdentityResampler<vorn::defs::CentroidError, NoDataAccessor<vorn::defs::CentroidError>> r(Hirlo::duration::zero());
  r.AddSample(e);
  const auto out = r.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->timestamp, e.timestamp);
  EXPECT_EQ(out->sample_id, e.sample_id);
  EXPECT_EQ(out->slope, e.slope);
}

}  // namespace
}  // namespace vorn_identityResampler_test
