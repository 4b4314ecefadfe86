// Sample records shared by every stream of the system.
//
// Every sample record starts with a TAI timestamp (signed 64-bit nanoseconds) and a 32-bit sample
// id; resamplers and data-synchronisation slots read only these two fields. The centroid records
// have fixed byte layouts (host order, zeroed padding) because they travel unchanged through slots,
// resamplers, shared memory and the simulated-centroid interface; the static checks below hold them.
#pragma once

#include "hirlo/hirlo.hpp"

#include <boost/align/aligned_allocator.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace vorn::defs {

using sample_id_t = std::uint32_t;

// A payload T with the common sample head in front.
template <class T>
struct SampleData {
  hirlo::Hirlo::time_point timestamp{};
  sample_id_t sample_id{0};
  T data{};
};

// One centroid measurement: flux and the offset from the region's reference point, in pixels.
struct Slope {
  double flux{0.0};
  double x{0.0};
  double y{0.0};
  friend bool operator==(const Slope&, const Slope&) = default;
};

// One camera's centroid error for one frame.
struct CentroidError {
  hirlo::Hirlo::time_point timestamp{};
  sample_id_t sample_id{0};
  std::uint32_t padding{0};  // always zero
  Slope slope{};
};

// A vector of at most N elements stored inside the record: the N slots, then the count. Adding an
// element beyond N throws std::bad_alloc (it never reallocates).
template <class T, std::size_t N>
class BoundedVector {
 public:
  static constexpr std::size_t kCapacity = N;

  std::size_t size() const noexcept { return static_cast<std::size_t>(m_count); }
  bool empty() const noexcept { return m_count == 0; }
  static constexpr std::size_t capacity() noexcept { return N; }
  void clear() noexcept { m_count = 0; }
  void push_back(const T& value) {
    if (m_count >= N) throw std::bad_alloc();
    m_data[m_count++] = value;
  }
  void resize(std::size_t n) {
    if (n > N) throw std::bad_alloc();
    for (std::size_t i = m_count; i < n; ++i) m_data[i] = T{};
    m_count = n;
  }
  T& operator[](std::size_t i) noexcept { return m_data[i]; }
  const T& operator[](std::size_t i) const noexcept { return m_data[i]; }
  T* data() noexcept { return m_data.data(); }
  const T* data() const noexcept { return m_data.data(); }
  T* begin() noexcept { return m_data.data(); }
  T* end() noexcept { return m_data.data() + m_count; }
  const T* begin() const noexcept { return m_data.data(); }
  const T* end() const noexcept { return m_data.data() + m_count; }

 private:
  std::array<T, N> m_data{};
  std::uint64_t m_count{0};
};

inline constexpr std::size_t kMaxWfsSlopes = 1089;

// One wavefront-sensor frame's slopes, one per region of interest in region order.
struct WfsTopic {
  hirlo::Hirlo::time_point timestamp{};
  sample_id_t sample_id{0};
  std::uint32_t padding{0};  // always zero
  BoundedVector<Slope, kMaxWfsSlopes> slopes{};
};

// A tip/tilt pair.
struct FloatVectorTT {
  float tip{0.0f};
  float tilt{0.0f};
  friend bool operator==(const FloatVectorTT&, const FloatVectorTT&) = default;
};

// Pixels or table values whose storage starts on a 32-byte boundary (for vector loads).
template <class T>
using AlignedFrame = std::vector<T, boost::alignment::aligned_allocator<T, 32>>;

static_assert(sizeof(hirlo::Hirlo::time_point) == 8);
static_assert(sizeof(Slope) == 24 && offsetof(Slope, x) == 8 && offsetof(Slope, y) == 16);
static_assert(sizeof(CentroidError) == 40 && offsetof(CentroidError, sample_id) == 8 &&
              offsetof(CentroidError, slope) == 16);
static_assert(sizeof(WfsTopic) == 26160 && offsetof(WfsTopic, slopes) == 16);
static_assert(sizeof(FloatVectorTT) == 8);
static_assert(std::is_trivially_copyable_v<CentroidError> && std::is_trivially_copyable_v<WfsTopic>);

}  // namespace vorn::defs
