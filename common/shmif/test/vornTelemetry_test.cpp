/*
 * Pins down the telemetry records that processes exchange through shared memory, so that a layout
 * or numbering change shows up here. One test compares record sizes and queue types with the topic
 * registry, one walks the stream ids against their names, and one compares the reset control state
 * byte by byte.
 */
#include "shmif/vornTelemetry.hpp"

#include "shmif/shmIf.hpp"

#include "shmTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

namespace vornTelemetry_test {
namespace {

using namespace vorn::common::shmif;

TEST(TelemetryRecords, EachRecordFillsItsTopicsMessageExactly) {
  // Declared before the registry, so it is destroyed after it.
  shmtest::ShmEnv env;
  ShmIf registry;
  struct Case {
    const char* topic;
    std::size_t size;
    ShmType type;
  };
  const Case cases[] = {{"vorn_performance", sizeof(VornControlTelemetry), SHM_RT},
                        {"vorn_state", sizeof(VornControlState), SHM_RT},
                        {"wavefront", sizeof(WavefrontMetric), SHM_RT},
                        {"zarn_telem", sizeof(InterfaceMetric), SHM_QUEUE},
                        {"zarn_loop", sizeof(ZarnLoopMetric), SHM_RT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    // Equality, not an upper bound: a field added to a record fails here until the topic's
    // registered size follows.
    EXPECT_EQ(registry.GetQueueSize(c.topic), c.size);
    EXPECT_EQ(registry.GetQueueType(c.topic), c.type);
  }
}

TEST(TelemetryRecords, StreamNames) {
  // The position in this list is the id, so order matters: "m4.inbound" is 0 and
  // "hesp_controller.inbound" is 22.
  const char* names[] = {"m4.inbound",         "m4.outbound",        "m5.inbound",
                         "m5.outbound",        "ms.outbound",        "pds_img.inbound",
                         "pds_wfs.inbound",    "gp1_img.inbound",    "gp2_img.inbound",
                         "gp3_img.inbound",    "gp1_wfs.inbound",    "gp2_wfs.inbound",
                         "gp3_wfs.inbound",    "pfs.inbound",        "pfs.outbound",
                         "ins_ao_if.inbound",  "ins_ao_if.outbound", "ecm_wf_sim.inbound",
                         "field_stabilization_in.outbound", "field_stabilization_out.outbound",
                         "m4_feedback.inbound", "fs_controller.inbound", "hesp_controller.inbound"};
  static_assert(std::size(names) == kDataStreamCount);
  for (std::uint32_t id = 0; id < kDataStreamCount; ++id) {
    EXPECT_EQ(to_string(static_cast<DataStreamIdentifier>(id)), names[id]) << id;
  }
  // 23 is the first id past the names, and 0xffffffff is the largest 32-bit value.
  for (std::uint32_t id : {23u, 24u, 0xffffffffu}) {
    EXPECT_EQ(to_string(static_cast<DataStreamIdentifier>(id)), "STREAM_UNKNOWN") << id;
  }
}

TEST(TelemetryRecords, TheControlStateBeforeAnyCommand) {
  const VornControlState s = VornControlState::ResetValue();
  std::uint8_t bytes[56];
  std::memcpy(bytes, &s, sizeof(bytes));
  // Bytes not set below must be zero, padding included. Setting only the lowest byte of an integer
  // assumes little-endian order.
  std::uint8_t want[56] = {};
  want[16] = 1;                    // control mode TEL_DRIVEN
  want[32] = 1;                    // the reserved int32 that holds 1
  want[40] = 3;                    // command source OFF
  std::memset(want + 48, 0xff, 4);  // primary_gp -1
  EXPECT_EQ(0, std::memcmp(bytes, want, sizeof(bytes)));
}

}  // namespace
}  // namespace vornTelemetry_test
