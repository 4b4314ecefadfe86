// brox over real UDP sockets on 127.0.0.1: camera-sized samples arrive intact with their leader and
// trailer information; lost, foreign and mismatched packets give error codes, never a sample.
#include "fenwaTestUtil.hpp"
#include "strayPatterns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

namespace vorn_brox_test {
namespace {

using namespace fenwa_test;
namespace brox = fenwa::v1::brox;
namespace quilp = fenwa::v1::quilp;

namespace {

struct BroxStream {
  std::uint16_t packets;
  std::uint8_t unit;
  std::uint8_t leaderExt;
  std::uint8_t trailerExt;
  std::uint8_t endianness = brox::kLittleEndian;
  std::uint8_t padding = 0;
};

// A brox receiver and sender over one loopback pair.
struct BroxPair {
  BroxPair(const BroxStream& s, std::uint64_t rxbuf = 0,
           std::chrono::nanoseconds giveUpAfter = brox::Receiver::Config{}.give_up_after)
      : net(rxbuf) {
    quilp::Receiver::Config qr;
    qr.num_frames = s.packets;
    brox::Receiver::Config br;
    br.give_up_after = giveUpAfter;
    br.endianness = s.endianness;
    br.leader_extended_info_size = s.leaderExt;
    br.trailer_extended_info_size = s.trailerExt;
    br.leading_padding_size = s.padding;
    br.data_unit_size = s.unit;
    br.buf_samples = 2;
    rx.emplace(br,
               brox::Receiver::QuilpReceiverPtr(new quilp::Receiver(qr, net.rx, nullptr),
                                                [](quilp::Receiver* r) { delete r; }),
               nullptr);
    quilp::Sender::Config qs;
    qs.num_frames = s.packets;
    qtx.emplace(qs, net.tx, nullptr);
    bs.endianness = s.endianness;
    bs.leader_extended_info_size = s.leaderExt;
    bs.trailer_extended_info_size = s.trailerExt;
    bs.leading_padding_size = s.padding;
    bs.data_unit_size = s.unit;
  }
  void SetFrameSize(std::uint32_t units) {
    bs.frame_size = units;
    tx.emplace(bs, *qtx);
  }
  Loopback net;
  std::optional<brox::Receiver> rx;
  std::optional<quilp::Sender> qtx;
  brox::Sender::Config bs;
  std::optional<brox::Sender> tx;
};

}  // namespace

TEST(Brox, CameraSizedSamplesArriveWholeWithLeaderAndTrailerInformation) {
  struct Case {
    const char* name;
    std::size_t bytes;
    BroxStream stream;
    std::uint64_t rxbuf;
  };
  const Case cases[] = {
      {"115200 B in 62 packets", 115200, {62, 2, 8, 4}, 450000},
      {"1566720 B in 206 packets", 1566720, {206, 2, 8, 4}, 4700160},
      {"19472 B in 5 packets, big-endian data units of 4", 19472, {5, 4, 4, 0, brox::kBigEndian}, 0},
      {"12 B in 3 packets, leading padding", 12, {3, 4, 33, 0, brox::kLittleEndian, 6}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroxPair pair(c.stream, c.rxbuf);
    pair.SetFrameSize(static_cast<std::uint32_t>(c.bytes / c.stream.unit));
    const auto payload = Pattern(c.bytes, 3);
    const auto leaderExt = Pattern(c.stream.leaderExt, 4);
    const auto trailerExt = Pattern(c.stream.trailerExt, 5);
    const auto t = Tp(1'234'567'890'123);

    std::vector<std::byte> gotPayload(c.bytes), gotLeader(c.stream.leaderExt), gotTrailer(c.stream.trailerExt);
    std::pair<std::error_code, brox::Receiver::Sample> got;
    // The receiver takes the packets while they come: the test does not rely on the socket buffer
    // holding a whole sample.
    std::thread receiver([&] { got = pair.rx->ReceiveSample(gotLeader, gotPayload, gotTrailer, 5s); });
    pair.tx->SetSampleId(777);
    const auto sent = pair.tx->SendSample(leaderExt, payload, trailerExt, t);
    receiver.join();
    ASSERT_FALSE(sent) << sent.message();

    auto& [ec, sample] = got;
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(sample.leader);
    ASSERT_TRUE(sample.trailer);
    EXPECT_TRUE(gotPayload == payload);
    EXPECT_EQ(gotLeader, leaderExt);
    EXPECT_EQ(gotTrailer, trailerExt);
    EXPECT_EQ(sample.leader->Status(), 0);
    EXPECT_EQ(sample.leader->SampleId(), 777u);
    EXPECT_EQ(sample.trailer->SampleId(), 777u);
    EXPECT_EQ(sample.leader->Timestamp().ToTimePoint(), t);
    EXPECT_EQ(sample.trailer->Timestamp().ToTimePoint(), t);
    EXPECT_EQ(sample.leader->DataSize(), c.bytes / c.stream.unit);
    EXPECT_EQ(sample.leader->PacketCount(), c.stream.packets);
    EXPECT_EQ(sample.leader->Header()[16], std::byte{0});
    EXPECT_EQ(sample.leader->Header()[19], std::byte{0x09});  // 777 = 0x309, big-endian
    EXPECT_EQ(pair.rx->Counters().Total(), 0u);
    // Once the leader is in, the payload packets are received straight into the buffer: only those
    // fetched together with the leader (at most a batch of 10) are copied.
    if (c.stream.packets > 12) {
      EXPECT_GE(pair.net.rx.LandedDatagrams(), c.stream.packets - 2u - 9u);
    }
  }
}

// The datagrams the sender makes of samples, caught by a socket of their own, to be replayed
// changed or in another order.
std::vector<std::vector<std::byte>> Datagrams(const BroxPair& pair, const quilp::Sender::Config& qs,
                                              std::uint32_t firstId, std::span<const std::vector<std::byte>> payloads,
                                              std::span<const std::byte> ext) {
  UdpRxSocket relay(RxConfig(4'000'000), nullptr);
  UdpTxSocket toRelay(TxConfig(relay.LocalPort()), nullptr);
  quilp::Sender q(qs, toRelay, nullptr);
  brox::Sender s(pair.bs, q);
  s.SetSampleId(firstId);
  std::vector<std::vector<std::byte>> out;
  for (const auto& payload : payloads) {
    if (s.SendSample(ext, payload, {})) return {};
    for (int i = 0; i < qs.num_frames; ++i) {
      std::span<const std::byte> d;
      if (relay.Receive(d, 1s)) return {};
      out.emplace_back(d.begin(), d.end());
    }
  }
  return out;
}

// The same, `packets` quilp frames to a sample, without checksums.
std::vector<std::vector<std::byte>> Datagrams(const BroxPair& pair, std::uint16_t packets, std::uint32_t firstId,
                                              std::span<const std::vector<std::byte>> payloads,
                                              std::span<const std::byte> ext) {
  quilp::Sender::Config qs;
  qs.num_frames = packets;
  return Datagrams(pair, qs, firstId, payloads, ext);
}

// The datagrams of samples of `packets` packets each, cut into the samples.
std::vector<StrayDatagrams> SplitSamples(const StrayDatagrams& datagrams, std::size_t packets) {
  std::vector<StrayDatagrams> samples;
  for (auto at = datagrams.begin(); datagrams.end() - at >= static_cast<std::ptrdiff_t>(packets); at += packets) {
    samples.emplace_back(at, at + static_cast<std::ptrdiff_t>(packets));
  }
  return samples;
}

// Makes a datagram another sender's: sample id `id`, a time stamp of its own.
void MakeForeign(StrayDatagram& d, std::uint32_t id) {
  wire::StoreBe32(&d[wire::kOffSampleId], id);
  d[wire::kOffTime] ^= std::byte{0x40};
}

// Foreign samples made of `model`, a sample's datagrams: sample ids from `firstId`, time stamps of
// their own.
ForeignSamples ForeignFrom(StrayDatagrams model, std::uint32_t firstId) {
  return ForeignSamples(std::move(model),
                        [firstId](StrayDatagram& d, std::uint32_t n) { MakeForeign(d, firstId + n); });
}

// One receive of a stream's samples into `leader` and `payload` (ReceiveSampleUpTo when `upTo`): the
// error, or the sample's id and whether it is the stream's sample of that id, whole: sample
// firstId + k carries payloads[k] (data units of 2 bytes) and `ext` as its leader's information.
struct StreamReceive {
  brox::Receiver& rx;
  bool upTo;
  std::uint32_t firstId;
  std::span<const std::vector<std::byte>> payloads;
  std::span<const std::byte> ext;
  std::vector<std::byte>& leader;
  std::vector<std::byte>& payload;

  StrayReceived operator()(std::chrono::nanoseconds timeout) const {
    auto [ec, s] = upTo ? rx.ReceiveSampleUpTo(leader, payload, {}, timeout)
                        : rx.ReceiveSample(leader, payload, {}, timeout);
    if (ec) return {ec};
    const std::uint32_t id = s.leader->SampleId();
    const std::uint32_t k = id - firstId;  // past the payloads for an id before firstId too
    const bool whole = k < payloads.size() && s.leader->DataSize() * 2u == payloads[k].size() &&
                       std::ranges::equal(leader, ext) &&
                       std::equal(payloads[k].begin(), payloads[k].end(), payload.begin());
    return {{}, id, whole};
  }
};

TEST(Brox, PacketsOtherThanTheOnesPredictedNeverLeaveTheirBytesInTheSample) {
  // Samples 8 and 9 of 40 packets, checksummed, all sent before the receive starts: the receiver
  // predicts where each next payload packet of sample 8 goes and receives it there. Each case
  // changes what arrives in the middle of sample 8 (packets 20 on, well after its leader); sample 8
  // must then be the sent one or an error, never a mix, and sample 9 must follow whole.
  const BroxStream stream{40, 2, 8, 0, brox::kBigEndian};
  const std::size_t bytes = 38 * 700;
  const std::vector<std::vector<std::byte>> sent = {Pattern(bytes, 11), Pattern(bytes, 12)};
  const auto ext = Pattern(8, 2);
  using Datagrams_t = std::vector<std::vector<std::byte>>;
  auto flipLastByte = [](std::vector<std::byte> d) {
    d.back() ^= std::byte{0x5a};
    return d;
  };

  struct Case {
    const char* name;
    std::function<void(Datagrams_t&)> change;
    std::optional<RxErrc> want;  // the first receive's error; none: sample 8 arrives whole
  };
  const Case cases[] = {
      {"two payload packets swapped", [](Datagrams_t& d) { std::swap(d[20], d[21]); }, std::nullopt},
      {"a damaged copy of the next packet before it",
       [&](Datagrams_t& d) { d.insert(d.begin() + 20, flipLastByte(d[20])); }, std::nullopt},
      {"a changed repeat of a packet already in",
       [&](Datagrams_t& d) {
         auto repeat = d[19];
         repeat.back() ^= std::byte{1};
         // The repeat carries the checksum of its changed bytes: only the sample logic can refuse it.
         wire::QuilpHeader h;
         const std::span<const std::byte> all(repeat);
         ASSERT_FALSE(wire::DecodeQuilpHeader(all, h, false));
         const auto payload = all.subspan(wire::kQuilpHeaderSize);
         wire::StoreBe32(&repeat[wire::kOffChecksum], wire::QuilpChecksum(repeat.data(), {&payload, 1}));
         d.insert(d.begin() + 22, repeat);
       },
       std::nullopt},
      {"a packet of sample 9 in place of one of 8", [](Datagrams_t& d) { d[25] = d[40 + 25]; },
       RxErrc::kSampleIncomplete},
      {"a short packet", [](Datagrams_t& d) { d.insert(d.begin() + 20, std::vector<std::byte>(d[20].begin(), d[20].end() - 2)); },
       std::nullopt},
      {"a long packet", [](Datagrams_t& d) { auto l = d[20]; l.resize(l.size() + 6); d.insert(d.begin() + 20, l); },
       std::nullopt},
      {"bytes of no protocol the size of a packet", [](Datagrams_t& d) { d.insert(d.begin() + 20, Pattern(d[20].size(), 7)); },
       std::nullopt},
      {"a lost packet", [](Datagrams_t& d) { d.erase(d.begin() + 30); }, RxErrc::kSampleIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroxPair pair(stream, 4'000'000);
    pair.SetFrameSize(bytes / 2);
    quilp::Sender::Config qs;
    qs.num_frames = stream.packets;
    qs.checksum_enable = true;
    auto datagrams = Datagrams(pair, qs, 8, sent, ext);
    ASSERT_EQ(datagrams.size(), 80u);
    c.change(datagrams);
    for (const auto& d : datagrams) pair.net.SendRaw(d);

    // Errors of single packets come one per call, the samples in progress going on in the next; a
    // sample given up is reported after the sample that outlived it.
    std::vector<std::byte> payload(bytes), leader(8);
    std::vector<std::error_code> errors;
    std::vector<std::uint32_t> samples;
    for (;;) {
      auto [ec, s] = pair.rx->ReceiveSample(leader, payload, {}, 300ms);
      if (ec == std::errc::timed_out) break;
      if (ec) {
        errors.push_back(ec);
        continue;
      }
      samples.push_back(s.leader->SampleId());
      EXPECT_TRUE(payload == sent[s.leader->SampleId() - 8]) << "sample " << s.leader->SampleId() << " whole";
    }
    EXPECT_EQ(samples, (c.want ? std::vector<std::uint32_t>{9} : std::vector<std::uint32_t>{8, 9}));
    if (c.want) {
      EXPECT_NE(std::find(errors.begin(), errors.end(), *c.want), errors.end());
    }
    EXPECT_GT(pair.net.rx.LandedDatagrams(), 20u);
  }
}

TEST(Brox, EightMegabyteFrameOf943PacketsPassesWithTheConfiguredBuffer) {
  BroxPair pair({943, 2, 28, 0}, 25'165'824);
  if (pair.net.rx.ReceiveBufferSize() < 25'165'824) {
    GTEST_SKIP() << "the kernel granted a receive buffer of " << pair.net.rx.ReceiveBufferSize()
                 << " B of the 25165824 B configured (net.core.rmem_max, no CAP_NET_ADMIN): an 8 MB sample "
                    "is only guaranteed with the configured buffer";
  }
  const std::size_t bytes = 2048 * 2048 * 2;
  pair.SetFrameSize(bytes / 2);
  const auto payload = Pattern(bytes, 8);
  const auto ext = Pattern(28, 9);
  std::vector<std::byte> gotPayload(bytes), gotExt(28);
  std::pair<std::error_code, brox::Receiver::Sample> got;
  std::thread receiver([&] { got = pair.rx->ReceiveSample(gotExt, gotPayload, {}, 10s); });
  const auto sent = pair.tx->SendSample(ext, payload, {});
  receiver.join();
  ASSERT_FALSE(sent) << sent.message();
  ASSERT_FALSE(got.first) << got.first.message() << " (receive buffer " << pair.net.rx.ReceiveBufferSize() << " B)";
  EXPECT_TRUE(gotPayload == payload);
  EXPECT_EQ(gotExt, ext);
}

TEST(Brox, BigEndianDataUnitsAreDeliveredInHostOrder) {
  // A hand-made sample of two 32-bit units, 1 and 0x01020304, big-endian on the wire.
  BroxPair pair({3, 4, 0, 0, brox::kBigEndian});
  wire::QuilpHeader q;
  q.frame_count = 3;
  q.sample_id = 1;
  wire::BroxHeader l{.kind = wire::kBroxLeader, .data_unit_size = 4, .data_size = 2, .packet_count = 3};
  wire::BroxHeader p{.kind = wire::kBroxPayload, .data_unit_size = 4, .data_offset = 1, .data_units = 2};
  wire::BroxHeader t{.kind = wire::kBroxTrailer, .data_size = 2};
  const std::byte data[] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1},
                            std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
  pair.net.SendRaw(BroxDatagram(q, l, {}));
  q.frame_index = 1;
  q.payload_offset = wire::kBroxHeaderSize;
  pair.net.SendRaw(BroxDatagram(q, p, data));
  q.frame_index = 2;
  q.payload_offset = 2 * wire::kBroxHeaderSize + 8;
  pair.net.SendRaw(BroxDatagram(q, t, {}));

  std::uint32_t values[2] = {};
  auto [ec, s] = pair.rx->ReceiveSample({}, std::as_writable_bytes(std::span(values)), {}, 2s);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 0x01020304u);
}

TEST(Brox, LostOrForeignPacketsGiveAnErrorNotASample) {
  const BroxStream stream{6, 2, 8, 0};
  const std::size_t bytes = 4000;
  const auto good = Pattern(bytes, 1);
  const auto ext = Pattern(8, 2);

  // Each case sends something bad and then a good sample with id 9.
  struct Case {
    const char* name;
    std::function<void(BroxPair&)> bad;
    RxErrc want;
    bool afterSample = false;  // reported after the good sample (a sample given up when it completed)
  };
  const auto lossy = [&](BroxPair& pair) {
    // Sample 8 without its third packet: the sender's frames, one dropped by a socket in between.
    UdpRxSocket relay(RxConfig(), nullptr);
    UdpTxSocket toRelay(TxConfig(relay.LocalPort()), nullptr);
    quilp::Sender::Config qs;
    qs.num_frames = stream.packets;
    quilp::Sender q(qs, toRelay, nullptr);
    brox::Sender s(pair.bs, q);
    s.SetSampleId(8);
    ASSERT_FALSE(s.SendSample(ext, good, {}));
    for (int i = 0; i < stream.packets; ++i) {
      std::span<const std::byte> d;
      ASSERT_FALSE(relay.Receive(d, 1s));
      if (i != 2) pair.net.SendRaw(d);
    }
  };
  const auto foreignQuilp = [&](BroxPair& pair) {
    wire::QuilpHeader q;
    q.frame_count = 1;
    pair.net.SendRaw(QuilpDatagram(q, Pattern(30, 1)));  // a quilp frame without a brox header
  };
  const auto garbage = [&](BroxPair& pair) { pair.net.SendRaw(Pattern(500, 5)); };
  const auto leaderAlone = [&](BroxPair& pair) {
    // A leader announcing a sample of another size than the caller's buffer.
    wire::QuilpHeader q;
    q.frame_count = stream.packets;
    q.sample_id = 8;
    wire::BroxHeader l{.kind = wire::kBroxLeader, .flags = wire::kBroxFlagLittleEndian, .data_unit_size = 2,
                       .data_size = bytes / 2 + 1, .packet_count = stream.packets, .ext_size = 8};
    pair.net.SendRaw(BroxDatagram(q, l, ext));
  };
  const auto wrongExt = [&](BroxPair& pair) {
    wire::QuilpHeader q;
    q.frame_count = stream.packets;
    q.sample_id = 8;
    wire::BroxHeader l{.kind = wire::kBroxLeader, .flags = wire::kBroxFlagLittleEndian, .data_unit_size = 2,
                       .data_size = bytes / 2, .packet_count = stream.packets, .ext_size = 4};
    pair.net.SendRaw(BroxDatagram(q, l, Pattern(4, 1)));
  };
  const auto bigEndianStream = [&](BroxPair& pair) {
    wire::QuilpHeader q;
    q.frame_count = stream.packets;
    q.sample_id = 8;
    wire::BroxHeader l{.kind = wire::kBroxLeader, .data_unit_size = 2, .data_size = bytes / 2,
                       .packet_count = stream.packets, .ext_size = 8};
    pair.net.SendRaw(BroxDatagram(q, l, ext));
  };
  const Case cases[] = {
      {"a lost payload packet", lossy, RxErrc::kSampleIncomplete, true},
      {"a quilp frame that is no brox packet", foreignQuilp, RxErrc::kMalformedBrox},
      {"bytes of no protocol", garbage, RxErrc::kNotQuilp},
      {"a sample larger than the buffer", leaderAlone, RxErrc::kBufferTooSmall},
      {"leader information of another size", wrongExt, RxErrc::kExtendedInfoSize},
      {"data units of the other byte order", bigEndianStream, RxErrc::kFormatMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroxPair pair(stream);
    pair.SetFrameSize(bytes / 2);
    c.bad(pair);
    pair.tx->SetSampleId(9);
    ASSERT_FALSE(pair.tx->SendSample(ext, good, {}));

    std::vector<std::byte> payload(bytes), leader(8);
    auto [ec, s] = pair.rx->ReceiveSample(leader, payload, {}, 2s);
    auto [ec2, s2] = pair.rx->ReceiveSample(leader, payload, {}, 2s);
    if (c.afterSample) {
      std::swap(ec, ec2);
      std::swap(s, s2);
    }
    EXPECT_EQ(ec, c.want) << ec.message();
    EXPECT_FALSE(s.leader);
    EXPECT_FALSE(s.trailer);
    ASSERT_FALSE(ec2) << ec2.message();
    EXPECT_EQ(s2.leader->SampleId(), 9u);
    EXPECT_TRUE(payload == good);
  }
}

TEST(Brox, StatusSourceAndByteOrderTravelInTheLeader) {
  BroxPair pair({3, 4, 4, 0});
  pair.bs.source = brox::kSourceSimulated;
  pair.SetFrameSize(2);
  const auto payload = Pattern(8, 1);
  ASSERT_FALSE(pair.tx->SendSample(Pattern(4, 1), payload, {}, std::nullopt, std::nullopt, std::uint8_t{'E'}));
  std::vector<std::byte> got(8), ext(4);
  auto [ec, s] = pair.rx->ReceiveSample(ext, got, {}, 2s);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.leader->Status(), 'E');
  EXPECT_EQ(s.leader->Flags(), wire::kBroxFlagSimulated | wire::kBroxFlagLittleEndian);
}

TEST(Brox, SenderRefusesPiecesOfTheWrongSize) {
  BroxPair pair({5, 4, 36, 0});
  pair.SetFrameSize(4866);
  const auto payload = Pattern(19464, 1);
  const auto ext = Pattern(36, 1);
  EXPECT_FALSE(pair.tx->SendSample(ext, payload, {}));
  EXPECT_EQ(pair.tx->SendSample(Pattern(35, 1), payload, {}), std::errc::invalid_argument);
  EXPECT_EQ(pair.tx->SendSample(ext, Pattern(19460, 1), {}), std::errc::invalid_argument);
  EXPECT_EQ(pair.tx->SendSample(ext, payload, Pattern(1, 1)), std::errc::invalid_argument);
  pair.bs.max_packet_data = 1000;
  pair.tx.emplace(pair.bs, *pair.qtx);
  EXPECT_EQ(pair.tx->SendSample(ext, payload, {}), std::errc::message_size);
  pair.bs.frame_size = 0;
  EXPECT_THROW(brox::Sender(pair.bs, *pair.qtx), std::runtime_error);
}

// The packet-by-packet receive of a caller that assembles samples itself: the leader gives the data
// size and the packet count, each payload packet its 1-based data offset.
TEST(Brox, PacketByPacketReceiveGivesOffsetsCountedFromOne) {
  BroxPair pair({7, 2, 28, 0});
  const std::uint32_t units = 1001;
  pair.SetFrameSize(units);
  const auto payload = Pattern(units * 2, 6);
  const auto ext = Pattern(28, 7);
  pair.tx->SetSampleId(31);
  ASSERT_FALSE(pair.tx->SendSample(ext, payload, {}));

  std::vector<std::byte> gotExt(28), got(units * 2);
  auto leaderList = MakeRxIovsBuilder();
  leaderList.Add(gotExt);
  auto [ec, leader] = pair.rx->ReceiveLeaderPacket(leaderList, 1s);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(leader->DataSize(), units);
  EXPECT_EQ(leader->PacketCount(), 7);
  EXPECT_EQ(gotExt, ext);

  const std::uint32_t perPacket = (units + 7 - 3) / (7 - 2);  // 201
  std::size_t at = 0;
  for (std::uint32_t k = 0; k < 5; ++k) {
    const std::size_t chunk = std::min<std::size_t>(perPacket * 2, got.size() - at);
    auto list = MakeRxIovsBuilder();
    list.Add(std::span(got).subspan(at, chunk / 2)).Add(std::span(got).subspan(at + chunk / 2, chunk - chunk / 2));
    auto [pe, p] = pair.rx->ReceivePayloadPacket(list, 1s);
    ASSERT_FALSE(pe) << pe.message();
    EXPECT_EQ(p->DataOffset(), 1 + k * perPacket);
    EXPECT_EQ(p->SampleId(), 31u);
    at += chunk;
  }
  auto [te, trailer] = pair.rx->ReceiveTrailerPacket({}, 1s);
  ASSERT_FALSE(te) << te.message();
  EXPECT_EQ(trailer->SampleId(), 31u);
  EXPECT_TRUE(got == payload);
}

// Lands the payload packets of a sample of equal packets in order from byte `next` of the buffer on.
class InOrderLander final : public Lander {
 public:
  InOrderLander(std::span<std::byte> buffer, std::size_t chunk) : m_buffer(buffer), m_chunk(chunk) {}
  std::size_t next = 0;

  Landing Predict(std::size_t k) noexcept override {
    const std::size_t at = next + k * m_chunk;
    if (k >= m_at.size() || at >= m_buffer.size()) return {};
    m_at[k] = at;
    return {wire::kQuilpHeaderSize + wire::kBroxHeaderSize, m_buffer.subspan(at, std::min(m_chunk, m_buffer.size() - at))};
  }
  bool Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept override {
    wire::QuilpHeader q;
    wire::BroxHeader b;
    if (wire::DecodeQuilpHeader(head, landed, q, false) || wire::DecodeBroxHeader(head.subspan(wire::kQuilpHeaderSize), b)) {
      return false;
    }
    return b.kind == wire::kBroxPayload && b.data_offset == 1 + m_at[k] / 2 && b.data_units * 2u == landed.size();
  }

 private:
  std::span<std::byte> m_buffer;
  std::size_t m_chunk;
  std::array<std::size_t, 64> m_at{};
};

TEST(Brox, PacketByPacketReceiveWithALanderTakesThePacketsInPlace) {
  // A checksummed sample of 7 packets; the leader is taken first, then the payload packets arrive
  // together, with a damaged copy of the third before it in one case.
  struct Case {
    const char* name;
    bool damagedCopy;
  };
  for (const Case c : {Case{"in order", false}, Case{"a damaged copy before the third packet", true}}) {
    SCOPED_TRACE(c.name);
    BroxPair pair({7, 2, 0, 0}, 1'000'000);
    const std::uint32_t units = 1000;
    pair.SetFrameSize(units);
    const auto payload = Pattern(units * 2, 16);
    quilp::Sender::Config qs;
    qs.num_frames = 7;
    qs.checksum_enable = true;
    auto datagrams = Datagrams(pair, qs, 5, std::vector<std::vector<std::byte>>{payload}, {});
    ASSERT_EQ(datagrams.size(), 7u);
    if (c.damagedCopy) {
      auto damaged = datagrams[3];
      damaged.back() ^= std::byte{0x20};
      datagrams.insert(datagrams.begin() + 3, damaged);
    }
    pair.net.SendRaw(datagrams[0]);
    auto [ec, leader] = pair.rx->ReceiveLeaderPacket({}, 1s);
    ASSERT_FALSE(ec) << ec.message();
    for (std::size_t i = 1; i < datagrams.size(); ++i) pair.net.SendRaw(datagrams[i]);

    std::vector<std::byte> got(units * 2);
    const std::size_t chunk = 2 * 200;
    InOrderLander lander(got, chunk);
    std::vector<std::error_code> errors;
    for (std::size_t at = 0; at < got.size();) {
      auto list = MakeRxIovsBuilder();
      list.Add(std::span(got).subspan(at, chunk));
      lander.next = at;
      auto [pe, p] = pair.rx->ReceivePayloadPacket(list, 1s, &lander);
      if (pe) {
        ASSERT_NE(pe, std::errc::timed_out);
        errors.push_back(pe);
        continue;
      }
      EXPECT_EQ(p->DataOffset(), 1 + at / 2);
      at += chunk;
    }
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(errors, c.damagedCopy ? std::vector<std::error_code>{make_error_code(RxErrc::kChecksum)}
                                    : std::vector<std::error_code>{});
    // The packets came in one batch, each where it was predicted but the one after the damaged copy.
    EXPECT_GE(pair.net.rx.LandedDatagrams(), c.damagedCopy ? 3u : 5u);
  }
}

TEST(Brox, PacketByPacketReceiveRefusesTheWrongKindAndTooLittleRoom) {
  BroxPair pair({3, 2, 8, 0});
  pair.SetFrameSize(10);
  ASSERT_FALSE(pair.tx->SendSample(Pattern(8, 1), Pattern(20, 1), {}));
  std::vector<std::byte> small(4), data(20);
  auto tooSmall = MakeRxIovsBuilder();
  tooSmall.Add(small);
  auto [e1, p1] = pair.rx->ReceiveLeaderPacket(tooSmall, 1s);
  EXPECT_EQ(e1, std::errc::message_size);
  auto list = MakeRxIovsBuilder();
  list.Add(data);
  auto [e2, p2] = pair.rx->ReceiveTrailerPacket({}, 1s);
  EXPECT_EQ(e2, brox::make_error_code(brox::RxErrc::kUnexpectedPacket)) << "a payload packet came";
  EXPECT_EQ(e2.value(), 8);
  auto [e3, p3] = pair.rx->ReceiveTrailerPacket({}, 1s);
  EXPECT_FALSE(e3) << e3.message();
  EXPECT_TRUE(p3->IsTrailer());
}

// The packet operations keep to the sample its leader began: a packet of another sample (another
// time stamp, topic or frame count with the same sample id, or a new leader) ends it with
// kSampleIncomplete and is kept for the next call; the packets of a sample taken or dropped are
// ignored from then on, so a sample sent twice is taken once.
TEST(Brox, PacketByPacketReceiveKeepsToTheSampleOfItsLeader) {
  const BroxStream stream{6, 2, 8, 0};
  const std::size_t bytes = 400;  // 4 payload packets of 100 bytes
  const std::vector<std::vector<std::byte>> payloads = {Pattern(bytes, 1), Pattern(bytes, 2)};
  using Datagrams_t = std::vector<std::vector<std::byte>>;
  const auto part = [](const Datagrams_t& d, std::size_t from, std::size_t to) {
    return Datagrams_t(d.begin() + static_cast<std::ptrdiff_t>(from), d.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const auto join = [](std::initializer_list<Datagrams_t> parts) {
    Datagrams_t all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Sample b's datagrams made to carry sample a's id, and its time stamp too when `sameTime`.
  const auto asSampleA = [](Datagrams_t b, const Datagrams_t& a, bool sameTime) {
    for (auto& d : b) {
      std::copy_n(a[0].begin() + wire::kOffSampleId, 4, d.begin() + wire::kOffSampleId);
      if (sameTime) {
        std::copy_n(a[0].begin() + wire::kOffTime, 8, d.begin() + wire::kOffTime);
      } else {
        d[wire::kOffTime + 7] = a[0][wire::kOffTime + 7] ^ std::byte{1};
      }
    }
    return b;
  };
  // The first half of sample a, then the second half of sample b with a's id and time stamp, each of
  // its datagrams changed by `change`.
  const auto secondHalfChanged = [&](const Datagrams_t& a, const Datagrams_t& b, auto change) {
    auto other = asSampleA(b, a, true);
    for (auto& d : other) change(d);
    return join({part(a, 0, 3), part(other, 3, 6)});
  };

  struct Case {
    const char* name;
    std::function<Datagrams_t(const Datagrams_t& a, const Datagrams_t& b)> traffic;
    std::vector<std::string> want;  // per sample: its payload (a, b) or the error that ended it
    std::size_t ignored;
  };
  const Case cases[] = {
      {"another leader with the same sample id before the payload",
       [&](const Datagrams_t& a, const Datagrams_t& b) { return join({part(a, 0, 1), asSampleA(b, a, false)}); },
       {"error 12", "b"}, 0},
      {"the second half of another sample with the same id, then the real one",
       [&](const Datagrams_t& a, const Datagrams_t& b) {
         return join({part(a, 0, 3), part(asSampleA(b, a, false), 3, 6), part(a, 3, 6)});
       },
       {"error 12"}, 3},
      {"the second half with the same id and time stamp, but another topic",
       [&](const Datagrams_t& a, const Datagrams_t& b) {
         return secondHalfChanged(a, b, [](auto& d) { wire::StoreBe32(&d[wire::kOffTopic], 5); });
       },
       {"error 12"}, 3},
      {"the second half with the same id and time stamp, but another frame count",
       [&](const Datagrams_t& a, const Datagrams_t& b) {
         return secondHalfChanged(a, b, [](auto& d) { wire::StoreBe16(&d[wire::kOffFrameCount], 7); });
       },
       {"error 12"}, 3},
      {"the sample twice", [&](const Datagrams_t& a, const Datagrams_t&) { return join({a, a}); }, {"a"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroxPair pair(stream, 1'000'000);
    pair.SetFrameSize(bytes / 2);
    const auto sent = Datagrams(pair, stream.packets, 7, payloads, Pattern(8, 3));
    ASSERT_EQ(sent.size(), 12u);
    for (const auto& d : c.traffic(part(sent, 0, 6), part(sent, 6, 12))) pair.net.SendRaw(d);

    // A caller that assembles samples: leader, 4 payload packets in order, trailer; packets of
    // another kind skipped; an error ends the sample.
    std::vector<std::string> got;
    std::vector<std::byte> ext(8), payload(bytes);
    const auto skipping = [](auto receive) {
      for (;;) {
        auto result = receive();
        if (result.first != make_error_code(RxErrc::kUnexpectedPacket)) return result;
      }
    };
    for (int samples = 0; samples < 10; ++samples) {
      auto leaderList = MakeRxIovsBuilder();
      leaderList.Add(ext);
      auto [le, leader] = skipping([&] { return pair.rx->ReceiveLeaderPacket(leaderList, 50ms); });
      if (le == std::errc::timed_out) break;
      ASSERT_FALSE(le) << le.message();
      std::error_code error;
      for (std::size_t at = 0; at < bytes && !error; at += 100) {
        auto list = MakeRxIovsBuilder();
        list.Add(std::span(payload).subspan(at, 100));
        error = skipping([&] { return pair.rx->ReceivePayloadPacket(list, 50ms); }).first;
      }
      if (!error) error = skipping([&] { return pair.rx->ReceiveTrailerPacket({}, 50ms); }).first;
      if (error) {
        pair.rx->DropSample();
        got.push_back("error " + std::to_string(error.value()));
      } else {
        got.push_back(payload == payloads[0] ? "a" : payload == payloads[1] ? "b" : "a mix");
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(pair.rx->IgnoredFrames(), c.ignored);
  }
}

// Packets of other samples before, between or after the packets of a frame never cost it: each
// sample is assembled on its own and the first whole one is handed out, so the frame and the next
// one arrive whole; a foreign sample (a leader alone, or with some of its data, holding the spare
// buffer or the caller's) is given up, once the next frame is whole when it has the first frame's id
// (an earlier sample of the sender, by its id), else once it got no packet for the give-up time, and
// reported by a call of its own. Every row runs through ReceiveSample and ReceiveSampleUpTo.
TEST(Brox, PacketsOfAnotherSampleAnywhereNeverCostAFrame) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  const BroxStream stream{6, 2, 8, 0};
  const std::size_t bytes = 400;  // 4 payload packets of 100 bytes
  using Datagrams_t = std::vector<std::vector<std::byte>>;
  // Sample `b` made another sender's: sample id `id`, a time stamp of its own.
  const auto foreign = [](Datagrams_t b, std::uint32_t id) {
    for (auto& d : b) MakeForeign(d, id);
    return b;
  };
  struct Traffic {
    Datagrams_t datagrams;
    std::size_t foreignSamples;
  };
  struct Case {
    const char* name;
    std::function<Traffic(const Datagrams_t& a, const Datagrams_t& f)> traffic;
  };
  const auto with = [](std::initializer_list<std::reference_wrapper<const std::vector<std::byte>>> list) {
    Datagrams_t out;
    for (const auto& d : list) out.push_back(d.get());
    return out;
  };
  const Case cases[] = {
      {"a foreign leader before the frame's leader",
       [&](auto& a, auto& f) { return Traffic{with({f[0], a[0], a[1], a[2], a[3], a[4], a[5]}), 1}; }},
      {"a foreign leader between the frame's leader and its payload",
       [&](auto& a, auto& f) { return Traffic{with({a[0], f[0], a[1], a[2], a[3], a[4], a[5]}), 1}; }},
      {"a foreign leader between payload packets",
       [&](auto& a, auto& f) { return Traffic{with({a[0], a[1], a[2], f[0], a[3], a[4], a[5]}), 1}; }},
      {"a foreign leader before the trailer",
       [&](auto& a, auto& f) { return Traffic{with({a[0], a[1], a[2], a[3], a[4], f[0], a[5]}), 1}; }},
      {"a foreign leader after the frame",
       [&](auto& a, auto& f) { return Traffic{with({a[0], a[1], a[2], a[3], a[4], a[5], f[0]}), 1}; }},
      {"a leader of another foreign sample before every packet of the frame",
       [&](auto& a, auto&) {
         Datagrams_t out;
         for (std::size_t k = 0; k < a.size(); ++k) {
           out.push_back(foreign(Datagrams_t{a[0]}, 100 + static_cast<std::uint32_t>(k))[0]);
           out.push_back(a[k]);
         }
         return Traffic{out, a.size()};
       }},
      {"a foreign sample's leader and half its data between the frame's packets (the spare buffer)",
       [&](auto& a, auto& f) {
         return Traffic{with({a[0], a[1], f[0], f[1], f[2], a[2], a[3], a[4], a[5]}), 1};
       }},
      {"a foreign sample's leader and data before the frame (the caller's buffer)",
       [&](auto& a, auto& f) {
         return Traffic{with({f[0], f[1], f[2], f[3], a[0], a[1], a[2], a[3], a[4], a[5]}), 1};
       }},
      {"a foreign sample's data alone between the frame's packets",
       [&](auto& a, auto& f) { return Traffic{with({a[0], a[1], f[3], a[2], f[2], a[3], a[4], a[5]}), 1}; }},
  };
  for (const bool upTo : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (upTo ? ", ReceiveSampleUpTo" : ", ReceiveSample"));
      BroxPair pair(stream, 1'000'000, kGiveUpAfter);
      pair.SetFrameSize(bytes / 2);
      const auto payloads = Payloads(3, bytes, 1);
      const auto ext = Pattern(8, 4);
      const auto sent = Datagrams(pair, stream.packets, 20, payloads, ext);
      ASSERT_EQ(sent.size(), 18u);
      const Datagrams_t a(sent.begin(), sent.begin() + 6), b(sent.begin() + 6, sent.begin() + 12);
      auto f = foreign(Datagrams_t(sent.begin() + 12, sent.end()), 20);  // the frame's sample id
      f[0][wire::kQuilpHeaderSize + wire::kBroxHeaderSize] ^= std::byte{0xff};  // and an exposure of its own
      const Traffic t = c.traffic(a, f);
      for (const auto& d : t.datagrams) pair.net.SendRaw(d);
      for (const auto& d : b) pair.net.SendRaw(d);

      std::vector<std::byte> payload(upTo ? bytes + 200 : bytes), leader(8);
      // Until the two frames and a report of each foreign sample came (or a receive waited out twice
      // the give-up time), then whatever else is queued.
      const auto results = ReceiveStrayResults(
          2 + t.foreignSamples, 2 * kGiveUpAfter,
          StreamReceive{.rx = *pair.rx, .upTo = upTo, .firstId = 20, .payloads = payloads, .ext = ext, .leader = leader,
                        .payload = payload});
      EXPECT_EQ(results.samples, (std::vector<std::string>{"20", "21"}));
      EXPECT_EQ(results.errors, std::vector<std::string>(t.foreignSamples, "error 12"))
          << "each foreign sample given up";
      EXPECT_EQ(pair.rx->DroppedSamples(), t.foreignSamples);
      EXPECT_EQ(pair.rx->Counters().Total(), t.foreignSamples) << "nothing else was refused";
    }
  }
}

// Stray packets of foreign samples, however many and wherever they come, never cost a sample of the
// stream once the receiver knows it (its first sample, sent alone, was handed out): every sample of
// the stream arrives whole and in order, each foreign sample is given up once (when a sample needs
// its place or store, or after the give-up time) and nothing else is refused. Every pattern runs
// through ReceiveSample and ReceiveSampleUpTo, its datagrams all queued before the first receive.
TEST(Brox, StrayPacketsNeverCostASampleOfTheStream) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  constexpr std::uint32_t kSamples = 11;  // the first alone, then 10 among strays
  const BroxStream stream{12, 2, 8, 0};
  const std::size_t bytes = 1000;  // 10 payload packets of 100 bytes
  for (const bool upTo : {false, true}) {
    for (const StrayPattern& pattern : StrayPatterns()) {
      SCOPED_TRACE(std::string(pattern.name) + (upTo ? ", ReceiveSampleUpTo" : ", ReceiveSample"));
      BroxPair pair(stream, 4'000'000, kGiveUpAfter);
      pair.SetFrameSize(bytes / 2);
      const auto payloads = Payloads(kSamples + 1, bytes, 10);
      const auto ext = Pattern(8, 4);
      const auto sent = Datagrams(pair, stream.packets, 20, payloads, ext);
      ASSERT_EQ(sent.size(), (kSamples + 1) * stream.packets);
      const auto samples = SplitSamples(sent, stream.packets);
      // The last one, made foreign: sample ids from 5000, time stamps of their own.
      auto foreign = ForeignFrom(samples.back(), 5000);
      const StrayTraffic traffic = PatternTraffic(pattern, std::span(samples).first(kSamples), foreign);
      for (const auto& item : traffic.items) pair.net.SendRaw(item.datagram);

      std::vector<std::byte> payload(upTo ? bytes + 200 : bytes), leader(8);
      // Until every sample and a report of each foreign sample came (or a receive waited out twice
      // the give-up time), then whatever else is queued.
      const auto results = ReceiveStrayResults(
          kSamples + foreign.Count(), 2 * kGiveUpAfter,
          StreamReceive{.rx = *pair.rx, .upTo = upTo, .firstId = 20, .payloads = std::span(payloads).first(kSamples),
                        .ext = ext, .leader = leader, .payload = payload});
      EXPECT_EQ(results.samples, SampleIds(20, kSamples));
      EXPECT_EQ(results.errors, std::vector<std::string>(foreign.Count(), "error 12"))
          << "each foreign sample given up once";
      EXPECT_EQ(pair.rx->DroppedSamples(), foreign.Count());
      EXPECT_EQ(pair.rx->Counters().Total(), foreign.Count()) << "nothing else was refused";
    }
  }
}

// A lossy link (LossyLinks): after the stream's first sample, a stretch of samples that each lose
// packets, longer than the stream's window of sample ids, then whole samples again. The stream is
// followed through the stretch: every whole sample is handed out (none is refused for samples of the
// stretch still in progress), each sample that lost a packet is given up once, at the latest when the
// next whole sample is, each foreign sample once (a foreign leader that nothing needs the place of
// after the give-up time), and nothing else is refused. The traffic is sent a sample at a time, what
// is queued taken before the next is sent.
TEST(Brox, TheStreamIsFollowedThroughAStretchOfSamplesThatLostPackets) {
  constexpr std::chrono::milliseconds kGiveUpAfter{500};
  constexpr std::uint32_t kWholeAfter = 20;
  const BroxStream stream{6, 2, 8, 0};
  const std::size_t bytes = 400;  // 4 payload packets of 100 bytes
  const std::uint32_t count = 1 + kLossyStretch + kWholeAfter;
  for (const LossyLink& link : LossyLinks()) {
    SCOPED_TRACE(link.name);
    BroxPair pair(stream, 1'000'000, kGiveUpAfter);
    pair.SetFrameSize(bytes / 2);
    const auto payloads = Payloads(count, bytes, 10);
    const auto ext = Pattern(8, 4);
    const auto sent = Datagrams(pair, stream.packets, 20, payloads, ext);
    ASSERT_EQ(sent.size(), count * stream.packets);
    const auto samples = SplitSamples(sent, stream.packets);
    // Foreign samples: the first sample with sample ids from 5000 and time stamps of their own.
    auto foreign = ForeignFrom(samples[0], 5000);

    std::vector<std::byte> payload(bytes), leader(8);
    LossyRun run(link, foreign, 20);
    const StreamReceive receive{.rx = *pair.rx, .upTo = false, .firstId = 20, .payloads = payloads, .ext = ext,
                                .leader = leader, .payload = payload};
    for (std::uint32_t k = 0; k < count; ++k) {
      const StrayTraffic traffic = run.Traffic(samples[k], k);
      for (const auto& item : traffic.items) pair.net.SendRaw(item.datagram);
      run.Take(0ns, receive);
    }
    run.Take(4 * kGiveUpAfter, receive);
    EXPECT_EQ(run.got, run.want) << run.got.size() << " of " << run.want.size() << " whole samples handed out";
    EXPECT_EQ(run.errors, run.lossy + foreign.Count()) << "each of " << run.lossy << " samples that lost a packet and "
                                                       << foreign.Count() << " foreign samples given up once";
    EXPECT_EQ(pair.rx->DroppedSamples(), run.lossy + foreign.Count());
    EXPECT_EQ(pair.rx->Counters().Total(), run.lossy + foreign.Count()) << "nothing else was refused";
  }
}

// A sender that begins its sample ids anew (a camera started again) is followed: its samples are
// handed out at once, though they do not continue the stream, and once the old ids were quiet for
// the give-up time the first of them handed out is the stream's line, so that stray packets of every
// pattern around its next samples cost none of them. The old ids end with a stretch of samples that
// lost a packet (the stream's front far past its line); the new ones carry on the old time stamps.
TEST(Brox, ASenderThatBeginsItsIdsAnewIsTheStreamOnceItsOldIdsWereQuietForTheGiveUpTime) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  constexpr std::uint32_t kSamples = 10;
  // The old ids, and the foreign samples' ids, far from the ids anew (from 1), however many of these
  // the host sends in twice the give-up time.
  constexpr std::uint32_t kOldIds = 0x4000'0000, kForeignIds = 0xc000'0000;
  const BroxStream stream{12, 2, 8, 0};
  const std::size_t bytes = 1000;  // 10 payload packets of 100 bytes
  for (const StrayPattern& pattern : StrayPatterns()) {
    SCOPED_TRACE(pattern.name);
    BroxPair pair(stream, 4'000'000, kGiveUpAfter);
    pair.SetFrameSize(bytes / 2);
    const auto ext = Pattern(8, 4);
    std::vector<std::byte> payload(bytes), leader(8);
    // The old ids: a whole sample, then 300 that each lose a payload packet and a whole one, taken
    // (and the lossy ones given up) before the sender begins anew.
    const auto old = Payloads(2 + kLossyStretch, bytes, 1000);
    const auto oldSent = Datagrams(pair, stream.packets, kOldIds, old, ext);
    ASSERT_EQ(oldSent.size(), old.size() * stream.packets);
    std::size_t oldTaken = 0, oldGivenUp = 0;
    // What is queued (timeout 0), or until every old sample was taken or given up.
    const auto takeOld = [&](std::chrono::nanoseconds timeout) {
      while (timeout == 0ns || oldTaken + oldGivenUp < old.size()) {
        auto [ec, s] = pair.rx->ReceiveSample(leader, payload, {}, timeout);
        if (ec == std::errc::timed_out) return;
        ++(ec ? oldGivenUp : oldTaken);
      }
    };
    for (std::size_t k = 0; k < old.size(); ++k) {
      const bool lossy = k != 0 && k + 1 != old.size();
      for (std::size_t i = 0; i < stream.packets; ++i) {
        if (!lossy || i != 5) pair.net.SendRaw(oldSent[k * stream.packets + i]);
      }
      takeOld(0ns);
    }
    takeOld(5s);
    ASSERT_EQ(oldTaken, 2u);
    ASSERT_EQ(oldGivenUp, kLossyStretch);
    const auto oldEnd = std::chrono::steady_clock::now();

    // The ids anew, sample by sample, each taken at once, until one was sent when the old ids had
    // been quiet for twice the give-up time.
    std::uint32_t id = 1;
    for (auto sentAt = oldEnd; sentAt - oldEnd < 2 * kGiveUpAfter;) {
      sentAt = std::chrono::steady_clock::now();
      const auto p = Pattern(bytes, id);
      pair.tx->SetSampleId(id);
      ASSERT_FALSE(pair.tx->SendSample(ext, p, {}));
      auto [ec, s] = pair.rx->ReceiveSample(leader, payload, {}, 5s);
      ASSERT_FALSE(ec) << "sample " << id << " of the ids anew: " << ec.message();
      ASSERT_EQ(s.leader->SampleId(), id);
      ASSERT_EQ(payload, p);
      ++id;
    }

    // The next samples of the ids anew among stray packets.
    const auto payloads = Payloads(kSamples, bytes, 10);
    const auto sent = Datagrams(pair, stream.packets, id, payloads, ext);
    ASSERT_EQ(sent.size(), kSamples * stream.packets);
    const auto samples = SplitSamples(sent, stream.packets);
    auto foreign = ForeignFrom(samples[0], kForeignIds);
    StrayTraffic traffic;
    pattern.before(traffic, foreign);
    for (const auto& sample : samples) pattern.sample(traffic, sample, foreign);
    for (const auto& item : traffic.items) pair.net.SendRaw(item.datagram);
    const auto results = ReceiveStrayResults(
        kSamples + foreign.Count(), 2 * kGiveUpAfter,
        StreamReceive{.rx = *pair.rx, .upTo = false, .firstId = id, .payloads = payloads, .ext = ext, .leader = leader,
                      .payload = payload});
    EXPECT_EQ(results.samples, SampleIds(id, kSamples)) << "after " << id - 1 << " samples of the ids anew";
    EXPECT_EQ(results.errors.size(), foreign.Count()) << "each foreign sample given up once";
    EXPECT_EQ(pair.rx->Counters().Total(), kLossyStretch + foreign.Count()) << "nothing else was refused";
  }
}

// A camera whose window changes sends samples of fewer packets from one sample on: they still
// continue the stream, and keep their place and store against every pattern of stray packets.
// Samples 20 and 21 of 1000 bytes in 12 packets, then 22 to 25 of 400 bytes in 6, through
// ReceiveSampleUpTo: all arrive whole, each foreign sample (of 12 packets) is given up once.
TEST(Brox, TheStreamKeepsItsPlaceWhenItsSamplesChangeTheirPacketCount) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  const BroxStream stream{12, 2, 8, 0};
  const auto ext = Pattern(8, 4);
  struct Part {
    std::uint16_t packets;
    std::size_t bytes;
    std::uint32_t firstId;
    std::size_t samples;
  };
  const Part parts[] = {{12, 1000, 20, 2}, {6, 400, 22, 4}};
  for (const StrayPattern& pattern : StrayPatterns()) {
    SCOPED_TRACE(pattern.name);
    BroxPair pair(stream, 4'000'000, kGiveUpAfter);
    std::vector<std::vector<std::byte>> payloads;
    std::vector<StrayDatagrams> samples;
    for (const Part& part : parts) {
      pair.bs.frame_size = static_cast<std::uint32_t>(part.bytes / 2);
      const auto these = Payloads(part.samples, part.bytes, static_cast<unsigned>(10 + payloads.size()));
      const auto sent = Datagrams(pair, part.packets, part.firstId, these, ext);
      ASSERT_EQ(sent.size(), part.samples * part.packets);
      const auto split = SplitSamples(sent, part.packets);
      samples.insert(samples.end(), split.begin(), split.end());
      payloads.insert(payloads.end(), these.begin(), these.end());
    }
    // Foreign samples: the first sample with sample ids from 5000 and time stamps of their own.
    auto foreign = ForeignFrom(samples[0], 5000);
    const StrayTraffic traffic = PatternTraffic(pattern, samples, foreign);
    for (const auto& item : traffic.items) pair.net.SendRaw(item.datagram);

    std::vector<std::byte> payload(1000), leader(8);
    const auto results = ReceiveStrayResults(
        samples.size() + foreign.Count(), 2 * kGiveUpAfter,
        StreamReceive{.rx = *pair.rx, .upTo = true, .firstId = 20, .payloads = payloads, .ext = ext, .leader = leader,
                      .payload = payload});
    EXPECT_EQ(results.samples, (std::vector<std::string>{"20", "21", "22", "23", "24", "25"}));
    EXPECT_EQ(results.errors, std::vector<std::string>(foreign.Count(), "error 12"))
        << "each foreign sample given up once";
    EXPECT_EQ(pair.rx->Counters().Total(), foreign.Count()) << "nothing else was refused";
  }
}

// A whole sample of another sender, between two samples of the stream, is handed out (it is a whole
// sample) but does not become the stream: the next sample of the stream keeps its place and store
// against foreign samples of more packets than it has, and arrives whole.
TEST(Brox, AWholeSampleOfAnotherSenderDoesNotTakeTheStreamsPlace) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  const BroxStream stream{12, 2, 8, 0};
  const std::size_t bytes = 1000;
  BroxPair pair(stream, 4'000'000, kGiveUpAfter);
  pair.SetFrameSize(bytes / 2);
  const auto payloads = Payloads(3, bytes, 1);
  const auto ext = Pattern(8, 4);
  const auto sent = Datagrams(pair, stream.packets, 20, payloads, ext);
  ASSERT_EQ(sent.size(), 3u * stream.packets);
  const auto samples = SplitSamples(sent, stream.packets);
  // Sample 22, made another sender's: sample ids from 5000, time stamps of their own.
  const auto foreign = [&](std::uint32_t id) {
    StrayDatagrams d = samples[2];
    for (auto& p : d) MakeForeign(p, id);
    return d;
  };
  std::vector<StrayDatagram> traffic;
  const auto add = [&](const StrayDatagrams& d, std::size_t from, std::size_t to) {
    traffic.insert(traffic.end(), d.begin() + from, d.begin() + to);
  };
  add(samples[0], 0, 12);
  add(foreign(5000), 0, 12);  // whole
  add(samples[1], 0, 3);
  for (std::uint32_t id : {5001, 5002, 5003}) add(foreign(id), 0, 11);  // leader and 10 payload packets
  add(foreign(5004), 0, 1);
  add(samples[1], 3, 12);
  for (const auto& d : traffic) pair.net.SendRaw(d);

  std::vector<std::byte> payload(bytes), leader(8);
  std::vector<std::string> got;
  for (std::chrono::nanoseconds timeout = 2 * kGiveUpAfter; got.size() < 7;) {
    auto [ec, s] = pair.rx->ReceiveSample(leader, payload, {}, timeout);
    if (ec == std::errc::timed_out) break;
    if (ec) {
      got.push_back("error " + std::to_string(ec.value()));
      continue;
    }
    const std::uint32_t id = s.leader->SampleId();
    const auto& want = payloads[id == 5000 ? 2 : id - 20];
    got.push_back(std::to_string(id) + (std::equal(want.begin(), want.end(), payload.begin()) ? "" : " changed"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"20", "5000", "error 12", "error 12", "21", "error 12", "error 12"}));
}

// A sender that claims the camera's source (a forged address passes `sender`) and continues sample
// ids of its own cannot hold the stream with samples that never complete: one whole sample of its
// own handed out first sets the line, then leaders of its next samples (each continuing its ids)
// come among the camera's frames. The stream's claim is renewed by whole samples handed out only,
// and ages from the first packet after one, so once the foreign sender handed out nothing for the
// give-up time while packets came, the camera's frames, which complete, take the stream: every frame
// sent from then on (by the test's clock, read after the receiver took the first frame's traffic) is
// handed out whole. Frames sent before may be lost. After the camera's restart, its claim is lost the
// same way to foreign leaders that come while it is quiet. Each foreign leader is given up once;
// nothing else is refused. The camera sends a frame every kPeriod (the receive that takes what is
// queued waits out that time).
TEST(Brox, ASenderWhoseSamplesNeverCompleteLosesTheStreamToOneWhoseSamplesDo) {
  constexpr std::chrono::milliseconds kGiveUpAfter{300};
  constexpr std::chrono::milliseconds kPeriod{20};
  constexpr std::uint32_t kAfter = 10;   // frames sent once the foreign claim is over
  constexpr std::uint32_t kFrames = 80;  // at most, with the frames before
  constexpr std::uint32_t kFirstId = 20, kOldId = 1000, kForeignId = 5000;
  const BroxStream stream{12, 2, 8, 0};
  const std::size_t bytes = 1000;  // 10 payload packets of 100 bytes
  using Place = std::function<void(StrayTraffic&, const StrayDatagrams& frame, ForeignSamples&, std::mt19937&)>;
  struct Case {
    const char* name;
    bool restart;  // the camera's stream first (3 frames), then only foreign leaders for the give-up time
    Place place;   // the camera's frame and the foreign leaders around it
  };
  const Place inside = [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f, std::mt19937&) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i == s.size() / 2) t.Foreign(f.Next().front());
      t.Stream(s[i]);
    }
  };
  // Blind: before each datagram a leader with the chance of one a frame.
  const Place blind = [](StrayTraffic& t, const StrayDatagrams& s, ForeignSamples& f, std::mt19937& rng) {
    for (const auto& d : s) {
      if (rng() % s.size() == 0) t.Foreign(f.Next().front());
      t.Stream(d);
    }
  };
  const Case cases[] = {
      {"a foreign leader inside every frame", false, inside},
      {"foreign leaders at random times, one a frame on the average", false, blind},
      {"a foreign leader inside every frame, after the camera's restart (its ids anew)", true, inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BroxPair pair(stream, 4'000'000, kGiveUpAfter);
    pair.SetFrameSize(bytes / 2);
    const auto ext = Pattern(8, 4);
    const auto payloads = Payloads(kFrames, bytes, 10);
    const auto samples = SplitSamples(Datagrams(pair, stream.packets, kFirstId, payloads, ext), stream.packets);
    ASSERT_EQ(samples.size(), kFrames);
    // Foreign samples: the camera's first, with sample ids from kForeignId and time stamps of their own.
    auto foreign = ForeignFrom(samples[0], kForeignId);
    std::mt19937 rng(7);
    std::vector<std::byte> payload(bytes), leader(8);
    std::vector<std::string> got, errors;
    // Takes results until a receive waits out `timeout`.
    const auto take = [&](const StreamReceive& receive, std::chrono::nanoseconds timeout) {
      for (;;) {
        const StrayReceived r = receive(timeout);
        if (r.ec == std::errc::timed_out) return;
        if (r.ec) {
          errors.push_back("error " + std::to_string(r.ec.value()));
        } else {
          got.push_back(std::to_string(r.id) + (r.whole ? "" : " changed"));
        }
      }
    };

    if (c.restart) {
      const auto oldPayloads = Payloads(3, bytes, 100);
      for (const auto& s : SplitSamples(Datagrams(pair, stream.packets, kOldId, oldPayloads, ext), stream.packets)) {
        for (const auto& d : s) pair.net.SendRaw(d);
      }
      const StreamReceive old{.rx = *pair.rx, .upTo = false, .firstId = kOldId, .payloads = oldPayloads, .ext = ext,
                              .leader = leader, .payload = payload};
      take(old, 0ns);
      ASSERT_EQ(got, SampleIds(kOldId, 3));
      got.clear();
      // The camera restarts: nothing of it for the give-up time, while the foreign leaders come on.
      for (const auto gap = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - gap <= kGiveUpAfter;) {
        pair.net.SendRaw(foreign.Next().front());
        take(old, kPeriod);
      }
      ASSERT_TRUE(got.empty()) << ::testing::PrintToString(got);
    }
    const StreamReceive receive{.rx = *pair.rx, .upTo = false, .firstId = kFirstId, .payloads = payloads,
                                .ext = ext, .leader = leader, .payload = payload};
    const std::uint32_t wholeId = kForeignId + foreign.Count();
    const auto whole = foreign.Next();
    for (std::size_t i = 0; i < whole.size(); ++i) pair.net.SendRaw(whole[i]);
    take(receive, 0ns);
    ASSERT_EQ(got, std::vector<std::string>{std::to_string(wholeId) + " changed"}) << "the foreign whole sample";
    got.clear();

    std::vector<std::string> sentAfter;  // frames sent once the foreign claim is over
    // The claim ages from the first packet after the foreign sample: the receiver read it before the
    // first frame's traffic was taken.
    auto claimOver = std::chrono::steady_clock::time_point::max();
    std::uint32_t sent = 0;
    for (; sent < kFrames && sentAfter.size() < kAfter; ++sent) {
      const auto sentAt = std::chrono::steady_clock::now();
      StrayTraffic traffic;
      c.place(traffic, samples[sent], foreign, rng);
      for (const auto& item : traffic.items) pair.net.SendRaw(item.datagram);
      if (sentAt >= claimOver) sentAfter.push_back(std::to_string(kFirstId + sent));
      take(receive, kPeriod);
      if (sent == 0) claimOver = std::chrono::steady_clock::now() + kGiveUpAfter;
    }
    ASSERT_EQ(sentAfter.size(), kAfter) << "the camera's " << kFrames << " frames were sent before the give-up time";
    // Until each frame and foreign leader came (taken or given up), then whatever else is queued.
    const auto rest = ReceiveStrayResults(sent + foreign.Count() - 1 - got.size() - errors.size(), 2 * kGiveUpAfter,
                                          receive);
    got.insert(got.end(), rest.samples.begin(), rest.samples.end());
    errors.insert(errors.end(), rest.errors.begin(), rest.errors.end());

    std::vector<std::string> missing;
    for (const auto& id : sentAfter) {
      if (std::ranges::find(got, id) == got.end()) missing.push_back(id);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of the " << kAfter
                                 << " frames sent once the foreign claim was over not handed out whole; handed out: "
                                 << ::testing::PrintToString(got);
    EXPECT_TRUE(std::ranges::none_of(got, [](const std::string& g) { return g.ends_with("changed"); }))
        << ::testing::PrintToString(got);
    const std::size_t lost = sent - got.size();
    EXPECT_EQ(errors, std::vector<std::string>(foreign.Count() - 1 + lost, "error 12"))
        << "each of " << foreign.Count() - 1 << " foreign leaders and " << lost << " frames lost given up once";
    EXPECT_EQ(pair.rx->Counters().Total(), errors.size()) << "nothing else was refused";
    RecordProperty(std::string(c.name) + ": frames lost", std::to_string(lost));
  }
}

// A socket that takes one sender's datagrams only drops every other one before reading it, counts it
// and reports it (RxErrc::kForeignSender), also while the payload packets of a frame are received
// into place; whole frames of another sender (another port of the host, or another address) are
// never taken, and the sender's frames arrive whole.
TEST(Brox, ASocketThatTakesOneSenderDropsEveryOtherOneUnread) {
  const BroxStream stream{12, 2, 8, 0};
  const std::size_t bytes = 1000;  // 10 payload packets of 100 bytes
  struct Case {
    const char* name;
    bool filter;
    bool anyPort;
    std::size_t refused;  // of the 2 x 12 foreign datagrams
    std::vector<std::uint32_t> samples;
  };
  const Case cases[] = {
      {"the sender's address and port", true, false, 24, {1, 3}},
      {"the sender's address, any port", true, true, 12, {1, 2, 3}},
      // Three frames with data at once, for the caller's buffer and one spare: the one that waited
      // longest for a packet, the sender's frame 1, gives way.
      {"no sender named: every sender's frames are taken", false, false, 0, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sender's port, chosen by the system for a socket that is gone again; the sender binds it.
    UdpTxSocket::Config fromHost = TxConfig(0), fromOtherPort = TxConfig(0), fromOtherAddress = TxConfig(0);
    fromHost.udp.src = UdpRxSocket(RxConfig(), nullptr).LocalPort();
    fromOtherAddress.ip.src = Ipv4("127.0.0.2");
    UdpRxSocket::Config rxc = RxConfig(1'000'000);
    if (c.filter) {
      rxc.sender = UdpRxSocket::Config::Sender{Ipv4("127.0.0.1"), c.anyPort ? std::uint16_t{0} : fromHost.udp.src};
    }
    UdpRxSocket rxSocket(rxc, nullptr);
    fromHost.udp.dst = fromOtherPort.udp.dst = fromOtherAddress.udp.dst = rxSocket.LocalPort();
    quilp::Receiver::Config qr;
    qr.num_frames = stream.packets;
    brox::Receiver::Config br;
    br.endianness = stream.endianness;
    br.leader_extended_info_size = stream.leaderExt;
    br.data_unit_size = stream.unit;
    br.buf_samples = 2;
    brox::Receiver rx(br,
                      brox::Receiver::QuilpReceiverPtr(new quilp::Receiver(qr, rxSocket, nullptr),
                                                       [](quilp::Receiver* r) { delete r; }),
                      nullptr);
    BroxPair maker(stream);  // for its sender settings
    maker.SetFrameSize(bytes / 2);
    const std::vector<std::vector<std::byte>> payloads = {Pattern(bytes, 1), Pattern(bytes, 2), Pattern(bytes, 3),
                                                          Pattern(bytes, 4)};
    const auto ext = Pattern(8, 5);
    const auto d = Datagrams(maker, stream.packets, 1, payloads, ext);
    ASSERT_EQ(d.size(), 48u);
    UdpTxSocket otherPort(fromOtherPort, nullptr), otherAddress(fromOtherAddress, nullptr);
    UdpTxSocket sender(fromHost, nullptr);
    const auto send = [](UdpTxSocket& s, const std::vector<std::byte>& bytes) {
      ::iovec v{const_cast<std::byte*>(bytes.data()), bytes.size()};
      ASSERT_FALSE(s.Send({&v, 1}));
    };
    // Frame 1 from the sender with frame 2 (another port) and frame 4 (another address) between its
    // packets, then frame 3 from the sender.
    for (std::size_t k = 0; k < 12; ++k) {
      send(sender, d[k]);
      send(otherPort, d[12 + k]);
      send(otherAddress, d[36 + k]);
    }
    for (std::size_t k = 24; k < 36; ++k) send(sender, d[k]);

    std::vector<std::byte> payload(bytes), leader(8);
    std::vector<std::uint32_t> samples;
    std::size_t foreignErrors = 0;
    for (;;) {
      auto [ec, s] = rx.ReceiveSample(leader, payload, {}, 100ms);
      if (ec == std::errc::timed_out) break;
      if (ec == RxErrc::kForeignSender) {
        ++foreignErrors;
        continue;
      }
      if (ec) continue;  // a frame given up (without the filter, 1 outlived by the others)
      samples.push_back(s.leader->SampleId());
      EXPECT_TRUE(payload == payloads[s.leader->SampleId() - 1]) << "frame " << s.leader->SampleId();
    }
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(samples, c.samples);
    EXPECT_EQ(foreignErrors, c.refused);
    EXPECT_EQ(rxSocket.ForeignDatagrams(), c.refused);
    EXPECT_EQ(rx.Counters().Count(RxErrc::kForeignSender), c.refused);
    EXPECT_GT(rxSocket.LandedDatagrams(), 0u) << "the sender's payload packets were received into place";
  }
}

TEST(UdpRxSocket, ASenderWithoutAnAddressIsRefused) {
  UdpRxSocket::Config c = RxConfig();
  c.sender = UdpRxSocket::Config::Sender{};
  EXPECT_THROW(UdpRxSocket(c, nullptr), std::runtime_error);
}

TEST(Brox, ReceiverNeedsAQuilpReceiver) {
  EXPECT_THROW(brox::Receiver({}, brox::Receiver::QuilpReceiverPtr(), nullptr), std::runtime_error);
}

}  // namespace
}  // namespace vorn_brox_test
