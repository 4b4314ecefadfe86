// Cost of one slot write and one copying read at the payload sizes the system hands between its
// threads: 8 B (a tip/tilt pair), 21408 B (M4's capacitive-sensor record) and 115200 B (a corvi
// image), each beside a bare memcpy of the same size, which bounds it. The waitable variant adds the
// ready bit and a condition-variable notification with nobody waiting.
#include "zarnlib/dataSync.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>

namespace {

template <std::size_t N>
struct Payload {
  std::array<std::byte, N> bytes{};
};

template <std::size_t N>
using Single = vorn::zarn::DataSyncSingle<Payload<N>, vorn::zarn::BasicDataSetter<Payload<N>>>;
template <std::size_t N>
using Waitable = vorn::zarn::DataSyncSingleWaitable<Payload<N>, vorn::zarn::BasicDataSetter<Payload<N>>>;

const hirlo::Hirlo::time_point kStamp{hirlo::Hirlo::duration(1)};

template <std::size_t N>
void BM_Memcpy(benchmark::State& state) {
  auto from = std::make_unique<Payload<N>>();
  auto to = std::make_unique<Payload<N>>();
  for (auto _ : state) {
    std::memcpy(to.get(), from.get(), N);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

template <class Slot, std::size_t N>
void SlotWrite(benchmark::State& state, Slot& slot) {
  auto value = std::make_unique<Payload<N>>();
  vorn::defs::sample_id_t id = 0;
  for (auto _ : state) {
    slot.SetData(*value, ++id, kStamp);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

template <std::size_t N>
void BM_SlotWrite(benchmark::State& state) {
  SlotWrite<Single<N>, N>(state, *std::make_unique<Single<N>>());
}

template <std::size_t N>
void BM_SlotWriteWaitableCV(benchmark::State& state) {
  SlotWrite<Waitable<N>, N>(state, *std::make_unique<Waitable<N>>(false));
}

template <std::size_t N>
void BM_SlotCopyRead(benchmark::State& state) {
  auto slot = std::make_unique<Single<N>>();
  slot->SetData(Payload<N>{}, 1u, kStamp);
  auto copy = std::make_unique<Payload<N>>();
  vorn::defs::sample_id_t id = 0;
  hirlo::Hirlo::time_point stamp;
  for (auto _ : state) {
    benchmark::DoNotOptimize(slot->GetAttribute().ReadData(*copy, id, stamp));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * N));
}

}  // namespace

BENCHMARK(BM_Memcpy<8>);
BENCHMARK(BM_SlotWrite<8>);
BENCHMARK(BM_SlotWriteWaitableCV<8>);
BENCHMARK(BM_SlotCopyRead<8>);
BENCHMARK(BM_Memcpy<21408>);
BENCHMARK(BM_SlotWrite<21408>);
BENCHMARK(BM_SlotWriteWaitableCV<21408>);
BENCHMARK(BM_SlotCopyRead<21408>);
BENCHMARK(BM_Memcpy<115200>);
BENCHMARK(BM_SlotWrite<115200>);
BENCHMARK(BM_SlotWriteWaitableCV<115200>);
BENCHMARK(BM_SlotCopyRead<115200>);

BENCHMARK_MAIN();
