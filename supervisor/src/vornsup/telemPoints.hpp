// The online-database points of one telemetry object, described by a table: one row per leaf, in
// the order the points are connected and written, with the function that takes the leaf's value
// from a record. The value's type is the point's type (bool, int32, uint32, float, text, or a vector
// of floats).
//
//   constexpr TelemLeaf<WavefrontMetric> kLeaves[] = {
//       {"centering_err_x", [](const WavefrontMetric& r) -> PointValue { return r.centering_err_x; }}, ...};
//   TelemPoints<WavefrontMetric> points(kLeaves);
//   points.Connect(client, prefix + name + "/");      // every point got, or created from a zero record
//   points.Write(record, timestamp, quality);          // every point, in table order
//
// Connect holds all the points or none: a point that does not come back (or an error part-way)
// leaves the set unconnected. Errors of the database pass to the caller.
//
// Threads: Connect before the object is shared; Write from any thread afterwards (the database
// client serialises its own operations).
#pragma once

#include "pesk/pykPesk.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vorn::app {

using PointValue = std::variant<bool, std::int32_t, std::uint32_t, float, std::string, std::vector<float>>;

template <class Record>
struct TelemLeaf {
  const char* leaf;
  PointValue (*value)(const Record&);
};

// The point at the URI: got when it exists, else created holding `initial`.
template <class T>
std::shared_ptr<juv::pesk::PykPeskDataPoint<T>> GetOrCreateDataPoint(juv::pesk::PykPesk& client, const network::uri& uri,
                                                                    const T& initial) {
  if (client.DataPointExists(uri)) return client.GetDataPoint<T>(uri);
  return client.CreateDataPointByValue<T>(uri, initial);
}

namespace detail {

template <class T>
using PointOf = std::shared_ptr<juv::pesk::PykPeskDataPoint<T>>;
using AnyPoint = std::variant<PointOf<bool>, PointOf<std::int32_t>, PointOf<std::uint32_t>, PointOf<float>,
                              PointOf<std::string>, PointOf<std::vector<float>>>;

// The point of the value's type at the URI, got or created holding the value.
AnyPoint GetOrCreatePoint(juv::pesk::PykPesk& client, const std::string& uri, const PointValue& initial);
bool IsEmpty(const AnyPoint& point) noexcept;
// Writes the value through the point (both of one type).
void WritePoint(const AnyPoint& point, const PointValue& value, juv::pesk::PykPeskTimestamp timestamp,
                juv::pesk::PykPeskDpQuality quality);

}  // namespace detail

template <class Record>
class TelemPoints {
 public:
  explicit TelemPoints(std::span<const TelemLeaf<Record>> leaves) : m_leaves(leaves) {}

  // Gets or creates every point below base (prefix + object name + "/"); answers the leaves whose
  // point did not come back (then none is held).
  std::vector<std::string> Connect(juv::pesk::PykPesk& client, const std::string& base) {
    m_points.clear();
    std::vector<detail::AnyPoint> points;
    std::vector<std::string> missing;
    const Record zero{};
    for (const auto& leaf : m_leaves) {
      points.push_back(detail::GetOrCreatePoint(client, base + leaf.leaf, leaf.value(zero)));
      if (detail::IsEmpty(points.back())) missing.emplace_back(leaf.leaf);
    }
    if (missing.empty()) m_points = std::move(points);
    return missing;
  }
  bool IsConnected() const noexcept { return !m_points.empty(); }
  void Write(const Record& record, juv::pesk::PykPeskTimestamp timestamp, juv::pesk::PykPeskDpQuality quality) const {
    for (std::size_t i = 0; i < m_points.size(); ++i) {
      detail::WritePoint(m_points[i], m_leaves[i].value(record), timestamp, quality);
    }
  }
  std::span<const TelemLeaf<Record>> Leaves() const noexcept { return m_leaves; }

 private:
  std::span<const TelemLeaf<Record>> m_leaves;
  std::vector<detail::AnyPoint> m_points;  // one per leaf, or none
};

}  // namespace vorn::app
