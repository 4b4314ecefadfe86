// Data accessors: compile-time policies that tell a resampler stage which part of a sample record's
// payload is numeric and may be computed on. They have no state and are never instantiated.
//
// DefaultDataAccessor<DataType, T>: the record's member `value`, a std::array<T, N>, gives N
//   channels in array order. The upsampler extrapolates them, the state-space filter filters them.
// NoDataAccessor<DataType>: no channel; stages that would compute on channels carry the payload
//   through unchanged (the upsampler holds the latest input's payload). There is no filter over it.
//
// Interface a stage relies on: kChannels (a compile-time count), and for kChannels > 0 the element
// type value_type with Get(record, i) and Set(record, i, v).
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vorn::signal_processing {

template <class DataType>
struct NoDataAccessor {
  static constexpr std::size_t kChannels = 0;
};

template <class DataType, class T>
struct DefaultDataAccessor {
  using value_type = T;
  using payload_type = std::remove_cvref_t<decltype(std::declval<DataType&>().value)>;
  static_assert(std::is_same_v<payload_type, std::array<T, std::tuple_size_v<payload_type>>>,
                "DefaultDataAccessor needs a record whose member `value` is a std::array of the channel type");

  static constexpr std::size_t kChannels = std::tuple_size_v<payload_type>;

  static T Get(const DataType& record, std::size_t channel) noexcept { return record.value[channel]; }
  static void Set(DataType& record, std::size_t channel, T v) noexcept { record.value[channel] = v; }
};

// True for accessors that present at least one channel.
template <class DataTypeAccessor>
inline constexpr bool kHasChannels = DataTypeAccessor::kChannels > 0;

}  // namespace vorn::signal_processing
