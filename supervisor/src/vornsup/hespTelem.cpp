/*
 * Turns the records sent to the modal controller and its answers into database points and
 * publish/subscribe samples. Each class gives PointTelem a table of leaf names and reader
 * functions; PublishToGZO handles the points of m_sample and then updates the topic's sample, and
 * RandomizeSample fills m_sample for local simulation. The mode arrays take two forms on the way:
 * Values makes them vectors for the points, FrozenVector prepares them for the samples.
 */
#include "vornsup/hespTelem.hpp"

#include "vornsup/controllerTelem.hpp"

namespace vorn::app {

using common::shmif::HespTopicInMetric;
using common::shmif::HespTopicOutMetric;

namespace {

// Copies the array in order into a new vector, so each read of an array point makes its own copy.
// The length N is deduced and needs no change here if a record's array grows.
template <std::size_t N>
std::vector<float> Values(const std::array<float, N>& modes) {
  return std::vector<float>(modes.begin(), modes.end());
}

constexpr TelemLeaf<HespTopicInMetric> kHespInLeaves[] = {
    {"sample_id", [](const HespTopicInMetric& m) -> PointValue { return m.record.sample_id; }},
    {"coefficients", [](const HespTopicInMetric& m) -> PointValue { return Values(m.record.coefficients); }},
    {"m4_setpoints_applied",
     [](const HespTopicInMetric& m) -> PointValue { return Values(m.record.m4_setpoints_applied); }},
    {"m4_setpoints_hesp", [](const HespTopicInMetric& m) -> PointValue { return Values(m.record.m4_setpoints_hesp); }},
};

// The difference is computed when the row is read; the answered id itself has no row.
constexpr TelemLeaf<HespTopicOutMetric> kHespOutLeaves[] = {
    {"sample_id", [](const HespTopicOutMetric& m) -> PointValue { return m.record.sample_id; }},
    {"in_out_sample_id_diff",
     [](const HespTopicOutMetric& m) -> PointValue { return HespOutTelem::SampleIdDifference(m); }},
    {"hesp_command", [](const HespTopicOutMetric& m) -> PointValue { return Values(m.record.hesp_command); }},
    {"spare_channel_1", [](const HespTopicOutMetric& m) -> PointValue { return m.record.spare_channel_1; }},
    {"spare_channel_2", [](const HespTopicOutMetric& m) -> PointValue { return m.record.spare_channel_2; }},
    {"spare_channel_3", [](const HespTopicOutMetric& m) -> PointValue { return m.record.spare_channel_3; }},
    {"spare_channel_4", [](const HespTopicOutMetric& m) -> PointValue { return m.record.spare_channel_4; }},
    {"spare_channel_5", [](const HespTopicOutMetric& m) -> PointValue { return m.record.spare_channel_5; }},
    {"spare_channel_6", [](const HespTopicOutMetric& m) -> PointValue { return m.record.spare_channel_6; }},
};

template <std::size_t N>
void Fill(std::array<float, N>& modes, float scale) {
  // Each mode gets its own draw. With the scale 0.0001 used below, the largest is 9999 * 0.0001 =
  // 0.9999.
  for (float& mode : modes) mode = SimulatedValue(scale);
}

}  // namespace

HespInTelem::HespInTelem(const std::string& name) : PointTelem(name, kHespInLeaves) {}

// The result tells only how the point write went, and is true when none was asked for. The sample
// is updated in either case, provided there is an interface.
bool HespInTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const HespTopicInMetric& m = m_sample;
  const auto& r = m.record;
  bool result = true;
  if (writePesk) {
    VORNSUP_LOG_TRACE("Hesp In Telemetry Publish Time: {} Coefficients: {}, {}", TaiText(m.timestamp),
                      r.coefficients[0], r.coefficients[1]);
    result = WriteSamplePoints(true);
  }
  if (const auto pubSub = SetUpInterfaceOrSay()) {
    // Prepared outside the callback, which then only has to move the three vectors in.
    auto coefficients = FrozenVector(r.coefficients);
    auto applied = FrozenVector(r.m4_setpoints_applied);
    auto hesp = FrozenVector(r.m4_setpoints_hesp);
    pubSub->UpdateSample<vorntypes::HespTopicIn>([&](vorntypes::HespTopicIn& s) {
      // The members are set one by one and the sample is not replaced as a whole, so the
      // simulation flag stays as it was without being saved first.
      controller::StampSample(s, m);
      s.coefficients = std::move(coefficients);
      s.m4_setpoints_applied = std::move(applied);
      s.m4_setpoints_hesp = std::move(hesp);
    });
  }
  return result;
}

bool HespInTelem::RandomizeSample() {
  HespTopicInMetric& m = m_sample;
  controller::StartSimulatedRecord(m);
  Fill(m.record.coefficients, 0.0001f);
  Fill(m.record.m4_setpoints_applied, 0.0001f);
  Fill(m.record.m4_setpoints_hesp, 0.0001f);
  // Passes on the validity and the simulation flag only; the drawn modes reach the sample with the
  // next PublishToGZO.
  if (const auto pubSub = SetUpInterface()) pubSub->UpdateHespInSample(m.valid != 0, true);
  return true;
}

HespOutTelem::HespOutTelem(const std::string& name) : PointTelem(name, kHespOutLeaves) {}

std::int32_t HespOutTelem::SampleIdDifference(const HespTopicOutMetric& m) noexcept {
  // Wraps modulo 2^32 before it is read as signed: id 0 answering id 4294967295 gives 1.
  return static_cast<std::int32_t>(m.record.sample_id - m.record.input_sample_id);
}

bool HespOutTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const HespTopicOutMetric& m = m_sample;
  const auto& r = m.record;
  // Unlike the input class, this calls WriteSamplePoints in every case and hands the flag on, so
  // the result is that call's answer even when writePesk is false.
  const bool result = WriteSamplePoints(writePesk);
  if (const auto pubSub = SetUpInterfaceOrSay()) {
    auto command = FrozenVector(r.hesp_command);
    pubSub->UpdateSample<vorntypes::HespTopicOut>([&](vorntypes::HespTopicOut& s) {
      controller::StampSample(s, m);
      s.hesp_command = std::move(command);
      controller::CopySpareChannels(s, r);
    });
  }
  return result;
}

// Since the answered id is not drawn, the difference point of a simulated record compares a random
// id with whatever was there and tells nothing about a delay.
bool HespOutTelem::RandomizeSample() {
  HespTopicOutMetric& m = m_sample;
  auto& r = m.record;
  controller::StartSimulatedRecord(m);
  Fill(r.hesp_command, 0.0001f);
  controller::SimulateSpareChannels(r, 0.000001f);
  if (const auto pubSub = SetUpInterface()) pubSub->UpdateHespOutSample(m.valid != 0, true);
  return true;
}

}  // namespace vorn::app
