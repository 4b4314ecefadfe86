// The resampler factory: builds a ready resampler from a definition read from configuration.
//
// A definition is a sequence of one or more component maps; one component gives that stage, two or
// more a ResamplerContainer that chains them in sequence order. A component map has:
//   type, name           text; the pairs upsampler/lerp, filter/statespace, downsampler/decimation,
//                        identity/identity (exact, case-sensitive)
//   input_sample_rate    unsigned, samples per second (upsampler, downsampler)
//   outut_sample_rate    unsigned, samples per second (upsampler, downsampler; the key is spelt so)
//   timeout_us           unsigned, the stop interval in microseconds, 0 (never stale) when absent
//                        (upsampler, downsampler, identity)
//   order, a, b, c, d    filter: 1 or 2 states; matrices as sequences of rows (1x1 each for order 1;
//                        a 2x2, b 2x1, c 1x2, d 1x1 for order 2)
//   initialize_state     filter: boolean, false when absent
// Keys a kind does not read are ignored. "filter" exists only for records with numeric channels
// (DefaultDataAccessor); for other records it is an unknown type.
//
// waitable selects WaitableResamplerImplementation over the class built (for a chain: over the
// container; its stages stay plain, since only the returned object can be waited on).
//
// Errors: the factory's own faults are logged at ERROR with their source location and thrown as
// std::runtime_error (texts in the functions below); missing keys and unreadable values fail with
// the configuration library's errors, and the resampler constructors' errors pass unchanged. A
// failed build leaves nothing behind. Threads: re-entrant, no state; runs at set-up only.
#pragma once

#include "configng/configNode.hpp"
#include "datatypes/pykMatrix2D.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/signal_processing/identityResampler.hpp"
#include "vorn/signal_processing/lerpUpsampler.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "vorn/signal_processing/resamplerContainer.hpp"
#include "vorn/signal_processing/sampleIdDecimatingDownsampler.hpp"
#include "vorn/signal_processing/stateSpaceFilter.hpp"
#include "vorn/signal_processing/waitableResampler.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace vorn::signal_processing::factory {

template <class DataType>
using ResamplerPtr = std::unique_ptr<Resampler<DataType>>;

namespace detail {

// The class itself, or its waitable variant.
template <class DataType, class Class, class... Args>
ResamplerPtr<DataType> Make(bool waitable, Args&&... args) {
  if (waitable) return std::make_unique<WaitableResamplerImplementation<Class>>(std::forward<Args>(args)...);
  return std::make_unique<Class>(std::forward<Args>(args)...);
}

inline std::size_t ReadRate(const juv::configng::PykConfigInstanceNode& node, const char* key) {
  return static_cast<std::size_t>(node[key].As<unsigned long long>());
}

// "timeout_us" in nanoseconds, 0 when absent. A value whose nanoseconds do not fit the signed 64-bit
// stop interval fails with "<builder>: timeout_us <n> is too large" instead of wrapping around.
inline hirlo::Hirlo::duration ReadStopInterval(const juv::configng::PykConfigInstanceNode& node,
                                               const char* builder) {
  if (!node.Has("timeout_us")) return hirlo::Hirlo::duration::zero();
  const unsigned long long us = node["timeout_us"].As<unsigned long long>();
  constexpr auto kMaxUs = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (us > kMaxUs) {
    signal_processing::detail::LogAndThrow(fmt::format("{}: timeout_us {} is too large", builder, us));
  }
  return hirlo::Hirlo::duration(static_cast<std::int64_t>(us) * 1000);
}

inline bool HasShape(const juv::experimental::datatypes::PykMatrix2D<double>& m, std::size_t rows,
                     std::size_t cols) {
  return m.Rows() == rows && m.Cols() == cols && m.Data().size() == rows * cols;
}

}  // namespace detail

// "lerp": LerpUpsampler(input_sample_rate, outut_sample_rate, timeout_us * 1000 ns).
// Other names: "CreateUpsampler could not create <name>", before any other key is read.
template <class DataType, class DataTypeAccessor>
ResamplerPtr<DataType> CreateUpsampler(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                                       bool waitable) {
  if (name != "lerp") signal_processing::detail::LogAndThrow("CreateUpsampler could not create " + name);
  const std::size_t inputRate = detail::ReadRate(node, "input_sample_rate");
  const std::size_t outputRate = detail::ReadRate(node, "outut_sample_rate");
  const auto stopInterval = detail::ReadStopInterval(node, "CreateUpsampler");
  return detail::Make<DataType, LerpUpsampler<DataType, DataTypeAccessor>>(waitable, inputRate, outputRate,
                                                                         stopInterval);
}

// "statespace": StateSpaceFilter of order 1 or 2 from a, b, c, d and initialize_state.
// Faults: "CreateFilter could not create <name>" (other name, checked first; or an order other than
// 1 and 2, checked after the matrices were read), "CreateFilter coefficients vector size mismatch".
template <class DataType, class DataTypeAccessor>
ResamplerPtr<DataType> CreateFilter(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                                    bool waitable) {
  using Matrix = juv::experimental::datatypes::PykMatrix2D<double>;
  if (name != "statespace") signal_processing::detail::LogAndThrow("CreateFilter could not create " + name);
  const unsigned long long order = node["order"].As<unsigned long long>();
  const Matrix a = node["a"].As<Matrix>();
  const Matrix b = node["b"].As<Matrix>();
  const Matrix c = node["c"].As<Matrix>();
  const Matrix d = node["d"].As<Matrix>();
  const bool initializeState = node.Has("initialize_state") ? node["initialize_state"].As<bool>() : false;
  const auto build = [&]<std::size_t N>() -> ResamplerPtr<DataType> {
    if (!detail::HasShape(a, N, N) || !detail::HasShape(b, N, 1) || !detail::HasShape(c, 1, N) ||
        !detail::HasShape(d, 1, 1)) {
      signal_processing::detail::LogAndThrow("CreateFilter coefficients vector size mismatch");
    }
    return detail::Make<DataType, StateSpaceFilter<DataType, DataTypeAccessor, N, 1, 1>>(
        waitable, gsl::span<const double, N * N>(a.Data().data(), N * N),
        gsl::span<const double, N>(b.Data().data(), N), gsl::span<const double, N>(c.Data().data(), N),
        gsl::span<const double, 1>(d.Data().data(), 1), initializeState);
  };
  if (order == 1) return build.template operator()<1>();
  if (order == 2) return build.template operator()<2>();
  signal_processing::detail::LogAndThrow("CreateFilter could not create " + name);
}

// "decimation": SampleIdDecimatingDownsampler(input_sample_rate, outut_sample_rate, timeout).
// Other names: "CreateDownsampler could not create <name>".
template <class DataType, class DataTypeAccessor>
ResamplerPtr<DataType> CreateDownsampler(const std::string& name, const juv::configng::PykConfigInstanceNode& node,
                                         bool waitable) {
  if (name != "decimation") signal_processing::detail::LogAndThrow("CreateDownsampler could not create " + name);
  const std::size_t inputRate = detail::ReadRate(node, "input_sample_rate");
  const std::size_t outputRate = detail::ReadRate(node, "outut_sample_rate");
  const auto stopInterval = detail::ReadStopInterval(node, "CreateDownsampler");
  return detail::Make<DataType, SampleIdDecimatingDownsampler<DataType, DataTypeAccessor>>(waitable, inputRate,
                                                                                         outputRate, stopInterval);
}

// "identity": IdentityResampler(timeout). Other names: "CreateIdentityResampler could not create <name>".
template <class DataType, class DataTypeAccessor>
ResamplerPtr<DataType> CreateIdentityResampler(const std::string& name,
                                               const juv::configng::PykConfigInstanceNode& node, bool waitable) {
  if (name != "identity") signal_processing::detail::LogAndThrow("CreateIdentityResampler could not create " + name);
  const auto stopInterval = detail::ReadStopInterval(node, "CreateIdentityResampler");
  return detail::Make<DataType, IdentityResampler<DataType, DataTypeAccessor>>(waitable, stopInterval);
}

// One stage from one component map. Faults: "CreateResamplerComponent node is not a map",
// "CreateResamplerComponent could not create <type>: <name>" for a type this record does not have.
template <class DataType, class DataTypeAccessor>
ResamplerPtr<DataType> CreateResamplerComponent(const juv::configng::PykConfigInstanceNode& node, bool waitable) {
  if (!node.IsMap()) signal_processing::detail::LogAndThrow("CreateResamplerComponent node is not a map");
  const std::string type = node["type"].As<std::string>();
  const std::string name = node["name"].As<std::string>();
  if (type == "upsampler") return CreateUpsampler<DataType, DataTypeAccessor>(name, node, waitable);
  if constexpr (kHasChannels<DataTypeAccessor>) {
    if (type == "filter") return CreateFilter<DataType, DataTypeAccessor>(name, node, waitable);
  }
  if (type == "downsampler") return CreateDownsampler<DataType, DataTypeAccessor>(name, node, waitable);
  if (type == "identity") return CreateIdentityResampler<DataType, DataTypeAccessor>(name, node, waitable);
  signal_processing::detail::LogAndThrow("CreateResamplerComponent could not create " + type + ": " + name);
}

// A whole resampler from a definition. Fault: "CreateResampler could not recognize configuration"
// for anything but a non-empty sequence.
template <class DataType, class DataTypeAccessor>
ResamplerPtr<DataType> CreateResampler(const juv::configng::PykConfigInstanceNode& node, bool waitable) {
  if (!node.IsSequence() || node.GetSize() == 0) {
    signal_processing::detail::LogAndThrow("CreateResampler could not recognize configuration");
  }
  const std::size_t count = node.GetSize();
  if (count == 1) return CreateResamplerComponent<DataType, DataTypeAccessor>(node[0], waitable);
  typename ResamplerContainer<DataType>::Stages stages;
  stages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    stages.push_back(CreateResamplerComponent<DataType, DataTypeAccessor>(node[i], false));
  }
  return detail::Make<DataType, ResamplerContainer<DataType>>(waitable, std::move(stages));
}

}  // namespace vorn::signal_processing::factory
