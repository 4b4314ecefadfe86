// The table of guarded mappings as the SIGBUS handler reads it (shmMappingGuard.hpp): a slot that
// one thread releases and registers again for another mapping while the handler looks at it is read
// whole, never as one mapping's begin and the other's end. Such a range would span what lies between
// the two mappings (the heap, a library), and the handler would lay zeros over it.
#include "shmif/shmMappingGuard.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace vorn_shmMappingGuard_test {
namespace {

using vorn::common::shmif::GuardedMappings;
using vorn::common::shmif::HandleGuardedFault;
using vorn::common::shmif::ShmMappingGuard;

// A region of 16 pages stands for the process's memory: mapping A is pages 0 and 1, mapping B pages
// 12 and 13, and pages 2 to 11 between them (filled with a pattern) stand for the heap. One thread
// registers A, releases it, registers B in the slot A left, releases it, and again; meanwhile this
// thread simulates faults in the middle of the heap pages, which lie in no mapping. A torn read (A's
// begin, B's end) takes them for a guarded mapping's: the handler says it handled the fault and the
// pattern is gone.
TEST(ShmMappingGuard, ASlotReleasedAndRegisteredAgainWhileAFaultIsHandledIsNeverReadTorn) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 16;
  void* mapped = mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* region = static_cast<unsigned char*>(mapped);
  constexpr unsigned char kPattern = 0x5a;
  std::memset(region + 2 * page, kPattern, 10 * page);
  const unsigned char* heap = region + 6 * page;

  const std::size_t before = GuardedMappings();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> cycles{0};
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      { ShmMappingGuard a(region, 2 * page, "mapping A"); }
      { ShmMappingGuard b(region + 12 * page, 2 * page, "mapping B"); }
      cycles.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // A few million looks or two seconds, whichever comes first; the churn runs all the while.
  std::uint64_t looks = 0;
  std::uint64_t taken = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (looks < 4'000'000 && (looks % 4096 != 0 || std::chrono::steady_clock::now() < end)) {
    if (HandleGuardedFault(heap)) ++taken;
    ++looks;
  }
  stop.store(true);
  churn.join();

  EXPECT_EQ(taken, 0u) << "of " << looks << " simulated faults in the heap between the two mappings, " << taken
                       << " were taken for a fault in a guarded mapping (" << cycles.load()
                       << " release and registration cycles)";
  bool patternKept = true;
  for (std::size_t i = 2 * page; i < 12 * page && patternKept; ++i) patternKept = region[i] == kPattern;
  EXPECT_TRUE(patternKept) << "the handler laid zeros over the pages between the mappings";
  EXPECT_GT(cycles.load(), 100u) << "the slot was hardly ever released and registered again: the race was not run";
  EXPECT_EQ(GuardedMappings(), before);
  munmap(mapped, kPages * page);
}

// A fault inside a registered mapping is still handled, with the slot's neighbours changing around
// it: the range is laid over with zeros and marked, and the access reads zeros.
TEST(ShmMappingGuard, AFaultInARegisteredMappingIsHandledWhileOtherSlotsChange) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* region = static_cast<unsigned char*>(mapped);
  std::memset(region, 7, 4 * page);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      ShmMappingGuard other(region + 3 * page, page, "other mapping");
    }
  });
  {
    ShmMappingGuard guard(region, 2 * page, "guarded mapping");
    EXPECT_TRUE(HandleGuardedFault(region + page + 10));
    EXPECT_TRUE(guard.Faulted());
    EXPECT_EQ(region[page + 10], 0) << "the guarded range reads as zeros";
    EXPECT_EQ(region[2 * page], 7) << "the page after the range is left alone";
  }
  stop.store(true);
  churn.join();
  munmap(mapped, 4 * page);
}

}  // namespace
}  // namespace vorn_shmMappingGuard_test
