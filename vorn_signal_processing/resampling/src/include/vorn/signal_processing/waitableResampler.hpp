// Waitable resamplers: a resampler (a stage or a chain) that is also a ready flag, so that a consumer
// thread can block on a wait synchronizer until it has a sample instead of polling it.
//
// WaitableResampler is the flag interface the consumer sees. WaitableResamplerImplementation<R>
// builds R from its constructor arguments and then registers itself as the flag of a synchronizer
// of its own (condition variable). A consumer may move the flag to a synchronizer it shares with
// other flags (ReplaceSynchronizer) before it starts waiting.
//
// Notification: after every AddSample and after every GetSample (each once R has released its
// lock) the synchronizer is notified, whether or not a sample is ready; waiters wake, test
// IsDataReady (= HasSamples through the virtual table, so a chain pulls records forward) and wait
// again when it is false. Taking a sample thus also wakes a thread that waits for "not ready".
// Lifetime: the flag leaves its synchronizer before R is destroyed.
// Threads: as R; IsDataReady takes R's locks and never calls into the synchronizer (lock order of
// waitSynchronizer.hpp).
#pragma once

#include "vorn/common/waitSynchronizer.hpp"
#include "vorn/signal_processing/resampler.hpp"

#include <utility>

namespace vorn::signal_processing {

class WaitableResampler : public vorn::common::WaitSynchronizerFlagBase {
 public:
  ~WaitableResampler() override = default;

 protected:
  // A flag with a condition-variable synchronizer of its own.
  WaitableResampler() : vorn::common::WaitSynchronizerFlagBase(false) {}
};

template <class R>
class WaitableResamplerImplementation : public R, public WaitableResampler {
 public:
  using DataType = typename R::data_type;

  template <class... Args>
  explicit WaitableResamplerImplementation(Args&&... args) : R(std::forward<Args>(args)...), WaitableResampler() {}

  ~WaitableResamplerImplementation() override {
    // Leave the synchronizer while this object is still whole, so that a waiter that shares the
    // synchronizer never asks a half-destroyed flag.
    GetSynchronizer()->UnregisterFlag(*this);
  }

  bool HasSamples() override { return R::HasSamples(); }

  void AddSample(const DataType& sample) override {
    R::AddSample(sample);
    SetDataReady();
  }

  std::optional<DataType> GetSample() override {
    std::optional<DataType> record = R::GetSample();
    SetDataReady();
    return record;
  }

  bool IsDataReady() const override {
    // HasSamples is not const (a chain moves records while answering); the object itself never is.
    return const_cast<WaitableResamplerImplementation*>(this)->HasSamples();
  }
};

}  // namespace vorn::signal_processing
