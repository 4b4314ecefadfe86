// quilp over real UDP sockets on 127.0.0.1: whole samples arrive intact, damaged input gives an
// error code and never a sample, and the receiver goes on with the next good sample.
#include "fenwaTestUtil.hpp"
#include "strayPatterns.hpp"

#include "skolt/logCapture.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <numeric>

namespace vorn_quilp_test {
namespace {

using namespace fenwa_test;
using fenwa::v1::quilp::Receiver;
using fenwa::v1::quilp::Sender;

namespace {

Receiver::Config RxQuilp(std::uint16_t frames, std::int32_t topic = 0,
                         std::chrono::nanoseconds giveUpAfter = Receiver::Config{}.give_up_after) {
  Receiver::Config c;
  c.num_frames = frames;
  c.topic_id = topic;
  c.give_up_after = giveUpAfter;
  return c;
}

Sender::Config TxQuilp(std::uint16_t frames, std::int32_t topic = 0) {
  Sender::Config c;
  c.num_frames = frames;
  c.topic_id = topic;
  return c;
}

// Receives until a sample or an error other than the time-out arrives, for at most 2 s.
std::pair<std::error_code, PacketPtr> Next(Receiver& r, std::span<std::byte> buf) {
  return r.ReceiveSample(buf, 2s);
}

// The next call gives the error and no sample; the one after it the good sample, intact.
void ExpectErrorThenSample(Receiver& rx, std::span<std::byte> buf, std::error_code want, std::uint32_t id,
                           const std::vector<std::byte>& good) {
  auto [ec, p] = Next(rx, buf);
  EXPECT_EQ(ec, want) << ec.message();
  EXPECT_FALSE(p);
  auto [ec2, p2] = Next(rx, buf);
  ASSERT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(p2->SampleId(), id);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), good.begin(), good.end()));
}

// Foreign samples of the given frames: sample ids from 5000, time stamps of their own.
ForeignSamples QuilpForeignSamples(const std::vector<std::size_t>& frames) {
  const std::size_t bytes = std::accumulate(frames.begin(), frames.end(), std::size_t{0});
  return ForeignSamples(QuilpFrames(5000, 90'000, Pattern(bytes, 3), frames), [](StrayDatagram& d, std::uint32_t n) {
    wire::StoreBe32(&d[wire::kOffSampleId], 5000 + n);
    wire::StoreBe32(&d[wire::kOffTime + 4], 90'000 + n);
  });
}

// One receive of a stream whose sample 20 + k carries payloads[k]: the error, or the sample's id and
// whether it is the stream's sample of that id, whole.
StrayReceived ReceiveOfStream(Receiver& rx, std::vector<std::byte>& buf,
                              const std::vector<std::vector<std::byte>>& payloads, std::chrono::nanoseconds timeout) {
  auto [ec, p] = rx.ReceiveSample(buf, timeout);
  if (ec) return {ec};
  const std::uint32_t id = p->SampleId();
  return {{}, id, id >= 20 && id < 20 + payloads.size() && buf == payloads[id - 20]};
}

}  // namespace

TEST(Quilp, SamplesArriveWithTheirBytesIdAndTime) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint16_t frames;
    bool checksum;
    bool byPackets;  // sent frame by frame at the M4 command's offsets
  };
  const Case cases[] = {
      {"24 B in 1 frame", 24, 1, false, false},
      {"21416 B in 3 frames", 21416, 3, false, false},
      {"21416 B as 3 packets of 7136, 7136, 7144", 21416, 3, false, true},
      {"21416 B with checksum", 21416, 3, true, false},
      {"1 B in 3 frames (two empty)", 1, 3, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    Receiver rx(RxQuilp(c.frames, 42), net.rx, nullptr);
    auto txc = TxQuilp(c.frames, 42);
    txc.checksum_enable = c.checksum;
    Sender tx(txc, net.tx, nullptr);

    const auto sample = Pattern(c.size, 7);
    const auto t = Tp(1'700'000'000'123'456'789);
    tx.SetSampleId(0xA1B2C3D4u);
    if (c.byPackets) {
      const std::pair<std::size_t, std::size_t> table[] = {{0, 7136}, {7136, 7136}, {14272, 7144}};
      for (auto [off, len] : table) {
        const std::span<const std::byte> piece(sample.data() + off, len);
        ASSERT_FALSE(tx.SendPacket({&piece, 1}, t, 0));
      }
    } else {
      ASSERT_FALSE(tx.SendSample(sample, t));
    }

    std::vector<std::byte> buf(c.size);
    auto [ec, packet] = Next(rx, buf);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(packet);
    EXPECT_EQ(buf, sample);
    EXPECT_EQ(packet->SampleId(), 0xA1B2C3D4u);
    EXPECT_EQ(packet->Timestamp().ToTimePoint(), t);
    EXPECT_EQ(packet->Size(), c.size);
    EXPECT_EQ(packet->TopicId(), 42);
    // The header as it travelled: big-endian sample id at byte 16, transport time point at byte 20.
    const auto h = packet->Header();
    EXPECT_EQ(h[16], std::byte{0xA1});
    EXPECT_EQ(h[19], std::byte{0xD4});
    EXPECT_EQ(std::memcmp(&h[20], hirlo::detail::TransportTimepoint(t).Bytes(), 8), 0);
    EXPECT_EQ(tx.SampleId(), 0xA1B2C3D5u) << "the next sample takes the next id";
    EXPECT_EQ(rx.Counters().Total(), 0u);
  }
}

TEST(Quilp, ConsecutiveSamplesKeepTheirOwnIds) {
  Loopback net;
  Receiver rx(RxQuilp(3), net.rx, nullptr);
  Sender tx(TxQuilp(3), net.tx, nullptr);
  for (std::uint32_t id = 10; id < 15; ++id) {
    tx.SetSampleId(id);
    ASSERT_FALSE(tx.SendSample(Pattern(3000, id), Tp(id)));
  }
  std::vector<std::byte> buf(3000);
  for (std::uint32_t id = 10; id < 15; ++id) {
    auto [ec, p] = Next(rx, buf);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p->SampleId(), id);
    EXPECT_EQ(buf, Pattern(3000, id));
  }
}

TEST(Quilp, SilentPortTimesOutWithoutLogging) {
  vorn::common::LogCapture log;
  Loopback net;
  Receiver rx(RxQuilp(1), net.rx, nullptr);
  std::vector<std::byte> buf(24);
  for (std::chrono::nanoseconds timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1ms)}) {
    auto [ec, p] = rx.ReceiveSample(buf, timeout);
    EXPECT_EQ(ec, std::errc::timed_out);
    EXPECT_EQ(ec.value(), 110);
    EXPECT_FALSE(p);
  }
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
  EXPECT_EQ(rx.Counters().Total(), 0u);
}

TEST(Quilp, ForeignOrDamagedPacketsGiveTheirErrorAndNoSample) {
  const auto good = Pattern(100, 1);
  wire::QuilpHeader base;
  base.topic_id = 42;
  base.frame_count = 1;
  base.sample_id = 5;
  auto frame = [&](auto edit) {
    wire::QuilpHeader h = base;
    edit(h);
    return QuilpDatagram(h, good);
  };
  auto corrupt = [&](std::size_t at) {
    auto d = QuilpDatagram(base, good);
    d[at] ^= std::byte{0xFF};
    return d;
  };
  auto checksummed = [&]() {
    wire::QuilpHeader h = base;
    h.has_checksum = true;
    auto d = QuilpDatagram(h, good);
    d.back() ^= std::byte{1};  // a payload bit flipped on the way
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> datagram;
    RxErrc want;
  };
  const Case cases[] = {
      {"random bytes", Pattern(64, 3), RxErrc::kNotQuilp},
      {"shorter than a header", std::vector<std::byte>(39), RxErrc::kNotQuilp},
      {"wrong version", corrupt(wire::kOffVersion), RxErrc::kNotQuilp},
      {"length field disagrees", corrupt(wire::kOffPayloadLength + 3), RxErrc::kLengthMismatch},
      {"another topic", frame([](auto& h) { h.topic_id = 43; }), RxErrc::kTopicMismatch},
      {"index beyond count", frame([](auto& h) { h.frame_index = 1; }), RxErrc::kFrameCount},
      {"more frames than configured", frame([](auto& h) { h.frame_count = 2; }), RxErrc::kFrameCount},
      {"bad checksum", checksummed(), RxErrc::kChecksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    Receiver rx(RxQuilp(1, 42), net.rx, nullptr);
    Sender tx(TxQuilp(1, 42), net.tx, nullptr);
    std::vector<std::byte> buf(100);
    net.SendRaw(c.datagram);
    tx.SetSampleId(6);
    ASSERT_FALSE(tx.SendSample(good));

    ExpectErrorThenSample(rx, buf, c.want, 6, good);
    EXPECT_EQ(rx.Counters().Count(c.want), 1u);
  }
}

TEST(Quilp, LostFrameDropsOnlyItsSample) {
  Loopback net;
  Receiver rx(RxQuilp(3), net.rx, nullptr);
  const auto first = Pattern(300, 1), second = Pattern(300, 2);
  auto a = QuilpFrames(1, 100, first, {100, 100, 100});
  auto b = QuilpFrames(2, 200, second, {100, 100, 100});
  net.SendRaw(a[0]);
  net.SendRaw(a[2]);  // a[1] is lost
  for (auto& d : b) net.SendRaw(d);

  // The next sample is handed out as soon as it is whole; the one it outlived is given up then and
  // reported by the next call.
  std::vector<std::byte> buf(300);
  auto [ec, p] = Next(rx, buf);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(p->SampleId(), 2u);
  EXPECT_EQ(buf, second);
  auto [ec2, p2] = Next(rx, buf);
  EXPECT_EQ(ec2, RxErrc::kSampleIncomplete) << ec2.message();
  EXPECT_FALSE(p2);
  EXPECT_EQ(rx.DroppedSamples(), 1u);
  EXPECT_EQ(rx.Counters().Count(RxErrc::kSampleIncomplete), 1u);

  // The lost frame turning up late is ignored, not taken for a new sample.
  net.SendRaw(a[1]);
  auto [ec3, p3] = rx.ReceiveSample(buf, 0ns);
  EXPECT_EQ(ec3, std::errc::timed_out);
  EXPECT_EQ(rx.IgnoredFrames(), 1u);
}

// A frame of another sample (another sender's, with the same sample id or not) before, between or
// after the frames of a sample never costs that sample: each sample is assembled on its own, in the
// caller's buffer or in the receiver's spare one, and handed out whole. The stray one, with the first
// sample's id and another time stamp, passes for an earlier sample of the sender of the second: it is
// given up once the second is whole, and reported then.
TEST(Quilp, FramesOfAnotherSampleAnywhereNeverCostTheSample) {
  const auto real1 = Pattern(300, 1), real2 = Pattern(300, 2), stray = Pattern(300, 3);
  const auto a = QuilpFrames(10, 1000, real1, {100, 100, 100});
  const auto b = QuilpFrames(11, 1010, real2, {100, 100, 100});
  const auto s = QuilpFrames(10, 5000, stray, {100, 100, 100});  // the first sample's id, another time
  using D = std::vector<std::vector<std::byte>>;
  struct Case {
    const char* name;
    D traffic;
  };
  const Case cases[] = {
      {"a stray frame before the sample", {s[0], a[0], a[1], a[2], b[0], b[1], b[2]}},
      {"a stray frame between the sample's frames", {a[0], s[1], a[1], a[2], b[0], b[1], b[2]}},
      {"two stray frames before it, holding the caller's buffer", {s[0], s[1], a[0], a[1], a[2], b[0], b[1], b[2]}},
      {"a stray frame after the sample", {a[0], a[1], a[2], s[2], b[0], b[1], b[2]}},
      {"stray frames before and between the frames", {s[0], a[0], s[1], a[1], a[2], b[0], b[1], b[2]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    Receiver rx(RxQuilp(3), net.rx, nullptr);
    for (const auto& d : c.traffic) net.SendRaw(d);
    std::vector<std::byte> buf(300);
    std::vector<std::string> got;
    for (;;) {
      auto [ec, p] = rx.ReceiveSample(buf, 200ms);
      if (ec == std::errc::timed_out) break;
      if (ec) {
        got.push_back("error " + std::to_string(ec.value()));
        continue;
      }
      got.push_back(buf == real1 ? "1" : buf == real2 ? "2" : "a mix");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "error 12"}));
    EXPECT_EQ(rx.DroppedSamples(), 1u) << "the stray sample";
  }
}

// Stray frames of foreign samples, however many and wherever they come, never cost a sample of the
// stream once the receiver knows it (its first sample, sent alone, was handed out): every sample of
// the stream arrives whole and in order, each foreign sample is given up once (when a sample needs
// its place or buffer, or after the give-up time) and nothing else is refused.
TEST(Quilp, StrayFramesNeverCostASampleOfTheStream) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  constexpr std::uint32_t kSamples = 11;  // the first alone, then 10 among strays
  const std::vector<std::size_t> frames(6, 100);
  for (const StrayPattern& pattern : StrayPatterns()) {
    SCOPED_TRACE(pattern.name);
    Loopback net(4'000'000);
    Receiver rx(RxQuilp(6, 0, kGiveUpAfter), net.rx, nullptr);
    const auto payloads = Payloads(kSamples, 600, 10);
    auto foreign = QuilpForeignSamples(frames);
    std::vector<StrayDatagrams> samples;
    for (std::uint32_t k = 0; k < kSamples; ++k) samples.push_back(QuilpFrames(20 + k, 1000 + k, payloads[k], frames));
    const StrayTraffic traffic = PatternTraffic(pattern, samples, foreign);
    for (const auto& item : traffic.items) net.SendRaw(item.datagram);

    std::vector<std::byte> buf(600);
    // Until every sample and a report of each foreign sample came (or a receive waited out twice the
    // give-up time), then whatever else is queued.
    const auto receive = [&](std::chrono::nanoseconds t) { return ReceiveOfStream(rx, buf, payloads, t); };
    const auto results = ReceiveStrayResults(kSamples + foreign.Count(), 2 * kGiveUpAfter, receive);
    EXPECT_EQ(results.samples, SampleIds(20, kSamples));
    EXPECT_EQ(results.errors, std::vector<std::string>(foreign.Count(), "error 12"))
        << "each foreign sample given up once";
    EXPECT_EQ(rx.DroppedSamples(), foreign.Count());
    EXPECT_EQ(rx.Counters().Total(), foreign.Count()) << "nothing else was refused";
  }
}

// A lossy link (LossyLinks): after the stream's first sample, a stretch of samples that each lose
// frames, longer than the stream's window of sample ids, then whole samples again. The stream is
// followed through the stretch: every whole sample is handed out (none is refused for samples of the
// stretch still in progress), each sample that lost a frame is given up once, at the latest when the
// next whole sample is, each foreign sample once (a foreign leader that nothing needs the place of
// after the give-up time), and nothing else is refused. The traffic is sent a sample at a time, what
// is queued taken before the next is sent.
TEST(Quilp, TheStreamIsFollowedThroughAStretchOfSamplesThatLostFrames) {
  constexpr std::chrono::milliseconds kGiveUpAfter{500};
  constexpr std::uint32_t kWholeAfter = 20;
  const std::vector<std::size_t> frames(6, 100);
  const std::uint32_t count = 1 + kLossyStretch + kWholeAfter;
  for (const LossyLink& link : LossyLinks()) {
    SCOPED_TRACE(link.name);
    Loopback net(1'000'000);
    Receiver rx(RxQuilp(6, 0, kGiveUpAfter), net.rx, nullptr);
    const auto payloads = Payloads(count, 600, 10);
    auto foreign = QuilpForeignSamples(frames);

    std::vector<std::byte> buf(600);
    LossyRun run(link, foreign, 20);
    const auto receive = [&](std::chrono::nanoseconds t) { return ReceiveOfStream(rx, buf, payloads, t); };
    for (std::uint32_t k = 0; k < count; ++k) {
      const StrayTraffic traffic = run.Traffic(QuilpFrames(20 + k, 1000 + k, payloads[k], frames), k);
      for (const auto& item : traffic.items) net.SendRaw(item.datagram);
      run.Take(0ns, receive);
    }
    run.Take(4 * kGiveUpAfter, receive);
    EXPECT_EQ(run.got, run.want) << run.got.size() << " of " << run.want.size() << " whole samples handed out";
    EXPECT_EQ(run.errors, run.lossy + foreign.Count()) << "each of " << run.lossy << " samples that lost a frame and "
                                                       << foreign.Count() << " foreign samples given up once";
    EXPECT_EQ(rx.DroppedSamples(), run.lossy + foreign.Count());
    EXPECT_EQ(rx.Counters().Total(), run.lossy + foreign.Count()) << "nothing else was refused";
  }
}

TEST(Quilp, ReorderedAndDuplicatedFramesStillMakeTheSample) {
  Loopback net;
  Receiver rx(RxQuilp(3), net.rx, nullptr);
  const auto sample = Pattern(250, 9);
  auto f = QuilpFrames(4, 400, sample, {100, 100, 50});
  net.SendRaw(f[2]);
  net.SendRaw(f[0]);
  net.SendRaw(f[0]);  // duplicated on the way
  net.SendRaw(f[1]);

  std::vector<std::byte> buf(250);
  ExpectErrorThenSample(rx, buf, RxErrc::kDuplicateFrame, 4, sample);
}

TEST(Quilp, SamplesThatDoNotFitTheBufferAreDropped) {
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // frames of the bad sample (offsets follow the lengths)
    std::size_t buffer;
    RxErrc want;
  };
  const Case cases[] = {
      {"larger than the buffer", {60, 60}, 100, RxErrc::kBufferTooSmall},
      {"smaller than the buffer", {40, 40}, 100, RxErrc::kSizeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    Receiver rx(RxQuilp(2), net.rx, nullptr);
    std::size_t total = 0;
    for (auto l : c.lengths) total += l;
    const auto bad = Pattern(total, 1);
    for (auto& d : QuilpFrames(1, 1, bad, c.lengths)) net.SendRaw(d);
    const auto good = Pattern(c.buffer, 2);
    for (auto& d : QuilpFrames(2, 2, good, {c.buffer / 2, c.buffer - c.buffer / 2})) net.SendRaw(d);

    std::vector<std::byte> buf(c.buffer);
    ExpectErrorThenSample(rx, buf, c.want, 2, good);
  }
}

TEST(Quilp, OverlappingFramesNeverMakeASample) {
  Loopback net;
  Receiver rx(RxQuilp(2), net.rx, nullptr);
  const auto bytes = Pattern(100, 1);
  auto f = QuilpFrames(1, 1, bytes, {50, 50});
  // Frame 1 claims offset 40: frames overlap and bytes 90-99 would be stale.
  wire::QuilpHeader h;
  h.frame_index = 1;
  h.frame_count = 2;
  h.sample_id = 1;
  h.time = Tp(1);
  h.payload_offset = 40;
  net.SendRaw(f[0]);
  net.SendRaw(QuilpDatagram(h, std::span(bytes).subspan(40, 50)));
  std::vector<std::byte> buf(100);
  auto [ec, p] = Next(rx, buf);
  EXPECT_EQ(ec, RxErrc::kCoverage);
  EXPECT_FALSE(p);
}

TEST(Quilp, HeldHandlesLimitTheSamplesInFlight) {
  Loopback net;
  auto cfg = RxQuilp(1);
  cfg.buf_packets = 1;
  Receiver rx(cfg, net.rx, nullptr);
  Sender tx(TxQuilp(1), net.tx, nullptr);
  ASSERT_FALSE(tx.SendSample(Pattern(8, 1)));
  ASSERT_FALSE(tx.SendSample(Pattern(8, 2)));
  std::vector<std::byte> buf(8);
  auto [ec, held] = Next(rx, buf);
  ASSERT_FALSE(ec);
  auto [ec2, none] = Next(rx, buf);
  EXPECT_EQ(ec2, RxErrc::kNoPacketBuffer);
  held.reset();  // released through the receiver's packet deleter
  auto [ec3, p3] = Next(rx, buf);
  ASSERT_FALSE(ec3) << ec3.message();
  EXPECT_EQ(buf, Pattern(8, 2));
}

TEST(Quilp, ASampleStartedInAnotherBufferIsDropped) {
  Loopback net;
  Receiver rx(RxQuilp(2), net.rx, nullptr);
  const auto bytes = Pattern(100, 1);
  auto f = QuilpFrames(1, 1, bytes, {50, 50});
  net.SendRaw(f[0]);
  std::vector<std::byte> one(100), other(100);
  auto [ec, p] = rx.ReceiveSample(one, 20ms);
  EXPECT_EQ(ec, std::errc::timed_out);
  net.SendRaw(f[1]);
  auto [ec2, p2] = rx.ReceiveSample(other, 20ms);
  EXPECT_EQ(ec2, RxErrc::kSampleIncomplete) << "the sample begun in the other buffer is given up";
  auto [ec3, p3] = rx.ReceiveSample(other, 20ms);
  EXPECT_EQ(ec3, std::errc::timed_out) << "the second half alone is no sample";
  EXPECT_EQ(rx.DroppedSamples(), 1u);
}

// A sample that cannot complete (only its first packet came) is given up once it got no packet for
// the give-up time: the receive waiting for the next sample returns its report then instead of
// waiting on, the report comes once, and the sample's late packets are ignored. Both receivers, with
// one receive that waits longer than the give-up time and with receives each shorter than it (a
// caller that polls: the sample's time runs from its last packet, not from each call).
TEST(Receivers, ASampleThatGetsNoPacketForTheGiveUpTimeIsGivenUpOnce) {
  constexpr std::chrono::milliseconds kGiveUpAfter{150};
  namespace brox = fenwa::v1::brox;
  // A receiver under test on its own loopback pair, with a 3-packet sample of its protocol.
  struct Probe {
    Loopback net;
    std::function<std::error_code(std::chrono::nanoseconds)> receive;
    std::function<std::size_t()> ignored;
    std::vector<std::vector<std::byte>> sample;
    std::vector<std::byte> buf = std::vector<std::byte>(100);
    std::unique_ptr<Receiver> quilp;
    std::unique_ptr<brox::Receiver> brox;
  };
  const auto quilpProbe = [&] {
    auto p = std::make_unique<Probe>();
    p->quilp = std::make_unique<Receiver>(RxQuilp(3, 0, kGiveUpAfter), p->net.rx, nullptr);
    p->receive = [q = p.get()](std::chrono::nanoseconds t) { return q->quilp->ReceiveSample(q->buf, t).first; };
    p->ignored = [q = p.get()] { return q->quilp->IgnoredFrames(); };
    p->sample = QuilpFrames(7, 700, Pattern(100, 1), {40, 40, 20});
    return p;
  };
  const auto broxProbe = [&] {
    auto p = std::make_unique<Probe>();
    brox::Receiver::Config c;
    c.data_unit_size = 2;
    c.give_up_after = kGiveUpAfter;
    p->brox = std::make_unique<brox::Receiver>(
        c,
        brox::Receiver::QuilpReceiverPtr(new Receiver(RxQuilp(3), p->net.rx, nullptr), [](Receiver* r) { delete r; }),
        nullptr);
    p->receive = [q = p.get()](std::chrono::nanoseconds t) { return q->brox->ReceiveSample({}, q->buf, {}, t).first; };
    p->ignored = [q = p.get()] { return q->brox->IgnoredFrames(); };
    wire::QuilpHeader h;
    h.frame_count = 3;
    h.sample_id = 7;
    h.time = Tp(700);
    wire::BroxHeader leader, payload, trailer;
    leader.kind = wire::kBroxLeader;
    leader.data_unit_size = 2;
    leader.data_size = 50;
    leader.packet_count = 3;
    payload.kind = wire::kBroxPayload;
    payload.data_unit_size = 2;
    payload.data_offset = 1;
    payload.data_units = 50;
    trailer.kind = wire::kBroxTrailer;
    trailer.data_size = 50;
    for (const auto* b : {&leader, &payload, &trailer}) {
      p->sample.push_back(BroxDatagram(h, *b, b == &payload ? Pattern(100, 1) : std::vector<std::byte>{}));
      ++h.frame_index;
    }
    return p;
  };
  for (const auto& [name, make] : {std::pair{"quilp", std::function<std::unique_ptr<Probe>()>(quilpProbe)},
                                   std::pair{"brox", std::function<std::unique_ptr<Probe>()>(broxProbe)}}) {
    for (const std::chrono::milliseconds each : {5000ms, 20ms}) {
      SCOPED_TRACE(fmt::format("{}, receives of {} ms", name, each.count()));
      const auto probe = make();
      probe->net.SendRaw(probe->sample[0]);
      const auto start = std::chrono::steady_clock::now();
      std::error_code got;
      do {
        got = probe->receive(each);
      } while (got == std::errc::timed_out && std::chrono::steady_clock::now() - start < 5s);
      EXPECT_EQ(got, RxErrc::kSampleIncomplete);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, kGiveUpAfter);
      EXPECT_LT(took, 5s) << "the report did not come at the give-up time";
      EXPECT_EQ(probe->receive(0ns), std::errc::timed_out) << "reported once";
      probe->net.SendRaw(probe->sample[1]);
      probe->net.SendRaw(probe->sample[2]);
      EXPECT_EQ(probe->receive(50ms), std::errc::timed_out) << "its late packets are no sample";
      EXPECT_EQ(probe->ignored(), 2u);
    }
  }
}

// A give-up time not above 0 is refused by both receivers.
TEST(Receivers, AGiveUpTimeNotAbove0IsRefused) {
  Loopback net;
  const auto message = [](const std::function<void()>& build) {
    try {
      build();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(message([&] { Receiver(RxQuilp(3, 0, 0ns), net.rx, nullptr); }),
            "quilp::Receiver: give_up_after must be above 0");
  fenwa::v1::brox::Receiver::Config c;
  c.give_up_after = -1ms;
  EXPECT_EQ(message([&] {
              fenwa::v1::brox::Receiver(
                  c,
                  fenwa::v1::brox::Receiver::QuilpReceiverPtr(new Receiver(RxQuilp(3), net.rx, nullptr),
                                                              [](Receiver* r) { delete r; }),
                  nullptr);
            }),
            "brox::Receiver: give_up_after must be above 0");
}

TEST(Quilp, SenderRefusesWhatItCannotSend) {
  Loopback net;
  auto cfg = TxQuilp(1);
  cfg.sample_size = 24;
  Sender tx(cfg, net.tx, nullptr);
  EXPECT_EQ(tx.SendSample(Pattern(25, 1)), std::errc::message_size);
  Sender big(TxQuilp(1), net.tx, nullptr);
  EXPECT_EQ(big.SendSample(Pattern(70000, 1)), std::errc::message_size);
  auto pieces = MakeTxIovsBuilder<10>();
  const auto b = Pattern(4, 1);
  for (int i = 0; i < 9; ++i) pieces.Add(b);
  EXPECT_EQ(big.SendPacket(pieces, Tp(0), 0), std::errc::invalid_argument) << "more pieces than niovs (8)";
  EXPECT_THROW(Sender(TxQuilp(0), net.tx, nullptr), std::runtime_error);
  EXPECT_THROW(Receiver(RxQuilp(0), net.rx, nullptr), std::runtime_error);
}

TEST(Quilp, ARefusedDestinationCountsAsSent) {
  std::uint16_t closedPort;
  {
    UdpRxSocket gone(RxConfig(), nullptr);
    closedPort = gone.LocalPort();
  }
  UdpTxSocket sock(TxConfig(closedPort), nullptr);
  Sender tx(TxQuilp(1), sock, nullptr);
  for (int i = 0; i < 3; ++i) {
    const auto e = tx.SendSample(Pattern(24, 1));
    EXPECT_TRUE(!e || e.value() == 111) << e.message();
  }
}

}  // namespace
}  // namespace vorn_quilp_test
