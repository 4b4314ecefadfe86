// The receive and send paths allocate nothing once the objects are built: every global allocation
// of this program is counted while samples go round.
#include "fenwaTestUtil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free. Where one is inlined into a delete expression, g++ sees
// free called on what operator new returned and warns (at -O1, the thread-sanitizer build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace fenwa_test;
namespace brox = fenwa::v1::brox;
namespace quilp = fenwa::v1::quilp;

TEST(NoAllocation, QuilpAndBroxSamplesGoRoundWithoutAllocating) {
  Loopback qnet, bnet(1 << 20);
  quilp::Receiver::Config qrc;
  qrc.num_frames = 3;
  quilp::Receiver qrx(qrc, qnet.rx, nullptr);
  quilp::Sender::Config qsc;
  qsc.num_frames = 3;
  qsc.checksum_enable = true;
  quilp::Sender qtx(qsc, qnet.tx, nullptr);

  quilp::Receiver::Config brq;
  brq.num_frames = 62;
  brox::Receiver::Config brc;
  brc.endianness = brox::kBigEndian;  // with byte-order conversion on both sides
  brc.leader_extended_info_size = 8;
  brox::Receiver brx(brc,
                     brox::Receiver::QuilpReceiverPtr(new quilp::Receiver(brq, bnet.rx, nullptr),
                                                      [](quilp::Receiver* r) { delete r; }),
                     nullptr);
  quilp::Sender::Config bqs;
  bqs.num_frames = 62;
  quilp::Sender bq(bqs, bnet.tx, nullptr);
  brox::Sender::Config bsc;
  bsc.endianness = brox::kBigEndian;
  bsc.leader_extended_info_size = 8;
  bsc.frame_size = 57600;
  brox::Sender btx(bsc, bq);

  const auto qsample = Pattern(21416, 1);
  const auto frame = Pattern(115200, 2);
  const auto ext = Pattern(8, 3);
  std::vector<std::byte> qbuf(21416), fbuf(115200), ebuf(8);

  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(qtx.SendSample(qsample));
      auto [qe, qp] = qrx.ReceiveSample(qbuf, 2s);
      ASSERT_FALSE(qe) << qe.message();
      ASSERT_FALSE(btx.SendSample(ext, frame, {}));
      auto [be, bs] = brx.ReceiveSample(ebuf, fbuf, {}, 2s);
      ASSERT_FALSE(be) << be.message();
    }
  };
  round(1);  // first use of the clock, the error categories and the logger
  const std::size_t before = g_allocations.load();
  round(20);
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_TRUE(qbuf == qsample);
  EXPECT_TRUE(fbuf == frame);
}
